// The registration of a connection the handler's own socket took (core/kiv_core_kivd.cpp): its
// first message says where it belongs, a server process, an engine or another handler.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "channel/kiv_channel.h"
#include "core/kiv_core_cmd.h"
#include "cqp/kiv_cqp.h"
#include "kiv_spr.h"
#include "ovconfig.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovproc.h"
#include "ovsvrtype.h"
#include "thread/kiv_thread.h"
#include "tls/kiv_tls.h"
#include "zsv/kiv_zsv.h"

namespace {

int svr_count() { return _shmc.node->svr_count; }

// Removes a slot whose registration was refused, without an answer.
void drop_slot(int s) {
  const int fd = spr[s].fd;
  kiv_cqp_withdraw(s);
  spr_drop_read_state(spr[s]);
  spr_drop_writes(spr[s]);
  spr_del(s);
  if (fd >= 0) close(fd);
}

// Another handler registers: the connection leaves the server-process table and becomes the
// peer link of that handler, which is answered 1101 on it.
void register_from_kiv(int s, header_t *hp) {
  const ov_msg own(hp);
  const int k = hp->svci.cd;
  if (k < 0 || k >= _shmc.node->kiv || k == my_kivi || k + TPROC_SLOT_KIV0 >= tproc_size) {
    kiv_refuse_kiv_index(k);
    drop_slot(s);
    return;
  }
  // Only a process that is that handler of this node may take its peer link.
  const int pid = ov_peer_pid(spr[s].fd);
  const int row_pid = _shms.tproc != nullptr ? ovshm_kiv_row(_shms, k).pid : -1;
  if (pid < 0 || pid != row_pid) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00902] A peer registering as a handler is not that handler of this node. kivi=%d, pid=%d, "
          "handler pid=%d ",
          k, pid, row_pid);
    drop_slot(s);
    return;
  }
  const int fd = spr[s].fd;
  ovev *ev = spr[s].ev;
  spr[s].ev = nullptr;
  spr_drop_read_state(spr[s]);
  init_spr_elem(s);
  const int i = k + TPROC_SLOT_KIV0;
  if (tproc[i].fd >= 0) tproc_close(i);  // a restarted peer replaces its old link
  if (tproc_add(fd, TPROC_KIV, i, ev) < 0) {
    ovev_free(ev, OVEV_FREE_FD_CLOSED);
    close(fd);
    return;
  }
  header_t *reply = _ovheader_msg_make(ovmsg_reply_ok(REGISTER), 0);
  if (reply == nullptr) {
    tproc_close(i);
    return;
  }
  reply->type = TPROC_KIV;
  tproc[i].whp = reply;
  tproc[i].wlength = 0;
  kiv_reply_to_tproc(i);
}

const char *name_of(int svri) { return svri >= 0 && svri < svr_count() ? _shmc.svr[svri].name : "unknown"; }

// The TLS state of an engine link that moves to slot t (its old slot is reset): a worker's task
// in flight follows it; the workers themselves never read the slot.
void move_tls_state(spr_t &t, const spr_t &from) {
  t.ssl_yn = from.ssl_yn;
  t.ssl = from.ssl;
  t.ssl_ind = from.ssl_ind;
  t.zsv_sct = from.zsv_sct;
  t.ssl_read_pending = from.ssl_read_pending;
  t.processing_on_worker = from.processing_on_worker;
  t.next_ev_pending = from.next_ev_pending;
  t.aworker = from.aworker;
  if (t.aworker.task != nullptr) t.aworker.task->object = &t;
}

