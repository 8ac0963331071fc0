// A request's way to a server process, as steps of the request dispatch: the filters, whether
// its server is up, suspended or waiting, host routing of an engine request, the scheduling on
// a process or the server queue (MaxQCount, MaxQUrl), and the later pieces of its body.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/kiv_core_access.h"
#include "core/kiv_core_timer.h"
#include "hostroute/kiv_hostroute.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "kiv_spr.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovproc.h"
#include "ovreply.h"
#include "ovsvrtype.h"
#include "route/kiv_route.h"
#include "route/kiv_route_steps.h"

namespace {

// SERVER states that take no request now.
enum { SVR_DOWN_WAIT = 6, SVR_REBOOT_WAIT = 24 };

// The slot the packet's session id names, when it is one of the server's; else -1.
int session_slot(const cli_t *c, const svr_info_t &s) {
  const session_id_t &sid = request_of(c->rhp)->sid;
  return sid.node_kivno != -1 && sid.spri >= s.starti && sid.spri <= s.endi ? sid.spri : -1;
}

void trace_note(cli_t *c, header_t *rq, const char *what, const svr_info_t &s) {
  if (_shmc.node == nullptr || _shmc.node->trace_accesslog == 0) return;
  char note[128];
  snprintf(note, sizeof note, "%s %s %s", what, _get_svrtype_name(c->svrtype), s.name);
  _log_httpmsg_request(c->no, rq, note);
}

// The request waits in the server queue for slot `target` (-1 any); the packet goes with it.
// 1, or -1 after ERR-00086.
int queue_request(cli_t *c, int target) {
  header_t *rq = c->rhp;
  if (enqueue_svr_q_spri(c->svri, rq, c->no, c->svci, target) < 0)
    return kiv_step_refuse(c, 500, "[ERR-00086] Enqueue error.");
  c->rhp = nullptr;
  return 1;
}

// A full queue: the MaxQUrl redirect, or 503.
int queue_full(cli_t *c, const svr_info_t &s) {
  svr[c->svri].emaxcount++;
  if (_shms_svr != nullptr) _shms_svr[c->svri].emaxcount++;
  if (s.maxqurl[0] != '\0') {
    char text[512];
    snprintf(text, sizeof text, "MaxQ for svr (%s) reached: redirected to %s", s.name, s.maxqurl);
    if (header_t *hp = _make_http_errlog(c->vhosti, kiv_cli_remote(c).addrstr, c->rhp, "E", text)) {
      ovsend_log_to_mox(hp);  // frees the record itself when it cannot be sent
    }
    c->http_status = s.maxqurl_redirect_status > 0 ? s.maxqurl_redirect_status : 302;
    std::string line = "Location: ";
    line += s.maxqurl;
    line += "\r\n";
    make_and_send_msg(c, line.c_str(), -2);
    return -1;
  }
  kivc_http_error(c, 503, "[ERR-00088] The maxQ for the server (%s) was reached. {error sent}", s.name);
  return kiv_step_refuse_set(c);
}

// No process free (or one pinged): the request joins the server queue.
int wait_in_queue(cli_t *c, const svr_info_t &s, int picked) {
  if (s.maxqcount > 0 && svr[c->svri].qcount >= s.maxqcount) return queue_full(c, s);
  const int owner = session_slot(c, s);
  header_t *rq = c->rhp;
  const bool pinged = picked >= 0 && spr[picked].status == OVST_CHECK_PING;
  if (queue_request(c, owner >= 0 ? owner : picked) < 0) return -1;
  if (!pinged) {
    const http_hdr *h = request_of(rq);
    const int path_off = h->orig_uri[0] > 0 ? h->orig_uri[0] : h->uri[KIVP_URI_PATH];
    const char *path = kivp_str_at(rq, path_off);
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00357] Request is queued because all eligible server processes are in use. client ip=%s, request=%s %s, "
          "server=%s(%s) ",
          kiv_cli_remote(c).addrstr, get_method_name(c->method), path != nullptr ? path : "", _get_svrtype_name(c->svrtype),
          s.name);
  }
  trace_note(c, rq, "QUEUED", s);
  asqcount_check(c->svri);
  return 1;
}

