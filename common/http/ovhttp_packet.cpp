// The request packet editor. One append rule serves the request reader, the header parser and the
// filter host's editor: strings go to svci.len, the packet grows with OVMSG_GROW_SLACK to spare,
// `used` is never touched. Appending may move the packet, so slots are named by their byte
// position in http_hdr and written after the append, never through a pointer taken before it.

#include "ovhttp_packet.h"

#include <strings.h>
#include <sys/time.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ovescape.h"
#include "ovhash.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovreply.h"
#include "ovshm_attach.h"
#include "skbuf.h"

namespace {

constexpr uint32_t BC_FILE = 86;

char *base_of(header_t *hp) { return reinterpret_cast<char *>(hp + 1); }

int32_t &slot_at(header_t *hp, size_t pos) { return *reinterpret_cast<int32_t *>(base_of(hp) + pos); }

constexpr size_t uri_pos(int slot) { return offsetof(http_hdr, uri) + sizeof(int32_t) * static_cast<size_t>(slot); }
constexpr size_t shdr_pos(int slot) { return offsetof(http_hdr, shdr) + sizeof(int32_t) * static_cast<size_t>(slot); }
constexpr size_t dhdr_value_pos(int i) {
  return offsetof(http_hdr, dhdr) + sizeof(kivp_dhdr_s) * static_cast<size_t>(i) + offsetof(kivp_dhdr_s, value);
}

// How an append failed, for the caller's message: the block size that was asked for.
struct grow_fail {
  int size = 0;
};

// Makes room for need payload bytes with slack to spare. 1, or -1 with the size that was asked.
int grow(header_t **hpp, int64_t need, int slack, grow_fail *why) {
  // Nearly every append fits the room the packet has: no call for it.
  if ((*hpp)->asize >= need) return 1;
  const int r = ovmsg_grow_slack(hpp, need, slack, "client request", OVMEM_HEADER);
  if (r == 1) return 1;
  // Past what a message can hold the size is shown as -1, as no block was asked for.
  why->size = r == -1 ? -1 : static_cast<int>(need) + OVMSG_HDR_SIZE + slack;
  return -1;
}

// The one append: len bytes and a NUL at svci.len. The bytes may lie inside the packet itself
// (a value copied from another slot); their place is kept across a move. The offset, or -1.
int append(header_t **hpp, const char *bytes, int len, grow_fail *why) {
  if (hpp == nullptr || *hpp == nullptr || bytes == nullptr || len < 0) return -1;
  header_t *hp = *hpp;
  const int off = hp->svci.len;
  const char *start = base_of(hp);
  const bool inside = bytes >= start && bytes < start + hp->asize;
  const std::ptrdiff_t inside_at = inside ? bytes - start : 0;
  if (grow(hpp, static_cast<int64_t>(off) + len + 1, OVMSG_GROW_SLACK, why) < 0) return -1;
  hp = *hpp;
  if (inside) bytes = base_of(hp) + inside_at;
  char *dst = base_of(hp) + off;
  std::memmove(dst, bytes, static_cast<size_t>(len));
  dst[len] = '\0';
  hp->svci.len += len + 1;
  return off;
}

// Appends "old<sep>value" as one new string (old named by its offset). The offset, or -1.
int join(header_t **hpp, int old_off, const char *sep, const char *value, int len, grow_fail *why) {
  const char *old = kivp_str_at(*hpp, old_off);
  if (old == nullptr || value == nullptr || len < 0) return -1;
  const int olen = static_cast<int>(std::strlen(old));
  const int slen = static_cast<int>(std::strlen(sep));
  const int off = (*hpp)->svci.len;
  const char *start = base_of(*hpp);
  const bool inside = value >= start && value < start + (*hpp)->asize;
  const std::ptrdiff_t inside_at = inside ? value - start : 0;
  if (grow(hpp, static_cast<int64_t>(off) + olen + slen + len + 1, OVMSG_GROW_SLACK, why) < 0) return -1;
  char *base = base_of(*hpp);
  if (inside) value = base + inside_at;
  std::memmove(base + off, base + old_off, static_cast<size_t>(olen));
  std::memcpy(base + off + olen, sep, static_cast<size_t>(slen));
  std::memmove(base + off + olen + slen, value, static_cast<size_t>(len));
  base[off + olen + slen + len] = '\0';
  (*hpp)->svci.len += olen + slen + len + 1;
  return off;
}

// ---- Failure reports of the two families ----

int client_fail(kivc_t *c, const grow_fail &why, int line) {
  ovlog(_orvane_my_logger, OVLOG_WARN, "[KIV-00091] realloc failed. size=%d %s:%d", why.size,
        ovlog_basename(__FILE__), line);
  kivc_http_error(c, 500, "[ERR-00008] Realloc failed. {size=%d}", why.size);
  return -1;
}

int editor_fail(const grow_fail &why) {
  if (why.size == 0) return -1;  // refused arguments: nothing was asked of the allocator
  ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00129] Failed to allocate a buffer (realloc). size=%d %s",
              why.size, OVLOG_POS);
  return -1;
}

