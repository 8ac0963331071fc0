// The request head without I/O: request lines, URIs, header rules, the head's limits, PROXY lines
// and the forwarded client address.

#include <arpa/inet.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/core/rare_refusal.h"
#include "kiv/http1/kiv_http1_fixture.h"
#include "kiv_http1_fields.h"

namespace {

using namespace http1_test;

// The outcome a table row asks for. In these tables 2 stands for an accepted line or head and -2
// for a refused one. Status and err count just for -2, so accepted rows leave them at 0 and "".
struct Expect {
  int result;
  int status;
  const char *err;  // beginning of the error text, "" for none
};

// Compares one parser result with its row. The branch follows the expected result, not the actual
// one, so a call that wrongly succeeds still fails on its status and text as well as on the code.
// The parser's own error text goes into the message, which shows why an expected success was
// refused.
void expect_outcome(Slot &s, int result, const Expect &e, const std::string &what) {
  EXPECT_EQ(result, e.result) << what << " " << s.err();
  if (e.result == -2) {
    EXPECT_EQ(s.c()->http_status, e.status) << what;
    // rfind with start position 0 can match at the very beginning or nowhere, so 0 means "starts
    // with". A row may thus give the bare code "[ERR-000103]" or the whole sentence, and "" would
    // match any text.
    EXPECT_EQ(s.err().rfind(e.err, 0), 0u) << what << ": [" << s.err() << "] wanted [" << e.err << "]";
  } else {
    // Acceptance also means that no error text was left behind: a parser that returns the right
    // code but has set errmsg fails here.
    EXPECT_EQ(s.c()->errmsg, nullptr) << what << ": " << s.err();
  }
}

// Runs get_request_line alone on one line per row. Accepted rows may carry a check of the parsed
// parts; refused rows are judged by status and error text, so their check is nullptr.
TEST(KivHttp1RequestLine, TableOfLines) {
  using Check = std::function<void(Slot &)>;
  // The line is written without its line end, which the loop adds. A const char pointer is enough
  // here because no row holds a NUL byte; NulByte below needs std::string for that.
  struct Row {
    const char *line;
    Expect e;
    Check check;
  };
  // Builds a check for the parsed path. The lambda copies the pointer want, which stays valid
  // because the rows pass string literals.
  auto path = [](const char *want) {
    return [want](Slot &s) { EXPECT_EQ(str(s.hp(), s.r()->uri[KIVP_URI_PATH]), want); };
  };
  // The target is the slash and 8190 letters, 8191 bytes, and the whole line has 8204. It must
  // outlive rows, as its row keeps just the pointer from c_str().
  const std::string long_uri = "GET /" + std::string(8190, 'a') + " HTTP/1.1";
  // Neighbouring rows differ in one point, to pin the rule down. "HTTP/1.2" is served but
  // "HTTP/1.10" is malformed, so the minor version is one digit. "HTTP/2.0" is well formed and
  // gets 505, while "http/2.0" is no version at all and gets 400. A line without a version counts
  // as HTTP/0.9, which takes GET and answers POST with 405.
  const Row rows[] = {
      {"GET /a HTTP/1.1 extra", {-2, 400, "[ERR-000103] A request URI format is invalid."}, nullptr},  // a fourth word
      {"GET  /a  HTTP/1.1", {2, 0, ""}, path("/a")},      // two spaces split as one
      {"GET /a HTTP/1.1junk", {-2, 400, "[ERR-000103]"}, nullptr},
      {"GET /a HTTP/1.4294967297", {-2, 400, "[ERR-000103]"}, nullptr},  // no number that wraps to 1
      {"GET /a HTTP/1.10", {-2, 400, "[ERR-000103]"}, nullptr},
      {"GET /a HTTP/1", {-2, 400, "[ERR-000103]"}, nullptr},
      {"GET /a HTTP/+1.1", {-2, 400, "[ERR-000103]"}, nullptr},
      {"GET /a HTTP/1.0", {2, 0, ""}, [](Slot &s) { EXPECT_EQ(s.c()->protono, HTTP_PROTO_10); }},
      {"GET /a HTTP/1.2", {2, 0, ""}, [](Slot &s) { EXPECT_EQ(s.c()->protono, HTTP_PROTO_11); }},  // served as 1.1
      {"GET /a HTTP/1.9", {2, 0, ""}, [](Slot &s) { EXPECT_EQ(s.r()->protono, HTTP_PROTO_11); }},
      {"GET /a HTTP/0.9", {2, 0, ""}, [](Slot &s) { EXPECT_EQ(s.c()->protono, HTTP_PROTO_09); }},
      {"GET /a HTTP/3.0", {-2, 505, "[ERR-00014] The HTTP version is not supported. {HTTP version=HTTP/3.0}"}, nullptr},
      {"GET /a\rb HTTP/1.1", {-2, 400, "[ERR-000103]"}, nullptr},  // a bare CR in the target
      {"GET /a\tb HTTP/1.1", {-2, 400, "[ERR-000103]"}, nullptr},
      {"GET /a\x7f HTTP/1.1", {-2, 400, "[ERR-000103]"}, nullptr},
      {"GET /a\x01 HTTP/1.1", {-2, 400, "[ERR-000103]"}, nullptr},
      {"GET /caf\xc3\xa9 HTTP/1.1", {2, 0, ""}, nullptr},  // bytes above ASCII stay for CheckURL
      {"GET http://h\"x/ HTTP/1.1", {-2, 400, "[ERR-00106]"}, nullptr},  // not a host
      {"GET http://h%zz/ HTTP/1.1", {-2, 400, "[ERR-00106]"}, nullptr},
      {"GET http://h%41.example/ HTTP/1.1", {2, 0, ""}, nullptr},
      {"GET /a", {2, 0, ""}, [](Slot &s) { EXPECT_EQ(s.c()->protono, HTTP_PROTO_09); }},
      {"POST /a", {-2, 405, "[ERR-00107] The method is not allowd for HTTP/0.9. {Method=POST}"}, nullptr},
      {"GET /a http/1.1", {-2, 400, "[ERR-000103] A request URI format is invalid."}, nullptr},  // no version
      {"GET /a Http/1.0", {-2, 400, "[ERR-000103]"}, nullptr},
      {"GET /a http/2.0", {-2, 400, "[ERR-000103]"}, nullptr},
      {"GET /a HTTP/2.0", {-2, 505, "[ERR-00014]"}, nullptr},
      {"GET /a FTP/1.1", {-2, 400, "[ERR-000103] A request URI format is invalid."}, nullptr},
      {"FOO /a HTTP/1.1", {-2, 501, "[ERR-00105] The method is not implemented. {Method:FOO}"}, nullptr},
      {"get /a HTTP/1.1", {-2, 501, "[ERR-00105]"}, nullptr},  // methods match with case
      {"GET http://h.example:0/ HTTP/1.1", {-2, 400, "[ERR-00106] The request URI format is invalid. {URI=http://h.example:0/}"}, nullptr},
      {"GET http://h.example:+80/ HTTP/1.1", {-2, 400, "[ERR-00106]"}, nullptr},
      {"GET http://h.example:0080/x HTTP/1.1", {2, 0, ""},
       [](Slot &s) {
         // The port entry is a plain number, while the other uri entries are read as text through
         // str(). Leading zeros are dropped, so "0080" gives 80, yet port 0 in the row above is
         // refused.
         EXPECT_EQ(s.r()->uri[KIVP_URI_PORT], 80);
         EXPECT_EQ(str(s.hp(), s.r()->uri[KIVP_URI_HOST]), "h.example");
         EXPECT_EQ(str(s.hp(), s.r()->uri[KIVP_URI_SCHEME]), "http");
       }},
      {"GET http://[::1]x/ HTTP/1.1", {-2, 400, "[ERR-00106]"}, nullptr},
      {"GET http://[::1]/ HTTP/1.1", {2, 0, ""},
       [](Slot &s) {
         // The brackets belong to the stored host, so the address can be put before a ":port"
         // again without becoming ambiguous.
         EXPECT_EQ(str(s.hp(), s.r()->uri[KIVP_URI_HOST]), "[::1]");
         EXPECT_EQ(s.r()->uri[KIVP_URI_PORT], 8080) << "no port: the local port";
       }},
      {"GET http://u:pw@h.example/x HTTP/1.1", {2, 0, ""},
       [](Slot &s) {
         EXPECT_EQ(str(s.hp(), s.r()->uri[KIVP_URI_USER]), "u");
         EXPECT_EQ(str(s.hp(), s.r()->uri[KIVP_URI_PASSWORD]), "pw");
         // The credentials are split off into their own entries first, and the kept request line
         // is then written without them. Both halves matter: the user is still known, but the
         // password does not reach the log through this text.
         EXPECT_EQ(str(s.hp(), s.r()->orig_rqline), "GET http://h.example/x HTTP/1.1")
             << "no credentials in the logged request line";
       }},
      {"GET /p;x=1?q=1#f HTTP/1.1", {2, 0, ""},
       [](Slot &s) {
         // The target "/p;x=1?q=1#f" falls into four parts, each stored without its leading mark:
         // "/p", "x=1", "q=1" and "f". The scheme is filled in as "http" although the line names
         // none.
         EXPECT_EQ(str(s.hp(), s.r()->uri[KIVP_URI_PATH]), "/p");
         EXPECT_EQ(str(s.hp(), s.r()->uri[KIVP_URI_PATH_PARAMS]), "x=1");
         EXPECT_EQ(str(s.hp(), s.r()->uri[KIVP_URI_QUERY]), "q=1");
         EXPECT_EQ(str(s.hp(), s.r()->uri[KIVP_URI_FRAGMENT]), "f");
         EXPECT_EQ(str(s.hp(), s.r()->uri[KIVP_URI_SCHEME]), "http");
       }},
      {"GET /a%20b//c HTTP/1.1", {2, 0, ""}, path("/a b/c")},
      {"GET /a%2fb HTTP/1.1", {-2, 404, "[ERR-00108] A request URI is not found."}, nullptr},
      {"GET /a/../../x HTTP/1.1", {-2, 400, "[ERR-00109] A URI in a request was invalid."}, nullptr},
      {"OPTIONS * HTTP/1.1", {2, 0, ""}, path("*")},
      {"CONNECT h.example:443 HTTP/1.1", {2, 0, ""},
       [](Slot &s) {
         // ASSERT_NE comes first because EXPECT_STREQ would merely report a null text as a
         // mismatch. Inside a lambda it leaves the lambda, not the test, so the rows after it
         // still run.
         ASSERT_NE(kiv_cli_text(s.c(), KIV_TEXT_CONNECT_URI), nullptr);
         EXPECT_STREQ(kiv_cli_text(s.c(), KIV_TEXT_CONNECT_URI), "h.example:443");
         EXPECT_EQ(s.c()->method, 0x8000000);
       }},
      {long_uri.c_str(), {-2, 414, "[ERR-000102] A request URI size is too large."}, nullptr},
  };
  for (const Row &row : rows) {
    // A fresh Slot per row keeps state such as errmsg or protono from leaking into the next one.
    // The ring is 32768 bytes so that the 8204-byte line fits and is refused for its length, not
    // left waiting for room.
    Slot s(32768);
    s.feed(std::string(row.line) + "\r\n");
    expect_outcome(s, get_request_line(s.c()), row.e, row.line);
    // The check reads parsed entries, which mean something for accepted lines alone, so it is tied
    // to the expected result 2.
    if (row.check && row.e.result == 2) row.check(s);
  }
}

// Shows the codes a caller of get_request_line has to tell apart: 4 for a blank line that was
// skipped, 1 for a line still without its end, and 2 for a finished one.
TEST(KivHttp1RequestLine, BlankLinesBeforeAndHalfLines) {
  Slot s;
  s.feed("\r\n\r\nGET / HT");
  // Each call consumes one blank line and returns, so two leading blank lines take two calls
  // before the third one reaches "GET / HT".
  EXPECT_EQ(get_request_line(s.c()), 4);
  EXPECT_EQ(get_request_line(s.c()), 4);
  EXPECT_EQ(get_request_line(s.c()), 1) << "an incomplete line waits";
  s.feed("TP/1.1\r\n");
  // The half line was left in the ring by the call that returned 1, so the new bytes complete it
  // to "GET / HTTP/1.1".
  EXPECT_EQ(get_request_line(s.c()), 2);
  s.node->upper_dir_restrict = 1;
  Slot t;
  t.node->upper_dir_restrict = 1;
  t.feed("GET /a/../b HTTP/1.1\r\n");
  // "/a/../b" stays below the root, unlike "/a/../../x" in the table above, which climbs over it
  // and gets 400. The 403 here comes from upper_dir_restrict, which this test sets on the node,
  // and its text has no code in front.
  expect_outcome(t, get_request_line(t.c()), {-2, 403, "Request URI(/a/../b) contains upper directory move symbol"},
                 "UpperDirRestrict");
}

// Header lines after "GET / HTTP/1.1", one table row per rule.
TEST(KivHttp1Headers, TableOfRules) {
  using Check = std::function<void(Slot &)>;
  // The lines are std::string, not a char pointer, because some rows hold a NUL byte, at which a C
  // string would end.
  struct Row {
    const char *what;
    std::string lines;
    Expect e;
    Check check;
  };
  const std::string b64_nocolon = "bm9jb2xvbg==";  // "nocolon"
  // Rows that look alike separate the rules. Repeated fields join ("a, b") for Accept, but a
  // second Host is refused even when it is equal, and a second Content-Length passes if its value
  // is equal: 5 and 05 agree, 5 and 6 do not. Content-Length with chunked is refused in both
  // orders, since the first field must be remembered when the second arrives.
  const Row rows[] = {
      {"two Accept lines join", "Accept: a\r\nAccept: b\r\n", {2, 0, ""},
       [](Slot &s) { EXPECT_EQ(str(s.hp(), s.r()->shdr[KIVP_SHDR_ACCEPT]), "a, b"); }},
      {"a second Host", "Host: one\r\nHost: two:81\r\n", {-2, 400, "[ERR-00115] Invalid host. {two:81}"}, nullptr},
      {"the same Host twice", "Host: one\r\nHost: one\r\n", {-2, 400, "[ERR-00115]"}, nullptr},
      {"Host with a port", "Host: two:81\r\n", {2, 0, ""},
       [](Slot &s) {
         // The header slot keeps the value as sent, "two:81", while the uri host entry gets the
         // name without the port.
         EXPECT_EQ(str(s.hp(), s.r()->shdr[KIVP_SHDR_HOST]), "two:81");
         EXPECT_EQ(str(s.hp(), s.r()->uri[KIVP_URI_HOST]), "two");
         EXPECT_EQ(s.r()->uri[KIVP_URI_PORT], 8080) << "the local port, not the Host port";
       }},
      {"Host with a path", "Host: h.example/admin\r\n", {-2, 400, "[ERR-00115] Invalid host. {h.example/admin}"}, nullptr},
      {"Host with a space", "Host: h.example evil\r\n", {-2, 400, "[ERR-00115]"}, nullptr},
      {"Host with user information", "Host: u@h.example\r\n", {-2, 400, "[ERR-00115]"}, nullptr},
      {"Host with a quote", "Host: h\"x\r\n", {-2, 400, "[ERR-00115]"}, nullptr},
      {"Host port too large", "Host: h:65536\r\n", {-2, 400, "[ERR-00115]"}, nullptr},
      {"Host port not digits", "Host: h:8o\r\n", {-2, 400, "[ERR-00115]"}, nullptr},
      {"Host port empty", "Host: h:\r\n", {2, 0, ""}, nullptr},
      {"Host bracketed with port", "Host: [::1]:8080\r\n", {2, 0, ""},
       [](Slot &s) { EXPECT_EQ(str(s.hp(), s.r()->uri[KIVP_URI_HOST]), "[::1]"); }},
      {"bracketed host keeps brackets", "Host: [::1]\r\n", {2, 0, ""},
       [](Slot &s) { EXPECT_EQ(str(s.hp(), s.r()->uri[KIVP_URI_HOST]), "[::1]"); }},
      {"junk after the bracket", "Host: [::1]x\r\n", {-2, 400, "[ERR-00115] Invalid host. {[::1]x}"}, nullptr},
      {"empty Host is present", "Host:\r\n", {2, 0, ""},
       [](Slot &s) { EXPECT_EQ(str(s.hp(), s.r()->uri[KIVP_URI_HOST]), ""); }},
      {"three zeros", "Content-Length: 000\r\n", {2, 0, ""},
       [](Slot &s) {
         // The number and the text are kept separately: the length is 0, and the header slot still
         // holds the three zeros as they came.
         EXPECT_EQ(s.r()->clen, 0);
         EXPECT_EQ(str(s.hp(), s.r()->shdr[KIVP_SHDR_CONTENT_LENGTH]), "000");
       }},
      {"a length", "Content-Length: 0012\r\n", {2, 0, ""},
       [](Slot &s) {
         // "0012" is read as decimal 12; an octal reading of the leading zeros would give 10.
         EXPECT_EQ(s.r()->clen, 12);
         EXPECT_EQ(s.hp()->clen, 12);
         EXPECT_EQ(s.hp()->txclii, 0);
       }},
      {"64-bit length", "Content-Length: 4294967301\r\n", {2, 0, ""},
       [](Slot &s) {
         // 4294967301 is 2^32 + 5. The packet header splits the length into two 32-bit parts, the
         // low one in clen (5) and the high one in txclii (1), so code that reads clen alone would
         // take this body for 5 bytes. The limit is signed 64 bits: the later row with 2^63 is
         // answered 413.
         EXPECT_EQ(s.hp()->clen, 5);
         EXPECT_EQ(s.hp()->txclii, 1);
       }},
      {"a letter", "Content-Length: 12a\r\n", {-2, 400, "[ERR-00111] Invalid Content-Length. {content-length=12a}"}, nullptr},
      {"empty length", "Content-Length:\r\n", {-2, 400, "[ERR-00111]"}, nullptr},
      {"beyond 64 bits", "Content-Length: 9223372036854775808\r\n",
       {-2, 413, "[ERR-00112] The Content-Length exceeds the capacity limit. {content-length=9223372036854775808}"}, nullptr},
      {"same length twice", "Content-Length: 5\r\nContent-Length: 05\r\n", {2, 0, ""}, nullptr},
      {"two lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", {-2, 400, "[ERR-00111] Invalid Content-Length. {content-length=6}"}, nullptr},
      {"length then chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", {-2, 400, "[ERR-00111]"}, nullptr},
      {"chunked then length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", {-2, 400, "[ERR-00111]"}, nullptr},
      {"chunked", "Transfer-Encoding: Chunked\r\n", {2, 0, ""},
       [](Slot &s) {
         // Chunked framing is recorded as a connection flag. The match ignores case, as the row
         // sends "Chunked".
         EXPECT_NE(s.c()->flags & CLI_CHUNKED, 0);
         EXPECT_EQ(s.r()->dhcount, 0) << "Transfer-Encoding is never stored";
       }},
      {"other coding", "Transfer-Encoding: gzip, chunked\r\n",
       {-2, 501, "[ERR-00084] The transfer coding is not implemented. {Transfer-Encoding=gzip, chunked}"}, nullptr},
      {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n",
       {-2, 400, "[ERR-00171] Invalid Transfer-Encoding. {Transfer-Encoding=chunked, gzip}"}, nullptr},
      {"no chunked", "Transfer-Encoding: gzip\r\n", {-2, 400, "[ERR-00171]"}, nullptr},
      {"chunked twice in one field", "Transfer-Encoding: chunked, chunked\r\n", {-2, 400, "[ERR-00171]"}, nullptr},
      {"two chunked fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", {-2, 400, "[ERR-00171]"}, nullptr},
      {"vertical tab after chunked", "Transfer-Encoding: chunked\v\r\n",
       {-2, 400, "[ERR-00173] A request header field holds a control character."}, nullptr},
      {"NUL after chunked", std::string("Transfer-Encoding: chunked") + '\0' + "\r\n", {-2, 400, "[ERR-00173]"}, nullptr},
      {"NUL after a length", std::string("Content-Length: 3") + '\0' + "\r\n", {-2, 400, "[ERR-00173]"}, nullptr},
      {"bare CR in a value", "X-A: a\rb\r\n", {-2, 400, "[ERR-00173]"}, nullptr},
      {"tab in a value", "X-A: a\tb\r\n", {2, 0, ""},
       [](Slot &s) { EXPECT_EQ(str(s.hp(), s.r()->dhdr[0].value), "a\tb"); }},
      {"empty list items", "Transfer-Encoding: , chunked ,\r\n", {2, 0, ""},
       [](Slot &s) { EXPECT_NE(s.c()->flags & CLI_CHUNKED, 0); }},
      {"first header line indented", " Transfer-Encoding: chunked\r\nHost: h\r\n",
       {-2, 400, "[ERR-00172] A request header line begins with white space."}, nullptr},
      {"first header line tab-indented", "\tHost: h\r\n", {-2, 400, "[ERR-00172]"}, nullptr},
      {"white space line first", "  \r\nTransfer-Encoding: chunked\r\n", {-2, 400, "[ERR-00172]"}, nullptr},
      {"two Authorization fields", "Authorization: Basic dTpwdw==\r\nAuthorization: Bearer x\r\n",
       {-2, 400, "[ERR-00001] Input header error. {authorization}"}, nullptr},
      {"keep-alive and upgrade", "Connection: keep-alive, Upgrade\r\n", {2, 0, ""},
       [](Slot &s) {
         // 0x500 is two bits under the mask 0xf00, so both tokens of the list were recorded and
         // neither replaced the other. The connection and the packet must carry the same bits.
         EXPECT_EQ(s.c()->http_flags & 0xf00, 0x500);
         EXPECT_EQ(s.r()->flags & 0xf00, 0x500);
         EXPECT_EQ(str(s.hp(), s.r()->shdr[KIVP_SHDR_CONNECTION]), "keep-alive, Upgrade");
       }},
      {"Basic without colon", "Authorization: Basic " + b64_nocolon + "\r\n", {2, 0, ""},
       [](Slot &s) {
         // Credentials without a colon are not an error for the parser: the scheme is stored, the
         // user entry stays 0, meaning not set, and kivc_user gives an empty string, not null.
         EXPECT_EQ(str(s.hp(), s.r()->uri[KIVP_URI_AUTH_SCHEME]), "Basic");
         EXPECT_EQ(s.r()->uri[KIVP_URI_USER], 0);
         EXPECT_STREQ(kivc_user(s.c()), "");
       }},
      {"Basic user and password", "Authorization: basic dTpwdw==\r\n", {2, 0, ""},
       [](Slot &s) {
         // The scheme matches without case, as the row sends "basic". The user is available twice,
         // from the packet entry and through kivc_user.
         EXPECT_EQ(str(s.hp(), s.r()->uri[KIVP_URI_USER]), "u");
         EXPECT_EQ(str(s.hp(), s.r()->uri[KIVP_URI_PASSWORD]), "pw");
         EXPECT_STREQ(kivc_user(s.c()), "u");
       }},
      {"one word", "Authorization: token\r\n", {2, 0, ""},
       [](Slot &s) { EXPECT_EQ(str(s.hp(), s.r()->uri[KIVP_URI_AUTH_SCHEME]), "BOGUS"); }},
      {"folded line", "X-A: 1\r\n  2\r\n", {2, 0, ""},
       [](Slot &s) { EXPECT_EQ(str(s.hp(), s.r()->dhdr[0].value), "1  2"); }},
      {"NUL in a value", std::string("X-A: a\0b\r\n", 10), {-2, 400, "[ERR-00173]"}, nullptr},
      {"empty value", "X-Empty:\r\n", {2, 0, ""},
       [](Slot &s) {
         // A field without a value still takes a table entry, with an empty string as its value,
         // so it can be told from a field that was never sent.
         EXPECT_EQ(str(s.hp(), s.r()->dhdr[0].key), "X-Empty");
         EXPECT_EQ(str(s.hp(), s.r()->dhdr[0].value), "");
       }},
      {"empty name", ": v\r\n", {-2, 400, "[ERR-00176] A request header field name is empty."}, nullptr},
      {"empty name after a field", "X-A: 1\r\n:\r\n", {-2, 400, "[ERR-00176]"}, nullptr},
      {"space before the colon", "Host : evil\r\n",
       {-2, 400, "[ERR-00054] A request header field name is followed by white space. {Host}"}, nullptr},
      {"inner space in the name", "Bad Name: x\r\n", {-2, 400, "[ERR-00054]"}, nullptr},
      {"parenthesis in a name", "a(b: v\r\n",
       {-2, 400, "[ERR-00177] A request header field name holds a character that is not a token character."}, nullptr},
      {"slash in a name", "a/b: v\r\n", {-2, 400, "[ERR-00177]"}, nullptr},
      {"quote in a name", "a\"b: v\r\n", {-2, 400, "[ERR-00177]"}, nullptr},
      {"brace ending a name", "Transfer-Encoding}: chunked\r\n", {-2, 400, "[ERR-00177]"}, nullptr},
      {"byte above 0x7e in a name", "X-\xc3\xa9: v\r\n", {-2, 400, "[ERR-00177]"}, nullptr},
      {"DEL in a name", "X-\x7f: v\r\n", {-2, 400, "[ERR-00173]"}, nullptr},
      {"every token mark in a name", "!#$%&'*+-.^_`|~09azAZ: v\r\n", {2, 0, ""},
       [](Slot &s) { EXPECT_EQ(str(s.hp(), s.r()->dhdr[0].key), "!#$%&'*+-.^_`|~09azAZ"); }},
      {"no colon", "NoColon\r\n",
       {-2, 400, "[ERR-00110] A request header field is missing a colon separator. {NoColon}"}, nullptr},
      {"unknown expectation", "Expect: x\r\n", {-2, 417, "[ERR-00114] Expectation failed. Unknown expect. \"x\"."}, nullptr},
      {"100-continue", "Expect: 100-Continue\r\n", {2, 0, ""},
       [](Slot &s) { EXPECT_EQ(s.hp()->svci.flags & KIVP_RQ_EXPECT_CONTINUE, KIVP_RQ_EXPECT_CONTINUE); }},
      {"gzip accepted", "Accept-Encoding: deflate, gzip\r\n", {2, 0, ""},
       [](Slot &s) { EXPECT_EQ(s.c()->compress, COMPRESS_OFFERED); }},
      {"ranges", "Request-Range: bytes=0-1\r\nIf-Range: x\r\n", {2, 0, ""},
       [](Slot &s) {
         // Request-Range alone is enough to set range_flag; the row sends no Range field.
         EXPECT_EQ(s.c()->range_flag, 1);
         EXPECT_EQ(s.r()->flags & HTTP_HDR_IF_RANGE, HTTP_HDR_IF_RANGE);
       }},
      {"conditionals", "If-None-Match: \"e\"\r\nIf-Modified-Since: d\r\n", {2, 0, ""},
       [](Slot &s) {
         // Masking with 0xf and comparing for equality shows that the two conditions sent are set
         // and that no other bit of that group is. The quotes around the entity tag are part of
         // its value and are kept.
         EXPECT_EQ(s.r()->flags & 0xf, HTTP_HDR_IF_NONE_MATCH | HTTP_HDR_IF_MODIFIED_SINCE);
         EXPECT_EQ(str(s.hp(), s.r()->shdr[KIVP_SHDR_IF_NONE_MATCH]), "\"e\"");
       }},
  };
  for (const Row &row : rows) {
    // This Slot uses the fixture's default sizes and settings, so the limits on size, count and
    // body play no part in these rows; they have tests of their own below.
    Slot s;
    // Many rows send no Host and are still accepted, because kiv_http1_parse_head does not ask for
    // it. That rule sits in http_header_check, which the HostCheck test covers.
    s.feed("GET / HTTP/1.1\r\n" + row.lines + "\r\n");
    expect_outcome(s, kiv_http1_parse_head(s.c()), row.e, row.what);
    if (row.check && row.e.result == 2) row.check(s);
  }
}

// Two node settings that change the outcome of a header: a body limit that refuses a valid
// Content-Length, and a switch that lets a line without a colon pass.
TEST(KivHttp1Headers, LimitRequestBodyAndIgnoredColonErrors) {
  Slot s;
  // The request announces 101 bytes against a limit of 100, one too many. It is refused from the
  // head alone, before any body byte has been fed.
  s.node->limit_reqbody_low = 100;
  s.feed("POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n");
  expect_outcome(s, kiv_http1_parse_head(s.c()),
                 {-2, 413, "[ERR-00113] The Content-Length(101) exceeds the LimitReqeustBody(100)."}, "limit");
  Slot t;
  t.node->ignore_missing_colon_err = 1;
  t.feed("GET / HTTP/1.1\r\nNoColon\r\nX: y\r\n\r\n");
  EXPECT_EQ(kiv_http1_parse_head(t.c()), 2);
  // The line without a colon is dropped, not stored with an empty name or value, so "X" is the one
  // entry.
  EXPECT_EQ(t.r()->dhcount, 1);
}

// The packet holds 60 other names: a 61st is refused as a field count beyond the limit, with
// the same text; repeats of one name join its entry and do not count against the table.
TEST(KivHttp1Head, OtherFieldsBeyondThePacketTable) {
  Slot s(32768);
  std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
  // The names run from X-H0 to X-H60. Host has a slot of its own and takes no place in the table,
  // so the 61st of these names is the first that does not fit.
  for (int i = 0; i < 61; ++i) head += "X-H" + std::to_string(i) + ": v\r\n";
  s.feed(head + "\r\n");
  expect_outcome(s, kiv_http1_parse_head(s.c()),
                 {-2, 400, "[ERR-00053] The number of request header fields exceeds the server limit."}, "61 names");
  // The refusal comes before the entry is written: the count stops at 60 and does not step past
  // the table.
  EXPECT_EQ(s.r()->dhcount, 60);

  Slot t(32768);
  head = "GET / HTTP/1.1\r\nHost: h\r\n";
  // 59 names and x-dup fill the table exactly. With Host, 39 lines of x-dup and the second X-H0
  // the head has 1 + 59 + 39 + 1 = 100 fields, so the full table and the many lines are tried
  // together.
  for (int i = 0; i < 59; ++i) head += "X-H" + std::to_string(i) + ": v\r\n";
  for (int i = 0; i < 39; ++i) head += "x-dup: " + std::to_string(i) + "\r\n";
  t.feed(head + "X-H0: again\r\n\r\n");
  expect_outcome(t, kiv_http1_parse_head(t.c()), {2, 0, ""}, "100 fields, 60 names");
  EXPECT_EQ(t.r()->dhcount, 60);
  // The repeat arrives after the table is full and must find the first entry by its name, not ask
  // for a new one.
  EXPECT_EQ(str(t.hp(), t.r()->dhdr[0].value), "v, again");
  // x-dup is the sixtieth name to appear, so its entry is the last, index 59.
  const std::string dup = str(t.hp(), t.r()->dhdr[59].value);
  // The first values and the last one, 38, are checked apart: order is kept from the front, and
  // the end of the long joined value was not cut.
  EXPECT_EQ(dup.rfind("0, 1, 2, ", 0), 0u) << dup;
  EXPECT_EQ(dup.substr(dup.size() - 4), ", 38") << dup;
}

// The limit is inclusive and counts the whole line, name, colon and space with the value, but not
// its line end.
TEST(KivHttp1Head, FieldSizeLimitAtTheBoundary) {
  const std::string name = "X-Long: ";
  for (int extra : {0, 1}) {
    Slot s;
    s.node->limit_reqfieldsize = 200;
    // The name part is 8 bytes, so the value gets 192 or 193 letters and the line is 200 or 201
    // bytes long.
    const std::string line = name + std::string(static_cast<size_t>(200 - name.size() + extra), 'v');
    s.feed("GET / HTTP/1.1\r\n" + line + "\r\n\r\n");
    if (extra == 0)
      expect_outcome(s, kiv_http1_parse_head(s.c()), {2, 0, ""}, "exactly LimitRequestFieldSize");
    else
      expect_outcome(s, kiv_http1_parse_head(s.c()),
                     {-2, 400, "[ERR-00052] The size of a request header field exceeds the server limit."}, "one more");
  }
}

TEST(KivHttp1Head, FieldCountLimit) {
  // The same four fields meet a limit of 3, which the fourth breaks, and a limit of 0, which means
  // unlimited and not "no fields allowed".
  for (int limit : {3, 0}) {
    Slot s;
    s.node->limit_reqfields = limit;
    s.feed("GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n");
    if (limit == 3)
      expect_outcome(s, kiv_http1_parse_head(s.c()),
                     {-2, 400, "[ERR-00053] The number of request header fields exceeds the server limit."}, "4th");
    else
      expect_outcome(s, kiv_http1_parse_head(s.c()), {2, 0, ""}, "no limit");
  }
}

// The slowest possible client: the parser is called after each byte and has to resume wherever it
// stopped, inside a word, between CR and LF, or between two header lines.
TEST(KivHttp1Head, OneBytePerReadWaitsUntilTheBlankLine) {
  Slot s;
  const std::string head = "GET /x HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n\r\n";
  // The loop stops one byte short. Every prefix of the head must answer 1, even one that ends in a
  // complete header line, and the last LF alone turns the answer into 2.
  for (size_t i = 0; i + 1 < head.size(); ++i) {
    s.feed(head.substr(i, 1));
    ASSERT_EQ(kiv_http1_parse_head(s.c()), 1) << "byte " << i << " " << s.err();
  }
  s.feed(head.substr(head.size() - 1));
  EXPECT_EQ(kiv_http1_parse_head(s.c()), 2);
  EXPECT_EQ(str(s.hp(), s.r()->dhdr[0].value), "1");
  // Nothing is left over, so a following request would start at a clean boundary.
  EXPECT_EQ(s.c()->rembyte, 0);
}

TEST(KivHttp1Head, LinesWrapTheRingEndAndTheNextRequestStays) {
  Slot s(64);
  // From offset 50 of 64 there is room for 14 bytes, "GET /wrap HTTP", and the rest goes on at
  // offset 0. The request line is therefore in two pieces in memory.
  s.start_at(50);
  s.feed("GET /wrap HTTP/1.1\r\nHost: h\r\n\r\nGET /n");
  EXPECT_EQ(kiv_http1_parse_head(s.c()), 2);
  EXPECT_EQ(str(s.hp(), s.r()->uri[KIVP_URI_PATH]), "/wrap");
  EXPECT_EQ(str(s.hp(), s.r()->shdr[KIVP_SHDR_HOST]), "h");
  // The first head takes 31 bytes. Were the parser to consume more than its own head, a pipelined
  // request would lose its beginning.
  EXPECT_EQ(s.c()->rembyte, 6) << "the next request's bytes are left unconsumed";
  // line_start has to point at the first unread byte, here offset 17 after the wrap (50 + 31 -
  // 64), where the six bytes lie in one piece.
  EXPECT_EQ(std::string(s.c()->line_start, 6), "GET /n");
}

TEST(KivHttp1Head, Http09HasNoHeaderLines) {
  Slot s;
  s.feed("GET /old\r\nHost: h\r\n");
  // No blank line was sent, and the head is complete all the same: for HTTP/0.9 the request line
  // is the whole head. The entry 0 below means that the Host line was not read as a header.
  EXPECT_EQ(kiv_http1_parse_head(s.c()), 2);
  EXPECT_EQ(s.r()->shdr[KIVP_SHDR_HOST], 0);
}

// A head can be well formed and still fail as a request. The test first parses without a Host,
// which passes, and then asks http_header_check, where the version decides.
TEST(KivHttp1Head, HostCheck) {
  Slot s;
  s.feed("GET / HTTP/1.1\r\n\r\n");
  ASSERT_EQ(kiv_http1_parse_head(s.c()), 2);
  expect_outcome(s, http_header_check(s.c()),
                 {-2, 400, "[ERR-00055] A client sent A HTTP/1.1 request without a hostname. (see RFC2068 section 9, and 14.23)"},
                 "no Host");
  Slot t;
  t.feed("GET / HTTP/1.0\r\n\r\n");
  ASSERT_EQ(kiv_http1_parse_head(t.c()), 2);
  // Success is 1 here, not the 2 of the head parser; callers must not compare the two with the
  // same value.
  EXPECT_EQ(http_header_check(t.c()), 1);
  // HTTP/1.0 does not require a Host, so the host and port entries are filled from the server's
  // own name and local port, and later code finds them set either way.
  EXPECT_EQ(str(t.hp(), t.r()->uri[KIVP_URI_HOST]), "node.example");
  EXPECT_EQ(t.r()->uri[KIVP_URI_PORT], 8080);
  EXPECT_EQ(t.c()->http_flags & 0x200, 0x200) << "HTTP/1.0 without Keep-Alive closes";
}

// A decoded field (name and value apart, as HTTP/2 gives them) meets the rules of a header line:
// each rule keeps the value without its white space, whole, in both forms of the entry (the one
// that looks for control bytes and the one for fields checked already).
TEST(KivHttp1DecodedField, RulesKeepTheTrimmedValueWhole) {
  using Check = std::function<void(Slot &)>;
  struct Row {
    const char *what;
    // A vector of pairs, not a map, because repeated names and their order are part of what is
    // tested.
    std::vector<std::pair<std::string, std::string>> fields;
    Check check;
  };
  const Row rows[] = {
      {"host with a port", {{"host", "  h.example:81 \t"}},
       [](Slot &s) {
         EXPECT_EQ(str(s.hp(), s.r()->shdr[KIVP_SHDR_HOST]), "h.example:81");
         EXPECT_EQ(str(s.hp(), s.r()->uri[KIVP_URI_HOST]), "h.example");
       }},
      {"host alone", {{"host", "h.example"}},
       [](Slot &s) { EXPECT_EQ(str(s.hp(), s.r()->uri[KIVP_URI_HOST]), "h.example"); }},
      {"a length", {{"content-length", "0001  "}},
       [](Slot &s) {
         EXPECT_EQ(str(s.hp(), s.r()->shdr[KIVP_SHDR_CONTENT_LENGTH]), "0001");
         // svci.len marks the end of the packet's used data. The value takes four characters and a
         // NUL, hence 5 past its start; had the two trailing spaces been copied as well, it would
         // be 7.
         EXPECT_EQ(s.hp()->svci.len, s.r()->shdr[KIVP_SHDR_CONTENT_LENGTH] + 5) << "the text and its NUL, no more";
         EXPECT_EQ(s.r()->clen, 1);
       }},
      {"a merged slot", {{"user-agent", " ua/1 "}, {"user-agent", "ua/2"}},
       [](Slot &s) { EXPECT_EQ(str(s.hp(), s.r()->shdr[KIVP_SHDR_USER_AGENT]), "ua/1, ua/2"); }},
      {"connection tokens", {{"connection", "keep-alive  "}},
       [](Slot &s) {
         EXPECT_EQ(str(s.hp(), s.r()->shdr[KIVP_SHDR_CONNECTION]), "keep-alive");
         EXPECT_EQ(s.c()->http_flags & HTTP_HDR_CONN_KEEPALIVE, HTTP_HDR_CONN_KEEPALIVE);
       }},
      {"other fields join", {{"x-one", "a "}, {"x-two", "t"}, {"x-one", "b"}},
       [](Slot &s) {
         // Three fields give two entries: the second x-one joins the first although x-two came in
         // between, and its own trailing space is gone before the comma is added.
         ASSERT_EQ(s.r()->dhcount, 2);
         EXPECT_EQ(str(s.hp(), s.r()->dhdr[0].key), "x-one");
         EXPECT_EQ(str(s.hp(), s.r()->dhdr[0].value), "a, b");
         EXPECT_EQ(str(s.hp(), s.r()->dhdr[1].value), "t");
       }},
      {"white space alone is an empty value", {{"x-one", " \t "}},
       [](Slot &s) { EXPECT_EQ(str(s.hp(), s.r()->dhdr[0].value), ""); }},
  };
  using Entry = int (*)(cli_t *, const char *, size_t, const char *, size_t);
  // Both functions have the same signature, so one loop can run every row through each of them and
  // a difference between the two shows as a failure under that form's name.
  const std::pair<const char *, Entry> entries[] = {{"field", kiv_request_field},
                                                     {"checked field", kiv_request_field_checked}};
  for (const auto &[form, entry] : entries)
    for (const Row &row : rows) {
      Slot s;
      s.feed("GET / HTTP/1.1\r\n\r\n");
      // A complete head without headers brings the connection and packet into the state where
      // fields can be added; the decoded fields then follow on top of it.
      ASSERT_EQ(kiv_http1_parse_head(s.c()), 2);
      for (const auto &[n, v] : row.fields)
        ASSERT_EQ(entry(s.c(), n.c_str(), n.size(), v.c_str(), v.size()), 1) << form << ": " << row.what << " " << s.err();
      EXPECT_EQ(s.c()->errmsg, nullptr);
      // The checks are lambdas whose failures name just their own line. The trace adds the form
      // and the row to each of them.
      SCOPED_TRACE(std::string(form) + ": " + row.what);
      row.check(s);
    }
  // Refusals keep their texts in both forms.
  for (const auto &[form, entry] : entries) {
    // Each refusal gets its own Slot, because the first error would otherwise still be set when
    // the second is read.
    Slot s;
    s.feed("GET / HTTP/1.1\r\n\r\n");
    ASSERT_EQ(kiv_http1_parse_head(s.c()), 2);
    EXPECT_LT(entry(s.c(), "", 0, "v", 1), 0) << form;
    EXPECT_EQ(s.err(), "[ERR-00176] A request header field name is empty.") << form;
    Slot t;
    t.feed("GET / HTTP/1.1\r\n\r\n");
    ASSERT_EQ(kiv_http1_parse_head(t.c()), 2);
    // Lengths are passed with the texts: 14 for the name and 4 for "1 2 ". The error shows "1 2",
    // so the value is trimmed before it is judged and reported, while the inner space stays and
    // makes it invalid.
    EXPECT_LT(entry(t.c(), "content-length", 14, "1 2 ", 4), 0) << form;
    EXPECT_EQ(t.err(), "[ERR-00111] Invalid Content-Length. {content-length=1 2}") << form;
  }
}

// Refused heads close the connection whatever KeepAliveErrorStatusCode lists: the rest of such
// a head, and any body, would be read as the next request.
TEST(KivHttp1Head, RefusalsCloseAndFramingFollowsTheVersion) {
  struct Row {
    const char *head;
    Expect e;
  } rows[] = {
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       {-2, 400, "[ERR-00171] Invalid Transfer-Encoding. {Transfer-Encoding=chunked}"}},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", {2, 0, ""}},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", {-2, 400, "[ERR-00115]"}},
      {"GET / HTTP/1.1 x\r\n\r\n", {-2, 400, "[ERR-000103]"}},
      {"GET / HTTP/1.1\r\nX: 1\r\n\r\n", {2, 0, ""}},
  };
  for (const Row &row : rows) {
    Slot s;
    // The connection starts as keep-alive, so a refusal has something to change and an accepted
    // head something to preserve.
    s.c()->connection = KIVC_CONN_KEEPALIVE;
    s.feed(row.head);
    expect_outcome(s, kiv_http1_parse_head(s.c()), row.e, row.head);
    if (row.e.result == -2) {
      // The decision is held in two places, the connection field and the bits in http_flags. If
      // they disagreed, the reply could promise one thing and the server do another.
      EXPECT_EQ(s.c()->connection, KIVC_CONN_CLOSE) << row.head;
      EXPECT_EQ(s.c()->http_flags & HTTP_HDR_CONN_MASK, HTTP_HDR_CONN_CLOSE) << row.head;
    } else {
      EXPECT_EQ(s.c()->connection, KIVC_CONN_KEEPALIVE) << row.head;
    }
  }
}

