// The event records, their interest changes and one turn of the loop.
#include "kiv_core_loop.h"

#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kiv_core_fresh.h"
#include "ovatomic.h"
#include "ovlog.h"
#include "ovmem.h"

time_t _current_time = 0;
time_t (*ovev_clock)() = []() { return time(nullptr); };
volatile int ovev_wakeup = 0;
uint64_t ovev_turn = 0;
struct timeval ovev_turn_time = {0, 0};
long ovev_answer_spin_ns = 50'000;
long (*ovev_spin_clock)() = []() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1'000'000'000L + t.tv_nsec;
};
uint64_t ovev_spin_polls = 0;
int ovev_count = 0;
int epoll_fd = -1;

namespace {

// Records a connection has never used are only address space: fresh ones are taken while few
// freed ones wait, so memory follows the most descriptors the handler held at once.
kiv_fresh_records<ovev> event_pool;
ovev_list_head free_events_list;
int free_events_count = 0;
// A freed record waits behind at least this many before it is handed out again, so a late event
// of its old descriptor finds a dead record rather than a new connection.
constexpr int kEventReuseDistance = 256;
ovev_list_head to_be_freed_events_list;
ovev_list_head change_events_list;
ovev_list_head injected_events_list;
epoll_event *epoll_events = nullptr;
// Live records whose owners wait for a peer on this machine, and whether the last poll before
// sleeping ran out with nothing (the polling then waits for an awaited answer to come).
int awaiting_answers = 0;
bool spin_caught_nothing = false;

constexpr int DUMP_PER_TEXT_LINE = 20;
constexpr int DUMP_PER_LOG_LINE = 1024;

bool live(const ovev *ev) { return ev != nullptr && ev->valid == OVEV_LIVE; }

// The callbacks records name by number: entry 0 is none. Read and write callbacks share the
// table (they have one type). A callback is numbered the first time it is set and keeps its
// number for the process's life; the last one looked up is remembered, since an owner sets the
// same callback again and again.
static_assert(OVEV_CALLBACKS_MAX <= UINT8_MAX, "a record names a callback in a byte");
ovev_read_callback_t callbacks[OVEV_CALLBACKS_MAX + 1];
int callback_count = 1;
uint8_t last_callback_no = 0;

uint8_t callback_no(ovev_read_callback_t cb) {
  if (cb == nullptr) return 0;
  if (callbacks[last_callback_no] == cb) return last_callback_no;
  int n = 1;
  while (n < callback_count && callbacks[n] != cb) n++;
  if (n == callback_count) {
    // The program's own functions are the only callbacks: running out is a build that grew
    // past the table, never something a peer can cause.
    if (callback_count > OVEV_CALLBACKS_MAX) {
      ovlog(OVLOGGER_KIV, OVLOG_FATAL, "Internal error. More than %d event callbacks. %s", OVEV_CALLBACKS_MAX,
            OVLOG_POS);
      abort();
    }
    callbacks[callback_count++] = cb;
  }
  last_callback_no = static_cast<uint8_t>(n);
  return last_callback_no;
}
ovev_read_callback_t callback_of(uint8_t no) { return callbacks[no]; }

// The lists of records, linked by number (ovev_link) through one of a record's two links.
using link_of = ovev_link ovev::*;
constexpr link_of kList = &ovev::list_entry;
constexpr link_of kInjected = &ovev::injected_events_list_entry;
uint32_t number(const ovev *ev) { return static_cast<uint32_t>(ev - event_pool.base()) + 1; }
ovev *record(uint32_t n) { return n != 0 ? event_pool.base() + (n - 1) : nullptr; }
ovev *list_first(const ovev_list_head &h) { return record(h.first); }
bool list_empty(const ovev_list_head &h) { return h.first == 0; }
void list_init(ovev_list_head &h) { h.first = h.last = 0; }
// Links the record in at the list's tail, or at its head.
void list_insert(ovev_list_head &h, ovev *ev, link_of l, bool at_head) {
  const uint32_t n = number(ev);
  uint32_t &end = at_head ? h.first : h.last;
  ovev_link &k = ev->*l;
  (at_head ? k.next : k.prev) = end;
  (at_head ? k.prev : k.next) = 0;
  if (end != 0) {
    ovev_link &o = record(end)->*l;
    (at_head ? o.prev : o.next) = n;
  } else {
    (at_head ? h.last : h.first) = n;
  }
  end = n;
}
void list_insert_tail(ovev_list_head &h, ovev *ev, link_of l) { list_insert(h, ev, l, false); }
void list_insert_head(ovev_list_head &h, ovev *ev, link_of l) { list_insert(h, ev, l, true); }
void list_remove(ovev_list_head &h, ovev *ev, link_of l) {
  const ovev_link k = ev->*l;
  if (k.next != 0)
    (record(k.next)->*l).prev = k.prev;
  else
    h.last = k.prev;
  if (k.prev != 0)
    (record(k.prev)->*l).next = k.next;
  else
    h.first = k.next;
  ev->*l = ovev_link{};
}

void log_ctl_failure(const ovev *ev, int op, const char *pos) {
  if (ev->fd < 0)
    ovlog_errno(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00396] epoll_ctl failed. op=0x%x, events=0x%x, fd=%d %s", op,
                ev->ep_events, ev->fd, pos);
  else
    ovlog_errno(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00537] epoll_ctl failed. op=0x%x, events=0x%x, fd=%d (invalid fd) %s",
                op, ev->ep_events, ev->fd, pos);
}

