// The HTTP/2 frame reader against hand-made frames: the preface and SETTINGS handshake, the
// connection errors with their GOAWAY codes, stream errors with their RST_STREAM codes (the
// connection goes on), the abuse counter, the receive windows and the stream table.
#include <algorithm>
#include <functional>

#include "kiv_h2_fixture.h"
#include "http_hdr.h"
#include "ovhttp_packet.h"
#include "ovsvrtype.h"

namespace {

using h2test::be32;
using h2test::Conn;
using h2test::Encoder;
using h2test::frame;
using h2test::Frame;
using h2test::preface;
using h2test::setting;

using KivH2Frame = Conn;

constexpr uint32_t kCancel = 8;  // CANCEL, what a client resets a stream with

std::string headers(Encoder &e, uint32_t sid, uint8_t flags, const std::vector<std::pair<std::string, std::string>> &f) {
  return frame(H2_HEADERS, flags | H2_FLAG_END_HEADERS, sid, e.block(f));
}

// POST heads on streams 1 and 3, their bodies to follow, encoded in order (one dynamic table).
std::string two_posts(Encoder &e) {
  auto f = Encoder::get();
  f[0].second = "POST";
  std::string two = headers(e, 1, 0, f);  // first: the operands of + have no order
  return two + headers(e, 3, 0, f);
}

TEST_F(KivH2Frame, PrefaceSplitOverTwoReadsThenSettingsHandshake) {
  EXPECT_EQ(feed(preface().substr(0, 10)), 1);
  EXPECT_EQ(h2c()->settings_flag, 0);
  EXPECT_EQ(h2c()->blen, 10);  // kept for the next read
  EXPECT_EQ(feed(preface().substr(10)), 1);
  EXPECT_EQ(h2c()->settings_flag, 0x11);
  const std::vector<Frame> ours = sent();
  ASSERT_EQ(ours.size(), 1u);
  ASSERT_EQ(ours[0].type, H2_SETTINGS);
  ASSERT_EQ(ours[0].payload.size(), 36u);
  // The header list: 100 fields and 4 pseudo-fields of 8,190 bytes, 32 counted per field.
  const uint32_t values[6] = {4096, 0, H2_STREAM_LIMIT, 65535, 16384, 104 * (8190 + 32)};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(ours[0].payload[6 * i + 1], i + 1) << "id order";
    EXPECT_EQ(ours[0].word(6 * i + 2), values[i]) << "id " << i + 1;
  }
  EXPECT_EQ(feed(frame(H2_SETTINGS, 0, 0, setting(3, 100))), 1);
  EXPECT_EQ(h2c()->settings_flag, 0x1011);
  const std::vector<Frame> ack = sent();
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].type, H2_SETTINGS);
  EXPECT_EQ(ack[0].flags, H2_FLAG_ACK);
  EXPECT_EQ(feed(frame(H2_SETTINGS, H2_FLAG_ACK, 0, "")), 1);
  EXPECT_EQ(h2c()->settings_flag, 0x11111);
}

// Inputs after the preface (and, unless before_settings, an empty SETTINGS) that end the
// connection with a GOAWAY code.
struct ConnCase {
  const char *name;
  bool before_settings;
  std::string bytes;
  long goaway;
};

TEST_F(KivH2Frame, ConnectionErrorsEndWithTheirGoawayCode) {
  Encoder e;  // one encoder per case is made below; this one builds the fixed blocks
  const std::string open1 = frame(H2_HEADERS, H2_FLAG_END_HEADERS, 1, e.block(Encoder::get()));
  const std::vector<ConnCase> cases = {
      {"frame other than SETTINGS first", true, frame(H2_PING, 0, 0, std::string(8, 'p')), H2_PROTOCOL_ERROR},
      {"16,385-byte frame, header only", false, frame(H2_DATA, 0, 1, "").substr(0, 2) + std::string("\x01", 1) +
                                                   std::string("\x00\x00\x00\x00\x00\x01", 6),
       -2},  // length bytes patched below
      {"INITIAL_WINDOW_SIZE 2^31", false, frame(H2_SETTINGS, 0, 0, setting(4, 0x80000000u)), H2_FLOW_CONTROL_ERROR},
      {"MAX_FRAME_SIZE 16383", false, frame(H2_SETTINGS, 0, 0, setting(5, 16383)), H2_PROTOCOL_ERROR},
      {"ENABLE_PUSH 2", false, frame(H2_SETTINGS, 0, 0, setting(2, 2)), H2_PROTOCOL_ERROR},
      {"SETTINGS on a stream", false, frame(H2_SETTINGS, 0, 1, ""), H2_PROTOCOL_ERROR},
      {"SETTINGS of 5 bytes", false, frame(H2_SETTINGS, 0, 0, "12345"), H2_FRAME_SIZE_ERROR},
      {"SETTINGS ACK with a body", false, frame(H2_SETTINGS, H2_FLAG_ACK, 0, setting(1, 1)), H2_FRAME_SIZE_ERROR},
      {"PUSH_PROMISE", false, frame(H2_PUSH_PROMISE, H2_FLAG_END_HEADERS, 1, be32(2)), H2_PROTOCOL_ERROR},
      {"HEADERS on an even stream", false, frame(H2_HEADERS, H2_FLAG_END_HEADERS, 2, ""), H2_PROTOCOL_ERROR},
      {"PING of 7 bytes", false, frame(H2_PING, 0, 0, "1234567"), H2_FRAME_SIZE_ERROR},
      {"WINDOW_UPDATE of 0 on the connection", false, frame(H2_WINDOW_UPDATE, 0, 0, be32(0)), H2_PROTOCOL_ERROR},
      {"connection window beyond 2^31-1", false, frame(H2_WINDOW_UPDATE, 0, 0, be32(0x7fffffff)), H2_FLOW_CONTROL_ERROR},
      {"DATA on an idle stream", false, frame(H2_DATA, 0, 7, "x"), H2_PROTOCOL_ERROR},
      {"CONTINUATION without HEADERS", false, frame(H2_CONTINUATION, H2_FLAG_END_HEADERS, 1, ""), H2_PROTOCOL_ERROR},
      {"RST_STREAM on stream 0", false, frame(H2_RST_STREAM, 0, 0, be32(0)), H2_PROTOCOL_ERROR},
      {"HEADERS reusing stream 1 after its reset", false, open1 + frame(H2_RST_STREAM, 0, 1, be32(kCancel)) + open1,
       H2_PROTOCOL_ERROR},
      {"header block not decodable", false, frame(H2_HEADERS, H2_FLAG_END_HEADERS, 1, "\xff\xff\xff\xff\xff"),
       H2_COMPRESSION_ERROR},
  };
  for (ConnCase k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    if (k.goaway == -2) {
      // A header announcing 16,385 bytes: refused at once, before any payload arrives.
      unsigned char h[H2_FRAME_HDR];
      h2_put_frame_hdr(h, 16385, H2_DATA, 0, 1);
      k.bytes.assign(reinterpret_cast<char *>(h), sizeof h);
      k.goaway = H2_FRAME_SIZE_ERROR;
    }
    const std::string head = k.before_settings ? preface() : preface() + frame(H2_SETTINGS, 0, 0, "");
    EXPECT_GE(feed(head), 1);
    sent();
    EXPECT_LT(feed(k.bytes), 1);
    EXPECT_EQ(code_of(sent(), H2_GOAWAY), k.goaway);
    EXPECT_NE(c->errmsg, nullptr);
  }
}

TEST_F(KivH2Frame, AcceptedSettingsAndUnknownFrames) {
  handshake();
  EXPECT_EQ(feed(frame(H2_SETTINGS, 0, 0, setting(4, 0x7fffffff) + setting(0x99, 7))), 1);
  EXPECT_EQ(h2c()->settings_client.window_size, 0x7fffffffu);
  EXPECT_EQ(feed(frame(0x20, 0xff, 3, "whatever")), 1);
  const std::vector<Frame> fs = sent();
  EXPECT_EQ(code_of(fs, H2_GOAWAY), -1);
}

// Header blocks that reset their stream; the connection goes on and its HPACK table stays in
// step (the next stream repeats the fields from the dynamic table and is accepted).
struct StreamCase {
  const char *name;
  std::vector<std::pair<std::string, std::string>> fields;
};

TEST_F(KivH2Frame, MalformedRequestsResetTheStreamOnly) {
  const auto get = Encoder::get();
  auto with = [&](std::pair<std::string, std::string> f) {
    auto v = get;
    v.push_back(f);
    return v;
  };
  const std::vector<StreamCase> cases = {
      {"upper-case name", with({"Host", "x"})},
      {"space in a name", with({"x a", "1"})},
      {"parenthesis in a name", with({"a(b", "1"})},
      {"slash in a name", with({"a/b", "1"})},
      {"quote in a name", with({"a\"b", "1"})},
      {"colon inside a name", with({"x:a", "1"})},
      {"byte above 0x7e in a name", with({"x-\xc3\xa9", "1"})},
      {"connection field", with({"connection", "keep-alive"})},
      {"transfer-encoding", with({"transfer-encoding", "chunked"})},
      {"te other than trailers", with({"te", "gzip"})},
      {"CR in :path", {{":method", "GET"}, {":scheme", "http"}, {":path", "/a\rb"}}},
      {"space in :path", {{":method", "GET"}, {":scheme", "http"}, {":path", "/a b"}}},
      {"LF in a value", with({"x-a", "1\n2"})},
      {"NUL in a value", with({"x-a", std::string("1\0" "2", 3)})},
      {"CR ending a value", with({"x-a", "12\r"})},
      {"NUL opening a value", with({"user-agent", std::string("\0" "ab", 3)})},
      {":method of 16 characters", {{":method", "GETGETGETGETGETG"}, {":scheme", "http"}, {":path", "/"}}},
      {"second :method", {{":method", "GET"}, {":method", "GET"}, {":scheme", "http"}, {":path", "/"}}},
      {"pseudo after regular", {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {"x-a", "1"}, {":authority", "a"}}},
      {"unknown pseudo", with({":protocol", "x"})},
      {"no :path", {{":method", "GET"}, {":scheme", "http"}}},
      {"CONNECT with :scheme", {{":method", "CONNECT"}, {":scheme", "http"}, {":authority", "a:1"}}},
      {"absolute URI as :path", {{":method", "GET"}, {":scheme", "http"}, {":path", "http://other.test/a"}}},
      {":path without a slash", {{":method", "GET"}, {":scheme", "http"}, {":path", "a/b"}}},
      {"content-length with END_STREAM", with({"content-length", "5"})},
      {"host naming another authority", with({"host", "other.test"})},
      {"host with another port", with({"host", "h2.test:8080"})},
  };
  for (const StreamCase &k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    Encoder e;
    handshake();
    EXPECT_GE(feed(headers(e, 1, H2_FLAG_END_STREAM, k.fields)), 1);
    std::vector<Frame> fs = sent();
    EXPECT_EQ(code_of(fs, H2_GOAWAY), -1);
    EXPECT_EQ(code_of(fs, H2_RST_STREAM), H2_PROTOCOL_ERROR);
    // The same fields again come from the dynamic table: decodable only if it stayed in step.
    auto again = k.fields;
    again.push_back({"x-b", "2"});
    EXPECT_GE(feed(headers(e, 3, 0, again)), 1);
    fs = sent();
    EXPECT_EQ(code_of(fs, H2_GOAWAY), -1) << "HPACK fell out of step";
    // Stream 3 was taken up (reset in turn, its node is gone with it).
    EXPECT_EQ(h2c()->last_sid, 3u);
  }
}

