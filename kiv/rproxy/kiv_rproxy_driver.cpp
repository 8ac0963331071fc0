// One proxied request from start to end: the checks, an upstream connection (pooled, new, or a
// place in the server's queue), the exchange context, the request written upstream, the
// response read and handed to the client piece by piece, and the end of the exchange: the
// upstream back to the pool or closed, the access log, the client ready for its next request.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "apigw/kiv_apigw.h"
#include "core/kiv_core_access.h"
#include "htmls/kiv_htmls.h"
#include "htmls/kiv_htmls_auth.h"
#include "http_hdr.h"
#include "kiv_http1.h"
#include "ovalog.h"
#include "ovauth.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovreply.h"
#include "ovsvrtype.h"
#include "route/kiv_route.h"
#include "rproxy/kiv_rproxy_int.h"
#include "rproxy/kiv_rproxy_pool.h"
#include "spr/kiv_spr.h"
#include "tls/kiv_tls.h"

namespace {

void set_status(cli_t *c, int status) { kiv_set_status(c, status); }
void stop_read(cli_t *c) { rproxy_stop_read(c); }
void arm_read(cli_t *c) { rproxy_arm_read(c); }
void arm_write(cli_t *c) { rproxy_arm_write(c); }

bool tls_upstream(const cli_t *up) { return (up->clitype & CLITYPE_TLS) != 0 && up->ssl != nullptr; }

// A TLS read or write runs on a worker while the loop goes on; the exchange (and the buffers of
// its context) may end meanwhile. The worker therefore reads into and writes from buffers of the
// connection itself, freed only with the connection, after its last task: the first half of
// rdata for reads, the second half for writes.
char *tls_buffers(cli_t *up) {
  if (up->rdata == nullptr) {
    up->rdata = static_cast<char *>(OVMEM_ALLOC(2 * RPROXY_BUF_SIZE, "upstream TLS buffers", OVMEM_CLIENT));
    if (up->rdata == nullptr)
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", 2 * RPROXY_BUF_SIZE, OVLOG_POS);
  }
  return up->rdata;
}

// One TLS write of at most a buffer's worth of the pending bytes: as ovSSL_write_to_cli.
ssize_t tls_write(cli_t *up, const char *data, int len) {
  char *bufs = tls_buffers(up);
  if (bufs == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  char *out = bufs + RPROXY_BUF_SIZE;
  const int n = len < RPROXY_BUF_SIZE ? len : RPROXY_BUF_SIZE;
  // The bytes are copied only while no write of them is out; a collected result is for them.
  if ((kiv_aworker_of(up).out.status & INOUT_SUBMITTED) == 0) std::memcpy(out, data, static_cast<size_t>(n));
  return ovSSL_write_to_cli(up, out, n);
}
bool h2_client(const cli_t *c) { return rproxy_client_framed(c); }
const char *server_name_of(const cli_t *c) {
  if (c->vhosti >= 0 && _shmc.vhost != nullptr && _shmc.vhost[c->vhosti].hostname[0] != '\0')
    return _shmc.vhost[c->vhosti].hostname;
  return _shmc.node != nullptr ? _shmc.node->hostname : "";
}

// An answer of the handler itself to a proxied request: the client leaves the proxy first, so
// the error reply ends the request by the ordinary rules. Without text the client's error
// message stays.
int client_error(cli_t *c, header_t *req, int status, const char *text) {
  rproxy_forget_client(c);
  if (req != nullptr) kivc_set_request(c, req);
  c->http_status = status;
  if (text != nullptr) kivc_http_error(c, status, "%s", text);
  set_status(c, ST_READY);
  send_http_error(c);
  return -1;
}

constexpr const char kGroupDown[] = "[ERR-00144] Reverse proxy. Failed to connect to a server.";

// The text of a request no route was found for: what the scheduler said, else a general one
// (a group without a member in service: the connect failure every one of its requests gets).
const char *no_route_text(const cli_t *c) {
  if (c->errmsg != nullptr) return nullptr;
  return c->http_status == 503 ? kGroupDown : "[ERR-00138] Reverse proxy. Internal server error.";
}

// The route of a new request: the matched server, or the member of the matched group chosen
// for it (sticky cookie, backup bookkeeping, rotation); null with http_status set when none.
const reverse_proxy_info_t *choose_route(cli_t *c, header_t *hp) {
  const reverse_proxy_group_info_t *g = kiv_rproxy_of(c).rpg_shminfo;
  if (g == nullptr) return kiv_rproxy_of(c).rp_shminfo;
  parse_cookie_for_rproxy(c, hp);
  rproxy_lb_start(c, g);
  return rproxy_info_schedule(c, g, -1);
}

int member_count(const reverse_proxy_group_info_t *g) { return g != nullptr ? g->rproxy_entries : 0; }

// True while the request has members of its group left to try.
bool untried_members(const cli_t *c) {
  const cli_stat_t *st = stat_of(c->no);
  const int n = member_count(kiv_rproxy_of(c).rpg_shminfo);
  return n >= 2 && (st == nullptr || st->reschedule_count < n - 1);
}

// A member in service that failed a request leaves the rotation when its group watches for
// failures (FailbackCheckTime not 0).
void take_out(const cli_t *c, const reverse_proxy_info_t *rp) {
  const reverse_proxy_group_info_t *g = kiv_rproxy_of(c).rpg_shminfo;
  const rproxy_stat_t *rs = rproxy_stat_of(rp);
  if (g != nullptr && g->failback_check_time != 0 && rs != nullptr && rs->failover_status == -1) rproxy_failover_server(rp);
}

int method_check(cli_t *c, const reverse_proxy_info_t *rp) {
  if ((kiv_rproxy_of(c).allowed_check & 0x1) != 0) return 0;
  c->reverse_proxy->allowed_check |= 0x1;
  const int allowed = kiv_configured_methods(c->vhosti) & 0x10003fff;
  if ((allowed & c->method) != 0) return 0;
  if (rp != nullptr && rp->use_hidden_path != 0 && (c->method & (OV_METHOD_GET | OV_METHOD_PUT | OV_METHOD_DELETE)) != 0)
    return 0;
  rproxy_forget_client(c);
  kivc_http_error(c, (c->method & 0x18003fff) != 0 ? 405 : 501, "[ERR-00040] The method is not allowed. {method = %s}",
                  get_method_name(c->method));
  set_status(c, ST_READY);
  if (_shmc.node != nullptr && (_shmc.node->node_options & NODE_OPT_EXCLUDE_ALLOW_ON_ERROR) != 0) {
    send_http_error(c);
    return -1;
  }
  std::string allow = "Allow: ";
  allow += _get_allow_method_names(allowed);
  allow += "\r\n";
  send_http_hdr_error(c, allow.c_str());
  return -1;
}

// The ACCESS section of the matched route (the group's, else the server's), once per request.
// -1 when the request was refused (answered here).
int access_check(cli_t *c, header_t *hp) {
  if ((kiv_rproxy_of(c).allowed_check & 0x10) != 0) return 0;
  c->reverse_proxy->allowed_check |= 0x10;
  if (_shmc.sysinfo == nullptr || _shmc.sysinfo->access_count <= 0 || hp == nullptr) return 0;
  const reverse_proxy_group_info_t *g = kiv_rproxy_of(c).rpg_shminfo;
  const reverse_proxy_info_t *rp = kiv_rproxy_of(c).rp_shminfo;
  const int accessi = g != nullptr ? g->access_ind : rp != nullptr ? rp->access_ind : -1;
  if (accessi < 0 || accessi >= _shmc.sysinfo->access_count) return 0;
  const int r = check_access_deny(request_of(hp), accessi);
  if (r == OV_ACCESS_GRANTED) return 0;
  char text[128];
  if (g != nullptr)
    std::snprintf(text, sizeof text, "[ERR-00163] Access is denied. {ReverseProxyGroup=%s}", g->name);
  else
    std::snprintf(text, sizeof text, "[ERR-00164] Access is denied. {ReverseProxy=%s}", rp->name);
  return client_error(c, hp, r == OV_ACCESS_METHOD_REFUSED ? 405 : 403, text);
}

// The AUTHENT section of the matched route (the group's, else the server's), judged by the
// static areas' rules: 0 the request goes on (no section, the section's access list admits the
// client, or its credentials were found good); otherwise it left the proxy and was answered
// (401 with the challenge) or handed to the worker check, whose completion dispatches it anew.
int authent_check(cli_t *c, header_t *hp) {
  const reverse_proxy_group_info_t *g = kiv_rproxy_of(c).rpg_shminfo;
  const reverse_proxy_info_t *rp = kiv_rproxy_of(c).rp_shminfo;
  const int authi = g != nullptr ? g->authent_ind : rp != nullptr ? rp->authent_ind : -1;
  if (authi < 0 || _shmc.sysinfo == nullptr || authi >= _shmc.sysinfo->authent_count || hp == nullptr) return 0;
  // A request the worker found good comes back marked; the dispatch that brings it back has
  // chosen its route again (and cleared the section the worker noted), so the mark tells, as it
  // does for a server group's section.
  if (_access_check_for_authent(hp, authi) == -1) return 0;
  if ((hp->svci.flags & KIVP_RQ_AUTH_DONE) != 0) {
    // The worker's completion gives the packet the type the connection's flags tell; an HTTP/2
    // stream whose body follows in pieces has no such flag, and is a streamed request still.
    const http_hdr *rq = request_of(hp);
    if (hp->msgtype == HTTP_REQUEST && rq->clen > rq->plen) hp->msgtype = HTTP_REQUEST_STREAM;
    return 0;
  }
  // The client is no proxy client while it waits: a refusal ends the request like any other,
  // and a next request on the connection is routed afresh.
  rproxy_forget_client(c);
  kivc_set_request(c, hp);
  if (request_of(hp)->uri[KIVP_URI_AUTH_SCHEME] <= 0) return send_authent_msg(c, authi);
  // Body pieces of the request must wait for its route: the client is not read until the
  // request comes back from the worker and its exchange starts.
  stop_read(c);
  return htmls_require_authent(c, hp, authi) < 0 ? -1 : 1;
}

// Writes the bytes still pending in the context's write data. 2 all written, 1 would block, -1
// error.
int rproxy_write(cli_t *up, rproxy_write_data &w) {
  const bool tls = tls_upstream(up);
  while (w.rem > 0) {
    const char *from = w.data + (w.len - w.rem);
    const ssize_t n = tls ? tls_write(up, from, w.rem) : send(up->fd, from, static_cast<size_t>(w.rem), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 1 : -1;
    }
    w.rem -= static_cast<int>(n);
  }
  return 2;
}

// Both sides of a new exchange: context, links, statuses.
reverse_proxy_context *attach(cli_t *c, cli_t *up, const reverse_proxy_info_t *rp) {
  reverse_proxy_context *x = kiv_rproxy_of(c).ctx;
  if (x == nullptr) {
    x = rproxy_make_new_ctx(rp);
    if (x == nullptr) return nullptr;
  }
  x->server_connection = up;
  x->client_connection = c;
  x->rpinfo = rp;
  rproxy_idle.remove(up->no);
  up->reverse_proxy->type = RPROXY_SERVER;
  kiv_cli_set_reader(up, KIV_READ_RPROXY_UPSTREAM);
  up->reverse_proxy->ctx = x;
  up->reverse_proxy->rp_shminfo = rp;
  apigw_route_hold(up->no, rp);
  up->reverse_proxy->rpg_shminfo = kiv_rproxy_of(c).rpg_shminfo;
  up->reverse_proxy->ping_cnt = 0;
  up->vhosti = c->vhosti;
  set_status(up, ST_RUNNING);
  rproxy_await_answer(up, true);
  c->reverse_proxy->ctx = x;
  c->reverse_proxy->rp_shminfo = rp;
  set_status(c, ST_RUNNING);
  if (cli_stat_t *st = stat_of(up->no)) {
    st->spri = c->no;
    st->rproxyi = rp->no;
    gettimeofday(&st->stime, nullptr);
  }
  if (cli_stat_t *st = stat_of(c->no)) {
    st->spri = up->no;
    st->rproxyi = rp->no;
  }
  return x;
}

// The client's request goes to a connection, a queue, or back as an error. Result as for
// rproxy_process_client_request.
int connect_and_forward(cli_t *c, const reverse_proxy_info_t *rp);

// The queue decision after no connection could be had.
int queue_or_fail(cli_t *c, const reverse_proxy_info_t *rp) {
  cli_stat_t *st = stat_of(c->no);
  header_t *req = kiv_rproxy_of(c).pending;
  const reverse_proxy_group_info_t *g = kiv_rproxy_of(c).rpg_shminfo;
  if (st == nullptr || st->enable_queueing == 0) {
    if (untried_members(c)) {
      take_out(c, rp);
      return rproxy_process_client_request(c, nullptr, 4);
    }
    c->reverse_proxy->pending = nullptr;
    return client_error(c, req, 503, "[ERR-00144] Reverse proxy. Failed to connect to a server.");
  }
  // A session bound to its member waits for that member; any other request first tries the
  // members it has not tried, then waits for whichever frees up first.
  const bool bound = g != nullptr && c->zengineno >= 0 && g->flexible_sticky_session_routing == 0;
  if (g != nullptr && !bound && untried_members(c)) {
    take_out(c, rp);
    return rproxy_process_client_request(c, nullptr, 4);
  }
  const int queued = g == nullptr ? (rp->no >= 0 ? enqueue_rproxy_q(c, req, rp->no) : -1)
                                  : enqueue_rpg_q(c, req, g->no, bound ? rp->no : -1);
  if (queued < 0) {
    c->reverse_proxy->pending = nullptr;
    return client_error(c, req, 500, "[ERR-00086] Enqueue error.");
  }
  c->reverse_proxy->pending = nullptr;
  ovlog(OVLOGGER_KIV, OVLOG_WARN,
        "[KIV-00444] Request is queued because all eligible internal server connections are in use. client ip=%s, "
        "request=%s %s, rproxy=%s ",
        kiv_cli_remote(c).addrstr, get_method_name(request_of(req)->method),
        kivp_str_at(req, request_of(req)->uri[KIVP_URI_PATH]) != nullptr ? kivp_str_at(req, request_of(req)->uri[KIVP_URI_PATH]) : "",
        kiv_rproxy_of(c).rpg_shminfo != nullptr ? kiv_rproxy_of(c).rpg_shminfo->name : rp->name);
  stop_read(c);
  return 0;
}

int start_exchange(cli_t *c, cli_t *up, const reverse_proxy_info_t *rp) {
  header_t *req = kiv_rproxy_of(c).pending;
  const bool from_pool = kiv_rproxy_type(up) == RPROXY_POOLED;
  reverse_proxy_context *x = attach(c, up, rp);
  if (x == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00437] Reverse proxy. Failed to make context for new request. Closing connection. ");
    connectionCloseWithCaller(up, 1);
    c->reverse_proxy->pending = nullptr;
    return client_error(c, req, 500, "[ERR-00145] Reverse proxy. Failed to make a new context.");
  }
  c->reverse_proxy->pending = nullptr;
  x->orig_request = req;
  x->state = RPS_REQUEST;
  x->flags = (x->flags & ~RPX_FROM_POOL) | (from_pool ? RPX_FROM_POOL : 0);
  if (req == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00121] Internal error in reverse proxy. %s", OVLOG_POS);
    rproxy_send_error_and_abort(x, nullptr, 500);
    return -1;
  }
  int tls_opts = 0;
  if ((c->clitype & CLITYPE_TLS) != 0 && c->ssl_ind >= 0 && _shmc.ssl != nullptr) tls_opts = _shmc.ssl[c->ssl_ind].options & 0x3;
  const rproxy_client_facts f{(c->clitype & CLITYPE_TLS) != 0, h2_client(c), server_name_of(c), tls_opts};
  x->req_chunked = req->msgtype == HTTP_REQUEST_STREAM && rproxy_request_chunked(req);
  x->req_chunks = {};
  bool pooled = false;
  header_t *msg = rproxy_build_request(req, rp, rproxy_current_sa(rp), f, &x->req_chunks, &pooled);
  if (msg == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00144] Reverse proxy. Failed to rewrite the request. Closing connection. ");
    rproxy_send_error_and_abort(x, _make_errmsg("%s", "[ERR-00147] Reverse proxy. Failed to rewrite the request."), 500);
    return -1;
  }
  const int r = rproxy_forward_to_server(x, msg, pooled);
  if (r < 0) {
    // A pooled connection the back end closed meanwhile refuses the write.
    if (rproxy_retry_request(x)) return 0;
    rproxy_send_error_and_abort(
        x, _make_errmsg("%s", "[ERR-00181] Reverse proxy. The server closed the connection without a complete response."), 502);
    return -1;
  }
  if (req->msgtype == HTTP_REQUEST) x->state = RPS_REQUEST_END;
  if (r == 1) arm_write(up);
  if (x->write_msg == nullptr && x->state == RPS_REQUEST_END) x->state = RPS_RESPONSE;
  // The head of a streamed body is out: the body's pieces are read as they come. While the head
  // still waits for the upstream, the client is read once it is written.
  if (req->msgtype == HTTP_REQUEST_STREAM && r == 2) arm_read(c);
  return 0;
}

