// The back end's response as the proxy reads it: the end of the header, the status line, the
// fields and the framing they announce, the chunked decoder, the client's rebuilt header, and the
// TTL line of the DNS lookup.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>
#include <string>

#include "ovmem.h"
#include "rproxy/kiv_rproxy.h"

namespace {

// Runs the proxy's response code without a socket: bytes are laid into a context's read_buf as if
// one read had delivered them, and the functions under test are then called directly. Ctx ties a
// zeroed configuration to a context and gives the context back at the end. A header has to be
// collected to its end before it is parsed, which header() does in that order, while decode()
// further down feeds chunked bodies read by read. The parsing state lives in the context, so input
// may be split anywhere. The tests near the end also work on the process-wide stock of spare
// contexts.
struct Ctx {
  std::unique_ptr<reverse_proxy_info_t> rp = std::make_unique<reverse_proxy_info_t>();
  reverse_proxy_context *x = nullptr;
  Ctx() {
    std::memset(rp.get(), 0, sizeof(reverse_proxy_info_t));
    // The context keeps this pointer and does not copy the settings, so a test may still fill in
    // rewrite pairs through rp after construction and the code under test sees them.
    x = rproxy_make_new_ctx(rp.get());
  }
  // The destructor body runs before the members are destroyed, so the configuration the context
  // points to is still alive while the context is reset.
  ~Ctx() { rproxy_reset_context(x); }
  // Bytes as one read leaves them in read_buf.
  void read(const std::string &bytes) {
    // Each call overwrites the buffer from its start, so whatever the previous read left
    // unconsumed is gone. The length is not checked here: bytes must fit read_buf, and the largest
    // header used below has 16384.
    std::memcpy(x->read_buf, bytes.data(), bytes.size());
    x->read_buf_len = static_cast<int>(bytes.size());
  }
  std::string rest() const { return std::string(x->read_buf, static_cast<size_t>(x->read_buf_len)); }
  // Collects and parses a whole header: the parser's result, or -2 when the header is incomplete
  // and -3 when it is too long.
  int header(const std::string &h) {
    read(h);
    const int r = rproxy_check_response_header_state(x);
    if (r == 0) return -2;
    if (r < 0) return -3;
    // The parser's own refusal is -1, which is why the two collection failures above use other
    // values: a row expecting -1 can then only pass when the header was complete and its content
    // was refused.
    return rproxy_parse_response_header(x, false, "GET /x HTTP/1.1");
  }
};

// An empty line ends the header whichever mix of CR LF and LF the two line ends use. On success
// the bytes after it are moved to the front of read_buf, where the body code expects them; an
// incomplete header is consumed whole and leaves the buffer empty.
TEST(KivRproxyHeader, EndOfHeaderByAnyLineEndAndWhatFollowsStays) {
  const struct {
    const char *bytes;
    int complete;
    const char *rest;
  } rows[] = {
      {"HTTP/1.1 200 OK\r\n\r\nbody", 1, "body"},
      {"HTTP/1.1 200 OK\n\nbody", 1, "body"},
      {"HTTP/1.1 200 OK\n\r\nbody", 1, "body"},
      {"HTTP/1.1 200 OK\r\n\nbody", 1, "body"},
      {"HTTP/1.1 200 OK\r\nA: b\r\n", 0, ""},
      {"HTTP/1.1 200 OK\r\n\r", 0, ""},
  };
  for (const auto &r : rows) {
    Ctx c;
    c.read(r.bytes);
    EXPECT_EQ(rproxy_check_response_header_state(c.x), r.complete) << r.bytes;
    EXPECT_EQ(c.rest(), r.rest) << r.bytes;
  }
  // Split across reads: the state carries over.
  Ctx c;
  // This read stops between the CR and the LF of the empty line. The next one starts with that LF,
  // so the end is found only if the context remembers the line end and the CR already seen.
  c.read("HTTP/1.1 204 No Content\r\n\r");
  EXPECT_EQ(rproxy_check_response_header_state(c.x), 0);
  c.read("\nX");
  EXPECT_EQ(rproxy_check_response_header_state(c.x), 1);
  EXPECT_EQ(c.rest(), "X");
}

TEST(KivRproxyHeader, EndOfHeaderFoundWhereverTheReadsSplitIt) {
  // Every split into two reads finds the end at the same byte as one read does, CRs inside a
  // line and line ends of either kind included; what follows the end stays.
  const struct {
    const char *bytes;
    // Counted through the empty line: in the first row 17 bytes of status line, 6 of field and 2
    // of empty line make 25. A line holding a stray CR is not empty, so CR CR LF after a line end
    // does not finish the header, and the last row goes on to 28.
    int head_len;  // 0: no end in the bytes
  } rows[] = {
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody", 25},
      {"HTTP/1.1 200 OK\nA: b\n\nbody", 22},
      {"HTTP/1.1 200 OK\r\nA: \rb\r\r\n\nbody", 26},
      {"HTTP/1.1 200 OK\r\nA: b\n\r\nX", 24},
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\r\n", 0},
      {"HTTP/1.1 200 OK\r\n\r\r\nA: b\r\n\r\nZ", 28},
  };
  for (const auto &r : rows) {
    const std::string all = r.bytes;
    const int len = static_cast<int>(all.size());
    const int want = r.head_len;
    // Both ends of the range are included: cut 0 makes the first read empty, and a cut at the full
    // length makes the second one empty. An empty read must change nothing.
    for (int cut = 0; cut <= len; cut++) {
      Ctx c;
      c.read(all.substr(0, static_cast<size_t>(cut)));
      int got = rproxy_check_response_header_state(c.x);
      std::string rest = c.rest();
      if (got == 0) {
        c.read(all.substr(static_cast<size_t>(cut)));
        got = rproxy_check_response_header_state(c.x);
        rest = c.rest();
      } else {
        // The end was already in the first read, so the second is not fed to the collector, which
        // is done. The unread part is appended by hand: the first row cut at 27 leaves "bo" in the
        // buffer and "dy" here.
        rest += all.substr(static_cast<size_t>(cut));
      }
      EXPECT_EQ(got, want != 0 ? 1 : 0) << r.bytes << " cut at " << cut;
      if (want != 0) {
        // The length covers the header over both reads, not just the part that came in the last
        // one, so it is the same for every cut.
        EXPECT_EQ(c.x->header_len, want) << r.bytes << " cut at " << cut;
        EXPECT_EQ(rest, all.substr(static_cast<size_t>(want))) << r.bytes << " cut at " << cut;
      }
    }
  }
}

TEST(KivRproxyHeader, TokenBytesAreRfc9110s) {
  for (int ch = 0; ch < 256; ch++) {
    // The test for zero is needed because strchr also finds the terminating NUL of its string,
    // which would make byte 0 count as a token character.
    const bool want = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                      (ch != 0 && std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr);
    EXPECT_EQ(rproxy_token_byte(static_cast<unsigned char>(ch)), want) << ch;
  }
}

// The limit is exclusive: 16383 bytes are collected and parsed, one more is reported as too long,
// even though the header's end is present in the bytes.
TEST(KivRproxyHeader, AHeaderMustStayBelowTheBuffer) {
  for (const int total : {16383, 16384}) {
    std::string h = "HTTP/1.1 200 OK\r\nX: ";
    // The filler is what remains after the 20 bytes already written and the 4 that close the
    // header: 16383 - 20 - 4 gives 16359 letters.
    h += std::string(static_cast<size_t>(total) - h.size() - 4, 'a');
    h += "\r\n\r\n";
    ASSERT_EQ(static_cast<int>(h.size()), total);
    Ctx c;
    EXPECT_EQ(c.header(h), total == 16383 ? 0 : -3) << total;
  }
}

// The reason phrase may be missing and blanks or a tab may separate the parts, but the version
// must be HTTP/1 with a digit after the dot, and the status must be three digits followed by a
// blank or the line's end. "200OK" and "1.1200" each lack that separation.
TEST(KivRproxyHeader, StatusLines) {
  const struct {
    const char *line;
    int ok, status;
  } rows[] = {
      {"HTTP/1.1 200 OK", 1, 200},   {"HTTP/1.1 200", 1, 200},       {"HTTP/1.0\t404 Not Found", 1, 404},
      {"HTTP/1.1   302 x", 1, 302},  {"HTTP/2.0 200 OK", 0, 0},      {"HTTP/1.1 2OO OK", 0, 0},
      {"HTTP/1.1200 OK", 0, 0},      {"HTTP/1.x 200 OK", 0, 0},      {"HTTX/1.1 200 OK", 0, 0},
      {"HTTP/1.1 200OK", 0, 0},
  };
  for (const auto &r : rows) {
    int maj = -1, min = -1, st = -1;
    const int got = rproxy_check_status_line(r.line, static_cast<int>(std::strlen(r.line)), &maj, &min, &st);
    EXPECT_EQ(got == 0, r.ok == 1) << r.line;
    if (r.ok) {
      EXPECT_EQ(st, r.status) << r.line;
    }
  }
}

// Lengths must agree: the same value twice is taken once and leaves the connection reusable, two
// different values are refused. A transfer coding other than chunked gives no usable end, so the
// body then runs to the close of the connection. Twenty nines are refused because they exceed a
// signed 64-bit number.
TEST(KivRproxyHeader, FieldsAndTheFramingTheyAnnounce) {
  const struct {
    const char *fields;
    int result;
    int flags_set, flags_clear;
    long long length;
  } rows[] = {
      {"Content-Length: 12\r\n", 0, RPH_CONTENT_LENGTH, RPH_CHUNKED, 12},
      {"Content-Length:\r\n", -1, 0, 0, 0},
      {"Content-Length: 5\r\nContent-Length: 5\r\n", 0, RPH_CONTENT_LENGTH, RPH_CLOSE, 5},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", -1, 0, 0, 0},
      {"Content-Length: 1x\r\n", -1, 0, 0, 0},
      {"Content-Length: 99999999999999999999\r\n", -1, 0, 0, 0},
      {"Transfer-Encoding: Chunked\r\n", 0, RPH_CHUNKED, RPH_TE_OTHER, 0},
      {"Transfer-Encoding: gzip\r\n", 0, RPH_TE_OTHER | RPH_BY_CLOSE | RPH_CLOSE, RPH_CHUNKED, 0},
      {"Connection: Close\r\nContent-Length: 0\r\n", 0, RPH_CLOSE, 0, 0},
      {"Connection: keep-alive\r\nContent-Length: 0\r\n", 0, 0, RPH_CLOSE, 0},
      {"Connection: close\r\n", 0, RPH_CLOSE, 0, 0},
      {"Connection: upgrade\r\nUpgrade: WebSocket\r\n", 0, RPH_CONN_UPGRADE | RPH_UPGRADE_WS, 0, 0},
      {"Content-Type: text/html; charset=x\r\n", 0, RPH_TEXT_HTML | RPH_CONTENT_TYPE, 0, 0},
      {"NoColonHere\r\n", -1, 0, 0, 0},
      {"X:   spaced value  \r\n", 0, 0, 0, 0},
  };
  for (const auto &r : rows) {
    Ctx c;
    EXPECT_EQ(c.header(std::string("HTTP/1.1 200 OK\r\n") + r.fields + "\r\n"), r.result) << r.fields;
    // A refused header has no framing to look at, so the flag and length columns of those rows are
    // only fillers.
    if (r.result != 0) continue;
    EXPECT_EQ(c.x->header_flags & r.flags_set, r.flags_set) << r.fields;
    EXPECT_EQ(c.x->header_flags & r.flags_clear, 0) << r.fields;
    EXPECT_EQ(c.x->header_content_length, r.length) << r.fields;
  }
  Ctx v;
  ASSERT_EQ(v.header("HTTP/1.1 200 OK\r\nX:   spaced value  \r\n\r\n"), 0);
  // Index 0 is the first field after the status line, which has no entry of its own. Keys and
  // values are offsets into header with a length, not terminated strings, and the blanks on both
  // sides of a value are left out of its range.
  const rproxy_header_field &f = v.x->header_field[0];
  EXPECT_EQ(std::string(v.x->header + f.value, static_cast<size_t>(f.value_len)), "spaced value");
}

// The second value is appended after a comma and its own line is cut out, so the bytes behind it
// move. Here 11 bytes go in and 25 come out: X-A ends up 11 bytes further on and X-B 14 bytes
// nearer the start.
TEST(KivRproxyHeader, RepeatedContentTypeIsJoinedIntoTheFirst) {
  Ctx c;
  ASSERT_EQ(c.header("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-A: 1\r\nContent-Type: charset=x\r\nX-B: 2\r\n\r\n"), 0);
  EXPECT_EQ(std::string(c.x->header, static_cast<size_t>(c.x->header_len)),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain, charset=x\r\nX-A: 1\r\nX-B: 2\r\n\r\n");
  ASSERT_EQ(c.x->header_field_num, 3);
  // The removed line also loses its entry, so X-B becomes the third. Reading it through its
  // offsets shows that they were moved along with the text; stale ones would point into the wrong
  // bytes.
  const rproxy_header_field &b = c.x->header_field[2];
  EXPECT_EQ(std::string(c.x->header + b.key, static_cast<size_t>(b.key_len)), "X-B");
  EXPECT_EQ(std::string(c.x->header + b.value, static_cast<size_t>(b.value_len)), "2");
}

TEST(KivRproxyHeader, InterimResponsesMayPrecedeTheFinalOne) {
  Ctx c;
  ASSERT_EQ(c.header("HTTP/1.1 100 Continue\r\n\r\n"), 0);
  EXPECT_EQ(c.x->response_1xx, 100);
  // Puts the collector back to its start for the next header on the same context. response_1xx is
  // left alone on purpose, as it is what tells the parser that a 100 came before.
  c.x->header_state = c.x->header_len = c.x->header_flags = c.x->header_field_num = 0;
  EXPECT_EQ(c.header("HTTP/1.1 101 Switching\r\n\r\n"), 0) << "a 101 may follow the 100 of an upgrade request";
  EXPECT_EQ(c.x->response_1xx, 101);
  Ctx d;
  ASSERT_EQ(d.header("HTTP/1.1 100 Continue\r\n\r\n"), 0);
  d.x->header_state = d.x->header_len = d.x->header_flags = d.x->header_field_num = 0;
  ASSERT_EQ(d.header("HTTP/1.1 200 OK\r\n\r\n"), 0);
  EXPECT_EQ(d.x->response_1xx, 0);
}

// Date and Etag alone leave the response cacheable, as the first row shows, so in the others the
// added line is what decides. Names and directives match in any letter case, and a directive
// counts anywhere in a comma-separated list.
TEST(KivRproxyHeader, PrivateOrCookieResponsesAreNeverCacheable) {
  const struct {
    const char *fields;
    bool cacheable;
  } rows[] = {
      {"Date: d\r\nEtag: e\r\n", true},
      {"Date: d\r\nEtag: e\r\nSet-Cookie: a=b\r\n", false},
      {"Date: d\r\nEtag: e\r\nCache-Control: public, Private\r\n", false},
      {"Date: d\r\nEtag: e\r\nCache-Control: max-age=60, NO-STORE\r\n", false},
      {"Date: d\r\nEtag: e\r\ncache-control: Max-Age=0\r\n", false},
      {"Date: d\r\nEtag: e\r\nPragma: No-Cache\r\n", false},
      {"Date: d\r\nEtag: e\r\nVary: Accept\r\n", false},
  };
  for (const auto &r : rows) {
    Ctx c;
    ASSERT_EQ(c.header(std::string("HTTP/1.1 200 OK\r\n") + r.fields + "\r\n"), 0) << r.fields;
    EXPECT_EQ(c.x->uncacheable == 0, r.cacheable) << r.fields;
  }
}

// Runs the decoder over the pieces as successive reads; the bytes for the client, or "ERR".
std::string decode(const std::vector<std::string> &reads, bool strip, bool *ended, std::string *after = nullptr) {
  Ctx c;
  std::string out;
  *ended = false;
  // One context serves all reads, so a size, a CR LF or a trailer cut by a read boundary is
  // continued by the next. An error discards what earlier reads produced and makes the whole
  // result "ERR".
  for (const std::string &r : reads) {
    c.read(r);
    int piece = 0, used = 0;
    if (rproxy_decode_chunked(c.x, strip, &piece, &used, ended) < 0) return "ERR";
    out.append(c.x->read_buf, static_cast<size_t>(piece));
    // used counts bytes of the read as it arrived, while the decoder may have packed the data to
    // the front of read_buf. The leftover is therefore cut from r: with
    // "1\r\nx\r\n0\r\n\r\nHTTP/1.1" used is 11 and "HTTP/1.1" remains.
    if (after != nullptr && *ended) *after = r.substr(static_cast<size_t>(used));
  }
  return out;
}

// Two NUL-separated words as the compiler stores a rewrite pair.
template <size_t N>
void pair(char (&dst)[N], const std::string &from, const std::string &to) {
  // Clearing the array supplies both terminators and wipes a longer pair written before. "/svc"
  // and "/p" occupy bytes 0 to 3 and 5 to 6, with NULs at 4 and 7. Both words and their two NULs
  // must fit in N.
  std::memset(dst, 0, N);
  std::memcpy(dst, from.data(), from.size());
  std::memcpy(dst + from.size() + 1, to.data(), to.size());
}

TEST(KivRproxyRewrite, LocationByTheFirstEntryThatStartsIt) {
  auto rp = std::make_unique<reverse_proxy_info_t>();
  std::memset(rp.get(), 0, sizeof(reverse_proxy_info_t));
  pair(rp->rewrite_redirect[0], "http://be:8080/svc/", "/p/");
  pair(rp->rewrite_redirect[1], "http://be:8080/", "/root/");
  rp->rewrite_redirect_entries = 2;
  const rproxy_client_view tls_host{true, "front.example", "vh", 443};
  // With no host name given, the third member is used and the port is appended, unless it is 0 as
  // in the next view. The view above has a name of its own, which goes out without the port.
  const rproxy_client_view clear_nohost{false, nullptr, "vh.example", 8080};
  const rproxy_client_view no_port{false, nullptr, "vh.example", 0};
  const struct {
    const rproxy_client_view *v;
    const char *value;
    const char *want;  // null: not rewritten
  } rows[] = {
      {&tls_host, "http://be:8080/svc/a?b=1", "https://front.example/p/a?b=1"},
      {&tls_host, "http://be:8080/other", "https://front.example/root/other"},  // the second entry
      {&clear_nohost, "http://be:8080/svc/", "http://vh.example:8080/p/"},
      {&no_port, "http://be:8080/svc/x", "http://vh.example/p/x"},
      {&tls_host, "http://be:8080", nullptr},     // shorter than every from-part
      {&tls_host, "HTTP://BE:8080/svc/x", nullptr},  // the match is case-exact
      {&tls_host, "/svc/relative", nullptr},
  };
  for (const auto &r : rows) {
    std::string out;
    const bool done = rproxy_rewrite_location(rp.get(), *r.v, r.value, out);
    EXPECT_EQ(done, r.want != nullptr) << r.value;
    if (r.want != nullptr) {
      EXPECT_EQ(out, r.want) << r.value;
    }
  }
  // The pairs are still in the array; the count alone decides how many are looked at.
  rp->rewrite_redirect_entries = 0;
  std::string out;
  EXPECT_FALSE(rproxy_rewrite_location(rp.get(), tls_host, "http://be:8080/svc/a", out)) << "no entries, no rewriting";
}

TEST(KivRproxyRewrite, SetCookiePathAndDomain) {
  auto rp = std::make_unique<reverse_proxy_info_t>();
  std::memset(rp.get(), 0, sizeof(reverse_proxy_info_t));
  pair(rp->rewrite_cookie_path, "/svc", "/p");
  // An empty second word means the new domain is derived from the client's view: the given host
  // without its port, so "front.example:8443" becomes "front.example", or else the virtual host's
  // name.
  pair(rp->rewrite_cookie_domain, "be.internal", "");
  const rproxy_client_view host{false, "front.example:8443", "vh.example", 80};
  const rproxy_client_view nohost{false, nullptr, "vh.example", 80};
  const rproxy_client_view nothing{false, nullptr, "", 80};
  const struct {
    const rproxy_client_view *v;
    const char *value;
    const char *want;
    // True does not mean the text changed: "path=/other" matches no rule yet reports true. It is
    // false only in the row where the domain matches but neither name is there to replace it.
    bool found;
  } rows[] = {
      {&host, "a=1; Path=/svc/in; Domain=be.internal", "a=1; path=/p/in; domain=front.example", true},
      {&host, "a=1; PATH=/svcx;HttpOnly", "a=1; path=/px;HttpOnly", true},  // the rest up to ';' follows
      {&host, "a=1; path=/other", "a=1; path=/other", true},
      {&host, "a=1; domain=be.internal.evil", "a=1; domain=be.internal.evil", true},  // must end the value
      {&host, "a=1; domain=be.internal; Secure", "a=1; domain=front.example; Secure", true},
      {&nohost, "a=1; domain=be.internal", "a=1; domain=vh.example", true},
      {&nothing, "a=1; domain=be.internal", "a=1; domain=be.internal", false},  // nothing to put there
  };
  for (const auto &r : rows) {
    std::string out;
    EXPECT_EQ(rproxy_rewrite_set_cookie(rp.get(), *r.v, r.value, out), r.found) << r.value;
    EXPECT_EQ(out, r.want) << r.value;
  }
  // A given replacement wins over the derived one; a path rule needs both words.
  pair(rp->rewrite_cookie_domain, "be.internal", "given.example");
  // With an empty second word the path rule is off and "/svc" stays as sent, whereas an empty
  // second word for the domain asks for a derived one.
  pair(rp->rewrite_cookie_path, "/svc", "");
  std::string out;
  EXPECT_TRUE(rproxy_rewrite_set_cookie(rp.get(), host, "a=1; path=/svc; domain=be.internal", out));
  EXPECT_EQ(out, "a=1; path=/svc; domain=given.example");
}

TEST(KivRproxyRewrite, RedirectsAndCookiesRebuildTheHeaderOthersPassAsSent) {
  Ctx c;
  pair(c.rp->rewrite_redirect[0], "http://be/", "/p/");
  c.rp->rewrite_redirect_entries = 1;
  ASSERT_EQ(c.header("HTTP/1.1 200 OK\r\nLocation: http://be/x\r\nContent-Length: 0\r\n\r\n"), 0);
  // The finished header is a message held in mhp: its text starts right behind the header_t and
  // svci.len gives its length. The context still owns it, so the test does not free it.
  ASSERT_EQ(rproxy_finalize_response_header(c.x, false), 0);
  const std::string plain(reinterpret_cast<char *>(c.x->mhp + 1), static_cast<size_t>(c.x->mhp->svci.len));
  EXPECT_NE(plain.find("Location: http://be/x\r\n"), std::string::npos) << "a 200 is relayed as sent: " << plain;

  Ctx d;
  pair(d.rp->rewrite_redirect[0], "http://be/", "/p/");
  d.rp->rewrite_redirect_entries = 1;
  ASSERT_EQ(d.header("HTTP/1.1 302 Found\r\nLocation: http://be/x\r\nContent-Length: 0\r\n\r\n"), 0);
  ASSERT_EQ(rproxy_finalize_response_header(d.x, false), 0);
  const std::string moved(reinterpret_cast<char *>(d.x->mhp + 1), static_cast<size_t>(d.x->mhp->svci.len));
  EXPECT_EQ(moved, "HTTP/1.1 302 Found\r\nLocation: http:///p/x\r\nContent-Length: 0\r\n\r\n")
      << "without a client the host part is empty";
}

TEST(KivRproxyChunked, HttpOneGetsTheBytesAsTheyCameHttpTwoOnlyTheData) {
  const std::string body = "5\r\nhello\r\nA\r\n0123456789\r\n0\r\n\r\n";
  bool ended = false;
  EXPECT_EQ(decode({body}, false, &ended), body);
  EXPECT_TRUE(ended);
  EXPECT_EQ(decode({body}, true, &ended), "hello0123456789");
  EXPECT_TRUE(ended);
  // Every split point between reads gives the same result.
  for (size_t k = 1; k < body.size(); k++) {
    EXPECT_EQ(decode({body.substr(0, k), body.substr(k)}, true, &ended), "hello0123456789") << k;
    EXPECT_TRUE(ended) << k;
    EXPECT_EQ(decode({body.substr(0, k), body.substr(k)}, false, &ended), body) << k;
  }
  std::string after;
  EXPECT_EQ(decode({"1\r\nx\r\n0\r\n\r\nHTTP/1.1"}, false, &ended, &after), "1\r\nx\r\n0\r\n\r\n");
  EXPECT_EQ(after, "HTTP/1.1") << "bytes past the last chunk are not part of the body";
}

// The bytes are decoded in the mode that relays them unchanged, so framing is checked even where
// nothing has to be stripped. There are two limits on a size: at most 16 digits, and a value that
// fits, which sixteen F's do not.
TEST(KivRproxyChunked, MalformedFramingFails) {
  const struct {
    const char *bytes;
    const char *why;
  } rows[] = {
      {"5;e\x01\r\nhello\r\n0\r\n\r\n", "control byte in a chunk extension"},
      {"5;e\nhello\r\n0\r\n\r\n", "bare LF in a chunk extension"},
      {"\r\n", "empty size"},
      {"g\r\n", "non-hex digit"},
      {"5\rhello", "no LF after the size"},
      {"5\r\nhelloX", "no CR after the data"},
      {"5\r\nhello\rX", "no LF after the data"},
      {"0\r\nX Y: x\r\n\r\n", "blank in a trailer field name"},
      {"0\r\nX: 1\r\n y\r\n\r\n", "folded trailer field"},
      {"0\r\nX: \x7f\r\n\r\n", "control byte in a trailer field"},
      {"0\r\nX: 1\rY: 2\r\n\r\n", "bare CR in a trailer field"},
      {"00000000000000001\r\n", "17 digits"},
      {"FFFFFFFFFFFFFFFF\r\n", "a size that does not fit"},
  };
  for (const auto &r : rows) {
    bool ended = false;
    EXPECT_EQ(decode({r.bytes}, false, &ended), "ERR") << r.why;
  }
  bool ended = false;
  EXPECT_EQ(decode({"000000000000000a\r\n0123456789\r\n0\r\n\r\n"}, true, &ended), "0123456789") << "16 digits pass";
  EXPECT_TRUE(ended);
}

// A run of tabs separates fields like a single one, so the doubled tab in the first row does not
// create an empty second field. When the second field is not a number, or there is none, the
// result is -1.
TEST(KivRproxyDns, TtlIsTheSecondFieldOfTheFirstLine) {
  const struct {
    const char *line;
    int ttl;
  } rows[] = {
      {"app.test.\t\t2\tIN\tA\t127.0.0.2", 2},
      {"app.test.\t300\tIN\tA\t10.0.0.1", 300},
      {"app.test.\tIN\tA\t10.0.0.1", -1},
      {";; connection timed out", -1},
      {"", -1},
  };
  for (const auto &r : rows) EXPECT_EQ(rproxy_ttl_from_line(r.line), r.ttl) << r.line;
}

TEST(KivRproxyRecords, StateNamesAndReplyPieces) {
  EXPECT_STREQ(rproxy_state_name(RPS_REQUEST_END_RESPONSE_END), "REQUEST_END_RESPONSE_END");
  EXPECT_STREQ(rproxy_state_name(25), "ERROR");
  EXPECT_STREQ(rproxy_state_name(0), "INVALID");
  header_t *hp = make_response_msg(nullptr, nullptr, "abc", 3, false);
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(hp->msgtype, HTTP_REPLY_PART);
  // Passing the earlier message appends to it. The returned pointer takes its place and may
  // differ, so only that one is used and freed from here on; its length and asize are 3 + 5 = 8.
  hp = make_response_msg(nullptr, hp, "defgh", 5, false);
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(hp + 1), static_cast<size_t>(hp->svci.len)), "abcdefgh");
  EXPECT_EQ(hp->asize, 8);
  OVMEM_FREE(hp);
  EXPECT_EQ(make_response_msg(nullptr, nullptr, "", 0, false), nullptr) << "nothing to send to an HTTP/1 client";
  header_t *empty = make_response_msg(nullptr, nullptr, "", 0, true);
  ASSERT_NE(empty, nullptr) << "an HTTP/2 client gets the empty piece that ends its stream";
  OVMEM_FREE(empty);
}

