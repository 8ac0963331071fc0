// The request a back end receives: route matching by prefix, the raw-path guard, the prefix
// swap on the request line, and the header fields passed on, dropped and added.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../http1/kiv_http1_fixture.h"
#include "rproxy/kiv_rproxy.h"

namespace {

using http1_test::Slot;

TEST(KivRproxyMatch, PrefixCoversWholeSegments) {
  const struct {
    const char *prefix, *path;
    int fits;
  } rows[] = {
      {"/app", "/app", 1},   {"/app", "/app/", 1},   {"/app", "/app/x", 1},  {"/app", "/application", 0},
      {"/app/", "/app/x", 1}, {"/app/", "/app", 0},  {"/", "/anything", 1},  {"/App", "/app/x", 0},
      {"/app", "/ap", 0},    {"", "/app", 0},
  };
  for (const auto &r : rows) EXPECT_EQ(rproxy_prefix_fits(r.prefix, r.path), r.fits != 0) << r.prefix << " " << r.path;
}

TEST(KivRproxyMatch, RawPathsThatWouldMeanAnotherPathAreRefused) {
  const struct {
    const char *line;
    int unsafe;
  } rows[] = {
      {"GET /app/x HTTP/1.1", 0},
      {"GET /%61pp/x HTTP/1.1", 0},
      {"GET /app/x?a=../b HTTP/1.1", 0},     // the query is not a path
      {"GET /app/..x/y HTTP/1.1", 0},        // a name that starts with dots
      {"GET /x/../app/y HTTP/1.1", 1},
      {"GET /app/./y HTTP/1.1", 1},
      {"GET /app/.. HTTP/1.1", 1},
      {"GET /app/%2e%2e/y HTTP/1.1", 1},
      {"GET /app/%2E/y HTTP/1.1", 1},
      {"GET /app%2fy HTTP/1.1", 1},
      {"GET /app/%00y HTTP/1.1", 1},
      {"GET /app/.?x HTTP/1.1", 1},
      // Lines that end early: the path runs to the text's end, never past it.
      {"GET /app/%2", 0},
      {"GET /app/%2e", 1},
      {"GET /app/.", 1},
      {"GET /app/..", 1},
      {"GET /app/...", 0},
      {"GET /app/.x", 0},
      {"GET /app/x/\r\n", 0},
      {"GET", 0},
  };
  for (const auto &r : rows) EXPECT_EQ(rproxy_raw_path_unsafe(r.line), r.unsafe) << r.line;
}

TEST(KivRproxyForward, PrefixSwapOnTheRequestLine) {
  const struct {
    const char *line, *prefix, *to;
    bool h2;
    const char *out;  // null: refused
  } rows[] = {
      {"GET /app/x?y=1 HTTP/1.1", "/app", "/svc", false, "GET /svc/x?y=1 HTTP/1.1\r\n"},
      {"GET //app/x HTTP/1.1", "/app", "/svc", false, "GET //svc/x HTTP/1.1\r\n"},
      {"GET /%61pp/x HTTP/1.1", "/app", "/svc", false, "GET /svc/x HTTP/1.1\r\n"},
      {"GET /app/x HTTP/1.1", "/app", "/", false, "GET //x HTTP/1.1\r\n"},
      {"GET /app/x HTTP/2.0", "/app", "/svc", true, "GET /svc/x HTTP/1.1\r\n"},
      {"GET /app/x HTTP/1.0", "/app", "/svc", false, "GET /svc/x HTTP/1.0\r\n"},
      {"GET /app HTTP/1.1", "/app", "/svc", false, "GET /svc HTTP/1.1\r\n"},
      {"GET /ap", "/app", "/svc", false, nullptr},
      {"GET nopath", "/app", "/svc", false, nullptr},
  };
  for (const auto &r : rows) {
    char out[256];
    const int n = rproxy_rewrite_rqline(r.line, r.prefix, r.to, r.h2, out, sizeof out);
    if (r.out == nullptr) {
      EXPECT_EQ(n, -1) << r.line;
      continue;
    }
    ASSERT_GE(n, 0) << r.line;
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), r.out) << r.line;
  }
  char tiny[8];
  EXPECT_EQ(rproxy_rewrite_rqline("GET /app/x HTTP/1.1", "/app", "/svc", false, tiny, sizeof tiny), -1);
}