// A piece of a chunked body in the one framing the back end gets; takes hp. Null (logged) when
// its bytes are no chunked body, the last piece does not end it, or memory ran out.
header_t *rechunk_piece(reverse_proxy_context *x, header_t *hp) {
  const ov_owned<header_t> piece = ov_own(hp);
  const int len = hp->svci.len;
  const int room = rproxy_rechunk_room(len);
  ov_owned<header_t> out =
      ov_own(static_cast<header_t *>(OVMEM_ALLOC(sizeof(header_t) + static_cast<size_t>(room), "proxy", OVMEM_CLIENT)));
  if (out == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", room, OVLOG_POS);
    return nullptr;
  }
  std::memcpy(out.get(), hp, sizeof(header_t));
  out->asize = room;
  const int n =
      rproxy_rechunk(x->req_chunks, reinterpret_cast<const char *>(hp + 1), len, reinterpret_cast<char *>(out.get() + 1));
  const bool last = hp->msgtype == HTTP_BODY_CONT_LAST;
  if (n < 0 || last != rproxy_rechunk_ended(x->req_chunks)) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00975] Reverse proxy. The chunked request body cannot be framed again. request=%s ",
          rproxy_request_line(x));
    return nullptr;
  }
  out->svci.len = n;
  return out.release();
}

