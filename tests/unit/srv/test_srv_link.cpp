// Handler links of the script servers against a fake handler: registration, framing, queueing,
// flow control, reconnects and streamed requests.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>

#include "http_hdr.h"
#include "ovhttp_access.h"
#include "ovmem.h"
#include "ovreply.h"
#include "srv/srv_fixture.h"

namespace {

using SrvLink = SrvTest;

TEST_F(SrvLink, RegistersEveryConnectionWithItsNumbers) {
  init(2, 3);
  FakeHandler h0(dir, 0), h1(dir, 1);
  ASSERT_TRUE(h0.listening() && h1.listening());
  // Two handlers with three connections each give 2 x 3 = 6 records, laid out handler by handler:
  // handler 1 starts at record 3, so its connection 2 is 1 x 3 + 2 = 5.
  EXPECT_EQ(kivc_count, 6);
  connect_all({&h0, &h1});
  ASSERT_EQ(h1.count(), 3u);
  // Handler 1, connection 2 is record 5.
  EXPECT_EQ(kivc_tab[5].kivno, 1);
  EXPECT_EQ(kivc_tab[5].cpci, 2);
  for (size_t c = 0; c < 3; ++c) {
    const auto &m = h1.messages(c, 1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(h1.raw(c).size(), 96u) << "registration is a bare header";
    const header_t &h = m[0].h;
    EXPECT_EQ(h.magic, OV_MAGIC);
    EXPECT_EQ(h.type, TPROC_SVR);
    // Connection 0 announces itself with REGISTER and the later ones with REGISTER_CPC; svci.flags
    // carries the connection number, so the three messages can be told apart.
    EXPECT_EQ(h.msgtype, c == 0 ? REGISTER : REGISTER_CPC);
    EXPECT_EQ(h.rcode, 3);
    EXPECT_EQ(h.etc, my_pid);
    EXPECT_EQ(h.svci.cd, 1);
    EXPECT_EQ(h.svci.flags, (int)c);
    EXPECT_EQ(h.svci.len, 0);
  }
  EXPECT_EQ(kiv_tab[1].fd, kivc_tab[3].fd) << "the handler record holds its connection 0";
}

TEST_F(SrvLink, RefusedRegistrationClosesWithoutRetry) {
  init(1, 1);
  FakeHandler h(dir, 0);
  // The result 1 and the status OVST_REGISTERED come before any answer: they mean connected with
  // the registration sent. The handler's verdict is read in a later pass.
  ASSERT_EQ(_kiv_connect_nb(0, 0), 1);
  EXPECT_EQ(kivc_tab[0].status, OVST_REGISTERED);
  h.accept_all(1000);
  h.messages(0, 1);
  h.answer(0, true);
  ASSERT_TRUE(pass_until([] { return kivc_tab[0].fd < 0; }));
  EXPECT_EQ(kivc_tab[0].status, OVST_NOT_READY);
  // The extra passes give a wrong retry time to happen; without them the count of one connection
  // below would prove little.
  for (int n = 0; n < 3; ++n) pass();
  EXPECT_EQ(h.accept_all(50), 1u) << "no second connection after a refusal";
}

TEST_F(SrvLink, ConnectRetriesStopAfterTwentyOneAttempts) {
  init(1, 1);  // nobody listens
  int attempts = 0, r = 0;
  // Attempts 1 to 20 return 0 and leave trycount at 1 to 20; attempt 21 returns -1 and breaks out
  // with attempts at 20. The bound of 30 only ends the loop if the link never gives up.
  for (; attempts < 30; ++attempts) {
    kivc_tab[0].etime = 0;  // the retry is due now
    _timeout = 0;
    r = _kiv_connect_nb(0, 0);
    if (r != 0) break;
    EXPECT_EQ(kivc_tab[0].status, OVST_TRYING_TO_CONNECT);
    EXPECT_EQ(kivc_tab[0].trycount, attempts + 1);
    // The delay grows with the attempt: (attempt) x 500 x rand(0..999) µs.
    EXPECT_LE(_timeout, (int64_t)(attempts + 1) * 500 * 999);
  }
  EXPECT_EQ(r, -1);
  EXPECT_EQ(attempts + 1, 21) << "21 connect attempts in all";
  EXPECT_EQ(kivc_tab[0].status, OVST_NOT_READY);
  EXPECT_EQ(kivc_tab[0].fd, -1);
}

TEST_F(SrvLink, ScheduledRetryWaitsForItsTime) {
  init(1, 1);
  ASSERT_EQ(_kiv_connect_nb(0, 0), 0);
  // Moving the due time three seconds ahead makes the next call return 0 without connecting. It
  // still sets _timeout to the remaining 3 x 1,000,000 µs, so the main wait ends when the retry is
  // due.
  kivc_tab[0].etime = _current_time + 3;
  _timeout = 0;
  EXPECT_EQ(_kiv_connect_nb(0, 0), 0);
  EXPECT_EQ(kivc_tab[0].trycount, 1) << "no attempt before its time";
  EXPECT_EQ(_timeout, 3000000);
}

// Framing on a socket pair: the test writes what a handler would, the record reads it.
class SrvFrame : public SrvTest {
 protected:
  int peer = -1;
  srv_kivc_t *c = nullptr;
  // The tables must exist before kivc_add can fill record 0, so init comes first. One end of the
  // pair goes to the record; the other stays with the test as peer, which TearDown closes.
  void SetUp() override {
    SrvTest::SetUp();
    init(1, 1);
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
    ASSERT_EQ(kivc_add(0, 0, sp[0]), 1);
    peer = sp[1];
    c = &kivc_tab[0];
  }
  void TearDown() override {
    close(peer);
    SrvTest::TearDown();
  }
  // The body repeats a to z, so a lost or shifted byte shows in a comparison. Filling stops at
  // 100,000 bytes and adds nothing for a negative length, while the header still declares len as
  // given.
  std::string frame(int len, int magic = OV_MAGIC) {
    header_t h{};
    ovmsg_init(&h, TPROC_KIV, HTTP_REQUEST);
    h.magic = magic;
    h.svci.len = len;
    std::string s(reinterpret_cast<char *>(&h), sizeof h);
    for (int i = 0; i < len && i < 100000; ++i) s += (char)('a' + i % 26);
    return s;
  }
  // Reader and writer share one thread, so nothing drains the socket during the write: the whole
  // string, at most 96 + 70,000 bytes here, has to fit in the socket's buffers.
  void put(const std::string &s) { ASSERT_EQ(write(peer, s.data(), s.size()), (ssize_t)s.size()); }
};

TEST_F(SrvFrame, HeaderSplitOverTwoReadsIsAssembled) {
  const std::string m = frame(10);
  put(m.substr(0, 40));
  // The reader returns 2 for a whole message, 1 when more bytes are needed, 0 at end of file and
  // -1 for a bad header. The 40 bytes read so far are kept in the record and counted by rlength.
  EXPECT_EQ(read_kivmsg_async(c), 1);
  EXPECT_EQ(c->rlength, 40);
  put(m.substr(40));
  int r = read_kivmsg_async(c);
  // The remaining 66 bytes finish the header and bring the body. The reader may take these in one
  // call or in two, and both are accepted.
  if (r == 1) r = read_kivmsg_async(c);
  ASSERT_EQ(r, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(c->rhp + 1), 10), m.substr(96));
  EXPECT_EQ(c->rlength, 0);
}

TEST_F(SrvFrame, BodySizesAroundTheFirstBuffer) {
  const struct {
    int len;
    int asize;  // body room of the buffer the message arrives in
  } cases[] = {
      {0, SRV_FIRST_ASIZE},
      {1904, SRV_FIRST_ASIZE},
      {1905, 1905},  // grown to exactly 96 + 1905 = 2001 bytes
      {70000, 70000},
  };
  // A body of 1904 bytes still fits the first buffer (96 + 1904 = 2000) and one byte more does
  // not. The rows share one record, so each message must leave it ready for the next.
  for (const auto &row : cases) {
    const std::string m = frame(row.len);
    put(m);
    int r = 1;
    // A large body may take several reads; the limit of 100 turns a stuck reader into a failed
    // check instead of a hang.
    for (int n = 0; n < 100 && r == 1; ++n) r = read_kivmsg_async(c);
    ASSERT_EQ(r, 2) << row.len;
    EXPECT_EQ(c->rhp->asize, row.asize) << row.len;
    EXPECT_EQ(std::memcmp(c->rhp + 1, m.data() + 96, (size_t)row.len), 0) << row.len;
  }
}

TEST_F(SrvFrame, BadHeadersAreRefusedBeforeTheBody) {
  const struct {
    const char *what;
    int len, magic;
  } cases[] = {
      {"bad magic", 0, 1234},
      {"2 GiB body", 0x7fffffff, OV_MAGIC},
      {"just past 64 MiB", OVPROCMSG_MAX_BODY + 1, OV_MAGIC},
      {"negative length", -5, OV_MAGIC},
  };
  for (const auto &row : cases) {
    header_t h{};
    ovmsg_init(&h, TPROC_KIV, HTTP_REQUEST);
    h.magic = row.magic;
    h.svci.len = row.len;
    // Only the 96 header bytes are sent, so the refusal cannot depend on the body. rlength must
    // return to 0, or the next row's header would be appended to this one.
    put(std::string(reinterpret_cast<char *>(&h), sizeof h));
    EXPECT_EQ(read_kivmsg_async(c), -1) << row.what;
    EXPECT_EQ(c->rlength, 0) << row.what;
  }
}

TEST_F(SrvFrame, EndOfFileAndNothingToRead) {
  // An empty socket gives 1, not 0: the caller must be able to tell "nothing yet" from a closed
  // connection.
  EXPECT_EQ(read_kivmsg_async(c), 1);
  EXPECT_EQ(c->rhp, nullptr) << "the empty first buffer is given back";
  const std::string m = frame(20);
  // 100 bytes are the header and 4 of the 20 body bytes, so the end of file falls inside a
  // message. Bytes still buffered may be read first, hence the loop before 0 is expected.
  put(m.substr(0, 100));
  EXPECT_EQ(read_kivmsg_async(c), 1);
  shutdown(peer, SHUT_WR);
  int r = 1;
  for (int n = 0; n < 5 && r == 1; ++n) r = read_kivmsg_async(c);
  EXPECT_EQ(r, 0);
}

// A redirect to an absolute target: the 302 head built as a record and written by its HTTP/1
// writer, byte for byte, with the operator's added fields, a zero length (a keep-alive client
// would otherwise wait for a body until the connection closes) and the target cut at a blank.
TEST_F(SrvFrame, RedirectToAnAbsoluteTargetIsOneWholeHead) {
  http_hdr rq{};
  rq.vhosti = -1;
  rq.protono = HTTP_PROTO_11;
  rq.method = OV_METHOD_GET;
  const std::string path = "/dir/";
  // URI parts are stored as offsets from the start of http_hdr. The path is appended right behind
  // the structure, so its offset is the structure's size.
  rq.uri[KIVP_URI_PATH] = (int)sizeof rq;
  std::string bytes(reinterpret_cast<const char *>(&rq), sizeof rq);
  bytes += path + '\0';
  auto *req = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + bytes.size(), "test", OVMEM_SERVER));
  std::memset(req, 0, OVMSG_HDR_SIZE);
  req->magic = OV_MAGIC;
  req->svci.len = (int)bytes.size();
  std::memcpy(req + 1, bytes.data(), bytes.size());
  // The record borrows this hand-made request for the call. The test frees it at the end and
  // clears the pointer, so that the record does not keep an address of freed memory.
  c->rhp = req;
  c->protono = HTTP_PROTO_11;
  c->connection = KIVC_CONN_KEEPALIVE;
  write_str_to_obuf("X-Op: 1\r\n", &c->err_hdrs_out);
  EXPECT_EQ(redirect_http(c, "http://elsewhere.example/x y"), 1);
  std::string got;
  // The output may arrive in parts: reading goes on until the 96-byte message header and the blank
  // line that ends the HTTP head are both there.
  for (int rounds = 0; rounds < 200 && (got.size() < 96 || got.find("\r\n\r\n") == std::string::npos); ++rounds) {
    char buf[8192];
    const ssize_t r = read(peer, buf, sizeof buf);
    if (r > 0) got.append(buf, (size_t)r);
  }
  ASSERT_GT(got.size(), 96u);
  header_t h;
  std::memcpy(&h, got.data(), sizeof h);
  const std::string text = got.substr(96);
  EXPECT_EQ((int)text.size(), h.svci.len);
  EXPECT_EQ(h.msgtype, OVREPLY_KEEP);
  // regex_match has to cover the whole text, so an extra field, another order or a stray body byte
  // fails. Only the date and the text after "Orvane/" may vary.
  EXPECT_TRUE(std::regex_match(text, std::regex("HTTP/1\\.1 302 Found\r\nDate: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
                                                "\\d\\d:\\d\\d:\\d\\d GMT\r\nServer: Orvane/[^\r\n]+\r\n"
                                                "Connection: Keep-Alive\r\nX-Op: 1\r\nContent-Length: 0\r\n"
                                                "Location: http://elsewhere\\.example/x\r\n\r\n")))
      << text;
  OVMEM_FREE(c->err_hdrs_out);
  c->err_hdrs_out = nullptr;
  OVMEM_FREE(req);
  c->rhp = nullptr;
}

