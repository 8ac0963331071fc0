#pragma once
// Owners for the two kinds of block the processes of a node allocate by hand: ovmem blocks and
// messages. A function that takes a block holds it in an owner from the moment it has it; every
// way out frees it, and the one way that hands it on says so with release(). Error paths then
// free nothing by hand, and a new early return cannot leak.
//
// Blocks that live until the end of a request belong on the request's allocation list
// (_ovmalloc), not in an owner; a record kept across events frees its members in its release
// function, the one place that owns them.

#include <memory>

#include "ovipc.h"
#include "ovmem.h"

struct ovmem_deleter {
  void operator()(void *block) const noexcept { ovmem_free(block, __FILE__, __LINE__); }
};

// An ovmem block (OVMEM_ALLOC, OVMEM_STRDUP, OVMEM_REALLOC) owned by one scope or record.
template <class T>
using ov_owned = std::unique_ptr<T, ovmem_deleter>;

template <class T>
ov_owned<T> ov_own(T *block) noexcept {
  return ov_owned<T>(block);
}

// A message: free_cache_hp keeps a shared or cached message for its other holders.
struct ov_msg_deleter {
  void operator()(header_t *hp) const noexcept { free_cache_hp(hp); }
};
using ov_msg = std::unique_ptr<header_t, ov_msg_deleter>;
