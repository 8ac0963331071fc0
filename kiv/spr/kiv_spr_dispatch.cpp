// What a registered server process sends: each message number goes to the handler that owns it;
// re-registration, UNREGISTER, CLIENT_RETURN and ping answers are taken here.
#include <cstring>

#include "cache/kiv_cache.h"
#include "core/kiv_core_cmd.h"
#include "spr/kiv_spr_hooks.h"
#include "cqp/kiv_cqp.h"
#include "kiv_spr.h"
#include "zsv/kiv_zsv.h"
#include "ovalog.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovsvrtype.h"
#include "session/kiv_session.h"

namespace {

// Each handler owns the message it is given: what it does not hand on goes when it returns.
using spr_msg_fn = void (*)(int s, ov_msg hp);

void unexpected(int s, ov_msg hp) {
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00034] Unexpected message from server. msgtype=%d, spri=%d, server type=%s ",
        hp->msgtype, s, st_str(spr[s].svrtype));
}

// The server process is done with the client socket passed to it after an HTTP_REQUEST_FD.
void client_return(int s, ov_msg hp) {
  spr_t &p = spr[s];
  const int rcode = hp->rcode;
  if (p.status == OVST_CLIENT_END || p.status == OVST_CLIENT_ABEND) return;
  // A slot without a valid client must not index the client table.
  if (p.cindex < 0 || p.cindex >= max_clii) return;
  cli_t &c = cli[p.cindex];
  if (c.ev != nullptr) {
    ovev_set_read(c.ev, kiv_cli_reader(&c), &c);
    if (c.ssl_read_pending == 1) ovev_inject_read_event(c.ev);
  }
  c.flags &= ~0x3;
  c.litime = _current_time;
  if (cli_stat_base != nullptr) cli_stat_base[c.no].litime = _current_time;
  if (rcode == OVRC_CLOSE_CLIENT) connectionCloseWithCaller(&c, 7);
}

void ping_answer(int s, ov_msg) {
  spr_t &p = spr[s];
  p.nping_cnt = 0;
  if (p.svrtype != SVRTYPE_ZSV || p.status != OVST_CHECK_PING) return;
  p.status = OVST_READY;
  if (p.websocket_conn == 1) return;
  p.request_level_ping_clii = -1;
  p.request_level_ping_seqno = 0;
  // The engine answered: the request that waited for this ping goes to it.
  if (p.svri >= 0 && svr[p.svri].head != nullptr) {
    if (smsg_t *e = dequeue_svr_q_after_rlping(p.svri, s)) kiv_start_queued(s, e);
  }
}

void discon(int s, ov_msg hp) {
  hp->clid = spr_clid(s);
  discon_request_msg(KIV_DISCON_FROM_SPR, max_cindex + s, hp.release());
}

void rereg(int s, ov_msg hp) { spr_rereg_msg(s, hp.release()); }
void unreg(int s, ov_msg hp) { spr_unreg_msg(s, hp.release()); }

// Messages of other areas (replies, includes, redirects, reroutes). A route that does not know
// the message leaves it here.
void routed(int s, ov_msg hp) {
  header_t *msg = hp.release();
  if (!kiv_spr_hooks.spr_reply_msg(s, msg)) unexpected(s, ov_msg(msg));
}

// A peer handler linked like a server process tells this one to drop a cached entry.
void cache_update(int, ov_msg hp) { _cache_update(hp.get()); }

// A process stores, touches or deletes a session, or reads one it does not hold.
void session_store(int s, ov_msg hp) { session_msg(max_cindex + s, hp.release(), SESS_ISSUER_SPR); }
void session_get(int s, ov_msg hp) { session_svr_msg(s, hp.release()); }

void set_slot_status(int s, int status) {
  spr[s].status = status;
  if (spr_stat_t *st = kiv_spr_row(s)) st->status = status;
}

// Each READY process of the server takes one of the queued requests while any are left.
void fail_over_queue(int suspended) {
  const spr_t &q = spr[suspended];
  const svr_info_t &v = _shmc.svr[q.svri];
  for (int k = v.starti; k >= 0 && k <= v.endi && k < spr_size && svr[q.svri].head != nullptr; k++) {
    if (spr[k].status != OVST_READY) continue;
    if (spr[k].zengineno == q.zengineno)
      ovlog(OVLOGGER_KIV, OVLOG_FATAL,
            "[KIV-00340] Processing SUSPEND request. While failing over queued requests, found READY connection with the "
            "same zengineno as the suspended connection. suspended_spri=%d, spri=%d, zengineno=%d ",
            suspended, k, q.zengineno);
    smsg_t *e = dequeue_svr_q(q.svri, k);
    if (e == nullptr) continue;
    if (_shmc.node->trace_accesslog != 0) _log_httpmsg_request(e->cindex, e->hp, "ZSV SUSPEND FAILOVER");
    kiv_start_queued(k, e);
  }
}

