// The record buffers of server connections. A connection's context gives them back as soon as
// they are empty, which suits an idle connection (it holds none) but costs a busy one the making
// of both buffers (33 KB) for every request. So a connection that reads or writes keeps them
// (tls_buffers_keep), and a one-second sweep gives them back once it has moved no byte through
// the library for a whole sweep interval: about a second idle, the context's rule again.
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <new>
#include <vector>

#include "kiv.h"
#include "kiv_tls.h"

namespace {

// A connection that keeps its buffers: its record (the table's records never move), the object
// it kept them for (the record may have closed and taken another since), and the bytes the
// object had moved at the last sweep.
struct kept_s {
  cli_t *c;
  SSL *ssl;
  uint64_t moved;
};
std::vector<kept_s> kept;

constexpr uint64_t MOVED_UNKNOWN = UINT64_MAX;

// Bytes the object has read and written through its socket side so far.
uint64_t moved_of(SSL *ssl) {
  BIO *r = SSL_get_rbio(ssl);
  BIO *w = SSL_get_wbio(ssl);
  return (r != nullptr ? BIO_number_read(r) : 0) + (w != nullptr ? BIO_number_written(w) : 0);
}

}  // namespace

void tls_server_buffers(SSL_CTX *ctx) { SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS); }

void tls_buffers_keep_slow(cli_t *c, SSL *ssl) {
  try {
    kept.push_back({c, ssl, MOVED_UNKNOWN});
  } catch (const std::bad_alloc &) {
    return;  // the buffers keep the context's rule
  }
  SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
}

void tls_buffers_sweep(time_t) {
  size_t left = 0;
  for (const kept_s &k : kept) {
    // The record closed (its object freed) or took another object, which has an entry of its own.
    if (k.c->ssl != k.ssl) continue;
    // A worker holds the object (a handshake step): it is left alone until the next sweep.
    if (k.c->processing_on_worker > 0) {
      kept[left++] = {k.c, k.ssl, MOVED_UNKNOWN};
      continue;
    }
    // Given back already: an entry of an earlier object at the same address.
    if ((SSL_get_mode(k.ssl) & SSL_MODE_RELEASE_BUFFERS) != 0) continue;
    const uint64_t moved = moved_of(k.ssl);
    if (moved != k.moved) {
      kept[left++] = {k.c, k.ssl, moved};
      continue;
    }
    // Idle a whole interval. Buffers still holding part of a record stay until they empty.
    SSL_set_mode(k.ssl, SSL_MODE_RELEASE_BUFFERS);
    SSL_free_buffers(k.ssl);
  }
  kept.resize(left);
}

bool tls_buffers_sweep_wanted() { return _shmc.sysinfo != nullptr && _shmc.sysinfo->ssl_count > 0; }

size_t tls_buffers_kept() { return kept.size(); }
