// The manager's side of registration and of the messages that follow a process through its
// life: the orderly leave, ready notices and relays, on-demand starts and stops of server
// processes, and the ordered shutdown of part or all of the node that DOWN asks for.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "mox.h"
#include "mox_cloud.h"
#include "mox_log.h"
#include "mox_node.h"
#include "mox_svc.h"
#include "ovconfig.h"
#include "ovsvrtype.h"
#include "ovlog.h"
#include "ovcfg_lookup.h"
#include "ovmem.h"
#include "ovproc.h"
#include "ovshm.h"

// booti, downi and saved_downi are indexes into tproc, with -1 for none. The peer behind an index
// can go away while the index stays, so it is tested with valid_slot before the slot is used.
int booti = -1;
int downi = -1;
int vflag = 0;
// Phase of a whole-node shutdown: 0 none, 1 servers told to stop, 2 the PYL as well, 3 the KIVs as
// well, 4 finished. Any value but 0 refuses every REGISTER except that of a DOWN tool and blocks
// on-demand starts and stops.
int orvane_down_start = 0;
// Slot that gets the progress reports of the current stop. It is kept apart from downi, the
// registered DOWN tool, because down_request_msg sets it to whichever peer sent the request.
int saved_downi = -1;
// Number of processes told to stop politely that have not left yet. Unless forced,
// start_down_phase2 does not move on while it is above 0.
int down_wait_count = 0;
int down_flag = 0;
int mox_exit_sw = 0;

namespace {

// Wait for a polite stop when no graceful shutdown with a positive timeout has been asked for.
constexpr int DOWN_WAIT_SECONDS = 15;

// Scopes of DOWN in svci.flags.
enum {
  DOWN_NODE = 0,
  DOWN_SVR = 1,
  DOWN_SVR_ALL = 2,
  DOWN_SVG = 3,
  DOWN_ALL_SVR = 4,
  DOWN_PROCESS = 7,
  DOWN_GRACEFUL = 8,
};

// The bounds test comes first, so an index taken from a message or a saved variable can be passed
// in unchecked, -1 included.
bool valid_slot(int i) { return i >= 0 && i < tproc_size && tproc[i].fd >= 0; }

header_t *new_reply(int msgtype, int rcode) {
  header_t *hp = _ovheader_msg_make(msgtype, rcode);
  if (hp == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00009] malloc failed. size=%d procmsg.c:520", OVMSG_HDR_SIZE);
    return nullptr;
  }
  hp->type = TPROC_MOX;
  return hp;
}

// Takes ownership of hp: it is queued on the peer, or freed here if the slot is no longer
// connected. Null is accepted, so the result of new_reply can be passed straight in.
void send_reply(int i, header_t *hp) {
  if (hp == nullptr) return;
  if (!valid_slot(i)) {
    OVMEM_FREE(hp);
    return;
  }
  ready_for_send_to_tproc(&tproc[i], hp);
}

// One 1108 to the DOWN requester.
void tell_requester(int rcode, const char *name, int cd, int flags) {
  // With no requester the report is dropped and the stop itself goes on, as when verbose_boot_gone
  // starts a shutdown with saved_downi at -1.
  if (!valid_slot(saved_downi)) return;
  header_t *hp = new_reply(ovmsg_reply_ok(DOWN), rcode);
  if (hp == nullptr) return;
  if (name != nullptr) std::strncpy(hp->svci.name, name, sizeof hp->svci.name - 1);
  hp->svci.cd = cd;
  hp->svci.flags = flags;
  send_reply(saved_downi, hp);
}

void tell_requester_err(int rcode) {
  if (!valid_slot(saved_downi)) return;
  send_reply(saved_downi, new_reply(ovmsg_reply_err(DOWN), rcode));
}

