// Closing a server-process link: the client it served gets an answer, its writes are dropped,
// a slot waiting on it learns how it ended, and a server left without processes asks the
// manager for one.
#include <unistd.h>

#include <cstdio>

#include "cqp/kiv_cqp.h"
#include "kiv_http1.h"
#include "kiv_spr.h"
#include "zsv/kiv_zsv.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovreply.h"
#include "ovsvrtype.h"
#include "tls/kiv_tls.h"

namespace {

const char *svr_name_of(int svri) { return svri >= 0 && svri < _shmc.node->svr_count ? _shmc.svr[svri].name : "unknown"; }

bool waits_for_reply(int msgtype) {
  switch (msgtype) {
    case HTTP_REQUEST:
    case HTTP_REQUEST_FD:
    case HTTP_REQUEST_STREAM:
    case 307:
    case 311:
    case INTERNAL_REQUEST:
    case 360:
    case 361: return true;
    default: return false;
  }
}

// The client of the request this slot was serving learns that it ended.
void answer_waiting_client(int s) {
  spr_t &p = spr[s];
  if (p.websocket_conn == 1 || p.cindex < 0) return;
  if (p.status == OVST_NOT_READY || p.status == OVST_CLIENT_END || p.status == OVST_CLIENT_ABEND) return;
  if (p.client_status != OVST_CLIENT_CONNECT || !waits_for_reply(p.msgtype)) return;
  if (p.cindex >= max_clii) {
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00374] Internal error. Unexpected client index. spri=%d, cind=%d %s", s,
          p.cindex, OVLOG_POS);
    return;
  }
  cli_t &c = cli[p.cindex];
  if (c.fd > 0 && c.clid == p.fclid && c.seqno == p.seqno) {
    char text[256];
    snprintf(text, sizeof text, "[ERR-00159] A server was shut down while processing a msg. {server name=%s}",
             svr_name_of(p.svri));
    header_t *log = _make_http_errlog(c.vhosti, kiv_cli_remote(&c).addrstr, p.saved_rhp, "E", text);
    if (log != nullptr) ovsend_log_to_mox(log);
    if (c.status == OVST_RUNNING && p.svrtype == SVRTYPE_ZSV && p.saved_rhp != nullptr) {
      kivc_set_request(&c, spr_take_request(p));
      c.http_status = 500;
      make_and_send_msg(&c, nullptr, c.vhosti);
      return;
    }
    c.nodespri = -1;
    c.status = OVST_READY;
    if (cli_stat_base != nullptr) cli_stat_base[c.no].status = OVST_READY;
    if (c.flags & 0x14) return;
    header_t *err = _ovheader_msg_make(OVREPLY_CLOSE, 0);
    if (err == nullptr) return;
    err->type = 6;
    err->clid = p.fclid;
    err->seqno = p.seqno;
    ready_for_send_to_cli(&c, err);
    return;
  }
  if (p.msgtype == INTERNAL_REQUEST) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00300] Server closed while processing an internal VOLD HTTP request. Send an error reply to the "
          "internal client. clii=%d, svrname=%s, url=%s ",
          p.cindex, svr_name_of(p.svri), p.url);
    header_t *err = _ovheader_msg_make(ovmsg_reply_err(INTERNAL_REQUEST), 0);
    if (err != nullptr) ready_for_send_to_cli(&c, err);
  }
}

// A slot of this node that waited on the closing one takes its end type.
void tell_waiting_slot(const spr_t &p, int end_type) {
  if (p.nodespri == -1 || (p.nodespri >> 16) != my_nodeno) return;
  const int w = (p.nodespri & 0xffff) - max_cindex;
  if (w < 0 || w >= spr_size) return;
  if (spr[w].status == OVST_RUNNING) spr[w].status = end_type;
  spr[w].client_status = end_type;
}

bool has_live_slot(int svri) {
  const svr_info_t &si = _shmc.svr[svri];
  for (int k = si.starti; k <= si.endi && k < spr_size; k++) {
    const int st = spr[k].status;
    // A link waiting for a ping answer is alive: the ping says nothing about the server.
    if (spr[k].fd >= 0 && (st == OVST_READY || st == OVST_RUNNING || st == OVST_REGISTERED ||
                           st == OVST_CLIENT_END || st == OVST_CLIENT_ABEND || st == OVST_CHECK_PING))
      return true;
  }
  return false;
}

