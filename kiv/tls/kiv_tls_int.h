#pragma once
// Helpers the TLS layer's files share: the coded log of the library's error queue, the worker
// label of trace lines, the end of a TLS object whose handshake failed.
#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>

#include "kiv_tls.h"
#include "thread/kiv_thread.h"

// "%03d" of the worker running a step, 000 on the event loop.
inline const char *tls_worker_label(const wtask_s *task) {
  static thread_local char text[16];
  std::snprintf(text, sizeof text, "%03d", task != nullptr ? task->wid : 0);
  return text;
}

// The peer's close_notify counts as received so that ours goes out without waiting; then freed.
inline void tls_end_object(SSL *ssl) {
  SSL_set_shutdown(ssl, SSL_RECEIVED_SHUTDOWN);
  SSL_smart_shutdown(ssl);
  SSL_free(ssl);
}

// Leaves a failure's coded text followed by its detail in the task's own buffer (when there is a
// task). -1.
inline int tls_fail_task_why(wtask_s *task, const char *text, const char *detail) {
  if (task != nullptr) {
    std::snprintf(task->wtask_errbuf, sizeof task->wtask_errbuf, "%s%s", text, detail);
    task->wtask_errno = -1;
    task->wtask_result_errstr = task->wtask_errbuf;
  }
  return -1;
}

// A failed handshake step's text with its reason, taken on the thread that ran the step: a
// library refusal (KIV-00260), a broken connection (KIV-00277 with the system's error, KIV-00278
// without one). -1.
inline int tls_fail_handshake(wtask_s *task, const SSL *ssl, int ssl_error, int sys_errno) {
  char why[192];
  tls_handshake_reason(ssl, why, sizeof why);
  if (ssl_error == SSL_ERROR_SYSCALL && sys_errno != 0) {
    char detail[256];
    std::snprintf(detail, sizeof detail, "%s, %s", std::strerror(sys_errno), why);
    return tls_fail_task_why(task, "[KIV-00277] SSL. Handshake is interrupted by system. User may have hit Stop in browser. ",
                             detail);
  }
  if (ssl_error == SSL_ERROR_SYSCALL)
    return tls_fail_task_why(task, "[KIV-00278] SSL. Spurious interrupt during handshake. ", why);
  return tls_fail_task_why(task, "[KIV-00260] SSL. Error: Handshake refused. ", why);
}

// Leaves the failure's text in the worker task (when there is one). -1.
inline int tls_fail_task(wtask_s *task, const char *text) {
  if (task != nullptr) {
    task->wtask_errno = -1;
    task->wtask_result_errstr = text;
  }
  return -1;
}
