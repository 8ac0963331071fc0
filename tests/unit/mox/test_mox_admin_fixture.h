#pragma once
// The manager's administration commands under test: an in-memory configuration image as the
// manager's segment 1, statistics rows as segment 2 and 3, and peers that are socket pairs, so
// that every message the manager sends can be read back from the other end exactly as a handler,
// the listener or an administration client would read it.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mox.h"
#include "ovhooks.h"
#include "mox_admin.h"
#include "mox_log.h"
#include "mox_shm.h"
#include "mox_svc.h"
#include "ovmem.h"
#include "test_mox_shm_fixture.h"

namespace admtest {

struct Msg {
  header_t h{};
  std::vector<char> body;
  template <typename T>
  const T *records() const {
    return reinterpret_cast<const T *>(body.data());
  }
};

// A request or answer as a peer sends it: header and body in one block.
class Out {
 public:
  Out(int msgtype, int rcode = 0, int cd = 0, int flags = 0, int etc = 0, int clid = 0, int type = TPROC_ADM) {
    block_.assign(sizeof(header_t), 0);
    header_t &h = hp();
    h.magic = OV_MAGIC;
    h.type = type;
    h.msgtype = msgtype;
    h.rcode = rcode;
    h.svci.cd = cd;
    h.svci.flags = flags;
    h.etc = etc;
    h.clid = clid;
  }
  Out &body(const void *data, size_t len) {
    block_.resize(sizeof(header_t) + len);
    std::memcpy(block_.data() + sizeof(header_t), data, len);
    hp().svci.len = (int)len;
    hp().asize = (int)len;
    return *this;
  }
  header_t *get() { return &hp(); }
  header_t &hp() { return *reinterpret_cast<header_t *>(block_.data()); }

 private:
  std::vector<char> block_;
};

inline bool read_exact(int fd, void *buf, size_t len, int timeout_ms) {
  char *p = static_cast<char *>(buf);
  while (len > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return false;
    ssize_t n = read(fd, p, len);
    if (n <= 0) return false;
    p += n;
    len -= (size_t)n;
  }
  return true;
}

class AdminFixture : public ::testing::Test {
 protected:
  moxtest::NodeSpec spec;
  std::unique_ptr<moxtest::Image> img;
  std::vector<node_stat_t> node_rows;
  std::vector<spr_stat_t> spr_rows;
  std::map<int, int> peer_fd;  // manager slot -> the peer's end

  // Configures the node before SetUp builds it.
  virtual void configure() {
    spec.kiv = 3;
    spec.svgs = 1;
    spec.svrs = 2;
    spec.maxsprs = 4;
    spec.svc_alloc = 16;
    spec.edit = [](shm_config_t &v) {
      v.svg[0].no = 0;
      std::strcpy(v.svg[0].name, "grp0");
      for (int k = 0; k < 2; ++k) {
        v.svr[k].svgno = 0;
        v.svr[k].maxproc = 2;
        v.svr[k].starti = 2 * k;
        v.svr[k].endi = 2 * k + 1;
      }
    };
  }

  void SetUp() override {
    mox_install_hooks();  // replies reach the manager's writer, as in the program
    configure();
    _orvane_my_tproc = TPROC_MOX;
    img = std::make_unique<moxtest::Image>(spec, (key_t)0x3b000000);
    _shmc = img->view;
    node_rows.assign(4, node_stat_t{});  // room for the other nodes of multi-node tests
    node_rows[0].status = 1;
    spr_rows.assign((size_t)(spec.maxsprs > 0 ? spec.maxsprs : 1), spr_stat_t{});
    _shms = shm_stat_t{};
    _shms.node = node_rows.data();
    _shms.spr = spr_rows.data();
    mox_node_index = 0;
    sys_usrlog.fd = -1;
    mox_pyl = {-1, 0, 0, 0};
    ASSERT_EQ(init_svc_runtime(), 1);
    ASSERT_EQ(init_tproc(), 1);
    ASSERT_EQ(init_kiv(), 1);
    ASSERT_EQ(init_spr(), 1);
    ASSERT_EQ(init_svr(), 1);
    ASSERT_EQ(init_accum_reqs(), 1);
  }

  void TearDown() override {
    ovhooks_install({});
    for (int i = 0; i <= mox_tproc_maxi; ++i)
      if (tproc[i].fd >= 0) {
        tpx[i].pid = -1;
        tproc[i].type = -1;
        tproc_del(i);
      }
    for (auto &p : peer_fd) close(p.second);
    OVMEM_FREE(accum_reqs);
    accum_reqs = nullptr;
    OVMEM_FREE(tproc);
    OVMEM_FREE(tpx);
    OVMEM_FREE(mox_kiv);
    OVMEM_FREE(mox_spr);
    OVMEM_FREE(mox_svr);
    tproc = nullptr;
    tpx = nullptr;
    tproc_size = 0;
    _shmc = shm_config_t{};
    _shms = shm_stat_t{};
    mox_pyl = {-1, 0, 0, 0};
    outstanding_kiv_count = 0;
  }

  // A connected peer of a kind; index is the handler number, server-process slot or
  // administration slot. Returns the manager's slot for it.
  int add_peer(int type, int index = -1, int svri = -1) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const int slot = tproc_add(sv[0], -1, -1, -1, -1);
    EXPECT_GE(slot, 0);
    tproc[slot].type = type;
    tproc[slot].status = MOX_TPROC_REGISTERED;
    tpx[slot].index = index;
    tpx[slot].svri = svri;
    if (type == TPROC_KIV && index >= 0 && index < mox_kiv_count) mox_kiv[index].tproci = slot;
    if (type == TPROC_PYL) mox_pyl.tproci = slot;
    if (type == TPROC_ADM && index >= 0 && index < MOX_ADM_SLOTS) mox_adm[index] = {slot, 1};
    if (type == TPROC_SVR && index >= 0 && index < mox_spr_count) mox_spr[index].tproci = slot;
    peer_fd[slot] = sv[1];
    return slot;
  }

  // The next message the manager sent to the peer in `slot`, or none within the time.
  std::optional<Msg> recv(int slot, int timeout_ms = 1000) {
    Msg m;
    const int fd = peer_fd.at(slot);
    if (!read_exact(fd, &m.h, sizeof m.h, timeout_ms)) return std::nullopt;
    if (m.h.svci.len > 0) {
      m.body.resize((size_t)m.h.svci.len);
      if (!read_exact(fd, m.body.data(), m.body.size(), timeout_ms)) return std::nullopt;
    }
    return m;
  }

  // True when nothing is waiting for the peer.
  bool quiet(int slot) {
    pollfd pfd{peer_fd.at(slot), POLLIN, 0};
    return poll(&pfd, 1, 50) == 0;
  }
};

}  // namespace admtest
