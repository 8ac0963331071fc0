// The server queue: priority order with one arrival-order choice in eleven, the priority mark,
// slot- and engine-bound entries, the counters in step with the statistics rows, and removal
// of a client's entry.
#include <cstring>
#include <vector>

#include "kiv/core/kiv_tables_fixture.h"
#include "ovmsg.h"
#include "ovsvrtype.h"
#include "spr/kiv_spr.h"

namespace {

class SvrQueue : public kivtest::Tables {
 protected:
  void SetUp() override {
    Tables::SetUp();
    img.node->maxsprs = 8;
    svr_info_t &a = img.add_server(SVRTYPE_CGI);
    strcpy(a.name, "cgi");
    a.starti = 0;
    a.endi = 7;
    svr_info_t &z = img.add_server(SVRTYPE_ZSV);
    strcpy(z.name, "zsv");
    for (int prio : {50, 60, 70, 90}) {
      svc_info_t v{};
      v.priority = prio;
      v.svri = 0;
      img.svcs.push_back(v);
    }
    svc_rows.assign(img.svcs.size(), svc_stat_t{});
    img.publish();
    _shms.svc = svc_rows.data();
    start_svci = 0;
    ASSERT_EQ(init_svr(), 1);
    ASSERT_EQ(init_spr(), 1);
    ASSERT_EQ(init_cli(8), 1);
    kiv_svr_queue_reset_fairness();
  }
  void TearDown() override {
    for (int k = 0; k < 2; k++)
      while (svr[k].head != nullptr) drop(dequeue_svr_sq(k));
    Tables::TearDown();
  }
  std::vector<svc_stat_t> svc_rows;
  static int svc_of(int prio) { return prio == 50 ? 0 : prio == 60 ? 1 : prio == 70 ? 2 : 3; }
  // Queues a request of priority prio for client c (seqno = c) and slot s.
  void put(int svri, int prio, int c, int s = -1) {
    header_t *hp = ovmsg_alloc(TPROC_KIV, HTTP_REQUEST, 0, "test", OVMEM_HEADER);
    hp->seqno = c;
    ASSERT_EQ(enqueue_svr_q_spri(svri, hp, c, svc_of(prio), s), 1);
  }
  static void drop(smsg_t *e) {
    if (e == nullptr) return;
    OVMEM_FREE(e->hp);
    free_smsg(e);
  }
  // The client index of the entry slot s takes, -1 none.
  int take(int svri, int s) {
    smsg_t *e = dequeue_svr_q(svri, s);
    const int c = e != nullptr ? e->cindex : -1;
    drop(e);
    return c;
  }
};

TEST_F(SvrQueue, PriorityOrderWithEveryEleventhChoiceInArrivalOrder) {
  put(0, 50, 0);
  put(0, 70, 1);
  put(0, 70, 2);
  put(0, 90, 3);
  EXPECT_EQ(svr[0].fprio, -1);
  EXPECT_EQ(take(0, 0), 3);
  EXPECT_EQ(take(0, 0), 1) << "among equal priorities the earliest";
  EXPECT_EQ(take(0, 0), 2);
  EXPECT_EQ(take(0, 0), 0);
  // Six more choices bring the round to ten; the eleventh follows arrival.
  for (int k = 0; k < 3; k++) {
    put(0, 50, 4);
    put(0, 90, 5);
    EXPECT_EQ(take(0, 0), 5);
    EXPECT_EQ(take(0, 0), 4);
  }
  put(0, 50, 6);
  put(0, 90, 7);
  EXPECT_EQ(take(0, 0), 6) << "the eleventh choice follows arrival";
  EXPECT_EQ(take(0, 0), 7) << "a new round";
}

TEST_F(SvrQueue, PriorityMarkFollowsTheEntries) {
  EXPECT_EQ(svr[0].fprio, 50);
  put(0, 60, 0);
  put(0, 60, 1);
  EXPECT_EQ(svr[0].fprio, 60);
  put(0, 70, 2);
  EXPECT_EQ(svr[0].fprio, -1);
  drop(dequeue_svr_sq(0));
  EXPECT_EQ(svr[0].fprio, -1) << "two left sharing 60 and 70: still mixed";
  drop(dequeue_svr_sq(0));
  EXPECT_EQ(svr[0].fprio, 70) << "one left: its priority";
  drop(dequeue_svr_sq(0));
  EXPECT_EQ(svr[0].fprio, 50);
}

TEST_F(SvrQueue, SlotBoundEntriesWaitForTheirSlot) {
  put(0, 50, 0, 4);
  put(0, 50, 1);
  EXPECT_EQ(take(0, 5), 1) << "slot 5 skips the entry bound to slot 4";
  EXPECT_EQ(take(0, 5), -1);
  EXPECT_EQ(take(0, 4), 0);
}

TEST_F(SvrQueue, EngineConnectionsTakeTheirEngineOrAny) {
  spr[2].zengineno = 2;
  cli[0].zengineno = 3;
  put(1, 50, 0);
  cli[1].zengineno = -1;
  put(1, 50, 1);
  EXPECT_EQ(take(1, 2), 1) << "engine 2 skips the request bound to engine 3";
  EXPECT_EQ(reset_zengineno_svr_q(1, 3), 1);
  EXPECT_EQ(take(1, 2), 0) << "once the stickiness is dropped, any engine";
}

TEST_F(SvrQueue, CountersAndClientStateStayInStep) {
  spr[3].status = OVST_CHECK_PING;
  put(0, 50, 0);
  put(0, 60, 1, 3);
  EXPECT_EQ(cli[0].status, OVST_QUEUED);
  EXPECT_EQ(cli[0].svri, 0);
  EXPECT_EQ(svr[0].qcount, 2);
  EXPECT_EQ(img.svr_rows[0].qcount, 2u);
  EXPECT_EQ(svr[0].asqcount, 1) << "a request waiting for a pinged slot is not counted";
  EXPECT_EQ(svc_rows[1].cqcount, 1u);
  EXPECT_EQ(svc_rows[1].qcount, 0u) << "nor counted as queued for its service";
  smsg_t *e = dequeue_svr_iq(0, 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->cindex, 1);
  drop(e);
  EXPECT_EQ(dequeue_svr_iq(0, 7), nullptr) << "a client with no entry";
  EXPECT_EQ(svr[0].qcount, 1);
  EXPECT_EQ(img.svr_rows[0].qcount, 1u);
  EXPECT_EQ(svc_rows[1].cqcount, 0u);
}

TEST_F(SvrQueue, EmptyQueuesAreLoggedAndAnswerNone) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(dequeue_svr_q(0, 0), nullptr);
  EXPECT_EQ(dequeue_svr_sq(0), nullptr);
  EXPECT_EQ(change_spri_svr_q(0, 0, 0, 1), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("KIV-00230"), std::string::npos) << out;
  EXPECT_NE(out.find("KIV-00232"), std::string::npos) << out;
  EXPECT_NE(out.find("KIV-00470"), std::string::npos) << out;
}

