// The tunnel of a CONNECT request: the upstream connect, the 200 reply, the client's early bytes,
// and the byte copy in both directions with one buffer per direction. Everything runs on the
// event-loop thread; while the end a buffer belongs to cannot take more, the end that fills it is
// not read, so each direction holds at most CONNECT_BUF_SIZE bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "connect/kiv_connect.h"
#include "core/kiv_core_access.h"
#include "http_hdr.h"
#include "ovhttp_access.h"
#include "kiv_http1.h"
#include "ovalog.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovnet.h"
#include "ovreply.h"
#include "ovreply_head.h"

namespace {

// An end's state goes with the request it kept, if it still keeps one.
void free_state(connect_method_state *s) {
  if (s->orig_req != nullptr) OVMEM_FREE(s->orig_req);
  OVMEM_FREE(s);
}

// The tunnel's 200, written by the one writer of HTTP/1 heads. It exists on HTTP/1 alone: an
// HTTP/2 CONNECT stream is reset before its head completes.
const ov_reply_head &established() {
  static const ov_reply_head h = [] {
    ov_reply_head r;
    r.set_status("HTTP/1.1", 200, "Connection established");
    r.body = ov_reply_head::body_kind::until_close;
    return r;
  }();
  return h;
}

[[noreturn]] void internal_fault(const char *pos, const char *detail = "") {
  ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00348] Fatal internal error while processing CONNECT request. Terminating KIV process. %s%s",
        pos, detail);
  _orvane_abend_control();
  _exit(1);
}

void stop_reading(cli_t *c) {
  if (c->ev != nullptr) ovev_clear_read(c->ev);
}
void watch_reading(cli_t *c) {
  if (c->ev != nullptr) ovev_set_read(c->ev, kiv_cli_reader(c), c);
}
void watch_writing(cli_t *c) {
  if (c->ev != nullptr) ovev_set_write(c->ev, cli_write_event_cb, c);
}

void set_busy(cli_t *c, const char *role, int other_no) {
  c->status = ST_RUNNING;
  if (cli_stat_t *st = stat_of(c)) {
    st->status = ST_RUNNING;
    st->spri = other_no;
    std::snprintf(st->usrname, sizeof st->usrname, "%s", role);
  }
}

void note_input(cli_t *c) {
  c->litime = _current_time;
  if (cli_stat_t *st = stat_of(c)) st->litime = _current_time;
}

// Closes one end; the other end, when it still has one, forgets it first so that nothing written
// later goes to a slot that may be reused.
// End c forgets its other end.
void unlink_end(cli_t *c) {
  if (connect_method_state *s = c != nullptr ? kiv_rare_of(c).connect_state : nullptr; s != nullptr) s->other_cli = nullptr;
}

void close_end(cli_t *c) {
  if (c == nullptr || c->fd < 0) return;
  connectionCloseWithCaller(c, 1);
}

void close_both(cli_t *x) {
  const connect_method_state *xs = kiv_rare_of(x).connect_state;
  cli_t *y = xs != nullptr ? xs->other_cli : nullptr;
  close_end(x);
  close_end(y);
}

// End X is gone or going: Y keeps draining what it still owes its peer, or closes.
void other_end_after_close(cli_t *y) {
  connect_method_state *s = y != nullptr && y->fd >= 0 ? kiv_rare_of(y).connect_state : nullptr;
  if (s == nullptr) return;
  s->other_cli = nullptr;
  if (s->bytes_rem > 0) {
    s->state = CONNECT_DRAINING;
    watch_writing(y);
    watch_reading(y);  // what it sends now is read and dropped, so its end of stream is seen
    return;
  }
  close_end(y);
}

// Closes X after its peer finished; Y drains or closes as well.
void close_end_keep_other(cli_t *x) {
  const connect_method_state *xs = kiv_rare_of(x).connect_state;
  cli_t *y = xs != nullptr ? xs->other_cli : nullptr;
  unlink_end(y);
  unlink_end(x);
  close_end(x);
  other_end_after_close(y);
}

