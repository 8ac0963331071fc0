// The manager's reader of a link from another node of the domain: 96-byte message headers in
// network order, bodies up to the bound a manager can send, and the dispatch of each whole
// message (registration, handler start and down notices, service names and tables, pings,
// CFGADD). The link is a registered node's, so every message type reaches its handler; the
// service table of a small image takes the names. The reader may only hand over whole messages
// inside their block; the link state stays inside the node table; service names stay terminated.
//
// Input: the byte stream another node sends.
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_util.h"
#include "mox.h"
#include "mox_node.h"
#include "ovconfig.h"
#include "ovmem.h"

namespace {

constexpr int NODES = 3, SVC_SLOTS = 16, PEER = 1;

struct image {
  system_info_t sys{};
  std::vector<node_sysinfo_t> nodes = std::vector<node_sysinfo_t>(NODES);
  std::vector<svc_info_t> svc = std::vector<svc_info_t>(SVC_SLOTS);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  if (size > 60000) return 0;  // the whole stream waits in one pipe
  static image *img = new image;
  std::memset(&img->sys, 0, sizeof img->sys);
  std::memset(img->nodes.data(), 0, sizeof(node_sysinfo_t) * NODES);
  std::memset(img->svc.data(), 0, sizeof(svc_info_t) * SVC_SLOTS);
  img->sys.node_count = NODES;
  img->sys.svc_alloc_count = SVC_SLOTS;
  _shmc = shm_config_t{};
  _shmc.sysinfo = &img->sys;
  _shmc.node_sysinfo = img->nodes.data();
  _shmc.svc = img->svc.data();
  FUZZ_CHECK(init_node_table(NODES, 0, 7, 2) == 1, "node table");

  int p[2];
  FUZZ_CHECK(pipe(p) == 0, "pipe failed");
  FUZZ_CHECK(write(p[1], data, size) == (ssize_t)size, "pipe write failed");
  close(p[1]);
  node_t &s = mox_node_tab[PEER];
  s.fd = p[0];
  s.status = NODE_ST_UP;
  for (int guard = 0; guard < 100000 && s.fd >= 0; guard++) {
    const int r = read_nodemsg_async(PEER);
    FUZZ_CHECK(r >= -1 && r <= 2, "result %d", r);
    if (r == 2) {
      header_t *hp = s.rhp;
      FUZZ_CHECK(hp != nullptr && hp->svci.len >= 0 && hp->svci.len <= node_body_max &&
                     s.rlength == OVMSG_HDR_SIZE + hp->svci.len && hp->asize >= hp->svci.len,
                 "a message of %d bytes handed over after %d read into %d", hp != nullptr ? hp->svci.len : -1,
                 s.rlength, hp != nullptr ? hp->asize : -1);
      s.rhp = nullptr;
      s.rlength = 0;
      node_dispatch(PEER, hp);
      OVMEM_FREE(hp);
      continue;
    }
    FUZZ_CHECK(r != -1 || s.rhp == nullptr, "a refused message left its block");
    if (r <= 0) break;
  }
  FUZZ_CHECK(next_nodeno >= -1 && next_nodeno < NODES && prev_nodeno >= -1 && prev_nodeno < NODES,
             "ring neighbours %d, %d", next_nodeno, prev_nodeno);
  for (int i = 0; i < SVC_SLOTS; ++i)
    FUZZ_CHECK(std::memchr(img->svc[i].name, '\0', sizeof img->svc[i].name) != nullptr, "service name %d", i);
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
  for (int i = 0; i < mox_node_tab_size; ++i)
    if (mox_node_tab[i].fd >= 0 && i != PEER) close(mox_node_tab[i].fd);
  free_node_table();
  _shmc = shm_config_t{};
  return 0;
}
