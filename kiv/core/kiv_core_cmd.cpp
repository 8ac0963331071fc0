// The manager's command set in the handler: one entry point per message number.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "kiv.h"
#include "kiv_core_cmd.h"
#include "ovconfig.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovproc.h"

namespace {

typedef int (*command_fn)(int i, header_t *hp);

int multinode(int, header_t *hp) {
  ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00371] Unexpected multi-node messages. Internal error. %s", OVLOG_POS);
  free_cache_hp(hp);
  return -1;
}

// STUB(command): commands whose handlers belong to areas not built yet (servers, clients,
// caches, access logs, reverse proxy) are taken and released.
int not_built(int, header_t *hp) {
  ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "command not handled yet. msgtype=%d", hp->msgtype);
  free_cache_hp(hp);
  return 1;
}

struct command_row {
  int msgtype;
  command_fn fn;
};

const command_row commands[] = {
    {DOWN,                kiv_down_request_msg},
    {NODE_KIV_START,      multinode},
    {119,                 multinode},  // NODE_KIV_DOWN
    {120,                 multinode},  // NODE_DEAD
    {SUSPEND,             not_built},
    {125,                 not_built},  // RESUME
    {INFO,                not_built},
    {SET,                 not_built},
    {QPURGE,              not_built},
    {DISCON,              not_built},
    {139,                 not_built},  // SVRDOWN_PREPARE
    {143,                 not_built},  // CLILISTEN
    {144,                 not_built},  // CACHEREFRESH
    {LOGSYNC,             logsync_request_msg},
    {PYL_REGISTER_NOTIFY, pyl_register_notify_msg},
    {177,                 not_built},  // ZSV_ENGINE_REMOVED
    {NPING,               nping_request_msg},
    {DUMP_KIVINFO,        dump_kivinfo_request_msg},
    {400,                 not_built},  // DNS_RESOLVE
    {2106,                not_built},  // AUTO_SPRBOOT_CANCEL
    {2107,                not_built},  // AUTO_SPRDOWN_CANCEL
};

void close_kivd_socket() { kiv_kivd_close(); }

}  // namespace

void kiv_mox_command(int i, header_t *hp) {
  for (const command_row &row : commands) {
    if (row.msgtype != hp->msgtype) continue;
    row.fn(i, hp);
    return;
  }
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00015] Unexpected message from MOX. msgtype=%d ", hp->msgtype);
  free_cache_hp(hp);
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
    const int off = mox_tprocp->wlength;
    mox_tprocp->whp = nullptr;
    mox_tprocp->wlength = 0;
    const int total = static_cast<int>(sizeof(header_t)) + hp->svci.len;
    const int n = _ovwriten(fd, reinterpret_cast<char *>(hp) + off, total - off);
    free_cache_hp(hp);
    if (n != total - off) break;
  }
}

void kiv_unregister() {
  if (mox_tprocp == nullptr || mox_tprocp->fd < 0) return;
  // What is already queued (log lines above all) goes out before the farewell.
  kiv_flush_mox_link();
  const int fd = mox_tprocp->fd;
  if (_ovsend_procmsg_nodata(fd, UNREGISTER, 0, 0, 0) < 0) return;
  header_t *reply = _ovread_procmsg_sync_timeout(fd, OVMOX_REPLY_TIMEOUT);
  if (reply != nullptr) OVMEM_FREE(reply);
}

int kiv_down_request_msg(int, header_t *hp) {
  // STUB(plugin): the plug-in is stopped here once plug-ins are built.
  // STUB(command): the graceful form (clients still counted during a graceful shutdown) comes
  // with the connection close; until then every DOWN takes the immediate form.
  close_kivd_socket();
  // STUB(svr): Java-engine links are told DOWN here once the server-process connections exist.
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
  hp->type = TPROC_KIV;
  ready_for_send_to_tproc_u(&tproc[i], hp, 1);
  return 1;
}

int pyl_register_notify_msg(int, header_t *hp) {
  free_cache_hp(hp);
  // A link that is still up (or connecting) stays; the listener's new socket is only tried
  // when there is none.
  if (tproc[TPROC_SLOT_PYL].fd >= 0 && tproc[TPROC_SLOT_PYL].status != ST_TRYING_TO_CONNECT) return 1;
  if (tproc[TPROC_SLOT_PYL].fd >= 0) tproc_close(TPROC_SLOT_PYL);
  return _pyl_connect_nb() < 0 ? -1 : 1;
}

int dump_kivinfo_request_msg(int, header_t *hp) {
  const int what = hp->svci.flags;
  free_cache_hp(hp);
  if (what == 1) return kivmem_dump() < 0 ? -1 : 1;
  // STUB(cache): the response-cache list (flag 0) comes with the response cache.
  return 1;
}
