// The compiler's middle as the driver runs it: own node, default entries, binding, then the
// cross-section checks, over sources read by the real reader.
#include <cstdlib>
#include <string>

#include "test_cfl_bind_util.h"
#include "test_ovlog_util.h"

namespace {

using cflbind::CflBindTest;

// Runs cfl_middle_run() over small sources and checks its return value, its printed messages and
// the state it leaves in cfl_own_node, cfl_own_nodeno and the section lists. Each test parses
// kBase plus its own sections and then calls run(), which captures standard output; the
// host-matching test calls cfl_find_own_node() directly. The host name, the sections and errsw are
// globals, so a test that plays another host overwrites cfl_short_hostname after SetUp().
class CflMiddle : public CflBindTest {
 protected:
  void SetUp() override {
    CflBindTest::SetUp();
    setenv("ORVANEDIR", "/opt/orvane", 1);
  }

  int run(std::string *out) {
    int rc{};
    *out = ovtest::capture_stdout([&] { rc = cfl_middle_run(); });
    return rc;
  }
};

TEST_F(CflMiddle, ACleanSourceIsBoundAndChecked) {
  parse("*NODE\nnode0\n    NodeName = \"other\",\n    ShmKey = 0x9100,\n    OrvaneDir = \"/opt/o0\"\n\n"
        "*URI\nstatic\n    URI = \"/s/\",\n    SvrType = HTML\n");
  std::string out;
  EXPECT_EQ(run(&out), 0) << "the NODE named for this host is the first one\n" << out;
  EXPECT_EQ(errsw, 0) << out;
  EXPECT_STREQ(cfl_own_node, "node1");
  EXPECT_EQ(cfl_own_nodeno, 0);
  const auto *u = named<uri_config_s>(SEC_URI, "static");
  ASSERT_NE(u->svc, nullptr);
  EXPECT_EQ(u->svc->flags, 257);
  EXPECT_STREQ(u->svc->svrname, "workerthread");
  EXPECT_NE(named<ext_config_s>(SEC_EXT, "@html"), nullptr) << "default EXT entries are added";
}

TEST_F(CflMiddle, NoNodeForThisHost) {
  std::snprintf(cfl_short_hostname, sizeof cfl_short_hostname, "web9");
  parse("");
  std::string out;
  EXPECT_EQ(run(&out), -1);
  EXPECT_EQ(out, "[CFL-00003] There is no NODE for the current host name. host name=web9\n");
}

TEST_F(CflMiddle, TheHostMatchesNodeNameOrElseNameIgnoringCase) {
  std::snprintf(cfl_short_hostname, sizeof cfl_short_hostname, "WEB2");
  parse("*NODE\nweb2\n    ShmKey = 0x9100,\n    OrvaneDir = \"/opt/o2\"\n\n");
  EXPECT_EQ(cfl_find_own_node(), 1) << "without NodeName the Name is matched";
  EXPECT_STREQ(cfl_own_node, "web2");
  std::snprintf(cfl_short_hostname, sizeof cfl_short_hostname, "Web1");
  EXPECT_EQ(cfl_find_own_node(), 0) << "NodeName is matched ignoring case";
  EXPECT_STREQ(cfl_own_node, "node1");
}

TEST_F(CflMiddle, MoreThan2047NodesEndTheRun) {
  parse("");
  // The limit reads the kind's record count; 2,048 real NODE records would need 240 MB.
  section[SEC_NODE].count = 2048;
  std::string out;
  EXPECT_EQ(run(&out), -1);
  // Put back to the one NODE that was really read, so TearDown() frees the sections with a count
  // that matches the list.
  section[SEC_NODE].count = 1;
  EXPECT_EQ(out, "[CFL-00011] Too many NODE sections are defined. The maximum number of allowed NODEs is 2047.\n");
}

TEST_F(CflMiddle, AFailedBindingEndsTheRunBeforeTheChecks) {
  parse("*URI\nu\n    URI = \"/a\",\n    SvrType = CGI\n");
  std::string out;
  EXPECT_EQ(run(&out), -1);
  EXPECT_EQ(out, "[CFL-00273] Cannot find any SERVER of SvrType (CGI) for URI at line 16.\n");
}

TEST_F(CflMiddle, AUriNamedLikeAnExplicitServiceClashesWithIt) {
  parse("*SVRGROUP\ng\n    SvrType = CGI\n\n*SERVER\ncgi1\n    SvgName = g\n\n"
        "*SERVICE\nsame\n    SvrName = cgi1\n\n"
        "*URI\nsame\n    URI = \"/a\",\n    SvrType = CGI\n");
  std::string out;
  EXPECT_EQ(run(&out), -1);
  EXPECT_NE(out.find("[CFL-00040] SERVICE name (same) is not unique. line=24"), std::string::npos)
      << "the URI's implicit SERVICE takes the URI's name\n"
      << out;
}

}  // namespace
