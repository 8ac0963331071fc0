// brelk: the lists of its command line, the in-place edits of the service-table source, and the
// compile and link command lines (run through a recording compiler).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "brelk.h"
#include "test_tool_util.h"

namespace {

namespace fs = std::filesystem;

// The parts of brelk are tested from the inside out: reading lists and service entries, editing
// the service table as text, choosing library flags, and finally whole runs of main_brelk(). brelk
// writes into the working directory, so the BrelkDir fixture makes a scratch directory the current
// one and relative names in its tests refer to that. BrelkRun adds a shell script as compiler and
// the environment that brelk reads; run() starts a build and keeps its output, and calls() reads
// back the command lines the script logged. Lists filled by brelk are released with
// brelk_names_free().
std::vector<std::string> names_of(const brelk_names &l) { return {l.v, l.v + l.n}; }

// A file that cannot be opened gives an empty string, which calls() relies on when no compiler was
// run.
std::string slurp(const fs::path &p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// call reads it.
void spit(const fs::path &p, const std::string &text) { std::ofstream(p) << text; }

// The scratch directory is also the working directory while the test runs: brelk writes there.
class BrelkDir : public ToolFileTest {
 protected:
  void SetUp() override {
    // The base class goes first because the lines below need its dir_.
    ToolFileTest::SetUp();
    old_ = fs::current_path();
    fs::current_path(dir_);
    fs::create_directories(at("inst/svct"));
  }
  void TearDown() override {
    // The working directory is left before the base class cleans up, so the process does not stay
    // inside a directory that may go away.
    fs::current_path(old_);
    ToolFileTest::TearDown();
  }
  fs::path at(const char *name) const { return fs::path(dir_) / name; }
  fs::path old_;
};

TEST(BrelkList, SplitsCommaListsSkippingOneLeadingBlank) {
  // Empty parts are dropped, so "a,,b," gives two names and not four. Blanks inside a name stay,
  // because a path may contain them.
  const struct {
    const char *arg;
    std::vector<std::string> want;
  } rows[] = {
      {"a,b", {"a", "b"}},
      {"a, b", {"a", "b"}},
      {"a,  b", {"a", " b"}},  // only one blank is skipped
      {"a,,b,", {"a", "b"}},
      {" x.o", {"x.o"}},
      {"dir with blank/x.o", {"dir with blank/x.o"}},
  };
  for (const auto &r : rows) {
    brelk_names l{};
    ASSERT_EQ(brelk_list_read(r.arg, BRELK_FILE_NAME, &l), 1) << r.arg;
    EXPECT_EQ(names_of(l), r.want) << r.arg;
    brelk_names_free(&l);
  }
}

TEST_F(BrelkDir, ListFileSkipsCommentsAndShortLines) {
  // The line "ab" is too short and is skipped like the empty one, while "svc1" with four
  // characters counts. The carriage return behind svc3 must not become part of the name.
  spit("list", "# a,b\nsvc1,svc2\nab\n\nsvc3\r\n");
  brelk_names l{};
  ASSERT_EQ(brelk_list_read("@list", BRELK_FILE_NAME, &l), 1);
  EXPECT_EQ(names_of(l), (std::vector<std::string>{"svc1", "svc2", "svc3"}));
  brelk_names_free(&l);

  testing::internal::CaptureStdout();
  EXPECT_EQ(brelk_list_read("@missing", BRELK_FILE_NAME, &l), -1);
  // One character more than the limit is enough to be refused. The call after the next does the
  // same for a name given directly, with 17 characters against a limit of 16.
  spit("long", std::string(BRELK_FILE_NAME + 1, 'x') + "\n");
  EXPECT_EQ(brelk_list_read("@long", BRELK_FILE_NAME, &l), -1);
  EXPECT_EQ(brelk_list_read(std::string(17, 'y').c_str(), 16, &l), -1);
  // brelk may print through buffered stdio, so the buffer is flushed while standard output is
  // still redirected.
  fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Cannot find missing\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Line too long in long"), std::string::npos) << out;
  // A failed read must leave the list empty, so the caller does not work with half of the names.
  EXPECT_EQ(l.n, 0);
  brelk_names_free(&l);
}

// The accepted name has 15 characters and the refused one 16. Name and function end up in C
// source, which is why an entry such as "a:f();g" or one with a quote must not pass. Without a
// colon the name also serves as the function.
TEST(BrelkList, ServiceEntriesMustBeIdentifiersWithinLimits) {
  const struct {
    const char *entry;
    int rc;
    const char *name, *func;
  } rows[] = {
      {"svc1", 1, "svc1", "svc1"},
      {"svc1:do_svc1", 1, "svc1", "do_svc1"},
      {"_a15charactersx", 1, "_a15charactersx", "_a15charactersx"},
      {"a16characters_xx", -1, "", ""},
      {"a-b", -1, "", ""},
      {"a\"b", -1, "", ""},
      {"1a", -1, "", ""},
      {"a:f();g", -1, "", ""},
      {":f", -1, "", ""},
      {"a:", -1, "", ""},
  };
  testing::internal::CaptureStdout();
  for (const auto &r : rows) {
    brelk_svc s{};
    ASSERT_EQ(brelk_svc_parse(r.entry, &s), r.rc) << r.entry;
    // Name and function are compared only for accepted entries, since a refused one promises
    // nothing about them.
    if (r.rc != 1) continue;
    EXPECT_STREQ(s.name, r.name);
    EXPECT_STREQ(s.func, r.func);
  }
  fflush(stdout);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Illegal service name (a-b)"), std::string::npos);
}

// In "int _svc_tab_size = 3;" the words are the type, the name, the equals sign and the number.
// Without a fourth word, or without the line, the size is 0, so a caller cannot tell a missing
// size from an empty table.
TEST(BrelkTable, SizeIsTheFourthWordOfItsLine) {
  const struct {
    const char *text;
    int size;
  } rows[] = {
      {"int _svc_tab_size = 3;\n", 3},
      {"x\nint  _svc_tab_size\t=  12;", 12},
      {"_svc_t _svc_tab[1]; \nint _svc_tab_size = 0;\n", 0},
      {"int _svc_tab_size;\n", 0},
      {"nothing here\n", 0},
  };
  for (const auto &r : rows) EXPECT_EQ(brelk_table_size(r.text), r.size) << r.text;
}

std::string add(const std::string &text, std::vector<brelk_svc> svcs, int *added) {
  // brelk_table_add() takes the address of the pointer and may put another buffer there, so the
  // text must come from the heap and the pointer is read again after the call.
  char *buf = strdup(text.c_str());
  *added = brelk_table_add(&buf, svcs.data(), (int)svcs.size());
  std::string out = buf;
  free(buf);
  return out;
}

TEST(BrelkTable, SkeletonGetsBothServicesWithIndexMinus100) {
  int added = 0;
  // Each new entry goes directly behind its marker line, so the service added last stands first: b
  // comes before a in the declarations and in the table. The size goes from 0 to 2.
  const std::string out = add(brelk_skeleton, {{"a", "a"}, {"b", "do_b"}}, &added);
  EXPECT_EQ(added, 2);
  EXPECT_EQ(out,
            "#include \t<usrinc/ovapi.h>\n"
            "#include \t<usrinc/ovtx.h>\n"
            "#include \t<usrinc/svct.h>\n"
            "\n"
            "#if defined (__cplusplus)\n"
            "extern \"C\" {\n"
            "#endif\n"
            "\n"
            "/* C/C++ function declaration */\n"
            "extern void do_b(void *);\n\n"
            "extern void a(void *);\n\n"
            "\n"
            "#if defined (__cplusplus)\n"
            "}\n"
            "#endif\n"
            "\n"
            "_svc_t _svc_tab[] = {\n"
            "\t{\"b\", do_b, -100},\n"
            "\t{\"a\", a, -100},\n"
            "\t{\"end of _svc_tab\", NULL, 0}};\n"
            "int _svc_tab_size = 2;\n");
}

// A table as the installation's generator writes it.
const char GENERATED[] =
    "/* WARNING: Generated automatically by ovgst. */\n\n"
    "\n#include \t\"/o/usrinc/ovapi.h\"\n"
    "\n#include \t\"/o/usrinc/ovtx.h\"\n"
    "\n#include \t\"/o/usrinc/svct.h\"\n"
    "#if defined (__cplusplus)\nextern \"C\" {\n#endif\n\n/* C/C++ function declaration */\n"
    "extern void a(void *);\n\n"
    "#if defined (__cplusplus)\n}\n#endif\n\n"
    "\n_svc_t _svc_tab[] = {\n"
    "\t{\"a\", a, 0}};\n\n"
    "int _svc_tab_size = 1;\n";

TEST(BrelkTable, ServiceAlreadyInTheTableIsLeftAlone) {
  int added = 0;
  // An edit that adds nothing must return the text byte for byte, including its size line.
  EXPECT_EQ(add(GENERATED, {{"a", "a"}}, &added), GENERATED);
  EXPECT_EQ(added, 0);

  // "ab" is not "a": the name is matched with its quotes, and only inside the table.
  const std::string out = add(GENERATED, {{"ab", "ab"}, {"a", "a"}}, &added);
  EXPECT_EQ(added, 1);
  // The existing entry keeps its index 0 and only the new one gets -100. One of the two requested
  // services was already there, so the size rises from 1 to 2.
  EXPECT_NE(out.find("\n_svc_t _svc_tab[] = {\n\t{\"ab\", ab, -100},\n\t{\"a\", a, 0}};\n"), std::string::npos) << out;
  EXPECT_NE(out.find("int _svc_tab_size = 2;\n"), std::string::npos);
  EXPECT_EQ(brelk_table_size(out.c_str()), 2);
}

TEST(BrelkTable, TableWithoutItsMarkersIsRefused) {
  // Each text lacks exactly one of the three places that an edit has to find: the comment, the
  // table line and the size line.
  const char *bad[] = {
      "_svc_t _svc_tab[] = {\n};\nint _svc_tab_size = 0;\n",                         // no declaration comment
      "/* C/C++ function declaration */\nint _svc_tab_size = 0;\n",                  // no table line
      "/* C/C++ function declaration */\n_svc_t _svc_tab[] = {\n{\"x\", x, 0}};\n",  // no size line
  };
  for (const char *text : bad) {
    int added = 0;
    add(text, {{"a", "a"}}, &added);
    EXPECT_EQ(added, -1) << text;
  }
}

TEST_F(BrelkDir, PrepareCopiesAnInstalledTableOrStartsFromTheSkeleton) {
  char table[256];
  const brelk_svc b{"b", "b"};
  spit(at("inst/svct/svr_svctab.c"), GENERATED);
  // The result goes into the working directory under the server name with "_svctab.c" behind it,
  // and that file name is returned in table.
  ASSERT_EQ(brelk_table_prepare("inst", "svr", &b, 1, table, sizeof table), 1);
  EXPECT_STREQ(table, "svr_svctab.c");
  const std::string copied = slurp("svr_svctab.c");
  EXPECT_NE(copied.find("/* WARNING: Generated automatically by ovgst. */"), std::string::npos);
  EXPECT_NE(copied.find("\t{\"b\", b, -100},\n\t{\"a\", a, 0}};"), std::string::npos) << copied;
  EXPECT_EQ(slurp(at("inst/svct/svr_svctab.c")), GENERATED) << "the installation's table is never changed";
  EXPECT_FALSE(fs::exists("brelk.tmp"));

  // A generated table without services has size 0: the skeleton is used instead.
  spit(at("inst/svct/empty_svctab.c"), "\n_svc_t _svc_tab[1]; \nint _svc_tab_size = 0;\n");
  ASSERT_EQ(brelk_table_prepare("inst", "empty", &b, 1, table, sizeof table), 1);
  // rfind with position 0 can match only at the start, so this asks whether the file begins with
  // the skeleton's first line.
  EXPECT_EQ(slurp("empty_svctab.c").rfind("#include \t<usrinc/ovapi.h>\n", 0), 0u);
  // The skeleton starts with size 0, and the one service makes it 1.
  EXPECT_EQ(brelk_table_size(slurp("empty_svctab.c").c_str()), 1);
}

TEST_F(BrelkDir, PrepareRefusesATableWithoutTheDeclarationLine) {
  char table[256];
  const brelk_svc b{"b", "b"};
  spit(at("inst/svct/svr_svctab.c"), "_svc_t _svc_tab[] = {\n\t{\"a\", a, 0}};\nint _svc_tab_size = 1;\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(brelk_table_prepare("inst", "svr", &b, 1, table, sizeof table), -1);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error in existing service table file\n");
  // A refused table leaves neither a result nor the temporary file, so a later build cannot pick
  // up a half-edited table.
  EXPECT_FALSE(fs::exists("svr_svctab.c"));
  EXPECT_FALSE(fs::exists("brelk.tmp"));
}

TEST_F(BrelkDir, ResourceManagerFlagsComeFromTheFileThenTheBuiltInList) {
  // The first line is a comment although it contains "ora:", so the later entry has to win. In the
  // xa line the part between the colons becomes "-lone", and the rest is split at blanks and
  // passed on unchanged.
  spit("RM", "# ora:nothing\nxa:one:two three\nora:clntsh\n");
  const struct {
    const char *rm;
    int rc;
    std::vector<std::string> words;
  } rows[] = {
      {"ora", 1, {"-lclntsh"}},
      {"xa", 1, {"-lone", "two", "three"}},
      {"MYSQL", 1, {"-lmysqlclient"}},
      {"none", 0, {}},
  };
  // MYSQL is not in the file and comes from the built-in list. A name found in neither place gives
  // 0 and no words, which differs from an error.
  for (const auto &r : rows) {
    brelk_names l{};
    EXPECT_EQ(brelk_rm_flags("RM", r.rm, &l), r.rc) << r.rm;
    EXPECT_EQ(names_of(l), r.words) << r.rm;
    brelk_names_free(&l);
  }
}

TEST(BrelkBuild, TypesGiveTheirLibraryFlags) {
  const struct {
    const char *type;
    const char *flags;
    int need_svc;
  } rows[] = {
      {"WEBSTD", "-lnort ", 1},   {"SVSTD", "-lnort ", 1},      {"WEBUCS", "-lnortucs ", 0},
      {"REALSVR", "-lnortrs ", 0}, {"REALSVR_MT", "-lnortrsm ", 0}, {"CLIS", "", 0},
      {"CUSTOM_GATEWAY", "", 0},  {"webstd", nullptr, 0},
  };
  for (const auto &r : rows) {
    // Starting with -1 shows whether the call really sets the value, since both 0 and 1 are valid
    // answers.
    int need = -1;
    const char *flags = brelk_type_flags(r.type, &need);
    // Type names are compared with their case, so "webstd" is unknown and gives a null pointer.
    // CLIS is known but needs no library, which is an empty string instead.
    if (r.flags == nullptr) {
      EXPECT_EQ(flags, nullptr) << r.type;
      continue;
    }
    ASSERT_NE(flags, nullptr) << r.type;
    EXPECT_STREQ(flags, r.flags);
    EXPECT_EQ(need, r.need_svc) << r.type;
  }
}

// A compiler that records its arguments, one per line, and makes the file -c or -o asks for;
// FAKE_CC_FAIL_LINK makes the link fail.
class BrelkRun : public BrelkDir {
 protected:
  void SetUp() override {
    BrelkDir::SetUp();
    // The script treats a call with -o as a link and creates that file, or ends with 1 when told
    // to fail. In a call without -o it creates an object next to each .c argument. A line "---"
    // closes each recorded call, even one that then fails.
    spit("fakecc",
         "#!/bin/sh\n"
         "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo ---; } >> \"$FAKE_CC_LOG\"\n"
         "out=; prev=; for a in \"$@\"; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\n"
         "if [ -n \"$out\" ]; then [ -n \"$FAKE_CC_FAIL_LINK\" ] && exit 1; : > \"$out\"; exit 0; fi\n"
         "for a in \"$@\"; do case $a in *.c) : > \"${a%.c}.o\";; esac; done\n");
    fs::permissions("fakecc", fs::perms::owner_all);
    // The blank in the directory name shows whether a path stays one argument on its way to the
    // compiler.
    setenv("ORVANEDIR", at("inst dir").c_str(), 1);
    // CC carries an extra word here and CFLAGS has surplus blanks, so both must be split into
    // words without empty ones.
    setenv("CC", at("fakecc").string().append(" --fake").c_str(), 1);
    setenv("CFLAGS", " -g  -DX=1 ", 1);
    setenv("FAKE_CC_LOG", at("cc.log").c_str(), 1);
    // The variable may be set in the environment the tests were started from, and it would make
    // every link fail.
    unsetenv("FAKE_CC_FAIL_LINK");
  }
  void TearDown() override {
    // The environment belongs to the whole process, so values left here would reach the tests that
    // follow.
    for (const char *v : {"ORVANEDIR", "CC", "CFLAGS", "FAKE_CC_LOG", "FAKE_CC_FAIL_LINK"}) unsetenv(v);
    BrelkDir::TearDown();
  }
  // Runs brelk with args; its exit status, with its standard output in out_.
  int run(std::vector<std::string> args) {
    // The program name is added here, so the tests list only the real arguments.
    args.insert(args.begin(), "brelk");
    ToolArgv argv(args);
    testing::internal::CaptureStdout();
    const int rc = main_brelk(argv.argc(), argv.ptrs.data());
    fflush(stdout);
    out_ = testing::internal::GetCapturedStdout();
    return rc;
  }
  // The recorded command lines.
  std::vector<std::vector<std::string>> calls() {
    // The list starts with one empty call, and each "---" opens the next. After two recorded calls
    // it has three entries, and the empty last one is dropped below. Without a log nothing
    // remains.
    std::vector<std::vector<std::string>> all(1);
    std::istringstream in(slurp("cc.log"));
    for (std::string line; std::getline(in, line);) {
      if (line == "---") {
        all.emplace_back();
        continue;
      }
      all.back().push_back(line);
    }
    all.pop_back();
    return all;
  }
  std::string out_;
};

TEST_F(BrelkRun, CompilesAndLinksWithArgumentVectors) {
  const std::string inst = at("inst dir").string();
  // The text behind -l contains a semicolon and a shell command. It has to arrive as one argument,
  // which proves that no shell takes the command line apart.
  ASSERT_EQ(run({"-o", "svr", "-s", "a,b", "-f", "x.o,my obj.o", "-l", "last;rm -rf x.o", "-S", "sdl.o"}), 0) << out_;
  EXPECT_EQ(out_, "Total 2 services added.\nMake server (svr) success.\n");
  // The recording script sees its arguments, not its own name.
  const std::vector<std::string> flags = {"--fake", "-g", "-DX=1", "-O", "-I" + inst,
                                          "-I" + inst + "/usrinc", "-L" + inst + "/lib"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> v = flags;
    // The word size flag can be a null pointer; when there is one, it stands between the fixed
    // flags and the arguments of the single call.
    if (brelk_word_size_flag() != nullptr) v.push_back(brelk_word_size_flag());
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  const auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], with({"-c", "svr_svctab.c"}));
  // The order matters to a linker that resolves symbols from left to right: the user's objects,
  // the table's object and the -S object come before the library, and the -l text comes last.
  EXPECT_EQ(c[1], with({"-o", "svr", "x.o", "my obj.o", "svr_svctab.o", "sdl.o", "-lnort", "last;rm -rf x.o"}));
  EXPECT_TRUE(fs::exists("svr"));
  EXPECT_FALSE(fs::exists("svr_svctab.o")) << "the table's object is removed";
  EXPECT_EQ(brelk_table_size(slurp("svr_svctab.c").c_str()), 2);
}

TEST_F(BrelkRun, ClisNeedsNoServicesAndLinksNoLibrary) {
  ASSERT_EQ(run({"-t", "CLIS", "-o", "gw", "-f", "g.o"}), 0) << out_;
  const auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  // Comparing the last four words also shows that nothing follows the table's object, so no
  // library was added.
  EXPECT_EQ(std::vector<std::string>(c[1].end() - 4, c[1].end()),
            (std::vector<std::string>{"-o", "gw", "g.o", "gw_svctab.o"}));
}

TEST_F(BrelkRun, FailedLinkIsReported) {
  // Only calls with -o fail, so the compile step still succeeds and the message must come from the
  // link.
  setenv("FAKE_CC_FAIL_LINK", "1", 1);
  EXPECT_NE(run({"-o", "svr", "-s", "a", "-f", "x.o"}), 0);
  EXPECT_EQ(out_, "Total 1 services added.\nMake server (svr) fail.\n");
}

TEST_F(BrelkRun, BadCommandLinesStopBeforeAnythingIsBuilt) {
  const std::string usage_head = "Usage :\tbrelk\t{-s { @filename";
  // The outputs show the order of the checks. Services are counted before their names are
  // examined, so "a-b" first counts as one added and is then refused. An unknown option takes the
  // next word with it, so "-q -v" does not print the version. A -v read earlier ends the run with
  // 0 even though the -o behind it has no value.
  const struct {
    std::vector<std::string> args;
    int rc;
    std::string out;  // expected start of the output
  } rows[] = {
      {{"-o", "svr", "-s", "a,", "b", "-f", "x.o"}, 1, "Include invalid string -s b\n" + usage_head},
      {{"-o", "svr", "-s", "a", "-q", "x", "-f", "x.o"}, 1, "Unknown option -q x\n" + usage_head},
      {{"-o", "svr", "-s", "@nofile", "-f", "x.o"}, 1, "Cannot find nofile\n"},
      {{"-s", "a", "-f", "x.o"}, 1, "Total 1 services added.\n" + usage_head},
      {{"-o", "svr", "-s", "a"}, 1, "Total 1 services added.\n" + usage_head},
      {{"-o", "svr", "-f", "x.o"}, 1, "Total 0 services added.\nsvctab("},
      {{"-o", "svr", "-s", "a", "-f", "x.o", "-t", "JAVA"}, 1,
       "Total 1 services added.\nIllegal server type (JAVA) : [WEBSTD, WEBUCS, SVSTD, SVUCS, REALSVR, REALSVR_MT, "
       "CUSTOM_GATEWAY, CLIS]\n"},
      {{"-o", "svr", "-s", "a-b", "-f", "x.o"}, 1, "Total 1 services added.\nIllegal service name (a-b)"},
      {{"-o", "svr", "-q", "-v"}, 1, "Unknown option -q -v"},
      {{"-s", "a", "-v", "-o"}, 0, "Orvane"},
  };
  for (const auto &r : rows) {
    EXPECT_EQ(run(r.args), r.rc) << r.args[0] << " " << r.args[1];
    // Only the start of the output is compared, so the rows do not repeat the whole usage text.
    EXPECT_EQ(out_.rfind(r.out, 0), 0u) << out_;
  }
  // The script creates its log on the first call, so a missing log means that the compiler was not
  // started in any of the rows.
  EXPECT_FALSE(fs::exists("cc.log")) << "nothing was compiled";

  unsetenv("ORVANEDIR");
  EXPECT_EQ(run({"-o", "svr", "-s", "a", "-f", "x.o"}), 1);
  // The arguments are valid this time, and the output has no line about added services: the
  // variable is checked before the services are counted.
  EXPECT_EQ(out_, "ORVANEDIR environment variable is not exist\n");
}

}  // namespace
