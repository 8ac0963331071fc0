// The service table while the node runs: free-slot search, entries added by CFGADD, by another
// node's NODE_CFGADD and by SVC_REGISTER, services made ready when a server registers, and what
// goes to the other nodes of the domain.
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "mox_node.h"
#include "ovcfgrec.h"
#include "ovcfg_lookup.h"
#include "test_mox_admin_fixture.h"

namespace {

using admtest::Out;

// The memset matters because the whole struct is sent as message body, so unset fields and the
// bytes after short strings go out as zeros. svrname keeps its last byte as a terminator, while a
// name as long as its field would be stored without one.
svc_config_s record(const char *name, const char *svrname, int svgno = 0, int priority = 5, int svctime = 30,
                    int flags = 0x2) {
  svc_config_s r;
  std::memset(&r, 0, sizeof r);
  r.no = r.svci = -1;
  std::strncpy(r.name, name, sizeof r.name);
  std::strncpy(r.svrname, svrname, sizeof r.svrname - 1);
  r.svgno = svgno;
  r.priority = priority;
  r.svctime = svctime;
  r.flags = flags;
  return r;
}

// The record count travels in etc and the byte length in svci.len, which body() sets. The two are
// independent, so a test can change etc afterwards to claim a count that the body doesn't match.
Out cfgadd(const std::vector<svc_config_s> &recs) {
  Out o(CFGADD, 0, 0, 0, (int)recs.size());
  o.body(recs.data(), recs.size() * sizeof(svc_config_s));
  return o;
}

// A name whose hash lands on the slot asked for (16 slots: the byte sum's low 4 bits).
std::string name_for_slot(int slot, char tag) {
  // The third character brings the sum to the wanted remainder. For slot 0 and tag 'x' the sum is
  // 97 + 120 = 217; 0 - 217 - 64 = -281, and -281 % 16 is -9 because C++ remainders keep the sign.
  // Adding 32 gives 23, then 7, so the character is 'G' (71), and 217 + 71 = 288 is a multiple of
  // 16.
  std::string n = "a";
  n += tag;
  int sum = 0;
  for (char ch : n) sum += ch;
  n += (char)('@' + ((slot - sum - '@') % 16 + 32) % 16);
  return n;
}

class SvcTable : public admtest::AdminFixture {
 protected:
  // The manager's slot for the administration client. Requests are passed in as coming from it,
  // and their answers are read back with recv(adm).
  int adm = -1;
  void SetUp() override {
    // The base must run first: add_peer writes into tproc, tpx and mox_adm, and the first two are
    // allocated there.
    AdminFixture::SetUp();
    adm = add_peer(TPROC_ADM, 0);
  }
  // This runs for tests that built no node table as well, so free_node_table is also called
  // without a preceding init_node_table.
  void TearDown() override {
    free_node_table();
    AdminFixture::TearDown();
  }
  // Negative when the name isn't in the table, so tests must check the result before using it as
  // an index.
  int slot_of(const char *name) { return _find_svci_by_svc(name); }
  // Messages waiting on the link to another node, in order.
  std::vector<header_t *> node_queue(int nodeno) {
    // The walk removes nothing. The returned headers still belong to the queue and are valid just
    // as long as their messages stay there.
    std::vector<header_t *> v;
    for (cmsg_t *c = mox_node_tab[nodeno].q.head; c != nullptr; c = c->next) v.push_back(c->hp);
    return v;
  }
};

TEST_F(SvcTable, NamesHashedHereLandWhereTheLookupFindsThem) {
  // The first, a middle and the last slot. The table is empty, so the search should return the
  // hashed slot itself without probing further.
  for (int slot : {0, 7, 15}) {
    const std::string n = name_for_slot(slot, 'x');
    EXPECT_EQ(get_free_svci(n.c_str()), slot) << n;
  }
}

TEST_F(SvcTable, FreeSlotSearchWrapsAndEndsWhenFull) {
  const std::string last = name_for_slot(15, 'q');
  // Writing the names straight into the slots places them regardless of their own hash. The search
  // from 15 then finds 15 and 0 occupied and must stop at 1.
  std::strcpy(_shmc.svc[15].name, "taken15");
  std::strcpy(_shmc.svc[0].name, "taken0");
  EXPECT_EQ(get_free_svci(last.c_str()), 1) << "a collision in the last slot wraps to the first";
  // This overwrites the two names above as well, leaving no free slot. The search has to notice
  // that it has gone all the way round and return -1 rather than loop.
  for (int k = 0; k < 16; ++k) std::snprintf(_shmc.svc[k].name, sizeof _shmc.svc[k].name, "full%d", k);
  EXPECT_EQ(get_free_svci(last.c_str()), -1);
  EXPECT_EQ(insert_svc_to_svc_table("more", 0, 0), -1);
}

TEST_F(SvcTable, InsertMarksRunTimeEntriesAndReadinessByServer) {
  // The arguments after the name are the server index and the server group; -1 as server means
  // none is bound yet.
  const int a = insert_svc_to_svc_table("known", 1, 0);
  const int b = insert_svc_to_svc_table("unbound", -1, 3);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(slot_of("known"), a) << "the entry must be found by the handlers' lookup";
  EXPECT_EQ(_shmc.svc[a].svri, 1);
  EXPECT_EQ(_shmc.svc[a].status, 1) << "a known server starts ready";
  EXPECT_EQ(_shmc.svc[a].flags & SVC_FLAG_RUNTIME, SVC_FLAG_RUNTIME);
  EXPECT_EQ(_shmc.svc[b].status, 0);
  EXPECT_EQ(_shmc.svc[b].svgno, 3);
  EXPECT_EQ(_shmc.svc[b].flags & SVC_FLAG_RUNTIME, SVC_FLAG_RUNTIME);
}

TEST_F(SvcTable, CfgaddStopsAtAnExistingNameKeepsWhatItAddedAndTellsNoNode) {
  // With a second node configured, the empty queue checked at the end shows that the refusal held
  // the message back, not that there was nowhere to send it.
  _shmc.sysinfo->node_count = 2;
  ASSERT_EQ(init_node_table(2, 0, 7, 3), 1);
  ASSERT_GE(insert_svc_to_svc_table("second", 0, 0), 0);
  // The duplicate sits in the middle, so the test can tell the record handled before it from the
  // one after it, which must not be reached.
  Out req = cfgadd({record("first", "svr1"), record("second", "svr0"), record("third", "svr0")});
  cfgadd_request_msg(adm, req.get());
  auto m = recv(adm);
  ASSERT_TRUE(m);
  // A CFGADD is answered with 1137 when accepted and 2137 when refused. rcode 140 reports a name
  // that already exists.
  EXPECT_EQ(m->h.msgtype, 2137);
  EXPECT_EQ(m->h.rcode, 140);
  const int first = slot_of("first");
  ASSERT_GE(first, 0) << "the record before the refused one stays";
  // The record carries a server name; the manager resolves "svr1" to index 1 in the server table.
  EXPECT_EQ(_shmc.svc[first].svri, 1);
  EXPECT_EQ(_shmc.svc[first].priority, 5);
  EXPECT_EQ(_shmc.svc[first].svctime, 30);
  EXPECT_EQ(_shmc.svc[first].flags, 0x2);
  EXPECT_EQ(_shmc.svc[first].status, 0) << "ready only once a process of its server registers";
  EXPECT_LT(slot_of("third"), 0);
  EXPECT_TRUE(node_queue(1).empty()) << "a refused CFGADD goes to no other node";
}

TEST_F(SvcTable, CfgaddAcceptedGoesToEveryOtherNodeInNetworkOrder) {
  _shmc.sysinfo->node_count = 3;
  ASSERT_EQ(init_node_table(3, 1, 7, 3), 1);
  // All four bytes of 0x01020304 differ, so a missing or doubled byte swap shows up in the
  // comparison. The second record names a server that isn't configured, which is still accepted.
  Out req = cfgadd({record("alpha", "workerthread", 2, 0x01020304, 9, 0x40), record("beta", "nosuch", 1)});
  cfgadd_request_msg(adm, req.get());
  auto m = recv(adm);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->h.msgtype, 1137);
  EXPECT_EQ(_shmc.svc[slot_of("alpha")].svri, -2) << "the handler's worker threads";
  EXPECT_EQ(_shmc.svc[slot_of("alpha")].svgno, 2);
  EXPECT_EQ(_shmc.svc[slot_of("beta")].svri, -1) << "an unknown server";
  EXPECT_TRUE(node_queue(1).empty()) << "nothing to this node itself";
  for (int nodeno : {0, 2}) {
    auto q = node_queue(nodeno);
    ASSERT_EQ(q.size(), 1u) << "node " << nodeno;
    const header_t *h = q[0];
    EXPECT_EQ(h->msgtype, NODE_CFGADD);
    EXPECT_EQ(h->type, 1) << "the sender's node number";
    EXPECT_EQ(h->etc, 2);
    const auto *r = reinterpret_cast<const svc_config_s *>(h + 1);
    EXPECT_EQ(r[0].priority, (int)htonl(0x01020304));
    EXPECT_EQ(r[0].svgno, (int)htonl(2));
    EXPECT_EQ(r[0].svctime, (int)htonl(9));
    EXPECT_EQ(r[0].flags, (int)htonl(0x40));
    EXPECT_STREQ(r[1].name, "beta") << "names travel as they are";
  }

