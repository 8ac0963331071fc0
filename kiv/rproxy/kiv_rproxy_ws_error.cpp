// The websocket error service: when the client side of an upgraded websocket ends, a back end
// named by WebSocketErrorServiceServer learns of it through a POST that the handler makes itself.
// The request runs on a socketless internal client as a proxied request of that route, so it
// goes through the same reader, header rules and forwarding as a client's request.
#include <cstdio>
#include <cstring>

#include "core/kiv_core_access.h"
#include "kiv_http1.h"
#include "ovalog.h"
#include "ovhttp_packet.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovstr.h"
#include "ovsvrtype.h"
#include "route/kiv_route_relay.h"
#include "rproxy/kiv_rproxy_int.h"
#include "ws/kiv_ws.h"

namespace {

bool set(const char *text) { return text != nullptr && text[0] != '\0'; }


// The upgrade request the relay kept: the exchange's request head while the relay runs, else the
// request the client saved.
const header_t *upgrade_request_of(const cli_t *c) {
  if (kiv_rproxy_of(c).ctx != nullptr && kiv_rproxy_of(c).ctx->orig_request != nullptr) return kiv_rproxy_of(c).ctx->orig_request;
  return c->saved_rhp;
}

const char *query_of(const header_t *req) {
  const int off = request_of(req)->uri[KIVP_URI_QUERY];
  if (off <= 0) return nullptr;
  const char *q = kivp_str_at(req, off);
  return set(q) ? q : nullptr;
}

const reverse_proxy_info_t *route_by_name(const char *name) {
  const int n = rproxy_count();
  for (int i = 0; i < n; i++)
    if (std::strcmp(_shmc.reverse_proxy[i].name, name) == 0) return &_shmc.reverse_proxy[i];
  return nullptr;
}

// Failure numbers of the notification request, as KIV-00542 reports them.
enum {
  WSE_RING = 1,
  WSE_REQUEST = 2,
  WSE_REQUEST_LINE = 3,
  WSE_LINE_TOO_LONG = 4,
  WSE_HEADER_LINE = 5,
  WSE_BODY = 6,
  WSE_HEADER_RULES = 7,
};

int fail(cli_t *ic, int err) {
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00542] Failed to call WebSocketErrorService. err=%d", err);
  connectionCloseWithCaller(ic, 0);
  return -1;
}

// Reads the request text placed in the internal client's ring as a client's request is read:
// request line, header lines, body, header rules. 0, or a failure number.
int read_request(cli_t *ic, const char *text, int len, int body_len) {
  const int ring = kiv_ring_size();
  if (kiv_cli_ring_take(ic, ring) < 0) return WSE_RING;
  if (len > ring) return WSE_LINE_TOO_LONG;
  std::memcpy(ic->rdata, text, static_cast<size_t>(len));
  ic->line_start = ic->rdata;
  ic->rembyte = ic->rlength = ic->request_byte = len;
  const int size = OVMSG_HDR_SIZE + HTTP_HDR_NEW_PACKET_ASIZE;
  ic->rhp = static_cast<header_t *>(OVMEM_ALLOC(static_cast<size_t>(size), "client request", OVMEM_HEADER));
  if (ic->rhp == nullptr) return WSE_REQUEST;
  fillin_header_for_http(ic, ic->rhp);
  kiv_reset_request_fields(ic);
  // The text carries no PROXY line, whatever the client's port asks of its clients.
  ic->proxy_protocol_received = 1;
  if (kiv_http1_parse_head(ic) != 2) {
    if (ic->rhp == nullptr || request_of(ic->rhp)->rqline <= 0) return WSE_REQUEST_LINE;
    return WSE_HEADER_LINE;
  }
  if (http_header_check(ic) < 0 || overlap_kivp_dhdr(ic) < 0) return WSE_HEADER_LINE;
  if (ic->rembyte != body_len) return WSE_BODY;
  const int at = ic->rhp->svci.len;
  if (copy_rdata_to_rhp(ic, body_len) < 0) return WSE_BODY;
  http_hdr *rq = reinterpret_cast<http_hdr *>(ic->rhp + 1);
  rq->content = at;
  rq->plen = body_len;
  rq->clen = body_len;
  ic->rhp->msgtype = HTTP_REQUEST;
  ic->rhp->clid = ic->clid;
  ic->flags |= CLI_HEADER_DONE | CLI_BODY_DONE;
  clear_read_fields(ic);
  applyHeadersConfigOnRequest(ic);
  if (ic->rhp == nullptr || overlap_kivp_dhdr(ic) < 0) return WSE_HEADER_RULES;
  return 0;
}

}  // namespace

rproxy_ws_error_settings rproxy_ws_error_settings_of(const reverse_proxy_info_t *route, const vhost_info_t *vh,
                                                     const plugin_info_t *plugin) {
  if (route != nullptr) {
    if (route->no >= 0 && set(route->websocket_error_service_server) && set(route->websocket_error_service_name))
      return {route->websocket_error_service_server, route->websocket_error_service_name};
    return {nullptr, nullptr};
  }
  if (vh != nullptr && set(vh->websocket_error_service_name))
    return {set(vh->websocket_error_service_server) ? vh->websocket_error_service_server : nullptr,
            vh->websocket_error_service_name};
  if (plugin != nullptr && set(plugin->websocket_error_service_name))
    return {set(plugin->websocket_error_service_server) ? plugin->websocket_error_service_server : nullptr,
            plugin->websocket_error_service_name};
  return {nullptr, nullptr};
}

