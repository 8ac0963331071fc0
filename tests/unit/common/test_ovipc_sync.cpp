// Blocking message exchange: exact-length loops, header-building senders and whole-message readers,
// driven over real socket pairs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ovipc.h"
#include "ovmem.h"
#include "test_ovipc_util.h"
#include "test_ovlog_util.h"

namespace {

using Pair = ovtest::SocketPair;
using ovtest::body_of;
using ovtest::make_header;
using ovtest::write_all;

// The readers set _ovprocio_errno to 0 or -1, so 12345 serves as a mark: a test that still finds
// it knows the variable was not touched. The program kind set here is the one senders put in the
// header's type field.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    _orvane_my_tproc = TPROC_SVR;
    _ovprocio_errno = 12345;
  }
};

std::string header_bytes(int msgtype, int len, int magic = OV_MAGIC) {
  // The header is built valid first and only then given the wanted magic, so a wrong magic is the
  // sole defect of such a message.
  header_t h = make_header(msgtype, len);
  h.magic = magic;
  return std::string(reinterpret_cast<const char *>(&h), sizeof h);
}

// What a peer sends before the reader gives up, and what the reader must make of it.
struct Malformed {
  const char *what;
  std::string input;  // bytes the peer writes
  bool close;         // the peer closes after writing
  int timeout;        // 0: the blocking reader; otherwise the timed reader, in seconds
  int errno_after;    // _ovprocio_errno: 0 for a closed peer, -1 for a failed read
  const char *line;   // the coded line printed; nullptr: no line at all
};

TEST_F(SyncTest, MalformedInputGivesNullAndTheLineThatNamesIt) {
  // The numbers in the lines follow from the input: 50 bytes of a 96-byte header give status=50,
  // size=96, and ten body bytes out of an announced 100 give status=10, size=100. The negative
  // length is matched by its code alone.
  const Malformed cases[] = {
      {.what = "peer closes before any byte", .input = "", .close = true, .timeout = 0, .errno_after = 0,
       .line = nullptr},
      {.what = "short header, then the end", .input = std::string(50, '\0'), .close = true, .timeout = 0,
       .errno_after = -1, .line = "[COM-00056] readn failed. status=50, size=96 procbio.c:77"},
      {.what = "wrong magic", .input = header_bytes(129, 0, 0x1234), .close = false, .timeout = 0, .errno_after = -1,
       .line = "[COM-00055] Unexpected magic value in message. msgtype=129, magic=0x1234 procbio.c:87"},
      {.what = "short body, then the end", .input = header_bytes(301, 100) + "0123456789", .close = true,
       .timeout = 0, .errno_after = -1, .line = "[COM-00056] readn failed. status=10, size=100 procbio.c:133"},
      {.what = "negative body length", .input = header_bytes(301, -5), .close = false, .timeout = 0,
       .errno_after = -1, .line = "COM-00056"},
      {.what = "no header within the time", .input = "", .close = false, .timeout = 1, .errno_after = -1,
       .line = "[COM-00056] readn failed. status=-1, size=96 procbio.c:177"},
  };
  for (const Malformed &c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    // The inputs are small enough for the socket buffer, so one thread can write everything before
    // it starts to read.
    if (!c.input.empty()) write_all(p.b, c.input.data(), c.input.size());
    // Bytes already written are still delivered after the close, so the reader first gets the
    // partial data and then the end of file.
    if (c.close) p.close_b();
    // SetUp runs once for the whole test, so the mark has to be set again for each case.
    _ovprocio_errno = 12345;
    header_t *hp = nullptr;
    const std::string out = ovtest::capture_stdout(
        [&] { hp = c.timeout > 0 ? _ovread_procmsg_sync_timeout(p.a, c.timeout) : _ovread_procmsg_sync(p.a); });
    EXPECT_EQ(hp, nullptr);
    EXPECT_EQ(_ovprocio_errno, c.errno_after) << "a closed peer is told apart from a failed read";
    if (c.line == nullptr)
      EXPECT_EQ(out.find("COM-"), std::string::npos) << out;
    else
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
  }
}

TEST_F(SyncTest, NegativeDescriptorReturnsNullAndLeavesErrnoAlone) {
  // The descriptor is refused before the error variable is touched, so the mark from SetUp is
  // still there.
  EXPECT_EQ(_ovread_procmsg_sync(-1), nullptr);
  EXPECT_EQ(_ovprocio_errno, 12345);
}

