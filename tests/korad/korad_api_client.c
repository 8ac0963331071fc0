/*
 * A user program of the administration API, in plain C against the public header and libkorad
 * alone: attaches, runs one command and prints the header and every entry as key=value words,
 * one line each, for the end-to-end tests to compare with the node.
 *
 *   korad_api_client [-f config] init | done | CMD [size=N] [offset=N] [version=N] [opt=N]
 *                                                   [kiv=N] [pat=TEXT] [name=TEXT]
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "korad.h"

/* Walks the num_entry entries that follow the header in buf and prints one line for each. The
   caller comes here only after a call with rc >= 0 that was given buf, since the count is taken
   from the header as it stands. A command without a case prints nothing, however many entries were
   returned. */
static void print_entries(int cmd, const char *buf, const korad_header *h) {
  const char *body = buf + sizeof(korad_header);
  int k;
  for (k = 0; k < h->num_entry; k++) {
    switch (cmd) {
      case KORAD_CLIINFO: {
        const korad_cliinfo_body *e = (const korad_cliinfo_body *)body + k;
        printf("cli no=%d kivno=%d status=%s remote=%s port=%d\n", e->no, e->kivno, e->status, e->remote_ipaddr,
               e->local_port);
        break;
      }
      case KORAD_SVC_STAT: {
        const korad_svc_stat_body *e = (const korad_svc_stat_body *)body + k;
        printf("svc kivno=%d name=%s count=%d status=%s\n", e->kivno, e->name, e->count, e->status);
        break;
      }
      case KORAD_SPR_STAT: {
        /* The entry size follows the version asked for. */
        const size_t esize = h->version > 10299 ? sizeof(korad_spr_stat_body) : sizeof(korad_spr_stat_body_10200);
        /* The pointer has the newer entry type even when esize is that of the older one, so only
           the step between entries changes: version 10299 steps by the 10200 size, 10300 by the
           full one. The fields printed here must therefore lie at the same offsets in both types. */
        const korad_spr_stat_body *e = (const korad_spr_stat_body *)(body + (size_t)k * esize);
        printf("spr no=%d kivno=%d name=%s svgname=%s status=%s pid=%d\n", e->no, e->kivno, e->name, e->svgname,
               e->status, e->pid);
        break;
      }
      case KORAD_SVR_STAT: {
        const korad_svr_stat_body *e = (const korad_svr_stat_body *)body + k;
        printf("svr svri=%d kivno=%d name=%s status=%s count=%d\n", e->svri, e->kivno, e->name, e->status, e->count);
        break;
      }
      case KORAD_ORVANE_INFO: {
        /* This reply is read from buf, not body, because its struct covers the header too. One
           fixed body comes before the node array, and num_entry runs over the nodes: the info line
           is printed with the first node, so a reply with no nodes prints neither line. */
        const korad_orvane_info *i = (const korad_orvane_info *)buf;
        if (k == 0)
          printf("info version=%d nodecount=%d svrcount=%d svccount=%d\n", i->body.version, i->body.nodecount,
                 i->body.svrcount, i->body.svccount);
        printf("nodesum no=%d name=%s nodeport=%d kiv=%d shmkey=%d\n", i->node[k].no, i->node[k].name,
               i->node[k].nodeport, i->node[k].kiv, i->node[k].shmkey);
        break;
      }
      case KORAD_DOMAIN_CONF: {
        /* Nothing here depends on k: the reply holds a single body, and a num_entry above 1 would
           print the same line again. */
        const korad_domain_conf *d = (const korad_domain_conf *)buf;
        printf("domain name=%s nkivchktime=%d domainid=%d\n", d->body.name, d->body.nkivchktime, d->body.domainid);
        break;
      }
      case KORAD_NODE_CONF: {
        const korad_node_conf *n = (const korad_node_conf *)buf;
        /* The bar after method marks where the text ends, so an empty value or trailing blanks
           stay visible to the test. */
        printf("node name=%s kiv=%d shmkey=%d listen=%s pathdir=%s method=%s|\n", n->body.name, n->body.kiv,
               n->body.shmkey, n->body.listen, n->body.pathdir, n->body.method);
        break;
      }
      case KORAD_VHOST_CONF: {
        const korad_vhost_conf_body *e = (const korad_vhost_conf_body *)body + k;
        printf("vhost name=%s no=%d\n", e->name, e->no);
        break;
      }
      case KORAD_SVG_CONF: {
        const korad_svg_conf_body *e = (const korad_svg_conf_body *)body + k;
        printf("svg name=%s nodename=%s svrtype=%s\n", e->name, e->nodename, e->svrtype);
        break;
      }
      case KORAD_SVR_CONF: {
        const korad_svr_conf_body *e = (const korad_svr_conf_body *)body + k;
        printf("svrconf name=%s svgname=%s maxproc=%d svrtype=%s\n", e->name, e->svgname, e->maxproc, e->svrtype);
        break;
      }
      case KORAD_SVC_CONF: {
        const korad_svc_conf_body *e = (const korad_svc_conf_body *)body + k;
        printf("svcconf name=%s svrname=%s\n", e->name, e->svrname);
        break;
      }
      default: break;
    }
  }
}