// The request goes to a process or waits for one.
int to_server_process(cli_t *c) {
  const svr_info_t *s = server_cfg(c->svri);
  if (s == nullptr || svr == nullptr)
    return kiv_step_refuse(c, 500, "[ERR-05251] Internal error while scheduling server processes.");
  const int picked = spr_schedule(c->no, c->svri);
  kiv_rlping_restart(c);
  const bool rlping = c->svrtype == SVRTYPE_ZSV && s->request_level_ping > 0;
  if (picked >= 0 && !rlping) {
    header_t *rq = c->rhp;
    c->rhp = nullptr;
    trace_note(c, rq, "SENT-TO-SERVER", *s);
    if (make_spr_running(c->no, picked, c->svci, rq) >= 0) return 1;
    if (c->errmsg != nullptr) return 1;
    if (c->rhp == nullptr) c->rhp = rq;
    return kiv_step_refuse(c, 500, "[ERR-05251] Internal error while scheduling server processes.");
  }
  if (picked >= 0) {
    if (cli_stat_base != nullptr) cli_stat_base[c->no].spri = picked;
    if (request_level_ping_msg(picked, c->no, c->rhp->seqno) < 0) return -1;
    if ((c->flags & CLI_REQ_CONT) != 0 && c->ev != nullptr) ovev_clear_read(c->ev);
  }
  return wait_in_queue(c, *s, picked);
}

// The ISAPI filters of the request head: 1 go on, 0 a filter answered, -1 error reply sent.
int run_isapi_events(cli_t *c) {
  static constexpr int kEvents[] = {SF_NOTIFY_PREPROC_HEADERS, SF_NOTIFY_AUTHENTICATION};
  for (int event : kEvents) {
    if ((filter_nevent & event) == 0) continue;
    const int r = isapi_filt_handler(c, c->rhp, event);
    if (r < 0) return kiv_step_refuse_set(c);
    if (r == 0) return 0;
  }
  return 1;
}

// The filter steps shared by dispatch and the reverse proxy: kGoOn, or the result to return.
step_result run_filters(cli_t *c) {
  if (c->rhp->msgtype == HTTP_REQUEST_FD) return step_stop(kiv_step_refuse(c, 500, nullptr));
  if ((c->rhp->svci.flags & KIVP_RQ_AUTH_DONE) == 0) {
    if (request_of(c->rhp)->redirect_status != 0) {
      take_over_redirect_texts(c);
    } else {
      c->connection = c->http_flags & OVCONN_MASK;
      if (dflt_flt_svci == -1) {
        const int r = run_isapi_events(c);
        if (r <= 0) return step_stop(r < 0 ? -1 : 1);
      } else {
        // The request may now be the filter service's (the client's routing follows it).
        zsv_filter_check(c, c->rhp);
      }
    }
  }
  if (zsv_authent_check(c, c->rhp) == 0) return step_stop(1);
  return kGoOn;
}

// An engine speaking the version-2 framing takes each piece behind its own 12-byte piece header;
// a piece is never above 1 MiB, so one header covers it. Null when the copy cannot be made.
header_t *as_ozp2_piece(header_t *piece, bool last) {
  const int len = piece->svci.len;
  const size_t size = static_cast<size_t>(OVMSG_HDR_SIZE + OZP2_PIECE_HDR + len);
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(size, "client request", OVMEM_HEADER));
  if (hp == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(size), OVLOG_POS);
    return nullptr;
  }
  std::memcpy(hp, piece, OVMSG_HDR_SIZE);
  auto *at = reinterpret_cast<unsigned char *>(hp + 1);
  ozp2_piece_header(at, static_cast<uint32_t>(len), last);
  std::memcpy(at + OZP2_PIECE_HDR, piece + 1, static_cast<size_t>(len));
  hp->magic = OZP2_MAGIC;
  hp->svci.len = hp->asize = OZP2_PIECE_HDR + len;
  return hp;
}

// While the engine's link still holds unwritten messages, reading from the client stops; the
// link's writer resumes it once it caught up.
void brake_client(cli_t *c, int s) {
  const spr_t &p = spr[s];
  if (p.wq.count == 0 || p.svrtype != SVRTYPE_ZSV || _shmc.node == nullptr ||
      _shmc.node->flow_control_client_to_zolt == 0 || c->fd < 0)
    return;
  kiv_cli_transport(c).hold_body(c);
  c->flags |= CLI_FLOW_BLOCKED;
  ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00481] FlowControl to ZSV server. Trying to block reading from client. clii=%d, spri=%d(%s) ",
        c->no, s, p.svri >= 0 && server_cfg(p.svri) != nullptr ? server_cfg(p.svri)->name : "unknown");
  kiv_body_clock_pause(c);
}

}  // namespace

