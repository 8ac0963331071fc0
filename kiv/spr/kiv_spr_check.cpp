// The periodic check of server-process links: keepalive pings of engine links and their
// administration channels, the time-out of silent engine requests, the request-level pings
// (CPING) that go unanswered, processes blocked on a client that is gone, and requests idle past
// their time-out. The loop's one-second timer calls _chk_spr; the check decides when it is due.
#include <signal.h>

#include <cstdint>
#include <cstdio>

#include "channel/kiv_channel.h"
#include "cqp/kiv_cqp.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "kiv_spr.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovproc.h"
#include "ovreply.h"
#include "ovsvrtype.h"
#include "route/kiv_route.h"
#include "zsv/kiv_zsv.h"

namespace {

// Unanswered keepalive pings after which a link is given up.
constexpr int kMaxUnansweredPings = 2;
// Seconds past the idle time-out during which a silent process is only woken up, not closed.
constexpr int kIdleGrace = 5;
// Server type bit of ISAPI filter processes, which are killed rather than closed.
constexpr int kFilterType = SVRTYPE_FILTER;
// Failure status of a request whose CPING cycles are used up, unless the node names one.
constexpr int kPingFailStatus = 503;

int svr_count() { return _shmc.node != nullptr ? _shmc.node->svr_count : 0; }
const char *svr_name(int svri) { return svri >= 0 && svri < svr_count() ? _shmc.svr[svri].name : "unknown"; }
const char *type_name(int svrtype) {
  const char *n = _get_svrtype_name(svrtype);
  return n != nullptr ? n : "";
}
bool is_client(int c) { return c >= 0 && c < max_clii && c < cli_size; }

void lower_timeout(int seconds) {
  if (seconds > 0 && (_timeout <= 0 || seconds < _timeout)) _timeout = seconds;
}
// The smallest positive of the two.
int nearer(int a, int b) { return a <= 0 ? b : (b <= 0 || b >= a ? a : b); }

time_t last_io(time_t in, time_t out) { return in > out ? in : out; }

// A slot's link ends after it was given up: a running engine request leaves its group's count
// first, since the close no longer sees it RUNNING.
void close_unregistered(int s) {
  spr_t &p = spr[s];
  if (p.svrtype == SVRTYPE_ZSV && p.status == OVST_RUNNING)
    if (grp_spr_t *g = get_grp_spr_by_sprp(s); g != nullptr && g->run_count > 0) g->run_count--;
  p.status = OVST_UNREGISTERED;
  spr_close(s);
}

// Reading from the process is armed again, with the event replayed when TLS holds bytes already.
void rearm_read(int s) {
  spr_t &p = spr[s];
  if (p.ev == nullptr) return;
  ovev_set_read(p.ev, spr_read_event_cb, reinterpret_cast<void *>(static_cast<intptr_t>(s)));
  if (p.ssl_read_pending) ovev_inject_read_event(p.ev);
}

const char *engine_id(int zengineno) {
  const zengineid_t *z = get_zengineid_by_no(zengineno);
  return z != nullptr && z->zengineid != nullptr ? z->zengineid : "unknown";
}

// Keepalive interval of slot s: a CQP link pings at the rate its registration asked for.
int keepalive_of(int s, int server_interval) {
  const spr_t &p = spr[s];
  if (p.version != SPR_V_CQP8 && p.version != SPR_V_CQP9) return server_interval;
  const dy_rpinfo_t *r = kiv_cqp_route(s);
  return r != nullptr && r->pingchktime > 0 ? r->pingchktime : server_interval;
}

// ---- Request-level pings that went unanswered ----

void fail_pinged_request(cli_t &c, int svri) {
  smsg_t *e = dequeue_svr_iq(svri, c.no);
  if (e == nullptr) return;
  const int configured = _shmc.node->check_ping_timeout_status;
  char text[256];
  snprintf(text, sizeof text, "[ERR-00089] Failed to send a request level PING to the server(%s).", svr_name(svri));
  kiv_answer_dequeued(e, configured < 0 ? kPingFailStatus : configured, text);
}

// The engine link s did not answer the CPING of its bound request in time: it is closed, and the
// request is pinged on another engine, a new cycle over the engines begins, or it fails.
void cping_lost(int s, int *next) {
  spr_t &p = spr[s];
  const int svri = p.svri;
  const int clii = p.request_level_ping_clii;
  const int seqno = p.request_level_ping_seqno;
  ovlog(OVLOGGER_KIV, OVLOG_WARN,
        "[KIV-00468] Closing server connection because the server has not responded to request level ping (CPING). "
        "server=%s(%s), spri=%d, clii=%d ",
        svr_name(svri), engine_id(p.zengineno), s, clii);
  close_unregistered(s);
  // The close may have answered the client already (no engine link left to take the request).
  if (!is_client(clii) || cli[clii].status != OVST_QUEUED || cli[clii].svri != svri) return;
  cli_t &c = cli[clii];
  const svr_info_t &info = _shmc.svr[svri];
  // The ping that timed out made the record; without one (memory ran out) nothing can be tried.
  cli_rlping_s *rl = kiv_rlping_take(&c);
  if (rl == nullptr) {
    fail_pinged_request(c, svri);
    return;
  }
  if (rl->request_level_ping_count >= svr[svri].grp_spr_count) {
    rl->request_level_ping_count = 0;
    rl->request_level_ping_retry_count++;
    if (rl->request_level_ping_retry_count > info.request_level_ping_retry_count) {
      fail_pinged_request(c, svri);
      return;
    }
    // Every engine may be tried again in the new cycle.
    for (int &e : rl->request_level_ping_zengineno) e = -1;
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00471] Retry(count=%d) to send the request level ping message to ZSV server(%s). clii=%d ",
          rl->request_level_ping_retry_count, info.name, clii);
  }
  const int t = spr_reschedule_for_rlping(clii, svri);
  if (t < 0) {
    // No engine link to try now: the request waits for whichever link turns READY instead of
    // staying bound to the closed one.
    change_spri_svr_q(svri, clii, seqno, -1);
    return;
  }
  if (change_spri_svr_q(svri, clii, seqno, t) < 0) return;
  if (request_level_ping_msg(t, clii, seqno) > 0) *next = nearer(*next, info.request_level_ping_timeout);
}

