// SSI includes, internal redirects and reroutes asked by server-process doubles.
#include "apigw/kiv_apigw.h"
#include "kiv/route/route_double.h"
#include "relay/kiv_relay.h"
#include "rproxy/kiv_rproxy.h"
#include "skbuf.h"
#include "test_alloc_refusal.h"

namespace {

using namespace routetest;

std::string rqline(header_t *hp) {
  const char *s = hp != nullptr ? kivp_str_at(hp, reinterpret_cast<http_hdr *>(hp + 1)->rqline) : nullptr;
  return s != nullptr ? s : "<none>";
}

TEST(KivRelayReroute, RequestLine) {
  const struct {
    const char *method, *uri, *query;
    int protono;
    const char *want;
  } cases[] = {
      {"GET", "/b?y=2", "x=1", HTTP_PROTO_11, "GET /b?y=2&x=1 HTTP/1.1"},
      {"GET", "/b", "x=1", HTTP_PROTO_10, "GET /b?x=1 HTTP/1.0"},
      {"POST", "/b", "", HTTP_PROTO_11, "POST /b HTTP/1.1"},
      {"PUT", "/b?y", nullptr, HTTP_PROTO_20, "PUT /b?y HTTP/2.0"},
  };
  for (const auto &k : cases) {
    char out[256];
    ASSERT_GT(kiv_reroute_rqline(out, sizeof out, k.method, k.uri, k.query, k.protono), 0);
    EXPECT_STREQ(out, k.want);
  }
  char tiny[8];
  EXPECT_EQ(kiv_reroute_rqline(tiny, sizeof tiny, "GET", "/long/path", nullptr, HTTP_PROTO_11), -1);
}

// Where the node listens (set by the fixture): packets of requests that arrived there.
ov_sockaddr_t arrived_at{};

header_t *arrived(header_t *hp) {
  reinterpret_cast<http_hdr *>(hp + 1)->local_sa = arrived_at;
  return hp;
}

header_t *include_packet(const char *path) {
  header_t *hp = arrived(request_packet(path));
  hp->msgtype = INTERNAL_REQUEST;
  return hp;
}

// The dispatch as the include's target would see it: the request goes to the CGI double.
int cgi_slot = -1;
std::vector<int> dispatched_flags;
std::vector<int> dispatched_types;
int to_cgi(cli_t *k) {
  dispatched_flags.push_back(k->rhp->svci.flags);
  dispatched_types.push_back(k->rhp->msgtype);
  if (cgi_slot < 0) return 0;
  spr_t &p = spr[cgi_slot];
  p.status = ST_RUNNING;
  p.cindex = k->no;
  p.fclid = k->clid;
  p.seqno = 11;
  p.internal_req = (k->clitype & CLITYPE_INTERNAL) != 0;
  k->rhp->clid = k->clid;
  k->rhp->seqno = 11;
  p.saved_rhp = k->rhp;
  k->nodespri = (my_nodeno << 16) | (max_cindex + cgi_slot);
  return 1;
}

class KivRelayInternal : public Double {
 protected:
  void SetUp() override {
    Double::SetUp();
    // Every re-dispatch goes through the handler's door first: the node listens where the
    // client arrived, and its static service takes what no entry claims.
    img.add_ext_service("@html", 2, OV_SVC_SVRI_WORKERTHREAD);
    img.svcs.back().status = 1;
    img.svcs.back().svgno = -1;
    img.exts.back().svrtype = SVRTYPE_HTML;
    img.exts.back().options = OV_EXT_UNSET;
    img.node->listen[0] = *c->local_sa;
    arrived_at = *c->local_sa;
    img.publish();
    dflt_html_svci = 0;
    kiv_dispatch_install({.request = to_cgi});
    dispatched_flags.clear();
    dispatched_types.clear();
    cgi_slot = -1;
  }
  void TearDown() override {
    dflt_html_svci = -1;
    Double::TearDown();
  }
};

TEST_F(KivRelayInternal, IncludeRepliesReachTheSsiProcessAndASecondIncludeIsRefused) {
  const int ssi = add_process(1, SVRTYPE_SSI);
  cgi_slot = add_process(0, SVRTYPE_CGI);
  bind(ssi, c);
  const int clients = img.node->clicount[0];
  send_packet(ssi, include_packet("/inc/part.cgi"));
  ASSERT_EQ(dispatched_flags.size(), 1u);
  EXPECT_NE(dispatched_flags[0] & KIVP_RQ_CHOOSE_SERVICE, 0) << "the service is chosen again";
  const int sub = spr[ssi].internal_req_cli;
  ASSERT_GE(sub, 0);
  EXPECT_EQ(cli[sub].clitype, static_cast<uint32_t>(CLITYPE_INTERNAL));
  EXPECT_EQ(img.node->clicount[0], clients + 1);

  // A second include while the first is open: 2351, no client slot.
  send_packet(ssi, include_packet("/inc/other.cgi"));
  EXPECT_EQ(dispatched_flags.size(), 1u);
  EXPECT_EQ(img.node->clicount[0], clients + 1);

  send(cgi_slot, HTTP_REPLY_PART, "HTTP/1.1 200 OK\r\n\r\npart", 200, 11);
  send(cgi_slot, HTTP_REPLY, "end", 200, 11);
  const auto got = frames(drain(far[static_cast<size_t>(ssi)]));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].h.msgtype, 2351);
  EXPECT_EQ(got[0].body, "");
  EXPECT_EQ(got[1].h.msgtype, 5351);
  EXPECT_EQ(got[1].h.magic, 9999);
  EXPECT_EQ(got[1].body, "HTTP/1.1 200 OK\r\n\r\npart") << "no reply rules or client edits on an include";
  EXPECT_EQ(got[2].h.msgtype, 1351);
  EXPECT_EQ(got[2].body, "end");
  EXPECT_EQ(spr[ssi].internal_req_cli, -1);
  EXPECT_EQ(img.node->clicount[0], clients) << "the internal client is closed with the final reply";
  EXPECT_EQ(spr[cgi_slot].status, ST_READY);
}

