// FastCGI applications of the CGI server: each connection slot owns one application process,
// started on the slot's first FastCGI request and kept while its program file stays the same and
// its age and request count stay within the SERVER's limits. One request per connection.
#include "cravel_fcgi.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cravel.h"
#include "http_hdr.h"
#include "ovconfig.h"
#include "ovlog.h"
#include "ovmem.h"

// One record per connection slot, indexed by slot number. A pid above 0 marks a running
// application; -1 means there is none. fcgi_spawn fills a record, fcgi_connect and
// fcgi_begin_request send it a request, the read, parse and get functions take the reply out of
// its buffer, and fcgi_end_request decides whether the application is kept for the next one.
fcgi_proc *app_procs = nullptr;
// Set only after the records are ready; until then fcgi_spawn refuses any slot.
int num_app_procs = 0;

namespace {

// The last id handed out; 0 means none yet.
uint16_t fcgi_request_id = 0;
// Built in the server by fcgi_init and used in the forked child, which therefore allocates nothing
// for it. Null makes the application start with an empty environment.
char **app_init_env = nullptr;

// Ends the process when a function is called in the wrong state. The line is passed in so that the
// log names the place of the check and not this function.
[[noreturn]] void internal_error(const char *what, int value, int line) {
  ovlog(_orvane_my_logger, OVLOG_FATAL, "[CRAVEL-00055] Internal program error (FCGI). %s=%d cravel_fcgi:%d", what, value,
        line);
  ovlog_quit();
}

// Null when there is no SERVER table or no index into it; callers then go without extra
// environment strings and without limits.
const svr_info_t *my_svr() { return _shmc.svr != nullptr && my_svri >= 0 ? &_shmc.svr[my_svri] : nullptr; }

// The program environment and the SERVER's FcgiInitEnv strings, in one block with a null end.
char **build_app_env() {
  const svr_info_t *sv = my_svr();
  const std::vector<std::string> &passed = cgi_program_env();
  const int own = (int)passed.size();
  // The block is measured first and filled afterwards, so both passes must cover the same strings
  // with the same lengths. "PATH=/bin" counts as 10 bytes, its terminator included.
  size_t bytes = 0;
  for (const std::string &e : passed) bytes += e.size() + 1;
  const int extra = sv != nullptr ? std::min(sv->fcgi_initenv_count, FCGI_INITENV_MAX) : 0;
  // strnlen keeps the length inside the fixed field even when the text fills it and leaves no room
  // for a terminator.
  for (int i = 0; i < extra; ++i) bytes += strnlen(sv->fcgi_initenv[i], sizeof sv->fcgi_initenv[i]) + 1;
  // One slot more than there are strings, for the null that execve needs at the end.
  const size_t slots = (size_t)(own + extra + 1) * sizeof(char *);
  char *block = static_cast<char *>(std::malloc(slots + bytes));
  if (block == nullptr) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00017] malloc failed. size=%d cravel_fcgi:%d", (int)(slots + bytes),
                __LINE__);
    return nullptr;
  }
  char **v = reinterpret_cast<char **>(block);
  char *p = block + slots;
  int n = 0;
  auto add = [&](const char *s, size_t len) {
    std::memcpy(p, s, len);
    p[len] = '\0';
    v[n++] = p;
    p += len + 1;
  };
  for (const std::string &e : passed) add(e.c_str(), e.size());
  for (int i = 0; i < extra; ++i) add(sv->fcgi_initenv[i], strnlen(sv->fcgi_initenv[i], sizeof sv->fcgi_initenv[i]));
  v[n] = nullptr;
  return v;
}

// Used for both bind and connect, so the two build identical addresses. The clearing also supplies
// the terminator after a shorter path.
void set_addr(sockaddr_un *sa, const char *path) {
  std::memset(sa, 0, sizeof *sa);
  sa->sun_family = AF_UNIX;
  // A path longer than the address is cut the same way in bind and connect, so both still meet.
  std::memcpy(sa->sun_path, path, strnlen(path, sizeof sa->sun_path));
}