// Empties slot `to` for a connection that registers into it. An unregistered occupant moves to
// a free slot; a registered one is closed: the newer registration wins.
void evict(int to, int from, const header_t &hp, bool cpc) {
  spr_t &o = spr[to];
  if (o.fd < 0) return;
  if (!cpc) ovlog(OVLOGGER_KIV, OVLOG_INFO, "[KIV-00643] Rescheduling server index. KIV may reconnect to server(s). ");
  if (o.svri < 0) {
    const int fd = o.fd;
    ovev *ev = cpc ? nullptr : o.ev;
    const int mark = o.cindex;
    // The occupant's read buffer moves with it to its new slot.
    ov_owned<header_t> rhp = ov_own(o.rhp);
    const int asize = o.asize, rlength = o.rlength;
    const spr_t tls = o;  // an engine link's TLS state, and a worker's task on it, move with it
    if (cpc && o.ev != nullptr) ovev_free(o.ev, OVEV_FREE_FD_CLOSED);
    o.ev = nullptr;
    o.rhp = nullptr;
    // Slot `to` keeps its descriptor until the occupant has its new slot, so it is not chosen.
    const int n = spr_add(fd, ev);
    init_spr_elem(to);
    if (n < 0) {
      if (tls.ssl != nullptr) spr_ssl_close(const_cast<spr_t *>(&tls));
      if (ev != nullptr) ovev_free(ev, OVEV_FREE_FD_CLOSED);
      close(fd);
      return;
    }
    if (!cpc) spr[n].cindex = mark;
    spr[n].rhp = rhp.release();
    spr[n].asize = asize;
    spr[n].rlength = rlength;
    move_tls_state(spr[n], tls);
    spr[n].status = tls.status;  // a link in its handshake stays out of reach of registrations
    return;
  }
  const int new_svri = hp.rcode;
  if (cpc)
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00049] Another registered server (CPC) is using the target server slot. Close the existing server to "
          "free the slot. spri=%d, status=%d, svrname={\"%s\"(%d), \"%s\"(%d)}, pid={%d, %d} ",
          to, o.status, name_of(o.svri), o.svri, name_of(new_svri), new_svri, o.pid, spr[from].pid);
  else
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00047] Another registered server is using the target server slot. Close the existing server to free "
          "the slot. spri=%d, status=%d, svrname={\"%s\"(%d), \"%s\"(%d)}, zengineid={\"%s\"(%d), \"%s\"(%d)}, "
          "pid={%d, %d}",
          to, o.status, name_of(o.svri), o.svri, name_of(new_svri), new_svri, "", o.zengineno, "", -1, o.pid,
          spr[from].pid);
  o.status = OVST_UNREGISTERED;
  spr_close(to);
}

// Moves the connection of slot `from` into the empty slot `to`: descriptor, event record, TLS
// state; the read callback follows it.
void move_slot(int from, int to) {
  spr_t &f = spr[from];
  spr_t moved = f;
  f.ev = nullptr;
  f.rhp = f.mhp = nullptr;
  init_spr_elem(from);
  init_spr_elem(to);
  spr_t &t = spr[to];
  t.fd = moved.fd;
  t.ev = moved.ev;
  move_tls_state(t, moved);
  t.cindex = moved.cindex;
  kiv_cqp_move(from, to);
  ovev_set_read(t.ev, spr_read_event_cb, reinterpret_cast<void *>(static_cast<intptr_t>(to)));
  if (t.ssl_read_pending == 1) ovev_inject_read_event(t.ev);
}

void fill_row(int s, int pid, int version) {
  spr_stat_t *st = kiv_spr_row(s);
  if (st == nullptr) return;
  st->status = version == SPR_V_CQP8 || version == SPR_V_CQP9 ? OVST_REGISTERED : OVST_READY;
  st->client_status = 1;
  st->flow_control = 0;
  st->pstime = _current_time;
  st->pid = pid;
  st->version = version;
  st->ssl_yn = spr[s].ssl_yn;
}

// What an engine's REGISTER adds to a registration.
struct EngineReg {
  bool engine = false;
  bool cqp = false;
  int threshold = 0;
  int websocket = 0;
  int zengineno = -1;
  const char *id = nullptr;
  const char *name = nullptr;
};