// An exec cgi's internal request (marked by the SSI process) runs only when the door resolves
// its target to a CGI program: anything else (a static file, a script of no CGI rule) is refused
// with a 2351 and nothing is dispatched, where an include of the same target would be. The mark
// goes no further than this handler.
class KivRelayExecCgi : public KivRelayInternal {
 protected:
  void SetUp() override {
    KivRelayInternal::SetUp();
    img.add_group().svrtype = SVRTYPE_CGI;
    img.add_ext_service("cgisvc", 0, 0);
    img.svcs.back().svgno = 0;
    img.svcs.back().status = 1;
    img.exts.back().svrtype = SVRTYPE_CGI;
    img.exts.back().match = OV_MATCH_EXACT;
    std::strcpy(img.exts.back().extension, "cgi");
    img.publish();
    ASSERT_EQ(init_svg(), 1);
  }
  header_t *exec_packet(const char *path) {
    header_t *hp = include_packet(path);
    hp->svci.flags |= KIVP_RQ_SSI_EXEC_CGI;
    return hp;
  }
};

TEST_F(KivRelayExecCgi, RunsOnlyWhatTheDoorResolvesToACgiProgram) {
  const struct {
    const char *path;
    bool exec, dispatched;
  } cases[] = {
      {"/inc/part.cgi",   true,  true},
      {"/inc/page.html",  true,  false},
      {"/up/tool.sh",     true,  false},
      {"/inc/page.html",  false, true},
  };
  const int ssi = add_process(1, SVRTYPE_SSI);
  cgi_slot = add_process(0, SVRTYPE_CGI);
  bind(ssi, c);
  const int clients = img.node->clicount[0];
  for (const auto &k : cases) {
    dispatched_flags.clear();
    send_packet(ssi, k.exec ? exec_packet(k.path) : include_packet(k.path));
    if (k.dispatched) {
      ASSERT_EQ(dispatched_flags.size(), 1u) << k.path;
      EXPECT_EQ(dispatched_flags[0] & KIVP_RQ_SSI_EXEC_CGI, 0) << k.path << ": the mark went on with the request";
      ASSERT_GE(spr[ssi].internal_req_cli, 0) << k.path;
      send(cgi_slot, HTTP_REPLY, "HTTP/1.1 200 OK\r\n\r\nran", 200, 11);
      const auto got = frames(drain(far[static_cast<size_t>(ssi)]));
      ASSERT_EQ(got.size(), 1u) << k.path;
      EXPECT_EQ(got[0].h.msgtype, 1351) << k.path;
    } else {
      const auto got = frames(drain(far[static_cast<size_t>(ssi)]));
      EXPECT_TRUE(dispatched_flags.empty()) << k.path << " was dispatched";
      ASSERT_EQ(got.size(), 1u) << k.path;
      EXPECT_EQ(got[0].h.msgtype, 2351) << k.path;
      EXPECT_EQ(got[0].body, "") << k.path;
      EXPECT_EQ(spr[ssi].internal_req_cli, -1) << k.path;
      EXPECT_FALSE(spr[ssi].internal_req_cgi_only) << k.path;
    }
    EXPECT_EQ(img.node->clicount[0], clients) << k.path << ": the internal client is closed";
  }
}

