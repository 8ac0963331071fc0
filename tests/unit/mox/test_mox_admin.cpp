// Administration commands in the manager: fan-out to the handlers, collection of their answers
// into one reply per administration client, routing by the requester's slot, the settings
// written into segment 1, suspension, the listener relays and the checks of what peers supply.
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "mox_cloud.h"
#include "test_mox_admin_fixture.h"
#include "test_ovlog_util.h"
#include "test_alloc_refusal.h"

namespace {

using admtest::Msg;
using admtest::Out;

// Base of the tests below: one administration client sits in slot adm and there are no handlers
// until a test calls add_kivs. A test hands a request straight to the manager's function, reads
// what each peer was sent with recv, and then plays the handlers' part by calling the reply
// functions itself.
class Admin : public admtest::AdminFixture {
 protected:
  int adm = -1;
  std::vector<int> kivs;  // manager slots of handlers 0, 1, ...

  // Handler numbers start at 0 on each call, so a test adds its handlers in one call, or empties
  // kivs before it adds again.
  void add_kivs(int n) {
    for (int k = 0; k < n; ++k) kivs.push_back(add_peer(TPROC_KIV, k));
  }
  void SetUp() override {
    AdminFixture::SetUp();
    adm = add_peer(TPROC_ADM, 0);
  }

  // The request a handler received, checked for the fan-out fields.
  Msg fanned(int slot, int msgtype) {
    auto m = recv(slot);
    EXPECT_TRUE(m.has_value()) << "handler slot " << slot << " got no message " << msgtype;
    // ASSERT_TRUE cannot be used in a function that returns a value, so a missing message is noted
    // as a failure and an empty Msg lets the caller's own checks run on without reading a null
    // optional.
    if (!m) return Msg{};
    EXPECT_EQ(m->h.msgtype, msgtype);
    EXPECT_EQ(m->h.type, TPROC_MOX) << "fan-out carries the manager's kind";
    return *m;
  }
};

std::vector<siout_s> server_records(int kivi, int n) {
  std::vector<siout_s> r((size_t)n);
  // The second value tells the handlers' records apart: handler 0 gives 0 and 1, handler 1 gives
  // 10 and 11.
  for (int k = 0; k < n; ++k) r[(size_t)k] = {kivi, 10 * kivi + k, 1, 2, 1, 0, 0};
  return r;
}

std::vector<ciout_s> client_records(int base, int n) {
  std::vector<ciout_s> r((size_t)n);
  for (int k = 0; k < n; ++k) {
    // Clears the padding as well as the members, since the tests compare whole records with
    // memcmp.
    std::memset(&r[(size_t)k], 0, sizeof(ciout_s));
    r[(size_t)k].clid = base + k;
    std::snprintf(r[(size_t)k].usrname, sizeof r[(size_t)k].usrname, "u%d", base + k);
  }
  return r;
}

// --- INFO ---

TEST_F(Admin, InfoServersCollectsEveryHandlerIntoOneReplyWithRestartCounters) {
  add_kivs(2);
  mox_svr[0].rscount = 5;
  mox_svr[0].rbcount = 1;
  mox_svr[1].rscount = 7;
  mox_svr[1].rbcount = 2;
  // Out takes the message number, rcode, svci.cd, flags, etc, clid and the sender's kind, in that
  // order. For INFO, rcode is the option (4 servers, 7 clients) and cd is the server index, with
  // -1 for all servers.
  info_request_msg(adm, Out(INFO, 4, -1).get());
  for (int k = 0; k < 2; ++k) {
    Msg req = fanned(kivs[k], INFO);
    EXPECT_EQ(req.h.rcode, 4);
    EXPECT_EQ(req.h.svci.cd, -1);
    EXPECT_EQ(req.h.clid, adm) << "the requester's slot must travel in clid";
  }
  auto recs0 = server_records(0, 2);
  // A reply finds its collection through clid, which is why the handlers must return the
  // requester's slot, and it gives its number of records in etc, here 2.
  info_reply_msg(Out(1129, 4, -1, 0, 2, adm, TPROC_KIV).body(recs0.data(), recs0.size() * sizeof(siout_s)).get());
  EXPECT_TRUE(quiet(adm)) << "no answer before the last handler has answered";
  auto recs1 = server_records(1, 2);
  info_reply_msg(Out(1129, 4, -1, 0, 2, adm, TPROC_KIV).body(recs1.data(), recs1.size() * sizeof(siout_s)).get());

  auto m = recv(adm);
  ASSERT_TRUE(m) << "the collected INFO answer did not arrive";
  EXPECT_EQ(m->h.msgtype, 1129);
  EXPECT_EQ(m->h.rcode, 4);
  ASSERT_EQ(m->h.svci.cd, 4) << "2 handlers x 2 servers";
  ASSERT_EQ(m->body.size(), 4 * sizeof(siout_s));
  const siout_s *r = m->records<siout_s>();
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(r[k].kivi, k / 2) << "records stay in handler order";
    // The restart counters come from the manager's own mox_svr table, picked by a record's place
    // within its handler's part: records 0 and 2 get 5 and 1 from server 0, records 1 and 3 get 7
    // and 2 from server 1.
    EXPECT_EQ(r[k].rscount, k % 2 == 0 ? 5 : 7) << "record " << k << " carries server " << k % 2 << "'s restarts";
    EXPECT_EQ(r[k].rbcount, k % 2 == 0 ? 1 : 2);
  }
  EXPECT_TRUE(quiet(adm)) << "exactly one answer";
}

TEST_F(Admin, InfoOneServerPutsItsCountersIntoTheFirstRecord) {
  add_kivs(1);
  // The request asks for server 1 alone, so its record is at place 0 of the reply. Taking the
  // counters by place, as for cd = -1, would read mox_svr[0] and miss the 9 and 3 set here.
  mox_svr[1].rscount = 9;
  mox_svr[1].rbcount = 3;
  info_request_msg(adm, Out(INFO, 4, 1).get());
  fanned(kivs[0], INFO);
  auto recs = server_records(0, 1);
  info_reply_msg(Out(1129, 4, 1, 0, 1, adm, TPROC_KIV).body(recs.data(), sizeof(siout_s)).get());
  auto m = recv(adm);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->h.svci.cd, 1);
  EXPECT_EQ(m->records<siout_s>()[0].rscount, 9);
  EXPECT_EQ(m->records<siout_s>()[0].rbcount, 3);
}