TEST_F(KivH2Frame, RefusedStreamKeepsTheDecoderInStep) {
  handshake();
  h2c()->settings_server.max_concurrent_streams = 1;
  EXPECT_EQ(feed(headers(enc, 1, 0, Encoder::get("/one"))), 1);  // open, body to follow
  auto big = Encoder::get("/two");
  big.push_back({"x-long", std::string(200, 'v')});
  EXPECT_EQ(feed(headers(enc, 3, H2_FLAG_END_STREAM, big)), 1);
  std::vector<Frame> fs = sent();
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].type, H2_RST_STREAM);
  EXPECT_EQ(fs[0].sid, 3u);
  EXPECT_EQ(fs[0].word(), H2_REFUSED_STREAM);
  // Stream 1 ends, then stream 5 uses the entries stream 3's block put in the table.
  h2c()->settings_server.max_concurrent_streams = 2;
  EXPECT_GE(feed(headers(enc, 5, 0, big)), 1);
  fs = sent();
  EXPECT_EQ(code_of(fs, H2_GOAWAY), -1);
  EXPECT_EQ(code_of(fs, H2_RST_STREAM), -1);
  ASSERT_NE(get_stream_by_id(5, h2c()), nullptr);
  EXPECT_EQ(get_stream_by_id(5, h2c())->path, "/two");
}

// The fields of a stream's header block, as the stream keeps them (name NUL value NUL).
std::vector<std::pair<std::string, std::string>> fields_of(const stream_s *s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t at = 0; at < s->fields.size();) {
    const std::string n(s->fields.c_str() + at);
    const std::string v(s->fields.c_str() + at + n.size() + 1);
    at += n.size() + v.size() + 2;
    out.emplace_back(n, v);
  }
  return out;
}

// A header block with the bytes of the one before takes the fields the decoder gave that one,
// once decoding it a second time left the decoder's table as it was: every stream gets its
// fields. A block that puts an entry in the table every time is always decoded, so that a later
// block's references to the table find what the client put there.
TEST_F(KivH2Frame, RepeatedBlockTakesTheLastFieldsOnlyWhileTheTableStays) {
  handshake();
  auto f = Encoder::get("/same");
  f[0].second = "POST";
  f.push_back({"content-length", "5"});
  f.push_back({"user-agent", "ua/1"});
  f.push_back({"x-a", "1"});
  uint32_t sid = 1;
  std::string last;
  for (int i = 0; i < 5; ++i, sid += 2) {
    SCOPED_TRACE("stream " + std::to_string(sid));
    const std::string block = enc.block(f);
    if (i >= 2) {
      EXPECT_EQ(block, last) << "the client's encoder gave another block";
    }
    last = block;
    EXPECT_GE(feed(frame(H2_HEADERS, H2_FLAG_END_HEADERS, sid, block)), 1) << last_error;
    EXPECT_EQ(code_of(sent(), H2_GOAWAY), -1);
    const stream_s *s = get_stream_by_id(sid, h2c());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->path, "/same");
    EXPECT_STREQ(s->method, "POST");
    EXPECT_EQ(s->authority, "h2.test");
    EXPECT_EQ(s->clength, 5);
    EXPECT_EQ(s->http_req_fields, 7);
    const std::vector<std::pair<std::string, std::string>> want = {{"content-length", "5"}, {"user-agent", "ua/1"}, {"x-a", "1"}};
    EXPECT_EQ(fields_of(s), want);
  }
  EXPECT_EQ(h2c()->request_memo.state, h2_block_memo::repeatable) << "the same block is decoded every time";
  // A malformed field in a repeated block resets each of its streams.
  auto bad = Encoder::get("/bad");
  bad.push_back({"x-b", "a\rb"});
  for (int i = 0; i < 4; ++i, sid += 2) {
    SCOPED_TRACE("malformed stream " + std::to_string(sid));
    feed(frame(H2_HEADERS, H2_FLAG_END_HEADERS | H2_FLAG_END_STREAM, sid, enc.block(bad)));
    const std::vector<Frame> fs = sent();
    EXPECT_EQ(code_of(fs, H2_GOAWAY), -1);
    EXPECT_EQ(code_of(fs, H2_RST_STREAM), H2_PROTOCOL_ERROR);
  }
}

// A new stream whose block is the repeated one starts from what the stream that made the block
// repeatable held after its fields: the same request every time, and only under the limits
// that stream's fields were taken under. A lower limit refuses the next stream of the same
// block as it refuses a block decoded afresh.
TEST_F(KivH2Frame, RepeatedBlockOutcomeHoldsOnlyUnderItsLimits) {
  handshake();
  auto f = Encoder::get("/same");
  f[0].second = "POST";
  f.push_back({"cookie", "a=1"});
  f.push_back({"content-length", "5"});
  f.push_back({"user-agent", "a user agent longer than a short string"});
  f.push_back({"cookie", "b=2"});
  int64_t list_bytes = 0;
  for (const auto &[n, v] : f) list_bytes += static_cast<int64_t>(n.size() + v.size()) + 32;
  const std::vector<std::pair<std::string, std::string>> want = {
      {"content-length", "5"}, {"user-agent", "a user agent longer than a short string"}};
  uint32_t sid = 1;
  auto passes = [&](const char *what) {
    SCOPED_TRACE(std::string(what) + ", stream " + std::to_string(sid));
    EXPECT_GE(feed(frame(H2_HEADERS, H2_FLAG_END_HEADERS, sid, enc.block(f))), 1) << last_error;
    const std::vector<Frame> fs = sent();
    EXPECT_EQ(code_of(fs, H2_GOAWAY), -1);
    EXPECT_EQ(code_of(fs, H2_RST_STREAM), -1);
    const stream_s *s = get_stream_by_id(sid, h2c());
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->method, "POST");
    EXPECT_STREQ(s->scheme, "HTTP/2.0");
    EXPECT_EQ(s->path, "/same");
    EXPECT_EQ(s->authority, "h2.test");
    EXPECT_EQ(s->cookie, "a=1; b=2");
    EXPECT_EQ(fields_of(s), want);
    EXPECT_EQ(s->clength, 5);
    EXPECT_EQ(s->http_req_fields, 8);
    EXPECT_EQ(s->list_bytes, list_bytes);
    EXPECT_EQ(s->state & (H2_SS_REQLINE | H2_SS_REGULAR_SEEN), H2_SS_REQLINE | H2_SS_REGULAR_SEEN);
    EXPECT_EQ(s->control_seen, 0);
    EXPECT_EQ(s->refused, 0);
    sid += 2;
  };
  auto refused = [&](const char *what) {
    SCOPED_TRACE(std::string(what) + ", stream " + std::to_string(sid));
    feed(frame(H2_HEADERS, H2_FLAG_END_HEADERS, sid, enc.block(f)));
    const std::vector<Frame> fs = sent();
    EXPECT_EQ(code_of(fs, H2_GOAWAY), -1);
    // Its body would still come: the head over the limits resets the stream as an excess.
    EXPECT_EQ(code_of(fs, H2_RST_STREAM), H2_ENHANCE_YOUR_CALM);
    sid += 2;
  };
  for (int i = 0; i < 5; ++i) passes("repeated");
  ASSERT_EQ(h2c()->request_memo.state, h2_block_memo::repeatable);
  EXPECT_TRUE(h2c()->request_outcome.usable);
  const int fields_limit = img.node->limit_reqfields, size_limit = img.node->limit_reqfieldsize;
  img.node->limit_reqfields = 7;
  refused("LimitRequestFields below the block's fields");
  img.node->limit_reqfields = fields_limit;
  passes("LimitRequestFields back");
  img.node->limit_reqfieldsize = 40;
  refused("LimitRequestFieldSize below the user agent");
  img.node->limit_reqfieldsize = size_limit;
  passes("LimitRequestFieldSize back");
  const uint32_t list_limit = h2c()->settings_server.max_header_list_size;
  h2c()->settings_server.max_header_list_size = static_cast<uint32_t>(list_bytes - 1);
  refused("a header list limit below the block's list");
  h2c()->settings_server.max_header_list_size = list_limit;
  passes("the list limit back");
  // Another block on the same connection is its own request, never the outcome of the last one.
  f[2].second = "/other";
  feed(frame(H2_HEADERS, H2_FLAG_END_HEADERS, sid, enc.block(f)));
  ASSERT_NE(get_stream_by_id(sid, h2c()), nullptr);
  EXPECT_EQ(get_stream_by_id(sid, h2c())->path, "/other");
}

// The request's path is bounded as HTTP/1 bounds it, on its canonical form (escapes decoded),
// and its request line by LimitRequestLine.
TEST_F(KivH2Frame, PathAndRequestLineBounds) {
  route_to_the_node();
  handshake();
  img.node->limit_reqfieldsize = 3 * KIV_PATH_MAX;
  img.node->limit_reqline = 0;
  h2c()->settings_server.max_header_list_size = 4 * KIV_PATH_MAX;
  const std::string at_bound = "/" + std::string(KIV_PATH_MAX - 1, 'a');
  struct Row {
    const char *what;
    std::string path;
    int line_limit;
    bool too_large;
  };
  const Row rows[] = {
      {"a path at the bound", at_bound, 0, false},
      {"a path one past the bound", at_bound + "a", 0, true},
      {"a path past the bound before its query", at_bound + "a?q=1", 0, true},
      {"a path at the bound with a query", at_bound + "?q=1", 0, false},
      {"an escape past the bound that decodes at it", "/" + std::string(KIV_PATH_MAX - 2, 'a') + "%61", 0, false},
      {"an escape that decodes past the bound", at_bound + "%61", 0, true},
      {"a request line at LimitRequestLine", "/" + std::string(100 - 14, 'b'), 100, false},  // "GET " + " HTTP/2.0"
      {"a request line past it", "/" + std::string(100 - 13, 'b'), 100, true},
  };
  uint32_t sid = 1;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    img.node->limit_reqline = row.line_limit;
    h2c()->served.stream_pending = 0;
    if (c->errmsg != nullptr) OVMEM_FREE(c->errmsg);
    c->errmsg = nullptr;
    c->http_status = 200;
    c->status = ST_READY;
    feed(headers(enc, sid, H2_FLAG_END_STREAM, Encoder::get(row.path)));
    EXPECT_EQ(code_of(sent(), H2_GOAWAY), -1);
    EXPECT_EQ(h2c()->served.sid, sid);
    if (row.too_large) {
      EXPECT_EQ(c->http_status, 414) << last_error;
      EXPECT_EQ(last_error, "[ERR-000102] A request URI size is too large.");
    } else {
      EXPECT_NE(c->http_status, 414) << last_error;
      EXPECT_EQ(last_error.find("[ERR-000102]"), std::string::npos) << last_error;
    }
    sid += 2;
  }
}

