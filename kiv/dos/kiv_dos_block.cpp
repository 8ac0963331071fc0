// The blocker's table: client records hashed by address, each with its own page table, counted
// in sliding windows and swept of idle records on the request path (it has no timer of its own).
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

#include "kiv_dos.h"
#include "ovmem.h"
#include "ovown.h"

ahp_node **ahp_tbl = nullptr;
int ahp_size = 0;
int ahp_page_count = 0;
int ahp_page_interval = 1;
int ahp_site_count = 0;
int ahp_site_interval = 1;
int ahp_block_period = 0;
int ahp_removal_time = 0;
time_t ahp_last_inactive_check_time = 0;
int ahp_vhost_count = 0;
int ahp_total_clients = 0;
int ahp_total_pages = 0;

const int ahp_prime_numbers[] = {
    53,     97,     193,     389,     769,     1543,    3079,     6151,     12289,    24593,    49157,
    98317,  196613, 393241,  786433,  1572869, 3145739, 6291469,  12582917, 25165843, -1,
};

namespace {

// Bucket count for a configured table size, or -1 when it is too large for the table.
int bucket_count(int table_size) {
  if (table_size <= ahp_prime_numbers[0] - 1) return ahp_prime_numbers[0];
  for (int i = 1; ahp_prime_numbers[i] > 0; i++)
    if (ahp_prime_numbers[i] > table_size) return ahp_prime_numbers[i];
  return -1;
}

// An IPv4 client equals its IPv4-mapped IPv6 form, so both must land in the same bucket: hash the
// mapped form by its IPv4 word, as the runtime's hash does for the plain form.
uint32_t address_hash(const ov_sockaddr_t *sa) {
  if (sa->family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&sa->sa.sin6.sin6_addr)) {
    uint32_t w;
    std::memcpy(&w, sa->sa.sin6.sin6_addr.s6_addr + 12, sizeof w);
    return w;
  }
  return ov_sockaddr_hashcode(sa);
}

// Unsigned all the way: a request without a virtual host has index -1.
int page_bucket(int vhosti, const char *url) {
  uint32_t sum = static_cast<uint32_t>(vhosti);
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(url); *p != 0; p++) sum += *p;
  return static_cast<int>(sum % static_cast<uint32_t>(ahp_size));
}

ahp_page **new_page_table() {
  const size_t bytes = sizeof(ahp_page *) * static_cast<size_t>(ahp_size);
  auto *tbl = static_cast<ahp_page **>(OVMEM_ALLOC(bytes, "dos block page table", OVMEM_DOSBLOCK));
  if (tbl != nullptr) std::memset(tbl, 0, bytes);
  return tbl;
}

ahp_node *find_node(const ov_sockaddr_t *client, int bucket) {
  for (ahp_node *n = ahp_tbl[bucket]; n != nullptr; n = n->next)
    if (ov_sockaddr_equal(&n->sa, client)) return n;
  return nullptr;
}

ahp_node *new_node(const ov_sockaddr_t *client, int bucket, time_t now) {
  auto *n = static_cast<ahp_node *>(OVMEM_ALLOC(sizeof(ahp_node), "dos block node", OVMEM_DOSBLOCK));
  if (n == nullptr) return nullptr;
  std::memset(n, 0, sizeof(*n));
  n->sa = *client;
  n->timestamp = now;
  n->next = ahp_tbl[bucket];
  if (n->next != nullptr) n->next->prev = n;
  ahp_tbl[bucket] = n;
  ahp_total_clients++;
  return n;
}

ahp_page *find_or_add_page(ahp_node *n, int vhosti, const char *url, time_t now) {
  const int b = page_bucket(vhosti, url);
  for (ahp_page *p = n->page_tbl[b]; p != nullptr; p = p->next)
    if (p->vhosti == vhosti && std::strcmp(p->url, url) == 0) return p;
  ov_owned<ahp_page> owned =
      ov_own(static_cast<ahp_page *>(OVMEM_ALLOC(sizeof(ahp_page), "dos block page", OVMEM_DOSBLOCK)));
  if (owned == nullptr) return nullptr;
  char *copy = OVMEM_STRDUP(url, "dos block page url", OVMEM_DOSBLOCK);
  if (copy == nullptr) return nullptr;
  ahp_page *p = owned.release();
  p->url = copy;
  p->vhosti = vhosti;
  p->page_hit = 0;
  p->timestamp = now;
  p->next = n->page_tbl[b];
  n->page_tbl[b] = p;
  ahp_total_pages++;
  return p;
}

// Counts one request in a sliding window that began at start: true when it reaches limit (the
// count is then left as it was); a window that has run out starts anew with this request.
bool limit_reached(int &hit, time_t &start, int limit, int interval, time_t now) {
  if (now - start >= interval) {
    hit = 1;
    start = now;
    return false;
  }
  if (hit + 1 >= limit) return true;
  hit++;
  return false;
}

int block(ahp_node *n, time_t now) {
  // A block until restart never ends by time, so its pages would never be counted again.
  if (ahp_block_period == 0) ahp_remove_pages(n);
  n->site_hit = -1;
  n->timestamp = now;
  return OV_DOS_BLOCKED_NOW;
}

// Differences are taken in 32 bits of seconds.
int32_t age(time_t now, time_t then) { return static_cast<int32_t>(now - then); }

