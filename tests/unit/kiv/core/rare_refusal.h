#pragma once
// A connection's rare record made to fail, for the tests of its callers' ways out (the checked
// build's seam in kiv_rare_take).
#include "kiv.h"

namespace kivtest {

// The next n makes of a connection's rare record fail as when memory runs out; false in a release
// build, which has no such seam (the test then skips).
inline bool refuse_rare_makes(int n) {
#ifdef NDEBUG
  (void)n;
  return false;
#else
  kiv_rare_refuse_makes = n;
  return true;
#endif
}
// Refusals not yet taken: a caller that never tried to make the record leaves its refusal here.
inline int rare_refusals_left() {
#ifdef NDEBUG
  return 0;
#else
  return kiv_rare_refuse_makes;
#endif
}

}  // namespace kivtest
