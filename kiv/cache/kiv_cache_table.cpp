// The response cache's table: the key hash, bucket chains and the least-recently-used list,
// adding with trimming, deleting, the update peers send (308), the selective refresh (144) and
// the cache list (370).
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "cache/kiv_cache.h"
#include "h2/kiv_h2.h"
#include "core/kiv_core_access.h"
#include "http_hdr.h"
#include "kiv.h"
#include "ovcfg_keyword.h"
#include "ovfnmatch.h"
#include "ovbytes_memo.h"
#include "ovhttp_access.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovreply.h"
#include "ovsection.h"
#include "route/kiv_route.h"

// Array of bucket heads indexed by the masked key hash. It is null while the cache is off, so code
// that walks it first checks cache_is_on or the pointer itself.
cache_t *cache = nullptr;
cache_manager_t *cache_manager = nullptr;
// Bucket count minus one, so 1024 buckets give 1023. Masking a hash reaches all buckets only when
// the count is a power of two.
unsigned int cache_hash_mask = 0;
// Bucket count of the live table. Zero means no table, and cache_is_on then answers false.
int cache_header_entry = 0;
// The part of the memory in use below one MiB. Whole MiB are carried into mem_cache_cur_inuse_mb
// of the statistics row, so the total is that counter times MIB plus this remainder, which stays
// between 0 and MIB - 1 after an add or a delete.
int64_t sum_size_of_cache_items = 0;
// Set to 1 when trim stopped at its deletion limit with memory still above the target. The next
// cache_add then trims again even if its own response would fit.
int del_flag_for_cache_mem_size = 0;

namespace {

constexpr int64_t MIB = 1048576;

// The five lifetimes as they were when the cache was set up.
struct {
  // Seconds, copied by init_cache. A changed lifetime setting therefore has no effect on new
  // entries until the table is set up again.
  int image, html, dir, zsv, rproxy;
} refresh;

// Null until the shared statistics are attached, so callers test the result before they count
// anything.
kiv_stat_t *stat_row() { return _shms.kiv != nullptr ? &_shms.kiv[my_kivi] : nullptr; }

bool real_path_key() { return node() != nullptr && node()->cache_key == CACHE_KEY_REAL_PATH; }

void malloc_failed(size_t size) {
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(size), OVLOG_POS);
}

// Compares the three numbers that the cache list prints as st_inode, st_size and last-modified.
// For file responses a difference in one of them means that the file behind the key has changed.
bool same_identity(const header_t *a, const header_t *b) {
  return a->xid.nkivno == b->xid.nkivno && a->xid.seqno == b->xid.seqno && a->xid.bqualno == b->xid.bqualno;
}

// The caller must pass the bucket the element is really in: when the element is first in its
// chain, that bucket's head is what gets rewritten. The bucket's count is left to the caller.
void unlink_elem(cache_elem_s *e, int hashi) {
  if (e->e_prev != nullptr) e->e_prev->e_next = e->e_next;
  else cache[hashi].e_head = e->e_next;
  if (e->e_next != nullptr) e->e_next->e_prev = e->e_prev;
  e->e_prev = e->e_next = nullptr;
}

void push_head(cache_elem_s *e, int hashi) {
  e->e_prev = nullptr;
  e->e_next = cache[hashi].e_head;
  if (e->e_next != nullptr) e->e_next->e_prev = e;
  cache[hashi].e_head = e;
}

// Works for a node at either end and for a sole node, where head and tail both become null.
void unlink_order(cache_order_t *o) {
  if (o->o_prev != nullptr) o->o_prev->o_next = o->o_next;
  else cache_manager->o_head = o->o_next;
  if (o->o_next != nullptr) o->o_next->o_prev = o->o_prev;
  else cache_manager->o_tail = o->o_prev;
  o->o_prev = o->o_next = nullptr;
}

// New nodes join at the tail and trim deletes from the head, so the head is the entry that was
// added longest ago.
void append_order(cache_order_t *o) {
  o->o_next = nullptr;
  o->o_prev = cache_manager->o_tail;
  if (o->o_prev != nullptr) o->o_prev->o_next = o;
  else cache_manager->o_head = o;
  cache_manager->o_tail = o;
}