// The back end gets the path the route was chosen on, in origin form, whatever form the client
// wrote: the parsed path is decoded, so every byte that would read otherwise goes escaped.
TEST(KivRproxyForward, OriginFormOfTheParsedPath) {
  const struct {
    const char *path;
    const char *params, *query;
    int protono;
    const char *prefix, *to;
    const char *out;  // null: refused
  } rows[] = {
      {"/app/x", nullptr, "y=1", HTTP_PROTO_11, "/app", "/svc", "GET /svc/x?y=1 HTTP/1.1\r\n"},
      {"/app", nullptr, nullptr, HTTP_PROTO_11, "/app", "/svc", "GET /svc HTTP/1.1\r\n"},
      {"/app/x", nullptr, nullptr, HTTP_PROTO_11, "/app", "/", "GET //x HTTP/1.1\r\n"},
      {"/app/x", nullptr, nullptr, HTTP_PROTO_10, "/app", "/svc", "GET /svc/x HTTP/1.0\r\n"},
      {"/app/x", nullptr, nullptr, HTTP_PROTO_20, "/app", "/svc", "GET /svc/x HTTP/1.1\r\n"},
      {"/app/x", nullptr, nullptr, HTTP_PROTO_09, "/app", "/svc", "GET /svc/x HTTP/1.0\r\n"},
      // Decoded bytes that would change the target's meaning go escaped again.
      {"/app/a b", nullptr, nullptr, HTTP_PROTO_11, "/app", "/svc", "GET /svc/a%20b HTTP/1.1\r\n"},
      {"/app/a%41", nullptr, nullptr, HTTP_PROTO_11, "/app", "/svc", "GET /svc/a%2541 HTTP/1.1\r\n"},
      {"/app/a;b?c#d", nullptr, nullptr, HTTP_PROTO_11, "/app", "/svc", "GET /svc/a%3Bb%3Fc%23d HTTP/1.1\r\n"},
      {"/app/\xc3\xa9\x01\x7f", nullptr, nullptr, HTTP_PROTO_11, "/app", "/svc",
       "GET /svc/%C3%A9%01%7F HTTP/1.1\r\n"},
      {"/app/-._~!$&'()*+,=:@/", nullptr, nullptr, HTTP_PROTO_11, "/app", "/svc",
       "GET /svc/-._~!$&'()*+,=:@/ HTTP/1.1\r\n"},
      // Parameters and query go as written, never with a blank, a control byte or a fragment.
      {"/app/x", "jsessionid=1", "a=%20&b=/c", HTTP_PROTO_11, "/app", "/svc",
       "GET /svc/x;jsessionid=1?a=%20&b=/c HTTP/1.1\r\n"},
      {"/app/x", nullptr, "a b#c\r", HTTP_PROTO_11, "/app", "/svc", "GET /svc/x?a%20b%23c%0D HTTP/1.1\r\n"},
      {"/app/x", nullptr, "", HTTP_PROTO_11, "/app", "/svc", "GET /svc/x? HTTP/1.1\r\n"},
      // The prefix must cover the path's start as a whole segment.
      {"/application", nullptr, nullptr, HTTP_PROTO_11, "/app", "/svc", nullptr},
      {"/ap", nullptr, nullptr, HTTP_PROTO_11, "/app", "/svc", nullptr},
      {"app/x", nullptr, nullptr, HTTP_PROTO_11, "app", "/svc", nullptr},
  };
  for (const auto &r : rows) {
    char out[256];
    const rproxy_target t{"GET", r.path, r.params, r.query, r.protono};
    const int n = rproxy_origin_rqline(t, r.prefix, r.to, out, sizeof out);
    if (r.out == nullptr) {
      EXPECT_EQ(n, -1) << r.path;
      continue;
    }
    ASSERT_GE(n, 0) << r.path;
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), r.out) << r.path;
  }
  char tiny[16];
  const rproxy_target t{"GET", "/app/x", nullptr, nullptr, HTTP_PROTO_11};
  EXPECT_EQ(rproxy_origin_rqline(t, "/app", "/svc", tiny, sizeof tiny), -1);
}

