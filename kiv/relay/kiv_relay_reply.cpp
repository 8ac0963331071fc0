// Replies of server processes on their way to the client: each message is checked against the
// request in progress on its connection, gets the per-reply work (reply header rules, flow
// control, file-gateway answers, WebSocket upgrade bookkeeping) and goes to the client's output
// queue; the end of a reply releases the process and gives it the next queued request.
#include <cjson/cJSON.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/kiv_core_access.h"
#include "core/kiv_core_reply_head.h"
#include "core/kiv_core_transport.h"
#include "htmls/kiv_htmls.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "ovipc.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovreply.h"
#include "ovreply_head.h"
#include "ovstr.h"
#include "ovsvrtype.h"
#include "cache/kiv_cache.h"
#include "push/kiv_push.h"
#include "relay/kiv_relay.h"
#include "route/kiv_route_relay.h"
#include "spr/kiv_spr.h"
#include "zsv/kiv_zsv.h"
#include "ws/kiv_ws.h"

namespace {

constexpr int kSprFlagCacheGather = 0x20000;
constexpr int kSprFlagForward = 0x400000;
constexpr int kZoltReconnectReplyMax = 299;

// A 5301 piece whose header block is not complete yet while Set/Unset rules exist waits here
// for the rest of the block, one per server-process slot: queueing it unedited would skip the
// rules, dropping it would lose reply bytes.
header_t **held_piece = nullptr;
int held_size = 0;

char *text_of(header_t *hp) { return reinterpret_cast<char *>(hp + 1); }

bool requester_gone(const spr_t &p) { return p.client_status == ST_CLIENT_END || p.client_status == ST_CLIENT_ABEND; }
cli_t *client_of(const spr_t &p) { return p.cindex >= 0 && p.cindex < max_clii ? &cli[p.cindex] : nullptr; }
const char *svr_name(int svri) {
  return svri >= 0 && node() != nullptr && svri < node()->svr_count ? _shmc.svr[svri].name : "unknown";
}
bool is_final(int msgtype) { return msgtype != HTTP_REPLY_PART; }

// The reply head the slot kept for the access log goes with the end of its reply.
void drop_reply_head(spr_t &p) {
  if (p.saved_ohp != nullptr) free_cache_hp(p.saved_ohp);
  p.saved_ohp = nullptr;
}

header_t *held_at(int s) { return s < held_size ? held_piece[s] : nullptr; }
void set_held(int s, header_t *hp) {
  if (s < held_size) held_piece[s] = hp;
}

void drop_held(int s) {
  if (s >= held_size || held_piece[s] == nullptr) return;
  free_cache_hp(held_piece[s]);
  held_piece[s] = nullptr;
}

// The held text in front of hp's text, under hp's message header. Null when no memory: both are
// then kept as they were.
header_t *join_held(int s, header_t *hp) {
  header_t *first = held_at(s);
  const int a = first->svci.len, b = hp->svci.len;
  auto *joined = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + static_cast<size_t>(a + b), "response", OVMEM_HEADER));
  if (joined == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", OVMSG_HDR_SIZE + a + b, OVLOG_POS);
    return nullptr;
  }
  std::memcpy(joined, hp, OVMSG_HDR_SIZE);
  std::memcpy(text_of(joined), text_of(first), static_cast<size_t>(a));
  std::memcpy(text_of(joined) + a, text_of(hp), static_cast<size_t>(b));
  joined->svci.len = joined->asize = a + b;
  joined->svci.flags &= ~(HP_FLAG_CACHED | HP_FLAG_SHARED);
  drop_held(s);
  free_cache_hp(hp);
  return joined;
}

// A status line longer than this is no status line: the piece is not held for its end.
constexpr int kStatusLineMax = 8192;

enum class head_gate { pass, held, dropped };

// Clients whose replies start with a status line: not HTTP/0.9 (no head at all), not the
// handler's own internal and administration clients, not a WebSocket past its 101.
bool head_checked_for(const cli_t *c) {
  constexpr int kNoHead = CLITYPE_ADMIN | CLITYPE_INTERNAL | CLITYPE_WS_RELAYED | CLITYPE_WS_PLUGIN | CLITYPE_WS_PUSH;
  return c->protono != HTTP_PROTO_09 && (c->clitype & kNoHead) == 0;
}

