// Server-process connection slots, the server and server-group tables, defaults for requests that
// name no server or service, and the on-demand start and stop requests to the manager.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "core/kiv_core_access.h"
#include "kiv.h"
#include "kiv_core_hooks.h"
#include "ovconfig.h"
#include "ovhttp_access.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovproc.h"
#include "ovsvrtype.h"

spr_t *spr = nullptr;
int spr_size = 0;
int _max_sprs_cpc = 0;
int cpc_starti = -1;
int start_spri = 0;
int _maxspri = 0;
svr_t *svr = nullptr;
svg_t *svg = nullptr;
svr_stat_t *_shms_svr = nullptr;

namespace {

int svr_count() { return node()->svr_count; }
int svg_count() { return node()->svg_count; }

// Only reports the failure: every caller still has to test for null and decide whether start-up
// can go on.
void *alloc_or_log(size_t size, const char *purpose, int type, const char *pos) {
  void *p = OVMEM_ALLOC(size, purpose, type);
  if (p == nullptr) ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(size), pos);
  return p;
}

// A slot whose server is not known yet carries svri -1, so the range check keeps the log lines
// from indexing the table with it.
const char *svr_name(int svri) { return svri >= 0 && svri < svr_count() ? _shmc.svr[svri].name : "unknown"; }

bool list_has(const int32_t *list, int count, int v) {
  // The cap holds the scan to 64 entries even when count says more.
  for (int i = 0; i < count && i < 64; i++)
    if (list[i] == v) return true;
  return false;
}

}  // namespace

namespace {

// Closes every connected slot the test picks, each logged with its code and reason; true when
// any was closed.
template <typename Pick>
bool close_slots(Pick pick, const char *code, const char *why) {
  bool freed = false;
  for (int s = 0; s < spr_size; s++) {
    spr_t &p = spr[s];
    if (p.fd < 0 || !pick(p)) continue;
    // The line is logged before the close, because closing may reset the slot it describes.
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[%s] Closing %s to make room for a new connection. server=%s, spri=%d, type=%s ",
          code, why, svr_name(p.svri), s, st_str(p.svrtype));
    kiv_spr_close(s);
    freed = true;
  }
  return freed;
}

// Frees the slots a full table can spare: unregistered idle links first, then dead descriptors.
bool make_room() {
  // The second pass runs only when the first closed nothing, so links with a bad descriptor stay
  // in place as long as an unregistered one could be given up. A link with a packet still being
  // written (whp set) is not idle and is passed over.
  return close_slots([](const spr_t &p) { return p.status == ST_UNREGISTERED && p.whp == nullptr; }, "KIV-00336",
                     "unregistered server connection") ||
         close_slots([](const spr_t &p) { return _ovvalid_fd(p.fd) == 0; }, "KIV-00337",
                     "server connection with a bad file descriptor");
}

int first_free_spr() {
  for (int s = 0; s < spr_size; s++)
    if (spr[s].fd < 0) return s;
  return -1;
}

}  // namespace

const char *st_str(int svrtype) {
  switch (svrtype) {
    case SVRTYPE_HTML: return "HTML";
    case SVRTYPE_CGI: return "CGI";
    case SVRTYPE_SSI: return "SSI";
    case SVRTYPE_PHP: return "PHP";
    case SVRTYPE_ZSV: return "ZSV";
    case SVRTYPE_FILTER: return "FILTERS";
    case SVRTYPE_PYTHON: return "PYTHONS";
    case SVRTYPE_WEBSTD: return "WEBSTD";
    case SVRTYPE_RPROXY: return "RPROXY";
    default: return "UNKNOWN";
  }
}

// Puts slot s and its statistics row back to the empty state. It only overwrites: the event and
// the descriptor must be released first, or their last reference is lost.
int init_spr_elem(int s) {
  spr_t &p = spr[s];
  memset(static_cast<void *>(&p), 0, sizeof(p));
  // Zero is a valid descriptor and a valid index, so after the memset these fields need -1 to mean
  // none. A negative fd is also what marks the slot free for first_free_spr.
  p.fd = -1;
  p.nodespri = -1;
  p.svri = -1;
  p.msgtype = p.cd = -1;
  p.cindex = -1;
  p.fclid = -1;
  p.vhosti = -1;
  p.zengineno = -1;
  p.prev_sched_cpci = -1;
  p.internal_req_cli = -1;
  p.ssl_ind = -1;
  p.request_level_ping_clii = -1;
  p.zsvno = -1;
  p.http_protono = 65537;
  p.http2_chunk_status = -3;
  spr_stat_t *st = kiv_spr_row(s);
  if (st != nullptr) {
    st->requests = st->count = 0;
    st->svci = st->clid = st->clid_ex = -1;
    st->status = st->client_status = st->flow_control = 0;
    memset(&st->ttime, 0, sizeof(st->ttime));
    memset(&st->stime, 0, sizeof(st->stime));
    st->pstime = 0;
    st->pid = -1;
    st->first_sched_count = 0;
    st->zengineid[0] = st->request_url[0] = '\0';
    st->ssl_yn = 0;
  }
  return 1;
}

