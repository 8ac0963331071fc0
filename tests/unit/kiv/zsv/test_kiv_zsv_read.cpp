// Reading OZP version 2 reply frames on a registered engine link: pieces merged into one record,
// attributes that hold for the later pieces of a reply, the error bit, the running body count
// and the bounds that close the link.
#include <sys/socket.h>
#include <unistd.h>

#include "zsv_fixture.h"

namespace zsvtest {
namespace {

// The n low bytes of v, highest byte first: be(5, 2) gives 00 05.
std::string be(uint64_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; i--) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}
// A 12-byte header (two magic bytes, version 2, the type, a 4-byte body length, four zero bytes)
// and then the body. frame(0x89, "CD") is 14 bytes long with 2 in its length field.
std::string frame(int bodytype, const std::string &body) {
  return std::string{0x16, 0x2e, 0x02, static_cast<char>(bodytype)} + be(body.size(), 4) + std::string(4, '\0') + body;
}
// Fixed-width attribute: id, type, value, with no length field, so n has to match the type. In
// this file type 2 goes with 2 bytes, type 3 with 4 and type 4 with 8; attr(3, 2, 200, 2) gives 03
// 02 00 C8.
std::string attr(int id, int type, uint64_t v, int n) { return std::string{char(id), char(type)} + be(v, n); }
// A reply head: attribute block (client id, rcode, optional body length, header length), data.
std::string head_frame(int bodytype, int hlen, const std::string &data, int64_t clen = -1) {
  std::string l = attr(1, 3, 0x01020304, 4) + attr(3, 2, 200, 2) + attr(8, 3, static_cast<uint64_t>(hlen), 4);
  int n = 3;
  // A negative clen leaves the attribute out, which is not the same as announcing a length of 0;
  // the attribute count has to follow.
  if (clen >= 0) l += attr(4, 4, static_cast<uint64_t>(clen), 8), n++;
  const std::string lst = be(static_cast<uint64_t>(n), 2) + l;
  // The 2-byte size in front covers the count and the attributes. Without clen that is 2 + 6 + 4 +
  // 6 = 18, so the data starts at byte 20 of the frame body.
  return frame(bodytype, be(lst.size(), 2) + lst + data);
}

const std::string kHead = "HTTP/1.1 200 OK\r\n\r\n";  // 19 bytes

// Each test starts with a version 2 engine already registered on slot s. It then writes raw reply
// frames on the engine's end and calls the reader directly, without a turn of the handler.
class Read : public Zsv {
 protected:
  std::unique_ptr<ovtest::SprLink> link;
  int s = -1;
  void SetUp() override {
    Zsv::SetUp();
    // Registration attributes follow their count directly, without the block size that reply
    // frames have. Strings are type 0 with a 2-byte length: id 3 is the server, id 4 the engine.
    const std::string l = be(2, 2) + std::string{3, 0} + be(5, 2) + "alpha" + std::string{4, 0} + be(2, 2) + "e2";
    link = engine_link(&s);
    ASSERT_TRUE(link->send_raw(frame(0x01, l)));
    turn(s);
    char answer[24];
    // The whole answer is taken off the socket here: a 12-byte header and a 12-byte body.
    ASSERT_EQ(recv(link->fd, answer, sizeof answer, MSG_WAITALL), 24);
    ASSERT_EQ(spr[s].version, SPR_V_OZP2);
  }
  // Tests may leave a finished record or a saved response header on the slot. Both are freed and
  // cleared before the base fixture takes the slot apart.
  void TearDown() override {
    if (spr[s].mhp != nullptr) {
      OVMEM_FREE(spr[s].mhp);
      spr[s].mhp = nullptr;
    }
    if (spr[s].saved_ohp != nullptr) {
      OVMEM_FREE(spr[s].saved_ohp);
      spr[s].saved_ohp = nullptr;
    }
    Zsv::TearDown();
  }
  // Sends bytes and reads once; the record in *out (owned by the caller) when one is ready.
  int read_after(const std::string &bytes, header_t **out) {
    EXPECT_TRUE(link->send_raw(bytes));
    // Gives the bytes time to arrive, since the reader is called just once and reports SPR_RD_WAIT
    // for an incomplete frame.
    usleep(20000);
    const int r = read_svrmsg_async(s);
    *out = nullptr;
    // The swap moves the record out and leaves null in the slot, so the teardown does not free
    // what the caller now owns.
    if (r == SPR_RD_READY) std::swap(*out, spr[s].mhp);
    return r;
  }
  static std::string body(const header_t *h) { return std::string(reinterpret_cast<const char *>(h + 1), h->svci.len); }
};

TEST_F(Read, PiecesArrivingTogetherBecomeOneRecord) {
  header_t *m = nullptr;
  // Bit 0x80 of the type marks the last piece, so 0x08 opens the reply and 0x89 ends it. The
  // announced length 4 is "AB" plus "CD", without the 19 header bytes.
  ASSERT_EQ(read_after(head_frame(0x08, 19, kHead + "AB", 4) + frame(0x89, "CD"), &m), SPR_RD_READY);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->msgtype, HTTP_REPLY_LAST);
  EXPECT_EQ(m->magic, SPR_MAGIC_OZP2);
  EXPECT_EQ(m->type, TPROC_ZSV);
  EXPECT_EQ(m->clid, 0x01020304) << "the first piece's attributes hold for the data piece";
  EXPECT_EQ(body(m), kHead + "ABCD");
  ASSERT_NE(spr[s].saved_ohp, nullptr);
  EXPECT_EQ(body(spr[s].saved_ohp), kHead) << "the response header is kept apart";
  EXPECT_EQ(spr[s].fhp, nullptr) << "the last piece ends the reply's template";
  OVMEM_FREE(m);
}

