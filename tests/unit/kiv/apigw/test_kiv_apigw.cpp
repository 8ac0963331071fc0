// The API gateway's server groups, the choice of a group's server per request (rotation, retry
// cursor, TLS and plain entries, bad entries) and the pool of idle upstream connections.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "apigw/kiv_apigw.h"
#include "ovmem.h"

namespace {

// Follows a gateway request from a comma-separated server list to the record of the chosen server,
// then tests the pool of idle upstream connections. The fixture points the global _shmc at its own
// structs; group() registers a list and next_request() asks make_new_rproxy_info for a server. Two
// cursors drive the choice: the group's, which new requests advance, and rproxy_old_index in the
// client's record, which retries follow. Lists are heap copies made by text(), and a test frees
// one itself only when apigw_svg_add refuses it.
char *text(const char *s) { return OVMEM_STRDUP(s, "test list", OVMEM_PROXY); }

// The cursor is the index used last, -1 before the first use. The next index is cursor + 1, and a
// cursor at or past the last entry restarts at 0. This is no modulo: with 2 entries and cursor 4
// the result is 0, where 5 % 2 would give 1. An empty entry still counts as a place in the list
// and is returned as an empty string.
TEST(KivApigwEntries, NextEntryFollowsTheCursorAndWraps) {
  const struct {
    const char *servers;
    int entries, cursor;
    int want_index;
    const char *want;
    bool fits;
  } rows[] = {
      {"a,b,c", 3, -1, 0, "a", true},
      {"a,b,c", 3, 0, 1, "b", true},
      {"a,b,c", 3, 1, 2, "c", true},
      {"a,b,c", 3, 2, 0, "a", true},
      {"a,b", 2, 4, 0, "a", true},  // the list shrank under the cursor
      {"solo", 1, 0, 0, "solo", true},
      {"a,,c", 3, 0, 1, "", true},
  };
  for (const auto &r : rows) {
    // No row wants -9, so an index that was never written shows up as a failure.
    int index = -9;
    std::string entry;
    EXPECT_EQ(apigw_next_entry(r.servers, r.entries, r.cursor, &index, &entry), r.fits) << r.servers;
    EXPECT_EQ(index, r.want_index) << r.servers << " after " << r.cursor;
    EXPECT_EQ(entry, r.want) << r.servers << " after " << r.cursor;
  }
  int index = 0;
  std::string entry;
  const std::string full = std::string(96, 'x') + ",b";
  EXPECT_TRUE(apigw_next_entry(full.c_str(), 2, -1, &index, &entry)) << "96 characters fit";
  EXPECT_EQ(entry.size(), 96u);
  // Cursor 0 in a list of two selects the second entry, the one of 97 characters.
  const std::string long_list = "a," + std::string(97, 'y');
  EXPECT_FALSE(apigw_next_entry(long_list.c_str(), 2, 0, &index, &entry)) << "97 characters are refused, not cut";
  // The string still has 96 characters after the refusal, so a caller has to go by the return
  // value and not by the text.
  EXPECT_EQ(entry.size(), 96u);
}

TEST(KivApigwEntries, AddressOfAnEntry) {
  const struct {
    const char *entry, *want;
    bool tls;
  } rows[] = {
      {"127.0.0.1", "127.0.0.1:80", false},
      {"127.0.0.1:8080", "127.0.0.1:8080", false},
      {"http://api.example:81", "api.example:81", false},
      {"https://api.example", "api.example:443", true},
      {"https://api.example:8443", "api.example:8443", true},
      {"svc=http://h:1", "h:1", false},
      {"http://a https://b", "a https://b", false},  // the first scheme counts
      {"[::1]", "[::1]:80", false},
      {"https://[::1]:9443", "[::1]:9443", true},
  };
  for (const auto &r : rows) {
    // Starting from the opposite value proves that the flag is written in both cases, for plain
    // entries too.
    bool tls = !r.tls;
    EXPECT_EQ(apigw_entry_address(r.entry, &tls), r.want) << r.entry;
    EXPECT_EQ(tls, r.tls) << r.entry;
  }
}

// A handler configuration with one APIGW section, its group map, and a client.
class KivApigw : public ::testing::Test {
 protected:
  shm_config_t saved{};
  system_info_t sys{};
  apigw_info_t conf{};
  std::unique_ptr<cli_t> cp = std::make_unique<cli_t>();
  cli_t *c = cp.get();

