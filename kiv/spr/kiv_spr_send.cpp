// Sending a request to a chosen server process: client and connection are bound to each other,
// the request is kept while it is served, the sweeps and statistics get what they need, and the
// write starts. Also the routing of replies whose client belongs to another handler.
#include <cstdio>
#include <cstring>

#include "cache/kiv_cache.h"
#include "channel/kiv_channel.h"
#include "spr/kiv_spr_hooks.h"
#include "http_hdr.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "ovhttp_packet.h"
#include "ovipc.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovmsg.h"
#include "ovown.h"
#include "ovproc.h"
#include "ovreply.h"
#include "ovsvrtype.h"
#include "spr/kiv_spr.h"
#include "zsv/kiv_zsv.h"

namespace {

constexpr int kMsgStatFirst = 360;
constexpr int kMsgStatLast = 363;
constexpr int kCacheKeyRealPath = 1;
constexpr int kNoSection = 0xffff;
// Header type of a request packet.
constexpr int kRequestPacketType = 6;

bool is_client(int c) { return c >= 0 && c < cli_size; }
bool is_slot_index(int c) { return c >= max_cindex && c < max_cindex + spr_size; }

void bind_requester(int c, int s) {
  const int nodespri = (my_nodeno << 16) + max_cindex + s;
  if (is_slot_index(c)) {
    spr[c - max_cindex].nodespri = nodespri;
    return;
  }
  if (!is_client(c)) return;
  cli_t &cl = cli[c];
  cl.nodespri = nodespri;
  cl.status = OVST_RUNNING;
  if (cli_stat_base != nullptr) {
    cli_stat_base[c].status = OVST_RUNNING;
    cli_stat_base[c].spri = s;
  }
}

// The text the statistics show for the request: the real path of a static file when the cache
// keys on it, else the Host header directly followed by the path.
void statistics_text(spr_t &p, int c, const header_t *rq) {
  p.vhosti = -1;
  p.url[0] = '\0';
  if ((rq->msgtype >= kMsgStatFirst && rq->msgtype <= kMsgStatLast) || !is_client(c) || (cli[c].clitype & CLITYPE_HTTP) == 0)
    return;
  const cli_t &cl = cli[c];
  const auto *h = reinterpret_cast<const http_hdr *>(rq + 1);
  p.vhosti = h->vhosti;
  if (p.svrtype == SVRTYPE_HTML && _shmc.node != nullptr && _shmc.node->cache_key == kCacheKeyRealPath) {
    snprintf(p.url, sizeof p.url, "%s", kivc_paths(&cl)->realpath);
    return;
  }
  const char *host = h->shdr[KIVP_SHDR_HOST] > 0 ? kivp_str_at(rq, h->shdr[KIVP_SHDR_HOST]) : nullptr;
  const char *path = h->uri[KIVP_URI_PATH] > 0 ? kivp_str_at(rq, h->uri[KIVP_URI_PATH]) : nullptr;
  if (path == nullptr) path = "";
  if (host == nullptr) host = "";
  // The host is cut so that the path still fits.
  const int room = static_cast<int>(sizeof p.url) - 1 - static_cast<int>(strnlen(path, sizeof p.url - 1));
  snprintf(p.url, sizeof p.url, "%.*s%s", room > 0 ? room : 0, host, path);
}

// A request the slot keeps while it is served; one still held means the slot was not free.
void keep_request(spr_t &p, int s, header_t *rq) {
  if (p.saved_rhp != nullptr && p.saved_rhp != rq) {
    ovlog(OVLOGGER_KIV, OVLOG_FATAL,
          "[KIV-00253] Sending a request to a server connection, but an outstanding request already exists. svrtype=%d, "
          "svri=%d, saved_clid=%d, saved_seq=%d ",
          p.svrtype, p.svri, p.saved_rhp->clid, p.saved_rhp->seqno);
    spr_drop_request(p);
  }
  (void)s;
  p.saved_rhp = rq;
}

int vhost_timeout(int vhosti) {
  if (vhosti >= 0 && _shmc.vhost != nullptr && _shmc.node != nullptr && vhosti < _shmc.node->vhost_count)
    return _shmc.vhost[vhosti].timeout;
  return _shmc.node != nullptr ? _shmc.node->timeout : 0;
}

// 1 written or being written, 0 queued behind a partly written message.
int start_write(int s, header_t *msg) {
  spr_t &p = spr[s];
  if (p.whp != nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_FATAL,
          "[KIV-00254] Sending a request to a server connection, but a pending message exists. svri=%d, msgtype=%d, "
          "wlength=%d ",
          p.svri, p.whp->msgtype, p.wlength);
    if (p.wlength > 0) {
      if (ovmsg_queue_push(&p.wq, msg) < 0) {
        ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(sizeof(cmsg_t)), OVLOG_POS);
        return -1;
      }
      p.qcount = p.wq.count;
      return 0;
    }
    if (p.whp != p.saved_rhp && p.whp != msg) free_cache_hp(p.whp);
  }
  p.whp = msg;
  p.wlength = 0;
  reply_to_server(s);
  return 1;
}

