// Replies of a server-process double on their way to a real client slot.
#include "kiv/route/route_double.h"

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

}  // namespace
