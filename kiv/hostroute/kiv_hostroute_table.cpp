// The host-routing map and its host list, and their JSON document (the REST replies and the
// routing file share it).
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "cache/kiv_cache.h"
#include "hostroute/kiv_hostroute.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"

// Keeps the routing rules twice over: a hashed map holds one element per host and destination
// pair, and a linked list holds each routed host with the number of its rules. Adding a rule lists
// the host first and then raises its count; deleting its last rule through host_routing_del
// unlists it. A JSON text goes in through the parser, the name checks and then the same add calls,
// and comes out by walking the host list and gathering each host's destinations from the map.
// Nothing here takes a lock, so the callers must stay on one thread.
host_routing_t *host_routing = nullptr;
host_list_t *host_list = nullptr;
int _dynamic_host_count = 0;
unsigned int addr_hash_mask = HOST_ROUTING_MASK;

namespace {

bool empty(const char *s) { return s == nullptr || s[0] == '\0'; }

void alloc_failed(size_t size, const char *pos) {
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(size), pos);
}

// Needs an existing map and a non-null host; the public functions check both first. Different
// hosts can share a bucket, so a walk still has to compare hostvalue.
host_routing_bucket_s &bucket_of(const char *host) {
  return host_routing[addr_hash(host, static_cast<int>(std::strlen(host)))];
}

host_list_t *find_host(const char *host) {
  for (host_list_t *h = host_list; h != nullptr; h = h->e_next)
    if (std::strcmp(h->hostvalue, host) == 0) return h;
  return nullptr;
}

// Takes the element out of its bucket without freeing it. Its own e_prev and e_next keep their old
// values, so a caller that links it in again must set both.
void unlink_elem(host_routing_bucket_s &b, host_routing_elem_s *e) {
  if (e->e_prev != nullptr) e->e_prev->e_next = e->e_next;
  else b.e_head = e->e_next;
  if (e->e_next != nullptr) e->e_next->e_prev = e->e_prev;
  b.count--;
}

void free_elem(host_routing_elem_s *e) { OVMEM_FREE(e); }

// A record of type T with the texts behind it in the same block, so that freeing the record
// frees them; null when the block could not be had (logged).
template <class T>
T *alloc_with_texts(const char *purpose, std::initializer_list<std::pair<char **, const char *>> texts) {
  size_t size = sizeof(T);
  for (const auto &t : texts) size += std::strlen(t.second) + 1;
  auto *r = static_cast<T *>(OVMEM_ALLOC(size, purpose, OVMEM_PROXY));
  if (r == nullptr) {
    alloc_failed(sizeof(T), OVLOG_POS);
    return nullptr;
  }
  // The texts start right behind the record. Their addresses go to the caller's variables, as the
  // record's own fields are still unset here: the caller must fill in every one.
  char *at = reinterpret_cast<char *>(r + 1);
  for (const auto &t : texts) {
    const size_t n = std::strlen(t.second) + 1;
    std::memcpy(at, t.second, n);
    *t.first = at;
    at += n;
  }
  return r;
}

}  // namespace

void kiv_cjson_hooks() {
  static bool hooked = false;
  if (hooked) return;
  // cJSON copies the two function pointers, so the local structure may end with this call.
  cJSON_Hooks h{cJson_ovmem_alloc, cJson_ovmem_free};
  cJSON_InitHooks(&h);
  hooked = true;
}

// The mask keeps the result within the bucket array: with 511, a hash of 1000 gives bucket 488.
// The bytes are hashed as they stand, so the same name in another letter case is another key.
unsigned int addr_hash(const char *key, int len) {
  if (key == nullptr || len < 1) return 0;
  return superfast_hash(key, len) & addr_hash_mask;
}

int host_routing_init() {
  // Set even when the map already exists, since the mask is shared and must match the 512 heads
  // allocated here.
  addr_hash_mask = HOST_ROUTING_MASK;
  if (host_routing != nullptr) return 1;
  const size_t size = sizeof(host_routing_t) * HOST_ROUTING_BUCKETS;
  host_routing = static_cast<host_routing_t *>(OVMEM_ALLOC(size, "host routing", OVMEM_PROXY));
  if (host_routing == nullptr) {
    alloc_failed(size, OVLOG_POS);
    return -1;
  }
  // Zeroed bytes make every bucket an empty one: a null head and a count of 0.
  std::memset(host_routing, 0, size);
  return 1;
}