TEST_F(Read, LaterPiecesKeepTheAttributesAndCountTheBody) {
  header_t *m = nullptr;
  ASSERT_EQ(read_after(head_frame(0x08, 19, kHead + "AB"), &m), SPR_RD_READY);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->msgtype, HTTP_REPLY_PART);
  EXPECT_EQ(spr[s].no_clen, 1) << "no body length announced";
  // 19 header bytes plus the 2 of "AB".
  EXPECT_EQ(m->clen, 21) << "each piece carries the bytes relayed so far";
  OVMEM_FREE(m);
  ASSERT_EQ(read_after(frame(0x89, "CD"), &m), SPR_RD_READY);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->msgtype, HTTP_REPLY_LAST);
  EXPECT_EQ(m->clid, 0x01020304) << "carried by the template";
  EXPECT_EQ(m->rcode, 200);
  // 21 relayed so far plus 2 for "CD", less the 19 of the response header.
  EXPECT_EQ(m->clen, 4) << "the last piece: body bytes without the response header";
  OVMEM_FREE(m);
}

TEST_F(Read, TheErrorBitMakesAnErrorReply) {
  header_t *m = nullptr;
  // 0xC8 is 0x08 with both the last bit 0x80 and the error bit 0x40 set.
  ASSERT_EQ(read_after(head_frame(0xC8, 19, kHead), &m), SPR_RD_READY);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->msgtype, 2301) << "0x40 wins over the last bit";
  OVMEM_FREE(m);
}

TEST_F(Read, BadFramesCloseTheLink) {
  const struct {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"response header longer than the data", head_frame(0x08, 50, kHead)},
      {"attribute block past the body", frame(0x08, be(30, 2) + "xx")},
      {"reversed magic after the first frame", std::string{0x2e, 0x16, 0x02, 0x09} + be(0, 4) + std::string(4, '\0')},
  };
  for (const auto &c : cases) {
    header_t *m = nullptr;
    EXPECT_EQ(read_after(c.bytes, &m), SPR_RD_ERROR) << c.what;
    // Clears what the bad frame left behind, so that the next case can use the same link.
    spr_drop_read_state(spr[s]);  // what the close does
  }
}

// Reply pieces of an engine registered with session counting carry its count into its row.
TEST_F(Read, SessionCountGoesToTheEngineRow) {
  spr[s].svc_flags |= 0x2000000;
  // Attribute 10 carries the session count, here 7. The block size written in front of l is 2 + 3
  // * 6 = 20.
  const std::string l = be(3, 2) + attr(1, 3, 0x01020304, 4) + attr(8, 3, 19, 4) + attr(10, 3, 7, 4);
  header_t *m = nullptr;
  ASSERT_EQ(read_after(frame(0x88, be(l.size(), 2) + l + kHead), &m), SPR_RD_READY);
  OVMEM_FREE(m);
  zsv_stat_t *row = kiv_zsv_row(spr[s].zsvno);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->cur_session_cnt, 7);
  // A link whose engine has no row any more is closed.
  const int e = spr[s].zengineno;
  // The same bytes are sent again, so only the engine number, which has no row, can cause the
  // error. The real number is put back before the teardown.
  spr[s].zengineno = 99;
  EXPECT_EQ(read_after(frame(0x88, be(l.size(), 2) + l + kHead), &m), SPR_RD_ERROR);
  spr_drop_read_state(spr[s]);
  spr[s].zengineno = e;
}

