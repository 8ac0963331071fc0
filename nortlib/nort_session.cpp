// Sessions for services. The handlers keep every session; this process fetches the request's
// session on first use (from its cache of the sessions it sent, else from the handler), lets the
// service read and change it, and sends it back when the service ends. A session only read goes
// back as its 56-byte head, so the handler moves its access time without copying the values.
#include <sys/random.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "http_hdr.h"
#include "nort.h"
#include "ovconfig.h"
#include "ovipc.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovsession.h"
#include "ovsockaddr.h"

namespace {

// Capacity of a new session block after its header.
constexpr int BLOCK_ASIZE = 2048;
// The whole allocation; asize in the header records only the part behind it.
constexpr int BLOCK_SIZE = OVMSG_HDR_SIZE + BLOCK_ASIZE;
// Seconds to wait for the handler's answer to SESSION_GET.
constexpr int GET_TIMEOUT = 30;

// One session this process has sent. ipaddr holds the hash of the client's address, and together
// with node_kivno and seqno it forms the key. The cache owns the block in shp, except that a
// request still using it delays the freeing.
struct cache_elem {
  header_t *shp;
  uint32_t ipaddr;
  session_id_t id;
  int64_t last_access_time;
  int32_t max_inactive_interval;
};
// The low 8 bits of the client hash choose the list, so 0x1a2b3c4d goes to list 0x4d.
std::vector<cache_elem> cache[256];

// Shared by ovGetRequestedSessionId and ovSessionGetId: the later call overwrites the earlier
// text.
char id_text[SESSION_ID_TEXT_LEN + 1];

http_hdr *request() { return request_of(nort_rq.c->rhp); }
uint32_t client_hash() { return ov_sockaddr_hashcode(&request()->remote_sa); }
header_t *block() { return nort_rq.session; }
session_s *head() { return ov_session_of(nort_rq.session); }

template <typename T>
T fail(int e, T v) {
  nort_tperrno = e;
  return v;
}

// The pointer names the request's live session; any other (an old one, one that moved, one that
// was invalidated) is refused without being read.
bool valid(const SESSION *s) {
  // The order matters: s is compared with the live block before s->magic is read, so a pointer to
  // freed memory is turned away without being followed.
  return s != nullptr && nort_rq.session != nullptr && s == head() && s->magic == SESSION_MAGIC &&
         (nort_rq.session->svci.flags & SESS_F_INVALID) == 0;
}

// CHANGED takes the place of TOUCHED, because the complete block also carries the new access time.
void mark_changed(SESSION *s) {
  s->last_access_time = time(nullptr);
  block()->svci.flags = (block()->svci.flags & ~SESS_F_TOUCHED) | SESS_F_CHANGED;
}

// The result points into a vector, so it goes stale when an element is added to or erased from
// that list.
cache_elem *cache_find(uint32_t hash, int nkivno, int seqno) {
  for (cache_elem &e : cache[hash & 0xff])
    if (e.ipaddr == hash && e.id.node_kivno == nkivno && e.id.seqno == seqno) return &e;
  return nullptr;
}

void cache_drop(uint32_t hash, int nkivno, int seqno) {
  std::vector<cache_elem> &b = cache[hash & 0xff];
  for (size_t k = 0; k < b.size(); k++) {
    if (b[k].ipaddr != hash || b[k].id.node_kivno != nkivno || b[k].id.seqno != seqno) continue;
    // The request's own block stays until the request ends, which then frees it.
    if (b[k].shp != nort_rq.session) OVMEM_FREE(b[k].shp);
    else nort_rq.session_cached = false;
    // Stopping after one match is enough, since cache_slot adds an element only when the key is
    // not there yet.
    b.erase(b.begin() + static_cast<long>(k));
    return;
  }
}

header_t *new_block() {
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(BLOCK_SIZE, "session", OVMEM_SERVER));
  if (hp == nullptr) return nullptr;
  // Cleared so that fields create() does not set, elem_count among them, start at zero.
  std::memset(hp, 0, BLOCK_SIZE);
  ovmsg_init(hp, TPROC_SVR, SESSION_MSG);
  hp->asize = BLOCK_ASIZE;
  return hp;
}

