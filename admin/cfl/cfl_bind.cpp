// Binding of the parsed sections: every record gets its number, names of other records become
// numbers, SERVER and SERVICE records are completed from their groups and servers, and every URI
// and EXT gets its SERVICE. Also the lookups by name and number that the binding, the checks and
// the image writer share.
#include <cctype>
#include <cstring>

#include "cfl_middle.h"
#include "ovproc.h"

namespace {

constexpr int VHOST_NAMES_MAX = 64;
constexpr int VHOST_NODE_STRIDE = 65536;
const char WORKERTHREAD[] = "workerthread";

// Servers that an operator has marked gone or replaced are not bound to.
constexpr int SVR_STATUS_ABSENT = 0x02 | 0x20;

template <typename Rec>
Rec *find_by_no(int sec, int no) {
  for (list_s *l = section[sec].head; l != nullptr; l = l->next) {
    Rec *r = static_cast<Rec *>(l->secp);
    if (r->no == no) return r;
  }
  return nullptr;
}

// Every record of a kind gets its position (from 0, input order) as its number. The first int of
// every numbered record is its `no`.
void number_kind(int sec) {
  int i = 0;
  for (list_s *l = section[sec].head; l != nullptr; l = l->next, i++) *static_cast<int *>(l->secp) = i;
}

// A VhostName list into vhostno[] and vhost_count. An unknown name was reported by the resolver
// and only fails the run; more names than the list holds stops the binding.
template <typename Rec>
int bind_vhost_names(Rec *r, const char *kind) {
  if (r->vhostname[0] == '\0') return 1;
  const int n = update_vhost_ind(r->vhostname, r->vhostno, VHOST_NAMES_MAX, r->line);
  if (n == -2) {
    CFL_F("[CFL-00444] Too many VHOST names for %s (%s). The maximum number allowed is %d. Create another %s if "
          "necessary. line=%d ",
          kind, r->name, VHOST_NAMES_MAX, kind, r->line);
    return -1;
  }
  if (n >= 0) r->vhost_count = n;
  return 1;
}

template <typename Rec>
int bind_vhost_kind(int sec, const char *kind) {
  for (list_s *l = section[sec].head; l != nullptr; l = l->next)
    if (bind_vhost_names(static_cast<Rec *>(l->secp), kind) < 0) return -1;
  return 1;
}

// B7: a SERVER takes the type of its group; a type of its own must agree with the group's.
int bind_server(svr_config_s *s) {
  if (bind_vhost_names(s, "SERVER") < 0) return -1;
  const svg_config_s *g = get_svg_by_svgname(s->svgname);
  if (g == nullptr) {
    CFL_F("[CFL-00015] Cannot find SVRGROUP (%s) referenced by %s at line %d.", s->svgname, "SERVER", s->line);
    return -1;
  }
  if (s->svrtype != -1 && s->svrtype != g->svrtype) {
    CFL_F("[CFL-00014] SvrType (%s) of SERVER (%s) at line %d is different from SvrType (%s) of SVRGROUP (%s) at "
          "line %d.",
          _get_svrtype_name(s->svrtype), s->name, s->line, _get_svrtype_name(g->svrtype), g->name, g->line);
    return -1;
  }
  s->svrtype = g->svrtype;
  s->svrcpc_type = (s->svrtype & (0x400 | 0x800)) != 0 ? 1 : 0;
  return 1;
}

// B10: a SERVICE gets the group of its server.
int bind_service(svc_config_s *c) {
  if (c->svrname[0] == '\0' && (c->flags & CFL_SVC_LBGROUP) != 0) return 1;
  for (list_s *l = section[SEC_SERVER].head; l != nullptr; l = l->next) {
    const svr_config_s *s = static_cast<const svr_config_s *>(l->secp);
    if ((s->status & SVR_STATUS_ABSENT) != 0 || std::strcmp(s->name, c->svrname) != 0) continue;
    c->svgno = s->svgno;
    return 1;
  }
  if (std::strcmp(c->svrname, WORKERTHREAD) == 0) return 1;
  CFL_F("[CFL-00016] Cannot find SERVER (%s) referenced by %s at line %d.", c->svrname, "SERVICE", c->line);
  return -1;
}

}  // namespace

char cfl_own_node[128];
int cfl_own_nodeno = -1;

// ---------------------------------------------------------------------------------------------
// Binding steps.