const char *script_name(const char *virtualpath) {
  const char *slash = std::strrchr(virtualpath, '/');
  return slash != nullptr ? slash + 1 : virtualpath;
}

// Runs in the forked child and never returns. The application gets its listening socket as
// descriptor 0, where the FastCGI protocol has it look for connections, and its script name as the
// only argument.
[[noreturn]] void run_app(int listener, const char *realpath, const char *name, pid_t parent) {
  // Its own group, ended as a whole (fcgi_kill), and it does not outlive this server.
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the server died between fork and prctl, the death signal would never come. A changed parent
  // pid reveals that case.
  if (getppid() != parent) _exit(0);
  // The copy made by dup2 has no close-on-exec flag, while the original listener closes itself at
  // execve.
  if (listener != 0 && dup2(listener, 0) < 0) {
    perror("forked fcgi process (dup2)");
    _exit(0);
  }
  // A listener that is already 0 was not copied, so its close-on-exec flag has to be cleared by
  // hand or the application would start without a socket.
  if (listener == 0) fcntl(0, F_SETFD, 0);
  // Closed descriptors 1 and 2 would be taken by the application's first opened files, and its
  // stray prints would land in them.
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, 1);
    dup2(null, 2);
    // If open returned 1 or 2, that descriptor is itself one of the two being set up and has to
    // stay open.
    if (null > 2) close(null);
  }
  char *argv[] = {const_cast<char *>(name), nullptr};
  char *empty[] = {nullptr};
  execve(realpath, argv, app_init_env != nullptr ? app_init_env : empty);
  perror("failed to execute fcgi program (execve)");
  _exit(0);
}

// Writes the 8-byte record header. The id and length are 16 bits, high byte first: a length of 300
// becomes 1 and 44. The padding length stays 0, so records go out unpadded, and a len above 65535
// would lose its upper bits.
void put_header(std::string &out, int type, int id, int len) {
  FCGI_Header h{};
  h.version = FCGI_VERSION_1;
  h.type = (uint8_t)type;
  h.request_id_b1 = (uint8_t)(id >> 8);
  h.request_id_b0 = (uint8_t)id;
  h.content_length_b1 = (uint8_t)(len >> 8);
  h.content_length_b0 = (uint8_t)len;
  out.append(reinterpret_cast<const char *>(&h), sizeof h);
}

// Uses the four-byte form, marked by the top bit, for short lengths as well: 5 becomes 80 00 00 05
// in hex. FastCGI would allow a single byte below 128, but this form is valid for any length under
// 2^31.
void put_len(std::string &out, size_t n) {
  const uint32_t v = (uint32_t)n | 0x80000000u;
  const char b[4] = {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
  out.append(b, 4);
}

}  // namespace

// Counts from 1 to 65535 and then starts again at 1. Id 0 is skipped because FastCGI keeps it for
// management records.
int fcgi_next_request_id() {
  fcgi_request_id = fcgi_request_id == 0xffff ? 1 : (uint16_t)(fcgi_request_id + 1);
  return fcgi_request_id;
}

// Both lengths come first, then both texts without terminators: "A" with "bc" takes 4 + 4 + 1 + 2
// = 11 bytes.
void fcgi_put_pair(std::string &out, const char *name, const char *value) {
  const size_t nl = std::strlen(name), vl = std::strlen(value);
  put_len(out, nl);
  put_len(out, vl);
  out.append(name, nl);
  out.append(value, vl);
}

// Cuts the data into records of at most FCGI_MAX_CONTENT bytes, a limit that has to fit the 16-bit
// length of the header; one byte more gives a second record of one byte. Empty data writes nothing
// at all, because an empty record ends a stream. Callers write that end themselves with
// put_header.
void fcgi_put_records(std::string &out, int type, int id, const char *data, size_t len) {
  while (len > 0) {
    const size_t n = len < (size_t)FCGI_MAX_CONTENT ? len : (size_t)FCGI_MAX_CONTENT;
    put_header(out, type, id, (int)n);
    out.append(data, n);
    data += n;
    len -= n;
  }
}

