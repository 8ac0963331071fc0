// Reply compression against a fake handler: what the handler receives is decoded back (chunk
// framing, gzip member, trailer) and compared with the reply the compressor was given.
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ovmem.h"
#include "ovsrv_gzip.h"
#include "srv/srv_fixture.h"

namespace {

// Builds one reply piece in the layout http_compress_local takes: a zeroed header_t, then the
// data, with svci.len counting the data alone. The block comes from OVMEM_ALLOC, so whoever calls
// this must release it with OVMEM_FREE, as feed() does.
header_t *piece(const std::string &data) {
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + data.size() + 1, "test", OVMEM_SERVER));
  std::memset(hp, 0, OVMSG_HDR_SIZE);
  hp->magic = OV_MAGIC;
  hp->svci.len = (int)data.size();
  std::memcpy(hp + 1, data.data(), data.size());
  return hp;
}

std::string gunzip(const std::string &gz) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept a gzip wrapper alone, so a raw deflate or zlib
  // stream fails here; 15 is the largest window.
  EXPECT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
  // Z_FINISH expects the whole output to fit in a single call, so this 4 MiB buffer caps the
  // bodies the tests can use. A larger one would end without Z_STREAM_END.
  std::string out(1 << 22, '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gz.data()));
  z.avail_in = (uInt)gz.size();
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = (uInt)out.size();
  const int r = inflate(&z, Z_FINISH);
  EXPECT_EQ(r, Z_STREAM_END) << "a whole gzip member";
  EXPECT_EQ(z.avail_in, 0u) << "nothing after the member";
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// Chunked framing taken apart strictly; every size field must be four lower-case hex digits
// except the final zero chunk's "00".
std::string unchunk(const std::string &s, std::vector<size_t> *sizes) {
  std::string out;
  size_t i = 0;
  for (;;) {
    const size_t crlf = s.find("\r\n", i);
    EXPECT_NE(crlf, std::string::npos);
    // EXPECT_NE does not stop the function, so this return does; otherwise npos would go into the
    // arithmetic below.
    if (crlf == std::string::npos) return out;
    const std::string field = s.substr(i, crlf - i);
    const size_t n = std::stoul(field, nullptr, 16);
    if (n == 0) {
      EXPECT_EQ(field, "00");
      // Comparing everything from the CR LF to the end of the string also proves that no byte
      // follows the zero chunk.
      EXPECT_EQ(s.substr(crlf), "\r\n\r\n") << "the zero chunk ends the body";
      return out;
    }
    EXPECT_EQ(field.size(), 4u) << field;
    sizes->push_back(n);
    out += s.substr(crlf + 2, n);
    EXPECT_EQ(s.substr(crlf + 2 + n, 2), "\r\n");
    // Steps over the size line's CR LF, the n data bytes and the CR LF that closes the chunk.
    i = crlf + 2 + n + 2;
  }
}

// Left without the blank line that ends a header, so that each test can append its own fields and
// then close it.
const char *kHead = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n";

// Runs the compressor on the single connection of a 1 x 1 table. feed() pushes a reply through
// ctx, the output travels over the real socket to kiv, and got() collects it there. One context
// serves all the replies of a test, so a test can also check that one reply leaves nothing behind
// for the next.
class SrvGzipTest : public SrvTest {
 protected:
  std::unique_ptr<FakeHandler> kiv;
  http_gzip_ctx *ctx = nullptr;
  // Count of messages on connection 0 already consumed. FakeHandler keeps every message it ever
  // recorded, so got() uses this to tell new ones from old.
  size_t seen = 0;

  void SetUp() override {
    SrvTest::SetUp();
    init(1, 1);
    // The handler has to be listening before connect_all() connects, and its socket lives in the
    // directory SrvTest::SetUp() creates.
    kiv = std::make_unique<FakeHandler>(dir, 0);
    connect_all({kiv.get()});
    // Skips the registration message, which would otherwise be taken for the start of the first
    // reply.
    seen = kiv->messages(0, 1, 100).size();
    ctx = http_compress_alloc_context(&kivc_tab[0]);
    kivc_tab[0].compress = ctx;
    kivc_tab[0].http_status = 200;
  }
  void TearDown() override {
    // The context was made for kivc_tab[0], so it is reset before the base TearDown() closes that
    // connection and frees the tables.
    http_compress_reset_context(ctx);
    SrvTest::TearDown();
    kiv.reset();
  }
  // Hands the pieces over (first and last marked); the results, one per piece.
  std::vector<int> feed(const std::vector<std::string> &pieces) {
    std::vector<int> r;
    for (size_t i = 0; i < pieces.size(); ++i) {
      header_t *hp = piece(pieces[i]);
      // A reply given as a single piece is marked first and last at once, which is the case
      // OnePieceReplyCarriesItsGzipLength relies on. The piece stays the caller's and is freed as
      // soon as the call returns.
      r.push_back(http_compress_local(ctx, hp, i == 0, i + 1 == pieces.size()));
      OVMEM_FREE(hp);
    }
    return r;
  }
  // The messages that reached the handler since the last call, up to the reply's last piece
  // (or what came within about two seconds when none is expected).
  std::vector<fake_msg> got(bool until_last = true) {
    std::vector<fake_msg> out;
    for (int n = 0; n < 20; ++n) {
      // Asking for seen + 1 messages makes the call wait up to about 100 ms for something new;
      // twenty rounds give the two-second limit.
      const auto &m = kiv->messages(0, seen + 1, 100);
      out.insert(out.end(), m.begin() + (long)seen, m.end());
      seen = m.size();
      // With until_last false, a single round is made and whatever it found is returned.
      if (!until_last || (!out.empty() && out.back().h.msgtype == HTTP_REPLY_LAST)) break;
    }
    return out;
  }
  static std::string bodies(const std::vector<fake_msg> &m, size_t from = 0) {
    std::string s;
    for (size_t i = from; i < m.size(); ++i) s += m[i].body;
    return s;
  }
};

// Both kinds of body are reproducible: the generator has a fixed seed, and the text repeats a
// 19-byte line, which compresses well.
std::string text_body(size_t n, bool random) {
  std::string b(n, 'a');
  std::mt19937 g(5);
  for (size_t i = 0; i < n; ++i) b[i] = random ? (char)(g() & 0xff) : "<p>hello world</p>\n"[i % 19];
  return b;
}

TEST_F(SrvGzipTest, StreamedReplyBecomesChunkedGzipThatDecodesToTheBody) {
  struct {
    size_t size;
    bool random;
    size_t pieces;
  } cases[] = {
      {20000, false, 3},
      {100000, true, 7},  // incompressible: many full 8,160-byte chunks
      {1, false, 1},
  };
  for (const auto &row : cases) {
    const std::string body = text_body(row.size, row.random);
    std::vector<std::string> pieces = {std::string(kHead) + "Content-Length: " + std::to_string(row.size) + "\r\n\r\n"};
    // Rounds up so that the body fits in the wanted number of pieces: 20,000 bytes in 3 gives a
    // step of 6,667, hence 6,667, 6,667 and 6,666. The header is a piece of its own ahead of
    // these.
    const size_t step = (row.size + row.pieces - 1) / row.pieces;
    for (size_t off = 0; off < row.size; off += step) pieces.push_back(body.substr(off, step));
    for (int r : feed(pieces)) ASSERT_EQ(r, 0) << row.size;
    const auto m = got();
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[0].body,
              std::string(kHead) + "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\nTransfer-Encoding: chunked\r\n\r\n")
        << "Content-Length is gone";
    for (size_t i = 1; i + 1 < m.size(); ++i) EXPECT_EQ(m[i].h.msgtype, HTTP_REPLY_PART);
    EXPECT_EQ(m.back().h.msgtype, HTTP_REPLY_LAST);
    // The closing message reports the size before compression in xid.seqno, while clen, checked
    // below, holds the size sent after the header.
    EXPECT_EQ(m.back().h.xid.seqno, (int)row.size);
    std::vector<size_t> sizes;
    const std::string gz = unchunk(bodies(m, 1), &sizes);
    // 18 bytes is the least a gzip member's fixed parts take: a 10-byte header and an 8-byte
    // trailer.
    ASSERT_GE(gz.size(), 18u);
    // The explicit length of 10 is needed because the literal holds zero bytes that would
    // otherwise end the string early.
    EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10));
    for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_LE(sizes[i], (size_t)(10 + 8160)) << i;
    // The trailer's last four bytes hold the uncompressed length, low byte first: 20,000 is
    // 0x4e20, stored as 20 4e 00 00. The top byte is widened to uint32_t before the shift so that
    // it cannot overflow an int.
    const uint32_t isize = (uint8_t)gz[gz.size() - 4] | (uint8_t)gz[gz.size() - 3] << 8 |
                           (uint8_t)gz[gz.size() - 2] << 16 | (uint32_t)(uint8_t)gz[gz.size() - 1] << 24;
    EXPECT_EQ(isize, row.size);
    EXPECT_TRUE(gunzip(gz) == body) << row.size;
    EXPECT_EQ((int64_t)(uint32_t)m.back().h.clen, (int64_t)bodies(m, 1).size()) << "content_len counts the framing";
  }
}