// An element's own blocks (the replayed header block, the parsed fields) go with it; its packet
// is its caller's, which may still be sending it.
void free_elem(cache_elem_s *e) {
  if (e->hdr_hp != nullptr) OVMEM_FREE(e->hdr_hp);
  h2_head_fields_drop(e->h2_fields);
  OVMEM_FREE(e);
}

// A hit or a re-offer of an unchanged entry: front of its chain, one more use.
void touch(cache_elem_s *e, int hashi) {
  unlink_elem(e, hashi);
  push_head(e, hashi);
  e->acount++;
  e->ltime = _current_time;
}

// Deletes least recently used entries until below 75 % of the maximum, at most CACHE_TRIM_MAX of
// them; the flag carries an unfinished trim over to the next addition.
void trim() {
  kiv_stat_t *ks = stat_row();
  const int64_t max = node()->max_cache_memory_size;
  int deleted = 0;
  // Cleared first and set again only if the loop hits its limit, so a finished trim leaves no work
  // for the next addition.
  del_flag_for_cache_mem_size = 0;
  while (cache_manager->o_head != nullptr) {
    const int64_t inuse = ks != nullptr ? ks->mem_cache_cur_inuse_mb : 0;
    // Both sides are scaled so that integers can express 75 %. With a maximum of 100 the loop goes
    // on at 75 MB in use (76800 is not below 76800) and stops at 74 (75776).
    if (inuse * 1024 < max * 768) break;
    // Bounds the time a single addition can spend deleting. The memory test comes before this one,
    // so the flag is set only when there is still something to trim.
    if (deleted == CACHE_TRIM_MAX) {
      del_flag_for_cache_mem_size = 1;
      break;
    }
    // del_from_cache_item returns the number of entries left, so 0 is a success here and only a
    // negative value ends the loop.
    if (del_from_cache_item(cache_manager->o_head->elemp) < 0) break;
    deleted++;
  }
  if (del_flag_for_cache_mem_size == 0)
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00392] Used memory for KIV[%d] Cache is almost %dMB(MaxCacheMemorySize). KIV will delete old cache "
          "items. The current used memory for KIV[%d] Cache is %dMB. Consider increasing the MaxCacheMemorySize.",
          my_kivi, node()->max_cache_memory_size, my_kivi, ks != nullptr ? static_cast<int>(ks->mem_cache_cur_inuse_mb) : 0);
}

// The lifetime rule of the stored packet's cache type.
void apply_lifetime(cache_elem_s *e, int type) {
  // The reverse proxy lifetime also serves types not named in the switch.
  int value = refresh.rproxy;
  bool replaces = false;
  switch (type) {
    case CACHE_TYPE_IMAGE: value = refresh.image, replaces = true; break;
    case CACHE_TYPE_HTML:  value = refresh.html, replaces = true; break;
    case CACHE_TYPE_DIR:   value = refresh.dir, replaces = true; break;
    case CACHE_TYPE_ZSV:   value = refresh.zsv; break;
    default: break;
  }
  // Image, html and dir entries get the configured lifetime whatever the response said, and 0
  // means no expiry. At time 1000 with an image lifetime of 60, exptime becomes 1060 even if it
  // was 5000.
  if (replaces) e->exptime = value > 0 ? _current_time + value : 0;
  else if (e->exptime == 0 && value > 0) e->exptime = _current_time + value;
}

