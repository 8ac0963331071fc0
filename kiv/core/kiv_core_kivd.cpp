// The handler's own Unix socket (the path directory followed by "kivd" and the handler index):
// server processes and the handlers that start later connect here. This file takes the
// connections and the registration of another handler; server-process registration comes with
// the server-process connections.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "kiv.h"
#include "route/kiv_route_relay.h"
#include "kiv_core_cmd.h"
#include "ovconfig.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovproc.h"

int kivd_listen_fd = -1;
ov_sockaddr_t kivd_listen_sa;

namespace {

ovev *kivd_ev = nullptr;
int kivd_status = 0;
// Read state of the slots that have not registered yet: one framed message each.
tproc_t *spr_rd = nullptr;

tproc_t *reader_of(int s) {
  if (spr_rd == nullptr) {
    spr_rd = static_cast<tproc_t *>(OVMEM_ALLOC(sizeof(tproc_t) * spr_size, "spr_rd", OVMEM_SERVER));
    if (spr_rd == nullptr) return nullptr;
    for (int i = 0; i < spr_size; i++) init_tproc_elem(&spr_rd[i]);
  }
  return &spr_rd[s];
}

void drop_reader(int s) {
  if (spr_rd == nullptr) return;
  if (spr_rd[s].rhp != nullptr) OVMEM_FREE(spr_rd[s].rhp);
  init_tproc_elem(&spr_rd[s]);
}

void close_slot(int s) {
  const int fd = spr[s].fd;
  drop_reader(s);
  spr_del(s);
  if (fd >= 0) close(fd);
}

void kiv_tproc_listen_cb(ovev *, void *) {
  const int fd = _tproc_accept(kivd_listen_fd);
  if (fd < 0) {
    ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00002] Error while accepting a tproc connection. ");
    return;
  }
  if (spr_add(fd, nullptr) < 0) close(fd);
}

// Another handler registers: the connection leaves the server-process table and becomes the
// peer link of that handler, which is answered 1101 on it.
void register_from_kiv(int s, header_t *hp) {
  const int k = hp->svci.cd;
  free_cache_hp(hp);
  if (k < 0 || k >= _shmc.node->kiv || k == my_kivi || k + TPROC_SLOT_KIV0 >= tproc_size) {
    kiv_refuse_kiv_index(k);
    close_slot(s);
    return;
  }
  const int fd = spr[s].fd;
  ovev *ev = spr[s].ev;
  spr[s].ev = nullptr;
  drop_reader(s);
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

}  // namespace

void kiv_kivd_path(char *out, size_t room, int kivi) { snprintf(out, room, "%skivd%03d", _shmc.node->pathdir, kivi); }

int _kiv_listen_for_spr() {
  char path[512];
  kiv_kivd_path(path, sizeof(path), my_kivi);
  memset(&kivd_listen_sa, 0, sizeof(kivd_listen_sa));
  const node_info_t *n = _shmc.node;
  const int fd = _tproc_listen(path, n->listenbacklog, n->kiv_ipc_sendbufsize, n->kiv_ipc_recvbufsize, &kivd_listen_sa);
  if (fd < 0) {
    ovlog_errno(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00393] Failed to set up the tproc listen point. path=%s ", path);
    kivd_status = 0;
    return fd;
  }
  _ovset_fl(fd, O_NONBLOCK);
  _ovset_fd(fd, 1);
  kivd_ev = ovev_alloc(fd);
  if (kivd_ev == nullptr) {
    close(fd);
    unlink(path);
    return -1;
  }
  ovev_set_read(kivd_ev, kiv_tproc_listen_cb, nullptr);
  kivd_listen_fd = fd;
  kivd_status = ST_LISTEN;
  return 1;
}

void kiv_kivd_close() {
  if (kivd_listen_fd < 0) return;
  if (kivd_ev != nullptr) ovev_free(kivd_ev, OVEV_FREE_FD_CLOSED);
  kivd_ev = nullptr;
  close(kivd_listen_fd);
  kivd_listen_fd = -1;
  kivd_status = 0;
  char path[512];
  kiv_kivd_path(path, sizeof(path), my_kivi);
  unlink(path);
  OVMEM_FREE(spr_rd);
  spr_rd = nullptr;
}

void spr_read_event_cb(ovev *ev, void *arg) {
  const int s = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  if (get_on_clear_event(ev)) return;
  spr_t &p = spr[s];
  p.next_ev_pending = 0;
  p.ssl_read_pending = 0;
  p.litime = _current_time;
  if (get_err_event(ev)) {
    ovlog_errno(OVLOGGER_KIV, OVLOG_WARN,
                "[KIV-00031] Error while reading from server. Closing connection. spri=%d, status=%d, type=%s ", s,
                p.status, st_str(p.svrtype));
    close_slot(s);
    return;
  }
  tproc_t *rd = reader_of(s);
  if (rd == nullptr) {
    close_slot(s);
    return;
  }
  rd->fd = p.fd;
  const int r = read_tprocmsg_async(rd);
  if (r == 1) return;
  if (r <= 0) {
    if (r < 0)
      ovlog_errno(OVLOGGER_KIV, OVLOG_WARN,
                  "[KIV-00031] Error while reading from server. Closing connection. spri=%d, status=%d, type=%s ", s,
                  p.status, st_str(p.svrtype));
    close_slot(s);
    return;
  }
  header_t *hp = rd->rhp;
  rd->rhp = nullptr;
  rd->rlength = 0;
  hp->svci.flags &= ~(HP_FLAG_SHARED | HP_FLAG_INTERNAL);
  if (hp->msgtype == REGISTER && hp->type == TPROC_KIV) {
    register_from_kiv(s, hp);
    return;
  }
  if (p.svri >= 0 && kiv_spr_route_msg(s, hp) > 0) return;
  // STUB(svr): registration of server processes and engines, and the rest of what a registered
  // server process sends, come with the server-process connections.
  ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "server-process message not handled yet. spri=%d, msgtype=%d", s, hp->msgtype);
  free_cache_hp(hp);
  close_slot(s);
}
