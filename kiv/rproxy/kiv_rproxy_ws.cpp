// A proxied exchange that the back end upgraded to a websocket: from the accepted 101 on, the
// bytes of either side go to the other side as they come, until one side closes. The side that
// closes first may be held for WebSocketCloseTimewait seconds, so that what the other side still
// sends gets through before both close; an idle relay ends after WebSocketSessionTimeout.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kiv_http1.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "rproxy/kiv_rproxy_int.h"
#include "tls/kiv_tls.h"

namespace {

// Bytes the client wrote behind its upgrade request (a first frame, sent without waiting for the
// 101) are in the client's ring, where no websocket read looks: they become the relay's first
// message upstream, written before the client is read again.
void forward_early_bytes(reverse_proxy_context *x, cli_t *c, cli_t *up) {
  if (c->rdata == nullptr || c->line_start == nullptr || c->rembyte <= 0 || x->write_msg != nullptr) return;
  const int n = c->rembyte;
  header_t *hp = create_new_hp(n);
  if (hp == nullptr) return;
  char *to = reinterpret_cast<char *>(hp + 1);
  for (int i = 0; i < n; i++) to[i] = kiv_ring_byte(c, i);
  kiv_ring_consume(c, n);
  hp->svci.len = n;
  x->write_msg = hp;
  x->write_msg_pooled = false;
  x->server_write_data = {to, n, n};
  rproxy_stop_read(c);
  rproxy_arm_write(up);
}

}  // namespace

void rproxy_ws_upgraded(reverse_proxy_context *x) {
  cli_t *up = x->server_connection;
  cli_t *c = x->client_connection;
  const reverse_proxy_info_t *rp = x->rpinfo;
  x->state = RPS_ERROR;
  // What follows the 101 is websocket data, not a further response.
  x->response_1xx = 0;
  up->reverse_proxy->type = RPROXY_WS_SERVER;
  // A relay's back end speaks when it likes: no answer is awaited any more.
  rproxy_await_answer(up, false);
  if (c != nullptr) {
    kiv_cli_set_reader(c, KIV_READ_RPROXY_WS_CLIENT);
    forward_early_bytes(x, c, up);
  }
  if (cli_stat_t *st = stat_of(up->no)) std::snprintf(st->usrname, sizeof st->usrname, "rproxy-ws-s");
  if (cli_stat_t *st = stat_of(c->no)) std::snprintf(st->usrname, sizeof st->usrname, "rproxy-ws-c");
  if (rproxy_stat_t *rs = rproxy_stat_of(rp)) {
    rs->websocket_connections++;
    rs->pcount++;
    if (c->zengineno >= 0) rs->scount++;
  }
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "[KIV-00466] Upgraded to websocket connection. spri=%d, rproxyi=%d ", up->no, rp->no);
  // The idle check must look at the relay before its session time-out passes.
  if (rp->websocket_session_timeout > 0) kiv_fold_timeout(rp->websocket_session_timeout);
}

int checkReverseProxyWebsocketWithCloseWait(cli_t *conn) {
  const reverse_proxy_info_t *rp = kiv_rproxy_of(conn).rp_shminfo;
  if (rp == nullptr || rp->websocket_close_timewait <= 0) return 0;
  kiv_fold_timeout(rp->websocket_close_timewait);
  rproxy_stop_read(conn);
  conn->flags |= CLI_RPROXY_WS_CLOSE_WAIT;
  return 1;
}

int closeWebsocketConnectionBoth(cli_t *conn) {
  if (reverse_proxy_context *x = kiv_rproxy_of(conn).ctx; x != nullptr) {
    rproxy_close_both(x);
    return 0;
  }
  connectionCloseWithCaller(conn, 1);
  return 0;
}

int rproxy_ws_client_closed(cli_t *c, int cause) {
  if (cause == 0 && (c->flags & CLI_RPROXY_WS_CLOSE_WAIT) == 0 && checkReverseProxyWebsocketWithCloseWait(c) == 1) return 0;
  return closeWebsocketConnectionBoth(c);
}

bool rproxy_ws_client(const cli_t *c) {
  return kiv_rproxy_type(c) == RPROXY_CLIENT && kiv_rproxy_of(c).ctx != nullptr &&
         kiv_rproxy_of(c).ctx->state == RPS_ERROR;
}

void rproxy_ws_client_readable(cli_t *c, bool error_event) {
  c->litime = _current_time;
  if (cli_stat_t *st = stat_of(c->no)) st->litime = _current_time;
  // Every end of the client's side, ordinary or not, is reported to the error service first; a
  // read error ends both sides at once, an ordinary close may wait out the close wait.
  if (error_event) {
    websocket_error_service(c);
    rproxy_ws_client_closed(c, -1);
    return;
  }
  ov_owned<header_t> hp = ov_own(create_new_hp(RPROXY_BUF_SIZE));
  if (hp == nullptr) {
    websocket_error_service(c);
    closeWebsocketConnectionBoth(c);
    return;
  }
  char *buf = reinterpret_cast<char *>(hp.get() + 1);
  ssize_t n;
  do {
    n = c->ssl != nullptr ? ovSSL_read_from_cli(c, buf, RPROXY_BUF_SIZE) : read(c->fd, buf, RPROXY_BUF_SIZE);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    const int err = errno;
    // A reset or an aborted connection is a close of the peer like an end of stream.
    const bool closed = n == 0 || err == ECONNRESET || err == ECONNABORTED || err == ETIMEDOUT;
    websocket_error_service(c);
    rproxy_ws_client_closed(c, closed ? 0 : -1);
    return;
  }
  hp->svci.len = static_cast<int>(n);
  rproxy_process_client_request(c, hp.release(), 3);
}

int rproxy_ws_forward(cli_t *c, reverse_proxy_context *x, header_t *hp) {
  ov_owned<header_t> own = ov_own(hp);
  if (x->server_connection == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00121] Internal error in reverse proxy. %s", OVLOG_POS);
    rproxy_send_error_and_abort(x, nullptr, 500);
    return -1;
  }
  cli_t *up = x->server_connection;
  if (const int session = x->rpinfo != nullptr ? x->rpinfo->websocket_session_timeout : 0; session > 0)
    kiv_fold_timeout(session);
  // The forward takes the message whatever it answers.
  const int r = rproxy_forward_to_server(x, own.release());
  if (r < 0) {
    rproxy_close_both(x);
    return -1;
  }
  if (r == 1) {
    // The upstream takes no more now: the client waits until it drained.
    rproxy_stop_read(c);
    rproxy_arm_write(up);
    return 0;
  }
  rproxy_arm_read(c);
  return 0;
}

void rproxy_ws_client_read_event(ovev *ev, void *arg) {
  cli_t *c = static_cast<cli_t *>(arg);
  if (!rproxy_ws_client(c)) return kiv_cli_read_as_own(ev, c);
  if (kiv_cli_may_read(ev, c)) rproxy_ws_client_readable(c, kiv_ev_error(ev));
}
