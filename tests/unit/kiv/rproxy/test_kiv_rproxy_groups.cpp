// Groups of back ends: which member a request goes to (rotation, failover marks, sticky member,
// backup member and its bookkeeping) and the routing cookie that keeps a session on a member.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ovmem.h"
#include "rproxy/kiv_rproxy.h"

namespace {

// A group over servers numbered 0..n-1, with its members listed in the given order.
struct Group {
  std::unique_ptr<reverse_proxy_group_info_t> g = std::make_unique<reverse_proxy_group_info_t>();
  std::vector<reverse_proxy_info_t> servers;
  std::vector<rproxy_stat_t> stats;
  Group(int n, std::vector<int> members, int backup = -1) : servers(static_cast<size_t>(n)), stats(static_cast<size_t>(n)) {
    std::memset(g.get(), 0, sizeof(reverse_proxy_group_info_t));
    std::snprintf(g->name, sizeof g->name, "shop");
    g->rproxy_entries = static_cast<int>(members.size());
    for (size_t k = 0; k < members.size(); k++) g->rproxy_no[k] = members[k];
    g->lb_backup_rproxy_no = backup;
    for (int i = 0; i < n; i++) {
      std::memset(&servers[static_cast<size_t>(i)], 0, sizeof(reverse_proxy_info_t));
      servers[static_cast<size_t>(i)].no = i;
      std::snprintf(servers[static_cast<size_t>(i)].name, sizeof servers[0].name, "m%d", i + 1);
      std::snprintf(servers[static_cast<size_t>(i)].path_prefix, sizeof servers[0].path_prefix, "/app/");
      std::memset(&stats[static_cast<size_t>(i)], 0, sizeof(rproxy_stat_t));
      stats[static_cast<size_t>(i)].failover_status = -1;
    }
  }
  void out(int no) { stats[static_cast<size_t>(no)].failover_status = 0; }
  // Successive new requests without stickiness, the cursor carried as the handler does.
  std::vector<int> rotate(int count, int client_lb_status = 1) {
    std::vector<int> got;
    int prev = -1;
    for (int i = 0; i < count; i++) {
      const rproxy_pick p = rproxy_sched_pick(*g, stats.data(), static_cast<int>(stats.size()), prev, -1, client_lb_status);
      if (p.how == RPICK_ROTATION) prev = p.no;
      got.push_back(p.no);
    }
    return got;
  }
  void routing(const char *key, const char *session_key = "") {
    std::snprintf(g->ov_routing_cookie_key, sizeof g->ov_routing_cookie_key, "%s", key);
    std::snprintf(g->sessionid_cookie_key, sizeof g->sessionid_cookie_key, "%s", session_key);
    rproxy_routing_derive(g.get(), 1, servers.data(), static_cast<int>(servers.size()));
  }
  int sticky(const char *cookie) { return rproxy_sticky_member(*g, servers.data(), static_cast<int>(servers.size()), cookie); }
};

TEST(KivRproxySched, RotationByMemberNumberSkipsMembersOutOfService) {
  const struct {
    std::vector<int> members;
    std::vector<int> out;
    std::vector<int> want;
  } rows[] = {
      {{0, 1, 2}, {}, {0, 1, 2, 0}},
      {{0, 1, 2}, {1}, {0, 2, 0, 2}},
      {{0, 1, 2}, {0, 1, 2}, {-1, -1}},
      // Listed out of numeric order: still every member in turn, by number.
      {{2, 0, 1}, {}, {0, 1, 2, 0}},
      {{1, 2, 0}, {1}, {0, 2, 0}},
  };
  for (const auto &r : rows) {
    Group grp(3, r.members);
    for (int no : r.out) grp.out(no);
    EXPECT_EQ(grp.rotate(static_cast<int>(r.want.size())), r.want) << r.members[0] << r.out.size();
  }
}

TEST(KivRproxySched, RetryAfterTheLastMemberWrapsToTheFirstInService) {
  Group grp(3, {0, 1, 2});
  grp.out(0);
  const rproxy_pick p = rproxy_sched_pick(*grp.g, grp.stats.data(), 3, 2, -1, 1);
  EXPECT_EQ(p.no, 1);
  EXPECT_EQ(p.how, RPICK_ROTATION);
}

TEST(KivRproxySched, StickyMemberWinsOnlyWhileItIsAMemberInService) {
  Group grp(4, {0, 1, 2});
  EXPECT_EQ(rproxy_sched_pick(*grp.g, grp.stats.data(), 4, 0, 2, 1).how, RPICK_STICKY);
  EXPECT_EQ(rproxy_sched_pick(*grp.g, grp.stats.data(), 4, 0, 2, 1).no, 2);
  // Server 3 is not in the group, and an out-of-service member cannot hold a session: both give
  // way to the rotation instead of an error.
  for (int sticky : {3, 1}) {
    Group g2(4, {0, 1, 2});
    g2.out(1);
    const rproxy_pick p = rproxy_sched_pick(*g2.g, g2.stats.data(), 4, 0, sticky, 1);
    EXPECT_EQ(p.how, RPICK_ROTATION) << sticky;
    EXPECT_EQ(p.no, 2) << sticky;
  }
}

TEST(KivRproxySched, BackupMemberServesOnlyClientsOnTheBackup) {
  Group grp(2, {0, 1}, 1);
  EXPECT_EQ(grp.rotate(3), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(grp.rotate(2, 0), (std::vector<int>{1, 1}));
  // The failover marks are not consulted while the group has a backup.
  grp.out(0);
  EXPECT_EQ(grp.rotate(1), (std::vector<int>{0}));
  // Backup listed first: the other member.
  Group first(2, {1, 0}, 1);
  EXPECT_EQ(first.rotate(2), (std::vector<int>{0, 0}));
  Group three(3, {0, 1, 2}, 0);
  EXPECT_EQ(three.rotate(3), (std::vector<int>{1, 2, 1}));
  // A session on the backup does not stick there.
  EXPECT_EQ(rproxy_sched_pick(*grp.g, grp.stats.data(), 2, -1, 1, 1).no, 0);
}

TEST(KivRproxySched, BackupBookkeepingSwitchesAndReturnsAfterFailbackTime) {
  Group grp(3, {0, 1, 2}, 2);
  grp.g->failback_check_time = 10;
  rpg_stat_t gs{};
  gs.lb_status = 1;
  cli_rproxy_s a{};
  rproxy_lb_new_request(a, gs, *grp.g, 100);
  EXPECT_EQ(a.lb_status, 1);
  // Three members: the client goes to the backup after two failed members, the group with it.
  rproxy_lb_failed_attempt(a, gs, *grp.g, 101);
  EXPECT_EQ(a.lb_status, 1);
  rproxy_lb_failed_attempt(a, gs, *grp.g, 102);
  EXPECT_EQ(a.lb_status, 0);
  EXPECT_EQ(gs.lb_status, 0);
  EXPECT_EQ(gs.lb_backup_ctime, 102);
  // A new request within FailbackCheckTime stays on the backup; after it the members are tried.
  cli_rproxy_s b{};
  rproxy_lb_new_request(b, gs, *grp.g, 112);
  EXPECT_EQ(b.lb_status, 0);
  rproxy_lb_new_request(b, gs, *grp.g, 113);
  EXPECT_EQ(b.lb_status, 1);
  EXPECT_EQ(gs.lb_status, 1);
  EXPECT_EQ(gs.lb_backup_ctime, 102);
  // The backup failing sends client and group back to the members.
  cli_rproxy_s c{};
  c.lb_status = 0;
  rproxy_lb_failed_attempt(c, gs, *grp.g, 120);
  EXPECT_EQ(c.lb_status, 1);
  EXPECT_EQ(gs.lb_status, 1);
  EXPECT_EQ(gs.lb_backup_ctime, 0);
  // FailbackCheckTime 0: a group on its backup stays there.
  grp.g->failback_check_time = 0;
  gs = {};
  gs.lb_status = 0;
  gs.lb_backup_ctime = 1;
  rproxy_lb_new_request(b, gs, *grp.g, 100000);
  EXPECT_EQ(b.lb_status, 0);
}

TEST(KivRproxyCookie, DerivedIdsOfMethodsOneAndTwo) {
  Group one(2, {0, 1});
  one.routing("R");
  EXPECT_EQ(one.g->routing_method, 1);
  EXPECT_STREQ(one.g->session_routing_groupid, "c2hvcA==");
  EXPECT_STREQ(one.servers[0].sticky_session_routingid, "bTE=");
  EXPECT_STREQ(one.servers[0].routing_cookie_path, "/app");
  Group two(2, {0, 1});
  two.routing("SID", "SID");
  EXPECT_EQ(two.g->routing_method, 2);
  EXPECT_STREQ(two.servers[0].sticky_session_routingid, "!bTE=@");
  Group dflt(2, {0, 1});
  dflt.routing("JSESSIONID");
  EXPECT_EQ(dflt.g->routing_method, 2);
  // No routing cookie: method 0 keeps the configured ids.
  Group zero(2, {0, 1});
  std::snprintf(zero.servers[1].sticky_session_routingid, 256, "node2");
  rproxy_routing_derive(zero.g.get(), 1, zero.servers.data(), 2);
  EXPECT_EQ(zero.g->routing_method, 0);
  EXPECT_STREQ(zero.servers[1].sticky_session_routingid, "node2");
}

TEST(KivRproxyCookie, StickyMemberFromTheRequestCookie) {
  Group zero(2, {0, 1});
  std::snprintf(zero.servers[1].sticky_session_routingid, 256, "node2");
  Group one(2, {0, 1});
  one.routing("R");
  Group two(2, {0, 1});
  two.routing("JSESSIONID");
  const struct {
    Group *grp;
    std::string cookie;
    int want;
  } rows[] = {
      {&zero, "JSESSIONID=abc.node2", 1},
      {&zero, "a=1; JSESSIONID=abc.node2; b=2", 1},
      {&zero, "jsessionid=abc.node2", 1},
      {&zero, "JSESSIONID =abc.node2", 1},
      {&zero, "JSESSIONIDX=abc.node2", -1},
      {&zero, "JSESSIONID=abc", -1},
      {&zero, "JSESSIONID=abc.", -1},
      {&zero, "JSESSIONID=abc.node", -1},
      {&zero, "JSESSIONID x", -1},
      // Only the first item with the name counts.
      {&zero, "JSESSIONID=abc; JSESSIONID=abc.node2", -1},
      {&one, "R=c2hvcA==.bTE=", 0},
      {&one, "JSESSIONID=x.bTE=", -1},
      {&two, "JSESSIONID=!bTI=@xyz", 1},
      {&two, "JSESSIONID=xyz", -1},
  };
  for (const auto &r : rows) EXPECT_EQ(r.grp->sticky(r.cookie.c_str()), r.want) << r.cookie.substr(0, 40);
  // An item of 16,381 bytes is still read; one of 16,382 is refused (KIV-00290) and does not
  // stick.
  const std::string longest = "JSESSIONID=" + std::string(16364, 'x') + ".node2";
  ASSERT_EQ(longest.size(), 16381u);
  EXPECT_EQ(zero.sticky(longest.c_str()), 1);
  const std::string too_long = "JSESSIONID=" + std::string(16365, 'x') + ".node2";
  EXPECT_EQ(zero.sticky(too_long.c_str()), -1);
  EXPECT_EQ(zero.sticky((too_long + "; a=1").c_str()), -1);
}

TEST(KivRproxyCookie, MarkerLeavesTheForwardedCookie) {
  Group two(2, {0, 1});
  two.routing("JSESSIONID");
  std::string c = "a=1; JSESSIONID=!bTI=@xyz";
  EXPECT_TRUE(rproxy_strip_routing_marker(*two.g, two.servers.data(), 2, c));
  EXPECT_EQ(c, "a=1; JSESSIONID=xyz");
  c = "JSESSIONID=xyz";
  EXPECT_FALSE(rproxy_strip_routing_marker(*two.g, two.servers.data(), 2, c));
  Group one(2, {0, 1});
  one.routing("R");
  c = "R=c2hvcA==.bTE=";
  EXPECT_FALSE(rproxy_strip_routing_marker(*one.g, one.servers.data(), 2, c));
}

// A parsed back-end header in a context of member m of the group, as the response path has it.
struct Response {
  reverse_proxy_context *x;
  explicit Response(const reverse_proxy_info_t *m, const std::string &h) : x(rproxy_make_new_ctx(m)) {
    std::memcpy(x->read_buf, h.data(), h.size());
    x->read_buf_len = static_cast<int>(h.size());
    EXPECT_EQ(rproxy_check_response_header_state(x), 1);
    EXPECT_EQ(rproxy_parse_response_header(x, false, "GET / HTTP/1.1"), 0);
  }
  ~Response() { rproxy_reset_context(x); }
  std::string header() const { return std::string(x->header, static_cast<size_t>(x->header_len)); }
  // The header as an HTTP/2 client gets it: rebuilt from the parsed fields.
  std::string rebuilt() {
    EXPECT_EQ(rproxy_finalize_response_header(x, true), 0);
    return std::string(reinterpret_cast<const char *>(x->mhp + 1), static_cast<size_t>(x->mhp->svci.len));
  }
};

TEST(KivRproxyCookie, MethodOneAddsItsCookieUnlessTheRequestStuck) {
  Group one(2, {0, 1});
  one.routing("R");
  const std::string h = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  {
    Response r(&one.servers[0], h);
    EXPECT_EQ(rproxy_add_set_cookie_header(r.x, *one.g, -1), 1);
    EXPECT_EQ(r.header(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nSet-Cookie: R=c2hvcA==.bTE=;path=/app\r\n\r\n");
    EXPECT_EQ(r.rebuilt(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nSet-Cookie: R=c2hvcA==.bTE=;path=/app\r\n\r\n");
  }
  {
    Response r(&one.servers[0], h);
    EXPECT_EQ(rproxy_add_set_cookie_header(r.x, *one.g, 0), 0);
    EXPECT_EQ(r.header(), h);
  }
  // The 39-byte line needs the header to stay below its buffer: without room the response goes
  // on without the cookie.
  for (const int room : {39, 40}) {
    Response r(&one.servers[0], h);
    r.x->header_alloc_size = r.x->header_len + room;
    EXPECT_EQ(rproxy_add_set_cookie_header(r.x, *one.g, -1), room == 39 ? -1 : 1);
    EXPECT_EQ(r.header().size(), h.size() + (room == 39 ? 0 : 39));
  }
}

TEST(KivRproxyCookie, MethodTwoMarksTheBackEndsCookie) {
  Group two(2, {0, 1});
  two.routing("JSESSIONID");
  const std::string h = "HTTP/1.1 200 OK\r\nSet-Cookie: JSESSIONID=xyz; Path=/\r\nX-After: 1\r\n\r\n";
  Response r(&two.servers[0], h);
  EXPECT_EQ(rproxy_add_set_cookie_header(r.x, *two.g, 0), 1);
  const std::string want = "HTTP/1.1 200 OK\r\nSet-Cookie: JSESSIONID=!bTE=@xyz; Path=/\r\nX-After: 1\r\n\r\n";
  EXPECT_EQ(r.header(), want);
  // The fields after the insertion moved with it.
  EXPECT_EQ(r.rebuilt(), want);
  Response none(&two.servers[0], "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n");
  EXPECT_EQ(rproxy_add_set_cookie_header(none.x, *two.g, -1), 0);
}

}  // namespace