// The reply's first piece becomes the handler's 502 (a non-final piece stays one: the server's
// last message still ends the reply). Without memory for it nothing of the reply is relayed and
// the connection closes at its end.
void refuse_head(int s, cli_t *c, header_t **hpp) {
  header_t *hp = *hpp;
  const spr_t &p = spr[s];
  ovlog(OVLOGGER_KIV, OVLOG_WARN,
        "[KIV-00692] The response from a server has an invalid status line. Answer 502. spri=%d, svri=%d, server=%s, clii=%d ", s,
        p.svri, svr_name(p.svri), c->no);
  kiv_dump_reply(hp, OVLOG_WARN, "reply");
  c->http_status = 502;
  header_t *err = kiv_make_error_reply(c, nullptr, c->vhosti);
  c->reply_head = err != nullptr && err->msgtype == OVREPLY_KEEP ? KIV_REPLY_HEAD_REFUSED_KEEP : KIV_REPLY_HEAD_REFUSED_CLOSE;
  if (err == nullptr && is_final(hp->msgtype)) {
    hp->svci.len = 0;
    hp->msgtype = OVREPLY_CLOSE;
    return;
  }
  if (err != nullptr) {
    err->clid = hp->clid;
    err->seqno = hp->seqno;
    err->rcode = 502;
    if (!is_final(hp->msgtype)) err->msgtype = HTTP_REPLY_PART;
  }
  free_cache_hp(hp);
  *hpp = err;
}

}  // namespace

void kiv_relay_refused_client_leaving(cli_t *c) {
  if (c->reply_head != KIV_REPLY_HEAD_REFUSED_KEEP && c->reply_head != KIV_REPLY_HEAD_REFUSED_CLOSE) return;
  // A multiplexed stream's frames are written by its connection: whether its 502 is out is not
  // told by the record.
  if (kiv_cli_transport(c).multiplexed) return;
  // Part of the 502 still unwritten: the client did leave before its answer.
  if (c->whp != nullptr || kiv_cli_wq_of(c).head != nullptr) return;
  if (c->nodespri < 0 || (c->nodespri >> 16) != my_nodeno) return;
  const int s = (c->nodespri & 0xffff) - max_cindex;
  if (s < 0 || s >= spr_size) return;
  spr_t &p = spr[s];
  header_t *rq = p.saved_rhp;
  if (p.cindex != c->no || rq == nullptr || rq->clid != p.fclid || rq->seqno != p.seqno) return;
  c->http_status = 502;
  log_set_request_byte(c->request_byte);
  log_set_response_byte(c->response_byte);
  _log_httpmsg(c->no, rq, nullptr);
  c->request_byte = c->response_byte = 0;
  spr_drop_request(p);
}

