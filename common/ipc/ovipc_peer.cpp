// Credentials of the other end of a local connection, as the kernel reports them: SO_PEERCRED for
// a Unix socket, and for TCP the owner of the far end's socket when that end is on this host
// (the kernel's connection table lists both ends of a local connection with their users).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

int owner_in(const char *table, int family, const endpoint &far, const endpoint &near) {
  FILE *f = std::fopen(table, "re");
  if (f == nullptr) return -1;
  char line[512];
  int uid = -1;
  if (std::fgets(line, sizeof line, f) == nullptr) line[0] = '\0';  // column titles
  while (uid < 0 && std::fgets(line, sizeof line, f) != nullptr) {
    char local[64], remote[64];
    unsigned st = 0;
    int u = -1;
    if (std::sscanf(line, " %*d: %63s %63s %X %*s %*s %*s %d", local, remote, &st, &u) != 4) continue;
    endpoint l{}, r{};
    l.family = r.family = family;
    if (!parse_proc_endpoint(local, family, &l) || !parse_proc_endpoint(remote, family, &r)) continue;
    // The far end's own socket: its local side is the peer, its remote side is us.
    if (same(l, far) && same(r, near)) uid = u;
  }
  std::fclose(f);
  return uid;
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
