// Reads a running node's shared memory for the manager's end-to-end tests, through the same
// attach code every process of the node uses.
//
// stub_shmpeek -k shmkey -s size1 node N     status of node_stat_t row N
// stub_shmpeek -k shmkey -s size1 svc NAME   slot of service NAME, -1 when absent
// stub_shmpeek -k shmkey -s size1 web        the DOMAIN's cloud_friend_web_servers
// stub_shmpeek -k shmkey -s size1 clifd H    "send recv clicount" of handler H in the NODE record
// stub_shmpeek -k shmkey -s size1 clilisten I  status of client-listen row I
// stub_shmpeek -k shmkey -s size1 tproc ROW [N]  "status pid" of process row ROW (handler k:
//                                            k + 2), and of the N - 1 rows after it, a line each
// stub_shmpeek -k shmkey -s size1 cli K SLOT "status ssl_yn" of handler K's client row SLOT
// stub_shmpeek -k shmkey -s size1 kivcnt K   handler K's NODE counters: "clicount max_clicount
//                                            recv_clifd send_clifd drop_clicount"
// stub_shmpeek -k shmkey -s size1 kivmax     the NODE's kiv_maxuser
// stub_shmpeek -k shmkey -s size1 port P     the port_info byte of port P
// stub_shmpeek -k shmkey -s size1 kivthread K ID  "no status name" of handler K's thread row ID
//                                            ("none" past the handler's rows)
// stub_shmpeek -k shmkey -s size1 svr K S     status of handler K's server row S ("none" past them)
// stub_shmpeek -k shmkey -s size1 spr K S     "status pid version" of handler K's server-process
//                                            slot row S ("none" past them)
// stub_shmpeek -k shmkey -s size1 svrready NAME  status of server NAME's row in each handler's
//                                            table, a line per handler (1: READY, the handler
//                                            takes its requests); exit 1 for an unknown NAME
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ovconfig.h"
#include "ovcfg_lookup.h"
#include "ovshm.h"
#include "ovshm_attach.h"