// URI and EXT entries of the key's path, so that a hit re-checks their access and credentials.
// A real-path key is a file's path as it is; a Host-and-path key gives back the request's path.
void find_entries(cache_elem_s *e, bool by_path) {
  // Both stay -1 when the configuration is not available or the look-up finds nothing.
  e->urii = e->exti = -1;
  if (_shmc.sysinfo == nullptr || node() == nullptr) return;
  const char *real = std::strchr(e->url, '/');
  const std::string request_path = by_path ? std::string() : cache_key_request_path(e->url);
  const char *path = by_path ? (real != nullptr ? real : "/") : request_path.c_str();
  // The look-up reads the method and writes the service name into a request packet.
  alignas(8) static char scratch[sizeof(header_t) + sizeof(http_hdr)];
  // The buffer is static, so what the previous look-up wrote into it must be cleared before it is
  // used again.
  std::memset(scratch, 0, sizeof scratch);
  auto *rhp = reinterpret_cast<header_t *>(scratch);
  reinterpret_cast<http_hdr *>(rhp + 1)->method = OV_METHOD_GET;
  const vhost_info_t *vh = e->vhosti >= 0 && _shmc.vhost != nullptr && e->vhosti < node()->vhost_count
                               ? &_shmc.vhost[e->vhosti] : nullptr;
  // A virtual host's own service order takes precedence over the node's. The value 2 looks up by
  // extension before URI; any other value tries the URI first.
  const int order = vh != nullptr ? vh->service_order : node()->service_order;
  int svrtype = 0;
  if (order == 2) get_svci_from_ext_uri(rhp, e->vhosti, path, &e->urii, &e->exti, &svrtype);
  else get_svci_from_uri_ext(rhp, e->vhosti, path, &e->urii, &e->exti, &svrtype);
}

// Tells every connected peer handler that the key's entry was replaced.
void send_cache_update(const char *key, int vhosti, int svrtype, const header_t *stored) {
  if (tproc == nullptr || node() == nullptr) return;
  // Recipients are counted before the packet is built, because the count goes into the packet and
  // no memory is needed when there are none.
  int peers = 0;
  for (int k = 0; k < node()->kiv; k++) {
    const int i = TPROC_SLOT_KIV0 + k;
    if (k != my_kivi && i < tproc_size && tproc[i].fd >= 0 && tproc[i].type == TPROC_KIV) peers++;
  }
  if (peers == 0) return;
  // The terminating NUL is part of the length: _cache_update ignores a message whose key has no
  // NUL within svci.len.
  const int len = static_cast<int>(std::strlen(key)) + 1;
  const size_t size = OVMSG_HDR_SIZE + static_cast<size_t>(len);
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(size, "cacheupdate", OVMEM_HEADER));
  if (hp == nullptr) {
    malloc_failed(size);
    return;
  }
  std::memset(hp, 0, OVMSG_HDR_SIZE);
  hp->magic = OV_MAGIC;
  hp->msgtype = CACHE_UPDATE;
  // rcode and type carry the virtual host and the service type here; _cache_update reads them back
  // from the same fields.
  hp->rcode = vhosti;
  hp->type = svrtype;
  // The identity of the new entry travels along, so a peer that already holds the same response
  // keeps it.
  hp->xid = stored->xid;
  // One packet is shared by all recipients, and etc counts the sends still open. The sending loop
  // below must therefore apply exactly the same test as the counting loop above.
  hp->etc = peers;
  hp->asize = len;
  hp->svci.flags = HP_FLAG_SHARED;
  hp->svci.len = len;
  std::memcpy(hp + 1, key, static_cast<size_t>(len));
  for (int k = 0; k < node()->kiv; k++) {
    const int i = TPROC_SLOT_KIV0 + k;
    if (k != my_kivi && i < tproc_size && tproc[i].fd >= 0 && tproc[i].type == TPROC_KIV)
      ready_for_send_to_tproc(&tproc[i], hp);
  }
}

const char *type_label(int type) {
  switch (type) {
    case CACHE_TYPE_IMAGE:  return "image";
    case CACHE_TYPE_HTML:   return "html";
    case CACHE_TYPE_DIR:    return "dir";
    case CACHE_TYPE_ZSV:    return "zsv";
    case CACHE_TYPE_RPROXY: return "rproxy";
    default:                return "N/A";
  }
}

void put_time(FILE *out, time_t t, bool raw_when_zero) {
  struct tm tmv;
  // Zero is printed as a plain number when asked for, so that a missing modification time does not
  // show up as a date in 1970.
  if ((t == 0 && raw_when_zero) || localtime_r(&t, &tmv) == nullptr) {
    std::fprintf(out, "%14d ", static_cast<int>(t));
    return;
  }
  std::fprintf(out, "%02d-%02dT%02d:%02d:%02d ", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
}

// What an entry counts against the cache's memory: its full copy, and its HTTP/2 fields.
int64_t entry_bytes(const cache_elem_s *e) {
  // Addition and deletion must arrive at the same figure for an entry, or the memory totals drift.
  return e->hp->svci.len + static_cast<int64_t>(h2_head_fields_bytes(e->h2_fields));
}

}  // namespace

