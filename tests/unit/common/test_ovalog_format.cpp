// The access-log format language: every directive, status lists, arguments, escapes, growth of
// the log message and the TraceAccessLog suffix.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "kivc.h"
#include "ovalog.h"
#include "ovconfig.h"
#include "ovlog.h"
#include "skbuf.h"
#include "test_ovalog_util.h"

using alogtest::LogMsg;
using alogtest::Reply;
using alogtest::Req;

namespace {

// These tests call the formatter directly: expand() hands a format and a request to
// convert_format_string and returns the text it appended, with no log files or buffers involved.
// What a directive prints comes partly from the request and partly from globals, such as the
// status, the reply, the byte counts and the client lookup. SetUp therefore gives those globals
// known values and fills the directive table before the first expansion. A test that points a
// global at a local object relies on the clearing done at its own end or in TearDown. The last
// tests go one layer lower, to put_htlog_str, and one higher, to make_logmsg.
kivc_t *test_client = nullptr;
// The index is ignored, so a test chooses the client by setting the pointer and installing this
// function in _ovalog_get_kivc.
kivc_t *lookup_client(int) { return test_client; }

class AlogFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table connects letters with their handlers, so it has to be ready before a format is
    // expanded.
    init_directive_table();
    ovalog_variant = OVALOG_HANDLER;
    gv_ind = 3;
    gv_http_status = 200;
    gv_http_scheme = 0;
    gv_ohp = nullptr;
    gv_notes = nullptr;
    gv_compress_inbytes = gv_compress_outbytes = 0;
    request_byte = response_byte = 0;
    // The second argument 1 means that no separate 64-bit length is known, which leaves %b to use
    // the reply's own length.
    log_set_content_length64(0, 1);
    log_set_response_source(nullptr);
    _ovalog_get_kivc = nullptr;
    test_client = nullptr;
    _shmc = shm_config_t{};

    req.remote("192.0.2.7").local("127.0.0.1", 8080);
    req.rqline("GET /a/b.html;p=1?x=1 HTTP/1.1");
    req.uri(KIVP_URI_PATH, "/a/b.html").uri(KIVP_URI_QUERY, "x=1").uri(KIVP_URI_PATH_PARAMS, "p=1");
    req.uri(KIVP_URI_USER, "alice");
    req.shdr(KIVP_SHDR_HOST, "www.example.com").shdr(KIVP_SHDR_REFERER, "http://ref/");
    // The cookie text covers the parser's cases: a plain value, blanks around "=" with a quoted
    // value, an empty value, a name without "=" and a quote that is not closed.
    req.shdr(KIVP_SHDR_COOKIE, "a=1; sess = \"q v\" ; c=, d; e=\"open");
    req.dhdr("X-Trace", "t1");
    // The two identifiers appear joined in %g, each as eight hexadecimal digits: 00000012 and
    // 000000AB.
    req.hp->clid = 0x12;
    req.hp->seqno = 0xab;
  }
  void TearDown() override {
    _shmc = shm_config_t{};
    _ovalog_get_kivc = nullptr;
    gv_ohp = nullptr;
    gv_notes = nullptr;
  }

  // Expands a format for the fixture's request; "<fail>" when the expansion failed.
  std::string expand(const char *format, header_t *rhp) {
    // The message starts with 16 bytes, so most expansions have to enlarge it. Its address is
    // passed because growing may replace the message.
    LogMsg m(16);
    if (convert_format_string(rhp, format, &m.hp) < 0) return "<fail>";
    return m.text();
  }
  std::string expand(const char *format) { return expand(format, req.hp); }

  Req req;
};

struct DirectiveCase {
  const char *format;
  int status;
  const char *expected;
};

class AlogDirective : public AlogFormat, public ::testing::WithParamInterface<DirectiveCase> {};

TEST_P(AlogDirective, PrintsWhatTheDirectiveTableSays) {
  const DirectiveCase &c = GetParam();
  // The status is taken from this global and not from a reply, so a row can pair any status with
  // the same request.
  gv_http_status = c.status;
  EXPECT_EQ(expand(c.format), c.expected) << "format \"" << c.format << "\" status " << c.status;
}

