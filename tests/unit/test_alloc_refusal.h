#pragma once
// The tracking allocator made to fail, for the tests of its callers' ways out (the checked
// build's seam in ovmem_alloc).
#include <gtest/gtest.h>

#include "ovmem.h"

namespace ovtest {

// The next n allocations fail as when memory runs out; false in a release build, which has no
// such seam (the test then skips).
inline bool refuse_allocs(int n) {
#ifdef NDEBUG
  (void)n;
  return false;
#else
  ovmem_refuse_allocs(n);
  return true;
#endif
}
// Refusals not yet taken: an allocation the code under test never tried leaves its refusal here.
inline int alloc_refusals_left() {
#ifdef NDEBUG
  return 0;
#else
  return ovmem_refusals_left();
#endif
}

// The allocator's debug mode for an object's life, so that its live table (ovmem_table_top)
// counts the blocks the code under test holds. As a fixture's member it begins before the
// fixture's SetUp and ends after its TearDown.
class counted_blocks {
 public:
  counted_blocks() {
    debug_memory = 1;
    if (ovmem_init() != 0) ADD_FAILURE() << "the allocator's debug mode could not start";
  }
  ~counted_blocks() { debug_memory = 0; }
  counted_blocks(const counted_blocks &) = delete;
  counted_blocks &operator=(const counted_blocks &) = delete;
};

}  // namespace ovtest
