// Command lines of the boot and shutdown tools: scopes, conflicts, limits and their messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halst.h"
#include "stenk.h"

namespace {

// Tables of command lines are run through the option parsers of both tools, and each row states
// the result, the message and the stored options it expects. argv_holder turns a row's words into
// a C argument vector, and parse_row() captures standard output around the parser call, checks
// result and text, and returns the filled options. The test loops then compare the scope fields
// for rows that parsed. The pointers in argv_holder lead into its own strings, so the holder must
// stay alive and its words unchanged until the parser has returned. Two further tests look for
// fixed lines in the usage texts.
struct argv_holder {
  std::vector<std::string> words;
  std::vector<char *> ptrs;
  // words is declared before ptrs and filled first, so the pointers are taken from the strings in
  // their final place. Adding a word later could move the strings and leave the pointers dangling.
  explicit argv_holder(std::vector<std::string> w) : words(std::move(w)) {
    for (std::string &s : words) ptrs.push_back(s.data());
    // The vector ends with a null pointer, as the one passed to main does; argc() counts the words
    // only.
    ptrs.push_back(nullptr);
  }
  int argc() const { return (int)words.size(); }
  char **argv() { return ptrs.data(); }
};

// Runs one parser on a command line and checks the result, the message and the usage text.
template <typename Opts, typename Parse>
Opts parse_row(Parse parse, const std::vector<std::string> &args, int expected, const char *message,
               bool usage_expected, const char *usage_head) {
  // The parser gets writable pointers, so it works on a copy and the row's own words stay intact
  // for the messages below.
  argv_holder a(args);
  Opts o;
  testing::internal::CaptureStdout();
  const int got = parse(a.argc(), a.argv(), &o);
  // The capture ends before the first expectation, since a failure text printed during the capture
  // would be mixed into the output under test.
  const std::string out = testing::internal::GetCapturedStdout();
  // The label joins the first option with the start of the last word: "stenk -s a -k 2x" gives "-s
  // 2x". Cutting at 8 characters keeps the names of 256 characters out of failure messages.
  const std::string line = args.size() > 1 ? args[1] + " " + args.back().substr(0, 8) : "none";
  EXPECT_EQ(got, expected) << line << "\n" << out;
  // A message is looked for as a part of the output, so a row may give just its beginning, such as
  // "[BOOT-00035]". An empty message is stricter: the parser must then print nothing at all.
  if (message[0] != '\0') {
    EXPECT_NE(out.find(message), std::string::npos) << line << "\n" << out;
  } else {
    EXPECT_EQ(out, "") << line;
  }
  // A row without the usage text is not checked for its absence; the flag only demands it.
  if (usage_expected) {
    EXPECT_NE(out.find(usage_head), std::string::npos) << "a refused command line shows the usage: " << line;
  }
  return o;
}

// A scope of -1 means that the stored options are not compared, as in the rows whose parse did not
// end with STENK_PARSE_GO. In the rows with both a server and a group, name is the server and
// name2 the group, in whichever order the flags came.
struct stenk_row {
  std::vector<std::string> args;
  int result;
  const char *message;  // expected in the output, "" for none
  int scope;
  const char *name, *name2;
};

TEST(StenkOptions, ScopesConflictsAndLimits) {
  // The two names lie on both sides of the limit: 255 characters are accepted and 256 refused.
  const std::string long_name(256, 'x');
  const std::string max_name(255, 'x');
  // A conflict is reported for the flag that comes second: "-s a -A" complains about -A, while "-A
  // -S x" complains about -S. Changing the order of the words in a row therefore changes the
  // expected message. The row with -k 2x shows that a number with trailing text is refused as a
  // whole.
  const stenk_row rows[] = {
      {{"stenk"}, STENK_PARSE_GO, "", STENK_NODE, "", ""},
      {{"stenk", "-s", "web", "-k", "3"}, STENK_PARSE_GO, "", STENK_ONE_SERVER, "web", ""},
      {{"stenk", "-g", "grp", "-s", "web"}, STENK_PARSE_GO, "", STENK_ONE_SERVER, "web", "grp"},
      {{"stenk", "-S", "web", "-g", "grp"}, STENK_PARSE_GO, "", STENK_MIN_SERVER, "web", "grp"},
      {{"stenk", "-T"}, STENK_PARSE_GO, "", STENK_ENGINE, "", ""},
      {{"stenk", "-s", max_name}, STENK_PARSE_GO, "", STENK_ONE_SERVER, max_name.c_str(), ""},
      {{"stenk", "-s", "a", "-A"}, STENK_PARSE_FAIL, "[BOOT-00026] Cannot use -A with other flags.", -1, "", ""},
      {{"stenk", "-A", "-T"}, STENK_PARSE_FAIL, "[BOOT-00027] Cannot use -T with other flags.", -1, "", ""},
      {{"stenk", "-A", "-S", "x"}, STENK_PARSE_FAIL, "[BOOT-00028] Cannot use -S with other flags except -g.", -1, "", ""},
      {{"stenk", "-T", "-s", "x"}, STENK_PARSE_FAIL, "[BOOT-00029] Cannot use -s with other flags except -g.", -1, "", ""},
      {{"stenk", "-A", "-g", "x"}, STENK_PARSE_FAIL, "[BOOT-00030] Cannot use -g with other flags except -s or -S.", -1,
       "", ""},
      {{"stenk", "-k", "2"}, STENK_PARSE_FAIL, "[BOOT-00023] k flag requires -s.", -1, "", ""},
      {{"stenk", "-s", "a", "-k", "0"}, STENK_PARSE_FAIL, "[BOOT-00035] Invalid parameter value (0) of -k.", -1, "", ""},
      {{"stenk", "-s", "a", "-k", "2x"}, STENK_PARSE_FAIL, "[BOOT-00035]", -1, "", ""},
      {{"stenk", "-s", long_name}, STENK_PARSE_FAIL,
       "[BOOT-00021] Argument for -s is too long. The maximum number of characters is 255.", -1, "", ""},
      {{"stenk", "-S", long_name}, STENK_PARSE_FAIL, "[BOOT-00022] Argument for -S is too long.", -1, "", ""},
      {{"stenk", "-g", long_name}, STENK_PARSE_FAIL, "[BOOT-00020] Argument for -g is too long.", -1, "", ""},
      {{"stenk", "-n", long_name}, STENK_PARSE_FAIL, "[BOOT-00019] Argument for -n is too long.", -1, "", ""},
      {{"stenk", "-o", long_name}, STENK_PARSE_FAIL, "[BOOT-00034] Argument for -o is too long.", -1, "", ""},
      {{"stenk", "-c", long_name}, STENK_PARSE_FAIL, "[BOOT-00034] Argument for -c is too long.", -1, "", ""},
      {{"stenk", "-f", long_name}, STENK_PARSE_FAIL, "[BOOT-00034] Argument for -f is too long.", -1, "", ""},
      {{"stenk", "-i", "-c", "a.m"}, STENK_PARSE_FAIL,
       "[BOOT-00033] Both -i and -c are specified. Use only one option. ", -1, "", ""},
      {{"stenk", "-x"}, STENK_PARSE_FAIL, "[BOOT-00024] Unknown option x.", -1, "", ""},
      {{"stenk", "-s"}, STENK_PARSE_FAIL, "[BOOT-00024] Unknown option s.", -1, "", ""},
      {{"stenk", "-h"}, STENK_PARSE_DONE, "Usage: stenk [-bBfnow] [g|S|T|A|s [-k number]] | -h\n", -1, "", ""},
  };
  for (const stenk_row &r : rows) {
    // Only the -i/-c conflict is refused without the usage text.
    const bool usage = r.result == STENK_PARSE_FAIL && std::string(r.message).find("00033") == std::string::npos;
    const stenk_opts o =
        parse_row<stenk_opts>(stenk_parse_options, r.args, r.result, r.message, usage, "Usage: stenk");
    // Options of a refused line or of -h are left unchecked, because such a row says nothing about
    // their content.
    if (r.scope >= 0) {
      EXPECT_EQ(o.opt_flag, r.scope) << r.args[1];
      EXPECT_EQ(o.opt_name, r.name) << r.args[1];
      EXPECT_EQ(o.opt_name2, r.name2) << r.args[1];
    }
  }
}

TEST(StenkOptions, UsageTextIndentsItsLines) {
  testing::internal::CaptureStdout();
  stenk_usage();
  const std::string out = testing::internal::GetCapturedStdout();
  // The newline and the twelve blanks are part of the pattern, so the test fails if the option
  // loses its own line or its indentation. The blank before the inner line break counts as well.
  EXPECT_NE(out.find("\n            -k number: used with -s flag, \n                specifies the number of servers to boot\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n            -V: boot with verbose mode\n"), std::string::npos);
  // The statuses a script or a service manager acts on, the bind failure's own among them.
  EXPECT_NE(out.find("Exit status 0: booted; 1: the boot failed; 2: the node runs, but its listener\n"),
            std::string::npos)
      << out;
}

TEST(HalstOptions, UsageTextNamesTheNoPromptOption) {
  testing::internal::CaptureStdout();
  halst_usage();
  const std::string out = testing::internal::GetCapturedStdout();
  // The leading newline ties the option to the start of a line; a mention of -z in the middle of a
  // sentence would not match.
  EXPECT_NE(out.find("\n            -z: do not ask for confirmation (scripts, service managers)\n"), std::string::npos)
      << out;
}

// flag2 is compared only when scope is not negative. It holds the 30 of "-G 30", is 3 for a group
// together with -S, and is 0 in the other rows that are compared.
struct halst_row {
  std::vector<std::string> args;
  int result;
  const char *message;
  int scope;
  int flag2;
};

TEST(HalstOptions, ScopesConflictsAndChecks) {
  const std::string long_name(256, 'y');
  // An unknown option is treated differently here than in the boot tool: "-z -q" prints a message
  // but still gives HALST_PARSE_GO. The value behind -k is taken as it stands, so "-k -1" is
  // refused as a bad number and not read as another option. As above, the later of two conflicting
  // flags is the one named.
  const halst_row rows[] = {
      {{"halst"}, HALST_PARSE_GO, "", HALST_NODE, 0},
      {{"halst", "-i"}, HALST_PARSE_GO, "", HALST_NODE, 0},
      {{"halst", "-G", "30"}, HALST_PARSE_GO, "", HALST_GRACEFUL, 30},
      {{"halst", "-g", "grp", "-S", "web"}, HALST_PARSE_GO, "", HALST_ALL_OF_SERVER, 3},
      {{"halst", "-s", "web", "-k", "2"}, HALST_PARSE_GO, "", HALST_SOME_OF_SERVER, 0},
      {{"halst", "-p", "12"}, HALST_PARSE_GO, "", HALST_SLOT, 0},
      {{"halst", "-z", "-q"}, HALST_PARSE_GO, "[DOWN-00018] Unknown option q ", HALST_NODE, 0},
      {{"halst", "-N", "x"}, HALST_PARSE_FAIL, "[DOWN-00019] Invalid command line arguments. ", -1, 0},
      {{"halst", "-G", "0"}, HALST_PARSE_FAIL, "[DOWN-00029] Graceful down timeout seconds must be larger than 0.", -1, 0},
      {{"halst", "-s", "a", "-k", "-1"}, HALST_PARSE_FAIL,
       "[DOWN-00022] Invalid parameter value (-1) of -k. The parameter value must be an integer.", -1, 0},
      {{"halst", "-k", "2"}, HALST_PARSE_FAIL, "[DOWN-00020] -k requires -s ", -1, 0},
      {{"halst", "-p", "1a"}, HALST_PARSE_FAIL,
       "[DOWN-00026] Invalid parameter value (1a) of -p. The parameter value must be an integer.", -1, 0},
      {{"halst", "-A", "-p", "1"}, HALST_PARSE_FAIL, "[DOWN-00025] Cannot use -p with other flags.", -1, 0},
      {{"halst", "-p", "1", "-A"}, HALST_PARSE_FAIL, "[DOWN-00024] Cannot use -A with other flags.", -1, 0},
      {{"halst", "-A", "-S", "x"}, HALST_PARSE_FAIL, "[DOWN-00023] Cannot use -S with other flags except -g.", -1, 0},
      {{"halst", "-A", "-s", "x"}, HALST_PARSE_FAIL, "[DOWN-00021] Cannot use -s with other flags except -g.", -1, 0},
      {{"halst", "-A", "-g", "x"}, HALST_PARSE_FAIL, "[DOWN-00028] Cannot use -g with other flags except -s and -S.", -1,
       0},
      {{"halst", "-w", "0"}, HALST_PARSE_FAIL,
       "[DOWN-00027] Invalid parameter value (0) of -w. The parameter value must be a positive integer.", -1, 0},
      {{"halst", "-s", long_name}, HALST_PARSE_FAIL,
       "[DOWN-00016] Argument for -s is too long. The maximum number of characters is 255.", -1, 0},
      {{"halst", "-S", long_name}, HALST_PARSE_FAIL, "[DOWN-00017] Argument for -S is too long.", -1, 0},
      {{"halst", "-g", long_name}, HALST_PARSE_FAIL, "[DOWN-00015] Argument for -g is too long.", -1, 0},
      {{"halst", "-n", long_name}, HALST_PARSE_FAIL, "[DOWN-00014] Argument for -n is too long.", -1, 0},
      {{"halst", "-h"}, HALST_PARSE_DONE, "Usage: halst [-finw] [-A|g|S|p|s [-k number]] | -h\n", -1, 0},
  };
  for (const halst_row &r : rows) {
    // Here each refused line must show the usage text, so the result alone decides and no message
    // needs an exception.
    const halst_opts o = parse_row<halst_opts>(halst_parse_options, r.args, r.result, r.message,
                                               r.result == HALST_PARSE_FAIL, "Usage: halst");
    if (r.scope >= 0) {
      // The first row consists of the program name alone, so the label reads args[1] only when
      // there is one.
      EXPECT_EQ(o.opt_flag, r.scope) << (r.args.size() > 1 ? r.args[1] : "none");
      EXPECT_EQ(o.opt_flag2, r.flag2) << (r.args.size() > 1 ? r.args[1] : "none");
    }
  }
}

}  // namespace