// A context of a finished exchange serves the next one: it comes back as a fresh one, with no
// trace of the exchange before (its framing, counters, links or buffers it owned).
TEST(KivRproxyRecords, ReusedContextStartsLikeANewOne) {
  reverse_proxy_info_t first{}, second{};
  reverse_proxy_context *x = rproxy_make_new_ctx(&first);
  ASSERT_NE(x, nullptr);
  // x is overwritten by the second call, so the address is kept to recognise the same context when
  // it comes back.
  reverse_proxy_context *const used = x;
  cli_t peer{};
  x->state = RPS_RESPONSE_END;
  x->flags = RPX_FROM_POOL | RPX_RETRIED;
  x->server_connection = x->client_connection = &peer;
  x->header_state = 4;
  x->header_len = 900;
  x->header_flags = RPH_CHUNKED | RPH_CLOSE;
  x->header_content_length = 65536;
  x->header_http_status = 502;
  x->body_len = x->content_bytes_forwarded = 4096;
  x->body_chunk_state = 3;
  x->second_response_len = 12;
  x->read_buf_len = 100;
  // This message and the block below are real allocations, so the reset has owned buffers to let
  // go of, not just numbers to clear. peer is on the stack and is merely linked.
  x->mhp = make_response_msg(x, nullptr, "abc", 3, false);
  x->contig_body = static_cast<char *>(OVMEM_ALLOC(64, "test body", OVMEM_CLIENT));
  rproxy_reset_context(x);
  x = rproxy_make_new_ctx(&second);
  ASSERT_NE(x, nullptr);
  // Other tests may have left spares too, so this holds only if the context reset last is the
  // first one taken.
  EXPECT_EQ(x, used) << "the context of the last exchange is taken again";
  EXPECT_EQ(x->rpinfo, &second);
  // State, read result and header size do not start at zero in a new context, so clearing the
  // memory alone would not pass here.
  EXPECT_EQ(x->state, RPS_REQUEST);
  EXPECT_EQ(x->read_result, -1);
  EXPECT_EQ(x->header_alloc_size, RPROXY_BUF_SIZE);
  EXPECT_EQ(x->flags, 0);
  EXPECT_EQ(x->server_connection, nullptr);
  EXPECT_EQ(x->client_connection, nullptr);
  EXPECT_EQ(x->header_state, 0);
  EXPECT_EQ(x->header_len, 0);
  EXPECT_EQ(x->header_flags, 0);
  EXPECT_EQ(x->header_content_length, 0);
  EXPECT_EQ(x->header_http_status, 0);
  EXPECT_EQ(x->body_len, 0);
  EXPECT_EQ(x->content_bytes_forwarded, 0);
  EXPECT_EQ(x->body_chunk_state, 0);
  EXPECT_EQ(x->second_response_len, 0);
  EXPECT_EQ(x->read_buf_len, 0);
  EXPECT_EQ(x->mhp, nullptr);
  EXPECT_EQ(x->contig_body, nullptr);
  rproxy_reset_context(x);
}

