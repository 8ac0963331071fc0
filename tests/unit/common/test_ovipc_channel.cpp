// Peer channels: resumable non-blocking reads and writes, the outgoing queue, hand-over rules, the
// library's write and release hooks, and the log relay's water marks, over real socket pairs.
#include <fcntl.h>
#include <malloc.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ovconfig.h"
#include "ovipc.h"
#include "ovmem.h"
#include "test_ovipc_util.h"
#include "test_ovlog_util.h"

// Every read(2) and recv(2) of the process passes here so a test can count the reads one channel call makes.
static int g_read_calls = 0;
// A definition in the program takes precedence over the C library's. It has to enter the kernel
// through syscall, because calling read here would recurse; errno and the -1 result come out as
// usual. Calls that find nothing are counted too.
extern "C" ssize_t read(int fd, void *buf, size_t n) {
  ++g_read_calls;
  return syscall(SYS_read, fd, buf, n);
}

// recvfrom with no address arguments is the same as recv, which not every platform offers as a
// system call of its own.
extern "C" ssize_t recv(int fd, void *buf, size_t n, int flags) {
  ++g_read_calls;
  return syscall(SYS_recvfrom, fd, buf, n, flags, nullptr, nullptr);
}

namespace {

// a: the channel's end (non-blocking), b: the peer
struct Pair : ovtest::SocketPair {
  // Only end a is switched. End b stays blocking so that peer_read can wait for a whole message.
  Pair() {
    if (a >= 0) fcntl(a, F_SETFL, fcntl(a, F_GETFL) | O_NONBLOCK);
  }
};

using ovtest::body_of;
using ovtest::make_header;
using ovtest::write_all;

// Header and body share one block, with the body starting right behind the header at hp + 1. The
// block comes from OVMEM_ALLOC and must go back through OVMEM_FREE or through the channel that
// takes it over.
header_t *new_msg(int msgtype, const std::string &body = "") {
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(sizeof(header_t) + body.size(), "test", OVMEM_HEADER));
  *hp = make_header(msgtype, (int)body.size());
  std::memcpy(hp + 1, body.data(), body.size());
  return hp;
}

// Fills the channel end's send path until a write would block.
void fill_until_blocked(int fd) {
  // A small send buffer keeps the amount of junk needed to block the socket low.
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::vector<char> junk(4096, 'j');
  // Ends only on a non-blocking descriptor; a blocking one would wait here for good, as nobody
  // reads the other end. The junk stays ahead of later messages in the stream, so a test that
  // drains it must search for its texts instead of parsing headers.
  while (write(fd, junk.data(), junk.size()) > 0) {
  }
  // EAGAIN tells a full socket from a broken one.
  ASSERT_EQ(errno, EAGAIN);
}

// Reads one whole message from the peer end (blocking).
header_t *peer_read(int fd) { return _ovread_procmsg_sync(fd); }

// A channel table of the program: the library's hook finds channels through it.
class ChannelTest : public ::testing::Test {
 protected:
  tproc_t table[3];
  // SIGPIPE is ignored so that writing to a closed peer returns an error instead of ending the
  // test program. The descriptors are set to -1 after the memset because a zeroed one would mean
  // descriptor 0.
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    std::memset(table, 0, sizeof table);
    for (auto &c : table) c.fd = -1;
    tproc = table;
    tproc_size = 3;
    mox_tprocp = nullptr;
    // The sender's own type, which messages made by the library carry in their header.
    _orvane_my_tproc = TPROC_KIV;
  }
  // Releases what a test left on its channels: queued messages, the current outgoing one and a
  // partly read one. A test that frees rhp or whp itself must therefore set it to null. The
  // globals are cleared because they point into this fixture.
  void TearDown() override {
    for (auto &c : table) {
      dequeue_all_tproc_q(&c);
      if (c.whp) free_cache_hp(c.whp);
      if (c.rhp) OVMEM_FREE(c.rhp);
    }
    tproc = nullptr;
    tproc_size = 0;
    mox_tprocp = nullptr;
    _shmc.node = nullptr;
  }
  // The index i is also what reply_to_tproc takes to find the channel. The table does not own fd;
  // the socket pair or the test closes it.
  tproc_t *channel(int i, int fd, int type = TPROC_SVR) {
    table[i].fd = fd;
    table[i].type = type;
    return &table[i];
  }
};

