// fassd's command line and its rewrite of the pass-phrase file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fassd.h"
#include "test_tool_util.h"
#include "ovcodec.h"

namespace {

class FassdFile : public ToolFileTest {
 protected:
  // Binary mode keeps the CR and LF bytes of the table as they are. The file is replaced whole and
  // closed when the statement ends.
  void put(const std::string &text) { std::ofstream(file_, std::ios::binary) << text; }
};

// A line belongs to the entry when the text up to its next colon, after leading colons, equals the
// name exactly. "\rssl1" therefore does not match, and neither do "ssl10" and "SSL1". Without a
// match the entry goes to the end, after a line feed if the last line lacks one. A second ssl1
// line stays as it was.
TEST_F(FassdFile, FirstEntryOfTheNameIsReplacedInPlaceAndOtherLinesKept) {
  struct Case {
    const char *what, *before, *after;
    bool updated;
  } cases[] = {
      {"no file", nullptr, "ssl1:NEW:\n", false},
      {"other entries", "# keys\nssl2:AAA:\n", "# keys\nssl2:AAA:\nssl1:NEW:\n", false},
      {"replaced in place", "#c\nssl1:OLD:\n\nssl2:B:\nssl1:SECOND:\n", "#c\nssl1:NEW:\n\nssl2:B:\nssl1:SECOND:\n", true},
      {"leading colons skipped", "::ssl1:OLD:\n", "ssl1:NEW:\n", true},
      {"comment that looks like an entry", "#ssl1:X:\n\rssl1:Y:\n", "#ssl1:X:\n\rssl1:Y:\nssl1:NEW:\n", false},
      {"prefix is not the name", "ssl10:X:\nssl:Y:\n", "ssl10:X:\nssl:Y:\nssl1:NEW:\n", false},
      {"case counts", "SSL1:X:\n", "SSL1:X:\nssl1:NEW:\n", false},
      {"last line without line feed", "ssl2:X:", "ssl2:X:\nssl1:NEW:\n", false},
      {"CR kept on other lines", "ssl2:X:\r\n", "ssl2:X:\r\nssl1:NEW:\n", false},
  };
  for (const Case &c : cases) {
    // Each row starts without the file of the row before, so the mode checked below comes from
    // this call.
    unlink(file_.c_str());
    if (c.before != nullptr) put(c.before);
    testing::internal::CaptureStdout();
    // Adding and replacing both return 1; only the printed line tells them apart.
    ASSERT_EQ(update_password_file(file_.c_str(), "ssl1", "NEW"), 1) << c.what;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(get(), c.after) << c.what;
    EXPECT_EQ(out, c.updated ? "Updating Password for ssl1\n" : "Adding Password for ssl1\n") << c.what;
    struct stat st {};
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
  }
}

TEST_F(FassdFile, ExistingWiderModeBecomes0600) {
  put("ssl2:X:\n");
  chmod(file_.c_str(), 0644);
  testing::internal::CaptureStdout();
  ASSERT_EQ(update_password_file(file_.c_str(), "ssl1", "NEW"), 1);
  testing::internal::GetCapturedStdout();
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(FassdFile, UnwritableDirectoryLeavesTheFileUnchanged) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  put("ssl1:OLD:\n");
  // The directory can still be searched but takes no new files, while the old file itself stays
  // writable. The failure thus comes from creating the temporary file, before the old one is
  // touched.
  chmod(dir_.c_str(), 0500);
  testing::internal::CaptureStderr();
  EXPECT_EQ(update_password_file(file_.c_str(), "ssl1", "NEW"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "unable to create temporary file\n");
  // Entries can be removed from the directory again only once it is writable.
  chmod(dir_.c_str(), 0700);
  EXPECT_EQ(get(), "ssl1:OLD:\n");
}

// Three kinds of failure: a wrong number of arguments prints the usage alone, an unknown option
// prints its message and the usage, and a bad value prints its message alone. A colon would end
// the name early in the file and a line feed would start another entry. The longest phrase taken
// has 8,191 characters.
TEST(FassdArgs, CommandLines) {
  struct Case {
    std::vector<std::string> argv;
    int rc;
    const char *err;
    bool usage;
  } cases[] = {
      {{"fassd", "-p", "phrase", "f", "ssl1"}, 1, "", false},
      {{"fassd", "f", "ssl1"}, 1, "", false},
      {{"fassd", "-x", "f", "ssl1"}, -1, "unknown paramater: -x\n", true},
      {{"fassd", "-p"}, -1, "", true},
      {{"fassd", "-p", "phrase", "f"}, -1, "", true},
      {{"fassd", "f", "ssl1", "extra"}, -1, "", true},
      {{"fassd", "f", "ss:l1"}, -1, "sslname (ss:l1) contains illegal character\n", false},
      {{"fassd", "f", "ssl1\nssl2"}, -1, "sslname (ssl1\nssl2) contains illegal character\n", false},
      {{"fassd", "-p", std::string(8192, 'a'), "f", "ssl1"}, -1, "password is too long\n", false},
      {{"fassd", "-p", std::string(8191, 'a'), "f", "ssl1"}, 1, "", false},
  };
  for (const Case &c : cases) {
    // parse_arg overwrites the phrase in this copy of the arguments, so c.argv still has the
    // original to compare with.
    ToolArgv a(c.argv);
    fassd_args args{};
    char phrase[FASSD_BUF] = {};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_arg(a.argc(), a.ptrs.data(), &args, phrase), c.rc) << c.argv.back();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.argv.back();
    EXPECT_EQ(out.rfind("Usage: fassd [-p passwd] ppd_filename sslname\n", 0) == 0, c.usage) << c.argv.back();
    // The wiping is checked in the failing rows too, such as the one where the sslname is missing.
    // The size test leaves out the row that ends at -p.
    if (c.argv.size() > 2 && c.argv[1] == "-p") {
      // The phrase never stays in the argument text other users can read.
      EXPECT_EQ(a.text[2], std::string(c.argv[2].size(), '\0'));
      if (c.rc > 0) {
        EXPECT_EQ(std::string(phrase), c.argv[2]);
      }
    }
  }
}

// 0 is neither the 1 of a usable command line nor the -1 of an error, and the argument after -V is
// not looked at.
TEST(FassdArgs, VersionEndsAtOnce) {
  ToolArgv a({"fassd", "-V", "ignored"});
  fassd_args args{};
  char phrase[FASSD_BUF];
  testing::internal::CaptureStdout();
  EXPECT_EQ(parse_arg(a.argc(), a.ptrs.data(), &args, phrase), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Orvane"), std::string::npos);
}

TEST_F(FassdFile, WholeToolWritesAnEntryTheDecoderReads) {
  ToolArgv a({"fassd", "-p", "my phrase", file_, "ssl1"});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(main_fassd(a.argc(), a.ptrs.data()), 0);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  const std::string line = get();
  ASSERT_EQ(line.rfind("ssl1:", 0), 0u) << line;
  ASSERT_EQ(line.substr(line.size() - 2), ":\n") << line;
  // Cuts off the five characters of "ssl1:" and the two of ":\n", seven in all, leaving the
  // encoded phrase.
  const std::string enc = line.substr(5, line.size() - 7);
  char dec[64];
  // The result is the length without the NUL: "my phrase" has 9 characters.
  EXPECT_EQ(decrypt_password(dec, sizeof dec, enc.c_str()), 9);
  EXPECT_STREQ(dec, "my phrase");
}

TEST_F(FassdFile, PhraseWhoseEntryWouldNotFitOneLineIsRefused) {
  // 6,140 data bytes encode into 8,188 characters: with "s:" and ":" the line has 8,191.
  const std::string fits(6140 - 4, 'p'), too_long(6141 - 4, 'p');
  ToolArgv ok({"fassd", "-p", fits, file_, "s"});
  ToolArgv bad({"fassd", "-p", too_long, file_, "ss"});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(main_fassd(ok.argc(), ok.ptrs.data()), 0);
  const std::string kept = get();
  EXPECT_EQ(main_fassd(bad.argc(), bad.ptrs.data()), 255);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "password is too long\n");
  // 8,191 characters and the line feed.
  EXPECT_EQ(kept.size(), 8192u);
  EXPECT_EQ(get(), kept);
}

}  // namespace
