// Part 2 of the compiled file: the shared-memory image. A header, one node-table entry per NODE
// and then one block per NODE holding every kind's records in block order; the manager of each
// node copies the header, the table and its own block into segment 1.
#include <strings.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfl_backend.h"

namespace {

// Where each kind of a block lives in a row, in block order (ov_config_kinds[]).
constexpr size_t row_member[OV_KIND_COUNT] = {
    offsetof(shm_config_t, domain),        offsetof(shm_config_t, node),
    offsetof(shm_config_t, vhost),         offsetof(shm_config_t, svg),
    offsetof(shm_config_t, svr),           offsetof(shm_config_t, svc),
    offsetof(shm_config_t, dir),           offsetof(shm_config_t, uri),
    offsetof(shm_config_t, alias),         offsetof(shm_config_t, dirind),
    offsetof(shm_config_t, userlogformat), offsetof(shm_config_t, log),
    offsetof(shm_config_t, access),        offsetof(shm_config_t, authent),
    offsetof(shm_config_t, ext),           offsetof(shm_config_t, ssl),
    offsetof(shm_config_t, proxy_ssl),     offsetof(shm_config_t, errdoc),
    offsetof(shm_config_t, filter),        offsetof(shm_config_t, expires),
    offsetof(shm_config_t, tcpgw),         offsetof(shm_config_t, redirect),
    offsetof(shm_config_t, reverse_proxy_group), offsetof(shm_config_t, reverse_proxy),
    offsetof(shm_config_t, loglevel),      offsetof(shm_config_t, headers),
    offsetof(shm_config_t, preceding_command), offsetof(shm_config_t, kiv_thread),
    offsetof(shm_config_t, disk_cache),    offsetof(shm_config_t, plugin),
    offsetof(shm_config_t, apigw),         offsetof(shm_config_t, loghandler),
    offsetof(shm_config_t, ipgroup),       offsetof(shm_config_t, admin),
};

// Gives access to the row's array pointer of one kind by its byte offset, so loops over the kinds
// need no switch. The result is a reference, which lets free_config_rows clear the pointer as well
// as read it. The kind must lie in 0 to OV_KIND_COUNT - 1, and row_member must keep the order of
// ov_config_kinds.
void *&row_ptr(sec_ptr_s &row, int kind) {
  return *reinterpret_cast<void **>(reinterpret_cast<char *>(&row) + row_member[kind]);
}

// The image header: format values and the number of records of every kind.
void build_sysinfo(system_info_t &s, int redirect_count, int svc_alloc_count) {
  // The struct goes to the file as raw bytes, so padding and fields not set below must be zero
  // rather than leftover memory.
  std::memset(static_cast<void *>(&s), 0, sizeof s);
  s.magic = OV_CONFIG_MAGIC;
  s.shmversion = OV_SHM_VERSION;
  s.kernel_version = OV_SHM_KERNEL_VERSION;
  s.node_count = section[SEC_NODE].count;
  s.vhost_count = section[SEC_VHOST].count;
  s.svg_count = section[SEC_SVRGROUP].count;
  s.svr_count = section[SEC_SERVER].count;
  s.svc_count = section[SEC_SERVICE].count;
  s.dir_count = section[SEC_DIRECTORY].count;
  s.uri_count = section[SEC_URI].count;
  s.alias_count = section[SEC_ALIAS].count;
  s.dirind_count = section[SEC_DIRINDEX].count;
  s.userlogformat_count = section[SEC_USERLOGFORMAT].count;
  s.log_count = section[SEC_LOGGING].count;
  s.access_count = section[SEC_ACCESS].count;
  s.authent_count = section[SEC_AUTHENT].count;
  s.ext_count = section[SEC_EXT].count;
  s.ssl_count = section[SEC_SSL].count;
  s.proxy_ssl_count = section[SEC_PROXY_SSL].count;
  s.errdoc_count = section[SEC_ERRORDOCUMENT].count;
  s.filter_count = section[SEC_FILTER].count;
  s.expires_count = section[SEC_EXPIRES].count;
  s.tcpgw_count = section[SEC_TCPGW].count;
  s.reverse_proxy_group_count = section[SEC_REVERSE_PROXY_GROUP].count;
  s.reverse_proxy_count = section[SEC_REVERSE_PROXY].count;
  // The log level array starts as the complete default table and source entries only overlay it,
  // so its count does not depend on the section.
  s.loglevel_count = OVLOGGER_COUNT;
  s.headers_count = section[SEC_HEADERS].count;
  s.redirect_count = redirect_count;
  // svc_count is the number of services, svc_alloc_count the number of hash slots: 10 services in
  // a table of 64 slots give 10 and 64.
  s.svc_alloc_count = svc_alloc_count;
  // Must equal the length of the array make_shm_preceding_command builds.
  s.preceding_command_count = 4;
  s.kiv_thread_count = section[SEC_KIV_THREAD].count;
  s.disk_cache_count = section[SEC_DISK_CACHE].count;
  s.plugin_count = section[SEC_PLUGIN].count;
  s.apigw_count = section[SEC_APIGW].count;
  s.loghandler_count = section[SEC_LOGHANDLER].count;
  s.ipgroup_count = section[SEC_IPGROUP].count;
  s.admin_count = section[SEC_ADMIN].count;
}

// Bytes every node's segment 1 holds whatever the node: header, node table and all kinds but the
// virtual hosts, server groups, servers and the service table.
int64_t common_size_of(const system_info_t &s) {
  // Summed in 64 bits so that shm_write can still detect a total beyond INT32_MAX.
  int64_t size = (int64_t)sizeof(system_info_t) + (int64_t)sizeof(node_sysinfo_t) * s.node_count;
  for (int k = 0; k < OV_KIND_COUNT; k++) {
    const ov_config_kind_t &kind = ov_config_kinds[k];
    // Kinds counted per node, and the service table with its spare slots, are added later in
    // arrange_config_by_node; counting them here would add them twice.
    if (kind.node_count != nullptr || k == OV_KIND_SVC) continue;
    // A fixed count takes precedence over the header's count, and a kind with neither adds
    // nothing.
    const int count = kind.fixed_count > 0 ? kind.fixed_count : (kind.sys_count != nullptr ? s.*kind.sys_count : 0);
    size += (int64_t)std::max(count, 0) * kind.size;
  }
  return size;
}

bool local_node(const node_info_t &n) { return strcasecmp(n.name, cfl_run.own_node.c_str()) == 0; }

}  // namespace

