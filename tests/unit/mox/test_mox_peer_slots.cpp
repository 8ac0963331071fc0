// The manager's peer table when it runs full: which connections give up their slot for a new
// one, and when new connections must wait in the socket backlog instead of being refused.
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "test_mox_admin_fixture.h"

namespace {

class PeerSlots : public admtest::AdminFixture {
 protected:
  // The peer's ends of the connections the table holds, by manager slot (-1: closed by the test).
  std::vector<int> ends;

  int connect_one() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const int slot = tproc_add(sv[0], -1, -1, -1, -1);
    if (slot < 0) {
      close(sv[1]);
      return -1;
    }
    if ((int)ends.size() <= slot) ends.resize((size_t)slot + 1, -1);
    ends[(size_t)slot] = sv[1];
    return slot;
  }
  void TearDown() override {
    for (int fd : ends)
      if (fd >= 0) close(fd);
    AdminFixture::TearDown();
  }
  void release_all() {
    for (int i = 0; i <= mox_tproc_maxi; ++i)
      if (tproc[i].fd >= 0) {
        tproc[i].type = -1;
        tproc[i].status = 0;
        tproc_del(i);
      }
    for (int &fd : ends)
      if (fd >= 0) close(fd), fd = -1;
  }
  int used() {
    int n = 0;
    for (int i = 0; i < tproc_size; ++i) n += tproc[i].fd >= 0;
    return n;
  }
};

TEST_F(PeerSlots, WhoGivesUpASlotWhenTheTableIsFull) {
  const time_t t0 = 1000000;
  struct Case {
    const char *name;
    void (*make)(int slot, int &end);  // turns a fresh connection into the kind under test
    time_t later;                      // seconds after the accepts when a slot is sought
    bool accept_now;                   // a new connection may be taken at once
    bool freed;                        // the connections of this kind lost their slots
  } cases[] = {
      {"registered, quiet for long", [](int s, int &) { tproc[s].type = TPROC_ADM, tproc[s].status = 1; },
       10 * MOX_REGISTER_WAIT, true, false},
      {"said goodbye, nothing to send", [](int s, int &) { tproc[s].type = TPROC_ADM, tproc[s].status = 5; }, 0,
       true, true},
      {"not registered, within the wait", [](int, int &) {}, MOX_REGISTER_WAIT, false, false},
      {"not registered, peer closed", [](int, int &e) { close(e), e = -1; }, 0, true, true},
      {"not registered, past the wait", [](int, int &) {}, MOX_REGISTER_WAIT + 1, true, true},
      {"half a header, past the wait", [](int, int &e) { EXPECT_EQ(write(e, "ab", 2), 2); }, MOX_REGISTER_WAIT + 1,
       true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    mox_now = t0;
    for (int k = 0; k < tproc_size; ++k) {
      const int slot = connect_one();
      ASSERT_GE(slot, 0) << "the table holds Kiv + MaxSprs + 20 connections";
      c.make(slot, ends[(size_t)slot]);
    }
    mox_now = t0 + c.later;
    EXPECT_EQ(tproc_accept_ready(), c.accept_now);
    EXPECT_EQ(used(), c.freed ? 0 : tproc_size);
    EXPECT_EQ(connect_one() >= 0, c.freed) << "a new connection gets a slot only when one was freed";
    release_all();
  }
}

}  // namespace
