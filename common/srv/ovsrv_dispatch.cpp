// Dispatch of what arrives on a handler connection, and one pass of the loop over the handler
// connections and the manager channel.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovproc.h"
#include "ovshm.h"
#include "ovsrv.h"
#include "ovstatus.h"

int (*srv_error_reply_handler)(srv_kivc_t *) = nullptr;

namespace {

// Receives the client socket that follows HTTP_REQUEST_FD. The handler sends it right behind the
// message; the wait is bounded (10 tries of 100 ms), so a handler that never sends it costs one
// request, not the whole process.
int receive_client_fd(srv_kivc_t *c) {
  int fd = -10;
  for (int tries = 0; tries < 10 && fd == -10; ++tries) {
    pollfd p{c->fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    int msgtype = 0, portno = 0;
    fd = recv_fd(c->fd, &msgtype, &portno);
  }
  if (fd == -10) errno = ETIMEDOUT;
  return fd;
}

header_t *copy_msg(const header_t *hp) {
  const size_t size = OVMSG_HDR_SIZE + (size_t)hp->svci.len;
  auto *cp = static_cast<header_t *>(OVMEM_ALLOC(size, "orig_request", OVMEM_SERVER));
  if (cp != nullptr) std::memcpy(cp, hp, size);
  return cp;
}

int request(srv_kivc_t *c, header_t *hp) {
  if (hp->msgtype == HTTP_REQUEST_FD) {
    const int fd = receive_client_fd(c);
    if (fd < 0) {
      ovlog_errno(_orvane_my_logger, OVLOG_WARN,
                  "[CRAVEL-00009] Error while receiving file descriptor. recv_fd failed. fd=%d ", c->fd);
      char text[96];
      std::snprintf(text, sizeof text, "[ERR-00011] Received an fd error. {fd=%d}", c->fd);
      srv_set_error(c, 500, text);
      return srv_error_reply_handler != nullptr ? srv_error_reply_handler(c) : -1;
    }
    if (c->clifd >= 0) close(c->clifd);
    c->clifd = fd;
    _ovset_fd(fd, 1);
  }
  if (c->orig_client_request != nullptr) OVMEM_FREE(c->orig_client_request);
  c->orig_client_request = copy_msg(hp);
  if (hp->msgtype != INTERNAL_REQUEST && srv_conf.flow_to_client) {
    spr_stat_t *row = srv_spr_row(c->kivno);
    if (row != nullptr) row->flow_control = srv_conf.flow_control;
  }
  return srv_request_handler != nullptr ? srv_request_handler(c, hp) : -1;
}

// A streamed request (303) is a request whose body follows in HTTP_BODY_CONT pieces and one
// HTTP_BODY_CONT_LAST; the pieces are joined into one request before it is served.
int stream_piece(srv_kivc_t *c, header_t *hp) {
  c->rhp = nullptr;
  ov_owned<header_t> piece(hp);
  // The stream leaves the record while it grows: a refused piece drops it with the piece.
  ov_owned<header_t> st(c->stream);
  c->stream = nullptr;
  if (st == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00010] Unexpected message from KIV. msgtype=%d ", piece->msgtype);
    return 1;
  }
  const int64_t need = (int64_t)st->svci.len + piece->svci.len;
  // A refused growth leaves the stream as it was, still owned here.
  if (need > OVPROCMSG_MAX_BODY || ovmsg_grow_slack(ov_lend(st), need, 0, "stream", OVMEM_SERVER) < 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00171] Message from KIV is too large. msgtype=%d, len=%lld ",
          HTTP_REQUEST_STREAM, (long long)need);
    return -1;
  }
  std::memcpy(reinterpret_cast<char *>(st.get() + 1) + st->svci.len, piece.get() + 1, (size_t)piece->svci.len);
  st->svci.len = (int32_t)need;
  const bool last = piece->msgtype == HTTP_BODY_CONT_LAST;
  piece.reset();  // its bytes are in the stream; the request below may run for long
  if (!last) {
    c->stream = st.release();
    return 1;
  }
  st->msgtype = HTTP_REQUEST;
  c->rhp = st.release();
  return request(c, c->rhp);
}

