#pragma once
// The outgoing side of the manager's links, shared by the peer links (tproc) and the node links:
// write the current message, take the next from the link's queue, count the seconds a write
// stays blocked, and leave closing to the loop. A link record has fd, whp, wlength, trycount and
// its queue q; what differs between the kinds of link is in mox_link_kind.

#include "mox.h"
#include "ovmsg.h"
#include "ovmsg_queue.h"

struct mox_link_kind {
  // Writes the current message of link i: 2 written, 1 would block, -1 failed.
  int (*write)(int i);
  // Releases a message that went out or was discarded.
  int (*release)(header_t *hp);
  // A write failed: logs, discards what the link holds and marks it for the loop to close.
  void (*write_failed)(int i);
  // A write was attempted on a link already closed: logs it.
  void (*closed)(int i);
  // The blocked-write limit has passed: logs it with the count.
  void (*gave_up)(int i, int count);
  // Closes the link at once (from the loop, never from inside a handler).
  void (*close)(int i);
};

// Writes link i's current message and then its queue until one would block. 1 done or would
// block, -1 the write failed (the link is marked for closing).
template <typename Link>
int mox_link_write_out(Link &s, int i, const mox_link_kind &k) {
  while (s.whp != nullptr) {
    const int r = k.write(i);
    if (r < 0) {
      k.write_failed(i);
      return -1;
    }
    if (r == 1) return 1;
    k.release(s.whp);
    s.whp = nullptr;
    s.wlength = 0;
    s.trycount = 0;
    s.whp = ovmsg_queue_pop(&s.q);
  }
  return 1;
}

// Called by the loop when link i has a message waiting and was not writable; count 1 once a
// second. 1 keep waiting, -1 the link was closed or given up (message discarded).
template <typename Link>
int mox_link_blocked(Link &s, int i, int count, const mox_link_kind &k) {
  if (s.fd < 0) {
    k.closed(i);
    if (s.whp != nullptr) k.release(s.whp);
    s.whp = nullptr;
    return -1;
  }
  if (!count) return 1;
  if (++s.trycount > MOX_BLOCKED_WRITE_LIMIT) {
    k.gave_up(i, s.trycount);
    k.release(s.whp);
    s.whp = nullptr;
    s.wlength = 0;
    k.close(i);
    return -1;
  }
  return 1;
}
