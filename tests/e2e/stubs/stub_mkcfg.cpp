// Writes a small compiled configuration for the manager's end-to-end tests: one domain with one
// node on this host, no sections beyond the logger and command-prefix rows, and the few settings
// the tests vary. Part 1 of the file carries no parsed records.
//
// stub_mkcfg -o file -k shmkey -j handlers -d orvanedir -p pathdir [-c kivchk] [-n nodename]
//            [-q] (one server group of type 4096, so that the domain lock file is made)
//            [-S maxrestart] (one user application server "websvr" with two process slots,
//            program AppDir/websvr)
//            [-N nodes -H host0,host1,... -P port0,port1,...] (a domain of several nodes, all with
//            Ip 127.0.0.1; node k: ShmKey shmkey + 16k, OrvaneDir orvanedir/n<k>, PathDir pathdir/n<k>)
//            [-I domainid] [-T service-table slots (a power of 2)]
//            [-C cloud-server addr:port] [-G service group id] [-X cluster id] [-Y product id]
//            [-Z Java-engine listening port]
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ovcfg_file.h"
#include "ovconfig.h"
#include "ovlog.h"
#include "ovmem.h"

namespace {

// Appends the raw bytes of an object, padding included, so the order of the calls is the layout of
// the file and each object must be fully set before it is passed.
void put(std::vector<char> &out, const void *p, size_t n) {
  const char *c = static_cast<const char *>(p);
  out.insert(out.end(), c, c + n);
}

// Cuts a string that is too long to size - 1 bytes and never writes the last byte of dst. The
// terminator therefore comes from the caller, which must hand in zeroed memory.
void text(char *dst, size_t size, const std::string &s) { std::strncpy(dst, s.c_str(), size - 1); }

// Keeps empty fields, so that positions still match node numbers: "a,,b" gives "a", "" and "b", a
// trailing comma adds an empty last entry, and an empty string gives one empty entry.
std::vector<std::string> split(const std::string &s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    const size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Splits at the last colon; text without one leaves *sa as it was.
void sockaddr_text(ov_sockaddr_t *sa, const std::string &addr_port) {
  const size_t colon = addr_port.rfind(':');
  if (colon == std::string::npos) return;
  ov_sockaddr_info_get_numeric(sa, addr_port.substr(0, colon).c_str(), AF_INET, std::atoi(addr_port.c_str() + colon + 1));
}

}  // namespace

// Builds one block per node in memory, then the offsets, then the file: a node's shmsize and its
// offset in the table are known only once the blocks are complete.
int main(int argc, char **argv) {
  std::string out, orvanedir, pathdir, nodename;
  int shmkey = 0, kiv = 1, chk = 0;
  bool qsp = false;
  int with_svr = 0, maxrestart = 0;
  int nodes = 1, domain_id = 0, svc_slots = 0, zsv_port = 0;
  std::vector<std::string> hosts, ports;
  std::string cloud, sgid, cluster, product;
  int ch;
  while ((ch = getopt(argc, argv, "o:k:j:d:p:c:n:qS:N:H:P:I:T:C:G:X:Y:Z:")) != -1) {
    switch (ch) {
      case 'o': out = optarg; break;
      // Base 0 lets the key be given in decimal, in hex with 0x, or in octal with a leading 0.
      case 'k': shmkey = (int)std::strtol(optarg, nullptr, 0); break;
      case 'j': kiv = std::atoi(optarg); break;
      case 'd': orvanedir = optarg; break;
      case 'p': pathdir = optarg; break;
      case 'c': chk = std::atoi(optarg); break;
      case 'n': nodename = optarg; break;
      case 'q': qsp = true; break;
      case 'S':
        with_svr = 1;
        maxrestart = std::atoi(optarg);
        break;
      case 'N': nodes = std::atoi(optarg); break;
      case 'H': hosts = split(optarg); break;
      case 'P': ports = split(optarg); break;
      case 'I': domain_id = std::atoi(optarg); break;
      case 'T': svc_slots = std::atoi(optarg); break;
      case 'C': cloud = optarg; break;
      case 'G': sgid = optarg; break;
      case 'X': cluster = optarg; break;
      case 'Y': product = optarg; break;
      case 'Z': zsv_port = std::atoi(optarg); break;
      default: return 1;
    }
  }
  // The zero that shmkey starts with also fails here, so leaving out -k is caught by the same
  // test.
  if (out.empty() || shmkey <= 0) {
    std::fprintf(stderr, "usage: stub_mkcfg -o file -k shmkey -j kiv -d orvanedir -p pathdir [-c sec] [-n name] [-q]\n");
    return 1;
  }
  if (nodename.empty()) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    nodename = host;
    // Only the name taken from the host is cut at its first dot; one given with -n is used as it
    // stands.
    nodename = nodename.substr(0, nodename.find('.'));
  }
  if (!pathdir.empty() && pathdir.back() != '/') pathdir += '/';