/* Returns the text after "key=" inside arg itself, or NULL when arg is some other word. With key
   "size", "size=10" gives "10" and "sizes=1" gives NULL. Reading arg[n] stays within the string
   because the first n characters have already matched. */
static const char *word(const char *arg, const char *key) {
  const size_t n = strlen(key);
  return strncmp(arg, key, n) == 0 && arg[n] == '=' ? arg + n + 1 : NULL;
}

int main(int argc, char **argv) {
  const char *config = NULL;
  int a = 1, size = 8192, offset = 0, version = 0, opt = 0, kiv = 0, cmd, rc;
  const char *pat = NULL, *name = NULL, *v;
  char *buf;
  korad_header *h;
  /* The config option is recognised only as the first argument; the command word then moves from
     argv[1] to argv[3]. */
  if (argc > 2 && strcmp(argv[1], "-f") == 0) {
    config = argv[2];
    a = 3;
  }
  if (a >= argc) {
    fprintf(stderr, "usage: korad_api_client [-f config] init|done|CMD [key=value...]\n");
    return 2;
  }
  /* Runs before korad_init, so it shows what korad_done returns in a process that never attached. */
  if (strcmp(argv[a], "done") == 0) {
    printf("done=%d\n", korad_done());
    return 0;
  }
  rc = korad_init(config);
  printf("init=%d\n", rc);
  /* Pushes the init line out at once, so it is not lost in the stdio buffer if the process dies in
     a later call. */
  fflush(stdout);
  if (rc < 0) return 1;
  if (strcmp(argv[a], "init") == 0) {
    printf("done=%d\n", korad_done());
    return 0;
  }
  /* Commands are given by number; a word that is not numeric becomes 0 and is still passed on. */
  cmd = atoi(argv[a]);
  for (a++; a < argc; a++) {
    /* Words that match no key are skipped without a message. Only opt is read with base 0, so it
       also takes hex such as 0x10; the other numbers are decimal. */
    if ((v = word(argv[a], "size")) != NULL) size = atoi(v);
    else if ((v = word(argv[a], "offset")) != NULL) offset = atoi(v);
    else if ((v = word(argv[a], "version")) != NULL) version = atoi(v);
    else if ((v = word(argv[a], "opt")) != NULL) opt = (int)strtol(v, NULL, 0);
    else if ((v = word(argv[a], "kiv")) != NULL) kiv = atoi(v);
    else if ((v = word(argv[a], "pat")) != NULL) pat = v;
    else if ((v = word(argv[a], "name")) != NULL) name = v;
  }
  /* The buffer holds at least a header, while h->size below keeps the number as typed. A test can
     so announce size=10 and still have the header fields read and written inside the allocation.
     The cast to int keeps a negative size on the small side of the comparison. */
  buf = calloc(1, size < (int)sizeof(korad_header) ? sizeof(korad_header) : (size_t)size);
  if (buf == NULL) return 1;
  h = (korad_header *)buf;
  h->size = size;
  h->offset = offset;
  h->version = version;
  h->opt_int = kiv;
  /* Copies one byte less than the field holds; calloc has zeroed the last one, so a long pattern
     is cut but still terminated. */
  if (pat != NULL) strncpy(h->opt_char, pat, sizeof h->opt_char - 1);
  /* A name is passed in place of the buffer. The header then plays no part in the call, which is
     why the counts and entries are printed only without a name. */
  rc = korad(cmd, name != NULL ? (void *)name : (void *)buf, opt);
  printf("rc=%d tperrno=%d", rc, rc < 0 ? tperrno : 0);
  if (name == NULL) printf(" num_entry=%d num_left=%d", h->num_entry, h->num_left);
  printf("\n");
  if (rc >= 0 && name == NULL) print_entries(cmd, buf, h);
  free(buf);
  printf("done=%d\n", korad_done());
  /* The exit status is 0 even when the command failed; a test has to read rc from the output. */
  return 0;
}
