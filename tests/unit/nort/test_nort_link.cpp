// The blocking reader of a handler connection: the answer to a request found among other
// messages, bodies the reader does not take, and a handler that goes away or sends garbage. The
// connection is one end of a socket pair; the test writes the handler's bytes into the other.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "nort.h"
#include "nort_test_program.h"
#include "ovipc.h"
#include "ovmem.h"
#include "ovstatus.h"

namespace {

// The answer kinds are built from this number: 1150, 2150 and 3150 answer request 150. The other
// messages in these tests use 300 to 303 and CLIENT_CLOSED, so none of them can be taken for the
// answer.
constexpr int REQ = 150;

// Builds the bytes as they travel: the header, then exactly svci.len bytes of body. The defaults
// make a message the reader accepts, so a test changes just the field it is about.
std::string message(int msgtype, const std::string &body, int type = 6, int magic = OV_MAGIC, int rcode = 0) {
  header_t h{};
  h.magic = magic;
  h.msgtype = msgtype;
  h.type = type;
  h.rcode = rcode;
  h.svci.len = (int)body.size();
  h.asize = 0x7fffffff;  // a sender's allocation size is never believed
  return std::string(reinterpret_cast<const char *>(&h), sizeof h) + body;
}

class NortLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
    // Only the kivc_s part is plain memory that may be cleared this way; the members that
    // srv_kivc_t adds keep what their initializers gave them.
    std::memset(static_cast<kivc_s *>(&c_), 0, sizeof(kivc_s));
    c_.fd = sv_[0];
    c_.clifd = -1;
    c_.status = OVST_UNREGISTERED;
  }
  void TearDown() override {
    // The reader closes the connection itself on some failures and leaves fd negative. Closing
    // through c_.fd and not sv_[0] avoids closing the same number a second time.
    if (c_.fd >= 0) close(c_.fd);
    close(sv_[1]);
  }
  void peer_writes(const std::string &bytes) {
    ASSERT_EQ(write(sv_[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
  }
  header_t *request() {
    // Who frees this block depends on the outcome: an answer with a body frees it, an answer
    // without one comes back in it, and after a failed read it still belongs to the test.
    auto *hp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + 64, "test rq", OVMEM_INIT));
    hp->magic = OV_MAGIC;
    hp->msgtype = REQ;
    hp->asize = 64;
    return hp;
  }
  // The length comes from svci.len, so the body needs no NUL and may hold one.
  static std::string body_of(const header_t *hp) { return std::string(reinterpret_cast<const char *>(hp + 1), (size_t)hp->svci.len); }
  int sv_[2] = {-1, -1};
  srv_kivc_t c_{};
};

TEST_F(NortLink, WithoutARequestTheNextMessageIsReturnedWhole) {
  const std::string big(10000, 'b');
  peer_writes(message(300, "abc") + message(301, big));
  header_t *hp = nort_read_from_kiv(&c_, nullptr);
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(hp->msgtype, 300);
  EXPECT_EQ(body_of(hp), "abc");
  OVMEM_FREE(hp);
  hp = nort_read_from_kiv(&c_, nullptr);
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(body_of(hp), big);
  // The size is that of the block the reader allocated, not the 0x7fffffff the sender wrote in its
  // header.
  EXPECT_EQ(hp->asize, (int)big.size());
  OVMEM_FREE(hp);
}

TEST_F(NortLink, OtherMessagesAreDroppedUntilTheAnswer) {
  // Each answer kind, behind a message with a large body and a header-only one.
  for (const int answer : {REQ + 1000, REQ + 2000, REQ + 3000}) {
    // Message 302 stands behind the answer to show where reading stopped: one byte too many or too
    // few taken from the dropped bodies would spoil its header.
    peer_writes(message(300, std::string(5000, 'x')) + message(CLIENT_CLOSED, "") + message(answer, "ok") +
                message(302, "next"));
    header_t *rq = request();
    header_t *hp = nort_read_from_kiv(&c_, rq);  // rq is freed: the answer has a body
    ASSERT_NE(hp, nullptr) << answer;
    EXPECT_EQ(hp->msgtype, answer);
    EXPECT_EQ(body_of(hp), "ok");
    OVMEM_FREE(hp);
    hp = nort_read_from_kiv(&c_, nullptr);
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(body_of(hp), "next") << "the stream stays on message boundaries";
    OVMEM_FREE(hp);
  }
}

