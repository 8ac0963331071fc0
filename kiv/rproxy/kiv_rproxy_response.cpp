// The back end's answer: read, header collected and parsed, body relayed by its framing
// (Content-Length, chunked, or up to the server's close), the upstream back to the pool or
// closed at its end, and the exchange completed once the client has taken everything.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "apigw/kiv_apigw.h"
#include "core/kiv_core_access.h"
#include "http_hdr.h"
#include "kiv_http1.h"
#include "ovalog.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovreply.h"
#include "rproxy/kiv_rproxy_html.h"
#include "rproxy/kiv_rproxy_int.h"
#include "rproxy/kiv_rproxy_pool.h"

namespace {

void set_status(cli_t *c, int status) { kiv_set_status(c, status); }
void arm_read(cli_t *c) { rproxy_arm_read(c); }
void stop_read(cli_t *c) { rproxy_stop_read(c); }
bool h2(const cli_t *c) { return rproxy_client_framed(c); }
bool is_head(const reverse_proxy_context *x) {
  return x->orig_request != nullptr && request_of(x->orig_request)->method == OV_METHOD_HEAD;
}
const char *request_line(const reverse_proxy_context *x) { return rproxy_request_line(x); }
bool end_state(int s) { return s == RPS_RESPONSE_END || s == RPS_REQUEST_RESPONSE_END || s == RPS_REQUEST_END_RESPONSE_END; }
bool rewriting(const reverse_proxy_context *x) { return (x->header_flags & RPH_REWRITE_BODY) != 0; }
int keep_alive_timeout(const cli_t *c) {
  if (c->vhosti >= 0 && _shmc.vhost != nullptr && _shmc.vhost[c->vhosti].keep_alive_timeout > 0)
    return _shmc.vhost[c->vhosti].keep_alive_timeout;
  return _shmc.node != nullptr ? _shmc.node->keep_alive_timeout : 0;
}

void append_piece(reverse_proxy_context *x, const char *bytes, int len) {
  if (len <= 0 && !h2(x->client_connection)) return;
  header_t *hp = make_response_msg(x, x->mhp, bytes, len, h2(x->client_connection));
  x->mhp = hp;
}

// Puts the upstream back to the pool, or closes it, once its response ended.
void release_upstream(reverse_proxy_context *x, int read_result) {
  cli_t *up = x->server_connection;
  cli_t *c = x->client_connection;
  const reverse_proxy_info_t *rp = x->rpinfo;
  x->server_connection = nullptr;
  up->reverse_proxy->ctx = nullptr;
  rproxy_await_answer(up, false);
  rproxy_stat_t *rs = rproxy_stat_of(rp);
  cli_stat_t *ust = stat_of(up->no);
  if (rs != nullptr && ust != nullptr) {
    timeval now;
    gettimeofday(&now, nullptr);
    long sec = now.tv_sec - ust->stime.tv_sec, usec = now.tv_usec - ust->stime.tv_usec;
    if (usec < 0) {
      usec += 1000000;
      sec--;
    }
    rs->ttime.tv_sec += sec;
    rs->ttime.tv_usec += usec;
    if (rs->ttime.tv_usec > 999999) {
      rs->ttime.tv_sec += rs->ttime.tv_usec / 1000000;
      rs->ttime.tv_usec %= 1000000;
    }
    rs->pcount++;
    if (c != nullptr && c->zengineno >= 0) rs->scount++;
  }
  if (_shms.kiv != nullptr) _shms.kiv[my_kivi].requests_served_by_reverse_proxy++;
  const bool old_client = c != nullptr && c->protono <= HTTP_PROTO_10;
  const bool over_limit = rs != nullptr && rp->max_persistent_server_connections > 0 &&
                          rp->max_persistent_server_connections < rs->server_connections - rs->websocket_connections;
  if (read_result == 0 || old_client || (x->header_flags & RPH_CLOSE) != 0 ||
      (rp->min_persistent_server_connections == 0 && rp->max_persistent_server_connections == 0) || over_limit ||
      rp->no == -3) {
    if (up->status == ST_RUNNING) set_status(up, ST_READY);
    connectionCloseWithCaller(up, 0);
    return;
  }
  // An API-gateway upstream waits in the gateway's pool, which caps the idle connections per
  // address; one over the cap is closed.
  const bool gateway = apigw_route_is(rp);
  if (gateway && apigw_cons_add(up) < 0) {
    if (up->status == ST_RUNNING) set_status(up, ST_READY);
    connectionCloseWithCaller(up, 0);
    return;
  }
  set_status(up, gateway ? static_cast<int>(APIGW_ST_JUST_CONNECTED) : static_cast<int>(ST_READY));
  if (ust != nullptr) {
    ust->svri = ust->spri = -1;
    ust->pcount++;
  }
  up->pcount++;
  up->reverse_proxy->type = RPROXY_POOLED;
  up->reverse_proxy->ping_cnt = 0;
  up->litime = up->lotime = _current_time;
  if (up->ev != nullptr) ovev_clear_write(up->ev);
  arm_read(up);
  if (!gateway && rs != nullptr) rproxy_idle.push(rp->no, up->no);
  kiv_fold_timeout(rproxy_pool_check_seconds(rp));
  if (c != nullptr && cli_stat_base != nullptr) cli_stat_base[c->no].spri = -1;
  rproxy_process_queued_request(rp->no, up);
}

// The server's side of the response is complete.
int update_end_state(reverse_proxy_context *x, int read_result) {
  switch (x->state) {
    case RPS_RESPONSE: x->state = RPS_RESPONSE_END; break;
    case RPS_REQUEST_RESPONSE: x->state = RPS_REQUEST_RESPONSE_END; break;
    case RPS_REQUEST_END_RESPONSE: x->state = RPS_REQUEST_END_RESPONSE_END; break;
    // A websocket relay keeps its upstream; its accounting was done at the upgrade.
    case RPS_ERROR: return 0;
    default:
      ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00367] Reverse proxy. Invalid internal state. state=%s(%d) %s",
            rproxy_state_name(x->state), x->state, OVLOG_POS);
      return -1;
  }
  if (x->response_1xx != 0) {
    // The final response follows on the same connection once the client has the 1xx one.
    stop_read(x->server_connection);
    if (read_result == 0) {
      cli_t *up = x->server_connection;
      x->server_connection = nullptr;
      up->reverse_proxy->ctx = nullptr;
      connectionCloseWithCaller(up, 0);
    }
    return 0;
  }
  release_upstream(x, read_result);
  return 0;
}

