#pragma once
// Helpers shared by the messaging tests: connected socket pairs, hand-made headers, descriptor counts.

#include <dirent.h>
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