// The name a 1108 carries for a stopped process.
const char *down_name(int i) {
  switch (tproc[i].type) {
    case TPROC_PYL: return "PYL";
    case TPROC_KIV: return "KIV";
    case TPROC_SVR: {
      const int s = tpx[i].svri;
      if (_shmc.svr != nullptr && s >= 0 && s < mox_svr_count) return _shmc.svr[s].name;
      return nullptr;
    }
    default: return nullptr;
  }
}

// Returns -1 in every case, so an entry point can log, answer and fail in one return statement. It
// does not undo table entries; the caller must remove its own first.
int refuse(int i, header_t *hp, int code) {
  ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00013] Error while processing REGISTER. type=%d, err_no=%d ", hp->type, code);
  send_reply(i, new_reply(ovmsg_reply_err(REGISTER), code));
  return -1;
}

// Stops the registered processes of server svri, at most limit of them, where 0 means no limit.
// With processes in slots 5, 6, 8 and 9 and a limit of 2, slots 9 and 8 are told and the loop ends
// at slot 6.
void tell_servers_of(int svri, int immediate, int limit) {
  // From the last slot down to the first, as the processes of a server are stopped.
  int told = 0;
  for (int i = mox_tproc_maxi; i >= 0; --i) {
    // Peers already waiting to leave are not in the registered state, so a second DOWN neither
    // tells them again nor uses up the limit on them.
    if (!valid_slot(i) || tproc[i].type != TPROC_SVR || tproc[i].status != MOX_TPROC_REGISTERED) continue;
    if (tpx[i].svri != svri) continue;
    if (limit > 0 && told >= limit) break;
    const int spri = tpx[i].index;
    send_downmsg_to_tproc(i, immediate);
    // A killed process sends no UNREGISTER, so its registry entry is removed here. The tproci
    // comparison keeps an entry that belongs to another peer from being deleted.
    if (immediate && spri >= 0 && spri < mox_spr_count && mox_spr[spri].tproci == i) spr_del(spri);
    told++;
  }
}

}  // namespace

tproc_t *mox_down_requester() { return valid_slot(saved_downi) ? &tproc[saved_downi] : nullptr; }

int init_down_state() {
  orvane_down_start = 0;
  down_wait_count = 0;
  saved_downi = -1;
  down_flag = 0;
  mox_exit_sw = 0;
  booti = downi = -1;
  vflag = 0;
  return 1;
}