  // The receiving side converts back and adds the same entries.
  header_t *copy = node_queue(0)[0];
  // Clearing the names frees the two slots. Without this the node would find its own entries from
  // the first half and refuse the message as duplicates.
  for (const char *n : {"alpha", "beta"}) std::memset(_shmc.svc[slot_of(n)].name, 0, 16);
  EXPECT_EQ(node_cfgadd_msg(0, copy), 1);
  ASSERT_GE(slot_of("alpha"), 0);
  EXPECT_EQ(_shmc.svc[slot_of("alpha")].priority, 0x01020304);
  EXPECT_EQ(_shmc.svc[slot_of("alpha")].svgno, 2);
}

TEST_F(SvcTable, NodeCfgaddRefusals) {
  ASSERT_GE(insert_svc_to_svc_table("dup", 0, 0), 0);
  std::vector<svc_config_s> recs = {record("new1", "svr0"), record("dup", "svr0"), record("new2", "svr0")};
  // Builds what a sending node would put on the wire. On a little-endian host an unconverted
  // priority of 5 would be read back as 0x05000000. The fields no and svci need no conversion,
  // since -1 has the same bytes in either order.
  for (auto &r : recs) {
    r.svgno = (int)htonl((uint32_t)r.svgno);
    r.priority = (int)htonl((uint32_t)r.priority);
    r.svctime = (int)htonl((uint32_t)r.svctime);
    r.flags = (int)htonl((uint32_t)r.flags);
  }
  Out req = cfgadd(recs);
  // cfgadd() builds a client request; the body layout is the same for both messages, so changing
  // the type is enough.
  req.hp().msgtype = NODE_CFGADD;
  EXPECT_EQ(node_cfgadd_msg(0, req.get()), -1);
  // As with a client's CFGADD, entries added before the duplicate are kept and later ones are not
  // processed.
  EXPECT_GE(slot_of("new1"), 0);
  EXPECT_LT(slot_of("new2"), 0);
  Out bad = cfgadd({record("x", "svr0")});
  bad.hp().etc = 2;  // claims two records, carries one
  EXPECT_EQ(node_cfgadd_msg(0, bad.get()), -1);
  EXPECT_LT(slot_of("x"), 0);
}

