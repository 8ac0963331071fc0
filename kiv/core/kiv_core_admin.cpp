// The administrator's commands the manager fans out to every handler that core serves: server
// suspension, queue figures, client lists and disconnects, run-time settings (handed to the areas
// that follow them) and client-listen blocking; and what the server commands of the areas share
// (resumption and queue purges are the server-process area's, kiv_spr_cmd.cpp). Every index in a
// command comes from another process and is checked before it touches a table.
#include <cstdio>
#include <cstring>

#include "kiv.h"
#include "kiv_core_cmd.h"
#include "kiv_core_hooks.h"
#include "ovadmrec.h"
#include "ovconfig.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovmsg.h"
#include "ovown.h"
#include "ovproc.h"
#include "ovsection.h"
#include "ovstatus.h"
#include "ovsvrtype.h"

namespace {

// INFO options and the summary flag of the client list.
constexpr int INFO_SERVERS = 4, INFO_CLIENTS = 7, INFO_CLIENT_SUMMARY = 1;

// The servers of this node: the size of the handler's own server table.
int server_count() { return _shmc.node != nullptr ? _shmc.node->svr_count : 0; }

}  // namespace

bool kiv_valid_server(int svri) { return svr != nullptr && svri >= 0 && svri < server_count(); }

void kiv_set_server_status(int svri, int status) {
  svr[svri].status = status;
  if (_shms_svr != nullptr) _shms_svr[svri].status = status;
}

bool kiv_spr_busy(const spr_t &p) {
  return p.status == ST_RUNNING || p.status == ST_CLIENT_END || p.status == ST_CLIENT_ABEND;
}

void kiv_log_bad_index(const char *what, int index) {
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00671] Index out of range in a command from MOX. command=%s, index=%d ", what,
        index);
}

int kiv_answer_link(int i, header_t *hp, int reply) {
  hp->msgtype = reply;
  return kiv_reply_to_link(i, hp);
}

namespace {

bool server_busy(int svri) {
  bool busy = false;
  kiv_for_each_server_slot(svri, [&](const spr_t &p) { busy = busy || kiv_spr_busy(p); });
  return busy;
}

cli_t *live_client(int clii) { return clii >= 0 && clii < max_clii && cli[clii].fd >= 0 ? &cli[clii] : nullptr; }

time_t idle_seconds(const cli_t &c) { return _current_time - (c.litime > c.lotime ? c.litime : c.lotime); }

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
  ov_msg own(hp);
  const int want = hp->svci.cd;
  if (want >= server_count()) {
    kiv_log_bad_index("INFO", want);
    return kiv_answer_link(i, own.release(), ovmsg_reply_err(INFO));
  }
  const int first = want < 0 ? 0 : want;
  const int count = want < 0 ? server_count() : 1;
  const int size = static_cast<int>(sizeof(siout_s)) * count;
  header_t *rp = new_records(INFO_SERVERS, size);
  if (rp == nullptr) return kiv_answer_link(i, own.release(), ovmsg_reply_err(INFO));
  auto *rec = reinterpret_cast<siout_s *>(rp + 1);
  for (int k = 0; k < count; k++) {
    const svr_t &s = svr[first + k];
    rec[k] = siout_s{my_kivi, s.qcount, s.qpcount, s.emaxcount, s.status, 0, 0};
  }
  rp->clid = hp->clid;
  rp->etc = count;
  rp->svci.cd = want;
  return kiv_reply_to_link(i, rp);
}

void fill_client(ciout_s &r, const cli_t &c) {
  r.clid = my_kivi * 65536 + c.no;
  r.status = c.status;
  r.pcount = c.pcount;
  r.idletime = static_cast<int32_t>(idle_seconds(c));
  r.remote_sa = kiv_cli_remote(&c);
  r.local_sa = *c.local_sa;
  // The record's field is shorter than a user name may be: the name is cut, always terminated.
  const char *user = kivc_user(&c);
  const size_t n = strnlen(user, sizeof(r.usrname) - 1);
  std::memcpy(r.usrname, user, n);
  r.usrname[n] = '\0';
}

int info_clients(int i, header_t *hp) {
  ov_msg own(hp);
  int live = 0;
  for (int k = 0; k < max_clii; k++) live += cli[k].fd >= 0;
  if (live == 0) {
    hp->etc = 0;
    hp->svci.len = hp->asize = 0;
    return kiv_answer_link(i, own.release(), ovmsg_reply_ok(INFO));
  }
  const bool summary = hp->svci.flags == INFO_CLIENT_SUMMARY;
  const int count = summary ? 1 : live;
  const int size = static_cast<int>(sizeof(ciout_s)) * count;
  header_t *rp = new_records(INFO_CLIENTS, size);
  if (rp == nullptr) return kiv_answer_link(i, own.release(), ovmsg_reply_err(INFO));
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
  return kiv_reply_to_link(i, rp);
}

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
    if ((cfg.options & SVR_OPT_BLOCKLISTEN) == 0 || (cfg.options & SVR_OPT_BLOCKLISTEN_CLOSE_CLIENTS) == 0) continue;
    if (_shms_svr != nullptr && _shms_svr[s].status == ST_READY) continue;
    if (clilisten_status(index) != OVST_BLOCK_LISTEN) continue;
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
  c.http_flags = (c.http_flags & ~KIVC_CONN_KEEPALIVE) | KIVC_CONN_CLOSE;
}

}  // namespace

