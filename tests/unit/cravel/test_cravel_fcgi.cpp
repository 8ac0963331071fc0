// The FastCGI client: the records it writes (read back from a socket pair), the record reader fed
// crafted bytes, and whole requests through the dispatch to a real application process that
// the server starts and keeps.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "cravel_fcgi.h"
#include "srv/cravel_fixture.h"

namespace {

// One decoded record. The version, content length and padding are not kept: records() checks the
// first and uses the other two to find the next record.
struct Rec {
  int type, id;
  std::string content;
};

// Every record of a byte stream; the stream must end on a record boundary.
std::vector<Rec> records(const std::string &s) {
  std::vector<Rec> out;
  size_t i = 0;
  // A header needs 8 bytes, so a shorter tail ends the loop with i below s.size(). A record whose
  // content or padding is cut off moves i past s.size() instead. Both cases fail the boundary
  // check after the loop.
  while (i + 8 <= s.size()) {
    const auto *b = reinterpret_cast<const unsigned char *>(s.data() + i);
    EXPECT_EQ(b[0], 1) << "version";
    const int len = (b[4] << 8) | b[5];
    out.push_back({b[1], (b[2] << 8) | b[3], s.substr(i + 8, (size_t)len)});
    // Content and padding both lie between this header and the next: content of 3 bytes with
    // padding 5 moves i by 8 + 3 + 5 = 16.
    i += 8 + (size_t)len + b[6];
  }
  EXPECT_EQ(i, s.size()) << "the stream ends on a record boundary";
  return out;
}

// Returns at end of file or on a read error, so the writing end has to be closed before this can
// finish. It runs on its own thread where the sender could otherwise block on a full socket
// buffer.
std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
  return out;
}

// Builds a header without content, so a test can choose the request id and append the bytes
// itself. Id and length are big-endian, and the length field has 16 bits: 65535 becomes ff ff, and
// larger values would lose their high bits.
std::string hdr(int type, int id, size_t len, int pad = 0) {
  const unsigned char h[8] = {1, (unsigned char)type, (unsigned char)(id >> 8), (unsigned char)id,
                              (unsigned char)(len >> 8), (unsigned char)len, (unsigned char)pad, 0};
  return std::string(reinterpret_cast<const char *>(h), 8);
}
// A whole record for request id 1, the id the reader tests put in p->read.request_id. The padding
// is made of 'P' bytes, so padding delivered as content would show in a comparison.
std::string rec(int type, const std::string &content, int pad = 0) {
  return hdr(type, 1, content.size(), pad) + content + std::string((size_t)pad, 'P');
}

TEST(CravelFcgiWire, PairLengthsAlwaysTakeTheFourByteForm) {
  // The protocol also allows a one-byte length below 128; the expected bytes use four even for 0
  // and 1. The top bit marks the long form: 70000 is 0x11170, so its length reads 80 01 11 70.
  // Both lengths come before the name and value. The literals contain NUL bytes, so each
  // std::string is given its size explicitly.
  struct {
    std::string name, value, want;
  } rows[] = {
      {"A", "", std::string("\x80\0\0\x01\x80\0\0\0A", 9)},
      {"N", "xy", std::string("\x80\0\0\x01\x80\0\0\x02Nxy", 11)},
      {"N", std::string(200, 'v'), std::string("\x80\0\0\x01\x80\0\0\xc8N", 9) + std::string(200, 'v')},
      {std::string(70000, 'n'), "v", std::string("\x80\x01\x11\x70\x80\0\0\x01", 8) + std::string(70000, 'n') + "v"},
  };
  for (const auto &row : rows) {
    std::string out;
    fcgi_put_pair(out, row.name.c_str(), row.value.c_str());
    EXPECT_EQ(out, row.want) << row.name.size() << "/" << row.value.size();
  }
}

