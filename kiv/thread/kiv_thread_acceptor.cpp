// Acceptor threads: the TLS accept of a connection from a handler-owned listening socket runs on
// a detached thread of its own, so that a slow handshake never holds the loop or a worker.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "kiv.h"
#include "kiv_core_listen.h"
#include "kiv_thread.h"
#include "kiv_thread_int.h"
#include "kiv_thread_steps.h"
#include "ovlog.h"
#include "ovproc.h"
#include "tls/kiv_tls.h"

int (*wtask_ssl_acceptor)(wtask_s *task) = kiv_tls_acceptor_step;

namespace {

// A client that sends nothing for this long, twice, loses its handshake.
constexpr int ACCEPT_RECV_TIMEOUT = 3;

void end_handshake(wtask_s *task, const char *text) {
  if (task->object_fd >= 0) close(task->object_fd);
  task->object_fd = -1;
  task->wtask_errno = -1;
  task->wtask_result_errstr = text;
}

}  // namespace

int sslaccept_request_to_acceptor(int fd, void *listen_point) {
  wtask_s *task = wtask_get_descriptor();
  if (task == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00318] Failed to allocate async task descriptor. ");
    return -1;
  }
  task->type = WTASK_SSL_ACCEPTOR;
  task->object_fd = fd;
  task->object = listen_point;
  task->object_type = WTASK_OBJ_LISTEN;
  task->callback = acceptor_complete;
  return wtask_submit_acceptor(task);
}

int wtask_submit_acceptor(wtask_s *task) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, WTASK_THREAD_STACK);
  pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  const int rc = pthread_create(&tid, &attr, wtask_blocking_sslaccept, task);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00520] Failed to create a thread. ");
    wtask_free_descriptor(task);
    return -2;
  }
  ready_acceptor_threads--;
  if (kivthread_stat_t *row = wtask_row(0); row != nullptr) {
    ov_relaxed_add(row->run_acceptor_threads, 1);
    ov_relaxed_add(row->tcount, 1u);
  }
  return 1;
}

void *wtask_blocking_sslaccept(void *arg) {
  auto *task = static_cast<wtask_s *>(arg);
  if (wtask_ssl_acceptor == nullptr) {
    end_handshake(task, "[KIV-05082] SSL. Error in ssl index. ");
  } else {
    struct timeval tv = {ACCEPT_RECV_TIMEOUT, 0};
    if (setsockopt(task->object_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0)
      _ovset_fl(task->object_fd, O_NONBLOCK);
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
  wtask_post_completion(task);
  return nullptr;
}

void acceptor_complete(wtask_s *task) {
  ready_acceptor_threads++;
  if (kivthread_stat_t *row = wtask_row(0); row != nullptr) {
    ov_relaxed_add(row->run_acceptor_threads, -1);
    ov_relaxed_add(row->pcount, 1u);
  }
  if (task->wtask_errno == -1) {
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00317] Worker thread returns an error. errno=%d, error_string=%s ",
          task->wtask_errno, task->wtask_result_errstr != nullptr ? task->wtask_result_errstr : "none");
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
  c->local_sa.port = port;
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