// The streams of a repeated block whose value holds a control byte are each refused as an HTTP/1
// header line with it is, also those that take the fields the block gave before.
TEST_F(KivH2Frame, RepeatedBlockKeepsItsControlBytesRefused) {
  route_to_the_node();
  handshake();
  auto f = Encoder::get();
  f.push_back({"x-a", "a\vb"});
  std::string wire;
  for (uint32_t sid = 1; sid <= 9; sid += 2) wire += headers(enc, sid, H2_FLAG_END_STREAM, f);
  feed(wire);
  EXPECT_EQ(code_of(sent(), H2_GOAWAY), -1);
  for (uint32_t sid = 1; sid <= 9; sid += 2) {
    SCOPED_TRACE("stream " + std::to_string(sid));
    if (sid > 1) {
      h2c()->served.stream_pending = 0;
      if (c->errmsg != nullptr) OVMEM_FREE(c->errmsg);
      c->errmsg = nullptr;
      c->http_status = 200;
      c->status = ST_READY;
      EXPECT_EQ(check_completed_stream(c), -2);
    }
    EXPECT_EQ(h2c()->served.sid, sid);
    EXPECT_EQ(c->http_status, 400);
    ASSERT_NE(c->errmsg, nullptr);
    EXPECT_EQ(std::string(c->errmsg).rfind("[ERR-00173]", 0), 0u) << c->errmsg;
  }
  EXPECT_EQ(h2c()->request_memo.state, h2_block_memo::repeatable);
}

// Blocks made by hand, as a client that puts every literal in the table sends them: the same
// bytes again and again, each time one more entry.
TEST_F(KivH2Frame, RepeatedBlockThatFillsTheTableIsDecodedEachTime) {
  handshake();
  const std::string head = std::string("\x83\x86\x84\x01\x07", 5) + "h2.test";  // POST http / h2.test
  const std::string old = head + std::string("\x40\x05", 2) + "x-old" + std::string("\x03", 1) + "zzz";
  const std::string again = head + std::string("\x40\x03", 2) + "x-n" + std::string("\x01", 1) + "1";
  uint32_t sid = 1;
  EXPECT_GE(feed(frame(H2_HEADERS, H2_FLAG_END_HEADERS, sid, old)), 1) << last_error;
  for (int i = 0; i < 4; ++i) {
    sid += 2;
    EXPECT_GE(feed(frame(H2_HEADERS, H2_FLAG_END_HEADERS, sid, again)), 1) << last_error;
    EXPECT_NE(h2c()->request_memo.state, h2_block_memo::repeatable);
  }
  // x-old is entry 62 + the four x-n entries put in after it.
  sid += 2;
  EXPECT_GE(feed(frame(H2_HEADERS, H2_FLAG_END_HEADERS, sid, head + std::string(1, static_cast<char>(0x80 | 66)))), 1)
      << last_error;
  EXPECT_EQ(code_of(sent(), H2_GOAWAY), -1) << last_error;
  const stream_s *s = get_stream_by_id(sid, h2c());
  ASSERT_NE(s, nullptr);
  const std::vector<std::pair<std::string, std::string>> want = {{"x-old", "zzz"}};
  EXPECT_EQ(fields_of(s), want);
}

TEST_F(KivH2Frame, ContentLengthMustMatchTheData) {
  handshake();
  auto f = Encoder::get();
  f[0].second = "POST";
  f.push_back({"content-length", "5"});
  EXPECT_EQ(feed(headers(enc, 1, 0, f)), 1);
  EXPECT_EQ(feed(frame(H2_DATA, H2_FLAG_END_STREAM, 1, "123456")), 1);
  const std::vector<Frame> fs = sent();
  EXPECT_EQ(code_of(fs, H2_RST_STREAM), H2_PROTOCOL_ERROR);
  EXPECT_EQ(code_of(fs, H2_GOAWAY), -1);
  // DATA for the reset stream: STREAM_CLOSED, the connection goes on.
  EXPECT_EQ(feed(frame(H2_DATA, 0, 1, "7")), 1);
  EXPECT_EQ(code_of(sent(), H2_RST_STREAM), H2_STREAM_CLOSED);
}

// LimitRequestBody counts every DATA byte of a stream, also those already handed on in pieces
// (a body streamed to a proxy or an engine): past it that stream ends, not the connection, and
// not with REFUSED_STREAM, which would invite the client to send the same body again.
TEST_F(KivH2Frame, BodyPastLimitRequestBodyEndsItsStreamOnly) {
  img.node->limit_reqbody_low = 1000;
  handshake();
  auto f = Encoder::get();
  f[0].second = "POST";
  EXPECT_EQ(feed(headers(enc, 1, 0, f)), 1);
  EXPECT_EQ(feed(frame(H2_DATA, 0, 1, std::string(600, 'a'))), 1);
  EXPECT_EQ(code_of(sent(), H2_RST_STREAM), -1) << "600 of 1000 bytes";
  stream_s *s = get_stream_by_id(1, h2c());
  ASSERT_NE(s, nullptr);
  s->body.clear();  // handed on as a piece, as for a proxy or an engine
  s->piped = 1;
  EXPECT_EQ(feed(frame(H2_DATA, 0, 1, std::string(600, 'b'))), 1);
  std::vector<Frame> fs = sent();
  EXPECT_EQ(code_of(fs, H2_RST_STREAM), H2_CANCEL) << "1200 bytes passed the limit";
  EXPECT_EQ(code_of(fs, H2_GOAWAY), -1);
  EXPECT_GE(feed(headers(enc, 3, H2_FLAG_END_STREAM, Encoder::get("/next"))), 1) << "the connection goes on";
  EXPECT_EQ(code_of(sent(), H2_GOAWAY), -1);
}

// A body without a length streaming to a reverse proxy is refused past LimitRequestBody as an
// HTTP/1 chunked body is: 413 for the stream (after the pass, which ends its exchange upstream),
// no reset, the rest of its body dropped with its window shut. Once its reply began, the stream
// can only be cancelled.
TEST_F(KivH2Frame, ProxiedBodyPastLimitRequestBodyIsAnswered413) {
  for (const bool reply_began : {false, true}) {
    SCOPED_TRACE(reply_began ? "reply began" : "no reply yet");
    TearDown();
    SetUp();
    img.node->limit_reqbody_low = 1000;
    handshake();
    Encoder e;
    auto f = Encoder::get();
    f[0].second = "POST";
    EXPECT_EQ(feed(headers(e, 1, 0, f)), 1);
    stream_s *s = get_stream_by_id(1, h2c());
    ASSERT_NE(s, nullptr);
    // The head went on to the proxy with the client record; DATA follows as chunked pieces.
    c->svrtype = SVRTYPE_RPROXY;
    s->piped = 1;
    s->chunked = 1;
    h2c()->served.sid = 1;
    h2c()->served.stream_pending = 1;
    h2c()->served.headers_send = reply_began ? 1 : 0;
    EXPECT_EQ(feed(frame(H2_DATA, 0, 1, std::string(600, 'a'))), 1);
    s->body.clear();  // handed on
    const int r = feed(frame(H2_DATA, 0, 1, std::string(600, 'b')));
    std::vector<Frame> fs = sent();
    EXPECT_EQ(code_of(fs, H2_GOAWAY), -1);
    if (reply_began) {
      EXPECT_EQ(code_of(fs, H2_RST_STREAM), H2_CANCEL);
      continue;
    }
    EXPECT_EQ(r, 2) << "the stream stands in the client record as its refusal";
    EXPECT_EQ(h2c()->handed_result, -2);
    EXPECT_EQ(c->http_status, 413) << last_error;
    EXPECT_NE(last_error.find("[ERR-00080]"), std::string::npos) << last_error;
    EXPECT_EQ(code_of(fs, H2_RST_STREAM), -1);
    EXPECT_TRUE(s->body.empty());
    EXPECT_EQ(h2_take_piece(c), 0) << "a piece past the limit was handed on";
    EXPECT_GE(feed(frame(H2_DATA, H2_FLAG_END_STREAM, 1, std::string(100, 'c'))), 1);
    EXPECT_EQ(h2_refill_windows(h2c()), 1);
    for (const Frame &w : sent()) EXPECT_FALSE(w.type == H2_WINDOW_UPDATE && w.sid == 1) << "window opened for a refused body";
    EXPECT_EQ(h2_take_piece(c), 0) << "the refused body's last piece was handed on";
  }
}

// A client's reset of the stream whose body the connection record pipes to an engine is noted
// for the end of the pass (the engine is told then, and the stream ended), and its body clock
// stops; a proxied stream's upstream goes at once instead, and a stream whose body went whole or
// whose reply began is no engine's to tell.
TEST_F(KivH2Frame, ResetOfABodyPipedToAnEngineIsNotedForThePassEnd) {
  struct Case {
    const char *name;
    int svrtype;
    int piped;
    int headers_send;
    uint32_t noted;
  };
  const Case cases[] = {
      {"engine, body coming", SVRTYPE_ZSV, 1, 0, 1},
      {"engine, body ended", SVRTYPE_ZSV, 2, 0, 1},
      {"engine, body whole", SVRTYPE_ZSV, 0, 0, 0},
      {"engine, reply began", SVRTYPE_ZSV, 1, 1, 0},
      {"reverse proxy", SVRTYPE_RPROXY, 1, 0, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    handshake();
    Encoder e;
    auto f = Encoder::get();
    f[0].second = "POST";
    EXPECT_EQ(feed(headers(e, 1, 0, f)), 1);
    stream_s *s = get_stream_by_id(1, h2c());
    ASSERT_NE(s, nullptr);
    c->svrtype = k.svrtype;
    s->piped = k.piped;
    h2c()->served.sid = 1;
    h2c()->served.stream_pending = 1;
    h2c()->served.headers_send = k.headers_send;
    c->req_body_stime = 1;
    EXPECT_EQ(feed(frame(H2_RST_STREAM, 0, 1, be32(kCancel))), 1);
    EXPECT_EQ(h2c()->engine_gone_sid, k.noted);
    EXPECT_EQ(c->req_body_stime, 0) << "the body clock of a reset stream runs on";
    h2c()->engine_gone_sid = 0;
  }
}

// The chunk framing of a body without a length: lower-case hex sizes without leading zeros,
// CR LF, the last chunk and the empty line at the end, nothing for an empty piece.
// The nine bytes of a frame's header: a 24-bit length (bits above cut), type, flags, and the
// stream id in 31 bits (the reserved bit clear), all big-endian.
TEST(KivH2FrameHeader, BytesOfEachField) {
  struct Row {
    uint32_t len;
    uint8_t type, flags;
    uint32_t sid;
    std::string want;
  } rows[] = {
      {0, H2_SETTINGS, H2_FLAG_ACK, 0, std::string("\x00\x00\x00\x04\x01\x00\x00\x00\x00", 9)},
      {612, H2_DATA, H2_FLAG_END_STREAM, 1, std::string("\x00\x02\x64\x00\x01\x00\x00\x00\x01", 9)},
      {0xffffff, H2_HEADERS, 0x25, 0x7fffffff, std::string("\xff\xff\xff\x01\x25\x7f\xff\xff\xff", 9)},
      {0x1abcdef, H2_DATA, 0, 0x80000003, std::string("\xab\xcd\xef\x00\x00\x00\x00\x00\x03", 9)},
      {0x10203, 0xfe, 0xff, 0x01020304, std::string("\x01\x02\x03\xfe\xff\x01\x02\x03\x04", 9)},
  };
  for (const Row &r : rows) {
    unsigned char out[10];
    std::memset(out, 0xaa, sizeof out);
    h2_put_frame_hdr(out, r.len, r.type, r.flags, r.sid);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(out), 9), r.want) << r.len << " " << r.sid;
    EXPECT_EQ(out[9], 0xaa) << "nothing past the header";
  }
}