// read_tprocmsg_async returns 1 while a message is incomplete, 2 when it is whole, 0 when the peer
// has closed and -1 on an error. The header's 96 bytes arrive here as 30 + 30 + 36 and the body as
// 1,200 + 800.
TEST_F(ChannelTest, FragmentedHeaderAndBodyResumeAcrossCalls) {
  Pair p;
  tproc_t *c = channel(1, p.a);
  header_t h = make_header(301, 2000);
  std::string body(2000, 'b');
  // The pattern repeats every 23 bytes, which does not divide 1,200, so a second piece stored at
  // the wrong offset shows up in the comparison.
  for (int i = 0; i < 2000; i++) body[(size_t)i] = (char)('A' + i % 23);
  const char *raw = reinterpret_cast<const char *>(&h);

  write_all(p.b, raw, 30);
  EXPECT_EQ(read_tprocmsg_async(c), 1);
  write_all(p.b, raw + 30, 30);
  EXPECT_EQ(read_tprocmsg_async(c), 1);
  write_all(p.b, raw + 60, 36);
  EXPECT_EQ(read_tprocmsg_async(c), 1) << "header complete, body would block";
  // rlength counts header and body bytes together, so 96 means a full header and no body yet.
  EXPECT_EQ(c->rlength, 96);
  write_all(p.b, body.data(), 1200);
  EXPECT_EQ(read_tprocmsg_async(c), 1);
  write_all(p.b, body.data() + 1200, 800);
  ASSERT_EQ(read_tprocmsg_async(c), 2);

  // The count is already reset for the next message, while the finished one stays in rhp and
  // belongs to the caller, who must free it and clear the pointer.
  EXPECT_EQ(c->rlength, 0);
  EXPECT_EQ(c->rhp->asize, 2000) << "a grown block holds exactly the body";
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer reports the size asked for, 96 + 2,000, whereas a plain allocator may
  // round it up; hence the weaker check in the other branch.
  EXPECT_EQ(malloc_usable_size(c->rhp), 2096u) << "header and body in one block of 2,096 bytes";
#else
  EXPECT_GE(malloc_usable_size(c->rhp), 2096u) << "header and body in one block of 2,096 bytes";
#endif
  EXPECT_EQ(body_of(c->rhp), body);
  OVMEM_FREE(c->rhp);
  c->rhp = nullptr;
}

TEST_F(ChannelTest, HeaderOnlyMessageIsCompleteAtNinetySixBytes) {
  Pair p;
  tproc_t *c = channel(1, p.a);
  header_t h = make_header(203, 0);
  write_all(p.b, &h, sizeof h);
  ASSERT_EQ(read_tprocmsg_async(c), 2);
  EXPECT_EQ(c->rhp->msgtype, 203);
  // asize is the room for a body, not the length of one: the first block has 904 bytes of it
  // although this message has no body. A body that needs a larger block gets one of its exact
  // size, as the 2,000 in the fragmented test shows.
  EXPECT_EQ(c->rhp->asize, 904);
  OVMEM_FREE(c->rhp);
  c->rhp = nullptr;
}

TEST_F(ChannelTest, NoMoreThanTwoReadsPerCall) {
  Pair p;
  tproc_t *c = channel(1, p.a);
  header_t h = make_header(301, 3000);
  std::string body(3000, 'x');
  write_all(p.b, &h, sizeof h);
  // One byte short of the body, so the call takes everything there is and still has to return 1.
  write_all(p.b, body.data(), 2999);

  g_read_calls = 0;
  EXPECT_EQ(read_tprocmsg_async(c), 1);
  EXPECT_EQ(g_read_calls, 2) << "one read for the header, one for the body";
  EXPECT_EQ(c->rlength, 96 + 2999);

  g_read_calls = 0;
  EXPECT_EQ(read_tprocmsg_async(c), 1) << "nothing more arrived";
  // The header is already in, so the call resumes at the body and its single read finds nothing.
  EXPECT_EQ(g_read_calls, 1);

  // Rest of the header of a second message is pending behind the last body byte; the call
  // must stop after the first message.
  header_t h2 = make_header(302, 4);
  write_all(p.b, "x", 1);
  write_all(p.b, &h2, sizeof h2);
  write_all(p.b, "abcd", 4);
  g_read_calls = 0;
  ASSERT_EQ(read_tprocmsg_async(c), 2);
  // The read asks for the one missing byte only. Had it asked for more, it would have swallowed
  // the start of the second message, which has to wait in the socket for the next call.
  EXPECT_EQ(g_read_calls, 1);
  EXPECT_EQ(body_of(c->rhp), body);
  OVMEM_FREE(c->rhp);
  c->rhp = nullptr;

  g_read_calls = 0;
  ASSERT_EQ(read_tprocmsg_async(c), 2);
  EXPECT_LE(g_read_calls, 2);
  EXPECT_EQ(c->rhp->msgtype, 302);
  EXPECT_EQ(body_of(c->rhp), "abcd");
  OVMEM_FREE(c->rhp);
  c->rhp = nullptr;
}

