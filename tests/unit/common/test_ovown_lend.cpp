// Owners on the ways out of the library's calls: a block lent to a call that may move it comes
// back to its owner wherever the call left it, and a release on the way out of a failed call
// leaves the errno that call set for its caller.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "ovmem.h"
#include "ovown.h"
#include "ovreply.h"
#include "test_alloc_refusal.h"

namespace {

class OvLend : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(ovmem_table_top, 0) << "every block the test took is freed"; }
  ovtest::counted_blocks counted_;
};

// Three callees of the header_t ** kind: one that moves the block, one that frees it and sets
// null on failure, one that leaves it to its caller on failure.
TEST_F(OvLend, TheOwnerTakesBackWhateverTheCallLeft) {
  {
    ov_owned<header_t> own(ovmsg_alloc(1, 2, 0, "test", OVMEM_GENERAL));
    ASSERT_NE(own, nullptr);
    own->asize = 0;
    ASSERT_EQ(ovmsg_grow_slack(ov_lend(own), 1 << 20, 0, "test", OVMEM_GENERAL), 1);
    ASSERT_NE(own, nullptr) << "a grown block is owned again";
    EXPECT_GE(own->asize, 1 << 20);
    EXPECT_EQ(ovmem_table_top, 1) << "the old block went with the move, not beside it";
  }
  EXPECT_EQ(ovmem_table_top, 0);
  {
    ov_owned<header_t> own(ovmsg_alloc(1, 2, 16, "test", OVMEM_GENERAL));
    ASSERT_NE(own, nullptr);
    own->asize = 16;
    own->svci.len = 16;
    // A count the 32-bit fields cannot carry: the writer frees the buffer and sets null.
    EXPECT_EQ(write_to_obuf("x", INT_MAX - 100, ov_lend(own)), -1);
    EXPECT_EQ(own, nullptr) << "the writer freed it; the owner must not free it again";
    EXPECT_EQ(ovmem_table_top, 0);
  }
  {
    ov_owned<header_t> own(ovmsg_alloc(1, 2, 16, "test", OVMEM_GENERAL));
    ASSERT_NE(own, nullptr);
    header_t *kept = own.get();
    own->asize = 16;
    // A growth past what the header fields carry is refused with the block left as it was.
    EXPECT_LT(ovmsg_grow_slack(ov_lend(own), INT_MAX, 0, "test", OVMEM_GENERAL), 0);
    EXPECT_EQ(own.get(), kept) << "a refused growth leaves the block owned";
    EXPECT_EQ(ovmem_table_top, 1);
  }
}

TEST_F(OvLend, WhileLentTheOwnerIsEmptyAndTheCallHoldsTheOnlyPointer) {
  ov_owned<char> own(OVMEM_STRDUP("text", "test", OVMEM_GENERAL));
  char *block = own.get();
  auto probe = [&](char **p) {
    EXPECT_EQ(own, nullptr);
    EXPECT_EQ(*p, block);
    return 0;
  };
  probe(ov_lend(own));
  EXPECT_EQ(own.get(), block);
}

// An owner frees on the way out of a failed call, after the call has set errno for its caller
// (a short read, a refused growth); the release must leave that errno as it was, in both modes.
TEST(OvmemFree, KeepsErrno) {
  for (const int mode : {0, 1}) {
    debug_memory = mode;
    ASSERT_EQ(ovmem_init(), 0);
    void *block = OVMEM_ALLOC(64, "test", OVMEM_GENERAL);
    ASSERT_NE(block, nullptr);
    errno = EPROTO;
    { const ov_owned<void> own(block); }
    EXPECT_EQ(errno, EPROTO) << "debug_memory=" << mode;
    debug_memory = 0;
  }
}

}  // namespace
