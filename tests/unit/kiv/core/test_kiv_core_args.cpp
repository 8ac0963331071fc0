// The handler's command line and the names of its redirected output files.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv.h"

namespace {

// Runs parse_args on made-up command lines and checks its return code, the options it fills and
// what it prints, then checks the paths kiv_eo_path builds. The parse helper captures standard
// output around the call, so a test gets all three results in one value.
struct Parsed {
  int rc;
  kiv_options o;
  std::string out;
};

Parsed parse(std::vector<std::string> words) {
  words.insert(words.begin(), "kiv");
  std::vector<char *> argv;
  // The pointers lead into the strings of words, so words must not change after this loop.
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // The options start zeroed, so the -1 expected for an absent -b or -l has to come from
  // parse_args.
  Parsed p{};
  testing::internal::CaptureStdout();
  // The count leaves out the closing null: for -v alone argv has three entries and the count is 2.
  p.rc = parse_args(static_cast<int>(argv.size()) - 1, argv.data(), &p.o);
  p.out = testing::internal::GetCapturedStdout();
  return p;
}

// Without -I the result is -1 unless -v came first; an unknown option is logged and the result
// stays 0.
TEST(KivArgs, OptionsTable) {
  struct Case {
    std::vector<std::string> words;
    int rc;
    int version, bootpid, loglevel, debug_memory;
    const char *server_id;
    const char *logged;  // a coded line expected in the output, or ""
  };
  const Case cases[] = {
      {{"-I", "dom_1", "-b", "42"}, 0, 0, 42, -1, 0, "dom_1", ""},
      {{"-v"}, 0, 1, -1, -1, 0, "", ""},
      {{"-v", "-I", "x", "-q"}, 0, 1, -1, -1, 0, "", ""},     // -v ends parsing
      {{"-b", "7"}, -1, 0, 7, -1, 0, "", "[KIV-00057] Cannot start KIV in standalone mode. "},
      {{"-I", "x", "-q"}, 0, 0, -1, -1, 0, "x", "[KIV-00056] Unknown option -q "},
      {{"-I", "x", "-l", "0x3"}, 0, 0, -1, 3, 0, "x", ""},
      {{"-I", "x", "-l", "010"}, 0, 0, -1, 8, 0, "x", ""},    // octal
      {{"-I", "x", "-m", "-z", "-y", "ignored", "-D"}, 0, 0, -1, -1, 1, "x", ""},
  };
  for (const Case &c : cases) {
    Parsed p = parse(c.words);
    std::string what;
    for (const std::string &w : c.words) what += w + " ";
    EXPECT_EQ(p.rc, c.rc) << what;
    EXPECT_EQ(p.o.version, c.version) << what;
    EXPECT_EQ(p.o.bootpid, c.bootpid) << what;
    EXPECT_EQ(p.o.boot_loglevel, c.loglevel) << what;
    EXPECT_EQ(p.o.debug_memory, c.debug_memory) << what;
    EXPECT_STREQ(p.o.server_id, c.server_id) << what;
    // An empty logged skips the search; it does not demand that nothing was printed.
    if (c.logged[0] != '\0') {
      EXPECT_NE(p.out.find(c.logged), std::string::npos) << what << p.out;
    }
  }
}

TEST(KivArgs, IdIsCutAt255Characters) {
  Parsed p = parse({"-I", std::string(400, 'a')});
  EXPECT_EQ(std::string(p.o.server_id).size(), 255u);
}

TEST(KivArgs, RedirectionNamesCarryTheHandlerIndex) {
  struct Case {
    const char *base;
    int kivi;
    bool zero_pad;
    const char *path;
  };
  const Case cases[] = {
      {"/tmp/x/out", 7, true, "/tmp/x/out_007"},
      {"/tmp/x/out", 1, true, "/tmp/x/out_001"},
      {"/tmp/x/err", 1, false, "/tmp/x/err_1"},
      {"err", 42, false, "err_42"},
  };
  for (const Case &c : cases) {
    char out[300];
    // Padding fills the index to three digits, so 7 gives _007; without it 1 gives _1.
    kiv_eo_path(out, sizeof(out), c.base, c.kivi, c.zero_pad);
    EXPECT_STREQ(out, c.path);
  }
}

}  // namespace