TEST_F(NortLink, AnAnswerWithoutBodyComesBackInTheRequestBlock) {
  peer_writes(message(REQ + 2000, "", 6, OV_MAGIC, 77));
  header_t *rq = request();
  header_t *hp = nort_read_from_kiv(&c_, rq);
  ASSERT_EQ(hp, rq);
  EXPECT_EQ(hp->msgtype, REQ + 2000);
  EXPECT_EQ(hp->rcode, 77);
  EXPECT_EQ(hp->asize, 64) << "the block keeps its own size";
  OVMEM_FREE(hp);
}

TEST_F(NortLink, RefusedEncodingsAreReadAndDropped) {
  // message() sends type 6 unless told otherwise, and that one is accepted. These three are
  // refused even though the message type is the expected answer.
  for (const int type : {1, 2, 7}) {
    peer_writes(message(REQ + 1000, "zipped", type) + message(303, "after"));
    header_t *rq = request();
    EXPECT_EQ(nort_read_from_kiv(&c_, rq), nullptr) << type;
    EXPECT_EQ(nort_tperrno, NORT_ESYSTEM);
    // No answer was handed over, so the request block was neither freed nor reused and is released
    // here.
    OVMEM_FREE(rq);
    header_t *hp = nort_read_from_kiv(&c_, nullptr);
    ASSERT_NE(hp, nullptr) << "the body of type " << type << " was left in the stream";
    EXPECT_EQ(body_of(hp), "after");
    OVMEM_FREE(hp);
  }
}

TEST_F(NortLink, BrokenStreamsFailWithTheirErrorNumber) {
  // The header is 96 bytes long. The second row stops inside it, after 40 bytes; the third has the
  // whole header and 4 of the 10 body bytes. Both end the connection, while bad magic fails the
  // call and leaves fd open.
  const struct {
    std::string bytes;
    int err;
    bool closed;
  } rows[] = {
      {message(300, "x", 6, 1234), NORT_ESYSTEM, false},                  // bad magic
      {message(300, "").substr(0, 40), NORT_ECLOSE, true},                // header cut by the handler's end
      {message(REQ + 1000, "0123456789").substr(0, 100), NORT_ECLOSE, true},  // body cut
  };
  for (const auto &r : rows) {
    SetUp();
    peer_writes(r.bytes);
    // Ends the stream behind the written bytes, so a reader that wants more sees the end of the
    // connection and does not block for ever.
    shutdown(sv_[1], SHUT_WR);
    header_t *rq = request();
    EXPECT_EQ(nort_read_from_kiv(&c_, rq), nullptr);
    EXPECT_EQ(nort_tperrno, r.err);
    EXPECT_EQ(c_.fd < 0, r.closed);
    OVMEM_FREE(rq);
    TearDown();
  }
}

TEST_F(NortLink, AHugeLengthIsRefusedBeforeAllocating) {
  std::string h = message(300, "");
  // One byte above the limit is the smallest length that must be refused. Only the header is sent,
  // so the refusal has to come from the length field alone.
  reinterpret_cast<header_t *>(h.data())->svci.len = OVPROCMSG_MAX_BODY + 1;
  peer_writes(h);
  EXPECT_EQ(nort_read_from_kiv(&c_, nullptr), nullptr);
  EXPECT_EQ(nort_tperrno, NORT_EOS);
  EXPECT_LT(c_.fd, 0) << "the connection cannot be read on after such a header";
}

}  // namespace
