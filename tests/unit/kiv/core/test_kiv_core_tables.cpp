// The handler's tables against a hand-made configuration image: sizing, client ids, the client
// free list, server-process slots, defaults, shared messages, port flags and access-log rows.
#include <arpa/inet.h>
#include <fcntl.h>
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
#include "test_ovipc_util.h"

namespace {

using ovtest::TcpPair;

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

  Image() {
    memset(sys.get(), 0, sizeof(system_info_t));
    memset(node.get(), 0, sizeof(node_info_t));
    memset(domain.get(), 0, sizeof(domain_info_t));
    node->kiv = 1;
    node->maxuser = 8;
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
};

class Tables : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ovev_init(), 0);
    my_kivi = 0;
    my_nodeno = 0;
    kiv_restart = 0;
    _current_time = 5000;
  }
  void TearDown() override {
    free_cli_table();
    free_server_tables();
    free_accesslog_tables();
    ovev_fini();
    tproc_size = 0;
  }
  Image img;
};

TEST(ClientId, PacksNodeHandlerAndSlot) {
  struct Case {
    int node, kivi, slot, clid;
  };
  const Case cases[] = {
      {2, 3, 5, 4243461},
      {0, 0, 0, 0},
      {0, 99, 16383, 99 * 16384 + 16383},
      {1, 0, 1, 2097153},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(kiv_make_clid(c.node, c.kivi, c.slot), c.clid);
    EXPECT_EQ(kiv_clid_slot(c.clid), c.slot);
    EXPECT_EQ(kiv_clid_kivi(c.clid), c.kivi);
    EXPECT_EQ(kiv_clid_node(c.clid), c.node);
  }
  EXPECT_EQ(kiv_nkivno(1, 2, 3), 4194304 + 512 + 3);
}

TEST_F(Tables, MaxuserCheckSizesTheTableFromMaxuserAndTheDescriptorLimit) {
  struct Case {
    int maxuser, kivs, limit, sprs, tprocs, kivi, restart;
    int rc, kiv_maxuser, node_kiv_maxuser;
  };
  const Case cases[] = {
      {1000, 4, 1024, 60, 10, 0, 0, 1, 250, 250},  // need 330 fits
      {1000, 4, 300, 60, 10, 0, 0, 1, 220, 220},   // assume (300 - 330 + 250) x 4 = 880
      {1000, 4, 1024, 60, 10, 1, 0, 1, 250, 0},    // only handler 0 publishes the figure
      {1000, 4, 1024, 60, 10, 0, 1, 1, 250, 0},    // nor does a restarted handler 0
      {3, 4, 1024, 0, 10, 0, 0, -1, 0, 0},         // fewer users than handlers
      {1000, 4, 70, 60, 10, 0, 0, -1, -10, 0},     // the limit leaves nothing
  };
  for (const Case &c : cases) {
    img.node->maxuser = c.maxuser;
    img.node->kiv = c.kivs;
    img.node->kiv_maxuser = 0;
    spr_size = c.sprs;
    tproc_size = c.tprocs;
    my_kivi = c.kivi;
    kiv_restart = c.restart;
    testing::internal::CaptureStdout();
    EXPECT_EQ(maxuser_check(c.limit), c.rc) << c.maxuser << "/" << c.kivs << " limit " << c.limit;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(kiv_maxuser, c.kiv_maxuser) << c.maxuser << "/" << c.kivs << " limit " << c.limit;
    EXPECT_EQ(img.node->kiv_maxuser, c.node_kiv_maxuser);
    EXPECT_EQ(out.find("[KIV-00065]") != std::string::npos, c.limit < c.sprs + c.tprocs + c.maxuser / c.kivs + 10);
  }
  spr_size = 0;
}