int body_with_length(reverse_proxy_context *x) {
  if (is_head(x)) x->header_content_length = 0;
  const int64_t want = x->header_content_length - x->body_len;
  int take = x->read_buf_len;
  if (take > want) {
    const int extra = static_cast<int>(x->read_buf_len - want);
    take = static_cast<int>(want);
    if (x->response_1xx != 0) {
      x->second_response_len = extra;
      x->second_response_offset = x->read_buf_len - extra;
    } else {
      ovlog(OVLOGGER_KIV, OVLOG_WARN,
            "[KIV-00369] Reverse proxy. There are bytes past the end of the response. content length=%lld, extra "
            "bytes=%lld, request=%s ",
            static_cast<long long>(x->header_content_length), static_cast<long long>(extra), request_line(x));
      // A back end that writes past its length is out of step with its connection: what it
      // writes next would be read as the answer to another request.
      x->header_flags |= RPH_CLOSE;
    }
  }
  if (rewriting(x)) {
    if (x->body_len + take > x->contig_body_alloc_size) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN,
            "[KIV-00139] Reverse proxy. The HTML response body (non-chunked) is too big to store in memory. Consider "
            "increasing RewriteHtmlMaxSize. Closing connections. current body size=%lld, limit=%d ",
            static_cast<long long>(x->body_len + take), x->contig_body_alloc_size);
      return -1;
    }
    std::memcpy(x->contig_body + x->body_len, x->read_buf, static_cast<size_t>(take));
    x->body_len += take;
    if (x->body_len >= x->header_content_length && update_end_state(x, x->read_result) < 0) return -1;
    return end_state(x->state) ? rproxy_rewrite_entire_response(x) : 0;
  }
  x->body_len += take;
  if (take > 0) {
    x->content_bytes_forwarded += take;
    rproxy_cache_append(x, x->read_buf, take);
    append_piece(x, x->read_buf, take);
  }
  if (x->body_len >= x->header_content_length && update_end_state(x, x->read_result) < 0) return -1;
  return 0;
}

