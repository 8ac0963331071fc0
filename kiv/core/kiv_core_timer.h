#pragma once
// The handler's one-second sweeps: client time-outs and server-queue ages. The decisions are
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
// Whole seconds a queue entry enqueued at (sec, usec) has waited at (now_sec, now_usec).
long kiv_queue_age(long now_sec, long now_usec, long sec, long usec);
// The client sweep's callback work, run once a second; and the queue sweep's.
void kiv_client_sweep(time_t now);
void kiv_queue_sweep(time_t now);
// Arms the one-second timers the configuration asks for.
int kiv_timers_start();
