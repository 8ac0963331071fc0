// The completion channel: finished tasks come back to the event loop as 8-byte addresses over a
// socket pair and their completions run there. Log lines written on helper threads travel the
// same way, because only the loop owns the manager link.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>

#include "kiv_thread.h"
#include "kiv_thread_int.h"
#include "ovlog.h"

namespace {

// The tail of a task address a read cut off; the next read completes it.
unsigned char partial[sizeof(wtask_s *)];
size_t partial_len = 0;

// Tasks handed back without the socket (a thread that could not write them, or that ended with
// tasks still queued). Any thread adds; the loop drains.
std::mutex orphan_lock;
wtask_s_list_head orphans = TAILQ_HEAD_INITIALIZER(orphans);
std::atomic<int> orphan_count{0};

void run_completion(wtask_s *task) {
  if (task != nullptr && task->callback != nullptr) task->callback(task);
}

std::atomic_ref<int> park_of(wtask_s *task) { return std::atomic_ref<int>(task->park); }

}  // namespace

void wtask_allow_park(wtask_s *task) { park_of(task).store(WTASK_PARK_ALLOWED, std::memory_order_relaxed); }

bool wtask_park(wtask_s *task) {
  if (task->wtask_result != 0) return false;
  int expected = WTASK_PARK_ALLOWED;
  // Release: the loop that collects the task sees every write of the step (the TLS object's).
  return park_of(task).compare_exchange_strong(expected, WTASK_PARK_PARKED, std::memory_order_acq_rel);
}

bool wtask_collect_parked(wtask_s *task) {
  if (task == nullptr || park_of(task).load(std::memory_order_relaxed) == WTASK_PARK_NONE) return false;
  // Claimed while it runs, the task can no longer park: its worker writes it to the socket.
  if (park_of(task).exchange(WTASK_PARK_CLAIMED, std::memory_order_acq_rel) != WTASK_PARK_PARKED) return false;
  run_completion(task);
  return true;
}

void wtask_orphan(wtask_s *task) {
  std::lock_guard<std::mutex> lk(orphan_lock);
  TAILQ_INSERT_TAIL(&orphans, task, tlist_entry);
  orphan_count.fetch_add(1);
}

void wtask_drain_orphans() {
  if (orphan_count.load() == 0) return;
  wtask_s_list_head batch = TAILQ_HEAD_INITIALIZER(batch);
  {
    std::lock_guard<std::mutex> lk(orphan_lock);
    TAILQ_CONCAT(&batch, &orphans, tlist_entry);
    orphan_count.store(0);
  }
  while (wtask_s *task = TAILQ_FIRST(&batch)) {
    TAILQ_REMOVE(&batch, task, tlist_entry);
    run_completion(task);
  }
}

namespace {

// Log lines and log-handler reports are heap records of their own; pool records go with the pool.
void drop_heap_task(wtask_s *task) {
  if ((task->type & (WTASK_LOGLINE | WTASK_LOGHANDLER)) == 0) return;
  std::free(const_cast<char *>(task->wtask_result_errstr));
  std::free(task);
}

}  // namespace

void wtask_drop_orphans() {
  std::lock_guard<std::mutex> lk(orphan_lock);
  while (wtask_s *task = TAILQ_FIRST(&orphans)) {
    TAILQ_REMOVE(&orphans, task, tlist_entry);
    drop_heap_task(task);
  }
  orphan_count.store(0);
  partial_len = 0;
}

void wtask_drop_unread(int fd) {
  unsigned char buf[WTASK_COMPLETIONS_PER_TURN * sizeof(wtask_s *)];
  size_t have = partial_len;
  memcpy(buf, partial, have);
  for (;;) {
    const ssize_t n = recv(fd, buf + have, sizeof(buf) - have, MSG_DONTWAIT);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    const size_t tasks = have / sizeof(wtask_s *);
    for (size_t i = 0; i < tasks; i++) {
      wtask_s *task;
      memcpy(&task, buf + i * sizeof(task), sizeof(task));
      if (task != nullptr) drop_heap_task(task);
    }
    have %= sizeof(wtask_s *);
    memmove(buf, buf + tasks * sizeof(wtask_s *), have);
  }
  partial_len = 0;
}

int wtask_process_responses(int fd) {
  wtask_drain_orphans();
  unsigned char buf[WTASK_COMPLETIONS_PER_TURN * sizeof(wtask_s *)];
  memset(buf, 0, sizeof(buf));
  memcpy(buf, partial, partial_len);
  const ssize_t n = read(fd, buf + partial_len, sizeof(buf) - partial_len);
  if (n < 0) {
    if (errno != EAGAIN && errno != EINTR)
      ovlog_errno(OVLOGGER_KIV, OVLOG_WARN,
                  "[KIV-00311] Unexpected data while reading async task completion results. read=%d ", static_cast<int>(n));
    return 0;
  }
  if (n == 0) {
    ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00311] Unexpected data while reading async task completion results. read=%d ",
          static_cast<int>(n));
    return 0;
  }
  const size_t total = partial_len + static_cast<size_t>(n);
  const size_t tasks = total / sizeof(wtask_s *);
  partial_len = total % sizeof(wtask_s *);
  memcpy(partial, buf + tasks * sizeof(wtask_s *), partial_len);
  ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00310] Selector received an async task results. read=%d, tasks=%d ",
        static_cast<int>(n), static_cast<int>(tasks));
  for (size_t i = 0; i < tasks; i++) {
    wtask_s *task;
    memcpy(&task, buf + i * sizeof(task), sizeof(task));
    if (task == nullptr) break;
    run_completion(task);
  }
  return 0;
}

// --- Log lines from helper threads ---

void kiv_log_request_to_selector(char *buf, int len, int noconsole) {
  if (completion_worker_socket < 0) {
    if (noconsole == 0) std::printf("%s", buf);
    return;
  }
  // The system allocator, not ovmem: a failure there would log, and the log would come back here.
  auto *task = static_cast<wtask_s *>(std::calloc(1, sizeof(wtask_s)));
  if (task == nullptr) {
    std::printf("FATAL ERROR: failed to get memory for logger. \n");
    return;
  }
  char *copy = static_cast<char *>(std::malloc(static_cast<size_t>(len)));
  if (copy == nullptr) {
    std::printf("FATAL ERROR: failed to get memory for logmsg. \n");
    std::free(task);
    return;
  }
  memcpy(copy, buf, static_cast<size_t>(len));
  task->type = WTASK_LOGLINE;
  task->wtask_errno = len;
  task->wtask_result = noconsole;
  task->wtask_result_errstr = copy;
  task->callback = selector_logger_cb;
  wtask_post_completion(task);
}

void selector_logger_cb(wtask_s *task) {
  char *line = const_cast<char *>(task->wtask_result_errstr);
  ovlog_send_to_mox(line, task->wtask_errno, task->wtask_result);
  std::free(line);
  std::free(task);
}
