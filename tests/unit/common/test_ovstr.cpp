// String utilities: bounded copies, bounded and case-blind searches, class tests, slashes,
// the hex dump's exact lines and get_power2.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ovstr.h"
#include "test_ovlog_util.h"

namespace {

using ovtest::capture_stdout;

// Cuts at each newline and drops it. Empty lines in the middle are kept, a final newline adds no
// extra entry, and a last line without one still counts: "a\n\nb\n" gives "a", "" and "b". The gap
// test below relies on the kept empty line.
std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// ---------------------------------------------------------------------------------------------

struct CopyCase {
  const char *src;
  size_t size;
  const char *expect;
  long nul_at;  // offset of the returned address
};

// The size counts the NUL: with "abcdefghij" and size 4, "abc" fills bytes 0 to 2, the NUL lands
// at 3 and buf + 3 is returned. With size 1 only the NUL fits.
TEST(OvStr, CpystrnCopiesAtMostSizeMinusOneAndReturnsTheNul) {
  const CopyCase cases[] = {
      {"abcdefghij", 4, "abc", 3},
      {"abc", 4, "abc", 3},
      {"ab", 4, "ab", 2},
      {"", 4, "", 0},
      {"abc", 1, "", 0},
  };
  for (const auto &c : cases) {
    char buf[16];
    // The 'Z' fill makes a stray write visible: buf[c.size] is the first byte the copy must not
    // touch, and it lies inside buf because the sizes stay far below 16.
    std::memset(buf, 'Z', sizeof buf);
    char *end = _cpystrn(buf, c.src, c.size);
    EXPECT_STREQ(c.expect, buf) << "copy of '" << c.src << "' into " << c.size;
    EXPECT_EQ(c.nul_at, end - buf) << "returned address for '" << c.src << "' into " << c.size;
    EXPECT_EQ('Z', buf[c.size]) << "no byte written past the size";
  }
}

// Size 0 leaves no room even for a NUL, so dst comes back unchanged and the old text must survive.
TEST(OvStr, CpystrnWithSizeZeroWritesNothing) {
  char buf[4] = {'x', 'y', 'z', '\0'};
  EXPECT_EQ(buf, _cpystrn(buf, "abc", 0));
  EXPECT_STREQ("xyz", buf);
}

struct CatCase {
  const char *start;
  const char *src;
  size_t size;
  const char *expect;
  long nul_at;
};

// Here size is the whole of dst, not the room left after its text. For "ab" + "cdefgh" within 5,
// two bytes are taken and one is kept for the NUL, so only "cd" is added and the returned address
// is buf + 4.
TEST(OvStr, CatstrnKeepsTheWholeTextWithinSize) {
  const CatCase cases[] = {
      {"ab", "cd", 8, "abcd", 4},
      {"ab", "cdefgh", 5, "abcd", 4},
      {"abcd", "x", 5, "abcd", 4},  // full buffer: unchanged
      {"", "xyz", 3, "xy", 2},
      {"ab", "", 8, "ab", 2},
  };
  for (const auto &c : cases) {
    char buf[16];
    std::memset(buf, 'Z', sizeof buf);
    std::strcpy(buf, c.start);
    char *end = _catstrn(buf, c.src, c.size);
    EXPECT_STREQ(c.expect, buf) << "'" << c.start << "' + '" << c.src << "' within " << c.size;
    EXPECT_EQ(c.nul_at, end - buf) << "returned address for '" << c.start << "' + '" << c.src << "'";
    EXPECT_EQ('Z', buf[c.size]) << "no byte written past the size";
  }
  char buf[4] = "ab";
  EXPECT_EQ(buf, _catstrn(buf, "x", 0)) << "size 0 returns dst";
  EXPECT_STREQ("ab", buf);
}

// Shared by the append and the copy test below. In the first, start is the text to be extended; in
// the second it is old content that is either replaced or left alone.
struct SafeCase {
  const char *start;
  const char *src;
  int len;
  const char *expect;
};

// The free bytes are dst_len minus the current text length, so they include the one its NUL
// occupies. Nine characters within 10 leave one, which the NUL needs; eight leave two, so 'a'
// fits.
TEST(OvStr, StrcatSafeAppendsOnlyWithTwoFreeBytes) {
  const SafeCase cases[] = {
      {"123456789", "abc", 10, "123456789"},  // one byte free: nothing appended
      {"12345678", "abc", 10, "12345678a"},   // two free: one character and the NUL at byte 9
      {"12", "abc", 10, "12abc"},
      {"12", "", 10, "12"},
      {"", "abcdefghijkl", 10, "abcdefghi"},
  };
  for (const auto &c : cases) {
    char buf[16];
    std::memset(buf, 'Z', sizeof buf);
    std::strcpy(buf, c.start);
    ov_strcat_safe(buf, c.src, c.len);
    EXPECT_STREQ(c.expect, buf) << "'" << c.start << "' + '" << c.src << "' within " << c.len;
    EXPECT_EQ('Z', buf[c.len]) << "no byte written past dst_len";
  }
}

// An empty source keeps the old text, unlike _cpystrn, which then stores an empty string. A length
// of 1 with a non-empty source does clear dst, as only the NUL fits. There is no 'Z' check at
// buf[c.len] because old text can lie there: with length 1 that byte is still the 'l' of "old".
TEST(OvStr, StrcopySafeCutsAndLeavesDstAloneForEmptySource) {
  const SafeCase cases[] = {
      {"old", "abc", 10, "abc"},
      {"old", "abcdefghijkl", 5, "abcd"},
      {"old", "", 10, "old"},    // empty source: untouched
      {"old", "abc", 0, "old"},  // no room: untouched
      {"old", "abc", 1, ""},
  };
  for (const auto &c : cases) {
    char buf[16];
    std::memset(buf, 'Z', sizeof buf);
    std::strcpy(buf, c.start);
    ov_strcopy_safe(buf, c.src, c.len);
    EXPECT_STREQ(c.expect, buf) << "copy of '" << c.src << "' within " << c.len;
  }
}

// ---------------------------------------------------------------------------------------------

TEST(OvStr, StrcasestrFindsFirstOccurrenceIgnoringCase) {
  struct Row {
    const char *s1, *s2;
    long at;  // -1: null
  } rows[] = {
      {"Content-Type: text/HTML", "text/html", 14},
      {"abcABC", "CA", 2},
      {"abc", "", 0},
      {"abc", "abcd", -1},
      {"", "a", -1},
      {"aaAB", "aab", 1},
  };
  for (const auto &r : rows) {
    char *p = _strcasestr(r.s1, r.s2);
    long at = p ? p - r.s1 : -1;
    EXPECT_EQ(r.at, at) << "'" << r.s2 << "' in '" << r.s1 << "'";
  }
  EXPECT_EQ(nullptr, _strcasestr(nullptr, "a"));
  EXPECT_EQ(nullptr, _strcasestr("a", nullptr));
}

// The haystack is a std::string built with an explicit length where needed, since a plain literal
// would be cut at its first NUL. Offsets stand in for pointers so that a failure prints a readable
// position.
struct SearchCase {
  std::string hay;  // may hold NULs
  const char *needle;
  size_t haylen;
  long at;  // -1: null
};

// A match must end within haylen: "world" covers offsets 6 to 10, so 11 is enough and 10 is not.
// The text's own NUL also ends the search, even when haylen is larger. In "abababc" the try at 0
// fails on the fifth character, yet the match starts at 2, inside the part already compared.
TEST(OvStr, StrnstrFindsOnlyWithinHaylen) {
  const SearchCase cases[] = {
      {"hello world", "world", 11, 6},            // ends exactly at haylen
      {"hello world", "world", 10, -1},           // crosses haylen
      {"hello world", "o", 5, 4},
      {std::string("ab\0cd", 5), "cd", 5, -1},  // a NUL ends the haystack
      {"abc", "abcd", 10, -1},                    // haylen no shorter, but text ends
      {"abc", "abc", 2, -1},                      // haylen below needle length
      {"abc", "", 3, 0},
      {"", "", 0, 0},
      {"aaab", "aab", 4, 1},                      // partial match must fall back, not skip
      {"abababc", "ababc", 7, 2},
      {"aAab", "aAb", 4, -1},                     // case counts here
  };
  for (const auto &c : cases) {
    char *p = _strnstr(c.hay.data(), c.needle, c.haylen);
    long at = p ? p - c.hay.data() : -1;
    EXPECT_EQ(c.at, at) << "'" << c.needle << "' in '" << c.hay << "' within " << c.haylen;
  }
  EXPECT_EQ(nullptr, _strnstr(nullptr, "a", 4));
  EXPECT_EQ(nullptr, _strnstr("a", nullptr, 4));
}

// Repeats the bound and fall-back cases with mixed case. "aAab" holds "aAb" at 1 here, while the
// case-sensitive search above finds nothing. "HOST" ends at offset 5, so a haylen of 5 is one byte
// short.
TEST(OvStr, StrncasestrFindsEveryCaseBlindOccurrence) {
  const SearchCase cases[] = {
      {"aAab", "aAb", 4, 1},
      {"xxHOSTyy", "host", 8, 2},
      {"xxHOSTyy", "host", 5, -1},
      {"AbAbAbC", "ababc", 7, 2},
      {"abc", "", 3, 0},
      {"ABC", "d", 3, -1},
  };
  for (const auto &c : cases) {
    char *p = _strncasestr(c.hay.data(), c.needle, c.haylen);
    long at = p ? p - c.hay.data() : -1;
    EXPECT_EQ(c.at, at) << "'" << c.needle << "' in '" << c.hay << "' within " << c.haylen;
  }
}

// The block is exactly haylen bytes long. "fgh" ends on its last byte, while "ghi" matches two
// characters and would need a ninth, so the search must stop on the count alone.
TEST(OvStr, BoundedSearchNeverReadsPastHaylenOfAnUnterminatedBuffer) {
  // No NUL anywhere: the address sanitizer catches a read past the block.
  char *hay = static_cast<char *>(std::malloc(8));
  std::memcpy(hay, "abcdefgh", 8);
  EXPECT_EQ(hay + 5, _strnstr(hay, "fgh", 8));
  EXPECT_EQ(nullptr, _strnstr(hay, "ghi", 8));
  EXPECT_EQ(hay + 6, _strncasestr(hay, "GH", 8));
  std::free(hay);
}

// ---------------------------------------------------------------------------------------------

TEST(OvStr, StrToLowerCopiesWithNul) {
  char out[16];
  // Without this fill a missing terminator could go unnoticed; with it, leftover 'Z' bytes would
  // break the string comparison.
  std::memset(out, 'Z', sizeof out);
  EXPECT_EQ(out, _str_tolower("AbC-9\xC4", out));
  EXPECT_STREQ("abc-9\xC4", out) << "C locale: only ASCII letters change";
  EXPECT_EQ(nullptr, _str_tolower(nullptr, out));
  EXPECT_EQ(nullptr, _str_tolower("a", nullptr));
}

// The empty string passes all three tests, so callers that need at least one character must check
// for that themselves. Results are compared with exactly 1 or 0, not just for being nonzero. A
// sign is not a digit, so "-1" fails.
TEST(OvStr, CharacterClassTests) {
  struct Row {
    const char *text;
    int digit, xdigit, null_data;
  } rows[] = {
      {"", 1, 1, 1},
      {"0123456789", 1, 1, 0},
      {"12a", 0, 1, 0},
      {"DEADbeef", 0, 1, 0},
      {"12g", 0, 0, 0},
      {" \t\r\n", 0, 0, 1},
      {" x ", 0, 0, 0},
      {"-1", 0, 0, 0},
  };
  for (const auto &r : rows) {
    EXPECT_EQ(r.digit, _is_all_digit(r.text)) << "_is_all_digit('" << r.text << "')";
    EXPECT_EQ(r.xdigit, _is_all_xdigit(r.text)) << "_is_all_xdigit('" << r.text << "')";
    EXPECT_EQ(r.null_data, _is_null_data(r.text)) << "_is_null_data('" << r.text << "')";
  }
}

// The set is a run of NUL-terminated strings laid end to end. The two NULs after POST form an
// empty string that stops the scan, so HIDDEN is never reached. Matching is case-sensitive and a
// prefix such as "GE" does not count.
TEST(OvStr, IsInSetComparesWholeStringsUpToTheEmptyOne) {
  static const char set[] = "GET\0HEAD\0POST\0\0HIDDEN\0";
  EXPECT_EQ(1, _is_in_set("GET", set));
  EXPECT_EQ(1, _is_in_set("POST", set));
  EXPECT_EQ(0, _is_in_set("GE", set));
  EXPECT_EQ(0, _is_in_set("HIDDEN", set)) << "the empty string ends the set";
  EXPECT_EQ(0, _is_in_set("get", set));
}

TEST(OvStr, SlashChecks) {
  EXPECT_EQ(-1, ovWithoutSlashCheck(nullptr));
  EXPECT_EQ(0, ovWithoutSlashCheck("a/b"));
  EXPECT_EQ(1, ovWithoutSlashCheck("ab"));

  struct Row {
    const char *in;
    int rc;
    const char *out;
  } rows[] = {
      {"/var/www/", 1, "/var/www/"},
      {"/var/www", 0, "/var/www/"},
      {"", 0, "/"},
  };
  for (const auto &r : rows) {
    // _ovslash_check appends the missing slash in place, so it needs writable memory with one
    // spare byte, not a literal. It returns 1 when the slash was already there and 0 when it had
    // to be added.
    char buf[32];
    std::strcpy(buf, r.in);
    EXPECT_EQ(r.rc, _ovslash_check(buf)) << "'" << r.in << "'";
    EXPECT_STREQ(r.out, buf) << "'" << r.in << "'";
  }
  EXPECT_EQ(-1, _ovslash_check(nullptr));
}

// Rounds up to the next power of two and leaves exact powers alone: 8 stays 8, 9 becomes 16. Zero
// and negative input give 0. 1 << 30 is the largest power of two a 32-bit int can hold, so it must
// come back as is.
TEST(OvStr, GetPower2) {
  struct Row {
    int in, out;
  } rows[] = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {5, 8}, {8, 8}, {9, 16}, {1000, 1024}, {1 << 30, 1 << 30}, {-4, 0}};
  for (const auto &r : rows) EXPECT_EQ(r.out, get_power2(r.in)) << "get_power2(" << r.in << ")";
}

