// The task pool, the per-thread task lists with their spin locks, sleep and wake-up, and the
// submission of a task with the choice of a worker.
#include <sched.h>

#include <cstring>
#include <type_traits>

#include "core/kiv_core_fresh.h"
#include "kiv_thread.h"
#include "kiv_thread_int.h"
#include "ovlog.h"
#include "ovreply_head.h"

namespace {

// Task records never used are only address space; freed ones are reused first.
kiv_fresh_records<wtask_s> pool;
int pool_free = 0;
wtask_s_list_head free_list = TAILQ_HEAD_INITIALIZER(free_list);

void spin_lock(ov_wthr_t *t) {
  aop_val_t expected = 0;
  while (!t->tlist_lock.compare_exchange_weak(expected, 1, std::memory_order_seq_cst)) {
    expected = 0;
    sched_yield();
  }
}

void spin_unlock(ov_wthr_t *t) { t->tlist_lock.store(0, std::memory_order_seq_cst); }

bool usable(const ov_wthr_t &t) { return t.gone.load(std::memory_order_acquire) == 0; }

// A task that cannot reach any thread comes back to the loop as a failure, so that its object is
// answered or closed instead of waiting for ever.
void fail_unreachable(wtask_s *task) {
  wtask_fail(task, -1, "worker thread is not running");
  wtask_orphan(task);
}

}  // namespace

// --- Pool ---

// Records are plain bytes: a fresh one is usable as the zeros it reads as.
static_assert(std::is_trivially_default_constructible_v<wtask_s> && std::is_trivially_destructible_v<wtask_s>);

int wtask_pool_init(int count) {
  if (!pool.open(count)) return -1;
  TAILQ_INIT(&free_list);
  pool_free = count;
  return 0;
}

void wtask_pool_fini() {
  pool.close();
  pool_free = 0;
  TAILQ_INIT(&free_list);
}

wtask_s *wtask_get_descriptor() {
  wtask_s *task = TAILQ_FIRST(&free_list);
  if (task != nullptr)
    TAILQ_REMOVE(&free_list, task, tlist_entry);
  else if ((task = pool.take()) == nullptr)
    return nullptr;
  pool_free--;
  memset(static_cast<void *>(task), 0, sizeof(*task));
  return task;
}

void wtask_free_descriptor(wtask_s *task) {
  if (task == nullptr) return;
  delete task->head;
  task->head = nullptr;
  // Records a helper thread made for itself come from the heap; only pool records go back.
  if (!pool.holds(task)) return;
  TAILQ_INSERT_TAIL(&free_list, task, tlist_entry);
  pool_free++;
}

int wtask_pool_free_count() { return pool_free; }

// --- Task lists ---

bool wthr_append(ov_wthr_t *t, wtask_s *task) {
  spin_lock(t);
  const bool open = usable(*t);
  if (open) {
    TAILQ_INSERT_TAIL(&t->tlist_head, task, tlist_entry);
    t->reqs.fetch_add(1, std::memory_order_seq_cst);
  }
  spin_unlock(t);
  return open;
}

wtask_s *wthr_take(ov_wthr_t *t) {
  spin_lock(t);
  wtask_s *task = TAILQ_FIRST(&t->tlist_head);
  if (task != nullptr) {
    TAILQ_REMOVE(&t->tlist_head, task, tlist_entry);
    t->reqs.fetch_sub(1, std::memory_order_seq_cst);
  }
  spin_unlock(t);
  return task;
}

void wthr_abandon(ov_wthr_t *t) {
  wtask_s_list_head left = TAILQ_HEAD_INITIALIZER(left);
  spin_lock(t);
  t->gone.store(1, std::memory_order_release);
  TAILQ_CONCAT(&left, &t->tlist_head, tlist_entry);
  t->reqs.store(0, std::memory_order_seq_cst);
  spin_unlock(t);
  while (wtask_s *task = TAILQ_FIRST(&left)) {
    TAILQ_REMOVE(&left, task, tlist_entry);
    fail_unreachable(task);
  }
}

