// Request adapters and completions: every use of a helper thread fills a task on the loop, counts
// it on its object and submits it; the completion counts it off, re-arms the object's events,
// honours a close that arrived meanwhile, applies the outcome and resumes the object.
//
// While processing_on_worker is above 0 the loop leaves alone the buffers the task uses and a
// close only sets NEXT_EV_CLOSE; the completion of the last task performs it.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dav/kiv_dav.h"
#include "gzip/kiv_gzip.h"
#include "spr/kiv_spr.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "tls/kiv_tls.h"
#include "core/kiv_core_hooks.h"
#include "kiv_thread.h"
#include "ovlog.h"
#include "ovmem.h"
#include "http_hdr.h"
#include "ovipc.h"
#include "ovreply.h"
#include "ovsvrtype.h"
#include "h2/kiv_h2.h"
#include "rproxy/kiv_rproxy.h"

namespace {

constexpr int CLI_READ_SUSPENDED = 0x8 | 0x40;

wtask_s *take_task() {
  wtask_s *task = wtask_get_descriptor();
  if (task == nullptr) ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00318] Failed to allocate async task descriptor. ");
  return task;
}

void rearm_cli_read(cli_t *c) {
  if (c->ev == nullptr) return;
  ovev_set_read(c->ev, c->on_read, c);
  if (c->ssl_read_pending == 1) ovev_inject_read_event(c->ev);
}
void run_cli_read(cli_t *c) { kiv_cli_read(c); }
void run_spr_write(spr_t *s) { reply_to_server(static_cast<int>(s - spr)); }

int spr_index(const spr_t *s) { return static_cast<int>(s - spr); }

void rearm_spr_read(spr_t *s) {
  if (s->ev == nullptr) return;
  ovev_set_read(s->ev, spr_read_event_cb, reinterpret_cast<void *>(static_cast<intptr_t>(spr_index(s))));
  if (s->ssl_read_pending == 1) ovev_inject_read_event(s->ev);
}

// The first half of every client completion: count the task off and re-arm reading unless the
// reader suspended it.
void cli_task_done(cli_t *c) {
  c->processing_on_worker--;
  if ((c->flags & CLI_READ_SUSPENDED) == 0) rearm_cli_read(c);
}

// Frees the record and forgets it on the client.
void release(cli_t *c, wtask_s *task) {
  wtask_free_descriptor(task);
  if (c->aworker.task == task) c->aworker.task = nullptr;
}

bool close_pending(const cli_t *c) { return (c->next_ev_pending & NEXT_EV_CLOSE) != 0; }
bool close_pending(const spr_t *s) { return (s->next_ev_pending & NEXT_EV_CLOSE) != 0; }

void log_task_error(const wtask_s *task) {
  ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00317] Worker thread returns an error. errno=%d, error_string=%s ",
        task->wtask_errno, task->wtask_result_errstr != nullptr ? task->wtask_result_errstr : "none");
}

void copy_outcome(inout_t &io, const wtask_s *task) {
  io.len = task->wssl.rw_len;
  io.ssl_errno = task->wssl.ssl_errno;
  io.socket_errno = task->wssl.socket_errno;
  io.status |= INOUT_DONE;
}

// Fills a task for one connection (a client or a server-process link: both carry their TLS
// object, descriptor and hand-off state alike) and counts it on the connection.
template <typename Conn>
void bind_task(wtask_s *task, Conn *o, int object_type, int kind, wtask_callback_t done) {
  task->type = kind;
  task->object = o;
  task->object_type = object_type;
  task->object_fd = o->fd;
  task->wssl.ssl = o->ssl;
  task->wssl.ssl_ind = o->ssl_ind;
  task->callback = done;
  o->aworker.task = task;
  o->processing_on_worker++;
}

// A TLS read or write of one direction's buffer; -1 without a record or without a TLS object.
template <typename Conn>
int submit_tls_io(Conn *o, int object_type, int kind, inout_t &io, wtask_callback_t done) {
  wtask_s *task = take_task();
  if (task == nullptr) return -1;
  if (o->ssl == nullptr) {
    wtask_free_descriptor(task);
    return -1;
  }
  bind_task(task, o, object_type, kind, done);
  task->wssl.buf = io.buf;
  task->wssl.buf_size = io.len;
  wtask_submit_request(task);
  return 1;
}

