// fenrod's peer table: messages read in pieces without waiting, lengths refused before the body,
// slots of peers without a login given back, and the wait an address earns by failing logins.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ovipc.h"
#include "ovmem.h"
#include "rac.h"

namespace {

// A clean daemon state: no children, an empty peer table.
struct Table : ::testing::Test {
  void SetUp() override {
    FD_ZERO(&rac.set);
    rac.maxfd = -1;
    rac.anonymous = false;
    rac.wait_seconds = 60;
    for (rac_child_t &c : rac.child) c = {"x", false, -1, -1, -1};
    for (rnode_t &p : rac.peers) p = rnode_t{};
    rac_login_reset();
  }
  void TearDown() override {
    for (int i = 0; i < RAC_MAX_PEERS; ++i) rnode_close(i);
    for (int fd : others) close(fd);
  }
  // A peer slot on one end of a socket pair; the test writes on the other end.
  int open_pair(bool trusted, int64_t now_ms, int *far) {
    int sp[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
    others.push_back(sp[1]);
    *far = sp[1];
    return rac_peer_open(sp[0], trusted, now_ms);
  }
  std::vector<int> others;
};

constexpr int BODY_SIZE = INT32_MIN;  // the length word says the body's own size

std::string wire(int msgtype, const std::string &body, int magic = OV_MAGIC, int len = BODY_SIZE) {
  header_t h{};
  h.magic = magic;
  h.msgtype = msgtype;
  h.svci.len = h.asize = len == BODY_SIZE ? (int)body.size() : len;
  _ovhton_header(&h, &h);
  return std::string(reinterpret_cast<const char *>(&h), sizeof h) + body;
}

void put(int fd, const std::string &bytes) { ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }

TEST_F(Table, AMessageInPiecesIsReadWithoutWaiting) {
  int far = -1;
  const int peer = open_pair(true, 100, &far);
  ASSERT_GE(peer, 0);
  const std::string m = wire(208, std::string("stenk -v") + '\0');
  header_t *hp = nullptr;
  // Nothing yet, then a header cut in two, then a body cut in two: never a wait, never a message
  // before the last byte.
  EXPECT_EQ(rac_peer_read(peer, &hp), 0);
  size_t sent = 0;
  for (size_t cut : {size_t(10), sizeof(header_t), sizeof(header_t) + 3}) {
    put(far, m.substr(sent, cut - sent));
    sent = cut;
    EXPECT_EQ(rac_peer_read(peer, &hp), 0) << "after " << cut << " bytes";
    EXPECT_EQ(hp, nullptr);
  }
  put(far, m.substr(sizeof(header_t) + 3));
  ASSERT_EQ(rac_peer_read(peer, &hp), 1);
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(hp->msgtype, 208);
  EXPECT_EQ(hp->svci.len, 9);
  EXPECT_STREQ(reinterpret_cast<char *>(hp + 1), "stenk -v");
  OVMEM_FREE(hp);
  // The next message starts from nothing.
  put(far, wire(209, "x"));
  ASSERT_EQ(rac_peer_read(peer, &hp), 1);
  EXPECT_EQ(hp->msgtype, 209);
  OVMEM_FREE(hp);
}

TEST_F(Table, HeadersThatCannotBeTakenCloseThePeer) {
  struct Case {
    const char *name;
    bool trusted;
    std::string bytes;
    int result;
  };
  const Case cases[] = {
      {"bad magic", true, wire(208, "x", 1234), -1},
      {"negative length", true, wire(208, "", OV_MAGIC, -5), -1},
      {"length past the message bound", true, wire(208, "", OV_MAGIC, OVPROCMSG_MAX_BODY + 1), -1},
      {"long body before a login", false, wire(220, "", OV_MAGIC, RAC_LOGIN_BODY_MAX + 1), -1},
      {"login-sized body before a login", false, wire(220, "", OV_MAGIC, RAC_LOGIN_BODY_MAX), 0},
      {"long body of a trusted peer", true, wire(210, "", OV_MAGIC, RAC_LOGIN_BODY_MAX + 1), 0},
  };
  for (const Case &c : cases) {
    int far = -1;
    const int peer = open_pair(c.trusted, 100, &far);
    ASSERT_GE(peer, 0) << c.name;
    put(far, c.bytes);
    header_t *hp = nullptr;
    EXPECT_EQ(rac_peer_read(peer, &hp), c.result) << c.name;
    EXPECT_EQ(hp, nullptr) << c.name;
    rnode_close(peer);
  }
  int far = -1;
  const int peer = open_pair(true, 100, &far);
  close(far);
  others.pop_back();
  header_t *hp = nullptr;
  EXPECT_EQ(rac_peer_read(peer, &hp), -1) << "a closed peer";
}

TEST_F(Table, PeersWithoutALoginGiveTheirSlotsBack) {
  int far = -1;
  // The table full of peers that never log in, one trusted among them.
  const int trusted = open_pair(true, 100000, &far);
  for (int i = 1; i < RAC_MAX_PEERS; ++i) ASSERT_GE(open_pair(false, 100000 + i, &far), 0);
  // A newcomer takes the slot of the one waiting longest for its login.
  const int oldest = 1;
  const int fresh = open_pair(false, 100999, &far);
  EXPECT_EQ(fresh, oldest);
  // Within the grace nothing goes, counted from each accept's own millisecond (one accepted late
  // in a second still gets the whole grace); past it every peer without a login does, the
  // trusted one stays.
  rac_peer_sweep(100000 + RAC_LOGIN_GRACE * 1000);
  int open = 0;
  for (const rnode_t &p : rac.peers) open += p.fd >= 0;
  EXPECT_EQ(open, RAC_MAX_PEERS);
  rac_peer_sweep(100999 + RAC_LOGIN_GRACE * 1000);
  open = 0;
  for (const rnode_t &p : rac.peers) open += p.fd >= 0;
  EXPECT_EQ(open, 1);
  EXPECT_GE(rac.peers[trusted].fd, 0);
  // A table full of trusted peers refuses the newcomer.
  for (int i = 1; i < RAC_MAX_PEERS; ++i) ASSERT_GE(open_pair(true, 300000, &far), 0);
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  EXPECT_EQ(rac_peer_open(sp[0], false, 300000), -1);
  close(sp[0]);
  close(sp[1]);
}

TEST_F(Table, AMessageLeftIncompleteIsGivenUp) {
  int far = -1;
  const int peer = open_pair(true, 100, &far);
  put(far, wire(208, "abc").substr(0, 20));
  header_t *hp = nullptr;
  ASSERT_EQ(rac_peer_read(peer, &hp), 0);
  rac_peer_sweep(rac_now_ms() + rac.wait_seconds * 1000 - 1000);
  EXPECT_GE(rac.peers[peer].fd, 0) << "within the wait limit";
  rac_peer_sweep(rac_now_ms() + rac.wait_seconds * 1000 + 1000);
  EXPECT_EQ(rac.peers[peer].fd, -1) << "past the wait limit";
}

// Failed logins from one address: free tries, then a wait that doubles up to its bound; a success
// forgets them; another address is not touched. Each wait lasts its whole seconds from the failure
// that earned it, also when that failure came late in a second.
TEST(RacLogin, FailuresEarnAGrowingWait) {
  rac_login_reset();
  const int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(l, 4), 0);
  socklen_t al = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr *>(&a), &al);
  const int c = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  const int s = accept(l, nullptr, nullptr);
  ASSERT_GE(s, 0);
  struct Step {
    bool ok;
    int wait_after;
  };
  const Step steps[] = {{false, 0}, {false, 0}, {false, 0}, {false, 1}, {false, 2}, {false, 4}, {false, 8},
                        {false, 16}, {false, 32}, {false, 60}, {false, 60}, {true, 0}, {false, 0}};
  int64_t now = 1000999;  // milliseconds, the last one of a second
  for (const Step &st : steps) {
    EXPECT_EQ(rac_login_wait(s, now), 0) << "step at " << now;
    EXPECT_EQ(rac_login_result(s, st.ok, now), st.wait_after) << "step at " << now;
    const int64_t wait_ms = st.wait_after * 1000LL;
    if (st.wait_after > 0) {
      EXPECT_EQ(rac_login_wait(s, now), wait_ms) << "step at " << now;
      EXPECT_EQ(rac_login_wait(s, now + 1), wait_ms - 1) << "the next second has begun; step at " << now;
      EXPECT_EQ(rac_login_wait(s, now + wait_ms - 1), 1) << "step at " << now;
    }
    EXPECT_EQ(rac_login_wait(s, now + wait_ms), 0) << "the wait is over; step at " << now;
    now += wait_ms + 1000;
  }
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  EXPECT_EQ(rac_login_wait(sp[0], now), 0) << "a peer without an address";
  close(sp[0]);
  close(sp[1]);
  close(s);
  close(c);
  close(l);
  rac_login_reset();
}

}  // namespace
