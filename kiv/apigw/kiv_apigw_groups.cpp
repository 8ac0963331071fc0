// API-gateway server groups: the map of the groups that rerouting replies named, and the choice
// of the server of a group that serves a request, turned into the server record the reverse
// proxy connects to.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "apigw/kiv_apigw.h"
#include "hostroute/kiv_hostroute.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovreply.h"
#include "ovsockaddr.h"

namespace {

using svg_bucket = apigw_bucket<apigw_svg_elem_s>;

svg_bucket *groups = nullptr;

svg_bucket &bucket_of(const char *name) {
  return groups[addr_hash(name, static_cast<int>(std::strlen(name))) & HOST_ROUTING_MASK];
}

apigw_svg_elem_s *find(const char *name) {
  if (groups == nullptr || name == nullptr) return nullptr;
  for (apigw_svg_elem_s *e = bucket_of(name).e_head; e != nullptr; e = e->e_next)
    if (std::strcmp(e->svgname, name) == 0) return e;
  return nullptr;
}

const apigw_info_t *apigw_conf() {
  return _shmc.sysinfo != nullptr && _shmc.sysinfo->apigw_count > 0 ? _shmc.apigw : nullptr;
}

void copy_headers(int32_t (&to)[16]) {
  const apigw_info_t *a = apigw_conf();
  for (int k = 0; k < 16; k++) to[k] = a != nullptr ? a->headers_ind[k] : -1;
}

// The group route record of a run-time group: no members of the configuration, no backup, no
// access or authentication sections of its own.
void init_group_record(reverse_proxy_group_info_t *g, const char *name, const char *servers) {
  std::memset(g, 0, sizeof *g);
  g->no = APIGW_ROUTE_NO;
  std::snprintf(g->name, sizeof g->name, "%s", name);
  g->rewrite_html_max_size = 10240;
  for (int &m : g->rproxy_no) m = -1;
  g->lb_backup_rproxy_no = -1;
  g->failback_check_time = 60;
  g->access_ind = -1;
  g->authent_ind = -1;
  copy_headers(g->headers_ind);
  g->rproxy_entries = apigw_count_entries(servers);
}

// The group's server list becomes servers (taken over; null: none); the list before goes.
void set_servers(apigw_svg_elem_s *e, char *servers) {
  if (e->servers != nullptr) OVMEM_FREE(e->servers);
  e->servers = servers;
}

}  // namespace

void *apigw_map_alloc(size_t bucket_size, const char *purpose) {
  const size_t size = bucket_size * HOST_ROUTING_BUCKETS;
  void *map = OVMEM_ALLOC(size, purpose, OVMEM_PROXY);
  if (map == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(size), OVLOG_POS);
    return nullptr;
  }
  std::memset(map, 0, size);
  return map;
}

int apigw_svg_init() {
  addr_hash_mask = HOST_ROUTING_MASK;
  if (apigw_conf() == nullptr) return -1;
  if (groups == nullptr) groups = apigw_map_new<apigw_svg_elem_s>("apigw groups");
  if (groups == nullptr) return -1;
  return 1;
}

void apigw_svg_fini() {
  if (groups == nullptr) return;
  for (int i = 0; i < HOST_ROUTING_BUCKETS; i++) {
    for (apigw_svg_elem_s *e = groups[i].e_head; e != nullptr;) {
      apigw_svg_elem_s *next = e->e_next;
      set_servers(e, nullptr);
      OVMEM_FREE(e);
      e = next;
    }
  }
  OVMEM_FREE(groups);
  groups = nullptr;
}

int apigw_count_entries(const char *servers) {
  int n = 1;
  for (const char *p = servers; p != nullptr && *p != '\0'; p++)
    if (*p == ',') n++;
  return n;
}

apigw_svg_elem_s *apigw_svg_get(const char *name, char *servers) {
  apigw_svg_elem_s *e = find(name);
  if (e == nullptr || servers == nullptr) return e;
  // A group found takes the list over; not found, it stays with the caller.
  ov_owned<char> list = ov_own(servers);
  if (e->servers != nullptr && std::strcmp(e->servers, servers) == 0) return e;
  // The list follows the latest reply; the cursor stays where it was.
  set_servers(e, list.release());
  e->rpginfo->rproxy_entries = apigw_count_entries(servers);
  return e;
}

apigw_svg_elem_s *apigw_svg_add(const char *name, char *servers) {
  if (groups == nullptr || name == nullptr || std::strlen(name) > APIGW_NAME_MAX) return nullptr;
  // The group and its route record are one block: the group's release lets go of both.
  static_assert(sizeof(apigw_svg_elem_s) % alignof(reverse_proxy_group_info_t) == 0,
                "the route record follows the group aligned");
  const size_t size = sizeof(apigw_svg_elem_s) + sizeof(reverse_proxy_group_info_t);
  auto *e = static_cast<apigw_svg_elem_s *>(OVMEM_ALLOC(size, "apigw group elem", OVMEM_PROXY));
  if (e == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(size), OVLOG_POS);
    return nullptr;
  }
  auto *g = reinterpret_cast<reverse_proxy_group_info_t *>(e + 1);
  init_group_record(g, name, servers);
  std::memset(e, 0, sizeof *e);
  std::snprintf(e->svgname, sizeof e->svgname, "%s", name);
  e->servers = servers;
  e->rpginfo = g;
  e->prev_sched_index = -1;
  svg_bucket &b = bucket_of(name);
  e->e_next = b.e_head;
  if (b.e_head != nullptr) b.e_head->e_prev = e;
  b.e_head = e;
  b.count++;
  return e;
}