// Body length -> body capacity reported in asize; the NUL after the body must land inside the
// block (ASan checks the write).
struct BodyCase {
  int len;
  int asize;
};
class BodySizes : public SyncTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(BodySizes, BlockGrowsOnlyWhenTheBodyAndItsNulDoNotFit) {
  const BodyCase c = GetParam();
  Pair p;
  header_t h = make_header(301, c.len);
  // The reader may have to move to a larger block once it knows the body length. This value shows
  // that the header fields came along.
  h.clid = 77;
  std::vector<char> body((size_t)c.len);
  for (int i = 0; i < c.len; i++) body[(size_t)i] = (char)('a' + i % 26);
  // A body of 70000 bytes may not fit in the socket buffer, and the write would then block until
  // the reader drains it. Writing from a second thread avoids that deadlock.
  std::thread writer([&] {
    write_all(p.b, &h, sizeof h);
    if (c.len > 0) write_all(p.b, body.data(), body.size());
  });
  header_t *hp = _ovread_procmsg_sync(p.a);
  // The join comes before the first ASSERT, because leaving the test with a joinable thread would
  // end the process through std::terminate.
  writer.join();
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(hp->asize, c.asize) << "body capacity for a body of " << c.len;
  EXPECT_EQ(hp->svci.len, c.len);
  EXPECT_EQ(hp->clid, 77);
  if (c.len > 0) {
    EXPECT_EQ(body_of(hp), std::string(body.begin(), body.end()));
  }
  // An empty body too: callers read it as text.
  EXPECT_EQ(reinterpret_cast<char *>(hp + 1)[c.len], '\0') << "body is NUL-terminated";
  // The reader hands the block over to its caller, who has to free it.
  OVMEM_FREE(hp);
}

// The edge is at 903: with its NUL such a body takes 904 bytes and just fits. 904 needs 905, so
// the block grows to the body length plus one, as 70000 does to 70001.
INSTANTIATE_TEST_SUITE_P(Sizes, BodySizes,
                         ::testing::Values(BodyCase{0, 904}, BodyCase{1, 904}, BodyCase{903, 904},
                                           BodyCase{904, 905}, BodyCase{70000, 70001}));

TEST_F(SyncTest, BodyAboveTheLimitIsRefusedBeforeAnythingIsAllocatedOrRead) {
  for (bool timed : {false, true}) {
    Pair p;
    header_t h = make_header(301, OVPROCMSG_MAX_BODY + 1);
    write_all(p.b, &h, sizeof h);
    write_all(p.b, "next", 4);
    p.close_b();  // a reader that tried the body would see these 4 bytes and the end, not hang
    header_t *hp = nullptr;
    const std::string out =
        ovtest::capture_stdout([&] { hp = timed ? _ovread_procmsg_sync_timeout(p.a, 5) : _ovread_procmsg_sync(p.a); });
    EXPECT_EQ(hp, nullptr);
    EXPECT_EQ(_ovprocio_errno, -1);
    // status=0 says that no body byte was read. The two readers print the same text and differ
    // only in the place they name.
    const std::string line = "[COM-00056] readn failed. status=0, size=" + std::to_string(OVPROCMSG_MAX_BODY + 1) +
                             (timed ? " procbio.c:230" : " procbio.c:133");
    EXPECT_NE(out.find(line), std::string::npos) << out;
    char rest[4] = {};
    EXPECT_EQ(read(p.a, rest, 4), 4) << "no body byte was consumed";
  }
}

TEST_F(SyncTest, TimedReaderReadsAMessageThatIsThere) {
  Pair p;
  ASSERT_EQ(_ovsend_procmsg_data(p.b, 121, 1, 2, 0, 5, "hello"), 1);
  header_t *hp = _ovread_procmsg_sync_timeout(p.a, 1);
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(hp->msgtype, 121);
  EXPECT_EQ(body_of(hp), "hello");
  OVMEM_FREE(hp);
}

TEST_F(SyncTest, ReadnReturnsWhatCameBeforeEndOfFile) {
  Pair p;
  write_all(p.b, "0123456789", 10);
  p.close_b();
  char buf[20];
  // End of file after some data gives the short count and not an error, so callers must compare
  // the result with the size they asked for.
  EXPECT_EQ(_ovreadn(p.a, buf, 20), 10);
  EXPECT_EQ(_ovreadn(-1, buf, 20), -1);
  EXPECT_EQ(_ovreadn(p.a, buf, 0), 0);
  EXPECT_EQ(_ovpipe_readn(-1, buf, 20), -1);
}

