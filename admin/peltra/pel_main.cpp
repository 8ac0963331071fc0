// The program: options, start-up, registration with the manager (not-booted mode when the node
// is down), and the three ways commands arrive: a -C batch, the daemon's local socket, the
// terminal.
#include <fcntl.h>
#include <getopt.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "boottool.h"
#include "korad.h"
#include "ovcfg_file.h"
#include "ovipc.h"
#include "ovipc_register.h"
#include "ovlog.h"
#include "ovnet.h"
#include "ovproc.h"
#include "ovshm_attach.h"
#include "ovversion.h"
#include <json-c/json.h>
#include "peltra.h"

namespace {

constexpr const char *USAGE =
    "Usage: korad [-n node_name | -l] [-m | -s] [-C \"cmd[; cmd]\"] [-f config_file] | -v | -h\n"
    "            -h: show command line help\n"
    "            -v: display version info. (also -V)\n"
    "            -f config_file: use config_file\n"
    "                instead of the default ovconfig\n"
    "            -C \"cmd[; cmd]\": display the result of cmds\n"
    "            -n node_name: admin only one node\n"
    "            -l: admin local node only\n"
    "            -m: admin with full privilege (default)\n"
    "            -s: admin with monitoring privilege\n"
    "            -r: web admin mode, under the remote administration daemon\n"
    "            -x: web manager mode (implies -r)";

// A request on the local socket above this is refused: the daemon never relays more.
constexpr int32_t REQUEST_MAX = 64 * 1024 * 1024;

// Set by -C while the options are parsed, but run only at the end of start-up, after the try to
// register. batch_given is kept apart from the text, so an empty -C "" still counts as a batch and
// does not fall through to the terminal.
std::string batch;
std::string node_arg;
bool batch_given = false;

void usage() {
  pel_print(std::string(USAGE) + "\n");
}

// Detaches the shared memory and leaves through _exit, so neither exit handlers nor static
// destructors run, and no UNREGISTER is sent as pel_end would do.
void on_usr2(int) {
  _shm_detach_sub();
  _exit(1);
}

// 1 go on, 0 end with status 0.
int parse_options(int argc, char **argv) {
  bool mflag = false, sflag = false;
  // getopt's own messages are off. The leading ':' of the option string makes a missing value come
  // back as ':', which lands in the default case and is logged with its letter like an unknown
  // option.
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, ":C:f:hlmsn:rxvV")) != -1) {
    switch (c) {
      case 'C':
        batch_given = true;
        batch = optarg;
        break;
      case 'f':
        adm.fflag = true;
        adm.config_name = optarg;
        break;
      case 'h': usage(); return 0;
      case 'l': adm.lflag = true; break;
      case 'm': mflag = true; break;
      case 's': sflag = true; break;
      case 'n':
        adm.nflag = true;
        node_arg = optarg;
        break;
      case 'x': pel.xflag = pel.rflag = true; break;
      case 'r': pel.rflag = true; break;
      case 'v':
      case 'V': ov_print_version(); return 0;
      default:
        pel_log("[WEBADM-00062] Unknown option -%c ", optopt);
        usage();
        return 0;
    }
  }
  // Tested after the loop so that the order of the options does not matter. -x has set rflag too,
  // so -l with -x is refused just as -l with -r is.
  if ((adm.lflag && pel.rflag) || (mflag && sflag) || (adm.lflag && adm.nflag)) {
    usage();
    return 0;
  }
  // Under the daemon the commands come from its socket, so a -C given along with -r or -x is
  // dropped.
  if (pel.rflag) batch_given = false;
  adm.admtype = sflag ? 2 : 1;
  return 1;
}

int connect_rac(const char *orvane_dir) {
  std::string path;
  const int fd = adm_connect_local(orvane_dir, pel.xflag ? "racd4webmanager" : "racd4webadmin", &path);
  if (fd < 0) pel_log("[WEBADM-00011] Failed to connect to RAC. path=%s ", path.c_str());
  return fd;
}

int setenv_logged(const char *name, const std::string &value) {
  if (boottool_setenv(name, value) < 0) {
    pel_log("[WEBADM-00010] Failed to set environment variable (putenv). variable name=%s ", name);
    return -1;
  }
  return 1;
}

// A request that is not run is answered all the same, with one error object.
void refuse(const char *text) {
  // The object must stay alive until its text is written; the put that releases it therefore comes
  // after pel_write.
  json_object *o = pel_error_object(400, text);
  pel_write(pel_json_text(o));
  json_object_put(o);
  pel_send_reply(pel.racfd);
}

