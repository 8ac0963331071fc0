#ifndef ORVANE_USR_OVTX_H
#define ORVANE_USR_OVTX_H
/*
 * Included by every service-table source next to ovapi.h and svct.h. Application servers of
 * this system carry no declarations here yet; the header exists so that generated tables compile.
 */
#include "ovapi.h"
#endif
