// Owners of ovmem blocks and messages: every way out of a scope frees what it owns, release()
// hands a block on untouched, and a message with other holders outlives its owner.
#include <gtest/gtest.h>

#include <cstring>

#include "ovmem.h"
#include "ovown.h"
#include "test_alloc_refusal.h"

namespace {

// The flag a message carries while several holders share it (its count in etc).
constexpr int kSharedFlag = 0x20000000;

class OvOwn : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(ovmem_table_top, 0) << "every block the test took is freed"; }
  ovtest::counted_blocks counted_;
};

// A function in the shape the owners serve: it takes a block, refuses it on two error paths and
// hands it on on the third. Only the hand-on keeps the block alive.
header_t *take_or_drop(header_t *hp, int how) {
  ov_msg own(hp);
  if (how == 1) return nullptr;  // refused
  if (how == 2) throw 7;         // a way out nobody wrote a free for
  return own.release();
}

TEST_F(OvOwn, EveryWayOutOfAScopeFreesItsBlock) {
  for (int how : {1, 2}) {
    header_t *hp = ovmsg_alloc(1, 2, 16, "test", OVMEM_GENERAL);
    ASSERT_NE(hp, nullptr);
    ASSERT_EQ(ovmem_table_top, 1);
    try {
      EXPECT_EQ(take_or_drop(hp, how), nullptr);
    } catch (int) {
    }
    EXPECT_EQ(ovmem_table_top, 0) << "way out " << how;
  }
  {
    ov_owned<char> text = ov_own(OVMEM_STRDUP("text", "test", OVMEM_GENERAL));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text.get(), "text");
    EXPECT_EQ(ovmem_table_top, 1);
  }
  EXPECT_EQ(ovmem_table_top, 0);
}

TEST_F(OvOwn, AReleasedBlockIsHandedOnWhole) {
  header_t *hp = ovmsg_alloc(1, 2, 16, "test", OVMEM_GENERAL);
  ASSERT_NE(hp, nullptr);
  std::memcpy(reinterpret_cast<char *>(hp) + OVMSG_HDR_SIZE, "0123456789abcdef", 16);
  header_t *out = take_or_drop(hp, 0);
  ASSERT_EQ(out, hp);
  EXPECT_EQ(std::memcmp(reinterpret_cast<char *>(out) + OVMSG_HDR_SIZE, "0123456789abcdef", 16), 0);
  EXPECT_EQ(ovmem_table_top, 1);
  ov_msg{out};
  EXPECT_EQ(ovmem_table_top, 0);
}

TEST_F(OvOwn, ASharedMessageOutlivesItsOwnerUntilItsLastHolder) {
  header_t *hp = ovmsg_alloc(1, 2, 16, "test", OVMEM_GENERAL);
  ASSERT_NE(hp, nullptr);
  hp->svci.flags |= kSharedFlag;
  hp->etc = 2;
  { ov_msg first(hp); }
  EXPECT_EQ(ovmem_table_top, 1) << "the second holder still has it";
  EXPECT_EQ(hp->etc, 1);
  { ov_msg second(hp); }
  EXPECT_EQ(ovmem_table_top, 0);
}

}  // namespace
