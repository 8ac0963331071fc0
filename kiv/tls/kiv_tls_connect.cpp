// The client side of TLS towards back ends: the TLS object of a back-end connection, the
// handshake step (on the event loop or on a worker), and the back-end certificate policy of the
// connection's PROXY_SSL section (the verify callback and the check of the finished handshake).
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "kiv.h"
#include "kiv_tls.h"
#include "kiv_tls_int.h"
#include "ovconfig.h"
#include "ovlog.h"

namespace {

// Verification codes a level-3 section takes: no configured CA vouches for the certificate.
bool optional_error(long err) {
  // With level 3, a back end showing a self-signed certificate at depth 0 passes, while a bad
  // signature or a name mismatch is not in this list and still refuses it.
  return err == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || err == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
         err == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || err == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE ||
         err == X509_V_ERR_CERT_UNTRUSTED;
}
// Period errors the final check judges by CheckPeerValidPeriod.
bool period_error(long err) { return err == X509_V_ERR_CERT_HAS_EXPIRED || err == X509_V_ERR_CRL_NOT_YET_VALID; }

// Bounds-checked lookup in shared memory: with three sections, indexes 0 to 2 give a pointer,
// while -1 or 3 gives null. Callers take null as "no policy to apply".
const proxy_ssl_info_t *section(int proxy_ssl_ind) {
  const system_info_t *sys = _shmc.sysinfo;
  if (sys == nullptr || _shmc.proxy_ssl == nullptr || proxy_ssl_ind < 0 || proxy_ssl_ind >= sys->proxy_ssl_count)
    return nullptr;
  return &_shmc.proxy_ssl[proxy_ssl_ind];
}

// Works only once prepare_for_ssl_server has stored the connection as the object's app data;
// before that it returns null.
const proxy_ssl_info_t *section_of(const SSL *ssl) {
  const cli_t *c = ssl != nullptr ? static_cast<const cli_t *>(SSL_get_app_data(ssl)) : nullptr;
  return c != nullptr ? section(c->ssl_ind) : nullptr;
}

unsigned me() { return static_cast<unsigned>(_mypid); }

// With CheckPeerCN set on a verifying section, the back end's certificate must name the host the
// connection asked for: the server name sent, else the route's address text.
void expect_peer_name(SSL *ssl, const proxy_ssl_info_t &pi, const char *sni, const char *addr) {
  // Both settings must be on explicitly, so an unset value of -1 in either one leaves the name
  // unchecked.
  if (pi.nCheckPeerCN != 1 || pi.nVerify <= 0) return;
  const char *name = sni != nullptr && sni[0] != '\0' ? sni : addr;
  if (name == nullptr || name[0] == '\0') return;
  X509_VERIFY_PARAM *vp = SSL_get0_param(ssl);
  unsigned char raw[16];
  if (inet_pton(AF_INET, name, raw) == 1 || inet_pton(AF_INET6, name, raw) == 1)
    X509_VERIFY_PARAM_set1_ip_asc(vp, name);
  else
    SSL_set1_host(ssl, name);
}

}  // namespace

// Makes the TLS object and ties it to the connection, without any network traffic; ovSSL_connect
// does the handshake later. Returns 2 when the object is ready, or -1 with up->ssl null.
int prepare_for_ssl_server(cli_t *up) {
  ovlog_trace("%x: prepare_ssl_connect: proxy_ssl_ind=%d, fd=%d", me(), up->ssl_ind, up->fd);
  SSL_CTX *ctx = proxy_ssl_ctx_of(up->ssl_ind);
  SSL *ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
  if (ssl == nullptr) {
    ERR_clear_error();
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00451] PROXY_SSL. Cannot create connection. ");
    up->ssl = nullptr;
    return -1;
  }
  SSL_clear(ssl);
  SSL_set_fd(ssl, up->fd);
  // SSL_write may then report success after sending only part of the data, so writers must go on
  // from the count it returns.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);
  ssl_install_io_dump(ssl);
  up->ssl = ssl;
  const reverse_proxy_info_t *rp = kiv_rproxy_of(up).rp_shminfo;
  const char *sni = rp != nullptr ? rp->set_ssl_sni : nullptr;
  if (sni != nullptr && sni[0] != '\0') SSL_set_tlsext_host_name(ssl, sni);
  if (const proxy_ssl_info_t *pi = section(up->ssl_ind)) expect_peer_name(ssl, *pi, sni, kiv_cli_remote(up).addrstr);
  // Must be set before the handshake starts, because the verify callback finds its section through
  // this pointer.
  SSL_set_app_data(ssl, up);
  SSL_set_verify_result(ssl, X509_V_OK);
  return 2;
}

