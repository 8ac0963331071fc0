// The dynamic routes of CQP back ends: groups of routes that share a path prefix, newest group
// first, and the choice of a route for a request path (in turn, or by a routing id in the query).
#include <cstring>

#include "cqp/kiv_cqp_hooks.h"
#include "kiv_cqp.h"
#include "ovlog.h"

namespace {

dy_rpinfo_t *dy_rpinfo_head = nullptr;

bool has_routingid(const dy_rpinfo_t *r) { return r->routingid[0] != '\0'; }

// The head of the group that holds r, or null. Found by the route itself rather than by its
// prefix: a group's head may carry a longer prefix than its other members, and a route left
// linked after it is freed would be followed by the next request.
dy_rpinfo_t *group_of(const dy_rpinfo_t *r) {
  for (dy_rpinfo_t *g = dy_rpinfo_head; g != nullptr; g = g->e_down)
    for (dy_rpinfo_t *m = g; m != nullptr; m = m->e_next)
      if (m == r) return g;
  return nullptr;
}

// Hands the group links (and the list head) of old_head to new_head.
void take_group_links(dy_rpinfo_t *new_head, dy_rpinfo_t *old_head) {
  new_head->e_up = old_head->e_up;
  new_head->e_down = old_head->e_down;
  if (new_head->e_up != nullptr) new_head->e_up->e_down = new_head;
  if (new_head->e_down != nullptr) new_head->e_down->e_up = new_head;
  if (dy_rpinfo_head == old_head) dy_rpinfo_head = new_head;
  old_head->e_up = old_head->e_down = nullptr;
}

template <typename Pred>
dy_rpinfo_t *find_route(Pred pred) {
  for (dy_rpinfo_t *g = dy_rpinfo_head; g != nullptr; g = g->e_down)
    for (dy_rpinfo_t *m = g; m != nullptr; m = m->e_next)
      if (pred(m)) return m;
  return nullptr;
}

}  // namespace

int add_dy_rpinfo(dy_rpinfo_t *r) {
  dy_rpinfo_t *g = get_dy_rpinfo_by_path(r->rpinfo->path_prefix);
  if (g == nullptr) {
    r->e_prev = r->e_next = r->e_up = nullptr;
    r->e_down = dy_rpinfo_head;
    if (dy_rpinfo_head != nullptr) dy_rpinfo_head->e_up = r;
    dy_rpinfo_head = r;
  } else {
    // A routing id picks one server of a group; a group that mixes both kinds would give
    // requests without one to servers that expect only their own users.
    if (has_routingid(g) != has_routingid(r)) {
      ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00540] COM/AIG should have different path. %s", OVLOG_POS);
      return -1;
    }
    take_group_links(r, g);
    r->e_prev = nullptr;
    r->e_next = g;
    g->e_prev = r;
  }
  ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "dynamic route added. routingid=%s, path=%s", r->routingid, r->rpinfo->path_prefix);
  return 0;
}

void remove_dy_rpinfo(dy_rpinfo_t *r) {
  dy_rpinfo_t *g = group_of(r);
  if (g == nullptr) return;
  if (g == r) {
    dy_rpinfo_t *next = r->e_next;
    if (next != nullptr) {
      next->e_prev = nullptr;
      take_group_links(next, r);
    } else {
      if (r->e_up != nullptr) r->e_up->e_down = r->e_down;
      else dy_rpinfo_head = r->e_down;
      if (r->e_down != nullptr) r->e_down->e_up = r->e_up;
    }
  } else {
    r->e_prev->e_next = r->e_next;
    if (r->e_next != nullptr) r->e_next->e_prev = r->e_prev;
  }
  r->e_prev = r->e_next = r->e_up = r->e_down = nullptr;
  ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "dynamic route withdrawn. routingid=%s, path=%s", r->routingid,
        r->rpinfo->path_prefix);
}

dy_rpinfo_t *get_dy_rpinfo_by_path(const char *path) {
  for (dy_rpinfo_t *g = dy_rpinfo_head; g != nullptr; g = g->e_down)
    if (kiv_cqp_hooks.route_prefix_fits(g->rpinfo->path_prefix, path))
      return g;
  return nullptr;
}

void move_dy_rpinfo_head_to_tail(dy_rpinfo_t *head) {
  dy_rpinfo_t *second = head->e_next;
  if (second == nullptr) return;
  dy_rpinfo_t *tail = second;
  while (tail->e_next != nullptr) tail = tail->e_next;
  second->e_prev = nullptr;
  take_group_links(second, head);
  tail->e_next = head;
  head->e_prev = tail;
  head->e_next = nullptr;
}

dy_rpinfo_t *get_dy_rpinfo_by_pushid(const char *key) {
  return find_route([key](const dy_rpinfo_t *m) { return m->pushid_key[0] != '\0' && std::strcmp(m->pushid_key, key) == 0; });
}

dy_rpinfo_t *get_dy_rpinfo_by_routingid(const char *id) {
  return find_route([id](const dy_rpinfo_t *m) { return has_routingid(m) && std::strcmp(m->routingid, id) == 0; });
}

dy_rpinfo_t *dy_rpinfo_first_group() { return dy_rpinfo_head; }

int query_has_item(const char *query, const char *item) {
  const size_t n = std::strlen(item);
  const char *at = n > 0 ? std::strstr(query, item) : nullptr;
  if (at == nullptr) return 0;
  return (at == query || at[-1] == '&') && (at[n] == '&' || at[n] == '\0') ? 1 : 0;
}

const reverse_proxy_info_t *dy_rpinfo_choose(const char *path, const char *query) {
  dy_rpinfo_t *g = get_dy_rpinfo_by_path(path);
  if (g == nullptr) return nullptr;
  // A push server has no address to proxy to: its paths are for its push clients.
  if (g->pushid_key[0] != '\0') return nullptr;
  if (!has_routingid(g)) {
    const reverse_proxy_info_t *rp = g->rpinfo;
    move_dy_rpinfo_head_to_tail(g);
    return rp;
  }
  if (query == nullptr || query[0] == '\0') return nullptr;
  for (const dy_rpinfo_t *m = g; m != nullptr; m = m->e_next)
    if (query_has_item(query, m->routingid) != 0) return m->rpinfo;
  return nullptr;
}
