// The graceful stop on real client slots: TCP pairs whose handler ends are clients of the table,
// requests read by the read callback and handed to a recording dispatcher, replies written back
// through the write-out. Which connection the stop closes at once, which after its reply, which
// it leaves be. Each test starts without a stop and begins it.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "../core/kiv_tables_fixture.h"
#include "core/kiv_core_access.h"
#include "core/kiv_core_cmd.h"
#include "core/kiv_core_hooks.h"
#include "kiv_http1.h"
#include "ovhttp_access.h"
#include "ovhttp_hooks.h"
#include "ovhttp_packet.h"
#include "ovreply.h"
#include "route/kiv_route.h"

namespace {

using namespace kivtest;

int dispatched = 0;

int recording_dispatch(cli_t *c) {
  ++dispatched;
  c->status = ST_RUNNING;
  if (c->saved_rhp != nullptr) OVMEM_FREE(c->saved_rhp);
  c->saved_rhp = c->rhp;
  return 1;
}

header_t *reply(const std::string &text) {
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + text.size(), "test reply", OVMEM_HEADER));
  set_http_hp(hp, static_cast<int>(OVMSG_HDR_SIZE + text.size()));
  hp->msgtype = HTTP_REPLY;
  memcpy(hp + 1, text.data(), text.size());
  hp->svci.len = static_cast<int>(text.size());
  return hp;
}

constexpr char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
constexpr char kRequest[] = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";

