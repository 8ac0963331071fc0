// The dynamic route of a CQP back end: built from its registration payload, checked against the
// routes already registered, bound to the link's slot, and withdrawn when the link closes.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/kiv_core_hooks.h"
#include "cqp/kiv_cqp_hooks.h"
#include "kiv_cqp.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"

namespace {

// The push users live above the links: the built-in forms reach them through the hook table.
void broadcast(dy_rpinfo_t *r, const char *ids, const char *content, int len) {
  // A route without a push key has no push users to address, so the broadcast is dropped here
  // before the hook is called.
  if (r == nullptr || r->pushid_key[0] == '\0') return;
  kiv_cqp_hooks.push_to_ids(r->pushid_key, ids, content, len);
}

void preservice_answer(int s, header_t *hp) {
  kiv_cqp_hooks.push_preservice_answer(s, hp);
}

void push_server_gone(int s) {
  kiv_cqp_hooks.push_server_gone(s);
}

const kiv_cqp_ops_t builtins = {
    .add_dy_rpinfo = add_dy_rpinfo,
    .remove_dy_rpinfo = remove_dy_rpinfo,
    .get_dy_rpinfo_by_routingid = get_dy_rpinfo_by_routingid,
    .get_dy_rpinfo_by_pushid = get_dy_rpinfo_by_pushid,
    .websocket_broadcast_for_cqp = broadcast,
    .websocket_upgrade_for_cqp = preservice_answer,
    .vqms_user_del_by_spri = push_server_gone,
};
// Starts as a copy of the built-ins, so every entry is callable even if kiv_cqp_set_ops is never
// called.
kiv_cqp_ops_t ops = builtins;

template <typename F>
void pick(F &dst, F src, F dflt) {
  // A null entry selects the built-in rather than keeping the current one, so passing an empty
  // table restores all the defaults.
  dst = src != nullptr ? src : dflt;
}

// What a CQP link keeps per slot, beside the slot table so that its layout stays the one
// shared with the other areas: its route, and the recipients of the push message last read.
struct slot_state {
  dy_rpinfo_t *route = nullptr;
  char *push_ids = nullptr;
};
std::vector<slot_state> slots;

slot_state &cell(int s) {
  // The table grows on first use of a slot. Growing can move the elements, so a reference taken
  // from cell() must not be kept across a call for a higher slot. Callers must pass a slot of zero
  // or more.
  if (static_cast<size_t>(s) >= slots.size()) slots.resize(static_cast<size_t>(s) + 1);
  return slots[static_cast<size_t>(s)];
}
dy_rpinfo_t *&route_cell(int s) { return cell(s).route; }
char *&ids_cell(int s) { return cell(s).push_ids; }
// The slot's recipients become ids (taken over; null: none); the list before goes.
void set_ids(int s, char *ids) {
  char *&held = ids_cell(s);
  if (held != nullptr) OVMEM_FREE(held);
  // The old list is freed before the pointer is replaced, so ids must not be the list the slot
  // already holds.
  held = ids;
}

void log_missing() {
  ovlog_errno(OVLOGGER_KIV, OVLOG_WARN,
              "[KIV-00547] Message for registration from CQP server is not contain required fields. "
              "<proxy:path,pingtime,port,connectionpool,sid>, <push:path,pingtime,pushidkey,sid>. Close the server.");
}

void log_no_route() {
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00533] Internal Error. Failed to make dynamic ReverseProxy. %s", OVLOG_POS);
}

// The route's own server address from the payload's ip (else the peer) and port (0 for a push
// server). 1, or -1 (logged).
int resolve_address(dy_rpinfo_t *r, const cqp_reg_t &g, int fd, char *addr_text, size_t room) {
  char host[96];
  if (g.ip[0] != '\0') {
    snprintf(host, sizeof host, "%s", g.ip);
  } else {
    ov_sockaddr_t peer;
    if (ov_sockaddr_getpeername(&peer, fd) < 0 || ov_sockaddr_resolve_addrstr(&peer) == nullptr) {
      ovlog_errno(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00081] getpeername failed. fd=%d ", fd);
      return -1;
    }
    snprintf(host, sizeof host, "%s", peer.addrstr);
  }
  const bool v6 = strchr(host, ':') != nullptr;
  snprintf(addr_text, room, v6 ? "[%s]:%s" : "%s:%s", host, g.port[0] != '\0' ? g.port : "0");
  if (g.addr_too_long) {
    log_no_route();
    return -1;
  }
  char a[96];
  int port = -1;
  const int family = ov_parse_addr_port(a, nullptr, &port, addr_text);
  // Port 0 passes on purpose, since that is what a push server without a port gets; only a
  // negative port counts as a parse failure.
  if (family < 0 || port < 0) {
    log_no_route();
    return -1;
  }
  if (strcmp(a, "*") == 0) a[0] = '\0';
  if (ov_sockaddr_info_get(&r->rpinfo->server_sa, a, family, port) < 0) {
    log_no_route();
    return -1;
  }
  return 1;
}

}  // namespace

