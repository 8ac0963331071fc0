// The event loop: interest batching, injected reads, dispatch order, record reuse and errors.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv_core_loop.h"
#include "test_ovipc_util.h"

namespace {

struct Calls {
  int reads = 0;
  int writes = 0;
  int err_seen = 0;
  bool free_in_read = false;
  ovev *alloc_in_read = nullptr;  // what an allocation inside the read callback returned
  ovev *inject_other = nullptr;
};

void on_read(ovev *ev, void *arg) {
  auto *c = static_cast<Calls *>(arg);
  c->reads++;
  if (get_err_event(ev)) c->err_seen++;
  if (c->inject_other != nullptr) ovev_inject_read_event(c->inject_other);
  if (c->free_in_read) {
    ovev_free(ev, 0);
    c->alloc_in_read = ovev_alloc(999);
  }
}

void on_write(ovev *, void *arg) { static_cast<Calls *>(arg)->writes++; }

time_t fake_now = 1000;
time_t fake_clock() { return fake_now; }

class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_now = 1000;
    ovev_clock = fake_clock;
    ASSERT_EQ(ovev_init(), 0);
  }
  void TearDown() override { ovev_fini(); }

  // A record that is always readable keeps every wait short.
  void keep_awake() {
    awake_pair = std::make_unique<ovtest::SocketPair>();
    ASSERT_EQ(write(awake_pair->b, "x", 1), 1);
    ovev *ev = ovev_alloc(awake_pair->a);
    ovev_set_read(ev, on_read, &awake_calls);
  }
  // A record that read in an earlier turn and has stopped reading since.
  ovev *paused(ovtest::SocketPair &p, Calls &c) {
    keep_awake();
    ovev *ev = ovev_alloc(p.a);
    ovev_set_read(ev, on_read, &c);
    ovev_run();
    ovev_clear_read(ev);
    ovev_run();
    return ev;
  }
  std::unique_ptr<ovtest::SocketPair> awake_pair;
  Calls awake_calls;
};

TEST_F(Loop, ReadableAndWritableRecordGetsReadThenWrite) {
  ovtest::SocketPair p;
  ASSERT_EQ(write(p.b, "ab", 2), 2);
  Calls c;
  ovev *ev = ovev_alloc(p.a);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ovev_set_read(ev, on_read, &c), 0);
  EXPECT_EQ(ovev_set_write(ev, on_write, &c), 0);
  EXPECT_EQ(get_ovev_event(ev), OVEV_READ | OVEV_WRITE);
  ovev_run();
  EXPECT_EQ(c.reads, 1);
  EXPECT_EQ(c.writes, 1);
  EXPECT_EQ(_current_time, 1000) << "the clock is read after the wait";
  ovev_free(ev, 0);
}

// Each turn reads the wall clock once, after its wait: the requests of the turn are stamped
// with it, so it must be the moment the events came, not one from an earlier turn.
TEST_F(Loop, TurnTimeIsTheWallClockAfterTheWait) {
  keep_awake();
  for (int turn = 0; turn < 2; turn++) {
    ovev_turn_time = {0, 0};
    timeval before, after;
    gettimeofday(&before, nullptr);
    ovev_run();
    gettimeofday(&after, nullptr);
    const auto us = [](const timeval &t) { return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec; };
    EXPECT_GE(us(ovev_turn_time), us(before)) << turn;
    EXPECT_LE(us(ovev_turn_time), us(after)) << turn;
  }
}

TEST_F(Loop, RecordFreedInItsReadCallbackGetsNoWriteAndIsNotReusedInThePass) {
  ovtest::SocketPair p;
  ASSERT_EQ(write(p.b, "ab", 2), 2);
  Calls c;
  c.free_in_read = true;
  ovev *ev = ovev_alloc(p.a);
  ovev_set_read(ev, on_read, &c);
  ovev_set_write(ev, on_write, &c);
  const int live_before = ovev_count;
  ovev_run();
  EXPECT_EQ(c.reads, 1);
  EXPECT_EQ(c.writes, 0) << "a record released by its read callback must not see its write callback";
  ASSERT_NE(c.alloc_in_read, nullptr);
  EXPECT_NE(c.alloc_in_read, ev) << "a record released in this pass must not be handed out in the same pass";
  EXPECT_EQ(ev->fd, -1);
  EXPECT_EQ(ovev_count, live_before) << "one released, one taken";
  ovev_free(c.alloc_in_read, OVEV_FREE_FD_CLOSED);
}

