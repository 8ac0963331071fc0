// Web-status documents over a small image and statistics rows laid out by _ovshm_layout in plain
// memory: the path grammar, the status-name bound, local times, activeTime on a fixed clock, the
// average formula, the options text, the node document's key order for two configurations, the
// thread rows and the distinct-address counts.
#include <arpa/inet.h>
#include <json-c/json.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kiv.h"
#include "ovconfig.h"
#include "ovnet.h"
#include "ovshm.h"
#include "ovsockaddr.h"
#include "ovstat_collect.h"
#include "ovstatus.h"
#include "rest/kiv_rest.h"
#include "webstatus/kiv_webstatus.h"

namespace {

// The memory comes from calloc and no constructor runs, so this suits plain structs whose all-zero
// state is a usable start. Release it with free, as TearDown does; a test that replaces one of the
// arrays must allocate the new one here too.
template <typename T>
T *zeroed(size_t n) {
  return static_cast<T *>(calloc(n, sizeof(T)));
}

// Builds a parsed status request by hand. The copies are unbounded, so arguments must fit the
// scratch fields; segments left out stay empty strings, which is how the table below expresses a
// shorter path.
rest_service_scratch path(const char *v, const char *n = "", const char *fv = "") {
  rest_service_scratch f{};
  std::strcpy(f.service_name, "status");
  std::strcpy(f.service_value, v);
  std::strcpy(f.field_name, n);
  std::strcpy(f.field_value, fv);
  return f;
}

// Matching is exact and case-sensitive: "STAT", "SVC" and "nodeconfigx" all miss. Under "stat" the
// field name picks the document, and for "thread" a one-letter value picks summary (T) or detail
// (t). Outside "stat", trailing segments do not matter, as the "nodeconfig/extra/x" row shows.
TEST(WebStatusGrammar, SegmentsChooseTheDocument) {
  struct Row {
    const char *v, *n, *fv;
    webstatus_doc want;
  } rows[] = {
      {"",           "",        "",  WS_WHOLE_PAGE},
      {"orvaneinfo", "",        "",  WS_BASIC_INFO},
      {"nodeconfig", "extra",   "x", WS_NODE_CONFIG},
      {"cliinfo",    "",        "",  WS_CLIENT_INFO},
      {"svrinfo",    "",        "",  WS_SERVER_INFO},
      {"stat",       "thread",  "T", WS_THREAD_SUMMARY},
      {"stat",       "thread",  "t", WS_THREAD_DETAIL},
      {"stat",       "thread",  "",  WS_NOT_FOUND},
      {"stat",       "thread",  "TT", WS_NOT_FOUND},
      {"stat",       "rproxyg", "",  WS_RPROXY_GROUP},
      {"stat",       "rproxy",  "",  WS_RPROXY},
      {"stat",       "svc",     "",  WS_SERVICE},
      {"stat",       "spr",     "",  WS_SERVER_PROCESS},
      {"stat",       "",        "",  WS_NOT_FOUND},
      {"stat",       "SVC",     "",  WS_NOT_FOUND},
      {"stat",       "rproxyx", "",  WS_NOT_FOUND},
      {"STAT",       "",        "",  WS_NOT_FOUND},
      {"foo",        "",        "",  WS_NOT_FOUND},
      {"nodeconfigx", "",       "",  WS_NOT_FOUND},
  };
  for (const Row &r : rows)
    EXPECT_EQ(webstatus_route(path(r.v, r.n, r.fv)), r.want) << r.v << "/" << r.n << "/" << r.fv;
}

// Index 26 is the last one with a name, so 27 is the first to give UNKNOWN. The rows also try a
// negative status and a very large one, since either would read outside the table if only one side
// were checked.
TEST(WebStatusHelpers, StatusNamesStayInsideTheTable) {
  struct Row {
    int status;
    const char *want;
  } rows[] = {
      {0, "NRDY"}, {1, "RDY"}, {25, _status_shortstr_tab[25]}, {26, _status_shortstr_tab[26]},
      {27, "UNKNOWN"}, {30, "UNKNOWN"}, {-1, "UNKNOWN"}, {1 << 30, "UNKNOWN"},
  };
  for (const Row &r : rows) EXPECT_STREQ(webstatus_status_name(r.status), r.want) << r.status;
}

TEST(WebStatusHelpers, LocalTimesHaveNoZeroPadding) {
  // The zone must be fixed before any conversion, or the expected strings would depend on the
  // machine. Example: 1767225600 is 2026-1-1 0:0:0 UTC, and 97445 seconds more are one day plus
  // 3:4:5, the first row.
  setenv("TZ", "UTC", 1);
  tzset();
  char buf[64];
  struct Row {
    time_t t;
    const char *want;
  } rows[] = {
      {1767323045, "2026-1-2 3:4:5"},
      {1767225599, "2025-12-31 23:59:59"},
      {0,          "1970-1-1 0:0:0"},
  };
  // All rows share one buffer, so each result has to be compared before the next call overwrites
  // it.
  for (const Row &r : rows) EXPECT_STREQ(webstatus_local_time(r.t, buf), r.want);
}

// Minutes are cut, not rounded: 119 seconds are still 1. The pairs 59/60 and 60/119 hold both
// edges of the first minute.
TEST(WebStatusHelpers, ActiveTimeIsWholeMinutes) {
  struct Row {
    long elapsed;
    int want;
  } rows[] = {{0, 0}, {59, 0}, {60, 1}, {119, 1}, {3600, 60}};
  for (const Row &r : rows) EXPECT_EQ(webstatus_active_minutes(1000, 1000 + r.elapsed), r.want) << r.elapsed;
}

// The result is whole seconds with the fraction dropped. From 100.5 to 103.4 is 2.9 seconds, so
// the smaller microsecond part takes one off the plain difference of 3; with equal microseconds
// nothing is taken off.
TEST(WebStatusHelpers, ElapsedBorrowsASecondForMicroseconds) {
  EXPECT_EQ(webstatus_elapsed({100, 500000}, {103, 400000}), 2);
  EXPECT_EQ(webstatus_elapsed({100, 500000}, {103, 500000}), 3);
  EXPECT_EQ(webstatus_elapsed({100, 0}, {100, 0}), 0);
}

// Seconds and microseconds are divided by the count separately and then added: 1.5 s over 2 is
// 500000/(2*1e6) + 1/2 = 0.25 + 0.5 = 0.75. A zero count gives 0 even with time recorded, which
// avoids the division, and a negative time gives 0 as well.
TEST(WebStatusHelpers, AverageIsSinglePrecisionAndZeroWhenNone) {
  struct Row {
    struct timeval t;
    uint32_t count;
    float want;
  } rows[] = {
      {{0, 0},       0, 0.0f},
      {{5, 0},       0, 0.0f},
      {{3, 0},       2, 1.5f},
      {{1, 500000},  2, 0.75f},
      {{-4, 0},      2, 0.0f},
      {{0, 1},       3, 1.0f / (3.0f * 1e6f)},
      {{10, 250000}, 4, 250000.0f / (4.0f * 1e6f) + 10.0f / 4.0f},
  };
  // The float comparison allows a few units in the last place, so the order of the two additions
  // does not decide the result.
  for (const Row &r : rows) EXPECT_FLOAT_EQ(stat_avg(r.t, r.count), r.want) << r.t.tv_sec << "/" << r.count;
}

TEST(WebStatusHelpers, CountersWrapIntoNegativeIntegers) {
  // 3000000000 - 4294967296 = -1294967296. json_object_get_int clamps a larger 64-bit value to
  // INT32_MAX, so a negative reading proves the counter was narrowed to 32 bits before it was
  // stored.
  json_object *o = webstatus_int(3000000000u);
  EXPECT_EQ(json_object_get_int(o), static_cast<int32_t>(3000000000u));
  EXPECT_LT(json_object_get_int(o), 0);
  json_object_put(o);
}

// The first argument is a bit mask of option names, the second a mask of node switches. Bit 0x2 of
// the second works in reverse: when it is clear, StrictAuthorizationHdrFormat is added. 0x7ffffff
// covers bits 0 to 26 and collapses to ALL, while INDEX is bit 27 and so lies outside that mask.
TEST(WebStatusOptions, OptionsText) {
  struct Row {
    int options, node_options;
    const char *want;
  } rows[] = {
      {0x7ffffff, 0,     "ALL, StrictAuthorizationHdrFormat"},
      {0x3,       0x2,   "HTML, CGI"},
      {0,         0x2,   ""},
      {0x100,     0x2,   "USER"},
      {0x10000,   0xe,   "GATEWAY, IgnoreExpect100Continue, ProcessIncompleteRequest"},
      {0x8000001, 0x2,   "HTML, INDEX"},
  };
  for (const Row &r : rows) EXPECT_EQ(webstatus_options_text(r.options, r.node_options), r.want) << r.options;
}

// json-c walks an object in insertion order, so comparing this list checks the order in which the
// document was built as well as which keys it has.
std::vector<std::string> keys(json_object *obj) {
  std::vector<std::string> out;
  json_object_object_foreach(obj, k, v) {
    (void)v;
    out.emplace_back(k);
  }
  return out;
}

// The result is borrowed from its parent: do not release it, and do not use it after the parent is
// put. A key that is absent and a key holding JSON null both give nullptr.
json_object *member(json_object *o, const char *k) {
  json_object *v = nullptr;
  return json_object_object_get_ex(o, k, &v) ? v : nullptr;
}

// A node of two handlers with statistics rows in plain memory.
struct WebStatusNode : ::testing::Test {
  // Backing store for the statistics rows. The pointers in _shms point into these two buffers, so
  // resizing either one leaves them dangling until layout() sets them again.
  std::vector<char> seg2, seg3;
  cli_t *c = nullptr;
  // Static because the clock hook is a lambda without captures, which can reach only static data.
  // Tests move time by assigning to it.
  static inline struct timeval clock_now {};

