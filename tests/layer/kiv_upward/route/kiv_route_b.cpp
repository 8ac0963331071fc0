// A higher area may include a lower one.
#include "core/kiv_core_a.h"
#include "kiv_route_b.h"

int kiv_route_b() { return kiv_core_a(); }