// A CGI program's reply reaches the SSI process as an include's does.
TEST_F(KivRelayExecCgi, TheCgiProgramsReplyIsRelayed) {
  const int ssi = add_process(1, SVRTYPE_SSI);
  cgi_slot = add_process(0, SVRTYPE_CGI);
  bind(ssi, c);
  send_packet(ssi, exec_packet("/inc/part.cgi"));
  ASSERT_EQ(dispatched_flags.size(), 1u);
  send(cgi_slot, HTTP_REPLY_PART, "HTTP/1.1 404 Not Found\r\n\r\npart", 404, 11);
  send(cgi_slot, HTTP_REPLY, "end", 200, 11);
  const auto got = frames(drain(far[static_cast<size_t>(ssi)]));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].h.msgtype, 5351);
  EXPECT_EQ(got[0].body, "HTTP/1.1 404 Not Found\r\n\r\npart") << "the program's own status does not refuse it";
  EXPECT_EQ(got[1].h.msgtype, 1351);
  EXPECT_EQ(spr[ssi].internal_req_cli, -1);
  EXPECT_FALSE(spr[ssi].internal_req_cgi_only);
}

// A program that hands its request on (a local redirect) is followed only to another CGI
// program: a static page it names is refused as the exec cgi itself would be.
TEST_F(KivRelayExecCgi, ALocalRedirectOfItsProgramIsFollowedOnlyToACgiProgram) {
  const int ssi = add_process(1, SVRTYPE_SSI);
  cgi_slot = add_process(0, SVRTYPE_CGI);
  bind(ssi, c);
  const int clients = img.node->clicount[0];
  for (const char *to : {"/inc/other.cgi", "/inc/page.html"}) {
    dispatched_flags.clear();
    send_packet(ssi, exec_packet("/inc/part.cgi"));
    ASSERT_EQ(dispatched_flags.size(), 1u) << to;
    header_t *np = arrived(request_packet(to));
    np->msgtype = REDIRECT;
    np->seqno = 11;
    send_packet(cgi_slot, np);
    const bool cgi = std::strstr(to, ".cgi") != nullptr;
    auto got = frames(drain(far[static_cast<size_t>(ssi)]));
    if (cgi) {
      EXPECT_EQ(dispatched_flags.size(), 2u) << to << " was not followed";
      EXPECT_TRUE(got.empty()) << to;
      send(cgi_slot, HTTP_REPLY, "HTTP/1.1 200 OK\r\n\r\nran", 200, 11);
      got = frames(drain(far[static_cast<size_t>(ssi)]));
      ASSERT_EQ(got.size(), 1u) << to;
      EXPECT_EQ(got[0].h.msgtype, 1351) << to;
    } else {
      EXPECT_EQ(dispatched_flags.size(), 1u) << to << " was followed";
      ASSERT_EQ(got.size(), 1u) << to;
      EXPECT_EQ(got[0].h.msgtype, 2351) << to;
    }
    EXPECT_EQ(spr[ssi].internal_req_cli, -1) << to;
    EXPECT_EQ(img.node->clicount[0], clients) << to;
  }
}

// What the handler answers itself for an exec cgi (a refusal of a dispatch step) ran no program:
// the SSI process gets a 2351 and never the error page, which an include would insert.
int refuse_in_dispatch(cli_t *k) {
  dispatched_flags.push_back(k->rhp->svci.flags);
  return kiv_step_refuse(k, 405, "[ERR-00040] The method is not allowed. {method = GET}");
}

