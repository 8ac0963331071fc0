// The handler's session store: buckets and lookups by client hash, the session messages of
// server processes and other handlers, the kept (shared) stored message and its release, and the
// expiry sweep. Messages the store sends are captured through its send seam.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kiv/spr/spr_fixture.h"
#include "ovmem.h"
#include "ovsockaddr.h"
#include "route/kiv_route.h"
#include "session/kiv_session.h"

namespace {

struct sent_t {
  int to_slot, to_kiv;
  header_t *hp;
};
std::vector<sent_t> sent;

int capture_slot(int s, header_t *hp) {
  sent.push_back({s, -1, hp});
  return 1;
}
int capture_kiv(int k, header_t *hp) {
  sent.push_back({-1, k, hp});
  return 1;
}

constexpr uint32_t kHash = 0x0100007f;  // 127.0.0.1 as the handler hashes it

class KivSession : public sprtest::Spr {
 protected:
  void SetUp() override {
    Spr::SetUp();
    my_kivi = 0;
    my_nkivno = kiv_nkivno(0, sprtest::kNode, 0);
    ASSERT_EQ(init_sess_hdr(), 1);
    kiv_session_io_install({capture_slot, capture_kiv});
  }
  void TearDown() override {
    drain();
    kiv_session_free_all();
    kiv_session_io_install({});
    Spr::TearDown();
  }
  // Frees what was captured as the writer would after the send.
  void drain() {
    for (const sent_t &m : sent) free_cache_hp(m.hp);
    sent.clear();
  }
  session_id_t own(int seqno, int spri = 4) const { return {my_nkivno, spri, seqno}; }
  // A SESSION_MSG with flags, the head of id and one attribute n=value.
  static header_t *store_msg(const session_id_t &id, int flags, const char *value = "1", uint32_t hash = kHash) {
    const int kl = 2, vl = static_cast<int>(std::strlen(value)) + 1;
    const int len = SESSION_HEAD_SIZE + ov_session_rec_size(kl, vl);
    header_t *hp = ovmsg_alloc(TPROC_SVR, SESSION_MSG, len, "test session", OVMEM_HEADER);
    std::memset(hp + 1, 0, static_cast<size_t>(len));
    session_s *s = ov_session_of(hp);
    s->magic = SESSION_MAGIC;
    s->elem_count = 1;
    s->used = len;
    s->id = id;
    s->max_inactive_interval = 1800;
    s->last_access_time = 1000;
    const session_elem_t e{kl, vl};
    char *rec = reinterpret_cast<char *>(s) + SESSION_HEAD_SIZE;
    std::memcpy(rec, &e, sizeof e);
    std::memcpy(rec + 8, "n", 2);
    std::memcpy(rec + 8 + kl, value, static_cast<size_t>(vl));
    hp->rcode = static_cast<int32_t>(hash);
    hp->svci.flags = flags;
    hp->svci.len = hp->asize = len;
    return hp;
  }
  static header_t *get_msg(const session_id_t &id, uint32_t hash = kHash) {
    header_t *hp = ovmsg_alloc(TPROC_SVR, SESSION_GET, 0, "test get", OVMEM_HEADER);
    hp->rcode = static_cast<int32_t>(hash);
    hp->xid.nkivno = id.node_kivno;
    hp->xid.seqno = id.seqno;
    return hp;
  }
  static session_celem_t *find(const session_id_t &id, uint32_t hash = kHash) {
    session_id_t sid = id;
    return get_selem_for_session(hash, &sid);
  }
  static const char *value_of(const header_t *hp) {
    return reinterpret_cast<const char *>(ov_session_of(hp)) + SESSION_HEAD_SIZE + 8 + 2;
  }
};

TEST_F(KivSession, BucketsCompareTheWholeHash) {
  session_celem_t *a = make_session_celem(0x0201);
  session_celem_t *b = make_session_celem(0x0301);
  session_celem_t *c = make_session_celem(0x0401);
  for (session_celem_t *e : {a, b, c}) e->id = own(7);
  EXPECT_EQ(sess_hdr[1].qcount, 3) << "the low byte picks the bucket";
  EXPECT_EQ(find(own(7), 0x0301), b);
  EXPECT_EQ(find(own(7), 0x0501), nullptr) << "another client of the same bucket";
  EXPECT_EQ(find(own(8), 0x0301), nullptr);
  EXPECT_EQ(find(own(7), 0), a) << "hash 0 matches any client";
  session_id_t sid{my_nkivno, -1, 7};
  b->id.spri = 5;
  ASSERT_EQ(get_selem_for_session(0x0301, &sid), b);
  EXPECT_EQ(sid.spri, 5) << "a client lookup copies the holder back";

  // Deleting the tail and then the middle keeps the list whole for later appends.
  EXPECT_EQ(delete_session_celem(c), 1);
  EXPECT_EQ(sess_hdr[1].tail, b);
  EXPECT_EQ(delete_session_celem(a), 1);
  EXPECT_EQ(sess_hdr[1].head, b);
  session_celem_t *d = make_session_celem(0x0601);
  EXPECT_EQ(b->next, d);
  EXPECT_EQ(sess_hdr[1].qcount, 2);
  EXPECT_EQ(delete_session_celem(nullptr), -1);
}

TEST_F(KivSession, StoreReplaceTouchAndDelete) {
  ASSERT_EQ(session_msg(max_cindex + 4, store_msg(own(7), SESS_F_NEW), SESS_ISSUER_SPR), 1);
  session_celem_t *e = find(own(7));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->flags, SELEM_OWNED);
  EXPECT_STREQ(value_of(e->shp), "1");
  EXPECT_EQ(e->shp->svci.flags, 0) << "the operation bits are not kept";