// A status list decides whether a directive prints its value or "-". In "%!200,304s" the "!"
// covers only 200, so 304 and 404 both print. Extra closing braces after an argument are skipped.
// An argument that is not closed is no argument: in "%{Referer" the brace is dropped, R is taken
// as the directive for the request line, and "eferer" follows as text. A letter without a
// directive prints nothing, but a format that ends before its letter fails as a whole.
INSTANTIATE_TEST_SUITE_P(
    Table, AlogDirective,
    ::testing::Values(
        DirectiveCase{"%%", 200, "%"},
        DirectiveCase{"100%%", 200, "100%"},
        DirectiveCase{"%a", 200, "192.0.2.7"},
        DirectiveCase{"%h", 200, "192.0.2.7"},
        DirectiveCase{"%A", 200, "127.0.0.1"},
        DirectiveCase{"%l %f", 200, "- -"},
        DirectiveCase{"%m", 200, "GET"},
        DirectiveCase{"%H", 200, "HTTP/1.1"},
        DirectiveCase{"%U", 200, "/a/b.html;p=1"},
        DirectiveCase{"%q", 200, "?x=1"},
        DirectiveCase{"%r", 200, "GET /a/b.html;p=1?x=1 HTTP/1.1"},
        DirectiveCase{"%R", 200, "GET /a/b.html;p=1?x=1 HTTP/1.1"},
        DirectiveCase{"%u", 200, "alice"},
        DirectiveCase{"%v", 200, "www.example.com"},
        DirectiveCase{"%p", 200, "8080"},
        DirectiveCase{"%g", 200, "00000012000000AB"},
        DirectiveCase{"%S", 200, "http"},
        DirectiveCase{"%c", 200, "-"},
        DirectiveCase{"%J", 200, "-"},
        DirectiveCase{"%z", 200, "-"},
        DirectiveCase{"%{Content-Type}o", 200, "-"},
        DirectiveCase{"%n", 200, "-"},
        DirectiveCase{"%{OVALOG_TEST_UNSET_VAR}e", 200, "-"},
        // status lists
        DirectiveCase{"%s", 404, "404"},
        DirectiveCase{"%>s %<s", 200, "200 200"},
        DirectiveCase{"%0s", 200, "200"},
        DirectiveCase{"%404,500s", 200, "-"},
        DirectiveCase{"%404,500s", 500, "500"},
        DirectiveCase{"%!200s", 200, "-"},
        DirectiveCase{"%!200s", 404, "404"},
        DirectiveCase{"%200,304s", 304, "304"},
        DirectiveCase{"%!200,304s", 200, "-"},
        DirectiveCase{"%!200,304s", 304, "304"},
        DirectiveCase{"%!200,304s", 404, "404"},
        DirectiveCase{"%404{Referer}i", 200, "-"},
        DirectiveCase{"%200{Referer}i", 200, "http://ref/"},
        // arguments
        DirectiveCase{"%{Referer}i", 200, "http://ref/"},
        DirectiveCase{"%{REFERER}i", 200, "http://ref/"},
        DirectiveCase{"%{x-trace}i", 200, "t1"},
        DirectiveCase{"%{X-Missing}i", 200, "-"},
        DirectiveCase{"%{Referer}}}i", 200, "http://ref/"},
        DirectiveCase{"%{Referer", 200, "GET /a/b.html;p=1?x=1 HTTP/1.1eferer"},
        // cookies
        DirectiveCase{"%{a}C", 200, "1"},
        DirectiveCase{"%{A}C", 200, "1"},
        DirectiveCase{"%{sess}C", 200, "q v"},
        DirectiveCase{"%{c}C", 200, "-"},
        DirectiveCase{"%{d}C", 200, "-"},
        DirectiveCase{"%{e}C", 200, "open"},
        DirectiveCase{"%{zz}C", 200, "-"},
        // letters without a directive, and escapes
        DirectiveCase{"a%Zb", 200, "ab"},
        DirectiveCase{"a% b", 200, "ab"},
        DirectiveCase{"a\\nb", 200, "a\nb"},
        DirectiveCase{"a\\tb", 200, "a\tb"},
        DirectiveCase{"a\\\\b", 200, "a\\b"},
        DirectiveCase{"\\\"%s\\\"", 200, "\"200\""},
        DirectiveCase{"a\\qb", 200, "aqb"},
        DirectiveCase{"end\\", 200, "end\\"},
        // a format that ends inside a directive fails
        DirectiveCase{"abc %", 200, "<fail>"},
        DirectiveCase{"%404", 200, "<fail>"},
        DirectiveCase{"%!", 200, "<fail>"},
        DirectiveCase{"%{Referer}", 200, "<fail>"},
        DirectiveCase{"%404,", 200, "<fail>"}));

