#pragma once
// The handler's tables against a hand-made configuration image: the image and statistics rows in
// process memory, a loopback TCP pair for client slots, and the peer-link fixture that feeds
// messages and descriptors to a link's read callback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv.h"
#include "ovconfig.h"
#include "ovmem.h"
#include "kiv/core/rare_refusal.h"
#include "test_ovipc_util.h"

namespace kivtest {

using ovtest::TcpPair;

// What the client end of a pair can read within a short wait; eof set when the handler closed.
inline std::string drain(int fd, bool *eof = nullptr, int wait_ms = 200) {
  std::string got;
  char buf[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) break;
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 && eof != nullptr) *eof = true;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}


// A configuration image and statistics rows in process memory, pointed at by the views.
struct Image {
  std::unique_ptr<system_info_t> sys = std::make_unique<system_info_t>();
  std::unique_ptr<node_info_t> node = std::make_unique<node_info_t>();
  std::unique_ptr<domain_info_t> domain = std::make_unique<domain_info_t>();
  std::vector<svr_info_t> svrs;
  std::vector<svg_info_t> svgs;
  std::vector<vhost_info_t> vhosts;
  std::vector<ext_info_t> exts;
  std::vector<svc_info_t> svcs;
  std::vector<cli_stat_t> cli_rows = std::vector<cli_stat_t>(64);
  std::vector<spr_stat_t> spr_rows = std::vector<spr_stat_t>(16);
  std::vector<svr_stat_t> svr_rows = std::vector<svr_stat_t>(16);
  std::vector<kiv_stat_t> kiv_rows = std::vector<kiv_stat_t>(4);

  Image() {
    memset(sys.get(), 0, sizeof(system_info_t));
    memset(node.get(), 0, sizeof(node_info_t));
    memset(domain.get(), 0, sizeof(domain_info_t));
    node->kiv = 1;
    node->maxuser = 8;
    node->request_ring_buf_size = 4096;
    node->limit_reqline = 8190;
    node->limit_reqfieldsize = 8190;
    node->limit_reqfields = 100;
    publish();
  }
  ~Image() {
    _shmc = shm_config_t{};
    _shms = shm_stat_t{};
  }
  void publish() {
    _shmc = shm_config_t{};
    _shmc.sysinfo = sys.get();
    _shmc.node = node.get();
    _shmc.domain = domain.get();
    _shmc.svr = svrs.empty() ? nullptr : svrs.data();
    _shmc.svg = svgs.empty() ? nullptr : svgs.data();
    _shmc.vhost = vhosts.empty() ? nullptr : vhosts.data();
    _shmc.ext = exts.empty() ? nullptr : exts.data();
    _shmc.svc = svcs.empty() ? nullptr : svcs.data();
    node->svr_count = static_cast<int>(svrs.size());
    node->svg_count = static_cast<int>(svgs.size());
    node->vhost_count = static_cast<int>(vhosts.size());
    sys->ext_count = static_cast<int>(exts.size());
    sys->svc_alloc_count = static_cast<int>(svcs.size());
    _shms = shm_stat_t{};
    _shms.cli = cli_rows.data();
    _shms.spr = spr_rows.data();
    _shms.svr = svr_rows.data();
    _shms.kiv = kiv_rows.data();
  }
  svr_info_t &add_server(int svrtype, int svgno = -1) {
    svr_info_t s;
    memset(&s, 0, sizeof(s));
    s.no = static_cast<int>(svrs.size());
    s.svrtype = svrtype;
    s.svgno = svgno;
    svrs.push_back(s);
    return svrs.back();
  }
  svg_info_t &add_group() {
    svg_info_t g;
    memset(&g, 0, sizeof(g));
    g.no = static_cast<int>(svgs.size());
    for (int32_t &x : g.lb_servers_ind) x = -1;
    svgs.push_back(g);
    return svgs.back();
  }
  // One EXT entry pointing at a new service slot.
  void add_ext_service(const char *svcname, int flags, int svri) {
    svc_info_t v;
    memset(&v, 0, sizeof(v));
    strncpy(v.name, svcname, sizeof(v.name) - 1);
    v.flags = flags;
    v.svri = svri;
    svcs.push_back(v);
    ext_info_t e;
    memset(&e, 0, sizeof(e));
    e.svci = static_cast<int>(svcs.size()) - 1;
    exts.push_back(e);
  }
  // Requests are routed before dispatch: the node's static service (the first service slot, the
  // handler's default HTML service) takes them. Publishes the image; undo with dflt_html_svci = -1.
  void route_to_static_service() {
    add_ext_service("@html", 2, OV_SVC_SVRI_WORKERTHREAD);
    svcs.back().status = 1;
    publish();
    dflt_html_svci = 0;
  }
};

class Tables : public ::testing::Test {
 protected:
  void SetUp() override {
    refuse_rare_makes(0);
    ASSERT_EQ(ovev_init(), 0);
    my_kivi = 0;
    my_nodeno = 0;
    kiv_restart = 0;
    _current_time = 5000;
  }
  void TearDown() override {
    refuse_rare_makes(0);
    free_cli_table();
    free_server_tables();
    free_accesslog_tables();
    ovev_fini();
    tproc_size = 0;
  }
  Image img;
};


// Sends a header-only message with the given fields on fd.
inline void send_header(int fd, int msgtype, int cd, int type = TPROC_MOX) {
  header_t h = ovtest::make_header(msgtype, 0);
  h.type = type;
  h.svci.cd = cd;
  ovtest::write_all(fd, &h, sizeof(h));
}

// Runs the read callback of link i once, as the loop would on readiness; its log lines.
inline std::string read_link(int i) {
  testing::internal::CaptureStdout();
  tproc_read_event_cb(static_cast<ovev *>(tproc[i].ev), reinterpret_cast<void *>(static_cast<intptr_t>(i)));
  return testing::internal::GetCapturedStdout();
}

class Links : public Tables {
 protected:
  void SetUp() override {
    Tables::SetUp();
    img.node->kiv = 2;
    _mox_fd = mox.a;
    mox.a = -1;
    ASSERT_EQ(init_tproc(), 1);
    EXPECT_EQ(tproc_size, 8) << "handler count + 6";
    EXPECT_EQ(mox_tprocp, &tproc[0]);
  }
  void TearDown() override {
    for (int i = 0; i < tproc_size; i++) tproc_close(i);
    free_tproc_table();
    Tables::TearDown();
  }
  ovtest::SocketPair mox;
};

}  // namespace kivtest
