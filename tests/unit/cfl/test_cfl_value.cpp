// The compiler's value parsers, storing rules and number checks, and the preceding-command
// routines: each a table of inputs and the result, record contents and message they must give.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ovcfg_precmd.h"
#include "cfl.h"
#include "ovconfig_log.h"
#include "test_cfl_parse_util.h"
#include "test_cfl_table.h"

namespace {

using ovtest::capture_stdout;

// Returns the bytes of a list of NUL-ended strings, including the empty string that closes it, so
// a comparison also covers the ending. For a and b it steps over 2 + 2 bytes and returns 5; an
// empty list gives a single NUL. The list must be closed, or the walk reads past the array.
std::string list_bytes(const char *list) {
  size_t n = 0;
  while (list[n] != '\0') n += std::strlen(list + n) + 1;
  return std::string(list, n + 1);
}

// A number token without text, enough for the checks and stores that read only the value.
token_t num_token(int kind, long long v) { return token_t{kind, nullptr, VT_NUMBER, v}; }

// linenum is the global that messages print, which is why the expected texts in these tests end in
// line=12. errsw is cleared so that one test's failures do not carry over.
class CflValue : public ::testing::Test {
 protected:
  void SetUp() override {
    errsw = 0;
    linenum = 12;
  }
};

// ---------------------------------------------------------------------------------------------

TEST_F(CflValue, NameListBuilder) {
  // Expected lists are built with an explicit length because they contain NULs; the length counts
  // the literal's own terminator as the closing empty string. A refused input still leaves a
  // closed list: "a,b c" keeps the a stored before the bad item.
  const struct {
    const char *in;
    size_t width;
    int result;
    std::string list;
  } rows[] = {
      {"a,b", 64, 2, std::string("a\0b\0", 5)},
      {" a , b ", 64, 2, std::string("a\0b\0", 5)},
      {",,a,,", 64, 1, std::string("a\0", 3)},
      {"", 64, 0, std::string("\0", 1)},
      {"index.html", 64, 1, std::string("index.html\0", 12)},
      {"a b,c", 64, -1, std::string("\0", 1)},
      {"a,b c", 64, -1, std::string("a\0", 3)},
      // The closing empty string must fit too: a 31-character item does not fit 32 bytes.
      {"abcdefghijabcdefghijabcdefghij1", 32, -1, std::string("\0", 1)},
      {"abcdefghijabcdefghijabcdefghij", 32, 1, std::string("abcdefghijabcdefghijabcdefghij\0", 32)},
  };
  for (const auto &r : rows) {
    char out[64];
    // The filler makes a missing closing NUL visible, since list_bytes would then run on into the
    // X bytes.
    std::memset(out, 'X', sizeof out);
    EXPECT_EQ(make_literal_to_strarr(out, r.in, r.width), r.result) << r.in;
    EXPECT_EQ(list_bytes(out), r.list) << r.in;
  }
}

TEST_F(CflValue, AppendListKeepsEarlierItemsAndStopsAtWidth) {
  // Appending looks for the end of the existing list, so the array must hold a valid list first;
  // all zeros is the empty one.
  char list[16] = {};
  EXPECT_EQ(make_literal_to_strarr_append(list, "a, b", sizeof list), 2);
  EXPECT_EQ(make_literal_to_strarr_append(list, "c", sizeof list), 1);
  EXPECT_EQ(list_bytes(list), std::string("a\0b\0c\0", 7));
  EXPECT_EQ(make_literal_to_strarr_append(list, "d e", sizeof list), -1) << "inner blank";
  // 6 bytes used; "defgh" needs 6 more plus the closing NUL: 13 < 16 fits, then nothing more.
  EXPECT_EQ(make_literal_to_strarr_append(list, "defgh", sizeof list), 1);
  // Twelve bytes are in use; xyz needs 4 and the closing NUL 1, which makes 17 of 16. The result
  // -2 tells a full list apart from the -1 of a malformed item.
  EXPECT_EQ(make_literal_to_strarr_append(list, "xyz", sizeof list), -2) << "an item past the width is refused";
  EXPECT_EQ(list_bytes(list), std::string("a\0b\0c\0defgh\0", 13));
  // With x the sum is 12 + 2 + 1 = 15, so the earlier refusal has not closed the list to shorter
  // items.
  EXPECT_EQ(make_literal_to_strarr_append(list, "x", sizeof list), 1) << "the last item that fits is taken";
  EXPECT_EQ(list_bytes(list), std::string("a\0b\0c\0defgh\0x\0", 15));
}

TEST_F(CflValue, IntListRefusesMoreThan63Values) {
  int codes[64];
  // The value -1 marks a free element and so also the end of the list, and the array must be
  // filled with it before the first call.
  std::fill(std::begin(codes), std::end(codes), -1);
  EXPECT_EQ(make_literal_to_intarr(codes, "200, 207"), 2);
  EXPECT_EQ(codes[0], 200);
  EXPECT_EQ(codes[1], 207);
  EXPECT_EQ(codes[2], -1);
  // The two functions count differently: this one returns the index it stored at, the list version
  // the total held. After the loop, indexes 0 to 61 are taken.
  for (int i = 2; i < 62; i++) ASSERT_EQ(make_numeric_to_intarr(codes, 300 + i), i);
  // Two more values would make 64. Room for the whole list is required before anything is stored,
  // so not even 401 goes in.
  std::string out = capture_stdout([&] { EXPECT_EQ(make_literal_to_intarr(codes, "401,402"), -2); });
  EXPECT_NE(out.find("[CFL-00604]"), std::string::npos) << "a list overflowing 63 values is refused";
  EXPECT_EQ(codes[62], -1) << "a refused list appends nothing";
  EXPECT_EQ(make_literal_to_intarr(codes, "401"), 63);
  EXPECT_EQ(codes[63], -1) << "the last element stays the end mark";
  EXPECT_EQ(make_numeric_to_intarr(codes, 1), -1);
  // The array is full by now, yet the inner blank gives -1 and not the -2 of an overflowing list.
  EXPECT_EQ(make_literal_to_intarr(codes, "1 2"), -1);
}

// ---------------------------------------------------------------------------------------------

struct option_case {
  // Names the group of a row in the failure trace, since the same text can occur for several
  // functions.
  const char *check;
  std::function<int(const char *)> fn;
  const char *text;
  int result;
  const char *message;  // start of the expected message, "" for none
};

TEST_F(CflValue, OptionWords) {
  // The lambdas give the functions one signature for the table and fix the second argument of
  // method_check, the mask that words are added to or removed from.
  auto http = [](const char *t) { return httpoption_check(t); };
  auto svr = [](const char *t) { return svr_option_check(t); };
  auto dirind = [](const char *t) { return dirind_option_check(t); };
  auto ext = [](const char *t) { return ext_option_check(t); };
  auto uri = [](const char *t) { return uri_option_check(t); };
  auto proto = [](const char *t) { return ssl_protocol_check(t); };
  auto ssl = [](const char *t) { return ssl_option_check(t); };
  auto meth15 = [](const char *t) { return method_check(t, 15); };
  auto meth0 = [](const char *t) { return method_check(t, 0); };
  auto rproxy = [](const char *t) { return reverse_proxy_option_check(t); };
  auto precmd = [](const char *t) { return preceding_command_option_check(t); };
  // Words are applied left to right to a starting mask. With http the start is 0xffff, so -CGI
  // clears 0x2 and leaves 0xfffd, while -ALL,+HTML clears everything and sets 0x1. With method and
  // 15, -HEAD,PATCH drops 4 to leave 11 and then adds 0x10000000. For svr a minus is a bit of its
  // own: CACHE gives 1, -CACHE gives 2, and the later word wins. Option words ignore case, but
  // methods do not: get is refused.
  const option_case rows[] = {
      {"http", http, "", 0xffff, ""},
      {"http", http, "-CGI", 0xfffd, ""},
      {"http", http, "-ALL,+HTML", (0xffff & ~0x7ffffff) | 0x1, ""},
      {"http", http, "index", 0xffff | 0x8000000, ""},
      {"http", http, "bogus", -1, "[CFL-00292] Option (bogus) is not supported."},
      {"http", http, "CGI PHP", -1, "[CFL-00291] Incorrect Option string (CGI PHP). Options must be comma-separated."},
      {"svr", svr, "CACHE", 1, ""},
      {"svr", svr, "-CACHE", 2, ""},
      {"svr", svr, "CACHE,-cache", 2, ""},
      {"svr", svr, "BlockListen, AllServers", 0x404, ""},
      {"svr", svr, "Fast", -1, "[CFL-00296] SERVER Option (Fast) is not supported."},
      {"dirind", dirind, "", 3, ""},
      {"dirind", dirind, "-FANCY", 2, ""},
      {"ext", ext, "UnSet,SSLDenySSL", 0x120, ""},
      {"uri", uri, "UnSet", -1, "[CFL-00302] URI option (UnSet) is not supported."},
      {"protocol", proto, "TLSv1.2", 0x111100, ""},
      {"protocol", proto, "-TLSv1,-TLSv1.1", 0x110000, ""},
      {"protocol", proto, "-SSLv3", 0x111100, ""},
      {"protocol", proto, "TLSv9", -1, "[CFL-00557] Incorrect SSL Protocol string (TLSv9)."},
      {"ssl", ssl, "StdEnvVars,ExportClientCert", 3, ""},
      {"ssl", ssl, "Other", -1, "[CFL-00508] Incorrect SSL Option string (Other)."},
      {"method", meth0, " GET , POST ", 3, ""},
      {"method", meth15, "", 15, ""},
      {"method", meth15, "-HEAD,PATCH", 11 | 0x10000000, ""},
      {"method", meth15, "GET POST", -1, "[CFL-00280] Incorrect Method string (GET POST)."},
      {"method", meth15, "get", -1, "[CFL-00281] Method (get) is not supported."},
      {"rproxy", rproxy, "Cache,TTLResolveDNS", 0x21, ""},
      {"precmd", precmd, "ignorefail", 1, ""},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string(r.check) + ": " + r.text);
    int got = 0;
    std::string out = capture_stdout([&] { got = r.fn(r.text); });
    EXPECT_EQ(got, r.result);
    // Rows without a message must print nothing at all; the others are compared by their start
    // only, because the table leaves out the end of some longer texts.
    if (*r.message == '\0')
      EXPECT_EQ(out, "");
    else
      EXPECT_EQ(out.rfind(r.message, 0), 0u) << out;
  }
}