// No engine connection is left to take what waits: every queued request is answered now rather
// than left waiting for a time-out.
void purge_engine_queue(int svri) {
  char text[160];
  std::snprintf(text, sizeof text,
                "[ERR-00158] All ZSV Server connections are disconnected. The queued request is purged. {server name=%s}",
                _shmc.svr[svri].name);
  const int ping_status = _shmc.node != nullptr ? _shmc.node->check_ping_timeout_status : -1;
  while (smsg_t *e = dequeue_svr_sq(svri)) {
    svr[svri].qpcount++;
    if (_shms_svr != nullptr) _shms_svr[svri].qpcount++;
    const int c = e->cindex;
    const bool pinged = c >= 0 && c < max_clii && kiv_rlping_of(&cli[c]).request_level_ping_count > 0;
    kiv_answer_dequeued(e, ping_status >= 0 && pinged ? ping_status : 503, text);
  }
}

// The server lost a process: with none left, it waits for a new one, which the manager is asked
// to start when requests are queued and nothing else would start it.
void server_follow_up(int svri) {
  svr_t &v = svr[svri];
  // A server that only CQP links made REGISTERED would otherwise never wait for a link again.
  if (v.status != OVST_READY && v.status != OVST_DOWN_WAIT && v.status != OVST_REGISTERED) return;
  if (has_live_slot(svri)) return;
  if (_shmc.svr[svri].minproc == 0 && v.qcount > 0) auto_server_start(svri);
  v.status = OVST_NOT_READY;
  if (_shms_svr != nullptr) _shms_svr[svri].status = OVST_NOT_READY;
  if (_shmc.svr[svri].svrtype == SVRTYPE_ZSV) purge_engine_queue(svri);
}

}  // namespace

kiv_spr_close_result spr_close(int s) {
  spr_t &p = spr[s];
  if (p.closing) return kiv_spr_close_result::closed;
  if (p.processing_on_worker) {
    p.next_ev_pending |= 1;
    return kiv_spr_close_result::closed;
  }
  if (p.fd < 0) {
    ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00202] Closing an already-closed server connection. fd=%d, spri=%d, svri=%d ",
          p.fd, s, p.svri);
    return kiv_spr_close_result::already_closed;
  }
  spr_drop_read_state(p);
  kiv_cqp_withdraw(s);  // a CQP link takes its route with it
  if (p.chp != nullptr) OVMEM_FREE(p.chp);
  p.chp = nullptr;
  const int fd = p.fd;
  const int svri = p.svri;
  if (svri < 0) {
    spr_drop_writes(p);
    spr_del(s);
    close(fd);
    return kiv_spr_close_result::released;
  }
  if (p.zengineno >= 0) {
    // Counted out before the group entry goes: the engine's last link takes its group with it.
    update_zsv_stat_out(svri, p.zengineno);
    zsv_leave_group(s);
  }
  if (p.internal_req_cli >= 0 && p.internal_req_cli < max_clii) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00299] Server closed during an ongoing internal VOLD HTTP request. Closing the internal client. clii=%d ",
          p.internal_req_cli);
    cli_t &ic = cli[p.internal_req_cli];
    kiv_rare_set(&ic, &cli_rare_s::internal_requester_spri, -1);
    p.internal_req_cli = -1;
    p.internal_req_cgi_only = false;
    connectionCloseWithCaller(&ic, 1);
  }
  p.closing = 1;
  if (p.unreg_hp != nullptr) {
    free_cache_hp(p.unreg_hp);
    p.unreg_hp = nullptr;
  }
  answer_waiting_client(s);
  // A request still being written goes with the writes.
  spr_drop_request(p);
  const int dropped = spr_drop_writes(p);
  if (dropped > 0)
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00203] Closing server connection. Pending messages are discarded. count=%d ",
          dropped);
  spr_ssl_close(&p);
  int end_type = OVST_CLIENT_END;
  if (p.status != OVST_UNREGISTERED) {
    end_type = OVST_CLIENT_ABEND;
    if (p.status == OVST_RUNNING) {
      const spr_stat_t *st = _shms.spr != nullptr && s < _max_sprs_cpc ? &_shms.spr[start_spri + s] : nullptr;
      const bool svc_known = st != nullptr && st->svci >= 0 && _shmc.svc != nullptr && _shmc.sysinfo != nullptr &&
                             st->svci < _shmc.sysinfo->svc_alloc_count;
      ovlog(OVLOGGER_KIV, OVLOG_WARN,
            "[KIV-00204] Closing running server connection (abnormal close). server=%s, spri=%d, svc=%s, url=%s ",
            svr_name_of(svri), s, svc_known ? _shmc.svc[st->svci].name : "unknown", p.url);
    } else {
      ovlog(OVLOGGER_KIV, OVLOG_WARN,
            "[KIV-00205] Closing registered server connection (abnormal close). server=%s, spri=%d, status=%d ",
            svr_name_of(svri), s, p.status);
    }
  }
  tell_waiting_slot(p, end_type);
  spr_del(s);
  close(fd);
  server_follow_up(svri);
  return kiv_spr_close_result::closed;
}