namespace {

// The status line decides before anything of a reply reaches the client: a reply that starts
// well is relayed, one that does not is answered 502 and the rest of the server's bytes are
// dropped; its last message only ends the reply, keeping or closing the connection as the 502
// says. A first piece that ends inside the status line waits for the next one.
head_gate gate_reply_head(int s, cli_t *c, header_t **hpp) {
  if (!head_checked_for(c) || c->reply_head == KIV_REPLY_HEAD_PASSED) return head_gate::pass;
  header_t *hp = *hpp;
  if (c->reply_head != KIV_REPLY_HEAD_UNSEEN) {
    c->http_status = 502;
    if (!is_final(hp->msgtype)) {
      free_cache_hp(hp);
      return head_gate::dropped;
    }
    hp->svci.len = 0;
    hp->msgtype = c->reply_head == KIV_REPLY_HEAD_REFUSED_KEEP ? OVREPLY_KEEP : OVREPLY_CLOSE;
    return head_gate::pass;
  }
  int status = 0;
  const int line = kiv_reply_status_line(text_of(hp), hp->svci.len, &status);
  if (line > 0) {
    c->reply_head = KIV_REPLY_HEAD_PASSED;
    return head_gate::pass;
  }
  if (line == 0 && !is_final(hp->msgtype) && hp->svci.len < kStatusLineMax &&
      kiv_slot_table_reserve(held_piece, held_size, s, spr_size, "held reply", OVMEM_SERVER)) {
    set_held(s, hp);
    return head_gate::held;
  }
  refuse_head(s, c, hpp);
  if (*hpp != nullptr) return head_gate::pass;
  return head_gate::dropped;
}

// A server's reply head enters here. On a carriage that encodes heads from their record (HTTP/2)
// it is read once into the stream's record, which goes with the reply: the rules edit it, and
// the packet's head is written anew from it (in the one spelling a record writes). A head the
// reader refuses, or one not whole in this piece, leaves no record.
void read_relayed_head(cli_t *c, header_t **hpp) {
  if (!kiv_cli_transport(c).head_from_record) return;
  header_t *hp = *hpp;
  ov_reply_head &h = kiv_reply_head_start(c);
  const int n = ov_reply_head_parse(text_of(hp), static_cast<size_t>(hp->svci.len), ov_head_form::status_line, &h, nullptr);
  if (n <= 0 || !headers_rewrite_head(hpp, n, h)) return;
  kiv_reply_head_keep(c, h);
}

// The reply header rules for the client, with the connection's request lent when the client has
// none. False when the piece was kept back to wait for the rest of its header block (or dropped,
// the rest of a reply answered 502).
bool apply_reply_rules(int s, cli_t *c, header_t **hpp) {
  spr_t &p = spr[s];
  // The piece that starts the reply's head: the first one, or one joined to a held start.
  bool head_piece = c->reply_head == KIV_REPLY_HEAD_UNSEEN;
  if (held_at(s) != nullptr) {
    header_t *joined = join_held(s, *hpp);
    if (joined == nullptr) return true;
    *hpp = joined;
    head_piece = true;
  }
  if (gate_reply_head(s, c, hpp) != head_gate::pass) return false;
  if (head_piece && c->reply_head == KIV_REPLY_HEAD_PASSED) read_relayed_head(c, hpp);
  const bool lend = c->saved_rhp == nullptr;
  if (lend) c->saved_rhp = p.saved_rhp;
  const int r = applyHeadersConfigOnResponse(c, hpp);
  if (lend) c->saved_rhp = nullptr;
  if (r >= 0) return true;
  // Without room to hold it the piece goes out unedited rather than being lost.
  if (!kiv_slot_table_reserve(held_piece, held_size, s, spr_size, "held reply", OVMEM_SERVER)) return true;
  set_held(s, *hpp);
  return false;
}

void drain_socket(spr_t &p, header_t *hp) {
  char *buf = text_of(hp);
  const size_t room = hp->asize > 0 ? static_cast<size_t>(hp->asize) : 0;
  if (room == 0) return;
  for (int i = 0; i < 1024; i++)
    if (read(p.fd, buf, room) <= 0) break;
}

// Unsolicited replies and the stamping of the request in progress. True when the message was
// taken care of here.
bool unsolicited(int s, header_t *hp) {
  spr_t &p = spr[s];
  ov_msg own(hp);
  if (p.svrtype == SVRTYPE_ZSV && hp->seqno != p.seqno) {
    drain_socket(p, hp);
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00499] Unsolicited response from server. Drop the response message. Close the connection. svri=%d, spri=%d, cind=%d ",
          p.svri, s, p.cindex);
    spr_close(s);
    return true;
  }
  hp->clid = p.fclid;
  hp->seqno = p.seqno;
  if (p.cindex >= 0 || requester_gone(p)) {
    own.release();  // the reply of the request in progress: the caller relays it
    return false;
  }
  if (p.svrtype == SVRTYPE_ZSV && p.pcount == 0 && is_final(hp->msgtype) && hp->svci.len <= kZoltReconnectReplyMax) {
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00291] Unsolicited response from ZOLT right after a reconnect. Ignore the response message. ");
    kiv_dump_reply(hp, OVLOG_DEBUG, "reply");
    return true;
  }
  kiv_spr_drop_unsolicited(s, own.release());
  return true;
}

// The ISAPI response-header hook runs once per request, for engines.
void reshdr_hook(const spr_t &p, cli_t *c, header_t **hpp) {
  if ((p.svrtype != SVRTYPE_ZSV && filter_all_servers == 0) || c->logged != 0) return;
  isapi_put_reshdr(c, hpp);
  c->logged = 1;
}

void relay_piece(int s, cli_t *c, header_t *hp) {
  spr_t &p = spr[s];
  reshdr_hook(p, c, &hp);
  check_flow_control(s, c, FLOW_QUEUE);
  if (p.internal_req) {
    http_internal_response(c, hp);
    return;
  }
  if ((p.flags & kSprFlagForward) != 0) {
    process_return_msg_with_forward(s, hp);
    return;
  }
  if ((c->clitype & CLITYPE_WS_PLUGIN) != 0 && hp->rcode == 200) {
    // A plug-in WebSocket's pre-service accepts the client with its final message; what comes
    // before it is not for the browser.
    free_cache_hp(hp);
    return;
  }
  cache_gather_piece(&p, hp);
  if (!apply_reply_rules(s, c, &hp)) return;
  ready_for_send_to_cli(c, hp);
}

// ---- File-gateway answer ----

const uri_info_t *uri_of(const cli_t *c) {
  return c->urii >= 0 && _shmc.uri != nullptr && c->urii < _shmc.sysinfo->uri_count ? &_shmc.uri[c->urii] : nullptr;
}

cJSON *parse_json(const char *text, int len) {
  static bool hooked = false;
  if (!hooked) {
    cJSON_Hooks h{cJson_ovmem_alloc, cJson_ovmem_free};
    cJSON_InitHooks(&h);
    hooked = true;
  }
  return cJSON_ParseWithLength(text, static_cast<size_t>(len));
}