// The client form of one append into the slot at pos (pos 0: no slot), when the packet has to
// grow (or the arguments are refused).
int client_put_grown(kivc_t *c, size_t pos, const char *value, int len, int line) {
  grow_fail why;
  const int off = append(&c->rhp, value, len, &why);
  if (off < 0) return why.size != 0 ? client_fail(c, why, line) : -1;
  if (pos != 0) slot_at(c->rhp, pos) = off;
  return off;
}

// The same, in the caller: nearly every field fits the room the packet has, and then nothing
// moves (a request makes several appends, each a call and a return less). memmove, as the bytes
// may be the packet's own.
inline int client_put(kivc_t *c, size_t pos, const char *value, int len, int line) {
  if (c == nullptr || c->rhp == nullptr) return -1;
  header_t *hp = c->rhp;
  const int at = hp->svci.len;
  if (value == nullptr || len < 0 || static_cast<int64_t>(at) + len + 1 > hp->asize)
    return client_put_grown(c, pos, value, len, line);
  char *dst = base_of(hp) + at;
  std::memmove(dst, value, static_cast<size_t>(len));
  dst[len] = '\0';
  hp->svci.len = at + len + 1;
  if (pos != 0) slot_at(hp, pos) = at;
  return at;
}

// ---- The filter host's in-place store ----

// Stores value in the string at the slot: in place when the old string is long enough, else
// appended and the slot repointed. The offset, or -1.
int put_in_slot(header_t **hpp, size_t slot_pos, const char *value, int len) {
  char *old = kivp_str_at(*hpp, slot_at(*hpp, slot_pos));
  if (old != nullptr && value != nullptr && len >= 0 && static_cast<int>(std::strlen(old)) >= len) {
    std::memmove(old, value, static_cast<size_t>(len));
    old[len] = '\0';
    return slot_at(*hpp, slot_pos);
  }
  const int off = __put_kivp_str(hpp, value, len);
  if (off < 0) return -1;
  slot_at(*hpp, slot_pos) = off;
  return off;
}

