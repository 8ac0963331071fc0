#pragma once
// The compiler's back end: the compiled file (part 1 and the shared-memory image), the image
// printers and the remote compile, and the driver steps that write the output.

#include <cstdio>
#include <string>
#include <vector>

#include "cfl.h"
#include "ovcfg_file.h"
#include "ovcfg_print.h"
#include "ovconfig.h"

// What the back end needs to know of the run (filled by the driver before cfl_backend_run).
struct cfl_run_info_s {
  int argc = 0;
  char **argv = nullptr;
  FILE *source = nullptr;     // open source stream; the back end closes it
  std::string source_name;    // -i as given
  std::string source_path;
  std::string output_name;    // -o, ORVANE_CONFIG or "ovconfig"
  std::string output_path;
  std::string backup_path;    // empty without -b
  int backup_flag = 0;
  int print_flag = 0;
  int node_flag = 0;          // -n given
  std::string node_name;      // -n argument
  std::string own_node;       // Name of the NODE of this host
  int own_nodeno = -1;        // its position among the NODE records
  std::string hostname;       // full host name
};
extern cfl_run_info_s cfl_run;

// Exit status of the compiler: a finished compile, an error, or help, version and unknown options.
enum { CFL_EXIT_DONE = 16, CFL_EXIT_ERROR = 1, CFL_EXIT_INFO = 0 };

// Steps 13 to 18 of a compile: image into a temporary file, output and backup copies, success
// lines, remote compile. Returns the exit status (CFL_EXIT_DONE or CFL_EXIT_ERROR).
int cfl_backend_run();

// Copies the whole of tmp to path through a temporary file in the same directory that is renamed
// into place; false after CFL-00005 or CFL-00006, with any previous file at path unchanged.
bool cfl_write_output(FILE *tmp, const std::string &path);

// Writes of the image and its copies: a failed write reports CFL-00071 with pos and ends the run.
[[noreturn]] void cfl_write_failed(const char *pos);
void cfl_put(FILE *out, const void *data, size_t size, const char *pos);

// 1 when -n names a node other than this host's (the local file is then not written).
bool cfl_for_other_node();

// Records of one kind in input order (the parsed chains of the section table).
template <typename T>
std::vector<T *> cfl_records(int sec) {
  std::vector<T *> out;
  for (list_s *l = section[sec].head; l != nullptr; l = l->next) out.push_back(static_cast<T *>(l->secp));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Part 1 (cfl_write.cpp): writes L, A, the counts, the records, the marker and the scrambled
// source at the current position of out. Returns 1; every failure ends the process with 1.
int config_write(FILE *out);

// ---------------------------------------------------------------------------------------------
// The image (cfl_image*.cpp).

// One node's records, one pointer per kind (the shm_config_t order; sysinfo and node_sysinfo
// stay null in a row). A kind without records has a null pointer.
using sec_ptr_s = shm_config_t;

// Writes the whole compiled file to out: part 1, the image header, the node table and every
// node's block. Returns 1, or -1 without writing anything when building the records reported an
// error; other failures end the process with 1.
int shm_write(FILE *out);

// Fills rows[0 .. n-1] (n = NODE records) with newly built records; 1, or -1 when an error was
// reported while building.
int arrange_config_by_node(sec_ptr_s *rows, int common_size, int svc_alloc_count);
// Releases the records of the rows.
void free_config_rows(sec_ptr_s *rows, int n);

// The local node's user limit and descriptor check: sets maxuser and accesslog_count; 1, or -1
// after CFL-00263. hard_limit < 0 reads RLIMIT_NOFILE. Without report nothing is printed and a
// shortage leaves the record as configured.
int compute_node_maxuser(node_info_t *node_rec, const sec_ptr_s &row, int nodeno, long hard_limit = -1,
                         bool report = true);

// Distinct (status, URL) pairs of the URI Redirect values in first-seen order; each URI gets the
// position of its pair in redirect_ind. Null with *count 0 when no URI redirects.
redirect_info_t *get_redirect_from_uri(int *count);

// Builders: count x record size bytes, zero-filled and converted; null when the count is 0.
domain_info_t *make_shm_domain(const domain_config_s *d);
node_info_t *make_shm_node(const node_config_s *n, int nodeno);
vhost_info_t *make_shm_vhost(node_info_t *node_rec, int nodeno);
svg_info_t *make_shm_svg(node_info_t *node_rec);
svr_info_t *make_shm_svr(node_info_t *node_rec);
// Places every SERVICE in a table of alloc_count slots; null with a CFL-00019 message when the
// table has no free slot for one of them.
svc_info_t *make_shm_svc(int alloc_count, const svr_info_t *svrs, int svr_count);
dir_info_t *make_shm_dir();
uri_info_t *make_shm_uri();
alias_info_t *make_shm_alias();
dirind_info_t *make_shm_dirind();
log_info_t *make_shm_log(const node_info_t *node_rec);
access_info_t *make_shm_access();
ext_info_t *make_shm_ext();
tcpgw_info_t *make_shm_tcpgw();
reverse_proxy_group_info_t *make_shm_reverse_proxy_group();
reverse_proxy_info_t *make_shm_reverse_proxy();
loglevel_info *make_shm_loglevel();
headers_info *make_shm_headers();
kiv_thread_info_t *make_shm_kiv_thread();
apigw_info_t *make_shm_apigw();
loghandler_info_t *make_shm_loghandler();
admin_info_t *make_shm_admin();
preceding_command_info_t *make_shm_preceding_command();

// The service hash: sum of the name's bytes as signed chars, masked; 0 for an empty name.
int svc_hash(const char *name, int mask);

// ---------------------------------------------------------------------------------------------
// The compiler's own printers (cfl_print.cpp); the record printers are in ovcfg_print.h. Each
// returns 1.
struct debug_info_t;
int print_shm_debug(const debug_info_t *d);
// Every record of one node's row, in block order (what -p prints while the block is built).
void print_shm_row(const sec_ptr_s &row, const system_info_t &sys);

// ---------------------------------------------------------------------------------------------
// Remote compile (cfl_remote.cpp).
int remote_cfl_check(int argc, char **argv);
int remote_cfl(int argc, char **argv, int nodeno, const char *source, int source_len);
// The argument text sent with message 210 (the command line, plus "-n <node> " without -n), or
// -1 when it does not fit the 1,024 bytes it is built in.
int remote_cfl_args(char *out, size_t size, int argc, char **argv, const char *node_name);

// Kinds that arrange_config_by_node converts inline (cfl_image_rec.cpp).
user_logformat_info_t *cfl_make_userlogformat();
authent_info_t *cfl_make_authent();
ssl_info_t *cfl_make_ssl();
proxy_ssl_info_t *cfl_make_proxy_ssl();
errdoc_info_t *cfl_make_errdoc();
filter_info_t *cfl_make_filter();
expires_info_t *cfl_make_expires();
disk_cache_info_t *cfl_make_disk_cache();
plugin_info_t *cfl_make_plugin();
ipgroup_info_t *cfl_make_ipgroup();
