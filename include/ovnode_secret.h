#pragma once
// The node's secret for sealing Digest nonces, so that any process of a node can verify what another
// issued. It lives in its own System V segment (key ShmKey + 4, mode 0600), made with random bytes
// by whoever creates the node's segments, attached read-only by the other processes and removed
// with the rest. The secret is never logged, printed or written to a file.

#include <sys/types.h>

#include <cstdint>

enum {
  OV_NODE_SECRET_KEYLEN = 32,
  OV_NODE_SECRET_MAGIC = 0x6e6f6e63,  // "nonc"
  OV_NODE_SECRET_KEY_OFFSET = 4,      // the segment's key is ShmKey + 4
};

struct ov_node_secret_t {
  uint32_t magic;  // OV_NODE_SECRET_MAGIC once the key bytes are in place
  uint32_t len;    // OV_NODE_SECRET_KEYLEN
  uint8_t key[OV_NODE_SECRET_KEYLEN];
};
static_assert(sizeof(ov_node_secret_t) == 40);

// Creates the node's secret segment with fresh random bytes (a stale segment of this user under
// the same key is replaced). 1, or -1 after a coded message.
int ov_node_secret_create(key_t key);
// Attaches the segment read-only and makes it this process's secret. 1, or -1.
int ov_node_secret_attach(key_t key);
// Detaches it (the process falls back to its own secret). 1.
int ov_node_secret_detach();
// Removes the segment. 1, or -1 when it exists and cannot be removed.
int ov_node_secret_remove(key_t key);

// The secret this process seals and checks nonces with: the node's when attached, otherwise one
// made for this process alone (its nonces then verify only here). Null when no random bytes
// could be had.
const ov_node_secret_t *ov_node_secret();

// True when s holds a complete key.
bool ov_node_secret_ok(const ov_node_secret_t *s);
