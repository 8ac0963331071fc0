// Keyed string buffers: key/value records in one message-shaped allocation.

#include "skbuf.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ovlog.h"
#include "ovmem.h"
#include "ovshm_attach.h"

namespace {

// This file's number in the breadcrumb ring (the runtime library's files use 60 to 94).
constexpr uint32_t BC_FILE = 81;

// Offsets count from the start of the SKBUF, not from the first record. So an empty buffer has
// used == HEAD, and no record can lie at offset 0, which leaves 0 free to mean "none" in recent.
constexpr int HEAD = static_cast<int>(sizeof(SKBUF));

char *body(SKBUF *skb) { return reinterpret_cast<char *>(skb); }
skb_rec_s *rec_at(SKBUF *skb, int off) { return reinterpret_cast<skb_rec_s *>(body(skb) + off); }
char *rec_key(skb_rec_s *r) { return reinterpret_cast<char *>(r + 1); }
// The value starts right behind the key's NUL, because keylen counts that NUL. keylen must
// therefore be set before this is called.
char *rec_value(skb_rec_s *r) { return rec_key(r) + r->keylen; }

bool head_ok(SKBUF *skb) { return skb != nullptr && skb->magic == SKB_MAGIC; }
// Operations that change or save a buffer also insist on the message header in front of it.
bool owned_ok(SKBUF *skb) { return head_ok(skb) && skb_header(skb)->magic == OV_MAGIC; }

// The length of the record at off when it lies wholly inside the used part, else -1: a damaged
// buffer stops a walk instead of sending it past the allocation.
int rec_len_at(SKBUF *skb, int off) {
  // The two lengths take 8 bytes, which must lie inside the used part before they may be read.
  if (off < HEAD || off + 8 > skb->used) return -1;
  const skb_rec_s *r = rec_at(skb, off);
  // Each length counts a NUL, so 1 is the smallest valid one. Both are held against used before a
  // record size is computed from them.
  if (r->keylen < 1 || r->valuelen < 1 || r->keylen > skb->used || r->valuelen > skb->used) return -1;
  const int len = skb_rec_size(r->keylen, r->valuelen);
  return off + len <= skb->used ? len : -1;
}

// Both lengths include the NUL, so "ab" (3) never matches "abc" (4). The caller must have checked
// off with rec_len_at.
bool key_is(SKBUF *skb, int off, const char *key, int keylen) {
  skb_rec_s *r = rec_at(skb, off);
  return r->keylen == keylen && std::memcmp(rec_key(r), key, static_cast<size_t>(keylen)) == 0;
}

// Offset of the n-th occurrence of key, or -1.
int find_nth(SKBUF *skb, const char *key, int n) {
  const int keylen = static_cast<int>(std::strlen(key)) + 1;
  int seen = 0, off = HEAD;
  for (int i = 0; i < skb->elem_count; ++i) {
    const int len = rec_len_at(skb, off);
    if (len < 0) return -1;
    // seen goes up only on a matching key. For n = 1 the first match compares 0 with 1 and moves
    // on, the second compares 1 with 1 and is returned.
    if (key_is(skb, off, key, keylen) && seen++ == n) return off;
    off += len;
  }
  return -1;
}

// Checks no bounds: the caller has made sure that the whole record, padding included, fits at off.
void write_rec(SKBUF *skb, int off, const char *key, int keylen, const char *value, int valuelen) {
  skb_rec_s *r = rec_at(skb, off);
  r->keylen = keylen;
  r->valuelen = valuelen;
  std::memcpy(rec_key(r), key, static_cast<size_t>(keylen));
  std::memcpy(rec_value(r), value, static_cast<size_t>(valuelen));
  // The padding that skb_rec_size adds is zeroed, so bytes of an earlier record do not stay behind
  // in the buffer or in what is saved from it.
  const int pad = skb_rec_size(keylen, valuelen) - 8 - keylen - valuelen;
  std::memset(rec_value(r) + valuelen, 0, static_cast<size_t>(pad));
}

// The fill level is kept twice, in the buffer and as the message length in the header. Changing
// used without this call would let the two drift apart.
void set_used(SKBUF *skb, int used) {
  skb->used = used;
  skb_header(skb)->svci.len = used;
}

int append(SKBUF *skb, const char *key, const char *value) {
  const int keylen = static_cast<int>(std::strlen(key)) + 1;
  const int valuelen = static_cast<int>(std::strlen(value)) + 1;
  const int len = skb_rec_size(keylen, valuelen);
  // A record that ends exactly at asize still fits. The check comes before any write, so a refusal
  // leaves the buffer unchanged.
  if (skb->used + len > skb_header(skb)->asize) return -1;
  write_rec(skb, skb->used, key, keylen, value, valuelen);
  skb->elem_count++;
  set_used(skb, skb->used + len);
  skb->recent = 0;
  return 1;
}

uint32_t swap_out(int32_t v) { return htonl(static_cast<uint32_t>(v)); }
int32_t swap_in(int32_t v) { return static_cast<int32_t>(ntohl(static_cast<uint32_t>(v))); }

}  // namespace

