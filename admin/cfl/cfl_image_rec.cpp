// Image records built from the parsed records: one converter per kind. Every builder returns a
// zero-filled array of the kind's image records in source order (null when the kind has none);
// the numbering and the `_ind` positions were given to the parsed records by the binding pass.
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "ovcfg_admin_fields.h"
#include "ovcfg_apigw_fields.h"
#include "ovcfg_content_fields.h"
#include "ovcfg_disk_cache_fields.h"
#include "ovcfg_domain_fields.h"
#include "ovcfg_kiv_thread_fields.h"
#include "ovcfg_loglevel_fields.h"
#include "ovcfg_node_fields.h"
#include "ovcfg_plugin_fields.h"
#include "ovcfg_precmd.h"
#include "ovcfg_precmd_fields.h"
#include "ovcfg_proxy_ssl_fields.h"
#include "ovcfg_rproxy_fields.h"
#include "ovcfg_rproxy_group_fields.h"
#include "ovcfg_server_fields.h"
#include "ovcfg_service_fields.h"
#include "ovcfg_ssl_fields.h"
#include "ovcfg_svrgroup_fields.h"
#include "ovcfg_tcpgw_fields.h"
#include "ovcfg_vhost_fields.h"
#include "cfl_backend.h"
#include "ovmem.h"

