#pragma once
// The configuration image in shared-memory segment 1 and the process view of it.
//
// The compiled file carries, after its parsed part, the image header system_info_t, one node_sysinfo_t per
// NODE and then one block of records per NODE. On a node, segment 1 holds the header, the node table and
// that node's block only. A block holds the kinds of ov_config_kinds[] in that order, each kind's records
// packed directly after the previous kind's (every record size is a multiple of 4, so every 32-bit field
// stays aligned); a kind whose count is 0 takes no room.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "ovconfig_host.h"
#include "ovconfig_log.h"
#include "ovconfig_map.h"
#include "ovconfig_node.h"
#include "ovconfig_tls.h"
#include "ovlog.h"

// A process's pointers into its attached segment 1 (or into an image read from the compiled file).
// Pointers live in the process only; a pointer is null when its kind has no records. The member order is
// fixed by the readers that walk it; note that redirect follows headers here but follows tcpgw in a block.
struct shm_config_t {
  system_info_t *sysinfo;
  node_sysinfo_t *node_sysinfo;
  domain_info_t *domain;
  node_info_t *node;
  vhost_info_t *vhost;
  svg_info_t *svg;
  svr_info_t *svr;
  svc_info_t *svc;
  dir_info_t *dir;
  uri_info_t *uri;
  alias_info_t *alias;
  dirind_info_t *dirind;
  user_logformat_info_t *userlogformat;
  log_info_t *log;
  access_info_t *access;
  authent_info_t *authent;
  ext_info_t *ext;
  ssl_info_t *ssl;
  proxy_ssl_info_t *proxy_ssl;
  errdoc_info_t *errdoc;
  filter_info_t *filter;
  expires_info_t *expires;
  tcpgw_info_t *tcpgw;
  reverse_proxy_group_info_t *reverse_proxy_group;
  reverse_proxy_info_t *reverse_proxy;
  loglevel_info *loglevel;
  headers_info *headers;
  redirect_info_t *redirect;
  preceding_command_info_t *preceding_command;
  kiv_thread_info_t *kiv_thread;
  disk_cache_info_t *disk_cache;
  plugin_info_t *plugin;
  apigw_info_t *apigw;
  loghandler_info_t *loghandler;
  ipgroup_info_t *ipgroup;
  admin_info_t *admin;
};
static_assert(sizeof(shm_config_t) == 36 * sizeof(void *));

// The view of this process, set when segment 1 is attached.
extern shm_config_t _shmc;

// Record kinds of a node block, in block order.
enum ov_config_kind : int32_t {
  OV_KIND_DOMAIN,
  OV_KIND_NODE,
  OV_KIND_VHOST,
  OV_KIND_SVG,
  OV_KIND_SVR,
  OV_KIND_SVC,
  OV_KIND_DIR,
  OV_KIND_URI,
  OV_KIND_ALIAS,
  OV_KIND_DIRIND,
  OV_KIND_USERLOGFORMAT,
  OV_KIND_LOG,
  OV_KIND_ACCESS,
  OV_KIND_AUTHENT,
  OV_KIND_EXT,
  OV_KIND_SSL,
  OV_KIND_PROXY_SSL,
  OV_KIND_ERRDOC,
  OV_KIND_FILTER,
  OV_KIND_EXPIRES,
  OV_KIND_TCPGW,
  OV_KIND_REDIRECT,
  OV_KIND_REVERSE_PROXY_GROUP,
  OV_KIND_REVERSE_PROXY,
  OV_KIND_LOGLEVEL,
  OV_KIND_HEADERS,
  OV_KIND_PRECEDING_COMMAND,
  OV_KIND_KIV_THREAD,
  OV_KIND_DISK_CACHE,
  OV_KIND_PLUGIN,
  OV_KIND_APIGW,
  OV_KIND_LOGHANDLER,
  OV_KIND_IPGROUP,
  OV_KIND_ADMIN,
  OV_KIND_COUNT,
};
static_assert(OV_KIND_COUNT == 34);

// One kind of a node block: its record, the size of one record, where its count comes from (a fixed number
// of rows, a count of the image header, or a count of the node record), and how to point the view at it.
struct ov_config_kind_t {
  const char *record;
  int32_t size;
  int32_t fixed_count;                      // > 0: always this many rows
  int32_t system_info_t::*sys_count;        // else the count in the header ...
  int32_t node_info_t::*node_count;         // ... or in the node record
  void (*set_view)(shm_config_t &view, char *first);
};