// A CQP back end's REGISTER: a slot of the ZSV server its payload named (written into rcode and
// svci.cd); no engine id, its route stands for it. false when the connection was dropped.
bool cloud_registration(int t, const ov_msg &own, EngineReg &e) {
  spr_t &p = spr[t];
  header_t *hp = own.get();
  p.cindex = -1;
  if (get_zsv_svri_spri(t, hp, -1, 0) < 0) {
    drop_slot(t);
    return false;
  }
  e.cqp = true;
  const dy_rpinfo_t *r = kiv_cqp_route(t);
  ov_sockaddr_t peer;
  const bool known = ov_sockaddr_getpeername(&peer, p.fd) >= 0 && ov_sockaddr_resolve_addrstr(&peer) != nullptr;
  ovlog(OVLOGGER_KIV, OVLOG_INFO,
        "[KIV-00289] ZSV server registered. V=%d, svr=%s, svri=%d, spri=%d, tid=%d%s, zengineno=%d, zengineid=%s, "
        "remote ip=%s, websocket_connection=%d ",
        p.version, name_of(hp->rcode), hp->rcode, hp->svci.cd, hp->etc, p.ssl_yn ? "(SSL)" : "", -1,
        r != nullptr ? r->routingid : "", known ? peer.addrstr : "", 0);
  return true;
}

// What a registered CQP link shows in its statistics row, and when its first ping is due.
void cloud_row(int s) {
  const dy_rpinfo_t *r = kiv_cqp_route(s);
  if (r == nullptr) return;
  if (spr_stat_t *st = kiv_spr_row(s); st != nullptr) {
    snprintf(st->zengineid, sizeof st->zengineid, "%.127s", r->routingid);
    snprintf(st->zenginenm, sizeof st->zenginenm, "%.127s", r->rpinfo->path_prefix);
  }
  if (r->pingchktime > 0) {
    const time_t due = _current_time + r->pingchktime;
    if (_spr_expire_time == 0 || due < _spr_expire_time) _spr_expire_time = due;
    kiv_fold_timeout(r->pingchktime);
  }
}

// An engine's REGISTER: its engine id and name, then the server and slot it takes (written into
// rcode and svci.cd). false when the connection was dropped (or became a channel, which then
// has the message).
bool engine_registration(int t, ov_msg &own, EngineReg &e) {
  spr_t &p = spr[t];
  if (p.version == SPR_V_CQP8 || p.version == SPR_V_CQP9) return cloud_registration(t, own, e);
  header_t *hp = own.get();
  if ((hp->svci.flags & 0x80000) != 0) {
    // The channel takes over the descriptor only; what the link had read or queued goes here.
    spr_drop_read_state(p);
    spr_drop_writes(p);
    _register_from_admin_channel(t, own.release());
    return false;
  }
  e.engine = true;
  const int nk = hp->xid.nkivno;
  e.threshold = nk >= 1 ? nk : nk == -1 ? 0 : -1;
  e.websocket = hp->xid.bqualno == 1 ? 1 : 0;
  p.cindex = -1;
  e.id = get_zengineid(p.version, hp, &e.zengineno, p.fd);
  e.name = get_zenginename(p.version, hp, e.zengineno);
  if (get_zsv_svri_spri(t, hp, e.zengineno, e.websocket) < 0) {
    drop_slot(t);
    return false;
  }
  ov_sockaddr_t peer;
  const bool known = ov_sockaddr_getpeername(&peer, p.fd) >= 0 && ov_sockaddr_resolve_addrstr(&peer) != nullptr;
  ovlog(OVLOGGER_KIV, OVLOG_INFO,
        "[KIV-00289] ZSV server registered. V=%d, svr=%s, svri=%d, spri=%d, tid=%d%s, zengineno=%d, zengineid=%s, "
        "remote ip=%s, websocket_connection=%d ",
        p.version, name_of(hp->rcode), hp->rcode, hp->svci.cd, hp->etc, p.ssl_yn ? "(SSL)" : "", e.zengineno,
        e.id != nullptr ? e.id : "(null)", known ? peer.addrstr : "", e.websocket);
  return true;
}

void engine_row(int s, int i, const EngineReg &e, const header_t *hp) {
  spr_stat_t *st = kiv_spr_row(s);
  if (e.id == nullptr || e.zengineno < 0) return;
  if (st != nullptr) {
    snprintf(st->zengineid, sizeof st->zengineid, "%s", e.id);
    snprintf(st->zenginenm, sizeof st->zenginenm, "%s", e.name != nullptr ? e.name : "");
  }
  const int r = update_zsv_stat_in(i, e.zengineno, e.id, e.name, hp->seqno > 0 ? hp->seqno : 0, s);
  if (r >= 0) spr[s].zsvno = r;
}