TEST_F(Admin, InfoRefusalsAnswer2129WithTheOption) {
  struct Case {
    int handlers;
    int option;
    int cd;
  } cases[] = {
      {0, 4, -1},  // no handler to ask
      {0, 7, 0},
      {1, 4, 2},   // server index outside the table
      {1, 4, -5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("handlers=" + std::to_string(c.handlers) + " option=" + std::to_string(c.option) +
                 " cd=" + std::to_string(c.cd));
    while ((int)kivs.size() < c.handlers) add_kivs(1);
    info_request_msg(adm, Out(INFO, c.option, c.cd).get());
    auto m = recv(adm);
    ASSERT_TRUE(m);
    // A refusal is the number of the good answer plus 1000: 1129 becomes 2129 here, and 1131, 1133
    // and 1124 become 2131, 2133 and 2124 in the tests below.
    EXPECT_EQ(m->h.msgtype, 2129);
    EXPECT_EQ(m->h.rcode, c.option);
    for (int k : kivs) EXPECT_TRUE(quiet(k)) << "a refused INFO must not reach the handlers";
  }
}

TEST_F(Admin, InfoReplyClaimingMoreRecordsThanItsBodyHoldsIsCut) {
  add_kivs(1);
  info_request_msg(adm, Out(INFO, 4, -1).get());
  fanned(kivs[0], INFO);
  auto recs = server_records(0, 1);
  // etc claims 50 records; one is there.
  info_reply_msg(Out(1129, 4, -1, 0, 50, adm, TPROC_KIV).body(recs.data(), sizeof(siout_s)).get());
  auto m = recv(adm);
  ASSERT_TRUE(m);
  // The count is limited by the bytes that came: a body of one siout_s gives cd = 1, not 50, so
  // the number the client reads agrees with the body it gets.
  EXPECT_EQ(m->h.svci.cd, 1);
  EXPECT_EQ(m->body.size(), sizeof(siout_s));
}

TEST_F(Admin, InfoClientsFromOneHandlerIsRelayedAsItCame) {
  add_kivs(1);
  info_request_msg(adm, Out(INFO, 7, 0, 0x5).get());
  Msg req = fanned(kivs[0], INFO);
  EXPECT_EQ(req.h.rcode, 7);
  EXPECT_EQ(req.h.svci.flags, 0x5) << "the request's flags go to the handlers";
  auto recs = client_records(100, 2);
  info_reply_msg(Out(1129, 7, 0, 0, 2, adm, TPROC_KIV).body(recs.data(), 2 * sizeof(ciout_s)).get());
  auto m = recv(adm);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->h.msgtype, 1129);
  // A lone handler's records go out with rcode 0, while the joined answer of several handlers and
  // the answer without a body carry the option 7. A client cannot rely on rcode alone to tell
  // which INFO was answered.
  EXPECT_EQ(m->h.rcode, 0);
  EXPECT_EQ(m->h.svci.cd, 2);
  ASSERT_EQ(m->body.size(), 2 * sizeof(ciout_s));
  EXPECT_EQ(std::memcmp(m->body.data(), recs.data(), m->body.size()), 0) << "records relayed unchanged";
}

TEST_F(Admin, InfoClientsFromOneHandlerWithoutBodyIsRelayedAsHeaderWithOption) {
  add_kivs(1);
  info_request_msg(adm, Out(INFO, 7).get());
  fanned(kivs[0], INFO);
  // The handler's own refusal number, 2129, passes through; the manager does not turn an empty
  // reply into a good answer.
  info_reply_msg(Out(2129, 7, 0, 0, 0, adm, TPROC_KIV).get());
  auto m = recv(adm);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->h.msgtype, 2129);
  EXPECT_EQ(m->h.rcode, 7);
  EXPECT_EQ(m->h.svci.len, 0);
}

TEST_F(Admin, InfoClientsOfThreeHandlersAreJoinedAndTheBufferGrows) {
  add_kivs(3);
  info_request_msg(adm, Out(INFO, 7).get());
  for (int k : kivs) fanned(k, INFO);
  // 2 records first make room for (2 + 10) x 4 = 48; 60 more must grow it.
  const int counts[3] = {2, 60, 1};
  std::vector<ciout_s> all;
  for (int k = 0; k < 3; ++k) {
    // The bases 1000, 2000 and 3000 keep the client ids of the three handlers apart, so a part
    // that is lost, doubled or out of place shows in the final memcmp.
    auto recs = client_records(1000 * (k + 1), counts[k]);
    all.insert(all.end(), recs.begin(), recs.end());
    info_reply_msg(Out(1129, 7, 0, 0, counts[k], adm, TPROC_KIV).body(recs.data(), recs.size() * sizeof(ciout_s)).get());
    if (k < 2) {
      EXPECT_TRUE(quiet(adm)) << "answered before handler " << k + 1;
    }
  }
  auto m = recv(adm);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->h.msgtype, 1129);
  EXPECT_EQ(m->h.rcode, 7);
  // 2 + 60 + 1 = 63 records. The growth in the middle must keep the first two records in place for
  // the comparison below to hold.
  ASSERT_EQ(m->h.svci.cd, 63);
  ASSERT_EQ(m->body.size(), all.size() * sizeof(ciout_s));
  EXPECT_EQ(std::memcmp(m->body.data(), all.data(), m->body.size()), 0) << "records joined in arrival order";
}

