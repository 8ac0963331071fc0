// Push users and dynamic CQP routes: the route groups and the choice of a route for a request,
// and the delivery of one push to a user, a list of users or every user of a key, written to
// real client sockets.
#include "cqp/kiv_cqp.h"
#include "kiv/route/route_double.h"
#include "push/kiv_push.h"
#include "ws/kiv_ws.h"

namespace {

using namespace routetest;

// ---- Route table ----

class DyRoutes : public ::testing::Test {
 protected:
  // Makes a route without linking it, so a test can watch add_dy_rpinfo refuse it. The pointer is
  // also kept in made, and TearDown frees it from there, so a test must not free it itself.
  dy_rpinfo_t *route(const char *path, const char *routingid = "", const char *pushkey = "") {
    dy_rpinfo_t *r = kiv_cqp_new_route();
    snprintf(r->rpinfo->path_prefix, sizeof r->rpinfo->path_prefix, "%s", path);
    snprintf(r->routingid, sizeof r->routingid, "%s", routingid);
    snprintf(r->pushid_key, sizeof r->pushid_key, "%s", pushkey);
    made.push_back(r);
    return r;
  }
  // A refused route only fails the expectation and is still returned. Tests that expect a refusal
  // call route() and add_dy_rpinfo() themselves.
  dy_rpinfo_t *added(const char *path, const char *routingid = "", const char *pushkey = "") {
    dy_rpinfo_t *r = route(path, routingid, pushkey);
    EXPECT_EQ(add_dy_rpinfo(r), 0) << path << " " << routingid;
    return r;
  }
  // The routes of the group that serves path, head first, as their routing ids or prefixes.
  std::vector<const dy_rpinfo_t *> group(const char *path) {
    // The walk starts at the route the lookup returns and follows e_next. A path that no group
    // serves gives an empty vector.
    std::vector<const dy_rpinfo_t *> out;
    for (const dy_rpinfo_t *m = get_dy_rpinfo_by_path(path); m != nullptr; m = m->e_next) out.push_back(m);
    return out;
  }
  // Counts along e_down, which links group heads only. Further members hang off their head by
  // e_next, so two routes for /app count as one group.
  int groups() {
    int n = 0;
    for (const dy_rpinfo_t *g = dy_rpinfo_first_group(); g != nullptr; g = g->e_down) n++;
    return n;
  }
  // Two passes on purpose: routes in a group are linked to each other, so all are unlinked before
  // the first is freed. Removing a route that was refused or already removed does nothing, which
  // is why made can simply hold every route.
  void TearDown() override {
    for (dy_rpinfo_t *r : made) remove_dy_rpinfo(r);
    EXPECT_EQ(dy_rpinfo_first_group(), nullptr) << "every route withdrawn leaves an empty table";
    for (dy_rpinfo_t *r : made) kiv_cqp_free_route(r);
  }
  std::vector<dy_rpinfo_t *> made;
};

// Four choices make two full rounds, b, a, b, a, which shows that the turn comes back to the first
// server. Taking turns moves routes within their group and makes no new group.
TEST_F(DyRoutes, ServersWithoutRoutingIdsTakeRequestsInTurn) {
  const dy_rpinfo_t *a = added("/app");
  const dy_rpinfo_t *b = added("/app");
  std::vector<const reverse_proxy_info_t *> got;
  for (int k = 0; k < 4; k++) got.push_back(dy_rpinfo_choose("/app/x", nullptr));
  EXPECT_EQ(got[0], b->rpinfo) << "the newest registration heads the group";
  EXPECT_EQ(got[1], a->rpinfo);
  EXPECT_EQ(got[2], b->rpinfo);
  EXPECT_EQ(got[3], a->rpinfo);
  EXPECT_EQ(groups(), 1);
}

// The routing id is the whole text "sid=2" and must fill the space between two separators.
// "sid=22" only starts with it, "xsid=2" only ends with it, and "a=sid=2" holds it inside another
// item's value. A request that names no id gets no route, not some default member.
TEST_F(DyRoutes, RoutingIdMustBeAWholeQueryItem) {
  const dy_rpinfo_t *one = added("/app", "sid=1");
  const dy_rpinfo_t *two = added("/app", "sid=2");
  struct Case {
    const char *query;
    const dy_rpinfo_t *want;
  };
  const Case cases[] = {
      {"a=b&sid=2", two},  {"sid=1", one},       {"sid=1&a=b", one}, {"xsid=2", nullptr},
      {"sid=22", nullptr}, {"a=sid=2", nullptr}, {"", nullptr},      {nullptr, nullptr},
  };
  for (const Case &k : cases) {
    const reverse_proxy_info_t *r = dy_rpinfo_choose("/app/x", k.query);
    EXPECT_EQ(r, k.want != nullptr ? k.want->rpinfo : nullptr) << (k.query != nullptr ? k.query : "(no query)");
  }
  EXPECT_EQ(group("/app")[0], two) << "a group with routing ids is not rotated";
}

// The route already in the group settles its kind, here one without routing ids. /app/beta falls
// under /app by whole segments, so the same rule meets it although its own prefix is new.
TEST_F(DyRoutes, GroupCannotMixRoutesWithAndWithoutRoutingIds) {
  added("/app");
  dy_rpinfo_t *r = route("/app", "sid=1");
  EXPECT_EQ(add_dy_rpinfo(r), -1);
  EXPECT_EQ(group("/app").size(), 1u) << "the refused route is not linked";
  dy_rpinfo_t *also = route("/app/beta", "sid=9");
  EXPECT_EQ(add_dy_rpinfo(also), -1) << "a longer path of the same group is refused the same way";
}

// /ap is a prefix of /app by characters but not by segments, so it must neither join that group
// nor serve its paths. Within the group the newest route comes first, which puts /app/beta ahead
// of /app.
TEST_F(DyRoutes, PrefixesGroupByWholeSegments) {
  const dy_rpinfo_t *app = added("/app");
  const dy_rpinfo_t *beta = added("/app/beta");
  const dy_rpinfo_t *ap = added("/ap");
  EXPECT_EQ(groups(), 2) << "/app/beta joins /app; /ap is a group of its own";
  const auto g = group("/app/beta");
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0], beta);
  EXPECT_EQ(g[1], app);
  EXPECT_EQ(get_dy_rpinfo_by_path("/ap/x"), ap);
  EXPECT_EQ(get_dy_rpinfo_by_path("/apx"), nullptr);
  // This only rules /ap out, whatever else the lookup returns: the other group is headed by
  // /app/beta, which does not match the shorter path /app.
  EXPECT_NE(get_dy_rpinfo_by_path("/app"), ap) << "/ap does not match the path /app";
}

