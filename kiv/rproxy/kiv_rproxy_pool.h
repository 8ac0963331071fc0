#pragma once
// The idle upstream connections of each configured server, most recently released first. A new
// request takes the head in constant time whatever the number of connections open to the server;
// the most recent connection is also the one whose socket and buffers are still warm, and the
// ones at the tail stay idle long enough for the idle close to shrink the pool after a burst.
//
// The server's connection list in the statistics rows (rclii, next_rclii: every connection,
// oldest first) stays what the administration tools read; this list is the handler's own.

#include <vector>

class rproxy_idle_pool {
 public:
  // Forgets every list; routes are numbered 0 .. routes - 1, slots 0 .. slots - 1.
  void reset(int routes, int slots);
  // The slot goes to the head of its route's list (it leaves any list it was on first).
  void push(int route, int slot);
  // The slot leaves its list; nothing when it is on none.
  void remove(int slot);
  // Takes slots off the head of the route's list until usable accepts one, which is returned
  // (also off the list); those refused are dropped: a connection that becomes idle again is
  // pushed again. -1 when none is left.
  template <typename Usable>
  int take(int route, Usable usable) {
    if (route < 0 || route >= static_cast<int>(heads_.size())) return -1;
    for (int k = heads_[route]; k >= 0; k = heads_[route]) {
      remove(k);
      if (usable(k)) return k;
    }
    return -1;
  }
  bool listed(int slot) const { return slot >= 0 && slot < static_cast<int>(links_.size()) && links_[slot].route >= 0; }

 private:
  struct link {
    int prev = -1, next = -1;
    int route = -1;  // the list the slot is on, -1 none
  };
  std::vector<link> links_;  // grown to the highest slot pushed, at most `slots_` entries
  std::vector<int> heads_;
  int slots_ = 0;
};

// The handler's pool (the event-loop thread's only).
extern rproxy_idle_pool rproxy_idle;
