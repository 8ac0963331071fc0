// Access checks and conditions over a synthetic image: header lookups, ACCESS orders, header
// expressions, User-Agent groups, pattern compilation, conditional requests and list elements.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovescape.h"
#include "ovhttp_access.h"
#include "ovlog.h"
#include "test_ovhttp_map_image.h"
#include "test_ovlog_util.h"

using ovtest::TestImage;
using ovtest::TestRequest;

namespace {

// Tests who may reach a resource and whether a conditional request is answered with 304 or 412.
// The access tests fill a TestImage, install it, compile the patterns it holds where they need
// them, and then put a hand-built TestRequest to the check. Compiling comes after install because
// the compile functions take no argument and work on the installed image. Tests that install an
// image use this fixture, whose TearDown installs an empty image and compiles all four pattern
// tables again, so no test inherits the patterns of another. Header lookups, method names,
// conditions and list elements need no image and are plain tests.
class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override { ovlog_set_profile(OVLOG_PROFILE_TOOL, OVLOGGER_NONE); }
  void TearDown() override {
    // The images of a test body are destroyed before TearDown runs, so an image that is still
    // alive has to be in place before the tables are rebuilt.
    TestImage empty;
    empty.install();
    compile_access_regexp();
    compile_useragent_regexp();
    compile_headers_regexp();
    compile_headers_value_regexp();
  }
};

// Only T_IP uses the address and the mask, which may be a prefix length such as "8"; the other
// types are complete with the type alone. A failed ASSERT here leaves just this helper, so the
// calling test is marked as failed but runs on.
void add_rule(allowdeny_s *list, int i, allowdeny_type type, const char *addr = nullptr, const char *mask = nullptr) {
  list[i].type = type;
  if (type == T_IP) {
    ASSERT_EQ(ov_ipsubnet_create(&list[i].ipsub, addr, mask), 0);
  }
}

// ---------------------------------------------------------------------------------------------------
// Header lookups

TEST(HeaderLookup, StandardAndOtherHeaders) {
  TestRequest req;
  req.shdr(KIVP_SHDR_HOST, "example.com");
  req.shdr(KIVP_SHDR_IF_NONE_MATCH, "\"t\"");
  // "Host" sits both in its standard slot and among the other headers, with different values, so
  // the answer shows which store a lookup read. "X-Token" is stored twice in different case to
  // show that the first one wins and that case does not count.
  req.dhdr("X-Token", "first");
  req.dhdr("x-token", "second");
  req.dhdr("Host", "other-host");
  EXPECT_STREQ(get_http_hdrin(req.hp(), "HOST"), "example.com") << "a Host spelled HOST is found";
  EXPECT_STREQ(get_http_shdrin(req.hp(), "host"), "example.com");
  EXPECT_STREQ(get_http_shdrin(req.hp(), "if-none-match"), "\"t\"");
  EXPECT_EQ(get_http_shdrin(req.hp(), "X-Token"), nullptr) << "standard slots only";
  EXPECT_EQ(get_http_shdrin(req.hp(), "Referer"), nullptr) << "an empty slot";
  EXPECT_STREQ(get_http_dhdrin(req.hp(), "X-TOKEN"), "first") << "the first of two wins";
  EXPECT_STREQ(get_http_dhdrin(req.hp(), "host"), "other-host") << "other headers only";
  EXPECT_STREQ(get_http_hdrin(req.hp(), "x-token"), "first");
  EXPECT_STREQ(get_http_hdr_field(req.rq(), "Host"), "example.com") << "standard headers first";
  EXPECT_EQ(get_http_hdrin(req.hp(), "Missing"), nullptr);
  EXPECT_EQ(get_http_hdrin(nullptr, "Host"), nullptr);
  EXPECT_EQ(get_http_hdr_sfield(nullptr, "Host"), nullptr);
}