  void SetUp() override {
    webstatus_clock = [](struct timeval *t) { *t = clock_now; };
    clock_now = {1700000000, 0};
    // Start from an empty configuration so that nothing an earlier test left in the global shows
    // through; tables not allocated below stay null with a count of zero.
    _shmc = shm_config_t{};
    _shmc.sysinfo = zeroed<system_info_t>(1);
    _shmc.node = zeroed<node_info_t>(1);
    _shmc.svr = zeroed<svr_info_t>(1);
    _shmc.svc = zeroed<svc_info_t>(2);
    _shmc.kiv_thread = zeroed<kiv_thread_info_t>(1);
    _shmc.log = zeroed<log_info_t>(2);
    _shmc.ssl = zeroed<ssl_info_t>(1);
    system_info_t &sys = *_shmc.sysinfo;
    node_info_t &n = *_shmc.node;
    // These counts must agree with the array sizes allocated above, since layout() and the
    // documents take their bounds from them. A test that enlarges a table has to change its count
    // as well.
    sys.node_count = 1;
    sys.svc_alloc_count = 2;
    sys.kiv_thread_count = 1;
    sys.log_count = 2;
    sys.ssl_count = 1;
    std::strcpy(_shmc.log[0].name, "acc");
    std::strcpy(_shmc.log[1].name, "err");
    std::strcpy(_shmc.ssl[0].name, "tls1");
    std::strcpy(n.name, "node1");
    n.kiv = 2;
    n.svr_count = 1;
    // Eight clients over two handlers give four slots each, so handler 1's client rows begin at
    // index 4. The client test relies on this.
    n.maxuser = 8;
    n.maxsprs = 1;
    std::strcpy(_shmc.svr[0].name, "cgi1");
    _shmc.svr[0].starti = _shmc.svr[0].endi = 0;
    _shmc.svr[0].cpc_starti = _shmc.svr[0].cpc_endi = -1;
    _shmc.svc[0].svri = _shmc.svc[1].svri = -1;
    kiv_thread_info_t &kt = _shmc.kiv_thread[0];
    kt.worker_threads = 4;
    // Both calls need the configuration filled in first: layout() derives the row counts, and with
    // them the buffer sizes, from the handlers, servers, services and threads set above.
    unset_node(n);
    layout();
    c = zeroed<cli_t>(1);
    c->clid = 7;
  }