TEST_F(KivRelayExecCgi, AnAnswerOfTheHandlersOwnIsARefusal) {
  kiv_dispatch_install({.request = refuse_in_dispatch});
  const int ssi = add_process(1, SVRTYPE_SSI);
  bind(ssi, c);
  const int clients = img.node->clicount[0];
  send_packet(ssi, exec_packet("/inc/part.cgi"));
  auto got = frames(drain(far[static_cast<size_t>(ssi)]));
  ASSERT_EQ(dispatched_flags.size(), 1u);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].h.msgtype, 2351);
  EXPECT_EQ(got[0].body, "");
  EXPECT_EQ(spr[ssi].internal_req_cli, -1);
  EXPECT_EQ(img.node->clicount[0], clients);

  send_packet(ssi, include_packet("/inc/part.cgi"));
  got = frames(drain(far[static_cast<size_t>(ssi)]));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().h.msgtype, 1351) << "an include gets the handler's answer";
  EXPECT_NE(got.back().body.find("405"), std::string::npos) << got.back().body;
}

TEST_F(KivRelayInternal, IncludeFromAProcessWithoutAClientIsRefused) {
  const int ssi = add_process(1, SVRTYPE_SSI);
  send_packet(ssi, include_packet("/inc/part.cgi"));
  const auto got = frames(drain(far[static_cast<size_t>(ssi)]));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].h.msgtype, 2351);
  EXPECT_TRUE(dispatched_flags.empty());
}

// The internal client names its requesting process in its rare record: without memory for it the
// include is refused at once (the reply could find no requester), nothing is dispatched and the
// internal client's slot is given back.
TEST_F(KivRelayInternal, IncludeWithoutMemoryForItsRecordIsRefused) {
  if (!refuse_rare_makes(1)) GTEST_SKIP() << "the release build has no allocation seam";
  const int ssi = add_process(1, SVRTYPE_SSI);
  cgi_slot = add_process(0, SVRTYPE_CGI);
  bind(ssi, c);
  const int clients = img.node->clicount[0];
  send_packet(ssi, include_packet("/inc/part.cgi"));
  EXPECT_EQ(rare_refusals_left(), 0) << "the internal client's record was never asked for";
  const auto got = frames(drain(far[static_cast<size_t>(ssi)]));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].h.msgtype, 2351);
  EXPECT_TRUE(dispatched_flags.empty()) << "the include went on without its requester";
  EXPECT_EQ(spr[ssi].internal_req_cli, -1);
  EXPECT_EQ(img.node->clicount[0], clients) << "the internal client's slot was kept";
  // The process may ask again once memory is back.
  send_packet(ssi, include_packet("/inc/part.cgi"));
  EXPECT_EQ(dispatched_flags.size(), 1u);
  EXPECT_GE(spr[ssi].internal_req_cli, 0);
}

TEST_F(KivRelayInternal, RedirectFlagsAndRedispatch) {
  struct Case {
    int msgtype, flags_in, flags_out;
  };
  const Case cases[] = {
      {ovmsg_reply_ok(FILTER_CHECK), 0x1000 | 0x20, 0x401000},
      {ovmsg_reply_ok(FILTER_CHECK), 0x20, 0x400000},
      {REDIRECT, 0x200000 | 0x1, 0x600000},
      {ovmsg_reply_ok(AUTHENT_CHECK), 0x80000, 0x480000},
      {ovmsg_reply_ok(AUTHENT_CHECK), 0x200000, 0x600000},
  };
  const int s = add_process(0, SVRTYPE_CGI);
  for (const Case &k : cases) {
    dispatched_flags.clear();
    bind(s, c);
    c->http_status = 302;
    header_t *np = arrived(request_packet("/new/target", nullptr, OV_METHOD_POST));
    np->msgtype = k.msgtype;
    np->svci.flags = k.flags_in;
    send_packet(s, np);
    ASSERT_EQ(dispatched_flags.size(), 1u) << k.msgtype;
    EXPECT_EQ(dispatched_flags[0], k.flags_out) << k.msgtype;
    EXPECT_EQ(dispatched_types.back(), HTTP_REQUEST);
    EXPECT_EQ(c->method, OV_METHOD_POST);
    EXPECT_EQ(c->http_status, 200);
    EXPECT_EQ(spr[s].status, ST_READY) << "the process's turn ended";
    if (c->rhp != nullptr) OVMEM_FREE(c->rhp);
    c->rhp = nullptr;
  }
}

