// The reverse proxy's per-handler records: statistics slices, compiled patterns, request queues,
// exchange contexts and the reply pieces they hand to the client.
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "ovhttp_map.h"
#include "ovhttp_packet.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "rproxy/kiv_rproxy.h"
#include "rproxy/kiv_rproxy_pool.h"
#include "thread/kiv_thread.h"

rpg_stat_t *_shms_rpg = nullptr;
rproxy_stat_t *_shms_rproxy = nullptr;
int failover_count = 0;
int rproxy_internal_error = 99;
pcre2_code **rpg_regexps = nullptr;
pcre2_code **rproxy_regexps = nullptr;

namespace {

constexpr const char *kStateNames[] = {
    "INVALID",  "CONNECT",  "CONNECTING", "REQUEST", "REQUEST_END", "RESPONSE",
    "RESPONSE_END", "PING", "PING_END",   "PONG",    "PONG_END",    "END",
    "REQUEST_RESPONSE", "REQUEST_END_RESPONSE", "REQUEST_RESPONSE_END", "REQUEST_END_RESPONSE_END",
    "DRAIN_REQUEST", "DRAIN_REQUEST_END", "ERROR",
};
static_assert(std::size(kStateNames) == 19);

// Compiles each record's RegExp (without a leading '!') into table. 0, or -1 (logged).
template <typename Rec>
int compile_patterns(const Rec *recs, int count, pcre2_code **table, const char *code, const char *section) {
  for (int i = 0; i < count; i++) {
    const char *p = recs[i].regexp;
    if (p[0] == '\0') continue;
    if (p[0] == '!') p++;
    int off = 0;
    char err[256];
    table[i] = _ovregex_compile(p, &off, err, sizeof err);
    if (table[i] == nullptr) {
      ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[%s] Bad regular expression (%s) at character %d in %s (%s). \"%s\" ", code, p, off,
            section, recs[i].name, err);
      return -1;
    }
  }
  return 0;
}

pcre2_code **alloc_table(int count) {
  const size_t size = sizeof(pcre2_code *) * static_cast<size_t>(count);
  auto **t = static_cast<pcre2_code **>(OVMEM_ALLOC(size, "rproxy regexps", OVMEM_CLIENT));
  if (t == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d", static_cast<int>(size));
    return nullptr;
  }
  std::memset(static_cast<void *>(t), 0, size);
  return t;
}

// Contexts of finished exchanges kept for the next ones: each is some 38 KB, and allocating and
// freeing one per request grows and trims the heap (and faults its pages in again) all the time.
// As many are kept as a burst had in flight, up to kSpareContexts; those no exchange took for a
// whole second are freed by the second check, down to kKeptSpares, so an idle handler holds
// little. Only the event-loop thread makes and resets contexts.
constexpr int kSpareContexts = 256;
constexpr int kKeptSpares = 8;
// Under the address checker a spare is out of bounds, so a use after reset is still caught.
#if defined(__SANITIZE_ADDRESS__)
void spare_out(reverse_proxy_context *x) { ASAN_POISON_MEMORY_REGION(x, sizeof *x); }
void spare_in(reverse_proxy_context *x) { ASAN_UNPOISON_MEMORY_REGION(x, sizeof *x); }
#else
void spare_out(reverse_proxy_context *) {}
void spare_in(reverse_proxy_context *) {}
#endif
reverse_proxy_context *spare_contexts[kSpareContexts];
int spare_count = 0;
int spare_low = 0;  // the fewest spares held since the last trim: that many were not needed

void free_spares_above(int keep) {
  while (spare_count > keep) {
    reverse_proxy_context *x = spare_contexts[--spare_count];
    spare_in(x);
    OVMEM_FREE(x);
  }
  spare_low = spare_count;
}

}  // namespace


const char *rproxy_state_name(int state) {
  if (state < 0 || state >= static_cast<int>(std::size(kStateNames))) return kStateNames[std::size(kStateNames) - 1];
  return kStateNames[state];
}


