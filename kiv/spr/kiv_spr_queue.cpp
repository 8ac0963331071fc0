// The request queue of each server: requests for which no process was free wait here. Nothing
// is sorted; the choice at dequeue time scans the short list once, by service priority most of
// the time and by arrival now and then, so that a low-priority request is never starved.
#include <sys/time.h>

#include <cstdio>

#include "core/kiv_core_timer.h"
#include "kiv.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovsvrtype.h"
#include "route/kiv_route.h"
#include "spr/kiv_spr.h"

namespace {

// Out of every kFairRound choices on a non-empty queue, the last one follows arrival order.
constexpr int kFairRound = 11;
// The handler's fairness counters: ordinary choices, and choices after a request-level ping.
int fair_count = 0;
int fair_count_rlping = 0;

constexpr int kEmptyPrio = 50;

bool is_client(int c) { return c >= 0 && c < cli_size; }
const svc_info_t *service(int svci) {
  return svci >= 0 && _shmc.svc != nullptr && _shmc.sysinfo != nullptr && svci < _shmc.sysinfo->svc_alloc_count
             ? &_shmc.svc[svci]
             : nullptr;
}
svr_stat_t *svr_row(int svri) { return _shms_svr != nullptr ? &_shms_svr[svri] : nullptr; }
bool slot_in_check_ping(int s) { return s >= 0 && s < spr_size && spr[s].status == OVST_CHECK_PING; }

void set_client_queued(int c, int svri) {
  cli_t &cl = cli[c];
  cl.status = OVST_QUEUED;
  cl.svri = svri;
  if (cli_stat_base != nullptr) cli_stat_base[c].status = OVST_QUEUED;
}

// Unlinks e (whose predecessor is prev, null for the head) and keeps the marks and counters in
// step. A mixed queue keeps fprio -1 until one entry is left.
void unlink(int svri, smsg_t *prev, smsg_t *e) {
  svr_t &v = svr[svri];
  if (prev == nullptr) v.head = e->next;
  else prev->next = e->next;
  if (v.tail == e) v.tail = prev;
  e->next = nullptr;
  if (v.head == nullptr) v.fprio = kEmptyPrio;
  if (v.qcount > 0) v.qcount--;
  if (svr_stat_t *row = svr_row(svri); row != nullptr && row->qcount > 0) row->qcount--;
  if (v.qcount == 1 && v.head != nullptr) v.fprio = v.head->prio;
  update_svc_qend(e);
}

bool eligible(const smsg_t &e, int s, int engine) {
  if (e.spri != -1 && e.spri != s) return false;
  return engine == -1 || e.zengineno == -1 || e.zengineno == engine;
}

// The entry slot s takes: the first eligible one, or in priority order the first of the
// highest priority. *prev_out gets its predecessor.
smsg_t *choose(int svri, int s, int engine, bool by_priority, smsg_t **prev_out) {
  smsg_t *best = nullptr, *best_prev = nullptr;
  for (smsg_t *prev = nullptr, *e = svr[svri].head; e != nullptr; prev = e, e = e->next) {
    if (!eligible(*e, s, engine)) continue;
    if (best == nullptr || (by_priority && e->prio > best->prio)) {
      best = e;
      best_prev = prev;
      if (!by_priority) break;
    }
  }
  *prev_out = best_prev;
  return best;
}

bool fair_turn_is_priority(int &counter) {
  if (++counter >= kFairRound) {
    counter = 0;
    return false;
  }
  return true;
}

smsg_t *dequeue_for_slot(int svri, int s, int &counter) {
  svr_t &v = svr[svri];
  const bool zsv = v.svrtype == SVRTYPE_ZSV;
  if (zsv && s >= 0 && s < spr_size && spr[s].websocket_conn == 1) return nullptr;
  if (v.head == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00230] Trying to dequeue server queue, but queue is already empty. ");
    return nullptr;
  }
  const int engine = zsv && s >= 0 && s < spr_size ? spr[s].zengineno : -1;
  const bool by_priority = fair_turn_is_priority(counter) && v.fprio == -1;
  smsg_t *prev = nullptr;
  smsg_t *e = choose(svri, s, engine, by_priority, &prev);
  if (e == nullptr) return nullptr;
  if (zsv && _shmc.svr[svri].request_level_ping > 0) {
    // The request stays queued, bound to s, until the engine answers the ping.
    const int seqno = e->hp != nullptr ? e->hp->seqno : 0;
    change_spri_svr_q(svri, e->cindex, seqno, s);
    request_level_ping_msg(s, e->cindex, seqno);
    return nullptr;
  }
  unlink(svri, prev, e);
  return e;
}

}  // namespace

