// fenrod's program: options, start-up, signals, the peer table and the select loop.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "boottool.h"
#include "ovcfg_file.h"
#include "ovipc.h"
#include "ovmem.h"
#include "ovnet.h"
#include "ovproc.h"
#include "ovversion.h"
#include "rac.h"

// Runs the daemon and, when given the word down, acts instead as the client that asks a running
// daemon to stop. fenrod_main parses the options, reads the settings into the global rac, opens
// the TCP socket and one local socket for each child kind, and then stays in select_loop. The loop
// turns each ready descriptor into an accepted connection, a drained child message or a peer
// message for rac_handle. One loop serves everybody, so a step that waits holds up the other
// peers. The reply functions close the peer when a send fails, so a caller must not count on the
// slot afterwards.
rac_state_t rac;
// on_chld writes both when it reaps a child. rac_run_capture falls back on them when its own
// waitpid fails because the handler was there first, and only the child reaped last is remembered.
volatile pid_t rac_last_pid = -1;
volatile int rac_last_status = 0;

namespace {

void usage() {
  std::printf(
      "Usage: fenrod [-hafdk] [down]\n"
      "            -h: show command line help\n"
      "            -f config_file: use config_file\n"
      "                instead of the default ovconfig\n"
      "            -a: anonymous mode(no authentication)\n"
      "            -d: debug mode\n"
      "            -k: passive listen mode\n"
      "            -v: show version (also -V)\n");
}

// --- Signals ---

void on_chld(int) {
  // waitpid changes errno, and the handler may interrupt code that is about to test its own.
  const int saved = errno;
  int st;
  pid_t pid;
  // Children that end close together may raise a single SIGCHLD, so the loop reaps until no ended
  // child is left. WNOHANG keeps it from waiting for those still running.
  while ((pid = waitpid(-1, &st, WNOHANG)) > 0) {
    rac_last_pid = pid;
    rac_last_status = st;
  }
  errno = saved;
}

// Catching SIGPIPE matters most here: a write to a closed connection then returns an error to its
// caller, which can drop that one peer, where the default action would end the daemon.
void on_ignored(int sig) {
  if (sig == SIGPIPE)
    RAC_MSG("[RAC-00048] Caught signal. SIGPIPE");
  else
    RAC_MSG("[RAC-00046] Caught signal %d. Ignored. ", sig);
}

void on_fatal(int sig) {
  if (sig == SIGTERM || sig == SIGSEGV || sig == SIGBUS)
    RAC_MSG("[RAC-00048] Caught signal. %s", sig == SIGTERM ? "SIGTERM" : sig == SIGSEGV ? "SIGSEGV" : "SIGBUS");
  else
    RAC_MSG("[RAC-00047] Caught signal %d. ", sig);
  _exit(1);
}

struct signal_row {
  int sig;
  const char *name;
  ov_sighandler_t fn;
};

// exec puts caught signals back to their default actions, so the tools and children do not inherit
// these handlers.
const signal_row signal_rows[] = {
    {SIGCHLD, "SIGCHLD", on_chld},       {SIGCONT, "SIGCONT", on_ignored},   {SIGHUP, "SIGHUP", on_ignored},
    {SIGINT, "SIGINT", on_ignored},      {SIGIO, "SIGIO", on_ignored},       {SIGPROF, "SIGPROF", on_ignored},
    {SIGPWR, "SIGPWR", on_ignored},      {SIGQUIT, "SIGQUIT", on_ignored},   {SIGTRAP, "SIGTRAP", on_ignored},
    {SIGTSTP, "SIGTSTP", on_ignored},    {SIGTTIN, "SIGTTIN", on_ignored},   {SIGTTOU, "SIGTTOU", on_ignored},
    {SIGURG, "SIGURG", on_ignored},      {SIGUSR1, "SIGUSR1", on_ignored},   {SIGUSR2, "SIGUSR2", on_ignored},
    {SIGWINCH, "SIGWINCH", on_ignored},  {SIGXCPU, "SIGXCPU", on_ignored},   {SIGXFSZ, "SIGXFSZ", on_ignored},
    {SIGALRM, "SIGALRM", on_ignored},    {SIGPIPE, "SIGPIPE", on_ignored},   {SIGILL, "SIGILL", on_fatal},
    {SIGABRT, "SIGABRT", on_fatal},      {SIGTERM, "SIGTERM", on_fatal},     {SIGSEGV, "SIGSEGV", on_fatal},
    {SIGBUS, "SIGBUS", on_fatal},
};

void install_signals() {
  for (const signal_row &s : signal_rows)
    if (_orvane_register_signal(s.sig, s.fn) == SIG_ERR)
      RAC_MSG("[RAC-00045] Failed to register signal handler.%s rac_main.cpp:%d", s.name, __LINE__);
}

// --- Options ---

struct options {
  std::string config;
  bool fflag = false;
  bool down = false;
};

// 1 go on, 0 end with 0, -1 end with 1.
int parse_options(int argc, char **argv, options *o) {
  // getopt's own error text is switched off, since the default case reports the option itself.
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, "hadkf:vV")) != -1) {
    switch (c) {
      case 'a': rac.anonymous = true; break;
      case 'd': rac.debug = true; break;
      case 'k': rac.passive = true; break;
      case 'f':
        if (std::strlen(optarg) > 255) {
          usage();
          return -1;
        }
        o->fflag = true;
        o->config = optarg;
        break;
      case 'v':
      case 'V': ov_print_version(); return 0;
      case 'h': usage(); return 0;
      default:
        RAC_MSG("[RAC-00001] Unknown option -%c ", optopt);
        usage();
        return 0;
    }
  }
  if (optind < argc && std::strcmp(argv[optind], "down") == 0) o->down = true;
  return 1;
}