step_result spr_availability_step(cli_t *c) {
  if (c->svri == KIV_SVRI_STATIC || isPOService(c) != 0) return kGoOn;
  const svr_info_t *s = server_cfg(c->svri);
  if (s == nullptr || svr == nullptr) {
    kivc_http_error(c, 503, "[ERR-00085] A svrtype is not available. {Svrtype=%s}", _get_svrtype_name(c->svrtype));
    return step_stop(kiv_step_refuse_set(c));
  }
  const int st = svr[c->svri].status;
  if (st != ST_NOT_READY && st != ST_REGISTERED) return kGoOn;
  if (s->minproc > 0 || c->svrtype == SVRTYPE_ZSV) {
    kivc_http_error(c, 503, "[ERR-00049] The service is not available. {SVC name=%s}", s->name);
    return step_stop(kiv_step_refuse_set(c));
  }
  // No process runs: the request waits in the queue while one is started.
  if (queue_request(c, -1) < 0) return step_stop(-1);
  auto_server_start(c->svri);
  return step_stop(1);
}

step_result spr_filters_step(cli_t *c) {
  return c->svrtype == SVRTYPE_ZSV || filter_all_servers != 0 ? run_filters(c) : kGoOn;
}

step_result spr_server_state_step(cli_t *c) {
  const svr_info_t *s = server_cfg(c->svri);
  if (s == nullptr || svr == nullptr) return kGoOn;
  const int st = svr[c->svri].status;
  if (st == ST_BLOCKED && (s->options & SVR_OPT_503_ON_SUSPEND) != 0) {
    kivc_http_error(c, 503, "[ERR-00087] The server is not available.(on suspension) {Server=%s}", s->name);
    return step_stop(kiv_step_refuse_set(c));
  }
  if (st == ST_BLOCKED || st == SVR_DOWN_WAIT || st == SVR_REBOOT_WAIT)
    return step_stop(queue_request(c, session_slot(c, *s)));
  return kGoOn;
}

// Under host routing an engine request is bound to an engine that serves its host, or refused.
step_result spr_host_routing_step(cli_t *c) {
  if (c->svrtype != SVRTYPE_ZSV || !host_routing_active()) return kGoOn;
  return ready_for_host_routing_schedule(c, c->rhp) < 0 ? step_stop(-1) : kGoOn;
}

step_result spr_schedule_step(cli_t *c) { return step_stop(to_server_process(c)); }

bool spr_body_piece(cli_t *c, header_t *piece, bool last) {
  if (c->nodespri < 0) return false;
  const int s = (c->nodespri & 0xffff) - max_cindex;
  if ((c->nodespri >> 16) != my_nodeno || s < 0 || s >= spr_size) {
    ovlog(OVLOGGER_KIV, OVLOG_FATAL,
          "[KIV-00111] Internal error. Invalid message routing. msgtype=%d, len=%d, rlength=%d, rembyte=%d: "
          "(ind:clid:seqno:status): cli(%d:0x%x:%d:%d)",
          piece->msgtype, piece->svci.len, c->rlength, c->rembyte, c->no, c->clid, c->seqno, c->status);
    return false;
  }
  const spr_t &p = spr[s];
  // The process moved on (its reply ended the request, or it was closed): the rest of this body
  // belongs to nobody, and a reused slot must never see it.
  if (p.status != OVST_RUNNING || p.fclid != c->clid || p.seqno != c->seqno) return false;
  if (p.version == SPR_V_OZP2) {
    header_t *framed = as_ozp2_piece(piece, last);
    OVMEM_FREE(piece);
    if (framed == nullptr) {
      c->nodespri = -1;
      connectionCloseWithCaller(c, 1);
      return true;
    }
    piece = framed;
  }
  piece->clid = c->clid;
  piece->seqno = c->seqno;
  ready_for_send_to_svr(s, piece, c->no);
  brake_client(c, s);
  return true;
}

int checkAndRunFilter(cli_t *c, header_t *) {
  if (c->svrtype != SVRTYPE_RPROXY && c->svrtype != SVRTYPE_ZSV && filter_all_servers == 0) return 0;
  const step_result r = run_filters(c);
  return r.what == step_result::next::stop ? r.value : 0;
}
