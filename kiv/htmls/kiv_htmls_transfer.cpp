// Static file transfer: the body of a static reply goes out either by sendfile (inline on the
// loop or on a SENDFILE thread) or as pieces that workers read one at a time, the next read
// starting only once the previous piece is written. The replies workers build for ranges and
// directory listings go out the same way. At the end the request's statistics and log source.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "cache/kiv_cache.h"
#include "cache/kiv_cache_disk.h"
#include "core/kiv_core_body.h"
#include "core/kiv_core_hooks.h"
#include "core/kiv_core_reply_head.h"
#include "htmls/kiv_htmls_hooks.h"
#include "gzip/kiv_gzip.h"
#include "h2/kiv_h2.h"
#include "htmls/kiv_htmls.h"
#include "htmls/kiv_htmls_fcache.h"
#include "http_hdr.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "ovalog.h"
#include "ovhttp_hooks.h"
#include "ovhttp_packet.h"
#include "ovisapi.h"
#include "ovipc.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovreply.h"
#include "ovreply_head.h"
#include "thread/kiv_thread.h"
#include "tls/kiv_tls.h"

namespace {

constexpr int CLI_READ_SUSPENDED = CLI_NEXT_REQ | CLI_PIPELINED_REQ;

cli_t *client_of(const wtask_s *task) { return static_cast<cli_t *>(wtask_cli(task)); }

void set_lotime(cli_t *c) {
  c->lotime = _current_time;
  if (cli_stat_base != nullptr) ov_relaxed_store(cli_stat_base[c->no].lotime, _current_time);
}

void arm_write(cli_t *c) {
  if (c->ev != nullptr) ovev_set_write(c->ev, cli_write_event_cb, c);
}

bool close_pending(const cli_t *c) { return (c->next_ev_pending & NEXT_EV_CLOSE) != 0; }

void log_task_error(const wtask_s *task, const char *none = "none") {
  ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00317] Worker thread returns an error. errno=%d, error_string=%s ",
        task->wtask_errno, task->wtask_result_errstr != nullptr ? task->wtask_result_errstr : none);
}

// An error-log record to the manager about the request the transfer serves.
void errlog(cli_t *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void errlog(cli_t *c, const char *fmt, ...) {
  header_t *rhp = kiv_aworker_of(c).whtml.request;
  if (rhp == nullptr) return;
  char text[KIVC_PATH_SIZE + 256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  const http_hdr *rq = reinterpret_cast<const http_hdr *>(rhp + 1);
  header_t *log = _make_http_errlog(c->vhosti, rq->remote_sa.addrstr, rhp, "E", text);
  if (log != nullptr) ovsend_log_to_mox(log);
}

int close_client(cli_t *c) {
  connectionCloseWithCaller(c, 1);
  return -1;
}


// The transfer fields of the client into a task and back.
void to_task(wtask_s *task, const cli_t *c) {
  const cli_aworker_s &a = kiv_aworker_of(c);
  task->whp = a.out.hp;
  task->roffset = a.out.roffset;
  task->woffset = a.out.woffset;
  task->whtml.file_fd = a.whtml.file_fd;
  task->whtml.rem_fsize = a.whtml.rem_fsize;
  task->whtml.read_unit = a.whtml.read_unit;
  task->whtml.fread_size = a.whtml.fread_size;
  task->whtml.total_write = a.whtml.total_write;
  task->whtml.large_file = a.whtml.large_file;
  task->whtml.cache_hp = a.whtml.cache_hp;
}
void from_task(cli_t *c, const wtask_s *task) {
  cli_aworker_s &a = kiv_aworker(c);
  a.whtml.file_fd = task->whtml.file_fd;
  a.whtml.fread_size = task->whtml.fread_size;
  a.whtml.rem_fsize = task->whtml.rem_fsize;
  a.whtml.total_write = task->whtml.total_write;
  a.whtml.cache_hp = task->whtml.cache_hp;
  a.out.roffset = task->roffset;
  a.out.woffset = task->woffset;
}

// The reply buffer, emptied, becomes the last message: the request ends when it is "written".
void finish_reply(cli_t *c) {
  header_t *hp = kiv_aworker_of(c).out.hp;
  kiv_aworker(c).out.hp = nullptr;
  hp->svci.len = 0;
  hp->msgtype = OVREPLY_KEEP;
  ready_for_send_to_cli(c, hp);
}

bool file_bytes_remain(const cli_t *c) { return kiv_aworker_of(c).whtml.rem_fsize > 0 || htmls_reply_of(c).range != nullptr; }

bool compressing(const cli_t *c) { return c->compress == COMPRESS_YES && kiv_gzip_ctx(c) != nullptr; }

int submit_read(cli_t *c) {
  wtask_s *task = htmls_take_task();
  if (task == nullptr) return close_client(c);
  // A compressed reply has each piece deflated by the worker that read it.
  htmls_bind_cli_task(task, c, compressing(c) ? WTASK_READFILE | WTASK_GZIP : WTASK_READFILE, htmls_readfile_complete);
  to_task(task, c);
  // A file not yet checked against the disk cache is read by the worker its path hashes to, so
  // that one worker makes its copy while the others' requests for it wait in that queue.
  if (c->dcache != nullptr && c->dcache->state == DCACHE_UNCHECKED && dcache_configured(c))
    task->wid = dcache_worker_for(kivc_paths(c)->realpath, ov_vars != nullptr ? ov_vars->worker_thrs : 0);
  wtask_submit_request(task);
  return 1;
}

// Waits for the client to take more of a body the loop moves from fd. The cache's descriptor
// may be closed before the client is writable again: the reply keeps a copy of its own (same
// open file, so the same file even if the path is replaced meanwhile). 1, or -1 closed.
int wait_writable(cli_t *c, int fd) {
  cli_whtml_s &w = kiv_aworker(c).whtml;
  if (w.file_fd < 0) {
    w.file_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (w.file_fd < 0) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00327] Error while writing body to client. clii=%d ", c->no);
      return close_client(c);
    }
  }
  arm_write(c);
  return 1;
}