// One request of the daemon, answered with exactly one reply.
void rac_readable() {
  // A request is a four-byte length in the machine's own byte order, then that many bytes of text.
  // A short read loses the place in the stream, so the program ends; pel_end does not return.
  int32_t len = 0;
  const int got = _ovreadn(pel.racfd, &len, (int)sizeof len);
  if (got != (int)sizeof len) {
    pel_log("[WEBADM-00003] Failed to read from the local RAC. pel_main.cpp:%d", __LINE__);
    pel_end();
  }
  // No body is read for a length of zero or less, so the next four bytes on the socket are taken
  // as a new length.
  if (len < 1) {
    pel_log("[WEBADM-00004] Invalid message length from the local RAC. length=%d ", len);
    refuse("invalid message length");
    return;
  }
  // The body is skipped before the refusal, so that the next read starts on a length again. For
  // example, 67108865 is one byte over the limit and is skipped whole. When the skip reports
  // failure, the refusal is still tried before the program ends.
  if (len > REQUEST_MAX) {
    pel_log("[WEBADM-00005] Failed to allocate a buffer (malloc). size=%d pel_main.cpp:%d", len, __LINE__);
    const bool open = adm_skip_bytes(pel.racfd, len);
    refuse("request is too long");
    if (!open) pel_end();
    return;
  }
  std::string text((size_t)len, '\0');
  if (_ovreadn(pel.racfd, text.data(), len) != len) {
    pel_log("[WEBADM-00003] Failed to read from the local RAC. pel_main.cpp:%d", __LINE__);
    pel_end();
  }
  // Cuts the text at its first NUL: five bytes holding "stat" and a terminator become a string of
  // four characters.
  text.resize(std::strlen(text.c_str()));
  if (pel.xflag)
    process_commands(text);
  else
    process_one(text);
  // Sent before select_loop looks at pel.quitting, so a command that ends the program still gets
  // its reply.
  pel_send_reply(pel.racfd);
}

void prompt() {
  // In daemon mode a prompt would end up among the reply text.
  if (pel.rflag) return;
  const std::string text = "$$" + std::to_string(adm.seqno) + " " + adm.my_node + " (korad): ";
  pel_write(text);
}

// Terminal input not yet ended by a newline. It lives between calls because one line may arrive in
// several reads, and one read may hold several lines.
std::string pending;

void stdin_readable() {
  char buf[4096];
  const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  // End of input ends the program just as a read error does; an unfinished last line left in
  // pending is not run.
  if (n <= 0) {
    pel_log("[WEBADM-00006] Failed to read from the console. ");
    pel_end();
  }
  pending.append(buf, (size_t)n);
  size_t nl;
  while ((nl = pending.find('\n')) != std::string::npos) {
    const std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    if (line.find_first_not_of(" \t\r\v\f") != std::string::npos) {
      process_commands(line);
      pel_write("\n");
      // Tested after each line, so lines typed after a quit in the same read are not run and no
      // further prompt appears.
      if (pel.quitting) pel_end();
    }
    prompt();
  }
}

[[noreturn]] void select_loop() {
  for (;;) {
    // Built anew in each round: select overwrites the set, and commands may have changed adm.moxfd
    // since the last one.
    fd_set r;
    FD_ZERO(&r);
    int top = -1;
    auto watch = [&](int fd) {
      // moxfd is negative while the node is down, and FD_SET must not be given a negative
      // descriptor.
      if (fd < 0) return;
      FD_SET(fd, &r);
      if (fd > top) top = fd;
    };
    watch(adm.moxfd);
    watch(pel.rflag ? pel.racfd : STDIN_FILENO);
    pel_relay_fds(&r, &top);
    const int n = select(top + 1, &r, nullptr, nullptr, nullptr);
    if (n < 0) {
      // After a failed select the set cannot be trusted, so the round starts over and fills it
      // again.
      if (errno == EINTR) continue;
      pel_log("[WEBADM-00001] select failed. errno=%d (%s) ", errno, std::strerror(errno));
      pel_end();
    }
    // The manager's connection ending only leaves booted mode.
    if (adm.moxfd >= 0 && FD_ISSET(adm.moxfd, &r) && adm_manager_closed()) adm_unbooted();
    if (pel.rflag && FD_ISSET(pel.racfd, &r)) {
      rac_readable();
      if (pel.quitting) pel_end();
    } else if (!pel.rflag && FD_ISSET(STDIN_FILENO, &r)) {
      stdin_readable();
    }
    pel_relay_readable(&r);
  }
}

}  // namespace