// The server-process half of a TLS read or write completion; false when the link was closed.
bool spr_tls_io_done(wtask_s *task, inout_t spr_aworker_s::*dir) {
  spr_t *s = static_cast<spr_t *>(task->object);
  s->processing_on_worker--;
  rearm_spr_read(s);
  if (close_pending(s)) {
    wtask_free_descriptor(task);
    spr_aworker_reset_state(s);
    spr_close(spr_index(s));
    return false;
  }
  copy_outcome(s->aworker.*dir, task);
  wtask_free_descriptor(task);
  s->aworker.task = nullptr;
  return true;
}

// A file task's path copy or bytes, freed by its completion.
char *copy_path(const char *path) {
  const size_t n = strlen(path) + 1;
  char *copy = static_cast<char *>(OVMEM_ALLOC(n, "worker file path", OVMEM_WORKER));
  if (copy == nullptr)
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(n), OVLOG_POS);
  else
    memcpy(copy, path, n);
  return copy;
}

}  // namespace

// --- The task kit of other areas' adapters ---

wtask_s *wtask_take() { return take_task(); }
void wtask_bind_cli(wtask_s *task, cli_s *c, int kind, wtask_callback_t done) {
  bind_task(task, c, WTASK_OBJ_CLI, kind, done);
}
void wtask_cli_done(cli_s *c) { cli_task_done(c); }
void wtask_release_cli(cli_s *c, wtask_s *task) { release(c, task); }
bool wtask_close_pending(const cli_s *c) { return close_pending(c); }
void wtask_log_error(const wtask_s *task) { log_task_error(task); }

// --- Closing a client with tasks in flight ---

void wtask_close_cli(cli_s *c) { connectionCloseWithCaller(c, 1); }

// --- TLS reads and writes ---

int zsv_sslread_request_to_worker(spr_t *s) {
  return submit_tls_io(s, WTASK_OBJ_SPR, WTASK_SSL_READ, s->aworker.in, zsv_sslread_complete);
}

void zsv_sslread_complete(wtask_s *task) {
  spr_t *s = static_cast<spr_t *>(task->object);
  if (spr_tls_io_done(task, &spr_aworker_s::in) && s->ev != nullptr) spr_read_event_cb(s->ev, reinterpret_cast<void *>(static_cast<intptr_t>(spr_index(s))));
}

int zsv_sslwrite_request_to_worker(spr_t *s) {
  return submit_tls_io(s, WTASK_OBJ_SPR, WTASK_SSL_WRITE, s->aworker.out, zsv_sslwrite_complete);
}

void zsv_sslwrite_complete(wtask_s *task) {
  spr_t *s = static_cast<spr_t *>(task->object);
  if (spr_tls_io_done(task, &spr_aworker_s::out)) run_spr_write(s);
}

// --- TLS handshakes ---

int sslaccept_request_to_worker(int, void *object, int object_type) {
  wtask_s *task = take_task();
  if (task == nullptr) return -1;
  if (object_type == WTASK_OBJ_CLI)
    bind_task(task, static_cast<cli_t *>(object), object_type, WTASK_SSL_ACCEPT, sslaccept_complete);
  else
    bind_task(task, static_cast<spr_t *>(object), object_type, WTASK_SSL_ACCEPT, sslaccept_complete);
  wtask_submit_request(task);
  return 1;
}

