#ifndef ORVANE_USR_OVAPI_H
#define ORVANE_USR_OVAPI_H
/*
 * Application-server API: what a service function calls to read its request, write its reply
 * and end. Every call acts on the request being served (one at a time per process). Functions
 * return 1 (or a pointer) on success and -1 (or NULL) on failure with the reason in tperrno.
 * Memory handed out belongs to the request and is freed when it ends.
 */

#ifdef __cplusplus
extern "C" {
#endif

/* One service call. The library fills name, flags, len and data; method, protono, uri and kivcp
 * stay zero (services read the method, protocol and URI through ovGetEnv). */
typedef struct ovsvcinfo {
  char name[16];  /* service name */
  int method;
  int protono;
  int flags;      /* request flags */
  int len;        /* bytes of data */
  char *uri;
  char *data;     /* the query string for GET and HEAD, the raw body for POST */
  void *kivcp;
} OVSVCINFO;

/* ovReturn values: 1 failure (any unknown value counts as 1), 2 and 16 success, OVEXIT success
 * and then the process exits, OVDOWN success and then a graceful stop. */
#define OVFAIL 1
#define OVSUCCESS 2
#define OVEXIT 4
#define OVDOWN 8

int *_ovget_tperrno_addr(void);
#define tperrno (*_ovget_tperrno_addr())

/* Hooks the program may define; the library's own do nothing and return 1. */
int ovSvrInit(int argc, char **argv);
int ovSvrDone(void);

/* Request */
char *ovGetReqLine(OVSVCINFO *ovsvc);
int ovGetHdrCount(OVSVCINFO *ovsvc);
char *ovGetNthHdr(OVSVCINFO *ovsvc, int nth);
char *ovGetHdr(OVSVCINFO *ovsvc, const char *key);
int ovGetIntHdr(OVSVCINFO *ovsvc, const char *name);
long ovGetDateHdr(OVSVCINFO *ovsvc, const char *name);
char *ovGetRequestURL(OVSVCINFO *ovsvc);
int ovGetDataCount(OVSVCINFO *ovsvc);
char *ovGetNthKey(OVSVCINFO *ovsvc, int nth);
char *ovGetNthData(OVSVCINFO *ovsvc, int nth);
int ovKeyOccur(OVSVCINFO *ovsvc, const char *key);
char *ovGetValue(OVSVCINFO *ovsvc, const char *key, int nth);
char *ovGetData(OVSVCINFO *ovsvc, const char *key);
long ovGetFileLen(OVSVCINFO *ovsvc, const char *key);
char *ovGetFileName(OVSVCINFO *ovsvc, const char *key);
int ovSaveFile(OVSVCINFO *ovsvc, const char *name, const char *path);
char *ovGetEnv(OVSVCINFO *ovsvc, const char *key);

/* Response */
int ovPut(OVSVCINFO *ovsvc, const char *value, int len);
int ovPutStr(OVSVCINFO *ovsvc, const char *value);
int ovprint(OVSVCINFO *ovsvc, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int ovPrint(OVSVCINFO *ovsvc, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int ovPutHdr(OVSVCINFO *ovsvc, const char *name, const char *value);
int ovPutIntHdr(OVSVCINFO *ovsvc, const char *name, int ivalue);
int ovPutDateHdr(OVSVCINFO *ovsvc, const char *name, long date);
int ovSetHdr(OVSVCINFO *ovsvc, const char *name, const char *value);
int ovSetStatus(OVSVCINFO *ovsvc, int sc, const char *sm);
int ovSendRedirect(OVSVCINFO *ovsvc, const char *location);
int ovSendError(OVSVCINFO *ovsvc, int status, const char *msg);
int ovFlush(OVSVCINFO *rqst);
int ovPutFile(OVSVCINFO *ovsvc, const char *path);
int ovPutPartialFile(OVSVCINFO *ovsvc, const char *path, int offset, int sz);

/* Control */
void ovReturn(OVSVCINFO *rqst, int rval) __attribute__((noreturn));
void ovForward(OVSVCINFO *rqst, const char *uri, void *skbuf) __attribute__((noreturn));
int ovInclude(OVSVCINFO *rqst, const char *uri, void *skbuf);
void *ovMalloc(OVSVCINFO *ovsvc, int size);
int ovFree(OVSVCINFO *ovsvc, void *block);
int ovGetErrno(void);
int orvanereadenv(const char *file, const char *label);
int korad_init(const char *cname);
int korad_done(void);

/* Cookies: every string is a per-request copy; NULL means not set. A new or parsed cookie has
 * maxage -1 (not set), version 0 and secure 0. */
typedef struct cookie {
  char *name;
  char *value;
  char *domain;
  char *path;
  char *comment;
  int maxage;   /* seconds; -1 not set */
  int version;  /* 0 or 1 */
  int secure;   /* 0 or 1 */
} cookie_t;

cookie_t *ovCreateCookie(OVSVCINFO *ovsvc, const char *name, const char *value);
int ovCookieGetVersion(OVSVCINFO *ovsvc, cookie_t *cookie);
char *ovCookieGetName(OVSVCINFO *ovsvc, cookie_t *cookie);
char *ovCookieGetValue(OVSVCINFO *ovsvc, cookie_t *cookie);
char *ovCookieGetDomain(OVSVCINFO *ovsvc, cookie_t *cookie);
char *ovCookieGetPath(OVSVCINFO *ovsvc, cookie_t *cookie);
int ovCookieSetMaxAge(OVSVCINFO *ovsvc, cookie_t *cookie, int maxage);
int ovCookieSetVersion(OVSVCINFO *ovsvc, cookie_t *cookie, int version);
int ovCookieSetSecure(OVSVCINFO *ovsvc, cookie_t *cookie, int secure);
int ovCookieSetComment(OVSVCINFO *ovsvc, cookie_t *cookie, const char *comment);
int ovCookieSetPath(OVSVCINFO *ovsvc, cookie_t *cookie, const char *path);
int ovCookieSetDomain(OVSVCINFO *ovsvc, cookie_t *cookie, const char *domain);
int ovCookieSetValue(OVSVCINFO *ovsvc, cookie_t *cookie, const char *value);
int ovPutCookie(OVSVCINFO *ovsvc, cookie_t *cookie);
cookie_t *ovGetCookie(OVSVCINFO *ovsvc, const char *name);
char *ovURLencode(OVSVCINFO *ovsvc, const char *src, char *dest, int *dest_len);
char *ovURLdecode(OVSVCINFO *ovsvc, const char *src, char *dest, int *dest_len);

/* Sessions: kept by the handlers, fetched for the request on first use and sent back by ovReturn
 * and ovForward. A SESSION pointer is good for the current request only; ovSessionSetValue may
 * move the session, so keep the pointer it returns. */
typedef struct session_s SESSION;

int ovIsRequestedSessionIdValid(OVSVCINFO *ovsvc);
char *ovGetRequestedSessionId(OVSVCINFO *ovsvc);
SESSION *ovCreateSession(OVSVCINFO *ovsvc);
SESSION *ovGetSession(OVSVCINFO *ovsvc);
long ovSessionGetCreationTime(SESSION *session);
long ovSessionGetLastAccessedTime(SESSION *session);
int ovSessionGetMaxInactiveInterval(SESSION *session);
int ovSessionIsNew(SESSION *session);
int ovSessionSetMaxInactiveInterval(SESSION *session, int interval);
void *ovSessionGetValue(SESSION *session, const char *name, int *len);
int ovSessionRemoveValue(SESSION *session, const char *name);
SESSION *ovSessionSetValue(SESSION *session, const char *name, const void *value, int len);
int ovSessionInvalidate(SESSION *session);
char **ovSessionGetValueNames(SESSION *session, int *num);
char *ovSessionGetId(SESSION *session);

/* User log */
int UserLog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int userlog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int userlog2(const char *idata, int ilen);
int ulogsync(void);

/* Error reports: _overr_* to the manager's system log, overr_* to standard error; the _ret and
 * _sys forms add the error number and its text, the _quit, _sys and dump forms end the process. */
void _overr_msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void _overr_ret(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void _overr_quit(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void _overr_sys(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void overr_msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void overr_ret(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void overr_quit(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void overr_sys(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void overr_dump(const char *fmt, ...) __attribute__((format(printf, 1, 2), noreturn));

/* Signals: handlers that a service's critical section may hold back */
typedef void (*ov_sighandler_t)(int);
ov_sighandler_t _orvane_signal(int signo, ov_sighandler_t handler);
int _orvane_defer_sigs(int method, int value);

#ifdef __cplusplus
}
#endif
#endif