bool cache_is_on() {
  return cache_header_entry > 0 && cache != nullptr && node() != nullptr && node()->cache_entry > 0 &&
         node()->max_cache_memory_size > 0 && node()->cache_max_file_size > 0;
}

// Hashes four bytes at a time as two little-endian halves, then the one to three bytes left, then
// a final mix. Bytes are combined by shifts, so the result does not depend on the machine's byte
// order or on alignment. An empty or null key gives 0.
uint32_t superfast_hash(const char *key, int len) {
  if (key == nullptr || len <= 0) return 0;
  const auto *p = reinterpret_cast<const unsigned char *>(key);
  auto half = [](const unsigned char *b) { return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8); };
  uint32_t hash = static_cast<uint32_t>(len);
  const int rem = len & 3;
  for (int n = len >> 2; n > 0; n--, p += 4) {
    hash += half(p);
    const uint32_t tmp = (half(p + 2) << 11) ^ hash;
    hash = (hash << 16) ^ tmp;
    hash += hash >> 11;
  }
  // The tail bytes count as signed chars: keys with bytes above 127 must land where they always
  // did, since other handlers and the session store compute the same value.
  switch (rem) {
    case 3:
      hash += half(p);
      hash ^= hash << 16;
      hash ^= static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(p[2]))) << 18;
      hash += hash >> 11;
      break;
    case 2:
      hash += half(p);
      hash ^= hash << 11;
      hash += hash >> 17;
      break;
    case 1:
      // The sign matters: for the one-byte key 0xFF the hash starts at 1 and adding -1 gives 0,
      // where an unsigned byte would give 256. For "a" the sum is 98, which the next two steps
      // turn into 100450 and then 150675.
      hash += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(p[0])));
      hash ^= hash << 10;
      hash += hash >> 1;
      break;
    default: break;
  }
  hash ^= hash << 3;
  hash += hash >> 5;
  hash ^= hash << 4;
  hash += hash >> 17;
  hash ^= hash << 25;
  hash += hash >> 6;
  return hash;
}

// A nonzero modulus serves tables of another size; with 0 the result is a bucket of this cache.
unsigned int cache_hash(const char *key, int len, unsigned int modulus) {
  if (key == nullptr || len <= 0) return 0;
  const uint32_t hash = superfast_hash(key, len);
  return modulus != 0 ? hash % modulus : hash & cache_hash_mask;
}

namespace {

// The unmasked hash of the last key, with the key's bytes (keys longer than the room are hashed
// each time). The mask is applied afresh: the table may be made again to another size.
thread_local ov_bytes_memo<192, uint32_t> last_key;

}  // namespace

// Gives the same bucket as cache_hash with modulus 0, but repeated calls for one key, as in a
// look-up followed by an add, hash it once. The memo is per thread, so it needs no lock.
unsigned int cache_bucket(const char *key, int len) {
  if (key == nullptr || len <= 0) return 0;
  const auto n = static_cast<size_t>(len);
  if (const uint32_t *hash = last_key.find(key, n)) return *hash & cache_hash_mask;
  const uint32_t hash = superfast_hash(key, len);
  last_key.keep(key, n, hash);
  return hash & cache_hash_mask;
}

