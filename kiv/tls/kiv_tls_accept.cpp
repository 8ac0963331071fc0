// Server-side set-up of a TLS connection: which SSL section a client's listening point uses,
// the connection's TLS object, the handshake steps (on the event loop or on a worker), the TLS
// facts a finished handshake leaves for the request, and the table through which callbacks
// inside a handshake step find their client.
#include <openssl/err.h>
#include <openssl/pem.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/kiv_core_access.h"
#include "core/kiv_core_hooks.h"
#include "kiv.h"
#include "kiv_core_listen.h"
#include "kiv_tls.h"
#include "kiv_tls_int.h"
#include "ovconfig.h"
#include "ovlog.h"
#include "ovmem.h"
#include "thread/kiv_thread.h"

namespace {

struct ssl_clii_mapping_t {
  const SSL *ssl;
  int clii;
};
ssl_clii_mapping_t *sslcli = nullptr;
int worker_threads_cnt = 0;

// 1 when one of the entries (ending at the first without a port) is the client's socket.
bool listens_on(const ov_sockaddr_t *list, const cli_t *c) {
  for (int i = 0; i < 100 && list[i].port > 0; i++)
    if (list[i].port == c->local_sa->port && (list[i].family == 0 || ov_sockaddr_equal(&list[i], c->local_sa)))
      return true;
  return false;
}

char *dup_text(const char *s) {
  const size_t n = std::strlen(s) + 1;
  char *p = static_cast<char *>(OVMEM_ALLOC(n, "TLS fact", OVMEM_SSL));
  if (p != nullptr) std::memcpy(p, s, n);
  return p;
}

// The facts of a finished handshake, by the current SSL section's options.
void record_facts(SSL *ssl, int ssl_ind, ssl_csi_t *scp, const wtask_s *task) {
  if (scp == nullptr || ssl_ind < 0 || _shmc.sysinfo == nullptr || ssl_ind >= _shmc.sysinfo->ssl_count) return;
  const int options = _shmc.ssl[ssl_ind].options;
  if (options & SSL_OPT_STDENVVARS) {
    if (const SSL_SESSION *sess = SSL_get_session(ssl)) {
      unsigned int len = 0;
      const unsigned char *id = SSL_SESSION_get_id(sess, &len);
      if (len > 32) len = 32;
      char hex[65];
      for (unsigned i = 0; i < len; i++) std::snprintf(hex + 2 * i, 3, "%02X", id[i]);
      hex[2 * len] = '\0';
      ssl_csi_set_text(scp->ssl_session_id, dup_text(hex));
    }
    if (const SSL_CIPHER *cipher = SSL_get_current_cipher(ssl)) {
      ssl_csi_set_text(scp->ssl_cipher, dup_text(SSL_CIPHER_get_name(cipher)));
      scp->ssl_cipher_usekeysize = SSL_CIPHER_get_bits(cipher, nullptr);
    }
    ovlog_trace("@WORKER%s set SSL_ENV-StdEnvVars: session_id=%s, cipher=%s, cipher_usekeysize=%d ", tls_worker_label(task),
                    scp->ssl_session_id != nullptr ? scp->ssl_session_id : "", scp->ssl_cipher != nullptr ? scp->ssl_cipher : "",
                    scp->ssl_cipher_usekeysize);
  }
  if (options & SSL_OPT_EXPORTCERTDATA) {
    if (X509 *peer = SSL_get1_peer_certificate(ssl)) {
      BIO *out = BIO_new(BIO_s_mem());
      if (out != nullptr && PEM_write_bio_X509(out, peer) == 1) {
        char *data = nullptr;
        const long n = BIO_get_mem_data(out, &data);
        char *pem = static_cast<char *>(OVMEM_ALLOC(static_cast<size_t>(n) + 1, "TLS client cert", OVMEM_SSL));
        if (pem != nullptr) {
          std::memcpy(pem, data, static_cast<size_t>(n));
          pem[n] = '\0';
          ssl_csi_set_text(scp->ssl_client_cert, pem);
        }
      }
      BIO_free(out);
      X509_free(peer);
    }
  }
}

// A server-side TLS object on fd from the section's context; null with *why set to the text of
// the step that failed (no object, or the session-id context refused).
SSL *new_server_object(int ssl_ind, int fd, const char *no_object, const char *no_sid, const char **why) {
  SSL_CTX *ctx = ssl_ctx_of(ssl_ind);
  SSL *ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
  if (ssl == nullptr) {
    *why = no_object;
    return nullptr;
  }
  SSL_clear(ssl);
  // Eight bytes naming the section within this process: sessions never cross sections.
  unsigned char sid[8] = {'o', 'v', 's', 'i'};
  std::memcpy(sid + 4, &ssl_ind, 4);
  if (SSL_set_session_id_context(ssl, sid, sizeof sid) != 1) {
    tls_end_object(ssl);
    *why = no_sid;
    return nullptr;
  }
  SSL_set_fd(ssl, fd);
  // A write the socket stopped is retried from the caller's buffer, which may have moved (a
  // relay's ring, a proxy's copy): the same bytes elsewhere are accepted.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  ssl_install_io_dump(ssl);
  return ssl;
}

// The client's next handshake bytes are there (in the socket, or read ahead by the library), or
// it has closed: a handshake step can go on. Without them a step would only find that it must
// wait for them.
bool handshake_input_waiting(cli_t *c) {
  char byte;
  if (recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) return true;
  return errno != EAGAIN && errno != EWOULDBLOCK;
}

// The step about to run is the last of a TLS 1.3 handshake (the client's Finished is what it
// waits for) on a connection that speaks HTTP/1.1 after it: its first write is the answer to a
// request, and the session tickets can go with it. HTTP/2 writes its own way from the start, and
// a gateway side relays what its peer sends.
bool last_step_for_h1(const cli_t *c) {
  if ((c->clitype & CLITYPE_TCPGW) != 0 || SSL_version(c->ssl) != TLS1_3_VERSION ||
      SSL_get_state(c->ssl) != TLS_ST_EARLY_DATA)
    return false;
  const unsigned char *proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(c->ssl, &proto, &len);
  return !(len == 2 && proto[0] == 'h' && proto[1] == '2');
}

// ovSSL_accept's numbers: 2 done, 1 again, 0 the peer closed, -1 failed.
kiv_tls_step step_of(int r) {
  if (r == 2) return kiv_tls_step::done;
  if (r == 1) return kiv_tls_step::again;
  return r == 0 ? kiv_tls_step::closed : kiv_tls_step::failed;
}

}  // namespace

