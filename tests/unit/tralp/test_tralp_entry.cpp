// tralp's password forms, entry keys, command line and file update.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_tool_util.h"
#include "tralp.h"

namespace {

// A fixed salt makes the 'm' form repeatable, so its result can be compared whole; the 's' and 't'
// rows pass a null salt, as their results hold none. The second row joins an empty password with a
// salt of only '.' and '/'.
TEST(TralpForm, FormsMatchTheReferenceTools) {
  // References: openssl passwd -apr1 -salt S, openssl dgst -sha1 -binary | base64.
  struct Case {
    char form;
    const char *pw, *salt, *want;
  } cases[] = {
      {'m', "secret", "abcdefgh", "$apr1$abcdefgh$h9FWgUz3n9YxylKLlR5SQ/"},
      {'m', "", "././././", "$apr1$././././$Aot.jAmKYF/V21RadEaL11"},
      {'s', "secret", nullptr, "{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ="},
      {'t', "secret", nullptr, "secret"},
  };
  for (const Case &c : cases) EXPECT_EQ(tralp_basic_form(c.form, c.pw, c.salt), c.want) << c.form;
}

TEST(TralpForm, PlainTextIsCutAt119Characters) {
  EXPECT_EQ(tralp_basic_form('t', std::string(200, 'x').c_str()), std::string(119, 'x'));
}

// An entry is 37 characters: 6 for "$apr1$", 8 of salt, one "$" and 22 of digest, so substr(6, 8)
// is the salt. The size is asserted first because substr throws when the string is shorter than
// its start.
TEST(TralpForm, RandomSaltsDifferAndUseTheCryptAlphabet) {
  const std::string a = tralp_basic_form('m', "s"), b = tralp_basic_form('m', "s");
  ASSERT_EQ(a.size(), 37u);
  EXPECT_NE(a.substr(6, 8), b.substr(6, 8));
  EXPECT_EQ(a.substr(6, 8).find_first_not_of("./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
            std::string::npos);
  EXPECT_EQ(tralp_basic_form('m', "s", a.substr(6, 8).c_str()), a) << "the salt reproduces the entry";
}

TEST(TralpForm, DigestHa1IsMd5OfUserRealmPassword) {
  // md5sum of "alice:r:s".
  EXPECT_EQ(tralp_digest_ha1("alice", "r", "s"), "b78f6425919219ce70596fa7068de600");
}

// Without digest the key is the user name and must end at the line's first colon or at its end, so
// alicex does not match alice. With digest it is user:realm and must end the same way, so alice:r2
// does not match alice:r. A line that starts with # or is empty matches nothing, even a key of the
// same text.
TEST(TralpKey, EntryKeys) {
  struct Case {
    const char *line, *key;
    bool digest, same;
  } cases[] = {
      {"alice:$apr1$x$y:", "alice", false, true},
      {"alice:r:0123:", "alice", false, true},
      {"alice:r:0123:", "alice:r", true, true},
      {"alice:r2:0123:", "alice:r", true, false},
      {"alice", "alice", false, true},
      {"alice:r", "alice:r", true, true},
      {"alicex:y:", "alice", false, false},
      {"#alice:y:", "#alice", false, false},
      {"", "", false, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(tralp_same_key(c.line, std::strlen(c.line), c.key, c.digest), c.same) << c.line << " " << c.key;
}

const char USAGE_HEAD[] = "Usage:\n\ttralp [-d] [-m|-c|-s|-t] [-p passwd] [-r realm] passwordfile username\n";

// A result of 1 accepts the command line and -1 refuses it. long_text is 8192 characters, one more
// than the longest value taken. Malformed command lines also print the usage text, while a value
// that is too long or a user name with a colon gets only its message.
TEST(TralpArgs, CommandLines) {
  const std::string long_text(8192, 'a');
  struct Case {
    std::vector<std::string> argv;
    int rc;
    std::string msg;  // standard output (coded messages)
    bool usage;
  } cases[] = {
      {{"tralp", "-p", "pw", "f", "alice"}, 1, "", false},
      {{"tralp", "f"}, -1, "", true},
      {{"tralp"}, -1, "", true},
      {{"tralp", "-m", "-s", "f", "u"}, -1, "[MKPW-00002] Algorithm flag (-c, -m, -s, -t) appears more than once. \n",
       true},
      {{"tralp", "-c", "f", "u"}, -1, "[MKPW-00004] Unknown option -c \n", true},
      {{"tralp", "-d", "-p"}, -1, "", true},
      {{"tralp", "-d", "f", "u", "x"}, -1, "", true},
      {{"tralp", "-p", long_text, "f", "u"}, -1,
       "[MKPW-00005] password is too long. The maximum number of characters is 8191.\n", false},
      {{"tralp", "f", "al:ice"}, -1, "[MKPW-00008] Username (al:ice) cannot include colon (:). \n", false},
      {{"tralp", "-r", long_text, "f", "u"}, -1,
       ("[MKPW-00003] realm is too long (" + long_text + "). The maximum number of characters is 8191.\n"), false},
      {{"tralp", long_text, "u"}, -1,
       ("[MKPW-00006] Password file name is too long (" + long_text + "). The maximum number of characters is 8191.\n"),
       false},
      {{"tralp", "f", long_text}, -1,
       ("[MKPW-00007] Username is too long (" + long_text + "). The maximum number of characters is 8191.\n"), false},
  };
  for (const Case &c : cases) {
    // Both are made anew for each row, because check_args overwrites a password argument in place;
    // c.argv keeps its own text for the check on -p below.
    ToolArgv a(c.argv);
    tralp_args args;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_args(a.argc(), a.ptrs.data(), &args), c.rc) << c.argv.size();
    const std::string out = testing::internal::GetCapturedStdout(), err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, c.msg);
    EXPECT_EQ(err.rfind(USAGE_HEAD, 0) == 0, c.usage) << err;
    if (c.argv.size() > 1 && c.argv[1] == "-p") {
      EXPECT_EQ(out.find(long_text), std::string::npos) << "a password is never printed";
    }
  }
}

TEST(TralpArgs, PasswordArgumentIsWipedAndWarnedAbout) {
  ToolArgv a({"tralp", "-t", "-p", "secret", "f", "u"});
  tralp_args args;
  testing::internal::CaptureStderr();
  ASSERT_EQ(check_args(a.argc(), a.ptrs.data(), &args), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  // ptrs point into text, so the wipe shows here: the string keeps its size of 6 and holds six
  // zero bytes. args.password must be a copy of its own to survive it.
  EXPECT_EQ(a.text[3], std::string(6, '\0'));
  EXPECT_STREQ(args.password, "secret");
  EXPECT_NE(err.find("process list"), std::string::npos) << err;
  EXPECT_NE(err.find("clear text"), std::string::npos) << err;
}

class TralpFile : public ToolFileTest {
 protected:
  // Runs the tool with -t (a predictable form); returns its status and its progress line.
  int run(std::vector<std::string> opts, const char *user, std::string *progress) {
    std::vector<std::string> v = {"tralp", "-t"};
    v.insert(v.end(), opts.begin(), opts.end());
    v.push_back(file_);
    v.push_back(user);
    ToolArgv a(v);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = main_tralp(a.argc(), a.ptrs.data());
    // The text is not used, but the call ends the capture; gtest aborts when a second one starts
    // before that.
    testing::internal::GetCapturedStdout();
    // The progress line is the last one, behind the warnings. The search for the line feed before
    // it starts at size - 2 to step over the final one; when there is none, npos + 1 gives 0 and
    // the whole text is taken.
    const std::string err = testing::internal::GetCapturedStderr();
    *progress = err.substr(err.rfind('\n', err.size() - 2) + 1);
    return rc;
  }
};

TEST_F(TralpFile, UpdatesTheFirstEntryInPlace) {
  struct Case {
    const char *what, *before;
    std::vector<std::string> opts;
    const char *after, *progress;
  } cases[] = {
      {"new file", nullptr, {"-p", "s"}, "alice:s:\n", "Adding password for user alice\n"},
      {"replaced, comments kept", "# users\nbob:x:\n\nalice:old:\nalice:second:\n", {"-p", "s"},
       "# users\nbob:x:\n\nalice:s:\nalice:second:\n", "Updating password for user alice\n"},
      {"last line without line feed kept", "bob:x:", {"-p", "s"}, "bob:x:\nalice:s:\n",
       "Adding password for user alice\n"},
      {"CR before LF dropped, 0x04 ends a line", "bob:x:\r\ncarl:y:\x04" "dan:z:\n", {"-p", "s"},
       "bob:x:\ncarl:y:\ndan:z:\nalice:s:\n", "Adding password for user alice\n"},
      {"commented entry is not the user", "#alice:x:\n", {"-p", "s"}, "#alice:x:\nalice:s:\n",
       "Adding password for user alice\n"},
      {"digest realms are separate keys (HA1: md5sum of alice:r2:s)", "alice:r1:aaaa:\nalice:r2:bbbb:\n", {"-d", "-r", "r2", "-p", "s"},
       "alice:r1:aaaa:\nalice:r2:5e3d0d3168e4c314a7121ca0ae01cf4d:\n", "Updating password for user alice\n"},
  };
  for (const Case &c : cases) {
    // Removes the previous row's result, so that a null before really means a missing file.
    unlink(file_.c_str());
    if (c.before != nullptr) std::ofstream(file_, std::ios::binary) << c.before;
    std::string progress;
    ASSERT_EQ(run(c.opts, "alice", &progress), 0) << c.what;
    EXPECT_EQ(get(), c.after) << c.what;
    EXPECT_EQ(progress, c.progress) << c.what;
  }
}

// 8201 characters become a line of 8191 and one of 10: nothing is lost, but the one line comes
// back as two.
TEST_F(TralpFile, LongLinesAreSplitIntoPiecesOf8191) {
  const std::string longline(8191 + 10, 'z');
  std::ofstream(file_, std::ios::binary) << longline << "\n";
  std::string progress;
  ASSERT_EQ(run({"-p", "s"}, "alice", &progress), 0);
  EXPECT_EQ(get(), std::string(8191, 'z') + "\n" + std::string(10, 'z') + "\nalice:s:\n");
}

TEST_F(TralpFile, ExistingModeIsKept) {
  std::ofstream(file_) << "bob:x:\n";
  chmod(file_.c_str(), 0640);
  std::string progress;
  ASSERT_EQ(run({"-p", "s"}, "alice", &progress), 0);
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(TralpFile, UnwritableDirectoryFailsAndKeepsTheFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  std::ofstream(file_) << "alice:old:\n";
  // Without write permission on the directory no file can be created or renamed in it, though the
  // entry file itself stays writable.
  chmod(dir_.c_str(), 0500);
  std::string progress;
  EXPECT_EQ(run({"-p", "s"}, "alice", &progress), 255);
  // Restores the permission so that TearDown can remove the file; the check above is an EXPECT so
  // that this line is reached when it fails.
  chmod(dir_.c_str(), 0700);
  EXPECT_EQ(get(), "alice:old:\n");
}

}  // namespace
