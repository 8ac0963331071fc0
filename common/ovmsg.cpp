/*
 * Defines one process-wide global, which starts as OVTPROC_UNKNOWN.
 */
#include "ovmsg.h"

int _orvane_my_tproc = OVTPROC_UNKNOWN;
