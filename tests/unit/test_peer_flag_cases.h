#pragma once
// The header words a peer may send to make a message look like one only this process may mark
// (cached, shared, internal), with holder counts and svci.cd values of the peer's choosing: each
// reader must take such a message as a plain one and free it.
#include "kiv_core_tables.h"

namespace ovtest {

struct peer_flag_case {
  const char *what;
  int flags, etc, cd;
};

inline constexpr peer_flag_case kPeerFlagCases[] = {
    {"clean", 0, 0, 0},
    {"cached, in the cache by its svci.cd", HP_FLAG_CACHED, 1, 7},
    {"cached, with other holders", HP_FLAG_CACHED, 5, 0},
    {"shared, with other holders", HP_FLAG_SHARED, 3, 0},
    {"internal", HP_FLAG_INTERNAL, 2, 4},
    {"all three with a negative count", HP_FLAGS_LOCAL, -8, 1},
};

}  // namespace ovtest