struct Built {
  std::unique_ptr<reverse_proxy_info_t> rp = std::make_unique<reverse_proxy_info_t>();
  ov_sockaddr_t sa{};
  std::string text;
  bool ok = false;
};

// Slot s reads head, and body is put whole behind it in the request packet.
void take_request(Slot &s, const std::string &head, const std::string &body) {
  s.feed(head);
  EXPECT_EQ(kiv_http1_parse_head(s.c()), 2) << head;
  if (body.empty()) return;
  const int at = put_kivp_str(s.c(), body.data(), static_cast<int>(body.size()));
  EXPECT_GE(at, 0);
  s.r()->content = at;
  s.r()->plen = static_cast<int>(body.size());
  s.r()->clen = static_cast<int64_t>(body.size());
}

// The request packet of head, with body carried whole behind it as an HTTP/2 stream's is.
Built build(const std::string &head, void (*setup)(reverse_proxy_info_t &) = nullptr, bool tls = false,
            const std::string &body = "") {
  Built b;
  std::memset(b.rp.get(), 0, sizeof(reverse_proxy_info_t));
  std::snprintf(b.rp->path_prefix, sizeof b.rp->path_prefix, "/app");
  std::snprintf(b.rp->server_path_prefix, sizeof b.rp->server_path_prefix, "/svc");
  if (setup != nullptr) setup(*b.rp);
  EXPECT_EQ(ov_sockaddr_info_get_numeric(&b.sa, "127.0.0.1", 0, 8081), 0);
  Slot s;
  take_request(s, head, body);
  const rproxy_client_facts f{tls, false, "node.example", 0x1};
  header_t *hp = rproxy_build_request(s.hp(), b.rp.get(), &b.sa, f);
  if (hp != nullptr) {
    b.ok = true;
    b.text.assign(reinterpret_cast<const char *>(hp + 1), static_cast<size_t>(hp->svci.len));
    OVMEM_FREE(hp);
  }
  return b;
}

// A kept connection's heads are built into the one block the last head left once it went out:
// the next head takes no allocation, and carries none of the last one's bytes.
TEST(KivRproxyForward, HeadsShareOneBlockAndABodyPastItTakesItsOwn) {
  reverse_proxy_info_t rp{};
  std::snprintf(rp.path_prefix, sizeof rp.path_prefix, "/app");
  std::snprintf(rp.server_path_prefix, sizeof rp.server_path_prefix, "/svc");
  ov_sockaddr_t sa{};
  ASSERT_EQ(ov_sockaddr_info_get_numeric(&sa, "127.0.0.1", 0, 8081), 0);
  const rproxy_client_facts f{false, false, "node.example", 0};
  struct Out {
    header_t *hp;
    bool pooled;
    std::string text;
  };
  auto make = [&](const std::string &head, const std::string &body) {
    Slot s;
    take_request(s, head, body);
    bool pooled = true;
    header_t *hp = rproxy_build_request(s.hp(), &rp, &sa, f, nullptr, &pooled);
    Out o{hp, pooled, hp != nullptr ? std::string(reinterpret_cast<const char *>(hp + 1), static_cast<size_t>(hp->svci.len)) : ""};
    return o;
  };
  const Out first = make("GET /app/long/path/of/the/first/request HTTP/1.1\r\nHost: a\r\nX-Long: " +
                             std::string(200, 'x') + "\r\n\r\n", "");
  ASSERT_NE(first.hp, nullptr);
  EXPECT_TRUE(first.pooled);
  rproxy_head_block_give(first.hp);
  const Out second = make("GET /app/s HTTP/1.1\r\nHost: a\r\n\r\n", "");
  ASSERT_NE(second.hp, nullptr);
  EXPECT_TRUE(second.pooled);
  EXPECT_EQ(second.hp, first.hp) << "the next head took a new block";
  EXPECT_EQ(second.text.rfind("GET /svc/s HTTP/1.1\r\n", 0), 0u) << second.text;
  EXPECT_EQ(second.text.find("X-Long"), std::string::npos) << second.text;
  EXPECT_EQ(second.text.substr(second.text.size() - 4), "\r\n\r\n");
  // A body that does not fit a block goes in a message of its own size, freed as any other.
  const std::string body(RPROXY_HEAD_BLOCK, 'b');
  const Out big = make("POST /app/up HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n", body);
  ASSERT_NE(big.hp, nullptr);
  EXPECT_FALSE(big.pooled);
  EXPECT_NE(big.hp, second.hp);
  EXPECT_EQ(big.text.substr(big.text.size() - body.size()), body);
  OVMEM_FREE(big.hp);
  rproxy_head_block_give(second.hp);
}