int connect_and_forward(cli_t *c, const reverse_proxy_info_t *rp) {
  cli_stat_t *st = stat_of(c->no);
  int k = st != nullptr ? st->spri : -1;
  if (k < 0) {
    k = rproxy_connection_schedule(c, rp);
    if (k == -1) {
      if (st != nullptr) st->enable_queueing++;
      return queue_or_fail(c, rp);
    }
    if (k < 0) return queue_or_fail(c, rp);
  }
  cli_t *up = &cli[k];
  if (up->status == ST_TRYING_TO_CONNECT) {
    if (st != nullptr) st->spri = up->no;
    if (cli_stat_t *ust = stat_of(up->no)) ust->spri = c->no;
    set_status(c, ST_RUNNING);
    stop_read(c);
    kiv_fold_timeout(rp->connect_timeout);
    return 0;
  }
  return start_exchange(c, up, rp);
}

}  // namespace

bool rproxy_retry_request(reverse_proxy_context *x) {
  cli_t *c = x->client_connection;
  cli_t *up = x->server_connection;
  header_t *req = x->orig_request;
  if (c == nullptr || up == nullptr || req == nullptr || (x->flags & (RPX_FROM_POOL | RPX_RETRIED)) != RPX_FROM_POOL) return false;
  // Only a request that may be repeated, and only while the back end has said nothing.
  constexpr int kIdempotent = OV_METHOD_GET | OV_METHOD_HEAD | OV_METHOD_PUT | OV_METHOD_DELETE | OV_METHOD_OPTIONS;
  if ((request_of(req)->method & kIdempotent) == 0 || req->msgtype != HTTP_REQUEST || (x->flags & 0x1) != 0 ||
      x->header_len != 0 || x->interim_count != 0 || (x->header_flags & RPH_SENT) != 0)
    return false;
  const reverse_proxy_info_t *rp = x->rpinfo;
  ovlog(OVLOGGER_KIV, OVLOG_INFO,
        "[KIV-00964] Reverse proxy. A pooled server connection was closed by the server; the request goes again on a "
        "new connection. request=%s ",
        rproxy_request_line(x));
  x->server_connection = nullptr;
  up->reverse_proxy->ctx = nullptr;
  connectionCloseWithCaller(up, 0);
  rproxy_drop_write_msg(x);
  x->read_buf_len = 0;
  x->header_state = 0;
  x->flags |= RPX_RETRIED;
  x->orig_request = nullptr;
  x->state = RPS_CONNECTING;
  c->reverse_proxy->pending = req;
  cli_stat_t *st = stat_of(c->no);
  const int k = rproxy_connect_to_server(rp);
  if (st != nullptr) st->spri = k;
  if (k < 0) {
    c->reverse_proxy->pending = nullptr;
    x->orig_request = req;
    return false;
  }
  connect_and_forward(c, rp);
  return true;
}