TEST(HeaderLookup, StandardTableRows) {
  ASSERT_EQ(KIVP_SHDR_TAB_ROWS, 15);
  // Row i describes slot i, so the table can be indexed by slot number; a row inserted out of
  // order would break that.
  for (int i = 0; i < KIVP_SHDR_TAB_ROWS; ++i) EXPECT_EQ(_kivp_shdr_tab[i].slot, i);
  EXPECT_STREQ(_kivp_shdr_tab[11].name, "If-UnModified-Since");
  EXPECT_STREQ(_kivp_shdr_tab[13].name, "If-NONE-Match");
  EXPECT_STREQ(_kivp_shdr_tab[7].cgi_name, "ACCEPT_LANGUAGE");
}

TEST(MethodName, Table) {
  struct Row {
    int method;
    const char *name;
  };
  // Methods are single bits. 3 is GET and POST together, 16384 is a bit without a name and -1 has
  // all bits set, so each of them gives "INVALID".
  for (Row r : std::vector<Row>{{1, "GET"},          {2, "POST"},        {4, "HEAD"},       {8, "OPTIONS"},
                                {16, "PUT"},         {32, "DELETE"},     {64, "TRACE"},     {128, "PROPFIND"},
                                {256, "PROPPATCH"},  {512, "MKCOL"},     {1024, "COPY"},    {2048, "MOVE"},
                                {4096, "LOCK"},      {8192, "UNLOCK"},   {0x8000000, "CONNECT"},
                                {0x10000000, "PATCH"}, {3, "INVALID"},   {0, "INVALID"},    {-1, "INVALID"},
                                {16384, "INVALID"}})
    EXPECT_STREQ(get_method_name(r.method), r.name) << "method " << r.method;
}

// Only a whole name of the table, in its case, is a method: a prefix, a longer word, another
// case or an empty name is none.
TEST(MethodNumber, Table) {
  struct Row {
    const char *name;
    // 0 stands for no method. The word "INVALID", which the opposite lookup gives for an unknown
    // number, is no method name either, so it also comes back as 0.
    int method;
  };
  for (Row r : std::vector<Row>{{"GET", 1},          {"POST", 2},        {"HEAD", 4},       {"OPTIONS", 8},
                                {"PUT", 16},         {"DELETE", 32},     {"TRACE", 64},     {"PROPFIND", 128},
                                {"PROPPATCH", 256},  {"MKCOL", 512},     {"COPY", 1024},    {"MOVE", 2048},
                                {"LOCK", 4096},      {"UNLOCK", 8192},   {"CONNECT", 0x8000000},
                                {"PATCH", 0x10000000}, {"", 0},          {"GE", 0},         {"GETS", 0},
                                {"get", 0},          {"PROPFINDX", 0},   {"PROP", 0},       {"UNLOCKED", 0},
                                {"G\tT", 0},         {"INVALID", 0}})
    EXPECT_EQ(get_method_no(r.name), r.method) << "name \"" << r.name << "\"";
  EXPECT_EQ(get_method_no(nullptr), 0);
}

// ---------------------------------------------------------------------------------------------------
// ACCESS decisions by address

struct AccessCase {
  int order;
  const char *client;
  // A method bit: 1 is GET, 2 is POST and 16 is PUT.
  int method;
  // The return value of the check: 0 lets the client pass and 1 refuses it. 2 comes up for a
  // method outside the section's mask under allow,deny and mutual-failure, where deny,allow gives
  // 0.
  int expected;
};

