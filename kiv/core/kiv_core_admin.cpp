// The administrator's commands the manager fans out to every handler: server suspension and
// resumption, queue figures and purges, client lists and disconnects, run-time settings and
// client-listen blocking. Every index in a command comes from another process and is checked
// before it touches a table.
#include <cstdio>
#include <cstring>

#include "cache/kiv_cache.h"
#include "kiv.h"
#include "kiv_core_cmd.h"
#include "zsv/kiv_zsv.h"
#include "ovadmrec.h"
#include "ovconfig.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovproc.h"
#include "ovsection.h"
#include "plugin/kiv_plugin.h"
#include "spr/kiv_spr.h"

// 1 while the engines' session counts are watched after a scale-out (the readers end the watch).
int cloud_zsv_state = 0;

namespace {

// SERVER option bits of client-listen blocking.
constexpr int SVR_OPT_BLOCK_LISTEN = 0x4;
constexpr int SVR_OPT_BLOCK_LISTEN_CLOSE_CLIENTS = 0x80;
constexpr int CLILISTEN_BLOCKED = 25;
// kivc_t http_flags: keep the connection, close it after this reply.
constexpr int HTTP_KEEP_ALIVE = 0x100;
constexpr int HTTP_CLOSE = 0x200;
// NODE keywords of the response cache's size settings, DOMAIN keywords of cloud balancing.
constexpr int NODE_FLD_CACHE_FIRST = 28, NODE_FLD_CACHE_LAST = 31;
constexpr int DOMAIN_FLD_CLOUD_WEB = 12, DOMAIN_FLD_CLOUD_ZSV = 13;
// INFO options and the summary flag of the client list.
constexpr int INFO_SERVERS = 4, INFO_CLIENTS = 7, INFO_CLIENT_SUMMARY = 1;
// DISCON flag bits.
constexpr int DISCON_ALL = 0x1, DISCON_IDLE = 0x2, DISCON_FORCE = 0x80;
// QPURGE options.
constexpr int QPURGE_SERVER = 4, QPURGE_SERVICE = 6;

// The servers of this node: the size of the handler's own server table.
int server_count() { return _shmc.node != nullptr ? _shmc.node->svr_count : 0; }

bool valid_server(int svri) { return svr != nullptr && svri >= 0 && svri < server_count(); }

void set_server_status(int svri, int status) {
  svr[svri].status = status;
  if (_shms_svr != nullptr) _shms_svr[svri].status = status;
}

bool spr_busy(const spr_t &p) {
  return p.status == ST_RUNNING || p.status == ST_CLIENT_END || p.status == ST_CLIENT_ABEND;
}

// The server's configured process slots, clamped to this handler's table.
template <typename F>
void for_each_server_slot(int svri, F fn) {
  const svr_info_t &s = _shmc.svr[svri];
  for (int k = s.starti; k >= 0 && k <= s.endi && k < spr_size; k++) fn(spr[k]);
}

bool server_busy(int svri) {
  bool busy = false;
  for_each_server_slot(svri, [&](const spr_t &p) { busy = busy || spr_busy(p); });
  return busy;
}

void log_bad_index(const char *what, int index) {
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00671] Index out of range in a command from MOX. command=%s, index=%d ", what,
        index);
}

// The server index in rcode of a message that gets no answer; the message is released. -1 when
// the index names no server.
int take_server_index(header_t *hp, const char *what) {
  const int svri = hp->rcode;
  free_cache_hp(hp);
  if (valid_server(svri)) return svri;
  log_bad_index(what, svri);
  return -1;
}

cli_t *live_client(int clii) { return clii >= 0 && clii < max_clii && cli[clii].fd >= 0 ? &cli[clii] : nullptr; }

time_t idle_seconds(const cli_t &c) { return _current_time - (c.litime > c.lotime ? c.litime : c.lotime); }

// Answers `hp` on the link it came from with msgtype `reply`.
int answer(int i, header_t *hp, int reply) {
  hp->msgtype = reply;
  return kiv_reply_to_link(i, hp);
}

// --- INFO ---

// A reply with room for `size` body bytes, zeroed.
header_t *new_records(int option, int size) {
  header_t *rp = ovmsg_alloc(TPROC_KIV, ovmsg_reply_ok(INFO), size, "msg", OVMEM_HEADER);
  if (rp == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", size, OVLOG_POS);
    return nullptr;
  }
  rp->rcode = option;
  rp->svci.len = rp->asize = size;
  memset(rp + 1, 0, static_cast<size_t>(size));
  return rp;
}

