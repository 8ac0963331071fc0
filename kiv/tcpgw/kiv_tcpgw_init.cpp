// The gateway tables built at start-up, the gateway a client reached, its ACCESS rules, and the
// PROXY protocol line that introduces a client to its back end.
#include <cstdio>
#include <cstring>

#include "ovconfig_node.h"
#include "ovhttp_access.h"
#include "ovlog.h"
#include "ovmem.h"
#include "tcpgw/kiv_tcpgw.h"

tcpgw_svr_t *tcpgw_svr = nullptr;
int tcpgw_svr_count = 0;
time_t _tcpgw_expire_time = 0;

namespace {

constexpr int ALLOWDENY_MAX = 256;

int sa_list_len(const ov_sockaddr_t *list) {
  int n = 0;
  while (n < OVSHM_TCPGW_ENTRIES && list[n].port > 0) n++;
  return n;
}

int config_count() { return _shmc.sysinfo != nullptr ? _shmc.sysinfo->tcpgw_count : 0; }

const tcpgw_info_t *config_of(int ind) {
  if (_shmc.tcpgw == nullptr || ind < 0 || ind >= config_count()) return nullptr;
  return &_shmc.tcpgw[ind];
}

// This handler's statistics slice: one tcpgw_stat_t per configured gateway.
tcpgw_stat_t *stat_slice() {
  if (_shms.tcpgw == nullptr) return nullptr;
  return _shms.tcpgw + static_cast<size_t>(config_count()) * my_kivi;
}

void *alloc_zeroed(size_t size, const char *purpose) {
  void *p = OVMEM_ALLOC(size, purpose, OVMEM_CLIENT);
  if (p == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(size), OVLOG_POS);
    return nullptr;
  }
  std::memset(p, 0, size);
  return p;
}

// The numeric text of an address; records filled by getsockname carry none.
const char *addr_text(const ov_sockaddr_t *sa, ov_sockaddr_t *copy) {
  if (sa->addrstr[0] != '\0') return sa->addrstr;
  *copy = *sa;
  return ov_sockaddr_resolve_addrstr(copy) != nullptr ? copy->addrstr : "";
}

}  // namespace

int _init_tcpgw() {
  tcpgw_svr = nullptr;
  tcpgw_svr_count = 0;
  _tcpgw_expire_time = 0;
  if (tcpgw_stat_t *slice = stat_slice()) {
    for (int g = 0; g < config_count(); g++)
      for (tcpgw_array_t &a : slice[g].arr) {
        a = tcpgw_array_t{};
        a.no = -1;
      }
  }
  const node_info_t *n = _shmc.node;
  if (n == nullptr) return 0;
  int count = 0;
  while (count < OV_TCPGW_IND_MAX && n->tcpgw_ind[count] >= 0) count++;
  if (count == 0) return 0;
  tcpgw_svr = static_cast<tcpgw_svr_t *>(alloc_zeroed(sizeof(tcpgw_svr_t) * count, "tcpgw_svr"));
  if (tcpgw_svr == nullptr) return -1;
  for (int k = 0; k < count; k++) {
    const int ind = n->tcpgw_ind[k];
    const tcpgw_info_t *info = config_of(ind);
    tcpgw_svr_t &g = tcpgw_svr[tcpgw_svr_count++];
    g.tcpgw_ind = ind;
    g.tcpgw = info;
    g.prev_sched_spri = -1;
    if (info == nullptr) continue;
    g.stat = stat_slice() != nullptr ? &stat_slice()[ind] : nullptr;
    g.spr_count = sa_list_len(info->server_sa);
    if (g.spr_count == 0) continue;
    g.tcpgw_spr = static_cast<tcpgw_spr_t *>(alloc_zeroed(sizeof(tcpgw_spr_t) * g.spr_count, "tcpgw_spr"));
    if (g.tcpgw_spr == nullptr) {
      free_tcpgw_tables();
      return -1;
    }
    for (int s = 0; s < g.spr_count; s++) {
      tcpgw_spr_t &p = g.tcpgw_spr[s];
      p.no = s;
      p.status = TCPGW_SPR_UP;
      p.etime = 0;
      p.alive_fd = -1;
      p.ev = nullptr;
      p.server_sa = info->server_sa[s];
      p.tcpgw_svr = &g;
      p.next = &g.tcpgw_spr[(s + 1) % g.spr_count];
      if (g.stat != nullptr) g.stat->arr[s].no = s;
    }
  }
  return tcpgw_svr_count;
}

void free_tcpgw_tables() {
  for (int k = 0; k < tcpgw_svr_count; k++)
    if (tcpgw_svr[k].tcpgw_spr != nullptr) OVMEM_FREE(tcpgw_svr[k].tcpgw_spr);
  if (tcpgw_svr != nullptr) OVMEM_FREE(tcpgw_svr);
  tcpgw_svr = nullptr;
  tcpgw_svr_count = 0;
}

int get_tcpgw_ind(const cli_t *c) {
  for (int k = 0; k < tcpgw_svr_count; k++) {
    const tcpgw_info_t *info = tcpgw_svr[k].tcpgw;
    if (info == nullptr) continue;
    for (int i = 0; i < OVSHM_TCPGW_ENTRIES && info->listen[i].port > 0; i++) {
      const ov_sockaddr_t &l = info->listen[i];
      if (l.port != c->local_sa->port) continue;
      if (l.family == 0 || ov_sockaddr_equal(&l, c->local_sa)) return tcpgw_svr[k].tcpgw_ind;
    }
  }
  return -1;
}

int tg_find_allowdeny(const ov_sockaddr_t *addr, const allowdeny_s *list) {
  for (int i = 0; i < ALLOWDENY_MAX; i++) {
    switch (list[i].type) {
      case T_NUL: return 0;
      case T_ALL: return 1;
      case T_IP:
        if (ov_ipsubnet_test(&list[i].ipsub, addr) == 1) return 1;
        break;
      default: break;  // host names, environment and failed rules never match a raw connection
    }
  }
  return 0;
}

int tcpgw_access_allowed(int access_ind, const ov_sockaddr_t *addr) {
  const int count = _shmc.sysinfo != nullptr ? _shmc.sysinfo->access_count : 0;
  if (access_ind < 0 || access_ind >= count || _shmc.access == nullptr) return 1;
  const access_info_t &a = _shmc.access[access_ind];
  const int allowed = tg_find_allowdeny(addr, a.allow);
  const int denied = tg_find_allowdeny(addr, a.deny);
  // Deny,Allow lets in whom Allow names even when Deny names him too; every other order wants
  // the address in Allow and not in Deny.
  if (a.order == OV_ORDER_DENY_ALLOW) return denied && !allowed ? 0 : 1;
  return allowed && !denied ? 1 : 0;
}

int tcpgw_proxy_line(char *out, int room, const ov_sockaddr_t *remote, const ov_sockaddr_t *local) {
  ov_sockaddr_t r, l;
  const char *rtext = addr_text(remote, &r);
  const char *ltext = addr_text(local, &l);
  // An IPv4 client reached over an IPv6 socket reads as its IPv4 text: the text decides.
  const char *proto = std::strchr(rtext, ':') != nullptr ? "TCP6" : "TCP4";
  const int n = std::snprintf(out, static_cast<size_t>(room), "PROXY %s %s %s %i %i\r\n", proto, rtext, ltext,
                              remote->port, local->port);
  return n > 0 && n < room ? n : -1;
}
