// The gateway's pure decisions: the allow and deny lists of a raw connection, the ACCESS order
// over both, and the PROXY line that opens the upstream stream; and a client's start on a real
// slot when its records cannot be made.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "kiv/core/kiv_tables_fixture.h"
#include "ovconfig_map.h"
#include "ovhttp_access.h"
#include "tcpgw/kiv_tcpgw.h"
#include "test_alloc_refusal.h"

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

// A loopback listener standing in for a back end: it is never served, only asked whether a
// connection reached it.
struct Backend {
  int fd = -1;
  ov_sockaddr_t sa{};
  Backend() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0 ||
        ov_sockaddr_info_get_numeric(&sa, "127.0.0.1", AF_INET, ntohs(sin.sin_port)) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~Backend() {
    if (fd >= 0) close(fd);
  }
  // A connection that reached the listener, -1 when none did.
  int take() {
    for (int waited = 0; waited < 200; ++waited) {
      const int a = accept(fd, nullptr, nullptr);
      if (a >= 0) return a;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      usleep(1000);
    }
    return -1;
  }
};

class TcpgwStart : public kivtest::Tables {
 protected:
  void SetUp() override {
    Tables::SetUp();
    ASSERT_GE(backend.fd, 0);
    info = std::make_unique<tcpgw_info_t>();
    std::memset(info.get(), 0, sizeof(tcpgw_info_t));
    std::snprintf(info->name, sizeof info->name, "gw");
    info->access_ind = -1;
    info->ssl_ind = -1;
    info->timeout = 30;
    info->connect_timeout = 5;
    info->server_sa[0] = backend.sa;
    img.sys->tcpgw_count = 1;
    img.node->tcpgw_ind[0] = 0;
    img.node->tcpgw_ind[1] = -1;
    _shmc.tcpgw = info.get();
    ASSERT_EQ(init_cli(kSlots), 1);
  }
  void TearDown() override {
    free_tcpgw_tables();
    ovtest::refuse_allocs(0);
    Tables::TearDown();
  }
  static constexpr int kSlots = 4;
  Backend backend;
  std::unique_ptr<tcpgw_info_t> info;
};

// A gateway client whose records cannot be made is closed at once, without a byte, and takes
// nothing with it: not its own gateway record, not an upstream whose record failed (which goes
// alone, its back end seeing the close), no slot left open. The leak check of the sanitized build
// sees a record made and not freed on the way out.
TEST_F(TcpgwStart, ClientWithoutMemoryForItsRecordsIsClosed) {
  if (!kivtest::refuse_rare_makes(0) || !ovtest::refuse_allocs(0)) GTEST_SKIP() << "the release build has no allocation seam";
  struct Row {
    const char *what;
    bool client_record_first;  // the client's rare record exists before the start
    void (*refuse)();
    int (*left)();
    bool backend_tried;
  } rows[] = {
      {"the client's gateway record", false, [] { ovtest::refuse_allocs(1); },
       [] { return ovtest::alloc_refusals_left(); }, false},
      {"the client's rare record", false, [] { kivtest::refuse_rare_makes(1); },
       [] { return kivtest::rare_refusals_left(); }, false},
      {"the upstream's rare record", true, [] { kivtest::refuse_rare_makes(1); },
       [] { return kivtest::rare_refusals_left(); }, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    ovtest::TcpPair pair;
    const int i = cli_add_for_cli(1, pair.give(), CLIENT_TCPGW, ST_READY, nullptr);
    ASSERT_GE(i, 0);
    cli_t *c = &cli[i];
    c->clitype = CLITYPE_TCPGW;
    ASSERT_EQ(_init_tcpgw(), 1);
    info->listen[0] = *c->local_sa;
    if (row.client_record_first) {
      ASSERT_TRUE(kiv_rare_set(c, &cli_rare_s::idle_limit, 1));
    }
    row.refuse();
    const int r = _cli_add_for_tcpgw_svr(c);
    const int left = row.left();
    kivtest::refuse_rare_makes(0);
    ovtest::refuse_allocs(0);
    EXPECT_EQ(left, 0) << "the record was never asked for";
    EXPECT_EQ(r, -1);
    EXPECT_EQ(c->fd, -1) << "the client stayed open";
    bool eof = false;
    EXPECT_EQ(kivtest::drain(pair.b, &eof), "");
    EXPECT_TRUE(eof);
    const int up = backend.take();
    EXPECT_EQ(up >= 0, row.backend_tried);
    if (up >= 0) {
      bool up_eof = false;
      EXPECT_EQ(kivtest::drain(up, &up_eof), "") << "the upstream was sent bytes";
      EXPECT_TRUE(up_eof) << "the upstream whose record failed stayed open";
      close(up);
    }
    for (int k = 0; k < kSlots; ++k) {
      EXPECT_LT(cli[k].fd, 0) << "slot " << k << " left open";
      EXPECT_EQ(cli[k].rare, nullptr) << "slot " << k << " kept a rare record";
    }
    free_tcpgw_tables();
    info->listen[0] = ov_sockaddr_t{};
  }
}

}  // namespace