  void TearDown() override {
    free(c);
    free(_shmc.sysinfo), free(_shmc.node), free(_shmc.svr), free(_shmc.svc), free(_shmc.kiv_thread);
    free(_shmc.log), free(_shmc.ssl);
    // The globals are cleared after the frees, which still need the pointers. The statistics rows
    // are not freed here because they belong to the fixture's vectors; _shms only has to stop
    // pointing at them.
    _shmc = shm_config_t{};
    _shms = shm_stat_t{};
  }

  // A zeroed index would mean record 0, which exists for logs and SSL, so every reference to
  // nothing has to be written as -1. Without this the node document would show settings the test
  // never made.
  static void unset_node(node_info_t &n) {
    n.ssl_ind = n.zsv_ssl_ind = n.dirind_ind = n.errlog_ind = n.syslog_ind = -1;
    n.zsv_access_ind = n.diskcache_ind = -1;
    for (int32_t &i : n.errdoc_ind) i = -1;
    for (int32_t &i : n.log_ind) i = -1;
    for (int32_t &i : n.filter_ind) i = -1;
    for (int32_t &i : n.expires_ind) i = -1;
    for (int32_t &i : n.tcpgw_ind) i = -1;
    for (int32_t &i : n.headers_ind) i = -1;
    // All ones stands for no address; zero could not, and the unset-options test expects this to
    // print as an empty string.
    n.ip = 0xffffffffu;
    // With -1 here the document reports a timeoutstatus of 500, which NodeKeysWithOptionsUnset
    // checks.
    n.timeout_status = -1;
  }