// Header bytes still buffered go out with plain writes; with more the body follows at once, so
// the kernel may send them in one segment. 1 all written, 0 wait, -1 closed.
int write_header(cli_t *c, int fd, bool more) {
  inout_t &out = kiv_aworker(c).out;
  const char *data = reinterpret_cast<const char *>(out.hp + 1);
  while (out.woffset < out.roffset) {
    const ssize_t n = send(c->fd, data + out.woffset, static_cast<size_t>(out.roffset - out.woffset),
                           MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return wait_writable(c, fd) < 0 ? -1 : 0;
    }
    if (n == 0) {
      ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00324] Premature client close while writing header to client. clii=%d ", c->no);
      return close_client(c);
    }
    if (n < 0) {
      ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00325] Error while writing header to client. clii=%d ", c->no);
      return close_client(c);
    }
    out.woffset += static_cast<int>(n);
    c->response_byte += n;
  }
  return 1;
}

// A SENDFILE thread takes the rest of a large body. 1 handed over, 0 do it inline, -1 closed.
int hand_to_sendfile_thread(cli_t *c) {
  cli_whtml_s &w = kiv_aworker(c).whtml;
  if (ready_sendfile_threads <= 0 || w.rem_fsize <= cli_sendbufsize) return 0;
  wtask_s *task = htmls_take_task();
  if (task == nullptr) return close_client(c);
  htmls_bind_cli_task(task, c, WTASK_SENDFILE, htmls_sendfile_complete);
  to_task(task, c);
  task->whtml.fread_size = static_cast<int>(std::min<int64_t>(w.read_unit, w.rem_fsize));
  if (wtask_submit_request(task) == 0) return 1;
  // The thread went busy meanwhile; the submission freed the record.
  c->processing_on_worker--;
  kiv_aworker(c).task = nullptr;
  return 0;
}

// The body of an HTTP/2 reply: the connection's writer frames it straight from the file, its
// bytes taken from the reply's body source (from the cache's mapping during this call while the
// cache holds the file: the descriptor is the cache's when it is not the reply's own). A later
// call (the connection became writable) goes on with the body. 1, or -1 closed.
int frame_by_h2(cli_t *c, int fd) {
  cli_aworker_s &a = kiv_aworker(c);
  cli_whtml_s &w = a.whtml;
  // Already under way (a write event of the transfer): the writer goes on with it.
  if (h2_out(c).body.left > 0 || a.out.hp == nullptr) return kiv_h2_reply_to_client(c) < 0 ? -1 : 1;
  const int64_t size = w.total_write + w.rem_fsize;
  const kiv_body body{.fd = fd,
                      .map = fd != w.file_fd ? htmls_files().mapping(fd, size) : nullptr,
                      .off = w.total_write,
                      .left = w.rem_fsize,
                      .end = size};
  header_t *head = a.out.hp;
  a.out.hp = nullptr;
  head->svci.len = a.out.roffset;
  head->msgtype = HTTP_REPLY_PART;
  a.out.roffset = a.out.woffset = 0;
  // The writer owns the rest of the body from here: the transfer's count holds all of it.
  w.total_write = size;
  w.rem_fsize = 0;
  kiv_body *rest = kiv_h2_frame_body(c, head, body);
  if (rest == nullptr || fd == w.file_fd) return 1;
  // The body waits for the client: the cache may close its descriptor (or open another file in
  // its place) before the next chunk is read, so the reply reads from a copy of its own.
  w.file_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (w.file_fd < 0) {
    ovlog(OVLOGGER_KIV, OVLOG_INFO, "[ERR-05006] File read failed. errno=%d path=%s", errno, kivc_paths(c)->realpath);
    connectionCloseWithCaller(c, 1);
    return -1;
  }
  rest->fd = w.file_fd;
  return 1;
}