void rproxy_forget_client(cli_t *c) {
  // A client never proxied has no record: it already reads as "not proxied".
  if (cli_rproxy_s *r = c->reverse_proxy) {
    if (r->ctx != nullptr) {
      reverse_proxy_context *x = r->ctx;
      x->client_connection = nullptr;
      if (x->server_connection == nullptr) rproxy_reset_context(x);
    }
    if (r->pending != nullptr && r->pending != c->rhp) OVMEM_FREE(r->pending);
    *r = kiv_rproxy_none;
  }
  apigw_route_drop(c->no);
  if (cli_stat_t *st = stat_of(c->no)) {
    st->spri = -1;
    st->rproxyi = -1;
  }
}

void rproxy_dequeue_client(cli_t *c) {
  const ov_owned<rmsg> m = ov_own(dequeue_client_q(c));
  if (!m) return;
  kivc_set_request(c, m->req);
}

int rproxy_process_client_request(cli_t *c, header_t *hp, int entry) {
  cli_stat_t *st = stat_of(c->no);
  if (entry == 1) {
    // Every step of the exchange writes the client's proxy record; a client routed here by a
    // path that did not make one (memory ran out) is refused like any failed allocation.
    if (kiv_rproxy_take(c) == nullptr) {
      char text[64];
      std::snprintf(text, sizeof text, "[ERR-00006] Malloc failed. {size=%d}", static_cast<int>(sizeof(cli_rproxy_s)));
      return client_error(c, hp, 500, text);
    }
    // A new request: the API gateway's retry cursor starts afresh.
    c->reverse_proxy->rproxy_old_index = -1;
    // Access and authentication come before a member is chosen: a request the worker checks comes
    // back through the dispatch, and must not move a group's rotation twice.
    if (access_check(c, hp) < 0) return -1;
    if (const int a = authent_check(c, hp); a != 0) return a;
    const reverse_proxy_info_t *rp = choose_route(c, hp);
    if (method_check(c, rp) < 0) return -1;
    const char *line = kivp_str_at(hp, request_of(hp)->rqline);
    // The back end receives the raw line; it must name the path we matched.
    if (line == nullptr || rproxy_raw_path_unsafe(line) != 0)
      return client_error(c, hp, 400, "[ERR-00147] Reverse proxy. Failed to rewrite the request.");
    if (rp == nullptr) return client_error(c, hp, c->http_status != 0 ? c->http_status : 500, no_route_text(c));
    c->reverse_proxy->rp_shminfo = rp;
    if (st != nullptr) {
      st->spri = -1;
      st->enable_queueing = 0;
      st->retry_dns_resolve = 0;
      st->reschedule_count = 0;
    }
    if ((rp->options & RPO_ALWAYS_RESOLVE_DNS) != 0) rproxy_retry_dnsresolve(rp, 0);
    // ISAPI filters and the engine authentication judge a proxied request as any other: they may
    // answer or refuse it here, and the headers they add go upstream (the packet may be a new one).
    const bool current = hp == c->rhp;
    if (const int f = checkAndRunFilter(c, hp); f != 0) return f;
    if (current) hp = c->rhp;
    if (rproxy_cache_lookup(c, hp, rp) == 1) return 1;
    c->reverse_proxy->pending = hp;
    stop_read(c);
    return connect_and_forward(c, rp);
  }
  const reverse_proxy_info_t *rp = kiv_rproxy_of(c).rp_shminfo;
  if (rp == nullptr) return -1;
  if (entry == 4) {
    if (st != nullptr) st->spri = -1;
    if ((rp->options & (RPO_DYNAMIC_ADDRESS | RPO_ALWAYS_RESOLVE_DNS)) != 0 && rproxy_retry_dnsresolve(rp, 1) == 0 &&
        st != nullptr && st->retry_dns_resolve < rp->connect_retry_count - 1) {
      st->retry_dns_resolve++;
      return connect_and_forward(c, rp);
    }
    if (st != nullptr) st->retry_dns_resolve = 0;
    const reverse_proxy_group_info_t *g = kiv_rproxy_of(c).rpg_shminfo;
    if (!untried_members(c)) {
      header_t *req = kiv_rproxy_of(c).pending;
      c->reverse_proxy->pending = nullptr;
      const ov_sockaddr_t *sa = rproxy_current_sa(rp);
      char text[512];
      std::snprintf(text, sizeof text,
                    "[ERR-00143] Reverse proxy. Failed to connect to a server. {name=%s, address:port=%s:%d}", rp->name,
                    sa->addrstr, sa->port);
      return client_error(c, req, 503, text);
    }
    rproxy_lb_failed(c, g);
    take_out(c, rp);
    const reverse_proxy_info_t *next = rproxy_info_schedule(c, g, rp->no);
    if (next == nullptr) {
      header_t *req = kiv_rproxy_of(c).pending;
      c->reverse_proxy->pending = nullptr;
      return client_error(c, req, 503, kGroupDown);
    }
    c->reverse_proxy->rp_shminfo = next;
    if (st != nullptr) st->reschedule_count++;
    return connect_and_forward(c, next);
  }
  reverse_proxy_context *x = kiv_rproxy_of(c).ctx;
  if (entry == 2 || x == nullptr) {
    if (entry == 3 && hp != nullptr && kiv_rproxy_of(c).pending == nullptr) c->reverse_proxy->pending = hp;
    return connect_and_forward(c, rp);
  }
  if (x->state == RPS_ERROR) return rproxy_ws_forward(c, x, hp);
  // A further message of a request whose exchange stands: a request-body piece.
  ov_owned<header_t> piece = ov_own(hp);
  if (x->state == RPS_DRAIN_REQUEST || x->state == RPS_DRAIN_REQUEST_END) return 0;
  if (x->state != RPS_REQUEST && x->state != RPS_REQUEST_RESPONSE && x->state != RPS_REQUEST_RESPONSE_END &&
      x->state != RPS_CONNECTING) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00143] Reverse proxy. Received unexpected data from the client. Ignore the data and close connections. "
          "state=%s(%d) ",
          rproxy_state_name(x->state), x->state);
    rproxy_send_error_and_abort(x, _make_errmsg("%s", "[ERR-00146] Reverse proxy. Unexpected data from the client."), 500);
    return -1;
  }
  if (piece == nullptr) return 0;
  // A body piece goes upstream as the bytes it carries (its payload, after the message header),
  // a chunked one framed again. Both the framing and the forward take the piece, whatever they answer.
  const int msgtype = hp->msgtype;
  hp = x->req_chunked ? rechunk_piece(x, piece.release()) : piece.release();
  if (hp == nullptr) {
    rproxy_close_both(x);
    return -1;
  }
  if (x->state == RPS_CONNECTING) x->state = RPS_REQUEST;
  const int r = rproxy_forward_to_server(x, hp);
  if (r < 0) {
    rproxy_close_both(x);
    return -1;
  }
  cli_t *up = x->server_connection;
  if (msgtype == HTTP_BODY_CONT_LAST) {
    switch (x->state) {
      case RPS_REQUEST: x->state = RPS_REQUEST_END; break;
      case RPS_REQUEST_RESPONSE: x->state = RPS_REQUEST_END_RESPONSE; break;
      case RPS_REQUEST_RESPONSE_END: x->state = RPS_REQUEST_END_RESPONSE_END; break;
      default: break;
    }
  }
  if (r == 1) {
    stop_read(c);
    arm_write(up);
    return 0;
  }
  if (msgtype == HTTP_BODY_CONT) arm_read(c);
  if (x->write_msg == nullptr) {
    if (x->state == RPS_REQUEST_END || x->state == RPS_REQUEST_END_RESPONSE) x->state = RPS_RESPONSE;
    else if (x->state == RPS_REQUEST_END_RESPONSE_END) x->state = RPS_RESPONSE_END;
  }
  return 0;
}

