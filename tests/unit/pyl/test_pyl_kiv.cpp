// The listener's handler table: a handler that registers again on a new connection while its
// older one is still in the table (the listener has not yet seen it close).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ovconfig.h"
#include "ovmem.h"
#include "ovshm.h"
#include "pyl.h"
#include "test_ovipc_util.h"

namespace {

// A two-handler node whose process rows name this process as both handlers (socket pairs in
// one process carry its own pid as the peer's).
struct Node {
  system_info_t sys{};
  std::unique_ptr<node_info_t> node = std::make_unique<node_info_t>();
  admin_info_t admin{};
  tproc_stat_t rows[8]{};
  Node() {
    node->kiv = 2;
    for (int &t : node->tcpgw_ind) t = -1;
    sys.node_count = 1;
    _shmc = shm_config_t{};
    _shmc.sysinfo = &sys;
    _shmc.node = node.get();
    _shmc.admin = &admin;
    _shms = shm_stat_t{};
    _shms.tproc = rows;
    for (int k = 0; k < 2; k++) {
      ovshm_kiv_row(_shms, k).pid = static_cast<int>(getpid());
      ovshm_kiv_row(_shms, k).status = 0;  // not running: registration opens no client points
    }
    _mox_fd = -1;
    _Bflag = 0;
    EXPECT_EQ(init_kiv(3), 1);
  }
  ~Node() {
    pyl_free_kiv();
    free_listen_set();
    _shmc = shm_config_t{};
    _shms = shm_stat_t{};
  }
};

// A handler's connection to the listener: the listener's end is in the table under its
// descriptor number, the handler's end is b.
struct Conn {
  ovtest::SocketPair sp;
  int fd = -1;  // the listener's end
  std::string log;
  Conn() {
    fd = sp.a;
    sp.a = -1;  // the table owns it now
    kiv_add(fd, -1);  // closes fd when refused
  }
  // The table entry that holds this connection, or null.
  pyl_kiv_t *holder() const {
    for (int i = 0; i < kiv_size; i++)
      if (kiv_set[i].fd == fd) return &kiv_set[i];
    return nullptr;
  }
  // Sends REGISTER for handler `index` and lets the listener read it where the connection sits.
  // The answer's message number, or 0 when none came.
  int register_as(int index) {
    header_t h = ovtest::make_header(REGISTER, 0);
    h.type = TPROC_KIV;
    h.rcode = static_cast<int>(getpid());
    h.svci.cd = index;
    ovtest::write_all(sp.b, &h, sizeof(h));
    pyl_kiv_t *e = holder();
    if (e == nullptr) return 0;
    testing::internal::CaptureStdout();
    kiv_read(e);
    log = testing::internal::GetCapturedStdout();
    pollfd p{sp.b, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) return 0;
    header_t reply{};
    if (read(sp.b, &reply, sizeof(reply)) != static_cast<ssize_t>(sizeof(reply))) return 0;
    return reply.msgtype;
  }
};

TEST(PylKivTable, RegisteringAgainKeepsTheOlderConnectionUntilItCloses) {
  struct Case {
    const char *what;
    int index;     // the handler registering twice
  };
  // Handler 0's older connection sits below the new one's entry; handler 1's above it (its new
  // connection takes the entry handler 0's first link left free).
  const Case cases[] = {{"older entry below", 0}, {"older entry above", 1}};
  for (const Case &c : cases) {
    Node node;
    std::unique_ptr<Conn> first[2];
    if (c.index == 0) {
      first[0] = std::make_unique<Conn>();
      first[1] = std::make_unique<Conn>();
    } else {
      // Handler 1 took entry 1 from a spare one; entry 0 is free again when it comes back.
      Conn spare;
      first[1] = std::make_unique<Conn>();
      ASSERT_EQ(spare.register_as(0), ovmsg_reply_ok(REGISTER));
      ASSERT_EQ(first[1]->register_as(1), ovmsg_reply_ok(REGISTER));
      kiv_close(spare.holder());
      spare.sp.close_b();
    }
    if (c.index == 0) {
      ASSERT_EQ(first[0]->register_as(0), ovmsg_reply_ok(REGISTER)) << c.what;
      ASSERT_EQ(first[1]->register_as(1), ovmsg_reply_ok(REGISTER)) << c.what;
    }
    Conn again;
    EXPECT_EQ(again.register_as(c.index), ovmsg_reply_ok(REGISTER)) << "the second registration is answered, " << c.what;
    EXPECT_NE(again.log.find("[PYL-00020]"), std::string::npos) << c.what << ": " << again.log;
    ASSERT_NE(again.holder(), nullptr);
    EXPECT_EQ(again.holder(), &kiv_set[c.index]) << c.what;
    EXPECT_EQ(kiv_set[c.index].status, 1);
    EXPECT_EQ(ready_kivs, c.index == 0 ? 2 : 1) << c.what;

    // The older connection is still in the table, unregistered, so that its close is seen.
    pyl_kiv_t *old = first[c.index]->holder();
    ASSERT_NE(old, nullptr) << "the older connection was dropped from the table, " << c.what;
    EXPECT_NE(old, &kiv_set[c.index]);
    EXPECT_EQ(old->status, 0);
    first[c.index]->sp.close_b();
    testing::internal::CaptureStdout();
    kiv_read(old);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(first[c.index]->holder(), nullptr) << "closed once seen, " << c.what;
    EXPECT_EQ(kiv_set[c.index].status, 1) << "the new registration stays, " << c.what;
    EXPECT_EQ(ready_kivs, c.index == 0 ? 2 : 1) << c.what;
  }
}

TEST(PylKivTable, FullTableMakesRoomFromLinksWhoseHandlerLeft) {
  Node node;
  Conn h0, h1;
  ASSERT_EQ(h0.register_as(0), ovmsg_reply_ok(REGISTER));
  ASSERT_EQ(h1.register_as(1), ovmsg_reply_ok(REGISTER));
  // Both handlers come back at once (a notice reached them together): each closes its link and
  // connects again before the listener has read either close.
  Conn h0_again;
  h0.sp.close_b();
  EXPECT_EQ(h0_again.register_as(0), ovmsg_reply_ok(REGISTER));
  h1.sp.close_b();
  Conn h1_again;  // the table (handlers + 1 entries) holds h0's old link, h0 and h1's old link
  ASSERT_NE(h1_again.holder(), nullptr) << "a connection refused for want of an entry goes unanswered";
  EXPECT_EQ(h1_again.register_as(1), ovmsg_reply_ok(REGISTER));
  EXPECT_EQ(h0.holder(), nullptr);
  EXPECT_EQ(h1.holder(), nullptr);
  EXPECT_EQ(ready_kivs, 2);
  EXPECT_EQ(kiv_set[0].fd, h0_again.fd);
  EXPECT_EQ(kiv_set[1].fd, h1_again.fd);

  // With no departed link, a connection beyond the table is still refused.
  Conn extra;
  Conn beyond;
  EXPECT_EQ(beyond.holder(), nullptr);
  char byte;
  EXPECT_EQ(read(beyond.sp.b, &byte, 1), 0) << "the refused connection is closed";
}

}  // namespace