TEST_F(AccessTest, DenyAllAllowSubnetUnderEachOrder) {
  const std::vector<AccessCase> cases = {
      {OV_ORDER_DENY_ALLOW, "10.1.2.3", 1, 0},
      {OV_ORDER_DENY_ALLOW, "192.0.2.1", 1, 1},
      {OV_ORDER_DENY_ALLOW, "192.0.2.1", 16, 0},  // a method the section does not govern passes
      {OV_ORDER_ALLOW_DENY, "10.1.2.3", 1, 1},    // deny all lists everybody
      {OV_ORDER_ALLOW_DENY, "192.0.2.1", 1, 1},
      {OV_ORDER_ALLOW_DENY, "10.1.2.3", 16, 2},
      {OV_ORDER_MUTUAL_FAILURE, "10.1.2.3", 1, 1},
      {OV_ORDER_MUTUAL_FAILURE, "192.0.2.1", 2, 1},
      {OV_ORDER_MUTUAL_FAILURE, "10.1.2.3", 16, 2},
  };
  for (const AccessCase &c : cases) {
    TestImage img;
    // The mask 1 | 2 makes the section govern GET and POST, so the cases with method 16 fall
    // outside it.
    int a = img.add_access("acc", c.order, 1 | 2);
    add_rule(img.access[a].allow, 0, T_IP, "10.0.0.0", "8");
    add_rule(img.access[a].deny, 0, T_ALL);
    img.install();
    TestRequest req;
    req.client(c.client);
    req.rq()->method = c.method;
    EXPECT_EQ(check_access_deny(req.rq(), 0), c.expected)
        << "order " << c.order << " client " << c.client << " method " << c.method;
  }
}

TEST_F(AccessTest, AllowListWithoutDenyList) {
  for (int order : {OV_ORDER_DENY_ALLOW, OV_ORDER_ALLOW_DENY, OV_ORDER_MUTUAL_FAILURE}) {
    TestImage img;
    int a = img.add_access("acc", order, 1);
    add_rule(img.access[a].allow, 0, T_IP, "10.0.0.0", "8");
    img.install();
    TestRequest inside, outside;
    inside.client("10.9.9.9");
    outside.client("192.0.2.7");
    EXPECT_EQ(check_access_deny(inside.rq(), 0), 0) << "order " << order;
    EXPECT_EQ(check_access_deny(outside.rq(), 0), order == OV_ORDER_DENY_ALLOW ? 0 : 1) << "order " << order;
  }
}

TEST_F(AccessTest, AddressListEntries) {
  TestRequest req;
  req.client("10.1.2.3");
  // Entries left zero count as T_NUL, which ends the list, so a list needs no explicit end mark.
  allowdeny_s list[256] = {};
  add_rule(list, 0, T_HOST);
  add_rule(list, 1, T_ALL);
  EXPECT_EQ(find_allowdeny(req.rq(), list), 0) << "a host-name entry ends the list: nobody is listed";

  allowdeny_s skip[256] = {};
  add_rule(skip, 0, T_FAIL);
  add_rule(skip, 1, T_ENV);
  add_rule(skip, 2, T_IP, "192.0.2.0", "24");
  add_rule(skip, 3, T_IP, "10.1.0.0", "16");
  EXPECT_EQ(find_allowdeny(req.rq(), skip), 1) << "T_FAIL and T_ENV are passed over";

  allowdeny_s ended[256] = {};
  add_rule(ended, 0, T_IP, "192.0.2.0", "24");
  add_rule(ended, 2, T_ALL);  // after the T_NUL at 1
  EXPECT_EQ(find_allowdeny(req.rq(), ended), 0) << "T_NUL ends the walk";
}

// ---------------------------------------------------------------------------------------------------
// ACCESS decisions with header expressions

struct IfCase {
  int order;
  // Each flag puts one T_ALL entry in its list; without it the list stays empty and names nobody.
  bool allow_all, deny_all;
  const char *allowif;  // X-Pass pattern, null = none
  const char *denyif;   // User-Agent pattern, null = none
  const char *xpass;    // header value, null = absent
  const char *ua;
  int expected;
};