  // Turns the current configuration into empty statistics tables. Call it again after any change
  // to a count, and before writing rows, because it wipes them all. It returns void because the
  // ASSERT macros require that.
  void layout() {
    ov_shm_counts_t cn;
    ov_shm_layout_t l;
    ASSERT_EQ(_ovshm_counts_from_config(&_shmc, &cn), 1);
    ASSERT_EQ(_ovshm_layout(&cn, &l), 1);
    // assign zeroes the whole buffer and may move it, so every pointer below is computed afresh
    // from the new data. The offsets in l are bytes from the start of a segment, not row numbers.
    seg2.assign(static_cast<size_t>(l.size2), 0);
    seg3.assign(static_cast<size_t>(l.size3), 0);
    char *s2 = seg2.data(), *s3 = seg3.data();
    _shms = shm_stat_t{};
    _shms.node = reinterpret_cast<node_stat_t *>(s2 + l.node);
    _shms.tproc = reinterpret_cast<tproc_stat_t *>(s2 + l.tproc);
    _shms.svr = reinterpret_cast<svr_stat_t *>(s2 + l.svr);
    _shms.zsv = reinterpret_cast<zsv_stat_t *>(s2 + l.zsv);
    _shms.svc = reinterpret_cast<svc_stat_t *>(s2 + l.svc);
    _shms.cli = reinterpret_cast<cli_stat_t *>(s2 + l.cli);
    _shms.rpg = reinterpret_cast<rpg_stat_t *>(s2 + l.rpg);
    _shms.rproxy = reinterpret_cast<rproxy_stat_t *>(s2 + l.rproxy);
    _shms.tcpgw = reinterpret_cast<tcpgw_stat_t *>(s2 + l.tcpgw);
    _shms.kivthread = reinterpret_cast<kivthread_stat_t *>(s2 + l.kivthread);
    // The process and handler rows live in the third segment, so their offsets count from s3;
    // adding them to s2 would land in unrelated rows.
    _shms.spr = reinterpret_cast<spr_stat_t *>(s3 + l.spr);
    _shms.kiv = reinterpret_cast<kiv_stat_t *>(s3 + l.kiv);
  }

  // Takes over the caller's reference and releases it. A borrowed member must therefore be passed
  // through json_object_get first, or its parent would release it a second time. The text is
  // copied before the put because json-c keeps it inside the object.
  static std::string text(json_object *o) {
    std::string s = o != nullptr ? json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN) : "null";
    json_object_put(o);
    return s;
  }
};

TEST_F(WebStatusNode, ActiveTimeFollowsTheClock) {
  _shms.node[0].nstime = 1700000000;
  for (auto [secs, want] : {std::pair{59, 0}, std::pair{60, 1}}) {
    // The microseconds sit just below a full second to show that they never round the minute up:
    // 59.999999 s still gives 0.
    clock_now = {1700000000 + secs, 999999};
    json_object *doc = getBasicInfoJson(c);
    ASSERT_NE(doc, nullptr);
    json_object *info = member(doc, "orvaneInfo");
    EXPECT_EQ((std::vector<std::string>{"connectTime", "startTime", "activeTime"}), keys(info));
    EXPECT_EQ(json_object_get_int(member(info, "activeTime")), want) << secs;
    json_object_put(doc);
  }
}

// Codes 400 and 500 put their class text before the detail, while 404 shows the detail alone. The
// detail is a printf format with arguments, as "x=%d" shows.
TEST_F(WebStatusNode, ErrorDocumentJoinsClassAndDetail) {
  EXPECT_EQ(text(getErrorMessageJson(c, 400, "unknown request uri")),
            R"({"name":"node1","error":{"code":400,"message":"Bad request: unknown request uri"}})");
  EXPECT_EQ(text(getErrorMessageJson(c, 500, "x=%d", 3)),
            R"({"name":"node1","error":{"code":500,"message":"Internal server error: x=3"}})");
  EXPECT_EQ(text(getErrorMessageJson(c, 404, "alone")), R"({"name":"node1","error":{"code":404,"message":"alone"}})");
  // The message is cut at 8,192 bytes with its terminator.
  const std::string big(10000, 'a');
  json_object *doc = getErrorMessageJson(c, 400, "%s", big.c_str());
  // The limit covers the class prefix too: "Bad request: " takes 13 characters, leaving room for
  // 8178 of the 10000 letters.
  EXPECT_EQ(std::strlen(json_object_get_string(member(member(doc, "error"), "message"))), 8191u);
  json_object_put(doc);
}

TEST_F(WebStatusNode, WholePageKeysInOrder) {
  ovshm_kiv_row(_shms, 0).status = OVST_READY;
  json_object *doc = getWebStatusInfo(c);
  EXPECT_EQ((std::vector<std::string>{"basicInfo", "clientInfo", "serverInfo", "serviceInfo", "proxyInfo",
                                      "threadInfo"}),
            keys(doc));
  EXPECT_EQ((std::vector<std::string>{"summaryThreadInfo", "detailThreadInfo"}), keys(member(doc, "threadInfo")));
  json_object_put(doc);
}