TEST_F(CflValue, NodeAndLogOptions) {
  int options = 0, node_options = 0;
  // One string feeds two masks. Only a negative result means failure; the masks themselves come
  // back through the pointers.
  EXPECT_GE(node_options_check(&options, &node_options,
                               "-SSI,IgnoreExpect100Continue,-ProcessIncompleteRequest,-StrictAuthorizationHdrFormat"),
            0);
  // The caller passed 0, so the mask is built from 0xffff and not from what the variable held;
  // -SSI then takes out 0x4.
  EXPECT_EQ(options, 0xffff & ~0x4);
  EXPECT_EQ(node_options, 0x4 | 0x2);
  std::string out = capture_stdout([&] { EXPECT_EQ(node_options_check(&options, &node_options, "Nope"), -1); });
  EXPECT_EQ(out, "[CFL-00294] NODE Option (Nope) is not supported.\n");

  // The name after env= goes into the caller's buffer and the result holds only bits. A leading !
  // is not part of the stored name, and the second call overwrites the first name.
  char env[32] = {};
  EXPECT_EQ(log_option_check("Sync, env=!HTTPS", env, sizeof env), 0x9);
  EXPECT_STREQ(env, "HTTPS");
  EXPECT_EQ(log_option_check("NODISPLAY,Env=REMOTE", env, sizeof env), 0x6);
  EXPECT_STREQ(env, "REMOTE");
}

