// Upstream connections: the non-blocking connect, the per-server connection list and pool, the
// connect result, the health ping of idle pooled connections, their time-outs, and the clean-up
// of a slot's reverse-proxy state when it closes.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "apigw/kiv_apigw.h"
#include "core/kiv_core_access.h"
#include "core/kiv_core_timer.h"
#include "cqp/kiv_cqp.h"
#include "kiv_http1.h"
#include "ovlog.h"
#include "ovstatus.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovnet.h"
#include "rproxy/kiv_rproxy_int.h"
#include "rproxy/kiv_rproxy_pool.h"
#include "core/kiv_core_cmd.h"
#include "ovreply.h"
#include "thread/kiv_thread.h"
#include "tls/kiv_tls.h"

namespace {

void set_status(cli_t *c, int status) { kiv_set_status(c, status); }

void unlink_from_server_list(cli_t *up, rproxy_stat_t *rs) {
  cli_stat_t *me = stat_of(up->no);
  if (me == nullptr) return;
  int *link = &rs->rclii;
  for (int guard = 0; *link >= 0 && guard < cli_size; guard++) {
    if (*link == up->no) {
      *link = me->next_rclii;
      break;
    }
    cli_stat_t *st = stat_of(*link);
    if (st == nullptr) break;
    link = &st->next_rclii;
  }
  me->next_rclii = -1;
}

void append_to_server_list(cli_t *up, rproxy_stat_t *rs) {
  int *link = &rs->rclii;
  for (int guard = 0; *link >= 0 && guard < cli_size; guard++) {
    cli_stat_t *st = stat_of(*link);
    if (st == nullptr) break;
    link = &st->next_rclii;
  }
  *link = up->no;
}

bool is_tls(const cli_t *up) { return (up->clitype & CLITYPE_TLS) != 0 && up->ssl_ind >= 0; }

// The handshake failed on the event loop: the object is gone, the request tries elsewhere.
void handshake_failed(cli_t *up, cli_t *c) {
  up->ssl = nullptr;
  connectionCloseWithCaller(up, 1);
  rproxy_process_client_request(c, nullptr, 4);
}

// The next step of a TLS upstream's handshake: on a worker, or one step here. 2 the handshake is
// done; 0 it goes on later; -1 it failed and the connections were dealt with.
int handshake_step(cli_t *up, cli_t *c) {
  if (up->ssl == nullptr && prepare_for_ssl_server(up) < 0) {
    connectionCloseWithCaller(up, 1);
    connectionCloseWithCaller(c, 1);
    return -1;
  }
  if (sslhandshake_byworker) {
    // A finished handshake is the worker completion's to report.
    if (SSL_is_init_finished(up->ssl)) return 0;
    if (sslconnect_request_to_worker(c->no, up, WTASK_SSL_CONNECT) < 0) {
      connectionCloseWithCaller(up, 1);
      connectionCloseWithCaller(c, 1);
      return -1;
    }
    return 0;
  }
  switch (ovSSL_connect(up->ssl_ind, up->ssl, nullptr)) {
    case 2: return 2;
    case 1: rproxy_arm_write(up); return 0;
    case 5: rproxy_arm_read(up); return 0;
    case 0:
    case -1: handshake_failed(up, c); return -1;
    default: return 0;
  }
}

// The upstream is usable: the waiting request goes on.
void upstream_ready(cli_t *up, cli_t *c) {
  set_status(up, 12);
  rproxy_process_client_request(c, nullptr, 2);
}

}  // namespace