TEST_F(AlogFormat, DirectivesWithoutARequestPrintTheirDefaults) {
  // The defaults are not uniform: %D, %g and %p print 0, %q and %U print nothing, and the others
  // print "-", including %T although %D gives a number.
  EXPECT_EQ(expand("%a|%A|%D|%g|%H|%i|%m|%p|%q|%r|%R|%T|%u|%U|%v", nullptr), "-|-|0|0|-|-|-|0||-|-|-|-||-");
}

TEST_F(AlogFormat, ABodyPieceLogsAsNoRequest) {
  // Body bytes where a request record would be: offsets and addresses the client chose.
  for (const int type : {HTTP_BODY_CONT, HTTP_BODY_CONT_LAST}) {
    // Filled with 'A', each offset field reads as 0x41414141, far outside this small buffer, so
    // following one would leave the message.
    std::vector<char> piece(OVMSG_HDR_SIZE + sizeof(http_hdr) + 64, 'A');
    auto *hp = reinterpret_cast<header_t *>(piece.data());
    hp->msgtype = type;
    // The lengths agree with the buffer, so the message type is the only sign that this is no
    // request.
    hp->svci.len = static_cast<int>(piece.size() - OVMSG_HDR_SIZE);
    hp->asize = hp->svci.len;
    EXPECT_EQ(expand("%a|%A|%g|%H|%m|%p|%q|%r|%R|%u|%U|%v", hp), "-|-|0|-|-|0||-|-|-||-") << "message type " << type;
  }
}

// One combination of reply, status and the two sources of a body length: the reply's own halves,
// clen and txclii, and the separate 64-bit value.
struct BodyCase {
  bool reply;
  int status;
  int clen;
  bool cl64_valid;
  long long cl64;
  const char *expected;
  int txclii = 0;  // the reply's high half of the length
};

class AlogBodyBytes : public AlogFormat, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(AlogBodyBytes, BodyLengthFollowsStatusAndLengthRules) {
  const BodyCase &c = GetParam();
  Reply reply("HTTP/1.1 200 OK\r\n\r\n", "");
  reply.hp->clen = c.clen;
  reply.hp->txclii = c.txclii;
  gv_ohp = c.reply ? reply.hp : nullptr;
  gv_http_status = c.status;
  // The flag is inverted here: 0 marks the 64-bit length as valid, and it then takes precedence
  // over the reply's halves, as in the row where 5 wins over 99.
  log_set_content_length64(c.cl64, c.cl64_valid ? 0 : 1);
  EXPECT_EQ(expand("%b"), c.expected) << "status " << c.status << " clen " << c.clen;
}

// The low half is read without a sign: -1988100096 becomes 4294967296 - 1988100096 = 2306867200. A
// high half of 1 with a low half of 5 gives 4294967296 + 5 = 4294967301. With both halves at -1
// the whole number is negative and prints "-". A length of zero prints "0" for status 200 but "-"
// for 304.
INSTANTIATE_TEST_SUITE_P(
    Table, AlogBodyBytes,
    ::testing::Values(BodyCase{false, 200, 0, false, 0, "-"},           // no reply
                      BodyCase{true, 200, 0, false, 0, "0"},            // empty 200
                      BodyCase{true, 200, 512, false, 0, "512"},
                      BodyCase{true, 200, 512, true, 6000000000LL, "6000000000"},
                      BodyCase{true, 200, 0, true, 0, "0"},
                      BodyCase{true, 304, 0, false, 0, "-"},            // 304 without body
                      BodyCase{true, 304, 0, true, 0, "-"},
                      BodyCase{true, 404, 120, false, 0, "120"},
                      BodyCase{true, 404, -1, false, 0, "-", -1},       // a negative length
                      BodyCase{true, 206, 99, true, 5, "5"},
                      // Bodies of 2 GiB and more: clen is the low half, txclii the high one.
                      BodyCase{true, 200, -1988100096, false, 0, "2306867200"},
                      BodyCase{true, 206, -1, false, 0, "4294967295"},
                      BodyCase{true, 200, 5, false, 0, "4294967301", 1},
                      BodyCase{true, 404, 0, false, 0, "8589934592", 2}));