TEST(CravelFcgiWire, RecordsCarryAtMost65535BytesAndEmptyDataGivesNone) {
  // The split is greedy: 200000 = 3 * 65535 + 3395. Empty data must give no record, because an
  // empty record means the end of a stream and would close STDIN early if it slipped out between
  // pieces of a body.
  struct {
    size_t len;
    std::vector<size_t> sizes;
  } rows[] = {
      {0, {}},
      {1, {1}},
      {65535, {65535}},
      {65536, {65535, 1}},
      {200000, {65535, 65535, 65535, 3395}},
  };
  for (const auto &row : rows) {
    const std::string data(row.len, 'd');
    std::string out;
    fcgi_put_records(out, FCGI_STDIN, 7, data.data(), data.size());
    std::vector<size_t> got;
    std::string back;
    for (const auto &r : records(out)) {
      EXPECT_EQ(r.type, FCGI_STDIN);
      EXPECT_EQ(r.id, 7);
      got.push_back(r.content.size());
      back += r.content;
    }
    EXPECT_EQ(got, row.sizes) << row.len;
    // Sizes alone would not show bytes repeated or taken from the wrong offset, so the joined
    // content is compared as well.
    EXPECT_EQ(back, data);
  }
}

TEST(CravelFcgiWire, RequestIdsRunFrom1To65535AndNeverUse0) {
  // Right after fcgi_init the first id is 1. Id 0 is reserved by the protocol for management
  // records, so the counter has to step over it when its 16 bits wrap.
  ASSERT_EQ(fcgi_init(1), 0);
  EXPECT_EQ(fcgi_next_request_id(), 1);
  // ASSERT stops at the first wrong id; EXPECT could report tens of thousands of failures.
  for (int i = 2; i <= 65535; ++i) ASSERT_EQ(fcgi_next_request_id(), i);
  EXPECT_EQ(fcgi_next_request_id(), 1) << "the 65,536th request starts again at 1";
  // This test runs without the fixture, so it releases the slot array itself and clears the
  // globals for the tests that follow.
  OVMEM_FREE(app_procs);
  app_procs = nullptr;
  num_app_procs = 0;
}

// Adds one FastCGI slot to the base fixture. With a single slot, app_procs[0] is the process
// behind each request served here, which is why tests can inspect and alter it directly.
class CravelFcgiTest : public CravelTest {
 protected:
  // _shmc.ext points into this vector, so it must not be resized while that pointer is in use.
  std::vector<ext_info_t> exts;
  std::string app = std::string(OV_TEST_UNIT_DIR) + "/../e2e/stubs/fcgi_app.py";