// Returns 1 both when the table is ready and when the settings leave the cache off; -1 means that
// an allocation failed. An existing table must be cleared first, since its pointers are
// overwritten here.
int init_cache() {
  const node_info_t *n = node();
  if (n == nullptr) return 1;
  refresh = {n->cache_refresh_image, n->cache_refresh_html, n->cache_refresh_dir, n->cache_refresh_zsv,
             n->cache_refresh_rproxy};
  // Set before the checks, so that each early return leaves the cache off.
  cache_header_entry = 0;
  const int64_t mem_kib = static_cast<int64_t>(n->max_cache_memory_size) * 1024;
  if (n->cache_entry <= 0 || n->max_cache_memory_size <= 0) return 1;
  if (n->cache_max_file_size <= 0 && n->cache_max_compress_size <= 0) return 1;
  // Compared in KiB: a maximum of 1 MB is 1024, so a file limit of 2097152 bytes (2048 KiB)
  // exceeds the whole cache and leaves it off.
  if (mem_kib < n->cache_max_compress_size / 1024 || mem_kib < n->cache_max_file_size / 1024) return 1;
  const size_t size = sizeof(cache_t) * static_cast<size_t>(n->cache_entry);
  // Callers clear the table first: on a failure both stay null.
  ov_owned<cache_t> table = ov_own(static_cast<cache_t *>(OVMEM_ALLOC(size, "cache", OVMEM_HTTPCACHE)));
  if (table == nullptr) {
    malloc_failed(size);
    return -1;
  }
  std::memset(table.get(), 0, size);
  cache_manager = static_cast<cache_manager_t *>(OVMEM_ALLOC(sizeof(cache_manager_t), "cache_manager", OVMEM_HTTPCACHE));
  if (cache_manager == nullptr) {
    malloc_failed(sizeof(cache_manager_t));
    return -1;
  }
  // The global takes the table only after both allocations succeeded; until then the owner frees
  // it on return.
  cache = table.release();
  std::memset(cache_manager, 0, sizeof(cache_manager_t));
  cache_hash_mask = static_cast<unsigned int>(n->cache_entry - 1);
  cache_header_entry = n->cache_entry;
  sum_size_of_cache_items = 0;
  del_flag_for_cache_mem_size = 0;
  if (kiv_stat_t *ks = stat_row(); ks != nullptr) ks->mem_cache_cur_inuse_mb = ks->cached_response_count = 0;
  return 1;
}

// Returns 0 when there was no table, 1 after a normal clearing and -1 if some element lacked its
// order node. The table is gone in the last two cases.
int clear_cache() {
  if (cache == nullptr || cache_header_entry <= 0) return 0;
  int result = 1;
  for (int b = 0; b < cache_header_entry; b++) {
    // The head is read afresh on each pass because both branches unlink the element they handle,
    // which also ends the loop.
    while (cache[b].e_head != nullptr) {
      cache_elem_s *e = cache[b].e_head;
      if (e->orderp == nullptr) {
        // Without its LRU node the element cannot be deleted the normal way; drop it here.
        unlink_elem(e, b);
        cache_drop_answer(e);
        free_cache_hp(e->hp);
        free_elem(e);
        result = -1;
        continue;
      }
      del_from_cache_item(e);
    }
  }
  OVMEM_FREE(cache);
  OVMEM_FREE(cache_manager);
  cache = nullptr;
  cache_manager = nullptr;
  cache_header_entry = 0;
  sum_size_of_cache_items = 0;
  del_flag_for_cache_mem_size = 0;
  if (kiv_stat_t *ks = stat_row(); ks != nullptr) ks->mem_cache_cur_inuse_mb = ks->cached_response_count = 0;
  return result;
}

// The first entry with an explicit setting decides, in the order directory, URI, extension,
// server, reverse proxy. Either of the two low option bits makes a setting explicit, and bit 1
// means yes, also when both are set. With directory options 0 and URI options 2 the answer is 0,
// even if the extension has 1. Without any setting the answer is 0.
int _is_cacheable(int diri, int urii, int exti, int svri, int rproxyi) {
  const system_info_t *sys = _shmc.sysinfo;
  auto decide = [](int options) { return (options & 1) != 0 ? 1 : 0; };
  if (sys != nullptr) {
    if (diri >= 0 && diri < sys->dir_count && (_shmc.dir[diri].options & 3) != 0) return decide(_shmc.dir[diri].options);
    if (urii >= 0 && urii < sys->uri_count && (_shmc.uri[urii].options & 3) != 0) return decide(_shmc.uri[urii].options);
    if (exti >= 0 && exti < sys->ext_count && (_shmc.ext[exti].options & 3) != 0) return decide(_shmc.ext[exti].options);
  }
  // A server index of -2 counts as cacheable, but only after directory, URI and extension had
  // their say.
  if (svri == -2) return 1;
  if (svri >= 0 && node() != nullptr && svri < node()->svr_count && (_shmc.svr[svri].options & 3) != 0)
    return decide(_shmc.svr[svri].options);
  if (sys != nullptr && rproxyi >= 0 && rproxyi < sys->reverse_proxy_count &&
      (_shmc.reverse_proxy[rproxyi].options & 3) != 0)
    return decide(_shmc.reverse_proxy[rproxyi].options);
  return 0;
}