#define OV_CONFIG_KIND_(type, member, fixed, sysc, nodec)                                         \
  {                                                                                              \
    #type, static_cast<int32_t>(sizeof(type)), (fixed), (sysc), (nodec),                         \
        [](shm_config_t &view, char *first) { view.member = reinterpret_cast<type *>(first); }  \
  }
#define OV_SYS_(count) &system_info_t::count
#define OV_NODE_(count) &node_info_t::count

// The block order. The service table has svc_alloc_count slots (not svc_count); the logger rows and the
// command-prefix rows always number 11 and 4.
inline constexpr ov_config_kind_t ov_config_kinds[OV_KIND_COUNT] = {
    OV_CONFIG_KIND_(domain_info_t,              domain,              1,  nullptr,                              nullptr),
    OV_CONFIG_KIND_(node_info_t,                node,                1,  nullptr,                              nullptr),
    OV_CONFIG_KIND_(vhost_info_t,               vhost,               0,  nullptr,                              OV_NODE_(vhost_count)),
    OV_CONFIG_KIND_(svg_info_t,                 svg,                 0,  nullptr,                              OV_NODE_(svg_count)),
    OV_CONFIG_KIND_(svr_info_t,                 svr,                 0,  nullptr,                              OV_NODE_(svr_count)),
    OV_CONFIG_KIND_(svc_info_t,                 svc,                 0,  OV_SYS_(svc_alloc_count),             nullptr),
    OV_CONFIG_KIND_(dir_info_t,                 dir,                 0,  OV_SYS_(dir_count),                   nullptr),
    OV_CONFIG_KIND_(uri_info_t,                 uri,                 0,  OV_SYS_(uri_count),                   nullptr),
    OV_CONFIG_KIND_(alias_info_t,               alias,               0,  OV_SYS_(alias_count),                 nullptr),
    OV_CONFIG_KIND_(dirind_info_t,              dirind,              0,  OV_SYS_(dirind_count),                nullptr),
    OV_CONFIG_KIND_(user_logformat_info_t,      userlogformat,       0,  OV_SYS_(userlogformat_count),         nullptr),
    OV_CONFIG_KIND_(log_info_t,                 log,                 0,  OV_SYS_(log_count),                   nullptr),
    OV_CONFIG_KIND_(access_info_t,              access,              0,  OV_SYS_(access_count),                nullptr),
    OV_CONFIG_KIND_(authent_info_t,             authent,             0,  OV_SYS_(authent_count),               nullptr),
    OV_CONFIG_KIND_(ext_info_t,                 ext,                 0,  OV_SYS_(ext_count),                   nullptr),
    OV_CONFIG_KIND_(ssl_info_t,                 ssl,                 0,  OV_SYS_(ssl_count),                   nullptr),
    OV_CONFIG_KIND_(proxy_ssl_info_t,           proxy_ssl,           0,  OV_SYS_(proxy_ssl_count),             nullptr),
    OV_CONFIG_KIND_(errdoc_info_t,              errdoc,              0,  OV_SYS_(errdoc_count),                nullptr),
    OV_CONFIG_KIND_(filter_info_t,              filter,              0,  OV_SYS_(filter_count),                nullptr),
    OV_CONFIG_KIND_(expires_info_t,             expires,             0,  OV_SYS_(expires_count),               nullptr),
    OV_CONFIG_KIND_(tcpgw_info_t,               tcpgw,               0,  OV_SYS_(tcpgw_count),                 nullptr),
    OV_CONFIG_KIND_(redirect_info_t,            redirect,            0,  OV_SYS_(redirect_count),              nullptr),
    OV_CONFIG_KIND_(reverse_proxy_group_info_t, reverse_proxy_group, 0,  OV_SYS_(reverse_proxy_group_count),   nullptr),
    OV_CONFIG_KIND_(reverse_proxy_info_t,       reverse_proxy,       0,  OV_SYS_(reverse_proxy_count),         nullptr),
    OV_CONFIG_KIND_(loglevel_info,              loglevel,            11, nullptr,                              nullptr),
    OV_CONFIG_KIND_(headers_info,               headers,             0,  OV_SYS_(headers_count),               nullptr),
    OV_CONFIG_KIND_(preceding_command_info_t,   preceding_command,   4,  nullptr,                              nullptr),
    OV_CONFIG_KIND_(kiv_thread_info_t,          kiv_thread,          0,  OV_SYS_(kiv_thread_count),            nullptr),
    OV_CONFIG_KIND_(disk_cache_info_t,          disk_cache,          0,  OV_SYS_(disk_cache_count),            nullptr),
    OV_CONFIG_KIND_(plugin_info_t,              plugin,              0,  OV_SYS_(plugin_count),                nullptr),
    OV_CONFIG_KIND_(apigw_info_t,               apigw,               0,  OV_SYS_(apigw_count),                 nullptr),
    OV_CONFIG_KIND_(loghandler_info_t,          loghandler,          0,  OV_SYS_(loghandler_count),            nullptr),
    OV_CONFIG_KIND_(ipgroup_info_t,             ipgroup,             0,  OV_SYS_(ipgroup_count),               nullptr),
    OV_CONFIG_KIND_(admin_info_t,               admin,               0,  OV_SYS_(admin_count),                 nullptr),
};
#undef OV_CONFIG_KIND_
#undef OV_SYS_
#undef OV_NODE_