// The group for /x reads x3, x2, x1, newest first. Removing x3 makes x2 take over both the member
// chain and the head's place among the groups. The routes /a and /z are there to show that the
// links between groups survive each removal.
TEST_F(DyRoutes, RemovingHeadsAndMembersKeepsTheListWhole) {
  dy_rpinfo_t *a = added("/a");
  dy_rpinfo_t *x1 = added("/x");
  dy_rpinfo_t *x2 = added("/x");
  dy_rpinfo_t *x3 = added("/x");
  dy_rpinfo_t *z = added("/z");
  remove_dy_rpinfo(x3);
  auto g = group("/x");
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0], x2) << "the second member becomes the head";
  EXPECT_EQ(groups(), 3);
  remove_dy_rpinfo(x1);  // the tail
  remove_dy_rpinfo(x2);  // the only one left: the group goes
  EXPECT_EQ(get_dy_rpinfo_by_path("/x"), nullptr);
  EXPECT_EQ(groups(), 2);
  EXPECT_EQ(get_dy_rpinfo_by_path("/a"), a);
  EXPECT_EQ(get_dy_rpinfo_by_path("/z"), z);
  remove_dy_rpinfo(x2);  // not linked any more: nothing happens
  EXPECT_EQ(groups(), 2);
}

TEST_F(DyRoutes, RemovingAMemberWhoseGroupHeadHasALongerPrefix) {
  dy_rpinfo_t *app = added("/app");
  added("/app/beta");
  // The head's prefix (/app/beta) does not match /app: the route is still found and unlinked,
  // so no freed route stays in the table.
  remove_dy_rpinfo(app);
  EXPECT_EQ(group("/app/beta").size(), 1u);
}

