// The timing wheel: one slot per second for eight hours, a fixed pool of timers, and the
// catching up of the slots a turn owes to the clock.
#include <cstdlib>
#include <cstring>

#include "kiv_core_fresh.h"
#include "kiv_core_loop.h"
#include "ovlog.h"

unsigned timing_wheel_current = 0;
time_t timing_wheel_last_run_time = 0;
int timing_wheel_time_broken = 0;

namespace {

// Timer records never used are only address space; freed ones are reused first.
kiv_fresh_records<ovev_timeout> timeouts;
ovev_timeout_list_head free_timeouts_list;
// 28,800 slot heads: zeroed address space that a slot's first timer writes (a zero head reads as
// an empty list), so an idle handler does not hold the whole wheel.
ovev_timeout_wheel_entry *timing_wheel = nullptr;

void unlink(ovev_timeout *to) {
  if (to->wheel_entry == nullptr) return;
  TAILQ_REMOVE(&to->wheel_entry->head, to, list_entry);
  to->wheel_entry = nullptr;
}

void run_slot(ovev_timeout_wheel_entry *slot) {
  ovev_timeout *to;
  while ((to = TAILQ_FIRST(&slot->head)) != nullptr) {
    TAILQ_REMOVE(&slot->head, to, list_entry);
    to->wheel_entry = nullptr;
    to->callback(to, to->callback_arg);
  }
}

}  // namespace

int ovev_timers_init() {
  const bool pooled = timeouts.open(OVEV_TIMER_POOL_SIZE);
  std::free(timing_wheel);
  timing_wheel = static_cast<ovev_timeout_wheel_entry *>(std::calloc(OVEV_WHEEL_SLOTS, sizeof(ovev_timeout_wheel_entry)));
  if (!pooled || timing_wheel == nullptr) return -1;
  TAILQ_INIT(&free_timeouts_list);
  timing_wheel_current = 0;
  timing_wheel_last_run_time = 0;
  timing_wheel_time_broken = 0;
  return 0;
}

void ovev_timers_fini() {
  timeouts.close();
  TAILQ_INIT(&free_timeouts_list);
  std::free(timing_wheel);
  timing_wheel = nullptr;
}

ovev_timeout *ovev_timeout_alloc() {
  if (timeouts.base() == nullptr) return nullptr;
  ovev_timeout *to = TAILQ_FIRST(&free_timeouts_list);
  if (to != nullptr)
    TAILQ_REMOVE(&free_timeouts_list, to, list_entry);
  else if ((to = timeouts.take()) == nullptr)
    return nullptr;
  to->wheel_entry = nullptr;
  to->callback = nullptr;
  to->callback_arg = nullptr;
  to->seconds = 0;
  return to;
}

void ovev_timeout_free(ovev_timeout *to) {
  if (to == nullptr) return;
  unlink(to);
  TAILQ_INSERT_HEAD(&free_timeouts_list, to, list_entry);
}

int ovev_schedule_timeout(ovev_timeout *to, ovev_timeout_callback_t cb, void *arg, int seconds) {
  unlink(to);
  // The slot at distance 28,800 is the current one, which is not run again until a full turn
  // of the wheel: the longest delay is one slot short of it.
  if (seconds <= 0) seconds = 1;
  if (seconds > OVEV_WHEEL_SLOTS - 1) seconds = OVEV_WHEEL_SLOTS - 1;
  ovev_timeout_wheel_entry *slot = &timing_wheel[(timing_wheel_current + seconds) % OVEV_WHEEL_SLOTS];
  if (slot->head.tqh_last == nullptr) TAILQ_INIT(&slot->head);
  TAILQ_INSERT_TAIL(&slot->head, to, list_entry);
  to->wheel_entry = slot;
  to->callback = cb;
  to->callback_arg = arg;
  to->seconds = static_cast<unsigned>(seconds);
  return 0;
}

int ovev_cancel_timeout(ovev_timeout *to) {
  unlink(to);
  return 0;
}

void ovev_timing_wheel_run() {
  if (timing_wheel_last_run_time == 0) {
    timing_wheel_last_run_time = _current_time;
    return;
  }
  if (timing_wheel_last_run_time > _current_time) {
    if (timing_wheel_time_broken) return;
    timing_wheel_time_broken = 1;
    timing_wheel_last_run_time = _current_time;
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00427] Timing wheel last run time exceeds current time. System time may be changed. ");
    return;
  }
  timing_wheel_time_broken = 0;
  while (timing_wheel_last_run_time < _current_time) {
    timing_wheel_last_run_time++;
    timing_wheel_current = (timing_wheel_current + 1) % OVEV_WHEEL_SLOTS;
    run_slot(&timing_wheel[timing_wheel_current]);
  }
}
