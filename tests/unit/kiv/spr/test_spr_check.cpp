// The periodic check of server-process links: keepalive pings of engine links and their answer,
// the close after unanswered pings, the engine time-out, request-level ping cycles over the
// engines, blocked processes whose client is gone, and the idle window of other processes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kiv/route/route_double.h"
#include "zsv/kiv_zsv.h"

namespace {

using namespace routetest;

// ---- The rules as tables ----

TEST(KivSprCheckRules, Keepalive) {
  struct Row {
    int since, nping, interval;
    spr_check_action action;
    int left;
  };
  const Row rows[] = {
      {100, 0, 0, SPR_CHECK_NEXT, 0},         // no interval: never pinged
      {29, 0, 30, SPR_CHECK_NEXT, 1},         // the rest counts toward the next check
      {30, 0, 30, SPR_CHECK_PING, 0},         // due at exactly the interval
      {31, 1, 30, SPR_CHECK_PING, 0},         // one unanswered: ping again
      {30, 2, 30, SPR_CHECK_NPING_LOST, 0},   // two unanswered: given up
      {10, 2, 30, SPR_CHECK_NEXT, 20},        // given up only when the next one is due
  };
  for (const Row &r : rows) {
    const spr_check_verdict v = spr_check_keepalive(1000, r.nping, r.interval, 1000 + r.since);
    EXPECT_EQ(v.action, r.action) << "since " << r.since << " nping " << r.nping;
    EXPECT_EQ(v.left, r.left) << "since " << r.since << " nping " << r.nping;
  }
}

TEST(KivSprCheckRules, EngineLink) {
  struct Row {
    const char *what;
    int status, clii, silence;
    spr_check_limits lim;
    spr_check_action action;
    int left;
  };
  const Row rows[] = {
      {"CPING waiting", OVST_CHECK_PING, 3, 4, {30, 60, 5}, SPR_CHECK_NEXT, 1},
      {"CPING lost", OVST_CHECK_PING, 3, 5, {30, 60, 5}, SPR_CHECK_CPING_LOST, 0},
      {"keepalive ping outstanding", OVST_CHECK_PING, -1, 30, {30, 60, 5}, SPR_CHECK_PING, 0},
      {"CPING off: keepalive rule", OVST_CHECK_PING, 3, 10, {30, 60, 0}, SPR_CHECK_NEXT, 20},
      {"running, silent", OVST_RUNNING, -1, 59, {30, 60, 5}, SPR_CHECK_NEXT, 1},
      {"running, silent exactly TimeOut", OVST_RUNNING, -1, 60, {30, 60, 5}, SPR_CHECK_TIMEOUT, 0},
      {"running never pinged", OVST_RUNNING, -1, 500, {30, 0, 5}, SPR_CHECK_NEXT, 0},
      {"ready, due", OVST_READY, -1, 30, {30, 60, 5}, SPR_CHECK_PING, 0},
      {"registered CQP link", OVST_REGISTERED, -1, 9, {10, 0, 0}, SPR_CHECK_NEXT, 1},
  };
  for (const Row &r : rows) {
    spr_t p{};
    p.status = r.status;
    p.request_level_ping_clii = r.clii;
    p.last_time = p.litime = p.lotime = 1000;
    const spr_check_verdict v = spr_check_engine_link(p, 1000 + r.silence, r.lim);
    EXPECT_EQ(v.action, r.action) << r.what;
    EXPECT_EQ(v.left, r.left) << r.what;
  }
}

TEST(KivSprCheckRules, IdleWindow) {
  struct Row {
    int silence, limit;
    spr_idle_action action;
    int next;
  };
  const Row rows[] = {
      {1000, 0, SPR_IDLE_NEXT, 0},    // no limit
      {7, 10, SPR_IDLE_NEXT, 3},
      {10, 10, SPR_IDLE_REARM, 0},
      {14, 10, SPR_IDLE_REARM, 0},    // limit + 4: only woken
      {15, 10, SPR_IDLE_CLOSE, 0},    // limit + 5: closed
  };
  for (const Row &r : rows) {
    int next = 0;
    EXPECT_EQ(spr_check_idle(r.silence, r.limit, &next), r.action) << r.silence;
    EXPECT_EQ(next, r.next) << r.silence;
  }
}

// ---- The check over real links ----

class KivSprCheck : public Double {
 protected:
  void SetUp() override {
    Double::SetUp();
    _spr_expire_time = 0;
    _timeout = 0;
  }
  void TearDown() override {
    // Engine groups go with their last link.
    for (int k = 0; k < spr_size; k++)
      if (spr[k].fd >= 0 && spr[k].svrtype == SVRTYPE_ZSV) spr_close(k);
    for (int e = 0; e < 2; e++) zsv_release_empty_group(0, e);
    _spr_expire_time = 0;
    _timeout = 0;
    img.node->timeout = 0;
    img.node->check_ping_timeout_status = 0;
    Double::TearDown();
  }
  // Server svri becomes a READY server of the given type over slots first .. last.
  svr_info_t &server(int svri, int svrtype, int first, int last) {
    svr_info_t &v = img.svrs[static_cast<size_t>(svri)];
    v.svrtype = svrtype;
    v.starti = first;
    v.endi = last;
    v.maxproc = 4;
    svr[svri].svrtype = svrtype;
    svr[svri].status = OVST_READY;
    return v;
  }
  // The messages the far end of slot s got, headers in host order.
  std::vector<Frame> got(int s) {
    auto fs = frames(drain(far[static_cast<size_t>(s)], nullptr, 50));
    if (spr_wire_is_network_order(spr[s]))
      for (Frame &f : fs) _ovntoh_header(&f.h, &f.h);
    return fs;
  }
  // A sweep at time t, as the loop's timer runs it.
  void sweep(time_t t) {
    _current_time = t;
    _chk_spr(t);
  }
};

TEST_F(KivSprCheck, IdleEngineLinkIsPingedAnsweredAndClosedAfterTwoUnansweredPings) {
  server(0, SVRTYPE_ZSV, 0, 3).keep_alive_timeout = 30;
  const int s = add_process(0, SVRTYPE_ZSV);
  spr[s].last_time = 5000;

  sweep(5029);
  EXPECT_TRUE(got(s).empty()) << "not due before the interval";
  EXPECT_EQ(_timeout, 1) << "the loop wakes when the ping is due";

  sweep(5030);
  auto fs = got(s);
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].h.msgtype, NPING);
  EXPECT_EQ(fs[0].h.svci.len, 0);
  EXPECT_EQ(spr[s].status, OVST_CHECK_PING);

  send(s, ovmsg_reply_ok(NPING), "");
  EXPECT_EQ(spr[s].status, OVST_READY) << "the answer puts the link back to READY";
  EXPECT_EQ(spr[s].nping_cnt, 0);

  sweep(5060);
  EXPECT_EQ(got(s).size(), 1u) << "second ping";
  sweep(5090);
  EXPECT_EQ(got(s).size(), 1u) << "third ping, the second unanswered in a row";
  EXPECT_GE(spr[s].fd, 0);
  sweep(5120);
  EXPECT_LT(spr[s].fd, 0) << "closed when the third interval expires without answers";
}

