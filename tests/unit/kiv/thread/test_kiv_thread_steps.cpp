// The task steps on real files and sockets: sendfile over loopback TCP (whole, to a reader that
// stops, with interruptions), the read step's choice and a file that shrinks, file writes and
// deletes through their adapters, DNS re-resolution of localhost, and a log line written on a
// helper thread.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include "test_kiv_thread_fixture.h"
#include "test_ovipc_util.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovproc.h"

namespace {

using kivtest::KivThreadPool;

// Owns a fresh directory under /tmp for one test: the constructor makes it, the destructor removes
// it with all it holds, so the tests need not delete their files.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the chosen name over the six X in place, so the template must be a writable
    // array, not a pointer to a literal.
    char tmpl[] = "/tmp/kivthreadXXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
  std::string file(const std::string &name, const std::string &content) const {
    const std::string p = path + "/" + name;
    // The stream is a temporary that ends with this statement, so the content is flushed and
    // closed before the path is returned and a test can open the file at once.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
};

// Test bytes that show a misplaced block. 131 is odd, so i * 131 runs through all 256 values in
// each 256 bytes; i / 4096 shifts that sequence by one per 4 KiB. Byte 0 is 0 and byte 4096 is 1,
// so two neighbouring pages never look alike; the whole repeats after 1 MiB.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return s;
}

// Adds to the pool fixture a client record outside the client table and a directory for files.
// Some tests start the pool and submit tasks for this client; others call a step directly on the
// test's thread without starting any helper.
class KivThreadSteps : public KivThreadPool {
 protected:
  std::unique_ptr<cli_t> client = std::make_unique<cli_t>();
  TempDir dir;

  void SetUp() override {
    KivThreadPool::SetUp();
    memset(static_cast<void *>(client.get()), 0, sizeof(cli_t));
    // Entries of the client table have indexes from 0, so -1 belongs to none of them.
    client->no = -1;
  }
  void TearDown() override {
    // The unique_ptr frees only the record itself, so what the tests attached to the client
    // through kivc_paths and kiv_aworker is released first, while the record still exists.
    kivc_paths_release(client.get());
    kiv_cli_release_areas(client.get());
    KivThreadPool::TearDown();
  }

  // A read task of fread bytes of a file of rem bytes into buf, the file not yet open.
  wtask_s read_task(int type, int64_t rem, int fread, std::vector<char> &buf) {
    wtask_s t{};
    t.type = type;
    t.object = client.get();
    t.object_type = WTASK_OBJ_CLI;
    t.whtml.file_fd = -1;
    t.whtml.rem_fsize = rem;
    t.whtml.fread_size = fread;
    // The buffer begins with the message header and the file's bytes follow at OVMSG_HDR_SIZE, so
    // it must hold the header plus fread bytes. The task keeps a bare pointer into it: buf must
    // outlive the task and must not be resized.
    t.whp = reinterpret_cast<header_t *>(buf.data());
    return t;
  }

  // A sendfile task of the whole file at path to sock, in 64 MiB pieces.
  wtask_s *sendfile_task(int index, const std::string &path, int sock) {
    wtask_s *t = quick_task(index);
    t->type = WTASK_SENDFILE;
    t->object = client.get();
    t->object_type = WTASK_OBJ_CLI;
    t->object_fd = sock;
    // The callback below closes this descriptor. A refused task never reaches its callback, so
    // then the test has to close it.
    t->whtml.file_fd = open(path.c_str(), O_RDONLY);
    struct stat st;
    fstat(t->whtml.file_fd, &st);
    t->whtml.rem_fsize = st.st_size;
    t->whtml.read_unit = WTASK_SENDFILE_UNIT;
    // Runs on the loop. Marking the thread idle is what makes it available again: submitting took
    // it out of ready_sendfile_threads, and without this call the count would stay one short.
    t->callback = [](wtask_s *task) {
      close(task->whtml.file_fd);
      wtask_sendfile_thread_idle(task->wid);
      record(task);
    };
    return t;
  }
};