// Keys and ids are compared whole, so "K2" does not find "K". The empty lookups matter because
// routes here have an empty push key or an empty routing id, and a plain comparison would return
// one of them.
TEST_F(DyRoutes, LookupsByPushKeyAndRoutingId) {
  const dy_rpinfo_t *p = added("/p", "", "K");
  added("/q");
  const dy_rpinfo_t *s = added("/r", "sid=3");
  EXPECT_EQ(get_dy_rpinfo_by_pushid("K"), p);
  EXPECT_EQ(get_dy_rpinfo_by_pushid("K2"), nullptr);
  EXPECT_EQ(get_dy_rpinfo_by_pushid(""), nullptr) << "an empty key names no route";
  EXPECT_EQ(get_dy_rpinfo_by_routingid("sid=3"), s);
  EXPECT_EQ(get_dy_rpinfo_by_routingid(""), nullptr);
  EXPECT_EQ(dy_rpinfo_choose("/p/x", "K=1"), nullptr) << "a push server is no proxy target";
}

// A result of -1 means the key is absent, while 0 means it is present with an empty value. In
// "xuid=1&uid=42" the first "uid" lies inside "xuid" and the search ends there, so the later item
// is not found. In "uidx=1" the key is not followed by '='.
TEST(KivPushQuery, KeyValueIsTheFirstOccurrenceAtAnItemStart) {
  struct Case {
    const char *query, *key;
    int len;
    const char *value;
  };
  const Case cases[] = {
      {"uid=42", "uid", 2, "42"},        {"a=1&uid=42", "uid", 2, "42"}, {"uid=42&b=2", "uid", 2, "42"},
      {"xuid=42", "uid", -1, nullptr},   {"xuid=1&uid=42", "uid", -1, nullptr},
      {"uid=&b", "uid", 0, ""},          {"uidx=1", "uid", -1, nullptr}, {"a=1", "", -1, nullptr},
  };
  for (const Case &k : cases) {
    const char *v = nullptr;
    const int n = vqms_query_value(k.query, k.key, &v);
    EXPECT_EQ(n, k.len) << k.query;
    // The absent cases carry a null expected value, which must not reach the string comparison. A
    // found value is read by its length, not as terminated text.
    if (n >= 0) {
      EXPECT_EQ(std::string(v, static_cast<size_t>(n)), k.value) << k.query;
    }
  }
}

// ---- Push users on real client sockets ----

