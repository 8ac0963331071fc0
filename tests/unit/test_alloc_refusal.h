#pragma once
// The tracking allocator made to fail, for the tests of its callers' ways out (the checked
// build's seam in ovmem_alloc).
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

}  // namespace ovtest