// Call it after cgi_program_env_init, since the applications' environment is copied here. Returns
// -1 only when the records can't be allocated; a failed environment block leaves app_init_env null
// and the result is still 0.
int fcgi_init(int n) {
  fcgi_request_id = 0;
  // At least one record is requested, so that a null result means failure even for n = 0.
  app_procs = static_cast<fcgi_proc *>(OVMEM_ALLOC(sizeof(fcgi_proc) * (n > 0 ? n : 1), "fcgi_proc", OVMEM_INIT));
  if (app_procs == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00017] malloc failed. size=%d cravel_fcgi:%d",
          (int)(sizeof(fcgi_proc) * n), __LINE__);
    return -1;
  }
  for (int i = 0; i < n; ++i) {
    std::memset(&app_procs[i], 0, sizeof app_procs[i]);
    app_procs[i].pid = -1;
  }
  num_app_procs = n;
  std::free(app_init_env);
  app_init_env = build_app_env();
  return 0;
}

// Returns the slot's running application if it still fits the request, otherwise starts a new one,
// or null on failure. nph tells whether the script name begins with "nph-". The pid is stored only
// after a successful fork, so a failed start leaves the slot marked as empty.
fcgi_proc *fcgi_spawn(int slot, const char *realpath, const char *virtualpath, int *nph) {
  if (slot < 0 || slot >= num_app_procs) return nullptr;
  const char *name = script_name(virtualpath);
  *nph = std::strncmp(name, "nph-", 4) == 0 ? 1 : 0;
  fcgi_proc *p = &app_procs[slot];
  // The record holds the path whole or not at all: a cut path would name another program.
  if (std::strlen(realpath) >= sizeof p->realpath) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00045] Cannot find the FCGI executable (stat failed). realpath=%s ",
          realpath);
    return nullptr;
  }
  if (p->pid > 0) {
    struct stat st;
    // Reuse needs the same path and an unchanged modification time. If the program file was
    // replaced or can no longer be read by stat, the old application is ended first.
    if (std::strcmp(p->realpath, realpath) == 0 && stat(realpath, &st) == 0 && st.st_mtime == p->statbuf.st_mtime) {
      ovlog(_orvane_my_logger, OVLOG_DEBUG, "[CRAVEL-00043] Reusing the existing FCGI process. kivci=%d, realpath=%s ", slot,
            realpath);
      return p;
    }
    fcgi_kill(p);
  }
  const int ls = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00044] Failed to create FCGI server socket. ");
    return nullptr;
  }
  // The server's pid and the slot number keep the socket names of servers and slots apart.
  std::snprintf(p->unix_addr, sizeof p->unix_addr, "%sovfcgi%d_%d", srv_conf.pathdir, my_pid, slot);
  // bind fails if the file exists, so one left by an earlier process with the same pid has to go
  // first.
  unlink(p->unix_addr);
  if (stat(realpath, &p->statbuf) != 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00045] Cannot find the FCGI executable (stat failed). realpath=%s ",
                realpath);
    close(ls);
    return nullptr;
  }
  // Checked here so that the log gets a clear reason; in the child, a failed execve could not be
  // reported back to the caller. One execute bit of any class is enough to pass.
  if ((p->statbuf.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00049] FCGI application is not executable. realpath=%s ", realpath);
    close(ls);
    return nullptr;
  }
  sockaddr_un sa;
  set_addr(&sa, p->unix_addr);
  // Only this server's user may talk to its applications.
  const mode_t old = umask(0177);
  // bind creates the socket file with mode 0777 & ~0177 = 0600. The umask belongs to the whole
  // process, so it is put back straight after.
  const int b = bind(ls, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  umask(old);
  if (b != 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00046] Failed to bind FCGI server socket. addr=%s ", p->unix_addr);
    close(ls);
    return nullptr;
  }
  // The socket listens before the fork, so fcgi_connect can succeed at once: the connection waits
  // in the queue until the application accepts it.
  if (listen(ls, 0) != 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00047] Failed to listen FCGI server socket. ");
    close(ls);
    unlink(p->unix_addr);
    return nullptr;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00048] Failed to fork FCGI process. ");
    close(ls);
    unlink(p->unix_addr);
    return nullptr;
  }
  if (pid == 0) run_app(ls, realpath, name, parent);
  // Set on both sides of the fork, so the group exists for fcgi_kill whichever process runs first.
  setpgid(pid, pid);
  // From here only the application's side holds the listener. If it dies, a connect fails instead
  // of waiting in a queue nobody serves.
  close(ls);
  p->pid = pid;
  std::snprintf(p->realpath, sizeof p->realpath, "%s", realpath);
  p->request_count = 0;
  p->spawn_time = time(nullptr);
  ovlog(_orvane_my_logger, OVLOG_DEBUG, "[CRAVEL-00063] Spawned FCGI application process. realpath=%s, time=%d ", realpath,
        (int)p->spawn_time);
  return p;
}

