// Callbacks inside a server handshake: the client hello's server name may move the connection to
// the SSL section of the virtual host it names (on the same listening socket), and ALPN may
// select HTTP/2. They find their client through the mapping table only.
#include <cstring>
#include <strings.h>

#include "kiv.h"
#include "kiv_core_transport.h"
#include "kiv_tls.h"
#include "ovconfig.h"
#include "ovescape.h"
#include "ovlog.h"

namespace {

constexpr size_t SNI_NAME_SIZE = 8196;
// Our protocols in the order we prefer them, as ALPN lists them.
constexpr unsigned char ALPN_H2_H1[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
constexpr unsigned char ALPN_H1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// The server name of the client's hello, kept on the connection: a handshake that fails before
// the library records the name (an old version is refused first) still names it in its log line.
int hello_name_index = -1;
void free_hello_name(void *, void *name, CRYPTO_EX_DATA *, int, long, void *) { OPENSSL_free(name); }

void keep_hello_name(SSL *ssl, const char *name) {
  if (hello_name_index < 0) return;
  // A second hello (after a retry request) replaces the first one's name.
  OPENSSL_free(SSL_get_ex_data(ssl, hello_name_index));
  SSL_set_ex_data(ssl, hello_name_index, OPENSSL_strdup(name));
}

cli_t *client_of(const SSL *ssl) {
  const int clii = get_ssl_mapping_table(ssl);
  return clii >= 0 && clii < cli_size ? &cli[clii] : nullptr;
}

bool listens_on_client(const vhost_info_t &v, const cli_t *c) {
  for (int i = 0; i < 100 && v.listen[i].port > 0; i++)
    if (v.listen[i].port == c->local_sa->port && (v.listen[i].family == 0 || ov_sockaddr_equal(&v.listen[i], c->local_sa)))
      return true;
  return false;
}

// The SSL index of the first TLS virtual host on the client's socket that the name designates
// and that has a section; -1 when none.
int vhost_ssl_for(const cli_t *c, const char *name) {
  const node_info_t *n = _shmc.node;
  for (int v = 0; n != nullptr && v < n->vhost_count; v++) {
    const vhost_info_t &vh = _shmc.vhost[v];
    if (vh.sslflag != 1 || !matches_aliases(v, name) || !listens_on_client(vh, c)) continue;
    if (vh.ssl_ind == -1) continue;
    return vh.ssl_ind;
  }
  return -1;
}

void switch_protocol(SSL *ssl, SSL_CTX *ctx) {
  SSL_clear_options(ssl, SSL_get_options(ssl));
  SSL_set_options(ssl, SSL_CTX_get_options(ctx));
}

// Moves the connection to section n: its certificates, options, client verification and session
// context.
void switch_context(SSL *ssl, cli_t *c, int n) {
  SSL_CTX *ctx = ssl_ctx_of(n);
  if (ctx == nullptr) return;
  SSL_set_SSL_CTX(ssl, ctx);
  switch_protocol(ssl, ctx);
  c->ssl_ind = n;
  SSL_set_verify(ssl, VerifyFlags(_shmc.ssl[n].nVerifyClient), SSL_CTX_get_verify_callback(ctx));
  unsigned char sid[8] = {'o', 'v', 's', 'i'};
  std::memcpy(sid + 4, &n, 4);
  SSL_set_session_id_context(ssl, sid, sizeof sid);
}

int ssl_callback_client_hello(SSL *ssl, int *, void *) {
  const unsigned char *ext = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &ext, &len) != 1) return SSL_CLIENT_HELLO_SUCCESS;
  char name[SNI_NAME_SIZE];
  if (ssl_parse_sni(ext, len, name, sizeof name) != 1) return SSL_CLIENT_HELLO_ERROR;
  keep_hello_name(ssl, name);
  cli_t *c = client_of(ssl);
  if (c == nullptr || c->ssl_ind < 0) return SSL_CLIENT_HELLO_SUCCESS;
  const int n = vhost_ssl_for(c, name);
  if (n >= 0 && n != c->ssl_ind) {
    ovlog_trace("ssl_callback_client_hello: Switching server context. ssl=%p, ssl_ind:%d->%d", static_cast<void *>(ssl),
                c->ssl_ind, n);
    switch_context(ssl, c, n);
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  ovlog_trace("ssl_callback_client_hello: No switching server context. ssl=%p, ssl_ind:%d", static_cast<void *>(ssl),
              c->ssl_ind);
  return SSL_CLIENT_HELLO_SUCCESS;
}

int ssl_servername_cb(SSL *ssl, int *, void *) {
  const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  cli_t *c = client_of(ssl);
  if (c == nullptr || c->ssl_ind < 0) return SSL_TLSEXT_ERR_OK;
  // Without the listener's demand for a name check the name is not acknowledged.
  if (c->tls_sni_check != 1) return SSL_TLSEXT_ERR_NOACK;
  ovlog_trace("ssl_servername_cb: clip=%p, ssl=%p, s=%p, SSL_get_servername(fromClientHello)=%s", static_cast<void *>(c),
              static_cast<void *>(ssl), static_cast<const void *>(name), name != nullptr ? name : "(null)");
  const node_info_t *node = _shmc.node;
  if (node->vhost_count <= 0) {
    if (name == nullptr || strcasecmp(name, node->hostname) == 0) return SSL_TLSEXT_ERR_OK;
    return SSL_TLSEXT_ERR_NOACK;
  }
  if (name == nullptr) return SSL_TLSEXT_ERR_OK;
  const int n = vhost_ssl_for(c, name);
  if (n >= 0 && n != c->ssl_ind) {
    ovlog_trace("ssl_servername_cb: Switching server context. ssl=%p, ssl_ind:%d->%d", static_cast<void *>(ssl), c->ssl_ind,
                n);
    switch_context(ssl, c, n);
    return SSL_TLSEXT_ERR_OK;
  }
  ovlog_trace("ssl_servername_cb: No switching server context. ssl=%p, ssl_ind:%d", static_cast<void *>(ssl), c->ssl_ind);
  return SSL_TLSEXT_ERR_NOACK;
}

// HTTP/2 when the node speaks it and the client offers it, else HTTP/1.1 when the client offers
// that: a client that names only protocols we do not speak gets no answer.
int ssl_alpn_cb(SSL *ssl, const unsigned char **out, unsigned char *outlen, const unsigned char *in, unsigned int inlen,
                void *) {
  cli_t *c = client_of(ssl);
  const bool h2 = _shmc.node != nullptr && _shmc.node->http2flag && c != nullptr && c->ssl_ind >= 0;
  const unsigned char *ours = h2 ? ALPN_H2_H1 : ALPN_H1;
  const unsigned int ours_len = h2 ? sizeof ALPN_H2_H1 : sizeof ALPN_H1;
  unsigned char *sel = nullptr;
  unsigned char sel_len = 0;
  const bool agreed =
      in != nullptr && inlen > 0 && SSL_select_next_proto(&sel, &sel_len, ours, ours_len, in, inlen) == OPENSSL_NPN_NEGOTIATED;
  if (!agreed || sel_len != 2 || std::memcmp(sel, "h2", 2) != 0) {
    ovlog_trace("ssl_alpn_cb: ALPN for HTTP/2 is not set. clip=%p, alpn=\"%.*s\"(%d)", static_cast<void *>(c),
                static_cast<int>(inlen), reinterpret_cast<const char *>(in != nullptr ? in : ours),
                static_cast<int>(inlen));
    if (!agreed) return SSL_TLSEXT_ERR_NOACK;
    *out = sel;
    *outlen = sel_len;
    return SSL_TLSEXT_ERR_OK;
  }
  ovlog_trace("ssl_alpn_cb: ALPN for HTTP/2 is set. clip=%p, fd=%d.", static_cast<void *>(c), c->fd);
  // The connection's replies are HTTP/2's frames from now on, before its HTTP/2 state is made.
  kiv_cli_set_transport(c, kiv_transport_kind::frames);
  kiv_cli_reset_reader(c);
  *out = sel;
  *outlen = sel_len;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

int ssl_parse_sni(const unsigned char *ext, size_t extlen, char *out, size_t outsize) {
  if (ext == nullptr || extlen <= 2) return 0;
  const size_t list = (static_cast<size_t>(ext[0]) << 8) | ext[1];
  if (list != extlen - 2 || list <= 3) return 0;
  if (ext[2] != TLSEXT_NAMETYPE_host_name) return 0;
  const size_t len = (static_cast<size_t>(ext[3]) << 8) | ext[4];
  if (len != list - 3) return 0;
  // A name the buffer cannot hold whole, or with a NUL inside, designates no host reliably.
  if (len + 1 > outsize || std::memchr(ext + 5, '\0', len) != nullptr) return 0;
  std::memcpy(out, ext + 5, len);
  out[len] = '\0';
  return 1;
}

int matches_aliases(int vhosti, const char *hostname) {
  const vhost_info_t &v = _shmc.vhost[vhosti];
  if (strcasecmp(hostname, v.hostname) == 0) return 1;
  const char *end = v.hostalias + sizeof v.hostalias;
  for (const char *p = v.hostalias; p < end && *p != '\0'; p += std::strlen(p) + 1)
    if (strcasecmp_match(hostname, p) == 0) return 1;
  return 0;
}

const char *ssl_hello_name(const SSL *ssl) {
  const char *kept = hello_name_index >= 0 ? static_cast<const char *>(SSL_get_ex_data(ssl, hello_name_index)) : nullptr;
  return kept != nullptr ? kept : SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
}

void ssl_install_callbacks(SSL_CTX *ctx) {
  // The slot is taken once, at start-up, before any handshake runs on another thread.
  if (hello_name_index < 0) hello_name_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_hello_name);
  SSL_CTX_set_client_hello_cb(ctx, ssl_callback_client_hello, nullptr);
  SSL_CTX_set_tlsext_servername_callback(ctx, ssl_servername_cb);
  SSL_CTX_set_alpn_select_cb(ctx, ssl_alpn_cb, nullptr);
}
