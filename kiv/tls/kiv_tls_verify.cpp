// Client certificates: the verify callback of every server context, the check of a finished
// server-side handshake, FakeBasicAuth (a verified certificate's subject becomes the request's
// Basic credentials) and the TLS variables a request carries to the servers that receive them.
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "kiv.h"
#include "kiv_tls.h"
#include "kiv_tls_int.h"
#include "ovcodec.h"
#include "ovconfig.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovsvrtype.h"
#include "thread/kiv_thread.h"

namespace {

// The password word every FakeBasicAuth subject is paired with, by the published convention:
// a user file that admits certificate subjects lists them with this password.
constexpr char FAKE_BASIC_AUTH_PASSWORD[] = "password";
// Bounds three things at once: the subject text taken from a certificate, the plain
// "subject:password" pair, and the finished "Basic ..." value. Changing it moves the longest
// subject that fake_basic_auth_value accepts.
constexpr int FAKE_AUTH_BUF = 4096;

// Server types that receive the request's TLS variables.
constexpr int TLS_VAR_SERVER_TYPES = SVRTYPE_CGI | SVRTYPE_PHP | SVRTYPE_ZSV | SVRTYPE_PYTHON | SVRTYPE_RPROXY;

// Looks up the TLS configuration row in shared memory. Null means a negative index, an image that
// is not attached, or an index at or past ssl_count, and each caller decides what that means: the
// verify callback refuses, while the others treat it as nothing to do.
const ssl_info_t *section(int ssl_ind) {
  if (ssl_ind < 0 || _shmc.ssl == nullptr || _shmc.sysinfo == nullptr || ssl_ind >= _shmc.sysinfo->ssl_count)
    return nullptr;
  return &_shmc.ssl[ssl_ind];
}

// X509_NAME_oneline cuts a long name to fit size, terminator included, so out is a terminated
// string on either path.
void name_text(X509_NAME *name, char *out, int size, const char *unknown) {
  if (name == nullptr || X509_NAME_oneline(name, out, size) == nullptr) std::snprintf(out, static_cast<size_t>(size), "%s", unknown);
}

}  // namespace

// Only errors about an issuer that is not known or not trusted count as optional. An expired
// certificate, for example, falls to the default and stays an error even at level 3.
bool ssl_optional_verify_error(int code) {
  switch (code) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED: return true;
    default: return false;
  }
}

// The library calls this during chain verification with its own verdict in ok; returning 0 stops
// the verification. The verdict can be raised only by the level 3 exception, and the depth limit
// can still lower it afterwards.
int ovSSLVerifyClientCallback(int ok, X509_STORE_CTX *store) {
  SSL *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const ssl_info_t *si = ssl != nullptr ? section(ssl_ind_of_ctx(SSL_get_SSL_CTX(ssl))) : nullptr;
  if (si == nullptr) return 0;
  const int level = si->nVerifyClient;
  X509 *cert = X509_STORE_CTX_get_current_cert(store);
  const int err = X509_STORE_CTX_get_error(store);
  const int depth = X509_STORE_CTX_get_error_depth(store);
  const unsigned me = static_cast<unsigned>(my_nkivno);
  // The names are formatted only when the trace is on, as this runs for the certificates of every
  // verified chain.
  if (ovlog_level_enabled(OVLOG_TRACE)) {
    char subject[512], issuer[512];
    name_text(cert != nullptr ? X509_get_subject_name(cert) : nullptr, subject, sizeof subject, "-unknown-");
    name_text(cert != nullptr ? X509_get_issuer_name(cert) : nullptr, issuer, sizeof issuer, "-unknown");
    ovlog_trace("%x: ovSSLVerifyClientCallback: Certificate Verification: depth: %d, subject: %s, issuer: %s", me,
                depth, subject, issuer);
  }
  if (!ok && level == 3 && ssl_optional_verify_error(err)) {
    ovlog_trace("%x: ovSSLVerifyClientCallback: Certificate Verification: Verifiable Issuer is configured as "
                "optional, therefore we're accepting the certificate",
                me);
    // The stored error must be reset along with ok: ssl_check_client_cert later reads the verify
    // result and fails the connection on anything but X509_V_OK.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    ok = 1;
  }
  if (!ok)
    SSLLogError("ovSSLVerifyClientCallback: Certificate Verification: Error (%d): %s", err,
                X509_verify_cert_error_string(err));
  // Depth counts from 0 at the client's own certificate. With nVerifyDepth 1, the certificate and
  // its direct issuer pass, and one at depth 2 is refused. A value of 0 sets no limit here.
  if (si->nVerifyDepth > 0 && depth > si->nVerifyDepth) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00261] SSL. Certificate verification: Certificate chain is too long. Chain has %d certificates, but "
          "maximum number allowed is %d. ",
          depth, si->nVerifyDepth);
    ok = 0;
  }
  ovlog_trace("%x: ovSSLVerifyClientCallback: verify return: %d", me, ok);
  return ok;
}