int host_list_add(const char *host) {
  if (empty(host)) return 0;
  // The map is made before the first host is listed and is not freed in this code, so a listed
  // host implies that the map exists.
  if (host_list == nullptr && host_routing_init() < 0) return -1;
  if (find_host(host) != nullptr) return 0;
  char *hostvalue = nullptr;
  host_list_t *h = alloc_with_texts<host_list_t>("host list", {{&hostvalue, host}});
  if (h == nullptr) return -1;
  h->hostvalue = hostvalue;
  h->destination_count = 0;
  h->e_next = host_list;
  host_list = h;
  _dynamic_host_count++;
  return 0;
}

void host_list_del(const char *host) {
  if (empty(host)) return;
  // The walk holds the address of the pointer that leads to each entry, so the first entry is
  // unlinked like any other. Rules of the host in the map are not touched.
  for (host_list_t **link = &host_list; *link != nullptr; link = &(*link)->e_next) {
    if (std::strcmp((*link)->hostvalue, host) != 0) continue;
    host_list_t *h = *link;
    *link = h->e_next;
    OVMEM_FREE(h);
    _dynamic_host_count--;
    return;
  }
}

int is_exist_in_host_list(const char *host) { return !empty(host) && find_host(host) != nullptr ? 1 : 0; }

int host_list_manage_destination_count(const char *host, int delta) {
  if (empty(host)) return -1;
  host_list_t *h = find_host(host);
  if (h == nullptr) return -1;
  h->destination_count += delta;
  return h->destination_count;
}

host_list_t *host_list_get() { return host_list; }

int host_routing_add(const char *host, const char *destination) {
  // Checked ahead of host_list_add, which could create the map: a caller with an empty table must
  // call host_routing_init or host_list_add first.
  if (host_routing == nullptr) return -2;
  if (empty(host) || empty(destination)) return -1;
  if (host_list_add(host) < 0) return -1;
  host_routing_bucket_s &b = bucket_of(host);
  // A pair is kept once only. Deletion relies on this, as it stops at the first match.
  for (host_routing_elem_s *e = b.e_head; e != nullptr; e = e->e_next) {
    if (std::strcmp(e->hostvalue, host) == 0 && std::strcmp(e->destination, destination) == 0) {
      ovlog_trace("host_routing_add: Already exists. host=%s, destination=%s", host, destination);
      return -1;
    }
  }
  char *hostvalue = nullptr;
  char *dest = nullptr;
  host_routing_elem_s *e = alloc_with_texts<host_routing_elem_s>("host rule", {{&hostvalue, host}, {&dest, destination}});
  if (e == nullptr) return -1;
  e->hostvalue = hostvalue;
  e->destination = dest;
  // The new rule goes to the head of the bucket, so it is the next one host_routing_get_rule hands
  // out for this host.
  e->e_prev = nullptr;
  e->e_next = b.e_head;
  if (b.e_head != nullptr) b.e_head->e_prev = e;
  b.e_head = e;
  b.count++;
  host_list_manage_destination_count(host, 1);
  return 1;
}

void host_routing_del(const char *host, const char *destination) {
  if (host_routing == nullptr || empty(host) || empty(destination)) return;
  host_routing_bucket_s &b = bucket_of(host);
  for (host_routing_elem_s *e = b.e_head; e != nullptr; e = e->e_next) {
    if (std::strcmp(e->hostvalue, host) != 0 || std::strcmp(e->destination, destination) != 0) continue;
    unlink_elem(b, e);
    free_elem(e);
    // The host is read again after the rule is freed, so the argument must not point into that
    // rule. With counts of 2 and then 1, the first deletion leaves the host listed and the second
    // unlists it.
    if (host_list_manage_destination_count(host, -1) == 0) host_list_del(host);
    return;
  }
}

void host_routing_del_hostvalue(const char *host) {
  if (host_routing == nullptr || empty(host)) return;
  host_routing_bucket_s &b = bucket_of(host);
  int removed = 0;
  for (host_routing_elem_s *e = b.e_head; e != nullptr;) {
    // Read before the element may be freed.
    host_routing_elem_s *next = e->e_next;
    if (std::strcmp(e->hostvalue, host) == 0) {
      unlink_elem(b, e);
      free_elem(e);
      removed++;
    }
    e = next;
  }
  // One change for all the removed rules brings the count to 0. Unlike host_routing_del, this does
  // not unlist the host.
  host_list_manage_destination_count(host, -removed);
}