// The client's last flight of a TLS 1.3 handshake (its Finished, no certificate asked for) costs
// a MAC check and the sealing of the session tickets: less than a hand-off to a worker and back,
// and nothing in it waits (a stapling responder is asked while the hello is answered, a client
// certificate's checks are left to the worker). The loop takes that step itself.
bool tls_last_step_is_light(const SSL *ssl) {
  return SSL_version(ssl) == TLS1_3_VERSION && SSL_get_state(ssl) == TLS_ST_EARLY_DATA &&
         (SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) == 0;
}

// --- Mapping table ---

bool ssl_thread_setup(int worker_cnt) {
  worker_threads_cnt = worker_cnt;
  delete[] sslcli;
  sslcli = nullptr;
  // Slot 0 serves handshake steps on the event loop.
  sslcli = new (std::nothrow) ssl_clii_mapping_t[static_cast<size_t>(worker_cnt > 0 ? worker_cnt : 0) + 1]();
  if (sslcli == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s",
          static_cast<int>(sizeof(ssl_clii_mapping_t)) * (worker_cnt + 1), OVLOG_POS);
    return false;
  }
  return true;
}

void set_ssl_mapping_table(int wid, SSL *ssl, int clii) {
  if (sslcli == nullptr || wid < 0 || wid > worker_threads_cnt) return;
  sslcli[wid].ssl = ssl;
  sslcli[wid].clii = clii;
}

