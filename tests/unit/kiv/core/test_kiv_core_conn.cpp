// The intake on a real client slot: bytes written into a TCP pair whose handler end is a client
// of the table, read by the read callback, handed to a recording dispatcher; replies written back
// through the write-out, with the keep-alive and pipelining rules after each.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../core/kiv_tables_fixture.h"
#include "../core/rare_refusal.h"
#include "core/kiv_core_access.h"
#include "core/kiv_core_hooks.h"
#include "h2/kiv_h2.h"
#include "kiv_http1.h"
#include "ovalloc_list.h"
#include "ovhttp_access.h"
#include "ovhttp_hooks.h"
#include "ovhttp_packet.h"
#include "ovreply.h"
#include "route/kiv_route.h"

namespace {

using namespace kivtest;

std::vector<std::string> dispatched;
// Who each request was taken to come from: the packet's client address, the X-Forwarded-For
// address the rate blocking judges, and the statistics row's address.
std::vector<std::string> clients;
// The client port each request was taken to come from: the packet's, then the connection's.
std::vector<std::pair<int, int>> client_ports;

// Keeps the path of each request; the packet stays with the client as the request in progress.
int recording_dispatch(cli_t *c) {
  const http_hdr *rq = reinterpret_cast<http_hdr *>(c->rhp + 1);
  const char *path = kivp_str_at(c->rhp, rq->uri[KIVP_URI_PATH]);
  dispatched.push_back(path != nullptr ? path : "?");
  // "/m" is served as a filter that allocates for the request and a compressed reply would be.
  if (path != nullptr && std::strcmp(path, "/m") == 0) {
    if (_ovmalloc(c, 16) == nullptr || kivc_set_compress_bytes(c, 40, 10) < 0) return -1;
  }
  const ov_sockaddr_t *xff = kiv_cli_xff(c);
  const cli_stat_t *st = stat_of(c);
  clients.push_back(std::string(rq->remote_sa.addrstr) + " xff=" + (xff != nullptr ? xff->addrstr : "-") +
                    " row=" + (st != nullptr ? st->remote_sa.addrstr : "?"));
  client_ports.emplace_back(rq->remote_sa.port, c->remote_sa.port);
  c->status = ST_RUNNING;
  if (c->saved_rhp != nullptr) OVMEM_FREE(c->saved_rhp);
  c->saved_rhp = c->rhp;
  return 1;
}

header_t *reply(const std::string &text, int msgtype = HTTP_REPLY) {
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + text.size(), "test reply", OVMEM_HEADER));
  set_http_hp(hp, static_cast<int>(OVMSG_HDR_SIZE + text.size()));
  hp->msgtype = msgtype;
  memcpy(hp + 1, text.data(), text.size());
  hp->svci.len = static_cast<int>(text.size());
  return hp;
}

constexpr char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

