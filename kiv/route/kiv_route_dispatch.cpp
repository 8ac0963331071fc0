// The dispatch entry points the read callback calls, behind a table so the intake can be driven
// without the routing it hands requests to.
#include "route/kiv_route.h"

#include "kiv.h"
#include "kiv_http1.h"
#include "ovmem.h"
#include "ovreply.h"

namespace {

// STUB(dispatch): service choice and dispatch to the servers. Until they exist every complete
// request is answered 503 through the error reply, so the connection follows the keep-alive
// rules and the error log records the refusal.
int stub_request(cli_t *c) {
  c->status = ST_RUNNING;
  c->seqno++;
  kivc_http_error(c, 503, "Request dispatch is not available yet. {URI=%s}", kiv_request_path(c));
  send_http_error(c);
  return 1;
}

// STUB(dispatch): body pieces have no receiver until dispatch exists; they are dropped.
int stub_body_cont(cli_t *c) {
  if (c->rhp != nullptr) OVMEM_FREE(c->rhp);
  c->rhp = nullptr;
  return 1;
}

kiv_dispatch_t table{stub_request, stub_body_cont};

}  // namespace

void kiv_dispatch_install(const kiv_dispatch_t &t) {
  table.request = t.request != nullptr ? t.request : stub_request;
  table.body_cont = t.body_cont != nullptr ? t.body_cont : stub_body_cont;
}

int http_request_msg(cli_t *c) { return table.request(c); }
int http_request_cont_msg(cli_t *c) { return table.body_cont(c); }