// A NUL in the request line is refused, not read as a space that splits or ends a word.
TEST(KivHttp1RequestLine, NulByte) {
  // The NUL is added as a char, since a literal turned into std::string would end there. One line
  // has it after the version, the other inside the target, the two places where a space would be
  // harmless or would split a word.
  for (const std::string &line : {std::string("GET / HTTP/1.1") + '\0', std::string("GET /a") + '\0' + "b HTTP/1.1"}) {
    Slot s;
    s.feed(line + "\r\n");
    expect_outcome(s, get_request_line(s.c()), {-2, 400, "[ERR-000103]"}, "NUL");
  }
}

// Blank lines before the request line are skipped without restarting the header clock, so a
// client that sends one now and then still meets RequestHeaderTimeOut.
TEST(KivHttp1Head, BlankLinesKeepTheHeaderClock) {
  // Both kinds of port are tried because a PROXY port expects a PROXY line first and so skips its
  // blank lines on a different way in.
  for (const bool proxy : {false, true}) {
    Slot s;
    if (proxy) s.sys->port_info[8080] = OV_PORT_PROXY_PROTOCOL;
    // 1234 is an arbitrary mark: any restart of the clock would overwrite it.
    s.c()->req_stime = 1234;
    // Three blank lines, the middle one ended by a bare LF. They are consumed in one call, which
    // then answers 1 because no request has begun.
    s.feed("\r\n\n\r\n");
    EXPECT_EQ(kiv_http1_parse_head(s.c()), 1);
    EXPECT_EQ(s.c()->rembyte, 0) << "the blank lines are consumed";
    EXPECT_EQ(s.c()->req_stime, 1234) << (proxy ? "PROXY port" : "plain port");
  }
}

