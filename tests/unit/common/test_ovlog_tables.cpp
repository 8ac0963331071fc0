// Logger tables: level and logger names, option lists, process-to-logger mapping, the default image
// rows and level propagation, the layout-version text and the hex dump.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ovlog.h"
#include "ovmem.h"

namespace {

// Numbers rise with severity, so a threshold lets its own number and higher ones through. Both
// directions are checked for each pair, which keeps the two lookups in step.
TEST(LogTables, LevelNames) {
  struct Case {
    int level;
    const char *name;
  } cases[] = {{0, "TRACE"}, {1, "DEBUG"}, {2, "INFO"}, {3, "WARN"}, {4, "ERROR"}, {5, "FATAL"}};
  for (const Case &c : cases) {
    ASSERT_NE(ovlog_get_level_str(c.level), nullptr) << c.level;
    EXPECT_STREQ(ovlog_get_level_str(c.level), c.name);
    EXPECT_EQ(ovlog_get_level(c.name), c.level) << c.name;
  }
  // One step outside the range on either side gives a null pointer, so a caller must test the
  // result before printing it.
  EXPECT_EQ(ovlog_get_level_str(-1), nullptr);
  EXPECT_EQ(ovlog_get_level_str(6), nullptr);
  EXPECT_EQ(ovlog_get_level("warn"), 3) << "level names are matched ignoring case";
  EXPECT_EQ(ovlog_get_level("Fatal"), 5);
  // A longer word that merely begins with a level name is refused, as is the empty text.
  EXPECT_EQ(ovlog_get_level("WARNING"), -1);
  EXPECT_EQ(ovlog_get_level(""), -1);
}

// The index in the array is the logger number, and the same number selects a row in the logger
// table. Changing the order here means changing the meaning of each row.
TEST(LogTables, LoggerPaths) {
  const char *paths[] = {".",           ".kiv",          ".pyl",         ".server",
                         ".server.htmls", ".server.cravel", ".server.tefa", ".server.vold",
                         ".server.filters", ".server.pythons", ".mox"};
  for (int i = 0; i < 11; ++i) {
    EXPECT_STREQ(ovlog_get_logger_str(i), paths[i]) << i;
    EXPECT_EQ(ovlog_get_logger(paths[i]), i) << paths[i];
  }
  EXPECT_EQ(ovlog_get_logger_str(11), nullptr);
  EXPECT_EQ(ovlog_get_logger_str(-1), nullptr);
  EXPECT_EQ(ovlog_get_logger(".SERVER.Cravel"), 5) << "logger paths are matched ignoring case";
  EXPECT_EQ(ovlog_get_logger("kiv"), -1) << "the path needs its leading dot";
  EXPECT_EQ(ovlog_get_logger(".server."), -1);
}

// Each option is one bit: dcR 1, dcW 2, dsR 4, dsW 8. A list joins them, so "dsR, dcW" gives 4 + 2
// = 6, while a repeated dcW stays 2. Blanks and empty items are skipped, but one unknown item
// makes the whole list -1. Shortened names are accepted: d and ds read as dsR, dc as dcR.
TEST(LogTables, OptionLists) {
  struct Case {
    const char *text;
    int bits;
  } cases[] = {
      {"dsR, dcW", 6},   {"ds", 4},         {"dc", 1},          {"x", -1},       {"", 0},
      {"dsW", 8},        {"dcR", 1},        {" dsR ,\tdsW\t", 12}, {"dsR,,dcR", 5}, {",", 0},
      {"dsRx", -1},      {"DSR", -1},       {"dsR,bogus", -1},  {"d", 4},        {"dcW,dcW", 2},
  };
  for (const Case &c : cases) EXPECT_EQ(ovlog_get_options(c.text), c.bits) << "'" << c.text << "'";
  struct Name {
    int bit;
    const char *name;
  } names[] = {{4, "dsR"}, {8, "dsW"}, {1, "dcR"}, {2, "dcW"}};
  for (const Name &n : names) EXPECT_STREQ(ovlog_get_options_str(n.bit), n.name);
  // Only single bits have a name; 3 is dcR and dcW together and gives null, as does 0.
  EXPECT_EQ(ovlog_get_options_str(3), nullptr);
  EXPECT_EQ(ovlog_get_options_str(0), nullptr);
}

// For process type 4 the server type decides, and its values do not follow the logger order: 4
// gives logger 7 and 8 gives logger 6. Server type 2 counts only together with process type 4, so
// the pair 5 and 2 gives -1.
TEST(LogTables, LoggerOfProcessType) {
  struct Case {
    int tproc, svrtype, logger;
  } cases[] = {
      {0, 0, 10}, {1, 0, 2},  {2, 0, 1},  {4, 2, 5},  {4, 4, 7},  {4, 8, 6}, {4, 32, 8},
      {4, 64, 9}, {4, 1, -1}, {4, 16, -1}, {3, 0, -1}, {5, 2, -1}, {13, 0, -1}, {-1, 0, -1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ovlog_get_logger_from_type(c.tproc, c.svrtype), c.logger) << c.tproc << "/" << c.svrtype;
}

// Every test gets a fresh set of rows, so level changes made in one cannot reach another.
class DefaultRows : public ::testing::Test {
 protected:
  void SetUp() override {
    rows_ = ovlog_make_default_loggers();
    ASSERT_NE(rows_, nullptr);
  }
  void TearDown() override { ovmem_free(rows_, __FILE__, __LINE__); }
  std::vector<int> children(int i) const {
    std::vector<int> out;
    for (int c : rows_[i].children) {
      // A value below 1 ends the list. Row 0 is the root and is nobody's child, so 0 is free to
      // serve as the end mark.
      if (c < 1) break;
      out.push_back(c);
    }
    return out;
  }
  std::vector<int> levels() const {
    std::vector<int> out;
    for (int i = 0; i < 11; ++i) out.push_back(rows_[i].level);
    return out;
  }
  loglevel_info *rows_ = nullptr;
};

TEST_F(DefaultRows, DefaultsAndTree) {
  for (int i = 0; i < 11; ++i) {
    const loglevel_info &r = rows_[i];
    EXPECT_EQ(r.logger, i);
    EXPECT_EQ(r.level, OVLOG_INFO);
    EXPECT_EQ(r.flags, 0);
    EXPECT_EQ(r.inmemory, 0);
    EXPECT_EQ(r.inmemory_count, 10000);
    EXPECT_EQ(r.inmemory_index, 0);
    EXPECT_EQ(r.server, -1);
    EXPECT_EQ(r.vhost, -1);
    EXPECT_EQ(r.rotatebyseconds, 300);
    EXPECT_EQ(r.rotatebyfilesize_high, 0);
    EXPECT_EQ(r.rotatebyfilesize_low, 0);
    EXPECT_EQ(r.include_ssl_dump, 0);
  }
  EXPECT_EQ(children(0), (std::vector<int>{1, 2, 3, 10})) << "ROOT's children in order";
  EXPECT_EQ(children(3), (std::vector<int>{4, 5, 6, 7, 8, 9})) << "SERVER's children";
  for (int i : {1, 2, 4, 10}) EXPECT_TRUE(children(i).empty()) << i;
  // The parent numbers must mirror the child lists above: rows 4 to 9 name row 3, and the root has
  // -1.
  int parents[] = {-1, 0, 0, 0, 3, 3, 3, 3, 3, 3, 0};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(rows_[i].parent, parents[i]) << i;
}

// The root reaches rows 4 to 9 only through row 3, so its change has to go down two steps. The
// three calls build on each other: the levels left by one are the start of the next.
TEST_F(DefaultRows, SetLevelPropagatesTwoGenerations) {
  EXPECT_EQ(ovlog_set_loglevel(rows_, 0, OVLOG_DEBUG, 1), 0);
  EXPECT_EQ(levels(), std::vector<int>(11, OVLOG_DEBUG)) << "ROOT with propagate sets all eleven rows";

  EXPECT_EQ(ovlog_set_loglevel(rows_, 3, OVLOG_ERROR, 1), 0);
  EXPECT_EQ(levels(), (std::vector<int>{1, 1, 1, 4, 4, 4, 4, 4, 4, 4, 1})) << "SERVER sets rows 3 to 9 only";

  EXPECT_EQ(ovlog_set_loglevel(rows_, 0, OVLOG_TRACE, 0), 0);
  EXPECT_EQ(levels(), (std::vector<int>{0, 1, 1, 4, 4, 4, 4, 4, 4, 4, 1})) << "without propagate only the row";
}

// The four cases step just outside each range, logger 0 to 10 and level 0 to 5. Propagation is on,
// so a check made too late would show in the other rows too.
TEST_F(DefaultRows, SetLevelRefusesBadArguments) {
  struct Case {
    int logger, level;
  } cases[] = {{-1, 2}, {11, 2}, {0, -1}, {0, 6}};
  for (const Case &c : cases) EXPECT_EQ(ovlog_set_loglevel(rows_, c.logger, c.level, 1), -1) << c.logger << "/" << c.level;
  EXPECT_EQ(levels(), std::vector<int>(11, OVLOG_INFO)) << "a refused call changes nothing";
  EXPECT_EQ(ovlog_set_loglevel(nullptr, 0, 2, 0), -1);
}

// The lowest 9 bits are the last number, the next 6 the middle one and the next 14 the first. The
// top three bits are ignored: 0x60aa0000 without them is 0x00aa0000, and shifted right by 15 that
// is 340. The last two cases differ in those bits only.
TEST(LogTables, ShmVersionText) {
  struct Case {
    uint32_t version;
    const char *text;
  } cases[] = {
      {0x60aa0000u, "340.0.0"},
      {0, "0.0.0"},
      {(1u << 15) | (2u << 9) | 3u, "1.2.3"},
      {0x1fffffffu, "16383.63.511"},
      {0xffffffffu, "16383.63.511"},
  };
  for (const Case &c : cases) {
    char buf[32];
    // The result is the caller's own buffer, which allows the call to be used directly as an
    // argument.
    EXPECT_EQ(ov_shm_version_to_string(c.version, buf), buf);
    EXPECT_STREQ(buf, c.text) << std::hex << c.version;
  }
}

std::string dump(const void *data, int start, int len, int room) {
  // Sized to exactly the room given, and the returned count then cuts off what was not written. A
  // negative room must give an empty string, not a huge size.
  std::string out(room > 0 ? room : 0, '#');
  int n = obuf_dump_data(out.data(), room, data, start, len);
  EXPECT_GE(n, 0);
  EXPECT_LE(n, room > 0 ? room : 0) << "the dump never writes past its room";
  out.resize(n > 0 ? n : 0);
  return out;
}

TEST(LogTables, HexDumpRows) {
  unsigned char data[40];
  // The step of 7 gives neighbouring bytes different values, so a shifted or swapped column is
  // noticed. Byte 3 is 21 + 30 = 51, hex 33, the first one in the dump below.
  for (int i = 0; i < 40; ++i) data[i] = (unsigned char)(i * 7 + 0x1e);
  data[0] = 0;
  data[1] = 0x7f;
  char hdr[64];
  std::snprintf(hdr, sizeof hdr, "dump(%p,3,18)\n", (void *)data);
  std::string text = dump(data, 3, 18, 4096);
  std::string expect = std::string(hdr) +
                       "0003: 33 3A 41 48 4F 56 5D 64 6B 72 79 80 87 8E 95 9C 3:AHOV]dkry.....\n"
                       "0013: A3 AA" + std::string(14 * 3, ' ') + " .." + std::string(14, ' ') + "\n";
  EXPECT_EQ(text, expect);
  size_t hdrlen = std::strlen(hdr);
  // A row is 4 offset digits, colon and space (6), 16 bytes at three columns (48), 16 characters
  // and a newline: 71. Short rows are padded to the same width.
  EXPECT_EQ(text.size() - hdrlen, 2u * 71) << "every row is 71 bytes";

  std::snprintf(hdr, sizeof hdr, "dump(%p,0,2)\n", (void *)data);
  EXPECT_EQ(dump(data, 0, 2, 4096), std::string(hdr) + "0000: 00 7F" + std::string(14 * 3 + 1, ' ') + ".." +
                                        std::string(14, ' ') + "\n")
      << "unprintable bytes show as dots";
}

TEST(LogTables, HexDumpOffsetWrapsAndRoomCuts) {
  std::vector<unsigned char> big(65600, 'z');
  // 65530 is FFFA in hex. The next row starts at 65546, which is 1000A, and the four-digit column
  // keeps 000A. The data itself is still read from the full offset.
  std::string text = dump(big.data(), 65530, 20, 4096);
  EXPECT_NE(text.find("\nFFFA: 7A"), std::string::npos);
  EXPECT_NE(text.find("\n000A: 7A"), std::string::npos) << "the offset is taken modulo 65,536";

  // The complete dump serves as the reference, so each cut result must be a plain prefix of it
  // with no mark or newline added.
  std::string full = dump(big.data(), 0, 16, 4096);
  EXPECT_EQ(dump(big.data(), 0, 16, 10), full.substr(0, 10)) << "writing stops where the room ends";
  EXPECT_EQ(dump(big.data(), 0, 16, (int)full.size() - 5), full.substr(0, full.size() - 5))
      << "the room may end inside a row";
  EXPECT_EQ(dump(big.data(), 0, 16, 0), "");
  EXPECT_EQ(dump(big.data(), 0, 16, -3), "");
  char hdr[64];
  std::snprintf(hdr, sizeof hdr, "dump(%p,0,0)\n", (void *)big.data());
  EXPECT_EQ(dump(big.data(), 0, 0, 4096), hdr) << "no data: only the dump line";
}

}  // namespace