TEST_F(SrvFrame, QueuedWritesArriveWholeAndInOrder) {
  const int small = 4096;
  setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const int n = 8;
  for (int i = 0; i < n; ++i) {
    // The temporary string ends with this statement, so the message must hold its own copy of the
    // 30,000 bytes. The number i travels in rcode and marks the message's place.
    header_t *hp = _ovheader_msg_make_with_data(HTTP_REPLY_PART, i, 30000, std::string(30000, (char)('A' + i)).data());
    ASSERT_NE(hp, nullptr);
    ASSERT_EQ(ready_for_send_to_kiv(c, hp), 1);
  }
  // Eight messages make 8 x 30,096 = 240,768 bytes, far more than the reduced buffers hold. whp is
  // the message in progress and q holds those behind it.
  EXPECT_NE(c->whp, nullptr) << "the small buffer leaves a message half written";
  EXPECT_GT(c->q.count, 0);
  std::string got;
  const size_t want = (size_t)n * (96 + 30000);
  for (int rounds = 0; rounds < 2000 && got.size() < want; ++rounds) {
    char buf[8192];
    const ssize_t r = read(peer, buf, sizeof buf);
    if (r > 0) got.append(buf, (size_t)r);
    // Each read makes room, and the descriptor stays in wnewset while output is waiting.
    // reply_to_kiv then resumes the half-written message before it starts on the queue.
    if (wnewset.isset(c->fd)) reply_to_kiv(0);
  }
  ASSERT_EQ(got.size(), want);
  for (int i = 0; i < n; ++i) {
    header_t h;
    std::memcpy(&h, got.data() + (size_t)i * (96 + 30000), sizeof h);
    EXPECT_EQ(h.rcode, i) << "message " << i << " in its place";
    EXPECT_EQ(got[(size_t)i * (96 + 30000) + 96 + 29999], (char)('A' + i));
  }
  EXPECT_EQ(c->whp, nullptr);
  EXPECT_EQ(c->q.count, 0);
}