TEST_F(CflValue, SingleWordEnumerations) {
  EXPECT_EQ(service_order_check("URI,EXT"), SvcOr_URI_EXT);
  EXPECT_EQ(service_order_check("ext,uri"), SvcOr_EXT_URI);
  // Both words are required: an order naming only one is refused, not completed.
  EXPECT_EQ(service_order_check("ext"), -1);
  EXPECT_EQ(nodetype_check("Proxy"), 2);
  EXPECT_EQ(nodetype_check("noclient"), 3);
  EXPECT_EQ(authent_type_check("digest"), 4);
  EXPECT_EQ(authent_type_check("NTLM"), -1);
  EXPECT_EQ(access_order_check("Mutual-Failure"), 2);
  EXPECT_EQ(lb_type_check("static"), 1);
  // The match words depend on the kind: fn is valid for a URI and refused for an EXT on the next
  // line.
  EXPECT_EQ(uri_match_check("fn"), 4);
  EXPECT_EQ(ext_match_check("fn"), -1);
  EXPECT_EQ(ext_match_check("REGEXP"), 3);

  // The check edits its argument: for Custom it keeps only the text after the equals sign, with
  // outer blanks cut. The other words stay as written, and Custom without a value is refused.
  const struct {
    const char *in;
    int result;
    const char *kept;
  } tokens[] = {{"Off", 0, "Off"},           {"prod", 1, "prod"},     {"ProductOnly", 1, "ProductOnly"},
                {"Minimal", 2, "Minimal"},   {"os", 3, "os"},         {"Full", 4, "Full"},
                {"Custom = My Server ", 5, "My Server"}, {"custom=X", 5, "X"}, {"Custom", -1, "Custom"},
                {"Fancy", -1, "Fancy"}};
  for (const auto &t : tokens) {
    // A writable copy is needed because the value is rewritten in place, which a string literal
    // does not allow.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s", t.in);
    EXPECT_EQ(server_tokens_check(buf), t.result) << t.in;
    EXPECT_STREQ(buf, t.kept) << t.in;
  }

  // Off and an empty value both store the one-byte marker \x01, so the field can tell them from a
  // field left at zero. Names are lowered and cut to the 32-byte field: the last row has 36
  // letters and keeps 31 plus the NUL.
  const struct {
    const char *in;
    const char *out;
  } charsets[] = {{"ON", "iso-8859-1"},
                  {"off", "\x01"},
                  {"", "\x01"},
                  {"UTF-8", "utf-8"},
                  {"ABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEF", "abcdefghijabcdefghijabcdefghija"}};
  for (const auto &c : charsets) {
    char field[32];
    // The filler shows whether the NUL is written, above all in the row that is cut.
    std::memset(field, 'Z', sizeof field);
    _charset_check(field, c.in);
    EXPECT_STREQ(field, c.out) << c.in;
  }
}

TEST_F(CflValue, PortList) {
  int ports[100];
  // Free elements are marked by -1, which no port can be.
  std::fill(std::begin(ports), std::end(ports), -1);
  EXPECT_EQ(listen_portno_check(ports, "80, 443"), 1);
  EXPECT_EQ(ports[0], 80);
  EXPECT_EQ(ports[1], 443);
  EXPECT_EQ(ports[2], -1);
  EXPECT_EQ(listen_portno_check(ports, ""), 1);
  EXPECT_EQ(ports[0], 80) << "an empty value stores nothing";

  // A port must be 1 to 65535. The non-numeric message quotes the rest of the string from the bad
  // port on, hence x1,90, while the blank message quotes the whole value. Numbers out of range,
  // including one too large for 64 bits, are refused without any message.
  const struct {
    const char *in;
    const char *message;
  } bad[] = {
      {"80,x1,90", "[CFL-00308] Invalid port number (x1,90). Port number must be numeric.\n"},
      {"80 81", "[CFL-00309] Incorrect port number string (80 81). Ports must be comma-separated.\n"},
      {"0", ""},
      {"65536", ""},
      {"99999999999999999999", ""},
  };
  for (const auto &b : bad) {
    std::string out = capture_stdout([&] { EXPECT_EQ(listen_portno_check(ports, b.in), -1) << b.in; });
    EXPECT_EQ(out, b.message);
  }
  std::string many;
  // One port more than the 100 elements; the comma after the last one adds no empty port.
  for (int i = 1; i <= 101; i++) many += std::to_string(i) + ",";
  std::string out = capture_stdout([&] { EXPECT_EQ(listen_portno_check(ports, many.c_str()), -1); });
  EXPECT_EQ(out, "[CFL-00310] Too many port numbers in one string. The maximum number allowed is 100.\n");
}