// Writes the bytes_rem bytes that end at bytes_to_write of data (or of the end's buf). 2 all
// written, 1 would block or partly written, -1 error.
int connect_method_write(cli_t *z, const char *data) {
  connect_method_state *s = kiv_rare_of(z).connect_state;
  const char *base = data != nullptr ? data : s->buf;
  while (s->bytes_rem > 0) {
    const ssize_t n = send(z->fd, base + (s->bytes_to_write - s->bytes_rem), static_cast<size_t>(s->bytes_rem),
                           MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 1 : -1;
    }
    s->bytes_rem -= static_cast<int>(n);
    z->lotime = _current_time;
    if (cli_stat_t *st = stat_of(z)) st->lotime = _current_time;
  }
  return 2;
}

// The client's early bytes: the body part of the kept CONNECT request.
const char *early_bytes(header_t *req) {
  const http_hdr *rq = request_of(req);
  return reinterpret_cast<const char *>(req + 1) + rq->content;
}

int start_forwarding(cli_t *c) {
  connect_method_state *cs = kiv_rare_of(c).connect_state;
  cli_t *up = cs->other_cli;
  if (cs->state != CONNECT_CLI_REPLYING || up == nullptr || kiv_rare_of(up).connect_state == nullptr ||
      kiv_rare_of(up).connect_state->state != CONNECT_UP_CONNECTED)
    internal_fault(OVLOG_POS);
  connect_method_state *us = kiv_rare_of(up).connect_state;
  c->http_status = 200;
  _log_httpmsg(c->no, cs->orig_req, nullptr);
  cs->state = CONNECT_FORWARDING;
  us->state = CONNECT_FORWARDING;
  watch_reading(up);
  const http_hdr *rq = request_of(cs->orig_req);
  if (rq->plen <= 0) return 1;
  // The early bytes must lie inside the packet behind its request record.
  if (rq->content < static_cast<int>(sizeof(http_hdr)) || rq->content + rq->plen > cs->orig_req->svci.len) {
    char detail[96];
    std::snprintf(detail, sizeof detail, " len=%d, content=%d, plen=%d", cs->orig_req->svci.len, rq->content, rq->plen);
    internal_fault(OVLOG_POS, detail);
  }
  us->bytes_to_write = us->bytes_rem = rq->plen;
  const int r = connect_method_write(up, early_bytes(cs->orig_req));
  if (r < 0) return -1;
  if (r == 1) {
    us->state = CONNECT_UP_EARLY;
    stop_reading(c);
    watch_writing(up);
  }
  return 1;
}

// 1 under way (all written, or the rest waits for writability), -1 failed.
int send_200_response(cli_t *c) {
  connect_method_state *s = kiv_rare_of(c).connect_state;
  const int n = static_cast<int>(established().write_http1(s->buf, sizeof s->buf));
  if (n <= 0) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00349] The head did not fit unexpectedly while processing CONNECT request. Aborting the request %s", OVLOG_POS);
    return -1;
  }
  s->bytes_to_write = s->bytes_rem = n;
  const int r = connect_method_write(c, nullptr);
  if (r < 0) return -1;
  if (r == 1) {
    watch_writing(c);
    return 1;
  }
  return start_forwarding(c);
}

// A refusal before the tunnel stands: the kept request becomes the client's again and the error
// reply goes out.
void refuse_before_tunnel(cli_t *c, int status, const char *text) {
  connect_method_state *s = kiv_rare_of(c).connect_state;
  const ov_sockaddr_t target = s != nullptr ? s->target : ov_sockaddr_t{};
  if (s != nullptr && s->orig_req != nullptr && c->rhp == nullptr) {
    c->rhp = s->orig_req;
    s->orig_req = nullptr;
  }
  if (s != nullptr) {
    free_state(s);
    kiv_rare_set(c, &cli_rare_s::connect_state, nullptr);
    kiv_cli_reset_reader(c);
  }
  char addr[OV_SOCKADDR_STRLEN];
  std::snprintf(addr, sizeof addr, "%s", target.addrstr);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"  // one of the fixed ERR-0003x texts of this file
  kivc_http_error(c, status, text, addr, target.port);
#pragma GCC diagnostic pop
  // The error reply is the request's final reply: the keep-alive rules apply after it.
  c->status = ST_READY;
  if (cli_stat_t *st = stat_of(c)) {
    st->status = ST_READY;
    st->spri = -1;
    st->usrname[0] = '\0';
  }
  send_http_error(c);
}