// The body by sendfile from fd, at the offset of the bytes already sent (a SENDFILE thread's
// share included), so that a descriptor shared with the open-file cache is never moved.
int transfer_by_sendfile(cli_t *c, int fd) {
  cli_whtml_s &w = kiv_aworker(c).whtml;
  kiv_aworker(c).status = AWORKER_STATIC;
  set_lotime(c);
  if (kiv_cli_transport(c).body_framed) return frame_by_h2(c, fd);
  if (const int r = write_header(c, fd, w.rem_fsize > 0); r <= 0) return r < 0 ? -1 : 1;
  // Pages already in memory never block the loop: only the read step's sendfile may go to a thread.
  if (w.use_sendfile == HTMLS_BODY_SENDFILE) {
    if (const int r = hand_to_sendfile_thread(c); r != 0) return r;
  }
  while (w.rem_fsize > 0) {
    const size_t count = static_cast<size_t>(std::min<int64_t>(w.read_unit, w.rem_fsize));
    off_t at = static_cast<off_t>(w.total_write);
    const ssize_t n = sendfile(c->fd, fd, &at, count);
    if (n > 0) {
      w.rem_fsize -= n;
      w.total_write += n;
      c->response_byte += n;
      // Short: the socket is full (or holds its bound of unsent bytes). Asking again at once only
      // earns an EAGAIN; the loop comes back when the socket drains.
      if (static_cast<size_t>(n) < count && w.rem_fsize > 0) return wait_writable(c, fd);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return wait_writable(c, fd);
    if (n == 0) {
      ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00326] Premature client close while writing body to client. clii=%d ", c->no);
    } else if (errno == EINVAL || errno == ENOSYS) {
      ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00329] Unexpected error from sendfile. clii=%d ", c->no);
    } else {
      ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00327] Error while writing body to client. clii=%d ", c->no);
    }
    return close_client(c);
  }
  finish_reply(c);
  return 1;
}

// The event loop's one buffer for the bodies it reads itself: a piece is read and written in the
// same step, so one buffer serves every connection and no reply allocates its own.
constexpr size_t LOOP_BUF_MAX = 4u << 20;
constexpr int LOOP_PIECE_MIN = 65536;
char *loop_buffer(size_t *size) {
  static char *buf = nullptr;
  static size_t have = 0;
  const size_t want = std::min<size_t>(static_cast<size_t>(htmls_read_buf_size), LOOP_BUF_MAX);
  if (buf == nullptr || have != want) {
    if (buf != nullptr) OVMEM_FREE(buf);
    buf = static_cast<char *>(OVMEM_ALLOC(want, "static loop buffer", OVMEM_GENERAL));
    have = buf != nullptr ? want : 0;
  }
  *size = have;
  return buf;
}

// The worker read step's errors, logged alike when the loop reads.
int read_failed(cli_t *c, int err, const char *text) {
  ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00317] Worker thread returns an error. errno=%d, error_string=%s ", err, text);
  errlog(c, "[ERR-00120] Worker error. {err=(%d)%s}", err, text);
  return close_client(c);
}

// Whether the file's first bytes are in memory, as the open-file cache last found them.
bool first_bytes_in_memory(int fd) {
  return htmls_files().in_memory(fd, htmls_files_now_ms(), htmls_first_bytes_in_memory);
}

bool over_tls(const cli_t *c) { return (c->clitype & CLITYPE_TLS) != 0; }

// The largest plaintext of one TLS record: the head and the body's first bytes staged together
// go out in one record, as a buffered reply's would.
constexpr size_t TLS_RECORD_MAX = 16384;
// One TLS write moves at most this much, so that a body's length always fits the library's int.
constexpr size_t TLS_WRITE_MAX = 1u << 30;

// The head (cnt 2: iov[0]) and body pieces through the connection's TLS writer, which has no
// writev. The bytes written, or 0 / -1 with errno as the writer left it (EAGAIN: nothing went
// out). A write the library stopped is retried by the next step with the same bytes again: the
// unsent rest is staged the same way from the same offsets (the library was told the buffer
// may move, not that the bytes may change).
ssize_t write_tls(cli_t *c, const iovec *iov, int cnt) {
  const char *body = static_cast<const char *>(iov[cnt - 1].iov_base);
  size_t body_len = iov[cnt - 1].iov_len;
  ssize_t done = 0;
  if (cnt == 2) {
    const size_t head = iov[0].iov_len;
    char stage[TLS_RECORD_MAX];
    const char *from = static_cast<const char *>(iov[0].iov_base);
    size_t len = head, take = 0;
    if (head < sizeof stage) {
      take = std::min(body_len, sizeof stage - head);
      std::memcpy(stage, from, head);
      std::memcpy(stage + head, body, take);
      from = stage;
      len = head + take;
    }
    const ssize_t n = ovSSL_write_to_cli(c, from, static_cast<int>(std::min(len, TLS_WRITE_MAX)));
    if (n < static_cast<ssize_t>(len)) return n;
    done = n;
    body += take;
    body_len -= take;
  }
  while (body_len > 0) {
    const size_t part = std::min(body_len, TLS_WRITE_MAX);
    const ssize_t n = ovSSL_write_to_cli(c, body, static_cast<int>(part));
    if (n <= 0) return done > 0 ? done : n;
    done += n;
    body += n;
    body_len -= static_cast<size_t>(n);
    if (static_cast<size_t>(n) < part) break;
  }
  return done;
}