// A small size is raised to the minimum, one too large is refused with null. size covers the SKBUF
// head as well as the records, but not the message header.
SKBUF *skbcreate(int size) {
  OV_BREADCRUMB(BC_FILE);
  if (size < SKB_MIN_SIZE) size = SKB_MIN_SIZE;
  if (size > SKB_MAX_SIZE) return nullptr;
  header_t *hp = ovmsg_alloc(SKB_HEADER_TYPE, 0, size, "skb", OVMEM_HEADER);
  if (hp == nullptr) return nullptr;
  // Clearing the body also sets elem_count and recent to their starting value of 0.
  std::memset(hp + 1, 0, static_cast<size_t>(size));
  hp->asize = size;
  hp->svci.len = HEAD;
  auto *skb = reinterpret_cast<SKBUF *>(hp + 1);
  skb->magic = SKB_MAGIC;
  skb->used = HEAD;
  return skb;
}

void skbfree(SKBUF *skb) {
  OV_BREADCRUMB(BC_FILE);
  if (!owned_ok(skb)) return;
  header_t *hp = skb_header(skb);
  hp->magic = 0;
  OVMEM_FREE(hp);
}

int skbput(SKBUF *skb, const char *key, const char *value) {
  OV_BREADCRUMB(BC_FILE);
  if (!owned_ok(skb) || key == nullptr || value == nullptr) return -1;
  return append(skb, key, value);
}

// Inserts in front of the present n-th occurrence, which then becomes number n + 1. With n beyond
// the count the gap is filled first: for a key that occurs once and n = 3, two empty values become
// occurrences 1 and 2 and the value becomes 3.
int skbputnth(SKBUF *skb, const char *key, const char *value, int n) {
  OV_BREADCRUMB(BC_FILE);
  if (!owned_ok(skb) || key == nullptr || value == nullptr || n < 0) return -1;
  int count = skbkeyoccur(skb, key);
  if (n >= count) {
    for (; count < n; ++count)  // fill the gap with empty values; they stay if the last one fails
      if (append(skb, key, "") < 0) return -1;
    return append(skb, key, value);
  }
  const int keylen = static_cast<int>(std::strlen(key)) + 1;
  const int valuelen = static_cast<int>(std::strlen(value)) + 1;
  const int len = skb_rec_size(keylen, valuelen);
  if (skb->used + len > skb_header(skb)->asize) return -1;
  const int at = find_nth(skb, key, n);
  if (at < 0 || at > skb->used) {
    // The counts contradict the records: nothing written from here on could be trusted.
    std::fprintf(stderr, "Assertion Error.\n");
    std::exit(-1);
  }
  // Opens a gap of len bytes at the insertion point. Records move here, so value pointers handed
  // out earlier no longer match, and key and value must not point into this buffer.
  std::memmove(body(skb) + at + len, body(skb) + at, static_cast<size_t>(skb->used - at));
  write_rec(skb, at, key, keylen, value, valuelen);
  skb->elem_count++;
  set_used(skb, skb->used + len);
  skb->recent = 0;
  return 1;
}