// Returns a connected, non-blocking socket that the caller has to close, or -1.
int fcgi_connect(fcgi_proc *p) {
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00050] Failed to create FCGI client socket. ");
    return -1;
  }
  sockaddr_un sa;
  set_addr(&sa, p->unix_addr);
  int r;
  while ((r = connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa)) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00051] Failed to connect to FCGI application process. addr=%s ",
                p->unix_addr);
    close(s);
    return -1;
  }
  // Set only after connect, which may thus wait. From here on fcgi_read_from_app relies on EAGAIN
  // to learn that nothing has arrived yet, and write_with_timeout waits in poll.
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
  return s;
}

// Sends the request in the order the protocol asks for: BEGIN_REQUEST, the PARAMS stream and its
// empty end record, then STDIN and its empty end record. Returns 0, or -1 as soon as one part
// can't be sent in full; s stays open in both cases and remains the caller's to close.
int fcgi_begin_request(fcgi_proc *p, int s, srv_kivc_t *c, int vhosti, header_t *hp, const char *realpath,
                       const char *virtualpath, const char *query, int *client_closed, const char *pathinfo) {
  const int id = fcgi_next_request_id();
  // The parser compares each record with this id, so it must be set before the reply is read.
  p->read.request_id = id;
  const int limit = request_timeout(vhosti);
  // Gives the number of bytes written. Anything short of the full size means an error or a
  // timeout, and the stream can't be continued because a record may have been cut.
  auto send_all = [&](const std::string &b) { return write_with_timeout(s, b.data(), (int)b.size(), limit); };
  std::string out;
  out.reserve(FCGI_WORKBUF_SIZE);
  put_header(out, FCGI_BEGIN_REQUEST, id, (int)sizeof(FCGI_BeginRequestBody));
  FCGI_BeginRequestBody body{};
  body.role_b0 = FCGI_RESPONDER;  // flags 0: the application closes the connection after the request
  out.append(reinterpret_cast<const char *>(&body), sizeof body);
  int w = send_all(out);
  if (w != (int)out.size()) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN,
                "[CRAVEL-00052] Error while sending FCGI_BEGIN_REQUEST to FCGI process. s=%d, size=%d ", s, w);
    return -1;
  }
  std::string params;
  for (const auto &[name, value] : gateway_params(GW_FCGI, vhosti, hp, realpath, virtualpath, query))
    fcgi_put_pair(params, name.c_str(), value.c_str());
  // PATH_INFO doesn't come from gateway_params; it is added here, and only when there is one.
  if (pathinfo != nullptr && *pathinfo != '\0') fcgi_put_pair(params, "PATH_INFO", pathinfo);
  out.clear();
  fcgi_put_records(out, FCGI_PARAMS, id, params.data(), params.size());
  w = send_all(out);
  if (w != (int)out.size()) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00053] Error while sending FCGI_PARAMS to FCGI process. s=%d, size=%d ",
                s, w);
    return -1;
  }
  out.clear();
  // The end of the parameters needs its own empty record, as fcgi_put_records writes none for
  // empty data.
  put_header(out, FCGI_PARAMS, id, 0);
  w = send_all(out);
  if (w != (int)out.size()) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN,
                "[CRAVEL-00054] Error while sending FCGI_PARAMS (end-of-stream) to FCGI process. s=%d, size=%d ", s, w);
    return -1;
  }
  const auto *rq = reinterpret_cast<const http_hdr *>(hp + 1);
  gw_body_sink sink;
  sink.put = [&](const char *data, int n) {
    // Unlike a CGI program, an application that stops taking the body fails the request at once.
    std::string rec;
    fcgi_put_records(rec, FCGI_STDIN, id, data, (size_t)n);
    const int sent = send_all(rec);
    if (sent == (int)rec.size()) return 1;
    ovlog_errno(_orvane_my_logger, OVLOG_WARN,
                "[CRAVEL-00038] Error while sending FCGI request body to server. fd=%d, realpath=%s, wrote=%d, len=%d, "
                "timeout=%d ",
                s, realpath, sent, (int)rec.size(), limit);
    return -1;
  };
  // Only logs. forward_gateway_body itself hands the client back and returns -1 after this call.
  sink.read_failed = [&](int, int want, int lim) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN,
                "[CRAVEL-00040] Error while reading request body from client (FCGI request). fd=%d, realpath=%s, len=%d, "
                "timeout=%d ",
                c->clifd, realpath, want, lim);
  };
  // With HTTP_REQUEST_FD this process holds the client's descriptor, which must be handed back
  // even when there is no body to read. In the other branch forward_gateway_body does that, on
  // success and on failure.
  if (rq->clen <= 0) {
    if (hp->msgtype == HTTP_REQUEST_FD) client_return(c, 0);
  } else if (forward_gateway_body(c, hp, vhosti, sink, client_closed) < 0) {
    return -1;
  }
  // The empty STDIN ends the stream even without a body: a responder reads its input to the
  // end before it answers, and would otherwise wait for it until the time limit.
  out.clear();
  put_header(out, FCGI_STDIN, id, 0);
  w = send_all(out);
  if (w != (int)out.size()) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN,
                "[CRAVEL-00066] Error while sending FCGI request body (end-of-stream) to server. fd=%d, realpath=%s, "
                "wrote=%d, len=%d, timeout=%d ",
                s, realpath, w, (int)out.size(), limit);
    return -1;
  }
  return 0;
}