// The NODE's address, where the daemon listens, or 0 in passive mode. The NODE's address only: a
// second interface of the host does not serve the daemon. A NODE without an address of its own
// is where its name resolves to.
uint32_t node_ip() {
  if (rac.passive || rac.nodeno < 0) return 0;
  const node_config_s &me = node[rac.nodeno];
  const uint32_t ip = me.ip != 0 && me.ip != 0xffffffffu ? me.ip : _orvane_getipbyname(me.nodename);
  // All ones becomes 0, so callers have one value to test: listen_tcp then listens without naming
  // an address, and send_down goes to the loopback.
  return ip == 0xffffffffu ? 0 : ip;
}

int send_down() {
  const uint32_t ip = node_ip() != 0 ? node_ip() : htonl(INADDR_LOOPBACK);
  char text[INET_ADDRSTRLEN] = "127.0.0.1";
  inet_ntop(AF_INET, &ip, text, sizeof text);
  const int fd = _ovnetwork_connect_with_timeout(text, ip, rac.port, RAC_DOWN_HOLD, 0, 0);
  bool sent = false;
  if (fd < 0) {
    RAC_MSG("[RAC-00007] Connect failed. host=%s, port=%d ", rac.host.c_str(), rac.port);
  } else {
    // on_shutdown does not read this text, but rac_handle drops a message without a body before it
    // reaches a handler. With its closing NUL the body is 9 bytes.
    static const char body[] = "rac down";
    sent = send_nmsg_data(fd, RAC_SHUTDOWN, 0, 0, 0, (int)sizeof body, body) == 1;
    if (!sent) RAC_MSG("[RAC-00008] Failed to send DOWN message. ");
    // The daemon asks the kernel who sent the request; a socket closed at once no longer says.
    // Held until the daemon closes it (it ends on the request) or the connect's bound passes.
    if (sent) {
      const int64_t until = rac_now_ms() + RAC_DOWN_HOLD * 1000LL;
      char drop[256];
      // The time left is worked out anew on each turn, so interrupted polls and dropped bytes do
      // not lengthen the wait.
      for (int64_t left; (left = until - rac_now_ms()) > 0;) {
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, (int)left);
        if (r < 0 && errno == EINTR) continue;
        // A poll result of 0 means the time is up, and a recv result of 0 means the daemon has
        // closed the connection. Bytes that do arrive are thrown away and the wait goes on.
        if (r <= 0 || recv(fd, drop, sizeof drop, MSG_DONTWAIT) <= 0) break;
      }
    }
    close(fd);
  }
  if (sent)
    std::printf("Fenrod down request to (%s:%d) success\n", rac.host.c_str(), rac.port);
  else
    std::printf("Failed to request fenrod down to (%s:%d)\n", rac.host.c_str(), rac.port);
  std::fflush(stdout);
  // A caller (a script, the boot tool) learns from the status whether the request went out.
  return sent ? 0 : 1;
}

