#pragma once
// The handler's one-second sweep of client time-outs. The decisions are
// pure functions of a client record, the limits in force and the clock, so that tables can
// test them without a loop.

#include <ctime>

struct cli_s;

// Time-outs in seconds that apply to one client (0 or less: off).
struct kiv_sweep_limits {
  int initial;     // InitialConnectionTimeout
  int keepalive;   // KeepAliveTimeout of the virtual host, else the node's
  int header;      // RequestHeaderTimeOut
  int body;        // RequestBodyTimeOut
  int idle;        // TimeOut of the virtual host, else the node's
  int websocket;   // WebSocketSessionTimeout of the client's plug-in
};

enum kiv_sweep_action {
  KIV_SWEEP_NEXT,               // nothing expired; `left` > 0 counts towards the next deadline
  KIV_SWEEP_SKIP,               // the slot is not checked at all
  KIV_SWEEP_INITIAL,            // no first request within InitialConnectionTimeout
  KIV_SWEEP_KEEPALIVE,          // idle between requests past KeepAliveTimeout
  KIV_SWEEP_WEBSOCKET,          // upgraded WebSocket idle past its session time-out
  KIV_SWEEP_HEADER,             // request header past RequestHeaderTimeOut: 408
  KIV_SWEEP_BODY,               // request body past RequestBodyTimeOut: 408
  KIV_SWEEP_IDLE,               // connection idle past TimeOut
  KIV_SWEEP_RPROXY_CONNECT,     // upstream connect past the route's ConnectTimeout
  KIV_SWEEP_RPROXY_IDLE,        // pooled upstream idle past PersistentServerTimeout
  KIV_SWEEP_RPROXY_PING,        // pooled upstream due for its health ping
  KIV_SWEEP_RPROXY_NPING,       // pooled upstream whose health ping went unanswered
  KIV_SWEEP_RPROXY_WS_CLOSE,    // a websocket relay's side waited out WebSocketCloseTimewait
  KIV_SWEEP_RPROXY_WS_SESSION,  // a proxied websocket idle past WebSocketSessionTimeout
  KIV_SWEEP_TCPGW,              // gateway connection idle past its limit
};

struct kiv_sweep_verdict {
  kiv_sweep_action action;
  int left;  // seconds until the nearest check of this client expires; 0 none
};

// The first rule that applies to client c at `now` decides.
kiv_sweep_verdict kiv_sweep_decide(const cli_s &c, time_t now, const kiv_sweep_limits &lim);
// TimeOut in seconds of client c: its virtual host's, else the node's (0 or less: off).
int kiv_idle_timeout_of(const cli_s &c);
// KeepAliveTimeout in seconds of client c: its virtual host's, else the node's (0 or less: off).
int kiv_keepalive_timeout_of(const cli_s &c);
// Lowers the loop's time-out mark (_timeout) to seconds from now; 0 or less changes nothing.
void kiv_lower_timeout(int seconds);
// The handler stops reading client c's body for a reason of its own: the body's taker (a back
// end, an engine's link) does not take it as fast as it comes, or is not reached yet. The body
// clock stops with the reading when it runs, so that RequestBodyTimeOut judges the client's pace,
// not the taker's.
void kiv_body_clock_pause(cli_s *c);
// Reading c's body resumes: a clock kiv_body_clock_pause stopped starts again from now (the
// client has the whole bound to send on), unless the body is complete meanwhile.
void kiv_body_clock_resume(cli_s *c);
// The client sweep's callback work, run once a second.
void kiv_client_sweep(time_t now);
// Arms the one-second timers the configuration asks for: the client sweep's (CliChkIntval) and
// those of the areas that want one (kiv_core_hooks.area_timers). 1, or -1.
int kiv_timers_start();
