// exec cmd: a child whose output the loop reads without blocking while the page waits, and the
// resumption of the page (and of the documents it includes) at the output's end.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http_hdr.h"
#include "ovconfig.h"
#include "ovescape.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovproc.h"
#include "vold.h"

namespace {

// Directory the command starts in, taken from the document's path: /srv/www/a.shtml gives
// /srv/www, and /a.shtml gives the root. A path without a slash falls back to the node's
// directory, or to the current one without a node.
std::string workdir_of(const ssi_hdr_t *d) {
  const size_t slash = d->filepath.rfind('/');
  if (slash == std::string::npos) return _shmc.node != nullptr ? _shmc.node->orvane_dir : ".";
  return slash == 0 ? "/" : d->filepath.substr(0, slash);
}

// Child side of exec cmd: never returns.
[[noreturn]] void run_command(const std::string &dir, const std::string &prog, const std::string &args, int out) {
  if (chdir(dir.c_str()) != 0) {
    // The command still runs; relative paths inside it show the failure.
  }
  // When the pipe already is descriptor 1, both the dup2 and the close must be skipped, as closing
  // it would lose the command's output.
  if (out != 1 && dup2(out, 1) < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[VOLD-00038] dup2 (STDOUT) failed. ");
    _exit(1);
  }
  if (out != 1) close(out);
  const int devnull = open("/dev/null", O_WRONLY);
  if (devnull >= 0) {
    dup2(devnull, 2);
    if (devnull != 2) close(devnull);
  }
  const size_t slash = prog.rfind('/');
  const std::string name = slash == std::string::npos ? prog : prog.substr(slash + 1);
  char **argv = _build_argv(name.c_str(), args.empty() ? nullptr : args.c_str());
  if (argv != nullptr) execve(prog.c_str(), argv, environ);
  ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[VOLD-00039] execve failed. path=%s ", prog.c_str());
  // _exit skips the exit handlers and the unflushed stdio buffers that fork copied from the
  // server.
  _exit(1);
}

// A pipe for the child's output; false (logged) on failure.
bool open_pipe(int p[2]) {
  // Close-on-exec keeps both ends out of programs started later. The child's standard output
  // survives its own execve because dup2 does not copy the flag.
  if (pipe2(p, O_CLOEXEC) == 0) return true;
  ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[VOLD-00036] pipe failed while trying to execute a command. Aborting the request. ");
  return false;
}

pid_t fork_or_log(int p[2]) {
  const pid_t pid = fork();
  if (pid < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[VOLD-00037] fork failed while trying to execute a command. Aborting the request. ");
    close(p[0]);
    close(p[1]);
  }
  return pid;
}

}  // namespace

// Splits at the first run of white space without regard to quotes: "  /bin/ls  -l /tmp" gives
// /bin/ls and "-l /tmp". A blank value leaves the path empty and returns -1.
int split_tagval_into_path_arg(const char *tagval, std::string *path, std::string *args) {
  const char *p = tagval;
  while (std::isspace((unsigned char)*p)) ++p;
  const char *e = p;
  while (*e != '\0' && !std::isspace((unsigned char)*e)) ++e;
  path->assign(p, e);
  while (std::isspace((unsigned char)*e)) ++e;
  args->assign(e);
  return path->empty() ? -1 : 1;
}

std::string ssi_search_path(const char *name, const char *path_env) {
  std::string list = path_env;
  size_t b = 0;
  for (;;) {
    const size_t e = list.find(':', b);
    const std::string dir = list.substr(b, e == std::string::npos ? std::string::npos : e - b);
    if (dir.empty()) return {};
    const std::string cand = dir + "/" + name;
    struct stat st{};
    // Only existence is tested, so the first match ends the search even if it cannot be executed;
    // handle_exec_cmd checks that afterwards.
    if (stat(cand.c_str(), &st) == 0) return cand;
    if (e == std::string::npos) return {};
    b = e + 1;
  }
}

int cmd_add(vold_slot_t *s, int fd, int type, pid_t pid) {
  s->cmdfd = fd;
  s->cmdtype = type;
  s->cmdpid = pid;
  // The read runs on the event loop, so a command with nothing to say yet must yield EAGAIN
  // instead of blocking.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  srv_watch(fd);
  return 1;
}

