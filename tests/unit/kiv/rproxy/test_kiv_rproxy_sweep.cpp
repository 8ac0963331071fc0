// The idle sweep's verdict on a pooled upstream connection: idle close, the health ping every
// PersistentServerCheckTime x (answered pings + 1) seconds, and the close of a connection whose
// ping went unanswered for a whole check interval after it went out.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "ovstatus.h"
#include "rproxy/kiv_rproxy.h"

namespace {

TEST(KivRproxySweep, PooledConnectionPingAndUnansweredPing) {
  auto rp = std::make_unique<reverse_proxy_info_t>();
  std::memset(rp.get(), 0, sizeof(reverse_proxy_info_t));
  rp->persistent_server_check_time = 5;
  rp->persistent_server_timeout = 100;
  struct Row {
    const char *what;
    int status, ping_cnt;
    time_t idle;  // seconds since the last output (and input)
    time_t sent;  // seconds since the outstanding ping went out
    kiv_sweep_action action;
    int left;
  } rows[] = {
      {"ready, ping not due", ST_READY, 0, 3, 0, KIV_SWEEP_NEXT, 2},
      {"ready, ping due", ST_READY, 0, 5, 0, KIV_SWEEP_RPROXY_PING, 0},
      {"ready, one pong doubles the wait", ST_READY, 1, 9, 0, KIV_SWEEP_NEXT, 1},
      {"ready, idle close comes first", ST_READY, 30, 100, 0, KIV_SWEEP_RPROXY_IDLE, 0},
      {"ping just out", OVST_CHECK_PING, 0, 5, 0, KIV_SWEEP_NEXT, 6},
      // Due at idle 5 but sent a second later by a busy loop: its answer has the whole wait.
      {"ping sent late, answer may still come", OVST_CHECK_PING, 0, 6, 1, KIV_SWEEP_NEXT, 5},
      {"ping sent late, still waiting", OVST_CHECK_PING, 0, 9, 4, KIV_SWEEP_NEXT, 2},
      // Five whole-second ticks may be only a little over four seconds of waiting.
      {"ping out, wait not surely over", OVST_CHECK_PING, 0, 10, 5, KIV_SWEEP_NEXT, 1},
      {"ping out, unanswered", OVST_CHECK_PING, 0, 11, 6, KIV_SWEEP_RPROXY_NPING, 0},
      {"ping out after two pongs", OVST_CHECK_PING, 2, 16, 1, KIV_SWEEP_NEXT, 5},
      {"ping out after two pongs, unanswered", OVST_CHECK_PING, 2, 21, 6, KIV_SWEEP_RPROXY_NPING, 0},
  };
  const time_t now = 1000000;
  for (const Row &r : rows) {
    auto c = std::make_unique<cli_t>();
    cli_rproxy_s pooled = kiv_rproxy_none;
    pooled.type = RPROXY_POOLED;
    pooled.rp_shminfo = rp.get();
    pooled.ping_cnt = r.ping_cnt;
    pooled.ping_sent = now - r.sent;
    c->reverse_proxy = &pooled;
    c->status = r.status;
    c->lotime = c->litime = now - r.idle;
    const kiv_sweep_verdict v = rproxy_sweep_decide(*c, now);
    EXPECT_EQ(v.action, r.action) << r.what;
    EXPECT_EQ(v.left, r.left) << r.what;
  }
  // Without a check time no ping goes out, so none is waited for.
  rp->persistent_server_check_time = 0;
  auto c = std::make_unique<cli_t>();
  cli_rproxy_s pooled = kiv_rproxy_none;
  pooled.type = RPROXY_POOLED;
  pooled.rp_shminfo = rp.get();
  c->reverse_proxy = &pooled;
  c->status = OVST_CHECK_PING;
  c->lotime = c->litime = now - 1000;
  EXPECT_EQ(rproxy_sweep_decide(*c, now).action, KIV_SWEEP_SKIP);
}

}  // namespace