// Three verdicts for a Transfer-Encoding value. Chunked alone can be read; a well-formed list that
// ends in chunked after another coding is unknown, which the header table answers with 501;
// anything else is malformed and gets 400, because the end of the body could not be found.
TEST(KivHttp1Shared, TransferCodings) {
  struct Row {
    const char *value;
    kiv_te_verdict want;
  } rows[] = {
      {"chunked", KIV_TE_CHUNKED},
      {"CHUNKED", KIV_TE_CHUNKED},
      {" ,chunked, ", KIV_TE_CHUNKED},
      {"gzip, chunked", KIV_TE_UNKNOWN},
      {"x-custom;a=1;b=\"q\\\"uoted\", chunked", KIV_TE_UNKNOWN},
      {"gzip", KIV_TE_MALFORMED},
      {"chunked, gzip", KIV_TE_MALFORMED},
      {"chunked, chunked", KIV_TE_MALFORMED},
      {"chunked;x=1", KIV_TE_MALFORMED},
      {"", KIV_TE_MALFORMED},
      {",", KIV_TE_MALFORMED},
      {"chunked x", KIV_TE_MALFORMED},
      {"chun\"ked", KIV_TE_MALFORMED},
      {"gzip;=1, chunked", KIV_TE_MALFORMED},
      {"gzip;a=\"open, chunked", KIV_TE_MALFORMED},
      {"gzip;a, chunked", KIV_TE_MALFORMED},
  };
  // Empty list items are skipped, so " ,chunked, " is plain chunked, but "," names no coding and
  // is malformed. A comma or an escaped quote inside a quoted parameter does not end the item, and
  // an open quote spoils the whole value.
  for (const Row &r : rows) EXPECT_EQ(kiv_transfer_coding(r.value), r.want) << "[" << r.value << "]";
}