int info_servers(int i, header_t *hp) {
  const int want = hp->svci.cd;
  if (want >= server_count()) {
    log_bad_index("INFO", want);
    return answer(i, hp, ovmsg_reply_err(INFO));
  }
  const int first = want < 0 ? 0 : want;
  const int count = want < 0 ? server_count() : 1;
  const int size = static_cast<int>(sizeof(siout_s)) * count;
  header_t *rp = new_records(INFO_SERVERS, size);
  if (rp == nullptr) return answer(i, hp, ovmsg_reply_err(INFO));
  auto *rec = reinterpret_cast<siout_s *>(rp + 1);
  for (int k = 0; k < count; k++) {
    const svr_t &s = svr[first + k];
    rec[k] = siout_s{my_kivi, s.qcount, s.qpcount, s.emaxcount, s.status, 0, 0};
  }
  rp->clid = hp->clid;
  rp->etc = count;
  rp->svci.cd = want;
  free_cache_hp(hp);
  return kiv_reply_to_link(i, rp);
}

void fill_client(ciout_s &r, const cli_t &c) {
  r.clid = my_kivi * 65536 + c.no;
  r.status = c.status;
  r.pcount = c.pcount;
  r.idletime = static_cast<int32_t>(idle_seconds(c));
  r.remote_sa = c.remote_sa;
  r.local_sa = c.local_sa;
  strncpy(r.usrname, c.user, sizeof(r.usrname) - 1);
}

int info_clients(int i, header_t *hp) {
  int live = 0;
  for (int k = 0; k < max_clii; k++) live += cli[k].fd >= 0;
  if (live == 0) {
    hp->etc = 0;
    hp->svci.len = hp->asize = 0;
    return answer(i, hp, ovmsg_reply_ok(INFO));
  }
  const bool summary = hp->svci.flags == INFO_CLIENT_SUMMARY;
  const int count = summary ? 1 : live;
  const int size = static_cast<int>(sizeof(ciout_s)) * count;
  header_t *rp = new_records(INFO_CLIENTS, size);
  if (rp == nullptr) return answer(i, hp, ovmsg_reply_err(INFO));
  auto *rec = reinterpret_cast<ciout_s *>(rp + 1);
  if (summary) {
    rec[0].clid = my_kivi * 65536;
    rec[0].pcount = live;
  } else {
    int n = 0;
    for (int k = 0; k < max_clii && n < count; k++)
      if (cli[k].fd >= 0) fill_client(rec[n++], cli[k]);
  }
  rp->clid = hp->clid;
  rp->etc = count;
  rp->svci.cd = hp->svci.cd;
  free_cache_hp(hp);
  return kiv_reply_to_link(i, rp);
}

// --- Queue purge ---

// Every taken entry is counted as purged and its client answered 503 naming what was purged.
template <class Take>
int purge_queue(int svri, const char *name, Take &&take) {
  char text[128];
  snprintf(text, sizeof text, "[ERR-00134] ServerQ (%s) is purged: error sent.", name);
  int n = 0;
  while (svr[svri].head != nullptr) {
    smsg_t *e = take();
    if (e == nullptr) break;
    svr[svri].qpcount++;
    if (_shms_svr != nullptr) _shms_svr[svri].qpcount++;
    kiv_answer_dequeued(e, 503, text);
    n++;
  }
  return n;
}

int purge_server_queue(int svri) {
  const char *name = _shmc.svr[svri].name;
  const int n = purge_queue(svri, name, [&] { return dequeue_svr_sq(svri); });
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00257] qpurge request. Server queue is purged. server=%s, count=%d ", name, n);
  return n;
}

int purge_service_queue(int svci) {
  const svc_info_t &v = _shmc.svc[svci];
  int n = 0;
  if (v.svri >= 0 && v.svri < _shmc.node->svr_count) n = purge_queue(v.svri, v.name, [&] { return dequeue_svc_q(svci); });
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00258] qpurge request. Service queue is purged. svc=%s, count=%d ", v.name, n);
  return n;
}

int service_slots() { return _shmc.sysinfo != nullptr ? _shmc.sysinfo->svc_alloc_count : 0; }

// --- Client-listen blocking ---