namespace {

// What a registration hands back in the 1101 reply.
struct reg_reply_t {
  // ready_kivs for a PYL and ready_sprs for a KIV, with flags set to 1 when that count is above 0.
  // Other kinds leave both at 0.
  int rcode = 0;
  int flags = 0;
  int slot = 0;
  int svri = -1;
  int seqno = 0;
};

// One entry point per process kind: enters peer i (pid from the kernel) in the kind's registry and
// its peer slot; 1, or the refusal (already answered 2101).
using register_fn = int (*)(int i, header_t *hp, int pid, reg_reply_t &r);

// Enters the kind's registry first and the peer slot second. If the second step fails, the first
// is undone before the refusal, so the registry never keeps an entry for a refused peer. The KIV,
// server and ADM entry points follow the same pattern.
int register_pyl(int i, header_t *hp, int pid, reg_reply_t &r) {
  if (pyl_add(i) < 0) return refuse(i, hp, OVRC_ALREADY_REGISTERED);
  if (tproc_add(tproc[i].fd, TPROC_PYL, 1, pid, -1) < 0) {
    pyl_del();
    return refuse(i, hp, OVRC_NO_FREE_SLOT);
  }
  r.slot = 1;
  r.rcode = ready_kivs;
  r.flags = ready_kivs > 0 ? 1 : 0;
  if (_shms.tproc != nullptr) {
    _shms.tproc[OVSHM_ROW_PYL].pid = pid;
    _shms.tproc[OVSHM_ROW_PYL].pstime = mox_now;
  }
  return 1;
}

int register_kiv(int i, header_t *hp, int pid, reg_reply_t &r) {
  const int k = kiv_add(i);
  if (k < 0) return refuse(i, hp, OVRC_NO_KIV_SLOT);
  if (tproc_add(tproc[i].fd, TPROC_KIV, k, pid, -1) < 0) {
    kiv_del(k);
    return refuse(i, hp, OVRC_NO_FREE_SLOT);
  }
  r.slot = k;
  r.rcode = ready_sprs;
  r.flags = ready_sprs > 0 ? 1 : 0;
  // Gives a value from 0 to 65534.
  r.seqno = static_cast<int>(random() % 65535);
  if (_shms.tproc != nullptr) {
    ovshm_kiv_row(_shms, k).pid = pid;
    ovshm_kiv_row(_shms, k).pstime = mox_now;
  }
  return 1;
}

int register_svr(int i, header_t *hp, int pid, reg_reply_t &r) {
  // The name field may fill all 16 bytes without a terminator, so it is copied into 17 bytes and
  // closed by hand.
  char name[17];
  std::memcpy(name, hp->svci.name, 16);
  name[16] = '\0';
  const int spri = spr_add(i, name, &r.svri, hp->rcode);
  // -1 has its own meaning, all slots taken, and must be tested before the general negative case,
  // which is answered as an unknown server.
  if (spri == -1) return refuse(i, hp, OVRC_SVR_SLOTS_TAKEN);
  if (spri < 0) return refuse(i, hp, OVRC_NO_SUCH_SVR);
  if (tproc_add(tproc[i].fd, TPROC_SVR, spri, pid, r.svri) < 0) {
    spr_del(spri);
    return refuse(i, hp, OVRC_NO_FREE_SLOT);
  }
  r.slot = spri;
  make_svc_ready(r.svri);
  svr_info_t &s = _shmc.svr[r.svri];
  // A status of 1 is kept whatever the message says. Any other status becomes 4 when etc is
  // positive and 1 otherwise.
  if (s.status != 1) s.status = hp->etc > 0 ? 4 : 1;
  // Takes back the place reserved by auto_sprboot_request_msg. If that call raised ascount from 0
  // to 1 and added one to curproc, both are lowered by one here. Processes that register with no
  // start pending skip this.
  if (mox_svr[r.svri].ascount > 0) {
    mox_svr[r.svri].ascount--;
    if (s.curproc > 0) s.curproc--;
  }
  return 1;
}

int register_adm(int i, header_t *hp, int pid, reg_reply_t &r) {
  const int a = adm_add(i, hp);
  if (a == -1) return refuse(i, hp, OVRC_ADM_KIND_REGISTERED);
  if (a < 0) return refuse(i, hp, OVRC_ADM_TABLE_FULL);
  if (tproc_add(tproc[i].fd, TPROC_ADM, a, pid, -1) < 0) {
    adm_del(a);
    return refuse(i, hp, OVRC_NO_FREE_SLOT);
  }
  r.slot = a;
  return 1;
}

int register_boot(int i, header_t *hp, int pid, reg_reply_t &) {
  // The first boot tool keeps its place and a second one is refused. A leftover index whose
  // connection has closed does not block a newcomer.
  if (valid_slot(booti)) return refuse(i, hp, OVRC_ALREADY_REGISTERED);
  if (tproc_add(tproc[i].fd, TPROC_BOOT, 0, pid, -1) < 0) return refuse(i, hp, OVRC_NO_FREE_SLOT);
  booti = i;
  // A non-zero value makes verbose_boot_gone shut the node down when this tool goes away.
  vflag = hp->svci.flags;
  return 1;
}

// Unlike the boot tool, a new DOWN tool replaces the old one, which is sent an error and closed.
int register_down(int i, header_t *hp, int pid, reg_reply_t &) {
  if (valid_slot(downi) && downi != i) {
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[MOX-00012] Received another REGISTER from halst. Unregister the previously registered halst. tproc=%s, downi=%d ",
          mox_tproc_name(downi), downi);
    const int old = downi;
    header_t *rp = new_reply(ovmsg_reply_err(DOWN), OVRC_DOWN_REPLACED);
    // Best effort: the old tool is closed right after.
    if (rp != nullptr) ready_for_send_to_tproc(&tproc[old], rp);
    tproc[old].status = MOX_TPROC_UNREGISTERED;
    // Reports of a stop already in progress go on to the new tool.
    if (saved_downi == old) saved_downi = i;
    downi = -1;
    // Checked again because the slot may have gone since the send above.
    if (valid_slot(old)) tproc_close(old);
  }
  if (tproc_add(tproc[i].fd, TPROC_DOWN, 0, pid, -1) < 0) return refuse(i, hp, OVRC_NO_FREE_SLOT);
  downi = i;
  return 1;
}

