// A lower area reaching up by an include: the check must refuse this file.
#include "kiv_core_a.h"
#include "route/kiv_route_b.h"

int kiv_core_a() { return kiv_route_b(); }
