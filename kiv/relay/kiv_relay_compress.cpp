// Engine replies gzip-compressed on their way to the client: the decision on the reply's first
// message, then one piece at a time on a worker while reading from the engine stops, the
// compressed pieces queued as they come back, and the engine's connection released at the end of
// its reply as for every other reply.
#include <cstring>

#include "cache/kiv_cache.h"
#include "gzip/kiv_gzip.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovreply.h"
#include "ovsvrtype.h"
#include "relay/kiv_relay.h"
#include "route/kiv_route_relay.h"
#include "spr/kiv_spr.h"
#include "thread/kiv_thread.h"
#include "ws/kiv_ws.h"

namespace {

constexpr int kBodyStillRelayed = 0x4 | 0x10;

bool last_of_reply(const header_t *hp) { return hp->msgtype != HTTP_REPLY_PART; }
int slot_of(const spr_t *p) { return p != nullptr ? static_cast<int>(p - spr) : -1; }

// The first message decides. False: the reply goes out plain.
bool decide(const spr_t &p, cli_t *c, const header_t *hp) {
  const header_t *rq = p.saved_rhp;
  // A file-gateway answer is read by the handler itself, never by the client.
  const bool gateway = rq != nullptr && (rq->svci.flags & KIVP_RQ_POSVC_PREPROC) != 0;
  // With request body still coming the engine's connection may have to be closed at the end of
  // the reply; that is the ordinary relay's business.
  if ((c->flags & kBodyStillRelayed) != 0 || c->lcont_rembyte > 0 || gateway || hp->rcode != 200 ||
      kiv_compress_necessary(hp, rq, c->protono, p.svri) < 0)
    return false;
  return kiv_compress_open(c);
}

// The engine's turn ends with its last message, whatever is still on the worker: the process is
// released, reads again and takes its next request.
void release_process(int s, cli_t *c) {
  spr_t &p = spr[s];
  if (c->gzip != nullptr && c->gzip->spr == &p) kiv_compress_release_source(c);
  c->nodespri = -1;
  update_spr_end_stat(s, p.cindex);
  kiv_spr_release(s, nullptr, true);
}

// Hands the piece to a worker (s: the process still linked, or -1); without a task record the
// client is closed.
void hand_piece(int s, cli_t *c, header_t *hp) {
  const bool last = last_of_reply(hp);
  if (hp->svci.len <= 0 && !last) {
    free_cache_hp(hp);
    return;
  }
  // The rules see the exchange's request, which now lives in the compression record.
  header_t *lent = c->saved_rhp;
  c->saved_rhp = kiv_gzip_saved_req(c);
  const bool whole = s < 0 || kiv_spr_apply_reply_rules(s, c, &hp);
  c->saved_rhp = lent;
  if (!whole) return;
  hp->magic = OV_MAGIC;
  if (last) {
    set_compress_context_flag(kiv_gzip_ctx(c), GZF_LAST);
  } else if (s >= 0) {
    check_flow_control(s, c, FLOW_COMPRESS_START);
  }
  // The record exists: the reply's compression was decided with it.
  c->gzip->close_connection = hp->msgtype == OVREPLY_CLOSE ? 1 : 0;
  c->compress = COMPRESS_ON_WORKER;
  c->http_status = hp->rcode;
  if (zsv_compress_request_to_worker(c, hp) > 0) return;
  free_cache_hp(hp);
  kiv_compress_release_source(c);
  c->http_status = 500;
  connectionCloseWithCaller(c, 1);
}

}  // namespace

void kiv_compress_release_source(cli_t *c) {
  if (c->gzip == nullptr) return;
  spr_t *p = c->gzip->spr;
  c->gzip->spr = nullptr;
  if (p != nullptr && p->fd >= 0) check_flow_control(slot_of(p), c, FLOW_COMPRESS_END);
}

int kiv_compress_process_response_from_zsv(int s, header_t *hp) {
  spr_t &p = spr[s];
  if (p.internal_req || p.svrtype != SVRTYPE_ZSV || p.client_status == ST_CLIENT_END ||
      p.client_status == ST_CLIENT_ABEND || p.cindex < 0 || p.cindex >= max_clii || kiv_spr_forwarding(s))
    return -1;
  cli_t *c = &cli[p.cindex];
  if ((c->clitype & CLITYPE_WS_PLUGIN) != 0) return -1;
  if (!compress_relayed_reply(c->compress, [&] { return decide(p, c, hp); })) return -1;
  // The decision made the record; without one the reply goes out as it is.
  kiv_gzip_s *g = c->gzip;
  if (g == nullptr) return -1;
  if (kiv_spr_reply_unsolicited(s, hp)) return 0;
  kiv_spr_reshdr_hook(s, c, &hp);
  g->spr = &p;
  if (header_t *rq = spr_take_request(p); rq != nullptr) {
    if (g->saved_req != nullptr) OVMEM_FREE(g->saved_req);
    g->saved_req = rq;
  }
  if (p.saved_ohp != nullptr) {
    if (g->saved_res != nullptr) free_cache_hp(g->saved_res);
    g->saved_res = p.saved_ohp;
    p.saved_ohp = nullptr;
  }
  const bool last = last_of_reply(hp);
  // The response cache keeps the reply as the engine sent it.
  if (last)
    cache_gather_last(&p, g->saved_req, hp, hp->rcode);
  else
    cache_gather_piece(&p, hp);
  if (c->compress == COMPRESS_ON_WORKER) {
    // Read before reading stopped: it follows the piece on the worker.
    g->waiting = kiv_compress_join_waiting(g->waiting, hp);
  } else {
    hand_piece(s, c, hp);
  }
  // Also after a failed hand-over: the process's turn ends with its last message.
  if (last) release_process(s, c);
  return 0;
}

void kiv_compress_process_response_from_worker(cli_t *c, header_t *result) {
  kiv_gzip_s *g = c->gzip;
  const int s = g != nullptr ? slot_of(g->spr) : -1;
  if (s >= 0) check_flow_control(s, c, FLOW_COMPRESS_END);
  kiv_aworker_set_status(c, 0);
  c->compress = COMPRESS_YES;
  if (result != nullptr) {
    if (last_of_reply(result) && g != nullptr) {
      result->msgtype = g->close_connection ? OVREPLY_CLOSE : OVREPLY_KEEP;
      get_compress_inout(c, g->ctx);
      // The access log of the reply names the exchange's request and reply.
      kivc_keep_request(c, g->saved_req);
      g->saved_req = nullptr;
      kiv_keep_reply(c, g->saved_res);
      g->saved_res = nullptr;
      result->type = 11;
      result->clid = c->clid;
      result->seqno = c->seqno;
    }
    ready_for_send_to_cli(c, result);
  }
  // The reply's queueing may have ended the request (and freed its record).
  if (c->gzip != nullptr && c->gzip->waiting != nullptr && c->fd >= 0) {
    header_t *next = c->gzip->waiting;
    c->gzip->waiting = nullptr;
    hand_piece(s, c, next);
  }
}