// Entry points by process kind; a kind without one may not register with the manager.
const register_fn REGISTER_ENTRY[TPROC_COUNT] = {
    nullptr,        // TPROC_MOX
    register_pyl,   // TPROC_PYL
    register_kiv,   // TPROC_KIV
    nullptr,        // TPROC_ZSV
    register_svr,   // TPROC_SVR
    register_adm,   // TPROC_ADM
    register_boot,  // TPROC_BOOT
    register_down,  // TPROC_DOWN
    nullptr,        // TPROC_CFL
    nullptr,        // TPROC_GST
    nullptr,        // TPROC_RAC
    nullptr,        // TPROC_MKPW
    nullptr,        // TPROC_UNCFL
    nullptr,        // TPROC_UNKNOWN
};

// The kind comes from the message, so it is range-checked before it indexes the table. Null covers
// both an unknown kind and one that may not register.
register_fn register_entry(int kind) { return kind >= 0 && kind < TPROC_COUNT ? REGISTER_ENTRY[kind] : nullptr; }

}  // namespace

// Checks that the peer may register, lets the entry point for its kind fill in the tables and r,
// then answers with r and the shared memory keys the process needs. Returns 1, or -1 when the peer
// was not registered or no reply could be made.
int register_msg(int i, header_t *hp) {
  if (!valid_slot(i)) return -1;
  const int kind = hp->type;
  // A DOWN tool is still let in during a shutdown, so that it can take over the reports or ask
  // again.
  if (orvane_down_start != 0 && kind != TPROC_DOWN) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00011] Received REGISTER while shutting down. tproc=%s, type=%d ",
          (kind >= 0 && kind < TPROC_COUNT) ? _ovtproc_name[kind] : "UNKNOWN", kind);
    send_reply(i, new_reply(ovmsg_reply_err(REGISTER), OVRC_SHUTTING_DOWN));
    return -1;
  }
  if (tproc[i].type != -1) {
    // A second REGISTER on a connection already registered would enter it in two registries.
    return refuse(i, hp, OVRC_BAD_TPROC);
  }

  // The manager signals registered processes; it takes the pid from the kernel, not the claim.
  const int pid = ov_peer_pid(tproc[i].fd);
  if (pid != hp->svci.cd)
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[MOX-00158] REGISTER claims a process id that is not the peer's. Using the peer's. claimed=%d, peer=%d ",
          hp->svci.cd, pid);

  const register_fn enter = register_entry(kind);
  if (enter == nullptr) return refuse(i, hp, OVRC_BAD_TPROC);
  reg_reply_t r;
  if (enter(i, hp, pid, r) < 0) return -1;

  header_t *rp = new_reply(ovmsg_reply_ok(REGISTER), r.rcode);
  if (rp == nullptr) return -1;
  const node_info_t *n = _shmc.node;
  rp->svci.flags = r.flags;
  rp->svci.cd = r.slot;
  rp->clid = kind == TPROC_SVR ? r.svri : -1;
  // Without a node table the two keys and the size go out as 0.
  rp->etc = n != nullptr ? n->shmkey : 0;
  rp->clen = n != nullptr ? n->shmkey2 : 0;
  rp->txclii = n != nullptr ? n->shmsize : 0;
  rp->xid.seqno = r.seqno;
  send_reply(i, rp);
  // A new listener gets every access log again to pass to the handlers' access-log threads.
  if (kind == TPROC_PYL && _shmc.kiv_thread != nullptr && _shmc.kiv_thread[0].accesslog_thread > 0) notify_htlog();
  return 1;
}

