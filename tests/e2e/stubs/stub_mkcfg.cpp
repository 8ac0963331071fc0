// Writes a small compiled configuration for the manager's end-to-end tests: one domain with one
// node on this host, no sections beyond the logger and command-prefix rows, and the few settings
// the tests vary. Part 1 of the file carries no parsed records.
//
// stub_mkcfg -o file -k shmkey -j handlers -d orvanedir -p pathdir [-c kivchk] [-n nodename]
//            [-q] (one server group of type 4096, so that the domain lock file is made)
//            [-S maxrestart] (one user application server "websvr" with two process slots,
//            program AppDir/websvr)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ovcfgfile.h"
#include "ovconfig.h"
#include "ovlog.h"
#include "ovmem.h"

namespace {

void put(std::vector<char> &out, const void *p, size_t n) {
  const char *c = static_cast<const char *>(p);
  out.insert(out.end(), c, c + n);
}

void text(char *dst, size_t size, const std::string &s) { std::strncpy(dst, s.c_str(), size - 1); }

}  // namespace

int main(int argc, char **argv) {
  std::string out, orvanedir, pathdir, nodename;
  int shmkey = 0, kiv = 1, chk = 0;
  bool qsp = false;
  int with_svr = 0, maxrestart = 0;
  int ch;
  while ((ch = getopt(argc, argv, "o:k:j:d:p:c:n:qS:")) != -1) {
    switch (ch) {
      case 'o': out = optarg; break;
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
      default: return 1;
    }
  }
  if (out.empty() || shmkey <= 0) {
    std::fprintf(stderr, "usage: stub_mkcfg -o file -k shmkey -j kiv -d orvanedir -p pathdir [-c sec] [-n name] [-q]\n");
    return 1;
  }
  if (nodename.empty()) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    nodename = host;
    nodename = nodename.substr(0, nodename.find('.'));
  }
  if (!pathdir.empty() && pathdir.back() != '/') pathdir += '/';

  static system_info_t sys;
  sys.magic = OV_CONFIG_MAGIC;
  sys.shmversion = OV_SHM_VERSION;
  sys.kernel_version = OV_SHM_KERNEL_VERSION;
  sys.node_count = 1;
  sys.loglevel_count = 11;
  sys.preceding_command_count = 4;

  static domain_info_t dom;
  text(dom.name, sizeof dom.name, "testdom");
  dom.nliveinq = 30;
  dom.nkivchkint = chk;

  static node_info_t nd;
  std::memset(&nd, 0, sizeof nd);
  text(nd.name, sizeof nd.name, "node1");
  text(nd.nodename, sizeof nd.nodename, nodename);
  text(nd.orvane_dir, sizeof nd.orvane_dir, orvanedir + "/");
  text(nd.appdir, sizeof nd.appdir, orvanedir + "/appbin/");
  text(nd.pathdir, sizeof nd.pathdir, pathdir);
  text(nd.usrlog_dir, sizeof nd.usrlog_dir, orvanedir + "/log/usr");
  nd.shmkey = shmkey;
  nd.kiv = kiv;
  nd.nodeport = -1;
  nd.racport = -1;
  nd.ipcperm = 0600;
  nd.logperm = 0644;
  nd.listenbacklog = 128;
  nd.ssl_ind = nd.zsv_ssl_ind = nd.dirind_ind = nd.errlog_ind = nd.syslog_ind = -1;
  nd.zsv_access_ind = nd.diskcache_ind = -1;
  for (int &v : nd.log_ind) v = -1;
  for (int &v : nd.errdoc_ind) v = -1;
  for (int &v : nd.filter_ind) v = -1;
  for (int &v : nd.expires_ind) v = -1;
  for (int &v : nd.headers_ind) v = -1;
  for (int &v : nd.tcpgw_ind) v = -1;

  static svg_info_t groups[2];
  auto add_group = [&](const char *name, int svrtype) {
    svg_info_t &grp = groups[nd.svg_count];
    grp.no = nd.svg_count++;
    text(grp.name, sizeof grp.name, name);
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
  if (with_svr) {
    server.svgno = add_group("webgrp", 256);
    text(server.name, sizeof server.name, "websvr");
    server.svrtype = 256;
    server.minproc = 1;
    server.maxproc = 2;
    server.maxrestart = maxrestart;
    server.starti = 0;
    server.endi = 1;
    server.cpc_starti = server.cpc_endi = -1;
    for (int &v : server.headers_ind) v = -1;
    nd.svr_count = 1;
    nd.maxsprs = 2;
  }
  if (qsp) add_group("qspgrp", 4096);

  loglevel_info *rows = ovlog_make_default_loggers();
  static preceding_command_info_t pre[4];
  for (int k = 0; k < 4; ++k) pre[k].process = k;

  std::vector<char> block;
  put(block, &dom, sizeof dom);
  const size_t node_at = block.size();
  put(block, &nd, sizeof nd);
  put(block, groups, sizeof(svg_info_t) * (size_t)nd.svg_count);
  if (with_svr) put(block, &server, sizeof server);
  put(block, rows, sizeof(loglevel_info) * 11);
  put(block, pre, sizeof pre);
  ovmem_free(rows, __FILE__, __LINE__);
  if ((int64_t)block.size() != ov_config_block_size(sys, nd)) {
    std::fprintf(stderr, "stub_mkcfg: block size %zu, expected %lld\n", block.size(),
                 (long long)ov_config_block_size(sys, nd));
    return 1;
  }
  const int shmsize = (int)(sizeof sys + sizeof(node_sysinfo_t) + block.size());
  reinterpret_cast<node_info_t *>(block.data() + node_at)->shmsize = shmsize;

  node_sysinfo_t ns{};
  text(ns.name, sizeof ns.name, "node1");
  text(ns.nodename, sizeof ns.nodename, nodename);
  ns.nodeport = -1;
  ns.racport = -1;
  ns.shmkey = shmkey;
  ns.shmsize = shmsize;
  ns.kiv = kiv;
  ns.offset = 0;

  std::vector<char> file;
  const int32_t a = 132, l = a + 8;
  put(file, &l, 4);
  put(file, &a, 4);
  const int32_t zeros[OV_CFG_KINDS] = {};
  put(file, zeros, sizeof zeros);
  put(file, &OV_CFG_FILE_MARKER, 4);
  put(file, &sys, sizeof sys);
  put(file, &ns, sizeof ns);
  put(file, block.data(), block.size());

  FILE *f = std::fopen(out.c_str(), "wb");
  if (f == nullptr || std::fwrite(file.data(), 1, file.size(), f) != file.size() || std::fclose(f) != 0) {
    std::perror(out.c_str());
    return 1;
  }
  std::printf("%d\n", shmsize);
  return 0;
}