TEST_F(AccessTest, AllowIfAndDenyIf) {
  // A header that is missing does not satisfy an AllowIf: with "^yes$" both X-Pass "no" and no
  // X-Pass at all leave the client refused. Under deny,allow an allow-list entry outweighs a
  // matching DenyIf, while under allow,deny the DenyIf outweighs the entry, as the two "curl/8"
  // rows with allow_all show.
  const std::vector<IfCase> cases = {
      // deny,allow: a matching AllowIf rescues a denied client, a matching DenyIf denies an unlisted one
      {OV_ORDER_DENY_ALLOW, false, true, "^yes$", nullptr, "yes", nullptr, 0},
      {OV_ORDER_DENY_ALLOW, false, true, "^yes$", nullptr, "no", nullptr, 1},
      {OV_ORDER_DENY_ALLOW, false, true, "^yes$", nullptr, nullptr, nullptr, 1},
      {OV_ORDER_DENY_ALLOW, false, false, nullptr, "curl", nullptr, "curl/8", 1},
      {OV_ORDER_DENY_ALLOW, false, false, nullptr, "curl", nullptr, "Mozilla", 0},
      {OV_ORDER_DENY_ALLOW, true, false, nullptr, "curl", nullptr, "curl/8", 0},  // the allow list wins
      // allow,deny: AllowIf admits an unlisted client; DenyIf refuses an allowed one
      {OV_ORDER_ALLOW_DENY, false, false, "^yes$", nullptr, "yes", nullptr, 0},
      {OV_ORDER_ALLOW_DENY, false, false, "^yes$", nullptr, "no", nullptr, 1},
      {OV_ORDER_ALLOW_DENY, true, false, nullptr, "curl", nullptr, "curl/8", 1},
      {OV_ORDER_ALLOW_DENY, true, false, nullptr, "curl", nullptr, "Mozilla", 0},
      // mutual-failure: every condition must hold
      {OV_ORDER_MUTUAL_FAILURE, true, false, "^yes$", nullptr, "yes", nullptr, 0},
      {OV_ORDER_MUTUAL_FAILURE, true, false, "^yes$", nullptr, nullptr, nullptr, 1},
      {OV_ORDER_MUTUAL_FAILURE, true, false, nullptr, "curl", nullptr, "curl/8", 1},
      {OV_ORDER_MUTUAL_FAILURE, true, false, nullptr, "curl", nullptr, "Mozilla", 0},
  };
  for (const IfCase &c : cases) {
    TestImage img;
    int a = img.add_access("acc", c.order, 1);
    access_info_t &ap = img.access[a];
    if (c.allow_all) add_rule(ap.allow, 0, T_ALL);
    if (c.deny_all) add_rule(ap.deny, 0, T_ALL);
    if (c.allowif != nullptr) {
      // The count is set together with the entry it covers; where a case has no pattern it stays
      // 0.
      ap.allowif_count = 1;
      ovtest::set_text(ap.allowif[0].field, "X-Pass");
      ovtest::set_text(ap.allowif[0].expression, c.allowif);
    }
    if (c.denyif != nullptr) {
      ap.denyif_count = 1;
      ovtest::set_text(ap.denyif[0].field, "User-Agent");
      ovtest::set_text(ap.denyif[0].expression, c.denyif);
    }
    img.install();
    // Has to follow install(), and a failure here ends the test, since the results below would
    // mean nothing without the compiled conditions.
    ASSERT_EQ(compile_access_regexp(), 0);
    TestRequest req;
    req.client("198.51.100.4");
    // X-Pass goes in as an other header and User-Agent in its standard slot, so the conditions are
    // tried against both stores.
    if (c.xpass != nullptr) req.dhdr("X-Pass", c.xpass);
    if (c.ua != nullptr) req.shdr(KIVP_SHDR_USER_AGENT, c.ua);
    EXPECT_EQ(check_access_deny(req.rq(), 0), c.expected)
        << "order " << c.order << " allowif " << (c.allowif ? c.allowif : "-") << " denyif "
        << (c.denyif ? c.denyif : "-") << " X-Pass " << (c.xpass ? c.xpass : "-") << " UA " << (c.ua ? c.ua : "-");
  }
}