namespace {

// Text fields: bounded by the narrower of the two widths and always NUL-terminated.
template <size_t N, size_t M>
void txt(char (&dst)[N], const char (&src)[M]) {
  // The bounded length also copes with a source that fills its field without a NUL. Twenty
  // characters going into a field of 16 leave the first 15 and the NUL.
  size_t n = strnlen(src, M);
  if (n >= N) n = N - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// Fields of the same layout on both sides (addresses, position lists, whole sub-records).
template <typename A, typename B>
void same(A &dst, const B &src) {
  // Only the size is compared at compile time; that the members agree in order and type is up to
  // whoever pairs the fields.
  static_assert(sizeof(A) == sizeof(B), "field layouts differ");
  std::memcpy(&dst, &src, sizeof dst);
}

// Returns null for a count of 0, so a kind without records has no array. The caller owns the
// result and releases it with cfl_free.
template <typename T>
T *alloc_records(size_t count, const char *purpose) {
  if (count == 0) return nullptr;
  auto *out = static_cast<T *>(CFL_ALLOC(count * sizeof(T), purpose));
  // The records are written to the file as raw bytes, and converters rely on untouched fields
  // being zero.
  std::memset(static_cast<void *>(out), 0, count * sizeof(T));
  return out;
}

// Builds one image array from the parsed chain of kind sec.
template <typename Info, typename Conf, typename Fill>
Info *build(int sec, const char *purpose, Fill fill) {
  // Calls fill with the image record, the parsed record and its position from 0, in chain order.
  // With an empty chain fill is not called and null is returned. There is no error return, so a
  // converter has to report trouble by itself.
  std::vector<Conf *> recs = cfl_records<Conf>(sec);
  Info *out = alloc_records<Info>(recs.size(), purpose);
  for (size_t i = 0; i < recs.size(); i++) fill(out[i], *recs[i], (int)i);
  return out;
}

// "200, 304" or "200 304": byte (code - 100) of the 500-byte table set for each code.
void status_table(char *table, const char *text) {
  // The table must have room for 500 bytes. "200, 304" sets bytes 100 and 204, and repeating a
  // code changes nothing.
  std::memset(table, 0, 500);
  const char *p = text;
  while (*p != '\0') {
    while (*p == ',' || *p == ' ' || *p == '\t') p++;
    if (*p == '\0') break;
    int code = 0;
    bool digits = true;
    const char *s = p;
    while (*p != '\0' && *p != ',' && *p != ' ' && *p != '\t') {
      // One foreign character disqualifies the whole word, so "4x4" does not become 44. Digits
      // stop being added once the value reaches 1000: "99999" ends as 9999, which is out of range
      // and cannot overflow.
      if (*p < '0' || *p > '9') digits = false;
      else if (code < 1000) code = code * 10 + (*p - '0');
      p++;
    }
    // The keyword's own check refused bad codes already; they are skipped here.
    if (digits && p > s && code >= 100 && code < 600) table[code - 100] = 1;
  }
}

// A relative log path is put under the node's svrroot as stored (it ends in "/"). A joined path
// wider than the field is refused (the run fails): cut, it would send the log to another file.
void under_svrroot(char (&dst)[256], const char (&root)[256], const char (&name)[256], const char *keyword, int line) {
  // An empty name stays empty; joined, it would turn into the bare root directory.
  if (name[0] == '\0') {
    dst[0] = '\0';
    return;
  }
  if (name[0] == '/') {
    txt(dst, name);
    return;
  }
  const size_t rl = strnlen(root, sizeof root);
  const size_t nl = strnlen(name, sizeof name);
  // The sum may be 255 at most, leaving one byte for the NUL: a root of 200 characters takes a
  // name of 55 but not of 56.
  if (rl + nl > sizeof dst - 1) {
    cfl_too_long(keyword, (std::string(root, rl) + std::string(name, nl)).c_str(), (int)sizeof dst - 1, line);
    dst[0] = '\0';
    return;
  }
  // No separator is inserted: "/srv/ov/" and "log/a.log" give "/srv/ov/log/a.log".
  std::memcpy(dst, root, rl);
  std::memcpy(dst + rl, name, nl);
  dst[rl + nl] = '\0';
}

// The fields the server side (SSL) and the back-end side (PROXY_SSL) of TLS hold alike.
template <typename O, typename C>
void tls_common(O &o, const C &c) {
  // Both sides need the same member names, since one template serves both pairs of types.
  // Certificate and key lists are left to cfl_make_ssl.
  txt(o.name, c.name);
  txt(o.szCACertificatePath, c.szCACertificatePath);
  txt(o.szCACertificateFile, c.szCACertificateFile);
  txt(o.szCertificateChainFile, c.szCertificateChainFile);
  txt(o.szPassPhraseDialog, c.szPassPhraseDialog);
  o.nPassPhraseDialogType = c.nPassPhraseDialogType;
  o.nVerifyDepth = c.nVerifyDepth;
  o.protocols = c.protocols;
  txt(o.szReqCiphers, c.szReqCiphers);
  txt(o.szReqCiphersV1_3, c.szReqCiphersV1_3);
  o.options = c.options;
  o.stapling = c.stapling;
}

}  // namespace

// Adds up the bytes and keeps the low bits, so the mask must be a power of two minus one. Names
// with the same letters collide: "ab" and "ba" both sum to 195, which is slot 3 under mask 63.
// Bytes are read as signed on every platform, because a lookup has to start at the same slot as
// the insertion in make_shm_svc.
int svc_hash(const char *name, int mask) {
  int sum = 0;
  for (const char *p = name; *p != '\0'; p++) sum += (signed char)*p;
  return sum & mask;
}

// The copy column of a field table: the image field each keyword's parsed field goes to, for an
// image record o and a parsed record c (references). Fields of no keyword are set beside it. The
// column's print entries are the image printer's.
#define CFL_X_COPY(kw, type, must, width, store, field, code, hint, copy, ...) copy
// Each entry expands to a complete statement, which is why the field tables below stand without a
// semicolon. Converters have to call their records o and c.
#define CI(img, parsed) o.img = c.parsed;
#define CT(img, parsed) txt(o.img, c.parsed);
#define CS(img, parsed) same(o.img, c.parsed);
#define CX
// Empty here, so the print entries of the same column leave no code behind.
#define PI(m)
#define PT(m)
#define PL(text, value)

// Converts exactly one record and does not accept null; arrange_config_by_node calls it only if a
// DOMAIN exists.
domain_info_t *make_shm_domain(const domain_config_s *cp) {
  auto *op = alloc_records<domain_info_t>(1, "shm_domain");
  domain_info_t &o = *op;
  const domain_config_s &c = *cp;
  OV_DOMAIN_FIELDS(CFL_X_COPY)
  o.cloud_das_primary_backup_state = 1;
  return op;
}

// Leaves the node incomplete: the counts are filled in by the vhost, group and server builders,
// and shmsize stays -1 until arrange_config_by_node can compute it from them.
node_info_t *make_shm_node(const node_config_s *cp, int nodeno) {
  auto *op = alloc_records<node_info_t>(1, "shm_node");
  node_info_t &o = *op;
  const node_config_s &c = *cp;
  o.no = nodeno;
  OV_NODE_FIELDS(CFL_X_COPY)
  o.shmsize = -1;
  o.node_options = c.node_options;
  // The image holds one byte per status code instead of the text, so a check needs no parsing.
  status_table(reinterpret_cast<char *>(o.keepalive_error_status_code), c.keepalive_error_status_code);
  return op;
}

vhost_info_t *make_shm_vhost(node_info_t *node_rec, int nodeno) {
  vhost_info_t *out = build<vhost_info_t, vhost_config_s>(
      SEC_VHOST, "shm_vhost", [nodeno](vhost_info_t &o, const vhost_config_s &c, int i) {
        // Node number in the upper 16 bits, position in the lower: virtual host 2 of node 1 gets
        // 65538. Positions have to stay below 65536 to keep the numbers distinct.
        o.no = (nodeno << 16) + i;
        OV_VHOST_FIELDS(CFL_X_COPY)
        o.vhost_options = c.vhost_options;
        // Server numbers start at 0, so the zero fill would read as the first server; -1 stands
        // for none.
        o.websocket_error_service_server_no = -1;
      });
  // Stored in the node record because arrange_config_by_node computes the node's size from it.
  node_rec->vhost_count = section[SEC_VHOST].count;
  return out;
}

svg_info_t *make_shm_svg(node_info_t *node_rec) {
  svg_info_t *out = build<svg_info_t, svg_config_s>(SEC_SVRGROUP, "shm_svg", [](svg_info_t &o, const svg_config_s &c,
                                                                                  int i) {
    o.no = i;
    OV_SVRGROUP_FIELDS(CFL_X_COPY)
    o.status = c.status;
  });
  node_rec->svg_count = section[SEC_SVRGROUP].count;
  return out;
}

// Works in two passes, since the extra slots can start only after the ordinary slots of the last
// server are known. Leaves the slot totals in the node record for the size and descriptor
// computations.
svr_info_t *make_shm_svr(node_info_t *node_rec) {
  std::vector<svr_config_s *> recs = cfl_records<svr_config_s>(SEC_SERVER);
  svr_info_t *out = alloc_records<svr_info_t>(recs.size(), "shm_svr");
  // Ordinary process slots first, in server order; the extra connection slots follow all of them.
  int slot = 0;
  for (size_t i = 0; i < recs.size(); i++) {
    const svr_config_s &c = *recs[i];
    // An unset (-1) count, which validation replaces, must not shrink the slot numbering.
    const int p = (c.maxproc <= 0 ? 1 : c.maxproc) + (c.wsproc > 0 ? c.wsproc : 0);
    // Both ends are inclusive: servers with 5 and 3 processes get slots 0 to 4 and 5 to 7.
    out[i].starti = slot;
    out[i].endi = slot + p - 1;
    slot += p;
  }
  // Taken between the passes, while slot still counts ordinary process slots alone.
  const int maxsprs = slot;
  int zsv = 0;
  for (size_t i = 0; i < recs.size(); i++) {
    const svr_config_s &c = *recs[i];
    svr_info_t &o = out[i];
    // Recovered from the range of the first pass, so both passes agree on the number of processes.
    const int p = o.endi - o.starti + 1;
    int extra = 0;
    // Type 1 counts double and applies from svrcpc 1 on; other types need at least 2. For 5
    // processes, svrcpc 2 gives 20 slots with type 1 and 10 otherwise, while svrcpc 1 gives 10 and
    // none.
    if (c.svrcpc_type == 1)
      extra = 2 * c.svrcpc * p;
    else if (c.svrcpc > 1)
      extra = c.svrcpc * p;
    if (extra > 0) {
      // Continuing with servers of 5 and 3 processes: if the first one has 10 extra slots, they
      // are 8 to 17, making maxsprs 8 and totalcpc 10.
      o.cpc_starti = slot;
      o.cpc_endi = slot + extra - 1;
      slot += extra;
    } else {
      // Slot 0 is a valid position, so a server without extra slots is marked with -1.
      o.cpc_starti = -1;
      o.cpc_endi = -1;
    }
    o.no = (int)i;
    OV_SERVER_FIELDS(CFL_X_COPY)
    o.reserved = c.reserved;
    if (c.max_zengine_count > 0) zsv += c.max_zengine_count;
  }
  // These totals feed shmsize in arrange_config_by_node and the descriptor count in
  // compute_node_maxuser.
  node_rec->svr_count = (int)recs.size();
  node_rec->maxsprs = maxsprs;
  node_rec->totalcpc = slot - maxsprs;
  node_rec->zsv_count = zsv;
  return out;
}

// Lays the services out as a hash table with linear probing, in which an empty name marks a free
// slot; a service therefore needs a name. Returns null after reporting an error if the services do
// not fit.
svc_info_t *make_shm_svc(int alloc_count, const svr_info_t *svrs, int svr_count) {
  auto *out = alloc_records<svc_info_t>((size_t)alloc_count, "shm_svc");
  for (int i = 0; i < alloc_count; i++) {
    // Set in unused slots too, where zero would read as server 0 and group 0.
    out[i].priority = 50;
    out[i].svri = OV_SVC_SVRI_NONE;
    out[i].svgno = -1;
  }
  // Usable as a mask only if alloc_count is a power of two: 64 slots give 63.
  const int mask = alloc_count - 1;
  std::vector<svc_config_s *> recs = cfl_records<svc_config_s>(SEC_SERVICE);
  // A probe ends only at an empty slot, so a full table would make every lookup of an unknown name
  // run forever: at least one slot must stay empty.
  if ((int)recs.size() >= alloc_count) {
    // A table of 64 slots takes 63 services at most.
    CFL_F("[CFL-00019] Too many SERVICE sections (%d) are defined. The maximum number allowed is %d.",
          (int)recs.size(), alloc_count - 1);
    // Freed here because the caller receives null and could no longer release it.
    cfl_free(out);
    return nullptr;
  }
  for (svc_config_s *cp : recs) {
    const svc_config_s &c = *cp;
    // A collision moves on to the next slot, and the mask wraps the search from the last slot to
    // 0. The loop ends because the check above left a free slot.
    int slot = svc_hash(c.name, mask);
    while (out[slot].name[0] != '\0') slot = (slot + 1) & mask;
    svc_info_t &o = out[slot];
    OV_SERVICE_FIELDS(CFL_X_COPY)
    o.svgno = c.svgno;
    o.flags = c.flags;
    o.svri = OV_SVC_SVRI_NONE;
    for (int k = 0; k < svr_count; k++) {
      // The first server of exactly this name wins, and its group replaces the one given to the
      // service. A service that matches no server keeps its own svgno, which is how an implicit
      // service for a load-balanced group, having an empty SvrName, keeps its group.
      if (std::strcmp(svrs[k].name, c.svrname) == 0) {
        o.svri = k;
        o.svgno = svrs[k].svgno;
        break;
      }
    }
    if (o.svri == OV_SVC_SVRI_NONE && std::strcmp(c.svrname, "workerthread") == 0)
      o.svri = OV_SVC_SVRI_WORKERTHREAD;
    // URIs and EXTs refer to a service by its slot, not by its place in the source, so this has to
    // be set before they are converted.
    cp->svci = slot;
  }
  return out;
}

// Copies the keyword fields only; a directory has no derived values.
dir_info_t *make_shm_dir() {
  return build<dir_info_t, dir_config_s>(SEC_DIRECTORY, "shm_dir", [](dir_info_t &o, const dir_config_s &c, int) {
    OV_DIRECTORY_FIELDS(CFL_X_COPY)
  });
}

uri_info_t *make_shm_uri() {
  return build<uri_info_t, uri_config_s>(SEC_URI, "shm_uri", [](uri_info_t &o, const uri_config_s &c, int) {
    OV_URI_FIELDS(CFL_X_COPY)
    o.match = c.match == -1 ? 1 : c.match;  // an unset Match is a prefix match
    // Measured on the image field after the copy, so it agrees with the stored text even if that
    // was shortened.
    o.urilen = (int)strnlen(o.uri, sizeof o.uri);
    // A URI bound to no service gets -1 for both numbers, as 0 is a valid group and a valid slot.
    o.lb_svgno = c.svc != nullptr ? c.svc->svgno : -1;
    o.svci = c.svc != nullptr ? c.svc->svci : -1;
  });
}

// Collects the distinct redirect targets of the URIs and gives each URI its position in that list.
// 302 to /a, 301 to /a and again 302 to /a give positions 0, 1 and 0 and a count of 2. It can be
// called repeatedly with the same result, because it changes nothing it reads. The caller frees
// the array, which is null without redirects.
redirect_info_t *get_redirect_from_uri(int *count) {
  std::vector<uri_config_s *> uris = cfl_records<uri_config_s>(SEC_URI);
  std::vector<uri_config_s *> firsts;
  for (uri_config_s *u : uris) {
    // Such a URI does not redirect; its redirect_ind is left alone.
    if (u->redirect_status == 0) continue;
    int pos = -1;
    for (size_t k = 0; k < firsts.size(); k++) {
      // Status and target both have to match, since one entry holds a single status.
      if (firsts[k]->redirect_status == u->redirect_status && std::strcmp(firsts[k]->redirect, u->redirect) == 0) {
        pos = (int)k;
        break;
      }
    }
    if (pos < 0) {
      pos = (int)firsts.size();
      firsts.push_back(u);
    }
    // Positions follow first appearance, which is also the order of the array filled below.
    u->redirect_ind = pos;
  }
  *count = (int)firsts.size();
  redirect_info_t *out = alloc_records<redirect_info_t>(firsts.size(), "redirect");
  for (size_t k = 0; k < firsts.size(); k++) {
    txt(out[k].url, firsts[k]->redirect);
    out[k].status = firsts[k]->redirect_status;
  }
  return out;
}

// As with URIs, the length is taken from the copied text, so the two cannot disagree.
alias_info_t *make_shm_alias() {
  return build<alias_info_t, alias_config_s>(SEC_ALIAS, "shm_alias",
                                             [](alias_info_t &o, const alias_config_s &c, int) {
                                               OV_ALIAS_FIELDS(CFL_X_COPY)
                                               o.urilen = (int)strnlen(o.uri, sizeof o.uri);
                                             });
}

dirind_info_t *make_shm_dirind() {
  return build<dirind_info_t, dirind_config_s>(SEC_DIRINDEX, "shm_dirind",
                                               [](dirind_info_t &o, const dirind_config_s &c, int) {
                                                 OV_DIRINDEX_FIELDS(CFL_X_COPY)
                                               });
}

log_info_t *make_shm_log(const node_info_t *node_rec) {
  // The root differs between nodes, so the same LOGGING record can produce another path in each
  // node's block.
  const auto &root = node_rec->svrroot;
  return build<log_info_t, log_config_s>(SEC_LOGGING, "shm_log", [&root](log_info_t &o, const log_config_s &c, int) {
    OV_LOGGING_FIELDS(CFL_X_COPY)
    under_svrroot(o.filename, root, c.filename, "FileName", c.line);
    // Joined by the same rules as FileName; the keyword and line serve the error message for a
    // path that is too long.
    under_svrroot(o.archive_filename, root, c.archive_filename, "ArchiveFileName", c.line);
  });
}

// AllowIf and DenyIf rules: the parsed entries carry their line, the image ones do not.
template <typename O, typename C>
void if_rules(O (&dst)[32], const C (&src)[32], int count) {
  // The count is bounded by the 32 entries of the arrays; entries past it stay zero.
  for (int k = 0; k < count && k < 32; k++) {
    txt(dst[k].field, src[k].field);
    txt(dst[k].expression, src[k].expression);
  }
}

access_info_t *make_shm_access() {
  return build<access_info_t, access_config_s>(SEC_ACCESS, "shm_access",
                                               [](access_info_t &o, const access_config_s &c, int) {
                                                 OV_ACCESS_FIELDS(CFL_X_COPY)
                                                 if_rules(o.allowif, c.allowif, c.allowif_count);
                                                 if_rules(o.denyif, c.denyif, c.denyif_count);
                                               });
}

ext_info_t *make_shm_ext() {
  return build<ext_info_t, ext_config_s>(SEC_EXT, "shm_ext", [](ext_info_t &o, const ext_config_s &c, int) {
    OV_EXT_FIELDS(CFL_X_COPY)
    o.match = c.match == -1 ? 2 : c.match;  // an unset Match is an exact match
    // Read from the parsed service, where make_shm_svc put it; -1 means the EXT has no service.
    o.svci = c.svc != nullptr ? c.svc->svci : -1;
    o.flags = c.flags;
  });
}

tcpgw_info_t *make_shm_tcpgw() {
  return build<tcpgw_info_t, tcpgw_config_s>(SEC_TCPGW, "shm_tcpgw", [](tcpgw_info_t &o, const tcpgw_config_s &c,
                                                                        int) {
    OV_TCPGW_FIELDS(CFL_X_COPY)
  });
}

namespace {
// The first `entries` rows of a text table (the count bounded by the table).
template <size_t R, size_t W>
void rows(char (&dst)[R][W], const char (&src)[R][W], int entries) {
  // Rows past the count are not touched, so a caller reusing a filled table has to clear it first.
  for (int k = 0; k < entries && k < (int)R; k++) txt(dst[k], src[k]);
}

// The fields a reverse-proxy group and a reverse proxy share: vhosts, paths and the rewrites.
template <typename O, typename C>
void rproxy_common(O &o, const C &c) {
  o.vhost_count = c.vhost_count;
  // Position lists are copied as a block, which requires the same array size on both sides.
  same(o.vhostno, c.vhostno);
  txt(o.name, c.name);
  txt(o.path_prefix, c.path_prefix);
  txt(o.server_path_prefix, c.server_path_prefix);
  txt(o.regexp, c.regexp);
  txt(o.set_host_header, c.set_host_header);
  // Rewrite and HtmlUrl entries hold several words, each ended by a NUL: copied whole, or all but
  // the first would be lost.
  same(o.rewrite_redirect, c.rewrite_redirect);
  o.rewrite_redirect_entries = c.rewrite_redirect_entries;
  same(o.rewrite_cookie_domain, c.rewrite_cookie_domain);
  same(o.rewrite_cookie_path, c.rewrite_cookie_path);
  o.options = c.options;
  o.rewrite_html_max_size = c.rewrite_html_max_size;
  same(o.rewrite_html_url, c.rewrite_html_url);
  o.rewrite_html_url_entries = c.rewrite_html_url_entries;
  same(o.html_url, c.html_url);
  o.html_url_entries = c.html_url_entries;
}
}  // namespace

reverse_proxy_group_info_t *make_shm_reverse_proxy_group() {
  return build<reverse_proxy_group_info_t, reverse_proxy_group_config_s>(
      SEC_REVERSE_PROXY_GROUP, "shm_rproxy_group",
      [](reverse_proxy_group_info_t &o, const reverse_proxy_group_config_s &c, int i) {
        o.no = i;
        // Fills the shared fields; the field table after it supplies those particular to a group.
        rproxy_common(o, c);
        OV_REVERSE_PROXY_GROUP_FIELDS(CFL_X_COPY)
        o.rproxy_entries = c.rproxy_entries;
        for (int k = 0; k < c.rproxy_entries && k < 64; k++) o.rproxy_no[k] = c.rproxy_no[k];
        o.lb_backup_rproxy_no = c.lb_backup_rproxy_no;
        o.routing_method = 0;
      });
}

reverse_proxy_info_t *make_shm_reverse_proxy() {
  return build<reverse_proxy_info_t, reverse_proxy_config_s>(
      SEC_REVERSE_PROXY, "shm_rproxy", [](reverse_proxy_info_t &o, const reverse_proxy_config_s &c, int i) {
        o.no = i;
        rproxy_common(o, c);
        OV_REVERSE_PROXY_FIELDS(CFL_X_COPY)
        o.rpgno = c.rpgno;
        o.websocket_error_service_server_no = -1;
        o.dyrp = nullptr;
      });
}

// Starts from the full default table and lets each LOGLEVEL entry change its logger, so the result
// has OVLOGGER_COUNT entries even if the source has none. It does not return null: failing to get
// the defaults ends the process.
loglevel_info *make_shm_loglevel() {
  loglevel_info *defaults = ovlog_make_default_loggers();
  if (defaults == nullptr) {
    CFL_F("[CFL-00007] Internal error. Failed to create the default loggers");
    std::fflush(stdout);
    std::exit(1);
  }
  // Copied into memory from CFL_ALLOC because free_config_rows releases the array with cfl_free,
  // whichever allocator the defaults used.
  auto *out = alloc_records<loglevel_info>(OVLOGGER_COUNT, "shm_loglevel");
  std::memcpy(out, defaults, sizeof(loglevel_info) * OVLOGGER_COUNT);
  // The defaults come from the system allocator in the tool profiles, from the tracking one otherwise.
  if (ovlog_profile == OVLOG_PROFILE_TOOL || ovlog_profile == OVLOG_PROFILE_COMPILER)
    std::free(defaults);
  else
    OVMEM_FREE(defaults);
  for (loglevel_config_s *cp : cfl_records<loglevel_config_s>(SEC_LOGLEVEL)) {
    const loglevel_config_s &c = *cp;
    const int logger = ovlog_get_logger(c.name);
    // The number is used as an index below, so names that give none in range are passed over.
    if (logger < 0 || logger >= OVLOGGER_COUNT) continue;
    const int level = ovlog_get_level(c.level);
    // An unrecognised level leaves the logger at its default level.
    if (level >= 0) ovlog_set_loglevel(out, logger, level, 1);
    loglevel_info &o = out[logger];
    // Options replace the default flags instead of adding to them: an entry without options, or
    // with ones that yield no positive value, ends with flags 0.
    const int flags = c.options[0] != '\0' ? ovlog_get_options(c.options) : 0;
    o.flags = flags > 0 ? flags : 0;
    OV_LOGLEVEL_FIELDS(CFL_X_COPY)
  }
  return out;
}

headers_info *make_shm_headers() {
  // Status codes become one byte each in a 500-byte table, so a rule for 404 sets byte 304.
  return build<headers_info, headers_config_s>(SEC_HEADERS, "shm_headers",
                                               [](headers_info &o, const headers_config_s &c, int i) {
                                                 o.no = i;
                                                 OV_HEADERS_FIELDS(CFL_X_COPY)
                                                 o.is_field_value_registerd = o.field_value[0] != '\0' ? 1 : 0;
                                                 // A rule without status codes applies to every status.
                                                 if (c.status_code[0] == '\0')
                                                   std::memset(o.status_code, 1, sizeof o.status_code);
                                                 else
                                                   status_table(o.status_code, c.status_code);
                                               });
}

// Produces a fixed array of four entries, indexed by the number ovpreceding_get_process gives for
// a name. Source entries override the defaults in place; if several name the same process, the
// last one's commands stay.
preceding_command_info_t *make_shm_preceding_command() {
  preceding_command_info_t *defaults = ovpreceding_make_default_command();
  if (defaults == nullptr) {
    CFL_F("[CFL-00007] Internal error. Failed to create the default preceding command.");
    std::fflush(stdout);
    std::exit(1);
  }
  // The length is also written to the header by build_sysinfo, so the two have to change together.
  auto *out = alloc_records<preceding_command_info_t>(4, "shm_precmd");
  std::memcpy(out, defaults, 4 * sizeof(preceding_command_info_t));
  OVMEM_FREE(defaults);
  for (preceding_command_config_s *cp : cfl_records<preceding_command_config_s>(SEC_PRECEDING_COMMAND)) {
    const preceding_command_config_s &c = *cp;
    const int kind = ovpreceding_get_process(c.name);
    // Keeps the index inside the four entries.
    if (kind < 0 || kind > 3) continue;
    preceding_command_info_t &o = out[kind];
    OV_PRECEDING_COMMAND_FIELDS(CFL_X_COPY)
    o.command_entries = c.command_entries;
    // Clears the default commands first: if the defaults held three and the source gives one, the
    // other two would otherwise remain behind it.
    std::memset(o.command, 0, sizeof o.command);
    rows(o.command, c.command, c.command_entries);
  }
  return out;
}

kiv_thread_info_t *make_shm_kiv_thread() {
  return build<kiv_thread_info_t, kiv_thread_config_s>(
      SEC_KIV_THREAD, "shm_kiv_thread", [](kiv_thread_info_t &o, const kiv_thread_config_s &c, int i) {
        // The number is the zero-based position in the source and so equals the index in the image
        // array.
        o.no = i;
        OV_KIV_THREAD_FIELDS(CFL_X_COPY)
      });
}

apigw_info_t *make_shm_apigw() {
  return build<apigw_info_t, apigw_config_s>(SEC_APIGW, "shm_apigw", [](apigw_info_t &o, const apigw_config_s &c, int i) {
    o.no = i;
    OV_APIGW_FIELDS(CFL_X_COPY)
  });
}

loghandler_info_t *make_shm_loghandler() {
  return build<loghandler_info_t, loghandler_config_s>(
      SEC_LOGHANDLER, "shm_loghandler", [](loghandler_info_t &o, const loghandler_config_s &c, int i) {
        o.no = i;
        OV_LOGHANDLER_FIELDS(CFL_X_COPY)
      });
}

admin_info_t *make_shm_admin() {
  return build<admin_info_t, admin_config_s>(SEC_ADMIN, "shm_admin", [](admin_info_t &o, const admin_config_s &c, int i) {
    o.no = i;
    OV_ADMIN_FIELDS(CFL_X_COPY)
  });
}

// Kinds converted inline by arrange_config_by_node.
user_logformat_info_t *cfl_make_userlogformat() {
  return build<user_logformat_info_t, user_logformat_config_s>(
      SEC_USERLOGFORMAT, "shm_userlogformat", [](user_logformat_info_t &o, const user_logformat_config_s &c, int) {
        OV_USERLOGFORMAT_FIELDS(CFL_X_COPY)
      });
}

authent_info_t *cfl_make_authent() {
  return build<authent_info_t, authent_config_s>(SEC_AUTHENT, "shm_authent",
                                                 [](authent_info_t &o, const authent_config_s &c, int) {
                                                   OV_AUTHENT_FIELDS(CFL_X_COPY)
                                                 });
}

ssl_info_t *cfl_make_ssl() {
  return build<ssl_info_t, ssl_config_s>(SEC_SSL, "shm_ssl", [](ssl_info_t &o, const ssl_config_s &c, int) {
    tls_common(o, c);
    // Certificates and keys go in pairs; the first incomplete pair ends the list.
    for (int k = 0; k < 4; k++) {
      // Pairs are matched by position. If the first is complete, the second lacks its key and the
      // third is complete, only the first is copied; the remaining entries stay empty.
      if (c.ssl_certlist[k].szFilePath[0] == '\0' || c.ssl_keylist[k].szFilePath[0] == '\0') break;
      txt(o.ssl_certlist[k].szFilePath, c.ssl_certlist[k].szFilePath);
      txt(o.ssl_keylist[k].szFilePath, c.ssl_keylist[k].szFilePath);
    }
    OV_SSL_FIELDS(CFL_X_COPY)
  });
}

proxy_ssl_info_t *cfl_make_proxy_ssl() {
  return build<proxy_ssl_info_t, proxy_ssl_config_s>(
      SEC_PROXY_SSL, "shm_proxy_ssl", [](proxy_ssl_info_t &o, const proxy_ssl_config_s &c, int) {
        // Shares the TLS fields with the SSL converter; those of the back-end side alone come from
        // the field table.
        tls_common(o, c);
        OV_PROXY_SSL_FIELDS(CFL_X_COPY)
      });
}

// Status codes are copied up to the first one that is not positive, or 64 at most; a shorter list
// is ended by the zero fill.
errdoc_info_t *cfl_make_errdoc() {
  return build<errdoc_info_t, errdoc_config_s>(SEC_ERRORDOCUMENT, "shm_errdoc",
                                               [](errdoc_info_t &o, const errdoc_config_s &c, int) {
                                                 OV_ERRORDOCUMENT_FIELDS(CFL_X_COPY)
                                                 for (int k = 0; k < 64 && c.status[k] > 0; k++)
                                                   o.status[k] = c.status[k];
                                               });
}

filter_info_t *cfl_make_filter() {
  return build<filter_info_t, filter_config_s>(SEC_FILTER, "shm_filter",
                                               [](filter_info_t &o, const filter_config_s &c, int) {
                                                 OV_FILTER_FIELDS(CFL_X_COPY)
                                               });
}

expires_info_t *cfl_make_expires() {
  return build<expires_info_t, expires_config_s>(SEC_EXPIRES, "shm_expires",
                                                 [](expires_info_t &o, const expires_config_s &c, int) {
                                                   OV_EXPIRES_FIELDS(CFL_X_COPY)
                                                 });
}

disk_cache_info_t *cfl_make_disk_cache() {
  return build<disk_cache_info_t, disk_cache_config_s>(
      SEC_DISK_CACHE, "shm_disk_cache", [](disk_cache_info_t &o, const disk_cache_config_s &c, int i) {
        // Records keep source order, so this number also finds the record in the node's block.
        o.no = i;
        OV_DISK_CACHE_FIELDS(CFL_X_COPY)
      });
}

plugin_info_t *cfl_make_plugin() {
  return build<plugin_info_t, plugin_config_s>(SEC_PLUGIN, "shm_plugin", [](plugin_info_t &o, const plugin_config_s &c, int i) {
    o.no = i;
    OV_PLUGIN_FIELDS(CFL_X_COPY)
    o.websocket_error_service_server_no = -1;
  });
}

// Numbered by source position like the other kinds; the remaining fields come straight from the
// keyword table.
ipgroup_info_t *cfl_make_ipgroup() {
  return build<ipgroup_info_t, ipgroup_config_s>(SEC_IPGROUP, "shm_ipgroup",
                                                 [](ipgroup_info_t &o, const ipgroup_config_s &c, int i) {
                                                   o.no = i;
                                                   OV_IPGROUP_FIELDS(CFL_X_COPY)
                                                 });
}

#undef PL
#undef PT
#undef PI
#undef CX
#undef CS
#undef CT
#undef CI
#undef CFL_X_COPY
