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

// Lends an owned block to a call that may move it (a header_t ** that grows by reallocation):
// for the length of the full expression the call holds the only pointer, and the owner then takes
// back whatever the call left there. A callee that frees the block on failure and sets the
// pointer to null leaves the owner empty; one that leaves the block to its caller leaves it owned.
// The owner reads null while lent, so the same expression must not use it otherwise.
//   if (write_to_obuf(text, len, ov_lend(own)) < 0) return -1;
template <class Owner>
class ov_lend {
 public:
  using pointer = typename Owner::pointer;
  explicit ov_lend(Owner &owner) noexcept : owner_(owner), block_(owner.release()) {}
  ~ov_lend() { owner_.reset(block_); }
  ov_lend(const ov_lend &) = delete;
  ov_lend &operator=(const ov_lend &) = delete;
  operator pointer *() noexcept { return &block_; }

 private:
  Owner &owner_;
  pointer block_;
};