// Packs three numbers into one: domain from bit 22, node in bits 8 to 21, kivno in the low 8.
// Domain 1, node 3 and kivno 5 give 4194304 + 768 + 5 = 4195077. fetch() takes the node out again
// with the same shift, so both must change together.
int my_nkivno_for(int kivno) {
  const int domain = _shmc.domain != nullptr ? _shmc.domain->domain_id : 0;
  return (domain << 22) + (my_nodeno << 8) + kivno;
}

// An id the handler cannot guess from the ones it gave out before. The decoder of the cookie
// takes 31 bits; a value this process already caches is drawn again.
int32_t fresh_seqno(uint32_t hash, int nkivno) {
  for (;;) {
    // Only the system's random source: a guessable id would hand a session to whoever guesses it.
    // getrandom fails only when interrupted (or before the pool is seeded), so it is asked again.
    uint32_t r = 0;
    if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) continue;
    const int32_t v = static_cast<int32_t>(r & 0x7fffffff);
    if (cache_find(hash, nkivno, v) == nullptr) return v;
  }
}

SESSION *create() {
  header_t *hp = new_block();
  if (hp == nullptr) return fail(NORT_ESYSTEM, static_cast<SESSION *>(nullptr));
  const uint32_t hash = client_hash();
  const time_t now = time(nullptr);
  session_s &s = *ov_session_of(hp);
  s.magic = SESSION_MAGIC;
  // Counts from the start of the body, so an empty session already uses its head, and the first
  // record goes right behind it.
  s.used = SESSION_HEAD_SIZE;
  s.kivcp = nort_rq.c;
  s.id.node_kivno = my_nkivno_for(nort_rq.c->kivno);
  s.id.spri = my_spri;
  s.id.seqno = fresh_seqno(hash, s.id.node_kivno);
  s.max_inactive_interval = SESSION_DEFAULT_INTERVAL;
  s.creation_time = s.last_access_time = now;
  // The client hash travels in rcode; nort_send_session_msg and ovSessionInvalidate read it there
  // to find the cache list.
  hp->rcode = static_cast<int32_t>(hash);
  // NEW means that the handler has not heard of this session yet. nort_send_session_msg makes it
  // known when the service ends.
  hp->svci.flags = SESS_F_NEW;
  hp->svci.len = SESSION_HEAD_SIZE;
  nort_rq.session = hp;
  nort_rq.session_cached = false;
  return &s;
}

// The record of name in s: its offset from the body start, or -1.
int find_record(const session_s *s, const char *name, session_elem_t *rec) {
  const char *body = reinterpret_cast<const char *>(s);
  // Records lie one after another: a session_elem_t, the name with its null, then the value with
  // its null. Each is copied into rec because it may start at an unaligned address. When nothing
  // matches, rec holds the last record read and must not be used.
  int off = SESSION_HEAD_SIZE;
  for (int k = 0; k < s->elem_count; k++) {
    std::memcpy(rec, body + off, sizeof *rec);
    if (std::strcmp(body + off + sizeof *rec, name) == 0) return off;
    off += ov_session_rec_size(rec->keylen, rec->valuelen);
  }
  return -1;
}

// Writes without looking at the client's state, so a session is saved even if the client has gone.
int send_block(header_t *hp) { return nort_write_raw(hp, OVMSG_HDR_SIZE + hp->svci.len, nullptr, 0); }

