// Manager-to-manager links: framing in node byte order (header converted once however many
// attempts a write takes), reading into the first or an enlarged buffer, refusal of broken
// headers, and the registration of an accepted link with its checks and tie-break.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mox.h"
#include "mox_node.h"
#include "ovconfig.h"
#include "ovmem.h"
#include "ovmsg.h"
#include "test_ovlog_util.h"

namespace {

// Exercises the links between nodes by calling the manager's functions directly on real sockets,
// so a test decides itself when a read, a write or a deadline check happens. The fixture points
// the shared configuration at its own records and builds a table where this node is 0, the domain
// id is 7 and accepted, still unregistered connections sit in slots from 2 up. A test hands one
// socket end to a slot, then plays the remote node on the other end or inspects the slot's fields.
// Time is the global mox_now, which tests move, or backdate slot times against. Headers from
// wire_header are in network order, ready for the socket; those from message are in host order, as
// the manager's functions take them.
header_t wire_header(int msgtype, int type, int len, int flags) {
  header_t h{};
  h.magic = OV_MAGIC;
  h.type = type;
  h.msgtype = msgtype;
  h.svci.len = len;
  h.asize = len;
  h.svci.flags = flags;
  _ovhton_header(&h, &h);
  return h;
}

// The result is heap memory that somebody must free: a send or enqueue that returns 1 takes it
// over, while a refused enqueue, node_dispatch and the message handlers leave it with the caller.
// Body byte k holds k * 7 modulo 256, so byte 37 is 259 - 256 = 3; a lost or shifted byte shows up
// as a wrong value.
header_t *message(int msgtype, int rcode, int len) {
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(sizeof(header_t) + (size_t)len, "test", OVMEM_HEADER));
  std::memset(hp, 0, sizeof(header_t));
  hp->magic = OV_MAGIC;
  hp->msgtype = msgtype;
  hp->rcode = rcode;
  hp->svci.len = len;
  hp->asize = len;
  for (int k = 0; k < len; ++k) reinterpret_cast<unsigned char *>(hp + 1)[k] = (unsigned char)(k * 7);
  return hp;
}

std::string read_all_available(int fd) {
  // Without O_NONBLOCK the loop below would hang once the socket is drained; with it the last read
  // fails and ends the loop. End of file ends it as well. The flag stays set on the descriptor
  // afterwards.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, (size_t)n);
  }
  return out;
}