int listen_tcp() {
  // Passive mode reads no configuration: no NODE names an address of this host to serve, nor
  // another node whose address could be trusted, so only this host's loopback is listened on.
  const uint32_t ip = rac.passive ? htonl(INADDR_LOOPBACK) : node_ip();
  for (int attempt = 1;; ++attempt) {
    int fd;
    if (ip != 0) {
      ov_sockaddr_t sa{};
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &ip, text, sizeof text);
      ov_sockaddr_info_get_numeric(&sa, text, AF_INET, rac.port);
      fd = _ovnetwork_listen_sockaddr(&sa, RAC_LISTEN_BACKLOG, 0, 0, 0, -1);
    } else {
      fd = _ovnetwork_listen(rac.port, RAC_LISTEN_BACKLOG, 0, 0, nullptr);
    }
    if (fd >= 0) {
      _ovset_fd(fd, 1);
      return fd;
    }
    // Only a port still in use is worth waiting for; another error ends the attempts at once, and
    // the last attempt returns without a further sleep.
    if (errno != EADDRINUSE || attempt >= RAC_LISTEN_TRIES) {
      RAC_MSG("[RAC-00014] Socket listen (ovnetwork_listen) failed. fd=%d, port=%d ", fd, rac.port);
      return -1;
    }
    RAC_MSG("[RAC-00015] Socket listen (ovnetwork_listen) failed. Will try again in 10 seconds. fd=%d, port=%d ", fd,
            rac.port);
    sleep(10);
  }
}

