#pragma once
// The counts of the Digest nonces in use, one table for the whole node at the end of segment 3,
// so that a response taken once by any handler or script server is refused by every other: a
// count kept per process would let a captured Authorization header in once more on each of them.
// The manager makes the table with the segment; every process that checks Digest credentials
// takes counts under its lock.

#include <pthread.h>

#include <cstddef>
#include <cstdint>

enum {
  OV_NONCE_TABLE_NONCE = 64,   // the nonce's text (OV_NONCE_LEN)
  OV_NONCE_TABLE_ROWS = 1024,  // nonces whose counts the node remembers (OV_NONCE_SEEN_MAX)
};

struct ov_nonce_row_t {
  char nonce[OV_NONCE_TABLE_NONCE + 1];  // empty: a free row
  char _pad[7];
  uint64_t issued;  // the nonce's issue time
  uint32_t count;   // the highest count taken
  uint32_t _pad2;
};
static_assert(sizeof(ov_nonce_row_t) == 88);
static_assert(offsetof(ov_nonce_row_t, nonce) == 0);
static_assert(offsetof(ov_nonce_row_t, issued) == 72);
static_assert(offsetof(ov_nonce_row_t, count) == 80);

struct ov_nonce_table_t {
  // Process-shared and robust: a process that dies holding it does not lock Digest out of the
  // node; the next holder finds the table as the dead one left it.
  pthread_mutex_t lock;
  uint32_t ready;           // 1 once the lock is made
  uint32_t any_forgotten;   // 1 once a row had to be taken from a nonce still in its lifetime
  uint64_t forgotten_until; // nonces issued at or before this time are no longer taken
  ov_nonce_row_t rows[OV_NONCE_TABLE_ROWS];
};
static_assert(sizeof(pthread_mutex_t) == 40);
static_assert(offsetof(ov_nonce_table_t, lock) == 0);
static_assert(offsetof(ov_nonce_table_t, ready) == 40);
static_assert(offsetof(ov_nonce_table_t, any_forgotten) == 44);
static_assert(offsetof(ov_nonce_table_t, forgotten_until) == 48);
static_assert(offsetof(ov_nonce_table_t, rows) == 56);
static_assert(sizeof(ov_nonce_table_t) == 56 + 88 * OV_NONCE_TABLE_ROWS);

// Empties the table and makes its lock (process-shared, robust). 1, or -1 when the lock cannot
// be made (the table then stays unready and each process keeps its own counts).
int ov_nonce_table_init(ov_nonce_table_t *t);