// ---- Engine links and channels ----

header_t *keepalive_ping(int s) {
  const spr_t &p = spr[s];
  if (p.version == SPR_V_CQP8 || p.version == SPR_V_CQP9) return make_cqp_ping_msg(NPING, p.version);
  return spr_make_ping(s);
}

void check_engine_link(int s, const svr_info_t &info, time_t now, int *next) {
  spr_t &p = spr[s];
  const spr_check_limits lim{keepalive_of(s, info.keep_alive_timeout), info.timeout, info.request_level_ping_timeout};
  const spr_check_verdict v = spr_check_engine_link(p, now, lim);
  *next = nearer(*next, v.left);
  switch (v.action) {
    case SPR_CHECK_NEXT: return;
    case SPR_CHECK_CPING_LOST: cping_lost(s, next); return;
    case SPR_CHECK_TIMEOUT:
      ovlog(OVLOGGER_KIV, OVLOG_DEBUG,
            "[KIV-00226] Closing ZSV connection because server timeout has expired. server=%s, spri=%d, type=%s ",
            info.name, s, type_name(p.svrtype));
      close_unregistered(s);
      return;
    case SPR_CHECK_PING: {
      p.nping_cnt++;
      p.last_time = now;
      header_t *ping = keepalive_ping(s);
      if (ping == nullptr) return;
      ready_for_send_to_svr(s, ping, -1);
      // The write may have failed and closed the link.
      if (p.fd >= 0) p.status = OVST_CHECK_PING;
      return;
    }
    case SPR_CHECK_NPING_LOST:
      ovlog(OVLOGGER_KIV, OVLOG_WARN,
            "[KIV-00332] Closing server connection because the server has not responded to keepalive pings (NPING). "
            "server=%s, spri=%d, type=%s ",
            info.name, s, type_name(p.svrtype));
      close_unregistered(s);
      return;
  }
}

