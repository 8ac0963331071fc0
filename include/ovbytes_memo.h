#pragma once
// The answer a pure function last gave, kept with the exact bytes it was asked about: the same
// bytes again give it back without the work; any other bytes find nothing. Inputs longer than
// the room are never kept. One per thread where threads share the function.

#include <cstddef>
#include <cstring>

template <size_t Room, class T>
class ov_bytes_memo {
 public:
  // The kept answer for these bytes, or null.
  const T *find(const char *bytes, size_t len) const {
    return kept_ && len_ == len && std::memcmp(bytes_, bytes, len) == 0 ? &value_ : nullptr;
  }
  void keep(const char *bytes, size_t len, const T &value) {
    if (len > Room) return;
    std::memcpy(bytes_, bytes, len);
    len_ = len;
    value_ = value;
    kept_ = true;
  }

 private:
  bool kept_ = false;
  size_t len_ = 0;
  T value_{};
  char bytes_[Room];
};
