// Request bodies without I/O: both chunk decoders, the body framing decision, version-2 pieces,
// and the handler's interim and error reply packets.

#include <arpa/inet.h>

#include "kiv/http1/kiv_http1_fixture.h"
#include "ovhttp_access.h"
#include "ovsvrtype.h"

namespace {

using namespace http1_test;

std::string body_of(Slot &s) {
  const http_hdr *r = s.r();
  if (r->content <= 0) return "<none>";
  return std::string(reinterpret_cast<const char *>(r) + r->content, static_cast<size_t>(r->plen));
}

// A chunked body in the client ring, the head already parsed.
int dechunk(Slot &s, const std::string &body) {
  s.c()->flags |= CLI_CHUNKED | CLI_HEADER_DONE;
  s.feed(body);
  return parse_climsg_chunked_body(s.c());
}

// The same body streamed: it lies in the packet ring behind the head.
int validate(Slot &s, const std::string &body) {
  kiv_chunked_s *k = kiv_chunked_take(s.c());
  k->streaming = true;
  reuse_reqbuf_t &rbp = k->rbp;
  rbp = reuse_reqbuf_t{};
  header_t *hp = s.hp();
  hp->msgtype = HTTP_REQUEST_STREAM;
  rbp.coffset = hp->svci.len;
  std::memcpy(reinterpret_cast<char *>(hp + 1) + hp->svci.len, body.data(), body.size());
  hp->svci.len += static_cast<int>(body.size());
  rbp.roffset = hp->svci.len;
  s.c()->flags |= CLI_CHUNKED | CLI_HEADER_DONE;
  return parse_climsg_chunked_body_in_rhp(s.c());
}

std::string repeat(const std::string &part, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += part;
  return out;
}

TEST(KivHttp1Chunked, DecoderErrorsAreOneTableForBothDecoders) {
  struct Row {
    const char *what;
    std::string body;
    int status;
    const char *text;  // the whole error text
  } rows[] = {
      {"size too large by its full value", "100000005\r\n", 400, "[ERR-00065] The chunk size is too large. {Chunk size=100000005}"},
      {"size 0x7fffffff", "7fffffff\r\n", 400, "[ERR-00065] The chunk size is too large. {Chunk size=7fffffff}"},
      {"extension without a name", "5;\r\n", 400, "[ERR-00066] Invalid chunk-size format : 5;"},
      {"extension value not a token", "5;a=b c\r\n", 400, "[ERR-00066] Invalid chunk-size format : 5;a=b c"},
      {"extension with an open quote", "5;a=\"b\r\n", 400, "[ERR-00066] Invalid chunk-size format : 5;a=\"b"},
      {"extension with a bare CR", "5;a=b\rc\r\n", 400, "[ERR-00066] Invalid chunk-size format : 5;a=b\rc"},
      {"extension too long", "5;a=" + std::string(1100, 'v') + "\r\n", 400,
       "[ERR-00067] The length of a chunk-size field exceeds the server limit.\n\t5;a=vvv"},
      {"no digits before the extension", ";a=b\r\n", 400, "[ERR-00066] Invalid chunk-size format : ;a=b"},
      {"sign before the digits", "+5\r\n", 400, "[ERR-00066] Invalid chunk-size format : +5"},
      {"size after a blank", " 5\r\n", 400, "[ERR-00066] Invalid chunk-size format :  5"},
      {"blank size line", "\r\n", 400, "[ERR-00066] Invalid chunk-size format : "},
      {"size line too long", std::string(16400, 'a') + "\r\n", 400,
       "[ERR-00067] The length of a chunk-size field exceeds the server limit.\n\t"},
      {"data without CRLF", "5\r\nhelloX\r\n", 400, "[ERR-00070] A chunk data must end with CRLF."},
      {"trailer without a colon", "0\r\nX-T 1\r\n\r\n", 400, "[ERR-00071] Non CRLF - X-T 1\n"},
      {"trailer with a blank name", "0\r\n: 1\r\n\r\n", 400, "[ERR-00071] Non CRLF - : 1\n"},
      {"trailer with a control byte", "0\r\nX-T: a\x01" "b\r\n\r\n", 400, "[ERR-00071] Non CRLF - X-T: a\x01" "b\n"},
      {"too many trailers", "0\r\n" + repeat("X-T: 1\r\n", 33) + "\r\n", 400,
       "[ERR-00072] The length of a chunk-size field exceeds the server limit.\n\tX-T: 1\n"},
      {"trailers too large", "0\r\n" + repeat("X-T: " + std::string(1000, 'v') + "\r\n", 9) + "\r\n", 400,
       "[ERR-00072] The length of a chunk-size field exceeds the server limit.\n\tX-T: vvv"},
      {"close line too long", "0\r\n" + std::string(16400, 'b') + "\r\n", 400,
       "[ERR-00072] The length of a chunk-size field exceeds the server limit.\n\t"},
  };
  for (const Row &row : rows) {
    Slot ring_side(65536), packet_side(65536);
    packet_side.hp()->asize = HTTP_HDR_NEW_PACKET_ASIZE;
    if (row.body.size() + 1300 > HTTP_HDR_NEW_PACKET_ASIZE) {  // room for the long lines in the packet ring
      packet_side.c()->rhp = static_cast<header_t *>(
          OVMEM_REALLOC(packet_side.c()->rhp, OVMSG_HDR_SIZE + 40000, "test", OVMEM_GENERAL));
      packet_side.hp()->asize = 40000;
    }
    EXPECT_EQ(dechunk(ring_side, row.body), -2) << row.what;
    EXPECT_EQ(validate(packet_side, row.body), -2) << row.what;
    EXPECT_EQ(ring_side.c()->http_status, row.status) << row.what;
    EXPECT_EQ(ring_side.err().rfind(row.text, 0), 0u) << row.what << ": " << ring_side.err();
    EXPECT_EQ(ring_side.err(), packet_side.err()) << row.what << ": both decoders say the same";
    EXPECT_EQ(packet_side.c()->http_status, row.status) << row.what;
    EXPECT_EQ(ring_side.c()->chunk_status, CHUNK_AT_SIZE) << row.what << ": an error resets the decoder";
  }
}

TEST(KivHttp1Chunked, DechunkedBodyBecomesAContentLengthRequest) {
  struct Row {
    const char *what;
    std::string body;
  } rows[] = {
      {"CR LF", "5\r\nhello\r\n0\r\n\r\n"},
      {"bare LF", "5\nhello\n0\n\n"},
      {"two chunks", "2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n"},
      {"extensions are ignored", "5;a=b;c\r\nhello\r\n0;last=\"x;y\\\"z\"\r\n\r\n"},
      {"extension after blanks", "2 ; a = b\t;c\r\nhe\r\n3\t;q=\"\"\r\nllo\r\n0\r\n\r\n"},
      {"leading zeros", "00000000005\r\nhello\r\n000\r\n\r\n"},
      {"trailers are dropped", "5\r\nhello\r\n0\r\nX-Checksum: abc\r\nX-Other:\r\n\r\n"},
      {"a trailer as large as the bound", "5\r\nhello\r\n0\r\n" + repeat("X-T: 1\r\n", 32) + "\r\n"},
  };
  for (const Row &row : rows) {
    Slot s;
    EXPECT_EQ(dechunk(s, row.body), 2) << row.what << " " << s.err();
    EXPECT_EQ(s.hp()->msgtype, HTTP_REQUEST) << row.what;
    EXPECT_EQ(body_of(s), "hello") << row.what;
    EXPECT_EQ(s.r()->clen, 5) << row.what;
    EXPECT_EQ(s.hp()->clen, 5) << row.what;
    EXPECT_EQ(str(s.hp(), s.r()->shdr[KIVP_SHDR_CONTENT_LENGTH]), "5") << row.what;
    EXPECT_EQ(s.c()->flags & (CLI_CHUNKED | CLI_HEADER_DONE | CLI_BODY_DONE), CLI_BODY_DONE) << row.what;
    EXPECT_EQ(s.r()->dhcount, 0) << row.what << ": no trailer joins the header";
    Slot t;
    EXPECT_EQ(validate(t, row.body), 2) << row.what << " (streamed) " << t.err();
    EXPECT_EQ(t.hp()->msgtype, HTTP_REQUEST) << row.what << " (streamed)";
    EXPECT_EQ(kiv_chunked_of(t.c()).total_chunk_size, 5) << row.what << " (streamed)";
    EXPECT_EQ(kiv_stream_rbp(t.c())->writable_msg, static_cast<int>(row.body.size())) << row.what << " (streamed)";
  }
}

// LimitRequestBody counts the de-chunked bytes on the de-chunking path too (static, WebDAV,
// script servers, engines), as soon as a chunk's size says the body will pass it.
TEST(KivHttp1Chunked, DechunkedBodyAboveLimitRequestBodyIs413) {
  const std::string data60(60, 'd');
  struct Row {
    const char *what;
    std::string body;
    int result;
    const char *text;
  } rows[] = {
      {"one chunk past the limit", "65\r\n", -2,
       "[ERR-00080] The size of a chunked request is too large. {total=0, current=101, max=100}"},
      {"second chunk past the limit", "3c\r\n" + data60 + "\r\n29\r\n", -2,
       "[ERR-00080] The size of a chunked request is too large. {total=60, current=41, max=100}"},
      {"exactly the limit", "3c\r\n" + data60 + "\r\n28\r\n" + std::string(40, 'e') + "\r\n0\r\n\r\n", 2, ""},
  };
  for (const Row &row : rows) {
    Slot s;
    s.node->limit_reqbody_low = 100;
    s.node->max_dechunk_size = 0;
    EXPECT_EQ(dechunk(s, row.body), row.result) << row.what;
    if (row.result != -2) continue;
    EXPECT_EQ(s.c()->http_status, 413) << row.what;
    EXPECT_EQ(s.err(), row.text) << row.what;
  }
}

TEST(KivHttp1Chunked, WaitsForDataAndLineEnds) {
  Slot s;
  EXPECT_EQ(dechunk(s, "5\r\nhel"), 1);
  s.feed("lo");
  EXPECT_EQ(parse_climsg_chunked_body(s.c()), 1) << "the data waits for its line end";
  s.feed("\r");
  EXPECT_EQ(parse_climsg_chunked_body(s.c()), 1) << "a lone CR waits for the LF";
  s.feed("\n0\r\n\r\n");
  EXPECT_EQ(parse_climsg_chunked_body(s.c()), 2);
  EXPECT_EQ(body_of(s), "hello");

  // The first byte after the data decides as in the streamed decoder: a wrong one is refused at
  // once, a bare LF ends the chunk without waiting for a byte that may not come yet.
  Slot t;
  EXPECT_EQ(dechunk(t, "1\n\x02" "A"), -2);
  EXPECT_EQ(t.err(), "[ERR-00070] A chunk data must end with CRLF.");
  Slot u;
  EXPECT_EQ(dechunk(u, "1\nx\n"), 1);
  EXPECT_EQ(u.c()->chunk_status, CHUNK_AT_SIZE) << "the chunk ended; the next size line is awaited";
  EXPECT_EQ(kiv_chunked_of(u.c()).total_chunk_size, 1);
}

TEST(KivHttp1Chunked, MaxDechunkSizeIs413) {
  const std::string data100(100, 'd');
  struct Row {
    int max;
    std::string body;
    int result;
  } rows[] = {
      {100, "64\r\n" + data100 + "\r\n1\r\nx\r\n0\r\n\r\n", -2},  // 101 bytes
      {100, "64\r\n" + data100 + "\r\n0\r\n\r\n", 2},
      {0, "64\r\n" + data100 + "\r\n1\r\nx\r\n0\r\n\r\n", 2},
  };
  for (const Row &row : rows) {
    Slot s;
    s.node->max_dechunk_size = row.max;
    EXPECT_EQ(dechunk(s, row.body), row.result) << row.max;
    if (row.result == -2) {
      EXPECT_EQ(s.c()->http_status, 413) << "a body over the limit is too large, not a server fault";
      EXPECT_EQ(s.err(), "[ERR-00068] The size of the chunked request is too large.  {total=100, current=1, max=100}");
    }
  }
}

TEST(KivHttp1Chunked, StreamedBodyLimitAndFollowingRequest) {
  Slot s;
  s.node->limit_reqbody_low = 100;
  EXPECT_EQ(validate(s, "65\r\n" + std::string(101, 'd')), -2);
  EXPECT_EQ(s.c()->http_status, 413);
  EXPECT_EQ(s.err(), "[ERR-00080] The size of a chunked request is too large. {total=0, current=101, max=100}");

  Slot t;
  const std::string next = "GET /next HTTP/1.1\r\n";
  const int used_before = t.hp()->svci.len;
  EXPECT_EQ(validate(t, "5\r\nhello\r\n0\r\n\r\n" + next), 2);
  EXPECT_EQ(t.hp()->msgtype, HTTP_REQUEST) << "a body that fits the first packet goes as 301";
  EXPECT_EQ(kiv_stream_rbp(t.c())->writable_msg, 15) << "the whole chunked body is validated, no byte more";
  EXPECT_EQ(t.hp()->svci.len, used_before + 15) << "the next request's bytes leave the packet";
  EXPECT_EQ(t.c()->rembyte, static_cast<int>(next.size()));
  EXPECT_EQ(std::string(t.c()->rdata, next.size()), next);
  EXPECT_NE(t.c()->flags & CLI_PIPELINED_REQ, 0);

  Slot u(16);  // the following bytes do not fit the client ring
  EXPECT_EQ(validate(u, "0\r\n\r\n" + next), 2);
  EXPECT_EQ(u.c()->flags & CLI_PIPELINED_REQ, 0);
  EXPECT_EQ(u.c()->rembyte, 0);
  EXPECT_EQ(u.c()->http_flags & HTTP_HDR_CONN_CLOSE, HTTP_HDR_CONN_CLOSE)
      << "dropped bytes of a next request close the connection after the reply";
}

TEST(KivHttp1Chunked, StreamedDataInPartsAndSplitLineEnd) {
  Slot s;
  EXPECT_EQ(validate(s, "a\r\n12345"), 2) << "validated bytes can go";
  EXPECT_EQ(kiv_chunked_of(s.c()).chunk_size, 5);
  EXPECT_EQ(kiv_stream_rbp(s.c())->writable_msg, 3 + 5);

  // A read that ends on the CR after a chunk's data: the next read must start with the LF, as the
  // ring decoder demands of the same bytes.
  auto more = [](Slot &t, const std::string &bytes) {
    header_t *hp = t.hp();
    std::memcpy(reinterpret_cast<char *>(hp + 1) + hp->svci.len, bytes.data(), bytes.size());
    hp->svci.len += static_cast<int>(bytes.size());
    kiv_stream_rbp(t.c())->roffset = hp->svci.len;
    return parse_climsg_chunked_body_in_rhp(t.c());
  };
  for (const char *rest : {"\r\n0\r\n\r\n", "\r0\r\n\r\n"}) {
    Slot t;
    ASSERT_EQ(validate(t, "1\r\nx\r"), 2);
    EXPECT_EQ(more(t, rest), -2) << "CR CR after the data";
    EXPECT_EQ(t.err(), "[ERR-00070] A chunk data must end with CRLF.");
  }
  Slot u;
  ASSERT_EQ(validate(u, "1\r\nx\r"), 2);
  EXPECT_EQ(more(u, "\n0\r\n\r\n"), 2);
  EXPECT_EQ(u.hp()->msgtype, HTTP_REQUEST) << "CR and LF in two reads end the chunk";
  EXPECT_EQ(kiv_chunked_of(u.c()).total_chunk_size, 1);
}

TEST(KivHttp1Body, ModeTable) {
  struct Row {
    const char *what;
    kiv_body_in in;
    int mode;
    int status;
  };
  auto base = [] {
    kiv_body_in in{};
    in.used = 2000;
    in.asize = HTTP_HDR_NEW_PACKET_ASIZE;
    in.read_buf_size = 65536;
    in.local_group = 1;
    in.server_chosen = 1;
    return in;
  };
  auto with = [&](auto fn) {
    kiv_body_in in = base();
    fn(in);
    return in;
  };
  const Row rows[] = {
      {"10 bytes with the head", with([](kiv_body_in &i) { i.clen = 10, i.buffered = 10, i.svrtype = SVRTYPE_CGI, i.method = OV_METHOD_POST; }), KIV_BODY_WHOLE, 0},
      {"fits the packet", with([](kiv_body_in &i) { i.clen = 5000, i.svrtype = SVRTYPE_CGI, i.method = OV_METHOD_POST; }), KIV_BODY_DIRECT, 0},
      {"PUT of 10 MiB to a file", with([](kiv_body_in &i) { i.clen = 10 << 20, i.svrtype = SVRTYPE_HTML, i.method = OV_METHOD_PUT; }), KIV_BODY_PIECES, 0},
      {"large POST to CGI", with([](kiv_body_in &i) { i.clen = 1 << 20, i.svrtype = SVRTYPE_CGI, i.method = OV_METHOD_POST, i.http_inbuf_size = 8192; }), KIV_BODY_FORWARD, 0},
      {"large POST to a proxy", with([](kiv_body_in &i) { i.clen = 1 << 20, i.svrtype = SVRTYPE_RPROXY, i.method = OV_METHOD_POST; }), KIV_BODY_PIECES, 0},
      {"large PUT to a proxy", with([](kiv_body_in &i) { i.clen = 1 << 20, i.svrtype = SVRTYPE_RPROXY, i.method = OV_METHOD_PUT; }), KIV_BODY_PIECES, 0},
      {"large PATCH to a proxy", with([](kiv_body_in &i) { i.clen = 1 << 20, i.svrtype = SVRTYPE_RPROXY, i.method = OV_METHOD_PATCH; }), KIV_BODY_PIECES, 0},
      {"large POST, no inbuf", with([](kiv_body_in &i) { i.clen = 1 << 20, i.svrtype = SVRTYPE_CGI, i.method = OV_METHOD_POST; }), KIV_BODY_DIRECT, 0},
      {"negative", with([](kiv_body_in &i) { i.clen = -1; }), -2, 413},
      {"beyond 2 GiB to CGI", with([](kiv_body_in &i) { i.clen = 3LL << 30, i.svrtype = SVRTYPE_CGI, i.method = OV_METHOD_POST; }), -2, 413},
      {"beyond 2 GiB PUT to a file", with([](kiv_body_in &i) { i.clen = 3LL << 30, i.svrtype = SVRTYPE_HTML, i.method = OV_METHOD_PUT; }), KIV_BODY_PIECES, 0},
      {"file-gateway upload of 10 MiB", with([](kiv_body_in &i) { i.clen = 10 << 20, i.svrtype = SVRTYPE_HTML, i.method = OV_METHOD_POST, i.posvc = 1, i.posvc_upload = 1; }), KIV_BODY_PIECES, 0},
      {"WebDAV document within ReadBufSize", with([](kiv_body_in &i) { i.clen = 60000, i.svrtype = SVRTYPE_HTML, i.method = OV_METHOD_PROPFIND; }), KIV_BODY_DIRECT, 0},
      {"POST of 2 MiB to a static page", with([](kiv_body_in &i) { i.clen = 2 << 20, i.svrtype = SVRTYPE_HTML, i.method = OV_METHOD_POST; }), -2, 413},
      {"POST of 2 GiB - 1 to a static page", with([](kiv_body_in &i) { i.clen = 0x7fffffff - 2000, i.svrtype = SVRTYPE_HTML, i.method = OV_METHOD_POST; }), -2, 413},
  };
  for (const Row &row : rows) {
    Slot s;
    EXPECT_EQ(kiv_body_mode(s.c(), row.in), row.mode) << row.what;
    if (row.mode == -2) {
      EXPECT_EQ(s.c()->http_status, row.status) << row.what;
    }
  }
  Slot s;
  kiv_body_mode(s.c(), with([](kiv_body_in &i) { i.clen = 3LL << 30, i.svrtype = SVRTYPE_CGI; }));
  EXPECT_EQ(s.err(), "[ERR-00063] A Content-Length(3221225472) exceeds the capacity limit.");
}

// ProcessIncompleteRequest is a NODE-only word (node_options); the ZSV bit of options, on by
// default, is a server type. A 5,000-byte POST to CGI, none of it read yet, fits the packet and
// the server's HttpInbufSize: it is read whole before dispatch unless the option says otherwise.
TEST(KivHttp1Body, ProcessIncompleteRequestComesFromTheNodeOnlyWord) {
  constexpr int kAllTypes = 0xffff;
  struct Row {
    const char *what;
    int options;
    int node_options;
    int process_incomplete;
    int mode;
  };
  const Row rows[] = {
      {"default node",                  kAllTypes,                NODE_OPT_BARE_AUTH_IS_BASIC, 0, KIV_BODY_DIRECT},
      {"default node, option set",      kAllTypes,                NODE_OPT_PROCESS_INCOMPLETE, 1, KIV_BODY_FORWARD},
      {"-ZSV",                          kAllTypes & ~SVRTYPE_ZSV, 0,                           0, KIV_BODY_DIRECT},
      {"-ZSV, option set",              kAllTypes & ~SVRTYPE_ZSV, NODE_OPT_PROCESS_INCOMPLETE, 1, KIV_BODY_FORWARD},
      {"every other node word",         kAllTypes,                ~NODE_OPT_PROCESS_INCOMPLETE, 0, KIV_BODY_DIRECT},
  };
  auto svr = std::make_unique<svr_info_t>();
  for (const Row &row : rows) {
    Slot s;
    std::memset(svr.get(), 0, sizeof(svr_info_t));
    svr->http_inbuf_size = 8192;
    _shmc.svr = svr.get();
    s.node->svr_count = 1;
    s.node->options = row.options;
    s.node->node_options = row.node_options;
    cli_t *c = s.c();
    c->svri = 0;
    c->svrtype = SVRTYPE_CGI;
    c->method = OV_METHOD_POST;
    c->rembyte = 0;
    s.hp()->clen = 5000;
    s.hp()->txclii = 0;
    const kiv_body_in in = kiv_body_in_of(c);
    EXPECT_EQ(in.process_incomplete, row.process_incomplete) << row.what;
    EXPECT_EQ(in.http_inbuf_size, 8192) << row.what;
    EXPECT_EQ(kiv_body_mode(c, in), row.mode) << row.what;
  }
}

TEST(KivHttp1Body, PiecesOfATenMebibytePutStayWithinReadBufSize) {
  int64_t rest = 10 << 20;
  const int read_buf = 65536;
  int pieces = 0;
  while (rest > 0) {
    const int p = kiv_body_piece_size(rest, read_buf);
    ASSERT_GT(p, 0);
    ASSERT_LE(p, read_buf);
    rest -= p;
    ++pieces;
  }
  EXPECT_EQ(pieces, 160);
  EXPECT_EQ(kiv_body_piece_size(5 << 20, 0), 1 << 20) << "0 means 1 MiB";
  EXPECT_EQ(kiv_body_piece_size(5 << 20, 4 << 20), 1 << 20) << "never above 1 MiB";
  EXPECT_EQ(kiv_body_piece_size(7, 65536), 7);
}

TEST(KivHttp1Body, VersionTwoPieceHeaders) {
  unsigned char h[12];
  ozp2_piece_header(h, 0x01020304, false);
  const unsigned char want[12] = {0x16, 0x2e, 0x02, 0x05, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(h, want, 12), 0);
  header_t *hp = ozp2_piece_alloc();
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(hp->magic, 5678);
  EXPECT_EQ(hp->svci.len, 12);
  std::memcpy(reinterpret_cast<char *>(hp + 1) + 12, "abc", 3);
  hp->svci.len += 3;
  ozp2_piece_finish(hp, true);
  const auto *p = reinterpret_cast<const unsigned char *>(hp + 1);
  EXPECT_EQ(p[3], 0x85) << "the last piece";
  uint32_t len = 0;
  std::memcpy(&len, p + 4, 4);
  EXPECT_EQ(ntohl(len), 3u);
  EXPECT_EQ(hp->msgtype, HTTP_BODY_CONT_LAST);
  OVMEM_FREE(hp);
}

TEST(KivHttp1Reply, HundredContinuePacket) {
  Slot s;
  s.hp()->svci.flags |= KIVP_RQ_EXPECT_CONTINUE;
  s.c()->clid = 77;
  header_t *hp = kiv_make_100_continue(s.c());
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(hp->msgtype, CONTINUE_100);
  EXPECT_EQ(hp->asize, 26);
  EXPECT_EQ(hp->svci.len, 25);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(hp + 1)), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(hp->clid, 77);
  EXPECT_EQ(s.hp()->svci.flags & KIVP_RQ_EXPECT_CONTINUE, 0) << "sent once";
  OVMEM_FREE(hp);
}

// A request refused before its line was kept logs only that line: no header line, no password.
TEST(KivHttp1Reply, ErrorReplyKeepsOnlyTheRequestLineForTheLog) {
  Slot s;
  s.c()->http_status = 400;
  s.c()->clid = 9;
  s.c()->seqno = 3;
  s.c()->protono = HTTP_PROTO_11;
  s.feed("GET http://u:secret@h.example/ HTTP/1.1\r\nAuthorization: Basic c2VjcmV0\r\nCookie: id=secret\r\n");
  header_t *reply = kiv_make_error_reply(s.c(), nullptr, -2);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->clid, 9);
  EXPECT_EQ(reply->seqno, 3);
  const std::string text(reinterpret_cast<char *>(reply + 1), static_cast<size_t>(reply->svci.len));
  EXPECT_EQ(text.rfind("HTTP/1.1 400 ", 0), 0u) << text;
  EXPECT_EQ(str(s.hp(), s.r()->orig_rqline), "GET http://h.example/ HTTP/1.1");
  OVMEM_FREE(reply);
}

}  // namespace
