#pragma once
// Digest nonces that any process of a node can verify: the issue time and a random salt, sealed
// with HMAC-SHA-256 under a secret that only the node's processes can read. The secret lives in
// its own System V segment (key ShmKey + 4, mode 0600), made with random bytes by whoever creates
// the node's segments, attached read-only by the other processes and removed with the rest.
// The secret is never logged, printed or written to a file.

#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include "ovnode_secret.h"
#include "ovnonce_table.h"

enum {
  OV_NONCE_LEN = 64,  // 16 hex issue time, 16 hex salt, 32 hex MAC
  OV_OPAQUE_LEN = 32,
  // Seconds a nonce stays good for a check after it was issued: long enough for a user to type a
  // password at the browser's prompt, short enough that captured credentials soon go stale. A
  // client that presents an older one gets a fresh challenge.
  OV_NONCE_LIFETIME = 300,
  // Nonces whose counts the node remembers. When it is full the oldest nonce goes, and every
  // nonce issued no later than that one is refused from then on (the client gets a new challenge).
  OV_NONCE_SEEN_MAX = 1024,
};
static_assert(static_cast<int>(OV_NONCE_LEN) == OV_NONCE_TABLE_NONCE && static_cast<int>(OV_NONCE_SEEN_MAX) == OV_NONCE_TABLE_ROWS);

// Writes a nonce issued at now (OV_NONCE_LEN characters and a NUL) into out. 1, or -1.
int ov_nonce_make(const ov_node_secret_t *secret, time_t now, char *out);
// 1 when nonce was sealed under secret and issued no more than max_age seconds before now (and not
// in the future); -1 otherwise.
int ov_nonce_check(const ov_node_secret_t *secret, const char *nonce, time_t now, int max_age);
// Takes a use of a checked nonce with its count nc (the 8 hex digits of a Digest response; an
// absent count, as without qop, counts as 1): 1 when nc is above every count taken for the nonce
// (by any process of the node once the node's table is attached, else by this process), -1 when it is not (a captured request played again), when nc is malformed,
// or when the nonce is older than one the table had to forget. now drops nonces past their
// lifetime. Call it only for a response already verified, so a bad guess cannot burn a count.
int ov_nonce_count_take(const char *nonce, const char *nc, time_t now);
// Forgets every count of this process's own table (tests).
void ov_nonce_count_reset();
// The opaque value of the node's challenges (OV_OPAQUE_LEN lowercase hex digits and a NUL): the
// same for every challenge made under one secret. 1, or -1.
int ov_nonce_opaque(const ov_node_secret_t *secret, char *out);