  ASSERT_EQ(session_msg(max_cindex + 4, store_msg(own(7), SESS_F_CHANGED, "22"), SESS_ISSUER_SPR), 1);
  EXPECT_EQ(find(own(7)), e) << "a replace keeps the element";
  EXPECT_STREQ(value_of(e->shp), "22");

  header_t *touch = store_msg(own(7), SESS_F_TOUCHED);
  ov_session_of(touch)->last_access_time = 5000;
  ov_session_of(touch)->max_inactive_interval = 60;
  touch->svci.len = SESSION_HEAD_SIZE;  // the head alone
  ASSERT_EQ(session_msg(max_cindex + 4, touch, SESS_ISSUER_SPR), 1);
  EXPECT_EQ(e->last_access_time, 5000);
  EXPECT_EQ(ov_session_of(e->shp)->max_inactive_interval, 60);
  EXPECT_STREQ(value_of(e->shp), "22") << "a touch keeps the values";

  ASSERT_EQ(session_msg(max_cindex + 4, store_msg(own(7), SESS_F_INVALID), SESS_ISSUER_SPR), 1);
  EXPECT_EQ(find(own(7)), nullptr);
  EXPECT_TRUE(sent.empty());
}

TEST_F(KivSession, RefusedMessages) {
  struct row {
    const char *what;
    int len, magic, flags, issuer;
  } rows[] = {
      {"40-byte body", 40, SESSION_MAGIC, SESS_F_NEW, SESS_ISSUER_SPR},
      {"magic 7891", -1, 7891, SESS_F_NEW, SESS_ISSUER_SPR},
      {"a touch of an unknown session", SESSION_HEAD_SIZE, SESSION_MAGIC, SESS_F_TOUCHED, SESS_ISSUER_SPR},
      {"no operation bit", -1, SESSION_MAGIC, 0, SESS_ISSUER_SPR},
      {"a handler's message for an unknown session", -1, SESSION_MAGIC, SESS_F_CHANGED, SESS_ISSUER_KIV},
      {"a head-only store", SESSION_HEAD_SIZE, SESSION_MAGIC, SESS_F_NEW, SESS_ISSUER_SPR},
  };
  for (const row &r : rows) {
    header_t *hp = store_msg(own(9), r.flags);
    if (r.len >= 0) hp->svci.len = r.len;
    ov_session_of(hp)->magic = r.magic;
    EXPECT_EQ(session_msg(r.issuer == SESS_ISSUER_SPR ? max_cindex + 4 : 1, hp, r.issuer), -1) << r.what;
    EXPECT_EQ(find(own(9)), nullptr) << r.what;
  }
  EXPECT_TRUE(sent.empty());
}

