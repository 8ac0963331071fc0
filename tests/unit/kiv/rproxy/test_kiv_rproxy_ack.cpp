// The acknowledgement the proxy sends when a read empties the back end's socket mid-response: on a
// pooled connection the kernel delays it (up to 40 ms), and a back end holding its last segment
// behind Nagle's rule waits that long. Seen from the back end's side of a real loopback pair.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "rproxy/kiv_rproxy.h"
#include "test_fd_util.h"

namespace {

// A connected loopback pair: proxy is the proxy's upstream socket, back is the back end's. The
// proxy writes without delay, as it does; the back end keeps Nagle's rule, as many do.
bool loopback_pair(Fd &proxy, Fd &back) {
  Fd l(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (l.fd < 0 || bind(l.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || listen(l.fd, 1) < 0 ||
      getsockname(l.fd, reinterpret_cast<sockaddr *>(&a), &n) < 0)
    return false;
  proxy.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (proxy.fd < 0 || (connect(proxy.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 && errno != EINPROGRESS))
    return false;
  back.fd = accept(l.fd, nullptr, nullptr);
  pollfd p{proxy.fd, POLLOUT, 0};
  const int on = 1;
  return back.fd >= 0 && poll(&p, 1, 5000) == 1 && setsockopt(proxy.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

bool write_all(int fd, const std::string &s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t w = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

// Reads as the proxy reads a response: a first read of 16 KB, then the rest the socket holds,
// until len bytes are in. -1 when they do not come.
long read_as_proxy(int fd, size_t len) {
  std::string buf(81920, '\0');
  size_t got = 0, piece = 16384;
  while (got < len) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return -1;
    for (;;) {
      const ssize_t r = recv(fd, buf.data(), piece, 0);
      if (r < 0 && errno == EAGAIN) break;
      if (r <= 0) return -1;
      got += static_cast<size_t>(r);
      piece = buf.size();
    }
  }
  return static_cast<long>(got);
}

// Segments the back end has sent that the proxy has not acknowledged yet.
long unacked_segments(int fd) {
  tcp_info ti{};
  socklen_t n = sizeof ti;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &n) < 0) return -1;
  return static_cast<long>(ti.tcpi_unacked);
}

// Waits a little (far below the 40 ms of a delayed acknowledgement) for the back end to see its
// bytes acknowledged: true when it did.
bool acknowledged_soon(int fd) {
  for (int i = 0; i < 10; i++) {
    if (unacked_segments(fd) == 0) return true;
    usleep(1000);
  }
  return unacked_segments(fd) == 0;
}

// A 64 KB response the back end writes in two parts, the second (4 KB) held by Nagle's rule until
// the first is acknowledged: after the proxy read the first part and acknowledged it, the back
// end has its acknowledgement, and the second part follows.
TEST(RproxyAck, TheFirstPartOfAResponseIsAcknowledgedAtOnce) {
  Fd proxy, back;
  ASSERT_TRUE(loopback_pair(proxy, back));
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n";
  for (int round = 0; round < 3; round++) {
    ASSERT_TRUE(write_all(proxy.fd, "GET /b HTTP/1.1\r\nHost: b\r\n\r\n"));
    char req[64];
    ASSERT_GT(recv(back.fd, req, sizeof req, 0), 0);
    ASSERT_TRUE(write_all(back.fd, head + std::string(61440, 'a')));
    ASSERT_TRUE(write_all(back.fd, std::string(4096, 'b')));
    const long first = read_as_proxy(proxy.fd, head.size() + 61440);
    ASSERT_GE(first, static_cast<long>(head.size() + 61440)) << "round " << round;
    ASSERT_EQ(rproxy_ack_now(proxy.fd), 0) << "quick acknowledgement refused: errno " << errno;
    EXPECT_TRUE(acknowledged_soon(back.fd))
        << "round " << round << ": the back end still waits for the acknowledgement of " << unacked_segments(back.fd)
        << " segments the proxy has read";
    const size_t rest = head.size() + 65536 - static_cast<size_t>(first);
    if (rest > 0) {
      ASSERT_EQ(read_as_proxy(proxy.fd, rest), static_cast<long>(rest)) << "round " << round;
    }
  }
}

TEST(RproxyAck, ASocketThatIsNoneIsRefused) {
  Fd pipe_ends[2];
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pipe_ends[0].fd = p[0];
  pipe_ends[1].fd = p[1];
  EXPECT_EQ(rproxy_ack_now(p[0]), -1);
  EXPECT_EQ(rproxy_ack_now(-1), -1);
}

}  // namespace
