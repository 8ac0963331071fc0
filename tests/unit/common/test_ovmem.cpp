// Tracking allocator: normal mode, the debug header and live-block table, statistics, the report,
// and the aborts on double release and damaged headers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ovlog.h"
#include "ovmem.h"
#include "test_alloc_refusal.h"
#include "test_ovlog_util.h"

namespace {

// Runs a function that prints to a FILE and returns its output as a string. open_memstream() sets
// buf and len reliably once the stream is flushed or closed, so fclose() comes before the copy.
// The buffer belongs to the caller and is released with free().
std::string stream_text(void (*fn)(FILE *)) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  fn(f);
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

// The header lies directly in front of the block, so its address is the block's less the header
// size. This holds for blocks taken in debug mode; in normal mode there is no header to find.
ovmem_meta *meta(void *block) { return reinterpret_cast<ovmem_meta *>(static_cast<char *>(block) - sizeof(ovmem_meta)); }

// The checksum computed independently of the allocator: the words magic .. sum with sum taken as 0.
uint32_t expected_sum(const ovmem_meta *m) {
  // Works on a copy so that the live header keeps its own sum.
  ovmem_meta copy;
  std::memcpy(&copy, m, sizeof copy);
  copy.sum = 0;
  // Fields in front of magic are not covered by the checksum. The bytes are copied into 32-bit
  // words rather than read through a cast pointer, and the addition wraps at 32 bits.
  uint32_t words[(sizeof copy - offsetof(ovmem_meta, magic)) / 4];
  std::memcpy(words, reinterpret_cast<const char *>(&copy) + offsetof(ovmem_meta, magic), sizeof words);
  uint32_t s = 0;
  for (uint32_t w : words) s += w;
  return s;
}

TEST(OvmemNormal, SystemAllocatorCalls) {
  // Normal mode is a precondition: a test that switches debug_memory on has to switch it off
  // again.
  ASSERT_EQ(debug_memory, 0);
  EXPECT_EQ(ovmem_init(), 0);
  auto *p = static_cast<char *>(OVMEM_ALLOC(10, "t", OVMEM_GENERAL));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "123456789", 10);
  // Growing from 10 to 5000 bytes may move the block, so p takes the returned address.
  p = static_cast<char *>(OVMEM_REALLOC(p, 5000, "t", OVMEM_GENERAL));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "123456789") << "reallocation keeps the contents";
  char *s = OVMEM_STRDUP("text", "t", OVMEM_GENERAL);
  EXPECT_STREQ(s, "text");
  // A block in normal mode has no header to carry a comment, so the call must leave the contents
  // alone.
  ovmem_comment(p, __FILE__, __LINE__, "ignored");
  OVMEM_FREE(s);
  OVMEM_FREE(p);
  OVMEM_FREE(nullptr);
  EXPECT_EQ(stream_text(ovmem_dump_stat), "Memory debug is not enabled\n");
}