bool strings_only(const cJSON *obj) {
  for (const cJSON *m = obj->child; m != nullptr; m = m->next)
    if (!cJSON_IsString(m)) return false;
  return true;
}

// The path and reply headers a pre-processing service answered; false for an answer that names
// no file.
bool read_gateway_answer(cli_t *c, header_t *hp, const uri_info_t &u, header_t *rhp) {
  const char *t = text_of(hp);
  const int len = hp->svci.len;
  const char *body = static_cast<const char *>(memmem(t, static_cast<size_t>(len), "\r\n\r\n", 4));
  if (body == nullptr) return false;
  body += 4;
  cJSON *root = parse_json(body, static_cast<int>(t + len - body));
  bool ok = false;
  const cJSON *dto = cJSON_IsObject(root) ? cJSON_GetObjectItemCaseSensitive(root, "dto") : nullptr;
  if (cJSON_IsObject(dto)) {
    const bool hidden = (rhp->svci.flags & KIVP_RQ_HIDDEN_PATH) != 0 && u.realpath_key[0] != '\0';
    const cJSON *path = cJSON_GetObjectItemCaseSensitive(dto, hidden ? u.realpath_key : "path");
    const cJSON *hdrs = cJSON_GetObjectItemCaseSensitive(dto, "responseHeader");
    if (cJSON_IsString(path) && (hdrs == nullptr || (cJSON_IsObject(hdrs) && strings_only(hdrs)))) {
      ok = kiv_cli_keep_text(c, KIV_TEXT_FOUND_URIPATH, path->valuestring, KIV_FOUND_PATH_SIZE) > 0;
      if (ok && hdrs != nullptr) set_headers_response_want_set(c, cJSON_Duplicate(hdrs, 1));
    }
  }
  cJSON_Delete(root);
  return ok;
}

// The pre-processing service named the file to serve: the static server serves it. The request
// packet goes back to the client.
void gateway_answer(cli_t *c, header_t *hp, header_t *rhp) {
  const ov_msg answer(hp);
  const uri_info_t *u = uri_of(c);
  kivc_set_request(c, rhp);
  if (c->ev != nullptr) ovev_set_read(c->ev, kiv_cli_reader(c), c);
  c->compress = COMPRESS_UNDECIDED;
  const bool ok = u != nullptr && read_gateway_answer(c, hp, *u, rhp);
  if (!ok) {
    kivc_http_error(c, 404, "[ERR-00016] The file does not exist. {realpath=%s}", kiv_request_path(c));
    send_http_error(c);
    return;
  }
  c->svrtype = SVRTYPE_HTML;
  header_t *req = c->rhp;
  c->rhp = nullptr;
  htmls_request_to_worker(c, req);
}

bool wants_gateway_answer(const spr_t &p, cli_t *c, int status, const header_t *rhp) {
  const uri_info_t *u = c != nullptr && !requester_gone(p) ? uri_of(c) : nullptr;
  return u != nullptr && (u->use_hidden_path || u->use_posvc) && status == 200 && rhp != nullptr &&
         (rhp->svci.flags & KIVP_RQ_POSVC_PREPROC) != 0;
}

void websocket_upgrade(cli_t *c, header_t *rhp, int status) {
  if (status != 101 || rhp == nullptr) return;
  const char *up = get_http_shdrin(rhp, "Upgrade");
  if (up == nullptr || strcasecmp(up, "websocket") != 0) return;
  c->clitype = CLITYPE_WS_RELAYED | (c->clitype & CLITYPE_TLS);
  kiv_cli_set_reader(c, KIV_READ_WS);
  const char *path = kivp_str_at(rhp, request_of(rhp)->uri[KIVP_URI_PATH]);
  // The 101 is out: without room for the path the relay still runs, with no context path.
  kiv_cli_keep_text(c, KIV_TEXT_CONTEXT_PATH, path != nullptr ? path : "", KIV_CONTEXT_PATH_SIZE);
}

// ---- Release ----

bool server_busy(int svri) {
  for (int k = 0; k < spr_size; k++) {
    const spr_t &q = spr[k];
    if (q.fd < 0 || q.svri != svri) continue;
    if (q.status == ST_RUNNING || q.client_status == ST_CLIENT_END || q.client_status == ST_CLIENT_ABEND) return true;
  }
  return false;
}

bool server_running(int svri) {
  for (int k = 0; k < spr_size; k++)
    if (spr[k].fd >= 0 && spr[k].svri == svri && spr[k].status == ST_RUNNING) return true;
  return false;
}