int pel_register() {
  // Makes a repeated call harmless: boot calls this again after start-up and gets 1 at once when
  // already registered.
  if (adm.booted) return 1;
  mox_reg_t reg{};
  reg.procname = "ADM";
  const int r = _register_to_mox_once(&reg);
  if (r >= 0) {
    // The keys and size come from the manager's registration reply, so attaching can only follow
    // it. On failure the connection is closed and adm stays untouched, still in not-booted mode.
    if (_init_shm_sub(reg.shmkey, reg.shmkey2, reg.shmsize) < 0) {
      close(reg.moxfd);
      return 0;
    }
    // Tools the back end runs must not hold the manager's connection.
    fcntl(reg.moxfd, F_SETFD, FD_CLOEXEC);
    adm.moxfd = reg.moxfd;
    adm.booted = true;
    return 1;
  }
  // Only -3 comes with an errcode worth logging. Other failures return 0 in silence, and the
  // program carries on in not-booted mode.
  if (r == -3) {
    switch (reg.errcode) {
      case OVRC_ADM_TABLE_FULL:
        pel_log("[WEBADM-00018] Maximum number of admins have already started. The maximum allowed number of admins "
                "=%d. ",
                10);
        break;
      case OVRC_ADM_KIND_REGISTERED: pel_log("[WEBADM-00017] Main admin is already started. "); break;
      default: pel_log("[WEBADM-00019] Unknown error code from MOX. code=%d ", reg.errcode);
    }
  }
  return 0;
}

void pel_end() {
  // UNREGISTER needs the connection, so it goes out before adm_unbooted leaves booted mode. The
  // exit status is 0 on every path through here, including failed reads and a failed select;
  // callers rely on this function not returning.
  if (adm.moxfd >= 0 && _ovsend_procmsg_nodata(adm.moxfd, UNREGISTER, 0, 0, 0) < 0)
    pel_log("[WEBADM-00020] Failed to send UNREGISTER to MOX. ");
  adm_unbooted();
  pel_relay_close();
  std::string name;
  pel_log_close(&name);
  std::exit(0);
}

// The order of start-up matters: options name the configuration file, the configuration gives this
// host's node, and the node gives the directory for the daemon's socket and the variables set
// before registration. Failures up to that point return 1 or 2; a failed registration does not
// stop the program.
int peltra_main(int argc, char **argv) {
  // Standard output carries the answers alone: the log lines of the tools' logger (and of the
  // console's helpers) go to standard error.
  const int answer_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  // The copy must be made before dup2 replaces standard output, or the way to the caller would be
  // lost. Being close-on-exec, it does not reach tools started later.
  if (answer_fd >= 0) {
    pel_set_answer_fd(answer_fd);
    dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  _orvane_my_tproc = TPROC_ADM;
  ovlog_set_profile(OVLOG_PROFILE_TOOL, OVLOGGER_NONE);
  _set_orvanedir();
  if (parse_options(argc, argv) <= 0) return 0;
  std::string path;
  if (boottool_read_config(adm.fflag ? &adm.config_name : nullptr, &path) < 0) return 1;
  _orvane_prefer_ipv6_init();
  _orvane_register_signal(SIGUSR2, on_usr2);
  _orvane_register_signal(SIGPIPE, SIG_IGN);
  char host[257];
  if (boottool_short_hostname(host, sizeof host) < 0) {
    pel_log("[WEBADM-00008] Failed to get the host name. ");
    return 2;
  }
  adm.my_nodeno = boottool_node_by_host(host);
  if (adm.my_nodeno < 0) {
    pel_log("[WEBADM-00009] Configuration does not include NODE with the host name (%s). Check the configuration file.",
            host);
    return 2;
  }
  my_nodeno = adm.my_nodeno;
  const node_config_s &me = node[adm.my_nodeno];
  adm.my_node = me.name;
  if (me.ipc_base_port > 0 && setenv_logged("ORVANE_IPCBASEPORT", std::to_string(me.ipc_base_port)) < 0) return 2;
  if (pel.rflag) {
    pel.racfd = connect_rac(me.orvane_dir);
    if (pel.racfd < 0) return 2;
  }
  if (adm.nflag) {
    adm.nnodeno = boottool_node_by_name(node_arg.c_str());
    if (adm.nnodeno < 0) {
      pel_log("[WEBADM-00012] Cannot find node (%s) specified in -n argument. ", node_arg.c_str());
      return 2;
    }
  }
  // Relays serve the other nodes, so one node or -l needs none. With two nodes, plain -r opens
  // none either, while -x does, although it also sets rflag.
  if (section_count[SEC_NODE] > 1 && !adm.lflag && (pel.xflag || !pel.rflag)) pel_relay_open();
  if (setenv_logged("ORVANE_PATHDIR", me.pathdir) < 0) return 2;
  pel_register();
  adm.seqno = 1;
  if (batch_given) {
    process_commands(batch);
    pel_write("\n");
    pel_end();
  }
  if (!pel.rflag) {
    pel_write("--- Welcome to Orvane Admin (Type \"quit\" to leave) --- \n");
    prompt();
  }
  select_loop();
}