TEST_F(KivSession, GetSendsTheKeptMessageAndAReplaceWaitsForTheWriter) {
  ASSERT_EQ(session_msg(max_cindex + 4, store_msg(own(7), SESS_F_NEW, "a"), SESS_ISSUER_SPR), 1);
  session_celem_t *e = find(own(7));
  header_t *stored = e->shp;
  _current_time = 7777;

  // Two reads before the writer got to the first: the second goes as a copy.
  ASSERT_EQ(session_svr_msg(5, get_msg(own(7))), 1);
  ASSERT_EQ(session_svr_msg(4, get_msg(own(7))), 1);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].to_slot, 5);
  EXPECT_EQ(sent[0].hp, stored);
  EXPECT_EQ(stored->msgtype, ovmsg_reply_ok(SESSION_GET));
  EXPECT_EQ(stored->svci.flags, SESS_F_KEPT);
  EXPECT_EQ(stored->etc, 1);
  EXPECT_EQ(stored->svci.cd, 1);
  EXPECT_EQ(kiv_clid_slot(stored->clid), max_cindex + 5);
  EXPECT_EQ(ov_session_of(stored)->last_access_time, 7777);
  EXPECT_NE(sent[1].hp, stored);
  EXPECT_EQ(sent[1].hp->msgtype, ovmsg_reply_ok(SESSION_GET));
  EXPECT_EQ(sent[1].hp->svci.flags & SESS_F_KEPT, 0);

  // Replaced while the first send is in flight: the writer's release frees the old one, once.
  ASSERT_EQ(session_msg(max_cindex + 4, store_msg(own(7), SESS_F_CHANGED, "b"), SESS_ISSUER_SPR), 1);
  EXPECT_NE(e->shp, stored);
  EXPECT_EQ(stored->svci.cd, 0);
  drain();  // ASan reports a double free or a leak of the old stored message

  // An unknown session is answered 2158.
  ASSERT_EQ(session_svr_msg(5, get_msg(own(8))), -1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].hp->msgtype, ovmsg_reply_err(SESSION_GET));
  EXPECT_EQ(sent[0].to_slot, 5);
  // Another client's address gets nothing either.
  drain();
  ASSERT_EQ(session_svr_msg(5, get_msg(own(7), kHash + 0x100)), -1);
}

TEST_F(KivSession, HolderChangeNoticeNamesThePreviousHolder) {
  ASSERT_EQ(session_msg(max_cindex + 3, store_msg(own(7, 3), SESS_F_NEW), SESS_ISSUER_SPR), 1);
  ASSERT_EQ(session_msg(max_cindex + 7, store_msg(own(7, 7), SESS_F_FETCHED | SESS_F_CHANGED), SESS_ISSUER_SPR), 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to_slot, 3);
  const header_t *n = sent[0].hp;
  EXPECT_EQ(n->msgtype, SESSION_MSG);
  EXPECT_EQ(n->svci.flags, SESS_F_INVALID);
  EXPECT_EQ(n->svci.len, SESSION_HEAD_SIZE);
  EXPECT_EQ(static_cast<uint32_t>(n->rcode), kHash);
  EXPECT_EQ(ov_session_of(n)->id.spri, 3);
  EXPECT_EQ(ov_session_of(n)->magic, SESSION_MAGIC);
  EXPECT_EQ(find(own(7))->id.spri, 7);
}