TEST_F(AlogFormat, ByteCountsPrintDashForZeroAndResetAfterPrinting) {
  log_set_request_byte(321);
  log_set_response_byte(4096);
  // Each count is set back to zero as it is printed, so the same directive used twice in one
  // format shows "-" the second time.
  EXPECT_EQ(expand("%I %O %I %O"), "321 4096 - -");
  EXPECT_EQ(request_byte, 0);
  EXPECT_EQ(response_byte, 0);
  // A long connection moves more than 4 GiB: the counts print whole, not wrapped.
  log_set_request_byte(4294967296LL + 7);
  log_set_response_byte(6000000000LL);
  EXPECT_EQ(expand("%I %O"), "4294967303 6000000000");
}

TEST_F(AlogFormat, QueryIsEmptyNotDashWithoutOne) {
  // The fixture's request has a query, so a separate one without it is needed. The brackets make
  // the empty result visible.
  Req plain;
  plain.uri(KIVP_URI_PATH, "/x");
  EXPECT_EQ(expand("[%q]", plain.hp), "[]");
}

TEST_F(AlogFormat, RewrittenRequestsLogTheUriAsReceived) {
  // The three slots hold the path, the parameters and the query as received. %U, %q and %r prefer
  // these originals, while %R prints the present request line.
  req.hh->orig_uri[0] = req.put("/old/page");
  req.hh->orig_uri[1] = req.put("v=2");
  req.hh->orig_uri[2] = req.put("y=9");
  req.hh->orig_rqline = req.put("GET /old/page;v=2?y=9 HTTP/1.1");
  EXPECT_EQ(expand("%U %q"), "/old/page;v=2 ?y=9");
  EXPECT_EQ(expand("%r|%R"), "GET /old/page;v=2?y=9 HTTP/1.1|GET /a/b.html;p=1?x=1 HTTP/1.1");
}

TEST_F(AlogFormat, ExplicitPortWinsOverTheLocalPort) {
  // This slot holds the port as a number. It comes before the local port 8080 that the fixture
  // sets and that %p prints otherwise.
  req.hh->uri[KIVP_URI_PORT] = 8443;
  EXPECT_EQ(expand("%p"), "8443");
}

TEST_F(AlogFormat, ControlBytesFromTheClientAreEscaped) {
  Req evil;
  evil.rqline("GET /\x1b[31mred HTTP/1.1");
  // Line breaks and 0x7f come out as a backslash, "x" and two hexadecimal digits, so one request
  // cannot start a second line in the log. The tab is kept as it is.
  evil.dhdr("X-Evil", "a\r\nfake 200 line\tkept\x7f");
  evil.uri(KIVP_URI_PATH, "/p\n");
  EXPECT_EQ(expand("%r", evil.hp), "GET /\\x1b[31mred HTTP/1.1");
  EXPECT_EQ(expand("%{X-Evil}i", evil.hp), "a\\x0d\\x0afake 200 line\tkept\\x7f");
  EXPECT_EQ(expand("%U", evil.hp), "/p\\x0a");
}

TEST_F(AlogFormat, ReplyHeaderLookupReadsOnlyTheHeaderBlock) {
  // Blanks before a value are dropped, and a header without a value prints as empty, not as "-".
  // The name must match whole, so "Content" does not find Content-Type. Neither the status line
  // nor the text after the blank line counts as a header.
  Reply reply("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-Empty:\r\nSet-Cookie:   k=v\r\n\r\n",
              "Body: not-a-header\r\n");
  gv_ohp = reply.hp;
  EXPECT_EQ(expand("%{content-type}o"), "text/html");
  EXPECT_EQ(expand("%{Set-Cookie}o"), "k=v");
  EXPECT_EQ(expand("[%{X-Empty}o]"), "[]");
  EXPECT_EQ(expand("%{Content}o"), "-");
  EXPECT_EQ(expand("%{Body}o"), "-");
  EXPECT_EQ(expand("%{HTTP/1.1 200 OK}o"), "-");
}

// A static reply's message holds its head only; the body (sent from the file) is counted in the
// length halves. Its header fields are found all the same, whatever the body's size.
TEST_F(AlogFormat, ReplyHeaderLookupOfAHeadWhoseBodyIsElsewhere) {
  Reply reply("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Last: z\r\n\r\n", "");
  gv_ohp = reply.hp;
  // The message holds no body, so these lengths say nothing about how many bytes are in memory. A
  // search that used them to find the end of the head would go wrong; the last pair alone means
  // 4294967297 bytes.
  const struct {
    int32_t clen, txclii;
  } lengths[] = {{10, 0}, {1000000, 0}, {-1988100096, 0}, {1, 1}};
  for (const auto &l : lengths) {
    reply.hp->clen = l.clen;
    reply.hp->txclii = l.txclii;
    EXPECT_EQ(expand("%{Content-Type}o %{X-Last}o"), "text/plain z") << "clen " << l.clen << " txclii " << l.txclii;
  }
}

