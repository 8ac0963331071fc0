// The library's sessions against a handler end on a socket pair: a new session goes out whole
// with the cookie, a session only read goes back as its 56-byte head, an invalidated one as a
// 152-byte delete, a moved one refuses its old pointer, and a session this process does not
// cache is asked for with SESSION_GET.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "http_hdr.h"
#include "nort.h"
#include "nort_test_program.h"
#include "ovipc.h"
#include "ovmem.h"
#include "ovsession.h"
#include "ovsockaddr.h"

namespace {

// A message read at the handler end. The header starts zeroed, so msgtype 0 can mean that nothing
// was waiting.
struct msg {
  header_t h{};
  std::string body;
};

class NortSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
    std::memset(static_cast<kivc_s *>(&c_), 0, sizeof(kivc_s));
    c_.fd = sv_[0];
    // The handler number becomes part of each new session id, as do my_nodeno and my_spri below.
    // Changing one of them changes the ids the tests expect.
    c_.kivno = 1;
    c_.clifd = -1;
    nort_web = 1;
    nort_rq.c = &c_;
    my_nodeno = 2;
    my_spri = 4;
  }
  void TearDown() override {
    // The request's session is let go first, then the cache it may be held in, and both before the
    // request message is freed.
    nort_session_clear();
    nort_session_cache_clear();
    if (c_.rhp != nullptr) OVMEM_FREE(c_.rhp);
    nort_rq.c = nullptr;
    nort_rq.flush = nort_rq.finished = 0;
    close(sv_[0]);
    close(sv_[1]);
  }
  // A new request from addr carrying session id sid (node_kivno -1: none).
  void request(session_id_t sid, const char *addr = "127.0.0.1") {
    // Ends the previous request's use of its session but leaves the cache alone, so a later
    // request with the same id can find the session there.
    nort_session_clear();
    if (c_.rhp != nullptr) OVMEM_FREE(c_.rhp);
    const int size = static_cast<int>(sizeof(http_hdr));
    auto *hp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + size, "test rq", OVMEM_INIT));
    std::memset(hp, 0, OVMSG_HDR_SIZE + static_cast<size_t>(size));
    hp->magic = OV_MAGIC;
    hp->type = 6;
    hp->svci.len = hp->asize = size;
    auto *rq = reinterpret_cast<http_hdr *>(hp + 1);
    // The client address matters here: a session is found only by a request whose address hashes
    // to the same value. The port is the same for every request.
    ASSERT_EQ(ov_sockaddr_info_get_numeric(&rq->remote_sa, addr, AF_INET, 1234), 0);
    rq->sid = sid;
    c_.rhp = hp;
  }
  // Reads the address out of the current request, so request() must have run before. Session
  // messages carry this value in rcode.
  uint32_t hash() { return ov_sockaddr_hashcode(&reinterpret_cast<http_hdr *>(c_.rhp + 1)->remote_sa); }
  // The next message the handler end has, or msgtype 0 when none is waiting.
  msg next() {
    msg m;
    // Does not block, so a test can also prove that the library sent nothing.
    if (recv(sv_[1], &m.h, sizeof m.h, MSG_DONTWAIT) != static_cast<ssize_t>(sizeof m.h)) return m;
    m.body.resize(static_cast<size_t>(m.h.svci.len));
    if (m.h.svci.len > 0) {
      EXPECT_EQ(_ovreadn(sv_[1], m.body.data(), m.h.svci.len), m.h.svci.len);
    }
    return m;
  }
  // Copies the head out because a string's bytes need not be aligned for a session_s. The body
  // must be at least that long.
  static session_s head_of(const msg &m) {
    session_s s{};
    std::memcpy(&s, m.body.data(), sizeof s);
    return s;
  }
  // A new session with n=1, sent as ovReturn sends it; its id.
  session_id_t made() {
    request({-1, 0, 0});
    SESSION *s = ovGetSession(&nort_svcinfo);
    EXPECT_NE(s, nullptr);
    // Setting a value may move the session, so the returned pointer replaces the old one.
    s = ovSessionSetValue(s, "n", "1", 0);
    const session_id_t id = s->id;
    EXPECT_EQ(nort_send_session_msg(), 1);
    // Takes the new-session message off the socket, so that the caller's next() sees only what its
    // own steps send.
    next();
    return id;
  }
  // A reply of the handler written before the library reads it.
  void answer(int msgtype, const std::string &body) {
    // The test has one thread, so the reply must be waiting in the socket before the library asks;
    // otherwise the library would wait for an answer nobody could write.
    header_t h{};
    ovmsg_init(&h, TPROC_KIV, msgtype);
    h.svci.len = static_cast<int>(body.size());
    h.svci.flags = SESS_F_KEPT;
    ASSERT_EQ(_ovwriten(sv_[1], &h, sizeof h), static_cast<int>(sizeof h));
    if (!body.empty()) {
      ASSERT_EQ(_ovwriten(sv_[1], body.data(), static_cast<int>(body.size())), static_cast<int>(body.size()));
    }
  }
  int sv_[2] = {-1, -1};
  srv_kivc_t c_{};
};

