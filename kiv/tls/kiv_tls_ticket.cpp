// Session tickets sealed with keys that every handler of the node derives alike from the node's
// secret: a client resumes its session whichever handler the listener gives its next connection
// to, and after a handler was restarted. The keys change every kTicketPeriod; a ticket sealed
// with the previous keys still opens and is renewed, so no ticket opens for longer than two
// periods. Without the node's secret each process derives from a secret of its own.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "kiv_tls.h"
#include "ovnode_secret.h"

namespace {

constexpr time_t kTicketPeriod = 12 * 3600;

struct ticket_keys {
  unsigned char name[16];  // tells the keys of a period apart in the ticket
  unsigned char aes[32];
  unsigned char mac[32];
};

// One labelled HMAC-SHA256 of the secret per part, so that no part reveals another.
bool derive_part(const ov_node_secret_t *s, const char *label, long long period, unsigned char *out, size_t n) {
  char msg[64];
  const int len = std::snprintf(msg, sizeof msg, "session ticket %s %lld", label, period);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  if (HMAC(EVP_sha256(), s->key, OV_NODE_SECRET_KEYLEN, reinterpret_cast<const unsigned char *>(msg),
           static_cast<size_t>(len), md, &mdlen) == nullptr ||
      mdlen < n)
    return false;
  std::memcpy(out, md, n);
  OPENSSL_cleanse(md, sizeof md);
  return true;
}

bool derive_now(const ov_node_secret_t *s, long long period, ticket_keys *k) {
  return derive_part(s, "name", period, k->name, sizeof k->name) && derive_part(s, "aes", period, k->aes, sizeof k->aes) &&
         derive_part(s, "mac", period, k->mac, sizeof k->mac);
}

// The keys of the current and the previous period, derived once by each thread that runs
// handshakes: a handshake seals two tickets, and three HMACs for each cost as much as the
// sealing. A row is kept for the secret it came from, so that a new secret derives anew.
struct cached_keys {
  long long period = -1;
  unsigned char secret[OV_NODE_SECRET_KEYLEN] = {};
  ticket_keys keys{};
};

bool derive(long long period, ticket_keys *k) {
  const ov_node_secret_t *s = ov_node_secret();
  if (s == nullptr || !ov_node_secret_ok(s)) return false;
  thread_local cached_keys rows[2];
  cached_keys &row = rows[period & 1];
  if (row.period != period || CRYPTO_memcmp(row.secret, s->key, sizeof row.secret) != 0) {
    row.period = -1;
    if (!derive_now(s, period, &row.keys)) return false;
    std::memcpy(row.secret, s->key, sizeof row.secret);
    row.period = period;
  }
  *k = row.keys;
  return true;
}

// The ticket cipher, looked up once: the library's built-in cipher handles are looked up again
// by name on every use, and a handshake seals or opens up to three tickets.
const EVP_CIPHER *ticket_cipher() {
  static EVP_CIPHER *const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return fetched != nullptr ? fetched : EVP_aes_256_cbc();
}

// The library's ticket callback: 1 sealed or opened, 2 opened and to be renewed (sealed with the
// previous keys, or a TLS 1.3 ticket), 0 a ticket of unknown keys (a full handshake follows), -1
// failure.
int ticket_cb(SSL *ssl, unsigned char key_name[16], unsigned char *iv, EVP_CIPHER_CTX *cctx, EVP_MAC_CTX *hctx,
              int enc) {
  const long long now = static_cast<long long>(time(nullptr) / kTicketPeriod);
  ticket_keys k;
  int result = 1;
  if (enc) {
    if (!derive(now, &k) || RAND_bytes(iv, EVP_CIPHER_get_iv_length(ticket_cipher())) != 1) return -1;
    std::memcpy(key_name, k.name, sizeof k.name);
    if (EVP_EncryptInit_ex(cctx, ticket_cipher(), nullptr, k.aes, iv) != 1) result = -1;
  } else {
    if (!derive(now, &k)) return 0;
    if (std::memcmp(key_name, k.name, sizeof k.name) != 0) {
      if (!derive(now - 1, &k) || std::memcmp(key_name, k.name, sizeof k.name) != 0) {
        OPENSSL_cleanse(&k, sizeof k);
        return 0;
      }
      result = 2;
    }
    // A TLS 1.3 client uses each ticket once (the library's client drops it after the
    // handshake): a resumption that seals no new ticket leaves the client none, and its next
    // connection is a full handshake. Every TLS 1.3 ticket opened is renewed.
    if (SSL_version(ssl) == TLS1_3_VERSION) result = 2;
    if (EVP_DecryptInit_ex(cctx, ticket_cipher(), nullptr, k.aes, iv) != 1) result = -1;
  }
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, k.mac, sizeof k.mac),
                         OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  if (result > 0 && EVP_MAC_CTX_set_params(hctx, params) != 1) result = -1;
  OPENSSL_cleanse(&k, sizeof k);
  return result;
}

}  // namespace

void ssl_install_ticket_keys(SSL_CTX *ctx) {
  SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, ticket_cb);
  // One TLS 1.3 ticket a handshake, not the library's two: every ticket opened is renewed (above),
  // so a client that resumes connection after connection always holds one, and the second cost
  // each full handshake a session copy, its key derivation, its sealing, its record and a write
  // of its own, paid again by every client that never resumes.
  SSL_CTX_set_num_tickets(ctx, 1);
}