// Works on partly built rows too: null pointers are skipped, and each freed pointer is cleared.
// The arrays must come from CFL_ALLOC, because they are released with cfl_free.
void free_config_rows(sec_ptr_s *rows, int n) {
  for (int i = 0; i < n; i++) {
    for (int k = 0; k < OV_KIND_COUNT; k++) {
      void *&p = row_ptr(rows[i], k);
      if (p != nullptr) cfl_free(p);
      p = nullptr;
    }
  }
}

// Builds one complete set of arrays per NODE. On -1 the arrays built so far stay in rows, and the
// caller releases them with free_config_rows.
int arrange_config_by_node(sec_ptr_s *rows, int common_size, int svc_alloc_count) {
  std::vector<node_config_s *> nodes = cfl_records<node_config_s>(SEC_NODE);
  std::vector<domain_config_s *> domains = cfl_records<domain_config_s>(SEC_DOMAIN);
  for (size_t i = 0; i < nodes.size(); i++) {
    sec_ptr_s &row = rows[i];
    std::memset(static_cast<void *>(&row), 0, sizeof row);
    if (!domains.empty()) row.domain = make_shm_domain(domains[0]);
    // The node record comes before the other per-node kinds: the vhost, group and server builders
    // store their counts in it, and make_shm_log reads its svrroot.
    row.node = make_shm_node(nodes[i], (int)i);
    row.preceding_command = make_shm_preceding_command();
    row.vhost = make_shm_vhost(row.node, (int)i);
    row.svg = make_shm_svg(row.node);
    row.svr = make_shm_svr(row.node);
    // Services are resolved to positions in row.svr, so the servers must be converted first. The
    // call also stores each service's slot in the parsed record, where make_shm_uri and
    // make_shm_ext read it.
    row.svc = make_shm_svc(svc_alloc_count, row.svr, row.node->svr_count);
    if (row.svc == nullptr) return -1;
    row.dir = make_shm_dir();
    int redirect_count = 0;
    // Also writes redirect_ind into the parsed URIs, hence its place before make_shm_uri.
    row.redirect = get_redirect_from_uri(&redirect_count);
    row.uri = make_shm_uri();
    row.alias = make_shm_alias();
    row.dirind = make_shm_dirind();
    row.userlogformat = cfl_make_userlogformat();
    row.log = make_shm_log(row.node);
    row.access = make_shm_access();
    row.authent = cfl_make_authent();
    row.ext = make_shm_ext();
    row.ssl = cfl_make_ssl();
    row.proxy_ssl = cfl_make_proxy_ssl();
    row.errdoc = cfl_make_errdoc();
    row.filter = cfl_make_filter();
    row.expires = cfl_make_expires();
    row.tcpgw = make_shm_tcpgw();
    row.reverse_proxy_group = make_shm_reverse_proxy_group();
    row.reverse_proxy = make_shm_reverse_proxy();
    row.loglevel = make_shm_loglevel();
    row.headers = make_shm_headers();
    row.kiv_thread = make_shm_kiv_thread();
    row.disk_cache = cfl_make_disk_cache();
    row.plugin = cfl_make_plugin();
    row.apigw = make_shm_apigw();
    row.loghandler = make_shm_loghandler();
    row.ipgroup = cfl_make_ipgroup();
    row.admin = make_shm_admin();

    node_info_t &n = *row.node;
    // Adds the kinds common_size_of left out. One virtual host, 64 service slots, no group and two
    // servers add 19424 + 2560 + 0 + 29456 = 51440 bytes. The factors have to match the record
    // sizes in ov_config_kinds, because shm_write places blocks by shmsize but writes them by
    // those sizes.
    const int64_t shmsize = (int64_t)common_size + 19424LL * n.vhost_count + 40LL * svc_alloc_count +
                            4156LL * n.svg_count + 14728LL * n.svr_count;
    n.shmsize = shmsize > INT32_MAX ? -1 : (int32_t)shmsize;

    if (cfl_run.print_flag) {
      system_info_t *sys = static_cast<system_info_t *>(CFL_ALLOC(sizeof(system_info_t), "print_sysinfo"));
      build_sysinfo(*sys, redirect_count, svc_alloc_count);
      print_shm_row(row, *sys);
      cfl_free(sys);
    }
  }
  // Builders such as make_shm_log return no status, so an error they flag is picked up here, after
  // every node has been converted.
  return errsw != 0 ? -1 : 1;
}