// A redirected request's packet carrying reply header texts and a notes list, as the redirect
// leaves it; `notes_bytes` replaces the notes message (to damage it).
header_t *redirected_packet(const std::string *notes_bytes = nullptr) {
  header_t *hp = request_packet("/after");
  SKBUF *skb = skbcreate(0);
  EXPECT_EQ(skbput(skb, "user", "alice"), 1);
  std::string notes(reinterpret_cast<const char *>(skb_header(skb)), OVMSG_HDR_SIZE + static_cast<size_t>(skb->used));
  skbfree(skb);
  if (notes_bytes != nullptr) notes = *notes_bytes;
  const int out = __put_kivp_str(&hp, "X-Out: 1\r\n", 10);
  const int err = __put_kivp_str(&hp, "X-Err: 2\r\n", 10);
  const int off = __put_kivp_str(&hp, notes.data(), static_cast<int>(notes.size()));
  http_hdr *rq = reinterpret_cast<http_hdr *>(hp + 1);
  rq->redirect_status = 200;
  rq->hdrs_out = out;
  rq->err_hdrs_out = err;
  rq->notes = off;
  return hp;
}

TEST_F(KivRelayInternal, RedirectedRequestGivesBackHeaderTextsAndNotes) {
  c->rhp = redirected_packet();
  take_over_redirect_texts(c);
  ASSERT_NE(c->hdrs_out, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(c->hdrs_out + 1), static_cast<size_t>(c->hdrs_out->svci.len)),
            "X-Out: 1\r\n");
  ASSERT_NE(c->notes, nullptr);
  SKBUF *notes = reinterpret_cast<SKBUF *>(c->notes + 1);
  const char *user = skbget(notes, "user");
  ASSERT_NE(user, nullptr);
  EXPECT_STREQ(user, "alice");
  EXPECT_EQ(skbput(notes, "more", "x"), 1) << "the copy is the client's own, with room to grow";
}

TEST_F(KivRelayInternal, DamagedNotesInARedirectedPacketAreIgnored) {
  SKBUF *skb = skbcreate(0);
  ASSERT_EQ(skbput(skb, "user", "alice"), 1);
  const std::string good(reinterpret_cast<const char *>(skb_header(skb)), OVMSG_HDR_SIZE + static_cast<size_t>(skb->used));
  skbfree(skb);
  std::string bad_magic = good, too_long = good, cut = good.substr(0, OVMSG_HDR_SIZE + 8);
  bad_magic[OVMSG_HDR_SIZE] ^= 1;
  const int32_t huge = 1 << 20;  // a used count beyond the packet
  std::memcpy(&too_long[OVMSG_HDR_SIZE + offsetof(SKBUF, used)], &huge, sizeof huge);
  for (const std::string *bytes : {&bad_magic, &too_long, &cut}) {
    c->rhp = redirected_packet(bytes);
    take_over_redirect_texts(c);
    EXPECT_EQ(c->notes, nullptr);
    OVMEM_FREE(c->rhp);
    c->rhp = nullptr;
    for (header_t **h : {&c->hdrs_out, &c->err_hdrs_out}) {
      if (*h != nullptr) OVMEM_FREE(*h);
      *h = nullptr;
    }
  }
}

TEST_F(KivRelayInternal, RerouteBuildsTheNewRequestLine) {
  const int s = add_process(0, SVRTYPE_PYTHON);
  bind(s, c, 7, request_packet("/a", "x=1"));
  c->flags |= CLI_HOLD_WRITE;  // the stand-in answer stays queued with its request
  send(s, REROUTE, "orders@grp,10.0.0.1:80@/b?y=2@token");
  EXPECT_EQ(rqline(c->saved_rhp), "GET /b?y=2&x=1 HTTP/1.1");
  EXPECT_STREQ(kiv_cli_context_path(c), "orders");
  EXPECT_EQ(spr[s].status, ST_READY);
  EXPECT_EQ(spr[s].cindex, -1);
}

