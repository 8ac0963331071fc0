// Requests to the manager and the commands that change the running node: suspend, resume, set,
// ll, qpurge, boot, down, rebootsvr, cfgadd.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "cfl.h"
#include "korad.h"
#include "ovcfg_file.h"
#include "ovcfg_lookup.h"
#include "ovconfig.h"
#include "ovipc.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovproc.h"
#include "ovshm.h"
#include "ovstatus.h"

// Turns typed commands into requests to the manager, or into runs of the installation's boot and
// down tools, and reports the outcome. A request passes through one of the request_to_mox helpers,
// which send it and wait in adm_read_reply for the answer of the matching type; adm_msg then owns
// and frees that answer. Names and values are checked against shared memory and the configuration
// tables first, so many mistakes are reported without troubling the manager. Replies are matched
// by message type alone, so one request must be finished before the next is sent. The commands
// here return 1 or -1 to tell their caller how they ended.
extern char **environ;

adm_msg::~adm_msg() {
  // The object owns the reply, so wrapping a header in adm_msg covers each early return. A null
  // reply is allowed.
  if (hp != nullptr) OVMEM_FREE(hp);
}

namespace {


void mox_error(int line, const char *what) {
  ADM_MSG("[ADM-00029] Error while sending request or receiving response from MOX.%s adm_mox.cpp:%d", what, line);
}

void mox_unexpected(int line, const header_t *hp) {
  ADM_MSG("[ADM-00029] Error while sending request or receiving response from MOX. Unexpected msgtype 0x%x. "
          "adm_mox.cpp:%d",
          (unsigned)hp->msgtype, line);
}

// The send is done while the arguments are evaluated, and its result arrives as sent. A null
// return has already been reported, so callers just give up; a header that is returned belongs to
// the caller and may be the error reply.
header_t *await(int msgtype, int sent) {
  if (sent < 0) {
    ADM_MSG("[ADM-00022] Failed to send request message to MOX. ");
    return nullptr;
  }
  header_t *hp = adm_read_reply(adm.moxfd, msgtype);
  if (hp == nullptr) ADM_MSG("[ADM-00023] Failed to read message from MOX. ");
  return hp;
}

// A server (kind 4) or service (kind 6) named by word 2 of suspend, resume and qpurge: its index,
// or -1 with the command's message.
struct target {
  int kind;
  int index;
};

// Runs a tool of the installation with the typed words (word 0 stays the typed name) and waits
// for it: its exit status, -1 when it could not run.
int exec_tproc(const char *tool, int argc, char **argv) {
  const char *dir = std::getenv("ORVANEDIR");
  const std::string path = std::string(dir) + "/bin/" + tool;
  std::vector<char *> args(argv, argv + argc);
  // execve wants writable char pointers, so "-f" lives in a string that must outlast the args
  // vector pointing into it.
  std::string fopt = "-f";
  if (adm.fflag) {
    bool has_f = false;
    // The console's own configuration file is handed on unless the user typed one. The prefix test
    // accepts both "-f name" and "-fname".
    for (int k = 1; k < argc; k++)
      if (std::strncmp(argv[k], "-f", 2) == 0) has_f = true;
    if (!has_f) {
      args.push_back(fopt.data());
      args.push_back(adm.config_name.data());
    }
  }
  args.push_back(nullptr);
  // Without this flush the child would inherit the buffered text and could print it a second time.
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) {
    ADM_MSG("[ADM-00010] Internal error. fork failed. path=%s", path.c_str());
    std::fflush(stdout);
    std::exit(1);
  }
  if (pid == 0) {
    // The manager's connection stays with the console.
    if (adm.moxfd >= 0) close(adm.moxfd);
    execve(path.c_str(), args.data(), environ);
    std::printf("[ADM-00010] Internal error. execve failed. path=%s\n", path.c_str());
    std::fflush(stdout);
    // _exit keeps the child from running the console's exit handlers. The parent sees 127, which
    // is not 0, so boot and down count it as a failure.
    _exit(127);
  }
  int status = 0;
  // A signal to the console can interrupt the wait; it is resumed so that the tool is not left
  // unreaped.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  // A tool ended by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// getopt over the typed words of boot and down, from the start, without messages of its own.
struct opt_scan {
  int argc;
  char **argv;
  const char *spec;
  int k = 1;
  const char *value = nullptr;
  // The next option letter, '?' for an unknown one (*bad holds it), -1 at the end.
  int next(int *bad) {
    while (k < argc) {
      const char *w = argv[k];
      // The first word that is not an option, or a lone "-", ends the scan; the words after it are
      // not checked.
      if (w[0] != '-' || w[1] == '\0') return -1;
      const char c = w[1];
      const char *at = std::strchr(spec, c);
      k++;
      // ':' is punctuation in spec, so strchr would find it and "-:" would pass as an option.
      if (at == nullptr || c == ':') {
        *bad = c;
        return '?';
      }
      // An option with a value takes the rest of its word or the next word: "-gx" and "-g x" both
      // give "x". The next word must be consumed even if the caller ignores it, or the scan would
      // stop there and miss the options after it.
      if (at[1] == ':') {
        if (w[2] != '\0') {
          value = w + 2;
        } else if (k < argc) {
          value = argv[k++];
        } else {
          *bad = c;
          return '?';
        }
      }
      return c;
    }
    return -1;
  }
};

// Checks the words before the tool is started. -A, -S, -g and -s exclude one another; each is
// tested against the flags seen so far and only then recorded, so the order typed does not matter.
// Because -S also tests itself, giving it twice is a conflict, while a repeated -g is accepted.
bool boot_options_ok(int argc, char **argv) {
  opt_scan s{argc, argv, "bg:s:k:S:TAcf:o:"};
  bool A = false, S = false, g = false, sm = false;
  int c, bad = 0;
  while ((c = s.next(&bad)) != -1) {
    bool conflict = false;
    switch (c) {
      case '?':
        f_printf("Option error: unrecognized option: -%c\n", bad);
        return false;
      case 'A': conflict = sm || S || g; A = true; break;
      case 'S': conflict = sm || S || g; S = true; break;
      case 'g': conflict = S || A || sm; g = true; break;
      case 's': conflict = S || A || g; sm = true; break;
      default: break;
    }
    if (conflict) {
      f_printf("Option error: conflict flags are set\n");
      return false;
    }
  }
  return true;
}

bool down_options_ok(int argc, char **argv) {
  opt_scan s{argc, argv, "G:n:g:s:k:S:Aizf:"};
  bool A = false, G = false, S = false, g = false, sm = false;
  int c, bad = 0;
  // Flags are compared with those already seen, and the first clash stops the scan. Letters
  // without a case of their own are accepted here and left for the tool to interpret.
  while ((c = s.next(&bad)) != -1) {
    const char *msg = nullptr;
    switch (c) {
      case '?': f_printf("Option error: Unknown option: -%c\n", bad); return false;
      case 'A':
        if (sm || g || S) msg = "Option error: cannot use -A when -s, -g, or -S is set";
        A = true;
        break;
      case 'G':
        if (g || sm || S || A) msg = "Option error: cannot use -G when -g, -s, -S, or -A is set";
        G = true;
        break;
      case 'S':
        if (g || S || sm) msg = "Option error: cannot use -S when -g, -S, or -s is set";
        S = true;
        break;
      case 'g':
        if (sm || S || A) msg = "Option error: cannot use -g when -s, -S, or -A is set";
        g = true;
        break;
      case 's':
        if (g || S || A) msg = "Option error: cannot use -s when -g, -S, or -A is set";
        sm = true;
        break;
      default: break;
    }
    (void)G;
    if (msg != nullptr) {
      f_printf("%s", msg);
      return false;
    }
  }
  return true;
}

// Finds the record, compares its state in shared memory with the one wanted, and asks the manager
// only if they differ. Being in the wanted state already counts as success and returns 1.
int suspend_resume(int argc, char **argv, const char *usage, bool suspend) {
  const char *cmd = suspend ? "suspend" : "resume";
  if (argc < 3) {
    f_printf("No server or service name is given for %s\n", cmd);
    f_printf("%s", usage);
    return -1;
  }
  const int kind = parse_cmdargs(argc, argv);
  int index = -1;
  int *status = nullptr;
  const char *what;
  if (kind == OVADM_KIND_SERVER) {
    index = _get_svri_by_svrname(argv[2]);
    if (index < 0) {
      f_printf("No such server(%s) \n", argv[2]);
      f_printf("%s", usage);
      return -1;
    }
    // Points straight into shared memory, so the tests below see the state the running node has
    // now, not a copy from start-up.
    status = &_shmc.svr[index].status;
    what = "Server";
  } else if (kind == OVADM_KIND_SERVICE) {
    index = _find_svci_by_svc(argv[2]);
    if (index < 0) {
      f_printf("No such service(%s) \n", argv[2]);
      f_printf("%s", usage);
      return -1;
    }
    status = &_shmc.svc[index].status;
    what = "Service";
  } else {
    // A negative kind gets only the usage text here; the message is for a recognized kind that is
    // neither server nor service.
    if (kind >= 0) f_printf("Unknown option: %s\n", argv[1]);
    f_printf("%s", usage);
    return -1;
  }
  if (suspend && *status == OVST_BLOCKED) {
    f_printf("%s(%s) was already supended \n", what, argv[2]);
    return 1;
  }
  if (!suspend && *status != OVST_BLOCKED) {
    f_printf("%s(%s) was already resumed \n", what, argv[2]);
    return 1;
  }
  const int msgtype = suspend ? SUSPEND : RESUME;
  adm_msg r(request_to_mox(msgtype, kind, index, 0));
  if (!r) return -1;
  // adm_read_reply lets through both the ok and the error reply of this request, so anything but
  // ok means the manager refused.
  if (r->msgtype != ovmsg_reply_ok(msgtype)) {
    mox_unexpected(__LINE__, r.hp);
    return -1;
  }
  f_printf("%s(%s) is %s \n", what, argv[2], suspend ? "supended" : "resumed");
  return 1;
}

// Looks the field up in the section's configuration table, ignoring case, and says whether it
// holds text. cmd_set uses this to choose between the text and the numeric path; a section without
// a table, or an unknown field, goes to the numeric one.
bool text_keyword(int section, const char *word) {
  const param_info_s *p = ::section[section].param;
  for (int k = 0; p != nullptr && k < ::section[section].eof; k++)
    if (strcasecmp(p[k].name, word) == 0) return p[k].type == VT_STRING || p[k].type == VT_LITERAL;
  return false;
}

// Takes ownership of the reply and frees it on each path. A null reply was already reported by
// await, so no second message is printed.
int set_answer(header_t *hp) {
  adm_msg r(hp);
  if (!r) return -1;
  if (r->msgtype != ovmsg_reply_ok(SET)) {
    mox_unexpected(__LINE__, r.hp);
    return -1;
  }
  return 1;
}

// The text path of set: only URI has text fields the manager takes (SvrName 4, LBSvgName 3).
int set_text(int section, char **argv) {
  const char *name = argv[2], *fld = argv[3], *value = argv[4];
  const set_text_field_s *text_field = set_text_field_find(section, fld);
  const bool svrname = text_field != nullptr && text_field->fldi == 4;
  const bool svgname = text_field != nullptr && text_field->fldi == 3;
  if (!svrname && !svgname) {
    f_printf("No such fld name(%s) for the section\n", fld);
    return -1;
  }
  const int urii = _get_urii_by_name(name);
  if (urii < 0) {
    f_printf("No such name(%s) for the section defiend in config\n", name);
    return -1;
  }
  // The new server or group must have the same type as the URI; a mismatch is refused here, before
  // anything is sent.
  const int type = _shmc.uri[urii].svrtype;
  if (svrname) {
    const int svri = _get_svri_by_svrname(value);
    if (svri < 0) {
      f_printf("There is no SvrName %s in SERVER config.\n", value);
      return -1;
    }
    if (_shmc.svr[svri].svrtype != type) {
      f_printf("SvrType of SvrName %s is different SvrType of URI.\n", value);
      return -1;
    }
  } else {
    const int svgi = _get_svgi_by_svgname(value);
    if (svgi < 0) {
      f_printf("There is no LBSvgName %s in SVRGROUP config.\n", value);
      return -1;
    }
    if (_shmc.svg[svgi].svrtype != type) {
      f_printf("SvrType of LBSvgName %s is different SvrType of URI.\n", value);
      return -1;
    }
  }
  // The manager finds the name in a 16-byte field: a longer one would arrive cut and could name
  // another record.
  if (std::strlen(value) > 15) {
    f_printf("There is no %s %s in %s config.\n", svrname ? "SvrName" : "LBSvgName", value,
             svrname ? "SERVER" : "SVRGROUP");
    return -1;
  }
  // The manager gets the URI's index and the field's number, but the new value as a name.
  if (set_answer(request_to_mox_name(SET, section, urii, text_field->fldi, value)) < 0) return -1;
  f_printf("New value (%s) is set for section = %s, name = %s, fld = %s \n", value, adm_section_name(section), name,
           fld);
  return 1;
}

}  // namespace

