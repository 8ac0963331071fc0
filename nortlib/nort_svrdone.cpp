// The library's stop hook: a program that defines ovSvrDone replaces this archive member.
#include "ovapi.h"

extern "C" int ovSvrDone(void) { return 1; }