int rproxy_connect_to_server(const reverse_proxy_info_t *rp) {
  const ov_sockaddr_t *sa = rproxy_current_sa(rp);
  const node_info_t *n = _shmc.node;
  int fd = -1;
  const int rc = _ovnetwork_connect_sockaddr_nb(sa, &fd, n != nullptr ? n->sendbufsize : 0, n != nullptr ? n->recvbufsize : 0);
  if (rc < 0) return -1;
  const int i = cli_add_for_cli(2, fd, CLIENT_HTTP, rc == 1 ? ST_READY : ST_TRYING_TO_CONNECT, nullptr);
  if (i < 0) {
    if (i == -1)
      ovlog(OVLOGGER_KIV, OVLOG_WARN,
            "[KIV-00347] %s. Ran out of unused client structures. Aborting the request. Try increasing MaxUser or the "
            "maximum number of open files. Also try to use additional KIV processes. ",
            "Reverse proxy");
    return -1;
  }
  cli_t *up = &cli[i];
  cli_rproxy_s *r = kiv_rproxy_take(up);
  if (r == nullptr) {
    // Without its proxy record the slot cannot be an upstream: it goes back unused, and the
    // request sees a connection that could not be made.
    cli_del(up);
    close(fd);
    return -1;
  }
  up->clitype = 0;
  kiv_cli_set_remote(up, *sa);
  up->connect_time = _current_time;
  r->type = RPROXY_SERVER;
  kiv_cli_set_reader(up, KIV_READ_RPROXY_UPSTREAM);
  r->rp_shminfo = rp;
  apigw_route_hold(i, rp);
  if (rp->proxy_sslflag == 1 && rp->proxy_ssl_ind >= 0) {
    // The TLS handshake follows the connect: the connection is not usable before it ends.
    up->clitype |= CLITYPE_TLS;
    up->ssl_ind = rp->proxy_ssl_ind;
    up->status = ST_TRYING_TO_CONNECT;
  }
  if (up->ev != nullptr) {
    ovev_set_read(up->ev, kiv_cli_reader(up), up);
    if (up->status == ST_TRYING_TO_CONNECT) ovev_set_write(up->ev, cli_write_event_cb, up);
  }
  if (cli_stat_t *st = stat_of(i)) {
    std::snprintf(st->usrname, sizeof st->usrname, "rproxy-s");
    st->remote_sa = *sa;
    st->rproxyi = rp->no;
    st->next_rclii = -1;
    st->status = up->status;
  }
  if (rproxy_stat_t *rs = rproxy_stat_of(rp)) {
    rs->server_connections++;
    append_to_server_list(up, rs);
  }
  if (dy_rpinfo_t *d = cqp_route_of(rp)) d->running_cnt++;
  return i;
}

int rproxy_reuse_server_connections(const reverse_proxy_info_t *rp) {
  rproxy_stat_t *rs = rproxy_stat_of(rp);
  if (rs == nullptr || rs->server_connections - rs->websocket_connections < 1) return -1;
  // A listed connection may have left the idle state since (a ping under way): it is dropped
  // here, and its pong lists it again.
  return rproxy_idle.take(rp->no, [rp](int k) {
    const cli_t &c = cli[k];
    return kiv_rproxy_type(&c) == RPROXY_POOLED && c.status == ST_READY && c.fd >= 0 && kiv_rproxy_of(&c).rp_shminfo == rp;
  });
}

int rproxy_connection_schedule(cli_t *, const reverse_proxy_info_t *rp) {
  // A CQP back end announced how many connections it takes.
  if (const dy_rpinfo_t *d = cqp_route_of(rp);
      d != nullptr && rp->max_persistent_server_connections > 0 && d->running_cnt >= rp->max_persistent_server_connections) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00535] Reached the maximum number(%d) of server connections. ",
          rp->max_persistent_server_connections);
    return -2;
  }
  if (apigw_route_is(rp)) {
    const ov_sockaddr_t *sa = rproxy_current_sa(rp);
    if (cli_t *up = apigw_cons_get(apigw_cons_key(sa->addrstr, sa->port).c_str())) return up->no;
  }
  const int k = rproxy_reuse_server_connections(rp);
  if (k >= 0) return k;
  const rproxy_stat_t *rs = rproxy_stat_of(rp);
  if (rs != nullptr && rp->max_persistent_server_connections != 0 &&
      rs->server_connections - rs->websocket_connections >= rp->max_persistent_server_connections)
    return -1;
  const int i = rproxy_connect_to_server(rp);
  if (i >= 0) return i;
  const ov_sockaddr_t *sa = rproxy_current_sa(rp);
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00440] Reverse proxy. Failed to connect to internal server. remote_addr=%s:%d ",
        sa->addrstr, sa->port);
  return -2;
}

