// The session messages: SESSION_MSG 157 stores, touches or deletes a session (from this
// handler's processes, or passed on by another handler to the owner); SESSION_GET 158 reads one;
// SID_REQUEST 159 asks the owning handler which process holds a session named in a cookie.
#include <cstring>

#include "kiv_http1.h"
#include "kiv_session.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovreply.h"
#include "ovsockaddr.h"
#include "route/kiv_route.h"

namespace {

int node_of(int nkivno) { return (nkivno >> 8) & 0x3fff; }
int kivi_of(int nkivno) { return nkivno & 0xff; }

bool live_client(int i) { return cli != nullptr && i >= 0 && i < max_clii && cli[i].fd >= 0; }

// The client slot s is serving, or null.
cli_t *served_client(int s) {
  if (spr == nullptr || s < 0 || s >= spr_size) return nullptr;
  return live_client(spr[s].cindex) ? &cli[spr[s].cindex] : nullptr;
}

// Attaches e to c; each keeps at most one partner, so that a delete can clear the only client
// pointing at an element.
void attach(session_celem_t *e, cli_t *c) {
  if (c == nullptr || kiv_rare_of(c).selem == e) return;
  session_celem_t *old = kiv_rare_of(c).selem;
  if (old != nullptr && old->clid == kiv_make_clid(my_nodeno, my_kivi, c->no)) old->clid = -1;
  if (e->clid >= 0 && kiv_clid_kivi(e->clid) == my_kivi) {
    const int i = kiv_clid_slot(e->clid);
    if (i < max_clii && kiv_rare_of(&cli[i]).selem == e) kiv_rare_set(&cli[i], &cli_rare_s::selem, nullptr);
  }
  // Without memory for the client's record the element stays unattached, as a client that
  // named no session (the record fails only when the client held none, so no old element).
  if (!kiv_rare_set(c, &cli_rare_s::selem, e)) {
    e->clid = -1;
    return;
  }
  e->clid = kiv_make_clid(my_nodeno, my_kivi, c->no);
}

bool same_id(const session_celem_t *e, int nkivno, int seqno) {
  return e != nullptr && e->id.node_kivno == nkivno && e->id.seqno == seqno;
}

void copy_times(session_celem_t *e, const session_s &body) {
  e->id = body.id;
  e->last_access_time = body.last_access_time;
  e->max_inactive_interval = body.max_inactive_interval;
}

void refuse_body(int index, const header_t &hp, int issuer) {
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "session message refused: malformed session body. ind=%d, issuer=%d, len=%d", index,
        issuer, hp.svci.len);
}

void multinode(header_t *hp) {
  ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00371] Unexpected multi-node messages. Internal error. %s", OVLOG_POS);
  (void)hp;
}

// The stored session of e, read now: both access times move to now.
void refresh(session_celem_t *e) {
  e->last_access_time = _current_time;
  if (e->shp != nullptr) ov_session_of(e->shp)->last_access_time = _current_time;
}

// The answer to SESSION_GET hp, to slot s or handler k: the stored session as 1158 (read now), or
// the request back as 2158.
int answer_get(session_celem_t *e, header_t *hp, int s, int k) {
  ov_msg own(hp);
  if (e == nullptr || e->shp == nullptr) {
    hp->msgtype = ovmsg_reply_err(SESSION_GET);
    if (s >= 0) kiv_session_io_to_slot(s, own.release());
    else kiv_session_io_to_kiv(k, own.release());
    return -1;
  }
  refresh(e);
  const int clid = hp->clid;
  own.reset();
  return kiv_session_send_stored(e, ovmsg_reply_ok(SESSION_GET), clid, s, k);
}