TEST_F(Admin, TwoClientsCollectAtTheSameTime) {
  add_kivs(2);
  const int adm2 = add_peer(TPROC_ADM, 1);
  info_request_msg(adm, Out(INFO, 5).get());  // not an INFO option: logged, no answer
  EXPECT_TRUE(quiet(adm));
  // From here two collections are open at once, each waiting for both handlers. The refused option
  // 5 before them must not have left one open for adm.
  info_request_msg(adm, Out(INFO, 4, 0).get());
  info_request_msg(adm2, Out(INFO, 4, 1).get());
  auto r0 = server_records(0, 1), r1 = server_records(1, 1);
  // Only clid sorts the replies that follow: adm gets one of its two, then adm2 gets both. So adm2
  // is answered first although it asked second, and a single shared counter in the manager would
  // fail here.
  info_reply_msg(Out(1129, 4, 0, 0, 1, adm, TPROC_KIV).body(r0.data(), sizeof(siout_s)).get());
  info_reply_msg(Out(1129, 4, 1, 0, 1, adm2, TPROC_KIV).body(r0.data(), sizeof(siout_s)).get());
  info_reply_msg(Out(1129, 4, 1, 0, 1, adm2, TPROC_KIV).body(r1.data(), sizeof(siout_s)).get());
  auto m2 = recv(adm2);
  ASSERT_TRUE(m2) << "the second client's collection completed first";
  EXPECT_EQ(m2->h.svci.cd, 2);
  EXPECT_TRUE(quiet(adm)) << "the first client still waits for one handler";
  info_reply_msg(Out(1129, 4, 0, 0, 1, adm, TPROC_KIV).body(r1.data(), sizeof(siout_s)).get());
  auto m1 = recv(adm);
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->h.svci.cd, 2);
}

TEST_F(Admin, RepliesForASlotThatIsNoAdministrationClientAreDropped) {
  add_kivs(1);
  const int pyl = add_peer(TPROC_PYL);
  auto recs = server_records(0, 1);
  // The four replies name, in turn, a handler's slot, a listener's slot, and the numbers 999 and
  // -7 that belong to no peer. The index has to be checked for range before the slot's kind is
  // looked up.
  info_reply_msg(Out(1129, 4, -1, 0, 1, kivs[0], TPROC_KIV).body(recs.data(), sizeof(siout_s)).get());
  qpurge_reply_msg(Out(1131, 4, 0, 0, 3, pyl, TPROC_KIV).get());
  discon_reply_msg(Out(1133, 0, 1, 0, 0, 999, TPROC_KIV).get());
  clilisten_reply_msg(Out(1143, 0, 0, 0, 0, -7, TPROC_KIV).get());
  EXPECT_TRUE(quiet(kivs[0]));
  EXPECT_TRUE(quiet(pyl));
  EXPECT_TRUE(quiet(adm));
}

// Every reply the manager relays to the administration client named in clid, sent by a handler.
int relay_info(int, header_t *hp) { return info_reply_msg(hp); }
// The unused first parameter gives these wrappers one signature with relay_suspend, whose target
// needs the sender's slot, so that all of them fit the function pointer in Relay.
int relay_qpurge(int, header_t *hp) { return qpurge_reply_msg(hp); }
int relay_discon(int, header_t *hp) { return discon_reply_msg(hp); }
int relay_clilisten(int, header_t *hp) { return clilisten_reply_msg(hp); }
int relay_blocklisten(int, header_t *hp) { return blocklisten_reply_msg(hp); }
int relay_suspend(int from, header_t *hp) {
  // Set again before each call, since a suspend reply counts down and any value above 1 would
  // leave the manager waiting instead of relaying.
  outstanding_kiv_count = 1;  // the last handler's answer is the one relayed
  return suspend_reply_msg(from, hp);
}

// One row for each kind of relayed reply. INFO has two rows because its option in rcode, 4 or 7,
// decides which warning is logged.
struct Relay {
  const char *what;
  int (*send)(int from, header_t *hp);
  int msgtype, rcode;
  const char *code;  // the warning for an index no administration client held
};
const Relay RELAYS[] = {
    {.what = "INFO (server)", .send = relay_info,        .msgtype = ovmsg_reply_ok(INFO),        .rcode = 4, .code = "[MOX-00032]"},
    {.what = "INFO (client)", .send = relay_info,        .msgtype = ovmsg_reply_ok(INFO),        .rcode = 7, .code = "[MOX-00030]"},
    {.what = "QPURGE",        .send = relay_qpurge,      .msgtype = ovmsg_reply_ok(QPURGE),      .rcode = 4, .code = "[MOX-00033]"},
    {.what = "DISCON",        .send = relay_discon,      .msgtype = ovmsg_reply_ok(DISCON),      .rcode = 0, .code = "[MOX-00034]"},
    {.what = "CLILISTEN",     .send = relay_clilisten,   .msgtype = ovmsg_reply_ok(CLILISTEN),   .rcode = 0, .code = "[MOX-00035]"},
    {.what = "BLOCKLISTEN",   .send = relay_blocklisten, .msgtype = ovmsg_reply_ok(BLOCKLISTEN), .rcode = 0, .code = "[MOX-00152]"},
    {.what = "SUSPEND",       .send = relay_suspend,     .msgtype = ovmsg_reply_ok(SUSPEND),     .rcode = 0, .code = "[MOX-00018]"},
};

TEST_F(Admin, RepliesForAClientThatLeftAreDroppedQuietlyAndOthersAreReported) {
  add_kivs(1);
  const int left = adm;
  // The manager forgets the peer first; then the test closes its own end and drops the map entry,
  // so that the slot number can stand for a new peer.
  tproc_del(left);
  close(peer_fd[left]);
  peer_fd.erase(left);
  // A handler may take the slot since: an answer naming it is still one for the client that left.
  const int reused = add_peer(TPROC_KIV, 1);
  ASSERT_EQ(reused, left) << "the fixture expects the slot to be taken again";
  // One past the highest slot the manager has used, so it has no earlier holder, unlike left,
  // which an administration client once held.
  const int never = mox_tproc_maxi + 1;  // a slot no connection has held
  for (const Relay &r : RELAYS) {
    SCOPED_TRACE(r.what);
    const std::string gone = ovtest::capture_stdout([&] {
      // The two outcomes differ in the return value too: 0 for the client that left, -1 for the
      // index nobody held. The slot's present holder is a handler in the first case, so the
      // manager has to remember who held the slot before.
      EXPECT_EQ(r.send(kivs[0], Out(r.msgtype, r.rcode, 0, 0, 0, left, TPROC_KIV).get()), 0);
    });
    EXPECT_EQ(gone.find(r.code), std::string::npos) << "a client that left is no internal error: " << gone;
    EXPECT_TRUE(quiet(reused)) << "the slot's new holder must not get the answer";
    const std::string stray = ovtest::capture_stdout([&] {
      EXPECT_EQ(r.send(kivs[0], Out(r.msgtype, r.rcode, 0, 0, 0, never, TPROC_KIV).get()), -1);
    });
    EXPECT_NE(stray.find(r.code), std::string::npos) << "an index no client held is reported: " << stray;
  }
}

