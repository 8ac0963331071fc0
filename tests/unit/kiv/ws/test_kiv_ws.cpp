// WebSocket relay through a server-process double: client frames read into message-501 packets
// as received, one message in flight per client, pushes and closes from the process, and the
// 101 reply the handler builds.
#include "kiv/route/route_double.h"
#include "ovisapi.h"
#include "relay/kiv_relay.h"
#include "route/kiv_route_relay.h"
#include "ws/kiv_ws.h"

namespace {

using namespace routetest;

// A client frame: FIN bit, opcode, masked payload (RFC 6455 5.3) with a fixed key.
std::string frame(bool fin, int opcode, const std::string &data, bool masked = true) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const char m = masked ? static_cast<char>(0x80) : 0;
  const size_t n = data.size();
  if (n < 126) {
    f += static_cast<char>(m | static_cast<char>(n));
  } else if (n < 65536) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(m | 127);
    for (int k = 7; k >= 0; k--) f += static_cast<char>((static_cast<uint64_t>(n) >> (8 * k)) & 0xff);
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) f.append(key, 4);
  for (size_t k = 0; k < n; k++) f += masked ? static_cast<char>(data[k] ^ key[k % 4]) : data[k];
  return f;
}
const unsigned char *bytes(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

TEST(KivWsScan, FrameWalkFindsTheEndOfTheFirstMessage) {
  const std::string hello = frame(true, 1, "hello");
  const std::string three = frame(false, 1, "ab") + frame(false, 0, "cd") + frame(true, 0, "ef");
  const std::string big = frame(true, 2, std::string(60000, 'x'));
  std::string huge = frame(true, 2, "");
  huge[1] = static_cast<char>(0x80 | 127);
  huge.insert(2, std::string("\x00\x00\x00\x01\x00\x00\x00\x00", 8));  // 2^32 bytes announced
  struct Case {
    const char *what;
    std::string in;
    int held;  // -1: all of in
    ws_scan_status status;
    int end, need;
  };
  const Case cases[] = {
      {"masked 5-byte text frame", hello, -1, WS_SCAN_MESSAGE, 11, 0},
      {"one byte only", hello, 1, WS_SCAN_WAIT, 0, 0},
      {"mask key cut", hello, 4, WS_SCAN_WAIT, 0, 0},
      {"payload cut", hello, 8, WS_SCAN_WAIT, 0, 11},
      {"three fragments", three, -1, WS_SCAN_MESSAGE, static_cast<int>(three.size()), 0},
      {"fragments, last one cut", three, static_cast<int>(three.size()) - 1, WS_SCAN_WAIT, 0, static_cast<int>(three.size())},
      {"next message behind", hello + hello, -1, WS_SCAN_MESSAGE, 11, 0},
      {"unmasked ping", frame(true, 9, "p", false), -1, WS_SCAN_MESSAGE, 3, 0},
      {"16-bit length, header only", big, 8, WS_SCAN_WAIT, 0, 60008},
      {"64-bit length past 31 bits", huge, -1, WS_SCAN_TOO_LONG, 0, 0},
  };
  for (const Case &k : cases) {
    const ws_scan_t w = ws_scan_message(bytes(k.in), k.held < 0 ? static_cast<int>(k.in.size()) : k.held);
    EXPECT_EQ(w.status, k.status) << k.what;
    EXPECT_EQ(w.end, k.end) << k.what;
    EXPECT_EQ(w.need, k.need) << k.what;
  }
}

class KivWsRelay : public Double {
 protected:
  void SetUp() override {
    Double::SetUp();
    c->clitype |= CLITYPE_WS_RELAYED;
    kiv_cli_set_reader(c, KIV_READ_WS);
    c->svri = 0;
    c->status = ST_READY;
    s = add_process(0, SVRTYPE_CGI);
  }
  // The client sends bytes; the handler reads as the loop would, up to `turns` times.
  void client_sends(const std::string &b, int turns = 1) {
    ovtest::write_all(tcp.b, b.data(), b.size());
    for (int k = 0; k < turns && c->fd >= 0; k++) kiv_cli_read(c);
  }
  // The process sends a push or close for client k.
  void to_client(int msgtype, const std::string &body, const cli_t *k) {
    header_t h = ovtest::make_header(msgtype, static_cast<int>(body.size()));
    h.clid = k->clid;
    const std::string msg = std::string(reinterpret_cast<const char *>(&h), sizeof h) + body;
    ovtest::write_all(far[static_cast<size_t>(s)], msg.data(), msg.size());
    readable(s);
  }
  // What the process's far end received, framed.
  std::vector<Frame> at_process(int wait_ms = 200) { return frames(drain(far[static_cast<size_t>(s)], nullptr, wait_ms)); }
  int s = -1;
};

TEST_F(KivWsRelay, MaskedFrameGoesToTheProcessAsReceived) {
  const std::string f = frame(true, 1, "hello");
  client_sends(f);
  const auto got = at_process();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].h.msgtype, WEBSOCKET_DATA);
  EXPECT_EQ(got[0].h.magic, OV_MAGIC);
  EXPECT_EQ(got[0].h.clid, c->clid);
  EXPECT_EQ(got[0].h.svci.len, 11) << "2 header, 4 mask, 5 data";
  EXPECT_EQ(got[0].body, f) << "frames are relayed unmasked never";
  EXPECT_EQ(spr[s].status, ST_RUNNING);
  EXPECT_NE(c->flags & CLI_PIPELINED_REQ, 0);
}