TEST_F(KivThreadSteps, SendfileDeliversTenMebibytesIntact) {
  start(config(1, 1));
  const std::string body = pattern(10 << 20);
  const std::string path = dir.file("big", body);
  ovtest::TcpPair tcp;
  _ovset_fl(tcp.a, O_NONBLOCK);
  std::string got;
  // Ten MiB do not fit the socket buffers, so a second thread has to drain the peer's end while
  // the sendfile runs, or the transfer would stall until its time-out.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(tcp.b, buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
  });
  ASSERT_EQ(wtask_submit_request(sendfile_task(0, path, tcp.a)), 0);
  ASSERT_TRUE(pump([&] { return completions == 1; }));
  // The end of the stream makes the reader's read return 0. Without it the reader would block for
  // ever and so would the join.
  shutdown(tcp.a, SHUT_WR);
  reader.join();
  EXPECT_EQ(seen[0].result, 1) << seen[0].text;
  // The single worker has id 1, so the sendfile thread that follows it has id 2.
  EXPECT_EQ(seen[0].wid, 2);
  // Compared as a bool so that a failure prints the two sizes instead of ten MiB of bytes.
  EXPECT_TRUE(got == body) << "got " << got.size() << " bytes of " << body.size();
  EXPECT_EQ(fcntl(tcp.a, F_GETFL) & O_NONBLOCK, O_NONBLOCK) << "the socket is non-blocking again";
  EXPECT_EQ(ready_sendfile_threads, 1);
}