int count(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(KivRproxyForward, HopFieldsAndClientForgeriesNeverGoUpstream) {
  const Built b = build(
      "GET /app/x HTTP/1.1\r\nHost: www.example:8080\r\nConnection: keep-alive, X-Hop\r\nKeep-Alive: 5\r\n"
      "X-Hop: 1\r\nTE: trailers\r\nProxy-Connection: close\r\nOZP-SSL-CIPHER: forged\r\n"
      "X-Forwarded-Proto: https\r\nX-Forwarded-Host: evil\r\nX-Forwarded-Port: 1\r\nX-Forwarded-Server: evil\r\n"
      "X-Forwarded-For: 10.0.0.1\r\nUpgrade: websocket\r\nX-Keep: yes\r\n\r\n");
  ASSERT_TRUE(b.ok);
  const std::string &t = b.text;
  EXPECT_EQ(t.rfind("GET /svc/x HTTP/1.1\r\n", 0), 0u) << t;
  EXPECT_EQ(count(t, "\nHost: www.example:8080\r\n"), 0) << "without SetHostHeader the back end's address is sent";
  EXPECT_EQ(count(t, "Host: 127.0.0.1:8081\r\n"), 1) << t;
  for (const char *gone : {"Connection:", "Keep-Alive", "X-Hop", "TE:", "Proxy-Connection", "OZP-SSL", "Upgrade",
                           "X-Forwarded-Proto: https", "evil", "X-Forwarded-Port: 1\r\n"})
    EXPECT_EQ(count(t, gone), 0) << gone << " in\n" << t;
  EXPECT_EQ(count(t, "X-Keep: yes\r\n"), 1) << t;
  // The client's own X-Forwarded-For stays, ours comes last.
  const size_t theirs = t.find("X-Forwarded-For: 10.0.0.1\r\n"), ours = t.find("X-Forwarded-For: 198.51.100.9\r\n");
  ASSERT_NE(theirs, std::string::npos) << t;
  ASSERT_NE(ours, std::string::npos) << t;
  EXPECT_LT(theirs, ours);
  for (const char *added : {"X-Forwarded-Host: www.example:8080\r\n", "X-Forwarded-Server: node.example\r\n",
                            "X-Forwarded-Proto: http\r\n", "X-Forwarded-Port: 8080\r\n"})
    EXPECT_EQ(count(t, added), 1) << added << " in\n" << t;
  EXPECT_EQ(t.substr(t.size() - 4), "\r\n\r\n");
}

// The request line and fields of a client's head as the back end receives them.
TEST(KivRproxyForward, ParsedTargetAndFieldNamesUpstream) {
  const struct {
    const char *what, *head;
    const char *line;                       // the upstream request line
    std::vector<const char *> kept, gone;   // field lines the back end gets, and texts it never sees
  } rows[] = {
      {"an absolute URI", "GET http://evil/app/n/echo HTTP/1.1\r\nHost: h\r\n\r\n", "GET /svc/n/echo HTTP/1.1\r\n",
       {}, {"evil", "http:"}},
      {"an absolute URI with a port and a query", "GET http://other.example:81/app/n?q=1 HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET /svc/n?q=1 HTTP/1.1\r\n", {}, {"other"}},
      {"escapes and doubled slashes", "GET //%61pp//a%20b/./c?q=%20 HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET /svc/a%20b/c?q=%20 HTTP/1.1\r\n", {}, {}},
      {"underscore names", "GET /app/x HTTP/1.1\r\nHost: h\r\nX_User: admin\r\n_x: 1\r\nX-User: me\r\n\r\n",
       "GET /svc/x HTTP/1.1\r\n", {"X-User: me\r\n"}, {"X_User", "_x", "admin"}},
  };
  for (const auto &r : rows) {
    const Built b = build(r.head);
    ASSERT_TRUE(b.ok) << r.what;
    EXPECT_EQ(b.text.rfind(r.line, 0), 0u) << r.what << ":\n" << b.text;
    for (const char *k : r.kept) EXPECT_EQ(count(b.text, k), 1) << r.what << ": " << k << " in\n" << b.text;
    for (const char *g : r.gone) EXPECT_EQ(count(b.text, g), 0) << r.what << ": " << g << " in\n" << b.text;
  }
}

TEST(KivRproxyForward, HostRulesAndWithoutXForwarded) {
  const Built bypass = build("GET /app/x HTTP/1.1\r\nHost: www.example\r\n\r\n", [](reverse_proxy_info_t &r) {
    std::snprintf(r.set_host_header, sizeof r.set_host_header, "$bypasshostheader");
    r.options = RPO_WITHOUT_XFORWARDED;
  });
  ASSERT_TRUE(bypass.ok);
  EXPECT_EQ(count(bypass.text, "Host: www.example\r\n"), 1) << bypass.text;
  EXPECT_EQ(count(bypass.text, "X-Forwarded"), 0) << bypass.text;
  const Built set = build("GET /app/x HTTP/1.1\r\nHost: www.example\r\n\r\n", [](reverse_proxy_info_t &r) {
    std::snprintf(r.set_host_header, sizeof r.set_host_header, "backend.local");
  });
  EXPECT_EQ(count(set.text, "Host: backend.local\r\n"), 1) << set.text;
  EXPECT_EQ(count(set.text, "\nHost:"), 1) << set.text;
}

TEST(KivRproxyForward, HiddenPathDropsTheLength) {
  const Built post = build("POST /app/f HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n");
  ASSERT_TRUE(post.ok);
  EXPECT_EQ(count(post.text, "Content-Length: 5\r\n"), 1) << post.text;
  const Built hidden = build("PUT /app/f HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n",
                             [](reverse_proxy_info_t &r) { r.use_hidden_path = 1; });
  ASSERT_TRUE(hidden.ok);
  EXPECT_EQ(count(hidden.text, "Content-Length"), 0) << hidden.text;
}

// A body carried whole goes with a length the back end can frame it by, also when the client
// named none (an HTTP/2 stream need not): unframed, its bytes would be read as the next request.
TEST(KivRproxyForward, BodyCarriedWholeGoesWithItsLength) {
  struct Row {
    const char *what, *head, *body;
    const char *length;  // the one Content-Length field the back end gets, or null for none
    const char *tail;    // what the request ends with
  };
  const Row rows[] = {
      {"no length of its own", "POST /app/up HTTP/1.1\r\nHost: h\r\n\r\n", "hello", "Content-Length: 5\r\n",
       "\r\n\r\nhello"},
      {"the client's length", "POST /app/up HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n", "hello",
       "Content-Length: 5\r\n", "\r\n\r\nhello"},
      {"no body", "GET /app/x HTTP/1.1\r\nHost: h\r\n\r\n", "", nullptr, "\r\n\r\n"},
  };
  for (const Row &r : rows) {
    const Built b = build(r.head, nullptr, false, r.body);
    ASSERT_TRUE(b.ok) << r.what;
    EXPECT_EQ(count(b.text, "Content-Length"), r.length != nullptr ? 1 : 0) << r.what << ":\n" << b.text;
    if (r.length != nullptr) {
      EXPECT_EQ(count(b.text, r.length), 1) << r.what << ":\n" << b.text;
    }
    const std::string tail = r.tail;
    ASSERT_GE(b.text.size(), tail.size()) << r.what;
    EXPECT_EQ(b.text.substr(b.text.size() - tail.size()), tail) << r.what << ":\n" << b.text;
  }
}

// A chunked request body goes upstream in one framing whatever form the client's reader took:
// plain lower-case hex sizes, CR LF everywhere, no extensions and no trailer fields.
std::string rechunk_all(const std::string &in, size_t cut, bool *ok, bool *ended) {
  rproxy_rechunk_state st{};
  std::string out;
  *ok = true;
  for (size_t at = 0; at < in.size(); at += cut) {
    const std::string part = in.substr(at, cut);
    std::string buf(static_cast<size_t>(rproxy_rechunk_room(static_cast<int>(part.size()))), '\0');
    const int n = rproxy_rechunk(st, part.data(), static_cast<int>(part.size()), buf.data());
    if (n < 0) {
      *ok = false;
      break;
    }
    EXPECT_LE(n, static_cast<int>(buf.size()));
    out.append(buf.data(), static_cast<size_t>(n));
  }
  *ended = rproxy_rechunk_ended(st);
  return out;
}

TEST(KivRproxyRechunk, OneFramingUpstream) {
  const struct {
    const char *what;
    std::string in;
    const char *out;  // null: refused
    bool ended;
  } rows[] = {
      {"canonical already", "3\r\nabc\r\n0\r\n\r\n", "3\r\nabc\r\n0\r\n\r\n", true},
      {"LF-only lines", "3\nabc\n0\n\n", "3\r\nabc\r\n0\r\n\r\n", true},
      {"a blank after the size", "3 \r\nabc\r\n0 \r\n\r\n", "3\r\nabc\r\n0\r\n\r\n", true},
      {"20 digits zero-padded", "00000000000000000003\r\nabc\r\n00000000000000000000\r\n\r\n",
       "3\r\nabc\r\n0\r\n\r\n", true},
      {"upper-case hex", "A\r\n0123456789\r\n0\r\n\r\n", "a\r\n0123456789\r\n0\r\n\r\n", true},
      {"extensions", "3;a=b;c=\"d e\"\r\nabc\r\n0;last\r\n\r\n", "3\r\nabc\r\n0\r\n\r\n", true},
      {"trailer fields", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nContent-Length: 99\r\nTransfer-Encoding: x\r\n\r\n",
       "3\r\nabc\r\n0\r\n\r\n", true},
      {"trailer with LF-only lines", "3\nabc\n0\nContent-Length: 99\n\n", "3\r\nabc\r\n0\r\n\r\n", true},
      {"data that looks like framing", "5\r\n0\r\n\r\n\r\n0\r\n\r\n", "5\r\n0\r\n\r\n\r\n0\r\n\r\n", true},
      {"not ended yet", "3\r\nabc\r\n4\r\nab", "3\r\nabc\r\n4\r\nab", false},
      {"no size", "\r\nabc\r\n", nullptr, false},
      {"a size that is no hex", "g\r\nabc\r\n", nullptr, false},
      {"data not ended by its line", "3\r\nabcd\r\n", nullptr, false},
      {"a CR not followed by LF", "3\rabc\r\n", nullptr, false},
      {"too many digits", "1000000000000000\r\n", nullptr, false},
      {"bytes past the end", "0\r\n\r\nGET / HTTP/1.1\r\n", nullptr, false},
  };
  for (const auto &r : rows) {
    // Whole, and cut into pieces of every size from one byte: the place is kept between pieces.
    for (size_t cut = 1; cut <= r.in.size(); cut++) {
      bool ok = false, ended = false;
      const std::string out = rechunk_all(r.in, cut, &ok, &ended);
      EXPECT_EQ(ok, r.out != nullptr) << r.what << " in pieces of " << cut;
      if (r.out == nullptr || !ok) continue;
      EXPECT_EQ(out, r.out) << r.what << " in pieces of " << cut;
      EXPECT_EQ(ended, r.ended) << r.what << " in pieces of " << cut;
    }
  }
}

// The room asked for covers the worst growth: minimal chunks, and a long size line ended by the
// next piece.
TEST(KivRproxyRechunk, RoomCoversTheWorstGrowth) {
  std::string tiny;
  for (int i = 0; i < 1000; i++) tiny += "1\nx\n";
  bool ok = false, ended = false;
  const std::string out = rechunk_all(tiny + "0\n\n", tiny.size() + 3, &ok, &ended);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ended);
  EXPECT_EQ(out.size(), 1000u * 6 + 5);
  rproxy_rechunk_state st{};
  char buf[64];
  ASSERT_EQ(rproxy_rechunk(st, "fffffffffffffff", 15, buf), 0);
  ASSERT_LE(17, rproxy_rechunk_room(1));
  EXPECT_EQ(rproxy_rechunk(st, "\n", 1, buf), 17);
  EXPECT_EQ(std::string(buf, 17), "fffffffffffffff\r\n");
}

