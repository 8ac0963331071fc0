// The chunked-reply conversion for HTTP/2 clients when the server process cuts its reply into
// messages at any byte: the chunk data come out whole wherever a size line, a chunk or the
// trailers are cut; a size that does not fit the owed count is refused; only the head's own
// Transfer-Encoding field makes a reply chunked.
#include <string>

#include "spr_fixture.h"

namespace sprtest {
namespace {

class ChunkCuts : public Spr {
 protected:
  void SetUp() override {
    Spr::SetUp();
    spr[0].mhp = static_cast<header_t *>(OVMEM_ALLOC(sizeof(header_t) + 4096, "test", OVMEM_SERVER));
  }
  void TearDown() override {
    OVMEM_FREE(spr[0].mhp);
    spr[0].mhp = nullptr;
    Spr::TearDown();
  }
  // The reply fed as two messages cut at byte cut; the converted text, or "<refused>".
  std::string convert(const std::string &reply, size_t cut) {
    memset(spr[0].mhp, 0, sizeof(header_t));
    spr[0].http2_chunk_status = SPR_CHUNK_UNSEEN;
    for (const std::string &piece : {reply.substr(0, cut), reply.substr(cut)}) {
      int n = static_cast<int>(piece.size());
      if (convert_chunked_for_http_v2(0, piece.data(), &n, n) != 2) return "<refused>";
    }
    return std::string(reinterpret_cast<const char *>(spr[0].mhp + 1), spr[0].mhp->svci.len);
  }
};

TEST_F(ChunkCuts, EveryCutGivesTheSameData) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char *what;
    std::string body;
    std::string data;
  } rows[] = {
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
      {"eight-digit size", "0000000a\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"size with extension", "a;x=1\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"trailers after the last chunk", "3\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n", "abc"},
  };
  for (const auto &r : rows) {
    const std::string reply = head + r.body;
    for (size_t cut = head.size(); cut <= reply.size(); ++cut)
      EXPECT_EQ(convert(reply, cut), "HTTP/1.1 200 OK\r\n\r\n" + r.data) << r.what << ", cut at " << cut;
  }
}

TEST_F(ChunkCuts, SizesThatDoNotFitAreRefused) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char *what;
    std::string body;
  } rows[] = {
      {"above 2 GiB", "80000000\r\nab\r\n"},
      {"all eight digits set", "ffffffff\r\nab\r\n"},
      {"nine digits cut after eight", "000000001\r\nx\r\n"},
  };
  for (const auto &r : rows) {
    const std::string reply = head + r.body;
    for (size_t cut = head.size(); cut <= reply.size(); ++cut)
      EXPECT_EQ(convert(reply, cut), "<refused>") << r.what << ", cut at " << cut;
  }
}

TEST_F(ChunkCuts, OnlyTheHeadsOwnFieldMakesAReplyChunked) {
  const struct {
    const char *what;
    std::string reply;
  } rows[] = {
      {"the words in the body", "HTTP/1.1 200 OK\r\nContent-Length: 39\r\n\r\n\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc"},
      {"chunked in another field", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nX-Note: chunked\r\n\r\n5\r\nhello"},
      {"a longer field name", "HTTP/1.1 200 OK\r\nTransfer-Encoding-X: chunked\r\n\r\n5\r\nhello"},
  };
  for (const auto &r : rows) EXPECT_EQ(convert(r.reply, r.reply.size()), r.reply) << r.what;
}

}  // namespace
}  // namespace sprtest