// The syntax of a Host value apart from any request. An empty value and an empty port pass, ports
// go up to 65535, a percent sign needs two hex digits ("h%2e" but not "h%2"), and a bracket must
// be closed with nothing but a port after it.
TEST(KivHttp1Shared, HostValues) {
  struct Row {
    const char *value;
    int valid;
  } rows[] = {
      {"", 1},
      {"h.example", 1},
      {"h.example:8080", 1},
      {"h.example:", 1},
      {"127.0.0.1:65535", 1},
      {"[::1]", 1},
      {"[fe80::1%25eth0]:80", 1},
      {"xn--bcher-kva.example", 1},
      {"a-b_c~d!$&'()*+,;=", 1},
      {"h%2e", 1},
      {"h%2", 0},
      {"h.example:65536", 0},
      {"h.example:123456", 0},
      {"h.example:-1", 0},
      {"h.example:80:80", 0},
      {"h.example/", 0},
      {"h example", 0},
      {"u@h.example", 0},
      {"h<x>", 0},
      {"[::1", 0},
      {"[::1]x", 0},
      {"[]", 0},
      {"[::1/8]", 0},
      {"caf\xc3\xa9.example", 0},
  };
  for (const Row &r : rows) EXPECT_EQ(kiv_host_value_valid(r.value), r.valid) << "[" << r.value << "]";
}

