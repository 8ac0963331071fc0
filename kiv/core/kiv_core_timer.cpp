// The one-second sweeps of the event loop: the client sweep applies every client time-out and
// drives the per-second checks of the other areas; the areas' own one-second timers (the server
// queues' purge, the proxy's fail-back) are armed beside it. Each re-arms itself for the next
// second.
#include "kiv_core_timer.h"

#include <iterator>

#include "kiv.h"
#include "kiv_core_cmd.h"
#include "kiv_core_hooks.h"
#include "kiv_core_listen.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovreply.h"

namespace {

// Client flag bit: the socket went to a server process.
constexpr int CLI_PASSED_TO_SPR = 0x2;
// Upgraded WebSocket connections.
constexpr uint32_t CLITYPE_WEBSOCKET = CLITYPE_WS_RELAYED | CLITYPE_WS_NO_INPUT;

ovev_timeout *client_timer = nullptr;
kiv_slots<kiv_timer_area, ovev_timeout *, kiv_timer_area::count> area_timers;

int positive_min(int a, int b) { return a <= 0 ? b : (b <= 0 || a < b ? a : b); }

time_t idle_of(const cli_t &c, time_t now) { return now - (c.litime > c.lotime ? c.litime : c.lotime); }

const vhost_info_t *vhost_of(const cli_t &c) {
  const int vhosts = _shmc.sysinfo != nullptr ? _shmc.sysinfo->vhost_count : 0;
  if (_shmc.vhost == nullptr || c.vhosti < 0 || c.vhosti >= vhosts) return nullptr;
  return &_shmc.vhost[c.vhosti];
}

kiv_sweep_limits limits_of(const cli_t &c) {
  const node_info_t *n = _shmc.node;
  kiv_sweep_limits lim{n->initial_connection_timeout, kiv_keepalive_timeout_of(c), n->request_header_timeout,
                       n->request_body_timeout, kiv_idle_timeout_of(c), 0};
  const int plugins = _shmc.sysinfo != nullptr ? _shmc.sysinfo->plugin_count : 0;
  const int plugini = kiv_rare_of(&c).plugini;
  if (_shmc.plugin != nullptr && plugini >= 0 && plugini < plugins)
    lim.websocket = _shmc.plugin[plugini].websocket_session_timeout;
  return lim;
}

// The error log hears of a time-out that ends the connection without a reply.
void log_and_close(cli_t &c, const char *text) {
  ov_msg line(_make_http_errlog(c.vhosti, kiv_cli_remote(&c).addrstr, c.rhp, "error", text));
  // The link owns the line once it has it, and releases it itself when it refuses it.
  if (line != nullptr && mox_tprocp != nullptr) ready_for_send_to_tproc(mox_tprocp, line.release());
  connectionCloseWithCaller(&c, KIV_CLOSE_TIMEOUT);
}

// A time-out of a kind whose area is not there: the connection ends.
void close_timed_out(cli_t &c) { connectionCloseWithCaller(&c, KIV_CLOSE_TIMEOUT); }

// Bytes of a reply to the request are out, or queued behind what is being written: an error
// reply now would land inside that reply (in the middle of a chunked body, say). The carriage
// judges: a multiplexing one's queue also holds the connection's control frames, which are no
// reply.
bool reply_under_way(const cli_t &c) { return kiv_cli_transport(&c).reply_under_way(c); }

}  // namespace

bool kiv_bytes_reply_under_way(const cli_t &c) {
  // The one interim reply written here, "HTTP/1.1 100 Continue" and its blank line, counts too
  // and is no reply; every final reply is longer, and one still being written sits in whp.
  constexpr int continue_bytes = sizeof "HTTP/1.1 100 Continue\r\n\r\n" - 1;
  return c.response_byte > continue_bytes || c.whp != nullptr || kiv_cli_wq_of(&c).head != nullptr;
}