TEST_F(KivRelayInternal, RerouteMakesTheClientAnApiGatewayClientOfItsGroup) {
  apigw_info_t conf{};
  conf.proxy_ssl_ind = -1;
  for (int32_t &x : conf.headers_ind) x = -1;
  const int saved_count = _shmc.sysinfo->apigw_count;
  apigw_info_t *saved_apigw = _shmc.apigw;
  _shmc.sysinfo->apigw_count = 1;
  _shmc.apigw = &conf;
  ASSERT_EQ(apigw_svg_init(), 1);
  const int s = add_process(0, SVRTYPE_PYTHON);
  bind(s, c, 7, request_packet("/a", "x=1"));
  c->method = OV_METHOD_GET;
  const int saved_methods = _shmc.node->method;
  _shmc.node->method = OV_METHOD_GET;
  // Nobody listens on port 1: the connect is refused at once (then the second entry is tried
  // too and the client gets 503) or is still under way (no event loop reports it here).
  send(s, REROUTE, "orders@grp,127.0.0.1:1,127.0.0.1:2@/b?y=2@token");
  const std::string answer = drain(tcp.b);
  if (answer.empty()) {
    EXPECT_EQ(kiv_rproxy_type(c), RPROXY_CLIENT);
    ASSERT_NE(kiv_rproxy_of(c).rpg_shminfo, nullptr);
    EXPECT_STREQ(kiv_rproxy_of(c).rpg_shminfo->name, "grp");
    ASSERT_NE(kiv_rproxy_of(c).rp_shminfo, nullptr);
    EXPECT_EQ(kiv_rproxy_of(c).rp_shminfo->server_sa.port, 1);
    EXPECT_STREQ(kiv_rproxy_of(c).rp_shminfo->name, "orders");
  } else {
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer;
  }
  const apigw_svg_elem_s *g = apigw_svg_get("grp", nullptr);
  ASSERT_NE(g, nullptr);
  EXPECT_STREQ(g->servers, "127.0.0.1:1,127.0.0.1:2");
  EXPECT_EQ(g->rpginfo->rproxy_entries, 2);
  EXPECT_EQ(g->prev_sched_index, 0) << "the request went to the first entry; its retry left the cursor";
  EXPECT_STREQ(kiv_cli_context_path(c), "orders");
  EXPECT_EQ(spr[s].status, ST_READY);
  for (int k = 0; k < max_clii; k++)
    if (k != c->no && cli[k].fd >= 0) connectionCloseWithCaller(&cli[k], 0);
  connectionCloseWithCaller(c, 0);
  apigw_svg_fini();
  _shmc.node->method = saved_methods;
  _shmc.sysinfo->apigw_count = saved_count;
  _shmc.apigw = saved_apigw;
}

TEST_F(KivRelayInternal, RerouteWithAGroupNameOver31CharactersAnswers500) {
  const int s = add_process(0, SVRTYPE_PYTHON);
  bind(s, c);
  send(s, REROUTE, "orders@" + std::string(32, 'g') + ",10.0.0.1:80@/b@token");
  EXPECT_EQ(drain(tcp.b).rfind("HTTP/1.1 500 ", 0), 0u);
  EXPECT_EQ(kiv_rproxy_type(c), RPROXY_NONE);
}

TEST_F(KivRelayInternal, BadRerouteBodyAnswers500) {
  const int s = add_process(0, SVRTYPE_PYTHON);
  bind(s, c);
  send(s, REROUTE, "no separators here");
  EXPECT_EQ(drain(tcp.b).rfind("HTTP/1.1 500 ", 0), 0u);
}

// A process that redirects or reroutes before it has read all of its request: the writer keeps
// the request it is writing; what the client goes on with is the handler's own.
class KivRelayInternalWhileWriting : public KivRelayInternal {
 protected:
  static constexpr int kWritten = 10;
  // The rest of the request reaches the process after the answer, as it was.
  void expect_rest_of_request(int s, const std::string &body) {
    reply_to_server(s);
    EXPECT_EQ(spr[s].whp, nullptr) << "the write finished";
    const std::string got = drain(far[static_cast<size_t>(s)], nullptr, 50);
    ASSERT_EQ(got.size(), OVMSG_HDR_SIZE - kWritten + body.size());
    EXPECT_EQ(got.substr(OVMSG_HDR_SIZE - kWritten), body) << "the request's bytes, not freed or edited memory";
  }
};

