#pragma once
// The session body that application servers and handlers exchange in SESSION_MSG 157 and the
// replies to SESSION_GET 158: a 56-byte head followed by attribute records, in host byte order.
// The handler keeps it as an opaque block and only reads the head; the library edits it.
#include <cstddef>
#include <cstdint>

#include "http_hdr.h"
#include "ovmsg.h"

enum {
  SESSION_MAGIC = 7890,
  SESSION_HEAD_SIZE = 56,
  SESSION_DEFAULT_INTERVAL = 1800,
  // Length of the id text "%04d%03d%010u" without its NUL.
  SESSION_ID_TEXT_LEN = 17,
};

// svci.flags of a session message.
constexpr int SESS_F_NEW = 0x1;          // created by this request
constexpr int SESS_F_INVALID = 0x2;      // invalidated (from a handler: a delete notice)
constexpr int SESS_F_FETCHED = 0x4;      // fetched through SESSION_GET; the sender now holds it
constexpr int SESS_F_CHANGED = 0x10;     // attributes changed: the body replaces the stored one
constexpr int SESS_F_TOUCHED = 0x20;     // only the access time or the interval changed
constexpr int SESS_F_OTHER_NODE = 0x1000;
// A message an owner keeps while it is also being sent; etc counts the sends in flight.
constexpr int SESS_F_KEPT = 0x10000;

struct session_s {
  int32_t magic;        // SESSION_MAGIC
  int32_t elem_count;   // attribute records
  void *kivcp;          // the application server's connection; meaningless elsewhere
  int32_t used;         // body bytes, head included
  session_id_t id;
  int64_t last_access_time;
  int64_t creation_time;
  int32_t max_inactive_interval;
  int32_t _padding;
};
static_assert(sizeof(session_s) == SESSION_HEAD_SIZE);
static_assert(offsetof(session_s, magic) == 0);
static_assert(offsetof(session_s, elem_count) == 4);
static_assert(offsetof(session_s, kivcp) == 8);
static_assert(offsetof(session_s, used) == 16);
static_assert(offsetof(session_s, id) == 20);
static_assert(offsetof(session_s, last_access_time) == 32);
static_assert(offsetof(session_s, creation_time) == 40);
static_assert(offsetof(session_s, max_inactive_interval) == 48);

// One attribute: the lengths (each counting its NUL), then name, value and padding.
struct session_elem_t {
  int32_t keylen;
  int32_t valuelen;
};
static_assert(sizeof(session_elem_t) == 8);

// Bytes one record takes: the first multiple of 8 not below 8 + keylen + valuelen.
constexpr int ov_session_rec_size(int keylen, int valuelen) { return (keylen + valuelen + 15) & ~7; }

inline session_s *ov_session_of(header_t *hp) { return reinterpret_cast<session_s *>(hp + 1); }
inline const session_s *ov_session_of(const header_t *hp) { return reinterpret_cast<const session_s *>(hp + 1); }

// The id text of a cookie: node number, handler index and sequence number, 17 digits. out must
// hold 18 bytes. 1, or -1 when the node number or handler index does not fit its field.
int ov_session_id_text(const session_id_t &id, char *out);

// Whether a received session message may be read: at least the head, the right magic, a used
// count no smaller than the head, and, when the message carries the whole body (svci.len above
// the head), used equal to svci.len with every attribute record inside it. avail is the body
// bytes the buffer really holds. 1 or -1.
int ov_session_check(const header_t *hp, int avail);