TEST_F(Admin, ACollectionDiesWithItsClientsConnection) {
  add_kivs(1);
  info_request_msg(adm, Out(INFO, 4, -1).get());
  fanned(kivs[0], INFO);
  // The only handler still owes its reply, so the collection is open when the connection goes.
  // Were it kept by slot number alone, the reply sent below would complete it and go to the new
  // client.
  tproc_del(adm);
  close(peer_fd[adm]);
  peer_fd.erase(adm);
  const int again = add_peer(TPROC_ADM, 0);
  ASSERT_EQ(again, adm) << "the fixture expects the slot to be taken again";
  auto recs = server_records(0, 1);
  info_reply_msg(Out(1129, 4, -1, 0, 1, adm, TPROC_KIV).body(recs.data(), sizeof(siout_s)).get());
  EXPECT_TRUE(quiet(again)) << "a new client in the slot must not get the old client's answer";
}

// --- QPURGE ---

TEST_F(Admin, QpurgeAnswersOnceWithTheTotalAndTheLastReplysNumber) {
  add_kivs(2);
  qpurge_request_msg(adm, Out(QPURGE, 4, 1).get());
  for (int k : kivs) {
    Msg req = fanned(k, QPURGE);
    EXPECT_EQ(req.h.rcode, 4);
    EXPECT_EQ(req.h.svci.cd, 1);
  }
  // Each handler's count of purged entries travels in etc: 3 now and 4 next, which makes the total
  // of 7 sent in cd.
  qpurge_reply_msg(Out(1131, 4, 1, 0, 3, adm, TPROC_KIV).get());
  EXPECT_TRUE(quiet(adm));
  qpurge_reply_msg(Out(1131, 4, 1, 0, 4, adm, TPROC_KIV).get());
  auto m = recv(adm);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->h.msgtype, 1131);
  EXPECT_EQ(m->h.rcode, 0);
  EXPECT_EQ(m->h.svci.cd, 7);
  qpurge_reply_msg(Out(1131, 4, 1, 0, 4, adm, TPROC_KIV).get());
  EXPECT_TRUE(quiet(adm)) << "a late reply after the answer is not answered again";

  // A second round on the same slot starts from zero: 2 from the first reply and nothing for -3
  // make 2, with none of the earlier 7 left over.
  qpurge_request_msg(adm, Out(QPURGE, 4, 1).get());
  qpurge_reply_msg(Out(1131, 4, 1, 0, 2, adm, TPROC_KIV).get());
  qpurge_reply_msg(Out(2131, 4, 1, 0, -3, adm, TPROC_KIV).get());
  m = recv(adm);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->h.msgtype, 2131) << "the last reply's number is answered";
  EXPECT_EQ(m->h.svci.cd, 2) << "a negative count adds nothing";
}

TEST_F(Admin, QpurgeWithoutHandlersIsRefused) {
  qpurge_request_msg(adm, Out(QPURGE, 4, 0).get());
  auto m = recv(adm);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->h.msgtype, 2131);
  EXPECT_EQ(m->h.rcode, 4);
}

// --- DISCON ---

TEST_F(Admin, DisconGoesToTheNthHandlerInTableOrderAndItsAnswerIsRelayed) {
  add_kivs(2);
  // For DISCON, rcode is the handler's place, counted from 0, and cd is the client to drop. One
  // handler is asked, so there is nothing to collect and its reply is relayed with number, rcode
  // and cd as they came.
  discon_request_msg(adm, Out(DISCON, 1, 42, 0x80).get());
  EXPECT_TRUE(quiet(kivs[0]));
  Msg req = fanned(kivs[1], DISCON);
  EXPECT_EQ(req.h.rcode, 1);
  EXPECT_EQ(req.h.svci.cd, 42);
  EXPECT_EQ(req.h.svci.flags, 0x80);
  EXPECT_EQ(req.h.clid, adm);
  discon_reply_msg(Out(2133, 153, 42, 0, 0, adm, TPROC_KIV).get());
  auto m = recv(adm);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->h.msgtype, 2133);
  EXPECT_EQ(m->h.rcode, 153);
  EXPECT_EQ(m->h.svci.cd, 42);
}

// Two handlers that connect together may register in the other order, so the first in the table
// holds handler number 1: DISCON still counts by the table, not by the number registration gave.
TEST_F(Admin, DisconCountsHandlersInTableOrderWhenTheyRegisteredTheOtherWay) {
  const int first = add_peer(TPROC_KIV, 1);
  const int second = add_peer(TPROC_KIV, 0);
  // The loop below rests on this: first holds the lower slot although it has number 1. So place 0
  // must reach first and place 1 must reach second, the reverse of what the numbers would give.
  ASSERT_LT(first, second);
  for (const auto &[n, target, other] : {std::tuple{0, first, second}, std::tuple{1, second, first}}) {
    discon_request_msg(adm, Out(DISCON, n, 7).get());
    Msg req = fanned(target, DISCON);
    EXPECT_EQ(req.h.rcode, n) << "handler " << n;
    EXPECT_TRUE(quiet(other)) << "handler " << n;
  }
}

TEST_F(Admin, DisconToAMissingHandlerAnswers2133With113) {
  add_kivs(2);
  // With two handlers the valid places are 0 and 1: 2 is the first past the end, 7 lies well past
  // it and -1 before it.
  for (int n : {2, 7, -1}) {
    discon_request_msg(adm, Out(DISCON, n, 5).get());
    auto m = recv(adm);
    ASSERT_TRUE(m) << "handler " << n;
    EXPECT_EQ(m->h.msgtype, 2133);
    EXPECT_EQ(m->h.rcode, 113) << "handler " << n;
  }
  for (int k : kivs) EXPECT_TRUE(quiet(k));
}

// --- SUSPEND and RESUME ---

