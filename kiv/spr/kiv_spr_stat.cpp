// Live counters of server processes, servers, services and engines in the statistics segment.
// Each handler writes only its own rows; the administration tools read and add them up.
#include <sys/time.h>

#include <cstring>

#include "kiv.h"
#include "ovshm.h"
#include "ovsvrtype.h"
#include "spr/kiv_spr.h"

namespace {

// Accounts for a request in shared-memory rows, from its wait in a service queue to its end on a
// server process. The queue pair keeps the current waiting count and adds up waiting time; the
// start and end pair does the same for running time. The start handler leaves the service index
// and start time in the process row, and the end handler reads them back, so start must come
// first. A row that can't be found is skipped, and the handlers still return 1.
svc_stat_t *svc_row(int svci) { return kiv_svc_row(svci); }
svr_stat_t *svr_row(int svri) {
  return _shms_svr != nullptr && svri >= 0 && _shmc.node != nullptr && svri < _shmc.node->svr_count ? &_shms_svr[svri] : nullptr;
}
zsv_stat_t *engine_row(const spr_t &p) {
  if (p.svrtype != SVRTYPE_ZSV || p.zsvno < 0 || _shms.zsv == nullptr || _shmc.node == nullptr) return nullptr;
  if (p.zsvno >= _shmc.node->zsv_count) return nullptr;
  // The table holds one block of zsv_count rows per handler: with zsv_count 4, my_kivi 2 and zsvno
  // 3 the row is 4 * 2 + 3 = 11.
  return &_shms.zsv[static_cast<size_t>(_shmc.node->zsv_count) * my_kivi + p.zsvno];
}

timeval now() {
  timeval t{};
  gettimeofday(&t, nullptr);
  return t;
}

}  // namespace

timeval kiv_elapsed(const timeval &from, const timeval &to) {
  timeval d{to.tv_sec - from.tv_sec, to.tv_usec - from.tv_usec};
  // Borrows a second when the microseconds go negative: 3.900000 to 5.200000 gives 2 s and -700000
  // us, which becomes 1 s and 300000 us.
  if (d.tv_usec < 0) {
    d.tv_sec -= 1;
    d.tv_usec += 1000000;
  }
  return d;
}

void kiv_time_add(timeval *total, const timeval &d) {
  total->tv_sec += d.tv_sec;
  total->tv_usec += d.tv_usec;
  // One carry is enough as long as both parts are below 1000000: 900000 + 300000 leaves 200000 and
  // adds a second.
  if (total->tv_usec > 999999) {
    total->tv_sec += 1;
    total->tv_usec -= 1000000;
  }
}

int update_svc_qstart(int svci, int s) {
  svc_stat_t *row = svc_row(svci);
  if (row == nullptr) return 1;
  // A request waiting for a pinged slot is counted as waiting, not as one more that had to.
  if (!(s >= 0 && s < spr_size && spr[s].status == OVST_CHECK_PING)) row->qcount++;
  row->cqcount++;
  return 1;
}

int update_svc_qend(const smsg_t *e) {
  svc_stat_t *row = svc_row(e->svci);
  if (row == nullptr) return 1;
  if (row->cqcount > 0) row->cqcount--;
  kiv_time_add(&row->qtime, kiv_elapsed(e->stime, now()));
  return 1;
}

int update_spr_start_stat(int s, int svci, int c, int sticky_engine) {
  spr_t &p = spr[s];
  if (svr_stat_t *sv = svr_row(p.svri)) sv->requests++;
  spr_stat_t *row = kiv_spr_row(s);
  if (row != nullptr) {
    row->requests++;
    row->status = OVST_RUNNING;
    row->client_status = OVST_RUNNING;
    row->flow_control = 0;
    row->svci = svci;
    row->clid = p.fclid;
    row->clid_ex = p.seqno;
    row->stime = now();
    if (c >= 0 && c < cli_size && !(p.zengineno != -1 && cli[c].zengineno == -1)) row->first_sched_count++;
    strncpy(row->request_url, p.url, sizeof row->request_url - 1);
    row->request_url[sizeof row->request_url - 1] = '\0';
  }
  p.last_time = _current_time;
  if (zsv_stat_t *z = engine_row(p)) {
    z->requests++;
    if (p.zsvno == sticky_engine) z->requestCountWithSticky++;
  }
  return 1;
}

int update_spr_end_stat(int s, int requester) {
  spr_stat_t *row = kiv_spr_row(s);
  if (requester < 0 || row == nullptr || row->svci < 0) return 1;
  spr_t &p = spr[s];
  if (svr_stat_t *sv = svr_row(p.svri)) sv->pcount++;
  const timeval elapsed = kiv_elapsed(row->stime, now());
  kiv_time_add(&row->ttime, elapsed);
  row->count++;
  if (row->status != OVST_BLOCKED) row->status = OVST_READY;
  // Kept before the reset below, because the client's own count depends on the state it had until
  // now.
  const int old_client_status = row->client_status;
  row->client_status = OVST_READY;
  row->flow_control = 0;
  if (svc_stat_t *sv = svc_row(row->svci)) {
    sv->count++;
    kiv_time_add(&sv->ttime, elapsed);
  }
  // Requester numbers from max_cindex on mean server processes: with max_cindex 1000, requester
  // 1003 is spr[3].
  if (requester >= max_cindex && requester < max_cindex + spr_size) {
    spr[requester - max_cindex].pcount++;
  } else if (requester < cli_size && (old_client_status == OVST_RUNNING || old_client_status == OVST_BLOCKED)) {
    cli[requester].pcount++;
    if (cli_stat_base != nullptr) cli_stat_base[requester].pcount++;
  }
  if (zsv_stat_t *z = engine_row(p)) {
    z->count++;
    kiv_time_add(&z->ttime, elapsed);
  }
  return 1;
}