int rproxy_close_idle_connection(cli_t *up) {
  const reverse_proxy_info_t *rp = kiv_rproxy_of(up).rp_shminfo;
  const rproxy_stat_t *rs = rproxy_stat_of(rp);
  if (rs == nullptr || rs->server_connections - rs->websocket_connections <= rp->min_persistent_server_connections) return 0;
  ovlog(OVLOGGER_KIV, OVLOG_INFO,
        "[KIV-00441] Closing reverse proxy internal server connection because timeout has expired. remote_addr=%s:%d, "
        "rproxyi=%d ",
        kiv_cli_remote(up).addrstr, up->remote_sa.port, rp->no);
  connectionCloseWithCaller(up, KIV_CLOSE_TIMEOUT);
  return 1;
}

int rproxy_reset_cli_state(cli_t *c) {
  if (!cli.holds(c)) return 0;
  if (kiv_rproxy_type(c) == RPROXY_NONE) return 0;
  cli_rproxy_s &r = *c->reverse_proxy;
  reverse_proxy_context *x = r.ctx;
  const reverse_proxy_info_t *rp = r.rp_shminfo;
  bool queued_next = false;
  const bool was_client = r.type == RPROXY_CLIENT;
  if (r.type == RPROXY_CLIENT) {
    rproxy_client_gone(c, x);
    if (r.pending != nullptr && r.pending != c->rhp) OVMEM_FREE(r.pending);
    r.pending = nullptr;
    // An upstream still connecting for this client no longer has anyone to serve.
    if (cli_stat_t *me = stat_of(c->no)) {
      if (cli_stat_t *peer = stat_of(me->spri); peer != nullptr && peer->spri == c->no) peer->spri = -1;
      me->spri = -1;
    }
    if (x != nullptr) {
      x->client_connection = nullptr;
      cli_t *up = x->server_connection;
      if (up == nullptr) {
        rproxy_reset_context(x);
      } else {
        // The client left in mid-exchange; the upstream cannot be reused with half a
        // response in it, so it is closed too.
        x->server_connection = nullptr;
        up->reverse_proxy->ctx = nullptr;
        rproxy_reset_context(x);
        connectionCloseWithCaller(up, 1);
      }
    }
  } else {
    cli_stat_t *me = stat_of(c->no);
    rproxy_idle.remove(c->no);
    apigw_cons_del(c);
    if (dy_rpinfo_t *d = cqp_route_of(rp); d != nullptr && d->running_cnt > 0) d->running_cnt--;
    if (rproxy_stat_t *rs = rproxy_stat_of(rp)) {
      rs->server_connections--;
      if (r.type == RPROXY_WS_SERVER) {
        rs->websocket_connections--;
        ovlog(OVLOGGER_KIV, OVLOG_INFO, "[KIV-00467] Close the websocket connection. spri=%d, rproxyi=%d ", c->no, rp->no);
      }
      unlink_from_server_list(c, rs);
      queued_next = x == nullptr || x->state != RPS_ERROR;
    }
    if (x != nullptr) {
      x->server_connection = nullptr;
      cli_t *client = x->client_connection;
      if (client == nullptr) {
        rproxy_reset_context(x);
      } else if ((x->header_flags & RPH_SENT) == 0 && x->state != RPS_PONG_END) {
        // The upstream slot was closed under the exchange (not by a read of its close):
        // before the header the client gets 500.
        rproxy_send_error_and_abort(x, nullptr, 500);
      } else {
        // A reply that cannot be completed any more.
        rproxy_abort_response(x);
      }
    }
    if (me != nullptr) {
      if (me->spri >= 0) {
        if (cli_stat_t *peer = stat_of(me->spri)) {
          if (peer->spri == c->no) peer->spri = -1;
        }
      }
      me->spri = -1;
      me->rproxyi = -1;
      me->next_rclii = -1;
      me->stime = {};
    }
  }
  r.type = RPROXY_NONE;
  r.ctx = nullptr;
  r.rp_shminfo = nullptr;
  r.rpg_shminfo = nullptr;
  r.ping_cnt = r.allowed_check = r.auth_type = r.deployed = 0;
  r.rproxy_old_index = -1;
  r.pending = nullptr;
  // The last request over a CQP route whose back end has gone takes the route with it.
  if (dy_rpinfo_t *d = cqp_route_of(rp); d != nullptr && was_client && d->sprp == nullptr && d->running_cnt == 0) {
    d->rpinfo->dyrp = nullptr;
    kiv_cqp_free_route(d);
    return 0;
  }
  const int rpno = rp != nullptr ? rp->no : -1;
  apigw_route_drop(c->no);
  if (queued_next && rpno >= 0) return rproxy_process_queued_request(rpno, nullptr);
  return rpno >= 0 ? 1 : 0;
}

