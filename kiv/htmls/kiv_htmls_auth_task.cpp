// The credentials of a request, checked on a worker: the hand-over, and the completion that
// resumes the request (to the static server or the dispatch) or answers 401 or 400. The
// dispatch's worker_auth step hands a marked request over.
#include "core/kiv_core_access.h"
#include "htmls/kiv_htmls.h"
#include "htmls/kiv_htmls_auth.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "ovreply.h"
#include "ovsvrtype.h"
#include "route/kiv_route.h"
#include "route/kiv_route_steps.h"
#include "thread/kiv_thread.h"

int http_auth_request_to_worker(cli_s *c, header_t *rhp) {
  wtask_s *task = wtask_take();
  if (task == nullptr) return -1;
  wtask_bind_cli(task, c, WTASK_AUTHENT, http_auth_complete);
  task->whtml.request = rhp;
  kiv_aworker(c).whtml.request = rhp;
  wtask_submit_request(task);
  return 1;
}

void http_auth_complete(wtask_s *task) {
  cli_t *c = static_cast<cli_t *>(task->object);
  wtask_cli_done(c);
  header_t *rhp = kiv_aworker_of(c).whtml.request;
  const bool pending = wtask_close_pending(c);
  const int task_result = task->wtask_result;
  if (task_result == 1 && !pending) {
    wtask_release_cli(c, task);
    kiv_aworker(c).whtml.request = nullptr;
    kiv_aworker_set_status(c, 0);
    rhp->svci.flags = (rhp->svci.flags & ~KIVP_RQ_AUTH_ON_WORKER) | KIVP_RQ_AUTH_DONE;
    rhp->msgtype = (c->flags & (0x4 | 0x10)) != 0 ? 303 : 301;
    c->rhp = rhp;
    if (c->svrtype == SVRTYPE_HTML) {
      htmls_request_to_worker(c, rhp);
    } else {
      c->flags &= ~CLI_HTMLS_AUTH_CHECKED;
      if (http_request_msg(c) != 0) c->rhp = nullptr;
    }
    return;
  }
  wtask_log_error(task);
  c->flags &= ~CLI_HTMLS_AUTH_CHECKED;
  wtask_release_cli(c, task);
  kiv_aworker_set_status(c, 0);
  if (pending || rhp == nullptr) {
    c->http_status = 400;
    wtask_close_cli(c);
    return;
  }
  // The request becomes the client's again, so that the reply and the access log see it.
  kiv_aworker(c).whtml.request = nullptr;
  if (c->rhp != rhp) {
    free_hp(c->rhp);
    c->rhp = rhp;
  }
  if (task_result == 0) {
    send_authent_msg(c, rhp->rcode);
    return;
  }
  kivc_http_error(c, 400, "[ERR-00001] Input header error. {authorization}");
  send_http_error(c);
}

// The request comes back through http_request_msg once a worker has checked the credentials.
step_result htmls_worker_auth_step(cli_t *c) {
  if ((c->rhp->svci.flags & KIVP_RQ_AUTH_ON_WORKER) == 0) return kGoOn;
  return step_stop(http_auth_request_to_worker(c, c->rhp));
}