int init_spr() {
  // With maxsprs 100, totalcpc 4 and 2 handlers, each handler counts 104 slots, the cpc ones start
  // at 100, and handler 1 has start_spri 104. Its local table gets 106 slots, but the two extra
  // ones do not widen the spacing between handlers.
  _max_sprs_cpc = node()->maxsprs + node()->totalcpc;
  cpc_starti = node()->totalcpc >= 1 ? node()->maxsprs : -1;
  start_spri = _max_sprs_cpc * my_kivi;
  // One slot more per handler: another handler's connection sits in the table until it has
  // registered, and a node without server processes must still let its handlers link.
  spr_size = _max_sprs_cpc + node()->kiv;
  _maxspri = 0;
  if (spr_size <= 0) return 1;
  spr = static_cast<spr_t *>(alloc_or_log(sizeof(spr_t) * spr_size, "spr", OVMEM_SERVER, OVLOG_POS));
  if (spr == nullptr) return -1;
  for (int s = 0; s < spr_size; s++) init_spr_elem(s);
  return 1;
}

// Slot numbers are shifted past max_cindex, so that a server link and a client never share an
// index: with max_cindex 1000, slot 3 becomes index 1003.
int spr_clid(int s) { return kiv_make_clid(my_nodeno, my_kivi, max_cindex + s); }

// Puts a connected descriptor into a free slot and starts reading from it. Returns the slot, or -2
// when the descriptor is too large for the event table, -1 when no slot can be freed, -4 when no
// event can be allocated. No failure path here closes fd, so it stays with the caller.
int spr_add(int fd, ovev *ev) {
  if (fd >= OVEV_FD_SETSIZE) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00062] Too many open files. Cannot add server process to the table. fd=%d, setsize=%d ", fd,
          OVEV_FD_SETSIZE);
    return -2;
  }
  int s = first_free_spr();
  // The close goes through a hook and reports no slot number, so the table is searched again after
  // room was made.
  if (s < 0 && make_room()) s = first_free_spr();
  if (s < 0) {
    ov_sockaddr_t peer;
    const bool known = ov_sockaddr_getpeername(&peer, fd) >= 0 && ov_sockaddr_resolve_addrstr(&peer) != nullptr;
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00063] Failed to add the server process to the table. There are no free slots. fd=%d, remote ip=%s ",
          fd, known ? peer.addrstr : "");
    return -1;
  }
  // The slot's fd stays -1 until the event exists, so a failed allocation below leaves the slot
  // free.
  init_spr_elem(s);
  if (ev == nullptr) ev = ovev_alloc(fd);
  if (ev == nullptr) {
    ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00432] KIV failed to alloc event. fd=%d ", fd);
    return -4;
  }
  spr_t &p = spr[s];
  p.ev = ev;
  p.fd = fd;
  // The callback gets the slot number itself, cast to a pointer, not an address: slot 5 travels as
  // the value 5 and must not be dereferenced.
  ovev_set_read(ev, kiv_spr_read_event, reinterpret_cast<void *>(static_cast<intptr_t>(s)));
  if (p.ssl_read_pending) ovev_inject_read_event(ev);
  // The event loop serves every link on one thread, so a slow server process must not block a read
  // or write.
  _ovset_fl(fd, O_NONBLOCK);
  _ovset_fd(fd, 1);
  // A high-water mark: spr_del does not lower it when the top slot empties.
  if (s > _maxspri) _maxspri = s;
  return s;
}

int spr_del(int s) {
  spr_t &p = spr[s];
  if (p.fd < 0)
    ovlog(OVLOGGER_KIV, OVLOG_FATAL,
          "[KIV-00064] Removing server process connection, but the connection is already closed. fd=%d ", p.fd);
  // close_notify goes out while the descriptor is still open
  kiv_core_hooks.spr_tls_close(&p);
  // The event goes before the reset, which would wipe the only pointer to it in the slot.
  if (p.ev != nullptr) ovev_free(p.ev, 0);
  init_spr_elem(s);
  return 1;
}

kiv_spr_close_result kiv_spr_close(int s) {
  return kiv_core_hooks.spr_close(s);
}

void kiv_spr_read_event(ovev *ev, void *arg) {
  kiv_core_hooks.spr_read(ev, arg);
}