int rproxy_ws_error_request(char *out, int size, const char *prefix, const char *query, const char *host,
                            const char *service) {
  char body[128];
  const int blen = std::snprintf(body, sizeof body, "{\"header\":{\"service\":\"%s\"}}", service);
  if (blen < 0 || blen >= static_cast<int>(sizeof body)) return -1;
  const int n = std::snprintf(out, static_cast<size_t>(size),
                              "POST %s?%s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s",
                              prefix, query, host, blen, body);
  return n < 0 || n >= size ? -1 : n;
}

int websocket_error_service(cli_t *c) {
  const header_t *req = upgrade_request_of(c);
  const char *query = req != nullptr ? query_of(req) : nullptr;
  if (query == nullptr || rproxy_count() == 0) return -1;
  rproxy_ws_error_settings s{nullptr, nullptr};
  if (kiv_rproxy_type(c) == RPROXY_CLIENT) {
    s = rproxy_ws_error_settings_of(kiv_rproxy_of(c).rp_shminfo, nullptr, nullptr);
  } else if ((c->clitype & CLITYPE_WS_NO_INPUT) != 0) {
    const node_info_t *n = _shmc.node;
    const vhost_info_t *vh = n != nullptr && c->vhosti >= 0 && c->vhosti < n->vhost_count ? &_shmc.vhost[c->vhosti] : nullptr;
    const int plugins = _shmc.sysinfo != nullptr && _shmc.plugin != nullptr ? _shmc.sysinfo->plugin_count : 0;
    const int plugini = kiv_rare_of(c).plugini;
    const plugin_info_t *pl = plugini >= 0 && plugini < plugins ? &_shmc.plugin[plugini] : nullptr;
    s = rproxy_ws_error_settings_of(nullptr, vh, pl);
  }
  const reverse_proxy_info_t *target = s.server != nullptr && s.service != nullptr ? route_by_name(s.server) : nullptr;
  if (target == nullptr) {
    ovlog_trace("websocket_error_service: no..");
    return -1;
  }

  const int i = cli_add_for_cli(0, -1, INTERNAL_REQUEST, ST_READY, nullptr);
  if (i < 0) return -1;
  cli_t *ic = &cli[i];
  ic->clid = kiv_make_clid(my_nodeno, my_kivi, i);
  const ov_sockaddr_t peer = kiv_cli_remote(c);
  kiv_cli_set_remote(ic, peer);
  kiv_cli_set_local(ic, *c->local_sa);
  ic->vhosti = c->vhosti;
  kiv_rare_set(ic, &cli_rare_s::internal_requester_spri, -1);
  if (cli_stat_t *st = stat_of(i)) {
    st->remote_sa = peer;
    st->local_sa = *c->local_sa;
    _cpystrn(st->usrname, "internal-c", sizeof st->usrname);
  }

  // The Host of the upgrade request, or the target's configured address.
  char host[320];
  const int hoff = request_of(req)->shdr[KIVP_SHDR_HOST];
  const char *h = hoff > 0 ? kivp_str_at(req, hoff) : nullptr;
  if (set(h)) std::snprintf(host, sizeof host, "%s", h);
  else std::snprintf(host, sizeof host, "%s:%d", target->server_sa.addrstr, target->server_sa.port);
  const int ring = kiv_ring_size();
  int err = 0;
  {
    const ov_owned<char> owned = ov_own(
        static_cast<char *>(OVMEM_ALLOC(static_cast<size_t>(ring) + 1, "websocket error service", OVMEM_CLIENT)));
    char *text = owned.get();
    if (text == nullptr) return fail(ic, WSE_RING);
    const int len = rproxy_ws_error_request(text, ring + 1, target->path_prefix, query, host, s.service);
    const char *body = len > 0 ? std::strstr(text, "\r\n\r\n") : nullptr;
    err = len < 0 || body == nullptr ? WSE_LINE_TOO_LONG
                                     : read_request(ic, text, len, len - static_cast<int>(body + 4 - text));
  }
  if (err != 0) return fail(ic, err);

  // A proxied client of the target route, of no group and with no exchange yet.
  cli_rproxy_s *r = kiv_rproxy_take(ic);
  if (r == nullptr) return fail(ic, WSE_REQUEST);
  r->type = RPROXY_CLIENT;
  r->rp_shminfo = target;
  r->rpg_shminfo = nullptr;
  r->ctx = nullptr;
  ic->svrtype = SVRTYPE_RPROXY;
  if (_shmc.node != nullptr && _shmc.node->trace_accesslog != 0) _log_httpmsg_request(ic->no, ic->rhp, "INTERNAL REUQEST");
  rproxy_process_client_request(ic, ic->rhp, 1);
  // The proxy holds the request now, or its error reply took it.
  ic->rhp = nullptr;
  return 0;
}