int body_chunked(reverse_proxy_context *x) {
  int piece = 0, used = 0;
  bool ended = false;
  // A body collected for rewriting keeps only its data, whoever the client is.
  if (rproxy_decode_chunked(x, h2(x->client_connection) || rewriting(x), &piece, &used, &ended) < 0) return -1;
  const int extra = x->read_buf_len - used;
  if (rewriting(x)) {
    // The chunks must stay below the limit, unlike a body framed by its length.
    if (x->body_len + piece >= x->contig_body_alloc_size) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN,
            "[KIV-00136] Reverse proxy. The HTML response body (chunked) is too big to store in memory. Consider "
            "increasing RewriteHtmlMaxSize. Closing connections. current body size=%lld, limit=%d ",
            static_cast<long long>(x->body_len + piece), x->contig_body_alloc_size);
      return -1;
    }
    std::memcpy(x->contig_body + x->body_len, x->read_buf, static_cast<size_t>(piece));
    x->body_len += piece;
  } else if (piece > 0 || (ended && h2(x->client_connection))) {
    rproxy_cache_append(x, x->read_buf, piece);
    append_piece(x, x->read_buf, piece);
  }
  if (ended) {
    if (extra > 0) {
      if (x->response_1xx != 0) {
        x->second_response_offset = used;
        x->second_response_len = extra;
      } else {
        ovlog(OVLOGGER_KIV, OVLOG_WARN,
              "[KIV-00368] Reverse proxy. There are bytes past the end of the response. content length (chunked)=%lld, "
              "extra bytes=%d, request=%s ",
              static_cast<long long>(x->content_bytes_forwarded), extra, request_line(x));
        x->header_flags |= RPH_CLOSE;
      }
    }
    if (update_end_state(x, x->read_result) < 0) return -1;
    if (rewriting(x) && end_state(x->state)) return rproxy_rewrite_entire_response(x);
  }
  return 0;
}

int body_unframed(reverse_proxy_context *x) {
  x->header_content_length = x->body_len + x->read_buf_len;
  if (rewriting(x)) {
    if (x->header_content_length > x->contig_body_alloc_size) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN,
            "[KIV-00389] Reverse proxy. The HTML response body (non-chunked & non-Content-Length) is too large to "
            "store in memory. Consider increasing RewriteHtmlMaxSize. Closing connections. current body size=%lld, "
            "limit=%d ",
            static_cast<long long>(x->header_content_length), x->contig_body_alloc_size);
      return -1;
    }
    std::memcpy(x->contig_body + x->body_len, x->read_buf, static_cast<size_t>(x->read_buf_len));
    x->body_len += x->read_buf_len;
    x->read_buf_len = 0;
    if (x->read_result == 0 && update_end_state(x, x->read_result) < 0) return -1;
    return end_state(x->state) ? rproxy_rewrite_entire_response(x) : 0;
  }
  x->body_len += x->read_buf_len;
  if (x->state == RPS_ERROR) {
    // Websocket bytes of the back end go to the client as they come.
    x->content_bytes_forwarded += x->read_buf_len;
    append_piece(x, x->read_buf, x->read_buf_len);
    x->read_buf_len = 0;
    return 0;
  }
  const int st = x->header_http_status;
  const bool no_body = (x->header_flags & RPH_NO_BODY) != 0;
  if (!no_body) {
    x->content_bytes_forwarded += x->read_buf_len;
    append_piece(x, x->read_buf, x->read_buf_len);
  } else if (x->read_buf_len > 0 && x->response_1xx != 0 && st >= 100 && st <= 199) {
    // What follows a 1xx header is the next response.
    x->second_response_offset = 0;
    x->second_response_len = x->read_buf_len;
  } else if (x->read_buf_len > 0) {
    // A response without a body followed by bytes: they belong to no response the client asked
    // for, and the connection they came on cannot be trusted with another request.
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00369] Reverse proxy. There are bytes past the end of the response. content length=%lld, extra "
          "bytes=%lld, request=%s ",
          0LL, static_cast<long long>(x->read_buf_len), request_line(x));
    x->header_flags |= RPH_CLOSE;
  }
  x->read_buf_len = 0;
  if ((no_body || x->read_result == 0) && update_end_state(x, x->read_result) < 0) return -1;
  return 0;
}

void write_access_log(reverse_proxy_context *x, cli_t *c) {
  if (x->orig_request == nullptr) return;
  log_set_request_byte(c->request_byte);
  log_set_response_byte(c->response_byte);
  c->http_status = x->header_http_status != 0 ? x->header_http_status : c->http_status;
  // The route's own access logs come first; the logger finds the route on the client.
  c->rpinfo = x->rpinfo;
  _log_httpmsg(c->no, x->orig_request, x->orig_response);
  c->rpinfo = nullptr;
  c->request_byte = c->response_byte = 0;
}