  void SetUp() override {
    CravelTest::SetUp();
    ASSERT_EQ(fcgi_init(1), 0);
  }
  void TearDown() override {
    // The processes are ended first, while app_procs still describes them; freeing the array
    // earlier would lose their pids.
    fcgi_kill_all();
    CravelTest::TearDown();
    OVMEM_FREE(app_procs);
    app_procs = nullptr;
    num_app_procs = 0;
    // exts is destroyed with the fixture, and the global would otherwise keep pointing into it.
    _shmc.ext = nullptr;
  }
  // Every request of the fixture (EXT index 0) goes to FastCGI.
  void use_fcgi() {
    exts.assign(1, ext_info_t{});
    exts[0].fcgi = 1;
    _shmc.ext = exts.data();
  }
  // Copies the test application over the empty script of that name. Mode 755 matters: a program
  // with mode 0644 is answered with 403, as ProgramThatCannotRunAnswers500 shows.
  void install_app(const std::string &name) {
    script(name, "");
    const std::string p = docroot + "/cgi-bin/" + name;
    ASSERT_EQ(std::system(("cp " + app + " " + p + " && chmod 755 " + p).c_str()), 0);
  }
  // A request sent with begin_request on a socket pair: the stream the application would read.
  std::string sent(Request &r, int clifd = -1, int *result = nullptr) {
    int sp[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
    header_t *hp = r.message();
    std::string got;
    std::thread reader([&] { got = read_all(sp[1]); });
    kivc_tab[0].clifd = clifd;
    int cc = 0;
    const int res = fcgi_begin_request(&app_procs[0], sp[0], &kivc_tab[0], -1, hp, "/d/app.fcgi", "/app.fcgi",
                                       srv_rq_str(hp, r.rq.uri[KIVP_URI_QUERY]), &cc);
    if (result != nullptr) *result = res;
    // Closing comes before the join: read_all returns at end of file, which it sees once the
    // sending end is closed.
    close(sp[0]);
    reader.join();
    close(sp[1]);
    OVMEM_FREE(hp);
    return got;
  }
};

TEST_F(CravelFcgiTest, BodilessRequestSendsBeginParamsTheEmptyParamsAndTheEmptyStdin) {
  Request r("GET", "/app.fcgi");
  r.dhdr("Authorization", "Basic dTpw");
  // This one header alone exceeds the record limit, so the PARAMS stream has to be split.
  r.dhdr("X-Big", std::string(70000, 'b'));
  const auto recs = records(sent(r));
  // The minimum is BEGIN_REQUEST, two PARAMS records with content, the empty PARAMS and the empty
  // STDIN.
  ASSERT_GE(recs.size(), 5u);
  EXPECT_EQ(recs[0].type, FCGI_BEGIN_REQUEST);
  EXPECT_EQ(recs[0].content, std::string("\0\x01\0\0\0\0\0\0", 8)) << "responder, connection closed by the application";
  std::string params;
  // Stops before the last two records, the empty PARAMS and the empty STDIN. An empty record in
  // this range would end the parameters too early.
  for (size_t i = 1; i + 2 < recs.size(); ++i) {
    EXPECT_EQ(recs[i].type, FCGI_PARAMS);
    EXPECT_FALSE(recs[i].content.empty());
    EXPECT_LE(recs[i].content.size(), 65535u);
    params += recs[i].content;
  }
  EXPECT_EQ(recs[1].content.size(), 65535u) << "a PARAMS stream over 65,535 bytes is split";
  const auto &end_params = recs[recs.size() - 2];
  EXPECT_EQ(end_params.type, FCGI_PARAMS);
  EXPECT_TRUE(end_params.content.empty());
  // A responder reads its input to the end before it answers: the STDIN stream ends even
  // without a body.
  EXPECT_EQ(recs.back().type, FCGI_STDIN) << "the empty STDIN ends a request without a body";
  EXPECT_TRUE(recs.back().content.empty());
  for (const auto &x : recs) EXPECT_EQ(x.id, recs[0].id);
  EXPECT_EQ(params.find("CONTENT_LENGTH"), std::string::npos);
  EXPECT_EQ(params.find("QUERY_STRING"), std::string::npos) << "an empty query sends no QUERY_STRING";
  EXPECT_EQ(params.find("PATH_INFO"), std::string::npos);
  EXPECT_EQ(params.find("dTpw"), std::string::npos) << "credentials stay out";
  EXPECT_NE(params.find(std::string("\x80\0\0\x0f\x80\0\0\x0bSCRIPT_FILENAME/d/app.fcgi", 26)), std::string::npos);
}

TEST_F(CravelFcgiTest, PostBodyFromTheClientSocketBecomesStdinRecordsAndTheEmptyStdin) {
  std::string body(200000, '\0');
  // The pattern repeats every 23 bytes, and neither 65535 nor 100000 is a multiple of 23, so a
  // lost or swapped piece of such a size changes the result.
  for (size_t i = 0; i < body.size(); ++i) body[i] = (char)('a' + i % 23);
  // Half the size of the body, so the body is larger than the configured input buffer.
  svrs[3].http_inbuf_size = 100000;
  int cs[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, cs), 0);
  Request r("POST", "/app.fcgi");
  r.type = HTTP_REQUEST_FD;
  // The request brings the first 1000 bytes along and announces all 200000; the other 199000 have
  // to be read from the client socket.
  r.carry(body.substr(0, 1000), (int64_t)body.size());
  // The client writes from a thread because the socket buffer may not hold 199000 bytes; sent()
  // drains it meanwhile. write may take fewer bytes than offered, hence the offset.
  std::thread client([&] {
    const std::string rest = body.substr(1000);
    size_t off = 0;
    while (off < rest.size()) {
      const ssize_t w = write(cs[1], rest.data() + off, rest.size() - off);
      if (w <= 0) break;
      off += (size_t)w;
    }
  });
  int res = -1;
  const auto recs = records(sent(r, cs[0], &res));
  client.join();
  close(cs[1]);
  EXPECT_EQ(res, 0);
  std::string got;
  size_t stdin_recs = 0;
  for (const auto &x : recs)
    if (x.type == FCGI_STDIN) {
      ++stdin_recs;
      EXPECT_LE(x.content.size(), 65535u);
      got += x.content;
    }
  // 200000 bytes need at least four records of up to 65535, and the empty one makes five.
  EXPECT_GE(stdin_recs, 5u);
  // EXPECT_TRUE on the comparison keeps a failure from printing both 200000-byte strings.
  EXPECT_TRUE(got == body) << "the body arrives whole and in order";
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back().type, FCGI_STDIN);
  EXPECT_TRUE(recs.back().content.empty()) << "the empty STDIN ends the stream";
  EXPECT_EQ(kivc_tab[0].clifd, -1) << "the client socket is handed back";
}