// Replaces an existing occurrence only; a missing one gives -1 and nothing is added. The value
// must not point into this buffer, since the records behind may move before it is copied.
int skbupdate(SKBUF *skb, const char *key, const char *value, int n) {
  OV_BREADCRUMB(BC_FILE);
  if (!owned_ok(skb) || key == nullptr || value == nullptr || n < 0) return -1;
  const int at = find_nth(skb, key, n);
  if (at < 0) return -1;
  skb_rec_s *r = rec_at(skb, at);
  const int keylen = r->keylen;
  const int valuelen = static_cast<int>(std::strlen(value)) + 1;
  const int oldlen = skb_rec_size(keylen, r->valuelen);
  const int newlen = skb_rec_size(keylen, valuelen);
  const int diff = newlen - oldlen;
  if (diff > 0 && skb->used + diff > skb_header(skb)->asize) return -1;
  // Only the records behind this one move, up for a longer value and down for a shorter one. The
  // byte count needs the old used, so set_used has to come after.
  if (diff != 0)
    std::memmove(body(skb) + at + newlen, body(skb) + at + oldlen, static_cast<size_t>(skb->used - at - oldlen));
  set_used(skb, skb->used + diff);
  write_rec(skb, at, key, keylen, value, valuelen);
  skb->recent = 0;
  return 1;
}

// Later occurrences of the key each move down by one number.
int skbdelete(SKBUF *skb, const char *key, int n) {
  OV_BREADCRUMB(BC_FILE);
  if (!owned_ok(skb) || key == nullptr || n < 0) return -1;
  const int at = find_nth(skb, key, n);
  if (at < 0) return -1;
  // Cannot be -1 here: find_nth has just accepted the same offset.
  const int len = rec_len_at(skb, at);
  std::memmove(body(skb) + at, body(skb) + at + len, static_cast<size_t>(skb->used - at - len));
  skb->elem_count--;
  set_used(skb, skb->used - len);
  skb->recent = 0;
  return 1;
}

int skbdelall(SKBUF *skb, const char *key) {
  OV_BREADCRUMB(BC_FILE);
  if (!owned_ok(skb) || key == nullptr) return -1;
  // Each deletion renumbers the rest, so the next one to go is again number 0. A key that does not
  // occur still gives 1.
  while (skbdelete(skb, key, 0) == 1) {
  }
  skb->recent = 0;
  return 1;
}

// A hit is also remembered in recent, so a following skbget with the same key goes on behind it.
// The result points into the buffer and holds only until records move.
char *skbgetnth(SKBUF *skb, const char *key, int n) {
  OV_BREADCRUMB(BC_FILE);
  if (!head_ok(skb) || key == nullptr || n < 0) return nullptr;
  skb->recent = 0;
  const int at = find_nth(skb, key, n);
  if (at < 0) return nullptr;
  skb->recent = at;
  return rec_value(rec_at(skb, at));
}

// Repeated calls with one key step through its values. With two occurrences the first call returns
// the first, the second the next, and the third null; recent then stays on the last, so further
// calls also give null. Another key starts from the front, and so does the same key after a change
// to the buffer.
char *skbget(SKBUF *skb, const char *key) {
  OV_BREADCRUMB(BC_FILE);
  if (!head_ok(skb) || key == nullptr) return nullptr;
  const int keylen = static_cast<int>(std::strlen(key)) + 1;
  int off = HEAD;
  if (skb->recent != 0) {
    // The remembered offset is checked like any other before its key is compared.
    const int len = rec_len_at(skb, skb->recent);
    if (len > 0 && key_is(skb, skb->recent, key, keylen)) off = skb->recent + len;
  }
  while (off < skb->used) {
    const int len = rec_len_at(skb, off);
    if (len < 0) return nullptr;
    if (key_is(skb, off, key, keylen)) {
      skb->recent = off;
      return rec_value(rec_at(skb, off));
    }
    off += len;
  }
  return nullptr;
}