TEST_F(Tables, ClientSlotsComeFromTheHeadAndGoBackToTheTail) {
  img.node->maxuser = 4;
  img.node->kiv = 2;
  my_kivi = 1;
  my_nodeno = 2;
  img.cli_rows[2].status = 9;  // handler 1's block starts at row maxuser / kiv x 1 = 2
  ASSERT_EQ(init_cli(2), 1);
  EXPECT_EQ(max_cindex, 3);
  EXPECT_EQ(max_clii, -1);
  EXPECT_EQ(img.cli_rows[2].status, 0) << "the handler resets its own rows";
  EXPECT_EQ(img.cli_rows[2].spri, -1);

  TcpPair a, b, c, d, e;
  EXPECT_EQ(cli_add_for_cli(1, a.give(), 147, ST_READY, nullptr), 0);
  EXPECT_EQ(cli[0].clid, kiv_make_clid(2, 1, 0));
  EXPECT_EQ(cli[0].status, ST_READY);
  EXPECT_EQ(cli[0].remote_sa.family, AF_INET);
  EXPECT_EQ(img.cli_rows[2].status, ST_READY);
  EXPECT_EQ(max_clii, 1);
  EXPECT_EQ(cli_add_for_cli(1, b.give(), 147, ST_READY, nullptr), 1);
  EXPECT_EQ(img.node->clicount[1], 2);
  EXPECT_EQ(img.node->max_clicount[1], 2);
  EXPECT_EQ(img.node->recv_clifd[1], 2u);

  // Full: the descriptor is closed at once, counted, and the refusal logged once a minute.
  testing::internal::CaptureStdout();
  const int fd = c.give();
  EXPECT_EQ(cli_add_for_cli(1, fd, 147, ST_READY, nullptr), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "a refused descriptor is closed";
  EXPECT_EQ(img.node->drop_clicount[1], 1);
  EXPECT_NE(out.find("[KIV-00078]"), std::string::npos) << out;
  testing::internal::CaptureStdout();
  EXPECT_EQ(cli_add_for_cli(1, d.give(), 147, ST_READY, nullptr), -1);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("[KIV-00078]"), std::string::npos) << "within a minute only the repeat count grows";
  EXPECT_EQ(img.node->drop_clicount[1], 2);

  close(cli[0].fd);
  EXPECT_EQ(cli_del(&cli[0]), 1);
  EXPECT_EQ(cli[0].fd, -1);
  EXPECT_EQ(img.node->clicount[1], 1);
  EXPECT_EQ(img.cli_rows[2].status, 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(cli_del(&cli[0]), -1) << "a closed slot is not released twice";
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[KIV-00083]"), std::string::npos);
  close(cli[1].fd);
  cli_del(&cli[1]);
  // Released slots join the tail in release order: 0 went back first, so it is taken first.
  EXPECT_EQ(cli_add_for_cli(1, e.give(), 147, ST_READY, nullptr), 0);
  close(cli[0].fd);
  cli_del(&cli[0]);
  testing::internal::CaptureStdout();
  cli_t outside{};
  outside.no = 5;
  EXPECT_EQ(cli_del(&outside), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[KIV-00082]"), std::string::npos);

  // A socket without an internet peer is refused with -3 and closed.
  ovtest::SocketPair local;
  const int lfd = local.a;
  local.a = -1;
  EXPECT_EQ(cli_add_for_cli(1, lfd, 147, ST_READY, nullptr), -3);
  EXPECT_EQ(fcntl(lfd, F_GETFD), -1);
  EXPECT_EQ(TAILQ_FIRST(&free_cli_list)->no, 1) << "a failed take leaves the slot free where it was";
}

TEST_F(Tables, ClientIdOfSlotFiveOnHandlerThreeOfNodeTwo) {
  img.node->maxuser = 24;
  img.node->kiv = 4;
  my_kivi = 3;
  my_nodeno = 2;
  img.cli_rows.resize(64);
  img.publish();
  ASSERT_EQ(init_cli(6), 1);
  std::vector<std::unique_ptr<TcpPair>> pairs;
  for (int i = 0; i < 6; i++) {
    pairs.push_back(std::make_unique<TcpPair>());
    ASSERT_EQ(cli_add_for_cli(1, pairs.back()->give(), 147, ST_READY, nullptr), i);
  }
  EXPECT_EQ(cli[5].clid, 4243461);
  EXPECT_EQ(img.cli_rows[3 * 6 + 5].status, ST_READY) << "statistics row 6 x 3 + 5";
  EXPECT_EQ(kiv_get_kivc(5), &cli[5]);
  EXPECT_EQ(kiv_get_kivc(6), nullptr);
  for (int i = 0; i < 6; i++) {
    close(cli[i].fd);
    cli_del(&cli[i]);
  }
}

TEST_F(Tables, FullServerProcessTableEvictsUnregisteredIdleLinks) {
  img.node->maxsprs = 3;
  img.publish();
  ASSERT_EQ(init_spr(), 1);
  ASSERT_EQ(spr_size, 4) << "three server slots and one for a registering handler";
  std::vector<std::unique_ptr<ovtest::SocketPair>> pairs;
  for (int s = 0; s < spr_size; s++) {
    pairs.push_back(std::make_unique<ovtest::SocketPair>());
    ASSERT_EQ(spr_add(pairs.back()->a, nullptr), s);
    pairs.back()->a = -1;
    spr[s].status = ST_READY;
  }
  spr[1].status = spr[2].status = ST_UNREGISTERED;
  const int fd1 = spr[1].fd, fd2 = spr[2].fd;
  ovtest::SocketPair extra;
  EXPECT_EQ(spr_add(extra.a, nullptr), 1) << "both idle unregistered links go, the first freed slot is taken";
  extra.a = -1;
  EXPECT_EQ(spr[2].fd, -1);
  EXPECT_EQ(fcntl(fd2, F_GETFD), -1);
  (void)fd1;

  // Nothing to evict: refused.
  spr[2].status = ST_READY;
  ovtest::SocketPair p2;
  ASSERT_EQ(spr_add(p2.a, nullptr), 2);
  p2.a = -1;
  ovtest::SocketPair none;
  testing::internal::CaptureStdout();
  EXPECT_EQ(spr_add(none.a, nullptr), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[KIV-00063]"), std::string::npos);
  EXPECT_EQ(spr_add(OVEV_FD_SETSIZE, nullptr), -2);
  for (int s = 0; s < spr_size; s++) {
    const int fd = spr[s].fd;
    spr_del(s);
    close(fd);
  }
}

TEST_F(Tables, DefaultServiceByFlag) {
  struct Case {
    const char *what;
    std::vector<std::tuple<const char *, int, int>> services;  // name, flags, svri
    int flag;
    int svci;
  };
  const Case cases[] = {
      {"html: the last '@' service wins", {{"@html", 2, -1}, {"x", 2, 0}, {"@html2", 2, -1}}, 2, 2},
      {"bound to a server first", {{"a", 512, -1}, {"b", 512, 1}}, 512, 1},
      {"else the first with the flag", {{"a", 4, 1}, {"b", 512, -1}, {"c", 512, -1}}, 512, 1},
      {"html without '@' falls back", {{"a", 2, -1}, {"b", 2, 0}}, 2, 1},
      {"none", {{"a", 4, 1}}, 512, -1},
  };
  for (const Case &c : cases) {
    img.exts.clear();
    img.svcs.clear();
    for (const auto &[name, flags, svri] : c.services) img.add_ext_service(name, flags, svri);
    img.publish();
    EXPECT_EQ(get_dflt_svci(c.flag), c.svci) << c.what;
  }
}

TEST_F(Tables, DefaultServerForARequest) {
  img.add_group();                          // group 0 with a User-Agent pattern
  strcpy(img.svgs[0].useragent_regexp, "Mozilla.*");
  img.add_server(2).vhostno[0] = 1;         // 0: bound to vhost 1
  img.svrs[0].vhost_count = 1;
  img.add_server(2);                        // 1: bound to nothing
  img.add_server(2, 0);                     // 2: in the User-Agent group
  img.add_server(4);                        // 3: other type
  img.publish();
  ASSERT_EQ(init_svr(), 1);
  struct Case {
    int type, vhosti, svri;
  };
  const Case cases[] = {
      {2, -1, 1},  // no host: the first unbound server, even though server 0 would match a host
      {2, 1, 0},   // the host's own server
      {2, 7, 1},   // unknown host: the unbound fallback
      {8, 1, -1},  // no server of the type
  };
  for (const Case &c : cases) {
    int svri = -9, svgno = -9;
    EXPECT_EQ(get_dflt_svr(c.type, c.vhosti, &svri, &svgno, nullptr), c.svri) << c.type << "/" << c.vhosti;
    EXPECT_EQ(svri, c.svri);
  }
  EXPECT_STREQ(st_str(4096), "UNKNOWN");
  EXPECT_STREQ(st_str(16), "ZSV");
  EXPECT_STREQ(st_str(8192), "RPROXY");
}

TEST_F(Tables, SharedMessageIsFreedAtTheLastRelease) {
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(sizeof(header_t), "test", OVMEM_HEADER));
  memset(hp, 0, sizeof(*hp));
  hp->msgtype = 1301;
  hp->svci.flags = HP_FLAG_SHARED;
  hp->etc = 3;
  free_hp(hp);
  EXPECT_EQ(hp->etc, 2);
  free_hp(hp);
  EXPECT_EQ(hp->etc, 1);
  free_hp(hp);  // the third release frees it (a leak or early free shows under the sanitizer)
}

TEST_F(Tables, PortFlagsAreTheUnionOfNodeAndVirtualHosts) {
  img.node->listen[0].port = 8080;
  img.node->listen[1].port = 0;  // ends the list
  img.node->listen[2].port = 9999;
  img.node->allow_encoded_slashes = 1;
  vhost_info_t vh;
  memset(&vh, 0, sizeof(vh));
  vh.listen[0].port = 8080;
  vh.listen[1].port = 8081;
  vh.proxy_protocol_read = 1;
  img.vhosts.push_back(vh);
  img.publish();
  EXPECT_EQ(port_info_init(), 0);
  EXPECT_EQ(img.sys->port_info[8080], 0x3);
  EXPECT_EQ(img.sys->port_info[8081], 0x2);
  EXPECT_EQ(img.sys->port_info[9999], 0x0) << "entries after the end of the list are not read";
}

TEST_F(Tables, AccessLogDescriptorsReplaceEachOtherAndSurplusOnesAreClosed) {
  img.node->accesslog_count = 2;
  ASSERT_EQ(init_accesslog(), 1);
  ASSERT_EQ(init_alog_msgbuf(), 1);
  EXPECT_EQ(alog_msg_count, 20);
  int with_buffer = 0;
  for (int i = 0; i < alog_msg_count; i++) with_buffer += alog_msg[i].log_hp != nullptr;
  EXPECT_EQ(with_buffer, 4);

  int fds[5];
  for (int &fd : fds) fd = open("/dev/null", O_WRONLY);
  accesslogfilefd_add(fds[0], 7);
  accesslogfilefd_add(fds[1], 7);
  accesslogfilefd_add(fds[2], 7);
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1) << "the first descriptor is closed at the third";
  EXPECT_EQ(alog[0].close_oldfd, fds[1]);
  EXPECT_EQ(alog[0].filefd, fds[2]);
  accesslogfilefd_add(fds[3], 8);
  accesslogfilefd_add(fds[4], 9);
  EXPECT_EQ(fcntl(fds[4], F_GETFD), -1) << "a descriptor no row can take is closed, not leaked";
}

}  // namespace