// Answers the leave and releases the peer's table entry. What follows depends on whether the peer
// was told to stop or leaves on its own.
int unregister_msg(int i, header_t *hp) {
  if (!valid_slot(i)) return -1;
  header_t *rp = new_reply(ovmsg_reply_ok(UNREGISTER), 0);
  if (rp != nullptr) {
    rp->svci.flags = hp->svci.flags;
    send_reply(i, rp);
  }
  tproc_t &c = tproc[i];
  mox_tpx_t &x = tpx[i];
  tproc_release_entry(i);
  // The peer was being waited for: the requester hears its type, name, server index and process
  // index, and the peer then leaves the wait. Otherwise the slot is only marked, with the flags it
  // sent.
  if (c.status == MOX_TPROC_DOWN_WAIT) {
    tell_requester(c.type, down_name(i), c.type == TPROC_SVR ? x.svri : 0, x.index);
    down_wait_leave(c);
  } else {
    c.status = MOX_TPROC_UNREGISTERED;
    x.flags = hp->svci.flags;
  }
  return 1;
}

// Starts one more process of a server on demand. Returns -1 for a bad index and 0 when no start is
// due, which is not an error.
int auto_sprboot_request_msg(header_t *hp) {
  const int svri = hp->rcode;
  if (_shmc.svr == nullptr || svri < 0 || svri >= mox_svr_count) return -1;
  svr_info_t &s = _shmc.svr[svri];
  if (s.svrtype == SVRTYPE_ZSV || orvane_down_start != 0) return 0;
  // With maxproc 3, a curproc of 2 passes and 3 does not. A maxproc of 0 still allows one process:
  // 0 of 0 passes, and once curproc is 1 further requests stop here.
  if (s.curproc >= s.maxproc && !(s.curproc == 0 && s.maxproc == 0)) return 0;
  // Counted before the process exists, so requests arriving before it registers already see the
  // place as taken. register_svr lowers curproc and ascount again.
  s.curproc++;
  s.assprcount++;
  mox_svr[svri].ascount++;
  mox_svr[svri].astime = mox_now;
  return restart_tproc(TPROC_SVR, svri, nullptr, 0, MOX_FLAG_RESTART_ON_LEAVE);
}

// Stops a process of a server on demand, but never takes the server to fewer than minproc and acts
// only while assprcount shows on-demand starts.
int auto_sprdown_request_msg(header_t *hp) {
  const int svri = hp->rcode;
  if (_shmc.svr == nullptr || svri < 0 || svri >= mox_svr_count) return -1;
  svr_info_t &s = _shmc.svr[svri];
  if (s.minproc >= s.curproc) {
    ovlog_trace("min for svr (%s) is reached: not error", s.name);
    return 0;
  }
  if (s.assprcount <= 0) return 0;
  const int i = get_tproci_by_spri(hp->svci.cd);
  if (i < 0) {
    ovlog_trace("spr (%s) was already down for auto sprdown", s.name);
    return 0;
  }
  if (orvane_down_start != 0) return 0;
  // With a maxproc above 0 only the named process is told to stop. With 0 the whole server would
  // go, so the KIVs are asked first.
  if (s.maxproc != 0) return send_to_tproc_nodata(&tproc[i], DOWN, 0, 0, 0);
  return svrdown_prepare(svri);
}

// First half of a two-step stop: every connected KIV is asked whether server svri may go, and
// akivcnt holds the number of answers due. svrdown_prepare_reply does the second half.
int svrdown_prepare(int svri) {
  if (svri < 0 || svri >= mox_svr_count) return -1;
  svr_t &r = mox_svr[svri];
  // A round is still open; starting another would mix its answers with the new ones.
  if (r.akivcnt > 0) return 0;
  int sent = 0;
  for (int k = 0; k < mox_kiv_count; ++k) {
    const int i = mox_kiv[k].tproci;
    if (!valid_slot(i)) continue;
    send_to_tproc_nodata(&tproc[i], SVRDOWN_PREPARE, svri, 0, 0);
    sent++;
  }
  r.akivcnt = sent;
  r.notready = 0;
  return 1;
}