void clear_ssl_mapping_table(SSL *ssl) {
  if (sslcli == nullptr || ssl == nullptr) return;
  for (int i = 0; i <= worker_threads_cnt; i++)
    if (sslcli[i].ssl == ssl) {
      sslcli[i] = {nullptr, 0};
      return;
    }
}

int get_ssl_mapping_table(const SSL *ssl) {
  if (sslcli == nullptr || ssl == nullptr) return -1;
  for (int i = 0; i <= worker_threads_cnt; i++)
    if (sslcli[i].ssl == ssl) return sslcli[i].clii;
  return -1;
}

// --- Set-up ---

int ssl_check(const cli_t *c) {
  const node_info_t *n = _shmc.node;
  const system_info_t *sys = _shmc.sysinfo;
  if (n == nullptr || sys == nullptr) return -1;
  auto pick = [](int flag, int ind) { return flag == 1 ? ind : -1; };
  if (c->clitype & CLITYPE_TCPGW) {
    for (int k = 0; k < 1024 && n->tcpgw_ind[k] >= 0; k++) {
      const int g = n->tcpgw_ind[k];
      if (g < sys->tcpgw_count && listens_on(_shmc.tcpgw[g].listen, c))
        return pick(_shmc.tcpgw[g].sslflag, _shmc.tcpgw[g].ssl_ind);
    }
    return -1;
  }
  for (int a = 0; a < sys->admin_count; a++)
    if (listens_on(_shmc.admin[a].listen, c)) return pick(_shmc.admin[a].sslflag, _shmc.admin[a].ssl_ind);
  for (int v = 0; v < n->vhost_count; v++)
    if (listens_on(_shmc.vhost[v].listen, c)) return pick(_shmc.vhost[v].sslflag, _shmc.vhost[v].ssl_ind);
  return pick(n->sslflag, n->ssl_ind);
}

SSL *prepare_ssl_accept(int ssl_ind, int fd) {
  ovlog_trace("%x: prepare_ssl_accept: ssl_ind=%d, fd=%d", static_cast<unsigned>(_mypid), ssl_ind, fd);
  const char *why = nullptr;
  SSL *ssl = new_server_object(ssl_ind, fd, "[KIV-00282] SSL. Cannot create connection. ",
                               "[KIV-00283] SSL. Error in session ID context. ", &why);
  if (ssl == nullptr) ovlog(OVLOGGER_KIV, OVLOG_WARN, "%s", why);
  return ssl;
}

ssl_csi_t *cli_sct_of(cli_t *c) {
  if (c->cli_sct == nullptr) {
    c->cli_sct = static_cast<ssl_csi_t *>(OVMEM_ALLOC(sizeof(ssl_csi_t), "TLS facts", OVMEM_SSL));
    if (c->cli_sct != nullptr) std::memset(c->cli_sct, 0, sizeof(ssl_csi_t));
  }
  return c->cli_sct;
}

kiv_tls_step prepare_for_ssl_client(cli_t *c) {
  if (c->ssl_ind < 0) {
    c->ssl = nullptr;
    return kiv_tls_step::failed;
  }
  c->ssl = prepare_ssl_accept(c->ssl_ind, c->fd);
  if (c->ssl == nullptr) return kiv_tls_step::failed;
  return ssl_client_first_step(c);
}

kiv_tls_step ssl_client_first_step(cli_t *c) {
  // The library reads all that has arrived at once: without it each record costs two reads (its
  // header, then its body), six for the client's hello and its last flight and one more for every
  // request. Records it holds are announced by the reads (ssl_read_pending, an injected read
  // event), and a reader that pauses keeps the announcement for when it reads again. A gateway
  // side waits for its upstream before it reads, and bytes held by the library would wake it
  // never: it reads record by record.
  if ((c->clitype & CLITYPE_TCPGW) == 0) SSL_set_read_ahead(c->ssl, 1);
  SSL_set_app_data(c->ssl, c);
  ssl_csi_t *scp = cli_sct_of(c);
  if (scp == nullptr) return kiv_tls_step::failed;
  ovSSL_free_sct(scp);
  scp->nVerifyError = 0;
  SSL_set_verify_result(c->ssl, X509_V_OK);
  const kiv_tls_step r = ssl_handshake_step(c);
  // A handshake that ended in this first step (the client's last flight came while the server's
  // went out) may have read the request's first bytes ahead; the new connection waits for a
  // socket event, which those bytes will not bring.
  if (r == kiv_tls_step::done && c->ssl != nullptr && SSL_has_pending(c->ssl) == 1 && c->ev != nullptr) {
    ovev_inject_read_event(c->ev);
    c->ssl_read_pending = 1;
  }
  return r;
}