int adm_record_index(int sec, const char *name) {
  switch (sec) {
    case SEC_DOMAIN:
    // The typed name is not looked up for these two sections; index 0 is used whatever it says.
    case SEC_NODE: return 0;
    case SEC_VHOST: return _get_vhosti_by_name(name);
    case SEC_SVRGROUP: return _get_svgi_by_svgname(name);
    case SEC_SERVER: return _get_svri_by_svrname(name);
    case SEC_SERVICE: return _find_svci_by_svc(name);
    case SEC_URI: return _get_urii_by_name(name);
    case SEC_TCPGW: return _get_tcpgwi_by_name(name);
    default: return -1;
  }
}

// --- Requests ---

header_t *adm_read_reply(int fd, int msgtype) {
  // Blocks until the ok or error reply for msgtype arrives, or the read fails and gives null. The
  // caller must free the header that is returned; the ones dropped on the way are freed here.
  for (;;) {
    header_t *hp = _ovread_procmsg_sync(fd);
    if (hp == nullptr) return nullptr;
    if (hp->msgtype == ovmsg_reply_ok(msgtype) || hp->msgtype == ovmsg_reply_err(msgtype)) return hp;
    // A late answer of an earlier request (CLILISTEN is answered once per process): not ours.
    ovlog_trace("adm_read_reply: msgtype %d dropped while waiting for %d", hp->msgtype, msgtype);
    OVMEM_FREE(hp);
  }
}

