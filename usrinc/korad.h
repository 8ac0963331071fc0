#ifndef ORVANE_USR_KORAD_H
#define ORVANE_USR_KORAD_H
/*
 * Administration API of a running node: attach with korad_init, issue korad calls, detach with
 * korad_done. Every result buffer starts with a korad_header; list results carry an array of
 * body records behind it. Plain C, so that programs in any language with a C binding can use it.
 * All integers are 32-bit signed, floats 32-bit IEEE, texts NUL-terminated.
 */

#ifdef __cplusplus
extern "C" {
#endif

/* Command codes of korad(). */
#define KORAD_CLIINFO      2   /* client connections             korad_cliinfo */
#define KORAD_QPURGE       3   /* purge a queue                  server or service name */
#define KORAD_SUSPEND      6   /* suspend                        server or service name */
#define KORAD_RESUME       7   /* resume                         server or service name */
#define KORAD_CLEAR        8   /* clear statistics               server-name pattern */
#define KORAD_SVC_STAT     101 /* service statistics             korad_svc_stat */
#define KORAD_SPR_STAT     102 /* server-process statistics      korad_spr_stat */
#define KORAD_SVR_STAT     103 /* server statistics              korad_svr_stat */
#define KORAD_ORVANE_INFO  201 /* system information             korad_orvane_info */
#define KORAD_DOMAIN_CONF  202 /* domain configuration           korad_domain_conf */
#define KORAD_NODE_CONF    203 /* node configuration             korad_node_conf */
#define KORAD_VHOST_CONF   204 /* virtual hosts                  korad_vhost_conf */
#define KORAD_SVG_CONF     205 /* server groups                  korad_svg_conf */
#define KORAD_SVR_CONF     206 /* servers                        korad_svr_conf */
#define KORAD_SVC_CONF     207 /* services                       korad_svc_conf */

/* Option bits of korad(). */
#define KORAD_OPT_ALL   0x001 /* command 8: clear all statistics */
#define KORAD_OPT_KIV   0x002 /* one handler: the one in opt_int */
#define KORAD_OPT_NAME  0x100 /* by service name (3, 6, 7) or by the pattern in opt_char (lists) */
#define KORAD_OPT_SVR   0x400 /* by server name (3, 6, 7, 8) */

/* Values of tperrno. */
#define KORAD_EBADARG     4  /* bad argument, buffer too small, bad offset, unknown command */
#define KORAD_EREFUSED    11 /* the manager refused the request */
#define KORAD_ESYSTEM     12 /* sending failed or the connection ended before the reply */
#define KORAD_ENOTRUNNING 24 /* the handler chosen with KORAD_OPT_KIV is not running */

/* Layout versions of command 102 (header field version). */
#define KORAD_SPR_VERSION_SHORT 10200 /* 160-byte entries without request_url (up to 10299) */
#define KORAD_SPR_VERSION_URL   10300 /* 672-byte entries with request_url */

typedef struct korad_header_s {
  int version;        /* layout the caller expects (command 102) */
  int size;           /* size of the whole buffer, header included */
  int offset;         /* first entry wanted */
  int num_entry;      /* entries written */
  int num_left;       /* matching entries not written */
  int opt_int;        /* handler index for KORAD_OPT_KIV */
  int reserve_int[2];
  char opt_char[32];  /* name pattern for KORAD_OPT_NAME */
} korad_header;

typedef struct korad_cliinfo_body_s {
  int no, clid, kivno, count, idle, vhostno, local_port, sprno;
  char status[32];
  char remote_ipaddr[32];
  char usrname[32];
  char local_ipaddr[32];
} korad_cliinfo_body;

typedef struct korad_domain_conf_body_s {
  char name[32];
  int reserve_int2[2];
  int nliveinq, nkivchktime, domainid, nodecpc;
  int reserve_int3[4];
  int maxsvc, no;
  int reserve_int1[2];
} korad_domain_conf_body;

typedef struct korad_node_conf_body_s {
  char name[32], user[32], group[32], hostname[128];
  unsigned int ip;
  char admin[128], docroot[256], svrroot[256], method[256];
  int shmkey, kiv, kivqtimeout, nodeport;
  int port[10];
  char listen[256];
  int httpzoltport, zsvport, zsvsslport, zsvsslflag;
  char zsvsslname[32];
  int racport, sslflag;
  char sslname[32];
  int keepalivetimeout, keepalivemax, timeout, initialconnectiontimeout, requestheadertimeout,
      requestbodytimeout, clichkintval, cachesize, maxcachememorysize, cachekey, cacheentry,
      cachemaxfilesize, cacherefreshimage, cacherefreshhtml, cacherefreshdir, cacherefreshzsv,
      cacherefreshrproxy, requestringbufsize, maxuser;
  char orvanedir[256], appdir[256], pathdir[256], reserve_str1[256], syslogdir[256], usrlogdir[256],
      icondir[256], userdir[256], envfile[256], moxopt[256], kivopt[256], indexname[256];
  char dirindex[32];
  char options[256], errordocument[256], languageprio[256], logging[256], errorlog[256];
  char nodetype[32];
  int no, shmsize, curkiv, kiv_maxuser, vhostcount, svgcount, svrcount, svccount, maxsprs,
      reserve_int1, totalcpc;
  int clicount[100];
  int reserve_int[4];
  char reserve_str[32];
} korad_node_conf_body;

typedef struct korad_vhost_conf_body_s {
  char name[32], nodename[32], user[32], group[32], hostname[128], hostalias[256], admin[128],
      docroot[256], method[256];
  int port[10];
  char listen[256];
  int sslflag;
  char sslname[32];
  char appdir[256], usrlogdir[256], icondir[256], userdir[256], envfile[256], indexname[256];
  char dirindex[32];
  char options[256], errordocument[256], logging[256], errorlog[256];
  int no;
  char reserve_str[32];
} korad_vhost_conf_body;

typedef struct korad_svg_conf_body_s {
  char name[32], nodename[32], vhostname[4096], svrtype[32], cousin[256], backup[256];
  int load;
  char appdir[256], usrlogdir[256], reserve_str1[32], reserve_str2[256], reserve_str3[256];
  int reserve_int1[2];
  char reserve_str4[32], envfile[256], authentname[32], logging[256], scriptloc[256],
      scriptargs[256];
  int no;
  int reserve_int[5];
} korad_svg_conf_body;

typedef struct korad_svr_conf_body_s {
  char name[32], svgname[32], clopt[256];
  int seqno, minproc, maxproc, wsproc;
  char usrlogdir[256], uridir[256];
  int reserve_int1, maxqcount;
  char maxqurl[256];
  int asqcount, flowcontrol, maxrestart, svrcpc;
  char svrtype[32];
  int httpoutbufsize, httpinbufsize, no, svgno, curproc;
  int reserve_int[4];
  char reserve_str[32];
} korad_svr_conf_body;

typedef struct korad_svc_conf_body_s {
  char name[32], svrname[32];
  int priority, svctime, svri;
  int reserve_int[2];
  char reserve_str[32];
} korad_svc_conf_body;

typedef struct korad_orvane_info_body_s {
  int sysinfo, version;
  int reserve_int0[2];
  int nodecount, vhostcount, svgcount, svrcount, svccount;
  int reserve_int1[4];
  int dircount, uricount, aliascount, dirindcount, logcount, authentcount, extcount, sslcount,
      errdoccount, redirectcount, cousin_group_count, cousin_elem_count, backup_group_count,
      backup_elem_count;
  int reserve[6];
} korad_orvane_info_body;

typedef struct korad_node_summary_s {
  int no, nodeport, racport, shmkey, shmsize, kiv;
  unsigned int ip;
  char name[32];
  int reserve[4];
} korad_node_summary;

typedef struct korad_svc_stat_body_s {
  int no, kivno, count, cq_count, aq_count;
  int reserve_int[3];
  float average, q_average;
  char name[32], status[32];
} korad_svc_stat_body;

typedef struct korad_spr_stat_body_10200_s {
  int no, kivno, count, pid, clid, clid_ex;
  float running_time, average;
  char name[32], svgname[32], status[32], service[32];
} korad_spr_stat_body_10200;

typedef struct korad_spr_stat_body_s {
  int no, kivno, count, pid, clid, clid_ex;
  float running_time, average;
  char name[32], svgname[32], status[32], service[32];
  char request_url[512];
} korad_spr_stat_body;

typedef struct korad_svr_stat_body_s {
  int svri, kivno, count, qcount, qpcount, emcount, asqcount, reserve_int;
  char name[32], status[32], reserve_str[64];
} korad_svr_stat_body;

/* Result buffers: the header and the records behind it (arrays are sized by the caller). */
typedef struct { korad_header header; korad_cliinfo_body body[1]; } korad_cliinfo;
typedef struct { korad_header header; korad_svc_stat_body body[1]; } korad_svc_stat;
typedef struct { korad_header header; korad_spr_stat_body body[1]; } korad_spr_stat;
typedef struct { korad_header header; korad_svr_stat_body body[1]; } korad_svr_stat;
typedef struct { korad_header header; korad_vhost_conf_body body[1]; } korad_vhost_conf;
typedef struct { korad_header header; korad_svg_conf_body body[1]; } korad_svg_conf;
typedef struct { korad_header header; korad_svr_conf_body body[1]; } korad_svr_conf;
typedef struct { korad_header header; korad_svc_conf_body body[1]; } korad_svc_conf;
typedef struct { korad_header header; korad_domain_conf_body body; } korad_domain_conf;
typedef struct { korad_header header; korad_node_conf_body body; } korad_node_conf;
typedef struct {
  korad_header header;
  korad_orvane_info_body body;
  korad_node_summary node[1];
} korad_orvane_info;

/* Attaches to the node named by the configuration file name (null: ORVANE_CONFIG, else
 * "ovconfig"): 1, or a negative value. */
int korad_init(const char *name);
/* Detaches: 1 (also when not attached). */
int korad_done(void);
/* Runs command cmd with the result buffer or name buf and the option bits opt: 0 or a
 * command-specific count, or -1 with tperrno set. */
int korad(int cmd, void *buf, int opt);

/* The calling thread's error number. */
int *_ovget_tperrno_addr(void);
#define tperrno (*_ovget_tperrno_addr())

/* Message routines: printf-style lines on standard error. The _ret, _sys and _dump forms add the
 * saved system error; _quit and _sys end the process, _dump aborts it. The underscore forms write
 * a line repeated within 60 seconds only once, with a note of the repeats. */
void overr_msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void overr_ret(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void overr_quit(const char *fmt, ...) __attribute__((format(printf, 1, 2), noreturn));
void overr_sys(const char *fmt, ...) __attribute__((format(printf, 1, 2), noreturn));
void overr_dump(const char *fmt, ...) __attribute__((format(printf, 1, 2), noreturn));
void _overr_msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void _overr_ret(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void _overr_quit(const char *fmt, ...) __attribute__((format(printf, 1, 2), noreturn));
void _overr_sys(const char *fmt, ...) __attribute__((format(printf, 1, 2), noreturn));

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_USR_KORAD_H */