class NodeLink : public ::testing::Test {
 protected:
  void SetUp() override {
    mox_now = time(nullptr);
    sys_ = system_info_t{};
    sys_.node_count = 2;
    std::memset(ns_, 0, sizeof ns_);
    ns_[0].ip = ns_[1].ip = inet_addr("127.0.0.1");
    // The whole structure is saved before its pointers are replaced, because sys_ and ns_ die with
    // the fixture and must not stay reachable through the global.
    saved_ = _shmc;
    _shmc.sysinfo = &sys_;
    _shmc.node_sysinfo = ns_;
    ASSERT_EQ(init_node_table(2, 0, 7, 1), 1);
  }
  void TearDown() override {
    mox_node_end();
    free_node_table();
    _shmc = saved_;
    for (int fd : fds_) close(fd);
  }
  // A connected pair; a is non-blocking.
  // The outputs are -1 until made, so a caller that goes on after a failed assertion here holds
  // no indeterminate descriptor; callers wrap these in ASSERT_NO_FATAL_FAILURE.
  void pair(int &a, int &b) {
    a = b = -1;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    a = sv[0];
    b = sv[1];
    // Only the far end is recorded for closing in TearDown. The near end goes to a slot, which
    // closes it itself; closing it here too could hit a descriptor number that has been reused.
    fds_.push_back(b);
  }
  // An accepted loopback TCP connection (server side) and its client side.
  void tcp_pair(int &server, int &client, const char *client_addr = "127.0.0.1") {
    server = client = -1;
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    // The port stays 0, so the kernel picks a free one, and getsockname below reads it back for
    // the connect.
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = inet_addr("127.0.0.1");
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(l, 4), 0);
    socklen_t len = sizeof sa;
    getsockname(l, reinterpret_cast<sockaddr *>(&sa), &len);
    client = socket(AF_INET, SOCK_STREAM, 0);
    fds_.push_back(client);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr(client_addr);
    ASSERT_EQ(bind(client, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
    // This completes before accept is called, since the kernel finishes the handshake for a socket
    // in the listen backlog; a single thread can therefore play both sides.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    server = accept(l, nullptr, nullptr);
    close(l);
    // Bounds the wait for a reply to two seconds, so a missing answer becomes a failed recv
    // instead of a hanging test.
    timeval tv{2, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  system_info_t sys_{};
  node_sysinfo_t ns_[2];
  shm_config_t saved_{};
  std::vector<int> fds_;
};

TEST_F(NodeLink, HeaderIsConvertedOnceAcrossPartialWrites) {
  int a, b;
  ASSERT_NO_FATAL_FAILURE(pair(a, b));
  // A small send buffer keeps the 300000-byte body from leaving in one write, which is what makes
  // the stored header live through several attempts.
  int small = 4096;
  setsockopt(a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ASSERT_EQ(make_node_ready(1, a, NODE_ST_UP), 1);
  const int len = 300000;
  // The four bytes of this rcode all differ, so on a little-endian host a second conversion would
  // restore the host value and be noticed.
  header_t *hp = message(NODE_CFGADD, 0x01020304, len);
  hp->svci.flags = 5;
  hp->etc = 3;
  // From here on the slot owns the message: it is reachable as whp until its last byte is written,
  // and then whp becomes null.
  ASSERT_EQ(ready_for_send_to_node(1, hp), 1);
  std::string got;
  int attempts = 0;
  // The cap on attempts turns a write that never advances into a failure instead of an endless
  // loop.
  while (mox_node_tab[1].whp != nullptr && attempts < 10000) {
    const header_t *st = mox_node_tab[1].whp;
    // Between attempts: converted once (rcode in node order), the writer's fields in host order.
    EXPECT_EQ(st->rcode, (int32_t)htonl(0x01020304)) << "stored header must be converted exactly once";
    EXPECT_EQ(st->svci.len, len);
    EXPECT_EQ(st->etc, 3);
    EXPECT_TRUE(st->svci.flags & NODE_HDR_CONVERTED);
    // Draining the far end first makes room in the socket, so the reply_to_node call that follows
    // can carry on with the remainder.
    got += read_all_available(b);
    reply_to_node(1);
    attempts++;
  }
  got += read_all_available(b);
  EXPECT_GT(attempts, 1) << "the write should have taken several attempts";
  ASSERT_EQ(got.size(), sizeof(header_t) + (size_t)len);
  header_t h;
  std::memcpy(&h, got.data(), sizeof h);
  _ovntoh_header(&h, &h);
  EXPECT_EQ(h.magic, OV_MAGIC);
  EXPECT_EQ(h.msgtype, NODE_CFGADD);
  EXPECT_EQ(h.rcode, 0x01020304);
  EXPECT_EQ(h.svci.len, len);
  EXPECT_EQ(h.svci.flags, 5) << "the converted mark never travels";
  EXPECT_EQ(h.etc, 3);
  // Checks 301 samples, from byte 0 to byte 299100. The step is odd, so successive samples fall on
  // different places of the 256-byte pattern.
  for (int k = 0; k < len; k += 997)
    ASSERT_EQ((unsigned char)got[sizeof(header_t) + (size_t)k], (unsigned char)(k * 7)) << "body byte " << k;
}

TEST_F(NodeLink, ReadsIntoFirstOrEnlargedBuffer) {
  struct Case {
    int len;
    // Room for the body that the finished buffer must report. It does not go below 904: bodies of
    // 0, 900 and 904 bytes stay in the first buffer, and 2000 bytes need one enlarged to exactly
    // that size.
    int asize;
  } cases[] = {{0, 904}, {900, 904}, {904, 904}, {2000, 2000}};
  for (const Case &c : cases) {
    int a, b;
    ASSERT_NO_FATAL_FAILURE(pair(a, b));
    ASSERT_EQ(make_node_ready(1, a, NODE_ST_UP), 1);
    header_t h = wire_header(NODE_SVC_ENTRY, 1, c.len, 0);
    std::string bytes(reinterpret_cast<char *>(&h), sizeof h);
    bytes.append((size_t)c.len, 'x');
    // In two pieces: the read resumes where it stopped.
    const size_t cut = 50;
    ASSERT_EQ(write(b, bytes.data(), cut), (ssize_t)cut);
    // The read returns 1 while the message is incomplete, 2 once header and body are there, 0 at
    // end of file and -1 for a header it refuses.
    EXPECT_EQ(read_nodemsg_async(1), 1) << "len " << c.len;
    ASSERT_EQ(write(b, bytes.data() + cut, bytes.size() - cut), (ssize_t)(bytes.size() - cut));
    ASSERT_EQ(read_nodemsg_async(1), 2) << "len " << c.len;
    header_t *got = mox_node_tab[1].rhp;
    EXPECT_EQ(got->msgtype, NODE_SVC_ENTRY);
    EXPECT_EQ(got->svci.len, c.len);
    EXPECT_EQ(got->asize, c.asize) << "len " << c.len;
    // An empty body has no last byte to look at.
    if (c.len > 0) {
      EXPECT_EQ(reinterpret_cast<char *>(got + 1)[c.len - 1], 'x');
    }
    OVMEM_FREE(got);
    // The test has freed the buffer itself, so the slot must forget it and its byte count before
    // node_close runs and the next case uses the slot.
    mox_node_tab[1].rhp = nullptr;
    mox_node_tab[1].rlength = 0;
    node_close(1);
  }
}

TEST_F(NodeLink, BrokenHeadersAreRefused) {
  struct Case {
    const char *what;
    int magic;
    int len;
  } cases[] = {
      {"magic not 9999", 1234, 0},
      {"negative body length", OV_MAGIC, -1},
      {"body far beyond any node message", OV_MAGIC, node_body_max + 1},
  };
  for (const Case &c : cases) {
    int a, b;
    ASSERT_NO_FATAL_FAILURE(pair(a, b));
    ASSERT_EQ(make_node_ready(1, a, NODE_ST_UP), 1);
    header_t h = wire_header(NODE_SVC_ENTRY, 1, c.len, 0);
    // Overwrites the magic that wire_header always sets to OV_MAGIC, already in network order
    // because the header has been converted by now.
    h.magic = (int32_t)htonl((uint32_t)c.magic);
    // Only the header is sent, so the refusal has to come from the header alone, without waiting
    // for any body.
    ASSERT_EQ(write(b, &h, sizeof h), (ssize_t)sizeof h);
    EXPECT_EQ(read_nodemsg_async(1), -1) << c.what;
    EXPECT_EQ(mox_node_tab[1].rhp, nullptr) << c.what;
    node_close(1);
  }
}

TEST_F(NodeLink, EndOfFileIsReported) {
  int a, b;
  ASSERT_NO_FATAL_FAILURE(pair(a, b));
  ASSERT_EQ(make_node_ready(1, a, NODE_ST_UP), 1);
  // Closing just the sending direction gives the other side its end of file, while b stays a valid
  // descriptor for TearDown to close.
  shutdown(b, SHUT_WR);
  EXPECT_EQ(read_nodemsg_async(1), 0);
}

TEST_F(NodeLink, CountsBeyondTheBodyAreRefused) {
  header_t *hp = message(NODE_SVC_TABLE, 0, 24);
  hp->etc = 2;  // two entries announced, one carried
  EXPECT_EQ(node_svcreg2_msg(1, hp), -1);
  hp->msgtype = NODE_SVC_ENTRY;
  // Three names need 3 * 16 = 48 bytes, twice what the body holds.
  hp->svci.cd = 3;  // three 16-byte names announced in 24 bytes
  EXPECT_EQ(node_svcreg_msg(hp), -1);
  // A negative count gives a negative size, which would pass a check against the upper limit
  // alone.
  hp->svci.cd = -1;
  EXPECT_EQ(node_svcreg_msg(hp), -1);
  OVMEM_FREE(hp);
}

// One registration of an accepted link: the outcome on both sides.
struct RegCase {
  const char *what;
  int my_no;
  int sender;
  // Domain id the sender claims; it travels in the flags field of the NODE_REGISTER header, as the
  // node number does in type.
  int domain;
  const char *from;
  int own_state;     // this node's link to the sender before, 0 none
  int own_age;       // seconds since this node's NODE_REGISTER
  bool accepted;     // the incoming link becomes the sender's link
};

TEST_F(NodeLink, RegistrationOfAcceptedLinks) {
  // The first row is the baseline, and the next four each change one thing that must get the link
  // refused. In the ties both nodes have called each other: node 0 drops its own attempt in favour
  // of node 1's call, and node 1 keeps its own against node 0's. The last row repeats the second
  // tie with an attempt 61 seconds old, which no longer wins.
  const RegCase cases[] = {
      {"valid", 0, 1, 7, "127.0.0.1", 0, 0, true},
      {"foreign domain id", 0, 1, 8, "127.0.0.1", 0, 0, false},
      {"own node number", 0, 0, 7, "127.0.0.1", 0, 0, false},
      {"node number outside the domain", 0, 2, 7, "127.0.0.1", 0, 0, false},
      {"address not configured for that node", 0, 1, 7, "127.0.0.2", 0, 0, false},
      {"tie: lower node gives up its own link", 0, 1, 7, "127.0.0.1", NODE_ST_REG_SENT, 1, true},
      {"tie: higher node keeps its own link", 1, 0, 7, "127.0.0.1", NODE_ST_REG_SENT, 1, false},
      {"own attempt too old to win", 1, 0, 7, "127.0.0.1", NODE_ST_REG_SENT, 61, true},
  };
  for (const RegCase &c : cases) {
    // Rebuilt for every case, because this node's own number is part of the table and differs
    // between the rows.
    ASSERT_EQ(init_node_table(2, c.my_no, 7, 1), 1);
    int own_peer = -1;
    if (c.own_state != 0) {
      int a;
      ASSERT_NO_FATAL_FAILURE(pair(a, own_peer));
      make_node_ready(c.sender, a, c.own_state);
      // Backdates the moment this node sent its own NODE_REGISTER; the tie-break weighs its age
      // against mox_now.
      mox_node_tab[c.sender].rtime = mox_now - c.own_age;
    }
    int server = -1, client = -1;
    ASSERT_NO_FATAL_FAILURE(tcp_pair(server, client, c.from)) << c.what;
    // Slots 0 and 1 belong to the two configured nodes, so an accepted connection must land at 2
    // or above until it has registered.
    const int spare = node_add(server, -1);
    ASSERT_GE(spare, 2) << c.what;
    EXPECT_EQ(mox_node_tab[spare].status, NODE_ST_ACCEPTED);
    header_t *hp = message(NODE_REGISTER, 0, 0);
    hp->type = c.sender;
    hp->svci.flags = c.domain;
    node_dispatch(spare, hp);
    OVMEM_FREE(hp);
    // Holds for both outcomes: an accepted link moves to the sender's own slot, and a refused one
    // is closed.
    EXPECT_EQ(mox_node_tab[spare].fd, -1) << c.what << ": the spare slot is freed";
    header_t reply;
    // Waits for a whole header. A result of 0 means the manager closed the connection, and -1 that
    // the two-second limit ran out.
    const ssize_t n = recv(client, &reply, sizeof reply, MSG_WAITALL);
    if (c.accepted) {
      ASSERT_EQ(n, (ssize_t)sizeof reply) << c.what;
      _ovntoh_header(&reply, &reply);
      EXPECT_EQ(reply.msgtype, 1201) << c.what;
      EXPECT_EQ(reply.type, c.my_no) << c.what;
      EXPECT_EQ(mox_node_tab[c.sender].status, NODE_ST_UP) << c.what;
      if (own_peer >= 0) {
        char x;
        EXPECT_EQ(read(own_peer, &x, 1), 0) << c.what << ": this node's own link is closed";
      }
    } else {
      EXPECT_EQ(n, 0) << c.what << ": closed without an answer";
      if (c.own_state != 0) {
        EXPECT_EQ(mox_node_tab[c.sender].status, c.own_state) << c.what << ": own link kept";
      }
    }
    mox_node_end();
  }
}

// Unlike enqueue_node_q, which stores messages for an absent node, send_to_node_nodata neither
// sends nor queues when the slot has no link.
TEST_F(NodeLink, SendingToAClosedLinkDropsTheMessage) {
  EXPECT_EQ(send_to_node_nodata(1, NODE_LIVE, 0, 0, 0), -1);
  EXPECT_EQ(mox_node_tab[1].q.count, 0);
}

// A node that stays away must not take the manager's memory: its queue stops at the bound, warns
// once per episode of refusals, and is freed when another node declares it dead.
TEST_F(NodeLink, QueueForAnAbsentNodeIsBoundedAndFreedWhenItIsDeclaredDead) {
  constexpr int BIG = 1 << 20;
  // Offers messages of 1 MiB each and counts those taken. The queue owns a message only when the
  // call returns 1; a refused one is freed here. The captured output is returned so that the
  // warnings can be counted.
  auto flood = [&](int tries, int &accepted) {
    return ovtest::capture_stdout([&] {
      for (int k = 0; k < tries; ++k) {
        header_t *hp = message(NODE_CFGADD, k, BIG);
        if (enqueue_node_q(1, hp) == 1)
          accepted++;
        else
          OVMEM_FREE(hp);
      }
    });
  };
  int accepted = 0;
  std::string out = flood(100, accepted);
  const node_t &s = mox_node_tab[1];
  EXPECT_LT(accepted, 100) << "the queue of an absent node is bounded";
  EXPECT_EQ(s.q.count, accepted);
  EXPECT_LE(s.q.bytes, NODE_QUEUE_LIMIT.max_bytes) << "queued bytes stay within the documented bound";
  // A message is refused when it no longer fits, so the room left over must be smaller than one
  // message of BIG plus its header.
  EXPECT_GT(s.q.bytes, NODE_QUEUE_LIMIT.max_bytes - (BIG + OVMSG_HDR_SIZE)) << "the bound is used, not undercut";
  const size_t first = out.find("[MOX-00200]");
  // Must hold before the next search: npos + 1 wraps to 0, and the search would start over from
  // the beginning.
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("[MOX-00200]", first + 1), std::string::npos) << "one warning per episode: " << out;

  // Another node reports this one dead: nothing queued for it can ever go out.
  header_t dead{};
  dead.msgtype = NODE_DEAD_NOTICE;
  // In a dead notice rcode carries the number of the node that died, not that of the sender.
  dead.rcode = 1;
  ovtest::capture_stdout([&] { EXPECT_EQ(node_dead_notify_msg(&dead), 1); });
  EXPECT_EQ(s.q.count, 0);
  EXPECT_EQ(s.q.bytes, 0);

  // A later episode is warned again.
  accepted = 0;
  // The dead notice emptied the queue, so it can fill up again and the first refusal after that
  // opens a new episode.
  out = flood(100, accepted);
  EXPECT_NE(out.find("[MOX-00200]"), std::string::npos) << "a new episode warns again: " << out;
}

TEST_F(NodeLink, QueuedMessagesGoOutInOrder) {
  int a, b;
  ASSERT_NO_FATAL_FAILURE(pair(a, b));
  ASSERT_EQ(make_node_ready(1, a, NODE_ST_UP), 1);
  // Queued while the link is busy, then written in order once it drains.
  mox_node_tab[1].whp = message(NODE_LIVE, 1, 0);
  // None of the planted message has been written yet, so it must go out whole and ahead of the
  // queue.
  mox_node_tab[1].wlength = 0;
  // With whp occupied, each of these has to wait in the queue. The rcode serves as sequence
  // number: 1 is in whp, and 2, 3 and 4 follow.
  for (int k = 2; k <= 4; ++k) ASSERT_EQ(send_to_node_nodata(1, NODE_LIVE, k, 0, 0), 1);
  EXPECT_EQ(mox_node_tab[1].q.count, 3);
  // A single call finishes the pending message and then works through the whole queue, as long as
  // the socket accepts the bytes.
  reply_to_node(1);
  EXPECT_EQ(mox_node_tab[1].whp, nullptr);
  EXPECT_EQ(mox_node_tab[1].q.count, 0);
  for (int k = 1; k <= 4; ++k) {
    header_t h;
    ASSERT_EQ(read(b, &h, sizeof h), (ssize_t)sizeof h);
    _ovntoh_header(&h, &h);
    EXPECT_EQ(h.rcode, k) << "message " << k;
  }
}

}  // namespace

namespace {

// Accepted connections that never register do not keep other nodes out for good: once every
// spare slot is taken, those older than the connect time are closed to make room.
TEST_F(NodeLink, StaleUnregisteredConnectionsMakeRoom) {
  int a1, b1, a2, b2, a3, b3;
  ASSERT_NO_FATAL_FAILURE(pair(a1, b1));
  ASSERT_NO_FATAL_FAILURE(pair(a2, b2));
  ASSERT_NO_FATAL_FAILURE(pair(a3, b3));
  // This table has just two spare slots, 2 and 3, so the third connection can only get in at the
  // expense of another.
  ASSERT_EQ(node_add(a1, -1), 2);
  ASSERT_EQ(node_add(a2, -1), 3);
  mox_node_tab[2].ltime = mox_now - NODE_CONNECT_SECONDS - 1;  // stale
  const int slot = node_add(a3, -1);
  EXPECT_EQ(slot, 2) << "the stale connection's slot is reused";
  char x;
  // If the connection were still open, a blocking read would wait forever; this way it fails and
  // the check reports it.
  fcntl(b1, F_SETFL, O_NONBLOCK);
  EXPECT_EQ(read(b1, &x, 1), 0) << "the stale connection is closed";
  EXPECT_EQ(mox_node_tab[3].status, NODE_ST_ACCEPTED) << "a fresh one stays";
  int a4, b4;
  ASSERT_NO_FATAL_FAILURE(pair(a4, b4));
  // Slot 2 now holds the connection added a moment ago and slot 3 is fresh as well, so nothing may
  // be evicted.
  EXPECT_EQ(node_add(a4, -1), -1) << "no stale connection left: refused";
}

}  // namespace

namespace {

TEST_F(NodeLink, UnregisteredLinkMayOnlyRegister) {
  int a, b;
  ASSERT_NO_FATAL_FAILURE(pair(a, b));
  const int spare = node_add(a, -1);
  ASSERT_GE(spare, 2);
  header_t *hp = message(NODE_DEAD_NOTICE, 1, 0);
  // Sent through node_dispatch because the restriction depends on the slot a message arrived on,
  // which node_dead_notify_msg is not told.
  node_dispatch(spare, hp);
  OVMEM_FREE(hp);
  EXPECT_EQ(mox_node_tab[spare].status, NODE_ST_ACCEPTED) << "the message is dropped, the connection stays";
  EXPECT_EQ(mox_node_tab[spare].fd, a);
}

TEST_F(NodeLink, DeadNoticeClosesTheLinkOfThatNode) {
  // Three nodes are needed here: this one, the messenger in slot 1 and the dead node in slot 2.
  ASSERT_EQ(init_node_table(3, 0, 7, 1), 1);
  int a1, b1, a2, b2;
  ASSERT_NO_FATAL_FAILURE(pair(a1, b1));
  ASSERT_NO_FATAL_FAILURE(pair(a2, b2));
  make_node_ready(1, a1, NODE_ST_UP);
  make_node_ready(2, a2, NODE_ST_UP);
  header_t *hp = message(NODE_DEAD_NOTICE, 2, 0);
  node_dispatch(1, hp);
  OVMEM_FREE(hp);
  EXPECT_EQ(mox_node_tab[2].fd, -1) << "node 2's link is closed";
  EXPECT_EQ(mox_node_tab[2].status, NODE_ST_NONE);
  EXPECT_EQ(mox_node_tab[1].status, NODE_ST_UP) << "the messenger's link stays";
  hp = message(NODE_DEAD_NOTICE, 7, 0);  // no such node
  EXPECT_EQ(node_dead_notify_msg(hp), -1);
  OVMEM_FREE(hp);
}

}  // namespace

namespace {

TEST_F(NodeLink, ConnectWithoutOutcomeIsGivenUpAtItsDeadline) {
  int a, b;
  ASSERT_NO_FATAL_FAILURE(pair(a, b));
  node_t &s = mox_node_tab[1];
  // A connect in progress keeps its socket in fd2. The state is set by hand, so no real connection
  // attempt is needed.
  s.fd2 = a;
  s.status = NODE_ST_CONNECTING;
  s.etime = mox_now + NODE_CONNECT_SECONDS;
  EXPECT_EQ(node_connect_check(1, 0), 0) << "no event before the deadline: still waiting";
  EXPECT_EQ(s.status, NODE_ST_CONNECTING);
  // Moves the clock to exactly etime, which shows that the deadline itself already counts as
  // expired.
  mox_now += NODE_CONNECT_SECONDS;
  EXPECT_EQ(node_connect_check(1, 0), -1) << "deadline reached";
  EXPECT_EQ(s.status, NODE_ST_NONE);
  EXPECT_EQ(s.fd2, -1);
  char x;
  EXPECT_EQ(read(b, &x, 1), 0) << "the socket is closed";
}

}  // namespace