// SESSION_GET on the request's connection; the session the handler answers with, a new session
// when it knows none, null on failure.
SESSION *fetch(const session_id_t &sid) {
  header_t ask;
  ovmsg_init(&ask, TPROC_SVR, SESSION_GET);
  ask.rcode = static_cast<int32_t>(client_hash());
  // The request is a bare header: the client hash and the two halves of the id are all the handler
  // gets.
  ask.xid.nkivno = sid.node_kivno;
  ask.xid.seqno = sid.seqno;
  if (nort_write_raw(&ask, OVMSG_HDR_SIZE, nullptr, 0) < 0) {
    nort_report("SVR1511: send csmsg to kiv error");
    return nullptr;
  }
  for (;;) {
    header_t *hp = _ovread_procmsg_sync_timeout(nort_rq.c->fd, GET_TIMEOUT);
    if (hp == nullptr) {
      nort_report("SVR1512: read csmsg error");
      return nullptr;
    }
    // Notices about other sessions may arrive on the same connection before the answer. They are
    // handled and freed, and the wait starts again with the full timeout.
    if (hp->msgtype == SESSION_MSG) {
      nort_session_notice(nort_rq.c, hp);
      continue;
    }
    // The handler does not know the id, so the service gets a fresh session with a new id.
    if (hp->msgtype == ovmsg_reply_err(SESSION_GET)) {
      OVMEM_FREE(hp);
      return create();
    }
    // A block is accepted if it passes the check and its length agrees with its own used count, as
    // later code walks the records by these numbers.
    if (hp->msgtype != ovmsg_reply_ok(SESSION_GET) || ov_session_check(hp, hp->svci.len) < 0 ||
        hp->svci.len != ov_session_of(hp)->used) {
      OVMEM_FREE(hp);
      return nullptr;
    }
    session_s &s = *ov_session_of(hp);
    // The answer is turned into the message that will go back later, so that it can be sent from
    // the same block.
    hp->msgtype = SESSION_MSG;
    hp->etc = hp->svci.cd = hp->clid = 0;
    hp->rcode = static_cast<int32_t>(client_hash());
    hp->svci.flags = SESS_F_FETCHED;
    // The node number in the id tells where the session lives. One from another node is marked,
    // and nort_send_session_msg then returns it whole and does not cache it.
    if (((s.id.node_kivno >> 8) & 0x3fff) == my_nodeno) {
      s.id.spri = my_spri;
    } else {
      s.id.spri = -1;
      hp->svci.flags |= SESS_F_OTHER_NODE;
    }
    s.kivcp = nort_rq.c;
    s.last_access_time = time(nullptr);
    nort_rq.session = hp;
    nort_rq.session_cached = false;
    return &s;
  }
}

// The cache element for the request's block, made when missing.
cache_elem &cache_slot(uint32_t hash, const session_s &s) {
  // The same session sent again reuses its element.
  if (cache_elem *e = cache_find(hash, s.id.node_kivno, s.id.seqno)) return *e;
  cache[hash & 0xff].push_back(cache_elem{nullptr, hash, s.id, 0, 0});
  return cache[hash & 0xff].back();
}

// The cache holds the request's block from now on; a block it held before goes.
void cache_keep(cache_elem &e) {
  // The block may already be the one cached, in which case freeing it would destroy the live
  // session.
  if (e.shp != nullptr && e.shp != nort_rq.session) OVMEM_FREE(e.shp);
  const session_s &s = *head();
  e.shp = nort_rq.session;
  e.id = s.id;
  e.last_access_time = s.last_access_time;
  e.max_inactive_interval = s.max_inactive_interval;
  // From here nort_session_clear leaves the block alone, because the cache now owns it.
  nort_rq.session_cached = true;
}

}  // namespace