int dispatch(srv_kivc_t *c, header_t *hp) {
  switch (hp->msgtype) {
    case HTTP_REQUEST:
    case HTTP_REQUEST_FD:
    case INTERNAL_REQUEST: return request(c, hp);
    case HTTP_REQUEST_STREAM:
      c->rhp = nullptr;
      if (c->stream != nullptr) OVMEM_FREE(c->stream);
      c->stream = hp;
      return 1;
    case HTTP_BODY_CONT:
    case HTTP_BODY_CONT_LAST: return stream_piece(c, hp);
    case SESSION_MSG:
      if (srv_session_msg_handler == nullptr) break;
      c->rhp = nullptr;
      return srv_session_msg_handler(c, hp);
    case CLIENT_CLOSED:
      if (srv_client_closed_handler != nullptr) return srv_client_closed_handler(c, hp);
      return 1;
    case ovmsg_reply_ok(REGISTER):
    case ovmsg_reply_ok(REGISTER_CPC):
    case ovmsg_reply_err(REGISTER):
    case ovmsg_reply_err(REGISTER_CPC): c->rhp = nullptr; return reg_reply_msg(c, hp);
    case ovmsg_reply_ok(UNREGISTER):
    case ovmsg_reply_err(UNREGISTER): c->rhp = nullptr; return unreg_reply_msg(c, hp);
    default:
      break;
  }
  ovlog(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00010] Unexpected message from KIV. msgtype=%d ", hp->msgtype);
  c->rhp = nullptr;
  const ov_owned<header_t> dropped(hp);
  return 1;
}

}  // namespace

int request_from_kiv(int i) {
  srv_kivc_t *c = &kivc_tab[i];
  const int r = read_kivmsg_async(c);
  if (r == 1) return 1;
  if (r == 2) {
    c->rlength = 0;
    out_cur_kivi = c->kivno;
    return dispatch(c, c->rhp);
  }
  if (r < 0) ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00008] Error while reading from KIV. KIV has closed connection. ");
  const int kivno = c->kivno, cpci = c->cpci;
  const bool leaving = spr_down_request_sw || c->status == OVST_UNREGISTERED;
  // The script of this slot must not write into the connection that replaces this one.
  if (srv_slot_end_handler != nullptr) srv_slot_end_handler(i);
  if (c->rhp != nullptr) OVMEM_FREE(c->rhp);
  c->rhp = nullptr;
  kivc_close(c);
  if (leaving) {
    // A connection already taken back is not registered again; the leave still completes
    // when it was the last one.
    srv_leave_if_done(spr_down_request_sw ? 0 : 2);
    return 0;
  }
  ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00084] Trying to reconnect to KIV. kivno=%d ", kivno);
  if (_kiv_connect_nb(kivno, cpci) == 1)
    ovlog(_orvane_my_logger, OVLOG_INFO, "[CRAVEL-00086] Successfully reconnected and registered to KIV. kivno=%d ", kivno);
  return 0;
}

void srv_service_links(bool clock_moved) {
  for (int i = 0; i < kivc_count; ++i) {
    srv_kivc_t *c = &kivc_tab[i];
    if (c->status == OVST_TRYING_TO_CONNECT) {
      if (c->fd < 0)
        _kiv_connect_nb(c->kivno, c->cpci);
      else
        _kiv_connect_check(i);
      continue;
    }
    if (c->fd < 0) continue;
    const int fd = c->fd;
    if (rset.isset(fd)) request_from_kiv(i);
    if (c->fd != fd || !wallset.isset(fd)) continue;
    if (wset.isset(fd))
      reply_to_kiv(i);
    else
      not_wkiv_ready(i, clock_moved ? 1 : 0);
  }
  tproc_t *t = &srv_mox_tproc;
  if (t->fd < 0) return;
  const int fd = t->fd;
  if (rset.isset(fd)) request_from_tproc(0);
  if (t->fd != fd || !wallset.isset(fd)) return;
  if (wset.isset(fd))
    srv_reply_to_tproc(0);
  else
    not_tproc_ready(0, clock_moved ? 1 : 0);
}