namespace {

// The error reply of a timed-out request, with its status and text; once its reply has begun,
// the connection ends instead, so that the client sees a cut reply and not a forged one.
void send_timeout_reply(cli_t &c, int status, const char *text) {
  c.http_status = status;
  if (reply_under_way(c)) {
    log_and_close(c, text);
    return;
  }
  kivc_set_errmsg(&c, _make_errmsg("%s", text));
  send_http_error_client_timeout(&c);
}

// The error reply and its log line need the request: the process that kept it (its saved
// request) forgets it and the client has it back. A packet the link is still writing stays
// where it is.
void take_back_saved_request(cli_t &c) {
  if (c.nodespri < 0 || (c.nodespri >> 16) != my_nodeno) return;
  const int s = (c.nodespri & 0xffff) - max_cindex;
  if (s < 0 || s >= spr_size) return;
  spr_t &p = spr[s];
  header_t *saved = p.saved_rhp;
  if (saved == nullptr || spr_writer_holds(p, saved)) return;
  p.saved_rhp = nullptr;
  kivc_set_request(&c, saved);
}

// The last case of an idle time-out: the error log hears of it, the connection is closed.
void close_idle(cli_t &c) { log_and_close(c, "[ERR-00133] A client timeout has expired."); }

void idle_timeout(cli_t &c) {
  ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00225] Timeout expired. clii=%d ", c.no);
  if (kiv_rproxy_type(&c) != RPROXY_NONE) {
    kiv_core_hooks.rproxy_timeout(&c);
    return;
  }
  if (kiv_core_hooks.connect_timeout(&c)) return;
  if (c.status == ST_RUNNING) {
    if (kiv_aworker_of(&c).status != 0) {
      c.http_status = 500;
      if (c.errmsg == nullptr)
        c.errmsg = _make_errmsg("[ERR-00130] A client timeout has expired while processing a request by KIV.");
      connectionCloseWithCaller(&c, KIV_CLOSE_TIMEOUT);
      return;
    }
    // Part of a reply is out already: a late error status would corrupt it.
    if (c.litime < c.lotime || c.whp != nullptr) {
      close_idle(c);
      return;
    }
    const int status = _shmc.node->timeout_status < 0 ? 500 : _shmc.node->timeout_status;
    // A body piece being read is not the request.
    if ((c.flags & (CLI_REQ_CONT | CLI_CHUNKED)) != 0) kivc_set_request(&c, nullptr);
    take_back_saved_request(c);
    send_timeout_reply(c, status, "[ERR-00131] A client timeout has expired while a server was processing a request.");
    return;
  }
  if (c.status == ST_QUEUED) {
    // The request comes back from the queue so that the error reply and its log line have it.
    kiv_core_hooks.spr_unqueue(&c);
    send_timeout_reply(c, 500, "[ERR-00132] A client timeout has expired after a server queued a request.");
    return;
  }
  close_idle(c);
}

void apply(cli_t &c, kiv_sweep_action action) {
  switch (action) {
    case KIV_SWEEP_INITIAL:
      ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00458] InitialConnectionTimeout expired. clii=%d ", c.no);
      connectionCloseWithCaller(&c, KIV_CLOSE_INITIAL_TIMEOUT);
      return;
    case KIV_SWEEP_KEEPALIVE:
      ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00224] KeepAlive timeout expired. clii=%d ", c.no);
      if (!kiv_core_hooks.connect_timeout(&c)) close_timed_out(c);
      return;
    case KIV_SWEEP_WEBSOCKET: connectionCloseWithCaller(&c, KIV_CLOSE_TIMEOUT); return;
    case KIV_SWEEP_HEADER:
      c.req_stime = 0;
      send_timeout_reply(c, 408, "[ERR-00128] A client request header timeout has expired.");
      return;
    case KIV_SWEEP_BODY:
      c.req_body_stime = 0;
      if (kiv_cli_transport(&c).body_timed_out(&c)) return;
      take_back_saved_request(c);
      send_timeout_reply(c, 408, "[ERR-00129] A client request body timeout has expired.");
      return;
    case KIV_SWEEP_IDLE: idle_timeout(c); return;
    case KIV_SWEEP_RPROXY_CONNECT:
    case KIV_SWEEP_RPROXY_IDLE:
    case KIV_SWEEP_RPROXY_PING:
    case KIV_SWEEP_RPROXY_NPING:
    case KIV_SWEEP_RPROXY_WS_CLOSE:
    case KIV_SWEEP_RPROXY_WS_SESSION:
      kiv_core_hooks.rproxy_sweep_apply(c, action);
      return;
    case KIV_SWEEP_TCPGW:
      kiv_core_hooks.tcpgw_timeout(&c);
      return;
    case KIV_SWEEP_NEXT:
    case KIV_SWEEP_SKIP: return;
  }
}

