// The spare-block pools of the hot paths: a bounded number of given-back blocks wait for the next
// taker, newest first; a block given to a full pool is freed at once, and a drain frees the rest.
// The sanitizer's leak check sees a block the pool neither kept nor freed, its heap check one
// freed twice.
#include <vector>

#include <gtest/gtest.h>

#include "kiv_core_pool.h"
#include "ovmem.h"

namespace {

void *block() { return OVMEM_ALLOC(64, "test", OVMEM_GENERAL); }

TEST(SparePool, KeepsUpToItsBoundNewestFirst) {
  struct Case {
    int gives;
    int kept;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {3, 3}, {4, 3}, {9, 3}};
  for (const Case &c : cases) {
    kiv_spare<3> pool;
    std::vector<void *> given;
    for (int i = 0; i < c.gives; i++) {
      void *b = block();
      ASSERT_NE(b, nullptr);
      given.push_back(b);
      pool.give(b);
    }
    EXPECT_EQ(pool.count(), c.kept) << c.gives << " blocks given to a pool of 3";
    // The first blocks given are the ones kept; later ones found it full and were freed.
    for (int i = c.kept - 1; i >= 0; i--) {
      void *b = pool.take();
      EXPECT_EQ(b, given[static_cast<size_t>(i)]) << "the newest kept block goes first, " << c.gives << " given";
      OVMEM_FREE(b);
    }
    EXPECT_EQ(pool.take(), nullptr) << "an empty pool hands out nothing, " << c.gives << " given";
    EXPECT_EQ(pool.count(), 0);
  }
}

TEST(SparePool, DrainFreesWhatItKeptAndTheBoundHoldsAfterwards) {
  kiv_spare<2> pool;
  pool.give(block());
  pool.give(block());
  pool.drain();
  EXPECT_EQ(pool.count(), 0);
  EXPECT_EQ(pool.take(), nullptr) << "a drained pool hands out nothing";
  pool.give(block());
  pool.give(block());
  pool.give(block());
  EXPECT_EQ(pool.count(), 2) << "a drained pool keeps to its bound";
  pool.drain();
  pool.drain();
  EXPECT_EQ(pool.count(), 0) << "a second drain finds nothing to free";
}

}  // namespace
