// The web-status path of an ADMIN point: read-only JSON documents, for GET only.
#include "rest/kiv_rest_hooks.h"
#include "kiv_http1.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "rest/kiv_rest.h"

void rest_web_status_request(cli_t *c, const rest_service_scratch &f) {
  const auto *rq = reinterpret_cast<const http_hdr *>(c->rhp + 1);
  if (rq->method != OV_METHOD_GET) {
    c->http_status = 405;
    send_http_error(c);
    return;
  }
  kiv_rest_hooks.web_status_request(c, f);
}
