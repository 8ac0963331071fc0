// The program the link check (cmake/kiv_link_check.cmake) builds for each area: that area's
// library and those of the areas below it, with the hook tables empty in place of kiv_hooks.cpp,
// which names every area. It is never run: that it links shows that no area reaches a higher
// one but through the tables.
#include "core/kiv_core_hooks.h"
#include "cqp/kiv_cqp_hooks.h"
#include "gzip/kiv_gzip_hooks.h"
#include "h2/kiv_h2_hooks.h"
#include "htmls/kiv_htmls_hooks.h"
#include "http1/kiv_http1_hooks.h"
#include "rest/kiv_rest_hooks.h"
#include "route/kiv_route_hooks.h"
#include "route/kiv_route_steps.h"
#include "spr/kiv_spr_hooks.h"
#include "thread/kiv_thread_hooks.h"
#include "thread/kiv_thread_steps.h"
#include "tls/kiv_tls_hooks.h"
#include "ws/kiv_ws_hooks.h"
#include "zsv/kiv_zsv_hooks.h"

kiv_core_hooks_t kiv_core_hooks;
kiv_thread_hooks_t kiv_thread_hooks;
kiv_tls_hooks_t kiv_tls_hooks;
kiv_http1_hooks_t kiv_http1_hooks;
kiv_h2_hooks_t kiv_h2_hooks;
kiv_gzip_hooks_t kiv_gzip_hooks;
kiv_route_hooks_t kiv_route_hooks;
kiv_htmls_hooks_t kiv_htmls_hooks;
kiv_zsv_hooks_t kiv_zsv_hooks;
kiv_cqp_hooks_t kiv_cqp_hooks;
kiv_spr_hooks_t kiv_spr_hooks;
kiv_ws_hooks_t kiv_ws_hooks;
kiv_rest_hooks_t kiv_rest_hooks;
wtask_steps_t wtask_steps;
kiv_dispatch_steps_t kiv_dispatch_steps;
std::vector<std::string> kiv_hooks_unset() { return {}; }
int kiv_hooks_check() { return -1; }

int main() { return 0; }