class PushUsers : public Double {
 protected:
  // User 0 is the base fixture's client and the others get sockets of their own. The map must
  // exist before anyone joins. Users 0 and 1 share an id, and "KX=u1" is there to catch a push for
  // key K that forgets the '='.
  void SetUp() override {
    Double::SetUp();
    ASSERT_EQ(vqms_user_init(), 1);
    const char *ids[kUsers] = {"K=u1", "K=u1", "K=u2", "KX=u1"};
    users[0] = c;
    for (int k = 1; k < kUsers; k++) {
      const int i = cli_add_for_cli(1, extra[k].give(), CLIENT_HTTP, ST_RUNNING, nullptr);
      ASSERT_GE(i, 0);
      users[k] = &cli[i];
    }
    for (int k = 0; k < kUsers; k++) {
      cli_t *u = users[k];
      u->protono = HTTP_PROTO_11;
      // Together these flags stand for a client whose upgrade is finished. Without
      // CLITYPE_WS_NO_INPUT a push passes the user by.
      u->clitype |= CLITYPE_WS_PUSH | CLITYPE_WS_NO_INPUT;
      // The context path serves as the user id, so it has to be stored before vqms_user_add.
      ASSERT_EQ(kiv_cli_keep_text(u, KIV_TEXT_CONTEXT_PATH, ids[k], KIV_CONTEXT_PATH_SIZE), 1);
      ASSERT_EQ(vqms_user_add(u), 1);
      EXPECT_EQ(u->status, ST_RUNNING);
    }
  }
  // The map is freed after the base's teardown, because closing a client takes its user out of the
  // map.
  void TearDown() override {
    Double::TearDown();
    vqms_user_free();
  }
  int far_end(int k) { return k == 0 ? tcp.b : extra[k].b; }
  // Which users received exactly msg since the last look.
  std::string reached(const std::string &msg) {
    // The result lists user indexes in rising order, such as "012". Draining also empties the
    // sockets, so the next call sees later pushes only, and a user who got the message twice fails
    // the comparison.
    std::string out;
    for (int k = 0; k < kUsers; k++) {
      const std::string got = drain(far_end(k), nullptr, 50);
      if (got.empty()) continue;
      EXPECT_EQ(got, msg) << "user " << k << " gets the bytes as pushed";
      out += std::to_string(k);
    }
    return out;
  }
  static constexpr int kUsers = 4;
  cli_t *users[kUsers] = {};
  TcpPair extra[kUsers];
};

TEST_F(PushUsers, PushReachesAUserAListOrEveryUserOfAKey) {
  struct Case {
    const char *what;
    int (*push)(const std::string &);
    const char *reached;
  };
  const Case cases[] = {
      {"one id shared by two clients", [](const std::string &m) { return send_to_vqms_user("K=u1", m.data(), int(m.size())); }, "01"},
      {"the bare prefix, '=' included", [](const std::string &m) { return send_to_vqms_user("K=", m.data(), int(m.size())); }, "012"},
      {"a partial id matches nothing", [](const std::string &m) { return send_to_vqms_user("K=u", m.data(), int(m.size())); }, ""},
      {"a list", [](const std::string &m) { return vqms_push_to_ids("K", "u2,u1", m.data(), int(m.size())); }, "012"},
      {"ALL in any case", [](const std::string &m) { return vqms_push_to_ids("K", "aLl", m.data(), int(m.size())); }, "012"},
      {"empty and unknown items", [](const std::string &m) { return vqms_push_to_ids("K", "u2,,zz,", m.data(), int(m.size())); }, "2"},
      {"the longer key", [](const std::string &m) { return vqms_push_to_ids("KX", "ALL", m.data(), int(m.size())); }, "3"},
  };
  int n = 0;
  for (const Case &k : cases) {
    // A text frame with a payload of five bytes: "push" and one digit. The digit differs in each
    // case, so bytes left from an earlier push would be noticed. The length byte holds only while
    // n has one digit.
    const std::string msg = "\x81\x05push" + std::to_string(n++);
    const int count = k.push(msg);
    EXPECT_EQ(reached(msg), k.reached) << k.what;
    EXPECT_EQ(count, static_cast<int>(std::strlen(k.reached))) << k.what;
  }
}

TEST_F(PushUsers, OnlyUpgradedClientsReceive) {
  // Users 0 and 1 share the id, so the flag alone makes the count 1 and not 2.
  users[1]->clitype &= ~CLITYPE_WS_NO_INPUT;  // its 101 is not out yet
  const std::string msg = "\x81\x01x";
  EXPECT_EQ(send_to_vqms_user("K=u1", msg.data(), int(msg.size())), 1);
  EXPECT_EQ(reached(msg), "0");
  EXPECT_EQ(send_to_vqms_user("K=u1", nullptr, 3), 0) << "no message, no push";
  EXPECT_EQ(send_to_vqms_user("", msg.data(), int(msg.size())), 0) << "no user id, no push";
}