TEST(KivH2Chunks, FramingOfOnePiece) {
  struct Case {
    size_t len;
    bool last;
    const char *head;  // what precedes the bytes
    const char *tail;  // what follows them
  };
  const Case cases[] = {
      {0, false, "", ""},         {0, true, "", "0\r\n\r\n"},          {1, false, "1\r\n", "\r\n"},
      {15, false, "f\r\n", "\r\n"}, {16, true, "10\r\n", "\r\n0\r\n\r\n"}, {255, false, "ff\r\n", "\r\n"},
      {65536, false, "10000\r\n", "\r\n"}, {0xabcde, true, "abcde\r\n", "\r\n0\r\n\r\n"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.len);
    const std::string in(k.len, 'x');
    std::string out(k.len + H2_CHUNK_FRAMING, '?');
    out.resize(h2_frame_chunk(in.data(), in.size(), k.last, out.data()));
    EXPECT_EQ(out, std::string(k.head) + in + k.tail);
  }
}

// DATA of a stream piped to a reverse proxy without a length is handed on as chunks, the last
// piece closing the body; DATA of one piped with its length goes on as it came.
TEST_F(KivH2Frame, PipedBodyWithoutLengthGoesOnInChunks) {
  handshake();
  auto f = Encoder::get();
  f[0].second = "POST";
  EXPECT_EQ(feed(headers(enc, 1, 0, f)), 1);
  stream_s *s = get_stream_by_id(1, h2c());
  ASSERT_NE(s, nullptr);
  s->piped = 1;
  s->chunked = 1;
  h2c()->served.sid = 1;
  h2c()->served.stream_pending = 1;
  auto take = [&](int msgtype) {
    if (h2_take_piece(c) != 1 || c->rhp == nullptr) return std::string("no piece");
    EXPECT_EQ(c->rhp->msgtype, msgtype);
    std::string got(reinterpret_cast<const char *>(c->rhp + 1), static_cast<size_t>(c->rhp->svci.len));
    OVMEM_FREE(c->rhp);
    c->rhp = nullptr;
    return got;
  };
  EXPECT_EQ(feed(frame(H2_DATA, 0, 1, "hello")), 1);
  EXPECT_EQ(feed(frame(H2_DATA, 0, 1, " world")), 1);
  EXPECT_EQ(take(HTTP_BODY_CONT), "b\r\nhello world\r\n") << "two frames, one chunk";
  EXPECT_EQ(take(HTTP_BODY_CONT), "no piece") << "nothing new";
  const std::string tail(300, 't');
  EXPECT_EQ(feed(frame(H2_DATA, H2_FLAG_END_STREAM, 1, tail)), 1);
  EXPECT_EQ(take(HTTP_BODY_CONT_LAST), "12c\r\n" + tail + "\r\n0\r\n\r\n");
  EXPECT_EQ(s->piped, 3);
  EXPECT_EQ(take(HTTP_BODY_CONT_LAST), "no piece") << "the body ended";
  // An empty DATA frame with END_STREAM after the bytes were handed on: the last chunk alone.
  EXPECT_EQ(feed(headers(enc, 3, 0, f)), 1);
  stream_s *s3 = get_stream_by_id(3, h2c());
  ASSERT_NE(s3, nullptr);
  s3->piped = 1;
  s3->chunked = 1;
  h2c()->served.sid = 3;
  EXPECT_EQ(feed(frame(H2_DATA, 0, 3, "ab")), 1);
  EXPECT_EQ(take(HTTP_BODY_CONT), "2\r\nab\r\n");
  EXPECT_EQ(feed(frame(H2_DATA, H2_FLAG_END_STREAM, 3, "")), 1);
  EXPECT_EQ(take(HTTP_BODY_CONT_LAST), "0\r\n\r\n");
}

// DATA of a stream piped with its content-length goes on as it comes, but the bytes that reach
// the length wait for the end of the stream: a back end holding the whole body would take it as
// a request before more DATA could still make it malformed.
TEST_F(KivH2Frame, PipedBodyWithLengthHoldsItsLastBytesUntilTheStreamEnds) {
  for (const bool more : {false, true}) {
    SCOPED_TRACE(more ? "DATA past the length after it was reached" : "the stream ends at the length");
    TearDown();
    SetUp();
    handshake();
    Encoder e;
    auto f = Encoder::get();
    f[0].second = "POST";
    f.push_back({"content-length", "10"});
    EXPECT_EQ(feed(headers(e, 1, 0, f)), 1);
    stream_s *s = get_stream_by_id(1, h2c());
    ASSERT_NE(s, nullptr);
    s->piped = 1;
    h2c()->served.sid = 1;
    h2c()->served.stream_pending = 1;
    auto take = [&](int msgtype) {
      if (h2_take_piece(c) != 1 || c->rhp == nullptr) return std::string("no piece");
      EXPECT_EQ(c->rhp->msgtype, msgtype);
      std::string got(reinterpret_cast<const char *>(c->rhp + 1), static_cast<size_t>(c->rhp->svci.len));
      OVMEM_FREE(c->rhp);
      c->rhp = nullptr;
      return got;
    };
    EXPECT_EQ(feed(frame(H2_DATA, 0, 1, "hello")), 1);
    EXPECT_EQ(take(HTTP_BODY_CONT), "hello") << "bytes short of the length go on as they come";
    EXPECT_EQ(feed(frame(H2_DATA, 0, 1, "world")), 1);
    EXPECT_EQ(take(HTTP_BODY_CONT), "no piece") << "the bytes that reach the length went on before the stream ended";
    if (more) {
      EXPECT_EQ(feed(frame(H2_DATA, H2_FLAG_END_STREAM, 1, "!")), 1);
      EXPECT_EQ(code_of(sent(), H2_RST_STREAM), H2_PROTOCOL_ERROR);
      EXPECT_EQ(h2_take_piece(c), 0) << "the malformed body's last bytes were handed on";
      continue;
    }
    EXPECT_EQ(feed(frame(H2_DATA, H2_FLAG_END_STREAM, 1, "")), 1);
    EXPECT_EQ(code_of(sent(), H2_RST_STREAM), -1);
    EXPECT_EQ(take(HTTP_BODY_CONT_LAST), "world");
    EXPECT_EQ(s->piped, 3);
  }
}