// The state of the second response after a 1xx one: the parser starts again, 1xx kept.
int prepare_second_response(reverse_proxy_context *x) {
  cli_t *up = x->server_connection;
  if (up == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00367] Reverse proxy. Invalid internal state. state=%s(%d) %s",
          rproxy_state_name(x->state), x->state, OVLOG_POS);
    return -1;
  }
  write_access_log(x, x->client_connection);
  x->header_state = 0;
  x->header_alloc_size = RPROXY_BUF_SIZE;
  x->header_len = x->header_flags = x->header_http_status = x->header_field_num = x->header_field_num_set_cookie = 0;
  x->header_content_length = x->body_len = 0;
  x->uncacheable = x->cacheable_marks = 0;
  x->body_chunk_state = x->body_chunk_digits = x->chunk_aux_len = 0;
  x->body_chunk_size = x->orig_body_chunk_size = 0;
  arm_read(up);
  if (x->second_response_len <= 0) return 0;
  return rproxy_process_server_response(up);
}

// The client's request asked for a websocket: Upgrade naming it and Connection naming upgrade.
bool upgrade_asked(const reverse_proxy_context *x) {
  if (x->orig_request == nullptr) return false;
  const http_hdr *rq = request_of(x->orig_request);
  if ((rq->flags & HTTP_HDR_CONN_UPGRADE) == 0 || rq->shdr[KIVP_SHDR_UPGRADE] <= 0) return false;
  const char *u = kivp_str_at(x->orig_request, rq->shdr[KIVP_SHDR_UPGRADE]);
  return u != nullptr && strcasestr(u, "websocket") != nullptr;
}

// The request said "TE: trailers": the client reads trailer fields after a chunked body.
bool takes_trailers(const header_t *req) {
  if (req == nullptr) return false;
  const http_hdr *rq = request_of(req);
  for (int k = 0; k < rq->dhcount && k < HTTP_HDR_DHDR_MAX; k++) {
    const char *name = kivp_str_at(req, rq->dhdr[k].key);
    const char *value = kivp_str_at(req, rq->dhdr[k].value);
    if (name == nullptr || value == nullptr || strcasecmp(name, "TE") != 0) continue;
    for (const char *p = value; (p = strcasestr(p, "trailers")) != nullptr; p += 8) {
      const bool starts = p == value || p[-1] == ',' || p[-1] == ' ' || p[-1] == '\t';
      const char end = p[8];
      if (starts && (end == '\0' || end == ',' || end == ' ' || end == '\t' || end == ';')) return true;
    }
  }
  return false;
}

// The rest of a Content-Length body goes from the socket straight into the client's reply piece,
// up to this many bytes a read: no copy through read_buf, and one read and one write per piece
// rather than per read_buf. It is what one read event could take before (a read and three more).
constexpr int kDirectPiece = 4 * RPROXY_BUF_SIZE;

// The next read of the exchange is body bytes of a known length that go to the client as they
// are: not collected for rewriting, not a websocket, nothing of a further response in hand, on a
// plain connection (a TLS upstream reads through its own buffers).
bool body_reads_direct(const cli_t *up, const reverse_proxy_context *x) {
  return x->header_state == 4 && (x->header_flags & (RPH_CONTENT_LENGTH | RPH_CHUNKED | RPH_REWRITE_BODY)) == RPH_CONTENT_LENGTH &&
         x->state != RPS_ERROR && x->second_response_len == 0 && !is_head(x) &&
         x->header_content_length > x->body_len && (up->clitype & CLITYPE_TLS) == 0 && up->fd >= 0;
}

