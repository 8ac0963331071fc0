// Websocket relays of the reverse proxy: which time limit the idle check applies to each side
// (close wait, session time-out, and never the node's limits), and the error-service request.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "kiv_http1.h"
#include "rproxy/kiv_rproxy.h"

namespace {

// A fixed clock: each age in a row is subtracted from it, and it is large enough that even 9999
// seconds ago is still a positive time.
constexpr time_t NOW = 200000;

// One side of a relay as a table row gives it; timewait and session are the relay's limits in
// seconds, in_ago and out_ago the seconds since the last input and output.
struct Side {
  int type;            // RPROXY_CLIENT or RPROXY_WS_SERVER
  int state;           // the exchange's state (18: relaying)
  bool close_wait;
  int timewait, session;
  time_t in_ago, out_ago;
};

// Builds a connection from the row and asks the general kiv_sweep_decide, not the reverse proxy's
// own function, so the rows also show that the node's limits passed along are set aside for a
// relay.
kiv_sweep_verdict decide(const Side &s) {
  static reverse_proxy_info_t rp;
  std::memset(&rp, 0, sizeof rp);
  rp.websocket_close_timewait = s.timewait;
  rp.websocket_session_timeout = s.session;
  auto x = std::make_unique<reverse_proxy_context>();
  x->state = s.state;
  x->rpinfo = &rp;
  // Static, so it keeps its contents between rows; init_cli_elem resets it before the row's values
  // go in and must therefore run first.
  static cli_t c;
  c.no = 0;
  init_cli_elem(&c);
  c.fd = 7;
  c.status = ST_RUNNING;
  cli_rproxy_s relay = kiv_rproxy_none;
  relay.type = s.type;
  relay.ctx = x.get();
  relay.rp_shminfo = &rp;
  c.reverse_proxy = &relay;
  c.flags = s.close_wait ? CLI_RPROXY_WS_CLOSE_WAIT : 0;
  // Connected far longer ago than any number in node below, so connection age alone cannot keep a
  // row within those limits.
  c.connect_time = NOW - 1000;
  c.litime = NOW - s.in_ago;
  c.lotime = NOW - s.out_ago;
  // The node's own limits are short: none of them may end a relay.
  const kiv_sweep_limits node{3, 5, 10, 20, 4, 6};
  const kiv_sweep_verdict v = kiv_sweep_decide(c, NOW, node);
  // The static c outlives relay and x, so the pointer must go before they are destroyed, or the
  // next call would start with a dangling one.
  c.reverse_proxy = nullptr;
  return v;
}

// The more recent of input and output counts: input 9 and output 12 seconds ago with a session
// time-out of 10 leave 1, while 50 and 2 leave 8. In close wait only timewait applies: with
// timewait 3, session 2 and both ages 2, the verdict is 1 second left, not a session close.
TEST(KivRproxyWsSweep, EachSideAnswersToTheRelaysLimitsOnly) {
  constexpr int C = RPROXY_CLIENT, U = RPROXY_WS_SERVER;
  const struct {
    const char *what;
    Side s;
    kiv_sweep_action action;
    int left;
  } rows[] = {
      {"client idle below the session time-out", {C, 18, false, 3, 10, 9, 12}, KIV_SWEEP_NEXT, 1},
      {"client idle for the session time-out", {C, 18, false, 3, 10, 10, 11}, KIV_SWEEP_RPROXY_WS_SESSION, 0},
      {"output keeps the client alive", {C, 18, false, 3, 10, 50, 2}, KIV_SWEEP_NEXT, 8},
      {"no session time-out: never swept", {C, 18, false, 3, 0, 9999, 9999}, KIV_SWEEP_SKIP, 0},
      {"client in close wait", {C, 18, true, 3, 10, 3, 5}, KIV_SWEEP_RPROXY_WS_CLOSE, 0},
      {"close wait before the session time-out", {C, 18, true, 3, 2, 2, 2}, KIV_SWEEP_NEXT, 1},
      {"upstream relaying: not swept", {U, 18, false, 3, 10, 9999, 9999}, KIV_SWEEP_SKIP, 0},
      {"upstream in close wait", {U, 18, true, 3, 10, 1, 1}, KIV_SWEEP_NEXT, 2},
      {"upstream close wait over", {U, 18, true, 3, 10, 3, 4}, KIV_SWEEP_RPROXY_WS_CLOSE, 0},
      {"upstream with close wait 0", {U, 18, true, 0, 10, 9999, 9999}, KIV_SWEEP_SKIP, 0},
      {"a client before the upgrade keeps the node's TimeOut", {C, RPS_RESPONSE, false, 3, 10, 4, 4}, KIV_SWEEP_IDLE, 0},
  };
  for (const auto &r : rows) {
    const kiv_sweep_verdict v = decide(r.s);
    EXPECT_EQ(v.action, r.action) << r.what;
    EXPECT_EQ(v.left, r.left) << r.what;
  }
}

TEST(KivRproxyWsError, SettingsComeFromTheRouteElseVhostElsePlugin) {
  auto route = std::make_unique<reverse_proxy_info_t>();
  auto vh = std::make_unique<vhost_info_t>();
  auto pl = std::make_unique<plugin_info_t>();
  std::memset(route.get(), 0, sizeof *route);
  std::memset(vh.get(), 0, sizeof *vh);
  std::memset(pl.get(), 0, sizeof *pl);
  // The sizes are passed in because the arrays arrive as plain pointers, on which sizeof would
  // give the pointer's size.
  auto fill = [](char *server, size_t ss, char *service, size_t sn, const char *a, const char *b) {
    std::snprintf(server, ss, "%s", a);
    std::snprintf(service, sn, "%s", b);
  };
// A macro because route, virtual host and plug-in are different types that share these field
// names.
#define WSE(r, a, b) fill(r->websocket_error_service_server, sizeof r->websocket_error_service_server, \
                          r->websocket_error_service_name, sizeof r->websocket_error_service_name, a, b)
  const struct {
    const char *what;
    int route_no;
    const char *route_server, *route_service, *vh_service, *pl_service;
    bool relayed;
    const char *server, *service;  // expected; null: none applies
  } rows[] = {
      {"relayed: the route's", 0, "err", "down", "v", "p", true, "err", "down"},
      {"relayed without service name: none", 0, "err", "", "v", "p", true, nullptr, nullptr},
      {"relayed without server: none", 0, "", "down", "v", "p", true, nullptr, nullptr},
      {"route made at run time: none", -3, "err", "down", "v", "p", true, nullptr, nullptr},
      {"plug-in websocket: the virtual host's", 0, "err", "down", "v", "p", false, "vsrv", "v"},
      {"virtual host without: the plug-in's", 0, "err", "down", "", "p", false, "psrv", "p"},
      {"neither: none", 0, "err", "down", "", "", false, nullptr, nullptr},
  };
  for (const auto &r : rows) {
    route->no = r.route_no;
    WSE(route, r.route_server, r.route_service);
    // The server name stays set in every row, so an empty service name alone makes the choice move
    // on to the plug-in, whose server and service are then taken as a pair.
    WSE(vh, "vsrv", r.vh_service);
    WSE(pl, "psrv", r.pl_service);
    // A null route stands for a websocket that is not relayed. With a route given, a missing half
    // yields nothing instead of falling back to the virtual host, though that has both names set.
    const rproxy_ws_error_settings s = r.relayed ? rproxy_ws_error_settings_of(route.get(), vh.get(), pl.get())
                                                 : rproxy_ws_error_settings_of(nullptr, vh.get(), pl.get());
    // EXPECT_STREQ tells a null pointer from an empty string, so the rows expecting none require
    // null.
    EXPECT_STREQ(s.server, r.server) << r.what;
    EXPECT_STREQ(s.service, r.service) << r.what;
  }
#undef WSE
}

TEST(KivRproxyWsError, RequestTextIsBuiltByteForByte) {
  char out[512];
  const int n = rproxy_ws_error_request(out, sizeof out, "/wserr/", "user=u1&room=7", "front.example:8080", "chatDown");
  const std::string body = "{\"header\":{\"service\":\"chatDown\"}}";
  // The length is computed from the body, here 33 bytes, and the query is joined to the path with
  // a question mark.
  const std::string want = "POST /wserr/?user=u1&room=7 HTTP/1.1\r\nHost: front.example:8080\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // Must stop the test on a mismatch: a result of -1 cast to size_t below would ask for an
  // enormous string.
  ASSERT_EQ(n, static_cast<int>(want.size()));
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)), want);
  // A text that does not fit is refused, never cut.
  EXPECT_EQ(rproxy_ws_error_request(out, n, "/wserr/", "user=u1&room=7", "front.example:8080", "chatDown"), -1);
  // The exact boundary: a buffer of n bytes is refused, and one byte more than the text is enough.
  EXPECT_EQ(rproxy_ws_error_request(out, n + 1, "/wserr/", "user=u1&room=7", "front.example:8080", "chatDown"), n);
}

}  // namespace