TEST_F(KivThreadSteps, AReaderThatStopsTimesOutAndBusyThreadsRefuseMore) {
  start(config(1, 1));
  const std::string path = dir.file("big", pattern(10 << 20));
  ovtest::TcpPair tcp;
  // A fixed small window: the peer's buffer cannot grow while nobody reads.
  const int small = 4096;
  setsockopt(tcp.b, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  setsockopt(tcp.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  _ovset_fl(tcp.a, O_NONBLOCK);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(wtask_submit_request(sendfile_task(0, path, tcp.a)), 0);
  // The submit itself claims the only sendfile thread, before the loop turns, so the next request
  // can be refused at once.
  EXPECT_EQ(ready_sendfile_threads, 0);
  // Counted before sendfile_task draws its record, so an equal count after the refusal means that
  // the record came back.
  const int before = wtask_pool_free_count();
  wtask_s *second = sendfile_task(1, path, tcp.a);
  // Kept apart because the refused record is back in the pool after the submit and may not be read
  // any more.
  const int fd = second->whtml.file_fd;
  EXPECT_EQ(wtask_submit_request(second), -1) << "no sendfile thread is idle";
  EXPECT_EQ(wtask_pool_free_count(), before) << "the refused record is back in the pool";
  close(fd);
  ASSERT_TRUE(pump([&] { return completions == 1; }));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(seen[0].result, -1);
  EXPECT_EQ(seen[0].text, "[ERR-05002] A client timeout expired while processing a sendfile.");
  // TimeOut 3: the send time-out is 2 seconds. The call that fills the buffers returns what it
  // sent when the time-out expires, the next one finds no room: one to two time-outs in all.
  EXPECT_GE(secs, 1.5);
  // One to two time-outs are 2 to 4 seconds; both limits leave a margin for timing.
  EXPECT_LT(secs, 6.0);
}

int eintr_left = 0;
// Fails with EINTR as long as eintr_left is positive, then passes the call to the real sendfile.
// With 3 set, calls one to three fail and the fourth sends. The counter goes below zero
// afterwards, so each case sets it anew.
ssize_t interrupted_sendfile(int out, int in, off_t *off, size_t count) {
  if (eintr_left-- > 0) {
    errno = EINTR;
    return -1;
  }
  return ::sendfile(out, in, off, count);
}

// Calls the step directly, without a pool. Three EINTR in a row are retried and the fourth call
// sends the ten bytes; a fourth EINTR gives up with -1 and the coded text. Ten bytes fit the
// socket buffer, so nobody needs to read.
TEST_F(KivThreadSteps, SendfileSurvivesThreeInterruptionsInARow) {
  const std::string path = dir.file("small", "0123456789");
  ovtest::TcpPair tcp;
  wtask_sendfile_call = interrupted_sendfile;
  struct {
    int eintr, result;
    const char *text;
  } const cases[] = {
      {3, 1, ""},
      {4, -1, "[ERR-05003] An error occurred during a sendfile"},
  };
  for (const auto &c : cases) {
    eintr_left = c.eintr;
    wtask_s t{};
    t.object = client.get();
    t.object_type = WTASK_OBJ_CLI;
    t.object_fd = tcp.a;
    t.whtml.file_fd = open(path.c_str(), O_RDONLY);
    t.whtml.rem_fsize = 10;
    t.whtml.read_unit = WTASK_SENDFILE_UNIT;
    EXPECT_EQ(wtask_process_sendfile(&t), c.result) << c.eintr << " interruptions";
    // EXPECT_STREQ tells a null pointer from an empty string, so a task without an error text is
    // compared as "".
    EXPECT_STREQ(t.wtask_result_errstr != nullptr ? t.wtask_result_errstr : "", c.text);
    close(t.whtml.file_fd);
  }
}

TEST_F(KivThreadSteps, TheReadStepReadsOrChoosesSendfile) {
  const std::string path = dir.file("f", pattern(5000));
  // The read step opens the file by the client's realpath, not by a path in the task.
  snprintf(kivc_paths(client.get())->realpath, sizeof(kivc_paths(client.get())->realpath), "%s", path.c_str());
  std::vector<char> buf(OVMSG_HDR_SIZE + 8192);
  struct {
    int threshold, tls, type, result, use_sendfile;
  } const cases[] = {
      {1000, 0, WTASK_READFILE, 0, 1},                     // large plain reply: sendfile instead
      {0, 0, WTASK_READFILE, 1, 0},                        // threshold 0: never sendfile
      {6000, 0, WTASK_READFILE, 1, 0},                     // below the threshold
      {1000, 1, WTASK_READFILE, 1, 0},                     // TLS client
      {1000, 0, WTASK_READFILE | WTASK_BYTERANGE, 1, 0},   // ranges are read
  };
  for (const auto &c : cases) {
    // No pool is started here, so the threshold is set directly; it goes back to 0 after the loop.
    wtask_sendfile_threshold = c.threshold;
    client->clitype = c.tls ? CLITYPE_TLS : 0;
    // Cleared for each case, so that the check below proves this call stored the descriptor and
    // not an earlier one, whose file is closed by now.
    kiv_aworker(client.get()).whtml.file_fd = -1;
    wtask_s t = read_task(c.type, 5000, 4096, buf);
    EXPECT_EQ(wtask_process_readfile(&t), c.result) << "threshold " << c.threshold;
    EXPECT_EQ(t.whtml.use_sendfile, c.use_sendfile);
    EXPECT_EQ(kiv_aworker_of(client.get()).whtml.file_fd, t.whtml.file_fd) << "the client knows the open file";
    if (c.result == 1) {
      // One read of 4096 from the 5000 bytes leaves 904 for later steps; the length in the message
      // header must agree with what was read.
      EXPECT_EQ(t.roffset, 4096);
      EXPECT_EQ(t.whp->svci.len, 4096);
      EXPECT_EQ(t.whtml.rem_fsize, 5000 - 4096);
      EXPECT_EQ(memcmp(buf.data() + OVMSG_HDR_SIZE, pattern(4096).data(), 4096), 0);
    }
    // The step leaves the file open in both outcomes, for the next read or for the sendfile, so
    // the test closes it.
    close(t.whtml.file_fd);
  }
  wtask_sendfile_threshold = 0;
}

TEST_F(KivThreadSteps, AFileShorterThanPlannedEndsTheRead) {
  const std::string path = dir.file("short", pattern(100));
  snprintf(kivc_paths(client.get())->realpath, sizeof(kivc_paths(client.get())->realpath), "%s", path.c_str());
  std::vector<char> buf(OVMSG_HDR_SIZE + 400);
  // 300 bytes are planned but the file has 100, so the read meets the end of the file early and
  // must fail rather than deliver a short body.
  wtask_s t = read_task(WTASK_READFILE, 300, 300, buf);
  EXPECT_EQ(wtask_process_readfile(&t), -1);
  EXPECT_STREQ(t.wtask_result_errstr, "[ERR-05007] An unexpected file size occurred.");
  close(t.whtml.file_fd);

  snprintf(kivc_paths(client.get())->realpath, sizeof(kivc_paths(client.get())->realpath), "%s/missing", dir.path.c_str());
  wtask_s m = read_task(WTASK_READFILE, 300, 300, buf);
  EXPECT_EQ(wtask_process_readfile(&m), -1);
  EXPECT_STREQ(m.wtask_result_errstr, "[ERR-05027] File open error.");
  EXPECT_EQ(m.wtask_errno, ENOENT);
}

TEST_F(KivThreadSteps, FileCreateAndDeleteRunOnTheLastWorkerAndLog) {
  ovlog_set_boot_loglevel(OVLOG_INFO);
  start(config(2));
  const std::string path = dir.path + "/sub/dir/routes.json";
  char *bytes = static_cast<char *>(OVMEM_ALLOC(5, "test", OVMEM_WORKER));
  memcpy(bytes, "hello", 5);
  // No length, no path and no bytes are each refused. A refusal leaves the buffer with the caller,
  // which is why the same bytes can be submitted below.
  EXPECT_EQ(filecreate_request_to_worker(bytes, 0, path.c_str()), -1);
  EXPECT_EQ(filecreate_request_to_worker(bytes, 5, ""), -1);
  EXPECT_EQ(filecreate_request_to_worker(nullptr, 5, path.c_str()), -1);
  testing::internal::CaptureStdout();
  // Once accepted, the buffer belongs to the request; the test does not free it.
  ASSERT_EQ(filecreate_request_to_worker(bytes, 5, path.c_str()), 1);
  ASSERT_TRUE(pump([&] { return ov_relaxed_load(rows[2].pcount) == 1; }));
  // The worker's count does not show that the loop has run the completion, so one more turn lets
  // it run before the captured output is taken.
  turn();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[KIV-00632] Worker(Create File): " + path + " is created(or refreshed)."), std::string::npos)
      << out;
  std::ifstream in(path);
  // The extra parentheses keep this from being parsed as the declaration of a function.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "hello");
  EXPECT_EQ(rows[1].tcount, 0u) << "file writes go to the last worker only";

  testing::internal::CaptureStdout();
  filedelete_request_to_worker(path.c_str());
  ASSERT_TRUE(pump([&] { return ov_relaxed_load(rows[2].pcount) == 2; }));
  turn();
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[KIV-00639] Worker(Delete File for POSVC): " + path + " is deleted."), std::string::npos) << out;
  EXPECT_NE(access(path.c_str(), F_OK), 0);

  testing::internal::CaptureStdout();
  filedelete_request_to_worker(path.c_str());
  // The counter is cumulative: the create made it 1, the first delete 2, and this failed delete
  // still counts as the third task.
  ASSERT_TRUE(pump([&] { return ov_relaxed_load(rows[2].pcount) == 3; }));
  turn();
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[KIV-00638] Worker(Delete File for POSVC): [ERR-05031] The file does not exist. errno=2"),
            std::string::npos)
      << out;
}

// Bodies of the relay messages waiting on the manager's end of a channel.
std::vector<std::string> relayed_lines(int fd) {
  // The reads do not wait, so an empty channel yields an empty list instead of blocking the test.
  std::string bytes;
  char buf[65536];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) bytes.append(buf, static_cast<size_t>(n));
  std::vector<std::string> lines;
  // Messages lie back to back, each a header followed by svci.len bytes, so the next one starts
  // OVMSG_HDR_SIZE + len further on. The loop ends when less than a header is left.
  for (size_t at = 0; at + OVMSG_HDR_SIZE <= bytes.size();) {
    header_t h;
    // Copied out because a message may start at any offset in the bytes, with no regard to the
    // alignment of header_t.
    memcpy(&h, bytes.data() + at, sizeof(h));
    const size_t len = static_cast<size_t>(h.svci.len);
    // The text ends at its terminator if there is one, and at the body's length otherwise.
    lines.push_back(std::string(bytes.data() + at + OVMSG_HDR_SIZE, strnlen(bytes.data() + at + OVMSG_HDR_SIZE, len)));
    at += OVMSG_HDR_SIZE + len;
  }
  return lines;
}