// --- Sleep and wake-up ---

void wthr_signal(ov_wthr_t *t, int bits) {
  {
    std::lock_guard<std::mutex> lk(t->mon.lock);
    t->mon.bits |= bits;
  }
  t->mon.cond.notify_one();
}

int wthr_wait(ov_wthr_t *t) {
  std::unique_lock<std::mutex> lk(t->mon.lock);
  t->mon.cond.wait(lk, [t] { return (t->mon.bits & (WTHR_MON_WORK | WTHR_MON_STOP)) != 0; });
  const int found = t->mon.bits;
  t->mon.bits = 0;
  return (found & WTHR_MON_STOP) != 0 ? 1 : 0;
}

// --- Submission ---

int wtask_choose_worker() {
  const int W = ov_vars != nullptr ? ov_vars->worker_thrs : 0;
  if (W <= 0) return 0;
  if (wtask_schedule == 1) {
    // FA: the first idle worker at once; else the first whose load is below every load seen
    // before it, starting from the bound; with no load below the bound, the first live worker.
    int chosen = 0;
    int first_live = 0;
    uint32_t best = WTASK_FA_LOAD_BOUND;
    for (int w = 1; w <= W; w++) {
      if (!usable(ov_vars->wthrs[w])) continue;
      if (first_live == 0) first_live = w;
      const uint32_t load = wtask_row_load(w);
      if (load == 0) return w;
      if (load < best) {
        best = load;
        chosen = w;
      }
    }
    return chosen != 0 ? chosen : first_live;
  }
  // RR: the cursor, wrapping from W back to 1, passing over workers that have ended.
  for (int tries = 0; tries < W; tries++) {
    const int w = ov_vars->next_wschedule;
    ov_vars->next_wschedule = w >= W ? 1 : w + 1;
    if (usable(ov_vars->wthrs[w])) return w;
  }
  return 0;
}

int wtask_submit_request(wtask_s *task) {
  ov_wthr_t *t = nullptr;
  if (task->type & WTASK_SENDFILE) {
    t = ov_vars != nullptr ? ov_vars->sendfile_thrs_head : nullptr;
    if (t == nullptr) {
      wtask_free_descriptor(task);
      return -1;
    }
    ov_vars->sendfile_thrs_head = t->next;
    t->next = nullptr;
    ready_sendfile_threads--;
    t->status = 2;
    t->task = task;
    wtask_row_add(t->wid, &kivthread_stat_t::tcount);
    wthr_signal(t, WTHR_MON_WORK);
    return 0;
  }
  if (ov_vars == nullptr) {
    fail_unreachable(task);
    return 0;
  }
  if (task->type & WTASK_DNS) {
    t = ov_vars->ttldnsresolve_thrs_head;
  } else {
    int wid = task->wid;
    // A thread that was asked for but has ended hands its work to the scheduler's choice.
    if (wid <= 0 || wid > ov_vars->worker_thrs || !usable(ov_vars->wthrs[wid])) wid = wtask_choose_worker();
    t = wid > 0 ? &ov_vars->wthrs[wid] : nullptr;
  }
  if (t == nullptr || !wthr_append(t, task)) {
    fail_unreachable(task);
    return 0;
  }
  wtask_row_add(t->wid, &kivthread_stat_t::tcount);
  wthr_signal(t, WTHR_MON_WORK);
  return 0;
}

void wtask_sendfile_thread_idle(int wid) {
  if (ov_vars == nullptr || wid < ov_vars->sendfile_wid || wid >= ov_vars->sendfile_wid + ov_vars->sendfile_thrs) return;
  ov_wthr_t *t = &ov_vars->wthrs[wid];
  if (!usable(*t)) return;
  t->next = ov_vars->sendfile_thrs_head;
  ov_vars->sendfile_thrs_head = t;
  t->status = 1;
  ready_sendfile_threads++;
}