void free_smsg(smsg_t *e) { OVMEM_FREE(e); }

int enqueue_svr_q_spri(int svri, header_t *hp, int c, int svci, int s) {
  auto *e = static_cast<smsg_t *>(OVMEM_ALLOC(sizeof(smsg_t), "svr queue", OVMEM_SERVER));
  if (e == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(sizeof(smsg_t)), OVLOG_POS);
    return -1;
  }
  *e = smsg_t{};
  e->hp = hp;
  e->svci = svci;
  gettimeofday(&e->stime, nullptr);
  const svc_info_t *svc = service(svci);
  e->prio = svc != nullptr ? svc->priority : 0;
  e->cindex = c;
  e->spri = s;
  e->zengineno = -1;
  if (is_client(c)) {
    e->zengineno = cli[c].zengineno;
    set_client_queued(c, svri);
  }
  svr_t &v = svr[svri];
  if (v.head == nullptr) {
    v.head = v.tail = e;
    v.fprio = e->prio;
  } else {
    v.tail->next = e;
    v.tail = e;
    if (e->prio != v.fprio) v.fprio = -1;
  }
  v.qcount++;
  svr_stat_t *row = svr_row(svri);
  if (row != nullptr) row->qcount++;
  // A request waiting for a pinged slot is not a sign that processes are short.
  if (!slot_in_check_ping(s)) {
    v.asqcount++;
    if (row != nullptr) row->asqcount++;
  }
  update_svc_qstart(svci, s);
  return 1;
}

smsg_t *dequeue_svr_q(int svri, int s) { return dequeue_for_slot(svri, s, fair_count); }

smsg_t *dequeue_svr_q_after_rlping(int svri, int s) {
  if (svr[svri].head == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00230] Trying to dequeue server queue, but queue is already empty. ");
    return nullptr;
  }
  for (smsg_t *prev = nullptr, *e = svr[svri].head; e != nullptr; prev = e, e = e->next) {
    if (e->spri != s) continue;
    unlink(svri, prev, e);
    return e;
  }
  return dequeue_for_slot(svri, s, fair_count_rlping);
}

smsg_t *dequeue_svr_iq(int svri, int c) {
  if (svr[svri].head == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG,
          "[KIV-00231] Trying to dequeue specific client's requests from the server queue, but queue is already empty. ");
    return nullptr;
  }
  for (smsg_t *prev = nullptr, *e = svr[svri].head; e != nullptr; prev = e, e = e->next) {
    if (e->cindex != c) continue;
    unlink(svri, prev, e);
    if (e->spri >= 0 && e->spri < spr_size) {
      spr[e->spri].request_level_ping_clii = -1;
      spr[e->spri].request_level_ping_seqno = 0;
    }
    return e;
  }
  return nullptr;
}

smsg_t *dequeue_svr_sq(int svri) {
  smsg_t *e = svr[svri].head;
  if (e == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00232] Trying to dequeue the server queue, but queue is already empty. ");
    return nullptr;
  }
  unlink(svri, nullptr, e);
  return e;
}

