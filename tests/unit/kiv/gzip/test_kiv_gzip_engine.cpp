// The gzip engine fed real reply pieces: its output is read back the way a client would (HTTP
// header, chunk framing parsed strictly, gzip decoded by zlib, which checks the CRC and length
// of the trailer), for replies in one piece, streamed, chunked at awkward places, for HTTP/1.1
// and HTTP/2, and for replies it must leave alone.
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gzip/kiv_gzip.h"
#include "kiv/gzip/gzip_piece.h"
#include "ovmem.h"
#include "ovreply_head.h"

namespace {

struct Fed {
  std::string out;            // every result body, in order
  std::vector<int> msgtypes;  // of each result
  int rc = 0;                 // of the last call
  std::string err;            // text of the last call
  // The record of each head the engine rewrote (the one the reply's carriage is to keep), as
  // its HTTP/1 text.
  std::vector<std::string> heads;
};

// Hands the pieces over one by one, the last with the last-piece flag, as the relay does.
Fed feed(const std::vector<std::string> &pieces, bool h2) {
  Fed r;
  http_gzip_ctx *ctx = http_compress_alloc_context();
  for (size_t i = 0; i < pieces.size(); ++i) {
    // Must be set before the call that hands over the final piece, because the engine finishes its
    // output within that call.
    if (i + 1 == pieces.size()) set_compress_context_flag(ctx, GZF_LAST);
    header_t *piece = gziptest::make_piece(pieces[i]);
    const char *err = nullptr;
    r.rc = gzip_compress_piece(ctx, &piece, h2, &err);
    // A call that reports nothing leaves the earlier text in place, so a notice given for one
    // piece can still be read after the following pieces went through.
    if (err != nullptr) r.err = err;
    // The engine raises this flag when it has rewritten a head. It is cleared here so that one
    // head is recorded once and not again for each later piece, and the text is copied because the
    // head belongs to the context.
    if ((get_compress_context_flag(ctx) & GZF_HEAD_MADE) != 0) {
      r.heads.emplace_back(ctx->head->http1_text());
      ctx->flags &= ~GZF_HEAD_MADE;
    }
    // May be null: the engine can take in a piece, such as part of a header, without having
    // anything to send yet.
    header_t *res = get_compress_context_hp(ctx);
    if (res != nullptr) {
      r.out.append(reinterpret_cast<const char *>(res + 1), static_cast<size_t>(res->svci.len));
      r.msgtypes.push_back(res->msgtype);
    }
    // Detached before it is freed, so the context is not left holding a dead pointer. A reply
    // passed through can come back as the input piece itself, and the comparison keeps that piece
    // from being freed twice.
    set_compress_context_hp(ctx, nullptr);
    if (res != nullptr && res != piece) OVMEM_FREE(res);
    OVMEM_FREE(piece);
    // After a failure the remaining pieces are not offered, so rc and err describe the call that
    // failed.
    if (r.rc != 0) break;
  }
  http_compress_free_context(ctx);
  return r;
}

std::string gunzip(const std::string &gz) {
  z_stream s{};
  // Adding 16 makes zlib accept the gzip format only, and 15 allows the largest window.
  EXPECT_EQ(inflateInit2(&s, 16 + 15), Z_OK);
  std::string out;
  s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gz.data()));
  s.avail_in = static_cast<uInt>(gz.size());
  char buf[65536];
  int rc = Z_OK;
  // Runs until zlib stops returning Z_OK. Data that breaks off ends the loop too, since inflate
  // reports an error once it can make no progress, and the check below then fails.
  while (rc == Z_OK) {
    s.next_out = reinterpret_cast<Bytef *>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "gzip data must end properly (CRC and length checked)";
  EXPECT_EQ(s.avail_in, 0u) << "no bytes may follow the gzip trailer";
  inflateEnd(&s);
  return out;
}

struct Reply {
  std::string header;  // status line to the empty line
  std::string body;
};

Reply split(const std::string &out) {
  const size_t end = out.find("\r\n\r\n");
  // Without an empty line everything counts as header and the body is empty.
  if (end == std::string::npos) return {out, ""};
  return {out.substr(0, end + 4), out.substr(end + 4)};
}

