// Replies of a server-process double on their way to a real client slot.
#include "kiv/route/route_double.h"
#include "relay/kiv_relay.h"

namespace {

using namespace routetest;

constexpr char kHead[] = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n";

class KivRelayReply : public Double {};

TEST_F(KivRelayReply, PiecesAndFinalReplyReachTheClientInOrderAndReleaseTheProcess) {
  node_rules({rule(HDR_ADD_RESPONSE, "X-A", "1")});
  const int s = add_process(0, SVRTYPE_CGI);
  bind(s, c);
  send(s, HTTP_REPLY_PART, std::string(kHead) + "aaa");
  send(s, HTTP_REPLY_PART, "bbb");
  send(s, HTTP_REPLY_PART, "ccc");
  send(s, HTTP_REPLY, "");
  EXPECT_EQ(drain(tcp.b), "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 9\r\n\r\naaabbbccc")
      << "the rules run once, on the first piece";
  EXPECT_EQ(spr[s].status, ST_READY);
  EXPECT_EQ(spr[s].cindex, -1);
  EXPECT_EQ(spr[s].fclid, -1);
  EXPECT_EQ(c->nodespri, -1);
}

TEST_F(KivRelayReply, ErrorStatusBecomesAnErrorReplyThatClosesTheConnection) {
  const int s = add_process(0, SVRTYPE_CGI);
  bind(s, c);
  send(s, HTTP_REPLY, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404);
  bool eof = false;
  EXPECT_EQ(drain(tcp.b, &eof), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(eof) << "a 404 from a server is relayed as 2301, which ends the connection";
  EXPECT_EQ(spr[s].status, ST_READY);
}

TEST_F(KivRelayReply, HeaderBlockSplitAcrossPiecesIsEditedWhole) {
  node_rules({rule(HDR_SET_RESPONSE, "X-D", "new")});
  struct Case {
    std::vector<std::pair<int, std::string>> msgs;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{HTTP_REPLY_PART, "HTTP/1.1 200 OK\r\nX-D: a\r\nX-"}, {HTTP_REPLY_PART, "E: 1\r\n\r\nbo"}, {HTTP_REPLY, "dy"}},
       "HTTP/1.1 200 OK\r\nX-D: new\r\nX-E: 1\r\n\r\nbody"},
      {{{HTTP_REPLY_PART, "HTTP/1.1 200 OK\r\nX-D: a\r\n"}, {HTTP_REPLY_LAST, "\r\nbody"}},
       "HTTP/1.1 200 OK\r\nX-D: new\r\n\r\nbody"},
  };
  for (const Case &k : cases) {
    const int s = add_process(0, SVRTYPE_CGI);
    bind(s, c);
    for (const auto &[type, body] : k.msgs) send(s, type, body);
    EXPECT_EQ(drain(tcp.b), k.want);
    EXPECT_EQ(spr[s].status, ST_READY);
    spr_close(s);
    c->headers_applied = 0;
    c->status = ST_RUNNING;
  }
}

TEST_F(KivRelayReply, UnsolicitedRepliesAreDropped) {
  struct Case {
    int svrtype, handle, seqno;
    bool bound, closed;
  };
  const Case cases[] = {
      {SVRTYPE_CGI, 0, 7, false, false},  // no request in progress: dropped, connection kept
      {SVRTYPE_CGI, 1, 7, false, true},   // HandleUnsolicitedReplyFromServer 1 closes it
      {SVRTYPE_ZSV, 0, 8, true, true},    // a stale sequence number on an engine link closes it
  };
  for (const Case &k : cases) {
    img.node->handle_unsolicited_reply_from_server = k.handle;
    const int s = add_process(0, k.svrtype);
    if (k.bound) bind(s, c);
    spr[s].pcount = 1;
    send(s, HTTP_REPLY, kHead, 200, k.seqno);  // a closed slot releases its request itself
    EXPECT_EQ(drain(tcp.b, nullptr, 50), "") << "type " << k.svrtype;
    EXPECT_EQ(spr[s].fd < 0, k.closed) << "type " << k.svrtype << " handle " << k.handle;
    if (spr[s].fd >= 0) spr_close(s);
    if (k.bound && c->saved_rhp == nullptr) c->status = ST_RUNNING;
  }
}

