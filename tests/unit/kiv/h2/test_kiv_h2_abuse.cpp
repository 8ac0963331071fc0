// The abuse account of an HTTP/2 connection and the skimming of header blocks that span frames:
// each flood ends with GOAWAY ENHANCE_YOUR_CALM after the frames its charge allows; the acks of a
// client that acks every DATA frame cost nothing while a stream sends, and are paid from what the
// sent bytes earned afterwards; a field too long for the HPACK decoder is dropped, answered 431 on
// its stream, and the decoder's table is left as the client's encoder left its own.
#include <string>
#include <vector>

#include "kiv_h2_fixture.h"

namespace {

using h2test::be32;
using h2test::Conn;
using h2test::Encoder;
using h2test::frame;
using h2test::Frame;
using h2test::setting;

using KivH2Abuse = Conn;

// A literal of a new name (with incremental indexing, or without indexing), its strings raw.
std::string hpack_int(size_t v, int bits, uint8_t first) {
  const size_t max = (size_t{1} << bits) - 1;
  std::string out;
  if (v < max) {
    out.push_back(static_cast<char>(first | v));
    return out;
  }
  out.push_back(static_cast<char>(first | max));
  for (v -= max; v >= 128; v >>= 7) out.push_back(static_cast<char>((v & 0x7f) | 0x80));
  out.push_back(static_cast<char>(v));
  return out;
}
std::string hpack_string(const std::string &s) { return hpack_int(s.size(), 7, 0) + s; }
std::string literal(bool indexed, const std::string &name, const std::string &value) {
  return std::string(1, indexed ? '\x40' : '\x00') + hpack_string(name) + hpack_string(value);
}
// GET / of h2.test from the static table and a literal :authority without indexing.
std::string get_root() { return std::string("\x82\x86\x84", 3) + '\x01' + hpack_string("h2.test"); }

// A block in HEADERS and CONTINUATION frames of 16,000 bytes, fed one frame a pass.
int feed_block(Conn &t, uint32_t sid, const std::string &block, bool end_stream) {
  int r = 1;
  for (size_t at = 0; at < block.size() && r >= 1; at += 16000) {
    const bool first = at == 0, last = at + 16000 >= block.size();
    const uint8_t flags = static_cast<uint8_t>((last ? H2_FLAG_END_HEADERS : 0) | (first && end_stream ? H2_FLAG_END_STREAM : 0));
    r = t.feed(frame(first ? H2_HEADERS : H2_CONTINUATION, flags, sid, block.substr(at, 16000)));
  }
  return r;
}

TEST_F(KivH2Abuse, EachFloodEndsWithEnhanceYourCalmAfterItsAllowance) {
  struct Row {
    const char *what;
    std::string lead;  // sent first, not counted
    std::string flood;
    int allowed;  // frames the connection survives after the handshake's SETTINGS (10 of 100)
  } rows[] = {
      {"SETTINGS", "", frame(H2_SETTINGS, 0, 0, setting(4, 65535)), 8},
      {"PRIORITY", "", frame(H2_PRIORITY, 0, 3, be32(0) + std::string(1, '\x10')), 8},
      {"PING", "", frame(H2_PING, 0, 0, std::string(8, 'p')), 89},
      {"WINDOW_UPDATE while nothing is to be sent", "", frame(H2_WINDOW_UPDATE, 0, 0, be32(1)), 89},
      // On a stream whose body is to come (no request complete: nothing paid back yet).
      {"empty DATA", frame(H2_HEADERS, H2_FLAG_END_HEADERS, 1, get_root()), frame(H2_DATA, 0, 1, ""), 89},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    close();
    open();
    handshake();
    if (!row.lead.empty()) {
      ASSERT_GE(feed(row.lead), 1) << last_error;
      h2c()->served = {};  // the lead's stream is not being served: its DATA is pure overhead
    }
    sent();
    for (int i = 0; i < row.allowed; ++i) ASSERT_GE(feed(row.flood), 1) << "frame " << i << ": " << last_error;
    EXPECT_EQ(code_of(sent(), H2_GOAWAY), -1);
    EXPECT_LT(feed(row.flood), 1);
    EXPECT_EQ(code_of(sent(), H2_GOAWAY), H2_ENHANCE_YOUR_CALM);
  }
}

TEST_F(KivH2Abuse, AcksOfEveryFrameAreFreeWhileAStreamSendsAndPaidByItsBytesAfter) {
  handshake();
  // A stream being served: its client acks each frame on the stream and the connection.
  h2c()->served.sid = 1;
  h2c()->served.stream_pending = 1;
  const int start = h2c()->overhead_count;
  for (int i = 0; i < 2000; ++i) ASSERT_GE(feed(frame(H2_WINDOW_UPDATE, 0, 0, be32(16384))), 1) << i;
  EXPECT_EQ(h2c()->overhead_count, start);
  // 100 replies of 1 MiB went out: their bytes were credited, banked up to the bound.
  h2_overhead_work(h2c(), int64_t{100} << 20);
  EXPECT_EQ(h2c()->overhead_count, H2_OVERHEAD_BANK);
  h2c()->served = {};
  // The acks of the 400 frames still in flight when the last reply ended: paid from the bank.
  for (int i = 0; i < 800; ++i) ASSERT_GE(feed(frame(H2_WINDOW_UPDATE, 0, 0, be32(16384))), 1) << i;
  EXPECT_EQ(code_of(sent(), H2_GOAWAY), -1);
  EXPECT_EQ(h2c()->overhead_count, H2_OVERHEAD_BANK + 800);
}

TEST_F(KivH2Abuse, WorkIsCreditedPerUnitOfBytesAndBankedWithinItsBound) {
  handshake();
  h2c()->overhead_count = 0 - 10;
  h2_overhead_work(h2c(), H2_OVERHEAD_CREDIT_BYTES - 1);
  EXPECT_EQ(h2c()->overhead_count, -10);
  h2_overhead_work(h2c(), 1);
  EXPECT_EQ(h2c()->overhead_count, -11);
  h2_overhead_work(h2c(), 3 * H2_OVERHEAD_CREDIT_BYTES + 5);
  EXPECT_EQ(h2c()->overhead_count, -14);
  EXPECT_EQ(h2c()->credit_bytes, 5);
  h2_overhead_credit(h2c(), 1000000);
  EXPECT_EQ(h2c()->overhead_count, H2_OVERHEAD_BANK);
}

TEST(KivH2Hpack, RepresentationsAreMeasuredWithoutDecoding) {
  const std::string big(70000, 'v');
  struct Row {
    const char *what;
    std::string bytes;
    h2_hpack_scan want;
    size_t len;        // whole: its length; oversized: where the long string starts
    size_t string_len; // oversized
    bool name;
    bool incremental;
  } rows[] = {
      {"indexed field", "\x82", h2_hpack_scan::whole, 1, 0, false, false},
      {"indexed field of a two-byte index", "\xff\x05", h2_hpack_scan::whole, 2, 0, false, false},
      {"table size update", "\x3f\xe1\x1f", h2_hpack_scan::whole, 3, 0, false, false},
      {"literal of an indexed name", std::string("\x44\x02/a", 4), h2_hpack_scan::whole, 4, 0, false, true},
      {"literal of a new name", literal(false, "x-a", "1"), h2_hpack_scan::whole, 7, 0, false, false},
      {"literal cut in its value", literal(true, "x-a", "12345").substr(0, 7), h2_hpack_scan::partial, 0, 0, false, false},
      {"literal cut in its length", std::string("\x00\x7f", 2), h2_hpack_scan::partial, 0, 0, false, false},
      {"nothing", "", h2_hpack_scan::partial, 0, 0, false, false},
      {"value beyond the bound", literal(true, "x-big", big).substr(0, 20), h2_hpack_scan::oversized, 11, 70000, false, true},
      {"name beyond the bound", std::string(1, '\x10') + hpack_int(70000, 7, 0x80), h2_hpack_scan::oversized, 5, 70000, true, false},
      {"an integer beyond 32 bits", "\xff\xff\xff\xff\xff\xff\x7f", h2_hpack_scan::malformed, 0, 0, false, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    h2_hpack_rep rep;
    const auto *p = reinterpret_cast<const unsigned char *>(row.bytes.data());
    EXPECT_EQ(h2_hpack_next(p, row.bytes.size(), H2_HPACK_STRING_MAX, &rep), row.want);
    if (row.want == h2_hpack_scan::whole) {
      EXPECT_EQ(rep.len, row.len);
    }
    if (row.want == h2_hpack_scan::oversized) {
      EXPECT_EQ(rep.string_at, row.len);
      EXPECT_EQ(rep.string_len, row.string_len);
      EXPECT_EQ(rep.name, row.name);
    }
    if (row.want == h2_hpack_scan::whole || row.want == h2_hpack_scan::oversized) {
      EXPECT_EQ(rep.incremental, row.incremental);
    }
  }
}

// A 200 KB value the decoder cannot hold: its stream is answered 431, the connection goes on, and
// the dynamic table is what the client's encoder has: emptied by an indexed entry larger than the
// table, untouched by one without indexing.
TEST_F(KivH2Abuse, FieldTooLongForTheDecoderIsRefusedOnItsStreamInStep) {
  for (const bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "with incremental indexing" : "without indexing");
    close();
    open();
    handshake();
    // Stream 1 puts x-a: 1 into the table (the newest entry, index 62).
    ASSERT_GE(feed(frame(H2_HEADERS, H2_FLAG_END_HEADERS | H2_FLAG_END_STREAM, 1, get_root() + literal(true, "x-a", "1"))), 1)
        << last_error;
    h2c()->served = {};
    h2c()->handed_result = 0;
    c->status = ST_READY;
    kivp_packet_free(c->rhp);
    c->rhp = nullptr;
    sent();
    ASSERT_GE(feed_block(*this, 3, get_root() + literal(indexed, "x-big", std::string(200000, 'y')), true), 1) << last_error;
    std::vector<Frame> fs = sent();
    EXPECT_EQ(code_of(fs, H2_GOAWAY), -1) << last_error;
    EXPECT_EQ(code_of(fs, H2_RST_STREAM), -1);
    EXPECT_EQ(h2c()->handed_result, -2);
    EXPECT_EQ(c->http_status, 431) << last_error;
    h2c()->served = {};
    h2c()->handed_result = 0;
    c->status = ST_READY;
    c->http_status = 200;
    kivp_packet_free(c->rhp);
    c->rhp = nullptr;
    // Stream 5 names index 62: x-a when the table was left alone, no entry when it was emptied.
    const int r = feed(frame(H2_HEADERS, H2_FLAG_END_HEADERS | H2_FLAG_END_STREAM, 5, get_root() + "\xbe"));
    fs = sent();
    if (indexed) {
      EXPECT_LT(r, 1);
      EXPECT_EQ(code_of(fs, H2_GOAWAY), H2_COMPRESSION_ERROR);
    } else {
      EXPECT_GE(r, 1) << last_error;
      EXPECT_EQ(code_of(fs, H2_GOAWAY), -1);
      EXPECT_EQ(code_of(fs, H2_RST_STREAM), -1);
    }
  }
}

// A block that ends inside a representation is broken whatever the skimmer dropped.
TEST_F(KivH2Abuse, BlockEndingInsideADroppedFieldIsACompressionError) {
  handshake();
  const std::string block = get_root() + literal(false, "x-big", std::string(100000, 'y'));
  EXPECT_LT(feed_block(*this, 1, block.substr(0, 80000), true), 1);
  EXPECT_EQ(code_of(sent(), H2_GOAWAY), H2_COMPRESSION_ERROR);
}

// A connection whose every stream waits on a shut window is ended after the smaller positive of
// TimeOut and KeepAliveTimeout, each its virtual host's when set there, else the node's.
TEST_F(KivH2Abuse, StallLimitIsTheSmallerOfTheIdleLimitsOfTheConnection) {
  struct Row {
    int node_timeout, node_keepalive;
    int vhost_timeout, vhost_keepalive;  // -1: the connection has no virtual host
    int limit;
    const char *why;
  };
  const Row rows[] = {
      {300, 60, -1, -1, 60, "the defaults: KeepAliveTimeout is the smaller"},
      {20, 60, -1, -1, 20, "TimeOut is the smaller"},
      {300, 0, -1, -1, 300, "no keep-alive limit: TimeOut alone"},
      {0, 45, -1, -1, 45, "no idle limit: KeepAliveTimeout alone"},
      {0, 0, -1, -1, 0, "neither: no limit"},
      {300, 60, 0, 5, 5, "the virtual host's KeepAliveTimeout"},
      {300, 60, 7, 0, 7, "the virtual host's TimeOut below the node's KeepAliveTimeout"},
      {300, 60, 0, 0, 60, "a virtual host that sets neither takes the node's"},
  };
  for (const Row &r : rows) {
    img.vhosts.clear();
    c->vhosti = -1;
    if (r.vhost_timeout >= 0) {
      vhost_info_t v;
      memset(&v, 0, sizeof v);
      v.timeout = r.vhost_timeout;
      v.keep_alive_timeout = r.vhost_keepalive;
      img.vhosts.push_back(v);
      c->vhosti = 0;
    }
    img.publish();
    img.sys->vhost_count = static_cast<int>(img.vhosts.size());
    img.node->timeout = r.node_timeout;
    img.node->keep_alive_timeout = r.node_keepalive;
    EXPECT_EQ(h2_stall_limit(*c), r.limit) << r.why;
  }
  c->vhosti = -1;
  img.vhosts.clear();
  img.publish();
}

}  // namespace
