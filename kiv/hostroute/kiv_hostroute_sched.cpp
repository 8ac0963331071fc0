// Host routing in the scheduling of engine requests: whether it applies, and the check of a
// request that waited in a server queue while its engine may have gone.
#include <cstdio>

#include "hostroute/kiv_hostroute.h"
#include "http_hdr.h"
#include "kiv.h"
#include "ovhttp_packet.h"
#include "spr/kiv_spr.h"
#include "zsv/kiv_zsv.h"

bool host_routing_active() { return _dynamic_host_count > 0 || _dynamic_routing_support != 0; }

int host_routing_check_dequeued_request(smsg_t *e) {
  const int clii = e->cindex;
  const header_t *rq = e->hp;
  const http_hdr *h = reinterpret_cast<const http_hdr *>(rq + 1);
  const char *host = h->uri[KIVP_URI_HOST] > 0 ? kivp_str_at(rq, h->uri[KIVP_URI_HOST]) : nullptr;
  const char *dest = clii >= 0 && clii < cli_size ? get_addrstr_by_zengineno(cli[clii].zengineno) : nullptr;
  if (host_routing_has(host, dest)) return 0;
  char text[1024];
  std::snprintf(text, sizeof text, "[ERR-05304] Destination(%s)/Host(%s) is not found in zsv servers after queueing.",
                dest != nullptr ? dest : "", host != nullptr ? host : "");
  kiv_answer_dequeued(e, 503, text);
  return -1;
}
