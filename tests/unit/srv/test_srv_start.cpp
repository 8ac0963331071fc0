// Start-up of a script server: options, the -e/-o values and their macros, and the manager
// registration's attempts.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ovconfig.h"
#include "srv/srv_fixture.h"

namespace {

using SrvStart = SrvTest;

// Taking the words by value gives the parser writable strings that live until it returns. The
// count leaves out the closing null pointer, as for main.
int parse(std::vector<std::string> words) {
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // The output paths are globals, so a path from an earlier call would otherwise remain when this
  // one gives no -e or -o.
  eo_stdout[0] = eo_stderr[0] = '\0';
  return _parse_args((int)words.size(), argv.data());
}

TEST_F(SrvStart, Options) {
  // With its closing null, a value of 255 characters just fills the 256-byte field; 256 characters
  // would need 257.
  const std::string e255(255, 'e'), e256(256, 'e');
  const struct {
    std::vector<std::string> argv;
    int result;
  } cases[] = {
      {{"cravel", "-s", "cgi", "-I", "dom_1", "-b", "12", "-g", "3", "-l", "0x2", "-D", "-T", "x"}, 1},
      {{"cravel", "-I", "dom_1"}, -1},                          // no -s
      {{"cravel", "-s", "cgi"}, -1},                            // no -I
      {{"cravel", "-s", "cgi", "-I", "d", "-q"}, -1},            // unknown option
      {{"cravel", "-s", "cgi", "-I", "d", "-o", e255}, 1},
      {{"cravel", "-s", "cgi", "-I", "d", "-e", e256}, -1},     // longer than its 256-byte field
      {{"cravel", "-s", "cgi", "-I", "d", "-o", e256}, -1},
      {{"cravel", "-s", "cgi", "-I", "d", "-g", "3x"}, -1},     // not a number
      {{"cravel", "-s", "cgi", "-I", "d", "-l", "high"}, -1},
      {{"cravel", "-s", "cgi", "-I", "d", "-b", ""}, -1},
  };
  for (const auto &r : cases) {
    std::string line;
    for (const auto &w : r.argv) line += w.substr(0, 20) + " ";
    EXPECT_EQ(parse(r.argv), r.result) << line;
  }
  // The globals still hold what the table's rows left, so one more valid parse sets known values
  // before they are checked.
  ASSERT_EQ(parse({"cravel", "-s", "cgi", "-I", "dom_1", "-b", "12", "-g", "3", "-o", "x.out"}), 1);
  EXPECT_STREQ(my_svrname, "cgi");
  EXPECT_STREQ(server_id, "dom_1");
  EXPECT_EQ(_bootpid, 12);
  EXPECT_EQ(_ft_svgno, 3);
  EXPECT_STREQ(eo_stdout, "x.out");
}

class SrvEo : public SrvTest {
 protected:
  node_info_t *node = nullptr;
  std::vector<svr_info_t> svrs;
  // Stands in for the shared memory that macro expansion reads. The server's slots start at 4 and
  // this process is slot 5, so $(SPRN) is 5 - 4 = 1, while $(SPRI) is the plain 5.
  void SetUp() override {
    SrvTest::SetUp();
    node = static_cast<node_info_t *>(std::calloc(1, sizeof(node_info_t)));
    std::snprintf(node->usrlog_dir, sizeof node->usrlog_dir, "%susr/log", dir.c_str());
    svrs.assign(1, svr_info_t{});
    svrs[0].starti = 4;
    svrs[0].minproc = 2;
    svrs[0].maxproc = 6;
    svrs[0].svgno = -1;
    _shmc.node = node;
    _shmc.svr = svrs.data();
    my_svri = 0;
    my_spri = 5;
    ASSERT_EQ(parse({"cravel", "-s", "cgi", "-I", "d"}), 1);
  }
  // The shared pointers are cleared before the node is freed and the base fixture cleans up, so
  // nothing reaches these blocks through them afterwards.
  void TearDown() override {
    _shmc.node = nullptr;
    _shmc.svr = nullptr;
    std::free(node);
    SrvTest::TearDown();
  }
};

TEST_F(SrvEo, Macros) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"$(SVR)_$(SPRN).out", "cgi_1.out"},
      {"$(SVRI)/$(SPRI)/$(SPRMIN)-$(SPRMAX)", "0/5/2-6"},
      {"a$(FOO)b", "a$(FOO)b"},  // unknown macros stay as written
      {"open$(SVR", "open$(SVR"},
      {"/abs/$(SVR)", "/abs/cgi"},
  };
  for (const auto &r : cases) {
    char out[SRV_EO_PATH_SIZE];
    ASSERT_EQ(parse_clopt_macros(r.in, out, sizeof out), 1) << r.in;
    EXPECT_STREQ(out, r.out) << r.in;
  }
  // Six expansions of a 60-character name make 360 characters, from a pattern of only 36: the
  // limit must be checked on the expanded text, not on the input.
  ASSERT_EQ(parse({"cravel", "-s", std::string(60, 's'), "-I", "d"}), 1);
  char out[SRV_EO_PATH_SIZE];
  EXPECT_EQ(parse_clopt_macros("$(SVR)$(SVR)$(SVR)$(SVR)$(SVR)$(SVR)", out, sizeof out), -1)
      << "an expansion past the path buffer is refused, not cut";
}

TEST_F(SrvEo, RelativeOutputGoesUnderTheNodesUserLogDirectory) {
  std::snprintf(eo_stdout, sizeof eo_stdout, "%s", "$(SVR)_$(SPRN).out");
  // flag_eo_control replaces descriptor 1 for the whole process, so a copy is kept to put back.
  // The flush must come before dup2, or the buffered line would go to the restored output.
  const int saved = dup(1);
  ASSERT_EQ(flag_eo_control("cgi"), 1);
  std::printf("redirected\n");
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::ifstream f(dir + "usr/log/cgi_1.out");
  std::string line;
  std::getline(f, line);
  EXPECT_EQ(line, "redirected") << "missing directories are made and the file is appended to";
}

TEST_F(SrvStart, ManagerRegistrationTriesTwentyOneTimes) {
  setenv("ORVANE_PATHDIR", dir.c_str(), 1);  // nobody listens there
  mox_reg_t reg{};
  reg.svrname = "cgi";
  reg.procname = "CRAVEL";
  EXPECT_LT(srv_register_mox(&reg), 0);
  ASSERT_EQ(g_sleeps.size(), 20u) << "21 attempts, 20 waits";
  // The first wait depends on the process id and lies between 1 and 5 seconds: id 1232 gives 1232
  // % 5 + 1 = 3. The other 19 waits are 5 seconds each.
  EXPECT_EQ(g_sleeps[0], (unsigned)(my_pid % 5 + 1));
  for (size_t i = 1; i < g_sleeps.size(); ++i) EXPECT_EQ(g_sleeps[i], 5u);
  // The environment belongs to the whole test process, so the variable is removed for the tests
  // that run later.
  unsetenv("ORVANE_PATHDIR");
}

}  // namespace