header_t *request_to_mox(int msgtype, int data1, int data2, int flags) {
  return await(msgtype, _ovsend_procmsg_nodata(adm.moxfd, msgtype, data1, data2, flags));
}

header_t *request_to_mox_3(int msgtype, int data1, int data2, int data3, int64_t value) {
  return await(msgtype, _ovsend_procmsg_nodata_3(adm.moxfd, msgtype, data1, data2, data3, value));
}

header_t *request_to_mox_name(int msgtype, int data1, int data2, int data3, const char *name) {
  return await(msgtype, _ovsend_procmsg_nodata_name(adm.moxfd, msgtype, data1, data2, data3, name));
}

header_t *request_to_mox_with_data(int msgtype, int data1, int data2, int flags, const char *text) {
  // The length sent includes the terminating NUL: "abc" goes out as 4 bytes.
  return await(msgtype,
               _ovsend_procmsg_data(adm.moxfd, msgtype, data1, data2, flags, (int)std::strlen(text) + 1, text));
}

// --- Commands ---

int cmd_suspend(int argc, char **argv, const char *usage) { return suspend_resume(argc, argv, usage, true); }

int cmd_resume(int argc, char **argv, const char *usage) { return suspend_resume(argc, argv, usage, false); }

int cmd_set(int argc, char **argv, const char *usage) {
  if (argc < 5) {
    f_printf("%s", usage);
    return -1;
  }
  const int code = parse_cmdargs(argc, argv);
  if (code == 39) {
    // The plug-in's settings are reread by every handler; the words say nothing more.
    if (set_answer(request_to_mox_3(SET, SEC_PLUGIN, 0, 0, 0)) < 0) return -1;
    f_printf("New value (%lld) is set for section = %s, name = %s, fld = %s \n", 0LL, adm_section_name(SEC_PLUGIN),
             argv[2], argv[3]);
    return 1;
  }
  const int sec = adm_set_section(code);
  if (sec < 0) {
    // A negative code ends the command without a message from here; a code that maps to no section
    // is reported by the typed name.
    if (code >= 0) f_printf("Section name(%s) error\n", argv[1]);
    return -1;
  }
  // Must come before the numeric conversion, which would reject a server or group name as not
  // numeric.
  if (text_keyword(sec, argv[3])) return set_text(sec, argv);
  int64_t value = 0;
  if (change_to_numeric(argv[4], &value) < 0) {
    f_printf("Value(%s) is not numeric\n", argv[4]);
    return -1;
  }
  const int index = adm_record_index(sec, argv[2]);
  if (index < 0) {
    f_printf("No such name(%s) for the section defiend in config\n", argv[2]);
    return -1;
  }
  const set_field_s *f = set_field_find(sec, argv[3]);
  if (f == nullptr) {
    f_printf("No such fld name(%s) for the section\n", argv[3]);
    f_printf("%s", usage);
    return -1;
  }
  int64_t send = 0;
  // The check also fills send, the value that goes to the manager and is printed afterwards. It
  // need not equal what was typed, so use send and not value from here on.
  if (set_field_check(*f, value, &send) < 0) return -1;
  if (set_answer(request_to_mox_3(SET, sec, index, f->fldi, send)) < 0) return -1;
  f_printf("New value (%lld) is set for section = %s, name = %s, fld = %s \n", (long long)send, adm_section_name(sec),
           argv[2], argv[3]);
  return 1;
}