// A pending SUSPEND of the server is answered once none of its processes is busy. -1 when the
// answer could not be built.
int answer_suspend(int svri) {
  svr_t &v = svr[svri];
  ov_msg hp(v.hp != nullptr ? v.hp : _ovheader_msg_make(ovmsg_reply_ok(SUSPEND), svri));
  v.hp = nullptr;
  if (!hp) return -1;
  hp->msgtype = ovmsg_reply_ok(SUSPEND);
  hp->type = TPROC_KIV;
  // The link takes the answer either way: one it can neither queue nor write it frees itself.
  if (mox_tprocp != nullptr) ready_for_send_to_tproc_u(mox_tprocp, hp.release(), 1);
  return 1;
}

}  // namespace

bool kiv_spr_reply_unsolicited(int s, header_t *hp) { return unsolicited(s, hp); }
void kiv_spr_reshdr_hook(int s, cli_t *c, header_t **hpp) { reshdr_hook(spr[s], c, hpp); }
bool kiv_spr_apply_reply_rules(int s, cli_t *c, header_t **hpp) { return apply_reply_rules(s, c, hpp); }
bool kiv_spr_forwarding(int s) { return (spr[s].flags & kSprFlagForward) != 0; }

int kiv_reply_status_line(const char *text, int len, int *status) {
  // 'd' stands for a decimal digit.
  static constexpr char kShape[] = "HTTP/1.d ddd";
  constexpr int kShapeLen = static_cast<int>(sizeof kShape) - 1;
  for (int i = 0; i < kShapeLen; i++) {
    if (i >= len) return 0;
    const char ch = text[i];
    if (kShape[i] == 'd' ? ch < '0' || ch > '9' : ch != kShape[i]) return -1;
  }
  const int st = (text[9] - '0') * 100 + (text[10] - '0') * 10 + (text[11] - '0');
  if (st < 100 || st > 599) return -1;
  int i = kShapeLen;
  if (i < len && text[i] == ' ') {
    for (++i; i < len && text[i] != '\r'; ++i) {
      const unsigned char ch = static_cast<unsigned char>(text[i]);
      if ((ch < 0x20 && ch != '\t') || ch == 0x7f) return -1;
    }
  }
  if (i >= len) return 0;
  if (text[i] != '\r') return -1;
  if (i + 1 >= len) return 0;
  if (text[i + 1] != '\n') return -1;
  *status = st;
  return i + 2;
}

int kiv_relay_forwarded_reply(int s, header_t *hp) {
  const int slot = kiv_clid_slot(hp->clid);
  cli_t *c = slot < max_clii && slot < cli_size ? &cli[slot] : nullptr;
  // The slot may hold another connection by now: its clid tells, and a reply meant for the
  // old one must never reach the new one.
  if (c == nullptr || c->fd < 0 || c->clid != hp->clid) {
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00113] Client has closed connection. Discard response message. clii=%d, spri=%d ",
          slot, s);
    free_cache_hp(hp);
    return -1;
  }
  reshdr_hook(spr[s], c, &hp);
  if (!apply_reply_rules(s, c, &hp)) return 1;
  return ready_for_send_to_cs(slot, hp, -1);
}

void kiv_spr_drop_unsolicited(int s, header_t *hp) {
  spr_t &p = spr[s];
  if (p.ev != nullptr) {
    ovev_set_read(p.ev, spr_read_event_cb, reinterpret_cast<void *>(static_cast<intptr_t>(s)));
    if (p.ssl_read_pending) ovev_inject_read_event(p.ev);
  }
  ovlog(OVLOGGER_KIV, OVLOG_DEBUG,
        "[KIV-00365] Unsolicited response from server. Drop the response message. msgtype=%d, spri=%d, status=%d, cind=%d, svri=%d, server=%s ",
        hp->msgtype, s, p.status, p.cindex, p.svri, svr_name(p.svri));
  kiv_dump_reply(hp, OVLOG_DEBUG, "reply");
  free_cache_hp(hp);
  if (node() != nullptr && node()->handle_unsolicited_reply_from_server == 1) spr_close(s);
}

