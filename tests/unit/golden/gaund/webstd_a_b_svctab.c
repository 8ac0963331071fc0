/* WARNING: Generated automatically by ovgst. */


#include 	"/opt/ov/usrinc/ovapi.h"

#include 	"/opt/ov/usrinc/ovtx.h"

#include 	"/opt/ov/usrinc/svct.h"
#if defined (__cplusplus)
extern "C" {
#endif

/* C/C++ function declaration */
extern void a(void *);

extern void b(void *);

#if defined (__cplusplus)
}
#endif


_svc_t _svc_tab[] = {
	{"a", a, 0},
	{"b", b, 0}};

int _svc_tab_size = 2;