TEST_F(KivWsRelay, FragmentsAndControlFramesAreWholeMessages) {
  const std::string three = frame(false, 1, "ab") + frame(false, 0, "cd") + frame(true, 0, "ef");
  const std::string ping = frame(true, 9, "pi");
  // The fragments arrive over three reads: nothing leaves until the FIN frame.
  const size_t cut1 = 5, cut2 = 13;
  client_sends(three.substr(0, cut1));
  client_sends(three.substr(cut1, cut2 - cut1));
  EXPECT_TRUE(at_process(50).empty()) << "an incomplete message is held";
  client_sends(three.substr(cut2));
  auto got = at_process();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, three) << "three fragments, one packet";
  send(s, WEBSOCKET_REPLY, "", 200, spr[s].seqno);
  client_sends(ping);
  got = at_process();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, ping) << "a ping is relayed like data, not answered";
  EXPECT_EQ(drain(tcp.b, nullptr, 50), "");
}

TEST_F(KivWsRelay, SecondMessageOfOneReadWaitsForTheAcknowledgement) {
  const std::string a = frame(true, 1, "first"), b = frame(true, 1, "second!");
  client_sends(a + b);
  auto got = at_process();
  ASSERT_EQ(got.size(), 1u) << "one message in flight per client";
  EXPECT_EQ(got[0].body, a);
  ASSERT_NE(kiv_rare_of(c).ws_rhp, nullptr);
  // A read event while the first is in flight sends nothing more.
  kiv_cli_read(c);
  kiv_cli_read(c);
  EXPECT_TRUE(at_process(50).empty());
  send(s, WEBSOCKET_REPLY, "", 200, spr[s].seqno);
  EXPECT_EQ(spr[s].status, ST_READY);
  EXPECT_EQ(c->flags & CLI_PIPELINED_REQ, 0);
  EXPECT_EQ(c->status, ST_READY);
  kiv_cli_read(c);  // the event the acknowledgement injected
  got = at_process();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, b) << "the carried message goes out without a new read";
  EXPECT_EQ(kiv_rare_of(c).ws_rhp, nullptr);
}

// Bytes of a next message read behind a complete one need the connection's rare record: without
// memory for it the client is closed (as for any packet the read cannot make), no message of that
// read reaches the process half-carried, and the packet made for the bytes is given back (the
// sanitized build's leak check).
TEST_F(KivWsRelay, ReadAheadWithoutMemoryForItsRecordClosesTheClient) {
  if (!refuse_rare_makes(1)) GTEST_SKIP() << "the release build has no allocation seam";
  const std::string a = frame(true, 1, "first"), b = frame(true, 1, "second!");
  client_sends(a + b);
  EXPECT_EQ(rare_refusals_left(), 0) << "the read never tried to keep the bytes behind";
  EXPECT_LT(c->fd, 0) << "the client stays open with its read-ahead lost";
  bool eof = false;
  drain(tcp.b, &eof);
  EXPECT_TRUE(eof);
  EXPECT_EQ(kiv_rare_of(c).ws_rhp, nullptr);
  for (const Frame &f : at_process()) EXPECT_NE(f.h.msgtype, WEBSOCKET_DATA) << "a message went on after the failure";
}

TEST_F(KivWsRelay, LongFrameGrowsThePacket) {
  img.node->request_ring_buf_size = 16384;
  const std::string f = frame(true, 2, std::string(60000, 'z'));
  client_sends(f, 64);
  const auto got = at_process();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].h.svci.len, 60008);
  EXPECT_EQ(got[0].body, f);
}

