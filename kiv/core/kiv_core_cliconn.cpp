// A client connection's life on the event loop: the start of a connection the listener passed,
// the read and write callbacks that route readiness by connection kind, the release of its
// buffers and its close.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "kiv.h"
#include "ovalog.h"
#include "ovlog.h"
#include "ovmem.h"

namespace {

node_info_t *node() { return _shmc.node; }
cli_stat_t *stat_of(const cli_t *c) { return cli_stat_base != nullptr ? &cli_stat_base[c->no] : nullptr; }
ovev *ev_of(const cli_t *c) { return c->ev; }

// Read passes of the discarding reader per event: a client that sends without pause cannot hold
// the loop; the rest raises the next (level-triggered) event.
constexpr int DISCARD_READS_PER_EVENT = 4;

// STUB(http1): the request reader, and with it the readers by kind (HTTP/2: STUB(http2)). Until
// it exists, what a client sends is read and dropped so that its close is still seen. 0 closed,
// -1 error, 1 wait.
int read_and_discard(cli_t *c) {
  char buf[16384];
  for (int n = 0; n < DISCARD_READS_PER_EVENT; n++) {
    const ssize_t r = read(c->fd, buf, sizeof(buf));
    if (r > 0) {
      c->request_byte += static_cast<int>(r);
      continue;
    }
    if (r == 0) return 0;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 1 : -1;
  }
  return 1;
}

// The TLS settings of a local port; -1 none. STUB(tls): until the TLS layer exists every TLS
// port answers with settings 0, so that its clients meet the refusal of prepare_for_ssl_client
// below rather than being read as plain text.
int ssl_check(int) { return 0; }
// STUB(tls): the server side of a TLS handshake. -1: no TLS layer yet, the connection is dropped.
int prepare_for_ssl_client(cli_t *) { return -1; }
// STUB(tcpgw): the upstream of a TCP-gateway client. -1: no gateway yet.
int _cli_add_for_tcpgw_svr(cli_t *) { return -1; }

// Brings the process-wide client time-out mark forward to `seconds` from now.
void lower_client_timeout(int seconds) {
  if (seconds <= 0) return;
  if (_timeout <= 0 || seconds < _timeout) _timeout = seconds;
  const time_t at = _current_time + seconds;
  if (_cli_expire_time == 0 || at < _cli_expire_time) _cli_expire_time = at;
}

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
  lower_client_timeout(node()->initial_connection_timeout);

  c->clitype = static_cast<uint32_t>(clitype_of(msgtype));
  c->tls_sni_check = 0;
  if (c->clitype & CLITYPE_TCPGW) {
    if (_cli_add_for_tcpgw_svr(c) < 0) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00030] Failed to add new TCPGW connection to the table. ");
      // A gateway client without its upstream would hold the slot for good.
      drop_new(c);
      return -1;
    }
  }
  if (c->clitype & CLITYPE_TLS) {
    const int ssl_ind = ssl_check(port);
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
  if (_shms.kiv != nullptr) {
    kiv_stat_t &ks = _shms.kiv[my_kivi];
    if (c->clitype & CLITYPE_TLS) ks.ssl_connections++;
    else ks.regular_connections++;
  }
  // Request bytes may already be waiting; a TLS connection waits for its handshake instead.
  if (!(c->clitype & CLITYPE_TLS)) cli_read_event_cb(nullptr, c);
  return 0;
}

int free_clibuf(cli_t *c) {
  if (c->rhp != nullptr) OVMEM_FREE(c->rhp);
  if (c->saved_rhp != nullptr) OVMEM_FREE(c->saved_rhp);
  if (c->saved_ohp != nullptr) free_cache_hp(c->saved_ohp);
  if (c->whp != nullptr) free_cache_hp(c->whp);
  if (c->errmsg != nullptr) OVMEM_FREE(c->errmsg);
  c->rhp = c->saved_rhp = c->saved_ohp = c->whp = nullptr;
  c->errmsg = nullptr;
  c->rlength = c->wlength = 0;
  return 1;
}

// STUB(http1): the connection close. The output queue, keep-alive, lingering-close and
// access-log steps come with the request reader (nothing queues a reply before then); for now
// the buffers are released, the slot is given back and the socket closed.
int connectionCloseWithCaller(cli_t *c, int) {
  if (c->fd < 0) return -1;
  free_clibuf(c);
  const int fd = c->fd;
  cli_del(c);
  close(fd);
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
  // STUB(tcpgw), STUB(rproxy), STUB(connect): gateway, reverse-proxy upstream and CONNECT tunnel
  // connections take their own readers here once those areas exist; none is made before then.
  c->url_rewrite_return = 0;
  c->litime = _current_time;
  if (cli_stat_t *st = stat_of(c)) st->litime = _current_time;

  const int r = ev != nullptr && get_err_event(ev) ? -1 : read_and_discard(c);
  if (r == 0 || r == -1) {
    connectionCloseWithCaller(c, r == 0 ? 0 : 1);
    return;
  }
  // 1: wait for more. Complete requests are handed on by the request reader once it exists.
}

int reply_to_client(int clii) {
  cli_t *c = &cli[clii];
  if (c->fd < 0) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00040] Attempting to send data to client, but the connection is closed. ");
    if (c->whp != nullptr) free_cache_hp(c->whp);
    c->whp = nullptr;
    return -1;
  }
  c->lotime = _current_time;
  if (cli_stat_t *st = stat_of(c)) st->lotime = _current_time;
  // STUB(http1): the write-out of queued replies, HTTP/2 framing (STUB(http2)) and the
  // end-of-reply rules come with the request reader; nothing queues a reply before then.
  return 1;
}

void cli_write_event_cb(ovev *ev, void *arg) {
  cli_t *c = static_cast<cli_t *>(arg);
  ovev_clear_write(ev);
  // STUB(tcpgw), STUB(rproxy), STUB(connect), STUB(static): outbound connects, static transfers
  // on the worker side, proxied clients and tunnels are routed here once those areas exist.
  reply_to_client(c->no);
}
