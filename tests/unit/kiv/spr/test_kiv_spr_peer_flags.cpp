// A server process's message that carries the bits only the handler sets (cached, shared,
// internal) together with a holder count and svci.cd of the process's choosing: the handler
// takes it as a plain message of its own, answers it as it answers the clean one, and frees it.
// Blocks are counted in the allocator's live table.
#include "spr_fixture.h"
#include "test_alloc_refusal.h"
#include "test_peer_flag_cases.h"

namespace sprtest {
namespace {

class SprPeerFlags : public Spr {
 protected:
  ovtest::counted_blocks counted_;
};


TEST_F(SprPeerFlags, AMessageWithTheHandlersOwnBitsIsAnsweredAndFreedLikeACleanOne) {
  for (const ovtest::peer_flag_case &c : ovtest::kPeerFlagCases) {
    SCOPED_TRACE(c.what);
    auto link = registered(kCgi, 0);
    const int live = ovmem_table_top;
    // A ping answer, and a message no row serves: both are only freed.
    for (int msgtype : {ovmsg_reply_ok(NPING), 999}) {
      spr[0].nping_cnt = 3;
      header_t h = ovtest::spr_header(msgtype, 0, 0);
      h.svci.flags = c.flags | 0x4;  // a bit of the process's own stays its own
      h.etc = c.etc;
      h.svci.cd = c.cd;
      ASSERT_TRUE(link->send(h));
      turn(0);
      EXPECT_EQ(ovmem_table_top, live) << "message " << msgtype << " is freed";
      if (msgtype == ovmsg_reply_ok(NPING)) {
        EXPECT_EQ(spr[0].nping_cnt, 0);
      }
    }
    EXPECT_GE(spr[0].fd, 0) << "the link stays";
    // UNREGISTER is answered in its own buffer, which is freed once the answer is out.
    header_t u = ovtest::spr_header(UNREGISTER, 0, 0);
    u.svci.flags = c.flags;
    u.etc = c.etc;
    u.svci.cd = c.cd;
    ASSERT_TRUE(link->send(u));
    turn(0);
    header_t a;
    ASSERT_EQ(link->recv(&a, nullptr, 2000), 1);
    EXPECT_EQ(a.msgtype, 1105);
    EXPECT_EQ(a.svci.flags & HP_FLAGS_LOCAL, 0) << "no local bit goes back to the process";
    EXPECT_EQ(ovmem_table_top, live) << "the answered UNREGISTER is freed";
    spr_close(0);
  }
}

}  // namespace
}  // namespace sprtest