// A body gathered whole that passes LimitRequestBody, or a content-length beyond it, is answered
// 413 on its stream (no reply has started): the rest of the body is dropped, no window opens for
// it, and the connection goes on.
TEST_F(KivH2Frame, BodyPastLimitRequestBodyIsAnswered413) {
  img.node->limit_reqbody_low = 1000;
  struct Case {
    const char *name;
    const char *length;  // content-length, nullptr for none
    size_t first;        // bytes of the first DATA frame
    const char *text;    // the coded message, as HTTP/1 gives it
  };
  const Case cases[] = {
      {"no content-length, 1200 bytes", nullptr, 1200, "[ERR-00080]"},
      {"content-length 5000", "5000", 0, "[ERR-00113]"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    img.node->limit_reqbody_low = 1000;
    handshake();
    Encoder e;
    auto f = Encoder::get();
    f[0].second = "POST";
    if (k.length != nullptr) f.push_back({"content-length", k.length});
    // 2: the stream stands in the client record (as its refusal).
    EXPECT_EQ(feed(headers(e, 1, 0, f)), k.first > 0 ? 1 : 2);
    if (k.first > 0) {
      EXPECT_EQ(feed(frame(H2_DATA, 0, 1, std::string(k.first, 'a'))), 2);
    }
    EXPECT_EQ(h2c()->handed_result, -2) << "the stream is answered with an HTTP error";
    EXPECT_EQ(c->http_status, 413) << last_error;
    EXPECT_NE(last_error.find(k.text), std::string::npos) << last_error;
    EXPECT_EQ(h2c()->served.sid, 1u);
    std::vector<Frame> fs = sent();
    EXPECT_EQ(code_of(fs, H2_RST_STREAM), -1);
    EXPECT_EQ(code_of(fs, H2_GOAWAY), -1);
    // More of the body is dropped; its window stays shut.
    EXPECT_GE(feed(frame(H2_DATA, 0, 1, std::string(16000, 'b'))), 1);
    EXPECT_GE(feed(frame(H2_DATA, 0, 1, std::string(16000, 'c'))), 1);
    EXPECT_EQ(h2_refill_windows(h2c()), 1);
    fs = sent();
    EXPECT_EQ(code_of(fs, H2_GOAWAY), -1);
    EXPECT_EQ(code_of(fs, H2_RST_STREAM), -1);
    for (const Frame &w : fs) EXPECT_FALSE(w.type == H2_WINDOW_UPDATE && w.sid == 1) << "window opened for a refused body";
    ASSERT_NE(get_stream_by_id(1, h2c()), nullptr);
    EXPECT_TRUE(get_stream_by_id(1, h2c())->body.empty());
  }
}

// More DATA than the content-length announced: the stream is reset before any byte past the
// length is kept, whether the excess comes in the frame that reaches the length or after it.
TEST_F(KivH2Frame, DataPastTheContentLengthIsNeverKept) {
  const char *const smuggled = "xGET /other HTTP/1.1\r\nHost: a\r\n\r\n";
  for (const bool split : {false, true}) {
    SCOPED_TRACE(split ? "length reached, then more" : "one frame past the length");
    TearDown();
    SetUp();
    handshake();
    Encoder e;
    auto f = Encoder::get();
    f[0].second = "POST";
    f.push_back({"content-length", "1"});
    EXPECT_EQ(feed(headers(e, 1, 0, f)), 1);
    stream_s *s = get_stream_by_id(1, h2c());
    ASSERT_NE(s, nullptr);
    // The head went on to a back end with the client record; DATA follows as pieces.
    s->piped = 1;
    h2c()->served.sid = 1;
    h2c()->served.stream_pending = 1;
    if (split) {
      EXPECT_EQ(feed(frame(H2_DATA, 0, 1, "x")), 1);
      EXPECT_EQ(s->body, "x");
      s->body.clear();  // handed on
      EXPECT_EQ(code_of(sent(), H2_RST_STREAM), -1);
    }
    EXPECT_EQ(feed(frame(H2_DATA, H2_FLAG_END_STREAM, 1, split ? smuggled + 1 : smuggled)), 1);
    std::vector<Frame> fs = sent();
    EXPECT_EQ(code_of(fs, H2_RST_STREAM), H2_PROTOCOL_ERROR);
    EXPECT_EQ(code_of(fs, H2_GOAWAY), -1);
    const stream_node_s *n = get_node_by_id(1, h2c());
    if (n != nullptr && n->stream != nullptr) {
      EXPECT_TRUE(n->stream->body.empty()) << n->stream->body;
    }
    EXPECT_EQ(h2_take_piece(c), 0) << "a piece of the reset stream was handed on";
  }
}

// Trailers: a header block after the body that ends the stream completes the request, its
// fields checked and dropped; across CONTINUATION too. Trailers without END_STREAM, with a
// pseudo-field, after the stream ended, or leaving the body short of its content-length reset
// that stream only, and the decoder stays in step.
TEST_F(KivH2Frame, TrailersEndTheRequest) {
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> trailer;
    uint8_t flags;            // of the trailer HEADERS
    const char *length;       // content-length of the head, nullptr none
    bool split;               // the trailer block comes in HEADERS + CONTINUATION
    long rst;                 // -1 accepted
  };
  const std::vector<Case> cases = {
      {"trailer ends the stream", {{"x-checksum", "abc"}}, H2_FLAG_END_STREAM, nullptr, false, -1},
      {"with its content-length", {{"x-checksum", "abc"}}, H2_FLAG_END_STREAM, "5", false, -1},
      {"across CONTINUATION", {{"x-checksum", "abc"}, {"x-more", "d"}}, H2_FLAG_END_STREAM, nullptr, true, -1},
      {"without END_STREAM", {{"x-checksum", "abc"}}, 0, nullptr, false, H2_PROTOCOL_ERROR},
      {"pseudo-field in trailer", {{":path", "/b"}}, H2_FLAG_END_STREAM, nullptr, false, H2_PROTOCOL_ERROR},
      {"connection field in trailer", {{"connection", "close"}}, H2_FLAG_END_STREAM, nullptr, false, H2_PROTOCOL_ERROR},
      {"body short of content-length", {{"x-checksum", "abc"}}, H2_FLAG_END_STREAM, "9", false, H2_PROTOCOL_ERROR},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    handshake();
    Encoder e;
    auto f = Encoder::get("/up");
    f[0].second = "POST";
    if (k.length != nullptr) f.push_back({"content-length", k.length});
    EXPECT_EQ(feed(headers(e, 1, 0, f)), 1);
    EXPECT_EQ(feed(frame(H2_DATA, 0, 1, "hello")), 1);
    const std::string block = e.block(k.trailer);
    int r;
    if (k.split) {
      r = feed(frame(H2_HEADERS, k.flags, 1, block.substr(0, 3)) + frame(H2_CONTINUATION, H2_FLAG_END_HEADERS, 1, block.substr(3)));
    } else {
      r = feed(frame(H2_HEADERS, k.flags | H2_FLAG_END_HEADERS, 1, block));
    }
    std::vector<Frame> fs = sent();
    EXPECT_EQ(code_of(fs, H2_GOAWAY), -1) << last_error;
    EXPECT_EQ(code_of(fs, H2_RST_STREAM), k.rst);
    if (k.rst == -1) {
      EXPECT_EQ(r, 2) << last_error;
      ASSERT_NE(c->rhp, nullptr);
      const http_hdr *rq = reinterpret_cast<const http_hdr *>(c->rhp + 1);
      EXPECT_EQ(rq->clen, 5);
      EXPECT_EQ(h2c()->served.sid, 1u);
      continue;
    }
    // The decoder is in step: the next stream repeats the trailer's fields from its table.
    auto next = Encoder::get("/next");
    for (const auto &t : k.trailer)
      if (t.first[0] != ':' && t.first != "connection") next.push_back(t);
    EXPECT_GE(feed(headers(e, 3, H2_FLAG_END_STREAM, next)), 1) << last_error;
    EXPECT_EQ(code_of(sent(), H2_GOAWAY), -1) << "HPACK fell out of step";
    EXPECT_EQ(h2c()->last_sid, 3u);
  }
}

// A second trailer block on a stream whose body ended: that stream is reset, not the connection.
TEST_F(KivH2Frame, HeadersAfterTheStreamEndedResetItOnly) {
  handshake();
  auto f = Encoder::get("/up");
  f[0].second = "POST";
  EXPECT_EQ(feed(headers(enc, 1, 0, f)), 1);
  EXPECT_GE(feed(frame(H2_DATA, H2_FLAG_END_STREAM, 1, "hello")), 1);
  ASSERT_NE(get_stream_by_id(1, h2c()), nullptr) << "the stream is being served";
  sent();
  EXPECT_GE(feed(headers(enc, 1, H2_FLAG_END_STREAM, {{"x-late", "1"}})), 1);
  const std::vector<Frame> fs = sent();
  EXPECT_EQ(code_of(fs, H2_GOAWAY), -1) << last_error;
  EXPECT_EQ(code_of(fs, H2_RST_STREAM), H2_STREAM_CLOSED);
}

TEST_F(KivH2Frame, ReceiveWindowsRefilledOnceBelowAQuarter) {
  handshake();
  auto f = Encoder::get();
  f[0].second = "POST";
  EXPECT_EQ(feed(headers(enc, 1, 0, f)), 1);
  const std::string chunk(4096, 'd');
  for (int i = 1; i <= 16; ++i) {
    EXPECT_EQ(feed(frame(H2_DATA, 0, 1, chunk)), 1);
    const std::vector<Frame> fs = sent();
    if (i == 4) {
      EXPECT_EQ(h2c()->recv_window, 49151);
    }
    if (i == 12) {
      EXPECT_EQ(h2c()->recv_window, 16383);
    }
    if (i != 13) {
      EXPECT_TRUE(fs.empty()) << "frame " << i;
      continue;
    }
    ASSERT_EQ(fs.size(), 2u);
    EXPECT_EQ(fs[0].type, H2_WINDOW_UPDATE);
    EXPECT_EQ(fs[0].sid, 0u);
    EXPECT_EQ(fs[0].word(), 53248u);
    EXPECT_EQ(fs[1].sid, 1u);
    EXPECT_EQ(fs[1].word(), 53248u);
    EXPECT_EQ(h2c()->recv_window, 65535);
  }
}

TEST_F(KivH2Frame, ConnectionWindowOverrunIsAFlowControlError) {
  handshake();
  EXPECT_EQ(feed(two_posts(enc)), 1) << last_error;
  const std::string full(16384, 'd');
  // Spread over two streams so that only the connection window runs out.
  EXPECT_EQ(feed(frame(H2_DATA, 0, 1, full) + frame(H2_DATA, 0, 3, full) + frame(H2_DATA, 0, 1, full)), 1);
  EXPECT_EQ(h2c()->recv_window, 16383);  // not below a quarter: no WINDOW_UPDATE yet
  EXPECT_TRUE(sent().empty());
  EXPECT_LT(feed(frame(H2_DATA, 0, 3, full)), 1);
  EXPECT_EQ(code_of(sent(), H2_GOAWAY), H2_FLOW_CONTROL_ERROR);
  EXPECT_NE(last_error.find("ERR-05248"), std::string::npos);
}

TEST_F(KivH2Frame, InitialWindowChangeMovesOpenStreams) {
  handshake();
  EXPECT_EQ(feed(headers(enc, 1, 0, Encoder::get())), 1);
  ASSERT_NE(get_stream_by_id(1, h2c()), nullptr);
  EXPECT_EQ(get_stream_by_id(1, h2c())->send_window, 65535);
  EXPECT_EQ(feed(frame(H2_SETTINGS, 0, 0, setting(4, 100000))), 1);
  EXPECT_EQ(get_stream_by_id(1, h2c())->send_window, 100000);
  EXPECT_EQ(feed(frame(H2_SETTINGS, 0, 0, setting(4, 1000))), 1);
  EXPECT_EQ(get_stream_by_id(1, h2c())->send_window, 1000);
}

TEST_F(KivH2Frame, AbuseCounterClosesFloods) {
  struct Flood {
    const char *name;
    std::string one;
    int allowed;  // frames that still pass
  };
  const std::vector<Flood> floods = {
      // -100, +10 for the handshake's SETTINGS: ten SETTINGS in all close the connection
      {"SETTINGS", frame(H2_SETTINGS, 0, 0, ""), 8},
      {"PRIORITY", frame(H2_PRIORITY, 0, 3, be32(1) + "\x10"), 8},
      {"PING", frame(H2_PING, 0, 0, std::string(8, 'p')), 89},
      {"WINDOW_UPDATE while idle", frame(H2_WINDOW_UPDATE, 0, 0, be32(1)), 89},
  };
  for (const Flood &k : floods) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    handshake();
    int r = 1;
    int passed = 0;
    for (int i = 0; i < 200 && r >= 1; ++i) {
      r = feed(k.one);
      if (r >= 1) ++passed;
    }
    EXPECT_LT(r, 1);
    EXPECT_EQ(passed, k.allowed);
    sent();
  }
}

