// Sizes and layout of shared-memory segments 2 to 4. The manager creates the segments with these
// sizes and every other process attaches them with the same ones, so both sides go through
// _ovshm_layout and nothing else computes them.
#include <climits>
#include <cstring>

#include "ovconfig.h"
#include "ovlog.h"
#include "ovmsg.h"
#include "ovshm.h"
#include "ovnonce_table.h"

namespace {

// Sums and products over the counts of segment 1. A configuration whose counts overflow is
// refused rather than wrapped into a small segment that the rows would then run past.
struct Acc {
  bool bad = false;
  int64_t mul(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) bad = true;
    return r;
  }
  int64_t add(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) bad = true;
    return r;
  }
};

bool counts_valid(const ov_shm_counts_t &c) {
  const int32_t values[] = {c.node_count,       c.kiv,           c.vhost_count,
                            c.svr_count,        c.zsv_count,     c.svc_alloc_count,
                            c.maxuser,          c.reverse_proxy_group_count,
                            c.reverse_proxy_count, c.tcpgw_count, c.kiv_thread_count,
                            c.worker_threads,   c.sendfile_threads, c.acceptor_threads,
                            c.log_count,        c.maxsprs,       c.totalcpc,
                            c.ring_kiv,         c.ring_pyl,      c.ring_mox};
  for (int32_t v : values)
    if (v < 0) return false;
  return c.ring_svr >= 0;
}

}  // namespace

int _ovshm_layout(const ov_shm_counts_t *counts, ov_shm_layout_t *layout) {
  if (!counts_valid(*counts)) {
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[COM-00232] Internal error. Negative count for the shared memory layout. ovshm.cpp:%d", __LINE__);
    return -1;
  }
  const ov_shm_counts_t &c = *counts;
  ov_shm_layout_t l;
  std::memset(&l, 0, sizeof l);
  Acc a;

  const int64_t J = c.kiv;
  // A node without handlers has no client rows; guard the division rather than trap.
  l.cli_per_kiv = J > 0 ? c.maxuser / c.kiv : 0;
  const int64_t threads_per_kind = a.add(a.add(a.add(c.worker_threads, c.sendfile_threads), c.acceptor_threads), 1);
  const int64_t kivthread_per_kiv = a.mul(c.kiv_thread_count, threads_per_kind);
  const int64_t spr_per_kiv = a.add(c.maxsprs, c.totalcpc);

  // Segment 2: each array directly after the previous one.
  int64_t pos = 0;
  auto place = [&](int64_t &at, int64_t rows, int64_t row_size) {
    at = pos;
    pos = a.add(pos, a.mul(rows, row_size));
  };
  place(l.node, c.node_count, sizeof(node_stat_t));
  place(l.clilisten, a.add(c.vhost_count, 1), sizeof(clilisten_stat_t));
  place(l.tproc, a.add(J, 4), sizeof(tproc_stat_t));
  place(l.svr, a.mul(J, c.svr_count), sizeof(svr_stat_t));
  place(l.zsv, a.mul(J, c.zsv_count), sizeof(zsv_stat_t));
  place(l.svc, a.mul(J, c.svc_alloc_count), sizeof(svc_stat_t));
  place(l.cli, a.mul(J, l.cli_per_kiv), sizeof(cli_stat_t));
  place(l.rpg, a.mul(J, c.reverse_proxy_group_count), sizeof(rpg_stat_t));
  place(l.rproxy, a.mul(J, c.reverse_proxy_count), sizeof(rproxy_stat_t));
  place(l.tcpgw, a.mul(J, c.tcpgw_count), sizeof(tcpgw_stat_t));
  place(l.kivthread, a.mul(J, kivthread_per_kiv), sizeof(kivthread_stat_t));
  const int64_t size2 = pos;

  // Segment 3.
  pos = 0;
  place(l.spr, a.mul(J, spr_per_kiv), sizeof(spr_stat_t));
  place(l.kiv, J, sizeof(kiv_stat_t));
  place(l.logfile, c.log_count, sizeof(logfile_stat));
  // Digest nonce counts, one table for all the node's handlers and script servers.
  place(l.nonce, J > 0 ? 1 : 0, sizeof(ov_nonce_table_t));
  const int64_t size3 = pos;

  // Segment 4: the system rings (KIV, PYL, MOX blocks in that order) after one spare byte,
  // then the server rings after one more; a ring's first line sits one byte into its block.
  l.ring_index_kiv = 0;
  l.ring_index_pyl = a.mul(a.mul(J, c.ring_kiv), OVSHM_RING_LINE);
  l.ring_index_mox = a.add(l.ring_index_pyl, a.mul(c.ring_pyl, OVSHM_RING_LINE));
  const int64_t system_part = a.add(l.ring_index_mox, a.mul(c.ring_mox, OVSHM_RING_LINE));
  l.tproc_log = 0;
  l.svr_log = a.add(system_part, 1);
  const int64_t size4 = a.add(a.add(l.svr_log, a.mul(c.ring_svr, OVSHM_RING_LINE)), 1);

  const int64_t sizes[3] = {size2, size3, size4};
  for (int seg = 0; seg < 3; ++seg) {
    if (a.bad || sizes[seg] > INT_MAX) {
      ovlog(_orvane_my_logger, OVLOG_WARN,
            "[COM-00232] Internal error. Shared memory segment too large. type=%d ovshm.cpp:%d", seg + 2,
            __LINE__);
      return -1;
    }
  }
  if (spr_per_kiv > INT_MAX || kivthread_per_kiv > INT_MAX) {
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[COM-00232] Internal error. Shared memory segment too large. type=%d ovshm.cpp:%d", 2, __LINE__);
    return -1;
  }
  l.size2 = (int32_t)size2;
  l.size3 = (int32_t)size3;
  l.size4 = (int32_t)size4;
  l.kivthread_per_kiv = (int32_t)kivthread_per_kiv;
  l.spr_per_kiv = (int32_t)spr_per_kiv;
  *layout = l;
  return 1;
}

