/*
 * Builds a fake attached node in the library's own globals and offers a buffer type for calling
 * korad against it. SetUp fills _shmc first, because the counts and the layout that place the
 * _shms tables are computed from it, and opens the connection last. A test then adjusts records,
 * queues replies before the call that will read them, and afterwards collects the requests with
 * sent(). Since the state is global, TearDown has to reset it before the next test.
 */
#pragma once
// A node image for the administration API's commands: segment 1 records on the heap, segments 2
// and 3 laid out by _ovshm_layout in zeroed memory, and a socket pair standing in for the
// manager connection. Handler 0 is READY, handler 1 NOT_READY (its rows must never show).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "korad.h"
#include "korad_int.h"
#include "ovconfig.h"
#include "ovipc.h"
#include "ovmem.h"
#include "ovmsg.h"
#include "ovshm.h"
#include "ovshm_attach.h"
#include "ovstatus.h"
#include "ovsvrtype.h"

struct KoradNode : ::testing::Test {
  static constexpr int KIV = 2, SVR = 4, SVC = 8, SPR = 8, VHOST = 2, NODES = 3;
  // Released with free() in TearDown, so only memory from calloc or malloc may be added.
  std::vector<void *> owned;
  char *seg2 = nullptr, *seg3 = nullptr;
  ov_shm_layout_t l{};
  int mox[2] = {-1, -1};  // mox[0] is the library's end

  // No constructor runs, so T has to be a plain record for which all zero bytes are a valid start.
  template <typename T>
  T *zeroed(size_t n) {
    void *p = std::calloc(n, sizeof(T));
    owned.push_back(p);
    return static_cast<T *>(p);
  }