TEST_F(CravelFcgiTest, ReaderSkipsStderrUnknownAndEmptyRecordsAndCompactsItsBuffer) {
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  fcgi_proc *p = &app_procs[0];
  fcgi_reset_readbuf(p);
  const std::string big(65535, 'x');
  p->read.request_id = 1;
  // A record of another request (or a management record, id 0) is not this request's answer.
  std::string stream = rec(FCGI_STDERR, "oops") + rec(11, "unknown") + rec(FCGI_PARAMS, "") +
                       hdr(FCGI_STDOUT, 2, 5) + "stray" + hdr(FCGI_END_REQUEST, 0, 8) + std::string(8, '\0') +
                       rec(FCGI_STDOUT, "abc", 5);
  for (int i = 0; i < 3; ++i) stream += rec(FCGI_STDOUT, big, 1);  // more than one buffer's worth
  stream += rec(FCGI_STDOUT, "") + rec(FCGI_END_REQUEST, std::string(8, '\0'));
  std::thread writer([&] {
    // Split mid-header and mid-content, so every phase has to wait for more bytes.
    size_t off = 0;
    // The first 3 bytes cut the STDERR header. After 23 bytes the cut lies three bytes into the
    // content of "unknown": 12 bytes of STDERR record, 8 of header, 3 of content. The last step is
    // clamped to whatever remains.
    for (size_t step : {3ul, 20ul, 40000ul, 100000ul, stream.size()}) {
      const size_t n = std::min(step, stream.size() - off);
      EXPECT_EQ(write(sp[1], stream.data() + off, n), (ssize_t)n);
      off += n;
      // The pause gives the reader time to take this piece before the next one joins it in the
      // socket.
      usleep(20000);
    }
  });
  std::vector<std::string> contents;
  bool ended = false;
  // The guard bounds the loop, so a reader that never reports the end fails the test instead of
  // hanging it.
  for (int guard = 0; guard < 2000 && !ended; ++guard) {
    const int r = fcgi_read_from_app(p, sp[0]);
    ASSERT_EQ(r, 2);
    // Takes out each complete record before reading again. Another result than 2 here means going
    // back to the socket for more bytes.
    while (fcgi_parse_readbuf(p) == 2) {
      int len = -1;
      const char *c = fcgi_get_stdout_content(p, &len);
      if (len == 0) {
        EXPECT_EQ(c, nullptr);
        ended = true;
        break;
      }
      // Copied at once, since later calls may reuse or move the buffer the content lies in.
      contents.emplace_back(c, (size_t)len);
    }
  }
  writer.join();
  close(sp[0]);
  close(sp[1]);
  EXPECT_TRUE(ended) << "END_REQUEST ends the request";
  ASSERT_EQ(contents.size(), 4u);
  EXPECT_EQ(contents[0], "abc") << "padding is consumed, not delivered";
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(contents[(size_t)i] == big) << i;
}

