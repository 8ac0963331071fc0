// exec cmd and exec cgi: a child whose output the loop reads without blocking while the page
// waits, and the resumption of the page (and of the documents it includes) at the output's end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cravel.h"
#include "http_hdr.h"
#include "ovconfig.h"
#include "ovescape.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovproc.h"
#include "vold.h"

namespace {

constexpr int CGI_HDR_MAX = 1024;

int vhost_timeout(int vhosti) {
  if (_shmc.node == nullptr) return 0;
  if (vhosti >= 0 && vhosti < _shmc.node->vhost_count && _shmc.vhost != nullptr) return _shmc.vhost[vhosti].timeout;
  return _shmc.node->timeout;
}

// Feeds the request body carried in the message; the part written (short means stopped).
int feed_body(int fd, const char *data, int len, int limit) {
  int done = 0;
  while (done < len) {
    pollfd pf{fd, POLLOUT, 0};
    const int r = poll(&pf, 1, limit > 0 ? limit * 1000 : -1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || (pf.revents & POLLOUT) == 0) break;
    const ssize_t n = write(fd, data + done, (size_t)(len - done));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    done += (int)n;
  }
  return done;
}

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
  _exit(1);
}

// A pipe for the child's output; false (logged) on failure.
bool open_pipe(int p[2]) {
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

// Header phase of a CGI program's output: the header is dropped, what follows goes to the page.
int read_cgihdr_async(vold_slot_t *s) {
  cgi_hdr_t *h = s->chp.get();
  char buf[4096];
  const ssize_t n = read(s->cmdfd, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 1;
  if (n < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[VOLD-00041] Error while reading from the child process. ");
    ssi_set_status(s, 500, "[ERR-00007] Read error.");
    return -1;
  }
  if (n == 0) return 0;
  const size_t from = h->buf.size() > 4 ? h->buf.size() - 4 : 0;
  h->buf.append(buf, (size_t)n);
  size_t end = std::string::npos;
  for (size_t i = from; i + 1 < h->buf.size(); ++i) {
    if (h->buf[i] != '\n') continue;
    if (h->buf[i + 1] == '\n') { end = i + 2; break; }
    if (h->buf[i + 1] == '\r' && i + 2 < h->buf.size() && h->buf[i + 2] == '\n') { end = i + 3; break; }
  }
  if (end == std::string::npos) {
    h->status = 1;
    if (h->buf.size() > (size_t)CGI_HDR_MAX) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[ERR-00093] No CGI header end mark is found.");
      ssi_set_status(s, 500, "[ERR-00093] No CGI header end mark is found.");
      return -1;
    }
    return 1;
  }
  h->status = 2;
  h->hdrlen = (int)end;
  if (ssi_out(s, h->buf.data() + end, h->buf.size() - end) < 0) return -1;
  h->buf.clear();
  return 1;
}

}  // namespace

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
    if (stat(cand.c_str(), &st) == 0) return cand;
    if (e == std::string::npos) return {};
    b = e + 1;
  }
}

int cmd_add(vold_slot_t *s, int fd, int type, pid_t pid) {
  s->cmdfd = fd;
  s->cmdtype = type;
  s->cmdpid = pid;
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
  srv_unwatch(s->cmdfd);
  close(s->cmdfd);
  s->cmdfd = s->cmdtype = -1;
  s->cmdpid = -1;
  s->chp.reset();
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
    if (p[1] == 1) fcntl(1, F_SETFD, 0);
    run_command(dir, prog, args, p[1]);
  }
  close(p[1]);
  cmd_add(s, p[0], 4, pid);
  return 0;
}

int handle_exec_cgi(vold_slot_t *s, int tagkey, const char *tagval) {
  std::string uri, path;
  if (get_uri_realpath_from_tagval(s, tagkey, tagval, &uri, &path) < 0) return -1;
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00073] Cannot find the CGI file. Aborting the request. path=%s, request_line=%s ",
          path.c_str(), ssi_request_line(s));
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00074] Trying to execute the CGI file, but it is not a regular file. path=%s ",
          path.c_str());
    return -1;
  }
  if (!can_exec(&st)) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00075] Trying to execute the CGI file, but it is not executable. path=%s ",
          path.c_str());
    return -1;
  }
  srv_kivc_t *c = s->c;
  const char *query = srv_rq_str(c->rhp, request_of(c->rhp)->uri[KIVP_URI_QUERY]);
  char **envp = create_cgi_env(c->vhosti, c->rhp, path.c_str(), uri.c_str(), "", query);
  std::vector<std::string> args = cgi_build_argv(uri.c_str(), query);
  int in[2], out[2];
  if (envp == nullptr || !open_pipe(in)) {
    std::free(envp);
    ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00076] Error while executing the CGI file. path=%s ", path.c_str());
    return -1;
  }
  if (!open_pipe(out)) {
    close(in[0]);
    close(in[1]);
    std::free(envp);
    return -1;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    std::free(envp);
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[VOLD-00076] Error while executing the CGI file. path=%s ", path.c_str());
    return -1;
  }
  if (pid == 0) {
    const std::string dir = path.substr(0, path.rfind('/') == 0 ? 1 : path.rfind('/'));
    if (chdir(dir.c_str()) != 0) {
      // The program still runs; relative paths inside it show the failure.
    }
    if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0) _exit(1);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execve(path.c_str(), argv.data(), envp);
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[VOLD-00076] Error while executing the CGI file. path=%s ", path.c_str());
    _exit(1);
  }
  std::free(envp);
  close(in[0]);
  close(out[1]);
  // A program that stops reading must not end this process with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  const http_hdr *rq = request_of(c->rhp);
  if (rq->clen > 0 && rq->content > 0 && rq->plen > 0 && (int64_t)rq->content + rq->plen <= c->rhp->svci.len) {
    const int n = feed_body(in[1], reinterpret_cast<const char *>(rq) + rq->content, rq->plen, vhost_timeout(c->vhosti));
    if (n != rq->plen)
      ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00167] Error while writing to CGI/PHP. n=%d, len=%d", n, rq->plen);
  }
  close(in[1]);
  cmd_add(s, out[0], 5, pid);
  s->chp = std::make_unique<cgi_hdr_t>();
  return 0;
}

int read_cmdmsg_async(vold_slot_t *s) {
  if (s->cmdtype == 5 && s->chp != nullptr && s->chp->status != 2) return read_cgihdr_async(s);
  char buf[16384];
  const ssize_t n = read(s->cmdfd, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 1;
  if (n < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[VOLD-00040] Error while reading command. ");
    ssi_set_status(s, 500, "[ERR-00007] Read error.");
    return -1;
  }
  if (n == 0) return 0;
  return ssi_out(s, buf, (size_t)n) < 0 ? -1 : 1;
}

void request_from_cmd(int slot) {
  vold_slot_t *s = &vold_tab[slot];
  const int rd = read_cmdmsg_async(s);
  if (rd == 1) return;
  cmd_close(s);
  if (rd < 0) {
    ssi_complete(s, -1);
    return;
  }
  int r = parse_ssi(s);
  while (r != 0) {
    if (s->ssi_depth == 0 || r == -2) {
      ssi_complete(s, r);
      return;
    }
    s->ssi_file[(size_t)s->ssi_depth].reset();
    --s->ssi_depth;
    if (r == -1 && (s->ohp == nullptr || ssi_directive_error(s, s->ssi_file[0].get()) < 0)) {
      ssi_complete(s, -1);
      return;
    }
    r = parse_ssi(s);
  }
}