int prepare_for_ssl_zsv(spr_t *s) {
  SSL *ssl = prepare_ssl_accept(s->ssl_ind, s->fd);
  s->ssl = ssl;
  if (ssl == nullptr) return -1;
  if (s->zsv_sct == nullptr) {
    s->zsv_sct = static_cast<ssl_csi_t *>(OVMEM_ALLOC(sizeof(ssl_csi_t), "TLS facts", OVMEM_SSL));
    if (s->zsv_sct == nullptr) {
      tls_end_object(ssl);
      s->ssl = nullptr;
      return -1;
    }
    std::memset(s->zsv_sct, 0, sizeof(ssl_csi_t));
  }
  ovSSL_free_sct(s->zsv_sct);
  s->zsv_sct->nVerifyError = 0;
  // The object carries the link's facts record: a handshake step on a worker finds it there.
  SSL_set_app_data(ssl, s->zsv_sct);
  SSL_set_verify_result(ssl, X509_V_OK);
  s->status = ST_TRYING_TO_CONNECT;
  return 1;
}

int zsv_ssl_handshake(int i) {
  spr_t &s = spr[i];
  SSL *ssl = static_cast<SSL *>(s.ssl);
  if (ssl == nullptr || SSL_is_init_finished(ssl)) return 2;
  int r;
  if (sslhandshake_byworker) {
    if (sslaccept_request_to_worker(i, &s, WTASK_OBJ_SPR) > 0) return 1;
    r = -1;
  } else {
    s.status = ST_TRYING_TO_CONNECT;
    r = ovSSL_accept(nullptr, s.ssl_ind, ssl, s.zsv_sct, nullptr);
    if (r >= 1) return r;
    s.ssl = nullptr;  // ended by the step
  }
  ov_sockaddr_t peer;
  const bool known = ov_sockaddr_getpeername(&peer, s.fd) >= 0 && ov_sockaddr_resolve_addrstr(&peer) != nullptr;
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00434] SSL Handshake for ZSV connection failed. spri=%d, remote ip=%s ", i,
        known ? peer.addrstr : "(null)");
  return r;
}

