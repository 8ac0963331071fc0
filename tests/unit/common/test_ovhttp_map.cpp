// Request-to-file mapping over a synthetic image: URI and EXT choice, extensions, document roots,
// aliases, host-name templates, DIRECTORY lookup and hidden real paths.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ovcfg_lookup.h"
#include "ovescape.h"
#include "ovhttp_map.h"
#include "ovlog.h"
#include "test_ovhttp_map_image.h"
#include "test_ovlog_util.h"

using ovtest::TestImage;
using ovtest::TestRequest;

namespace {

// Checks how a request path is turned into a file: which URI or EXT entry governs it, which
// document root or alias it is joined to, and which DIRECTORY entry covers the result. Most tests
// fill a TestImage, install it and call the mapping functions, which read the installed image and,
// where they take one, the TestRequest. Patterns must be compiled after install wherever regular
// expressions take part. The indexes expected are positions in the order of the add calls, so
// moving such a call changes the results. The later tests cover path canonicalisation and the
// reading of a real path from a JSON text, and need no image.
class MapTest : public ::testing::Test {
 protected:
  void SetUp() override { ovlog_set_profile(OVLOG_PROFILE_TOOL, OVLOGGER_NONE); }
  void TearDown() override {
    // Leave no pattern table that points into a released image.
    TestImage empty;
    // Install comes first because the compile step reads whatever image is installed at that
    // moment.
    empty.install();
    compile_uri_ext_regexp();
  }
};

// ---------------------------------------------------------------------------------------------------
// One URI entry

struct UriCase {
  const char *pattern;
  int match;
  // Each extension ends with its own NUL. The rows give the length 9 to std::string, since a plain
  // literal would stop after "php".
  std::string ext_list;  // "php\0php5\0" form; empty = no Ext list
  const char *path;
  const char *ext;
  // 0 means that the entry matches and -1 that it does not, so the result must not be used as a
  // truth value.
  int expected;
};

TEST_F(MapTest, MatchOneUriFollowsEachMatchKind) {
  // A prefix ends at a segment boundary: "/app" holds "/app/x" but not "/apple". An Ext list is a
  // further condition on top of the path: "/app/x.htm" lies under "/app" but "htm" is not listed,
  // so the entry does not match, and neither does a path without an extension.
  const std::vector<UriCase> cases = {
      {"/app", OV_MATCH_PREFIX, "", "/app", nullptr, 0},
      {"/app", OV_MATCH_PREFIX, "", "/app/x", nullptr, 0},
      {"/app", OV_MATCH_PREFIX, "", "/apple", nullptr, -1},
      {"/app", OV_MATCH_PREFIX, "", "/ap", nullptr, -1},
      {"/app/", OV_MATCH_PREFIX, "", "/app/x", nullptr, 0},
      {"/app/", OV_MATCH_PREFIX, "", "/app", nullptr, 0},  // the directory without its slash
      {"/app/", OV_MATCH_PREFIX, "", "/apple", nullptr, -1},
      {"/app/*", OV_MATCH_FNMATCH, "", "/app", nullptr, 0},
      {"/App", OV_MATCH_PREFIX, "", "/app", nullptr, -1},
      {"/a/b", OV_MATCH_EXACT, "", "/a/b", nullptr, 0},
      {"/a/b", OV_MATCH_EXACT, "", "/a/b/", nullptr, -1},
      {"/a/b", OV_MATCH_EXACT, "", "/a", nullptr, -1},
      {"\\.php$", OV_MATCH_REGEXP, "", "/x/y.php", nullptr, 0},
      {"\\.php$", OV_MATCH_REGEXP, "", "/x/y.phps", nullptr, -1},
      {"adm", OV_MATCH_REGEXP, "", "/x/admin/y", nullptr, 0},  // found anywhere in the path
      {"^/api/v[0-9]+/", OV_MATCH_REGEXP, "", "/api/v2/x", nullptr, 0},
      {"^/api/v[0-9]+/", OV_MATCH_REGEXP, "", "/x/api/v2/", nullptr, -1},
      {"/img/*.gif", OV_MATCH_FNMATCH, "", "/img/a.gif", nullptr, 0},
      {"/img/*.gif", OV_MATCH_FNMATCH, "", "/img/sub/a.gif", nullptr, -1},  // '*' stops at '/'
      {"/app", 9, "", "/app", nullptr, -1},
      {"/app", OV_MATCH_PREFIX, std::string("php\0php5\0", 9), "/app/x.php", "php", 0},
      {"/app", OV_MATCH_PREFIX, std::string("php\0php5\0", 9), "/app/x.php5", "php5", 0},
      {"/app", OV_MATCH_PREFIX, std::string("php\0php5\0", 9), "/app/x.PHP", "PHP", -1},
      {"/app", OV_MATCH_PREFIX, std::string("php\0php5\0", 9), "/app/x.htm", "htm", -1},
      {"/app", OV_MATCH_PREFIX, std::string("php\0php5\0", 9), "/app/x", nullptr, -1},
      {"/app", OV_MATCH_PREFIX, std::string("php\0php5\0", 9), "/app/x", "", -1},
  };
  TestImage img;
  for (const UriCase &c : cases) {
    // Each case gets an entry of its own, so entry i belongs to case i, and one install and one
    // compile serve the whole table.
    int i = img.add_uri(c.pattern, c.match);
    // Copied by length because the list has NULs inside it, where a string copy would stop.
    std::memcpy(img.uri[i].ext, c.ext_list.data(), c.ext_list.size());
  }
  img.install();
  ASSERT_EQ(compile_uri_ext_regexp(), 0);
  for (size_t i = 0; i < cases.size(); ++i) {
    const UriCase &c = cases[i];
    EXPECT_EQ(match_one_uri(static_cast<int>(i), c.path, c.ext), c.expected)
        << "URI entry " << c.pattern << " (match " << c.match << ") against " << c.path;
  }
  EXPECT_EQ(match_one_uri(-1, "/app", nullptr), -1) << "an index below 0 matches nothing";
  EXPECT_EQ(match_one_uri(static_cast<int>(cases.size()), "/app", nullptr), -1) << "an index past the end";
}

// ---------------------------------------------------------------------------------------------------
// Choosing the URI or EXT section

TEST_F(MapTest, FirstUriEntryWinsNotTheLongest) {
  TestImage img;
  img.add_uri("/a", OV_MATCH_PREFIX);
  img.add_uri("/a/b", OV_MATCH_PREFIX);
  img.install();
  // Starting from 7 shows that the search itself writes -1 to the index it does not use.
  int urii = 7, exti = 7;
  ASSERT_EQ(search_uri_section(-1, 0, "/a/b/c", "", &urii, &exti), 0);
  EXPECT_EQ(urii, 0) << "the first entry in configuration order decides, not the longest";
  EXPECT_EQ(exti, -1);

  TestImage reversed;
  reversed.add_uri("/a/b", OV_MATCH_PREFIX);
  reversed.add_uri("/a", OV_MATCH_PREFIX);
  // Installing the second image replaces the first, so the same call now walks the entries in the
  // opposite order.
  reversed.install();
  ASSERT_EQ(search_uri_section(-1, 0, "/a/b/c", "", &urii, &exti), 0);
  EXPECT_EQ(urii, 0);
  ASSERT_EQ(search_uri_section(-1, 0, "/a/x", "", &urii, &exti), 0);
  EXPECT_EQ(urii, 1);
  // On failure both outputs are set to -1, so an index from an earlier search cannot be taken for
  // a result.
  EXPECT_EQ(search_uri_section(-1, 0, "/b", "", &urii, &exti), -1);
  EXPECT_EQ(urii, -1);
  EXPECT_EQ(exti, -1);
}

struct GotoCase {
  bool stop_if_noext;
  bool fallback_entry;  // a second URI entry "/" after the GotoEXT one
  const char *path;
  const char *ext;
  // On success exactly one of the two indexes is set and the other is -1; on failure both are -1.
  int rc, urii, exti;
};

TEST_F(MapTest, GotoExtAndStopIfNoExt) {
  // "/cgi/x.cgi" fits URI entry 0, whose GotoEXT sends the search to the EXT entries, and "cgi" is
  // found there at index 1. For "txt" no EXT entry fits: with StopIfNoEXT the URI entry is kept,
  // and without it the walk goes on to "/" at index 1, or fails if there is no such entry.
  const std::vector<GotoCase> cases = {
      {true, true, "/cgi/x.cgi", "cgi", 0, -1, 1},    // EXT entry with a service takes it
      {true, true, "/cgi/x.txt", "txt", 0, 0, -1},    // StopIfNoEXT keeps the URI entry
      {true, true, "/cgi/x", "", 0, 0, -1},
      {false, true, "/cgi/x.txt", "txt", 0, 1, -1},   // without it the walk goes on
      {false, false, "/cgi/x.txt", "txt", -1, -1, -1},
      {false, true, "/cgi/x.cgi", "cgi", 0, -1, 1},
      {true, true, "/cgi/x.nosvc", "nosvc", 0, 0, -1},  // an EXT entry without a service does not count
  };
  for (const GotoCase &c : cases) {
    TestImage img;
    int u = img.add_uri("/cgi", OV_MATCH_PREFIX);
    img.uri[u].goto_ext = 1;
    img.uri[u].stop_if_noext = c.stop_if_noext ? 1 : 0;
    if (c.fallback_entry) img.add_uri("/", OV_MATCH_PREFIX);
    // A service of -1 means none. Put in first, this entry takes index 0 and moves "cgi" to 1.
    img.add_ext("nosvc", OV_MATCH_EXACT, -1);
    img.add_ext("cgi", OV_MATCH_EXACT, 3);
    img.install();
    int urii = 9, exti = 9;
    EXPECT_EQ(search_uri_section(-1, 0, c.path, c.ext, &urii, &exti), c.rc) << c.path << " stop=" << c.stop_if_noext;
    EXPECT_EQ(urii, c.urii) << c.path << " stop=" << c.stop_if_noext;
    EXPECT_EQ(exti, c.exti) << c.path << " stop=" << c.stop_if_noext;
  }
}

TEST_F(MapTest, MatchMethodSkipsOtherMethods) {
  TestImage img;
  int g = img.add_uri("/p", OV_MATCH_PREFIX);
  img.uri[g].match_method = 1;  // GET
  // This entry keeps its default method setting and so takes the requests that the first one
  // leaves.
  img.add_uri("/p", OV_MATCH_PREFIX);
  img.install();
  int urii, exti;
  ASSERT_EQ(search_uri_section(-1, 2, "/p/x", "", &urii, &exti), 0);
  EXPECT_EQ(urii, 1) << "a POST skips the GET-only entry";
  ASSERT_EQ(search_uri_section(-1, 1, "/p/x", "", &urii, &exti), 0);
  EXPECT_EQ(urii, 0);
  ASSERT_EQ(search_uri_section(-1, 0, "/p/x", "", &urii, &exti), 0);
  EXPECT_EQ(urii, 0) << "a method argument of 0 never skips";
}

TEST_F(MapTest, VirtualHostRestriction) {
  TestImage img;
  int u = img.add_uri("/v", OV_MATCH_PREFIX);
  // Only the first two numbers are in force. Virtual host 1 stands in the third place, so its
  // requests go on to the second entry, which has no list and takes any virtual host.
  img.uri[u].vhost_count = 2;
  img.uri[u].vhostno[0] = 4;
  img.uri[u].vhostno[1] = 2;
  img.uri[u].vhostno[2] = 1;  // beyond vhost_count: not part of the list
  img.add_uri("/v", OV_MATCH_PREFIX);
  img.install();
  struct Row {
    int vhosti, urii;
  };
  for (Row r : std::vector<Row>{{2, 0}, {4, 0}, {1, 1}, {0, 1}, {-1, 1}}) {
    int urii, exti;
    ASSERT_EQ(search_uri_section(r.vhosti, 0, "/v", "", &urii, &exti), 0);
    EXPECT_EQ(urii, r.urii) << "vhosti " << r.vhosti;
  }

  // The answer is 1 or -1, never 0, so callers have to compare it and not test it as a truth
  // value.
  const int32_t list[] = {1, 2, 3};
  EXPECT_EQ(vhostno_contains_vhosti(list, 3, 2), 1);
  EXPECT_EQ(vhostno_contains_vhosti(list, 2, 3), -1) << "only the first count numbers count";
  EXPECT_EQ(vhostno_contains_vhosti(list, 3, -1), -1) << "a request without a virtual host is never listed";
  EXPECT_EQ(vhostno_contains_vhosti(list, 0, 1), -1);
}

// ---------------------------------------------------------------------------------------------------
// EXT entries

TEST_F(MapTest, MatchOneExtKinds) {
  struct Row {
    const char *extension;
    int match;
    int options;
    // A REGEXP entry is matched by this text; its extension field is left empty in these rows.
    const char *regexp;
    const char *ext;
    int expected;
  };
  const std::vector<Row> rows = {
      {"cgi", OV_MATCH_EXACT, 0, "", "cgi", 0},
      {"cgi", OV_MATCH_EXACT, 0, "", "cgix", -1},
      {"cgi", OV_MATCH_EXACT, 0, "", "CGI", -1},
      {"ph", OV_MATCH_PREFIX, 0, "", "php", 0},
      {"ph", OV_MATCH_PREFIX, 0, "", "p", -1},
      {"", OV_MATCH_REGEXP, 0, "^(jpe?g|png)$", "jpeg", 0},
      {"", OV_MATCH_REGEXP, 0, "^(jpe?g|png)$", "gif", -1},
      {"cgi", OV_MATCH_EXACT, OV_EXT_UNSET, "", "cgi", -1},  // "UnSet" never matches
      {"cgi", 7, 0, "", "cgi", -1},
      {"cgi", OV_MATCH_EXACT, 0, "", nullptr, -1},
  };
  TestImage img;
  for (const Row &r : rows) {
    int i = img.add_ext(r.extension, r.match, 1);
    img.ext[i].options = r.options;
    ovtest::set_text(img.ext[i].regexp, r.regexp);
  }
  img.install();
  ASSERT_EQ(compile_uri_ext_regexp(), 0);
  for (size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(match_one_ext(static_cast<int>(i), rows[i].ext), rows[i].expected)
        << "EXT " << rows[i].extension << rows[i].regexp << " (match " << rows[i].match << ") against "
        << (rows[i].ext ? rows[i].ext : "(null)");
}

TEST_F(MapTest, ServiceSearchSkipsEntriesWithoutService) {
  TestImage img;
  // Entry 0 fits "html" but has no service. search_ext_section passes over it and gives 1, while
  // find_matching_ext takes the first entry that fits and gives 0.
  img.add_ext("html", OV_MATCH_EXACT, -1);
  int svc = img.add_ext("html", OV_MATCH_EXACT, 5);
  int restricted = img.add_ext("php", OV_MATCH_EXACT, 2);
  // Limited to virtual host 3, so a request without a virtual host, given as -1, does not find
  // "php" and one for host 3 does.
  img.ext[restricted].vhost_count = 1;
  img.ext[restricted].vhostno[0] = 3;
  img.ext[svc].svrtype = 8;
  img.install();
  EXPECT_EQ(search_ext_section(-1, "html"), 1);
  EXPECT_EQ(find_matching_ext(-1, "html"), 0);
  EXPECT_EQ(search_ext_section(-1, "php"), -1);
  EXPECT_EQ(search_ext_section(3, "php"), 2);
  EXPECT_EQ(find_matching_ext(-1, "gif"), -1);
}

TEST_F(MapTest, ServerTypeFromExtension) {
  TestImage img;
  int php = img.add_ext("php", OV_MATCH_EXACT, 1);
  img.ext[php].svrtype = 8;
  img.install();
  EXPECT_EQ(get_svrtype_from_ext(-1, "/a/b.PHP"), 8) << "the extension is lower-cased first";
  // 1 is the type given when nothing decides otherwise: an unknown extension, a path without one
  // and a null path all get it.
  EXPECT_EQ(get_svrtype_from_ext(-1, "/a/b.txt"), 1);
  EXPECT_EQ(get_svrtype_from_ext(-1, "/a/"), 1);
  EXPECT_EQ(get_svrtype_from_ext(-1, nullptr), 1);
}

TEST(GetExtFromUriPath, Table) {
  struct Row {
    const char *path;
    // The room the function is told about, with the NUL included. An extension that does not fit
    // gives an empty string and is never cut: "abcd" needs 5, and with 4 the result is "".
    int size;
    const char *expected;
  };
  const std::vector<Row> rows = {
      {"archive.tar.GZ", 32, "gz"},  {"dir.d/file", 32, ""},  {".profile", 32, "profile"},
      {"/x/.profile", 32, "profile"}, {"/x/a.", 32, ""},      {"", 32, ""},
      {nullptr, 32, ""},              {"/x/abc", 32, ""},     {"/x/a.abcd", 4, ""},
      {"/x/a.abcd", 5, "abcd"},       {"/x.y/z.Html", 32, "html"},
      // A trailing '/' (or several) still names the segment before it: the rules of that
      // resource's extension apply to it.
      {"/x/a.b/", 32, "b"},           {"/e/zap.cgi/", 32, "cgi"}, {"/e/zap.CGI//", 32, "cgi"},
      {"zap.sec/", 32, "sec"},        {"/x/a./", 32, ""},     {"/a.b/c/", 32, ""},
      {"/a.b/c", 32, ""},             {"/x.y/", 32, "y"},     {"/", 32, ""},
      {"///", 32, ""},                {"/x/a.abcd/", 4, ""},  {"/x/a.abcd/", 5, "abcd"},
      {"a.b.c", 32, "c"},             {"/x/a..b", 32, "b"},   {"/612B", 32, ""},
      {"/a.b/c.d.e//", 32, "e"},      {".", 32, ""},          {"/.x", 32, "x"},
  };
  for (const Row &r : rows) {
    char dst[64];
    // The fill has no NUL, so the comparison below also shows that the function ends the string
    // itself, even for a null path.
    std::memset(dst, 'X', sizeof dst);
    // The return value is the destination itself, so the call can be used directly as an argument.
    EXPECT_EQ(get_ext_from_uri_path(r.path, dst, r.size), dst);
    EXPECT_STREQ(dst, r.expected) << "extension of " << (r.path ? r.path : "(null)") << " in " << r.size << " bytes";
  }
}

// ---------------------------------------------------------------------------------------------------
// Pattern compilation

TEST_F(MapTest, BadPatternsAreReportedWithOffsetAndSection) {
  TestImage img;
  // The open group is noticed at the end of the text, so the offset reported is its length, 4.
  int u = img.add_uri("/ok(", OV_MATCH_REGEXP);
  ovtest::set_text(img.uri[u].name, "bad_uri");
  int e = img.add_ext("", OV_MATCH_REGEXP, 1);
  ovtest::set_text(img.ext[e].name, "bad_ext");
  ovtest::set_text(img.ext[e].regexp, "ab[c");
  img.install();
  ovtest::StdoutCapture cap;
  EXPECT_EQ(compile_uri_ext_regexp(), -1);
  std::string out = cap.take();
  EXPECT_NE(out.find("[COM-00199] Bad regular URI expression (/ok() at character 4 in URI (bad_uri). \""),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("COM-00200"), std::string::npos) << "URI entries are compiled first; the first failure ends";

  // An image without URI entries is needed to see the EXT message, because a bad URI pattern ends
  // the compile before the EXT entries are reached.
  TestImage ext_only;
  int e2 = ext_only.add_ext("", OV_MATCH_REGEXP, 1);
  ovtest::set_text(ext_only.ext[e2].name, "bad_ext");
  ovtest::set_text(ext_only.ext[e2].regexp, "ab[c");
  ext_only.install();
  ovtest::StdoutCapture cap2;
  EXPECT_EQ(compile_uri_ext_regexp(), -1);
  out = cap2.take();
  EXPECT_NE(out.find("[COM-00200] Bad regular EXT expression (ab[c) at character 4 in EXT (bad_ext). \""),
            std::string::npos)
      << out;
}

TEST(ConfigPattern, BoundsLeaveLongSubjectsAndStopRunawayBacktracking) {
  char err[128];
  int off = 0;
  // The repeated group makes the matcher keep a frame for each character, so a long path needs
  // much memory although the match itself is simple.
  pcre2_code *repeated = _ovregex_compile("^/(.)*z$", &off, err, sizeof err);
  // A run of 'a' can be divided between the inner and the outer '+' in a number of ways that
  // doubles with each character, and all are tried when the end does not fit.
  pcre2_code *nested = _ovregex_compile("^/(a+)+$", &off, err, sizeof err);
  ASSERT_NE(repeated, nullptr);
  ASSERT_NE(nested, nullptr);
  const std::string long_path = "/" + std::string(16000, 'p') + "z";
  EXPECT_EQ(_ovregex_match(repeated, long_path.data(), long_path.size()), 1) << "one frame per character fits";
  // The closing 'b' makes the match fail after forty 'a's. The length is 1 + 40 + 1 = 42, the size
  // in the message, and -47 is PCRE2's match-limit error.
  const std::string runaway = "/" + std::string(40, 'a') + "b";
  ovtest::StdoutCapture cap;
  // A match that stops at its bounds counts as no match, so the caller gets 0 and only the log
  // tells the two apart.
  EXPECT_EQ(_ovregex_match(nested, runaway.data(), runaway.size()), 0);
  const std::string out = cap.take();
  EXPECT_NE(out.find("[COM-00174] A pattern match stopped at its bounds. rc=-47, size=42"), std::string::npos) << out;
  // The compiled patterns belong to this test and not to the tables of an image, so they are freed
  // here.
  pcre2_code_free(repeated);
  pcre2_code_free(nested);
}

// ---------------------------------------------------------------------------------------------------
// Host-name interpolation

struct InterpCase {
  const char *host;
  const char *tmpl;
  const char *expected;
};

TEST(VhostAliasInterpolate, Directives) {
  const std::string many = "l1.l2.l3.l4.l5.l6.l7.l8.l9.l10.l11.l12.l13.l14.l15.l16.l17.l18.l19.l20.l21.l22.l23.l24.l25";
  // The first number picks a part of the host name, the number after '.' a character of that part,
  // '-' counts from the end and '+' takes the rest. After a negative number the rest runs towards
  // the start: "%-2+" of "one.two.three" is "one.two", and "%3.-2+" is "thre". A position past the
  // end gives "_", but an empty host gives nothing at all.
  const std::vector<InterpCase> cases = {
      {"one.two.three", "%1", "one"},
      {"one.two.three", "%-1", "three"},
      {"one.two.three", "%2+", "two.three"},
      {"one.two.three", "%1.1", "o"},
      {"one.two.three", "%-1.-2", "e"},
      {"one.two.three", "%4", "_"},
      {"one.two.three", "%-4", "_"},
      {"one.two.three", "%0", "one.two.three"},
      {"one.two.three", "%-2+", "one.two"},
      {"one.two.three", "%-2", "two"},
      {"one.two.three", "%2.2+", "wo"},
      {"one.two.three", "%3.-2+", "thre"},
      {"one.two.three", "%1.9", "_"},
      {"one.two.three", "%4.1", "_"},
      {"one.two.three", "%%", "%"},
      {"one.two.three", "/www/%-1/%1.1/%1", "/www/three/o/one"},
      {"One.TWO", "/Docs/%0", "/Docs/one.two"},  // host text lower-cased, template kept
      {many.c_str(), "%-1", "l19.l20.l21.l22.l23.l24.l25"},  // dots after the 18th stay in part 19
      {many.c_str(), "%-2", "l18"},
      {many.c_str(), "%-1.-2", "2"},
      {many.c_str(), "%19", "l19"},  // N is one digit: part 1, then a literal 9
      {many.c_str(), "%9", "l9"},
      {"", "/d/%1/", "/d//"},
  };
  for (const InterpCase &c : cases) {
    char dst[256];
    // The request may be null here because no template in the table asks for the port.
    ASSERT_EQ(vhost_alias_interpolate(nullptr, dst, sizeof dst, c.host, c.tmpl, nullptr), 0) << c.tmpl;
    EXPECT_STREQ(dst, c.expected) << "template " << c.tmpl << " with host " << c.host;
  }
}

TEST(VhostAliasInterpolate, PortAndUriJoin) {
  TestRequest req;
  // "%p" takes the port from the request, so the slot has to be filled before the call.
  req.rq()->uri[KIVP_URI_PORT] = 8080;
  char dst[256];
  ASSERT_EQ(vhost_alias_interpolate(req.rq(), dst, sizeof dst, "h", "/p%p/", nullptr), 0);
  EXPECT_STREQ(dst, "/p8080/");

  ASSERT_EQ(vhost_alias_interpolate(nullptr, dst, sizeof dst, "one.two", "/docs/%0/", "/index.html"), 0);
  EXPECT_STREQ(dst, "/docs/one.two/index.html") << "no double slash where template and URI meet";
  // Without a slash at the end of the template the one that begins the URI joins the two, so both
  // templates give the same path.
  ASSERT_EQ(vhost_alias_interpolate(nullptr, dst, sizeof dst, "one.two", "/docs/%0", "/index.html"), 0);
  EXPECT_STREQ(dst, "/docs/one.two/index.html");
}

TEST(VhostAliasInterpolate, RoomIsChecked) {
  char dst[16];
  EXPECT_EQ(vhost_alias_interpolate(nullptr, dst, 4, "abc", "%0", nullptr), 0);
  EXPECT_STREQ(dst, "abc");
  EXPECT_EQ(vhost_alias_interpolate(nullptr, dst, 3, "abc", "%0", nullptr), -1) << "no room for the NUL";
  EXPECT_EQ(vhost_alias_interpolate(nullptr, dst, 3, "a", "/abc", nullptr), -1);
  // "/x/" and "/abcd" share one slash, which makes 7 characters and the NUL, exactly 8. One more
  // character in the URI no longer fits.
  EXPECT_EQ(vhost_alias_interpolate(nullptr, dst, 8, "a", "/x/", "/abcd"), 0);
  EXPECT_STREQ(dst, "/x/abcd");
  EXPECT_EQ(vhost_alias_interpolate(nullptr, dst, 8, "a", "/x/", "/abcde"), -1) << "the URI must fit as well";
  EXPECT_EQ(vhost_alias_interpolate(nullptr, dst, 6, "a", "%p", nullptr), -1) << "a port needs 7 bytes of room";
}

TEST(VhostAliasInterpolate, RefusesHostsThatCouldLeaveTheRoot) {
  // Any ".." is refused, even inside a label as in "a..b", and so are both kinds of slash, control
  // characters and 0x7f. The literal "a\x01" "b" is split because the 'b' would otherwise be read
  // as one more hex digit.
  for (const char *host : {"../x", "..", "a/b", "a\\b", "a..b", "a\x01" "b", "a\x7f"}) {
    char dst[64] = "unchanged";
    EXPECT_EQ(vhost_alias_interpolate(nullptr, dst, sizeof dst, host, "/sites/%0/", "/index.html"), -1)
        << "host " << host;
  }
  EXPECT_EQ(_ov_host_is_path_safe("www.example.com"), 1);
  // The brackets and colons of an IPv6 address are accepted, as are single dots.
  EXPECT_EQ(_ov_host_is_path_safe("[::1]"), 1);
}

// ---------------------------------------------------------------------------------------------------
// Document roots

TEST_F(MapTest, PlainDocumentRoot) {
  struct Row {
    const char *docroot;
    const char *uri;
    const char *expected;
  };
  // The root and the URI meet with exactly one '/', whichever side brings it: a null URI gives the
  // root with a slash, and "x" has one put in front.
  for (Row r : std::vector<Row>{{"/srv/www", "/a/b.html", "/srv/www/a/b.html"},
                                {"/srv/www/", "/a/b.html", "/srv/www/a/b.html"},
                                {"/srv/www", nullptr, "/srv/www/"},
                                {"/srv/www", "x", "/srv/www/x"}}) {
    TestImage img;
    ovtest::set_text(img.node().docroot, r.docroot);
    img.install();
    TestRequest req;
    char dst[256];
    ASSERT_EQ(_ov_docroot_translate(req.rq(), dst, sizeof dst, r.uri), 0);
    EXPECT_STREQ(dst, r.expected) << r.docroot << " + " << (r.uri ? r.uri : "(null)");
  }
  // The docroot is left as the image sets it up, which is "/srv/www" according to the results
  // below.
  TestImage img;
  img.install();
  TestRequest req;
  char dst[16];
  EXPECT_EQ(_ov_docroot_translate(req.rq(), dst, 16, "/abcdef"), 0);  // 15 characters and the NUL
  EXPECT_STREQ(dst, "/srv/www/abcdef");
  EXPECT_EQ(_ov_docroot_translate(req.rq(), dst, 16, "/abcdefg"), -1) << "a result that does not fit fails";
  EXPECT_EQ(_ov_docroot_translate(nullptr, dst, 16, "/a"), -1);
  EXPECT_EQ(_ov_docroot_translate(req.rq(), dst, 0, "/a"), -1);
}

TEST_F(MapTest, VirtualHostDocumentRootAndTemplate) {
  TestImage img;
  img.add_vhost("/vh");
  // Virtual host 1 has a template for its root, filled in from the Host of each request, while
  // host 0 has a fixed root.
  img.add_vhost("/sites/%0/", OV_DOCROOT_TEMPLATE);
  img.install();
  char dst[256];

  TestRequest plain;
  plain.rq()->vhosti = 0;
  ASSERT_EQ(_ov_docroot_translate(plain.rq(), dst, sizeof dst, "/x"), 0);
  EXPECT_STREQ(dst, "/vh/x");
  plain.rq()->vhosti = 5;  // beyond the node's virtual hosts: the node's root
  ASSERT_EQ(_ov_docroot_translate(plain.rq(), dst, sizeof dst, "/x"), 0);
  EXPECT_STREQ(dst, "/srv/www/x");

  TestRequest named;
  named.rq()->vhosti = 1;
  // The name is lower-cased on its way into the path, so different spellings of one host lead to
  // the same directory.
  named.host("Example.COM");
  ASSERT_EQ(_ov_docroot_translate(named.rq(), dst, sizeof dst, "/index.html"), 0);
  EXPECT_STREQ(dst, "/sites/example.com/index.html");

  TestRequest nohost;
  nohost.rq()->vhosti = 1;
  ASSERT_EQ(_ov_docroot_translate(nohost.rq(), dst, sizeof dst, "/index.html"), 0);
  EXPECT_STREQ(dst, "/sites/node.local/index.html") << "without a Host the node's name is used";
}

TEST_F(MapTest, HostileHostNeverLeavesTheConfiguredRoot) {
  TestImage img;
  img.add_vhost("/sites/%0/", OV_DOCROOT_TEMPLATE);
  // "%1+" takes the host from its first part to the end, so for "node.local" it gives the same
  // text as "%0" and one expected path serves both templates.
  img.add_vhost("/sites/%1+/", OV_DOCROOT_TEMPLATE);
  img.install();
  for (int vhosti : {0, 1}) {
    for (const char *host : {"../x", "..", "../../etc", "a/../../b", "x\\..\\y", "a..", "ok\x1f"}) {
      TestRequest req;
      req.rq()->vhosti = vhosti;
      req.host(host);
      char dst[256];
      // Unlike the bare interpolation, which returns -1 for such a host, the translation succeeds:
      // it fills the template a second way, with the node's configured name.
      ASSERT_EQ(_ov_docroot_translate(req.rq(), dst, sizeof dst, "/index.html"), 0) << host;
      EXPECT_STREQ(dst, "/sites/node.local/index.html") << "host " << host << " fell back to the node's name";
    }
  }
}

TEST_F(MapTest, PosvcStorageReplacesTheTemplate) {
  TestImage img;
  int u = img.add_uri("/po", OV_MATCH_PREFIX);
  // Marks only entry 0. The other entry stays without the mark to show that the variable alone
  // changes nothing.
  img.uri[u].use_posvc = 1;
  img.add_uri("/other", OV_MATCH_PREFIX);
  img.install();
  setenv("PLEXO_SPACE_STORAGE", "/plexo", 1);
  TestRequest req;
  // The translation goes by the URI entry already recorded in the request, so this index decides
  // and not the path.
  req.rq()->urii = 0;
  char dst[256];
  ASSERT_EQ(_ov_docroot_translate(req.rq(), dst, sizeof dst, "/po/x"), 0);
  EXPECT_STREQ(dst, "/plexo/po/x");
  req.rq()->urii = 1;
  ASSERT_EQ(_ov_docroot_translate(req.rq(), dst, sizeof dst, "/other/x"), 0);
  EXPECT_STREQ(dst, "/srv/www/other/x") << "only a UsePOSvc entry reads the storage root";
  // The environment belongs to the whole process, so the variable is removed to keep it from later
  // tests.
  unsetenv("PLEXO_SPACE_STORAGE");
}

// ---------------------------------------------------------------------------------------------------
// Aliases

TEST_F(MapTest, AliasIsAPlainPrefix) {
  TestImage img;
  img.add_alias("/icons", "/usr/share/icons");
  img.add_alias("/rel", "icons2");
  img.add_alias("/a", "/x");
  img.add_alias("/a/b", "/y");
  img.install();
  struct Row {
    const char *uri;
    // The number of URI characters that the real path replaces. The rest of the URI is meant to
    // follow the real path: for "/icons/a.gif" it is 7, which leaves "a.gif" to go after
    // "/usr/share/icons/".
    int consumed;
    const char *realpath;
  };
  // No segment boundary is asked for, so "/iconsfoo" fits "/icons" and 6 characters are consumed.
  // A real path without a leading slash is taken from the server root, here "/opt/ov". "/a/b/c"
  // goes to "/a" because the first entry that fits wins, not the longest.
  for (Row r : std::vector<Row>{{"/icons/a.gif", 7, "/usr/share/icons/"},
                                {"/iconsfoo", 6, "/usr/share/icons"},
                                {"/icons", 6, "/usr/share/icons"},
                                {"/rel/f", 5, "/opt/ov/icons2/"},
                                {"/a/b/c", 3, "/x/"},
                                {"/other", -1, nullptr}}) {
    TestRequest req;
    char dst[256] = "";
    EXPECT_EQ(get_realpath_from_alias(req.rq(), r.uri, dst, sizeof dst), r.consumed) << r.uri;
    if (r.realpath != nullptr) {
      EXPECT_STREQ(dst, r.realpath) << r.uri;
    }
  }
  TestRequest req;
  // "/usr/share/icons/" has 17 characters, so 10 bytes cannot hold it and the alias fails as a
  // whole instead of giving a shortened path.
  char small[10];
  EXPECT_EQ(get_realpath_from_alias(req.rq(), "/icons/a", small, sizeof small), -1) << "result must fit";
}

TEST_F(MapTest, AliasRespectsVirtualHostsAndServerRoot) {
  TestImage img;
  // The slash at the end is there on purpose: joining "docs" to this root must not double it.
  ovtest::set_text(img.node().svrroot, "/opt/ov/");
  int a = img.add_alias("/d", "/only-vhost-2");
  // Restricts the first entry to virtual host 2. A request for host 1 passes over it and gets the
  // second entry, though both have the same prefix.
  img.alias[a].vhost_count = 1;
  img.alias[a].vhostno[0] = 2;
  img.add_alias("/d", "docs");
  img.install();
  TestRequest req;
  char dst[256];
  req.rq()->vhosti = 2;
  EXPECT_EQ(get_realpath_from_alias(req.rq(), "/d/x", dst, sizeof dst), 3);
  EXPECT_STREQ(dst, "/only-vhost-2/");
  req.rq()->vhosti = 1;
  EXPECT_EQ(get_realpath_from_alias(req.rq(), "/d/x", dst, sizeof dst), 3);
  EXPECT_STREQ(dst, "/opt/ov/docs/") << "joined to the server root with exactly one '/'";
}

TEST_F(MapTest, AliasTemplateUsesASafeHost) {
  TestImage img;
  img.add_alias("/u", "/h/%1", OV_ALIAS_REALPATH_TEMPLATE);
  img.add_alias("/r", "tpl/%-1", OV_ALIAS_REALPATH_TEMPLATE);
  img.install();
  char dst[256];
  TestRequest req;
  req.host("WWW.site.org");
  EXPECT_EQ(get_realpath_from_alias(req.rq(), "/u/f", dst, sizeof dst), 3);
  EXPECT_STREQ(dst, "/h/www/");
  EXPECT_EQ(get_realpath_from_alias(req.rq(), "/r/f", dst, sizeof dst), 3);
  EXPECT_STREQ(dst, "/opt/ov/tpl/org/");

  TestRequest hostile;
  hostile.host("../../etc");
  EXPECT_EQ(get_realpath_from_alias(hostile.rq(), "/u/f", dst, sizeof dst), 3);
  // The template is filled with "node.local" instead, whose first part is "node".
  EXPECT_STREQ(dst, "/h/node/") << "a climbing Host is replaced by the node's name";

  // The server root "/opt/ov" with its NUL takes exactly 8 bytes, so the root alone would fit and
  // it is the template after it that does not.
  char small[8];
  EXPECT_EQ(_ov_alias_realpath_translate(req.rq(), small, sizeof small, "tpl/%-1"), -1)
      << "server root and template must fit";
}

// ---------------------------------------------------------------------------------------------------
// DIRECTORY entries

TEST_F(MapTest, DirectoryOfARealPath) {
  TestImage img;
  // Comes before "/srv/www/", which also covers it; the first entry that fits is taken, so the
  // narrower one has to stand first.
  img.add_dir("/srv/www/private");
  img.add_dir("/srv/www/");
  img.add_dir("/home/*/public", OV_DIR_WILDCARD);
  int v = img.add_dir("/vh");
  // Ties the entry to virtual host 0, so the same path gives 3 for that host and -1 for a request
  // without a virtual host.
  img.dir[v].vhost_count = 1;
  img.dir[v].vhostno[0] = 0;
  img.install();
  struct Row {
    int vhosti;
    const char *path;
    int expected;
  };
  // "/srv/www/privateer" only shares its beginning with entry 0, so it falls to entry 1. The '*'
  // of entry 2 stands for one segment: "bob" fits, "bob/x" does not.
  for (Row r : std::vector<Row>{{-1, "/srv/www/private/a", 0},
                                {-1, "/srv/www/private", 0},
                                {-1, "/srv/www/privateer", 1},
                                {-1, "/srv/ww", -1},
                                {-1, "/home/bob/public", 2},
                                {-1, "/home/bob/x/public", -1},
                                {-1, "/vh/a", -1},
                                {0, "/vh/a", 3},
                                {-1, nullptr, -1}}) {
    EXPECT_EQ(get_diri_from_realpath(r.vhosti, r.path), r.expected) << (r.path ? r.path : "(null)");
  }
}

// A guarded directory named without its trailing slash is the same directory: an entry written
// "/d/private/" governs "/d/private" too, plain or as a pattern, and still not "/d/privateer".
TEST_F(MapTest, DirectoryEntryWithItsSlashHoldsThePathWithout) {
  TestImage img;
  img.add_dir("/d/private/");
  img.add_dir("/d/*/cgi/", OV_DIR_WILDCARD);
  // Holds everything below "/d/" and therefore comes last; the expected 2 means that neither of
  // the two narrower entries claimed the path.
  img.add_dir("/d/");
  img.install();
  struct Row {
    const char *path;
    int expected;
  };
  for (Row r : std::vector<Row>{{"/d/private/", 0},
                                {"/d/private", 0},
                                {"/d/private/x.txt", 0},
                                {"/d/privateer", 2},
                                {"/d/privat", 2},
                                {"/d/a/cgi/", 1},
                                {"/d/a/cgi", 1},
                                {"/d/a/cgix", 2},
                                {"/d", 2},
                                {"/e", -1}}) {
    EXPECT_EQ(get_diri_from_realpath(-1, r.path), r.expected) << r.path;
  }
}

TEST(PathWithin, Table) {
  struct Row {
    const char *dir;
    const char *path;
    bool within;
  };
  // A path is inside if it is the directory itself, with or without its slash, or goes on after a
  // '/'. An empty directory text holds "/x", but "/" does not hold the empty path.
  for (Row r : std::vector<Row>{{"/a/b/", "/a/b/", true},
                                {"/a/b/", "/a/b", true},
                                {"/a/b/", "/a/b/c", true},
                                {"/a/b/", "/a/bc", false},
                                {"/a/b/", "/a/", false},
                                {"/a/b", "/a/b", true},
                                {"/a/b", "/a/b/c", true},
                                {"/a/b", "/a/bc", false},
                                {"/", "/", true},
                                {"/", "/x", true},
                                {"/", "", false},
                                {"", "/x", true}}) {
    EXPECT_EQ(ov_path_within(r.dir, std::string(r.dir).size(), r.path), r.within) << r.dir << " " << r.path;
  }
}

// Every spelling of one resource comes out as the same path, and what cannot name a resource
// inside the root is refused with the status the request line gets.
TEST(CanonicalPath, EverySpellingGivesOnePath) {
  struct Row {
    const char *in;
    int allow_slash;
    // 200 is success. 400 is for a malformed escape and 404 for an escape that gives a NUL or,
    // unless allowed, a slash; -1 is for a path that climbs above the root or does not begin with
    // '/'.
    int status;
    const char *out;  // checked on 200
  };
  for (Row r : std::vector<Row>{
           {"/private", 0, 200, "/private"},
           {"/private/", 0, 200, "/private/"},
           {"//private", 0, 200, "/private"},
           {"///private//x.txt", 0, 200, "/private/x.txt"},
           {"/%70rivate", 0, 200, "/private"},
           {"/%70RIVATE", 0, 200, "/pRIVATE"},
           {"/./private", 0, 200, "/private"},
           {"/private/.", 0, 200, "/private/"},
           {"/up/../private", 0, 200, "/private"},
           {"/up/%2e%2e/private", 0, 200, "/private"},
           {"/up/%2E%2E/private", 0, 200, "/private"},
           {"/up/.%2e/private", 0, 200, "/private"},
           {"/%2e/private", 0, 200, "/private"},
           {"/up/../../private", 0, -1, nullptr},
           {"/%2e%2e/etc/passwd", 0, -1, nullptr},
           {"/%252e%252e/x", 0, 200, "/%2e%2e/x"},  // decoded once, never twice
           {"/%2fprivate", 0, 404, nullptr},
           {"/%2fprivate", 1, 200, "/private"},
           {"/%2Fcgi-bin/%2Fnew.sh", 1, 200, "/cgi-bin/new.sh"},
           {"/a%00b", 0, 404, nullptr},
           {"/a%zzb", 0, 400, nullptr},
           {"/a%2", 0, 400, nullptr},
           {"private", 0, -1, nullptr},
           {"", 0, -1, nullptr},
           {"/a\\..\\private", 0, 200, "/a\\..\\private"},  // a backslash is a name byte here
       }) {
    // The function works in place, so it gets a writable copy with the NUL included; a string
    // literal must not be changed.
    std::vector<char> buf(r.in, r.in + std::string(r.in).size() + 1);
    EXPECT_EQ(ov_canonical_path(buf.data(), r.allow_slash), r.status) << r.in;
    // After a refusal the buffer is not looked at, as its content then means nothing.
    if (r.status == 200 && r.out != nullptr) {
      EXPECT_STREQ(buf.data(), r.out) << r.in;
    }
  }
  EXPECT_EQ(ov_canonical_path(nullptr, 0), -1);
}

// A path with nothing to decode, join or climb is given back as it came; every other one takes
// the three steps. Both give what the steps one after another give, for paths on either side of
// that line.
TEST(CanonicalPath, QuickPathGivesWhatTheStepsGive) {
  // The list mixes paths that need no work, such as "/a/b.c" and "/x..y", with near relatives that
  // do, such as "/a//b" and "/a/..", so that both ways through the function are taken.
  const char *paths[] = {
      "/",         "/a",       "/612B",      "/a/b.c",    "/a/b.c/",   "/x..y",     "/a./b",     "/a/.",
      "/a/..",     "/.",       "/..",        "/.a",       "/a/.b",     "/a//b",     "//",        "/a/",
      "/%41",      "/a%2fb",   "/a%2Fb",     "/a%",       "/a%4",      "/a%zz",     "/a%00",     "/a/b/../c",
      "/a/./b",    "/a\\b",   "/a b",       "/~u/x.html", "/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p.txt",
      "/a..",      "/...",     "/a/...",     "/a/b//",    "/a%2e%2e/", "/a/%2e",
  };
  for (const char *in : paths) {
    for (int allow_slash : {0, 1}) {
      std::vector<char> quick(in, in + std::string(in).size() + 1);
      // Both ways change their buffer, so each needs its own copy of the input.
      std::vector<char> steps = quick;
      const int got = ov_canonical_path(quick.data(), allow_slash);
      // The order matters: decoding first lets the later steps see the dots of "%2e%2e" and the
      // slash of "%2f". Checking for climbs before decoding would miss them.
      int want = unescape_url_with_slash(steps.data(), allow_slash);
      if (want == 200) {
        _remove_2slash(steps.data());
        // The check reports a climb by a negative number; it is mapped to the -1 and 200 that
        // ov_canonical_path returns.
        want = _uripath_check(steps.data()) < 0 ? -1 : 200;
      }
      EXPECT_EQ(got, want) << in << " " << allow_slash;
      if (want == 200) {
        EXPECT_STREQ(quick.data(), steps.data()) << in << " " << allow_slash;
      }
    }
  }
}

// The door's path step for a path already decoded (a URL-rewrite result, an include's path, a
// Destination): normalised, never decoded again, so an escape stays a byte of the name; a climb
// or a relative path is refused.
TEST(CanonicalPath, DecodedTargetsAreNormalisedNotDecoded) {
  struct Row {
    const char *in;
    int status;
    const char *out;
  };
  // Only the first element names its type; the braced rows after it take theirs from it.
  for (const Row &r : {
           Row{"/private/index.html", 200, "/private/index.html"},
           {"//private/index.html", 200, "/private/index.html"},
           {"/./private/..", 200, "/"},
           {"/./private/./x", 200, "/private/x"},
           {"///a//b//", 200, "/a/b/"},
           {"/../../etc/passwd", -1, nullptr},
           {"/a/../../etc/passwd", -1, nullptr},
           {"/%2e%2e/%2e%2e/etc/passwd", 200, "/%2e%2e/%2e%2e/etc/passwd"},
           {"/%70rivate/x", 200, "/%70rivate/x"},
           {"/a%2fb", 200, "/a%2fb"},
           {"/a%00", 200, "/a%00"},
           {"/a%", 200, "/a%"},
           {"private/x", -1, nullptr},
           {"", -1, nullptr},
       }) {
    // Nothing is decoded, so the setting for escaped slashes must make no difference and both
    // values expect the same result.
    for (int allow_slash : {0, 1}) {
      std::vector<char> buf(r.in, r.in + std::string(r.in).size() + 1);
      EXPECT_EQ(ov_target_canonical(buf.data(), OV_PATH_DECODED, allow_slash), r.status) << r.in;
      if (r.status == 200) {
        EXPECT_STREQ(buf.data(), r.out) << r.in;
      }
    }
  }
  // The escaped form is the request line's.
  for (const char *in : {"//private/x", "/%70rivate/x", "/a%2fb", "/a%4", "/up/%2e%2e/x", "/../x"}) {
    std::vector<char> a(in, in + std::string(in).size() + 1), b = a;
    // Compared with ov_canonical_path instead of fixed values, so the two stay in agreement; the
    // texts must be equal even for the paths that are refused.
    EXPECT_EQ(ov_target_canonical(a.data(), OV_PATH_ESCAPED, 0), ov_canonical_path(b.data(), 0)) << in;
    EXPECT_STREQ(a.data(), b.data()) << in;
  }
}

// ---------------------------------------------------------------------------------------------------
// Hidden real path

TEST(FindRealpath, Table) {
  // The value is one '/' and 255 letters, 256 characters, one more than a 256-byte buffer can hold
  // with its NUL.
  const std::string long_value = "{\"path\":\"/" + std::string(255, 'a') + "\"}";
  struct Row {
    std::string text;
    int len;  // -1: the whole text
    const char *key;
    // 0 means found, -2 that the key does not occur and -1 that it does occur but no usable value
    // follows, because the quoting is wrong, the value is empty or unfinished, or it does not fit.
    int rc;
    const char *value;
  };
  const std::vector<Row> rows = {
      {"{\"path\":\"/data/x\"}", -1, "path", 0, "/data/x"},
      {"{\"path\" : \"/d\"}", -1, "path", 0, "/d"},
      {"{\"other\":\"/data/x\"}", -1, "path", -2, nullptr},
      {"", -1, "path", -2, nullptr},
      {"{path:\"/x\"}", -1, "path", -1, nullptr},
      {"{\"path\":\"\"}", -1, "path", -1, nullptr},
      {"{\"path\":\"/x", -1, "path", -1, nullptr},
      {"{\"path\" \"/x\"}", -1, "path", -1, nullptr},
      {long_value, -1, "path", -1, nullptr},
      {"{\"path\":\"/data/x\"}", 12, "path", -1, nullptr},  // the value runs past the given length
  };
  for (const Row &r : rows) {
    char dst[256] = "";
    // The length is passed separately from the text. In the last row 12 ends inside the value,
    // three characters after its opening quote, and reading on to the closing quote would go past
    // the limit.
    int len = r.len < 0 ? static_cast<int>(r.text.size()) : r.len;
    EXPECT_EQ(find_realpath(r.text.c_str(), len, r.key, dst), r.rc) << r.text;
    if (r.value != nullptr) {
      EXPECT_STREQ(dst, r.value) << r.text;
    }
  }
  char dst[256];
  // A null text is treated like one without the key, whatever length comes with it.
  EXPECT_EQ(find_realpath(nullptr, 10, "path", dst), -2);
}

}  // namespace