// The slot's bookkeeping once the message for it is ready, then the write. rq is the request
// as kept, msg what goes on the wire.
int run_slot(int c, int s, int svci, header_t *rq, header_t *msg) {
  spr_t &p = spr[s];
  cli_t *cl = is_client(c) ? &cli[c] : nullptr;
  p.cindex = c;
  p.seqno = msg->seqno;
  p.fclid = msg->clid;
  p.msgtype = rq->msgtype == HTTP_REQUEST_STREAM ? HTTP_REQUEST : rq->msgtype;
  p.cd = msg->svci.cd;
  p.flags = msg->svci.flags;
  p.status = OVST_RUNNING;
  if (p.svrtype == SVRTYPE_ZSV)
    if (grp_spr_t *g = get_grp_spr_by_sprp(s)) g->run_count++;
  p.client_status = OVST_CLIENT_CONNECT;
  p.internal_req = 0;
  if (cl != nullptr && (cl->clitype & CLITYPE_INTERNAL) != 0) {
    p.internal_req = 1;
    if (rq->msgtype != INTERNAL_REQUEST)
      ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00301] Internal error. Unexpected message type. msgtype=%d ", rq->msgtype);
    if (p.svrtype == SVRTYPE_ZSV) msg->msgtype = HTTP_REQUEST;
  }
  const int t = vhost_timeout(p.vhosti);
  if (t > 0) {
    kiv_fold_timeout(t);
    const time_t at = _current_time + t;
    if (_spr_expire_time == 0 || at < _spr_expire_time) _spr_expire_time = at;
    p.lotime = _current_time;
  }
  if (cl != nullptr) {
    update_spr_start_stat(s, svci, c, cl->zengineno);
    // The cache keys the reply it may gather on the slot's url.
    cache_mark_spr(&p, cl, rq);
  }
  return start_write(s, msg);
}

// A step of a file-gateway URI: the first of pre-, post- and error-processing the request still
// asks for, else its main processing with the request body. Null when the URI entry names none.
header_t *gateway_step(cli_t &cl, const header_t *rq) {
  const uri_info_t *u = cl.urii >= 0 && _shmc.uri != nullptr && cl.urii < _shmc.sysinfo->uri_count ? &_shmc.uri[cl.urii]
                                                                                                 : nullptr;
  const int f = rq->svci.flags;
  header_t *out = nullptr;
  if (u == nullptr) return nullptr;
  if (f & KIVP_RQ_POSVC_PREPROC) {
    out = spr_gateway_request(rq, u->preproc_key, nullptr, false);
    // The client's body waits until the service has named the file.
    if (out != nullptr && cl.ev != nullptr) ovev_clear_read(cl.ev);
  } else if (f & KIVP_RQ_POSVC_POSTPROC) {
    out = spr_gateway_request(rq, u->postproc_key, kivc_paths(&cl)->realpath, false);
  } else if (f & KIVP_RQ_POSVC_ERRPROC) {
    out = spr_gateway_request(rq, u->errorproc_key, nullptr, false);
  } else if (f & KIVP_RQ_POSVC_MAINPROC) {
    // Main processing has no service key of its own: the engine gets the URI entry's name.
    out = spr_gateway_request(rq, u->name, nullptr, true);
  }
  // The service's answer goes out as it came.
  if (out != nullptr) cl.compress = COMPRESS_NO;
  return out;
}