// Queues the record for the next turn's epoll call when the wanted interest now differs.
void want(ovev *ev, int events) {
  if (ev->events == events) return;
  ev->events = events;
  if (!ev->on_change_list) {
    ev->on_change_list = 1;
    list_insert_tail(change_events_list, ev, kList);
  }
}

void take_off_injected(ovev *ev) {
  if (ev->injected_events & 1) {
    list_remove(injected_events_list, ev, kInjected);
    ev->injected_events &= ~1;
  }
}

uint32_t epoll_mask(int events) {
  return ((events & OVEV_READ) != 0 ? EPOLLIN : 0u) | ((events & OVEV_WRITE) != 0 ? EPOLLOUT : 0u);
}

// The record's epoll_ctl: its mask, with the record itself as epoll's data.
int ctl(ovev *ev, int op) {
  epoll_event e{};
  e.events = ev->ep_events;
  e.data.ptr = ev;
  return epoll_ctl(epoll_fd, op, ev->fd, &e);
}

// Sets epoll's interest to `events`; false when epoll refused it.
bool register_interest(ovev *ev, int events) {
  ev->ep_events = epoll_mask(events);
  const int op = ev->epoll_added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (ctl(ev, op) < 0) {
    log_ctl_failure(ev, op, OVLOG_POS);
    return false;
  }
  if (op == EPOLL_CTL_ADD) ev->epoll_added = 1;
  return true;
}

void apply_changes() {
  ovev *ev;
  while ((ev = list_first(change_events_list)) != nullptr) {
    list_remove(change_events_list, ev, kList);
    ev->on_change_list = 0;
    int target = ev->events;
    // A connection paused between a request and its reply is mostly armed again before the
    // peer sends anything: epoll keeps the read interest until an event shows it is unwanted.
    if (ev->epoll_added && (ev->os_events & OVEV_READ) != 0 && (target & OVEV_READ) == 0 &&
        ((target ^ ev->os_events) & OVEV_WRITE) == 0) {
      ev->read_kept = 1;
      continue;
    }
    ev->read_kept = 0;
    if (ev->epoll_added && target == ev->os_events) continue;
    // A refused change is not retried: the owner's next change tries again.
    register_interest(ev, target);
    ev->os_events = target;
  }
}