// Authorization: the scheme into URI slot 9; Basic credentials split into user and password.
int put_authorization(kivc_t *c, header_t **hpp, const char *value) {
  const size_t vlen = std::strlen(value);
  if (vlen >= ISAPI_WORK_SIZE) return -1;
  char word[ISAPI_WORK_SIZE];
  const char *rest = getword_white_stop(value, word, ' ');
  if (rest == nullptr) return -1;
  if (__put_kivp_uri(hpp, KIVP_URI_AUTH_SCHEME, word, static_cast<int>(std::strlen(word))) < 0) return -1;
  if (strcasecmp(word, "Basic") == 0) {
    while (*rest == ' ' || *rest == '\t') ++rest;
    char decoded[ISAPI_WORK_SIZE];
    _base64_decode(decoded, rest);
    char *colon = std::strchr(decoded, ':');
    const char *password = "";
    if (colon != nullptr) {
      *colon = '\0';
      password = colon + 1;
    }
    char *user = decoded;
    while (*user == ' ' || *user == '\t') ++user;
    size_t ulen = std::strlen(user);
    while (ulen > 0 && (user[ulen - 1] == ' ' || user[ulen - 1] == '\t')) user[--ulen] = '\0';
    if (__put_kivp_uri(hpp, KIVP_URI_USER, user, static_cast<int>(ulen)) < 0) return -1;
    if (__put_kivp_uri(hpp, KIVP_URI_PASSWORD, password, static_cast<int>(std::strlen(password))) < 0) return -1;
    // The name is shown, never trusted: a name whose room is short reads "" (logged).
    kivc_set_user(c, user, ulen);
  }
  return __put_kivp_dhdr(hpp, "Authorization", value, static_cast<int>(vlen), ISAPI_EDIT_SET);
}

// A conditional header's bit follows whether its value is empty.
void condition_bit(header_t *hp, int bit, int len) {
  http_hdr *rq = request_of(hp);
  if (len > 0)
    rq->flags |= bit;
  else
    rq->flags &= ~bit;
}

int put_condition(header_t **hpp, int slot, int bit, const char *value, int len, int mode) {
  condition_bit(*hpp, bit, len);
  return __put_kivp_shdr(hpp, slot, value, len, mode);
}

}  // namespace

char *kivp_str_at(header_t *hp, int off) {
  if (hp == nullptr || off <= 0 || off >= hp->svci.len) return nullptr;
  char *s = base_of(hp) + off;
  const auto room = static_cast<size_t>(hp->svci.len - off);
  // Most slots hold short strings (a path, a host, a field's value): a NUL in the first 32
  // bytes (all inside the packet's strings) is seen a word at a time, without a call.
  size_t seen = 0;
  for (; seen < 32 && room - seen >= 8; seen += 8) {
    uint64_t word = 0;
    std::memcpy(&word, s + seen, sizeof word);
    if (((word - 0x0101010101010101ULL) & ~word & 0x8080808080808080ULL) != 0) return s;
  }
  if (std::memchr(s + seen, '\0', room - seen) == nullptr) return nullptr;
  return s;
}

const char *kivp_str_at(const header_t *hp, int off) { return kivp_str_at(const_cast<header_t *>(hp), off); }

// ---- Building a packet ----

namespace {

// Released request packets of the standard size, newest last; freed with their thread.
struct spare_packets {
  static constexpr int kKept = 8;
  ov_owned<header_t> kept[kKept];
  int count = 0;
};
thread_local spare_packets spares;

}  // namespace

header_t *kivp_packet_alloc() {
  if (spares.count > 0) return spares.kept[--spares.count].release();
  return static_cast<header_t *>(
      OVMEM_ALLOC(OVMSG_HDR_SIZE + static_cast<size_t>(HTTP_HDR_NEW_PACKET_ASIZE), "client request", OVMEM_HEADER));
}

void kivp_packet_free(header_t *hp) {
  if (hp == nullptr) return;
  // asize is the room the block has behind its header: a packet that grew is not kept.
  if (hp->asize == HTTP_HDR_NEW_PACKET_ASIZE && spares.count < spare_packets::kKept) {
    spares.kept[spares.count++].reset(hp);
    return;
  }
  OVMEM_FREE(hp);
}

int init_kivp(header_t *hp, int now, const ov_sockaddr_t *remote_sa, const ov_sockaddr_t *local_sa,
              const ov_sockaddr_t *direct_remote_sa) {
  timeval at;
  gettimeofday(&at, nullptr);
  return init_kivp_at(hp, now, at, remote_sa, local_sa, direct_remote_sa);
}

