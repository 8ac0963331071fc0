// Pairing a gateway client with a back end: the gateway its local address names, the ACCESS
// check, the rotation over the back ends with failover to the next one, the non-blocking connect
// and its completion, and the PROXY line that opens the upstream stream.
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "kiv_http1.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovnet.h"
#include "tcpgw/kiv_tcpgw_int.h"

namespace {

tcpgw_svr_t *gateway_of(int ind) {
  for (int k = 0; k < tcpgw_svr_count; k++)
    if (tcpgw_svr[k].tcpgw_ind == ind) return &tcpgw_svr[k];
  return nullptr;
}

void stat_names(cli_t *c, const char *name, int other_no) {
  if (cli_stat_t *st = stat_of(c)) {
    st->spri = other_no;
    std::snprintf(st->usrname, sizeof st->usrname, "%s", name);
  }
}

void set_status(cli_t *c, int status) {
  c->status = status;
  if (cli_stat_t *st = stat_of(c)) st->status = status;
}

// The statistics of a connected upstream: its entry, the start of its connected time, one more
// open connection.
void count_open(tcpgw_conn_s *up) {
  tcpgw_spr_t *p = up->spr;
  tcpgw_stat_t *s = p->tcpgw_svr->stat;
  gettimeofday(&up->stime, nullptr);
  up->stat = s != nullptr ? &s->arr[p->no] : nullptr;
  if (up->stat != nullptr) up->stat->connections++;
}

// The PROXY line goes out before any client byte.
int send_proxy_line(cli_t *up, cli_t *c) {
  char line[2 * OV_SOCKADDR_STRLEN + 64];
  const ov_sockaddr_t peer = kiv_cli_remote(c);
  const int n = tcpgw_proxy_line(line, sizeof line, &peer, c->local_sa);
  if (n < 0) return -1;
  ov_owned<header_t> hp = ov_own(ovmsg_alloc(TPROC_SVR, TCPGW_REQUEST, n, "client(tcpgw) request", OVMEM_CLIENT));
  if (hp == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", OVMSG_HDR_SIZE + n, OVLOG_POS);
    return -1;
  }
  hp->asize = n;
  hp->svci.len = n;
  std::memcpy(hp.get() + 1, line, static_cast<size_t>(n));
  // Nothing is written to a connection before its set-up: the client's bytes wait in the queue,
  // so the line takes the writer's place in front of them.
  if (up->whp != nullptr) return -1;
  up->whp = hp.release();
  up->wlength = 0;
  return 1;
}

// Moves the client data a failed upstream connection held to its successor, in order. Nothing
// of it was written: a connection is written only once it is set up.
void take_over_queue(cli_t *from, cli_t *to) {
  // A queue that could not take a message leaves it to us: it is dropped.
  if (from->whp != nullptr) {
    ov_msg hp(from->whp);
    from->whp = nullptr;
    from->wlength = 0;
    if (enqueue_cli_q(to, hp.get()) >= 0) hp.release();
  }
  while (ov_msg hp{dequeue_cli_q(from)})
    if (enqueue_cli_q(to, hp.get()) >= 0) hp.release();
}

// Tries the back ends of the ring from the client's chosen one on, until one connects or
// is connecting, or every back end of the gateway was tried. 1 connected, 0 under way, -1 none,
// -2 the client was closed on the way.
int try_ring(cli_t *c, tcpgw_svr_t *g) {
  tcpgw_conn_s *gc = kiv_rare_of(c).tcpgw;
  while (gc->retry_count < g->spr_count) {
    const int r = tcpgw_svr_connect_nb(c);
    if (r >= 0) return r;
    // A back end that connected at once and failed its set-up took the client with it (and
    // its record).
    if (c->fd < 0) return -2;
    gc->retry_count++;
    gc->spr = gc->spr->next;
  }
  return -1;
}

}  // namespace