void check_channel(channel_t *ch, int interval, time_t now, int *next) {
  const spr_check_verdict v = spr_check_keepalive(ch->last_time, ch->nping_cnt, interval, now);
  *next = nearer(*next, v.left);
  if (v.action == SPR_CHECK_NPING_LOST) {
    channel_close(ch);
    return;
  }
  if (v.action != SPR_CHECK_PING) return;
  ch->last_time = now;
  ch->nping_cnt++;
  if (header_t *ping = _ovheader_msg_make(NPING, 0)) ready_for_send_to_channel(ch, ping);
}

bool engine_server_checked(int svri) {
  const svr_info_t &info = _shmc.svr[svri];
  if (info.svrtype != SVRTYPE_ZSV) return false;
  const int st = svr[svri].status;
  if (st == OVST_NOT_READY || st == OVST_DOWN_WAIT || st == OVST_REBOOT_WAIT) return false;
  return info.keep_alive_timeout > 0 || info.timeout > 0 || info.request_level_ping_timeout > 0;
}

bool engine_link_checked(const spr_t &p) {
  const int st = p.status;
  return p.fd >= 0 && p.processing_on_worker == 0 &&
         (st == OVST_READY || st == OVST_RUNNING || st == OVST_REGISTERED || st == OVST_CHECK_PING);
}

void check_engine_server(int svri, time_t now, int *next) {
  const svr_info_t &info = _shmc.svr[svri];
  for (int s = info.starti; s >= 0 && s <= info.endi && s < spr_size; s++)
    if (engine_link_checked(spr[s])) check_engine_link(s, info, now, next);
  const int interval = info.keep_alive_timeout;
  if (interval <= 0) return;
  *next = nearer(*next, interval);
  if (_maxchanni <= 0) return;
  for (grp_spr_t *g = svr[svri].grp_spr_head; g != nullptr;) {
    grp_spr_t *following = g->next;  // a closed channel may take an empty group with it
    if (g->adm_ch != nullptr) check_channel(static_cast<channel_t *>(g->adm_ch), interval, now, next);
    g = following;
  }
}

// ---- Processes of ready servers ----

// A process blocked writing to its client is let go: it learns that the client ended abnormally
// and reads from it resume.
void resume_blocked(int s) {
  spr_t &p = spr[s];
  if (spr_stat_t *row = kiv_spr_row(s)) row->client_status = OVST_CLIENT_ABEND;
  p.status = p.client_status = OVST_CLIENT_ABEND;
  rearm_read(s);
}

bool still_blocked(int s) {
  const spr_stat_t *row = kiv_spr_row(s);
  return spr[s].fd >= 0 && spr[s].status == OVST_RUNNING && row != nullptr && row->client_status == OVST_BLOCKED;
}

// The process on slot s is blocked writing to its client (flow control): a client that is gone,
// not running or silent too long is closed and the process let go.
void check_blocked(int s, time_t now) {
  spr_t &p = spr[s];
  const char *name = svr_name(p.svri);
  const int qcount = p.svri >= 0 && p.svri < svr_count() ? svr[p.svri].qcount : 0;
  if (!is_client(p.cindex) || cli[p.cindex].fd < 0) {
    ovlog(OVLOGGER_KIV, OVLOG_FATAL,
          "[KIV-00380] [CRIT] Resume BRUN process. Client no longer exists. svri=%d, svrname=%s, spri=%d, pid=%d, "
          "url=%s, qcount=%d, cindex=%d ",
          p.svri, name, s, p.pid, p.url, qcount, p.cindex);
    resume_blocked(s);
    return;
  }
  cli_t &c = cli[p.cindex];
  if (c.status == OVST_RUNNING) {
    const int limit = _shmc.node->timeout;
    const time_t silence = now - last_io(c.litime, c.lotime);
    if (limit <= 0 || silence < limit) return;
    ovlog(OVLOGGER_KIV, OVLOG_FATAL,
          "[KIV-00382] [CRIT] Resume BRUN process. No activity from client for %d seconds. svri=%d, svrname=%s, "
          "spri=%d, pid=%d, url=%s, qcount=%d, cindex=%d, client_fd=%d ",
          static_cast<int>(silence), p.svri, name, s, p.pid, p.url, qcount, p.cindex, c.fd);
  } else {
    ovlog(OVLOGGER_KIV, OVLOG_FATAL,
          "[KIV-00381] [CRIT] Resume BRUN process. Client status is not RUNNING. svri=%d, svrname=%s, spri=%d, "
          "pid=%d, url=%s, qcount=%d, cindex=%d, client_fd=%d, client_status=%d ",
          p.svri, name, s, p.pid, p.url, qcount, p.cindex, c.fd, c.status);
  }
  if (c.processing_on_worker > 0) return;
  connectionCloseWithCaller(&c, 1);
  if (still_blocked(s)) resume_blocked(s);
}