// A request for a Java engine goes out in the engine's protocol; the native request stays with
// the slot while it is served.
int start_engine_request(cli_t &cl, int s, int svci, header_t *rq) {
  spr_t &p = spr[s];
  constexpr int kOtherSteps = KIVP_RQ_POSVC_PREPROC | KIVP_RQ_POSVC_POSTPROC | KIVP_RQ_POSVC_ERRPROC;
  if (rq->msgtype == HTTP_REQUEST_STREAM && (rq->svci.flags & KIVP_RQ_POSVC_SECTION) != 0 &&
      (rq->svci.flags & kOtherSteps) == 0 && (rq->svci.flags & KIVP_RQ_POSVC_MAINPROC) != 0) {
    // The main step carries the whole body inside its document: a body still on its way in
    // pieces cannot go in, and its pieces must not follow the document unwrapped. The rest of
    // the body is never read, so the connection ends with the answer.
    const long long len = static_cast<long long>(static_cast<uint64_t>(static_cast<uint32_t>(rq->txclii)) << 32 |
                                                 static_cast<uint32_t>(rq->clen));
    kivc_http_error(&cl, 413, "[ERR-00112] The Content-Length exceeds the capacity limit. {content-length=%lld}", len);
    cl.connection = KIVC_CONN_CLOSE;
    cl.http_flags |= KIVC_CONN_CLOSE;
    if (cl.rhp == nullptr) cl.rhp = rq;
    send_http_error(&cl);
    return 1;
  }
  // The body follows once the process has the request: bytes of it that came with the head go
  // as the first piece without waiting for the client to send more.
  if (rq->msgtype == HTTP_REQUEST_STREAM && (cl.flags & (CLI_NEXT_REQ | CLI_PIPELINED_REQ)) == 0)
    kiv_cli_transport(&cl).read_on(&cl);
  kiv_rlping_restart(&cl);
  rq->etc = cl.no;
  rq->svci.cd = svci;
  rq->rcode = svr[p.svri].qcount;
  ov_owned<header_t> wrapped;
  if (rq->svci.flags & KIVP_RQ_POSVC_SECTION) {
    wrapped = ov_own(gateway_step(cl, rq));
    if (!wrapped) {
      ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00607] Failed to make file gateway pre/post process msg. %s", OVLOG_POS);
      return -1;
    }
  }
  header_t *const conv = wrapped ? wrapped.get() : rq;
  ov_owned<header_t> msg;
  if (p.version == SPR_V_OZP2) {
    const bool ws = conv->msgtype == WEBSOCKET_DATA || conv->msgtype == WEBSOCKET_CLOSE;
    msg = ov_own(ws ? transform_to_ozpv2_format_websocket(&cl, conv) : transform_to_ozpv2_format(&cl, conv));
  } else if (conv->msgtype != WEBSOCKET_DATA) {
    msg = ov_own(transform_to_zsv_format(&cl, conv));
  }
  wrapped.reset();
  if (!msg) {
    if (cl.errmsg == nullptr) return -1;
    // The converter refused the request with its own status: the client is answered here.
    if (cl.rhp == nullptr) cl.rhp = rq;
    send_http_error(&cl);
    return 1;
  }
  const auto *h = reinterpret_cast<const http_hdr *>(rq + 1);
  const bool whole = rq->clen > 0 && h->plen + h->content == rq->svci.len;
  if (rq->msgtype != WEBSOCKET_DATA && (rq->svci.flags & KIVP_RQ_CHOOSE_SERVICE) == 0 && whole) {
    // The kept request gives its spare room back; it lives as long as the reply takes.
    const size_t size = static_cast<size_t>(rq->svci.len) + OVMSG_HDR_SIZE;
    auto *shrunk = static_cast<header_t *>(OVMEM_REALLOC(rq, size, "client request", OVMEM_CLIENT));
    if (shrunk == nullptr) {
      ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00091] realloc failed. size=%d %s", static_cast<int>(size), OVLOG_POS);
      return -1;
    }
    if (cl.rhp == rq) cl.rhp = shrunk;
    rq = shrunk;
    rq->asize = rq->svci.len;
  }
  keep_request(p, s, rq);
  if (cl.rhp == rq) cl.rhp = nullptr;
  // The writer takes the converted message once it is written or queued; a write that could
  // not even be queued leaves it here.
  const int r = run_slot(cl.no, s, svci, rq, msg.get());
  if (r >= 0) msg.release();
  return r;
}

}  // namespace

