// TCP sockets: listening, accepting and connecting with the options the whole system relies on
// (Nagle off on every TCP socket; address reuse and keep-alive on listening sockets), and the
// loopback ports of a node's local endpoints.
#include "ovnet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ovlog.h"
#include "ovproc.h"

// Creates TCP sockets and hands back descriptors that are already configured. Listening goes
// through set_listen_options and bind_and_listen; the non-blocking connects set their options and
// then share start_connect, while the timed connect waits in poll itself. Options are set before
// listen or connect, and a socket whose setup fails is closed with errno kept, so the caller owns
// a descriptor only on success. _orvane_prefer_ipv6 steers the port-only listen and the loopback
// connect, so _orvane_prefer_ipv6_init has to run before them. Names of local ports come from one
// table of offsets to a base port.
int _orvane_prefer_ipv6 = 0;

// Builds name and offset from the two digits: t = 3 and u = 7 give "kivd037" and 4 + 30 + 7 = 41.
// Names are at most 7 characters, which fits the 8-byte buffers used with get_name_from_port.
#define KIVD_ROW(t, u) {"kivd0" #t #u, 4 + (t) * 10 + (u)}
#define KIVD_TEN(t)                                                                                 \
  KIVD_ROW(t, 0), KIVD_ROW(t, 1), KIVD_ROW(t, 2), KIVD_ROW(t, 3), KIVD_ROW(t, 4), KIVD_ROW(t, 5), \
      KIVD_ROW(t, 6), KIVD_ROW(t, 7), KIVD_ROW(t, 8), KIVD_ROW(t, 9)

// The row with offset 0 ends the search, so no real entry may use 0.
const port_to_pipe_s port_to_pipe[] = {
    {"moxd", 1},
    {"pyld", 2},
    {"racd", 3},
    KIVD_TEN(0), KIVD_TEN(1), KIVD_TEN(2), KIVD_TEN(3), KIVD_TEN(4),  // kivd000 .. kivd049: 4 .. 53
    KIVD_TEN(5), KIVD_TEN(6), KIVD_TEN(7), KIVD_TEN(8), KIVD_TEN(9),  // kivd050 .. kivd099: 54 .. 103
    {"filtd", 104},
    {nullptr, 0},
};

#undef KIVD_TEN
#undef KIVD_ROW

namespace {

// close() that leaves errno telling why the caller gave up.
void close_keep_errno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

// Everything but AF_INET6 is measured as IPv4, so an address that comes from a caller has its
// family checked before this is used.
socklen_t sockaddr_len(const ov_sockaddr_t *sa) {
  return sa->family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

int set_int_option(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value);
}

// Reads back what the kernel really granted, which can differ from the request: Linux doubles the
// value and caps it at a system limit. 0 means the query failed.
int effective_size(int fd, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  getsockopt(fd, SOL_SOCKET, name, &value, &len);
  return value;
}

// A refused size is only logged; the socket stays usable with the system's buffer.
void set_sndbuf(int fd, int size) {
  if (set_int_option(fd, SOL_SOCKET, SO_SNDBUF, size) < 0)
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00038] setsockopt(SO_SNDBUF,%d) failed, use the default value. %s",
                size, OVLOG_POS);
}

void set_rcvbuf(int fd, int size) {
  if (set_int_option(fd, SOL_SOCKET, SO_RCVBUF, size) < 0)
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00217] setsockopt(SO_RCVBUF,%d) failed, use default value. %s",
                size, OVLOG_POS);
}

// Address reuse lets a restarted process bind while old connections linger in TIME_WAIT;
// keep-alive lets accepted connections of vanished clients end.
void set_listen_options(int fd, int reuseport) {
  // These options have to be in place before bind, where address and port reuse are decided. A
  // failure is logged and the listen goes on.
  if (set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1) < 0)
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00036] setsockopt(SO_REUSEADDR) failed. ");
  if (reuseport && set_int_option(fd, SOL_SOCKET, SO_REUSEPORT, 1) < 0)
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00041] setsockopt(SO_REUSEPORT) failed. ");
  if (set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1) < 0)
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00037] setsockopt(SO_KEEPALIVE) failed. ");
  ovsock_disable_nagle(fd);
}

