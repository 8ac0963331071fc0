// The plug-in host: loading the sample libraries built against usrinc/plugin.h, the choice of a
// plug-in by path prefix and UserKey, the timer and messages between handlers.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kiv/core/kiv_tables_fixture.h"
#include "kiv/route/route_double.h"
#include "plugin/kiv_plugin.h"
#include "ovmem.h"
#include "test_alloc_refusal.h"

namespace {

using namespace kivtest;

constexpr int kApigw = 0, kWebSocket = 1;

plugin_info_t record(const char *name, const char *lib, int type, const char *prefix, const char *user_key = "") {
  plugin_info_t r;
  std::memset(&r, 0, sizeof r);
  std::strncpy(r.name, name, sizeof r.name - 1);
  std::strncpy(r.kiv_realpath, lib, sizeof r.kiv_realpath - 1);
  r.type = type;
  std::strncpy(r.path_prefix, prefix, sizeof r.path_prefix - 1);
  std::strncpy(r.user_key, user_key, sizeof r.user_key - 1);
  return r;
}

class KivPlugin : public Tables {
 protected:
  void TearDown() override {
    plugin_terminate();
    _plugin_expire_time = 0;
    Tables::TearDown();
  }
  void configure(std::vector<plugin_info_t> rs) {
    recs = std::move(rs);
    for (size_t k = 0; k < recs.size(); k++) recs[k].no = static_cast<int>(k);
    img.publish();
    _shmc.plugin = recs.data();
    img.sys->plugin_count = static_cast<int>(recs.size());
  }
  // A test hook of the sample gateway library (already loaded by the host: dlopen shares it).
  int count(const char *what) {
    void *h = dlopen(OV_PLUGIN_APIGW_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) return -2;
    auto fn = reinterpret_cast<int (*)(const char *)>(dlsym(h, "plugin_test_count"));
    const int n = fn != nullptr ? fn(what) : -3;
    dlclose(h);
    return n;
  }
  std::vector<plugin_info_t> recs;
};

TEST_F(KivPlugin, OnlyCompleteLibrariesLoad) {
  configure({record("gw", OV_PLUGIN_APIGW_PATH, kApigw, "/api"),
             record("noexc", OV_PLUGIN_NO_EXCEPTION_PATH, kApigw, "/noexc"),
             record("badver", OV_PLUGIN_BAD_VERSION_PATH, kApigw, "/badver"),
             record("missing", "/nonexistent/plugin.so", kApigw, "/missing")});
  EXPECT_EQ(plugin_init(), 1);
  EXPECT_EQ(plugin_nevent, 1);
  EXPECT_NE(plugin_of(0), nullptr);
  EXPECT_EQ(plugin_of(1), nullptr) << "no HttpClientException: not loaded";
  EXPECT_EQ(plugin_of(2), nullptr) << "GetPluginVersion failing: not loaded";
  EXPECT_EQ(plugin_of(3), nullptr) << "dlopen failing: not loaded";
  int pi = 0;
  char uid[256] = "";
  EXPECT_EQ(plugin_match_path("/noexc/x", nullptr, false, &pi, uid, sizeof uid), 2)
      << "requests under a refused library's prefix go to no plug-in";
  EXPECT_EQ(pi, -1);
  // Held open here so that its counters outlive the host's close.
  void *keep = dlopen(OV_PLUGIN_APIGW_PATH, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(keep, nullptr);
  plugin_reload();
  EXPECT_EQ(plugin_nevent, 1);
  EXPECT_EQ(count("terminate"), 1) << "a reload ends the library before loading it again";
  dlclose(keep);
}

TEST_F(KivPlugin, PathPrefixTakesWholeSegments) {
  struct Case {
    const char *prefix, *path;
    bool match;
  };
  const Case cases[] = {
      {"/api", "/api", true},   {"/api", "/api/x", true}, {"/api", "/apix", false},
      {"/api/", "/api/x", true}, {"/api/", "/api", false}, {"/api", "/ap", false},
      {"/", "/anything", true},
  };
  for (const Case &k : cases) EXPECT_EQ(plugin_prefix_matches(k.prefix, k.path), k.match) << k.prefix << " " << k.path;
}

TEST_F(KivPlugin, ChoiceByRecordAndUserKey) {
  configure({record("gw", OV_PLUGIN_APIGW_PATH, kApigw, "/api"),
             record("push", OV_PLUGIN_APIGW_PATH, kWebSocket, "/push", "uid")});
  ASSERT_EQ(plugin_init(), 1);
  struct Case {
    const char *path, *query;
    bool upgrade;
    int result, plugini;
    const char *uid;
  };
  const Case cases[] = {
      {"/api", nullptr, false, 1, 0, ""},
      {"/api/x", "a=1", false, 1, 0, ""},
      {"/apix", nullptr, false, 2, -1, ""},
      {"/other", nullptr, false, 2, -1, ""},
      {"/push", "uid=42", true, 1, 1, "uid=42"},
      {"/push", "a=1&uid=42&b=2", true, 1, 1, "uid=42"},
      {"/push", "xuid=42", true, -1, -1, ""},
      {"/push", "xuid=1&uid=42", true, -1, -1, ""},  // only the first occurrence counts
      {"/push", "uid=", true, -1, -1, ""},
      {"/push", "uid=42", false, -1, -1, ""},        // no Upgrade
      {"/push", nullptr, true, -1, -1, ""},
  };
  for (const Case &k : cases) {
    int pi = 7;
    char uid[256] = "";
    EXPECT_EQ(plugin_match_path(k.path, k.query, k.upgrade, &pi, uid, sizeof uid), k.result)
        << k.path << "?" << (k.query ? k.query : "");
    EXPECT_EQ(pi, k.plugini) << k.path << "?" << (k.query ? k.query : "");
    if (k.result == 1) {
      EXPECT_STREQ(uid, k.uid);
    }
  }
}

TEST_F(KivPlugin, NoPluginOrNoPrefix) {
  configure({record("gw", OV_PLUGIN_APIGW_PATH, kApigw, "")});
  int pi = 0;
  char uid[64];
  EXPECT_EQ(plugin_match_path("/x", nullptr, false, &pi, uid, sizeof uid), 0) << "nothing loaded";
  ASSERT_EQ(plugin_init(), 1);
  EXPECT_EQ(plugin_match_path("/x", nullptr, false, &pi, uid, sizeof uid), 0) << "a first record without prefix";
}

TEST_F(KivPlugin, TimerRunsEverySecondUntilScheduledLater) {
  configure({record("gw", OV_PLUGIN_APIGW_PATH, kApigw, "/api")});
  EXPECT_EQ(_chk_plugin(1000), 0) << "without a plug-in";
  ASSERT_EQ(plugin_init(), 1);
  for (time_t t = 1000; t < 1003; t++) EXPECT_EQ(_chk_plugin(t), 1);
  EXPECT_EQ(count("timer"), 3) << "expire time 0: every second";
  _plugin_expire_time = 1010;
  _timeout = 60;
  EXPECT_EQ(_chk_plugin(1004), 1);
  EXPECT_EQ(count("timer"), 3);
  EXPECT_EQ(_timeout, 6) << "the loop wakes when the plug-in's time comes";
}

TEST_F(KivPlugin, MessagesFromOtherHandlers) {
  configure({record("gw", OV_PLUGIN_APIGW_PATH, kApigw, "/api")});
  ASSERT_EQ(plugin_init(), 1);
  header_t *hp = ovmsg_alloc(TPROC_KIV, PLUGIN_MSG, 5, "test", OVMEM_HEADER);
  std::memcpy(hp + 1, "hello", 5);
  hp->svci.len = 5;
  EXPECT_EQ(distribute_plugin_msg(hp), 1);
  EXPECT_EQ(count("message_size"), 5);
  hp = ovmsg_alloc(TPROC_KIV, PLUGIN_MSG, 0, "test", OVMEM_HEADER);
  hp->svci.len = 0;
  EXPECT_EQ(distribute_plugin_msg(hp), 0) << "an empty message is only released";
}

// The client's rare record (which keeps the matched plug-in's index and the request record's
// pointer) and the request record are made before anything of the request is set: without
// memory for either the request is refused with a 500
// (not the request's initial 200), the client is not marked as running with the plug-in, and the
// plug-in never sees the request (so it is told of no close either).
TEST_F(KivPlugin, RequestWithoutMemoryForItsRecordsIsRefusedUntouched) {
  if (!refuse_rare_makes(0) || !ovtest::refuse_allocs(0)) GTEST_SKIP() << "the release build has no allocation seam";
  configure({record("gw", OV_PLUGIN_APIGW_PATH, kApigw, "/api")});
  ASSERT_EQ(plugin_init(), 1);
  ASSERT_EQ(init_cli(4), 1);
  struct Row {
    const char *what;
    bool rare_made;  // the client's record exists before the request, so the request record is refused
    void (*refuse)();
    int (*left)();
  } rows[] = {
      {"the request record", true, [] { ovtest::refuse_allocs(1); }, [] { return ovtest::alloc_refusals_left(); }},
      {"the client's record", false, [] { refuse_rare_makes(1); }, [] { return rare_refusals_left(); }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    TcpPair a;
    const int i = cli_add_for_cli(1, a.give(), CLIENT_HTTP, ST_READY, nullptr);
    ASSERT_GE(i, 0);
    cli_t *c = &cli[i];
    c->protono = HTTP_PROTO_11;
    c->urii = c->exti = -1;
    c->rhp = routetest::request_packet("/api/x");
    if (row.rare_made) {
      ASSERT_NE(kiv_rare_take(c), nullptr);
    }
    row.refuse();
    const step_result r = plugin_step(c);
    const int left = row.left();
    ovtest::refuse_allocs(0);
    refuse_rare_makes(0);
    EXPECT_EQ(left, 0) << "the record was never asked for";
    EXPECT_EQ(r.what, step_result::next::stop);
    EXPECT_LT(r.value, 0);
    EXPECT_EQ(kiv_rare_of(c).plugin_info, nullptr);
    EXPECT_STRNE(cli_stat_base[c->no].usrname, "plugin-c") << "the request's state was touched";
    const std::string got = drain(a.b);
    EXPECT_EQ(got.rfind("HTTP/1.1 500", 0), 0u) << got;
    if (c->fd >= 0) connectionCloseWithCaller(c, 0);
  }
  EXPECT_EQ(count("exception"), 0) << "the plug-in heard of a request it never had";
}

// The plug-in a request matched is kept in the client's rare record: a request no plug-in takes
// makes none (the common request pays no allocation), and the next such request gives it back.
TEST_F(KivPlugin, MatchedPluginIsKeptInTheRareRecordOnlyWhileOneMatched) {
  configure({record("gw", OV_PLUGIN_APIGW_PATH, kApigw, "/api")});
  ASSERT_EQ(plugin_init(), 1);
  ASSERT_EQ(init_cli(4), 1);
  TcpPair a;
  const int i = cli_add_for_cli(1, a.give(), CLIENT_HTTP, ST_READY, nullptr);
  ASSERT_GE(i, 0);
  cli_t *c = &cli[i];
  struct Case {
    const char *path;
    int result, plugini;
    bool record;
  } const cases[] = {
      {"/other", 2, -1, false},
      {"/api/x", 1, 0, true},
      {"/api", 1, 0, true},
      {"/apix", 2, -1, false},
  };
  for (const Case &k : cases) {
    header_t *rhp = routetest::request_packet(k.path);
    EXPECT_EQ(plugin_match_pathprefix(c, rhp), k.result) << k.path;
    EXPECT_EQ(kiv_rare_of(c).plugini, k.plugini) << k.path;
    EXPECT_EQ(c->rare != nullptr, k.record) << "the rare record after " << k.path;
    free_hp(rhp);
  }
  connectionCloseWithCaller(c, 0);
}

}  // namespace
