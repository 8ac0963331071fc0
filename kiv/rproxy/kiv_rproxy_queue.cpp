// Requests waiting for a connection of a configured server: one FIFO per server and one per
// group, entries {client, request, time queued, member}. A group entry waits for its member, or
// for any member when that is -1. The counts are mirrored in the statistics rows.
#include <sys/time.h>

#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "rproxy/kiv_rproxy.h"

namespace {

struct rproxyq_t {
  int qcount;
  rmsg *head, *tail;
};
rproxyq_t *rproxyq = nullptr;
int rproxyq_size = 0;

// Queue slots: the servers first, then the groups.
int slots() { return rproxy_count() + rpg_count(); }

rproxyq_t *queue_at(int qi) {
  const int n = slots();
  if (qi < 0 || qi >= n) return nullptr;
  if (rproxyq == nullptr || rproxyq_size != n) {
    // Made on first use: a handler without servers never needs it.
    const size_t size = sizeof(rproxyq_t) * static_cast<size_t>(n);
    auto *q = static_cast<rproxyq_t *>(OVMEM_ALLOC(size, "rproxy queue", OVMEM_CLIENT));
    if (q == nullptr) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d", static_cast<int>(size));
      return nullptr;
    }
    for (int i = 0; i < n; i++) q[i] = {0, nullptr, nullptr};
    if (rproxyq != nullptr) OVMEM_FREE(rproxyq);
    rproxyq = q;
    rproxyq_size = n;
  }
  return &rproxyq[qi];
}
rproxyq_t *queue_of(int rproxyi) { return rproxyi >= 0 && rproxyi < rproxy_count() ? queue_at(rproxyi) : nullptr; }
int group_slot(int rpgi) { return rpgi >= 0 && rpgi < rpg_count() ? rproxy_count() + rpgi : -1; }

void count_at(int qi, int qcount) {
  const int P = rproxy_count();
  if (qi < P) {
    if (_shms_rproxy != nullptr) _shms_rproxy[qi].qcount = qcount;
  } else if (_shms_rpg != nullptr) {
    _shms_rpg[qi - P].qcount = qcount;
  }
}

int enqueue_at(int qi, cli_t *c, header_t *req, int rproxyi) {
  rproxyq_t *q = queue_at(qi);
  if (q == nullptr) return -1;
  auto *m = static_cast<rmsg *>(OVMEM_ALLOC(sizeof(rmsg), "rproxy rmsg", OVMEM_CLIENT));
  if (m == nullptr) return -1;
  m->client = c;
  m->req = req;
  gettimeofday(&m->stime, nullptr);
  m->rproxyi = rproxyi;
  m->next = nullptr;
  if (q->tail != nullptr) q->tail->next = m;
  else q->head = m;
  q->tail = m;
  q->qcount++;
  c->status = ST_QUEUED;
  if (cli_stat_base != nullptr) cli_stat_base[c->no].status = ST_QUEUED;
  count_at(qi, q->qcount);
  return q->qcount;
}

// Takes out the first entry that keep() accepts.
template <typename Pred>
rmsg *take_at(int qi, Pred keep) {
  rproxyq_t *q = queue_at(qi);
  rmsg *prev = nullptr;
  for (rmsg *m = q != nullptr ? q->head : nullptr; m != nullptr; prev = m, m = m->next) {
    if (!keep(*m)) continue;
    if (prev != nullptr) prev->next = m->next;
    else q->head = m->next;
    if (q->tail == m) q->tail = prev;
    q->qcount--;
    count_at(qi, q->qcount);
    return m;
  }
  return nullptr;
}

void log_not_found() {
  ovlog(OVLOGGER_KIV, OVLOG_DEBUG,
        "[KIV-00446] Failed to dequeue specified client requests from the internal server queue. Queue is already "
        "empty. This is considered a harmless issue. ");
}

}  // namespace

int enqueue_rproxy_q(cli_t *c, header_t *req, int rproxyi) {
  return queue_of(rproxyi) != nullptr ? enqueue_at(rproxyi, c, req, rproxyi) : -1;
}

rmsg *dequeue_rproxy_q(int rproxyi) {
  // Asked each time an upstream connection comes free, which finds the queue empty nearly always.
  const rproxyq_t *q = queue_of(rproxyi);
  return q != nullptr && q->head != nullptr ? take_at(rproxyi, [](const rmsg &) { return true; }) : nullptr;
}

rmsg *dequeue_rproxy_cq(int rproxyi, int clii) {
  rmsg *m = queue_of(rproxyi) != nullptr ? take_at(rproxyi, [clii](const rmsg &e) { return e.client->no == clii; }) : nullptr;
  if (m == nullptr) log_not_found();
  return m;
}

int enqueue_rpg_q(cli_t *c, header_t *req, int rpgi, int rproxyi) {
  const int qi = group_slot(rpgi);
  return qi >= 0 ? enqueue_at(qi, c, req, rproxyi) : -1;
}

rmsg *dequeue_rpg_q(int rpgi, int rproxyi) {
  const int qi = group_slot(rpgi);
  if (qi < 0) return nullptr;
  return take_at(qi, [rproxyi](const rmsg &e) { return e.rproxyi == -1 || e.rproxyi == rproxyi; });
}

rmsg *dequeue_rpg_cq(int rpgi, int clii) {
  const int qi = group_slot(rpgi);
  rmsg *m = qi >= 0 ? take_at(qi, [clii](const rmsg &e) { return e.client->no == clii; }) : nullptr;
  if (m == nullptr) log_not_found();
  return m;
}

rmsg *dequeue_client_q(const cli_t *c) {
  const reverse_proxy_group_info_t *g = kiv_rproxy_of(c).rpg_shminfo;
  if (g != nullptr) return dequeue_rpg_cq(g->no, c->no);
  const reverse_proxy_info_t *rp = kiv_rproxy_of(c).rp_shminfo;
  return rp != nullptr && rp->no >= 0 ? dequeue_rproxy_cq(rp->no, c->no) : nullptr;
}

void rproxy_queue_fini() {
  for (int i = 0; rproxyq != nullptr && i < rproxyq_size; i++) {
    // Each entry owns its request; the next entry is taken before this one goes.
    for (ov_owned<rmsg> m = ov_own(rproxyq[i].head); m;) {
      const ov_owned<header_t> req = ov_own(m->req);
      m = ov_own(m->next);
    }
  }
  if (rproxyq != nullptr) OVMEM_FREE(rproxyq);
  rproxyq = nullptr;
  rproxyq_size = 0;
}