  // Static storage starts as zeros, which gives every field not set below a defined value in the
  // file and supplies the terminators text() relies on.
  static system_info_t sys;
  sys.magic = OV_CONFIG_MAGIC;
  sys.shmversion = OV_SHM_VERSION;
  sys.kernel_version = OV_SHM_KERNEL_VERSION;
  sys.node_count = nodes > 1 ? nodes : 1;
  if (svc_slots > 0) sys.svc_alloc_count = svc_slots;
  // These two counts must agree with the 11 logger rows and the 4 command rows put into each block
  // below.
  sys.loglevel_count = 11;
  sys.preceding_command_count = 4;

  static domain_info_t dom;
  text(dom.name, sizeof dom.name, "testdom");
  dom.nliveinq = 30;
  dom.nkivchkint = chk;
  dom.domain_id = domain_id;
  dom.cloud_das_primary_backup_state = 1;
  if (!cloud.empty()) sockaddr_text(&dom.cloud_das_sa, cloud);
  text(dom.cloud_service_group_id, sizeof dom.cloud_service_group_id, sgid);
  text(dom.cloud_cluster_id, sizeof dom.cloud_cluster_id, cluster);
  text(dom.cloud_product_id, sizeof dom.cloud_product_id, product);

  const int N = sys.node_count;
  std::vector<node_sysinfo_t> table((size_t)N);
  std::vector<std::vector<char>> blocks((size_t)N);
  int first_shmsize = 0;
  for (int k = 0; k < N; ++k) {
    // The -H and -P lists count only with several nodes. A node past the end of a list falls back
    // to nodename, or to port -1.
    const std::string host = N > 1 && k < (int)hosts.size() ? hosts[(size_t)k] : nodename;
    const std::string ndir = N > 1 ? orvanedir + "/n" + std::to_string(k) : orvanedir;
    const std::string pdir = N > 1 ? pathdir + "n" + std::to_string(k) + "/" : pathdir;
    const std::string name = N > 1 ? "node" + std::to_string(k) : "node1";
    const int port = N > 1 && k < (int)ports.size() ? std::atoi(ports[(size_t)k].c_str()) : -1;
    // With shmkey 5000, nodes 0, 1 and 2 get the keys 5000, 5016 and 5032.
    const int key = shmkey + 16 * k;
    const uint32_t ip = N > 1 ? inet_addr("127.0.0.1") : 0;

    static node_info_t nd;
    // nd outlives the loop pass, so it is cleared for each node; this also puts svg_count back to
    // 0, from where add_group counts.
    std::memset(&nd, 0, sizeof nd);
    nd.no = k;
    text(nd.name, sizeof nd.name, name);
    text(nd.nodename, sizeof nd.nodename, host);
    text(nd.orvane_dir, sizeof nd.orvane_dir, ndir + "/");
    text(nd.appdir, sizeof nd.appdir, ndir + "/appbin/");
    text(nd.pathdir, sizeof nd.pathdir, pdir);
    text(nd.usrlog_dir, sizeof nd.usrlog_dir, ndir + "/log/usr");
    nd.shmkey = key;
    nd.kiv = kiv;
    nd.nodeport = port;
    nd.racport = -1;
    nd.ip = ip;
    nd.ipcperm = 0600;
    nd.logperm = 0644;
    nd.listenbacklog = 128;
    // The memset left these indexes at 0, which would read as the first entry of a table; -1 says
    // there is none.
    nd.ssl_ind = nd.zsv_ssl_ind = nd.dirind_ind = nd.errlog_ind = nd.syslog_ind = -1;
    nd.zsv_access_ind = nd.diskcache_ind = -1;
    for (int &v : nd.log_ind) v = -1;
    for (int &v : nd.errdoc_ind) v = -1;
    for (int &v : nd.filter_ind) v = -1;
    for (int &v : nd.expires_ind) v = -1;
    for (int &v : nd.headers_ind) v = -1;
    for (int &v : nd.tcpgw_ind) v = -1;
    if (zsv_port > 0) ov_sockaddr_info_get_numeric(&nd.zsv_listen[0], "127.0.0.1", AF_INET, zsv_port);

    static svg_info_t groups[2];
    std::memset(groups, 0, sizeof groups);
    // Takes the next free row of groups and returns its number. The two calls below fill at most
    // both rows: with -S and -q "webgrp" is 0 and "qspgrp" 1, with -q alone "qspgrp" is 0.
    auto add_group = [&](const char *gname, int svrtype) {
      svg_info_t &grp = groups[nd.svg_count];
      grp.no = nd.svg_count++;
      text(grp.name, sizeof grp.name, gname);
      grp.svrtype = svrtype;
      grp.authent_ind = -1;
      grp.lb_backup_ind = -1;
      for (int &v : grp.log_ind) v = -1;
      for (int &v : grp.filter_ind) v = -1;
      for (int &v : grp.expires_ind) v = -1;
      for (int &v : grp.headers_ind) v = -1;
      for (int &v : grp.lb_servers_ind) v = -1;
      return grp.no;
    };
    static svr_info_t server;
    std::memset(&server, 0, sizeof server);
    if (with_svr) {
      server.svgno = add_group("webgrp", 256);
      text(server.name, sizeof server.name, "websvr");
      server.svrtype = 256;
      server.minproc = 1;
      server.maxproc = 2;
      server.maxrestart = maxrestart;
      // Both ends are inclusive: slots 0 to 1 are the two that maxproc and maxsprs announce.
      server.starti = 0;
      server.endi = 1;
      server.cpc_starti = server.cpc_endi = -1;
      for (int &v : server.headers_ind) v = -1;
      nd.svr_count = 1;
      nd.maxsprs = 2;
    }
    if (qsp) add_group("qspgrp", 4096);

    // Empty service slots: no name, no server, no group.
    std::vector<svc_info_t> svcs((size_t)(sys.svc_alloc_count > 0 ? sys.svc_alloc_count : 0));
    for (svc_info_t &e : svcs) {
      std::memset(&e, 0, sizeof e);
      e.svri = -1;
      e.svgno = -1;
    }

    loglevel_info *rows = ovlog_make_default_loggers();
    static preceding_command_info_t pre[4];
    for (int j = 0; j < 4; ++j) pre[j].process = j;

    std::vector<char> &block = blocks[(size_t)k];
    put(block, &dom, sizeof dom);
    // An offset rather than a pointer, since the later put() calls may move the vector's storage.
    const size_t node_at = block.size();
    put(block, &nd, sizeof nd);
    put(block, groups, sizeof(svg_info_t) * (size_t)nd.svg_count);
    if (with_svr) put(block, &server, sizeof server);
    if (!svcs.empty()) put(block, svcs.data(), sizeof(svc_info_t) * svcs.size());
    put(block, rows, sizeof(loglevel_info) * 11);
    put(block, pre, sizeof pre);
    ovmem_free(rows, __FILE__, __LINE__);
    // Catches a block whose parts no longer match the counts in sys and nd, before anything is
    // written to disk.
    if ((int64_t)block.size() != ov_config_block_size(sys, nd)) {
      std::fprintf(stderr, "stub_mkcfg: block size %zu, expected %lld\n", block.size(),
                   (long long)ov_config_block_size(sys, nd));
      return 1;
    }
    // Covers sys, the table of all N nodes and this node's block alone. nd has already been
    // copied, so the value is patched into the copy inside the block.
    const int shmsize = (int)(sizeof sys + sizeof(node_sysinfo_t) * (size_t)N + block.size());
    reinterpret_cast<node_info_t *>(block.data() + node_at)->shmsize = shmsize;
    if (k == 0) first_shmsize = shmsize;

    node_sysinfo_t &ns = table[(size_t)k];
    std::memset(&ns, 0, sizeof ns);
    text(ns.name, sizeof ns.name, name);
    text(ns.nodename, sizeof ns.nodename, host);
    ns.nodeport = port;
    ns.racport = -1;
    ns.shmkey = key;
    ns.shmsize = shmsize;
    ns.kiv = kiv;
    ns.offset = 0;
    ns.ip = ip;
  }
  // Offsets count from the start of the first block, not of the file: two blocks of 900 bytes get
  // 0 and 900.
  int offset = 0;
  for (int k = 0; k < N; ++k) {
    table[(size_t)k].offset = offset;
    offset += (int)blocks[(size_t)k].size();
  }

  std::vector<char> file;
  const int32_t a = 132, l = a + 8;
  put(file, &l, 4);
  put(file, &a, 4);
  const int32_t zeros[OV_CFG_KINDS] = {};
  put(file, zeros, sizeof zeros);
  put(file, &OV_CFG_FILE_MARKER, 4);
  put(file, &sys, sizeof sys);
  put(file, table.data(), sizeof(node_sysinfo_t) * table.size());
  // Must keep the node order used for the offsets above.
  for (const std::vector<char> &block : blocks) put(file, block.data(), block.size());

  FILE *f = std::fopen(out.c_str(), "wb");
  // fclose is checked too, because buffered data may fail to reach the disk only then.
  if (f == nullptr || std::fwrite(file.data(), 1, file.size(), f) != file.size() || std::fclose(f) != 0) {
    std::perror(out.c_str());
    return 1;
  }
  // Standard output carries just this number, node 0's shmsize, and only after the file is
  // complete; errors go to stderr.
  std::printf("%d\n", first_shmsize);
  return 0;
}