// The answer for the value before is kept: each value in turn, of the same length as the one
// before and a byte apart, or longer than what is kept, gets its own answer, never the last one.
TEST(KivHttp1Shared, HostValuesOneAfterAnother) {
  // 200 letters serve as the value longer than what is kept. The rows add "/" and ":99999" to it,
  // so an answer based on a shortened comparison would be wrong.
  const std::string long_name(200, 'a');
  struct Row {
    std::string value;
    int valid;
  } rows[] = {
      {"h.example:8080", 1},
      {"h.example:8080", 1},
      {"h.example:808x", 0},
      {"h.example:8080", 1},
      {"h.example:80800", 0},
      {"h.example:80/0", 0},
      {"h.example:8080", 1},
      {"h.examplf:8080", 1},
      {"h.example:8080", 1},
      {"[::1]:8080", 1},
      {"[::1]x8080", 0},
      {"[::1]:8080", 1},
      {"[::1", 0},  // the start of the value before
      {"h.example", 1},
      {std::string("h.example\0", 10), 1},  // read as a C string: the NUL ends it
      {long_name, 1},
      {long_name + "/", 0},
      {long_name, 1},
      {long_name + ":99999", 0},
      {"", 1},
      {"h.example:8080", 1},
      {"h.exam le:8080", 0},
  };
  // The order of the rows is the test: each answer is asked right after the one before it.
  // "h.example:8080" returns several times with different neighbours, such as "h.example:80800",
  // which has the same beginning but a port above 65535.
  for (const Row &r : rows) EXPECT_EQ(kiv_host_value_valid(r.value.c_str()), r.valid) << "[" << r.value << "]";
}