// Returns -1 for an invalid buffer or a null key. In a damaged one it returns the matches counted
// up to the first bad record.
int skbkeyoccur(SKBUF *skb, const char *key) {
  OV_BREADCRUMB(BC_FILE);
  if (!head_ok(skb) || key == nullptr) return -1;
  const int keylen = static_cast<int>(std::strlen(key)) + 1;
  int count = 0, off = HEAD;
  for (int i = 0; i < skb->elem_count; ++i) {
    const int len = rec_len_at(skb, off);
    if (len < 0) break;
    if (key_is(skb, off, key, keylen)) count++;
    off += len;
  }
  return count;
}

int skbelemcount(SKBUF *skb) {
  OV_BREADCRUMB(BC_FILE);
  return head_ok(skb) ? skb->elem_count : -1;
}

int skbget_used(SKBUF *skb) {
  OV_BREADCRUMB(BC_FILE);
  return head_ok(skb) ? skb->used : -1;
}

// The capacity stands in the message header, hence the stricter check than for the count and the
// used size.
int skbget_asize(SKBUF *skb) {
  OV_BREADCRUMB(BC_FILE);
  return owned_ok(skb) ? skb_header(skb)->asize : -1;
}

// A null key logs every record.
int skbprint(SKBUF *skb, const char *key) {
  OV_BREADCRUMB(BC_FILE);
  if (!head_ok(skb)) return -1;
  const int keylen = key != nullptr ? static_cast<int>(std::strlen(key)) + 1 : 0;
  int off = HEAD;
  for (int i = 0; i < skb->elem_count; ++i) {
    const int len = rec_len_at(skb, off);
    if (len < 0) break;
    if (key == nullptr || key_is(skb, off, key, keylen)) {
      skb_rec_s *r = rec_at(skb, off);
      const char *pos = OVLOG_POS;
      _ovlog_trace(pos, ovlog_strlen(pos), "String key = \"%s\", value = \"%s\"", rec_key(r), rec_value(r));
    }
    off += len;
  }
  return 1;
}

