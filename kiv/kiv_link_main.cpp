// The program the link check (cmake/kiv_link_check.cmake) builds for each area: that area's
// library and those of the areas below it, with the hook tables empty in place of kiv_hooks.cpp,
// which names every area. It is never run: that it links shows that no area reaches a higher
// one but through the tables.
#include "core/kiv_core_hooks.h"
#include "route/kiv_route_steps.h"
#include "thread/kiv_thread_steps.h"

kiv_hooks_t kiv_hooks;
wtask_steps_t wtask_steps;
kiv_dispatch_steps_t kiv_dispatch_steps;

int main() { return 0; }
