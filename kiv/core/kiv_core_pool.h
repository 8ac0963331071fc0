#pragma once
// Blocks given back for the next taker, so that a hot path (a connection's ring, its hand-off
// record, an HTTP/2 chunk or gathering buffer) reuses a few warm ones instead of allocating one
// each time. The bound keeps what idles in a pool small: a block given back to a full pool is
// freed. A pool holds ovmem blocks of one size its users agree on; the event-loop thread alone
// takes and gives.

class kiv_spare_pool {
 public:
  kiv_spare_pool(const kiv_spare_pool &) = delete;
  kiv_spare_pool &operator=(const kiv_spare_pool &) = delete;

  // The block given back last, or null when none waits.
  void *take() noexcept { return count_ > 0 ? kept_[--count_] : nullptr; }
  // The pool owns block (not null) from here: kept for the next take, or freed when full.
  void give(void *block) noexcept {
    if (count_ < max_)
      kept_[count_++] = block;
    else
      free_block(block);
  }
  // Frees every block kept (their size changed, or the process ends).
  void drain() noexcept;
  int count() const noexcept { return count_; }

 protected:
  kiv_spare_pool(void **kept, int max) noexcept : kept_(kept), max_(max) {}
  ~kiv_spare_pool() = default;

 private:
  static void free_block(void *block) noexcept;
  void **kept_;
  int max_;
  int count_ = 0;
};

// A pool keeping at most N blocks.
template <int N>
class kiv_spare : public kiv_spare_pool {
  static_assert(N > 0, "a pool keeps at least one block");

 public:
  kiv_spare() noexcept : kiv_spare_pool(slots_, N) {}

 private:
  void *slots_[N] = {};
};