class KivHttp1Intake : public Tables {
 protected:
  void SetUp() override {
    Tables::SetUp();
    img.node->keep_alive = 1;
    // The compiler's default methods (GET, POST, HEAD, OPTIONS): a method outside them is
    // refused from the request's head.
    img.node->method = OV_METHOD_GET | OV_METHOD_POST | OV_METHOD_HEAD | OV_METHOD_OPTIONS;
    img.route_to_static_service();
    ASSERT_EQ(init_cli(4), 1);
    ovhttp_hooks_install({.ready_for_send_to_cli = kiv_send_to_cli, .clear_cli = kiv_clear_cli});
    kiv_dispatch_install({.request = recording_dispatch});
    dispatched.clear();
    clients.clear();
    client_ports.clear();
    const int on = 1;
    ASSERT_EQ(setsockopt(tcp.b, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on), 0);
    const int i = cli_add_for_cli(1, tcp.give(), CLIENT_HTTP, ST_READY, nullptr);
    ASSERT_GE(i, 0);
    c = &cli[i];
    img.node->listen[0] = *c->local_sa;  // the node listens where the connection arrived
  }
  void TearDown() override {
    if (c->fd >= 0) connectionCloseWithCaller(c, 0);
    dflt_html_svci = -1;
    kiv_dispatch_install({});
    ovhttp_hooks_install({});
    Tables::TearDown();
  }
  // The event loop calls the reader only once bytes are there, so the test waits until they
  // have reached the handler's end before it reads. Without the wait a small write the client
  // end holds back (Nagle's rule, while the acknowledgement of the previous byte is delayed, as
  // it is once the connection has carried a request and its reply) meets an empty socket: the
  // reader finds nothing where the node would have read the byte a moment later. The client end
  // sends at once (TCP_NODELAY), so each write still arrives as one read.
  void send_bytes(const std::string &s) { send_to(c, tcp.b, s); }
  // The same for another connection k, whose client end is peer.
  static void send_to(const cli_t *k, int peer, const std::string &s) {
    const int before = queued(k);
    ASSERT_EQ(write(peer, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    const int want = before + static_cast<int>(s.size());
    for (int waited = 0; k->fd >= 0 && queued(k) < want && waited < 2000; ++waited) usleep(1000);
    if (k->fd >= 0) {
      ASSERT_GE(queued(k), want) << "the bytes never reached the handler's end";
    }
  }
  // Bytes waiting unread at the handler's end.
  int queued() const { return queued(c); }
  static int queued(const cli_t *k) {
    int n = 0;
    return k->fd >= 0 && ioctl(k->fd, FIONREAD, &n) == 0 ? n : 0;
  }
  // A client slot of its own on a new pair, for what comes once per connection (a PROXY line).
  static cli_t *own_connection(TcpPair &pair) {
    const int i = cli_add_for_cli(1, pair.give(), CLIENT_HTTP, ST_READY, nullptr);
    return i >= 0 ? &cli[i] : nullptr;
  }
  void readable() { kiv_cli_reader(c)(c->ev, c); }
  TcpPair tcp;
  cli_t *c = nullptr;
};

TEST_F(KivHttp1Intake, PipelinedRequestWaitsForTheFirstReply) {
  send_bytes("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  readable();
  ASSERT_EQ(dispatched, std::vector<std::string>{"/a"});
  EXPECT_NE(c->flags & CLI_PIPELINED_REQ, 0) << "the second request stays in the ring";
  readable();  // an injected or spurious event while the first is in progress
  EXPECT_EQ(dispatched.size(), 1u) << "no second request before the first reply";

  EXPECT_EQ(kiv_send_to_cli(c, reply(kOk)), 0);
  EXPECT_EQ(drain(tcp.b), kOk);
  EXPECT_EQ(img.kiv_rows[0].pipelined_requests, 1);
  readable();
  EXPECT_EQ(dispatched, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(kiv_send_to_cli(c, reply(kOk)), 0);
  bool eof = false;
  EXPECT_EQ(drain(tcp.b, &eof), kOk);
  EXPECT_FALSE(eof) << "HTTP/1.1 keeps the connection";
  EXPECT_GE(c->fd, 0);
}

TEST_F(KivHttp1Intake, SecondReplyIsQueuedBehindTheFirst) {
  send_bytes("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  readable();
  c->flags |= CLI_HOLD_WRITE;
  kiv_send_to_cli(c, reply("HTTP/1.1 100 Continue\r\n\r\n", CONTINUE_100));
  kiv_send_to_cli(c, reply(kOk));
  EXPECT_EQ(kiv_cli_wq_of(c).count, 2);
  c->flags &= ~CLI_HOLD_WRITE;
  c->whp = dequeue_cli_q(c);
  reply_to_client(c->no);
  EXPECT_EQ(drain(tcp.b), std::string("HTTP/1.1 100 Continue\r\n\r\n") + kOk);
  EXPECT_EQ(kiv_cli_wq_of(c).count, 0);
  EXPECT_EQ(kiv_cli_wq_of(c).bytes, 0) << "the queue's byte count follows its messages out";
  EXPECT_EQ(c->status, ST_READY);
}

// A proxy sends many clients' requests over one connection: the client one request names holds
// for that request only, and the next one starts from the connection's own address (the TCP
// peer, or the source of the connection's PROXY line, port included). Whether the requests arrive
// one by one or pipelined in one read.
TEST_F(KivHttp1Intake, ForwardedClientHoldsForItsRequestOnly) {
  struct Row {
    const char *what;
    const char *rpaf;  // RPAFHeader's header name; the trusted proxy is the test's peer
    const char *proxy_line;
    const char *header;  // sent with the first request only
    bool pipelined;
    const char *first, *second;
    int port;  // the client port both requests must carry; 0 when the source gives none
  } rows[] = {
      {"X-Forwarded-For", "X-Forwarded-For", "", "X-Forwarded-For: 203.0.113.5\r\n", false,
       "203.0.113.5 xff=203.0.113.5 row=203.0.113.5", "127.0.0.1 xff=- row=127.0.0.1", 0},
      {"X-Forwarded-For, pipelined", "X-Forwarded-For", "", "X-Forwarded-For: 203.0.113.5\r\n", true,
       "203.0.113.5 xff=203.0.113.5 row=203.0.113.5", "127.0.0.1 xff=- row=127.0.0.1", 0},
      {"own forwarding header", "X-Real-IP", "", "X-Real-IP: 203.0.113.6\r\n", false,
       "203.0.113.6 xff=- row=203.0.113.6", "127.0.0.1 xff=- row=127.0.0.1", 0},
      {"own forwarding header, pipelined", "X-Real-IP", "", "X-Real-IP: 203.0.113.6\r\n", true,
       "203.0.113.6 xff=- row=203.0.113.6", "127.0.0.1 xff=- row=127.0.0.1", 0},
      {"PROXY line", "X-Forwarded-For", "PROXY TCP4 192.0.2.1 192.0.2.2 40000 80\r\n",
       "X-Forwarded-For: 203.0.113.5\r\n", false, "192.0.2.1 xff=192.0.2.1 row=192.0.2.1",
       "192.0.2.1 xff=192.0.2.1 row=192.0.2.1", 40000},
      {"PROXY line, pipelined", "X-Forwarded-For", "PROXY TCP4 192.0.2.1 192.0.2.2 40000 80\r\n", "", true,
       "192.0.2.1 xff=192.0.2.1 row=192.0.2.1", "192.0.2.1 xff=192.0.2.1 row=192.0.2.1", 40000},
      {"PROXY line, highest port", "X-Forwarded-For", "PROXY TCP4 192.0.2.1 192.0.2.2 65535 80\r\n", "", false,
       "192.0.2.1 xff=192.0.2.1 row=192.0.2.1", "192.0.2.1 xff=192.0.2.1 row=192.0.2.1", 65535},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // A connection of its own: a PROXY line comes once per connection.
    TcpPair pair;
    cli_t *k = own_connection(pair);
    ASSERT_NE(k, nullptr);
    img.node->listen[0] = *k->local_sa;
    const std::string rpaf = std::string(row.rpaf) + '\0' + "127.0.0.1";
    std::memset(img.node->rpaf_header, 0, sizeof img.node->rpaf_header);
    std::memcpy(img.node->rpaf_header, rpaf.data(), rpaf.size());
    img.sys->port_info[k->local_sa->port] = row.proxy_line[0] != '\0' ? OV_PORT_PROXY_PROTOCOL : 0;
    auto send = [&pair](const std::string &bytes) {
      ASSERT_EQ(write(pair.b, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    };
    dispatched.clear();
    clients.clear();
    client_ports.clear();
    const std::string first = std::string(row.proxy_line) + "GET /1 HTTP/1.1\r\nHost: x\r\n" + row.header + "\r\n";
    const std::string second = "GET /2 HTTP/1.1\r\nHost: x\r\n\r\n";
    send(row.pipelined ? first + second : first);
    kiv_cli_reader(k)(k->ev, k);
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0], row.first);
    kiv_send_to_cli(k, reply(kOk));
    EXPECT_EQ(drain(pair.b), kOk);
    if (!row.pipelined) send(second);
    kiv_cli_reader(k)(k->ev, k);
    ASSERT_EQ(dispatched, (std::vector<std::string>{"/1", "/2"}));
    EXPECT_EQ(clients[1], row.second) << "the second request named no client";
    if (row.port != 0) {
      const std::vector<std::pair<int, int>> want(2, {row.port, row.port});
      EXPECT_EQ(client_ports, want) << "every request on the connection carries the PROXY line's source port";
    }
    kiv_send_to_cli(k, reply(kOk));
    EXPECT_EQ(drain(pair.b), kOk);
    img.sys->port_info[k->local_sa->port] = 0;
    connectionCloseWithCaller(k, 0);
  }
}

// A PROXY line that is refused ends its connection: one that is malformed is answered 400 before
// the close, one the handler cannot keep for want of memory (a failure of this node, not of the
// peer) closes the connection at once with no reply, as every other allocation failure of the
// reader does. Either way no request behind the line is taken.
TEST_F(KivHttp1Intake, RefusedProxyLineEndsTheConnection) {
  if (!refuse_rare_makes(0)) GTEST_SKIP() << "the release build has no allocation seam";
  struct Row {
    const char *what;
    const char *line;
    bool no_memory;
    const char *reply;  // the start of what the peer reads before the close
  } rows[] = {
      {"malformed line", "PROXY TCP6 192.0.2.1 192.0.2.2 40000 80\r\n", false, "HTTP/1.1 400"},
      {"no memory for the line's record", "PROXY TCP4 192.0.2.1 192.0.2.2 40000 80\r\n", true, ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    TcpPair pair;
    cli_t *k = own_connection(pair);
    ASSERT_NE(k, nullptr);
    img.sys->port_info[k->local_sa->port] = OV_PORT_PROXY_PROTOCOL;
    send_to(k, pair.b, std::string(row.line) + "GET /1 HTTP/1.1\r\nHost: x\r\n\r\n");
    dispatched.clear();
    if (row.no_memory) refuse_rare_makes(1);
    kiv_cli_reader(k)(k->ev, k);
    const int left = rare_refusals_left();
    refuse_rare_makes(0);
    img.sys->port_info[k->local_sa->port] = 0;
    EXPECT_EQ(left, 0) << "the line's record was never asked for";
    bool eof = false;
    const std::string got = drain(pair.b, &eof);
    EXPECT_EQ(got.substr(0, std::strlen(row.reply)), row.reply) << got;
    if (row.reply[0] == '\0') {
      EXPECT_EQ(got, "") << "a reply went out";
    }
    EXPECT_TRUE(eof) << "the connection stayed open";
    EXPECT_EQ(k->fd, -1);
    EXPECT_TRUE(dispatched.empty()) << "a request behind a refused PROXY line was taken";
    if (k->fd >= 0) connectionCloseWithCaller(k, 0);
  }
}

TEST_F(KivHttp1Intake, Http10WithoutKeepAliveClosesAfterItsReply) {
  send_bytes("GET / HTTP/1.0\r\n\r\n");
  readable();
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_GE(c->fd, 0) << "open until the reply is out";
  kiv_send_to_cli(c, reply(kOk));
  bool eof = false;
  EXPECT_EQ(drain(tcp.b, &eof), kOk);
  EXPECT_TRUE(eof);
  EXPECT_EQ(c->fd, -1);
}

// A request that must end its connection closes it after a shared reply (the response cache's
// answer, held by other clients too) without marking the reply itself: marked, the reply would
// close every other client it goes to, and it would no longer count as shared and be freed
// under its other holders.
TEST_F(KivHttp1Intake, ClosingRequestLeavesASharedReplyAsItIs) {
  send_bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  readable();
  ASSERT_EQ(dispatched.size(), 1u);
  ASSERT_NE(c->saved_rhp, nullptr);
  c->saved_rhp->svci.flags |= 0x40;
  header_t *shared = reply(kOk);
  shared->svci.flags |= HP_FLAG_SHARED;
  shared->etc = 2;  // this client and another holder
  kiv_send_to_cli(c, shared);
  bool eof = false;
  EXPECT_EQ(drain(tcp.b, &eof), kOk);
  EXPECT_TRUE(eof) << "the request ended the connection";
  EXPECT_EQ(c->fd, -1);
  EXPECT_EQ(shared->msgtype, HTTP_REPLY);
  EXPECT_EQ(shared->etc, 1) << "the client let go of its share only";
  free_cache_hp(shared);
}

// A request is stamped with the turn's wall clock, which its access-log duration measures
// from; the clock is not read again for every request of the turn.
TEST_F(KivHttp1Intake, RequestCarriesTheTurnsTime) {
  const timeval saved = ovev_turn_time;
  ovev_turn_time = {1700000000, 123456};
  send_bytes("GET /t HTTP/1.1\r\nHost: x\r\n\r\n");
  readable();
  ASSERT_EQ(dispatched.size(), 1u);
  ASSERT_NE(c->saved_rhp, nullptr);
  const http_hdr *rq = request_of(c->saved_rhp);
  EXPECT_EQ(rq->rqtimeval.tv_sec, 1700000000);
  EXPECT_EQ(rq->rqtimeval.tv_usec, 123456);
  ovev_turn_time = saved;
}

TEST_F(KivHttp1Intake, Http10WithKeepAliveStays) {
  send_bytes("GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
  readable();
  kiv_send_to_cli(c, reply(kOk));
  bool eof = false;
  EXPECT_EQ(drain(tcp.b, &eof), kOk);
  EXPECT_FALSE(eof);
  EXPECT_GE(c->fd, 0);
}

TEST_F(KivHttp1Intake, HeadOneBytePerRead) {
  const std::string head = "GET /one HTTP/1.1\r\nHost: x\r\nAccept: a\r\n\r\n";
  for (size_t i = 0; i < head.size(); i++) {
    send_bytes(head.substr(i, 1));
    readable();
    ASSERT_EQ(dispatched.size(), i + 1 == head.size() ? 1u : 0u) << "after byte " << i;
  }
  EXPECT_EQ(dispatched[0], "/one");
}

// The static server answers a GET from its head alone, and the dispatch a method it refuses: the
// body is not waited for, none of it is taken for a next request, and the connection closes once
// the reply is out.
class KivHttp1BodyUnread : public KivHttp1Intake, public ::testing::WithParamInterface<const char *> {};

TEST_P(KivHttp1BodyUnread, StaticRequestIsAnsweredWithoutWaitingForItsBody) {
  send_bytes(GetParam());
  readable();
  ASSERT_EQ(dispatched.size(), 1u) << "the request waited for its body";
  const header_t *hp = c->saved_rhp != nullptr ? c->saved_rhp : c->rhp;
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(reinterpret_cast<const http_hdr *>(hp + 1)->plen, 0) << "no body bytes go with it";
  kiv_send_to_cli(c, reply(kOk));
  bool eof = false;
  EXPECT_EQ(drain(tcp.b, &eof), kOk) << "one reply, nothing for the bytes behind the head";
  EXPECT_TRUE(eof) << "the connection stayed open behind an unread body";
  EXPECT_EQ(dispatched.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Heads, KivHttp1BodyUnread,
    ::testing::Values("GET /g HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nGET /smuggled HTTP/1.1\r\n",
                      "GET /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
                      // an upload with a method the node does not take: refused from its head
                      "PUT /u HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab"));

TEST_F(KivHttp1Intake, BodyReadIntoThePacketAcrossReads) {
  send_bytes("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123");
  readable();
  EXPECT_TRUE(dispatched.empty());
  send_bytes("456789");
  readable();
  ASSERT_EQ(dispatched.size(), 1u);
  const http_hdr *rq = reinterpret_cast<http_hdr *>(c->saved_rhp + 1);
  EXPECT_EQ(rq->plen, 10);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(rq) + rq->content, 10), "0123456789");
}

TEST_F(KivHttp1Intake, ExpectContinueBeforeTheBodyOnlyOnHttp11) {
  send_bytes("POST /p HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  readable();
  EXPECT_EQ(drain(tcp.b), "HTTP/1.1 100 Continue\r\n\r\n");
  send_bytes("hello");
  readable();
  EXPECT_EQ(dispatched.size(), 1u);
  kiv_send_to_cli(c, reply(kOk));
  EXPECT_EQ(drain(tcp.b), kOk);

  send_bytes("POST /q HTTP/1.0\r\nConnection: Keep-Alive\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  readable();
  EXPECT_EQ(drain(tcp.b), "") << "never for HTTP/1.0";
}

TEST_F(KivHttp1Intake, ErrorReplyFollowsTheKeepAliveRules) {
  kiv_dispatch_install({});  // the request dispatch refuses a method the node does not allow
  img.node->method = OV_METHOD_GET;
  img.node->options = SVRTYPE_HTML;
  img.node->keepalive_error_status_code[405 - 100] = 1;  // KeepAliveErrorStatusCode "405"
  send_bytes("DELETE / HTTP/1.1\r\nHost: x\r\n\r\n");
  readable();
  const std::string got = drain(tcp.b);
  EXPECT_EQ(got.rfind("HTTP/1.1 405", 0), 0u) << got;
  EXPECT_GE(c->fd, 0);
  send_bytes("FOO / HTTP/1.1\r\nHost: x\r\n\r\n");
  readable();
  bool eof = false;
  const std::string second = drain(tcp.b, &eof);
  EXPECT_EQ(second.rfind("HTTP/1.1 501", 0), 0u) << second;
  EXPECT_TRUE(eof) << "a status not listed in KeepAliveErrorStatusCode closes";
  EXPECT_EQ(c->fd, -1);
}

// What the areas' end-of-request and close steps saw, in the order they ran.
std::vector<std::string> seen;

TEST_F(KivHttp1Intake, CloseRunsTheAreasStepsAroundTheRelease) {
  static constexpr kiv_cli_step kFirst[] = {[](cli_t *x) { seen.push_back(x->fd >= 0 ? "first: open" : "first: closed"); },
                                            nullptr};
  static constexpr kiv_cli_step kOpen[] = {
      [](cli_t *x) { seen.push_back(x->rdata != nullptr ? "open: ring held" : "open: ring gone"); }, nullptr};
  // Two steps: a list runs whole and in order.
  static constexpr kiv_cli_step kReleased[] = {
      [](cli_t *x) { seen.push_back(x->rdata == nullptr ? "released: ring gone" : "released: ring held"); },
      [](cli_t *x) { seen.push_back(kivc_paths(x)->realpath[0] != '\0' ? "released: path kept" : "released: path cleared"); },
      nullptr};
  send_bytes("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  readable();
  ASSERT_EQ(dispatched.size(), 1u);
  ASSERT_NE(c->rdata, nullptr);
  snprintf(kivc_paths(c)->realpath, c->realpath_size, "%s", "/srv/a.upload");
  const kiv_core_hooks_t saved = kiv_core_hooks;
  kiv_core_hooks.close_first = kFirst;
  kiv_core_hooks.close_open = kOpen;
  kiv_core_hooks.close_released = kReleased;
  seen.clear();
  const int r = connectionCloseWithCaller(c, 0);
  kiv_core_hooks = saved;
  EXPECT_EQ(r, 1);
  EXPECT_EQ(c->fd, -1);
  EXPECT_EQ(seen, (std::vector<std::string>{"first: open", "open: ring held", "released: ring gone",
                                            "released: path kept"}))
      << "each area's close step runs once, in its place around the release of the connection's buffers";
}

TEST_F(KivHttp1Intake, EachRequestEndRunsTheAreasResetOnce) {
  static constexpr kiv_cli_step kEnd[] = {[](cli_t *) { seen.push_back("end"); }, nullptr};
  const kiv_core_hooks_t saved = kiv_core_hooks;
  kiv_core_hooks.request_end = kEnd;
  seen.clear();
  send_bytes("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  readable();
  const size_t before_reply = seen.size();
  kiv_send_to_cli(c, reply(kOk));
  EXPECT_EQ(drain(tcp.b), kOk);
  const size_t after_first = seen.size();
  send_bytes("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  readable();
  kiv_send_to_cli(c, reply(kOk));
  EXPECT_EQ(drain(tcp.b), kOk);
  kiv_core_hooks = saved;
  EXPECT_EQ(before_reply, 0u) << "the request is not over before its reply";
  EXPECT_EQ(after_first, 1u);
  EXPECT_EQ(seen.size(), 2u) << "one reset per request";
}

TEST_F(KivHttp1Intake, WithoutAreaStepsRequestsAndClosesStillComplete) {
  static constexpr kiv_cli_step kNone[] = {nullptr};
  const kiv_core_hooks_t saved = kiv_core_hooks;
  kiv_core_hooks.request_end = kiv_core_hooks.close_first = kiv_core_hooks.close_open = kiv_core_hooks.close_released = kNone;
  send_bytes("GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  readable();
  kiv_send_to_cli(c, reply(kOk));
  bool eof = false;
  const std::string got = drain(tcp.b, &eof);
  kiv_core_hooks = saved;
  EXPECT_EQ(got, kOk);
  EXPECT_TRUE(eof);
  EXPECT_EQ(c->fd, -1);
}

// The HTTP/2 preface as the first bytes of a plain connection, on a node that allows HTTP/2.
constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

TEST_F(KivHttp1Intake, PrefaceTurnsTheConnectionHttp2EvenAcrossReads) {
  img.node->http2flag = 1;
  const std::string preface(kPreface);
  send_bytes(preface.substr(0, 10));
  readable();
  EXPECT_EQ(c->h2c, nullptr) << "the start of the preface waits for the rest";
  EXPECT_TRUE(dispatched.empty());
  EXPECT_EQ(drain(tcp.b, nullptr, 50), "");
  send_bytes(preface.substr(10));
  readable();
  ASSERT_NE(c->h2c, nullptr) << "the whole preface switches to HTTP/2";
  const std::string out = drain(tcp.b);
  ASSERT_GE(out.size(), 9u);
  EXPECT_EQ(out[3], 0x4) << "the server's SETTINGS frame opens its side";
  EXPECT_TRUE(dispatched.empty());
}

TEST_F(KivHttp1Intake, Http1RequestOnAnHttp2NodeStaysHttp1) {
  img.node->http2flag = 1;
  send_bytes("PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  readable();
  EXPECT_EQ(c->h2c, nullptr);
  EXPECT_EQ(dispatched, std::vector<std::string>{"/a"});
}

TEST_F(KivHttp1Intake, H2cUpgradeAnswers101AndTakesTheRequestAsStreamOne) {
  img.node->http2flag = 1;
  send_bytes("GET /up HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
             "HTTP2-Settings: AAMAAABkAAQAAP__\r\n\r\n");
  readable();
  ASSERT_NE(c->h2c, nullptr);
  EXPECT_EQ(c->h2c->served.sid, 1u);
  const std::string out = drain(tcp.b);
  EXPECT_EQ(out.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << out;
  EXPECT_EQ(dispatched, std::vector<std::string>{"/up"});
}

}  // namespace

namespace {

// What of a request's intake the slot still holds, "" for none.
std::string intake_left(const cli_t *x) {
  std::string left;
  if (x->rdata != nullptr) left += " ring";
  if (x->line_start != nullptr || x->rembyte != 0) left += " unconsumed";
  if (x->chunked != nullptr) left += " chunk-decoder-record";
  if (x->http_req_fields != 0) left += " header-count";
  if (x->lcont_rembyte != 0) left += " body-to-come";
  if (x->chunk_status != CHUNK_AT_SIZE) left += " chunk-state";
  if (kiv_cli_text(x, KIV_TEXT_CONNECT_URI) != nullptr) left += " connect-target";
  if (x->req != nullptr) left += " request-record";
  // Nothing of an HTTP/1 exchange needs the record of rare pointers: none is made or kept.
  if (x->rare != nullptr) left += " rare-record";
  return left;
}

// A decoder a streamed chunked body left behind, as the reverse proxy's streaming makes one.
void plant_in_packet_ring(cli_t *x) {
  kiv_chunked_s *k = kiv_chunked_take(x);
  ASSERT_NE(k, nullptr);
  k->streaming = true;
  k->total_chunk_size = 7;
}

}  // namespace

// Between requests a keep-alive connection holds nothing of the request that ended, whatever
// its body was and however its head came; the next request on it is read as usual.
TEST_F(KivHttp1Intake, IdleConnectionHoldsNoIntakeState) {
  struct Row {
    const char *what;
    std::string bytes;
    bool byte_by_byte;
  };
  const Row rows[] = {
      {"head one byte per read", "GET /p HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\r\n", true},
      {"plain GET", "GET /a HTTP/1.1\r\nHost: x\r\nAccept: a\r\n\r\n", false},
      {"chunked body", "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false},
      {"content-length body", "POST /l HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", false},
      {"head one byte per read, after other requests", "GET /q HTTP/1.1\r\nHost: x\r\nX-B: 2\r\n\r\n", true},
      {"request with allocations and compression counts", "GET /m HTTP/1.1\r\nHost: x\r\n\r\n", false},
  };
  size_t n = 0;
  for (const Row &row : rows) {
    plant_in_packet_ring(c);
    if (row.byte_by_byte) {
      for (char ch : row.bytes) {
        send_bytes(std::string(1, ch));
        readable();
      }
    } else {
      send_bytes(row.bytes);
      readable();
    }
    ASSERT_EQ(dispatched.size(), ++n) << row.what;
    EXPECT_EQ(kiv_send_to_cli(c, reply(kOk)), 0) << row.what;
    EXPECT_EQ(drain(tcp.b), kOk) << row.what;
    ASSERT_GE(c->fd, 0) << row.what;
    EXPECT_EQ(intake_left(c), "") << row.what;
  }
}

// A CONNECT the node refuses is answered without a tunnel and the connection closes: its
// target text is gone once the buffers are released, whichever areas the handler has.
TEST_F(KivHttp1Intake, RefusedConnectLeavesNoTarget) {
  static std::string left_at_release;
  static constexpr kiv_cli_step kReleased[] = {[](cli_t *x) { left_at_release = intake_left(x); }, nullptr};
  img.node->method = OV_METHOD_GET;
  const kiv_core_hooks_t saved = kiv_core_hooks;
  kiv_core_hooks.close_released = kReleased;
  kiv_core_hooks.connect_release = [](cli_t *) {};  // the tunnel area frees nothing of its own
  left_at_release = "?";
  send_bytes("CONNECT h.example:443 HTTP/1.1\r\nHost: x\r\n\r\n");
  readable();
  kiv_core_hooks = saved;
  EXPECT_EQ(drain(tcp.b).rfind("HTTP/1.1 405", 0), 0u) << "CONNECT is not allowed here";
  EXPECT_EQ(c->fd, -1) << "a refused CONNECT closes";
  EXPECT_EQ(left_at_release, "");
  EXPECT_EQ(dispatched.size(), 0u);
}

// A next request already buffered keeps its bytes (and the ring) past the reply.
TEST_F(KivHttp1Intake, BufferedNextRequestKeepsItsRing) {
  send_bytes("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\nGET /n");
  readable();
  ASSERT_EQ(dispatched, std::vector<std::string>{"/c"});
  EXPECT_EQ(kiv_send_to_cli(c, reply(kOk)), 0);
  EXPECT_EQ(drain(tcp.b), kOk);
  EXPECT_NE(c->rdata, nullptr) << "the early bytes stay";
  EXPECT_EQ(c->rembyte, 6) << "GET /n";
}

// Every way a connection closes leaves no intake state once its buffers are released.
TEST_F(KivHttp1Intake, CloseLeavesNoIntakeState) {
  static std::string left_at_release;
  static constexpr kiv_cli_step kReleased[] = {[](cli_t *x) { left_at_release = intake_left(x); }, nullptr};
  struct Row {
    const char *what;
    int cause;  // -1: the client asked for the close, which follows the reply
  };
  const Row rows[] = {{"peer closed", 0}, {"error", 1}, {"manager", 2}, {"by rule", 7}, {"Connection: close", -1}};
  for (const Row &row : rows) {
    TcpPair pair;
    const int i = cli_add_for_cli(1, pair.give(), CLIENT_HTTP, ST_READY, nullptr);
    ASSERT_GE(i, 0) << row.what;
    cli_t *x = &cli[i];
    img.node->listen[0] = *x->local_sa;
    const std::string head = std::string("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n") +
                             (row.cause < 0 ? "Connection: close\r\n" : "") + "\r\n4\r\nab";
    ASSERT_EQ(write(pair.b, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    kiv_cli_reader(x)(x->ev, x);
    plant_in_packet_ring(x);
    ASSERT_NE(intake_left(x), "") << row.what << ": the body is half read";
    const kiv_core_hooks_t saved = kiv_core_hooks;
    kiv_core_hooks.close_released = kReleased;
    left_at_release = "?";
    if (row.cause >= 0) {
      EXPECT_EQ(connectionCloseWithCaller(x, row.cause), 1) << row.what;
    } else {
      x->status = ST_RUNNING;
      kiv_send_to_cli(x, reply(kOk));
    }
    kiv_core_hooks = saved;
    EXPECT_EQ(x->fd, -1) << row.what;
    EXPECT_EQ(left_at_release, "") << row.what;
  }
}