// The silent link is closed in the same check that pings the others: they wait for their answer
// and the server must not count as left without links.
TEST_F(KivSprCheck, ClosingASilentLinkKeepsTheServerWhileOthersAwaitTheirPingAnswer) {
  server(0, SVRTYPE_ZSV, 0, 3).keep_alive_timeout = 2;
  const int live = add_process(0, SVRTYPE_ZSV);
  const int mute = add_process(0, SVRTYPE_ZSV);
  spr[live].last_time = spr[mute].last_time = 5000;
  spr[mute].nping_cnt = 2;
  sweep(5002);
  EXPECT_LT(spr[mute].fd, 0);
  EXPECT_EQ(spr[live].status, OVST_CHECK_PING);
  EXPECT_EQ(svr[0].status, OVST_READY);
  send(live, ovmsg_reply_ok(NPING), "");
  sweep(5004);
  EXPECT_EQ(got(live).size(), 2u) << "the live link is pinged on";
}

TEST_F(KivSprCheck, DueCheckOnlyShortensTheLoopWait) {
  server(0, SVRTYPE_ZSV, 0, 3).keep_alive_timeout = 30;
  const int s = add_process(0, SVRTYPE_ZSV);
  spr[s].last_time = 0;
  _spr_expire_time = 5010;
  _timeout = 60;
  sweep(5000);
  EXPECT_TRUE(got(s).empty()) << "a check that is not due sends nothing";
  EXPECT_EQ(_timeout, 10);
}

TEST_F(KivSprCheck, NoLinkOpenLeavesTheLoopWaitAlone) {
  server(0, SVRTYPE_ZSV, 0, 3).keep_alive_timeout = 30;
  _timeout = 60;
  sweep(5000);
  EXPECT_EQ(_timeout, 60);
  EXPECT_EQ(_spr_expire_time, 0);
}