TEST_F(KivSession, MessagesBetweenHandlers) {
  const session_id_t other{kiv_nkivno(0, sprtest::kNode, 1), 2, 5};
  // A process's store for a session of handler 1 leaves a reference and goes to handler 1.
  ASSERT_EQ(session_msg(max_cindex + 4, store_msg(other, SESS_F_CHANGED), SESS_ISSUER_SPR), 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to_kiv, 1);
  EXPECT_EQ(find(other)->flags, SELEM_REFERENCE);
  drain();
  // A read of it goes to handler 1 too, with the asking slot in clid.
  ASSERT_EQ(session_svr_msg(4, get_msg(other)), 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to_kiv, 1);
  EXPECT_EQ(kiv_clid_slot(sent[0].hp->clid), max_cindex + 4);
  // Its answer comes back as this handler's own copy and goes to the slot.
  header_t *answer = sent[0].hp;
  sent.clear();
  answer->msgtype = ovmsg_reply_err(SESSION_GET);
  answer->svci.flags = SESS_F_KEPT;
  answer->svci.cd = 1;
  ASSERT_EQ(kiv_session_peer_msg(1, answer), 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to_slot, 4);
  EXPECT_EQ(answer->svci.flags & SESS_F_KEPT, 0);
  drain();

  // Another handler asks about one of ours: SID_REQUEST and SESSION_GET.
  ASSERT_EQ(session_msg(max_cindex + 6, store_msg(own(7, 6), SESS_F_NEW), SESS_ISSUER_SPR), 1);
  for (int seqno : {7, 8}) {
    header_t *ask = get_msg(own(seqno));
    ask->msgtype = SID_REQUEST;
    ASSERT_EQ(kiv_session_peer_msg(1, ask), 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to_kiv, 1);
    EXPECT_EQ(ask->msgtype, ovmsg_reply_ok(SID_REQUEST));
    EXPECT_EQ(ask->rcode, seqno == 7 ? 0 : 6);
    EXPECT_EQ(ask->xid.bqualno, seqno == 7 ? 6 : -1);
    drain();
  }
  ASSERT_EQ(kiv_session_peer_msg(1, get_msg(own(7))), 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].hp->msgtype, ovmsg_reply_ok(SESSION_GET));
  EXPECT_EQ(sent[0].to_kiv, 1);
  drain();
  // A delete from handler 1 for a session held by a local process reaches that process.
  spr[6].fd = 99;  // in use (never written: the seam captures)
  ASSERT_EQ(kiv_session_peer_msg(1, store_msg(own(7, 6), SESS_F_INVALID)), 1);
  spr[6].fd = -1;
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to_slot, 6);
  EXPECT_EQ(find(own(7)), nullptr);
}

// The re-dispatch of a request that waited for its holder: recorded, and the request taken.
int redispatched = 0;
int fake_dispatch(cli_t *c) {
  redispatched++;
  OVMEM_FREE(c->rhp);
  return 1;
}

