// The outgoing queue every link uses: order with urgent messages overtaking, byte and message
// counts that follow every push and pop, release of what is left, and the bound check.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ovmem.h"
#include "ovmsg.h"
#include "ovmsg_queue.h"

namespace {

header_t *msg(int msgtype, int len) {
  header_t *hp = ovmsg_alloc(TPROC_MOX, msgtype, len, "test", OVMEM_HEADER);
  hp->svci.len = len;
  return hp;
}

std::vector<int> released;
int note_release(header_t *hp) {
  released.push_back(hp->msgtype);
  OVMEM_FREE(hp);
  return 1;
}

TEST(MsgQueue, UrgentOvertakesAndCountsFollowEveryStep) {
  ovmsg_queue_t q{};
  ASSERT_EQ(ovmsg_queue_push(&q, msg(1, 10)), 1);
  ASSERT_EQ(ovmsg_queue_push(&q, msg(2, 0)), 1);
  ASSERT_EQ(ovmsg_queue_push_urgent(&q, msg(3, 4)), 1);
  EXPECT_EQ(q.count, 3);
  EXPECT_EQ(q.bytes, 3 * OVMSG_HDR_SIZE + 14);
  std::vector<int> order;
  while (header_t *hp = ovmsg_queue_pop(&q)) {
    order.push_back(hp->msgtype);
    OVMEM_FREE(hp);
  }
  EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(q.count, 0);
  EXPECT_EQ(q.bytes, 0);
  EXPECT_EQ(q.head, nullptr);
  EXPECT_EQ(q.tail, nullptr);
  ASSERT_EQ(ovmsg_queue_push_urgent(&q, msg(4, 0)), 1) << "urgent into an empty queue sets its tail";
  ASSERT_EQ(ovmsg_queue_push(&q, msg(5, 0)), 1);
  released.clear();
  EXPECT_EQ(ovmsg_queue_drop_all(&q, note_release), 2);
  EXPECT_EQ(released, (std::vector<int>{4, 5}));
  EXPECT_EQ(q.count, 0);
  EXPECT_EQ(q.bytes, 0);
}

TEST(MsgQueue, FitsWithinTheBound) {
  struct Row {
    int queued;       // messages of 100 body bytes already queued
    int body;         // body of the new message
    ovmsg_queue_limit_t lim;
    bool fits;
  } rows[] = {
      {0, 1 << 20, {1, 1000}, true},    // an empty queue takes any one message
      {3, 100, {0, 0}, true},           // unbounded
      {3, 100, {4, 0}, true},           // the fourth message of four
      {4, 100, {4, 0}, false},          // a fifth
      {2, 100, {0, 3 * 196}, true},     // exactly the byte bound
      {2, 101, {0, 3 * 196}, false},    // one byte past it
  };
  for (const Row &r : rows) {
    ovmsg_queue_t q{};
    for (int k = 0; k < r.queued; ++k) ASSERT_EQ(ovmsg_queue_push(&q, msg(k, 100)), 1);
    header_t *hp = msg(99, r.body);
    EXPECT_EQ(ovmsg_queue_fits(&q, hp, r.lim), r.fits) << "queued=" << r.queued << " body=" << r.body;
    OVMEM_FREE(hp);
    ovmsg_queue_drop_all(&q, nullptr);
  }
}

}  // namespace
