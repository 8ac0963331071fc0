// Configuration commands: system information (201), domain (202), node (203), virtual hosts
// (204), server groups (205), servers (206) and services (207), read from segment 1.
#include <string>
#include <vector>

#include "adm_config.h"
#include "adm_config_sections.h"
#include "ovcfg_domain_fields.h"
#include "korad_int.h"
#include "ovcfg_lookup.h"
#include "ovcfg_node_fields.h"
#include "ovcfg_server_fields.h"
#include "ovcfg_service_fields.h"
#include "ovcfg_svrgroup_fields.h"
#include "ovcfg_vhost_fields.h"
#include "ovconfig.h"
#include "ovproc.h"
#include "ovsockaddr.h"

namespace {

constexpr size_t INFO_HEAD = sizeof(korad_header) + sizeof(korad_orvane_info_body);
constexpr int LISTEN_MAX = 100;

korad_header *buffer_of(void *buf) {
  if (buf == nullptr) korad_fail(KORAD_EBADARG);
  return static_cast<korad_header *>(buf);
}

// The header and zeroed body of a single-record command, after checking that the buffer holds
// them: the body, or null with tperrno 4.
template <typename Body>
Body *single(void *buf) {
  korad_header *h = buffer_of(buf);
  if (h == nullptr) return nullptr;
  if (h->size < (int)(sizeof(korad_header) + sizeof(Body))) {
    korad_fail(KORAD_EBADARG);
    return nullptr;
  }
  h->offset = 0;
  h->num_entry = 1;
  h->num_left = 0;
  auto *body = reinterpret_cast<Body *>(static_cast<char *>(buf) + sizeof(korad_header));
  *body = Body{};
  return body;
}

// Names of the records an index list points at, joined by sep; the list ends at the first
// negative or unknown index.
std::string ref_names(cfg_ref r, const int32_t *ind, int n, const char *sep) {
  std::string out;
  for (int i = 0; i < n; i++) {
    const char *name = ind[i] >= 0 ? cfg_ref_name(r, ind[i]) : nullptr;
    if (name == nullptr) break;
    if (!out.empty()) out += sep;
    out += name;
  }
  return out;
}

const char *ref_name(cfg_ref r, int i) {
  const char *name = i >= 0 ? cfg_ref_name(r, i) : nullptr;
  return name != nullptr ? name : "";
}

// The first listen entry, then the following ones while their port is at least 1.
std::string listen_text(const ov_sockaddr_t *sa) {
  char buf[OV_SOCKADDR_STRLEN];
  std::string out = ov_sockaddr_to_string(&sa[0], buf);
  for (int i = 1; i < LISTEN_MAX && sa[i].port >= 1; i++) {
    out += ", ";
    out += ov_sockaddr_to_string(&sa[i], buf);
  }
  return out;
}

const char *nodetype_text(int t) {
  switch (t) {
    case 1: return "STD";
    case 2: return "PROXY";
    case 3: return "NOCLIENT";
    default: return "";
  }
}

int record_count(int n) { return n > 0 ? n : 0; }

}  // namespace

int korad_cmd_orvane_info(void *buf, int) {
  korad_header *h = buffer_of(buf);
  if (h == nullptr) return -1;
  const system_info_t &s = *_shmc.sysinfo;
  const int r = korad_page(h, INFO_HEAD, sizeof(korad_node_summary), record_count(s.node_count), [&](int k, char *dst) {
    auto *e = reinterpret_cast<korad_node_summary *>(dst);
    const node_sysinfo_t &n = _shmc.node_sysinfo[k];
    e->no = k;
    e->nodeport = n.nodeport;
    e->racport = n.racport;
    e->shmkey = n.shmkey;
    e->shmsize = n.shmsize;
    e->kiv = n.kiv;
    e->ip = n.ip;
    korad_copy(e->name, std::string(n.name, strnlen(n.name, sizeof n.name)));
  });
  if (r < 0) return -1;
  auto *b = reinterpret_cast<korad_orvane_info_body *>(static_cast<char *>(buf) + sizeof(korad_header));
  const unsigned v = (unsigned)s.version;
  b->version = (int)((v >> 24) * 1000000 + ((v >> 16) & 0xFF) * 1000 + ((v >> 12) & 0xF));
  b->nodecount = s.node_count;
  b->vhostcount = s.vhost_count;
  b->svgcount = s.svg_count;
  b->svrcount = s.svr_count;
  b->svccount = s.svc_alloc_count;
  b->dircount = s.dir_count;
  b->uricount = s.uri_count;
  b->aliascount = s.alias_count;
  b->dirindcount = s.dirind_count;
  b->logcount = s.log_count;
  b->authentcount = s.authent_count;
  b->extcount = s.ext_count;
  b->sslcount = s.ssl_count;
  b->errdoccount = s.errdoc_count;
  b->redirectcount = s.redirect_count;
  return 0;
}

