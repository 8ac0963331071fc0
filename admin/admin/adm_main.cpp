// The console program: options, start-up, registration with the manager, and the three ways
// lines arrive (a batch, the remote daemon's local socket, the terminal) in one select loop.
#include <fcntl.h>
#include <getopt.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "boottool.h"
#include "korad.h"
#include "ovcfg_file.h"
#include "ovipc.h"
#include "ovipc_register.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovnet.h"
#include "ovproc.h"
#include "ovshm_attach.h"
#include "ovversion.h"

// Start-up runs in one fixed order: options, configuration, local node, links to the daemon and to
// other nodes, then registration with the manager. After that a batch is run to its end and the
// program quits, or select_loop waits for input and passes whole lines to adm_dispatch. The global
// adm holds the descriptors and mode flags that both files use, and readset must match it: a
// descriptor is watched once it is open and unwatched before it is closed. Losing the manager
// returns the console to unbooted mode through adm_unbooted, while adm_quit is the orderly way
// out.
adm_state_s adm;

namespace {

constexpr const char *DALV_USAGE =
    "Usage: dalv [-n node_name | -l] [-m | -s] [-C \"cmd[; cmd]\"] [-f config_file] | -v | -h\n"
    "            -h: show command line help\n"
    "            -v: display version info. (also -V)\n"
    "            -f config_file: use config_file\n"
    "                instead of the default ovconfig\n"
    "            -C \"cmd[; cmd]\": display the result of cmds\n"
    "            -n node_name: mon only one node\n"
    "            -l: mon local node only\n"
    "            -m: mon with full privilege (default)\n"
    "            -s: mon with monitoring privilege\n"
    "            -r: run under fenrod, the remote administration daemon\n"
    "                (commands and their output on its local socket)";
constexpr const char *KORAD_USAGE =
    "Usage: korad [-n node_name | -l] [-m | -s] [-C \"cmd[; cmd]\"] [-f config_file] | -v | -h\n"
    "            -h: show command line help\n"
    "            -v: display version info. (also -V)\n"
    "            -f config_file: use config_file\n"
    "                instead of the default ovconfig\n"
    "            -C \"cmd[; cmd]\": display the result of cmds\n"
    "            -n node_name: administer only one node\n"
    "            -l: administer local node only\n"
    "            -m: administer with full privilege (default)\n"
    "            -s: administer with monitoring privilege\n"
    "            -r: run under fenrod, the remote administration daemon\n"
    "                (commands and their output on its local socket)";

std::string batch;
std::string node_arg;
fd_set readset;
// Highest descriptor ever watched. unwatch does not lower it, which only makes select look at a
// few numbers that are not in the set.
int maxfd = -1;

void usage() { std::printf("%s\n", adm.monitor ? DALV_USAGE : KORAD_USAGE); }

void watch(int fd) {
  if (fd < 0) return;
  FD_SET(fd, &readset);
  if (fd > maxfd) maxfd = fd;
}

void unwatch(int fd) {
  if (fd >= 0) FD_CLR(fd, &readset);
}

// Catching the signal is the whole point: the default action of SIGUSR1 would end the process. A
// blocked select returns with EINTR and is restarted.
void on_usr1(int) {}

// Runs in signal context, so it uses write and _exit instead of stdio and exit. Text still held in
// the stdio buffers is dropped, and the manager gets no UNREGISTER.
void on_usr2(int) {
  static const char text[] = "ADM: down request received\n";
  ssize_t w = write(STDOUT_FILENO, text, sizeof text - 1);
  (void)w;
  _shm_detach_sub();
  _exit(1);
}

int putenv_kept(const std::string &text) {
  // Splits at the first '=' only, so "ORVANE_PATHDIR=/a=b" sets the value "/a=b". The text must
  // contain a '='.
  if (boottool_setenv(text.substr(0, text.find('=')).c_str(), text.substr(text.find('=') + 1)) < 0) {
    ADM_MSG("[ADM-00010] Internal error.  putenv (%s) failed. adm_main.cpp:%d", text.c_str(), __LINE__);
    return -1;
  }
  return 1;
}

// 1 go on, 0 end with status 0, -1 end with status 1.
int parse_options(int argc, char **argv) {
  bool mflag = false, sflag = false;
  opterr = 0;
  int c;
  // The leading ':' makes getopt return ':' for a missing argument and '?' for an unknown letter;
  // both reach the default branch.
  while ((c = getopt(argc, argv, ":C:f:hlmsn:rvV")) != -1) {
    switch (c) {
      case 'C':
        adm.Cflag = true;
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
      case 'r': adm.rflag = true; break;
      case 'v':
      case 'V': ov_print_version(); return 0;
      default:
        ADM_MSG("[ADM-00001] Unknown option %c.", optopt);
        usage();
        return 0;
    }
  }
  bool bad = false;
  // Lengths are checked after the loop so that both messages can appear before the usage text is
  // printed once.
  if (adm.Cflag && batch.size() > (size_t)ADM_ARG_MAX) {
    ADM_MSG("[ADM-00002] Argument for -C is too long. The maximum number of characters is %d.", ADM_ARG_MAX);
    bad = true;
  }
  if (adm.nflag && node_arg.size() > (size_t)ADM_ARG_MAX) {
    ADM_MSG("[ADM-00003] Argument for -n is too long. The maximum number of characters is %d.", ADM_ARG_MAX);
    bad = true;
  }
  // With -r the commands come from the daemon, so a -C batch is dropped, though its length has
  // already been checked.
  if (adm.rflag) adm.Cflag = false;
  if ((adm.lflag && adm.rflag) || (mflag && sflag) || (adm.lflag && adm.nflag)) bad = true;
  if (bad) {
    usage();
    return -1;
  }
  adm.admtype = sflag ? 2 : 1;
  return 1;
}

int connect_rac(const char *orvane_dir) {
  std::string path;
  const int fd = adm_connect_local(orvane_dir, "racd", &path);
  if (fd < 0) ADM_MSG("[ADM-00011] Failed to connect to RAC. path=%s ", path.c_str());
  return fd;
}

void run_batch() {
  size_t pos = 0;
  // The test is <= because a batch may end in ';'. For "a; b;" the pieces are "a", "b" after
  // trimming, and an empty one at position 5, which is skipped; the position then becomes 6 and
  // the loop ends.
  while (pos <= batch.size()) {
    size_t end = batch.find(';', pos);
    if (end == std::string::npos) end = batch.size();
    std::string piece = batch.substr(pos, end - pos);
    pos = end + 1;
    const size_t s = piece.find_first_not_of(" \t\r\n\v\f");
    if (s == std::string::npos) continue;
    piece = piece.substr(s, piece.find_last_not_of(" \t\r\n\v\f") - s + 1);
    l_printf("%s\n", piece.c_str());
    adm_prompt();
    f_printf("%s\n", piece.c_str());
    adm_dispatch(piece.c_str());
  }
}

// The manager connection: its data is not awaited here; its end leaves booted mode.
void manager_readable() {
  // The check also reads away whatever the manager sent unasked. When the connection has ended,
  // adm_unbooted must come before adm_quit: it sets moxfd to -1, so quitting does not try to
  // unregister over a dead connection.
  if (!adm_manager_closed()) return;
  unwatch(adm.moxfd);
  adm_unbooted();
  if (adm.rflag) adm_quit();
}

// One request of the daemon, answered with exactly one reply.
void rac_readable() {
  int32_t len = 0;
  // A request is a 4-byte length in host byte order followed by that many characters without a
  // terminating NUL. Zero bytes here means the daemon closed the socket between requests, which is
  // a normal end.
  const int got = _ovreadn(adm.racfd, &len, (int)sizeof len);
  if (got == 0) adm_quit();
  if (got != (int)sizeof len) {
    ADM_MSG("[ADM-00005] Failed to read from local RAC.  read=%d, expected=%d adm_main.cpp:%d", got, (int)sizeof len,
            __LINE__);
    send_to_rac(adm.racfd);
    adm_quit();
  }
  if (len < 0 || len > ADM_LINE_MAX) {
    ADM_MSG("[ADM-00005] Failed to read from local RAC.  len=%d, max=%d adm_main.cpp:%d", len, ADM_LINE_MAX + 1,
            __LINE__);
    // The text of an oversized request is read through: left in the socket it would be taken
    // for the next requests.
    const bool open = len < 0 || adm_skip_bytes(adm.racfd, len);
    send_to_rac(adm.racfd);
    if (!open || len < 0) adm_quit();
    return;
  }
  // One byte more than the largest accepted length, so the NUL stored at line[len] fits. A length
  // of 0 reads nothing and dispatches an empty line.
  char line[ADM_LINE_MAX + 1];
  const int body = len > 0 ? _ovreadn(adm.racfd, line, len) : 0;
  if (body != len) {
    ADM_MSG("[ADM-00005] Failed to read from local RAC.  read=%d, expected=%d adm_main.cpp:%d", body, len, __LINE__);
    send_to_rac(adm.racfd);
    adm_quit();
  }
  line[len] = '\0';
  l_printf("%s\n", line);
  adm_dispatch(line);
}

// Terminal input: whole lines, each at most ADM_LINE_MAX characters.
std::string pending;
// True while the rest of a refused line is still arriving; the next newline ends that line and
// clears the flag.
bool discarding = false;

void stdin_readable() {
  char buf[4096];
  const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
  if (n == 0) adm_quit();
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return;
    adm_quit();
  }
  pending.append(buf, (size_t)n);
  size_t nl;
  // One read may bring several lines or part of one. From "a\nb" the line "a" is run and "b" stays
  // in pending until its newline arrives.
  while ((nl = pending.find('\n')) != std::string::npos) {
    std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    if (discarding) {
      discarding = false;
      continue;
    }
    if (line.size() > (size_t)ADM_LINE_MAX) {
      f_printf("Command line is too long. The maximum number of characters is %d.\n", ADM_LINE_MAX);
      adm_prompt();
      continue;
    }
    if (line.find_first_not_of(" \t\r\v\f") == std::string::npos) {
      adm_prompt();
      continue;
    }
    l_printf("%s\n", line.c_str());
    adm_dispatch(line.c_str());
  }
  // A line that grew past the limit without its end is refused whole, not run in pieces.
  if (pending.size() > (size_t)ADM_LINE_MAX) {
    // The message is printed once per refused line; later chunks of the same line are only
    // cleared, so pending cannot grow without bound.
    if (!discarding) {
      f_printf("Command line is too long. The maximum number of characters is %d.\n", ADM_LINE_MAX);
      adm_prompt();
    }
    discarding = true;
    pending.clear();
  }
}