// Returns the value of the Set-Cookie header that send_whole writes, or an empty string when none
// is needed.
std::string nort_session_cookie() {
  if (nort_rq.session == nullptr || nort_rq.c == nullptr || nort_rq.c->rhp == nullptr) return "";
  // A session just fetched and not changed has none of these flags: the client already holds its
  // id, and no cookie goes out.
  if ((block()->svci.flags & (SESS_F_NEW | SESS_F_CHANGED | SESS_F_TOUCHED)) == 0) return "";
  char text[SESSION_ID_TEXT_LEN + 1];
  if (ov_session_id_text(head()->id, text) < 0) return "";
  // Scripts have no business reading the id; over TLS it never travels in clear.
  // SameSite=Lax keeps the session off requests that other sites make the browser send.
  std::string v = std::string("_ovsession=") + text + "; path=/; HttpOnly; SameSite=Lax";
  if (request()->ssl_env_vars[KIVP_SSL_ENV_CIPHER] > 0) v += "; Secure";
  return v;
}

// Runs through the cases in a fixed order, each ending the call: another node, invalidated, new,
// then known here. It must come before nort_session_clear, which drops the request's hold on the
// block.
int nort_send_session_msg() {
  header_t *hp = nort_rq.session;
  if (hp == nullptr || nort_rq.c == nullptr) return 1;
  session_s &s = *head();
  const uint32_t hash = static_cast<uint32_t>(hp->rcode);
  hp->svci.len = s.used;
  int flags = hp->svci.flags;
  // Tested first, so that a session from another node goes back whole and does not enter this
  // process's cache, whatever other flags it has.
  if ((flags & SESS_F_OTHER_NODE) != 0) {
    s.id.spri = -1;
    return send_block(hp) < 0 ? -1 : 1;
  }
  if ((flags & SESS_F_INVALID) != 0) {
    cache_drop(hash, s.id.node_kivno, s.id.seqno);
    return send_block(hp) < 0 ? -1 : 1;
  }
  if ((flags & SESS_F_NEW) != 0) {
    // Cached before it is sent, so it stays in the cache even if the send fails.
    cache_keep(cache_slot(hash, s));
    return send_block(hp) < 0 ? -1 : 1;
  }
  // Neither changed nor touched, as after a fetch with nothing but reads: there is nothing to
  // send.
  if ((flags & (SESS_F_CHANGED | SESS_F_TOUCHED)) == 0) return 1;
  cache_elem &e = cache_slot(hash, s);
  // This process now takes the fetched session into its cache for the first time. TOUCHED is
  // raised to CHANGED so that the whole block goes out, with this process entered as spri.
  if ((flags & SESS_F_FETCHED) != 0) {
    s.id.spri = my_spri;
    flags = (flags & ~SESS_F_TOUCHED) | SESS_F_CHANGED;
    hp->svci.flags = flags;
  }
  cache_keep(e);
  if ((flags & SESS_F_CHANGED) != 0) return send_block(hp) < 0 ? -1 : 1;
  // Only read: the head alone tells the handler the new access time.
  struct {
    // A separate copy, so that the short length does not spoil the cached block, whose svci.len
    // must keep covering its values.
    header_t h;
    session_s s;
  } touch;
  touch.h = *hp;
  touch.h.svci.len = SESSION_HEAD_SIZE;
  touch.s = s;
  return send_block(&touch.h) < 0 ? -1 : 1;
}

// Ends the request's use of its session. A block that did not reach the cache is freed here, and
// older SESSION pointers are refused by valid() from then on.
void nort_session_clear() {
  if (nort_rq.session != nullptr && !nort_rq.session_cached) OVMEM_FREE(nort_rq.session);
  nort_rq.session = nullptr;
  nort_rq.session_cached = false;
}

// Takes over hp and frees it in each case. A checked message with the INVALID flag also removes
// the session from the cache, so that later requests do not get the dead copy.
int nort_session_notice(srv_kivc_t *, header_t *hp) {
  if (ov_session_check(hp, hp->svci.len) == 1 && (hp->svci.flags & SESS_F_INVALID) != 0) {
    const session_s &s = *ov_session_of(hp);
    cache_drop(static_cast<uint32_t>(hp->rcode), s.id.node_kivno, s.id.seqno);
  }
  OVMEM_FREE(hp);
  return 1;
}