void alloc_failed() {
  ovlog(OVLOGGER_KIV, OVLOG_WARN,
        "[KIV-00350] Failed to allocate state structure (malloc) while processing CONNECT request. Aborting the request %s",
        OVLOG_POS);
}

constexpr char kErrInitial[] = "[ERR-00036] CONNECT. Initial connection attempt failed. {ip=%s, port=%d}";
constexpr char kErrFailed[] = "[ERR-00035] CONNECT. Failed to connect. {ip=%s, port=%d}";
constexpr char kErrTimedOut[] = "[ERR-00037] CONNECT. Failed to connect(timed out). {ip=%s, port=%d}";

}  // namespace

connect_method_state *connect_method_take_state(cli_t *c) {
  if (connect_method_state *s = kiv_rare_of(c).connect_state; s != nullptr) return s;
  ov_owned<connect_method_state> s = ov_own(connect_method_alloc_state());
  // A record that could not be made leaves the state with us.
  if (s == nullptr || !kiv_rare_set(c, &cli_rare_s::connect_state, s.get())) return nullptr;
  return s.release();
}

connect_method_state *connect_method_alloc_state() {
  auto *s = static_cast<connect_method_state *>(OVMEM_ALLOC(sizeof(connect_method_state), "connect state", OVMEM_CLIENT));
  if (s != nullptr) std::memset(static_cast<void *>(s), 0, sizeof *s);
  return s;
}

void connect_method_drop_target(cli_t *c) {
  connect_method_state *s = kiv_rare_of(c).connect_state;
  if (s == nullptr || s->state != CONNECT_RESOLVED) return;
  kiv_rare_set(c, &cli_rare_s::connect_state, nullptr);
  free_state(s);
}