void sweep(time_t now) {
  if (ahp_last_inactive_check_time != 0 && age(now, ahp_last_inactive_check_time) < ahp_removal_time) return;
  ahp_last_inactive_check_time = now;
  for (int b = 0; b < ahp_size; b++) {
    ahp_node *n = ahp_tbl[b];
    while (n != nullptr) {
      ahp_node *next = n->next;
      // A counting record ages from its window start; a blocked or uncounted one from its last request.
      const time_t since = n->site_hit > 0 ? n->timestamp : n->last_atime;
      if (age(now, since) >= ahp_removal_time) ahp_remove_node(n, b);
      n = next;
    }
  }
}

}  // namespace

int ov_dos_block_init(int table_size, int vhost_count, int block_period, int page_count, int page_interval,
                      int site_count, int site_interval) {
  ov_dos_block_release();
  if (page_count <= 0 && site_count <= 0) return 0;
  const int size = bucket_count(table_size);
  if (size < 0) return -1;
  const size_t bytes = sizeof(ahp_node *) * static_cast<size_t>(size);
  ahp_tbl = static_cast<ahp_node **>(OVMEM_ALLOC(bytes, "dos block hash table", OVMEM_DOSBLOCK));
  if (ahp_tbl == nullptr) return -1;
  std::memset(ahp_tbl, 0, bytes);
  ahp_size = size;
  ahp_vhost_count = vhost_count;
  ahp_page_count = page_count == 1 ? 2 : page_count;
  ahp_page_interval = page_interval < 1 ? 1 : page_interval;
  ahp_site_count = site_count == 1 ? 2 : site_count;
  ahp_site_interval = site_interval < 1 ? 1 : site_interval;
  ahp_block_period = block_period;
  // Long enough that no record is dropped while one of its windows or its block is still open.
  ahp_removal_time = ahp_block_period;
  if (ahp_removal_time < ahp_site_interval) ahp_removal_time += ahp_site_interval;
  if (ahp_removal_time < ahp_page_interval) ahp_removal_time += ahp_page_interval;
  ahp_last_inactive_check_time = 0;
  return 0;
}

int ov_dos_block_check(const ov_sockaddr_t *client, int vhosti, const char *url, time_t now) {
  if (ahp_tbl == nullptr) return OV_DOS_PASS;
  // An address that equals nothing, not even itself, could only ever add records.
  if (client == nullptr || (client->family != AF_INET && client->family != AF_INET6)) return OV_DOS_PASS;
  if (url == nullptr) url = "";

  const int bucket = static_cast<int>(address_hash(client) % static_cast<uint32_t>(ahp_size));
  ahp_node *n = find_node(client, bucket);
  if (n == nullptr && (n = new_node(client, bucket, now)) == nullptr) return OV_DOS_PASS;
  n->last_atime = now;

  if (n->site_hit == -1) {
    if (ahp_block_period == 0) return OV_DOS_BLOCKED;
    if (now - n->timestamp < ahp_block_period) {
      if (now == n->timestamp) return OV_DOS_BLOCKED;
      n->timestamp = now;
      return OV_DOS_BLOCK_RENEWED;
    }
    // The block has run out: count this request as usual.
  }

  if (ahp_page_count > 1) {
    // Only a record that counts pages carries a page table: it takes ahp_size pointers.
    if (n->page_tbl == nullptr && (n->page_tbl = new_page_table()) == nullptr) return OV_DOS_PASS;
    ahp_page *p = find_or_add_page(n, vhosti, url, now);
    if (p == nullptr) return OV_DOS_PASS;
    if (limit_reached(p->page_hit, p->timestamp, ahp_page_count, ahp_page_interval, now)) return block(n, now);
  }

  if (ahp_site_count > 1) {
    if (limit_reached(n->site_hit, n->timestamp, ahp_site_count, ahp_site_interval, now)) return block(n, now);
  }

  sweep(now);
  return OV_DOS_PASS;
}

int ahp_remove_pages(ahp_node *node) {
  if (node == nullptr || node->page_tbl == nullptr) return -1;
  for (int b = 0; b < ahp_size; b++) {
    ahp_page *p = node->page_tbl[b];
    while (p != nullptr) {
      ahp_page *next = p->next;
      OVMEM_FREE(p->url);
      OVMEM_FREE(p);
      ahp_total_pages--;
      p = next;
    }
  }
  OVMEM_FREE(node->page_tbl);
  node->page_tbl = nullptr;
  return 0;
}

int ahp_remove_node(ahp_node *node, int bucket) {
  if (node == nullptr || ahp_tbl == nullptr || bucket < 0 || bucket >= ahp_size) return -1;
  if (node->prev != nullptr)
    node->prev->next = node->next;
  else
    ahp_tbl[bucket] = node->next;
  if (node->next != nullptr) node->next->prev = node->prev;
  ahp_remove_pages(node);
  OVMEM_FREE(node);
  ahp_total_clients--;
  return 0;
}

void ov_dos_block_release() {
  if (ahp_tbl != nullptr) {
    for (int b = 0; b < ahp_size; b++)
      while (ahp_tbl[b] != nullptr) ahp_remove_node(ahp_tbl[b], b);
    OVMEM_FREE(ahp_tbl);
  }
  ahp_tbl = nullptr;
  ahp_size = 0;
  ahp_page_count = 0;
  ahp_site_count = 0;
  ahp_last_inactive_check_time = 0;
}