int korad_cmd_domain_conf(void *buf, int) {
  auto *b = single<korad_domain_conf_body>(buf);
  if (b == nullptr) return -1;
  const domain_info_t &d = *_shmc.domain;
  // The fields come from the DOMAIN table's api column.
#define AN(member, image) b->member = d.image;
#define AS(member, text) korad_copy(b->member, text);
#define ANONE
#define KORAD_X_DOMAIN(kw, type, must, width, store, field, code, hint, copy, report, api, ...) api
  OV_DOMAIN_FIELDS(KORAD_X_DOMAIN)
#undef KORAD_X_DOMAIN
#undef ANONE
#undef AS
#undef AN
  return 0;
}

// The keyword fields come from the NODE table's api column; the rest describe the running node.
int korad_cmd_node_conf(void *buf, int) {
  auto *b = single<korad_node_conf_body>(buf);
  if (b == nullptr) return -1;
  const node_info_t &n = *_shmc.node;
#define AN(member, image) b->member = n.image;
#define AS(member, text) korad_copy(b->member, text);
#define ANONE
#define KORAD_X_NODE(kw, type, must, width, store, field, code, hint, copy, report, web, api, ...) api
  OV_NODE_FIELDS(KORAD_X_NODE)
#undef KORAD_X_NODE
#undef ANONE
#undef AS
#undef AN
  b->port[0] = -1;  // every address is in listen
  b->no = n.no;
  b->shmsize = n.shmsize;
  b->curkiv = n.curkiv;
  b->kiv_maxuser = n.kiv_maxuser;
  b->vhostcount = n.vhost_count;
  b->svgcount = n.svg_count;
  b->svrcount = n.svr_count;
  b->svccount = _shmc.sysinfo->svc_alloc_count;
  b->maxsprs = n.maxsprs;
  b->totalcpc = n.totalcpc;
  for (int i = 0; i < 100; i++) b->clicount[i] = n.clicount[i];
  return 0;
}

// The api column of the VHOST, SVRGROUP, SERVER and SERVICE tables: the list record e from the
// image record rec.
#define AN(member, image) e->member = rec.image;
#define AS(member, text) korad_copy(e->member, text);
#define ANONE
#define KORAD_X_API(kw, type, must, width, store, field, code, hint, copy, report, api, ...) api

int korad_cmd_vhost_conf(void *buf, int opt) {
  korad_header *h = buffer_of(buf);
  if (h == nullptr) return -1;
  const korad_pattern p = korad_pattern_of(h, opt);
  std::vector<int> rows;
  for (int i = 0; i < record_count(_shmc.node->vhost_count); i++)
    if (p.match(_shmc.vhost[i].name)) rows.push_back(i);
  return korad_page(h, sizeof(korad_header), sizeof(korad_vhost_conf_body), (int)rows.size(), [&](int k, char *dst) {
    auto *e = reinterpret_cast<korad_vhost_conf_body *>(dst);
    const vhost_info_t &rec = _shmc.vhost[rows[(size_t)k]];
    // The keyword fields come from the VHOST table's api column.
    OV_VHOST_FIELDS(KORAD_X_API)
    e->port[0] = -1;  // every address is in listen
    if (rec.sslflag == 1) korad_copy(e->sslname, ref_name(REF_SSL, rec.ssl_ind));
    e->no = rec.no;
  });
}