// ---------------------------------------------------------------------------------------------

TEST(OvStr, DumpData2LineFormat) {
  // The literal is split because "\xff" would otherwise absorb the letters ABCD as further hex
  // digits. The first 16 bytes fill one line, with the three unprintable ones shown as dots, and
  // the other four start the line at 0010. The array's own NUL is not dumped.
  const char data[] = "Hello, world!\x01\x7f\xff" "ABCD";  // 20 bytes
  std::string out = capture_stdout([&] { dump_data2(data, 0, 20); });
  std::string expect =
      "0000: 48 65 6C 6C 6F 2C 20 77 6F 72 6C 64 21 01 7F FF Hello, world!...\n"
      "0010: 41 42 43 44                                     ABCD            \n";
  EXPECT_EQ(expect, out);
}

// The second argument picks the first byte and also sets the label: offset 0x20 is 32, and 32 % 26
// is 6, so the dump starts at 'g' (67) and is labelled 0020, not 0000.
TEST(OvStr, DumpData2OffsetsCountFromTheBuffer) {
  char data[64];
  for (int i = 0; i < 64; ++i) data[i] = static_cast<char>('a' + i % 26);
  std::string out = capture_stdout([&] { dump_data2(data, 0x20, 3); });
  EXPECT_EQ(
      "0020: 67 68 69                                        ghi             \n",
      out);
}

