// The SCGI client: the netstring it builds, and whole requests through the dispatch to a server
// on a loopback port played by a thread of the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ovsockaddr.h"
#include "srv/cravel_fixture.h"

namespace {

// A loopback listener and its port.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(fd, 4);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
};

class CravelScgiTest : public CravelTest {
 protected:
  std::vector<ext_info_t> exts;
  void SetUp() override {
    CravelTest::SetUp();
    exts.assign(1, ext_info_t{});
    exts[0].scgi = 1;
    _shmc.ext = exts.data();
  }
  void TearDown() override {
    CravelTest::TearDown();
    _shmc.ext = nullptr;
  }
  void server_at(int port) { ASSERT_EQ(ov_sockaddr_info_get_numeric(&exts[0].scgi_sa, "127.0.0.1", AF_INET, port), 0); }
};

TEST_F(CravelScgiTest, NetstringStartsWithTheLengthAndTheTwoFixedPairs) {
  Request r("GET", "/app/x");
  r.dhdr("Authorization", "Basic dTpw");
  r.dhdr("X-One", "1");
  header_t *hp = r.message();
  const std::string h = scgi_create_request_hdr(&kivc_tab[0], -1, hp, "", "/app/x", nullptr);
  OVMEM_FREE(hp);
  const size_t colon = h.find(':');
  ASSERT_NE(colon, std::string::npos);
  const std::string pairs = h.substr(colon + 1, h.size() - colon - 2);
  EXPECT_EQ(h.back(), ',');
  EXPECT_EQ(std::stoul(h.substr(0, colon)), pairs.size()) << "the prefix counts the pairs only";
  EXPECT_EQ(pairs.rfind(std::string("CONTENT_LENGTH\0" "0\0" "SCGI\0" "1\0", 22), 0), 0u) << pairs;
  EXPECT_EQ(pairs.back(), '\0');
  EXPECT_EQ(pairs.find("QUERY_STRING"), std::string::npos) << "no query, no QUERY_STRING pair";
  EXPECT_EQ(pairs.find("dTpw"), std::string::npos) << "credentials stay out";
  EXPECT_NE(pairs.find(std::string("SCRIPT_NAME\0/app/x\0", 19)), std::string::npos);
  EXPECT_NE(pairs.find(std::string("HTTP_X_ONE\0" "1\0", 13)), std::string::npos);
}

TEST_F(CravelScgiTest, ServerReplyReachesTheClientAndTheBodyFollowsTheNetstring) {
  Listener l;
  server_at(l.port);
  std::string seen;
  std::thread srv([&] {
    const int c = accept(l.fd, nullptr, nullptr);
    char buf[65536];
    ssize_t n;
    // The request is whole once the netstring and CONTENT_LENGTH bytes after it are in.
    while ((n = read(c, buf, sizeof buf)) > 0) {
      seen.append(buf, (size_t)n);
      const size_t colon = seen.find(':');
      if (colon == std::string::npos) continue;
      const size_t plen = std::stoul(seen.substr(0, colon));
      if (seen.size() >= colon + 1 + plen + 1 + 5) break;
    }
    const std::string reply = "Status: 201 Made\r\nContent-Type: text/plain\r\n\r\nscgi says hi";
    EXPECT_EQ(write(c, reply.data(), reply.size()), (ssize_t)reply.size());
    close(c);
  });
  Request r("POST", "/app/x", "q=1");
  r.carry("hello", 5);
  const std::string all = joined(serve(r));
  srv.join();
  EXPECT_EQ(all.rfind("HTTP/1.1 201", 0), 0u) << all;
  EXPECT_NE(all.find("scgi says hi"), std::string::npos) << all;
  EXPECT_EQ(seen.rfind(std::string("CONTENT_LENGTH\0" "5\0" "SCGI\0" "1\0", 22), seen.find(':') + 1),
            seen.find(':') + 1);
  EXPECT_NE(seen.find(std::string("QUERY_STRING\0q=1\0", 17)), std::string::npos);
  EXPECT_EQ(seen.substr(seen.size() - 6), ",hello") << "the body follows the ','";
}

TEST_F(CravelScgiTest, RefusedOrStalledServerAnswers500) {
  int port;
  {
    Listener gone;
    port = gone.port;
  }
  server_at(port);
  std::string all = joined(serve(Request("GET", "/app/x")));
  EXPECT_EQ(all.rfind("HTTP/1.1 500", 0), 0u) << all;

  // A server that accepts and never reads: the body write gives up after TimeOut, and the rest
  // of a body on the client's socket is still taken to its end, so the client keeps its
  // connection (CLIENT_RETURN 0) and can be answered on it. When the silent server then goes
  // away, the request ends with 500.
  Listener l;
  server_at(l.port);
  node->timeout = 1;
  node->sendbufsize = 4096;
  int cs[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, cs), 0);
  const std::string big(8 << 20, 'b');
  Request r("POST", "/app/x");
  r.type = HTTP_REQUEST_FD;
  r.carry("", (int64_t)big.size());
  size_t taken = 0;
  std::thread client([&] {
    ssize_t w;
    while (taken < big.size() && (w = write(cs[1], big.data() + taken, big.size() - taken)) > 0) taken += (size_t)w;
    close(l.fd);  // the connection the server never accepted is reset
    l.fd = -1;
  });
  const auto t0 = std::chrono::steady_clock::now();
  const auto got = serve(r, cs[0]);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
  close(cs[0]);
  shutdown(cs[1], SHUT_RDWR);
  client.join();
  close(cs[1]);
  EXPECT_EQ(taken, big.size()) << "the whole body was taken from the client";
  int returned = -1;
  for (const auto &m : got)
    if (m.h.msgtype == CLIENT_RETURN) returned = m.h.rcode;
  EXPECT_EQ(returned, 0) << "the client keeps its connection";
  all = joined(got);
  EXPECT_EQ(all.rfind("HTTP/1.1 500", 0), 0u) << all.substr(0, 200);
  EXPECT_LT(secs, 10) << "bounded by TimeOut";
}

}  // namespace