// The scan reads eight bytes at a time: each byte is tried at every place of a word, in lines
// shorter and longer than one word, so a byte the word test misses shows as a wrong answer.
TEST(KivHttp1Shared, ControlBytesAtEveryPlace) {
  struct Row {
    // Unsigned, so that 0x80 to 0xff keep their values. Those bytes must be accepted, and a signed
    // comparison in the scan would take them for negative and thus below 0x20.
    unsigned char byte;
    int with_tab;  // answer when a tab is allowed
    int without_tab;
  } rows[] = {
      {0x01, 1, 1}, {'\t', 0, 1}, {'\r', 1, 1}, {'\n', 1, 1}, {0x1f, 1, 1}, {0x7f, 1, 1},
      {0x20, 0, 0}, {0x7e, 0, 0}, {0x80, 0, 0}, {0x9f, 0, 0}, {0xa0, 0, 0}, {0xff, 0, 0},
  };
  // The lengths lie below, at and above multiples of eight: 7, 8 and 9 around one word, 23 for two
  // words and a rest of seven, 40 for five whole words.
  for (const Row &r : rows)
    for (size_t len : {1u, 7u, 8u, 9u, 16u, 23u, 40u})
      for (size_t at = 0; at < len; ++at) {
        std::string line(len, 'a');
        // The other bytes are all 'a', so the answer depends on this one byte and its place.
        line[at] = static_cast<char>(r.byte);
        EXPECT_EQ(kiv_has_control_byte(line.c_str(), true), r.with_tab) << int(r.byte) << " at " << at << "/" << len;
        EXPECT_EQ(kiv_has_control_byte(line.c_str(), false), r.without_tab) << int(r.byte) << " at " << at << "/" << len;
      }
  EXPECT_EQ(kiv_has_control_byte("", false), 0);
  // Only the text up to its end counts: a control byte after the NUL is not the line's.
  const char tail[] = "abcdefgh\0\x01" "bcdefgh";
  // The NUL is at index 8 and the 0x01 at index 9, inside the same eight-byte word, so a scan that
  // tests the word as a whole must still stop at the NUL. The literal is split in two because the
  // hex escape would otherwise swallow the letters after it.
  EXPECT_EQ(kiv_has_control_byte(tail, false), 0);
}

