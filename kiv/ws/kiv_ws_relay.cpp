// WebSocket messages between clients and server processes: each client message goes to a
// process of the client's server and is acknowledged before the next one leaves; processes push
// frames (505) or end the WebSocket (507) at any time. Also the 101 reply the handler builds.
#include <cstring>

#include "core/kiv_core_access.h"
#include "ws/kiv_ws_hooks.h"
#include "core/kiv_core_reply_head.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "ovhash.h"
#include "ovhttp_access.h"
#include "http_hdr.h"
#include "ovhttp_hooks.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovproc.h"
#include "ovreply.h"
#include "ovstr.h"
#include "ovsvrtype.h"
#include "route/kiv_route_relay.h"
#include "spr/kiv_spr.h"
#include "ws/kiv_ws.h"
#include "zsv/kiv_zsv.h"

namespace {

bool requester_gone(const spr_t &p) { return p.client_status == ST_CLIENT_END || p.client_status == ST_CLIENT_ABEND; }
int spr_slot_of(const cli_t *c) {
  if (c->nodespri < 0 || (c->nodespri >> 16) != my_nodeno) return -1;
  const int s = (c->nodespri & 0xffff) - max_cindex;
  return s >= 0 && s < spr_size ? s : -1;
}

void start_reading(cli_t *c) {
  if (c->ev == nullptr) return;
  ovev_set_read(c->ev, kiv_cli_reader(c), c);
  if (c->ssl_read_pending) ovev_inject_read_event(c->ev);
}

int pick_process(cli_t *c) { return spr_schedule(c->no, c->svri); }

// The process's turn ends as every reply's does, with reading resumed.
int release(int s, cli_t *c) { return kiv_ws_hooks.spr_release(s, c, true); }

// No process free: the message waits in the server's queue and the client stops reading until it
// is acknowledged; a full queue (MaxQCount) refuses it without a reply.
int wait_for_process(cli_t *c, header_t *hp) {
  ov_owned<header_t> own(hp);
  // The close of a client that is going away is not queued: the entry would outlive the client
  // and could be sent on behalf of the next connection in its slot.
  if (hp->msgtype == WEBSOCKET_CLOSE || c->svri < 0 || node() == nullptr || c->svri >= node()->svr_count) return -1;
  const svr_info_t &si = _shmc.svr[c->svri];
  if (si.maxqcount > 0 && svr[c->svri].qcount >= si.maxqcount) {
    svr[c->svri].emaxcount++;
    if (_shms.svr != nullptr) _shms.svr[c->svri].emaxcount++;
    return -1;
  }
  hp->clid = c->clid;
  // A queue that cannot take the message leaves it here.
  if (enqueue_svr_q_spri(c->svri, hp, c->no, c->svci, -1) < 0) return -1;
  own.release();
  const zengineid_t *z = c->zengineno >= 0 ? get_zengineid_by_no(c->zengineno) : nullptr;
  const char *engine = z != nullptr ? z->zengineid : nullptr;
  ovlog(OVLOGGER_KIV, OVLOG_WARN,
        "[KIV-00357] Request is queued because all eligible server processes are in use. client ip=%s, request=%s %s, "
        "server=%s(%s%s%s) ",
        kiv_cli_remote(c).addrstr, "", "", _get_svrtype_name(c->svrtype), si.name, engine != nullptr ? ", zengineid=" : "",
        engine != nullptr ? engine : "");
  asqcount_check(c->svri);
  c->flags |= CLI_PIPELINED_REQ;
  if (c->ev != nullptr) ovev_clear_read(c->ev);
  return 1;
}

// The message the process works on stays with its slot until the answer (null: the answer came);
// the one held before goes.
void hold_message(spr_t &p, header_t *msg) {
  if (p.saved_rhp != nullptr) OVMEM_FREE(p.saved_rhp);
  p.saved_rhp = msg;
}

// The message goes to process s. A 501 stays with the process until its 1501, so the client's
// next message waits; a 507 expects no answer and leaves the process free.
int make_running(int s, cli_t *c, header_t *hp) {
  spr_t &p = spr[s];
  ov_owned<header_t> own(hp);
  hp->clid = c->clid;
  hp->seqno = c->seqno + 1;
  header_t *out = nullptr;
  if (p.svrtype == SVRTYPE_ZSV) {
    // Engines take WebSocket messages in OZP version 2 frames; a version 1 engine takes none.
    out = p.version == SPR_V_OZP2 ? transform_to_ozpv2_format_websocket(c, hp) : nullptr;
    if (out == nullptr) return -1;
  } else {
    const size_t size = OVMSG_HDR_SIZE + static_cast<size_t>(hp->svci.len);
    out = static_cast<header_t *>(OVMEM_ALLOC(size, "websocket request", OVMEM_HEADER));
    if (out == nullptr) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(size), OVLOG_POS);
      return -1;
    }
    std::memcpy(out, hp, size);
  }
  // The writer takes the copy; the message itself stays with the process until its answer.
  ready_for_send_to_svr(s, out, c->no);
  if (hp->msgtype == WEBSOCKET_CLOSE) return 1;
  c->seqno = hp->seqno;
  p.status = ST_RUNNING;
  p.cindex = c->no;
  p.fclid = c->clid;
  p.seqno = hp->seqno;
  p.client_status = 0;
  hold_message(p, own.release());
  c->nodespri = (my_nodeno << 16) | (max_cindex + s);
  c->status = ST_RUNNING;
  if (cli_stat_t *st = stat_of(c)) st->status = ST_RUNNING;
  return 1;
}

