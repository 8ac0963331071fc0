#ifndef ORVANE_USR_SVCT_H
#define ORVANE_USR_SVCT_H
/*
 * The service table of an application server. The program defines _svc_tab and _svc_tab_size;
 * the library reads the first _svc_tab_size rows (a closing row behind them is never read).
 * svci on input: 0 = the service must be configured, -100 = the library may add it to the running
 * configuration. After start-up every svci holds the service's index in the shared table.
 */

#include <stddef.h> /* NULL in the closing row of generated tables */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _svc_s {
  char *name;              /* service name, at most 15 characters */
  void (*func)(void *);    /* called with the request's OVSVCINFO pointer */
  int svci;
} _svc_t;

extern _svc_t _svc_tab[];
extern int _svc_tab_size;

#ifdef __cplusplus
}
#endif
#endif
