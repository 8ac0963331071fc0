// The temporary route of a P rule: the back end's address from the start of the rule's result,
// its path as the server path prefix, and the request's path as the path prefix, so the reverse
// proxy forwards the request line with that one swap.
#include <strings.h>

#include <cstring>
#include <memory>
#include <vector>

#include "ovconfig.h"
#include "ovhttp_packet.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovreply.h"
#include "rewrite/kiv_rewrite_proxy.h"
#include "rproxy/kiv_rproxy.h"

namespace {

// One record per client slot: the slot's next P request replaces it, by when the exchange that
// used it is over (temporary routes keep no pooled connection).
std::vector<std::unique_ptr<reverse_proxy_info_t>> &tmp_routes = *new std::vector<std::unique_ptr<reverse_proxy_info_t>>;

struct scheme_row {
  const char *prefix;
  bool tls;
};
constexpr scheme_row kSchemes[] = {
    {"http://",  false},
    {"https://", true},
    {"ws://",    false},
    {"wss://",   true},
};

constexpr size_t kMaxAddress = 95;

// The proxy cannot be set up: 500 with the text (made by _make_errmsg) for the error log.
int refuse(cli_t *c, char *text) {
  c->http_status = 500;
  kivc_set_errmsg(c, text);
  return 1;
}

int bad_address(cli_t *c, const std::string &address) {
  return refuse(c, _make_errmsg("[ERR-05101] Routing info(address) Error. {%s}", address.c_str()));
}

}  // namespace

int rewrite_proxy_parse_target(const std::string &uri, rewrite_proxy_target *t) {
  size_t start = std::string::npos;
  for (const scheme_row &s : kSchemes) {
    const size_t n = std::strlen(s.prefix);
    if (uri.size() >= n && strncasecmp(uri.c_str(), s.prefix, n) == 0) {
      start = n;
      t->tls = s.tls;
      break;
    }
  }
  if (start == std::string::npos) {
    t->address = uri.substr(0, kMaxAddress);
    return -1;
  }
  const size_t slash = uri.find('/', start);
  t->address = uri.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  t->path = slash == std::string::npos ? "/" : uri.substr(slash);
  if (t->address.empty() || t->address.size() > kMaxAddress) return -1;
  // A bracketed IPv6 address holds ':' of its own; the port follows the ']'.
  const size_t colon = t->address.find(':', t->address[0] == '[' ? t->address.find(']') : 0);
  if (colon == std::string::npos) t->address += t->tls ? ":443" : ":80";
  return 0;
}

int rewrite_proxy_to(cli_t *c, const std::string &uri) {
  rewrite_proxy_target t;
  if (rewrite_proxy_parse_target(uri, &t) < 0)
    return bad_address(c, t.address.substr(0, kMaxAddress));
  char host[96];
  int port = -1;
  const int family = ov_parse_addr_port(host, nullptr, &port, t.address.c_str());
  if (family < 0 || port < 1 || port > 65535 || host[0] == '\0')
    return bad_address(c, t.address);
  const http_hdr *rq = reinterpret_cast<const http_hdr *>(c->rhp + 1);
  const char *path = kivp_str_at(c->rhp, rq->uri[KIVP_URI_PATH]);
  if (path == nullptr) path = "/";
  auto rp = std::unique_ptr<reverse_proxy_info_t>(new (std::nothrow) reverse_proxy_info_t{});
  // The record's path fields hold 255 characters; a longer path cannot be swapped faithfully.
  if (rp == nullptr || std::strlen(path) >= sizeof rp->path_prefix || t.path.size() >= sizeof rp->server_path_prefix)
    return refuse(c, _make_errmsg("[ERR-05262] Failed to create dynamic (reverse)proxy."));
  rp->no = RPROXY_TMP_ROUTE_NO;
  rp->rpgno = -1;
  std::snprintf(rp->name, sizeof rp->name, "TMP_PROXY");
  std::snprintf(rp->path_prefix, sizeof rp->path_prefix, "%s", path);
  std::snprintf(rp->server_path_prefix, sizeof rp->server_path_prefix, "%s", t.path.c_str());
  rp->proxy_ssl_ind = -1;
  if (t.tls && _shmc.sysinfo != nullptr && _shmc.sysinfo->proxy_ssl_count > 0) {
    rp->proxy_sslflag = 1;
    rp->proxy_ssl_ind = 0;
  }
  rp->access_ind = rp->authent_ind = rp->errlog_ind = -1;
  for (int &h : rp->headers_ind) h = -1;
  for (int &l : rp->log_ind) l = -1;
  rp->websocket_error_service_server_no = -1;
  const bool any = std::strcmp(host, "*") == 0;
  if (ov_sockaddr_info_get(&rp->server_sa, any ? nullptr : host, family, port) < 0)
    return refuse(c, _make_errmsg("[ERR-05106] Failed to get server(socket) address info."));
  // The client leaves whatever route the first service choice gave it.
  if (kiv_rproxy_type(c) == RPROXY_CLIENT) rproxy_forget_client(c);
  cli_rproxy_s *r = kiv_rproxy_take(c);
  if (r == nullptr) return refuse(c, _make_errmsg("[ERR-05262] Failed to create dynamic (reverse)proxy."));
  if (tmp_routes.size() <= static_cast<size_t>(c->no)) tmp_routes.resize(static_cast<size_t>(c->no) + 1);
  tmp_routes[static_cast<size_t>(c->no)] = std::move(rp);
  r->type = RPROXY_CLIENT;
  r->ctx = nullptr;
  r->rp_shminfo = tmp_routes[static_cast<size_t>(c->no)].get();
  r->rpg_shminfo = nullptr;
  return 0;
}

const reverse_proxy_info_t *rewrite_proxy_route_of(const cli_t *c) {
  if (c->no < 0 || static_cast<size_t>(c->no) >= tmp_routes.size()) return nullptr;
  const reverse_proxy_info_t *rp = tmp_routes[static_cast<size_t>(c->no)].get();
  return rp != nullptr && kiv_rproxy_of(c).rp_shminfo == rp ? rp : nullptr;
}

void rewrite_proxy_fini() { tmp_routes.clear(); }