bool vhost_listed(const int32_t *list, int count, int index) {
  for (int k = 0; k < count && k < 64; k++)
    if (list[k] == index) return true;
  return false;
}

int clilisten_status(int index) {
  return _shms.clilisten != nullptr ? _shms.clilisten[index].status : 0;
}

// A blocked index affects clients only when a not-ready server that asks to close its clients
// on blocking is bound to it.
bool index_closes_clients(int index) {
  for (int s = 0; s < server_count(); s++) {
    const svr_info_t &cfg = _shmc.svr[s];
    if ((cfg.options & SVR_OPT_BLOCK_LISTEN) == 0 || (cfg.options & SVR_OPT_BLOCK_LISTEN_CLOSE_CLIENTS) == 0) continue;
    if (_shms_svr != nullptr && _shms_svr[s].status == ST_READY) continue;
    if (clilisten_status(index) != CLILISTEN_BLOCKED) continue;
    if (vhost_listed(cfg.vhostno, cfg.vhost_count, index)) return true;
    if (cfg.vhost_count > 0) continue;
    const bool group = cfg.svgno >= 0 && _shmc.svg != nullptr;
    if (group && vhost_listed(_shmc.svg[cfg.svgno].vhostno, _shmc.svg[cfg.svgno].vhost_count, index)) return true;
    if (!group || _shmc.svg[cfg.svgno].vhost_count == 0) return true;
  }
  return false;
}

void drop_keep_alive(cli_t &c) {
  if (c.status == ST_READY && c.whp == nullptr) {
    connectionCloseWithCaller(&c, KIV_CLOSE_ADMIN);
    return;
  }
  c.http_flags = (c.http_flags & ~HTTP_KEEP_ALIVE) | HTTP_CLOSE;
}

}  // namespace

int kiv_reply_to_link(int i, header_t *hp) {
  hp->type = TPROC_KIV;
  return ready_for_send_to_tproc_u(&tproc[i], hp, 1);
}

int suspend_request_msg(int i, header_t *hp) {
  const int svri = hp->svci.cd;
  if (!valid_server(svri)) {
    log_bad_index("SUSPEND", svri);
    return answer(i, hp, ovmsg_reply_err(SUSPEND));
  }
  set_server_status(svri, ST_BLOCKED);
  if (server_busy(svri)) {
    // The manager counts one answer per handler: only the newest parked request is answered.
    if (svr[svri].hp != nullptr) free_cache_hp(svr[svri].hp);
    hp->type = TPROC_KIV;
    svr[svri].hp = hp;
    return 1;
  }
  return answer(i, hp, ovmsg_reply_ok(SUSPEND));
}

int kiv_suspend_answer_parked(int svri) {
  if (!valid_server(svri) || svr[svri].status != ST_BLOCKED || server_busy(svri)) return 0;
  header_t *hp = svr[svri].hp;
  svr[svri].hp = nullptr;
  if (hp == nullptr) return 0;
  return answer(TPROC_SLOT_MOX, hp, ovmsg_reply_ok(SUSPEND));
}

int resume_request_msg(int, header_t *hp) {
  const int svri = hp->svci.cd;
  free_cache_hp(hp);
  if (!valid_server(svri)) {
    log_bad_index("RESUME", svri);
    return -1;
  }
  bool active = false;
  for_each_server_slot(svri, [&](spr_t &p) {
    if (p.status == ST_READY || spr_busy(p)) active = true;
    if (p.status != ST_READY || svr[svri].head == nullptr) return;
    const int s = static_cast<int>(&p - spr);
    if (smsg_t *e = dequeue_svr_q(svri, s)) kiv_start_queued(s, e);
  });
  set_server_status(svri, active ? ST_READY : ST_NOT_READY);
  return 1;
}

int info_request_msg(int i, header_t *hp) {
  switch (hp->rcode) {
    case INFO_SERVERS: return info_servers(i, hp);
    case INFO_CLIENTS: return info_clients(i, hp);
    default:
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00256] Internal error. Unknown INFO request option. code=%d ", hp->rcode);
      free_cache_hp(hp);
      return -1;
  }
}

