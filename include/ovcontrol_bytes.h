#pragma once
// Every line of every request and response head is scanned for control bytes (below 0x20, and
// DEL): eight bytes at a time, byte by byte only from the first word that holds one (a tab, or
// the byte to refuse).

#include <cstddef>
#include <cstdint>
#include <cstring>

// Whether the eight bytes at p hold a byte below 0x20 or a DEL.
inline bool ov_word_has_control(const char *p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  uint64_t w;
  std::memcpy(&w, p, 8);
  const uint64_t del = w ^ (kOnes * 0x7f);
  return ((((w - kOnes * 0x20) & ~w) | ((del - kOnes) & ~del)) & kHigh) != 0;
}

// How many leading bytes of the len at p are whole words free of control bytes (a multiple of
// eight): the caller tests the bytes from there on one by one.
inline size_t ov_control_free_prefix(const char *p, size_t len) {
  size_t i = 0;
  while (i + 8 <= len && !ov_word_has_control(p + i)) i += 8;
  return i;
}