// Prepares the record for a new reply and drops bytes left from the last one. state runs from 1
// (needs bytes) to 2 (bytes to parse), 3 (content or end ready) and 4 (reply finished);
// parse_state is 1 before a record's header and 2 after it. The request id is left alone, since
// fcgi_begin_request sets it.
void fcgi_reset_readbuf(fcgi_proc *p) {
  fcgi_read &r = p->read;
  r.state = 1;
  r.parse_state = 1;
  r.readbuf_cons = r.readbuf_prod = 0;
  r.content = r.content_len = r.pad_len = r.record_type = 0;
  r.stdout_ended = r.late_stdout_told = false;
}

// Allowed only in state 1. Returns 2 when bytes arrived, and then the parser is next; 1 when
// nothing is there yet; 0 when the application closed the connection; -1 on an error. Only the
// first case changes the state.
int fcgi_read_from_app(fcgi_proc *p, int s) {
  fcgi_read &r = p->read;
  if (r.state != 1) internal_error("state", r.state, __LINE__);
  if (r.readbuf_cons == r.readbuf_prod) {
    r.readbuf_cons = r.readbuf_prod = 0;
  } else if (r.readbuf_cons > 0) {
    // Moves the unparsed rest to the front, with memmove because the ranges may overlap. With cons
    // 100 and prod 130, 30 bytes move and prod becomes 30. Pointers from fcgi_get_stdout_content
    // are no longer valid after this.
    std::memmove(r.readbuf, r.readbuf + r.readbuf_cons, (size_t)(r.readbuf_prod - r.readbuf_cons));
    r.readbuf_prod -= r.readbuf_cons;
    r.readbuf_cons = 0;
  }
  // The parser takes a record only when it is whole, so the buffer has to hold the largest content
  // and padding, 65535 + 255 = 65790 bytes. With no room left, read would return 0 and look like a
  // closed connection.
  const int room = (int)sizeof r.readbuf - r.readbuf_prod;
  ssize_t n;
  while ((n = read(s, r.readbuf + r.readbuf_prod, (size_t)room)) < 0 && errno == EINTR) {
  }
  if (n == 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[CRAVEL-00057] Unexpected end of connection while reading from FCGI application process. free=%d ", room);
    return 0;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 1;
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00056] Error while reading from FCGI application process. n=%d, free=%d ",
                (int)n, room);
    return -1;
  }
  r.readbuf_prod += (int)n;
  r.state = 2;
  return 2;
}