TEST_F(AccessTest, BadAccessExpressionsAreReported) {
  TestImage img;
  int a = img.add_access("rules", 0, 1);
  img.access[a].allowif_count = 1;
  ovtest::set_text(img.access[a].allowif[0].field, "X");
  ovtest::set_text(img.access[a].allowif[0].expression, "ok");
  img.access[a].denyif_count = 1;
  ovtest::set_text(img.access[a].denyif[0].field, "X");
  // The group is never closed, so the error is found at the end of the text, which is offset 3.
  ovtest::set_text(img.access[a].denyif[0].expression, "a(b");
  img.install();
  ovtest::StdoutCapture cap;
  EXPECT_EQ(compile_access_regexp(), -1);
  std::string out = cap.take();
  // The expected text stops at the quote that opens the library's own error message, so the test
  // does not depend on how that is worded.
  EXPECT_NE(out.find("[COM-00202] Bad regular expression in DenyIf (a(b) at character 3 in ACCESS (rules). \""),
            std::string::npos)
      << out;

  // The text is changed in the image that is already installed and is compiled again without a
  // second install, so the compile step must read the image in place and not a copy made earlier.
  ovtest::set_text(img.access[a].allowif[0].expression, "x[");
  ovtest::StdoutCapture cap2;
  EXPECT_EQ(compile_access_regexp(), -1);
  out = cap2.take();
  EXPECT_NE(out.find("[COM-00201] Bad regular expression in AllowIf (x[) at character 2 in ACCESS (rules). \""),
            std::string::npos)
      << out;
  // The DenyIf expression is still broken at this point, so the missing COM-00202 also shows that
  // the first failure ends the run.
  EXPECT_EQ(out.find("COM-00202"), std::string::npos) << "AllowIf expressions are compiled before DenyIf";
}

// ---------------------------------------------------------------------------------------------------
// User-Agent groups and HEADERS patterns

TEST_F(AccessTest, UserAgentPatternAndNegation) {
  TestImage img;
  int neg = img.add_svg("noie");
  // The leading '!' turns the result round and does not belong to the pattern: the group fits a
  // User-Agent in which "MSIE" is not found.
  ovtest::set_text(img.svg[neg].useragent_regexp, "!MSIE");
  int pos = img.add_svg("ie");
  ovtest::set_text(img.svg[pos].useragent_regexp, "MSIE");
  // This group gets no pattern; its index is 2, used in the last two checks.
  img.add_svg("any");
  img.install();
  ASSERT_EQ(compile_useragent_regexp(), 0);
  const char *ie = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)";
  const char *ff = "Mozilla/5.0 Firefox/120.0";
  // The call takes the source text of the group along with its index, and the two must belong to
  // the same group. The Firefox string does not contain "MSIE", so the negated group answers 1.
  EXPECT_EQ(check_useragent_regexp("!MSIE", ff, neg), 1);
  EXPECT_EQ(check_useragent_regexp("!MSIE", ie, neg), 0);
  EXPECT_EQ(check_useragent_regexp("!MSIE", nullptr, neg), 1) << "no User-Agent contains no MSIE";
  EXPECT_EQ(check_useragent_regexp("MSIE", ie, pos), 1);
  EXPECT_EQ(check_useragent_regexp("MSIE", ff, pos), 0);
  EXPECT_EQ(check_useragent_regexp("", ie, 2), 1) << "an empty pattern always fits";
  EXPECT_EQ(check_useragent_regexp(nullptr, ie, 2), 1);
}

TEST_F(AccessTest, HeaderRulePatterns) {
  TestImage img;
  int h = img.add_headers("rule1");
  ovtest::set_text(img.headers[h].regexp, "!^/static/");
  // The text holds a header name, then blanks or tabs, then the pattern for that header's value.
  ovtest::set_text(img.headers[h].field_regexp, "User-Agent \t ^curl/");
  img.add_headers("empty");
  img.install();
  ASSERT_EQ(compile_headers_regexp(), 0);
  ASSERT_EQ(compile_headers_value_regexp(), 0);
  ASSERT_NE(headers_regexps, nullptr);
  EXPECT_EQ(headers_regexps[1], nullptr) << "an empty source leaves the slot empty";
  EXPECT_EQ(headers_value_regexps[1], nullptr);
  // The compiled pattern answers for "^/static/" alone, so whoever uses the table has to apply the
  // '!' from the source text.
  EXPECT_EQ(_ovregex_match(headers_regexps[0], "/static/a", 9), 1) << "the '!' is not part of the expression";
  EXPECT_EQ(_ovregex_match(headers_value_regexps[0], "curl/8.0", 8), 1) << "only the pattern word is compiled";
  // The pattern is anchored at "curl/", so a subject that still has the header name in front of it
  // does not match.
  EXPECT_EQ(_ovregex_match(headers_value_regexps[0], "User-Agent curl/8", 17), 0);
}