// Keys shown even when nothing is configured, in document order. A key for an unset text field,
// such as "user", or for a sub-setting of a disabled feature, such as "dosblockperiod", must not
// appear here.
const std::vector<std::string> kUnsetKeys = {
    "name", "shmkey", "kiv", "kivqtimeout", "nodeport", "listen", "zsvsslflag", "sslflag", "timeout",
    "timeoutstatus", "initialconnectiontimeout", "requestheadertimeout", "requestbodytimeout", "cacheentry",
    "requestringbufsize", "keepalive", "keepalivetimeout", "keepalivemax", "maxuser", "orvanedir", "indexname",
    "options", "errordocument", "languageprio", "logging", "filter", "ip", "ipcperm", "logperm", "listenbacklog",
    "sendbuffersize", "recvbuffersize", "ipcsendbuffersize", "ipcrecvbuffersize", "kivipcsendbuffersize",
    "kivipcrecvbuffersize", "svripcsendbuffersize", "svripcrecvbuffersize", "defaultmimetype", "expires",
    "limitrequestbody", "limitrequestfields", "limitrequestfieldsize", "limitrequestline", "servertokens",
    "serviceorder", "ipcbaseport", "ipcportrcvtimeout", "tcpgw", "urlrewrite", "useetag",
    "terminatecgiuponclientclose", "keepaliveerrorstatuscode", "accesslogthroughmox", "maxdechunksize",
    "htmlsforbidswebinf", "pylkivsendsocketbuffersize", "pylkivrecvsocketbuffersize", "useoldserverflowcontrol",
    "traceaccesslog", "checkurl", "ssimaxdepth", "handleunsolicitedreplyfromserver", "flowcontrolclienttozolt",
    "flowcontrolcraveltoclient", "forcecachemodificationcheck", "moxflushloginterval", "droplogstomoxhiwat",
    "droplogstomoxlowat", "debugkivmemory", "headers", "dosblock", "forceresponse10", "bindipv6only",
    "repeatablereadcountfromserver", "repeatablewritecounttoclient", "reuseportflag", "upperdirrestrict",
    "checkpingtimeoutstatus", "ignoremissingcolonerr", "http2flag",
};

// The same order with the conditional keys slotted in at their places. One key is replaced, not
// added: "listen" gives way to "port" when the addresses came from a port setting.
const std::vector<std::string> kSetKeys = {
    "name", "nodename", "user", "group", "hostname", "admin", "docroot", "svrroot", "method", "shmkey", "kiv",
    "kivqtimeout", "nodeport", "port", "zsvport", "zsvssllisten", "zsvsslflag", "zsvsslname", "racport", "sslflag",
    "sslname", "timeout", "timeoutstatus", "initialconnectiontimeout", "requestheadertimeout", "requestbodytimeout",
    "cacheentry", "cachekey", "maxcachememorysize", "cachemaxfilesize", "cachemaxcompresssize", "cacherefreshimage",
    "cacherefreshhtml", "cacherefreshzsv", "cacherefreshrproxy", "cacherefreshdir", "requestringbufsize",
    "keepalive", "keepalivetimeout", "keepalivemax", "maxuser", "orvanedir", "appdir", "pathdir", "usrlogdir",
    "icondir", "userdir", "envfile", "moxopt", "kivopt", "indexname", "options", "errordocument", "languageprio",
    "logging", "errorlog", "syslog", "filter", "nodetype", "ip", "ipcperm", "logperm", "listenbacklog",
    "sendbuffersize", "recvbuffersize", "ipcsendbuffersize", "ipcrecvbuffersize", "kivipcsendbuffersize",
    "kivipcrecvbuffersize", "svripcsendbuffersize", "svripcrecvbuffersize", "mimetypesconfig", "defaultmimetype",
    "rpafheader", "expires", "limitrequestbody", "limitrequestfields", "limitrequestfieldsize", "limitrequestline",
    "servertokens", "serviceorder", "ipcbaseport", "ipcportrcvtimeout", "tcpgw", "defaultcharset", "urlrewrite",
    "urlrewriteconfig", "useetag", "terminatecgiuponclientclose", "keepaliveerrorstatuscode",
    "accesslogthroughmox", "maxdechunksize", "htmlsforbidswebinf", "pylkivsendsocketbuffersize",
    "pylkivrecvsocketbuffersize", "useoldserverflowcontrol", "traceaccesslog", "checkurl", "checkurlto",
    "checkurlfrom", "checkurlzsvexcept", "ssimaxdepth", "handleunsolicitedreplyfromserver",
    "flowcontrolclienttozolt", "flowcontrolcraveltoclient", "forcecachemodificationcheck", "moxflushloginterval",
    "droplogstomoxhiwat", "droplogstomoxlowat", "debugkivmemory", "headers", "dosblock", "dosblocktablesize",
    "dosblockpagecount", "dosblockpageinterval", "dosblocksitecount", "dosblocksiteinterval", "dosblockperiod",
    "dosblockwhitelist", "forceresponse10", "bindipv6only", "repeatablereadcountfromserver",
    "repeatablewritecounttoclient", "reuseportflag", "upperdirrestrict", "checkpingtimeoutstatus",
    "ignoremissingcolonerr", "http2flag",
};

