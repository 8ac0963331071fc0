// TLS reads and writes of client connections and engine links. A client connection's reads and
// writes call the library on the event loop: its socket never blocks, so the library answers at
// once (bytes, or "wait for the socket"), and one record's cipher work costs far less than
// handing it to a worker thread and back. An engine link's reads and writes run on a worker: the
// first call hands the operation over and answers "try again" (EAGAIN); the call after the
// worker's completion collects its result. Also the synchronous write of engine links, the
// workers' halves and the close.
#include <openssl/err.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "kiv.h"
#include "kiv_tls.h"
#include "ovlog.h"
#include "ovreply.h"
#include "ovmem.h"
#include "thread/kiv_thread.h"

namespace {

// SSL_get_error reads the thread's error queue, which must be empty before each call into the
// library; it nearly always is, and a look is much cheaper than a clear of every slot.
void empty_error_queue() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

void clear_io(inout_t &io) {
  io.len = 0;
  io.buf = nullptr;
  io.status = 0;
  io.ssl_errno = io.socket_errno = 0;
}

// Submitted and not collected; the completion adds INOUT_DONE.
bool in_flight(const inout_t &io) { return (io.status & INOUT_SUBMITTED) != 0 && (io.status & INOUT_DONE) == 0; }
bool ready(const inout_t &io) { return (io.status & INOUT_SUBMITTED) != 0 && (io.status & INOUT_DONE) != 0; }

// The result of a finished write: the bytes written, or what ssl_rw_error makes of a failure.
ssize_t collect_write(inout_t &out);

}  // namespace

int ssl_rw_error(int kind, int ssl_errno, int socket_errno) {
  errno = socket_errno != 0 ? socket_errno : ECONNABORTED;
  int r;
  switch (ssl_errno) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      errno = EAGAIN;
      r = 1;
      break;
    case SSL_ERROR_ZERO_RETURN:
      if (kind == SSL_RW_READ) {
        r = 0;
      } else {
        errno = EPIPE;
        r = -1;
      }
      break;
    case SSL_ERROR_SSL:
    case SSL_ERROR_SYSCALL: r = -1; break;
    default: r = 0; break;
  }
  ovlog_trace("ssl_rw_error: ssl_result=%d, socket_errno=%d", ssl_errno, socket_errno);
  return r;
}

namespace {

// The result of a write that moved n bytes and then stopped with the library's ssl_errno (0 when
// every byte went out).
ssize_t write_result(int n, int ssl_errno, int socket_errno) {
  errno = socket_errno;
  if (n <= 0 || ssl_errno != 0) {
    const int r = ssl_rw_error(SSL_RW_WRITE, ssl_errno, socket_errno);
    if (r < 1) return r;
    // Part of the bytes went out before the library asked to wait: report them.
    return n > 0 ? n : -1;
  }
  return n;
}

ssize_t collect_write(inout_t &out) {
  const int n = out.len;
  const int ssl_errno = out.ssl_errno, socket_errno = out.socket_errno;
  clear_io(out);
  return write_result(n, ssl_errno, socket_errno);
}

// The result of a finished read of n bytes into a buffer of size: the bytes, or what
// ssl_rw_error makes of a failure. Decrypted bytes the library still holds make the connection
// read again without new socket data.
template <typename Conn>
ssize_t finish_read(Conn *c, SSL *ssl, int n, int size, int ssl_errno, int socket_errno) {
  if (n <= 0 || ssl_errno != 0) {
    const int r = ssl_rw_error(SSL_RW_READ, ssl_errno, socket_errno);
    if (r < 1) return r;
    return -1;  // errno EAGAIN: nothing this time
  }
  // Bytes the library already holds (a record's decrypted rest) are announced by no socket event.
  if (ssl != nullptr && SSL_has_pending(ssl) == 1 && c->ssl_read_pending != -1) {
    if (c->ev != nullptr) ovev_inject_read_event(c->ev);
    c->ssl_read_pending = 1;
  }
  return std::min(n, size);
}

}  // namespace

ssize_t ovSSL_read_from_cli(cli_t *c, char *buf, int size) {
  if (size <= 0 || buf == nullptr) return 0;
  SSL *ssl = c->ssl;
  if (ssl == nullptr) {
    errno = EPIPE;
    return -1;
  }
  tls_buffers_keep(c, ssl);
  empty_error_queue();
  errno = 0;
  const int n = SSL_read(ssl, buf, size);
  const int ssl_errno = n > 0 ? 0 : SSL_get_error(ssl, n);
  const int socket_errno = n > 0 ? 0 : errno;
  // After the read, whose walk down the chain left it in the cache: the handshake's reader
  // leaves once it is empty, so the following reads go straight to the socket.
  tls_prefetch_release(ssl);
  ovlog_trace("ovSSL_read_from_cli: buf=%p/%d, n=%d, ssl_errno=%d, errno=%d", static_cast<void *>(buf), size, n,
              ssl_errno, socket_errno);
  // Each read says anew what the library holds: nothing once it needs the socket's next bytes (a
  // reader armed again later waits for the socket instead of reading in vain once per reply),
  // and finish_read marks what it keeps beyond the bytes returned.
  c->ssl_read_pending = 0;
  return finish_read(c, ssl, n, size, ssl_errno, socket_errno);
}