// The checked build's seam: exactly the next n new blocks fail, in either mode, with ENOMEM; a
// refused block leaves no trace in the live table or the statistics, and growth, copies and
// releases are not counted as allocations. A count of 0 or less refuses nothing.
TEST(OvmemRefusal, NextAllocationsFailAndNothingElse) {
  // refuse_allocs() reports whether the build has the seam; a count of 0 asks without arming
  // anything.
  if (!ovtest::refuse_allocs(0)) GTEST_SKIP() << "the release build has no allocation seam";
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode != 0 ? "debug mode" : "normal mode");
    // The mode is chosen before ovmem_init() so that initialisation sees it. OvmemDebug does it in
    // the same order.
    debug_memory = mode;
    ASSERT_EQ(ovmem_init(), 0);
    // Base values, because the checks below are about the change and not about absolute numbers.
    const int top = ovmem_table_top;
    const int64_t count = ovmem_stat_alloc_count;
    // Taken before the refusals are armed, so that there is a block to grow while they are
    // pending.
    void *kept = OVMEM_ALLOC(8, "t", OVMEM_GENERAL);
    ASSERT_NE(kept, nullptr);
    ovtest::refuse_allocs(2);
    char *copy = OVMEM_STRDUP("text", "t", OVMEM_GENERAL);
    EXPECT_STREQ(copy, "text") << "a copy took a refusal";
    kept = OVMEM_REALLOC(kept, 64, "t", OVMEM_GENERAL);
    EXPECT_NE(kept, nullptr) << "growth took a refusal";
    // Neither the copy nor the growth used up a refusal, so both are still there for the two plain
    // allocations below.
    EXPECT_EQ(ovtest::alloc_refusals_left(), 2);
    for (int k = 0; k < 2; ++k) {
      // Cleared each time, so that the second ENOMEM can't be a leftover of the first.
      errno = 0;
      EXPECT_EQ(OVMEM_ALLOC(16, "t", OVMEM_GENERAL), nullptr) << "allocation " << k;
      EXPECT_EQ(errno, ENOMEM) << "allocation " << k;
    }
    EXPECT_EQ(ovtest::alloc_refusals_left(), 0);
    if (mode != 0) {
      // The two entries are kept and copy. Growth reuses the entry of kept, and the refused blocks
      // add none.
      EXPECT_EQ(ovmem_table_top, top + 2) << "a refused block entered the live table";
      EXPECT_EQ(ovmem_stat_alloc_count, count + 2) << "a refused block was counted";
    }
    void *after = OVMEM_ALLOC(16, "t", OVMEM_GENERAL);
    EXPECT_NE(after, nullptr) << "the refusals outlived their count";
    for (int n : {0, -3}) {
      // A count of 0 or below leaves nothing pending, and the allocation that follows succeeds.
      ovtest::refuse_allocs(n);
      EXPECT_EQ(ovtest::alloc_refusals_left(), 0) << n;
      void *p = OVMEM_ALLOC(4, "t", OVMEM_GENERAL);
      EXPECT_NE(p, nullptr) << n;
      OVMEM_FREE(p);
    }
    OVMEM_FREE(after);
    OVMEM_FREE(copy);
    OVMEM_FREE(kept);
    if (mode != 0) {
      // With the three remaining blocks released the table is back at its base, so the refusals
      // left no entry behind.
      EXPECT_EQ(ovmem_table_top, top);
    }
  }
  debug_memory = 0;
}

class OvmemDebug : public ::testing::Test {
 protected:
  void SetUp() override {
    ovlog_init("KIV", 1);
    clock_ = 1000;
    // The allocator takes its time stamps from this clock, so a test sets alloc_time and the age
    // in the report by writing clock_. The pointer refers to the fixture and has to be withdrawn
    // before the fixture goes.
    ovlog_set_time_ptr(&clock_);
    debug_memory = 1;
    // The tests below check absolute totals and table indexes, so each one has to start with an
    // empty table.
    ASSERT_EQ(ovmem_init(), 0);
  }
  void TearDown() override {
    EXPECT_EQ(ovmem_table_top, 0) << "the test must release every block it took";
    // The mirrors may still point at local variables of a finished test, and the next allocation
    // would write through them.
    ovmem_stat_mirror = {nullptr, nullptr};
    debug_memory = 0;
    ovlog_set_time_ptr(nullptr);
  }
  time_t clock_ = 0;
};

TEST_F(OvmemDebug, HeaderOfNewBlock) {
  // Any number would do here; the checks below compare the header with the value that was passed.
  int line = __LINE__ + 1;
  void *p = ovmem_alloc(24, "file.cpp", line, "purpose", OVMEM_CLIENT);
  ASSERT_NE(p, nullptr);
  // The header sits between the system's address and the block, so its size has to be a multiple
  // of 16 for this to hold.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << "blocks keep the system allocator's alignment";
  const ovmem_meta *m = meta(p);
  EXPECT_EQ(m->magic, OVMEM_MAGIC);
  EXPECT_EQ(m->alloc_size, 24u);
  EXPECT_EQ(m->alloc_line, (uint32_t)line);
  // A new block's comment place starts out as its allocation place; ovmem_comment() or a
  // reallocation with a purpose text changes it later.
  EXPECT_EQ(m->comment_line, (uint32_t)line);
  EXPECT_EQ(m->free_line, 0u);
  EXPECT_EQ(m->table_idx, 0);
  EXPECT_EQ(m->alloc_time, 1000u);
  EXPECT_EQ(m->flags, (uint32_t)OVMEM_F_INUSE);
  EXPECT_STREQ(m->alloc_file, "file.cpp");
  EXPECT_STREQ(m->comment, "purpose");
  EXPECT_STREQ(m->comment_file, "file.cpp");
  EXPECT_EQ(m->free_file, nullptr);
  EXPECT_EQ(m->type, (uint32_t)OVMEM_CLIENT);
  EXPECT_EQ(m->sum, expected_sum(m)) << "checksum over magic .. sum";
  EXPECT_EQ(ovmem_table[0], m);
  EXPECT_EQ(ovmem_table_top, 1);
  // The starting size of the table. It grows by the same amount when full.
  EXPECT_EQ(ovmem_table_entries, 1000000);
  ovmem_free(p, __FILE__, __LINE__);
  EXPECT_EQ(ovmem_table[0], nullptr);
}