namespace {

// Sends a header-only message with the given fields on fd.
void send_header(int fd, int msgtype, int cd, int type = TPROC_MOX) {
  header_t h = ovtest::make_header(msgtype, 0);
  h.type = type;
  h.svci.cd = cd;
  ovtest::write_all(fd, &h, sizeof(h));
}

// Runs the read callback of link i once, as the loop would on readiness; its log lines.
std::string read_link(int i) {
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

TEST_F(Links, ManagerCommandsAnswerOrAreReported) {
  send_header(mox.b, NPING, 0);
  read_link(0);
  header_t *reply = _ovread_procmsg_sync_timeout(mox.b, 5);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->msgtype, 1203);
  EXPECT_EQ(reply->type, TPROC_KIV);
  OVMEM_FREE(reply);

  send_header(mox.b, 999, 0);
  EXPECT_NE(read_link(0).find("[KIV-00015] Unexpected message from MOX. msgtype=999 "), std::string::npos);
  send_header(mox.b, NODE_KIV_START, 0);
  EXPECT_NE(read_link(0).find("[KIV-00371] Unexpected multi-node messages."), std::string::npos);
  EXPECT_GE(tproc[0].fd, 0) << "the manager link stays open";
}

TEST_F(Links, HandlerRegisterIsRangeCheckedAndMovesTheLink) {
  struct Case {
    int cd;
    bool kept;  // entered as the link of handler cd
  };
  const Case cases[] = {{150, false}, {-1, false}, {0, false} /* itself */, {2, false} /* beyond Kiv */, {1, true}};
  for (const Case &c : cases) {
    ovtest::SocketPair peer;
    ASSERT_EQ(tproc_add(peer.a, TPROC_KIV, 6, nullptr), 1);
    peer.a = -1;
    send_header(peer.b, REGISTER, c.cd, TPROC_KIV);
    const std::string out = read_link(6);
    EXPECT_EQ(tproc[6].fd, -1) << "slot 6 is given up either way, cd " << c.cd;
    if (c.kept) {
      EXPECT_GE(tproc[c.cd + 2].fd, 0);
      EXPECT_EQ(tproc[c.cd + 2].type, TPROC_KIV);
      tproc_close(c.cd + 2);
    } else {
      EXPECT_NE(out.find("[KIV-00646]"), std::string::npos) << c.cd;
      char byte;
      EXPECT_EQ(read(peer.b, &byte, 1), 0) << "the refused peer sees the close, cd " << c.cd;
    }
  }
}

}  // namespace