TEST_F(AlogFormat, LongReplyHeaderValueIsNotCut) {
  // 5000 bytes are more than one growth step of the log message, so the value must be neither cut
  // to a fixed size nor limited to a single step.
  const std::string longv(5000, 'v');
  Reply reply("HTTP/1.1 200 OK\r\nX-Long: " + longv + "\r\n\r\n", "");
  gv_ohp = reply.hp;
  EXPECT_EQ(expand("%{X-Long}o"), longv);
}

TEST_F(AlogFormat, JavaEngineIdentifiersComeFromType11Replies) {
  Reply reply("HTTP/1.1 200 OK\r\n\r\n", "");
  // Only replies of this type carry the two identifiers, in clid and seqno. With type 2 the same
  // fields are still filled, yet the directive prints "-".
  reply.hp->type = 11;
  reply.hp->clid = 5;
  reply.hp->seqno = 9;
  gv_ohp = reply.hp;
  EXPECT_EQ(expand("%{ZSVCid}J %{ZSVReqSeq}J"), "5 9");
  reply.hp->type = 2;
  EXPECT_EQ(expand("%{ZSVCid}J"), "-");
}

TEST_F(AlogFormat, CompressionShowsAfterBeforeAndSaving) {
  Reply reply("HTTP/1.1 200 OK\r\n\r\n", "");
  gv_ohp = reply.hp;
  gv_compress_inbytes = 1000;
  gv_compress_outbytes = 333;
  // The saving is 667 of 1000 and the percentage is cut, not rounded, to 66.
  EXPECT_EQ(expand("%z"), "333//1000(66%)");
  // The counts are still set here, but a 304 without a body has nothing to compress, so they are
  // not shown. An output count of zero hides them as well.
  gv_http_status = 304;  // no body and clen 0
  EXPECT_EQ(expand("%z"), "-");
  gv_http_status = 200;
  gv_compress_outbytes = 0;
  EXPECT_EQ(expand("%z"), "-");
}

// Every field that prints a byte count, each with a count past 4 GiB (and one just past 2 GiB):
// the whole 64-bit number, never its low 32 bits or a negative one.
TEST_F(AlogFormat, EveryByteCountFieldPrintsCountsPast4GiBWhole) {
  struct Row {
    const char *format;
    int64_t a, b;  // %b: the reply's length; %I / %O: the count; %z: bytes after, before
    const char *expected;
  };
  const Row rows[] = {
      {"%b", 2147483648LL, 0, "2147483648"},
      {"%b", 6000000000LL, 0, "6000000000"},
      {"%I", 2147483648LL, 0, "2147483648"},
      {"%I", 4294967296LL + 7, 0, "4294967303"},
      {"%O", 2147483648LL, 0, "2147483648"},
      {"%O", 6000000000LL, 0, "6000000000"},
      {"%z", 2147483648LL, 4294967296LL, "2147483648//4294967296(50%)"},
      {"%z", 3000000000LL, 6000000000LL, "3000000000//6000000000(50%)"},
  };
  for (const Row &r : rows) {
    Reply reply("HTTP/1.1 200 OK\r\n\r\n", "");
    const int64_t len = r.format[1] == 'b' ? r.a : 1;
    // The cast through an unsigned type keeps the low 32 bits: 6000000000 is split into a high
    // half of 1 and a low half of 1705032704, while 2147483648 becomes a negative clen with a high
    // half of 0.
    reply.hp->clen = static_cast<int32_t>(static_cast<uint32_t>(len));
    reply.hp->txclii = static_cast<int32_t>(len >> 32);
    gv_ohp = reply.hp;
    gv_http_status = 200;
    // Each row sets its own count and puts zero into the others, so a value left over from the row
    // before cannot make a row pass.
    log_set_request_byte(r.format[1] == 'I' ? r.a : 0);
    log_set_response_byte(r.format[1] == 'O' ? r.a : 0);
    gv_compress_outbytes = r.format[1] == 'z' ? r.a : 0;
    gv_compress_inbytes = r.format[1] == 'z' ? r.b : 0;
    EXPECT_EQ(expand(r.format), r.expected) << r.format << " " << r.a;
    // The reply ends with this pass of the loop, so the global must not keep pointing at it.
    gv_ohp = nullptr;
  }
}