int init_kivp_at(header_t *hp, int now, const timeval &at, const ov_sockaddr_t *remote_sa,
                 const ov_sockaddr_t *local_sa, const ov_sockaddr_t *direct_remote_sa) {
  OV_BREADCRUMB(BC_FILE);
  ovmsg_init(hp, KIVP_HDR_TYPE, HTTP_REQUEST);
  hp->asize = HTTP_HDR_NEW_PACKET_ASIZE;
  hp->svci.len = static_cast<int32_t>(sizeof(http_hdr));
  http_hdr *rq = request_of(hp);
  // Every byte is set (the packet may be a released one): the three addresses given are copied
  // whole, so only the rest of the record is cleared, not all of it first.
  std::memset(rq, 0, offsetof(http_hdr, remote_sa));
  const auto address = [](ov_sockaddr_t *to, const ov_sockaddr_t *from) {
    if (from != nullptr)
      std::memcpy(to, from, sizeof *to);
    else
      std::memset(to, 0, sizeof *to);
  };
  address(&rq->remote_sa, remote_sa);
  address(&rq->local_sa, local_sa);
  address(&rq->direct_remote_sa, direct_remote_sa);
  static_assert(offsetof(http_hdr, local_sa) == offsetof(http_hdr, remote_sa) + sizeof(ov_sockaddr_t) &&
                    offsetof(http_hdr, direct_remote_sa) == offsetof(http_hdr, local_sa) + sizeof(ov_sockaddr_t) &&
                    offsetof(http_hdr, proxy_protocol_sa) == offsetof(http_hdr, direct_remote_sa) + sizeof(ov_sockaddr_t),
                "the addresses lie side by side: nothing between them is left uncleared");
  std::memset(&rq->proxy_protocol_sa, 0, sizeof *rq - offsetof(http_hdr, proxy_protocol_sa));
  rq->rqtime = now;
  rq->rqtimeval = at;
  rq->method = -1;
  rq->vhosti = -1;
  rq->content = -1;
  rq->sid.node_kivno = -1;
  return 1;
}

int put_kivp_str(kivc_t *c, const char *bytes, int len) { return client_put(c, 0, bytes, len, __LINE__); }

int put_kivp_words(kivc_t *c, std::initializer_list<std::string_view> words) {
  if (c == nullptr || c->rhp == nullptr) return -1;
  size_t total = words.size() > 0 ? words.size() - 1 : 0;
  for (const std::string_view w : words) total += w.size();
  if (total > static_cast<size_t>(INT_MAX) - 1) return -1;
  header_t *hp = c->rhp;
  const int at = hp->svci.len;
  if (static_cast<int64_t>(at) + static_cast<int64_t>(total) + 1 > hp->asize) {
    // The packet grows first (rare): the words go in as one copy, the one append rule.
    std::string joined;
    joined.reserve(total);
    bool first = true;
    for (const std::string_view word : words) {
      if (!first) joined.push_back(' ');
      first = false;
      joined.append(word);
    }
    return client_put(c, 0, joined.data(), static_cast<int>(joined.size()), __LINE__);
  }
  // The words are written where the string goes, without a joined copy first (memmove: they
  // may be the packet's own bytes).
  char *w = base_of(hp) + at;
  bool first = true;
  for (const std::string_view word : words) {
    if (!first) *w++ = ' ';
    first = false;
    if (!word.empty()) std::memmove(w, word.data(), word.size());
    w += word.size();
  }
  *w = '\0';
  hp->svci.len = at + static_cast<int>(total) + 1;
  return at;
}

int put_kivp_shdr(kivc_t *c, int slot, const char *value, int len) {
  if (slot < 0 || slot >= HTTP_HDR_SHDR_SLOTS) return -1;
  return client_put(c, shdr_pos(slot), value, len, __LINE__);
}

int merge_kivp_shdr(kivc_t *c, int slot, const char *value, int len) {
  if (c == nullptr || c->rhp == nullptr || slot < 0 || slot >= HTTP_HDR_SHDR_SLOTS) return -1;
  const int old = request_of(c->rhp)->shdr[slot];
  if (kivp_str_at(c->rhp, old) == nullptr) return client_put(c, shdr_pos(slot), value, len, __LINE__);
  grow_fail why;
  const int off = join(&c->rhp, old, ", ", value, len, &why);
  if (off < 0) return why.size != 0 ? client_fail(c, why, __LINE__) : -1;
  request_of(c->rhp)->shdr[slot] = off;
  return off;
}

