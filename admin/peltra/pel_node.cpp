// The commands that change the node: suspend, resume, set, boot and down.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "korad.h"
#include "ovcfg_file.h"
#include "ovcfg_lookup.h"
#include "ovconfig.h"
#include "ovipc.h"
#include "ovmem.h"
#include "ovmsg.h"
#include "ovshm.h"
#include "ovstatus.h"
#include "peltra.h"

namespace {

// Upper limit in bytes of the tool output kept for an answer; run_tool reads the rest and drops
// it.
constexpr size_t TOOL_ANSWER_MAX = 4095;

int suspend_resume(int argc, char **argv, bool suspend) {
  const char *cmd = suspend ? "SUSPEND" : "RESUME";
  if (argc < 3) {
    error_msg(400, "server or service name is required");
    return -1;
  }
  const int kind = adm_option_code(argv[1]);
  int index = -1;
  int status = 0;
  const char *what = kind == OVADM_KIND_SERVER ? "server" : "service";
  if (kind == OVADM_KIND_SERVER) {
    // Names are turned into indexes here because the request carries only the kind and the index.
    index = _get_svri_by_svrname(argv[2]);
    if (index < 0) {
      error_msg(400, "invalid server name (%s)", argv[2]);
      return -1;
    }
    status = _shmc.svr[index].status;
  } else if (kind == OVADM_KIND_SERVICE) {
    index = _find_svci_by_svc(argv[2]);
    if (index < 0) {
      error_msg(400, "invalid service name (%s)", argv[2]);
      return -1;
    }
    status = _shmc.svc[index].status;
  } else {
    error_msg(400, "unknown %s command option (%s)", suspend ? "suspend" : "resume", argv[1]);
    return -1;
  }
  // True when the wanted state is already there: a suspend of a blocked target, or a resume of one
  // that is not blocked. Any status other than OVST_BLOCKED counts as resumed. Nothing is sent in
  // either case.
  if (suspend == (status == OVST_BLOCKED)) {
    error_msg(400, "%s(%s) already %s", what, argv[2], suspend ? "suspended" : "resumed");
    return -1;
  }
  const int msgtype = suspend ? SUSPEND : RESUME;
  header_t *hp = nullptr;
  const int r = pel_exchange(_ovsend_procmsg_nodata(adm.moxfd, msgtype, kind, index, 0), msgtype, &hp);
  // May hold null when the send failed or no reply came, so r is tested before the reply's type is
  // read.
  adm_msg reply(hp);
  if (r == 1 && reply->msgtype == ovmsg_reply_ok(msgtype)) {
    success_msg("%s(%s) is %s", what, argv[2], suspend ? "suspended" : "resumed");
    return 1;
  }
  // Only a failed send is told apart; a missing reply (-2) and a reply of the wrong type share the
  // answer below.
  if (r == -1) {
    pel_log(suspend ? "[WEBADM-00021] Failed to send SUSPEND to MOX. " : "[WEBADM-00023] Failed to send RESUME to MOX. ");
    error_msg(500, "failed to send %s to MOX", cmd);
  } else {
    pel_log(suspend ? "[WEBADM-00022] Unexpected response from MOX regarding SUSPEND. "
                    : "[WEBADM-00024] Unexpected response from MOX regarding RESUME. ");
    error_msg(500, "unexpected response from MOX regarding %s", cmd);
  }
  return -1;
}

// The field row of a set word: the console's table, less the fields the web back end does not
// change, with MaxCacheMemorySize under its short name `cs`.
const set_field_s *web_field(int section, const char *name) {
  if (section == SEC_NODE && strcasecmp(name, "cs") == 0) return set_field_find(section, "maxcachememorysize");
  const set_field_s *f = set_field_find(section, name);
  if (f == nullptr) return nullptr;
  // Compared with the short name of the row found, so a long name leading to the same row is
  // refused too. The mcms row is the exception: "mcms" is refused, while "maxcachememorysize" and
  // "cs" reach it.
  static const char *const left_out[] = {"cmfs", "cmcs", "rrcfs", "rwctc", "lbf", "mcms"};
  for (const char *s : left_out)
    if (strcasecmp(f->sname, s) == 0 && !(std::strcmp(s, "mcms") == 0 && strcasecmp(name, "maxcachememorysize") == 0))
      return nullptr;
  return f;
}

// The coded line of each field and check a value can fail (low: negative or below the least
// value; high: above the maximum). 0: that check does not exist for the field.
struct web_field_code {
  int section;
  const char *sname;
  int low, high;
};
// clang-format off
const web_field_code web_codes[] = {
  {SEC_DOMAIN,   "bt",   63, 0},  {SEC_DOMAIN,   "tt",   64, 0},  {SEC_DOMAIN,   "ni",   65, 0},
  {SEC_DOMAIN,   "nct",  66, 0},
  {SEC_NODE,     "kqt",  67, 0},  {SEC_NODE,     "to",   68, 0},  {SEC_NODE,     "icto", 69, 0},
  {SEC_NODE,     "rhto", 70, 0},  {SEC_NODE,     "rbto", 71, 0},  {SEC_NODE,     "mcms", 72, 0},
  {SEC_NODE,     "ce",   73, 0},  {SEC_NODE,     "kto",  74, 0},  {SEC_NODE,     "km",   75, 0},
  {SEC_NODE,     "lrb",  76, 0},  {SEC_NODE,     "lrf",  77, 0},  {SEC_NODE,     "lrs",  78, 79},
  {SEC_NODE,     "lrl",  80, 81},
  {SEC_SVRGROUP, "ld",   82, 83},
  {SEC_SERVER,   "mq",   84, 0},  {SEC_SERVER,   "aq",   85, 0},  {SEC_SERVER,   "fc",   86, 0},
  {SEC_SERVER,   "mr",   87, 0},  {SEC_SERVER,   "obs",  88, 0},  {SEC_SERVER,   "ibs",  89, 0},
  {SEC_SERVER,   "mrq",  90, 0},  {SEC_SERVER,   "sct",  91, 0},  {SEC_SERVER,   "sch",  92, 92},
  {SEC_SERVER,   "opt",  93, 93}, {SEC_SERVER,   "fssr", 94, 94},
  {SEC_SERVICE,  "pr",   95, 95}, {SEC_SERVICE,  "st",   96, 0},
  {SEC_TCPGW,    "to",   97, 0},  {SEC_TCPGW,    "cto",  98, 0},
  {SEC_VHOST,    "kto",  99, 0},  {SEC_VHOST,    "km",   100, 0}, {SEC_VHOST,    "to",   101, 0},
  {SEC_DOMAIN,   "cfws", 5001, 0}, {SEC_DOMAIN,  "cfzs", 5002, 0}, {SEC_DOMAIN,  "ccb",  5003, 0},
};
// clang-format on

int web_code(const set_field_s &f, bool high) {
  // Section and short name together make the key, since "to" exists three times: 68 for NODE, 97
  // for TCPGW and 101 for VHOST. A field without a row gives 0, which is logged as WEBADM-00000.
  for (const web_field_code &c : web_codes)
    if (c.section == f.section && strcasecmp(c.sname, f.sname) == 0) return high ? c.high : c.low;
  return 0;
}

// What a row's value must be, after "<label> (<value>) ": the console's own wording where the row
// carries a full sentence ("Schedule %d must be 0 (RR) or 1 (FA)"), else the range it keeps.
std::string web_rule(const set_field_s &f, bool high) {
  // SET_RANGE and SET_PRIO are left out because their sentences already name both ends of the
  // range, whichever end was broken.
  if (high && f.check != SET_RANGE && f.check != SET_PRIO)
    return "must not exceed the maximum value " + std::to_string(f.max);
  switch (f.check) {
    case SET_POSITIVE: return "must be a positive integer";
    case SET_RANGE: {
      // The meaning of a SET_RANGE row has to contain "must be", as the string is built straight
      // from what strstr finds. Trailing blanks and newlines go because the caller adds its own
      // full stop.
      std::string rule = std::strstr(f.meaning, "must be");
      while (!rule.empty() && (rule.back() == '\n' || rule.back() == ' ')) rule.pop_back();
      return rule;
    }
    case SET_PRIO:
      return "must be greater than 0 and not exceed the maximum value " + std::to_string(f.max) + " (0 = Low)";
    // For these rows f.meaning tells what zero stands for; the 64-bit ones always say "no limit"
    // instead.
    default: return std::string("must be a non-negative integer (0 = ") + (f.check == SET_NONNEG64 ? "no limit" : f.meaning) + ")";
  }
}

// The web range check: 1 accepted (*send the value to send), or -1 with the field's coded line
// logged.
int web_range_check(const set_field_s &f, int64_t value, int64_t *send) {
  // The verdict also fills *send, which may differ from the value typed; pel_set sends and reports
  // that one.
  const int verdict = set_field_verdict(f, value, send);
  if (verdict == SET_OK) return 1;
  const bool high = verdict == SET_HIGH;
  const std::string rule = web_rule(f, high);
  const int code = web_code(f, high);
  // 64-bit fields print the whole value, the others only its low 32 bits as a signed number, so
  // 4294967295 appears as -1. The code is padded to five digits: lrs below its least value logs
  // WEBADM-00078, above its maximum WEBADM-00079.
  if (f.check == SET_NONNEG64)
    pel_log("[WEBADM-%05d] %s (%lld) %s. ", code, f.label, (long long)value, rule.c_str());
  else
    pel_log("[WEBADM-%05d] %s (%d) %s. ", code, f.label, (int)(int32_t)(uint32_t)(uint64_t)value, rule.c_str());
  return -1;
}

// Takes the result of a send already made, so that numeric fields and SvrName share one set of
// answers. The success text repeats the record and field names as they were typed in argv[2] and
// argv[3].
int set_send(int sent, const char *value_text, char **argv, int section) {
  header_t *hp = nullptr;
  const int r = pel_exchange(sent, SET, &hp);
  adm_msg reply(hp);
  if (r == -1) {
    pel_log("[WEBADM-00027] Failed to send SET to MOX. ");
    error_msg(500, "failed to send SET to MOX");
    return -1;
  }
  if (r == -2) {
    pel_log("[WEBADM-00028] No response from MOX regarding SET. ");
    error_msg(500, "no response from MOX regarding SET");
    return -1;
  }
  // Reading the reply is fine from here on, because both results without one have returned above.
  if (reply->msgtype != ovmsg_reply_ok(SET)) {
    pel_log("[WEBADM-00029] Unexpected response from MOX regarding SET. ");
    error_msg(500, "unexpected response from MOX regarding SET");
    return -1;
  }
  success_msg("New value(%s) is set for section=%s, name=%s, field=%s", value_text, adm_section_name(section), argv[2],
              argv[3]);
  return 1;
}

// The URI's SvrName: the only text field.
int set_svrname(char **argv, int urii) {
  const char *value = argv[4];
  const int svri = _get_svri_by_svrname(value);
  // The manager finds the name in a 16-byte field: a longer one would arrive cut.
  if (svri < 0 || std::strlen(value) > 15) {
    pel_log("[WEBADM-00102] There is no SvrName (%s) in SERVER config.", value);
    error_msg(400, "invlaid value");
    return -1;
  }
  // A URI may only be pointed at a server of its own svrtype; both types are read from shared
  // memory before anything is sent.
  if (_shmc.svr[svri].svrtype != _shmc.uri[urii].svrtype) {
    pel_log("[WEBADM-00103] SvrType of SvrName (%s) is different SvrType of URI.", value);
    error_msg(400, "invlaid value");
    return -1;
  }
  // The name itself travels to the manager, not svri, which served only for the checks above.
  return set_send(_ovsend_procmsg_nodata_name(adm.moxfd, SET, SEC_URI, urii, 4, value), value, argv, SEC_URI);
}

// boot and down scan their own words: 1 go on, -1 refused (answer written).
struct tool_words {
  // What boot_down needs to know of the words: scope is set by -n, -A, -g, -S or -s, config by -f,
  // and immediate by -i or -z. The boot tool has neither -i nor -z, so immediate stays false for
  // it.
  bool scope = false, config = false, immediate = false;
};
int scan_tool_words(int argc, char **argv, bool down, tool_words *w) {
  const char *tool = down ? "halst" : "stenk";
  // Option letters of each tool; a ':' follows the ones that take a value.
  const char *spec = down ? "G:n:g:s:k:S:Aizf:" : "bg:s:k:S:TAcf:o:n:";
  for (int k = 1; k < argc; k++) {
    const char *word = argv[k];
    if (std::strcmp(word, "-h") == 0 || std::strcmp(word, "-V") == 0) {
      error_msg(400, "-V or -h option is not allowed for %s command", tool);
      return -1;
    }
    // Accepts exactly a dash and one letter, so joined forms such as "-sname" are refused. The
    // tests for the end of the string and for ':' are needed because strchr would find both in
    // spec and take them for options.
    const char *at = word[0] == '-' && word[1] != '\0' && word[1] != ':' && word[2] == '\0' ? std::strchr(spec, word[1]) : nullptr;
    if (at == nullptr || (at[1] == ':' && k + 1 >= argc)) {
      error_msg(400, "invalid %s command option", tool);
      return -1;
    }
    // Steps over the value so that it is not scanned as an option: in "-s -h" the second word is
    // the server name and passes.
    if (at[1] == ':') k++;
    switch (word[1]) {
      case 'n':
      case 'A':
      case 'g':
      case 'S':
      case 's': w->scope = true; break;
      case 'f': w->config = true; break;
      case 'i':
      case 'z': w->immediate = true; break;
      default: break;
    }
  }
  // A down of the whole node has to carry -z or -i; one limited by a scope word does not.
  if (down && !w->scope && !w->immediate) {
    error_msg(400, "-z option is required for halst command");
    return -1;
  }
  return 1;
}

// Runs bin/<tool> with the words (no shell), its output and errors on a pipe read while it runs;
// the first bytes form the answer. The exit status, or -1 when it could not start.
int run_tool(const std::string &path, std::vector<std::string> words, std::string *out) {
  int p[2];
  // Both ends close on exec, so the tool keeps only its copies on standard output and error. A
  // stray write end in it would hold back the end of the pipe.
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  // The pointers lead into words, which must not change before the exec. Building the list before
  // the fork leaves the child with nothing but dup2, execv and _exit.
  std::vector<char *> args;
  for (std::string &w : words) args.push_back(w.data());
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(p[0]);
    close(p[1]);
    return -1;
  }
  // The child leaves by _exit so that it does not run the parent's exit handlers or flush its
  // buffers a second time. Status 127 tells the parent that execv failed.
  if (pid == 0) {
    dup2(p[1], STDOUT_FILENO);
    dup2(p[1], STDERR_FILENO);
    execv(path.c_str(), args.data());
    _exit(127);
  }
  // While the parent held a write end itself, its reads could never meet the end of the pipe.
  close(p[1]);
  // The processes a boot starts may keep the pipe open: reading stops when the tool has ended.
  int status = 0;
  bool ended = false;
  for (;;) {
    pollfd pf{p[0], POLLIN, 0};
    // Waits up to 100 ms while the tool runs, so its end is noticed even when it writes nothing.
    // Once it has ended, the timeout of 0 only empties what is left in the pipe.
    const int r = poll(&pf, 1, ended ? 0 : 100);
    if (r > 0) {
      char buf[2048];
      const ssize_t k = read(p[0], buf, sizeof buf);
      if (k > 0) {
        // Reading goes on past the limit so that a talkative tool does not block on a full pipe.
        // With 4000 bytes held, a read of 2048 adds 95 and drops the rest.
        if (out->size() < TOOL_ANSWER_MAX) out->append(buf, std::min((size_t)k, TOOL_ANSWER_MAX - out->size()));
        continue;
      }
      if (k < 0 && errno == EINTR) continue;
    }
    if (ended && r <= 0) break;
    // The tool may have been reaped already in an earlier round; waitpid then fails with ECHILD,
    // the wait loop stops, and status keeps the value from that round.
    if (r > 0) {
      // End of the pipe: only the status is left to wait for.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    // No break here: one more round must run to collect output written just before the tool ended.
    if (waitpid(pid, &status, WNOHANG) == pid) ended = true;
  }
  close(p[0]);
  // A tool killed by a signal is reported like one that could not start, and so is a tool that
  // itself exits with 127.
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 127 ? -1 : WEXITSTATUS(status);
}

int boot_down(int argc, char **argv, bool down) {
  const char *tool = down ? "halst" : "stenk";
  tool_words w;
  if (scan_tool_words(argc, argv, down, &w) < 0) return -1;
  const char *dir = std::getenv("ORVANEDIR");
  if (dir == nullptr) {
    error_msg(500, "ORVANEDIR is not set");
    return -1;
  }
  const std::string path = std::string(dir) + "/bin/" + tool;
  std::vector<std::string> words{tool};
  for (int k = 1; k < argc; k++) words.emplace_back(argv[k]);
  // Hands this program's own -f on to the tool so that both work from the same configuration,
  // unless the command names a file of its own.
  if (!w.config && adm.fflag) {
    words.emplace_back("-f");
    words.push_back(adm.config_name);
  }
  std::string out;
  const int st = run_tool(path, words, &out);
  if (st < 0) {
    error_msg(500, "failed to execute \"%s\" command", path.c_str());
    return -1;
  }
  if (st != 0) {
    error_msg(500, "%s return with an error (%d)\n%s", tool, st, out.c_str());
    return -1;
  }
  // After a boot of the whole node the manager should be reachable, so failing to register makes
  // the command fail even though the tool returned 0. A boot with a scope word leaves the
  // registration as it is.
  if (!down && !w.scope && pel_register() == 0) {
    error_msg(500, "failed to register to MOX");
    return -1;
  }
  if (down && w.scope && !w.immediate && !w.config) adm_unbooted();
  success_msg("%s", out.c_str());
  return 1;
}

}  // namespace

