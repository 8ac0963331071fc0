#pragma once
// A fixed pool whose records are handed out in index order the first time they are needed. The
// pool is allocated whole at start but only written as records are first taken, so an idle
// handler holds the records its busiest moment used, not every record the pool could hold.

#include <cstddef>
#include <cstdlib>

template <typename T>
class kiv_fresh_records {
 public:
  // Address space for count records; the kernel gives pages only as they are written. False when
  // it could not be had.
  bool open(int count) {
    close();
    base_ = static_cast<T *>(std::calloc(static_cast<size_t>(count > 0 ? count : 1), sizeof(T)));
    count_ = base_ != nullptr ? count : 0;
    return base_ != nullptr;
  }
  void close() {
    std::free(base_);
    base_ = nullptr;
    count_ = next_ = 0;
  }
  // The next never-used record (all zero), or null when every record was taken once.
  T *take() { return next_ < count_ ? &base_[next_++] : nullptr; }
  bool holds(const T *p) const { return p >= base_ && p < base_ + count_; }
  T *base() const { return base_; }
  int taken() const { return next_; }

 private:
  T *base_ = nullptr;
  int count_ = 0;
  int next_ = 0;
};