TEST_F(OvmemDebug, ReleaseMovesLastEntryIntoTheHole) {
  void *a = OVMEM_ALLOC(1, "a", 1);
  void *b = OVMEM_ALLOC(2, "b", 1);
  void *c = OVMEM_ALLOC(3, "c", 1);
  // The entries are a, b, c with a top of 3. Releasing a takes the last one, c, into entry 0 and
  // leaves c, b. The table stays dense without shifting, but the order of allocation is lost.
  OVMEM_FREE(a);
  EXPECT_EQ(ovmem_table_top, 2);
  EXPECT_EQ(ovmem_table[0], meta(c)) << "C moves to entry 0";
  EXPECT_EQ(meta(c)->table_idx, 0);
  // table_idx is part of the checksum, so moving an entry without a new sum would make the next
  // check of c abort.
  EXPECT_EQ(meta(c)->sum, expected_sum(meta(c))) << "the moved header is sealed again";
  EXPECT_EQ(ovmem_table[1], meta(b));
  EXPECT_EQ(ovmem_table[2], nullptr) << "the old last entry is cleared";
  OVMEM_FREE(b);  // the last entry: nothing moves
  EXPECT_EQ(ovmem_table_top, 1);
  EXPECT_EQ(ovmem_table[0], meta(c));
  OVMEM_FREE(c);
}

TEST_F(OvmemDebug, StatisticsAndMirrors) {
  uint32_t cur_mb = 99, max_mb = 99;
  // The mirrors take the current and the highest use in whole MiB. Starting them at 99 shows that
  // the first allocation really writes both.
  ovmem_stat_mirror = {&cur_mb, &max_mb};
  void *a = OVMEM_ALLOC(3u << 20, "a", 1);
  EXPECT_EQ(cur_mb, 3u);
  EXPECT_EQ(max_mb, 3u);
  void *b = OVMEM_ALLOC(100, "b", 1);
  // 1048581 + 100 bytes is a little over 1 MiB and is shown as 1. The maximum stays at 3 because a
  // smaller use doesn't lower it.
  a = OVMEM_REALLOC(a, (1u << 20) + 5, "a2", 2);
  EXPECT_EQ(cur_mb, 1u) << "whole MiB, rounded toward zero";
  EXPECT_EQ(max_mb, 3u);
  OVMEM_FREE(a);
  EXPECT_EQ(cur_mb, 1u) << "a release does not refresh the mirrors";
  char *s = OVMEM_STRDUP("abc", "s", 1);
  OVMEM_FREE(s);
  OVMEM_FREE(b);
  // The 4 is "abc" with its terminating NUL.
  EXPECT_EQ(ovmem_stat_alloc_bytes, (3 << 20) + 100 + 4);
  EXPECT_EQ(ovmem_stat_alloc_count, 3);
  EXPECT_EQ(ovmem_stat_realloc_bytes, (1 << 20) + 5);
  // A reallocation is booked on both sides, the new size above and the old size here, apart from
  // plain allocations and releases. Current use is allocated plus reallocated less both kinds of
  // released bytes, which comes to 0 at the end.
  EXPECT_EQ(ovmem_stat_realloc_free_bytes, 3 << 20);
  EXPECT_EQ(ovmem_stat_realloc_count, 1);
  EXPECT_EQ(ovmem_stat_free_bytes, (1 << 20) + 5 + 4 + 100);
  EXPECT_EQ(ovmem_stat_free_count, 3);
  // Reached when b was added to the 3 MiB block. The old and the new size of the reallocation are
  // not counted as in use together.
  EXPECT_EQ(ovmem_stat_max_inuse_bytes, (3 << 20) + 100);
  EXPECT_EQ(ovmem_stat_cur_inuse_bytes, 0);
}