// Reads body bytes onto the end of the reply piece in hand (x->mhp, made when there is none),
// counted as forwarded. The read that may end the body also offers read_buf for what follows it,
// so bytes past the end reach the length check as they would from any read. As
// rproxy_read_from_server: 2, 1 nothing now, 0 closed, -1 error; the piece keeps what it held.
int read_body_direct(cli_t *up, reverse_proxy_context *x) {
  x->read_filled = false;
  const int64_t want = x->header_content_length - x->body_len;
  const int room = want < kDirectPiece ? static_cast<int>(want) : kDirectPiece;
  header_t *hp = rproxy_piece_room(x->mhp, room);
  if (hp == nullptr) return -1;
  x->mhp = hp;
  char *at = reinterpret_cast<char *>(hp + 1) + hp->svci.len;
  iovec iov[2] = {{at, static_cast<size_t>(room)}, {x->read_buf, sizeof x->read_buf}};
  const int parts = room == want ? 2 : 1;
  ssize_t n;
  do n = readv(up->fd, iov, parts);
  while (n < 0 && errno == EINTR);
  if (n <= 0) {
    const int err = errno;
    if (hp->svci.len == 0) rproxy_drop_piece(x);
    if (n == 0) return 0;
    return err == EAGAIN || err == EWOULDBLOCK ? 1 : -1;
  }
  const int body = n < room ? static_cast<int>(n) : room;
  hp->svci.len += body;
  x->read_buf_len = static_cast<int>(n - body);
  x->read_filled = parts == 1 && body == room;
  x->body_len += body;
  x->content_bytes_forwarded += body;
  rproxy_cache_append(x, at, body);
  return 2;
}

// A read that filled its buffer left more of the body in the socket: it joins the piece in hand
// before the piece goes out, so that a body the back end wrote at once reaches the client in one
// write (one wake-up of the client) rather than one per read. Bounded per piece, so a large body
// still streams.
bool fill_piece(const cli_t *up, const reverse_proxy_context *x) {
  return x->read_filled && x->mhp != nullptr && x->mhp->svci.len < kDirectPiece && x->server_connection == up &&
         !end_state(x->state) && body_reads_direct(up, x);
}

// The read emptied the socket before the response ended. A back end that holds its last, short
// segment until what it sent before is acknowledged (Nagle's rule) would otherwise wait for our
// delayed acknowledgement: up to 40 ms on a pooled connection, which the kernel takes for an
// interactive one, for every response that came in two parts. A websocket relay is left alone:
// its messages are no response waiting for its end.
bool ack_due(const cli_t *up, const reverse_proxy_context *x) {
  return !x->read_filled && x->server_connection == up && up->fd >= 0 && x->state != RPS_ERROR && !end_state(x->state);
}

// A response the client cannot be given: 502 while its header has not gone out, the upstream
// closed either way. -1.
int bad_gateway(reverse_proxy_context *x) {
  rproxy_send_error_and_abort(x, _make_errmsg("%s", "[ERR-00180] Reverse proxy. The server sent an invalid response."), 502);
  return -1;
}

}  // namespace

void rproxy_make_accesslog(reverse_proxy_context *x, cli_t *c) { write_access_log(x, c); }

int rproxy_ack_now(int fd) {
  // Turning quick acknowledgement on sends the acknowledgement the kernel holds back; the kernel
  // turns it off again by itself, so the connection keeps its usual behaviour afterwards.
  const int on = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

int rproxy_rewrite_entire_response(reverse_proxy_context *x) {
  std::string out;
  rproxy_rewrite_html(rproxy_html_lists_of(*x->rpinfo), x->contig_body, static_cast<size_t>(x->body_len), &out);
  x->rewrite_body_len = static_cast<int64_t>(out.size());
  const bool to_h2 = h2(x->client_connection);
  if (rproxy_finalize_response_header(x, to_h2) < 0) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00146] Reverse proxy. Failed to rewrite the response header and send it to the client. Closing "
          "connections. ");
    return -1;
  }
  rproxy_cache_rewritten(x, out.data(), out.size());
  x->content_bytes_forwarded = static_cast<int64_t>(out.size());
  if (!out.empty()) {
    header_t *hp = make_response_msg(x, x->mhp, out.data(), static_cast<int>(out.size()), to_h2);
    if (hp == nullptr) return -1;
    x->mhp = hp;
  }
  x->rewrite_body_len = 0;
  rproxy_drop_html_body(x);
  return 0;
}

void rproxy_close_both(reverse_proxy_context *x) {
  cli_t *up = x->server_connection;
  cli_t *c = x->client_connection;
  x->server_connection = x->client_connection = nullptr;
  if (up != nullptr) up->reverse_proxy->ctx = nullptr;
  if (c != nullptr) c->reverse_proxy->ctx = nullptr;
  rproxy_reset_context(x);
  if (up != nullptr) connectionCloseWithCaller(up, 1);
  if (c != nullptr) connectionCloseWithCaller(c, 1);
}