// 1501: the process has the message; the client may send the next one.
int acknowledged(int s, header_t *hp) {
  const ov_msg ack(hp);
  spr_t &p = spr[s];
  cli_t *c = p.cindex >= 0 && p.cindex < max_clii ? &cli[p.cindex] : nullptr;
  hold_message(p, nullptr);
  const int r = release(s, c);
  if (c == nullptr || c->fd < 0) return r;
  kivc_set_compress_bytes(c, 0, 0);
  if (c->status == ST_RUNNING) {
    c->status = ST_READY;
    if (cli_stat_t *st = stat_of(c)) st->status = ST_READY;
  }
  c->flags &= ~CLI_PIPELINED_REQ;
  start_reading(c);
  // A message read behind the acknowledged one goes out at once.
  if (kiv_rare_of(c).ws_rhp != nullptr && c->ev != nullptr) ovev_inject_read_event(c->ev);
  return r;
}

// 505 and 507: data for the client in the message's clid. Whatever the client is writing goes
// out first: the new message waits behind it in the client's output queue.
int push_or_close(int s, header_t *hp) {
  spr_t &p = spr[s];
  ov_msg own(hp);
  const int slot = kiv_clid_slot(hp->clid);
  if (slot > max_clii || slot >= cli_size) return -1;
  cli_t *c = &cli[slot];
  // Frames belong on a relayed WebSocket only; a slot given to another kind of connection since
  // is treated as the closed WebSocket it stands for.
  if (c->fd < 0 || (c->clitype & CLITYPE_WS_RELAYED) == 0) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00040] Attempting to send data to client, but the connection is closed. ");
    return -1;
  }
  if (hp->msgtype == WEBSOCKET_PUSH) {
    ready_for_send_to_cli(c, own.release());
    return 2;
  }
  c->http_flags |= HTTP_HDR_CONN_CLOSE;
  // The client's own close must not tell the server again.
  c->clitype |= CLITYPE_WS_CLOSING;
  if (p.websocket_conn == 0) {
    // The request on this connection ends with the WebSocket; the 507's data is not written,
    // only the close waits for what is already queued.
    hp->svci.len = 0;
    if (p.cindex == slot) {
      hold_message(p, nullptr);
      release(s, c);
    }
  }
  ready_for_send_to_cli(c, own.release());
  return 2;
}

}  // namespace

int websocket_start_queued(int s, cli_t *c, header_t *hp) {
  ov_owned<header_t> own(hp);
  if (c->fd < 0) return -1;
  return make_running(s, c, own.release());
}

int websocket_request_msg(cli_t *c, header_t *hp) {
  const int s = pick_process(c);
  if (s < 0) return wait_for_process(c, hp);
  const int msgtype = hp->msgtype;
  if (make_running(s, c, hp) < 0) return -1;
  if (msgtype != WEBSOCKET_CLOSE) {
    // One message in flight: reading resumes with the acknowledgement.
    c->flags |= CLI_PIPELINED_REQ;
    if (c->ev != nullptr) ovev_clear_read(c->ev);
  }
  return 1;
}