tcpgw_conn_s *tcpgw_state(cli_t *c) {
  if (tcpgw_conn_s *gc = kiv_rare_of(c).tcpgw; gc != nullptr) return gc;
  void *p = kiv_cli_record_alloc(sizeof(tcpgw_conn_s), "tcpgw side");
  if (p == nullptr) return nullptr;
  ov_owned<tcpgw_conn_s> gc = ov_own(new (p) tcpgw_conn_s{});
  // A record that could not be made leaves the side to us.
  if (!kiv_rare_set(c, &cli_rare_s::tcpgw, gc.get())) return nullptr;
  return gc.release();
}

void tcpgw_release(cli_t *c) {
  tcpgw_conn_s *gc = kiv_rare_of(c).tcpgw;
  if (gc == nullptr) return;
  kiv_rare_set(c, &cli_rare_s::tcpgw, nullptr);
  OVMEM_FREE(gc);
}

int _cli_add_for_tcpgw_svr(cli_t *c) {
  const int ind = get_tcpgw_ind(c);
  tcpgw_svr_t *g = ind >= 0 ? gateway_of(ind) : nullptr;
  if (g == nullptr || g->tcpgw == nullptr || g->spr_count == 0) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00030] Failed to add new TCPGW connection to the table. ");
    connectionCloseWithCaller(c, 1);
    return -1;
  }
  tcpgw_conn_s *gc = tcpgw_state(c);
  if (gc == nullptr) {
    connectionCloseWithCaller(c, 1);
    return -1;
  }
  const tcpgw_info_t *info = g->tcpgw;
  gc->connection_log = info->client_connection_log;
  tcpgw_log_client(c, false);
  const ov_sockaddr_t peer = kiv_cli_remote(c);
  if (!tcpgw_access_allowed(info->access_ind, &peer)) {
    gc->connection_log = 0;
    connectionCloseWithCaller(c, 1);
    return -1;
  }
  kiv_rare_set(c, &cli_rare_s::idle_limit, info->timeout);
  kiv_fold_timeout(info->timeout);
  g->prev_sched_spri = (g->prev_sched_spri + 1) % g->spr_count;
  gc->spr = &g->tcpgw_spr[g->prev_sched_spri];
  gc->retry_count = 0;
  stat_names(c, "tcpgw-c", -1);
  const int r = try_ring(c, g);
  if (r == -1) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00030] Failed to add new TCPGW connection to the table. ");
    connectionCloseWithCaller(c, 1);
  }
  return r < 0 ? -1 : r;
}

int tcpgw_svr_connect_nb(cli_t *c) {
  tcpgw_conn_s *gc = kiv_rare_of(c).tcpgw;
  tcpgw_spr_t *p = gc != nullptr ? gc->spr : nullptr;
  if (p == nullptr || p->status != TCPGW_SPR_UP) return -1;
  const tcpgw_info_t *info = tcpgw_info_of(p);
  const node_info_t *n = _shmc.node;
  int fd = -1;
  const int rc = _ovnetwork_connect_sockaddr_nb(&p->server_sa, &fd, n->sendbufsize, n->recvbufsize);
  if (rc < 0) {
    tcpgw_spr_mark_down(p, _current_time);
    return -1;
  }
  const int i = cli_add_for_cli(2, fd, CLIENT_TCPGW, rc == 1 ? ST_READY : ST_TRYING_TO_CONNECT, nullptr);
  if (i < 0) {
    // The table closed the descriptor.
    if (i == -1)
      ovlog(OVLOGGER_KIV, OVLOG_WARN,
            "[KIV-00347] %s. Ran out of unused client structures. Aborting the request. Try increasing MaxUser or the "
            "maximum number of open files. Also try to use additional KIV processes. ",
            "TCPGW");
    return -1;
  }
  cli_t *up = &cli[i];
  up->clitype = CLITYPE_TCPGW_SVR;
  kiv_cli_set_reader(up, KIV_READ_TCPGW);
  tcpgw_conn_s *ug = tcpgw_state(up);
  if (ug == nullptr) {
    // Nothing links the upstream yet: it goes alone, and the ring tries the next back end.
    connectionCloseWithCaller(up, 1);
    return -1;
  }
  ug->cli = c;
  ug->spr = p;
  gc->svr = up;
  kiv_rare_set(up, &cli_rare_s::idle_limit, kiv_rare_of(c).idle_limit);
  kiv_cli_set_remote(up, p->server_sa);
  if (cli_stat_t *st = stat_of(up)) st->remote_sa = p->server_sa;
  stat_names(up, "tcpgw-s", c->no);
  stat_names(c, "tcpgw-c", up->no);
  if (up->ev != nullptr) ovev_set_read(up->ev, kiv_cli_reader(up), up);
  if (rc == 1) {
    gc->retry_count = 0;
    return tcpgw_upstream_ready(up) < 0 ? -1 : 1;
  }
  if (up->ev != nullptr) ovev_set_write(up->ev, cli_write_event_cb, up);
  // The client is read again once its upstream can take the bytes.
  if (c->ev != nullptr) ovev_clear_read(c->ev);
  kiv_rare_set(up, &cli_rare_s::idle_limit, info->connect_timeout);
  kiv_fold_timeout(info->connect_timeout);
  return 0;
}

