#pragma once
// The compiler's middle: after the whole source is read, the own NODE is found, the default
// entries are added, every record gets its number and its references by name become numbers
// (binding), and the cross-section checks run. The lookups by name and number here are shared by
// the binding, the checks and the image writer; they walk a kind's chain in input order, compare
// names exactly and return the first match.

#include "cfl.h"
#include "ovcfgrec.h"
#include "ovconfig.h"

// ---------------------------------------------------------------------------------------------
// Driver steps 8 to 12: own node, default EXT entries, the NODE limit, binding, cross-section
// checks. The position of the NODE of this host (its Name is in cfl_own_node) when the compile
// may go on to the output; -1 after the message that ends the run.
int cfl_middle_run();

// The NODE of this host, set by cfl_middle_run (its Name, and its position among the NODEs).
extern char cfl_own_node[128];
extern int cfl_own_nodeno;

// Step 8 alone: the first NODE whose NodeName (or Name when NodeName is empty) equals the short
// host name ignoring case; its position (kept with its Name in cfl_own_node / cfl_own_nodeno), or
// -1 after CFL-00003.
int cfl_find_own_node();

// ---------------------------------------------------------------------------------------------
// Binding (cfl_bind.cpp): numbering and references between sections, steps B1 to B11. 1, or -1
// after the message that stops the compile (messages of the name resolvers only fail the run).
int cfl_bind_sections(int own_nodeno);

// Lookups: number (-1 when absent).
int get_nodeno_by_nodename(const char *name);
int get_vhostno_by_name(const char *name);
int get_svgno_by_svgname(const char *name);
int get_sslno_by_name(const char *name);
int get_proxysslno_by_name(const char *name);
int get_authentno_by_name(const char *name);
int get_accessno_by_name(const char *name);
int get_tcpgwno_by_name(const char *name);
int get_expiresno_by_name(const char *name);
int get_filterno_by_name(const char *name);
int get_logno_by_name(const char *name);
int get_errdocno_by_name(const char *name);
int get_dirindno_by_name(const char *name);
int get_diskcacheno_by_name(const char *name);
int get_loghandlerno_by_name(const char *name);
int get_adminno_by_name(const char *name);

// Lookups: record (null when absent).
node_config_s *get_node_by_nodename(const char *name);
vhost_config_s *get_vhost_by_vhostname(const char *name);
svg_config_s *get_svg_by_svgname(const char *name);
svr_config_s *get_svr_by_svrname(const char *name);
svc_config_s *get_svc_by_svcname(const char *name);
node_config_s *get_node_by_nodeno(int no);
vhost_config_s *get_vhost_by_vhostno(int no);
svg_config_s *get_svg_by_svgno(int no);

// Names by number ("" when absent) and the IP text of an IPGROUP (null when absent).
const char *get_nodename_by_nodeno(int no);
const char *get_svgname_by_svgno(int no);
const char *get_ipgroupip_by_name(const char *name);

// Servers: the named SERVER's group number (-1); its group's type (-1 when the group is missing;
// for an unknown name 1, HTML, when the name is "workerthread", else -1); the first SERVER whose
// group has the type (the search ends, null, at the first SERVER whose group does not exist).
int get_svgno_by_svrname(const char *name);
int get_svrtype_by_svrname(const char *name);
svr_config_s *get_dflt_svr_by_svrtype(int svrtype);

// The first EXT without VhostName whose extension equals the lower-cased argument (at most 31
// characters); null.
ext_config_s *get_default_ext_config_by_extension(const char *ext);

// Image records: position of the SERVER named so (-2 for "workerthread" when none has that name,
// -1); position among the parsed SERVERs of the first one with this group number and name (-2,
// -1 the same way); position of the service slot with this name among count slots (-1).
int get_svri_by_svrname(const char *name, const svr_info_t *svrs, int count);
int get_shmsvri_by_svgno_svrname(int svgno, const char *name);
int get_svci_by_svcname(const char *name, const svc_info_t *slots, int count);

// Size of the service table for an expected count: 64 below 32, else 2^(k + 2) where 2^k is the
// largest power of two not above the count.
int compute_hash_count(int count);
// Sum of the handler counts of every NODE but nodeno, times the DOMAIN's NodeCPC; 0 without
// NODEs or without a DOMAIN.
int compute_true_nkivn_size(const domain_config_s *domain, int nodeno);
int find_ddr_offset();

// ---------------------------------------------------------------------------------------------
// Default entries (cfl_default.cpp).

// Appends the default EXT entries for the well-known extensions (driver step 9).
int add_default_ext_to_config();
// Bind one URI or EXT to its SERVICE, creating an implicit one when needed; 1, or -1 after the
// message.
int add_uri_svc_to_config(uri_config_s *uri);
int add_ext_svc_to_config(ext_config_s *ext);
// A new SERVICE record with the SERVICE defaults, appended to the chain.
svc_config_s *add_nullsvc_to_config();
// For a NODE without SysLog: warns (CFL-00029), appends the "default_syslog" LOGGING entry once
// per compile and points the NODE's syslog_ind at it. 1.
int add_default_syslog(node_config_s *node);

// A new record of kind sec with the kind's defaults, appended to its chain.
void *cfl_append_record(int sec);

// Flags of the implicit SERVICE records.
enum {
  CFL_SVC_ADDED = 0x1,      // added by the compiler
  CFL_SVC_EXT_HTML = 0x2,   // an EXT of type HTML served by the worker threads
  CFL_SVC_DEFAULT = 0x100,  // the server was chosen by type ("workerthread" for HTML)
  CFL_SVC_LBGROUP = 0x400,  // bound to a server group, no server name
};
