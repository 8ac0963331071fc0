// The plug-ins' step of the request dispatch: a request for the static server under a plug-in's
// path prefix (or under no URI or EXT section) is offered to the plug-ins first.
#include "kiv_http1.h"
#include "ovreply.h"
#include "plugin/kiv_plugin.h"
#include "route/kiv_route_steps.h"

step_result plugin_step(cli_t *c) {
  const int m = plugin_match_pathprefix(c, c->rhp);
  if (m == -2) return step_stop(kiv_step_refuse_set(c));
  if (m == -1) {
    kivc_http_error(c, 400, "%s", "[ERR-06001] Plugin WebSocket Error. (No WebSocketUpgrade/UserKey)");
    return step_stop(kiv_step_refuse_set(c));
  }
  // A request under no URI or EXT section goes to the plug-in even outside its prefixes.
  if (plugin_nevent > 0 && (m == 1 || (m == 0 && c->urii < 0 && c->exti < 0))) {
    const int r = plugin_handler(c, c->rhp, PG_NOTIFY_RECEIVE_REQUEST);
    if (r < 0) return step_stop(kiv_step_refuse_set(c));
    if (r > 0) return step_stop(1);
  }
  return kGoOn;
}