// A descriptor left blocking (for whole writes) is still read without waiting: half a message
// leaves the call at 1 instead of holding the caller until the peer sends the rest.
TEST_F(ChannelTest, BlockingSocketIsReadWithoutWaiting) {
  // The plain SocketPair, not Pair, leaves the channel's end blocking.
  ovtest::SocketPair p;
  tproc_t *c = channel(1, p.a);
  header_t h = make_header(143, 10);
  const char *raw = reinterpret_cast<const char *>(&h);
  write_all(p.b, raw, 40);
  EXPECT_EQ(read_tprocmsg_async(c), 1) << "half a header";
  write_all(p.b, raw + 40, 56);
  EXPECT_EQ(read_tprocmsg_async(c), 1) << "header without its body";
  // A plain read on this descriptor would hang the test at this point.
  EXPECT_EQ(read_tprocmsg_async(c), 1) << "still nothing more";
  write_all(p.b, "0123456789", 10);
  ASSERT_EQ(read_tprocmsg_async(c), 2);
  EXPECT_EQ(body_of(c->rhp), "0123456789");
  OVMEM_FREE(c->rhp);
  c->rhp = nullptr;
}

// Pipes have no recv: the plain read serves them.
TEST_F(ChannelTest, PipesAreReadToo) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The plain read has no flag against waiting, so the pipe itself must be non-blocking for the
  // first call on the empty pipe to return.
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  tproc_t *c = channel(1, fds[0]);
  header_t h = make_header(203, 0);
  EXPECT_EQ(read_tprocmsg_async(c), 1);
  write_all(fds[1], &h, sizeof h);
  ASSERT_EQ(read_tprocmsg_async(c), 2);
  EXPECT_EQ(c->rhp->msgtype, 203);
  OVMEM_FREE(c->rhp);
  c->rhp = nullptr;
  close(fds[0]);
  close(fds[1]);
}

// A call that finds no bytes leaves no block behind, so an idle channel costs no read buffer.
TEST_F(ChannelTest, NothingToReadKeepsNoBuffer) {
  Pair p;
  tproc_t *c = channel(1, p.a);
  EXPECT_EQ(read_tprocmsg_async(c), 1);
  EXPECT_EQ(c->rhp, nullptr);
  EXPECT_EQ(c->rlength, 0);
}

TEST_F(ChannelTest, PeerCloseAndWrongMagic) {
  {
    Pair p;
    tproc_t *c = channel(1, p.a);
    close(p.b);
    // Keeps the pair from closing the same descriptor a second time.
    p.b = -1;
    EXPECT_EQ(read_tprocmsg_async(c), 0);
    // The second argument of tproc_io_error names the failed side: 1 for reading, 2 for writing.
    std::string out = ovtest::capture_stdout([&] { tproc_io_error(c, 1); });
    EXPECT_EQ(c->rhp, nullptr);
    EXPECT_NE(out.find("[COM-00140] Read from tproc failed. "), std::string::npos) << out;
  }
  {
    Pair p;
    tproc_t *c = channel(1, p.a);
    header_t h = make_header(0x12d, 0);
    // The header is complete but does not carry OV_MAGIC. The log line prints the type in
    // hexadecimal, so 0x12d is message 301.
    h.magic = 0x270e;
    write_all(p.b, &h, sizeof h);
    std::string out = ovtest::capture_stdout([&] { EXPECT_EQ(read_tprocmsg_async(c), -1); });
    EXPECT_NE(out.find("[COM-00142] tproc message has invalid magic value. msgtype=0x12d, magic=0x270e "),
              std::string::npos)
        << out;
    tproc_io_error(c, 1);
  }
}

TEST_F(ChannelTest, ImpossibleBodyLengthIsAnErrorNotAnOverrun) {
  Pair p;
  tproc_t *c = channel(1, p.a);
  // With a negative length, header plus body would come to 96 - 100 = -4 bytes, so the length has
  // to be refused before any size is worked out from it.
  header_t h = make_header(301, -100);
  write_all(p.b, &h, sizeof h);
  ovtest::capture_stdout([&] { EXPECT_EQ(read_tprocmsg_async(c), -1); });
  tproc_io_error(c, 1);
}

TEST_F(ChannelTest, BodyAboveTheLimitIsAnErrorBeforeAnythingIsAllocated) {
  Pair p;
  tproc_t *c = channel(1, p.a);
  header_t h = make_header(301, OVPROCMSG_MAX_BODY + 1);
  write_all(p.b, &h, sizeof h);
  std::string out = ovtest::capture_stdout([&] { EXPECT_EQ(read_tprocmsg_async(c), -1); });
  EXPECT_NE(out.find("[COM-00140] Read from tproc failed. "), std::string::npos) << out;
  // Nothing of the refused message counts as read.
  EXPECT_EQ(c->rlength, 0);
  tproc_io_error(c, 1);
}

