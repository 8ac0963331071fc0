// The byte copy between the two sides of a gateway pair. A side reads at most one relay message
// of 16 KiB at a time and hands it to the other side; while the other side still holds bytes it
// could not write, the reading side is not read, so each direction holds at most two messages in
// the handler however slow the reader at the far end is. A side that ends leaves its other side
// to write what it holds, then that side closes too.
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "kiv_http1.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "tcpgw/kiv_tcpgw_int.h"
#include "thread/kiv_thread.h"
#include "tls/kiv_tls.h"

namespace {

constexpr int TCPGW_END = ovmsg_reply_err(TCPGW_REQUEST);  // end of the stream, length 0

bool dump_on(int bit) { return ovlog_rows != nullptr && (ovlog_rows[OVLOGGER_KIV].flags & bit) != 0; }

header_t *relay_message(int body) {
  header_t *hp = ovmsg_alloc(TPROC_SVR, TCPGW_REQUEST, body, "client(tcpgw) request", OVMEM_CLIENT);
  if (hp == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", OVMSG_HDR_SIZE + body, OVLOG_POS);
    return nullptr;
  }
  hp->asize = body;
  hp->svci.len = 0;
  return hp;
}

// One read into the side's relay message: bytes, 0 end of stream, -1 error, -2 would block.
ssize_t read_side(cli_t *c, header_t *hp) {
  char *to = reinterpret_cast<char *>(hp + 1);
  for (;;) {
    errno = 0;
    const ssize_t n = c->ssl != nullptr ? ovSSL_read_from_cli(c, to, TCPGW_RELAY_SIZE)
                                        : recv(c->fd, to, TCPGW_RELAY_SIZE, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
  }
}

// Writes the rest of whp: 2 all written, 1 the rest waits, -1 error.
int write_side(cli_t *z) {
  header_t *hp = z->whp;
  while (z->wlength < hp->svci.len) {
    const char *from = reinterpret_cast<const char *>(hp + 1) + z->wlength;
    const int left = hp->svci.len - z->wlength;
    errno = 0;
    const ssize_t n = z->ssl != nullptr ? ovSSL_write_to_cli(z, from, left)
                                        : send(z->fd, from, static_cast<size_t>(left), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 1 : -1;
    }
    if (dump_on(OVLOG_OPT_DCW)) ovlog_dump_data(from, 0, static_cast<int>(n), OVLOGGER_KIV, OVLOG_TRACE, "tcpgw write clii=%d", z->no);
    z->wlength += static_cast<int>(n);
    z->response_byte += static_cast<int>(n);
    z->lotime = _current_time;
    if (cli_stat_t *st = stat_of(z)) st->lotime = _current_time;
  }
  return 2;
}

// The side ended its stream or failed: the pair is unlinked, the side closed, and the other side
// drains what it holds or closes.
void end_side(cli_t *c, int cause) {
  cli_t *y = tcpgw_unlink(c);
  connectionCloseWithCaller(c, cause);
  if (y != nullptr) tcpgw_drain_or_close(y);
}

bool handshake_pending(const cli_t *c) { return c->ssl != nullptr && !SSL_is_init_finished(c->ssl); }

// A TLS client side: the handshake runs on its read events, and the upstream is chosen once it is
// done. true when the read may go on.
bool tls_client_ready(cli_t *c) {
  if (handshake_pending(c)) {
    const kiv_tls_step h = ssl_handshake_step(c);
    if (h == kiv_tls_step::again) return false;
    if (h != kiv_tls_step::done) {
      connectionCloseWithCaller(c, h == kiv_tls_step::closed ? 0 : 1);
      return false;
    }
  }
  const tcpgw_conn_s *gc = kiv_rare_of(c).tcpgw;
  if (gc == nullptr || gc->spr == nullptr) return _cli_add_for_tcpgw_svr(c) >= 0 && c->fd >= 0;
  return true;
}

}  // namespace

void tcpgw_log_client(const cli_t *c, bool closed) {
  const tcpgw_conn_s *gc = c != nullptr ? kiv_rare_of(c).tcpgw : nullptr;
  if (gc == nullptr || gc->connection_log == 0) return;
  ov_sockaddr_t local = *c->local_sa;
  if (local.addrstr[0] == '\0') ov_sockaddr_resolve_addrstr(&local);
  if (closed)
    ovlog(OVLOGGER_KIV, OVLOG_INFO,
          "[KIV-00431] TCPGW> client closed.    clii=%d, fd=%d, remote_addr=%s:%d, local_addr=%s:%d ", c->no, c->fd,
          kiv_cli_remote(c).addrstr, c->remote_sa.port, local.addrstr, local.port);
  else
    ovlog(OVLOGGER_KIV, OVLOG_INFO,
          "[KIV-00430] TCPGW> client connected. clii=%d, fd=%d, remote_addr=%s:%d, local_addr=%s:%d ", c->no, c->fd,
          kiv_cli_remote(c).addrstr, c->remote_sa.port, local.addrstr, local.port);
}

cli_t *tcpgw_unlink(cli_t *c) {
  cli_t *y = tcpgw_other(c);
  if (tcpgw_conn_s *gc = kiv_rare_of(c).tcpgw; gc != nullptr) gc->svr = gc->cli = nullptr;
  if (y == nullptr) return nullptr;
  if (tcpgw_conn_s *yg = kiv_rare_of(y).tcpgw; yg != nullptr) yg->svr = yg->cli = nullptr;
  return y;
}

void tcpgw_drain_or_close(cli_t *y) {
  if (y == nullptr || y->fd < 0) return;
  if (y->status == ST_READY && (y->whp != nullptr || kiv_cli_wq_of(y).head != nullptr)) {
    ov_owned<header_t> end = ov_own(relay_message(0));
    if (end != nullptr) {
      end->msgtype = TCPGW_END;
      // A queue that could not take the mark leaves it to us.
      if (enqueue_cli_q(y, end.get()) >= 0) {
        end.release();
        return;
      }
    }
  }
  connectionCloseWithCaller(y, 0);
}

void tcpgw_resume_reading(cli_t *c) {
  if (c == nullptr || c->fd < 0 || c->ev == nullptr) return;
  if ((c->clitype & CLITYPE_TCPGW_SVR) != 0 && c->status == ST_TRYING_TO_CONNECT) return;
  ovev_set_read(c->ev, kiv_cli_reader(c), c);
  // Bytes TLS already read from the socket (decrypted or read ahead) are not seen by its readiness.
  if (c->ssl != nullptr && SSL_has_pending(c->ssl) == 1) ovev_inject_read_event(c->ev);
}

void _request_from_tcpgw_cs(cli_t *c, bool err_event) {
  c->litime = _current_time;
  if (cli_stat_t *st = stat_of(c)) st->litime = _current_time;
  if ((c->clitype & CLITYPE_TCPGW_SVR) != 0 && c->status == ST_TRYING_TO_CONNECT) {
    _tcpgw_svr_connect_check(c);
    return;
  }
  if (err_event) {
    end_side(c, 1);
    return;
  }
  if ((c->clitype & CLITYPE_TLS) != 0 && !tls_client_ready(c)) return;
  if (c->rhp == nullptr) {
    c->rhp = relay_message(TCPGW_RELAY_SIZE);
    if (c->rhp == nullptr) {
      end_side(c, 1);
      return;
    }
  }
  const ssize_t n = read_side(c, c->rhp);
  if (n == -2) return;
  if (n <= 0) {
    end_side(c, n == 0 ? 0 : 1);
    return;
  }
  header_t *hp = c->rhp;
  c->rhp = nullptr;
  hp->svci.len = static_cast<int>(n);
  c->request_byte += static_cast<int>(n);
  if (dump_on(OVLOG_OPT_DCR)) ovlog_dump_data(hp + 1, 0, static_cast<int>(n), OVLOGGER_KIV, OVLOG_TRACE, "tcpgw read clii=%d", c->no);
  cli_t *y = tcpgw_other(c);
  ready_for_send_to_tcpgw_cs(y, hp);
  // Back-pressure: the far side still holds bytes, so nothing more is read until it took them.
  if (c->fd >= 0 && y != nullptr && y->fd >= 0 && (y->whp != nullptr || kiv_cli_wq_of(y).head != nullptr) && c->ev != nullptr)
    ovev_clear_read(c->ev);
}

int ready_for_send_to_tcpgw_cs(cli_t *y, header_t *hp) {
  ov_owned<header_t> own = ov_own(hp);
  if (y == nullptr) return 0;
  if (y->fd < 0) {
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00241] Writing to a closed TCPGW client. Discard data. ");
    return 0;
  }
  const bool not_set_up =
      (y->clitype & CLITYPE_TCPGW_SVR) != 0 && (kiv_rare_of(y).tcpgw == nullptr || kiv_rare_of(y).tcpgw->reuse_connection == 0);
  if (y->whp != nullptr || kiv_cli_wq_of(y).head != nullptr || y->status == ST_TRYING_TO_CONNECT || not_set_up) {
    // A queue that could not take the bytes leaves them to us.
    if (enqueue_cli_q(y, hp) < 0) return -1;
    own.release();
    return 0;
  }
  y->whp = own.release();
  y->wlength = 0;
  return _reply_to_tcpgw_cs(y);
}

