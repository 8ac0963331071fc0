// The handler's own Unix socket (the path directory followed by "kivd" and the handler index):
// server processes and the handlers that start later connect here. Every connection it takes
// sits in a server-process slot until its first message, a registration, says where it belongs
// (spr/kiv_spr_reg.cpp reads that).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "kiv.h"
#include "ovconfig.h"
#include "ovlog.h"
#include "ovproc.h"

int kivd_listen_fd = -1;
ov_sockaddr_t kivd_listen_sa;

namespace {

ovev *kivd_ev = nullptr;
int kivd_status = 0;

void kiv_tproc_listen_cb(ovev *, void *) {
  const int fd = _tproc_accept(kivd_listen_fd);
  if (fd < 0) {
    ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00002] Error while accepting a tproc connection. ");
    return;
  }
  // The socket file's mode is the first guard; the kernel's word on the peer's user is the
  // second, so a process of another user that reaches the socket is never taken as ours.
  if (ov_peer_same_user(fd) != 1) {
    ov_peer_cred_t c{-1, -1};
    ov_peer_cred(fd, &c);
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00901] Refused a connection on the server-process socket from another user. uid=%d, pid=%d ", c.uid,
          c.pid);
    close(fd);
    return;
  }
  if (spr_add(fd, nullptr) < 0) close(fd);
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
}
