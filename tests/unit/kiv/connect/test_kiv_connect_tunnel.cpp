// The tunnel's two ends on real loopback sockets and the real event loop: the 200 reply, the
// early bytes delivered before anything later, and a target that closes while the client is
// slow still delivering every byte it sent before the client's close.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "../core/kiv_tables_fixture.h"
#include "connect/kiv_connect.h"
#include "http_hdr.h"
#include "kiv_http1.h"
#include "ovhttp_hooks.h"
#include "ovhttp_packet.h"

namespace {

using namespace kivtest;

constexpr char k200[] = "HTTP/1.1 200 Connection established\r\n\r\n";

class KivConnectTunnel : public Tables {
 protected:
  void SetUp() override {
    Tables::SetUp();
    ASSERT_EQ(init_cli(4), 1);
    ovhttp_hooks_install({.ready_for_send_to_cli = kiv_send_to_cli, .clear_cli = kiv_clear_cli});
    const int i = cli_add_for_cli(1, client.give(), CLIENT_HTTP, ST_READY, nullptr);
    ASSERT_GE(i, 0);
    c = &cli[i];
    // The target: a loopback listener of this test.
    target = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    ASSERT_EQ(bind(target, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    ASSERT_EQ(listen(target, 4), 0);
    ASSERT_EQ(getsockname(target, reinterpret_cast<sockaddr *>(&sin), &len), 0);
    // As the request's set-up leaves it: the target resolved, no tunnel yet.
    connect_method_take_state(c);
    ASSERT_NE(kiv_rare_of(c).connect_state, nullptr);
    kiv_rare_of(c).connect_state->state = CONNECT_RESOLVED;
    ASSERT_EQ(ov_sockaddr_info_get_numeric(&kiv_rare_of(c).connect_state->target, "127.0.0.1", AF_INET, ntohs(sin.sin_port)), 0);
  }
  void TearDown() override {
    for (int k = 0; k < max_clii; k++)
      if (cli[k].fd >= 0) connectionCloseWithCaller(&cli[k], 0);
    if (up >= 0) close(up);
    close(target);
    ovhttp_hooks_install({});
    Tables::TearDown();
  }
  // The CONNECT request packet as the reader hands it over, with early bytes behind the head;
  // the request's result is rc, and a tunnel it opens is accepted at the target.
  void start(const std::string &early, int rc = 0) {
    c->method = OV_METHOD_CONNECT;
    header_t *hp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + HTTP_HDR_NEW_PACKET_ASIZE, "test", OVMEM_GENERAL));
    fillin_header_for_http(c, hp);
    c->rhp = hp;
    auto *rq = reinterpret_cast<http_hdr *>(hp + 1);
    rq->method = OV_METHOD_CONNECT;
    rq->content = -1;
    if (!early.empty()) {
      const int at = put_kivp_str(c, early.data(), static_cast<int>(early.size()));
      ASSERT_GE(at, 0);
      rq = reinterpret_cast<http_hdr *>(c->rhp + 1);
      rq->content = at;
      rq->plen = static_cast<int>(early.size());
    }
    hp = c->rhp;
    c->rhp = nullptr;
    ASSERT_EQ(connect_method_client_request(c, hp), rc);
    if (rc != 0) return;
    up = accept(target, nullptr, nullptr);
    ASSERT_GE(up, 0);
  }
  // Runs loop turns until the client end has read `want` bytes or closed, at most `turns`.
  std::string client_reads(size_t want, bool *eof, int turns = 200) {
    std::string got;
    for (int k = 0; k < turns && got.size() < want && !*eof; k++) {
      ovev_run();
      got += drain(client.b, eof, 5);
    }
    return got;
  }
  TcpPair client;
  int target = -1, up = -1;
  cli_t *c = nullptr;
};

TEST_F(KivConnectTunnel, ReplyThenEarlyBytesBeforeLaterOnes) {
  start("first ");
  bool eof = false;
  EXPECT_EQ(client_reads(sizeof k200 - 1, &eof), k200);
  ASSERT_FALSE(eof);
  ASSERT_EQ(write(client.b, "second", 6), 6);
  std::string at_target;
  for (int k = 0; k < 200 && at_target.size() < 12; k++) {
    ovev_run();
    at_target += drain(up, nullptr, 5);
  }
  EXPECT_EQ(at_target, "first second");
  EXPECT_EQ(std::string(cli_stat_base[c->no].usrname), "conn-c");
  EXPECT_EQ(cli_stat_base[c->no].status, ST_RUNNING);
}

TEST_F(KivConnectTunnel, TargetClosingWhileTheClientIsSlowLosesNoByte) {
  start("");
  bool eof = false;
  ASSERT_EQ(client_reads(sizeof k200 - 1, &eof), k200);
  // Far more than the sockets and the one 16 KiB buffer hold: the client reads nothing for a
  // while, so the target's end is read only as the client end drains.
  std::string sent;
  for (int k = 0; sent.size() < 2 * 1024 * 1024; k++) sent += std::to_string(k) + ",";
  size_t off = 0;
  std::string got;
  while (off < sent.size()) {
    const ssize_t n = send(up, sent.data() + off, sent.size() - off, MSG_DONTWAIT);
    if (n > 0) off += static_cast<size_t>(n);
    ovev_run();
    if (off > sent.size() / 2) got += drain(client.b, &eof, 0);
  }
  close(up);
  up = -1;
  got += client_reads(sent.size() - got.size() + 1, &eof, 2000);
  EXPECT_TRUE(eof) << "the client end is closed once the rest is written";
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "bytes arrived out of order or changed";
}

// The upstream end holds its tunnel state in its rare record: without memory for it the upstream
// is closed at once (the target sees its connection end), the client is answered 503 as for a
// target that cannot be reached, and neither end keeps tunnel state.
TEST_F(KivConnectTunnel, UpstreamWithoutMemoryForItsRecordIsClosedAndTheClientGets503) {
  if (!refuse_rare_makes(1)) GTEST_SKIP() << "the release build has no allocation seam";
  c->protono = HTTP_PROTO_11;
  start("early", -1);
  EXPECT_EQ(rare_refusals_left(), 0) << "the upstream's record was never asked for";
  for (int k = 0; k < max_clii; k++) {
    if (&cli[k] == c) continue;
    EXPECT_LT(cli[k].fd, 0) << "slot " << k << " outlived the refusal";
  }
  EXPECT_EQ(kiv_rare_of(c).connect_state, nullptr) << "the client kept its tunnel state";
  const int at_target = accept(target, nullptr, nullptr);
  if (at_target >= 0) {
    bool eof = false;
    EXPECT_EQ(drain(at_target, &eof), "") << "bytes reached the target of a refused tunnel";
    EXPECT_TRUE(eof) << "the upstream connection stayed open";
    close(at_target);
  }
  bool eof = false;
  const std::string got = client_reads(12, &eof);
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 503") << got;
}

}  // namespace
