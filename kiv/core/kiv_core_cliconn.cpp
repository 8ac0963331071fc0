// A client connection's life on the event loop: the start of a connection the listener passed,
// the reader of each connection kind (chosen when the kind is known, from the readers the areas
// placed in kiv_core_hooks.readers), the write callback, the release of its buffers and its close.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "core/kiv_core_access.h"
#include "core/kiv_core_hooks.h"
#include "core/kiv_core_read.h"
#include "kiv.h"
#include "ovconfig_node.h"
#include "ovmem.h"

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
  const int fd = c->fd;
  cli_del(c);
  close(fd);
}

// TLS for a new client: set up, left plain, or failed.
kiv_tls_start tls_start(cli_t *c, int msgtype) {
  return kiv_core_hooks.tls_client_start(c, msgtype);
}

// A plain gateway client's upstream: >= 0, or -1 when the client was closed.
int tcpgw_start(cli_t *c) {
  return kiv_core_hooks.tcpgw_client_start(c);
}

}  // namespace

int start_for_new_cli(int clii, int port, int msgtype, int /*fd*/) {
  cli_t *c = &cli[clii];
  cli_stat_t *st = stat_of(c);
  kiv_cli_set_local_port(c, port);
  if (st != nullptr) st->local_sa.port = port;
  c->connect_time = _current_time;
  kiv_fold_timeout(node()->initial_connection_timeout);

  c->clitype = static_cast<uint32_t>(clitype_of(msgtype));
  kiv_cli_set_reader(c, (c->clitype & CLITYPE_TCPGW) ? KIV_READ_TCPGW
                        : (c->clitype & CLITYPE_ADMIN) ? KIV_READ_ADMIN
                                                       : KIV_READ_HTTP1);
  c->tls_sni_check = 0;
  if ((c->clitype & CLITYPE_TLS) && tls_start(c, msgtype) == kiv_tls_start::failed) {
    drop_new(c);
    return 0;
  }
  // A plain gateway client gets its upstream now; a TLS one once its handshake is done. On a
  // failure the client was closed (logged there).
  if ((c->clitype & CLITYPE_TCPGW) && !(c->clitype & CLITYPE_TLS) && tcpgw_start(c) < 0) return -1;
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
  kiv_core_hooks.rproxy_reset(c);
  kivc_set_request(c, nullptr);
  kivc_keep_request(c, nullptr);
  kiv_keep_reply(c, nullptr);
  kiv_cli_set_reply(c, nullptr);
  kivc_set_errmsg(c, nullptr);
  kiv_cli_ring_give(c);
  kiv_core_hooks.connect_release(c);
  kiv_cli_intake_clear(c);
  if (header_t *ahead = kiv_rare_of(c).ws_rhp; ahead != nullptr) OVMEM_FREE(ahead);
  kiv_rare_set(c, &cli_rare_s::ws_rhp, nullptr);
  c->rlength = c->wlength = c->rembyte = 0;
  return 1;
}


void kiv_park_request(cli_t *c, header_t *rhp) {
  if (c->saved_rhp != nullptr && c->saved_rhp != rhp) free_hp(c->saved_rhp);
  c->saved_rhp = rhp;
}

void kiv_resume_request(cli_t *c, header_t *rhp) {
  if (c->rhp != nullptr && c->rhp != rhp) free_hp(c->rhp);
  c->rhp = rhp;
}

bool kiv_ev_error(const ovev *ev) { return ev != nullptr && get_err_event(ev) != 0; }

bool kiv_cli_may_read(ovev *ev, cli_t *c) {
  if (ev != nullptr && get_on_clear_event(ev)) {
    // Read interest was dropped after the event was fetched: only an error is kept for later,
    // for the completion of a task in flight. Without one, nothing would look at the connection
    // again (the loop no longer watches it): a relay side held back because its peer takes
    // nothing, whose own peer then reset, would keep its slot and its peer's for ever.
    if (get_err_event(ev)) {
      ovev_clear_all(ev);
      if (c->processing_on_worker > 0) c->next_ev_pending |= 1;
      else connectionCloseWithCaller(c, 1);
    }
    return false;
  }
  // A worker's step that left its end for this event (a handshake waiting for the client's next
  // flight) ends here, and the event is read at once; a completion that closed the connection
  // leaves nothing to read.
  if (c->processing_on_worker > 0 && kiv_core_hooks.parked_task_collect(c) &&
      (c->fd < 0 || ev_of(c) == nullptr))
    return false;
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
  // A TLS connection's mark says what the library held after its last read, and only the next
  // read of the library may drop it: a step that does not read (a queued stream served, a
  // buffered request parsed) must leave it for the read that follows. A plain connection's mark
  // only asked for this call.
  if (c->ssl == nullptr) c->ssl_read_pending = 0;
  return true;
}

void kiv_cli_note_input(cli_t *c) {
  c->url_rewrite_return = 0;
  c->litime = _current_time;
  if (cli_stat_t *st = stat_of(c)) st->litime = _current_time;
}

void kiv_cli_read_as_own(ovev *ev, cli_t *c) {
  kiv_cli_reset_reader(c);
  kiv_cli_reader(c)(ev, c);
}

namespace {

// A kind past the table (a byte the slot should never hold): nothing would ever take its bytes.
void read_unserved(ovev *, void *arg) { connectionCloseWithCaller(static_cast<cli_t *>(arg), 1); }

}  // namespace

kiv_cli_reader_t kiv_cli_reader(const cli_t *c) {
  return c->reader < KIV_READ_KINDS ? kiv_core_hooks.readers[static_cast<kiv_cli_kind>(c->reader)] : read_unserved;
}

void kiv_cli_set_reader(cli_t *c, kiv_cli_kind kind) {
  c->reader = static_cast<uint8_t>(kind);
  // An armed read event calls the new reader from its next turn on.
  ovev_replace_read(c->ev, kiv_cli_reader(c));
}

void kiv_cli_reset_reader(cli_t *c) {
  kiv_cli_kind kind = KIV_READ_HTTP1;
  if ((c->clitype & (CLITYPE_WS_RELAYED | CLITYPE_WS_NO_INPUT)) != 0) kind = KIV_READ_WS;
  else if ((c->clitype & CLITYPE_ADMIN) != 0) kind = KIV_READ_ADMIN;
  else kind = kiv_cli_transport(c).reader;
  kiv_cli_set_reader(c, kind);
}

void kiv_cli_read(cli_t *c) { kiv_cli_reader(c)(nullptr, c); }

void cli_write_event_cb(ovev *ev, void *arg) {
  cli_t *c = static_cast<cli_t *>(arg);
  ovev_clear_write(ev);
  for (bool (*const writer)(cli_t *) : kiv_core_hooks.writers)
    if (writer(c)) return;
  reply_to_client(c->no);
}
