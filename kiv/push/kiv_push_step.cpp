// The push servers' step of the request dispatch: a request naming a push server's key in its
// query becomes that server's push client.
#include "push/kiv_push.h"
#include "route/kiv_route_steps.h"

step_result push_key_step(cli_t *c) {
  const int r = vqms_push_key_match(c);
  return r == 0 ? kGoOn : step_stop(r);
}