bool can_read(const ovev *ev) { return live(ev) && ev->fd >= 0 && ev->read_cb != 0; }

void run_injected(void (*after_event)()) {
  ovev *ev;
  while ((ev = list_first(injected_events_list)) != nullptr) {
    list_remove(injected_events_list, ev, kInjected);
    ev->injected_events &= ~1;
    if (!can_read(ev) || !(ev->events & OVEV_READ)) continue;
    callback_of(ev->read_cb)(ev, ev->arg);
    if (after_event != nullptr) after_event();
  }
}

void dispatch_one(ovev *ev, uint32_t mask) {
  if (live(ev) && ev->awaits_answer) spin_caught_nothing = false;
  if ((mask & ~EPOLLOUT) != 0 && can_read(ev)) {
    if (ev->events & OVEV_READ) {
      take_off_injected(ev);
    } else if (mask & (EPOLLERR | EPOLLHUP)) {
      ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00480] EPOLLERR or EPOLLHUP event occurred. fd=%d, epoll_event=0x%x ",
            ev->fd, mask);
      ev->err_event = 1;
      ev->read_kept = 0;
      ev->ep_events = 0;
      if (ctl(ev, EPOLL_CTL_DEL) < 0) log_ctl_failure(ev, EPOLL_CTL_DEL, OVLOG_POS);
    } else if (ev->read_kept) {
      // Bytes for an owner that stopped reading in an earlier turn: the interest it dropped
      // goes now and the bytes wait for it, as if the interest had gone at once.
      ev->read_kept = 0;
      ev->os_events &= ~OVEV_READ;
      register_interest(ev, ev->os_events);
      mask &= EPOLLOUT;
    }
    if (mask & ~EPOLLOUT) callback_of(ev->read_cb)(ev, ev->arg);
  }
  // The read callback may have released the record: look again.
  if ((mask & EPOLLOUT) && live(ev) && ev->fd >= 0 && (ev->events & OVEV_WRITE) && ev->write_cb != 0)
    callback_of(ev->write_cb)(ev, ev->arg);
}

void dump_table(int fd) {
  ovlog(OVLOGGER_KIV, OVLOG_FATAL,
        "[KIV-00428] Failed to add new connection(fd=%d) to the fd event table. TAILQ_FIRST returned NULL in "
        "OVEV_ALLOC(). This is an unexpected error. Must restart KIV. ",
        fd);
  if (!ovlog_level_enabled(OVLOG_WARN)) return;
  // 1,024 records of "%4d_%d " (at most 13 bytes each) and a newline per 20.
  static char text[DUMP_PER_LOG_LINE * 14 + DUMP_PER_LOG_LINE / DUMP_PER_TEXT_LINE + 16];
  const ovev *events_array = event_pool.base();
  for (int first = 0; first < event_pool.taken(); first += DUMP_PER_LOG_LINE) {
    int len = 0;
    for (int i = first; i < first + DUMP_PER_LOG_LINE && i < event_pool.taken(); i++) {
      len += snprintf(text + len, sizeof(text) - len, "%4d_%d ", events_array[i].fd, events_array[i].valid);
      if ((i + 1) % DUMP_PER_TEXT_LINE == 0) text[len++] = '\n';
    }
    text[len] = '\0';
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00429] Dump[event_array(ovev_count=%d) - %d] fd_valid\n%s ", ovev_count,
          first, text);
  }
}

// Polls epoll without sleeping until events come, the time runs out or the loop must not sleep
// at all (a signal asked it to return, or a new second began and the wheel's timers are due: then
// *timeout becomes 0). The events, 0, or -1 as epoll_wait gives it.
int spin_before_sleep(int *timeout) {
  const long from = ovev_spin_clock();
  for (;;) {
    const int n = epoll_wait(epoll_fd, epoll_events, OVEV_EPOLL_EVENTS, 0);
    ovev_spin_polls++;
    if (n != 0) return n;
    if (ovev_wakeup || ovev_clock() != _current_time) {
      *timeout = 0;
      return 0;
    }
    if (ovev_spin_clock() - from >= ovev_answer_spin_ns) {
      spin_caught_nothing = true;
      return 0;
    }
  }
}

}  // namespace