TEST_F(KivWsRelay, OversizedOrClosedInputEndsTheConnection) {
  std::string huge = frame(true, 2, "");
  huge[1] = static_cast<char>(0x80 | 127);
  huge.insert(2, std::string("\x7f\xff\xff\xff\xff\xff\xff\xff", 8));
  client_sends(huge + "mask");
  bool eof = false;
  drain(tcp.b, &eof);
  EXPECT_TRUE(eof) << "a 64-bit length past any packet closes the client";
  EXPECT_LT(c->fd, 0);
  // The server process hears that the WebSocket ended.
  const auto got = at_process();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].h.msgtype, WEBSOCKET_CLOSE);
  EXPECT_EQ(got[0].h.svci.len, 0);
  EXPECT_EQ(spr[s].status, ST_READY) << "a 507 expects no answer";
}

TEST_F(KivWsRelay, PushesReachTheClientAndUnknownTargetsAreRefused) {
  to_client(WEBSOCKET_PUSH, "\x81\x03hey", c);
  EXPECT_EQ(drain(tcp.b), "\x81\x03hey");
  EXPECT_GE(c->fd, 0) << "a push does not end the WebSocket";
  header_t *hp = ovmsg_alloc(TPROC_KIV, WEBSOCKET_PUSH, 1, "test", OVMEM_HEADER);
  hp->svci.len = 1;
  hp->clid = kiv_make_clid(0, 0, cli_size + 5);
  EXPECT_EQ(websocket_reply_msg(s, hp), -1) << "slot outside the table";
  hp = ovmsg_alloc(TPROC_KIV, WEBSOCKET_PUSH, 1, "test", OVMEM_HEADER);
  hp->svci.len = 1;
  hp->clid = c->clid;
  c->clitype &= ~CLITYPE_WS_RELAYED;
  EXPECT_EQ(websocket_reply_msg(s, hp), -1) << "a slot that is no WebSocket gets no frames";
}

TEST_F(KivWsRelay, PushDuringALongWriteWaitsBehindIt) {
  // A reply larger than the socket takes in one go is being written when the push arrives.
  int small = 4096;
  setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string big(400000, 'R');
  header_t *reply = ovmsg_alloc(TPROC_KIV, WEBSOCKET_PUSH, static_cast<int>(big.size()), "test", OVMEM_HEADER);
  std::memcpy(reply + 1, big.data(), big.size());
  reply->svci.len = static_cast<int>(big.size());
  ready_for_send_to_cli(c, reply);
  ASSERT_NE(c->whp, nullptr) << "the write must still be in progress for this test";
  to_client(WEBSOCKET_PUSH, "PUSHED", c);
  std::string got;
  for (int k = 0; k < 2000 && got.size() < big.size() + 6; k++) {
    got += drain(tcp.b, nullptr, 5);
    if (c->whp != nullptr) cli_write_event_cb(c->ev, c);
  }
  ASSERT_EQ(got.size(), big.size() + 6);
  EXPECT_EQ(got.substr(0, big.size()), big) << "the earlier message is not cut";
  EXPECT_EQ(got.substr(big.size()), "PUSHED");
}

TEST_F(KivWsRelay, CloseFromTheProcess) {
  struct Case {
    int websocket_conn;
    std::string want;
  };
  const Case cases[] = {
      {1, std::string("\x88\x00", 2)},  // a dedicated connection: the 507 data is written, then the close
      {0, ""},          // otherwise the client is closed without the 507 data
  };
  std::vector<std::unique_ptr<TcpPair>> more;
  int peer = tcp.b;
  for (const Case &k : cases) {
    if (k.websocket_conn == 0) {
      // A new upgraded client on a fresh pair.
      more.push_back(std::make_unique<TcpPair>());
      const int i = cli_add_for_cli(1, more.back()->give(), CLIENT_HTTP, ST_READY, nullptr);
      ASSERT_GE(i, 0);
      c = &cli[i];
      c->protono = HTTP_PROTO_11;
      c->clitype |= CLITYPE_WS_RELAYED;
      kiv_cli_set_reader(c, KIV_READ_WS);
      c->svri = 0;
      peer = more.back()->b;
    }
    spr[s].websocket_conn = k.websocket_conn;
    if (k.websocket_conn == 1) {
      // A dedicated link is an engine's WebSocket-mode link, whose frames another reader cuts:
      // the close is handed to the relay as that reader would.
      header_t *hp = ovmsg_alloc(TPROC_KIV, WEBSOCKET_CLOSE, 2, "test", OVMEM_HEADER);
      std::memcpy(hp + 1, "\x88\x00", 2);
      hp->svci.len = 2;
      hp->clid = c->clid;
      websocket_reply_msg(s, hp);
    } else {
      to_client(WEBSOCKET_CLOSE, std::string("\x88\x00", 2), c);
    }
    bool eof = false;
    EXPECT_EQ(drain(peer, &eof), k.want) << "websocket_conn " << k.websocket_conn;
    EXPECT_TRUE(eof);
    EXPECT_TRUE(at_process(50).empty()) << "the handler does not echo the close back";
  }
}