// Derives the connections a node can hold from the descriptors left per handler. It needs maxsprs
// and totalcpc from make_shm_svr. A negative hard_limit means the limit of this process is asked
// for. Without report nothing is printed, and a shortage returns 1 with maxuser left as it was.
int compute_node_maxuser(node_info_t *n, const sec_ptr_s &row, int nodeno, long hard_limit, bool report) {
  (void)row;
  // 16384 is both the default and the ceiling: a limit of 4096 gives 4096, while 65536, no limit
  // or a failed query gives 16384.
  long d = 16384;
  if (hard_limit < 0) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_max != RLIM_INFINITY && rl.rlim_max <= 16384)
      d = (long)rl.rlim_max;
  } else if (hard_limit <= 16384) {
    d = hard_limit;
  }

  // A log with an empty format counts as an access log, since just the two named formats are
  // excluded.
  int access_logs = 0;
  for (log_config_s *l : cfl_records<log_config_s>(SEC_LOGGING))
    if (strcasecmp(l->format, "ERROR") != 0 && strcasecmp(l->format, "SYSLOG") != 0) access_logs++;
  n->accesslog_count = access_logs;

  const long k = n->kiv;
  // Descriptors taken before any client connects. With 2 handlers, maxsprs 10 and totalcpc 4 this
  // is 2 + 10 + 2 + 4 + 6 = 24.
  long f = k + n->maxsprs + std::max(k, 2L) + n->totalcpc + 6;
  std::vector<kiv_thread_config_s *> threads = cfl_records<kiv_thread_config_s>(SEC_KIV_THREAD);
  // Three access logs add 8 descriptors when the first KIV_THREAD record has access log threads.
  if (access_logs > 0 && !threads.empty() && threads[0]->accesslog_thread > 0) f += 2L * access_logs + 2;
  long other_kivs = 0;
  std::vector<node_config_s *> nodes = cfl_records<node_config_s>(SEC_NODE);
  for (size_t i = 0; i < nodes.size(); i++)
    if ((int)i != nodeno && nodes[i]->kiv > 0) other_kivs += nodes[i]->kiv;
  std::vector<domain_config_s *> domains = cfl_records<domain_config_s>(SEC_DOMAIN);
  const long nodecpc = domains.empty() ? 0 : domains[0]->nodecpc;
  // Handlers of the other nodes, times the DOMAIN's nodecpc: two other nodes of 4 handlers with
  // nodecpc 2 add 16 + 12 = 28.
  f += other_kivs * nodecpc + 12;

  if (d < f) {
    if (!report) return 1;
    CFL_F("[CFL-00263] Configuration contains more nodes or servers than the machine can support. Required number of "
          "file descriptors=%d, maximum number of allowed descriptors=%d",
          (int)f, (int)d);
    return -1;
  }
  // With 2 handlers, d = 1024 and f = 36 the result is 2 * 988 = 1976. A configured MaxUser of
  // 1000 lowers it to 1000; one of 5000 leaves 1976 and draws the warning. Zero or a negative
  // value sets no cap.
  long u = k * (d - f);
  const int configured = n->maxuser;
  if (configured > 0 && u > configured) u = configured;
  if (report) {
    if (configured > 0 && u < configured)
      CFL_W("[CFL-00264] Computed MaxUser (%d) is smaller than the node's MaxUser (%d). MaxUser is set to the computed "
            "MaxUser.",
            (int)u, configured);
    if (u < 512)
      CFL_I("[CFL-00369] The node can support only %d users (connections) using the current configuration. To "
            "increase the limit, consider the following.\n1. Increase the limit on file descriptors (for example, "
            "\"ulimit -n\") if it is smaller than %d.\n2. Reduce the number of unnecessary servers.\n3. Increase the "
            "number of KIVs.",
            (int)u, 16384);
  }
  n->maxuser = (int)u;
  if (report)
    std::printf("\nCurrent configuration:\n\tNumber of client handler(KIV) = %d\n\tSupported maximum user per node = "
                "%d\n\tSupported maximum user per handler = %d\n\n",
                (int)k, (int)u, k > 0 ? (int)(u / k) : 0);
  return 1;
}

