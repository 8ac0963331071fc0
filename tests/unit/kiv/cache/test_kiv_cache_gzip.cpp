// The response cache's copy of a compressed static reply, filled piece by piece from what the
// gzip engine makes (as the worker's gzip step does): it must end up byte for byte what the
// client received, keep the file's identity words, and be dropped once it outgrows
// CacheMaxCompressSize.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "gzip/kiv_gzip.h"
#include "kiv/gzip/gzip_piece.h"

namespace {

// An empty copy as the static server prepares it for a compressed reply.
header_t *empty_copy() {
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + 64, "test copy", OVMEM_HEADER));
  std::memset(hp, 0, OVMSG_HDR_SIZE);
  set_http_hp(hp, OVMSG_HDR_SIZE + 64);
  hp->type = CACHE_TYPE_HTML;
  hp->rcode = -1;
  hp->xid.nkivno = 4242;
  hp->xid.seqno = 777;
  hp->xid.bqualno = 123456;
  return hp;
}

std::string text_body(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i * 7919 % 10007) + " of the page\n";
  s.resize(n);
  return s;
}

struct Fed {
  std::string sent;     // what the client received, in order
  header_t *copy;       // what the cache would be offered (null: dropped)
  std::vector<int> kept;  // result of each follow call
};

// Feeds the pieces through the engine; after each, the copy follows as on the worker.
Fed feed_pieces(const std::vector<std::string> &pieces) {
  Fed r{{}, empty_copy(), {}};
  http_gzip_ctx *ctx = http_compress_alloc_context();
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i + 1 == pieces.size()) set_compress_context_flag(ctx, GZF_LAST);
    header_t *piece = gziptest::make_piece(pieces[i]);
    const char *err = nullptr;
    EXPECT_EQ(gzip_compress_piece(ctx, &piece, false, &err), 0) << (err != nullptr ? err : "");
    if (r.copy != nullptr) r.kept.push_back(cache_follow_compressed(&r.copy, piece, ctx));
    header_t *res = get_compress_context_hp(ctx);
    if (res != nullptr) r.sent.append(reinterpret_cast<const char *>(res + 1), static_cast<size_t>(res->svci.len));
    set_compress_context_hp(ctx, nullptr);
    if (res != nullptr && res != piece) OVMEM_FREE(res);
    OVMEM_FREE(piece);
  }
  http_compress_free_context(ctx);
  return r;
}

class CacheGzipCopy : public cachetest::CacheOn {
 protected:
  void limit(int bytes) {
    img.node->cache_max_compress_size = bytes;
    img.publish();
  }
  const std::string head = std::string("HTTP/1.1 200 OK\r\n") + cachetest::DATE +
                           "Last-Modified: Thu, 17 Dec 2026 09:00:00 GMT\r\nContent-Type: text/html\r\n"
                           "Content-Length: 200000\r\n\r\n";
};

TEST_F(CacheGzipCopy, CopyIsTheCompressedReplyWithTheFileIdentity) {
  limit(1 << 20);
  const std::string body = text_body(200000);
  // Header with the first bytes, then pieces cut where the read buffer would cut them.
  Fed r = feed_pieces({head + body.substr(0, 65536 - head.size()), body.substr(65536 - head.size(), 65536),
               body.substr(131072 - head.size())});
  ASSERT_NE(r.copy, nullptr);
  for (int k : r.kept) EXPECT_EQ(k, 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.copy + 1), static_cast<size_t>(r.copy->svci.len)), r.sent);
  EXPECT_NE(r.sent.find("Content-Encoding: gzip\r\n"), std::string::npos);
  EXPECT_GT(r.sent.size(), r.sent.find("\r\n\r\n") + 100) << "the copy must hold the compressed body, not only the header";
  EXPECT_EQ(r.copy->type, CACHE_TYPE_HTML);
  EXPECT_EQ(r.copy->rcode, -1);
  EXPECT_EQ(r.copy->xid.nkivno, 4242);
  EXPECT_EQ(r.copy->xid.seqno, 777);
  EXPECT_EQ(r.copy->xid.bqualno, 123456);
  EXPECT_EQ(r.copy->asize, r.copy->svci.len) << "the last piece trims the copy to its length";

  // Offered as the gzip variant, it is admitted and found by its key.
  r.copy->rcode = -1;
  EXPECT_EQ(add("/page.html", r.copy, -1, 1, 1), 1);
  cache_elem_s *e = find("/page.html");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->compression, 1);
  EXPECT_EQ(e->chunked_yn, 1);
}

TEST_F(CacheGzipCopy, CopyAboveTheLimitIsDroppedWhileTheReplyGoesOn) {
  limit(2000);
  // Text that deflate cannot shrink much: the copy passes 2,000 bytes on the second piece.
  std::string noise;
  unsigned x = 12345;
  for (int i = 0; i < 120000; ++i) noise += static_cast<char>(33 + ((x = x * 1103515245 + 12345) >> 16) % 94);
  Fed r = feed_pieces({head + noise.substr(0, 60000), noise.substr(60000)});
  EXPECT_EQ(r.copy, nullptr);
  ASSERT_FALSE(r.kept.empty());
  EXPECT_EQ(r.kept.back(), 0);
  EXPECT_GT(r.sent.size(), 90000u) << "the client still gets the whole compressed reply";
}

}  // namespace