[[noreturn]] void select_loop() {
  for (;;) {
    // select overwrites the set it is given, so each round works on a copy of readset, to which
    // the relay adds its own descriptors.
    fd_set r = readset;
    int top = maxfd;
    adm_relay_fds(&r, &top);
    const int n = select(top + 1, &r, nullptr, nullptr, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      ADM_MSG("[ADM-00004] select failed unexpectedly. ");
      std::fflush(stdout);
      std::exit(1);
    }
    // The manager comes first: if it ended in this round, a command that arrived with it already
    // runs in unbooted mode. The test for moxfd >= 0 keeps FD_ISSET away from -1.
    if (adm.moxfd >= 0 && FD_ISSET(adm.moxfd, &r)) manager_readable();
    if (adm.rflag) {
      if (adm.racfd >= 0 && FD_ISSET(adm.racfd, &r)) rac_readable();
    } else if (FD_ISSET(STDIN_FILENO, &r)) {
      stdin_readable();
    }
    if (!adm.rflag) adm_relay_readable(&r);
  }
}

}  // namespace

// Builds the socket's path and connects, returning the descriptor or -1. For the directory "/x"
// and the name "racd" the path is "/x/path/racd". *path is filled on failure too, so that the
// caller can name it in a message.
int adm_connect_local(const char *orvane_dir, const char *name, std::string *path) {
  *path = orvane_dir;
  if (path->empty() || path->back() != '/') *path += '/';
  *path += std::string("path/") + name;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Strictly less, because the terminating NUL must also fit in sun_path.
  if (fd >= 0 && path->size() < sizeof sa.sun_path) {
    std::memcpy(sa.sun_path, path->c_str(), path->size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

bool adm_manager_closed() {
  char buf[4096];
  const int fl = fcntl(adm.moxfd, F_GETFL);
  // Non-blocking for this one read, so the check cannot hang. The old flags are put back because
  // replies are later awaited on the same descriptor.
  fcntl(adm.moxfd, F_SETFL, fl | O_NONBLOCK);
  const ssize_t n = read(adm.moxfd, buf, sizeof buf);
  fcntl(adm.moxfd, F_SETFL, fl);
  // Data, or an error that only means "nothing now", counts as open; end of file or any other
  // error counts as closed.
  return !(n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)));
}

bool adm_skip_bytes(int fd, int64_t n) {
  char buf[4096];
  while (n > 0) {
    // Reads in pieces of at most 4096 bytes: 10000 bytes go as 4096, 4096 and 1808. An end or
    // error before n bytes gives false.
    const int want = n > (int64_t)sizeof buf ? (int)sizeof buf : (int)n;
    const int got = _ovreadn(fd, buf, want);
    if (got <= 0) return false;
    n -= got;
  }
  return true;
}

// Returns 1 when registered, 0 when the node is down, and -1 when the console is refused or cannot
// attach the shared memory. The first and last may also follow a boot command, so it can run again
// later.
int adm_register() {
  mox_reg_t reg{};
  reg.procname = "ADM";
  const int r = _register_to_mox_once(&reg);
  if (r >= 0) {
    if (_init_shm_sub(reg.shmkey, reg.shmkey2, reg.shmsize) < 0) {
      // adm.moxfd is not set yet, so nothing else would close this descriptor.
      close(reg.moxfd);
      return -1;
    }
    adm.moxfd = reg.moxfd;
    adm.booted = true;
    watch(adm.moxfd);
    return 1;
  }
  // Here the manager did answer and refused; reg.errcode holds the reason. Other negative results
  // are told apart below by asking whether a manager is alive.
  if (r == -3) {
    switch (reg.errcode) {
      case OVRC_ADM_TABLE_FULL:
        ADM_MSG("[ADM-00019] Too many admins have already started. The maximum number of allowed instances=%d ", 10);
        break;
      case OVRC_ADM_KIND_REGISTERED: ADM_MSG("[ADM-00018] Main admin has already started. "); break;
      default: ADM_MSG("[ADM-00020] Unknown error code %d. ", reg.errcode);
    }
    return -1;
  }
  // A PID file left by a node that crashed names no live manager: that node is simply down.
  if (boottool_manager_alive(node[adm.my_nodeno].pathdir)) {
    ADM_MSG("[ADM-00016] Orvane is running. Only korad has access permission.");
    return -1;
  }
  ADM_MSG("[ADM-00017] Orvane has not booted. ");
  return 0;
}

void adm_unbooted() {
  if (adm.moxfd >= 0) {
    // Must precede the close: a closed descriptor left in readset would make select fail with
    // EBADF and end the console.
    unwatch(adm.moxfd);
    close(adm.moxfd);
  }
  adm.moxfd = -1;
  // Shared memory is attached only by a successful registration, which also sets booted, so a
  // second call detaches nothing.
  if (adm.booted) _shm_detach_sub();
  adm.booted = false;
}

// Ends the process with status 0, or 1 if UNREGISTER cannot be sent. The daemon's last reply and
// the relayed quit go out first, while those connections are still open.
void adm_quit() {
  f_printf("MON quit for node (%s) \n", adm.my_node.c_str());
  if (adm.rflag && adm.racfd >= 0) send_to_rac(adm.racfd);
  // Each remote console ends with this one.
  if (!adm.rflag && adm_relay_linked()) adm_relay_to_all("quit");
  if (adm.moxfd >= 0) {
    if (_ovsend_procmsg_nodata(adm.moxfd, UNREGISTER, 0, 0, 0) < 0) {
      ADM_MSG("[ADM-00021] Failed to unregister from MOX. ");
      std::fflush(stdout);
      std::exit(1);
    }
    // Waits for the manager's answer before the connection is closed. Its content is not examined,
    // and the destructor frees it.
    adm_msg reply(_ovread_procmsg_sync(adm.moxfd));
  }
  adm_unbooted();
  adm_log_close();
  std::fflush(stdout);
  std::exit(0);
}

// The result is the exit status: 1 for bad options or configuration, 2 for a later start-up
// failure. Once the loop or a batch has begun, the process ends through exit instead of returning.
int korad_main(int argc, char **argv, bool monitor) {
  adm.monitor = monitor;
  _orvane_my_tproc = TPROC_ADM;
  ovlog_set_profile(OVLOG_PROFILE_TOOL, OVLOGGER_NONE);
  _set_orvanedir();
  const int parsed = parse_options(argc, argv);
  if (parsed <= 0) return parsed == 0 ? 0 : 1;
  std::string path;
  if (boottool_read_config(adm.fflag ? &adm.config_name : nullptr, &path) < 0) return 1;

  _orvane_prefer_ipv6_init();
  _orvane_register_signal(SIGUSR1, on_usr1);
  _orvane_register_signal(SIGUSR2, on_usr2);
  // A daemon or a terminal that goes away must not kill the console in the middle of a reply.
  _orvane_register_signal(SIGPIPE, SIG_IGN);
  for (history_t &h : adm.history) {
    h.no = -1;
    h.cmd[0] = '\0';
  }
  char host[257];
  if (boottool_short_hostname(host, sizeof host) < 0) {
    ADM_MSG("[ADM-00007] Failed to get the host name. gethostname failed. ");
    return 2;
  }
  adm.my_nodeno = boottool_node_by_host(host);
  if (adm.my_nodeno < 0) {
    ADM_MSG("[ADM-00008] Cannot find NODE with the current host name (%s). Check the configuration file. ", host);
    return 2;
  }
  my_nodeno = adm.my_nodeno;
  const node_config_s &me = node[adm.my_nodeno];
  adm.my_node = me.name;
  if (me.ipc_base_port > 0 && putenv_kept("ORVANE_IPCBASEPORT=" + std::to_string(me.ipc_base_port)) < 0) return 2;
  if (adm.rflag) {
    adm.racfd = connect_rac(me.orvane_dir);
    if (adm.racfd < 0) return 2;
  }
  if (adm.nflag) {
    adm.nnodeno = boottool_node_by_name(node_arg.c_str());
    if (adm.nnodeno < 0) {
      ADM_MSG("[ADM-00009] Cannot find NODE with the name specified by -n option (%s). Check the configuration file.",
              node_arg.c_str());
      return 2;
    }
  }
  // Remote consoles are opened only when several nodes are configured and the session is not
  // limited to this one by -l, -r, or an -n that names the local node.
  if (section_count[SEC_NODE] > 1 && !adm.rflag && !adm.lflag && !(adm.nflag && adm.nnodeno == adm.my_nodeno) &&
      adm_relay_open(argc, argv) < 0)
    return 2;
  if (putenv_kept(std::string("ORVANE_PATHDIR=") + me.pathdir) < 0) return 2;

  // Must come before adm_register, which adds the manager's descriptor to this set.
  FD_ZERO(&readset);
  const int reg = adm_register();
  if (reg < 0) {
    if (adm.rflag) send_to_rac(adm.racfd);
    std::fflush(stdout);
    return 2;
  }
  // With the node down the daemon gets its reply and the program ends with 0. A terminal or batch
  // session goes on, so that it can still run boot.
  if (reg == 0 && adm.rflag) {
    send_to_rac(adm.racfd);
    return 0;
  }
  adm.seqno = 1;
  if (adm.rflag) {
    watch(adm.racfd);
  } else if (adm.Cflag) {
    run_batch();
    // adm_quit does not return, so only the daemon and terminal modes reach select_loop.
    adm_quit();
  } else {
    f_printf("--- Welcome to Orvane %s (Type \"quit\" to leave) --- \n\n", adm.monitor ? "Mon" : "Admin");
    adm_prompt();
    watch(STDIN_FILENO);
  }
  select_loop();
}