int kiv_reply_to_link(int i, header_t *hp) {
  hp->type = TPROC_KIV;
  return ready_for_send_to_tproc_u(&tproc[i], hp, 1);
}

int suspend_request_msg(int i, header_t *hp) {
  const int svri = hp->svci.cd;
  if (!kiv_valid_server(svri)) {
    kiv_log_bad_index("SUSPEND", svri);
    return kiv_answer_link(i, hp, ovmsg_reply_err(SUSPEND));
  }
  kiv_set_server_status(svri, ST_BLOCKED);
  if (server_busy(svri)) {
    // The manager counts one answer per handler: only the newest parked request is answered.
    hp->type = TPROC_KIV;
    kiv_msg_hold(svr[svri].hp, hp);
    return 1;
  }
  return kiv_answer_link(i, hp, ovmsg_reply_ok(SUSPEND));
}

int kiv_suspend_answer_parked(int svri) {
  if (!kiv_valid_server(svri) || svr[svri].status != ST_BLOCKED || server_busy(svri)) return 0;
  header_t *hp = svr[svri].hp;
  svr[svri].hp = nullptr;
  if (hp == nullptr) return 0;
  return kiv_answer_link(TPROC_SLOT_MOX, hp, ovmsg_reply_ok(SUSPEND));
}

int info_request_msg(int i, header_t *hp) {
  ov_msg own(hp);
  switch (hp->rcode) {
    case INFO_SERVERS: return info_servers(i, own.release());
    case INFO_CLIENTS: return info_clients(i, own.release());
    default:
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00256] Internal error. Unknown INFO request option. code=%d ", hp->rcode);
      return -1;
  }
}

int set_request_msg(int, header_t *hp) {
  const ov_msg own(hp);
  const int section = hp->rcode;
  const int field = hp->svci.cd;
  // Only these sections hold settings a running handler follows.
  if (section != SEC_NODE && section != SEC_DOMAIN && section != SEC_PLUGIN) return 1;
  for (const kiv_setting_fn fn : kiv_core_hooks.setting_changed) fn(section, field);
  return 1;
}

namespace {

// A DISCON reply goes back where the request came from: to the server process on its own
// connection (i is then its unified index), else to the link it arrived on.
int discon_answer(int kind, int i, header_t *hp, int reply) {
  if (kind != KIV_DISCON_FROM_SPR) return kiv_answer_link(i, hp, reply);
  hp->msgtype = reply;
  hp->type = TPROC_KIV;
  return kiv_core_hooks.spr_send(i - max_cindex, hp, -1);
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
  const bool force = flags & OVADM_DISCON_FORCE;
  hp->rcode = 0;
  if (flags & (OVADM_DISCON_ALL | OVADM_DISCON_IDLE)) {
    for (int k = 0; k < max_clii; k++) {
      cli_t *c = live_client(k);
      if (c == nullptr || (c->status == ST_RUNNING && !force)) continue;
      if ((flags & OVADM_DISCON_IDLE) && idle_seconds(*c) <= hp->svci.cd) continue;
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
  if (!kiv_valid_server(svri)) {
    kiv_log_bad_index("SVRDOWN_PREPARE", svri);
    return kiv_answer_link(i, hp, ovmsg_reply_err(SVRDOWN_PREPARE));
  }
  if (server_busy(svri)) return kiv_answer_link(i, hp, ovmsg_reply_err(SVRDOWN_PREPARE));
  kiv_set_server_status(svri, ST_DOWN_WAIT);
  return kiv_answer_link(i, hp, ovmsg_reply_ok(SVRDOWN_PREPARE));
}

int clilisten_request_msg(int, header_t *hp) {
  const ov_msg own(hp);
  const int reopened = hp->svci.flags;
  const int index = hp->svci.cd;
  if (reopened != 0) return 1;
  const int vhosts = _shmc.sysinfo != nullptr ? _shmc.sysinfo->vhost_count : 0;
  if (index < -1 || index > vhosts) {
    kiv_log_bad_index("CLILISTEN", index);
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

int set_ttl_dns_resolve(int, header_t *hp) {
  const ov_msg own(hp);
  const int rproxyi = hp->rcode;
  const int ttl = hp->svci.cd;
  const int proxies = _shmc.sysinfo != nullptr ? _shmc.sysinfo->reverse_proxy_count : 0;
  if (rproxyi < 0 || rproxyi >= proxies || hp->svci.len != static_cast<int>(sizeof(ov_sockaddr_t))) {
    kiv_log_bad_index("DNS_RESOLVE", rproxyi);
    return -1;
  }
  if (ttl != -1 && _shms.rproxy != nullptr) {
    rproxy_stat_t &row = _shms.rproxy[static_cast<size_t>(proxies) * my_kivi + rproxyi];
    memcpy(&row.server_sa, hp + 1, sizeof(row.server_sa));
  }
  return 1;
}
