// Node messages over a loopback TCP connection: network byte order for the 16 numeric header
// fields, bodies unchanged, and the readers' results for closed, short and foreign streams.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "ovipc.h"
#include "ovmem.h"
#include "test_ovlog_util.h"

namespace {

// A connected loopback TCP pair: a is the sender's end, b the receiver's.
struct TcpPair {
  // -1 stands for an end that is not open. The destructor skips such an end, and the tests check b
  // before using the pair.
  int a = -1, b = -1;
  TcpPair() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    // Port 0 lets the kernel pick a free port; getsockname writes the chosen one back into sin,
    // which the connect below then uses.
    if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&sin), &len) != 0) {
      if (l >= 0) close(l);
      return;
    }
    a = socket(AF_INET, SOCK_STREAM, 0);
    // The listen backlog completes the handshake, so connect returns before accept is called and
    // one thread can make both ends. After a failed connect b stays -1.
    if (connect(a, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0) b = accept(l, nullptr, nullptr);
    close(l);
  }
  ~TcpPair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
  // Ends the stream early for the reader on b. Resetting a keeps the destructor from closing the
  // same number twice, when it might already belong to another descriptor.
  void close_a() {
    close(a);
    a = -1;
  }
};

// Copies the four bytes out, so off needs no alignment; the caller must make sure that off + 4
// lies within raw.
int32_t be32_at(const std::vector<unsigned char> &raw, size_t off) {
  uint32_t v;
  std::memcpy(&v, raw.data() + off, 4);
  return (int32_t)ntohl(v);
}

class NmsgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to a connection whose peer has gone would otherwise kill the test process; ignored,
    // it shows up as a failed write.
    signal(SIGPIPE, SIG_IGN);
    my_nodeno = 3;
    _endian = 0;
  }
};

TEST_F(NmsgTest, NumericFieldsTravelBigEndianAndTheBodyUnchanged) {
  TcpPair p;
  ASSERT_GE(p.b, 0);
  // 14 bytes: 11 of text and three control bytes, which would show any conversion applied to the
  // body. With the 96-byte header the receiver expects 110.
  const std::string body = "-i orvane.m\x01\x02\x03";
  ASSERT_EQ(send_nmsg_data(p.a, RBOOT, 0x01020304, 77, 0x10, (int)body.size(), body.data()), 1);

  std::vector<unsigned char> raw(96 + body.size());
  ASSERT_EQ(_ovreadn(p.b, raw.data(), (int)raw.size()), (int)raw.size());
  // What a host of the other byte order decodes with ntohl.
  EXPECT_EQ(be32_at(raw, 0), 9999) << "magic";
  EXPECT_EQ(be32_at(raw, 8), 3) << "type carries the sender's node number";
  EXPECT_EQ(be32_at(raw, 12), (int)body.size()) << "asize";
  EXPECT_EQ(be32_at(raw, 16), 208) << "msgtype";
  EXPECT_EQ(be32_at(raw, 20), 0x01020304) << "rcode = data1";
  EXPECT_EQ(be32_at(raw, 84), (int)body.size()) << "svci.len";
  EXPECT_EQ(be32_at(raw, 88), 0x10) << "svci.flags";
  // Bytes 92 to 95 are the last of the header, so the body starts at 96.
  EXPECT_EQ(be32_at(raw, 92), 77) << "svci.cd = data2";
  EXPECT_EQ(std::string(raw.begin() + 96, raw.end()), body);
}

TEST_F(NmsgTest, ReaderReturnsTheMessageInHostOrderWithANul) {
  TcpPair p;
  ASSERT_GE(p.b, 0);
  ASSERT_EQ(send_nmsg_data(p.a, RCFL, 12, 0, 0, 5, "hello"), 1);
  header_t *hp = read_nmsg_header_and_data(p.b);
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(hp->magic, 9999);
  EXPECT_EQ(hp->msgtype, 210);
  EXPECT_EQ(hp->rcode, 12);
  EXPECT_EQ(hp->type, 3);
  EXPECT_EQ(hp->asize, 5) << "asize keeps the sender's value";
  EXPECT_EQ(hp->svci.len, 5);
  // Five bytes were sent without a terminator, so this comparison relies on the NUL the reader
  // puts after the body; asize and svci.len do not count it.
  EXPECT_STREQ(reinterpret_cast<char *>(hp + 1), "hello");
  EXPECT_EQ(_ovnmsg_last_header()->msgtype, 210);
  // The returned message belongs to the caller, who frees it with OVMEM_FREE.
  OVMEM_FREE(hp);
}

