// The reverse proxy's step of the request dispatch: a request a proxy route claimed goes to the
// proxy, except TRACE, which the handler answers itself.
#include "kiv_http1.h"
#include "ovhttp_access.h"
#include "route/kiv_route_steps.h"
#include "rproxy/kiv_rproxy.h"

step_result rproxy_dispatch_step(cli_t *c) {
  if (kiv_rproxy_type(c) != RPROXY_CLIENT) return kGoOn;
  if (c->method == OV_METHOD_TRACE) {
    rproxy_forget_client(c);
    return kGoOn;
  }
  const int r = rproxy_process_client_request(c, c->rhp, 1);
  return step_stop(r == 0 ? 1 : r);
}