int _reply_to_tcpgw_cs(cli_t *z) {
  if (z->fd < 0) return -1;
  for (;;) {
    if (z->whp == nullptr) {
      z->whp = dequeue_cli_q(z);
      z->wlength = 0;
    }
    if (z->whp == nullptr) {
      // Everything is out: the side that fed z may send again, and so may z itself unless its
      // own bytes still wait at the other side. A read event that came while a TLS write was on
      // a worker dropped z's read interest.
      cli_t *o = tcpgw_other(z);
      tcpgw_resume_reading(o);
      if (o == nullptr || (o->whp == nullptr && kiv_cli_wq_of(o).head == nullptr)) tcpgw_resume_reading(z);
      return 1;
    }
    if (z->whp->msgtype == TCPGW_END) {
      connectionCloseWithCaller(z, 0);
      return 0;
    }
    const int r = write_side(z);
    if (r == 1) {
      // A TLS write on a worker, or one waiting for a read on a worker, is resumed by the
      // worker's completion; any other waits for writability.
      const bool worker_holds = (kiv_aworker_of(z).out.status & (INOUT_SUBMITTED | INOUT_DONE)) == INOUT_SUBMITTED ||
                                (z->next_ev_pending & NEXT_EV_WRITE) != 0;
      if (!worker_holds && z->ev != nullptr) ovev_set_write(z->ev, cli_write_event_cb, z);
      return 1;
    }
    if (r < 0) {
      end_side(z, 1);
      return -1;
    }
    OVMEM_FREE(z->whp);
    z->whp = nullptr;
    z->wlength = 0;
  }
}

