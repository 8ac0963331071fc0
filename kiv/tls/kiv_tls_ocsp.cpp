// OCSP stapling: during the handshake of a client that asks for certificate status, the server
// certificate's responder is asked and its answer is sent along as it came. There is no cache:
// every such handshake asks again. All messages are trace lines.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/http.h>
#include <openssl/ocsp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <sys/select.h>

#include "kiv_tls.h"
#include "ovlog.h"

namespace {

// Builds an OCSP request for the handshake's own certificate, sends it over HTTP or HTTPS and
// hands the DER answer to the TLS library. cert_status_cb drives this: it takes the responder's
// URL from the certificate, finds the issuer in the context's store, and passes the request to
// process_responder, which runs the exchange on a non-blocking BIO and sleeps in wait_fd between
// steps. The handshake stands still meanwhile. Nothing is shared between calls; each function
// frees what it made under its done label.
constexpr int RESPONDER_TIMEOUT = 10;

// Waits until fd is ready to read (or to write), at most timeout seconds. >0 ready, 0 time-out.
int wait_fd(int fd, bool for_read, int timeout) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  // Every call starts a fresh limit, so timeout bounds one wait and not the whole exchange.
  timeval tv = {timeout, 0};
  return select(fd + 1, for_read ? &set : nullptr, for_read ? nullptr : &set, nullptr, &tv);
}

}  // namespace

// Returns a response the caller must free, or null on any failure. The request stays the caller's.
// A timeout of -1 leaves the BIO blocking and skips every wait.
OCSP_RESPONSE *process_responder(OCSP_REQUEST *req, const char *host, const char *path, const char *port, int use_ssl,
                                 int timeout) {
  BIO *cbio = BIO_new_connect(host);
  if (cbio == nullptr) {
    ovlog_trace("Error creating connect BIO");
    return nullptr;
  }
  if (port != nullptr) BIO_set_conn_port(cbio, port);
  SSL_CTX *ctx = nullptr;
  if (use_ssl == 1) {
    ctx = SSL_CTX_new(TLS_client_method());
    BIO *sbio = ctx != nullptr ? BIO_new_ssl(ctx, 1) : nullptr;
    if (sbio == nullptr) {
      ovlog_trace("Error creating SSL context");
      SSL_CTX_free(ctx);
      BIO_free_all(cbio);
      return nullptr;
    }
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    // TLS now sits on top of the connect BIO, so freeing cbio frees both; ctx is still released
    // separately.
    cbio = BIO_push(sbio, cbio);
  }
  OCSP_RESPONSE *resp = nullptr;
  OSSL_HTTP_REQ_CTX *rctx = nullptr;
  int fd = -1;
  int rv;
  if (timeout != -1) BIO_set_nbio(cbio, 1);
  rv = static_cast<int>(BIO_do_connect(cbio));
  // On a non-blocking BIO a result of 0 or less with the retry flag set means the connection is
  // still under way, not failed.
  if (rv <= 0 && (timeout == -1 || !BIO_should_retry(cbio))) {
    ovlog_trace("Error connecting BIO");
    goto done;
  }
  if (BIO_get_fd(cbio, &fd) < 0) {
    ovlog_trace("Can't get connection fd");
    goto done;
  }
  if (timeout != -1 && rv <= 0 && wait_fd(fd, false, timeout) <= 0) {
    ovlog_trace("Timeout on connect");
    goto done;
  }
  rctx = OSSL_HTTP_REQ_CTX_new(cbio, cbio, 0);
  // A POST with the path alone in its request line; the answer must be ASN.1, and the library gets
  // no time limit of its own because the loop below waits itself.
  if (rctx == nullptr || OSSL_HTTP_REQ_CTX_set_request_line(rctx, 1, nullptr, nullptr, path) != 1 ||
      OSSL_HTTP_REQ_CTX_add1_header(rctx, "Host", host) != 1 ||
      OSSL_HTTP_REQ_CTX_set_expected(rctx, nullptr, 1, 0, 0) != 1 ||
      OSSL_HTTP_REQ_CTX_set1_req(rctx, "application/ocsp-request", ASN1_ITEM_rptr(OCSP_REQUEST),
                                 reinterpret_cast<const ASN1_VALUE *>(req)) != 1)
    goto done;
  for (;;) {
    rv = OSSL_HTTP_REQ_CTX_nbio_d2i(rctx, reinterpret_cast<ASN1_VALUE **>(&resp), ASN1_ITEM_rptr(OCSP_RESPONSE));
    if (rv != -1 || timeout == -1) break;
    // TLS may need to read in order to write and the reverse, so the BIO is asked which direction
    // it is blocked on.
    const bool rd = BIO_should_read(cbio) != 0;
    if (!rd && BIO_should_write(cbio) == 0) {
      ovlog_trace("Unexpected retry condition");
      break;
    }
    const int w = wait_fd(fd, rd, timeout);
    if (w == 0) {
      ovlog_trace("Timeout on request");
      break;
    }
    if (w < 0) {
      ovlog_trace("Select error");
      break;
    }
  }
  // Leaving the loop on a time-out keeps rv at -1, so only a completely decoded response gets out.
  if (rv != 1 && resp != nullptr) {
    OCSP_RESPONSE_free(resp);
    resp = nullptr;
  }
done:
  OSSL_HTTP_REQ_CTX_free(rctx);
  if (resp == nullptr) ovlog_trace("Error querying OCSP responder");
  BIO_free_all(cbio);
  SSL_CTX_free(ctx);
  // Errors left in this thread's queue could be taken for errors of the client's handshake that
  // continues after this.
  ERR_clear_error();
  return resp;
}