void kiv_cqp_set_ops(const kiv_cqp_ops_t &o) {
  pick(ops.add_dy_rpinfo, o.add_dy_rpinfo, builtins.add_dy_rpinfo);
  pick(ops.remove_dy_rpinfo, o.remove_dy_rpinfo, builtins.remove_dy_rpinfo);
  pick(ops.get_dy_rpinfo_by_routingid, o.get_dy_rpinfo_by_routingid, builtins.get_dy_rpinfo_by_routingid);
  pick(ops.get_dy_rpinfo_by_pushid, o.get_dy_rpinfo_by_pushid, builtins.get_dy_rpinfo_by_pushid);
  pick(ops.websocket_broadcast_for_cqp, o.websocket_broadcast_for_cqp, builtins.websocket_broadcast_for_cqp);
  pick(ops.websocket_upgrade_for_cqp, o.websocket_upgrade_for_cqp, builtins.websocket_upgrade_for_cqp);
  pick(ops.vqms_user_del_by_spri, o.vqms_user_del_by_spri, builtins.vqms_user_del_by_spri);
}

dy_rpinfo_t *kiv_cqp_new_route() {
  // The route and its REVERSE_PROXY record are one block: the route's release lets go of both.
  static_assert(sizeof(dy_rpinfo_t) % alignof(reverse_proxy_info_t) == 0, "the record follows the route aligned");
  const size_t size = sizeof(dy_rpinfo_t) + sizeof(reverse_proxy_info_t);
  // A single allocation holds both structures, which is why kiv_cqp_free_route frees only r and
  // the record must never be freed on its own.
  auto *r = static_cast<dy_rpinfo_t *>(OVMEM_ALLOC(size, "dynamic rpinfo", OVMEM_SERVER));
  if (r == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(size), OVLOG_POS);
    return nullptr;
  }
  auto *rp = reinterpret_cast<reverse_proxy_info_t *>(r + 1);
  // Both parts are cleared first, so the assignments below list just the fields whose starting
  // value is not zero.
  memset(r, 0, sizeof *r);
  memset(rp, 0, sizeof *rp);
  rp->no = -3;
  rp->rpgno = -3;
  rp->rewrite_html_max_size = 10240;
  rp->websocket_close_timewait = 3;
  rp->persistent_server_check_time = 30;
  rp->persistent_server_timeout = 300;
  rp->proxy_ssl_ind = -1;
  rp->http_inbuf_size = 16384;
  rp->access_ind = -1;
  rp->authent_ind = -1;
  rp->connect_timeout = 5;
  rp->connect_retry_count = 3;
  rp->websocket_error_service_server_no = -1;
  for (int32_t &h : rp->headers_ind) h = -1;
  rp->dyrp = r;
  r->rpinfo = rp;
  return r;
}

void kiv_cqp_free_route(dy_rpinfo_t *r) {
  if (r == nullptr) return;
  OVMEM_FREE(r);
}

// On -1 the route has already been freed and the caller must not touch it again. On 1 the caller
// still owns it, and it is neither registered nor bound yet. The payload fields, including the
// name written to reg, are copied before validation, so reg is changed by a refused registration
// too.
int parse_payload_for_dy_rpinfo(dy_rpinfo_t *r, const char *payload, header_t *reg, int len, int fd) {
  cqp_reg_t g;
  cqp_parse_payload(payload, len, &g);
  reverse_proxy_info_t *rp = r->rpinfo;
  snprintf(rp->path_prefix, sizeof rp->path_prefix, "%s", g.path);
  snprintf(rp->server_path_prefix, sizeof rp->server_path_prefix, "%s", g.path);
  snprintf(rp->name, sizeof rp->name, "%s", g.sid);
  snprintf(r->routingid, sizeof r->routingid, "%s", g.routingid);
  rp->max_persistent_server_connections = rp->max_websocket_connections = g.connectionpool;
  if (g.pingtime > 0) rp->persistent_server_check_time = g.pingtime;
  r->pingchktime = g.pingtime;
  snprintf(r->pushid_key, sizeof r->pushid_key, "%s", g.pushidkey);
  snprintf(r->websocket_pre_service_name, sizeof r->websocket_pre_service_name, "%s", g.preservice);
  snprintf(reg->svci.name, sizeof reg->svci.name, "%s", g.regid);
  int ok = 1;
  if (g.path[0] == '\0' || g.pingtime < 1 || g.sid[0] == '\0') {
    log_missing();
    ok = -1;
  } else if (const dy_rpinfo_t *o = ops.get_dy_rpinfo_by_routingid(r->routingid); o != nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00548] CQP server with same sid(%s) has already registered. Close the server with path(%s).",
          o->routingid, g.path);
    ok = -1;
  } else if (g.port[0] == '\0' && g.pushidkey[0] == '\0') {
    log_missing();
    // No port but a push key means a push server. Servers may share a key only on one path: with
    // "k1" registered for "/a", another "k1" for "/a" is accepted and one for "/b" is refused.
    ok = -1;
  } else if (g.port[0] == '\0') {
    const dy_rpinfo_t *k = ops.get_dy_rpinfo_by_pushid(g.pushidkey);
    if (k != nullptr && strcmp(k->rpinfo->path_prefix, g.path) != 0) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN,
            "[KIV-00549] CQP server(sid=%s) with same pushidkey(%s) and different path(%s)  has already registered. "
            "Close the server(sid=%s) with path(%s) ",
            k->rpinfo->name, k->pushid_key, k->rpinfo->path_prefix, g.sid, g.path);
      ok = -1;
    }
  }
  char addr[OV_SOCKADDR_STRLEN + 8];
  // Runs only after the checks pass, so addr is filled by the time the success log below reads it.
  if (ok > 0) ok = resolve_address(r, g, fd, addr, sizeof addr);
  if (ok < 0) {
    kiv_cqp_free_route(r);
    return -1;
  }
  ovlog(OVLOGGER_KIV, OVLOG_INFO,
        "[KIV-00545] CQP server connected. regid=%s, path=%s, sid=%s, addr=%s, connectionpool=%d, pingtime=%d, "
        "pushidkey=%s, preservice=%s ",
        reg->svci.name, g.path, g.sid, addr, g.connectionpool, g.pingtime, g.pushidkey, g.preservice);
  return 1;
}

