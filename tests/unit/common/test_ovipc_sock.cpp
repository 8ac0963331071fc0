// Local IPC sockets and descriptor passing: listening on a path, blocking and non-blocking
// connects, accept, and the tagged SCM_RIGHTS record, with a forked child on the other end.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ovconfig.h"
#include "ovipc.h"
#include "test_ovipc_util.h"
#include "test_ovlog_util.h"

namespace {

using ovtest::open_fd_count;

// Each test gets its own fresh directory, so names such as "pyld" or "moxd" can be used again
// without meeting a listener from an earlier test. The program kind and the node pointer are
// process-wide and affect what a listen does to the socket file, so both are put back to a known
// state here.
class SockTest : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    // With the default action, a write to a socket whose peer is gone would end the test process
    // instead of returning an error.
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/ovipc-sock-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so tmpl has to be a writable array and
    // is copied to dir only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    _orvane_my_tproc = TPROC_SVR;
    _shmc.node = nullptr;
  }
  void TearDown() override {
    // A test may have pointed this at a node it owns itself. That object is gone by now, so the
    // pointer must not survive into the next test.
    _shmc.node = nullptr;
    // Closing a Unix listener does not remove its file, so the directory is usually not empty and
    // needs a recursive delete.
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
  }
  std::string path(const char *name) const { return dir + "/" + name; }
};