int websocket_reply_msg(int s, header_t *hp) {
  spr_t &p = spr[s];
  ov_msg own(hp);
  hp->seqno = p.seqno;
  if (hp->msgtype == WEBSOCKET_PUSH || hp->msgtype == WEBSOCKET_CLOSE) return push_or_close(s, own.release());
  if (requester_gone(p)) {
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00114] Client has closed connection. Discard response message (cont). clii=%d, spri=%d ",
          p.cindex, s);
    own.reset();
    hold_message(p, nullptr);
    return release(s, nullptr);
  }
  if (p.cindex < 0) {
    kiv_ws_hooks.spr_drop_unsolicited(s, own.release());
    return 1;
  }
  return acknowledged(s, own.release());
}

void websocket_close_notify(cli_t *c) {
  if ((c->clitype & CLITYPE_WS_RELAYED) == 0 || (c->clitype & CLITYPE_WS_CLOSING) != 0) return;
  c->clitype |= CLITYPE_WS_CLOSING;
  // A message still in flight: its acknowledgement finds the requester gone.
  const int s = spr_slot_of(c);
  if (s >= 0 && spr[s].cindex == c->no) spr[s].client_status = ST_CLIENT_END;
  header_t *hp = ovmsg_alloc(TPROC_KIV, WEBSOCKET_CLOSE, 0, "websocket close", OVMEM_HEADER);
  if (hp == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", OVMSG_HDR_SIZE, OVLOG_POS);
    return;
  }
  hp->asize = OVMSG_HDR_SIZE;
  hp->clid = c->clid;
  websocket_request_msg(c, hp);
}

// ---- The 101 reply ----

namespace {

constexpr int kReplySize = 557;
constexpr int kSavedReplySize = 397;
constexpr int kKeyMax = 127;
// Appended to the client's key before hashing (RFC 6455 section 1.3).
constexpr char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

}  // namespace

namespace {

// The Sec-WebSocket-Accept value for the client's key into accept (64 bytes); false (the
// client's error set) without a key.
bool websocket_accept(cli_t *c, char *accept) {
  const char *key = c->saved_rhp != nullptr ? get_http_dhdrin(c->saved_rhp, "Sec-WebSocket-Key") : nullptr;
  if (key == nullptr || key[0] == '\0') {
    kivc_http_error(c, 400, "[ERR-06002] Plugin WebSocket Error. (No Sec-WebSocket-Key)");
    return false;
  }
  char k[kKeyMax + sizeof kWebSocketGuid];
  _cpystrn(k, key, kKeyMax + 1);
  std::strcat(k, kWebSocketGuid);
  sha1_base64_for_websocket(k, static_cast<int>(std::strlen(k)), accept);
  return true;
}

}  // namespace

int send_http_101_switching(cli_t *c, int type) {
  ov_reply_head &h = kiv_reply_head_start();
  h.set_status("HTTP/1.1", 101, "Switching Protocols");
  h.add("Connection", "Upgrade");
  if (type == 0) {
    char accept[64];
    if (!websocket_accept(c, accept)) return -1;
    h.add("Upgrade", "websocket");
    h.add("Sec-WebSocket-Accept", accept);
  } else {
    h.add("Upgrade", "h2c");
  }
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(kReplySize, "response", OVMEM_HEADER));
  if (hp == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", kReplySize, OVLOG_POS);
    kivc_http_error(c, 500, "[ERR-00006] Malloc failed. {size=%d}", kReplySize);
    return -1;
  }
  set_http_hp(hp, kReplySize);
  hp->msgtype = HTTP_REPLY;
  // A switch of protocols is HTTP/1's alone: the record is not kept for a stream.
  hp->svci.len = static_cast<int>(h.write_http1(reinterpret_cast<char *>(hp + 1), static_cast<size_t>(kReplySize - OVMSG_HDR_SIZE)));
  hp->clid = c->clid;
  header_t *saved = create_new_saved_ohp(kSavedReplySize, "response", OVMEM_HEADER);
  if (saved != nullptr) {
    std::memcpy(saved, hp, kSavedReplySize);
    kiv_keep_reply(c, saved);
  }
  applyHeadersConfigOnResponse(c, &hp);
  c->http_status = 101;
  ready_for_send_to_cli(c, hp);
  return 1;
}