int cmd_ll(int argc, char **argv, const char *usage) {
  if (argc != 4) {
    f_printf("%s", usage);
    return -1;
  }
  const int logger = ovlog_get_logger(argv[1]);
  if (logger < 0) {
    f_printf("Invalid logger name %s\n", argv[1]);
    return -1;
  }
  // A reference into shared memory, not a copy. The summary printed after the manager's reply
  // therefore shows the row as it stands then, including settings this command did not touch.
  loglevel_info &row = _shmc.loglevel[logger];
  const char *flag = argv[2], *text = argv[3];
  int key;
  int64_t value = 0;
  if (std::strcmp(flag, "-l") == 0) {
    key = 1;
    value = ovlog_get_level(text);
    if (value < 0) {
      f_printf("Invalid level: %s\n", text);
      return -1;
    }
  } else if (std::strcmp(flag, "-o") == 0) {
    key = 5;
    const bool off = text[0] == '-';
    const int bits = ovlog_get_options(off ? text + 1 : text);
    if (bits < 0) {
      f_printf("Invalid value for -o: %s\n", text);
      return -1;
    }
    // A leading '-' clears the named options and anything else adds them; the rest keep their
    // state. With flags 5, adding bit 2 sends 7 and clearing bit 4 sends 1.
    value = off ? (row.flags & ~bits) : (row.flags | bits);
  } else if (std::strcmp(flag, "-rs") == 0 || std::strcmp(flag, "-rf") == 0) {
    const bool rs = flag[2] == 's';
    key = rs ? 6 : 7;
    // The -rs value is held as a 32-bit number and so is limited to INT32_MAX, while the -rf size
    // may use 64 bits. The empty text is refused explicitly.
    if (change_to_numeric(text, &value) < 0 || value < 0 || text[0] == '\0' || (rs && value > INT32_MAX)) {
      f_printf(rs ? "Invalid value for -rs : %s\n" : "Invalid value for -rf : %s\n", text);
      return -1;
    }
  } else {
    f_printf("Unrecognized flag %s\n", flag);
    return -1;
  }
  if (set_answer(request_to_mox_3(SET, SEC_LOGLEVEL, logger, key, value)) < 0) return -1;
  const char *level = ovlog_get_level_str(row.level);
  f_printf("Log level is successfully updated. logger=%s, level=%s, inmemory=%s, inmemory_count=%d, options=",
           ovlog_get_logger_str(logger), level != nullptr ? level : "", row.inmemory ? "Y" : "N", row.inmemory_count);
  bool first = true;
  // Tests the bits 1, 2, 4 and 8 in turn. Flags of 5 print the names for 1 and 4 with a comma
  // between them.
  for (int bit = 1; bit <= 8; bit <<= 1) {
    if (!(row.flags & bit)) continue;
    f_printf("%s%s", first ? "" : ",", ovlog_get_options_str(bit));
    first = false;
  }
  // The file size is kept in two 32-bit halves. Casting the low half to unsigned stops a set top
  // bit from spreading into the high half: high 1 and low 0 give 4294967296, high 0 and low -1
  // give 4294967295.
  const long long size = (long long)(((uint64_t)(uint32_t)row.rotatebyfilesize_high << 32) |
                                     (uint32_t)row.rotatebyfilesize_low);
  f_printf(", rotatebyseconds=%d", row.rotatebyseconds);
  f_printf(", rotatebyfilesize = %lld", size);
  f_printf("\n");
  return 1;
}