TEST_F(Loop, EmptyPoolRefusesWithDumpAndReleasedRecordsReturnAfterThePass) {
  keep_awake();
  std::vector<ovev *> all;
  while (ovev_count < OVEV_POOL_SIZE) all.push_back(ovev_alloc(3));
  testing::internal::CaptureStdout();
  EXPECT_EQ(ovev_alloc(77), nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[KIV-00428] Failed to add new connection(fd=77)"), std::string::npos) << out.substr(0, 400);
  EXPECT_NE(out.find("[KIV-00429] Dump[event_array(ovev_count=65536) - 64512]"), std::string::npos)
      << "the whole table is dumped, 1,024 records a line";
  ovev *freed = all.back();
  ovev_free(freed, OVEV_FREE_FD_CLOSED);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ovev_alloc(78), nullptr) << "released records wait for the end of the pass";
  testing::internal::GetCapturedStdout();
  ovev_run();
  EXPECT_EQ(ovev_alloc(79), freed);
}

// Records are taken in order from a pool that is only written as it is used; a released record
// comes back only once enough others wait behind it, so a late event of its old descriptor never
// reaches the connection that took it next.
TEST_F(Loop, ReleasedRecordWaitsBehindOthersBeforeItIsReused) {
  keep_awake();
  ovev *first = ovev_alloc(3);
  ASSERT_NE(first, nullptr);
  ovev_free(first, OVEV_FREE_FD_CLOSED);
  ovev_run();
  std::vector<ovev *> taken;
  for (int i = 0; i < 300; i++) {
    ovev *ev = ovev_alloc(4);
    ASSERT_NE(ev, nullptr);
    EXPECT_NE(ev, first) << "record " << i << " reuses the record just released";
    taken.push_back(ev);
  }
  for (ovev *ev : taken) ovev_free(ev, OVEV_FREE_FD_CLOSED);
  ovev_run();
  // 301 released records now wait: the oldest of them is handed out first.
  EXPECT_EQ(ovev_alloc(5), first);
}

TEST_F(Loop, SetAndClearReadInOneTurnLeavesTheDescriptorRegisteredWithoutInterest) {
  keep_awake();
  ovtest::SocketPair p;
  ASSERT_EQ(write(p.b, "ab", 2), 2);
  Calls c;
  ovev *ev = ovev_alloc(p.a);
  ovev_set_read(ev, on_read, &c);
  ovev_clear_read(ev);
  EXPECT_EQ(get_on_clear_event(ev), 1);
  ovev_run();
  EXPECT_EQ(ev->epoll_added, 1) << "the first change is an add, even with an empty mask";
  EXPECT_EQ(ev->ep_events, 0u);
  EXPECT_EQ(ev->os_events, 0);
  EXPECT_EQ(c.reads, 0) << "no interest, no callback";
  EXPECT_EQ(ovev_set_read(ev, on_read, &c), 0);
  EXPECT_EQ(get_on_clear_event(ev), 0);
  ovev_run();
  EXPECT_EQ(c.reads, 1);
  ovev_free(ev, 0);
}

// Read interest dropped between a request and its reply stays in epoll until an event shows it
// unwanted: the bytes then wait, unread, for the owner to read again.
TEST_F(Loop, DroppedReadInterestStaysInEpollUntilBytesComeAndThenWaitsForTheOwner) {
  ovtest::SocketPair p;
  Calls c;
  ovev *ev = paused(p, c);
  EXPECT_EQ(ev->ep_events, static_cast<uint32_t>(EPOLLIN)) << "no epoll call for the pause";
  EXPECT_EQ(ev->read_kept, 1);
  ASSERT_EQ(write(p.b, "ab", 2), 2);
  ovev_run();
  EXPECT_EQ(c.reads, 0) << "an owner that stopped reading is not called for bytes";
  EXPECT_EQ(ev->ep_events, 0u) << "the first unwanted event takes the interest out";
  EXPECT_EQ(ev->read_kept, 0);
  ovev_run();
  EXPECT_EQ(c.reads, 0);
  ovev_set_read(ev, on_read, &c);
  ovev_run();
  EXPECT_EQ(c.reads, 1) << "the bytes are there once reading goes on";
  ovev_free(ev, 0);
}

