// Proxied responses and the response cache: which requests may use it, which responses may be
// stored, the key, and the copy collected beside the relay up to the cache entry it becomes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kiv/cache/cache_fixture.h"
#include "ovmem.h"
#include "rproxy/kiv_rproxy.h"

namespace {

using cachetest::reply_packet;
using cachetest::request;

// A GET over HTTP/1.0 or 1.1 passes, and one trait is enough to lose it: HTTP/0.9, another method,
// a range, a query with text in it or an auth scheme. An empty query counts as none.
TEST(KivRproxyCache, RequestsThatMayUseTheCache) {
  const struct {
    int method, protono;
    bool range;
    const char *query, *auth;
    bool ok;
  } rows[] = {
      {OV_METHOD_GET, HTTP_PROTO_11, false, nullptr, nullptr, true},
      {OV_METHOD_GET, HTTP_PROTO_10, false, nullptr, nullptr, true},
      {OV_METHOD_GET, HTTP_PROTO_09, false, nullptr, nullptr, false},
      {OV_METHOD_HEAD, HTTP_PROTO_11, false, nullptr, nullptr, false},
      {OV_METHOD_POST, HTTP_PROTO_11, false, nullptr, nullptr, false},
      {OV_METHOD_GET, HTTP_PROTO_11, true, nullptr, nullptr, false},
      {OV_METHOD_GET, HTTP_PROTO_11, false, "a=1", nullptr, false},
      {OV_METHOD_GET, HTTP_PROTO_11, false, "", nullptr, true},
      {OV_METHOD_GET, HTTP_PROTO_11, false, nullptr, "Basic", false},
  };
  for (const auto &r : rows) {
    header_t *hp = request("h.example", "/p/a.html", r.protono);
    reinterpret_cast<http_hdr *>(hp + 1)->method = r.method;
    // A null query or scheme leaves the field out of the packet, while "" puts it in with length
    // 0, so the two rows test different packets. The call gets the address of hp, so read hp
    // afresh after it.
    if (r.query != nullptr) __put_kivp_uri(&hp, KIVP_URI_QUERY, r.query, static_cast<int>(std::strlen(r.query)));
    if (r.auth != nullptr) __put_kivp_uri(&hp, KIVP_URI_AUTH_SCHEME, r.auth, static_cast<int>(std::strlen(r.auth)));
    EXPECT_EQ(rproxy_cache_request_ok(hp, r.range), r.ok)
        << r.method << " " << r.protono << " range " << r.range << " query " << (r.query ? r.query : "-");
    OVMEM_FREE(hp);
  }
}

// Storing takes status 200, no uncacheable flag, a date, and at least one of ETag, Last-Modified
// or Expires. The date alone fails, and so do the other three together without it.
TEST(KivRproxyCache, ResponsesThatMayBeStored) {
  const struct {
    int status, uncacheable, marks;
    bool ok;
  } rows[] = {
      {200, 0, RPM_DATE | RPM_ETAG, true},
      {200, 0, RPM_DATE | RPM_LASTMOD, true},
      {200, 0, RPM_DATE | RPM_EXPIRES, true},
      {200, 0, RPM_DATE, false},
      {200, 0, RPM_ETAG | RPM_LASTMOD | RPM_EXPIRES, false},
      {200, 1, RPM_DATE | RPM_ETAG, false},
      {404, 0, RPM_DATE | RPM_ETAG, false},
      {206, 0, RPM_DATE | RPM_ETAG, false},
  };
  for (const auto &r : rows)
    EXPECT_EQ(rproxy_response_cacheable(r.status, r.uncacheable, r.marks), r.ok) << r.status << " " << r.marks;
}

// The back end receives the parameters, so the key holds them: a reply to "/p/a;<script>"
// never answers "/p/a".
TEST(KivRproxyCache, TheKeyIsHostThenTheWholeTarget) {
  // The last two rows keep apart two targets that look alike: parameters are joined with a plain
  // ";", while a ";" inside the path itself becomes "%3B". Without that escape both would share
  // one key.
  const struct {
    const char *host, *path, *key;
    const char *params = nullptr;
  } rows[] = {
      {"one.example", "/p/a.html", "one.example/p/a.html"},
      {"two.example:8080", "/p/a.html", "two.example:8080/p/a.html"},
      {nullptr, "/p/a.html", "/p/a.html"},
      {"one.example", "/p/a", "one.example/p/a;<script>", "<script>"},
      {"one.example", "/p/a;<script>", "one.example/p/a%3B<script>"},
  };
  for (const auto &r : rows) {
    header_t *hp = request(r.host, r.path);
    if (r.params != nullptr)
      __put_kivp_uri(&hp, KIVP_URI_PATH_PARAMS, r.params, static_cast<int>(std::strlen(r.params)));
    reinterpret_cast<http_hdr *>(hp + 1)->vhosti = 3;
    char key[64];
    // Starts at a value other than the 3 set in the packet, so the check below proves that the
    // call wrote it.
    int vhosti = -1;
    EXPECT_EQ(rproxy_get_url_for_cache(hp, key, sizeof key, &vhosti), 1);
    EXPECT_STREQ(key, r.key);
    EXPECT_EQ(vhosti, 3);
    // Cut to the buffer, never past it.
    char small[8];
    // Eight bytes hold seven characters and the terminating null: "one.example/p/a.html" is cut to
    // "one.exa". The null last argument shows that a caller may do without the vhost index.
    rproxy_get_url_for_cache(hp, small, sizeof small, nullptr);
    EXPECT_EQ(std::string(small), std::string(r.key).substr(0, 7));
    EXPECT_EQ(rproxy_get_url_for_cache(hp, nullptr, 0, &vhosti), -1);
    OVMEM_FREE(hp);
  }
}

// An exchange of a candidate GET whose response header is known; the cache is on with
// CacheMaxFileSize 4,096.
class RproxyCopy : public cachetest::CacheOn {
 protected:
  reverse_proxy_info_t rp{};
  reverse_proxy_context *x = nullptr;
  const std::string head = std::string("HTTP/1.1 200 OK\r\n") + cachetest::DATE + "ETag: \"v\"\r\n";
  // Sets up the state that rproxy_cache_start expects once a response header has been parsed: a
  // marked request, status 200 and enough marks to be stored. Tests change single fields from
  // there and add the header packet with response().
  void SetUp() override {
    CacheOn::SetUp();
    configure(64, 40, 4096);
    x = rproxy_make_new_ctx(&rp);
    x->orig_request = request("h.example", "/p/a.html");
    x->orig_request->svci.flags |= RPROXY_RQ_CACHE_CANDIDATE;
    x->header_http_status = 200;
    x->cacheable_marks = RPM_DATE | RPM_ETAG;
  }
  // Undoes SetUp in reverse: the context and what it still holds go first, while the cache fixture
  // is up.
  void TearDown() override {
    rproxy_reset_context(x);
    CacheOn::TearDown();
  }
  // The header as the client got it, with its framing line.
  void response(const std::string &framing, int flags, int64_t length = 0) {
    // Overwrites the pointer without freeing an earlier packet, so a test that calls this twice
    // must free the old one first. The framing text and the flags are set separately, and the
    // caller keeps them in agreement.
    x->orig_response = reply_packet(head + framing + "\r\n");
    x->header_flags = flags;
    x->header_content_length = length;
  }
  bool marked() const { return (x->orig_request->svci.flags & RPROXY_RQ_CACHE_CANDIDATE) != 0; }
  // The stored body under the request's key, or "-" without an entry.
  std::string stored() {
    cache_elem_s *e = find("h.example/p/a.html");
    if (e == nullptr) return "-";
    // An entry's packet holds the response header right behind its header_t, and the body follows
    // after hdrlen bytes; clen counts the body alone.
    return std::string(reinterpret_cast<const char *>(e->hp + 1) + e->hdrlen, static_cast<size_t>(e->hp->clen));
  }
};

TEST_F(RproxyCopy, ALengthFramedResponseIsStoredWhenComplete) {
  response("Content-Length: 10\r\n", RPH_CONTENT_LENGTH, 10);
  rproxy_cache_start(x, false);
  ASSERT_NE(x->chp, nullptr);
  rproxy_cache_append(x, "01234", 5);
  rproxy_cache_append(x, "56789", 5);
  // All ten bytes are in, yet a lookup finds nothing: the copy belongs to the exchange until
  // rproxy_cache_finish turns it into an entry, so no other request can get a partial body.
  EXPECT_EQ(stored(), "-");
  rproxy_cache_finish(x);
  EXPECT_EQ(x->chp, nullptr);
  EXPECT_EQ(stored(), "0123456789");
  cache_elem_s *e = find("h.example/p/a.html");
  EXPECT_EQ(e->hp->type, CACHE_TYPE_RPROXY);
  EXPECT_EQ(e->chunked_yn, 0);
}

// Copy and mark are checked apart because there are three outcomes: a copy begins, the response is
// ruled out and the mark goes, or no copy begins but the mark stays. The last covers an interim
// 100, which the real response follows, and a rewritten body, which is stored later in one piece.
TEST_F(RproxyCopy, WhatTheHeaderAndSizeDecideAtTheStart) {
  const struct {
    const char *name, *framing;
    int flags;
    int64_t length;
    int status, uncacheable, marks;
    bool h2;
    bool copy, mark;
  } rows[] = {
      {"fits", "Content-Length: 100\r\n", RPH_CONTENT_LENGTH, 100, 200, 0, RPM_DATE | RPM_ETAG, false, true, true},
      // The header is 89 bytes with a four-digit length: 89 + 4007 is CacheMaxFileSize.
      {"at the limit", "Content-Length: 4007\r\n", RPH_CONTENT_LENGTH, 4007, 200, 0, RPM_DATE | RPM_ETAG, false, true, true},
      {"a byte over", "Content-Length: 4008\r\n", RPH_CONTENT_LENGTH, 4008, 200, 0, RPM_DATE | RPM_ETAG, false, false, false},
      {"chunked", "Transfer-Encoding: chunked\r\n", RPH_CHUNKED, 0, 200, 0, RPM_DATE | RPM_ETAG, false, true, true},
      {"chunked to h2", "", RPH_CHUNKED, 0, 200, 0, RPM_DATE | RPM_ETAG, true, false, false},
      {"length to h2", "Content-Length: 100\r\n", RPH_CONTENT_LENGTH, 100, 200, 0, RPM_DATE | RPM_ETAG, true, true, true},
      {"ended by close", "", 0, 0, 200, 0, RPM_DATE | RPM_ETAG, false, false, true},
      {"no date", "Content-Length: 100\r\n", RPH_CONTENT_LENGTH, 100, 200, 0, RPM_ETAG, false, false, false},
      {"no-store", "Content-Length: 100\r\n", RPH_CONTENT_LENGTH, 100, 200, 1, RPM_DATE | RPM_ETAG, false, false, false},
      {"404", "Content-Length: 100\r\n", RPH_CONTENT_LENGTH, 100, 404, 0, RPM_DATE | RPM_ETAG, false, false, false},
      {"100 first", "", 0, 0, 100, 0, 0, false, false, true},
      {"rewritten", "Transfer-Encoding: chunked\r\n", RPH_CHUNKED | RPH_REWRITE_BODY, 0, 200, 0, RPM_DATE | RPM_ETAG, false,
       false, true},
  };
  for (const auto &r : rows) {
    // An earlier row may have cleared the mark, and without it the next row would fail for the
    // wrong reason.
    x->orig_request->svci.flags |= RPROXY_RQ_CACHE_CANDIDATE;
    if (x->orig_response != nullptr) OVMEM_FREE(x->orig_response);
    response(r.framing, r.flags, r.length);
    x->header_http_status = r.status;
    x->uncacheable = r.uncacheable;
    x->cacheable_marks = r.marks;
    rproxy_cache_start(x, r.h2);
    EXPECT_EQ(x->chp != nullptr, r.copy) << r.name;
    EXPECT_EQ(marked(), r.mark) << r.name;
    // No finish runs here, so the copy is freed by hand. The pointer must be cleared too, or the
    // next row would take the old copy for its own and the teardown would meet freed memory.
    if (x->chp != nullptr) OVMEM_FREE(x->chp);
    x->chp = nullptr;
  }
}

TEST_F(RproxyCopy, AChunkedCopyGrowsUpToCacheMaxFileSizeAndIsDroppedBeyond) {
  configure(64, 40, 40000);
  response("Transfer-Encoding: chunked\r\n", RPH_CHUNKED);
  // The header counts towards the limit, so the body sizes further down are worked out from its
  // length.
  const int hlen = x->orig_response->svci.len;
  rproxy_cache_start(x, false);
  ASSERT_NE(x->chp, nullptr);
  // Pieces past the first room: the copy grows and keeps every byte.
  std::string body;
  for (int k = 0; k < 6; k++) {
    // Hexadecimal 1000 is 4096, so a piece is 6 + 4096 + 2 = 4104 bytes. Six of them and the
    // 5-byte end make 24629, which stays below 40000 with the header. The chunk framing is kept in
    // the copy as it came.
    const std::string piece = "1000\r\n" + std::string(4096, static_cast<char>('a' + k)) + "\r\n";
    rproxy_cache_append(x, piece.data(), static_cast<int>(piece.size()));
    body += piece;
  }
  body += "0\r\n\r\n";
  rproxy_cache_append(x, "0\r\n\r\n", 5);
  ASSERT_NE(x->chp, nullptr);
  rproxy_cache_finish(x);
  EXPECT_EQ(stored(), body);
  EXPECT_EQ(find("h.example/p/a.html")->chunked_yn, 1);

  // Exactly CacheMaxFileSize with the header is kept; one byte more drops copy and mark.
  for (const int extra : {0, 1}) {
    // Empties the cache, so that what stored() finds afterwards can only come from this round.
    clear_cache();
    ASSERT_EQ(init_cache(), 1);
    x->orig_request->svci.flags |= RPROXY_RQ_CACHE_CANDIDATE;
    rproxy_cache_start(x, false);
    const std::string piece(static_cast<size_t>(40000 - hlen + extra), 'z');
    // Holds back the last byte so that the limit is met by a single one: with extra 1 this call
    // fills the copy to exactly 40000, and the next byte drops it.
    rproxy_cache_append(x, piece.data(), static_cast<int>(piece.size()) - 1);
    rproxy_cache_append(x, piece.data(), 1);
    EXPECT_EQ(x->chp != nullptr, extra == 0) << extra;
    EXPECT_EQ(marked(), extra == 0) << extra;
    // With extra 1 the copy is already gone, and finishing must then do nothing.
    rproxy_cache_finish(x);
    EXPECT_EQ(stored() != "-", extra == 0) << extra;
  }
}

// The relayed bytes differ from what the client gets, so start makes no copy, and
// rproxy_cache_rewritten stores the page in one call without append or finish. The entry is not
// chunked although the flags still say the back end's response was.
TEST_F(RproxyCopy, ARewrittenPageIsStoredWholeWithItsOwnHeader) {
  const std::string page = "<a href=\"/p/x\">l</a>";
  // The header built for the rewritten body: its length, no chunking.
  response("Content-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) + "\r\n",
           RPH_CHUNKED | RPH_REWRITE_BODY);
  rproxy_cache_start(x, false);
  EXPECT_EQ(x->chp, nullptr);
  rproxy_cache_rewritten(x, page.data(), page.size());
  EXPECT_EQ(stored(), page);
  EXPECT_EQ(find("h.example/p/a.html")->chunked_yn, 0);
  // Above CacheMaxFileSize: not stored, and the request is no candidate any more.
  clear_cache();
  ASSERT_EQ(init_cache(), 1);
  // The body alone equals CacheMaxFileSize, so the header is what takes it over.
  const std::string big(4096, 'b');
  rproxy_cache_rewritten(x, big.data(), big.size());
  EXPECT_EQ(stored(), "-");
  EXPECT_FALSE(marked());
}

TEST_F(RproxyCopy, ARequestThatLostItsMarkStoresNothing) {
  response("Content-Length: 2\r\n", RPH_CONTENT_LENGTH, 2);
  rproxy_cache_start(x, false);
  rproxy_cache_append(x, "ok", 2);
  // The body is complete at 2 of 2 bytes, so only the lost mark can keep it out. Finish looks at
  // the mark again and still releases the copy.
  x->orig_request->svci.flags &= ~RPROXY_RQ_CACHE_CANDIDATE;
  rproxy_cache_finish(x);
  EXPECT_EQ(stored(), "-");
  EXPECT_EQ(x->chp, nullptr);
}

}  // namespace
