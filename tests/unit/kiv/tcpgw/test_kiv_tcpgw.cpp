// The gateway's pure decisions: the allow and deny lists of a raw connection, the ACCESS order
// over both, and the PROXY line that opens the upstream stream.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ovconfig_map.h"
#include "ovhttp_access.h"
#include "tcpgw/kiv_tcpgw.h"

namespace {

ov_sockaddr_t addr(const char *text, int port) {
  ov_sockaddr_t sa{};
  EXPECT_EQ(ov_sockaddr_info_get_numeric(&sa, text, 0, port), 0) << text;
  return sa;
}

allowdeny_s ip_rule(const char *net, const char *mask) {
  allowdeny_s r{};
  r.type = T_IP;
  EXPECT_EQ(ov_ipsubnet_create(&r.ipsub, net, mask), 0) << net;
  return r;
}

allowdeny_s kind_rule(allowdeny_type t) {
  allowdeny_s r{};
  r.type = t;
  return r;
}

TEST(TcpgwAllowDeny, ListEntriesByKind) {
  static allowdeny_s list[256];
  const ov_sockaddr_t lan = addr("10.1.2.3", 0), other = addr("192.0.2.9", 0);
  struct Row {
    const char *what;
    std::initializer_list<allowdeny_s> rules;
    const ov_sockaddr_t *client;
    int in_list;
  };
  const Row rows[] = {
      {"empty list", {}, &lan, 0},
      {"subnet holds the address", {ip_rule("10.0.0.0", "8")}, &lan, 1},
      {"subnet misses the address", {ip_rule("10.0.0.0", "8")}, &other, 0},
      {"all", {kind_rule(T_ALL)}, &other, 1},
      {"host names never match, the list goes on", {kind_rule(T_HOST), ip_rule("192.0.2.0", "24")}, &other, 1},
      {"environment and failed rules never match", {kind_rule(T_ENV), kind_rule(T_FAIL)}, &lan, 0},
      {"the list ends at the first unused entry", {kind_rule(T_NUL), kind_rule(T_ALL)}, &lan, 0},
  };
  for (const Row &r : rows) {
    std::memset(list, 0, sizeof list);
    int i = 0;
    for (const allowdeny_s &rule : r.rules) list[i++] = rule;
    EXPECT_EQ(tg_find_allowdeny(r.client, list), r.in_list) << r.what;
  }
  // A full list of 256 non-matching rules ends there: nothing behind it is read.
  for (allowdeny_s &e : list) e = kind_rule(T_HOST);
  EXPECT_EQ(tg_find_allowdeny(&lan, list), 0) << "256 entries without a match";
}

TEST(TcpgwAccess, OrderDecidesWhenBothListsHoldTheClient) {
  static access_info_t acc[1];
  static system_info_t sys;
  shm_config_t saved = _shmc;
  _shmc.access = acc;
  _shmc.sysinfo = &sys;
  sys.access_count = 1;
  const ov_sockaddr_t lan = addr("10.0.0.5", 0), other = addr("192.0.2.9", 0);
  struct Row {
    const char *what;
    int order;
    bool allow_lan, deny_lan;
    const ov_sockaddr_t *client;
    int allowed;
  };
  const Row rows[] = {
      {"deny,allow: in both lists", OV_ORDER_DENY_ALLOW, true, true, &lan, 1},
      {"deny,allow: only denied", OV_ORDER_DENY_ALLOW, false, true, &lan, 0},
      {"deny,allow: in neither list", OV_ORDER_DENY_ALLOW, true, true, &other, 1},
      {"allow,deny: in both lists", OV_ORDER_ALLOW_DENY, true, true, &lan, 0},
      {"allow,deny: only allowed", OV_ORDER_ALLOW_DENY, true, false, &lan, 1},
      {"allow,deny: in neither list", OV_ORDER_ALLOW_DENY, true, false, &other, 0},
      {"mutual-failure: in both lists", OV_ORDER_MUTUAL_FAILURE, true, true, &lan, 0},
  };
  for (const Row &r : rows) {
    std::memset(static_cast<void *>(acc), 0, sizeof acc);
    acc[0].order = r.order;
    if (r.allow_lan) acc[0].allow[0] = ip_rule("10.0.0.0", "8");
    if (r.deny_lan) acc[0].deny[0] = ip_rule("10.0.0.0", "8");
    EXPECT_EQ(tcpgw_access_allowed(0, r.client), r.allowed) << r.what;
  }
  EXPECT_EQ(tcpgw_access_allowed(-1, &other), 1) << "no AccessName: everyone";
  EXPECT_EQ(tcpgw_access_allowed(1, &other), 1) << "an index past the sections: no rules";
  _shmc = saved;
}

TEST(TcpgwProxyLine, ClientAndGatewayAddresses) {
  struct Row {
    const char *what;
    ov_sockaddr_t remote, local;
    const char *line;
  };
  ov_sockaddr_t local_no_text = addr("10.0.0.1", 8080);
  local_no_text.addrstr[0] = '\0';  // as getsockname leaves it
  const Row rows[] = {
      {"IPv4", addr("10.0.0.5", 40000), addr("10.0.0.1", 8080), "PROXY TCP4 10.0.0.5 10.0.0.1 40000 8080\r\n"},
      {"IPv6", addr("2001:db8::5", 40000), addr("2001:db8::1", 443), "PROXY TCP6 2001:db8::5 2001:db8::1 40000 443\r\n"},
      {"local address without text", addr("10.0.0.5", 1), local_no_text, "PROXY TCP4 10.0.0.5 10.0.0.1 1 8080\r\n"},
  };
  for (const Row &r : rows) {
    char out[256];
    const int n = tcpgw_proxy_line(out, sizeof out, &r.remote, &r.local);
    EXPECT_EQ(std::string(out, n > 0 ? n : 0), r.line) << r.what;
  }
  char tiny[16];
  const ov_sockaddr_t a = addr("10.0.0.5", 40000), b = addr("10.0.0.1", 8080);
  EXPECT_EQ(tcpgw_proxy_line(tiny, sizeof tiny, &a, &b), -1) << "a line that does not fit is refused";
}

}  // namespace