TEST_F(SrvFrame, BlockingWritesFollowTheClientState) {
  header_t *hp = _ovheader_msg_make_with_data(HTTP_REPLY_PART, 0, 5, "hello");
  out_cur_kivi = 0;
  // This is the process's own row for handler 0, where the sender looks up the client's state
  // before it writes.
  spr_stat_t &row = rows[(size_t)my_spri];
  const struct {
    const char *what;
    int old_flow, state;
    int result;
    size_t sleeps;
  } table[] = {
      {"old flow control, running", 1, OVST_RUNNING, 2, 0},
      {"old flow control, blocked for three seconds", 1, OVST_BLOCKED, 2, 3},
      {"old flow control, client ended", 1, 7, 0, 0},
      {"new flow control, blocked goes on", 0, OVST_BLOCKED, 2, 0},
      {"new flow control, client aborted", 0, 8, 0, 0},
  };
  for (const auto &t : table) {
    srv_conf.use_old_flow = t.old_flow;
    row.client_status = t.state;
    g_sleeps.clear();
    // The hook stands in for the handler: the third sleep sets the client running again, so the
    // blocked row under old flow control ends after exactly three sleeps.
    g_on_sleep = [&] {
      if (g_sleeps.size() == 3) row.client_status = OVST_RUNNING;
    };
    EXPECT_EQ(send_to_kiv_sync(c, hp), t.result) << t.what;
    EXPECT_EQ(g_sleeps.size(), t.sleeps) << t.what;
    char buf[256];
    const ssize_t r = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
    // 101 is the 96-byte header plus "hello". When nothing was written, the non-blocking recv
    // finds an empty socket and gives -1.
    EXPECT_EQ(r, t.result == 2 ? 101 : -1) << t.what << ": written only while the client is there";
  }
  // One message serves all rows, so send_to_kiv_sync leaves it to the caller, who frees it once
  // after the last row.
  OVMEM_FREE(hp);
}