TEST_F(ChannelTest, BodyAtTheLimitIsStillRead) {
  // The limit is the largest accepted body, not one below it; only the header is sent, so the
  // call reads the header, grows the block and finds no body yet.
  Pair p;
  tproc_t *c = channel(1, p.a);
  header_t h = make_header(301, OVPROCMSG_MAX_BODY);
  write_all(p.b, &h, sizeof h);
  EXPECT_EQ(read_tprocmsg_async(c), 1);
  EXPECT_EQ(c->rlength, 96);
  EXPECT_EQ(c->rhp->asize, OVPROCMSG_MAX_BODY);
  // The message is unfinished, so the test drops it by hand: the block, the pointer and the byte
  // count have to go together.
  OVMEM_FREE(c->rhp);
  c->rhp = nullptr;
  c->rlength = 0;
}

// The message is far larger than the socket buffers, so the first call must stop partway. wlength
// then holds the bytes already sent, header included, and the next call goes on from there.
TEST_F(ChannelTest, PartialWritesResumeFromTheWrittenLength) {
  Pair p;
  tproc_t *c = channel(1, p.a);
  int small = 4096;
  setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string body(300000, 'w');
  c->whp = new_msg(301, body);
  c->wlength = 0;
  int r = write_to_tproc_async(c);
  ASSERT_EQ(r, 1);
  EXPECT_GT(c->wlength, 0);
  EXPECT_LT(c->wlength, 96 + 300000);

  std::string got;
  std::vector<char> buf(65536);
  // Reading makes room and the next call fills it. A result of 2 means the last byte has entered
  // the socket, not that the peer has it, which is why a second loop collects the remainder.
  while (r != 2) {
    ssize_t n = ::read(p.b, buf.data(), buf.size());
    ASSERT_GT(n, 0);
    got.append(buf.data(), (size_t)n);
    r = write_to_tproc_async(c);
    ASSERT_NE(r, -1);
  }
  while (got.size() < 96 + body.size()) {
    ssize_t n = ::read(p.b, buf.data(), buf.size());
    ASSERT_GT(n, 0);
    got.append(buf.data(), (size_t)n);
  }
  EXPECT_EQ(got.substr(96), body);
  // write_to_tproc_async leaves the written message to its caller; releasing it is the work of the
  // hook, which this test bypasses.
  OVMEM_FREE(c->whp);
  c->whp = nullptr;
}

