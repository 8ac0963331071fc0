/* WARNING: Generated automatically by ovgst. */


#include 	"/opt/ov/usrinc/ovtx.h"

#include 	"/opt/ov/usrinc/svct.h"
#if defined (__cplusplus)
extern "C" {
#endif

/* C/C++ function declaration */
#if defined (__cplusplus)
}
#endif


_svc_t _svc_tab[1]; 
int _svc_tab_size = 0;
