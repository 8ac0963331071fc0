// The session body's id text and the checks a receiver makes before it reads a session message
// that came from another process.
#include "ovsession.h"

#include <cstdio>
#include <cstring>

int ov_session_id_text(const session_id_t &id, char *out) {
  const int node = (id.node_kivno >> 8) & 0x3fff;
  const int kivi = id.node_kivno & 0xff;
  // A node number of five digits would make an 18-digit text that no reader takes.
  if (id.node_kivno < 0 || node > 9999) return -1;
  std::snprintf(out, SESSION_ID_TEXT_LEN + 1, "%04d%03d%010u", node, kivi, static_cast<unsigned>(id.seqno));
  return 1;
}

int ov_session_check(const header_t *hp, int avail) {
  const int len = hp->svci.len;
  if (len < SESSION_HEAD_SIZE || len > avail) return -1;
  session_s head;
  std::memcpy(&head, hp + 1, sizeof head);
  if (head.magic != SESSION_MAGIC || head.used < SESSION_HEAD_SIZE || head.elem_count < 0) return -1;
  // A head-only message (a touch or a delete notice) names the session; its records stay behind.
  if (len == SESSION_HEAD_SIZE) return 1;
  if (head.used != len) return -1;
  const char *body = reinterpret_cast<const char *>(hp + 1);
  int off = SESSION_HEAD_SIZE;
  for (int k = 0; k < head.elem_count; k++) {
    if (len - off < static_cast<int>(sizeof(session_elem_t))) return -1;
    session_elem_t e;
    std::memcpy(&e, body + off, sizeof e);
    if (e.keylen < 1 || e.valuelen < 1 || e.keylen > len || e.valuelen > len) return -1;
    const int size = ov_session_rec_size(e.keylen, e.valuelen);
    if (size > len - off) return -1;
    const char *name = body + off + sizeof e;
    if (name[e.keylen - 1] != '\0' || name[e.keylen + e.valuelen - 1] != '\0') return -1;
    off += size;
  }
  return off == len ? 1 : -1;
}