void rproxy_abort_response(reverse_proxy_context *x) {
  cli_t *c = x->client_connection;
  // A client whose streams share its connection loses this stream alone.
  if (c == nullptr || !kiv_cli_transport(c).multiplexed || x->state == RPS_ERROR) {
    rproxy_close_both(x);
    return;
  }
  cli_t *up = x->server_connection;
  // The client record serves one stream at a time: the exchange is that stream's while the
  // record still holds it.
  const bool current = kiv_rproxy_of(c).ctx == x;
  x->server_connection = x->client_connection = nullptr;
  if (current) c->reverse_proxy->ctx = nullptr;
  if (up != nullptr) up->reverse_proxy->ctx = nullptr;
  rproxy_reset_context(x);
  if (up != nullptr) connectionCloseWithCaller(up, 1);
  if (!current) return;
  rproxy_forget_client(c);
  if (kiv_cli_transport(c).abort_stream(c) < 0) connectionCloseWithCaller(c, 1);
}

const char *rproxy_request_line(const reverse_proxy_context *x) {
  if (x->orig_request == nullptr) return "null";
  const char *l = kivp_str_at(x->orig_request, request_of(x->orig_request)->rqline);
  return l != nullptr ? l : "null";
}

int rproxy_process_server_response(cli_t *up) {
  if (kiv_rproxy_type(up) != RPROXY_SERVER && kiv_rproxy_type(up) != RPROXY_WS_SERVER) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00121] Internal error in reverse proxy. %s", OVLOG_POS);
    connectionCloseWithCaller(up, 1);
    return -1;
  }
  reverse_proxy_context *x = kiv_rproxy_of(up).ctx;
  if (x == nullptr || x->rpinfo == nullptr || x->server_connection != up || x->state < 1 || x->state > 18) {
    up->reverse_proxy->ctx = nullptr;
    connectionCloseWithCaller(up, 0);
    return -1;
  }
  cli_t *c = x->client_connection;
  if (c == nullptr || kiv_rproxy_type(c) != RPROXY_CLIENT) {
    if (++rproxy_internal_error >= 99) {
      rproxy_internal_error = 0;
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00121] Internal error in reverse proxy. %s", OVLOG_POS);
    }
    connectionCloseWithCaller(up, 1);
    return -1;
  }
  up->litime = _current_time;
  if (cli_stat_t *st = stat_of(up->no)) st->litime = _current_time;
  const int r = body_reads_direct(up, x) ? read_body_direct(up, x) : rproxy_read_from_server(up, x);
  if (r == 1) return 0;
  if (r < 0) {
    rproxy_server_closed(up, 1);
    return -1;
  }
  if (r == 0) {
    if (x->state == RPS_ERROR || x->header_state != 4 || (x->header_flags & (RPH_CONTENT_LENGTH | RPH_CHUNKED)) != 0) {
      // The server closed before its response ended.
      rproxy_server_closed(up, 0);
      return -1;
    }
    x->header_flags |= RPH_CLOSE;
    x->read_buf_len = 0;
  }
  x->read_result = r;
  switch (x->state) {
    case RPS_REQUEST: x->state = RPS_REQUEST_RESPONSE; break;
    case RPS_REQUEST_END: x->state = RPS_REQUEST_END_RESPONSE; break;
    case RPS_RESPONSE:
    case RPS_REQUEST_RESPONSE:
    case RPS_REQUEST_END_RESPONSE: break;
    case RPS_RESPONSE_END:
    case RPS_REQUEST_RESPONSE_END:
    case RPS_REQUEST_END_RESPONSE_END:
    case RPS_DRAIN_REQUEST:
    case RPS_DRAIN_REQUEST_END:
      ovlog(OVLOGGER_KIV, OVLOG_WARN,
            "[KIV-00130] Reverse proxy. Received unexpected data from the server. Ignore the data and close connections. "
            "state=%s(%d) ",
            rproxy_state_name(x->state), x->state);
      rproxy_send_error_and_abort(x, _make_errmsg("%s", "[ERR-00140] Reverse proxy. Unexpected data from the server. Aborting the request."), 500);
      return -1;
    case RPS_ERROR:
      // Websocket bytes of the back end: relayed as the unframed body of the 101.
      break;
    default:
      ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00367] Reverse proxy. Invalid internal state. state=%s(%d) %s",
            rproxy_state_name(x->state), x->state, OVLOG_POS);
      rproxy_send_error_and_abort(x, _make_errmsg("%s", "[ERR-00141] Reverse proxy. Invalid internal state. Aborting the request."), 500);
      return -1;
  }
  if (x->header_state != 4) {
    const int h = rproxy_check_response_header_state(x);
    if (h < 0) return bad_gateway(x);
    if (h == 0) {
      // A head in several writes waits on our acknowledgement as a body does.
      if (ack_due(up, x)) rproxy_ack_now(up->fd);
      return 0;
    }
    if (rproxy_parse_response_header(x, false, request_line(x)) < 0) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN,
            "[KIV-00132] Reverse proxy. Failed to parse the response header. Closing connections. request=%s ",
            request_line(x));
      return bad_gateway(x);
    }
    c->http_status = x->header_http_status;
    // A websocket upgrade the client asked for turns the exchange into a relay; a 101 nobody
    // asked for would open a raw tunnel past the route's path mapping.
    if (x->header_http_status == 101) {
      if ((x->header_flags & RPH_UPGRADE_WS) == 0 || !upgrade_asked(x) || h2(c)) {
        ovlog(OVLOGGER_KIV, OVLOG_WARN,
              "[KIV-00962] Reverse proxy. The server switched protocols without a websocket upgrade request. request=%s ",
              request_line(x));
        return bad_gateway(x);
      }
      rproxy_ws_upgraded(x);
    }
    if (const reverse_proxy_info_t *rp = x->rpinfo; rp->rpgno >= 0 && rp->rpgno < rpg_count())
      rproxy_add_set_cookie_header(x, _shmc.reverse_proxy_group[rp->rpgno], c->zengineno);
    // A body collected for rewriting gets its header once it is rewritten.
    if (!rewriting(x) && rproxy_finalize_response_header(x, h2(c)) < 0) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN,
            "[KIV-00133] Reverse proxy. Failed to rewrite the response header and send it to the client. Closing "
            "connections. ");
      rproxy_close_both(x);
      return -1;
    }
    rproxy_cache_start(x, h2(c));
    x->trailers_to_client = !h2(c) && c->protono >= HTTP_PROTO_11 && takes_trailers(x->orig_request);
  }
  int b;
  if ((x->header_flags & RPH_CHUNKED) != 0) b = body_chunked(x);
  else if ((x->header_flags & RPH_CONTENT_LENGTH) != 0) b = body_with_length(x);
  else b = body_unframed(x);
  // A close or an error met while filling is left to the next read, which reports it after the
  // client has had the bytes that came before it.
  while (b >= 0 && fill_piece(up, x) && read_body_direct(up, x) == 2) {
    x->read_result = 2;
    b = body_with_length(x);
  }
  if (b < 0) {
    // No error page follows a body that broke: the client gets what went out and the abort.
    rproxy_abort_response(x);
    return -1;
  }
  if (ack_due(up, x)) rproxy_ack_now(up->fd);
  if (end_state(x->state)) rproxy_cache_finish(x);
  header_t *hp = x->mhp;
  x->mhp = nullptr;
  if (hp == nullptr) {
    if (end_state(x->state)) rproxy_check_completion(x);
    return 0;
  }
  if (end_state(x->state)) hp->msgtype = HTTP_REPLY_LAST;
  if (kiv_compress_process_response_from_rproxy(x, hp) == 0) return 0;
  cli_t *still_up = x->server_connection;
  // Writing may finish the exchange at once (the client's drain completes it): x is not
  // touched after this call.
  ready_for_send_to_cli(c, hp);
  // The client's queue pauses reading from the upstream; its drain resumes it.
  if (rproxy_client_holds_bytes(c) && still_up != nullptr && kiv_rproxy_of(still_up).ctx != nullptr) stop_read(still_up);
  return 0;
}

