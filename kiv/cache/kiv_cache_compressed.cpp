// The response cache's copy of a compressed reply: on a worker, the copy follows what the gzip
// step makes of each piece. The compression task's body lives here for that reason: the copy
// holds the reply as the client gets it, compressed.
#include "cache/kiv_cache.h"
#include "gzip/kiv_gzip.h"
#include "kiv.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovreply.h"
#include "thread/kiv_thread.h"

int cache_follow_compressed(header_t **copy, const header_t *input, const http_gzip_ctx *ctx) {
  header_t *hp = *copy;
  const header_t *result = get_compress_context_hp(ctx);
  // Nothing made, or the piece passed through unchanged: the copy waits for compressed bytes.
  if (hp == nullptr || result == nullptr || result == input || result->svci.len <= 0) return 1;
  // A call that read the reply's header starts the copy afresh with its result; any later
  // result holds compressed body bytes to append.
  if (get_compress_context_state(ctx) == 1) hp->svci.len = 0;
  const int64_t limit = _shmc.node != nullptr ? _shmc.node->cache_max_compress_size : 0;
  const int64_t want = static_cast<int64_t>(hp->svci.len) + result->svci.len;
  if (want > limit) {
    ovlog(OVLOGGER_KIV, OVLOG_INFO,
          "[KIV-00523] Compression Caching is impossible. Because Response size(compression:%d) > "
          "*NODE.CacheMaxCompressSize(%d)",
          static_cast<int>(want), static_cast<int>(limit));
    OVMEM_FREE(hp);
    *copy = nullptr;
    return 0;
  }
  // Growing an empty packet sets its header afresh: the file's identity words must survive.
  const int32_t type = hp->type, rcode = hp->rcode, clen = hp->clen;
  const auto xid = hp->xid;
  if (write_to_obuf(result + 1, result->svci.len, copy) < 0) {
    *copy = nullptr;
    return 0;
  }
  hp = *copy;
  hp->type = type;
  hp->rcode = rcode;
  hp->clen = clen;
  hp->xid = xid;
  if ((get_compress_context_flag(ctx) & GZF_LAST) != 0 && hp->asize > hp->svci.len) {
    const int len = hp->svci.len;
    if (auto *exact = static_cast<header_t *>(
            OVMEM_REALLOC(hp, static_cast<size_t>(len) + OVMSG_HDR_SIZE, "cache copy", OVMEM_HEADER))) {
      exact->asize = len;
      *copy = exact;
    }
  }
  return 1;
}

// The engine's 0 (piece done) is the task's success; its -1 (a compression error) becomes -2 so
// that the completion can switch compression off, its -2 (already finished) a plain -1.
void cache_gzip_body(wtask_s *task) {
  const int r = http_compress_response(task);
  task->wtask_result = r == 0 ? 1 : r == -1 ? -2 : -1;
  if (task->wtask_result == 1 && task->whtml.cache_hp != nullptr)
    cache_follow_compressed(&task->whtml.cache_hp, task->whp, kiv_gzip_ctx(static_cast<cli_t *>(wtask_cli(task))));
}