// ---- Connect events ----

void rproxy_server_readable(cli_t *up, bool error_event) {
  if (kiv_rproxy_type(up) == RPROXY_POOLED) {
    if (error_event) connectionCloseWithCaller(up, 1);
    else rproxy_pong_from_rserver(up);
    return;
  }
  if (up->status == ST_TRYING_TO_CONNECT) {
    rproxy_server_connecting(up);
    return;
  }
  rproxy_process_server_response(up);
  // A read that filled the buffer left more of a large body in the socket: it is read at once
  // while the exchange still reads (the client's queue has room, no worker holds the piece),
  // without a turn of the loop per buffer, a few buffers at a time so other connections wait
  // little.
  constexpr int kMoreReads = 3;
  for (int more = 0; more < kMoreReads; more++) {
    if (up->fd < 0 || up->ev == nullptr || kiv_rproxy_type(up) != RPROXY_SERVER || up->processing_on_worker > 0 ||
        (get_ovev_event(up->ev) & OVEV_READ) == 0)
      return;
    const reverse_proxy_context *x = kiv_rproxy_of(up).ctx;
    if (x == nullptr || x->server_connection != up || !x->read_filled) return;
    rproxy_process_server_response(up);
  }
}

int rproxy_server_connected(cli_t *up) {
  const int clii = stat_of(up->no) != nullptr ? stat_of(up->no)->spri : -1;
  cli_t *c = clii >= 0 && clii < cli_size ? &cli[clii] : nullptr;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(up->fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
  if (rproxy_is_failback_probe(up))
    return err == 0 ? rproxy_failback_check_server_connected(up) : rproxy_failback_check_server_connecting(up);
  if (c == nullptr || c->status != ST_RUNNING || kiv_rproxy_type(c) != RPROXY_CLIENT) {
    connectionCloseWithCaller(up, 1);
    return 0;
  }
  if (err != 0) {
    connectionCloseWithCaller(up, 1);
    rproxy_process_client_request(c, nullptr, 4);
    return 0;
  }
  if (is_tls(up)) {
    const int r = handshake_step(up, c);
    if (r < 0) return -1;
    if (r != 2) return 0;
  }
  upstream_ready(up, c);
  return 0;
}

int rproxy_server_connecting(cli_t *up) {
  cli_stat_t *me = stat_of(up->no);
  const int clii = me != nullptr ? me->spri : -1;
  cli_t *c = clii >= 0 && clii < cli_size ? &cli[clii] : nullptr;
  if (rproxy_is_failback_probe(up)) return rproxy_failback_check_server_connecting(up);
  if (c == nullptr || kiv_rproxy_type(c) != RPROXY_CLIENT || stat_of(c->no)->spri != up->no) {
    connectionCloseWithCaller(up, 1);
    return -1;
  }
  if (up->status == ST_TRYING_TO_CONNECT && is_tls(up) && up->ssl != nullptr) {
    const int r = handshake_step(up, c);
    if (r == 2) upstream_ready(up, c);
    return r < 0 ? -1 : 0;
  }
  // A plain connection that reports readability while connecting failed to connect (or the
  // connect time-out came first).
  connectionCloseWithCaller(up, 1);
  rproxy_process_client_request(c, nullptr, 4);
  return 0;
}

void rproxy_server_handshake_complete(cli_t *up, cli_t *c, int result) {
  const bool waiting = c != nullptr && kiv_rproxy_type(c) == RPROXY_CLIENT && stat_of(c->no) != nullptr &&
                       stat_of(c->no)->spri == up->no;
  if (result < 0) {
    // A failed step has freed the TLS object already; any other is freed with the connection.
    connectionCloseWithCaller(up, 1);
    if (waiting) rproxy_process_client_request(c, nullptr, 4);
    return;
  }
  // Nobody waits for this connection any more.
  if (!waiting || c->status != ST_RUNNING) {
    connectionCloseWithCaller(up, 1);
    return;
  }
  if (result == 1) upstream_ready(up, c);
  else if (result == 0) rproxy_arm_write(up);
  // 2: the read interest the completion re-armed brings the back end's next bytes.
}

// ---- Health ping of pooled connections ----

void rproxy_ping_to_rserver(cli_t *up) {
  const reverse_proxy_info_t *rp = kiv_rproxy_of(up).rp_shminfo;
  reverse_proxy_context *x = rproxy_make_new_ctx(rp);
  if (x == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00447] Reverse proxy. Failed to make context for PING request. Closing connection. ");
    connectionCloseWithCaller(up, 1);
    return;
  }
  up->reverse_proxy->ctx = x;
  x->server_connection = up;
  ov_owned<header_t> ping = ov_own(static_cast<header_t *>(OVMEM_ALLOC(2000, "reverse proxy ping", OVMEM_CLIENT)));
  if (ping == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", 2000, OVLOG_POS);
    return;
  }
  header_t *hp = ping.get();
  std::memset(hp, 0, sizeof(header_t));
  hp->msgtype = 203;
  hp->asize = 2000 - static_cast<int>(sizeof(header_t));
  if (rp->persistent_server_check_url[0] == '\0') {
    connectionCloseWithCaller(up, 1);
    return;
  }
  char addr[OV_SOCKADDR_STRLEN];
  const char *host = rp->set_host_header[0] != '\0' && strncasecmp(rp->set_host_header, "$BypassHostHeader", 17) != 0
                         ? rp->set_host_header
                         : ov_sockaddr_to_string(rproxy_current_sa(rp), addr);
  const char *url = rp->persistent_server_check_url;
  const int n = std::snprintf(reinterpret_cast<char *>(hp + 1), static_cast<size_t>(hp->asize),
                              url[0] == '/' ? "%s %s HTTP/1.1\r\nHost: %s\r\n\r\n" : "%s /%s HTTP/1.1\r\nHost: %s\r\n\r\n",
                              "HEAD", url, host);
  hp->svci.len = n < hp->asize ? n : hp->asize;
  x->state = RPS_PING;
  // The forward takes the message whatever it answers.
  const int r = rproxy_forward_to_server(x, ping.release());
  if (r < 0) {
    connectionCloseWithCaller(up, 1);
    return;
  }
  set_status(up, OVST_CHECK_PING);
  up->reverse_proxy->ping_sent = _current_time;
  if (r == 2) x->state = RPS_PING_END;
  else rproxy_arm_write(up);
}

