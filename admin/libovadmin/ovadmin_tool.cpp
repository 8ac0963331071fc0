// Running the boot and shutdown tools as child programs, and the down request that stops the
// node through the manager without a tool.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ovadmin.h"
#include "ovcfg_file.h"
#include "ovipc.h"
#include "ovmem.h"
#include "ovmsg.h"
#include "ovstr.h"

char orvanebin_path[256];

int _exec_wait_tproc(const char *path, char *const argv[], char *const envp[]) {
  sigset_t chld, old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &old);
  const pid_t pid = fork();
  if (pid < 0) {
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return -1;
  }
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, &old, nullptr);
    dup2(STDOUT_FILENO, STDERR_FILENO);
    execve(path, argv, envp);
    _exit(127);
  }
  int status = 0;
  int result;
  for (;;) {
    if (waitpid(pid, &status, 0) >= 0) {
      result = status;
      break;
    }
    if (errno == EINTR) continue;
    // Someone else reaped it: nothing tells how it ended.
    result = errno == ECHILD ? 0 : -1;
    break;
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return result;
}

int ovadmin_bin_path() {
  if (orvanebin_path[0] != '\0') return 1;
  const char *install = _set_orvanedir();
  if (install == nullptr || install[0] == '\0') return -1;
  char buf[sizeof orvanebin_path];
  // Room for "/" and "bin/" behind the directory.
  if (std::strlen(install) + 5 >= sizeof buf) return -1;
  std::strcpy(buf, install);
  _ovslash_check(buf);
  std::strcat(buf, "bin/");
  std::strcpy(orvanebin_path, buf);
  return 1;
}

namespace {

// A reply of the 1108 stream: false ends the exchange (*result set).
bool down_reply(const header_t &h, int *result) {
  if (h.msgtype != ovmsg_reply_ok(DOWN)) {
    if (h.rcode == 151)
      std::fprintf(stderr, "ADM5128: no server started\n");
    else if (h.rcode == 152)
      std::fprintf(stderr, "ADM5129: korad started\n");
    else
      std::fprintf(stderr, "ADM5130: unknown errcode: %d %d\n", h.msgtype, h.rcode);
    *result = -1;
    return false;
  }
  char when[128] = "";
  const time_t now = time(nullptr);
  struct tm tmv;
#pragma GCC diagnostic push
  // The locale's own date and time is the line's form, whatever its year digits.
#pragma GCC diagnostic ignored "-Wformat-y2k"
  if (localtime_r(&now, &tmv) != nullptr) strftime(when, sizeof when, "%c", &tmv);
#pragma GCC diagnostic pop
  switch (h.rcode) {
    case TPROC_MOX:
    case TPROC_PYL:
    case TPROC_KIV: std::printf("\tHALST: %s downed: %s\n", _ovtproc_name[h.rcode], when); break;
    case TPROC_SVR:
      std::printf("\tHALST: SERVER(%.*s:%d) downed: %s\n", (int)sizeof h.svci.name, h.svci.name, h.svci.flags, when);
      break;
    case -1: *result = 1; return false;
    default: break;
  }
  std::fflush(stdout);
  return true;
}

}  // namespace

int _down_request(int fd) {
  header_t *hp = _ovheader_msg_make(DOWN, 0);
  if (hp == nullptr) return -1;
  hp->type = TPROC_DOWN;
  static pid_t my_pid = getpid();
  hp->etc = my_pid;
  const int n = _ovwrite_procmsg_sync(fd, hp);
  OVMEM_FREE(hp);
  if (n < 0) {
    std::fprintf(stderr, "ADM5126: write error: n = %d\n", n);
    return -1;
  }
  int result = -1;
  for (;;) {
    header_t *r = _ovread_procmsg_sync(fd);
    if (r == nullptr) {
      std::fprintf(stderr, "ADM5127: request to MOX error\n");
      return -1;
    }
    const bool more = down_reply(*r, &result);
    OVMEM_FREE(r);
    if (!more) return result;
  }
}