int set_request_msg(int, header_t *hp) {
  const int section = hp->rcode;
  const int field = hp->svci.cd;
  free_cache_hp(hp);
  switch (section) {
    case SEC_NODE:
      if (field >= NODE_FLD_CACHE_FIRST && field <= NODE_FLD_CACHE_LAST) {
        // The table and its limits follow the new sizes; entries made under the old ones go.
        clear_cache();
        init_cache();
      }
      break;
    case SEC_DOMAIN:
      if (field == DOMAIN_FLD_CLOUD_ZSV) cloud_zsv_state = 1;
      else if (field == DOMAIN_FLD_CLOUD_WEB) process_connection_balance();
      break;
    case SEC_PLUGIN: break;
    default: return 1;
  }
  ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "plug-in reload asked. section=%d, field=%d", section, field);
  plugin_reload();
  return 1;
}

int qpurge_request_msg(int i, header_t *hp) {
  const int option = hp->rcode;
  const int index = hp->svci.cd;
  int purged = 0;
  if (option == QPURGE_SERVER) {
    if (!valid_server(index)) {
      log_bad_index("QPURGE", index);
      return answer(i, hp, ovmsg_reply_err(QPURGE));
    }
    purged = purge_server_queue(index);
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00257] qpurge request. Server queue is purged. server=%s, count=%d ",
          _shmc.svr[index].name, purged);
  } else if (option == QPURGE_SERVICE) {
    if (index < 0 || index >= service_slots() || _shmc.svc == nullptr) {
      log_bad_index("QPURGE", index);
      return answer(i, hp, ovmsg_reply_err(QPURGE));
    }
    purged = purge_service_queue(index);
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00258] qpurge request. Service queue is purged. svc=%.16s, count=%d ",
          _shmc.svc[index].name, purged);
  } else {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00259] qpurge request has an unknown option. code=%d ", option);
    return answer(i, hp, ovmsg_reply_err(QPURGE));
  }
  hp->etc = purged;
  return answer(i, hp, ovmsg_reply_ok(QPURGE));
}

namespace {

// A DISCON reply goes back where the request came from: to the server process on its own
// connection (i is then its unified index), else to the link it arrived on.
int discon_answer(int kind, int i, header_t *hp, int reply) {
  if (kind != KIV_DISCON_FROM_SPR) return answer(i, hp, reply);
  hp->msgtype = reply;
  hp->type = TPROC_KIV;
  return ready_for_send_to_svr(i - max_cindex, hp, -1);
}

// A server process asks for a client of another handler of the node: the message goes there
// unchanged (its clid names the asking process, so the answer finds its way back).
bool discon_for_other_handler(int i, header_t *hp) {
  const int k = hp->rcode;
  if (k == my_kivi) return false;
  if (k >= 0 && _shmc.node != nullptr && k < _shmc.node->kiv && k + TPROC_SLOT_KIV0 < tproc_size &&
      tproc[k + TPROC_SLOT_KIV0].fd >= 0) {
    ready_for_send_to_tproc_u(&tproc[k + TPROC_SLOT_KIV0], hp, 1);
    return true;
  }
  hp->rcode = OVRC_INDEX_RANGE;
  discon_answer(KIV_DISCON_FROM_SPR, i, hp, ovmsg_reply_err(DISCON));
  return true;
}

}  // namespace

int discon_request_msg(int kind, int i, header_t *hp) {
  if (kind == KIV_DISCON_FROM_SPR && discon_for_other_handler(i, hp)) return 0;
  if (kind == KIV_DISCON_FROM_MOX) hp->type = TPROC_KIV;
  const int flags = hp->svci.flags;
  const bool force = flags & DISCON_FORCE;
  hp->rcode = 0;
  if (flags & (DISCON_ALL | DISCON_IDLE)) {
    for (int k = 0; k < max_clii; k++) {
      cli_t *c = live_client(k);
      if (c == nullptr || (c->status == ST_RUNNING && !force)) continue;
      if ((flags & DISCON_IDLE) && idle_seconds(*c) <= hp->svci.cd) continue;
      connectionCloseWithCaller(c, KIV_CLOSE_ADMIN);
    }
    return discon_answer(kind, i, hp, ovmsg_reply_ok(DISCON));
  }
  const int clii = hp->svci.cd;
  int refusal = 0;
  if (clii < 0 || clii >= cli_size) refusal = OVRC_INDEX_RANGE;
  else if (cli[clii].status == ST_RUNNING && !force) refusal = OVRC_CLIENT_NEEDS_FORCE;
  else if (cli[clii].status == ST_NOT_READY || cli[clii].fd < 0) refusal = OVRC_CLIENT_NOT_IN_USE;
  if (refusal != 0) {
    hp->rcode = refusal;
    return discon_answer(kind, i, hp, ovmsg_reply_err(DISCON));
  }
  connectionCloseWithCaller(&cli[clii], KIV_CLOSE_ADMIN);
  return discon_answer(kind, i, hp, ovmsg_reply_ok(DISCON));
}