ov_sockaddr_t *rproxy_current_sa(const reverse_proxy_info_t *rp) {
  if (rproxy_stat_t *st = rproxy_stat_of(rp)) return &st->server_sa;
  // A dynamic route connects to the address in its own record.
  return const_cast<ov_sockaddr_t *>(&rp->server_sa);
}

int rproxy_init() {
  const int G = rpg_count(), P = rproxy_count();
  if (G > 0) {
    if (_shms.rpg != nullptr) {
      _shms_rpg = _shms.rpg + static_cast<size_t>(G) * my_kivi;
      for (int i = 0; i < G; i++) {
        rpg_stat_t &s = _shms_rpg[i];
        s.pcount = s.qcount = 0;
        s.prev_sched_index = -1;
        s.lb_status = 1;
        s.lb_backup_ctime = 0;
      }
    }
    rpg_regexps = alloc_table(G);
    if (rpg_regexps == nullptr) return -1;
    if (compile_patterns(_shmc.reverse_proxy_group, G, rpg_regexps, "COM-00228", "REVERSE_PROXY_GROUP") < 0) return -1;
    rproxy_routing_derive(_shmc.reverse_proxy_group, G, _shmc.reverse_proxy, P);
  }
  if (P > 0) {
    if (_shms.rproxy != nullptr) {
      _shms_rproxy = _shms.rproxy + static_cast<size_t>(P) * my_kivi;
      for (int i = 0; i < P; i++) {
        rproxy_stat_t &s = _shms_rproxy[i];
        s.pcount = s.qcount = s.scount = s.server_connections = s.websocket_connections = 0;
        s.ssl_yn = _shmc.reverse_proxy[i].proxy_sslflag != 0 ? 1 : 0;
        s.rclii = -1;
        s.ttime = {};
        s.failback_ctime = 0;
        s.failover_status = -1;
        s.server_sa = _shmc.reverse_proxy[i].server_sa;
        s.dns_ttl = 0;
      }
    }
    rproxy_regexps = alloc_table(P);
    if (rproxy_regexps == nullptr) return -1;
    if (compile_patterns(_shmc.reverse_proxy, P, rproxy_regexps, "COM-00229", "REVERSE_PROXY") < 0) return -1;
  }
  rproxy_idle.reset(P, cli_size);
  failover_count = 0;
  rproxy_internal_error = 99;
  return 0;
}

void rproxy_fini() {
  if (rpg_regexps != nullptr) {
    _ovregex_free_table(rpg_regexps, rpg_count());
    rpg_regexps = nullptr;
  }
  if (rproxy_regexps != nullptr) {
    _ovregex_free_table(rproxy_regexps, rproxy_count());
    rproxy_regexps = nullptr;
  }
  _shms_rpg = nullptr;
  _shms_rproxy = nullptr;
  rproxy_idle.reset(0, 0);
  free_spares_above(0);
}

int rproxy_spare_contexts() { return spare_count; }

void rproxy_trim_spare_contexts() {
  const int unused = spare_low - kKeptSpares;
  free_spares_above(unused > 0 ? spare_count - unused : spare_count);
}

reverse_proxy_context *rproxy_make_new_ctx(const reverse_proxy_info_t *rp) {
  reverse_proxy_context *x = nullptr;
  if (spare_count > 0) {
    x = spare_contexts[--spare_count];
    if (spare_count < spare_low) spare_low = spare_count;
    spare_in(x);
  } else {
    x = static_cast<reverse_proxy_context *>(OVMEM_ALLOC(sizeof(reverse_proxy_context), "proxy context", OVMEM_CLIENT));
  }
  if (x == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d", static_cast<int>(sizeof(reverse_proxy_context)));
    return nullptr;
  }
  // The buffers are filled before they are read; only the fixed part needs zeroing.
  std::memset(static_cast<void *>(x), 0, offsetof(reverse_proxy_context, read_buf));
  x->rpinfo = rp;
  x->header_alloc_size = RPROXY_BUF_SIZE;
  x->state = RPS_REQUEST;
  x->read_result = -1;
  return x;
}