// The most body bytes a socket holds queued but not yet sent while a connection's first reply
// goes out, whichever way the loop moves the body (writev, sendfile, TLS records, HTTP/2 frames).
// A new connection's window is small, so one write would put the whole rest of a large body into
// the kernel at once: megabytes per connection would wait there, long out of every cache by the
// time the window lets them go (a reader that stops holds them all). Bounded, each piece is copied
// shortly before it leaves and the loop refills the socket as it drains (on loopback the client's
// copies of a 1 MB body then find its bytes in cache). A kept connection's window has grown: later
// replies go in whole, without the wake-ups the refills cost.
constexpr int UNSENT_BODY_MAX = 131072;

void bound_unsent(cli_t *c, int64_t body) {
  if (c->pcount != 0 || body <= UNSENT_BODY_MAX) return;
  const int most = UNSENT_BODY_MAX;
  // A socket that refuses the option (a local stream) sends the body the same, unbounded.
  if (setsockopt(c->fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &most, sizeof most) == 0) c->unsent_bounded = 1;
}

// The reply is all in the kernel: the connection's next replies go in whole (0: the system's rule).
// A connection that closes after this reply has none.
void unbound_unsent(cli_t *c) {
  if (c->unsent_bounded == 0) return;
  c->unsent_bounded = 0;
  if ((c->http_flags & KIVC_CONN_CLOSE) != 0) return;
  const int system_rule = 0;
  (void)setsockopt(c->fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &system_rule, sizeof system_rule);
}

// The head and body pieces to the client: one writev on a plain socket, the TLS writer else.
ssize_t write_pieces(cli_t *c, const iovec *iov, int cnt) {
  return over_tls(c) ? write_tls(c, iov, cnt) : writev(c->fd, iov, cnt);
}

// The body moved by the loop from fd, each piece written with what is left of the header: from
// the cached file's mapping (one copy, into the socket) while the cache holds the file; else
// read into the loop buffer, each piece as large as what the socket took last, so that bytes
// read but not taken (read again later) stay few. Over TLS the library reads the body in user
// space, where a file cut short under its mapping would raise SIGBUS (writev only fails with
// EFAULT): there the pieces are always read. Returns as htmls_transfer_on_loop.
int transfer_by_loop_reads(cli_t *c, int fd, bool probe) {
  cli_aworker_s &a = kiv_aworker(c);
  cli_whtml_s &w = a.whtml;
  inout_t &out = a.out;
  kiv_body b{.fd = fd, .map = nullptr, .off = w.total_write, .left = w.rem_fsize, .end = w.total_write + w.rem_fsize};
  if (probe) {
    if (w.rem_fsize > 0 && !first_bytes_in_memory(fd)) return 0;
    if (!over_tls(c)) b.map = htmls_files().mapping(fd, b.end);
  } else if (w.rem_fsize > 0 && !over_tls(c)) {
    // A refill: the file is the one the reply began with (its own descriptor). Cut short since,
    // its mapping still reads the page of its new end, zeroed past it, where a write would send
    // bytes the file never had: the pieces stop at the end it has now, and a page wholly past it
    // fails its write (EFAULT) should the file be cut again in the meantime. One look a refill,
    // that is once the socket has taken what it could.
    const htmls_reply_s &r = htmls_reply_of(c);
    b.map = htmls_files().mapping_of(kivc_paths(c)->realpath, r.file_dev, r.file_ino, b.end);
    if (b.map != nullptr) kiv_body_see_end(b);
  }
  size_t room = 0;
  char *buf = b.map != nullptr ? nullptr : loop_buffer(&room);
  if (b.map == nullptr && buf == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", htmls_read_buf_size, OVLOG_POS);
    return probe ? 0 : close_client(c);
  }
  set_lotime(c);
  for (;;) {
    const int head = out.roffset - out.woffset;
    if (b.left <= 0 && head <= 0) break;
    size_t got = 0;
    const char *piece = buf;
    if (b.left > 0 && b.map != nullptr) {
      piece = kiv_body_mapped(b, b.left, &got);
      if (got == 0) {
        // The file ends before the reply's length: the client is told by the connection's end.
        ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00327] Error while writing body to client. clii=%d ", c->no);
        return close_client(c);
      }
    } else if (b.left > 0) {
      const iovec into{buf, static_cast<size_t>(std::min<int64_t>({b.left, static_cast<int64_t>(room), w.fread_size}))};
      const ssize_t r = kiv_body_read(b, 0, &into, 1);
      if (r < 0) return read_failed(c, errno, "[ERR-05006] File read failed.");
      // The file is shorter than it was when the reply was planned.
      if (r == 0) return read_failed(c, 0, "[ERR-05007] An unexpected file size occurred.");
      got = static_cast<size_t>(r);
    }
    iovec iov[2] = {{reinterpret_cast<char *>(out.hp + 1) + out.woffset, static_cast<size_t>(head)},
                    {const_cast<char *>(piece), got}};
    const ssize_t n = write_pieces(c, head > 0 ? iov : iov + 1, head > 0 ? 2 : 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return wait_writable(c, fd);
    // EFAULT: the mapped file was cut short under the reply.
    if (n <= 0) {
      ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00327] Error while writing body to client. clii=%d ", c->no);
      return close_client(c);
    }
    c->response_byte += n;
    const int from_head = static_cast<int>(std::min<ssize_t>(n, head));
    out.woffset += from_head;
    const int64_t body = n - from_head;
    kiv_body_taken(b, body);
    w.total_write = b.off;
    w.rem_fsize = b.left;
    if (static_cast<size_t>(n) < static_cast<size_t>(head) + got) {
      // The socket is full: the next piece is about what it took this time.
      w.fread_size = std::max<int>(LOOP_PIECE_MIN, static_cast<int>(body));
      return wait_writable(c, fd);
    }
    w.fread_size = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(w.fread_size) * 2, w.read_unit));
  }
  finish_reply(c);
  return 1;
}