// A handler endpoint's loopback port ("kivdNNN"): its buffer sizes are worth reporting.
bool is_handler_port(int port) {
  char name[8];
  // The name is filled in only when the result is 1, so that test must come first.
  return get_name_from_port(name, port) == 1 && std::strncmp(name, "kivd", 4) == 0;
}

// A size of 0 or less leaves the system default. The log level is tested before the port, which
// spares the table search when the message would be dropped anyway.
void set_ipc_buffers(int fd, int port, int sndbufsize, int rcvbufsize, bool listening) {
  if (sndbufsize > 0) {
    set_sndbuf(fd, sndbufsize);
    if (ovlog_level_enabled(OVLOG_INFO) && is_handler_port(port))
      _ovlog(_orvane_my_logger, OVLOG_INFO,
             listening ? "[COM-00224] Setting send buffer size of ipc listen socket (%d) to %d. "
                       : "[COM-00226] Setting send buffer size of ipc connect socket (%d) to %d. ",
             port, effective_size(fd, SO_SNDBUF));
  }
  if (rcvbufsize > 0) {
    set_rcvbuf(fd, rcvbufsize);
    if (ovlog_level_enabled(OVLOG_INFO) && is_handler_port(port))
      _ovlog(_orvane_my_logger, OVLOG_INFO,
             listening ? "[COM-00225] Setting receive buffer size of ipc listen socket (%d) to %d. "
                       : "[COM-00227] Setting receive buffer size of ipc connect socket (%d) to %d. ",
             port, effective_size(fd, SO_RCVBUF));
  }
}

void set_buffers(int fd, int sndbufsize, int rcvbufsize) {
  if (sndbufsize > 0) set_sndbuf(fd, sndbufsize);
  if (rcvbufsize > 0) set_rcvbuf(fd, rcvbufsize);
}

// Takes over fd: on failure it is closed, and -2 stands for bind, -3 for listen, with errno giving
// the cause. On success the same fd is returned.
int bind_and_listen(int fd, const void *addr, socklen_t len, int backlog) {
  if (bind(fd, static_cast<const sockaddr *>(addr), len) < 0) {
    close_keep_errno(fd);
    return -2;
  }
  if (listen(fd, backlog) < 0) {
    close_keep_errno(fd);
    return -3;
  }
  return fd;
}

// Last step of the non-blocking connects: the socket is made non-blocking and close-on-exec and
// the connect started; the caller's event loop finishes one that is still in progress.
int start_connect(int fd, const void *addr, socklen_t len, int *fdp) {
  errno = 0;
  if (_ovset_fl(fd, O_NONBLOCK) < 0 || _ovset_fd(fd, 1) < 0) {
    close_keep_errno(fd);
    return -1;
  }
  if (connect(fd, static_cast<const sockaddr *>(addr), len) == 0) {
    // A connection that is complete at once is handed over in blocking mode, whereas one in
    // progress stays non-blocking. The caller has to tell the two apart by the result.
    if (_ovclr_fl(fd, O_NONBLOCK) < 0) {
      close_keep_errno(fd);
      return -1;
    }
    *fdp = fd;
    return 1;
  }
  if (errno == EINPROGRESS || errno == EAGAIN) {
    *fdp = fd;
    return 0;
  }
  close_keep_errno(fd);
  return -1;
}

int create_socket(int family) {
  int fd = socket(family, SOCK_STREAM, 0);
  if (fd < 0)
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00040] Failed to create socket (socket). %s", OVLOG_POS);
  return fd;
}