bool apigw_next_entry(const char *servers, int entries, int cursor, int *index, std::string *entry) {
  const int at = cursor < 0 || cursor + 1 >= entries ? 0 : cursor + 1;
  *index = at;
  const char *p = servers != nullptr ? servers : "";
  for (int k = 0; k < at && p != nullptr; k++) {
    p = std::strchr(p, ',');
    if (p != nullptr) p++;
  }
  if (p == nullptr) p = "";
  const char *end = std::strchr(p, ',');
  const size_t len = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
  // A longer entry cut to fit would name another server.
  entry->assign(p, std::min<size_t>(len, APIGW_ENTRY_MAX));
  return len <= APIGW_ENTRY_MAX;
}

std::string apigw_entry_address(const std::string &entry, bool *tls) {
  const size_t plain = entry.find("http://"), secure = entry.find("https://");
  *tls = secure != std::string::npos && (plain == std::string::npos || secure < plain);
  std::string addr = entry;
  if (*tls) addr = entry.substr(secure + 8);
  else if (plain != std::string::npos) addr = entry.substr(plain + 7);
  // A bracketed IPv6 address holds ':' of its own; the port follows the ']'.
  const size_t close = addr.empty() || addr[0] != '[' ? 0 : addr.find(']');
  if (close == std::string::npos || addr.find(':', close) == std::string::npos) addr += *tls ? ":443" : ":80";
  return addr;
}

const reverse_proxy_info_t *make_new_rproxy_info(cli_t *c, const reverse_proxy_group_info_t *g) {
  apigw_svg_elem_s *e = g != nullptr ? find(g->name) : nullptr;
  if (e == nullptr) {
    kivc_set_errmsg(c, _make_errmsg("[ERR-05105] SVRGROUP for APIGW is not found."));
    return nullptr;
  }
  // A retry moves on from the server that failed this request; the group's cursor stays for the
  // other requests.
  cli_rproxy_s *r = kiv_rproxy_take(c);
  if (r == nullptr) {
    kivc_set_errmsg(c, _make_errmsg("[ERR-05104] Malloc failed for APIGW."));
    return nullptr;
  }
  cli_rproxy_s &cr = *r;
  const bool retry = cr.rproxy_old_index >= 0;
  int index = 0;
  std::string entry;
  const bool fits = apigw_next_entry(e->servers, e->rpginfo->rproxy_entries, retry ? cr.rproxy_old_index : e->prev_sched_index,
                                     &index, &entry);
  if (!retry) e->prev_sched_index = index;
  cr.rproxy_old_index = index;
  bool tls = false;
  const std::string addr = apigw_entry_address(entry, &tls);
  char host[96];
  int port = -1;
  const int family = fits ? ov_parse_addr_port(host, nullptr, &port, addr.c_str()) : -1;
  if (family < 0 || port < 1 || port > 65535) {
    kivc_set_errmsg(c, _make_errmsg("[ERR-05101] Routing info(address) Error. {%s}", entry.c_str()));
    return nullptr;
  }
  // Every attempt gets a record of its own: a retry onto a plain entry must not keep the TLS of
  // the entry that failed, and a pooled connection may still hold the record of the last one.
  reverse_proxy_info_t *rp = apigw_route_new();
  if (rp == nullptr) {
    kivc_set_errmsg(c, _make_errmsg("[ERR-05104] Malloc failed for APIGW."));
    return nullptr;
  }
  std::snprintf(rp->name, sizeof rp->name, "%.*s", static_cast<int>(APIGW_NAME_MAX), kiv_cli_context_path(c));
  copy_headers(rp->headers_ind);
  const apigw_info_t *a = apigw_conf();
  if (tls && a != nullptr && a->proxy_ssl_ind >= 0) {
    rp->proxy_sslflag = 1;
    rp->proxy_ssl_ind = a->proxy_ssl_ind;
  }
  const bool any = std::strcmp(host, "*") == 0;
  if (ov_sockaddr_info_get(&rp->server_sa, any ? nullptr : host, family, port) < 0) {
    apigw_route_discard(rp);
    apigw_route_drop(c->no);
    cr.rp_shminfo = nullptr;
    kivc_set_errmsg(c, _make_errmsg("[ERR-05106] Failed to get server(socket) address info."));
    return nullptr;
  }
  apigw_route_hold(c->no, rp);
  cr.rp_shminfo = rp;
  return rp;
}