// The buffered bytes as one message: 5301 while file bytes remain, 1301 for the last piece.
int send_buffered(cli_t *c) {
  cli_aworker_s &a = kiv_aworker(c);
  set_lotime(c);
  const int n = a.out.roffset - a.out.woffset;
  // The last piece of an HTTP/1 reply (the whole of a file up to ReadBufSize) needs its buffer no
  // more: the buffer itself goes out, without a copy into a fresh one.
  if (!file_bytes_remain(c) && a.out.woffset == 0 && a.whtml.ctx == nullptr && !compressing(c) &&
      !kiv_cli_transport(c).body_framed) {
    header_t *last = a.out.hp;
    a.out.hp = nullptr;
    last->asize = last->svci.len = n;
    last->type = KIVP_HDR_TYPE;
    last->magic = OV_MAGIC;
    last->msgtype = OVREPLY_KEEP;
    a.whtml.total_write += n;
    a.out.roffset = a.out.woffset = 0;
    a.whtml.fread_size = a.whtml.read_unit;
    ready_for_send_to_cli(c, last);
    return 1;
  }
  auto *msg = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + static_cast<size_t>(n), "static piece", OVMEM_HEADER));
  if (msg == nullptr) {
    // Nothing else would ever move this reply on: end the connection rather than leave it hanging.
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", n + OVMSG_HDR_SIZE, OVLOG_POS);
    return close_client(c);
  }
  std::memcpy(msg, a.out.hp, OVMSG_HDR_SIZE);
  std::memcpy(msg + 1, reinterpret_cast<const char *>(a.out.hp + 1) + a.out.woffset, static_cast<size_t>(n));
  msg->asize = msg->svci.len = n;
  msg->type = KIVP_HDR_TYPE;
  msg->magic = OV_MAGIC;
  msg->msgtype = file_bytes_remain(c) ? static_cast<int>(HTTP_REPLY_PART) : static_cast<int>(OVREPLY_KEEP);
  a.whtml.total_write += n;
  a.out.roffset = a.out.woffset = 0;
  a.whtml.fread_size = a.whtml.read_unit;
  ready_for_send_to_cli(c, msg);
  return 1;
}

// The bytes of hp's header through its empty line, or -1 when it has none.
int header_length(const header_t *hp) {
  const char *p = reinterpret_cast<const char *>(hp + 1);
  const auto *end = static_cast<const char *>(memmem(p, static_cast<size_t>(hp->svci.len), "\r\n\r\n", 4));
  return end != nullptr ? static_cast<int>(end - p) + 4 : -1;
}