int rproxy_pong_from_rserver(cli_t *up) {
  reverse_proxy_context *x = kiv_rproxy_of(up).ctx;
  if (x == nullptr) {
    connectionCloseWithCaller(up, 0);
    return 0;
  }
  const int r = rproxy_read_from_server(up, x);
  if (r == 1) return 1;
  if (r <= 0) {
    connectionCloseWithCaller(up, r == 0 ? 0 : 1);
    return r;
  }
  if (x->state != RPS_PING && x->state != RPS_PING_END && x->state != RPS_PONG && x->state != RPS_PONG_END) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00130] Reverse proxy. Received unexpected data from the server. Ignore the data and close connections. "
          "state=%s(%d) ",
          rproxy_state_name(x->state), x->state);
    connectionCloseWithCaller(up, 1);
    return -1;
  }
  x->state = RPS_PONG_END;
  const int h = rproxy_check_response_header_state(x);
  if (h < 0) {
    connectionCloseWithCaller(up, 1);
    return -1;
  }
  if (h == 0) return 1;
  const reverse_proxy_info_t *rp = kiv_rproxy_of(up).rp_shminfo;
  if (rproxy_parse_response_header(x, true, nullptr) < 0) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00438] Reverse proxy. Failed to parse the response (NPONG) header. Closing connection(s).rproxyi=%d ", rp->no);
    connectionCloseWithCaller(up, 1);
    return -1;
  }
  if (x->header_http_status != 200) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00439] Reverse proxy. Response (NPONG) status=%d. Check PersistentServerCheckUrl. Closing connection. "
          "remote_addr=%s:%d, rproxyi=%d ",
          x->header_http_status, kiv_cli_remote(up).addrstr, up->remote_sa.port, rp->no);
    connectionCloseWithCaller(up, 1);
    return -1;
  }
  const rproxy_stat_t *rs = rproxy_stat_of(rp);
  if (rs != nullptr && rp->max_persistent_server_connections > 0 &&
      rs->server_connections - rs->websocket_connections > rp->max_persistent_server_connections) {
    connectionCloseWithCaller(up, 0);
    return 0;
  }
  rproxy_reset_context(x);
  up->reverse_proxy->ctx = nullptr;
  up->reverse_proxy->ping_cnt++;
  set_status(up, ST_READY);
  up->litime = _current_time;
  if (up->ev != nullptr) ovev_set_read(up->ev, kiv_cli_reader(up), up);
  if (rs != nullptr) rproxy_idle.push(rp->no, up->no);
  kiv_fold_timeout(rproxy_pool_check_seconds(rp));
  rproxy_process_queued_request(rp->no, up);
  return 0;
}