TEST_F(KivSprCheck, RunningEngineRequestSilentForTimeOutIsClosedAndItsClientAnswered) {
  server(0, SVRTYPE_ZSV, 0, 3).timeout = 20;
  const int s = add_process(0, SVRTYPE_ZSV);
  bind(s, c);
  c->seqno = 7;
  spr[s].client_status = OVST_CLIENT_CONNECT;
  spr[s].msgtype = HTTP_REQUEST;
  spr[s].litime = spr[s].lotime = 5000;
  sweep(5019);
  EXPECT_GE(spr[s].fd, 0);
  EXPECT_TRUE(got(s).empty()) << "a running link gets no keepalive ping";
  sweep(5020);
  EXPECT_LT(spr[s].fd, 0) << "silence of exactly TimeOut closes";
  EXPECT_NE(drain(tcp.b).find(" 500 "), std::string::npos) << "the client gets an error reply";
}

// Two engines (links 0-1 of engine 0, links 2-4 of engine 1), RequestLevelPing with one retry:
// a request whose pings go unanswered is pinged on the other engine, then in a second cycle over
// both, and then fails with the failure status.
TEST_F(KivSprCheck, RequestLevelPingCyclesOverTheEnginesThenFails) {
  svr_info_t &v = server(0, SVRTYPE_ZSV, 0, 4);
  v.request_level_ping = 1;
  v.request_level_ping_timeout = 5;
  v.request_level_ping_retry_count = 1;
  const int engine_of[5] = {0, 0, 1, 1, 1};
  int link[5];
  for (int k = 0; k < 5; k++) {
    link[k] = add_process(0, SVRTYPE_ZSV);
    spr[link[k]].zengineno = engine_of[k];
    spr[link[k]].last_time = 5000;
    ASSERT_EQ(zsv_join_group(0, link[k], engine_of[k], -1), 1);
  }
  ASSERT_EQ(svr[0].grp_spr_count, 2);
  c->svri = 0;
  c->svrtype = SVRTYPE_ZSV;
  c->clitype = CLITYPE_HTTP;
  EXPECT_EQ(kiv_rare_of(c).rlping, nullptr) << "a client never pinged for holds no ping record";
  header_t *rq = request_packet("/app/x");
  rq->seqno = 9;
  // As the dispatch leaves it: the first link pinged, the request queued for it.
  ASSERT_EQ(request_level_ping_msg(link[0], c->no, 9), 1);
  ASSERT_EQ(enqueue_svr_q_spri(0, rq, c->no, -1, link[0]), 1);
  EXPECT_EQ(spr[link[0]].status, OVST_CHECK_PING);
  auto fs = got(link[0]);
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].h.msgtype, NPING);

  // The link holding the ping now; the queued request is bound to it.
  auto pinged = [&]() {
    int holder = -1;
    for (int k : link) {
      if (spr[k].fd >= 0 && spr[k].status == OVST_CHECK_PING) holder = k;
    }
    if (holder >= 0) {
      EXPECT_EQ(got(holder).size(), 1u) << "a CPING went out on link " << holder;
    }
    return holder;
  };
  sweep(5004);
  EXPECT_GE(spr[link[0]].fd, 0) << "still within RequestLevelPingTimeout";
  sweep(5005);
  EXPECT_LT(spr[link[0]].fd, 0) << "the silent link is closed";
  int now_pinged = pinged();
  ASSERT_GE(now_pinged, 0);
  EXPECT_EQ(spr[now_pinged].zengineno, 1) << "the other engine is tried";
  ASSERT_NE(svr[0].head, nullptr);
  EXPECT_EQ(svr[0].head->spri, now_pinged);

  sweep(5010);
  now_pinged = pinged();
  ASSERT_GE(now_pinged, 0) << "a second cycle starts over the engines";
  EXPECT_EQ(spr[now_pinged].zengineno, 0);
  EXPECT_EQ(kiv_rlping_of(c).request_level_ping_retry_count, 1);

  sweep(5015);
  now_pinged = pinged();
  ASSERT_GE(now_pinged, 0);
  EXPECT_EQ(spr[now_pinged].zengineno, 1);

  img.node->check_ping_timeout_status = -1;
  sweep(5020);
  const std::string reply = drain(tcp.b);
  EXPECT_NE(reply.find(" 503 "), std::string::npos) << reply;
  EXPECT_EQ(svr[0].head, nullptr) << "the request left the queue";
  EXPECT_GE(spr[link[4]].fd, 0) << "the engine's untried link stays";
}