// No process free: the message waits in the server queue, the client stops reading, and the
// process that comes free takes it the relay's way.
TEST_F(KivWsRelay, MessageWaitsInTheServerQueueForAProcess) {
  spr[s].status = ST_RUNNING;  // busy with another request
  const std::string f = frame(true, 1, "queued");
  client_sends(f);
  EXPECT_TRUE(at_process(50).empty());
  EXPECT_EQ(svr[0].qcount, 1);
  EXPECT_EQ(c->status, ST_QUEUED);
  EXPECT_NE(c->flags & CLI_PIPELINED_REQ, 0) << "reading waits for the acknowledgement";
  spr[s].status = ST_READY;
  kiv_spr_after_release(s, true);
  const auto got = at_process();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].h.msgtype, WEBSOCKET_DATA);
  EXPECT_EQ(got[0].body, f);
  EXPECT_EQ(svr[0].qcount, 0);
  EXPECT_EQ(spr[s].cindex, c->no);
  send(s, WEBSOCKET_REPLY, "", 200, spr[s].seqno);
  EXPECT_EQ(c->status, ST_READY);
  EXPECT_EQ(c->flags & CLI_PIPELINED_REQ, 0);
}

TEST_F(KivWsRelay, AFullQueueRefusesTheMessage) {
  spr[s].status = ST_RUNNING;
  _shmc.svr[0].maxqcount = 1;
  svr[0].qcount = 1;
  client_sends(frame(true, 1, "late"));
  EXPECT_EQ(svr[0].emaxcount, 1);
  EXPECT_LT(c->fd, 0) << "the reader closes the connection";
  EXPECT_TRUE(at_process(50).empty());
  svr[0].qcount = 0;
}

TEST_F(KivWsRelay, UpgradeRelayedFromTheProcessMakesARelayedWebSocket) {
  c->clitype &= ~CLITYPE_WS_RELAYED;
  c->svri = 0;
  bind_with_header(s, c, "/chat", "Upgrade: websocket");
  send(s, HTTP_REPLY, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", 101);
  EXPECT_EQ(drain(tcp.b), "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
  ASSERT_GE(c->fd, 0);
  EXPECT_EQ(spr[s].status, ST_READY);
  const std::string f = frame(true, 1, "after");
  client_sends(f);
  const auto got = at_process();
  ASSERT_EQ(got.size(), 1u) << "the client's next bytes are WebSocket frames for the server";
  EXPECT_EQ(got[0].h.msgtype, WEBSOCKET_DATA);
  EXPECT_EQ(got[0].body, f);
}

// ---- The 101 reply the handler builds ----

class KivWs101 : public Double {};

TEST_F(KivWs101, AcceptValueAndMissingKey) {
  struct Case {
    const char *key_line;  // null: no key header
    int type;
    int result;
    std::string want;
  };
  const Case cases[] = {
      {"sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==", 0, 1,
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"},
      {nullptr, 1, 1, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n"},
      {nullptr, 0, -1, ""},
      {"Sec-WebSocket-Key: ", 0, -1, ""},
  };
  for (const Case &k : cases) {
    c->rhp = request_packet("/push");
    if (k.key_line != nullptr) {
      std::string line = k.key_line;
      ASSERT_GE(parse_mime_header(c, line.data()), 0);
    }
    c->saved_rhp = c->rhp;
    c->rhp = nullptr;
    c->http_status = 200;
    EXPECT_EQ(send_http_101_switching(c, k.type), k.result) << (k.key_line ? k.key_line : "no key");
    EXPECT_EQ(drain(tcp.b, nullptr, 50), k.want);
    if (k.result < 0) {
      EXPECT_EQ(c->http_status, 400);
      ASSERT_NE(c->errmsg, nullptr);
      EXPECT_STREQ(c->errmsg, "[ERR-06002] Plugin WebSocket Error. (No Sec-WebSocket-Key)");
    } else {
      EXPECT_EQ(c->http_status, 101);
    }
    if (c->saved_rhp != nullptr) OVMEM_FREE(c->saved_rhp);
    c->saved_rhp = nullptr;
    if (c->errmsg != nullptr) OVMEM_FREE(c->errmsg);
    c->errmsg = nullptr;
  }
}

}  // namespace