  // The _shmc pointers have to be in place before apigw_svg_init, which gives no map when
  // apigw_count is 0.
  void SetUp() override {
    saved = _shmc;
    sys.apigw_count = 1;
    conf.proxy_ssl_ind = 0;
    conf.min_api_server_connections = 2;
    // With a single index set to 3 among -1 values, the tests can tell that the header settings
    // were copied into the group and into the request record.
    for (int &h : conf.headers_ind) h = -1;
    conf.headers_ind[0] = 3;
    _shmc.sysinfo = &sys;
    _shmc.apigw = &conf;
    ASSERT_EQ(apigw_svg_init(), 1);
    c->no = 0;
    // The context path supplies the name of the request's record; its length lets a test see the
    // cut to 31 characters.
    ASSERT_EQ(kiv_cli_keep_text(c, KIV_TEXT_CONTEXT_PATH, "orders-api-with-a-name-longer-than-31", KIV_CONTEXT_PATH_SIZE), 1);
  }
  // The client lets go of its record and texts first, then the group map and the pool end, and
  // _shmc is restored last, so the clean-up still runs on the fixture's configuration.
  void TearDown() override {
    apigw_route_drop(c->no);
    kiv_cli_release_areas(c);
    kiv_cli_drop_text(c, KIV_TEXT_CONTEXT_PATH);
    if (c->errmsg != nullptr) OVMEM_FREE(c->errmsg);
    c->errmsg = nullptr;
    apigw_svg_fini();
    apigw_cons_fini();
    _shmc = saved;
  }
  // Looking up an existing group also hands it the new list, so a second call with the same name
  // replaces the servers and returns the same record. Null means the group could not be added.
  const reverse_proxy_group_info_t *group(const char *name, const char *servers) {
    char *list = text(servers);
    apigw_svg_elem_s *e = apigw_svg_get(name, list);
    if (e == nullptr) e = apigw_svg_add(name, list);
    return e != nullptr ? e->rpginfo : nullptr;
  }
  // A new request of the client: the driver resets the retry cursor.
  const reverse_proxy_info_t *next_request(const reverse_proxy_group_info_t *g) {
    // With -1 the choice starts from the group's cursor; any other value would make the call count
    // as a retry. A client that has made no request yet has no reverse_proxy.
    if (c->reverse_proxy != nullptr) c->reverse_proxy->rproxy_old_index = -1;
    return make_new_rproxy_info(c, g);
  }
  std::string error() const { return c->errmsg != nullptr ? c->errmsg : ""; }
};

TEST_F(KivApigw, GroupRecordAndListReplacement) {
  const reverse_proxy_group_info_t *g = group("shop", "127.0.0.1:8001,127.0.0.1:8002");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->no, -2);
  EXPECT_STREQ(g->name, "shop");
  EXPECT_EQ(g->rproxy_entries, 2);
  EXPECT_EQ(g->rproxy_no[0], -1);
  EXPECT_EQ(g->rproxy_no[63], -1);
  EXPECT_EQ(g->lb_backup_rproxy_no, -1);
  EXPECT_EQ(g->failback_check_time, 60);
  EXPECT_EQ(g->rewrite_html_max_size, 10240);
  EXPECT_EQ(g->access_ind, -1);
  EXPECT_EQ(g->headers_ind[0], 3);

