// The handler's tables against a hand-made configuration image: sizing, client ids, the client
// free list, server-process slots, defaults, shared messages, port flags and access-log rows.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/core/kiv_tables_fixture.h"
#include "ovreply.h"
#include "cache/kiv_cache_disk.h"
#include "connect/kiv_connect.h"
#include "core/kiv_core_hooks.h"
#include "gzip/kiv_gzip.h"
#include "htmls/kiv_htmls.h"
#include "tcpgw/kiv_tcpgw.h"
#include "thread/kiv_thread.h"

namespace {

using namespace kivtest;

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

int fd_table_size() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("FDSize:", 0) == 0) return std::stoi(line.substr(7));
  return -1;
}

int open_descriptors() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) n++;
    closedir(d);
  }
  return n;
}

// The descriptor table is grown once at start, not doubled under the first burst of clients
// (each growth stalls the loop while helper threads share the table); it stays within the soft
// limit, and no descriptor is left open.
TEST(DescriptorTable, GrownAtStartToWhatTheTablesMayHold) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 8192) GTEST_SKIP() << "hard descriptor limit below 8192";
  struct Case {
    int fds;
    rlim_t soft;
    int rc, at_least, below;
  };
  const Case cases[] = {
      {32, 1024, 0, 0, 1 << 30},     // the table a process starts with holds them
      {3000, 4096, 1, 3000, 1 << 30},
      {100000, 6000, 1, 6000, 8193},  // no further than the soft limit
  };
  for (const Case &c : cases) {
    rlimit rl = saved;
    rl.rlim_cur = c.soft;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    const int before = open_descriptors();
    EXPECT_EQ(kiv_reserve_fd_table(c.fds), c.rc) << c.fds;
    EXPECT_GE(fd_table_size(), c.at_least) << c.fds;
    EXPECT_LT(fd_table_size(), c.below) << c.fds;
    EXPECT_EQ(open_descriptors(), before) << "a descriptor was left open reserving " << c.fds;
  }
  setrlimit(RLIMIT_NOFILE, &saved);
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
  EXPECT_EQ(cli.free_first()->no, 1) << "a failed take leaves the slot free where it was";
}

// The handler's count is of table slots, whatever took them: the listener's load, the client limit
// and a graceful shutdown all wait on the slots in use, upstream and internal ones included. Only a
// descriptor the listener passed is counted as taken, since the listener subtracts it from what it
// sent; an upstream counted there would make this handler look emptier than it is.
TEST_F(Tables, EverySlotKindCountsAsHeldButOnlyPassedOnesAsTaken) {
  img.node->maxuser = 10;
  img.node->kiv = 2;
  my_kivi = 1;
  ASSERT_EQ(init_cli(5), 1);
  struct Case {
    const char *what;
    int calltype, msgtype, status;
    bool socket;
    unsigned taken;
  };
  const Case cases[] = {
      {"client from the listener", 1, CLIENT_HTTP, ST_READY, true, 1},
      {"upstream connecting", 2, CLIENT_HTTP, ST_TRYING_TO_CONNECT, true, 0},
      {"upstream connected", 2, CLIENT_HTTP, ST_READY, true, 0},
      {"internal request", 3, INTERNAL_REQUEST, ST_READY, false, 0},
      {"client from an acceptor thread", 0, CLIENT_HTTPS, ST_READY, true, 0},
  };
  TcpPair pairs[5];
  std::vector<int> slots;
  unsigned taken = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    const int n = cli_add_for_cli(c.calltype, c.socket ? pairs[i].give() : -1, c.msgtype, c.status, nullptr);
    ASSERT_GE(n, 0) << c.what;
    slots.push_back(n);
    taken += c.taken;
    EXPECT_EQ(img.node->clicount[1], static_cast<int>(i + 1)) << c.what;
    EXPECT_EQ(img.node->max_clicount[1], static_cast<int>(i + 1)) << c.what;
    EXPECT_EQ(img.node->recv_clifd[1], taken) << c.what;
  }
  EXPECT_EQ(img.node->clicount[0], 0) << "another handler's entry is left alone";
  // Released in the order taken: every kind gives its count back, the peak stays.
  for (size_t i = 0; i < slots.size(); ++i) {
    cli_t &c = cli[slots[i]];
    if (c.fd >= 0) close(c.fd);
    ASSERT_EQ(cli_del(&c), 1) << cases[i].what;
    EXPECT_EQ(img.node->clicount[1], static_cast<int>(slots.size() - i - 1)) << cases[i].what;
  }
  EXPECT_EQ(img.node->max_clicount[1], static_cast<int>(std::size(cases)));
  EXPECT_EQ(img.node->recv_clifd[1], taken);
}

// Resident bytes of [p, p + n): pages the process has written.
size_t resident_bytes(const void *p, size_t n) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t first = reinterpret_cast<uintptr_t>(p) / page * page;
  const size_t pages = (reinterpret_cast<uintptr_t>(p) + n - first + page - 1) / page;
  std::vector<unsigned char> v(pages);
  if (mincore(reinterpret_cast<void *>(first), pages * page, v.data()) != 0) return 0;
  size_t in = 0;
  for (unsigned char b : v) in += (b & 1) != 0;
  return in * page;
}

// A handler of a 20,000-client node alone: a table large enough that most slots are never used.
class LargeTable : public Tables {
 protected:
  void SetUp() override {
    Tables::SetUp();
    img.node->maxuser = 20000;
    img.node->kiv = 1;
    img.cli_rows.resize(20000);
    img.publish();
    ASSERT_EQ(init_cli(20000), 1);
  }
};