int make_spr_running(int c, int s, int svci, header_t *rq) {
  spr_t &p = spr[s];
  bind_requester(c, s);
  statistics_text(p, c, rq);
  cli_t *cl = is_client(c) ? &cli[c] : nullptr;
  if (p.svrtype == SVRTYPE_ZSV && cl != nullptr) return start_engine_request(*cl, s, svci, rq);
  if (cl != nullptr && (p.svrtype == SVRTYPE_CGI || p.svrtype == SVRTYPE_PHP)) {
    const int uri_sec = cl->urii >= 0 ? cl->urii : kNoSection;
    const int ext_sec = cl->exti >= 0 ? cl->exti : kNoSection;
    rq->svci.cd = (uri_sec << 16) | ext_sec;
  }
  const bool http_client = cl != nullptr && (cl->clitype & CLITYPE_HTTP) != 0 &&
                           !(rq->msgtype >= kMsgStatFirst && rq->msgtype <= kMsgStatLast);
  if (http_client) keep_request(p, s, rq);
  if (cl != nullptr && cl->rhp == rq) cl->rhp = nullptr;

  return run_slot(c, s, svci, rq, rq);
}

int process_return_msg_with_forward(int s, header_t *hp) {
  ov_msg own(hp);
  const int node_no = kiv_clid_node(hp->clid);
  const int kivi = kiv_clid_kivi(hp->clid);
  if (node_no != my_nodeno) {
    ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00371] Unexpected multi-node messages. Internal error. %s", OVLOG_POS);
    return -1;
  }
  if (kivi != my_kivi) {
    const int row = TPROC_SLOT_KIV0 + kivi;
    const bool linked = tproc != nullptr && row < tproc_size && tproc[row].fd >= 0;
    // The link takes the reply either way: one it can neither queue nor write it frees itself.
    if (!linked || ready_for_send_to_tproc(&tproc[row], own.release()) < 0) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "forwarded reply dropped: no link to handler %d. spri=%d", kivi, s);
      return -1;
    }
    return 1;
  }
  return kiv_spr_hooks.relay_forwarded_reply(s, own.release());
}

int kiv_start_queued(int s, smsg_t *e) {
  header_t *rq = e->hp;
  const int c = e->cindex;
  const int svci = e->svci;
  free_smsg(e);
  // A WebSocket message goes the relay's way: it stays with the process until acknowledged.
  if ((rq->msgtype == WEBSOCKET_DATA || rq->msgtype == WEBSOCKET_CLOSE) && is_client(c) &&
      (cli[c].clitype & CLITYPE_WS_RELAYED) != 0)
    return kiv_spr_hooks.ws_start_queued(s, &cli[c], rq);
  // A start that failed leaves the request here, possibly kept by the slot as well.
  ov_owned<header_t> own(rq);
  if (make_spr_running(c, s, svci, rq) >= 0) {
    own.release();
    return 1;
  }
  if (spr[s].saved_rhp == rq) spr[s].saved_rhp = nullptr;
  if (!is_client(c) || cli[c].fd < 0) return -1;
  cli_t &cl = cli[c];
  // The request is the client's again, so that the error reply and its log line have it.
  kivc_set_request(&cl, own.release());
  kivc_http_error(&cl, 500, "[ERR-05251] Internal error while scheduling server processes.");
  send_http_error(&cl);
  return -1;
}

void kiv_answer_dequeued(smsg_t *e, int status, const char *text) {
  const int c = e->cindex;
  if (is_client(c) && cli[c].fd >= 0 && (cli[c].clitype & CLITYPE_HTTP) != 0) {
    cli_t &cl = cli[c];
    kivc_http_error(&cl, status, "%s", text);
    cl.status = OVST_READY;
    if (cli_stat_base != nullptr) {
      cli_stat_base[c].status = OVST_READY;
      cli_stat_base[c].svri = cli_stat_base[c].spri = -1;
    }
    kivc_set_request(&cl, e->hp);
    cl.svri = -1;
    send_http_error(&cl);
  } else if (e->hp != nullptr && !(e->hp->type == kRequestPacketType && is_slot_index(c))) {
    // An include request of a server process stays with the process that made it.
    OVMEM_FREE(e->hp);
  }
  free_smsg(e);
}