TEST_F(Loop, ReadPausedAndResumedInLaterTurnsWithNoBytesBetweenKeepsTheRegistration) {
  ovtest::SocketPair p;
  Calls c;
  ovev *ev = paused(p, c);
  ovev_set_read(ev, on_read, &c);
  ovev_run();
  EXPECT_EQ(ev->read_kept, 0);
  EXPECT_EQ(ev->os_events, OVEV_READ);
  ASSERT_EQ(write(p.b, "ab", 2), 2);
  ovev_run();
  EXPECT_EQ(c.reads, 1);
  // A write change while read interest is kept registers the wish as it is.
  ovev_clear_read(ev);
  ovev_run();
  ovev_set_write(ev, on_write, &c);
  ovev_run();
  EXPECT_EQ(ev->ep_events, static_cast<uint32_t>(EPOLLOUT));
  EXPECT_EQ(ev->read_kept, 0);
  EXPECT_EQ(c.reads, 1) << "the unread bytes do not reach an owner that stopped reading";
  EXPECT_GE(c.writes, 1);
  ovev_free(ev, 0);
}

TEST_F(Loop, RecordFreedAsClosedByItsOwnerLeavesEpollWhenReadInterestWasKept) {
  ovtest::SocketPair p;
  Calls c;
  ovev *ev = paused(p, c);
  ASSERT_EQ(ev->read_kept, 1);
  // A descriptor another process still holds outlives this process's close in epoll.
  ovev_free(ev, OVEV_FREE_FD_CLOSED);
  epoll_event e{};
  EXPECT_EQ(epoll_ctl(epoll_fd, EPOLL_CTL_DEL, p.a, &e), -1);
  EXPECT_EQ(errno, ENOENT) << "the kept interest left epoll with the record";
}

TEST_F(Loop, InjectedAndReadableRunsTwice) {
  ovtest::SocketPair p;
  ASSERT_EQ(write(p.b, "ab", 2), 2);
  Calls c;
  ovev *ev = ovev_alloc(p.a);
  ovev_set_read(ev, on_read, &c);
  ovev_inject_read_event(ev);
  ovev_inject_read_event(ev);  // a second injection before it ran adds nothing
  ovev_run();
  EXPECT_EQ(c.reads, 2) << "once injected, once readable";
  ovev_free(ev, 0);
}

TEST_F(Loop, InjectionDuringTheInjectedStepRunsAtOnceAndDuringDispatchAtTheNextTurn) {
  ovtest::SocketPair p, q, r;
  Calls cp, cq, cr;
  ovev *ep = ovev_alloc(p.a);
  ovev *eq = ovev_alloc(q.a);  // never readable
  ovev *er = ovev_alloc(r.a);
  ovev_set_read(ep, on_read, &cp);
  ovev_set_read(eq, on_read, &cq);
  ovev_set_read(er, on_read, &cr);
  cp.inject_other = eq;
  ovev_inject_read_event(ep);
  ovev_run();
  EXPECT_EQ(cq.reads, 1) << "the injected list is read again after every callback";
  cp.inject_other = nullptr;
  ASSERT_EQ(write(p.b, "ab", 2), 2);
  cp.inject_other = er;
  ovev_run();
  EXPECT_EQ(cp.reads, 2);
  EXPECT_EQ(cr.reads, 0) << "injected during dispatch: waits for the next turn";
  cp.inject_other = nullptr;
  char drain[2];
  ASSERT_EQ(read(p.a, drain, 2), 2);
  ovev_run();  // runs the injected record and does not block in the wait
  EXPECT_EQ(cr.reads, 1);
  EXPECT_EQ(cp.reads, 2);
  for (ovev *e : {ep, eq, er}) ovev_free(e, 0);
}

// The handler writes what an event's callbacks gathered (an HTTP/2 connection's replies) in
// the function ovev_run calls after each event: it must run once after every injected read and
// every dispatched event (a read and a write of one record being one event), before the next
// event's callbacks, so that no reply waits for the other connections ready in the same turn.
std::vector<std::string> *event_log = nullptr;
void log_read(ovev *, void *arg) { event_log->push_back("read " + *static_cast<std::string *>(arg)); }
void log_write(ovev *, void *arg) { event_log->push_back("write " + *static_cast<std::string *>(arg)); }
void log_event_end() { event_log->push_back("end"); }