// Users 0 and 1 belong to slot 1 and are upgraded, so they close. User 2 differs only in its slot
// and user 3 only in its missing flag, so each condition is tested by itself.
TEST_F(PushUsers, ClosingAPushServerClosesItsUsersOnly) {
  kiv_rare_set(users[0], &cli_rare_s::internal_requester_spri, 1);
  kiv_rare_set(users[1], &cli_rare_s::internal_requester_spri, 1);
  kiv_rare_set(users[2], &cli_rare_s::internal_requester_spri, 2);
  kiv_rare_set(users[3], &cli_rare_s::internal_requester_spri, 1);
  users[3]->clitype &= ~CLITYPE_WS_NO_INPUT;  // still waiting for its 101: not closed with the server
  vqms_user_del_by_spri(1);
  EXPECT_LT(users[0]->fd, 0);
  EXPECT_LT(users[1]->fd, 0);
  EXPECT_GE(users[2]->fd, 0);
  EXPECT_GE(users[3]->fd, 0);
  EXPECT_EQ(vqms_user_count("K=u1"), 0);
  EXPECT_EQ(vqms_user_count("K=u2"), 1);
  // A client with no push server recorded reads -1 for its slot, so a negative argument must not
  // be taken as a slot to match.
  vqms_user_del_by_spri(-1);
  EXPECT_GE(users[2]->fd, 0) << "a negative slot does nothing";
}

// A user id is kept to the context path's bound (255 bytes, cut there), and a push naming an id
// longer than that reaches nobody, not the user whose id is its cut form.
TEST_F(PushUsers, UserIdsAreKeptToTheContextPathBound) {
  cli_t *u = users[2];
  // The user leaves the map under its old id before the context path changes, then joins again
  // under the new one.
  vqms_user_del(u);
  const std::string fits(KIV_CONTEXT_PATH_SIZE - 3, 'x');  // "K=" and 253 bytes: 255 in all
  // The text is 257 bytes long, so the cut drops both "y" and "z" and the stored id is exactly
  // "K=" and fits. The push below for fits and "y" would hit this user if its id were cut the same
  // way.
  ASSERT_EQ(kiv_cli_keep_text(u, KIV_TEXT_CONTEXT_PATH, ("K=" + fits + "yz").c_str(), KIV_CONTEXT_PATH_SIZE), 1);
  EXPECT_EQ(std::strlen(kiv_cli_context_path(u)), static_cast<size_t>(KIV_CONTEXT_PATH_SIZE - 1));
  ASSERT_EQ(vqms_user_add(u), 1);
  const std::string msg = "\x81\x01z";
  EXPECT_EQ(vqms_push_to_ids("K", (fits + "y").c_str(), msg.data(), int(msg.size())), 0) << "an id past the bound";
  EXPECT_EQ(reached(msg), "");
  EXPECT_EQ(vqms_push_to_ids("K", fits.c_str(), msg.data(), int(msg.size())), 1) << "an id at the bound";
  EXPECT_EQ(reached(msg), "2");
}

// User 3 has the id "KX=u1", so the push to "K=" is left with users 0 and 1 once user 2 is gone.
TEST_F(PushUsers, ClosingAClientRemovesItsUser) {
  connectionCloseWithCaller(users[2], 0);
  EXPECT_EQ(vqms_user_count("K=u2"), 0);
  const std::string msg = "\x81\x01y";
  EXPECT_EQ(send_to_vqms_user("K=", msg.data(), int(msg.size())), 2);
  EXPECT_EQ(reached(msg), "01");
}

TEST_F(PushUsers, MapIsNeededBeforeAUserJoins) {
  vqms_user_free();
  EXPECT_EQ(vqms_user_add(users[0]), -2);
  EXPECT_EQ(vqms_user_init(), 1);
  EXPECT_EQ(vqms_user_init(), 1) << "a second init keeps the map";
  EXPECT_EQ(vqms_user_add(users[0]), 1);
  EXPECT_STREQ(cli_stat_base[users[0]->no].usrname, "plugin-ws-c");
}

}  // namespace

// ---- Pre-service questions to a CQP push server ----