ssize_t ovSSL_write_to_cli(cli_t *c, const char *buf, int size) {
  if (size <= 0) return 0;
  SSL *ssl = c->ssl;
  if (ssl == nullptr) {
    errno = EPIPE;
    return -1;
  }
  // Partial writes are on: each call moves at most a record, until the socket is full. A write
  // the library stopped is retried by the caller with the same bytes at the same place, as the
  // library requires. A write of several records has them gathered: each call is given one
  // record's worth, so that only the last call can finish the write, and only that one is told
  // to send what waits.
  constexpr int record = SSL3_RT_MAX_PLAIN_LENGTH;
  tls_buffers_keep(c, ssl);
  tls_tickets_issue(ssl);
  const bool gather = size > record && tls_gather_attach(ssl) == 1;
  int done = 0;
  int ssl_errno = 0, socket_errno = 0;
  // A record that went out queues no error, and the first that fails ends the loop: one clear
  // before it keeps SSL_get_error's answer true without a scan of the queue per record.
  empty_error_queue();
  while (done < size) {
    const int left = size - done;
    if (gather) tls_gather_hold(ssl, left > record);
    errno = 0;
    const int n = SSL_write(ssl, buf + done, gather ? std::min(left, record) : left);
    if (n <= 0) {
      ssl_errno = SSL_get_error(ssl, n);
      socket_errno = errno;
      break;
    }
    done += n;
  }
  if (gather) tls_gather_hold(ssl, false);
  return write_result(done, ssl_errno, socket_errno);
}

// --- Engine links ---
// The same hand-off as for clients, on the link's record. A link's reads start only from its read
// callback, which does not run while a worker holds the link; a write that finds a read in flight
// waits (write interest stays armed), so one TLS object never serves two threads at once.

ssize_t ovSSL_read_from_zsv(spr_t *s, char *buf, int size) {
  if (size <= 0 || buf == nullptr) return 0;
  inout_t &in = s->aworker.in;
  ovlog_trace("ovSSL_read_from_zsv--0: buf=%p/%d, s.status=%d, s.buf=%p, s.len=%d", static_cast<void *>(buf), size,
              in.status, static_cast<void *>(in.buf), in.len);
  if (in_flight(in)) {
    errno = EAGAIN;
    return -1;
  }
  if (ready(in)) {
    const int n = in.len;
    const int ssl_errno = in.ssl_errno, socket_errno = in.socket_errno;
    clear_io(in);
    return finish_read(s, static_cast<SSL *>(s->ssl), n, size, ssl_errno, socket_errno);
  }
  if (s->processing_on_worker > 0) {
    // A write holds the object: the read comes back once its completion re-arms reading.
    s->ssl_read_pending = 1;
    errno = EAGAIN;
    return -1;
  }
  in.len = size;
  in.buf = buf;
  in.status = INOUT_SUBMITTED;
  if (zsv_sslread_request_to_worker(s) < 0) {
    clear_io(in);
    return -1;
  }
  errno = EAGAIN;
  return -1;
}

ssize_t ovSSL_write_to_zsv(spr_t *s, const char *buf, int size) {
  inout_t &out = s->aworker.out;
  if (in_flight(out)) {
    errno = EAGAIN;
    return -1;
  }
  if (ready(out)) return collect_write(out);
  if (size <= 0) return 0;
  if (s->processing_on_worker > 0) {
    errno = EAGAIN;
    return -1;
  }
  out.len = size;
  out.buf = const_cast<char *>(buf);
  out.status = INOUT_SUBMITTED;
  if (zsv_sslwrite_request_to_worker(s) < 0) {
    clear_io(out);
    return -1;
  }
  errno = EAGAIN;
  return -1;
}

ssize_t ovSSL_write(int, SSL *ssl, const void *buf, int num) {
  if (num == 0) return 0;
  ERR_clear_error();
  errno = 0;
  const int n = SSL_write(ssl, buf, num);
  const int err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, n);
  const int e = errno;
  ovlog_trace("%x: ovSSL_write: rwstate = %d, ssl_err = %d, errno = %d", static_cast<unsigned>(my_nkivno), SSL_want(ssl),
              err, e);
  if (n > 0) return n;
  if (ovlog_level_enabled(OVLOG_TRACE)) {
    char line[256];
    for (unsigned long code; (code = ERR_get_error()) != 0;) {
      ERR_error_string_n(code, line, sizeof line);
      ovlog_trace("%x: ovSSL_write--1: %s", static_cast<unsigned>(my_nkivno), line);
    }
  }
  switch (err) {
    case SSL_ERROR_SSL: return -1;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: errno = EAGAIN; return -1;
    case SSL_ERROR_ZERO_RETURN: errno = EPIPE; return -1;
    default: errno = e; return n;
  }
}

