#pragma once
// The API gateway: a script-engine server process answers an API request with a rerouting reply
// that names a server group and its comma-separated server list; the handler keeps those groups
// by name, gives each request the next server of its group, and keeps idle upstream connections
// per server address for the next request. The reverse proxy drives the connection and the
// exchange. Everything here is private to the handler process and runs on the event-loop thread.

#include <cstddef>
#include <string>

#include "kiv.h"
#include "ovconfig_tls.h"

enum {
  // Number of the group and server route records of the API gateway.
  APIGW_ROUTE_NO = -2,
  // A group name and a record name hold 31 characters.
  APIGW_NAME_MAX = 31,
  // Longest server entry of a list; longer ones are refused rather than cut.
  APIGW_ENTRY_MAX = 96,
  // Longest pool key "address:port".
  APIGW_KEY_MAX = 95,
  // Status of a pooled upstream connection; taking it out makes it READY.
  APIGW_ST_JUST_CONNECTED = 12,
};

// One run-time server group.
struct apigw_svg_elem_s {
  char svgname[32];
  char *servers;                         // the list as last announced, owned
  reverse_proxy_group_info_t *rpginfo;   // the group route record (number -2), in the group's own block
  int prev_sched_index;                  // entry chosen last, -1 at first
  apigw_svg_elem_s *e_prev;
  apigw_svg_elem_s *e_next;
};

// One idle upstream connection in the pool.
struct apigw_cons_elem_s {
  char *addr;       // "address:port", in the element's own block right behind it
  cli_t *serverp;
  apigw_cons_elem_s *e_prev;
  apigw_cons_elem_s *e_next;
};

extern int use_apigw_cons_pool;

// One bucket of the gateway's maps: elements newest first.
template <typename Elem>
struct apigw_bucket {
  Elem *e_head;
  int count;
};
static_assert(sizeof(apigw_bucket<apigw_svg_elem_s>) == 16);
// The zeroed buckets of a new map (HOST_ROUTING_BUCKETS of them); null when memory ran out (logged).
void *apigw_map_alloc(size_t bucket_size, const char *purpose);
template <typename Elem>
apigw_bucket<Elem> *apigw_map_new(const char *purpose) {
  return static_cast<apigw_bucket<Elem> *>(apigw_map_alloc(sizeof(apigw_bucket<Elem>), purpose));
}

// ---- Groups (kiv_apigw_groups.cpp) ----

// 1, or -1 when no APIGW section exists or memory ran out.
int apigw_svg_init();
// The group of that name or null. Found with another list: the map takes servers over and the
// entries are counted again; with the same list servers is released. Not found: servers stays
// with the caller.
apigw_svg_elem_s *apigw_svg_get(const char *name, char *servers);
// A new group taking servers over; null when memory ran out (KIV-00038) or the name is too long.
apigw_svg_elem_s *apigw_svg_add(const char *name, char *servers);
void apigw_svg_fini();

// Entries of a server list: 1 + number of commas.
int apigw_count_entries(const char *servers);
// The entry after cursor (the first when cursor is -1 or the last entry), its index in *index.
// False when the entry is longer than APIGW_ENTRY_MAX (the entry's start is in *entry).
bool apigw_next_entry(const char *servers, int entries, int cursor, int *index, std::string *entry);
// "host:port" of an entry (scheme removed, port 443 or 80 added) and whether it asks for TLS.
std::string apigw_entry_address(const std::string &entry, bool *tls);

// The server record of the client's group for this request: the next entry after the group's
// cursor, or after the client's own cursor on a retry. Null with the client's error message set
// when the group is unknown, the entry is bad or the address cannot be had.
const reverse_proxy_info_t *make_new_rproxy_info(cli_t *c, const reverse_proxy_group_info_t *g);

// ---- Server records (kiv_apigw_routes.cpp) ----

// A server record is shared by the client it was made for and the upstream connections that
// serve it, a pooled one included: each slot holds at most one, and the record goes with the
// last holder. A record of another kind only drops the slot's hold.
void apigw_route_hold(int slot, const reverse_proxy_info_t *rp);
void apigw_route_drop(int slot);
// A new record with the fixed values of a server record, not yet held; null when memory ran out.
reverse_proxy_info_t *apigw_route_new();
// Releases a record nobody holds yet.
void apigw_route_discard(reverse_proxy_info_t *rp);
bool apigw_route_is(const reverse_proxy_info_t *rp);

// ---- Pool (kiv_apigw_pool.cpp) ----

// 1 with pooling on (an APIGW section whose MinApiServerConnections is above 0), else -1.
int apigw_cons_init();
// Pooling on when max_idle is above 0, with at most max_idle idle connections per address. 1 on,
// -1 off.
int apigw_cons_setup(int max_idle);
// The pool key of an address text and port; empty when it would be longer than APIGW_KEY_MAX.
std::string apigw_cons_key(const char *addr, int port);
// An idle connection for the key, taken out of the pool and READY; null when none.
cli_t *apigw_cons_get(const char *key);
// 1 when the upstream went into the pool (status JUST CONNECTED), -1 when not: the caller closes it.
int apigw_cons_add(cli_t *up);
// Takes the upstream out of the pool when it is there.
void apigw_cons_del(cli_t *up);
// Idle connections pooled under the key.
int apigw_cons_count(const char *key);
void apigw_cons_fini();
