// An administration call inside an application server borrows the manager connection that the
// loop reads and writes without blocking. The request must start on a message boundary (after
// what the loop had queued or half written, and after a message it had half read), the answer
// must be found behind other messages, and the connection must go back to the loop as it was.
// The manager is the other end of a socket pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "korad_int.h"
#include "nort.h"
#include "nort_test_program.h"
#include "ovipc.h"
#include "ovmem.h"
#include "ovmsg.h"

namespace {

header_t *make(int msgtype, const std::string &body) {
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + body.size() + 1, "test msg", OVMEM_INIT));
  hp->magic = OV_MAGIC;
  hp->msgtype = msgtype;
  hp->svci.len = (int)body.size();
  hp->asize = (int)body.size() + 1;
  std::memcpy(hp + 1, body.data(), body.size());
  return hp;
}

std::string wire(int msgtype, const std::string &body, int cd = 0) {
  header_t *hp = make(msgtype, body);
  hp->svci.cd = cd;
  std::string s(reinterpret_cast<const char *>(hp), OVMSG_HDR_SIZE + body.size());
  OVMEM_FREE(hp);
  return s;
}

class NortKorad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
    srv_mox_tproc = tproc_t{};
    srv_mox_tproc.fd = sv_[0];
    fcntl(sv_[0], F_SETFL, fcntl(sv_[0], F_GETFL) | O_NONBLOCK);
    _mox_fd = sv_[0];
  }
  void TearDown() override {
    if (srv_mox_tproc.whp != nullptr) OVMEM_FREE(srv_mox_tproc.whp);
    if (srv_mox_tproc.rhp != nullptr) OVMEM_FREE(srv_mox_tproc.rhp);
    srv_mox_tproc = tproc_t{};
    srv_mox_tproc.fd = -1;
    _mox_fd = -1;
    close(sv_[0]);
    close(sv_[1]);
  }
  // One message as the manager reads it: msgtype and body.
  std::pair<int, std::string> manager_reads() {
    header_t h{};
    if (_ovreadn(sv_[1], &h, OVMSG_HDR_SIZE) != OVMSG_HDR_SIZE) return {-1, ""};
    std::string body((size_t)h.svci.len, '\0');
    if (h.svci.len > 0) _ovreadn(sv_[1], body.data(), h.svci.len);
    return {h.msgtype, body};
  }
  int sv_[2] = {-1, -1};
};

TEST_F(NortKorad, RequestGoesOutBehindTheLoopsPendingMessages) {
  tproc_t *t = &srv_mox_tproc;
  // The loop had written 10 bytes of a report and queued another behind it.
  t->whp = make(SYSLOG_LINE, "first report");
  ASSERT_EQ(write(sv_[0], t->whp, 10), 10);
  t->wlength = 10;
  ASSERT_EQ(enqueue_tproc_q(t, make(SYSLOG_LINE, "second report"), 0), 1);
  // The manager's answer, behind a message for the loop that the loop had begun to read.
  const std::string held = wire(LOGSYNC, "");
  t->rhp = static_cast<header_t *>(OVMEM_ALLOC(OVPROCMSG_MIN_BLOCK, "test rhp", OVMEM_INIT));
  std::memcpy(t->rhp, held.data(), 20);
  t->rlength = 20;
  const std::string rest = held.substr(20) + wire(KIV_REGISTER_NOTIFY, "", 99) + wire(ovmsg_reply_ok(CLEAR), "", 3);
  ASSERT_EQ(write(sv_[1], rest.data(), rest.size()), (ssize_t)rest.size());

  header_t *answer = korad_call_mox(CLEAR, -1, 4);
  ASSERT_NE(answer, nullptr) << "tperrno " << *_ovget_tperrno_addr();
  EXPECT_EQ(answer->msgtype, ovmsg_reply_ok(CLEAR));
  EXPECT_EQ(answer->svci.cd, 3);
  OVMEM_FREE(answer);

  // The manager first gets the rest of the half-written report, whole, then the queued one.
  header_t h{};
  ASSERT_EQ(_ovreadn(sv_[1], &h, 10), 10);
  ASSERT_EQ(_ovreadn(sv_[1], reinterpret_cast<char *>(&h) + 10, OVMSG_HDR_SIZE - 10), OVMSG_HDR_SIZE - 10);
  std::string body((size_t)h.svci.len, '\0');
  _ovreadn(sv_[1], body.data(), h.svci.len);
  EXPECT_EQ(body, "first report");
  EXPECT_EQ(manager_reads(), std::make_pair((int)SYSLOG_LINE, std::string("second report")));
  EXPECT_EQ(manager_reads().first, CLEAR);
  EXPECT_EQ(t->whp, nullptr);
  EXPECT_EQ(t->rlength, 0);
  EXPECT_EQ(t->rhp, nullptr) << "the half-read message was finished and handed on";
  EXPECT_NE(fcntl(sv_[0], F_GETFL) & O_NONBLOCK, 0) << "the loop gets its non-blocking connection back";
}

TEST_F(NortKorad, RefusalAndLostManagerGiveTheirNumbers) {
  const std::string refused = wire(ovmsg_reply_err(SUSPEND), "");
  ASSERT_EQ(write(sv_[1], refused.data(), refused.size()), (ssize_t)refused.size());
  EXPECT_EQ(korad_call_mox(SUSPEND, 1, 2), nullptr);
  EXPECT_EQ(*_ovget_tperrno_addr(), KORAD_EREFUSED);
  EXPECT_EQ(manager_reads().first, SUSPEND);

  shutdown(sv_[1], SHUT_WR);
  EXPECT_EQ(korad_call_mox(RESUME, 1, 2), nullptr);
  EXPECT_EQ(*_ovget_tperrno_addr(), KORAD_ESYSTEM);

  srv_mox_tproc.fd = -1;
  EXPECT_EQ(korad_call_mox(RESUME, 1, 2), nullptr) << "no connection: nothing to call on";
  EXPECT_EQ(*_ovget_tperrno_addr(), KORAD_ESYSTEM);
}

TEST_F(NortKorad, AMessageCutMidwayByTheManagerFailsTheCall) {
  tproc_t *t = &srv_mox_tproc;
  const std::string held = wire(LOGSYNC, "");
  t->rhp = static_cast<header_t *>(OVMEM_ALLOC(OVPROCMSG_MIN_BLOCK, "test rhp", OVMEM_INIT));
  std::memcpy(t->rhp, held.data(), 20);
  t->rlength = 20;
  shutdown(sv_[1], SHUT_WR);
  EXPECT_EQ(korad_call_mox(CLEAR, -1, 4), nullptr);
  EXPECT_EQ(*_ovget_tperrno_addr(), KORAD_ESYSTEM);
  EXPECT_EQ(t->rhp, nullptr) << "the piece is dropped, not kept for a loop that starts a new one";
  EXPECT_EQ(t->rlength, 0);
}

TEST(NortKoradApi, AttachingInsideAServerDoesNothing) {
  EXPECT_EQ(korad_init(nullptr), 1);
  EXPECT_EQ(korad_init("no-such-file"), 1);
  EXPECT_EQ(korad_done(), 1);
  // The error number of the administration calls is the library's own tperrno.
  EXPECT_EQ(korad(12345, nullptr, 0), -1);
  EXPECT_EQ(nort_tperrno, KORAD_EBADARG);
  EXPECT_EQ(_ovget_tperrno_addr(), &nort_tperrno);
}

}  // namespace
