// Proxied responses gzip-compressed for the client: the route's Compression list decides on the
// response's first piece, pieces go to a worker one at a time while reading from the back end
// stops, and the compressed pieces are queued as they come back. The exchange ends only once
// the last compressed piece is out.
#include <cstring>

#include "gzip/kiv_gzip.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovreply.h"
#include "route/kiv_route_relay.h"
#include "rproxy/kiv_rproxy_int.h"
#include "thread/kiv_thread.h"
#include "ws/kiv_ws.h"

namespace {

constexpr int kBodyStillRelayed = 0x4 | 0x10;

bool last_of_reply(const header_t *hp) { return hp->msgtype != HTTP_REPLY_PART; }

int route_count() { return _shmc.sysinfo != nullptr ? _shmc.sysinfo->reverse_proxy_count : 0; }

bool decide(reverse_proxy_context *x, cli_t *c, const header_t *hp) {
  const int no = x->rpinfo != nullptr ? x->rpinfo->no : -1;
  if (no < 0 || (c->flags & kBodyStillRelayed) != 0 || x->header_http_status != 200 ||
      rproxy_compress_necessary(hp, x->orig_request, c->protono, no) < 0)
    return false;
  return kiv_compress_open(c);
}

// Hands the piece to a worker. False when the client had to be closed.
bool hand_piece(cli_t *c, header_t *hp) {
  ov_msg piece(hp);
  reverse_proxy_context *x = kiv_rproxy_of(c).ctx;
  const bool last = last_of_reply(hp);
  if (hp->svci.len <= 0 && !last) return true;
  hp->magic = OV_MAGIC;
  if (last)
    set_compress_context_flag(kiv_gzip_ctx(c), GZF_LAST);
  else if (x != nullptr)
    rproxy_check_flow_control(x->rpinfo, c, x->server_connection, x->orig_request, FLOW_COMPRESS_START);
  // The record exists: the reply's compression was decided with it.
  c->gzip->close_connection = hp->msgtype == OVREPLY_CLOSE ? 1 : 0;
  c->compress = COMPRESS_ON_WORKER;
  if (x != nullptr) c->http_status = x->header_http_status;
  // A task refused leaves the piece to us.
  if (rproxy_compress_request_to_worker(c, hp) > 0) {
    piece.release();
    return true;
  }
  // Without a task record the piece cannot be compressed and the reply cannot go on: the
  // exchange fails at once rather than waiting for the client's time-out.
  c->compress = COMPRESS_NO;
  c->http_status = 500;
  if (x != nullptr) {
    rproxy_close_both(x);
  } else {
    connectionCloseWithCaller(c, 1);
  }
  return false;
}

}  // namespace

int rproxy_compress_necessary(const header_t *reply, const header_t *request, int protono, int rpno) {
  if (request == nullptr || _shmc.reverse_proxy == nullptr || rpno < 0 || rpno >= route_count()) return -1;
  const reverse_proxy_info_t &rp = _shmc.reverse_proxy[rpno];
  return compress_reply_wanted(reply, protono, rp.compression, rp.compression_entries, rp.compression_minsize, true) ? 0
                                                                                                                    : -1;
}

void rproxy_compress_turn_off(const reverse_proxy_info_t *rp) {
  if (rp != nullptr && rp->no >= 0 && rp->no < route_count()) _shmc.reverse_proxy[rp->no].compression_entries = 0;
}

bool rproxy_compress_busy(const cli_t *c) {
  return c->compress == COMPRESS_ON_WORKER || c->compress == COMPRESS_RESULT_BACK ||
         (c->gzip != nullptr && c->gzip->waiting != nullptr);
}

int kiv_compress_process_response_from_rproxy(reverse_proxy_context *x, header_t *hp) {
  cli_t *c = x->client_connection;
  if (c == nullptr || c->no < 0 || c->no >= max_clii || (c->clitype & CLITYPE_WS_PLUGIN) != 0) return -1;
  if (!compress_relayed_reply(c->compress, [&] { return decide(x, c, hp); })) return -1;
  // The decision made the record; without one the reply goes out as it is.
  kiv_gzip_s *g = c->gzip;
  if (g == nullptr) return -1;
  if (c->logged == 0) {
    isapi_put_reshdr(c, &hp);
    c->logged = 1;
  }
  g->rpinfo = x->rpinfo;
  const bool last = last_of_reply(hp);
  if (c->compress == COMPRESS_ON_WORKER) {
    g->waiting = kiv_compress_join_waiting(g->waiting, hp);
  } else if (!hand_piece(c, hp)) {
    return 0;
  }
  // The client may be gone with its record.
  if (last && c->gzip != nullptr) c->gzip->rpinfo = nullptr;
  return 0;
}

int kiv_compress_process_rproxy_response_from_worker(cli_t *c, header_t *result) {
  ov_msg reply(result);
  reverse_proxy_context *x = kiv_rproxy_of(c).ctx;
  cli_t *up = x != nullptr ? x->server_connection : nullptr;
  kiv_aworker_set_status(c, 0);
  c->compress = COMPRESS_YES;
  ov_msg next;
  if (c->gzip != nullptr) {
    next.reset(c->gzip->waiting);
    c->gzip->waiting = nullptr;
  }
  if (result != nullptr && last_of_reply(result)) {
    get_compress_inout(c, kiv_gzip_ctx(c));
    c->compress = COMPRESS_RPROXY_DONE;
  }
  if (next != nullptr) {
    // The piece that waited goes to the worker before the result is queued, so that the
    // exchange cannot be taken for complete while its rest is still on the way.
    // A closed client's piece is dropped; hand_piece takes it whatever it answers.
    if (c->fd >= 0 && !hand_piece(c, next.release())) return -1;
  } else if (x != nullptr && up != nullptr) {
    rproxy_check_flow_control(x->rpinfo, c, up, x->orig_request, FLOW_COMPRESS_END);
  }
  // Writing may finish the exchange at once: nothing here touches x afterwards.
  if (reply != nullptr) return ready_for_send_to_cli(c, reply.release());
  return 1;
}
