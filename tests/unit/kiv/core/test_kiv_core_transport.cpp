// What the areas learn of a connection's carriage: each kind of connection a protocol takes
// answers the properties the areas decide by, and a carriage whose protocol state is not made
// (or no more) takes the byte stream's steps.
#include <gtest/gtest.h>

#include "h2/kiv_h2.h"
#include "kiv.h"
#include "kiv_core_hooks.h"
#include "kiv_core_transport.h"
#include "ovreply_head.h"

namespace {

struct Conn {
  const char *what;
  int protono;
  bool tls;
  kiv_transport_kind kind;
};
struct Expect {
  bool body_framed, multiplexed, borrows_socket, writes_in_place, head_from_record;
  kiv_cli_kind reader;
};

cli_t record(const Conn &k) {
  cli_t c{};
  c.fd = 7;
  c.protono = k.protono;
  c.clitype = CLITYPE_HTTP | (k.tls ? CLITYPE_TLS : 0);
  kiv_cli_set_transport(&c, k.kind);
  return c;
}

TEST(KivTransport, EachConnectionKindAnswersWhatItsCarriageDoes) {
  using K = kiv_transport_kind;
  struct Case {
    Conn conn;
    Expect want;
  };
  //            what                       protono         tls    kind       framed mux    borrows inplace record reader
  const Case cases[] = {
      {{"HTTP/1.0 over TCP",              HTTP_PROTO_10,  false, K::bytes},  {false, false, false, true,  false, KIV_READ_HTTP1}},
      {{"HTTP/1.1 over TCP",              HTTP_PROTO_11,  false, K::bytes},  {false, false, false, true,  false, KIV_READ_HTTP1}},
      {{"HTTP/1.1 over TLS",              HTTP_PROTO_11,  true,  K::bytes},  {false, false, false, false, false, KIV_READ_HTTP1}},
      {{"h2c: prior knowledge, upgrade",  HTTP_PROTO_11,  false, K::frames}, {true,  true,  false, false, true,  KIV_READ_HTTP2}},
      {{"h2 over TLS by ALPN",            HTTP_PROTO_11,  true,  K::frames}, {true,  true,  false, false, true,  KIV_READ_HTTP2}},
      {{"h2 stream slot",                 HTTP_PROTO_11,  false, K::stream}, {true,  true,  true,  false, true,  KIV_READ_HTTP2}},
      {{"h2 stream slot over TLS",        HTTP_PROTO_11,  true,  K::stream}, {true,  true,  true,  false, true,  KIV_READ_HTTP2}},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(t.conn.what);
    const cli_t c = record(t.conn);
    const kiv_transport_t &tr = kiv_cli_transport(&c);
    EXPECT_EQ(tr.body_framed, t.want.body_framed);
    EXPECT_EQ(tr.multiplexed, t.want.multiplexed);
    EXPECT_EQ(tr.borrows_socket, t.want.borrows_socket);
    EXPECT_EQ(kiv_cli_writes_in_place(&c), t.want.writes_in_place);
    EXPECT_EQ(tr.head_from_record, t.want.head_from_record);
    EXPECT_EQ(tr.reader, t.want.reader);
  }
}

TEST(KivTransport, AKindPastTheTableReadsAsAByteStream) {
  cli_t c{};
  c.transport = static_cast<uint8_t>(kiv_transport_kind::count);
  EXPECT_EQ(&kiv_cli_transport(&c), &kiv_transport_bytes);
  c.transport = 0xff;
  EXPECT_EQ(&kiv_cli_transport(&c), &kiv_transport_bytes);
}

// ALPN chose "h2" before the connection's HTTP/2 state was made (and a record whose state went):
// the sweep, the stop and the body's reading judge it as the byte stream it still is, not as
// HTTP/2 state that does not exist.
TEST(KivTransport, ACarriageWithoutItsStateTakesTheByteStreamsSteps) {
  using K = kiv_transport_kind;
  struct Case {
    const char *what;
    K kind;
    int64_t response_byte;
  };
  const Case cases[] = {
      {"frames, nothing written", K::frames, 0},
      {"frames, a reply out", K::frames, 500},
      {"stream, nothing written", K::stream, 0},
      {"stream, a reply out", K::stream, 500},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(t.what);
    cli_t c{};
    c.fd = 7;
    kiv_cli_set_transport(&c, t.kind);
    c.response_byte = t.response_byte;
    ASSERT_EQ(c.h2c, nullptr);
    const kiv_transport_t &tr = kiv_cli_transport(&c);
    EXPECT_EQ(tr.reply_under_way(c), kiv_bytes_reply_under_way(c));
    EXPECT_FALSE(tr.output_waits(c));
    EXPECT_FALSE(tr.head_read(c));
    EXPECT_FALSE(tr.waits_for_streams(c));
    EXPECT_FALSE(tr.body_timed_out(&c)) << "the sweep answers 408 itself";
    EXPECT_EQ(tr.stop(&c), kiv_transport_stop::as_bytes);
    // No event record: nothing to arm or hold.
    EXPECT_FALSE(tr.read_on(&c));
    EXPECT_FALSE(tr.hold_body(&c));
    EXPECT_LT(tr.abort_stream(&c), 0) << "no stream to end alone: the connection fails";
  }
}

TEST(KivTransport, AByteStreamKeepsNoHeadRecord) {
  cli_t c{};
  const kiv_transport_t &tr = kiv_cli_transport(&c);
  EXPECT_EQ(tr.head_record(&c), nullptr);
  EXPECT_EQ(tr.pending_head(&c), nullptr) << "no head record to edit";
  EXPECT_EQ(tr.stop(&c), kiv_transport_stop::as_bytes);
  EXPECT_LT(tr.abort_stream(&c), 0);
}

}  // namespace