TEST_F(Loop, TheFunctionGivenRunsAfterEachInjectedReadAndEachDispatchedEvent) {
  std::vector<std::string> log;
  event_log = &log;
  ovtest::SocketPair p[3];
  std::string names[3] = {"a", "b", "c"};
  ovev *ev[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(write(p[i].b, "x", 1), 1);
    ev[i] = ovev_alloc(p[i].a);
    ASSERT_NE(ev[i], nullptr);
    ovev_set_read(ev[i], log_read, &names[i]);
  }
  ovev_set_write(ev[1], log_write, &names[1]);  // readable and writable: one event, one end
  ovev_run(log_event_end);
  ASSERT_EQ(log.size(), 7U) << ::testing::PrintToString(log);
  std::vector<std::string> seen;
  for (size_t i = 0; i + 1 < log.size(); i += 2) {
    const std::string &read_of = log[i];
    EXPECT_EQ(read_of.rfind("read ", 0), 0U) << "each event begins with its read: " << ::testing::PrintToString(log);
    if (read_of == "read b") {
      EXPECT_EQ(log[i + 1], "write b") << ::testing::PrintToString(log);
      ++i;
    }
    ASSERT_LT(i + 1, log.size());
    EXPECT_EQ(log[i + 1], "end") << "the function runs before the next event: " << ::testing::PrintToString(log);
    seen.push_back(read_of);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"read a", "read b", "read c"}));
  // An injected read is an event of its own, ended before the wait's events run.
  ovev_clear_write(ev[1]);
  char drain;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(read(p[i].a, &drain, 1), 1);
  ASSERT_EQ(write(p[2].b, "y", 1), 1);
  ovev_inject_read_event(ev[0]);
  log.clear();
  ovev_run(log_event_end);
  EXPECT_EQ(log, (std::vector<std::string>{"read a", "end", "read c", "end"}));
  // Without a function the turn runs as before.
  ASSERT_EQ(read(p[2].a, &drain, 1), 1);
  ovev_inject_read_event(ev[0]);
  log.clear();
  ovev_run();
  EXPECT_EQ(log, (std::vector<std::string>{"read a"}));
  for (ovev *e : ev) ovev_free(e, 0);
  event_log = nullptr;
}

// A record freed while it waits on the change list and on the injected list leaves both from
// wherever it stands: the others keep their changes and injections, and nothing reaches it.
TEST_F(Loop, RecordFreedAtAnyPlaceOfTheChangeAndInjectedListsLeavesTheOthersWhole) {
  for (int gone = 0; gone < 3; ++gone) {
    SCOPED_TRACE(gone);
    ovtest::SocketPair p[3];
    Calls c[3];
    ovev *ev[3];
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(write(p[i].b, "x", 1), 1);
      ev[i] = ovev_alloc(p[i].a);
      ASSERT_NE(ev[i], nullptr);
      ovev_set_read(ev[i], on_read, &c[i]);  // on the change list, in this order
      ovev_inject_read_event(ev[i]);         // and on the injected list
    }
    ovev_free(ev[gone], 0);
    ovev_run();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c[i].reads, i == gone ? 0 : 2) << i << ": once injected, once readable";
    // The lists hold the survivors only: a second turn changes and injects nothing more.
    char drain;
    for (int i = 0; i < 3; ++i) {
      if (i == gone) continue;
      ASSERT_EQ(read(p[i].a, &drain, 1), 1);
    }
    ovev_inject_read_event(ev[(gone + 1) % 3]);
    ovev_run();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c[i].reads, i == gone ? 0 : i == (gone + 1) % 3 ? 3 : 2) << i;
    for (int i = 0; i < 3; ++i) {
      if (i != gone) ovev_free(ev[i], 0);
    }
    ovev_run();  // the freed records join the free list
  }
}

TEST_F(Loop, InjectionOfARecordWithoutReadInterestIsDropped) {
  ovtest::SocketPair p;
  Calls c;
  ovev *ev = ovev_alloc(p.a);
  ovev_set_read(ev, on_read, &c);
  ovev_clear_read(ev);
  ovev_inject_read_event(ev);
  ovev_inject_read_event(nullptr);
  ovev_run();
  EXPECT_EQ(c.reads, 0);
  EXPECT_EQ(ev->injected_events, 0);
  ovev_free(ev, 0);
}