// Calls get_proxy_protocol_line directly for each line, then once goes through the whole head on a
// port set to the PROXY protocol. Both the accepted and the refused lines are checked for what
// they leave on the connection.
TEST(KivHttp1Proxy, ProxyLines) {
  struct Row {
    const char *line;
    int result;
  } rows[] = {
      {"PROXY TCP4 192.0.2.1 192.0.2.2 40000 80", 2},
      {"PROXY TCP6 ::1 ::1 40000 80", -2},
      {"PROXY TCP4 192.0.2.1 192.0.2.2 0 80", -2},
      {"PROXY TCP4 192.0.2.1 192.0.2.2 40000 65536", -2},
      {"PROXY TCP4 example.org 192.0.2.2 40000 80", -2},
      {"proxy TCP4 192.0.2.1 192.0.2.2 40000 80", -2},
      {"PROXY TCP4 192.0.2.1 192.0.2.2 40000", -2},
  };
  for (const Row &row : rows) {
    Slot s(32768);
    s.feed(std::string(row.line) + "\r\n");
    const int r = get_proxy_protocol_line(s.c());
    EXPECT_EQ(r, row.result) << row.line;
    if (r == 2) {
      // A missing record would make the lines below read through a null pointer, so the test stops
      // here.
      ASSERT_NE(kiv_rare_of(s.c()).fwd, nullptr) << row.line;
      EXPECT_STREQ(kiv_rare_of(s.c()).fwd->proxy_protocol_sa.addrstr, "192.0.2.1");
      EXPECT_EQ(kiv_rare_of(s.c()).fwd->proxy_protocol_sa.port, 40000);
      EXPECT_EQ(kiv_rare_of(s.c()).fwd->proxy_protocol_sa.family, AF_INET) << "subnet checks need the binary address";
      in_addr want{};
      ASSERT_EQ(inet_pton(AF_INET, "192.0.2.1", &want), 1);
      // The text address alone would not be enough: the binary form has to be filled in too, and
      // it is compared with what inet_pton gives for the same text, both in network byte order.
      EXPECT_EQ(kiv_rare_of(s.c()).fwd->proxy_protocol_sa.sa.sin.sin_addr.s_addr, want.s_addr);
      EXPECT_EQ(s.c()->proxy_protocol_received, 1);
    } else {
      EXPECT_EQ(s.c()->http_status, 400) << "a refused PROXY line is answered 400: " << row.line;
      EXPECT_EQ(kiv_rare_of(s.c()).fwd, nullptr) << "a refused PROXY line keeps no forwarded addresses: " << row.line;
    }
  }
  Slot s;
  // The port entry tells the parser to expect a PROXY line before the request. The blank line in
  // front of it is skipped, and one call then takes both the PROXY line and the request head.
  s.sys->port_info[8080] = OV_PORT_PROXY_PROTOCOL;
  s.feed("\r\nPROXY TCP4 192.0.2.1 192.0.2.2 40000 80\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(kiv_http1_parse_head(s.c()), 2) << s.err();
  EXPECT_EQ(s.c()->proxy_protocol_received, 1);
}

// The addresses a PROXY line names live in the connection's rare record: without memory for it
// the line is refused with a 500 for the log and the result that closes the connection without a
// reply (KivHttp1Intake.RefusedProxyLineEndsTheConnection), and the connection takes no address
// it could not keep.
TEST(KivHttp1Proxy, ProxyLineWithoutMemoryForItsRecordIsRefused) {
  if (!kivtest::refuse_rare_makes(0)) GTEST_SKIP() << "the release build has no allocation seam";
  Slot s(32768);
  s.feed("PROXY TCP4 192.0.2.1 192.0.2.2 40000 80\r\n");
  // Copied into a string, so the comparison at the end has the old address even if the
  // connection's own text were overwritten.
  const std::string before = kiv_cli_remote(s.c()).addrstr;
  // The refusal is armed after the Slot is built and fed, so it is spent on the record made for
  // the PROXY line and not during the setup.
  kivtest::refuse_rare_makes(1);
  EXPECT_LT(get_proxy_protocol_line(s.c()), 0);
  // The counter at 0 proves that the one refusal was used up. Without this the line could have
  // failed for another reason and the test would pass for nothing.
  EXPECT_EQ(kivtest::rare_refusals_left(), 0) << "the record was never asked for";
  kivtest::refuse_rare_makes(0);
  EXPECT_EQ(s.c()->http_status, 500);
  EXPECT_EQ(s.c()->proxy_protocol_received, 0);
  // The failed attempt leaves no half-made record, and the received mark stays 0, so later code
  // does not look for forwarded addresses that are not there.
  EXPECT_EQ(s.c()->rare, nullptr);
  EXPECT_EQ(kiv_cli_remote(s.c()).addrstr, before) << "the connection took the line's address";
}

// The forwarded client address is taken only from the proxies listed after the header name.
TEST(KivHttp1Forwarded, OnlyTrustedProxiesSetTheClientAddress) {
  struct Row {
    const char *what;
    std::vector<std::string> rpaf;
    const char *peer;
    bool proxy_line;
    const char *header;
    const char *remote;  // remote_sa text after the header check
  } rows[] = {
      {"listed proxy", {"X-Forwarded-For", "10.1.2.3"}, "10.1.2.3", false, "X-Forwarded-For: 203.0.113.5, 10.9.9.9", "203.0.113.5"},
      {"listed subnet", {"X-Forwarded-For", "10.0.0.0/8"}, "10.7.7.7", false, "X-Forwarded-For: 203.0.113.5", "203.0.113.5"},
      {"unlisted peer", {"X-Forwarded-For", "10.1.2.3"}, "198.51.100.9", false, "X-Forwarded-For: 203.0.113.5", "198.51.100.9"},
      {"no proxies listed", {"X-Forwarded-For"}, "10.1.2.3", false, "X-Forwarded-For: 203.0.113.5", "10.1.2.3"},
      {"PROXY line wins", {"X-Forwarded-For", "10.1.2.3"}, "10.1.2.3", true, "X-Forwarded-For: 203.0.113.5", "10.1.2.3"},
      {"own header", {"X-Real-IP", "10.1.2.3"}, "10.1.2.3", false, "X-Real-IP: 203.0.113.6", "203.0.113.6"},
      {"own header, name case", {"X-Real-IP", "10.1.2.3"}, "10.1.2.3", false, "x-real-ip: 203.0.113.6", "10.1.2.3"},
      {"own header, unlisted", {"X-Real-IP", "10.1.2.3"}, "10.1.2.4", false, "X-Real-IP: 203.0.113.6", "10.1.2.4"},
  };
  for (const Row &row : rows) {
    Slot s;
    s.rpaf(row.rpaf);
    s.peer(row.peer);
    // The mark is set directly, which stands for a PROXY line read earlier on the connection; the
    // header then has no effect even though the peer is listed.
    if (row.proxy_line) s.c()->proxy_protocol_received = 1;
    s.feed(std::string("GET / HTTP/1.1\r\nHost: h\r\n") + row.header + "\r\n\r\n");
    ASSERT_EQ(kiv_http1_parse_head(s.c()), 2) << row.what;
    _check_rpaf_header(s.c());
    EXPECT_STREQ(kiv_cli_remote(s.c()).addrstr, row.remote) << row.what;
    // The connection and the packet each hold a client address, and both must change or stay
    // together.
    EXPECT_STREQ(s.r()->remote_sa.addrstr, row.remote) << row.what << " (packet)";
    // The rows where the peer's address stays are the ones whose header was not used, so the
    // expected text itself selects them.
    if (std::string(row.remote) == row.peer) {
      EXPECT_EQ(kiv_cli_xff(s.c()), nullptr) << row.what << ": untrusted X-Forwarded-For is not the client";
    }
    // The next request's trust check still sees the TCP peer.
    EXPECT_STREQ(kiv_cli_direct_remote(s.c()).addrstr, row.peer) << row.what;
  }
}

}  // namespace