TEST_F(CflValue, StatusCodeLists) {
  // One byte for each code from 100 to 599, at index code - 100: 200 sets element 100 and 599 sets
  // the last one, 499.
  char table[500] = {};
  EXPECT_EQ(parse_headers_status_code("200, 404,599", table, 7), 0);
  EXPECT_EQ(table[100], 1);
  EXPECT_EQ(table[304], 1);
  EXPECT_EQ(table[499], 1);
  // A null table asks for the check alone, which lets a value be validated before there is a place
  // to put it.
  std::string out = capture_stdout([&] { EXPECT_EQ(parse_headers_status_code("200,2x", nullptr, 7), -1); });
  EXPECT_EQ(out,
            "[CFL-00464] StatusCode (200,2x) at line 7 contains illegal code(s). A code must be a decimal number. \n");
  out = capture_stdout([&] { EXPECT_EQ(parse_headers_status_code("99", nullptr, 7), -1); });
  EXPECT_EQ(out,
            "[CFL-00465] StatusCode at line 7 contains an illegal code (99). A code must be greater than or equal to "
            "100 and less than 600.\n");
  EXPECT_EQ(parse_keepalive_error_status_code("500, 503", nullptr), 0);
  out = capture_stdout([&] { EXPECT_EQ(parse_keepalive_error_status_code("600", nullptr), -1); });
  EXPECT_EQ(out,
            "[CFL-00341] KeepAliveErrorStatusCode contains illegal code(s). Codes should be at least 100 and less than "
            "600.\n");
  // The value has the letter O twice, so it fails as non-numeric with its own message number, not
  // as out of range.
  out = capture_stdout([&] { EXPECT_EQ(parse_keepalive_error_status_code("5OO", nullptr), -1); });
  EXPECT_EQ(out.rfind("[CFL-00340]", 0), 0u);
}

TEST_F(CflValue, PairsAndWordGroups) {
  char e[256], f[256];
  // Both sides of the equals sign must be there: the next two lines refuse an empty value and a
  // bare name.
  EXPECT_EQ(fcgi_initenv_check(e, "PHP_FCGI_CHILDREN=4"), 1);
  EXPECT_STREQ(e, "PHP_FCGI_CHILDREN=4");
  EXPECT_EQ(fcgi_initenv_check(e, "NAME="), -1);
  EXPECT_EQ(fcgi_initenv_check(e, "NAME"), -1);

  // The text is split at the blank, with the header name going to the first buffer and the pattern
  // to the second. A trailing blank does not count as a pattern, so the last of these calls fails
  // like the one without a blank.
  EXPECT_EQ(access_allowdenyif_check("User-Agent ^curl.*", f, e), 1);
  EXPECT_STREQ(f, "User-Agent");
  EXPECT_STREQ(e, "^curl.*");
  EXPECT_EQ(access_allowdenyif_check("User-Agent", f, e), -1);
  EXPECT_EQ(access_allowdenyif_check("User-Agent ", f, e), -1);

  // Any run of blanks and tabs separates the words, which are stored as a NUL-ended list: 18
  // bytes, 7 bytes and the closing NUL make 26.
  EXPECT_EQ(reverse_proxy_check_rewrite_redirect(e, "http://b:8080/app \t /front"), 1);
  EXPECT_EQ(list_bytes(e), std::string("http://b:8080/app\0/front\0", 26));
  EXPECT_EQ(reverse_proxy_check_rewrite_redirect(e, "one"), -1);
  EXPECT_EQ(reverse_proxy_check_rewrite_cookie_path(e, "/a"), -1);
  // The number of words differs by keyword: a cookie domain may stand alone, a redirect or cookie
  // path needs a second word, and an HTML URL takes three but refuses one.
  EXPECT_EQ(reverse_proxy_check_rewrite_cookie_domain(e, "example.com"), 1);
  EXPECT_EQ(list_bytes(e), std::string("example.com\0", 13));
  EXPECT_EQ(reverse_proxy_check_html_url(e, "a b c"), 1);
  EXPECT_EQ(list_bytes(e), std::string("a\0b\0c\0", 7));
  EXPECT_EQ(reverse_proxy_check_html_url(e, "a"), -1);
}

TEST_F(CflValue, HostInterpolationInPaths) {
  // The result is 1 for a path with valid host formats, 0 for one with nothing to expand and -1
  // for a bad format. Only paths that start with a slash are examined, so www/%x gives 0 while
  // /www/%x is refused. A dot must be followed by a number, and a percent sign cannot end the
  // path.
  const struct {
    const char *path;
    int result;
  } rows[] = {{"/www/%2/%1.0+", 1}, {"/www/%-1+.-2+", 1}, {"/www/%%", 1},  {"/www/%p", 1},
              {"/www/plain", 0},     {"www/%x", 0},         {"/www/%x", -1}, {"/www/%1.", -1},
              {"/www/%", -1}};
  for (const auto &r : rows) {
    std::string out = capture_stdout([&] { EXPECT_EQ(virtual_alias_check(r.path), r.result) << r.path; });
    if (r.result < 0)
      EXPECT_EQ(out, std::string("[CFL-00288] Invalid format string in the path (") + r.path + ").\n");
    else
      EXPECT_EQ(out, "");
  }
}

TEST_F(CflValue, UserDir) {
  userdir_info_t ud{};
  // Without names the word switches the feature off for everyone; with names, as in the next call,
  // it fills a list. Both disable and disabled are accepted.
  EXPECT_EQ(userdir_check(&ud, "disabled"), 1);
  EXPECT_EQ(ud.globally_disabled, 1);
  ud = {};
  // Quotes let a name contain a blank; they are not stored.
  EXPECT_EQ(userdir_check(&ud, "disable bob \"alice b\""), 1);
  EXPECT_EQ(ud.globally_disabled, 0) << "names fill the list instead of the global switch";
  EXPECT_EQ(list_bytes(ud.disabled_users), std::string("bob\0alice b\0", 13));
  EXPECT_EQ(userdir_check(&ud, "disable carol"), 1);
  EXPECT_EQ(list_bytes(ud.disabled_users), std::string("carol\0", 7)) << "each call rewrites its list";
  // After C++ unescaping the value is 'o\'neil', so a backslash keeps the quote inside the name.
  EXPECT_EQ(userdir_check(&ud, "enabled 'o\\'neil'"), 1);
  EXPECT_EQ(list_bytes(ud.enabled_users), std::string("o'neil\0", 8));
  // Unlike disable, enable has no meaning without names and is refused.
  std::string out = capture_stdout([&] { EXPECT_EQ(userdir_check(&ud, "enable"), -1); });
  EXPECT_EQ(out, "[CFL-00332] UserDir keyword \"enable\" requires a list of user names.\n");
  // A value that starts with none of the keywords is taken as the directory itself.
  EXPECT_EQ(userdir_check(&ud, "public_html"), 1);
  EXPECT_STREQ(ud.userdir, "public_html");

  std::string many = "enabled";
  for (int i = 0; i < 30; i++) many += " user" + std::to_string(1000 + i);  // 30 x 9 bytes > 256
  out = capture_stdout([&] { EXPECT_EQ(userdir_check(&ud, many.c_str()), -1); });
  EXPECT_EQ(out.rfind("[CFL-00605]", 0), 0u) << "a user list wider than its field is refused";
}