TEST_F(Loop, HangupWithoutReadInterestMarksTheErrorAndLeavesEpoll) {
  ovtest::SocketPair p;
  Calls c;
  ovev *ev = paused(p, c);
  p.close_b();
  ovev_run();
  EXPECT_EQ(c.reads, 1) << "the read callback is told of the hang-up";
  EXPECT_EQ(c.err_seen, 1);
  EXPECT_EQ(get_err_event(ev), 1);
  EXPECT_EQ(ev->epoll_added, 1) << "deleted from epoll but still marked added";
  // A later interest change cannot be applied (the descriptor left epoll) and changes nothing.
  ovev_set_read(ev, on_read, &c);
  ovev_run();
  EXPECT_EQ(c.reads, 1);
  ovev_free(ev, OVEV_FREE_FD_CLOSED);
}

// ---- Polling before sleeping while a peer's answer is awaited ----

// The poll's clock: each reading advances it by step; at_reading runs at every reading with its
// number (1 first), standing in for what happens meanwhile (an answer, a signal, a new second).
long spin_now = 0;
long spin_step = 0;
int spin_readings = 0;
std::function<void(int)> at_reading;
long fake_spin_clock() {
  spin_readings++;
  if (at_reading) at_reading(spin_readings);
  return spin_now += spin_step;
}

// Drains what came, so that a record is readable once.
void drain(ovev *ev, void *arg) {
  char b[64];
  while (recv(ev->fd, b, sizeof b, MSG_DONTWAIT) > 0) {
  }
  static_cast<Calls *>(arg)->reads++;
}

class LoopSpin : public Loop {
 protected:
  void SetUp() override {
    Loop::SetUp();
    saved_clock = ovev_spin_clock;
    saved_budget = ovev_answer_spin_ns;
    ovev_spin_clock = fake_spin_clock;
    ovev_answer_spin_ns = 50'000;
    spin_now = 0;
    spin_step = 10'000;
    spin_readings = 0;
    at_reading = nullptr;
    ovev_wakeup = 0;
    // As after an earlier turn's wait: a clock ahead of it would mean a new second, when the
    // loop must not poll.
    _current_time = fake_now;
  }
  void TearDown() override {
    at_reading = nullptr;
    ovev_spin_clock = saved_clock;
    ovev_answer_spin_ns = saved_budget;
    ovev_wakeup = 0;
    Loop::TearDown();
  }
  ovev *reading(ovtest::SocketPair &p, Calls &c) {
    ovev *ev = ovev_alloc(p.a);
    ovev_set_read(ev, drain, &c);
    return ev;
  }
  // One turn and the real time it took, in milliseconds.
  static long timed_turn() {
    const auto from = std::chrono::steady_clock::now();
    ovev_run();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count();
  }
  long (*saved_clock)() = nullptr;
  long saved_budget = 0;
};

TEST_F(LoopSpin, PollIsDueOnlyWhileALiveRecordAwaitsAnAnswerAndNothingElseIsPending) {
  ovtest::SocketPair p, q;
  Calls c;
  ovev *a = reading(p, c);
  ovev *b = reading(q, c);
  EXPECT_FALSE(ovev_answer_spin_due()) << "nothing awaited";
  ovev_expect_answer(a, true);
  EXPECT_TRUE(ovev_answer_spin_due());
  ovev_expect_answer(a, true);
  ovev_expect_answer(b, true);
  ovev_expect_answer(b, false);
  EXPECT_TRUE(ovev_answer_spin_due()) << "a still waits";
  ovev_inject_read_event(b);
  EXPECT_FALSE(ovev_answer_spin_due()) << "an injected read is work of this turn";
  ovev_run();
  ovev_wakeup = 1;
  EXPECT_FALSE(ovev_answer_spin_due()) << "a signal asked the loop to return";
  ovev_wakeup = 0;
  ovev_expect_answer(a, false);
  EXPECT_FALSE(ovev_answer_spin_due()) << "marked twice, cleared once: no longer awaited";
  ovev_expect_answer(a, true);
  ovev_free(a, 0);
  EXPECT_FALSE(ovev_answer_spin_due()) << "a released record awaits nothing";
  ovev_expect_answer(a, true);
  EXPECT_FALSE(ovev_answer_spin_due()) << "a dead record cannot be marked";
  ovev *again = ovev_alloc(p.a);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->awaits_answer, 0) << "a new record starts without the mark";
  EXPECT_FALSE(ovev_answer_spin_due());
  ovev_free(again, 0);
  ovev_free(b, 0);
}