TEST_F(SrvLink, StreamedRequestIsJoinedFromItsPieces) {
  init(1, 1);
  FakeHandler h(dir, 0);
  connect_all({&h});
  // The handler lambda captures nothing, so what it sees goes into statics. They outlive the test
  // body, which is why seen_type, the signal that the handler ran, is reset before sending.
  static std::string seen_body;
  static int seen_type;
  srv_request_handler = [](srv_kivc_t *, header_t *hp) {
    seen_type = hp->msgtype;
    seen_body.assign(reinterpret_cast<char *>(hp + 1), (size_t)hp->svci.len);
    return 1;
  };
  seen_type = 0;
  h.send(0, HTTP_REQUEST_STREAM, 0, "HEAD|");
  h.send(0, HTTP_BODY_CONT, 0, "one,");
  h.send(0, HTTP_BODY_CONT, 0, "two,");
  h.send(0, HTTP_BODY_CONT_LAST, 0, "last");
  ASSERT_TRUE(pass_until([] { return seen_type != 0; }));
  // The handler gets the joined message as a plain HTTP_REQUEST, with svci.len covering all four
  // pieces, and need not know that it was streamed.
  EXPECT_EQ(seen_type, HTTP_REQUEST);
  EXPECT_EQ(seen_body, "HEAD|one,two,last");
  EXPECT_EQ(kivc_tab[0].stream, nullptr);
}

