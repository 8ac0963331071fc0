// Control messages, the two orderly leaves, signals and the unwind of a script server, against a
// fake handler and a manager played on a socket pair.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "ovmem.h"
#include "srv/srv_fixture.h"
#include "test_alloc_refusal.h"

namespace {

class SrvCtl : public SrvTest {
 protected:
  // The manager's answer to the final UNREGISTER, written ahead so the blocking read returns.
  void mox_answers_unregister() {
    header_t h{};
    ovmsg_init(&h, TPROC_MOX, ovmsg_reply_ok(UNREGISTER));
    ASSERT_EQ(write(mox_peer, &h, sizeof h), (ssize_t)sizeof h);
  }
  // Messages the manager received, read without waiting.
  std::vector<header_t> mox_received() {
    std::vector<header_t> out;
    std::string raw;
    char buf[4096];
    ssize_t r;
    while ((r = recv(mox_peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) raw.append(buf, (size_t)r);
    for (size_t off = 0; off + sizeof(header_t) <= raw.size();) {
      header_t h;
      std::memcpy(&h, raw.data() + off, sizeof h);
      out.push_back(h);
      off += sizeof h + (h.svci.len > 0 ? (size_t)h.svci.len : 0);
    }
    return out;
  }
  static header_t control(int msgtype, int cd = 0) {
    header_t h{};
    ovmsg_init(&h, TPROC_MOX, msgtype);
    h.svci.cd = cd;
    return h;
  }
};

TEST_F(SrvCtl, DownUnregistersEveryConnectionAndLeavesAfterTheLastAnswer) {
  with_mox(false);
  init(1, 3);
  FakeHandler h(dir, 0);
  connect_all({&h});
  mox_answers_unregister();
  header_t down = control(DOWN);
  EXPECT_EQ(srv_mox_message(&down), 1);
  for (size_t c = 0; c < 3; ++c) {
    const auto &m = h.messages(c, 2);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1].h.msgtype, UNREGISTER);
    EXPECT_EQ(m[1].h.svci.flags, 0);
    EXPECT_EQ(m[1].h.rcode, my_svri);
    EXPECT_EQ(m[1].h.svci.cd, my_spri);
    EXPECT_EQ(kivc_tab[c].status, OVST_UNREGISTERED);
  }
  for (size_t c = 0; c < 3; ++c) {
    h.answer(c);
    ASSERT_TRUE(pass_until([c] { return kivc_tab[c].fd < 0; }));
    if (c < 2) {
      EXPECT_EQ(g_exit_status, -1) << "still waiting after answer " << c + 1;
    }
  }
  EXPECT_EQ(g_exit_status, 0);
  const auto got = mox_received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].msgtype, UNREGISTER);
  EXPECT_EQ(got[0].svci.flags, 0);
  EXPECT_EQ(got[0].type, TPROC_SVR);
}

// A DOWN that meets a running request (a graceful shutdown under load) must not cut its reply:
// the handler closes a connection when it answers UNREGISTER, so that connection's UNREGISTER
// waits until the reply is queued, while the idle connection is taken back at once.
TEST_F(SrvCtl, DownLetsTheRunningRequestAnswerBeforeItsUnregister) {
  with_mox(false);
  init(1, 2);
  FakeHandler h(dir, 0);
  connect_all({&h});
  srv_kivc_t *busy = &kivc_tab[0];
  busy->orig_client_request = _ovheader_msg_make(HTTP_REQUEST, 0);
  ASSERT_NE(busy->orig_client_request, nullptr);
  mox_answers_unregister();

  header_t down = control(DOWN);
  EXPECT_EQ(srv_mox_message(&down), 1);
  const auto &idle = h.messages(1, 2);
  ASSERT_EQ(idle.size(), 2u);
  EXPECT_EQ(idle[1].h.msgtype, UNREGISTER) << "the idle connection is taken back at once";
  EXPECT_EQ(h.messages(0, 2, 300).size(), 1u) << "nothing but the registration while the request runs";

  // The reply goes out, then the request record is cleared: the UNREGISTER follows the reply.
  ready_for_send_to_kiv(busy, _ovheader_msg_make(HTTP_REPLY, 0));
  _clear_kivc(busy);
  const auto &m = h.messages(0, 3);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[1].h.msgtype, HTTP_REPLY);
  EXPECT_EQ(m[2].h.msgtype, UNREGISTER);
  EXPECT_EQ(m[2].h.svci.flags, 0);

  for (size_t c = 0; c < 2; ++c) h.answer(c);
  ASSERT_TRUE(pass_until([] { return g_exit_status == 0; }));
  const auto got = mox_received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].msgtype, UNREGISTER);
  EXPECT_EQ(got[0].svci.flags, 0);
}

TEST_F(SrvCtl, DownWithoutConnectionsLeavesAtOnce) {
  with_mox();
  init(1, 1);
  mox_answers_unregister();
  header_t down = control(DOWN);
  srv_mox_message(&down);
  EXPECT_EQ(g_exit_status, 0);
  const auto got = mox_received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].msgtype, UNREGISTER);
}

TEST_F(SrvCtl, DownWithTheManagerGoneStillEndsWithZero) {
  init(1, 1);
  header_t down = control(DOWN);
  srv_mox_message(&down);
  EXPECT_EQ(g_exit_status, 0);
}