// Takes the entry out of both lists, the counters and the memory totals, then frees it. The
// pointer is invalid afterwards, so callers that walk a chain must fetch the next element first or
// stop. Returns the number of entries left, or -1 with nothing changed if the element has no order
// node.
int del_from_cache_item(cache_elem_s *e) {
  cache_order_t *o = e->orderp;
  if (o == nullptr) return -1;
  // The bucket is stored in the order node, so it is read before the node is freed.
  const int hashi = o->hashi;
  unlink_order(o);
  OVMEM_FREE(o);
  cache_manager->total_count--;
  kiv_stat_t *ks = stat_row();
  if (ks != nullptr) ks->cached_response_count--;
  unlink_elem(e, hashi);
  header_t *hp = e->hp;
  // Measured now because free_elem drops the HTTP/2 fields that are part of the figure.
  const int64_t len = entry_bytes(e);
  cache_drop_answer(e);
  free_elem(e);
  // Clients still sending the packet keep it; the last release frees it.
  if (hp->etc < 1) OVMEM_FREE(hp);
  else hp->svci.cd = 0;
  cache[hashi].count--;
  sum_size_of_cache_items -= len % MIB;
  if (ks != nullptr) ks->mem_cache_cur_inuse_mb -= static_cast<uint32_t>(len / MIB);
  // Borrows one MiB when the remainder goes negative. With a remainder of 100, deleting an entry
  // of 1 MiB and 200 bytes gives -100 and takes 1 from the counter; the borrow takes another 1 and
  // leaves a remainder of 1048476.
  if (sum_size_of_cache_items < 0) {
    if (ks != nullptr) ks->mem_cache_cur_inuse_mb--;
    sum_size_of_cache_items += MIB;
  }
  return cache_manager->total_count;
}

namespace {

// An element not in the table yet takes its packets and parsed fields with it.
struct unlisted_elem_deleter {
  void operator()(cache_elem_s *e) const noexcept {
    OVMEM_FREE(e->hp);
    free_elem(e);
  }
};

}  // namespace