int listen_local() {
  const std::string dir = rac_path("path", "");
  mkdir(dir.c_str(), 0755);
  static const char *const socks[RAC_CHILD_KINDS] = {"racd", "racd4webmanager", "racd4webadmin"};
  for (int k = 0; k < RAC_CHILD_KINDS; ++k) {
    rac_child_t &c = rac.child[k];
    c = {socks[k], false, -1, -1, -1};
    const std::string path = dir + socks[k];
    // A socket file left by an earlier run would make the bind fail, because a local socket cannot
    // be bound to a path that exists.
    unlink(path.c_str());
    // Created under a mask that keeps the file the daemon user's alone from its first moment.
    const mode_t old = umask(077);
    c.listenfd = _tproc_listen(path.c_str(), RAC_LISTEN_BACKLOG, 0, 0, nullptr);
    // The mask belongs to the whole process, so it is put back before the result is tested and the
    // failure path cannot leave it changed.
    umask(old);
    if (c.listenfd < 0) {
      RAC_MSG("[RAC-00016] Socket listen (tproc_listen) failed. path=%s ", path.c_str());
      return -1;
    }
    chmod(path.c_str(), 0600);
    _ovset_fd(c.listenfd, 1);
    if (k == RAC_ADMIN && rac.rcvtimeo > 0) {
      timeval tv{rac.rcvtimeo, 0};
      if (setsockopt(c.listenfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        RAC_MSG("[COM-00509] setsockopt(SO_RCVTIMEO) failed. ");
    }
    rac_watch(c.listenfd);
  }
  return 1;
}

void accept_peer() {
  int fd;
  // Close-on-exec keeps this connection out of the programs rac_spawn starts. An inherited copy
  // would hold it open after rnode_close.
  do fd = accept4(rac.listenfd, nullptr, nullptr, SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    RAC_MSG("[RAC-00006] Socket accept (ovnetwork_accept) failed. ");
    return;
  }
  ovsock_disable_nagle(fd);
  // Reads never wait (rac_peer_read); a peer that stops taking its replies must not hold the
  // loop for longer than the wait limit either.
  timeval tv{rac.wait_seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int slot = rac_peer_open(fd, rac_peer_trusted(fd), rac_now_ms());
  if (slot < 0) {
    RAC_MSG("[RAC-00003] Internal error. rnode add rac_main.cpp:%d", __LINE__);
    close(fd);
    return;
  }
  if (rac.debug) std::printf("fenrod: peer %d connected%s\n", slot, rac.peers[slot].trusted ? " (trusted)" : "");
}

[[noreturn]] void select_loop() {
  for (;;) {
    // select overwrites the set it is given, so it gets a copy.
    fd_set r = rac.set;
    // Woken at least once a second to give back the slots of peers that never log in.
    timeval tick{1, 0};
    const int n = select(rac.maxfd + 1, &r, nullptr, nullptr, &tick);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      RAC_MSG("[RAC-00003] Internal error. select failed. rac_main.cpp:%d", __LINE__);
      std::exit(1);
    }
    // The sweep comes before the peer loop. A slot it frees has a negative fd there, so its bit in
    // r is passed over.
    rac_peer_sweep(rac_now_ms());
    if (n == 0) continue;
    // Back ends are accepted before peers are read, so a request handled in the same round already
    // finds the new connection.
    for (int k = 0; k < RAC_CHILD_KINDS; ++k)
      if (FD_ISSET(rac.child[k].listenfd, &r)) rac_child_accept(k);
    if (FD_ISSET(rac.listenfd, &r)) accept_peer();
    for (int k = 0; k < RAC_CHILD_KINDS; ++k) {
      const int fd = rac.child[k].fd;
      if (fd >= 0 && FD_ISSET(fd, &r)) rac_child_unsolicited(k);
    }
    for (int i = 0; i < RAC_MAX_PEERS; ++i) {
      const int fd = rac.peers[i].fd;
      if (fd < 0 || !FD_ISSET(fd, &r)) continue;
      header_t *hp = nullptr;
      // At 0 there is no whole message yet and the peer stays watched; a negative value closes it.
      // With a message, the loop owns hp and frees it after the handler, even if the handler
      // closed the peer.
      const int got = rac_peer_read(i, &hp);
      if (got < 0) {
        rnode_close(i);
        continue;
      }
      if (got == 0) continue;
      rac_handle(i, hp);
      OVMEM_FREE(hp);
    }
  }
}

int read_settings(const options &o) {
  char host[257];
  if (boottool_short_hostname(host, sizeof host) < 0) {
    RAC_MSG("[RAC-00010] Failed to get the host name. ");
    return -1;
  }
  rac.host = host;
  if (rac.passive) {
    const char *dir = std::getenv("ORVANEDIR");
    if (dir == nullptr || dir[0] == '\0') {
      RAC_MSG("[RAC-00011] Environment variable ORVANEDIR is not set. Set it to the Orvane installation path.");
      return -1;
    }
    rac.dir = dir;
    const char *port = std::getenv("ORVANE_RAC_PORT");
    // atoi gives 0 for text that is not a number, so such a value gets the default port just as a
    // missing one does.
    if (port == nullptr || std::atoi(port) <= 0) {
      RAC_MSG("[RAC-00012] Environment variable ORVANE_RAC_PORT is not set. Using the default value %d. ",
              RAC_DEFAULT_PORT);
      rac.port = RAC_DEFAULT_PORT;
    } else {
      rac.port = std::atoi(port);
    }
    return 1;
  }
  std::string path;
  if (boottool_read_config(o.fflag ? &o.config : nullptr, &path) < 0) return -1;
  rac.nodeno = boottool_node_by_host(host);
  if (rac.nodeno < 0) {
    RAC_MSG("[RAC-00013] Configuration does not include NODE with the host name (%s). Check the configuration file.",
            host);
    return -1;
  }
  const node_config_s &me = node[rac.nodeno];
  my_nodeno = rac.nodeno;
  rac.dir = me.orvane_dir;
  rac.port = me.racport > 0 ? me.racport : RAC_DEFAULT_PORT;
  rac.rcvtimeo = me.ipc_port_rcvtimeout > 0 ? me.ipc_port_rcvtimeout : 0;
  // A configured time-out also becomes the general wait limit, which bounds child answers,
  // captured tools and sends to peers.
  if (rac.rcvtimeo > 0) rac.wait_seconds = rac.rcvtimeo;
  // The tools and children find the installation the daemon serves.
  boottool_setenv("ORVANEDIR", rac.dir);
  return 1;
}

}  // namespace

// With rac.dir as /opt/x or /opt/x/, the arguments bin and korad give /opt/x/bin/korad. An empty
// name leaves the directory with a closing slash, which listen_local relies on.
std::string rac_path(const char *sub, const std::string &name) {
  std::string p = rac.dir;
  if (p.empty() || p.back() != '/') p += '/';
  return p + sub + "/" + name;
}

// maxfd only grows. select needs an upper bound, not the exact highest descriptor, so rac_unwatch
// leaves it alone.
void rac_watch(int fd) {
  if (fd < 0) return;
  FD_SET(fd, &rac.set);
  if (fd > rac.maxfd) rac.maxfd = fd;
}

void rac_unwatch(int fd) {
  if (fd >= 0) FD_CLR(fd, &rac.set);
}

// Closing a slot twice is harmless, as the second call returns at once. References to the slot
// stay valid but show an empty entry.
void rnode_close(int peer) {
  rnode_t &p = rac.peers[peer];
  if (p.fd < 0) return;
  // The bit goes first: a closed descriptor left in rac.set would make select fail with EBADF, and
  // select_loop ends the daemon on that.
  rac_unwatch(p.fd);
  close(p.fd);
  p = rnode_t{};
  for (const rnode_t &q : rac.peers)
    if (q.fd >= 0) return;
  // The children serve the peers: with none left they are stopped.
  for (int k = 0; k < RAC_CHILD_KINDS; ++k) rac_child_close(k);
}

int rac_reply_bare(int peer, int msgtype) {
  return rac_reply_raw(peer, msgtype, nullptr, 0);
}

int rac_reply_text(int peer, int msgtype, const char *text, bool failure) {
  const int fd = rac.peers[peer].fd;
  if (fd < 0) return -1;
  // The closing NUL is counted and sent, so even an empty text has a body of 1 byte.
  if (send_nmsg_data(fd, msgtype, failure ? 12 : 0, 0, 0, (int)std::strlen(text) + 1, text) != 1) {
    RAC_MSG("[RAC-00026] Failed to send message to remote node. rac_main.cpp:%d", __LINE__);
    rnode_close(peer);
    return -1;
  }
  return 1;
}

// The length is passed in, so the data may hold NUL bytes. Child answers go out this way
// unchanged.
int rac_reply_raw(int peer, int msgtype, const char *data, int len) {
  const int fd = rac.peers[peer].fd;
  if (fd < 0) return -1;
  if (send_nmsg_data(fd, msgtype, 0, 0, 0, len, data) != 1) {
    RAC_MSG("[RAC-00026] Failed to send message to remote node. rac_main.cpp:%d", __LINE__);
    rnode_close(peer);
    return -1;
  }
  return 1;
}

int fenrod_main(int argc, char **argv) {
  _orvane_my_tproc = TPROC_RAC;
  // The trace of debug mode goes out line by line, so that it survives a killed daemon.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ovlog_set_profile(OVLOG_PROFILE_TOOL, OVLOGGER_NONE);
  install_signals();
  _orvane_prefer_ipv6_init();
  FD_ZERO(&rac.set);
  for (rnode_t &p : rac.peers) p = rnode_t{};
  options o;
  const int parsed = parse_options(argc, argv, &o);
  if (parsed <= 0) return parsed == 0 ? 0 : 1;
  if (!rac.passive) _set_orvanedir();
  if (read_settings(o) < 0) return 1;
  // The request needs host and port from the settings, but it must come before the listening
  // sockets, which the running daemon holds.
  if (o.down) return send_down();
  if (rac.anonymous) RAC_MSG("fenrod: anonymous mode: every peer is served without authentication");
  rac.listenfd = listen_tcp();
  if (rac.listenfd < 0) return 1;
  rac_watch(rac.listenfd);
  if (listen_local() < 0) return 1;
  std::printf(rac.anonymous ? "Fenrod(anonymous) is ready to listen on (%s:%d)\n" : "Fenrod is ready to listen on (%s:%d)\n",
              rac.host.c_str(), rac.port);
  std::fflush(stdout);
  // All sockets are open by now, so a start-up that cannot listen has already returned 1 to
  // whoever started the program.
  if (!rac.debug && _daemon_init() < 0) return 1;
  select_loop();
}