void host_routing_del_destination(const char *destination) {
  if (host_routing == nullptr || empty(destination)) return;
  for (int k = 0; k < HOST_ROUTING_BUCKETS; k++) {
    for (host_routing_elem_s *e = host_routing[k].e_head; e != nullptr;) {
      // Stays valid across the deletion: pairs are unique, so host_routing_del frees just e.
      host_routing_elem_s *next = e->e_next;
      // host_routing_del frees e and the text it is called with: keep the host until it returns.
      if (std::strcmp(e->destination, destination) == 0) {
        const std::string host = e->hostvalue;
        host_routing_del(host.c_str(), destination);
      }
      e = next;
    }
  }
}

destination_t *host_routing_get(const char *host) {
  if (host_routing == nullptr || empty(host)) return nullptr;
  destination_t *list = nullptr;
  for (host_routing_elem_s *e = bucket_of(host).e_head; e != nullptr; e = e->e_next) {
    if (std::strcmp(e->hostvalue, host) != 0) continue;
    auto *cell = static_cast<destination_t *>(OVMEM_ALLOC(sizeof(destination_t), "destinations", OVMEM_PROXY));
    // Out of memory ends the list early; the cells gathered so far go to the caller, who still has
    // to free them.
    if (cell == nullptr) {
      alloc_failed(sizeof(destination_t), OVLOG_POS);
      return list;
    }
    cell->destination = e->destination;
    // Putting each cell in front reverses the bucket order. Adding a rule reverses it again, so a
    // table printed and read back has each host's destinations in the same rotation order.
    cell->e_next = list;
    list = cell;
  }
  return list;
}

void rest_free_destinations(destination_t *list) {
  while (list != nullptr) {
    destination_t *next = list->e_next;
    OVMEM_FREE(list);
    list = next;
  }
}

// Changes the map although it reads like a lookup: rules A1, A2, A3 answer A1 and become A2, A3,
// A1. The returned text belongs to the rule and goes with it.
const char *host_routing_get_rule(const char *host) {
  if (host_routing == nullptr || empty(host)) return nullptr;
  host_routing_bucket_s &b = bucket_of(host);
  for (host_routing_elem_s *e = b.e_head; e != nullptr; e = e->e_next) {
    if (std::strcmp(e->hostvalue, host) != 0) continue;
    // The answer goes to the tail, so the next lookup of the host finds its next destination.
    if (b.count > 1 && e->e_next != nullptr) {
      host_routing_elem_s *tail = e->e_next;
      while (tail->e_next != nullptr) tail = tail->e_next;
      unlink_elem(b, e);
      // unlink_elem counted the element out, but it stays in this bucket.
      b.count++;
      tail->e_next = e;
      e->e_prev = tail;
      e->e_next = nullptr;
    }
    return e->destination;
  }
  return nullptr;
}

// Unlike host_routing_get_rule, this leaves the rotation as it is, so a check does not cost a
// destination its turn.
int host_routing_has(const char *host, const char *destination) {
  if (host_routing == nullptr || empty(host) || empty(destination)) return 0;
  for (const host_routing_elem_s *e = bucket_of(host).e_head; e != nullptr; e = e->e_next)
    if (std::strcmp(e->hostvalue, host) == 0 && std::strcmp(e->destination, destination) == 0) return 1;
  return 0;
}

void rest_delete_all_routing_configs() {
  while (host_list != nullptr) {
    // Both calls free the listed text: work on a copy of the host.
    ov_owned<char> host = ov_own(OVMEM_STRDUP(host_list->hostvalue, "host list", OVMEM_PROXY));
    if (host == nullptr) {
      alloc_failed(std::strlen(host_list->hostvalue) + 1, OVLOG_POS);
      return;
    }
    // The rules go first, then the list entry. Each round removes the head of the list, which is
    // what ends the loop.
    host_routing_del_hostvalue(host.get());
    host_list_del(host.get());
  }
}

cJSON *host_routing_host_json(const char *host, bool with_host) {
  kiv_cjson_hooks();
  cJSON *obj = cJSON_CreateObject();
  bool ok = obj != nullptr && (!with_host || cJSON_AddStringToObject(obj, "host", host) != nullptr);
  cJSON *dests = ok ? cJSON_AddArrayToObject(obj, "destinations") : nullptr;
  ok = ok && dests != nullptr;
  destination_t *list = ok ? host_routing_get(host) : nullptr;
  for (destination_t *d = list; ok && d != nullptr; d = d->e_next) {
    cJSON *text = cJSON_CreateString(d->destination);
    ok = text != nullptr && cJSON_AddItemToArray(dests, text);
  }
  // The list can go before the object is used, as cJSON_CreateString copied each text. Null is
  // accepted here too.
  rest_free_destinations(list);
  if (ok) return obj;
  cJSON_Delete(obj);
  return nullptr;
}

