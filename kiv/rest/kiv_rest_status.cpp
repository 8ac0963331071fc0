// The web-status path of an ADMIN point: read-only JSON documents.
#include "kiv_http1.h"
#include "rest/kiv_rest.h"

void rest_web_status_request(cli_t *c, const rest_service_scratch &) {
  // STUB(webstatus): the status documents answer GET here; until they exist every method is
  // answered 405, which is also the answer to anything but GET once they do.
  c->http_status = 405;
  send_http_error(c);
}