class KivStop : public Tables {
 protected:
  void SetUp() override {
    Tables::SetUp();
    kiv_stop_reset();
    img.node->keep_alive = 1;
    img.node->method = OV_METHOD_GET | OV_METHOD_HEAD;
    img.route_to_static_service();
    ASSERT_EQ(init_cli(4), 1);
    ovhttp_hooks_install({.ready_for_send_to_cli = kiv_send_to_cli, .clear_cli = kiv_clear_cli});
    kiv_dispatch_install({.request = recording_dispatch});
    dispatched = 0;
    const int on = 1;
    ASSERT_EQ(setsockopt(tcp.b, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on), 0);
    const int i = cli_add_for_cli(1, tcp.give(), CLIENT_HTTP, ST_READY, nullptr);
    ASSERT_GE(i, 0);
    c = &cli[i];
    img.node->listen[0] = *c->local_sa;
  }
  void TearDown() override {
    if (c->fd >= 0) connectionCloseWithCaller(c, 0);
    dflt_html_svci = -1;
    kiv_dispatch_install({});
    ovhttp_hooks_install({});
    kiv_stop_reset();
    Tables::TearDown();
  }
  // Bytes written by the client end, waited for at the handler's end.
  void send_bytes(const std::string &s) {
    ASSERT_EQ(write(tcp.b, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    int n = 0;
    for (int waited = 0; waited < 2000 && (ioctl(c->fd, FIONREAD, &n) != 0 || n < static_cast<int>(s.size()));
         ++waited)
      usleep(1000);
  }
  void readable() { kiv_cli_reader(c)(c->ev, c); }
  // One request answered and the connection kept: the state of a kept connection between
  // requests, last active `ago` seconds before now.
  void kept(int ago) {
    send_bytes(kRequest);
    readable();
    ASSERT_EQ(dispatched, 1);
    kiv_send_to_cli(c, reply(kOk));
    bool eof = false;
    ASSERT_EQ(drain(tcp.b, &eof), kOk);
    ASSERT_FALSE(eof);
    ASSERT_GE(c->fd, 0);
    c->litime = c->lotime = c->connect_time = static_cast<uint32_t>(_current_time - ago);
  }
  // One more turn of the loop one second later: the stop's look at every connection.
  void next_second() {
    _current_time += 1;
    kiv_stop_sweep();
  }
  TcpPair tcp;
  cli_t *c = nullptr;
};

TEST_F(KivStop, QuietKeptConnectionClosesAtOnce) {
  kept(5);
  kiv_stop_begin();
  EXPECT_EQ(c->fd, -1) << "a kept connection quiet for seconds ends with the stop";
  bool eof = false;
  EXPECT_EQ(drain(tcp.b, &eof), "");
  EXPECT_TRUE(eof);
}

// A client that sends its requests one after the other is between two of them for a moment; its
// next request may be on its way. It is told on the next reply, and a connection that then stays
// quiet is closed by a later look.
TEST_F(KivStop, ConnectionActiveAMomentAgoEndsAfterItsNextReply) {
  kept(0);
  kiv_stop_begin();
  ASSERT_GE(c->fd, 0) << "not closed under a request that may be on its way";
  send_bytes(kRequest);
  readable();
  ASSERT_EQ(dispatched, 2);
  EXPECT_NE(c->http_flags & HTTP_HDR_CONN_CLOSE, 0) << "the request is marked to close";
  EXPECT_NE(request_of(c->saved_rhp)->flags & HTTP_HDR_CONN_CLOSE, 0)
      << "the packet says so too, so that a server process answers Connection: close";
  kiv_send_to_cli(c, reply(kOk));
  bool eof = false;
  EXPECT_EQ(drain(tcp.b, &eof), kOk) << "the reply whole";
  EXPECT_TRUE(eof) << "then the close";
  EXPECT_EQ(c->fd, -1);
}

TEST_F(KivStop, ConnectionActiveAMomentAgoThatStaysQuietIsClosedByALaterLook) {
  kept(0);
  kiv_stop_begin();
  ASSERT_GE(c->fd, 0);
  next_second();
  EXPECT_GE(c->fd, 0) << "quiet for less than a second";
  next_second();
  EXPECT_EQ(c->fd, -1) << "quiet for a second: closed";
}

// A request that had arrived when the stop began: answered whole, then the connection ends.
TEST_F(KivStop, RequestUnderWayIsAnsweredThenTheConnectionCloses) {
  send_bytes(kRequest);
  readable();
  ASSERT_EQ(dispatched, 1);
  c->litime = c->lotime = c->connect_time = static_cast<uint32_t>(_current_time - 5);
  kiv_stop_begin();
  ASSERT_GE(c->fd, 0) << "a request under way keeps its connection";
  EXPECT_NE(c->http_flags & HTTP_HDR_CONN_CLOSE, 0);
  next_second();
  next_second();
  ASSERT_GE(c->fd, 0) << "the looks leave a request under way alone";
  kiv_send_to_cli(c, reply(kOk));
  bool eof = false;
  EXPECT_EQ(drain(tcp.b, &eof), kOk);
  EXPECT_TRUE(eof);
}

// A next request in the socket, not yet read, was sent before the client could know: it is read
// and answered rather than cut.
TEST_F(KivStop, RequestWaitingInTheSocketIsAnswered) {
  kept(5);
  send_bytes(kRequest);
  kiv_stop_begin();
  ASSERT_GE(c->fd, 0) << "bytes of a request wait: not closed";
  readable();
  ASSERT_EQ(dispatched, 2);
  kiv_send_to_cli(c, reply(kOk));
  bool eof = false;
  EXPECT_EQ(drain(tcp.b, &eof), kOk);
  EXPECT_TRUE(eof);
}

// WebSockets and gateway pairs are no request and reply: they keep the graceful period, and a
// message sent on them does not end them.
TEST_F(KivStop, UpgradedConnectionsKeepThePeriod) {
  const uint32_t kinds[] = {CLITYPE_WS_RELAYED, CLITYPE_WS_PLUGIN | CLITYPE_WS_NO_INPUT, CLITYPE_WS_PUSH,
                            CLITYPE_TCPGW};
  kept(5);
  const uint32_t before = c->clitype;
  for (const uint32_t kind : kinds) {
    c->clitype = before | kind;
    kiv_stop_begin();
    next_second();
    EXPECT_GE(c->fd, 0) << "clitype 0x" << std::hex << kind << " closed by the stop";
    EXPECT_FALSE(kiv_stop_closes_after(c)) << "clitype 0x" << std::hex << kind << " would close after a reply";
  }
  c->clitype = before;
  EXPECT_TRUE(kiv_stop_closes_after(c)) << "a plain HTTP/1 connection closes after its reply";
}

}  // namespace