void kiv_spr_release_connection(int s, bool resume_reading) {
  spr_t &p = spr[s];
  // The reader's buffer is left alone: bytes behind the reply (a CLIENT_RETURN) are still to be read.
  if (p.status == ST_READY || p.status == ST_RUNNING || requester_gone(p)) {
    make_spr_wdata_invalid(s);
    if (p.status == ST_RUNNING && p.svrtype == SVRTYPE_ZSV) {
      if (grp_spr_t *g = get_grp_spr_by_sprp(s); g != nullptr && g->run_count > 0) g->run_count--;
    }
    if (p.status != ST_BLOCKED && p.status != ST_UNREGISTERED) {
      p.status = ST_READY;
      if (resume_reading && p.ev != nullptr)
        ovev_set_read(p.ev, spr_read_event_cb, reinterpret_cast<void *>(static_cast<intptr_t>(s)));
    }
  }
  p.internal_req = 0;
  p.cindex = -1;
  p.seqno = 0;
  p.fclid = -1;
  p.msgtype = -1;
  p.cd = -1;
  p.flags = 0;
  p.no_clen = 0;
  p.http2_chunk_status = -3;
  p.client_status = 0;
  drop_held(s);
}

namespace {

int svr_count() { return node() != nullptr ? node()->svr_count : 0; }

}  // namespace

// A queued cacheable request whose reply the cache now holds is answered from there (or refused
// by an access rule on the cached entry) instead of waiting for the process.
static bool answered_from_cache(header_t *rq) {
  if ((rq->svci.flags & KIVP_RQ_CACHEABLE) == 0 || (reinterpret_cast<http_hdr *>(rq + 1)->flags & 0xff) != 0)
    return false;
  const int slot = kiv_clid_slot(rq->clid);
  if (slot < 0 || slot >= max_clii || cli[slot].fd < 0) return false;
  cli_t *c = &cli[slot];
  int err = 0;
  header_t *answer = get_outmsg_from_cache(c, rq, nullptr, &err);
  if (answer != nullptr) {
    send_reply_from_cache(c, rq, answer);
    return true;
  }
  if (err == 0) return false;
  c->status = ST_READY;
  if (cli_stat_base != nullptr) ov_relaxed_store(cli_stat_base[c->no].status, ST_READY);
  kivc_keep_request(c, rq);
  send_http_error(c);
  return true;
}

// The work that follows the release of a process: the pending suspension, the next queued
// request, or the idle rules. Shared with the reroute.
int kiv_spr_after_release(int s, bool host_routing_check) {
  spr_t &p = spr[s];
  const int svri = p.svri;
  if (svri < 0 || svri >= svr_count()) return 1;
  if (svr[svri].status == ST_BLOCKED && !server_busy(svri)) return answer_suspend(svri);
  if (p.status != ST_READY) return 1;
  // Under host routing a queued engine request is sent only while its engine still serves its host.
  const bool check_host = host_routing_check && p.svrtype == SVRTYPE_ZSV && host_routing_active();
  if (svr[svri].head != nullptr) {
    while (smsg_t *e = dequeue_svr_q(svri, s)) {
      if (check_host && host_routing_check_dequeued_request(e) < 0) continue;
      header_t *next = e->hp;
      if (answered_from_cache(next)) {
        free_smsg(e);
        continue;
      }
      if (node()->trace_accesslog != 0) {
        char note[128];
        snprintf(note, sizeof note, "SENT-TO-SERVER %s %s", st_str(p.svrtype), svr_name(svri));
        _log_httpmsg_request(-1, next, note);
      }
      kiv_start_queued(s, e);
      return 1;
    }
  }
  if (kiv_spr_answer_held_unregister(s)) return 1;
  const svr_info_t &info = _shmc.svr[svri];
  if (info.keep_alive_timeout > 0) {
    if (_timeout <= 0 || _timeout > 1) _timeout = 1;
    if (_spr_expire_time == 0 || _spr_expire_time > _current_time + 1) _spr_expire_time = _current_time + 1;
  }
  if (info.maxproc == 0 && !server_running(svri)) auto_server_down(svri, info.starti);
  return 1;
}

// Each handler below takes the message on every path, whatever it returns (a reply piece an
// include's process could not be given, a SUSPEND answer that could not be built after a
// reroute): the message is theirs once called, so the route reports it taken; false would have
// the caller free it a second time.
bool kiv_spr_route_msg(int s, header_t *hp) {
  switch (hp->msgtype) {
    case ovmsg_reply_err(FILTER_CHECK):  // the filter server's refusal
      hp->msgtype = OVREPLY_CLOSE;
      [[fallthrough]];
    case HTTP_REPLY:
    case OVREPLY_CLOSE:
    case HTTP_REPLY_PART:
    case HTTP_REPLY_LAST:
      if (kiv_compress_process_response_from_zsv(s, hp) == 0) return true;
      http_reply_cont_msg(s, hp);
      return true;
    case INTERNAL_REQUEST:
      http_internal_request(s, hp);
      return true;
    case REDIRECT:
    case ovmsg_reply_ok(AUTHENT_CHECK):
    case ovmsg_reply_ok(FILTER_CHECK):
      http_redirect_msg(s, hp);
      return true;
    case REROUTE:
      http_rerouting_msg(s, hp);
      return true;
    case FILTER_RESHDR:
      filter_reshdr(s, hp);
      return true;
    case WEBSOCKET_PUSH:
    case WEBSOCKET_CLOSE:
    case WEBSOCKET_REPLY:
      if (spr[s].status == ST_RUNNING) spr[s].status = ST_READY;
      websocket_reply_msg(s, hp);
      return true;
    default: return false;
  }
}

