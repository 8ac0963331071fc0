// The session store's buckets: elements keyed by client address hash and session id, the
// stored messages they own, the release of a stored message that may still be on its way to a
// process, and the expiry of sessions nobody used for their inactive interval.
#include <cstring>

#include "core/kiv_core_hooks.h"
#include "kiv_session.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"

sess_hdr_t *sess_hdr = nullptr;

namespace {

int slot_send(int s, header_t *hp) {
  ov_msg own(hp);
  if (spr == nullptr || s < 0 || s >= spr_size || spr[s].fd < 0) return -1;
  return kiv_core_hooks.spr_send(s, own.release(), max_cindex + s);
}

int kiv_send(int k, header_t *hp) {
  ov_msg own(hp);
  const int row = TPROC_SLOT_KIV0 + k;
  if (tproc == nullptr || k < 0 || k == my_kivi || row >= tproc_size || tproc[row].fd < 0 ||
      tproc[row].type != TPROC_KIV)
    return -1;
  // The link takes the message either way: one it can neither queue nor write it frees itself.
  return ready_for_send_to_tproc(&tproc[row], own.release()) < 0 ? -1 : 1;
}

kiv_session_io_t io{slot_send, kiv_send};

sess_hdr_t &bucket_of(uint32_t ipaddr) { return sess_hdr[ipaddr & 0xff]; }

bool same_session(const session_celem_t *e, const session_id_t &sid) {
  return e->id.node_kivno == sid.node_kivno && e->id.seqno == sid.seqno;
}

// The client an element is attached to forgets it (only when it still points at it).
void detach_client(session_celem_t *e) {
  if (e->clid < 0 || cli == nullptr) return;
  const int i = kiv_clid_slot(e->clid);
  if (kiv_clid_kivi(e->clid) == my_kivi && i < max_clii && kiv_rare_of(&cli[i]).selem == e)
    kiv_rare_set(&cli[i], &cli_rare_s::selem, nullptr);
  e->clid = -1;
}

}  // namespace

void kiv_session_io_install(const kiv_session_io_t &i) {
  io.to_slot = i.to_slot != nullptr ? i.to_slot : slot_send;
  io.to_kiv = i.to_kiv != nullptr ? i.to_kiv : kiv_send;
}

int kiv_session_io_to_slot(int s, header_t *hp) { return io.to_slot(s, hp); }
int kiv_session_io_to_kiv(int k, header_t *hp) { return io.to_kiv(k, hp); }

int init_sess_hdr() {
  const size_t size = sizeof(sess_hdr_t) * SESS_BUCKETS;
  sess_hdr = static_cast<sess_hdr_t *>(OVMEM_ALLOC(size, "session buckets", OVMEM_GENERAL));
  if (sess_hdr == nullptr) {
    ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d", static_cast<int>(size));
    return -1;
  }
  std::memset(sess_hdr, 0, size);
  return 1;
}

void kiv_session_free_all() {
  if (sess_hdr == nullptr) return;
  for (int b = 0; b < SESS_BUCKETS; b++)
    while (sess_hdr[b].head != nullptr) delete_session_celem(sess_hdr[b].head);
  OVMEM_FREE(sess_hdr);
  sess_hdr = nullptr;
}

session_celem_t *make_session_celem(uint32_t ipaddr) {
  if (sess_hdr == nullptr) return nullptr;
  auto *e = static_cast<session_celem_t *>(OVMEM_ALLOC(sizeof(session_celem_t), "session elem", OVMEM_GENERAL));
  if (e == nullptr) return nullptr;
  std::memset(e, 0, sizeof *e);
  e->ipaddr = ipaddr;
  e->id.node_kivno = -1;
  e->clid = -1;
  sess_hdr_t &b = bucket_of(ipaddr);
  if (b.tail != nullptr) b.tail->next = e;
  else b.head = e;
  b.tail = e;
  b.qcount++;
  return e;
}

session_celem_t *get_selem_for_session(uint32_t ipaddr, session_id_t *sid) {
  if (sess_hdr == nullptr || sid == nullptr) return nullptr;
  if (ipaddr == 0) {
    for (int b = 0; b < SESS_BUCKETS; b++)
      for (session_celem_t *e = sess_hdr[b].head; e != nullptr; e = e->next)
        if (same_session(e, *sid)) return e;
    return nullptr;
  }
  for (session_celem_t *e = bucket_of(ipaddr).head; e != nullptr; e = e->next) {
    // The whole hash must match: a cookie replayed from another address finds nothing.
    if (e->ipaddr != ipaddr || !same_session(e, *sid)) continue;
    *sid = e->id;
    return e;
  }
  return nullptr;
}