// A TCP socket with Nagle off and the asked buffer sizes, and in `sin` the address of host:port;
// the host's name is resolved unless ipaddr already holds an address. -1 (logged) on failure.
int open_tcp_to(const char *host, uint32_t ipaddr, int port, int sndbufsize, int rcvbufsize, sockaddr_in &sin) {
  // Both 0 and INADDR_NONE mean that no address is given. Resolving comes before the socket is
  // created, so a name that fails leaves nothing to close.
  if (ipaddr == 0 || ipaddr == INADDR_NONE) {
    ipaddr = _orvane_getipbyname(host);
    if (ipaddr == INADDR_NONE) {
      ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00039] Failed to resolve IP. host=%s %s",
                  host != nullptr ? host : "(null)", OVLOG_POS);
      return -1;
    }
  }
  int fd = create_socket(AF_INET);
  if (fd < 0) return -1;
  ovsock_disable_nagle(fd);
  set_buffers(fd, sndbufsize, rcvbufsize);
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  // ipaddr is already in network byte order and is stored unchanged; only the port needs
  // converting.
  sin.sin_addr.s_addr = ipaddr;
  return fd;
}

// ORVANE_WINDOWS_PORT wins over ORVANE_IPCBASEPORT. With neither set, or with text that does not
// start with a number, the base is 0.
int read_ipc_base_port() {
  const char *text = std::getenv("ORVANE_WINDOWS_PORT");
  if (text == nullptr) text = std::getenv("ORVANE_IPCBASEPORT");
  if (text == nullptr) {
    ovlog_trace("ORVANE_IPCBASEPORT is not set, we assumes %d", 0);
    return 0;
  }
  return std::atoi(text);
}

}  // namespace

int _orvane_prefer_ipv6_init() {
  const char *v = std::getenv("ORVANE_PREFER_IPV6");
  // Only "1", "Y" and "y" switch the preference on; an unset variable or any other text switches
  // it off.
  _orvane_prefer_ipv6 = v != nullptr && (std::strcmp(v, "1") == 0 || std::strcmp(v, "Y") == 0 || std::strcmp(v, "y") == 0);
  return 0;
}

void ovsock_disable_nagle(int fd) {
  if (set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1) < 0)
    ovlog(_orvane_my_logger, OVLOG_DEBUG, "[COM-00032] setsockopt(TCP_NODELAY) (disabling Nagle) failed. ");
}

ssize_t ovsock_recv(int fd, void *buf, size_t size) {
  // Calls the kernel directly instead of the C library's recv, with the same results: the byte
  // count, 0 once the peer has closed its side, or -1 with errno set.
  return syscall(SYS_recvfrom, fd, buf, size, 0, nullptr, nullptr);
}

ssize_t ovsock_send(int fd, const void *buf, size_t size, int flags) {
  return syscall(SYS_sendto, fd, buf, size, flags, nullptr, 0);
}

// Returns the listening descriptor, -1 for an unsupported family or a failed socket, -2 for bind
// and -3 for listen.
int _ovnetwork_listen_sockaddr(const ov_sockaddr_t *sa, int backlog, int sndbufsize, int rcvbufsize, int reuseport,
                               int ipv6only) {
  if (sa->family != AF_INET && sa->family != AF_INET6) return -1;
  int fd = socket(sa->family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // -1 leaves the system's setting for IPv6-only alone; 0 and 1 set it, and it must be set before
  // bind.
  if (ipv6only != -1) set_int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, ipv6only);
  set_listen_options(fd, reuseport);
  if (sndbufsize > 0) {
    set_sndbuf(fd, sndbufsize);
    ovlog(_orvane_my_logger, OVLOG_INFO, "[COM-00218] Setting send buffer size of listen socket (%s:%d) to %d. ",
          sa->addrstr, sa->port, effective_size(fd, SO_SNDBUF));
  }
  if (rcvbufsize > 0) {
    set_rcvbuf(fd, rcvbufsize);
    ovlog(_orvane_my_logger, OVLOG_INFO, "[COM-00219] Setting receive buffer size of listen socket (%s:%d) to %d. ",
          sa->addrstr, sa->port, effective_size(fd, SO_RCVBUF));
  }
  return bind_and_listen(fd, &sa->sa, sockaddr_len(sa), backlog);
}

