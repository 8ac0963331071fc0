// Proxied responses in the handler's response cache. A GET that may use the cache is looked up
// before an upstream is chosen; when it goes upstream and the back end's answer is cacheable, a
// copy (the header as the client got it, the body as it was relayed) is collected alongside the
// relay and offered to the cache once the response is complete. The copy holds the plain bytes
// even when the client receives them compressed.
#include <algorithm>
#include <cstring>

#include "cache/kiv_cache.h"
#include "core/kiv_core_access.h"
#include "http_hdr.h"
#include "kiv_http1.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovreply.h"
#include "ovsvrtype.h"
#include "rproxy/kiv_rproxy_int.h"

namespace {

// Room for a key: Host and path together. A key cut to this size is still far longer than any
// key the cache stores, so a cut key is refused there and never stands for another path.
constexpr int kKeyRoom = 16392;
// A chunked copy starts this large and doubles towards CacheMaxFileSize as pieces come.
constexpr int kChunkedStartRoom = 16384;
// Request flags of conditional requests (If-Modified-Since and the like): they take the road to
// the back end, which answers them.
constexpr int kConditionalFlags = 0xff;
// Filter events that must see every request before it is answered.
constexpr int kFilterEventsBeforeAnswer = SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_AUTHENTICATION;


bool empty_slot(const header_t *hp, int slot) {
  const int off = request_of(hp)->uri[slot];
  const char *s = off > 0 ? kivp_str_at(hp, off) : nullptr;
  return s == nullptr || s[0] == '\0';
}

int64_t max_file_size() { return _shmc.node != nullptr ? _shmc.node->cache_max_file_size : 0; }

bool candidate(const reverse_proxy_context *x) {
  return x->orig_request != nullptr && (x->orig_request->svci.flags & RPROXY_RQ_CACHE_CANDIDATE) != 0;
}

void unmark(reverse_proxy_context *x) {
  rproxy_cache_drop_copy(x);
  if (x->orig_request != nullptr) x->orig_request->svci.flags &= ~RPROXY_RQ_CACHE_CANDIDATE;
}

}  // namespace

void rproxy_cache_drop_copy(reverse_proxy_context *x) {
  if (x->chp != nullptr) OVMEM_FREE(x->chp);
  x->chp = nullptr;
  x->chp_hdrlen = 0;
}

bool rproxy_cache_request_ok(const header_t *req, bool range) {
  const http_hdr *rq = request_of(req);
  return rq->method == OV_METHOD_GET && rq->protono >= HTTP_PROTO_10 && !range && empty_slot(req, KIVP_URI_QUERY) &&
         empty_slot(req, KIVP_URI_AUTH_SCHEME);
}

int rproxy_get_url_for_cache(const header_t *req, char *key, int size, int *vhosti) {
  if (key == nullptr || size <= 0) return -1;
  cache_host_path_key(req, key, size);
  if (vhosti != nullptr) *vhosti = request_of(req)->vhosti;
  return 1;
}

bool rproxy_response_cacheable(int status, int uncacheable, int marks) {
  return status == 200 && uncacheable == 0 && (marks & RPM_DATE) != 0 &&
         (marks & (RPM_ETAG | RPM_LASTMOD | RPM_EXPIRES)) != 0;
}

int rproxy_cache_lookup(cli_t *c, header_t *req, const reverse_proxy_info_t *rp) {
  if (!cache_is_on() || rp == nullptr || _is_cacheable(-1, -1, -1, -1, rp->no) == 0) return 0;
  if (!rproxy_cache_request_ok(req, c->range_flag != 0)) return 0;
  // Entries are checked against their source only for static files; other replies are not
  // cached at all under that setting.
  if (_shmc.node->force_cache_modification_check != 0) return 0;
  req->svci.flags |= RPROXY_RQ_CACHE_CANDIDATE;
  if ((request_of(req)->flags & kConditionalFlags) != 0 || (filter_nevent & kFilterEventsBeforeAnswer) != 0) return 0;
  int err = 0;
  header_t *answer = get_outmsg_from_cache(c, req, nullptr, &err);
  if (answer == nullptr && err == 0) return 0;
  // Answered by the handler itself: the client leaves the proxy before the reply goes out.
  rproxy_forget_client(c);
  if (answer != nullptr) return send_reply_from_cache(c, req, answer);
  kiv_set_status(c, ST_READY);
  send_http_error(c);
  return 1;
}