TEST_F(NortSession, NewSessionGoesOutWholeWithItsCookie) {
  request({-1, 0, 0});
  EXPECT_EQ(ovIsRequestedSessionIdValid(&nort_svcinfo), 0);
  SESSION *s = ovGetSession(&nort_svcinfo);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ovGetSession(&nort_svcinfo), s) << "twice in one request: the same session";
  // Creating is refused once the request has a session, whereas ovGetSession returns the one it
  // has.
  EXPECT_EQ(ovCreateSession(&nort_svcinfo), nullptr);
  EXPECT_EQ(tperrno, 9);
  EXPECT_EQ(ovSessionIsNew(s), 1);
  EXPECT_EQ(ovSessionGetMaxInactiveInterval(s), 1800);
  s = ovSessionSetValue(s, "name", "hello", 0);
  int len = -1;
  EXPECT_STREQ(static_cast<char *>(ovSessionGetValue(s, "name", &len)), "hello");
  EXPECT_EQ(len, 5) << "a string value's length without its NUL";
  const std::string id = ovSessionGetId(s);
  ASSERT_EQ(id.size(), 17u);
  EXPECT_EQ(id.substr(0, 7), "0002001") << "node 2, handler 1";
  EXPECT_EQ(nort_session_cookie(), "_ovsession=" + id + "; path=/; HttpOnly; SameSite=Lax");
  // A cipher entry other than zero marks the request as encrypted, and that alone adds Secure to
  // the same cookie.
  reinterpret_cast<http_hdr *>(c_.rhp + 1)->ssl_env_vars[KIVP_SSL_ENV_CIPHER] = 1;  // came over TLS
  EXPECT_EQ(nort_session_cookie(), "_ovsession=" + id + "; path=/; HttpOnly; SameSite=Lax; Secure");

  ASSERT_EQ(nort_send_session_msg(), 1);
  msg m = next();
  EXPECT_EQ(m.h.msgtype, SESSION_MSG);
  EXPECT_EQ(m.h.svci.flags, SESS_F_NEW | SESS_F_CHANGED);
  EXPECT_EQ(static_cast<uint32_t>(m.h.rcode), hash());
  // The check expects the body directly behind its header in memory, so the two parts read
  // separately are joined again.
  std::string whole(reinterpret_cast<const char *>(&m.h), sizeof m.h);
  whole += m.body;
  EXPECT_EQ(ov_session_check(reinterpret_cast<const header_t *>(whole.data()), static_cast<int>(m.body.size())), 1);
  EXPECT_EQ(head_of(m).id.spri, 4);
  EXPECT_EQ(head_of(m).elem_count, 1);
  // Sending the session is also what leaves it in this process's cache for the next request.
  EXPECT_EQ(nort_session_cache_count(), 1);
}

TEST_F(NortSession, NewIdsCannotBeGuessed) {
  std::set<int32_t> seen;
  // Distinct ids alone would not do: a counter gives 1000 different ids but a single step between
  // them. The steps are 64-bit, so the difference of two ids cannot overflow.
  std::set<int64_t> steps;
  int32_t prev = 0;
  for (int k = 0; k < 1000; k++) {
    request({-1, 0, 0});
    SESSION *s = ovCreateSession(&nort_svcinfo);
    ASSERT_NE(s, nullptr);
    EXPECT_GE(s->id.seqno, 0) << "the cookie's reader takes 31 bits";
    seen.insert(s->id.seqno);
    if (k > 0) steps.insert(static_cast<int64_t>(s->id.seqno) - prev);
    prev = s->id.seqno;
  }
  // 1,000 draws of 31 random bits repeat a value in about one run of 4,300 (an id is drawn again
  // only when the process caches one like it, and none of these is cached yet): a second repeat
  // would take a source far from random.
  EXPECT_GE(seen.size(), 999u) << "distinct but for a chance repeat";
  // 1000 ids have 999 steps between them, and random ones hardly ever repeat.
  EXPECT_GT(steps.size(), 900u) << "no arithmetic run";
}

