// The idle lists of the configured servers' pooled upstream connections.
#include "rproxy/kiv_rproxy_pool.h"

#include <cstddef>

rproxy_idle_pool rproxy_idle;

void rproxy_idle_pool::reset(int routes, int slots) {
  links_.clear();
  heads_.assign(routes > 0 ? static_cast<std::size_t>(routes) : 0, -1);
  slots_ = slots > 0 ? slots : 0;
}

void rproxy_idle_pool::push(int route, int slot) {
  if (route < 0 || route >= static_cast<int>(heads_.size()) || slot < 0 || slot >= slots_) return;
  remove(slot);
  // Grown by slot number, not to the table's size: a handler with room for tens of thousands of
  // clients keeps a few hundred upstream connections.
  if (slot >= static_cast<int>(links_.size())) links_.resize(static_cast<std::size_t>(slot) + 1);
  link &l = links_[slot];
  l.route = route;
  l.prev = -1;
  l.next = heads_[route];
  if (l.next >= 0) links_[l.next].prev = slot;
  heads_[route] = slot;
}

void rproxy_idle_pool::remove(int slot) {
  if (!listed(slot)) return;
  link &l = links_[slot];
  if (l.prev >= 0) links_[l.prev].next = l.next;
  else heads_[l.route] = l.next;
  if (l.next >= 0) links_[l.next].prev = l.prev;
  l = link{};
}
