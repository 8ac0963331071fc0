// Reading OZP version 2 reply frames on a registered engine link: pieces merged into one record,
// attributes that hold for the later pieces of a reply, the error bit, the running body count
// and the bounds that close the link.
#include <sys/socket.h>
#include <unistd.h>

#include "zsv_fixture.h"

namespace zsvtest {
namespace {

std::string be(uint64_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; i--) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}
std::string frame(int bodytype, const std::string &body) {
  return std::string{0x16, 0x2e, 0x02, static_cast<char>(bodytype)} + be(body.size(), 4) + std::string(4, '\0') + body;
}
std::string attr(int id, int type, uint64_t v, int n) { return std::string{char(id), char(type)} + be(v, n); }
// A reply head: attribute block (client id, rcode, optional body length, header length), data.
std::string head_frame(int bodytype, int hlen, const std::string &data, int64_t clen = -1) {
  std::string l = attr(1, 3, 0x01020304, 4) + attr(3, 2, 200, 2) + attr(8, 3, static_cast<uint64_t>(hlen), 4);
  int n = 3;
  if (clen >= 0) l += attr(4, 4, static_cast<uint64_t>(clen), 8), n++;
  const std::string lst = be(static_cast<uint64_t>(n), 2) + l;
  return frame(bodytype, be(lst.size(), 2) + lst + data);
}

const std::string kHead = "HTTP/1.1 200 OK\r\n\r\n";  // 19 bytes

class Read : public Zsv {
 protected:
  std::unique_ptr<ovtest::SprLink> link;
  int s = -1;
  void SetUp() override {
    Zsv::SetUp();
    const std::string l = be(2, 2) + std::string{3, 0} + be(5, 2) + "alpha" + std::string{4, 0} + be(2, 2) + "e2";
    link = engine_link(&s);
    ASSERT_TRUE(link->send_raw(frame(0x01, l)));
    turn(s);
    char answer[24];
    ASSERT_EQ(recv(link->fd, answer, sizeof answer, MSG_WAITALL), 24);
    ASSERT_EQ(spr[s].version, SPR_V_OZP2);
  }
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
    usleep(20000);
    const int r = read_svrmsg_async(s);
    *out = nullptr;
    if (r == SPR_RD_READY) std::swap(*out, spr[s].mhp);
    return r;
  }
  static std::string body(const header_t *h) { return std::string(reinterpret_cast<const char *>(h + 1), h->svci.len); }
};

TEST_F(Read, PiecesArrivingTogetherBecomeOneRecord) {
  header_t *m = nullptr;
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
  EXPECT_EQ(m->clen, 21) << "each piece carries the bytes relayed so far";
  OVMEM_FREE(m);
  ASSERT_EQ(read_after(frame(0x89, "CD"), &m), SPR_RD_READY);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->msgtype, HTTP_REPLY_LAST);
  EXPECT_EQ(m->clid, 0x01020304) << "carried by the template";
  EXPECT_EQ(m->rcode, 200);
  EXPECT_EQ(m->clen, 4) << "the last piece: body bytes without the response header";
  OVMEM_FREE(m);
}

TEST_F(Read, TheErrorBitMakesAnErrorReply) {
  header_t *m = nullptr;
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
    spr_drop_read_state(spr[s]);  // what the close does
  }
}

}  // namespace
}  // namespace zsvtest