// Strict chunk framing: four lower-case hex digits per size line, a last-chunk line "00" and an
// empty trailer line. Returns the de-chunked data; a framing fault fails the test.
std::string dechunk(const std::string &body) {
  std::string data;
  size_t p = 0;
  for (;;) {
    const size_t eol = body.find("\r\n", p);
    if (eol == std::string::npos) {
      ADD_FAILURE() << "size line without CR LF at " << p;
      return data;
    }
    const std::string line = body.substr(p, eol - p);
    // The ending has its own spelling, "00", and is recognised before the four-digit rule applies.
    // Comparing the whole rest of the body also catches bytes that follow the end.
    if (line == "00") {
      EXPECT_EQ(body.substr(eol), "\r\n\r\n") << "the last-chunk line is followed by the empty line and nothing else";
      return data;
    }
    EXPECT_EQ(line.size(), 4u) << "size line '" << line << "' is not four hex digits";
    EXPECT_EQ(line.find_first_not_of("0123456789abcdef"), std::string::npos) << line;
    const size_t n = std::stoul(line, nullptr, 16);
    // An empty chunk would tell a client that the body is over, so a size of zero in the middle of
    // the data is a fault. The upper bound is the 3fe8 of the size line test.
    EXPECT_GT(n, 0u);
    EXPECT_LE(n, 16360u);
    // A chunk that breaks off yields fewer bytes here, and the CR LF check after it does not let
    // that pass.
    data += body.substr(eol + 2, n);
    EXPECT_EQ(body.substr(eol + 2 + n, 2), "\r\n") << "chunk data ends with CR LF";
    p = eol + 2 + n + 2;
  }
}

// Text that compresses but not to nothing, so large bodies need several output pieces.
std::string body_of_size(size_t n) {
  std::string s;
  // A fixed seed makes the text the same in every run, and a shorter body is always the beginning
  // of a longer one. The multiplication below overflows on purpose; unsigned arithmetic simply
  // wraps.
  uint32_t x = 12345;
  while (s.size() < n) {
    x = x * 1103515245 + 12345;
    s += "line " + std::to_string(x % 100000) + (x % 3 == 0 ? " alpha" : " beta") + "\n";
  }
  s.resize(n);
  return s;
}