// The library calls this for steps of the chain check, during SSL_connect. Returning 0 aborts the
// handshake; the error code left in store is what SSL_get_verify_result later hands to
// proxy_ssl_final_check.
int ovSSLVerifyServerCallback(int ok, X509_STORE_CTX *store) {
  SSL *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const proxy_ssl_info_t *pi = section_of(ssl);
  // A connection without a section is not ours to judge: the library's verdict stands.
  if (pi == nullptr) return ok;
  // Level 0 accepts everything, and returning here also skips the depth limit below.
  if (pi->nVerify == 0) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  const int err = X509_STORE_CTX_get_error(store);
  const int depth = X509_STORE_CTX_get_error_depth(store);
  // The names are formatted only when they will be traced; without a current certificate the
  // placeholders are printed.
  if (ovlog_level_enabled(OVLOG_TRACE)) {
    char subject[512] = "-unknown-", issuer[512] = "-unknown";
    if (X509 *cert = X509_STORE_CTX_get_current_cert(store)) {
      X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
      X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
    }
    ovlog_trace("%x: ovSSLVerifyServerCallback: Certificate Verification: depth: %d, subject: %s, issuer: %s", me(), depth,
                subject, issuer);
  }
  if (!ok) {
    if (pi->nVerify == 3 && optional_error(err)) {
      ovlog_trace("%x: ovSSLVerifyServerCallback: Certificate Verification: Verifiable Issuer is configured as optional, "
                  "therefore we're accepting the certificate",
                  me());
      // Clearing the code matters as much as setting ok, since the final check reads the code and
      // not this return value.
      X509_STORE_CTX_set_error(store, X509_V_OK);
      ok = 1;
    } else if (period_error(err)) {
      // The final check decides by CheckPeerValidPeriod; the code stays for it.
      ok = 1;
    } else {
      char what[512];
      std::snprintf(what, sizeof what, "ovSSLVerifyServerCallback: Certificate Verification: Error (%d): %s", err,
                    X509_verify_cert_error_string(err));
      SSLLogError("%s", what);
    }
  }
  // VerifyDepth 0 (the default) sets no limit.
  if (pi->nVerifyDepth > 0 && depth > pi->nVerifyDepth) {
    // The leaf has depth 0, so a limit of 1 admits the leaf and its issuer and refuses depth 2,
    // even if the branches above had accepted the certificate.
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00448] PROXY_SSL. Certificate verification: Certificate chain is too long. Chain has %d certificates, but "
          "the maximum number allowed is %d. ",
          depth, pi->nVerifyDepth);
    ok = 0;
  }
  ovlog_trace("%x: ovSSLVerifyServerCallback: verify return: %d", me(), ok);
  return ok;
}

// Returns the refusal text, or null to accept. An expired certificate at level 2 with
// CheckPeerValidPeriod 0 passes the first test but still needs a readable subject; with
// CheckPeerValidPeriod 1 it is refused at once.
const char *proxy_ssl_final_check(const proxy_ssl_info_t &pi, long r, bool subject_ok) {
  const bool passes = r == X509_V_OK || pi.nVerify == 0 || (period_error(r) && pi.nCheckPeerValidPeriod == 0) ||
                      (optional_error(r) && pi.nVerify == 3);
  if (!passes) return "[ERR-05075] PROXY_SSL. Server authentication failed.";
  if (pi.nVerify == 2 && !subject_ok) return "[ERR-05076] PROXY_SSL. No acceptable peer certificates.";
  return nullptr;
}