int init_svr() {
  const int n = svr_count();
  // One row more than the configured servers. It gets the same defaults but has no configuration
  // or statistics row behind it, so the loop below skips those parts for i == n.
  svr = static_cast<svr_t *>(alloc_or_log(sizeof(svr_t) * (n + 1), "svr", OVMEM_SERVER, OVLOG_POS));
  if (svr == nullptr) return -1;
  // The segment holds one block of n rows per handler: with 10 servers, handler 2 starts at row
  // 20.
  _shms_svr = _shms.svr != nullptr ? _shms.svr + static_cast<size_t>(n) * my_kivi : nullptr;
  for (int i = 0; i <= n; i++) {
    // The block comes from a plain allocation, so each row is set to a known state first;
    // free_server_tables later hands its hp on for release.
    svr[i] = svr_t{};
    svr[i].fprio = 50;
    svr[i].nodeno = -1;
    svr[i].next = -1;
    svr[i].prev_sched_spri = -1;
    if (i == n) continue;
    svr[i].svrtype = _shmc.svr[i].svrtype;
    if (_shms_svr != nullptr) {
      svr_stat_t &st = _shms_svr[i];
      st.status = 0;
      st.requests = st.pcount = st.qcount = st.qpcount = st.emaxcount = st.asqcount = 0;
    }
  }
  if (_shms.zsv != nullptr) {
    const int z = node()->zsv_count;
    zsv_stat_t *rows = _shms.zsv + static_cast<size_t>(z) * my_kivi;
    for (int i = 0; i < z; i++) {
      zsv_stat_t &r = rows[i];
      // A negative svri marks a row already unused, which needs no clearing.
      if (r.svri < 0) continue;
      r.svri = -1;
      r.zengineno = r.connections = 0;
      r.requests = r.count = 0;
      r.thread_threshold = 0;
      memset(&r.ttime, 0, sizeof(r.ttime));
      r.zengineid[0] = r.zenginenm[0] = '\0';
    }
  }
  return 1;
}

// Builds the balancer of group svgi from its configured server list, which ends at the first -1 or
// after 32 entries. A group with an empty list, or one whose allocation failed, keeps a null lb,
// and the result is 0 either way, so start-up goes on.
int init_svg_lb_servers(int svgi) {
  const svg_info_t &g = _shmc.svg[svgi];
  int n = 0;
  while (n < 32 && g.lb_servers_ind[n] != -1) n++;
  if (n == 0) return 0;
  // The owner frees the balancer if the server array below cannot be allocated; release() then
  // passes it to the group table, and free_server_tables frees both.
  ov_owned<ovlb> lb = ov_own(static_cast<ovlb *>(alloc_or_log(sizeof(ovlb), "ovlb", OVMEM_SERVER, OVLOG_POS)));
  if (lb == nullptr) return 0;
  lb->servers = static_cast<ovlb_server *>(alloc_or_log(sizeof(ovlb_server) * n, "ovlb_server", OVMEM_SERVER, OVLOG_POS));
  if (lb->servers == nullptr) return 0;
  for (int i = 0; i < n; i++) lb->servers[i] = ovlb_server{g.lb_servers_ind[i], 0};
  lb->num_of_servers = n;
  lb->next_offset = 0;
  lb->type = g.lb_type;
  lb->backup_svri = g.lb_backup_ind;
  svg[svgi].lb = lb.release();
  return 0;
}

int init_svg() {
  const int n = svg_count();
  svg = static_cast<svg_t *>(alloc_or_log(sizeof(svg_t) * (n + 1), "svg", OVMEM_SERVER, OVLOG_POS));
  if (svg == nullptr) return -1;
  // All rows get a null lb before any balancer is built, so that free_server_tables can tell which
  // groups have one.
  for (int i = 0; i <= n; i++) svg[i] = svg_t{0, 0, nullptr};
  for (int i = 0; i < n; i++) init_svg_lb_servers(i);
  return 1;
}

// Nothing in the handler reads a per-node table, so only the node number is kept.
int init_node() {
  my_nodeno = node()->no;
  return 1;
}

// The loop bounds come from the node section, so this has to run while that section can still be
// read. Both loops include the extra last row.
void free_server_tables() {
  if (svg != nullptr) {
    for (int i = 0; i <= svg_count(); i++) {
      if (svg[i].lb == nullptr) continue;
      OVMEM_FREE(svg[i].lb->servers);
      OVMEM_FREE(svg[i].lb);
    }
  }
  OVMEM_FREE(svg);
  svg = nullptr;
  if (svr != nullptr) {
    // A SUSPEND parked until a busy process idles is released with its server.
    for (int i = 0; i <= svr_count(); i++)
      kiv_msg_hold(svr[i].hp, nullptr);
  }
  OVMEM_FREE(svr);
  svr = nullptr;
  OVMEM_FREE(spr);
  spr = nullptr;
  // A zero size makes later loops over the slots find nothing instead of touching the freed table.
  spr_size = _max_sprs_cpc = 0;
}

