// The library's start hook: a program that defines ovSvrInit replaces this archive member.
#include "ovapi.h"

extern "C" int ovSvrInit(int, char **) { return 1; }