TEST_F(KivSession, CookieOfAnotherHandlerWaitsForItsHolder) {
  ASSERT_EQ(init_cli(4), 1);
  max_clii = 4;
  kiv_dispatch_install({fake_dispatch, nullptr});
  cli_t &c = cli[1];
  c.fd = 99;  // live; never written
  ov_sockaddr_t peer{};
  ASSERT_EQ(ov_sockaddr_info_get_numeric(&peer, "127.0.0.1", AF_INET, 1), 0);
  kiv_cli_set_remote(&c, peer);
  const uint32_t hash = ov_sockaddr_hashcode(&peer);
  const session_id_t theirs{kiv_nkivno(0, sprtest::kNode, 1), -1, 55};
  struct row {
    int seqno, msgtype, rcode, holder;
    int result, redispatches;
    bool element;
  } rows[] = {
      {55, ovmsg_reply_ok(SID_REQUEST), 0, 3, 1, 1, true},
      {57, ovmsg_reply_ok(SID_REQUEST), 6, -1, 1, 1, false},  // unknown there: no session
  };
  for (const row &r : rows) {
    redispatched = 0;
    c.rhp = ovmsg_alloc(TPROC_KIV, HTTP_REQUEST, static_cast<int>(sizeof(http_hdr)), "test rq", OVMEM_HEADER);
    std::memset(c.rhp + 1, 0, sizeof(http_hdr));
    kiv_session_take_cookie(&c, session_id_t{theirs.node_kivno, -1, r.seqno});
    ASSERT_NE(kiv_rare_of(&c).selem, nullptr);
    EXPECT_EQ(kiv_rare_of(&c).selem->flags, SELEM_PLACEHOLDER);
    ASSERT_EQ(session_process(&c, c.rhp), 0) << "the request waits for the owner";
    ASSERT_EQ(sent.size(), 1u);
    header_t *ask = sent[0].hp;
    sent.clear();
    EXPECT_EQ(ask->msgtype, SID_REQUEST);
    EXPECT_EQ(static_cast<uint32_t>(ask->rcode), hash);
    EXPECT_EQ(kiv_clid_slot(ask->clid), 1);
    EXPECT_EQ(ask->xid.nkivno, theirs.node_kivno);
    EXPECT_EQ(ask->xid.seqno, r.seqno);
    ask->msgtype = r.msgtype;
    ask->rcode = r.rcode;
    ask->xid.bqualno = r.holder;
    const session_celem_t *e = kiv_rare_of(&c).selem;
    EXPECT_EQ(kiv_session_peer_msg(1, ask), r.result);
    EXPECT_EQ(redispatched, r.redispatches);
    EXPECT_EQ(c.rhp, nullptr) << "the dispatch took the request";
    EXPECT_EQ(kiv_rare_of(&c).selem != nullptr, r.element);
    if (r.element) {
      EXPECT_EQ(kiv_rare_of(&c).selem, e);
      EXPECT_EQ(e->flags, SELEM_REFERENCE);
      EXPECT_EQ(e->id.spri, 3);
    }
  }
  // An answer nobody waits for.
  header_t *stray = get_msg(theirs);
  stray->msgtype = ovmsg_reply_ok(SID_REQUEST);
  stray->clid = kiv_make_clid(sprtest::kNode, 0, 2);
  EXPECT_EQ(kiv_session_peer_msg(1, stray), -1);
  // The reference now names the holder: a later request of the session does not ask again.
  c.rhp = ovmsg_alloc(TPROC_KIV, HTTP_REQUEST, static_cast<int>(sizeof(http_hdr)), "test rq", OVMEM_HEADER);
  std::memset(c.rhp + 1, 0, sizeof(http_hdr));
  kiv_session_take_cookie(&c, theirs);
  EXPECT_EQ(session_process(&c, c.rhp), 1);
  EXPECT_EQ(reinterpret_cast<http_hdr *>(c.rhp + 1)->sid.spri, 3);
  EXPECT_TRUE(sent.empty());
  OVMEM_FREE(c.rhp);
  // The owner's link is down: the request fails (the dispatcher answers 500).
  kiv_session_io_install({capture_slot, [](int, header_t *hp) {
                            free_cache_hp(hp);
                            return -1;
                          }});
  c.rhp = ovmsg_alloc(TPROC_KIV, HTTP_REQUEST, static_cast<int>(sizeof(http_hdr)), "test rq", OVMEM_HEADER);
  std::memset(c.rhp + 1, 0, sizeof(http_hdr));
  kiv_session_take_cookie(&c, session_id_t{theirs.node_kivno, -1, 56});
  EXPECT_EQ(session_process(&c, c.rhp), -1);
  // A cookie replayed from another address names nothing of this handler.
  ASSERT_EQ(session_msg(max_cindex + 4, store_msg(own(7), SESS_F_NEW), SESS_ISSUER_SPR), 1);
  ASSERT_EQ(ov_sockaddr_info_get_numeric(&peer, "127.0.0.2", AF_INET, 1), 0);
  kiv_cli_set_remote(&c, peer);
  kiv_session_take_cookie(&c, own(7));
  EXPECT_EQ(reinterpret_cast<http_hdr *>(c.rhp + 1)->sid.node_kivno, -1);
  OVMEM_FREE(c.rhp);
  c.rhp = nullptr;
  c.fd = -1;
  kiv_dispatch_install({});
}