int cmd_close(vold_slot_t *s) {
  if (s->cmdfd < 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[VOLD-00042] Trying to close command connection, but the connection is already closed. fd=%d, kivci=%d ", s->cmdfd,
          (int)(s - vold_tab));
    return -1;
  }
  // The watch is removed while the number still belongs to this pipe; after the close it may be
  // given to another descriptor.
  srv_unwatch(s->cmdfd);
  close(s->cmdfd);
  s->cmdfd = s->cmdtype = -1;
  s->cmdpid = -1;
  return 1;
}

int handle_exec_cmd(vold_slot_t *s, int, const char *tagval) {
  std::string prog, args;
  if (split_tagval_into_path_arg(tagval, &prog, &args) < 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00068] Cannot extract the command path from the tag value. tag_value=%s ",
          tagval);
    return -1;
  }
  if (prog[0] != '/') {
    const char *path_env = getenv("PATH");
    if (path_env != nullptr) {
      const std::string found = ssi_search_path(prog.c_str(), path_env);
      if (found.empty()) {
        ovlog(_orvane_my_logger, OVLOG_WARN,
              "[VOLD-00071] Cannot find the command file in the search path. Aborting the request. Check the environment "
              "variable PATH and confirm the file is in the path. cmd=%s, request_line=%s ",
              prog.c_str(), ssi_request_line(s));
        return -1;
      }
      prog = found;
    }
  }
  struct stat st{};
  if (stat(prog.c_str(), &st) != 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00072] Cannot find the command file. Aborting the request. cmd=%s, request_line=%s ",
          prog.c_str(), ssi_request_line(s));
    return -1;
  }
  // Checked before the fork so that the directive fails visibly; a failed execve in the child
  // would look to the parent like a command without output.
  if (!can_exec(&st)) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00070] Trying to execute the command file, but it is not executable. path=%s ",
          prog.c_str());
    return -1;
  }
  const std::string dir = workdir_of(ssi_top(s));
  int p[2];
  if (!open_pipe(p)) return -1;
  const pid_t pid = fork_or_log(p);
  if (pid < 0) return -1;
  if (pid == 0) {
    close(p[0]);
    // With descriptor 1 free in the server, the pipe's write end can land on it. run_command then
    // skips dup2, so the close-on-exec flag has to be cleared here or execve would close the
    // output.
    if (p[1] == 1) fcntl(1, F_SETFD, 0);
    run_command(dir, prog, args, p[1]);
  }
  // The parent must drop its write end, or the read would never report the end of the output.
  close(p[1]);
  cmd_add(s, p[0], 4, pid);
  return 0;
}

int read_cmdmsg_async(vold_slot_t *s) {
  char buf[16384];
  const ssize_t n = read(s->cmdfd, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 1;
  if (n < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[VOLD-00040] Error while reading command. ");
    ssi_set_status(s, 500, "[ERR-00007] Read error.");
    return -1;
  }
  if (n == 0) return 0;
  // Output goes into the reply and not into the document's text, so directives printed by a
  // command are not expanded.
  return ssi_out(s, buf, (size_t)n) < 0 ? -1 : 1;
}

void request_from_cmd(int slot) {
  vold_slot_t *s = &vold_tab[slot];
  const int rd = read_cmdmsg_async(s);
  if (rd == 1) return;
  // Closed before parsing resumes, because the next exec cmd in the page stores its own descriptor
  // in the same slot fields.
  cmd_close(s);
  if (rd < 0) {
    ssi_complete(s, -1);
    return;
  }
  // Scanning resumes behind the exec directive. A result of 0 means another command was started,
  // and this function runs again at its end. A finished include is popped and its parent goes on:
  // ending at depth 2 with 1 leads to depth 1, then depth 0, where the result completes the page.
  // A closed client (-2) ends it at any depth.
  int r = parse_ssi(s);
  while (r != 0) {
    if (s->ssi_depth == 0 || r == -2) {
      ssi_complete(s, r);
      return;
    }
    s->ssi_file[(size_t)s->ssi_depth].reset();
    --s->ssi_depth;
    // A failed include does not fail the page: the error text of the document at depth 0 takes its
    // place and the parent continues. Only when that text cannot be written is the whole page
    // given up.
    if (r == -1 && (s->ohp == nullptr || ssi_directive_error(s, s->ssi_file[0].get()) < 0)) {
      ssi_complete(s, -1);
      return;
    }
    r = parse_ssi(s);
  }
}