// Returns 2 when done or when there is nothing to do, 5 to wait for reading, 1 to try again or
// wait for writing, 0 when the peer closed, and -1 on failure. After 1 or 5 the object stays
// alive, and the next call resumes the same handshake.
int ovSSL_connect(int proxy_ssl_ind, SSL *ssl, wtask_s *task) {
  if (ssl == nullptr || proxy_ssl_ind == -1) return 2;
  const char *w = tls_worker_label(task);
  int result;
  for (;;) {
    // This is also the success exit: a handshake that passed the checks below loops back here.
    if (SSL_is_init_finished(ssl)) return 2;
    // Both must be cleared before each attempt: SSL_get_error consults the error queue, and a
    // stale errno would be taken for the cause of this failure.
    errno = 0;
    ERR_clear_error();
    const int n = SSL_connect(ssl);
    if (n > 0) {
      const proxy_ssl_info_t *pi = section(proxy_ssl_ind);
      if (pi == nullptr) continue;
      bool subject_ok = false;
      if (X509 *peer = SSL_get1_peer_certificate(ssl)) {
        char subject[1024];
        // The text is not used; only whether a subject could be produced counts, and level 2
        // requires it.
        subject_ok = X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof subject) != nullptr;
        X509_free(peer);
      }
      const long r = SSL_get_verify_result(ssl);
      if (const char *refusal = proxy_ssl_final_check(*pi, r, subject_ok)) {
        ovlog_trace("@WORKER%s ovSSL_connect: SSL authentication failed. %s", w, X509_verify_cert_error_string(r));
        result = tls_fail_task(task, refusal);
        break;
      }
      continue;
    }
    const int err = SSL_get_error(ssl, n);
    // Saved before the trace calls, which may change errno.
    const int e = errno;
    if (err == SSL_ERROR_ZERO_RETURN) {
      ovlog_trace("@WORKER%s ovSSL_connect: SSL handshake stopped: connection was closed", w);
      result = 0;
      break;
    }
    if (err == SSL_ERROR_SYSCALL) {
      ovlog_trace("@WORKER%s ovSSL_connect: SSL_ERROR_SYSCALL:(%d) %s", w, e, std::strerror(e));
      if (e == EAGAIN) return 1;
      if (e == EINTR) continue;
      if (e == 0)
        ovlog_trace("[KIV-00278] SSL. Spurious interrupt during handshake. ");
      else
        ovlog_trace("[KIV-00277] SSL. Handshake is interrupted by system. User may have hit Stop in browser. ");
      result = -1;
      break;
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      ovlog_trace("@WORKER%s ovSSL_connect: SSL_ERROR_WANT_READ:(%d) %s", w, err, err == SSL_ERROR_WANT_READ ? "read" : "write");
      // A handshake can need either direction at any point, so the caller must wait for the one
      // named here.
      return err == SSL_ERROR_WANT_READ ? 5 : 1;
    }
    char reason[256] = "";
    ERR_error_string_n(ERR_peek_error(), reason, sizeof reason);
    ovlog_trace("@WORKER%s ovSSL_connect: SSL handshake failed (%d):(%d) %s\n", w, err, e, reason);
    if (e == EAGAIN) return 1;
    result = -1;
    break;
  }
  // Only the endings that broke out of the loop get here, so a caller must not use ssl after them.
  tls_end_object(ssl);
  return result;
}

int kiv_tls_worker_connect(wtask_s *task) {
  cli_t *up = static_cast<cli_t *>(task->object);
  const int r = ovSSL_connect(task->wssl.ssl_ind, static_cast<SSL *>(task->wssl.ssl), task);
  // ovSSL_connect has ended the object in these cases, so the connection must drop its pointer;
  // after 1 or 5 it keeps it for the next step.
  if (r == 0 || r == -1) up->ssl = nullptr;
  return r;
}
