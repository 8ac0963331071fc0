// Acceptor threads: the TLS accept of a connection from a handler-owned listening socket runs on
// a detached thread of its own, so that a slow handshake never holds the loop or a worker. What
// the thread does with the socket is the acceptor body of the task table (the TLS layer's).
#include <unistd.h>

#include <cerrno>

#include "kiv_thread.h"
#include "kiv_thread_int.h"
#include "kiv_thread_steps.h"
#include "ovlog.h"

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
  if (wtask_steps.acceptor != nullptr) {
    wtask_steps.acceptor(task);
  } else {
    // The task owns the accepted socket: nobody else would close it.
    if (task->object_fd >= 0) close(task->object_fd);
    task->object_fd = -1;
    wtask_fail_no_body(task);
  }
  wtask_post_completion(task);
  return nullptr;
}

void wtask_acceptor_done() {
  ready_acceptor_threads++;
  if (kivthread_stat_t *row = wtask_row(0); row != nullptr) {
    ov_relaxed_add(row->run_acceptor_threads, -1);
    ov_relaxed_add(row->pcount, 1u);
  }
}