// Converts everything before the first byte is written, because the table ahead of the blocks
// needs their sizes and offsets. A return of -1 therefore leaves out untouched.
int shm_write(FILE *out) {
  const int n = section[SEC_NODE].count;
  std::vector<domain_config_s *> domains = cfl_records<domain_config_s>(SEC_DOMAIN);
  // Number of hash slots, which has to be a power of two because make_shm_svc uses it minus one as
  // a bit mask.
  const int svc_alloc_count = domains.empty() ? 64 : domains[0]->maxsvc;

  int redirect_count = 0;
  // Called for the count alone, which the header needs now; each row builds its own array later.
  redirect_info_t *redirects = get_redirect_from_uri(&redirect_count);
  if (redirects != nullptr) cfl_free(redirects);

  system_info_t *sys = static_cast<system_info_t *>(CFL_ALLOC(sizeof(system_info_t), "sysinfo"));
  build_sysinfo(*sys, redirect_count, svc_alloc_count);
  const int64_t common = common_size_of(*sys);

  std::vector<sec_ptr_s> rows((size_t)n);
  // The size is tested before it is narrowed to int. The rows start out null, so freeing them is
  // correct even when the conversion did not run.
  if (common > INT32_MAX || arrange_config_by_node(rows.data(), (int)common, svc_alloc_count) < 0) {
    free_config_rows(rows.data(), n);
    cfl_free(sys);
    return -1;
  }

  std::vector<node_sysinfo_t> table((size_t)n);
  int64_t offset = 0;
  for (int i = 0; i < n; i++) {
    const node_info_t &nr = *rows[(size_t)i].node;
    node_sysinfo_t &t = table[(size_t)i];
    std::memset(static_cast<void *>(&t), 0, sizeof t);
    std::memcpy(t.name, nr.name, strnlen(nr.name, sizeof t.name - 1));
    std::snprintf(t.nodename, sizeof t.nodename, "%s", nr.nodename);
    t.nodeport = nr.nodeport;
    t.racport = nr.racport;
    t.shmkey = nr.shmkey;
    t.shmsize = nr.shmsize;
    t.kiv = nr.kiv;
    t.ip = nr.ip;
    // Offsets count from the end of the node table, so the first block is at 0. A shmsize includes
    // the header and the table, which the file holds once, so both are subtracted: if they take
    // 1000 bytes together, a shmsize of 51000 puts the next block at 50000.
    t.offset = (int32_t)offset;
    offset += (int64_t)nr.shmsize - (int64_t)sizeof(node_sysinfo_t) * n - (int64_t)sizeof(system_info_t);
  }

  if (cfl_run.print_flag) {
    print_shm_sysinfo(sys);
    for (const node_sysinfo_t &t : table) print_shm_node_sysinfo(&t);
  }

  config_write(out);
  cfl_put(out, sys, sizeof *sys, CFL_POS);
  cfl_put(out, table.data(), sizeof(node_sysinfo_t) * table.size(), CFL_POS);

  for (int i = 0; i < n; i++) {
    sec_ptr_s &row = rows[(size_t)i];
    // The descriptor limit of this machine says something about its own node only. The call must
    // precede the loop below, which writes the node record with the maxuser set here. When
    // compiling for another node, report is false and a shortage does not end the run.
    if (local_node(*row.node) &&
        compute_node_maxuser(row.node, row, i, -1, !cfl_for_other_node()) < 0) {
      std::fflush(stdout);
      std::exit(1);
    }
    // Blocks follow in node order and kinds in block order, as the offsets assume; an absent kind
    // takes no bytes.
    for (int k = 0; k < OV_KIND_COUNT; k++) {
      const int count = ov_config_kind_count(ov_config_kinds[k], *sys, *row.node);
      const void *p = row_ptr(row, k);
      if (count > 0 && p != nullptr) cfl_put(out, p, (size_t)count * (size_t)ov_config_kinds[k].size, CFL_POS);
    }
  }
  free_config_rows(rows.data(), n);
  cfl_free(sys);
  // Buffered data may fail to reach the disk only at this point, so the flush result is checked as
  // well.
  if (std::fflush(out) != 0) cfl_write_failed(CFL_POS);
  return 1;
}
