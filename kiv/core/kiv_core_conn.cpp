// A client connection between requests: replies queued and written out, the end of a request
// (access log, per-request reset), keep-alive and the resumption of a pipelined or early next
// request, and the close that ties up every loose end of a connection.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/kiv_core_access.h"
#include "core/kiv_core_hooks.h"
#include "kiv.h"
#include "kiv_core_cmd.h"
#include "kiv_core_conn.h"
#include "ovalog.h"
#include "ovhttp_hooks.h"
#include "ovisapi.h"
#include "http_hdr.h"
#include "ovhttp_packet.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovnet.h"
#include "ovown.h"
#include "ovmsg_queue.h"
#include "ovreply.h"
#include "ovsvrtype.h"

namespace {

// The TLS library writes a TLS client's bytes; without it no client has a session to write to.
ssize_t tls_write(cli_t *c, const char *from, int left) {
  return kiv_core_hooks.tls_write(c, from, left);
  errno = EPIPE;
  return -1;
}

int keep_alive_timeout(const cli_t *c) {
  if (c->vhosti >= 0 && _shmc.vhost != nullptr) return _shmc.vhost[c->vhosti].keep_alive_timeout;
  return node() != nullptr ? node()->keep_alive_timeout : 0;
}

void arm_read(cli_t *c) {
  if (c->ev == nullptr) return;
  ovev_set_read(c->ev, kiv_cli_reader(c), c);
  if (c->ssl_read_pending == 1) ovev_inject_read_event(c->ev);
}

bool wants_close(const cli_t *c, int msgtype) {
  if (msgtype == OVREPLY_CLOSE) return true;
  const bool close_asked = (c->http_flags & HTTP_HDR_CONN_CLOSE) != 0;
  if (msgtype == WEBSOCKET_PUSH) return close_asked;
  if (msgtype == HTTP_REPLY_PART) return false;
  // The client side of a proxied exchange ends by the reverse proxy's rules.
  if (kiv_rproxy_type(c) == RPROXY_CLIENT) return false;
  // A graceful stop ends each connection after the reply it is answering.
  if (kiv_stop_closes_after(c)) return true;
  if (c->protono >= HTTP_PROTO_11) return close_asked;
  return (c->http_flags & HTTP_HDR_CONN_KEEPALIVE) == 0;
}

bool closes_at_once(const cli_t *c, int msgtype) {
  // Over TLS the library writes; a helper thread defers the close. A close over unread input
  // resets the connection and drops held data with it: a next request already sent or a request
  // with a body (a refused one may still be on its way) may leave input behind, and so may a
  // request whose record is no longer at hand to tell.
  if (c->ssl != nullptr || c->processing_on_worker > 0) return false;
  // An error reply may leave the rest of a refused request unread (a head too long, a body on its
  // way): only a reply to a request read whole is held.
  if (c->http_status < 200 || c->http_status >= 400) return false;
  if ((c->flags & (CLI_NEXT_REQ | CLI_PIPELINED_REQ | CLI_CHUNKED | CLI_BODY_UNREAD)) != 0) return false;
  const header_t *rq = c->saved_rhp != nullptr ? c->saved_rhp : c->rhp;
  if (rq == nullptr || request_of(rq)->clen != 0) return false;
  if (msgtype == WEBSOCKET_CLOSE || msgtype == CONTINUE_100) return false;
  return wants_close(c, msgtype);
}

// A final reply is out and the connection stays: keep-alive time-out, the next request.
int after_final_reply(cli_t *c) {
  kiv_fold_timeout(keep_alive_timeout(c));
  check_pipelined_req(c);
  if ((c->flags & CLI_PIPELINED_REQ) != 0) return 1;
  if (c->lcont_rembyte < 1) {
    if ((c->flags & CLI_CLOSE_BY_RULE) != 0) {
      connectionCloseWithCaller(c, 7);
      return 1;
    }
    c->flags = 0;
    kiv_ring_release_idle(c);
  } else if ((c->flags & CLI_CHUNKED) != 0) {
    // The rest of an unread chunked body cannot be told from a next request.
    connectionCloseWithCaller(c, 1);
    return 1;
  }
  // Reading may have been stopped for this request (an error reply, a body the server reads).
  arm_read(c);
  return 1;
}

}  // namespace

int enqueue_cli_q(cli_t *c, header_t *hp) {
  ovmsg_queue_t *q = kiv_cli_wq_take(c);
  return q != nullptr ? ovmsg_queue_push(q, hp) : -1;
}

header_t *dequeue_cli_q(cli_t *c) {
  if (c->wq == nullptr) return nullptr;
  header_t *hp = ovmsg_queue_pop(c->wq);
  kiv_cli_wq_release_empty(c);
  return hp;
}

