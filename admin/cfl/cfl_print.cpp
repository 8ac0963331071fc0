// The compiler's own uses of the image printers: the breadcrumb ring (-p of a debug dump) and
// every record of one node's row in block order.
#include <cstdio>

#include "cfl_backend.h"
#include "ovshm.h"

#define P ovcfg_printf

// Walks the 128-entry ring from the slot after d->index round to d->index itself, so with index 5
// the order is 6 to 127, then 0 to 5. Zero words are skipped and n advances just for printed
// entries, which keeps the left-hand numbering free of gaps.
int print_shm_debug(const debug_info_t *d) {
  P("debug: current index = %u, signo = %d\n", d->index, d->signo);
  int n = 0;
  for (int k = 1; k <= 128; k++) {
    uint32_t w = d->stack[(d->index + k) % 128].line;
    if (w == 0) continue;
    P("%02d:    %03d: line(%5d):%d\n", n++, (int)((w >> 8) & 0xff), (int)(w >> 16), (int)(w & 0xff));
  }
  return 1;
}

// row.node must not be null, because it is dereferenced first to get the vhost, svg and svr
// counts. The other counts come from s, except for the fixed 4 preceding commands and
// OVLOGGER_COUNT log levels. Passing a count from the wrong record would make a printer stop early
// or run past its array.
void print_shm_row(const sec_ptr_s &row, const system_info_t &s) {
  const node_info_t &n = *row.node;
  if (row.domain != nullptr) print_shm_domain(row.domain);
  print_shm_node(row.node);
  print_shm_preceding_command(row.preceding_command, 4);
  print_shm_vhost(row.vhost, n.vhost_count);
  print_shm_svg(row.svg, n.svg_count);
  print_shm_svr(row.svr, n.svr_count);
  print_shm_svc(row.svc, s.svc_alloc_count);
  print_shm_dir(row.dir, s.dir_count);
  print_shm_uri(row.uri, s.uri_count);
  print_shm_alias(row.alias, s.alias_count);
  print_shm_dirind(row.dirind, s.dirind_count);
  print_shm_userlogformat(row.userlogformat, s.userlogformat_count);
  print_shm_log(row.log, s.log_count);
  print_shm_access(row.access, s.access_count);
  print_shm_authent(row.authent, s.authent_count);
  print_shm_ext(row.ext, s.ext_count);
  print_shm_ssl(row.ssl, s.ssl_count);
  print_shm_proxy_ssl(row.proxy_ssl, s.proxy_ssl_count);
  print_shm_redirect(row.redirect, s.redirect_count);
  print_shm_errdoc(row.errdoc, s.errdoc_count);
  print_shm_filter(row.filter, s.filter_count);
  print_shm_expires(row.expires, s.expires_count);
  print_shm_tcpgw(row.tcpgw, s.tcpgw_count);
  print_shm_reverse_proxy_group(row.reverse_proxy_group, s.reverse_proxy_group_count);
  print_shm_reverse_proxy(row.reverse_proxy, s.reverse_proxy_count);
  print_shm_loglevel(row.loglevel, OVLOGGER_COUNT);
  print_shm_kiv_thread(row.kiv_thread, s.kiv_thread_count);
  print_shm_disk_cache(row.disk_cache, s.disk_cache_count);
  print_shm_plugin(row.plugin, s.plugin_count);
  print_shm_apigw(row.apigw, s.apigw_count);
  print_shm_loghandler(row.loghandler, s.loghandler_count);
  print_shm_ipgroup(row.ipgroup, s.ipgroup_count);
  print_shm_admin(row.admin, s.admin_count);
}
