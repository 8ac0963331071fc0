#pragma once
// The outgoing queue of a link: messages (a header and its body in one block) waiting until the
// link can take them. Every link that queues messages uses this one type: the peer channels of
// the runtime, the manager's links to other nodes, the handler's client and server queues. The
// queue counts messages and bytes, so a link can bound what it holds for a peer that does not
// read.

#include <cstdint>

#include "ovmsg.h"

// One queued message.
struct cmsg {
  header_t *hp;
  cmsg *next;
  int64_t size;  // bytes counted for hp when it was queued
};
typedef struct cmsg cmsg_t;

struct ovmsg_queue_t {
  cmsg_t *head;   // next to go out
  cmsg_t *tail;
  int count;      // messages queued
  int64_t bytes;  // header and body bytes queued
};

// Bounds a link sets on its queue; 0 leaves that measure unbounded.
struct ovmsg_queue_limit_t {
  int max_msgs;
  int64_t max_bytes;
};

// Bytes a message counts for: its header and its body.
inline int64_t ovmsg_size(const header_t *hp) {
  return OVMSG_HDR_SIZE + (hp->svci.len > 0 ? static_cast<int64_t>(hp->svci.len) : 0);
}

// Queues hp at the tail (push) or at the head (push_urgent, for a message that must overtake
// the others). 1, or -1 when no cell could be had (hp stays with the caller, who logs it).
int ovmsg_queue_push(ovmsg_queue_t *q, header_t *hp);
int ovmsg_queue_push_urgent(ovmsg_queue_t *q, header_t *hp);
// The message at the head, taken off the queue; null when it is empty.
header_t *ovmsg_queue_pop(ovmsg_queue_t *q);
// Releases every queued message with release (the tracking allocator's free when null) and
// empties the queue; returns how many were queued.
int ovmsg_queue_drop_all(ovmsg_queue_t *q, int (*release)(header_t *));
// Whether hp may join q without passing lim. A message always fits an empty queue, so that one
// legitimate message larger than the byte bound still goes out on its own.
bool ovmsg_queue_fits(const ovmsg_queue_t *q, const header_t *hp, const ovmsg_queue_limit_t &lim);