// The request on slot s has been silent past its virtual host's time-out (and the grace).
void close_idle(int s, int limit) {
  spr_t &p = spr[s];
  const char *name = svr_name(p.svri);
  ovlog(OVLOGGER_KIV, OVLOG_WARN,
        "[KIV-00486] Closing SPR connection because server idle timeout(%d) has expired. server=%s, spri=%d, type=%s, "
        "url=\"%s\" ",
        limit, name, s, type_name(p.svrtype), p.url);
  if ((p.svrtype & kFilterType) != 0) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00495] Killing FILTERS process because the server has not responded for timeout(%d). server=%s, "
          "spri=%d, type=%s, url=\"%s\" ",
          limit, name, s, type_name(p.svrtype), p.url);
    // Only a real process id: 0 and -1 would signal a whole group or every process.
    if (p.pid > 1 && kill(p.pid, 0) == 0) kill(p.pid, SIGKILL);
    p.pid = -1;
    p.status = OVST_UNREGISTERED;
    return;  // the link ends when the killed process's socket closes
  }
  p.status = OVST_UNREGISTERED;
  p.cindex = -1;
  spr_close(s);
}

int idle_limit(int vhosti) {
  const int vhosts = _shmc.sysinfo != nullptr ? _shmc.sysinfo->vhost_count : 0;
  if (_shmc.vhost != nullptr && vhosti >= 0 && vhosti < vhosts && _shmc.vhost[vhosti].timeout > 0)
    return _shmc.vhost[vhosti].timeout;
  return _shmc.node->timeout;
}

// 0 nothing more this sweep; 1 the slot must be looked at again at the next call.
int check_ready_server_slot(int s, time_t now, int *next) {
  spr_t &p = spr[s];
  const spr_stat_t *row = kiv_spr_row(s);
  if (row == nullptr) return 0;
  if (p.status == OVST_RUNNING && row->client_status == OVST_BLOCKED) {
    check_blocked(s, now);
    return 0;
  }
  if (row->status != OVST_RUNNING || p.client_status == OVST_CLIENT_CONNECT) return 0;
  const int limit = idle_limit(p.vhosti);
  const spr_idle_action a = spr_check_idle(now - last_io(p.litime, p.lotime), limit, next);
  if (a == SPR_IDLE_REARM) {
    rearm_read(s);
    return 1;
  }
  if (a == SPR_IDLE_CLOSE) close_idle(s, limit);
  return 0;
}

}  // namespace

spr_check_verdict spr_check_keepalive(time_t last_time, int nping_cnt, int interval, time_t now) {
  if (interval <= 0) return {SPR_CHECK_NEXT, 0};
  const time_t since = now - last_time;
  if (since < interval) return {SPR_CHECK_NEXT, static_cast<int>(interval - since)};
  return {nping_cnt < kMaxUnansweredPings ? SPR_CHECK_PING : SPR_CHECK_NPING_LOST, 0};
}

spr_check_verdict spr_check_engine_link(const spr_t &p, time_t now, const spr_check_limits &lim) {
  if (lim.rlping_timeout > 0 && p.status == OVST_CHECK_PING && p.request_level_ping_clii >= 0) {
    const time_t since = now - p.last_time;
    if (since < lim.rlping_timeout) return {SPR_CHECK_NEXT, static_cast<int>(lim.rlping_timeout - since)};
    return {SPR_CHECK_CPING_LOST, 0};
  }
  if (p.status == OVST_RUNNING) {
    if (lim.timeout <= 0) return {SPR_CHECK_NEXT, 0};
    const time_t silence = now - last_io(p.litime, p.lotime);
    if (silence >= lim.timeout) return {SPR_CHECK_TIMEOUT, 0};
    return {SPR_CHECK_NEXT, static_cast<int>(lim.timeout - silence)};
  }
  return spr_check_keepalive(p.last_time, p.nping_cnt, lim.keepalive, now);
}