// A chunked body that came whole with its head goes upstream framed again, or not at all.
TEST(KivRproxyRechunk, BodyThatCameWholeWithItsHead) {
  const std::string head = "POST /app/up HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n\r\n";
  const struct {
    const char *what, *body, *tail;  // tail null: refused
  } rows[] = {
      {"odd forms", "003 ;x\nabc\n0\nContent-Length: 5\n\n", "\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"an unended body", "3\r\nabc\r\n", nullptr},
  };
  for (const auto &r : rows) {
    Slot s;
    s.feed(head);
    ASSERT_EQ(kiv_http1_parse_head(s.c()), 2) << r.what;
    ASSERT_GE(put_kivp_dhdr(s.c(), "Transfer-Encoding", "chunked", 7), 0);
    const std::string body = r.body;
    const int at = put_kivp_str(s.c(), body.data(), static_cast<int>(body.size()));
    ASSERT_GE(at, 0);
    s.r()->content = at;
    s.r()->plen = static_cast<int>(body.size());
    s.hp()->msgtype = HTTP_REQUEST;
    reverse_proxy_info_t rp{};
    std::snprintf(rp.path_prefix, sizeof rp.path_prefix, "/app");
    std::snprintf(rp.server_path_prefix, sizeof rp.server_path_prefix, "/svc");
    ov_sockaddr_t sa{};
    const rproxy_client_facts f{false, false, "node.example", 0};
    header_t *hp = rproxy_build_request(s.hp(), &rp, &sa, f);
    if (r.tail == nullptr) {
      EXPECT_EQ(hp, nullptr) << r.what;
      if (hp != nullptr) OVMEM_FREE(hp);
      continue;
    }
    ASSERT_NE(hp, nullptr) << r.what;
    const std::string t(reinterpret_cast<const char *>(hp + 1), static_cast<size_t>(hp->svci.len));
    OVMEM_FREE(hp);
    EXPECT_EQ(count(t, "Transfer-Encoding: chunked\r\n"), 1) << t;
    EXPECT_EQ(count(t, "Content-Length"), 0) << t;
    const std::string tail = r.tail;
    ASSERT_GE(t.size(), tail.size()) << t;
    EXPECT_EQ(t.substr(t.size() - tail.size()), tail) << r.what << ":\n" << t;
  }
}

}  // namespace