TEST_F(SrvCtl, MaxRequestsRestartUnregistersWithFlagTwo) {
  with_mox(false);
  init(1, 3);
  FakeHandler h(dir, 0);
  ASSERT_EQ(_kiv_connect_nb(0, 0), 1);
  ASSERT_EQ(_kiv_connect_nb(0, 1), 1);
  h.accept_all(1000);
  for (size_t c = 0; c < 2; ++c) {
    h.messages(c, 1);
    h.answer(c);
  }
  ASSERT_TRUE(pass_until([] { return kivc_tab[0].status == OVST_READY && kivc_tab[1].status == OVST_READY; }));
  // Record 2 is still connecting.
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  kivc_tab[2].fd = sp[0];
  kivc_tab[2].kivno = 0;
  kivc_tab[2].cpci = 2;
  kivc_tab[2].status = OVST_TRYING_TO_CONNECT;
  mox_answers_unregister();

  EXPECT_EQ(_spr_reboot_request(&kivc_tab[0], 3), 1);
  EXPECT_EQ(kivc_tab[2].fd, -1) << "a connection still connecting is closed";
  char b;
  EXPECT_EQ(recv(sp[1], &b, 1, MSG_DONTWAIT), 0) << "without an UNREGISTER";
  close(sp[1]);
  EXPECT_EQ(_spr_reboot_request(&kivc_tab[0], 4), 1) << "a later request only counts";
  for (size_t c = 0; c < 2; ++c) {
    const auto &m = h.messages(c, 2, 300);
    ASSERT_EQ(m.size(), 2u) << "one UNREGISTER per connection, not one per call";
    EXPECT_EQ(m[1].h.msgtype, UNREGISTER);
    EXPECT_EQ(m[1].h.svci.flags, 2);
    h.answer(c);
  }
  ASSERT_TRUE(pass_until([] { return g_exit_status == 0; }));
  const auto got = mox_received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].svci.flags, 2) << "the manager learns the process leaves to be restarted";
}

TEST_F(SrvCtl, HandlerAnnouncedByTheManagerIsJoined) {
  with_mox();
  init(2, 2);
  FakeHandler h1(dir, 1);
  header_t notify = control(KIV_REGISTER_NOTIFY, 1);
  ASSERT_EQ(write(mox_peer, &notify, sizeof notify), (ssize_t)sizeof notify);
  ASSERT_TRUE(pass_until([&] { return h1.accept_all() == 2; }));
  EXPECT_EQ(kivc_tab[0].fd, -1) << "handler 0 is not touched";
  EXPECT_EQ(kivc_tab[2].status, OVST_REGISTERED);
  EXPECT_EQ(kivc_tab[3].status, OVST_REGISTERED);
  header_t bad = control(KIV_REGISTER_NOTIFY, 7);
  EXPECT_EQ(kiv_register_notify(&bad), -1);
}

TEST_F(SrvCtl, SigtermUnwindsFlushesTheManagerAndEndsWithOne) {
  with_mox();
  init(1, 2);
  FakeHandler h(dir, 0);
  connect_all({&h});
  _orvane_init_phase = SRV_PHASE_RUN;
  tproc = &srv_mox_tproc;
  tproc_size = 1;
  mox_tprocp = &srv_mox_tproc;
  // Two messages wait for the manager: one being written, one queued.
  srv_mox_tproc.whp = _ovheader_msg_make(SYSLOG_TEXT, 1);
  ASSERT_EQ(ovmsg_queue_push(&srv_mox_tproc.q, _ovheader_msg_make(SYSLOG_TEXT, 2)), 1);
  signal_control();
  raise(SIGTERM);
  EXPECT_EQ(g_exit_status, -1) << "the handler only records";
  srv_signal_work();
  EXPECT_EQ(g_exit_status, 1);
  EXPECT_EQ(_orvane_init_phase, SRV_PHASE_NONE);
  for (int i = 0; i < kivc_count; ++i) EXPECT_EQ(kivc_tab[i].fd, -1);
  EXPECT_EQ(srv_mox_tproc.fd, -1);
  const auto got = mox_received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].rcode, 1);
  EXPECT_EQ(got[1].rcode, 2);
  sig_flag = 0;
  signal(SIGTERM, SIG_DFL);
}

TEST_F(SrvCtl, ChildrenAreReapedInTheLoopAndReported) {
  signal_control();
  static std::vector<int> reaped;
  reaped.clear();
  srv_child_reaped = [](int pid, int) { reaped.push_back(pid); };
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  for (int n = 0; n < 200 && reaped.empty(); ++n) {
    usleep(10000);
    srv_signal_work();
  }
  EXPECT_EQ(reaped, std::vector<int>{pid});
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "already collected";
  srv_child_reaped = nullptr;
  signal(SIGCHLD, SIG_DFL);
}

// A manager channel already closed still owns what waits on it: closing it again releases the
// message being written, a partial read and the queue (the sanitizer reports a lost one as a leak).
TEST_F(SrvCtl, ClosingAClosedManagerChannelReleasesItsMessages) {
  const ovtest::counted_blocks counting;
  const int before = ovmem_table_top;
  srv_mox_tproc = tproc_t{};
  srv_mox_tproc.fd = -1;
  srv_mox_tproc.whp = _ovheader_msg_make(SYSLOG_TEXT, 1);
  srv_mox_tproc.rhp = _ovheader_msg_make(SYSLOG_TEXT, 2);
  ASSERT_EQ(ovmsg_queue_push(&srv_mox_tproc.q, _ovheader_msg_make(SYSLOG_TEXT, 3)), 1);
  EXPECT_EQ(tproc_close(&srv_mox_tproc), -1) << "a closed channel reports the second close";
  EXPECT_EQ(srv_mox_tproc.whp, nullptr);
  EXPECT_EQ(srv_mox_tproc.rhp, nullptr);
  EXPECT_EQ(srv_mox_tproc.q.count, 0);
  EXPECT_EQ(srv_mox_tproc.fd, -1);
  EXPECT_EQ(ovmem_table_top, before) << "every message the closed channel held is released";
}

}  // namespace