TEST_F(LoopSpin, ATurnWithoutAnAwaitedAnswerNeverPolls) {
  ovtest::SocketPair p;
  Calls c;
  ovev *ev = reading(p, c);
  ASSERT_EQ(write(p.b, "x", 1), 1);
  const uint64_t polls = ovev_spin_polls;
  ovev_run();
  EXPECT_EQ(c.reads, 1);
  EXPECT_EQ(ovev_spin_polls, polls);
  EXPECT_EQ(spin_readings, 0);
  ovev_free(ev, 0);
}

TEST_F(LoopSpin, AnAnswerWithinTheBudgetIsTakenByThePollWithoutSleeping) {
  ovtest::SocketPair p;
  Calls c;
  ovev *ev = reading(p, c);
  ovev_expect_answer(ev, true);
  at_reading = [&](int n) {
    if (n == 3) {
      ASSERT_EQ(write(p.b, "x", 1), 1);
    }
  };
  const uint64_t polls = ovev_spin_polls;
  EXPECT_LT(timed_turn(), 500);
  EXPECT_EQ(c.reads, 1);
  EXPECT_EQ(ovev_spin_polls - polls, 3u) << "polled until the answer came, and no longer";
  EXPECT_TRUE(ovev_answer_spin_due()) << "a poll that caught its answer goes on being used";
  ovev_free(ev, 0);
}

TEST_F(LoopSpin, PollIsBoundedAndOneThatRanOutWaitsForAnAwaitedAnswer) {
  // Whoever wakes the sleeping wait that follows the poll that ran out; whether polling is due
  // after that turn.
  struct Case {
    const char *name;
    bool answer_wakes;
    bool due_after;
  } cases[] = {
      {"the awaited answer came in the sleep", true, true},
      {"another record woke the sleep", false, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    ovtest::SocketPair p, q;
    Calls c;
    ovev *awaited = reading(p, c);
    ovev *other = reading(q, c);
    ovev_expect_answer(awaited, true);
    spin_now = 0;
    spin_readings = 0;
    // The budget of 50 us is 5 steps; the byte comes as the poll gives up, so the wait after
    // it does not sleep.
    at_reading = [&](int n) {
      if (n == 6) {
        ASSERT_EQ(write(k.answer_wakes ? p.b : q.b, "x", 1), 1);
      }
    };
    const uint64_t polls = ovev_spin_polls;
    EXPECT_LT(timed_turn(), 500);
    EXPECT_EQ(ovev_spin_polls - polls, 5u) << "the poll stops at its budget";
    EXPECT_EQ(c.reads, 1);
    EXPECT_EQ(ovev_answer_spin_due(), k.due_after);
    if (!k.due_after) {
      at_reading = nullptr;
      ASSERT_EQ(write(q.b, "x", 1), 1);
      const uint64_t before = ovev_spin_polls;
      ovev_run();
      EXPECT_EQ(ovev_spin_polls, before) << "no poll until an awaited answer came";
      ASSERT_EQ(write(p.b, "x", 1), 1);
      ovev_run();
      EXPECT_TRUE(ovev_answer_spin_due()) << "the awaited answer allows polling again";
    }
    ovev_free(awaited, 0);
    ovev_free(other, 0);
  }
}

TEST_F(LoopSpin, PollNeverDelaysASignalOrATimer) {
  struct Fire {
    int count = 0;
  };
  static Fire fire;
  fire = Fire{};
  struct Case {
    const char *name;
    bool signal;  // else a new second begins while polling, and a timer is due in it
  } cases[] = {{"a signal asks the loop to return", true}, {"a timer falls due", false}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    ovtest::SocketPair p, first;
    Calls c;
    // A first turn that does not sleep sets the wheel's time.
    ovev *f = reading(first, c);
    ASSERT_EQ(write(first.b, "x", 1), 1);
    ovev_run();
    ovev_free(f, 0);
    ovev_timeout *to = ovev_timeout_alloc();
    ASSERT_NE(to, nullptr);
    fire.count = 0;
    ovev_schedule_timeout(to, [](ovev_timeout *, void *) { fire.count++; }, nullptr, 1);
    ovev *ev = reading(p, c);
    ovev_expect_answer(ev, true);
    spin_readings = 0;
    at_reading = [&](int n) {
      if (n != 3) return;
      if (k.signal)
        ovev_wakeup = 1;
      else
        fake_now++;
    };
    const uint64_t polls = ovev_spin_polls;
    EXPECT_LT(timed_turn(), 500) << "the loop went to sleep after the poll";
    EXPECT_LE(ovev_spin_polls - polls, 3u);
    EXPECT_EQ(fire.count, k.signal ? 0 : 1);
    at_reading = nullptr;
    ovev_wakeup = 0;
    ovev_cancel_timeout(to);
    ovev_timeout_free(to);
    ovev_free(ev, 0);
  }
}

TEST_F(Loop, CallsOnNullOrDeadRecordsFail) {
  Calls c;
  EXPECT_EQ(ovev_set_read(nullptr, on_read, &c), -1);
  EXPECT_EQ(ovev_set_write(nullptr, on_write, &c), -1);
  EXPECT_EQ(ovev_clear_read(nullptr), -1);
  EXPECT_EQ(ovev_clear_write(nullptr), -1);
  EXPECT_EQ(ovev_clear_all(nullptr), -1);
  EXPECT_EQ(ovev_free(nullptr, 0), -1);
  ovev *ev = ovev_alloc(5);
  EXPECT_EQ(ovev_free(ev, OVEV_FREE_FD_CLOSED), 0);
  EXPECT_EQ(ovev_free(ev, 0), -1) << "double release";
  EXPECT_EQ(ovev_set_read(ev, on_read, &c), -1);
  EXPECT_EQ(get_err_event(nullptr), 0);
  EXPECT_EQ(get_ovev_event(nullptr), 0);
}

}  // namespace