int _ovshm_counts_from_config(const shm_config_t *shmc, ov_shm_counts_t *counts) {
  if (shmc == nullptr || shmc->sysinfo == nullptr || shmc->node == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[COM-00232] Internal error. No configuration for the shared memory layout. ovshm.cpp:%d", __LINE__);
    return -1;
  }
  const system_info_t &sys = *shmc->sysinfo;
  const node_info_t &node = *shmc->node;
  ov_shm_counts_t c;
  std::memset(&c, 0, sizeof c);
  c.node_count = sys.node_count;
  c.kiv = node.kiv;
  c.vhost_count = node.vhost_count;
  c.svr_count = node.svr_count;
  c.zsv_count = node.zsv_count;
  c.svc_alloc_count = sys.svc_alloc_count;
  c.maxuser = node.maxuser;
  c.reverse_proxy_group_count = sys.reverse_proxy_group_count;
  c.reverse_proxy_count = sys.reverse_proxy_count;
  c.tcpgw_count = sys.tcpgw_count;
  c.kiv_thread_count = sys.kiv_thread_count;
  if (sys.kiv_thread_count > 0 && shmc->kiv_thread != nullptr) {
    c.worker_threads = shmc->kiv_thread[0].worker_threads;
    c.sendfile_threads = shmc->kiv_thread[0].sendfile_threads;
    c.acceptor_threads = shmc->kiv_thread[0].acceptor_threads;
  }
  c.log_count = sys.log_count;
  c.maxsprs = node.maxsprs;
  c.totalcpc = node.totalcpc;

  const loglevel_info *rows = shmc->loglevel;
  if (rows != nullptr) {
    c.ring_kiv = ovshm_ring_lines(&rows[OVLOGGER_KIV]);
    c.ring_pyl = ovshm_ring_lines(&rows[OVLOGGER_PYL]);
    c.ring_mox = ovshm_ring_lines(&rows[OVLOGGER_MOX]);
    int64_t svr_lines = 0;
    for (int32_t i = 0; i < node.svr_count && shmc->svr != nullptr; ++i) {
      const svr_info_t &svr = shmc->svr[i];
      int logger = ovlog_get_logger_from_type(TPROC_SVR, svr.svrtype);
      if (logger <= 0 || logger >= OVLOGGER_COUNT || svr.maxproc <= 0) continue;
      // Saturate: an absurd sum must make the layout fail, not wrap to a small ring area.
      int64_t lines = (int64_t)svr.maxproc * ovshm_ring_lines(&rows[logger]);
      if (__builtin_add_overflow(svr_lines, lines, &svr_lines)) svr_lines = INT64_MAX;
    }
    c.ring_svr = svr_lines;
  }
  *counts = c;
  return 1;
}