namespace {

const char *type_name(int svrtype) {
  const char *n = _get_svrtype_name(svrtype);
  return n != nullptr ? n : "";
}

void error_log(const cli_t &c, header_t *rq, const char *text) {
  header_t *hp = _make_http_errlog(c.vhosti, kiv_cli_remote(&c).addrstr, rq, "E", text);
  if (hp != nullptr) ovsend_log_to_mox(hp);  // frees the record itself when it cannot be sent
}

// A client whose request waits in a server queue leaves it.
void leave_queue(cli_t &c) {
  if (c.svri < 0 || _shmc.node == nullptr || c.svri >= _shmc.node->svr_count) return;
  smsg_t *e = dequeue_svr_iq(c.svri, c.no);
  if (e == nullptr) return;
  if (e->hp != nullptr) {
    char text[128];
    snprintf(text, sizeof text, "[ERR-00078] %s(QED): Premature client disconnection.", type_name(svr[c.svri].svrtype));
    error_log(c, e->hp, text);
    if (c.rhp == e->hp) c.rhp = nullptr;
    OVMEM_FREE(e->hp);
  }
  free_smsg(e);
}

// The process working for the client hears that it went away; its reply, when it comes, is
// dropped and the process released.
void tell_process(cli_t &c, int s, int end_type) {
  spr_t &p = spr[s];
  if (p.cindex != c.no) return;
  if (p.saved_rhp != nullptr) {
    if ((c.clitype & CLITYPE_WS_RELAYED) == 0) {
      char text[128];
      snprintf(text, sizeof text, "[ERR-00075] %s: Premature client disconnection.", type_name(p.svrtype));
      error_log(c, p.saved_rhp, text);
    }
    spr_drop_request(p);
  }
  if (p.status != OVST_RUNNING) return;
  p.status = end_type;
  p.client_status = end_type;
  if (_shms.spr != nullptr && s < _max_sprs_cpc) {
    spr_stat_t &row = _shms.spr[start_spri + s];
    row.status = row.client_status = end_type;
    row.flow_control = 0;
  }
  if (p.ev != nullptr) ovev_set_read(p.ev, spr_read_event_cb, reinterpret_cast<void *>(static_cast<intptr_t>(s)));
  if (p.svrtype == SVRTYPE_ZSV) kiv_channel_client_closed(s);  // the engine may stop the request
  const bool script = p.svrtype == SVRTYPE_CGI || p.svrtype == SVRTYPE_PHP;
  if (p.svrtype == SVRTYPE_SSI || (script && _shmc.node != nullptr && _shmc.node->terminate_cgi_upon_client_close != 0)) {
    header_t *hp = _ovheader_msg_make(CLIENT_CLOSED, 0);
    if (hp != nullptr) {
      hp->clid = p.fclid;
      hp->seqno = p.seqno;
      ready_for_send_to_svr(s, hp, c.no);
    }
  }
}

}  // namespace

void kiv_spr_client_closed(cli_t *c) {
  const int end_type = c->status == ST_RUNNING ? ST_CLIENT_ABEND : ST_CLIENT_END;
  if (c->nodespri < 0) {
    if (c->status == OVST_QUEUED) leave_queue(*c);
    return;
  }
  if ((c->nodespri >> 16) != my_nodeno) return;
  const int s = (c->nodespri & 0xffff) - max_cindex;
  if (s >= 0 && s < spr_size && spr[s].fd < 0) return;  // the process is gone already
  if (s < 0 || s >= spr_size) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00498] Invalid server on closing client. (index=%d(n=%d, s=%d), type=%d, addr=%p, ev=%p) %s",
          c->nodespri, my_nodeno, s, s >= 0 && s < spr_size ? spr[s].svrtype : -1, static_cast<void *>(c),
          static_cast<void *>(c->ev), OVLOG_POS);
    return;
  }
  tell_process(*c, s, end_type);
}
