// The reverse proxy's worker tasks: the TLS client handshake of an upstream connection, the
// compression of a proxied response piece, and the DNS re-resolution of a back end on the DNS
// thread, each with its request adapter and completion; the DNS body as the task table runs it.
#include <climits>
#include <cstdio>

#include "gzip/kiv_gzip.h"
#include "kiv.h"
#include "ovlog.h"
#include "rproxy/kiv_rproxy.h"
#include "thread/kiv_thread.h"
#include "tls/kiv_tls.h"

// --- TLS client handshake of an upstream connection ---

int sslconnect_request_to_worker(int clii, cli_s *upstream, int type) {
  wtask_s *task = wtask_take();
  if (task == nullptr) return -1;
  wtask_bind_cli(task, upstream, type, sslconnect_complete);
  // The client the upstream serves keeps its connection while the handshake runs.
  if (clii >= 0 && clii < cli_size) cli[clii].processing_on_worker++;
  wtask_submit_request(task);
  return 1;
}

void sslconnect_complete(wtask_s *task) {
  cli_t *up = static_cast<cli_t *>(task->object);
  wtask_cli_done(up);
  const int clii = cli_stat_base != nullptr ? cli_stat_base[up->no].spri : -1;
  cli_t *client = clii >= 0 && clii < cli_size ? &cli[clii] : nullptr;
  if (client != nullptr) wtask_cli_done(client);
  if (task->wtask_result < 0) kiv_tls_task_log_failure(task);
  const int result = task->wtask_result;
  const bool up_closing = wtask_close_pending(up);
  wtask_release_cli(up, task);
  if (client != nullptr && wtask_close_pending(client)) {
    wtask_close_cli(up);
    wtask_close_cli(client);
    return;
  }
  // A close asked for while the handshake ran counts as a failed connect for the request.
  rproxy_server_handshake_complete(up, client, up_closing && result >= 0 ? -1 : result);
}

// --- Compression of a proxied response piece ---

int rproxy_compress_request_to_worker(cli_s *c, header_t *hp) {
  return kiv_gzip_task_submit(c, hp, rproxy_compress_complete);
}

void rproxy_compress_complete(wtask_s *task) {
  cli_t *c = static_cast<cli_t *>(task->object);
  reverse_proxy_context *x = kiv_rproxy_of(c).ctx;
  header_t *result = nullptr;
  bool turned_off = false;
  if (kiv_gzip_task_done(task, x != nullptr ? x->orig_request : nullptr, &result, &turned_off)) {
    kiv_compress_process_rproxy_response_from_worker(c, result);
    return;
  }
  if (turned_off) rproxy_compress_turn_off(x != nullptr ? x->rpinfo : c->gzip != nullptr ? c->gzip->rpinfo : nullptr);
  wtask_close_cli(c);
}

// --- DNS re-resolution on the DNS thread ---

int ttl_resolve_dns_request_to_worker(const reverse_proxy_info_t *rp) {
  if (ov_vars == nullptr || ov_vars->ttldnsresolve_thrs_head == nullptr) return -1;
  wtask_s *task = wtask_take();
  if (task == nullptr) return -1;
  task->type = WTASK_DNS;
  task->object = const_cast<reverse_proxy_info_t *>(rp);
  task->object_type = WTASK_OBJ_PATH;
  task->callback = ttl_resolve_dns_complete;
  wtask_submit_request(task);
  return 1;
}

void rproxy_dns_body(wtask_s *task) {
  const auto *rp = static_cast<const reverse_proxy_info_t *>(task->object);
  const int P = _shmc.sysinfo != nullptr ? _shmc.sysinfo->reverse_proxy_count : 0;
  const int i = static_cast<int>(rp - _shmc.reverse_proxy);
  if (rp == nullptr || _shms.rproxy == nullptr || i < 0 || i >= P) {
    wtask_fail(task, -1, "[ERR-00120] Worker error. {no reverse proxy}");
    return;
  }
  rproxy_stat_t &st = _shms.rproxy[static_cast<int64_t>(my_kivi) * P + i];
  // The one-second DNS timer must not submit the entry again while it resolves.
  ov_relaxed_store(st.dns_ttl, INT_MAX);
  char host[sizeof(st.server_sa.addrstr)];
  std::snprintf(host, sizeof(host), "%s", st.server_sa.addrstr);
  const int n = ov_sockaddr_info_get(&task->new_sa, host, st.server_sa.family, st.server_sa.port);
  ovlog(OVLOGGER_KIV, OVLOG_INFO,
        "[KIV-00496] Reverse proxy. ServerAddress(Domain: %s) may be changed. Retry DNS resolution. rproxyi=%d, n=%d",
        host, i, n);
  task->wtask_result = n < 0 ? -1 : rproxy_get_ttl_dns(host);
}

void ttl_resolve_dns_complete(wtask_s *task) {
  if (task->wtask_result < 0) wtask_log_error(task);
  const auto *rp = static_cast<const reverse_proxy_info_t *>(task->object);
  if (rp != nullptr && _shmc.reverse_proxy != nullptr)
    send_ttl_dns_resolve_result_to_mox(static_cast<int>(rp - _shmc.reverse_proxy), task->wtask_result, &task->new_sa);
  wtask_free_descriptor(task);
}