// What the gzip engine made of the piece just read goes out; the read buffer starts empty again.
int send_compressed(cli_t *c) {
  cli_aworker_s &a = kiv_aworker(c);
  http_gzip_ctx *ctx = kiv_gzip_ctx(c);
  header_t *res = get_compress_context_hp(ctx);
  set_compress_context_hp(ctx, nullptr);
  a.out.roffset = a.out.woffset = 0;
  a.whtml.fread_size = a.whtml.read_unit;
  // Nothing yet: deflate holds the input until a piece fills, so read on.
  if (res == nullptr) return htmls_transfer_content(c);
  // A piece passed through unchanged is the connection's read buffer; any other is ours.
  ov_owned<header_t> made = ov_own(res != a.out.hp ? res : nullptr);
  bool last = res->msgtype != HTTP_REPLY_PART;
  if (htmls_reply_of(c).header_only) {
    // HEAD: the engine's first result starts with the header the GET carries; it goes out alone
    // and nothing more is read.
    const int n = header_length(res);
    if (n < 0) return close_client(c);
    res->svci.len = n;
    a.whtml.rem_fsize = 0;
    last = true;
  }
  if (res == a.out.hp) {
    // Passed through unchanged: the piece is sent as read.
    a.out.roffset = res->svci.len;
    return send_buffered(c);
  }
  set_lotime(c);
  res->magic = OV_MAGIC;
  res->type = KIVP_HDR_TYPE;
  res->asize = res->svci.len;
  res->msgtype = last ? static_cast<int>(OVREPLY_KEEP) : static_cast<int>(HTTP_REPLY_PART);
  // A HEAD sent no gzip bytes: the log shows no compression.
  if (last && !htmls_reply_of(c).header_only) get_compress_inout(c, ctx);
  a.whtml.total_write += res->svci.len;
  kiv_gzip_keep_head(c);
  ready_for_send_to_cli(c, made.release());
  return 1;
}

int transfer_by_reading(cli_t *c) {
  cli_aworker_s &a = kiv_aworker(c);
  cli_whtml_s &w = a.whtml;
  // A PROPFIND document whose last batch went out: the next batch is built on a worker.
  if (w.ctx != nullptr && w.rem_fsize > 0 && a.out.roffset == a.out.woffset)
    return kiv_htmls_hooks.dav_propfind_next(c);
  if (w.fread_size == 0) {
    if (a.out.roffset - a.out.woffset > 0) return send_buffered(c);
    if (!file_bytes_remain(c)) return 1;
    a.out.roffset = a.out.woffset = 0;
    w.fread_size = w.read_unit;
  }
  if (htmls_reply_of(c).range != nullptr || (htmls_reply_of(c).byterange != 0 && w.rem_fsize > 0)) {
    if (htmls_range_request_to_worker(c, w.request) < 0) return close_client(c);
    return 1;
  }
  w.fread_size = static_cast<int>(std::min<int64_t>(w.fread_size, w.rem_fsize));
  if (w.fread_size > 0) return submit_read(c);
  if (a.out.roffset - a.out.woffset > 0) return send_buffered(c);
  return 1;
}

// The generic half of a completion that carries a finished reply (listing): the error reply for
// the status the worker set, or the reply made the buffer the transfer sends.
void send_worker_error(cli_t *c, int default_status) {
  cli_aworker_s &a = kiv_aworker(c);
  if (c->http_status < 400) c->http_status = default_status;
  kivc_set_request(c, a.whtml.request);
  a.whtml.request = nullptr;
  a.status = 0;
  a.out.status = 0;
  send_http_error(c);
}

}  // namespace

wtask_s *htmls_take_task() {
  wtask_s *task = wtask_get_descriptor();
  if (task == nullptr) ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00318] Failed to allocate async task descriptor. ");
  return task;
}

void htmls_bind_cli_task(wtask_s *task, cli_t *c, int kind, void (*done)(wtask_s *task)) {
  task->type = kind;
  task->object = c;
  task->object_type = WTASK_OBJ_CLI;
  task->object_fd = c->fd;
  task->callback = done;
  kiv_aworker(c).task = task;
  c->processing_on_worker++;
}

void htmls_task_done(cli_t *c, wtask_s *task) {
  c->processing_on_worker--;
  if (kiv_aworker_of(c).task == task) kiv_aworker(c).task = nullptr;
  if ((c->flags & CLI_READ_SUSPENDED) == 0 && c->ev != nullptr) {
    ovev_set_read(c->ev, kiv_cli_reader(c), c);
    if (c->ssl_read_pending == 1) ovev_inject_read_event(c->ev);
  }
}

bool htmls_body_on_loop(const htmls_body_facts &f) {
  return (f.plain_http1 || f.tls_http1 || f.h2_framed) && !f.ranged && !f.compressed && !f.disk_cache && !f.queued;
}

bool htmls_loop_may_serve(const cli_t *c) {
  return htmls_body_on_loop({
      .plain_http1 = kiv_cli_writes_in_place(c),
      .ranged = htmls_reply_of(c).range != nullptr || htmls_reply_of(c).byterange != 0,
      .compressed = c->compress == COMPRESS_YES,
      .disk_cache = dcache_configured(c),
      .queued = c->whp != nullptr || kiv_cli_wq_of(c).head != nullptr,
      .h2_framed = kiv_cli_transport(c).body_framed,
      .tls_http1 = over_tls(c) && !kiv_cli_transport(c).body_framed,
  });
}

