// Digest nonces sealed with HMAC-SHA-256 under the node's secret.

#include "ovnonce.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ovlog.h"
#include "ovshm.h"

namespace {

constexpr int TIME_HEX = 16;
constexpr int SALT_BYTES = 8;
constexpr int MAC_BYTES = 16;  // HMAC-SHA-256 cut to 128 bits
// Processes read cached clocks that may lag each other by a second or two.
constexpr time_t CLOCK_SKEW = 2;

void to_hex(const unsigned char *in, int n, char *out) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < n; ++i) {
    out[2 * i] = digits[in[i] >> 4];
    out[2 * i + 1] = digits[in[i] & 15];
  }
  out[2 * n] = '\0';
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool from_hex(const char *in, int n, unsigned char *out) {
  for (int i = 0; i < n; ++i) {
    int hi = hexval(in[2 * i]), lo = hexval(in[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

// MAC of a labelled message; the label keeps nonce and opaque values from standing in for each
// other.
bool seal(const ov_node_secret_t *secret, const char *label, const unsigned char *data, size_t len,
          unsigned char mac[32]) {
  unsigned char msg[64];
  size_t llen = std::strlen(label);
  if (llen + 1 + len > sizeof msg) return false;
  std::memcpy(msg, label, llen + 1);
  if (len > 0) std::memcpy(msg + llen + 1, data, len);
  unsigned int maclen = 0;
  return HMAC(EVP_sha256(), secret->key, OV_NODE_SECRET_KEYLEN, msg, llen + 1 + len, mac, &maclen) != nullptr &&
         maclen == 32;
}

// The nonce's signed part: the issue time (8 bytes, big-endian) and the salt.
void nonce_data(uint64_t issued, const unsigned char *salt, unsigned char out[8 + SALT_BYTES]) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(issued >> (56 - 8 * i));
  std::memcpy(out + 8, salt, SALT_BYTES);
}

}  // namespace

int ov_nonce_make(const ov_node_secret_t *secret, time_t now, char *out) {
  if (!ov_node_secret_ok(secret) || out == nullptr) return -1;
  unsigned char salt[SALT_BYTES];
  if (RAND_bytes(salt, SALT_BYTES) != 1) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00602] No random bytes for the node secret.");
    return -1;
  }
  unsigned char data[8 + SALT_BYTES], mac[32];
  nonce_data(static_cast<uint64_t>(now), salt, data);
  if (!seal(secret, "nonce", data, sizeof data, mac)) return -1;
  to_hex(data, 8, out);
  to_hex(salt, SALT_BYTES, out + TIME_HEX);
  to_hex(mac, MAC_BYTES, out + TIME_HEX + 2 * SALT_BYTES);
  return 1;
}

int ov_nonce_check(const ov_node_secret_t *secret, const char *nonce, time_t now, int max_age) {
  if (!ov_node_secret_ok(secret) || nonce == nullptr || std::strlen(nonce) != OV_NONCE_LEN || max_age < 0) return -1;
  unsigned char data[8 + SALT_BYTES], mac[MAC_BYTES], expect[32];
  if (!from_hex(nonce, 8 + SALT_BYTES, data) || !from_hex(nonce + TIME_HEX + 2 * SALT_BYTES, MAC_BYTES, mac))
    return -1;
  if (!seal(secret, "nonce", data, sizeof data, expect) || CRYPTO_memcmp(expect, mac, MAC_BYTES) != 0) return -1;
  uint64_t issued = 0;
  for (int i = 0; i < 8; ++i) issued = issued << 8 | data[i];
  const auto t = static_cast<int64_t>(issued);
  if (t > static_cast<int64_t>(now) + CLOCK_SKEW) return -1;
  if (static_cast<int64_t>(now) - t > max_age) return -1;
  return 1;
}

