// Sizes and layout of shared-memory segments 2 to 4, computed from the counts of segment 1.
#include "ovshm.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "ovconfig.h"

namespace {

ov_shm_counts_t zero_counts() {
  ov_shm_counts_t c;
  std::memset(&c, 0, sizeof c);
  return c;
}

// One handler, no servers, the 64 default service slots, 1,000 users, one KIV_THREAD with 8
// worker, 2 sendfile and 1 acceptor threads, one node, one VHOST, nothing else.
ov_shm_counts_t single_handler_node() {
  ov_shm_counts_t c = zero_counts();
  c.node_count = 1;
  c.kiv = 1;
  c.vhost_count = 1;
  c.svc_alloc_count = 64;
  c.maxuser = 1000;
  c.kiv_thread_count = 1;
  c.worker_threads = 8;
  c.sendfile_threads = 2;
  c.acceptor_threads = 1;
  return c;
}

// Two handlers on a two-node domain with a bit of everything; sizes worked out by hand below.
ov_shm_counts_t busy_node() {
  ov_shm_counts_t c = zero_counts();
  c.node_count = 2;
  c.kiv = 2;
  c.vhost_count = 3;
  c.svr_count = 4;
  c.zsv_count = 1;
  c.svc_alloc_count = 128;
  c.maxuser = 2001;  // 1,000 client rows per handler: the division drops the remainder
  c.reverse_proxy_group_count = 1;
  c.reverse_proxy_count = 2;
  c.tcpgw_count = 1;
  c.kiv_thread_count = 2;
  c.worker_threads = 4;
  c.sendfile_threads = 1;
  c.acceptor_threads = 1;
  c.log_count = 3;
  c.maxsprs = 5;
  c.totalcpc = 1;
  c.ring_kiv = 100;
  c.ring_pyl = 10;
  c.ring_mox = 0;
  c.ring_svr = 300;
  return c;
}

TEST(OvshmLayout, SegmentSizesFromTheCountsOfSegmentOne) {
  struct Row {
    const char *name;
    ov_shm_counts_t counts;
    int32_t size2, size3, size4;
  };
  ov_shm_counts_t no_handler = single_handler_node();
  no_handler.kiv = 0;
  ov_shm_counts_t rings_only_pyl = single_handler_node();
  rings_only_pyl.ring_pyl = 10000;
  const Row rows[] = {
      // 16 + 16 + 552 x 5 + (48 x 64 + 368 x 1000 + 72 x 12); no server rows, no logs: segment 3
      // ends after the one handler's counters and the node's nonce table (56 + 88 x 1024); no
      // ring: 2 bytes.
      {"single handler", single_handler_node(), 374728, 160 + 90168, 2},
      // 16x2 + 8x4 + 552x6 + 2 x (40x4 + 424 + 48x128 + 368x1000 + 32 + 200x2 + 3200 + 72x2x7);
      // 17,280 x 2 x 6 + 160 x 2 + 552 x 3 + 90,168; 2 + 256 x (2 x 100 + 10 + 0 + 300).
      {"busy node", busy_node(), 762112, 209336 + 90168, 130562},
      // No handler: only the fixed rows, and no division by the handler count (and no nonce table).
      {"no handler", no_handler, 16 + 16 + 552 * 4, 0, 2},
      {"listener ring", rings_only_pyl, 374728, 160 + 90168, 2 + 256 * 10000},
  };
  for (const Row &r : rows) {
    ov_shm_layout_t l;
    ASSERT_EQ(_ovshm_layout(&r.counts, &l), 1) << r.name;
    EXPECT_EQ(l.size2, r.size2) << r.name << ": segment 2";
    EXPECT_EQ(l.size3, r.size3) << r.name << ": segment 3";
    EXPECT_EQ(l.size4, r.size4) << r.name << ": segment 4";
  }
}

TEST(OvshmLayout, ArraysFollowEachOtherInSegmentOrder) {
  const ov_shm_counts_t c = busy_node();
  ov_shm_layout_t l;
  ASSERT_EQ(_ovshm_layout(&c, &l), 1);
  struct Row {
    const char *name;
    int64_t at, expect;
  };
  const Row rows[] = {
      {"node", l.node, 0},
      {"clilisten", l.clilisten, 32},
      {"tproc", l.tproc, 64},
      {"svr", l.svr, 3376},            // 64 + 552 x 6
      {"zsv", l.zsv, 3696},            // + 40 x 2 x 4
      {"svc", l.svc, 4544},            // + 424 x 2
      {"cli", l.cli, 16832},           // + 48 x 2 x 128
      {"rpg", l.rpg, 752832},          // + 368 x 2 x 1000
      {"rproxy", l.rproxy, 752896},    // + 32 x 2
      {"tcpgw", l.tcpgw, 753696},      // + 200 x 2 x 2
      {"kivthread", l.kivthread, 760096},  // + 3200 x 2
      {"spr", l.spr, 0},
      {"kiv", l.kiv, 207360},          // 17,280 x 2 x 6
      {"logfile", l.logfile, 207680},  // + 160 x 2
      {"tproc_log", l.tproc_log, 0},
      {"KIV rings", l.ring_index_kiv, 0},
      {"PYL rings", l.ring_index_pyl, 51200},  // 2 handlers x 100 lines x 256
      {"MOX rings", l.ring_index_mox, 53760},  // + 10 x 256
      {"svr_log", l.svr_log, 53761},           // one byte after the system rings
  };
  for (const Row &r : rows) EXPECT_EQ(r.at, r.expect) << r.name;
  EXPECT_EQ(l.cli_per_kiv, 1000);
  EXPECT_EQ(l.kivthread_per_kiv, 14);
  EXPECT_EQ(l.spr_per_kiv, 6);
  EXPECT_EQ(l.kivthread + 2 * 14 * (int64_t)sizeof(kivthread_stat_t), l.size2) << "segment 2 ends with the thread rows";
}

TEST(OvshmLayout, RefusesNegativeCountsAndSegmentsBeyondThirtyTwoBits) {
  struct Row {
    const char *name;
    void (*edit)(ov_shm_counts_t &);
  };
  const Row rows[] = {
      {"negative handler count", [](ov_shm_counts_t &c) { c.kiv = -1; }},
      {"negative log count", [](ov_shm_counts_t &c) { c.log_count = -3; }},
      {"negative server ring lines", [](ov_shm_counts_t &c) { c.ring_svr = -1; }},
      {"server rows past 2 GiB", [](ov_shm_counts_t &c) { c.kiv = 100; c.maxsprs = 2000; }},
      {"client rows past 2 GiB", [](ov_shm_counts_t &c) { c.maxuser = INT_MAX; }},
      {"thread rows overflowing", [](ov_shm_counts_t &c) {
         c.kiv = INT_MAX; c.kiv_thread_count = INT_MAX; c.worker_threads = INT_MAX; }},
      {"server rings past 2 GiB", [](ov_shm_counts_t &c) { c.ring_svr = INT64_MAX / 2; }},
  };
  for (const Row &r : rows) {
    ov_shm_counts_t c = single_handler_node();
    r.edit(c);
    ov_shm_layout_t l;
    std::memset(&l, 0x5a, sizeof l);
    ov_shm_layout_t untouched = l;
    EXPECT_EQ(_ovshm_layout(&c, &l), -1) << r.name;
    EXPECT_EQ(std::memcmp(&l, &untouched, sizeof l), 0) << r.name << ": a refused layout must not be half written";
  }
}

TEST(OvshmLayout, RingLinesCountOnlyLoggersKeepingARing) {
  loglevel_info row;
  std::memset(&row, 0, sizeof row);
  row.inmemory_count = 10000;
  EXPECT_EQ(ovshm_ring_lines(&row), 0) << "no ring without inmemory";
  row.inmemory = 1;
  EXPECT_EQ(ovshm_ring_lines(&row), 10000);
  row.inmemory_count = -5;
  EXPECT_EQ(ovshm_ring_lines(&row), 0) << "a negative count must not shrink the segment";
  EXPECT_EQ(ovshm_ring_lines(nullptr), 0);
}

// A segment-1 view built by hand: the counts the layout reads, nothing else.
struct FakeImage {
  std::unique_ptr<system_info_t> sys = std::make_unique<system_info_t>();
  std::unique_ptr<node_info_t> node = std::make_unique<node_info_t>();
  std::vector<kiv_thread_info_t> threads = std::vector<kiv_thread_info_t>(2);
  std::vector<loglevel_info> loggers = std::vector<loglevel_info>(OVLOGGER_COUNT);
  std::vector<svr_info_t> servers = std::vector<svr_info_t>(3);
  shm_config_t view{};
  FakeImage() {
    std::memset(sys.get(), 0, sizeof *sys);
    std::memset(node.get(), 0, sizeof *node);
    std::memset(threads.data(), 0, threads.size() * sizeof threads[0]);
    std::memset(loggers.data(), 0, loggers.size() * sizeof loggers[0]);
    std::memset(servers.data(), 0, servers.size() * sizeof servers[0]);
    view.sysinfo = sys.get();
    view.node = node.get();
    view.kiv_thread = threads.data();
    view.loglevel = loggers.data();
    view.svr = servers.data();
  }
};

TEST(OvshmLayout, CountsComeFromTheImageHeaderTheNodeRecordAndTheFirstThreadRow) {
  FakeImage img;
  img.sys->node_count = 2;
  img.sys->svc_alloc_count = 128;
  img.sys->reverse_proxy_group_count = 1;
  img.sys->reverse_proxy_count = 2;
  img.sys->tcpgw_count = 1;
  img.sys->kiv_thread_count = 2;
  img.sys->log_count = 3;
  img.sys->vhost_count = 99;  // the node record's count is the one that sizes the rows
  img.sys->svr_count = 99;
  img.node->kiv = 2;
  img.node->vhost_count = 3;
  img.node->svr_count = 3;
  img.node->zsv_count = 1;
  img.node->maxuser = 2001;
  img.node->maxsprs = 5;
  img.node->totalcpc = 1;
  img.threads[0].worker_threads = 4;
  img.threads[0].sendfile_threads = 1;
  img.threads[0].acceptor_threads = 1;
  img.threads[1].worker_threads = 50;  // only row 0 counts
  img.loggers[OVLOGGER_KIV].inmemory = 1;
  img.loggers[OVLOGGER_KIV].inmemory_count = 100;
  img.loggers[OVLOGGER_PYL].inmemory = 1;
  img.loggers[OVLOGGER_PYL].inmemory_count = 10;
  img.loggers[OVLOGGER_MOX].inmemory_count = 10000;  // no ring: inmemory not set
  img.loggers[OVLOGGER_CRAVEL].inmemory = 1;
  img.loggers[OVLOGGER_CRAVEL].inmemory_count = 50;
  img.loggers[OVLOGGER_TEFA].inmemory = 1;
  img.loggers[OVLOGGER_TEFA].inmemory_count = 70;
  img.servers[0].svrtype = 2;  // CGI: the CRAVEL logger
  img.servers[0].maxproc = 4;
  img.servers[1].svrtype = 1;  // HTML: served by the handler itself, no logger of its own
  img.servers[1].maxproc = 9;
  img.servers[2].svrtype = 8;  // PHP: the TEFA logger
  img.servers[2].maxproc = 2;

  ov_shm_counts_t c;
  ASSERT_EQ(_ovshm_counts_from_config(&img.view, &c), 1);
  EXPECT_EQ(c.node_count, 2);
  EXPECT_EQ(c.kiv, 2);
  EXPECT_EQ(c.vhost_count, 3);
  EXPECT_EQ(c.svr_count, 3);
  EXPECT_EQ(c.zsv_count, 1);
  EXPECT_EQ(c.svc_alloc_count, 128);
  EXPECT_EQ(c.maxuser, 2001);
  EXPECT_EQ(c.reverse_proxy_group_count, 1);
  EXPECT_EQ(c.reverse_proxy_count, 2);
  EXPECT_EQ(c.tcpgw_count, 1);
  EXPECT_EQ(c.kiv_thread_count, 2);
  EXPECT_EQ(c.worker_threads, 4);
  EXPECT_EQ(c.sendfile_threads, 1);
  EXPECT_EQ(c.acceptor_threads, 1);
  EXPECT_EQ(c.log_count, 3);
  EXPECT_EQ(c.maxsprs, 5);
  EXPECT_EQ(c.totalcpc, 1);
  EXPECT_EQ(c.ring_kiv, 100);
  EXPECT_EQ(c.ring_pyl, 10);
  EXPECT_EQ(c.ring_mox, 0);
  EXPECT_EQ(c.ring_svr, 4 * 50 + 2 * 70) << "server rings: maxproc times the ring of the server type's logger";

  ov_shm_layout_t l;
  ASSERT_EQ(_ovshm_layout(&c, &l), 1);
  EXPECT_EQ(l.size3, 209336 + 90168) << "with the nonce table";
  EXPECT_EQ(l.size4, 2 + 256 * (2 * 100 + 10 + 340));
}

TEST(OvshmLayout, NoThreadSectionMeansNoThreadRows) {
  FakeImage img;
  img.sys->node_count = 1;
  img.sys->svc_alloc_count = 64;
  img.node->kiv = 1;
  img.node->maxuser = 1000;
  img.threads[0].worker_threads = 8;  // present in memory but not counted: kiv_thread_count 0
  img.view.kiv_thread = nullptr;
  ov_shm_counts_t c;
  ASSERT_EQ(_ovshm_counts_from_config(&img.view, &c), 1);
  EXPECT_EQ(c.worker_threads, 0);
  ov_shm_layout_t l;
  ASSERT_EQ(_ovshm_layout(&c, &l), 1);
  EXPECT_EQ(l.size2, 16 + 8 + 552 * 5 + 48 * 64 + 368 * 1000);
}

TEST(OvshmLayout, CountsNeedTheImageHeaderAndTheNodeRecord) {
  FakeImage img;
  ov_shm_counts_t c;
  img.view.node = nullptr;
  EXPECT_EQ(_ovshm_counts_from_config(&img.view, &c), -1);
  EXPECT_EQ(_ovshm_counts_from_config(nullptr, &c), -1);
}

}  // namespace