TEST_F(SrvGzipTest, ChunkedReplyIsDechunkedAcrossPieceBoundaries) {
  const std::string body = text_body(30000, false);
  std::string framed;
  for (size_t off = 0; off < body.size(); off += 7000) {
    const std::string part = body.substr(off, 7000);
    char size[16];
    std::snprintf(size, sizeof size, "%04x\r\n", (unsigned)part.size());
    framed += size + part + "\r\n";
  }
  framed += "0\r\n\r\n";
  // Cut inside a size field, inside a CR LF and inside data.
  std::vector<std::string> pieces = {std::string(kHead) + "Transfer-Encoding: chunked\r\n\r\n" + framed.substr(0, 2)};
  // A full chunk takes 7,008 bytes: "1b58" and CR LF, 7,000 of data, CR LF. The cut at 2 splits
  // the first size field, 7004 falls two bytes before the end of the first data, 7009 comes one
  // digit into the second size field, and 20009 lies within the third chunk's data.
  pieces.push_back(framed.substr(2, 7002));
  pieces.push_back(framed.substr(7004, 5));
  pieces.push_back(framed.substr(7009, 13000));
  pieces.push_back(framed.substr(20009));
  for (int r : feed(pieces)) ASSERT_EQ(r, 0);
  const auto m = got();
  ASSERT_GE(m.size(), 2u);
  // Here the reply's own Transfer-Encoding line stays where it was and the two new fields follow
  // it, whereas a reply with Content-Length gets that line added last.
  EXPECT_EQ(m[0].body,
            std::string(kHead) + "Transfer-Encoding: chunked\r\nContent-Encoding: gzip\r\nVary: Accept-Encoding\r\n\r\n");
  std::vector<size_t> sizes;
  EXPECT_TRUE(gunzip(unchunk(bodies(m, 1), &sizes)) == body);
}