int htmls_loop_body_mode(int64_t size, int sendfile_threshold, bool tls) {
  return !tls && sendfile_threshold > 0 && size >= sendfile_threshold ? HTMLS_BODY_LOOP_SENDFILE : HTMLS_BODY_LOOP_READ;
}

int htmls_transfer_on_loop(cli_t *c, int fd) {
  cli_whtml_s &w = kiv_aworker(c).whtml;
  // Held until the reply ends (htmls_response_finished), on whichever path it goes out.
  bound_unsent(c, w.rem_fsize);
  // A carriage that frames bodies frames this one straight from the file, as sendfile would send it.
  if (kiv_cli_transport(c).body_framed ||
      htmls_loop_body_mode(w.rem_fsize, htmls_sendfile_threshold, over_tls(c)) == HTMLS_BODY_LOOP_SENDFILE) {
    if (!first_bytes_in_memory(fd)) return 0;
    w.use_sendfile = HTMLS_BODY_LOOP_SENDFILE;
    w.read_unit = WTASK_SENDFILE_UNIT;
    return transfer_by_sendfile(c, fd);
  }
  w.use_sendfile = HTMLS_BODY_LOOP_READ;
  const int r = transfer_by_loop_reads(c, fd, true);
  if (r == 0) w.use_sendfile = HTMLS_BODY_WORKER_READ;
  return r;
}

int htmls_transfer_content(cli_t *c) {
  cli_whtml_s &w = kiv_aworker(c).whtml;
  switch (w.use_sendfile) {
    case HTMLS_BODY_SENDFILE:
    case HTMLS_BODY_LOOP_SENDFILE: return transfer_by_sendfile(c, w.file_fd);
    case HTMLS_BODY_LOOP_READ: return transfer_by_loop_reads(c, w.file_fd, false);
    default: return transfer_by_reading(c);
  }
}

void htmls_response_writable(cli_t *c) {
  if (c->whp != nullptr || kiv_cli_wq_of(c).head != nullptr) {
    reply_to_client(c->no);
    return;
  }
  htmls_transfer_content(c);
}

int htmls_range_request_to_worker(cli_t *c, header_t *rhp) {
  wtask_s *task = htmls_take_task();
  if (task == nullptr) return -1;
  htmls_bind_cli_task(task, c, WTASK_BYTERANGE, htmls_readfile_complete);
  to_task(task, c);
  kiv_aworker(c).status = AWORKER_STATIC;
  kiv_aworker(c).whtml.request = rhp;
  wtask_submit_request(task);
  return 1;
}

int htmls_dirindex_request_to_worker(cli_t *c, header_t *rhp) {
  wtask_s *task = htmls_take_task();
  if (task == nullptr) return -1;
  htmls_bind_cli_task(task, c, WTASK_DIRINDEX, htmls_dirindex_complete);
  task->whtml.request = rhp;
  task->whp = nullptr;
  // An HTTP/2 stream's HEADERS frame is encoded from the head's record: the worker builds the
  // head into one the completion hands to the stream (without it the frame is read from the text).
  task->whtml.ctx = kiv_cli_transport(c).head_from_record ? new (std::nothrow) ov_reply_head : nullptr;
  kiv_aworker(c).whtml.request = rhp;
  kiv_aworker(c).status = AWORKER_STATIC;
  wtask_submit_request(task);
  return 1;
}

void htmls_readfile_complete(wtask_s *task) {
  cli_t *c = client_of(task);
  htmls_task_done(c, task);
  cli_aworker_s &a = kiv_aworker(c);
  a.out.hp = task->whp;
  if (task->wtask_result < 0 || close_pending(c)) {
    log_task_error(task);
    c->http_status = 500;
    if (task->wtask_result < 0)
      errlog(c, "[ERR-00120] Worker error. {err=(%d)%s}", task->wtask_errno,
             task->wtask_result_errstr != nullptr ? task->wtask_result_errstr : "none");
    // The file descriptor the worker may have opened is the client's to close.
    a.whtml.file_fd = task->whtml.file_fd;
    // One failure of the engine switches static compression off for every handler of the node:
    // a file that breaks it once would break it on every request.
    if (task->wtask_result == -2) htmls_compress_turn_off();
    wtask_free_descriptor(task);
    connectionCloseWithCaller(c, 1);
    return;
  }
  from_task(c, task);
  const bool compressed = (task->type & WTASK_GZIP) != 0;
  if (task->whtml.use_sendfile) {
    a.whtml.use_sendfile = HTMLS_BODY_SENDFILE;
    a.whtml.read_unit = WTASK_SENDFILE_UNIT;
  }
  wtask_free_descriptor(task);
  if (compressed && a.whtml.use_sendfile != HTMLS_BODY_SENDFILE) {
    send_compressed(c);
    return;
  }
  htmls_transfer_content(c);
}