// Four pieces of five bytes with 20 ms between them make it likely that a single read sees only
// part of the 20, so the function has to keep reading.
TEST_F(SyncTest, ReadnCollectsPiecesUntilTheCountIsIn) {
  Pair p;
  std::thread writer([&] {
    for (int i = 0; i < 4; i++) {
      write_all(p.b, "abcde", 5);
      usleep(20000);
    }
  });
  char buf[20];
  EXPECT_EQ(_ovreadn(p.a, buf, 20), 20);
  writer.join();
  EXPECT_EQ(std::string(buf, 20), "abcdeabcdeabcdeabcde");
}

TEST_F(SyncTest, PipeReadnFailsOnWouldBlock) {
  int pfd[2];
  // The write end stays open until after the read. If it were closed, the empty pipe would report
  // end of file instead of EAGAIN.
  ASSERT_EQ(pipe2(pfd, O_NONBLOCK), 0);
  char buf[4];
  EXPECT_EQ(_ovpipe_readn(pfd[0], buf, 4), -1);
  EXPECT_EQ(errno, EAGAIN);
  close(pfd[0]);
  close(pfd[1]);
}

TEST_F(SyncTest, ReadnWithTimeoutFailsWhenTheRestDoesNotArrive) {
  Pair p;
  write_all(p.b, "01234", 5);
  char buf[20];
  // The five bytes that did arrive are not reported, unlike in _ovreadn, which returns a short
  // count at end of file.
  EXPECT_EQ(_ovreadn_with_timeout(p.a, buf, 20, 1), -1) << "part came, the rest did not within 1 s";
}

// A timeout of 0 means no limit, not an immediate check: the data comes only after 200 ms and is
// still returned in full.
TEST_F(SyncTest, ReadnWithTimeoutZeroWaitsForLateData) {
  Pair p;
  std::thread writer([&] {
    usleep(200000);
    write_all(p.b, "0123456789", 10);
  });
  char buf[10];
  EXPECT_EQ(_ovreadn_with_timeout(p.a, buf, 10, 0), 10);
  writer.join();
}

TEST_F(SyncTest, ReadnWithTimeoutEndOfFileAfterPartGivesZero) {
  Pair p;
  write_all(p.b, "01234", 5);
  p.close_b();
  char buf[20];
  // The result is 0 although five bytes came, where _ovreadn would return 5. A caller cannot learn
  // from it how much was read.
  EXPECT_EQ(_ovreadn_with_timeout(p.a, buf, 20, 1), 0);
}