int sprdown_prepare_msg(int i, header_t *hp) {
  const int svri = hp->rcode;
  if (!valid_server(svri)) {
    log_bad_index("SVRDOWN_PREPARE", svri);
    return answer(i, hp, ovmsg_reply_err(SVRDOWN_PREPARE));
  }
  if (server_busy(svri)) return answer(i, hp, ovmsg_reply_err(SVRDOWN_PREPARE));
  set_server_status(svri, ST_DOWN_WAIT);
  return answer(i, hp, ovmsg_reply_ok(SVRDOWN_PREPARE));
}

int clilisten_request_msg(int, header_t *hp) {
  const int reopened = hp->svci.flags;
  const int index = hp->svci.cd;
  free_cache_hp(hp);
  if (reopened != 0) return 1;
  const int vhosts = _shmc.sysinfo != nullptr ? _shmc.sysinfo->vhost_count : 0;
  if (index < -1 || index > vhosts) {
    log_bad_index("CLILISTEN", index);
    return -1;
  }
  if (index >= 0 && !index_closes_clients(index)) return 1;
  for (int k = 0; k < max_clii; k++) {
    cli_t *c = live_client(k);
    if (c == nullptr) continue;
    if (index >= 0 && !(index == vhosts ? c->vhosti < 0 : c->vhosti == index)) continue;
    drop_keep_alive(*c);
  }
  return 1;
}

int sprboot_fail_msg(int, header_t *hp) {
  const int svri = take_server_index(hp, "AUTO_SPRBOOT_CANCEL");
  if (svri < 0) return -1;
  if (svr[svri].status != ST_NOT_READY || _shmc.svr[svri].minproc != 0) return -1;
  char text[128];
  snprintf(text, sizeof text, "[ERR-00136] The server (%s) boot failed: error sent.", _shmc.svr[svri].name);
  while (smsg_t *e = svr[svri].head != nullptr ? dequeue_svr_sq(svri) : nullptr) kiv_answer_dequeued(e, 503, text);
  return 1;
}

int sprdown_cancel_msg(int, header_t *hp) {
  const int svri = take_server_index(hp, "AUTO_SPRDOWN_CANCEL");
  if (svri < 0) return -1;
  if (svr[svri].status != ST_BLOCKED) return 1;
  set_server_status(svri, ST_READY);
  smsg_t *e = svr[svri].head != nullptr ? dequeue_svr_sq(svri) : nullptr;
  if (e == nullptr) return 1;
  char text[128];
  const int svci = e->svci;
  const bool service_ready = svci >= 0 && svci < service_slots() && _shmc.svc[svci].status == 1;
  if (!service_ready) {
    snprintf(text, sizeof text, "[ERR-00049] The service is not available. {SVC name=%s}", svci >= 0 && svci < service_slots() ? _shmc.svc[svci].name : "");
    kiv_answer_dequeued(e, 503, text);
    return 1;
  }
  const int s = spr_schedule(e->cindex, svri);
  if (s >= 0) {
    kiv_start_queued(s, e);
    return 1;
  }
  snprintf(text, sizeof text, "[ERR-00137] The server is not available. {Server name=%s}", _shmc.svr[svri].name);
  kiv_answer_dequeued(e, 503, text);
  return 1;
}

int set_ttl_dns_resolve(int, header_t *hp) {
  const int rproxyi = hp->rcode;
  const int ttl = hp->svci.cd;
  const int proxies = _shmc.sysinfo != nullptr ? _shmc.sysinfo->reverse_proxy_count : 0;
  if (rproxyi < 0 || rproxyi >= proxies || hp->svci.len != static_cast<int>(sizeof(ov_sockaddr_t))) {
    log_bad_index("DNS_RESOLVE", rproxyi);
    free_cache_hp(hp);
    return -1;
  }
  if (ttl != -1 && _shms.rproxy != nullptr) {
    rproxy_stat_t &row = _shms.rproxy[static_cast<size_t>(proxies) * my_kivi + rproxyi];
    memcpy(&row.server_sa, hp + 1, sizeof(row.server_sa));
  }
  free_cache_hp(hp);
  return 1;
}
