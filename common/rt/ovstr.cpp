// String utilities: bounded copies and appends, searches, character classes, directory slashes
// and the hex dump used by every program.
#include "ovstr.h"

#include <cstdio>
#include <cstring>

#include "ovmem.h"
#include "ovown.h"

namespace {

// Classes and case of the C locale, whatever locale a program or a loaded module has set.
inline unsigned char lower(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}
inline bool c_isdigit(char c) { return c >= '0' && c <= '9'; }
inline bool c_isxdigit(char c) { return c_isdigit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }
inline bool c_isspace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool c_isprint(unsigned char c) { return c >= 0x20 && c < 0x7f; }

}  // namespace

char *_cpystrn(char *dst, const char *src, size_t dst_size) {
  if (dst_size == 0) return dst;
  // The length first, then one copy: a byte loop cost each reply's content type (copied twice)
  // some two hundred instructions.
  const size_t n = src != nullptr ? strnlen(src, dst_size - 1) : 0;
  if (n > 0) std::memmove(dst, src, n);  // a caller may shift a text within its own buffer
  dst[n] = '\0';
  return dst + n;
}

char *_catstrn(char *dst, const char *src, size_t dst_size) {
  if (dst_size == 0) return dst;
  size_t used = strnlen(dst, dst_size);
  // A text without its NUL inside dst_size is already full: touch nothing past the bound.
  if (used == dst_size) return dst + dst_size - 1;
  return _cpystrn(dst + used, src, dst_size - used);
}

void ov_strcat_safe(char *dst, const char *src, int dst_len) {
  if (dst == nullptr || src == nullptr || *src == '\0' || dst_len < 2) return;
  size_t used = strnlen(dst, static_cast<size_t>(dst_len));
  // Room for at least one character and the NUL.
  if (static_cast<size_t>(dst_len) - used < 2) return;
  _cpystrn(dst + used, src, static_cast<size_t>(dst_len) - used);
}

void ov_strcopy_safe(char *dst, const char *src, int dst_len) {
  if (dst == nullptr || src == nullptr || *src == '\0' || dst_len < 1) return;
  _cpystrn(dst, src, static_cast<size_t>(dst_len));
}

char *_strcasestr(const char *s1, const char *s2) {
  if (s1 == nullptr || s2 == nullptr) return nullptr;
  if (*s2 == '\0') return const_cast<char *>(s1);
  for (; *s1 != '\0'; ++s1) {
    const char *a = s1;
    const char *b = s2;
    while (*a != '\0' && *b != '\0' && lower(*a) == lower(*b)) {
      ++a;
      ++b;
    }
    if (*b == '\0') return const_cast<char *>(s1);
    if (*a == '\0') return nullptr;  // the rest of s1 is shorter than s2
  }
  return nullptr;
}

namespace {

// Knuth-Morris-Pratt over at most haylen bytes of haystack, stopping at its NUL. The failure
// table (needle length + 1 ints) comes from the tracking allocator so that the search costs
// no stack for long needles; fold maps each byte before comparing.
template <typename Fold>
char *kmp_search(const char *haystack, const char *needle, size_t haylen, const char *purpose, Fold fold) {
  if (haystack == nullptr || needle == nullptr) return nullptr;
  size_t nlen = std::strlen(needle);
  if (haylen < nlen) return nullptr;
  if (nlen == 0) return const_cast<char *>(haystack);

  const ov_owned<int> table(static_cast<int *>(OVMEM_ALLOC((nlen + 1) * sizeof(int), purpose, OVMEM_GENERAL)));
  int *next = table.get();
  if (next == nullptr) return nullptr;

  // next[i]: length of the longest proper border of needle[0, i), -1 at 0.
  next[0] = -1;
  int k = -1;
  for (size_t i = 0; i < nlen; ++i) {
    while (k >= 0 && fold(needle[k]) != fold(needle[i])) k = next[k];
    ++k;
    next[i + 1] = k;
  }

  char *found = nullptr;
  int j = 0;
  for (size_t i = 0; i < haylen && haystack[i] != '\0'; ++i) {
    while (j >= 0 && fold(needle[j]) != fold(haystack[i])) j = next[j];
    ++j;
    if (static_cast<size_t>(j) == nlen) {
      found = const_cast<char *>(haystack + i + 1 - nlen);
      break;
    }
  }
  return found;
}

}  // namespace

char *_strnstr(const char *haystack, const char *needle, size_t haylen) {
  return kmp_search(haystack, needle, haylen, "_strnstr", [](char c) { return static_cast<unsigned char>(c); });
}

char *_strncasestr(const char *haystack, const char *needle, size_t haylen) {
  return kmp_search(haystack, needle, haylen, "_strncasestr", [](char c) { return lower(c); });
}

char *_str_tolower(const char *src, char *dest) {
  if (src == nullptr || dest == nullptr) return nullptr;
  char *d = dest;
  while (*src != '\0') *d++ = static_cast<char>(lower(*src++));
  *d = '\0';
  return dest;
}

int _is_all_digit(const char *data) {
  if (data == nullptr) return 0;
  for (; *data != '\0'; ++data)
    if (!c_isdigit(*data)) return 0;
  return 1;
}

int _is_all_xdigit(const char *data) {
  if (data == nullptr) return 0;
  for (; *data != '\0'; ++data)
    if (!c_isxdigit(*data)) return 0;
  return 1;
}

int _is_null_data(const char *str) {
  if (str == nullptr) return 1;
  for (; *str != '\0'; ++str)
    if (!c_isspace(*str)) return 0;
  return 1;
}

int _is_in_set(const char *item, const char *set) {
  if (item == nullptr || set == nullptr) return 0;
  for (const char *s = set; *s != '\0'; s += std::strlen(s) + 1)
    if (std::strcmp(item, s) == 0) return 1;
  return 0;
}

int ovWithoutSlashCheck(const char *str) {
  if (str == nullptr) return -1;
  return std::strchr(str, '/') != nullptr ? 0 : 1;
}

int _ovslash_check(char *str) {
  if (str == nullptr) return -1;
  size_t len = std::strlen(str);
  if (len > 0 && str[len - 1] == '/') return 1;
  str[len] = '/';
  str[len + 1] = '\0';
  return 0;
}

void dump_data2(const char *buf, int start, int len) {
  if (buf == nullptr || len <= 0) return;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(buf);
  int end = start + len;
  for (int off = start; off < end; off += 16) {
    std::printf("%04X: ", off);
    for (int i = 0; i < 16; ++i) {
      if (off + i < end)
        std::printf("%02X ", p[off + i]);
      else
        std::fputs("   ", stdout);
    }
    for (int i = 0; i < 16; ++i) {
      if (off + i < end)
        std::putchar(c_isprint(p[off + i]) ? p[off + i] : '.');
      else
        std::putchar(' ');
    }
    std::putchar('\n');
  }
  std::fflush(stdout);
}

void dump_data(const char *buf, int len) {
  if (len <= 1024) {
    dump_data2(buf, 0, len);
    return;
  }
  // Long buffers: the head and the tail are what a reader looks for.
  dump_data2(buf, 0, 512);
  std::putchar('\n');
  int tail = (len & ~15) - 496;
  dump_data2(buf, tail, len - tail);
}

int get_power2(int no) {
  if (no <= 0) return 0;
  if (no > (1 << 30)) return -1;
  int p = 1;
  while (p < no) p <<= 1;
  return p;
}
