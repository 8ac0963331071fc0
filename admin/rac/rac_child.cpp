// The daemon's children: short-lived tools whose output comes back on a pipe, and the long-lived
// console and web back ends that answer on the local sockets, one framed request at a time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ovipc.h"
#include "ovmsg.h"
#include "rac.h"

extern char **environ;

namespace {

// Milliseconds left until deadline (a monotonic millisecond), at least 0.
int ms_left(int64_t deadline) {
  const int64_t now = rac_now_ms();
  return deadline > now ? (int)(deadline - now) : 0;
}

int64_t deadline_in(int seconds) { return rac_now_ms() + seconds * 1000LL; }

// Reads exactly n bytes within the wait bound: n, 0 peer closed first, -1 error or time-out.
int read_bounded(int fd, void *buf, int n) {
  const int64_t deadline = deadline_in(rac.wait_seconds);
  int got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, ms_left(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    const ssize_t k = read(fd, static_cast<char *>(buf) + got, (size_t)(n - got));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return -1;
    if (k == 0) return got == 0 ? 0 : -1;
    got += (int)k;
  }
  return got;
}

}  // namespace

pid_t rac_spawn(const std::string &path, const std::vector<std::string> &argv, int out, int err, const char *cwd) {
  // The exec's outcome comes back on a close-on-exec pipe: nothing read means the program runs.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    RAC_MSG("[RAC-00032] Failed to create pipes (pipe). ");
    return -1;
  }
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    RAC_MSG("[RAC-00033] Fork failed. ");
    std::exit(1);
  }
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if ((out >= 0 && dup2(out, STDOUT_FILENO) < 0) || (err >= 0 && dup2(err, STDERR_FILENO) < 0)) {
      RAC_MSG("[RAC-00034] Failed to duplicate file descriptors (dup2). ");
      _exit(1);
    }
    if (cwd != nullptr && chdir(cwd) != 0) {
      const int e = errno;
      (void)!write(report[1], &e, sizeof e);
      _exit(1);
    }
    execve(path.c_str(), args.data(), environ);
    const int e = errno;
    (void)!write(report[1], &e, sizeof e);
    _exit(1);
  }
  close(report[1]);
  int e = 0;
  ssize_t n;
  do n = read(report[0], &e, sizeof e);
  while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n > 0) {
    RAC_MSG("[RAC-00021] exec failed. path=%s rac_child.cpp:%d", path.c_str(), __LINE__);
    return -1;
  }
  return pid;
}

bool rac_child_alive(int kind) {
  const rac_child_t &c = rac.child[kind];
  return c.started && c.pid > 0 && kill(c.pid, 0) == 0;
}

void rac_child_close(int kind) {
  rac_child_t &c = rac.child[kind];
  if (c.fd >= 0) {
    rac_unwatch(c.fd);
    close(c.fd);
  }
  c.fd = -1;
  c.started = false;
  if (c.pid > 0) kill(c.pid, SIGUSR2);
  c.pid = -1;
}

int rac_child_start(int kind, const std::vector<std::string> &argv) {
  rac_child_t &c = rac.child[kind];
  const char *prog = kind == RAC_ADMIN ? "korad" : "peltra";
  const pid_t pid = rac_spawn(rac_path("bin", prog), argv, -1, -1, nullptr);
  if (pid < 0) return -1;
  c.pid = pid;
  c.started = true;
  return 1;
}

void rac_child_accept(int kind) {
  rac_child_t &c = rac.child[kind];
  int fd;
  do fd = accept4(c.listenfd, nullptr, nullptr, SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    RAC_MSG("[RAC-00005] Socket accept (tproc_accept) failed. fd=%d ", c.listenfd);
    return;
  }
  // The socket file is the daemon's user's only; the kernel's word settles it all the same.
  if (ov_peer_same_user(fd) != 1) {
    close(fd);
    return;
  }
  if (c.fd >= 0) {
    static const char *const twice[RAC_CHILD_KINDS] = {"[RAC-00004] Admin is already connected. ",
                                                       "[RAC-00037] Webmanager is already connected. ",
                                                       "[RAC-00038] Webadmin is already connected. "};
    RAC_MSG("%s", twice[kind]);
    close(fd);
    return;
  }
  if (rac.rcvtimeo > 0) {
    timeval tv{rac.rcvtimeo, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) RAC_MSG("[COM-00509] setsockopt(SO_RCVTIMEO) failed. ");
  }
  c.fd = fd;
  c.started = true;
  rac_watch(fd);
  if (kind != RAC_ADMIN) rac_answer_waiters(kind);
}

