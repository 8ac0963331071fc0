#pragma once
// Helpers shared by the messaging tests: connected socket pairs, hand-made headers, descriptor counts.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "ovipc.h"

namespace ovtest {

// A connected local stream pair, both ends closed when it goes.
struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
      a = sv[0];
      b = sv[1];
    }
  }
  ~SocketPair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
  SocketPair(const SocketPair &) = delete;
  SocketPair &operator=(const SocketPair &) = delete;
  void close_b() {
    close(b);
    b = -1;
  }
};

// A connected loopback TCP pair: clients are entered with their peer address, which a local
// socket pair does not have. a is the end handed to the table.
struct TcpPair {
  int a = -1, b = -1;
  TcpPair() {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    if (bind(l, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0 && listen(l, 1) == 0 &&
        getsockname(l, reinterpret_cast<sockaddr *>(&sin), &len) == 0) {
      b = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(b, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0) a = accept(l, nullptr, nullptr);
    }
    close(l);
  }
  ~TcpPair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
  TcpPair(const TcpPair &) = delete;
  TcpPair &operator=(const TcpPair &) = delete;
  // The table owns end a from now on.
  int give() {
    const int fd = a;
    a = -1;
    return fd;
  }
};

inline header_t make_header(int msgtype, int len) {
  header_t h;
  std::memset(&h, 0, sizeof h);
  h.magic = OV_MAGIC;
  h.msgtype = msgtype;
  h.svci.len = len;
  h.asize = len;
  return h;
}

inline void write_all(int fd, const void *p, size_t n) { ASSERT_EQ(write(fd, p, n), (ssize_t)n); }

inline std::string body_of(const header_t *hp) {
  return std::string(reinterpret_cast<const char *>(hp + 1), (size_t)hp->svci.len);
}

inline int open_fd_count() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) n++;
  closedir(d);
  return n;
}

}  // namespace ovtest