TEST_F(KivRelayReply, ReleasedProcessTakesTheNextQueuedRequest) {
  const int s = add_process(0, SVRTYPE_CGI);
  bind(s, c);
  // A second client waits in the server queue with its request.
  TcpPair other;
  const int j = cli_add_for_cli(1, other.give(), CLIENT_HTTP, ST_RUNNING, nullptr);
  ASSERT_GE(j, 0);
  cli[j].clitype |= CLITYPE_HTTP;
  header_t *next = request_packet("/cgi/next");
  next->clid = cli[j].clid;
  next->seqno = 3;
  ASSERT_EQ(enqueue_svr_q_spri(0, next, j, -1, -1), 1);
  send(s, HTTP_REPLY, std::string(kHead) + "123456789");
  EXPECT_EQ(svr[0].head, nullptr) << "the entry left the queue";
  EXPECT_EQ(spr[s].status, ST_RUNNING);
  EXPECT_EQ(spr[s].cindex, j);
  EXPECT_EQ(spr[s].saved_rhp, next) << "the process keeps the request while it serves it";
  EXPECT_EQ(cli[j].status, ST_RUNNING);
  EXPECT_EQ(cli[j].nodespri & 0xffff, max_cindex + s);
  const auto got = frames(drain(far[static_cast<size_t>(s)]));
  ASSERT_EQ(got.size(), 1u) << "the queued request was written to the process";
  EXPECT_EQ(got[0].h.msgtype, HTTP_REQUEST);
  EXPECT_EQ(got[0].h.seqno, 3);
}

// What the manager's end of the link has received.
std::vector<header_t> manager_messages(int fd) {
  std::vector<header_t> out;
  for (const Frame &f : frames(drain(fd))) out.push_back(f.h);
  return out;
}

TEST_F(KivRelayReply, LastBusyProcessAnswersAPendingSuspend) {
  const int s = add_process(0, SVRTYPE_CGI);
  const int other = add_process(0, SVRTYPE_CGI);
  bind(s, c);
  svr[0].status = ST_BLOCKED;
  spr[other].status = ST_RUNNING;
  send(s, HTTP_REPLY, std::string(kHead) + "123456789");
  EXPECT_TRUE(manager_messages(mox.b).empty()) << "another process of the server is still busy";
  spr[other].status = ST_READY;
  c->status = ST_RUNNING;
  bind(s, c, 8);
  send(s, HTTP_REPLY, std::string(kHead) + "123456789", 200, 8);
  const auto got = manager_messages(mox.b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].msgtype, 1124);
}

TEST_F(KivRelayReply, IdleMaxProcZeroServerAsksForAutoStopNamingItsFirstSlot) {
  img.svrs[0].maxproc = 0;
  img.svrs[0].starti = 3;
  const int s = add_process(0, SVRTYPE_CGI);
  bind(s, c);
  send(s, HTTP_REPLY, std::string(kHead) + "123456789");
  const auto got = manager_messages(mox.b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].msgtype, AUTO_SPRDOWN);
  EXPECT_EQ(got[0].rcode, 0);
  EXPECT_EQ(got[0].svci.cd, 3) << "the server's first process slot, not the one that finished";
}

TEST_F(KivRelayReply, ReplyForAClosedClientIsDiscardedAndTheProcessReleased) {
  const int s = add_process(0, SVRTYPE_CGI);
  bind(s, c);
  spr[s].client_status = ST_CLIENT_ABEND;
  send(s, HTTP_REPLY_PART, std::string(kHead) + "aaa");
  send(s, HTTP_REPLY, "bbbccc");
  EXPECT_EQ(drain(tcp.b, nullptr, 50), "");
  EXPECT_EQ(spr[s].status, ST_READY);
  EXPECT_EQ(spr[s].cindex, -1);
}