TEST_F(Admin, SuspendServiceAnswersAtOnce) {
  add_kivs(1);
  _shmc.svc[3].svri = 0;
  std::strcpy(_shmc.svc[3].name, "s3");
  _shmc.svc[3].status = 1;
  // The kind of target travels in rcode, 6 for a service and 4 for a server, and its index in cd.
  // Status goes from 1, ready, to 3, suspended.
  suspend_request_msg(adm, Out(SUSPEND, 6, 3).get());
  EXPECT_EQ(_shmc.svc[3].status, 3);
  auto m = recv(adm);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->h.msgtype, 1124);
  EXPECT_EQ(m->h.rcode, 6);
  EXPECT_EQ(m->h.svci.cd, 3);
  EXPECT_TRUE(quiet(kivs[0])) << "a service is suspended in shared memory only";
}

TEST_F(Admin, SuspendServerWaitsForTheLastHandlerAndPurgesWith503Option) {
  add_kivs(2);
  // Bit 256 is the option that answers 503 on suspension. With it set, each handler gets a QPURGE
  // after its SUSPEND, and the loop below reads the two in that order.
  _shmc.svr[1].options = 256;
  suspend_request_msg(adm, Out(SUSPEND, 4, 1).get());
  EXPECT_EQ(_shmc.svr[1].status, 3);
  for (int k : kivs) {
    Msg s = fanned(k, SUSPEND);
    EXPECT_EQ(s.h.rcode, 4);
    EXPECT_EQ(s.h.svci.cd, 1);
    Msg q = fanned(k, QPURGE);
    EXPECT_EQ(q.h.rcode, 4);
    EXPECT_EQ(q.h.svci.cd, 1);
    EXPECT_EQ(q.h.clid, -1) << "the manager's own purge has no client waiting for it";
  }
  // Two handlers were told, so the first reply only lowers the number still awaited. The
  // administration client's own message must not count as the second, or the answer would leave
  // before handler 1 had replied.
  suspend_reply_msg(kivs[0], Out(1124, 4, 1, 0, 0, adm, TPROC_KIV).get());
  EXPECT_TRUE(quiet(adm));
  suspend_reply_msg(adm, Out(1124, 4, 1, 0, 0, adm, TPROC_ADM).get());  // not from a handler: ignored
  EXPECT_TRUE(quiet(adm));
  suspend_reply_msg(kivs[1], Out(1124, 4, 1, 0, 0, adm, TPROC_KIV).get());
  auto m = recv(adm);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->h.msgtype, 1124);
  EXPECT_EQ(m->h.rcode, 4);
  EXPECT_EQ(m->h.svci.cd, 1);
  qpurge_reply_msg(Out(1131, 4, 1, 0, 5, -1, TPROC_KIV).get());
  EXPECT_TRUE(quiet(adm)) << "answers to the manager's own purge reach no client";
}

TEST_F(Admin, SuspendAndResumeOnlyFromAdministrationClientsAndValidTargets) {
  add_kivs(1);
  // The slot passed as first argument decides who is asking, and here it is a handler's. Both
  // calls are dropped without a refusal: no answer goes back and the server's status stays 0.
  suspend_request_msg(kivs[0], Out(SUSPEND, 4, 0, 0, 0, 0, TPROC_KIV).get());
  resume_request_msg(kivs[0], Out(RESUME, 4, 0, 0, 0, 0, TPROC_KIV).get());
  EXPECT_EQ(_shmc.svr[0].status, 0) << "a handler may not suspend a server";
  EXPECT_TRUE(quiet(kivs[0]));
  // The tables hold 16 services and 2 servers, so service 16 and server 2 are the first indexes
  // past the end; the other rows lie further out or below zero.
  struct Case {
    int msgtype, kind, target, expect;
  } cases[] = {
      {SUSPEND, 6, 16, 2124}, {SUSPEND, 6, -1, 2124}, {SUSPEND, 4, 2, 2124},
      {RESUME, 6, 99, 2125},  {RESUME, 4, -3, 2125},
  };
  for (const Case &c : cases) {
    if (c.msgtype == SUSPEND) suspend_request_msg(adm, Out(c.msgtype, c.kind, c.target).get());
    else resume_request_msg(adm, Out(c.msgtype, c.kind, c.target).get());
    auto m = recv(adm);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->h.msgtype, c.expect) << "kind " << c.kind << " target " << c.target;
  }
  EXPECT_TRUE(quiet(kivs[0]));
}

TEST_F(Admin, ResumeServiceIsReadyOnlyWhenAProcessOfItsServerIs) {
  std::strcpy(_shmc.svc[5].name, "s5");
  _shmc.svc[5].svri = 1;  // process slots 2 and 3
  for (int ready : {0, 1}) {
    // Put back to suspended in each round, so that the status checked afterwards was written by
    // this RESUME and not left from the round before.
    _shmc.svc[5].status = 3;
    // The second of the server's two slots is the one that changes, so the search has to go past
    // slot 2. Without a ready process the service ends at 0, and the request still gets the good
    // answer 1125.
    _shms.spr[3].status = ready;
    resume_request_msg(adm, Out(RESUME, 6, 5).get());
    EXPECT_EQ(_shmc.svc[5].status, ready);
    auto m = recv(adm);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->h.msgtype, 1125);
  }
}

// --- Listener relays and fan-outs answered at once ---

TEST_F(Admin, ClilistenGoesToListenerAndHandlersAndAnswersCarryTheNodeStatus) {
  add_kivs(2);
  const int pyl = add_peer(TPROC_PYL);
  clilisten_request_msg(adm, Out(CLILISTEN, 0, 3, 1).get());
  for (int k : {kivs[0], kivs[1], pyl}) {
    Msg req = fanned(k, CLILISTEN);
    EXPECT_EQ(req.h.svci.flags, 1);
    EXPECT_EQ(req.h.svci.cd, 3);
    EXPECT_EQ(req.h.clid, adm);
  }
  // Set before the listener replies, because the manager reads the status when it relays: the
  // reply's own rcode of 0 gives way to 25.
  _shms.node[0].status = 25;
  // One reply is enough to answer the client; neither handler has replied to the CLILISTEN at this
  // point.
  clilisten_reply_msg(Out(1143, 0, 3, 1, 0, adm, TPROC_PYL).get());
  auto m = recv(adm);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->h.msgtype, 1143);
  EXPECT_EQ(m->h.rcode, 25) << "the answer carries the node's listening status";

  clilisten_request_msg(pyl, Out(CLILISTEN, 0, 0, 0, 0, 0, TPROC_PYL).get());
  EXPECT_TRUE(quiet(pyl)) << "the requester is not told of its own request";
  fanned(kivs[0], CLILISTEN);
}