kiv_tls_step ssl_handshake_step(cli_t *c) {
  const bool light = sslhandshake_byworker && tls_last_step_is_light(c->ssl);
  if (sslhandshake_byworker && !light) {
    // A new connection's hello often trails its arrival: handing the step to a worker before the
    // bytes are there costs two thread switches for nothing. The read event brings the step back.
    // The bytes that are there are read here, so that the socket stays quiet while the worker
    // answers them.
    const int got = tls_prefetch_client_bytes(c->ssl, c->fd);
    if (got == -3) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(TLS_PREFETCH_MAX),
            OVLOG_POS);
      tls_end_object(c->ssl);
      c->ssl = nullptr;
      return kiv_tls_step::failed;
    }
    // Bytes the library holds from an earlier step count as well as new ones.
    if (got == 0 && SSL_has_pending(c->ssl) != 1) return kiv_tls_step::again;
    if (got == -2 && SSL_has_pending(c->ssl) != 1 && !handshake_input_waiting(c)) return kiv_tls_step::again;
    const int r = sslaccept_request_to_worker(c->no, c, WTASK_OBJ_CLI);
    if (r < 0)
      ovlog_trace("prepare_for_ssl_client--2: get task failed.. (clii=%d)(server %s, client %s)", c->no,
                  c->local_sa->addrstr, kiv_cli_remote(c).addrstr);
    return r < 0 ? kiv_tls_step::failed : kiv_tls_step::again;
  }
  // An inline step: the event loop's slot lets the callbacks find the client. Its failure's text
  // (with the library's reason, taken here on the loop's thread) is kept as a worker's would be.
  wtask_s outcome{};
  const int deferred = last_step_for_h1(c) ? tls_tickets_defer(c->ssl) : 0;
  set_ssl_mapping_table(0, c->ssl, c->no);
  const int r = ovSSL_accept(c, c->ssl_ind, c->ssl, c->cli_sct, &outcome);
  set_ssl_mapping_table(0, nullptr, -1);
  if (deferred > 0 && r == 1) SSL_set_num_tickets(c->ssl, static_cast<size_t>(deferred));
  if (deferred > 0 && r == 2 && !tls_tickets_owe(c->ssl, deferred)) {
    // No writer to carry them: they go now, as the handshake would have sent them.
    for (int i = 0; i < deferred; i++) SSL_new_session_ticket(c->ssl);
    ERR_clear_error();
    SSL_do_handshake(c->ssl);
    ERR_clear_error();
  }
  if (r <= 0) {
    c->ssl = nullptr;
    if (light && r < 0) kiv_tls_task_log_failure(&outcome);
    if (r < 0) kiv_tls_log_refused_handshake(c, outcome.wtask_result_errstr);
    ovlog_trace("prepare_for_ssl_client--2: ovSSL_accept error or closed(%d). (clii=%d)(server %s, client %s)", r,
                c->no, c->local_sa->addrstr, kiv_cli_remote(c).addrstr);
  }
  return step_of(r);
}

int ovSSL_accept(cli_t *c, int ssl_ind, SSL *ssl, ssl_csi_t *scp, wtask_s *task) {
  if (ssl == nullptr || ssl_ind == -1) return 2;
  int result;
  for (;;) {
    if (SSL_is_init_finished(ssl)) {
      // What the handshake's last read took beyond its end is read at once by the first request
      // read, which announces any rest.
      record_facts(ssl, c != nullptr ? c->ssl_ind : ssl_ind, scp, task);
      return 2;
    }
    errno = 0;
    ERR_clear_error();
    const int n = SSL_accept(ssl);
    if (n > 0) {
      // A server-name switch may have moved the connection to another section.
      if (c != nullptr) ssl_ind = c->ssl_ind;
      if (ssl_check_client_cert(ssl, ssl_ind, scp, task) < 0) {
        result = -1;
        break;
      }
      continue;
    }
    const int err = SSL_get_error(ssl, n);
    const int e = errno;
    if (err == SSL_ERROR_ZERO_RETURN) {
      result = 0;
      break;
    }
    if (err == SSL_ERROR_SYSCALL) {
      if (e == EAGAIN) return 1;
      if (e == EINTR) continue;
      if (e == 0)
        ovlog_trace("[KIV-00278] SSL. Spurious interrupt during handshake. ");
      else
        ovlog_trace("[KIV-00277] SSL. Handshake is interrupted by system. User may have hit Stop in browser. %s",
                        std::strerror(e));
      result = tls_fail_handshake(task, ssl, err, e);
      break;
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return 1;
    if (e == EAGAIN) return 1;
    if (task != nullptr && task->wtask_result_errstr == nullptr) tls_fail_handshake(task, ssl, err, e);
    result = -1;
    break;
  }
  tls_end_object(ssl);
  return result;
}

// --- Acceptor threads ---

int ssl_acceptor_index(int vhosti) {
  const node_info_t *n = _shmc.node;
  if (n == nullptr) return -1;
  if (vhosti >= 0 && _shmc.vhost != nullptr && vhosti < n->vhost_count && _shmc.vhost[vhosti].sslflag == 1)
    return _shmc.vhost[vhosti].ssl_ind;
  return n->sslflag == 1 ? n->ssl_ind : -1;
}

SSL *ssl_newconnection_for_acceptor(int ssl_ind, int fd, wtask_s *task) {
  const int wid = task != nullptr ? task->wid : 0;
  ovlog_trace("@ACCEPTOR%03d %x: prepare_ssl_accept: ssl_ind=%d, fd=%d", wid, static_cast<unsigned>(_mypid), ssl_ind, fd);
  const char *why = nullptr;
  SSL *ssl = new_server_object(ssl_ind, fd, "[ERR-05078] SSL. Cannot create connection. ",
                               "[KIV-05079] SSL. Error in session ID context. ", &why);
  if (ssl == nullptr) tls_fail_task(task, why);
  return ssl;
}

int ssl_acceptor(int, SSL *ssl, wtask_s *task) {
  SSL_set_verify_result(ssl, X509_V_OK);
  errno = 0;
  ERR_clear_error();
  const int n = SSL_accept(ssl);
  if (n > 0) return 2;
  const int err = SSL_get_error(ssl, n);
  const int e = errno;
  int r;
  if (err == SSL_ERROR_ZERO_RETURN) {
    r = 0;
  } else if (err == SSL_ERROR_SYSCALL) {
    if (e == EAGAIN || e == EINTR) return 1;
    if (e == 0)
      ovlog_trace("[KIV-00278] SSL. Spurious interrupt during handshake. ");
    else
      ovlog_trace("[KIV-00277] SSL. Handshake is interrupted by system. User may have hit Stop in browser. %s",
                  std::strerror(e));
    r = tls_fail_handshake(task, ssl, err, e);
  } else if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE || e == EAGAIN) {
    return 1;
  } else {
    r = tls_fail_handshake(task, ssl, err, e);
  }
  tls_end_object(ssl);
  return r;
}