int dequeue_all_cli_q(cli_t *c) {
  if (c->wq == nullptr) return 0;
  const int n = ovmsg_queue_drop_all(c->wq, free_cache_hp);
  kiv_cli_wq_release_empty(c);
  return n;
}

int kiv_send_to_cli(kivc_t *k, header_t *hp) {
  cli_t *c = static_cast<cli_t *>(k);
  ov_msg own(hp);
  if ((c->clitype & CLITYPE_INTERNAL) != 0) {
    kiv_core_hooks.internal_response(c, own.release());
    return 1;
  }
  if (c->fd < 0) {
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00097] Writing to closed client. Discard message. clii=%d ", c->no);
    return 1;
  }
  if (c->whp != nullptr || (c->flags & CLI_HOLD_WRITE) != 0) {
    // A queue that could not take the message leaves it to us.
    if (enqueue_cli_q(c, hp) >= 0) own.release();
    return 0;
  }
  c->whp = own.release();
  c->wlength = 0;
  reply_to_client(c->no);
  return 0;
}

kiv_send_end kiv_send_bytes(cli_t *c, const char *buf, int len, int *done, int send_flags, int max_writes) {
  int writes = 0;
  while (*done < len) {
    errno = 0;
    const char *from = buf + *done;
    const int left = len - *done;
    const ssize_t n = c->ssl != nullptr ? tls_write(c, from, left)
                                        : ovsock_send(c->fd, from, static_cast<size_t>(left), MSG_NOSIGNAL | send_flags);
    if (n < 1) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return kiv_send_end::socket_full;
      if (err == EPIPE) {
        ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00095] WRITE_CLOSE %s", std::strerror(err));
        c->http_status = 500;
        return kiv_send_end::client_closed;
      }
      ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00096] WRITE_ERROR %s", std::strerror(err));
      kivc_http_error(c, 500, "[ERR-00074] Write error. {%d}", err);
      return kiv_send_end::failed;
    }
    *done += static_cast<int>(n);
    if (max_writes > 0 && ++writes >= max_writes && *done < len) return kiv_send_end::socket_full;
  }
  return kiv_send_end::all_out;
}

int write_to_cli_async(cli_t *c, int send_flags, cli_t *owner) {
  header_t *hp = c->whp;
  // The bytes and the end of the reply count for the record whose reply this is.
  cli_t *const of = owner != nullptr ? owner : c;
  const int limit = node() != nullptr ? node()->repeatable_write_cnt_to_cli : 0;
  const int before = c->wlength;
  const kiv_send_end end =
      kiv_send_bytes(c, reinterpret_cast<const char *>(hp + 1), hp->svci.len, &c->wlength, send_flags, limit);
  of->response_byte += c->wlength - before;
  if (end == kiv_send_end::client_closed) return 0;
  if (end == kiv_send_end::failed) return -1;
  if (end == kiv_send_end::socket_full) return 1;
  if (hp->msgtype != WEBSOCKET_CLOSE && hp->msgtype != WEBSOCKET_PUSH && hp->msgtype != H2_CONTROL)
    accesslog_and_init_status(of, hp);
  return 2;
}

int accesslog_and_init_status(cli_t *c, const header_t *reply) {
  if (reply->msgtype == CONTINUE_100) {
    c->http_status = 200;
    return 1;
  }
  // A piece with more to follow does not end the request.
  if (reply->msgtype == HTTP_REPLY_PART) return 1;
  // The last piece of a proxied exchange: the reverse proxy logs and ends it once the client's
  // queue is empty.
  if (reply->msgtype == HTTP_REPLY_LAST && kiv_rproxy_type(c) == RPROXY_CLIENT) return 1;
  log_set_response_byte(c->response_byte);
  if (kiv_aworker_of(c).status == AWORKER_STATIC) kiv_core_hooks.static_finished(c);
  if (reply->type == CACHE_ANSWER_TYPE) log_set_response_source("hc");
  if (c->saved_rhp != nullptr) {
    log_set_request_byte(c->request_byte);
    // Without any access log configured there is no record to write.
    if (htlog_type != 0) _log_httpmsg(c->no, c->saved_rhp, c->saved_ohp);
  }
  log_set_response_source(nullptr);
  kivc_set_compress_bytes(c, 0, 0);
  c->request_byte = c->response_byte = 0;
  c->pcount++;
  // An upgraded connection keeps its server: its WebSocket messages go there.
  if (c->status == ST_RUNNING) {
    c->status = ST_READY;
    if ((c->clitype & (CLITYPE_WS_RELAYED | CLITYPE_WS_PLUGIN | CLITYPE_WS_PUSH | CLITYPE_WS_NO_INPUT)) == 0) c->svri = -1;
    if (cli_stat_t *st = stat_of(c)) {
      st->status = ST_READY;
      st->svri = st->spri = -1;
    }
  }
  _clear_cli(c);
  cli_aworker_reset_state(c, AWORKER_RESET_OUT);
  return 1;
}