// Writes the sizes as an ordinary server would, without leading zeros: 700 becomes "2bc" and 5000
// becomes "1388". The last chunk is shorter if the size does not divide the data.
std::string chunked(const std::string &data, size_t size) {
  std::string out;
  char line[32];
  for (size_t i = 0; i < data.size(); i += size) {
    const std::string part = data.substr(i, size);
    std::snprintf(line, sizeof line, "%zx\r\n", part.size());
    out += line + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// The last part may be shorter, and empty text gives no parts at all, so a test that wants an
// empty final piece has to add it itself.
std::vector<std::string> cut(const std::string &s, size_t size) {
  std::vector<std::string> v;
  for (size_t i = 0; i < s.size(); i += size) v.push_back(s.substr(i, size));
  return v;
}

// The length given here is not held against the body: one test sends a single byte behind it and
// the engine still succeeds.
const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1000\r\nX-A: 1\r\n\r\n";

// The line always takes six bytes, with zeros in front of small sizes, and no terminating NUL is
// written: the array has no room for one.
TEST(KivGzip, SizeLineIsFourLowerCaseHexDigits) {
  const struct {
    int size;
    const char *line;
  } rows[] = {{0, "0000\r\n"}, {10, "000a\r\n"}, {0xabc, "0abc\r\n"}, {16352, "3fe0\r\n"}, {16360, "3fe8\r\n"}};
  for (const auto &row : rows) {
    char place[6];
    http_compress_write_chunk_data_size(place, row.size);
    EXPECT_EQ(std::string(place, 6), row.line) << row.size;
  }
}

// The whole reply is at hand in the first call, so the size of the compressed body is known before
// the head is written and the reply needs no chunk framing. The old length is removed and the new
// one stands after the fields that were kept.
TEST(KivGzip, OnePieceReplyGetsContentLengthOfGzipBytes) {
  const std::string body = body_of_size(1000);
  const Fed r = feed({kHead + body}, false);
  ASSERT_EQ(r.rc, 0) << r.err;
  ASSERT_EQ(r.msgtypes, std::vector<int>{HTTP_REPLY_LAST});
  const Reply rep = split(r.out);
  EXPECT_EQ(rep.header.find("Content-Length: 1000"), std::string::npos) << rep.header;
  EXPECT_EQ(rep.header.find("Transfer-Encoding"), std::string::npos) << rep.header;
  // The 58 bytes are 17 for the status line, 25 for Content-Type, 8 for X-A and the first 8 of the
  // field after it. They show that the kept fields close up where the old length stood.
  EXPECT_EQ(rep.header.substr(0, 58), "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-A: 1\r\nContent-") << rep.header;
  EXPECT_NE(rep.header.find("Content-Encoding: gzip\r\nVary: Accept-Encoding\r\nContent-Length: " +
                            std::to_string(rep.body.size()) + "\r\n\r\n"),
            std::string::npos)
      << rep.header;
  const unsigned char magic[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};
  // The least a gzip stream can take: ten header bytes and eight of trailer. It also keeps the
  // comparison below from reading past the body.
  ASSERT_GE(rep.body.size(), 18u);
  EXPECT_EQ(std::memcmp(rep.body.data(), magic, sizeof magic), 0);
  EXPECT_EQ(gunzip(rep.body), body);
}

// The chunk framing has to be taken off before compression, or the size lines would turn up in the
// decoded text. The body arrives as four chunks of 700 bytes and one of 200.
TEST(KivGzip, OnePieceChunkedReplyLosesItsTransferEncoding) {
  const std::string body = body_of_size(3000);
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n";
  const Fed r = feed({head + chunked(body, 700)}, false);
  ASSERT_EQ(r.rc, 0) << r.err;
  const Reply rep = split(r.out);
  EXPECT_EQ(rep.header.find("Transfer-Encoding"), std::string::npos) << rep.header;
  EXPECT_NE(rep.header.find("Content-Type: text/plain\r\n"), std::string::npos);
  EXPECT_EQ(gunzip(rep.body), body);
}

TEST(KivGzip, AfterTheOnePieceReplyTheContextSaysFinished) {
  http_gzip_ctx *ctx = http_compress_alloc_context();
  set_compress_context_flag(ctx, GZF_LAST);
  header_t *piece = gziptest::make_piece(kHead + "x");
  const char *err = nullptr;
  ASSERT_EQ(gzip_compress_piece(ctx, &piece, false, &err), 0);
  free_compress_context_hp(ctx);
  // Once the last piece is done, another call answers -2, which differs from the -1 of a failure.
  // The piece stays the caller's through both calls and is freed here.
  EXPECT_EQ(gzip_compress_piece(ctx, &piece, false, &err), -2);
  OVMEM_FREE(piece);
  http_compress_free_context(ctx);
}

// Streamed replies, plain and chunked input, for HTTP/1.1 and HTTP/2, split at sizes that put
// the empty line, size lines and CR LFs across piece boundaries.
TEST(KivGzip, StreamedReplyDecodesToTheBody) {
  const std::string body = body_of_size(200000);
  const std::string plain = "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\nContent-Type: text/html\r\n\r\n" + body;
  const std::string chunk = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/html\r\n\r\n" +
                            chunked(body, 5000);
  const struct {
    const char *name;
    // A reference, not a copy, because the loop tells chunked from plain input by comparing
    // addresses.
    const std::string &input;
    size_t piece;
    bool h2;
  } rows[] = {
      {"plain h1", plain, 16384, false},   {"plain h2", plain, 16384, true},    {"plain odd", plain, 7, false},
      {"chunked h1", chunk, 16384, false}, {"chunked h2", chunk, 4099, true},   {"chunked tiny", chunk, 3, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const Fed r = feed(cut(row.input, row.piece), row.h2);
    ASSERT_EQ(r.rc, 0) << r.err;
    ASSERT_FALSE(r.msgtypes.empty());
    EXPECT_EQ(r.msgtypes.back(), HTTP_REPLY_LAST);
    for (size_t i = 0; i + 1 < r.msgtypes.size(); ++i) EXPECT_EQ(r.msgtypes[i], HTTP_REPLY_PART);
    const Reply rep = split(r.out);
    EXPECT_EQ(rep.header.find("Content-Length"), std::string::npos) << rep.header;
    EXPECT_NE(rep.header.find("Content-Encoding: gzip\r\n"), std::string::npos) << rep.header;
    const bool chunked_in = &row.input == &chunk;
    const size_t te = rep.header.find("Transfer-Encoding: chunked\r\n");
    // For HTTP/2 the body carries no chunk framing, but a Transfer-Encoding line that came with
    // the reply stays in the head text. Only plain input over HTTP/2 ends up without one.
    if (row.h2 && !chunked_in) EXPECT_EQ(te, std::string::npos) << rep.header;
    else EXPECT_NE(te, std::string::npos) << rep.header;
    // If no line was found, te + 1 wraps round to 0, so the search covers the whole header and
    // confirms that there is none.
    EXPECT_EQ(rep.header.find("Transfer-Encoding", te + 1), std::string::npos) << "only one Transfer-Encoding line";
    const std::string gz = row.h2 ? rep.body : dechunk(rep.body);
    EXPECT_EQ(gunzip(gz), body);
  }
}

// Here the engine has to give back bytes it may have held while waiting for the end of the header.
// That includes a reply that ends before its empty line, where the last piece has to bring out
// what was collected. The final result is still marked as the last one.
TEST(KivGzip, RepliesThatMustNotBeCompressedPassUnchanged) {
  const std::string body = body_of_size(40000);
  const struct {
    const char *name;
    std::string input;
    size_t piece;
  } rows[] = {
      {"already gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 40000\r\n\r\n" + body, 16384},
      {"gzip transfer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n" + body, 5000},
      {"other coding", "HTTP/1.1 200 OK\r\ntransfer-encoding: identity\r\n\r\n" + body, 16384},
      {"no body", "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n", 10},
      {"ends in header", "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-B", 8},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const Fed r = feed(cut(row.input, row.piece), false);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, row.input);
    EXPECT_EQ(r.msgtypes.back(), HTTP_REPLY_LAST);
  }
}

// The compressed reply's head is the collected one less its Content-Length fields (every one of
// them) with the engine's fields behind, byte for byte: one piece, streamed for HTTP/1.1 (chunked
// anew, or a chunked line kept where it was) and for HTTP/2.
TEST(KivGzip, RewrittenHeadIsTheCollectedOneLessItsLengthAndTheEngineFields) {
  const std::string body = body_of_size(1000);
  // The length appears twice in different letter case, and both must go. "X-A:1" has no space
  // after its colon and must keep that spelling, so the kept fields are not formatted anew.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1000\r\nX-A:1\r\ncontent-length: 1000\r\n\r\n";
  const Fed one = feed({head + body}, false);
  ASSERT_EQ(one.rc, 0) << one.err;
  const Reply r1 = split(one.out);
  EXPECT_EQ(r1.header, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-A:1\r\nContent-Encoding: gzip\r\n"
                       "Vary: Accept-Encoding\r\nContent-Length: " + std::to_string(r1.body.size()) + "\r\n\r\n");
  EXPECT_EQ(gunzip(r1.body), body);
  EXPECT_EQ(one.heads, std::vector<std::string>{r1.header}) << "the record of the new head is the text written";

  const std::string big = body_of_size(40000);
  const std::string chunk_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/html\r\n\r\n";
  const struct {
    const char *name;
    std::string input;
    bool h2;
    const char *want;
  } rows[] = {
      {"plain h1", head + big, false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-A:1\r\nContent-Encoding: gzip\r\nVary: Accept-Encoding\r\n"
       "Transfer-Encoding: chunked\r\n\r\n"},
      {"plain h2", head + big, true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-A:1\r\nContent-Encoding: gzip\r\nVary: Accept-Encoding\r\n\r\n"},
      {"chunked h1", chunk_head + chunked(big, 5000), false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n"
       "Vary: Accept-Encoding\r\n\r\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // The input takes several pieces, yet the head must be recorded once, with exactly the text
    // that was sent.
    const Fed r = feed(cut(row.input, 9000), row.h2);
    ASSERT_EQ(r.rc, 0) << r.err;
    const Reply rep = split(r.out);
    EXPECT_EQ(rep.header, row.want);
    EXPECT_EQ(r.heads, std::vector<std::string>{rep.header}) << "one record, the text written";
    EXPECT_EQ(gunzip(row.h2 ? rep.body : dechunk(rep.body)), big);
  }
}

// A head the one reader of head text refuses is not rewritten: the reply passes as it came.
TEST(KivGzip, AHeadTheReaderRefusesPassesUnchanged) {
  const std::string body = body_of_size(3000);
  // In turn: a control byte in a value, a line without a colon, a line beginning with a space, a
  // space inside a name, and a bare CR in a value. The refusal is no failure of the call: it
  // returns 0 and the body goes out uncompressed.
  for (const char *line : {"X-A: a\x01b", "no colon here", " folded", "Bad Name: 1", "X-A: a\rb"}) {
    SCOPED_TRACE(line);
    const std::string input = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n" + std::string(line) + "\r\nContent-Length: 3000\r\n\r\n" + body;
    const Fed r = feed({input}, false);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, input);
    EXPECT_TRUE(r.heads.empty()) << "no new head: the kept record stays the reply's";
  }
}

TEST(KivGzip, HeaderSizeLimit) {
  const std::string status = "HTTP/1.1 200 OK\r\n";
  auto header_of = [&](size_t total) {
    // The 4 stands for the field's own CR LF and the empty line. For a total of 15819 the padding
    // is 15819 - 17 - 7 - 4 = 15791 bytes.
    const size_t pad = total - status.size() - std::strlen("X-Pad: ") - 4;
    return status + "X-Pad: " + std::string(pad, 'p') + "\r\n\r\n";
  };
  const std::string body = body_of_size(500);
  // 15819 bytes of header, the empty line included, is the most that is still compressed.
  const Fed fits = feed({header_of(15819) + body}, false);
  ASSERT_EQ(fits.rc, 0) << fits.err;
  EXPECT_EQ(gunzip(split(fits.out).body), body);

  const std::string big = header_of(15820) + body;
  const Fed passed = feed(cut(big, 4000), false);
  // One byte more is not an error for the client: the call returns 0, the reply goes out as it
  // came, and just the message tells that compression was given up.
  ASSERT_EQ(passed.rc, 0);
  EXPECT_EQ(passed.out, big);
  EXPECT_NE(passed.err.find("[ERR-05026]"), std::string::npos);
}

// Size lines must be bare hex digits, so a chunk extension is refused as well. In the third row,
// "XY" stands where the CR LF after the five data bytes belongs.
TEST(KivGzip, MalformedChunkedInputFails) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char *name;
    std::string body;
    const char *code;
  } rows[] = {
      {"extension", "5;a=b\r\nhello\r\n0\r\n\r\n", "[ERR-05020]"},
      {"not hex", "g\r\nhello\r\n0\r\n\r\n", "[ERR-05020]"},
      {"bad data end", "5\r\nhelloXY0\r\n\r\n", "[ERR-05024]"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const Fed whole = feed({head + row.body}, false);
    EXPECT_EQ(whole.rc, -1);
    EXPECT_EQ(whole.err.substr(0, 11), row.code) << whole.err;
    // Streamed: the same fault found by the byte-wise parser.
    const Fed streamed = feed({head + row.body, ""}, false);
    EXPECT_EQ(streamed.rc, -1);
    EXPECT_EQ(streamed.err.substr(0, 11), row.code) << streamed.err;
  }
  // The size is hex, so sixteen bytes are announced and five arrive before the reply ends. This
  // has a code of its own, apart from those for bad framing.
  const Fed cut_short = feed({head + "10\r\nhello"}, false);
  EXPECT_EQ(cut_short.rc, -1);
  EXPECT_EQ(cut_short.err.substr(0, 11), "[ERR-05022]") << cut_short.err;
}

TEST(KivGzip, ByteCountsForTheAccessLog) {
  const std::string body = body_of_size(50000);
  http_gzip_ctx *ctx = http_compress_alloc_context();
  const auto pieces = cut("HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n" + body, 9000);
  int64_t out_bytes = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i + 1 == pieces.size()) set_compress_context_flag(ctx, GZF_LAST);
    header_t *piece = gziptest::make_piece(pieces[i]);
    const char *err = nullptr;
    // HTTP/2 is chosen so that no size lines enter the output, which lets the byte sum below come
    // out exactly.
    ASSERT_EQ(gzip_compress_piece(ctx, &piece, true, &err), 0);
    if (header_t *res = get_compress_context_hp(ctx); res != nullptr) out_bytes += res->svci.len;
    free_compress_context_hp(ctx);
    OVMEM_FREE(piece);
  }
  // Counts the body alone; the header text of the reply is not part of it.
  EXPECT_EQ(ctx->input_bytes, 50000);
  // Unframed (HTTP/2) output: the header text plus exactly the gzip bytes counted.
  const size_t header_len = std::strlen("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nVary: Accept-Encoding\r\n\r\n");
  // The engine's output count leaves out the gzip header and trailer, so both are added, along
  // with the new head, to reach the number of bytes handed out.
  EXPECT_EQ(ctx->output_bytes + GZIP_MAGIC_LEN + GZIP_TRAILER_LEN + static_cast<int64_t>(header_len), out_bytes);
  http_compress_free_context(ctx);
}

}  // namespace