TEST_F(LargeTable, ClientRecordsAreMappedWhenUsedAndZeroedOnRelease) {
  EXPECT_EQ(cli.mapped(), 0) << "an idle handler maps no client record";
  EXPECT_EQ(cli.find(0), nullptr);

  TcpPair a, b;
  ASSERT_EQ(cli_add_for_cli(1, a.give(), 147, ST_READY, nullptr), 0);
  EXPECT_EQ(cli.mapped(), 1) << "a client maps its own record only";
  cli_t *c = cli.find(0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c, &cli[0]);
  EXPECT_TRUE(cli.holds(c));
  std::memset(kivc_paths(c)->realpath, 'x', sizeof kivc_paths(c)->realpath);
  ASSERT_EQ(kivc_set_user(c, "xxxxxxxx", 8), 1);
  c->compress = COMPRESS_OFFERED;

  close(c->fd);
  ASSERT_EQ(cli_del(c), 1);
  EXPECT_EQ(cli.find(0), c) << "a released record keeps its address";
  EXPECT_EQ(c->fd, -1);
  EXPECT_EQ(c->no, 0);
  EXPECT_EQ(c->compress, COMPRESS_UNDECIDED);
  EXPECT_EQ(c->paths, nullptr) << "a released record holds no request paths";
  EXPECT_EQ(c->user, nullptr) << "a released record holds no user name";
  EXPECT_STREQ(kivc_user(c), "");
  EXPECT_EQ(kiv_rlping_of(c).request_level_ping_zengineno[15], -1);
  // Slots in use cost their records' bytes, not a page each: 64 records first used side by side
  // are resident in little more than their own size.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::set<uintptr_t> pages;
  for (int i = 10000; i < 10064; i++) {
    EXPECT_EQ(cli[i].fd, -1);
    const uintptr_t at = reinterpret_cast<uintptr_t>(&cli[i]);
    for (uintptr_t p = at / page * page; p < at + sizeof(cli_t); p += page)
      if (resident_bytes(reinterpret_cast<void *>(p), 1) != 0) pages.insert(p);
  }
  EXPECT_LE(pages.size() * page, 64 * sizeof(cli_t) + 2 * page) << "slot records share pages";
  EXPECT_EQ(cli.find(10064), nullptr) << "a slot never used is not mapped";

  // A recently released slot waits: the next client gets a fresh one.
  EXPECT_EQ(cli_add_for_cli(1, b.give(), 147, ST_READY, nullptr), 1);
  EXPECT_EQ(cli.mapped(), 66);

  // A look-up of a never-used slot (a late message names it) reads a closed slot.
  EXPECT_EQ(cli[19999].fd, -1);
  EXPECT_EQ(cli[19999].no, 19999);
  EXPECT_EQ(cli.mapped(), 67);
  cli_t outside{};
  outside.no = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(cli_del(&outside), -1) << "a record outside the table is never released into it";
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[KIV-00082]"), std::string::npos);
  close(cli[1].fd);
  cli_del(&cli[1]);
}

// Rings given back wait in a bounded pool for the next reader; only rings the pool handed out, of
// the size it hands out now, go back to it (a connection may hold another buffer in rdata).
TEST_F(Tables, RingsGoBackToABoundedPoolOnlyWhenTheyAreItsRings) {
  constexpr int kRing = 16384;
  std::vector<std::unique_ptr<cli_t>> cs;
  for (int i = 0; i < 40; i++) {
    cs.push_back(std::make_unique<cli_t>());
    ASSERT_EQ(kiv_cli_ring_take(cs.back().get(), kRing), 1);
    cs.back()->rdata[kRing - 1] = 'x';
    cs.back()->rlength = cs.back()->rembyte = 1;
  }
  for (auto &c : cs) kiv_cli_ring_give(c.get());
  EXPECT_EQ(kiv_cli_ring_pooled(), 32) << "the pool keeps a bounded number of rings";
  EXPECT_EQ(cs[0]->rdata, nullptr);
  EXPECT_EQ(cs[0]->rlength, 0);
  EXPECT_EQ(cs[0]->ring_pooled, 0);

  // A buffer that is not a pooled ring (the reverse proxy keeps smaller ones there) is freed.
  cli_t other{};
  other.rdata = static_cast<char *>(OVMEM_ALLOC(100, "test", OVMEM_CLIENT));
  kiv_cli_ring_give(&other);
  EXPECT_EQ(kiv_cli_ring_pooled(), 32);
  // Every ring handed out has the room asked for (the sanitizer sees a short one).
  for (auto &c : cs) {
    ASSERT_EQ(kiv_cli_ring_take(c.get(), kRing), 1);
    c->rdata[kRing - 1] = 'y';
  }
  EXPECT_EQ(kiv_cli_ring_pooled(), 0);

  // A new size retires the old rings, also those given back later.
  cli_t larger{};
  ASSERT_EQ(kiv_cli_ring_take(&larger, 2 * kRing), 1);
  kiv_cli_ring_give(cs[0].get());
  EXPECT_EQ(kiv_cli_ring_pooled(), 0) << "a ring of the old size is freed";
  kiv_cli_ring_give(&larger);
  EXPECT_EQ(kiv_cli_ring_pooled(), 1);
  cli_t again{};
  ASSERT_EQ(kiv_cli_ring_take(&again, 2 * kRing), 1);
  again.rdata[2 * kRing - 1] = 'z';
  kiv_cli_ring_give(&again);
  for (auto &c : cs) kiv_cli_ring_give(c.get());
}