TEST_F(CflValue, ExpiresTime) {
  // The code is 2 for a time counted from access (access, now or A) and 1 for one counted from
  // modification (modification or M). Amounts are added up, with a month as 30 days and a year as
  // 365: 1 month 2 days is 2592000 + 172800. The word plus may be left out, as in 2 hours 30
  // minutes, which gives 7200 + 1800 = 9000. The total must fit a signed 32-bit integer, which 100
  // years, 3153600000 seconds, does not.
  const struct {
    const char *text;
    int result, code, seconds;
    const char *message;
  } rows[] = {
      {"access plus 1 month 2 days", 1, 2, 2592000 + 172800, ""},
      {"A86400", 1, 2, 86400, ""},
      {"M60", 1, 1, 60, ""},
      {"modification 2 hours 30 minutes", 1, 1, 9000, ""},
      {"now plus 1 year 1 week 1 second", 1, 2, 31536000 + 604800 + 1, ""},
      {"access \"plus\" 3 days", 1, 2, 259200, ""},
      {"now plus 1 fortnight", -1, 0, 0, "[CFL-00337] Invalid ExpiresTime. Unrecognized <type> (fortnight).\n"},
      {"A8x", -1, 0, 0, "[CFL-00333] Invalid ExpiresTime. <seconds> (8x) must be numeric.\n"},
      {"later plus 1 day", -1, 0, 0, "[CFL-00334] Invalid ExpiresTime. Unrecognized <base> (later).\n"},
      {"access plus x days", -1, 0, 0, "[CFL-00335] Invalid ExpiresTime. <num> (x) must be numeric.\n"},
      {"access plus 1", -1, 0, 0, "[CFL-00336] Invalid ExpiresTime. <type> is missing.\n"},
      {"access plus 100 years", -1, 0, 0,
       "[CFL-00606] Invalid ExpiresTime (access plus 100 years). The maximum number of seconds is 2147483647.\n"},
  };
  for (const auto &r : rows) {
    // Neither start value is a valid result, so a successful parse that forgets to write one of
    // them is noticed.
    int code = -7, seconds = -7;
    std::string out = capture_stdout([&] { EXPECT_EQ(expirestime_check(r.text, &code, &seconds), r.result) << r.text; });
    EXPECT_EQ(out, r.message) << r.text;
    if (r.result == 1) {
      EXPECT_EQ(code, r.code) << r.text;
      EXPECT_EQ(seconds, r.seconds) << r.text;
    }
  }
}

TEST_F(CflValue, PathsAndUsers) {
  char p[256] = "logs/access.log";
  // A relative path is joined to the root with a slash between them, while the absolute one
  // further down is left alone whatever the root is.
  server_root_relative("/opt/ov", p, sizeof p);
  EXPECT_STREQ(p, "/opt/ov/logs/access.log");
  std::snprintf(p, sizeof p, "%s", "/abs/x");
  server_root_relative("/opt/ov/", p, sizeof p);
  EXPECT_STREQ(p, "/abs/x");
  // "/root/" and the name: 255 characters fit the field, 256 would be cut into another path.
  struct Row {
    const char *root;
    size_t name_len;
    // The slash is added only when the root lacks one, so /root and /root/ have the same limit: 6
    // characters plus 249 make 255, and 250 is one too many for the NUL.
    int result;
  } rows[] = {{"/root", 248, 1}, {"/root", 249, 1}, {"/root", 250, -1}, {"/root/", 249, 1}, {"/root/", 250, -1}};
  for (const Row &row : rows) {
    const std::string name(row.name_len, 'a');
    std::snprintf(p, sizeof p, "%s", name.c_str());
    EXPECT_EQ(server_root_relative(row.root, p, sizeof p), row.result) << row.root << " + " << row.name_len;
    if (row.result == 1) EXPECT_EQ(std::string(p), "/root/" + name);
    else EXPECT_EQ(std::string(p), name) << "a refused join leaves the value as written";
  }

  char f[32];
  // Outer blanks are dropped before the account is looked up. The test needs a host with a user
  // and a group named root and without the two no_such names.
  EXPECT_EQ(user_check(f, " root "), 1);
  EXPECT_STREQ(f, "root");
  EXPECT_EQ(user_check(f, "no_such_user_cfltest"), -1);
  EXPECT_EQ(group_check(f, "root"), 1);
  EXPECT_EQ(group_check(f, "no_such_group_cfltest"), -1);
}

