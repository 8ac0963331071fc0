// The CGI server's entry rules against a fake handler: SSL options and ACCESS sections refuse a
// script before it runs, EXPIRES entries add their lines to the script's reply, and the header
// blocks of a request survive an internal redirect in both directions.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstring>
#include <string>
#include <vector>

#include "cravel.h"
#include "http_hdr.h"
#include "ovconfig.h"
#include "ovescape.h"
#include "ovhttp_access.h"
#include "ovhttp_sections.h"
#include "skbuf.h"
#include "srv/cravel_fixture.h"

namespace {

constexpr time_t kRqtime = 1'700'000'000;

// The configuration records of one test: DIRECTORY <docroot>/cgi-bin, EXT "cgi" (a service),
// ACCESS sections and EXPIRES entries, installed beside the fixture's node.
class CravelEntriesTest : public CravelTest {
 protected:
  system_info_t sys{};
  std::vector<dir_info_t> dirs;
  std::vector<ext_info_t> exts;
  std::vector<access_info_t> accesses;
  std::vector<expires_info_t> expires;

  void SetUp() override {
    CravelTest::SetUp();
    dirs.assign(1, dir_info_t{});
    std::snprintf(dirs[0].directory, sizeof dirs[0].directory, "%s/cgi-bin", docroot.c_str());
    dirs[0].access_ind = -1;
    exts.assign(1, ext_info_t{});
    std::snprintf(exts[0].extension, sizeof exts[0].extension, "cgi");
    std::snprintf(exts[0].name, sizeof exts[0].name, "cgiext");
    exts[0].match = OV_MATCH_EXACT;
    exts[0].svci = 0;
    exts[0].svrtype = 2;
    exts[0].access_ind = -1;
    for (int32_t &x : node->expires_ind) x = -1;
    script("ok.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nSCRIPT-RAN'\n");
  }
  void install() {
    sys.dir_count = (int)dirs.size();
    sys.ext_count = (int)exts.size();
    sys.access_count = (int)accesses.size();
    sys.expires_count = (int)expires.size();
    _shmc.sysinfo = &sys;
    _shmc.dir = dirs.data();
    _shmc.ext = exts.data();
    _shmc.access = accesses.empty() ? nullptr : accesses.data();
    _shmc.expires = expires.empty() ? nullptr : expires.data();
  }
  void TearDown() override {
    CravelTest::TearDown();
    _shmc.sysinfo = nullptr;
    _shmc.dir = nullptr;
    _shmc.ext = nullptr;
    _shmc.access = nullptr;
    _shmc.expires = nullptr;
  }
  int add_access(int order, int methods, bool deny_all) {
    access_info_t a{};
    a.order = order;
    a.method = methods;
    if (deny_all) a.deny[0].type = T_ALL;
    accesses.push_back(a);
    return (int)accesses.size() - 1;
  }
  static Request at(const char *method, const char *path) {
    Request r(method, path);
    r.rq.rqtime = (int32_t)kRqtime;
    return r;
  }
};

TEST_F(CravelEntriesTest, SslOptionsAndAccessSectionsRefuseBeforeTheScriptRuns) {
  struct Row {
    const char *what;
    int dir_option, ext_option, sslflag;
    int dir_access;  // -1 none, 0 deny everybody for GET/POST, 1 allow,deny that covers GET only
    const char *method;
    const char *status;
  };
  const std::vector<Row> cases = {
      {"EXT SSLRequireSSL on a clear connection", 0, OV_OPT_SSL_REQUIRE, 0, -1, "GET", "HTTP/1.1 403"},
      {"EXT SSLRequireSSL on a TLS virtual host", 0, OV_OPT_SSL_REQUIRE, 1, -1, "GET", "HTTP/1.1 200"},
      {"DIR SSLDenySSL on a TLS virtual host", OV_OPT_SSL_DENY, 0, 1, -1, "GET", "HTTP/1.1 403"},
      {"DIR ACCESS denying everybody", 0, 0, 0, 0, "GET", "HTTP/1.1 403"},
      {"DIR ACCESS for a method it leaves alone", 0, 0, 0, 1, "GET", "HTTP/1.1 200"},
      {"DIR ACCESS not covering the method", 0, 0, 0, 1, "POST", "HTTP/1.1 405"},
  };
  for (const Row &r : cases) {
    accesses.clear();
    const int deny = add_access(OV_ORDER_DENY_ALLOW, OV_METHOD_GET | OV_METHOD_POST, true);
    const int get_only = add_access(OV_ORDER_ALLOW_DENY, OV_METHOD_GET, false);
    accesses[get_only].allow[0].type = T_ALL;
    dirs[0].options = r.dir_option;
    dirs[0].access_ind = r.dir_access == 0 ? deny : r.dir_access == 1 ? get_only : -1;
    exts[0].options = r.ext_option;
    node->sslflag = r.sslflag;
    install();
    const auto got = serve(at(r.method, "/cgi-bin/ok.cgi"));
    ASSERT_FALSE(got.empty()) << r.what;
    const std::string reply = joined(got);
    EXPECT_EQ(reply.rfind(r.status, 0), 0u) << r.what << ": " << reply;
    EXPECT_EQ(reply.find("SCRIPT-RAN") != std::string::npos, std::strcmp(r.status, "HTTP/1.1 200") == 0)
        << r.what << ": the script runs only when allowed";
  }
}

std::string date_of(time_t t) {
  char d[64];
  gm_timestr_822(t, d);
  return d;
}

TEST_F(CravelEntriesTest, ExpiresLinesFollowTheContentType) {
  const std::string ok = docroot + "/cgi-bin/ok.cgi";
  const struct timeval tv[2] = {{kRqtime - 100, 0}, {kRqtime - 100, 0}};
  ASSERT_EQ(utimes(ok.c_str(), tv), 0);
  struct Row {
    const char *mimetype, *url;
    int code, seconds;
    std::string lines;  // between the Content-Type line and the end of the header
  };
  const std::vector<Row> cases = {
      {"", "/cgi-bin", 2, 3600, "Cache-Control: max-age=3600\r\nExpires: " + date_of(kRqtime + 3600) + "\r\n"},
      {"text/plain", "", 1, 600, "Cache-Control: max-age=500\r\nExpires: " + date_of(kRqtime + 500) + "\r\n"},
      {"text/html", "", 2, 3600, ""},
      {"", "/cgi", 2, 3600, ""},
  };
  for (const Row &r : cases) {
    expires.assign(1, expires_info_t{});
    std::snprintf(expires[0].mimetype, sizeof expires[0].mimetype, "%s", r.mimetype);
    std::snprintf(expires[0].url, sizeof expires[0].url, "%s", r.url);
    expires[0].expires_code = r.code;
    expires[0].expires_time = r.seconds;
    node->expires_ind[0] = 0;
    install();
    const std::string reply = joined(serve(at("GET", "/cgi-bin/ok.cgi")));
    const std::string expect = "Content-Type: text/plain\r\n" + r.lines + "Transfer-Encoding: chunked\r\n\r\n";
    EXPECT_NE(reply.find(expect), std::string::npos) << "url " << r.url << " mimetype " << r.mimetype << ": " << reply;
  }

  // A script's error status gets no Expires lines.
  script("gone.cgi", "#!/bin/sh\nprintf 'Status: 404\\nContent-Type: text/plain\\n\\nno'\n");
  expires.assign(1, expires_info_t{});
  expires[0].expires_code = 2;
  expires[0].expires_time = 60;
  install();
  const std::string reply = joined(serve(at("GET", "/cgi-bin/gone.cgi")));
  EXPECT_EQ(reply.rfind("HTTP/1.1 404", 0), 0u) << reply;
  EXPECT_EQ(reply.find("Expires:"), std::string::npos) << reply;
}

// A request as the handler passes it on after an internal redirect: the header blocks gathered
// before the redirect travel in its string area.
Request carried(const char *path, const std::string &notes_message) {
  Request r("GET", path);
  r.rq.rqtime = (int32_t)kRqtime;
  r.rq.redirect_status = 200;
  r.rq.hdrs_out = r.add("X-Carried: yes\r\n");
  r.rq.err_hdrs_out = r.add("Set-Cookie: e=1\r\n");
  r.rq.notes = r.add(notes_message);
  return r;
}

std::string notes_message() {
  SKBUF *skb = skbcreate(0);
  skbput(skb, "trail", "first-hop");
  const header_t *h = skb_header(skb);
  std::string m(reinterpret_cast<const char *>(h), OVMSG_HDR_SIZE + h->svci.len);
  skbfree(skb);
  return m;
}

TEST_F(CravelEntriesTest, HeaderBlocksSurviveAnInternalRedirect) {
  const std::string notes = notes_message();

  // Coming in: the script's reply carries the lines gathered before the redirect.
  std::string reply = joined(serve(carried("/cgi-bin/ok.cgi", notes)));
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_NE(reply.find("X-Carried: yes\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Set-Cookie: e=1\r\n"), std::string::npos) << reply;

  // Going out again: a script that redirects locally hands all three blocks on.
  script("loc.cgi", "#!/bin/sh\nprintf 'Location: /cgi-bin/ok.cgi\\n\\n'\n");
  const auto got = serve(carried("/cgi-bin/loc.cgi", notes));
  ASSERT_EQ(got.size(), 1u) << joined(got);
  ASSERT_EQ(got[0].h.msgtype, REDIRECT);
  const std::string &body = got[0].body;
  const auto *rq = reinterpret_cast<const http_hdr *>(body.data());
  ASSERT_GT(rq->hdrs_out, 0);
  ASSERT_GT(rq->err_hdrs_out, 0);
  ASSERT_GT(rq->notes, 0);
  EXPECT_STREQ(body.data() + rq->hdrs_out, "X-Carried: yes\r\n");
  EXPECT_STREQ(body.data() + rq->err_hdrs_out, "Set-Cookie: e=1\r\n");
  ASSERT_LE((size_t)rq->notes + notes.size(), body.size());
  SKBUF skb;  // strings carry no alignment: read the head by copy, as a receiver does
  std::memcpy(&skb, body.data() + rq->notes + OVMSG_HDR_SIZE, sizeof skb);
  EXPECT_EQ(skb.magic, SKB_MAGIC);
  EXPECT_EQ(std::string(body.data() + rq->notes + OVMSG_HDR_SIZE, (size_t)skb.used),
            notes.substr(OVMSG_HDR_SIZE, (size_t)skb.used))
      << "the notes travel whole";

  // A request that gathered nothing carries no blocks.
  const auto plain = serve(at("GET", "/cgi-bin/loc.cgi"));
  ASSERT_EQ(plain.size(), 1u);
  const auto *prq = reinterpret_cast<const http_hdr *>(plain[0].body.data());
  EXPECT_EQ(prq->hdrs_out, 0);
  EXPECT_EQ(prq->err_hdrs_out, 0);
  EXPECT_EQ(prq->notes, 0);
}

}  // namespace