TEST_F(WebStatusNode, NodeKeysWithOptionsUnset) {
  node_info_t &n = *_shmc.node;
  std::strcpy(n.nodename, "node1");  // equal to the name: no key
  json_object *doc = getNodeConfigJson(c);
  json_object *node = member(doc, "node");
  EXPECT_EQ(kUnsetKeys, keys(node));
  EXPECT_EQ(json_object_get_int(member(node, "timeoutstatus")), 500);
  EXPECT_STREQ(json_object_get_string(member(node, "options")), "StrictAuthorizationHdrFormat");
  EXPECT_STREQ(json_object_get_string(member(node, "ip")), "");
  EXPECT_EQ(json_object_array_length(member(node, "keepaliveerrorstatuscode")), 0u);
  // Sizes left at 0 show what a fresh socket gets.
  EXPECT_EQ(json_object_get_int(member(node, "sendbuffersize")), ov_default_bufsize(AF_INET, SO_SNDBUF));
  EXPECT_EQ(json_object_get_int(member(node, "ipcrecvbuffersize")), ov_default_bufsize(AF_UNIX, SO_RCVBUF));
  EXPECT_EQ(json_object_get_int(member(node, "pylkivrecvsocketbuffersize")), ov_default_bufsize(AF_UNIX, SO_RCVBUF));
  json_object_put(doc);
}

TEST_F(WebStatusNode, NodeKeysWithOptionsSet) {
  node_info_t &n = *_shmc.node;
  // Any non-empty text is enough to bring a key into the document, so one dummy value serves all
  // these fields.
  for (char *f : {n.nodename, n.user, n.group, n.hostname, n.admin, n.docroot, n.svrroot, n.appdir, n.pathdir,
                  n.usrlog_dir, n.icondir, n.envfile, n.moxopt, n.kivopt, n.mimetypes_conf, n.rpaf_header,
                  n.url_rewrite_config, n.default_charset})
    std::strcpy(f, "x");
  // Three separate bits give "GET, HEAD, UNLOCK"; bit 0x2 is left clear so that a gap in the mask
  // is covered.
  n.method = 0x1 | 0x4 | 0x2000;
  n.listen_is_port = 1;
  ov_sockaddr_info_get_numeric(&n.listen[0], "127.0.0.1", 0, 8080);
  n.zsv_listen_is_zsvport = 1;
  ov_sockaddr_info_get_numeric(&n.zsv_listen[0], "127.0.0.1", 0, 9900);
  ov_sockaddr_info_get_numeric(&n.zsv_ssl_listen[0], "127.0.0.1", 0, 9901);
  n.zsvsslflag = n.sslflag = 1;
  n.zsv_ssl_ind = n.ssl_ind = 0;
  n.racport = 3000;
  n.cache_entry = 10;
  std::strcpy(n.userdir.userdir, "public_html");
  n.userdir.globally_disabled = 1;
  // The field holds several names one after another, each with its own terminator, so strcpy would
  // stop after "ann". The zeroed memory behind the 8 bytes ends the list, and each name becomes
  // its own "enabled" entry.
  std::memcpy(n.userdir.enabled_users, "ann\0bob\0", 8);
  n.log_ind[0] = 0;
  n.errlog_ind = 1;
  n.syslog_ind = 1;
  n.nodetype = 1;
  n.ip = htonl(0x7f000001);
  n.sendbufsize = 65536;
  n.check_url = 1;
  n.dos_block = 1;
  n.dos_block_white_list[0].type = T_IP;
  std::strcpy(n.dos_block_white_list[0].ipsubstr, "10.0.0.0/8");
  // The array starts at status 100, so 400 is entry 300 and 503 is entry 403. The document adds
  // the 100 back and lists [400,503].
  n.keepalive_error_status_code[400 - 100] = 1;
  n.keepalive_error_status_code[503 - 100] = 1;
  n.server_tokens = 5;
  std::strcpy(n.custom_server, "Edge");
  json_object *doc = getNodeConfigJson(c);
  json_object *node = member(doc, "node");
  EXPECT_EQ(kSetKeys, keys(node));
  EXPECT_STREQ(json_object_get_string(member(node, "method")), "GET, HEAD, UNLOCK");
  EXPECT_STREQ(json_object_get_string(member(node, "ip")), "127.0.0.1");
  EXPECT_STREQ(json_object_get_string(member(node, "sslname")), "tls1");
  EXPECT_STREQ(json_object_get_string(member(node, "errorlog")), "err");
  EXPECT_STREQ(json_object_get_string(member(node, "servertokens")), "Custom=Edge");
  EXPECT_EQ(json_object_get_int(member(node, "sendbuffersize")), 65536);
  EXPECT_EQ(json_object_get_int(member(node, "zsvport")), 9900);
  // The extra reference taken here is the one text() releases; the document keeps its own until
  // the final put.
  EXPECT_EQ(text(json_object_get(member(node, "userdir"))), R"(["public_html","disabled","enabled ann","enabled bob"])");
  EXPECT_EQ(text(json_object_get(member(node, "keepaliveerrorstatuscode"))), "[400,503]");
  EXPECT_EQ(text(json_object_get(member(node, "port"))), R"(["127.0.0.1:8080"])");
  json_object_put(doc);
}