  // This first request moves the group's cursor from -1 to 0. The request after the list has grown
  // therefore continues at index 1, port 8002, and does not start over.
  ASSERT_EQ(next_request(g)->server_sa.port, 8001);
  // The same list again leaves everything; a grown list is counted again and keeps the cursor.
  EXPECT_EQ(group("shop", "127.0.0.1:8001,127.0.0.1:8002"), g);
  EXPECT_EQ(g->rproxy_entries, 2);
  EXPECT_EQ(group("shop", "127.0.0.1:8001,127.0.0.1:8002,127.0.0.1:8003"), g);
  EXPECT_EQ(g->rproxy_entries, 3);
  EXPECT_EQ(next_request(g)->server_sa.port, 8002);
  EXPECT_EQ(next_request(g)->server_sa.port, 8003);
  EXPECT_EQ(next_request(g)->server_sa.port, 8001);

  // A lookup alone does not create a group.
  EXPECT_EQ(apigw_svg_get("other", nullptr), nullptr);
  EXPECT_EQ(apigw_svg_add(std::string(32, 'n').c_str(), nullptr), nullptr) << "a 32-character name";
  // 31 characters is the longest name accepted; the next one up, 32, is refused above.
  EXPECT_NE(group(std::string(31, 'n').c_str(), "127.0.0.1"), nullptr);
}

TEST_F(KivApigw, RequestsRotateAndARetryLeavesTheGroupCursor) {
  const reverse_proxy_group_info_t *g = group("shop", "127.0.0.1:8001,127.0.0.1:8002,127.0.0.1:8003");
  std::vector<int> ports;
  for (int i = 0; i < 4; i++) ports.push_back(next_request(g)->server_sa.port);
  EXPECT_EQ(ports, (std::vector<int>{8001, 8002, 8003, 8001}));

  // The next request goes to 8002; it fails there and its retry takes 8003, then 8001.
  EXPECT_EQ(next_request(g)->server_sa.port, 8002);
  // Nothing resets rproxy_old_index between these calls, so each goes on from the client's last
  // server: index 1 to 2, then round to 0. The group's cursor stays at 1, which is why the next
  // new request gets index 2, port 8003.
  EXPECT_EQ(make_new_rproxy_info(c, g)->server_sa.port, 8003);
  EXPECT_EQ(make_new_rproxy_info(c, g)->server_sa.port, 8001);
  // The group's cursor did not move with the retries.
  EXPECT_EQ(next_request(g)->server_sa.port, 8003);

  const reverse_proxy_info_t *rp = kiv_rproxy_of(c).rp_shminfo;
  ASSERT_NE(rp, nullptr);
  EXPECT_EQ(rp->no, -2);
  EXPECT_EQ(rp->rpgno, -2);
  EXPECT_STREQ(rp->name, "orders-api-with-a-name-longer-t") << "the API name, cut to 31";
  EXPECT_STREQ(rp->path_prefix, "/");
  EXPECT_STREQ(rp->server_path_prefix, "/");
  // The fixture sets none of these limits; they are the values a record gets by default.
  EXPECT_EQ(rp->connect_timeout, 5);
  EXPECT_EQ(rp->connect_retry_count, 3);
  EXPECT_EQ(rp->persistent_server_timeout, 300);
  EXPECT_EQ(rp->min_persistent_server_connections, 10);
  EXPECT_EQ(rp->http_inbuf_size, 16384);
  EXPECT_EQ(rp->headers_ind[0], 3);
  EXPECT_EQ(rp->proxy_sslflag, 0);
}

TEST_F(KivApigw, TlsEntriesAndARetryOntoAPlainOne) {
  const reverse_proxy_group_info_t *g = group("sec", "https://127.0.0.1,127.0.0.1");
  const reverse_proxy_info_t *rp = next_request(g);
  ASSERT_NE(rp, nullptr);
  EXPECT_EQ(rp->server_sa.port, 443);
  EXPECT_EQ(rp->proxy_sslflag, 1);
  EXPECT_EQ(rp->proxy_ssl_ind, 0);
  // The retry builds a new record, so the pointer has to be fetched again. Port and TLS flag
  // follow the entry chosen now, not the https entry tried before.
  rp = make_new_rproxy_info(c, g);
  ASSERT_NE(rp, nullptr);
  EXPECT_EQ(rp->server_sa.port, 80);
  EXPECT_EQ(rp->proxy_sslflag, 0) << "a retry onto a plain entry uses plain TCP";

  conf.proxy_ssl_ind = -1;
  rp = next_request(g);
  ASSERT_NE(rp, nullptr);
  EXPECT_EQ(rp->proxy_ssl_ind, -1) << "no proxy TLS context configured";
}