TEST_F(KivRelayInternalWhileWriting, RedirectLeavesTheRequestBeingWrittenToTheWriter) {
  const int s = add_process(0, SVRTYPE_CGI);
  bind(s, c);
  const std::string body = writing_request(s, kWritten);
  header_t *np = arrived(request_packet("/new/target"));
  np->msgtype = REDIRECT;
  send_packet(s, np);
  ASSERT_EQ(dispatched_flags.size(), 1u) << "the redirect was followed";
  EXPECT_EQ(spr[s].status, ST_READY);
  EXPECT_EQ(spr[s].saved_rhp, nullptr);
  expect_rest_of_request(s, body);
  if (c->rhp != nullptr) OVMEM_FREE(c->rhp);
  c->rhp = nullptr;
}

TEST_F(KivRelayInternalWhileWriting, RerouteEditsItsOwnRequestNotTheOneBeingWritten) {
  const int s = add_process(0, SVRTYPE_PYTHON);
  bind(s, c, 7, request_packet("/a", "x=1"));
  const std::string body = writing_request(s, kWritten);
  c->flags |= CLI_HOLD_WRITE;  // the stand-in answer stays queued with its request
  send(s, REROUTE, "orders@grp,10.0.0.1:80@/b?y=2@token");
  EXPECT_EQ(rqline(c->saved_rhp), "GET /b?y=2&x=1 HTTP/1.1");
  EXPECT_EQ(spr[s].status, ST_READY);
  expect_rest_of_request(s, body);
}

TEST_F(KivRelayInternal, RerouteFromAnotherServerTypeClosesTheConnection) {
  const int s = add_process(0, SVRTYPE_CGI);
  bind(s, c);
  send(s, REROUTE, "orders@grp,10.0.0.1:80@/b@token");
  EXPECT_LT(spr[s].fd, 0) << "the close releases the request too";
}

// A message a handler of the process's messages was given is the handler's on every path, also
// where the handler's own result is not 1: the dispatch must not take it for an unknown message
// and free it again.
TEST_F(KivRelayInternal, MessageAHandlerTookIsNotFreedAgainWhateverItsResult) {
  if (!ovtest::refuse_allocs(0)) GTEST_SKIP() << "the release build has no allocation seam";
  struct Case {
    const char *what;
    int svrtype;
    // Readies slot s and returns the message it sends.
    header_t *(*make)(int s);
    void (*check)(int s);
  };
  const Case cases[] = {
      {"a reroute whose requester left, while the SUSPEND answer then due cannot be built", SVRTYPE_PYTHON,
       [](int s) {
         spr[s].client_status = ST_CLIENT_END;
         svr[0].status = ST_BLOCKED;
         header_t *hp = _ovheader_msg_make(REROUTE, 0);
         hp->seqno = spr[s].seqno;
         ovtest::refuse_allocs(1);
         return hp;
       },
       [](int s) {
         EXPECT_EQ(ovtest::alloc_refusals_left(), 0) << "the SUSPEND answer was never asked for";
         EXPECT_EQ(svr[0].status, ST_BLOCKED) << "the suspension is still to be answered";
         EXPECT_EQ(spr[s].cindex, -1) << "the process's turn ended";
         EXPECT_EQ(spr[s].saved_rhp, nullptr);
       }},
      {"a reply piece for a requesting process whose link is gone", SVRTYPE_CGI,
       [](int s) {
         const int gone = spr_size - 1;
         EXPECT_LT(spr[gone].fd, 0);
         spr[s].cindex = max_cindex + gone;
         header_t *hp = _ovheader_msg_make(HTTP_REPLY_PART, 200);
         hp->seqno = spr[s].seqno;
         return hp;
       },
       [](int s) { EXPECT_EQ(spr[s].status, ST_RUNNING) << "a piece does not end the turn"; }},
  };
  for (const Case &k : cases) {
    const int s = add_process(0, k.svrtype);
    bind(s, c);
    header_t *hp = k.make(s);
    ASSERT_NE(hp, nullptr) << k.what;
    process_spr_msg(s, hp);
    k.check(s);
    ovtest::refuse_allocs(0);
    svr[0].status = ST_READY;
    if (spr[s].saved_rhp != nullptr) OVMEM_FREE(spr[s].saved_rhp);
    spr[s].saved_rhp = nullptr;
    spr_close(s);
  }
}

}  // namespace