int cmd_qpurge(int argc, char **argv, const char *usage) {
  // Tested before the general count check so that a kind typed without a name gets its own
  // message.
  if (argc == 2) {
    f_printf("No server or service is given: %s\n", argv[1]);
    f_printf("%s", usage);
    return -1;
  }
  if (argc < 2) {
    f_printf("%s", usage);
    return -1;
  }
  const int kind = parse_cmdargs(argc, argv);
  int index;
  if (kind == OVADM_KIND_SERVER) {
    index = _get_svri_by_svrname(argv[2]);
    if (index < 0) f_printf("No such server (%s) is found\n", argv[2]);
  } else if (kind == OVADM_KIND_SERVICE) {
    index = _find_svci_by_svc(argv[2]);
    if (index < 0) f_printf("No such service (%s) is found\n", argv[2]);
  } else {
    if (kind >= 0) f_printf("Unknown option: %s\n", argv[1]);
    // Unknown options join the failed lookups at index -1, so one exit below prints the usage for
    // all of them.
    index = -1;
  }
  if (index < 0) {
    f_printf("%s", usage);
    return -1;
  }
  adm_msg r(request_to_mox(QPURGE, kind, index, 0));
  if (!r) return -1;
  if (r->msgtype != ovmsg_reply_ok(QPURGE)) {
    mox_unexpected(__LINE__, r.hp);
    return -1;
  }
  // The number of purged entries comes back in the reply's svci.cd field.
  f_printf("Q for %s %s is purged: purged_count = %d \n", kind == OVADM_KIND_SERVER ? "svr" : "svc", argv[2], r->svci.cd);
  return 1;
}