// A link dedicated to one WebSocket session: frames are taken one at a time, header first.
class WsLink : public Read {
 protected:
  // The base has to run first: it registers the link and fills in s.
  void SetUp() override {
    Read::SetUp();
    spr[s].websocket_conn = 1;
  }
  // Sends bytes, then reads once.
  int step(const std::string &bytes, header_t **out) { return read_after(bytes, out); }
};

// Unlike in head_frame, no block size precedes the attribute count. With "hello" the frame has 12
// + 2 + 6 + 5 = 25 bytes.
std::string ws_push(const std::string &data) { return frame(0x8C, be(1, 2) + attr(1, 3, 0x00000105, 4) + data); }

TEST_F(WsLink, FrameInPiecesBecomesOneMessage) {
  const std::string f = ws_push("hello");
  header_t *m = nullptr;
  // The cuts fall after 5 of the 12 header bytes, then after 3 of the 8 attribute bytes. The last
  // 10 bytes complete the frame.
  EXPECT_EQ(step(f.substr(0, 5), &m), SPR_RD_WAIT) << "half a frame header";
  EXPECT_EQ(step(f.substr(5, 10), &m), SPR_RD_WAIT) << "header and part of the attributes";
  ASSERT_EQ(step(f.substr(15), &m), SPR_RD_READY);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->msgtype, WEBSOCKET_PUSH);
  EXPECT_EQ(m->clid, 0x105);
  EXPECT_EQ(m->magic, SPR_MAGIC_OZP2);
  EXPECT_EQ(body(m), "hello") << "the data alone, without the attributes";
  EXPECT_EQ(spr[s].status, OVST_RUNNING);
  EXPECT_EQ(spr[s].rhp, nullptr) << "the next frame starts in a fresh buffer";
  OVMEM_FREE(m);
  // The next one is read on its own.
  ASSERT_EQ(step(frame(0x8B, be(1, 2) + attr(1, 3, 0x105, 4)), &m), SPR_RD_READY);
  EXPECT_EQ(m->msgtype, WEBSOCKET_REPLY);
  EXPECT_EQ(m->svci.len, 0);
  OVMEM_FREE(m);
}

TEST_F(WsLink, PingAnswerHasNoBodyAndKeepsTheCheckState) {
  spr[s].status = OVST_CHECK_PING;
  header_t *m = nullptr;
  // With a body length of 0 the 12 header bytes are the whole frame, so one read completes it. A
  // data frame would have set the status to OVST_RUNNING.
  ASSERT_EQ(step(frame(0x03, ""), &m), SPR_RD_READY);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->msgtype, ovmsg_reply_ok(NPING));
  EXPECT_EQ(m->svci.len, 0);
  EXPECT_EQ(spr[s].status, OVST_CHECK_PING);
  OVMEM_FREE(m);
}

TEST_F(WsLink, BadFramesCloseTheLink) {
  const struct {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"wrong magic", std::string{0x17, 0x2e, 0x02, 0x0c} + be(0, 4) + std::string(4, '\0')},
      {"attribute past the frame", frame(0x8C, be(1, 2) + attr(1, 3, 0x105, 4).substr(0, 3))},
      {"length beyond any message", std::string{0x16, 0x2e, 0x02, 0x0c} + be(0xfffffff0u, 4) + std::string(4, '\0')},
  };
  // The cut attribute has one of its four value bytes, although the frame length itself is right.
  // The last case sends no body at all, so the length has to be refused from the header alone.
  for (const auto &c : cases) {
    header_t *m = nullptr;
    EXPECT_EQ(step(c.bytes, &m), SPR_RD_ERROR) << c.what;
    spr_drop_read_state(spr[s]);  // what the close does
  }
}

TEST_F(WsLink, PeerCloseMidFrame) {
  header_t *m = nullptr;
  // The 12 header bytes and the attribute count, so the reader is waiting inside the body.
  EXPECT_EQ(step(ws_push("hello").substr(0, 14), &m), SPR_RD_WAIT);
  // Shutting down only the sending side gives the reader an end of file while the descriptor stays
  // open for the fixture.
  shutdown(link->fd, SHUT_WR);
  EXPECT_EQ(read_svrmsg_async(s), SPR_RD_CLOSED);
}

}  // namespace
}  // namespace zsvtest