TEST_F(KivH2Frame, ResetsAreJudgedByTheirRate) {
  handshake();
  _current_time = 1000;
  std::string two = headers(enc, 1, 0, Encoder::get());  // encoded in order: one dynamic table
  two += headers(enc, 3, 0, Encoder::get());
  EXPECT_EQ(feed(two), 1) << last_error;
  // A client cancelling the two streams it opened goes on.
  EXPECT_EQ(feed(frame(H2_RST_STREAM, 0, 1, be32(kCancel)) + frame(H2_RST_STREAM, 0, 3, be32(kCancel))), 1)
      << last_error;
  // Neither was being served: both are cleared, their nodes gone with them.
  EXPECT_EQ(get_node_by_id(1, h2c()), nullptr);
  EXPECT_EQ(get_node_by_id(3, h2c()), nullptr);
  EXPECT_EQ(code_of(sent(), H2_GOAWAY), -1);
  // Opening and resetting streams as fast as it can: the same number spread over seconds
  // passes, in one second it ends the connection.
  uint32_t sid = 5;
  auto open_and_reset = [&](int n) {
    int r = 1;
    for (int i = 0; i < n && r >= 1; ++i, sid += 2)
      r = feed(headers(enc, sid, 0, Encoder::get()) + frame(H2_RST_STREAM, 0, sid, be32(kCancel)));
    return r;
  };
  for (int second = 1; second <= 3; ++second) {
    _current_time = 1000 + second;
    EXPECT_EQ(open_and_reset(H2_RESETS_PER_SECOND), 1) << "second " << second << ": " << last_error;
  }
  EXPECT_EQ(code_of(sent(), H2_GOAWAY), -1);
  EXPECT_LT(open_and_reset(1), 1);
  EXPECT_EQ(code_of(sent(), H2_GOAWAY), H2_ENHANCE_YOUR_CALM);
  EXPECT_NE(last_error.find("ERR-05266"), std::string::npos) << last_error;
}

TEST_F(KivH2Frame, ClientGoawayLetsOpenStreamsFinish) {
  handshake();
  EXPECT_EQ(feed(headers(enc, 1, 0, Encoder::get())), 1);
  EXPECT_EQ(feed(frame(H2_GOAWAY, 0, 0, be32(0) + be32(0))), 1);
  // Stream 1 was opened before: its WINDOW_UPDATE counts.
  ASSERT_NE(get_stream_by_id(1, h2c()), nullptr);
  EXPECT_EQ(feed(frame(H2_WINDOW_UPDATE, 0, 1, be32(40000))), 1);
  EXPECT_EQ(get_stream_by_id(1, h2c())->send_window, 65535 + 40000);
  EXPECT_EQ(feed(frame(H2_WINDOW_UPDATE, 0, 0, be32(30000))), 1);
  EXPECT_EQ(h2c()->send_window, 65535 + 30000);
  // A stream it opens afterwards is not taken up.
  EXPECT_EQ(feed(headers(enc, 3, 0, Encoder::get())), 1);
  EXPECT_EQ(get_node_by_id(3, h2c()), nullptr);
  EXPECT_EQ(code_of(sent(), H2_GOAWAY), -1);
}

// Inside an open header block only its CONTINUATION frames may come.
TEST_F(KivH2Frame, HeaderBlockAdmitsOnlyItsContinuation) {
  struct Row {
    const char *name;
    std::string frame;
  };
  const std::vector<Row> rows = {
      {"PING", frame(H2_PING, 0, 0, std::string(8, 'p'))},
      {"SETTINGS", frame(H2_SETTINGS, 0, 0, "")},
      {"DATA on the stream", frame(H2_DATA, 0, 1, "x")},
      {"PRIORITY on the stream", frame(H2_PRIORITY, 0, 1, be32(0) + "\x10")},
      {"WINDOW_UPDATE", frame(H2_WINDOW_UPDATE, 0, 0, be32(1))},
      {"unknown type", frame(0x20, 0, 0, "whatever")},
      {"HEADERS of another stream", frame(H2_HEADERS, H2_FLAG_END_HEADERS, 3, "")},
      {"CONTINUATION of another stream", frame(H2_CONTINUATION, H2_FLAG_END_HEADERS, 3, "")},
  };
  for (const Row &k : rows) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    handshake();
    Encoder e;
    EXPECT_EQ(feed(frame(H2_HEADERS, 0, 1, e.block(Encoder::get()))), 1);
    EXPECT_LT(feed(k.frame), 1);
    EXPECT_EQ(code_of(sent(), H2_GOAWAY), H2_PROTOCOL_ERROR);
  }
}

// A header block of CONTINUATION frames full of one-byte fields (":method GET" from the static
// table, a refused stream's fields are dropped but still decoded): it ends once it passes the
// header list size we advertised, not when the client stops.
TEST_F(KivH2Frame, HeaderBlockBoundedByTheAdvertisedListSize) {
  handshake();
  const uint32_t limit = h2c()->settings_server.max_header_list_size;
  ASSERT_LT(limit, 0x7fffffffu);
  EXPECT_EQ(feed(frame(H2_HEADERS, 0, 1, enc.block(Encoder::get()))), 1);
  const std::string fill(16384, '\x82');
  uint32_t sent_bytes = 0;
  int r = 1;
  for (int i = 0; i < 200 && r >= 1; ++i) {
    r = feed(frame(H2_CONTINUATION, 0, 1, fill));
    if (r >= 1) sent_bytes += 16384;
  }
  EXPECT_LT(r, 1);
  EXPECT_LE(sent_bytes, limit);
  EXPECT_GT(sent_bytes + 2 * 16384, limit);
  EXPECT_EQ(code_of(sent(), H2_GOAWAY), H2_ENHANCE_YOUR_CALM);
  EXPECT_NE(last_error.find("ERR-05265"), std::string::npos) << last_error;
}

// The decoded list counts too: entries of the dynamic table sent again for a byte each. A list
// beyond the limit on a stream the client ended is answered 431 on that stream; one whose body
// would still come is reset; the connection goes on either way.
TEST_F(KivH2Frame, DecodedHeaderListBeyondTheLimitIsRefusedOnItsStream) {
  handshake();
  h2c()->settings_server.max_header_list_size = 2000;
  auto f = Encoder::get();
  for (int i = 0; i < 50; ++i) f.push_back({"x-a", "0123456789"});  // 50 * 45 bytes + 173
  EXPECT_GE(feed(headers(enc, 1, H2_FLAG_END_STREAM, f)), 1);
  std::vector<Frame> fs = sent();
  EXPECT_EQ(code_of(fs, H2_RST_STREAM), -1);
  EXPECT_EQ(code_of(fs, H2_GOAWAY), -1);
  EXPECT_EQ(h2c()->handed_result, -2) << "the stream is answered with an HTTP error";
  EXPECT_EQ(c->http_status, 431) << last_error;
  EXPECT_NE(last_error.find("ERR-00052"), std::string::npos) << last_error;
  c->http_status = 200;
  h2c()->handed_result = 0;
  h2c()->served = {};
  EXPECT_GE(feed(headers(enc, 3, 0, f)), 1);
  fs = sent();
  EXPECT_EQ(code_of(fs, H2_RST_STREAM), H2_ENHANCE_YOUR_CALM);
  EXPECT_EQ(code_of(fs, H2_GOAWAY), -1);
  // Within the limit the same fields pass.
  f.resize(4 + 20);
  EXPECT_EQ(feed(headers(enc, 5, 0, f)), 1);
  EXPECT_EQ(code_of(sent(), H2_RST_STREAM), -1);
  ASSERT_NE(get_stream_by_id(5, h2c()), nullptr);
}

TEST_F(KivH2Frame, StreamIdsAndBuckets) {
  handshake();
  EXPECT_EQ(get_hashi(1), get_hashi(257));
  EXPECT_EQ(get_hashi(129), 64);
  std::string two = headers(enc, 1, 0, Encoder::get());
  two += headers(enc, 257, 0, Encoder::get("/b"));
  EXPECT_EQ(feed(two), 1) << last_error;
  ASSERT_NE(get_stream_by_id(257, h2c()), nullptr);
  EXPECT_EQ(get_stream_by_id(257, h2c())->path, "/b");
  EXPECT_EQ(get_stream_by_id(1, h2c())->path, "/a");
  // A lower id than the highest used ends the connection.
  EXPECT_LT(feed(headers(enc, 3, 0, Encoder::get())), 1);
  EXPECT_EQ(code_of(sent(), H2_GOAWAY), H2_PROTOCOL_ERROR);
}

// A long connection holds the nodes of its open streams only, however many streams it has opened:
// a stream's node goes when the stream is cleared, and a stream still open far below the highest
// id keeps its node until then. Frames of cleared streams are frames of closed streams.
// A stream record let go and taken again for the next stream carries nothing of the one before:
// every value as a new record has it, every string empty, and a long string's memory gone.
TEST_F(KivH2Frame, RecordOfAClearedStreamComesBackFresh) {
  handshake();
  stream_s *s = init_stream(h2c(), 1);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(add_current_stream(h2c(), s), 1) << last_error;
  s->state = H2_SS_REQLINE | H2_SS_TOO_LARGE;
  s->end_headers = s->refused = s->piped = s->chunked = s->control_seen = 1;
  s->http_req_fields = 9;
  s->clength = s->read_byte = s->list_bytes = 77;
  std::strcpy(s->method, "POST");
  std::strcpy(s->scheme, "HTTP/2.0");
  s->path = "/p";
  s->authority = std::string(300, 'a');
  s->fields = std::string(5000, 'f');
  s->cookie = "c=1";
  s->body = std::string(100, 'b');
  ASSERT_EQ(clear_stream(1, h2c()), 1);
  stream_s *next = init_stream(h2c(), 3);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->sid, 3u);
  EXPECT_EQ(next->h2c, h2c());
  EXPECT_EQ(next->node, nullptr);
  EXPECT_EQ(next->state, 0);
  EXPECT_EQ(next->end_headers, 0);
  EXPECT_EQ(next->refused, 0);
  EXPECT_EQ(next->piped, 0);
  EXPECT_EQ(next->chunked, 0);
  EXPECT_EQ(next->control_seen, 0);
  EXPECT_EQ(next->http_req_fields, 0);
  EXPECT_EQ(next->clength, -1);
  EXPECT_EQ(next->read_byte, 0);
  EXPECT_EQ(next->list_bytes, 0);
  EXPECT_STREQ(next->method, "");
  EXPECT_STREQ(next->scheme, "");
  for (const std::string *t : {&next->path, &next->authority, &next->fields, &next->cookie, &next->body}) {
    EXPECT_TRUE(t->empty());
    EXPECT_LE(t->capacity(), std::string().capacity()) << "no memory kept from the stream before";
  }
  ASSERT_EQ(add_current_stream(h2c(), next), 1);
  ASSERT_EQ(clear_stream(3, h2c()), 1);
}

