// Push clients of CQP push servers: the request whose query names a push server's key becomes a
// push client; a pre-service question (508) may ask the server first, and its answer (1508)
// admits the client with a 101 or refuses it with 401.
#include <netdb.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "core/kiv_core_access.h"
#include "cqp/kiv_cqp.h"
#include "http_hdr.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "kiv_push.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovreply.h"
#include "spr/kiv_spr.h"
#include "ws/kiv_ws.h"

namespace {

// A pre-service question waiting for its push server to finish the one before it.
struct waiting_question {
  // Slot index and connection id are kept instead of a pointer, because the client may close and
  // its slot be reused while the question waits; still_there compares both.
  int clii;
  int clid;
  kiv_hp msg;  // the question, until it is asked or its line goes
};
// Per server-process slot: whether a question is out, and the ones waiting behind it.
struct question_line {
  // Set by ask, cleared by the answer or by the loss of the server. An answer that arrives while
  // it is false is dropped.
  bool asking = false;
  std::deque<waiting_question> q;
  question_line() = default;
  // The questions own their messages: lines move (when the table grows), never copy.
  question_line(question_line &&) noexcept = default;
  question_line &operator=(question_line &&) noexcept = default;
};
std::vector<question_line> lines;

// Makes the line on first use; s must not be negative. A later growth of the table moves the
// lines, so the reference must not be kept across a call for a higher slot.
question_line &line_of(int s) {
  if (static_cast<size_t>(s) >= lines.size()) lines.resize(static_cast<size_t>(s) + 1);
  return lines[static_cast<size_t>(s)];
}
std::deque<waiting_question> &waiting_of(int s) { return line_of(s).q; }

// An offset of 0 or less means the text is not there and reads as "", so callers need no null
// check.
const char *text_at(const header_t *hp, int off) {
  const char *t = off > 0 ? kivp_str_at(hp, off) : nullptr;
  return t != nullptr ? t : "";
}

// A negative s leaves the server slot in the statistics row as it was, which is what a client that
// is still queued needs.
void set_client_status(cli_t *c, int status, int s) {
  c->status = status;
  if (cli_stat_t *st = stat_of(c)) {
    ov_relaxed_store(st->status, status);
    if (s >= 0) st->spri = s;
  }
}

// The client in slot clii when it is still the one that asked (same clid, still open).
cli_t *still_there(int clii, int clid) {
  if (clii < 0 || clii >= cli_size) return nullptr;
  cli_t *c = &cli[clii];
  // If slot 7 asked with clid 40 and now holds a connection with clid 41, the result is null, and
  // the newcomer does not get an answer meant for its predecessor.
  return c->fd >= 0 && c->clid == clid && (c->clitype & CLITYPE_WS_PUSH) != 0 ? c : nullptr;
}

// Clearing rhp leaves the request with one holder. This has to happen before ask, which takes the
// request from saved_rhp.
void park_request(cli_t *c) {
  if (c->rhp == nullptr) return;
  kiv_park_request(c, c->rhp);
  c->rhp = nullptr;
}

// The question goes to the push server on slot s, which works for client c until it answers.
void ask(int s, cli_t *c, header_t *msg) {
  spr_t &p = spr[s];
  set_client_status(c, ST_RUNNING, s);
  if (p.saved_rhp != nullptr) free_hp(p.saved_rhp);
  // The request moves from the client to the server slot, and the client's pointer is cleared so
  // that it is not released twice. websocket_upgrade_for_cqp hands it back when the answer comes.
  p.saved_rhp = c->saved_rhp;
  c->saved_rhp = nullptr;
  // Index and clid together are how the answer finds its client again, since the answer is matched
  // by the slot and not by anything in its own data.
  p.cindex = c->no;
  p.fclid = c->clid;
  p.client_status = OVST_CLIENT_CONNECT;
  line_of(s).asking = true;
  update_spr_start_stat(s, -1, c->no, -1);
  ready_for_send_to_svr(s, msg, c->no);
}

// The next question waiting for slot s, skipping clients that went away meanwhile.
void ask_next(int s) {
  std::deque<waiting_question> &q = waiting_of(s);
  while (!q.empty()) {
    // The question is moved out before the pop destroys its entry. If its client is gone, w
    // releases the message at the end of this round; otherwise ask takes it over and the loop
    // ends, because a slot has one question out at a time.
    waiting_question w = std::move(q.front());
    q.pop_front();
    cli_t *c = still_there(w.clii, w.clid);
    if (c == nullptr) continue;
    ask(s, c, w.msg.release());
    return;
  }
}

// "a.b.c.d[pid]" of the host's first outside IPv4 address, after the start time; '.' becomes '-'.
std::string make_identity() {
  std::string id = std::to_string(static_cast<long long>(time(nullptr)));
  char host[256];
  if (gethostname(host, sizeof host) == 0) {
    host[sizeof host - 1] = '\0';
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) == 0) {
      for (const addrinfo *a = res; a != nullptr; a = a->ai_next) {
        char text[64];
        if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        const std::string t = text;
        if (t == "127.0.0.1" || t == "127.0.1.1" || t == "0.0.0.0" || t == "localhost") continue;
        id += t + "[" + std::to_string(getpid()) + "]";
        break;
      }
      freeaddrinfo(res);
    }
  }
  for (char &ch : id)
    if (ch == '.') ch = '-';
  return id;
}