TEST_F(CflValue, AddressLists) {
  ov_sockaddr_t listen[3];
  // Port 0 marks a free element, so the array must be zeroed before the first call.
  std::memset(listen, 0, sizeof listen);
  // A duplicate is dropped without an error: the result is still 0, and element 1 stays free for
  // the next call.
  EXPECT_EQ(config_addr_port_array(listen, 3, "*:80, 127.0.0.1:80"), 0);
  EXPECT_EQ(listen[0].port, 80);
  EXPECT_EQ(listen[1].port, 0) << "an address on the port of an any-address entry is a duplicate";
  // New entries go in behind the existing one. The repeated IPv4 address is dropped, while the
  // IPv6 address on the same port counts as different and takes the last element.
  EXPECT_EQ(config_addr_port_array(listen, 3, "127.0.0.1:8080,127.0.0.1:8080 , [::1]:8080"), 0);
  EXPECT_EQ(listen[1].port, 8080);
  EXPECT_EQ(listen[2].port, 8080);
  EXPECT_EQ(listen[2].family, AF_INET6);
  EXPECT_EQ(config_addr_port_array(listen, 3, "127.0.0.1:9090"), -2) << "no free element";
  // The array is full here, yet these values give -1 and not -2: a missing or zero port, an empty
  // item, an inner blank or trailing text is an error of form.
  for (const char *bad : {"127.0.0.1", "127.0.0.1:0", ",127.0.0.1:81", "a b:80", "127.0.0.1:81 x"})
    EXPECT_EQ(config_addr_port_array(listen, 3, bad), -1) << bad;

  allowdeny_s wl[2];
  std::memset(wl, 0, sizeof wl);
  EXPECT_EQ(update_ipsubnet(wl, 2, ""), 0);
  // The result is the number of entries stored; blanks and tabs around an address are dropped from
  // the text that is kept.
  EXPECT_EQ(update_ipsubnet(wl, 2, " 10.0.0.0/8 ,\t192.168.1.1"), 2);
  EXPECT_EQ(wl[0].type, T_IP);
  EXPECT_STREQ(wl[0].ipsubstr, "10.0.0.0/8");
  EXPECT_STREQ(wl[1].ipsubstr, "192.168.1.1");
  EXPECT_EQ(update_ipsubnet(wl, 2, "10.1.1.1"), -2);
  // Emptied again so that the two refusals below can only come from the addresses and not from a
  // full list.
  std::memset(wl, 0, sizeof wl);
  EXPECT_EQ(update_ipsubnet(wl, 2, "1.2.3.4/8/8"), -1);
  EXPECT_EQ(update_ipsubnet(wl, 2, "not-an-address"), -1);
}

TEST_F(CflValue, TlsFilesAndRandomSource) {
  CertificateList certs[4];
  // Slots are taken as free when zeroed, and later calls add behind the ones in use.
  std::memset(certs, 0, sizeof certs);
  EXPECT_EQ(config_ssl_cert_array(certs, 4, " a.pem , b.pem"), 0);
  EXPECT_STREQ(certs[0].szFilePath, "a.pem");
  EXPECT_STREQ(certs[1].szFilePath, "b.pem");
  // Two of the four slots are taken, so three more files do not fit.
  EXPECT_EQ(config_ssl_cert_array(certs, 4, "c.pem,d.pem,e.pem"), -2);
  for (const char *bad : {"", "a,,b", "a b"}) {
    // A fresh array for each value, so the refusal is not a matter of space. An empty value is an
    // error here, while update_ipsubnet accepts one.
    CertificateList one[4];
    std::memset(one, 0, sizeof one);
    EXPECT_EQ(config_ssl_cert_array(one, 4, bad), -1) << bad;
  }
  KeyList keys[4];
  std::memset(keys, 0, sizeof keys);
  std::string longpath(256, 'k');
  EXPECT_EQ(config_ssl_key_array(keys, 4, longpath.c_str()), -1) << "a path wider than its slot is refused";
  // Dropping one character leaves 255, which fits the slot together with its NUL.
  EXPECT_EQ(config_ssl_key_array(keys, 4, longpath.substr(1).c_str()), 0);

  RandomFile rf{};
  // A name after a dollar sign is replaced by the value of that environment variable. The last
  // argument overwrites a value that is already set, which keeps the test independent of its
  // surroundings.
  setenv("CFLTEST_RAND", "/dev/urandom", 1);
  EXPECT_EQ(update_randomfile(&rf, "$CFLTEST_RAND, 512"), 1);
  EXPECT_STREQ(rf.szFile, "/dev/urandom");
  EXPECT_EQ(rf.nBytes, 512);
  std::string out = capture_stdout([&] { EXPECT_EQ(update_randomfile(&rf, "a,b,c"), -1); });
  EXPECT_EQ(out, "[CFL-00331] Too many names in the RandomFile string. The maximum number allowed is 2.\n");
}

TEST_F(CflValue, CompressionEntry) {
  svr_compression_config c{};
  EXPECT_EQ(svr_parse_compression(&c, " text/html "), 1);
  EXPECT_STREQ(c.mimetype, "text/html");
  // No level was given, so the field keeps the 0 it started with.
  EXPECT_EQ(c.level, 0);
  // An entry describes one type, so a comma-separated pair is refused.
  std::string out = capture_stdout([&] { EXPECT_EQ(svr_parse_compression(&c, "text/html,text/css"), -1); });
  EXPECT_EQ(out.rfind("[CFL-00297] Incorrect Compression string (text/html,text/css).", 0), 0u);
  std::string longtype(128, 't');
  out = capture_stdout([&] { EXPECT_EQ(svr_parse_compression(&c, longtype.c_str()), -1); });
  EXPECT_EQ(out.rfind("[CFL-00298]", 0), 0u);
}

// ---------------------------------------------------------------------------------------------
// Storing rules and number checks.