TEST_F(SrvGzipTest, RepliesThatCannotBeCompressedPassUnchanged) {
  const std::string body = text_body(5000, false);
  // The subtractions leave 15,766 bytes: 42 for kHead, 9 for "X-Pad: " with its CR LF and 2 for
  // the blank line bring the header to 15,819. One more 'h' makes 15,820, the first size that is
  // passed on unchanged.
  const std::string fits(16384 - 564 - 1 - std::strlen(kHead) - 2 - 9, 'h');  // header of exactly 15,819 bytes
  struct {
    const char *what;
    std::string header;
    bool passes;
  } cases[] = {
      {"GZIP content coding", std::string(kHead) + "Content-Encoding: GZIP\r\n\r\n", true},
      {"gzip transfer coding", std::string(kHead) + "Transfer-Encoding: gzip\r\n\r\n", true},
      {"other transfer coding", std::string(kHead) + "Transfer-Encoding: identity\r\n\r\n", true},
      {"15,820-byte header", std::string(kHead) + "X-Pad: " + fits + "h\r\n\r\n", true},
      {"15,819-byte header", std::string(kHead) + "X-Pad: " + fits + "\r\n\r\n", false},
      // Heads the one reader of head text refuses are not rewritten.
      {"a control byte in a value", std::string(kHead) + "X-A: a\x01b\r\n\r\n", true},
      {"a line without a colon", std::string(kHead) + "no colon here\r\n\r\n", true},
      {"a folded line", std::string(kHead) + "X-A: 1\r\n folded\r\n\r\n", true},
      {"a name with a blank", std::string(kHead) + "Bad Name: 1\r\n\r\n", true},
  };
  for (const auto &row : cases) {
    const std::vector<std::string> pieces = {row.header + body.substr(0, 100), body.substr(100)};
    for (int r : feed(pieces)) ASSERT_EQ(r, 0) << row.what;
    const auto m = got();
    ASSERT_FALSE(m.empty()) << row.what;
    const std::string all = bodies(m);
    if (row.passes) {
      EXPECT_TRUE(all == pieces[0] + pieces[1]) << row.what;
      EXPECT_EQ(m.back().h.msgtype, HTTP_REPLY_LAST) << row.what;
    } else {
      EXPECT_NE(all.find("Content-Encoding: gzip"), std::string::npos) << row.what;
    }
  }
  // A header split over two pieces is collected first and passed on ahead of the rest.
  const std::string h = std::string(kHead) + "Content-Encoding: gzip\r\n\r\n";
  // The first piece stops 20 bytes in, within the Content-Type name, so the decision can only fall
  // once the second piece completes the header.
  for (int r : feed({h.substr(0, 20), h.substr(20) + "body", "more"})) ASSERT_EQ(r, 0);
  EXPECT_EQ(bodies(got()), h + "bodymore");
}