TEST_F(AccessTest, BadGroupAndHeaderPatternsAreReported) {
  TestImage img;
  int g = img.add_svg("grp");
  // The '!' is dropped before compiling, so the message shows "a)" and counts the offset from the
  // 'a': the stray ')' is at 1.
  ovtest::set_text(img.svg[g].useragent_regexp, "!a)");
  int h = img.add_headers("hdrs");
  ovtest::set_text(img.headers[h].regexp, "(x");
  int hv = img.add_headers("vals");
  ovtest::set_text(img.headers[hv].field_regexp, "Accept  [z");
  img.install();
  struct Row {
    // Each function compiles its own kind of pattern, so one image can hold three bad patterns and
    // each call still reports only its own.
    int (*compile)();
    const char *message;
  };
  for (Row r : std::vector<Row>{
           {compile_useragent_regexp, "[COM-00230] Bad regular expression (a)) at character 1 in HEADERS (grp). \""},
           {compile_headers_regexp, "[COM-00230] Bad regular expression ((x) at character 2 in HEADERS (hdrs). \""},
           {compile_headers_value_regexp,
            "[COM-00230] Bad regular expression ([z) at character 2 in HEADERS (vals). \""},
       }) {
    // A new capture for each row, so that a message from an earlier compile cannot satisfy a later
    // row.
    ovtest::StdoutCapture cap;
    EXPECT_EQ(r.compile(), -1) << r.message;
    std::string out = cap.take();
    EXPECT_NE(out.find(r.message), std::string::npos) << out;
  }
}

// ---------------------------------------------------------------------------------------------------
// Conditional requests

constexpr time_t kNov1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// The same instant as kNov1994. The rows for "at the modification" and "not modified" need the two
// to be equal, so they have to be changed together.
constexpr const char *kNov1994Text = "Sun, 06 Nov 1994 08:49:37 GMT";

// One request against one resource. A null header text means that the header is not sent, and a
// null etag that the resource has no current tag. The expected result is 0 to carry on with the
// request, or the status 304 or 412 to answer with.
struct CondCase {
  const char *name;
  int method;
  const char *if_match;
  const char *if_none_match;
  const char *if_modified_since;
  const char *if_unmodified_since;
  bool range;
  const char *etag;
  time_t mtime;
  int expected;
};