int filter_reshdr(int s, header_t *hp) {
  spr_t &p = spr[s];
  cli_t *c = client_of(p);
  // The block is inserted into a client's reply later; a requester that is a server slot (an
  // include) or a client gone meanwhile has no reply to take it, and a block whose length
  // exceeds its buffer would be read past its end.
  ov_msg own(hp);
  if (c == nullptr || p.internal_req || requester_gone(p) || hp->svci.len < 0 || hp->svci.len > hp->asize) return 1;
  if (c->hdrs_out != nullptr) OVMEM_FREE(c->hdrs_out);
  c->hdrs_out = own.release();
  return 1;
}

int http_reply_cont_msg(int s, header_t *hp) {
  if (hp->msgtype != HTTP_REPLY_PART) {
    http_reply_msg(s, hp, 0);
    return 1;
  }
  if (unsolicited(s, hp)) return 1;
  ov_msg own(hp);
  spr_t &p = spr[s];
  cli_t *c = client_of(p);
  if (c != nullptr && !p.internal_req) {
    if (c->fd < 0) p.client_status = ST_CLIENT_ABEND;
    c->http_status = hp->rcode;
  }
  if (requester_gone(p)) {
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00114] Client has closed connection. Discard response message (cont). clii=%d, spri=%d ",
          p.cindex, s);
    drop_held(s);
    p.flags &= ~kSprFlagCacheGather;
    if (p.chp != nullptr) free_cache_hp(p.chp);
    p.chp = nullptr;
    return 1;
  }
  if (c == nullptr) {
    // A piece for a requesting server process (an include) goes to that process.
    if (p.cindex >= max_cindex && p.cindex < max_cindex + spr_size) return ready_for_send_to_cs(p.cindex, own.release(), s);
    return 1;
  }
  relay_piece(s, c, own.release());
  return 1;
}