int connect_method_client_request(cli_t *c, header_t *hp) {
  ov_owned<header_t> request = ov_own(hp);
  if (hp->msgtype == HTTP_REQUEST_STREAM) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00353] Unexpected message type for the CONNECT request. The request appears to have a large body. "
          "Aborting the request. ");
    connectionCloseWithCaller(c, 1);
    return -1;
  }
  if (hp->msgtype != HTTP_REQUEST) internal_fault(OVLOG_POS);
  // The record of the resolved target becomes the client end's tunnel state.
  if (connect_method_take_state(c) == nullptr) {
    alloc_failed();
    connectionCloseWithCaller(c, 1);
    return -1;
  }
  kiv_cli_set_reader(c, KIV_READ_CONNECT_TUNNEL);
  connect_method_state *cs = kiv_rare_of(c).connect_state;
  cs->state = CONNECT_NEW;
  cs->orig_req = request.release();
  ov_owned<connect_method_state> owned = ov_own(connect_method_alloc_state());
  connect_method_state *us = owned.get();
  if (us == nullptr) {
    alloc_failed();
    refuse_before_tunnel(c, 503, kErrInitial);
    return -1;
  }
  const node_info_t *n = _shmc.node;
  int fd = -1;
  const int rc = _ovnetwork_connect_sockaddr_nb(&cs->target, &fd, n->sendbufsize, n->recvbufsize);
  if (rc < 0) {
    refuse_before_tunnel(c, 503, kErrInitial);
    return -1;
  }
  const int i = cli_add_for_cli(2, fd, CLIENT_HTTP, rc == 1 ? ST_READY : ST_TRYING_TO_CONNECT, nullptr);
  if (i < 0) {
    // The table closed the descriptor.
    if (i == -1)
      ovlog(OVLOGGER_KIV, OVLOG_WARN,
            "[KIV-00351] Ran out of unused client structures while processing CONNECT request. Aborting the request. "
            "Try increasing MaxUser or the maximum number of open files. Also try to use additional KIV processes. ");
    refuse_before_tunnel(c, 503, kErrInitial);
    return -1;
  }
  cli_t *up = &cli[i];
  // A record that could not be made leaves the state with us.
  if (!kiv_rare_set(up, &cli_rare_s::connect_state, us)) {
    connectionCloseWithCaller(up, 1);
    refuse_before_tunnel(c, 503, kErrInitial);
    return -1;
  }
  owned.release();
  up->method = OV_METHOD_CONNECT;
  kiv_cli_set_reader(up, KIV_READ_CONNECT_TUNNEL);
  up->vhosti = c->vhosti;
  kiv_cli_set_remote(up, cs->target);
  up->clitype = 0;
  us->other_cli = c;
  cs->other_cli = up;
  // The upstream is read once forwarding starts; a target that speaks first waits until then.
  stop_reading(up);
  if (rc == 1) {
    us->state = CONNECT_UP_CONNECTED;
    set_busy(up, "conn-s", c->no);
  } else {
    us->state = CONNECT_UP_CONNECTING;
    watch_writing(up);
    if (cli_stat_t *st = stat_of(up)) {
      st->spri = c->no;
      std::snprintf(st->usrname, sizeof st->usrname, "conn-s");
    }
  }
  if (cli_stat_t *st = stat_of(up)) st->remote_sa = cs->target;
  set_busy(c, "conn-c", up->no);
  if (rc != 1) {
    cs->state = CONNECT_CLI_WAITING;
    return 0;
  }
  cs->state = CONNECT_CLI_REPLYING;
  if (send_200_response(c) < 0) close_both(c);
  return 0;
}

void connect_method_connected(cli_t *up) {
  connect_method_state *us = kiv_rare_of(up).connect_state;
  cli_t *c = us->other_cli;
  if (c == nullptr || kiv_rare_of(c).connect_state == nullptr) {
    close_end(up);
    return;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(up->fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) {
    ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00352] getsockopt failed while processing CONNECT request. Aborting the request. ");
    close_both(up);
    return;
  }
  if (err != 0) {
    us->other_cli = nullptr;
    kiv_rare_of(c).connect_state->other_cli = nullptr;
    close_end(up);
    refuse_before_tunnel(c, 503, kErrFailed);
    return;
  }
  up->status = ST_READY;
  set_busy(up, "conn-s", c->no);
  us->state = CONNECT_UP_CONNECTED;
  kiv_rare_of(c).connect_state->state = CONNECT_CLI_REPLYING;
  if (send_200_response(c) < 0) close_both(c);
}

void connect_method_readable(cli_t *x) {
  note_input(x);
  connect_method_state *xs = kiv_rare_of(x).connect_state;
  char drop[CONNECT_BUF_SIZE];
  if (xs->state == CONNECT_DRAINING) {
    const ssize_t n = recv(x->fd, drop, sizeof drop, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) close_end(x);
    return;
  }
  cli_t *y = xs->other_cli;
  if (y == nullptr || kiv_rare_of(y).connect_state == nullptr) {
    close_end(x);
    return;
  }
  connect_method_state *ys = kiv_rare_of(y).connect_state;
  const ssize_t n = recv(x->fd, ys->buf, sizeof ys->buf, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    close_both(x);
    return;
  }
  if (n == 0) {
    close_end_keep_other(x);
    return;
  }
  if (xs->state != CONNECT_UP_EARLY && xs->state != CONNECT_FORWARDING) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00355] Too much data from the client was received before the response to the CONNECT request was sent. "
          "The client must send application data after receiving the response from Orvane. ");
    close_both(x);
    return;
  }
  ys->bytes_to_write = ys->bytes_rem = static_cast<int>(n);
  xs->total_bytes_read += n;
  const int r = connect_method_write(y, nullptr);
  if (r < 0) {
    close_both(x);
    return;
  }
  if (r == 1) {
    stop_reading(x);
    watch_writing(y);
  }
}