int rproxy_forward_to_server(reverse_proxy_context *x, header_t *msg, bool pooled) {
  ov_owned<header_t> own = ov_own(msg);
  cli_t *up = x->server_connection;
  if (up == nullptr || kiv_rproxy_type(up) < RPROXY_SERVER) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00121] Internal error in reverse proxy. %s", OVLOG_POS);
    rproxy_send_error_and_abort(x, nullptr, 500);
    return -1;
  }
  if (kiv_rproxy_type(up) != RPROXY_POOLED) {
    up->lotime = _current_time;
    if (cli_stat_t *st = stat_of(up->no)) st->lotime = _current_time;
  }
  if (msg != nullptr) {
    if (x->write_msg != nullptr) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00121] Internal error in reverse proxy. %s", OVLOG_POS);
      rproxy_send_error_and_abort(x, nullptr, 500);
      return -1;
    }
    x->write_msg = own.release();
    x->write_msg_pooled = pooled;
    x->server_write_data = {reinterpret_cast<const char *>(msg + 1), msg->svci.len, msg->svci.len};
  }
  if (x->write_msg == nullptr) return 2;
  const int r = rproxy_write(up, x->server_write_data);
  if (r != 2) return r;
  rproxy_drop_write_msg(x);
  if (up->ev != nullptr) {
    ovev_clear_write(up->ev);
    // The client's bytes are out; the back end's next ones wait until the client took the last.
    if (!rproxy_client_backlogged(x->client_connection)) arm_read(up);
  }
  return 2;
}

