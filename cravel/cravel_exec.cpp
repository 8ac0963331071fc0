// Running a CGI program: a child with two pipes, its working directory, argument vector and
// environment, executed directly (no shell); the request body fed to it under a time limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cravel.h"
#include "http_hdr.h"
#include "ovconfig.h"
#include "ovipc.h"
#include "ovlog.h"
#include "ovmem.h"

int (*cgi_program_fn)(std::string *program, std::vector<std::string> *argv) = nullptr;

int write_with_timeout(int fd, const void *buf, int len, int limit) {
  const char *p = static_cast<const char *>(buf);
  int done = 0;
  while (done < len) {
    pollfd pf{fd, POLLOUT, 0};
    const int r = poll(&pf, 1, limit > 0 ? limit * 1000 : -1);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) errno = ETIMEDOUT;  // the caller's log line names the real cause
    if (r <= 0 || (pf.revents & POLLOUT) == 0) break;
    const ssize_t n = write(fd, p + done, (size_t)(len - done));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    done += (int)n;
  }
  return done;
}

int request_timeout(int vhosti) {
  if (_shmc.node == nullptr) return 0;
  if (vhosti >= 0 && vhosti < _shmc.node->vhost_count && _shmc.vhost != nullptr) return _shmc.vhost[vhosti].timeout;
  return _shmc.node->timeout;
}

int inbuf_size() {
  return _shmc.svr != nullptr && my_svri >= 0 ? _shmc.svr[my_svri].http_inbuf_size : 0;
}

void client_return(srv_kivc_t *c, int rcode) {
  if (c->clifd >= 0) close(c->clifd);
  c->clifd = -1;
  header_t *m = _ovheader_msg_make(CLIENT_RETURN, rcode);
  if (m != nullptr) ready_for_send_to_kiv(c, m);
}

int forward_gateway_body(srv_kivc_t *c, header_t *hp, int vhosti, const gw_body_sink &sink, int *client_closed) {
  const http_hdr *rq = reinterpret_cast<const http_hdr *>(hp + 1);
  if (rq->clen <= 0) {
    if (hp->msgtype == HTTP_REQUEST_FD) client_return(c, 0);
    return 1;
  }
  const int limit = request_timeout(vhosti);
  const int hdr_room = hp->svci.len;
  int plen = rq->plen;
  const char *part = nullptr;
  if (rq->content > 0 && plen > 0 && (int64_t)rq->content + plen <= hdr_room)
    part = reinterpret_cast<const char *>(rq) + rq->content;
  else
    plen = 0;
  if (plen > 0 && sink.put(part, plen) < 0) {
    if (hp->msgtype == HTTP_REQUEST_FD) client_return(c, 32);
    return -1;
  }
  if (hp->msgtype != HTTP_REQUEST_FD) return 1;
  int64_t rest = rq->clen - plen;
  const int piece_max = inbuf_size() > 0 ? inbuf_size() : (int)(rest > (1 << 30) ? (1 << 30) : rest);
  std::vector<char> buf;
  while (rest > 0) {
    const int want = (int)(rest < piece_max ? rest : piece_max);
    if ((int)buf.size() < want) buf.resize((size_t)want);
    const int n = _ovreadn_with_timeout(c->clifd, buf.data(), want, (unsigned)(limit > 0 ? limit : 0));
    if (n != want) {
      if (n >= 0 && errno != ETIMEDOUT) *client_closed = 1;
      sink.read_failed(n, want, limit);
      client_return(c, 32);
      return -1;
    }
    rest -= n;
    if (sink.put(buf.data(), n) < 0) {
      client_return(c, 32);
      return -1;
    }
  }
  client_return(c, 0);
  return 1;
}