TEST_F(NmsgTest, EmptyBodyGivesAHeaderOnlyMessage) {
  TcpPair p;
  ASSERT_GE(p.b, 0);
  ASSERT_EQ(send_nmsg_data(p.a, RAC_SHUTDOWN, 0, 0, 0, 0, nullptr), 1);
  header_t *hp = read_nmsg_header_and_data(p.b);
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(hp->msgtype, 240);
  EXPECT_EQ(hp->svci.len, 0);
  OVMEM_FREE(hp);  // a 96-byte block: ASan flags any read past it above
}

TEST_F(NmsgTest, PeerClosingRightAwayReadsAsZeroWithoutALine) {
  TcpPair p;
  ASSERT_GE(p.b, 0);
  p.close_a();
  // An end before the first header byte gives 0, which a caller can tell from the -1 of a
  // broken-off header.
  std::string out = ovtest::capture_stdout([&] { EXPECT_EQ(read_nmsg_header(p.b), 0); });
  EXPECT_EQ(out.find("COM-"), std::string::npos) << out;
}

TEST_F(NmsgTest, HostOrderMagicIsRefused) {
  TcpPair p;
  ASSERT_GE(p.b, 0);
  header_t h;
  std::memset(&h, 0, sizeof h);
  // 9999 is 0x270f. A little-endian host sends it as 0f 27 00 00, which ntohl turns into
  // 0x0f270000, the value in the expected line.
  h.magic = 9999;  // not converted
  ASSERT_EQ(write(p.a, &h, sizeof h), (ssize_t)sizeof h);
  std::string out = ovtest::capture_stdout([&] { EXPECT_EQ(read_nmsg_header(p.b), -1); });
  EXPECT_NE(out.find("[COM-00010] Unexpected magic value in message. magic=0xf270000 nmsg.c:89"), std::string::npos)
      << out;
}

TEST_F(NmsgTest, ShortHeaderAndShortBodyAreReadFailures) {
  {
    TcpPair p;
    ASSERT_GE(p.b, 0);
    char junk[50] = {};
    ASSERT_EQ(write(p.a, junk, sizeof junk), 50);
    // Without the close the reader would go on waiting for the other 46 header bytes. The code in
    // the log line is the count that did arrive.
    p.close_a();
    std::string out = ovtest::capture_stdout([&] { EXPECT_EQ(read_nmsg_header(p.b), -1); });
    EXPECT_NE(out.find("[COM-00009] Read message failed. code=50 nmsg.c:82"), std::string::npos) << out;
  }
  {
    TcpPair p;
    ASSERT_GE(p.b, 0);
    header_t h;
    std::memset(&h, 0, sizeof h);
    h.magic = 9999;
    h.msgtype = 213;
    // Announces 100 body bytes where 10 follow, so the header passes and the body read comes up
    // short with code=10.
    h.svci.len = 100;
    _ovhton_header(&h, &h);
    ASSERT_EQ(write(p.a, &h, sizeof h), (ssize_t)sizeof h);
    ASSERT_EQ(write(p.a, "only ten b", 10), 10);
    p.close_a();
    std::string out = ovtest::capture_stdout([&] { EXPECT_EQ(read_nmsg_header_and_data(p.b), nullptr); });
    EXPECT_NE(out.find("[COM-00009] Read message failed. code=10 nmsg.c:122"), std::string::npos) << out;
  }
}

TEST_F(NmsgTest, NegativeOrOversizedBodyLengthIsRefusedWithoutReading) {
  for (int len : {-1, OVPROCMSG_MAX_BODY + 1}) {
    TcpPair p;
    ASSERT_GE(p.b, 0);
    header_t h;
    std::memset(&h, 0, sizeof h);
    h.magic = 9999;
    h.msgtype = 213;
    h.svci.len = len;
    _ovhton_header(&h, &h);
    ASSERT_EQ(write(p.a, &h, sizeof h), (ssize_t)sizeof h);
    ASSERT_EQ(write(p.a, "rest", 4), 4);
    p.close_a();  // a reader that tried the body would see these 4 bytes and the end, not hang
    std::string out = ovtest::capture_stdout([&] {
      EXPECT_EQ(read_nmsg_header_and_data(p.b), nullptr) << "length " << len;
    });
    // The code here is the refused length itself, not a count of bytes read as for a short body.
    EXPECT_NE(out.find("[COM-00009] Read message failed. code=" + std::to_string(len) + " nmsg.c:122"),
              std::string::npos)
        << out;
    char rest[4] = {};
    // Bytes queued before the sender closed stay readable, so all four must still be here.
    EXPECT_EQ(read(p.b, rest, 4), 4) << "nothing of the body was read";
  }
}

TEST_F(NmsgTest, SendToAClosedDescriptorFails) {
  EXPECT_EQ(send_nmsg_data(-1, RBOOT, 0, 0, 0, 3, "abc"), -1);
}

}  // namespace
