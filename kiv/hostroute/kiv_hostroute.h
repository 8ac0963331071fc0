#pragma once
// Host routing: which Java-engine addresses may serve the requests of a host name. The table is
// private to each handler, changed through the REST interface and kept in a JSON file that a
// handler reads at its start. Everything here runs on the event-loop thread; only the file write
// goes to a worker.

#include <cstddef>
#include <cstdint>

#include "ovmsg.h"

struct kivc_s;
struct cJSON;

// The shape every run-time hashed map of the handler shares: 512 buckets, an element goes to the
// head of bucket addr_hash(key) & 511.
enum { HOST_ROUTING_BUCKETS = 512, HOST_ROUTING_MASK = HOST_ROUTING_BUCKETS - 1 };

// One rule: the host may be served by the engine whose connection address text is destination.
// Both texts lie in the rule's own block, right behind it, and go with it.
struct host_routing_elem_s {
  char *hostvalue;
  char *destination;
  host_routing_elem_s *e_prev;
  host_routing_elem_s *e_next;
};

// One bucket head.
struct host_routing_bucket_s {
  host_routing_elem_s *e_head;
  int count;
};
using host_routing_t = host_routing_bucket_s;
static_assert(sizeof(host_routing_bucket_s) == 16);

// The routed hosts, newest first, with their number of rules; hostvalue lies in the entry's own
// block, right behind it.
struct host_list_s {
  char *hostvalue;
  int destination_count;
  host_list_s *e_next;
};
using host_list_t = host_list_s;

// A cell of a destination list; destination points into the rule, it is not a copy.
struct destination_s {
  const char *destination;
  destination_s *e_next;
};
using destination_t = destination_s;

// The map (HOST_ROUTING_BUCKETS heads) or null until the first host is listed.
extern host_routing_t *host_routing;
extern host_list_t *host_list;
// Hosts in host_list; with _dynamic_routing_support it decides whether host routing applies.
extern int _dynamic_host_count;
// The mask of the handler's hashed maps, set by every map's initializer.
extern unsigned int addr_hash_mask;

// cJSON allocates through the handler's allocator. Called before the first cJSON object exists:
// an object made before the switch would be released by the wrong allocator.
void kiv_cjson_hooks();

// SuperFastHash of the key masked with addr_hash_mask; 0 for no key or a length below 1.
unsigned int addr_hash(const char *key, int len);

// ---- Names (kiv_hostroute_names.cpp) ----
// The longest host a rule keeps (a DNS name's limit) and the longest destination (one that a
// REST path segment can still name).
enum { HOST_ROUTING_NAME_MAX = 253, HOST_ROUTING_DESTINATION_MAX = 255 };
// A host the table may keep: a DNS name (labels of letters, digits, '-' and '_'; the last not a
// number) or an address literal (IPv4, IPv6 bare or in brackets), at most HOST_ROUTING_NAME_MAX.
bool host_routing_host_ok(const char *host);
// A destination the table may keep: an address or name as for a host, optionally followed by
// ":port" with a port of 1 to 65535 (an IPv6 address then in brackets), at most
// HOST_ROUTING_DESTINATION_MAX bytes.
bool host_routing_destination_ok(const char *destination);
// Whether a JSON text of len bytes holds a "\u0000" escape, which the JSON reader would turn into
// a NUL ending a name early.
bool host_routing_json_names_nul(const char *json, size_t len);

// ---- Table (kiv_hostroute_table.cpp) ----
// 1 (also when the map exists), -1 out of memory.
int host_routing_init();
// 0 added, already listed or empty host; -1 out of memory. Creates the map when the list is empty.
int host_list_add(const char *host);
void host_list_del(const char *host);
int is_exist_in_host_list(const char *host);
// The host's new destination count after adding delta (0 reads it); -1 when the host is not listed.
int host_list_manage_destination_count(const char *host, int delta);
host_list_t *host_list_get();
// 1 added; -1 already there, empty argument or out of memory; -2 without the map.
int host_routing_add(const char *host, const char *destination);
void host_routing_del(const char *host, const char *destination);
// Removes every rule of the host; the host stays listed with count 0.
void host_routing_del_hostvalue(const char *host);
// Removes the destination from every host.
void host_routing_del_destination(const char *destination);
// The host's destinations (release with rest_free_destinations); null when it has none.
destination_t *host_routing_get(const char *host);
void rest_free_destinations(destination_t *list);
// The destination to try next for the host (successive calls rotate through them); null when none.
const char *host_routing_get_rule(const char *host);
// 1 when the pair is a rule.
int host_routing_has(const char *host, const char *destination);
void rest_delete_all_routing_configs();
// {"host": host, "destinations": [...]} ("host" only when asked), null on failure.
cJSON *host_routing_host_json(const char *host, bool with_host);
// The whole table as formatted JSON (release with cJSON_free), null on failure.
char *get_json_routing_config();
// 0, or -1 when the text is not a routing document (a host or a destination that is no name the
// table keeps included); what was added before the fault stays.
int apply_to_host_routing(const char *json);
// The same for a text of len bytes that need not end in a NUL; fault (may be null) names where
// the document broke off ("byte 17", "routing-configs element 2").
int apply_to_host_routing_len(const char *json, size_t len, char *fault, size_t fault_size);
// Adds every element of a "destinations" array for the host; false at the first element that is
// not a text or names no destination (an empty text is passed over).
bool host_routing_add_array(const char *host, const void *cjson_array);

// ---- File (kiv_hostroute_file.cpp) ----
// The path of the routing file: OV_ROUTING_CONFIG_DIR, else ORVANEDIR followed by config/, else
// PWD, joined with "ov_routing_config.json". 0, or -1 when none of them is set or the path is
// too long.
int host_routing_config_path(char *out, size_t size);
// The path kept at start ("" before).
const char *host_routing_file_path();
// Reads the file into the table at handler start: the result of applying it, -1 without a file.
int host_routing_config_init();
// Prints the table and hands it to the file-writing worker. 1, or -1 (the file keeps its bytes).
int host_routing_save();