int ovev_timers_init();
void ovev_timers_fini();

int ovev_init() {
  if (!event_pool.open(OVEV_POOL_SIZE)) {
    printf("ovev_init: failed to allocate events\n");
    return -1;
  }
  list_init(free_events_list);
  free_events_count = 0;
  list_init(to_be_freed_events_list);
  list_init(change_events_list);
  list_init(injected_events_list);
  ovev_count = 0;
  awaiting_answers = 0;
  spin_caught_nothing = false;
  if (ovev_timers_init() < 0) {
    printf("ovev_init: failed to allocate timeouts\n");
    ovev_fini();
    return -1;
  }
  epoll_events = static_cast<epoll_event *>(OVMEM_ALLOC(sizeof(epoll_event) * OVEV_EPOLL_EVENTS, "epoll", OVMEM_INIT));
  epoll_fd = epoll_create(OVEV_FD_SETSIZE);
  if (epoll_events == nullptr || epoll_fd < 0) {
    ovlog_errno(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00395] Failed to initialize epoll (epoll_create). ");
    ovev_fini();
    return -1;
  }
  return 0;
}

void ovev_fini() {
  if (epoll_fd >= 0) close(epoll_fd);
  epoll_fd = -1;
  OVMEM_FREE(epoll_events);
  epoll_events = nullptr;
  event_pool.close();
  list_init(free_events_list);
  free_events_count = 0;
  ovev_count = 0;
  awaiting_answers = 0;
  ovev_timers_fini();
}

ovev *ovev_alloc(int fd) {
  if (event_pool.base() == nullptr) return nullptr;
  ovev *ev = free_events_count < kEventReuseDistance ? event_pool.take() : nullptr;
  if (ev == nullptr && (ev = list_first(free_events_list)) != nullptr) {
    list_remove(free_events_list, ev, kList);
    free_events_count--;
  }
  if (ev == nullptr) {
    dump_table(fd);
    return nullptr;
  }
  memset(ev, 0, sizeof(*ev));
  ev->fd = fd;
  ev->valid = OVEV_LIVE;
  ovev_count++;
  return ev;
}

int ovev_free(ovev *ev, int flags) {
  if (!live(ev)) return -1;
  ovev_count--;
  ovev_expect_answer(ev, false);
  ovev_clear_all(ev);
  take_off_injected(ev);
  if (ev->on_change_list) {
    list_remove(change_events_list, ev, kList);
    ev->on_change_list = 0;
    ev->os_events = 0;
  }
  // A record that epoll still knows is removed unless the owner's close does it. Read interest
  // kept past its owner's wish goes in any case: a descriptor shared with another process
  // stays in epoll after this process closes it.
  if ((!(flags & OVEV_FREE_FD_CLOSED) || ev->read_kept) && ev->epoll_added) {
    ev->ep_events = 0;
    if (ctl(ev, EPOLL_CTL_DEL) < 0) log_ctl_failure(ev, EPOLL_CTL_DEL, OVLOG_POS);
    ev->epoll_added = 0;
  }
  ev->fd = -1;
  ev->valid = 0;
  // Parked until the end of the pass: a pointer epoll handed out in this pass must never meet
  // a record that has been given to someone else.
  list_insert_head(to_be_freed_events_list, ev, kList);
  return 0;
}

int ovev_set_read(ovev *ev, ovev_read_callback_t cb, void *arg) {
  if (!live(ev)) return -1;
  want(ev, ev->events | OVEV_READ);
  ev->on_clear_event = 0;
  // One owner a descriptor: a read set for another than the write waiting would misroute it.
  assert(!(ev->events & OVEV_WRITE) || ev->arg == arg);
  ev->read_cb = callback_no(cb);
  ev->arg = arg;
  return 0;
}