// Walks through the buffered records until one matters to the caller. Returns 2 with state 3 when
// output or the end of the request is ready, 1 with state 1 when more bytes are needed, and -1 for
// an unsupported version. Other records are skipped or logged within the loop.
int fcgi_parse_readbuf(fcgi_proc *p) {
  fcgi_read &r = p->read;
  if (r.state != 2) internal_error("state", r.state, __LINE__);
  for (;;) {
    const int avail = r.readbuf_prod - r.readbuf_cons;
    if (r.parse_state == 1) {
      if (avail < (int)sizeof(FCGI_Header)) {
        r.state = 1;
        return 1;
      }
      FCGI_Header h;
      std::memcpy(&h, r.readbuf + r.readbuf_cons, sizeof h);
      if (h.version != FCGI_VERSION_1) {
        // Another version frames its records differently: nothing after this header can be
        // trusted to be what it seems.
        ovlog(_orvane_my_logger, OVLOG_WARN,
              "[CRAVEL-00087] Record of an unsupported FastCGI version from FCGI application process. version=%d, "
              "realpath=%s ",
              h.version, p->realpath);
        r.state = 1;
        return -1;
      }
      r.record_type = h.type;
      // Both bytes pairs are joined high byte first, so 1 and 44 give 300.
      r.record_id = (h.request_id_b1 << 8) | h.request_id_b0;
      r.content_len = (h.content_length_b1 << 8) | h.content_length_b0;
      r.pad_len = h.padding_length;
      r.readbuf_cons += (int)sizeof h;
      r.parse_state = 2;
      continue;
    }
    if (r.parse_state != 2) internal_error("parse_state", r.parse_state, __LINE__);
    // Waits for content and padding together. With 300 bytes of content, 4 of padding and 200
    // available, it returns 1 and leaves parse_state at 2, so the next call goes on with this
    // record and doesn't read its header again.
    if (avail < r.content_len + r.pad_len) {
      r.state = 1;
      return 1;
    }
    r.content = r.readbuf_cons;
    // The record is consumed before its type is examined, so each continue below lands on the next
    // header. The content stays in the buffer at r.content.
    r.readbuf_cons += r.content_len + r.pad_len;
    r.parse_state = 1;
    if (r.record_id != r.request_id) {
      // A stray or management record must not end or feed this request's reply.
      ovlog(_orvane_my_logger, OVLOG_DEBUG, "[CRAVEL-00059] Record with content from FCGI application process. type=%d, clen=%d ",
            r.record_type, r.content_len);
      continue;
    }
    // A length of 0 in state 3 is the signal for the end of the reply. The status inside the
    // record is not looked at.
    if (r.record_type == FCGI_END_REQUEST) {
      r.content_len = 0;
      r.state = 3;
      return 2;
    }
    if (r.content_len == 0) {
      // This closes the output stream only; the reply is complete when END_REQUEST arrives.
      if (r.record_type == FCGI_STDOUT) r.stdout_ended = true;
      else
        ovlog(_orvane_my_logger, OVLOG_DEBUG, "[CRAVEL-00058] Zero-content record from FCGI application process. type=%d ",
              r.record_type);
      continue;
    }
    if (r.record_type == FCGI_STDOUT && r.stdout_ended) {
      // The application closed its output stream: whatever it writes after that is no part of
      // the reply the client was promised (a second reply, or bytes for the next client of a
      // kept connection). Told once per request.
      if (!r.late_stdout_told)
        ovlog(_orvane_my_logger, OVLOG_WARN,
              "[CRAVEL-00088] STDOUT record after the end of the STDOUT stream from FCGI application process, dropped. "
              "clen=%d, realpath=%s ",
              r.content_len, p->realpath);
      r.late_stdout_told = true;
      continue;
    }
    if (r.record_type == FCGI_STDOUT) {
      r.state = 3;
      return 2;
    }
    // The text has no terminator, so the log call limits it by the record's length.
    if (r.record_type == FCGI_STDERR) {
      // The application's complaints are for the operator, never for the client.
      ovlog(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00060] STDERR output from FCGI application process. realpath=%s %.*s",
            p->realpath, r.content_len, r.readbuf + r.content);
      continue;
    }
    ovlog(_orvane_my_logger, OVLOG_DEBUG, "[CRAVEL-00059] Record with content from FCGI application process. type=%d, clen=%d ",
          r.record_type, r.content_len);
  }
}