int put_kivp_uri(kivc_t *c, int slot, const char *value, int len) {
  if (slot < 0 || slot >= HTTP_HDR_URI_SLOTS || slot == KIVP_URI_PORT) return -1;
  return client_put(c, uri_pos(slot), value, len, __LINE__);
}

void put_kivp_ssl_env_vars(kivc_t *c, int slot, const char *value, int len) {
  if (slot < 0 || slot >= HTTP_HDR_SSL_SLOTS || slot == KIVP_SSL_ENV_KEYSIZE) return;
  client_put(c, offsetof(http_hdr, ssl_env_vars) + sizeof(int32_t) * static_cast<size_t>(slot), value, len,
             __LINE__);
}

int put_kivp_dhdr(kivc_t *c, const char *name, const char *value, int len) {
  OV_BREADCRUMB(BC_FILE);
  if (c == nullptr || c->rhp == nullptr || name == nullptr) return -1;
  const int i = request_of(c->rhp)->dhcount;
  if (i >= HTTP_HDR_DHDR_MAX) {
    kivc_http_error(c, 400, "[ERR-00042] The input header count is too high.");
    return -1;
  }
  const int koff = put_kivp_str(c, name, static_cast<int>(std::strlen(name)));
  if (koff < 0) return -1;
  request_of(c->rhp)->dhdr[i].key = koff;
  const int voff = put_kivp_str(c, value, len);
  if (voff < 0) return -1;
  http_hdr *rq = request_of(c->rhp);
  rq->dhdr[i].value = voff;
  rq->dhcount = i + 1;
  return voff;
}

int merge_kivp_dhdr(kivc_t *c, int left, int right) {
  if (c == nullptr || c->rhp == nullptr) return -1;
  const char *l = kivp_str_at(c->rhp, left);
  const char *r = kivp_str_at(c->rhp, right);
  if (l == nullptr || r == nullptr) return -1;
  const int llen = static_cast<int>(std::strlen(l));
  // Only the last string may be extended in place: its NUL is the last used byte.
  if (left + llen + 1 != c->rhp->svci.len) return -1;
  const int rlen = static_cast<int>(std::strlen(r));
  grow_fail why;
  if (grow(&c->rhp, static_cast<int64_t>(c->rhp->svci.len) + rlen + 2, OVMSG_GROW_SLACK, &why) < 0)
    return client_fail(c, why, __LINE__);
  char *base = base_of(c->rhp);
  std::memcpy(base + left + llen, ", ", 2);
  std::memmove(base + left + llen + 2, base + right, static_cast<size_t>(rlen));
  base[left + llen + 2 + rlen] = '\0';
  c->rhp->svci.len += rlen + 2;
  return left;
}

