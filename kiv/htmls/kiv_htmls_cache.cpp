// The static server's side of the response cache: a copy of the reply is collected while the
// file is read, and offered to the cache when the reply is finished.
#include <algorithm>
#include <cstring>

#include "cache/kiv_cache.h"
#include "htmls/kiv_htmls.h"
#include "http_hdr.h"
#include "kiv.h"
#include "ovhttp_packet.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovreply.h"

namespace {

// A file changed this recently may still be being written: its copy could be half a file.
constexpr time_t CACHE_SETTLE_SECONDS = 5;

const char *path_of(const header_t *rhp) {
  const int off = reinterpret_cast<const http_hdr *>(rhp + 1)->uri[KIVP_URI_PATH];
  return off > 0 ? kivp_str_at(rhp, off) : nullptr;
}

}  // namespace

int cache_prepare_static_copy(cli_t *c, const header_t *rhp, header_t *reply, const struct stat *st, bool ranged,
                              const char *content_type) {
  cli_whtml_s &w = kiv_aworker(c).whtml;
  if (w.cache != 0 || w.cache_hp != nullptr || !cache_is_on()) return 0;
  const int hdrlen = reply->svci.len;
  const bool compressed = c->compress == COMPRESS_YES;
  const int64_t max_compressed = _shmc.node->cache_max_compress_size;
  if (compressed) {
    // Replies a carriage frames itself are compressed without chunk framing: such a copy would
    // have no end that an HTTP/1.1 client served from the cache could find.
    if (max_compressed < 1 || kiv_cli_transport(c).body_framed) return 0;
  } else if (static_cast<int64_t>(hdrlen) + st->st_size > _shmc.node->cache_max_file_size) {
    return 0;
  }
  if ((rhp->svci.flags & KIVP_RQ_CACHEABLE) == 0 || st->st_size <= 0 || ranged) return 0;
  if (_current_time - st->st_mtime < CACHE_SETTLE_SECONDS) return 0;
  // A compressed copy is filled by the gzip step and grows as it needs; it starts at the size
  // the plain file would take, which the compressed form rarely exceeds.
  const int64_t body = compressed ? std::min<int64_t>(st->st_size, max_compressed) : st->st_size;
  const size_t size = HTMLS_HEADER_ROOM + OVMSG_HDR_SIZE + static_cast<size_t>(body);
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(size, "cache copy", OVMEM_HEADER));
  if (hp == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(size), OVLOG_POS);
    return -1;
  }
  std::memset(hp, 0, OVMSG_HDR_SIZE);
  set_http_hp(hp, static_cast<int>(size));
  if (!compressed) {
    std::memcpy(hp + 1, reply + 1, static_cast<size_t>(hdrlen));
    hp->svci.len = hdrlen;
  }
  hp->type = std::strcmp(content_type, "text/html") == 0 ? CACHE_TYPE_HTML : CACHE_TYPE_IMAGE;
  hp->rcode = -1;
  // The compressed length is known only at the end; the admission check skips it for variant 1.
  hp->clen = compressed ? 0 : static_cast<int32_t>(st->st_size);
  // The file's identity: a later hit or re-offer compares it with the file on disk.
  hp->xid.nkivno = static_cast<int32_t>(st->st_ino);
  hp->xid.seqno = static_cast<int32_t>(st->st_size);
  hp->xid.bqualno = static_cast<int32_t>(st->st_mtime);
  reply->svci.flags |= KIVP_RQ_CACHEABLE;
  w.cache = 1;
  w.cache_hp = hp;
  return 1;
}

void cache_offer_static_copy(cli_t *c, const header_t *rhp, int compressed) {
  cli_whtml_s &w = kiv_aworker(c).whtml;
  if (w.cache == 0) return;
  w.cache = 0;
  const ov_owned<header_t> hp = ov_own(w.cache_hp);
  w.cache_hp = nullptr;
  // A compressed copy that the gzip step never filled holds not even a header.
  if (hp == nullptr || hp->svci.len <= 0) return;
  const char *path = rhp != nullptr ? path_of(rhp) : nullptr;
  const size_t plen = path != nullptr ? std::strlen(path) : 0;
  char key[CACHE_KEY_MAX];
  if (plen > 0 && path[plen - 1] != '/' && cache_make_key(c, rhp, key, sizeof key) >= 0) {
    hp->rcode = c->diri;
    cache_add(key, c->vhosti, hp.get(), 1, compressed);  // the cache keeps a copy
  }
}