TEST_F(SrvGzipTest, MalformedChunkFramingFailsThatReplyOnlyAndTheNextIsCompressed) {
  const std::string head = std::string(kHead) + "Transfer-Encoding: chunked\r\n\r\n";
  struct {
    const char *what;
    std::string body;
  } cases[] = {
      {"extension", "0005;ext=1\r\nhello\r\n0\r\n\r\n"},
      {"no digits", "\r\nhello\r\n0\r\n\r\n"},
      {"data overruns its size", "0003\r\nhello\r\n0\r\n\r\n"},
  };
  for (const auto &row : cases) {
    // Cutting after three bytes spreads the faulty framing over two pieces. A fault may show in
    // either, so only the last result is pinned to -2, and the earlier ones are merely checked not
    // to be -1.
    const auto r = feed({head, row.body.substr(0, 3), row.body.substr(3)});
    EXPECT_EQ(r.back(), -2) << row.what << ": the reply fails, never the process (-1)";
    EXPECT_NE(r[1] == -1 || r[2] == -1, true) << row.what;
    // Takes in what the failed reply had already sent, so that it is not counted as part of the
    // next one.
    got(false);
    const std::string body = text_body(3000, false);
    for (int x : feed({std::string(kHead) + "\r\n", body})) ASSERT_EQ(x, 0) << row.what;
    const auto m = got();
    std::vector<size_t> sizes;
    ASSERT_GE(m.size(), 2u);
    EXPECT_TRUE(gunzip(unchunk(bodies(m, 1), &sizes)) == body) << "the next reply is compressed after " << row.what;
  }
}

TEST_F(SrvGzipTest, OnePieceReplyCarriesItsGzipLength) {
  const std::string body = text_body(100, false);
  // Hex 32 is 50, so the two chunks carry the same 100 bytes as the plain cases.
  std::string framed = "0032\r\n" + body.substr(0, 50) + "\r\n0032\r\n" + body.substr(50) + "\r\n0\r\n\r\n";
  struct {
    const char *what;
    std::string reply;
  } cases[] = {
      {"plain", std::string(kHead) + "Content-Length: 100\r\n\r\n" + body},
      {"two lengths", std::string(kHead) + "Content-Length: 100\r\ncontent-length: 100\r\n\r\n" + body},
      {"chunked", std::string(kHead) + "Transfer-Encoding: chunked\r\nContent-Length: 7\r\n\r\n" + framed},
  };
  for (const auto &row : cases) {
    ASSERT_EQ(feed({row.reply}), std::vector<int>{0}) << row.what;
    const auto m = got();
    ASSERT_EQ(m.size(), 1u) << row.what;
    EXPECT_EQ(m[0].h.msgtype, HTTP_REPLY_LAST);
    const size_t end = m[0].body.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    const std::string hdr = m[0].body.substr(0, end + 4);
    const std::string gz = m[0].body.substr(end + 4);
    // With the whole reply in hand, the compressed size is known before the header goes out, so it
    // carries a Content-Length and the gzip data needs no chunk framing.
    EXPECT_EQ(hdr, std::string(kHead) + "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\nContent-Length: " +
                       std::to_string(gz.size()) + "\r\n\r\n")
        << row.what;
    EXPECT_EQ(m[0].h.clen, (int)gz.size());
    EXPECT_EQ(m[0].h.xid.seqno, 100);
    EXPECT_EQ(gunzip(gz), body) << row.what;
  }
  // Framing that cannot be taken apart: the reply goes out as it was written.
  const std::string bad = std::string(kHead) + "Transfer-Encoding: chunked\r\n\r\n0005;x\r\nhello\r\n0\r\n\r\n";
  // Streamed in several pieces, a chunk extension like this one gives -2; in a single piece the
  // result is 0 and the original bytes are sent.
  ASSERT_EQ(feed({bad}), std::vector<int>{0});
  EXPECT_EQ(bodies(got()), bad);
}

}  // namespace