// 40 bytes make two full lines and one of 8 bytes. That last line is padded to the same width: 6
// characters of label, 16 cells of 3 and 16 of text give 70.
TEST(OvStr, DumpDataOfAShortBufferDumpsAll) {
  std::vector<char> data(40, 'x');
  auto lines = split_lines(capture_stdout([&] { dump_data(data.data(), 40); }));
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("0000: ", lines[0].substr(0, 6));
  EXPECT_EQ("0020: ", lines[2].substr(0, 6));
  for (const auto &l : lines) EXPECT_EQ(70u, l.size()) << "every line is 70 characters before its newline";
}

TEST(OvStr, DumpDataOfALongBufferShowsHeadGapAndTail) {
  std::vector<char> data(1100);
  // The values run through 0 to 255, newline included. Since line breaks are counted below, this
  // also shows that a newline byte is not printed raw.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i & 0xff);
  auto lines = split_lines(capture_stdout([&] { dump_data(data.data(), 1100); }));
  // 32 head lines (0000-01F0), an empty line, 32 tail lines (0250-0440).
  ASSERT_EQ(32u + 1u + 32u, lines.size());
  EXPECT_EQ("0000: ", lines[0].substr(0, 6));
  EXPECT_EQ("01F0: ", lines[31].substr(0, 6));
  EXPECT_EQ("", lines[32]) << "an empty line separates head and tail";
  EXPECT_EQ("0250: ", lines[33].substr(0, 6));
  EXPECT_EQ("0440: ", lines[64].substr(0, 6));
  // Offset 0x440 = 1088: 12 bytes (40 .. 4B), then four empty cells.
  EXPECT_EQ("0440: 40 41 42 43 44 45 46 47 48 49 4A 4B             ", lines[64].substr(0, 54));
}

// The largest size shown here without a gap: 1024 bytes are exactly 64 lines, the 32 of the head
// plus the 32 of the tail. A separator would make it 65. The last line starts at 63 * 16 = 1008,
// which is 03F0.
TEST(OvStr, DumpDataOfExactly1024BytesIsWhole) {
  std::vector<char> data(1024, 'q');
  auto lines = split_lines(capture_stdout([&] { dump_data(data.data(), 1024); }));
  ASSERT_EQ(64u, lines.size());
  EXPECT_EQ("03F0: ", lines[63].substr(0, 6));
}

}  // namespace