// Collects the answers and acts on the last one. With three KIVs asked and answers of ok, error,
// ok, akivcnt goes 3, 2, 1, 0 and notready ends at 1, so all KIVs get a cancel and no server
// process is stopped.
int svrdown_prepare_reply(header_t *hp) {
  const int svri = hp->rcode;
  if (svri < 0 || svri >= mox_svr_count) return -1;
  svr_t &r = mox_svr[svri];
  // An answer outside an open round is ignored, which keeps the count from going below 0.
  if (r.akivcnt <= 0) return 0;
  r.akivcnt--;
  if (hp->msgtype == ovmsg_reply_err(SVRDOWN_PREPARE)) r.notready++;
  if (r.akivcnt > 0) return 1;
  if (r.notready > 0) {
    for (int k = 0; k < mox_kiv_count; ++k)
      if (valid_slot(mox_kiv[k].tproci)) send_to_tproc_nodata(&tproc[mox_kiv[k].tproci], AUTO_SPRDOWN_CANCEL, svri, 0, 0);
  } else {
    for (int i = 0; i <= mox_tproc_maxi; ++i)
      if (valid_slot(i) && tproc[i].type == TPROC_SVR && tproc[i].status == MOX_TPROC_REGISTERED && tpx[i].svri == svri)
        send_to_tproc_nodata(&tproc[i], DOWN, 0, 0, 0);
  }
  r.akivcnt = 0;
  r.notready = 0;
  return 1;
}

int kiv_register_notify_msg(header_t *hp) {
  for (int i = 0; i <= mox_tproc_maxi; ++i)
    if (valid_slot(i) && tproc[i].type == TPROC_SVR && tproc[i].status == MOX_TPROC_REGISTERED)
      send_to_tproc_nodata(&tproc[i], KIV_REGISTER_NOTIFY, 0, hp->svci.cd, 0);
  return 1;
}

int kiv_ready_msg(int i, header_t *) {
  if (!valid_slot(i) || tproc[i].type != TPROC_KIV) return -1;
  // The KIV's index is taken from the peer slot, not from the message, so a peer can only report
  // itself ready.
  const int k = tpx[i].index;
  if (k < 0 || k >= mox_kiv_count) return -1;
  mox_kiv[k].nkiv_reg_safe = 1;
  if (mox_kiv[k].tproci != i) ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00010] Internal error. kiv_ready. ");
  node_kiv_ready(k);
  return 1;
}

int pyl_register_notify_msg(int, header_t *) { return notify_kiv(PYL_REGISTER_NOTIFY); }

int sprreboot_request_msg(int, header_t *) { return 1; }

int accesslogfile_open_reply_msg(int, header_t *) { return 1; }

int send_urgent_msg_to_console() { return 1; }