// REGISTER from a server process or an engine.
void register_from_svr(int t, header_t *hp) {
  ov_msg own(hp);
  EngineReg e;
  if ((spr[t].cindex == SPR_CINDEX_ENGINE_PORT || hp->type == TPROC_ZSV) && !engine_registration(t, own, e)) return;
  const int i = hp->rcode;
  const int s = hp->svci.cd;
  if (i < 0 || i >= svr_count()) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00043] Invalid server index in the REGISTER message. svri=%d, svr_count=%d ",
          i, svr_count());
    drop_slot(t);
    return;
  }
  const svr_info_t &si = _shmc.svr[i];
  if (s < si.starti || s > si.endi || s >= spr_size) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00044] Invalid spr index in the REGISTER message. spri=%d, svr spri_start=%d, svr spri_end=%d ", s,
          si.starti, si.endi);
    drop_slot(t);
    return;
  }
  const int flags = hp->svci.flags & ~0x2;
  // The pid that counts is the kernel's, never the claim: it is the one signalled later. An
  // engine on a TCP link has none the kernel can name; its claim only identifies it again.
  int pid = ov_peer_pid(spr[t].fd);
  if (pid < 0 && e.engine) pid = hp->etc;
  const int version = spr[t].version;
  if (s != t) {
    evict(s, t, *hp, false);
    move_slot(t, s);
  }
  spr_t &p = spr[s];
  p.svri = i;
  p.version = version;
  p.svrtype = svr[i].svrtype;
  p.pid = pid;
  p.threshold = e.threshold;
  p.websocket_conn = e.websocket;
  p.zengineno = e.zengineno;
  p.svc_flags = flags;
  svr_t &v = svr[i];
  if (v.status == OVST_NOT_READY || v.status == OVST_REBOOT_WAIT) {
    // A CQP link is a control link until its answer is out; the server waits with it.
    v.status = e.cqp ? OVST_REGISTERED : OVST_READY;
    if (_shms_svr != nullptr) _shms_svr[i].status = v.status;
  }
  constexpr int exact = 0x800000 | 0x1000000;
  v.flags = ((v.flags | flags) & ~exact) | (flags & exact);
  if (p.svrtype == SVRTYPE_ZSV && e.zengineno != -1 && zsv_join_group(i, s, e.zengineno, e.threshold) < 0) {
    p.zengineno = -1;  // not counted in the engine's statistics yet
    drop_slot(s);
    return;
  }
  p.status = OVST_REGISTERED;
  if (s > _maxspri) _maxspri = s;
  if (si.keep_alive_timeout > 0) kiv_fold_timeout(si.keep_alive_timeout);
  fill_row(s, pid, version);
  if (e.engine) engine_row(s, i, e, hp);
  header_t *reply = nullptr;
  if (e.cqp) {
    cloud_row(s);
    kiv_cqp_answer_frame(hp, version);
    reply = own.release();
  } else if (version == SPR_V_OZP2) {
    // The engine's answer is built in its own REGISTER and written from behind the header.
    reply = make_ozpv2_regres_msg(own.release(), 0);
  } else {
    reply = spr_make_register_reply(i, s, hp->svci.flags);
  }
  if (reply == nullptr) return;
  p.whp = reply;
  p.wlength = version != SPR_V_NATIVE ? OVMSG_HDR_SIZE : 0;
  reply_to_server(s);
}

// REGISTER_CPC: a further connection of a process goes to the slot its server reserves for it.
void register_cpc(int t, header_t *hp) {
  const int i = hp->rcode;
  const int target = i >= 0 && i < svr_count() ? spr_cpc_target(i, hp->svci.cd, hp->svci.flags) : -1;
  if (target < 0) {
    hp->msgtype = ovmsg_reply_err(REGISTER_CPC);
    ready_for_send_to_svr(t, hp, -1);
    return;
  }
  const int pid = ov_peer_pid(spr[t].fd);
  if (target != t) {
    evict(target, t, *hp, true);
    move_slot(t, target);
  }
  fill_row(target, pid, SPR_V_NATIVE);
  if (target > _maxspri) _maxspri = target;
  spr_t &p = spr[target];
  p.version = SPR_V_NATIVE;
  p.pid = pid;
  p.svri = i;
  p.svrtype = svr[i].svrtype;
  p.status = OVST_READY;
  hp->msgtype = ovmsg_reply_ok(REGISTER_CPC);
  hp->rcode = target;
  hp->clid = spr_clid(target);
  hp->svci.len = 0;
  p.whp = hp;
  p.wlength = 0;
  reply_to_server(target);
}

