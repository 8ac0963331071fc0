// A client connection's life on the event loop: the start of a connection the listener passed,
// the read and write callbacks that route readiness by connection kind, the release of its
// buffers and its close.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "connect/kiv_connect.h"
#include "core/kiv_core_access.h"
#include "htmls/kiv_htmls.h"
#include "kiv.h"
#include "ovalog.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovreply.h"
#include "ovconfig_node.h"
#include "kiv_http1.h"
#include "route/kiv_route.h"
#include "rproxy/kiv_rproxy.h"
#include "tls/kiv_tls.h"
#include "ws/kiv_ws.h"
#include "h2/kiv_h2.h"
#include "rewrite/kiv_rewrite.h"
#include "tcpgw/kiv_tcpgw.h"
#include "rest/kiv_rest.h"

namespace {

ovev *ev_of(const cli_t *c) { return c->ev; }

// The connection kind a descriptor message names.
int clitype_of(int msgtype) {
  switch (msgtype) {
    case CLIENT_HTTPS:
    case CLIENT_HTTPS_SNI: return CLITYPE_HTTP | CLITYPE_TLS;
    case CLIENT_TCPGW: return CLITYPE_TCPGW;
    case CLIENT_TCPGW_TLS: return CLITYPE_TCPGW | CLITYPE_TLS;
    case CLIENT_ADMIN: return CLITYPE_ADMIN;
    case CLIENT_ADMIN_TLS: return CLITYPE_ADMIN | CLITYPE_TLS;
    default: return CLITYPE_HTTP;
  }
}

// Closes a connection whose slot was just taken and gives the slot back.
void drop_new(cli_t *c) {
  cli_ssl_close(c);
  const int fd = c->fd;
  cli_del(c);
  close(fd);
}

}  // namespace

int start_for_new_cli(int clii, int port, int msgtype, int /*fd*/) {
  cli_t *c = &cli[clii];
  cli_stat_t *st = stat_of(c);
  c->local_sa.port = port;
  if (st != nullptr) st->local_sa.port = port;
  c->connect_time = _current_time;
  kiv_fold_timeout(node()->initial_connection_timeout);

  c->clitype = static_cast<uint32_t>(clitype_of(msgtype));
  c->tls_sni_check = 0;
  if (c->clitype & CLITYPE_TLS) {
    const int ssl_ind = ssl_check(c);
    if (ssl_ind < 0) {
      c->clitype &= ~static_cast<uint32_t>(CLITYPE_TLS);
    } else {
      c->ssl_ind = ssl_ind;
      if (msgtype == CLIENT_HTTPS_SNI) c->tls_sni_check = 1;
      if (st != nullptr) st->ssl_yn = 1;
      if (prepare_for_ssl_client(c) <= 0) {
        drop_new(c);
        return 0;
      }
    }
  }
  // A plain gateway client gets its upstream now; a TLS one once its handshake is done. On a
  // failure the client was closed (logged there).
  if ((c->clitype & CLITYPE_TCPGW) && !(c->clitype & CLITYPE_TLS) && _cli_add_for_tcpgw_svr(c) < 0) return -1;
  if (_shms.kiv != nullptr) {
    kiv_stat_t &ks = _shms.kiv[my_kivi];
    if (c->clitype & CLITYPE_TLS) ks.ssl_connections++;
    else ks.regular_connections++;
  }
  // Request bytes may already be waiting; a TLS connection waits for its handshake instead.
  if (!(c->clitype & CLITYPE_TLS)) cli_read_event_cb(nullptr, c);
  return 0;
}

void kiv_fold_timeout(int seconds) {
  // 0 means no time-out: nothing to sweep for.
  if (seconds <= 0) return;
  if (_timeout < 1 || seconds < _timeout) _timeout = seconds;
  const time_t at = _current_time + seconds;
  if (_cli_expire_time == 0 || at < _cli_expire_time) _cli_expire_time = at;
}

