// The TLS layer's worker tasks: the bodies the task table runs for handshakes, reads and writes;
// the request adapters and completions of a server handshake step (client or engine link) and of
// an engine link's reads and writes; and the acceptor threads' work on a socket accepted from a
// handler-owned listening point, with its completion on the loop.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tls/kiv_tls_hooks.h"
#include "kiv.h"
#include "kiv_core_hooks.h"
#include "kiv_core_listen.h"
#include "kiv_tls.h"
#include "ovlog.h"
#include "ovreply.h"
#include "ovproc.h"
#include "thread/kiv_thread.h"

int (*wtask_ovssl_accept)(wtask_s *task) = kiv_tls_worker_accept;
int (*wtask_ovssl_connect)(wtask_s *task) = kiv_tls_worker_connect;
int (*wtask_ssl_acceptor)(wtask_s *task) = kiv_tls_acceptor_step;

namespace {

// A client that sends nothing for this long, twice, loses its handshake.
constexpr int ACCEPT_RECV_TIMEOUT = 3;

int spr_index(const spr_t *s) { return static_cast<int>(s - spr); }

void copy_outcome(inout_t &io, const wtask_s *task) {
  io.len = task->wssl.rw_len;
  io.ssl_errno = task->wssl.ssl_errno;
  io.socket_errno = task->wssl.socket_errno;
  io.status |= INOUT_DONE;
}

// A TLS read or write of one direction's buffer of an engine link; -1 without a record or
// without a TLS object.
int submit_spr_io(spr_t *s, int kind, inout_t &io, wtask_callback_t done) {
  wtask_s *task = wtask_take();
  if (task == nullptr) return -1;
  if (s->ssl == nullptr) {
    wtask_free_descriptor(task);
    return -1;
  }
  wtask_bind_spr(task, s, kind, done);
  task->wssl.buf = io.buf;
  task->wssl.buf_size = io.len;
  wtask_submit_request(task);
  return 1;
}

// The link's half of a TLS read or write completion; false when the link was closed.
bool spr_io_done(wtask_s *task, inout_t spr_aworker_s::*dir) {
  spr_t *s = static_cast<spr_t *>(task->object);
  wtask_spr_done(s);
  if (wtask_close_pending(s)) {
    wtask_free_descriptor(task);
    spr_aworker_reset_state(s);
    kiv_spr_close(spr_index(s));
    return false;
  }
  copy_outcome(s->aworker.*dir, task);
  wtask_release_spr(s, task);
  return true;
}

// The acceptor's end of a handshake it gave up: the socket closed, the reason in the task.
void end_handshake(wtask_s *task, const char *text) {
  if (task->object_fd >= 0) close(task->object_fd);
  task->object_fd = -1;
  task->wtask_errno = -1;
  task->wtask_result_errstr = text;
}

}  // namespace

void kiv_tls_task_log_failure(const wtask_s *task) {
  wtask_log_error(task);
  if (task->wtask_errno == -1)
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00500] Worker(SSL/TLS Handshake): %s ",
          task->wtask_result_errstr != nullptr ? task->wtask_result_errstr : "none");
}

void kiv_tls_log_refused_handshake(int vhosti, const char *client, const char *text) {
  if (text == nullptr) text = KIV_TLS_HANDSHAKE_FAILED;
  if (header_t *log = _make_http_errlog(vhosti, client, nullptr, "E", text)) ovsend_log_to_mox(log);
}

void kiv_tls_log_refused_handshake(const cli_s *c, const char *text) {
  kiv_tls_log_refused_handshake(c->vhosti, kiv_cli_remote(c).addrstr, text);
}

// --- Bodies ---

void kiv_tls_accept_body(wtask_s *task) {
  task->wtask_errno = 0;
  // ovSSL_accept with the mapping-table slot set around it. Its 2 (done) gives 1, 1 (again) 0,
  // 0 (peer closed) -2 and anything else -1; on 0 and -1 the object's TLS pointer is cleared.
  const int r = wtask_ovssl_accept != nullptr ? wtask_ovssl_accept(task) : -1;
  task->wtask_result = r == 2 ? 1 : r == 1 ? 0 : r == 0 ? -2 : -1;
  if (task->wtask_result < 0 && task->wtask_result_errstr == nullptr) {
    task->wtask_errno = -1;
    task->wtask_result_errstr = "[ERR-00120] Worker error. {not available}";
  }
}

