#pragma once
// A stand-in for a handler's server-process socket: listens on <dir>kivd<NNN>, records every
// byte a script server writes (byte-exact, per connection), answers registrations and
// UNREGISTER, and sends requests, client sockets and CLIENT_CLOSED. Driven from the test's own
// thread with bounded waits.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ovipc.h"
#include "ovmsg.h"
#include "ovshm.h"

struct fake_msg {
  header_t h;
  std::string body;
};

class FakeHandler {
 public:
  FakeHandler(const std::string &dir, int kivno) {
    char name[32];
    std::snprintf(name, sizeof name, "kivd%03d", kivno);
    path_ = dir + name;
    lfd_ = _tproc_listen(path_.c_str(), 64, 0, 0, nullptr);
  }
  ~FakeHandler() {
    for (auto &c : conns_) close(c.fd);
    if (lfd_ >= 0) close(lfd_);
    unlink(path_.c_str());
  }
  bool listening() const { return lfd_ >= 0; }
  void stop_listening() {
    close(lfd_);
    lfd_ = -1;
    unlink(path_.c_str());
  }

  // Accepts every connection waiting now; the number of connections held.
  size_t accept_all(int wait_ms = 0) {
    pollfd p{lfd_, POLLIN, 0};
    while (lfd_ >= 0 && poll(&p, 1, wait_ms) == 1) {
      const int fd = accept(lfd_, nullptr, nullptr);
      if (fd < 0) break;
      conns_.push_back({fd, {}, 0, {}, 0});
      wait_ms = 0;
    }
    return conns_.size();
  }
  int fd(size_t conn) const { return conns_[conn].fd; }
  size_t count() const { return conns_.size(); }

  // Reads what connection conn has written until at least n whole messages are recorded or
  // wait_ms passes; the messages recorded.
  const std::vector<fake_msg> &messages(size_t conn, size_t n = 0, int wait_ms = 2000) {
    auto &c = conns_[conn];
    for (int waited = 0;; waited += 10) {
      split(c);
      if (c.msgs.size() >= n || waited >= wait_ms) break;
      pollfd p{c.fd, POLLIN, 0};
      if (poll(&p, 1, 10) == 1) {
        char buf[65536];
        const ssize_t r = read(c.fd, buf, sizeof buf);
        if (r > 0) c.raw.append(buf, (size_t)r);
        if (r == 0) break;
      }
    }
    return c.msgs;
  }
  const std::string &raw(size_t conn) const { return conns_[conn].raw; }

  void send(size_t conn, int msgtype, int flags = 0, const std::string &body = "", int magic = OV_MAGIC) {
    header_t h{};
    ovmsg_init(&h, TPROC_KIV, msgtype);
    h.magic = magic;
    h.svci.flags = flags;
    h.svci.len = (int)body.size();
    std::string out(reinterpret_cast<char *>(&h), sizeof h);
    out += body;
    write_all(conns_[conn].fd, out);
  }
  void send_raw(size_t conn, const std::string &bytes) { write_all(conns_[conn].fd, bytes); }
  // HTTP_REQUEST_FD followed by the client socket.
  void send_with_fd(size_t conn, int clifd, const std::string &body = "") {
    send(conn, HTTP_REQUEST_FD, 0, body);
    ::send_fd(conns_[conn].fd, clifd, 0, CLIENT_FD, 0);
  }
  // Answers every registration and UNREGISTER recorded on conn and not yet answered.
  void answer(size_t conn, bool refuse = false) {
    auto &c = conns_[conn];
    messages(conn, 0, 0);
    for (; c.answered < c.msgs.size(); ++c.answered) {
      const header_t &h = c.msgs[c.answered].h;
      if (h.msgtype == REGISTER || h.msgtype == REGISTER_CPC || h.msgtype == UNREGISTER)
        send(conn, refuse ? ovmsg_reply_err(h.msgtype) : ovmsg_reply_ok(h.msgtype), h.svci.flags);
    }
  }
  void close_conn(size_t conn) {
    close(conns_[conn].fd);
    conns_.erase(conns_.begin() + (long)conn);
  }

 private:
  struct conn_t {
    int fd;
    std::string raw;
    size_t answered;
    std::vector<fake_msg> msgs;
    size_t used = 0;
  };
  static void write_all(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
      const ssize_t w = write(fd, s.data() + off, s.size() - off);
      if (w <= 0) return;
      off += (size_t)w;
    }
  }
  static void split(conn_t &c) {
    while (c.raw.size() - c.used >= sizeof(header_t)) {
      fake_msg m;
      std::memcpy(&m.h, c.raw.data() + c.used, sizeof m.h);
      const size_t len = m.h.svci.len > 0 ? (size_t)m.h.svci.len : 0;
      if (c.raw.size() - c.used < sizeof(header_t) + len) return;
      m.body.assign(c.raw, c.used + sizeof(header_t), len);
      c.used += sizeof(header_t) + len;
      c.msgs.push_back(std::move(m));
    }
  }
  std::string path_;
  int lfd_ = -1;
  std::vector<conn_t> conns_;
};