// Each list has one entry, so the rotation comes back to the bad one however far the cursor has
// moved. Ports 0 and 70000 lie outside 1 to 65535, "x" is no number, and the last host makes an
// entry longer than 96 characters.
TEST_F(KivApigw, BadEntriesAndUnknownGroupsGiveNoRecord) {
  const struct {
    std::string servers;
    const char *error;
  } rows[] = {
      {"127.0.0.1:0", "[ERR-05101] Routing info(address) Error. {127.0.0.1:0}"},
      {"127.0.0.1:70000", "[ERR-05101]"},
      {"127.0.0.1:x", "[ERR-05101]"},
      {"http://" + std::string(90, 'h') + ".example", "[ERR-05101]"},
  };
  for (const auto &r : rows) {
    const reverse_proxy_group_info_t *g = group("bad", r.servers.c_str());
    EXPECT_EQ(next_request(g), nullptr) << r.servers;
    // rfind from position 0 matches only at the start of the text, so a row may give just the
    // error code.
    EXPECT_EQ(error().rfind(r.error, 0), 0u) << r.servers << ": " << error();
    // After a failed choice the client holds no record, so the server of an earlier request cannot
    // be taken for the current one.
    EXPECT_EQ(kiv_rproxy_of(c).rp_shminfo, nullptr) << r.servers;
  }
  // This group carries the same number, -2, as a registered one, but its name is not in the map.
  // The error differs from that of a bad address.
  reverse_proxy_group_info_t unknown{};
  std::snprintf(unknown.name, sizeof unknown.name, "nobody");
  unknown.no = -2;
  EXPECT_EQ(next_request(&unknown), nullptr);
  EXPECT_EQ(error(), "[ERR-05105] SVRGROUP for APIGW is not found.");
}

TEST_F(KivApigw, NoGroupMapWithoutAnApigwSection) {
  // SetUp has already made a map, which must go before the init can be tried without a section.
  // TearDown calls apigw_svg_fini once more.
  apigw_svg_fini();
  sys.apigw_count = 0;
  EXPECT_EQ(apigw_svg_init(), -1);
  char *list = text("127.0.0.1");
  EXPECT_EQ(apigw_svg_add("g", list), nullptr);
  // A refused add leaves the list with the caller.
  OVMEM_FREE(list);
  EXPECT_EQ(apigw_cons_init(), -1);
  EXPECT_EQ(use_apigw_cons_pool, 0);
}

// Upstream connections to one address, as the pool sees them.
struct Upstreams {
  std::vector<std::unique_ptr<cli_t>> ups;
  explicit Upstreams(int n, const char *addr = "127.0.0.1", int port = 9000) {
    for (int i = 0; i < n; i++) {
      ups.push_back(std::make_unique<cli_t>());
      cli_t &u = *ups.back();
      // Numbers from 100 up stay clear of the fixture's client, number 0. Two Upstreams objects
      // use the same numbers, so the tests compare pointers.
      u.no = 100 + i;
      u.status = ST_RUNNING;
      ov_sockaddr_t sa{};
      if (ov_sockaddr_info_get_numeric(&sa, addr, 0, port) != 0) {
        // A host name: the address's text, as a resolved upstream route keeps it.
        sa = ov_sockaddr_t{};
        std::snprintf(sa.addrstr, sizeof sa.addrstr, "%s", addr);
        sa.port = port;
      }
      kiv_cli_set_remote(&u, sa);
    }
  }
  ~Upstreams() {
    for (auto &u : ups) kiv_cli_drop_texts(u.get());
  }
  cli_t *operator[](size_t i) { return ups[i].get(); }
};