namespace {

[[noreturn]] void run_child(const char *realpath, const char *virtualpath, int vhosti, header_t *hp,
                            const char *pathinfo, const char *query, int in, int out) {
  std::string dir(realpath);
  const size_t slash = dir.rfind('/');
  if (slash != std::string::npos) {
    dir.resize(slash > 0 ? slash : 1);
    if (chdir(dir.c_str()) != 0) {
      // The program still runs; relative paths inside it will show the failure.
    }
  }
  std::string program = realpath;
  std::vector<std::string> args;
  if (cgi_program_fn == nullptr) {
    args = cgi_build_argv(virtualpath, query);
  } else if (cgi_program_fn(&program, &args) < 0) {
    _exit(1);
  }
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char **envp = create_cgi_env(vhosti, hp, realpath, virtualpath, pathinfo, query);
  if (envp == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00164] Failed to set up environment variables for CGI/PHP. ");
    _exit(1);
  }
  if (in != 0 && dup2(in, 0) < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00165] dup2 (stdin) failed while trying to execute CGI/PHP. ");
    _exit(1);
  }
  if (out != 1 && dup2(out, 1) < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00166] dup2 (stdout) failed while trying to execute CGI/PHP. ");
    _exit(1);
  }
  if (in != 0) close(in);
  if (out != 1) close(out);
  execve(program.c_str(), argv.data(), envp);
  ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00168] execve failed while trying to execute CGI/PHP. path=%s cravel_exec:%d",
              program.c_str(), __LINE__);
  _exit(1);
}

// Feeds the body; the program's input stays open only until this returns. A program that stops
// reading does not fail the request: the rest of the body is still taken from the client.
int forward_body(srv_kivc_t *c, header_t *hp, int vhosti, int in, int *client_closed) {
  const int limit = request_timeout(vhosti);
  bool discard = false;
  gw_body_sink sink;
  sink.put = [&](const char *data, int n) {
    if (discard) return 1;
    const int w = write_with_timeout(in, data, n, limit);
    if (w != n) {
      ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00167] Error while writing to CGI/PHP. n=%d, len=%d cravel_exec:%d", w,
                  n, __LINE__);
      discard = true;
    }
    return 1;
  };
  sink.read_failed = [](int n, int want, int) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00169] Error while reading client data for CGI/PHP. n=%d, len=%d ", n,
                want);
  };
  return forward_gateway_body(c, hp, vhosti, sink, client_closed);
}

}  // namespace

int exec_cgi(srv_kivc_t *c, int vhosti, header_t *hp, const char *realpath, const char *virtualpath,
             const char *pathinfo, const char *query, int *client_closed) {
  int inp[2], outp[2];
  if (pipe2(inp, O_CLOEXEC) < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00162] Pipe failed while trying to execute CGI/PHP. cravel_exec:%d",
                __LINE__);
    return -1;
  }
  if (pipe2(outp, O_CLOEXEC) < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00162] Pipe failed while trying to execute CGI/PHP. cravel_exec:%d",
                __LINE__);
    close(inp[0]);
    close(inp[1]);
    return -1;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00163] Fork failed while trying to execute CGI/PHP. ");
    for (int fd : {inp[0], inp[1], outp[0], outp[1]}) close(fd);
    return -1;
  }
  if (pid == 0) {
    // The program and whatever it starts form one group, so that ending the request ends them
    // all; a program left behind by a server that died gets killed with it.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    close(inp[1]);
    close(outp[0]);
    // The child's standard streams must survive execve: dup2 clears close-on-exec, and a pipe
    // end that is already 0 or 1 gets it cleared here.
    if (inp[0] == 0) fcntl(0, F_SETFD, 0);
    if (outp[1] == 1) fcntl(1, F_SETFD, 0);
    run_child(realpath, virtualpath, vhosti, hp, pathinfo, query, inp[0], outp[1]);
  }
  // Also here: a kill of the group must not find the child still in ours.
  setpgid(pid, pid);
  close(inp[0]);
  close(outp[1]);
  const int slot = (int)(c - kivc_tab);
  cgi_tab[slot].pid = pid;
  cgi_tab[slot].pgid = pid;
  // A program that stops reading must not end this process with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  const int fed = forward_body(c, hp, vhosti, inp[1], client_closed);
  close(inp[1]);
  if (fed < 0) {
    close(outp[0]);
    cgi_kill_group(&cgi_tab[slot]);
    return -1;
  }
  const char *name = std::strrchr(virtualpath, '/');
  name = name != nullptr ? name + 1 : virtualpath;
  if (cgi_add(slot, outp[0]) < 0) {
    close(outp[0]);
    cgi_kill_group(&cgi_tab[slot]);
    return -1;
  }
  cgi_t *s = &cgi_tab[slot];
  s->protono = c->protono;
  s->nph = std::strncmp(name, "nph-", 4) == 0 ? 1 : 0;
  return 1;
}
