// The framing the stub peers speak with the manager: whole writes and reads on the manager's
// local socket, and a bare request header. Header-only so that stub_peer stays free of the
// runtime library.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ovmsg.h"

namespace stub {

inline bool write_all(int fd, const void *buf, size_t len) {
  const char *p = static_cast<const char *>(buf);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= (size_t)n;
  }
  return true;
}

// With timeout_ms < 0 the read blocks as long as it takes.
inline bool read_all(int fd, void *buf, size_t len, int timeout_ms = -1) {
  char *p = static_cast<char *>(buf);
  while (len > 0) {
    if (timeout_ms >= 0) {
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, timeout_ms) <= 0) return false;
    }
    ssize_t n = read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= (size_t)n;
  }
  return true;
}

// Connects to the manager's socket moxd in ORVANE_PATHDIR; -1 when that is unset or refuses.
inline int connect_mox() {
  const char *dir = std::getenv("ORVANE_PATHDIR");
  if (dir == nullptr) return -1;
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += "moxd";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline header_t make_header(int kind, int msgtype, int rcode) {
  header_t h;
  std::memset(&h, 0, sizeof h);
  h.magic = OV_MAGIC;
  h.type = kind;
  h.msgtype = msgtype;
  h.rcode = rcode;
  return h;
}

}  // namespace stub