// Valid indexes run from 0 to 1 here. One past the end is treated like an unset index, while the
// valid syslog index beside it still resolves to its name.
TEST_F(WebStatusNode, LoggingIndexOutsideTheRecordsLeavesTheKeyOut) {
  _shmc.node->errlog_ind = 2;  // past the two LOGGING records
  _shmc.node->syslog_ind = 1;
  json_object *doc = getNodeConfigJson(c);
  json_object *node = member(doc, "node");
  EXPECT_EQ(member(node, "errorlog"), nullptr);
  EXPECT_STREQ(json_object_get_string(member(node, "syslog")), "err");
  json_object_put(doc);
}

TEST_F(WebStatusNode, ThreadSummaryRows) {
  ovshm_kiv_row(_shms, 0).status = OVST_READY;
  ovshm_kiv_row(_shms, 1).status = OVST_NOT_READY;
  kivthread_stat_t *b = _shms.kivthread;
  // A handler's rows are one access-log row and then four workers, so 1 and 4 are the first and
  // last worker. They are summed: 5 + 3000000000 = 3000000005 and 4 + 2 = 6. The last column is
  // the difference, 2999999999, which wraps to -1294967297 as a 32-bit integer.
  b[1].tcount = 5, b[1].pcount = 4;
  b[4].tcount = 3000000000u, b[4].pcount = 2;
  EXPECT_EQ(text(getKivThreadSummaryStatJson(c)),
            R"({"kiv":[{"name":0,"status":"RDY","kivthread":[[0,"ACCESSLOG","NRDY",0,0.0,0.0,0],)"
            R"([1,"WORKER","RDY",4,3000000005.0,6.0,-1294967297],[2,"SENDFILE","NRDY",0,0.0,0.0,0]]},)"
            R"({"name":1,"status":"NRDY","kivthread":[]}]})");
}

TEST_F(WebStatusNode, ThreadRowsOfSeveralRecordsRunOn) {
  kiv_thread_info_t *two = zeroed<kiv_thread_info_t>(2);
  // The second record copies the first and then shrinks to one worker and gains an acceptor, so
  // the two blocks have different sizes and a fixed stride would read the wrong rows.
  two[0] = two[1] = _shmc.kiv_thread[0];
  two[1].worker_threads = 1;
  two[1].acceptor_threads = 1;
  free(_shmc.kiv_thread);
  _shmc.kiv_thread = two;
  _shmc.sysinfo->kiv_thread_count = 2;
  // The tables were sized for one record, so they must be laid out again before any row is
  // touched. This also clears the handler states, which is why the status is set afterwards.
  layout();
  ovshm_kiv_row(_shms, 0).status = OVST_READY;
  const int block = 5;  // 1 + 4 workers of the first record
  _shms.kivthread[block + 1].tcount = 9;
  _shms.kivthread[block + 2].pcount = 7;  // the second record's acceptor row
  json_object *doc = getKivThreadSummaryStatJson(c);
  json_object *rows = member(json_object_array_get_idx(member(doc, "kiv"), 0), "kivthread");
  // The first record gives three rows, and the second gives four because acceptors are listed only
  // when configured. The first column numbers them straight through, 0 to 6.
  ASSERT_EQ(json_object_array_length(rows), 7u);
  EXPECT_EQ(text(json_object_get(json_object_array_get_idx(rows, 4))), R"([4,"WORKER","RDY",1,9.0,0.0,9])");
  // Here the second counter exceeds the first, 7 against 0, and the difference column stays at 0
  // instead of going negative.
  EXPECT_EQ(text(json_object_get(json_object_array_get_idx(rows, 6))), R"([6,"ACCEPTOR","RDY",1,0.0,7.0,0])");
  json_object_put(doc);
}