// The DNS thread re-resolves a back end; its log line reaches the manager only through the loop,
// with the same text as a line written on the loop.
TEST_F(KivThreadSteps, DnsOnItsThreadLogsThroughTheLoop) {
  const ovlog_profile_t profile = ovlog_profile;
  ovlog_set_profile(OVLOG_PROFILE_HANDLER, OVLOGGER_KIV);
  ovlog_init("KIV", getpid());
  ovlog_set_boot_loglevel(OVLOG_INFO);
  ovhooks_install({.log_request_to_selector = kiv_log_request_to_selector});
  ovtest::SocketPair manager;
  tproc_t link{};
  // The globals point at this local record and at the vectors below, so the pointers to the link
  // are cleared again before the test returns.
  link.fd = manager.a;
  tproc = &link;
  tproc_size = 1;
  mox_tprocp = &link;
  std::vector<reverse_proxy_info_t> rp(1);
  std::vector<rproxy_stat_t> rs(1);
  memset(rs.data(), 0, sizeof(rproxy_stat_t));
  sys->reverse_proxy_count = 1;
  _shmc.reverse_proxy = rp.data();
  _shms.rproxy = rs.data();
  snprintf(rs[0].server_sa.addrstr, sizeof(rs[0].server_sa.addrstr), "localhost");
  rs[0].server_sa.family = AF_INET;
  rs[0].server_sa.port = 8080;
  // One acceptor is configured because the DNS thread keeps a statistics row only with acceptors,
  // and the wait below reads that row.
  wtask_config_t c = config(1, 0, 1);
  c.ttldnsresolve = 1;
  start(c);

  ASSERT_EQ(ttl_resolve_dns_request_to_worker(&rp[0]), 1);
  const int dns_row = ov_vars->ttldnsresolve_wid;
  // Waits by sleeping and not with pump: pump would turn the loop, which would relay the log line
  // and spoil the check that the helper thread sends nothing itself.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ov_relaxed_load(rows[dns_row].pcount) != 1 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(relayed_lines(manager.b).empty()) << "nothing goes to the manager from the helper thread itself";
  EXPECT_EQ(ov_relaxed_load(rs[0].dns_ttl), INT_MAX) << "the DNS timer leaves the entry alone while it resolves";

  // The pool has 64 records, so a full pool means that the loop has finished with the DNS task.
  ASSERT_TRUE(pump([&] { return wtask_pool_free_count() == 64; }));
  // The reference line, written on the loop with the same format and arguments.
  ovlog(OVLOGGER_KIV, OVLOG_INFO,
        "[KIV-00496] Reverse proxy. ServerAddress(Domain: %s) may be changed. Retry DNS resolution. rproxyi=%d, n=%d",
        "localhost", 0, 0);
  const std::vector<std::string> lines = relayed_lines(manager.b);
  // The hooks, profile and link are reset before the assertion on the count, which would leave the
  // test early on failure.
  ovhooks_install({});
  ovlog_set_profile(profile, OVLOGGER_NONE);
  mox_tprocp = nullptr;
  tproc = nullptr;
  tproc_size = 0;
  ASSERT_EQ(lines.size(), 2u);
  // The lines differ at most in the clock second of their prefix.
  const auto tail = [](const std::string &l) { return l.substr(l.find("] [KIV(")); };
  EXPECT_EQ(tail(lines[0]), tail(lines[1]));
  EXPECT_NE(lines[0].find("[I] [KIV-00496] Reverse proxy. ServerAddress(Domain: localhost) may be changed. "),
            std::string::npos)
      << lines[0];
}

}  // namespace

