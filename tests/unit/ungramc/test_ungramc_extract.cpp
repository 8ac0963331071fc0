// The de-compiler's reading of compiled files and backup names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "ovcfg_file.h"
#include "ungramc.h"

namespace {

class UngramcExtract : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ungramc-ut.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    in_ = dir_ + "/ovconfig";
    out_ = dir_ + "/out.m";
  }
  void TearDown() override {
    unlink(in_.c_str());
    unlink(out_.c_str());
    rmdir(dir_.c_str());
  }
  // A compiled file: L, A, A record bytes, marker, the scrambled source, then an image tail.
  void write_file(int32_t L, int32_t A, int32_t marker, const std::string &source, size_t image = 16,
                  size_t cut = 0) {
    // L counts all that follows it up to the end of the source: the 4 bytes of A, the A record
    // bytes, the 4 marker bytes and the source. With A = 40 and the 30 bytes of SOURCE it is 78.
    std::string bytes(reinterpret_cast<const char *>(&L), 4);
    bytes.append(reinterpret_cast<const char *>(&A), 4);
    // A negative A writes no record bytes; cast to size_t it would ask for a huge string.
    bytes.append(static_cast<size_t>(A > 0 ? A : 0), '\x11');
    bytes.append(reinterpret_cast<const char *>(&marker), 4);
    for (char c : source) bytes.push_back(static_cast<char>(c ^ OV_CFG_SCRAMBLE));
    bytes.append(image, '\x22');
    // The cut comes off the very end, so with no image it shortens the source.
    bytes.resize(bytes.size() - cut);
    std::ofstream(in_, std::ios::binary) << bytes;
  }
  std::string read_out() {
    std::ifstream f(out_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool out_exists() {
    struct stat st {};
    return stat(out_.c_str(), &st) == 0;
  }
  std::string dir_, in_, out_;
};

// A control byte and 0xff stand beside the text to show that the bytes pass unchanged.
const std::string SOURCE = "*DOMAIN\ndom  NLiveInq = 30\n\x01\xff\n";

TEST_F(UngramcExtract, GivesBackTheSourceByteForByte) {
  const int32_t A = 40;
  write_file(A + 8 + static_cast<int32_t>(SOURCE.size()), A, OV_CFG_FILE_MARKER, SOURCE);
  ASSERT_EQ(ungramc_extract(in_.c_str(), out_.c_str()), 1);
  EXPECT_EQ(read_out(), SOURCE);
}

// The second row gives a source length of L - A - 8 = -4. In the last, 4 + L bytes less L - 2
// leave 6: all of L and half of A.
TEST_F(UngramcExtract, RefusesBadHeadersWithoutLeavingAnOutputFile) {
  const int32_t A = 40, L = A + 8 + static_cast<int32_t>(SOURCE.size());
  struct Case {
    const char *what;
    int32_t L, A, marker;
    size_t image, cut;
  } cases[] = {
      {"another marker", L, A, 0x20050910, 16, 0},
      {"L - A - 8 negative", A + 4, A, OV_CFG_FILE_MARKER, 16, 0},
      {"negative A", L, -8, OV_CFG_FILE_MARKER, 16, 0},
      {"file shorter than 4 + L", L, A, OV_CFG_FILE_MARKER, 0, 3},
      {"L past the end of the file", L + 1000, A, OV_CFG_FILE_MARKER, 16, 0},
      {"only half a header", L, A, OV_CFG_FILE_MARKER, 0, static_cast<size_t>(L) - 2},
  };
  for (const Case &c : cases) {
    write_file(c.L, c.A, c.marker, SOURCE, c.image, c.cut);
    EXPECT_EQ(ungramc_extract(in_.c_str(), out_.c_str()), -1) << c.what;
    EXPECT_FALSE(out_exists()) << c.what;
  }
}

TEST_F(UngramcExtract, MissingInputIsRefused) {
  EXPECT_EQ(ungramc_extract((dir_ + "/none").c_str(), out_.c_str()), -1);
  EXPECT_FALSE(out_exists());
}

// Of the refused names, the first has seven digits, the second no dot after the eighth and the
// third a G in place of a digit.
TEST(UngramcBackupName, TakesEightHexDigitsOfEitherCaseADotAndAName) {
  struct Case {
    const char *name;
    bool ok;
    time_t when;
    const char *config;
  } cases[] = {
      {"6502A3F1.orvane.m", true, 0x6502A3F1, "orvane.m"},
      {"6502a3f1.orvane.m", true, 0x6502A3F1, "orvane.m"},
      {"00000000.x", true, 0, "x"},
      {"6502A3F.orvane.m", false, 0, ""},
      {"6502A3F1orvane.m", false, 0, ""},
      {"6502A3G1.orvane.m", false, 0, ""},
      {"backup.m", false, 0, ""},
      {".", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const Case &c : cases) {
    // The start value -1 differs from the 0 that the row 00000000.x must store.
    time_t when = -1;
    std::string config;
    EXPECT_EQ(ungramc_backup_name(c.name, &when, &config), c.ok) << c.name;
    // A refused name says nothing about the outputs, so they are checked only on success.
    if (c.ok) {
      EXPECT_EQ(when, c.when) << c.name;
      EXPECT_EQ(config, c.config) << c.name;
    }
  }
}

}  // namespace