int free_clibuf(cli_t *c) {
  // The proxy's clean-up logs the request it held: it runs while the request still exists.
  rproxy_reset_cli_state(c);
  if (c->rhp != nullptr) OVMEM_FREE(c->rhp);
  if (c->saved_rhp != nullptr) OVMEM_FREE(c->saved_rhp);
  if (c->req_cont_rhp != nullptr) OVMEM_FREE(c->req_cont_rhp);
  if (c->saved_ohp != nullptr) free_cache_hp(c->saved_ohp);
  if (c->whp != nullptr) free_cache_hp(c->whp);
  if (c->errmsg != nullptr) OVMEM_FREE(c->errmsg);
  if (c->rdata != nullptr) OVMEM_FREE(c->rdata);
  connect_method_reset_cli_state(c);
  if (c->req_rbp != nullptr) OVMEM_FREE(c->req_rbp);
  if (c->ws_rhp != nullptr) OVMEM_FREE(c->ws_rhp);
  c->ws_rhp = nullptr;
  c->rhp = c->saved_rhp = c->req_cont_rhp = c->saved_ohp = c->whp = nullptr;
  c->errmsg = c->rdata = c->line_start = nullptr;
  c->req_rbp = nullptr;
  c->rlength = c->wlength = c->rembyte = 0;
  return 1;
}