void kiv_tls_connect_body(wtask_s *task) {
  task->wtask_errno = 0;
  // ovSSL_connect: 2 (done) gives 1, 1 (must write) 0, 5 (waits for the back end) 2, 0 (peer
  // closed) -2 and anything else -1; on 0 and -1 the connection's TLS pointer is cleared.
  const int r = wtask_ovssl_connect != nullptr ? wtask_ovssl_connect(task) : -1;
  task->wtask_result = r == 2 ? 1 : r == 1 ? 0 : r == 5 ? 2 : r == 0 ? -2 : -1;
}

// --- Reads and writes of an engine link ---

int zsv_sslread_request_to_worker(spr_t *s) {
  return submit_spr_io(s, WTASK_SSL_READ, s->aworker.in, zsv_sslread_complete);
}

void zsv_sslread_complete(wtask_s *task) {
  spr_t *s = static_cast<spr_t *>(task->object);
  if (spr_io_done(task, &spr_aworker_s::in) && s->ev != nullptr)
    kiv_spr_read_event(s->ev, reinterpret_cast<void *>(static_cast<intptr_t>(spr_index(s))));
}

int zsv_sslwrite_request_to_worker(spr_t *s) {
  return submit_spr_io(s, WTASK_SSL_WRITE, s->aworker.out, zsv_sslwrite_complete);
}

void zsv_sslwrite_complete(wtask_s *task) {
  spr_t *s = static_cast<spr_t *>(task->object);
  if (!spr_io_done(task, &spr_aworker_s::out)) return;
  kiv_tls_hooks.spr_write_resume(spr_index(s));
}

// --- Server handshake steps on workers ---

int sslaccept_request_to_worker(int, void *object, int object_type) {
  wtask_s *task = wtask_take();
  if (task == nullptr) return -1;
  if (object_type == WTASK_OBJ_CLI) {
    wtask_bind_cli(task, static_cast<cli_t *>(object), WTASK_SSL_ACCEPT, sslaccept_complete);
    // A step that wrote the server's flight and waits for the client's answer changes nothing the
    // loop must act on before that answer: the client's next read event (or close, or time-out)
    // collects it, which spares the completion's write, the loop's wake-up and its read.
    wtask_allow_park(task);
  } else {
    wtask_bind_spr(task, static_cast<spr_t *>(object), WTASK_SSL_ACCEPT, sslaccept_complete);
  }
  wtask_submit_request(task);
  return 1;
}

void sslaccept_complete(wtask_s *task) {
  const int result = task->wtask_result;
  if (task->object_type == WTASK_OBJ_CLI) {
    cli_t *c = static_cast<cli_t *>(task->object);
    wtask_cli_done(c);
    clear_ssl_mapping_table(c->ssl);
    if (result < 0 || wtask_close_pending(c)) {
      kiv_tls_task_log_failure(task);
      if (result == -1) kiv_tls_log_refused_handshake(c, task->wtask_result_errstr);
      wtask_release_cli(c, task);
      wtask_close_cli(c);
      return;
    }
    wtask_release_cli(c, task);
    // A client that negotiated HTTP/2 gets its HTTP/2 state; one that cannot have it cannot be
    // served.
    if (!kiv_tls_hooks.h2_after_alpn(c)) {
      wtask_close_cli(c);
      return;
    }
    if (result == 1) kiv_cli_read(c);
    return;
  }
  spr_t *s = static_cast<spr_t *>(task->object);
  wtask_spr_done(s);
  if (result < 0 || wtask_close_pending(s)) {
    wtask_log_error(task);
    // A step that ended the handshake also freed the link's TLS object.
    if (result < 0) s->ssl = nullptr;
    wtask_release_spr(s, task);
    kiv_spr_close(spr_index(s));
    return;
  }
  wtask_release_spr(s, task);
}

// --- Acceptor threads ---