// Returns 1 when the response was stored and -1 when it was not, which includes the case where an
// unchanged entry is already there. An older entry under the same key is removed before the new
// one is built, so a later failure leaves the key uncached.
int cache_add(const char *key, int vhosti, header_t *offered, int svrtype, int compression) {
  if (!cache_is_on()) {
    offered->svci.flags &= ~KIVP_RQ_CACHEABLE;
    return -1;
  }
  const int keylen = static_cast<int>(strnlen(key, CACHE_KEY_MAX));
  // A key that fills the whole room has no space for its NUL and is not cached.
  if (keylen >= CACHE_KEY_MAX) return -1;
  const int hashi = static_cast<int>(cache_bucket(key, keylen));
  // When the key is a file's real path, virtual hosts share the entry, so the host index is left
  // out of the comparison.
  const bool by_path = svrtype == 1 && real_path_key();
  bool tell_peers = false;
  for (cache_elem_s *e = cache[hashi].e_head; e != nullptr; e = e->e_next) {
    // Compression is part of the match: a plain and a compressed copy of one response live side by
    // side under the same key.
    if (std::strcmp(e->url, key) != 0 || e->compression != compression || !(by_path || e->vhosti == vhosti)) continue;
    if (svrtype == 1 && same_identity(e->hp, offered)) {
      if (e->hp->svci.cd != 0) {
        touch(e, hashi);
        return -1;
      }
      del_from_cache_item(e);
    } else {
      // Another identity, or a response that is not of service type 1, replaces the entry. Peers
      // may hold the old one too, so they are told once the new entry is in place.
      del_from_cache_item(e);
      tell_peers = true;
    }
    // The element has been freed, so the loop must not step on from it.
    break;
  }
  kiv_stat_t *ks = stat_row();
  const int64_t inuse = ks != nullptr ? ks->mem_cache_cur_inuse_mb : 0;
  // Only whole MiB of the new response count: 3.5 MiB with 97 in use and a maximum of 100 gives
  // 100 and starts a trim.
  if (offered->svci.len / MIB + inuse >= node()->max_cache_memory_size || del_flag_for_cache_mem_size == 1) trim();

  std::unique_ptr<cache_elem_s, unlisted_elem_deleter> unlisted(
      static_cast<cache_elem_s *>(OVMEM_ALLOC(sizeof(cache_elem_s), "cache elem", OVMEM_HTTPCACHE)));
  if (unlisted == nullptr) {
    malloc_failed(sizeof(cache_elem_s));
    return -1;
  }
  cache_elem_s *e = unlisted.get();
  // The deleter reads the packet, header block and field pointers, so they must be null before the
  // first return that can run it.
  std::memset(e, 0, sizeof *e);
  e->compression = compression;
  if (parse_reply_header(e, offered) < 0) return -1;
  e->vhosti = vhosti;
  std::memcpy(e->url, key, static_cast<size_t>(keylen) + 1);
  e->ltime = _current_time;
  // Must follow the parsing, since it depends on the packet's type and on an expiry that may
  // already be set.
  apply_lifetime(e, e->hp->type);
  e->acount = 0;
  // rcode brings the directory index in and is cleared below, so it is saved here first. An index
  // outside the table becomes -1.
  const int diri = e->hp->rcode;
  e->diri = _shmc.sysinfo != nullptr && diri >= 0 && diri < _shmc.sysinfo->dir_count ? diri : -1;
  find_entries(e, by_path);
  header_t *hp = e->hp;
  if (hp->msgtype == CACHE_LAST_PIECE) hp->msgtype = OVREPLY_KEEP;
  hp->svci.flags |= HP_FLAG_CACHED;
  // No client is sending the stored packet yet. A deletion frees the packet directly while this
  // stays below 1.
  hp->etc = 0;
  hp->rcode = 0;
  // The time of addition, shown in the cache list; a nonzero value also marks the packet as
  // current when the same response is offered again.
  hp->svci.cd = static_cast<int32_t>(_current_time);

  // Allocated before anything is linked, so a failure here leaves lists and counters untouched and
  // the deleter cleans up the element.
  auto *o = static_cast<cache_order_t *>(OVMEM_ALLOC(sizeof(cache_order_t), "cache_order", OVMEM_HTTPCACHE));
  if (o == nullptr) {
    malloc_failed(sizeof(cache_order_t));
    return -1;
  }
  (void)unlisted.release();  // the table holds it from here
  push_head(e, hashi);
  cache[hashi].count++;
  o->elemp = e;
  o->hashi = hashi;
  e->orderp = o;
  append_order(o);
  cache_manager->total_count++;
  if (ks != nullptr) ks->cached_response_count++;
  sum_size_of_cache_items += offered->svci.len + static_cast<int64_t>(h2_head_fields_bytes(e->h2_fields));
  // Carries full MiB into the counter. A remainder of 900000 plus an entry of 200000 bytes makes
  // 1100000: the counter grows by 1 and 51424 remains.
  if (ks != nullptr) ks->mem_cache_cur_inuse_mb += static_cast<uint32_t>(sum_size_of_cache_items / MIB);
  sum_size_of_cache_items %= MIB;
  if (tell_peers) send_cache_update(key, vhosti, svrtype, hp);
  return 1;
}

// Handles a peer's notice that it replaced an entry: a local entry with another identity is
// deleted, and the next request brings in the new response. Returns 1 also when there was nothing
// to do, and -1 only if the deletion failed.
int _cache_update(const header_t *msg) {
  if (!cache_is_on() || msg->svci.len < 1) return 1;
  const char *key = reinterpret_cast<const char *>(msg + 1);
  const int keylen = static_cast<int>(strnlen(key, static_cast<size_t>(msg->svci.len)));
  if (keylen >= msg->svci.len) return 1;  // no terminating NUL: not a key
  const int hashi = static_cast<int>(cache_bucket(key, keylen));
  const bool by_path = msg->type == 1 && real_path_key();
  for (cache_elem_s *e = cache[hashi].e_head; e != nullptr; e = e->e_next) {
    if (std::strcmp(e->url, key) != 0 || !(by_path || e->vhosti == msg->rcode)) continue;
    if (same_identity(e->hp, msg)) continue;
    return del_from_cache_item(e) < 0 ? -1 : 1;
  }
  return 1;
}