TEST_F(SockTest, ListenReplacesAStaleFileAndAcceptsConnections) {
  const std::string p = path("pyld");
  int stale = open(p.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(stale, 0);
  // Only the name on disk matters for the test, so the descriptor is dropped and the regular file
  // stays behind.
  close(stale);
  ov_sockaddr_t sa{};
  int lfd = _tproc_listen(p.c_str(), 5, 0, 0, &sa);
  ASSERT_GE(lfd, 0) << "a stale file at the path is removed before the bind";
  EXPECT_EQ(sa.family, AF_UNIX);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  // The kernel completes a Unix connect as soon as the backlog has room. That lets one thread
  // connect first and accept afterwards without blocking.
  int cfd = _tproc_connect(p.c_str(), 65536, 65536);
  ASSERT_GE(cfd, 0);
  int afd = _tproc_accept(lfd);
  ASSERT_GE(afd, 0);
  // Four bytes fit in the socket buffer, so the write returns before anyone reads.
  ASSERT_EQ(write(cfd, "ping", 4), 4);
  char buf[4];
  ASSERT_EQ(read(afd, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  close(afd);
  close(cfd);
  close(lfd);
}

TEST_F(SockTest, PathsThatDoNotFitTheAddressAreRefused) {
  // The directory name has 22 characters, so with the slash and 120 more the path is 143 long,
  // while sun_path holds 108 bytes on Linux.
  const std::string longp = dir + "/" + std::string(120, 'x');
  const int before = open_fd_count();
  // The callers' log lines print errno: it names the real cause, not a stale one (here EEXIST,
  // as left by a mkdir of a directory that is already there).
  errno = EEXIST;
  EXPECT_EQ(_tproc_listen(longp.c_str(), 5, 0, 0, nullptr), -2);
  EXPECT_EQ(errno, ENAMETOOLONG);
  errno = EEXIST;
  EXPECT_EQ(_tproc_connect(longp.c_str(), 0, 0), -4);
  EXPECT_EQ(errno, ENAMETOOLONG);
  // -7 is a value no open can return. Finding it unchanged below shows that a refused connect does
  // not write to the caller's variable.
  int fd = -7;
  errno = EEXIST;
  EXPECT_EQ(_tproc_connect_nb(longp.c_str(), &fd, 0, 0), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(fd, -7);
  EXPECT_EQ(open_fd_count(), before) << "no descriptor is left open";
}

TEST_F(SockTest, ConnectToNobodyFailsAndLeavesNoDescriptor) {
  const std::string p = path("kivd000");
  const int before = open_fd_count();
  // This is the same -4 as for a path that is too long, so the return value alone does not tell
  // the two causes apart.
  EXPECT_EQ(_tproc_connect(p.c_str(), 0, 0), -4);
  int fd = -7;
  EXPECT_EQ(_tproc_connect_nb(p.c_str(), &fd, 0, 0), -1);
  EXPECT_EQ(open_fd_count(), before);
}

TEST_F(SockTest, NonBlockingConnectEndsBlockingAndCloseOnExec) {
  const std::string p = path("moxd");
  int lfd = _tproc_listen(p.c_str(), 5, 0, 0, nullptr);
  ASSERT_GE(lfd, 0);
  int fd = -1;
  // 1 means connected at once, 0 in progress and -1 failed. The backlog of 5 has room, so no
  // accept is needed to get 1.
  ASSERT_EQ(_tproc_connect_nb(p.c_str(), &fd, 0, 0), 1);
  ASSERT_GE(fd, 0);
  // O_NONBLOCK is a file status flag read with F_GETFL, while close-on-exec is a descriptor flag
  // read with F_GETFD, hence the two different queries.
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "blocking again after an immediate connect";
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  int cfd = _tproc_connect(p.c_str(), 0, 0);
  ASSERT_GE(cfd, 0);
  EXPECT_EQ(fcntl(cfd, F_GETFD) & FD_CLOEXEC, 0) << "the blocking connect leaves close-on-exec alone";
  close(cfd);
  close(fd);
  close(lfd);
}

// Nobody accepts here, so each finished connect keeps a place in the queue until one finds it
// full.
TEST_F(SockTest, NonBlockingConnectToAFullBacklogIsInProgress) {
  const std::string p = path("pyld");
  int lfd = _tproc_listen(p.c_str(), 1, 0, 0, nullptr);
  ASSERT_GE(lfd, 0);
  std::vector<int> fds;
  int pending = -1;
  // How many connects a backlog of 1 absorbs is up to the kernel, so the loop probes for the
  // limit. The bound of 64 turns a queue that never fills into a failed assertion instead of an
  // endless loop.
  for (int i = 0; i < 64 && pending < 0; i++) {
    int fd = -1;
    const int r = _tproc_connect_nb(p.c_str(), &fd, 0, 0);
    ASSERT_GE(r, 0);
    fds.push_back(fd);
    if (r == 0) pending = fd;
  }
  ASSERT_GE(pending, 0) << "a full backlog leaves the connect in progress";
  EXPECT_NE(fcntl(pending, F_GETFL) & O_NONBLOCK, 0) << "the caller waits for writability";
  // The pending descriptor was pushed to the list as well, so this loop closes it too.
  for (int fd : fds) close(fd);
  close(lfd);
}

TEST_F(SockTest, BufferSizeLinesOnlyForHandlerSockets) {
  int l1{};
  int l2{};
  int fd{};
  int r{};
  // The lambda only stores results. An ASSERT inside it would return from the lambda alone and let
  // the test run on.
  std::string out = ovtest::capture_stdout([&] {
    l1 = _tproc_listen(path("kivd003").c_str(), 5, 65536, 65536, nullptr);
    l2 = _tproc_listen(path("moxd").c_str(), 5, 65536, 65536, nullptr);
    fd = -1;
    r = _tproc_connect_nb(path("kivd003").c_str(), &fd, 32768, 32768);
  });
  ASSERT_GE(l1, 0);
  ASSERT_GE(l2, 0);
  ASSERT_GE(r, 0);
  // The expected texts stop before the number, because the kernel may settle on another size than
  // the one asked for; Linux doubles it.
  EXPECT_NE(out.find("[COM-00220] Setting send buffer size of ipc listen socket (kivd003) to "), std::string::npos)
      << out;
  EXPECT_NE(out.find("[COM-00221] Setting receive buffer size of ipc listen socket (kivd003) to "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[COM-00222] Setting send buffer size of ipc connect socket (kivd003) to "), std::string::npos)
      << out;
  EXPECT_NE(out.find("[COM-00223] Setting receive buffer size of ipc connect socket (kivd003) to "),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("(moxd)"), std::string::npos) << out;
  close(fd);
  close(l1);
  close(l2);
}

TEST_F(SockTest, NodePermissionsApplyOnlyToManagerListenerAndHandler) {
  std::unique_ptr<node_info_t> node{new node_info_t()};
  node->ipcperm = 0050;
  _shmc.node = node.get();
  // With this mask a bind creates the socket file as 0777 & ~022 = 0755, which differs from the
  // 0050 | 0700 = 0750 expected where the node's permissions apply.
  const mode_t old = umask(022);

  _orvane_my_tproc = TPROC_KIV;
  int l1 = _tproc_listen(path("kivd001").c_str(), 5, 0, 0, nullptr);
  _orvane_my_tproc = TPROC_SVR;
  int l2 = _tproc_listen(path("other").c_str(), 5, 0, 0, nullptr);
  // The mask is restored before the first ASSERT, so an early return cannot leave it changed for
  // later tests.
  umask(old);
  ASSERT_GE(l1, 0);
  ASSERT_GE(l2, 0);
  struct stat st;
  ASSERT_EQ(stat(path("kivd001").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u) << "IpcPerm | 0700";
  ASSERT_EQ(stat(path("other").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "other programs leave the file as created";
  close(l1);
  close(l2);
}

using Pair = ovtest::SocketPair;

TEST_F(SockTest, DescriptorPassesToAForkedChildWithItsTagAndPort) {
  Pair p;
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Receive the pipe's write end, write through it, report tag and port back.
    close(p.a);
    // Without the inherited write end, the child can reach the pipe only through the descriptor it
    // receives.
    close(pipefd[1]);
    int tag = 0, port = 0;
    int fd = recv_fd(p.b, &tag, &port);
    // Each step has its own exit code, which the parent sees in WEXITSTATUS. _exit also keeps the
    // child out of TearDown, which would delete the directory the parent still uses.
    if (fd < 0) _exit(10);
    if (write(fd, "through the passed fd", 21) != 21) _exit(11);
    close(fd);
    int rec[2] = {tag, port};
    if (write(p.b, rec, sizeof rec) != (ssize_t)sizeof rec) _exit(12);
    _exit(0);
  }
  // Once the parent's copy is closed, a child that dies early gives end of file on p.a instead of
  // a read that hangs. The -1 keeps the pair from naming a number that a later open may reuse.
  close(p.b);
  p.b = -1;
  EXPECT_EQ(send_fd(p.a, pipefd[1], (int)child, ACCESSLOG_FD, 7), 1);
  // The message in flight holds its own reference to the pipe. Keeping this copy open would make
  // the read below wait forever if the child failed before writing.
  close(pipefd[1]);
  char buf[64] = {};
  ssize_t n = read(pipefd[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "through the passed fd");
  int rec[2] = {};
  EXPECT_EQ(read(p.a, rec, sizeof rec), (ssize_t)sizeof rec);
  // Comparing with the literal 149 pins the value that ACCESSLOG_FD has on the wire.
  EXPECT_EQ(rec[0], 149);
  EXPECT_EQ(rec[1], 7);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(pipefd[0]);
}

// Tag -> accepted by the receiver.
struct TagCase {
  int tag;
  bool accepted;
};
class TagTest : public SockTest, public ::testing::WithParamInterface<TagCase> {};

TEST_P(TagTest, OnlyDescriptorTagsAreAccepted) {
  const TagCase tc = GetParam();
  Pair p;
  int devnull = open("/dev/null", O_RDONLY);
  ASSERT_GE(devnull, 0);
  ASSERT_EQ(send_fd(p.a, devnull, 0, tc.tag, 443), 1);
  close(devnull);
  // Counted after the sender's copy is closed and before the receive, so a descriptor left open by
  // a refusal shows as one more.
  const int before = open_fd_count();
  int tag = -1, port = -1;
  const int saved_level = ovlog_boot_loglevel;
  ovlog_set_boot_loglevel(OVLOG_TRACE);  // the refusal is reported as a trace line
  int fd{};
  std::string out = ovtest::capture_stdout([&] { fd = recv_fd(p.b, &tag, &port); });
  ovlog_set_boot_loglevel(saved_level);
  if (tc.accepted) {
    ASSERT_GE(fd, 0) << "tag " << tc.tag;
    EXPECT_EQ(tag, tc.tag);
    EXPECT_EQ(port, 443);
    close(fd);
  } else {
    EXPECT_EQ(fd, -3) << "tag " << tc.tag;
    EXPECT_EQ(tag, -1) << "nothing stored for a bad record";
    // nread=8 is a complete record of two ints, so the tag alone caused the refusal.
    EXPECT_NE(out.find("recvfd error: nread=8, msgtype=" + std::to_string(tc.tag)), std::string::npos) << out;
    EXPECT_EQ(open_fd_count(), before) << "the descriptor of a bad record is closed";
  }
}

// 166 and 167 lie between accepted tags, so a plain range check from 163 to 170 would fail here.
// 101 sits just below the lowest accepted tag.
INSTANTIATE_TEST_SUITE_P(Tags, TagTest,
                         ::testing::Values(TagCase{102, true}, TagCase{147, true}, TagCase{148, true},
                                           TagCase{149, true}, TagCase{150, true}, TagCase{151, true},
                                           TagCase{152, true}, TagCase{163, true}, TagCase{164, true},
                                           TagCase{165, true}, TagCase{168, true}, TagCase{169, true},
                                           TagCase{170, true}, TagCase{166, false}, TagCase{167, false},
                                           TagCase{101, false}, TagCase{0, false}, TagCase{2147, false}));

TEST_F(SockTest, ShortRecordsAndMissingDescriptorsAreBadRecords) {
  Pair p;
  // 147 is an accepted tag, so only the missing port makes this record bad. It is read before the
  // next one is written, so the two cannot run together.
  int four = 147;
  ASSERT_EQ(write(p.a, &four, 4), 4);
  EXPECT_EQ(recv_fd(p.b, nullptr, nullptr), -3) << "a 4-byte record";
  int rec[2] = {147, 80};
  ASSERT_EQ(write(p.a, rec, sizeof rec), (ssize_t)sizeof rec);
  EXPECT_EQ(recv_fd(p.b, nullptr, nullptr), -3) << "a record without a descriptor";
}

TEST_F(SockTest, ExtraDescriptorsOfARecordAreClosed) {
  Pair p;
  int fds[2] = {open("/dev/null", O_RDONLY), open("/dev/null", O_RDONLY)};
  ASSERT_GE(fds[0], 0);
  ASSERT_GE(fds[1], 0);
  // One valid record carrying two descriptors instead of one.
  sendfd_s rec{CLIENT_HTTP, 80};
  iovec iov{&rec, sizeof rec};
  // CMSG_FIRSTHDR hands out a cmsghdr pointer into this buffer, hence the alignment. CMSG_SPACE
  // includes trailing padding, while cmsg_len below takes CMSG_LEN, which leaves it out.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr *cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof fds);
  std::memcpy(CMSG_DATA(cm), fds, sizeof fds);
  ASSERT_EQ(sendmsg(p.a, &msg, 0), (ssize_t)sizeof rec);
  close(fds[0]);
  close(fds[1]);
  const int before = open_fd_count();
  EXPECT_EQ(recv_fd(p.b, nullptr, nullptr), -3) << "a record with more than one descriptor is a bad record";
  EXPECT_EQ(open_fd_count(), before) << "no received descriptor stays open";
}

TEST_F(SockTest, ReceiveReportsWouldBlockAndClosedPeer) {
  Pair p;
  // Without this the receive on an empty socket would wait forever, as both ends are held by this
  // thread.
  fcntl(p.b, F_SETFL, O_NONBLOCK);
  EXPECT_EQ(recv_fd(p.b, nullptr, nullptr), -10);
  close(p.a);
  p.a = -1;
  EXPECT_EQ(recv_fd(p.b, nullptr, nullptr), -1);
  EXPECT_EQ(recv_fd(-1, nullptr, nullptr), -2);
}

}  // namespace