TEST_F(KivApigw, PoolKeepsAtMostTheConfiguredIdleConnectionsPerAddress) {
  ASSERT_EQ(apigw_cons_init(), 1) << "MinApiServerConnections 2";
  Upstreams u(3);
  Upstreams other(1, "127.0.0.2");
  const std::string key = apigw_cons_key("127.0.0.1", 9000);
  EXPECT_EQ(key, "127.0.0.1:9000");
  EXPECT_EQ(apigw_cons_add(u[0]), 1);
  EXPECT_EQ(apigw_cons_add(u[1]), 1);
  EXPECT_EQ(apigw_cons_add(u[2]), -1) << "a third idle connection to the address is not pooled";
  EXPECT_EQ(apigw_cons_add(other[0]), 1) << "the cap is per address";
  // Pooling changes the status, while the refused third connection keeps ST_RUNNING and stays with
  // its caller.
  EXPECT_EQ(u[0]->status, APIGW_ST_JUST_CONNECTED);
  EXPECT_EQ(u[2]->status, ST_RUNNING);
  EXPECT_EQ(apigw_cons_count(key.c_str()), 2);

  // Newest first; a taken connection is READY and out of the pool.
  EXPECT_EQ(apigw_cons_get(key.c_str()), u[1]);
  EXPECT_EQ(u[1]->status, ST_READY);
  EXPECT_EQ(apigw_cons_count(key.c_str()), 1);
  EXPECT_EQ(apigw_cons_get("127.0.0.1:9001"), nullptr);
  // A reset connection leaves the pool; resetting one that is not there changes nothing.
  apigw_cons_del(u[2]);
  apigw_cons_del(u[0]);
  EXPECT_EQ(apigw_cons_count(key.c_str()), 0);
  EXPECT_EQ(apigw_cons_get(key.c_str()), nullptr);
  EXPECT_EQ(apigw_cons_count("127.0.0.2:9000"), 1);
  // 90 characters plus ":65535" make 96, one over the limit; the result is an empty key, not a cut
  // one that might match another address.
  EXPECT_EQ(apigw_cons_key(std::string(90, 'a').c_str(), 65535), "") << "a key over 95 characters";
}

TEST_F(KivApigw, PoolOffWithZeroConnections) {
  // The limit has to change before apigw_cons_init, whose result depends on it. With 0 the pool
  // stays off: adding is refused, taking finds nothing, and the connection's status is left alone.
  conf.min_api_server_connections = 0;
  EXPECT_EQ(apigw_cons_init(), -1);
  Upstreams u(1);
  EXPECT_EQ(apigw_cons_add(u[0]), -1);
  EXPECT_EQ(apigw_cons_get("127.0.0.1:9000"), nullptr);
  EXPECT_EQ(u[0]->status, ST_RUNNING);
}

// Holds are kept per connection number: the client is 0 and the upstream here is 7. A number holds
// one record at a time, so holding a second lets go of the first, and a record is freed with its
// last hold.
TEST_F(KivApigw, RecordsLiveUntilTheirLastHolderLetsGo) {
  const reverse_proxy_group_info_t *g = group("shop", "127.0.0.1:8001");
  const reverse_proxy_info_t *rp = next_request(g);
  ASSERT_NE(rp, nullptr);
  // An upstream serving the request holds the record too; the client's next request drops its
  // own hold and the upstream's record stays readable (ASan would flag a freed one).
  apigw_route_hold(7, rp);
  const reverse_proxy_info_t *second = next_request(g);
  ASSERT_NE(second, rp);
  EXPECT_EQ(rp->server_sa.port, 8001);
  apigw_route_hold(7, second);  // the upstream moves on: the first record goes
  // The client still holds the second record, so it stays readable after the upstream's drop. The
  // first record has no holder left, and rp must not be read from here on.
  apigw_route_drop(7);
  apigw_route_drop(7);  // a second drop is harmless
  EXPECT_EQ(kiv_rproxy_of(c).rp_shminfo, second);
  EXPECT_EQ(second->server_sa.port, 8001);
}

}  // namespace