// Without an address the zeroed one stays in place. The port is the same for every client, so only
// the address can tell two of them apart.
void set_addr(cli_stat_t &s, int status, const char *ip) {
  s.status = status;
  if (ip != nullptr) ov_sockaddr_info_get_numeric(&s.remote_sa, ip, 0, 40000);
}

TEST_F(WebStatusNode, ClientCountsDistinctAddresses) {
  ovshm_kiv_row(_shms, 0).status = OVST_READY;
  ovshm_kiv_row(_shms, 1).status = OVST_BLOCK_LISTEN;  // serving, but not listed here
  _shmc.node->drop_clicount[0] = 3;
  cli_stat_t *h0 = _shms.cli, *h1 = _shms.cli + 4;
  set_addr(h0[0], OVST_RUNNING, "127.0.0.1");
  set_addr(h0[1], OVST_READY, "::ffff:127.0.0.1");  // the same address, IPv4-mapped
  set_addr(h0[2], OVST_READY, nullptr);             // idle slot without an address
  set_addr(h0[3], 28, "127.0.0.9");                 // past the in-use states
  set_addr(h1[0], OVST_RUNNING, "127.0.0.2");
  // Each row holds the handler, its clients, their distinct addresses and its drops. Slots 0 and 1
  // count as two clients on one address; slots 2 and 3 are left out.
  EXPECT_EQ(text(getClientInfoJson(c)), R"({"kiv":[[0,2,1,3],["total",2,1,3]]})");
  ovshm_kiv_row(_shms, 1).status = OVST_READY;
  EXPECT_EQ(text(getClientInfoJson(c)), R"({"kiv":[[0,2,1,3],[1,1,1,0],["total",3,2,3]]})");
  // The short form gives 2, although the total row above counts three clients.
  EXPECT_EQ(text(getClientInfoJsonForWebstatus(c)), R"({"maxuser":8,"CurrentClient":2})");
}

// SetUp leaves both handler rows zeroed, which is not ready, so no handler is listed; the total
// row is still written, with zeros.
TEST_F(WebStatusNode, NoReadyHandlerGivesTheTotalRowAlone) {
  EXPECT_EQ(text(getClientInfoJson(c)), R"({"kiv":[["total",0,0,0]]})");
}

TEST_F(WebStatusNode, ServerRowsSkipDummyAndListBlockedListeners) {
  ovshm_kiv_row(_shms, 1).status = OVST_BLOCK_LISTEN;
  // Server rows are grouped by handler. With a single server, index 1 is handler 1's row; with
  // more servers the index would move.
  _shms.svr[1].status = 30;  // handler 1's row of server 0, past the name table
  _shms.svr[1].requests = 4000000000u;
  // Unlike the client list, this one includes a handler in the blocked-listen state. Handler 0 is
  // not ready and gives no row. 4000000000 requests wrap to -294967296.
  EXPECT_EQ(text(getServerInfoJson(c)), R"({"server":[[1,"cgi1",0,"UNKNOWN",0,0,0,0,0,0,0,-294967296]]})");
  std::strcpy(_shmc.svr[0].name, "__dummy");
  EXPECT_EQ(text(getServerInfoJson(c)), R"({"server":[]})");
}

TEST_F(WebStatusNode, ServiceRowQueueOnlyWhenMoreWereQueued) {
  ovshm_kiv_row(_shms, 0).status = OVST_READY;
  std::strcpy(_shmc.svc[1].name, "svcA");
  svc_stat_t &s = _shms.svc[1];
  // The call average is 3 s over 2 = 1.5. With qcount equal to cqcount nobody is waiting, so the
  // queue column and its average are both 0 although 9 seconds are recorded.
  s.count = 2, s.ttime = {3, 0}, s.cqcount = 4, s.qcount = 4, s.qtime = {9, 0};
  EXPECT_EQ(text(getServiceStatJson(c)),
            R"({"kiv":[{"name":0,"status":"RDY","service":[["svcA",2,1.5,4,0,0.0,"NRDY"]]},)"
            R"({"name":1,"status":"NRDY","service":[]}]})");
  s.qcount = 7;  // three waited: 9 s over 3
  EXPECT_EQ(text(getServiceStatJson(c)),
            R"({"kiv":[{"name":0,"status":"RDY","service":[["svcA",2,1.5,4,7,3.0,"NRDY"]]},)"
            R"({"name":1,"status":"NRDY","service":[]}]})");
}

}  // namespace