// Stops one peer in one of three ways: a signal for an ADM, a queued DOWN that is then waited for,
// or SIGKILL when immediate is set or the DOWN could not be queued. Returns -1 only for a slot
// that is not connected.
int send_downmsg_to_tproc(int i, int immediate) {
  if (!valid_slot(i)) return -1;
  tproc_t &c = tproc[i];
  mox_tpx_t &x = tpx[i];
  // An ADM is never counted in down_wait_count, so it cannot hold up a shutdown.
  if (c.type == TPROC_ADM) {
    c.status = MOX_TPROC_UNREGISTERED;
    // The test for a positive pid matters: kill with 0 signals the manager's own process group,
    // and with -1 every process it may signal.
    if (x.pid > 0) kill(x.pid, SIGUSR2);
    return 1;
  }
  bool queued = false;
  if (!immediate) queued = send_to_tproc_nodata(&c, DOWN, 0, 0, 0) >= 0 && valid_slot(i);
  if (!queued) {
    if (x.pid > 0) kill(x.pid, SIGKILL);
    c.status = MOX_TPROC_UNREGISTERED;
    // The killed process will send no UNREGISTER, so the requester is told now rather than in
    // unregister_msg.
    tell_requester(c.type, (c.type == TPROC_PYL || c.type == TPROC_KIV) ? down_name(i) : nullptr, 0,
                   c.type == TPROC_PYL ? 0 : x.index);
    return 1;
  }
  c.status = MOX_TPROC_DOWN_WAIT;
  down_wait_count++;
  const system_info_t *sys = _shmc.sysinfo;
  // With graceful_down at 1 and a timeout of 60 the deadline is mox_now + 60. With the timeout at
  // 0 it is mox_now + 15.
  const int wait = (sys != nullptr && sys->graceful_down == 1 && sys->graceful_timeout > 0) ? sys->graceful_timeout
                                                                                            : DOWN_WAIT_SECONDS;
  c.etime = mox_now + wait;
  return 1;
}

// Moves a stop on once nobody is waited for: after the servers the PYL, then the KIVs, then the
// manager's own exit. With force set it runs through all remaining phases in one call.
int start_down_phase2(int force) {
  if (!force && down_wait_count > 0) return 0;
  switch (orvane_down_start) {
    case 0:
      // No whole-node shutdown is running, so a partial stop has just ended. An rcode of -1 tells
      // the requester that no more reports follow.
      tell_requester(-1, nullptr, 0, 0);
      return 1;
    case 1:
      // The phase is raised before the DOWN goes out, so the next call resumes at the following
      // step. If nothing has to be waited for, the code falls through to that step at once.
      orvane_down_start = 2;
      if (valid_slot(mox_pyl.tproci)) send_downmsg_to_tproc(mox_pyl.tproci, force);
      if (!force && down_wait_count > 0) return 1;
      [[fallthrough]];
    case 2:
      orvane_down_start = 3;
      for (int k = 0; k < mox_kiv_count; ++k)
        if (valid_slot(mox_kiv[k].tproci)) send_downmsg_to_tproc(mox_kiv[k].tproci, force);
      if (!force && down_wait_count > 0) return 1;
      [[fallthrough]];
    case 3:
      orvane_down_start = 4;
      tell_requester(0, nullptr, 0, 0);
      tell_requester(-1, nullptr, 0, 0);
      mox_exit_sw = 1;
      return 1;
    default:
      return 1;
  }
}