int korad_cmd_svg_conf(void *buf, int opt) {
  korad_header *h = buffer_of(buf);
  if (h == nullptr) return -1;
  const korad_pattern p = korad_pattern_of(h, opt);
  std::vector<int> rows;
  for (int i = 0; i < record_count(_shmc.node->svg_count); i++)
    if (p.match(_shmc.svg[i].name)) rows.push_back(i);
  return korad_page(h, sizeof(korad_header), sizeof(korad_svg_conf_body), (int)rows.size(), [&](int k, char *dst) {
    auto *e = reinterpret_cast<korad_svg_conf_body *>(dst);
    const svg_info_t &rec = _shmc.svg[rows[(size_t)k]];
    // The keyword fields come from the SVRGROUP table's api column.
    OV_SVRGROUP_FIELDS(KORAD_X_API)
    korad_copy(e->nodename, _shmc.node->name);
    std::string hosts;
    const int nv = rec.vhost_count < 0 ? 0 : rec.vhost_count > 64 ? 64 : rec.vhost_count;
    for (int i = 0; i < nv; i++) {
      const int vi = rec.vhostno[i];
      if (vi < 0 || vi >= _shmc.node->vhost_count) continue;
      const std::string name = _shmc.vhost[vi].name;
      // A name that no longer fits ends the list rather than being cut.
      if (hosts.size() + (hosts.empty() ? 0 : 1) + name.size() >= sizeof e->vhostname) break;
      if (!hosts.empty()) hosts += ',';
      hosts += name;
    }
    korad_copy(e->vhostname, hosts);
    e->no = rec.no;
  });
}

int korad_cmd_svr_conf(void *buf, int opt) {
  korad_header *h = buffer_of(buf);
  if (h == nullptr) return -1;
  const korad_pattern p = korad_pattern_of(h, opt);
  std::vector<int> rows;
  for (int i = 0; i < record_count(_shmc.node->svr_count); i++)
    if (p.match(_shmc.svr[i].name)) rows.push_back(i);
  return korad_page(h, sizeof(korad_header), sizeof(korad_svr_conf_body), (int)rows.size(), [&](int k, char *dst) {
    auto *e = reinterpret_cast<korad_svr_conf_body *>(dst);
    const svr_info_t &rec = _shmc.svr[rows[(size_t)k]];
    // The keyword fields come from the SERVER table's api column.
    OV_SERVER_FIELDS(KORAD_X_API)
    const char *svg = _find_svgname_by_svgno(rec.svgno);
    korad_copy(e->svgname, svg != nullptr ? svg : "Unknown");
    e->no = rec.no;
    e->svgno = rec.svgno;
    e->curproc = rec.curproc;
  });
}

int korad_cmd_svc_conf(void *buf, int opt) {
  korad_header *h = buffer_of(buf);
  if (h == nullptr) return -1;
  const korad_pattern p = korad_pattern_of(h, opt);
  std::vector<int> rows;
  for (int i = 0; i < record_count(_shmc.sysinfo->svc_alloc_count); i++) {
    const char *name = _shmc.svc[i].name;
    if (name[0] != '\0' && p.match(std::string(name, strnlen(name, sizeof _shmc.svc[i].name)).c_str())) rows.push_back(i);
  }
  return korad_page(h, sizeof(korad_header), sizeof(korad_svc_conf_body), (int)rows.size(), [&](int k, char *dst) {
    auto *e = reinterpret_cast<korad_svc_conf_body *>(dst);
    const svc_info_t &rec = _shmc.svc[rows[(size_t)k]];
    korad_copy(e->name, std::string(rec.name, strnlen(rec.name, sizeof rec.name)));
    const bool linked = rec.svri >= 0 && rec.svri < _shmc.node->svr_count;
    korad_copy(e->svrname, linked ? _shmc.svr[rec.svri].name : "-");
    // The other keyword fields come from the SERVICE table's api column.
    OV_SERVICE_FIELDS(KORAD_X_API)
    e->svri = rec.svri;
  });
}