int cfl_bind_sections(int own_nodeno) {

  // B1, B2. NODEs, then VHOSTs: a VHOST number carries the NODE in its high half. Every NODE
  // renumbers the same VHOST list, so the last NODE's numbers remain.
  number_kind(SEC_NODE);
  cfl_own_nodeno = own_nodeno;
  const int nodes = section[SEC_NODE].count;
  for (int n = 0; n < nodes; n++) {
    int i = 0;
    for (list_s *l = section[SEC_VHOST].head; l != nullptr; l = l->next, i++)
      static_cast<vhost_config_s *>(l->secp)->no = n * VHOST_NODE_STRIDE + i;
  }

  // B3. Kinds referred to by the lists resolved below and by the checks. URI, ALIAS and EXT are
  // numbered here too, so that every record of the compiled file carries its position.
  for (int sec : {SEC_DIRECTORY, SEC_URI, SEC_ALIAS, SEC_DIRINDEX, SEC_USERLOGFORMAT, SEC_LOGGING, SEC_ACCESS,
                  SEC_AUTHENT, SEC_EXT, SEC_SSL, SEC_PROXY_SSL, SEC_ERRORDOCUMENT, SEC_FILTER, SEC_EXPIRES,
                  SEC_TCPGW})
    number_kind(sec);

  // B4. Reverse-proxy groups and proxies, with their host lists.
  number_kind(SEC_REVERSE_PROXY_GROUP);
  if (bind_vhost_kind<reverse_proxy_group_config_s>(SEC_REVERSE_PROXY_GROUP, "REVERSE_PROXY_GROUP") < 0) return -1;
  number_kind(SEC_REVERSE_PROXY);
  if (bind_vhost_kind<reverse_proxy_config_s>(SEC_REVERSE_PROXY, "REVERSE_PROXY") < 0) return -1;

  // B5.
  number_kind(SEC_LOGLEVEL);
  number_kind(SEC_HEADERS);

  // B6, B7. Groups' host lists; servers' host lists, groups and types.
  if (bind_vhost_kind<svg_config_s>(SEC_SVRGROUP, "SVRGROUP") < 0) return -1;
  for (list_s *l = section[SEC_SERVER].head; l != nullptr; l = l->next)
    if (bind_server(static_cast<svr_config_s *>(l->secp)) < 0) return -1;

  // B8. Groups and servers are numbered; a server refers to the first group of its name.
  number_kind(SEC_SVRGROUP);
  number_kind(SEC_SERVER);
  for (list_s *l = section[SEC_SERVER].head; l != nullptr; l = l->next) {
    svr_config_s *s = static_cast<svr_config_s *>(l->secp);
    s->svgno = get_svgno_by_svgname(s->svgname);
  }

  // B9. Every URI, then every EXT (the default entries included), gets its SERVICE.
  for (list_s *l = section[SEC_URI].head; l != nullptr; l = l->next)
    if (add_uri_svc_to_config(static_cast<uri_config_s *>(l->secp)) < 0) return -1;
  for (list_s *l = section[SEC_EXT].head; l != nullptr; l = l->next)
    if (add_ext_svc_to_config(static_cast<ext_config_s *>(l->secp)) < 0) return -1;

  // B10. SERVICEs, the implicit ones after those of the source.
  number_kind(SEC_SERVICE);
  for (list_s *l = section[SEC_SERVICE].head; l != nullptr; l = l->next)
    if (bind_service(static_cast<svc_config_s *>(l->secp)) < 0) return -1;

  // B11.
  for (int sec : {SEC_PRECEDING_COMMAND, SEC_KIV_THREAD, SEC_DISK_CACHE, SEC_PLUGIN, SEC_APIGW, SEC_LOGHANDLER,
                  SEC_IPGROUP, SEC_ADMIN})
    number_kind(sec);
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Lookups.

int get_nodeno_by_nodename(const char *name) { return cfl_no_by_name<node_config_s>(SEC_NODE, name); }
int get_vhostno_by_name(const char *name) { return cfl_no_by_name<vhost_config_s>(SEC_VHOST, name); }
int get_svgno_by_svgname(const char *name) { return cfl_no_by_name<svg_config_s>(SEC_SVRGROUP, name); }
int get_sslno_by_name(const char *name) { return cfl_no_by_name<ssl_config_s>(SEC_SSL, name); }
int get_proxysslno_by_name(const char *name) { return cfl_no_by_name<proxy_ssl_config_s>(SEC_PROXY_SSL, name); }
int get_authentno_by_name(const char *name) { return cfl_no_by_name<authent_config_s>(SEC_AUTHENT, name); }
int get_accessno_by_name(const char *name) { return cfl_no_by_name<access_config_s>(SEC_ACCESS, name); }
int get_tcpgwno_by_name(const char *name) { return cfl_no_by_name<tcpgw_config_s>(SEC_TCPGW, name); }
int get_expiresno_by_name(const char *name) { return cfl_no_by_name<expires_config_s>(SEC_EXPIRES, name); }
int get_filterno_by_name(const char *name) { return cfl_no_by_name<filter_config_s>(SEC_FILTER, name); }
int get_logno_by_name(const char *name) { return cfl_no_by_name<log_config_s>(SEC_LOGGING, name); }
int get_errdocno_by_name(const char *name) { return cfl_no_by_name<errdoc_config_s>(SEC_ERRORDOCUMENT, name); }
int get_dirindno_by_name(const char *name) { return cfl_no_by_name<dirind_config_s>(SEC_DIRINDEX, name); }
int get_diskcacheno_by_name(const char *name) { return cfl_no_by_name<disk_cache_config_s>(SEC_DISK_CACHE, name); }
int get_loghandlerno_by_name(const char *name) { return cfl_no_by_name<loghandler_config_s>(SEC_LOGHANDLER, name); }
int get_adminno_by_name(const char *name) { return cfl_no_by_name<admin_config_s>(SEC_ADMIN, name); }

node_config_s *get_node_by_nodename(const char *name) { return cfl_find_by_name<node_config_s>(SEC_NODE, name); }
vhost_config_s *get_vhost_by_vhostname(const char *name) { return cfl_find_by_name<vhost_config_s>(SEC_VHOST, name); }
svg_config_s *get_svg_by_svgname(const char *name) { return cfl_find_by_name<svg_config_s>(SEC_SVRGROUP, name); }
svr_config_s *get_svr_by_svrname(const char *name) { return cfl_find_by_name<svr_config_s>(SEC_SERVER, name); }
svc_config_s *get_svc_by_svcname(const char *name) { return cfl_find_by_name<svc_config_s>(SEC_SERVICE, name); }
node_config_s *get_node_by_nodeno(int no) { return find_by_no<node_config_s>(SEC_NODE, no); }
vhost_config_s *get_vhost_by_vhostno(int no) { return find_by_no<vhost_config_s>(SEC_VHOST, no); }
svg_config_s *get_svg_by_svgno(int no) { return find_by_no<svg_config_s>(SEC_SVRGROUP, no); }

const char *get_nodename_by_nodeno(int no) {
  const node_config_s *n = get_node_by_nodeno(no);
  return n != nullptr ? n->name : "";
}

const char *get_svgname_by_svgno(int no) {
  const svg_config_s *g = get_svg_by_svgno(no);
  return g != nullptr ? g->name : "";
}

const char *get_ipgroupip_by_name(const char *name) {
  const ipgroup_config_s *g = cfl_find_by_name<ipgroup_config_s>(SEC_IPGROUP, name);
  return g != nullptr ? g->ip : nullptr;
}

int get_svgno_by_svrname(const char *name) {
  const svr_config_s *s = get_svr_by_svrname(name);
  return s != nullptr ? get_svgno_by_svgname(s->svgname) : -1;
}

int get_svrtype_by_svrname(const char *name) {
  const svr_config_s *s = get_svr_by_svrname(name);
  if (s == nullptr) return name != nullptr && std::strcmp(name, WORKERTHREAD) == 0 ? 1 : -1;
  const svg_config_s *g = get_svg_by_svgname(s->svgname);
  return g != nullptr ? g->svrtype : -1;
}

svr_config_s *get_dflt_svr_by_svrtype(int svrtype) {
  for (list_s *l = section[SEC_SERVER].head; l != nullptr; l = l->next) {
    svr_config_s *s = static_cast<svr_config_s *>(l->secp);
    const svg_config_s *g = get_svg_by_svgname(s->svgname);
    if (g == nullptr) return nullptr;
    if (g->svrtype == svrtype) return s;
  }
  return nullptr;
}

ext_config_s *get_default_ext_config_by_extension(const char *ext) {
  char lower[32];
  size_t n = 0;
  for (; ext != nullptr && ext[n] != '\0' && n < sizeof lower - 1; n++)
    lower[n] = (char)std::tolower((unsigned char)ext[n]);
  lower[n] = '\0';
  for (list_s *l = section[SEC_EXT].head; l != nullptr; l = l->next) {
    ext_config_s *e = static_cast<ext_config_s *>(l->secp);
    if (e->vhostname[0] == '\0' && std::strcmp(e->extension, lower) == 0) return e;
  }
  return nullptr;
}

int get_svri_by_svrname(const char *name, const svr_info_t *svrs, int count) {
  for (int i = 0; svrs != nullptr && i < count; i++)
    if (std::strcmp(svrs[i].name, name) == 0) return i;
  return std::strcmp(name, WORKERTHREAD) == 0 ? -2 : -1;
}

int get_shmsvri_by_svgno_svrname(int svgno, const char *name) {
  int i = 0;
  for (list_s *l = section[SEC_SERVER].head; l != nullptr; l = l->next, i++) {
    const svr_config_s *s = static_cast<const svr_config_s *>(l->secp);
    if (s->svgno == svgno && std::strcmp(s->name, name) == 0) return i;
  }
  return std::strcmp(name, WORKERTHREAD) == 0 ? -2 : -1;
}

// A plain pass over the slots: it ends after count slots whatever the table holds, also when no
// slot is left empty.
int get_svci_by_svcname(const char *name, const svc_info_t *slots, int count) {
  for (int i = 0; slots != nullptr && i < count; i++)
    if (slots[i].name[0] != '\0' && std::strcmp(slots[i].name, name) == 0) return i;
  return -1;
}

int compute_hash_count(int count) {
  if (count < 32) return 64;
  int k = 0;
  while (k < 28 && (count >> (k + 1)) != 0) k++;
  return 1 << (k + 2);
}

int compute_true_nkivn_size(const domain_config_s *domain, int nodeno) {
  if (domain == nullptr) return 0;
  int kivs = 0;
  int i = 0;
  for (list_s *l = section[SEC_NODE].head; l != nullptr; l = l->next, i++) {
    const node_config_s *n = static_cast<const node_config_s *>(l->secp);
    if (i != nodeno) kivs += n->kiv;
  }
  return kivs * domain->nodecpc;
}

int find_ddr_offset() { return 1; }