int nort_session_cache_count() {
  int n = 0;
  for (const auto &b : cache) n += static_cast<int>(b.size());
  return n;
}

void nort_session_cache_clear() {
  for (auto &b : cache) {
    for (cache_elem &e : b)
      if (e.shp != nort_rq.session) OVMEM_FREE(e.shp);
    b.clear();
  }
}

extern "C" {

// Says whether the request came with a usable id. It does not ask the handler whether that session
// still exists, and it gives 0 after ovSessionInvalidate has cleared the id.
int ovIsRequestedSessionIdValid(OVSVCINFO *) {
  nort_tperrno = 0;
  if (!nort_is_http()) return fail(NORT_EITYPE, 0);
  return request()->sid.node_kivno >= 0 ? 1 : 0;
}

char *ovGetRequestedSessionId(OVSVCINFO *) {
  nort_tperrno = 0;
  if (!nort_is_http()) return fail(NORT_EITYPE, static_cast<char *>(nullptr));
  if (ov_session_id_text(request()->sid, id_text) < 0) return nullptr;
  return id_text;
}

// A request can have one session at a time, and it must be created before output starts, because
// its id reaches the client in a header.
SESSION *ovCreateSession(OVSVCINFO *) {
  nort_tperrno = 0;
  if (!nort_is_http()) return fail(NORT_EITYPE, static_cast<SESSION *>(nullptr));
  if (nort_rq.session != nullptr) return fail(NORT_EPROTO, static_cast<SESSION *>(nullptr));
  if (nort_rq.flush || nort_rq.finished) return fail(NORT_EINVAL, static_cast<SESSION *>(nullptr));
  return create();
}

// Looks in four places in turn: the request's own session, a new one if the client sent no id, the
// cache, and last the handler. The cheap ways come first; only the last one waits on the
// connection.
SESSION *ovGetSession(OVSVCINFO *) {
  nort_tperrno = 0;
  if (!nort_is_http()) return fail(NORT_EITYPE, static_cast<SESSION *>(nullptr));
  if (nort_rq.session != nullptr) {
    head()->kivcp = nort_rq.c;
    head()->last_access_time = time(nullptr);
    return head();
  }
  const session_id_t sid = request()->sid;
  if (sid.node_kivno < 0) return create();
  const uint32_t hash = client_hash();
  if (const cache_elem *e = cache_find(hash, sid.node_kivno, sid.seqno)) {
    // The full capacity is copied, not just the used part, so the copy's asize stays true for
    // ovSessionSetValue.
    const size_t size = OVMSG_HDR_SIZE + static_cast<size_t>(e->shp->asize);
    auto *copy = static_cast<header_t *>(OVMEM_ALLOC(size, "session", OVMEM_SERVER));
    if (copy == nullptr) {
      nort_report("SVR0171: malloc error: size = %d", static_cast<int>(size));
      return fail(NORT_ESYSTEM, static_cast<SESSION *>(nullptr));
    }
    // The service works on a copy. The cached block stays as it was until nort_send_session_msg
    // replaces it, so a request that ends early does not leave half-made changes there.
    std::memcpy(copy, e->shp, size);
    copy->svci.flags = SESS_F_TOUCHED;
    nort_rq.session = copy;
    nort_rq.session_cached = false;
    head()->kivcp = nort_rq.c;
    head()->last_access_time = time(nullptr);
    return head();
  }
  return fetch(sid);
}

long ovSessionGetCreationTime(SESSION *s) { return valid(s) ? static_cast<long>(s->creation_time) : fail(NORT_EINVAL, -1L); }
// Getting or creating the session already set this time, so the result is from the current request
// and not from the client's previous visit.
long ovSessionGetLastAccessedTime(SESSION *s) {
  return valid(s) ? static_cast<long>(s->last_access_time) : fail(NORT_EINVAL, -1L);
}
int ovSessionGetMaxInactiveInterval(SESSION *s) { return valid(s) ? s->max_inactive_interval : fail(NORT_EINVAL, -1); }
int ovSessionIsNew(SESSION *s) {
  if (!valid(s)) return fail(NORT_EINVAL, -1);
  return (block()->svci.flags & SESS_F_NEW) != 0 ? 1 : 0;
}

int ovSessionSetMaxInactiveInterval(SESSION *s, int interval) {
  if (!valid(s)) return fail(NORT_EINVAL, -1);
  s->max_inactive_interval = interval;
  s->last_access_time = time(nullptr);
  // The interval is part of the head, so TOUCHED is enough for a cached session. If CHANGED is
  // set, the whole block goes anyway.
  if ((block()->svci.flags & SESS_F_CHANGED) == 0) block()->svci.flags |= SESS_F_TOUCHED;
  return 1;
}

// The result points into the session block, so it is good until a value is set or removed or the
// request ends. len leaves out the null byte that ovSessionSetValue stored behind the value.
void *ovSessionGetValue(SESSION *s, const char *name, int *len) {
  if (!valid(s) || name == nullptr || len == nullptr) return fail(NORT_EINVAL, static_cast<void *>(nullptr));
  session_elem_t rec;
  const int off = find_record(s, name, &rec);
  if (off < 0) return fail(NORT_ENOENT, static_cast<void *>(nullptr));
  *len = rec.valuelen - 1;
  return reinterpret_cast<char *>(s) + off + sizeof rec + rec.keylen;
}

int ovSessionRemoveValue(SESSION *s, const char *name) {
  if (!valid(s) || name == nullptr) return fail(NORT_EINVAL, -1);
  session_elem_t rec;
  const int off = find_record(s, name, &rec);
  if (off < 0) return fail(NORT_ENOENT, -1);
  const int size = ov_session_rec_size(rec.keylen, rec.valuelen);
  char *body = reinterpret_cast<char *>(s);
  // Moves the later records down over the gap. With used 156 and a record of 40 bytes at 56, the
  // 60 bytes from 96 go to 56 and used becomes 116.
  std::memmove(body + off, body + off + size, static_cast<size_t>(s->used - off - size));
  s->used -= size;
  s->elem_count--;
  mark_changed(s);
  return 1;
}

// Replaces by removing the old record and adding a new one at the end. The block may move when it
// grows, so the caller must go on with the returned pointer; valid() refuses the old one.
SESSION *ovSessionSetValue(SESSION *s, const char *name, const void *value, int len) {
  if (!valid(s) || name == nullptr) return fail(NORT_EINVAL, static_cast<SESSION *>(nullptr));
  if (s->elem_count > 0) {
    session_elem_t old;
    if (find_record(s, name, &old) >= 0) ovSessionRemoveValue(s, name);
  }
  // A null value amounts to a removal, and it is no error if the name was not there.
  if (value == nullptr) return s;
  const int keylen = static_cast<int>(std::strlen(name)) + 1;
  // A len of 0 or less means that value is a null-terminated text. "user" with "ann" gives keylen
  // 5, vbytes 3 and valuelen 4.
  const int vbytes = len >= 1 ? len : static_cast<int>(std::strlen(static_cast<const char *>(value)));
  const int valuelen = vbytes + 1;
  const int size = ov_session_rec_size(keylen, valuelen);
  if (s->used + size > block()->asize) {
    // Grows to what is needed plus one more standard capacity, so that the next values fit without
    // another move: used 2000 and size 100 exceed 2048 and give 2100 + 2048 = 4148.
    const int asize = s->used + size + BLOCK_SIZE - OVMSG_HDR_SIZE;
    auto *grown = static_cast<header_t *>(
        OVMEM_REALLOC(nort_rq.session, static_cast<size_t>(OVMSG_HDR_SIZE + asize), "session", OVMEM_SERVER));
    if (grown == nullptr) return fail(NORT_EOS, static_cast<SESSION *>(nullptr));
    grown->asize = asize;
    nort_rq.session = grown;
    // s pointed into the old block, which may be gone.
    s = head();
  }
  char *at = reinterpret_cast<char *>(s) + s->used;
  // The zeros give the value its final null, since only vbytes are copied below, and clear any
  // padding in the record.
  std::memset(at, 0, static_cast<size_t>(size));
  const session_elem_t rec{keylen, valuelen};
  std::memcpy(at, &rec, sizeof rec);
  std::memcpy(at + sizeof rec, name, static_cast<size_t>(keylen));
  std::memcpy(at + sizeof rec + keylen, value, static_cast<size_t>(vbytes));
  s->used += size;
  s->elem_count++;
  mark_changed(s);
  return s;
}

int ovSessionInvalidate(SESSION *s) {
  if (!valid(s)) return fail(NORT_EINVAL, -1);
  header_t *hp = nort_rq.session;
  // The handler has not been told of a new session, so there is nobody to inform and dropping the
  // block is enough.
  if ((hp->svci.flags & SESS_F_NEW) != 0) {
    nort_session_clear();
    return 1;
  }
  // Without this, a later ovGetSession in the same request would ask for the dead id again instead
  // of creating a session.
  request()->sid.node_kivno = -1;
  cache_drop(static_cast<uint32_t>(hp->rcode), s->id.node_kivno, s->id.seqno);
  hp->msgtype = SESSION_MSG;
  hp->svci.flags = SESS_F_INVALID;
  // The values no longer matter, so the head with the INVALID flag is all that goes to the
  // handler.
  hp->svci.len = SESSION_HEAD_SIZE;
  s->elem_count = 0;
  s->used = SESSION_HEAD_SIZE;
  const int r = send_block(hp);
  // Must follow the send, which still reads the block. After this s is no longer usable.
  nort_session_clear();
  return r < 0 ? fail(NORT_ESYSTEM, -1) : 1;
}

// Returns copies of the names, so the list stays readable when values change later. A null pointer
// ends it, hence the one extra entry, and num may be null if the caller relies on that.
char **ovSessionGetValueNames(SESSION *s, int *num) {
  if (!valid(s)) return fail(NORT_EINVAL, static_cast<char **>(nullptr));
  if (s->elem_count == 0) return fail(NORT_ENOENT, static_cast<char **>(nullptr));
  auto **names = static_cast<char **>(ovMalloc(&nort_svcinfo, static_cast<int>(sizeof(char *)) * (s->elem_count + 1)));
  if (names == nullptr) return fail(NORT_ESYSTEM, static_cast<char **>(nullptr));
  const char *body = reinterpret_cast<const char *>(s);
  int off = SESSION_HEAD_SIZE;
  for (int k = 0; k < s->elem_count; k++) {
    session_elem_t rec;
    std::memcpy(&rec, body + off, sizeof rec);
    names[k] = static_cast<char *>(ovMalloc(&nort_svcinfo, rec.keylen));
    if (names[k] == nullptr) return fail(NORT_ESYSTEM, static_cast<char **>(nullptr));
    // keylen counts the null byte, so each copy is a complete string.
    std::memcpy(names[k], body + off + sizeof rec, static_cast<size_t>(rec.keylen));
    off += ov_session_rec_size(rec.keylen, rec.valuelen);
  }
  names[s->elem_count] = nullptr;
  if (num != nullptr) *num = s->elem_count;
  return names;
}

char *ovSessionGetId(SESSION *s) {
  // The text lands in the shared id_text; copy it before asking for another id.
  if (!valid(s)) return fail(NORT_EINVAL, static_cast<char *>(nullptr));
  if (ov_session_id_text(s->id, id_text) < 0) return nullptr;
  return id_text;
}

}  // extern "C"