int rac_child_exchange(int kind, const char *body, int len, std::string *answer) {
  const int fd = rac.child[kind].fd;
  const int32_t n = len;
  if (_ovwriten(fd, &n, (int)sizeof n) != (int)sizeof n) return -3;
  if (_ovwriten(fd, body, len) != len) return -4;
  int32_t rlen = 0;
  const int got = read_bounded(fd, &rlen, (int)sizeof rlen);
  if (got == 0) return -6;
  if (got != (int)sizeof rlen) return -5;
  if (rlen <= 0) return -6;
  if (rlen > OVPROCMSG_MAX_BODY) return -7;
  try {
    answer->assign((size_t)rlen, '\0');
  } catch (const std::bad_alloc &) {
    return -7;
  }
  if (read_bounded(fd, answer->data(), rlen) != rlen) return -8;
  return 1;
}

void rac_child_unsolicited(int kind) {
  rac_child_t &c = rac.child[kind];
  // Whatever a child sends outside a request is framed like an answer: its length tells how much
  // to drop, so that the next request's answer is read from its start.
  int32_t len = 0;
  const int got = read_bounded(c.fd, &len, (int)sizeof len);
  std::string drop;
  if (got != (int)sizeof len || len < 0 || len > OVPROCMSG_MAX_BODY ||
      (drop.assign((size_t)len, '\0'), read_bounded(c.fd, drop.data(), len) != len)) {
    rac_child_close(kind);
    return;
  }
  RAC_MSG("%s", kind == RAC_WEBADMIN ? "[RAC-00017] Webadmin message arrived too late. "
                                     : "[RAC-00018] Admin message arrived too late. ");
}

void rac_run_tool(int peer, int msgtype, const std::string &tool, const std::vector<std::string> &argv) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    RAC_MSG("[RAC-00032] Failed to create pipes (pipe). ");
    rac_reply_bare(peer, ovmsg_reply_err(msgtype));
    return;
  }
  const pid_t pid = rac_spawn(rac_path("bin", tool), argv, p[1], -1, rac_path("config", "").c_str());
  close(p[1]);
  if (pid < 0) {
    close(p[0]);
    rac_reply_bare(peer, ovmsg_reply_err(msgtype));
    return;
  }
  std::string out;
  out.reserve(4096);
  const int peerfd = rac.peers[peer].fd;
  bool failed = false;
  for (;;) {
    pollfd pf{p[0], POLLIN, 0};
    const int r = poll(&pf, 1, RAC_TOOL_PERIOD * 1000);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      // A quiet tool may still be working (a boot waits for its processes); only a peer that
      // gave up or moved on ends the wait.
      pollfd q{peerfd, POLLIN, 0};
      if (poll(&q, 1, 0) > 0) {
        kill(pid, SIGKILL);
        break;
      }
      continue;
    }
    char buf[2048];
    const ssize_t k = r < 0 ? -1 : read(p[0], buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      RAC_MSG("[RAC-00035] Read failed. rac_child.cpp:%d", __LINE__);
      kill(pid, SIGKILL);
      failed = true;
      break;
    }
    if (k == 0) break;
    if (out.size() + (size_t)k > (size_t)OVPROCMSG_MAX_BODY) {
      RAC_MSG("[RAC-00036] Failed to allocate a buffer (realloc). size=%d rac_child.cpp:%d", (int)out.size(), __LINE__);
      kill(pid, SIGKILL);
      close(p[0]);
      rnode_close(peer);
      return;
    }
    out.append(buf, (size_t)k);
  }
  close(p[0]);
  if (failed)
    rac_reply_bare(peer, ovmsg_reply_err(msgtype));
  else
    rac_reply_text(peer, ovmsg_reply_ok(msgtype), out.c_str(), false);
}

int rac_run_capture(const std::string &tool, const std::vector<std::string> &argv, bool both, std::string *output,
                    int *status) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    RAC_MSG("[RAC-00032] Failed to create pipes (pipe). ");
    return -1;
  }
  // The status is collected here, not by the SIGCHLD handler, while this tool runs.
  sigset_t chld, old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &old);
  const pid_t pid = rac_spawn(rac_path("bin", tool), argv, p[1], both ? p[1] : -1, rac_path("config", "").c_str());
  close(p[1]);
  if (pid < 0) {
    close(p[0]);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return -1;
  }
  const int64_t deadline = deadline_in(rac.wait_seconds);
  for (;;) {
    pollfd pf{p[0], POLLIN, 0};
    const int r = poll(&pf, 1, ms_left(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      // A compiler that never ends would hold every other peer.
      kill(pid, SIGKILL);
      break;
    }
    char buf[2048];
    const ssize_t k = read(p[0], buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    if (output->size() < RAC_CFL_OUTPUT_MAX) output->append(buf, std::min((size_t)k, RAC_CFL_OUTPUT_MAX - output->size()));
  }
  close(p[0]);
  int st = 0;
  pid_t w;
  do w = waitpid(pid, &st, 0);
  while (w < 0 && errno == EINTR);
  if (w < 0 && rac_last_pid == pid) st = rac_last_status;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  *status = st;
  return 1;
}