int overlap_kivp_dhdr(kivc_t *c) {
  OV_BREADCRUMB(BC_FILE);
  if (c == nullptr || c->rhp == nullptr) return -1;
  http_hdr *rq = request_of(c->rhp);
  // Most requests carry no other header: nothing to compact or join.
  if (rq->dhcount == 0) return 0;
  const int count = rq->dhcount < HTTP_HDR_DHDR_MAX ? rq->dhcount : HTTP_HDR_DHDR_MAX;
  // Compact first: entries without a name (cleared by an earlier pass or a header rule) go.
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    if (rq->dhdr[i].key < 1) continue;
    rq->dhdr[kept++] = rq->dhdr[i];
  }
  for (int i = kept; i < count; ++i) rq->dhdr[i] = kivp_dhdr_s{0, 0};
  int distinct = 0;
  for (int i = 0; i < kept; ++i) {
    rq = request_of(c->rhp);
    if (rq->dhdr[i].key < 1) continue;
    int joined = -1;  // offset of the copy that collects the values, once made
    for (int j = i + 1; j < kept; ++j) {
      rq = request_of(c->rhp);
      const char *ki = kivp_str_at(c->rhp, rq->dhdr[i].key);
      const char *kj = kivp_str_at(c->rhp, rq->dhdr[j].key);
      if (ki == nullptr || kj == nullptr || strcasecmp(ki, kj) != 0) continue;
      if (joined < 0) {
        const char *v = kivp_str_at(c->rhp, rq->dhdr[i].value);
        if (v == nullptr) v = "";
        joined = put_kivp_str(c, v, static_cast<int>(std::strlen(v)));
        if (joined < 0) return -1;
      }
      if (merge_kivp_dhdr(c, joined, request_of(c->rhp)->dhdr[j].value) < 0) return -1;
      request_of(c->rhp)->dhdr[j] = kivp_dhdr_s{0, 0};
    }
    rq = request_of(c->rhp);
    if (joined >= 0) rq->dhdr[i].value = joined;
    rq->dhdr[distinct++] = rq->dhdr[i];
  }
  rq = request_of(c->rhp);
  for (int i = distinct; i < kept; ++i) rq->dhdr[i] = kivp_dhdr_s{0, 0};
  rq->dhcount = distinct;
  return distinct;
}

int kivp_copy_ring(header_t **hpp, const char *ring, int ring_size, const char *from, int count) {
  if (hpp == nullptr || *hpp == nullptr || ring == nullptr || from < ring || from >= ring + ring_size || count < 0 ||
      count > ring_size)
    return -1;
  const int off = (*hpp)->svci.len;
  grow_fail why;
  if (grow(hpp, static_cast<int64_t>(off) + count, 0, &why) < 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[KIV-00091] realloc failed. size=%d %s:%d", why.size,
          ovlog_basename(__FILE__), __LINE__);
    return -1;
  }
  char *dst = base_of(*hpp) + off;
  const int first = static_cast<int>(ring + ring_size - from) < count ? static_cast<int>(ring + ring_size - from) : count;
  std::memcpy(dst, from, static_cast<size_t>(first));
  std::memcpy(dst + first, ring, static_cast<size_t>(count - first));
  return count;
}

// ---- The filter host's editors ----

int __put_kivp_str(header_t **hpp, const char *bytes, int len) {
  OV_BREADCRUMB(BC_FILE);
  grow_fail why;
  const int off = append(hpp, bytes, len, &why);
  return off >= 0 ? off : editor_fail(why);
}

int __put_kivp_uri(header_t **hpp, int slot, const char *value, int len) {
  OV_BREADCRUMB(BC_FILE);
  if (hpp == nullptr || *hpp == nullptr || slot < 0 || slot >= HTTP_HDR_URI_SLOTS || slot == KIVP_URI_PORT) return -1;
  const int off = put_in_slot(hpp, uri_pos(slot), value, len);
  if (off < 0) request_of(*hpp)->uri[slot] = -1;
  return off;
}

int __merge_kivp_str(header_t **hpp, int old_offset, const char *value, int len) {
  OV_BREADCRUMB(BC_FILE);
  if (hpp == nullptr || *hpp == nullptr) return -1;
  if (kivp_str_at(*hpp, old_offset) == nullptr) return __put_kivp_str(hpp, value, len);
  grow_fail why;
  const int off = join(hpp, old_offset, ", ", value, len, &why);
  return off >= 0 ? off : editor_fail(why);
}

int __put_kivp_shdr(header_t **hpp, int slot, const char *value, int len, int mode) {
  OV_BREADCRUMB(BC_FILE);
  if (hpp == nullptr || *hpp == nullptr || slot < 0 || slot >= HTTP_HDR_SHDR_SLOTS) return -1;
  const int old = request_of(*hpp)->shdr[slot];
  if (mode == ISAPI_EDIT_ADD && kivp_str_at(*hpp, old) != nullptr) {
    const int off = __merge_kivp_str(hpp, old, value, len);
    if (off < 0) return -1;
    request_of(*hpp)->shdr[slot] = off;
    return off;
  }
  return put_in_slot(hpp, shdr_pos(slot), value, len);
}