int main(int argc, char **argv) {
  int key = 0, size = 0, ch;
  while ((ch = getopt(argc, argv, "k:s:")) != -1) {
    if (ch == 'k') key = (int)std::strtol(optarg, nullptr, 0);
    else if (ch == 's') size = (int)std::strtol(optarg, nullptr, 0);
    else return 2;
  }
  if (key <= 0 || size <= 0 || optind >= argc) return 2;
  if (_init_shm_sub((key_t)key, 0, size) < 0) return 1;
  const char *what = argv[optind];
  const char *arg = optind + 1 < argc ? argv[optind + 1] : "";
  if (std::strcmp(what, "node") == 0) {
    const int n = std::atoi(arg);
    if (_shms.node == nullptr || n < 0 || n >= _shmc.sysinfo->node_count) return 1;
    std::printf("%d\n", _shms.node[n].status);
  } else if (std::strcmp(what, "svc") == 0) {
    std::printf("%d\n", _find_svci_by_svc(arg));
  } else if (std::strcmp(what, "web") == 0) {
    std::printf("%d\n", _shmc.domain->cloud_friend_web_servers);
  } else if (std::strcmp(what, "clifd") == 0) {
    const int h = std::atoi(arg);
    if (h < 0 || h >= 100) return 1;
    const node_info_t *n = _shmc.node;
    std::printf("%u %u %d\n", n->send_clifd[h], n->recv_clifd[h], n->clicount[h]);
  } else if (std::strcmp(what, "clilisten") == 0) {
    const int i = std::atoi(arg);
    if (_shms.clilisten == nullptr || i < 0 || i > _shmc.node->vhost_count) return 1;
    std::printf("%d\n", _shms.clilisten[i].status);
  } else if (std::strcmp(what, "tproc") == 0) {
    // One call for every handler row: a test polls them, and each call is a process start.
    const int first = std::atoi(arg);
    const int count = optind + 2 < argc ? std::atoi(argv[optind + 2]) : 1;
    const int rows = _shmc.node->kiv + 4;
    if (first < 0 || count < 1 || first >= rows || count > rows - first) return 1;
    for (int r = first; r < first + count; r++) {
      std::printf("%d %d\n", _shms.tproc[r].status, _shms.tproc[r].pid);
    }
  } else if (std::strcmp(what, "cli") == 0) {
    const int k = std::atoi(arg);
    const int slot = optind + 2 < argc ? std::atoi(argv[optind + 2]) : 0;
    const node_info_t *n = _shmc.node;
    const cli_stat_t &row = _shms.cli[(size_t)(n->maxuser / n->kiv) * k + slot];
    std::printf("%d %d\n", row.status, row.ssl_yn);
  } else if (std::strcmp(what, "kivcnt") == 0) {
    const int k = std::atoi(arg);
    const node_info_t *n = _shmc.node;
    std::printf("%d %d %u %u %d\n", n->clicount[k], n->max_clicount[k], n->recv_clifd[k], n->send_clifd[k],
                n->drop_clicount[k]);
  } else if (std::strcmp(what, "kivmax") == 0) {
    std::printf("%d\n", _shmc.node->kiv_maxuser);
  } else if (std::strcmp(what, "port") == 0) {
    std::printf("%d\n", _shmc.sysinfo->port_info[std::atoi(arg) & 0xffff]);
  } else if (std::strcmp(what, "kivthread") == 0) {
    ov_shm_counts_t counts;
    ov_shm_layout_t layout;
    if (_ovshm_counts_from_config(&_shmc, &counts) < 0 || _ovshm_layout(&counts, &layout) < 0) return 1;
    const int k = std::atoi(arg);
    const int id = optind + 2 < argc ? std::atoi(argv[optind + 2]) : 0;
    if (id < 0 || id >= layout.kivthread_per_kiv) {
      std::printf("none\n");
    } else {
      const kivthread_stat_t &row = _shms.kivthread[(size_t)layout.kivthread_per_kiv * k + id];
      std::printf("%d %d %s\n", row.no, row.status, row.kivthread_id[0] != '\0' ? row.kivthread_id : "-");
    }
  } else if (std::strcmp(what, "svr") == 0) {
    ov_shm_counts_t counts;
    ov_shm_layout_t layout;
    if (_ovshm_counts_from_config(&_shmc, &counts) < 0 || _ovshm_layout(&counts, &layout) < 0) return 1;
    const int k = std::atoi(arg);
    const int s = optind + 2 < argc ? std::atoi(argv[optind + 2]) : 0;
    if (s < 0 || s >= counts.svr_count || _shms.svr == nullptr) {
      std::printf("none\n");
    } else {
      std::printf("%d\n", _shms.svr[(size_t)counts.svr_count * k + s].status);
    }
  } else if (std::strcmp(what, "svrready") == 0) {
    // One call for every handler: a test polls it while the node boots.
    const int n = _shmc.node->svr_count;
    const int s = _get_svri_by_svrname(arg);
    if (s < 0 || s >= n || _shms.svr == nullptr) return 1;
    for (int k = 0; k < _shmc.node->kiv; k++) std::printf("%d\n", _shms.svr[(size_t)n * k + s].status);
  } else if (std::strcmp(what, "spr") == 0) {
    const int k = std::atoi(arg);
    const int s = optind + 2 < argc ? std::atoi(argv[optind + 2]) : 0;
    const int per_kiv = _shmc.node->maxsprs + _shmc.node->totalcpc;
    if (s < 0 || s >= per_kiv || _shms.spr == nullptr) {
      std::printf("none\n");
    } else {
      const spr_stat_t &row = _shms.spr[(size_t)per_kiv * k + s];
      std::printf("%d %d %d\n", row.status, row.pid, row.version);
    }
  } else if (std::strcmp(what, "zsv") == 0) {
    // Engine statistics row R of handler K: server, engine number, connections, id, name.
    const int k = std::atoi(arg);
    const int r = optind + 2 < argc ? std::atoi(argv[optind + 2]) : 0;
    const int rows = _shmc.node->zsv_count;
    if (r < 0 || r >= rows || _shms.zsv == nullptr) {
      std::printf("none\n");
    } else {
      const zsv_stat_t &z = _shms.zsv[(size_t)rows * k + r];
      std::printf("%d %d %d %s %s\n", z.svri, z.zengineno, z.connections, z.zengineid[0] ? z.zengineid : "-",
                  z.zenginenm[0] ? z.zenginenm : "-");
    }
  } else {
    return 2;
  }
  _shm_detach_sub();
  return 0;
}
