// The filter redirection and the authentication check of a request for a server: a request back
// from the filter is not filtered again, a static request is filtered only with AllServers, a
// guarded URI without credentials gets the 401 challenge, with credentials it is marked for the
// worker check, and a request whose credentials were checked passes.
#include "httpfilt.h"
#include "kiv/route/route_double.h"
#include "ovauth.h"
#include "ovisapi.h"

namespace {

using namespace routetest;

class KivSprAccess : public Double {
 protected:
  void SetUp() override {
    Double::SetUp();
    svc.resize(2);
    for (svc_info_t &v : svc) memset(&v, 0, sizeof v);
    svc[1].svri = 1;
    svc[1].svgno = 5;
    _shmc.svc = svc.data();
    img.sys->svc_alloc_count = 2;
    img.svrs[1].svrtype = SVRTYPE_FILTER;
    memset(&authent, 0, sizeof authent);
    strcpy(authent.name, "realm1");
    authent.type = 1;
    authent.access_ind = -1;
    _shmc.authent = &authent;
    img.sys->authent_count = 1;
    memset(&uri, 0, sizeof uri);
    uri.authent_ind = 0;
    _shmc.uri = &uri;
    img.sys->uri_count = 1;
    c->svri = 0;
    c->svgno = 3;
    c->svrtype = SVRTYPE_ZSV;
    c->urii = c->exti = -1;
    c->vhosti = -1;
    c->clitype = CLITYPE_HTTP;
  }
  void TearDown() override {
    filter_nevent = filter_all_servers = 0;
    dflt_flt_svci = -1;
    authent_type = 0;
    if (rq != nullptr) OVMEM_FREE(rq);
    _shmc.svc = nullptr;
    _shmc.authent = nullptr;
    _shmc.uri = nullptr;
    Double::TearDown();
  }
  std::vector<svc_info_t> svc;
  authent_info_t authent;
  uri_info_t uri;
  header_t *rq = request_packet("/app/x");
};

TEST_F(KivSprAccess, FilterRedirection) {
  struct Row {
    const char *what;
    int svri, svrtype, all_servers, flags, nevent;
    int result, msgtype, flags_after;
  };
  const int events = SF_NOTIFY_PREPROC_HEADERS;
  const Row rows[] = {
      {"no server", -1, SVRTYPE_ZSV, 0, 0, events, -1, HTTP_REQUEST, 0},
      {"static without AllServers", 0, SVRTYPE_HTML, 0, 0, events, -1, HTTP_REQUEST, 0},
      {"static with AllServers", 0, SVRTYPE_HTML, ISAPI_FILTER_ALL_SERVERS, 0, events, 1, FILTER_CHECK, 0},
      {"back from the filter", 0, SVRTYPE_ZSV, 0, KIVP_RQ_KEEP_THROUGH_FILTER, events, -1, HTTP_REQUEST, KIVP_RQ_FILTERED},
      {"no head events configured", 0, SVRTYPE_ZSV, 0, 0, 0x1, -1, HTTP_REQUEST, 0},
      {"engine request", 0, SVRTYPE_ZSV, 0, 0, SF_NOTIFY_AUTHENTICATION, 1, FILTER_CHECK, 0},
  };
  dflt_flt_svci = 1;
  for (const Row &r : rows) {
    c->svri = r.svri;
    c->svrtype = r.svrtype;
    c->svci = 0;
    c->svgno = 3;
    filter_all_servers = r.all_servers;
    filter_nevent = r.nevent;
    rq->msgtype = HTTP_REQUEST;
    rq->svci.flags = r.flags;
    EXPECT_EQ(zsv_filter_check(c, rq), r.result) << r.what;
    EXPECT_EQ(rq->msgtype, r.msgtype) << r.what;
    EXPECT_EQ(rq->svci.flags, r.flags_after) << r.what;
    if (r.result == 1) {
      EXPECT_EQ(rq->rcode, 3) << "the request keeps its server group: " << r.what;
      EXPECT_EQ(c->svci, 1) << r.what;
      EXPECT_EQ(c->svri, 1) << r.what;
      EXPECT_EQ(c->svgno, 5) << r.what;
      EXPECT_EQ(c->svrtype, SVRTYPE_FILTER) << r.what;
    }
  }
}

TEST_F(KivSprAccess, WithoutAccessSectionsEveryRequestPasses) {
  EXPECT_EQ(_access_check(c, rq), 1);
  EXPECT_EQ(c->diri, -1);
  EXPECT_EQ(zsv_authent_check(c, rq), -1) << "nothing guards the request";
}

TEST_F(KivSprAccess, GuardedUriWithoutCredentialsGetsTheChallenge) {
  authent_type = AUTHENT_BY_URI;
  c->urii = 0;
  EXPECT_EQ(zsv_authent_check(c, rq), 0);
  const std::string reply = drain(tcp.b);
  EXPECT_EQ(reply.rfind("HTTP/1.1 401", 0), 0u) << reply;
  EXPECT_NE(reply.find("WWW-Authenticate: Basic realm=\"realm1\""), std::string::npos) << reply;
}

TEST_F(KivSprAccess, GuardedUriWithCredentialsIsMarkedForTheWorkerCheck) {
  authent_type = AUTHENT_BY_URI;
  c->urii = 0;
  __put_kivp_uri(&rq, KIVP_URI_AUTH_SCHEME, "Basic", 5);
  EXPECT_EQ(zsv_authent_check(c, rq), 1);
  EXPECT_EQ(rq->msgtype, AUTHENT_CHECK);
  EXPECT_EQ(rq->rcode, 0);
  EXPECT_NE(rq->svci.flags & KIVP_RQ_AUTH_ON_WORKER, 0);
  EXPECT_TRUE(drain(tcp.b).empty()) << "nothing is answered yet";
}

TEST_F(KivSprAccess, RequestWhoseCredentialsWereCheckedPasses) {
  authent_type = AUTHENT_BY_URI;
  c->urii = 0;
  rq->msgtype = HTTP_REQUEST;
  rq->svci.flags |= KIVP_RQ_AUTH_DONE;
  EXPECT_EQ(zsv_authent_check(c, rq), -1);
  EXPECT_EQ(rq->msgtype, HTTP_REQUEST);
  EXPECT_NE(rq->svci.flags & KIVP_RQ_AUTH_DONE, 0) << "the engines still learn the user was checked";
  EXPECT_TRUE(drain(tcp.b).empty());
}

TEST_F(KivSprAccess, ServerGroupEntryGuardsWhenNoSectionDoes) {
  authent_type = AUTHENT_BY_SVRGROUP;
  svg_info_t &g = img.add_group();
  g.authent_ind = 0;
  _shmc.svg = img.svgs.data();
  img.sys->svg_count = 1;
  c->svgno = 0x10000;  // only the low half numbers the group
  __put_kivp_uri(&rq, KIVP_URI_AUTH_SCHEME, "Basic", 5);
  EXPECT_EQ(zsv_authent_check(c, rq), 1);
  EXPECT_EQ(rq->rcode, 0);
  _shmc.svg = nullptr;
}

}  // namespace