int kiv_clear_cli(kivc_t *k) {
  cli_t *c = static_cast<cli_t *>(k);
  c->logged = 0;
  kiv_keep_reply(c, nullptr);
  ovhttp_clear_request(c);
  kiv_cli_drop_text(c, KIV_TEXT_FOUND_URIPATH);
  c->realpath_size = KIVC_PATH_SIZE;
  c->exti = c->urii = c->diri = -1;
  // The areas' per-request state: compression, plug-in, the static reply's record, a gateway
  // connection's statistics and its pair. A proxied client's state is reset by the proxy when
  // its exchange completes.
  kiv_cli_run_steps(kiv_core_hooks.request_end, c);
  return 1;
}

void kiv_reset_request_fields(cli_t *c) {
  c->method = -1;
  c->http_status = 200;
  c->http_flags = 0;
  c->protono = HTTP_PROTO_11;
  c->range_flag = 0;
  c->http_req_fields = 0;
  c->headers_applied = 0;
  c->reply_head = KIV_REPLY_HEAD_UNSEEN;
  c->zengineno = -1;
  kiv_rare_set(c, &cli_rare_s::auth_pass, 0);
  kiv_cli_fwd_reset(c);
}

void check_pipelined_req(cli_t *c) {
  if ((c->flags & (CLI_NEXT_REQ | CLI_PIPELINED_REQ)) == 0) return;
  if (c->ev != nullptr) ovev_set_read(c->ev, kiv_cli_reader(c), c);
  kiv_reset_request_fields(c);
  c->flags &= CLI_PIPELINED_REQ;
  kiv_stat_t *ks = _shms.kiv != nullptr ? &_shms.kiv[my_kivi] : nullptr;
  if ((c->flags & CLI_PIPELINED_REQ) != 0) {
    if (ks != nullptr) ks->pipelined_requests++;
    // The buffered request is parsed without waiting for the socket.
    c->ssl_read_pending = 1;
    if (c->ev != nullptr) ovev_inject_read_event(c->ev);
  } else {
    if (ks != nullptr) ks->requests_arrived_early++;
    // The rest of the early request may be in the TLS library, which no socket event announces.
    if (c->ssl_read_pending == 1 && c->ev != nullptr) ovev_inject_read_event(c->ev);
  }
}

int read_climsg_for_discarding(cli_t *c) {
  if (c->fd < 0) return -1;
  char buf[1024];
  for (;;) {
    const ssize_t n = read(c->fd, buf, sizeof buf);
    if (n <= 0) break;
    c->request_byte += static_cast<int>(n);
  }
  return 1;
}

int kiv_write_reply_step(cli_t *c, int send_flags, cli_t *owner) {
  const int r = write_to_cli_async(c, send_flags, owner);
  if (r == 0 || r == -1) {
    kiv_cli_set_reply(c, nullptr);
    c->wlength = 0;
    connectionCloseWithCaller(c, r == 0 ? 0 : 1);
    return r;
  }
  if (r == 1) {
    if ((kiv_aworker_of(c).out.status & 0x1) == 0 && (c->next_ev_pending & 0x4) == 0 && c->ev != nullptr)
      ovev_set_write(c->ev, cli_write_event_cb, c);
    return 1;
  }
  return 2;
}

void reply_to_client(int clii) {
  cli_t *c = &cli[clii];
  if (c->fd < 0) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00040] Attempting to send data to client, but the connection is closed. ");
    kiv_cli_set_reply(c, nullptr);
    return;
  }
  c->lotime = _current_time;
  if (cli_stat_t *st = stat_of(c)) st->lotime = _current_time;
  if (tcpgw_conn(c)) {
    kiv_core_hooks.tcpgw_reply(c);
    return;
  }
  kiv_cli_transport(c).write_replies(c);
}

