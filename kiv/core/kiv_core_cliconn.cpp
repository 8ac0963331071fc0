// A client connection's life on the event loop: the start of a connection the listener passed,
// the reader of each connection kind (chosen when the kind is known), the write callback, the release of its
// buffers and its close.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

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
  kiv_cli_set_reader(c, (c->clitype & CLITYPE_TCPGW) ? KIV_READ_TCPGW
                        : (c->clitype & CLITYPE_ADMIN) ? KIV_READ_ADMIN
                                                       : KIV_READ_HTTP1);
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
  if (!(c->clitype & CLITYPE_TLS)) kiv_cli_read(c);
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

namespace {

bool err_of(const ovev *ev) { return ev != nullptr && get_err_event(ev) != 0; }

// What every reader checks first: false when the connection must not be read now.
bool may_read(ovev *ev, cli_t *c) {
  if (ev != nullptr && get_on_clear_event(ev)) {
    // Read interest was dropped after the event was fetched: only an error is kept for later.
    if (get_err_event(ev)) {
      ovev_clear_all(ev);
      c->next_ev_pending |= 1;
    }
    return false;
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
    return false;
  }
  c->ssl_read_pending = 0;
  return true;
}

// A client's bytes: the time of its last input, then its protocol's reader.
void note_input(cli_t *c) {
  c->url_rewrite_return = 0;
  c->litime = _current_time;
  if (cli_stat_t *st = stat_of(c)) st->litime = _current_time;
}

void read_tcpgw(ovev *ev, void *arg) {
  cli_t *c = static_cast<cli_t *>(arg);
  if (may_read(ev, c)) _request_from_tcpgw_cs(c, err_of(ev));
}

// The exchange a connection was part of ended where the connection's reader is not known (a
// proxy exchange, a tunnel refused): it reads as its own protocol again.
void read_as_own_protocol(ovev *ev, cli_t *c) {
  kiv_cli_reset_reader(c);
  c->on_read(ev, c);
}

void read_rproxy_upstream(ovev *ev, void *arg) {
  cli_t *c = static_cast<cli_t *>(arg);
  if (kiv_rproxy_type(c) < RPROXY_SERVER) return read_as_own_protocol(ev, c);
  if (may_read(ev, c)) rproxy_server_readable(c, err_of(ev));
}

void read_connect_tunnel(ovev *ev, void *arg) {
  cli_t *c = static_cast<cli_t *>(arg);
  if (!kiv_connect_in_tunnel(c)) return read_as_own_protocol(ev, c);
  if (may_read(ev, c)) connect_method_readable(c);
}

void read_rproxy_ws_client(ovev *ev, void *arg) {
  cli_t *c = static_cast<cli_t *>(arg);
  if (!rproxy_ws_client(c)) return read_as_own_protocol(ev, c);
  if (may_read(ev, c)) rproxy_ws_client_readable(c, err_of(ev));
}

// Upgraded connections have their own reader.
void read_ws(ovev *ev, void *arg) {
  cli_t *c = static_cast<cli_t *>(arg);
  if (!may_read(ev, c)) return;
  note_input(c);
  if (err_of(ev)) {
    connectionCloseWithCaller(c, 1);
    return;
  }
  ws_client_readable(c);
}

// A reader's result that is no request: the close, or the error reply the read decided.
void read_failed(cli_t *c, kiv_read r) {
  if (r != kiv_read::refused) {
    clear_read_fields(c);
    connectionCloseWithCaller(c, r == kiv_read::closed ? 0 : 1);
    return;
  }
  if (c->ev != nullptr) ovev_clear_read(c->ev);
  if (kiv_rproxy_type(c) == RPROXY_CLIENT && kiv_rproxy_of(c).ctx != nullptr) {
    // A body refused while it streams upstream: the back end has the head and part of the
    // body, so the exchange ends on both sides; the rest of the body is never read.
    char *text = c->errmsg;
    c->errmsg = nullptr;
    c->http_flags |= HTTP_HDR_CONN_CLOSE;
    rproxy_send_error_and_abort(kiv_rproxy_of(c).ctx, text, c->http_status);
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
}

// A request message read whole (or a body piece): who takes it from here.
void take_request(cli_t *c, header_t *hp) {
  const int msgtype = hp->msgtype;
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
      if (kiv_rproxy_type(c) == RPROXY_CLIENT) {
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

// The REST interface owns an administration request from here.
void take_rest(cli_t *c, header_t *) {
  rest_request_msg(c);
  c->rhp = nullptr;
}

// The readers of requests differ in the read of the message and in who takes it.
void read_request(ovev *ev, cli_t *c, kiv_read (*read_message)(cli_t *), void (*take)(cli_t *, header_t *)) {
  if (!may_read(ev, c)) return;
  note_input(c);
  const kiv_read r = err_of(ev) ? kiv_read::failed : read_message(c);
  if (r == kiv_read::closed || r == kiv_read::failed || r == kiv_read::refused) {
    read_failed(c, r);
    return;
  }
  if (r == kiv_read::wait || r == kiv_read::quiet) return;
  header_t *hp = c->rhp;
  hp->clid = c->clid;
  const int msgtype = hp->msgtype;
  if ((msgtype == HTTP_REQUEST || msgtype == HTTP_REQUEST_FD || msgtype == HTTP_BODY_CONT_LAST) &&
      (c->flags & CLI_PIPELINED_REQ) == 0)
    clear_read_fields(c);
  take(c, hp);
}

void read_http1(ovev *ev, void *arg) {
  read_request(ev, static_cast<cli_t *>(arg), read_climsg_async, take_request);
}

void read_http2(ovev *ev, void *arg) {
  read_request(ev, static_cast<cli_t *>(arg), [](cli_t *c) { return kiv_read_of(read_climsg_http2_async(c)); },
               take_request);
}

void read_admin(ovev *ev, void *arg) { read_request(ev, static_cast<cli_t *>(arg), read_restmsg_async, take_rest); }

// One reader per connection kind, in the order of kiv_cli_kind.
constexpr ovev_read_callback_t kReaders[] = {
    read_http1,             // KIV_READ_HTTP1
    read_http2,             // KIV_READ_HTTP2
    read_admin,             // KIV_READ_ADMIN
    read_ws,                // KIV_READ_WS
    read_rproxy_ws_client,  // KIV_READ_RPROXY_WS_CLIENT
    read_connect_tunnel,    // KIV_READ_CONNECT_TUNNEL
    read_rproxy_upstream,   // KIV_READ_RPROXY_UPSTREAM
    read_tcpgw,             // KIV_READ_TCPGW
};
static_assert(std::size(kReaders) == KIV_READ_KINDS);

}  // namespace

void kiv_cli_set_reader(cli_t *c, kiv_cli_kind kind) {
  c->on_read = kReaders[kind];
  // An armed read event calls the new reader from its next turn on.
  if (c->ev != nullptr && c->ev->read_callback != nullptr) c->ev->read_callback = c->on_read;
}

void kiv_cli_reset_reader(cli_t *c) {
  kiv_cli_kind kind = KIV_READ_HTTP1;
  if ((c->clitype & (CLITYPE_WS_RELAYED | CLITYPE_WS_NO_INPUT)) != 0) kind = KIV_READ_WS;
  else if ((c->clitype & CLITYPE_ADMIN) != 0) kind = KIV_READ_ADMIN;
  else if (kiv_cli_http2(c)) kind = KIV_READ_HTTP2;
  kiv_cli_set_reader(c, kind);
}

void kiv_cli_read(cli_t *c) { c->on_read(nullptr, c); }

void cli_write_event_cb(ovev *ev, void *arg) {
  cli_t *c = static_cast<cli_t *>(arg);
  ovev_clear_write(ev);
  if (tcpgw_conn(c)) {
    if (c->status == ST_TRYING_TO_CONNECT) _tcpgw_svr_connect_check(c);
    else _reply_to_tcpgw_cs(c);
    return;
  }
  if (kiv_rproxy_type(c) >= RPROXY_SERVER && c->aworker.status == 0) {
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