// NOACK lets the handshake go on without a stapled answer, while ALERT_FATAL ends it.
int cert_status_cb(SSL *ssl, void *) {
  ovlog_trace("cert_status: callback called");
  X509 *cert = SSL_get_certificate(ssl);
  STACK_OF(OPENSSL_STRING) *aia = cert != nullptr ? X509_get1_ocsp(cert) : nullptr;
  if (aia == nullptr || sk_OPENSSL_STRING_num(aia) == 0) {
    ovlog_trace("cert_status: no AIA and no default responder URL");
    X509_email_free(aia);
    return SSL_TLSEXT_ERR_NOACK;
  }
  char *host = nullptr, *port = nullptr, *path = nullptr;
  int use_ssl = 0;
  X509_STORE_CTX *inctx = nullptr;
  X509_OBJECT *obj = nullptr;
  OCSP_CERTID *id = nullptr;
  OCSP_REQUEST *req = nullptr;
  OCSP_RESPONSE *resp = nullptr;
  // Exits that don't set ret, such as an unparsable URL or a failed allocation, end the handshake;
  // a missing issuer or a failed query sets NOACK first.
  int ret = SSL_TLSEXT_ERR_ALERT_FATAL;
  STACK_OF(X509_EXTENSION) *exts = nullptr;
  unsigned char *der = nullptr;
  int derlen = 0;
  if (OSSL_HTTP_parse_url(sk_OPENSSL_STRING_value(aia, 0), &use_ssl, nullptr, &host, &port, nullptr, &path, nullptr,
                          nullptr) != 1) {
    ovlog_trace("cert_status: can't parse AIA URL");
    goto done;
  }
  inctx = X509_STORE_CTX_new();
  if (inctx == nullptr || X509_STORE_CTX_init(inctx, SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl)), nullptr, nullptr) != 1)
    goto done;
  obj = X509_STORE_CTX_get_obj_by_subject(inctx, X509_LU_X509, X509_get_issuer_name(cert));
  if (obj == nullptr) {
    ovlog_trace("cert_status: Can't retrieve issuer certificate");
    ret = SSL_TLSEXT_ERR_NOACK;
    goto done;
  }
  // The ID needs the issuer's name and key as well as the certificate's serial number, hence the
  // lookup above.
  id = OCSP_cert_to_id(nullptr, cert, X509_OBJECT_get0_X509(obj));
  req = id != nullptr ? OCSP_REQUEST_new() : nullptr;
  if (req == nullptr || OCSP_request_add0_id(req, id) == nullptr) goto done;
  id = nullptr;  // the request owns it now
  // The client's status request extensions (a nonce, for example) go along.
  SSL_get_tlsext_status_exts(ssl, &exts);
  // A null stack counts as -1, so without extensions the loop does not run. The request takes
  // copies; exts stays with ssl.
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); i++)
    if (OCSP_REQUEST_add_ext(req, sk_X509_EXTENSION_value(exts, i), -1) != 1) goto done;
  resp = process_responder(req, host, path, port, use_ssl, RESPONDER_TIMEOUT);
  if (resp == nullptr) {
    ovlog_trace("cert_status: error querying responder");
    ret = SSL_TLSEXT_ERR_NOACK;
    goto done;
  }
  // With der null the encoder allocates the buffer itself.
  derlen = i2d_OCSP_RESPONSE(resp, &der);
  if (derlen <= 0) goto done;
  // The library owns the DER copy from here on.
  SSL_set_tlsext_status_ocsp_resp(ssl, der, derlen);
  ret = SSL_TLSEXT_ERR_OK;
done:
  OPENSSL_free(host);
  OPENSSL_free(port);
  OPENSSL_free(path);
  X509_email_free(aia);
  OCSP_CERTID_free(id);
  OCSP_REQUEST_free(req);
  X509_OBJECT_free(obj);
  X509_STORE_CTX_free(inctx);
  OCSP_RESPONSE_free(resp);
  return ret;
}