namespace {

// Distinct callbacks that say which of them ran, for the records that name callbacks by number.
std::vector<std::string> ran;
template <int N>
void tagged(ovev *, void *arg) {
  ran.push_back(std::to_string(N) + (arg != nullptr ? static_cast<const char *>(arg) : ""));
}

}  // namespace

// Records naming many callbacks, read and write ones mixed and one set again with another,
// each run exactly the callback last set for it.
TEST_F(Loop, EachRecordRunsTheCallbacksLastSetForIt) {
  ran.clear();
  static const ovev_read_callback_t kinds[] = {tagged<0>, tagged<1>, tagged<2>, tagged<3>, tagged<4>, tagged<5>};
  constexpr int kPairs = 6;
  ovtest::SocketPair pairs[kPairs];
  ovev *evs[kPairs];
  static const char *const names[kPairs] = {"a", "b", "c", "d", "e", "f"};
  for (int i = 0; i < kPairs; i++) {
    ASSERT_EQ(write(pairs[i].b, "x", 1), 1);
    evs[i] = ovev_alloc(pairs[i].a);
    ASSERT_NE(evs[i], nullptr);
    // Record i reads with callback i and writes with the one after it.
    ASSERT_EQ(ovev_set_read(evs[i], kinds[i], const_cast<char *>(names[i])), 0);
    ASSERT_EQ(ovev_set_write(evs[i], kinds[(i + 1) % kPairs], const_cast<char *>(names[i])), 0);
    EXPECT_EQ(ovev_read_callback(evs[i]), kinds[i]);
  }
  // The last record reads with the first callback from now on; a record without a read set
  // keeps having none.
  ovev_replace_read(evs[kPairs - 1], kinds[0]);
  ovev *bare = ovev_alloc(999);
  ASSERT_NE(bare, nullptr);
  ovev_replace_read(bare, kinds[2]);
  EXPECT_EQ(ovev_read_callback(bare), nullptr);
  ovev_run();
  std::vector<std::string> sorted = ran;
  std::sort(sorted.begin(), sorted.end());
  // Reads 0a 1b 2c 3d 4e 0f, writes 1a 2b 3c 4d 5e 0f.
  EXPECT_EQ(sorted, (std::vector<std::string>{"0a", "0f", "0f", "1a", "1b", "2b", "2c", "3c", "3d", "4d", "4e", "5e"}));
  for (ovev *ev : evs) ovev_free(ev, 0);
  ovev_free(bare, OVEV_FREE_FD_CLOSED);
}