TEST_F(Tables, AreaRecordsOfAConnectionGoWithItsSlot) {
  img.node->maxuser = 4;
  img.node->kiv = 1;
  ASSERT_EQ(init_cli(4), 1);
  TcpPair a, b;
  const int i = cli_add_for_cli(1, a.give(), 147, ST_READY, nullptr);
  ASSERT_GE(i, 0);
  cli_t *c = &cli[i];
  tcpgw_conn_s *g = tcpgw_state(c);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(tcpgw_state(c), g) << "a record is made once and then reused";
  EXPECT_EQ(g->svr, nullptr);
  connect_method_take_state(c);
  ASSERT_NE(kiv_rare_of(c).connect_state, nullptr);
  kiv_rare_of(c).connect_state->state = CONNECT_RESOLVED;
  ASSERT_NE(kiv_gzip_of(c), nullptr);
  // The disk cache's record is the request's: the reset of the request's worker state frees it.
  dcache_s *d = dcache_start(c, 1234);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->state, DCACHE_UNCHECKED);
  EXPECT_EQ(d->real_mtime, 1234);
  EXPECT_EQ(dcache_start(c, 99), d) << "a record is made once and then reused";
  cli_aworker_reset_state(c, AWORKER_RESET_OUT);
  EXPECT_EQ(c->dcache, nullptr) << "the request's end frees its disk-cache record";
  ASSERT_NE(dcache_start(c, 1234), nullptr);
  htmls_reply_s *h = htmls_reply_start(c);
  ASSERT_NE(h, nullptr);
  h->byterange = 2;
  EXPECT_EQ(htmls_reply_start(c), h) << "a static request reuses the record";
  EXPECT_EQ(h->byterange, 0) << "a static request starts from a cleared record";
  // The proxy's record: reading the state of a connection that never took part in an exchange
  // makes none and sees "not proxied"; the first writer makes it, the next ones reuse it.
  EXPECT_EQ(kiv_rproxy_type(c), RPROXY_NONE);
  EXPECT_EQ(kiv_rproxy_of(c).rproxy_old_index, -1);
  EXPECT_EQ(c->reverse_proxy, nullptr) << "a reader made a proxy record";
  cli_rproxy_s *r = kiv_rproxy_take(c);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->type, RPROXY_NONE);
  EXPECT_EQ(r->rproxy_old_index, -1) << "a new proxy record reads as not proxied";
  r->type = RPROXY_CLIENT;
  EXPECT_EQ(kiv_rproxy_take(c), r) << "a record is made once and then reused";
  EXPECT_EQ(kiv_rproxy_type(c), RPROXY_CLIENT);
  // Forwarded addresses: none until a PROXY line or a trusted proxy names one; the TCP peer is
  // remote_sa until then, and the record keeps it once remote_sa is replaced.
  EXPECT_EQ(kiv_cli_xff(c), nullptr);
  EXPECT_STREQ(kiv_cli_direct_remote(c).addrstr, kiv_cli_remote(c).addrstr);
  EXPECT_EQ(kiv_rare_of(c).fwd, nullptr) << "a reader made a forwarded-address record";
  const std::string peer = kiv_cli_remote(c).addrstr;
  ASSERT_FALSE(peer.empty());
  cli_fwd_s *f = kiv_cli_fwd_take(c);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(kiv_cli_fwd_take(c), f) << "a record is made once and then reused";
  ov_sockaddr_t forwarded{};
  ASSERT_EQ(ov_sockaddr_info_get_numeric(&forwarded, "203.0.113.5", 0, 0), 0);
  kiv_cli_set_remote(c, forwarded);
  EXPECT_STREQ(kiv_cli_remote(c).addrstr, "203.0.113.5");
  EXPECT_EQ(kiv_cli_direct_remote(c).addrstr, peer) << "the TCP peer outlives a replaced remote_sa";
  EXPECT_EQ(kiv_cli_xff(c), nullptr) << "a record alone names no forwarded client";
  f->xff_client_sa.port = 1;
  EXPECT_EQ(kiv_cli_xff(c), &f->xff_client_sa);
  // Request-level pings: a reader sees no engine tried and makes nothing; a new request with no
  // record stays without one.
  EXPECT_EQ(kiv_rlping_of(c).request_level_ping_zengineno[0], -1);
  kiv_rlping_restart(c);
  EXPECT_EQ(kiv_rare_of(c).rlping, nullptr) << "a reader or a new request made a ping record";
  cli_rlping_s *rl = kiv_rlping_take(c);
  ASSERT_NE(rl, nullptr);
  EXPECT_EQ(rl->request_level_ping_zengineno[KIV_RLPING_TRIED - 1], -1) << "a new ping record has tried no engine";
  rl->request_level_ping_count = 2;
  rl->request_level_ping_zengineno[0] = 7;
  kiv_rlping_restart(c);
  EXPECT_EQ(rl->request_level_ping_count, 0) << "a new request starts its pings over";
  EXPECT_EQ(rl->request_level_ping_zengineno[0], 7) << "the tried list waits for the request's first ping";
  // Each area's release is seen freeing the record it made, once.
  static std::vector<std::string> freed;
  freed.clear();
  const kiv_core_hooks_t saved = kiv_core_hooks;
  kiv_core_hooks.tcpgw_release = [](cli_t *x) {
    freed.push_back(kiv_rare_of(x).tcpgw != nullptr ? "tcpgw" : "tcpgw (none)");
    tcpgw_release(x);
  };
  kiv_core_hooks.connect_release = [](cli_t *x) {
    freed.push_back(kiv_rare_of(x).connect_state != nullptr ? "connect" : "connect (none)");
    connect_method_reset_cli_state(x);
  };
  kiv_core_hooks.gzip_release = [](cli_t *x) {
    freed.push_back(x->gzip != nullptr ? "gzip" : "gzip (none)");
    kiv_compress_reset_cli_state(x);
  };
  kiv_core_hooks.dcache_release = [](cli_t *x) {
    freed.push_back(x->dcache != nullptr ? "dcache" : "dcache (none)");
    dcache_release(x);
  };
  kiv_core_hooks.htmls_release = [](cli_t *x) {
    freed.push_back(x->htmls != nullptr ? "htmls" : "htmls (none)");
    htmls_reply_release(x);
  };
  close(c->fd);
  ASSERT_EQ(cli_del(c), 1);
  kiv_core_hooks = saved;
  EXPECT_EQ(freed, (std::vector<std::string>{"tcpgw", "connect", "gzip", "dcache", "htmls"}))
      << "the slot's release frees every area record";
  EXPECT_EQ(kiv_rare_of(c).tcpgw, nullptr);
  EXPECT_EQ(kiv_rare_of(c).connect_state, nullptr);
  EXPECT_EQ(c->gzip, nullptr);
  EXPECT_EQ(c->dcache, nullptr);
  EXPECT_EQ(c->reverse_proxy, nullptr) << "the slot's release frees the proxy record";
  EXPECT_EQ(kiv_rproxy_type(c), RPROXY_NONE) << "a released slot reads as not proxied";
  EXPECT_EQ(kiv_rare_of(c).fwd, nullptr) << "the slot's release frees the forwarded addresses";
  EXPECT_EQ(kiv_rare_of(c).rlping, nullptr) << "the slot's release frees the ping record";

  // A slot that never had a record asks no area to free one.
  freed.clear();
  const int j = cli_add_for_cli(1, b.give(), 147, ST_READY, nullptr);
  ASSERT_GE(j, 0);
  kiv_core_hooks.tcpgw_release = [](cli_t *) { freed.push_back("tcpgw (none)"); };
  kiv_core_hooks.connect_release = [](cli_t *) { freed.push_back("connect (none)"); };
  kiv_core_hooks.gzip_release = [](cli_t *) { freed.push_back("gzip (none)"); };
  kiv_core_hooks.dcache_release = [](cli_t *) { freed.push_back("dcache (none)"); };
  kiv_core_hooks.htmls_release = [](cli_t *) { freed.push_back("htmls (none)"); };
  close(cli[j].fd);
  ASSERT_EQ(cli_del(&cli[j]), 1);
  kiv_core_hooks = saved;
  EXPECT_TRUE(freed.empty());
}

// A table of four slots with one client on a's socket.
void one_client(Image &img, TcpPair &a, cli_t **c) {
  img.node->maxuser = 4;
  img.node->kiv = 1;
  ASSERT_EQ(init_cli(4), 1);
  const int i = cli_add_for_cli(1, a.give(), 147, ST_READY, nullptr);
  ASSERT_GE(i, 0);
  *c = &cli[i];
}

