// DIRECTORY, URI and EXT entries of a request and their rules over a synthetic image: which
// entries apply in each service order, SSL refusals, ACCESS refusals and Expires lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovescape.h"
#include "ovhttp_access.h"
#include "ovhttp_map.h"
#include "ovhttp_sections.h"
#include "ovlog.h"
#include "test_ovhttp_map_image.h"

using ovtest::TestImage;
using ovtest::TestRequest;

namespace {

// Holds no image of its own: each test fills a TestImage, calls install() on it and only then
// calls the functions under test.
class SectionsTest : public ::testing::Test {
 protected:
  void SetUp() override { ovlog_set_profile(OVLOG_PROFILE_TOOL, OVLOGGER_NONE); }
};

// Entries of an image: DIRECTORY /srv/www/cgi-bin, URI /cgi (prefix), EXT cgi (a service).
struct Entries {
  // Indexes into img.dir, img.uri and img.ext. Each kind gets one entry per image, so all three
  // are 0 and tests may pass a literal 0 for them.
  int dir, uri, ext;
};
// Gives the image one entry of each kind. The URI and EXT entries start with access_ind -1, no
// access section, because 0 is a valid section index; a test that wants a section sets the index
// afterwards.
Entries add_entries(TestImage &img) {
  Entries e{};
  e.dir = img.add_dir("/srv/www/cgi-bin");
  e.uri = img.add_uri("/cgi", OV_MATCH_PREFIX);
  e.ext = img.add_ext("cgi", OV_MATCH_EXACT, 3);
  img.uri[e.uri].access_ind = -1;
  img.ext[e.ext].access_ind = -1;
  ovtest::set_text(img.ext[e.ext].name, "cgiext");
  return e;
}

// The DIRECTORY result depends on the real path alone, while the URI and EXT entries compete: at
// most one of the two is reported. For /cgi/a.cgi both fit, so order 1 yields urii 0 and exti -1,
// and order 2 yields the reverse.
TEST_F(SectionsTest, EntriesFollowTheServiceOrder) {
  struct Row {
    int order;
    const char *realpath, *uripath;
    int diri, urii, exti;  // -1 none, 0 the one entry of its kind
  };
  // Near misses matter here: /srv/www/cgi-binx starts with the directory's text but goes on with x
  // instead of a slash, and /other/d.cgi/x.y has the extension y, since the dot in d.cgi is not in
  // the last segment.
  const std::vector<Row> rows = {
      {1, "/srv/www/cgi-bin/a.cgi", "/cgi/a.cgi", 0, 0, -1},     // URI first: the URI entry wins
      {2, "/srv/www/cgi-bin/a.cgi", "/cgi/a.cgi", 0, -1, 0},     // ext,uri: the extension wins
      {2, "/srv/www/cgi-bin/a.txt", "/cgi/a.txt", 0, 0, -1},     // no EXT entry: the URI entry
      {1, "/srv/www/other/a.cgi", "/other/a.CGI", -1, -1, 0},    // no URI entry; extension lower-cased
      {1, "/srv/www/cgi-binx/a.pl", "/x/a.pl", -1, -1, -1},      // a longer directory name is another one
      {1, "/srv/www/cgi-bin/d.cgi/x", "/other/d.cgi/x.y", 0, -1, -1},  // the last segment's extension only
  };
  for (const Row &r : rows) {
    TestImage img;
    add_entries(img);
    img.node().service_order = r.order;
    img.install();
    // 9 is neither -1 nor 0, so a result the call forgets to write fails the comparison.
    int diri = 9, urii = 9, exti = 9;
    // A virtual host index of -1 makes the node's service_order decide.
    ov_find_sections(-1, OV_METHOD_GET, r.realpath, r.uripath, &diri, &urii, &exti);
    EXPECT_EQ(diri, r.diri) << r.uripath << " order " << r.order;
    EXPECT_EQ(urii, r.urii) << r.uripath << " order " << r.order;
    EXPECT_EQ(exti, r.exti) << r.uripath << " order " << r.order;
  }
}

// The path fits both the URI and the EXT entry, so the outcome tells which order was used: the
// node's 1 would give urii 0, the virtual host's 2 gives exti 0.
TEST_F(SectionsTest, VirtualHostServiceOrderOverridesTheNode) {
  TestImage img;
  add_entries(img);
  img.node().service_order = 1;
  const int v = img.add_vhost("/srv/www");
  img.vhost[v].service_order = 2;
  img.install();
  int diri, urii, exti;
  ov_find_sections(v, OV_METHOD_GET, "/srv/www/cgi-bin/a.cgi", "/cgi/a.cgi", &diri, &urii, &exti);
  EXPECT_EQ(exti, 0) << "the virtual host's ext,uri order";
  EXPECT_EQ(urii, -1);
}

// Each row puts an option on one entry and leaves the other two without, yet all three indexes are
// passed, so the refusal text also shows which entry was judged.
TEST_F(SectionsTest, SslOptionsRefuseByConnectionKind) {
  struct Row {
    int kind;  // 0 DIR, 1 URI, 2 EXT
    int option;
    int sslflag;
    int status;
    const char *text;
  };
  // An EXT refusal names the entry by its name, cgiext, and not by the extension cgi it matches.
  const std::vector<Row> rows = {
      {0, OV_OPT_SSL_REQUIRE, 0, 403, "[ERR-00020] The DIR requires a SSL. {dir=/srv/www/cgi-bin}"},
      {0, OV_OPT_SSL_REQUIRE, 1, 0, ""},
      {0, OV_OPT_SSL_DENY, 1, 403, "[ERR-00019] The DIR is denied from a SSL. {dir=/srv/www/cgi-bin}"},
      {0, OV_OPT_SSL_DENY, 0, 0, ""},
      {1, OV_OPT_SSL_REQUIRE, 0, 403, "[ERR-00022] The URI requires a SSL. {uri=/cgi}"},
      {1, OV_OPT_SSL_DENY, 1, 403, "[ERR-00021] The URI is denied from a SSL. {uri=/cgi}"},
      {2, OV_OPT_SSL_REQUIRE, 0, 403, "[ERR-00024] The EXT requires a SSL. {ext=cgiext}"},
      {2, OV_OPT_SSL_DENY, 1, 403, "[ERR-00023] The EXT is denied from a SSL. {ext=cgiext}"},
      {2, 0, 0, 0, ""},
  };
  for (const Row &r : rows) {
    TestImage img;
    const Entries e = add_entries(img);
    (r.kind == 0 ? img.dir[e.dir].options : r.kind == 1 ? img.uri[e.uri].options : img.ext[e.ext].options) = r.option;
    // The calls below pass no virtual host, so this node flag alone says whether the connection
    // counts as SSL.
    img.node().sslflag = r.sslflag;
    img.install();
    std::string text;
    EXPECT_EQ(ov_ssl_refusal(-1, 0, 0, 0, &text), r.status) << "kind " << r.kind << " option " << r.option;
    // The text is compared only for refusals; a row with status 0 makes no promise about it.
    if (r.status != 0) {
      EXPECT_EQ(text, r.text);
    }
  }
}

// All three calls judge the same DIR that requires SSL; only the virtual host index changes. Index
// 7 is out of range with a single virtual host, so it is treated like -1 and the node's flag 1
// lets the request pass.
TEST_F(SectionsTest, SecureByTheVirtualHostsFlagNotTheNodes) {
  TestImage img;
  const Entries e = add_entries(img);
  img.dir[e.dir].options = OV_OPT_SSL_REQUIRE;
  img.node().sslflag = 1;
  const int v = img.add_vhost("/srv/www");
  img.vhost[v].sslflag = 0;
  img.install();
  std::string text;
  EXPECT_EQ(ov_ssl_refusal(v, 0, -1, -1, &text), 403) << "a clear virtual host on a TLS node";
  EXPECT_EQ(ov_ssl_refusal(-1, 0, -1, -1, &text), 0) << "no virtual host: the node's flag";
  EXPECT_EQ(ov_ssl_refusal(7, 0, -1, -1, &text), 0) << "an index beyond the virtual hosts: the node's flag";
}

TEST_F(SectionsTest, AccessSectionsOfTheEntries) {
  struct Row {
    int kind;  // entry naming the section: 0 DIR, 1 URI, 2 EXT
    int order;
    int method;
    const char *client;
    int status;
    const char *text;
  };
  const std::vector<Row> rows = {
      {0, OV_ORDER_DENY_ALLOW, OV_METHOD_GET, "192.0.2.1", 403, "[ERR-00025] A DIR is denied of access. {dir=/srv/www/cgi-bin}"},
      {0, OV_ORDER_DENY_ALLOW, OV_METHOD_GET, "10.1.1.1", 0, ""},
      {1, OV_ORDER_DENY_ALLOW, OV_METHOD_GET, "192.0.2.1", 403, "[ERR-00026] A URI is denied of access. {uri=/cgi}"},
      {2, OV_ORDER_DENY_ALLOW, OV_METHOD_GET, "192.0.2.1", 403, "[ERR-00027] An EXT is denied of access. {ext=cgiext}"},
      {1, OV_ORDER_ALLOW_DENY, OV_METHOD_PUT, "10.1.1.1", 405, "[ERR-00026] A URI is denied of access. {uri=/cgi}"},
      {2, OV_ORDER_DENY_ALLOW, OV_METHOD_PUT, "192.0.2.1", 0, ""},  // a method the section leaves alone
  };
  for (const Row &r : rows) {
    TestImage img;
    const Entries e = add_entries(img);
    // The section covers GET and POST only, which is what makes the PUT rows differ.
    const int a = img.add_access("acc", r.order, OV_METHOD_GET | OV_METHOD_POST);
    img.access[a].allow[0].type = T_IP;
    // The second text is a prefix length, not a dotted mask.
    ASSERT_EQ(ov_ipsubnet_create(&img.access[a].allow[0].ipsub, "10.0.0.0", "8"), 0);
    img.access[a].deny[0].type = T_ALL;
    (r.kind == 0 ? img.dir[e.dir].access_ind : r.kind == 1 ? img.uri[e.uri].access_ind : img.ext[e.ext].access_ind) = a;
    img.install();
    TestRequest req;
    req.client(r.client);
    req.rq()->method = r.method;
    std::string text;
    EXPECT_EQ(ov_access_refusal(req.rq(), 0, 0, 0, &text), r.status) << "kind " << r.kind << " client " << r.client;
    if (r.status != 0) {
      EXPECT_EQ(text, r.text);
    }
  }
}

// Sections are judged in the order DIR, URI, EXT and the first refusal ends the search. The URI
// and EXT entries share the shut section here, so the URI text shows which was reached first.
TEST_F(SectionsTest, DirectoryIsJudgedBeforeUriAndAbsentEntriesAreSkipped) {
  TestImage img;
  const Entries e = add_entries(img);
  // This section has neither an allow nor a deny entry; under deny,allow a client that fits no
  // list is let in.
  const int open = img.add_access("open", OV_ORDER_DENY_ALLOW, OV_METHOD_GET);
  const int shut = img.add_access("shut", OV_ORDER_DENY_ALLOW, OV_METHOD_GET);
  img.access[shut].deny[0].type = T_ALL;
  img.dir[e.dir].access_ind = open;
  img.uri[e.uri].access_ind = shut;
  img.ext[e.ext].access_ind = shut;
  img.install();
  TestRequest req;
  req.client("192.0.2.1");
  std::string text;
  EXPECT_EQ(ov_access_refusal(req.rq(), 0, 0, 0, &text), 403);
  EXPECT_EQ(text, "[ERR-00026] A URI is denied of access. {uri=/cgi}") << "the open DIR does not end the search";
  EXPECT_EQ(ov_access_refusal(req.rq(), 0, -1, -1, &text), 0) << "no URI or EXT entry for the request";
}

// ---------------------------------------------------------------------------------------------------
// Expires lines

std::string date_of(time_t t) {
  char d[64];
  // Expected dates go through the library's own formatter, so the rows below check which time is
  // sent and not how a date is spelled.
  gm_timestr_822(t, d);
  return d;
}

// A global, because the callback has no argument to carry a counter; a test resets it before the
// call it counts.
int bad_codes = 0;
void count_bad_code(int, const char *) { ++bad_codes; }

// Unused slots become -1, since 0 would name the first Expires entry. The caller may pass at most
// 64 entries, the size of the list.
void set_list(int32_t (&list)[64], std::initializer_list<int> entries) {
  for (int &x : list) x = -1;
  int i = 0;
  for (int e : entries) list[i++] = e;
}

TEST_F(SectionsTest, ExpiresLinesByUrlMimeTypeAndCode) {
  // The file is 30 seconds older than the request, so an entry of 60 seconds after modification
  // leaves a max-age of 60 - 30 = 30.
  const time_t rqtime = 1'700'000'000, mtime = rqtime - 30;
  struct Row {
    const char *mimetype, *url;
    // Code 2 counts the seconds from the request time, code 1 from the file's modification time.
    int code, seconds;
    const char *path, *type;
    bool have_file;
    int status;
    std::string lines;
  };
  const std::string access_line =
      "Cache-Control: max-age=3600\r\nExpires: " + date_of(rqtime + 3600) + "\r\n";
  // An empty mimetype or url restricts nothing. A url fits itself and paths below it, so /img
  // covers /img/a.png but not /images/a.png, and MIME types compare without regard to case. A 302
  // still gets the lines, a 404 does not.
  const std::vector<Row> rows = {
      {"", "/img", 2, 3600, "/img/a.png", "image/png", true, 200, access_line},
      {"", "/img", 2, 3600, "/img", "image/png", true, 200, access_line},
      {"", "/img", 2, 3600, "/images/a.png", "image/png", true, 200, ""},  // not a path boundary
      {"", "/img/", 2, 3600, "/img/a.png", "image/png", true, 200, access_line},
      {"IMAGE/PNG", "", 2, 3600, "/x.png", "image/png", true, 200, access_line},
      {"text/html", "", 2, 3600, "/x.png", "image/png", true, 200, ""},
      {"", "", 2, 3600, "/x.png", "image/png", true, 404, ""},  // error replies get none
      {"", "", 2, 3600, "/x.png", "image/png", true, 302, access_line},
      {"", "", 1, 60, "/x.png", "image/png", true, 200,
       "Cache-Control: max-age=" + std::to_string(mtime + 60 - rqtime) + "\r\nExpires: " + date_of(mtime + 60) + "\r\n"},
      {"", "", 1, 60, "/x.png", "image/png", false, 200, ""},  // modification time without a file
  };
  for (const Row &r : rows) {
    TestImage img;
    img.add_expires(r.mimetype, r.url, r.code, r.seconds);
    set_list(img.node().expires_ind, {0});
    img.install();
    kivc_t c{};
    // With neither a virtual host nor a server group, the node's list is the one searched.
    c.vhosti = -1;
    c.http_status = r.status;
    std::snprintf(kivc_paths(&c)->virtualpath, sizeof kivc_paths(&c)->virtualpath, "%s", r.path);
    EXPECT_EQ(ov_expires_lines(&c, -1, r.type, r.have_file, mtime, rqtime, nullptr), r.lines)
        << r.path << " url " << r.url << " mimetype " << r.mimetype << " code " << r.code << " status " << r.status;
    kivc_paths_release(&c);
  }
}

// Every entry has its own number of seconds, so the max-age in the result identifies the entry
// that was used.
TEST_F(SectionsTest, ExpiresListsInGroupHostNodeOrder) {
  const time_t rqtime = 1'700'000'000;
  TestImage img;
  const int never = img.add_expires("text/html", "", 2, 10);  // fits nothing below
  const int group = img.add_expires("", "", 2, 20);
  const int host = img.add_expires("", "", 2, 30);
  const int node = img.add_expires("", "", 2, 40);
  // Code 7 is neither of the two known time bases, so no expiry time can be worked out from it.
  const int bad = img.add_expires("", "", 7, 50);
  const int g = img.add_svg("grp");
  const int v = img.add_vhost("/srv/www");
  set_list(img.node().expires_ind, {node});
  set_list(img.svg[g].expires_ind, {never, group});
  set_list(img.vhost[v].expires_ind, {host});
  img.install();
  kivc_t c{};
  c.http_status = 200;
  c.vhosti = v;
  std::snprintf(kivc_paths(&c)->virtualpath, sizeof kivc_paths(&c)->virtualpath, "/p");
  // Captures c by reference, so later changes to c.vhosti take effect. An empty result stays
  // empty: find gives npos and substr then takes the whole string.
  auto age = [&](int svgi) {
    const std::string l = ov_expires_lines(&c, svgi, "image/png", true, 0, rqtime, count_bad_code);
    return l.substr(0, l.find("\r\n"));
  };
  EXPECT_EQ(age(g), "Cache-Control: max-age=20") << "the server group's list first";
  EXPECT_EQ(age(-1), "Cache-Control: max-age=30") << "then the virtual host's";
  c.vhosti = -1;
  EXPECT_EQ(age(-1), "Cache-Control: max-age=40") << "then the node's";
  // Changed after install() on purpose; the next call sees the new list. The node's entry of 40
  // seconds is still there and would fit, so an empty answer proves that the search ended at the
  // bad entry.
  set_list(img.svg[g].expires_ind, {bad});
  bad_codes = 0;
  EXPECT_EQ(age(g), "") << "an entry without a time stops the search";
  EXPECT_EQ(bad_codes, 1) << "the unknown code is reported once";
  kivc_paths_release(&c);
}

}  // namespace