TEST_F(AlogFormat, NotesAreLookedUpWithTheKeyInLowerCase) {
  SKBUF *skb = skbcreate(4096);
  ASSERT_NE(skb, nullptr);
  // The key is stored twice to show that the first value wins. "Color" in the format finds it
  // because the argument is changed to lower case before the search; a key stored with capitals
  // would not be found that way.
  ASSERT_EQ(skbput(skb, "color", "blue"), 1);
  ASSERT_EQ(skbput(skb, "color", "red"), 1);
  // Notes are passed as a message whose content follows the header, so the pointer is set one
  // header before the buffer, and stepping over the header arrives at skb.
  gv_notes = reinterpret_cast<header_t *>(skb) - 1;
  EXPECT_EQ(expand("%{Color}n %{shape}n"), "blue -");
  // The global is cleared before the buffer is freed, so it does not point at released memory even
  // for a moment.
  gv_notes = nullptr;
  skbfree(skb);
}

TEST_F(AlogFormat, ResponseSourceAndEnvironment) {
  log_set_response_source("sf/dc");
  setenv("OVALOG_TEST_ENV", "on", 1);
  EXPECT_EQ(expand("%c %{OVALOG_TEST_ENV}e"), "sf/dc on");
  unsetenv("OVALOG_TEST_ENV");
}

TEST_F(AlogFormat, TimesUseTheDefaultLayoutOrTheGivenStrftimeFormat) {
  // %t and %d share a layout, with %d adding three digits of milliseconds. The patterns check only
  // the shape, since the real clock is used here.
  const std::string t = expand("%t");
  EXPECT_TRUE(std::regex_match(t, std::regex(R"(\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\])"))) << t;
  const std::string d = expand("%d");
  EXPECT_TRUE(std::regex_match(d, std::regex(R"(\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d\.\d{3} [+-]\d{4}\])"))) << d;
  const time_t now = time(nullptr);
  struct tm lt;
  localtime_r(&now, &lt);
  const std::string year = std::to_string(lt.tm_year + 1900);
  EXPECT_EQ(expand("%{%Y}t"), year);
  // Two different arguments within one format and one second: text kept from the first must not be
  // used again for the second.
  EXPECT_EQ(expand("%{%Y}t|%{%Y!}t"), year + "|" + year + "!") << "a changed argument must format again";
}