TEST_F(SrvLink, RequestWithClientSocketAndWithoutOne) {
  init(1, 1);
  FakeHandler h(dir, 0);
  connect_all({&h});
  static int requests, errors;
  requests = errors = 0;
  srv_request_handler = [](srv_kivc_t *, header_t *) { return ++requests; };
  srv_error_reply_handler = [](srv_kivc_t *c) {
    EXPECT_EQ(c->http_status, 500);
    EXPECT_NE(std::strstr(c->errmsg, "[ERR-00011] Received an fd error."), nullptr);
    return ++errors;
  };
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  h.send_with_fd(0, sp[1]);
  ASSERT_TRUE(pass_until([] { return requests == 1; }));
  ASSERT_GE(kivc_tab[0].clifd, 0);
  // Descriptor passing gives the receiver a new number for the same open socket, so a byte written
  // to clifd comes out at sp[0].
  EXPECT_EQ(write(kivc_tab[0].clifd, "x", 1), 1);
  char b = 0;
  EXPECT_EQ(read(sp[0], &b, 1), 1) << "the passed descriptor is the client's socket";
  EXPECT_NE(kivc_tab[0].orig_client_request, nullptr);
  // The type promises a descriptor that does not come. The link must report error 500 through the
  // error handler and not run the request, so requests stays at 1.
  h.send(0, HTTP_REQUEST_FD);  // no descriptor follows
  ASSERT_TRUE(pass_until([] { return errors == 1; }));
  EXPECT_EQ(requests, 1);
  close(sp[0]);
  close(sp[1]);
}

TEST_F(SrvLink, FlowControlIsPublishedForClientRequestsOnly) {
  init(2, 1);
  FakeHandler h0(dir, 0), h1(dir, 1);
  connect_all({&h0, &h1});
  srv_conf.flow_to_client = 1;
  srv_conf.flow_control = 9;
  static int requests;
  requests = 0;
  srv_request_handler = [](srv_kivc_t *, header_t *) { return ++requests; };
  h1.send(0, INTERNAL_REQUEST);
  ASSERT_TRUE(pass_until([] { return requests == 1; }));
  spr_stat_t &row1 = rows[(size_t)1 * srv_conf.spr_stride + my_spri];
  // An internal request has no client to slow down, so the row keeps 0; the HTTP_REQUEST that
  // follows publishes the configured 9.
  EXPECT_EQ(row1.flow_control, 0);
  h1.send(0, HTTP_REQUEST);
  ASSERT_TRUE(pass_until([] { return requests == 2; }));
  EXPECT_EQ(row1.flow_control, 9) << "row of handler 1 = 1 x stride + own slot";
  EXPECT_EQ(rows[(size_t)my_spri].flow_control, 0);
}

