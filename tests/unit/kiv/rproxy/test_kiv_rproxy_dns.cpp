// The new address of a TTLResolveDNS route goes to the manager for the other handlers: the row
// takes it at once, and the message is the manager link's whether the link could take it or not.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "kiv.h"
#include "ovmem.h"
#include "rproxy/kiv_rproxy_int.h"
#include "test_ovipc_util.h"

namespace {

class KivRproxyDnsResult : public ::testing::Test {
 protected:
  std::unique_ptr<system_info_t> sys = std::make_unique<system_info_t>();
  std::unique_ptr<node_info_t> node = std::make_unique<node_info_t>();
  reverse_proxy_info_t route{};
  rproxy_stat_t row{};
  tproc_t link{};
  ov_sockaddr_t fresh{};

  void SetUp() override {
    debug_memory = 1;
    ASSERT_EQ(ovmem_init(), 0);
    std::memset(sys.get(), 0, sizeof(system_info_t));
    std::memset(node.get(), 0, sizeof(node_info_t));
    sys->reverse_proxy_count = 1;
    node->kiv = 2;  // another handler must learn the address
    _shmc = shm_config_t{};
    _shmc.sysinfo = sys.get();
    _shmc.node = node.get();
    _shmc.reverse_proxy = &route;
    _shms_rproxy = &row;
    row.server_sa.family = AF_INET;
    row.server_sa.port = 8080;
    std::snprintf(row.server_sa.addrstr, sizeof row.server_sa.addrstr, "192.0.2.1");
    fresh = row.server_sa;
    std::snprintf(fresh.addrstr, sizeof fresh.addrstr, "192.0.2.2");
    fresh.sa.sin.sin_family = AF_INET;
    fresh.sa.sin.sin_port = htons(8080);
    inet_pton(AF_INET, "192.0.2.2", &fresh.sa.sin.sin_addr);
    link.fd = -1;
    mox_tprocp = &link;
  }
  void TearDown() override {
    mox_tprocp = nullptr;
    _shms_rproxy = nullptr;
    _shmc = shm_config_t{};
    EXPECT_EQ(ovmem_table_top, 0) << "every message made for the manager is freed once";
    debug_memory = 0;
  }
};

// A manager link already closed (the handler winding down) refuses the message and frees it:
// the sender must not free it again.
TEST_F(KivRproxyDnsResult, AClosedManagerLinkFreesTheMessageOnce) {
  send_ttl_dns_resolve_result_to_mox(0, 30, &fresh);
  EXPECT_STREQ(row.server_sa.addrstr, "192.0.2.2") << "the row takes the new address whatever the link does";
  EXPECT_GE(row.dns_ttl, 30);
}

}  // namespace