void kiv_bytes_write_replies(cli_t *c) {
  // One pass per reply; queued replies are taken in a loop, never by recursion.
  while (c->whp != nullptr) {
    header_t *hp = c->whp;
    // A request that ends its connection closes it after this reply. A shared reply (the
    // response cache's answer, always a whole one) goes to other clients too and is left as it is.
    const bool closing = c->saved_rhp != nullptr && (c->saved_rhp->svci.flags & 0x40) != 0;
    if (closing && (hp->svci.flags & HP_FLAG_SHARED) == 0) hp->msgtype = OVREPLY_CLOSE;
    const int msgtype = closing ? static_cast<int>(OVREPLY_CLOSE) : hp->msgtype;
    // A reply the close follows at once is held back by the kernel until the close, which then
    // sends the last data and the FIN in one segment: the client is woken once for both, not
    // once for the data and once for the end.
    const bool held = closes_at_once(c, msgtype);
    const int r = kiv_write_reply_step(c, held ? MSG_MORE : 0);
    if (r <= 1) return;
    kiv_cli_set_reply(c, nullptr);
    c->wlength = 0;
    kivc_set_errmsg(c, nullptr);

    // A 507 from the server ends the WebSocket once it (and everything before it) is out.
    const bool ws_end = msgtype == WEBSOCKET_CLOSE && (c->http_flags & HTTP_HDR_CONN_CLOSE) != 0;
    if (ws_end || (msgtype != WEBSOCKET_CLOSE && msgtype != CONTINUE_100 && wants_close(c, msgtype))) {
      c->status = ST_READY;
      if ((c->flags & (CLI_NEXT_REQ | CLI_PIPELINED_REQ)) != 0) read_climsg_for_discarding(c);
      connectionCloseWithCaller(c, 0);
      return;
    }
    // Held for a close that did not come after all: the reply leaves now.
    if (held) ovsock_disable_nagle(c->fd);
    // A server process held back by this client's queue may read again.
    if (c->nodespri >= 0 && (c->nodespri >> 16) == my_nodeno && c->svrtype != SVRTYPE_HTML)
      kiv_core_hooks.spr_queue_drained((c->nodespri & 0xffff) - max_cindex, c);
    if ((c->flags & CLI_HOLD_WRITE) != 0) return;
    if (kiv_cli_wq_of(c).head != nullptr) {
      c->whp = dequeue_cli_q(c);
      continue;
    }
    if (kiv_rproxy_type(c) == RPROXY_CLIENT && kiv_rproxy_of(c).ctx != nullptr) {
      kiv_core_hooks.rproxy_check_end_response(c);
      return;
    }
    if (msgtype == CONTINUE_100) return;
    if (c->status == ST_READY && (msgtype == HTTP_REPLY || msgtype == HTTP_REPLY_LAST)) {
      after_final_reply(c);
      return;
    }
    // Any other reply of a static-file exchange was a piece: the transfer goes on.
    if (kiv_aworker_of(c).status == AWORKER_STATIC) kiv_core_hooks.static_transfer(c);
    return;
  }
}

int connectionCloseWithCaller(cli_t *c, int cause) {
  if (!cli.holds(c)) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00098] Internal error. Closing client with an invalid index. clii=%d ",
          c != nullptr ? c->no : -1);
    return -1;
  }
  ovlog_trace("Caller cause=%d -> cli_close()", cause);
  // A helper thread still uses the record: its completion performs the close.
  if (c->processing_on_worker > 0) {
    c->next_ev_pending |= NEXT_EV_CLOSE;
    // A parked task would wait for an event that may never come: its completion closes now.
    kiv_core_hooks.parked_task_collect(c);
    return 1;
  }
  // Those who wait for this client (an SSI process, the push users) forget it.
  kiv_cli_run_steps(kiv_core_hooks.close_first, c);
  const kiv_transport_t &carriage = kiv_cli_transport(c);
  if (c->fd < 0 && (c->clitype & CLITYPE_INTERNAL) == 0 && !carriage.borrows_socket) {
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG,
          "[KIV-00099] Internal error. Closing client connection, but it is already closed. fd=%d, clii=%d ", c->fd,
          c->no);
    return -1;
  }
  // A refused body, or one the request was answered without, may still be on its way: closing
  // over it would reset the connection and could take the reply with it.
  const bool linger = (c->http_status == 413 || (c->flags & CLI_BODY_UNREAD) != 0) && !carriage.multiplexed &&
                      (c->clitype & CLITYPE_INTERNAL) == 0;
  kiv_cli_run_steps(kiv_core_hooks.close_open, c);
  free_clibuf(c);
  const int dropped = dequeue_all_cli_q(c);
  if (dropped > 0)
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00100] Closing client connection. %d pending messages are discarded. ",
          dropped);
  // A stream's record names its connection's socket and TLS session: they stay with the
  // connection.
  const bool stream_slot = carriage.borrows_socket;
  if (stream_slot) {
    c->ssl = nullptr;
    c->cli_sct = nullptr;
  }
  kiv_core_hooks.tls_close(c);
  if (c->status == ST_RUNNING)
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00101] Premature client close. clii=%d, ip=%s ", c->no,
          kiv_cli_remote(c).addrstr);
  // Before the request's paths are cleared: an upload's temporary file is named after them.
  kiv_cli_run_steps(kiv_core_hooks.close_released, c);
  _clear_cli(c);
  cli_aworker_reset_state(c, AWORKER_RESET_IN | AWORKER_RESET_OUT);
  const int fd = stream_slot ? -1 : c->fd;
  cli_del(c);
  if (fd >= 0 && linger)
    kiv_close_lingering(fd);
  else if (fd >= 0)
    close(fd);
  return 1;
}

