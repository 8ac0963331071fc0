// Registration with the manager: the socket path from the environment, and the REGISTER exchange
// against a fake manager thread listening on <tmp>/moxd.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "ovipc.h"
#include "ovmem.h"
#include "test_ovipc_util.h"
#include "test_ovlog_util.h"

namespace {

using ovtest::open_fd_count;

// Restores an environment variable when the test ends.
class EnvGuard {
  std::string name_;
  // Empty means the variable was not set, which is different from being set to an empty string.
  std::optional<std::string> old_;

 public:
  explicit EnvGuard(const char *name) : name_(name) {
    // Copies the text, because the pointer from getenv may not survive a later setenv of the same
    // name.
    if (const char *v = getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    // A variable that was unset before is removed again, so a later test does not find one it
    // never set.
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
};

// Environment -> socket path (or -1).
struct PathCase {
  // A null pathdir or orvanedir means that the variable is unset for the case.
  const char *pathdir;
  const char *orvanedir;
  const char *expected;  // null: -1
};
class MoxPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(MoxPath, SocketPathComesFromThePathDirectoryOrTheInstallation) {
  // The guards must take the old values before the lines below change them.
  EnvGuard g1("ORVANE_PATHDIR"), g2("ORVANEDIR");
  const PathCase pc = GetParam();
  if (pc.pathdir) setenv("ORVANE_PATHDIR", pc.pathdir, 1); else unsetenv("ORVANE_PATHDIR");
  if (pc.orvanedir) setenv("ORVANEDIR", pc.orvanedir, 1); else unsetenv("ORVANEDIR");
  char path[OVMOX_PATH_SIZE] = {};
  const int r = _get_mox_path(path);
  if (pc.expected == nullptr) {
    EXPECT_EQ(r, -1);
  } else {
    EXPECT_EQ(r, 1);
    EXPECT_STREQ(path, pc.expected);
  }
}

// 111 characters, and 116 with "/moxd", against the 108 bytes of a Linux Unix socket address. It
// lives at namespace scope because PathCase keeps only the pointer from c_str().
const std::string kLongDir = "/" + std::string(110, 'd');

INSTANTIATE_TEST_SUITE_P(
    Env, MoxPath,
    ::testing::Values(PathCase{"/run/node1", nullptr, "/run/node1/moxd"},
                      PathCase{"/run/node1/", nullptr, "/run/node1/moxd"},
                      PathCase{"/run/node1", "/opt/orvane", "/run/node1/moxd"},  // the path directory wins
                      PathCase{nullptr, "/opt/orvane", "/opt/orvane/path/moxd"},
                      PathCase{nullptr, "/opt/orvane/", "/opt/orvane/path/moxd"},
                      PathCase{nullptr, nullptr, nullptr},
                      PathCase{kLongDir.c_str(), nullptr, nullptr}));  // would not fit a socket address

TEST(MoxPathNull, NullBufferIsRefused) { EXPECT_EQ(_get_mox_path(nullptr), -1); }

// A manager on <tmp>/moxd that accepts one connection, reads one message and answers with what
// the test asks for.
class FakeManager {
 public:
  using Answer = std::function<void(int fd, header_t *request)>;
  FakeManager(const std::string &path, Answer answer) {
    // Listening is set up before the thread starts, so listening() has its answer as soon as the
    // constructor returns and a client need not wait for the thread.
    lfd_ = _tproc_listen(path.c_str(), 5, 0, 0, nullptr);
    thread_ = std::thread([this, answer] {
      if (lfd_ < 0) return;
      int fd = _tproc_accept(lfd_);
      if (fd < 0) return;
      header_t *req = _ovread_procmsg_sync(fd);
      if (req != nullptr) {
        // Copies the header, because the message is freed before the test looks at its fields.
        request_ = *req;
        // strnlen stops at the end of the field, in case the name fills it without a NUL.
        request_name_ = std::string(req->svci.name, strnlen(req->svci.name, sizeof req->svci.name));
      }
      // Runs on the manager's thread, with a null request if reading the message failed.
      answer(fd, req);
      if (req != nullptr) OVMEM_FREE(req);
      // Keep the connection until the test is done with it, then see whether it is still open.
      char c = 0;
      // Blocks until the client sends a byte or closes. A test that holds a registered connection
      // must therefore do one of the two before stop(), or the join never returns.
      if (read(fd, &c, 1) == 1) last_read_ = c;
      close(fd);
    });
  }
  ~FakeManager() {
    // The thread uses lfd_, so it has to finish before the descriptor is closed.
    stop();
    if (lfd_ >= 0) close(lfd_);
  }
  // Waits until the manager has answered and seen the connection end (or get a byte).
  void stop() {
    // The joinable check lets a test call stop() itself and the destructor call it again.
    if (thread_.joinable()) thread_.join();
  }
  bool listening() const { return lfd_ >= 0; }
  // The thread fills this, the name and last_read_ without a lock; read them after stop(), whose
  // join makes the writes visible.
  header_t request_{};
  std::string request_name_;
  int last_read_ = -1;  // the byte the client sent after registering; -1 when it closed

 private:
  int lfd_ = -1;
  std::thread thread_;
};

class RegisterTest : public ::testing::Test {
 protected:
  // Built before SetUp and destroyed after TearDown, so the guards hold the values from before the
  // test changed anything.
  EnvGuard g1{"ORVANE_PATHDIR"}, g2{"ORVANEDIR"};
  std::string dir;
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/ovipc-reg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The client derives <dir>/moxd from this variable, the same path moxd() gives to the fake
    // manager. A fresh directory for each test keeps sockets apart.
    setenv("ORVANE_PATHDIR", dir.c_str(), 1);
    unsetenv("ORVANEDIR");
    // The request's type field is expected to carry this global. Setting it here also undoes the
    // TPROC_BOOT that one test leaves behind.
    _orvane_my_tproc = TPROC_SVR;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
  }
  std::string moxd() const { return dir + "/moxd"; }
  // Sends a header-only answer. fill runs after msgtype is set and could replace it. A failed
  // write is recorded as a test failure but returns only from this function, not from the test.
  static void reply(int fd, int msgtype, const std::function<void(header_t &)> &fill) {
    header_t h;
    _ovinit_header(&h);
    h.msgtype = msgtype;
    fill(h);
    ASSERT_EQ(_ovwrite_procmsg_sync(fd, &h), 1);
  }
};

TEST_F(RegisterTest, AcceptedRegistrationFillsTheRecordAndKeepsTheConnection) {
  FakeManager mox(moxd(), [](int fd, header_t *) {
    // The eight values all differ, so a reply field copied into the wrong member of the record
    // shows up in the checks below.
    reply(fd, 1101, [](header_t &h) {
      h.etc = 0x4f560001;  // shared-memory key
      h.clen = 1700000000;
      h.txclii = 9437184;
      h.rcode = 3;
      h.svci.cd = 17;
      h.clid = 5;
      h.xid.seqno = 4242;
      h.svci.flags = 1;
    });
  });
  ASSERT_TRUE(mox.listening());
  mox_reg_t reg{};
  reg.svrname = "cgi-server-number-one";
  reg.procname = "SVR";
  reg.input1 = 2;
  reg.input2 = 6;
  ASSERT_EQ(_register_to_mox(&reg), 1);
  EXPECT_EQ(reg.shmkey, (key_t)0x4f560001);
  EXPECT_EQ(reg.shmkey2, 1700000000);
  EXPECT_EQ(reg.shmsize, 9437184);
  EXPECT_EQ(reg.id1, 3);
  EXPECT_EQ(reg.id2, 17);
  EXPECT_EQ(reg.id3, 5);
  EXPECT_EQ(reg.seqno, 4242);
  EXPECT_EQ(reg.flags, 1);
  ASSERT_GE(reg.moxfd, 0);

  // The manager's side saw the request as registration describes it.
  ASSERT_EQ(write(reg.moxfd, "k", 1), 1) << "the connection is kept open for commands and logs";
  mox.stop();
  EXPECT_EQ(mox.last_read_, 'k');
  EXPECT_EQ(mox.request_.msgtype, 101);
  EXPECT_EQ(mox.request_.type, TPROC_SVR);
  // input1 travels in rcode and input2 in etc.
  EXPECT_EQ(mox.request_.rcode, 2);
  EXPECT_EQ(mox.request_.etc, 6);
  EXPECT_EQ(mox.request_.svci.cd, (int)getpid());
  // The first 15 of the name's 21 characters arrive; the rest is cut off.
  EXPECT_EQ(mox.request_name_, "cgi-server-numb");
  EXPECT_EQ(mox.request_.svci.len, 0);
  close(reg.moxfd);
}

TEST_F(RegisterTest, RefusalGivesMinusThreeWithTheCode) {
  // Status 142 comes back unchanged in errcode and appears in the log line as hexadecimal 0x8e.
  FakeManager mox(moxd(), [](int fd, header_t *) { reply(fd, 2101, [](header_t &h) { h.rcode = 142; }); });
  mox_reg_t reg{};
  // Counted with the manager's listener already open, so that is in both counts. The accepted
  // descriptor is closed by the time stop() returns, hence the second count comes after it.
  const int before = open_fd_count();
  int r{};
  std::string out = ovtest::capture_stdout([&] { r = _register_to_mox(&reg); });
  EXPECT_EQ(r, -3);
  EXPECT_EQ(reg.errcode, 142);
  EXPECT_NE(out.find("[COM-00075] Failed to register with MOX. MOX responded with failure status. status=0x8e "),
            std::string::npos)
      << out;
  mox.stop();
  EXPECT_EQ(open_fd_count(), before) << "no descriptor stays open after a refusal";
}

TEST_F(RegisterTest, UnexpectedReplyIsAFailureAndClosesTheConnection) {
  // 1105 is neither the 1101 of an acceptance nor the 2101 of a refusal.
  FakeManager mox(moxd(), [](int fd, header_t *) { reply(fd, 1105, [](header_t &) {}); });
  mox_reg_t reg{};
  const int before = open_fd_count();
  int r{};
  std::string out = ovtest::capture_stdout([&] { r = _register_to_mox(&reg); });
  EXPECT_EQ(r, -1);
  EXPECT_NE(out.find("[COM-00074] Failed to register with MOX. Unexpected response type 1105. "), std::string::npos)
      << out;
  mox.stop();
  EXPECT_EQ(mox.last_read_, -1) << "the manager sees the connection closed";
  EXPECT_EQ(open_fd_count(), before);
}

TEST_F(RegisterTest, ManagerClosingWithoutAReplyIsAFailure) {
  // Ends only the sending direction: the client reads the end of the stream where a reply should
  // be, while the manager can still wait for the client to close.
  FakeManager mox(moxd(), [](int fd, header_t *) { shutdown(fd, SHUT_WR); });
  mox_reg_t reg{};
  int r{};
  std::string out = ovtest::capture_stdout([&] { r = _register_to_mox(&reg); });
  EXPECT_EQ(r, -1);
  EXPECT_NE(out.find("[COM-00073] Failed to get register response from MOX. "), std::string::npos) << out;
}

// A manager that accepts but answers nothing, or only part of a header: the wait ends at the
// limit with a failure and no descriptor left open.
TEST_F(RegisterTest, ReplyWaitEndsAtTheTimeLimit) {
  struct Case {
    const char *what;
    int sent;  // bytes of the reply header the manager sends before it stalls
  };
  // 48 of the header's 96 bytes: a reply that has begun must not lift the limit.
  for (const Case c : {Case{"no reply", 0}, Case{"half a header", 48}}) {
    // Set by the test and polled by the manager's thread, hence atomic. Declared before the
    // manager so that it outlives the thread using it.
    std::atomic<bool> done{false};
    const int sent = c.sent;
    FakeManager mox(moxd(), [&done, sent](int fd, header_t *) {
      header_t h;
      _ovinit_header(&h);
      h.msgtype = 1101;
      if (sent > 0) (void)!write(fd, &h, (size_t)sent);
      while (!done) usleep(10000);
    });
    // Shortens the wait from the default of 60 for this case; being global, it is put back below.
    _ovmox_reply_timeout = 1;
    mox_reg_t reg{};
    const int before = open_fd_count();
    const auto start = std::chrono::steady_clock::now();
    int r{};
    std::string out = ovtest::capture_stdout([&] { r = _register_to_mox(&reg); });
    const auto waited = std::chrono::steady_clock::now() - start;
    // Must come before stop(): until it is set the manager's thread stays in its answer and the
    // join would not return.
    done = true;
    _ovmox_reply_timeout = OVMOX_REPLY_TIMEOUT;
    EXPECT_EQ(r, -1) << c.what;
    EXPECT_NE(out.find("[COM-00073] Failed to get register response from MOX. "), std::string::npos) << out;
    EXPECT_LT(waited, std::chrono::seconds(5)) << c.what;
    mox.stop();
    EXPECT_EQ(open_fd_count(), before) << c.what;
  }
  EXPECT_EQ(OVMOX_REPLY_TIMEOUT, 60);
}

TEST_F(RegisterTest, SingleTryWithoutManagerReturnsAtOnceAndSilently) {
  mox_reg_t reg{};
  int r{};
  std::string out = ovtest::capture_stdout([&] { r = _register_to_mox_once(&reg); });
  // Nothing listens in the fresh directory. -2 sets this apart from the -1 of a failed exchange
  // and the -3 of a refusal.
  EXPECT_EQ(r, -2);
  EXPECT_EQ(out.find("COM-"), std::string::npos) << out;
}

TEST_F(RegisterTest, SingleTryRegistersWithAManagerThatIsThere) {
  FakeManager mox(moxd(), [](int fd, header_t *) { reply(fd, 1101, [](header_t &h) { h.svci.cd = 2; }); });
  mox_reg_t reg{};
  ASSERT_EQ(_register_to_mox_once(&reg), 1);
  EXPECT_EQ(reg.id2, 2);
  // Closing here lets the manager's thread finish; its destructor joins it at the end of the test.
  close(reg.moxfd);
}

TEST_F(RegisterTest, FlagsTravelInSvciFlagsAndThePlainCallsSendNone) {
  // The manager reads the boot tool's verbose mode from svci.flags of its REGISTER.
  const struct {
    int flags;
    bool with_flags;
  } rows[] = {{1, true}, {0, true}, {0, false}};
  // The last row uses the call without a flags argument and expects the same 0 as an explicit
  // zero.
  for (const auto &row : rows) {
    FakeManager mox(moxd(), [](int fd, header_t *) { reply(fd, 1101, [](header_t &) {}); });
    mox_reg_t reg{};
    _orvane_my_tproc = TPROC_BOOT;
    ASSERT_EQ(row.with_flags ? _register_to_mox_once_flags(&reg, row.flags) : _register_to_mox_once(&reg), 1);
    close(reg.moxfd);
    mox.stop();
    EXPECT_EQ(mox.request_.svci.flags, row.flags) << "with_flags=" << row.with_flags;
    EXPECT_EQ(mox.request_.type, TPROC_BOOT);
  }
}

TEST_F(RegisterTest, RetryReachesAManagerThatStartsLate) {
  std::unique_ptr<FakeManager> mox;
  std::thread starter([&] {
    // For the first 200 ms there is no socket to connect to, so success depends on a repeated
    // attempt.
    usleep(200000);
    mox = std::make_unique<FakeManager>(moxd(), [](int fd, header_t *) { reply(fd, 1101, [](header_t &) {}); });
  });
  mox_reg_t reg{};
  const int r = _register_to_mox(&reg);
  // Joined before any check: destroying a joinable thread ends the process, and mox is written by
  // that thread.
  starter.join();
  EXPECT_EQ(r, 1) << "a later attempt after the back-off finds the manager";
  // mox is destroyed at the end of the test and waits for this connection to end, so it has to be
  // closed first.
  if (r == 1) close(reg.moxfd);
}

TEST_F(RegisterTest, WithoutAPathNoConnectionIsTried) {
  // SetUp has already removed ORVANEDIR, so neither source of a path is left. The result is -1,
  // not the -2 of an absent manager.
  unsetenv("ORVANE_PATHDIR");
  mox_reg_t reg{};
  int r{};
  std::string out = ovtest::capture_stdout([&] { r = _register_to_mox(&reg); });
  EXPECT_EQ(r, -1);
  EXPECT_NE(out.find("[COM-00069] Failed to get the MOX path. _get_mox_path failed. "), std::string::npos) << out;
}

}  // namespace