void log_json_failure() {
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00636] Failed to create cJSON object.%s", OVLOG_POS);
}

// The JSON body of a pre-service question; empty on failure (logged).
std::string preservice_json(cli_t *c, const header_t *hp, const char *service) {
  ov_sockaddr_t peer;
  // The question has to carry the client's address, so a peer that cannot be resolved fails the
  // whole body instead of leaving the field out.
  if (ov_sockaddr_getpeername(&peer, c->fd) < 0 || ov_sockaddr_resolve_addrstr(&peer) == nullptr) {
    log_json_failure();
    return {};
  }
  const http_hdr *rq = request_of(hp);
  // The cJSON add calls return null for a null parent, so a failed allocation anywhere here is
  // caught by the single test of ok below.
  cJSON *root = cJSON_CreateObject();
  cJSON *client = cJSON_AddObjectToObject(root, "client");
  cJSON *request = cJSON_AddObjectToObject(root, "request");
  // Built detached and attached to request after it has been filled. Until then it is not part of
  // root and needs its own delete.
  cJSON *header = request != nullptr ? cJSON_CreateObject() : nullptr;
  cJSON *server = cJSON_AddObjectToObject(root, "server");
  const char *id = get_orvane_id_for_vqms();
  bool ok = root != nullptr && client != nullptr && request != nullptr && header != nullptr && server != nullptr &&
            id != nullptr;
  if (ok) {
    const std::string port = std::to_string(peer.port);
    const char *method = get_method_name(rq->method);
    ok = cJSON_AddStringToObject(client, "ip", peer.addrstr) != nullptr &&
         cJSON_AddStringToObject(client, "port", port.c_str()) != nullptr &&
         cJSON_AddStringToObject(request, "method", method != nullptr ? method : "") != nullptr &&
         cJSON_AddStringToObject(request, "uri", service) != nullptr &&
         cJSON_AddStringToObject(request, "query", text_at(hp, rq->uri[KIVP_URI_QUERY])) != nullptr &&
         cJSON_AddStringToObject(server, "orvane", id) != nullptr;
    for (const kivp_shdr_tab_s &row : _kivp_shdr_tab)
      if (ok && row.slot >= 0 && row.slot < HTTP_HDR_SHDR_SLOTS && rq->shdr[row.slot] > 0)
        ok = cJSON_AddStringToObject(header, row.name, text_at(hp, rq->shdr[row.slot])) != nullptr;
    // Headers without a slot of their own come from the dhdr list. The count is also bounded by
    // the array size, and entries without a key are skipped.
    for (int k = 0; ok && k < rq->dhcount && k < HTTP_HDR_DHDR_MAX; k++)
      if (rq->dhdr[k].key > 0)
        ok = cJSON_AddStringToObject(header, text_at(hp, rq->dhdr[k].key), text_at(hp, rq->dhdr[k].value)) != nullptr;
  }
  if (ok) {
    cJSON_AddItemToObject(request, "header", header);
    // root owns the headers from here on; the null keeps the cleanup below from freeing them a
    // second time.
    header = nullptr;
  }
  std::string out;
  char *text = ok ? cJSON_Print(root) : nullptr;
  if (text != nullptr) {
    out = text;
    cJSON_free(text);
  } else {
    log_json_failure();
  }
  if (header != nullptr) cJSON_Delete(header);
  cJSON_Delete(root);
  return out;
}

}  // namespace

const char *get_orvane_id_for_vqms() {
  static std::string id;
  // Made on the first call and kept, so the time in it is that of the first call and push back
  // ends see the same identity for the life of the process. The returned pointer stays valid
  // because the string is not changed again.
  if (id.empty()) id = make_identity();
  return id.c_str();
}