TEST_F(SrvLink, ClosedConnectionEndsTheSlotAndReRegisters) {
  init(1, 2);
  FakeHandler h(dir, 0);
  connect_all({&h});
  static std::vector<int> ended;
  ended.clear();
  srv_slot_end_handler = [](int i) {
    // The script ends while the old connection is still recorded: nothing reaches the new one.
    EXPECT_GE(kivc_tab[i].fd, 0);
    ended.push_back(i);
  };
  h.close_conn(1);
  ASSERT_TRUE(pass_until([] { return !ended.empty(); }));
  // Exactly one entry: the end handler runs once, and for slot 1 alone, while connection 0 is
  // untouched.
  EXPECT_EQ(ended, std::vector<int>{1});
  ASSERT_EQ(h.accept_all(1000), 2u);
  // The reopened connection takes index 1 in the fake handler again. It registers under its old
  // number, and its record is ready only after the new answer.
  const auto &m = h.messages(1, 1);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].h.msgtype, REGISTER_CPC);
  EXPECT_EQ(m[0].h.svci.flags, 1);
  h.answer(1);
  EXPECT_TRUE(pass_until([] { return kivc_tab[1].status == OVST_READY; }));
}

TEST_F(SrvLink, BadMagicClosesAndReconnects) {
  init(1, 1);
  FakeHandler h(dir, 0);
  connect_all({&h});
  h.send(0, HTTP_REQUEST, 0, "", 4321);
  // After bad magic the next message boundary is unknown, so the stream cannot be resumed. The
  // fake still counts the closed connection, which makes the new one number 2, at index 1.
  ASSERT_TRUE(pass_until([&] { return h.accept_all() == 2; })) << "the connection is opened again";
  EXPECT_EQ(h.messages(1, 1).at(0).h.msgtype, REGISTER);
}

TEST_F(SrvLink, UnknownMessageIsDroppedAndTheLinkStays) {
  init(1, 1);
  FakeHandler h(dir, 0);
  connect_all({&h});
  static int requests;
  requests = 0;
  srv_request_handler = [](srv_kivc_t *, header_t *) { return ++requests; };
  // The 4 body bytes must be consumed along with the unknown header, or they would be read as the
  // start of the next one; the valid request behind it shows that framing held.
  h.send(0, 999, 0, "junk");
  h.send(0, HTTP_REQUEST);
  ASSERT_TRUE(pass_until([] { return requests == 1; }));
  EXPECT_EQ(kivc_tab[0].status, OVST_READY);
}

TEST_F(SrvLink, DescriptorsAbove1024AreServed) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // Descriptor 1,100 needs a limit above it. The soft limit can be raised only up to the hard one,
  // so the test is skipped where that is below 1,200.
  if (rl.rlim_cur < 1200) {
    rl.rlim_cur = rl.rlim_max < 1200 ? rl.rlim_max : 1200;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < 1200) GTEST_SKIP() << "descriptor limit below 1,200";
  init(1, 1);
  FakeHandler h(dir, 0);
  ASSERT_EQ(_kiv_connect_nb(0, 0), 1);
  // Move the connection to descriptor 1,100, as in a process that holds many.
  const int old = kivc_tab[0].fd;
  // The old number leaves the watch set before it is closed, and the new one enters after the
  // record holds it. dup2 keeps the same socket open, so the registration already sent stays
  // valid.
  srv_unwatch(old);
  ASSERT_EQ(dup2(old, 1100), 1100);
  close(old);
  kivc_tab[0].fd = 1100;
  srv_watch(1100);
  h.accept_all(1000);
  h.messages(0, 1);
  h.answer(0);
  ASSERT_TRUE(pass_until([] { return kivc_tab[0].status == OVST_READY; }));
  static int requests;
  requests = 0;
  srv_request_handler = [](srv_kivc_t *, header_t *) { return ++requests; };
  h.send(0, HTTP_REQUEST);
  EXPECT_TRUE(pass_until([] { return requests == 1; }));
}

}  // namespace