void sslaccept_complete(wtask_s *task) {
  const int result = task->wtask_result;
  if (task->object_type == WTASK_OBJ_CLI) {
    cli_t *c = static_cast<cli_t *>(task->object);
    cli_task_done(c);
    clear_ssl_mapping_table(c->ssl);
    if (result < 0 || close_pending(c)) {
      log_task_error(task);
      if (task->wtask_errno == -1)
        ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00500] Worker(SSL/TLS Handshake): %s ",
              task->wtask_result_errstr != nullptr ? task->wtask_result_errstr : "none");
      release(c, task);
      wtask_close_cli(c);
      return;
    }
    release(c, task);
    // A client that negotiated HTTP/2 gets its HTTP/2 state.
    if (h2_after_alpn(c) < 0) {
      wtask_close_cli(c);
      return;
    }
    if (result == 1) run_cli_read(c);
    return;
  }
  spr_t *s = static_cast<spr_t *>(task->object);
  s->processing_on_worker--;
  rearm_spr_read(s);
  if (result < 0 || close_pending(s)) {
    log_task_error(task);
    // A step that ended the handshake also freed the link's TLS object.
    if (result < 0) s->ssl = nullptr;
    wtask_free_descriptor(task);
    s->aworker.task = nullptr;
    spr_close(spr_index(s));
    return;
  }
  wtask_free_descriptor(task);
  s->aworker.task = nullptr;
}

int sslconnect_request_to_worker(int clii, cli_s *upstream, int type) {
  wtask_s *task = take_task();
  if (task == nullptr) return -1;
  bind_task(task, upstream, WTASK_OBJ_CLI, type, sslconnect_complete);
  // The client the upstream serves keeps its connection while the handshake runs.
  if (clii >= 0 && clii < cli_size) cli[clii].processing_on_worker++;
  wtask_submit_request(task);
  return 1;
}

void sslconnect_complete(wtask_s *task) {
  cli_t *up = static_cast<cli_t *>(task->object);
  cli_task_done(up);
  const int clii = cli_stat_base != nullptr ? cli_stat_base[up->no].spri : -1;
  cli_t *client = clii >= 0 && clii < cli_size ? &cli[clii] : nullptr;
  if (client != nullptr) cli_task_done(client);
  if (task->wtask_result < 0) {
    log_task_error(task);
    if (task->wtask_errno == -1)
      ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00500] Worker(SSL/TLS Handshake): %s ",
            task->wtask_result_errstr != nullptr ? task->wtask_result_errstr : "none");
  }
  const int result = task->wtask_result;
  const bool up_closing = close_pending(up);
  release(up, task);
  if (client != nullptr && close_pending(client)) {
    wtask_close_cli(up);
    wtask_close_cli(client);
    return;
  }
  // A close asked for while the handshake ran counts as a failed connect for the request.
  rproxy_server_handshake_complete(up, client, up_closing && result >= 0 ? -1 : result);
}

// --- Compression ---

namespace {

int compress_request_to_worker(cli_s *c, header_t *hp, wtask_callback_t done) {
  wtask_s *task = take_task();
  if (task == nullptr) return -1;
  bind_task(task, c, WTASK_OBJ_CLI, WTASK_GZIP, done);
  task->whp = hp;
  c->aworker.status = AWORKER_COMPRESS;
  wtask_submit_request(task);
  return 1;
}

// The common half of the compression completions: the result packet (null when the piece made
// no output yet), or on failure the error logged against request rhp, the client's context
// dropped and false. turned_off: the engine itself failed, so the source's compression goes off.
bool compress_task_done(wtask_s *task, header_t *rhp, header_t **result, bool *turned_off) {
  cli_t *c = static_cast<cli_t *>(task->object);
  cli_task_done(c);
  http_gzip_ctx *ctx = kiv_gzip_ctx(c);
  // The engine's result replaces the input piece, unless the piece passed through as it was.
  *result = get_compress_context_hp(ctx);
  set_compress_context_hp(ctx, nullptr);
  if (task->whp != *result) free_hp(task->whp);
  task->whp = nullptr;
  c->aworker.status = 0;
  *turned_off = task->wtask_result == -2;
  if (task->wtask_result >= 0 && !close_pending(c)) {
    release(c, task);
    c->compress = COMPRESS_RESULT_BACK;
    return true;
  }
  log_task_error(task);
  c->http_status = 500;
  if (rhp != nullptr) {
    const auto *rq = reinterpret_cast<const http_hdr *>(rhp + 1);
    char text[512];
    snprintf(text, sizeof text, "[ERR-00120] Worker error. {err=(%d)%s}", task->wtask_errno,
             task->wtask_result_errstr != nullptr ? task->wtask_result_errstr : "none");
    if (header_t *log = _make_http_errlog(c->vhosti, rq->remote_sa.addrstr, rhp, "E", text); log != nullptr)
      ovsend_log_to_mox(log);
  }
  free_hp(*result);
  *result = nullptr;
  release(c, task);
  if (c->gzip != nullptr) {
    http_compress_free_context(c->gzip->ctx);
    c->gzip->ctx = nullptr;
  }
  c->compress = COMPRESS_NO;
  return false;
}

}  // namespace

