// The session store's step of the request dispatch: a request for a server that keeps sessions
// is bound to its session; for any other server the session id is dropped.
#include "core/kiv_core_access.h"
#include "route/kiv_route_steps.h"
#include "session/kiv_session.h"

step_result session_step(cli_t *c) {
  if ((c->svrtype & 0x1500) != 0) {
    const int r = session_process(c, c->rhp);
    if (r < 0) return step_stop(kiv_step_refuse(c, 500, "[ERR-00083] Session processing error."));
    // 0: the owning handler is asked which process holds the session; its answer resumes the
    // dispatch, and the request stays the client's until then.
    return r == 0 ? step_stop(0) : kGoOn;
  }
  // Other servers keep no sessions: the id would only steer the choice of a process.
  if (kiv_rare_of(c).selem != nullptr) request_of(c->rhp)->sid.node_kivno = -1;
  return kGoOn;
}