// One line from the ring: whole lines before the ring's end are taken in one step, and every
// other shape (a line that wraps, runs to the buffer's limit, holds a NUL, may be continued or
// has no end yet) by the byte rule; both give the same answer.
TEST(KivHttp1Ring, GetlineTable) {
  // FOLD joins a following line that begins with white space. A complete line that is the last of
  // the bytes therefore gives 0, since its continuation may still come; without the flag it gives
  // 2. A blank line is final either way. STRICT refuses a NUL that would otherwise be read as a
  // space.
  constexpr int F = KIV_LINE_FOLD, S = KIV_LINE_STRICT;
  struct Row {
    const char *name;
    int start;  // ring offset of the line (ring of 64 bytes)
    std::string bytes;
    int mode;
    // The room must hold the text, the CR and a closing NUL: "abcdefg" needs 7 + 1 + 1 = 9 bytes.
    // With 8 the call gives -1, although the text without the CR would fit.
    int size;  // the caller's buffer
    int code;
    std::string text;
    int left;  // unconsumed bytes after the call
  } rows[] = {
      {"plain line", 0, "Host: h\r\nX: 1\r\n", F | S, 128, 2, "Host: h", 6},
      {"bare LF", 0, "Host: h\nX", F, 128, 2, "Host: h", 1},
      {"trailing white space cut", 0, "A: b \t\r\nX", 0, 128, 2, "A: b", 1},
      {"blank line", 0, "\r\nGET", F | S, 128, 1, "", 3},
      {"blank line last of the bytes", 0, "\r\n", F | S, 128, 1, "", 0},
      {"no newline yet", 0, "Host: h", F, 128, 0, "Host: h", 7},
      {"last line may go on", 0, "Host: h\r\n", F, 128, 0, "Host: h", 9},
      {"last line without folding", 0, "Host: h\r\n", 0, 128, 2, "Host: h", 0},
      {"folded line joined", 0, "A: b\r\n c\r\nX", F, 128, 2, "A: b c", 1},
      {"continuation ignored without folding", 0, "A: b\r\n c\r\n", 0, 128, 2, "A: b", 4},
      {"line wraps the ring end", 56, "Host: wrapped\r\nX", F | S, 128, 2, "Host: wrapped", 1},
      {"newline is the ring's last byte", 55, "Host: h\r\nX", F, 128, 2, "Host: h", 1},
      {"NUL read as a space", 0, std::string("A: b\0c\r\nX", 9), F, 128, 2, "A: b c", 1},
      {"NUL refused when strict", 0, std::string("A: b\0c\r\nX", 9), F | S, 128, -3, "", 9},
      {"line just fits the buffer", 0, "abcdefg\r\nX", 0, 9, 2, "abcdefg", 1},
      {"CR and text fill the buffer", 0, "abcdefg\r\nX", 0, 8, -1, "abcdefg", 10},
      {"line too long", 0, "abcdefghij\nX", 0, 8, -1, "abcdefg", 12},
  };
  for (const Row &r : rows) {
    http1_test::Slot s(64);
    // The offset decides the shape in memory: from 56 the line "Host: wrapped" breaks after eight
    // bytes, and from 55 the nine bytes of "Host: h" with its line end finish exactly on the last
    // place, 63.
    s.start_at(r.start);
    s.feed(r.bytes);
    // The buffer has exactly the size passed on, and it is filled with 'z' so that a missing end
    // mark cannot go unnoticed because of a zero that was there already.
    std::vector<char> buf(static_cast<size_t>(r.size), 'z');
    const int code = cli_rdata_getline(s.c(), buf.data(), r.size, r.mode);
    EXPECT_EQ(code, r.code) << r.name;
    // After -3 the buffer's content is not part of the contract, so it is not compared.
    if (code != -3) {
      EXPECT_EQ(std::string(buf.data()), r.text) << r.name;
    }
    EXPECT_EQ(s.c()->rembyte, r.left) << r.name;
  }
}

// The request line as logged: an absolute URI's user information is cut, the rest kept, and the
// copy ends within the caller's buffer.
TEST(KivHttp1RequestLine, LoggedWithoutUserinfo) {
  // The size includes the closing NUL: 8 leaves seven characters, "GET /ab", and 1 leaves an empty
  // string. In "a@b@host" the cut goes up to the last "@" before the path, while the "@" in "/x@y"
  // lies behind the host and is kept.
  struct Row {
    const char *line;
    int size;
    const char *out;
  } rows[] = {
      {"GET /a?b HTTP/1.1", 64, "GET /a?b HTTP/1.1"},
      {"GET http://u:p@host/x HTTP/1.1", 64, "GET http://host/x HTTP/1.1"},
      {"GET http://a@b@host/x HTTP/1.1", 64, "GET http://host/x HTTP/1.1"},
      {"GET http://host/x@y HTTP/1.1", 64, "GET http://host/x@y HTTP/1.1"},
      {"GET /abcdef HTTP/1.1", 8, "GET /ab"},
      {"GET http://u:p@host/x HTTP/1.1", 12, "GET http://"},
      {"GET /", 1, ""},
  };
  for (const Row &r : rows) {
    char out[64];
    // With 'z' everywhere, a copy that forgets its NUL would give a longer text and fail the
    // comparison.
    std::memset(out, 'z', sizeof out);
    const int n = kiv_rqline_without_userinfo(r.line, out, r.size);
    EXPECT_STREQ(out, r.out) << r.line << " in " << r.size;
    // The return value is the length of what was written, without the NUL and after any cut, not
    // the length the whole line would have needed.
    EXPECT_EQ(n, static_cast<int>(std::strlen(r.out))) << r.line;
  }
}
