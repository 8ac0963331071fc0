// Which route a request path belongs to: groups first, then single servers, each limited to its
// virtual hosts, its path prefix (a whole segment) and its optional pattern.
#include <strings.h>

#include <cstring>

#include "cqp/kiv_cqp.h"
#include "http_hdr.h"
#include "ovhttp_map.h"
#include "ovhttp_packet.h"
#include "ovreply.h"
#include "route/kiv_route_hooks.h"
#include "rproxy/kiv_rproxy.h"

extern pcre2_code **rpg_regexps;
extern pcre2_code **rproxy_regexps;

namespace {

template <typename Rec>
bool vhost_allowed(const Rec &r, int vhosti) {
  if (r.vhost_count <= 0) return true;
  if (vhosti < 0) return false;
  for (int k = 0; k < r.vhost_count && k < 64; k++)
    if (r.vhostno[k] == vhosti) return true;
  return false;
}

template <typename Rec>
bool route_fits(const Rec &r, const pcre2_code *re, const char *path, int vhosti) {
  if (!vhost_allowed(r, vhosti) || !rproxy_prefix_fits(r.path_prefix, path)) return false;
  if (re == nullptr) return true;
  const bool found = _ovregex_match(re, path, std::strlen(path)) == 1;
  return r.regexp[0] == '!' ? !found : found;
}

// 1, or -1 (500 set) when the client's proxy record could not be made: the request is then
// refused, never served by a section the route was meant to hide.
kiv_claim claim(cli_t *c, const reverse_proxy_info_t *rp, const reverse_proxy_group_info_t *g) {
  cli_rproxy_s *r = kiv_rproxy_take(c);
  if (r == nullptr) {
    kivc_http_error(c, 500, "[ERR-00006] Malloc failed. {size=%d}", static_cast<int>(sizeof(cli_rproxy_s)));
    return kiv_claim::failed;
  }
  r->type = RPROXY_CLIENT;
  r->ctx = nullptr;
  r->rp_shminfo = rp;
  r->rpg_shminfo = g;
  return kiv_claim::taken;
}

bool unsafe_escape(const char *p) {
  // %2e and %2f would be a '.' or '/' to the back end but not to our matcher; %00 ends a
  // string early in many back ends.
  return p[0] == '%' && ((p[1] == '2' && (p[2] == 'e' || p[2] == 'E' || p[2] == 'f' || p[2] == 'F')) ||
                         (p[1] == '0' && p[2] == '0'));
}

}  // namespace

bool rproxy_prefix_fits(const char *prefix, const char *path) {
  const size_t n = std::strlen(prefix);
  if (n == 0 || std::strncmp(prefix, path, n) != 0) return false;
  return prefix[n - 1] == '/' || path[n] == '/' || path[n] == '\0';
}

int rproxy_raw_path_unsafe(const char *rqline) {
  const char *p = std::strchr(rqline, ' ');
  if (p == nullptr) return 0;
  // Only the path: up to the query or the protocol. One pass, as every proxied request takes it.
  auto path_end = [](char ch) { return ch == '\0' || ch == '?' || ch == ' ' || ch == '\r' || ch == '\n'; };
  auto segment_end = [&](char ch) { return ch == '/' || path_end(ch); };
  for (const char *q = p + 1; !path_end(*q); q++) {
    // The escape's two digits are no path end: the check reads within the path.
    if (*q == '%' && unsafe_escape(q)) return 1;
    if (*q != '/' || q[1] != '.') continue;
    // A segment "." or "..".
    if (segment_end(q[2]) || (q[2] == '.' && segment_end(q[3]))) return 1;
  }
  return 0;
}

kiv_claim rproxy_match_pathprefix(cli_t *c, header_t *hp, int vhosti) {
  const http_hdr *rq = reinterpret_cast<const http_hdr *>(hp + 1);
  const char *path = kivp_str_at(hp, rq->uri[KIVP_URI_PATH]);
  if (path == nullptr) return kiv_claim::not_mine;
  // Routes that back ends registered over CQP come before the configured ones.
  if (const reverse_proxy_info_t *d = dy_rpinfo_choose(path, kivp_str_at(hp, rq->uri[KIVP_URI_QUERY])))
    return claim(c, d, nullptr);
  const int G = rpg_count();
  for (int i = 0; i < G; i++) {
    const reverse_proxy_group_info_t &g = _shmc.reverse_proxy_group[i];
    if (g.rproxy_entries <= 0) continue;
    if (!route_fits(g, rpg_regexps != nullptr ? rpg_regexps[i] : nullptr, path, vhosti)) continue;
    return claim(c, nullptr, &g);
  }
  const int P = rproxy_count();
  for (int i = 0; i < P; i++) {
    const reverse_proxy_info_t &r = _shmc.reverse_proxy[i];
    if (!route_fits(r, rproxy_regexps != nullptr ? rproxy_regexps[i] : nullptr, path, vhosti)) continue;
    return claim(c, &r, nullptr);
  }
  return kiv_claim::not_mine;
}
