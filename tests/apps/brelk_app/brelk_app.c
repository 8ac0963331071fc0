/* The services of an application server that brelk builds from this object: written as a user
   would, in C, against the installed headers. b also uses the administration API, which runs on
   the server's own registration. */
#include <stdlib.h>
#include <string.h>

#include <usrinc/korad.h>
#include <usrinc/ovapi.h>

/* Says which service and function answered. */
void a(void *arg) {
  OVSVCINFO *s = (OVSVCINFO *)arg;
  ovprint(s, "service %s function a\n", s->name);
  ovReturn(s, OVSUCCESS);
}

/* What the administration API gives from inside a service: the node's record, clearing every
   server's statistics through the manager, and the error number of a bad call. */
void b(void *arg) {
  OVSVCINFO *s = (OVSVCINFO *)arg;
  size_t size = sizeof(korad_orvane_info) + 4 * sizeof(korad_node_summary);
  korad_orvane_info *info = calloc(1, size);
  info->header.size = (int)size;
  int r = korad(KORAD_ORVANE_INFO, info, 0);
  ovprint(s, "service %s function b\n", s->name);
  ovprint(s, "info=%d nodes=%d name=%s kiv=%d svr=%d\n", r, info->header.num_entry, info->node[0].name,
          info->node[0].kiv, info->body.svrcount);
  free(info);
  r = korad(KORAD_CLEAR, "", KORAD_OPT_SVR);
  ovprint(s, "clear=%d\n", r);
  r = korad(9999, NULL, 0);
  ovprint(s, "bad=%d tperrno=%d init=%d done=%d\n", r, tperrno, korad_init(NULL), korad_done());
  ovReturn(s, OVSUCCESS);
}

/* Named by the installed table, which the generator writes with the service's own name. */
void c(void *arg) { a(arg); }
