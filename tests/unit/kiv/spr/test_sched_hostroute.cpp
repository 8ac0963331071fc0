// Host routing in the scheduling of engine requests: a host's requests are bound to its
// destinations' engines in turn, the client's own engine is kept, and a host without a usable
// destination is refused 503 with its coded text; a request whose engine left its host while it
// waited in the queue is refused after queueing.
#include <cstring>
#include <memory>
#include <string>

#include "hostroute/kiv_hostroute.h"
#include "kiv/core/kiv_tables_fixture.h"
#include "kiv_http1.h"
#include "ovhttp_hooks.h"
#include "ovhttp_packet.h"
#include "ovmem.h"
#include "spr/kiv_spr.h"
#include "zsv/kiv_zsv.h"

namespace {

using namespace kivtest;

class SchedHostRouting : public Tables {
 protected:
  void SetUp() override {
    Tables::SetUp();
    kiv_cjson_hooks();
    ASSERT_EQ(init_cli(4), 1);
    ovhttp_hooks_install({.ready_for_send_to_cli = kiv_send_to_cli, .clear_cli = kiv_clear_cli});
    fresh_client();
    // Engines 0..2 with connections; engine 3 has none left.
    for (int e = 3; e >= 0; e--) {
      engines[e] = zengineid_t{};
      engines[e].no = e;
      engines[e].connections = e < 3 ? 1 : 0;
      std::snprintf(engines[e].addrstr, sizeof engines[e].addrstr, "10.0.0.%d", e + 1);
      engines[e].next = e < 3 ? &engines[e + 1] : nullptr;
    }
    _zengine_head = &engines[0];
  }
  void TearDown() override {
    _zengine_head = nullptr;
    rest_delete_all_routing_configs();
    if (c->fd >= 0) connectionCloseWithCaller(c, 0);
    ovhttp_hooks_install({});
    Tables::TearDown();
  }
  // A new connection: an error reply may close the one before.
  void fresh_client() {
    if (c != nullptr && c->fd >= 0) connectionCloseWithCaller(c, 0);
    tcp = std::make_unique<TcpPair>();
    const int i = cli_add_for_cli(1, tcp->give(), CLIENT_HTTP, ST_READY, nullptr);
    ASSERT_GE(i, 0);
    c = &cli[i];
    c->clitype = CLITYPE_HTTP;
  }
  // A request for host (none without a Host) as the client's packet.
  header_t *request(const char *host) {
    auto *hp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + 16384, "test", OVMEM_HEADER));
    init_kivp(hp, 0, nullptr, nullptr, nullptr);
    if (c->rhp != nullptr) OVMEM_FREE(c->rhp);
    c->rhp = hp;
    reinterpret_cast<http_hdr *>(hp + 1)->protono = HTTP_PROTO_11;
    c->protono = HTTP_PROTO_11;
    put_kivp_uri(c, KIVP_URI_PATH, "/", 1);
    if (host != nullptr) put_kivp_uri(c, KIVP_URI_HOST, host, static_cast<int>(std::strlen(host)));
    return c->rhp;
  }
  // The status line of what the client was sent.
  std::string status() {
    const std::string got = drain(tcp->b);
    return got.substr(0, got.find(" ", got.find(" ") + 1));
  }
  std::unique_ptr<TcpPair> tcp;
  cli_t *c = nullptr;
  zengineid_t engines[4];
};

TEST_F(SchedHostRouting, AHostsRequestsTakeItsEnginesInTurnAndKeepTheClientsOwn) {
  host_list_add("h.test");
  for (const char *d : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) host_routing_add("h.test", d);
  std::string turns;
  for (int k = 0; k < 4; k++) {
    c->zengineno = -1;
    ASSERT_EQ(ready_for_host_routing_schedule(c, request("h.test")), 0);
    turns += std::to_string(c->zengineno);
  }
  EXPECT_EQ(turns, "2102");
  c->zengineno = 1;
  for (int k = 0; k < 3; k++) {
    ASSERT_EQ(ready_for_host_routing_schedule(c, request("h.test")), 0);
    EXPECT_EQ(c->zengineno, 1) << "a client bound to one of the host's engines stays there";
  }
  c->zengineno = 7;  // an engine the host does not list: the last usable destination tried wins
  ASSERT_EQ(ready_for_host_routing_schedule(c, request("h.test")), 0);
  EXPECT_GE(c->zengineno, 0);
  EXPECT_LE(c->zengineno, 2);
}

TEST_F(SchedHostRouting, RefusalsWithoutAUsableDestination) {
  host_list_add("empty.test");
  host_routing_add("gone.test", "10.0.0.4");  // engine 3: no connection
  // Not listed, no Host, listed without rules, only the address of an engine that is gone.
  struct Row {
    const char *host;
  } rows[] = {{"other.test"}, {nullptr}, {"empty.test"}, {"gone.test"}};
  for (const Row &r : rows) {
    fresh_client();
    c->zengineno = -1;
    EXPECT_EQ(ready_for_host_routing_schedule(c, request(r.host)), -1) << (r.host ? r.host : "no host");
    EXPECT_EQ(status(), "HTTP/1.1 503") << (r.host ? r.host : "no host");
  }
}

TEST_F(SchedHostRouting, AQueuedRequestWhoseEngineLeftItsHostIsRefused) {
  host_routing_init();
  host_routing_add("h.test", "10.0.0.1");
  c->zengineno = 0;
  auto entry = [&]() {
    auto *e = static_cast<smsg_t *>(OVMEM_ALLOC(sizeof(smsg_t), "test", OVMEM_SERVER));
    std::memset(e, 0, sizeof *e);
    e->hp = request("h.test");
    c->rhp = nullptr;
    e->cindex = c->no;
    return e;
  };
  smsg_t *ok = entry();
  EXPECT_EQ(host_routing_check_dequeued_request(ok), 0);
  OVMEM_FREE(ok->hp);
  OVMEM_FREE(ok);
  EXPECT_TRUE(host_routing_active());

  host_routing_del_destination("10.0.0.1");
  EXPECT_FALSE(host_routing_active()) << "the last rule went with the engine";
  EXPECT_EQ(host_routing_check_dequeued_request(entry()), -1);
  EXPECT_EQ(status(), "HTTP/1.1 503");
}

}  // namespace