void rproxy_await_answer(cli_t *up, bool on) {
  if (up == nullptr || up->ev == nullptr) return;
  const ov_sockaddr_t sa = kiv_cli_remote_number(up);
  ovev_expect_answer(up->ev, on && ov_sockaddr_is_loopback(&sa) != 0);
}

// ---- Time-outs ----

namespace {

// A side of a websocket relay: the close wait of a side whose peer left, else (client side only)
// the session time-out. Both count idleness from the later of the last read and write.
kiv_sweep_verdict ws_sweep_decide(const cli_t &c, const reverse_proxy_info_t &rp, time_t now) {
  const time_t idle = now - (c.litime > c.lotime ? c.litime : c.lotime);
  int limit = 0;
  kiv_sweep_action action = KIV_SWEEP_RPROXY_WS_CLOSE;
  if ((c.flags & CLI_RPROXY_WS_CLOSE_WAIT) != 0 && rp.websocket_close_timewait > 0) {
    limit = rp.websocket_close_timewait;
  } else if (kiv_rproxy_type(&c) == RPROXY_CLIENT && rp.websocket_session_timeout > 0) {
    limit = rp.websocket_session_timeout;
    action = KIV_SWEEP_RPROXY_WS_SESSION;
  }
  if (limit < 1) return {KIV_SWEEP_SKIP, 0};
  if (idle >= limit) return {action, 0};
  return {KIV_SWEEP_NEXT, static_cast<int>(limit - idle)};
}

}  // namespace