int onReverseProxyWritable(cli_t *c) {
  if (kiv_rproxy_type(c) == RPROXY_CLIENT) {
    reply_to_client(c->no);
    return 1;
  }
  reverse_proxy_context *x = kiv_rproxy_of(c).ctx;
  if (x == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00121] Internal error in reverse proxy. %s", OVLOG_POS);
    connectionCloseWithCaller(c, 1);
    return -1;
  }
  const int r = rproxy_forward_to_server(x, nullptr);
  if (r < 0) {
    if (x->state == RPS_PING || x->state == RPS_PING_END) connectionCloseWithCaller(c, 1);
    else rproxy_close_both(x);
    return -1;
  }
  if (r == 1) {
    arm_write(c);
    return 0;
  }
  switch (x->state) {
    case RPS_PING: x->state = RPS_PING_END; break;
    case RPS_REQUEST_END:
    case RPS_REQUEST_END_RESPONSE: x->state = RPS_RESPONSE; break;
    case RPS_REQUEST_END_RESPONSE_END: x->state = RPS_RESPONSE_END; break;
    default:
      // More request body may come from the client now.
      if (x->client_connection != nullptr && (x->state == RPS_REQUEST || x->state == RPS_ERROR))
        arm_read(x->client_connection);
      break;
  }
  return 0;
}