TEST_F(CflValue, NumberCheckMessages) {
  // Each lambda fixes the message number, the keyword and the limit. Limits are inclusive: 65535
  // passes and 65536 fails. The Port rows show the signed test: -1 is below the maximum and
  // passes, but read as unsigned it is 4294967295 and is refused, though still printed as -1. The
  // 64-bit row must print the whole -5000000000; cut to 32 bits it would read -705032704.
  const struct {
    std::function<int(const token_t *)> check;
    long long value;
    const char *message;
  } rows[] = {
      {[](const token_t *t) { return cfl_check_nonneg(t, "CFL-00092", "NLiveInq", "0 = disable"); }, -1,
       "[CFL-00092] NLiveInq (-1) must be a non-negative integer (0 = disable). line=12\n"},
      {[](const token_t *t) { return cfl_check_nonneg(t, "CFL-00094", "DomainID", nullptr); }, -3,
       "[CFL-00094] DomainID (-3) must be a non-negative integer. line=12\n"},
      {[](const token_t *t) { return cfl_check_nonneg(t, "CFL-00094", "DomainID", nullptr); }, 0, ""},
      {[](const token_t *t) { return cfl_check_positive(t, "CFL-00096", "MaxSvc"); }, 0,
       "[CFL-00096] MaxSvc (0) must be a positive integer. line=12\n"},
      {[](const token_t *t) { return cfl_check_max(t, "CFL-00097", "MaxSvc", 65535); }, 65536,
       "[CFL-00097] MaxSvc (65536) must not exceed the maximum allowed value 65535. line=12\n"},
      {[](const token_t *t) { return cfl_check_max(t, "CFL-00097", "MaxSvc", 65535); }, 65535, ""},
      {[](const token_t *t) { return cfl_check_max(t, "CFL-00157", "LimitRequestFieldSize", 16382, CFL_MAX_GREATER); },
       16383, "[CFL-00157] LimitRequestFieldSize (16383) cannot be greater than 16382. line=12\n"},
      {[](const token_t *t) { return cfl_check_min(t, "CFL-00501", "RequestRingBufSize", 16384); }, 16383,
       "[CFL-00501] RequestRingBufSize (16383) must be greater than or equal to 16384. line=12\n"},
      {[](const token_t *t) { return cfl_check_max(t, "CFL-99990", "Port", 65535, CFL_MAX_EXCEED, CFL_CHK_UNSIGNED); },
       -1, "[CFL-99990] Port (-1) must not exceed the maximum allowed value 65535. line=12\n"},
      {[](const token_t *t) { return cfl_check_max(t, "CFL-99990", "Port", 65535); }, -1, ""},
      {[](const token_t *t) { return cfl_check_nonneg(t, "CFL-00154", "LimitRequestBody", "0 = no limit", CFL_CHK_64); },
       -5000000000LL, "[CFL-00154] LimitRequestBody (-5000000000) must be a non-negative integer (0 = no limit). line=12\n"},
      // Ordinary keywords test the 32 bits they store: 2^32 + 5 stores 5.
      {[](const token_t *t) { return cfl_check_max(t, "CFL-00095", "DomainID", 255); }, 4294967301LL, ""},
  };
  for (const auto &r : rows) {
    token_t t = num_token(1, r.value);
    int got = 0;
    std::string out = capture_stdout([&] { got = r.check(&t); });
    EXPECT_EQ(out, r.message) << r.value;
    // The expected result follows from the message: a row with a text must fail, and one without
    // must return 1.
    EXPECT_EQ(got, *r.message ? -1 : 1) << r.value;
  }
}

TEST_F(CflValue, StoringRules) {
  char buf[8];
  // The token's text is a local array because the store functions are called directly;
  // param_value_update would release it.
  char value[] = "/abcdef";
  token_t t{1, value, VT_LITERAL, 0};
  // 7 characters, the "/" and the NUL need 9 bytes.
  std::string out = capture_stdout([&] { EXPECT_EQ(cfl_store_path(buf, sizeof buf, &t, "DocRoot"), -1); });
  EXPECT_NE(out.find("[CFL-00603] DocRoot (/abcdef) is too long"), std::string::npos)
      << "a Path that no longer fits with its \"/\" is refused";
  // One character less fits exactly: 6 characters, the added slash and the NUL fill the 8 bytes.
  char shorter[] = "/abcde";
  t.str = shorter;
  EXPECT_EQ(cfl_store_path(buf, sizeof buf, &t, "DocRoot"), 1);
  EXPECT_STREQ(buf, "/abcde/");
  // The text already ends in a slash, so none is added and the result equals that of the shorter
  // form.
  char full[] = "/abcde/";
  t.str = full;
  EXPECT_EQ(cfl_store_path(buf, sizeof buf, &t, "DocRoot"), 1);
  EXPECT_STREQ(buf, "/abcde/");

  char mixed[] = "Text/HTML";
  t.str = mixed;
  char lower[16];
  cfl_store_lower(lower, sizeof lower, &t);
  EXPECT_STREQ(lower, "text/html");

  int hi = 0, lo = 0;
  token_t n = num_token(1, -2);
  cfl_store_number64(&hi, &lo, &n);
  // The two halves carry the 64-bit pattern of -2: the upper 32 bits are all ones, which reads as
  // -1, and the lower ones read as -2.
  EXPECT_EQ(hi, -1);
  EXPECT_EQ(lo, -2);

  // The start value -1 stands for not given, so an explicit N has to change it to 0.
  int y = -1;
  token_t yn{1, nullptr, VT_YESNO, 0};
  cfl_store_flag(&y, &yn);
  EXPECT_EQ(y, 0);
}