TEST_F(ChannelTest, UrgentGoesAfterTheCurrentMessageButBeforeTheQueue) {
  Pair p;
  tproc_t *c = channel(1, p.a);
  // With the socket full, the first message handed over remains the current one and the others
  // have to queue.
  fill_until_blocked(p.a);
  ASSERT_EQ(ready_for_send_to_tproc(c, new_msg(301, "current")), 1);
  ASSERT_NE(c->whp, nullptr) << "the write would block, so the message stays current";
  ASSERT_EQ(ready_for_send_to_tproc(c, new_msg(302, "first")), 1);
  ASSERT_EQ(ready_for_send_to_tproc(c, new_msg(303, "second")), 1);
  ASSERT_EQ(ready_for_send_to_tproc_u(c, new_msg(304, "urgent"), 1), 1);
  // The current message is not part of the count: only first, second and urgent wait. The urgent
  // one goes to the head of the queue but cannot overtake a message whose writing may have begun.
  EXPECT_EQ(c->q.count, 3);

  // Drain: the peer reads, the hook keeps writing.
  std::vector<char> sink(1 << 20);
  std::string stream;
  // While whp is set the socket still holds unread bytes, so the blocking read returns. The limit
  // on rounds ends the loop if the channel never drains.
  for (int rounds = 0; c->whp != nullptr && rounds < 1000; rounds++) {
    ssize_t n = ::read(p.b, sink.data(), sink.size());
    ASSERT_GT(n, 0);
    stream.append(sink.data(), (size_t)n);
    ASSERT_EQ(reply_to_tproc(1), 1);
  }
  ASSERT_EQ(c->whp, nullptr);
  EXPECT_EQ(c->q.count, 0);
  // The amount left is unknown, so the rest is read without waiting until nothing comes.
  for (;;) {
    ssize_t n = recv(p.b, sink.data(), sink.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    stream.append(sink.data(), (size_t)n);
  }
  const size_t c0 = stream.find("current"), u = stream.find("urgent"), f = stream.find("first"),
               s = stream.find("second");
  ASSERT_NE(c0, std::string::npos);
  ASSERT_NE(u, std::string::npos);
  EXPECT_LT(c0, u);
  EXPECT_LT(u, f);
  EXPECT_LT(f, s);
}

TEST_F(ChannelTest, IdleChannelWritesAtOnceThroughTheHook) {
  Pair p;
  tproc_t *c = channel(2, p.a);
  // After the message type come rcode, svci.cd, svci.flags, the body length and the body, which
  // the checks below read back in that order.
  ASSERT_EQ(send_to_tproc_data(c, 141, 1, 2, 3, 5, "hello"), 1);
  EXPECT_EQ(c->whp, nullptr) << "written and released";
  header_t *hp = peer_read(p.b);
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(hp->msgtype, 141);
  EXPECT_EQ(hp->rcode, 1);
  EXPECT_EQ(hp->svci.cd, 2);
  EXPECT_EQ(hp->svci.flags, 3);
  // The header carries the sender's type, not the TPROC_SVR of the channel it was sent on.
  EXPECT_EQ(hp->type, TPROC_KIV);
  EXPECT_EQ(body_of(hp), "hello");
  OVMEM_FREE(hp);
}

TEST_F(ChannelTest, NodataSendersAndErrorReply) {
  Pair p;
  tproc_t *c = channel(1, p.a);
  ASSERT_EQ(send_to_tproc_nodata(c, 1203, 4, 5, 6), 1);
  // The name is cut to 15 characters and a NUL, as the peer's check shows.
  ASSERT_EQ(send_to_tproc_nodata_svcname(c, 124, "service-name-too-long", 7, 8, 9), 1);
  // An error reply uses the request's type plus 2,000, here 131 + 2000 = 2131, with the error
  // number in rcode and no body.
  ASSERT_EQ(reply_error_to_tproc(c, 131, 113), 1);

  header_t *hp = peer_read(p.b);
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(hp->msgtype, 1203);
  EXPECT_EQ(hp->rcode, 4);
  EXPECT_EQ(hp->svci.cd, 5);
  EXPECT_EQ(hp->svci.flags, 6);
  OVMEM_FREE(hp);
  hp = peer_read(p.b);
  ASSERT_NE(hp, nullptr);
  EXPECT_STREQ(hp->svci.name, "service-name-to");
  OVMEM_FREE(hp);
  hp = peer_read(p.b);
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(hp->msgtype, 2131);
  EXPECT_EQ(hp->rcode, 113);
  EXPECT_EQ(hp->svci.len, 0);
  OVMEM_FREE(hp);
}

// These calls only build a message and send nothing, so the test owns the result and frees it.
// clid and svci.len are set by no argument and show that the header was cleared.
TEST_F(ChannelTest, MadeMessagesCarryTheFieldsAndAClearedHeader) {
  header_t *hp = make_hp_tproc_nodata(nullptr, 139, 12, 13, 14);
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(hp->magic, OV_MAGIC);
  EXPECT_EQ(hp->type, TPROC_KIV);
  EXPECT_EQ(hp->rcode, 12);
  EXPECT_EQ(hp->svci.cd, 13);
  EXPECT_EQ(hp->svci.flags, 14);
  EXPECT_EQ(hp->clid, 0);
  EXPECT_EQ(hp->svci.len, 0);
  OVMEM_FREE(hp);
  hp = make_hp_tproc_data(nullptr, 308, 1, 2, 3, 4, "abcd");
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(hp->asize, 4);
  EXPECT_EQ(body_of(hp), "abcd");
  OVMEM_FREE(hp);
}

// Ownership passes to the call even when it returns -1, so the test frees none of these messages;
// freeing one would release it twice.
TEST_F(ChannelTest, RefusedHandOversReleaseTheMessage) {
  // Declared outside the lambda because the check at the end still needs it.
  tproc_t *closed{};
  std::string out = ovtest::capture_stdout([&] {
    EXPECT_EQ(ready_for_send_to_tproc(nullptr, new_msg(301, "lost text")), -1);
    closed = channel(1, -1);
    EXPECT_EQ(ready_for_send_to_tproc(closed, new_msg(301)), -1);
    mox_tprocp = channel(0, -1, TPROC_MOX);
    EXPECT_EQ(ready_for_send_to_tproc(mox_tprocp, new_msg(301)), -1);
    EXPECT_EQ(ready_for_send_to_tproc(closed, nullptr), -1);
  });
  EXPECT_NE(out.find("[COM-00139] Trying to send message to tproc, but tproc is null. message=lost text "),
            std::string::npos)
      << out;
  // Only the closed ordinary channel logs this line. The search after it starts past the first
  // hit, so a line for the manager channel or for the null message would be found.
  const size_t first = out.find("[COM-00138] Trying to send message to tproc, but the process has already closed "
                                "connection. ");
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("COM-00138", first + 10), std::string::npos) << "no fatal line for the manager channel";
  EXPECT_EQ(closed->whp, nullptr);
}