TEST_F(NortSession, ReadOnlySendsTheHeadAndAChangeSendsTheBody) {
  const session_id_t id = made();
  request(id);
  SESSION *s = ovGetSession(&nort_svcinfo);
  ASSERT_NE(s, nullptr);
  // The handler end must be empty: a SESSION_GET here would mean that the cache was missed.
  EXPECT_EQ(next().h.msgtype, 0) << "a cached session is not asked for";
  int len = 0;
  EXPECT_STREQ(static_cast<char *>(ovSessionGetValue(s, "n", &len)), "1");
  EXPECT_EQ(ovSessionIsNew(s), 0);
  ASSERT_EQ(nort_send_session_msg(), 1);
  msg m = next();
  EXPECT_EQ(m.h.svci.flags, SESS_F_TOUCHED);
  EXPECT_EQ(m.h.svci.len, SESSION_HEAD_SIZE);
  // The one value takes 16 bytes, so used is 56 + 16 = 72 although only 56 bytes travel. The
  // receiver must go by svci.len for what was sent, not by used.
  EXPECT_EQ(head_of(m).used, SESSION_HEAD_SIZE + 16) << "the head still counts the values";

  request(id);
  s = ovGetSession(&nort_svcinfo);
  s = ovSessionSetValue(s, "n", "2", 0);
  ASSERT_EQ(nort_send_session_msg(), 1);
  m = next();
  EXPECT_EQ(m.h.svci.flags, SESS_F_CHANGED);
  // After a change the values travel too, so the length sent and the used length agree.
  EXPECT_EQ(m.h.svci.len, head_of(m).used);
  request(id);
  EXPECT_STREQ(static_cast<char *>(ovSessionGetValue(ovGetSession(&nort_svcinfo), "n", &len)), "2")
      << "the cache holds the changed session";
  EXPECT_EQ(nort_session_cache_count(), 1);
}

TEST_F(NortSession, ReplayedFromAnotherAddressIsNotTheSession) {
  const session_id_t id = made();
  request(id, "127.0.0.2");
  // The refusal is written beforehand because the library waits for it inside ovGetSession.
  answer(ovmsg_reply_err(SESSION_GET), "");  // the handler compares the address too
  SESSION *s = ovGetSession(&nort_svcinfo);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(next().h.msgtype, SESSION_GET) << "the cache of 127.0.0.1 is not used";
  EXPECT_EQ(ovSessionIsNew(s), 1);
  // The client gets a session of its own and not the id it presented.
  EXPECT_NE(s->id.seqno, id.seqno);
}

TEST_F(NortSession, InvalidateEndsEveryAccessor) {
  const session_id_t id = made();
  request(id);
  SESSION *s = ovGetSession(&nort_svcinfo);
  ASSERT_EQ(ovSessionInvalidate(s), 1);
  // The delete goes out from within ovSessionInvalidate; no nort_send_session_msg is needed.
  msg m = next();
  EXPECT_EQ(m.h.msgtype, SESSION_MSG);
  EXPECT_EQ(m.h.svci.flags, SESS_F_INVALID);
  // 96 bytes of header and the 56-byte session head; the values are not sent.
  EXPECT_EQ(sizeof m.h + m.body.size(), 152u);
  EXPECT_EQ(nort_session_cache_count(), 0);
  int len = 0;
  // The calls run while the table is being built, one after another in the order of the rows. The
  // loop below only reports which accessor still accepted the ended session.
  struct {
    const char *what;
    bool failed;
  } rows[] = {
      {"GetValue", ovSessionGetValue(s, "n", &len) == nullptr},
      {"SetValue", ovSessionSetValue(s, "n", "1", 0) == nullptr},
      {"RemoveValue", ovSessionRemoveValue(s, "n") == -1},
      {"IsNew", ovSessionIsNew(s) == -1},
      {"GetId", ovSessionGetId(s) == nullptr},
      {"GetCreationTime", ovSessionGetCreationTime(s) == -1},
      {"SetMaxInactiveInterval", ovSessionSetMaxInactiveInterval(s, 5) == -1},
      {"GetValueNames", ovSessionGetValueNames(s, &len) == nullptr},
      {"Invalidate", ovSessionInvalidate(s) == -1},
  };
  for (const auto &r : rows) {
    EXPECT_TRUE(r.failed) << r.what;
  }
  // This is the number for a pointer that is no longer a session, the same one a moved session's
  // old pointer gives.
  EXPECT_EQ(tperrno, 4);
  EXPECT_EQ(ovIsRequestedSessionIdValid(&nort_svcinfo), 0) << "the request's id is cleared";
}