TEST_F(CflValue, DispatchOwnsTheValueTextOnlyWhenStored) {
  cfltest::rec_s r{};
  // param_value_update finds the update function through cur_section, so this must name the kind
  // of the record passed in. Here that is the test table, whose DOMAIN row uses rec_s.
  cur_section = SEC_DOMAIN;
  ASSERT_EQ(init_param(&r, SEC_DOMAIN), 1);
  EXPECT_EQ(r.flag, -1) << "the kind's defaults are written";

  // The text must come from the heap, because a successful update releases it and clears the
  // pointer.
  token_t ok{cfltest::K_Word, CFL_STRDUP("w", "test"), VT_STRING, 0};
  EXPECT_EQ(param_value_update(&r, &ok), 1);
  EXPECT_EQ(ok.str, nullptr) << "a stored value's text is released";
  EXPECT_EQ(input[cfltest::K_Word], 1) << "the keyword counts as given";
  EXPECT_STREQ(r.word, "w");

  // The path has 63 characters and would fit the 64-byte field by itself; the added slash makes it
  // 65 with the NUL.
  std::string longpath = "/" + std::string(62, 'p');
  token_t bad{cfltest::K_Path, CFL_STRDUP(longpath.c_str(), "test"), VT_LITERAL, 0};
  std::string out = capture_stdout([&] { EXPECT_EQ(param_value_update(&r, &bad), -1); });
  ASSERT_NE(bad.str, nullptr) << "a refused value's text stays with the token";
  EXPECT_STREQ(bad.str, longpath.c_str());
  EXPECT_EQ(input[cfltest::K_Path], 1) << "a refused keyword still counts as given";
  EXPECT_EQ(r.path[0], '\0') << "a refused value stores nothing";
  // After a refusal the caller still owns the text, so it can be shown in a message, and must free
  // it.
  cfl_free(bad.str);

  ASSERT_EQ(init_param(&r, SEC_DOMAIN), 1);
  EXPECT_EQ(input[cfltest::K_Word], 0) << "a new record clears the given-flags";

  cur_section = SEC_EOF;
  token_t none{cfltest::K_Word, CFL_STRDUP("x", "test"), VT_STRING, 0};
  EXPECT_EQ(param_value_update(&r, &none), 1) << "outside a section nothing is stored";
  // Success does not mean the text was released: nothing was stored, so the test frees it.
  cfl_free(none.str);
}

TEST_F(CflValue, IgnoredAndUnknownKeywords) {
  char value[] = "5";
  token_t t{3, value, VT_NUMBER, 5};
  // The section decides which name and number the message gets, so the same token would be
  // reported differently under another kind.
  cur_section = SEC_DIRINDEX;
  std::string out = capture_stdout([&] { EXPECT_EQ(cfl_unknown_param(&t), -1); });
  EXPECT_EQ(out, "[CFL-00205] Unknown DIRIND parameter. parameter=5, line=12\n");
  cur_section = SEC_EOF;

  errsw = 0;
  out = capture_stdout([&] { EXPECT_EQ(cfl_obsolete(&t, "TxLogDir"), 1); });
  // An obsolete keyword returns 1, so reading goes on after the message, unlike an unknown one.
  EXPECT_EQ(out, "[CFL-00091] TxLogDir is obsolete. Remove the parameter. line=12\n");

  errsw = 0;
  // VHOST is passed twice and prints once, so what has been shown is remembered between calls. The
  // URI call proves that this is kept per kind.
  out = capture_stdout([&] {
    EXPECT_EQ(cfl_nodename_unnecessary(SEC_VHOST), 1);
    EXPECT_EQ(cfl_nodename_unnecessary(SEC_VHOST), 1);
    EXPECT_EQ(cfl_nodename_unnecessary(SEC_URI), 1);
  });
  EXPECT_EQ(out,
            "[CFL-00445] VHOST NodeName is no longer necessary. Can be removed. line=12 \n"
            "[CFL-00450] URI NodeName is no longer necessary. Can be removed. line=12 \n")
      << "the note is shown once per kind";
  EXPECT_EQ(errsw, 0) << "the note does not fail the run";
}

// ---------------------------------------------------------------------------------------------
// Preceding commands.

TEST_F(CflValue, PrecedingCommandOptionsAndKinds) {
  // Case, outer blanks and empty items do not matter, and a value with no items gives 0. Ignore is
  // accepted as a second spelling, but a longer word such as IgnoreFailure is not, and one unknown
  // word refuses the whole value.
  const struct {
    const char *text;
    int result;
  } rows[] = {{"IgnoreFail", 1},  {" IgnoreFail ,", 1}, {"Ignore", 1},      {"ignorefail", 1},
              {"IgnoreFailure", -1}, {"", 0},          {" \t ", 0},        {"X", -1},
              {",,IgnoreFail", 1}, {"IgnoreFail,Other", -1}};
  for (const auto &r : rows) EXPECT_EQ(ovpreceding_get_options(r.text), r.result) << "'" << r.text << "'";

  // The number is the index of the kind and the match ignores case; ovpreceding_get_process_str
  // goes the other way and returns null past the last kind, 3.
  EXPECT_EQ(ovpreceding_get_process(".KIV"), 2);
  EXPECT_EQ(ovpreceding_get_process(".server"), 3);
  EXPECT_EQ(ovpreceding_get_process(".mox"), 0);
  EXPECT_EQ(ovpreceding_get_process(".other"), -1);
  EXPECT_STREQ(ovpreceding_get_process_str(1), ".pyl");
  EXPECT_EQ(ovpreceding_get_process_str(4), nullptr);
  EXPECT_STREQ(ovpreceding_get_options_str(1), "IgmoreFail");
  EXPECT_EQ(ovpreceding_get_options_str(0), nullptr);

  // The function returns one heap block with a row for each of the four kinds, in index order and
  // without commands. The caller owns it and frees it once, through the first row.
  preceding_command_info_t *rows4 = ovpreceding_make_default_command();
  ASSERT_NE(rows4, nullptr);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(rows4[i].process, i);
    EXPECT_EQ(rows4[i].command_entries, 0);
    EXPECT_EQ(rows4[i].options, 0);
  }
  cfl_free(rows4);
}

}  // namespace