int _tcpgw_cs_close(cli_t *c, int cause) {
  cli_t *y = tcpgw_unlink(c);
  if (y != nullptr && y->fd >= 0) connectionCloseWithCaller(y, cause);
  if (c->fd >= 0) connectionCloseWithCaller(c, cause);
  return 1;
}

void tcpgw_reset_cli_state(cli_t *c) {
  tcpgw_conn_s *gc = kiv_rare_of(c).tcpgw;
  if (!tcpgw_conn(c) || gc == nullptr) return;
  gc->reuse_connection = 0;
  if (gc->stat != nullptr && gc->stime.tv_sec != 0) {
    timeval now;
    gettimeofday(&now, nullptr);
    tcpgw_array_t *a = gc->stat;
    long sec = now.tv_sec - gc->stime.tv_sec;
    long usec = now.tv_usec - gc->stime.tv_usec;
    if (usec < 0) {
      sec--;
      usec += 1000000;
    }
    a->ttime.tv_sec += sec;
    a->ttime.tv_usec += usec;
    if (a->ttime.tv_usec > 999999) {
      a->ttime.tv_sec += a->ttime.tv_usec / 1000000;
      a->ttime.tv_usec %= 1000000;
    }
    a->pcount++;
    a->connections--;
  }
  gc->stat = nullptr;
  gc->stime = timeval{};
  if ((c->clitype & CLITYPE_TCPGW) != 0) {
    tcpgw_log_client(c, true);
    gc->connection_log = 0;
  }
  // A close that came from outside the relay (an error event, the handler's end): the other side
  // is treated as if this one had ended its stream.
  if (cli_t *y = tcpgw_unlink(c)) tcpgw_drain_or_close(y);
}

void tcpgw_timeout(cli_t *c) {
  ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00223] TCPGW timeout expired. clii=%d ", c->no);
  if ((c->clitype & CLITYPE_TCPGW_SVR) != 0 && c->status == ST_TRYING_TO_CONNECT) {
    _tcpgw_svr_connect_check(c);
    return;
  }
  _tcpgw_cs_close(c, TCPGW_CLOSE_TIMEOUT);
}

void tcpgw_read_event(ovev *ev, void *arg) {
  cli_t *c = static_cast<cli_t *>(arg);
  if (kiv_cli_may_read(ev, c)) _request_from_tcpgw_cs(c, kiv_ev_error(ev));
}

bool tcpgw_writable(cli_t *c) {
  if (!tcpgw_conn(c)) return false;
  if (c->status == ST_TRYING_TO_CONNECT) _tcpgw_svr_connect_check(c);
  else _reply_to_tcpgw_cs(c);
  return true;
}