int _ovnetwork_listen(int port, int backlog, int sndbufsize, int rcvbufsize, ov_sockaddr_t *out) {
  ov_sockaddr_t local;
  // The address used is built in the caller's structure if one is given, so the caller can read it
  // afterwards; otherwise a local one serves.
  ov_sockaddr_t *sa = out != nullptr ? out : &local;
  std::memset(sa, 0, sizeof *sa);
  int fd = -1;
  if (_orvane_prefer_ipv6) {
    ov_sockaddr_info_get_numeric(sa, "", AF_INET6, port);
    fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd >= 0) set_int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);  // one socket for both families
  }
  // Reached without the IPv6 preference or when no IPv6 socket can be created. A failed bind on an
  // IPv6 socket does not come back here. The address is filled in anew, since family and length
  // must match the socket.
  if (fd < 0) {
    ov_sockaddr_info_get_numeric(sa, "", AF_INET, port);
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
  }
  set_listen_options(fd, 0);
  set_ipc_buffers(fd, port, sndbufsize, rcvbufsize, true);
  return bind_and_listen(fd, &sa->sa, sockaddr_len(sa), backlog);
}

int _ovnetwork_accept(int fd) {
  // Closed on exec from the start: every caller wants it, and one system call less per client.
  int cfd = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (cfd < 0) return -1;
  ovsock_disable_nagle(cfd);
  return cfd;
}

// A failed query counts as Nagle being on, so a caller relying on the answer sets the option once
// too often rather than leaving it out.
bool ovsock_nagle_off(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

// The accepted socket is non-blocking. nagle_inherited says that the listening socket already had
// Nagle off, which Linux passes on to accepted sockets, and so saves a system call per client.
int _ovnetwork_accept_nb(int fd, ov_sockaddr_t *peer, bool nagle_inherited) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int cfd = accept4(fd, peer != nullptr ? reinterpret_cast<sockaddr *>(&ss) : nullptr,
                          peer != nullptr ? &len : nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (cfd < 0) return -1;
  if (peer != nullptr) {
    *peer = ov_sockaddr_t{};
    // An address that was cut short or cannot be converted leaves *peer zeroed; the connection
    // itself is still returned.
    if (len > sizeof ss || ov_sockaddr_from(peer, ss) < 0) *peer = ov_sockaddr_t{};
  }
  if (!nagle_inherited) ovsock_disable_nagle(cfd);
  return cfd;
}

int _ovnetwork_connect_sockaddr_nb(const ov_sockaddr_t *sa, int *fdp, int sndbufsize, int rcvbufsize) {
  ovlog_trace("_ovnetwork_connect_sockaddr_nb(%s.%d, %p, %d)", sa->addrstr, sa->port, static_cast<void *>(fdp),
              sndbufsize);
  if (sa->family != AF_INET && sa->family != AF_INET6) return -1;
  int fd = create_socket(sa->family);
  if (fd < 0) return -1;
  ovsock_disable_nagle(fd);
  set_buffers(fd, sndbufsize, rcvbufsize);
  return start_connect(fd, &sa->sa, sockaddr_len(sa), fdp);
}

int _ovnetwork_connect_loopback_nb(int port, int *fdp, int sndbufsize, int rcvbufsize) {
  ovlog_trace("_ovnetwork_connect_loopback_nb(%d, %p, %d)", port, static_cast<void *>(fdp), sndbufsize);
  int fd = -1;
  // Both addresses live outside the branches because addr points to one of them until
  // start_connect has used it.
  sockaddr_in6 sin6{};
  sockaddr_in sin{};
  const void *addr = nullptr;
  socklen_t len = 0;
  if (_orvane_prefer_ipv6) {
    fd = socket(AF_INET6, SOCK_STREAM, 0);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(static_cast<uint16_t>(port));
    sin6.sin6_addr = in6addr_loopback;
    addr = &sin6;
    len = sizeof sin6;
  }
  // IPv4 is the fallback only if the IPv6 socket cannot be created. A refused connection to the
  // IPv6 loopback address is not tried again over IPv4.
  if (fd < 0) {
    fd = create_socket(AF_INET);
    if (fd < 0) return -1;
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr = &sin;
    len = sizeof sin;
  }
  ovsock_disable_nagle(fd);
  // Buffer sizes go in before the connect because TCP settles its window scaling during the
  // handshake.
  set_ipc_buffers(fd, port, sndbufsize, rcvbufsize, false);
  return start_connect(fd, addr, len, fdp);
}

int _ovnetwork_connect_nb(const char *host, uint32_t ipaddr, int port, int *fdp, int sndbufsize, int rcvbufsize) {
  ovlog_trace("_ovnetwork_connect_nb(%s, 0x%x, %d, %p, %d)", host != nullptr ? host : "(null)", ipaddr, port,
              static_cast<void *>(fdp), sndbufsize);
  sockaddr_in sin{};
  int fd = open_tcp_to(host, ipaddr, port, sndbufsize, rcvbufsize, sin);
  if (fd < 0) return -1;
  return start_connect(fd, &sin, sizeof sin, fdp);
}

// Blocks until the kernel has finished the connect, and the returned socket stays in blocking
// mode.
int _ovnetwork_connect(const char *host, int port, int sndbufsize, int rcvbufsize) {
  sockaddr_in sin{};
  int fd = open_tcp_to(host, 0, port, sndbufsize, rcvbufsize, sin);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) < 0) {
    close_keep_errno(fd);
    return -1;
  }
  return fd;
}