header_t *make_preprocess_hp_for_cqp(cli_t *c, const char *service) {
  // The request is found whether or not it has been parked already.
  const header_t *rhp = c->rhp != nullptr ? c->rhp : c->saved_rhp;
  if (rhp == nullptr) return nullptr;
  const std::string json = preservice_json(c, rhp, service);
  if (json.empty()) return nullptr;
  // The lengths in the message count the frame and the JSON but not the message header: 200 bytes
  // of JSON behind the 8-byte frame give 208 for asize and svci.len, while the allocation adds
  // OVMSG_HDR_SIZE.
  const int body = CQP_HDR_SIZE + static_cast<int>(json.size());
  const int size = OVMSG_HDR_SIZE + body;
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(static_cast<size_t>(size), "(cqp)upgrade request", OVMEM_HEADER));
  if (hp == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", size, OVLOG_POS);
    return nullptr;
  }
  // The question starts as a copy of the request's header, so the fields not set below keep the
  // request's values.
  std::memcpy(hp, rhp, OVMSG_HDR_SIZE);
  hp->magic = SPR_MAGIC_CQP8;
  hp->type = 3;
  hp->msgtype = WEBSOCKET_PRESERVICE;
  hp->asize = hp->svci.len = body;
  cqp_put_header(hp + 1, 8, CQP_T_PRESERVICE, 0, static_cast<int32_t>(json.size()));
  std::memcpy(reinterpret_cast<char *>(hp + 1) + CQP_HDR_SIZE, json.data(), json.size());
  return hp;
}

int preprocess_vqms_client_for_cqp(cli_t *c, const dy_rpinfo_t *r) {
  const int s = kiv_rare_of(c).internal_requester_spri;
  if (s < 0 || c->rhp == nullptr) {
    // An error status set earlier is kept; otherwise a missing push server becomes a 503.
    if (c->http_status < 400) c->http_status = 503;
    send_http_error(c);
    return -1;
  }
  if (r->websocket_pre_service_name[0] == '\0') {
    park_request(c);
    c->svci = c->urii = c->exti = c->svri = -1;
    const int k = add_client_for_vqms(c);
    if (k < 0) send_http_error(c);
    return k;
  }
  // Built before the request is parked or the client queued, so a failure here can still be
  // answered with a plain error reply.
  header_t *msg = make_preprocess_hp_for_cqp(c, r->websocket_pre_service_name);
  if (msg == nullptr) {
    kivc_http_error(c, 500, "[ERR-00006] Malloc failed. {size=%d}", 0);
    send_http_error(c);
    return -1;
  }
  park_request(c);
  const spr_t &p = spr[s];
  // Asked at once when the server has nothing queued, works for no client and no earlier question
  // waits. The last test keeps the questions in order of arrival.
  if (p.qcount < 1 && p.cindex < 0 && waiting_of(s).empty()) {
    ask(s, c, msg);
    return 1;
  }
  set_client_status(c, ST_QUEUED, -1);
  // The line owns the message from here on. The clid stored with it lets ask_next skip the client
  // if it closes before its turn.
  waiting_of(s).push_back({c->no, c->clid, kiv_hp(msg)});
  return 1;
}

int vqms_push_key_match(cli_t *c) {
  if (c->rhp == nullptr) return 0;
  const http_hdr *rq = request_of(c->rhp);
  const char *query = text_at(c->rhp, rq->uri[KIVP_URI_QUERY]);
  if (query[0] == '\0') return 0;
  const dy_rpinfo_t *g = get_dy_rpinfo_by_path(text_at(c->rhp, rq->uri[KIVP_URI_PATH]));
  if (g == nullptr || g->pushid_key[0] == '\0') return 0;
  const dy_rpinfo_t *r = g;
  while (r != nullptr && std::strstr(query, r->pushid_key) == nullptr) r = r->e_next;
  if (r == nullptr) return 0;
  const char *value = nullptr;
  const int len = vqms_query_value(query, r->pushid_key, &value);
  if (len <= 0) return 0;
  c->clitype |= CLITYPE_WS_PUSH;
  // For the key "user" and the query "a=1&user=kim&x=2" the value is "kim" and the id becomes
  // "user=kim", the form under which send_to_vqms_user looks clients up.
  const std::string id = std::string(r->pushid_key) + "=" + std::string(value, static_cast<size_t>(len));
  if (kiv_cli_keep_text(c, KIV_TEXT_CONTEXT_PATH, id.c_str(), KIV_CONTEXT_PATH_SIZE) < 0) {
    kivc_http_error(c, 500, "[ERR-00006] Malloc failed. {size=%d}", static_cast<int>(id.size() + 1));
    send_http_error(c);
    return -1;
  }
  // The server is stored as its index in spr. A route without a server gives -1, which
  // preprocess_vqms_client_for_cqp turns into an error reply.
  if (!kiv_rare_set(c, &cli_rare_s::internal_requester_spri, r->sprp != nullptr ? static_cast<int>(r->sprp - spr) : -1)) {
    kivc_http_error(c, 500, "[ERR-00006] Malloc failed. {size=%d}", static_cast<int>(sizeof(cli_rare_s)));
    send_http_error(c);
    return -1;
  }
  return preprocess_vqms_client_for_cqp(c, r);
}

