// The client sweep's rule order and deadlines, the per-second checks it drives, and the areas'
// own one-second timers armed beside it.
#include <gtest/gtest.h>

#include <vector>

#include "kiv.h"
#include "kiv_core_hooks.h"
#include "kiv_core_timer.h"
#include "kiv_tables_fixture.h"
#include "h2/kiv_h2.h"
#include "kiv_http1.h"
#include "rproxy/kiv_rproxy.h"

namespace {

// Builds client slots by hand, asks kiv_sweep_decide for a verdict at a chosen second, and
// compares the action and the seconds left with tables of cases. Other tests replace entries in
// the global kiv_core_hooks with functions that append a number to the shared vector ran, so order
// and repetition can be read from it. Hooks, max_clii and the current time are process-wide, so
// hooks and max_clii are saved and restored, and ran is cleared before each use. Timer tests set a
// base time, install their rows, start the timers and then advance the clock one second at a time.
constexpr time_t NOW = 100000;

// Ages are seconds before NOW, so a row reads as "3 s since connecting". The defaults describe an
// open HTTP/1 connection that has served no request, and a row states only what differs. A
// negative header_ago or body_ago means that clock is not running, while 0 means it started this
// very second.
struct Client {
  int status = ST_READY, pcount = 0, flags = 0, worker = 0, fd = 5, rlength = 0, rproxy = RPROXY_NONE;
  uint32_t clitype = CLITYPE_HTTP;
  time_t connect_ago = 0, in_ago = 0, out_ago = 0, header_ago = -1, body_ago = -1;
  bool reply_waiting = false;
  int h2 = 0;  // 0 HTTP/1; else an HTTP/2 connection: 1 no stream, 2 stream 1 with its head, 3 its header block open
};

// Translates a Client into the real slot and returns the sweep's verdict at NOW. The slot and the
// objects it points to are static, so they outlive the call but are shared by successive cases.
// Each field a case can vary is therefore assigned every time, including the null pointers.
kiv_sweep_verdict decide(const Client &k, const kiv_sweep_limits &lim) {
  static cli_t c;
  c.no = 0;
  init_cli_elem(&c);
  c.fd = k.fd;
  c.status = k.status;
  c.pcount = k.pcount;
  c.flags = k.flags;
  c.processing_on_worker = k.worker;
  c.rlength = k.rlength;
  c.clitype = k.clitype;
  static cli_rproxy_s proxied;
  proxied = kiv_rproxy_none;
  proxied.type = k.rproxy;
  c.reverse_proxy = k.rproxy != RPROXY_NONE ? &proxied : nullptr;
  c.connect_time = NOW - k.connect_ago;
  c.litime = NOW - k.in_ago;
  c.lotime = NOW - k.out_ago;
  // Zero in the slot stands for a clock that is not running, so the negative default must not be
  // subtracted from NOW.
  c.req_stime = k.header_ago >= 0 ? NOW - k.header_ago : 0;
  c.req_body_stime = k.body_ago >= 0 ? NOW - k.body_ago : 0;
  static header_t waiting;
  c.whp = k.reply_waiting ? &waiting : nullptr;
  static http_v2_connection h2c;
  // Both stream numbers are written on each call because h2c keeps its values from the previous
  // case. With h2 = 3, last_sid and hb_sid are both 1: the stream exists but its header block is
  // still open, so the initial time-out still applies.
  h2c.last_sid = k.h2 >= 2 ? 1 : 0;
  h2c.hb_sid = k.h2 == 3 ? 1 : 0;
  c.h2c = k.h2 != 0 ? &h2c : nullptr;
  kiv_cli_set_transport(&c, k.h2 != 0 ? kiv_transport_kind::frames : kiv_transport_kind::bytes);
  return kiv_sweep_decide(c, NOW, lim);
}

// When several deadlines run, left is the distance to the nearest one, and an expired rule reports
// 0. Reaching a limit exactly already counts as expired: 3 s of silence against an initial limit
// of 3 closes, 2 s leaves 1.
TEST(ClientSweep, FirstApplicableRuleDecides) {
  //                       initial keepalive header body idle websocket
  const kiv_sweep_limits L{3,      5,        10,    20,  30,  40};
  const kiv_sweep_limits NO_INITIAL{0, 5, 10, 20, 30, 40};
  const kiv_sweep_limits NO_KEEPALIVE{3, 0, 10, 20, 30, 40};
  const kiv_sweep_limits NO_IDLE{3, 5, 10, 20, 0, 40};
  struct Case {
    const char *what;
    Client c;
    kiv_sweep_limits lim;
    kiv_sweep_action action;
    int left;
  };
  // Idle time counts from the later of the last input and output: input 9 s ago and output 2 s ago
  // against a keep-alive of 5 leaves 3. With body and idle clocks both running, 20 - 12 = 8 and 30
  // - 25 = 5, so 5 is reported. SKIP can still carry a remaining time, as when TimeOut is 0 but
  // the initial limit has 3 - 1 = 2 s to go.
  const Case cases[] = {
      {"closed slot", {.fd = -1}, L, KIV_SWEEP_SKIP, 0},
      {"internal request, no proxy", {.status = ST_RUNNING, .fd = -1, .clitype = CLITYPE_INTERNAL, .in_ago = 99, .out_ago = 99}, L, KIV_SWEEP_SKIP, 0},
      {"internal proxied request waiting", {.status = ST_RUNNING, .fd = -1, .rproxy = RPROXY_CLIENT, .clitype = CLITYPE_INTERNAL, .in_ago = 12, .out_ago = 10}, L, KIV_SWEEP_NEXT, 20},
      {"internal proxied request past TimeOut", {.status = ST_RUNNING, .fd = -1, .rproxy = RPROXY_CLIENT, .clitype = CLITYPE_INTERNAL, .in_ago = 30, .out_ago = 30}, L, KIV_SWEEP_IDLE, 0},
      {"internal proxied request, TimeOut 0", {.status = ST_RUNNING, .fd = -1, .rproxy = RPROXY_CLIENT, .clitype = CLITYPE_INTERNAL, .in_ago = 999, .out_ago = 999}, NO_IDLE, KIV_SWEEP_SKIP, 0},
      {"socket passed to a server process", {.flags = 0x2, .connect_ago = 99}, L, KIV_SWEEP_SKIP, 0},
      {"task on a helper thread, however old", {.worker = 1, .connect_ago = 9999, .in_ago = 9999}, L, KIV_SWEEP_SKIP, 0},
      {"silent new connection at 3 s", {.connect_ago = 3, .in_ago = 3, .out_ago = 3}, L, KIV_SWEEP_INITIAL, 0},
      {"silent new connection at 2 s", {.connect_ago = 2, .in_ago = 2, .out_ago = 2}, L, KIV_SWEEP_NEXT, 1},
      {"first head complete, its answer pending: TimeOut, not the initial time-out", {.flags = CLI_HEADER_DONE, .connect_ago = 9, .in_ago = 9, .out_ago = 9}, L, KIV_SWEEP_NEXT, 21},
      {"HTTP/2, no stream yet", {.connect_ago = 3, .in_ago = 0, .out_ago = 0, .h2 = 1}, L, KIV_SWEEP_INITIAL, 0},
      {"HTTP/2, first stream's header block still open", {.connect_ago = 3, .in_ago = 0, .out_ago = 0, .h2 = 3}, L, KIV_SWEEP_INITIAL, 0},
      {"HTTP/2, first stream's head read, its body coming", {.connect_ago = 9, .in_ago = 0, .out_ago = 0, .h2 = 2}, L, KIV_SWEEP_NEXT, 30},
      {"first chunked body read, answer pending", {.flags = CLI_BODY_DONE, .connect_ago = 9, .in_ago = 9, .out_ago = 9}, L, KIV_SWEEP_NEXT, 21},
      {"first head complete, answer pending past TimeOut", {.flags = CLI_HEADER_DONE, .connect_ago = 30, .in_ago = 30, .out_ago = 30}, L, KIV_SWEEP_IDLE, 0},
      {"first head complete, KeepAliveTimeout 0 does not skip it", {.flags = CLI_HEADER_DONE, .connect_ago = 30, .in_ago = 30, .out_ago = 30}, NO_KEEPALIVE, KIV_SWEEP_IDLE, 0},
      {"no initial time-out: TimeOut only", {.connect_ago = 29, .in_ago = 29, .out_ago = 29}, NO_INITIAL, KIV_SWEEP_NEXT, 1},
      {"no initial time-out: TimeOut expires", {.connect_ago = 30, .in_ago = 30, .out_ago = 30}, NO_INITIAL, KIV_SWEEP_IDLE, 0},
      {"keep-alive expired", {.pcount = 1, .connect_ago = 50, .in_ago = 6, .out_ago = 5}, L, KIV_SWEEP_KEEPALIVE, 0},
      {"keep-alive running", {.pcount = 1, .connect_ago = 50, .in_ago = 9, .out_ago = 2}, L, KIV_SWEEP_NEXT, 3},
      {"keep-alive 0: not even TimeOut closes", {.pcount = 1, .connect_ago = 500, .in_ago = 500, .out_ago = 500}, NO_KEEPALIVE, KIV_SWEEP_SKIP, 0},
      {"bytes buffered: not between requests", {.pcount = 1, .rlength = 4, .in_ago = 6, .out_ago = 6, .header_ago = 6}, L, KIV_SWEEP_NEXT, 4},
      {"header too slow", {.pcount = 0, .rlength = 4, .connect_ago = 1, .header_ago = 10}, L, KIV_SWEEP_HEADER, 0},
      {"body too slow", {.status = ST_READY, .flags = 0x4, .body_ago = 20}, L, KIV_SWEEP_BODY, 0},
      {"body and idle: nearest counts", {.flags = 0x10, .in_ago = 25, .out_ago = 25, .body_ago = 12}, L, KIV_SWEEP_NEXT, 5},
      {"server process busy past TimeOut", {.status = ST_RUNNING, .in_ago = 30, .out_ago = 31}, L, KIV_SWEEP_IDLE, 0},
      {"queued past TimeOut", {.status = ST_QUEUED, .in_ago = 31, .out_ago = 31}, L, KIV_SWEEP_IDLE, 0},
      {"TimeOut 0 skips, the initial deadline stays", {.connect_ago = 1}, NO_IDLE, KIV_SWEEP_SKIP, 2},
      {"websocket idle", {.clitype = 0x100, .in_ago = 40, .out_ago = 40}, L, KIV_SWEEP_WEBSOCKET, 0},
  };
  for (const Case &k : cases) {
    const kiv_sweep_verdict v = decide(k.c, k.lim);
    EXPECT_EQ(v.action, k.action) << k.what;
    EXPECT_EQ(v.left, k.left) << k.what;
  }
  kiv_sweep_limits no_ws = L;
  no_ws.websocket = 0;
  EXPECT_EQ(decide({.clitype = 0x10000, .in_ago = 9999, .out_ago = 9999}, no_ws).action, KIV_SWEEP_SKIP)
      << "a WebSocket without a plug-in time-out is never swept";
}

TEST(ClientSweep, GatewayConnectionsKeepTheirOwnLimit) {
  // The node's limits would close these long before; a gateway side answers to its idle_limit only.
  const kiv_sweep_limits L{3, 5, 10, 20, 30, 40};
  struct Case {
    const char *what;
    uint32_t clitype;
    int limit;
    time_t idle;
    kiv_sweep_action action;
    int left;
  };
  // A limit of 300 with 100 s idle leaves 200, although the idle limit in L is only 30. The
  // upstream row expires at 5 s for the same reason: its own limit is 5.
  const Case cases[] = {
      {"client side idle past TimeOut", CLITYPE_TCPGW, 300, 300, KIV_SWEEP_TCPGW, 0},
      {"client side within TimeOut", CLITYPE_TCPGW, 300, 100, KIV_SWEEP_NEXT, 200},
      {"upstream connecting past ConnectTimeOut", CLITYPE_TCPGW_SVR, 5, 5, KIV_SWEEP_TCPGW, 0},
      {"TLS client side", CLITYPE_TCPGW | CLITYPE_TLS, 2, 1, KIV_SWEEP_NEXT, 1},
      {"TimeOut 0: never swept", CLITYPE_TCPGW, 0, 9999, KIV_SWEEP_SKIP, 0},
  };
  for (const Case &k : cases) {
    static cli_t c;
    c.no = 0;
    init_cli_elem(&c);
    c.fd = 5;
    c.clitype = k.clitype;
    // The limit is stored per connection through kiv_rare_set, and kiv_rare_drop releases it at
    // the end of each pass, before the static slot is initialised again. The checks between them
    // are EXPECT, not ASSERT, so a failed case still reaches the drop.
    kiv_rare_set(&c, &cli_rare_s::idle_limit, k.limit);
    c.connect_time = c.litime = c.lotime = NOW - k.idle;
    const kiv_sweep_verdict v = kiv_sweep_decide(c, NOW, L);
    EXPECT_EQ(v.action, k.action) << k.what;
    EXPECT_EQ(v.left, k.left) << k.what;
    kiv_rare_drop(&c);
  }
}

// Each check or timer notes its place when it runs.
std::vector<int> ran;
// Each K yields a distinct plain function, which fits a hook slot that has no room for a captured
// value.
template <int K>
void note(time_t) {
  ran.push_back(K);
}
bool wanted() { return true; }
bool unwanted() { return false; }

TEST(ClientSweep, PerSecondChecksRunInTheirOrder) {
  const kiv_core_hooks_t saved = kiv_core_hooks;
  const kiv_second_fn checks[] = {note<0>, note<1>, note<2>, note<3>, note<4>, note<5>, note<6>};
  // The copy below must overwrite every slot: a shorter list would leave a real check in place,
  // and a longer one would write past the end of the array.
  static_assert(std::size(checks) == std::size(kiv_core_hooks_t{}.second_checks));
  std::copy(std::begin(checks), std::end(checks), kiv_core_hooks.second_checks.begin());
  ran.clear();
  const int clients = max_clii;
  max_clii = 0;  // no client to sweep: only the checks
  kiv_client_sweep(NOW);
  // Both globals are put back before the result is compared, so later tests see the normal values
  // whether or not the expectation holds.
  max_clii = clients;
  kiv_core_hooks = saved;
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
}

// Gives timer tests a private clock and undoes their hook changes. The saved copy is taken when
// the fixture is constructed, before a test body can alter anything.
class AreaTimers : public kivtest::Tables {
 protected:
  void TearDown() override {
    kiv_core_hooks = saved;
    Tables::TearDown();
  }
  // The wheel is given no time of its own, so the current time has to be set before it runs.
  static void tick(time_t now) {
    _current_time = now;
    ovev_timing_wheel_run();
  }
  const kiv_core_hooks_t saved = kiv_core_hooks;
};

TEST_F(AreaTimers, OnlyTheTimersTheirAreasWantAreArmedAndEachRunsEverySecond) {
  img.node->clichk_intval = 0;  // no client sweep: the areas' timers stand alone
  // Sets the time from which the timers are armed; with a base of 1000, the first one-second
  // expiry falls at 1001.
  tick(1000);
  kiv_core_hooks.area_timers[kiv_timer_area::spr_queue_purge] = {unwanted, note<0>};
  kiv_core_hooks.area_timers[kiv_timer_area::rproxy_failback] = {wanted, note<1>};
  ran.clear();
  ASSERT_EQ(kiv_timers_start(), 1);
  // Three ticks must give three entries from the wanted row. A 0 in the list would mean the
  // unwanted row had been armed, and a shorter list that a timer did not rearm.
  for (time_t t = 1001; t <= 1003; t++) tick(t);
  EXPECT_EQ(ran, (std::vector<int>{1, 1, 1}));
}

TEST_F(AreaTimers, NoRowIsArmedWhenNoAreaWantsIt) {
  img.node->clichk_intval = 0;
  tick(1000);
  kiv_core_hooks.area_timers[kiv_timer_area::spr_queue_purge] = {unwanted, note<0>};
  kiv_core_hooks.area_timers[kiv_timer_area::rproxy_failback] = {unwanted, note<1>};
  kiv_core_hooks.area_timers[kiv_timer_area::tls_buffers] = {unwanted, note<2>};
  ran.clear();
  // The result is 1 here as well, with all three rows refused, so it does not count the armed
  // rows.
  ASSERT_EQ(kiv_timers_start(), 1);
  tick(1001);
  tick(1002);
  EXPECT_TRUE(ran.empty());
}

}  // namespace

