#pragma once
// Image printers: readable text of the records of a configuration image (segment 1 of a running
// node, or the image the compiler builds). The compiler prints with -p; the console prints a
// running node's image with `shminfo`. Each printer returns 1.

#include <cstddef>

#include "ovconfig.h"
#include "ovshm.h"

// Where the printers' text goes: null (the default) is standard output; a program with its own
// output path (the console under its remote daemon, its session log) sets one. The sink gets
// each formatted piece whole.
using ovcfg_print_sink_fn = void (*)(const char *text, size_t len);
void ovcfg_print_set_sink(ovcfg_print_sink_fn fn);
// One formatted piece to the sink.
void ovcfg_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));


int print_shm_domain(const domain_info_t *d);
int print_shm_node(const node_info_t *n);
int print_shm_sysinfo(const system_info_t *s);
int print_shm_node_sysinfo(const node_sysinfo_t *n);
int print_shm_vhost(const vhost_info_t *v, int count);
int print_shm_svg(const svg_info_t *s, int count);
int print_shm_svr(const svr_info_t *s, int count);
int print_shm_svc(const svc_info_t *s, int slots);
int print_shm_dir(const dir_info_t *d, int count);
int print_shm_uri(const uri_info_t *u, int count);
int print_shm_alias(const alias_info_t *a, int count);
int print_shm_dirind(const dirind_info_t *d, int count);
int print_shm_userlogformat(const user_logformat_info_t *u, int count);
int print_shm_log(const log_info_t *l, int count);
int print_shm_access(const access_info_t *a, int count);
int print_shm_authent(const authent_info_t *a, int count);
int print_shm_ext(const ext_info_t *e, int count);
int print_shm_ssl(const ssl_info_t *s, int count);
int print_shm_proxy_ssl(const proxy_ssl_info_t *s, int count);
int print_shm_redirect(const redirect_info_t *r, int count);
int print_shm_errdoc(const errdoc_info_t *e, int count);
int print_shm_filter(const filter_info_t *f, int count);
int print_shm_expires(const expires_info_t *e, int count);
int print_shm_tcpgw(const tcpgw_info_t *t, int count);
int print_shm_reverse_proxy_group(const reverse_proxy_group_info_t *r, int count);
int print_shm_reverse_proxy(const reverse_proxy_info_t *r, int count);
int print_shm_loglevel(const loglevel_info *l, int count);
int print_shm_preceding_command(const preceding_command_info_t *p, int count);
int print_shm_kiv_thread(const kiv_thread_info_t *k, int count);
int print_shm_disk_cache(const disk_cache_info_t *d, int count);
int print_shm_plugin(const plugin_info_t *p, int count);
int print_shm_apigw(const apigw_info_t *a, int count);
int print_shm_loghandler(const loghandler_info_t *l, int count);
int print_shm_ipgroup(const ipgroup_info_t *i, int count);
int print_shm_admin(const admin_info_t *a, int count);
