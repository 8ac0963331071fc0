// Requests waiting for a connection of a configured server: one FIFO per server, entries
// {client, request, time queued}. The counts are mirrored in the server's statistics row.
#include <sys/time.h>

#include "ovlog.h"
#include "ovmem.h"
#include "rproxy/kiv_rproxy.h"

namespace {

struct rproxyq_t {
  int qcount;
  rmsg *head, *tail;
};
rproxyq_t *rproxyq = nullptr;
int rproxyq_size = 0;

rproxyq_t *queue_of(int rproxyi) {
  if (rproxyi < 0 || rproxyi >= rproxy_count()) return nullptr;
  if (rproxyq == nullptr || rproxyq_size != rproxy_count()) {
    // Made on first use: a handler without servers never needs it.
    const size_t size = sizeof(rproxyq_t) * static_cast<size_t>(rproxy_count());
    auto *q = static_cast<rproxyq_t *>(OVMEM_ALLOC(size, "rproxy queue", OVMEM_CLIENT));
    if (q == nullptr) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d", static_cast<int>(size));
      return nullptr;
    }
    for (int i = 0; i < rproxy_count(); i++) q[i] = {0, nullptr, nullptr};
    if (rproxyq != nullptr) OVMEM_FREE(rproxyq);
    rproxyq = q;
    rproxyq_size = rproxy_count();
  }
  return &rproxyq[rproxyi];
}

void count(int rproxyi, int qcount) {
  if (_shms_rproxy != nullptr) _shms_rproxy[rproxyi].qcount = qcount;
}

}  // namespace

int enqueue_rproxy_q(cli_t *c, header_t *req, int rproxyi) {
  rproxyq_t *q = queue_of(rproxyi);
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
  count(rproxyi, q->qcount);
  return q->qcount;
}

rmsg *dequeue_rproxy_q(int rproxyi) {
  rproxyq_t *q = queue_of(rproxyi);
  if (q == nullptr || q->head == nullptr) return nullptr;
  rmsg *m = q->head;
  q->head = m->next;
  if (q->head == nullptr) q->tail = nullptr;
  q->qcount--;
  count(rproxyi, q->qcount);
  return m;
}

rmsg *dequeue_rproxy_cq(int rproxyi, int clii) {
  rproxyq_t *q = queue_of(rproxyi);
  rmsg *prev = nullptr;
  for (rmsg *m = q != nullptr ? q->head : nullptr; m != nullptr; prev = m, m = m->next) {
    if (m->client->no != clii) continue;
    if (prev != nullptr) prev->next = m->next;
    else q->head = m->next;
    if (q->tail == m) q->tail = prev;
    q->qcount--;
    count(rproxyi, q->qcount);
    return m;
  }
  ovlog(OVLOGGER_KIV, OVLOG_DEBUG,
        "[KIV-00446] Failed to dequeue specified client requests from the internal server queue. Queue is already "
        "empty. This is considered a harmless issue. ");
  return nullptr;
}

void rproxy_queue_fini() {
  for (int i = 0; rproxyq != nullptr && i < rproxyq_size; i++) {
    for (rmsg *m = rproxyq[i].head; m != nullptr;) {
      rmsg *n = m->next;
      if (m->req != nullptr) OVMEM_FREE(m->req);
      OVMEM_FREE(m);
      m = n;
    }
  }
  if (rproxyq != nullptr) OVMEM_FREE(rproxyq);
  rproxyq = nullptr;
  rproxyq_size = 0;
}
