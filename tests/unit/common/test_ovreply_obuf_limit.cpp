// The reply buffer's bound on a buffer that already holds bytes: a count that, added to what is
// there, passes what an int holds is refused like any size the header cannot carry, never
// taken as fitting.
#include <gtest/gtest.h>

#include <climits>

#include "ovmem.h"
#include "ovreply.h"

namespace {

TEST(ReplyBufferLimit, HeldBytesPlusACountPastIntMaxAreRefusedNotWrittenPastTheBlock) {
  // Rows: what the buffer holds, the count asked for on top.
  const struct {
    const char *held;
    int count;
  } rows[] = {
      {"start", INT_MAX - 2},
      {"start", INT_MAX},
      {"x", INT_MAX},
      {"0123456789012345678901234567890123456789", INT_MAX - 20},
  };
  static const char byte = 'x';
  for (const auto &row : rows) {
    header_t *hp = nullptr;
    ASSERT_GT(write_str_to_obuf(row.held, &hp), 0);
    EXPECT_EQ(write_to_obuf(&byte, row.count, &hp), -1) << row.held << " + " << row.count;
    EXPECT_EQ(hp, nullptr) << "the buffer is released and the caller's pointer cleared";
    if (hp != nullptr) OVMEM_FREE(hp);
  }
}

}  // namespace