int kiv_tls_acceptor_step(wtask_s *task) {
  if (task->wssl.ssl == nullptr) {
    const auto *point = static_cast<const listen_t *>(task->object);
    const int ssl_ind = ssl_acceptor_index(point != nullptr ? point->vhosti : -1);
    if (ssl_ind < 0) return tls_fail_task(task, "[KIV-05082] SSL. Error in ssl index. ");
    SSL *ssl = ssl_newconnection_for_acceptor(ssl_ind, task->object_fd, task);
    if (ssl == nullptr) return -1;
    task->wssl.ssl = ssl;
    task->wssl.ssl_ind = ssl_ind;
  }
  return ssl_acceptor(task->wssl.ssl_ind, static_cast<SSL *>(task->wssl.ssl), task);
}

int ssl_adopt_acceptor_connection(cli_t *c) {
  SSL_set_app_data(c->ssl, c);
  ssl_csi_t *scp = cli_sct_of(c);
  if (scp == nullptr) return -1;
  ovSSL_free_sct(scp);
  scp->nVerifyError = 0;
  if (!SSL_is_init_finished(c->ssl)) return 1;
  // The acceptor ran the bare handshake: the section's client-certificate rules and the facts the
  // requests carry are applied here, as for a handshake on the loop or a worker.
  if (ssl_check_client_cert(c->ssl, c->ssl_ind, scp, nullptr) < 0) return -1;
  record_facts(c->ssl, c->ssl_ind, scp, nullptr);
  return 1;
}

kiv_tls_start ssl_client_start(cli_t *c, int msgtype) {
  const int ssl_ind = ssl_check(c);
  if (ssl_ind < 0) {
    c->clitype &= ~static_cast<uint32_t>(CLITYPE_TLS);
    return kiv_tls_start::plain;
  }
  c->ssl_ind = ssl_ind;
  if (msgtype == CLIENT_HTTPS_SNI) c->tls_sni_check = 1;
  if (cli_stat_t *st = stat_of(c)) st->ssl_yn = 1;
  if (const kiv_tls_step r = prepare_for_ssl_client(c); r == kiv_tls_step::closed || r == kiv_tls_step::failed) {
    cli_ssl_close(c);
    return kiv_tls_start::failed;
  }
  return kiv_tls_start::set_up;
}