void cli_read_event_cb(ovev *ev, void *arg) {
  cli_t *c = static_cast<cli_t *>(arg);
  if (ev != nullptr && get_on_clear_event(ev)) {
    // Read interest was dropped after the event was fetched: only an error is kept for later.
    if (get_err_event(ev)) {
      ovev_clear_all(ev);
      c->next_ev_pending |= 1;
    }
    return;
  }
  if (c->processing_on_worker > 0) {
    // The task owns the buffers; its completion looks at the connection again.
    if (ev_of(c) != nullptr) {
      ovev_clear_read(ev_of(c));
      if (ev != nullptr && get_err_event(ev)) {
        ovev_clear_all(ev_of(c));
        c->next_ev_pending |= 1;
      }
    }
    return;
  }
  c->ssl_read_pending = 0;
  if (tcpgw_conn(c)) {
    _request_from_tcpgw_cs(c, ev != nullptr && get_err_event(ev));
    return;
  }
  if (c->reverse_proxy.type >= RPROXY_SERVER) {
    rproxy_server_readable(c, ev != nullptr && get_err_event(ev));
    return;
  }
  if (kiv_connect_in_tunnel(c)) {
    connect_method_readable(c);
    return;
  }
  if (rproxy_ws_client(c)) {
    rproxy_ws_client_readable(c, ev != nullptr && get_err_event(ev));
    return;
  }
  c->url_rewrite_return = 0;
  c->litime = _current_time;
  if (cli_stat_t *st = stat_of(c)) st->litime = _current_time;

  // Upgraded connections have their own reader, and so have HTTP/2 connections.
  if ((c->clitype & (CLITYPE_WS_RELAYED | CLITYPE_WS_NO_INPUT)) != 0) {
    if (ev != nullptr && get_err_event(ev)) {
      connectionCloseWithCaller(c, 1);
      return;
    }
    ws_client_readable(c);
    return;
  }
  const bool admin = (c->clitype & CLITYPE_ADMIN) != 0;
  const int r = ev != nullptr && get_err_event(ev) ? -1
                : admin                            ? read_restmsg_async(c)
                : c->http2_flag != 0               ? read_climsg_http2_async(c)
                                                   : read_climsg_async(c);
  if (r == 0 || r == -1 || r == -2) {
    if (r != -2) {
      clear_read_fields(c);
      connectionCloseWithCaller(c, r == 0 ? 0 : 1);
      return;
    }
    if (c->ev != nullptr) ovev_clear_read(c->ev);
    if (c->reverse_proxy.type == RPROXY_CLIENT && c->reverse_proxy.ctx != nullptr) {
      // A body refused while it streams upstream: the back end has the head and part of the
      // body, so the exchange ends on both sides; the rest of the body is never read.
      char *text = c->errmsg;
      c->errmsg = nullptr;
      c->http_flags |= HTTP_HDR_CONN_CLOSE;
      rproxy_send_error_and_abort(c->reverse_proxy.ctx, text, c->http_status);
      return;
    }
    if (c->url_rewrite_return != 0) {
      // The rules decided the reply (a redirect, a forced status or their own failure).
      c->url_rewrite_return = 0;
      url_rewrite_send_response(c);
      if (c->fd >= 0) clear_read_fields(c);
      return;
    }
    const int lport = c->local_sa.port;
    const bool proxy_port = _shmc.sysinfo != nullptr && lport > 0 && lport < 65536 &&
                            (_shmc.sysinfo->port_info[lport] & OV_PORT_PROXY_PROTOCOL) != 0;
    if (proxy_port && c->proxy_protocol_received == 0) {
      // A peer that never sent an acceptable PROXY line gets its refusal and the close.
      c->connection = KIVC_CONN_CLOSE;
      c->http_flags |= KIVC_CONN_CLOSE;
    }
    // The error reply keeps the unread request line for the log, then the read state goes.
    send_http_error(c);
    if (c->fd >= 0) clear_read_fields(c);
    return;
  }
  if (r == 1 || r == 4) return;
  header_t *hp = c->rhp;
  hp->clid = c->clid;
  const int msgtype = hp->msgtype;
  if ((msgtype == HTTP_REQUEST || msgtype == HTTP_REQUEST_FD || msgtype == HTTP_BODY_CONT_LAST) &&
      (c->flags & CLI_PIPELINED_REQ) == 0)
    clear_read_fields(c);
  if (admin) {
    // The REST interface owns the request from here.
    rest_request_msg(c);
    c->rhp = nullptr;
    return;
  }
  if (c->method == OV_METHOD_CONNECT) {
    // The tunnel owns the request from here, whatever it answers.
    c->rhp = nullptr;
    connect_method_client_request(c, hp);
    return;
  }
  switch (msgtype) {
    case HTTP_REQUEST_FD:
    case HTTP_REQUEST_STREAM:
      if (c->ev != nullptr) ovev_clear_read(c->ev);
      [[fallthrough]];
    case HTTP_REQUEST:
      if (http_request_msg(c) != 0) c->rhp = nullptr;
      return;
    case HTTP_BODY_CONT_LAST:
      c->flags &= ~(CLI_REQ_CONT | CLI_CHUNKED);
      [[fallthrough]];
    case HTTP_BODY_CONT:
      if (c->reverse_proxy.type == RPROXY_CLIENT) {
        c->rhp = nullptr;
        rproxy_process_client_request(c, hp, 3);
        return;
      }
      http_request_cont_msg(c);
      c->rhp = nullptr;
      return;
    default:
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00039] Unexpected message from client. msgtype=%d ", msgtype);
      OVMEM_FREE(c->rhp);
      c->rhp = nullptr;
  }
}

void cli_write_event_cb(ovev *ev, void *arg) {
  cli_t *c = static_cast<cli_t *>(arg);
  ovev_clear_write(ev);
  if (tcpgw_conn(c)) {
    if (c->status == ST_TRYING_TO_CONNECT) _tcpgw_svr_connect_check(c);
    else _reply_to_tcpgw_cs(c);
    return;
  }
  if (c->reverse_proxy.type >= RPROXY_SERVER && c->aworker.status == 0) {
    if (c->status == ST_TRYING_TO_CONNECT) rproxy_server_connected(c);
    else onReverseProxyWritable(c);
    return;
  }
  if (c->status == ST_TRYING_TO_CONNECT && kiv_connect_in_tunnel(c)) {
    connect_method_connected(c);
    return;
  }
  if (c->aworker.status != 0) {
    htmls_response_writable(c);
    return;
  }
  if (kiv_connect_in_tunnel(c)) {
    connect_method_writable(c);
    return;
  }
  reply_to_client(c->no);
}