void htmls_sendfile_complete(wtask_s *task) {
  cli_t *c = client_of(task);
  htmls_task_done(c, task);
  wtask_sendfile_thread_idle(task->wid);
  const int result = task->wtask_result;
  if (result < 0 || close_pending(c)) {
    log_task_error(task);
    const char *text = task->wtask_result_errstr != nullptr ? task->wtask_result_errstr : "none";
    if (task->wtask_errno == ENOSYS || task->wtask_errno == EINVAL)
      ovlog(OVLOGGER_KIV, OVLOG_FATAL,
            "[KIV-00330] Unexpected error while worker thread is writing using sendfile. clii=%d, error_string=%s ", c->no,
            text);
    else
      ovlog(OVLOGGER_KIV, OVLOG_DEBUG,
            "[KIV-00328] Error while worker thread is writing body to client. clii=%d, error_string=%s ", c->no, text);
    if (task->wtask_result_errstr != nullptr) errlog(c, "[ERR-00126] Worker error. {err=%s}", text);
    wtask_free_descriptor(task);
    connectionCloseWithCaller(c, 1);
    return;
  }
  c->response_byte += task->whtml.total_write - kiv_aworker_of(c).whtml.total_write;
  kiv_aworker(c).whtml.rem_fsize = task->whtml.rem_fsize;
  kiv_aworker(c).whtml.total_write = task->whtml.total_write;
  wtask_free_descriptor(task);
  if (result > 0) {
    finish_reply(c);
    return;
  }
  arm_write(c);
}

void htmls_dirindex_complete(wtask_s *task) {
  cli_t *c = client_of(task);
  htmls_task_done(c, task);
  cli_aworker_s &a = kiv_aworker(c);
  const std::unique_ptr<ov_reply_head> head(static_cast<ov_reply_head *>(task->whtml.ctx));
  task->whtml.ctx = nullptr;
  kiv_hp page(task->whp);
  task->whp = nullptr;
  if (task->wtask_result != 1 || close_pending(c) || page == nullptr) {
    log_task_error(task);
    if (c->http_status == 400)
      errlog(c, "[ERR-00124] Directory indexing: Path error. {realpath=%s}", kivc_paths(c)->realpath);
    else
      errlog(c, "[ERR-00125] Directory indexing: Internal error. {realpath=%s}", kivc_paths(c)->realpath);
    wtask_free_descriptor(task);
    if (close_pending(c)) {
      connectionCloseWithCaller(c, 1);
      return;
    }
    send_worker_error(c, 500);
    return;
  }
  // The listing's header rules were applied when it was built: none are applied here.
  if (head != nullptr && head->status() != 0) kiv_reply_head_keep(c, *head);
  a.out.hp = page.release();
  a.out.roffset = task->roffset > 0 ? task->roffset : a.out.hp->svci.len;
  a.out.woffset = 0;
  a.whtml.rem_fsize = 0;
  a.whtml.fread_size = 0;
  a.whtml.read_unit = htmls_read_buf_size;
  a.whtml.use_sendfile = HTMLS_BODY_WORKER_READ;
  wtask_free_descriptor(task);
  htmls_transfer_content(c);
}

void htmls_response_finished(cli_t *c) {
  cli_aworker_s &a = kiv_aworker(c);
  a.status = 0;
  unbound_unsent(c);
  kiv_stat_t *ks = _shms.kiv != nullptr ? &_shms.kiv[my_kivi] : nullptr;
  if (ks != nullptr) ks->requests_served_by_kiv_thread++;
  const bool from_copy = c->dcache != nullptr && c->dcache->state == DCACHE_FROM_COPY;
  if (from_copy && ks != nullptr) ks->requests_served_by_disk_cache++;
  if (a.whtml.use_sendfile == HTMLS_BODY_SENDFILE || a.whtml.use_sendfile == HTMLS_BODY_LOOP_SENDFILE) {
    if (ks != nullptr) ks->requests_served_by_sendfile++;
    log_set_response_source(from_copy ? "sf/dc" : "sf");
  } else if (from_copy) {
    log_set_response_source("dc");
  }
  cache_offer_static_copy(c, a.whtml.request != nullptr ? a.whtml.request : c->saved_rhp, compressing(c) ? 1 : 0);
  if (c->saved_rhp == nullptr) {
    c->saved_rhp = a.whtml.request;
    a.whtml.request = nullptr;
  }
  if (c->saved_ohp == nullptr) {
    c->saved_ohp = a.whtml.response;
    a.whtml.response = nullptr;
  }
  if (cli_stat_base != nullptr) {
    ov_relaxed_store(cli_stat_base[c->no].status, ST_READY);
    cli_stat_base[c->no].pcount++;
    cli_stat_base[c->no].svri = -1;
  }
  c->pcount++;
  c->svri = -1;
  kivc_set_errmsg(c, nullptr);
}

bool htmls_worker_writable(cli_t *c) {
  if (kiv_aworker_of(c).status == 0) return false;
  htmls_response_writable(c);
  return true;
}