TEST(MeetCondition, Table) {
  // If-None-Match outranks If-Modified-Since: in "INM ignores IMS" the date alone would give 304,
  // but the tag "x" is not the current one and the result is 0. If-Match outranks
  // If-Unmodified-Since in the same way. Only GET and HEAD get 304; a matching If-None-Match on
  // another method gives 412. An unparsable date is ignored, and a date in the future never gives
  // 304.
  const std::vector<CondCase> cases = {
      {"INM * on GET", 1, nullptr, "*", nullptr, nullptr, false, "\"a\"", kNov1994, 304},
      {"INM * on PUT", 16, nullptr, "*", nullptr, nullptr, false, "\"a\"", kNov1994, 412},
      {"INM * on HEAD answers like GET", 4, nullptr, "*", nullptr, nullptr, false, "\"a\"", kNov1994, 304},
      {"INM current tag on GET", 1, nullptr, "\"x\", \"a\"", nullptr, nullptr, false, "\"a\"", kNov1994, 304},
      {"INM current tag on HEAD answers like GET", 4, nullptr, "\"a\"", nullptr, nullptr, false, "\"a\"", kNov1994,
       304},
      {"INM current tag on PUT", 16, nullptr, "\"x\", \"a\"", nullptr, nullptr, false, "\"a\"", kNov1994, 412},
      {"INM other tag on DELETE", 32, nullptr, "\"x\"", nullptr, nullptr, false, "\"a\"", kNov1994, 0},
      {"INM other tag on GET", 1, nullptr, "\"x\"", nullptr, nullptr, false, "\"a\"", kNov1994, 0},
      {"INM without a current tag", 1, nullptr, "\"x\"", nullptr, nullptr, false, nullptr, kNov1994, 0},
      {"INM with Range needs a strong listed tag", 1, nullptr, "\"x\", \"a\"", nullptr, nullptr, true, "\"a\"",
       kNov1994, 304},
      {"INM with Range and a weak tag", 1, nullptr, "W/\"a\"", nullptr, nullptr, true, "W/\"a\"", kNov1994, 0},
      {"INM without Range, weak tag as substring", 1, nullptr, "W/\"a\"", nullptr, nullptr, false, "W/\"a\"",
       kNov1994, 304},
      {"INM ignores IMS", 1, nullptr, "\"x\"", kNov1994Text, nullptr, false, "\"a\"", kNov1994, 0},
      {"IM * passes", 16, "*", nullptr, nullptr, nullptr, false, "\"a\"", kNov1994, 0},
      {"IM listed strong tag passes", 16, "\"b\", \"a\"", nullptr, nullptr, nullptr, false, "\"a\"", kNov1994, 0},
      {"IM unlisted tag", 16, "\"b\"", nullptr, nullptr, nullptr, false, "\"a\"", kNov1994, 412},
      {"IM weak current tag even when equal", 1, "W/\"a\"", nullptr, nullptr, nullptr, false, "W/\"a\"", kNov1994,
       412},
      {"IM without a current tag", 1, "\"a\"", nullptr, nullptr, nullptr, false, nullptr, kNov1994, 412},
      {"IUS before the modification", 16, nullptr, nullptr, nullptr, kNov1994Text, false, nullptr, kNov1994 + 1,
       412},
      {"IUS at the modification", 16, nullptr, nullptr, nullptr, kNov1994Text, false, nullptr, kNov1994, 0},
      {"IUS unparsable", 16, nullptr, nullptr, nullptr, "yesterday", false, nullptr, kNov1994 + 1, 0},
      {"IUS of the first second of 1970", 1, nullptr, nullptr, nullptr, "Thu, 01 Jan 1970 00:00:00 GMT", false,
       nullptr, kNov1994, 412},  // a date, not an absent one
      {"IUS ignored under IM", 16, "*", nullptr, nullptr, kNov1994Text, false, nullptr, kNov1994 + 1, 0},
      {"IMS not modified on GET", 1, nullptr, nullptr, kNov1994Text, nullptr, false, nullptr, kNov1994, 304},
      {"IMS not modified on HEAD", 4, nullptr, nullptr, kNov1994Text, nullptr, false, nullptr, kNov1994 - 5, 304},
      {"IMS on POST", 2, nullptr, nullptr, kNov1994Text, nullptr, false, nullptr, kNov1994, 0},
      {"IMS modified later", 1, nullptr, nullptr, kNov1994Text, nullptr, false, nullptr, kNov1994 + 1, 0},
      {"IMS in the future", 1, nullptr, nullptr, "Thu, 01 Jan 2099 00:00:00 GMT", nullptr, false, nullptr, kNov1994,
       0},
      {"IMS unparsable", 1, nullptr, nullptr, "garbage", nullptr, false, nullptr, kNov1994, 0},
      {"mtime 0 counts as now", 1, nullptr, nullptr, kNov1994Text, nullptr, false, nullptr, 0, 0},
      {"no conditional headers", 1, nullptr, nullptr, nullptr, nullptr, false, "\"a\"", kNov1994, 0},
  };
  for (const CondCase &c : cases) {
    TestRequest req;
    req.rq()->method = c.method;
    if (c.if_match != nullptr) {
      req.shdr(KIVP_SHDR_IF_MATCH, c.if_match);
      // The header text and its flag bit are set together, since a request that carries the header
      // has both.
      req.rq()->flags |= HTTP_HDR_IF_MATCH;
    }
    if (c.if_none_match != nullptr) {
      req.shdr(KIVP_SHDR_IF_NONE_MATCH, c.if_none_match);
      req.rq()->flags |= HTTP_HDR_IF_NONE_MATCH;
    }
    if (c.if_modified_since != nullptr) {
      req.shdr(KIVP_SHDR_IF_MODIFIED_SINCE, c.if_modified_since);
      req.rq()->flags |= HTTP_HDR_IF_MODIFIED_SINCE;
    }
    if (c.if_unmodified_since != nullptr) {
      req.shdr(KIVP_SHDR_IF_UNMODIFIED_SINCE, c.if_unmodified_since);
      req.rq()->flags |= HTTP_HDR_IF_UNMODIFIED_SINCE;
    }
    // Range has no flag and goes in as an other header. With it, an If-None-Match tag must be
    // strong to count: the weak tag that gives 304 without Range gives 0 with it.
    if (c.range) req.dhdr("Range", "bytes=0-9");
    struct stat st = {};
    // The modification time is the only field filled in; the rest of the structure stays zero.
    st.st_mtime = c.mtime;
    EXPECT_EQ(meet_condition(req.hp(), &st, c.etag), c.expected) << c.name;
  }
  EXPECT_EQ(meet_condition(nullptr, nullptr, nullptr), 0);
}