int rproxy_send_error_and_abort(reverse_proxy_context *x, char *errmsg, int status) {
  ov_owned<char> text = ov_own(errmsg);
  if (x == nullptr) return -1;
  cli_t *up = x->server_connection;
  cli_t *c = x->client_connection;
  x->server_connection = nullptr;
  if (up != nullptr) {
    up->reverse_proxy->ctx = nullptr;
    connectionCloseWithCaller(up, 1);
  }
  if (c == nullptr) {
    rproxy_reset_context(x);
    return 0;
  }
  if (text == nullptr) text = ov_own(_make_errmsg("%s", "[ERR-00138] Reverse proxy. Internal server error."));
  if ((x->header_flags & RPH_SENT) == 0) {
    header_t *req = x->orig_request;
    x->orig_request = nullptr;
    // A request going again waits as the client's pending one until its new connection is up.
    if (req == nullptr) {
      req = kiv_rproxy_of(c).pending;
      c->reverse_proxy->pending = nullptr;
    }
    rproxy_forget_client(c);
    kivc_set_request(c, req);
    if (c->errmsg != nullptr) OVMEM_FREE(c->errmsg);
    c->errmsg = text.release();
    c->http_status = status;
    set_status(c, ST_READY);
    send_http_error(c);
    return 0;
  }
  rproxy_abort_response(x);
  return 0;
}