int tcpgw_upstream_ready(cli_t *up) {
  tcpgw_conn_s *ug = kiv_rare_of(up).tcpgw;
  cli_t *c = ug->cli;
  set_status(up, ST_READY);
  up->litime = _current_time;
  count_open(ug);
  kiv_rare_set(up, &cli_rare_s::idle_limit, c != nullptr ? kiv_rare_of(c).idle_limit : kiv_rare_of(up).idle_limit);
  if (up->ev != nullptr) ovev_set_read(up->ev, kiv_cli_reader(up), up);
  if (c != nullptr && c->ev != nullptr) ovev_set_read(c->ev, kiv_cli_reader(c), c);
  if (ug->reuse_connection == 0) {
    if (c != nullptr && tcpgw_info_of(ug->spr)->proxy_protocol != 0 && send_proxy_line(up, c) < 0) {
      _tcpgw_cs_close(up, 1);
      return -1;
    }
    ug->reuse_connection = 1;
  }
  return _reply_to_tcpgw_cs(up) < 0 ? -1 : 1;
}

int _tcpgw_svr_connect_check(cli_t *up) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(up->fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
  if (err == 0) {
    ov_sockaddr_t peer;
    if (ov_sockaddr_getpeername(&peer, up->fd) < 0) {
      ovlog_errno(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00081] getpeername failed. fd=%d ", up->fd);
      err = errno != 0 ? errno : ENOTCONN;
    }
  }
  if (up->ev != nullptr) ovev_clear_write(up->ev);
  if (err == 0) return tcpgw_upstream_ready(up);

  tcpgw_conn_s *ug = kiv_rare_of(up).tcpgw;
  tcpgw_spr_t *p = ug->spr;
  cli_t *c = ug->cli;
  tcpgw_spr_mark_down(p, _current_time);
  if (c == nullptr || kiv_rare_of(c).tcpgw == nullptr) {
    connectionCloseWithCaller(up, 1);
    return -1;
  }
  tcpgw_svr_t *g = p->tcpgw_svr;
  kiv_rare_of(c).tcpgw->retry_count++;
  kiv_rare_of(c).tcpgw->spr = p->next;
  // The failed connection leaves the pair first, so that its close leaves the client alone.
  ug->cli = nullptr;
  kiv_rare_of(c).tcpgw->svr = nullptr;
  const int r = try_ring(c, g);
  if (r < 0) {
    // No back end is left: the client of a raw stream learns it from the close.
    connectionCloseWithCaller(up, 1);
    if (r == -1) connectionCloseWithCaller(c, 1);
    return -1;
  }
  cli_t *next = kiv_rare_of(c).tcpgw->svr;
  take_over_queue(up, next);
  connectionCloseWithCaller(up, 1);
  if (r == 1) return _reply_to_tcpgw_cs(next) < 0 ? -1 : 1;
  return 0;
}