TEST_F(OvmemDebug, ReallocKeepsAllocationPlaceAndMarksFlags) {
  void *p = ovmem_realloc(nullptr, 8, "r.cpp", 10, "first", OVMEM_PROXY);
  ASSERT_NE(p, nullptr) << "realloc of null is an allocation";
  EXPECT_EQ(meta(p)->flags, (uint32_t)OVMEM_F_INUSE);
  std::memcpy(p, "1234567", 8);
  // Moves the clock on, so that the time of the reallocation differs from that of the allocation.
  clock_ = 1005;
  // Size, time and type follow the latest call, while the file and line of the first allocation
  // stay. A leak report thus still points at the code that created the block.
  p = ovmem_realloc(p, 4000, "q.cpp", 20, nullptr, OVMEM_SSL);
  ASSERT_NE(p, nullptr);
  const ovmem_meta *m = meta(p);
  EXPECT_STREQ(static_cast<char *>(p), "1234567");
  EXPECT_EQ(m->flags, (uint32_t)(OVMEM_F_INUSE | OVMEM_F_REALLOC));
  EXPECT_STREQ(m->alloc_file, "r.cpp") << "the allocation's place stays";
  EXPECT_EQ(m->alloc_line, 10u);
  EXPECT_STREQ(m->comment, "first") << "no purpose text: the old one stays";
  EXPECT_EQ(m->alloc_size, 4000u);
  EXPECT_EQ(m->alloc_time, 1005u);
  EXPECT_EQ(m->type, (uint32_t)OVMEM_SSL);
  EXPECT_EQ(ovmem_table[m->table_idx], m) << "the table follows the moved header";
  p = ovmem_realloc(p, 16, "s.cpp", 30, "second", OVMEM_SSL);
  // The header may have moved with the block, so m has to be fetched again after a reallocation.
  // ovmem_comment() changes it in place, and m stays valid there.
  m = meta(p);
  EXPECT_STREQ(m->comment, "second");
  EXPECT_STREQ(m->comment_file, "s.cpp");
  EXPECT_EQ(m->comment_line, 30u);
  EXPECT_EQ(m->sum, expected_sum(m));
  ovmem_comment(p, "c.cpp", 40, "third");
  EXPECT_STREQ(m->comment, "third");
  EXPECT_EQ(m->comment_line, 40u);
  EXPECT_EQ(m->sum, expected_sum(m));
  OVMEM_FREE(p);
}

TEST_F(OvmemDebug, HugeBlocksAreRefused) {
  errno = 0;
  // 1 << 32 is one more than the largest 32-bit value and would be recorded as 0.
  EXPECT_EQ(OVMEM_ALLOC((size_t)1 << 32, "huge", 1), nullptr) << "sizes are recorded in 32 bits";
  EXPECT_EQ(errno, ENOMEM);
  void *p = OVMEM_ALLOC(4, "small", 1);
  EXPECT_EQ(OVMEM_REALLOC(p, (size_t)1 << 33, "huge", 1), nullptr);
  // As with realloc(), the caller still owns the old block after a failure and has to release it.
  EXPECT_EQ(meta(p)->alloc_size, 4u) << "a refused reallocation leaves the block as it was";
  EXPECT_EQ(ovmem_table_top, 1);
  OVMEM_FREE(p);
}