// A client holds the element its cookie names in its rare record: without memory for the record
// the element stays unattached (no client named as its holder, so a delete or a move finds no
// stale pointer), the request still carries the session's id, and the next request attaches it.
TEST_F(KivSession, ElementStaysUnattachedWithoutMemoryForTheClientsRecord) {
  if (!kivtest::refuse_rare_makes(0)) GTEST_SKIP() << "the release build has no allocation seam";
  ASSERT_EQ(init_cli(4), 1);
  max_clii = 4;
  cli_t &c = cli[1];
  c.fd = 99;  // live; never written
  ov_sockaddr_t peer{};
  ASSERT_EQ(ov_sockaddr_info_get_numeric(&peer, "127.0.0.1", AF_INET, 1), 0);
  kiv_cli_set_remote(&c, peer);
  ASSERT_EQ(session_msg(max_cindex + 4, store_msg(own(7), SESS_F_NEW), SESS_ISSUER_SPR), 1);
  const session_id_t theirs{kiv_nkivno(0, sprtest::kNode, 1), -1, 55};
  struct row {
    const char *what;
    session_id_t cookie;
  } rows[] = {
      {"a session this handler stores", own(7)},
      {"another handler's session (a placeholder)", theirs},
  };
  for (const row &r : rows) {
    c.rhp = ovmsg_alloc(TPROC_KIV, HTTP_REQUEST, static_cast<int>(sizeof(http_hdr)), "test rq", OVMEM_HEADER);
    std::memset(c.rhp + 1, 0, sizeof(http_hdr));
    ASSERT_EQ(c.rare, nullptr) << r.what;
    kivtest::refuse_rare_makes(1);
    kiv_session_take_cookie(&c, r.cookie);
    EXPECT_EQ(kivtest::rare_refusals_left(), 0) << r.what << ": the client's record was never asked for";
    EXPECT_EQ(kiv_rare_of(&c).selem, nullptr) << r.what;
    EXPECT_EQ(c.rare, nullptr) << r.what;
    session_celem_t *e = find(r.cookie);
    ASSERT_NE(e, nullptr) << r.what;
    EXPECT_EQ(e->clid, -1) << r.what << ": the element names a client that does not hold it";
    EXPECT_EQ(reinterpret_cast<http_hdr *>(c.rhp + 1)->sid.seqno, r.cookie.seqno) << r.what;
    // With memory back the next request of the client attaches it.
    kiv_session_take_cookie(&c, r.cookie);
    EXPECT_EQ(kiv_rare_of(&c).selem, e) << r.what;
    EXPECT_EQ(e->clid, kiv_make_clid(my_nodeno, my_kivi, c.no)) << r.what;
    kiv_rare_set(&c, &cli_rare_s::selem, nullptr);
    e->clid = -1;
    OVMEM_FREE(c.rhp);
    c.rhp = nullptr;
  }
  c.fd = -1;
}

TEST_F(KivSession, ExpirySweep) {
  struct row {
    int interval, flags;
    bool gone_at_2;
  } rows[] = {{2, SELEM_OWNED, true}, {3, SELEM_OWNED, false}, {-1, SELEM_OWNED, false},
              {0, SELEM_OWNED, true}, {2, SELEM_REFERENCE, false}, {2, SELEM_PLACEHOLDER, false}};
  int seqno = 100;
  for (const row &r : rows) {
    session_celem_t *e = make_session_celem(kHash);
    e->id = own(seqno++, 4);
    e->max_inactive_interval = r.interval;
    e->last_access_time = 1000;
    e->flags = r.flags;
  }
  EXPECT_EQ(kiv_session_expire(1001), 1) << "only the interval 0 session is due after 1 s";
  EXPECT_EQ(kiv_session_expire(1002), 1);
  seqno = 100;
  for (const row &r : rows) {
    const bool there = find(own(seqno++)) != nullptr;
    EXPECT_EQ(there, !r.gone_at_2) << "interval " << r.interval << " flags " << r.flags;
  }
  ASSERT_EQ(sent.size(), 2u);
  for (const sent_t &m : sent) {
    EXPECT_EQ(m.to_slot, 4) << "the holder drops its copy";
    EXPECT_EQ(m.hp->svci.flags, SESS_F_INVALID);
  }
}

}  // namespace
