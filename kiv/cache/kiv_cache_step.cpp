// The response cache's step of the request dispatch: a request the cache answers (or whose
// cached entry an access rule refuses) ends there.
#include "cache/kiv_cache.h"
#include "route/kiv_route_steps.h"

step_result cache_step(cli_t *c) { return cache_dispatch_step(c) == 0 ? kGoOn : step_stop(1); }