kiv_tls_handoff sslaccept_request_to_acceptor(int fd, void *listen_point) {
  wtask_s *task = wtask_take();
  if (task == nullptr) return kiv_tls_handoff::refused;
  task->type = WTASK_SSL_ACCEPTOR;
  task->object_fd = fd;
  task->object = listen_point;
  task->object_type = WTASK_OBJ_LISTEN;
  task->callback = acceptor_complete;
  return wtask_submit_acceptor(task) == 1 ? kiv_tls_handoff::taken : kiv_tls_handoff::to_loop;
}

void kiv_tls_acceptor_body(wtask_s *task) {
  if (wtask_ssl_acceptor == nullptr) {
    end_handshake(task, "[KIV-05082] SSL. Error in ssl index. ");
    return;
  }
  // The client's address, for the line that tells of a refused handshake (made readable on the
  // loop).
  if (ov_sockaddr_getpeername(&task->new_sa, task->object_fd) < 0) task->new_sa = {};
  // The handler accepts non-blocking; this thread's handshake waits on the socket, bounded by
  // the receive timeout.
  struct timeval tv = {ACCEPT_RECV_TIMEOUT, 0};
  if (setsockopt(task->object_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0)
    _ovset_fl(task->object_fd, O_NONBLOCK);
  else
    _ovclr_fl(task->object_fd, O_NONBLOCK);
  // The step makes the TLS object on its first call (from the listening point's configuration).
  int r = wtask_ssl_acceptor(task);
  if (r == 1) r = wtask_ssl_acceptor(task);
  if (r == 1) {
    if (task->wssl.ssl != nullptr) ssl_close(static_cast<SSL *>(task->wssl.ssl), nullptr);
    task->wssl.ssl = nullptr;
    end_handshake(task, "[KIV-05083] SSL. Error in ssl handshake. ");
  } else if (r != 2) {
    task->wssl.ssl = nullptr;
    if (task->object_fd >= 0) close(task->object_fd);
    task->object_fd = -1;
  }
}

void acceptor_complete(wtask_s *task) {
  wtask_acceptor_done();
  if (task->wtask_errno == -1) {
    wtask_log_error(task);
    const auto *point = static_cast<const listen_t *>(task->object);
    const char *client = ov_sockaddr_resolve_addrstr(&task->new_sa);
    kiv_tls_log_refused_handshake(point != nullptr ? point->vhosti : -1, client != nullptr ? client : "", task->wtask_result_errstr);
    wtask_free_descriptor(task);
    return;
  }
  if (task->object_fd < 0) {
    // The handshake ended with the peer closing or a failure: nothing left to serve.
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00433] Discard abnormal connection(fd). n=%d ", -3);
    wtask_free_descriptor(task);
    return;
  }
  const int n = cli_add_for_cli(0, task->object_fd, CLIENT_HTTPS, ST_READY, nullptr);
  if (n < 0) {
    cli_add_refused(n);
    // The socket went with the refused slot; the finished handshake's object goes too.
    if (task->wssl.ssl != nullptr) ssl_close(static_cast<SSL *>(task->wssl.ssl), nullptr);
    wtask_free_descriptor(task);
    return;
  }
  cli_t *c = &cli[n];
  const auto *point = static_cast<const listen_t *>(task->object);
  const int port = point != nullptr ? point->sa.port : 0;
  c->ssl = static_cast<ssl_st *>(task->wssl.ssl);
  c->ssl_ind = task->wssl.ssl_ind;
  wtask_free_descriptor(task);
  if (c->ssl == nullptr) {
    // No TLS object came back: the connection starts as one the listener passed.
    start_for_new_cli(n, port, CLIENT_HTTPS, c->fd);
    return;
  }
  kiv_cli_set_local_port(c, port);
  c->connect_time = _current_time;
  kiv_fold_timeout(_shmc.node->initial_connection_timeout);
  c->clitype |= CLITYPE_TLS | CLITYPE_HTTP;
  if (cli_stat_base != nullptr) {
    cli_stat_base[c->no].ssl_yn = 1;
    cli_stat_base[c->no].local_sa.port = port;
  }
  if (_shms.kiv != nullptr) _shms.kiv[my_kivi].ssl_connections++;
  if (ssl_adopt_acceptor_connection(c) < 0) {
    connectionCloseWithCaller(c, 1);
    return;
  }
  // The acceptor thread hands back only finished handshakes, so the client's first read runs at once.
  kiv_cli_read(c);
}
