#pragma once
// What a user program gives the library: a service table (empty here) and the two hooks. Each
// test program of the library includes this once.
#include "svct.h"

_svc_t _svc_tab[1] = {};
int _svc_tab_size = 0;
extern "C" int ovSvrInit(int, char **) { return 1; }
extern "C" int ovSvrDone(void) { return 1; }
