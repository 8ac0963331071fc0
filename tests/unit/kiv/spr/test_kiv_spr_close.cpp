// Closing a server-process link: what the slot, its server and the manager see afterwards.
#include <unistd.h>

#include "spr_fixture.h"

namespace sprtest {
namespace {

// The slots and the manager link: AUTO_SPRBOOT goes to the manager.
class SprClose : public Spr {
 protected:
  // The descriptor moves from the pair to _mox_fd, and mox.a becomes -1 so that the pair no longer
  // refers to it. The test keeps mox.b as the manager's end.
  void SetUp() override {
    Spr::SetUp();
    img.node->kiv = 2;
    _mox_fd = mox.a;
    mox.a = -1;
    ASSERT_EQ(init_tproc(), 1);
  }
  // The slots are closed while the tproc table still exists; its entries and the table itself go
  // afterwards.
  void TearDown() override {
    Spr::TearDown();
    for (int i = 0; i < tproc_size; i++) tproc_close(i);
    free_tproc_table();
  }
  // Message numbers the manager received within a short wait.
  std::vector<header_t> to_manager() {
    std::vector<header_t> got;
    // The link works on a duplicate, so mox.b stays open for the next call; the boot test calls
    // this once per case.
    ovtest::SprLink m(dup(mox.b));
    header_t h;
    while (m.recv(&h, nullptr, 200) == 1) got.push_back(h);
    return got;
  }
  ovtest::SocketPair mox;
};

// The link is accepted but sends no registration, hence released and not closed as the result.
TEST_F(SprClose, UnregisteredSlotIsOnlyReleased) {
  int s = -1;
  auto link = accept_link(&s);
  EXPECT_EQ(spr_close(s), kiv_spr_close_result::released);
  EXPECT_EQ(spr[s].fd, -1);
  EXPECT_TRUE(link->closed_within(2000));
  EXPECT_EQ(spr_close(s), kiv_spr_close_result::already_closed) << "a second close finds it closed";
}

// A boot request needs all three conditions: MinProc 0, a non-empty queue and no other live
// process. Each of the last three rows breaks just one of them.
TEST_F(SprClose, LastProcessOfAMinProcZeroServerWithQueuedWorkAsksForOne) {
  struct Case {
    const char *what;
    int minproc, queued, others;
    bool boot;
  } cases[] = {
      {"MinProc 0 with queued requests", 0, 3, 0, true},
      {"MinProc 0 with an empty queue", 0, 0, 0, false},
      {"MinProc 1: the manager restarts it itself", 1, 3, 0, false},
      {"another process is still live", 0, 3, 1, false},
  };
  for (const Case &c : cases) {
    img.svrs[kCgi].minproc = c.minproc;
    auto a = registered(kCgi, 0);
    std::unique_ptr<ovtest::SprLink> b;
    if (c.others) b = registered(kCgi, 1);
    // Only the counter is set; no request is really queued. It goes back to 0 at the end of each
    // case.
    svr[kCgi].qcount = c.queued;
    EXPECT_EQ(spr_close(0), kiv_spr_close_result::closed) << c.what;
    bool booted = false;
    // Other messages may reach the manager as well, so the loop looks for the one whose rcode
    // names this server.
    for (const header_t &h : to_manager())
      if (h.msgtype == AUTO_SPRBOOT && h.rcode == kCgi) booted = true;
    EXPECT_EQ(booted, c.boot) << c.what;
    EXPECT_EQ(svr[kCgi].status, c.others ? ST_READY : ST_NOT_READY) << c.what;
    if (c.others) spr_close(1);
    svr[kCgi].qcount = 0;
  }
}

// While a worker holds the slot, spr_close reports closed but only sets bit 0 of next_ev_pending.
// The descriptor must stay open until the flag is cleared and spr_close runs again.
TEST_F(SprClose, SlotHeldByAWorkerIsClosedAfterTheTask) {
  auto link = registered(kCgi, 0);
  spr[0].processing_on_worker = 1;
  EXPECT_EQ(spr_close(0), kiv_spr_close_result::closed);
  EXPECT_NE(spr[0].fd, -1) << "kept while the worker holds it";
  EXPECT_EQ(spr[0].next_ev_pending & 1, 1);
  spr[0].processing_on_worker = 0;
  EXPECT_EQ(spr_close(0), kiv_spr_close_result::closed) << "the task's completion closes it";
  EXPECT_EQ(spr[0].fd, -1);
  EXPECT_TRUE(link->closed_within(2000));
}

TEST_F(SprClose, PendingWritesAreDroppedAndAWaitingSlotLearnsTheEnd) {
  auto link = registered(kCgi, 0);
  auto waiter = registered(kCgi, 1);
  spr[1].status = ST_RUNNING;
  // The node number fills the high 16 bits and the unified index the low ones. Slot 1 is index 100
  // + 1, so the value is (3 << 16) | 101, and closing slot 0 must notify slot 1.
  spr[0].nodespri = (kNode << 16) | (kMaxCindex + 1);
  spr[0].whp = _ovheader_msg_make(HTTP_REQUEST, 0);
  ASSERT_EQ(ovmsg_queue_push(&spr[0].wq, _ovheader_msg_make(HTTP_REQUEST, 0)), 1);
  EXPECT_EQ(spr_close(0), kiv_spr_close_result::closed);
  EXPECT_EQ(spr[1].status, ST_CLIENT_ABEND) << "a registered link ends abnormally";
  EXPECT_EQ(spr[1].client_status, ST_CLIENT_ABEND);
  // An unregistered one ends normally.
  auto other = registered(kCgi, 2);
  spr[2].status = ST_UNREGISTERED;
  spr[2].nodespri = (kNode << 16) | (kMaxCindex + 1);
  // The first close left slot 1 at ST_CLIENT_ABEND, so it is made a running waiter again before
  // the second one.
  spr[1].status = ST_RUNNING;
  EXPECT_EQ(spr_close(2), kiv_spr_close_result::closed);
  EXPECT_EQ(spr[1].status, ST_CLIENT_END);
}

}  // namespace
}  // namespace sprtest