// The contexts of a burst of exchanges are all kept for the next burst (freeing them per request
// trims and regrows the heap); a second check frees those the past second did not need, keeping
// eight.
TEST(KivRproxyRecords, SparesCoverABurstAndTheIdleOnesAreFreed) {
  // Drops the spares left by tests that ran earlier in this process; the exact counts below need
  // an empty start.
  rproxy_fini();
  ASSERT_EQ(rproxy_spare_contexts(), 0);
  reverse_proxy_info_t rp{};
  auto run = [&rp](int n) {
    std::vector<reverse_proxy_context *> in_flight;
    // All n are taken before the first is given back. Taking and resetting one at a time would
    // reuse a single context, and the peak would be 1 whatever n is.
    for (int k = 0; k < n; k++) in_flight.push_back(rproxy_make_new_ctx(&rp));
    for (reverse_proxy_context *x : in_flight) {
      ASSERT_NE(x, nullptr);
      rproxy_reset_context(x);
    }
  };
  run(40);
  EXPECT_EQ(rproxy_spare_contexts(), 40) << "every context of the burst is kept";
  // A trim keeps the highest number in flight since the previous trim plus eight, then starts
  // counting afresh. The first keeps up to 48 and frees none of 40, the next keeps 3 + 8 = 11, and
  // one after no use keeps 0 + 8.
  rproxy_trim_spare_contexts();
  EXPECT_EQ(rproxy_spare_contexts(), 40) << "the second that had them all in flight frees none";
  run(3);
  rproxy_trim_spare_contexts();
  EXPECT_EQ(rproxy_spare_contexts(), 11) << "a second that needed three keeps those and eight";
  rproxy_trim_spare_contexts();
  EXPECT_EQ(rproxy_spare_contexts(), 8) << "an idle second frees down to eight";
  rproxy_trim_spare_contexts();
  EXPECT_EQ(rproxy_spare_contexts(), 8);
  rproxy_fini();
}

}  // namespace

