#pragma once
// The handler's event loop: a fixed pool of event records over one level-triggered epoll
// instance, interest changes batched once per turn (read interest dropped lazily), injected
// reads for data already buffered,
// and a timing wheel of one-second slots for every timer of the process.
//
// Everything here belongs to the event-loop thread.

#include <sys/epoll.h>
#include <sys/queue.h>
#include <sys/time.h>

#include <cstdint>
#include <ctime>

struct ovev;
struct ovev_timeout;
typedef void (*ovev_read_callback_t)(ovev *ev, void *arg);
typedef void (*ovev_write_callback_t)(ovev *ev, void *arg);
typedef void (*ovev_timeout_callback_t)(ovev_timeout *to, void *arg);

enum {
  OVEV_POOL_SIZE = 65536,      // event records, allocated once
  OVEV_TIMER_POOL_SIZE = 65536,
  OVEV_EPOLL_EVENTS = 16384,   // ready events taken per wait
  OVEV_FD_SETSIZE = 16384,     // descriptors the tables accept
  OVEV_WHEEL_SLOTS = 28800,    // one per second, eight hours
  OVEV_LIVE = 7,
  OVEV_READ = 1,               // interest bits of events and os_events
  OVEV_WRITE = 2,
  OVEV_FREE_FD_CLOSED = 1,     // ovev_free flag: the owner closes the descriptor itself
};

// A link of a list of event records by number in the pool (number + 1; 0 ends the list): half
// the bytes of two pointers, and the pool never moves.
struct ovev_link {
  uint32_t next, prev;
};
struct ovev_list_head {
  uint32_t first, last;
};
TAILQ_HEAD(ovev_timeout_list_head, ovev_timeout);

// The callbacks a record may name, by number (0 none). A handler has a few dozen distinct
// callbacks, so a byte names one where a pointer took eight.
enum { OVEV_CALLBACKS_MAX = 255 };

// One per descriptor the loop watches, so every idle connection holds one: the owner, the list
// links, the descriptor with epoll's mask, the state bits and the callbacks' numbers, for 40
// bytes in all. epoll's data is always the record itself, so only the mask is kept.
struct ovev {
  // The record's owner, passed to both callbacks: a descriptor has one owner, so its read and
  // its write are set with the same one (the last set names it).
  void *arg;
  ovev_link list_entry;  // free, change or to-be-freed list (one at a time)
  ovev_link injected_events_list_entry;
  int fd;                 // -1 once freed
  uint32_t ep_events;     // mask handed to epoll
  uint8_t os_events;      // interest registered in epoll
  uint8_t events;         // interest wanted by the owner
  uint8_t valid;          // OVEV_LIVE while live, 0 when free
  uint8_t injected_events;  // bit 0: a read is injected for the next pass
  uint8_t epoll_added : 1;  // 1 once added to epoll
  uint8_t on_change_list : 1;
  uint8_t on_write_event : 1;
  uint8_t on_clear_event : 1;  // 1 after ovev_clear_read until the next ovev_set_read
  uint8_t err_event : 1;       // 1 after EPOLLERR/EPOLLHUP on a record without read interest
  uint8_t read_kept : 1;       // 1 while epoll keeps read interest the owner dropped (taken out at
                               // its first event, so a pause between two requests costs no epoll call)
  uint8_t awaits_answer : 1;   // 1 while its owner waits for a peer on this machine (ovev_expect_answer)
  uint8_t read_cb;   // the read callback's number, 0 none (ovev_read_callback)
  uint8_t write_cb;  // the write callback's number, 0 none
};
static_assert(sizeof(ovev) == 40, "an event record per connection: keep it small");

struct ovev_timeout_wheel_entry {
  ovev_timeout_list_head head;
};

struct ovev_timeout {
  ovev_timeout_wheel_entry *wheel_entry;  // slot it is linked into; null when not scheduled
  ovev_timeout_callback_t callback;
  void *callback_arg;
  unsigned seconds;                       // the delay last asked for
  TAILQ_ENTRY(ovev_timeout) list_entry;   // slot list or free list
};