smsg_t *dequeue_svc_q(int svci) {
  const svc_info_t *svc = service(svci);
  if (svc == nullptr || svc->svri < 0 || _shmc.node == nullptr || svc->svri >= _shmc.node->svr_count) return nullptr;
  const int svri = svc->svri;
  if (svr[svri].head == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00234] Trying to dequeue the server queue (svc_q), but queue is already empty. ");
    return nullptr;
  }
  for (smsg_t *prev = nullptr, *e = svr[svri].head; e != nullptr; prev = e, e = e->next) {
    if (e->svci != svci) continue;
    unlink(svri, prev, e);
    return e;
  }
  return nullptr;
}

int change_spri_svr_q(int svri, int c, int seqno, int s) {
  if (svr[svri].head == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00470] Trying to change server queue, but queue is already empty. ");
    return -1;
  }
  for (smsg_t *e = svr[svri].head; e != nullptr; e = e->next) {
    if (e->cindex != c || e->hp == nullptr || e->hp->seqno != seqno) continue;
    e->spri = s;
    e->zengineno = -1;
    break;
  }
  return 1;
}

int reset_zengineno_svr_q(int svri, int engine) {
  if (engine == -1) return 0;
  int n = 0;
  for (smsg_t *e = svr[svri].head; e != nullptr; e = e->next) {
    if (e->zengineno != engine) continue;
    e->zengineno = -1;
    n++;
  }
  return n;
}

void kiv_svr_queue_reset_fairness() { fair_count = fair_count_rlping = 0; }

void spr_purge_entry(int svri, const char *name, smsg_t *e) {
  svr[svri].qpcount++;
  if (_shms_svr != nullptr) _shms_svr[svri].qpcount++;
  char text[128];
  snprintf(text, sizeof text, "[ERR-00134] ServerQ (%s) is purged: error sent.", name);
  kiv_answer_dequeued(e, 503, text);
}

void spr_unqueue_client(cli_t *c) {
  if (c->svri < 0 || c->svri >= _shmc.node->svr_count) return;
  smsg_t *e = dequeue_svr_iq(c->svri, c->no);
  if (e == nullptr) return;
  kivc_set_request(c, e->hp);
  free_smsg(e);
}

// ---- The queue sweep ----

namespace {

// The sweep looks at the queues at least this often, even when they were empty.
constexpr int QUEUE_SCAN_MAX = 35;
time_t kivq_expire_time = 0;

bool queue_head_time(int svri, timeval *queued) {
  if (svr == nullptr || svr[svri].head == nullptr) return false;
  *queued = svr[svri].head->stime;
  return true;
}

// The head entry waited too long: it leaves the queue and its client is answered 503.
void purge_head(int svri) {
  smsg_t *e = dequeue_svr_sq(svri);
  if (e == nullptr) return;
  const char *name = _shmc.svr[svri].name;
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00222] KIV queue timeout. Purged server queue. name=%s ", name);
  spr_purge_entry(svri, name, e);
}

}  // namespace

long kiv_queue_age(long now_sec, long now_usec, long sec, long usec) {
  return now_sec - sec - (now_usec < usec ? 1 : 0);
}

bool spr_queue_sweep_wanted() { return _shmc.node->kivq_timeout > 0; }

void spr_queue_sweep(time_t now) {
  const int limit = _shmc.node->kivq_timeout;
  // Slot 0 is a real server process: a node whose only process sits there still needs the sweep.
  if (limit <= 0 || _maxspri < 0) return;
  if (kivq_expire_time - now >= 1) {
    kiv_lower_timeout(static_cast<int>(kivq_expire_time - now));
    return;
  }
  timeval tv;
  gettimeofday(&tv, nullptr);
  int next = QUEUE_SCAN_MAX;
  const int servers = _shmc.node != nullptr ? _shmc.node->svr_count : 0;  // this node's servers
  for (int s = 0; s < servers; s++) {
    timeval queued;
    while (queue_head_time(s, &queued)) {
      const long age = kiv_queue_age(tv.tv_sec, tv.tv_usec, queued.tv_sec, queued.tv_usec);
      if (age < limit) {
        if (limit - age < next) next = static_cast<int>(limit - age);
        break;
      }
      purge_head(s);
    }
  }
  kiv_lower_timeout(next);
  kivq_expire_time = now + next;
}
