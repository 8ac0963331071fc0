// CQP back ends on real sockets: registration into a slot of the ZSV server the payload names,
// the 8-byte answer, the route seen by the route table (a recording double), its withdrawal on
// close, refused registrations, and frames cut from a registered link.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "cqp/kiv_cqp.h"
#include "kiv/zsv/zsv_fixture.h"

namespace zsvtest {
namespace {

// What the route table and the push users were asked.
struct Recorded {
  std::vector<std::string> added, removed;  // routing ids
  std::vector<std::string> added_paths;
  std::vector<int> added_ports;
  std::vector<std::string> broadcasts;  // "key|ids|content"
  std::vector<int> users_dropped;       // slots
  // Routes the two lookups report as already registered. Null means the lookup finds nothing,
  // which is the state each test starts from.
  dy_rpinfo_t *existing_sid = nullptr;
  dy_rpinfo_t *existing_key = nullptr;
  // Nonzero makes the add answer -1 before anything is recorded.
  int refuse_add = 0;
};
// The operations are plain function pointers, so the lambdas below can capture nothing and reach
// the current test's record through this pointer. It must be set whenever a registration or a
// close may call them.
Recorded *rec = nullptr;

const kiv_cqp_ops_t recording = {
    .add_dy_rpinfo =
        [](dy_rpinfo_t *r) {
          if (rec->refuse_add) return -1;
          rec->added.push_back(r->routingid);
          rec->added_paths.push_back(r->rpinfo->path_prefix);
          rec->added_ports.push_back(r->rpinfo->server_sa.port);
          return 1;
        },
    .remove_dy_rpinfo = [](dy_rpinfo_t *r) { rec->removed.push_back(r->routingid); },
    .get_dy_rpinfo_by_routingid = [](const char *id) -> dy_rpinfo_t * {
      // Compares the full routing id, "sid=" included, so a route stored as "sid=taken" is found
      // by a payload with sid:taken.
      return rec->existing_sid != nullptr && strcmp(rec->existing_sid->routingid, id) == 0 ? rec->existing_sid : nullptr;
    },
    .get_dy_rpinfo_by_pushid = [](const char *key) -> dy_rpinfo_t * {
      return rec->existing_key != nullptr && strcmp(rec->existing_key->pushid_key, key) == 0 ? rec->existing_key : nullptr;
    },
    .websocket_broadcast_for_cqp =
        [](dy_rpinfo_t *r, const char *ids, const char *content, int len) {
          // The content is copied by its length and not up to a zero byte; the ids are read as an
          // ordinary C string.
          rec->broadcasts.push_back(std::string(r->pushid_key) + "|" + ids + "|" + std::string(content, len));
        },
    .websocket_upgrade_for_cqp = nullptr,
    .vqms_user_del_by_spri = [](int s) { rec->users_dropped.push_back(s); },
};

std::string frame(int version, int type, const std::string &payload, int data = 0) {
  std::string f(CQP_HDR_SIZE, '\0');
  cqp_put_header(f.data(), version, type, data, static_cast<int32_t>(payload.size()));
  return f + payload;
}
// The length field need not agree with the bytes that follow, which lets a test announce a
// negative or oversized payload.
std::string raw_len_frame(int version, int type, uint32_t len) {
  std::string f(CQP_HDR_SIZE, '\0');
  cqp_put_header(f.data(), version, type, 0, static_cast<int32_t>(len));
  return f;
}

// A port and no push key make this a proxy server; the next payload has a push key and no port,
// which makes it a push server. Both name the group alpha, whose server index the tests know as
// kAlpha.
const std::string kProxy = "path:/app,sid:a1,port:8080,pingtime:2,regid:alpha,ip:127.0.0.1";
const std::string kPush = "path:/p,sid:s1,pushidkey:K,pingtime:10,regid:alpha,ip:127.0.0.1";

// Each test gets the base fixture's servers and slots plus a recording table in place of the real
// route operations. A test sends bytes on a link, gives the slot a turn so that the handler reads
// them, then looks at the answer, the slot and the record.
class Cqp : public Zsv {
 protected:
  Recorded r;
  void SetUp() override {
    Zsv::SetUp();
    rec = &r;
    kiv_cqp_set_ops(recording);
  }
  void TearDown() override {
    // The base teardown goes first, while the recording table and its pointer are still in place,
    // so that a link closed there can still withdraw its route. Clearing the pointer earlier would
    // leave the lambdas with null.
    Zsv::TearDown();
    kiv_cqp_set_ops({});
    rec = nullptr;
  }
  // Sends bytes on a new engine-port link and lets the handler read them once.
  std::unique_ptr<ovtest::SprLink> open_with(const std::string &bytes, int *s) {
    // The slot number comes back through s, and the turn needs it. Only one turn is given, so a
    // caller expecting several frames to be handled must add its own.
    auto link = engine_link(s);
    EXPECT_TRUE(link->send_raw(bytes));
    turn(*s);
    return link;
  }
  // A registered link of the given version; the 8 answer bytes in *answer.
  std::unique_ptr<ovtest::SprLink> registered(int version, const std::string &payload, int *s, std::string *answer) {
    auto link = open_with(frame(version, CQP_T_REGISTER, payload), s);
    answer->assign(8, '\0');
    // The turn in open_with has already run the handler, so the answer should be waiting;
    // MSG_WAITALL keeps a partial delivery from being taken for the whole.
    EXPECT_EQ(recv(link->fd, answer->data(), 8, MSG_WAITALL), 8);
    return link;
  }
  std::string read_bytes(int fd, size_t n) {
    std::string b(n, '\0');
    EXPECT_EQ(recv(fd, b.data(), n, MSG_WAITALL), static_cast<ssize_t>(n));
    return b;
  }
};

TEST_F(Cqp, ARegistrationTakesAZsvSlotAndIsAnsweredInEightBytes) {
  // The second byte of the answer follows the link's version, 0x15 for 8 and 0x16 for 9, and the
  // third is 12, the answer to a registration. The version also decides the state reached: a
  // version 8 link stays registered, while a version 9 link is ready at once.
  struct Case {
    int version;
    std::string answer;
    int status;  // the link's state once the answer is out
  } cases[] = {
      {8, std::string("\x08\x15\x0c\x00\x00\x00\x00\x00", 8), OVST_REGISTERED},
      {9, std::string("\x08\x16\x0c\x00\x00\x00\x00\x00", 8), OVST_READY},
  };
  for (const Case &c : cases) {
    int s = -1;
    std::string answer;
    auto link = registered(c.version, kProxy, &s, &answer);
    EXPECT_EQ(answer, c.answer) << c.version;
    EXPECT_EQ(spr[s].svri, kAlpha) << c.version;
    EXPECT_EQ(spr[s].version, c.version);
    EXPECT_EQ(spr[s].zengineno, -1) << "a back end has no engine number";
    EXPECT_EQ(spr[s].status, c.status) << c.version;
    EXPECT_STREQ(img.spr_rows[s].zengineid, "sid=a1") << "the row shows the routing id";
    EXPECT_STREQ(img.spr_rows[s].zenginenm, "/app") << "and the path";
    ASSERT_NE(kiv_cqp_route(s), nullptr);
    EXPECT_EQ(kiv_cqp_route(s)->pingchktime, 2);
    EXPECT_EQ(kiv_cqp_route(s)->sprp, &spr[s]);
    // Closing drops the route, so the route checks have to come before it. The second case then
    // registers the same sid again, which is why the record holds "sid=a1" twice.
    spr_close(s);
  }
  EXPECT_EQ(r.added, (std::vector<std::string>{"sid=a1", "sid=a1"}));
  EXPECT_EQ(r.added_paths[0], "/app");
  EXPECT_EQ(r.added_ports[0], 8080);
}

TEST_F(Cqp, ClosingTheLinkWithdrawsItsRouteAndPushUsers) {
  int s = -1;
  std::string answer;
  auto link = registered(9, kPush, &s, &answer);
  ASSERT_EQ(r.added.size(), 1u);
  ASSERT_EQ(r.added_ports[0], 0) << "a push server's route has port 0";
  ::close(link->fd);
  // The descriptor was closed directly, so the link object must not go on holding its number.
  link->fd = -1;
  // This turn lets the handler see the end of the stream and close its own side.
  turn(s);
  EXPECT_LT(spr[s].fd, 0) << "the link closed";
  EXPECT_EQ(r.removed, (std::vector<std::string>{"sid=s1"}));
  EXPECT_EQ(r.users_dropped, (std::vector<int>{s}));
  EXPECT_EQ(kiv_cqp_route(s), nullptr);
  EXPECT_EQ(svr[kAlpha].status, OVST_NOT_READY) << "a server left with no link waits for one again";
}

TEST_F(Cqp, RefusedRegistrationsCloseTheLinkWithoutAnswerOrRoute) {
  // One route serves both conflicts: its sid clashes with sid:taken, and its push key K is bound
  // to /p while the case asks for /q. The other cases name neither, so the lookups find nothing
  // for them.
  dy_rpinfo_t *other = kiv_cqp_new_route();
  ASSERT_NE(other, nullptr);
  snprintf(other->routingid, sizeof other->routingid, "sid=taken");
  snprintf(other->pushid_key, sizeof other->pushid_key, "K");
  snprintf(other->rpinfo->path_prefix, sizeof other->rpinfo->path_prefix, "/p");
  r.existing_sid = other;
  r.existing_key = other;
  // Only the unknown group gets as far as the route table, so that refusal has a route to take
  // back; the others stop before the add. The last case announces 3000 bytes but sends 8 + 1992 =
  // 2000, so it has to be refused on the announced length, without waiting for the rest.
  struct Case {
    const char *what;
    std::string bytes;
    bool was_added;  // the route reached the table before the refusal
  } cases[] = {
      {"no pingtime", frame(9, 1, "path:/a,sid:x,port:1,ip:127.0.0.1"), false},
      {"no sid", frame(9, 1, "path:/a,port:1,pingtime:1,ip:127.0.0.1"), false},
      {"neither port nor push key", frame(9, 1, "path:/p,sid:s2,pingtime:10,ip:127.0.0.1"), false},
      {"a sid already registered", frame(9, 1, "path:/a,sid:taken,port:1,pingtime:1,ip:127.0.0.1"), false},
      {"a push key bound to another path", frame(9, 1, "path:/q,sid:s3,pushidkey:K,pingtime:1,ip:127.0.0.1"), false},
      {"an unusable port", frame(9, 1, "path:/a,sid:x,port:99999999,pingtime:1,ip:127.0.0.1"), false},
      {"an unusable address", frame(9, 1, "path:/a,sid:x,port:1,pingtime:1,ip:1.2.3.4.5.6"), false},
      {"no ZSV server of that name", frame(9, 1, "path:/a,sid:x,port:1,pingtime:1,ip:127.0.0.1,regid:none"), true},
      {"a first frame of type 2", frame(8, CQP_T_PING, kProxy), false},
      {"an empty payload", frame(9, 1, ""), false},
      {"a length of -1", raw_len_frame(9, 1, 0xffffffffu), false},
      {"a length past the first buffer", raw_len_frame(8, 1, 3000) + std::string(1992, 'x'), false},
  };
  for (const Case &c : cases) {
    // Emptied for each case, because the sizes and lists below are compared per case and not as
    // running totals.
    r.added.clear();
    r.removed.clear();
    int s = -1;
    auto link = open_with(c.bytes, &s);
    EXPECT_TRUE(link->closed_within(2000)) << c.what;
    EXPECT_LT(spr[s].fd, 0) << c.what;
    EXPECT_EQ(r.added.size(), c.was_added ? 1u : 0u) << c.what;
    // Comparing the two lists covers both outcomes: both empty when no route was added, both
    // "sid=x" when one was added and withdrawn.
    EXPECT_EQ(r.removed, r.added) << c.what << ": a route that reached the table leaves it";
  }
  // The test made this route itself, so it frees it, once the last registration that could look it
  // up is over.
  kiv_cqp_free_route(other);
}

TEST_F(Cqp, TheSamePushKeyOnTheSamePathIsAccepted) {
  dy_rpinfo_t *other = kiv_cqp_new_route();
  ASSERT_NE(other, nullptr);
  // Key and path both match those in kPush, so this is a second server for the same push path and
  // no conflict. The sid lookup stays empty.
  snprintf(other->pushid_key, sizeof other->pushid_key, "K");
  snprintf(other->rpinfo->path_prefix, sizeof other->rpinfo->path_prefix, "/p");
  r.existing_key = other;
  int s = -1;
  std::string answer;
  auto link = registered(9, kPush, &s, &answer);
  // The third byte of a frame is its type.
  EXPECT_EQ(answer[2], CQP_T_PONG);
  kiv_cqp_free_route(other);
}

TEST_F(Cqp, FramesArrivingTogetherAreReadOneByOne) {
  int s = -1;
  std::string answer;
  auto link = registered(9, kPush, &s, &answer);
  // A ping, a frame of unknown type, a push without contents, and a push: the handler answers
  // the ping, skips the two dropped frames and hands on the last.
  const std::string bytes = frame(9, CQP_T_PING, "") + frame(9, 7, "zz") + frame(9, CQP_T_BROADCAST, "u1") +
                            frame(9, CQP_T_BROADCAST, "u1,u2;hello");
  ASSERT_TRUE(link->send_raw(bytes));
  // One turn for each of the four frames, since a turn handles one even when the others are
  // already in the buffer.
  for (int turns = 0; turns < 4; turns++) turn(s);
  EXPECT_EQ(read_bytes(link->fd, 8), std::string("\x08\x16\x0c\x00\x00\x00\x00\x00", 8)) << "a ping is answered 1203";
  // The text before the semicolon is the list of ids and the rest is the content. The frame
  // holding just "u1" has no semicolon, so it leaves no entry.
  EXPECT_EQ(r.broadcasts, (std::vector<std::string>{"K|u1,u2|hello"}));
  EXPECT_EQ(spr[s].rhp, nullptr) << "nothing is left in the buffer";
}

TEST_F(Cqp, AFrameLargerThanTheBufferGrowsItExactly) {
  int s = -1;
  std::string answer;
  auto link = registered(9, kPush, &s, &answer);
  // The frame comes to 8 header bytes, 4 for "ALL;" and 5000 of content, 5012 in all.
  const std::string content(5000, 'c');
  const std::string f = frame(9, CQP_T_BROADCAST, "ALL;" + content);
  // The first 100 bytes include the whole header, so the full size is known after this turn and
  // the buffer can grow before the rest arrives.
  ASSERT_TRUE(link->send_raw(f.substr(0, 100)));
  turn(s);
  EXPECT_EQ(spr[s].asize, static_cast<int>(f.size())) << "grown to the frame's size";
  ASSERT_TRUE(link->send_raw(f.substr(100)));
  turn(s);
  ASSERT_EQ(r.broadcasts.size(), 1u);
  EXPECT_EQ(r.broadcasts[0], "K|ALL|" + content);
}

TEST_F(Cqp, AFrameWithABadHeaderClosesARegisteredLink) {
  // Both frames are pings, which a registered link would otherwise answer, so the header alone is
  // the reason for closing. The expected magic comes from the version the link registered with.
  // 0x80000000 read as a signed length is -2^31.
  struct Case {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"version 8 magic on a version 9 link", frame(8, CQP_T_PING, "")},
      {"a negative length", raw_len_frame(9, CQP_T_PING, 0x80000000u)},
  };
  for (const Case &c : cases) {
    int s = -1;
    std::string answer;
    auto link = registered(9, kProxy, &s, &answer);
    ASSERT_TRUE(link->send_raw(c.bytes));
    turn(s);
    EXPECT_TRUE(link->closed_within(2000)) << c.what;
    // A link closed for a bad frame loses its route just as one closed by its peer does.
    EXPECT_EQ(kiv_cqp_route(s), nullptr) << c.what;
  }
}

// Without ZsvAccessName only processes of this host that run as the node's user (or root) may
// claim paths, whichever local address they come from: the kernel names the owner of 127.0.0.1's
// and 127.0.0.2's sockets alike. (Another user's process is refused: e2e kiv-cqp-owner.)
TEST_F(Cqp, WithoutAnAccessRuleLocalPeersOfTheNodeUserRegister) {
  // The test brings its own listener because it has to choose the address each client comes from.
  // The port is left at 0 for the kernel to pick, and getsockname then reads it back into the
  // address used by connect.
  const int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ls, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(ls, 4), 0);
  socklen_t alen = sizeof a;
  ASSERT_EQ(getsockname(ls, reinterpret_cast<sockaddr *>(&a), &alen), 0);
  struct Case {
    const char *from;
    bool admitted;
  } cases[] = {{"127.0.0.1", true}, {"127.0.0.2", true}};
  for (const Case &c : cases) {
    const int cs = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, c.from, &src.sin_addr);
    // Binding before connecting fixes the source address the server sees; without it the kernel
    // would choose one. Port 0 again leaves the number to the kernel.
    ASSERT_EQ(bind(cs, reinterpret_cast<sockaddr *>(&src), sizeof src), 0) << c.from;
    ASSERT_EQ(connect(cs, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << c.from;
    const int fd = accept(ls, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    // Hands the accepted socket to the server as a ZSV client and gets the slot to turn. From here
    // on the test works with the slot and the client end.
    const int s = zsv_add(fd, CLIENT_ZSV);
    ASSERT_GE(s, 0);
    ovtest::SprLink link(cs);
    // Unlike the payloads above, this one names no ip.
    ASSERT_TRUE(link.send_raw(frame(9, CQP_T_REGISTER, "path:/app,sid:a1,port:8080,pingtime:2,regid:alpha")));
    turn(s);
    if (c.admitted) {
      EXPECT_EQ(read_bytes(cs, 8)[2], CQP_T_PONG) << c.from;
      // Frees the slot and withdraws the route before the next address registers with the same
      // sid.
      spr_close(s);
    } else {
      EXPECT_TRUE(link.closed_within(2000)) << c.from;
      EXPECT_EQ(r.added.size(), 1u) << c.from << ": no route is made for a refused peer";
    }
  }
  close(ls);
}

TEST(CqpPing, APingIsAnEightByteFrameBehindANativeHeader) {
  for (int version : {8, 9}) {
    header_t *h = make_cqp_ping_msg(NPING, version);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->magic, OV_MAGIC);
    EXPECT_EQ(h->type, 9);
    EXPECT_EQ(h->msgtype, NPING);
    EXPECT_EQ(h->svci.len, 8);
    // The version changes only the second byte: type 2, data 0 and a length of 0 are the same for
    // both.
    const std::string want = std::string("\x08", 1) + char(cqp_magic1(version)) + std::string("\x02\x00\x00\x00\x00\x00", 6);
    // The frame starts directly behind the native header, so h + 1 points at its first byte, and
    // svci.len covers those 8 bytes without the header.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(h + 1), 8), want) << version;
    // The message is allocated for the caller, who has to free it; each pass of the loop makes a
    // new one.
    OVMEM_FREE(h);
  }
}

}  // namespace
}  // namespace zsvtest