ssize_t zsv_ssl_write_now(spr_t *s, const void *buf, int num) {
  if (s->processing_on_worker > 0) {
    errno = EAGAIN;
    return -1;
  }
  if (s->ssl == nullptr) {
    errno = EPIPE;
    return -1;
  }
  return ovSSL_write(s->fd, static_cast<SSL *>(s->ssl), buf, num);
}

namespace {

// A link's TLS facts go with their texts.
void free_facts(ssl_csi_t *&scp) {
  if (scp == nullptr) return;
  ovSSL_free_sct(scp);
  OVMEM_FREE(scp);
  scp = nullptr;
}

}  // namespace

void spr_ssl_close(spr_t *s) {
  if (s->ssl != nullptr) ssl_close(static_cast<SSL *>(s->ssl), s->zsv_sct);
  s->ssl = nullptr;
  free_facts(s->zsv_sct);
}

void SSL_smart_shutdown(SSL *ssl) {
  for (int i = 0; i < 4 && SSL_shutdown(ssl) == 0; i++) {
  }
}

void ovSSL_free_sct(ssl_csi_t *scp) {
  if (scp == nullptr) return;
  for (char **p : {&scp->szClientX509, &scp->ssl_session_id, &scp->ssl_cipher, &scp->ssl_client_cert})
    ssl_csi_set_text(*p, nullptr);
  scp->ssl_cipher_usekeysize = 0;
}

void ssl_csi_set_text(char *&slot, char *text) {
  if (slot != nullptr) OVMEM_FREE(slot);
  slot = text;
}

void ssl_close(SSL *ssl, ssl_csi_t *scp) {
  if (ssl == nullptr) return;
  // The close_notify goes out without waiting for the peer's.
  SSL_set_shutdown(ssl, SSL_RECEIVED_SHUTDOWN);
  SSL_smart_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
  ovSSL_free_sct(scp);
  ovlog_trace("ssl_close: Connection closed with %s shutdown", "standard");
}

void cli_ssl_close(cli_t *c) {
  if (c->ssl != nullptr) ssl_close(c->ssl, c->cli_sct);
  c->ssl = nullptr;
  free_facts(c->cli_sct);
}

// --- Worker halves ---

int kiv_tls_worker_accept(wtask_s *task) {
  if (task->object_type == WTASK_OBJ_SPR) {
    // An engine link: no callback looks for a client, and its facts record hangs on the object,
    // so the worker never reads the link's slot (a registration may move the link meanwhile).
    // The completion clears the link's object when the step ended it.
    SSL *ssl = static_cast<SSL *>(task->wssl.ssl);
    return ovSSL_accept(nullptr, task->wssl.ssl_ind, ssl, static_cast<ssl_csi_t *>(SSL_get_app_data(ssl)), task);
  }
  if (task->object_type != WTASK_OBJ_CLI) return -1;
  cli_t *c = static_cast<cli_t *>(task->object);
  SSL *ssl = static_cast<SSL *>(task->wssl.ssl);
  set_ssl_mapping_table(task->wid, ssl, c->no);
  // The step ends once the server's flight is out when the client's answer is the loop's step.
  tls_prefetch_hold_last_flight(ssl, true);
  const int r = ovSSL_accept(c, c->ssl_ind, ssl, c->cli_sct, task);
  if (r <= 0) {
    c->ssl = nullptr;
  } else {
    tls_prefetch_hold_last_flight(ssl, false);
    // A second run on this worker would stop at the same place: no yield to the tasks behind.
    if (r == 1 && tls_last_step_is_light(ssl)) task->wssl.retry_flag = 1;
  }
  set_ssl_mapping_table(task->wid, nullptr, -1);
  return r;
}

void kiv_tls_worker_read(wtask_s *task) {
  wssl_s &w = task->wssl;
  ERR_clear_error();
  errno = 0;
  SSL *ssl = static_cast<SSL *>(w.ssl);
  const int n = SSL_read(ssl, w.buf, w.buf_size);
  w.rw_len = n;
  w.ssl_errno = n > 0 ? 0 : SSL_get_error(ssl, n);
  w.socket_errno = n > 0 ? 0 : errno;
}

void kiv_tls_worker_write(wtask_s *task) {
  wssl_s &w = task->wssl;
  SSL *ssl = static_cast<SSL *>(w.ssl);
  w.rw_len = 0;
  w.ssl_errno = w.socket_errno = 0;
  while (w.rw_len < w.buf_size) {
    ERR_clear_error();
    errno = 0;
    const int n = SSL_write(ssl, w.buf + w.rw_len, w.buf_size - w.rw_len);
    if (n <= 0) {
      w.ssl_errno = SSL_get_error(ssl, n);
      w.socket_errno = errno;
      break;
    }
    w.rw_len += n;
  }
}
