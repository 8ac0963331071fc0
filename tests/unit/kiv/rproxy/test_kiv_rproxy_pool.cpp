// The idle lists of pooled upstream connections: the most recently released connection is taken
// first, a slot is on one list at most, a closed or busy one never comes back out, and what the
// caller refuses leaves the list.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "rproxy/kiv_rproxy_pool.h"

namespace {

struct Op {
  char what;  // 'p' push(route, slot), 'r' remove(slot), 't' take(route) must give `want`
  int route, slot;
  int want = -1;  // for 't': the slot taken, -1 none
};

void run(const char *name, const std::vector<Op> &ops, const std::set<int> &refused = {}) {
  rproxy_idle_pool pool;
  pool.reset(3, 16);
  for (size_t i = 0; i < ops.size(); i++) {
    const Op &o = ops[i];
    if (o.what == 'p') pool.push(o.route, o.slot);
    else if (o.what == 'r') pool.remove(o.slot);
    else
      EXPECT_EQ(pool.take(o.route, [&](int k) { return refused.count(k) == 0; }), o.want) << name << ", step " << i;
  }
}

TEST(KivRproxyIdlePool, MostRecentFirstOneListPerSlot) {
  run("last released first", {{'p', 0, 3}, {'p', 0, 5}, {'p', 0, 7}, {'t', 0, 0, 7}, {'t', 0, 0, 5}, {'t', 0, 0, 3}, {'t', 0, 0, -1}});
  run("routes apart", {{'p', 0, 1}, {'p', 1, 2}, {'t', 2, 0, -1}, {'t', 1, 0, 2}, {'t', 1, 0, -1}, {'t', 0, 0, 1}});
  run("a push again moves it to the head, once",
      {{'p', 0, 1}, {'p', 0, 2}, {'p', 0, 1}, {'t', 0, 0, 1}, {'t', 0, 0, 2}, {'t', 0, 0, -1}});
  run("a slot reused by another route leaves the first list",
      {{'p', 0, 4}, {'p', 0, 6}, {'p', 1, 4}, {'t', 0, 0, 6}, {'t', 0, 0, -1}, {'t', 1, 0, 4}});
  run("removed from the head, middle and tail",
      {{'p', 0, 1}, {'p', 0, 2}, {'p', 0, 3}, {'p', 0, 4}, {'r', 0, 4}, {'r', 0, 2}, {'r', 0, 1}, {'r', 0, 9},
       {'t', 0, 0, 3}, {'t', 0, 0, -1}});
  run("out of range is ignored",
      {{'p', 3, 1}, {'p', -1, 1}, {'p', 0, 16}, {'p', 0, -1}, {'t', 0, 0, -1}, {'t', 5, 0, -1}, {'t', -1, 0, -1}});
}

TEST(KivRproxyIdlePool, RefusedSlotsLeaveTheList) {
  // 9 is pinging and 8 closed meanwhile: both are dropped on the way to 7, and not offered again.
  run("refused dropped", {{'p', 0, 7}, {'p', 0, 8}, {'p', 0, 9}, {'t', 0, 0, 7}, {'t', 0, 0, -1}}, {8, 9});
  rproxy_idle_pool pool;
  pool.reset(1, 16);
  pool.push(0, 9);
  EXPECT_EQ(pool.take(0, [](int) { return false; }), -1);
  EXPECT_FALSE(pool.listed(9));
  // The pong lists it again.
  pool.push(0, 9);
  EXPECT_TRUE(pool.listed(9));
  EXPECT_EQ(pool.take(0, [](int) { return true; }), 9);
  EXPECT_FALSE(pool.listed(9));
}

}  // namespace
