#pragma once
// Helpers the TLS layer's files share: the coded log of the library's error queue, the worker
// label of trace lines, the end of a TLS object whose handshake failed.
#include <openssl/ssl.h>

#include <cstdio>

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

// Leaves the failure's text in the worker task (when there is one). -1.
inline int tls_fail_task(wtask_s *task, const char *text) {
  if (task != nullptr) {
    task->wtask_errno = -1;
    task->wtask_result_errstr = text;
  }
  return -1;
}
