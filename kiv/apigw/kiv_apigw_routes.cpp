// Server records of the API gateway: made per request, shared by the client and the upstream
// connections that serve it. A pooled upstream outlives its request, so a record lives until
// the last slot holding it lets go.
#include <cstddef>
#include <cstdio>
#include <new>
#include <vector>

#include "apigw/kiv_apigw.h"

namespace {

struct apigw_route {
  reverse_proxy_info_t info;  // first: the record's address is the route's
  int refs;
};
static_assert(offsetof(apigw_route, info) == 0);

std::vector<const reverse_proxy_info_t *> held;

apigw_route *route_of(const reverse_proxy_info_t *rp) {
  return reinterpret_cast<apigw_route *>(const_cast<reverse_proxy_info_t *>(rp));
}

}  // namespace

bool apigw_route_is(const reverse_proxy_info_t *rp) { return rp != nullptr && rp->no == APIGW_ROUTE_NO; }

reverse_proxy_info_t *apigw_route_new() {
  auto *r = new (std::nothrow) apigw_route{};
  if (r == nullptr) return nullptr;
  reverse_proxy_info_t &rp = r->info;
  rp.no = APIGW_ROUTE_NO;
  rp.rpgno = APIGW_ROUTE_NO;
  std::snprintf(rp.path_prefix, sizeof rp.path_prefix, "/");
  std::snprintf(rp.server_path_prefix, sizeof rp.server_path_prefix, "/");
  rp.rewrite_html_max_size = 10240;
  rp.websocket_close_timewait = 3;
  rp.persistent_server_check_time = 30;
  rp.persistent_server_timeout = 300;
  rp.proxy_ssl_ind = -1;
  rp.http_inbuf_size = 16384;
  rp.access_ind = -1;
  rp.authent_ind = -1;
  rp.connect_timeout = 5;
  rp.connect_retry_count = 3;
  rp.min_persistent_server_connections = 10;
  for (int &h : rp.headers_ind) h = -1;
  for (int &l : rp.log_ind) l = -1;
  rp.errlog_ind = -1;
  rp.websocket_error_service_server_no = -1;
  return &rp;
}

void apigw_route_discard(reverse_proxy_info_t *rp) {
  if (apigw_route_is(rp) && route_of(rp)->refs == 0) delete route_of(rp);
}

void apigw_route_drop(int slot) {
  if (slot < 0 || static_cast<size_t>(slot) >= held.size() || held[static_cast<size_t>(slot)] == nullptr) return;
  apigw_route *r = route_of(held[static_cast<size_t>(slot)]);
  held[static_cast<size_t>(slot)] = nullptr;
  if (--r->refs <= 0) delete r;
}

void apigw_route_hold(int slot, const reverse_proxy_info_t *rp) {
  if (slot < 0) return;
  if (static_cast<size_t>(slot) < held.size() && held[static_cast<size_t>(slot)] == rp) return;
  apigw_route_drop(slot);
  if (!apigw_route_is(rp)) return;
  if (held.size() <= static_cast<size_t>(slot)) held.resize(static_cast<size_t>(slot) + 1, nullptr);
  held[static_cast<size_t>(slot)] = rp;
  route_of(rp)->refs++;
}