TEST_F(SyncTest, ReadTimeoutReportsTimeOutAsEintr) {
  Pair p;
  char buf[8];
  // Cleared first, so the EINTR checked below must come from this call.
  errno = 0;
  EXPECT_EQ(_orvane_read_timeout(p.a, buf, 8, 1, 1), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(_orvane_read_check(p.a, 0), 0) << "nothing to read";
  write_all(p.b, "xyz", 3);
  // The check only reports that data is there and consumes nothing, as the read after it still
  // gets all three bytes.
  EXPECT_EQ(_orvane_read_check(p.a, 1), 1);
  EXPECT_EQ(_orvane_read_timeout(p.a, buf, 8, 1, 0), 3) << "block 0 reads once";
}

TEST_F(SyncTest, WritenRefusesBadDescriptorsAndWritesAll) {
  Pair p;
  EXPECT_EQ(_ovwriten(-1, "x", 1), -1);
  // A count of zero is a success that writes nothing, so the read at the end finds only "abc".
  EXPECT_EQ(_ovwriten(p.a, "x", 0), 0);
  EXPECT_EQ(_ovpipe_writen(p.a, "abc", 3), 3);
  char buf[3];
  EXPECT_EQ(_ovreadn(p.b, buf, 3), 3);
}

TEST_F(SyncTest, WriteToAClosedPeerFails) {
  Pair p;
  p.close_b();
  header_t h = make_header(101, 0);
  // SetUp ignores SIGPIPE, which is why a write to the closed peer comes back as -1 and does not
  // kill the process.
  EXPECT_EQ(_ovwrite_procmsg_sync(p.a, &h), -1);
  EXPECT_EQ(_ovwrite_procmsg_sync(-1, &h), -1);
}

TEST_F(SyncTest, NodataThreeSplitsTheSixtyFourBitFlagWord) {
  Pair p;
  // The cast comes before the shift because moving a 32-bit int by 32 is undefined. The low half,
  // 3, arrives in svci.flags and the high half, 5, in txclii.
  const int64_t flags = ((int64_t)5 << 32) | 3;
  ASSERT_EQ(_ovsend_procmsg_nodata_3(p.a, 130, 11, 22, 33, flags), 1);
  header_t *hp = _ovread_procmsg_sync(p.b);
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(hp->svci.flags, 3);
  EXPECT_EQ(hp->txclii, 5);
  EXPECT_EQ(hp->msgtype, 130);
  EXPECT_EQ(hp->rcode, 11);
  EXPECT_EQ(hp->svci.cd, 22);
  EXPECT_EQ(hp->etc, 33);
  EXPECT_EQ(hp->type, TPROC_SVR) << "the sender's kind is written";
  EXPECT_EQ(hp->svci.len, 0);
  OVMEM_FREE(hp);
}

TEST_F(SyncTest, NodataCarriesDataWordsAndFlags) {
  Pair p;
  ASSERT_EQ(_ovsend_procmsg_nodata(p.a, 105, -1, 9, 0x44), 1);
  header_t *hp = _ovread_procmsg_sync(p.b);
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(hp->msgtype, 105);
  EXPECT_EQ(hp->rcode, -1);
  EXPECT_EQ(hp->svci.cd, 9);
  EXPECT_EQ(hp->svci.flags, 0x44);
  // A message without a body still gets the default body capacity, the same 904 as in the size
  // table above.
  EXPECT_EQ(hp->asize, 904);
  OVMEM_FREE(hp);
}

TEST_F(SyncTest, NamesAreCutToFifteenCharactersAndANul) {
  Pair p;
  // The two senders take the name in different places: last here, right after the message type in
  // the next call. Here the third number travels in etc and flags stay 0, while the next call puts
  // it in flags.
  ASSERT_EQ(_ovsend_procmsg_nodata_name(p.a, 171, 1, 2, 3, "a-very-long-server-name"), 1);
  ASSERT_EQ(_ovsend_procmsg_nodata_svcname(p.a, 124, "svc", 4, 5, 6), 1);
  // Both messages are already queued, so this read must stop exactly at the end of the first one
  // for the second to start at its header.
  header_t *hp = _ovread_procmsg_sync(p.b);
  ASSERT_NE(hp, nullptr);
  EXPECT_STREQ(hp->svci.name, "a-very-long-ser");
  EXPECT_EQ(hp->svci.flags, 0);
  EXPECT_EQ(hp->etc, 3);
  OVMEM_FREE(hp);
  hp = _ovread_procmsg_sync(p.b);
  ASSERT_NE(hp, nullptr);
  EXPECT_STREQ(hp->svci.name, "svc");
  EXPECT_EQ(hp->svci.flags, 6);
  EXPECT_EQ(hp->rcode, 4);
  OVMEM_FREE(hp);
}

TEST_F(SyncTest, DataMessageRoundTrips) {
  Pair p;
  std::string text(3000, 'q');
  ASSERT_EQ(_ovsend_procmsg_data(p.a, 141, 7, 8, 9, (int)text.size(), text.data()), 1);
  header_t *hp = _ovread_procmsg_sync(p.b);
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(hp->msgtype, 141);
  EXPECT_EQ(hp->rcode, 7);
  EXPECT_EQ(hp->svci.cd, 8);
  EXPECT_EQ(hp->svci.flags, 9);
  // 3000 bytes and the NUL exceed the default 904, so the capacity is 3001.
  EXPECT_EQ(hp->asize, 3001);
  EXPECT_EQ(body_of(hp), text);
  OVMEM_FREE(hp);
}

TEST_F(SyncTest, DataMessageWithoutDataSendsAZeroedBodyOfTheGivenLength) {
  Pair p;
  ASSERT_EQ(_ovsend_procmsg_data(p.a, 141, 0, 0, 0, 16, nullptr), 1);
  header_t *hp = _ovread_procmsg_sync(p.b);
  ASSERT_NE(hp, nullptr);
  // std::string compares by length and content, so all sixteen NULs count. A C string compare
  // would stop at the first one.
  EXPECT_EQ(body_of(hp), std::string(16, '\0')) << "no stale heap bytes leave the process";
  OVMEM_FREE(hp);
}

}  // namespace