int __put_kivp_dhdr(header_t **hpp, const char *name, const char *value, int len, int mode) {
  OV_BREADCRUMB(BC_FILE);
  if (hpp == nullptr || *hpp == nullptr || name == nullptr) return -1;
  http_hdr *rq = request_of(*hpp);
  const int count = rq->dhcount < HTTP_HDR_DHDR_MAX ? rq->dhcount : HTTP_HDR_DHDR_MAX;
  for (int i = 0; i < count; ++i) {
    const char *key = kivp_str_at(*hpp, rq->dhdr[i].key);
    if (key == nullptr || strcasecmp(key, name) != 0) continue;
    if (kivp_str_at(*hpp, rq->dhdr[i].value) == nullptr) break;  // without a value: a new entry
    if (mode == ISAPI_EDIT_ADD) {
      const int off = __merge_kivp_str(hpp, rq->dhdr[i].value, value, len);
      if (off < 0) return -1;
      request_of(*hpp)->dhdr[i].value = off;
      return off;
    }
    return put_in_slot(hpp, dhdr_value_pos(i), value, len);
  }
  if (rq->dhcount >= HTTP_HDR_DHDR_MAX) return -1;
  const int koff = __put_kivp_str(hpp, name, static_cast<int>(std::strlen(name)));
  if (koff < 0) return -1;
  const int voff = __put_kivp_str(hpp, value, len);
  if (voff < 0) return -1;
  rq = request_of(*hpp);
  rq->dhdr[rq->dhcount].key = koff;
  rq->dhdr[rq->dhcount].value = voff;
  rq->dhcount++;
  return voff;
}

int put_http_hdrin(kivc_t *c, header_t **hpp, const char *name, const char *value, int mode) {
  OV_BREADCRUMB(BC_FILE);
  if (c == nullptr || hpp == nullptr || *hpp == nullptr || name == nullptr || value == nullptr) return -1;
  const int len = static_cast<int>(std::strlen(value));
  auto is = [name](const char *n) { return strcasecmp(name, n) == 0; };

  if (is("Content-Length")) {
    const long long n = std::strtoll(value, nullptr, 10);
    request_of(*hpp)->clen = n;
    (*hpp)->clen = n > INT_MAX ? INT_MAX : (n < INT_MIN ? INT_MIN : static_cast<int>(n));
    return __put_kivp_shdr(hpp, KIVP_SHDR_CONTENT_LENGTH, value, len, ISAPI_EDIT_SET);
  }
  if (is("Connection")) {
    http_hdr *rq = request_of(*hpp);
    c->http_flags &= ~KIVC_CONN_MASK;
    rq->flags &= ~HTTP_HDR_CONN_MASK;
    int disposition = 0;
    if (strncasecmp(value, "Keep-Alive", 10) == 0)
      disposition = KIVC_CONN_KEEPALIVE;
    else if (strncasecmp(value, "Close", 5) == 0)
      disposition = KIVC_CONN_CLOSE;
    c->http_flags |= disposition;
    rq->flags |= disposition;
    c->connection = disposition;
    return __put_kivp_shdr(hpp, KIVP_SHDR_CONNECTION, value, len, mode);
  }
  struct plain_row {
    const char *name;
    int slot;
  };
  static constexpr plain_row kPlain[] = {
      {"Content-Type", KIVP_SHDR_CONTENT_TYPE},       {"Referer", KIVP_SHDR_REFERER},
      {"User-Agent", KIVP_SHDR_USER_AGENT},           {"Accept", KIVP_SHDR_ACCEPT},
      {"Accept-Language", KIVP_SHDR_ACCEPT_LANGUAGE}, {"Accept-Charset", KIVP_SHDR_ACCEPT_CHARSET},
      {"Cookie", KIVP_SHDR_COOKIE},
  };
  for (const plain_row &row : kPlain)
    if (is(row.name)) return __put_kivp_shdr(hpp, row.slot, value, len, mode);
  if (is("Host")) {
    const char *colon = std::strchr(value, ':');
    const int hlen = colon != nullptr ? static_cast<int>(colon - value) : len;
    if (__put_kivp_uri(hpp, KIVP_URI_HOST, value, hlen) < 0) return -1;
    return __put_kivp_shdr(hpp, KIVP_SHDR_HOST, value, len, ISAPI_EDIT_SET);
  }
  struct cond_row {
    const char *name;
    int slot;
    int bit;
  };
  static constexpr cond_row kCond[] = {
      {"If-Modified-Since", KIVP_SHDR_IF_MODIFIED_SINCE, HTTP_HDR_IF_MODIFIED_SINCE},
      {"If-Unmodified-Since", KIVP_SHDR_IF_UNMODIFIED_SINCE, HTTP_HDR_IF_UNMODIFIED_SINCE},
      {"If-Match", KIVP_SHDR_IF_MATCH, HTTP_HDR_IF_MATCH},
      {"If-None-Match", KIVP_SHDR_IF_NONE_MATCH, HTTP_HDR_IF_NONE_MATCH},
  };
  for (const cond_row &row : kCond)
    if (is(row.name)) return put_condition(hpp, row.slot, row.bit, value, len, mode);
  if (is("If-Range")) {
    condition_bit(*hpp, HTTP_HDR_IF_RANGE, len);
    return __put_kivp_dhdr(hpp, name, value, len, mode);
  }
  if (is("Authorization")) return put_authorization(c, hpp, value);
  return __put_kivp_dhdr(hpp, name, value, len, mode);
}