TEST_F(Admin, ClilistenWithNobodyToTellIsRefused) {
  clilisten_request_msg(adm, Out(CLILISTEN).get());
  auto m = recv(adm);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->h.msgtype, 2143);
}

TEST_F(Admin, FanOutsAnsweredAtOnce) {
  struct Case {
    const char *name;
    int msgtype, flags;
    std::string body;
    int with_handler;
    int expect;
  } cases[] = {
      {"cache refresh", CACHEREFRESH, 0, "", 1, 1144},
      {"cache refresh with patterns", CACHEREFRESH, 0x100000, "/a/*", 1, 1144},
      {"cache refresh, nobody", CACHEREFRESH, 0, "", 0, 2144},
      {"memory dump", DUMP_KIVINFO, 1, "", 1, 1370},
      {"dump, nobody", DUMP_KIVINFO, 0, "", 0, 2370},
      {"log sync without server processes", LOGSYNC, 0, "", 1, 2145},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Handlers come and go between the cases, so the rows can stand in any order: this adds one
    // where it is needed, and the block after it removes one where nobody should be there.
    if (c.with_handler && kivs.empty()) add_kivs(1);
    if (!c.with_handler && !kivs.empty()) {
      tproc_del(kivs[0]);
      close(peer_fd[kivs[0]]);
      peer_fd.erase(kivs[0]);
      // Removal takes this entry as well as tproc_del. After both, add_kivs(1) can register a
      // handler under number 0 again.
      mox_kiv[0].tproci = -1;
      kivs.clear();
    }
    Out req(c.msgtype, 0, 0, c.flags);
    if (!c.body.empty()) req.body(c.body.data(), c.body.size());
    admin_dispatch(adm, req.get());
    auto m = recv(adm);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->h.msgtype, c.expect);
    // This holds for the refused log sync too: the handler has been told, and 2145 reports only
    // that no server process was there to tell.
    if (c.with_handler) {
      Msg f = fanned(kivs[0], c.msgtype);
      EXPECT_EQ(f.h.svci.flags, c.flags);
      EXPECT_EQ(std::string(f.body.begin(), f.body.end()), c.body) << "patterns travel with the fan-out";
    }
  }
}

TEST_F(Admin, LogsyncTellsServerProcessesOnceHandlersWereTold) {
  add_kivs(1);
  const int spr = add_peer(TPROC_SVR, 0, 0);
  // The good answer needs both kinds of peer: with the same handler and no server process, the
  // table test above gets 2145.
  logsync_request_msg(adm, Out(LOGSYNC).get());
  fanned(kivs[0], LOGSYNC);
  Msg s = fanned(spr, LOGSYNC);
  EXPECT_EQ(s.h.clid, adm);
  auto m = recv(adm);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->h.msgtype, 1145);
}

TEST_F(Admin, ClearKinds) {
  // The index is in rcode and the kind in cd. Kind 1 takes index 1 and refuses 2 and -1, kind 4 is
  // accepted with -1, and kinds 2 and 7 are refused although index 0 is given.
  struct Case {
    int rcode, kind, expect;
  } cases[] = {
      {-1, 4, 1160}, {1, 1, 1160}, {2, 1, 2160}, {-1, 1, 2160}, {0, 2, 2160}, {0, 7, 2160},
  };
  for (const Case &c : cases) {
    clear_request_msg(adm, Out(CLEAR, c.rcode, c.kind).get());
    auto m = recv(adm);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->h.msgtype, c.expect) << "index " << c.rcode << " kind " << c.kind;
  }
}

TEST_F(Admin, DnsResolveResultReachesEveryHandlerButTheFirst) {
  add_kivs(3);
  const char addr[132] = "10.0.0.9";
  // The number changes on the way, from DNS_RESOLVE_RESULT to DNS_RESOLVE, while rcode, cd and the
  // whole 132-byte body are kept.
  ttl_dns_resolve_broadcast_to_kiv(Out(DNS_RESOLVE_RESULT, 4, 30, 0, 0, 0, TPROC_KIV).body(addr, sizeof addr).get());
  EXPECT_TRUE(quiet(kivs[0])) << "handler 0 resolved the address itself";
  for (int k = 1; k < 3; ++k) {
    Msg m = fanned(kivs[k], DNS_RESOLVE);
    EXPECT_EQ(m.h.rcode, 4);
    EXPECT_EQ(m.h.svci.cd, 30);
    ASSERT_EQ(m.body.size(), sizeof addr);
    EXPECT_STREQ(m.body.data(), "10.0.0.9");
  }
}

// --- SET ---

struct SetCase {
  const char *name;
  // In the request, section goes into rcode, ind into cd, value into flags and fldi into etc; high
  // goes into txclii and matters only to the 64-bit settings.
  int section, fldi, ind, value, high;
  int expect;                                  // 1130 or 2130
  std::function<bool(const shm_config_t &)> stored;  // null: nothing to check
  bool forwarded;
};