// The body clock stops while the handler itself holds a body's reading back (its back end or
// engine does not take the body) and runs again, with the whole bound, once reading resumes; a
// body the handler was not timing is never given a clock.
TEST_F(AreaTimers, BodyClockStopsWhileReadingIsHeldBack) {
  // The long idle limit keeps a deadline running, so a stopped or absent body clock shows as NEXT:
  // at 1100, 100 of the 1000 seconds have passed.
  const kiv_sweep_limits L{0, 0, 0, 2, 1000, 0};  // RequestBodyTimeOut 2, TimeOut far off
  struct Case {
    const char *what;
    bool running;    // the clock ran from t=1000
    bool done;       // the body completed while reading was held back
    bool paused;     // reading was held back at t=1001
    int resumed_at;  // reading resumed then (0: not)
    int swept_at;
    kiv_sweep_action action;
  };
  // A resumption after a pause restarts the full bound: resumed at 1030, the client is still
  // within it at 1031 and cut at 1032. Resuming without a pause must change nothing, so a clock
  // started at 1000 expires at 1002; a restart at 1001 would have moved that to 1003.
  const Case cases[] = {
      {"no pause: the client's own pace runs out", true, false, false, 0, 1002, KIV_SWEEP_BODY},
      {"held back past the bound: no 408 meanwhile", true, false, true, 0, 1030, KIV_SWEEP_NEXT},
      {"resumed: the clock runs from the resumption", true, false, true, 1030, 1031, KIV_SWEEP_NEXT},
      {"resumed: a client slow after it is cut at the bound", true, false, true, 1030, 1032, KIV_SWEEP_BODY},
      {"resume without a pause leaves the clock as it ran", true, false, false, 1001, 1002, KIV_SWEEP_BODY},
      {"no clock ran: a resumption starts none", false, false, true, 1030, 1100, KIV_SWEEP_NEXT},
      {"the body completed meanwhile: no clock after", true, true, true, 1030, 1100, KIV_SWEEP_NEXT},
  };
  for (const Case &k : cases) {
    static cli_t c;
    c.no = 0;
    init_cli_elem(&c);
    c.fd = 5;
    c.litime = c.lotime = c.connect_time = 1000;
    c.pcount = 1;
    c.status = ST_RUNNING;
    // Presents a request in progress. Between requests, a keep-alive limit of 0 would make the
    // sweep skip the connection and hide the body clock.
    c.flags = CLI_HEADER_DONE | CLI_BODY_PENDING | CLI_REQ_CONT;
    c.req_body_stime = k.running ? 1000 : 0;
    tick(1001);
    if (k.paused) kiv_body_clock_pause(&c);
    // Completion is marked after the pause and before the resumption, so it is the resume that
    // must notice there is no body left to time.
    if (k.done) c.flags |= CLI_BODY_DONE;
    if (k.resumed_at != 0) {
      tick(k.resumed_at);
      kiv_body_clock_resume(&c);
    }
    // The sweep time is passed in directly, so the global clock stays at the moment of the pause
    // or resumption.
    EXPECT_EQ(kiv_sweep_decide(c, k.swept_at, L).action, k.action) << k.what;
    // The mark remains only where a running clock was paused and not yet resumed. Pausing without
    // a clock must not set it, or a later resumption would start one.
    EXPECT_EQ(c.flags & CLI_BODY_CLOCK_PAUSED, k.paused && k.running && k.resumed_at == 0 ? CLI_BODY_CLOCK_PAUSED : 0)
        << k.what;
  }
}
