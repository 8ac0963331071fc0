// The timing wheel against an injected clock: delays, rescheduling, clock jumps.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv_core_loop.h"

namespace {

// Timer callbacks get nothing but the timer and one pointer, so what they did is gathered in the
// one global below. SetUp replaces it with a fresh value, so no test sees another's firings.
struct Fired {
  std::vector<int> order;  // callback arguments in firing order
  int count = 0;
};
Fired fired;

void on_timer(ovev_timeout *, void *arg) {
  fired.count++;
  // The pointer carries a small integer and is never followed; a timer armed with nullptr is noted
  // as 0.
  fired.order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
}

// Re-arms itself for one second each time it fires.
void periodic(ovev_timeout *to, void *arg) {
  fired.count++;
  // Arming from inside the callback puts the timer one slot ahead of the one now running, so a
  // single turn that catches up over many seconds meets it again in each slot.
  ovev_schedule_timeout(to, periodic, arg, 1);
}

class Wheel : public ::testing::Test {
 protected:
  void SetUp() override {
    fired = Fired{};
    ASSERT_EQ(ovev_init(), 0);
    tick(1000);  // the first turn only records the time
  }
  void TearDown() override { ovev_fini(); }
  // Stands in for the clock: sets the time the wheel reads, then runs one turn. A step of several
  // seconds is still one turn.
  static void tick(time_t now) {
    _current_time = now;
    ovev_timing_wheel_run();
  }
  // Advances one second at a time; the number of advances until the first firing, or 0.
  static int advances_until_fired(int limit) {
    // Tests the total count, not a change in it, so fired.count must be 0 on entry; otherwise the
    // answer is 1 after the first step.
    for (int i = 1; i <= limit; i++) {
      tick(_current_time + 1);
      if (fired.count > 0) return i;
    }
    return 0;
  }
};

TEST_F(Wheel, DelayIsClampedToOneUpToOneSlotShortOfTheWheel) {
  struct Case {
    int delay;
    int advances;
  };
  // Anything below 1 waits one advance, and anything above 28799 waits 28799: 28800 and 100000
  // fire at the same advance.
  const Case cases[] = {
      {0, 1}, {-5, 1}, {1, 1}, {3, 3}, {28799, 28799}, {28800, 28799}, {100000, 28799},
  };
  for (const Case &c : cases) {
    fired = Fired{};
    ovev_timeout *to = ovev_timeout_alloc();
    ASSERT_NE(to, nullptr);
    ovev_schedule_timeout(to, on_timer, nullptr, c.delay);
    // The limit lies past the longest possible delay, so a timer that never fires gives 0 and
    // fails the comparison.
    EXPECT_EQ(advances_until_fired(OVEV_WHEEL_SLOTS + 1), c.advances) << "delay " << c.delay;
    EXPECT_EQ(to->wheel_entry, nullptr) << "a fired timer is unscheduled";
    ovev_timeout_free(to);
  }
}

TEST_F(Wheel, TimersOfOneSlotFireInSchedulingOrder) {
  ovev_timeout *a = ovev_timeout_alloc(), *b = ovev_timeout_alloc(), *c = ovev_timeout_alloc();
  ovev_schedule_timeout(a, on_timer, reinterpret_cast<void *>(1), 2);
  ovev_schedule_timeout(b, on_timer, reinterpret_cast<void *>(2), 2);
  ovev_schedule_timeout(c, on_timer, reinterpret_cast<void *>(3), 2);
  // One turn covers 1001 and 1002; all three timers are due at 1002.
  tick(1002);
  EXPECT_EQ(fired.order, (std::vector<int>{1, 2, 3}));
  for (ovev_timeout *t : {a, b, c}) ovev_timeout_free(t);
}

TEST_F(Wheel, RescheduleMovesTheTimerAndCancelIsHarmless) {
  ovev_timeout *to = ovev_timeout_alloc();
  EXPECT_EQ(ovev_cancel_timeout(to), 0) << "cancelling an unarmed timer does nothing";
  ovev_schedule_timeout(to, on_timer, nullptr, 5);
  ovev_schedule_timeout(to, on_timer, nullptr, 2);
  EXPECT_EQ(advances_until_fired(10), 2);
  // Goes from 1002 to 1012, past 1005 where the first arming would have fired.
  tick(_current_time + 10);
  EXPECT_EQ(fired.count, 1) << "the old slot no longer holds it";
  ovev_schedule_timeout(to, on_timer, nullptr, 3);
  ovev_cancel_timeout(to);
  tick(_current_time + 5);
  EXPECT_EQ(fired.count, 1);
  ovev_timeout_free(to);
}

TEST_F(Wheel, ForwardJumpRunsEveryMissedSlotInOneTurn) {
  ovev_timeout *to = ovev_timeout_alloc();
  ovev_schedule_timeout(to, periodic, nullptr, 1);
  // Each run re-arms the timer for the next second, so the slots 1001 to 1600 each fire it once.
  tick(1000 + 600);
  EXPECT_EQ(fired.count, 600) << "ten minutes forward: 600 slots";
  ovev_timeout_free(to);
}

TEST_F(Wheel, ClockBackLogsOnceAndRunsNoSlotTwice) {
  ovev_timeout *to = ovev_timeout_alloc();
  ovev_schedule_timeout(to, on_timer, nullptr, 10);
  tick(1003);  // 3 of 10 advances done
  testing::internal::CaptureStdout();
  tick(1003 - 3600);
  EXPECT_EQ(timing_wheel_time_broken, 1);
  tick(1003 - 3600 - 5);  // still going back: no second line
  std::string out = testing::internal::GetCapturedStdout();
  size_t first = out.find("[KIV-00427] Timing wheel last run time exceeds current time.");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("[KIV-00427]", first + 1), std::string::npos) << "logged once per jump";
  EXPECT_EQ(fired.count, 0);
  // Coming back to the time of the first jump uses up no advance: 10 less the 3 done before it
  // leaves 7.
  tick(1003 - 3600);
  EXPECT_EQ(advances_until_fired(20), 7) << "the timer still waits its remaining advances";
  EXPECT_EQ(timing_wheel_time_broken, 0);
  ovev_timeout_free(to);
}

TEST_F(Wheel, TimerPoolRunsDry) {
  std::vector<ovev_timeout *> all;
  for (ovev_timeout *t; (t = ovev_timeout_alloc()) != nullptr;) all.push_back(t);
  EXPECT_EQ(all.size(), static_cast<size_t>(OVEV_TIMER_POOL_SIZE));
  ovev_timeout_free(all.back());
  EXPECT_EQ(ovev_timeout_alloc(), all.back()) << "a freed timer is taken back first";
}

}  // namespace