// A process stops taking requests on its own: it leaves its engine group's count and becomes
// BLOCKED; an engine's queued requests bound to it go to the engine's other processes.
void suspend(int s, ov_msg hp) {
  spr_t &p = spr[s];
  if (p.status == OVST_RUNNING)
    if (grp_spr_t *g = get_grp_spr_by_sprp(s)) g->run_count--;
  set_slot_status(s, OVST_BLOCKED);
  if (p.version == SPR_V_OZP2) {
    ready_for_send_to_svr(s, make_ozpv2_ctrlres_msg(hp.release(), 0), -1);
  } else {
    hp->msgtype = ovmsg_reply_ok(SUSPEND);
    hp->type = TPROC_KIV;
    ready_for_send_to_svr(s, hp.release(), -1);
  }
  if (p.svrtype != SVRTYPE_ZSV || p.svri < 0 || svr[p.svri].head == nullptr || p.zengineno < 0) return;
  reset_zengineno_svr_q(p.svri, p.zengineno);
  fail_over_queue(s);
}

// The process takes requests again; a server that was BLOCKED is READY with it.
void resume(int s, ov_msg) {
  spr_t &p = spr[s];
  if (p.status != OVST_BLOCKED) return;
  if (p.svri >= 0 && svr[p.svri].status == OVST_BLOCKED) {
    svr[p.svri].status = OVST_READY;
    if (_shms_svr != nullptr) _shms_svr[p.svri].status = OVST_READY;
  }
  set_slot_status(s, OVST_READY);
  if (p.svri >= 0 && svr[p.svri].head != nullptr)
    if (smsg_t *e = dequeue_svr_q(p.svri, s)) kiv_start_queued(s, e);
}

// Push broadcasts and upgrade answers: only a CQP push server's reach any push user, the link's
// own handling decides.
void push_msg(int s, ov_msg hp) { kiv_cqp_msg(s, hp.release()); }

struct spr_msg_row {
  int msgtype;
  spr_msg_fn fn;
};

const spr_msg_row spr_msgs[] = {
    {REGISTER,                       rereg},
    {UNREGISTER,                     unreg},
    {SUSPEND,                        suspend},
    {RESUME,                         resume},
    {DISCON,                         discon},
    {CLIENT_RETURN,                  client_return},
    {SESSION_MSG,                    session_store},
    {SESSION_GET,                    session_get},
    {REDIRECT,                       routed},
    {1307,                           routed},
    {1311,                           routed},
    {CACHE_UPDATE,                   cache_update},
    {FILTER_RESHDR,                  routed},
    {INTERNAL_REQUEST,               routed},
    {WEBSOCKET_PUSH,                 routed},
    {WEBSOCKET_BROADCAST,            push_msg},
    {WEBSOCKET_CLOSE,                routed},
    {ovmsg_reply_ok(NPING),          ping_answer},
    {REROUTE,                        routed},
    {WEBSOCKET_REPLY,                routed},
    {WEBSOCKET_UPGRADE,              push_msg},
    {2311,                           routed},
    {HTTP_REPLY,                     routed},
    {ovmsg_reply_err(HTTP_REQUEST),  routed},
    {HTTP_REPLY_PART,                routed},
    {HTTP_REPLY_LAST,                routed},
};

}  // namespace

void process_spr_msg(int s, header_t *hp) {
  if ((spr[s].version == SPR_V_CQP8 || spr[s].version == SPR_V_CQP9) && kiv_cqp_msg(s, hp)) return;
  for (const spr_msg_row &row : spr_msgs) {
    if (row.msgtype != hp->msgtype) continue;
    row.fn(s, ov_msg(hp));
    return;
  }
  unexpected(s, ov_msg(hp));
}

int spr_rereg_msg(int s, header_t *hp) {
  spr_t &p = spr[s];
  ov_msg own(hp);
  if (p.status != OVST_UNREGISTERED) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00227] Re-registering server connection. Unexpected connection status. Closing connection. svri=%d, "
          "server=%s, spri=%d, status=%d, type=%s ",
          p.svri, p.svri >= 0 ? _shmc.svr[p.svri].name : "unknown", s, p.status, st_str(p.svrtype));
    spr_close(s);
    return -1;
  }
  p.status = OVST_REGISTERED;
  if (s > _maxspri) _maxspri = s;
  if (_shms.spr != nullptr && s < _max_sprs_cpc) {
    spr_stat_t &st = _shms.spr[start_spri + s];
    st.status = st.client_status = 1;
    st.flow_control = 0;
    st.pstime = _current_time;
    st.pid = p.pid;  // the kernel's pid recorded at registration, not the claim
  }
  if (p.version == SPR_V_OZP2) {
    // The engine's own answer, built in its REGISTER.
    hp->rcode = p.svri;
    hp->svci.cd = s;
    ready_for_send_to_svr(s, make_ozpv2_regres_msg(own.release(), 0), -1);
    return 1;
  }
  header_t *reply = spr_make_register_reply(p.svri, s, hp->svci.flags);
  if (reply == nullptr) return -1;
  ready_for_send_to_svr(s, reply, -1);
  return 1;
}

