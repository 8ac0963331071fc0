// Back ends that refused a connection: marked down for CheckAliveTime, then probed with a
// non-blocking connect until one succeeds and the back end takes clients again.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "ovlog.h"
#include "ovnet.h"
#include "tcpgw/kiv_tcpgw_int.h"

namespace {

// Keeps the earliest pending deadline, with 0 meaning none: 130 then 120 leaves 120, and a later
// 150 changes nothing.
void lower_expire(time_t at) {
  if (at > 0 && (_tcpgw_expire_time == 0 || at < _tcpgw_expire_time)) _tcpgw_expire_time = at;
}

void mark_up(tcpgw_spr_t *p) {
  p->status = TCPGW_SPR_UP;
  p->etime = 0;
}

// Down again for CheckAliveTime, or up when the gateway never keeps a back end down.
void down_or_up(tcpgw_spr_t *p, time_t now) {
  if (tcpgw_info_of(p)->check_alive_time > 0) tcpgw_spr_mark_down(p, now);
  else mark_up(p);
}

// The reset to -1 matters: _chk_tcpgw takes a descriptor of 0 or more as a probe still open.
void close_probe(tcpgw_spr_t *p) {
  if (p->ev != nullptr) ovev_free(p->ev, OVEV_FREE_FD_CLOSED);
  p->ev = nullptr;
  if (p->alive_fd >= 0) close(p->alive_fd);
  p->alive_fd = -1;
}

void start_probe(tcpgw_spr_t *p, time_t now) {
  const node_info_t *n = _shmc.node;
  int fd = -1;
  const int rc = _ovnetwork_connect_sockaddr_nb(&p->server_sa, &fd, n->sendbufsize, n->recvbufsize);
  if (rc < 0) {
    down_or_up(p, now);
    return;
  }
  ovev *ev = rc == 0 ? ovev_alloc(fd) : nullptr;
  if (ev == nullptr) {
    close(fd);
    mark_up(p);
    return;
  }
  p->alive_fd = fd;
  p->ev = ev;
  ovev_set_write(ev, tcpgw_check_alive_write_event_cb, p);
  p->status = TCPGW_SPR_PROBING;
  const int limit = tcpgw_info_of(p)->connect_timeout;
  // Without a connect timeout the probe has no deadline, and its write event alone ends it.
  p->etime = limit > 0 ? now + limit : 0;
}

}  // namespace

// Without CheckAliveTime the status stays as it was; with 30 at time 1000 the probe is due at
// 1030.
void tcpgw_spr_mark_down(tcpgw_spr_t *p, time_t now) {
  const int cat = tcpgw_info_of(p)->check_alive_time;
  if (cat <= 0) return;
  p->status = TCPGW_SPR_DOWN;
  p->etime = now + cat;
  lower_expire(p->etime);
}

void _chk_tcpgw(time_t now) {
  if (tcpgw_svr_count == 0 || _tcpgw_expire_time == 0 || now < _tcpgw_expire_time) return;
  // The minimum is rebuilt during this pass, so a back end still waiting must lower it again or
  // its deadline is lost.
  _tcpgw_expire_time = 0;
  for (int k = 0; k < tcpgw_svr_count; k++) {
    tcpgw_svr_t &g = tcpgw_svr[k];
    for (int s = 0; s < g.spr_count; s++) {
      tcpgw_spr_t *p = &g.tcpgw_spr[s];
      if (p->status == TCPGW_SPR_UP) continue;
      if (p->etime == 0 && p->status == TCPGW_SPR_PROBING) continue;  // waits for its completion
      if (now < p->etime) {
        lower_expire(p->etime);
        continue;
      }
      // Past the deadline, an open descriptor means the probe timed out; without one, the down
      // time is over.
      if (p->alive_fd >= 0) {
        ovlog_trace("connect timed out. tcpgwp=%p, fd=%d", static_cast<void *>(p), p->alive_fd);
        close_probe(p);
        down_or_up(p, now);
      } else {
        start_probe(p, now);
      }
      // Enters the deadline of a probe just started; a back end now up has etime 0, which is
      // ignored.
      lower_expire(p->etime);
    }
  }
}

void tcpgw_check_alive_write_event_cb(ovev *, void *arg) {
  auto *p = static_cast<tcpgw_spr_t *>(arg);
  int err = 0;
  socklen_t len = sizeof err;
  // Writability only says the connect finished; SO_ERROR tells whether it succeeded, and is read
  // before close_probe drops the descriptor.
  if (getsockopt(p->alive_fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
  close_probe(p);
  if (err != 0 && tcpgw_info_of(p)->check_alive_time > 0) tcpgw_spr_mark_down(p, _current_time);
  else mark_up(p);
}