// Records the requester, then stops either the chosen processes or the whole node. A partial stop
// leaves orvane_down_start at 0, so registration stays open.
int down_request_msg(int i, header_t *hp) {
  if (!valid_slot(i)) return -1;
  down_wait_count = 0;
  orvane_down_start = 0;
  saved_downi = i;
  down_flag = hp->svci.flags;
  const int immediate = hp->txclii != 0;
  const int scope = hp->svci.flags;
  if (hp->svci.len > 0) {
    const int len = hp->svci.len;
    const char *body = reinterpret_cast<const char *>(hp + 1);
    // The length is bounded by both len and the first zero byte, since the body need not be
    // terminated.
    ovlog(_orvane_my_logger, OVLOG_INFO,
          "[MOX-00151] Received DOWN request from %.*s. ind=%d, pid=%d, kserver=%d, immed=%d, flags=0x%x ",
          (int)strnlen(body, (size_t)len), body, hp->rcode, hp->etc, hp->svci.cd, hp->txclii, (unsigned)scope);
  } else {
    ovlog(_orvane_my_logger, OVLOG_INFO, "[MOX-00014] Received DOWN request. ind=%d, pid=%d, kserver=%d, immed=%d, flags=0x%x ",
          hp->rcode, hp->etc, hp->svci.cd, hp->txclii, (unsigned)scope);
  }

  // Every DOWN says goodbye to the cloud server; only a whole-node DOWN also switches the link
  // off (a partial one lets it reconnect).
  const bool partial = scope == DOWN_SVR || scope == DOWN_SVR_ALL || scope == DOWN_SVG || scope == DOWN_ALL_SVR ||
                       scope == DOWN_PROCESS;
  cloud_das_down(partial ? 0 : 1);

  switch (scope) {
    case DOWN_SVR:
    case DOWN_SVR_ALL:
    case DOWN_SVG:
    case DOWN_ALL_SVR: {
      if (scope == DOWN_SVR || scope == DOWN_SVR_ALL) {
        // The index comes from another process: one outside the table stops nothing.
        if (hp->rcode >= 0 && hp->rcode < mox_svr_count)
          tell_servers_of(hp->rcode, immediate, scope == DOWN_SVR ? hp->svci.cd : 0);
      } else {
        for (int s = 0; s < mox_svr_count; ++s) {
          if (scope == DOWN_SVG && (_shmc.svr == nullptr || _shmc.svr[s].svgno != hp->rcode)) continue;
          tell_servers_of(s, immediate, 0);
        }
      }
      // Kills are complete and already reported, so the closing report goes out now. For a polite
      // stop a count of 0 means no process matched; otherwise reports follow as the processes
      // leave.
      if (immediate) {
        tell_requester(-1, nullptr, 0, 0);
      } else if (down_wait_count == 0) {
        tell_requester_err(OVRC_NOTHING_TO_STOP);
      }
      return 1;
    }
    case DOWN_PROCESS: {
      const int target = hp->rcode;
      // Refuses an empty slot, a peer that has not registered, and the requester itself, which
      // must stay to receive the reports.
      if (!valid_slot(target) || tproc[target].type < 0 || target == i) {
        tell_requester_err(OVRC_NOTHING_TO_STOP);
        return 1;
      }
      send_downmsg_to_tproc(target, immediate);
      if (immediate) tell_requester(-1, nullptr, 0, 0);
      return 1;
    }
    case DOWN_GRACEFUL:
      if (_shmc.sysinfo != nullptr) {
        // Stored before the shutdown starts, because send_downmsg_to_tproc reads these values to
        // set each deadline.
        _shmc.sysinfo->graceful_down = 1;
        _shmc.sysinfo->graceful_timeout = hp->rcode;
        _shmc.sysinfo->graceful_curtime = mox_now;
      }
      break;
    default:
      break;
  }

  return down_whole_node(immediate);
}

// Setting the phase first closes registration before any server is told. The closing call to
// start_down_phase2 goes on at once if no server has to be waited for or the stop is immediate;
// otherwise it returns and the later phases wait.
int down_whole_node(int immediate) {
  orvane_down_start = 1;
  if (!immediate) node_down_notify();
  for (int s = 0; s < mox_tproc_maxi + 1; ++s)
    if (valid_slot(s) && tproc[s].type == TPROC_SVR && tproc[s].status == MOX_TPROC_REGISTERED)
      send_downmsg_to_tproc(s, immediate);
  start_down_phase2(immediate);
  return 1;
}

// Shuts the node down when the peer in slot i was the boot tool and had asked for verbose mode.
// Returns 0 when there is nothing to do.
int verbose_boot_gone(int i) {
  if (booti != i || vflag == 0) return 0;
  // Cleared before the shutdown test, so a second call for the same slot does nothing.
  booti = -1;
  vflag = 0;
  // A shutdown already under way is left to finish as it was asked.
  if (orvane_down_start != 0 || mox_exit_sw) return 0;
  ovlog(_orvane_my_logger, OVLOG_INFO, "[MOX-00201] The boot tool in verbose mode has gone. Shutting down the node. ");
  down_wait_count = 0;
  // Nobody asked for this stop, so its reports are dropped.
  saved_downi = -1;
  down_flag = 0;
  cloud_das_down(1);
  return down_whole_node(0);
}
