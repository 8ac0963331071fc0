// Either side of a proxied exchange going away early: what the close means for the exchange
// (which error-log record, whether the access log is written) and the close of the other side.
#include "ovipc.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovreply.h"
#include "rproxy/kiv_rproxy_int.h"

namespace {

// An error-log record of the request for the client's virtual host, sent to the manager.
void error_record(const cli_t *c, header_t *req, const char *text) {
  if (c == nullptr || req == nullptr) return;
  header_t *log = _make_http_errlog(c->vhosti, kiv_cli_remote(c).addrstr, req, "E", text);
  if (log != nullptr) ovsend_log_to_mox(log);
}

void internal_error(const reverse_proxy_context *x) {
  ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00370] Reverse proxy. Premature server close. state=%s(%d). Internal error. %s",
        rproxy_state_name(x->state), x->state, OVLOG_POS);
}

constexpr const char kErr150[] =
    "[ERR-00150] Reverse proxy. A response has been sent to the client, but the client has prematurely disconnected "
    "without sending the entire request. ";
constexpr const char kErr152[] =
    "[ERR-00152] Reverse proxy. The proxy has received the entire response from the server, but the server has "
    "prematurely closed. Some parts of the response has not been sent to the client. ";
constexpr const char kErr153[] =
    "[ERR-00153] Reverse proxy. The proxy has received the entire 1xx response from the server, but the server has "
    "prematurely closed without sending the second, final response. ";

}  // namespace

rproxy_close_record rproxy_server_close_record(int state, bool response_1xx) {
  if (state == RPS_RESPONSE_END && !response_1xx) return RPC_NONE;
  switch (state) {
    case RPS_DRAIN_REQUEST:
    case RPS_DRAIN_REQUEST_END: return RPC_ERR150;
    case RPS_REQUEST_RESPONSE_END:
    case RPS_REQUEST_END_RESPONSE_END: return RPC_ERR152;
    default: break;
  }
  if (!response_1xx) return RPC_KIV147;
  return state != RPS_ERROR ? RPC_ERR153 : RPC_NONE;
}

int rproxy_server_closed(cli_t *up, int cause) {
  reverse_proxy_context *x = kiv_rproxy_of(up).ctx;
  if (x == nullptr) {
    connectionCloseWithCaller(up, 1);
    return -1;
  }
  // The back end ended a websocket relay: the client may still be receiving what it sent last.
  if (x->state == RPS_ERROR && cause == 0 && (up->flags & CLI_RPROXY_WS_CLOSE_WAIT) == 0 &&
      checkReverseProxyWebsocketWithCloseWait(up) == 1)
    return 0;
  if (x->state != RPS_ERROR && rproxy_retry_request(x)) return 0;
  cli_t *c = x->client_connection;
  const rproxy_close_record rec = rproxy_server_close_record(x->state, x->response_1xx != 0);
  if (c != nullptr) {
    switch (rec) {
      case RPC_ERR150:
      case RPC_ERR152:
        if (x->orig_request == nullptr) {
          internal_error(x);
          break;
        }
        rproxy_make_accesslog(x, c);
        error_record(c, x->orig_request, rec == RPC_ERR150 ? kErr150 : kErr152);
        break;
      case RPC_ERR153:
        if (x->orig_request == nullptr) internal_error(x);
        else error_record(c, x->orig_request, kErr153);
        break;
      case RPC_KIV147:
        ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00147] Reverse proxy. Premature server close. state=%s(%d) request=%s",
              rproxy_state_name(x->state), x->state, rproxy_request_line(x));
        break;
      case RPC_NONE: break;
    }
  }
  // Before any of the response reached the client it still gets an answer, never an empty reply.
  if (c != nullptr && x->state != RPS_ERROR && (x->header_flags & RPH_SENT) == 0) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00963] Reverse proxy. The server closed before its response header was complete. bytes=%d request=%s ",
          x->header_len, rproxy_request_line(x));
    rproxy_send_error_and_abort(
        x, _make_errmsg("%s", "[ERR-00181] Reverse proxy. The server closed the connection without a complete response."), 502);
    return 0;
  }
  rproxy_abort_response(x);
  return 0;
}

void rproxy_client_gone(cli_t *c, reverse_proxy_context *x) {
  cli_stat_t *me = stat_of(c->no);
  if (c->status == ST_QUEUED) {
    header_t *req = nullptr;
    if (const ov_owned<rmsg> m = ov_own(dequeue_client_q(c))) {
      req = m->req;
      error_record(c, req, "[ERR-00076] RPROXY(QED): Premature client disconnection.");
      if (req != c->rhp && req != kiv_rproxy_of(c).pending) OVMEM_FREE(req);
    } else {
      error_record(c, c->rhp, "[ERR-00077] RPROXY(QED): Premature client disconnection.");
    }
    c->svri = -1;
    return;
  }
  // A websocket relay ends by a close of either side: nothing went wrong.
  if (x != nullptr && x->state == RPS_ERROR) return;
  if (x == nullptr || x->state == RPS_END) {
    // A connect under way for the request.
    if (me != nullptr && me->spri >= 0 && me->spri < cli_size && cli[me->spri].status == ST_TRYING_TO_CONNECT)
      error_record(c, kiv_rproxy_of(c).pending != nullptr ? kiv_rproxy_of(c).pending : c->rhp,
                   "[ERR-00077] RPROXY(QED): Premature client disconnection.");
    return;
  }
  if ((x->state == RPS_DRAIN_REQUEST || x->state == RPS_DRAIN_REQUEST_END) && x->orig_request != nullptr) {
    rproxy_make_accesslog(x, c);
    error_record(c, x->orig_request, kErr150);
    return;
  }
  header_t *req = x->orig_request != nullptr ? x->orig_request : c->rhp;
  error_record(c, req, "[ERR-00151] RPROXY : premature client close.");
}
