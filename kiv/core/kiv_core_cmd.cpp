// The manager's command set in the handler: one entry point per message number.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <span>

#include "core/kiv_core_access.h"
#include "kiv.h"
#include "kiv_core_cmd.h"
#include "kiv_core_hooks.h"
#include "kiv_core_listen.h"
#include "ovconfig.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovproc.h"
#include "ovsvrtype.h"

namespace {

int multinode(int, header_t *hp) {
  const ov_msg own(hp);
  ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00371] Unexpected multi-node messages. Internal error. %s", OVLOG_POS);
  return -1;
}

// The administration tools expect no reply to a refresh.
int cache_refresh_msg(int, header_t *hp) {
  const ov_msg own(hp);  // the cache reads the command and keeps nothing of it
  kiv_core_hooks.cache_refresh(hp);
  return 1;
}

int logsync_msg(int i, header_t *hp) {
  kiv_core_hooks.alog_sync(i, hp);
  return 1;
}

int discon_from_mox(int i, header_t *hp) { return discon_request_msg(KIV_DISCON_FROM_MOX, i, hp); }

int engine_removed_msg(int i, header_t *hp) {
  kiv_core_hooks.zsv_engine_removed(i, hp);
  return 1;
}

const kiv_command_row commands[] = {
    {DOWN,                kiv_down_request_msg},
    {NODE_KIV_START,      multinode},
    {119,                 multinode},  // NODE_KIV_DOWN
    {120,                 multinode},  // NODE_DEAD
    {SUSPEND,             suspend_request_msg},
    {INFO,                info_request_msg},
    {SET,                 set_request_msg},
    {DISCON,              discon_from_mox},
    {SVRDOWN_PREPARE,     sprdown_prepare_msg},
    {CLILISTEN,           clilisten_request_msg},
    {CACHEREFRESH,        cache_refresh_msg},
    {LOGSYNC,             logsync_msg},
    {PYL_REGISTER_NOTIFY, pyl_register_notify_msg},
    {177,                 engine_removed_msg},  // ZSV_ENGINE_REMOVED
    {NPING,               nping_request_msg},
    {DUMP_KIVINFO,        dump_kivinfo_request_msg},
    {DNS_RESOLVE,         set_ttl_dns_resolve},
};

void close_kivd_socket() { kiv_kivd_close(); }

// A graceful shutdown goes on while clients of this handler are still counted.
bool graceful_down_in_progress() { return _shmc.sysinfo != nullptr && _shmc.sysinfo->graceful_down == 1; }

void reset_engine_row(int s) {
  if (spr_stat_t *row = kiv_spr_row(s)) row->status = row->client_status = row->flow_control = 0;
}

int kiv_graceful_down_request_msg(int, header_t *hp) {
  close_kivd_socket();
  // No new clients while the last ones finish: the handler's own listening points close too.
  kiv_listen_close_all();
  if (_shms.tproc != nullptr) ovshm_kiv_row(_shms, my_kivi).status = 0;
  free_cache_hp(hp);
  for (int s = 0; s < spr_size; s++) {
    spr_t &p = spr[s];
    if (p.fd < 0 || p.svrtype != SVRTYPE_ZSV || p.status != ST_READY || p.whp != nullptr) continue;
    _ovclr_fl(p.fd, O_NONBLOCK);
    kiv_core_hooks.zsv_send_down(s, 1, 1);
    reset_engine_row(s);
  }
  // The close of the last client ends the process (cli_del); busy clients end it after their
  // reply, HTTP/2 connections after the streams they have, WebSockets and tunnels on their own.
  kiv_stop_begin();
  return 1;
}

}  // namespace

void kiv_mox_command(int i, header_t *hp) {
  ov_msg own(hp);
  const std::span<const kiv_command_row> tables[] = {commands, kiv_core_hooks.area_commands};
  for (const std::span<const kiv_command_row> rows : tables) {
    for (const kiv_command_row &row : rows) {
      if (row.msgtype != hp->msgtype) continue;
      row.fn(i, own.release());
      return;
    }
  }
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00015] Unexpected message from MOX. msgtype=%d ", hp->msgtype);
}

void kiv_refuse_kiv_index(int k) {
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00646] Invalid handler index in the REGISTER message. kivi=%d, kiv_count=%d ",
        k, _shmc.node != nullptr ? _shmc.node->kiv : 0);
}

