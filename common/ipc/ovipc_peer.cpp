// Credentials of the other end of a local connection, as the kernel reports them: SO_PEERCRED for
// a Unix socket, and for TCP the owner of the far end's socket when that end is on this host
// (the kernel's connection table lists both ends of a local connection with their users).
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ovipc.h"

namespace {

struct endpoint {
  int family = 0;
  uint32_t a[4] = {0, 0, 0, 0};  // address words as the kernel stores them
  unsigned port = 0;
};

bool to_endpoint(const sockaddr_storage &ss, endpoint *e) {
  if (ss.ss_family == AF_INET) {
    const auto *s4 = reinterpret_cast<const sockaddr_in *>(&ss);
    e->family = AF_INET;
    e->a[0] = s4->sin_addr.s_addr;
    e->port = ntohs(s4->sin_port);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto *s6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
    e->family = AF_INET6;
    std::memcpy(e->a, &s6->sin6_addr, 16);
    e->port = ntohs(s6->sin6_port);
    return true;
  }
  return false;
}

// The timer the kernel names for its time-wait entry of a connection. Such an entry (what is left
// of a socket closed after sending, as soon as its close is acknowledged) no longer knows its
// user and is listed as root's: it speaks for nobody, or any local user could send a request,
// close at once, and pass for root. A closed socket not yet in that state keeps its user.
constexpr unsigned TIME_WAIT_TIMER = 3;

// "ADDR:PORT" of a /proc/net/tcp{,6} row.
bool parse_proc_endpoint(const char *text, int family, endpoint *e) {
  const int words = family == AF_INET ? 1 : 4;
  for (int i = 0; i < words; ++i) {
    unsigned v = 0;
    if (std::sscanf(text + 8 * i, "%8X", &v) != 1) return false;
    e->a[i] = v;
  }
  if (text[8 * words] != ':') return false;
  return std::sscanf(text + 8 * words + 1, "%X", &e->port) == 1;
}

bool same(const endpoint &x, const endpoint &y) {
  const int words = x.family == AF_INET ? 1 : 4;
  return x.port == y.port && std::memcmp(x.a, y.a, (size_t)words * 4) == 0;
}

// The owner by scanning the kernel's text table: every row of the host is read (tens of
// thousands on a busy one), so this is only the way when the socket-diagnostics query is not
// available.
int owner_in(const char *table, int family, const endpoint &far, const endpoint &near) {
  FILE *f = std::fopen(table, "re");
  if (f == nullptr) return -1;
  char line[512];
  int uid = -1;
  bool found = false;
  if (std::fgets(line, sizeof line, f) == nullptr) line[0] = '\0';  // column titles
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    char local[64], remote[64];
    unsigned st = 0;
    int u = -1;
    unsigned timer = 0;
    if (std::sscanf(line, " %*d: %63s %63s %X %*s %X:%*s %*s %d", local, remote, &st, &timer, &u) != 5) continue;
    endpoint l{}, r{};
    l.family = r.family = family;
    if (!parse_proc_endpoint(local, family, &l) || !parse_proc_endpoint(remote, family, &r)) continue;
    // The far end's own socket: its local side is the peer, its remote side is us.
    if (!same(l, far) || !same(r, near)) continue;
    found = true;
    if (timer != TIME_WAIT_TIMER) uid = u;
  }
  std::fclose(f);
  return uid;
}

// The owner by one socket-diagnostics query for exactly the far end's socket: the kernel looks
// it up by its addresses, so the cost does not grow with the host's connections. 1 and *uid (-1
// when there is no such socket or only its time-wait entry), or -1 when the query cannot be made
// here.
int owner_by_diag(const endpoint &far, const endpoint &near, int *uid) {
  const int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return -1;
  // The kernel answers at once; a bound keeps a caller's loop from ever waiting on it.
  timeval tv{1, 0};
  setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr nh;
    inet_diag_req_v2 rq;
  } req{};
  req.nh.nlmsg_len = sizeof req;
  req.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.nh.nlmsg_flags = NLM_F_REQUEST;
  req.nh.nlmsg_seq = 1;
  req.rq.sdiag_family = static_cast<__u8>(far.family);
  req.rq.sdiag_protocol = IPPROTO_TCP;
  req.rq.idiag_states = ~0u;
  // The far end's socket: its local side is the peer, its remote side is us.
  req.rq.id.idiag_sport = htons(static_cast<uint16_t>(far.port));
  req.rq.id.idiag_dport = htons(static_cast<uint16_t>(near.port));
  std::memcpy(req.rq.id.idiag_src, far.a, sizeof far.a);
  std::memcpy(req.rq.id.idiag_dst, near.a, sizeof near.a);
  req.rq.id.idiag_cookie[0] = req.rq.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(nl, &req, sizeof req, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) != (ssize_t)sizeof req) {
    close(nl);
    return -1;
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do n = recv(nl, buf, sizeof buf, 0);
  while (n < 0 && errno == EINTR);
  close(nl);
  if (n < (ssize_t)sizeof(nlmsghdr)) return -1;
  const auto *nh = reinterpret_cast<const nlmsghdr *>(buf);
  if (!NLMSG_OK(nh, (unsigned)n)) return -1;
  if (nh->nlmsg_type == NLMSG_ERROR) {
    const auto *e = static_cast<const nlmsgerr *>(NLMSG_DATA(nh));
    if (nh->nlmsg_len < NLMSG_LENGTH(sizeof *e)) return -1;
    // No such socket: a peer on another host, or one that is gone.
    if (e->error == -ENOENT) {
      *uid = -1;
      return 1;
    }
    return -1;
  }
  if (nh->nlmsg_type != SOCK_DIAG_BY_FAMILY || nh->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return -1;
  const auto *m = static_cast<const inet_diag_msg *>(NLMSG_DATA(nh));
  *uid = m->idiag_timer != TIME_WAIT_TIMER ? static_cast<int>(m->idiag_uid) : -1;
  return 1;
}

}  // namespace

int ov_tcp_peer_uid(int fd) {
  sockaddr_storage ps{}, ls{};
  socklen_t pl = sizeof ps, ll = sizeof ls;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&ps), &pl) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&ls), &ll) != 0)
    return -1;
  endpoint far{}, near{};
  if (!to_endpoint(ps, &far) || !to_endpoint(ls, &near)) return -1;
  if (int uid = -1; owner_by_diag(far, near, &uid) == 1) return uid;
  return owner_in(far.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", far.family, far, near);
}


int ov_peer_cred(int fd, ov_peer_cred_t *out) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 || len != sizeof cred) return -1;
  out->pid = cred.pid > 0 ? static_cast<int>(cred.pid) : -1;
  out->uid = static_cast<int>(cred.uid);
  return 1;
}

int ov_peer_pid(int fd) {
  ov_peer_cred_t c{};
  return ov_peer_cred(fd, &c) == 1 ? c.pid : -1;
}

int ov_peer_uid(int fd) {
  int domain = 0;
  socklen_t len = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return -1;
  if (domain == AF_UNIX) {
    ov_peer_cred_t c{-1, -1};
    return ov_peer_cred(fd, &c) == 1 ? c.uid : -1;
  }
  return ov_tcp_peer_uid(fd);
}

int ov_peer_same_user(int fd) {
  const int uid = ov_peer_uid(fd);
  return uid == 0 || (uid > 0 && uid == static_cast<int>(geteuid())) ? 1 : 0;
}