TEST_F(SvrQueue, ServiceTimesCarryMicroseconds) {
  struct Row {
    timeval a, b, sum;
  } rows[] = {
      {{0, 900000}, {0, 200000}, {1, 100000}},
      {{1, 999999}, {0, 1}, {2, 0}},
      {{2, 0}, {0, 0}, {2, 0}},
  };
  for (const Row &r : rows) {
    timeval t = r.a;
    kiv_time_add(&t, r.b);
    EXPECT_EQ(t.tv_sec, r.sum.tv_sec);
    EXPECT_EQ(t.tv_usec, r.sum.tv_usec);
  }
  const timeval d = kiv_elapsed({5, 800000}, {7, 100000});
  EXPECT_EQ(d.tv_sec, 1);
  EXPECT_EQ(d.tv_usec, 300000);
}

TEST_F(SvrQueue, TheSweepPurgesTheHeadsThatWaitedKivQTimeOutAndCountsThem) {
  img.node->kivq_timeout = 10;
  ASSERT_TRUE(spr_queue_sweep_wanted());
  put(0, 50, 0);
  put(0, 50, 1);
  svr[0].head->stime.tv_sec -= 11;  // the first came 11 s ago, the second just now
  const int maxspri = _maxspri, timeout = _timeout;
  _maxspri = 0;
  _timeout = 0;
  testing::internal::CaptureStdout();
  spr_queue_sweep(time(nullptr));
  const std::string out = testing::internal::GetCapturedStdout();
  _maxspri = maxspri;
  const int next = _timeout;
  _timeout = timeout;
  EXPECT_NE(out.find("[KIV-00222] KIV queue timeout. Purged server queue. name=cgi"), std::string::npos) << out;
  EXPECT_EQ(svr[0].qpcount, 1);
  EXPECT_EQ(img.svr_rows[0].qpcount, 1u);
  ASSERT_NE(svr[0].head, nullptr);
  EXPECT_EQ(svr[0].head->cindex, 1) << "the younger entry stays";
  EXPECT_GE(next, 9) << "the next look comes when the younger one is due";
  EXPECT_LE(next, 10);
  img.node->kivq_timeout = 0;
  EXPECT_FALSE(spr_queue_sweep_wanted()) << "no KivQTimeOut, no timer";
}

TEST(QueueSweep, AgeCountsWholeSecondsByTheMicroseconds) {
  struct Case {
    long now_sec, now_usec, sec, usec, age;
  };
  const Case cases[] = {
      {110, 500000, 100, 400000, 10},
      {110, 300000, 100, 400000, 9},
      {110, 400000, 100, 400000, 10},
      {100, 0, 100, 999999, -1},
  };
  for (const Case &k : cases) EXPECT_EQ(kiv_queue_age(k.now_sec, k.now_usec, k.sec, k.usec), k.age) << k.now_usec;
}

}  // namespace