// Returns 1 to go on and -1 to refuse. The verify result is kept in scp either way, and a subject
// stored here is what ssl_fake_basic_auth_line later turns into credentials.
int ssl_check_client_cert(SSL *ssl, int ssl_ind, ssl_csi_t *scp, wtask_s *task) {
  const ssl_info_t *si = section(ssl_ind);
  if (scp == nullptr || si == nullptr) return 1;
  const int r = static_cast<int>(SSL_get_verify_result(ssl));
  scp->nVerifyError = r;
  const char *failure = nullptr;
  if (r != X509_V_OK) {
    failure = "[ERR-05073] SSL. Client authenticatin failed.";
  } else if (si->nVerifyClient > 0) {
    // The get1 call hands over a reference, hence the X509_free below.
    if (X509 *peer = SSL_get1_peer_certificate(ssl)) {
      char subject[FAKE_AUTH_BUF];
      if (X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof subject) != nullptr) {
        const size_t n = std::strlen(subject) + 1;
        ssl_csi_set_text(scp->szClientX509, static_cast<char *>(OVMEM_ALLOC(n, "TLS client subject", OVMEM_SSL)));
        if (scp->szClientX509 != nullptr) std::memcpy(scp->szClientX509, subject, n);
      }
      X509_free(peer);
    }
    // The library also reports X509_V_OK when the client sent no certificate, so level 2 needs
    // this separate test. It also refuses when the subject could not be stored.
    if (si->nVerifyClient == 2 && scp->szClientX509 == nullptr) failure = "[ERR-05074] SSL. No acceptable peer certificates.";
  }
  if (failure == nullptr) return 1;
  char reason[160] = "";
  if (r != X509_V_OK) std::snprintf(reason, sizeof reason, " reason=%s", X509_verify_cert_error_string(r));
  if (task != nullptr)
    tls_fail_task_why(task, failure, reason);
  else
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "%s%s", failure, reason);
  return -1;
}

// Returns the length of the value, or -1 when it does not fit. For "/CN=a" the pair
// "/CN=a:password" has 14 bytes, which encode to 20 characters with one "="; trimmed to 19, the
// value is 25 long.
int fake_basic_auth_value(const char *subject, char *out, size_t outsize) {
  char plain[FAKE_AUTH_BUF];
  const int n = std::snprintf(plain, sizeof plain, "%s:%s", subject, FAKE_BASIC_AUTH_PASSWORD);
  // A truncated pair would name a different subject, so it is refused rather than encoded.
  if (n < 0 || n >= static_cast<int>(sizeof plain)) return -1;
  char encoded[FAKE_AUTH_BUF * 4 / 3 + 8];
  _base64_encode(encoded, plain, n);
  // No "=" padding: the value is what the convention's peers expect to see.
  size_t len = std::strlen(encoded);
  while (len > 0 && encoded[len - 1] == '=') encoded[--len] = '\0';
  const int m = std::snprintf(out, outsize, "Basic %s", encoded);
  if (m < 0 || static_cast<size_t>(m) >= outsize || m >= FAKE_AUTH_BUF) return -1;
  return m;
}

// Returns 1 with a terminated header line that has no line ending, else 0. After a 0, line may
// already hold the header name, so its content counts only on 1.
int ssl_fake_basic_auth_line(const cli_t *c, char *line, size_t size) {
  const ssl_info_t *si = section(c->ssl_ind);
  ovlog_trace("%x: ssl_fake_basic_auth: ssl_ind = %d, FakeBasicAuth = %d", static_cast<unsigned>(my_nkivno), c->ssl_ind,
              si != nullptr ? si->bFakeBasicAuth : 0);
  if (si == nullptr || si->bFakeBasicAuth != 1 || c->cli_sct == nullptr || c->cli_sct->szClientX509 == nullptr ||
      c->rhp == nullptr)
    return 0;
  if (get_http_dhdrin(c->rhp, "Authorization") != nullptr) return 0;
  constexpr char name[] = "Authorization: ";
  constexpr size_t name_len = sizeof name - 1;
  if (size <= name_len) return 0;
  std::memcpy(line, name, name_len);
  if (fake_basic_auth_value(c->cli_sct->szClientX509, line + name_len, size - name_len) < 0) {
    ovlog_trace("ssl_fake_basic_auth: the subject is too long for a header: %s", c->cli_sct->szClientX509);
    return 0;
  }
  return 1;
}

// Returns 1 also when there is nothing to add; -1 means the request packet was lost on the way.
int ssl_put_request_vars(cli_t *c) {
  const ssl_info_t *si = section(c->ssl_ind);
  if (si == nullptr || (c->clitype & CLITYPE_TLS) == 0 || c->cli_sct == nullptr || c->rhp == nullptr) return 1;
  if ((c->svrtype & TLS_VAR_SERVER_TYPES) == 0) return 1;
  const ssl_csi_t *scp = c->cli_sct;
  auto put = [c](int slot, const char *text) {
    if (text != nullptr) put_kivp_ssl_env_vars(c, slot, text, static_cast<int>(std::strlen(text)));
  };
  if ((si->options & SSL_OPT_STDENVVARS) != 0) {
    put(KIVP_SSL_ENV_SESSION_ID, scp->ssl_session_id);
    put(KIVP_SSL_ENV_CIPHER, scp->ssl_cipher);
    // The key size travels as a number, not as a string offset.
    if (scp->ssl_cipher_usekeysize != 0)
      reinterpret_cast<http_hdr *>(c->rhp + 1)->ssl_env_vars[KIVP_SSL_ENV_KEYSIZE] = scp->ssl_cipher_usekeysize;
  }
  if ((si->options & SSL_OPT_EXPORTCERTDATA) != 0) put(KIVP_SSL_ENV_CLIENT_CERT, scp->ssl_client_cert);
  // rhp was checked on entry, so a null here comes from the put calls, which get the connection
  // and can change its packet.
  return c->rhp != nullptr ? 1 : -1;
}