TEST_F(ChannelTest, QueueOperations) {
  // The queue calls work on the list alone, so 99 need not be an open descriptor.
  tproc_t *c = channel(1, 99);
  EXPECT_EQ(dequeue_tproc_q(c), nullptr);
  ASSERT_EQ(enqueue_tproc_q(c, new_msg(1), 0), 1);
  ASSERT_EQ(enqueue_tproc_q(c, new_msg(2), 0), 1);
  // A last argument of 1 puts the message at the head, so message 3 comes out before 1 and 2.
  ASSERT_EQ(enqueue_tproc_q(c, new_msg(3), 1), 1);
  EXPECT_EQ(c->q.count, 3);
  header_t *hp = dequeue_tproc_q(c);
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(hp->msgtype, 3);
  OVMEM_FREE(hp);
  EXPECT_EQ(c->q.count, 2);
  // Returns the number of messages it released, and leaves head and tail null so that the next
  // enqueue starts a fresh list.
  EXPECT_EQ(dequeue_all_tproc_q(c), 2);
  EXPECT_EQ(c->q.count, 0);
  EXPECT_EQ(c->q.head, nullptr);
  EXPECT_EQ(c->q.tail, nullptr);
  ASSERT_EQ(enqueue_tproc_q(c, new_msg(4), 0), 1) << "the queue works again after being emptied";
  hp = dequeue_tproc_q(c);
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(hp->msgtype, 4);
  OVMEM_FREE(hp);
  c->fd = -1;
}

// A peer that never reads its replies: past the queue bound messages are refused and the
// channel's read side shut, so the program's loop reads end of file and closes the peer. The
// refusal lines are limited to one a second with a count.
TEST_F(ChannelTest, PeerThatDoesNotReadIsClosedPastTheQueueBound) {
  Pair p;
  tproc_t *c = channel(1, p.a);
  fill_until_blocked(p.a);
  const std::string body(1 << 20, 'r');
  int sent = 0, refused = 0;
  time_t first_refusal = 0;
  std::string out = ovtest::capture_stdout([&] {
    // Ends at 50 refusals, or at 150 attempts if the bound should never take effect.
    for (int k = 0; k < 150 && refused < 50; ++k) {
      // Runs at the start of the pass after the first refusal, and once only, since refused grows
      // with each further refusal.
      if (refused == 1) first_refusal = time(nullptr);
      if (ready_for_send_to_tproc(c, new_msg(1301, body)) >= 0)
        sent++;
      else
        refused++;
    }
  });
  EXPECT_EQ(refused, 50) << "messages past the bound are refused";
  EXPECT_LT(sent, 100);
  EXPECT_LE(c->q.bytes, OVIPC_PEER_QUEUE_LIMIT.max_bytes);
  // q.bytes counts headers as well as bodies. If the queue were further below the bound than one
  // message of 1 MiB plus its header, one more message would have fitted.
  EXPECT_GT(c->q.bytes, OVIPC_PEER_QUEUE_LIMIT.max_bytes - (1 << 20) - OVMSG_HDR_SIZE) << "the bound is used";
  char x;
  // The peer's end is still open, so a result of 0 can only come from the read side having been
  // shut.
  EXPECT_EQ(read(p.a, &x, 1), 0) << "the loop reads end of file and closes the peer";
  const time_t last_refusal = time(nullptr);
  int lines = 0;
  for (size_t at = out.find("[COM-00610]"); at != std::string::npos; at = out.find("[COM-00610]", at + 1)) lines++;
  EXPECT_GE(lines, 1) << out;
  // The first refusal's line, then at most one for each second the other 49 took.
  EXPECT_LE(lines, 2 + static_cast<int>(last_refusal - first_refusal)) << "one line a second: " << out;
  EXPECT_LT(lines, 25) << "refusals are not logged one by one: " << out;
}

TEST_F(ChannelTest, ManagerChannelPastTheQueueBoundDropsTheMessageButStays) {
  Pair p;
  tproc_t *c = channel(1, p.a);
  // This pointer, not the channel's type, makes it the manager channel.
  mox_tprocp = c;
  fill_until_blocked(p.a);
  const std::string body(1 << 20, 'm');
  int refused = 0;
  ovtest::capture_stdout([&] {
    // Stops at the first refusal, which is enough to show that the message is dropped and the
    // channel kept.
    for (int k = 0; k < 100 && refused == 0; ++k)
      if (ready_for_send_to_tproc(c, new_msg(1301, body)) < 0) refused++;
  });
  EXPECT_EQ(refused, 1);
  EXPECT_GT(c->q.count, 0) << "what the manager channel holds is kept";
  EXPECT_LE(c->q.bytes, OVIPC_PEER_QUEUE_LIMIT.max_bytes);
  char x;
  errno = 0;
  // -1 with EAGAIN means open with nothing to read; a channel whose read side was shut would give
  // 0, as for an ordinary peer.
  EXPECT_EQ(read(p.a, &x, 1), -1) << "the manager channel stays open";
  EXPECT_EQ(errno, EAGAIN);
  mox_tprocp = nullptr;
}