// The default time text is made once per clock second: a request in the same second reads the
// same text, the next second a new one, whatever came between.
TEST_F(AlogFormat, TimeTextFollowsTheClockSecond) {
  time_t clock = 1700000000;  // 14/Nov/2023:22:13:20 UTC
  // Times are now read from this variable, so the test moves the clock by assigning to it. The
  // variable is local, which is why the pointer is taken back before the function returns.
  ovlog_set_time_ptr(&clock);
  const char *old = getenv("TZ");
  // The text is copied because setenv may invalidate what getenv returned. Afterwards "old" serves
  // only to tell an unset variable from an empty one.
  const std::string saved = old != nullptr ? old : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  struct Step {
    time_t at;
    const char *format;
    const char *want;
  };
  // Custom formats are placed between the default ones to show that they do not disturb the kept
  // text. At 1700000061, 61 seconds after the start, the custom format runs first, and %t must
  // still make new text for 22:14:21. The last step goes backwards, so the comparison has to be
  // for a different second and not for a later one.
  const Step steps[] = {
      {1700000000, "%t", "[14/Nov/2023:22:13:20 +0000]"},
      {1700000000, "%t", "[14/Nov/2023:22:13:20 +0000]"},
      {1700000000, "%{%H:%M:%S}t", "22:13:20"},
      {1700000000, "%t", "[14/Nov/2023:22:13:20 +0000]"},
      {1700000001, "%t", "[14/Nov/2023:22:13:21 +0000]"},
      {1700000061, "%{%H:%M:%S}t", "22:14:21"},
      {1700000061, "%t", "[14/Nov/2023:22:14:21 +0000]"},
      {1699999999, "%t", "[14/Nov/2023:22:13:19 +0000]"},  // the clock set back
  };
  for (const Step &k : steps) {
    clock = k.at;
    EXPECT_EQ(expand(k.format), k.want) << k.at << " " << k.format;
  }
  ovlog_set_time_ptr(nullptr);
  if (old != nullptr) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST_F(AlogFormat, TimeOffsetMatchesTheZone) {
  const char *old = getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  // In this notation the sign is the reverse of the printed one: "-5:30" lies east and prints
  // +0530, while "XST3" lies three hours west and prints -0300. tzset makes the change take
  // effect.
  setenv("TZ", "XST-5:30", 1);  // 5 h 30 min east of UTC, no daylight saving
  tzset();
  const std::string t = expand("%t");
  EXPECT_NE(t.find(" +0530]"), std::string::npos) << t;
  setenv("TZ", "XST3", 1);
  tzset();
  const std::string t2 = expand("%t");
  EXPECT_NE(t2.find(" -0300]"), std::string::npos) << t2;
  if (old != nullptr) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST_F(AlogFormat, DurationsCountFromTheRequestTimes) {
  // %T counts whole seconds from rqtime, and %D counts milliseconds from rqtimeval. The two are
  // set to different ages, 3 and 2 seconds, so mixing them up would show.
  req.hh->rqtime = static_cast<int32_t>(ovlog_clock() - 3);
  gettimeofday(&req.hh->rqtimeval, nullptr);
  req.hh->rqtimeval.tv_sec -= 2;
  EXPECT_EQ(expand("%T"), "3");
  const int ms = std::atoi(expand("%D").c_str());
  EXPECT_GE(ms, 2000);
  // The upper limit leaves almost a second for a slow machine between setting the time and
  // expanding the format.
  EXPECT_LT(ms, 3000);
}

// A TLS session with a fixed protocol and cipher, without a handshake.
struct TlsSession {
  // The session is put together by hand and attached to the connection, so the protocol and cipher
  // can be read without any traffic. The cipher is looked up in the connection's own list; a name
  // that is not there leaves the session without one.
  TlsSession(int version, const char *cipher_name) {
    ctx = SSL_CTX_new(TLS_server_method());
    ssl = SSL_new(ctx);
    SSL_SESSION *sess = SSL_SESSION_new();
    SSL_SESSION_set_protocol_version(sess, version);
    STACK_OF(SSL_CIPHER) *ciphers = SSL_get_ciphers(ssl);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); i++) {
      const SSL_CIPHER *c = sk_SSL_CIPHER_value(ciphers, i);
      if (strcmp(SSL_CIPHER_get_name(c), cipher_name) == 0) SSL_SESSION_set_cipher(sess, c);
    }
    SSL_set_session(ssl, sess);
    // SSL_set_session takes its own reference, so the one from SSL_SESSION_new is given up here
    // and the session lives on with the connection.
    SSL_SESSION_free(sess);
  }
  ~TlsSession() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  SSL_CTX *ctx;
  SSL *ssl;
};