namespace {

// Plays both sides of the exchange on one server slot: ask() submits a client's upgrade,
// questions() reads what reached the server's end of the socket, and answer() hands the server's
// reply straight to the handler. The two clients share the slot, which shows the queueing.
class PushQuestions : public Double {
 protected:
  void SetUp() override {
    Double::SetUp();
    s = add_process(0, SVRTYPE_ZSV);
    spr[s].version = 8;  // CQP: the question goes out as its frame, without the native header
    route = kiv_cqp_new_route();
    snprintf(route->pushid_key, sizeof route->pushid_key, "%s", "k");
    snprintf(route->websocket_pre_service_name, sizeof route->websocket_pre_service_name, "%s", "/check");
    const int i = cli_add_for_cli(1, other.give(), CLIENT_HTTP, ST_RUNNING, nullptr);
    ASSERT_GE(i, 0);
    second = &cli[i];
  }
  void TearDown() override {
    vqms_push_server_gone(s);
    Double::TearDown();
    kiv_cqp_free_route(route);
    vqms_user_free();
  }
  // Client k asks for an upgrade with the push key's value v.
  int ask(cli_t *k, const char *v) {
    k->protono = HTTP_PROTO_11;
    k->rhp = request_packet("/pre", (std::string("k=") + v).c_str());
    std::string line = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==";
    EXPECT_GE(parse_mime_header(k, line.data()), 0);
    k->clitype |= CLITYPE_WS_PUSH;
    EXPECT_EQ(kiv_cli_keep_text(k, KIV_TEXT_CONTEXT_PATH, (std::string("k=") + v).c_str(), KIV_CONTEXT_PATH_SIZE), 1);
    kiv_rare_set(k, &cli_rare_s::internal_requester_spri, s);
    return preprocess_vqms_client_for_cqp(k, route);
  }
  // The frames the push server received: type and payload.
  std::vector<std::pair<int, std::string>> questions() {
    const std::string b = drain(far[static_cast<size_t>(s)], nullptr, 100);
    std::vector<std::pair<int, std::string>> out;
    // One read can hold several frames. The condition makes sure a whole header is there, and a
    // payload cut short is clipped by substr, after which the position passes the end and the loop
    // stops.
    for (size_t at = 0; at + CQP_HDR_SIZE <= b.size();) {
      const auto *h = reinterpret_cast<const unsigned char *>(b.data() + at);
      // The length is big-endian in bytes 4 to 7: 0, 0, 1, 4 gives 260. The unsigned view keeps
      // bytes from 0x80 up from turning negative, and the widening comes before the shift.
      const size_t n = (size_t(h[4]) << 24) | (size_t(h[5]) << 16) | (size_t(h[6]) << 8) | h[7];
      out.emplace_back(h[2], b.substr(at + CQP_HDR_SIZE, n));
      at += CQP_HDR_SIZE + n;
    }
    return out;
  }
  // The reply has no payload; the verdict is in the header's data field. The tests use 0 to admit
  // the client and 0x80 to refuse it.
  void answer(int data) {
    unsigned char f[CQP_HDR_SIZE];
    cqp_put_header(f, 8, CQP_T_UPGRADE, data, 0);
    header_t *hp = _ovheader_msg_make_with_data(WEBSOCKET_UPGRADE, 0, CQP_HDR_SIZE, f);
    websocket_upgrade_for_cqp(s, hp);
  }
  int s = -1;
  dy_rpinfo_t *route = nullptr;
  TcpPair other;
  cli_t *second = nullptr;
};

TEST_F(PushQuestions, OneQuestionAtATimeAndTheAnswerAdmitsOrRefuses) {
  ASSERT_EQ(ask(c, "u1"), 1);
  ASSERT_EQ(ask(second, "u2"), 1);
  auto q = questions();
  ASSERT_EQ(q.size(), 1u) << "the second question waits for the first answer";
  EXPECT_EQ(q[0].first, CQP_T_PRESERVICE);
  // The payload is JSON text with a tab after the colon, so the searched text has to contain that
  // tab.
  EXPECT_NE(q[0].second.find("\"uri\":\t\"/check\""), std::string::npos) << q[0].second;
  EXPECT_NE(q[0].second.find("\"query\":\t\"k=u1\""), std::string::npos) << q[0].second;
  EXPECT_EQ(second->status, ST_QUEUED);

  answer(0);
  const std::string got = drain(tcp.b);
  EXPECT_EQ(got.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << got;
  // The accept value is computed from the Sec-WebSocket-Key that ask() sends, so changing that key
  // means changing this text too.
  EXPECT_NE(got.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << got;
  EXPECT_EQ(vqms_user_count("k=u1"), 1);
  q = questions();
  ASSERT_EQ(q.size(), 1u) << "the answer lets the waiting question out";
  EXPECT_NE(q[0].second.find("k=u2"), std::string::npos);

  answer(0x80);
  const std::string refused = drain(other.b);
  EXPECT_EQ(refused.rfind("HTTP/1.1 401", 0), 0u) << refused;
  EXPECT_EQ(vqms_user_count("k=u2"), 0);
}

// The slot is busy with an ordinary request when the upgrade answer arrives. Taking that request
// as the one being answered would lose it for its own client.
TEST_F(PushQuestions, AnAnswerNobodyAskedForLeavesTheSlotAlone) {
  bind(s, c);
  header_t *saved = spr[s].saved_rhp;
  answer(0);
  EXPECT_EQ(spr[s].saved_rhp, saved) << "the slot's own request is not taken";
  EXPECT_EQ(spr[s].cindex, c->no);
  EXPECT_EQ(vqms_user_count(kiv_cli_context_path(c)), 0);
}

TEST_F(PushQuestions, AClientThatLeftBeforeTheAnswerIsNotRegistered) {
  ASSERT_EQ(ask(c, "u1"), 1);
  // Makes sure the question really went out, so the answer below belongs to a client that has left
  // and not to one still waiting in the queue.
  ASSERT_EQ(questions().size(), 1u);
  connectionCloseWithCaller(c, 0);
  answer(0);
  EXPECT_EQ(vqms_user_count("k=u1"), 0);
  EXPECT_EQ(spr[s].cindex, -1);
  EXPECT_EQ(spr[s].saved_rhp, nullptr) << "the parked request is released with the answer";
}

// A push client names its push server in its rare record: without memory for it the registration
// is answered 500 at once, and the server hears no question for a client it could never reach.
TEST_F(PushQuestions, RegistrationWithoutMemoryForItsRecordIsAnswered500) {
  // This call both looks for the seam and arms it: the next rare record asked for is refused. The
  // client must therefore have none yet, which is checked below, or nothing would be asked for.
  if (!refuse_rare_makes(1)) GTEST_SKIP() << "the release build has no allocation seam";
  snprintf(route->rpinfo->path_prefix, sizeof route->rpinfo->path_prefix, "%s", "/pre");
  // Here the route is linked into the table and tied to its server, because vqms_push_key_match is
  // given only the client and has to find both. ask() passes the route directly instead.
  route->sprp = &spr[s];
  ASSERT_EQ(add_dy_rpinfo(route), 0);
  ASSERT_EQ(c->rare, nullptr);
  c->protono = HTTP_PROTO_11;
  c->rhp = request_packet("/pre", "k=u1");
  std::string line = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==";
  ASSERT_GE(parse_mime_header(c, line.data()), 0);
  const int r = vqms_push_key_match(c);
  // Unlinked before the checks, because this fixture's TearDown frees the route without taking it
  // out of the table.
  remove_dy_rpinfo(route);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(rare_refusals_left(), 0) << "the client's record was never asked for";
  const std::string got = drain(tcp.b);
  EXPECT_EQ(got.rfind("HTTP/1.1 500", 0), 0u) << got;
  EXPECT_TRUE(questions().empty()) << "the push server was asked about a client it cannot reach";
  // A client without a rare record reads as having no push server, which is -1.
  EXPECT_EQ(kiv_rare_of(c).internal_requester_spri, -1);
  EXPECT_EQ(vqms_user_count("k=u1"), 0);
}

}  // namespace
