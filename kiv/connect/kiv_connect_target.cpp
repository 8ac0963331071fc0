// Where a tunnel may go. A CONNECT relay reaches whatever the handler can reach, so the targets
// are narrowed: only the ports of a fixed list, and never a listening point of the node itself
// (a tunnel into its own ports would let a client pass the checks a direct connection meets, and
// could loop requests through the node).
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

#include "connect/kiv_connect.h"
#include "ovnet.h"

namespace {

// TLS only: the tunnel is how a client reaches an https origin through a proxy. There is no
// setting that widens it.
constexpr int kAllowedPorts[] = {443};

bool same_ip(const ov_sockaddr_t &a, const sockaddr *sa) {
  if (sa == nullptr) return false;
  ov_sockaddr_t b{};
  if (sa->sa_family == AF_INET) {
    b.family = AF_INET;
    std::memcpy(&b.sa.sin, sa, sizeof b.sa.sin);
  } else if (sa->sa_family == AF_INET6) {
    b.family = AF_INET6;
    std::memcpy(&b.sa.sin6, sa, sizeof b.sa.sin6);
  } else {
    return false;
  }
  return ov_sockaddr_equal(&a, &b) != 0;
}

// Ports the node's own processes listen on, on every address.
bool is_node_service_port(int port) {
  const node_info_t *n = _shmc.node;
  if (n == nullptr) return false;
  if (port == n->nodeport || port == n->racport || port == n->proxy_port) return true;
  if (n->ipc_base_port > 0)
    for (int k = 0; port_to_pipe[k].name != nullptr; k++)
      if (port == n->ipc_base_port + port_to_pipe[k].offset) return true;
  return false;
}

}  // namespace

int kiv_connect_port_allowed(int port) {
  for (const int p : kAllowedPorts)
    if (p == port) return 1;
  return 0;
}

int kiv_connect_listens_on(const ov_sockaddr_t &target, bool target_local, const ov_sockaddr_t *listen, int count) {
  for (int k = 0; k < count && listen[k].port >= 1; k++) {
    const ov_sockaddr_t &l = listen[k];
    if (l.port != target.port) continue;
    const bool wildcard = l.family == 0 || ov_sockaddr_is_unspecified(&l) != 0;
    if (wildcard ? target_local : ov_sockaddr_equal(&l, &target) != 0) return 1;
  }
  return 0;
}

int kiv_connect_address_is_local(const ov_sockaddr_t &target) {
  if (ov_sockaddr_is_unspecified(&target) != 0 || ov_sockaddr_is_loopback(&target) != 0) return 1;
  // All of 127/8 reaches this host, though the interface lists only 127.0.0.1.
  if (target.family == AF_INET && (ntohl(target.sa.sin.sin_addr.s_addr) >> 24) == 127) return 1;
  if (target.family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&target.sa.sin6.sin6_addr) &&
      target.sa.sin6.sin6_addr.s6_addr[12] == 127)
    return 1;
  ifaddrs *list = nullptr;
  // Without the interface list every address counts as local: refusing is the safe answer.
  if (getifaddrs(&list) != 0) return 1;
  int local = 0;
  for (const ifaddrs *i = list; i != nullptr && local == 0; i = i->ifa_next)
    if (same_ip(target, i->ifa_addr)) local = 1;
  freeifaddrs(list);
  return local;
}

int kiv_connect_target_is_own(const ov_sockaddr_t &target) {
  const node_info_t *n = _shmc.node;
  if (n == nullptr) return 0;
  const bool local = kiv_connect_address_is_local(target) != 0;
  if (local && is_node_service_port(target.port)) return 1;
  if (kiv_connect_listens_on(target, local, n->listen, 100)) return 1;
  if (_shmc.vhost != nullptr)
    for (int v = 0; v < n->vhost_count; v++)
      if (kiv_connect_listens_on(target, local, _shmc.vhost[v].listen, 100)) return 1;
  return 0;
}