namespace {

// This process's own table, for a process without the node's segments (tools, tests).
ov_nonce_table_t own_table;
std::once_flag own_once;

// The node's table once it is attached and made, else this process's own.
ov_nonce_table_t *count_table() {
  if (_shms_nonce != nullptr && _shms_nonce->ready == 1) return _shms_nonce;
  std::call_once(own_once, [] { ov_nonce_table_init(&own_table); });
  return own_table.ready == 1 ? &own_table : nullptr;
}

// Holds a table's lock; a holder that died mid-update left rows that are at worst a count short,
// which is no reason to refuse every Digest request from then on.
class table_hold {
 public:
  explicit table_hold(ov_nonce_table_t *t) : t_(t) {
    const int r = pthread_mutex_lock(&t->lock);
    if (r == EOWNERDEAD) pthread_mutex_consistent(&t->lock);
    held_ = r == 0 || r == EOWNERDEAD;
  }
  ~table_hold() {
    if (held_) pthread_mutex_unlock(&t_->lock);
  }
  table_hold(const table_hold &) = delete;
  table_hold &operator=(const table_hold &) = delete;
  bool held() const { return held_; }

 private:
  ov_nonce_table_t *t_;
  bool held_ = false;
};

bool parse_count(const char *nc, uint32_t *out) {
  if (nc == nullptr || *nc == '\0') {
    *out = 1;
    return true;
  }
  if (std::strlen(nc) != 8) return false;
  uint32_t v = 0;
  for (int i = 0; i < 8; ++i) {
    const char c = static_cast<char>(nc[i] | 0x20);  // hex digits in either case
    const int d = hexval(c);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *out = v;
  return v > 0;
}

bool issue_time(const char *nonce, uint64_t *out) {
  unsigned char data[8];
  if (nonce == nullptr || std::strlen(nonce) != OV_NONCE_LEN || !from_hex(nonce, 8, data)) return false;
  uint64_t t = 0;
  for (unsigned char b : data) t = t << 8 | b;
  *out = t;
  return true;
}

}  // namespace

int ov_nonce_count_take(const char *nonce, const char *nc, time_t now) {
  uint32_t count = 0;
  uint64_t issued = 0;
  if (!parse_count(nc, &count) || !issue_time(nonce, &issued)) return -1;
  ov_nonce_table_t *t = count_table();
  if (t == nullptr) return -1;
  const table_hold hold(t);
  if (!hold.held()) return -1;
  ov_nonce_row_t *row = nullptr, *free_row = nullptr, *oldest = nullptr;
  for (ov_nonce_row_t &r : t->rows) {
    if (r.nonce[0] != '\0' && static_cast<int64_t>(now) - static_cast<int64_t>(r.issued) > OV_NONCE_LIFETIME)
      r.nonce[0] = '\0';  // past its lifetime: ov_nonce_check refuses it anyway
    if (r.nonce[0] == '\0') {
      if (free_row == nullptr) free_row = &r;
      continue;
    }
    if (std::strncmp(r.nonce, nonce, OV_NONCE_LEN + 1) == 0) row = &r;
    if (oldest == nullptr || r.issued < oldest->issued) oldest = &r;
  }
  if (row != nullptr) {
    if (count <= row->count) return -1;
    row->count = count;
    return 1;
  }
  if (t->any_forgotten != 0 && issued <= t->forgotten_until) return -1;
  if (free_row == nullptr) {
    t->forgotten_until = oldest->issued;
    t->any_forgotten = 1;
    free_row = oldest;
  }
  std::memcpy(free_row->nonce, nonce, OV_NONCE_LEN + 1);
  free_row->issued = issued;
  free_row->count = count;
  return 1;
}

void ov_nonce_count_reset() {
  ov_nonce_table_t *t = count_table();
  if (t == nullptr) return;
  const table_hold hold(t);
  for (ov_nonce_row_t &r : t->rows) r = ov_nonce_row_t{};
  t->forgotten_until = 0;
  t->any_forgotten = 0;
}

int ov_nonce_opaque(const ov_node_secret_t *secret, char *out) {
  unsigned char mac[32];
  if (!ov_node_secret_ok(secret) || out == nullptr || !seal(secret, "opaque", nullptr, 0, mac)) return -1;
  to_hex(mac, OV_OPAQUE_LEN / 2, out);
  return 1;
}