TEST_F(SvcTable, CfgaddRefusals) {
  _shmc.sysinfo->node_count = 2;
  ASSERT_EQ(init_node_table(2, 0, 7, 3), 1);
  struct Case {
    const char *name;
    // Because -1 is taken as the marker, the negative-count case has to use -2.
    int count_claimed;  // -1: as many as carried
    std::vector<svc_config_s> recs;
    size_t extra;       // bytes after the records
    // When set, the remaining free slots are filled before the request. Nothing empties them
    // again, so this case must stay last.
    int fill_table;
    int expect_rcode;
  } cases[] = {
      {"count beyond the body", 3, {record("c1", "svr0"), record("c2", "svr0")}, 0, 0, 0},
      {"count below the body", 1, {record("c5", "svr0"), record("c6", "svr0")}, 0, 0, 0},
      {"count 0, body of zeros", 0, {}, 64 * sizeof(svc_config_s), 0, 0},
      {"bytes after the records", -1, {record("c7", "svr0")}, 1, 0, 0},
      {"negative count", -2, {record("c3", "svr0")}, 0, 0, 0},
      {"empty name", -1, {record("", "svr0")}, 0, 0, 0},
      {"table full", -1, {record("c4", "svr0")}, 0, 1, 139},
  };
  // The cases share one table and one node queue. This works because a refused request must leave
  // both unchanged, which is checked at the end of each round.
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fill_table)
      for (int k = 0; k < 16; ++k)
        if (_shmc.svc[k].name[0] == '\0') std::snprintf(_shmc.svc[k].name, 16, "fill%d", k);
    std::vector<char> body(c.recs.size() * sizeof(svc_config_s) + c.extra, 0);
    // With no records, data() may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (!c.recs.empty()) std::memcpy(body.data(), c.recs.data(), c.recs.size() * sizeof(svc_config_s));
    Out req(CFGADD, 0, 0, 0, c.count_claimed != -1 ? c.count_claimed : (int)c.recs.size());
    req.body(body.data(), body.size());
    cfgadd_request_msg(adm, req.get());
    auto m = recv(adm);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->h.msgtype, 2137);
    // A full table is reported as 139, while the malformed requests are refused with rcode 0, so
    // for those the message type alone tells the client of the failure.
    EXPECT_EQ(m->h.rcode, c.expect_rcode);
    for (const auto &r : c.recs) {
      // An empty name marks a free slot, so there is no entry to look up for it.
      if (r.name[0] != '\0') {
        EXPECT_LT(slot_of(r.name), 0) << r.name;
      }
    }
    EXPECT_TRUE(node_queue(1).empty()) << "a refused CFGADD goes to no other node";
  }
}

