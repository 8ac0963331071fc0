// The owner of a connection's other end as the kernel reports it: the user behind a Unix socket's
// peer and behind a TCP peer on this host, none for what is not a connected socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ovipc.h"

namespace {

struct loopback_pair {
  int l = -1, c = -1, s = -1;
  explicit loopback_pair(int family) {
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto *a = reinterpret_cast<sockaddr_in *>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    l = socket(family, SOCK_STREAM, 0);
    if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(l, 4) != 0) return;
    getsockname(l, reinterpret_cast<sockaddr *>(&ss), &len);
    c = socket(family, SOCK_STREAM, 0);
    if (connect(c, reinterpret_cast<sockaddr *>(&ss), len) != 0) return;
    s = accept(l, nullptr, nullptr);
  }
  ~loopback_pair() {
    for (int fd : {l, c, s})
      if (fd >= 0) close(fd);
  }
};

// Whether the kernel's table lists the connection from local port to remote port as its time-wait
// entry (timer 3).
bool in_time_wait(int family, unsigned port, unsigned remote_port) {
  FILE *f = std::fopen(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", "re");
  if (f == nullptr) return false;
  char line[512], local[64], remote[64];
  unsigned timer = 0;
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, " %*d: %63s %63s %*X %*s %X:", local, remote, &timer) != 3) continue;
    const char *l = std::strrchr(local, ':'), *r = std::strrchr(remote, ':');
    found = l != nullptr && r != nullptr && std::strtoul(l + 1, nullptr, 16) == port &&
            std::strtoul(r + 1, nullptr, 16) == remote_port && timer == 3;
  }
  std::fclose(f);
  return found;
}

TEST(OvPeerUid, TheKernelNamesTheOwnerOfALocalPeer) {
  const int me = static_cast<int>(geteuid());
  for (int family : {AF_INET, AF_INET6}) {
    loopback_pair p(family);
    if (p.s < 0) {
      if (family == AF_INET6) continue;  // a host without IPv6 loopback has no such peer to ask about
      FAIL() << "no loopback connection";
    }
    EXPECT_EQ(ov_tcp_peer_uid(p.s), me) << "accepted end, family " << family;
    EXPECT_EQ(ov_tcp_peer_uid(p.c), me) << "connecting end, family " << family;
    EXPECT_EQ(ov_peer_uid(p.s), me) << family;
    EXPECT_EQ(ov_peer_same_user(p.s), 1) << family;
  }
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  EXPECT_EQ(ov_tcp_peer_uid(sp[0]), -1) << "a Unix socket is not in the TCP table";
  EXPECT_EQ(ov_peer_uid(sp[0]), me) << "a Unix socket's peer comes from SO_PEERCRED";
  close(sp[0]);
  close(sp[1]);
  int pf[2];
  ASSERT_EQ(pipe(pf), 0);
  EXPECT_EQ(ov_peer_uid(pf[0]), -1) << "a pipe has no peer";
  EXPECT_EQ(ov_peer_same_user(pf[0]), 0);
  close(pf[0]);
  close(pf[1]);
}

// A far end closed after sending is soon only the kernel's time-wait entry, listed under root's
// name: it speaks for nobody, or any local user could send a request, close at once, and pass
// for root when the daemon looks.
TEST(OvPeerUid, AFarEndClosedAtOnceHasNoOwner) {
  for (int family : {AF_INET, AF_INET6}) {
    loopback_pair p(family);
    if (p.s < 0) {
      if (family == AF_INET6) continue;
      FAIL() << "no loopback connection";
    }
    sockaddr_storage far{}, near{};
    socklen_t len = sizeof far;
    ASSERT_EQ(getsockname(p.c, reinterpret_cast<sockaddr *>(&far), &len), 0);
    len = sizeof near;
    ASSERT_EQ(getsockname(p.s, reinterpret_cast<sockaddr *>(&near), &len), 0);
    // The port is at the same place in both families' addresses.
    const unsigned port = ntohs(reinterpret_cast<sockaddr_in *>(&far)->sin_port);
    const unsigned near_port = ntohs(reinterpret_cast<sockaddr_in *>(&near)->sin_port);
    EXPECT_EQ(ov_tcp_peer_uid(p.s), static_cast<int>(geteuid())) << "held, family " << family;
    ASSERT_EQ(send(p.c, "x", 1, 0), 1);
    close(p.c);
    p.c = -1;
    // The close is acknowledged by the kernel, at once on loopback; the entry is then a time-wait one.
    bool time_wait = false;
    for (int i = 0; i < 200 && !(time_wait = in_time_wait(family, port, near_port)); ++i) usleep(10000);
    ASSERT_TRUE(time_wait) << "the closed end did not reach time-wait, family " << family;
    EXPECT_EQ(ov_tcp_peer_uid(p.s), -1) << "family " << family;
    EXPECT_EQ(ov_peer_same_user(p.s), 0) << "family " << family;
  }
}

// Another local user's socket is named as that user's, not as ours.
TEST(OvPeerUid, AnotherUsersPeerIsNamedAsTheirs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  constexpr uid_t other = 65534;
  loopback_pair p(AF_INET);
  ASSERT_GE(p.l, 0);
  sockaddr_in at{};
  socklen_t len = sizeof at;
  ASSERT_EQ(getsockname(p.l, reinterpret_cast<sockaddr *>(&at), &len), 0);
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(hold[1]);
    // A socket belongs to the user who made it.
    if (setuid(other) != 0) _exit(1);
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    if (c < 0 || connect(c, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) _exit(1);
    char b;
    (void)!read(hold[0], &b, 1);  // holds the connection until the parent has looked
    _exit(0);
  }
  close(hold[0]);
  const int s = accept(p.l, nullptr, nullptr);
  ASSERT_GE(s, 0);
  EXPECT_EQ(ov_tcp_peer_uid(s), static_cast<int>(other));
  EXPECT_EQ(ov_peer_same_user(s), 0);
  close(hold[1]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(s);
}

TEST(OvPeerUid, AListeningSocketHasNoPeer) {
  loopback_pair p(AF_INET);
  ASSERT_GE(p.l, 0);
  EXPECT_EQ(ov_peer_uid(p.l), -1);
}

}  // namespace
