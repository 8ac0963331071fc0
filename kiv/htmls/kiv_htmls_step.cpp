// The static server's steps of the request dispatch: a server group's authentication, and the
// hand-over of a request for the static server.
#include "core/kiv_core_access.h"
#include "htmls/kiv_htmls.h"
#include "htmls/kiv_htmls_auth.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "ovhttp_access.h"
#include "ovproc.h"
#include "ovreply.h"
#include "ovsvrtype.h"
#include "route/kiv_route_steps.h"

step_result htmls_svg_auth_step(cli_t *c) {
  const svr_info_t *s = server_cfg(c->svri);
  if (s == nullptr) return kGoOn;
  const int authi = _svg_authent_needed(c->rhp, s->svgno, c->svrtype);
  return authi >= 0 ? step_stop(send_authent_msg(c, authi)) : kGoOn;
}

step_result htmls_static_step(cli_t *c) {
  if (c->svrtype != SVRTYPE_HTML) return kGoOn;
  const bool conditional = (request_of(c->rhp)->flags & 0xff) != 0;
  const int r = htmls_request_to_worker(c, c->rhp);
  if (conditional && _shms.kiv != nullptr) _shms.kiv[my_kivi].conditional_get_requests_served_by_kiv++;
  // A method the static server does not answer comes back without a reply and with the packet
  // still the client's: refuse it here, or the request would hang and its packet leak.
  if (r < 0 && c->rhp != nullptr) {
    kivc_http_error(c, 405, "[ERR-00040] The method is not allowed. {method = %s}", get_method_name(c->method));
    return step_stop(kiv_step_refuse_set(c));
  }
  return step_stop(r);
}
