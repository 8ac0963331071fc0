// Stream slots of an HTTP/2 connection on a real socket: streams complete while the connection
// record serves one are each taken by a slot of their own (their request in the slot's record),
// a slot's reply goes out on its stream while the record's stream still waits, a stream whose
// window is shut holds back no other, the slot ends with its stream (its last frame out, or the
// client's RST_STREAM), the connection's close ends every slot, and streams leave a quarter of
// the client table to new connections.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "h2/kiv_h2_hooks.h"
#include "kiv/core/kiv_tables_fixture.h"
#include "kiv_h2_fixture.h"
#include "ovhttp_packet.h"
#include "ovreply.h"

namespace {

using h2test::Encoder;
using h2test::frame;
using h2test::Frame;

// What the stub taker saw: the slots handed a request, with the reader's result.
std::vector<std::pair<cli_t *, kiv_read>> taken;

class KivH2Slot : public kivtest::Tables {
 protected:
  void SetUp() override {
    Tables::SetUp();
    ASSERT_EQ(init_cli(16), 1);
    const int i = cli_add_for_cli(1, tcp.give(), CLIENT_HTTP, ST_READY, nullptr);
    ASSERT_GE(i, 0);
    c = &cli[i];
    c->clitype |= CLITYPE_H2_PRIOR_KNOWLEDGE;
    ASSERT_EQ(init_http_v2_connection(c), 2);
    ASSERT_EQ(fcntl(tcp.b, F_SETFL, O_NONBLOCK), 0);
    taken.clear();
    kiv_h2_hooks.h2_stream_request = [](cli_t *slot, kiv_read r) { taken.emplace_back(slot, r); };
    ASSERT_EQ(feed(h2test::preface() + frame(H2_SETTINGS, 0, 0, "")), 1);
    drop_queued();
  }
  void TearDown() override {
    if (c->fd >= 0) connectionCloseWithCaller(c, 0);
    kiv_h2_hooks = saved;
    Tables::TearDown();
  }
  int feed(const std::string &bytes) {
    http_v2_connection *h = c->h2c;
    if (h->buf == nullptr) {
      h->bcap = 4 * (H2_FRAME_HDR + H2_DEFAULT_FRAME);
      h->buf = static_cast<char *>(OVMEM_ALLOC(static_cast<size_t>(h->bcap), "test buffer", OVMEM_CLIENT));
    }
    std::memcpy(h->buf + h->blen, bytes.data(), bytes.size());
    h->blen += static_cast<int>(bytes.size());
    h->in_read = 1;
    const int r = http_v2_read_handler(c);
    h->in_read = 0;
    return r;
  }
  void drop_queued() {
    while (header_t *hp = ovmsg_queue_pop(&c->h2c->ctl)) OVMEM_FREE(hp);
  }
  // A GET that ends its stream.
  std::string get(uint32_t sid, const std::string &path) {
    return frame(H2_HEADERS, H2_FLAG_END_HEADERS | H2_FLAG_END_STREAM, sid, enc.block(Encoder::get(path)));
  }
  // The frames the peer can read now.
  std::vector<Frame> read_frames() {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::read(tcp.b, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    std::vector<Frame> out;
    const auto *p = reinterpret_cast<const unsigned char *>(got.data());
    for (size_t at = 0; at + H2_FRAME_HDR <= got.size();) {
      const uint32_t len = static_cast<uint32_t>(p[at]) << 16 | static_cast<uint32_t>(p[at + 1]) << 8 | p[at + 2];
      const uint32_t sid = (static_cast<uint32_t>(p[at + 5]) << 24 | static_cast<uint32_t>(p[at + 6]) << 16 |
                            static_cast<uint32_t>(p[at + 7]) << 8 | p[at + 8]) & 0x7fffffff;
      out.push_back(Frame{p[at + 3], p[at + 4], sid, got.substr(at + H2_FRAME_HDR, len)});
      at += H2_FRAME_HDR + len;
    }
    return out;
  }
  static header_t *reply(const std::string &text) { return h2test::reply_packet(text); }
  // The connection record is busy with stream 1 (its request stands in the record); streams 3
  // and 5 complete meanwhile and go to slots.
  void three_streams() {
    ASSERT_EQ(feed(get(1, "/one")), 2);
    ASSERT_EQ(c->h2c->served.sid, 1u);
    ASSERT_EQ(feed(get(3, "/three") + get(5, "/five")), 1);
    ASSERT_EQ(c->h2c->completed.size(), 2u) << "served in turn before the slots take them";
    h2_serve_in_slots(c);
    ASSERT_EQ(taken.size(), 2u);
  }
  const kiv_h2_hooks_t saved = kiv_h2_hooks;
  ovtest::TcpPair tcp;
  cli_t *c = nullptr;
  Encoder enc;
};

TEST_F(KivH2Slot, StreamsCompleteWhileTheRecordIsBusyEachGetASlot) {
  ASSERT_NO_FATAL_FAILURE(three_streams());
  http_v2_connection *h2c = c->h2c;
  EXPECT_TRUE(h2c->completed.empty());
  ASSERT_EQ(h2c->slots.size(), 2u);
  const uint32_t sids[] = {3, 5};
  const char *paths[] = {"/three", "/five"};
  for (size_t i = 0; i < 2; ++i) {
    cli_t *s = taken[i].first;
    // Dispatched, or answered by its checks (this configuration has no virtual host): never a
    // failure that would end the slot unanswered.
    EXPECT_NE(taken[i].second, kiv_read::failed);
    EXPECT_NE(s, c);
    EXPECT_TRUE(h2_is_slot(s));
    EXPECT_EQ(s->fd, c->fd) << "the slot names the connection's socket";
    EXPECT_EQ(s->h2c, h2c);
    EXPECT_EQ(h2_out(s).served.sid, sids[i]);
    EXPECT_EQ(h2_record_of(h2c, sids[i]), s);
    ASSERT_NE(s->rhp, nullptr);
    const char *path = kivp_str_at(s->rhp, request_of(s->rhp)->uri[KIVP_URI_PATH]);
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, paths[i]);
  }
  EXPECT_EQ(h2_record_of(h2c, 1), c) << "the connection record keeps its own stream";
  EXPECT_TRUE(h2_slots_busy(*c));
}

TEST_F(KivH2Slot, SlotReplyGoesOutWhileTheRecordsStreamWaitsAndTheSlotEndsWithIt) {
  ASSERT_NO_FATAL_FAILURE(three_streams());
  cli_t *s3 = taken[0].first;
  read_frames();
  kiv_send_to_cli(s3, reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nthree"));
  const std::vector<Frame> fs = read_frames();
  ASSERT_EQ(fs.size(), 2u);
  EXPECT_EQ(fs[0].type, H2_HEADERS);
  EXPECT_EQ(fs[0].sid, 3u);
  EXPECT_EQ(fs[1].type, H2_DATA);
  EXPECT_EQ(fs[1].sid, 3u);
  EXPECT_EQ(fs[1].payload, "three");
  EXPECT_EQ(fs[1].flags & H2_FLAG_END_STREAM, H2_FLAG_END_STREAM);
  // The slot ended with its stream; the record's stream and the other slot are as they were.
  EXPECT_EQ(c->h2c->slots.size(), 1u);
  EXPECT_EQ(get_stream_by_id(3, c->h2c), nullptr);
  EXPECT_EQ(h2_record_of(c->h2c, 3), nullptr);
  EXPECT_EQ(c->h2c->served.sid, 1u);
  EXPECT_EQ(h2_record_of(c->h2c, 5), taken[1].first);
}

TEST_F(KivH2Slot, StreamWithoutWindowHoldsBackNoOther) {
  ASSERT_NO_FATAL_FAILURE(three_streams());
  cli_t *s3 = taken[0].first, *s5 = taken[1].first;
  get_stream_by_id(3, c->h2c)->send_window = 0;
  read_frames();
  kiv_send_to_cli(s3, reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nthree"));
  kiv_send_to_cli(s5, reply("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfive"));
  std::vector<Frame> fs = read_frames();
  std::string data3, data5;
  for (const Frame &f : fs)
    if (f.type == H2_DATA) (f.sid == 3 ? data3 : data5) += f.payload;
  EXPECT_EQ(data3, "") << "DATA beyond the stream's window";
  EXPECT_EQ(data5, "five") << "the other stream waited for the shut window";
  EXPECT_TRUE(h2_any_blocked(c->h2c));
  EXPECT_EQ(c->h2c->slots.size(), 1u);
  // The window opens: the waiting stream goes on and ends.
  ASSERT_EQ(feed(frame(H2_WINDOW_UPDATE, 0, 3, h2test::be32(100))), 1);
  kiv_h2_resume_write(c);
  kiv_h2_reply_to_client(c);
  fs = read_frames();
  for (const Frame &f : fs)
    if (f.type == H2_DATA && f.sid == 3) data3 += f.payload;
  EXPECT_EQ(data3, "three");
  EXPECT_TRUE(c->h2c->slots.empty());
}

TEST_F(KivH2Slot, ClientResetEndsOnlyThatStreamsSlot) {
  ASSERT_NO_FATAL_FAILURE(three_streams());
  cli_t *s5 = taken[1].first;
  read_frames();
  ASSERT_EQ(feed(frame(H2_RST_STREAM, 0, 3, h2test::be32(H2_CANCEL))), 1);
  EXPECT_EQ(c->h2c->slots.size(), 1u);
  EXPECT_EQ(get_stream_by_id(3, c->h2c), nullptr);
  EXPECT_EQ(h2_record_of(c->h2c, 5), s5);
  EXPECT_EQ(c->h2c->served.sid, 1u);
  drop_queued();
  EXPECT_EQ(h2test::Link::code_of(read_frames(), H2_RST_STREAM), -1) << "a reset stream is not reset back";
  // The other slot answers as before.
  kiv_send_to_cli(s5, reply("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfive"));
  std::string data5;
  for (const Frame &f : read_frames())
    if (f.type == H2_DATA && f.sid == 5) data5 += f.payload;
  EXPECT_EQ(data5, "five");
}

TEST_F(KivH2Slot, SlotEndingBeforeItsReplyResetsItsStream) {
  ASSERT_NO_FATAL_FAILURE(three_streams());
  read_frames();
  // Its back end failed: the slot closes, the client hears that the stream gets no more.
  connectionCloseWithCaller(taken[0].first, 1);
  EXPECT_EQ(c->h2c->slots.size(), 1u);
  EXPECT_EQ(get_stream_by_id(3, c->h2c), nullptr);
  kiv_h2_reply_to_client(c);
  const std::vector<Frame> fs = read_frames();
  ASSERT_EQ(h2test::Link::code_of(fs, H2_RST_STREAM), static_cast<long>(H2_INTERNAL_ERROR));
  for (const Frame &f : fs)
    if (f.type == H2_RST_STREAM) {
      EXPECT_EQ(f.sid, 3u);
    }
}

// Streams never take the records new connections need: with less than a quarter of the table
// free, complete streams wait for the connection record as before.
TEST_F(KivH2Slot, FullTableLeavesStreamsToBeServedInTurn) {
  const int in_use = img.node->clicount[my_kivi];
  img.node->clicount[my_kivi] = cli_size - cli_size / 4;
  ASSERT_EQ(feed(get(1, "/one")), 2);
  ASSERT_EQ(feed(get(3, "/three") + get(5, "/five")), 1);
  h2_serve_in_slots(c);
  img.node->clicount[my_kivi] = in_use;
  EXPECT_TRUE(taken.empty());
  EXPECT_TRUE(c->h2c->slots.empty());
  EXPECT_EQ(c->h2c->completed.size(), 2u);
  // Room again (a slot ended and asked the connection to take up its waiting streams): the
  // waiting streams go to slots without a read.
  c->h2c->served.processing_completed_stream = 1;
  EXPECT_EQ(read_climsg_http2_async(c), kiv_read::quiet);
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_TRUE(c->h2c->completed.empty());
}

TEST_F(KivH2Slot, ConnectionCloseEndsEverySlot) {
  ASSERT_NO_FATAL_FAILURE(three_streams());
  const int slots[] = {taken[0].first->no, taken[1].first->no};
  connectionCloseWithCaller(c, 0);
  for (int no : slots) {
    EXPECT_EQ(cli[no].fd, -1) << "slot " << no << " outlived its connection";
    EXPECT_EQ(cli[no].h2c, nullptr);
  }
}

}  // namespace