ovev_read_callback_t ovev_read_callback(const ovev *ev) { return ev != nullptr ? callback_of(ev->read_cb) : nullptr; }

void ovev_replace_read(ovev *ev, ovev_read_callback_t cb) {
  if (ev != nullptr && ev->read_cb != 0) ev->read_cb = callback_no(cb);
}

int ovev_set_write(ovev *ev, ovev_write_callback_t cb, void *arg) {
  if (!live(ev)) return -1;
  want(ev, ev->events | OVEV_WRITE);
  assert(!(ev->events & OVEV_READ) || ev->arg == arg);
  ev->write_cb = callback_no(cb);
  ev->arg = arg;
  ev->on_write_event = 1;
  return 0;
}

int ovev_clear_read(ovev *ev) {
  if (!live(ev)) return -1;
  want(ev, ev->events & ~OVEV_READ);
  ev->on_clear_event = 1;
  return 0;
}

int ovev_clear_write(ovev *ev) {
  if (!live(ev)) return -1;
  want(ev, ev->events & ~OVEV_WRITE);
  ev->on_write_event = 0;
  return 0;
}

int ovev_clear_all(ovev *ev) {
  if (!live(ev)) return -1;
  want(ev, 0);
  ev->on_write_event = 0;
  return 0;
}

int ovev_inject_read_event(ovev *ev) {
  if (ev == nullptr || (ev->injected_events & 1)) return 0;
  ev->injected_events |= 1;
  list_insert_tail(injected_events_list, ev, kInjected);
  return 0;
}

void ovev_expect_answer(ovev *ev, bool on) {
  if (!live(ev) || ev->awaits_answer == on) return;
  ev->awaits_answer = on;
  awaiting_answers += on ? 1 : -1;
}

bool ovev_answer_spin_due() {
  return awaiting_answers > 0 && !spin_caught_nothing && list_empty(injected_events_list) && !ovev_wakeup;
}

int get_on_write_event(const ovev *ev) { return ev != nullptr ? ev->on_write_event : 0; }
int get_on_clear_event(const ovev *ev) { return ev != nullptr ? ev->on_clear_event : 0; }
int get_err_event(const ovev *ev) { return ev != nullptr ? ev->err_event : 0; }
int get_ovev_event(const ovev *ev) { return ev != nullptr ? ev->events : 0; }

int ovev_run(void (*after_event)()) {
  ++ovev_turn;
  apply_changes();
  int n;
  for (;;) {
    const bool injected = !list_empty(injected_events_list);
    run_injected(after_event);
    int timeout = injected ? 0 : 1000;
    n = timeout != 0 && ovev_answer_spin_due() ? spin_before_sleep(&timeout) : 0;
    if (n == 0) n = epoll_wait(epoll_fd, epoll_events, OVEV_EPOLL_EVENTS, timeout);
    ov_relaxed_store(_current_time, ovev_clock());
    gettimeofday(&ovev_turn_time, nullptr);
    if (n >= 0) break;
    if (errno != EINTR) {
      ovlog_errno(OVLOGGER_KIV, OVLOG_FATAL,
                  "[KIV-00397] epoll_wait failed. This is an unrecoverable error. Terminating KIV... ");
      abort();
    }
    if (ovev_wakeup) return 0;
  }
  for (int i = 0; i < n; i++) {
    dispatch_one(static_cast<ovev *>(epoll_events[i].data.ptr), epoll_events[i].events);
    if (after_event != nullptr) after_event();
  }
  // Released records go to the tail: reused as late as possible.
  ovev *ev;
  while ((ev = list_first(to_be_freed_events_list)) != nullptr) {
    list_remove(to_be_freed_events_list, ev, kList);
    list_insert_tail(free_events_list, ev, kList);
    free_events_count++;
  }
  ovev_timing_wheel_run();
  return 0;
}
