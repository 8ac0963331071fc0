// The threads' loops: the worker loop (workers and the DNS thread), the sendfile-thread loop, the
// choice of a body from the task table by the task's kind bits, and the hand-back of finished
// tasks.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "kiv_thread.h"
#include "kiv_thread_int.h"
#include "kiv_thread_steps.h"
#include "ovlog.h"

ssize_t (*wtask_completion_write)(int fd, const void *buf, size_t len) = ::write;

namespace {

// Attempts at a completion write that fails for another reason than an interruption.
constexpr int POST_ATTEMPTS = 5;

// The kinds that run alone, tested in this order; the first that matches runs. A TLS server
// handshake that would block may yield its worker once to the tasks queued behind it.
struct kind_row {
  int bit;
  wtask_body_t wtask_steps_t::*body;
  bool yields = false;
};
constexpr kind_row sole_kinds[] = {
    {WTASK_SENDFILE,    &wtask_steps_t::sendfile},
    {WTASK_SSL_ACCEPT,  &wtask_steps_t::ssl_accept, true},
    {WTASK_SSL_CONNECT, &wtask_steps_t::ssl_connect},
    {WTASK_SSL_READ,    &wtask_steps_t::ssl_read},
    {WTASK_FILECREATE,  &wtask_steps_t::filecreate},
    {WTASK_FILEDELETE,  &wtask_steps_t::filedelete},
    {WTASK_DNS,         &wtask_steps_t::dns},
};
// Content kinds, tested in this order after the sole ones.
constexpr kind_row content_kinds[] = {
    {WTASK_READFILE,     &wtask_steps_t::readfile},
    {WTASK_DAV_PUT,      &wtask_steps_t::dav_put},
    {WTASK_DAV_MKCOL,    &wtask_steps_t::dav_mkcol},
    {WTASK_DAV_COPY,     &wtask_steps_t::dav_copy},
    {WTASK_DAV_PROPFIND, &wtask_steps_t::dav_propfind},
    {WTASK_DIRINDEX,     &wtask_steps_t::dirindex},
    {WTASK_BYTERANGE,    &wtask_steps_t::byterange},
    {WTASK_AUTHENT,      &wtask_steps_t::authent},
};
// Run in this order while the result is 1.
constexpr kind_row after_kinds[] = {
    {WTASK_GZIP,      &wtask_steps_t::gzip},
    {WTASK_SSL_WRITE, &wtask_steps_t::ssl_write},
};

void run_body(wtask_body_t body, wtask_s *task) {
  if (body != nullptr)
    body(task);
  else
    wtask_fail_no_body(task);
}

// init_wthr, then counted ready for start-up's wait.
ov_wthr_t *queue_thread_setup(void *arg) {
  ov_wthr_t *self = &ov_vars->wthrs[wtask_thread_setup(arg)];
  ov_vars->wthr_ready_cnt.fetch_add(1);
  return self;
}

// Hands a finished task back; false when that failed and the thread must end (its queue then
// returns to the loop with errors).
bool hand_back(ov_wthr_t *self, wtask_s *task) {
  if (wtask_park(task)) return true;
  if (wtask_post_completion(task) == 0) return true;
  wthr_abandon(self);
  wtask_row_state(self->wid, 0, -1);
  return false;
}

}  // namespace

int wtask_self_wid() {
  const auto v = reinterpret_cast<intptr_t>(pthread_getspecific(ov_tls_key));
  return (v & WTASK_TLS_KEY_FLAG) != 0 ? static_cast<int>(v & ~static_cast<intptr_t>(WTASK_TLS_KEY_FLAG)) : 0;
}

void wtask_fail_no_body(wtask_s *task) { wtask_fail(task, -1, WTASK_NO_BODY_TEXT); }

void wtask_run_step(ov_wthr_t *self, wtask_s *task) {
  for (const kind_row &k : sole_kinds) {
    if ((task->type & k.bit) == 0) continue;
    run_body(wtask_steps.*k.body, task);
    if (!k.yields) return;
    if (task->wtask_result == 0 && task->wssl.retry_flag == 0 && self != nullptr && self->reqs.load() > 0) {
      task->wssl.retry_flag = 1;
      task->wtask_result = WTASK_REQUEUED;
    } else {
      task->wssl.retry_flag = 0;
    }
    return;
  }
  for (const kind_row &k : content_kinds) {
    if ((task->type & k.bit) == 0) continue;
    run_body(wtask_steps.*k.body, task);
    break;
  }
  for (const kind_row &k : after_kinds)
    if (task->wtask_result == 1 && (task->type & k.bit) != 0) run_body(wtask_steps.*k.body, task);
}

int wtask_post_completion(wtask_s *task) {
  const void *addr = &task;
  int failures = 0;
  size_t done = 0;
  while (done < sizeof(task)) {
    const ssize_t n = wtask_completion_write(completion_worker_socket, static_cast<const char *>(addr) + done,
                                             sizeof(task) - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A partly written address cannot be taken back: the reader keeps the remainder, so only
    // the rest may follow.
    if (done > 0 || ++failures < POST_ATTEMPTS) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::printf("FATAL ERROR: failed to write to completion_worker_socket. errno=%d\n", errno);
    std::fflush(stdout);
    // The task is not lost: the loop runs its completion from the drain list.
    wtask_orphan(task);
    return -1;
  }
  return 0;
}

void *wtask_worker(void *arg) {
  ov_wthr_t *self = queue_thread_setup(arg);
  const int id = self->wid;
  for (;;) {
    if (wthr_wait(self) == 1) return nullptr;
    while (self->reqs.load() > 0) {
      wtask_s *task = wthr_take(self);
      if (task == nullptr) break;
      wtask_row_state(id, 2, task->type);
      task->wid = id;
      task->wtask_result = 1;
      wtask_run_step(self, task);
      if (task->wtask_result == WTASK_REQUEUED) {
        task->wtask_result = 0;
        if (wthr_append(self, task)) continue;
      }
      wtask_row_add(id, &kivthread_stat_t::pcount);
      if (!hand_back(self, task)) return nullptr;
    }
    const aop_val_t left = self->reqs.load();
    if (left < 0) {
      ovlog_trace("FATAL ERROR: atomic operation failure. reqs=%d", static_cast<int>(left));
      abort();
    }
    wtask_row_state(id, 1, -1);
  }
}

void *wtask_blocking_worker(void *arg) {
  ov_wthr_t *self = queue_thread_setup(arg);
  const int id = self->wid;
  for (;;) {
    if (wthr_wait(self) == 1) return nullptr;
    wtask_s *task = self->task;
    wtask_row_state(id, 2, task != nullptr ? task->type : -1);
    if (task == nullptr) continue;
    task->wid = id;
    task->wtask_result = 1;
    if (task->type & WTASK_SENDFILE)
      run_body(wtask_steps.sendfile, task);
    else
      task->wtask_result = -1;
    wtask_row_add(id, &kivthread_stat_t::pcount);
    // Cleared before the hand-back: once the completion has run, the loop may give this thread
    // its next task at any moment.
    self->task = nullptr;
    wtask_row_state(id, 1, -1);
    if (!hand_back(self, task)) return nullptr;
  }
}