// Deletes entries whose type is among the message's type flags and whose key matches the pattern,
// if one is given. Without type flags nothing is selected; without a pattern the type alone
// decides.
int cache_refresh(const header_t *msg) {
  if (!cache_is_on()) return 1;
  const int types = msg->svci.flags & (CACHE_TYPE_IMAGE | CACHE_TYPE_HTML | CACHE_TYPE_DIR | CACHE_TYPE_ZSV |
                                       CACHE_TYPE_RPROXY);
  std::string pattern;
  if ((msg->svci.flags & CACHE_REFRESH_PATTERN) != 0 && msg->svci.len > 0) {
    const char *body = reinterpret_cast<const char *>(msg + 1);
    // The body need not end in a NUL, so the copy is limited to the message's length.
    pattern.assign(body, strnlen(body, static_cast<size_t>(msg->svci.len)));
  }
  for (int b = 0; b < cache_header_entry; b++) {
    cache_elem_s *e = cache[b].e_head;
    while (e != nullptr) {
      // Fetched before the deletion, which frees the element.
      cache_elem_s *next = e->e_next;
      const bool selected = (e->hp->type & types) != 0 &&
                            (pattern.empty() || _match_pattern(e->url, pattern.c_str()) == 1);
      if (selected && del_from_cache_item(e) < 0) return -1;
      e = next;
    }
  }
  return 1;
}

// Prints in bucket order, not by age or use. The in-use column is the number of sends still
// holding the packet.
void cache_write_list(FILE *out) {
  if (!cache_is_on()) return;
  std::fprintf(out, "Each line represents a cached response and shows the following information.\n");
  std::fprintf(out, " [no] [type] [url(real path)]                             [content length]    [hit] [in-use] "
                    "[cache added]  [last access]  [expires at]   [last-modified] [st_inode] [st_size]\n");
  int no = 0;
  long long total = 0;
  for (int b = 0; b < cache_header_entry; b++) {
    for (const cache_elem_s *e = cache[b].e_head; e != nullptr; e = e->e_next) {
      const header_t *hp = e->hp;
      std::fprintf(out, "%5d %-6s %-50s %9d %8d %8d ", ++no, type_label(hp->type), e->url, hp->clen, e->acount, hp->etc);
      put_time(out, hp->svci.cd, false);
      put_time(out, e->ltime, false);
      // An entry without an expiry shows N/A instead of a date.
      if (hp->svci.cd != 0 && e->exptime != 0) put_time(out, e->exptime, false);
      else std::fprintf(out, "           N/A ");
      put_time(out, static_cast<uint32_t>(hp->xid.bqualno), true);
      std::fprintf(out, "%11d %9d\n", hp->xid.nkivno, hp->xid.seqno);
      total += hp->clen;
    }
  }
  std::fprintf(out, "Total cached response=%d\n", no);
  std::fprintf(out, "Total content length=%lld\n", total);
}

int cache_dump_list() {
  FILE *out = kiv_open_dump_file("cachelist");
  if (out == nullptr) return -1;
  cache_write_list(out);
  std::fclose(out);
  return 0;
}

// Called after a setting has changed. Only the four size settings matter here; other fields leave
// the cached entries alone.
void cache_setting_changed(int section, int field) {
  if (section != SEC_NODE) return;
  switch (field) {
    case NODE_MaxCacheMemorySize:
    case NODE_CacheEntry:
    case NODE_CacheMaxFileSize:
    case NODE_CacheMaxCompressSize: break;  // the cache's size settings
    default: return;
  }
  // The table and its limits follow the new sizes; entries made under the old ones go.
  clear_cache();
  // Must come after the clearing, because init_cache overwrites the table pointers. If the new
  // sizes turn the cache off, it stays empty and cache_is_on answers false.
  init_cache();
}