TEST_F(KivH2Frame, NodesOfClearedStreamsGoWithThem) {
  handshake();
  auto nodes = [&] {
    size_t n = 0;
    for (const stream_node_s *head : h2c()->stream_table)
      for (const stream_node_s *p = head; p != nullptr; p = p->next) ++n;
    return n;
  };
  size_t most = 0;
  uint32_t sid = 1;
  constexpr uint32_t kLive = 101;  // stays open while thousands of streams pass
  for (int i = 0; i < 5000; ++i, sid += 2) {
    stream_s *s = init_stream(h2c(), sid);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(add_current_stream(h2c(), s), 1) << last_error;
    if (sid != kLive) {
      ASSERT_EQ(clear_stream(sid, h2c()), 1);
    }
    most = std::max(most, nodes());
  }
  const uint32_t last = sid - 2;
  EXPECT_LE(most, 2u);
  EXPECT_EQ(get_node_by_id(1, h2c()), nullptr);
  EXPECT_EQ(get_node_by_id(last, h2c()), nullptr);
  EXPECT_EQ(clear_stream(last, h2c()), -1) << "a stream is cleared once";
  // The open stream far below: its node and stream are there, and the chain around it is whole.
  ASSERT_NE(get_stream_by_id(kLive, h2c()), nullptr);
  EXPECT_EQ(get_stream_by_id(kLive, h2c())->sid, kLive);
  EXPECT_EQ(h2c()->open_streams, 1);
  ASSERT_EQ(clear_stream(kLive, h2c()), 1);
  EXPECT_EQ(get_node_by_id(kLive, h2c()), nullptr);
  EXPECT_EQ(nodes(), 0u);
  EXPECT_EQ(h2c()->open_streams, 0);
  // Frames of the cleared streams, the last one's too, meet a closed stream: DATA is refused on
  // its stream, WINDOW_UPDATE and RST_STREAM change nothing, the connection goes on.
  EXPECT_GE(feed(frame(H2_DATA, 0, last, "x")), 1) << last_error;
  std::vector<Frame> fs = sent();
  EXPECT_EQ(code_of(fs, H2_RST_STREAM), H2_STREAM_CLOSED);
  EXPECT_EQ(code_of(fs, H2_GOAWAY), -1);
  for (const uint32_t old : {last, kLive, 1u}) {
    EXPECT_GE(feed(frame(H2_WINDOW_UPDATE, 0, old, be32(100)) + frame(H2_RST_STREAM, 0, old, be32(kCancel))), 1) << old;
    EXPECT_EQ(code_of(sent(), H2_GOAWAY), -1) << old;
  }
  // The highest id stays taken after its stream is gone.
  EXPECT_LT(feed(headers(enc, last, 0, Encoder::get())), 1);
  EXPECT_EQ(code_of(sent(), H2_GOAWAY), H2_PROTOCOL_ERROR);
  EXPECT_NE(last_error.find("ERR-05239"), std::string::npos) << last_error;
}

TEST_F(KivH2Frame, AfterGoawayLaterStreamsAreSkipped) {
  handshake();
  EXPECT_EQ(feed(frame(H2_GOAWAY, 0, 0, be32(5) + be32(0))), 1);
  EXPECT_EQ(feed(headers(enc, 7, 0, Encoder::get())), 1);
  EXPECT_EQ(get_node_by_id(7, h2c()), nullptr);
  EXPECT_EQ(feed(frame(H2_GOAWAY, 0, 0, be32(7) + be32(0))), 1);
  EXPECT_EQ(h2c()->recv_last_sid, 5u);  // the smaller last-stream-id stays
}

TEST_F(KivH2Frame, SplitHeaderBlockDecodesAcrossContinuation) {
  handshake();
  auto f = Encoder::get("/split");
  f.push_back({"x-long", std::string(300, 'q')});
  const std::string block = enc.block(f);
  EXPECT_EQ(feed(frame(H2_HEADERS, 0, 1, block.substr(0, 100))), 1);
  EXPECT_EQ(h2c()->hb_sid, 1u);
  EXPECT_EQ(feed(frame(H2_CONTINUATION, H2_FLAG_END_HEADERS, 1, block.substr(100))), 1);
  EXPECT_EQ(h2c()->hb_sid, 0u);
  EXPECT_EQ(code_of(sent(), H2_GOAWAY), -1);
  ASSERT_NE(get_stream_by_id(1, h2c()), nullptr);
  EXPECT_EQ(get_stream_by_id(1, h2c())->path, "/split");
  EXPECT_EQ(get_stream_by_id(1, h2c())->end_headers, 1);
}