int pel_exchange(int sent, int msgtype, header_t **reply) {
  // On a failed send *reply is not touched, so callers start it at null. A result of 1 only means
  // that a message came; whether it is the success reply is for the caller to check by its type.
  if (sent < 0) return -1;
  *reply = adm_read_reply(adm.moxfd, msgtype);
  return *reply != nullptr ? 1 : -2;
}

int pel_suspend(int argc, char **argv, const char *) { return suspend_resume(argc, argv, true); }

int pel_resume(int argc, char **argv, const char *) { return suspend_resume(argc, argv, false); }

int pel_set(int argc, char **argv, const char *) {
  if (argc < 5) {
    error_msg(400, "field name and value are required");
    return -1;
  }
  const int section = adm_set_section(adm_option_code(argv[1]));
  // A failure at any step is carried forward as -1 or null, so an unknown option, record or field
  // and a value that is no number all end in the one answer below.
  const int index = section < 0 ? -1 : adm_record_index(section, argv[2]);
  // Has to come before the table lookup and the number check, since a server name is text and
  // would fail there.
  if (index >= 0 && section == SEC_URI && strcasecmp(argv[3], "SvrName") == 0) return set_svrname(argv, index);
  const set_field_s *f = index < 0 ? nullptr : web_field(section, argv[3]);
  int64_t value = 0;
  if (f == nullptr || change_to_numeric(argv[4], &value) < 0) {
    error_msg(400, "unknown %s command option (%s)", argv[0], argv[1]);
    return -1;
  }
  int64_t send = 0;
  if (web_range_check(*f, value, &send) < 0) {
    error_msg(400, "invlaid value");
    return -1;
  }
  // Shows the value as sent, which web_range_check may have changed from the one typed.
  const std::string text = std::to_string(send);
  return set_send(_ovsend_procmsg_nodata_3(adm.moxfd, SET, section, index, f->fldi, send), text.c_str(), argv, section);
}

int pel_boot(int argc, char **argv, const char *) { return boot_down(argc, argv, false); }

int pel_down(int argc, char **argv, const char *) { return boot_down(argc, argv, true); }