void per_second_checks(time_t now) {
  for (const kiv_second_fn check : kiv_core_hooks.second_checks) check(now);
}

void client_timer_cb(ovev_timeout *to, void *) {
  kiv_client_sweep(_current_time);
  ovev_schedule_timeout(to, client_timer_cb, nullptr, 1);
}

void area_timer_cb(ovev_timeout *to, void *arg) {
  static_cast<const kiv_area_timer *>(arg)->run(_current_time);
  ovev_schedule_timeout(to, area_timer_cb, arg, 1);
}

}  // namespace

kiv_sweep_verdict kiv_sweep_decide(const cli_t &c, time_t now, const kiv_sweep_limits &lim) {
  if ((c.flags & CLI_PASSED_TO_SPR) || c.processing_on_worker > 0) return {KIV_SWEEP_SKIP, 0};
  const time_t idle = idle_of(c, now);
  if (c.fd < 0) {
    // A request the handler makes itself through the proxy (the websocket error service) has no
    // socket, but its back end can stall like any other: it keeps TimeOut, or its slot and the
    // upstream connection would be held for ever.
    if ((c.clitype & CLITYPE_INTERNAL) == 0 || kiv_rproxy_type(&c) != RPROXY_CLIENT || lim.idle < 1)
      return {KIV_SWEEP_SKIP, 0};
    if (idle >= lim.idle) return {KIV_SWEEP_IDLE, 0};
    return {KIV_SWEEP_NEXT, static_cast<int>(lim.idle - idle)};
  }
  // Gateway connections keep their own limit: TimeOut of the gateway, ConnectTimeOut while the
  // upstream connect is under way.
  if (c.clitype & (CLITYPE_TCPGW | CLITYPE_TCPGW_SVR)) {
    if (kiv_rare_of(&c).idle_limit < 1) return {KIV_SWEEP_SKIP, 0};
    if (idle >= kiv_rare_of(&c).idle_limit) return {KIV_SWEEP_TCPGW, 0};
    return {KIV_SWEEP_NEXT, static_cast<int>(kiv_rare_of(&c).idle_limit - idle)};
  }
  if (c.clitype & CLITYPE_WEBSOCKET) {
    if (lim.websocket < 1) return {KIV_SWEEP_SKIP, 0};
    if (idle >= lim.websocket) return {KIV_SWEEP_WEBSOCKET, 0};
    return {KIV_SWEEP_NEXT, static_cast<int>(lim.websocket - idle)};
  }
  // Upstream connections, and the client side of a websocket relay, keep the proxy's limits.
  kiv_sweep_verdict proxied;
  if (kiv_core_hooks.rproxy_sweep_decide(c, now, &proxied)) return proxied;
  // A connection whose streams are served by records of their own waits for them: each such
  // record is judged by its own request's time-outs.
  const kiv_transport_t &carriage = kiv_cli_transport(&c);
  if (c.status == ST_READY && c.whp == nullptr && carriage.waits_for_streams(c)) return {KIV_SWEEP_SKIP, 0};
  int left = 0;
  const bool output = c.whp != nullptr || carriage.output_waits(c);
  const bool between = c.status == ST_READY && !output && c.rlength == 0 && (c.flags & (CLI_REQ_CONT | CLI_CHUNKED)) == 0;
  // The initial time-out ends with the first complete request head: a first request whose body
  // is still coming, or that waits for its answer, is not a connection that sent nothing. HTTP/1
  // marks its head in the record (the body mark stands for it once a chunked body is read); an
  // HTTP/2 connection has a head once a stream was opened and its header block ended.
  const bool head_read = (c.flags & (CLI_HEADER_DONE | CLI_BODY_DONE)) != 0 || carriage.head_read(c);
  if (between && c.pcount == 0 && !head_read) {
    if (lim.initial > 0) {
      const time_t since = now - c.connect_time;
      if (since >= lim.initial) return {KIV_SWEEP_INITIAL, 0};
      left = static_cast<int>(lim.initial - since);
    }
  } else if (between && c.pcount > 0) {
    if (lim.keepalive < 1) return {KIV_SWEEP_SKIP, 0};
    if (idle < lim.keepalive) return {KIV_SWEEP_NEXT, static_cast<int>(lim.keepalive - idle)};
    return {KIV_SWEEP_KEEPALIVE, 0};
  }
  if (lim.header > 0 && c.req_stime != 0) {
    const time_t spent = now - c.req_stime;
    if (spent >= lim.header) return {KIV_SWEEP_HEADER, 0};
    left = positive_min(left, static_cast<int>(lim.header - spent));
  }
  if (lim.body > 0 && c.req_body_stime != 0) {
    const time_t spent = now - c.req_body_stime;
    if (spent >= lim.body) return {KIV_SWEEP_BODY, 0};
    left = positive_min(left, static_cast<int>(lim.body - spent));
  }
  if (lim.idle < 1) return {KIV_SWEEP_SKIP, left};
  if (idle < lim.idle) return {KIV_SWEEP_NEXT, positive_min(left, static_cast<int>(lim.idle - idle))};
  return {KIV_SWEEP_IDLE, 0};
}

