// Reads a running node's shared memory for the manager's end-to-end tests, through the same
// attach code every process of the node uses.
//
// stub_shmpeek -k shmkey -s size1 node N     status of node_stat_t row N
// stub_shmpeek -k shmkey -s size1 svc NAME   slot of service NAME, -1 when absent
// stub_shmpeek -k shmkey -s size1 web        the DOMAIN's cloud_friend_web_servers
// stub_shmpeek -k shmkey -s size1 clifd H    "send recv clicount" of handler H in the NODE record
// stub_shmpeek -k shmkey -s size1 clilisten I  status of client-listen row I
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
  } else {
    return 2;
  }
  _shm_detach_sub();
  return 0;
}