// Owned here: store, touch or delete.
int owned_msg(int index, header_t *hp, int issuer, session_celem_t *e, cli_t *served) {
  ov_msg own(hp);
  session_s &body = *ov_session_of(hp);
  const uint32_t hash = static_cast<uint32_t>(hp->rcode);
  const int flags = hp->svci.flags;
  ov_msg notice;
  int notice_to = -1;
  // The process that fetched the session now holds it; the previous holder drops its copy.
  if (body.id.spri >= 0 && (flags & SESS_F_FETCHED) != 0 && e != nullptr && e->id.spri >= 0 &&
      e->id.spri != body.id.spri) {
    notice.reset(kiv_session_notice(e->id, hash));
    notice_to = e->id.spri;
  }
  hp->svci.flags = 0;
  if ((flags & (SESS_F_NEW | SESS_F_CHANGED)) != 0) {
    if (body.used != hp->svci.len) {
      refuse_body(index, *hp, issuer);
      return -1;
    }
    if (e == nullptr && (e = make_session_celem(hash)) == nullptr) return -1;
    attach(e, served);
    if (e->shp != hp) kiv_session_release(e->shp);
    hp->etc = 0;
    hp->svci.cd = 0;
    e->shp = own.release();
    copy_times(e, body);
    e->flags = SELEM_OWNED;
  } else if ((flags & SESS_F_TOUCHED) != 0) {
    if (e == nullptr || e->shp == nullptr) return -1;
    session_s &kept = *ov_session_of(e->shp);
    kept.id = body.id;
    kept.last_access_time = body.last_access_time;
    kept.max_inactive_interval = body.max_inactive_interval;
    copy_times(e, body);
  } else if ((flags & SESS_F_INVALID) != 0) {
    if (e != nullptr) delete_session_celem(e);
    const int holder = body.id.spri;
    if (issuer == SESS_ISSUER_KIV && holder >= 0 && holder < spr_size && spr[holder].fd >= 0) {
      hp->rcode = static_cast<int32_t>(hash);
      hp->svci.flags = SESS_F_INVALID;
      kiv_session_io_to_slot(holder, own.release());
    }
  } else {
    return -1;
  }
  if (notice) kiv_session_io_to_slot(notice_to, notice.release());
  return 1;
}

// Owned by another handler: keep a reference element and pass the message to the owner.
int foreign_msg(int index, header_t *hp, int issuer, session_celem_t *e, cli_t *served) {
  ov_msg own(hp);
  const session_s &body = *ov_session_of(hp);
  if (issuer == SESS_ISSUER_KIV) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00237] Internal error. Message routing. nkivno=%d, my_nkivno=%d, ind=%d, issuer=%d ",
          body.id.node_kivno, my_nkivno, index, issuer);
    return -1;
  }
  if ((hp->svci.flags & SESS_F_INVALID) != 0) {
    if (e != nullptr) delete_session_celem(e);
  } else {
    if (e == nullptr && (e = make_session_celem(static_cast<uint32_t>(hp->rcode))) != nullptr) {
      e->flags = SELEM_REFERENCE;
      attach(e, served);
    }
    if (e != nullptr) copy_times(e, body);
  }
  if (node_of(body.id.node_kivno) != my_nodeno) {
    multinode(hp);
    return -1;
  }
  kiv_session_io_to_kiv(kivi_of(body.id.node_kivno), own.release());
  return 1;
}

}  // namespace

int session_msg(int index, header_t *hp, int issuer) {
  ov_msg own(hp);
  // The body comes from another process: nothing of it is read before it is known to be whole.
  if (ov_session_check(hp, hp->svci.len) < 0) {
    refuse_body(index, *hp, issuer);
    return -1;
  }
  const session_s &body = *ov_session_of(hp);
  const uint32_t hash = static_cast<uint32_t>(hp->rcode);
  cli_t *served = issuer == SESS_ISSUER_SPR ? served_client(index - max_cindex) : nullptr;
  session_celem_t *e = nullptr;
  if (served != nullptr && kiv_rare_of(served).selem != nullptr && kiv_rare_of(served).selem->ipaddr == hash &&
      same_id(kiv_rare_of(served).selem, body.id.node_kivno, body.id.seqno))
    e = kiv_rare_of(served).selem;
  if (e == nullptr) {
    session_id_t sid = body.id;
    e = get_selem_for_session(hash, &sid);
  }
  if (issuer == SESS_ISSUER_KIV && e == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00236] Internal error while updating sid. nkivno=%d, ind=%d, issuer=%d ",
          body.id.node_kivno, index, issuer);
    return -1;
  }
  if (body.id.node_kivno == my_nkivno) return owned_msg(index, own.release(), issuer, e, served);
  return foreign_msg(index, own.release(), issuer, e, served);
}

