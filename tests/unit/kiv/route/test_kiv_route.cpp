// Routing: balancing over a group's servers, the routing cookies, and the dispatch of real
// requests written into a client socket (step order, the handler's own answers, refusals).
#include <poll.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include <string>
#include <vector>

#include "../core/kiv_tables_fixture.h"
#include "../http1/kiv_http1_fixture.h"
#include "kiv_http1.h"
#include "ovhttp_access.h"
#include "ovhttp_hooks.h"
#include "ovhttp_packet.h"
#include "h2/kiv_h2_hooks.h"
#include "route/kiv_route_hooks.h"
#include "route/kiv_route.h"
#include "route/kiv_route_steps.h"
#include "spr/kiv_spr.h"

namespace {

using namespace kivtest;

// ---- Balancing ----

class KivRouteBalance : public Tables {
 protected:
  // Servers with the given LBFactor in one group of the given type.
  void group(int type, std::vector<int> factors, int backup = -1) {
    svg_info_t &g = img.add_group();
    g.lb_type = type;
    g.lb_backup_ind = backup;
    for (size_t i = 0; i < factors.size(); i++) g.lb_servers_ind[i] = static_cast<int>(i);
    for (int f : factors) img.add_server(SVRTYPE_CGI, 0).lb_factor = f;
    if (backup >= 0) img.add_server(SVRTYPE_CGI, 0);
    img.publish();
    ASSERT_EQ(init_svr(), 1);
    ASSERT_EQ(init_svg(), 1);
    for (int i = 0; i < static_cast<int>(img.svrs.size()); i++) svr[i].status = ST_READY;
  }
  std::string picks(int n) {
    std::string out;
    for (int i = 0; i < n; i++) {
      const int s = ovlb_schedule(0, -1);
      out += s < 0 ? '-' : static_cast<char>('A' + s);
    }
    return out;
  }
};

TEST_F(KivRouteBalance, StaticFactorsCountFromTheRotationPoint) {
  group(1, {2, 1});
  EXPECT_EQ(picks(4), "ABAB") << "first round of a fresh start";
  EXPECT_EQ(picks(9), "AABAABAAB") << "rounds after the first";
}

TEST_F(KivRouteBalance, StaticSkipsServersThatAreNotReady) {
  group(1, {1, 1, 1});
  svr[1].status = ST_NOT_READY;
  EXPECT_EQ(picks(4), "ACAC");
}

TEST_F(KivRouteBalance, DynamicPrefersAServerWithRoomInItsProcesses) {
  group(0, {1, 1});
  img.svrs[0].curproc = 2;
  img.svrs[1].curproc = 1;
  svr[0].qcount = 2;  // every process of A has a request waiting
  svr[1].qcount = 0;
  EXPECT_EQ(picks(2), "BB");
  svr[1].qcount = 1;  // both full: the first ready from the rotation point
  EXPECT_EQ(picks(1), "A");
  EXPECT_EQ(picks(1), "B");
}

TEST_F(KivRouteBalance, BackupOnlyWhenReady) {
  group(1, {1, 1}, 2);
  svr[0].status = svr[1].status = ST_NOT_READY;
  EXPECT_EQ(picks(2), "CC");
  svr[2].status = ST_NOT_READY;
  EXPECT_EQ(picks(1), "-");
}

// ---- Cookies ----

struct ScanCase {
  const char *value;
  const char *left;       // the value after the scan
  const char *session;    // the session text taken out ("" none)
  int jsession_at;
};

TEST(KivRouteCookie, ScanTakesOutTheSessionCookieOnly) {
  const ScanCase cases[] = {
      {"_ovsession=00010020000000042", "", "_ovsession=00010020000000042", -1},
      {"a=1; _ovsession=00010020000000042", "a=1", "_ovsession=00010020000000042", -1},
      {"_ovsession=00010020000000042; a=1", " a=1", "_ovsession=00010020000000042", -1},
      {"a=1; _ovsession=1234567890123456; b=2", "a=1;  b=2", "_ovsession=1234567890123456", -1},
      {"_OVSESSION=00010020000000042", "_OVSESSION=00010020000000042", "", -1},
      {"x=1; JSESSIONID=abc.eng1; JSESSIONID=def.eng2", "x=1; JSESSIONID=abc.eng1; JSESSIONID=def.eng2", "", 5},
      {"_ovsession=00010020000000042; JSESSIONID=a.b", " JSESSIONID=a.b", "_ovsession=00010020000000042", 1},
  };
  for (const ScanCase &k : cases) {
    std::string v = k.value;
    kiv_cookie_scan_t out;
    kiv_cookie_scan(v.data(), &out);
    EXPECT_STREQ(v.c_str(), k.left) << k.value;
    EXPECT_STREQ(out.session, k.session) << k.value;
    EXPECT_EQ(out.session_found, k.session[0] != '\0' ? 1 : 0) << k.value;
    EXPECT_EQ(out.jsession_at, k.jsession_at) << k.value;
  }
}

TEST(KivRouteCookie, SessionIdNeedsSeventeenDigits) {
  struct Case {
    const char *text;
    int result, node_kivno, seqno;
  } const cases[] = {
      {"_ovsession=00010020000000042", 1, kiv_nkivno(3, 1, 2), 42},
      {"_ovsession= 00070990123456789", 1, kiv_nkivno(3, 7, 99), 123456789},
      {"_ovsession=0001002000000004", -1, 0, 0},    // 16 characters
      {"_ovsession=000100200000000420", -1, 0, 0},  // 18 characters
      {"_ovsession=0001002000000004x", -1, 0, 0},
      {"_ovsession=00010022147483647", 1, kiv_nkivno(3, 1, 2), 2147483647},  // the largest sequence number
      {"_ovsession=00010022147483648", -1, 0, 0},  // one more does not fit a handler's counter
      {"_ovsession=00015005000000021", -1, 0, 0},
      {"_ovsession", 0, 0, 0},
  };
  for (const Case &k : cases) {
    session_id_t sid{};
    EXPECT_EQ(kiv_session_id_decode(k.text, static_cast<int>(strlen(k.text)), 3, &sid), k.result) << k.text;
    if (k.result != 1) continue;
    EXPECT_EQ(sid.node_kivno, k.node_kivno) << k.text;
    EXPECT_EQ(sid.spri, -1) << k.text;
    EXPECT_EQ(sid.seqno, k.seqno) << k.text;
  }
}

TEST(KivRouteCookie, FindCookieByItsWholeName) {
  struct Case {
    const char *cookies, *key;
    int at, len;
  } const cases[] = {
      {"MYSESS=abc.e1", "MYSESS", 0, 13},
      {"a=1; mysess=abc.e1; b=2", "MYSESS", 5, 13},
      {"a=1;  MySess =x.e2", "mysess", 6, 12},
      {"MYSESSION=abc.e1; MYSESS=def.e2", "MYSESS", 18, 13},  // a longer name is another cookie
      {"MYSESS=first.e1; MYSESS=second.e2", "MYSESS", 0, 15},
      {"a=MYSESS=x", "MYSESS", -1, 0},
      {"", "MYSESS", -1, 0},
      {"MYSESS=x", "", -1, 0},
  };
  for (const Case &k : cases) {
    int len = 0;
    EXPECT_EQ(kiv_find_cookie(k.cookies, k.key, &len), k.at) << k.cookies;
    if (k.at >= 0) {
      EXPECT_EQ(len, k.len) << k.cookies;
    }
  }
}

// What the cookie parser handed the engine choice: the engine's name and the session part.
std::string seen_engine, seen_session;
bool engine_refused = false;
bool record_engine(cli_t *c, const char *engine, int engine_len, const char *session, int session_len) {
  seen_engine.assign(engine, static_cast<size_t>(engine_len));
  seen_session.assign(session, static_cast<size_t>(session_len));
  c->zengineno = 7;
  return !engine_refused;
}

// The engine is named after the session's last dot, a "NNNNKKK." node part before it skipped;
// a cookie without a name after its dot routes to no engine.
TEST_F(Tables, KivRouteJsessionEngineSuffix) {
  img.domain->domain_id = 2;
  struct Case {
    const char *text;
    bool refused;
    int result, zengineno;
    const char *engine, *session;  // what the engine choice was given; null when it was not asked
  } const cases[] = {
      {"JSESSIONID=ABCDEF.0003004.engine7", false, 1, 7, "engine7", "ABCDEF.0003004"},
      {"JSESSIONID=ABCDEF.engine7", false, 1, 7, "engine7", "ABCDEF"},
      {"JSESSIONID= ABCDEF.engine7", false, 1, 7, "engine7", "ABCDEF"},
      {"JSESSIONID=ABCDEF.000300x.engine7", false, 1, 7, "000300x.engine7", "ABCDEF"},  // not a node part
      {"JSESSIONID=ABCDEF.0003004engine7", false, 1, 7, "0003004engine7", "ABCDEF"},
      {"JSESSIONID=ABCDEF.0003004.", false, 1, 7, "", "ABCDEF.0003004"},
      {"JSESSIONID=ABCDEF.0003004.engine7", true, -1, 7, "engine7", "ABCDEF.0003004"},
      {"JSESSIONID=ABCDEF", false, 1, -1, nullptr, nullptr},
      {"JSESSIONID=ABCDEF.", false, 1, -1, nullptr, nullptr},
      {"JSESSIONID", false, 0, -1, nullptr, nullptr},
  };
  const auto saved = kiv_route_hooks.session_engine;
  kiv_route_hooks.session_engine = record_engine;
  for (const Case &k : cases) {
    seen_engine = seen_session = "<not asked>";
    engine_refused = k.refused;
    cli_t c{};
    c.zengineno = 5;
    EXPECT_EQ(parse_cookie_for_jsession(&c, k.text, static_cast<int>(strlen(k.text))), k.result) << k.text;
    EXPECT_EQ(c.zengineno, k.zengineno) << k.text;
    EXPECT_EQ(seen_engine, k.engine != nullptr ? k.engine : "<not asked>") << "engine named by " << k.text;
    EXPECT_EQ(seen_session, k.session != nullptr ? k.session : "<not asked>") << "session part of " << k.text;
  }
  kiv_route_hooks.session_engine = saved;
}

TEST(KivRouteCookie, HeaderLineKeepsTheRestAndCarriesTheSession) {
  struct Case {
    const char *line, *slot;
    int node_kivno;
  } const cases[] = {
      {"Cookie: a=1; _ovsession=00010020000000042", "a=1", kiv_nkivno(0, 1, 2)},
      {"Cookie: _ovsession=00010020000000042", "<absent>", kiv_nkivno(0, 1, 2)},
      {"Cookie: _ovsession=0001002000000004; b=2", "b=2", -1},
      {"Cookie: a=1", "a=1", -1},
  };
  for (const Case &k : cases) {
    http1_test::Slot slot;
    std::string line = k.line;
    ASSERT_GE(parse_mime_header(slot.c(), line.data()), 0) << k.line;
    EXPECT_EQ(http1_test::str(slot.hp(), slot.r()->shdr[KIVP_SHDR_COOKIE]), k.slot) << k.line;
    EXPECT_EQ(slot.r()->sid.node_kivno, k.node_kivno) << k.line;
  }
}

// ---- Dispatch of real requests ----

std::vector<std::string> steps;
void record_step(const char *s) { steps.emplace_back(s); }

class KivRouteDispatch : public Tables {
 protected:
  void SetUp() override {
    Tables::SetUp();
    img.node->keep_alive = 1;
    img.node->method = 0x7fffffff;
    img.node->options = 0x7ffffff;
    img.node->proxy_ipaddr = -1;
    // The default static service, and a CGI service behind EXT "cgi" with its server.
    img.add_ext_service("@html", 2, OV_SVC_SVRI_WORKERTHREAD);
    img.svcs.back().status = 1;
    img.svcs.back().svgno = -1;
    img.exts.back().svrtype = SVRTYPE_HTML;
    img.exts.back().options = OV_EXT_UNSET;
    img.add_server(SVRTYPE_CGI, 0);
    strcpy(img.svrs.back().name, "cgisvr");
    img.add_group().svrtype = SVRTYPE_CGI;
    img.add_ext_service("cgisvc", 0, 0);
    img.svcs.back().svgno = 0;
    img.exts.back().svrtype = SVRTYPE_CGI;
    img.exts.back().match = OV_MATCH_EXACT;
    strcpy(img.exts.back().extension, "cgi");
    img.publish();
    dflt_html_svci = 0;
    ASSERT_EQ(init_svr(), 1);
    ASSERT_EQ(init_svg(), 1);
    ASSERT_EQ(init_cli(4), 1);
    ovhttp_hooks_install({.ready_for_send_to_cli = kiv_send_to_cli, .clear_cli = kiv_clear_cli});
    kiv_dispatch_install({});
    kiv_dispatch_step_trace = record_step;
    steps.clear();
    const int i = cli_add_for_cli(1, tcp.give(), CLIENT_HTTP, ST_READY, nullptr);
    ASSERT_GE(i, 0);
    c = &cli[i];
    // The node listens where the connection arrived.
    img.node->listen[0] = *c->local_sa;
  }
  void TearDown() override {
    kiv_dispatch_step_trace = nullptr;
    if (c->fd >= 0) connectionCloseWithCaller(c, 0);
    ovhttp_hooks_install({});
    dflt_html_svci = -1;
    Tables::TearDown();
  }
  // The reply to one request.
  std::string ask(const std::string &request) {
    steps.clear();
    EXPECT_EQ(write(tcp.b, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    kiv_cli_reader(c)(c->ev, c);
    return drain(tcp.b);
  }
  // The reply to one request on a connection of its own (a refusal closes the connection).
  std::string ask_once(const std::string &request) {
    TcpPair pair;
    const int i = cli_add_for_cli(1, pair.give(), CLIENT_HTTP, ST_READY, nullptr);
    EXPECT_GE(i, 0);
    if (i < 0) return "";
    cli_t *one = &cli[i];
    img.node->listen[0] = *one->local_sa;
    EXPECT_EQ(write(pair.b, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    kiv_cli_reader(one)(one->ev, one);
    std::string reply = drain(pair.b);
    if (one->fd >= 0) connectionCloseWithCaller(one, 0);
    return reply;
  }
  bool ran(const char *step) const {
    for (const std::string &s : steps)
      if (s == step) return true;
    return false;
  }
  size_t at(const char *step) const {
    for (size_t i = 0; i < steps.size(); i++)
      if (steps[i] == step) return i;
    return steps.size();
  }
  TcpPair tcp;
  cli_t *c = nullptr;
};

std::string status_line(const std::string &reply) { return reply.substr(0, reply.find("\r\n")); }
std::string body_of(const std::string &reply) {
  const size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}
std::string header(const std::string &reply, const std::string &name) {
  const size_t at = reply.find("\r\n" + name + ": ");
  if (at == std::string::npos || at > reply.find("\r\n\r\n")) return "<absent>";
  const size_t from = at + name.size() + 4;
  return reply.substr(from, reply.find("\r\n", from) - from);
}

TEST_F(KivRouteDispatch, TraceIsAnsweredBeforeTheServerTypeCheck) {
  img.node->options = SVRTYPE_HTML;  // CGI is not allowed on this node
  const std::string r = ask("TRACE /a.cgi HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK");
  EXPECT_EQ(steps.back(), "trace");
  EXPECT_FALSE(ran("server_types"));
  const std::string g = ask("GET /a.cgi HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_line(g), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(steps.back(), "server_types");
}

// Route runs an HTTP/1 head's steps itself: the hook table's request-head step is HTTP/2's
// alone, and an HTTP/1 request reaches the dispatch without it.
TEST_F(KivRouteDispatch, AnHttp1HeadReachesTheDispatchWithoutTheHookTablesHeadStep) {
  const auto saved = kiv_h2_hooks.request_head;
  kiv_h2_hooks.request_head = nullptr;
  const std::string r = ask("TRACE /a.cgi HTTP/1.1\r\nHost: x\r\n\r\n");
  kiv_h2_hooks.request_head = saved;
  EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK");
  EXPECT_TRUE(ran("trace"));
}

// A proxy route chosen for the request's head stands at the dispatch while nothing it was chosen
// on has changed; a request whose path changed since is matched again.
int proxy_claims = 0;
const reverse_proxy_info_t fake_route{};
kiv_claim claim_for_proxy(cli_t *c, header_t *, int) {
  proxy_claims++;
  cli_rproxy_s *r = kiv_rproxy_take(c);
  if (r == nullptr) return kiv_claim::failed;
  r->type = RPROXY_CLIENT;
  r->rp_shminfo = &fake_route;
  return kiv_claim::taken;
}
bool held_at_step = false, held_after_change = true;
step_result proxy_step(cli_t *c) {
  held_at_step = kiv_proxy_choice_holds(c);
  // The path changes (as a rewrite would make it): the choice no longer stands.
  EXPECT_GE(put_kivp_uri(c, KIVP_URI_PATH, "/other", 6), 0);
  held_after_change = kiv_proxy_choice_holds(c);
  return step_stop(kiv_step_refuse(c, 502, "[ERR-00000] test"));
}

TEST_F(KivRouteDispatch, AProxyRouteChosenForTheHeadStandsUntilWhatItReadChanges) {
  const auto saved_claim = kiv_route_hooks.rproxy_claim;
  const kiv_dispatch_steps_t saved = kiv_dispatch_steps;
  kiv_route_hooks.rproxy_claim = claim_for_proxy;
  kiv_dispatch_steps.rproxy = proxy_step;
  proxy_claims = 0;
  const std::string r = ask("GET /p/x HTTP/1.1\r\nHost: x\r\n\r\n");
  kiv_route_hooks.rproxy_claim = saved_claim;
  kiv_dispatch_steps = saved;
  EXPECT_EQ(status_line(r), "HTTP/1.1 502 Bad Gateway");
  EXPECT_EQ(proxy_claims, 1) << "the dispatch matched the request's route a second time";
  EXPECT_TRUE(held_at_step);
  EXPECT_FALSE(held_after_change) << "a changed path kept the route chosen for the old one";
}

TEST_F(KivRouteDispatch, CacheIsConsultedBeforeTheSession) {
  const std::string r = ask("GET /a.cgi HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(ran("cache") && ran("session")) << r;
  EXPECT_LT(at("redirect"), at("cache"));
  EXPECT_LT(at("cache"), at("session"));
  EXPECT_LT(at("session"), at("availability"));
  // No process of the CGI server runs: the request waits in its queue while one is started; it
  // is not served as a static file.
  EXPECT_EQ(r, "");
  EXPECT_FALSE(ran("static"));
  ASSERT_EQ(c->status, ST_QUEUED);
  smsg_t *e = dequeue_svr_iq(c->svri, c->no);
  ASSERT_NE(e, nullptr);
  OVMEM_FREE(e->hp);
  free_smsg(e);
}

// A file-gateway request whose pre-processing service already named the file comes back for
// its post-processing service: after the service step it skips the checks of its first pass and
// goes to the engine step. Without a named file it takes every step.
cli_t *gateway_client = nullptr;
const char *gateway_file = "";
void mark_gateway_request(const char *step) {
  record_step(step);
  if (std::string(step) != "errmsg") return;
  gateway_client->rhp->svci.flags |= KIVP_RQ_POSVC_SECTION;
  ASSERT_EQ(kiv_cli_keep_text(gateway_client, KIV_TEXT_FOUND_URIPATH, gateway_file, KIV_FOUND_PATH_SIZE), 1);
}

TEST_F(KivRouteDispatch, FileGatewayRequestWithANamedFileGoesOnToTheEngineStep) {
  gateway_client = c;
  kiv_dispatch_step_trace = mark_gateway_request;
  gateway_file = "/store/f.txt";
  ask("GET /a.cgi HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(steps, (std::vector<std::string>{"errmsg", "service", "rproxy", "posvc", "engine", "host_routing", "schedule"}));
}

TEST_F(KivRouteDispatch, FileGatewayRequestWithoutANamedFileTakesEveryCheck) {
  gateway_client = c;
  kiv_dispatch_step_trace = mark_gateway_request;
  gateway_file = "";
  ask("GET /a.cgi HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(ran("method") && ran("cache") && ran("availability")) << "no named file: every check runs";
}

// The areas above route place their steps at start; with them left out, a request still takes
// every step in order and, with no process to schedule it, is refused rather than lost.
TEST_F(KivRouteDispatch, WithoutTheAreasStepsARequestTakesEveryStepAndIsRefused) {
  const kiv_dispatch_steps_t saved = kiv_dispatch_steps;
  kiv_dispatch_steps = {};
  _shmc.svc[1].status = 1;  // the CGI service is usable
  const std::string r = ask("GET /a.cgi HTTP/1.1\r\nHost: x\r\n\r\n");
  kiv_dispatch_steps = saved;
  EXPECT_EQ(status_line(r), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(steps, (std::vector<std::string>{"errmsg", "service", "rproxy", "posvc", "method", "errdoc_get", "push_key",
                                             "trace", "options", "server_types", "redirect", "cache", "session",
                                             "svg_auth", "availability", "filters", "worker_auth", "plugins_state",
                                             "service_state", "web_token", "static", "engine", "host_routing",
                                             "schedule"}));
}

// Without a trace the dispatch takes its own road: the areas' steps it reaches, in their order,
// and where it stops or jumps to the engine step must be those of the traced road. Each area
// step below records itself; one of them may stop the request or mark it for the engine step.
std::vector<std::string> areas;
const char *area_stops_at = "";
const char *area_marks_gateway_at = "";
template <const char *Name>
step_result record_area(cli_t *c) {
  areas.emplace_back(Name);
  if (std::string(Name) == area_marks_gateway_at) {
    c->rhp->svci.flags |= KIVP_RQ_POSVC_SECTION;
    EXPECT_EQ(kiv_cli_keep_text(c, KIV_TEXT_FOUND_URIPATH, "/store/f.txt", KIV_FOUND_PATH_SIZE), 1);
  }
  if (std::string(Name) == area_stops_at || std::string(Name) == "schedule")
    return step_stop(kiv_step_refuse(c, 403, "[ERR-00000] test"));
  return kGoOn;
}
constexpr char kRproxy[] = "rproxy", kPushKey[] = "push_key", kCache[] = "cache", kSession[] = "session",
               kSvgAuth[] = "svg_auth", kAvailability[] = "availability", kFilters[] = "filters",
               kWorkerAuth[] = "worker_auth", kPlugins[] = "plugins", kServerState[] = "server_state",
               kStatic[] = "static", kHostRouting[] = "host_routing", kSchedule[] = "schedule";

TEST_F(KivRouteDispatch, TheUntracedDispatchTakesTheTracedOnesStepsInItsOrder) {
  struct Case {
    const char *path, *stop, *gateway;
    std::vector<std::string> expect;
  } const cases[] = {
      {"/a.cgi", "", "",
       {"rproxy", "push_key", "cache", "session", "svg_auth", "availability", "filters", "worker_auth", "server_state",
        "static", "host_routing", "schedule"}},
      {"/x.html", "", "",
       {"rproxy", "push_key", "cache", "session", "svg_auth", "availability", "filters", "worker_auth", "plugins",
        "static", "host_routing", "schedule"}},
      {"/a.cgi", "session", "", {"rproxy", "push_key", "cache", "session"}},
      {"/a.cgi", "", "rproxy", {"rproxy", "host_routing", "schedule"}},
  };
  const kiv_dispatch_steps_t saved = kiv_dispatch_steps;
  const struct {
    kiv_step_fn kiv_dispatch_steps_t::*place;
    kiv_step_fn step;
  } places[] = {
      {&kiv_dispatch_steps_t::rproxy,       record_area<kRproxy>},
      {&kiv_dispatch_steps_t::push_key,     record_area<kPushKey>},
      {&kiv_dispatch_steps_t::cache,        record_area<kCache>},
      {&kiv_dispatch_steps_t::session,      record_area<kSession>},
      {&kiv_dispatch_steps_t::svg_auth,     record_area<kSvgAuth>},
      {&kiv_dispatch_steps_t::availability, record_area<kAvailability>},
      {&kiv_dispatch_steps_t::filters,      record_area<kFilters>},
      {&kiv_dispatch_steps_t::worker_auth,  record_area<kWorkerAuth>},
      {&kiv_dispatch_steps_t::plugins,      record_area<kPlugins>},
      {&kiv_dispatch_steps_t::server_state, record_area<kServerState>},
      {&kiv_dispatch_steps_t::static_file,  record_area<kStatic>},
      {&kiv_dispatch_steps_t::host_routing, record_area<kHostRouting>},
      {&kiv_dispatch_steps_t::schedule,     record_area<kSchedule>},
  };
  kiv_dispatch_steps = {};
  for (const auto &p : places) kiv_dispatch_steps.*p.place = p.step;
  _shmc.svc[1].status = 1;  // the CGI service is usable
  for (const Case &k : cases) {
    area_stops_at = k.stop;
    area_marks_gateway_at = k.gateway;
    for (const bool traced : {true, false}) {
      kiv_dispatch_step_trace = traced ? record_step : nullptr;
      areas.clear();
      const std::string r = ask_once(std::string("GET ") + k.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(status_line(r), "HTTP/1.1 403 Forbidden") << k.path << (traced ? " traced" : " untraced");
      EXPECT_EQ(areas, k.expect) << k.path << " stop at '" << k.stop << "', gateway at '" << k.gateway << "'"
                                 << (traced ? " traced" : " untraced");
    }
  }
  kiv_dispatch_steps = saved;
  area_stops_at = area_marks_gateway_at = "";
}

// The request packet names its service in 16 bytes: the record's bytes before its first NUL
// (at most 15), every byte after them zero, whatever the record holds past its NUL.
char named_service[16];
step_result keep_service_name(cli_t *c) {
  std::memcpy(named_service, c->rhp->svci.name, sizeof named_service);
  return step_stop(kiv_step_refuse(c, 403, "[ERR-00000] test"));
}

TEST_F(KivRouteDispatch, ThePacketNamesItsServiceInSixteenBytes) {
  using namespace std::string_literals;
  struct Case {
    std::string record, want;
  } const cases[] = {
      {"cgisvc"s + std::string(10, '\0'), "cgisvc"s + std::string(10, '\0')},
      {"c\0garbage-after!"s, "c"s + std::string(15, '\0')},
      {"seven77\0garbage!"s, "seven77"s + std::string(9, '\0')},
      {"eight888\0garbage"s, "eight888"s + std::string(8, '\0')},
      {"nine99999\0\x01\x01\x01\x01\x01\x01"s, "nine99999"s + std::string(7, '\0')},
      {"\xff\x80\x01" "ab\0\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01"s, "\xff\x80\x01" "ab"s + std::string(11, '\0')},
      {"fifteen-chars15\0"s, "fifteen-chars15\0"s},
      {"sixteen-chars-16"s, "sixteen-chars-1\0"s},
      {std::string(16, '\0'), std::string(16, '\0')},
  };
  for (const Case &k : cases) ASSERT_TRUE(k.record.size() == 16 && k.want.size() == 16) << k.record.c_str();
  const kiv_dispatch_steps_t saved = kiv_dispatch_steps;
  kiv_dispatch_steps.rproxy = keep_service_name;
  for (const Case &k : cases) {
    std::memcpy(_shmc.svc[1].name, k.record.data(), 16);
    std::memset(named_service, 0x5a, sizeof named_service);
    const std::string r = ask_once("GET /a.cgi HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(status_line(r), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(std::string(named_service, sizeof named_service), k.want) << k.record.c_str();
  }
  kiv_dispatch_steps = saved;
}

// A URI entry's prefix takes its paths before the EXT entries (the default order); with no URI
// entry at all, or one that does not take the path, the EXT entry's service is the request's.
TEST_F(KivRouteDispatch, AUriEntryTakesItsPathsBeforeTheExtEntries) {
  img.add_ext_service("urisvc", 0, 0);
  img.svcs.back().svgno = 0;
  img.exts.back().options = OV_EXT_UNSET;
  img.publish();
  const int urisvc = static_cast<int>(img.svcs.size()) - 1;
  std::vector<uri_info_t> uris(1);
  std::memset(uris.data(), 0, sizeof(uri_info_t));
  std::strcpy(uris[0].name, "u");
  std::strcpy(uris[0].uri, "/u/");
  uris[0].urilen = 3;
  uris[0].match = OV_MATCH_PREFIX;
  uris[0].svci = urisvc;
  uris[0].svrtype = SVRTYPE_CGI;
  uris[0].redirect_ind = -1;
  struct Case {
    int entries;
    const char *path, *service;
  } const cases[] = {
      {1, "/u/a.cgi", "urisvc"},
      {1, "/v/a.cgi", "cgisvc"},
      {1, "/ux/a.cgi", "cgisvc"},
      {0, "/u/a.cgi", "cgisvc"},
  };
  const kiv_dispatch_steps_t saved = kiv_dispatch_steps;
  kiv_dispatch_steps.rproxy = keep_service_name;
  for (const Case &k : cases) {
    _shmc.uri = k.entries > 0 ? uris.data() : nullptr;
    img.sys->uri_count = k.entries;
    std::memset(named_service, 0, sizeof named_service);
    const std::string r = ask_once(std::string("GET ") + k.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(status_line(r), "HTTP/1.1 403 Forbidden") << k.path;
    EXPECT_STREQ(named_service, k.service) << k.path << " with " << k.entries << " URI entries";
  }
  kiv_dispatch_steps = saved;
  _shmc.uri = nullptr;
  img.sys->uri_count = 0;
}

TEST_F(KivRouteDispatch, TraceEchoesHeadersWithoutCredentialsAndCountsItsBody) {
  const std::string r = ask(
      "TRACE /t HTTP/1.1\r\nHost: x\r\nAccept: a\r\nAccept: b\r\nCookie: s=1\r\n"
      "Authorization: Basic dTpw\r\nProxy-Authorization: Basic dTpw\r\nX-One: 1\r\n\r\n");
  EXPECT_EQ(header(r, "Content-Type"), "message/http");
  const std::string body = body_of(r);
  EXPECT_EQ(header(r, "Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(body.rfind("TRACE /t HTTP/1.1\r\n", 0), 0u) << body;
  EXPECT_NE(body.find("\r\nAccept: a, b\r\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\r\nX-One: 1\r\n"), std::string::npos) << body;
  for (const char *secret : {"s=1", "dTpw", "Cookie", "Authorization"})
    EXPECT_EQ(body.find(secret), std::string::npos) << secret << " echoed: " << body;
}

TEST_F(KivRouteDispatch, TraceWithABodyIs413) {
  const std::string r = ask("TRACE /t HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab");
  EXPECT_EQ(status_line(r), "HTTP/1.1 413 Request Entity Too Large");
}

TEST_F(KivRouteDispatch, TraceWithAnEmptyBodyIsAnswered) {
  const std::string r = ask("TRACE /t HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK");
}

TEST_F(KivRouteDispatch, OptionsListsConfiguredMethodsMaskedByServerType) {
  struct Case {
    int methods;
    const char *path, *allow;
  } const cases[] = {
      {OV_METHOD_GET | OV_METHOD_POST, "/", "GET, POST, OPTIONS"},
      {0x7fffffff, "/a.cgi", "GET, POST, HEAD, OPTIONS, TRACE"},
      {0x7fffffff, "/", "GET, POST, PUT, HEAD, DELETE, OPTIONS, TRACE, PROPFIND, MKCOL, COPY, MOVE"},
  };
  for (const Case &k : cases) {
    img.node->method = k.methods | OV_METHOD_OPTIONS;
    const std::string r = ask(std::string("OPTIONS ") + k.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK") << k.path;
    EXPECT_EQ(header(r, "Allow"), k.allow) << k.path;
    EXPECT_EQ(header(r, "Content-Length"), "0");
    // The lines after the basic ones in their order, the head ending with the Allow line.
    const bool dav = std::string(k.allow).find("PROPFIND") != std::string::npos;
    const std::string tail = std::string("\r\nContent-Length: 0\r\n") + (dav ? "DAV: 1\r\n" : "") + "Allow: " + k.allow + "\r\n\r\n";
    EXPECT_NE(r.find(tail), std::string::npos) << r;
  }
}

TEST_F(KivRouteDispatch, MethodOutsideTheServerTypeIs405WithAllow) {
  const std::string r = ask("DELETE /a.cgi HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_line(r), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(header(r, "Allow"), "GET, POST, HEAD, OPTIONS, TRACE");
}

TEST_F(KivRouteDispatch, ExcludeAllowHeaderOnErrorDropsTheAllowLine) {
  img.node->node_options |= NODE_OPT_EXCLUDE_ALLOW_ON_ERROR;
  const std::string r = ask("DELETE /a.cgi HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_line(r), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(header(r, "Allow"), "<absent>");
}

TEST_F(KivRouteDispatch, PutToAScriptStaysWithItsServer) {
  // The static server would take the PUT (its methods include PUT): a script's PUT is judged by
  // the CGI server's methods instead and never reaches it.
  const std::string r = ask("PUT /a.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(status_line(r), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(header(r, "Allow"), "GET, POST, HEAD, OPTIONS, TRACE");
  EXPECT_EQ(steps.back(), "method");
}

TEST_F(KivRouteDispatch, UnknownHostOnAVhostOnlyPortIs403) {
  img.node->listen[0] = ov_sockaddr_t{};
  const std::string r = ask("GET / HTTP/1.1\r\nHost: nowhere\r\n\r\n");
  EXPECT_EQ(status_line(r), "HTTP/1.1 403 Forbidden");
  EXPECT_TRUE(steps.empty()) << "refused before dispatch";
}


// A running server without a free process queues requests up to MaxQCount; the next one is
// refused with 503 ERR-00088, or sent to MaxQUrl when the server names one.
TEST_F(KivRouteDispatch, FullServerQueueGives503OrTheMaxQUrlRedirect) {
  img.svcs[1].status = 1;  // the CGI service is ready, so requests reach the server step
  img.svrs[0].maxqcount = 2;
  svr[0].status = ST_READY;  // started, but no process slot is free
  TcpPair pairs[3];
  std::vector<cli_t *> clients;
  for (TcpPair &p : pairs) {
    const int i = cli_add_for_cli(1, p.give(), CLIENT_HTTP, ST_READY, nullptr);
    ASSERT_GE(i, 0);
    clients.push_back(&cli[i]);
    // Each pair arrives on a port of its own: the node listens there too.
    img.node->listen[clients.size()] = *cli[i].local_sa;
  }
  auto send_from = [&](size_t k) {
    const std::string rq = "GET /a.cgi HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(write(pairs[k].b, rq.data(), rq.size()), static_cast<ssize_t>(rq.size()));
    kiv_cli_reader(clients[k])(clients[k]->ev, clients[k]);
    return drain(pairs[k].b, nullptr, 50);
  };
  EXPECT_EQ(send_from(0), "") << "the first request waits in the queue";
  EXPECT_EQ(send_from(1), "") << "the second request waits in the queue";
  EXPECT_EQ(svr[0].qcount, 2);
  const std::string full = send_from(2);
  EXPECT_EQ(status_line(full), "HTTP/1.1 503 Service Temporarily Unavailable");
  EXPECT_EQ(svr[0].emaxcount, 1) << "the refusal is counted";
  EXPECT_EQ(svr[0].qcount, 2) << "the refused request did not join the queue";

  // With MaxQUrl the client whose request does not fit is redirected instead.
  strcpy(img.svrs[0].maxqurl, "http://elsewhere.test/busy.html");
  const std::string moved = ask("GET /a.cgi HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_line(moved), "HTTP/1.1 302 Found");
  EXPECT_EQ(header(moved, "Location"), "http://elsewhere.test/busy.html");
  EXPECT_EQ(svr[0].qcount, 2);
  // Clients that leave take their requests out of the queue.
  for (cli_t *k : clients)
    if (k->fd >= 0) connectionCloseWithCaller(k, 0);
  EXPECT_EQ(svr[0].qcount, 0);
  EXPECT_EQ(svr[0].head, nullptr);
}

// ---- The door ----

// The server of a path is chosen from the file that runs: a document tree with a plain
// executable file and a program the EXT entry "cgi" takes, and paths with path info after either.
class KivRouteDoor : public KivRouteDispatch {
 protected:
  void SetUp() override {
    KivRouteDispatch::SetUp();
    char tmpl[] = "/tmp/kiv-door-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    ASSERT_EQ(mkdir((root + "/up").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/e").c_str(), 0755), 0);
    for (const char *f : {"/up/tool.sh", "/e/zap.cgi", "/e/page.txt"}) {
      FILE *fp = std::fopen((root + f).c_str(), "w");
      ASSERT_NE(fp, nullptr);
      std::fclose(fp);
    }
    std::snprintf(img.node->docroot, sizeof img.node->docroot, "%s", root.c_str());
  }
  void TearDown() override {
    for (const char *f : {"/up/tool.sh", "/e/zap.cgi", "/e/page.txt", "/up", "/e", ""}) std::remove((root + f).c_str());
    KivRouteDispatch::TearDown();
  }
  // The door's answer for a client's request of path: 1 or -1, with the choice in the record.
  int resolve(const char *path) {
    auto *hp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + HTTP_HDR_NEW_PACKET_ASIZE, "test", OVMEM_HEADER));
    init_kivp(hp, 0, nullptr, nullptr, nullptr);
    auto *rq = reinterpret_cast<http_hdr *>(hp + 1);
    rq->method = OV_METHOD_GET;
    rq->protono = HTTP_PROTO_11;
    rq->local_sa = *c->local_sa;
    __put_kivp_uri(&hp, KIVP_URI_PATH, path, static_cast<int>(std::strlen(path)));
    if (c->rhp != nullptr) OVMEM_FREE(c->rhp);
    c->rhp = hp;
    c->method = OV_METHOD_GET;
    return kiv_resolve_target(c, kiv_entry::client);
  }
  std::string root;
};

TEST_F(KivRouteDoor, TheFileThatRunsChoosesTheServer) {
  struct Case {
    const char *path;
    int file_len;  // kiv_target_file_len
    int svrtype;   // the server the door chose
  };
  const Case cases[] = {
      {"/up/tool.sh/x.cgi", 11, SVRTYPE_HTML},   // tool.sh runs nowhere: the static server
      {"/up/tool.sh/x.cgi/", 11, SVRTYPE_HTML},
      {"/up/tool.sh/a/b.cgi", 11, SVRTYPE_HTML},
      {"/e/zap.cgi", 10, SVRTYPE_CGI},
      {"/e/zap.cgi/x", 10, SVRTYPE_CGI},         // path info after the program
      {"/e/zap.cgi/x.cgi", 10, SVRTYPE_CGI},
      {"/e/zap.cgi/", 10, SVRTYPE_CGI},
      {"/e/page.txt/x.cgi", 11, SVRTYPE_HTML},
      {"/e/none.cgi", -1, SVRTYPE_CGI},          // no file: the CGI server answers 404 itself
      {"/e/", -1, SVRTYPE_HTML},
  };
  for (const Case &k : cases) {
    ASSERT_EQ(resolve(k.path), 1) << k.path;
    EXPECT_EQ(kiv_target_file_len(c->rhp, k.path), k.file_len) << k.path;
    EXPECT_EQ(c->svrtype, k.svrtype) << k.path;
    EXPECT_TRUE(kiv_target_resolved(c)) << k.path;
  }
}

TEST_F(KivRouteDoor, ARequestWhosePathChangedIsNoLongerResolved) {
  ASSERT_EQ(resolve("/e/page.txt"), 1);
  EXPECT_TRUE(kiv_target_resolved(c));
  ASSERT_GE(put_kivp_uri(c, KIVP_URI_PATH, "/e/zap.cgi", 10), 0);
  EXPECT_FALSE(kiv_target_resolved(c)) << "a new path slot is a new target";
  // A climb is refused as the request line's would be, and nothing stays resolved.
  EXPECT_EQ(resolve("/e/../../etc/passwd"), -1);
  EXPECT_EQ(c->http_status, 400);
  EXPECT_FALSE(kiv_target_resolved(c));
}

}  // namespace