int rproxy_check_end_response(cli_t *c) {
  reverse_proxy_context *x = kiv_rproxy_of(c).ctx;
  if (x == nullptr) return -1;
  if (x->state < 1 || x->state > 18) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00121] Internal error in reverse proxy. %s", OVLOG_POS);
    if (rproxy_send_error_and_abort(x, nullptr, 500) < 0) c->reverse_proxy->ctx = nullptr;
    return -1;
  }
  // A compressed response is over only once its last piece came back from the worker and went
  // out; the worker's completion queues it and the drain comes here again.
  if (rproxy_compress_busy(c)) return 0;
  if (x->server_connection != nullptr) arm_read(x->server_connection);
  // A websocket relay reads the client again once the client has the back end's bytes, unless
  // the client's last message still waits for the upstream: its drain reads the client again.
  if (x->state == RPS_ERROR && x->write_msg == nullptr) arm_read(c);
  const bool after_1xx = x->response_1xx != 0 && x->header_http_status >= 100 && x->header_http_status <= 199;
  switch (x->state) {
    case RPS_RESPONSE_END:
      if (after_1xx) {
        x->state = RPS_RESPONSE;
        return prepare_second_response(x);
      }
      x->state = RPS_END;
      break;
    case RPS_REQUEST_RESPONSE_END:
      if (after_1xx) {
        x->state = RPS_REQUEST;
        return prepare_second_response(x);
      }
      x->state = RPS_DRAIN_REQUEST;
      break;
    case RPS_REQUEST_END_RESPONSE_END:
      if (after_1xx) {
        x->state = RPS_REQUEST_END;
        return prepare_second_response(x);
      }
      x->state = RPS_DRAIN_REQUEST_END;
      break;
    default: return 0;
  }
  rproxy_check_completion(x);
  return 0;
}