kiv_sweep_verdict rproxy_sweep_decide(const cli_t &c, time_t now) {
  const reverse_proxy_info_t *rp = kiv_rproxy_of(&c).rp_shminfo;
  if (rp == nullptr) return {KIV_SWEEP_SKIP, 0};
  if (kiv_rproxy_type(&c) == RPROXY_WS_SERVER || rproxy_ws_client(&c)) return ws_sweep_decide(c, *rp, now);
  if (kiv_rproxy_type(&c) == RPROXY_SERVER) {
    if (c.status != ST_TRYING_TO_CONNECT || rp->connect_timeout <= 0) return {KIV_SWEEP_SKIP, 0};
    const time_t spent = now - c.connect_time;
    if (spent >= rp->connect_timeout) return {KIV_SWEEP_RPROXY_CONNECT, 0};
    return {KIV_SWEEP_NEXT, static_cast<int>(rp->connect_timeout - spent)};
  }
  if (kiv_rproxy_type(&c) != RPROXY_POOLED) return {KIV_SWEEP_SKIP, 0};
  const time_t idle = now - (c.litime > c.lotime ? c.litime : c.lotime);
  int left = 0;
  if (c.status == ST_READY && rp->persistent_server_timeout > 0) {
    if (idle >= rp->persistent_server_timeout) return {KIV_SWEEP_RPROXY_IDLE, 0};
    left = static_cast<int>(rp->persistent_server_timeout - idle);
  }
  if (c.status == ST_READY && rp->persistent_server_check_time > 0) {
    const time_t due = static_cast<time_t>(rp->persistent_server_check_time) * (kiv_rproxy_of(&c).ping_cnt + 1);
    // The ping counts idleness from the last exchange: the pongs do not move it.
    const time_t since = now - c.lotime;
    if (since >= due) return {KIV_SWEEP_RPROXY_PING, 0};
    const int l = static_cast<int>(due - since);
    if (left == 0 || l < left) left = l;
  }
  if (c.status == OVST_CHECK_PING && rp->persistent_server_check_time > 0) {
    // A ping unanswered when the next one would be due: the back end stopped answering, and a
    // connection that never leaves the ping would hold its place in the pool for ever. The wait
    // counts from the ping itself, which a busy loop may send late in its second, not from when
    // it fell due. The clock counts whole seconds, so a ping sent late in one second already
    // reads one second old early in the next: only a second more than the wait is sure to be
    // the whole wait.
    const time_t since = now - kiv_rproxy_of(&c).ping_sent;
    if (since > rp->persistent_server_check_time) return {KIV_SWEEP_RPROXY_NPING, 0};
    left = static_cast<int>(rp->persistent_server_check_time - since + 1);
  }
  return {left > 0 ? KIV_SWEEP_NEXT : KIV_SWEEP_SKIP, left};
}

void rproxy_sweep_apply(cli_t &c, kiv_sweep_action a) {
  switch (a) {
    case KIV_SWEEP_RPROXY_CONNECT: rproxy_timeout(&c); return;
    case KIV_SWEEP_RPROXY_IDLE:
      if (rproxy_close_idle_connection(&c) == 0 && kiv_rproxy_of(&c).rp_shminfo->persistent_server_check_time > 0)
        rproxy_ping_to_rserver(&c);
      return;
    case KIV_SWEEP_RPROXY_PING:
      ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00435] Try to ping for persistent server connection in reverse proxy. clii=%d ",
            c.no);
      rproxy_ping_to_rserver(&c);
      return;
    case KIV_SWEEP_RPROXY_NPING:
      ovlog(OVLOGGER_KIV, OVLOG_WARN,
            "[KIV-00436] Closing internal server connection because the internal server has not responded to the server "
            "check ping (NPING). remote_addr=%s:%d, rproxyi=%d ",
            kiv_cli_remote(&c).addrstr, c.remote_sa.port, kiv_rproxy_of(&c).rp_shminfo->no);
      connectionCloseWithCaller(&c, 1);
      return;
    case KIV_SWEEP_RPROXY_WS_CLOSE:
      ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00472] Websocket close timewait expired in reverse proxy. clii=%d ", c.no);
      if (kiv_rproxy_type(&c) == RPROXY_WS_SERVER) rproxy_server_closed(&c, 0);
      else rproxy_ws_client_closed(&c, 0);
      return;
    case KIV_SWEEP_RPROXY_WS_SESSION:
      ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00469] Websocket session timeout expired in reverse proxy. clii=%d ", c.no);
      rproxy_timeout(&c);
      return;
    default: return;
  }
}