// ---------------------------------------------------------------------------------------------------
// List elements

TEST(FindListItem, Table) {
  struct Row {
    const char *value;
    // Compared as it stands while the value is normalised, so a token has to be written in the
    // normal form: lower case outside quotes and no blanks next to '/', ';' or '='. For example
    // "text/html ; q = 0.5" becomes "text/html;q=0.5" and then equals the token.
    const char *token;
    int expected;
  };
  const std::vector<Row> rows = {
      {"gzip, deflate", "deflate", 1},
      {"gzip, deflate", "gzip", 1},
      {"GZip", "gzip", 1},                               // lower-cased outside quotes
      {"gzip", "gzi", 0},                                // the whole element must equal the token
      {"gzi", "gzip", 0},
      {"\"abc\", \"def\"", "\"def\"", 1},
      {"\"ABC\"", "\"abc\"", 0},                         // quoted text compares exactly
      {"\"ABC\"", "\"ABC\"", 1},
      {"text/html ; q = 0.5", "text/html;q=0.5", 1},     // blanks next to '/', ';', '=' dropped
      {"text / html", "text/html", 1},
      {"a   b", "a b", 1},                               // a run of blanks is one blank
      {"a b  ", "a b", 1},                               // blanks at the end dropped
      {"ab", "a b", 0},
      {"\"a  b\"", "\"a b\"", 0},                        // inside quotes blanks are exact
      {"(a,b), c", "(a,b)", 1},                          // a comma inside a comment does not split
      {"(a,(b,c)), d", "d", 1},                          // nesting counted
      {"\"a,b\", c", "\"a,b\"", 1},
      {"\"a\\\"b\"", "\"a\\\"b\"", 1},                   // escaped quote stays inside the string
      {" , ,x", "x", 1},                                 // blanks and commas before an element skipped
      {"", "x", 0},
      {", ,", "x", 0},
      {"W/\"a\"", "W/\"a\"", 0},                         // the W is lower-cased, the token is not
  };
  for (const Row &r : rows)
    EXPECT_EQ(_find_list_item(r.value, r.token), r.expected) << "value [" << r.value << "] token [" << r.token << "]";
  EXPECT_EQ(_find_list_item(nullptr, "x"), 0);
}

}  // namespace
