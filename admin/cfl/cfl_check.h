#pragma once
// The compiler's cross-section validation pass: once every record is bound, one pass over all
// sections checks what no single keyword can (unique names, references by name, consistency of
// related keywords, files that must exist), fills the defaults that depend on other sections and
// makes relative paths absolute. Also the two checks the pass uses on log file names and
// URL-rewrite rule files.

#include "cfl.h"

// The whole pass: 1, or -1 at the first failed check (its message printed). Messages that are
// only reported (name resolvers, a few named ones) set the run's error switch and the pass goes
// on; warnings and notes never fail the run.
int unique_and_valid_check();

// 1 when the file name holds a date placeholder ("%" + one of Y M D h m s + "%"), else 0.
int check_log_format_string(const char *filename);

// Syntax check of one URL-rewrite rule file: 0 acceptable, -1 after its messages.
int cfl_check_url_rewrite_config(const char *path);

// Parts of the pass, in the order the pass runs them (each 1, or -1 after the message).
int cfl_check_service_count();
int cfl_check_nodes();
int cfl_check_vhosts();
int cfl_check_svgs();
int cfl_check_servers();
int cfl_check_service_names();
int cfl_check_other_sections();
void cfl_check_summary();

// The installation directory that relative paths of the other sections are made absolute
// against (ORVANEDIR); empty when unset.
const char *cfl_check_orvanedir();
// The own node (the NODE of this host), or null when it is not known.
node_config_s *cfl_check_own_node();

// ---------------------------------------------------------------------------------------------
// Helpers shared by the files of the pass.
#include <cstdio>
#include <cstring>
#include <vector>

// The records of a kind in input order.
template <typename T>
std::vector<T *> cfl_records(int sec) {
  std::vector<T *> out;
  for (list_s *l = section[sec].head; l != nullptr; l = l->next) out.push_back(static_cast<T *>(l->secp));
  return out;
}

// A given (non-empty) path field made absolute against root. A result wider than the field is
// refused (CFL-00620 naming `keyword`, the record's `line`) and -1; the field keeps its value.
int cfl_make_abs(const char *root, char *field, size_t width, const char *keyword, int line);
template <size_t N>
int cfl_make_abs(const char *root, char (&field)[N], const char *keyword, int line) {
  return cfl_make_abs(root, field, N, keyword, line);
}
// 0 when the path exists, else the errno of stat.
int cfl_path_errno(const char *path);
// A warning line followed by the errno text, as the error lines carry it; a warning never fails
// the run, so it does not go through the errno writer of the logger.
void cfl_warn_errno(int err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// What a name in a field refers to, for cfl_resolve (one row each in the resolver's table).
enum cfl_ref {
  REF_SSL,         // SslName
  REF_ZSV_SSL,     // ZsvSslName
  REF_PROXY_SSL,   // ProxySslName
  REF_DIRINDEX,    // DirIndex
  REF_ERRORLOG,    // ErrorLog
  REF_SYSLOG,      // SysLog
  REF_ACCESS,      // AccessName
  REF_ZSV_ACCESS,  // ZsvAccessName
  REF_AUTHENT,     // AuthentName
  REF_DISK_CACHE,  // DiskCache
  REF_SERVER,      // SvrName, LBBackup
  REF_EOF
};
// Resolves `name`, given in a record of `kind` at `line`, to the number of the entry it names,
// stored in *ind when ind is given. An empty name names nothing and is accepted. 1, or -1 after
// the reference's "Cannot find" message.
int cfl_resolve(cfl_ref ref, const char *name, const char *kind, int line, int *ind = nullptr);

// The record's name occurs again in a later record of its kind.
template <typename T>
bool cfl_dup_later(const std::vector<T *> &recs, size_t i) {
  for (size_t j = i + 1; j < recs.size(); j++)
    if (std::strcmp(recs[j]->name, recs[i]->name) == 0) return true;
  return false;
}

// A regular expression of the configuration compiles; on failure the error position and text.
bool cfl_regex_ok(const char *pattern, int *erroffset, char *errtext, size_t errsize);
// A leading "!" negates a pattern and is not part of it.
const char *cfl_without_bang(const char *pattern);
// Listen entries of a TCPGW or ADMIN from its ports (the caller checked that ports exist).
void cfl_listen_from_port_list(const int *port, ov_sockaddr_t *listen, int *listen_is_port);

// The checks of each family, in the order cfl_check_other_sections runs them (each 1, or -1 after
// its message). Content kinds (cfl_check_content.cpp):
int cfl_check_directories(const char *root);
int cfl_check_uris();
int cfl_check_aliases(const char *root);
int cfl_check_dirindexes();
int cfl_check_user_logformats();
int cfl_check_logs(const char *root);
int cfl_check_accesses();
int cfl_check_authents(const char *root);
int cfl_check_exts();
int cfl_check_errdocs();
int cfl_check_filters(const char *root);
int cfl_check_expires(const char *root);
int cfl_check_headers();
// TLS, gateways and proxies (cfl_check_tls_proxy.cpp):
int cfl_check_ssls(const char *root);
int cfl_check_proxy_ssls(const char *root);
int cfl_check_tcpgws();
int cfl_check_rproxy_groups();
int cfl_check_rproxies();
// Logging levels and the remaining kinds (cfl_check_logger_admin.cpp):
int cfl_check_loglevels(const node_config_s *own);
int cfl_check_preceding_commands();
int cfl_check_kiv_threads();
int cfl_check_disk_caches(const node_config_s *own);
int cfl_check_plugins(const char *root);
int cfl_check_apigws();
int cfl_check_loghandlers();
int cfl_check_ipgroups();
int cfl_check_admins();

// A line of the resolvers' kind: lines of Headers lists use headers_line when it was given.
inline int cfl_headers_line(int headers_line, int line) { return headers_line > 0 ? headers_line : line; }