  void SetUp() override {
    _shmc = shm_config_t{};
    _shmc.sysinfo = zeroed<system_info_t>(1);
    _shmc.node_sysinfo = zeroed<node_sysinfo_t>(NODES);
    _shmc.domain = zeroed<domain_info_t>(1);
    _shmc.node = zeroed<node_info_t>(1);
    _shmc.vhost = zeroed<vhost_info_t>(VHOST);
    _shmc.svg = zeroed<svg_info_t>(1);
    _shmc.svr = zeroed<svr_info_t>(SVR);
    _shmc.svc = zeroed<svc_info_t>(SVC);
    system_info_t &sys = *_shmc.sysinfo;
    node_info_t &n = *_shmc.node;
    sys.node_count = NODES;
    sys.svc_alloc_count = SVC;
    // Major, minor and patch in separate bit fields, here 5, 4 and 3.
    sys.version = (5 << 24) | (4 << 16) | (3 << 12);
    n.kiv = KIV;
    n.maxuser = 8;
    n.maxsprs = SPR;
    n.svr_count = SVR;
    n.svg_count = 1;
    n.vhost_count = VHOST;
    n.no = 1;
    for (int i = 0; i < NODES; i++) {
      std::snprintf(_shmc.node_sysinfo[i].name, 32, "node%d", i);
      _shmc.node_sysinfo[i].nodeport = 7000 + i;
    }
    std::strcpy(_shmc.svg[0].name, "grp");
    const char *names[SVR] = {"cgi1", "cgi2", "__dummy", "zsv1"};
    for (int s = 0; s < SVR; s++) {
      svr_info_t &r = _shmc.svr[s];
      std::strcpy(r.name, names[s]);
      r.no = s;
      r.svgno = s == 1 ? 9 : 0;  // 9 names no group
      r.svrtype = s == 3 ? SVRTYPE_ZSV : SVRTYPE_CGI;
      r.starti = r.endi = s;
      r.cpc_starti = r.cpc_endi = -1;
    }
    _shmc.svr[0].endi = 4;  // cgi1 has five slots: 0, 4 below come from 0..4
    // The slot ranges must not overlap and together fill the handler's eight slots: 0 to 4, then
    // 5, 6 and 7.
    _shmc.svr[1].starti = _shmc.svr[1].endi = 5;
    _shmc.svr[2].starti = _shmc.svr[2].endi = 6;
    _shmc.svr[3].starti = _shmc.svr[3].endi = 7;
    std::strcpy(_shmc.svc[1].name, "svcA");
    _shmc.svc[1].svri = 0;
    std::strcpy(_shmc.svc[5].name, "lonely");
    _shmc.svc[5].svri = -1;
    // Zeroed memory would leave server index 0, making every unnamed slot look like a service of
    // cgi1.
    for (int i = 0; i < SVC; i++)
      if (_shmc.svc[i].name[0] == '\0') _shmc.svc[i].svri = -1;

    ov_shm_counts_t c;
    ASSERT_EQ(_ovshm_counts_from_config(&_shmc, &c), 1);
    ASSERT_EQ(_ovshm_layout(&c, &l), 1);
    seg2 = static_cast<char *>(std::calloc(1, (size_t)l.size2));
    seg3 = static_cast<char *>(std::calloc(1, (size_t)l.size3));
    owned.push_back(seg2);
    owned.push_back(seg3);
    _shms = shm_stat_t{};
    _shms.node = reinterpret_cast<node_stat_t *>(seg2 + l.node);
    _shms.tproc = reinterpret_cast<tproc_stat_t *>(seg2 + l.tproc);
    _shms.svr = reinterpret_cast<svr_stat_t *>(seg2 + l.svr);
    _shms.zsv = reinterpret_cast<zsv_stat_t *>(seg2 + l.zsv);
    _shms.svc = reinterpret_cast<svc_stat_t *>(seg2 + l.svc);
    _shms.cli = reinterpret_cast<cli_stat_t *>(seg2 + l.cli);
    _shms.spr = reinterpret_cast<spr_stat_t *>(seg3 + l.spr);
    _shms.kiv = reinterpret_cast<kiv_stat_t *>(seg3 + l.kiv);
    // The tests address slots by fixed number, so a layout with another row length must stop them
    // here.
    ASSERT_EQ(l.spr_per_kiv, SPR);
    ovshm_kiv_row(_shms, 0).status = OVST_READY;
    ovshm_kiv_row(_shms, 1).status = OVST_NOT_READY;
    // Both handlers carry rows; only handler 0's may be reported.
    for (int h = 0; h < KIV; h++)
      for (int s = 0; s < SPR; s++) {
        spr_stat_t &p = spr(h, s);
        p.status = OVST_READY;
        // Tells handler and slot apart in a result: handler 1, slot 3 has pid 1103.
        p.pid = 1000 + h * 100 + s;
        // Zero would be a valid service index, so an idle slot needs -1.
        p.svci = -1;
      }
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, mox), 0);
    _mox_fd = mox[0];
    orvane_boot = 1;
    tperrno = 0;
  }

  void TearDown() override {
    orvane_boot = 0;
    // The library must let go of the descriptor before it is closed below.
    _mox_fd = -1;
    for (int fd : mox)
      if (fd >= 0) close(fd);
    _shmc = shm_config_t{};
    _shms = shm_stat_t{};
    for (void *p : owned) std::free(p);
  }

  // Rows of all handlers lie in one array, one handler after the other: spr(1, 2) is element 10.
  spr_stat_t &spr(int h, int slot) { return _shms.spr[(int64_t)h * l.spr_per_kiv + slot]; }

  // A reply the fake manager has queued before the call.
  void queue_reply(int msgtype, int rcode, int cd) {
    header_t *hp = _ovheader_msg_make(msgtype, rcode);
    hp->svci.cd = cd;
    ASSERT_GT(_ovwrite_procmsg_sync(mox[1], hp), 0);
    OVMEM_FREE(hp);
  }
  // The requests the library sent, as (msgtype, rcode, svci.cd).
  struct req {
    int msgtype, rcode, cd;
  };
  // Empties the socket without waiting: poll has a zero timeout, and it ignores a descriptor of
  // -1, so a closed manager end yields an empty list.
  std::vector<req> sent() {
    std::vector<req> out;
    for (;;) {
      pollfd p{mox[1], POLLIN, 0};
      if (poll(&p, 1, 0) != 1) return out;
      header_t *hp = _ovread_procmsg_sync(mox[1]);
      if (hp == nullptr) return out;
      out.push_back({hp->msgtype, hp->rcode, hp->svci.cd});
      OVMEM_FREE(hp);
    }
  }
};

// A result buffer of n bytes whose header asks for the given page.
struct result_buf {
  std::vector<char> bytes;
  // The 0xAA fill makes bytes the library did not write stand out from zeros it did. n must cover
  // at least the header, which is copied in whole; version 0 selects the short layout of command
  // 102.
  explicit result_buf(int n, int offset = 0, int version = 0) : bytes((size_t)n, (char)0xAA) {
    korad_header h{};
    h.size = n;
    h.offset = offset;
    h.version = version;
    std::memcpy(bytes.data(), &h, sizeof h);
  }
  korad_header *head() { return reinterpret_cast<korad_header *>(bytes.data()); }
  template <typename T>
  T *entry(int k, size_t head_size = sizeof(korad_header)) {
    // head_size is for replies whose entries do not start right after the common header.
    return reinterpret_cast<T *>(bytes.data() + head_size + (size_t)k * sizeof(T));
  }
};
