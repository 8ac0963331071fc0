// Compression of a reply piece on a worker: the request adapter, and the completion's common half
// the application-server and proxy completions share, and the application server's pair. The
// task's body is the cache's (kiv_cache_compressed.cpp): a copy for the response cache follows it.
#include <cstdio>

#include "gzip/kiv_gzip_hooks.h"
#include "gzip/kiv_gzip.h"
#include "http_hdr.h"
#include "kiv.h"
#include "ovipc.h"
#include "ovreply.h"
#include "thread/kiv_thread.h"

int kiv_gzip_task_submit(cli_s *c, header_t *hp, wtask_callback_t done) {
  wtask_s *task = wtask_take();
  if (task == nullptr) return -1;
  wtask_bind_cli(task, c, WTASK_GZIP, done);
  task->whp = hp;
  kiv_aworker(c).status = AWORKER_COMPRESS;
  wtask_submit_request(task);
  return 1;
}

bool kiv_gzip_task_done(wtask_s *task, header_t *rhp, header_t **result, bool *turned_off) {
  cli_t *c = static_cast<cli_t *>(task->object);
  wtask_cli_done(c);
  http_gzip_ctx *ctx = kiv_gzip_ctx(c);
  // The engine's result replaces the input piece, unless the piece passed through as it was.
  kiv_hp made(get_compress_context_hp(ctx));
  set_compress_context_hp(ctx, nullptr);
  const kiv_hp input(task->whp != made.get() ? task->whp : nullptr);
  task->whp = nullptr;
  *result = nullptr;
  kiv_aworker_set_status(c, 0);
  *turned_off = task->wtask_result == -2;
  if (task->wtask_result >= 0 && !wtask_close_pending(c)) {
    wtask_release_cli(c, task);
    c->compress = COMPRESS_RESULT_BACK;
    kiv_gzip_keep_head(c);
    *result = made.release();
    return true;
  }
  wtask_log_error(task);
  c->http_status = 500;
  if (rhp != nullptr) {
    const auto *rq = reinterpret_cast<const http_hdr *>(rhp + 1);
    char text[512];
    snprintf(text, sizeof text, "[ERR-00120] Worker error. {err=(%d)%s}", task->wtask_errno,
             task->wtask_result_errstr != nullptr ? task->wtask_result_errstr : "none");
    if (header_t *log = _make_http_errlog(c->vhosti, rq->remote_sa.addrstr, rhp, "E", text); log != nullptr)
      ovsend_log_to_mox(log);
  }
  wtask_release_cli(c, task);
  if (c->gzip != nullptr) {
    http_compress_free_context(c->gzip->ctx);
    c->gzip->ctx = nullptr;
  }
  c->compress = COMPRESS_NO;
  return false;
}

int zsv_compress_request_to_worker(cli_s *c, header_t *hp) {
  return kiv_gzip_task_submit(c, hp, zsv_compress_complete);
}

void zsv_compress_complete(wtask_s *task) {
  cli_t *c = static_cast<cli_t *>(task->object);
  header_t *result = nullptr;
  bool turned_off = false;
  if (kiv_gzip_task_done(task, kiv_gzip_saved_req(c), &result, &turned_off)) {
    kiv_gzip_hooks.compress_worker_result(c, result);
    return;
  }
  // A reply that breaks the engine once would break it on every request: the server's replies
  // are no longer compressed by any handler of the node.
  if (turned_off && _shmc.node != nullptr && c->svri >= 0 && c->svri < _shmc.node->svr_count)
    _shmc.svr[c->svri].compression_entries = 0;
  kiv_gzip_hooks.compress_release_source(c);
  wtask_close_cli(c);
}