namespace {

// The state is weighed before the interim response in two cases: a drained request gives ERR150
// and a relay in the error state gives nothing, even after a 1xx. Elsewhere a preceding 1xx turns
// the outcome into ERR153, also for a response that had ended and would otherwise leave no record.
TEST(KivRproxyClose, RecordOfAnUpstreamCloseByState) {
  const struct {
    int state;
    bool after_1xx;
    rproxy_close_record want;
  } rows[] = {
      {RPS_RESPONSE_END, false, RPC_NONE},
      {RPS_RESPONSE_END, true, RPC_ERR153},
      {RPS_DRAIN_REQUEST, false, RPC_ERR150},
      {RPS_DRAIN_REQUEST_END, true, RPC_ERR150},
      {RPS_REQUEST_RESPONSE_END, false, RPC_ERR152},
      {RPS_REQUEST_END_RESPONSE_END, false, RPC_ERR152},
      {RPS_RESPONSE, false, RPC_KIV147},
      {RPS_REQUEST_END, false, RPC_KIV147},
      {RPS_RESPONSE, true, RPC_ERR153},
      {RPS_REQUEST, true, RPC_ERR153},
      // A websocket relay ends by a close: nothing to report.
      {RPS_ERROR, true, RPC_NONE},
  };
  for (const auto &r : rows)
    EXPECT_EQ(rproxy_server_close_record(r.state, r.after_1xx), r.want) << rproxy_state_name(r.state) << r.after_1xx;
}

}  // namespace