namespace {

// Set before each call, as scripted_connect is a plain function pointer target and cannot capture
// the case.
int connect_outcome = 0;
int scripted_connect(wtask_s *) { return connect_outcome; }

// What the client handshake step of a back-end connection reports for each outcome of the TLS
// layer's step: the completion resumes the request, arms write or read interest by it.
TEST(KivThreadStepsTls, ClientHandshakeOutcomes) {
  // Step 0 has its own result, -2, apart from the plain failure -1. The 7 is a value without a
  // mapping of its own and must end as a failure too.
  struct Case {
    int step, result;
  } const cases[] = {{2, 1}, {1, 0}, {5, 2}, {0, -2}, {-1, -1}, {7, -1}};
  // The hook is global, so the saved pointer is put back at the end for the tests that follow.
  int (*const saved)(wtask_s *) = wtask_ovssl_connect;
  wtask_ovssl_connect = scripted_connect;
  for (const Case &k : cases) {
    wtask_s task{};
    connect_outcome = k.step;
    kiv_tls_connect_body(&task);
    EXPECT_EQ(task.wtask_result, k.result) << "step " << k.step;
  }
  // Without a TLS layer every handshake fails.
  wtask_ovssl_connect = nullptr;
  wtask_s task{};
  kiv_tls_connect_body(&task);
  EXPECT_EQ(task.wtask_result, -1);
  wtask_ovssl_connect = saved;
}

}  // namespace