// Call it after the parser returned 2. Gives a pointer into the read buffer and its length, or
// null and 0 once the request has ended. The bytes must be used or copied before the next
// fcgi_read_from_app, which may move them.
const char *fcgi_get_stdout_content(fcgi_proc *p, int *len) {
  fcgi_read &r = p->read;
  if (r.state != 3) internal_error("state", r.state, __LINE__);
  if (r.content_len < 0) internal_error("len", r.content_len, __LINE__);
  if (r.content_len == 0) {
    r.state = 4;
    *len = 0;
    return nullptr;
  }
  // Goes back to parsing and not to reading, because more whole records may already be in the
  // buffer.
  r.state = 2;
  *len = r.content_len;
  return r.readbuf + r.content;
}

void fcgi_end_request(fcgi_proc *p) {
  // Limits apply to applications this process started, not to a service that keeps its own.
  if (p->pid <= 0) return;
  // Counted before the comparison, so with a limit of 100 the application is ended after its 100th
  // request. A limit of 0 or less is no limit, and the age is looked at only here, when a request
  // ends.
  ++p->request_count;
  const svr_info_t *sv = my_svr();
  const int max_age = sv != nullptr ? sv->fcgi_kill_timeout : 0;
  const int max_req = sv != nullptr ? sv->fcgi_kill_max_request : 0;
  const int uptime = (int)(time(nullptr) - p->spawn_time);
  if (max_age > 0 && uptime >= max_age) {
    ovlog(_orvane_my_logger, OVLOG_DEBUG,
          "[CRAVEL-00061] Killing FCGI application process because of FcgiKillTimeOut. realpath=%s, uptime=%d ", p->realpath,
          uptime);
    fcgi_kill(p);
  } else if (max_req > 0 && p->request_count >= max_req) {
    ovlog(_orvane_my_logger, OVLOG_DEBUG,
          "[CRAVEL-00062] Killing FCGI application process because of FcgiKillMaxRequest. realpath=%s, requests=%d ",
          p->realpath, p->request_count);
    fcgi_kill(p);
  }
}

// Ends the application's whole group and removes its socket file. The pid is reset, so a second
// call does nothing and the next fcgi_spawn on the slot starts a new one.
void fcgi_kill(fcgi_proc *p) {
  // The guard matters because of the negated pid below: 0 would signal this server's own group,
  // and -1 would turn into process 1.
  if (p->pid <= 0) return;
  // Unreaped, its pid still holds the group id.
  kill(-p->pid, SIGKILL);
  p->pid = -1;
  unlink(p->unix_addr);
}

// Slots without an application are passed over by fcgi_kill, so this may be called at any time,
// even twice.
void fcgi_kill_all() {
  for (int i = 0; i < num_app_procs; ++i) fcgi_kill(&app_procs[i]);
}

// Points into the record: empty before the first start, still the last program's path after
// fcgi_kill, and overwritten by the next start on the slot.
const char *fcgi_get_realpath(const fcgi_proc *p) { return p->realpath; }
