// The choice of a server process over hand-made slot tables: first available and round robin,
// a process idle in every running handler, session affinity, engine stickiness, engine groups
// with their thresholds, further connections, and the on-demand start after ASQCount requests.
#include <cstring>
#include <vector>

#include "http_hdr.h"
#include "kiv/core/kiv_tables_fixture.h"
#include "ovmsg.h"
#include "ovsvrtype.h"
#include "spr/kiv_spr.h"

namespace {

// Each handler has 14 rows: slots 0 to 7 are the processes' first connections and 8 to 13 the
// further ones. The fixture keeps rows for two handlers.
constexpr int kSlots = 8, kCpc = 6, kRows = kSlots + kCpc;

class Sched : public kivtest::Tables {
 protected:
  // Server 0 gets slots 0 to 3 and server 1 slots 4 to 7. Handler k is tprocs[2 + k], and curkiv
  // stays 1 until a test raises it. tprocs must not grow once its data pointer is stored in _shms.
  void SetUp() override {
    Tables::SetUp();
    img.node->maxsprs = kSlots;
    img.node->totalcpc = kCpc;
    img.node->kiv = 2;
    img.node->curkiv = 1;
    svr_info_t &a = img.add_server(SVRTYPE_CGI);
    strcpy(a.name, "cgi");
    a.starti = 0;
    a.endi = 3;
    a.svrcpc = 1;
    a.cpc_starti = -1;
    a.maxproc = 4;
    svr_info_t &z = img.add_server(SVRTYPE_ZSV);
    strcpy(z.name, "zsv");
    z.starti = 4;
    z.endi = 7;
    z.cpc_starti = -1;
    img.spr_rows.resize(2 * kRows);
    img.publish();
    tprocs.assign(8, tproc_stat_t{});
    tprocs[2].status = tprocs[3].status = 1;
    _shms.tproc = tprocs.data();
    ASSERT_EQ(init_svr(), 1);
    ASSERT_EQ(init_spr(), 1);
    ASSERT_EQ(init_cli(4), 1);
    for (int s = 0; s < kRows; s++) {
      spr[s].svri = s < 4 ? 0 : 1;
      spr[s].svrtype = s < 4 ? SVRTYPE_CGI : SVRTYPE_ZSV;
    }
  }
  // The groups and their slot lists live in the fixture's own vectors, so the pointers to them are
  // cut before the base teardown runs, which must not come across memory it does not own.
  void TearDown() override {
    for (auto &g : groups) g.spri = nullptr;
    for (int k = 0; k < 2; k++) svr[k].grp_spr_head = svr[k].grp_spr_tail = svr[k].prev_sched_grp = nullptr;
    Tables::TearDown();
  }
  void ready(std::initializer_list<int> slots) {
    for (int s : slots) spr[s].status = img.spr_rows[s].status = OVST_READY;
  }
  // The other handler's row of slot s.
  spr_stat_t &peer_row(int s) { return img.spr_rows[kRows + s]; }
  // Engine groups of the ZSV server: one per entry list, engine numbers 10, 11, ...
  void make_groups(const std::vector<std::vector<int>> &lists, const std::vector<int> &thresholds) {
    // The groups point into entries and at one another. The lists are copied because the argument
    // may be a temporary, and both vectors have their full size before an address is taken. A
    // negative entry is an empty place, included in maxindex but not in count.
    groups.assign(lists.size(), grp_spr_t{});
    entries = lists;
    for (size_t k = 0; k < lists.size(); k++) {
      grp_spr_t &g = groups[k];
      g.zengineno = 10 + static_cast<int>(k);
      g.maxindex = static_cast<int>(lists[k].size());
      g.spri = entries[k].data();
      g.count = 0;
      for (int s : lists[k]) g.count += s >= 0;
      g.threshold = thresholds[k];
      g.prev_sched_index = -1;
      g.next = k + 1 < lists.size() ? &groups[k + 1] : nullptr;
    }
    svr[1].grp_spr_head = &groups.front();
    svr[1].grp_spr_tail = &groups.back();
    svr[1].grp_spr_count = static_cast<int>(groups.size());
  }
  std::vector<tproc_stat_t> tprocs;
  std::vector<grp_spr_t> groups;
  std::vector<std::vector<int>> entries;
};

// Both modes share the cursor: the last first-available choice was 1, so round robin goes on at 2,
// then passes 3 and 0, which are not READY, and comes back to 1.
TEST_F(Sched, FirstAvailableTakesTheLowestReadySlotRoundRobinRotates) {
  ready({1, 2});
  img.svrs[0].schedule = 1;
  EXPECT_EQ(spr_schedule(-1, 0), 1);
  EXPECT_EQ(spr_schedule(-1, 0), 1) << "FA starts at the first slot every time";
  img.svrs[0].schedule = 0;
  EXPECT_EQ(spr_schedule(-1, 0), 2) << "RR continues after the previous choice";
  EXPECT_EQ(spr_schedule(-1, 0), 1) << "and wraps";
  spr[1].status = spr[2].status = OVST_RUNNING;
  EXPECT_EQ(spr_schedule(-1, 0), -1) << "nothing READY: the request waits";
}

// READY here is not enough: a slot that is also idle in the other running handler is preferred. If
// there is none, the first slot READY here is taken and the request does not wait.
TEST_F(Sched, WithTwoHandlersAProcessBusyInTheOtherIsSkipped) {
  img.node->curkiv = 2;
  img.svrs[0].schedule = 1;
  ready({0, 1});
  peer_row(0).status = OVST_RUNNING;
  peer_row(1).status = OVST_READY;
  EXPECT_EQ(spr_schedule(-1, 0), 1) << "slot 0 is busy in handler 1";
  peer_row(1).status = OVST_RUNNING;
  EXPECT_EQ(spr_schedule(-1, 0), 0) << "busy everywhere: the first READY here";
  tprocs[3].status = 0;
  peer_row(0).status = OVST_RUNNING;
  EXPECT_EQ(spr_schedule(-1, 0), 0) << "a handler that does not run does not count";
}

TEST_F(Sched, SessionAffinityWaitsForItsProcess) {
  img.svrs[0].schedule = 1;
  svr[0].svrtype = SVRTYPE_WEBSTD;
  ready({0, 2});
  cli_t &c = cli[0];
  c.rhp = ovmsg_alloc(TPROC_KIV, HTTP_REQUEST, static_cast<int>(sizeof(http_hdr)), "test", OVMEM_HEADER);
  ASSERT_NE(c.rhp, nullptr);
  session_id_t &sid = reinterpret_cast<http_hdr *>(c.rhp + 1)->sid;
  sid.node_kivno = 0;
  struct Row {
    int spri, status, want;
  } rows[] = {
      {2, OVST_READY, 2},      // its process is free
      {2, OVST_BLOCKED, -1},   // waits although slot 0 is idle
      {2, OVST_NOT_READY, 0},  // gone: any process
      {9, OVST_READY, 0},      // not one of the server's slots
  };
  for (const Row &r : rows) {
    sid.spri = r.spri;
    // Slot 9 is inside the table of 14, so it really is set READY, yet it lies outside the
    // server's 0 to 3 and slot 0 is chosen.
    if (r.spri < kRows) spr[r.spri].status = r.status;
    EXPECT_EQ(spr_schedule(0, 0), r.want) << "session slot " << r.spri << " status " << r.status;
    if (r.spri < kRows) spr[r.spri].status = OVST_READY;
  }
  OVMEM_FREE(c.rhp);
  c.rhp = nullptr;
}

// Engine 10 has slots 4 and 5, engine 11 slots 6 and 7. A busy engine keeps the client bound and
// waiting. Flexible routing, or an engine whose connections are all NOT_READY, releases it, and
// zengineno then becomes -1.
TEST_F(Sched, StickyEngineWaitsOrIsRerouted) {
  img.svrs[1].schedule = 1;
  make_groups({{4, 5}, {6, 7}}, {-1, -1});
  ready({4, 5, 6, 7});
  cli_t &c = cli[0];
  c.zengineno = 11;
  EXPECT_EQ(spr_schedule(0, 1), 6) << "the first READY connection of engine 11";
  spr[6].status = spr[7].status = OVST_RUNNING;
  EXPECT_EQ(spr_schedule(0, 1), -1) << "its connections busy: the request waits for it";
  EXPECT_EQ(c.zengineno, 11);
  img.svrs[1].flexible_sticky_session_routing = 1;
  EXPECT_EQ(spr_schedule(0, 1), 4) << "FlexibleStickySessionRouting: another engine";
  EXPECT_EQ(c.zengineno, -1);
  c.zengineno = 11;
  img.svrs[1].flexible_sticky_session_routing = 0;
  spr[6].status = spr[7].status = OVST_NOT_READY;
  EXPECT_EQ(spr_schedule(0, 1), 4) << "engine gone: stickiness dropped silently";
  EXPECT_EQ(c.zengineno, -1);
}

TEST_F(Sched, EngineGroupsTakeTurnsUnderThresholds) {
  make_groups({{4, 5}, {6, 7}}, {1, 1});
  ready({4, 5, 6, 7});
  // Round robin over groups; each group's own cursor moves within it.
  EXPECT_EQ(spr_schedule(-1, 1), 4);
  EXPECT_EQ(groups[0].lcount, 1);
  EXPECT_EQ(spr_schedule(-1, 1), 6);
  groups[0].run_count = groups[1].run_count = 1;
  // Both at their threshold: the thresholds-off pass still chooses.
  const int s = spr_schedule(-1, 1);
  // Slots 4 and 6 are still READY, but each group's cursor stands on its first entry, so the next
  // is 5 or 7. Which group comes first is left open.
  EXPECT_TRUE(s == 5 || s == 7) << s;
  // Threshold off (-1) and one group busy: the other takes it.
  groups[0].threshold = groups[1].threshold = -1;
  for (auto &g : groups) g.lcount = 0;
  spr[4].status = spr[5].status = OVST_RUNNING;
  // Slots 6 and 7 both give 3, while 4 and 5 give 2 and a failed choice of -1 gives 0.
  EXPECT_EQ(spr_schedule(-1, 1) / 2, 3) << "a connection of the second group";
}

// The flag alone rules a slot out although its status stays READY.
TEST_F(Sched, WebSocketAndPushLinksAreNeverChosen) {
  img.svrs[1].schedule = 1;
  ready({4, 5});
  spr[4].websocket_conn = 1;
  EXPECT_EQ(spr_schedule(-1, 1), 5);
  spr[5].websocket_conn = 1;
  EXPECT_EQ(spr_schedule(-1, 1), -1);
}

TEST_F(Sched, FurtherConnectionsFollowTheirOwnCursor) {
  svr_info_t &a = img.svrs[0];
  a.svrcpc = 3;
  a.cpc_starti = 8;
  a.schedule = 0;
  // Base slot 0 busy; its further connections are 9 and 10 (block of 3 from 8).
  spr[0].status = OVST_RUNNING;
  spr[0].prev_sched_cpci = 1;
  // With 3 as the previous base slot, round robin begins at slot 0. Its connection indexes 0 and 1
  // are slots 9 and 10, and the cursor at 1 wraps to 0.
  svr[0].prev_sched_spri = 3;
  spr[9].status = spr[10].status = OVST_READY;
  EXPECT_EQ(spr_schedule(-1, 0), 9) << "RR with cursor 1: l = 0 tries index 0 first";
  EXPECT_EQ(spr[0].prev_sched_cpci, 0);
  spr[9].status = OVST_RUNNING;
  EXPECT_EQ(spr_schedule(-1, 0), 10);
}

TEST_F(Sched, AsqCountAsksForOneProcessEveryNQueued) {
  img.svrs[0].asqcount = 5;
  // curproc equals the MaxProc of 4 from SetUp, so there is no room for another process and
  // reaching ASQCount just puts the counter back to 0.
  img.svrs[0].curproc = 4;
  svr[0].asqcount = 4;
  asqcount_check(0);
  EXPECT_EQ(svr[0].asqcount, 4) << "below ASQCount: nothing";
  svr[0].asqcount = 5;
  testing::internal::CaptureStdout();
  asqcount_check(0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(svr[0].asqcount, 0) << "at MaxProc the count starts again";
}

}  // namespace