void kiv_body_clock_pause(cli_t *c) {
  if (c == nullptr || c->req_body_stime == 0) return;
  c->req_body_stime = 0;
  c->flags |= CLI_BODY_CLOCK_PAUSED;
}

void kiv_body_clock_resume(cli_t *c) {
  if (c == nullptr || (c->flags & CLI_BODY_CLOCK_PAUSED) == 0) return;
  c->flags &= ~CLI_BODY_CLOCK_PAUSED;
  if ((c->flags & CLI_BODY_DONE) != 0) return;
  c->req_body_stime = _current_time;
  if (_shmc.node != nullptr) kiv_fold_timeout(_shmc.node->request_body_timeout);
}

int kiv_idle_timeout_of(const cli_t &c) {
  const vhost_info_t *v = vhost_of(c);
  return v != nullptr && v->timeout > 0 ? v->timeout : _shmc.node->timeout;
}

int kiv_keepalive_timeout_of(const cli_t &c) {
  const vhost_info_t *v = vhost_of(c);
  return v != nullptr && v->keep_alive_timeout > 0 ? v->keep_alive_timeout : _shmc.node->keep_alive_timeout;
}

void kiv_lower_timeout(int seconds) {
  if (seconds > 0 && (_timeout <= 0 || seconds < _timeout)) _timeout = seconds;
}

void kiv_client_sweep(time_t now) {
  kiv_listen_sweep();
  if (max_clii > 0) {
    if (_cli_expire_time - now >= 1) {
      kiv_lower_timeout(static_cast<int>(_cli_expire_time - now));
    } else {
      int next = 0;
      for (int k = 0; k < max_clii; k++) {
        cli_t &c = cli[k];
        // A parked task waits for the client, and a client that never answers is timed out here.
        if (c.processing_on_worker > 0) kiv_core_hooks.parked_task_collect(&c);
        const kiv_sweep_verdict v = kiv_sweep_decide(c, now, limits_of(c));
        next = positive_min(next, v.left);
        apply(c, v.action);
      }
      if (next > 0) {
        kiv_lower_timeout(next);
        if (now + next < _cli_expire_time || _cli_expire_time <= now) _cli_expire_time = now + next;
      }
    }
  }
  per_second_checks(now);
}

int kiv_timers_start() {
  const node_info_t *n = _shmc.node;
  // CliChkIntval 0 switches off every client time-out and the per-second checks with them.
  if (n->clichk_intval > 0) {
    client_timer = ovev_timeout_alloc();
    if (client_timer == nullptr || ovev_schedule_timeout(client_timer, client_timer_cb, nullptr, 1) < 0) return -1;
  }
  for (int k = 0; k < static_cast<int>(kiv_timer_area::count); k++) {
    const auto area = static_cast<kiv_timer_area>(k);
    kiv_area_timer &t = kiv_core_hooks.area_timers[area];
    if (!t.wanted()) continue;
    area_timers[area] = ovev_timeout_alloc();
    if (area_timers[area] == nullptr || ovev_schedule_timeout(area_timers[area], area_timer_cb, &t, 1) < 0) return -1;
  }
  return 1;
}
