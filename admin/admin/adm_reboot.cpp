// rebootsvr: replace a server's program while the node runs (suspend, stop its processes, copy the
// new program in place, start them again, resume).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korad.h"
#include "ovcfg_lookup.h"
#include "ovconfig.h"
#include "ovipc.h"
#include "ovproc.h"
#include "ovshm.h"

// Swaps in a new program for one configured server, driving the MOX process by messages and the
// server's own processes by fork and exec. The command first resolves the server index and vets
// the source file, so a refusal there leaves the running server untouched. From the suspend on,
// order matters: the old processes go down before the copy, and the copy is in place before new
// ones start. A failed stop or copy sends a resume before returning -1.
extern char **environ;

namespace {

constexpr int DOWN_ONE_SERVER = 2;

}  // namespace

// With ORVANE_BKAPPDIR the file must be a plain name inside that directory; without it, a file
// only its owner (this user or root) can change, since it is about to run as the node's server.
int adm_rbs_program(const char *word, std::string *path) {
  const char *dir = std::getenv("ORVANE_BKAPPDIR");
  if (dir != nullptr) {
    // The substring test is broader than a path check: a name such as a..b is refused too.
    if (std::strchr(word, '/') != nullptr || std::strstr(word, "..") != nullptr || word[0] == '\0') return -1;
    *path = dir;
    if (path->empty() || path->back() != '/') *path += '/';
    *path += word;
  } else {
    *path = word;
  }
  struct stat st;
  if (stat(path->c_str(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) return -2;
  // Mode 0775 fails because its group write bit is set; 0755 passes if the owner matches.
  if (dir == nullptr && ((st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0))
    return -2;
  return 1;
}

// Copies from to a temporary file beside to, then renames it over to, so that a server started
// meanwhile never runs a half-written program. No shell is involved.
bool adm_rbs_copy(const std::string &from, const std::string &to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  if (fstat(in, &st) != 0) {
    close(in);
    return false;
  }
  // Staying in the target's directory keeps both names on one file system, which rename needs to
  // replace the target in one step.
  const std::string tmp = to + ".rbs" + std::to_string(getpid());
  // The mask drops set-id bits and write permission for group and others, so 0775 becomes 0755.
  // O_EXCL makes a leftover file of the same name an error.
  const int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0755);
  if (out < 0) {
    close(in);
    return false;
  }
  bool ok = true;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (_ovwriten(out, buf, (int)n) != (int)n) {
      ok = false;
      break;
    }
  }
  close(in);
  // A delayed write error may surface only at close, so it must be checked before the rename.
  if (close(out) != 0) ok = false;
  if (ok && rename(tmp.c_str(), to.c_str()) != 0) ok = false;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

// Returns 1 once MOX reports the end of the stop, -1 if sending fails or MOX refuses. A lost reply
// ends the whole console.
int adm_rbs_down(int svri) {
  if (_ovsend_procmsg_nodata(adm.moxfd, DOWN, svri, 0, DOWN_ONE_SERVER) < 0) {
    ADM_MSG("[ADM-00026] Failed to send down request message to MOX. ");
    return -1;
  }
  for (;;) {
    adm_msg r(adm_read_reply(adm.moxfd, DOWN));
    if (!r) {
      ADM_MSG("[ADM-00027] Failed to read response to down request from MOX. ");
      std::fflush(stdout);
      std::exit(1);
    }
    if (r->msgtype == ovmsg_reply_ok(DOWN)) {
      // An OK reply with any other code is not the last one, so reading goes on until -1 arrives.
      if (r->rcode == -1) return 1;
      continue;
    }
    if (r->rcode == 151)
      f_printf("No server started\n");
    else if (r->rcode == 152)
      f_printf("korad started\n");
    else
      ADM_MSG("[ADM-00028] Unknown response. msgtype=%d, code=%d ", r->msgtype, r->rcode);
    return -1;
  }
}

// Starts minproc processes, not waiting for any of them; with domain d1 and clopt "-x" the
// argument text is "-I d1_RBS -x".
void adm_rbs_boot(int svri) {
  const svr_info_t &s = _shmc.svr[svri];
  const std::string args = std::string("-I ") + _shmc.domain->name + "_RBS " + s.clopt;
  char path[OV_EXEC_PATH_SIZE];
  const char *name = nullptr;
  char **nargv = nullptr;
  if (_get_exec_path_argv(svri, s.svgno, path, args.c_str(), &name, &nargv) < 0) return;
  for (int k = 0; k < s.minproc; k++) {
    const pid_t pid = fork();
    if (pid < 0) {
      ADM_MSG("[ADM-00010] Internal error. fork failed. path=%s", path);
      std::fflush(stdout);
      std::exit(1);
    }
    if (pid == 0) {
      // Otherwise the new server would inherit the console's connection to MOX across execve.
      if (adm.moxfd >= 0) close(adm.moxfd);
      execve(path, nargv, environ);
      std::printf("[ADM-00010] Internal error. execve failed. path=%s\n", path);
      std::fflush(stdout);
      // Reached only when execve fails; _exit keeps the child from running the console's exit
      // handlers.
      _exit(127);
    }
  }
  free_argv(nargv);
}

// The server group's appdir wins over the node's; "/app" and server s1 give "/app/s1".
std::string adm_rbs_target(int svri) {
  const svr_info_t &s = _shmc.svr[svri];
  const char *appdir = _shmc.svg[s.svgno].appdir[0] != '\0' ? _shmc.svg[s.svgno].appdir : _shmc.node->appdir;
  std::string to = appdir;
  if (to.empty() || to.back() != '/') to += '/';
  return to + s.name;
}

// The reply is dropped because the caller is already returning a failure.
void adm_rbs_resume_quietly(int svri) { adm_msg r(request_to_mox(RESUME, OVADM_KIND_SERVER, svri, 0)); }

int cmd_rebootsvr(int argc, char **argv, const char *usage) {
  if (argc != 3) {
    f_printf("%s", usage);
    return -1;
  }
  const int svri = _get_svri_by_svrname(argv[2]);
  if (svri < 0) {
    f_printf("No such server(%s) \n", argv[2]);
    f_printf("%s", usage);
    return -1;
  }
  std::string from;
  if (adm_rbs_program(argv[1], &from) < 0) {
    f_printf("Cannot execute: %s\n", argv[1]);
    return -1;
  }
  {
    adm_msg r(request_to_mox(SUSPEND, OVADM_KIND_SERVER, svri, 0));
    if (!r || r->msgtype != ovmsg_reply_ok(SUSPEND)) return -1;
  }
  f_printf("suspend ok \n");
  if (adm_rbs_down(svri) < 0) {
    adm_rbs_resume_quietly(svri);
    return -1;
  }
  sleep(3);
  f_printf("down ok \n");
  const std::string to = adm_rbs_target(svri);
  if (!adm_rbs_copy(from, to)) {
    f_printf("Cannot execute: %s", ("cp " + from + " " + to).c_str());
    adm_rbs_resume_quietly(svri);
    return -1;
  }
  f_printf("cp ok \n");
  adm_rbs_boot(svri);
  f_printf("boot ok \n");
  adm_msg r(request_to_mox(RESUME, OVADM_KIND_SERVER, svri, 0));
  if (!r || r->msgtype != ovmsg_reply_ok(RESUME)) return -1;
  f_printf("resume ok \n");
  f_printf("Server (%s) is rebooted \n", argv[2]);
  return 1;
}