TEST_F(Admin, SetWritesTheFieldAndAnswers) {
  add_kivs(1);
  // The cases run in order on one configuration and build on each other. The cache size goes from
  // 100 to 0 and then to 50, and only switching it off is forwarded. The entries go from 10 to 11,
  // which is forwarded, and the second 11 is not, as nothing changes.
  _shmc.node->max_cache_memory_size = 100;
  _shmc.node->cache_entry = 10;
  const SetCase cases[] = {
      {"MaxProc above the configured", 4, 5, 0, 3, 0, 2130, [](auto &v) { return v.svr[0].maxproc == 2; }, false},
      {"MaxProc lowered", 4, 5, 0, 1, 0, 1130, [](auto &v) { return v.svr[0].maxproc == 1; }, false},
      {"FlowControl 0 stores 50", 4, 13, 1, 0, 0, 1130, [](auto &v) { return v.svr[1].flow_control == 50; }, false},
      {"FlowControl 7", 4, 13, 1, 7, 0, 1130, [](auto &v) { return v.svr[1].flow_control == 7; }, false},
      {"server index out of range", 4, 10, 2, 5, 0, 2130, nullptr, false},
      {"server field unknown", 4, 99, 0, 5, 0, 2130, nullptr, false},
      {"NLiveInq", 0, 7, 0, 44, 0, 1130, [](auto &v) { return v.domain->nliveinq == 44; }, false},
      {"NKivChkTime, one node", 0, 8, 0, 9, 0, 1130, [](auto &v) { return v.domain->nkivchkint == 9; }, false},
      {"domain field unknown", 0, 9, 0, 1, 0, 2130, nullptr, false},
      {"cache switched off", 1, 28, 0, 0, 0, 1130, [](auto &v) { return v.node->max_cache_memory_size == 0; }, true},
      {"cache size raised", 1, 28, 0, 50, 0, 1130, [](auto &v) { return v.node->max_cache_memory_size == 50; }, false},
      {"cache entries changed", 1, 29, 0, 11, 0, 1130, [](auto &v) { return v.node->cache_entry == 11; }, true},
      {"cache entries unchanged", 1, 29, 0, 11, 0, 1130, nullptr, false},
      {"LimitRequestBody 64-bit", 1, 83, 0, 7, 1, 1130,
       [](auto &v) { return v.node->limit_reqbody_high == 1 && v.node->limit_reqbody_low == 7; }, false},
      {"vhost keep-alive max", 2, 30, 0, 77, 0, 1130, [](auto &v) { return v.vhost[0].keep_alive_max == 77; }, false},
      {"vhost index out of range", 2, 30, 1, 77, 0, 2130, nullptr, false},
      {"group load", 3, 6, 0, 3, 0, 1130, [](auto &v) { return v.svg[0].load == 3; }, false},
      {"service priority", 5, 2, 15, 8, 0, 1130, [](auto &v) { return v.svc[15].priority == 8; }, false},
      {"service index out of range", 5, 2, 16, 8, 0, 2130, nullptr, false},
      {"URI without URIs", 7, 3, 0, 0, 0, 2130, nullptr, false},
      {"TCP gateway without gateways", 20, 5, 0, 1, 0, 2130, nullptr, false},
      {"logger level with its children", 23, 1, 3, 4, 0, 1130,
       [](auto &v) { return v.loglevel[3].level == 4; }, false},
      {"logger level out of range", 23, 1, 3, 9, 0, 2130, nullptr, false},
      {"logger index out of range", 23, 5, 11, 1, 0, 2130, nullptr, false},
      {"logger rotate size", 23, 7, 2, 9, 3, 1130,
       [](auto &v) { return v.loglevel[2].rotatebyfilesize_high == 3 && v.loglevel[2].rotatebyfilesize_low == 9; }, false},
      {"logger field without settings", 23, 2, 2, 9, 0, 1130, nullptr, false},
      {"plugin", 28, 4, 0, 6, 0, 1130, nullptr, true},
      {"unknown section", 6, 1, 0, 1, 0, 2130, nullptr, false},
  };
  for (const SetCase &c : cases) {
    SCOPED_TRACE(c.name);
    Out req(SET, c.section, c.ind, c.value, c.fldi);
    // Upper half of a 64-bit value: high = 1 with value = 7 stands for 4294967296 + 7 =
    // 4294967303, stored as two separate fields.
    req.hp().txclii = c.high;
    set_request_msg(adm, req.get());
    auto m = recv(adm);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->h.msgtype, c.expect);
    if (c.stored) {
      EXPECT_TRUE(c.stored(_shmc)) << "field not stored";
    }
    if (c.forwarded) {
      Msg f = fanned(kivs[0], SET);
      EXPECT_EQ(f.h.rcode, c.section);
      // The forwarded message is laid out differently from the request: cd now holds the field
      // number, where the client had put the index.
      EXPECT_EQ(f.h.svci.cd, c.fldi);
      EXPECT_EQ(f.h.svci.flags, c.value);
    } else {
      EXPECT_TRUE(quiet(kivs[0])) << "must not be forwarded";
    }
  }
}

TEST_F(Admin, SetBlockListenToggleTellsTheListenerEachTime) {
  const int pyl = add_peer(TPROC_PYL);
  for (int expect : {1, 0}) {
    // Value 3 of field 22 flips bit 4 of the options rather than setting it, so the same request
    // sent twice switches it on and then off, and the listener is told the new state in rcode.
    set_request_msg(adm, Out(SET, 4, 0, 3, 22).get());
    EXPECT_EQ((_shmc.svr[0].options & 4) != 0, expect == 1);
    Msg b = fanned(pyl, BLOCKLISTEN);
    EXPECT_EQ(b.h.rcode, expect);
    EXPECT_EQ(b.h.clid, adm);
    auto m = recv(adm);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->h.msgtype, 1130);
  }
  blocklisten_reply_msg(Out(1167, 0, 0, 0, 0, adm, TPROC_PYL).get());
  EXPECT_TRUE(quiet(adm)) << "the listener's answer is not passed on";
}

TEST_F(Admin, SetOptionsValues) {
  add_kivs(1);
  svr_info_t &s = _shmc.svr[1];
  // A bit that none of the values sets by itself, so it shows that the others leave their
  // neighbours alone until value 0 clears the whole word.
  s.options = 0x1000;
  const struct {
    // Values 1 and 2 add bits 1 and 2. Value 4 flips bit 0x10, giving 0x1013 and then 0x1003
    // again. The unknown value 9 changes nothing but is still answered.
    int value, options;
  } steps[] = {{1, 0x1001}, {2, 0x1003}, {4, 0x1013}, {4, 0x1003}, {9, 0x1003}, {0, 0}};
  for (const auto &st : steps) {
    set_request_msg(adm, Out(SET, 4, 1, st.value, 22).get());
    EXPECT_EQ(s.options, st.options) << "value " << st.value;
    ASSERT_TRUE(recv(adm));
  }
  // 503ResponseOnSuspend set on a suspended server purges its queues at once.
  s.status = 3;
  set_request_msg(adm, Out(SET, 4, 1, 5, 22).get());
  Msg q = fanned(kivs[0], QPURGE);
  EXPECT_EQ(q.h.rcode, 4);
  EXPECT_EQ(q.h.svci.cd, 1);
  ASSERT_TRUE(recv(adm));
  // The same value flips the option off this time. The server is still suspended, so it is the
  // switch to on that causes the purge, not the state alone.
  set_request_msg(adm, Out(SET, 4, 1, 5, 22).get());
  EXPECT_TRUE(quiet(kivs[0])) << "clearing the option purges nothing";
}