int zsv_compress_request_to_worker(cli_s *c, header_t *hp) {
  return compress_request_to_worker(c, hp, zsv_compress_complete);
}

void zsv_compress_complete(wtask_s *task) {
  cli_t *c = static_cast<cli_t *>(task->object);
  header_t *result = nullptr;
  bool turned_off = false;
  if (compress_task_done(task, kiv_gzip_saved_req(c), &result, &turned_off)) {
    if (kiv_hooks.compress_worker_result != nullptr) kiv_hooks.compress_worker_result(c, result);
    else if (result != nullptr) free_cache_hp(result);
    return;
  }
  // A reply that breaks the engine once would break it on every request: the server's replies
  // are no longer compressed by any handler of the node.
  if (turned_off && _shmc.node != nullptr && c->svri >= 0 && c->svri < _shmc.node->svr_count)
    _shmc.svr[c->svri].compression_entries = 0;
  if (kiv_hooks.compress_release_source != nullptr) kiv_hooks.compress_release_source(c);
  wtask_close_cli(c);
}

int rproxy_compress_request_to_worker(cli_s *c, header_t *hp) {
  return compress_request_to_worker(c, hp, rproxy_compress_complete);
}

void rproxy_compress_complete(wtask_s *task) {
  cli_t *c = static_cast<cli_t *>(task->object);
  reverse_proxy_context *x = c->reverse_proxy.ctx;
  header_t *result = nullptr;
  bool turned_off = false;
  if (compress_task_done(task, x != nullptr ? x->orig_request : nullptr, &result, &turned_off)) {
    kiv_compress_process_rproxy_response_from_worker(c, result);
    return;
  }
  if (turned_off) rproxy_compress_turn_off(x != nullptr ? x->rpinfo : c->gzip != nullptr ? c->gzip->rpinfo : nullptr);
  wtask_close_cli(c);
}

// --- File writes and deletes on the last worker ---

int filecreate_request_to_worker(char *bytes, int count, const char *path) {
  if (bytes == nullptr || count <= 0 || path == nullptr || path[0] == '\0') return -1;
  wtask_s *task = take_task();
  if (task == nullptr) return -1;
  task->type = WTASK_FILECREATE;
  // One worker writes every file, so that two writes of one file never overlap.
  task->wid = ov_vars != nullptr ? ov_vars->worker_thrs : 0;
  task->object = const_cast<char *>(path);
  task->object_type = WTASK_OBJ_PATH;
  task->whtml.ctx = bytes;
  task->woffset = count;
  task->callback = filecreate_complete;
  wtask_submit_request(task);
  return 1;
}

void filecreate_complete(wtask_s *task) {
  const char *path = static_cast<const char *>(task->object);
  if (task->wtask_result == 1)
    ovlog(OVLOGGER_KIV, OVLOG_INFO, "[KIV-00632] Worker(Create File): %s is created(or refreshed).", path);
  else
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00631] Worker(Create File): %s errno=%d ",
          task->wtask_result_errstr != nullptr ? task->wtask_result_errstr : "none", task->wtask_errno);
  OVMEM_FREE(task->whtml.ctx);
  wtask_free_descriptor(task);
}

void filedelete_request_to_worker(const char *path) {
  wtask_s *task = wtask_get_descriptor();
  if (task == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00637] Failed to delete temp file for po upload service (POSVC).");
    return;
  }
  char *copy = copy_path(path);
  if (copy == nullptr) {
    wtask_free_descriptor(task);
    return;
  }
  task->type = WTASK_FILEDELETE;
  task->wid = ov_vars != nullptr ? ov_vars->worker_thrs : 0;
  task->object = copy;
  task->object_type = WTASK_OBJ_PATH;
  task->callback = filedelete_complete;
  wtask_submit_request(task);
}