void kiv_flush_mox_link() {
  if (mox_tprocp == nullptr || mox_tprocp->fd < 0) return;
  const int fd = mox_tprocp->fd;
  _ovclr_fl(fd, O_NONBLOCK);
  for (header_t *hp = mox_tprocp->whp; hp != nullptr; hp = dequeue_tproc_q(mox_tprocp)) {
    const ov_msg own(hp);
    const int off = mox_tprocp->wlength;
    mox_tprocp->whp = nullptr;
    mox_tprocp->wlength = 0;
    const int total = static_cast<int>(sizeof(header_t)) + hp->svci.len;
    const int n = _ovwriten(fd, reinterpret_cast<char *>(hp) + off, total - off);
    if (n != total - off) break;
  }
}

void kiv_unregister() {
  if (mox_tprocp == nullptr || mox_tprocp->fd < 0) return;
  // What is already queued (log lines above all) goes out before the farewell.
  kiv_flush_mox_link();
  const int fd = mox_tprocp->fd;
  if (_ovsend_procmsg_nodata(fd, UNREGISTER, 0, 0, 0) < 0) return;
  // The answer only says the manager heard it.
  const ov_owned<header_t> reply = ov_own(_ovread_procmsg_sync_timeout(fd, OVMOX_REPLY_TIMEOUT));
}

int kiv_down_request_msg(int i, header_t *hp) {
  kiv_core_hooks.plugin_terminate();
  if (graceful_down_in_progress() && _shmc.node->clicount[my_kivi] > 0) {
    kiv_graceful_down_request_msg(i, hp);
    return 1;
  }
  close_kivd_socket();
  for (int s = 0; s < spr_size; s++) {
    spr_t &p = spr[s];
    if (p.fd < 0 || p.status == ST_NOT_READY || p.svrtype != SVRTYPE_ZSV || p.whp != nullptr) continue;
    _ovclr_fl(p.fd, O_NONBLOCK);
    kiv_core_hooks.zsv_send_down(s, 0, p.status == ST_READY && graceful_down_in_progress() ? 1 : 0);
    reset_engine_row(s);
  }
  free_cache_hp(hp);
  kiv_exit_unregistered();
}

void kiv_exit_unregistered() {
  kiv_unregister();
  if (_shms.tproc != nullptr) ovshm_kiv_row(_shms, my_kivi).status = 0;
  kiv_normal_end();
  exit(0);
}

int nping_request_msg(int i, header_t *hp) {
  hp->msgtype = ovmsg_reply_ok(hp->msgtype);
  kiv_reply_to_link(i, hp);
  return 1;
}

void kiv_graceful_window() {
  const system_info_t *sys = _shmc.sysinfo;
  if (sys == nullptr || sys->graceful_down != 1) return;
  kiv_stop_sweep();
  if (_current_time - sys->graceful_curtime + 5 < sys->graceful_timeout) return;
  // An idle engine link hears DOWN again every turn until it closes.
  for (int s = 0; s < spr_size; s++) {
    spr_t &p = spr[s];
    if (p.fd < 0 || p.status == ST_NOT_READY || p.svrtype != SVRTYPE_ZSV) continue;
    if (p.whp != nullptr && p.wlength > 0) continue;
    _ovclr_fl(p.fd, O_NONBLOCK);
    kiv_core_hooks.zsv_send_down(s, 1, 1);
    reset_engine_row(s);
    p.status = ST_UNREGISTERED;
  }
}

int pyl_register_notify_msg(int, header_t *hp) {
  const ov_msg own(hp);
  // A link that is still up (or connecting) stays; the listener's new socket is only tried
  // when there is none.
  if (tproc[TPROC_SLOT_PYL].fd >= 0 && tproc[TPROC_SLOT_PYL].status != ST_TRYING_TO_CONNECT) return 1;
  if (tproc[TPROC_SLOT_PYL].fd >= 0) tproc_close(TPROC_SLOT_PYL);
  return _pyl_connect_nb() < 0 ? -1 : 1;
}

int dump_kivinfo_request_msg(int, header_t *hp) {
  const int what = hp->svci.flags;
  // Dropped first, so that the memory dump does not list the command that asked for it.
  free_cache_hp(hp);
  if (what == 1) return kivmem_dump() < 0 ? -1 : 1;
  if (what == 0) kiv_core_hooks.cache_dump_list();
  return 1;
}