TEST_F(ChannelTest, WriteFailureClosesTheChannelAndReleasesItsMessages) {
  Pair p;
  tproc_t *c = channel(1, p.a);
  fill_until_blocked(p.a);
  ASSERT_EQ(ready_for_send_to_tproc(c, new_msg(301, "a")), 1);
  ASSERT_EQ(ready_for_send_to_tproc(c, new_msg(302, "b")), 1);
  // The next write on the channel now fails with an error rather than with a full buffer.
  close(p.b);
  p.b = -1;
  // The hook handles the failure itself: it closes the descriptor and releases both the current
  // message a and the queued b.
  std::string out = ovtest::capture_stdout([&] { EXPECT_EQ(reply_to_tproc(1), -1); });
  EXPECT_NE(out.find("[KIV-00019] Error while writing to tproc. Closing connection. "), std::string::npos) << out;
  EXPECT_EQ(c->fd, -1);
  EXPECT_EQ(c->whp, nullptr);
  EXPECT_EQ(c->q.count, 0);
  p.a = -1;  // closed by the hook
}

TEST_F(ChannelTest, WriteSideIoErrorReleasesTheCurrentMessage) {
  tproc_t *c = channel(1, 99);
  c->whp = new_msg(301, "x");
  // Pretends the write stopped partway, so that the reset of wlength is visible.
  c->wlength = 50;
  std::string out = ovtest::capture_stdout([&] { tproc_io_error(c, 2); });
  EXPECT_EQ(c->whp, nullptr);
  EXPECT_EQ(c->wlength, 0);
  EXPECT_NE(out.find("[COM-00141] Write to tproc failed. "), std::string::npos) << out;
  c->fd = -1;
}

// Shared messages carry a holder count in etc; kept rows are freed by the test, so a wrong free
// shows as a double free and a missed one as a leak.
struct ReleaseCase {
  // etc is the number of holders before the call. cd matters for cached messages: when it is not
  // zero, the cache still keeps the block even after the last holder has let go.
  int msgtype, flags, etc, cd;
  bool freed;
  int etc_after;  // when kept
};
class ReleaseHook : public ::testing::TestWithParam<ReleaseCase> {};

// Each call takes one holder off: a cached message with etc 2 is kept with etc 1. With etc 1 it
// drops to 0 and is freed if cd is 0, but stays if cd is 1. From message type 2000 up, neither the
// flags nor the count save the block.
TEST_P(ReleaseHook, HolderCountDecidesWhenTheBlockGoes) {
  const ReleaseCase rc = GetParam();
  header_t *hp = new_msg(rc.msgtype);
  hp->svci.flags = rc.flags;
  hp->etc = rc.etc;
  hp->svci.cd = rc.cd;
  EXPECT_EQ(free_cache_hp(hp), 1);
  // A freed block must not be touched again, so only the kept rows look at etc.
  if (!rc.freed) {
    EXPECT_EQ(hp->etc, rc.etc_after);
    OVMEM_FREE(hp);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseHook,
    ::testing::Values(ReleaseCase{1301, 0, 0, 0, true, 0},             // plain message
                      ReleaseCase{1301, 0x10000, 2, 0, false, 1},      // cached, another holder left
                      ReleaseCase{1301, 0x10000, 1, 0, true, 0},       // cached, last holder, cache let go
                      ReleaseCase{1301, 0x10000, 1, 1, false, 0},      // cached, the cache still keeps it
                      ReleaseCase{313, 0x20000000, 3, 0, false, 2},    // shared by three links
                      ReleaseCase{313, 0x20000000, 1, 0, true, 0},     // last link
                      ReleaseCase{2301, 0x10000, 5, 0, true, 0},       // replies of 2000 and above: always freed
                      ReleaseCase{2000, 0x20000000, 5, 0, true, 0}));

// The log relay to the manager with DropLogsToMOXHiwat 100 and DropLogsToMOXLowat 10.
class LogRelayTest : public ChannelTest {
 protected:
  // Zeroed, so both water marks are 0 until a test sets them.
  std::unique_ptr<node_info_t> node{new node_info_t()};
  Pair p;
  // The base SetUp has to run first, because it clears the table and mox_tprocp, which are filled
  // in here.
  void SetUp() override {
    ChannelTest::SetUp();
    mox_tprocp = channel(0, p.a, TPROC_MOX);
    _shmc.node = node.get();
  }
  // The NUL is part of the body, so the receiver can use the text as a C string.
  header_t *line(const std::string &text) {
    header_t *hp = new_msg(SYSLOG_TEXT, text + std::string(1, '\0'));
    return hp;
  }
};

TEST_F(LogRelayTest, AboveHighWaterOneNoticeReplacesTheLineAndTheRestIsDroppedUntilLowWater) {
  node->drop_logs_mox_hiwat = 100;
  node->drop_logs_mox_lowat = 10;
  tproc_t *c = mox_tprocp;
  fill_until_blocked(p.a);
  ASSERT_EQ(ovsend_log_to_mox(line("current")), 1);
  ASSERT_NE(c->whp, nullptr);
  // The line that was handed over first is current and not counted. The 101st queued line finds
  // 100 waiting, which is not above the high-water mark, so it is still accepted.
  for (int i = 1; i <= 101; i++) ASSERT_EQ(ovsend_log_to_mox(line("queued " + std::to_string(i))), 1) << i;
  ASSERT_EQ(c->q.count, 101);

  // 101 lines wait: the next one becomes the notice.
  EXPECT_EQ(ovsend_log_to_mox(line("replaced")), 1);
  EXPECT_EQ(c->q.count, 102);
  // The notice takes the place of the line at the end of the queue, so it reaches the manager
  // after the 101 lines it reports.
  header_t *notice = c->q.tail->hp;
  EXPECT_EQ(notice->msgtype, SYSLOG_LINE);
  EXPECT_EQ(notice->magic, OV_MAGIC);
  EXPECT_EQ(notice->type, TPROC_KIV);
  EXPECT_STREQ(notice->svci.name, "_syslog");
  const char *text = reinterpret_cast<const char *>(notice + 1);
  const std::string head =
      "Too many logs are queued to MOX. MOX appears to be slow writing logs to files. Dropping logs temporarily. "
      "queued logs=101 now=[";
  EXPECT_EQ(std::string(text).substr(0, head.size()), head) << text;
  EXPECT_EQ(std::string(text).back(), '\n');
  EXPECT_EQ(notice->svci.len, (int)std::strlen(text) + 1) << "the NUL is sent";
  EXPECT_EQ(notice->asize, notice->svci.len);
  EXPECT_EQ(notice->rcode, 0);

  // Dropped while more than 10 wait.
  EXPECT_EQ(ovsend_log_to_mox(line("dropped")), -1);
  EXPECT_EQ(c->q.count, 102);
  while (c->q.count > 11) OVMEM_FREE(dequeue_tproc_q(c));
  // 11 is still above the low-water mark of 10, so one more line has to leave the queue first.
  EXPECT_EQ(ovsend_log_to_mox(line("dropped at 11")), -1);
  OVMEM_FREE(dequeue_tproc_q(c));
  ASSERT_EQ(c->q.count, 10);
  EXPECT_EQ(ovsend_log_to_mox(line("sent at 10")), 1) << "sending resumes at the low-water mark";
  EXPECT_EQ(c->q.count, 11);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(c->q.tail->hp + 1)), "sent at 10");
  // The queue holds 11 lines again, above the low mark but below the high one. The line passes
  // only because the state was cleared; while dropping, the same count was refused.
  EXPECT_EQ(ovsend_log_to_mox(line("and the next")), 1) << "the drop state is over";
}

