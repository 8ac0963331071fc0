// The engine table and engine registration: ids and names from the records, local numbering,
// statistics rows in and out, the slot a registering engine takes, and the last link's close.
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "route/kiv_route.h"
#include "relay/kiv_relay.h"
#include "route/kiv_route_relay.h"
#include "zsv_fixture.h"

namespace zsvtest {
namespace {

using ovtest::SprLink;

// A native record holding body b behind a zeroed header.
struct Body {
  std::vector<char> buf;
  // The 16 'Z' bytes behind the body are neither digits nor terminators, so a walk that runs past
  // svci.len picks up a visible 'Z' instead of stopping by luck.
  explicit Body(const std::string &b) : buf(OVMSG_HDR_SIZE + b.size() + 16, 'Z') {
    memset(buf.data(), 0, OVMSG_HDR_SIZE);
    memcpy(buf.data() + OVMSG_HDR_SIZE, b.data(), b.size());
    // The padding is left out of the length, which makes svci.len the bound the walk has to
    // respect.
    hp()->svci.len = static_cast<int>(b.size());
  }
  // Points into buf, so it is valid only as long as this Body lives.
  header_t *hp() { return reinterpret_cast<header_t *>(buf.data()); }
};

TEST(ZsvRecords, TheIdAndNameWalk) {
  const std::string id = v1_record('X', "ZENGINEID\teng-1");
  const std::string name = v1_record('X', "ZENGINENAME\tOne");
  const std::string other = v1_record('X', "OTHER\tv");
  const struct {
    const char *what;
    std::string body;
    const char *id, *name;
  } cases[] = {
      {"id first, name second", id + name, "eng-1", "One"},
      {"id in a later record", other + id, "eng-1", nullptr},
      {"name in the first record is never read", name + id, "eng-1", nullptr},
      {"a record without TAB ends the walk", v1_record('X', "NOTAB") + id, nullptr, nullptr},
      {"length 0 ends the walk", std::string("0000X") + id, nullptr, nullptr},
      {"length past the body", std::string("0099XZENGINEID\tx"), nullptr, nullptr},
      {"length one past the body", std::string("0016XZENGINEID\teng-1"), nullptr, nullptr},
      {"cut length field", std::string("00"), nullptr, nullptr},
      {"not digits", std::string("00a5XZENGINEID\tx"), nullptr, nullptr},
  };
  // A record is four decimal digits, a type letter that the digits do not count, and the data.
  // "ZENGINEID\teng-1" has 15 bytes, so 0015 would fit and 0016 reaches one byte too far.
  for (const auto &c : cases) {
    Body b(c.body);
    int len = -1;
    // The second argument is the index of the first record considered: 0 for the id, 1 for the
    // name. That is why a name in the first record is not found. len is used only when a value was
    // found.
    const char *v = zsv_v1_find_record(b.hp(), 0, "ZENGINEID", &len);
    EXPECT_EQ(v != nullptr ? std::string(v, static_cast<size_t>(len)) : "<none>", c.id != nullptr ? c.id : "<none>")
        << c.what;
    v = zsv_v1_find_record(b.hp(), 1, "ZENGINENAME", &len);
    EXPECT_EQ(v != nullptr ? std::string(v, static_cast<size_t>(len)) : "<none>", c.name != nullptr ? c.name : "<none>")
        << c.what;
  }
}

class Table : public Zsv {};

// "A" and "BB" get 0 and 1. When the only connection of "BB" leaves, its record goes and the next
// new id, "C", gets 1 again.
TEST_F(Table, NumbersAreLocalAndTheNewestIsReused) {
  int a = -1, b = -1, again = -1;
  ASSERT_NE(create_zengineid("A", 1, &a, -1), nullptr);
  ASSERT_NE(create_zengineid("BB", 2, &b, -1), nullptr);
  ASSERT_NE(create_zengineid("A", 1, &again, -1), nullptr);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(again, 0) << "the same id keeps its record";
  EXPECT_EQ(get_zengineno_by_id("BB"), 1);
  // "B" is a prefix of "BB" and must not match it.
  EXPECT_EQ(get_zengineno_by_id("B"), -1) << "lengths compare first";
  int none = 5;
  EXPECT_EQ(create_zengineid("", 0, &none, -1), nullptr);
  // Both engines register one connection each; the newest leaves and its number comes back.
  ASSERT_GE(update_zsv_stat_in(kAlpha, a, "A", nullptr, 0, -1), 0);
  ASSERT_GE(update_zsv_stat_in(kAlpha, b, "BB", nullptr, 0, -1), 0);
  // The engine had one connection, so this call takes its count to zero and removes the record.
  update_zsv_stat_out(kAlpha, b);
  EXPECT_EQ(get_zengineid_by_no(b), nullptr);
  int c = -1;
  create_zengineid("C", 1, &c, -1);
  EXPECT_EQ(c, 1);
}

TEST_F(Table, StatisticsRowsFollowTheConnections) {
  int e = -1;
  create_zengineid("eng", 3, &e, -1);
  set_zenginename("Name", 4, e);
  // The 6 is the announced number of connections. The next call announces 0 for the same row,
  // which replaces the 6 by the current count of 2.
  const int r1 = update_zsv_stat_in(kAlpha, e, "eng", "Name", 6, -1);
  const int r2 = update_zsv_stat_in(kAlpha, e, "eng", "Name", 0, -1);
  ASSERT_EQ(r1, 0);
  EXPECT_EQ(r2, 0) << "one row per server and engine";
  EXPECT_EQ(zrows[0].connections, 2);
  EXPECT_EQ(zrows[0].recved_max_zsvcnt, 2) << "0 announced: the current count";
  EXPECT_STREQ(zrows[0].zengineid, "eng");
  EXPECT_STREQ(zrows[0].zenginenm, "Name");
  EXPECT_EQ(get_zengineid_by_no(e)->connections, 2);
  EXPECT_EQ(img.svrs[kAlpha].curproc, 2);
  // The row is found by server and engine together, so the same engine number gets row 1 under
  // beta while row 0 stays with alpha.
  EXPECT_EQ(update_zsv_stat_in(kBeta, e, "eng", "Name", 1, -1), 1) << "another server: its own row";
  // Two calls undo the two connections made under alpha; the second one frees the row. The engine
  // still has its connection under beta.
  update_zsv_stat_out(kAlpha, e);
  update_zsv_stat_out(kAlpha, e);
  EXPECT_EQ(zrows[0].svri, -1);
  EXPECT_EQ(zrows[0].zengineno, -1);
  EXPECT_EQ(zrows[0].zengineid[0], '\0') << "a freed row is zeroed";
  EXPECT_EQ(img.svrs[kAlpha].curproc, 0);
}

TEST_F(Table, AFullStatisticsTableRefusesTheRowOnly) {
  for (int k = 0; k < kRows; k++) {
    int e = -1;
    const std::string id = "e" + std::to_string(k);
    create_zengineid(id.c_str(), static_cast<int>(id.size()), &e, -1);
    // Rows are taken from the lowest free one up, so engine k lands in row k until all kRows are
    // in use.
    ASSERT_EQ(update_zsv_stat_in(kAlpha, e, id.c_str(), nullptr, 0, -1), k);
  }
  int e = -1;
  create_zengineid("extra", 5, &e, -1);
  // The refusal concerns the row alone: -1 comes back, yet the connection has already been added
  // to the engine's record.
  EXPECT_EQ(update_zsv_stat_in(kAlpha, e, "extra", nullptr, 0, -1), -1);
  EXPECT_EQ(get_zengineid_by_no(e)->connections, 1) << "the engine itself is still counted";
}

TEST_F(Table, AddressLookupSkipsEnginesWithoutConnections) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int e = -1;
  create_zengineid("E", 1, &e, -1);
  snprintf(get_zengineid_by_no(e)->addrstr, 96, "10.0.0.1");
  // The address matches, but the engine has no connection yet, so it is not found.
  EXPECT_EQ(get_zengineno_by_addrstr("10.0.0.1"), -1);
  get_zengineid_by_no(e)->connections = 1;
  EXPECT_EQ(get_zengineno_by_addrstr("10.0.0.1"), e);
  EXPECT_EQ(get_zengineno_by_addrstr(""), -1);
  EXPECT_EQ(get_zengineno_by_addrstr(nullptr), -1);
  close(sv[0]);
  close(sv[1]);
}

class Register : public Zsv {
 protected:
  // Registers through a new engine-port connection; the answer header in *h.
  std::unique_ptr<SprLink> registered(const std::string &reg, header_t *h, int *landed = nullptr) {
    int s = -1;
    auto link = engine_link(&s);
    EXPECT_TRUE(link->send_raw(reg));
    turn(s);
    // Waits for a complete header, so this helper suits only registrations that are answered. A
    // refused one has to be tested with closed_within instead.
    EXPECT_EQ(recv(link->fd, h, sizeof *h, MSG_WAITALL), static_cast<ssize_t>(sizeof *h));
    _ovntoh_header(h, h);
    // The answer names the slot the link ended up in. It can differ from s, the slot that accepted
    // the connection, because a registration may move the link.
    if (landed != nullptr) *landed = h->svci.cd;
    return link;
  }
  // The id has to come first: the name is searched from the second record on.
  std::string records(const char *id) { return v1_record('X', std::string("ZENGINEID\t") + id) + v1_record('X', "ZENGINENAME\tnm"); }
};

TEST_F(Register, AV1EngineRegistersItsIdNameGroupAndRow) {
  header_t h{};
  int s = -1;
  // The trailing 3 is the threshold, which shows up both in the slot and in the engine's group
  // below.
  auto link = registered(v1_register("alpha", records("eng-1"), 0, 0, 0, 0, 4242, 3), &h, &s);
  EXPECT_EQ(h.msgtype, 1101);
  EXPECT_EQ(h.rcode, kAlpha);
  ASSERT_EQ(s, 0) << "the first slot of the request range";
  EXPECT_EQ(spr[s].svri, kAlpha);
  EXPECT_EQ(spr[s].version, SPR_V_NATIVE);
  EXPECT_EQ(spr[s].zengineno, 0);
  EXPECT_EQ(spr[s].threshold, 3);
  EXPECT_EQ(spr[s].status, OVST_READY);
  EXPECT_EQ(spr[s].zsvno, 0);
  EXPECT_STREQ(img.spr_rows[s].zengineid, "eng-1");
  EXPECT_STREQ(img.spr_rows[s].zenginenm, "nm");
  EXPECT_EQ(zrows[0].svri, kAlpha);
  EXPECT_EQ(zrows[0].connections, 1);
  EXPECT_EQ(zrows[0].recved_max_zsvcnt, 8) << "the announced count (seqno)";
  // Asserted, since the next lines read through the pointer.
  ASSERT_NE(svr[kAlpha].grp_spr_head, nullptr);
  EXPECT_EQ(svr[kAlpha].grp_spr_head->spri[0], s);
  // MaxProc is 4 here, which gives 5 entries.
  EXPECT_EQ(svr[kAlpha].grp_spr_head->maxindex, 5) << "MaxProc + 1 entries";
  EXPECT_EQ(svr[kAlpha].grp_spr_head->threshold, 3);
}

TEST_F(Register, AnUnknownServerNameIsClosedWithoutAnswer) {
  int s = -1;
  auto link = engine_link(&s);
  // registered() cannot be used here, as it would wait for an answer header that does not come.
  ASSERT_TRUE(link->send_raw(v1_register("nosuch", records("e"))));
  turn(s);
  EXPECT_TRUE(link->closed_within(2000));
  EXPECT_EQ(spr[s].fd, -1);
}

TEST_F(Register, AnUnreadableIdRegistersWithoutEngineNumber) {
  header_t h{};
  int landed = -1;
  // The record claims 99 bytes and the body ends long before, so no id is found. The registration
  // still succeeds, but the engine number stays -1, and the group and the statistics row both
  // depend on it.
  auto link = registered(v1_register("alpha", "0099XZENGINEID\tx"), &h, &landed);
  EXPECT_EQ(h.msgtype, 1101);
  EXPECT_EQ(spr[landed].zengineno, -1);
  EXPECT_EQ(svr[kAlpha].grp_spr_head, nullptr) << "no group without an engine number";
  EXPECT_EQ(zrows[0].svri, -1) << "no statistics row either";
}

TEST_F(Register, WebSocketConnectionsTakeOnlyTheLastSlots) {
  // Keeps both connections open, so that their slots are still taken when the third one arrives.
  std::vector<std::unique_ptr<SprLink>> links;
  for (int k = 0; k < 2; k++) {
    header_t h{};
    int s = -1;
    // The last argument asks for a WebSocket connection. Such links are moved out of the slot that
    // accepted them: with MaxProc 4 they land in slots 4 and 5.
    links.push_back(registered(v1_register("alpha", records("ws"), 0, 0, 0, 0, 1, -1, 1), &h, &s));
    EXPECT_EQ(h.msgtype, 1101);
    EXPECT_EQ(s, 4 + k) << "slots starti + MaxProc .. endi";
    EXPECT_EQ(spr[s].websocket_conn, 1);
  }
  // Both WebSocket slots registered and busy: the third is refused and nothing is closed.
  int s = -1;
  auto third = engine_link(&s);
  ASSERT_TRUE(third->send_raw(v1_register("alpha", records("ws"), 0, 0, 0, 0, 1, -1, 1)));
  turn(s);
  // Slots 0 to 3 are free at this point, but a WebSocket link may not fall back on them.
  EXPECT_TRUE(third->closed_within(2000));
  EXPECT_EQ(spr[4].svri, kAlpha);
  EXPECT_EQ(spr[5].svri, kAlpha);
}

TEST_F(Register, AReconnectingEngineRegainsItsSlotOnlyWithThisHandlersClid) {
  const struct {
    const char *what;
    int clid;
    int want;
  } cases[] = {
      // The registering link sits in slot 0, inside the range: a new connection stays there.
      {"another handler's client id", kiv_make_clid(kNode, 1, kMaxCindex + 3), 0},
      {"another node's client id", kiv_make_clid(kNode + 1, 0, kMaxCindex + 3), 0},
      {"a client id naming another slot", kiv_make_clid(kNode, 0, kMaxCindex + 2), 0},
      {"its own client id", kiv_make_clid(kNode, 0, kMaxCindex + 3), 3},
  };
  for (const auto &c : cases) {
    header_t h{};
    int got = -1;
    // The registration claims slot 3. The link moves there only if the client id has this node,
    // handler 0 and the index kMaxCindex + 3; an index of kMaxCindex + 2 means slot 2, contradicts
    // the claim and leaves the link in slot 0.
    auto l = registered(v1_register("alpha", records("e1"), 0x40000, c.clid, kAlpha, 3, 4242), &h, &got);
    EXPECT_EQ(h.msgtype, 1101) << c.what;
    EXPECT_EQ(got, c.want) << c.what;
    // Frees the slot, so the next case starts from slot 0 again.
    spr_close(got);
  }
}

TEST_F(Register, TheLastLinksCloseRemovesTheEngineRowAndGroup) {
  header_t h{};
  int a = -1, b = -1;
  auto l1 = registered(v1_register("alpha", records("gone")), &h, &a);
  auto l2 = registered(v1_register("alpha", records("gone")), &h, &b);
  // Both links gave the same id, so they share engine number 0, one statistics row and one group.
  ASSERT_NE(get_zengineid_by_no(0), nullptr);
  EXPECT_EQ(get_zengineid_by_no(0)->connections, 2);
  EXPECT_EQ(svr[kAlpha].grp_spr_head->count, 2);
  // The first close only lowers the counts. The engine record, the row and the group have to
  // outlive it, because the second link still uses them.
  spr_close(a);
  EXPECT_EQ(svr[kAlpha].grp_spr_head->count, 1);
  EXPECT_EQ(zrows[0].connections, 1);
  spr_close(b);
  EXPECT_EQ(get_zengineid_by_no(0), nullptr);
  EXPECT_EQ(svr[kAlpha].grp_spr_head, nullptr);
  EXPECT_EQ(svr[kAlpha].grp_spr_count, 0);
  EXPECT_EQ(zrows[0].svri, -1);
}

// While engines are added, a session cookie is spread over the server's engines by its session
// part, whatever engine its suffix names, once the server has as many engines as the domain says.
TEST_F(Register, ScaleOutSpreadsSessionsOverTheServersEngines) {
  header_t h{};
  auto l1 = registered(v1_register("alpha", records("ea")), &h);
  auto l2 = registered(v1_register("alpha", records("eb")), &h);
  // Counts engines, not links. It has to reach cloud_friend_zsv_servers before sessions are
  // spread.
  ASSERT_EQ(svr[kAlpha].grp_spr_count, 2);
  const int ea = get_zengineno_by_id("ea"), eb = get_zengineno_by_id("eb");
  img.domain->cloud_friend_zsv_servers = 2;
  // This is a global, so the test sets it back to 0 at its end. The checks in between are EXPECTs,
  // which do not return early.
  cloud_zsv_state = 1;
  const auto engine_for = [](const std::string &text) {
    cli_t c{};
    // Zeroing alone would leave 0, which is a valid engine number; -1 means that no engine was
    // chosen.
    c.zengineno = -1;
    const int r = parse_cookie_for_jsession(&c, text.c_str(), static_cast<int>(text.size()));
    // -100 sets a refused cookie apart from one that was read but named no engine.
    return r < 0 ? -100 : c.zengineno;
  };
  std::set<int> seen;
  for (int i = 0; i < 16; i++) {
    const std::string session = "JSESSIONID=S" + std::to_string(i);
    // Each session is tried with both suffixes and has to give the same engine, so only the part
    // before the dot can be deciding.
    const int e = engine_for(session + ".ea");
    EXPECT_TRUE(e == ea || e == eb) << session;
    EXPECT_EQ(engine_for(session + ".eb"), e) << "the suffix does not decide: " << session;
    seen.insert(e);
  }
  EXPECT_EQ(seen.size(), 2u) << "sixteen sessions reach both engines";
  EXPECT_EQ(engine_for("JSESSIONID=S1.0001002.ea"), engine_for("JSESSIONID=S1.0001002.eb"))
      << "the suffix does not decide behind a node part either";
  EXPECT_EQ(engine_for("JSESSIONID=" + std::string(65, 'x') + ".ea"), -100) << "a session part past 64 is refused";
  // 64 is the longest session part accepted, so the limit itself is inside the range.
  EXPECT_NE(engine_for("JSESSIONID=" + std::string(64, 'x') + ".ea"), -100);
  // Until the server has all its engines the suffix decides.
  img.domain->cloud_friend_zsv_servers = 3;
  EXPECT_EQ(engine_for("JSESSIONID=S1.eb"), eb);
  EXPECT_EQ(engine_for("JSESSIONID=S1.0001002.eb"), eb) << "the node part before the suffix is skipped";
  EXPECT_EQ(engine_for("JSESSIONID=S1.0001002.ea"), ea) << "the node part before the suffix is skipped";
  // The limit of 64 holds only while sessions are spread. Here the suffix decides, and a part of
  // 65 characters passes.
  EXPECT_EQ(engine_for("JSESSIONID=" + std::string(65, 'x') + ".ea"), ea);
  cloud_zsv_state = 0;
}

// The end of a reply: while the connection balance still wants links of the engine closed and a
// smaller share of them than of the clients is gone, the link is told DOWN ("Auto Scale") and
// leaves the schedule; while the node goes down gracefully an idle link hears DOWN 1.
TEST_F(Register, ReplyEndClosesSurplusEngineLinks) {
  header_t h{};
  int a = -1, b = -1, c = -1;
  auto l1 = registered(v1_register("alpha", records("e")), &h, &a);
  auto l2 = registered(v1_register("alpha", records("e")), &h, &b);
  auto l3 = registered(v1_register("alpha", records("e")), &h, &c);
  // The three links belong to one engine and share this row, so its counts go on from one step of
  // the test to the next.
  zsv_stat_t &z = zrows[spr[a].zsvno];
  const auto down = [](SprLink &l, int *value) {
    header_t d{};
    std::string body;
    // When nothing arrives in time, *value keeps its old content, so it means something only after
    // a true result.
    if (l.recv(&d, &body, 200) != 1) return false;
    _ovntoh_header(&d, &d);
    *value = d.rcode;
    return d.msgtype == DOWN && d.svci.flags == 1;
  };
  int value = -1;
  // 1 of 4 engine links closed (25 %) against 1 of 4 clients (25 %): the link stays.
  z.todo_close_zsvcnt = 4;
  // The shares are compared, not the counts, and equal shares close nothing: the links have to be
  // behind the clients before one is told DOWN.
  z.cur_closed_zsvcnt = 1;
  img.node->todo_close_clicount[my_kivi] = 4;
  img.node->cur_closed_clicount[my_kivi] = 1;
  kiv_spr_release(a, nullptr, false);
  EXPECT_FALSE(down(*l1, &value));
  EXPECT_EQ(spr[a].status, OVST_READY);
  // Half the clients gone: the link goes down.
  img.node->cur_closed_clicount[my_kivi] = 2;
  // Now 2 of 4 clients (50 %) are gone against 1 of 4 links (25 %), so this link is closed and the
  // row's closed count rises to 2.
  kiv_spr_release(a, nullptr, false);
  EXPECT_TRUE(down(*l1, &value));
  EXPECT_EQ(value, 0);
  EXPECT_EQ(spr[a].status, OVST_UNREGISTERED);
  EXPECT_EQ(z.cur_closed_zsvcnt, 2);
  // No client count to close: every link asked for goes; the last resets the counts.
  z.todo_close_zsvcnt = 3;
  img.node->todo_close_clicount[my_kivi] = 0;
  kiv_spr_release(b, nullptr, false);
  EXPECT_TRUE(down(*l2, &value));
  EXPECT_EQ(z.todo_close_zsvcnt, 0);
  EXPECT_EQ(z.cur_closed_zsvcnt, 0);
  // Graceful down: an idle link is told DOWN 1 and stays READY.
  img.sys->graceful_down = 1;
  kiv_spr_release(c, nullptr, false);
  EXPECT_TRUE(down(*l3, &value));
  EXPECT_EQ(value, 1);
  EXPECT_EQ(spr[c].status, OVST_READY);
  img.sys->graceful_down = 0;
}

TEST_F(Register, AV2EngineIsAnsweredIn12Bytes) {
  const auto be = [](uint64_t v, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; i--) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return s;
  };
  // Three attributes behind their count: the server name (id 3), the engine id (id 4) and id 10
  // with the value 1, which becomes the threshold. They take 2 + 9 + 6 + 6 = 23 bytes, the length
  // in the frame header.
  const std::string l = be(3, 2) + std::string{3, 0} + be(5, 2) + "alpha" + std::string{4, 0} + be(2, 2) + "v2" +
                        std::string{10, 3} + be(1, 4);
  const std::string frame = std::string("\x16\x2e\x02\x01", 4) + be(l.size(), 4) + std::string(4, '\0') + l;
  int s = -1;
  auto link = engine_link(&s);
  ASSERT_TRUE(link->send_raw(frame));
  turn(s);
  unsigned char got[64] = {};
  ASSERT_EQ(recv(link->fd, got, 24, MSG_WAITALL), 24);
  // The answer body is a count of 2, attribute 1 with the 2-byte value 0 and attribute 5 with the
  // server's index: 2 + 4 + 6 = 12 bytes. With the 12-byte header that makes the 24 bytes read
  // above.
  const std::string want = std::string("\x16\x2e\x02\x01", 4) + be(12, 4) + std::string(4, '\0') + be(2, 2) +
                           std::string{1, 2} + be(0, 2) + std::string{5, 3} + be(kAlpha, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(got), 24), want);
  EXPECT_EQ(spr[0].version, SPR_V_OZP2);
  EXPECT_EQ(spr[0].threshold, 1);
  EXPECT_STREQ(img.spr_rows[0].zengineid, "v2");
}

}  // namespace
}  // namespace zsvtest
