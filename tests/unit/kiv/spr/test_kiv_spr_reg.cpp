// Registration on the handler's server-process socket: slot checks and moves, the answer's
// fields, further connections (CPC), the recorded pid, and the newer registration winning.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "spr_fixture.h"

namespace sprtest {
namespace {

using ovtest::spr_register;
using ovtest::spr_register_cpc;

struct RegCase {
  const char *what;
  int svri, slot;
  bool accepted;
};

// kCgi owns slots 0 to 3, so 3 is accepted while 4, which exists but belongs to the other server,
// is not. The table has two servers, which makes 2 the first index past it. Each row uses a link
// of its own, as a refusal closes it.
TEST_F(Spr, RegisterChecksServerIndexAndSlot) {
  const RegCase cases[] = {
      {"first slot of the server", kCgi, 0, true},
      {"last slot of the server", kCgi, 3, true},
      {"slot of another server", kCgi, 4, false},
      {"server index -1", -1, 0, false},
      {"server index past the table", 2, 0, false},
      {"negative slot", kCgi, -1, false},
  };
  for (const RegCase &c : cases) {
    int s = -1;
    auto link = accept_link(&s);
    ASSERT_TRUE(link->send(spr_register(c.svri, c.slot, 1, 0)));
    turn(s);
    if (c.accepted) {
      header_t h;
      ASSERT_EQ(link->recv(&h, nullptr, 2000), 1) << c.what;
      EXPECT_EQ(h.msgtype, 1101) << c.what;
      EXPECT_EQ(spr[c.slot].svri, c.svri) << c.what;
      spr_close(c.slot);
    } else {
      EXPECT_TRUE(link->closed_within(2000)) << c.what << ": closed without an answer";
      EXPECT_EQ(spr[s].fd, -1) << c.what;
    }
  }
}

TEST_F(Spr, RegisterMovesTheLinkToItsSlotAndAnswersForIt) {
  int s = -1;
  auto link = accept_link(&s);
  ASSERT_EQ(s, 0);
  const int fd = spr[0].fd;
  ovev *ev = spr[0].ev;
  // The flags sent are 0x3ae0007. The slot drops only 0x2 and keeps 0x3ae0005, while the answer
  // also drops 0x1 and carries 0x3ae0004.
  ASSERT_TRUE(link->send(spr_register(kCgi, 3, 1, 0x3ae0006 | 0x1)));
  turn(0);
  header_t h;
  ASSERT_EQ(link->recv(&h, nullptr, 2000), 1);
  EXPECT_EQ(h.msgtype, 1101);
  EXPECT_EQ(h.type, TPROC_GST) << "headers made in the handler carry type 9";
  EXPECT_EQ(h.rcode, kCgi);
  EXPECT_EQ(h.svci.cd, 3);
  EXPECT_EQ(h.clid, (kNode << 21) + (0 << 14) + kMaxCindex + 3);
  EXPECT_EQ(h.svci.flags, 0x3ae0004) << "bit 0x2 and bits outside the mask never come back";
  EXPECT_EQ(spr[0].fd, -1);
  EXPECT_EQ(spr[3].fd, fd);
  EXPECT_EQ(spr[3].ev, ev) << "the event record moves with the descriptor";
  EXPECT_EQ(spr[3].status, ST_READY) << "READY once the answer is written";
  EXPECT_EQ(spr[3].svc_flags, (0x3ae0006 | 0x1) & ~0x2);
  EXPECT_EQ(_maxspri, 3);
  EXPECT_EQ(img.spr_rows[3].status, 1);
  EXPECT_EQ(img.spr_rows[3].pid, getpid());
  EXPECT_EQ(img.spr_rows[3].version, 1);
  EXPECT_EQ(svr[kCgi].status, ST_READY);
  // The next message is read through the new slot.
  ASSERT_TRUE(link->send(ovtest::spr_header(UNREGISTER, 0, 0)));
  turn(3);
  ASSERT_EQ(link->recv(&h, nullptr, 2000), 1);
  EXPECT_EQ(h.msgtype, 1105);
  EXPECT_EQ(spr[3].status, ST_UNREGISTERED);
}

TEST_F(Spr, RecordedPidIsTheKernelsNotTheClaim) {
  auto link = registered(kCgi, 1);
  EXPECT_EQ(spr[1].pid, getpid()) << "the REGISTER claimed pid 1";
}

// Both links name slot 2. Its occupant is registered, so it is closed, not moved, and the slot
// ends up holding the second link.
TEST_F(Spr, NewerRegistrationForALiveSlotClosesTheFirst) {
  auto first = registered(kCgi, 2);
  const int first_fd = spr[2].fd;
  header_t h;
  auto second = registered(kCgi, 2, &h);
  EXPECT_EQ(h.svci.cd, 2);
  EXPECT_TRUE(first->closed_within(2000)) << "the older link is closed";
  EXPECT_NE(spr[2].fd, -1);
  EXPECT_EQ(spr[2].status, ST_READY);
  (void)first_fd;
}

// An occupant that has not registered yet is moved, not closed. Its process notices nothing and
// can still register over the same connection.
TEST_F(Spr, UnregisteredOccupantMovesAside) {
  int a = -1, b = -1;
  auto idle = accept_link(&a);  // slot 0, not registered yet
  auto reg = accept_link(&b);   // slot 1
  ASSERT_TRUE(reg->send(spr_register(kCgi, 0, 1, 0)));
  turn(b);
  header_t h;
  ASSERT_EQ(reg->recv(&h, nullptr, 2000), 1);
  EXPECT_EQ(spr[0].svri, kCgi);
  int moved = -1;
  // Only two links are open and slot 0 now belongs to reg, so another open slot must hold the idle
  // link, whichever one the handler picked.
  for (int s = 0; s < spr_size; s++)
    if (s != 0 && spr[s].fd >= 0) moved = s;
  ASSERT_GE(moved, 0) << "the unregistered link was kept in another slot";
  ASSERT_TRUE(idle->send(spr_register(kCgi, 2, 1, 0)));
  turn(moved);
  ASSERT_EQ(idle->recv(&h, nullptr, 2000), 1) << "it still registers through its new slot";
  EXPECT_EQ(h.svci.cd, 2);
}

// The target is 8, where kApp's further slots start, plus the connection index, plus one block for
// each process before the base slot. kApp's base slots are 4 and 5, and a block is SvrCPC wide, or
// twice that with type 1. Base 5 with connection 2 gives 8 + 2 + 3 = 13, or 16 with type 1, which
// is out of range.
TEST_F(Spr, CpcTargets) {
  struct Row {
    int svrcpc, type, base, c, want;
  } rows[] = {
      {3, 0, 5, 2, 8 + 2 + 3 * 1},  // second process slot, last connection
      {3, 0, 4, 1, 8 + 1},
      {3, 1, 4, 2, 8 + 2},          // doubled blocks
      {3, 0, 5, 3, -1},             // connection index past SvrCPC - 1
      {3, 0, 5, 0, -1},             // connection 0 is the REGISTER link itself
      {3, 0, 6, 1, -1},             // base slot outside the server
      {1, 0, 4, 1, -1},             // SvrCPC 1 takes no further connections
      {3, 1, 5, 2, -1},             // 8 + 2 + 6 lies past the table
  };
  for (const Row &r : rows) {
    img.svrs[kApp].svrcpc = r.svrcpc;
    img.svrs[kApp].svrcpc_type = r.type;
    EXPECT_EQ(spr_cpc_target(kApp, r.base, r.c), r.want)
        << "svrcpc " << r.svrcpc << " type " << r.type << " base " << r.base << " c " << r.c;
  }
}

// One message takes the link to slot 13, which is 8 + 2 + 3 for base slot 5 and connection 2. Here
// rcode returns that slot, whereas in the answer to REGISTER it returns the server index.
TEST_F(Spr, CpcLinkGoesStraightToReady) {
  int s = -1;
  auto link = accept_link(&s);
  ASSERT_TRUE(link->send(spr_register_cpc(kApp, 5, 2, 1)));
  turn(s);
  header_t h;
  ASSERT_EQ(link->recv(&h, nullptr, 2000), 1);
  EXPECT_EQ(h.msgtype, 1135);
  EXPECT_EQ(h.rcode, 13);
  EXPECT_EQ(h.clid, (kNode << 21) + kMaxCindex + 13);
  EXPECT_EQ(spr[13].status, ST_READY);
  EXPECT_EQ(spr[13].svri, kApp);
  EXPECT_EQ(spr[13].pid, getpid());
  EXPECT_EQ(img.spr_rows[13].status, 1);
}

// A refused CPC registration is answered and the link stays open in slot s, unlike a refused
// REGISTER, which closes it. The turns up to the final registration therefore keep using s.
TEST_F(Spr, CpcRefusedThenNonRegistrationAnswered2101) {
  int s = -1;
  auto link = accept_link(&s);
  ASSERT_TRUE(link->send(spr_register_cpc(kCgi, 0, 1, 1)));  // SvrCPC 1
  turn(s);
  header_t h;
  ASSERT_EQ(link->recv(&h, nullptr, 2000), 1);
  EXPECT_EQ(h.msgtype, 2135);
  EXPECT_EQ(spr[s].svri, -1) << "the link stays unregistered";
  ASSERT_TRUE(link->send(ovtest::spr_header(CLIENT_RETURN, 0, 0)));
  turn(s);
  ASSERT_EQ(link->recv(&h, nullptr, 2000), 1);
  EXPECT_EQ(h.msgtype, 2101);
  EXPECT_EQ(h.rcode, 101);
  ASSERT_TRUE(link->send(spr_register(kCgi, 1, 1, 0)));
  turn(s);
  ASSERT_EQ(link->recv(&h, nullptr, 2000), 1) << "it may still register";
  EXPECT_EQ(h.msgtype, 1101);
}

TEST_F(Spr, CpcServerIndexOutsideTheTableIsRefused) {
  int s = -1;
  auto link = accept_link(&s);
  ASSERT_TRUE(link->send(spr_register_cpc(7, 0, 1, 1)));
  turn(s);
  header_t h;
  ASSERT_EQ(link->recv(&h, nullptr, 2000), 1);
  EXPECT_EQ(h.msgtype, 2135);
}

// UNREGISTER clears the shared row but keeps the connection and its slot, so the same link can
// register for slot 0 again and is given that slot's clid.
TEST_F(Spr, UnregisterAndRegisterAgain) {
  auto link = registered(kCgi, 0);
  header_t h;
  ASSERT_TRUE(link->send(ovtest::spr_header(UNREGISTER, 0, 0)));
  turn(0);
  ASSERT_EQ(link->recv(&h, nullptr, 2000), 1);
  EXPECT_EQ(h.msgtype, 1105);
  EXPECT_EQ(img.spr_rows[0].status, 0);
  ASSERT_TRUE(link->send(spr_register(kCgi, 0, 1, 0)));
  turn(0);
  ASSERT_EQ(link->recv(&h, nullptr, 2000), 1);
  EXPECT_EQ(h.msgtype, 1101);
  EXPECT_EQ(h.clid, (kNode << 21) + kMaxCindex);
  EXPECT_EQ(spr[0].status, ST_READY);
  // A REGISTER on a slot that is not UNREGISTERED closes it.
  ASSERT_TRUE(link->send(spr_register(kCgi, 0, 1, 0)));
  turn(0);
  EXPECT_TRUE(link->closed_within(2000));
}

TEST_F(Spr, LastProcessEndingPutsServerInRebootWait) {
  auto a = registered(kCgi, 0);
  auto b = registered(kCgi, 1);
  header_t bye = ovtest::spr_header(UNREGISTER, 0, 0);
  // With bit 0x2 set, the UNREGISTER of the server's last live process moves the server to
  // REBOOT_WAIT, in svr and in the shared row alike. One process that is still registered is
  // enough to keep it READY.
  bye.svci.flags = 0x2;
  header_t h;
  ASSERT_TRUE(a->send(bye));
  turn(0);
  ASSERT_EQ(a->recv(&h, nullptr, 2000), 1);
  EXPECT_EQ(svr[kCgi].status, ST_READY) << "another process is still live";
  ASSERT_TRUE(b->send(bye));
  turn(1);
  ASSERT_EQ(b->recv(&h, nullptr, 2000), 1);
  EXPECT_EQ(svr[kCgi].status, OVST_REBOOT_WAIT);
  EXPECT_EQ(img.svr_rows[kCgi].status, OVST_REBOOT_WAIT);
  ASSERT_TRUE(b->send(bye));
  turn(1);
  // Silence is the expected result, so the wait is 300 and not the 2000 allowed for an answer that
  // must come.
  EXPECT_EQ(b->recv(&h, nullptr, 300), -1) << "a second one on the unregistered slot is dropped unanswered";
  auto c = registered(kCgi, 2);
  EXPECT_EQ(svr[kCgi].status, ST_READY) << "a new registration leaves REBOOT_WAIT";
}

// Real processes connect here, since the kernel is asked who is at the other end. The test runs as
// root, so uid 0 counts as the same user and 65534 does not.
TEST(SprPeer, OnlyTheNodesUserOrRootIsAccepted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  char dir[] = "/tmp/ovsprpeerXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // mkdtemp opens the directory to its owner alone. Without the wider modes here and on the
  // socket, the child with uid 65534 could not connect and the peer check would not be reached.
  chmod(dir, 0777);
  const std::string path = std::string(dir) + "/kivd000";
  ov_sockaddr_t sa;
  const int lfd = _tproc_listen(path.c_str(), 4, 0, 0, &sa);
  ASSERT_GE(lfd, 0);
  chmod(path.c_str(), 0777);
  struct Case {
    uid_t uid;
    int same;
  } cases[] = {{0, 1}, {65534, 0}};
  for (const Case &c : cases) {
    const pid_t child = fork();
    if (child == 0) {
      if (c.uid != 0 && setuid(c.uid) != 0) _exit(2);
      ovtest::SprLink l;
      if (!l.connect_to(path.c_str())) _exit(3);
      // The child stays connected until the parent closes its end, so it is still alive while the
      // kernel is asked about it.
      l.closed_within(5000);
      _exit(0);
    }
    const int fd = _tproc_accept(lfd);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ov_peer_same_user(fd), c.same) << "peer uid " << c.uid;
    EXPECT_EQ(ov_peer_pid(fd), child) << "the kernel names the connecting process";
    // Closing comes before waitpid because it lets the child go; the other way round the parent
    // would sit until the child's 5000 ran out.
    close(fd);
    int st = 0;
    waitpid(child, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
  }
  close(lfd);
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace sprtest