char *get_json_routing_config() {
  kiv_cjson_hooks();
  cJSON *doc = cJSON_CreateObject();
  cJSON *configs = doc != nullptr ? cJSON_AddArrayToObject(doc, "routing-configs") : nullptr;
  bool ok = configs != nullptr;
  for (host_list_t *h = host_list; ok && h != nullptr; h = h->e_next) {
    cJSON *item = host_routing_host_json(h->hostvalue, true);
    ok = item != nullptr && cJSON_AddItemToArray(configs, item);
    // An item that did not get into the array is still ours to delete; once attached, it goes with
    // the document.
    if (!ok) cJSON_Delete(item);
  }
  char *text = ok ? cJSON_Print(doc) : nullptr;
  cJSON_Delete(doc);
  return text;
}

bool host_routing_add_array(const char *host, const void *cjson_array) {
  const auto *arr = static_cast<const cJSON *>(cjson_array);
  for (const cJSON *d = arr->child; d != nullptr; d = d->next) {
    if (!cJSON_IsString(d)) return false;
    if (d->valuestring[0] != '\0' && !host_routing_destination_ok(d->valuestring)) return false;
    // The result is passed over, so a pair that is already a rule does not end the array. An empty
    // text gets this far and is turned away by host_routing_add.
    host_routing_add(host, d->valuestring);
  }
  return true;
}

int apply_to_host_routing_len(const char *json, size_t len, char *fault, size_t fault_size) {
  kiv_cjson_hooks();
  if (fault != nullptr && fault_size > 0) fault[0] = '\0';
  if (host_routing_json_names_nul(json, len)) {
    if (fault != nullptr) std::snprintf(fault, fault_size, "a \\u0000 escape");
    ovlog_trace("apply_to_host_routing: error.");
    return -1;
  }
  cJSON *doc = json != nullptr ? cJSON_ParseWithLength(json, len) : nullptr;
  if (doc == nullptr && json != nullptr && fault != nullptr) {
    const char *at = cJSON_GetErrorPtr();
    // The offset counts only when the parser's error pointer lies within this text; otherwise byte
    // 0 is named.
    const long off = at != nullptr && at >= json && at <= json + len ? static_cast<long>(at - json) : 0;
    std::snprintf(fault, fault_size, "byte %ld", off);
  }
  // cJSON takes a null document here and returns null, so a failed parse also ends with -1 and
  // keeps the byte position as its fault.
  const cJSON *configs = cJSON_GetObjectItemCaseSensitive(doc, "routing-configs");
  int rc = cJSON_IsArray(configs) ? 0 : -1;
  if (rc < 0 && doc != nullptr && fault != nullptr) std::snprintf(fault, fault_size, "the top level");
  int k = 0;
  // Elements are numbered from 0: "element 2" is the third, and the two before it are already in
  // the table.
  for (const cJSON *c = rc == 0 ? configs->child : nullptr; c != nullptr; c = c->next, k++) {
    const cJSON *host = cJSON_GetObjectItemCaseSensitive(c, "host");
    const cJSON *dests = cJSON_GetObjectItemCaseSensitive(c, "destinations");
    // The order matters: the host is checked before it is listed, and listing it creates the map
    // its destinations need. A host with an empty array stays listed with count 0; an empty host
    // adds nothing, though its destinations are still checked.
    if (!cJSON_IsObject(c) || !cJSON_IsString(host) || !cJSON_IsArray(dests) ||
        (host->valuestring[0] != '\0' && !host_routing_host_ok(host->valuestring)) ||
        host_list_add(host->valuestring) < 0 || !host_routing_add_array(host->valuestring, dests)) {
      if (fault != nullptr) std::snprintf(fault, fault_size, "routing-configs element %d", k);
      rc = -1;
      break;
    }
  }
  if (rc < 0) ovlog_trace("apply_to_host_routing: error.");
  cJSON_Delete(doc);
  return rc;
}

int apply_to_host_routing(const char *json) {
  return apply_to_host_routing_len(json, json != nullptr ? std::strlen(json) : 0, nullptr, 0);
}