// The pointers few connections hold share one record: reading any of them makes none, the first
// area to set one makes it, and it goes back once every member reads as none again, so a connection
// that is done with them holds one null pointer. A member its area sets and clears reads back
// null through the reader.
TEST_F(Tables, RareRecordsShareOneRecordMadeByTheFirstAndGoneWithTheLast) {
  TcpPair a, b;
  cli_t *c = nullptr;
  one_client(img, a, &c);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->rare, nullptr) << "a new connection holds no rare record";
  EXPECT_EQ(&kiv_rare_of(c), &kiv_rare_none) << "a connection without one reads the shared empty record";
  EXPECT_EQ(kiv_cli_xff(c), nullptr);
  EXPECT_EQ(kiv_rlping_of(c).request_level_ping_count, 0);
  kiv_rlping_restart(c);
  kiv_cli_fwd_reset(c);
  EXPECT_EQ(c->rare, nullptr) << "readers and resets made a record";
  EXPECT_TRUE(kiv_rare_set(c, &cli_rare_s::selem, nullptr));
  EXPECT_EQ(c->rare, nullptr) << "clearing a member of no record made one";
  EXPECT_EQ(kiv_rare_of(c).internal_requester_spri, -1) << "a client reads no requesting server";
  EXPECT_EQ(kiv_rare_of(c).idle_limit, 0) << "a client reads no idle limit of its own";

  // Numbers read back what was set, and their none value gives the record back.
  struct Number {
    const char *what;
    int cli_rare_s::*member;
    int value, none;
  };
  const Number numbers[] = {{"idle limit", &cli_rare_s::idle_limit, 30, 0},
                            {"requesting server", &cli_rare_s::internal_requester_spri, 0, -1}};
  for (const Number &n : numbers) {
    ASSERT_TRUE(kiv_rare_set(c, n.member, n.value)) << n.what;
    EXPECT_EQ(kiv_rare_of(c).*n.member, n.value) << n.what;
    ASSERT_NE(c->rare, nullptr) << n.what;
    EXPECT_TRUE(kiv_rare_set(c, n.member, n.none)) << n.what;
    EXPECT_EQ(kiv_rare_of(c).*n.member, n.none) << n.what;
    EXPECT_EQ(c->rare, nullptr) << n.what << ": the record outlived its last member";
  }

  // Each area makes and frees its own member; the record follows.
  struct Row {
    const char *what;
    bool (*make)(cli_t *);
    void (*clear)(cli_t *);
    bool (*held)(const cli_t *);
  };
  const Row rows[] = {
      {"tcp gateway", [](cli_t *x) { return tcpgw_state(x) != nullptr; }, [](cli_t *x) { tcpgw_release(x); },
       [](const cli_t *x) { return kiv_rare_of(x).tcpgw != nullptr; }},
      {"CONNECT", [](cli_t *x) { return connect_method_take_state(x) != nullptr; },
       [](cli_t *x) { connect_method_reset_cli_state(x); },
       [](const cli_t *x) { return kiv_rare_of(x).connect_state != nullptr; }},
  };
  for (const Row &row : rows) {
    ASSERT_TRUE(row.make(c)) << row.what;
    EXPECT_TRUE(row.held(c)) << row.what;
    ASSERT_NE(c->rare, nullptr) << row.what << ": the first member makes the record";
    row.clear(c);
    EXPECT_FALSE(row.held(c)) << row.what << ": the area's release leaves its member set";
    EXPECT_EQ(c->rare, nullptr) << row.what << ": the record outlived its last member";
  }

  // Members of different areas share the one record; it stays while any is set.
  tcpgw_conn_s *g = tcpgw_state(c);
  ASSERT_NE(g, nullptr);
  const cli_rare_s *r = c->rare;
  cli_fwd_s *f = kiv_cli_fwd_take(c);
  ASSERT_NE(f, nullptr);
  cli_rlping_s *rl = kiv_rlping_take(c);
  ASSERT_NE(rl, nullptr);
  EXPECT_EQ(c->rare, r) << "a second member made a second record";
  EXPECT_EQ(kiv_rare_of(c).tcpgw, g);
  EXPECT_EQ(kiv_rare_of(c).fwd, f);
  EXPECT_EQ(kiv_rare_of(c).rlping, rl);
  EXPECT_EQ(kiv_cli_fwd_take(c), f) << "a member is made once and then reused";
  EXPECT_EQ(kiv_rlping_take(c), rl) << "a member is made once and then reused";
  tcpgw_release(c);
  EXPECT_EQ(kiv_rare_of(c).tcpgw, nullptr);
  EXPECT_EQ(c->rare, r) << "the record went while other members were set";
  EXPECT_EQ(kiv_rare_of(c).fwd, f);

  // The slot's release frees what is left; a slot that never held a member holds no record.
  close(c->fd);
  ASSERT_EQ(cli_del(c), 1);
  EXPECT_EQ(c->rare, nullptr);
  const int j = cli_add_for_cli(1, b.give(), 147, ST_READY, nullptr);
  ASSERT_GE(j, 0);
  EXPECT_EQ(cli[j].rare, nullptr) << "a reused slot kept a rare record";
  // A member the slot's release leaves to the connection's close (the bytes a WebSocket read
  // ahead) does not keep the record past the slot: the record is freed with the slot, which the
  // leak check of the sanitized build sees.
  auto *held = static_cast<header_t *>(OVMEM_ALLOC(sizeof(header_t), "test", OVMEM_CLIENT));
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(kiv_rare_set(&cli[j], &cli_rare_s::ws_rhp, held));
  ASSERT_NE(cli[j].rare, nullptr);
  close(cli[j].fd);
  ASSERT_EQ(cli_del(&cli[j]), 1);
  EXPECT_EQ(cli[j].rare, nullptr);
  OVMEM_FREE(held);
}

// A record that cannot be made is logged as an allocation failure, the member reads as none and
// no half-made record is left; the callers' own ways out are tested in their areas. Clearing a
// member never needs the record, and the next make, with memory back, succeeds.
TEST_F(Tables, RareRecordThatCannotBeMadeIsLoggedAndLeavesNothing) {
  if (!refuse_rare_makes(0)) GTEST_SKIP() << "the release build has no allocation seam";
  TcpPair a;
  cli_t *c = nullptr;
  one_client(img, a, &c);
  ASSERT_NE(c, nullptr);
  refuse_rare_makes(1);
  testing::internal::CaptureStdout();  // where the handler's log goes without a manager
  const bool made = kiv_rare_set(c, &cli_rare_s::idle_limit, 30);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(made);
  EXPECT_EQ(rare_refusals_left(), 0);
  EXPECT_NE(log.find("[KIV-00038] malloc failed. size=" + std::to_string(sizeof(cli_rare_s))), std::string::npos) << log;
  EXPECT_EQ(c->rare, nullptr);
  EXPECT_EQ(kiv_rare_of(c).idle_limit, 0);
  refuse_rare_makes(1);
  EXPECT_TRUE(kiv_rare_set(c, &cli_rare_s::selem, nullptr)) << "clearing a member needs no record";
  EXPECT_EQ(rare_refusals_left(), 1) << "clearing a member tried to make the record";
  refuse_rare_makes(0);
  EXPECT_TRUE(kiv_rare_set(c, &cli_rare_s::idle_limit, 30));
  EXPECT_EQ(kiv_rare_of(c).idle_limit, 30);
  // Once made, setting another member makes nothing more and so cannot fail.
  refuse_rare_makes(1);
  EXPECT_TRUE(kiv_rare_set(c, &cli_rare_s::internal_requester_spri, 2));
  EXPECT_EQ(rare_refusals_left(), 1);
  refuse_rare_makes(0);
  close(c->fd);
  ASSERT_EQ(cli_del(c), 1);
}

