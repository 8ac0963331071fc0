// The push-user map: 512 buckets of clients keyed by their user id, and the delivery of one push
// to a user, a list of users or every user of a key.
#include <strings.h>

#include <cstring>
#include <string>

#include "cache/kiv_cache.h"
#include "core/kiv_core_access.h"
#include "kiv.h"
#include "kiv_push.h"
#include "ovhttp_access.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovreply.h"
#include "ws/kiv_ws.h"

namespace {

// One chain of the map: a doubly linked list with new elements at the head, and its length in
// count.
struct vqms_bucket {
  vqms_user_elem_s *e_head;
  int count;
};
static_assert(sizeof(vqms_bucket) == 16);

vqms_bucket *users = nullptr;

// The table must exist, since nothing here tests for null. The whole id is hashed, so an element
// is found again only while its client's context path keeps the text it was added under.
vqms_bucket &bucket_of(const char *id) {
  return users[cache_hash(id, static_cast<int>(std::strlen(id)), VQMS_BUCKETS)];
}

// An element without e_prev is the head, so the bucket itself is moved on. The element is freed
// here: a caller walking the chain must read e_next beforehand. The client is left alone.
void unlink_elem(vqms_bucket &b, vqms_user_elem_s *e) {
  if (e->e_prev != nullptr) e->e_prev->e_next = e->e_next;
  else b.e_head = e->e_next;
  if (e->e_next != nullptr) e->e_next->e_prev = e->e_prev;
  b.count--;
  OVMEM_FREE(e);
}

// add_client_for_vqms sets CLITYPE_WS_NO_INPUT only after the 101 went out successfully, so a
// client already in the map but still before that point is passed over by pushes.
bool upgraded(const cli_t *c) { return (c->clitype & CLITYPE_WS_NO_INPUT) != 0 && c->fd >= 0; }

// The plug-in's WebSocketSessionTimeout keeps its idle users under watch: the client sweep must
// come round within that time.
void watch_idle(const cli_t *c) {
  const int plugini = kiv_rare_of(c).plugini;
  if ((c->clitype & CLITYPE_WS_PLUGIN) == 0 || plugini < 0 || _shmc.plugin == nullptr || _shmc.sysinfo == nullptr ||
      plugini >= _shmc.sysinfo->plugin_count)
    return;
  const int t = _shmc.plugin[plugini].websocket_session_timeout;
  if (t > 0) kiv_fold_timeout(t);
}

// Queues one 505 for client c. false when the packet could not be made.
bool deliver(cli_t *c, const char *msg, int len) {
  // Each client gets a packet of its own, because the client's clid is written into it and the
  // send path takes it over.
  header_t *hp = make_vqms_msg(msg, len);
  if (hp == nullptr) return false;
  hp->clid = c->clid;
  watch_idle(c);
  c->pcount++;
  if (cli_stat_t *st = stat_of(c)) st->requests++;
  ready_for_send_to_cli(c, hp);
  return true;
}

}  // namespace

// Calling it again is harmless: an existing table is kept and 1 returned. -1 means no memory, and
// users stays null.
int vqms_user_init() {
  if (users != nullptr) return 1;
  const size_t size = sizeof(vqms_bucket) * VQMS_BUCKETS;
  users = static_cast<vqms_bucket *>(OVMEM_ALLOC(size, "vqms user", OVMEM_SERVER));
  if (users == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(size), OVLOG_POS);
    return -1;
  }
  std::memset(users, 0, size);
  return 1;
}

// Frees the elements and the table but closes no client. The null pointer lets vqms_user_init
// build a new table later.
void vqms_user_free() {
  if (users == nullptr) return;
  for (int i = 0; i < VQMS_BUCKETS; i++)
    while (users[i].e_head != nullptr) unlink_elem(users[i], users[i].e_head);
  OVMEM_FREE(users);
  users = nullptr;
}

// Returns 1, -1 when memory ran out (the 500 is already set on the client), or -2 when there is no
// table yet, which add_client_for_vqms answers by making one and trying again. An id already
// present is not refused: its clients sit side by side in the chain.
int vqms_user_add(cli_t *c) {
  if (users == nullptr) return -2;
  auto *e = static_cast<vqms_user_elem_s *>(OVMEM_ALLOC(sizeof(vqms_user_elem_s), "vqms user", OVMEM_SERVER));
  if (e == nullptr) {
    kivc_http_error(c, 500, "[ERR-00006] Malloc failed. {size=%d}", static_cast<int>(sizeof(vqms_user_elem_s)));
    return -1;
  }
  vqms_bucket &b = bucket_of(kiv_cli_context_path(c));
  // Only the pointer is kept, not a copy of the text, so the element has to leave the map before
  // the client's context path goes away.
  e->userid = kiv_cli_context_path(c);
  e->client = c;
  e->e_prev = nullptr;
  e->e_next = b.e_head;
  if (b.e_head != nullptr) b.e_head->e_prev = e;
  b.e_head = e;
  b.count++;
  c->status = ST_RUNNING;
  if (cli_stat_t *st = stat_of(c)) {
    st->litime = _current_time;
    ov_relaxed_store(st->status, ST_RUNNING);
    std::snprintf(st->usrname, sizeof st->usrname, "%s", "plugin-ws-c");
  }
  return 1;
}

void vqms_user_del(cli_t *c) {
  if (users == nullptr || (c->clitype & (CLITYPE_WS_PLUGIN | CLITYPE_WS_PUSH)) == 0) return;
  vqms_bucket &b = bucket_of(kiv_cli_context_path(c));
  for (vqms_user_elem_s *e = b.e_head; e != nullptr; e = e->e_next) {
    // Compared by client, not by id, since several clients may share one id and only this one
    // leaves.
    if (e->client != c) continue;
    unlink_elem(b, e);
    return;
  }
}