int _ovnetwork_connect_sockaddr_with_timeout(const ov_sockaddr_t *sa, int seconds, int sndbufsize, int rcvbufsize) {
  if (sa->family != AF_INET && sa->family != AF_INET6) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  int fd = socket(sa->family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  ovsock_disable_nagle(fd);
  // Unlike set_sndbuf and set_rcvbuf, a refused size is passed over here without a log line.
  if (sndbufsize > 0) set_int_option(fd, SOL_SOCKET, SO_SNDBUF, sndbufsize);
  if (rcvbufsize > 0) set_int_option(fd, SOL_SOCKET, SO_RCVBUF, rcvbufsize);

  errno = 0;
  if (_ovset_fl(fd, O_NONBLOCK) < 0 || _ovset_fd(fd, 1) < 0) {
    close_keep_errno(fd);
    return -1;
  }
  if (connect(fd, reinterpret_cast<const sockaddr *>(&sa->sa), sockaddr_len(sa)) < 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      close_keep_errno(fd);
      return -1;
    }
    // poll, not select: a process with many connections has descriptors past any fixed set size.
    pollfd p{fd, POLLOUT | POLLPRI, 0};
    // 0 or less waits without limit and 5 becomes 5000 ms. Above 2147483 seconds the product would
    // overflow an int, so the wait is capped at INT_MAX milliseconds.
    int timeout_ms = seconds <= 0 ? -1 : seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000;
    int n = poll(&p, 1, timeout_ms);
    // A finished connect, successful or not, shows as writable (POLLERR counts as writable, as it
    // does for select); anything else is a time-out, a failed wait or an exception alone.
    if (n == 1 && (p.revents & (POLLOUT | POLLERR)) != 0) {
      int soerr = 0;
      socklen_t len = sizeof soerr;
      // Being writable only says that the attempt has ended; SO_ERROR tells how. If even that
      // query fails, the connect is treated as refused.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0) soerr = ECONNREFUSED;
      if (soerr != 0) {
        close(fd);
        // Set after close, which may change errno itself.
        errno = soerr;
        return -1;
      }
    } else {
      close(fd);
      errno = ETIME;
      return -1;
    }
  }
  // Undoes the temporary non-blocking mode for connects that finished at once as well as for those
  // waited for, so the caller always receives a blocking socket.
  if (_ovclr_fl(fd, O_NONBLOCK) < 0) {
    close_keep_errno(fd);
    return -1;
  }
  return fd;
}