spr_idle_action spr_check_idle(time_t silence, int limit, int *next) {
  if (limit <= 0) return SPR_IDLE_NEXT;
  if (silence < limit) {
    *next = nearer(*next, static_cast<int>(limit - silence));
    return SPR_IDLE_NEXT;
  }
  return silence < limit + kIdleGrace ? SPR_IDLE_REARM : SPR_IDLE_CLOSE;
}

header_t *spr_make_ping(int s) {
  if (spr[s].version == SPR_V_OZP2) return make_ozpv2_hdr_msg(NPING);
  return _ovheader_msg_make(NPING, 0);  // logs its own allocation failure
}

int request_level_ping_msg(int s, int clii, int seqno) {
  spr_t &p = spr[s];
  cli_t *c = is_client(clii) ? &cli[clii] : nullptr;
  cli_rlping_s *rl = c != nullptr ? kiv_rlping_take(c) : nullptr;
  int entry = -1;
  if (rl != nullptr) {
    int *tried = rl->request_level_ping_zengineno;
    constexpr int kTried = KIV_RLPING_TRIED;
    if (rl->request_level_ping_count == 0) {
      entry = 0;
      for (int k = 1; k < kTried && tried[k] != -1; k++) tried[k] = -1;
    } else {
      for (int k = 0; k < kTried && entry < 0; k++)
        if (tried[k] == -1) entry = k;
    }
  }
  header_t *ping = c == nullptr || entry >= 0 ? spr_make_ping(s) : nullptr;
  if (ping == nullptr) {
    if (c != nullptr) {
      kivc_http_error(c, 500, "[ERR-00089] Failed to send a request level PING to the server(%s).", svr_name(p.svri));
      send_http_error(c);
    }
    return -1;
  }
  p.request_level_ping_clii = clii;
  p.request_level_ping_seqno = seqno;
  if (c != nullptr) {
    rl->request_level_ping_zengineno[entry] = p.zengineno;
    rl->request_level_ping_count++;
  }
  ready_for_send_to_svr(s, ping, -1);
  p.status = OVST_CHECK_PING;
  p.last_time = _current_time;
  const int wait = p.svri >= 0 && p.svri < svr_count() ? _shmc.svr[p.svri].request_level_ping_timeout : 0;
  if (wait > 0) {
    lower_timeout(wait);
    const time_t due = _current_time + wait;
    if (_spr_expire_time <= _current_time || due < _spr_expire_time) _spr_expire_time = due;
  }
  return 1;
}

namespace {

bool any_link_open() {
  for (int s = 0; s <= _maxspri && s < spr_size; s++)
    if (spr[s].fd >= 0) return true;
  return false;
}

}  // namespace

int _chk_spr(time_t now) {
  if (spr == nullptr || svr == nullptr || _shmc.node == nullptr || !any_link_open()) return 1;
  if (_spr_expire_time > now) {
    lower_timeout(static_cast<int>(_spr_expire_time - now));
    return 1;
  }
  int next = 0;
  bool again = false;
  const int servers = svr_count();
  for (int i = 0; i < servers; i++)
    if (engine_server_checked(i)) check_engine_server(i, now, &next);
  for (int s = 0; s <= _maxspri && s < spr_size; s++) {
    const spr_t &p = spr[s];
    if (p.fd < 0 || p.processing_on_worker != 0 || p.svri < 0 || p.svri >= servers) continue;
    if (svr[p.svri].status != OVST_READY) continue;
    if (check_ready_server_slot(s, now, &next) != 0) again = true;
  }
  if (again) {
    // A process in its grace window is looked at again on the next call.
    _spr_expire_time = now;
    lower_timeout(1);
    return 1;
  }
  if (next > 0) {
    lower_timeout(next);
    if (_spr_expire_time <= now || now + next < _spr_expire_time) _spr_expire_time = now + next;
  }
  return 1;
}