// The process clock, refreshed right after every epoll wait; the logger and every time-out
// check read it.
extern time_t _current_time;
// Where the loop reads the time; tests replace it to drive the wheel.
extern time_t (*ovev_clock)();
// The wall clock when the current turn's events came (read once a turn, beside the process
// clock): requests of the turn are stamped with it, which the access log's durations measure
// from. Zero before the first turn; the loop thread's alone.
extern struct timeval ovev_turn_time;
// Set by a signal handler that wants the loop to return after an interrupted wait, so that the
// main loop can act on the signal outside the handler.
extern volatile int ovev_wakeup;

// The loop's turns so far, counted as each begins (before its injected reads): whatever a turn
// learnt holds for the events of that turn alone, since anything caused by what a turn did
// reaches the loop in a later one. Never 0 once the loop runs.
extern uint64_t ovev_turn;

extern int ovev_count;
extern int epoll_fd;
extern unsigned timing_wheel_current;
extern time_t timing_wheel_last_run_time;
extern int timing_wheel_time_broken;

// 0, or -1 (logged) when a pool or the epoll instance cannot be had.
int ovev_init();
// Releases both pools and the epoll instance; for tests and the end of the process.
void ovev_fini();

ovev *ovev_alloc(int fd);
int ovev_free(ovev *ev, int flags);
int ovev_set_read(ovev *ev, ovev_read_callback_t cb, void *arg);
// The callback a read event calls, null when none was set.
ovev_read_callback_t ovev_read_callback(const ovev *ev);
// A read callback already set is replaced by cb from the record's next event on; a record
// without one is left alone.
void ovev_replace_read(ovev *ev, ovev_read_callback_t cb);
int ovev_set_write(ovev *ev, ovev_write_callback_t cb, void *arg);
int ovev_clear_read(ovev *ev);
int ovev_clear_write(ovev *ev);
int ovev_clear_all(ovev *ev);
int ovev_inject_read_event(ovev *ev);
int get_on_write_event(const ovev *ev);
int get_on_clear_event(const ovev *ev);
int get_err_event(const ovev *ev);
int get_ovev_event(const ovev *ev);
// One turn: changes, injected reads, wait, dispatch, release, wheel. 0. after_event, when
// given, runs after each injected read and each dispatched event: what an event's callbacks left
// for the turn's end (an HTTP/2 connection's gathered replies) goes out before the next event's
// callbacks run, so that the other connections ready in the same turn do not delay it.
int ovev_run(void (*after_event)() = nullptr);

// The owner of ev has asked a peer on this machine (a back end behind the proxy) and waits for
// its answer on ev (on), or no longer does (off); freeing the record ends the wait as well.
// While such a record exists, a turn that would sleep first polls epoll without sleeping for at
// most ovev_answer_spin_ns: an answer that comes within it finds the handler awake, sparing the
// peer the wake-up of a sleeping handler (a scheduler round and an interrupt to our core). A poll
// that caught nothing stops the polling until an awaited answer has come, so a slow peer costs
// one such poll per answer at most; a load that waits for no such peer never polls.
void ovev_expect_answer(ovev *ev, bool on);
// Whether the next turn that finds nothing to do polls before it sleeps (the rule above).
bool ovev_answer_spin_due();
// The longest poll without sleeping, in nanoseconds.
extern long ovev_answer_spin_ns;
// Where the poll reads its time in nanoseconds (CLOCK_MONOTONIC); tests replace it.
extern long (*ovev_spin_clock)();
// The zero-time epoll waits the polls made so far; the loop's own count, for tests.
extern uint64_t ovev_spin_polls;

ovev_timeout *ovev_timeout_alloc();
void ovev_timeout_free(ovev_timeout *to);
int ovev_schedule_timeout(ovev_timeout *to, ovev_timeout_callback_t cb, void *arg, int seconds);
int ovev_cancel_timeout(ovev_timeout *to);
// The wheel step of a turn, run against _current_time.
void ovev_timing_wheel_run();