namespace {

// Whether another link of engine e in server i still serves or may serve requests.
bool engine_has_live_link(int i, int e, int except) {
  const svr_info_t &si = _shmc.svr[i];
  for (int k = si.starti; k <= si.endi && k < spr_size; k++) {
    const int st = spr[k].status;
    if (k != except && spr[k].fd >= 0 && spr[k].zengineno == e &&
        (st == OVST_READY || st == OVST_RUNNING || st == OVST_BLOCKED || st == OVST_CLIENT_END || st == OVST_CLIENT_ABEND ||
         st == OVST_CHECK_PING))
      return true;
  }
  return false;
}

}  // namespace

namespace {

// A script server leaving in a graceful shutdown is held until the requests queued here for its
// server are served: the handler keeps its queued clients through the graceful window, and once
// the server's processes are gone nothing would answer them. Engines are told DOWN by the
// handler itself; a process leaving to be restarted is replaced, so neither is held.
bool hold_unregister(int s, header_t *hp) {
  spr_t &p = spr[s];
  const int i = p.svri;
  if ((hp->svci.flags & 0x2) || _shmc.sysinfo == nullptr || _shmc.sysinfo->graceful_down != 1) return false;
  if (p.svrtype == SVRTYPE_ZSV || (p.version != 0 && p.version != 1)) return false;
  if (i < 0 || svr[i].head == nullptr || p.unreg_hp != nullptr || p.fd < 0) return false;
  if (p.status != OVST_READY && p.status != OVST_RUNNING) return false;
  p.unreg_hp = hp;
  ovlog(OVLOGGER_KIV, OVLOG_INFO,
        "[KIV-00910] Server process leaves after the queued requests are served. server=%s, spri=%d ",
        _shmc.svr[i].name, s);
  if (p.status == OVST_READY) kiv_spr_hooks.spr_after_release(s, false);
  return true;
}

}  // namespace

int kiv_spr_answer_held_unregister(int s) {
  spr_t &p = spr[s];
  if (p.unreg_hp == nullptr) return 0;
  header_t *hp = p.unreg_hp;
  p.unreg_hp = nullptr;
  spr_unreg_msg(s, hp);
  return 1;
}

int spr_unreg_msg(int s, header_t *hp) {
  spr_t &p = spr[s];
  const int i = p.svri;
  if (hold_unregister(s, hp)) return 1;
  ov_msg own(hp);
  if (hp->svci.flags & 0x2) {
    const svr_info_t &si = _shmc.svr[i];
    int live = 0;
    for (int k = si.starti; k <= si.endi && k < spr_size; k++) {
      const int st = spr[k].status;
      if (spr[k].fd >= 0 && (st == OVST_READY || st == OVST_RUNNING || st == OVST_CLIENT_END || st == OVST_CLIENT_ABEND ||
                             st == OVST_CHECK_PING))
        live++;
    }
    if (live < 2 && svr[i].status == OVST_READY) {
      svr[i].status = OVST_REBOOT_WAIT;
      if (_shms_svr != nullptr) _shms_svr[i].status = OVST_REBOOT_WAIT;
    }
    if (p.status == OVST_UNREGISTERED) return 1;
  }
  if (p.svrtype == SVRTYPE_ZSV)
    ovlog(OVLOGGER_KIV, OVLOG_INFO, "[KIV-00284] ZSV connection is unregistered. svri=%d, spri=%d, zengineno=%d", i, s,
          p.zengineno);
  if (p.svrtype == SVRTYPE_ZSV && p.status == OVST_RUNNING)
    if (grp_spr_t *g = get_grp_spr_by_sprp(s); g != nullptr && g->run_count > 0) g->run_count--;
  p.status = OVST_UNREGISTERED;
  if (p.svrtype == SVRTYPE_ZSV && p.zengineno >= 0 && !engine_has_live_link(i, p.zengineno, s))
    reset_zengineno_svr_q(i, p.zengineno);
  if (_shms.spr != nullptr && s < _max_sprs_cpc) {
    spr_stat_t &st = _shms.spr[start_spri + s];
    st.status = st.client_status = st.flow_control = 0;
  }
  if (p.version == SPR_V_OZP2) {
    make_ozpv2_ctrlres_msg(hp, 0);
  } else {
    hp->svci.len = 0;
  }
  hp->msgtype = ovmsg_reply_ok(UNREGISTER);
  ready_for_send_to_svr(s, own.release(), -1);
  return 1;
}