// The engines a request was pinged on are kept in the client's rare record: without memory for it
// no ping goes out, the client is answered 500 and the link stays as it was.
TEST_F(KivSprCheck, RequestLevelPingWithoutMemoryForTheClientsRecordAnswers500) {
  if (!refuse_rare_makes(0)) GTEST_SKIP() << "the release build has no allocation seam";
  svr_info_t &v = server(0, SVRTYPE_ZSV, 0, 1);
  v.request_level_ping = 1;
  v.request_level_ping_timeout = 5;
  const int link = add_process(0, SVRTYPE_ZSV);
  spr[link].zengineno = 0;
  spr[link].last_time = 5000;
  ASSERT_EQ(zsv_join_group(0, link, 0, -1), 1);
  c->svri = 0;
  c->svrtype = SVRTYPE_ZSV;
  c->clitype = CLITYPE_HTTP;
  c->protono = HTTP_PROTO_11;
  const int status = spr[link].status;
  ASSERT_EQ(c->rare, nullptr);
  refuse_rare_makes(1);
  EXPECT_EQ(request_level_ping_msg(link, c->no, 9), -1);
  EXPECT_EQ(rare_refusals_left(), 0) << "the client's record was never asked for";
  EXPECT_TRUE(got(link).empty()) << "a ping went out for a client that cannot keep its engines";
  EXPECT_EQ(spr[link].status, status);
  EXPECT_EQ(kiv_rare_of(c).rlping, nullptr);
  const std::string reply = drain(tcp.b);
  EXPECT_EQ(reply.rfind("HTTP/1.1 500", 0), 0u) << reply;
}

TEST_F(KivSprCheck, ProcessBlockedOnAClosedClientIsResumedAtOnce) {
  server(0, SVRTYPE_CGI, 0, 3);
  const int s = add_process(0, SVRTYPE_CGI);
  bind(s, c);
  connectionCloseWithCaller(c, 0);
  spr[s].status = OVST_RUNNING;  // as the flow brake keeps it while blocked
  spr[s].cindex = c->no;
  kiv_spr_row(s)->client_status = OVST_BLOCKED;
  sweep(5000);
  EXPECT_EQ(spr[s].status, OVST_CLIENT_ABEND);
  EXPECT_EQ(spr[s].client_status, OVST_CLIENT_ABEND);
  EXPECT_EQ(kiv_spr_row(s)->client_status, OVST_CLIENT_ABEND);
}

TEST_F(KivSprCheck, ProcessBlockedOnALiveClientWaitsUntilTheClientIsSilentTooLong) {
  server(0, SVRTYPE_CGI, 0, 3);
  img.node->timeout = 30;
  const int s = add_process(0, SVRTYPE_CGI);
  bind(s, c);
  c->litime = c->lotime = 5000;
  kiv_spr_row(s)->client_status = OVST_BLOCKED;
  sweep(5029);
  EXPECT_EQ(spr[s].status, OVST_RUNNING);
  EXPECT_GE(c->fd, 0);
  sweep(5030);
  EXPECT_LT(c->fd, 0) << "the silent client is closed";
  EXPECT_NE(spr[s].status, OVST_RUNNING) << "the process is let go";
}

TEST_F(KivSprCheck, IdleRequestIsWokenFirstAndClosedFiveSecondsPastItsTimeOut) {
  server(0, SVRTYPE_CGI, 0, 3);
  img.node->timeout = 10;
  const int s = add_process(0, SVRTYPE_CGI);
  spr[s].status = OVST_RUNNING;
  spr[s].client_status = OVST_CLIENT_END;
  spr[s].litime = spr[s].lotime = 5000;
  kiv_spr_row(s)->status = OVST_RUNNING;
  sweep(5014);
  EXPECT_GE(spr[s].fd, 0) << "limit + 4: only woken";
  EXPECT_LE(_spr_expire_time, 5014) << "and looked at again on the next call";
  sweep(5015);
  EXPECT_LT(spr[s].fd, 0) << "limit + 5: closed";
}

TEST_F(KivSprCheck, IdleFilterProcessIsKilled) {
  server(0, SVRTYPE_FILTER, 0, 3);
  img.node->timeout = 10;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  const int s = add_process(0, SVRTYPE_FILTER);
  spr[s].pid = child;
  spr[s].status = OVST_RUNNING;
  spr[s].client_status = OVST_CLIENT_ABEND;
  spr[s].litime = spr[s].lotime = 5000;
  kiv_spr_row(s)->status = OVST_RUNNING;
  sweep(5015);
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  EXPECT_EQ(spr[s].pid, -1);
  EXPECT_EQ(spr[s].status, OVST_UNREGISTERED);
  EXPECT_GE(spr[s].fd, 0) << "the link ends when the process's socket closes";
}

TEST_F(KivSprCheck, IdleFilterSlotWithoutARealPidSignalsNothing) {
  server(0, SVRTYPE_FILTER, 0, 3);
  img.node->timeout = 10;
  const int s = add_process(0, SVRTYPE_FILTER);
  spr[s].pid = 0;  // kill(0, ...) would reach this whole process group
  spr[s].status = OVST_RUNNING;
  spr[s].client_status = OVST_CLIENT_ABEND;
  spr[s].litime = spr[s].lotime = 5000;
  kiv_spr_row(s)->status = OVST_RUNNING;
  sweep(5015);
  EXPECT_EQ(spr[s].status, OVST_UNREGISTERED);
}

}  // namespace
