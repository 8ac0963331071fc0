// The hand-off of what a protocol reader read: a request message read whole (or a body piece)
// goes to its taker, a refusal to its error reply. The readers of HTTP/1 and HTTP/2 connections
// are here; the administration point's reader (rest/) uses the same hand-off. An HTTP/1 client's
// pass is driven from here: the reader reads and parses, route runs the request-head steps on a
// head it completed, and the reader frames the body.
#include <cstring>

#include "connect/kiv_connect.h"
#include "h2/kiv_h2_hooks.h"
#include "route/kiv_route_hooks.h"
#include "core/kiv_core_read.h"
#include "h2/kiv_h2.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "kiv_route.h"
#include "kiv_route_pipeline.h"
#include "ovlog.h"
#include "ovmem.h"

namespace {

// A copy of the request an upload's refused body piece belongs to, for its error reply and log
// records; null when the client holds none (then they go without a request).
header_t *upload_request_copy(const cli_t *c) {
  const header_t *rq = kiv_aworker_of(c).whtml.request;
  if (rq == nullptr || rq->magic != OV_MAGIC || rq->clid != c->clid || rq->seqno != c->seqno ||
      rq->msgtype > HTTP_REQUEST_STREAM || rq->svci.len < static_cast<int>(sizeof(http_hdr)))
    return nullptr;
  const size_t size = OVMSG_HDR_SIZE + static_cast<size_t>(rq->svci.len) + 1;
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(size, "client request", OVMEM_HEADER));
  if (hp == nullptr) return nullptr;
  std::memcpy(hp, rq, size - 1);
  reinterpret_cast<char *>(hp + 1)[rq->svci.len] = '\0';
  hp->asize = rq->svci.len + 1;
  return hp;
}

// A reader's result that is no request: the close, or the error reply the read decided.
void read_failed(cli_t *c, kiv_read r) {
  if (r != kiv_read::refused) {
    clear_read_fields(c);
    connectionCloseWithCaller(c, r == kiv_read::closed ? 0 : 1);
    return;
  }
  if (c->ev != nullptr) ovev_clear_read(c->ev);
  if (c->rhp != nullptr && (c->rhp->msgtype == HTTP_BODY_CONT || c->rhp->msgtype == HTTP_BODY_CONT_LAST)) {
    // A piece of a body refused mid-way holds body bytes only: its request went to its taker
    // with the head. The error reply, its log record and the access log read the request, so
    // the piece gives way to a copy of it (or to none); read as a request, the piece's bytes
    // would be offsets the client chose.
    kivc_set_request(c, upload_request_copy(c));
  }
  // A body refused while it streams upstream: the back end has the head and part of the body,
  // so the exchange ends on both sides; the rest of the body is never read.
  if (kiv_h2_hooks.rproxy_refuse_body(c)) return;
  if (c->url_rewrite_return != 0) {
    // The rules decided the reply (a redirect, a forced status or their own failure).
    c->url_rewrite_return = 0;
    kiv_route_hooks.rewrite_reply(c);
    if (c->fd >= 0) clear_read_fields(c);
    return;
  }
  const int lport = c->local_sa->port;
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
        kiv_route_hooks.rproxy_body_piece(c, hp);
        return;
      }
      http_request_cont_msg(c);
      c->rhp = nullptr;
      return;
    default:
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00039] Unexpected message from client. msgtype=%d ", msgtype);
      kivc_set_request(c, nullptr);
  }
}

// A read event of a request reader: read_message reads, take takes a message read whole.
template <class Read, class Take>
void read_event(ovev *ev, cli_t *c, Read read_message, Take take) {
  if (!kiv_cli_may_read(ev, c)) return;
  kiv_cli_note_input(c);
  const kiv_read r = kiv_ev_error(ev) ? kiv_read::failed : read_message(c);
  if (r == kiv_read::closed || r == kiv_read::failed || r == kiv_read::refused) {
    read_failed(c, r);
    return;
  }
  // Bytes the TLS library holds are announced by no socket event. A step that did not read them
  // (it served a queued stream, parsed a buffered request, passed on a body piece) may have
  // taken the read that was injected for them: another one comes before the loop sleeps. It is
  // dropped if reading stops meanwhile; whoever arms reading again injects it anew.
  if (c->ssl_read_pending == 1 && c->ssl != nullptr && c->fd >= 0 && c->ev != nullptr) ovev_inject_read_event(c->ev);
  if (r == kiv_read::wait || r == kiv_read::quiet) return;
  header_t *hp = c->rhp;
  hp->clid = c->clid;
  const int msgtype = hp->msgtype;
  if ((msgtype == HTTP_REQUEST || msgtype == HTTP_REQUEST_FD || msgtype == HTTP_BODY_CONT_LAST) &&
      (c->flags & CLI_PIPELINED_REQ) == 0)
    clear_read_fields(c);
  take(c, hp);
}

// One pass of an HTTP/1 client: the reader reads and parses; a head it completed meets the
// request-head steps, then the reader frames its body.
kiv_read http1_read_message(cli_t *c) {
  const kiv_http1_pass pass = kiv_http1_read(c);
  if (!pass.head_complete) return pass.read;
  switch (kiv_http1_request_head(c)) {
    case kiv_head_result::dispatch:
      break;
    case kiv_head_result::tunnel:
      return kiv_read::ready;
    case kiv_head_result::failed:
      return kiv_read::failed;
    case kiv_head_result::later:  // HTTP/1 takes every request now
    case kiv_head_result::refused:
      return kiv_read::refused;
  }
  return kiv_http1_frame_body(c);
}

}  // namespace

void kiv_read_request(ovev *ev, cli_t *c, kiv_read (*read_message)(cli_t *), void (*take)(cli_t *, header_t *)) {
  read_event(ev, c, read_message, take);
}

void kiv_take_stream_request(cli_t *c, kiv_read r) {
  if (r != kiv_read::ready) {
    read_failed(c, r == kiv_read::refused ? r : kiv_read::failed);
    return;
  }
  header_t *hp = c->rhp;
  hp->clid = c->clid;
  if (hp->msgtype == HTTP_REQUEST || hp->msgtype == HTTP_REQUEST_FD) clear_read_fields(c);
  take_request(c, hp);
}

// The steps go in as lambdas, each a type of its own: read_event's calls of them are direct.
void kiv_http1_read_event(ovev *ev, void *arg) {
  read_event(ev, static_cast<cli_t *>(arg), [](cli_t *c) { return http1_read_message(c); },
             [](cli_t *c, header_t *hp) { take_request(c, hp); });
}

void kiv_http2_read_event(ovev *ev, void *arg) {
  read_event(ev, static_cast<cli_t *>(arg), [](cli_t *c) { return read_climsg_http2_async(c); },
             [](cli_t *c, header_t *hp) { take_request(c, hp); });
}