// The empty STDOUT record closes the output stream: STDOUT records after it are no part of the
// reply, and the next request's stream starts open again.
TEST_F(CravelFcgiTest, StdoutAfterTheEndOfTheStreamIsDropped) {
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  fcgi_proc *p = &app_procs[0];
  // The cases share one slot and run in this order on purpose: the second fails if the closed
  // state of the first survives the reset.
  const struct {
    const char *what;
    std::string stream;
    std::vector<std::string> want;
  } cases[] = {
      {"after the end", rec(FCGI_STDOUT, "abc") + rec(FCGI_STDOUT, "") + rec(FCGI_STDOUT, "late") +
                            rec(FCGI_STDOUT, "HTTP/1.1 200 OK\r\n\r\nsecond", 3) + rec(FCGI_END_REQUEST, std::string(8, '\0')),
       {"abc"}},
      {"the next request", rec(FCGI_STDOUT, "next") + rec(FCGI_STDOUT, "") + rec(FCGI_END_REQUEST, std::string(8, '\0')),
       {"next"}},
      {"without the empty record", rec(FCGI_STDOUT, "a") + rec(FCGI_STDOUT, "b") + rec(FCGI_END_REQUEST, std::string(8, '\0')),
       {"a", "b"}},
  };
  for (const auto &k : cases) {
    fcgi_reset_readbuf(p);
    p->read.request_id = 1;
    // These streams are small enough for the socket buffer, so writing and reading can take turns
    // on one thread.
    ASSERT_EQ(write(sp[1], k.stream.data(), k.stream.size()), (ssize_t)k.stream.size());
    ASSERT_EQ(fcgi_read_from_app(p, sp[0]), 2) << k.what;
    std::vector<std::string> contents;
    bool ended = false;
    // Also stops when the parser finds no further record; ended then stays false and the check
    // below reports it.
    while (!ended && fcgi_parse_readbuf(p) == 2) {
      int len = -1;
      const char *c = fcgi_get_stdout_content(p, &len);
      if (len == 0) ended = true;
      else contents.emplace_back(c, (size_t)len);
    }
    EXPECT_TRUE(ended) << k.what;
    EXPECT_EQ(contents, k.want) << k.what;
  }
  close(sp[0]);
  close(sp[1]);
}

TEST_F(CravelFcgiTest, OneApplicationServesTheSlotUntilItsFileChangesOrItsLimitIsReached) {
  use_fcgi();
  install_app("app.fcgi");
  // Returns the reply from "pid=" on, or the whole response if that is absent, so that a failed
  // check prints the error page or headers.
  auto ask = [&](const std::string &query = "") {
    const std::string all = joined(serve(Request("GET", "/cgi-bin/app.fcgi", query)));
    const size_t at = all.find("pid=");
    return at == std::string::npos ? all : all.substr(at);
  };
  auto pid_of = [](const std::string &out) { return out.substr(0, out.find(' ')); };
  const std::string first = ask();
  ASSERT_EQ(first.rfind("pid=", 0), 0u) << first;
  EXPECT_NE(first.find("fd1=/dev/null"), std::string::npos) << "the application's output goes nowhere: " << first;
  EXPECT_NE(first.find("short=0"), std::string::npos) << first;
  struct stat st;
  // The name combines the server's pid, here the test process, with the slot number 0.
  const std::string sock = srv_conf.pathdir + std::string("ovfcgi") + std::to_string(getpid()) + "_0";
  ASSERT_EQ(stat(sock.c_str(), &st), 0) << sock;
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "only the server's user reaches the application";

  const std::string second = ask();
  EXPECT_EQ(pid_of(second), pid_of(first)) << second;
  EXPECT_NE(second.find("count=2"), std::string::npos) << second;

  // A newer program file starts a new process.
  const std::string path = docroot + "/cgi-bin/app.fcgi";
  // 100 seconds ahead, so the time differs from the installed file's even if it is compared in
  // whole seconds.
  timeval later[2] = {{std::time(nullptr) + 100, 0}, {std::time(nullptr) + 100, 0}};
  ASSERT_EQ(utimes(path.c_str(), later), 0);
  const std::string third = ask();
  EXPECT_NE(pid_of(third), pid_of(first)) << third;

  // FcgiKillMaxRequest 3: the third completed request ends the process.
  svrs[3].fcgi_kill_max_request = 3;
  // The third answer above was this process's first request, so these two are its second and
  // third. It still answers the third and is replaced for the one after.
  EXPECT_EQ(pid_of(ask()), pid_of(third));
  EXPECT_EQ(pid_of(ask()), pid_of(third));
  const std::string sixth = ask();
  EXPECT_NE(pid_of(sixth), pid_of(third)) << sixth;
  EXPECT_NE(sixth.find("count=1"), std::string::npos) << sixth;

  // FcgiKillTimeOut: a process older than the limit serves the request under way, then ends.
  svrs[3].fcgi_kill_max_request = 0;
  svrs[3].fcgi_kill_timeout = 60;
  // Makes the process look two minutes older, past the limit of 60 seconds, without waiting.
  app_procs[0].spawn_time -= 120;
  EXPECT_EQ(pid_of(ask()), pid_of(sixth));
  EXPECT_NE(pid_of(ask()), pid_of(sixth)) << "the old process was ended after its request";
}