int cmd_boot(int argc, char **argv, const char *) {
  if (!boot_options_ok(argc, argv)) {
    f_printf("boot arguments error\n");
    return 1;
  }
  // exec_tproc builds a string from this variable without testing it, so a missing one must be
  // caught here.
  if (std::getenv("ORVANEDIR") == nullptr) {
    f_printf("No ORVANEDIR environment is set");
    return -1;
  }
  // A tool that could not boot the node is a failed boot, whatever the console does next.
  const int status = exec_tproc("stenk", argc, argv);
  if (status != 0) return -1;
  // A console that was already registered keeps its connection. Otherwise it registers now, and
  // both "still down" and "refused" count as a failed boot.
  if (!adm.booted) return adm_register() > 0 ? 1 : -1;
  return 1;
}

int cmd_down(int argc, char **argv, const char *usage) {
  if (!down_options_ok(argc, argv)) {
    f_printf("%s", usage);
    return -1;
  }
  if (std::getenv("ORVANEDIR") == nullptr) {
    f_printf("No ORVANEDIR environment is set\n");
    return -1;
  }
  // The booted state is left alone here. It is cleared when the select loop finds that the
  // manager's connection has ended.
  return exec_tproc("halst", argc, argv) == 0 ? 1 : -1;
}

int cmd_cfgadd(int argc, char **argv, const char *usage) {
  const char *file = nullptr;
  for (int k = 1; k < argc; k++) {
    if (argv[k][0] != '-') continue;
    // Skips the word after -i so that it is not looked at as an option. If -i is given more than
    // once, the last file is used.
    if (argv[k][1] == 'i' && k + 1 < argc) {
      file = argv[++k];
      continue;
    }
    f_printf("Unrecognized option: -%c", argv[k][1]);
    return -1;
  }
  if (file == nullptr) {
    f_printf("%s", usage);
    return -1;
  }
  const int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADM_MSG("[ADM-00035] Failed to open file. file=%s ", file);
    return -1;
  }
  // Closes the file on each of the many returns below.
  struct closer {
    int fd;
    ~closer() { close(fd); }
  } c{fd};
  // The file starts with one leading number and then a record count for each kind. The tables
  // follow in the same order without gaps, so each one must be read or skipped in full to reach
  // the next.
  int32_t head[1 + OV_CFG_KINDS];
  if (_ovreadn(fd, head, (int)sizeof head) != (int)sizeof head) {
    ADM_MSG("[ADM-00036] Failed to read from file. file=%s ", file);
    return -1;
  }
  const int32_t *counts = head + 1;
  std::vector<std::vector<char>> recs(OV_CFG_KINDS);
  for (int s = 0; s < OV_CFG_KINDS; s++) {
    // A count the file cannot hold would make the console allocate or skip without end.
    if (counts[s] < 0 || (int64_t)counts[s] * ov_cfg_record_size[s] > (int64_t)1 << 30) {
      ADM_MSG("[ADM-00036] Failed to read from file. file=%s ", file);
      return -1;
    }
    const size_t bytes = (size_t)counts[s] * (size_t)ov_cfg_record_size[s];
    const bool keep = s == SEC_DOMAIN || s == SEC_NODE || s == SEC_SVRGROUP || s == SEC_SERVER || s == SEC_SERVICE;
    if (!keep) {
      // Seeking past the end of a file succeeds, so a truncated file is noticed only when a later
      // kept table is read.
      if (bytes > 0 && lseek(fd, (off_t)bytes, SEEK_CUR) < 0) {
        ADM_MSG("[ADM-00036] Failed to read from file. file=%s ", file);
        return -1;
      }
      continue;
    }
    recs[s].resize(bytes);
    if (bytes > 0 && _ovreadn(fd, recs[s].data(), (int)bytes) != (int)bytes) {
      ADM_MSG("[ADM-00036] Failed to read from file. file=%s ", file);
      return -1;
    }
  }
  auto *svcs = reinterpret_cast<svc_config_s *>(recs[SEC_SERVICE].data());
  const auto *svgs = reinterpret_cast<const svg_config_s *>(recs[SEC_SVRGROUP].data());
  std::vector<svc_config_s> add;
  for (int k = 0; k < counts[SEC_SERVICE]; k++) {
    svc_config_s s = svcs[k];
    // The name comes from a file and may lack its NUL; without one the lookup and the printing
    // below would run past the field.
    s.name[sizeof s.name - 1] = '\0';
    // Services the running node already has are left as they are; this command only adds.
    if (_find_svci_by_svc(s.name) >= 0) continue;
    for (int g = 0; g < counts[SEC_SVRGROUP]; g++) {
      if (svgs[g].no != s.svgno) continue;
      // A group with cgi of 0 or more is marked by storing its number inverted: 3 becomes -4, and
      // inverting again gives 3. The file's own record is unchanged because s is a copy.
      if (svgs[g].cgi >= 0) s.svgno = ~s.svgno;
      break;
    }
    s.flags |= 0x40;
    add.push_back(s);
  }
  if (add.empty()) {
    f_printf("No new service found to add \n");
    return -1;
  }
  const int free_svcs = _get_free_svccount();
  // Checked for the whole list before anything is sent, so a lack of slots adds none of the
  // services instead of some.
  if ((int)add.size() > free_svcs) {
    f_printf("Enough slot is not available to add new service: newsvcs = %d, free_svcs = %d \n", (int)add.size(),
             free_svcs);
    return -1;
  }
  const int len = (int)(add.size() * sizeof(svc_config_s));
  // Header and records share one buffer so that they go out in one write. It starts zeroed, so
  // header fields not set below are 0.
  std::vector<char> msg(OVMSG_HDR_SIZE + (size_t)len, 0);
  auto *hp = reinterpret_cast<header_t *>(msg.data());
  hp->magic = OV_MAGIC;
  hp->type = TPROC_ADM;
  hp->msgtype = CFGADD;
  // etc carries the number of services, while asize and svci.len carry the bytes after the header.
  // For two services etc is 2 and both lengths are twice the record size.
  hp->etc = (int)add.size();
  hp->asize = len;
  hp->svci.len = len;
  std::memcpy(msg.data() + OVMSG_HDR_SIZE, add.data(), (size_t)len);
  // Anything short of the full message counts as failed, since the manager would be left with part
  // of a request.
  if (_ovwriten(adm.moxfd, msg.data(), (int)msg.size()) != (int)msg.size()) {
    mox_error(__LINE__, " Write failed.");
    return -1;
  }
  // The message was written directly, so the reply is read here without await, and both failures
  // are reported with this command's own texts.
  adm_msg r(adm_read_reply(adm.moxfd, CFGADD));
  if (!r) {
    mox_error(__LINE__, " Read failed.");
    return -1;
  }
  if (r->msgtype != ovmsg_reply_ok(CFGADD)) {
    ADM_MSG("[ADM-00034] CFGADD request failed (error response is returned). ");
    return -1;
  }
  f_printf("Config is successfully added \n");
  for (const svc_config_s &s : add) f_printf("Added service: %s \n", s.name);
  return 1;
}