int delete_session_celem(session_celem_t *e) {
  if (e == nullptr || sess_hdr == nullptr) return -1;
  sess_hdr_t &b = bucket_of(e->ipaddr);
  session_celem_t *prev = nullptr;
  session_celem_t *at = b.head;
  while (at != nullptr && at != e) {
    prev = at;
    at = at->next;
  }
  if (at == nullptr) return -1;
  if (prev != nullptr) prev->next = e->next;
  else b.head = e->next;
  if (b.tail == e) b.tail = prev;
  b.qcount--;
  detach_client(e);
  if (e->shp != nullptr) kiv_session_release(e->shp);
  OVMEM_FREE(e);
  return 1;
}

void kiv_session_release(header_t *shp) {
  if (shp == nullptr) return;
  shp->svci.cd = 0;
  // A send still queued owns it now: the writer frees it once the last send is done.
  if ((shp->svci.flags & SESS_F_KEPT) != 0 && shp->etc > 0) return;
  OVMEM_FREE(shp);
}

header_t *kiv_session_notice(const session_id_t &id, uint32_t hash) {
  header_t *hp = ovmsg_alloc(TPROC_KIV, SESSION_MSG, SESSION_HEAD_SIZE, "session notice", OVMEM_HEADER);
  if (hp == nullptr) return nullptr;
  session_s head{};
  head.magic = SESSION_MAGIC;
  head.used = SESSION_HEAD_SIZE;
  head.id = id;
  std::memcpy(hp + 1, &head, sizeof head);
  hp->rcode = static_cast<int32_t>(hash);
  hp->svci.flags = SESS_F_INVALID;
  hp->svci.len = SESSION_HEAD_SIZE;
  hp->asize = SESSION_HEAD_SIZE;
  return hp;
}

int kiv_session_send_stored(session_celem_t *e, int msgtype, int clid, int s, int k) {
  header_t *shp = e->shp;
  if (shp == nullptr) return -1;
  header_t *out = shp;
  if ((shp->svci.flags & SESS_F_KEPT) != 0 && shp->etc > 0) {
    // A send of it is still queued and will read this header: send a plain copy instead.
    const size_t size = OVMSG_HDR_SIZE + static_cast<size_t>(shp->svci.len);
    out = static_cast<header_t *>(OVMEM_ALLOC(size, "session copy", OVMEM_HEADER));
    if (out == nullptr) return -1;
    std::memcpy(out, shp, size);
    out->svci.flags = 0;
    out->etc = 0;
    out->svci.cd = 0;
  } else {
    shp->svci.flags = SESS_F_KEPT;
    shp->svci.cd = 1;
    shp->etc++;
  }
  out->msgtype = msgtype;
  out->clid = clid;
  const int r = s >= 0 ? io.to_slot(s, out) : io.to_kiv(k, out);
  return r >= 0 ? 1 : -1;
}

int kiv_session_expire(time_t now) {
  if (sess_hdr == nullptr) return 0;
  int gone = 0;
  for (int b = 0; b < SESS_BUCKETS; b++) {
    session_celem_t *e = sess_hdr[b].head;
    while (e != nullptr) {
      session_celem_t *next = e->next;
      const bool owned = (e->flags & (SELEM_PLACEHOLDER | SELEM_REFERENCE)) == 0;
      if (owned && e->max_inactive_interval >= 0 && now - e->last_access_time >= e->max_inactive_interval) {
        // The holder drops its cached copy, or a later request there would bring it back.
        if (header_t *note = kiv_session_notice(e->id, e->ipaddr)) io.to_slot(e->id.spri, note);
        delete_session_celem(e);
        gone++;
      }
      e = next;
    }
  }
  return gone;
}

void kiv_session_client_closed(cli_t *c) {
  session_celem_t *e = kiv_rare_of(c).selem;
  if (e == nullptr) return;
  kiv_rare_set(c, &cli_rare_s::selem, nullptr);
  if ((e->flags & (SESS_F_INVALID | SELEM_PLACEHOLDER | SELEM_REFERENCE)) != 0) delete_session_celem(e);
  else e->clid = -1;
}