// A first message that is not a registration: refused, the slot stays unregistered.
void refuse_unregistered(int s, header_t *hp) {
  spr_t &p = spr[s];
  ov_msg own(hp);
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00033] The first message from server is not REGISTER. Sending error reply. msgtype=%d ",
        hp->msgtype);
  if (p.whp != nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_FATAL,
          "[KIV-00032] The first message from server is not REGISTER. A pending message to the server already exists. "
          "pending msgtype=%d ",
          p.whp->msgtype);
    spr_drop_writes(p);
  }
  if (p.version == SPR_V_OZP2) {
    p.whp = make_ozpv2_regres_msg(own.release(), OVRC_UNHANDLED_MSG);
    p.wlength = OVMSG_HDR_SIZE;
    reply_to_server(s);
    return;
  }
  header_t *no = _ovheader_msg_make(ovmsg_reply_err(REGISTER), OVRC_UNHANDLED_MSG);
  if (no == nullptr) return;
  p.whp = no;
  p.wlength = 0;
  reply_to_server(s);
}

void read_error(int s) {
  ovlog_errno(OVLOGGER_KIV, OVLOG_WARN,
              "[KIV-00031] Error while reading from server. Closing connection. spri=%d, status=%d, type=%s ", s,
              spr[s].status, st_str(spr[s].svrtype));
}

}  // namespace

header_t *spr_make_register_reply(int svri, int s, int flags) {
  header_t *r = _ovheader_msg_make(ovmsg_reply_ok(REGISTER), svri);
  if (r == nullptr) return nullptr;
  r->clid = spr_clid(s);
  r->svci.cd = s;
  r->svci.flags = flags & SPR_REPLY_FLAG_MASK;
  return r;
}

int spr_cpc_target(int svri, int base, int c) {
  const svr_info_t &si = _shmc.svr[svri];
  if (si.svrcpc <= 1 || si.cpc_starti < 0 || c < 1 || c >= si.svrcpc || base < si.starti || base > si.endi) return -1;
  const int block = si.svrcpc_type == 1 ? 2 * si.svrcpc : si.svrcpc;
  const int target = si.cpc_starti + c + block * (base - si.starti);
  return target >= cpc_starti && cpc_starti >= 0 && target < spr_size ? target : -1;
}

void spr_read_event_cb(ovev *ev, void *arg) {
  const int s = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  if (get_on_clear_event(ev)) return;
  spr_t &p = spr[s];
  if (p.processing_on_worker) {
    ovev_clear_read(ev);
    if (get_err_event(ev)) {
      ovev_clear_all(ev);
      p.next_ev_pending |= 1;
    }
    return;
  }
  p.next_ev_pending = 0;
  p.ssl_read_pending = 0;
  p.litime = _current_time;
  if (get_err_event(ev)) {
    read_error(s);
    spr_close(s);
    return;
  }
  const int r = read_svrmsg_async(s);
  if (r == SPR_RD_WAIT || r == SPR_RD_DROPPED) return;
  if (r == SPR_RD_CLOSED || r == SPR_RD_ERROR) {
    if (r == SPR_RD_ERROR) read_error(s);
    spr_close(s);
    return;
  }
  ov_msg hp(p.mhp);
  p.mhp = nullptr;
  kiv_msg_from_peer(hp.get());
  if (p.svri >= 0) {
    // A slot closed while its message was read takes nothing more.
    if (p.ev == nullptr) return;
    process_spr_msg(s, hp.release());
    return;
  }
  if (hp->msgtype == REGISTER_CPC) {
    register_cpc(s, hp.release());
  } else if (hp->msgtype == REGISTER && hp->type == TPROC_KIV) {
    register_from_kiv(s, hp.release());
  } else if (hp->msgtype == REGISTER) {
    register_from_svr(s, hp.release());
  } else {
    refuse_unregistered(s, hp.release());
  }
}