int session_svr_msg(int s, header_t *hp) {
  hp->clid = kiv_make_clid(my_nodeno, my_kivi, max_cindex + s);
  const int nkivno = hp->xid.nkivno;
  if (nkivno != my_nkivno) {
    if (node_of(nkivno) == my_nodeno && nkivno >= 0) {
      kiv_session_io_to_kiv(kivi_of(nkivno), hp);
      return 1;
    }
    multinode(hp);
    hp->msgtype = ovmsg_reply_err(SESSION_GET);
    kiv_session_io_to_slot(s, hp);
    return -1;
  }
  const uint32_t hash = static_cast<uint32_t>(hp->rcode);
  cli_t *served = served_client(s);
  session_celem_t *e = nullptr;
  if (served != nullptr && kiv_rare_of(served).selem != nullptr && kiv_rare_of(served).selem->ipaddr == hash &&
      same_id(kiv_rare_of(served).selem, nkivno, hp->xid.seqno))
    e = kiv_rare_of(served).selem;
  if (e == nullptr) {
    session_id_t sid{nkivno, -1, hp->xid.seqno};
    e = get_selem_for_session(hash, &sid);
    if (e != nullptr) attach(e, served);
  }
  return answer_get(e, hp, s, -1);
}

int session_kiv_msg(int k, header_t *hp) {
  session_id_t sid{hp->xid.nkivno, -1, hp->xid.seqno};
  session_celem_t *e = get_selem_for_session(static_cast<uint32_t>(hp->rcode), &sid);
  return answer_get(e, hp, -1, k);
}

int session_get_reply_msg(header_t *hp) {
  // The copy that came over the link is this handler's own: no longer a kept message.
  hp->svci.flags &= ~SESS_F_KEPT;
  hp->svci.cd = 0;
  hp->etc = 0;
  const int s = kiv_clid_slot(hp->clid) - max_cindex;
  return kiv_session_io_to_slot(s, hp);
}

int sid_req_msg(int k, header_t *hp) {
  const uint32_t hash = hp->rcode == -1 ? 0 : static_cast<uint32_t>(hp->rcode);
  session_id_t sid{hp->xid.nkivno, -1, hp->xid.seqno};
  session_celem_t *e = get_selem_for_session(hash, &sid);
  hp->msgtype = ovmsg_reply_ok(SID_REQUEST);
  if (e != nullptr) {
    hp->rcode = 0;
    hp->xid.bqualno = e->id.spri;
  } else {
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00239] Cannot find IP address and sid. ipaddr=0x%x, sid=(not logged) ",
          hash);
    hp->rcode = 6;
    hp->xid.bqualno = -1;
  }
  kiv_session_io_to_kiv(k, hp);
  return 1;
}

int sid_reply_msg(header_t *hp) {
  ov_msg own(hp);
  const int i = kiv_clid_slot(hp->clid);
  if (!live_client(i) || cli[i].rhp == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00240] Internal error in sid_reply_msg. cind=%d ", i);
    return -1;
  }
  cli_t *c = &cli[i];
  const bool request = c->rhp->msgtype == HTTP_REQUEST;
  http_hdr *rq = reinterpret_cast<http_hdr *>(c->rhp + 1);
  if (hp->msgtype != ovmsg_reply_ok(SID_REQUEST)) {
    own.reset();
    if (request) {
      kivc_set_errmsg(c, _make_errmsg("%s", "[ERR-00160] SID_REQUEST error."));
      c->http_status = 500;
      send_http_error(c);
    }
    return -1;
  }
  if (hp->rcode == 6 && request) {
    session_celem_t *e = kiv_rare_of(c).selem;
    kiv_rare_set(c, &cli_rare_s::selem, nullptr);
    if (e != nullptr) delete_session_celem(e);
    rq->sid.node_kivno = -1;
  } else {
    rq->sid = session_id_t{hp->xid.nkivno, hp->xid.bqualno, hp->xid.seqno};
    if (kiv_rare_of(c).selem != nullptr) {
      kiv_rare_of(c).selem->id = rq->sid;
      kiv_rare_of(c).selem->flags = SELEM_REFERENCE;
    }
  }
  own.reset();
  if (!request) return 1;
  if (http_request_msg(c) == 0) return 0;
  // Dispatched: the request belongs to where it went now.
  c->rhp = nullptr;
  return 1;
}

