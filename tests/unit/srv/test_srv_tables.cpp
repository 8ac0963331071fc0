// The handler tables of a script server when memory runs out while they are made: nothing is
// read from a record that was never cleared, nothing stays allocated, and a later attempt
// makes them whole.
#include <gtest/gtest.h>

#include "ovmem.h"
#include "ovsrv.h"
#include "test_alloc_refusal.h"

// A fresh block shows a byte pattern, not the zeros a new heap page happens to hold, so that a
// read of a field never written is seen (AddressSanitizer fills new blocks; this widens the fill).
extern "C" const char *__asan_default_options() { return "max_malloc_fill_size=1048576"; }

namespace {

TEST(SrvTables, ARefusedHandlerTableFreesTheRecordsWithoutReadingThem) {
  srv_conf = {};
  srv_conf.kiv = 2;
  srv_conf.svrcpc = 3;
  // The handler table is made first: refused, while the connection records are had but not
  // yet cleared.
  if (!ovtest::refuse_allocs(1)) GTEST_SKIP() << "allocation refusals need a checked build";
  EXPECT_EQ(srv_init_tables(), -1);
  EXPECT_EQ(ovtest::alloc_refusals_left(), 0);
  EXPECT_EQ(kiv_tab, nullptr);
  EXPECT_EQ(kivc_tab, nullptr);
  EXPECT_EQ(kivc_count, 0);

  ASSERT_EQ(srv_init_tables(), 1) << "with memory the tables are made whole";
  EXPECT_EQ(kivc_count, 6);
  for (int i = 0; i <= kivc_count; ++i) {
    EXPECT_EQ(kivc_tab[i].fd, -1);
    EXPECT_EQ(kivc_tab[i].compress, nullptr);
  }
  srv_free_tables();
  EXPECT_EQ(kivc_tab, nullptr);
}

}  // namespace