void rproxy_timeout(cli_t *c) {
  if (kiv_rproxy_type(c) == RPROXY_NONE) return;
  cli_rproxy_s &r = *c->reverse_proxy;
  if (r.type == RPROXY_SERVER) {
    if (c->status != ST_TRYING_TO_CONNECT) return;
    set_status(c, ST_NOT_READY);
    rproxy_server_connecting(c);
    return;
  }
  if (r.type != RPROXY_CLIENT) return;
  if (rproxy_ws_client(c)) {
    closeWebsocketConnectionBoth(c);
    return;
  }
  if (c->status == ST_QUEUED) {
    rproxy_dequeue_client(c);
    kivc_http_error(c, 500, "%s", "[ERR-00154] Reverse proxy. A client timeout has expired after the internal server queued the request.");
    rproxy_forget_client(c);
    send_http_error_client_timeout(c);
    return;
  }
  static const char kText[] = "[ERR-00155] Reverse proxy. A client timeout has expired while trying to send data to a server (or client).";
  const cli_stat_t *st = stat_of(c->no);
  const int upi = st != nullptr ? st->spri : -1;
  if (r.ctx == nullptr && upi >= 0 && upi < cli_size && cli[upi].status == ST_TRYING_TO_CONNECT) {
    kivc_http_error(c, 504, "%s", kText);
    // The upstream keeps its own connect time-out; it no longer names this client.
    if (cli_stat_t *ust = stat_of(upi)) ust->spri = -1;
    rproxy_forget_client(c);
    send_http_error_client_timeout(c);
    return;
  }
  // A back end that has the whole request and has not answered in time is the gateway's time-out.
  const reverse_proxy_context *x = r.ctx;
  const bool waiting = x != nullptr && (x->header_flags & RPH_SENT) == 0 &&
                       (x->state == RPS_REQUEST_END || x->state == RPS_RESPONSE || x->state == RPS_REQUEST_END_RESPONSE ||
                        x->state == RPS_CONNECTING);
  if (rproxy_send_error_and_abort(r.ctx, _make_errmsg("%s", kText), waiting ? 504 : 500) < 0) {
    r.ctx = nullptr;
    connectionCloseWithCaller(c, KIV_CLOSE_TIMEOUT);
  }
}

bool rproxy_sweep_claim(const cli_t &c, time_t now, kiv_sweep_verdict *v) {
  if (kiv_rproxy_type(&c) < RPROXY_SERVER && !rproxy_ws_client(&c)) return false;
  *v = rproxy_sweep_decide(c, now);
  return true;
}

void rproxy_upstream_read_event(ovev *ev, void *arg) {
  cli_t *c = static_cast<cli_t *>(arg);
  if (kiv_rproxy_type(c) < RPROXY_SERVER) return kiv_cli_read_as_own(ev, c);
  if (kiv_cli_may_read(ev, c)) rproxy_server_readable(c, kiv_ev_error(ev));
}

bool rproxy_upstream_writable(cli_t *c) {
  if (kiv_rproxy_type(c) < RPROXY_SERVER || kiv_aworker_of(c).status != 0) return false;
  if (c->status == ST_TRYING_TO_CONNECT) rproxy_server_connected(c);
  else onReverseProxyWritable(c);
  return true;
}
