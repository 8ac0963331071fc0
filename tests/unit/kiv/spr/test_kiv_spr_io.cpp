// The server-process link's reader and writer over real socket pairs: merging of reply pieces,
// one-shot messages, broken frames, end of file, buffer sizing, chunk conversion, and the wire
// image under partial writes.
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "spr_fixture.h"

namespace sprtest {
namespace {

using ovtest::spr_header;

// Builds one message as the process would write it: a header in host order whose svci.len is the
// body size, with the body directly behind it. Strings made this way can be joined to put several
// messages into one write.
std::string msg(int msgtype, const std::string &body, int rcode = 0) {
  header_t h = spr_header(msgtype, rcode, static_cast<int>(body.size()));
  return std::string(reinterpret_cast<const char *>(&h), sizeof h) + body;
}

// Relies on the body lying directly behind the header and on svci.len being its exact length.
std::string body_of(const header_t *hp) { return std::string(reinterpret_cast<const char *>(hp + 1), hp->svci.len); }

// Tests here call the reader and writer directly on slot 0 and play the process through link, so
// no event loop is involved.
class SprIo : public Spr {
 protected:
  // A registered link in slot 0 whose process serves no client.
  void SetUp() override {
    Spr::SetUp();
    link = registered(kCgi, 0);
  }
  // The process end is closed before the base class closes the slots.
  void TearDown() override {
    link.reset();
    Spr::TearDown();
  }
  // One read step; the record it completed (the test owns it) or null.
  int read_step(header_t **out) {
    // Calls the reader without the dispatch that a read event would bring. Clearing mhp hands the
    // record to the test, so neither the next read nor the teardown meets it again.
    const int r = read_svrmsg_async(0);
    *out = spr[0].mhp;
    spr[0].mhp = nullptr;
    return r;
  }
  std::unique_ptr<ovtest::SprLink> link;
};

// Frees the record when the scope ends, including when a failed ASSERT returns early. It must not
// be copied, since both copies would free the same record.
struct Freed {
  header_t *hp;
  ~Freed() {
    if (hp != nullptr) OVMEM_FREE(hp);
  }
};

// Three messages become one record: the bodies join to 3 + 2 + 1 = 6 bytes, and type and rcode
// come from the final HTTP_REPLY.
TEST_F(SprIo, PiecesWrittenTogetherArriveAsOneRecord) {
  ASSERT_TRUE(link->send_raw(msg(HTTP_REPLY_PART, "aaa") + msg(HTTP_REPLY_PART, "bb") + msg(HTTP_REPLY, "c", 7)));
  header_t *hp = nullptr;
  ASSERT_EQ(read_step(&hp), SPR_RD_READY);
  Freed f{hp};
  EXPECT_EQ(hp->msgtype, HTTP_REPLY) << "the last header of the series wins";
  EXPECT_EQ(hp->rcode, 7);
  EXPECT_EQ(body_of(hp), "aaabbc");
  EXPECT_EQ(spr[0].rhp, nullptr) << "an emptied buffer is released";
}

// CLIENT_RETURN must not be merged into the reply before it. The second read step gets it from
// rhp, as nothing more is sent on the socket.
TEST_F(SprIo, OneShotMessageWaitsForTheNextTurn) {
  ASSERT_TRUE(link->send_raw(msg(HTTP_REPLY, "body") + msg(CLIENT_RETURN, "")));
  header_t *hp = nullptr;
  ASSERT_EQ(read_step(&hp), SPR_RD_READY);
  Freed a{hp};
  EXPECT_EQ(hp->msgtype, HTTP_REPLY);
  EXPECT_EQ(body_of(hp), "body");
  ASSERT_NE(spr[0].rhp, nullptr) << "CLIENT_RETURN stays buffered";
  ASSERT_EQ(read_step(&hp), SPR_RD_READY);
  Freed b{hp};
  EXPECT_EQ(hp->msgtype, CLIENT_RETURN);
}

// A link without a client starts with a 2,000-byte buffer, so a 5,000-byte body cannot fit. The
// sender has its own thread because its write may block until the reader takes bytes, and the
// reader may need several steps.
TEST_F(SprIo, MessageLargerThanTheBufferIsGrownFor) {
  const std::string big(5000, 'x');
  std::thread writer([&] { link->send_raw(msg(HTTP_REPLY, big)); });
  header_t *hp = nullptr;
  int r = SPR_RD_WAIT;
  // The bound of 200 polls of 50 ms ends the wait after about ten seconds if no record is
  // completed.
  for (int i = 0; i < 200 && r == SPR_RD_WAIT; i++) {
    pollfd p{spr[0].fd, POLLIN, 0};
    poll(&p, 1, 50);
    r = read_step(&hp);
  }
  // Joined before the ASSERT: returning from the test with a joinable thread would terminate the
  // program.
  writer.join();
  ASSERT_EQ(r, SPR_RD_READY);
  Freed f{hp};
  EXPECT_EQ(body_of(hp), big);
}

// Only the sending direction is shut down, so the message and the end of file are both waiting at
// the first read. The close may be reported only once the message has been delivered.
TEST_F(SprIo, EndOfFileAfterACompleteMessageDeliversItFirst) {
  ASSERT_TRUE(link->send_raw(msg(HTTP_REPLY, "last")));
  shutdown(link->fd, SHUT_WR);
  header_t *hp = nullptr;
  ASSERT_EQ(read_step(&hp), SPR_RD_READY);
  Freed f{hp};
  EXPECT_EQ(body_of(hp), "last");
  EXPECT_EQ(read_step(&hp), SPR_RD_CLOSED);
}

// Each row spoils one header field. The length 0x7fffffa0 is 2^31 - 96, so adding the 96-byte
// header gives exactly 2^31, which overflows a signed 32-bit int.
TEST_F(SprIo, BrokenFramesCloseTheLink) {
  struct Case {
    const char *what;
    int magic, len;
  } cases[] = {
      {"bad magic", 1234, 0},
      {"length -1", OV_MAGIC, -1},
      {"length just under 2^31", OV_MAGIC, 0x7fffffa0},
      {"body above 64 MiB", OV_MAGIC, (64 << 20) + 1},
  };
  for (const Case &c : cases) {
    header_t h = spr_header(HTTP_REPLY, 0, 0);
    h.magic = c.magic;
    h.svci.len = c.len;
    ASSERT_TRUE(link->send(h)) << c.what;
    header_t *hp = nullptr;
    EXPECT_EQ(read_step(&hp), SPR_RD_ERROR) << c.what;
    EXPECT_EQ(hp, nullptr) << c.what;
    // Every row uses the same slot, so the bytes of the broken frame are dropped before the next
    // one is sent.
    spr_drop_read_state(spr[0]);
  }
}

// An unregistered link may wait for more bytes, but a complete header that is not a fitting
// registration is an error. The third row has a body of 2,904 bytes, 3,000 with the header. The
// fourth overwrites svci.len, the four bytes at offset 84, with -1.
TEST_F(Spr, FirstMessageMustBeAFittingRegistration) {
  struct Case {
    const char *what;
    std::string bytes;
    int want;
  } cases[] = {
      {"eleven bytes wait", std::string(11, '\x01'), SPR_RD_WAIT},
      {"not a registration", msg(HTTP_REPLY, ""), SPR_RD_ERROR},
      {"registration of 3,000 bytes", msg(REGISTER, std::string(3000 - 96, 'r')), SPR_RD_ERROR},
      {"registration with length -1", msg(REGISTER, "").replace(84, 4, std::string("\xff\xff\xff\xff", 4)),
       SPR_RD_ERROR},
      {"OZP v2 frame of length -1", std::string("\x16\x2E\x02\x01\xff\xff\xff\xff\0\0\0\0", 12), SPR_RD_ERROR},
  };
  for (const Case &c : cases) {
    int s = -1;
    auto l = accept_link(&s);
    ASSERT_TRUE(l->send_raw(c.bytes)) << c.what;
    EXPECT_EQ(read_svrmsg_async(s), c.want) << c.what;
    EXPECT_EQ(spr[s].mhp, nullptr) << c.what;
    spr_close(s);
  }
}

// This differs from an ordinary message, after which a following CLIENT_RETURN stays buffered:
// here the second message is discarded with the buffer.
TEST_F(Spr, RegistrationDropsWhatFollowsIt) {
  int s = -1;
  auto l = accept_link(&s);
  ASSERT_TRUE(l->send_raw(msg(REGISTER, "") + msg(CLIENT_RETURN, "")));
  ASSERT_EQ(read_svrmsg_async(s), SPR_RD_READY);
  Freed f{spr[s].mhp};
  spr[s].mhp = nullptr;
  EXPECT_EQ(f.hp->msgtype, REGISTER);
  EXPECT_EQ(spr[s].rhp, nullptr) << "nothing is kept after a registration";
  EXPECT_EQ(spr[s].version, SPR_V_NATIVE);
}

// The size is outbuf x flow / 2 plus the 96-byte header: 65,536 x 4 / 2 = 131,072, giving 131,168.
// A product outside the range falls back to that same 131,168, while 32,768 x 1 / 2 = 16,384 is
// still accepted. Without a client or a server the result is 2,000.
TEST_F(Spr, ReceiveBufferSizing) {
  struct Row {
    int outbuf, flow, cindex, want;
  } rows[] = {
      {65536, 4, 0, 131072 + 96},
      {65536, 0, 0, 131168},
      {8192, 2, 0, 131168},             // 8,192 below the range
      {65536, 1024, 0, 131168},         // 33,554,432 above it
      {32768, 1, 0, 16384 + 96},        // the lower edge is inside
      {65536, 4, -1, 2000},             // no client: the small buffer
  };
  spr[0].svri = kCgi;
  for (const Row &r : rows) {
    img.svrs[kCgi].http_outbuf_size = r.outbuf;
    img.svrs[kCgi].flow_control = r.flow;
    spr[0].cindex = r.cindex;
    EXPECT_EQ(spr_recv_buf_size(0), r.want) << r.outbuf << " x " << r.flow;
  }
  spr[0].svri = -1;
  spr[0].cindex = -1;
  EXPECT_EQ(spr_recv_buf_size(0), 2000) << "an unregistered link";
}

// ---- Chunk conversion ----

class Chunks : public Spr {
 protected:
  // The converter appends its output behind the header in mhp and counts it in svci.len, so the
  // header is zeroed to start from an empty body. There is room for 4,096 bytes of output.
  void SetUp() override {
    Spr::SetUp();
    spr[0].http2_chunk_status = SPR_CHUNK_UNSEEN;
    spr[0].mhp = static_cast<header_t *>(OVMEM_ALLOC(sizeof(header_t) + 4096, "test", OVMEM_SERVER));
    memset(spr[0].mhp, 0, sizeof(header_t));
  }
  // The test allocated mhp, so it frees and clears it before the base class closes the slots.
  void TearDown() override {
    OVMEM_FREE(spr[0].mhp);
    spr[0].mhp = nullptr;
    Spr::TearDown();
  }
  int feed(const std::string &d) {
    int n = static_cast<int>(d.size());
    return convert_chunked_for_http_v2(0, d.data(), &n, n);
  }
  std::string out() { return body_of(spr[0].mhp); }
};

// A result of 2 means converted or passed through, and -1 refused; the output is compared only for
// 2. The size 10 is hexadecimal, so 16 bytes follow it. Size ff promises 255 bytes but only 3
// arrive, which is accepted because the rest may come in a later message.
TEST_F(Chunks, Table) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-After: 1\r\n\r\n";
  struct Case {
    const char *what;
    std::string in;
    int result;
    std::string want;
  } cases[] = {
      {"not chunked", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 2,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"headers after chunked kept", head + "3\r\nabc\r\n0\r\n\r\n", 2, "HTTP/1.1 200 OK\r\nX-After: 1\r\n\r\nabc"},
      {"extension ignored, hex size", head + "10;ext\r\n0123456789abcdef\r\n0\r\n\r\n", 2,
       "HTTP/1.1 200 OK\r\nX-After: 1\r\n\r\n0123456789abcdef"},
      {"nine-digit size line", head + "000000001\r\nx\r\n", -1, ""},
      {"size not hex", head + "zz\r\nx\r\n", -1, ""},
      {"trailers dropped", head + "1\r\na\r\n0\r\nX-T: 1\r\n\r\n", 2, "HTTP/1.1 200 OK\r\nX-After: 1\r\n\r\na"},
      {"no end of header", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", -1, ""},
      {"size larger than the data", head + "ff\r\nabc", 2, "HTTP/1.1 200 OK\r\nX-After: 1\r\n\r\nabc"},
  };
  for (const Case &c : cases) {
    // Status and length both persist between calls. Without the reset, a row would be taken as the
    // continuation of the reply before it.
    spr[0].http2_chunk_status = SPR_CHUNK_UNSEEN;
    spr[0].mhp->svci.len = 0;
    EXPECT_EQ(feed(c.in), c.result) << c.what;
    if (c.result == 2) {
      EXPECT_EQ(out(), c.want) << c.what;
    }
  }
}

// The first message brings 3 of 6 bytes, so 3 are still owed. If that count were lost, "def" at
// the start of the second message would parse as a hexadecimal size, 3,567.
TEST_F(Chunks, ChunkSplitOverTwoMessagesKeepsItsCount) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_EQ(feed(head + "6\r\nabc"), 2);
  ASSERT_EQ(feed("def\r\n2\r\ngh\r\n0\r\n\r\n"), 2);
  EXPECT_EQ(out(), "HTTP/1.1 200 OK\r\n\r\nabcdefgh") << "the owed bytes and their CRLF are not read as a size";
}

// ---- Writer ----

TEST_F(SprIo, TinySendBufferDeliversTheExactStreamInOrder) {
  // Small buffers at both ends force partial writes, so the writer has to resume in the middle of
  // messages.
  int sz = 4096;
  setsockopt(spr[0].fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
  setsockopt(link->fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
  std::string expect;
  for (int i = 0; i < 4; i++) {
    const std::string body(60000 + i, static_cast<char>('a' + i));
    header_t *hp = _ovheader_msg_make_with_data(HTTP_REQUEST, i, static_cast<int>(body.size()), body.data());
    ASSERT_NE(hp, nullptr);
    // The expected bytes are built before the hand-over, because the message belongs to the writer
    // afterwards. The writer sends asize equal to the body length, so the copy is adjusted to
    // match.
    header_t wire = *hp;
    wire.asize = wire.svci.len;
    expect += std::string(reinterpret_cast<const char *>(&wire), sizeof wire) + body;
    ready_for_send_to_svr(0, hp, -1);
  }
  EXPECT_EQ(spr[0].wq.count, 3) << "the others wait behind the first";
  std::string got;
  char buf[8192];
  // One thread plays both ends, so the receive must not block: each turn drains what has arrived
  // and then lets the writer continue. The turn limit keeps a stalled writer from hanging the
  // test.
  for (int i = 0; i < 100000 && got.size() < expect.size(); i++) {
    const ssize_t n = recv(link->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (spr[0].whp != nullptr) spr_write_event_cb(spr[0].ev, reinterpret_cast<void *>(intptr_t{0}));
  }
  EXPECT_EQ(got.size(), expect.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing some 240 KB of text.
  EXPECT_TRUE(got == expect) << "bytes arrive whole and in order";
  EXPECT_EQ(spr[0].whp, nullptr);
}

// The 200,000-byte body overfills the small send buffer, so the message stays in whp and its
// header can be inspected after a partial write. The wire length is clen + txclii = 150,000 +
// 50,000.
TEST_F(SprIo, EngineLinkHeaderIsBigEndianOnTheWireAndHostOrderAfter) {
  spr[0].svrtype = SVRTYPE_ZSV;
  int sz = 4096;
  setsockopt(spr[0].fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
  const std::string body(200000, 'z');
  header_t *hp = _ovheader_msg_make_with_data(HTTP_REQUEST, 5, static_cast<int>(body.size()), body.data());
  hp->msgtype = HTTP_REQUEST_STREAM;
  hp->clen = 150000;
  hp->txclii = 50000;
  ready_for_send_to_svr(0, hp, -1);
  ASSERT_EQ(spr[0].whp, hp) << "partly written";
  EXPECT_GT(spr[0].wlength, 0);
  EXPECT_EQ(hp->magic, OV_MAGIC) << "host order in memory after a partial write";
  EXPECT_EQ(hp->msgtype, HTTP_REQUEST_STREAM);
  EXPECT_EQ(hp->svci.len, 200000);
  header_t wire;
  ASSERT_EQ(recv(link->fd, &wire, sizeof wire, MSG_WAITALL), static_cast<ssize_t>(sizeof wire));
  EXPECT_EQ(ntohl(static_cast<uint32_t>(wire.magic)), static_cast<uint32_t>(OV_MAGIC));
  EXPECT_EQ(ntohl(static_cast<uint32_t>(wire.msgtype)), static_cast<uint32_t>(HTTP_REQUEST)) << "303 goes out as 301";
  EXPECT_EQ(ntohl(static_cast<uint32_t>(wire.svci.len)), 200000u) << "length = clen + txclii";
  // The type is restored and the unfinished write dropped before teardown closes the slot.
  spr[0].svrtype = SVRTYPE_CGI;
  spr_drop_writes(spr[0]);
}

// With this svc_flags bit set on an engine link, the header fields are rearranged for the wire.
// asize 1 arrives as txclii 1, and txclii 0 as asize 0. The high word must not count towards the
// bytes sent: after the header exactly 16 follow.
TEST_F(SprIo, SixtyFourBitStreamForm) {
  spr[0].svrtype = SVRTYPE_ZSV;
  spr[0].svc_flags = 0x800000;
  header_t *hp = _ovheader_msg_make_with_data(HTTP_REQUEST_STREAM, 0, 16, "0123456789abcdef");
  hp->asize = 1;          // high word
  hp->clen = 16;
  hp->txclii = 0;
  ready_for_send_to_svr(0, hp, -1);
  header_t wire;
  ASSERT_EQ(recv(link->fd, &wire, sizeof wire, MSG_WAITALL), static_cast<ssize_t>(sizeof wire));
  _ovntoh_header(&wire, &wire);
  EXPECT_EQ(wire.svci.len, 16);
  EXPECT_EQ(wire.xid.bqualno, 1);
  EXPECT_EQ(wire.txclii, 1) << "asize and txclii exchange";
  EXPECT_EQ(wire.asize, 0);
  char rest[64];
  EXPECT_EQ(recv(link->fd, rest, sizeof rest, MSG_DONTWAIT), 16) << "only the record's own body goes out";
  EXPECT_EQ(spr[0].whp, nullptr);
  spr[0].svrtype = SVRTYPE_CGI;
}

// On a native link a body piece goes out without its header, so exactly "hello" is read. The empty
// last piece has no bytes to wait for and must not stay in whp.
TEST_F(SprIo, BodyContinuationIsRawAndEmptyOneFinishesAtOnce) {
  header_t *piece = _ovheader_msg_make_with_data(HTTP_BODY_CONT, 0, 5, "hello");
  ready_for_send_to_svr(0, piece, -1);
  header_t *empty = _ovheader_msg_make(HTTP_BODY_CONT_LAST, 0);
  ready_for_send_to_svr(0, empty, -1);
  EXPECT_EQ(spr[0].whp, nullptr);
  char buf[64];
  const ssize_t n = recv(link->fd, buf, sizeof buf, MSG_DONTWAIT);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "hello");
}

// Server slots follow the clients in the unified index: 100 is slot 0, and 100 + spr_size is one
// past the last slot. That index, -1 and max_clii are all refused with -1.
TEST_F(SprIo, UnifiedIndexRouting) {
  struct Case {
    int index, want;
  } cases[] = {{kMaxCindex, 1}, {kMaxCindex + spr_size, -1}, {-1, -1}, {max_clii, -1}};
  for (const Case &c : cases) {
    header_t *hp = _ovheader_msg_make(CLIENT_RETURN, 0);
    EXPECT_EQ(ready_for_send_to_cs(c.index, hp, -1), c.want) << c.index;
  }
  header_t h;
  EXPECT_EQ(link->recv(&h, nullptr, 2000), 1) << "the slot index reached the process";
}

}  // namespace
}  // namespace sprtest