void filedelete_complete(wtask_s *task) {
  char *path = static_cast<char *>(task->object);
  if (task->wtask_result == 1)
    ovlog(OVLOGGER_KIV, OVLOG_INFO, "[KIV-00639] Worker(Delete File for POSVC): %s is deleted.", path);
  else
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00638] Worker(Delete File for POSVC): %s errno=%d ",
          task->wtask_result_errstr != nullptr ? task->wtask_result_errstr : "none", task->wtask_errno);
  OVMEM_FREE(path);
  wtask_free_descriptor(task);
}

// --- DNS re-resolution ---

int ttl_resolve_dns_request_to_worker(const reverse_proxy_info_t *rp) {
  if (ov_vars == nullptr || ov_vars->ttldnsresolve_thrs_head == nullptr) return -1;
  wtask_s *task = take_task();
  if (task == nullptr) return -1;
  task->type = WTASK_DNS;
  task->object = const_cast<reverse_proxy_info_t *>(rp);
  task->object_type = WTASK_OBJ_PATH;
  task->callback = ttl_resolve_dns_complete;
  wtask_submit_request(task);
  return 1;
}

void ttl_resolve_dns_complete(wtask_s *task) {
  if (task->wtask_result < 0) log_task_error(task);
  const auto *rp = static_cast<const reverse_proxy_info_t *>(task->object);
  if (rp != nullptr && _shmc.reverse_proxy != nullptr)
    send_ttl_dns_resolve_result_to_mox(static_cast<int>(rp - _shmc.reverse_proxy), task->wtask_result, &task->new_sa);
  wtask_free_descriptor(task);
}

// --- Reset routines ---

void cli_aworker_reset_state(cli_s *c, int reset_bits) {
  cli_aworker_s &a = c->aworker;
  a.status = 0;
  free_hp(a.whtml.request);
  free_hp(a.whtml.response);
  if (a.whtml.file_fd >= 0) close(a.whtml.file_fd);
  free_hp(a.whtml.cache_hp);
  // Only PROPFIND keeps a context in whtml.ctx: its property selection between batches.
  htmls_dav_release_ctx(a.whtml.ctx);
  memset(&a.whtml, 0, sizeof(a.whtml));
  a.whtml.file_fd = -1;
  // The copy's descriptor was the static-file descriptor, closed above; the request's disk-cache
  // record goes with it.
  if (c->dcache != nullptr && kiv_hooks.dcache_release != nullptr) kiv_hooks.dcache_release(c);
  if (reset_bits & AWORKER_RESET_IN) {
    free_hp(a.in.hp);
    a.in = inout_t{};
  }
  if (reset_bits & AWORKER_RESET_OUT) {
    free_hp(a.out.hp);
    a.out = inout_t{};
  }
}

void spr_aworker_reset_state(spr_t *s) {
  free_hp(s->aworker.in.hp);
  free_hp(s->aworker.out.hp);
  s->aworker.status = 0;
  s->aworker.in = inout_t{};
  s->aworker.out = inout_t{};
  s->aworker.task = nullptr;
}

// --- A failed write towards a server process ---

int write_to_server_error(spr_t *s) {
  const int err = errno;
  if (s->whp != s->saved_rhp) free_hp(s->whp);
  s->whp = nullptr;
  s->wlength = 0;
  if (s->svrtype == SVRTYPE_ZSV) {
    // An engine link stays open for its replies; it only takes no more requests.
    s->status = ST_UNREGISTERED;
    if (s->ev != nullptr) ovev_clear_write(s->ev);
    rearm_spr_read(s);
    return -1;
  }
  errno = err;
  ovlog_errno(OVLOGGER_KIV, OVLOG_WARN,
              "[KIV-00036] Error while writing to server. Closing connection. svri=%d, spri=%d, pid=%d, type=%s ",
              s->svri, spr_index(s), s->pid, st_str(s->svrtype));
  spr_close(spr_index(s));
  return -1;
}
