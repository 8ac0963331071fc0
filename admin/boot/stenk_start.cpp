// The start procedure: fork, execute, and wait for the started process's ready signal (SIGUSR1),
// noticing a child that ends first.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstring>
#include <string>

#include "boottool.h"
#include "ovboot_report.h"
#include "ovmsg.h"
#include "ovproc.h"
#include "stenk.h"

// Starts one process and learns how it fared through counters shared between the signal handlers
// and the waiting loop. The start raises the outstanding count before the fork; SIGUSR1 lowers it,
// and SIGCHLD records a child that ended while the count was above zero. The handlers must be
// installed before the first start, since the loop sees either event only through them.
volatile sig_atomic_t pending = 0;
volatile sig_atomic_t exitpid = -1;
volatile sig_atomic_t exitstatus = 0;

namespace {

// The line an outside SIGALRM prints, made by the main flow before each start so that the
// handler only writes it.
char alarm_line[128];
volatile sig_atomic_t alarm_len = 0;

void on_usr1(int) { pending = pending - 1; }

void on_chld(int) {
  const int saved = errno;
  int st;
  pid_t p;
  while ((p = waitpid(0, &st, WNOHANG)) > 0) {
    exitpid = p;
    // An end with no start outstanding is no failed start, so the mark is taken back.
    if (pending <= 0) {
      exitpid = -1;
      break;
    }
    if (WIFSIGNALED(st)) exitstatus = WTERMSIG(st);
    else if (WIFSTOPPED(st)) exitstatus = 1;
    else exitstatus = WEXITSTATUS(st);
  }
  errno = saved;
}

void on_alrm(int) {
  const int saved = errno;
  if (alarm_len > 0 && write(1, alarm_line, (size_t)alarm_len) < 0) {
  }
  errno = saved;
}

// The pointers lead into cmd's own strings, so cmd must outlive the vector and stay unchanged.
std::vector<char *> c_argv(const stenk_cmd &cmd) {
  std::vector<char *> v;
  for (const std::string &w : cmd.argv) v.push_back(const_cast<char *>(w.c_str()));
  v.push_back(nullptr);
  return v;
}

}  // namespace

void stenk_install_signals() {
  _orvane_register_signal(SIGUSR1, on_usr1);
  _orvane_register_signal(SIGALRM, on_alrm);
  _orvane_register_signal(SIGCHLD, on_chld);
}

int stenk_exec_tproc(const stenk_cmd &cmd, int kind, int wait, const char *envfile, int report_fd) {
  const char *kname = kind >= 0 && kind < TPROC_COUNT ? _ovtproc_name[kind] : "UNKNOWN";
  const int n = std::snprintf(alarm_line, sizeof alarm_line, "[BOOT-00025] No response from %s while booting Orvane.\n",
                              kname);
  // A text that did not fit gets length 0, and the handler then writes nothing.
  alarm_len = n > 0 && n < (int)sizeof alarm_line ? n : 0;

  pending = pending + 1;
  const std::string now = boottool_time_text();
  if (kind >= 0 && kind <= 2) std::printf("Starting %s at %s\n", kname, now.c_str());
  else std::printf("Starting %s(%s) at %s\n", kname, cmd.argv.empty() ? "" : cmd.argv[0].c_str(), now.c_str());
  // The child must not write what is still buffered here a second time.
  std::fflush(stdout);
  std::vector<char *> argv = c_argv(cmd);
  // Cleared before the fork, because a child may end, and leave its pid here, before the parent
  // has returned from fork.
  exitpid = -1;
  const pid_t pid = fork();
  if (pid < 0) {
    BOOT_MSG("[BOOT-00010] Failed to start process (%s). exec failed.", cmd.path.c_str());
    return -1;
  }
  if (pid == 0) {
    dup2(2, 1);
    if (report_fd >= 0) {
      // Clears close-on-exec so that the descriptor survives execve.
      fcntl(report_fd, F_SETFD, 0);
      setenv(OV_BOOT_REPORT_ENV, std::to_string(report_fd).c_str(), 1);
    }
    if (envfile != nullptr && envfile[0] != '\0') _set_orvaneenv(envfile, nullptr);
    execve(cmd.path.c_str(), argv.data(), environ);
    BOOT_MSG("[BOOT-00010] Failed to start process (%s). exec failed.", cmd.path.c_str());
    std::fflush(stdout);
    _exit(1);
  }
  if (wait == 0) return pid;
  // A negative wait has no limit; wait = 3 gives three steps of at most a second each, then
  // returns the pid even without a signal. A caught signal cuts sleep short.
  for (int step = 0; wait < 0 || step < wait; ++step) {
    if (wait < 0 && pending <= 0) break;
    if (pending > 0) sleep(1);
    if (exitpid == pid) {
      BOOT_MSG("[BOOT-00010] Failed to start process (%s). exec failed. status=%d", cmd.path.c_str(), (int)exitstatus);
      return -1;
    }
  }
  return pid;
}