TEST_F(OvmemDebug, FullTableGrowsByOneMillionEntries) {
  // Pretends the table is full without a million allocations. The next one has to enlarge the
  // table before it can store its entry.
  ovmem_table_top = ovmem_table_entries;  // every entry taken (the entries themselves stay empty)
  void *p = nullptr;
  // Growing prints a notice on standard output, so the call runs inside the capture.
  const std::string out = ovtest::capture_stdout([&] { p = ovmem_alloc(8, "grow.cpp", 1, "grow", OVMEM_GENERAL); });
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(out, "ovmem_alloc: realloc table. 1000000 => 2000000 entries\n");
  EXPECT_EQ(ovmem_table_entries, 2000000);
  // The new block takes the first index behind the old end, which equals the old number of
  // entries.
  EXPECT_EQ(meta(p)->table_idx, 1000000);
  EXPECT_EQ(ovmem_table[1000000], meta(p));
  bool rest_empty = true;
  // Gathers the result in one flag instead of making 999,999 separate checks.
  for (int i = 1000001; i < 2000000; ++i) rest_empty = rest_empty && ovmem_table[i] == nullptr;
  EXPECT_TRUE(rest_empty) << "the new entries are zeroed";
  OVMEM_FREE(p);
  EXPECT_EQ(ovmem_table_top, 1000000);
  // Undoes the pretended entries; otherwise TearDown would report a million blocks as not
  // released.
  ovmem_table_top = 0;
}

TEST_F(OvmemDebug, CjsonAdaptersTrackTheirBlocks) {
  // The adapters take no place or purpose, so such blocks are recognised by the fixed comment
  // "cJSON" and the general type.
  void *p = cJson_ovmem_alloc(10);
  EXPECT_STREQ(meta(p)->comment, "cJSON");
  EXPECT_EQ(meta(p)->type, (uint32_t)OVMEM_GENERAL);
  p = cJson_ovmem_realloc(p, 20);
  EXPECT_EQ(meta(p)->alloc_size, 20u);
  cJson_ovmem_free(p);
  EXPECT_EQ(ovmem_stat_free_count, 1);
}

TEST_F(OvmemDebug, ReportListsLiveBlocksAndTypeSums) {
  // Between them the blocks cover a plain one, one without a purpose that is reallocated, and one
  // with a type the report has no name for and a comment set later.
  void *a = ovmem_alloc(100, "a.cpp", 11, "alpha", OVMEM_HEADER);
  void *b = ovmem_alloc(7, "b.cpp", 22, nullptr, OVMEM_HEADER);
  b = ovmem_realloc(b, 9, "b.cpp", 23, nullptr, OVMEM_HEADER);
  void *c = ovmem_alloc(5, "c.cpp", 33, "gamma", 14);  // a type beyond the table
  ovmem_comment(c, "d.cpp", 44, "delta");
  // The blocks are stamped 1000, so the report shows an age of 30.
  clock_ = 1030;
  std::string text = stream_text(ovmem_dump_stat);
  char rows[1024];
  // The addresses differ from run to run, so the rows are formatted from the real pointers. Flags
  // 3 on b is in use (1) plus reallocated (2). Just c shows a comment place, the one given to
  // ovmem_comment().
  std::snprintf(rows, sizeof rows,
                "0         2           100  1     30      alpha          ' a.cpp:11  :0  %p\n"
                "1         2             9  3     30                     ' b.cpp:22  :0  %p\n"
                "2        14             5  1     30      delta          ' c.cpp:33  d.cpp:44  %p\n",
                a, b, c);
  // Allocated bytes are 100 + 7 + 5 = 112; with b grown from 7 to 9 the use is 114. The type list
  // gives header 100 + 9 = 109. The 5 bytes of type 14 appear in the rows and totals but in no
  // type line.
  std::string expect = std::string("ovmem statistics\n") +
                       "Max. in-use bytes  = 114\n"
                       "Cur. in-use bytes  = 114\n"
                       "Alloc bytes        = 112\n"
                       "Realloc bytes      = 9\n"
                       "Realloc-free bytes = 7\n"
                       "Free bytes         = 0\n"
                       "Alloc count        = 3\n"
                       "Realloc count      = 1\n"
                       "Free count         = 0\n"
                       "\nIn-use buffers = 3\n"
                       "No.       Type      Bytes  Flags Age     Comment         Alloc. location  Comment location  Pointer\n" +
                       std::string(99, '-') + "\n" + rows +
                       "\nMemory use by types\nType Name            Bytes (count)\n----------------------------------\n"
                       "   0 init            0 (0)\n"
                       "   1 general         0 (0)\n"
                       "   2 header          109 (2)\n"
                       "   3 syslog          0 (0)\n"
                       "   4 accesslog       0 (0)\n"
                       "   5 errorlog        0 (0)\n"
                       "   6 proxy           0 (0)\n"
                       "   7 http cache      0 (0)\n"
                       "   8 client          0 (0)\n"
                       "   9 server          0 (0)\n"
                       "  10 dos block       0 (0)\n"
                       "  11 ssl             0 (0)\n"
                       "  12 worker          0 (0)\n";
  EXPECT_EQ(text, expect);
  OVMEM_FREE(a);
  OVMEM_FREE(b);
  OVMEM_FREE(c);
}