TEST_F(SvcTable, MakeSvcReadyMarksServicesOfServersOfTheSameName) {
  std::strcpy(_shmc.svr[1].name, "svr0");  // two servers of one name
  // All three are inserted without a server because an entry with a known server starts ready.
  // Setting svri afterwards leaves status at 0, so a later 1 must come from make_svc_ready.
  const int a = insert_svc_to_svc_table("on0", -1, 0);
  const int b = insert_svc_to_svc_table("on1", -1, 0);
  const int c = insert_svc_to_svc_table("none", -1, 0);
  _shmc.svc[a].svri = 0;
  _shmc.svc[b].svri = 1;
  _shmc.svr[0].curproc = 3;
  EXPECT_EQ(make_svc_ready(0), 0) << "a server already running more than 2 processes changes nothing";
  EXPECT_EQ(_shmc.svc[a].status, 0);
  _shmc.svr[0].curproc = 2;
  // The return value counts the services made ready: "on0" through server 0 itself and "on1"
  // through server 1, which now has the same name. "none" has no server and stays as it was.
  EXPECT_EQ(make_svc_ready(0), 2);
  EXPECT_EQ(_shmc.svc[a].status, 1);
  EXPECT_EQ(_shmc.svc[b].status, 1);
  EXPECT_EQ(_shmc.svc[c].status, 0);
  // Only servers 0 and 1 are configured, so index 5 is out of range.
  EXPECT_EQ(make_svc_ready(5), -1);
}