// An idle keep-alive connection holds its slot record and nothing else of the handler's: the
// record stays small, and state that only a request in progress needs lives in records of its own.
static_assert(sizeof(cli_t) <= 440, "every idle connection holds a slot record: keep it small");
static_assert(sizeof(kiv_remote_sa_t) == 32, "a peer's number alone: its text is made when asked");

// A connection's texts share one record made with the first and freed with the last: each kind
// reads back its own text, a text stays where it is while the others come and go (a push user's
// id points into the context path), and a connection keeping none holds no record.
TEST_F(Tables, TextsShareARecordThatLastsAsLongAsAnyOfThem) {
  TcpPair a;
  cli_t *c = nullptr;
  ASSERT_NO_FATAL_FAILURE(one_client(img, a, &c));
  const struct {
    int kind;
    const char *text;
  } kept[] = {{KIV_TEXT_CONTEXT_PATH, "/chat/room"}, {KIV_TEXT_FOUND_URIPATH, "/srv/file"}, {KIV_TEXT_REMOTE_NAME, "up.example"}};
  for (const int first_dropped : {0, 1, 2}) {
    SCOPED_TRACE(first_dropped);
    for (const auto &k : kept) ASSERT_EQ(kiv_cli_keep_text(c, k.kind, k.text, 64), 1);
    const char *context = kiv_cli_text(c, KIV_TEXT_CONTEXT_PATH);
    for (const auto &k : kept) EXPECT_STREQ(kiv_cli_text(c, k.kind), k.text);
    kiv_cli_drop_text(c, kept[first_dropped].kind);
    EXPECT_EQ(kiv_cli_text(c, kept[first_dropped].kind), nullptr);
    ASSERT_NE(c->texts, nullptr) << "two texts are left";
    if (first_dropped != 0) {
      EXPECT_EQ(kiv_cli_text(c, KIV_TEXT_CONTEXT_PATH), context) << "a text never moves";
    }
    for (int i = 0; i < 3; i++) {
      if (i == first_dropped) continue;
      EXPECT_STREQ(kiv_cli_text(c, kept[i].kind), kept[i].text);
    }
    kiv_cli_drop_text(c, kept[first_dropped].kind);  // dropping what is gone changes nothing
    ASSERT_NE(c->texts, nullptr);
    for (int i = 0; i < 3; i++) kiv_cli_drop_text(c, kept[i].kind);
    EXPECT_EQ(c->texts, nullptr) << "the record goes with the last text";
  }
  EXPECT_STREQ(kiv_cli_context_path(c), "") << "no context path reads empty";
  // A text past its bound is cut there.
  ASSERT_EQ(kiv_cli_keep_text(c, KIV_TEXT_CONTEXT_PATH, "abcdef", 4), 1);
  EXPECT_STREQ(kiv_cli_context_path(c), "abc");
  kiv_cli_drop_texts(c);
  EXPECT_EQ(c->texts, nullptr);
}