TEST_F(OvmemDebug, ConcurrentThreadsKeepTheTableConsistent) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      std::vector<void *> live;
      for (int i = 0; i < 2000; ++i) {
        // The table is shared, so releasing a block in one thread can move the entry, and rewrite
        // the header, of a block another thread holds. This is the case the locking has to cover.
        live.push_back(OVMEM_ALLOC(16 + i % 64, "thread", OVMEM_WORKER));
        if (i % 3 == 0) live.back() = OVMEM_REALLOC(live.back(), 128, nullptr, OVMEM_WORKER);
        // On odd i the oldest block goes, which leaves 1000 of the 2000 for the loop at the end.
        // Releasing from the front keeps making holes in the table.
        if (i % 2 == 1) {
          OVMEM_FREE(live.front());
          live.erase(live.begin());
        }
      }
      for (void *p : live) OVMEM_FREE(p);
    });
  // The totals are read after the threads have ended, so nothing changes them meanwhile. 4 * 2000
  // gives the 8000, and reallocations are counted separately.
  for (auto &t : threads) t.join();
  EXPECT_EQ(ovmem_stat_alloc_count, 8000);
  EXPECT_EQ(ovmem_stat_free_count, 8000);
  EXPECT_EQ(ovmem_stat_cur_inuse_bytes, 0);
}

// Diagnostics go to standard output; the death statements send it to standard error for the check.
#define TO_STDERR() dup2(2, 1)

using OvmemDeathTest = OvmemDebug;

// The statement of a death test runs in a child process. Its blocks and damage don't reach the
// parent, whose table is still empty at TearDown. Flags 0x5 is in use (1) plus freed (4). The
// table is empty at the second release, yet the message is about the double free, so that check
// comes before the one for an empty table.
TEST_F(OvmemDeathTest, DoubleFreeNamesBothPlaces) {
  EXPECT_DEATH(
      {
        TO_STDERR();
        void *p = ovmem_alloc(32, "alloc.cpp", 7, "twice", OVMEM_GENERAL);
        ovmem_free(p, "first.cpp", 11);
        ovmem_free(p, "second.cpp", 22);
      },
      "ovmem_free: double free\\. location=second\\.cpp:22, ptr=0x[0-9a-f]+, index=0, table=\\(nil\\), flags=0x5, "
      "previous free=first\\.cpp:11 alloc location=alloc\\.cpp:7, size=32");
}

// Entry 0 holds b by the time a is released again, so an empty entry can't be the sign of a double
// release. The message still names the first release of a, and the last call is not reached.
TEST_F(OvmemDeathTest, DoubleFreeAfterTheEntryWasRefilled) {
  EXPECT_DEATH(
      {
        TO_STDERR();
        void *a = ovmem_alloc(32, "a.cpp", 1, "a", OVMEM_GENERAL);
        void *b = ovmem_alloc(32, "b.cpp", 2, "b", OVMEM_GENERAL);
        ovmem_free(a, "first.cpp", 3);  // b moves into entry 0
        ovmem_free(a, "again.cpp", 4);
        ovmem_free(b, "b.cpp", 5);
      },
      "ovmem_free: double free\\. location=again\\.cpp:4, .*previous free=first\\.cpp:3 alloc location=a\\.cpp:1");
}