TEST_F(AlogFormat, TlsDirectiveNamesProtocolAndCipher) {
  TlsSession tls(TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256");
  kivc_t client{};
  client.clitype = KIVC_CLITYPE_TLS;
  client.ssl = tls.ssl;
  test_client = &client;
  _ovalog_get_kivc = lookup_client;
  EXPECT_EQ(expand("%{ssl_protocol}x"), "TLSv1.3");
  EXPECT_EQ(expand("%{ssl_cipher}x"), "TLS_AES_128_GCM_SHA256");
  // An argument that is not known prints "?", which keeps it apart from the "-" for a connection
  // without TLS.
  EXPECT_EQ(expand("%{other}x"), "?");
  // The TLS object is still attached, so this shows that the client type decides and not the
  // presence of ssl.
  client.clitype = 0;
  EXPECT_EQ(expand("%{ssl_protocol}x"), "-") << "a plain connection prints -";
}

TEST_F(AlogFormat, TlsProtocolNames) {
  const std::pair<int, const char *> rows[] = {
      {TLS1_VERSION, "TLSv1"}, {TLS1_1_VERSION, "TLSv1.1"}, {TLS1_2_VERSION, "TLSv1.2"}, {0x0300, "SSLv3"}};
  for (const auto &[version, name] : rows) {
    // The cipher stays the same for all versions because only the protocol name is read. The
    // client and its session last for one pass of the loop, and the next pass sets the pointer
    // again.
    TlsSession tls(version, "TLS_AES_128_GCM_SHA256");
    kivc_t client{};
    client.clitype = KIVC_CLITYPE_TLS;
    client.ssl = tls.ssl;
    test_client = &client;
    _ovalog_get_kivc = lookup_client;
    EXPECT_EQ(expand("%{ssl_protocol}x"), name) << "version " << version;
  }
}

TEST_F(AlogFormat, ScriptServerAndLibraryVariantsDifferInThreeLetters) {
  Reply reply("HTTP/1.1 200 OK\r\n\r\n", "");
  gv_ohp = reply.hp;
  gv_compress_inbytes = 100;
  gv_compress_outbytes = 50;
  gv_http_scheme = 1;
  // The handler prints the real scheme and the compression. The script server always prints http
  // and leaves the TLS directive empty, and the library variant also gives up the compression and
  // prints "-".
  EXPECT_EQ(expand("%S %z"), "https 50//100(50%)");
  ovalog_variant = OVALOG_SCRIPT_SERVER;
  EXPECT_EQ(expand("%S %z [%{ssl_protocol}x]"), "http 50//100(50%) []");
  ovalog_variant = OVALOG_NORTLIB;
  EXPECT_EQ(expand("%S %z [%{ssl_protocol}x]"), "http - []");
}

TEST_F(AlogFormat, MessageGrowsInSteps) {
  LogMsg m(16);
  const std::string chunk(3000, 'x');
  // A length of 0 means that the text is measured up to its zero byte. The result is the offset at
  // which the text was placed: 0 here and 2 for the next call.
  ASSERT_EQ(put_htlog_str(&m.hp, "ab", 0), 0);
  EXPECT_EQ(put_htlog_str(&m.hp, chunk.data(), 3000), 2);
  EXPECT_EQ(m.hp->svci.len, 3002);
  // Growing reserves the needed length plus 2048 bytes, so 3002 becomes 5050. The zero byte after
  // the text is not counted in svci.len.
  EXPECT_EQ(m.hp->asize, 3002 + 2048);
  EXPECT_EQ(reinterpret_cast<char *>(m.hp + 1)[3002], '\0');
  EXPECT_EQ(m.text(), "ab" + chunk);
}

TEST_F(AlogFormat, AppendRefusesMissingArguments) {
  LogMsg m;
  header_t *none = nullptr;
  EXPECT_EQ(put_htlog_str(nullptr, "a", 1), -1);
  EXPECT_EQ(put_htlog_str(&none, "a", 1), -1);
  EXPECT_EQ(put_htlog_str(&m.hp, nullptr, 1), -1);
  EXPECT_EQ(put_htlog_str(&m.hp, "a", -1), -1);
  // A refused call must leave the message as it was, so its length is still zero after the calls
  // that were given a valid message.
  EXPECT_EQ(m.hp->svci.len, 0);
}

TEST_F(AlogFormat, TraceSuffixOnlyOnAccessLogRecords) {
  auto node = std::make_unique<node_info_t>();
  _shmc.node = node.get();
  LogMsg m;
  // The last argument is 0 for an access-log record and 1 for an error-log record. The result is
  // the record's length including the newline: "200" gives 4.
  EXPECT_EQ(make_logmsg(req.hp, "%s", &m.hp, 0), 4);
  EXPECT_EQ(m.text(), "200\n");
  node->trace_accesslog = 1;
  // Records are appended, so the message is emptied between the calls to let each check see one
  // record.
  m.clear();
  EXPECT_EQ(make_logmsg(req.hp, "%s", &m.hp, 0), 7);
  EXPECT_EQ(m.text(), "200 ab\n");
  m.clear();
  // Without a request the suffix is still printed, with 0 as its number, so the record has the
  // same number of fields.
  EXPECT_EQ(make_logmsg(nullptr, "%s", &m.hp, 0), 6);
  EXPECT_EQ(m.text(), "200 0\n");
  m.clear();
  EXPECT_EQ(make_logmsg(req.hp, "%s", &m.hp, 1), 4);
  EXPECT_EQ(m.text(), "200\n") << "error-log records never carry the sequence number";
  m.clear();
  // A failed expansion is passed on as -1 and not turned into a shorter record.
  EXPECT_EQ(make_logmsg(req.hp, "%s %", &m.hp, 0), -1);
}

}  // namespace