// Every record of a block is copied byte for byte and may start at any 4-byte position of the block.
template <typename... T>
constexpr bool ov_config_records_ok() {
  return ((std::is_standard_layout_v<T> && std::is_trivially_copyable_v<T> && alignof(T) <= 4 &&
           sizeof(T) % 4 == 0) && ...);
}
static_assert(ov_config_records_ok<domain_info_t, node_info_t, vhost_info_t, svg_info_t, svr_info_t, svc_info_t,
                                   dir_info_t, uri_info_t, alias_info_t, dirind_info_t, user_logformat_info_t,
                                   log_info_t, access_info_t, authent_info_t, ext_info_t, ssl_info_t,
                                   proxy_ssl_info_t, errdoc_info_t, filter_info_t, expires_info_t, tcpgw_info_t,
                                   redirect_info_t, reverse_proxy_group_info_t, reverse_proxy_info_t, loglevel_info,
                                   headers_info, preceding_command_info_t, kiv_thread_info_t, disk_cache_info_t,
                                   plugin_info_t, apigw_info_t, loghandler_info_t, ipgroup_info_t, admin_info_t,
                                   node_sysinfo_t>());
static_assert(std::is_standard_layout_v<system_info_t> && std::is_trivially_copyable_v<system_info_t>);

// Number of records of one kind in a block (0 when the count is below 1).
inline int32_t ov_config_kind_count(const ov_config_kind_t &kind, const system_info_t &sys,
                                    const node_info_t &node) {
  int32_t n = kind.fixed_count;
  if (kind.sys_count != nullptr) n = sys.*kind.sys_count;
  if (kind.node_count != nullptr) n = node.*kind.node_count;
  return n > 0 ? n : 0;
}

// Size in bytes of a node's block.
inline int64_t ov_config_block_size(const system_info_t &sys, const node_info_t &node) {
  int64_t size = 0;
  for (const ov_config_kind_t &kind : ov_config_kinds)
    size += static_cast<int64_t>(ov_config_kind_count(kind, sys, node)) * kind.size;
  return size;
}

// Start of node i's block in an image read from the compiled file (header, node table, all blocks).
inline char *ov_config_file_block(system_info_t *sys, int node_index) {
  node_sysinfo_t *table = reinterpret_cast<node_sysinfo_t *>(sys + 1);
  return reinterpret_cast<char *>(table + sys->node_count) + table[node_index].offset;
}

// Points every member of view into an image: sys is its header (followed by the node table), block the
// node block to read (in segment 1 the one block directly after the node table). The domain and node
// records open the block; the counts of the other kinds come from the header and from that node record.
inline void ov_config_set_view(shm_config_t &view, system_info_t *sys, char *block) {
  view.sysinfo = sys;
  view.node_sysinfo = reinterpret_cast<node_sysinfo_t *>(sys + 1);
  const node_info_t &node = *reinterpret_cast<const node_info_t *>(block + sizeof(domain_info_t));
  char *pos = block;
  for (const ov_config_kind_t &kind : ov_config_kinds) {
    int32_t count = ov_config_kind_count(kind, *sys, node);
    kind.set_view(view, count > 0 ? pos : nullptr);
    pos += static_cast<int64_t>(count) * kind.size;
  }
}