namespace {

// The exchange is over: its access-log record, the client keeps no context, and an upstream
// still attached (a response cut short) cannot be reused. 1, the client record is free again.
int complete_exchange(reverse_proxy_context *x, cli_t *c) {
  const int s = x->state;
  write_access_log(x, c);
  const bool drain = s == RPS_DRAIN_REQUEST || s == RPS_DRAIN_REQUEST_END;
  bool close = drain || (c->clitype & CLITYPE_INTERNAL) != 0 || c->protono <= HTTP_PROTO_10 ||
               (c->http_flags & HTTP_HDR_CONN_CLOSE) != 0 || (x->header_flags & RPH_BY_CLOSE) != 0;
  if (h2(c)) close = false;
  cli_t *up = x->server_connection;
  x->client_connection = nullptr;
  x->server_connection = nullptr;
  c->reverse_proxy->ctx = nullptr;
  if (up != nullptr) {
    up->reverse_proxy->ctx = nullptr;
    connectionCloseWithCaller(up, 0);
  }
  rproxy_reset_context(x);
  rproxy_forget_client(c);
  set_status(c, ST_READY);
  if (close) {
    connectionCloseWithCaller(c, 0);
    return 1;
  }
  c->svri = -1;
  if (cli_stat_t *st = stat_of(c->no)) {
    st->svri = st->spri = st->rproxyi = -1;
    st->requests++;
  }
  c->pcount++;
  _clear_cli(c);
  kiv_fold_timeout(keep_alive_timeout(c));
  // An HTTP/2 connection's writer clears the stream and reads the next one.
  if (h2(c)) return 1;
  check_pipelined_req(c);
  if ((c->flags & CLI_PIPELINED_REQ) != 0) return 1;
  c->flags = 0;
  kiv_ring_release_idle(c);
  arm_read(c);
  return 1;
}

bool over(int s) { return s == RPS_END || s == RPS_DRAIN_REQUEST || s == RPS_DRAIN_REQUEST_END; }

}  // namespace

int rproxy_check_completion(reverse_proxy_context *x) {
  cli_t *c = x->client_connection;
  const int s = x->state;
  const bool complete = over(s) || s == RPS_ERROR ||
                        (s == RPS_RESPONSE_END && (c == nullptr || (c->whp == nullptr && kiv_cli_wq_of(c).head == nullptr)));
  if (!complete || c == nullptr) return 0;
  // An HTTP/2 exchange ends with its stream's last frame (rproxy_end_stream): the connection's
  // queue also holds control frames and may be empty before that frame is written or still full
  // after it, so its state says nothing about this stream.
  if (h2(c)) return 0;
  if (c->whp != nullptr || kiv_cli_wq_of(c).head != nullptr) return 0;
  return complete_exchange(x, c);
}

int rproxy_end_stream(cli_t *c) {
  if (kiv_rproxy_type(c) != RPROXY_CLIENT || kiv_rproxy_of(c).ctx == nullptr) return 0;
  // The response's end moves the exchange on (or, after a 1xx, to the final response).
  if (rproxy_check_end_response(c) < 0) return -1;
  reverse_proxy_context *x = kiv_rproxy_of(c).ctx;
  if (x == nullptr || x->client_connection != c || !over(x->state)) return 0;
  return complete_exchange(x, c);
}