void rproxy_reset_context(reverse_proxy_context *x) {
  if (x == nullptr) return;
  // The client's request packet goes back to the packets kept for the next request, as a
  // request served here does: a kept-alive proxied connection then takes no new one each time.
  if (x->orig_request != nullptr && (x->flags & 0x1) == 0) kivp_packet_free(x->orig_request);
  rproxy_set_response_copy(x, nullptr);
  rproxy_drop_write_msg(x);
  rproxy_drop_piece(x);
  rproxy_cache_drop_copy(x);
  rproxy_drop_html_body(x);
  if (spare_count < kSpareContexts) {
    // A spare that still pointed at its last connections could only mislead.
    x->server_connection = x->client_connection = nullptr;
    x->state = RPS_INVALID;
    spare_contexts[spare_count++] = x;
    spare_out(x);
    return;
  }
  OVMEM_FREE(x);
}

void rproxy_drop_write_msg(reverse_proxy_context *x) {
  if (x->write_msg_pooled) rproxy_head_block_give(x->write_msg);
  else if (x->write_msg != nullptr) OVMEM_FREE(x->write_msg);
  x->write_msg = nullptr;
  x->write_msg_pooled = false;
  x->server_write_data = {};
}

void rproxy_set_response_copy(reverse_proxy_context *x, header_t *copy) {
  if (x->orig_response != nullptr && x->orig_response != copy) OVMEM_FREE(x->orig_response);
  x->orig_response = copy;
}

void rproxy_drop_piece(reverse_proxy_context *x) {
  if (x->mhp != nullptr) OVMEM_FREE(x->mhp);
  x->mhp = nullptr;
}

void rproxy_drop_html_body(reverse_proxy_context *x) {
  if (x->contig_body != nullptr) OVMEM_FREE(x->contig_body);
  x->contig_body = nullptr;
}

header_t *create_new_hp(int size) {
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(sizeof(header_t) + static_cast<size_t>(size), "rproxy msg", OVMEM_CLIENT));
  if (hp == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d", size);
    return nullptr;
  }
  std::memset(hp, 0, sizeof(header_t));
  hp->magic = OV_MAGIC;
  hp->type = 13;
  hp->asize = size;
  hp->msgtype = HTTP_REPLY_PART;
  return hp;
}

header_t *rproxy_piece_room(header_t *hp, int room) {
  if (hp == nullptr) return create_new_hp(room);
  if (hp->asize - hp->svci.len >= room) return hp;
  const size_t size = sizeof(header_t) + static_cast<size_t>(hp->svci.len) + static_cast<size_t>(room);
  auto *grown = static_cast<header_t *>(OVMEM_REALLOC(hp, size, "rproxy msg", OVMEM_CLIENT));
  if (grown == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(size), OVLOG_POS);
    return nullptr;
  }
  grown->asize = grown->svci.len + room;
  return grown;
}

header_t *make_response_msg(reverse_proxy_context *, header_t *hp, const char *bytes, int len, bool h2_client) {
  // Nothing to send: an HTTP/2 client still gets an empty piece, which carries the end of its
  // stream; a piece already in hand is kept.
  if (bytes == nullptr || len < 0 || (len == 0 && !h2_client)) return hp;
  ov_owned<header_t> piece = ov_own(hp);
  // A piece that could not grow is still ours; a grown one replaces it (moved or new).
  header_t *grown = rproxy_piece_room(hp, len);
  if (grown == nullptr) return nullptr;
  piece.release();
  hp = grown;
  if (len > 0) std::memcpy(reinterpret_cast<char *>(hp + 1) + hp->svci.len, bytes, static_cast<size_t>(len));
  hp->svci.len += len;
  return hp;
}
