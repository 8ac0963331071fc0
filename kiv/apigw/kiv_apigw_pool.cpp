// The pool of idle API-gateway upstream connections, keyed by the upstream's "address:port": a
// connection whose exchange ended waits here for the next request to the same server, up to
// MinApiServerConnections per address.
#include <cstdio>
#include <cstring>
#include <string>

#include "apigw/kiv_apigw.h"
#include "core/kiv_core_access.h"
#include "hostroute/kiv_hostroute.h"
#include "ovlog.h"
#include "ovmem.h"

// A connection whose exchange has ended enters through apigw_cons_add, which links a small element
// at the head of the hash bucket of its key. apigw_cons_get searches that bucket from the head, so
// the connection added last is reused first, and leaves the unlinking to apigw_cons_del. The
// elements only point at connections: freeing one closes nothing. apigw_cons_setup has to succeed
// first, because add, get, del and count do nothing while this flag is 0.
int use_apigw_cons_pool = 0;

namespace {

using cons_bucket = apigw_bucket<apigw_cons_elem_s>;

cons_bucket *pool = nullptr;
int max_idle_per_address = 0;

cons_bucket &bucket_of(const std::string &key) {
  return pool[addr_hash(key.c_str(), static_cast<int>(key.size())) & HOST_ROUTING_MASK];
}

// Adding and deleting both derive the key from here, so the remote address and port must not
// change while the connection is pooled; otherwise apigw_cons_del would search under another key.
std::string key_of(const cli_t *up) { return apigw_cons_key(kiv_cli_remote(up).addrstr, up->remote_sa.port); }

// Frees e, so a caller must not read e or its links afterwards. The element must be in b, whose
// head and count are adjusted.
void unlink_elem(cons_bucket &b, apigw_cons_elem_s *e) {
  if (e->e_prev != nullptr) e->e_prev->e_next = e->e_next;
  else b.e_head = e->e_next;
  if (e->e_next != nullptr) e->e_next->e_prev = e->e_prev;
  b.count--;
  OVMEM_FREE(e);
}

}  // namespace

int apigw_cons_setup(int max_idle) {
  addr_hash_mask = HOST_ROUTING_MASK;
  max_idle_per_address = max_idle > 0 ? max_idle : 0;
  use_apigw_cons_pool = 0;
  if (max_idle_per_address == 0) return -1;
  // A repeated setup keeps the map with its elements and changes just the limit.
  if (pool == nullptr) pool = apigw_map_new<apigw_cons_elem_s>("apigw pool");
  if (pool == nullptr) return -1;
  use_apigw_cons_pool = 1;
  return 1;
}

int apigw_cons_init() {
  const bool configured = _shmc.sysinfo != nullptr && _shmc.sysinfo->apigw_count > 0 && _shmc.apigw != nullptr;
  return apigw_cons_setup(configured ? _shmc.apigw[0].min_api_server_connections : 0);
}

void apigw_cons_fini() {
  if (pool != nullptr) {
    for (int i = 0; i < HOST_ROUTING_BUCKETS; i++)
      while (pool[i].e_head != nullptr) unlink_elem(pool[i], pool[i].e_head);
    OVMEM_FREE(pool);
  }
  pool = nullptr;
  use_apigw_cons_pool = 0;
}

std::string apigw_cons_key(const char *addr, int port) {
  char key[APIGW_KEY_MAX + 1];
  const int n = std::snprintf(key, sizeof key, "%s:%d", addr != nullptr ? addr : "", port);
  // snprintf returns the length the full text needs: 95 fits with its terminator, 96 gives an
  // empty key, since a cut one could match another port.
  return n < 0 || n > APIGW_KEY_MAX ? std::string() : std::string(key, static_cast<size_t>(n));
}

int apigw_cons_count(const char *key) {
  if (use_apigw_cons_pool == 0 || key == nullptr || key[0] == '\0') return 0;
  int n = 0;
  for (const apigw_cons_elem_s *e = bucket_of(key).e_head; e != nullptr; e = e->e_next)
    if (std::strcmp(e->addr, key) == 0) n++;
  return n;
}

int apigw_cons_add(cli_t *up) {
  if (use_apigw_cons_pool == 0 || up == nullptr) return -1;
  const std::string key = key_of(up);
  // With a limit of 2 and two idle connections under the key, a third is refused.
  if (key.empty() || apigw_cons_count(key.c_str()) >= max_idle_per_address) return -1;
  // The element and its key are one block: the element's release lets go of both.
  auto *e = static_cast<apigw_cons_elem_s *>(
      OVMEM_ALLOC(sizeof(apigw_cons_elem_s) + key.size() + 1, "apigw pool elem", OVMEM_PROXY));
  if (e == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(sizeof(apigw_cons_elem_s)),
          OVLOG_POS);
    return -1;
  }
  char *addr = reinterpret_cast<char *>(e + 1);
  std::memcpy(addr, key.c_str(), key.size() + 1);
  cons_bucket &b = bucket_of(key);
  *e = apigw_cons_elem_s{addr, up, nullptr, b.e_head};
  if (b.e_head != nullptr) b.e_head->e_prev = e;
  b.e_head = e;
  b.count++;
  kiv_set_status(up, APIGW_ST_JUST_CONNECTED);
  return 1;
}

cli_t *apigw_cons_get(const char *key) {
  if (use_apigw_cons_pool == 0 || key == nullptr || key[0] == '\0') return nullptr;
  for (apigw_cons_elem_s *e = bucket_of(key).e_head; e != nullptr; e = e->e_next) {
    cli_t *up = e->serverp;
    // Different keys can share a bucket, so the text is compared too.
    if (std::strcmp(e->addr, key) != 0 || up->status != APIGW_ST_JUST_CONNECTED) continue;
    // This frees e, which is why up was read before and the loop ends here.
    apigw_cons_del(up);
    kiv_set_status(up, ST_READY);
    return up;
  }
  return nullptr;
}

void apigw_cons_del(cli_t *up) {
  if (use_apigw_cons_pool == 0 || up == nullptr) return;
  // Looked up by the connection itself, whatever its status: an element left behind would name
  // a slot that serves someone else.
  const std::string key = key_of(up);
  if (key.empty()) return;
  cons_bucket &b = bucket_of(key);
  for (apigw_cons_elem_s *e = b.e_head; e != nullptr; e = e->e_next) {
    if (e->serverp == up) {
      unlink_elem(b, e);
      return;
    }
  }
}