int http_reply_msg(int s, header_t *hp, int sendtype) {
  // A redirect hands over its new request here; it is the caller's, whatever the checks say.
  if (sendtype != 2 && unsolicited(s, hp)) return 1;
  ov_msg own(sendtype != 2 ? hp : nullptr);
  spr_t &p = spr[s];
  if (sendtype == 2) {
    hp->clid = p.fclid;
    hp->seqno = p.seqno;
  }
  ov_owned<header_t> taken;
  int status = 200;
  if (p.saved_rhp != nullptr && p.saved_rhp->clid == hp->clid && p.saved_rhp->seqno == hp->seqno) {
    status = hp->rcode;
    // The end of a reply hands its request on (access log, gateway); a redirect brings a new
    // one. A process that answered early may still be reading the request: the writer keeps
    // its own.
    if (sendtype == 0)
      taken.reset(spr_take_request(p));
    else
      spr_drop_request(p);
  }
  cli_t *c = client_of(p);
  if (c != nullptr && sendtype == 0) websocket_upgrade(c, taken.get(), status);
  if (sendtype == 0 && wants_gateway_answer(p, c, status, taken.get())) {
    taken->svci.flags &= ~KIVP_RQ_POSVC_PREPROC;
    drop_reply_head(p);
    const int r = kiv_spr_release(s, c, false);
    gateway_answer(c, own.release(), taken.release());
    return r < 0 ? r : 1;
  }
  if (sendtype == 0) update_spr_end_stat(s, p.cindex);
  if (status > 399 && sendtype == 0) hp->msgtype = ovmsg_reply_err(HTTP_REQUEST);
  if (c != nullptr && !p.internal_req && c->fd < 0) p.client_status = ST_CLIENT_ABEND;
  const bool gone = requester_gone(p);
  bool close_after = false;
  if (gone) {
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00113] Client has closed connection. Discard response message. clii=%d, spri=%d ",
          p.cindex, s);
    if (c != nullptr) kivc_keep_request(c, nullptr);
    drop_held(s);
  } else if (sendtype == 0 && c != nullptr) {
    if (taken) {
      c->http_status = status;
      kivc_keep_request(c, taken.release());
      kiv_keep_reply(c, p.saved_ohp);
      p.saved_ohp = nullptr;
      if ((hp->svci.flags & KIVP_RQ_CACHEABLE) == 0 && p.svrtype != SVRTYPE_ZSV) {
        kivc_set_compress_bytes(c, ovmsg_compress_in(hp), ovmsg_compress_out(hp));
      }
    }
    if (p.internal_req) {
      http_internal_response(c, own.release());
    } else if ((p.flags & kSprFlagForward) != 0) {
      if (c->lcont_rembyte > 0) close_after = true;
      process_return_msg_with_forward(s, own.release());
    } else if ((c->clitype & CLITYPE_WS_PLUGIN) != 0 && status == 200) {
      // The pre-service accepted the client: it becomes a push user and gets its 101.
      own.reset();
      if (add_client_for_vqms(c) < 0) send_http_error(c);
    } else {
      hp = own.release();
      cache_gather_last(&p, c->saved_rhp, hp, status);
      if (p.svrtype == SVRTYPE_ZSV) {
        reshdr_hook(p, c, &hp);
        hp->type = 11;
      }
      // A final message is never held back: a held piece is joined to it and the rules run on
      // what the server sent, complete or not.
      apply_reply_rules(s, c, &hp);
      const header_t *req = c->saved_rhp;
      if (c->lcont_rembyte > 0 && (req == nullptr || (req->svci.flags & KIVP_RQ_POSVC_ERRPROC) == 0)) close_after = true;
      ready_for_send_to_cli(c, hp);
    }
    c->headers_applied = 0;
    c->reply_head = KIV_REPLY_HEAD_UNSEEN;
  }
  // What was not handed on goes before the process is released.
  own.reset();
  taken.reset();
  drop_reply_head(p);
  if (!gone && c != nullptr) {
    if (p.internal_req && kiv_rare_of(c).internal_requester_spri >= 0)
      ovlog(OVLOGGER_KIV, OVLOG_FATAL,
            "[KIV-00302] Internal error. Processed the end of response, but the internal client has not been closed. ");
    else
      c->nodespri = -1;
  } else if (!gone && p.cindex >= max_cindex && p.cindex - max_cindex < spr_size) {
    spr[p.cindex - max_cindex].nodespri = -1;
  }
  if (close_after && p.svrtype != SVRTYPE_FILTER && p.fd >= 0) {
    kiv_spr_release_connection(s, false);
    p.status = ST_UNREGISTERED;
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00473] The end of response is sended to client. But request body is remained. Close the ZSV connection. spri=%d, clii=%d ",
          s, c != nullptr ? c->no : -1);
    const int svri = p.svri;
    spr_close(s);
    if (svri >= 0 && svri < svr_count() && svr[svri].status == ST_BLOCKED && !server_busy(svri)) return answer_suspend(svri);
    return 1;
  }
  return kiv_spr_release(s, nullptr, true);
}

namespace {

// At the end of a reply: while the connection balance still wants links of this engine closed and
// a smaller share of them than of the clients is gone, this link is told to go down; while the
// node goes down gracefully an idle engine link is told so.
void engine_link_after_reply(int s) {
  spr_t &p = spr[s];
  if (p.svrtype != SVRTYPE_ZSV || p.fd < 0 || node() == nullptr) return;
  zsv_stat_t *z = kiv_zsv_row(p.zsvno);
  if (z != nullptr && z->todo_close_zsvcnt > 0) {
    const int todo = node()->todo_close_clicount[my_kivi];
    const int clients = todo > 0 ? node()->cur_closed_clicount[my_kivi] * 100 / todo : 100;
    if (z->cur_closed_zsvcnt * 100 / z->todo_close_zsvcnt < clients) {
      zsv_auto_scale_down(s);
      if (++z->cur_closed_zsvcnt >= z->todo_close_zsvcnt) z->todo_close_zsvcnt = z->cur_closed_zsvcnt = 0;
    }
  }
  if (p.status != ST_READY || _shmc.sysinfo == nullptr || _shmc.sysinfo->graceful_down != 1) return;
  zsv_send_down(s, 1, 1);
  if (spr_stat_t *row = kiv_spr_row(s)) row->status = row->client_status = row->flow_control = 0;
}

}  // namespace

// Ends the process's turn: connection release, then what comes next for the process. c is a
// client whose request is taken back from the process (file-gateway answer), or null.
int kiv_spr_release(int s, cli_t *c, bool resume_reading) {
  if (c != nullptr) c->nodespri = -1;
  kiv_spr_release_connection(s, resume_reading);
  const int svri = spr[s].svri;
  // A suspension waiting for this reply is answered first, with the link as it is.
  if (!(svri >= 0 && svri < svr_count() && svr[svri].status == ST_BLOCKED && !server_busy(svri))) engine_link_after_reply(s);
  return kiv_spr_after_release(s, true);
}