int kiv_cqp_add_route(dy_rpinfo_t *r) {
  // Turns the table's zero-or-more success into 1. A refusal, such as mixing routes with and
  // without routing ids under one path, frees the route, so the caller must drop its pointer
  // either way it fails.
  if (ops.add_dy_rpinfo(r) >= 0) return 1;
  kiv_cqp_free_route(r);
  return -1;
}

dy_rpinfo_t *kiv_cqp_route(int s) {
  // Tests the bounds instead of using cell(), so asking about a negative or never used slot gives
  // null and does not grow the table.
  return s >= 0 && static_cast<size_t>(s) < slots.size() ? slots[static_cast<size_t>(s)].route : nullptr;
}

void kiv_cqp_bind(int s, dy_rpinfo_t *r) {
  route_cell(s) = r;
  // The link is kept in both directions; a null r just empties the slot.
  if (r != nullptr) r->sprp = &spr[s];
}

void kiv_cqp_move(int from, int to) {
  dy_rpinfo_t *r = kiv_cqp_route(from);
  if (r == nullptr) return;
  // The old slot is emptied before the new one is filled, so a move onto the same slot still ends
  // with the route bound.
  route_cell(from) = nullptr;
  kiv_cqp_bind(to, r);
}

void kiv_cqp_withdraw(int s) {
  dy_rpinfo_t *r = kiv_cqp_route(s);
  if (r == nullptr) return;
  // Emptying the slot first makes a second withdrawal of the same slot return early, so the route
  // cannot be released twice.
  route_cell(s) = nullptr;
  set_ids(s, nullptr);
  r->sprp = nullptr;
  // The route must leave the group lists before it is freed, or later lookups would walk into
  // released memory.
  ops.remove_dy_rpinfo(r);
  // The reverse proxy frees a route that its requests still use after the last of them.
  if (r->running_cnt == 0) {
    r->rpinfo->dyrp = nullptr;
    kiv_cqp_free_route(r);
  }
  ops.vqms_user_del_by_spri(s);
}

int kiv_cqp_set_push_ids(int s, const char *ids, int len) {
  // The previous list is gone even when this allocation fails, so after -1 the slot has no
  // recipients and a following broadcast is dropped instead of reaching the old ones.
  set_ids(s, static_cast<char *>(OVMEM_ALLOC(static_cast<size_t>(len) + 64, "push msg gids", OVMEM_SERVER)));
  char *cell = ids_cell(s);
  if (cell == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", len + 64, OVLOG_POS);
    return -1;
  }
  memcpy(cell, ids, static_cast<size_t>(len));
  // ids need not be terminated: with len 5, five bytes are copied into a 69-byte block and the
  // terminator goes to index 5.
  cell[len] = '\0';
  return 1;
}

// True means the message was dealt with here; false leaves hp untouched for the caller to handle.
bool kiv_cqp_msg(int s, header_t *hp) {
  if (hp->msgtype == NPING) {
    kiv_cqp_answer_frame(hp, spr[s].version);
    kiv_core_hooks.spr_send(s, hp, -1);
    return true;
  }
  if (hp->msgtype == WEBSOCKET_UPGRADE) {
    ops.websocket_upgrade_for_cqp(s, hp);
    return true;
  }
  if (hp->msgtype != WEBSOCKET_BROADCAST) return false;
  ov_msg own(hp);
  // The route is tested before ids_cell, which would otherwise grow the table for an unknown slot.
  // Without a route or a stored recipient list the broadcast is discarded, yet still reported as
  // handled.
  const char *ids = kiv_cqp_route(s) != nullptr ? ids_cell(s) : nullptr;
  if (ids != nullptr)
    ops.websocket_broadcast_for_cqp(kiv_cqp_route(s), ids, reinterpret_cast<const char *>(hp + 1), hp->svci.len);
  return true;
}