// The sum is the header's last field, so an underrun of the block hits it first. The magic number
// is intact here, which lets the check get as far as the checksum.
TEST_F(OvmemDeathTest, OverwrittenChecksumAborts) {
  EXPECT_DEATH(
      {
        TO_STDERR();
        auto *p = static_cast<unsigned char *>(OVMEM_ALLOC(16, "victim", OVMEM_GENERAL));
        std::memset(p - 4, 0xee, 4);  // the header's sum, right in front of the block
        OVMEM_FREE(p);
      },
      "ovmem_validate: invalid checkum sum\\. m=0x[0-9a-f]+, original sum=0xeeeeeeee, recomputed=0x[0-9a-f]+");
}

// The changed magic number makes the stored sum wrong as well. The message names the magic number,
// so that is compared first.
TEST_F(OvmemDeathTest, OverwrittenMagicAborts) {
  EXPECT_DEATH(
      {
        TO_STDERR();
        void *p = OVMEM_ALLOC(16, "victim", OVMEM_GENERAL);
        meta(p)->magic = 0x11;
        OVMEM_FREE(p);
      },
      "ovmem_validate: invalid magic number\\. m=0x[0-9a-f]+, magic=0x11, expected=0x1234abcd");
}

// With a top of 0 the last entry would be at index -1; the abort has to come before that is read.
TEST_F(OvmemDeathTest, EmptyTableAbortsInsteadOfReadingBeforeIt) {
  EXPECT_DEATH(
      {
        TO_STDERR();
        void *p = OVMEM_ALLOC(16, "victim", OVMEM_GENERAL);
        ovmem_table_top = 0;
        OVMEM_FREE(p);
      },
      "ovmem_free: internal corruption\\. top=0, max=1000000");
}

// The header is sealed again after the change. Without that the checksum would abort first and the
// index check would not be reached.
TEST_F(OvmemDeathTest, IndexOutsideTableAborts) {
  EXPECT_DEATH(
      {
        TO_STDERR();
        void *p = OVMEM_ALLOC(16, "victim", OVMEM_GENERAL);
        ovmem_meta *m = meta(p);
        m->table_idx = -1;
        m->sum = 0;
        m->sum = expected_sum(m);
        OVMEM_FREE(p);
      },
      "ovmem_free: internal corruption\\. index=-1, max=1000000");
}

// Releasing a would move the last entry, b, into the hole. b sits at index 1 but claims 5, and
// that is noticed before the move. The fault is in b although a is being released.
TEST_F(OvmemDeathTest, LastEntryNamingAnotherIndexAborts) {
  EXPECT_DEATH(
      {
        TO_STDERR();
        void *a = OVMEM_ALLOC(16, "a", OVMEM_GENERAL);
        void *b = OVMEM_ALLOC(16, "b", OVMEM_GENERAL);
        ovmem_meta *m = meta(b);
        m->table_idx = 5;
        m->sum = 0;
        m->sum = expected_sum(m);
        OVMEM_FREE(a);
      },
      "ovmem_free: internal corruption\\. index2=5, top=2");
}

// The header itself is valid, and only the table disagrees. Reallocation compares the entry with
// the header, since it has to store the new address there.
TEST_F(OvmemDeathTest, ReallocOfBlockMissingFromTableAborts) {
  EXPECT_DEATH(
      {
        TO_STDERR();
        void *p = OVMEM_ALLOC(16, "victim", OVMEM_GENERAL);
        ovmem_table[0] = nullptr;
        p = OVMEM_REALLOC(p, 32, nullptr, OVMEM_GENERAL);
      },
      "ovmem_realloc: corrupted table\\. index=0, entry=\\(nil\\), m=0x[0-9a-f]+");
}

// The freed flag is set by hand and the header sealed again, so the flag is the one thing wrong
// with it. A released block still listed in the table ends the report instead of being printed as
// live.
TEST_F(OvmemDeathTest, ReportAbortsOnReleasedEntry) {
  EXPECT_DEATH(
      {
        TO_STDERR();
        void *p = OVMEM_ALLOC(16, "victim", OVMEM_GENERAL);
        ovmem_meta *m = meta(p);
        m->flags |= OVMEM_F_FREED;
        m->sum = 0;
        m->sum = expected_sum(m);
        FILE *f = std::fopen("/dev/null", "w");
        ovmem_dump_stat(f);
      },
      "ovmem_dump_stat: free entry in the buffer table\\. m=0x[0-9a-f]+, flags=0x5");
}

}  // namespace