// ---------------------------------------------------------------------------------------------------
// Blocks carried over an internal redirect

namespace {

// The notes list a redirected request carries (a whole keyed-buffer message inside the packet)
// becomes the client's own copy. A message that does not lie wholly inside the packet, or that
// is not a keyed buffer, is ignored: its lengths come from another process.
void take_over_notes(kivc_t *c, int off) {
  const int len = c->rhp->svci.len;
  if (off <= 0 || off > len - OVMSG_HDR_SIZE - static_cast<int>(sizeof(SKBUF))) return;
  const char *at = reinterpret_cast<const char *>(c->rhp + 1) + off;
  header_t h;
  SKBUF src;
  std::memcpy(&h, at, sizeof h);
  std::memcpy(&src, at + OVMSG_HDR_SIZE, sizeof src);
  if (src.magic != SKB_MAGIC || src.used < static_cast<int>(sizeof(SKBUF)) || src.used > SKB_MAX_SIZE ||
      src.used > h.svci.len || src.used > len - off - OVMSG_HDR_SIZE)
    return;
  SKBUF *copy = skbcreate(src.used);
  if (copy == nullptr) return;
  std::memcpy(copy, at + OVMSG_HDR_SIZE, static_cast<size_t>(src.used));
  copy->recent = 0;
  skb_header(copy)->svci.len = src.used;
  if (c->notes != nullptr) skbfree(reinterpret_cast<SKBUF *>(c->notes + 1));
  c->notes = skb_header(copy);
}

}  // namespace

void ov_take_redirect_blocks(kivc_t *c) {
  if (c->rhp == nullptr) return;
  const http_hdr *rq = reinterpret_cast<const http_hdr *>(c->rhp + 1);
  const char *out = kivp_str_at(c->rhp, rq->hdrs_out);
  const char *err = kivp_str_at(c->rhp, rq->err_hdrs_out);
  if (out != nullptr && rq->hdrs_out > 0) write_str_to_obuf(out, &c->hdrs_out);
  if (err != nullptr && rq->err_hdrs_out > 0) write_str_to_obuf(err, &c->err_hdrs_out);
  take_over_notes(c, rq->notes);
}