TEST_F(NortSession, ABigValueMovesTheSession) {
  request({-1, 0, 0});
  SESSION *s = ovGetSession(&nort_svcinfo);
  std::string big(3000, 'x');
  // Binary data needs its length given; the string values elsewhere pass 0 and are measured up to
  // their NUL. The value is too big for the session's first block, so the session moves and only
  // the returned pointer may be used.
  SESSION *moved = ovSessionSetValue(s, "big", big.data(), 3000);
  ASSERT_NE(moved, nullptr);
  EXPECT_NE(moved, s);
  EXPECT_EQ(ovSessionGetCreationTime(s), -1) << "the old pointer is refused, never read";
  EXPECT_EQ(tperrno, 4);
  int len = 0;
  EXPECT_EQ(std::string(static_cast<char *>(ovSessionGetValue(moved, "big", &len)), 3000), big);
  EXPECT_EQ(len, 3000);
  EXPECT_EQ(ovSessionRemoveValue(moved, "big"), 1);
  EXPECT_EQ(ovSessionGetValue(moved, "big", &len), nullptr);
  // A missing name has its own number, so a caller can tell it from a session pointer that is
  // refused, which gives 4.
  EXPECT_EQ(tperrno, 6);
}

TEST_F(NortSession, FetchedFromTheHandler) {
  // The first field packs node and handler: (2 << 8) + 0 = 512, node 2 and handler 0. This process
  // has never cached the id, so the library has to ask for it.
  const session_id_t id{(2 << 8) + 0, 7, 4242};
  // The stored session as the handler answers it: n=5, held by slot 7.
  std::string body(SESSION_HEAD_SIZE + 16, '\0');
  session_s h{};
  h.magic = SESSION_MAGIC;
  h.elem_count = 1;
  h.used = static_cast<int>(body.size());
  h.id = id;
  std::memcpy(body.data(), &h, sizeof h);
  // The lengths of name and value, each with its NUL: "n" and "5" take 2 bytes each. They lie
  // behind this 8-byte element, 12 bytes in all inside the 16 reserved.
  const session_elem_t e{2, 2};
  std::memcpy(body.data() + SESSION_HEAD_SIZE, &e, sizeof e);
  // The literal is split because \05 written in one piece would be a single octal character. The
  // fourth byte copied is the literal's own NUL.
  std::memcpy(body.data() + SESSION_HEAD_SIZE + 8, "n\0" "5", 4);

  request(id);
  answer(ovmsg_reply_ok(SESSION_GET), body);
  SESSION *s = ovGetSession(&nort_svcinfo);
  ASSERT_NE(s, nullptr);
  msg ask = next();
  EXPECT_EQ(ask.h.msgtype, SESSION_GET);
  EXPECT_EQ(ask.h.xid.nkivno, id.node_kivno);
  EXPECT_EQ(ask.h.xid.seqno, id.seqno);
  int len = 0;
  EXPECT_STREQ(static_cast<char *>(ovSessionGetValue(s, "n", &len)), "5");
  // The handler's copy named slot 7; the library puts its own number in place of it when it takes
  // the session over.
  EXPECT_EQ(s->id.spri, 4) << "this process holds it now";
  s = ovSessionSetValue(s, "n", "6", 0);
  ASSERT_EQ(nort_send_session_msg(), 1);
  msg m = next();
  EXPECT_EQ(m.h.svci.flags, SESS_F_FETCHED | SESS_F_CHANGED) << "the handler hears of the new holder";

  // A body the library cannot read is no session.
  request({id.node_kivno, -1, 99});
  // 40 bytes do not even hold the 56-byte head. The message itself is well formed, so only the
  // check of the session can refuse it.
  answer(ovmsg_reply_ok(SESSION_GET), body.substr(0, 40));
  EXPECT_EQ(ovGetSession(&nort_svcinfo), nullptr);
  // Removes the SESSION_GET of the failed fetch from the socket.
  next();
  // A delete notice from the handler drops the cached copy.
  EXPECT_EQ(nort_session_cache_count(), 1);
  header_t *note = ovmsg_alloc(TPROC_KIV, SESSION_MSG, SESSION_HEAD_SIZE, "note", OVMEM_HEADER);
  // The notice carries a head without values, so the used length and the element count must say so
  // too.
  h.used = SESSION_HEAD_SIZE;
  h.elem_count = 0;
  std::memcpy(note + 1, &h, sizeof h);
  note->svci.len = SESSION_HEAD_SIZE;
  note->svci.flags = SESS_F_INVALID;
  // Sets the client address again, because hash() on the next line reads it from the current
  // request. The notice must carry the hash under which the session was cached.
  request(id);
  note->rcode = static_cast<int32_t>(hash());
  nort_session_notice(&c_, note);
  EXPECT_EQ(nort_session_cache_count(), 0);
}

}  // namespace