int rproxy_read_from_server(cli_t *up, reverse_proxy_context *x) {
  x->read_filled = false;
  if (x->second_response_len > 0) {
    std::memmove(x->read_buf, x->read_buf + x->second_response_offset, static_cast<size_t>(x->second_response_len));
    x->read_buf_len = x->second_response_len;
    x->second_response_len = 0;
    return 2;
  }
  if (tls_upstream(up)) {
    char *in = tls_buffers(up);
    if (in == nullptr) return -1;
    const ssize_t n = ovSSL_read_from_cli(up, in, RPROXY_BUF_SIZE);
    if (n > 0) {
      std::memcpy(x->read_buf, in, static_cast<size_t>(n));
      x->read_buf_len = static_cast<int>(n);
      x->read_filled = n == RPROXY_BUF_SIZE;
      return 2;
    }
    if (n == 0) return 0;
    return errno == EAGAIN ? 1 : -1;
  }
  for (;;) {
    const ssize_t n = recv(up->fd, x->read_buf, sizeof x->read_buf, 0);
    if (n > 0) {
      x->read_buf_len = static_cast<int>(n);
      x->read_filled = n == static_cast<ssize_t>(sizeof x->read_buf);
      return 2;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 1 : -1;
  }
}

int rproxy_process_queued_request(int rproxyi, cli_t *freed) {
  if (rproxyi < 0 || rproxyi >= rproxy_count()) return 0;
  const reverse_proxy_info_t *rp = &_shmc.reverse_proxy[rproxyi];
  const rproxy_stat_t *rs = rproxy_stat_of(rp);
  if (freed == nullptr && rs != nullptr && rp->max_persistent_server_connections > 0 &&
      rs->server_connections - rs->websocket_connections >= rp->max_persistent_server_connections)
    return 0;
  const ov_owned<rmsg> m = ov_own(rp->rpgno >= 0 ? dequeue_rpg_q(rp->rpgno, rproxyi) : dequeue_rproxy_q(rproxyi));
  if (!m) return 0;
  cli_t *c = m->client;
  header_t *req = m->req;
  c->reverse_proxy->rp_shminfo = rp;
  c->reverse_proxy->pending = req;
  set_status(c, ST_RUNNING);
  if (cli_stat_t *st = stat_of(c->no)) st->spri = freed != nullptr ? freed->no : -1;
  if (freed != nullptr) {
    if (cli_stat_t *ust = stat_of(freed->no)) ust->spri = c->no;
  }
  return rproxy_process_client_request(c, nullptr, 3);
}

bool rproxy_refuse_body(cli_t *c) {
  if (kiv_rproxy_type(c) != RPROXY_CLIENT || kiv_rproxy_of(c).ctx == nullptr) return false;
  char *text = c->errmsg;
  c->errmsg = nullptr;
  c->http_flags |= HTTP_HDR_CONN_CLOSE;
  rproxy_send_error_and_abort(kiv_rproxy_of(c).ctx, text, c->http_status);
  return true;
}

void rproxy_body_piece(cli_t *c, header_t *hp) { rproxy_process_client_request(c, hp, 3); }