void rproxy_cache_start(reverse_proxy_context *x, bool h2_client) {
  // A 1xx is followed by the response that counts.
  if (!candidate(x) || (x->header_http_status >= 100 && x->header_http_status <= 199)) return;
  if (!rproxy_response_cacheable(x->header_http_status, x->uncacheable, x->cacheable_marks)) {
    unmark(x);
    return;
  }
  if ((x->header_flags & RPH_REWRITE_BODY) != 0) return;
  const int64_t max = max_file_size();
  const int64_t hlen = x->orig_response != nullptr ? x->orig_response->svci.len : 0;
  int r = -1;
  if ((x->header_flags & RPH_CHUNKED) != 0) {
    // An HTTP/2 client gets the chunks without their framing and a header without
    // Transfer-Encoding: such a copy could not be replayed to an HTTP/1.1 client.
    if (!h2_client && hlen < max) r = rproxy_prepare_cache_add(x, std::min<int64_t>(kChunkedStartRoom, max - hlen));
  } else if ((x->header_flags & RPH_CONTENT_LENGTH) != 0) {
    if (hlen + x->header_content_length <= max) r = rproxy_prepare_cache_add(x, x->header_content_length);
  } else {
    return;  // ended by the server's close: no copy is made
  }
  if (r < 0) unmark(x);
}

int rproxy_prepare_cache_add(reverse_proxy_context *x, int64_t room) {
  if (x->orig_request == nullptr || x->orig_response == nullptr || room < 0) return -1;
  if (x->chp != nullptr) {
    rproxy_cache_drop_copy(x);
    return -1;
  }
  const int hlen = x->orig_response->svci.len;
  const int64_t size = OVMSG_HDR_SIZE + hlen + room;
  if (size > INT32_MAX) return -1;
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(static_cast<size_t>(size), "response for cache", OVMEM_CLIENT));
  if (hp == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(size), OVLOG_POS);
    return -1;
  }
  // The request's head names the exchange (sequence, client); its flags and identity words
  // would mean something else on a stored reply.
  std::memcpy(hp, x->orig_request, OVMSG_HDR_SIZE);
  hp->svci.flags = 0;
  hp->xid = {};
  std::memcpy(hp + 1, x->orig_response + 1, static_cast<size_t>(hlen));
  hp->svci.len = hlen;
  hp->asize = static_cast<int>(size - OVMSG_HDR_SIZE);
  hp->clen = static_cast<int32_t>(room);
  x->chp = hp;
  x->chp_hdrlen = hlen;
  return 1;
}

void rproxy_cache_append(reverse_proxy_context *x, const char *bytes, int len) {
  header_t *hp = x->chp;
  if (hp == nullptr || len <= 0) return;
  const int64_t need = static_cast<int64_t>(hp->svci.len) + len;
  const int64_t max = max_file_size();
  if (need > max) {
    unmark(x);
    return;
  }
  if (need > hp->asize) {
    const int64_t room = std::min<int64_t>(std::max<int64_t>(need, 2 * static_cast<int64_t>(hp->asize)), max);
    auto *grown = static_cast<header_t *>(
        OVMEM_REALLOC(hp, static_cast<size_t>(OVMSG_HDR_SIZE + room), "response for cache", OVMEM_CLIENT));
    if (grown == nullptr) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00091] realloc failed. size=%d %s", static_cast<int>(OVMSG_HDR_SIZE + room),
            OVLOG_POS);
      unmark(x);
      return;
    }
    hp = grown;
    hp->asize = static_cast<int>(room);
    x->chp = hp;
  }
  std::memcpy(reinterpret_cast<char *>(hp + 1) + hp->svci.len, bytes, static_cast<size_t>(len));
  hp->svci.len += len;
}

void rproxy_cache_finish(reverse_proxy_context *x) {
  header_t *hp = x->chp;
  if (hp == nullptr) return;
  if (candidate(x)) {
    hp->msgtype = OVREPLY_KEEP;
    hp->type = CACHE_TYPE_RPROXY;
    hp->rcode = -1;
    hp->clen = hp->svci.len - x->chp_hdrlen;
    char key[kKeyRoom];
    int vhosti = -1;
    rproxy_get_url_for_cache(x->orig_request, key, sizeof key, &vhosti);
    cache_add(key, vhosti, hp, SVRTYPE_RPROXY, 0);
  }
  rproxy_cache_drop_copy(x);
}

void rproxy_cache_rewritten(reverse_proxy_context *x, const char *body, size_t len) {
  if (!candidate(x)) return;
  const int64_t hlen = x->orig_response != nullptr ? x->orig_response->svci.len : 0;
  const auto body_len = static_cast<int64_t>(len);
  if (hlen + body_len > max_file_size() || rproxy_prepare_cache_add(x, body_len) < 0) {
    unmark(x);
    return;
  }
  rproxy_cache_append(x, body, static_cast<int>(len));
  rproxy_cache_finish(x);
}