int skbwrite(SKBUF *skb, const char *path) {
  OV_BREADCRUMB(BC_FILE);
  if (!owned_ok(skb) || path == nullptr) return -1;
  // O_EXCL makes an existing file an error instead of overwriting it.
  int fd = open(path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  header_t *hp = skb_header(skb);
  // The whole capacity is written, not just the used part, because skbread expects asize bytes
  // behind the header.
  const size_t total = static_cast<size_t>(OVMSG_HDR_SIZE + hp->asize);
  const ssize_t n = write(fd, hp, total);
  close(fd);
  return n == static_cast<ssize_t>(total) ? 1 : -1;
}

int skbread(SKBUF *skb, const char *path) {
  OV_BREADCRUMB(BC_FILE);
  if (!owned_ok(skb) || path == nullptr) return -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  header_t *hp = skb_header(skb);
  // The file's header goes into a local copy. The buffer's own header must keep its asize, which
  // describes this allocation and may be larger than the saved one.
  header_t saved;
  int rc = -1;
  if (read(fd, &saved, sizeof saved) == static_cast<ssize_t>(sizeof saved) && saved.magic == OV_MAGIC &&
      saved.asize >= HEAD && saved.asize <= hp->asize) {
    const ssize_t n = read(fd, skb, static_cast<size_t>(saved.asize));
    if (n == saved.asize) {
      if (skb->magic == SKB_MAGIC && skb->used >= HEAD && skb->used <= saved.asize && skb->elem_count >= 0) {
        hp->svci.len = skb->used;
        rc = 1;
      } else {
        // A damaged file must not leave counts that point past the buffer: start empty.
        std::memset(skb, 0, sizeof *skb);
        skb->magic = SKB_MAGIC;
        set_used(skb, HEAD);
      }
    }
  }
  close(fd);
  return rc;
}

// Works in place when dst is src, into a given dst, or into a new block of exactly header plus
// used bytes when dst is null. The caller owns that block and reaches it through the returned
// header.
header_t *_hton_data_skb(header_t * /*hp*/, SKBUF *src, SKBUF *dst, int *len) {
  OV_BREADCRUMB(BC_FILE);
  if (src == nullptr) return nullptr;
  const int used = src->used;
  if (len != nullptr) *len = used;
  if (dst == nullptr) {
    const int size = OVMSG_HDR_SIZE + used;
    auto *nhp = static_cast<header_t *>(OVMEM_ALLOC(static_cast<size_t>(size), "skb", OVMEM_HEADER));
    if (nhp == nullptr) {
      ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d %s:%d",
                  size, ovlog_basename(__FILE__), __LINE__);
      return nullptr;
    }
    std::memset(nhp, 0, sizeof *nhp);
    dst = reinterpret_cast<SKBUF *>(nhp + 1);
  }
  // The head fields and each record's lengths are read before their swapped form is stored; in
  // place, the walk would otherwise step by swapped numbers.
  const int32_t magic = src->magic, count = src->elem_count;
  int off = HEAD;
  while (off + 8 <= used) {
    skb_rec_s *s = rec_at(src, off);
    const int32_t kl = s->keylen, vl = s->valuelen;
    if (kl < 1 || vl < 1) break;
    const int rlen = skb_rec_size(kl, vl);
    if (off + rlen > used) break;
    // Key and value are bytes and need no swapping; just the two lengths in front of them do.
    if (dst != src) std::memcpy(body(dst) + off + 8, body(src) + off + 8, static_cast<size_t>(rlen - 8));
    skb_rec_s *d = rec_at(dst, off);
    d->keylen = static_cast<int32_t>(swap_out(kl));
    d->valuelen = static_cast<int32_t>(swap_out(vl));
    off += rlen;
  }
  dst->magic = static_cast<int32_t>(swap_out(magic));
  dst->elem_count = static_cast<int32_t>(swap_out(count));
  dst->used = static_cast<int32_t>(swap_out(used));
  dst->recent = 0;
  return skb_header(dst);
}

// The reverse of _hton_data_skb, but dst is required. src must really hold as many bytes as its
// head states, and dst must have room for them.
SKBUF *_ntoh_data_skb(header_t * /*hp*/, SKBUF *src, SKBUF *dst) {
  OV_BREADCRUMB(BC_FILE);
  if (src == nullptr || dst == nullptr) return nullptr;
  const int32_t magic = swap_in(src->magic), count = swap_in(src->elem_count), used = swap_in(src->used);
  int off = HEAD;
  while (off + 8 <= used) {
    // Lengths are still in network order here, so rec_len_at cannot be used and its checks are
    // repeated on the swapped values.
    skb_rec_s *s = rec_at(src, off);
    const int32_t kl = swap_in(s->keylen), vl = swap_in(s->valuelen);
    if (kl < 1 || vl < 1) break;
    const int rlen = skb_rec_size(kl, vl);
    if (off + rlen > used) break;
    if (dst != src) std::memcpy(body(dst) + off + 8, body(src) + off + 8, static_cast<size_t>(rlen - 8));
    skb_rec_s *d = rec_at(dst, off);
    d->keylen = kl;
    d->valuelen = vl;
    off += rlen;
  }
  dst->magic = magic;
  dst->elem_count = count;
  dst->used = used;
  dst->recent = 0;
  return dst;
}

// data must point just behind a message header, as the header is read from the bytes in front of
// it. The answer is 1 or -1, never 0, so it must be compared and not used as a truth value.
int is_data_buf_valid(const void *data) {
  OV_BREADCRUMB(BC_FILE);
  if (data == nullptr) return -1;
  return reinterpret_cast<const header_t *>(data)[-1].magic == OV_MAGIC ? 1 : -1;
}