int session_process(cli_t *c, header_t *rq) {
  http_hdr *h = reinterpret_cast<http_hdr *>(rq + 1);
  const ov_sockaddr_t peer = kiv_cli_remote(c);
  const uint32_t hash = ov_sockaddr_hashcode(&peer);
  session_celem_t *e = kiv_rare_of(c).selem;
  if (e == nullptr || hash == 0) {
    h->sid = session_id_t{-1, 0, 0};
    return 1;
  }
  h->sid = e->id;
  if ((e->flags & SELEM_PLACEHOLDER) == 0) return 1;
  const int owner = e->id.node_kivno;
  if (node_of(owner) != my_nodeno) {
    multinode(rq);
    return -1;
  }
  header_t *ask = ovmsg_alloc(TPROC_KIV, SID_REQUEST, 0, "sid request", OVMEM_HEADER);
  if (ask == nullptr) return -1;
  ask->rcode = static_cast<int32_t>(hash);
  ask->clid = kiv_make_clid(my_nodeno, my_kivi, c->no);
  ask->xid.nkivno = owner;
  ask->xid.seqno = e->id.seqno;
  ask->xid.bqualno = -1;
  if (kiv_session_io_to_kiv(kivi_of(owner), ask) < 0) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00238] sid_request failed because KIV is down. ");
    return -1;
  }
  return 0;
}

void kiv_session_take_cookie(cli_t *c, session_id_t sid) {
  http_hdr *h = reinterpret_cast<http_hdr *>(c->rhp + 1);
  h->sid.node_kivno = -1;
  if (sid.node_kivno < 0) return;
  const ov_sockaddr_t peer = kiv_cli_remote(c);
  const uint32_t hash = ov_sockaddr_hashcode(&peer);
  // Hash 0 would match any client's session: a cookie never gets that lookup.
  session_celem_t *e = hash != 0 ? get_selem_for_session(hash, &sid) : nullptr;
  if (e != nullptr) {
    attach(e, c);
    h->sid = e->id;
    return;
  }
  if (sid.node_kivno == my_nkivno) {
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00106] ovsessionid is not found in the cookie. idstr=(not logged) ");
    return;
  }
  h->sid = sid;
  // Another handler of this node owns it: a placeholder until the owner names the holder.
  if (hash == 0 || node_of(sid.node_kivno) != my_nodeno || sess_hdr == nullptr) return;
  if ((e = make_session_celem(hash)) == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00107] Failed to store session information, possibly due to malloc error. ");
    return;
  }
  e->id = sid;
  e->id.spri = -1;
  e->flags = SELEM_PLACEHOLDER;
  attach(e, c);
  h->sid = e->id;
}

int kiv_session_peer_msg(int k, header_t *hp) {
  switch (hp->msgtype) {
    case SESSION_MSG:
      return session_msg(k, hp, SESS_ISSUER_KIV);
    case SESSION_GET:
      return session_kiv_msg(k, hp);
    case SID_REQUEST:
      return sid_req_msg(k, hp);
    case ovmsg_reply_ok(SESSION_GET):
    case ovmsg_reply_err(SESSION_GET):
      return session_get_reply_msg(hp);
    default:
      return sid_reply_msg(hp);
  }
}