// The peer keeps its number and, only when its text is not what the number reads (a host name,
// a text as its sender wrote it), that text apart: every address reads back as it was given.
TEST_F(Tables, PeerKeepsATextApartOnlyWhenItIsNotItsNumbers) {
  TcpPair a;
  cli_t *c = nullptr;
  ASSERT_NO_FATAL_FAILURE(one_client(img, a, &c));
  EXPECT_EQ(c->texts, nullptr) << "an accepted client keeps no text apart";
  EXPECT_STREQ(kiv_cli_remote(c).addrstr, "127.0.0.1");
  struct Row {
    const char *number;  // numeric address, or null for none (family 0)
    const char *text;    // the address's text as given
    bool kept;           // the text is kept apart
  };
  const Row rows[] = {
      {"192.0.2.7", "192.0.2.7", false},
      {"2001:db8::1", "2001:db8::1", false},
      {"2001:db8::1", "2001:DB8::1", true},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7", true},  // the number reads 192.0.2.7
      {"10.0.0.1", "backend.example", true},
      {nullptr, "", false},
      {nullptr, "api.internal", true},
      {"192.0.2.8", "", true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    ov_sockaddr_t sa{};
    if (row.number != nullptr) {
      ASSERT_EQ(ov_sockaddr_info_get_numeric(&sa, row.number, 0, 8443), 0);
    }
    std::snprintf(sa.addrstr, sizeof sa.addrstr, "%s", row.text);
    ASSERT_EQ(kiv_cli_set_remote(c, sa), 1);
    EXPECT_EQ(kiv_cli_text(c, KIV_TEXT_REMOTE_NAME) != nullptr, row.kept);
    const ov_sockaddr_t back = kiv_cli_remote(c);
    EXPECT_STREQ(back.addrstr, row.text);
    EXPECT_EQ(back.family, sa.family);
    EXPECT_EQ(back.port, sa.port);
    EXPECT_EQ(std::memcmp(&back.sa, &sa.sa, sizeof sa.sa), 0) << "the number changed";
  }
  // A name as long as an address text may be comes back whole.
  ov_sockaddr_t named{};
  std::memset(named.addrstr, 'h', sizeof named.addrstr - 1);
  ASSERT_EQ(kiv_cli_set_remote(c, named), 1);
  EXPECT_EQ(std::strlen(kiv_cli_remote(c).addrstr), sizeof named.addrstr - 1);
  // The slot keeps a port in 16 bits: the ends of the range come back, a port beyond them is
  // refused and leaves the peer as it was.
  const struct {
    int port;
    int result;
  } ports[] = {{0, 1}, {65535, 1}, {65536, -1}, {-1, -1}, {0x10050, -1}};
  ov_sockaddr_t kept{};
  ASSERT_EQ(ov_sockaddr_info_get_numeric(&kept, "192.0.2.9", 0, 8080), 0);
  for (const auto &p : ports) {
    SCOPED_TRACE(p.port);
    ASSERT_EQ(kiv_cli_set_remote(c, kept), 1);
    ov_sockaddr_t sa = kept;
    sa.port = p.port;
    EXPECT_EQ(kiv_cli_set_remote(c, sa), p.result);
    EXPECT_EQ(kiv_cli_remote(c).port, p.result == 1 ? p.port : 8080);
  }
  // The slot's release gives the text back (the leak check of the sanitizer build sees it).
  cli.zero(c);
  EXPECT_EQ(c->texts, nullptr) << "the texts record goes with its last text";
  EXPECT_STREQ(kiv_cli_remote(c).addrstr, "");
}

// The hand-off state: readers see nothing on a worker and make no record; the first writer makes
// one; it goes back to a bounded pool as soon as it reads as nothing handed off (every field is
// checked: a record that holds anything stays), and with the slot.
TEST_F(Tables, HandOffStateIsMadeOnFirstUseAndGivenBackWhenIdle) {
  TcpPair a;
  cli_t *c = nullptr;
  ASSERT_NO_FATAL_FAILURE(one_client(img, a, &c));
  EXPECT_EQ(kiv_aworker_of(c).status, 0);
  EXPECT_EQ(kiv_aworker_of(c).whtml.file_fd, -1) << "no file is open";
  kiv_aworker_set_status(c, 0);
  cli_aworker_reset_state(c, AWORKER_RESET_OUT);
  EXPECT_EQ(c->aworker, nullptr) << "a reader, a cleared status or a reset made a record";

  // One field at a time keeps the record; the field back at its idle value lets it go.
  static int fake;
  struct Row {
    const char *field;
    void (*set)(cli_aworker_s &w, bool on);
  } const rows[] = {
      {"status", [](cli_aworker_s &w, bool on) { w.status = on ? AWORKER_STATIC : 0; }},
      {"task", [](cli_aworker_s &w, bool on) { w.task = on ? reinterpret_cast<wtask_s *>(&fake) : nullptr; }},
      {"out.hp", [](cli_aworker_s &w, bool on) { w.out.hp = on ? reinterpret_cast<header_t *>(&fake) : nullptr; }},
      {"out.buf", [](cli_aworker_s &w, bool on) { w.out.buf = on ? reinterpret_cast<char *>(&fake) : nullptr; }},
      {"out.roffset", [](cli_aworker_s &w, bool on) { w.out.roffset = on; }},
      {"out.woffset", [](cli_aworker_s &w, bool on) { w.out.woffset = on; }},
      {"out.status", [](cli_aworker_s &w, bool on) { w.out.status = on ? INOUT_SUBMITTED : 0; }},
      {"out.len", [](cli_aworker_s &w, bool on) { w.out.len = on; }},
      {"out.ssl_errno", [](cli_aworker_s &w, bool on) { w.out.ssl_errno = on; }},
      {"out.socket_errno", [](cli_aworker_s &w, bool on) { w.out.socket_errno = on; }},
      {"whtml.request", [](cli_aworker_s &w, bool on) { w.whtml.request = on ? reinterpret_cast<header_t *>(&fake) : nullptr; }},
      {"whtml.response", [](cli_aworker_s &w, bool on) { w.whtml.response = on ? reinterpret_cast<header_t *>(&fake) : nullptr; }},
      {"whtml.total_write", [](cli_aworker_s &w, bool on) { w.whtml.total_write = on; }},
      {"whtml.file_fd", [](cli_aworker_s &w, bool on) { w.whtml.file_fd = on ? 0 : -1; }},
      {"whtml.read_unit", [](cli_aworker_s &w, bool on) { w.whtml.read_unit = on; }},
      {"whtml.fread_size", [](cli_aworker_s &w, bool on) { w.whtml.fread_size = on; }},
      {"whtml.use_sendfile", [](cli_aworker_s &w, bool on) { w.whtml.use_sendfile = on; }},
      {"whtml.hdrlen", [](cli_aworker_s &w, bool on) { w.whtml.hdrlen = on; }},
      {"whtml.rem_fsize", [](cli_aworker_s &w, bool on) { w.whtml.rem_fsize = on; }},
      {"whtml.large_file", [](cli_aworker_s &w, bool on) { w.whtml.large_file = on; }},
      {"whtml.cache", [](cli_aworker_s &w, bool on) { w.whtml.cache = on; }},
      {"whtml.cache_hp", [](cli_aworker_s &w, bool on) { w.whtml.cache_hp = on ? reinterpret_cast<header_t *>(&fake) : nullptr; }},
      {"whtml.ctx", [](cli_aworker_s &w, bool on) { w.whtml.ctx = on ? &fake : nullptr; }},
  };
  for (const Row &row : rows) {
    cli_aworker_s &w = kiv_aworker(c);
    EXPECT_EQ(&kiv_aworker(c), &w) << "a record is made once and then reused";
    EXPECT_EQ(w.whtml.file_fd, -1) << row.field << ": a new record has no file open";
    row.set(w, true);
    kiv_aworker_release_idle(c);
    EXPECT_EQ(c->aworker, &w) << row.field << " set: the record was given back while it holds state";
    row.set(w, false);
    const int pooled = kiv_aworker_pooled();
    kiv_aworker_release_idle(c);
    EXPECT_EQ(c->aworker, nullptr) << row.field << " cleared: the record was kept";
    EXPECT_EQ(kiv_aworker_pooled(), pooled + 1) << row.field << ": the record went back to the pool";
  }

  // The end of a request gives the record back: its file is closed, its buffer freed.
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  kiv_aworker_set_status(c, AWORKER_STATIC);
  kiv_aworker(c).whtml.file_fd = fd;
  kiv_aworker(c).whtml.rem_fsize = 100;
  kiv_aworker(c).out.roffset = 12;
  kiv_aworker_release_idle(c);
  ASSERT_NE(c->aworker, nullptr);
  cli_aworker_reset_state(c, AWORKER_RESET_OUT);
  EXPECT_EQ(c->aworker, nullptr) << "the request's end keeps the hand-off record";
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the reply's file stays open";
  EXPECT_EQ(kiv_aworker_of(c).whtml.file_fd, -1);

  // The pool is bounded: records past its bound are freed.
  std::vector<std::unique_ptr<cli_t>> many;
  for (int k = 0; k < 80; k++) {
    many.push_back(std::make_unique<cli_t>());
    kiv_aworker_set_status(many.back().get(), AWORKER_STATIC);
  }
  const int before = kiv_aworker_pooled();
  for (auto &x : many) {
    kiv_aworker_set_status(x.get(), 0);
    kiv_aworker_release_idle(x.get());
    EXPECT_EQ(x->aworker, nullptr);
  }
  EXPECT_GT(kiv_aworker_pooled(), before);
  EXPECT_EQ(kiv_aworker_pooled(), 64) << "the pool keeps its bound";

  // A record still held when the slot goes is freed with it.
  kiv_aworker_set_status(c, AWORKER_COMPRESS);
  ASSERT_NE(c->aworker, nullptr);
  close(c->fd);
  ASSERT_EQ(cli_del(c), 1);
  EXPECT_EQ(c->aworker, nullptr) << "the slot's release keeps the hand-off record";
  EXPECT_EQ(kiv_aworker_of(c).status, 0) << "a released slot has nothing on a worker";
}

// The reply queue: a connection with nothing queued holds none; the first message makes it, and
// it goes once its last message is taken, or with the slot.
TEST_F(Tables, ReplyQueueIsMadeByTheFirstMessageAndGoesWhenItEmpties) {
  TcpPair a;
  cli_t *c = nullptr;
  ASSERT_NO_FATAL_FAILURE(one_client(img, a, &c));
  EXPECT_EQ(kiv_cli_wq_of(c).head, nullptr);
  EXPECT_EQ(kiv_cli_wq_of(c).count, 0);
  kiv_cli_wq_release_empty(c);
  EXPECT_EQ(c->wq, nullptr) << "a reader made a queue";
  header_t *msgs[2];
  for (header_t *&hp : msgs) {
    hp = static_cast<header_t *>(OVMEM_ALLOC(sizeof(header_t), "test", OVMEM_HEADER));
    ASSERT_NE(hp, nullptr);
    memset(hp, 0, sizeof(*hp));
    ovmsg_queue_t *q = kiv_cli_wq_take(c);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(ovmsg_queue_push(q, hp), 1);
  }
  ovmsg_queue_t *q = c->wq;
  EXPECT_EQ(kiv_cli_wq_of(c).count, 2);
  kiv_cli_wq_release_empty(c);
  EXPECT_EQ(c->wq, q) << "a queue holding messages was given back";
  EXPECT_EQ(ovmsg_queue_pop(c->wq), msgs[0]);
  kiv_cli_wq_release_empty(c);
  EXPECT_EQ(c->wq, q) << "a queue holding a message was given back";
  EXPECT_EQ(ovmsg_queue_pop(c->wq), msgs[1]);
  kiv_cli_wq_release_empty(c);
  EXPECT_EQ(c->wq, nullptr) << "an empty queue stays";
  for (header_t *hp : msgs) OVMEM_FREE(hp);
  // An empty queue still held when the slot goes is freed with it.
  ASSERT_NE(kiv_cli_wq_take(c), nullptr);
  close(c->fd);
  ASSERT_EQ(cli_del(c), 1);
  EXPECT_EQ(c->wq, nullptr) << "the slot's release keeps the queue";
}

// Connections that arrived on one local address share one copy of it; a changed port is another
// address; past the bound a connection keeps a copy of its own, freed with its slot.
TEST_F(Tables, LocalAddressesAreSharedUpToABound) {
  img.node->maxuser = 4;
  img.node->kiv = 1;
  ASSERT_EQ(init_cli(4), 1);
  TcpPair a, b;
  const int i = cli_add_for_cli(1, a.give(), 147, ST_READY, nullptr);
  const int j = cli_add_for_cli(1, b.give(), 147, ST_READY, nullptr);
  ASSERT_GE(i, 0);
  ASSERT_GE(j, 0);
  cli_t *c = &cli[i], *d = &cli[j];
  EXPECT_EQ(c->local_sa->family, AF_INET) << "the socket's local address is read";
  EXPECT_GT(c->local_sa->port, 0);
  ov_sockaddr_t listen{};
  ASSERT_EQ(ov_sockaddr_info_get_numeric(&listen, "127.0.0.1", 0, 8080), 0);
  kiv_cli_set_local(c, listen);
  const int shared = kiv_local_addr_count();
  kiv_cli_set_local(d, listen);
  EXPECT_EQ(c->local_sa, d->local_sa) << "one local address, one shared copy";
  EXPECT_EQ(kiv_local_addr_count(), shared);
  kiv_cli_set_local_port(c, 8443);
  EXPECT_EQ(c->local_sa->port, 8443) << "the listener's port replaces the socket's";
  EXPECT_STREQ(c->local_sa->addrstr, listen.addrstr);
  EXPECT_EQ(d->local_sa->port, 8080) << "a port set on one connection leaves the others";
  kiv_cli_set_local_port(d, 8443);
  EXPECT_EQ(c->local_sa, d->local_sa);
  EXPECT_EQ(kiv_local_addr_count(), shared + 1);
  // Distinct addresses until the table is full, then a copy of the connection's own.
  ov_sockaddr_t other = *c->local_sa;
  for (int p = 1; kiv_local_addr_count() < 256; p++) {
    other.port = 20000 + p;
    kiv_cli_set_local(d, other);
    ASSERT_EQ(d->local_sa->port, other.port);
  }
  other.port = 19999;
  kiv_cli_set_local(d, other);
  EXPECT_EQ(kiv_local_addr_count(), 256) << "the shared table is bounded";
  EXPECT_EQ(d->local_sa->port, 19999) << "a connection past the bound still has its address";
  const ov_sockaddr_t *own = d->local_sa;
  kiv_cli_set_local(c, *d->local_sa);
  EXPECT_NE(c->local_sa, own) << "a copy of a connection's own is not shared";
  EXPECT_EQ(c->local_sa->port, 19999);
  // Every passed connection is given its listener's port: when it has that port already, its
  // record stays, and one past the table's bound is not copied again per connection.
  const ov_sockaddr_t *before = c->local_sa;
  kiv_cli_set_local_port(c, 19999);
  EXPECT_EQ(c->local_sa, before) << "the same port keeps the connection's own record";
  // An outbound connection's address is its own even when the table holds the same one.
  kiv_cli_set_local(c, listen, true);
  kiv_cli_set_local(d, listen);
  EXPECT_NE(c->local_sa, d->local_sa) << "an outbound connection's address is its own";
  EXPECT_EQ(c->local_sa->port, 8080);
  EXPECT_EQ(d->local_sa->port, 8080);
  close(c->fd);
  ASSERT_EQ(cli_del(c), 1);
  EXPECT_EQ(c->local_sa, &kiv_no_local_sa) << "a released slot has no local address";
  EXPECT_EQ(c->local_sa->port, 0);
  close(d->fd);
  ASSERT_EQ(cli_del(d), 1);  // the leak checker sees the own copies freed
  cli_t fresh{};
  EXPECT_EQ(fresh.local_sa->family, 0) << "a record never used reads an empty local address";
}

TEST(ClientText, KeptTextIsCutAtItsBound) {
  const std::string fits(KIV_FOUND_PATH_SIZE - 1, 'a');
  const struct {
    const char *what;
    std::string text;
    std::string kept;
  } rows[] = {
      {"short", "/docs/a.html", "/docs/a.html"},
      {"empty", "", ""},
      {"exactly the bound", fits, fits},
      {"one byte over", fits + "b", fits},
      {"far over", fits + std::string(5000, 'c'), fits},
  };
  cli_t c{};
  for (const auto &r : rows) {
    ASSERT_EQ(kiv_cli_keep_text(&c, KIV_TEXT_FOUND_URIPATH, r.text.c_str(), KIV_FOUND_PATH_SIZE), 1) << r.what;
    const char *slot = kiv_cli_text(&c, KIV_TEXT_FOUND_URIPATH);
    ASSERT_NE(slot, nullptr) << r.what;
    EXPECT_EQ(std::string(slot), r.kept) << r.what;  // each call replaces (and frees) the last
  }
  kiv_cli_drop_text(&c, KIV_TEXT_FOUND_URIPATH);
  EXPECT_EQ(kiv_cli_text(&c, KIV_TEXT_FOUND_URIPATH), nullptr);
  EXPECT_EQ(c.texts, nullptr);
  kiv_cli_drop_text(&c, KIV_TEXT_FOUND_URIPATH);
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

// Core holds the server-process links but spr/ serves them, through core's hook table: a link's
// read event goes to that area's reader and kiv_spr_close to its close, whose answer it gives
// back. Doubles stand in for the area: a reader that closes the link it is handed and a close
// that releases the slot through core's spr_del, so that no descriptor is kept.
TEST_F(Tables, ALinksReadAndCloseGoToTheServerProcessArea) {
  img.node->maxsprs = 2;
  img.publish();
  ASSERT_EQ(init_spr(), 1);
  const kiv_core_hooks_t saved = kiv_core_hooks;
  static std::vector<std::string> heard;
  heard.clear();
  kiv_core_hooks.spr_read = [](ovev *, void *arg) {
    heard.push_back("read");
    kiv_spr_close(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
  };
  kiv_core_hooks.spr_close = [](int i) {
    heard.push_back("close");
    const int fd = spr[i].fd;
    if (fd < 0) return kiv_spr_close_result::already_closed;
    spr_del(i);
    close(fd);
    return kiv_spr_close_result::released;
  };
  kiv_core_hooks.spr_tls_close = [](spr_t *) { heard.push_back("tls close"); };
  ovtest::SocketPair p;
  const int s = spr_add(p.a, nullptr);
  ASSERT_GE(s, 0);
  p.a = -1;
  const int fd = spr[s].fd;
  ASSERT_EQ(write(p.b, "x", 1), 1);
  kiv_spr_read_event(spr[s].ev, reinterpret_cast<void *>(static_cast<intptr_t>(s)));
  EXPECT_EQ(spr[s].fd, -1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor is closed";
  EXPECT_EQ(kiv_spr_close(s), kiv_spr_close_result::already_closed);
  kiv_core_hooks = saved;
  EXPECT_EQ(heard, (std::vector<std::string>{"read", "close", "tls close", "close"}))
      << "the read, the close and the link's TLS session each reach the area once";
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

// A connection's message members own what they hold: a new message releases the one it
// replaces, the one held given again stays, null releases the last, and a shared message is kept
// for its other holders. A message kept by nobody shows as a leak under the sanitizer, a second
// release or a use after it as a heap error.
TEST_F(Tables, MessageMembersOfAConnectionReleaseWhatTheyReplace) {
  struct Member {
    const char *name;
    void (*set)(cli_t *, header_t *);
    header_t *cli_t::*field;
    bool keeps_shared;  // a reply may be a shared answer; a request is the connection's own
  };
  const Member members[] = {
      {"whp",       kiv_cli_set_reply,                                           &cli_t::whp,       true},
      {"saved_ohp", kiv_keep_reply,                                              &cli_t::saved_ohp, true},
      {"rhp",       [](cli_t *c, header_t *hp) { kivc_set_request(c, hp); },  &cli_t::rhp,       false},
      {"saved_rhp", [](cli_t *c, header_t *hp) { kivc_keep_request(c, hp); }, &cli_t::saved_rhp, false},
  };
  const auto message = [] {
    auto *hp = static_cast<header_t *>(OVMEM_ALLOC(sizeof(header_t), "test", OVMEM_HEADER));
    memset(hp, 0, sizeof(*hp));
    hp->msgtype = 1301;
    return hp;
  };
  for (const Member &m : members) {
    auto c = std::make_unique<cli_t>();
    header_t *first = message();
    header_t *second = message();
    m.set(c.get(), first);
    EXPECT_EQ(c.get()->*m.field, first) << m.name;
    m.set(c.get(), second);  // first is released
    EXPECT_EQ(c.get()->*m.field, second) << m.name;
    m.set(c.get(), second);
    second->etc = 7;  // still the member's: writing it is no use after a release
    EXPECT_EQ(c.get()->*m.field, second) << m.name << " given the message it holds keeps it";
    m.set(c.get(), nullptr);
    EXPECT_EQ(c.get()->*m.field, nullptr) << m.name;
    m.set(c.get(), nullptr);  // nothing held: nothing released
    if (!m.keeps_shared) continue;
    header_t *shared = message();
    shared->svci.flags = HP_FLAG_SHARED;
    shared->etc = 2;
    m.set(c.get(), shared);
    m.set(c.get(), nullptr);
    EXPECT_EQ(shared->etc, 1) << m.name << " lets go of its hold on a shared message alone";
    free_hp(shared);
  }
}

TEST_F(Tables, ErrorTextIsReleasedOnceAndReadsNullAfterwards) {
  auto c = std::make_unique<cli_t>();
  kivc_set_errmsg(c.get(), nullptr);  // none: nothing to free
  c->errmsg = _make_errmsg("[ERR-00131] %s", "a text");
  ASSERT_NE(c->errmsg, nullptr);
  kivc_set_errmsg(c.get(), nullptr);
  EXPECT_EQ(c->errmsg, nullptr);
  kivc_set_errmsg(c.get(), nullptr);  // a second release frees nothing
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

// A link slot is cleared when it closes: a message it still holds (a partial read, a reply not
// yet written, one queued behind it) goes with it, open or not, instead of being lost to the
// clearing (the leak check sees one lost).
TEST_F(Links, ClosingALinkSlotReleasesTheMessagesItHolds) {
  for (const bool open : {true, false}) {
    ovtest::SocketPair peer;
    if (open) {
      ASSERT_EQ(tproc_add(peer.a, TPROC_KIV, 6, nullptr), 1);
      peer.a = -1;
    }
    tproc_t &t = tproc[6];
    t.rhp = static_cast<header_t *>(OVMEM_ALLOC(sizeof(header_t), "test", OVMEM_HEADER));
    t.whp = static_cast<header_t *>(OVMEM_ALLOC(sizeof(header_t), "test", OVMEM_HEADER));
    memset(t.whp, 0, sizeof(header_t));
    t.whp->msgtype = 1301;
    auto *queued = static_cast<header_t *>(OVMEM_ALLOC(sizeof(header_t), "test", OVMEM_HEADER));
    memset(queued, 0, sizeof(header_t));
    queued->msgtype = 1301;
    ASSERT_EQ(ovmsg_queue_push(&t.q, queued), 1);
    ASSERT_EQ(tproc_close(6), 1);
    EXPECT_EQ(t.rhp, nullptr) << (open ? "open" : "closed") << " slot";
    EXPECT_EQ(t.whp, nullptr) << (open ? "open" : "closed") << " slot";
    EXPECT_EQ(t.q.count, 0) << (open ? "open" : "closed") << " slot";
    EXPECT_EQ(t.fd, -1);
  }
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