TEST_F(KivRelayReply, WebSocketUpgradeAnswerMarksTheClient) {
  const int s = add_process(0, SVRTYPE_CGI);
  bind_with_header(s, c, "/chat/room", "Upgrade: WebSocket");
  send(s, HTTP_REPLY, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", 101);
  EXPECT_EQ(c->clitype & 0x100, 0x100u);
  EXPECT_STREQ(kiv_cli_context_path(c), "/chat/room");
}

TEST_F(KivRelayReply, FilteredHeaderLinesGoIntoTheEnginesReply) {
  const int s = add_process(0, SVRTYPE_ZSV);
  bind(s, c);
  send(s, FILTER_RESHDR, "X-Old: 1\r\n");
  send(s, FILTER_RESHDR, "X-Filter: yes\r\n");
  ASSERT_NE(c->hdrs_out, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(c->hdrs_out + 1), static_cast<size_t>(c->hdrs_out->svci.len)),
            "X-Filter: yes\r\n")
      << "a later block replaces the earlier one";
  send(s, HTTP_REPLY, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  const std::string out = drain(tcp.b);
  EXPECT_NE(out.find("\r\nX-Filter: yes\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("X-Old"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 2), "ok");
}

TEST_F(KivRelayReply, FilteredHeaderLinesWithoutAClientAreDropped) {
  // A slot with no request, and one whose client left: the block is freed (the leak check
  // fails otherwise) and no client's header block changes.
  const int idle = add_process(0, SVRTYPE_ZSV);
  send(idle, FILTER_RESHDR, "X-Filter: a\r\n");
  const int gone = add_process(0, SVRTYPE_ZSV);
  bind(gone, c);
  spr[gone].client_status = ST_CLIENT_END;
  send(gone, FILTER_RESHDR, "X-Filter: b\r\n");
  EXPECT_EQ(c->hdrs_out, nullptr);
}

TEST(KivReplyStatusLine, TakesOnlyALineEveryClientCanBeGiven) {
  struct Case {
    const char *text;
    int want;  // the line's length, 0 more text needed, -1 refused
    int status;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nX: 1\r\n\r\n", 17, 200},
      {"HTTP/1.0 404 Not Found\r\n", 24, 404},
      {"HTTP/1.1 599 \r\n", 15, 599},
      {"HTTP/1.1 100\r\n", 14, 100},                 // no reason phrase at all
      {"HTTP/1.1 204 a\treason\r\n", 23, 204},      // a tab inside the reason
      {"HTTP/1.1 600 Odd\r\n", -1, 0},               // past the classes HTTP defines
      {"HTTP/1.1 099 Low\r\n", -1, 0},
      {"HTTP/1.1 99 Low\r\n", -1, 0},                // two digits
      {"HTTP/1.1 1000 High\r\n", -1, 0},             // four digits
      {"HTTP/1.1 0200 OK\r\n", -1, 0},
      {"HTTP/1.1 abc Odd\r\n", -1, 0},
      {"HTTP/1.1  200 OK\r\n", -1, 0},               // two blanks: readers disagree on the status
      {"HTTP/1.1\t200 OK\r\n", -1, 0},
      {"HTTP/2.0 200 OK\r\n", -1, 0},
      {"http/1.1 200 OK\r\n", -1, 0},
      {"HTTP/1.1 200 OK\n", -1, 0},                  // bare LF
      {"HTTP/1.1 200 O\rK\r\n", -1, 0},              // bare CR inside the reason
      {"HTTP/1.1 200 O\x01K\r\n", -1, 0},
      {"HTTP/1.1 200OK\r\n", -1, 0},
      {"Content-Type: text/plain\r\n\r\n", -1, 0},  // a CGI-style head is no status line
      {"", 0, 0},
      {"HTT", 0, 0},
      {"HTTP/1.1 2", 0, 0},
      {"HTTP/1.1 200 OK", 0, 0},
      {"HTTP/1.1 200 OK\r", 0, 0},
  };
  for (const Case &k : cases) {
    int status = 0;
    const int got = kiv_reply_status_line(k.text, static_cast<int>(std::strlen(k.text)), &status);
    EXPECT_EQ(got, k.want) << k.text;
    if (k.want > 0) {
      EXPECT_EQ(status, k.status) << k.text;
    }
  }
}

TEST_F(KivRelayReply, BadStatusLineIsAnsweredBadGatewayAndTheRestDropped) {
  struct Case {
    std::vector<std::pair<int, std::string>> msgs;
  };
  const std::vector<Case> cases = {
      {{{HTTP_REPLY_PART, "HTTP/1.1 600 Odd\r\nContent-Type: text/plain\r\n\r\nsecret"}, {HTTP_REPLY_PART, "more"}, {HTTP_REPLY, "end"}}},
      {{{HTTP_REPLY_PART, "HTTP/1.1 99 Low\r\n\r\nsecret"}, {HTTP_REPLY, ""}}},
      {{{HTTP_REPLY_PART, "HTTP/1.1 1000 High\r\n\r\n"}, {HTTP_REPLY_PART, "secret"}, {HTTP_REPLY_LAST, "end"}}},
      {{{HTTP_REPLY_PART, "HTTP/1.1 abc\r\n\r\nsecret"}, {HTTP_REPLY, "end"}}},
      {{{HTTP_REPLY, "HTTP/1.1 600 Odd\r\nContent-Length: 6\r\n\r\nsecret"}}},  // the whole reply in one message
      {{{HTTP_REPLY_PART, "HTTP/1.1 6"}, {HTTP_REPLY_PART, "00 Odd\r\n\r\nsecret"}, {HTTP_REPLY, "end"}}},
      {{{HTTP_REPLY_PART, "HTTP/1.1 200 OK"}, {HTTP_REPLY, "\n\r\nsecret"}}},  // bare LF after a held start
      {{{HTTP_REPLY_PART, "Content-Type: text/plain\r\n\r\nsecret"}, {HTTP_REPLY, "end"}}},
  };
  // A 502 that keeps the connection: every case runs on the same one, which must stay open.
  img.node->keepalive_error_status_code[502 - 100] = 1;
  for (const Case &k : cases) {
    const int s = add_process(0, SVRTYPE_CGI);
    bind(s, c);
    for (const auto &[type, body] : k.msgs) send(s, type, body);
    bool eof = false;
    const std::string out = drain(tcp.b, &eof);
    const std::string first = k.msgs[0].second;
    EXPECT_FALSE(eof) << "the connection goes on after the 502: " << first;
    EXPECT_EQ(out.rfind("HTTP/1.1 502 ", 0), 0u) << first << "\n" << out;
    EXPECT_EQ(out.find("secret"), std::string::npos) << first << "\n" << out;
    EXPECT_EQ(out.find("end"), std::string::npos) << first << "\n" << out;
    EXPECT_EQ(out.find("HTTP/1.1 ", 1), std::string::npos) << "one reply only: " << out;
    EXPECT_EQ(spr[s].status, ST_READY) << "the process is released: " << first;
    EXPECT_EQ(c->reply_head, KIV_REPLY_HEAD_UNSEEN) << "the verdict ends with the reply";
    spr_close(s);
    c->headers_applied = 0;
    c->status = ST_RUNNING;
    ASSERT_GE(c->fd, 0);
  }
}

TEST_F(KivRelayReply, StatusLineSplitAcrossPiecesIsRelayedWhole) {
  const int s = add_process(0, SVRTYPE_CGI);
  bind(s, c);
  send(s, HTTP_REPLY_PART, "HTTP/1.1 2");
  send(s, HTTP_REPLY_PART, "00 OK\r\nContent-Length: 2\r\n\r\no");
  send(s, HTTP_REPLY, "k");
  EXPECT_EQ(drain(tcp.b), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(spr[s].status, ST_READY);
}

}  // namespace