TEST_F(CravelFcgiTest, StderrStaysInTheLogAndAMissingEndRequestFailsTheRequest) {
  use_fcgi();
  install_app("app.fcgi");
  auto got = serve(Request("GET", "/cgi-bin/app.fcgi", "stderr"));
  std::string all = joined(got);
  EXPECT_NE(all.find("query=stderr"), std::string::npos) << all;
  EXPECT_EQ(all.find("secret-stderr-text"), std::string::npos) << all;

  // The headers or content the application sent before closing must not pass as a complete answer:
  // the client gets a 500, and the last message still has to be a final one so the request ends.
  got = serve(Request("GET", "/cgi-bin/app.fcgi", "noend"));
  all = joined(got);
  EXPECT_EQ(all.rfind("HTTP/1.1 500", 0), 0u) << all;
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(is_final(got.back().h.msgtype));
  EXPECT_EQ(app_procs[0].pid, -1) << "a failed application is not kept";

  // The next request starts a fresh process and is answered.
  all = joined(serve(Request("GET", "/cgi-bin/app.fcgi")));
  EXPECT_NE(all.find("count=1"), std::string::npos) << all;
}

TEST_F(CravelFcgiTest, ARecordOfAnotherVersionIsRefused) {
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  fcgi_proc *p = &app_procs[0];
  fcgi_reset_readbuf(p);
  p->read.request_id = 1;
  for (const int version : {0, 2, 7, 255}) {
    std::string stream = rec(FCGI_STDOUT, "abc");
    // The version is the first byte of the header; the rest of the record stays valid, so the
    // refusal can come from this byte alone.
    stream[0] = (char)version;
    ASSERT_EQ(write(sp[1], stream.data(), stream.size()), (ssize_t)stream.size());
    ASSERT_EQ(fcgi_read_from_app(p, sp[0]), 2);
    EXPECT_EQ(fcgi_parse_readbuf(p), -1) << "version " << version;
    // Clears the refused record, so the next version is parsed from an empty buffer.
    fcgi_reset_readbuf(p);
  }
  close(sp[0]);
  close(sp[1]);
}

TEST_F(CravelFcgiTest, AnApplicationWaitingForTheEndOfStdinAnswersAGet) {
  use_fcgi();
  install_app("app.fcgi");
  // The test application answers only after the empty STDIN record, as responders do.
  const std::string all = joined(serve(Request("GET", "/cgi-bin/app.fcgi")));
  EXPECT_EQ(all.rfind("HTTP/1.1 200", 0), 0u) << all;
  EXPECT_NE(all.find("body=0"), std::string::npos) << all;
}

TEST_F(CravelFcgiTest, AnApplicationAnsweringInAnotherVersionGets500) {
  use_fcgi();
  install_app("app.fcgi");
  auto got = serve(Request("GET", "/cgi-bin/app.fcgi", "version7"));
  const std::string all = joined(got);
  EXPECT_EQ(all.rfind("HTTP/1.1 500", 0), 0u) << all;
  // The status alone is not enough: content of the refused record could still follow it in the
  // reply.
  EXPECT_EQ(all.find("query=version7"), std::string::npos) << "the record's content reached the client: " << all;
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(is_final(got.back().h.msgtype));
  EXPECT_EQ(app_procs[0].pid, -1) << "an application that speaks another version is not kept";
}

TEST_F(CravelFcgiTest, ProgramThatCannotRunAnswers500) {
  use_fcgi();
  script("plain.fcgi", "x", 0644);
  struct {
    const char *path;
    const char *status;
  } cases[] = {
      {"/cgi-bin/plain.fcgi", "HTTP/1.1 403"},  // not executable: the mapping refuses it
      {"/cgi-bin/none.fcgi", "HTTP/1.1 404"},
  };
  for (const auto &row : cases) {
    const std::string all = joined(serve(Request("GET", row.path)));
    EXPECT_EQ(all.rfind(row.status, 0), 0u) << row.path << ": " << all;
  }
  // An executable that is no FastCGI application closes the connection without END_REQUEST.
  script("false.fcgi", "#!/bin/sh\nexit 0\n");
  const std::string all = joined(serve(Request("GET", "/cgi-bin/false.fcgi")));
  // The prefix accepts any status from 500 to 509, so the test does not fix which server error a
  // connection closed early produces.
  EXPECT_EQ(all.rfind("HTTP/1.1 50", 0), 0u) << all;
}

}  // namespace