TEST_F(Admin, SetWebServersForwardsGrowthAfterTheFirstSetting) {
  add_kivs(1);
  // This flag is global and outlives a test, so it is cleared here for a known start and once more
  // at the end for the tests that follow.
  cloud_webscale_started = 0;
  _shmc.domain->cloud_friend_web_servers = 1;
  const struct {
    int value;
    bool forwarded;
  } steps[] = {{2, false}, {3, true}, {2, false}, {2, false}};
  for (const auto &st : steps) {
    set_request_msg(adm, Out(SET, 0, 0, st.value, 12).get());
    ASSERT_TRUE(recv(adm));
    EXPECT_EQ(_shmc.domain->cloud_friend_web_servers, st.value);
    if (st.forwarded) {
      EXPECT_EQ(fanned(kivs[0], SET).h.svci.flags, st.value);
    } else {
      EXPECT_TRUE(quiet(kivs[0])) << "value " << st.value;
    }
  }
  cloud_webscale_started = 0;
}

TEST_F(Admin, SetUriRebindsItsServiceByNameAndGatewayTimeouts) {
  std::vector<uri_info_t> uris(2);
  std::vector<tcpgw_info_t> gws(1);
  std::memset(uris.data(), 0, sizeof(uri_info_t) * uris.size());
  std::memset(gws.data(), 0, sizeof(tcpgw_info_t));
  uris[0].svci = 4;
  uris[1].svci = 16;  // a slot outside the table
  // Shared memory points into these local vectors from here on, so both pointers are set back to
  // null at the end, before the vectors are destroyed.
  _shmc.uri = uris.data();
  _shmc.sysinfo->uri_count = 2;
  _shmc.tcpgw = gws.data();
  _shmc.sysinfo->tcpgw_count = 1;
  std::strcpy(_shmc.svc[4].name, "bound");
  struct Case {
    int fldi, ind;
    const char *name;
    int expect, svri, svgno;
  } cases[] = {
      {4, 0, "svr1", 1130, 1, -1},
      {4, 0, "workerthread", 1130, -2, -1},
      {4, 0, "nosuch", 2130, -2, -1},
      {3, 0, "grp0", 1130, -2, 0},
      {3, 0, "nogroup", 2130, -2, 0},
      {4, 1, "svr1", 2130, -2, 0},
      {5, 0, "svr1", 2130, -2, 0},
  };
  for (const Case &c : cases) {
    Out req(SET, 7, c.ind, 0, c.fldi);
    std::strncpy(req.hp().svci.name, c.name, sizeof req.hp().svci.name - 1);
    set_request_msg(adm, req.get());
    auto m = recv(adm);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->h.msgtype, c.expect) << "field " << c.fldi << " name " << c.name;
    // Service 4 is checked for the second URI as well, whose slot 16 is outside the table: its
    // refusal must not write to another service.
    EXPECT_EQ(_shmc.svc[4].svri, c.svri) << c.name;
    EXPECT_EQ(_shmc.svc[4].svgno, c.svgno) << c.name;
  }
  set_request_msg(adm, Out(SET, 20, 0, 12, 8).get());
  ASSERT_TRUE(recv(adm));
  EXPECT_EQ(gws[0].connect_timeout, 12);
  _shmc.uri = nullptr;
  _shmc.tcpgw = nullptr;
}

TEST_F(Admin, SetByTheManagerItselfIsNotAnswered) {
  // With -1 in place of a slot there is nobody to answer. The setting is stored all the same, and
  // the return value of 1 is what tells the caller.
  EXPECT_EQ(set_request_msg(-1, Out(SET, 4, 0, 60, 13).get()), 1);
  EXPECT_EQ(_shmc.svr[0].flow_control, 60);
  EXPECT_TRUE(quiet(adm));
}

// --- Words that look like a shared message's ---

// The manager shares no message, so no word of one it sends is a holder count: a setting's value
// with bit 16 set (the cached bit of the handler's replies), a disconnection's flags and cd as an
// administration client chose them, a resolved address's whole header as a handler sent it. Each
// fan-out is freed once it is written. Blocks are counted in the allocator's live table.
class AdminCounted : public Admin {
 protected:
  // As a member it is built before SetUp runs and destroyed after TearDown, so it is in place for
  // the whole test.
  ovtest::counted_blocks counted_;
};

TEST_F(AdminCounted, AFanOutWhoseWordsLookSharedIsFreedOnceWritten) {
  add_kivs(2);
  // Differs from the 100000 set below, since an unchanged number of entries is not forwarded and
  // there would be no fan-out to count. 100000 is 65536 + 34464, so bit 16 is set.
  _shmc.node->cache_entry = 10;
  const char addr[132] = "10.0.0.9";
  const struct {
    const char *what;
    std::function<void()> send;
    // The handler whose copy is checked. It is 1 for DISCON, which asks for place 1, and for the
    // resolved address, which handler 0 does not get.
    int slot, msgtype;
  } cases[] = {
      {"cache entries set to 100000", [&] { set_request_msg(adm, Out(SET, 1, 0, 100000, 29).get()); }, 0, SET},
      {"discon with the cached bit and a cd",
       [&] { discon_request_msg(adm, Out(DISCON, 1, 42, 0x10000 | 0x80).get()); }, 1, DISCON},
      {"resolved address with the shared bit and holders",
       [&] {
         ttl_dns_resolve_broadcast_to_kiv(
             Out(DNS_RESOLVE_RESULT, 4, 30, 0x20000000, 5, 0, TPROC_KIV).body(addr, sizeof addr).get());
       },
       1, DNS_RESOLVE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Taken afresh for each case, after the handlers are connected, so that only the messages made
    // by this one request can move the count.
    const int live = ovmem_table_top;
    c.send();
    fanned(kivs[(size_t)c.slot], c.msgtype);
    // Reads on until each peer has nothing left, the client's answer and the other handler's copy
    // included, because a message is freed only after it is written and the count would be too
    // high before that.
    for (int slot : {adm, kivs[0], kivs[1]})
      while (recv(slot, 50)) {
      }
    EXPECT_EQ(ovmem_table_top, live) << "every message the manager made is freed";
  }
}

}  // namespace