int vqms_query_value(const char *query, const char *key, const char **value) {
  const size_t klen = std::strlen(key);
  if (klen == 0) return -1;
  const char *at = query;
  for (;;) {
    // Occurrences not followed by '=' are passed over, but the first "key=" decides: for the key
    // "id", "id&id=5" gives "5", while "xid=1&id=2" gives -1 because an 'x' stands before the
    // match.
    at = std::strstr(at, key);
    if (at == nullptr) return -1;
    if (at[klen] == '=') break;
    at += 1;
  }
  if (at != query && at[-1] != '&') return -1;
  *value = at + klen + 1;
  // The value points into the query and is not terminated, so callers must use the returned
  // length. "id=&x=1" gives length 0, which callers treat like a missing key.
  const char *end = std::strchr(*value, '&');
  return end != nullptr ? static_cast<int>(end - *value) : static_cast<int>(std::strlen(*value));
}

void websocket_upgrade_for_cqp(int s, header_t *hp) {
  const ov_msg own(hp);
  if (s < 0 || static_cast<size_t>(s) >= lines.size() || !lines[static_cast<size_t>(s)].asking) {
    // Not an answer to anything this handler asked: whatever the slot works on stays as it is.
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "websocket upgrade answer without a question. spri=%d ", s);
    return;
  }
  lines[static_cast<size_t>(s)].asking = false;
  spr_t &p = spr[s];
  // Read before the slot is reset below, as these are the sole link from the answer to its client.
  const int clii = p.cindex;
  const int clid = p.fclid;
  const int result = hp->svci.len >= CQP_HDR_SIZE ? reinterpret_cast<const unsigned char *>(hp + 1)[3] : 0;
  cli_t *c = still_there(clii, clid);
  // The request the slot kept goes back to its client, or with the slot's answer.
  kiv_hp saved(p.saved_rhp);
  p.saved_rhp = nullptr;
  // When the client is gone, saved keeps the request and frees it on return.
  if (c != nullptr) kiv_park_request(c, saved.release());
  p.cindex = -1;
  p.fclid = -1;
  p.client_status = OVST_CLIENT_END;
  p.wlength = 0;
  update_spr_end_stat(s, clii);
  if (c != nullptr) {
    if ((result & 0x80) != 0) {
      c->http_status = 401;
      send_http_error(c);
    } else if (add_client_for_vqms(c) < 0) {
      send_http_error(c);
    }
  }
  // Comes last, because ask writes the next client into the slot fields that were just reset.
  ask_next(s);
}

void vqms_push_server_gone(int s) {
  if (s < 0 || s >= spr_size) return;
  spr_t &p = spr[s];
  if (static_cast<size_t>(s) < lines.size() && lines[static_cast<size_t>(s)].asking) {
    lines[static_cast<size_t>(s)].asking = false;
    // Looked up before cindex is reset, and the slot is cleared before the close, so that it no
    // longer names this client while the connection is being closed.
    cli_t *c = still_there(p.cindex, p.fclid);
    p.cindex = -1;
    p.client_status = OVST_CLIENT_END;
    if (c != nullptr) connectionCloseWithCaller(c, 1);
  }
  if (static_cast<size_t>(s) < lines.size()) {
    std::deque<waiting_question> q;
    // The queue is emptied into a local one first, so closing clients cannot disturb the loop
    // through the shared line; the questions are freed when q goes out of scope.
    q.swap(lines[static_cast<size_t>(s)].q);
    // Nobody will answer them: the clients go like the users of the server, the questions with
    // the line.
    for (const waiting_question &w : q)
      if (cli_t *c = still_there(w.clii, w.clid)) connectionCloseWithCaller(c, 1);
  }
  // Runs even when no question was ever asked on this slot, since clients admitted without a
  // pre-service have no line here.
  vqms_user_del_by_spri(s);
}