void connect_method_writable(cli_t *z) {
  connect_method_state *zs = kiv_rare_of(z).connect_state;
  cli_t *other = zs->other_cli;
  int r;
  switch (zs->state) {
    case CONNECT_CLI_REPLYING:
      r = connect_method_write(z, nullptr);
      if (r == 2 && start_forwarding(z) < 0) r = -1;
      break;
    case CONNECT_UP_EARLY: {
      const connect_method_state *os = other != nullptr ? kiv_rare_of(other).connect_state : nullptr;
      if (os == nullptr || os->orig_req == nullptr)
        internal_fault(OVLOG_POS);
      r = connect_method_write(z, early_bytes(os->orig_req));
      if (r == 2) {
        zs->state = CONNECT_FORWARDING;
        watch_reading(other);
      }
      break;
    }
    case CONNECT_FORWARDING:
      r = connect_method_write(z, nullptr);
      if (r == 2 && other != nullptr) watch_reading(other);
      break;
    case CONNECT_DRAINING:
      if (connect_method_write(z, nullptr) != 1) close_end(z);
      else watch_writing(z);
      return;
    default: internal_fault(OVLOG_POS);
  }
  if (r < 0) {
    close_both(z);
    return;
  }
  if (r == 1) watch_writing(z);
}

void connect_method_timeout(cli_t *x) {
  connect_method_state *xs = kiv_rare_of(x).connect_state;
  ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00356] Connection established by CONNECT request timed out. clii=%d, state=%d ",
        x->no, xs->state);
  if (xs->state == CONNECT_UP_CONNECTING || xs->state == CONNECT_CLI_WAITING) {
    cli_t *c = xs->state == CONNECT_CLI_WAITING ? x : xs->other_cli;
    cli_t *up = xs->state == CONNECT_UP_CONNECTING ? x : xs->other_cli;
    unlink_end(up);
    unlink_end(c);
    close_end(up);
    if (c != nullptr) refuse_before_tunnel(c, 504, kErrTimedOut);
    return;
  }
  close_end_keep_other(x);
}

void connect_method_reset_cli_state(cli_t *c) {
  kiv_cli_drop_text(c, KIV_TEXT_CONNECT_URI);
  connect_method_state *s = kiv_rare_of(c).connect_state;
  if (s == nullptr) return;
  kiv_rare_set(c, &cli_rare_s::connect_state, nullptr);
  kiv_cli_reset_reader(c);
  cli_t *other = s->other_cli;
  free_state(s);
  // A close that came from outside the tunnel (an error event, a shutdown): the other end is
  // told as if this end had ended its stream.
  const connect_method_state *os = other != nullptr ? kiv_rare_of(other).connect_state : nullptr;
  if (os != nullptr && os->other_cli == c)
    other_end_after_close(other);
}

void connect_tunnel_read_event(ovev *ev, void *arg) {
  cli_t *c = static_cast<cli_t *>(arg);
  if (!kiv_connect_in_tunnel(c)) return kiv_cli_read_as_own(ev, c);
  if (kiv_cli_may_read(ev, c)) connect_method_readable(c);
}

bool connect_connecting_writable(cli_t *c) {
  if (c->status != ST_TRYING_TO_CONNECT || !kiv_connect_in_tunnel(c)) return false;
  connect_method_connected(c);
  return true;
}

bool connect_tunnel_writable(cli_t *c) {
  if (!kiv_connect_in_tunnel(c)) return false;
  connect_method_writable(c);
  return true;
}

bool connect_tunnel_timeout(cli_t *c) {
  if (!kiv_connect_in_tunnel(c)) return false;
  connect_method_timeout(c);
  return true;
}