// Picks the first server of the type, in table order, that is bound to the virtual host by its own
// list or its group's; failing that, the first one bound to no host at all. If server 0 is unbound
// and server 1 lists host 3, host 3 gets server 1 and host 5 gets server 0. Returns -1 when
// neither exists.
int get_dflt_svr(int svrtype, int vhosti, int *svri_out, int *svgno_out, const header_t *rhp) {
  int fallback = -1;
  for (int i = 0; i < svr_count(); i++) {
    const svr_info_t &s = _shmc.svr[i];
    if (svr[i].svrtype != svrtype) continue;
    const svg_info_t *g = s.svgno >= 0 && s.svgno < svg_count() ? &_shmc.svg[s.svgno] : nullptr;
    // A group with a User-Agent pattern takes only matching requests: without a request or the
    // header, its servers are passed over, even as the fallback.
    if (g != nullptr && g->useragent_regexp[0] != '\0') {
      const char *ua = rhp != nullptr ? get_http_shdrin(rhp, "User-Agent") : nullptr;
      if (ua == nullptr || !check_useragent_regexp(g->useragent_regexp, ua, s.svgno)) continue;
    }
    if (vhosti >= 0) {
      if (list_has(s.vhostno, s.vhost_count, vhosti)) {
        *svri_out = i;
        return i;
      }
      // Only a match through the group writes svgno_out; on every other path it keeps the caller's
      // value.
      if (g != nullptr && list_has(g->vhostno, g->vhost_count, vhosti)) {
        *svri_out = i;
        *svgno_out = s.svgno;
        return i;
      }
    }
    if (fallback < 0 && s.vhost_count == 0 && (g == nullptr || g->vhost_count == 0)) {
      fallback = i;
      // Without a virtual host no later server can be a better match, so the first fallback
      // settles it.
      if (vhosti == -1) break;
    }
  }
  *svri_out = fallback;
  return fallback;
}

// Finds the default service for a flag in up to three passes over the extension table, each less
// strict than the one before, and returns -1 when no entry carries the flag. For flag 512, an
// entry whose service has svri 4 wins over an earlier one with svri -1, which is taken only if no
// service has a server.
int get_dflt_svci(int flag) {
  const int n = _shmc.sysinfo->ext_count;
  const int svcs = _shmc.sysinfo->svc_alloc_count;
  // An extension entry may name no valid service; null lets each pass skip it.
  auto svc_of = [&](int e) -> const svc_info_t * {
    const int k = _shmc.ext[e].svci;
    return k >= 0 && k < svcs ? &_shmc.svc[k] : nullptr;
  };
  if (flag == 2) {
    // Only flag 2 has this pass: a service whose name starts with '@' is preferred, and the
    // backward scan makes the last such entry win.
    for (int e = n - 1; e >= 0; e--) {
      const svc_info_t *v = svc_of(e);
      if (v != nullptr && (v->flags & flag) && v->name[0] == '@') return _shmc.ext[e].svci;
    }
  }
  for (int e = 0; e < n; e++) {
    const svc_info_t *v = svc_of(e);
    if (v != nullptr && (v->flags & flag) && v->svri >= 0) return _shmc.ext[e].svci;
  }
  for (int e = 0; e < n; e++) {
    const svc_info_t *v = svc_of(e);
    if (v != nullptr && (v->flags & flag)) return _shmc.ext[e].svci;
  }
  return -1;
}

namespace {
// Queues a request to the manager. The result is 1 even when there is no link or no memory for the
// message, so a caller cannot learn from it whether the request went out.
int ask_manager(int msgtype, int svri, int spri) {
  if (mox_tprocp == nullptr) return 1;
  header_t *hp = _ovheader_msg_make(msgtype, svri);
  if (hp == nullptr) return 1;
  hp->type = TPROC_KIV;
  hp->svci.cd = spri;
  ready_for_send_to_tproc_u(mox_tprocp, hp, 1);
  return 1;
}
}  // namespace

int auto_server_start(int svri) { return ask_manager(AUTO_SPRBOOT, svri, 0); }
int auto_server_down(int svri, int spri) { return ask_manager(AUTO_SPRDOWN, svri, spri); }

// Drops one hold on a message and frees it with the last. A shared message counts its holders in
// etc: with 2, the first call leaves 1 and returns, the second frees it. Message types from
// OVMSG_REPLY_ERR upward are freed at once, whatever the flag says.
int free_hp(header_t *hp) {
  if (hp == nullptr) return 1;
  if ((hp->svci.flags & HP_FLAG_SHARED) && hp->msgtype < OVMSG_REPLY_ERR) {
    if (hp->etc-- > 1) return 1;
  }
  OVMEM_FREE(hp);
  return 1;
}