// Bodies are held whole until their stream ends; what the connection's streams hold together
// is bounded by their windows: a stream's window opens again only while the bodies held stay
// within H2_BODY_MAX (the oldest stream gathering a body always progresses).
TEST_F(KivH2Frame, WindowsOpenOnlyAsHeldBodiesAllow) {
  handshake();
  EXPECT_EQ(feed(two_posts(enc)), 1) << last_error;
  // 16,000-byte frames: four of them take a window below a quarter.
  const std::string piece(16000, 'b');
  auto updates_for = [](const std::vector<Frame> &fs, uint32_t sid) {
    int n = 0;
    for (const Frame &f : fs) n += f.type == H2_WINDOW_UPDATE && f.sid == sid;
    return n;
  };
  int r = 1;
  for (int i = 0; i < 1045 && r >= 1; ++i) r = feed(frame(H2_DATA, 0, 1, piece));
  ASSERT_EQ(r, 1) << last_error;
  sent();
  ASSERT_EQ(get_stream_by_id(1, h2c())->body.size(), 1045u * 16000u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(feed(frame(H2_DATA, 0, 3, piece)), 1) << last_error;
  EXPECT_EQ(updates_for(sent(), 3), 0) << "stream 3's window opened beyond the bound";
  EXPECT_EQ(get_stream_by_id(3, h2c())->recv_window, 65535 - 64000);
  // Stream 1 is given up: what it held is freed, and stream 3 may send again.
  EXPECT_EQ(feed(frame(H2_RST_STREAM, 0, 1, be32(kCancel))), 1) << last_error;
  const std::vector<Frame> fs = sent();
  EXPECT_EQ(updates_for(fs, 3), 1);
  EXPECT_EQ(get_stream_by_id(3, h2c())->recv_window, 65535);
}

// :authority names the target: a "host" field beside it (the same authority, spelt in another
// case; one naming another authority resets the stream) does not replace it.
TEST_F(KivH2Frame, AuthorityWinsOverHost) {
  handshake();
  auto f = Encoder::get();  // :authority h2.test
  f.push_back({"host", "H2.Test"});
  feed(headers(enc, 1, H2_FLAG_END_STREAM, f));
  ASSERT_NE(c->rhp, nullptr) << last_error;
  const char *host = kivp_str_at(c->rhp, reinterpret_cast<http_hdr *>(c->rhp + 1)->shdr[KIVP_SHDR_HOST]);
  ASSERT_NE(host, nullptr);
  EXPECT_STREQ(host, "h2.test");
}

// A proxy sends many clients' streams over one connection: the client "x-forwarded-for" names
// holds for its stream only, through the same header rules and forwarding check as HTTP/1.
TEST_F(KivH2Frame, ForwardedClientHoldsForItsStreamOnly) {
  handshake();
  constexpr char kRpaf[] = "X-Forwarded-For\0" "127.0.0.1";  // the header, then the trusted proxy
  std::memcpy(img.node->rpaf_header, kRpaf, sizeof kRpaf);
  ov_sockaddr_t proxy{};
  ASSERT_EQ(ov_sockaddr_info_get_numeric(&proxy, "127.0.0.1", 0, 40000), 0);
  kiv_cli_set_remote(c, proxy);
  auto client = [this] {
    const ov_sockaddr_t *xff = kiv_cli_xff(c);
    return std::string(reinterpret_cast<http_hdr *>(c->rhp + 1)->remote_sa.addrstr) + " remote=" + kiv_cli_remote(c).addrstr +
           " xff=" + (xff != nullptr ? xff->addrstr : "-");
  };
  auto first = Encoder::get("/1");
  first.push_back({"x-forwarded-for", "203.0.113.5, 10.0.0.1"});
  std::string two = headers(enc, 1, H2_FLAG_END_STREAM, first);  // encoded in order: one table
  two += headers(enc, 3, H2_FLAG_END_STREAM, Encoder::get("/3"));
  feed(two);
  ASSERT_NE(c->rhp, nullptr) << last_error;
  ASSERT_EQ(h2c()->served.sid, 1u);
  EXPECT_EQ(client(), "203.0.113.5 remote=203.0.113.5 xff=203.0.113.5");
  // Stream 1's reply is out: stream 3, which waited, takes the client record.
  h2c()->served.stream_pending = 0;
  c->status = ST_READY;
  check_completed_stream(c);
  ASSERT_EQ(h2c()->served.sid, 3u);
  EXPECT_EQ(client(), "127.0.0.1 remote=127.0.0.1 xff=-") << "stream 3 named no client";
}

// A connection that began with a PROXY line (and went on in HTTP/2) names the line's client,
// address and port, for every stream, the ones after the first included.
TEST_F(KivH2Frame, ProxyLineClientHoldsForEveryStream) {
  handshake();
  constexpr char kRpaf[] = "X-Forwarded-For\0" "127.0.0.1";
  std::memcpy(img.node->rpaf_header, kRpaf, sizeof kRpaf);
  ov_sockaddr_t proxy{};
  ASSERT_EQ(ov_sockaddr_info_get_numeric(&proxy, "127.0.0.1", 0, 40000), 0);
  kiv_cli_set_remote(c, proxy);
  cli_fwd_s *f = kiv_cli_fwd_take(c);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(ov_sockaddr_info_get_numeric(&f->proxy_protocol_sa, "192.0.2.1", AF_INET, 5555), 0);
  c->proxy_protocol_received = 1;
  auto client = [this] {
    const http_hdr *rq = reinterpret_cast<http_hdr *>(c->rhp + 1);
    return std::string(rq->remote_sa.addrstr) + ":" + std::to_string(rq->remote_sa.port) +
           " remote=" + kiv_cli_remote(c).addrstr + ":" + std::to_string(c->remote_sa.port);
  };
  std::string two = headers(enc, 1, H2_FLAG_END_STREAM, Encoder::get("/1"));
  two += headers(enc, 3, H2_FLAG_END_STREAM, Encoder::get("/3"));
  feed(two);
  ASSERT_NE(c->rhp, nullptr) << last_error;
  ASSERT_EQ(h2c()->served.sid, 1u);
  EXPECT_EQ(client(), "192.0.2.1:5555 remote=192.0.2.1:5555");
  h2c()->served.stream_pending = 0;
  c->status = ST_READY;
  check_completed_stream(c);
  ASSERT_EQ(h2c()->served.sid, 3u);
  EXPECT_EQ(client(), "192.0.2.1:5555 remote=192.0.2.1:5555") << "stream 3 lost the PROXY line's client";
  EXPECT_STREQ(kiv_cli_direct_remote(c).addrstr, "127.0.0.1") << "the TCP peer stays the proxy";
}

// A decoded field meets the rules and checks of an HTTP/1 header line: the same refusals with the
// same status and text, the same white space trimmed, the same slots filled.
TEST_F(KivH2Frame, FieldsTakeTheHeaderLineRules) {
  using Check = std::function<void(const http_hdr *)>;
  struct Row {
    const char *what;
    std::vector<std::pair<std::string, std::string>> fields;  // after the request's pseudo-fields
    int status;                                               // 0: handed over
    const char *err;                                          // the start of the error text
    Check check;
  };
  auto other = [this](const char *name) {
    const http_hdr *rq = reinterpret_cast<const http_hdr *>(c->rhp + 1);
    for (int i = 0; i < rq->dhcount; ++i) {
      const char *key = kivp_str_at(c->rhp, rq->dhdr[i].key);
      if (key != nullptr && std::strcmp(key, name) == 0) return std::string(kivp_str_at(c->rhp, rq->dhdr[i].value));
    }
    return std::string("(none)");
  };
  auto slot = [this](const http_hdr *rq, int i) {
    const char *v = kivp_str_at(c->rhp, rq->shdr[i]);
    return std::string(v != nullptr ? v : "(none)");
  };
  const std::vector<Row> rows = {
      {"vertical tab in a value", {{"x-a", "a\vb"}}, 400, "[ERR-00173] A request header field holds a control character.", nullptr},
      {"vertical tab ending a value", {{"user-agent", "ua\v"}}, 400, "[ERR-00173]", nullptr},  // refused, not trimmed
      {"form feed ending a value", {{"x-a", "1\f"}}, 400, "[ERR-00173]", nullptr},
      {"DEL in a value", {{"x-a", "a\x7f"}}, 400, "[ERR-00173]", nullptr},
      {"control byte in a cookie", {{"cookie", "a=\x01"}}, 400, "[ERR-00173]", nullptr},
      {"letter in a length", {{"content-length", "12a"}}, 400, "[ERR-00111] Invalid Content-Length. {content-length=12a}", nullptr},
      {"unknown expectation", {{"expect", "x"}}, 417, "[ERR-00114] Expectation failed. Unknown expect. \"x\".", nullptr},
      {"two authorization fields", {{"authorization", "Basic dTpwdw=="}, {"authorization", "Bearer x"}}, 400,
       "[ERR-00001] Input header error. {authorization}", nullptr},
      {"white space around a value", {{"user-agent", " \t ua 1 \t "}, {"x-a", "\t"}, {"x-b", "1 "}}, 0, "",
       [&](const http_hdr *rq) {
         EXPECT_EQ(slot(rq, KIVP_SHDR_USER_AGENT), "ua 1");
         EXPECT_EQ(other("x-a"), "");
         EXPECT_EQ(other("x-b"), "1");
       }},
      {"tab inside a value", {{"x-a", "a\tb"}}, 0, "", [&](const http_hdr *) { EXPECT_EQ(other("x-a"), "a\tb"); }},
      {"names a byte from a rule's", {{"user-agenx", "u"}, {"content-lengti", "x"}, {"hosu", "h"}, {"accept-charses", "c"}},
       0, "",
       [&](const http_hdr *rq) {
         EXPECT_EQ(slot(rq, KIVP_SHDR_USER_AGENT), "(none)");
         EXPECT_EQ(slot(rq, KIVP_SHDR_ACCEPT_CHARSET), "(none)");
         EXPECT_EQ(other("user-agenx"), "u");
         EXPECT_EQ(other("content-lengti"), "x");
         EXPECT_EQ(other("hosu"), "h");
         EXPECT_EQ(other("accept-charses"), "c");
       }},
      {"rule names of every length", {{"user-agent", "u"}, {"accept-charset", "c"}, {"if-unmodified-since", "d"}}, 0, "",
       [&](const http_hdr *rq) {
         EXPECT_EQ(slot(rq, KIVP_SHDR_USER_AGENT), "u");
         EXPECT_EQ(slot(rq, KIVP_SHDR_ACCEPT_CHARSET), "c");
         EXPECT_EQ(slot(rq, KIVP_SHDR_IF_UNMODIFIED_SINCE), "d");
       }},
      {"repeats join", {{"accept", "a"}, {"accept", "b"}, {"x-a", "1"}, {"x-a", "2"}}, 0, "",
       [&](const http_hdr *rq) {
         EXPECT_EQ(slot(rq, KIVP_SHDR_ACCEPT), "a, b");
         EXPECT_EQ(other("x-a"), "1, 2");
       }},
      {"cookies joined", {{"cookie", "a=1"}, {"cookie", "b=2"}}, 0, "",
       [&](const http_hdr *rq) { EXPECT_EQ(slot(rq, KIVP_SHDR_COOKIE), "a=1; b=2"); }},
      {"credentials", {{"authorization", "Basic dTpwdw=="}}, 0, "",
       [&](const http_hdr *rq) {
         EXPECT_EQ(std::string(kivp_str_at(c->rhp, rq->uri[KIVP_URI_USER])), "u");
         EXPECT_EQ(std::string(kivp_str_at(c->rhp, rq->uri[KIVP_URI_PASSWORD])), "pw");
       }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    TearDown();
    SetUp();
    route_to_the_node();
    Encoder e;
    handshake();
    auto f = Encoder::get();
    f.insert(f.end(), row.fields.begin(), row.fields.end());
    feed(headers(e, 1, H2_FLAG_END_STREAM, f));
    EXPECT_EQ(code_of(sent(), H2_GOAWAY), -1);
    ASSERT_NE(c->rhp, nullptr) << last_error;
    if (row.status != 0) {
      EXPECT_EQ(h2c()->handed_result, -2);
      EXPECT_EQ(c->http_status, row.status);
      EXPECT_EQ(last_error.rfind(row.err, 0), 0u) << "[" << last_error << "] wanted [" << row.err << "]";
      continue;
    }
    EXPECT_EQ(c->errmsg, nullptr) << last_error;
    row.check(reinterpret_cast<const http_hdr *>(c->rhp + 1));
  }
}

// A body that is not taken in pieces holds its stream back at the end of the head, and the
// stream is handed over again once the body is complete: the fields it kept are the ones the
// client sent, not what the first pass left of them.
TEST_F(KivH2Frame, HeldStreamKeepsItsFieldsForTheSecondHandOver) {
  route_to_the_node();
  handshake();
  auto f = Encoder::get();
  f[0].second = "POST";
  f.push_back({"content-length", "5"});
  f.push_back({"user-agent", "ua  "});
  f.push_back({"x-a", "1"});
  EXPECT_EQ(feed(headers(enc, 1, 0, f)), 1) << last_error;
  EXPECT_EQ(c->rhp, nullptr) << "held back until its body is complete";
  EXPECT_EQ(feed(frame(H2_DATA, H2_FLAG_END_STREAM, 1, "12345")), 2) << last_error;  // handed over
  ASSERT_NE(c->rhp, nullptr) << last_error;
  EXPECT_EQ(c->errmsg, nullptr) << last_error;
  const http_hdr *rq = reinterpret_cast<const http_hdr *>(c->rhp + 1);
  EXPECT_STREQ(kivp_str_at(c->rhp, rq->shdr[KIVP_SHDR_USER_AGENT]), "ua");
  EXPECT_STREQ(kivp_str_at(c->rhp, rq->shdr[KIVP_SHDR_CONTENT_LENGTH]), "5");
  ASSERT_EQ(rq->dhcount, 1);
  EXPECT_STREQ(kivp_str_at(c->rhp, rq->dhdr[0].key), "x-a");
  EXPECT_STREQ(kivp_str_at(c->rhp, rq->dhdr[0].value), "1");
  EXPECT_EQ(rq->plen, 5);
}

// A stream's request packet has the room its head takes (4 KiB for nearly every head), not the
// 16 KiB of a standard packet: it stays with the stream until the reply ends, also while the
// reply waits on a closed window. A head too large for it takes a standard packet, the loop's
// spare.
TEST_F(KivH2Frame, RequestPacketHasTheRoomItsHeadTakes) {
  handshake();
  header_t *spare = kivp_packet_alloc();
  ASSERT_NE(spare, nullptr);
  spare->asize = HTTP_HDR_NEW_PACKET_ASIZE;
  kivp_packet_free(spare);  // kept for the next request
  feed(headers(enc, 1, H2_FLAG_END_STREAM, Encoder::get("/1")));
  ASSERT_NE(c->rhp, nullptr) << last_error;
  EXPECT_NE(c->rhp, spare);
  EXPECT_EQ(c->rhp->asize, 4096 - OVMSG_HDR_SIZE);
  EXPECT_LE(c->rhp->svci.len, c->rhp->asize);
  kivp_packet_free(c->rhp);
  c->rhp = nullptr;
  h2c()->served = {};
  c->status = ST_READY;
  auto f = Encoder::get("/2");
  f.push_back({"x-long", std::string(3000, 'v')});
  feed(headers(enc, 3, H2_FLAG_END_STREAM, f));
  ASSERT_NE(c->rhp, nullptr) << last_error;
  EXPECT_EQ(c->rhp, spare);
}

// Fields beyond the packet's room grow it: every field arrives, and the grown packet is not the
// standard size a spare has.
TEST_F(KivH2Frame, FieldsBeyondThePacketRoomGrowIt) {
  route_to_the_node();
  handshake();
  auto f = Encoder::get();
  for (int i = 0; i < 24; ++i) f.push_back({"x-h" + std::to_string(i), std::string(1000, static_cast<char>('a' + i))});
  const std::string block = enc.block(f);
  ASSERT_GT(block.size(), 8192u);
  // In frames of at most 8 KB: HEADERS, then CONTINUATION, the last one ending the block.
  for (size_t at = 0; at < block.size(); at += 8192) {
    const bool last = at + 8192 >= block.size();
    const uint8_t flags = last ? H2_FLAG_END_HEADERS : 0;
    const std::string piece = block.substr(at, 8192);
    const std::string fr = at == 0 ? frame(H2_HEADERS, flags | H2_FLAG_END_STREAM, 1, piece) : frame(H2_CONTINUATION, flags, 1, piece);
    ASSERT_GE(feed(fr), 1) << last_error;
  }
  ASSERT_NE(c->rhp, nullptr) << last_error;
  EXPECT_EQ(c->errmsg, nullptr) << last_error;
  EXPECT_GT(c->rhp->asize, HTTP_HDR_NEW_PACKET_ASIZE);
  const http_hdr *rq = reinterpret_cast<const http_hdr *>(c->rhp + 1);
  ASSERT_EQ(rq->dhcount, 24);
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::string(kivp_str_at(c->rhp, rq->dhdr[i].key)), "x-h" + std::to_string(i));
    EXPECT_EQ(std::string(kivp_str_at(c->rhp, rq->dhdr[i].value)), std::string(1000, static_cast<char>('a' + i)));
  }
}

TEST(KivH2Padding, Table) {
  struct Row {
    int body, pad, want;
  } rows[] = {{10, 0, 0}, {10, 10, 10}, {10, 11, -2}, {0, 0, 0}, {-1, 0, -2}, {5, -1, -2}};
  for (const Row &r : rows) EXPECT_EQ(check_padding(r.body, r.pad), r.want) << r.body << "/" << r.pad;
}

}  // namespace