int _ovnetwork_connect_with_timeout(const char *host, uint32_t ipaddr, int port, int seconds, int sndbufsize,
                                    int rcvbufsize) {
  char dotted[INET_ADDRSTRLEN];
  const char *target = host;
  // A given address takes precedence over the host name. It is turned into dotted text because
  // ov_sockaddr_info_get takes its target as a string.
  if (ipaddr != 0 && ipaddr != INADDR_NONE) {
    in_addr a;
    a.s_addr = ipaddr;
    if (inet_ntop(AF_INET, &a, dotted, sizeof dotted) != nullptr) target = dotted;
  }
  ov_sockaddr_t sa;
  if (ov_sockaddr_info_get(&sa, target, 0, port) < 0 || ov_sockaddr_is_unspecified(&sa)) return -1;
  return _ovnetwork_connect_sockaddr_with_timeout(&sa, seconds, sndbufsize, rcvbufsize);
}

uint32_t _orvane_getipbyname(const char *host) {
  if (host == nullptr || *host == '\0') return INADDR_NONE;
  in_addr a;
  // Dotted text is handled here without asking the resolver.
  if (inet_pton(AF_INET, host, &a) == 1) return a.s_addr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0) return INADDR_NONE;
  uint32_t ip = INADDR_NONE;
  for (const addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      ip = reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr.s_addr;
      break;
    }
  }
  freeaddrinfo(res);
  return ip;
}

// Returns 1 with the name filled in, 0 for a port not in the table and -1 for a port below 1. The
// buffer needs 8 bytes. With a base of 9000, port 9041 matches offset 41 and gives "kivd037".
int get_name_from_port(char *name, int port) {
  if (port < 1) return -1;
  static const int base = read_ipc_base_port();  // once per process
  for (const port_to_pipe_s *row = port_to_pipe; row->offset != 0; ++row) {
    if (base + row->offset == port) {
      std::snprintf(name, 8, "%s", row->name);
      return 1;
    }
  }
  return 0;
}

int _ov_is_localhost(int fd, int loopback_only, const ov_sockaddr_t *local, const ov_sockaddr_t *remote) {
  ov_sockaddr_t own{};
  // Addresses the caller already knows save the system calls; a failed query for a missing one
  // counts as not local.
  if (local == nullptr) {
    if (ov_sockaddr_getsockname(&own, fd) < 0) return 0;
    local = &own;
  }
  if (ov_sockaddr_is_loopback(local)) return 1;
  if (loopback_only) return 0;
  // Past the loopback test, a peer on the same machine is recognised by both ends having the same
  // address, as when a host connects to its own external address.
  if (remote != nullptr) return ov_sockaddr_equal(local, remote);
  ov_sockaddr_t peer{};
  if (ov_sockaddr_getpeername(&peer, fd) < 0) return 0;
  return ov_sockaddr_equal(local, &peer);
}

// Learns the system's default by asking a fresh socket that is closed again at once; option is a
// SOL_SOCKET option such as SO_SNDBUF. -1 means that no socket could be made or the query failed.
int ov_default_bufsize(int family, int option) {
  const int fd = socket(family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int value = 0;
  socklen_t len = sizeof value;
  const int rc = getsockopt(fd, SOL_SOCKET, option, &value, &len);
  close(fd);
  return rc == 0 ? value : -1;
}