TEST_F(LogRelayTest, HighWaterZeroNeverDrops) {
  node->drop_logs_mox_hiwat = 0;
  node->drop_logs_mox_lowat = 0;
  fill_until_blocked(p.a);
  for (int i = 0; i < 300; i++) ASSERT_EQ(ovsend_log_to_mox(line("l")), 1) << i;
  // Of the 300 lines one is the current message, which leaves 299 in the queue.
  EXPECT_EQ(mox_tprocp->q.count, 299);
}

// The marks are both 0 here, so no limit applies, and with an empty socket the line is written
// within the call.
TEST_F(LogRelayTest, IdleManagerChannelGetsTheLineWrittenAtOnce) {
  ASSERT_EQ(ovsend_log_to_mox(line("hello manager")), 1);
  EXPECT_EQ(mox_tprocp->whp, nullptr);
  header_t *hp = peer_read(p.b);
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(hp->msgtype, SYSLOG_TEXT);
  EXPECT_STREQ(reinterpret_cast<const char *>(hp + 1), "hello manager");
  OVMEM_FREE(hp);
}

// Three separate cases: a closed manager channel, none at all, and a null line.
TEST_F(LogRelayTest, NoManagerChannelDropsTheLine) {
  mox_tprocp->fd = -1;
  EXPECT_EQ(ovsend_log_to_mox(line("x")), -1);
  mox_tprocp = nullptr;
  EXPECT_EQ(ovsend_log_to_mox(line("x")), -1);
  EXPECT_EQ(ovsend_log_to_mox(nullptr), -1);
}

TEST_F(LogRelayTest, NoticeTextFitsItsBlock) {
  // The largest int gives the longest count that can occur, ten digits, so a shorter one fits as
  // well. svci.len includes the NUL, so the 512 bytes cover the whole text.
  header_t *hp = make_log_blocked_msg(2147483647);
  ASSERT_NE(hp, nullptr);
  EXPECT_LE(hp->svci.len, 512);
  EXPECT_NE(std::string(reinterpret_cast<const char *>(hp + 1)).find("queued logs=2147483647"), std::string::npos);
  OVMEM_FREE(hp);
}

}  // namespace