void kiv_push_client_closed(cli_t *c) {
  if ((c->clitype & CLITYPE_WS_PUSH) != 0) {
    const int s = kiv_rare_of(c).internal_requester_spri;
    // The slot is marked only if it still points at this client; by now it may be serving another.
    if (s >= 0 && s < spr_size && spr[s].cindex == c->no) spr[s].client_status = ST_CLIENT_END;
    kiv_rare_set(c, &cli_rare_s::internal_requester_spri, -1);
  }
  vqms_user_del(c);
}

void vqms_user_del_by_spri(int s) {
  if (users == nullptr || s < 0) return;
  for (int i = 0; i < VQMS_BUCKETS; i++) {
    vqms_user_elem_s *e = users[i].e_head;
    while (e != nullptr) {
      // Read first, because unlink_elem frees e.
      vqms_user_elem_s *next = e->e_next;
      cli_t *c = e->client;
      if (upgraded(c) && (c->clitype & CLITYPE_WS_PUSH) != 0 && kiv_rare_of(c).internal_requester_spri == s) {
        unlink_elem(users[i], e);
        connectionCloseWithCaller(c, 1);
      }
      e = next;
    }
  }
}

// Returns how many clients had the message queued, 0 for an empty message or id. An id ending in
// '=' is a broadcast: "news=" reaches "news=kim" and "news=lee" but not "news2=kim".
int send_to_vqms_user(const char *userid, const char *msg, int len) {
  if (msg == nullptr || len <= 0 || users == nullptr || userid == nullptr || userid[0] == '\0') return 0;
  const size_t n = std::strlen(userid);
  int reached = 0;
  if (userid[n - 1] == '=') {
    // The hash covers the full id, so matches for a prefix can lie in any bucket and all are
    // walked.
    for (int i = 0; i < VQMS_BUCKETS; i++)
      for (vqms_user_elem_s *e = users[i].e_head; e != nullptr; e = e->e_next) {
        if (std::strncmp(e->userid, userid, n) != 0 || !upgraded(e->client)) continue;
        // A packet that could not be allocated ends the delivery; the clients already served still
        // count.
        if (!deliver(e->client, msg, len)) return reached;
        reached++;
      }
    return reached;
  }
  for (vqms_user_elem_s *e = bucket_of(userid).e_head; e != nullptr; e = e->e_next) {
    if (std::strcmp(e->userid, userid) != 0 || !upgraded(e->client)) continue;
    if (!deliver(e->client, msg, len)) return reached;
    reached++;
  }
  return reached;
}

int vqms_push_to_ids(const char *key, const char *ids, const char *msg, int len) {
  const std::string prefix = std::string(key) + "=";
  if (strcasecmp(ids, "ALL") == 0) return send_to_vqms_user(prefix.c_str(), msg, len);
  int reached = 0;
  // An id that would make the user id longer than a context path matches no client.
  const size_t room = KIV_CONTEXT_PATH_SIZE - 1;
  // With key "news", "a,,b" sends to "news=a" and "news=b". An id listed twice is sent to twice.
  for (const char *p = ids;; p++) {
    const size_t k = std::strcspn(p, ",");
    // An empty item would name the bare prefix, which is the broadcast form: it names nobody.
    if (k > 0 && prefix.size() + k <= room)
      reached += send_to_vqms_user((prefix + std::string(p, k)).c_str(), msg, len);
    p += k;
    // Tested before the loop's p++, which would otherwise step past the terminator.
    if (*p == '\0') break;
  }
  return reached;
}

// Counts exact matches only, without the '=' broadcast form, and includes clients not yet
// upgraded.
int vqms_user_count(const char *userid) {
  if (users == nullptr) return 0;
  int n = 0;
  for (vqms_user_elem_s *e = bucket_of(userid).e_head; e != nullptr; e = e->e_next)
    if (std::strcmp(e->userid, userid) == 0) n++;
  return n;
}

header_t *make_vqms_msg(const char *bytes, int len) {
  const int size = OVMSG_HDR_SIZE + len;
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(static_cast<size_t>(size), "websocket push msg", OVMEM_HEADER));
  if (hp == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", size, OVLOG_POS);
    return nullptr;
  }
  set_http_hp(hp, size);
  hp->msgtype = WEBSOCKET_PUSH;
  // The payload directly follows the header in the same block, and svci.len counts the payload
  // alone.
  std::memcpy(hp + 1, bytes, static_cast<size_t>(len));
  hp->svci.len = len;
  return hp;
}

// The client enters the map before its 101 is sent, and becomes reachable for pushes only once the
// flag is set below.
int add_client_for_vqms(cli_t *c) {
  int r = vqms_user_add(c);
  if (r == -2) {
    if (vqms_user_init() < 0) {
      kivc_http_error(c, 500, "[ERR-00006] Malloc failed. {size=%d}", static_cast<int>(sizeof(vqms_bucket) * VQMS_BUCKETS));
      return -1;
    }
    r = vqms_user_add(c);
  }
  if (r < 0) return r;
  r = send_http_101_switching(c, 0);
  if (r < 0) {
    // Without this the map would keep an element for a client whose upgrade failed.
    vqms_user_del(c);
    return r;
  }
  // Pushes queue behind the 101, and the client may only listen from now on.
  c->clitype |= CLITYPE_WS_NO_INPUT;
  kiv_cli_set_reader(c, KIV_READ_WS);
  return r;
}