TEST_F(SvcTable, SvcRegisterAddsNewNamesAndMakesTheServerReady) {
  _shmc.sysinfo->node_count = 2;
  ASSERT_EQ(init_node_table(2, 0, 7, 3), 1);
  // Process slot 2 is the first one of server 1, whose range in the fixture is 2 to 3. The new
  // services must therefore be bound to server 1.
  const int spr = add_peer(TPROC_SVR, 2, 1);
  ASSERT_GE(insert_svc_to_svc_table("old", -1, 0), 0);
  char names[3][16] = {"old", "fresh", "other"};
  // Any value other than 1 would do as a start; it makes the change to ready visible.
  _shmc.svr[1].status = 4;
  // For SVC_REGISTER the number of names is in svci.cd, not in etc as for CFGADD. The body is an
  // array of 16-byte names.
  Out req(SVC_REGISTER, 0, 3, 1, 0, 0, TPROC_SVR);
  req.body(names, sizeof names);
  svc_reg_msg(spr, req.get());
  auto m = recv(spr);
  ASSERT_TRUE(m);
  // Registrations are answered with 1171 on success and 2171 on refusal.
  EXPECT_EQ(m->h.msgtype, 1171);
  EXPECT_EQ(_shmc.svr[1].status, 1);
  EXPECT_EQ(_shmc.svc[slot_of("old")].svri, -1) << "an existing name is left as it is";
  const int fresh = slot_of("fresh");
  ASSERT_GE(fresh, 0);
  EXPECT_EQ(_shmc.svc[fresh].svri, 1);
  EXPECT_EQ(_shmc.svc[fresh].svgno, 0);
  EXPECT_EQ(_shmc.svc[fresh].status, 1);
  auto q = node_queue(1);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]->msgtype, NODE_SVC_ENTRY);
  // The other node is told of all three names, including "old", which was already present here.
  EXPECT_EQ(q[0]->svci.cd, 3);
  EXPECT_EQ(q[0]->etc, 0) << "the server's group";
  EXPECT_EQ(dynamic_svcreg_sw, 1);
}

TEST_F(SvcTable, SvcRegisterRefusalsAndTheReadyShortcut) {
  _shmc.sysinfo->node_count = 2;
  ASSERT_EQ(init_node_table(2, 0, 7, 3), 1);
  const int spr = add_peer(TPROC_SVR, 0, 0);
  char names[17][16] = {"n1", "n2"};
  for (int k = 2; k < 17; ++k) std::strcpy(names[k], "n2");  // repeats: the table never runs out
  struct Case {
    const char *name;
    int from;  // 0 server process, 1 administration client
    int count, flags, status;
    int carried;  // names in the body
    int expect;
    bool added;
  } cases[] = {
      {"already ready, flags 0", 0, 2, 0, 1, 2, 1171, false},
      {"count beyond the body", 0, 3, 1, 4, 2, 2171, false},
      {"count below the body", 0, 1, 1, 4, 2, 2171, false},
      {"count 0 with a body", 0, 0, 1, 4, 2, 2171, false},
      {"more names than the table holds", 0, 17, 1, 4, 17, 2171, false},
      {"negative count", 0, -1, 1, 4, 2, 2171, false},
      {"not a server process", 1, 2, 1, 4, 2, 2171, false},
      {"accepted", 0, 2, 1, 1, 2, 1171, true},
  };
  // Order matters: the accepted case comes last because it adds "n1" and leaves a message in the
  // node queue, which would break the checks of the others. It also shows that flags 1 gets a
  // registration processed even when the server is already ready, whereas flags 0 is answered with
  // success and adds nothing.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    _shmc.svr[0].status = c.status;
    Out req(SVC_REGISTER, 0, c.count, c.flags, 0, 0, TPROC_SVR);
    // The body length follows the names carried, not the count claimed, which is how the
    // mismatched cases arise.
    req.body(names, (size_t)c.carried * sizeof names[0]);
    // The answer goes back to whichever peer sent the request, so the same slot is used for
    // sending and reading.
    const int from = c.from == 0 ? spr : adm;
    svc_reg_msg(from, req.get());
    auto m = recv(from);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->h.msgtype, c.expect);
    EXPECT_EQ(slot_of("n1") >= 0, c.added);
    EXPECT_EQ(node_queue(1).size(), c.added ? 1u : 0u) << "only an accepted registration goes to other nodes";
  }
}

TEST_F(SvcTable, SvcRegisterFailsWhenTheTableIsFull) {
  const int spr = add_peer(TPROC_SVR, 0, 0);
  // Every slot is occupied under another name, so "late" is neither found as existing nor given a
  // place.
  for (int k = 0; k < 16; ++k) std::snprintf(_shmc.svc[k].name, 16, "fill%d", k);
  char names[1][16] = {"late"};
  _shmc.svr[0].status = 4;
  Out req(SVC_REGISTER, 0, 1, 1, 0, 0, TPROC_SVR);
  req.body(names, sizeof names);
  svc_reg_msg(spr, req.get());
  auto m = recv(spr);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->h.msgtype, 2171);
  EXPECT_EQ(_shmc.svr[0].status, 4) << "a failed registration does not make the server ready";
}

}  // namespace
