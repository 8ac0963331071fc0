// A test application server: one service per behaviour the end-to-end tests check, written as a
// user would against the public headers (and the keyed string buffer for forward parameters); the
// service table is written by hand.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "korad.h"
#include "ovapi.h"
#include "ovtx.h"
#include "skbuf.h"
#include "svct.h"

extern "C" {

static const char *or_null(const char *s) { return s != NULL ? s : "(null)"; }

/* Every parameter, the path info and a few variables, one per line. */
void svc1(void *arg) {
  OVSVCINFO *s = static_cast<OVSVCINFO *>(arg);
  const char *st = ovGetValue(s, "st", 1);
  if (st != NULL) {
    int r = ovSetStatus(s, atoi(st), NULL);
    ovprint(s, "setstatus=%d tperrno=%d\n", r, tperrno);
  }
  if (ovGetValue(s, "log", 1) != NULL) {
    UserLog("%d items", 3);
    ulogsync();
  }
  ovprint(s, "PATH_INFO=%s\n", or_null(ovGetEnv(s, "PATH_INFO")));
  ovprint(s, "SCRIPT_NAME=%s\n", or_null(ovGetEnv(s, "SCRIPT_NAME")));
  ovprint(s, "REQUEST_METHOD=%s\n", or_null(ovGetEnv(s, "REQUEST_METHOD")));
  ovprint(s, "UA=%s\n", or_null(ovGetEnv(s, "http_user_agent")));
  for (int i = 1; i <= ovGetDataCount(s); i++) {
    const char *v = ovGetNthData(s, i);
    ovprint(s, "param %s=[%s]\n", ovGetNthKey(s, i), or_null(v));
  }
  ovReturn(s, OVSUCCESS);
}

/* Sleeps past any SvcTime the tests set. */
void slow(void *arg) {
  OVSVCINFO *s = static_cast<OVSVCINFO *>(arg);
  for (int i = 0; i < 10; i++) sleep(1);
  ovPutStr(s, "slow done\n");
  ovReturn(s, OVSUCCESS);
}

void noret(void *arg) { ovPutStr(static_cast<OVSVCINFO *>(arg), "never sent\n"); }

/* n bytes (default 10000) of 'x', written 512 at a time. */
void flush(void *arg) {
  OVSVCINFO *s = static_cast<OVSVCINFO *>(arg);
  const char *n = ovGetValue(s, "n", 1);
  int left = n != NULL ? atoi(n) : 10000;
  char block[512];
  memset(block, 'x', sizeof block);
  while (left > 0) {
    int k = left < (int)sizeof block ? left : (int)sizeof block;
    ovPut(s, block, k);
    left -= k;
  }
  ovReturn(s, OVSUCCESS);
}

void file(void *arg) {
  OVSVCINFO *s = static_cast<OVSVCINFO *>(arg);
  if (ovPutFile(s, or_null(ovGetValue(s, "path", 1))) < 0) ovprint(s, "putfile failed tperrno=%d\n", tperrno);
  ovReturn(s, OVSUCCESS);
}

void redir(void *arg) {
  OVSVCINFO *s = static_cast<OVSVCINFO *>(arg);
  ovSendRedirect(s, "page2");
  ovReturn(s, OVSUCCESS);
}

/* Forwards to ?to=..., with the pair k1="a b" when skb is given. */
void fwd(void *arg) {
  OVSVCINFO *s = static_cast<OVSVCINFO *>(arg);
  SKBUF *skb = NULL;
  if (ovGetValue(s, "skb", 1) != NULL) {
    skb = skbcreate(0);
    skbput(skb, "k1", "a b");
  }
  ovForward(s, or_null(ovGetValue(s, "to", 1)), skb);
}

/* OVEXIT, or OVDOWN with mode=down. */
void exit_svc(void *arg) {
  OVSVCINFO *s = static_cast<OVSVCINFO *>(arg);
  const char *mode = ovGetValue(s, "mode", 1);
  ovPutStr(s, "bye\n");
  ovReturn(s, mode != NULL && strcmp(mode, "down") == 0 ? OVDOWN : OVEXIT);
}

/* Upload f: its client name and length, saved to ?save=... when given. */
void up(void *arg) {
  OVSVCINFO *s = static_cast<OVSVCINFO *>(arg);
  const char *save = ovGetValue(s, "save", 1);
  ovprint(s, "name=%s len=%ld\n", or_null(ovGetFileName(s, "f")), ovGetFileLen(s, "f"));
  if (save != NULL) ovprint(s, "save=%d\n", ovSaveFile(s, "f", save));
  if (ovGetValue(s, "wait", 1) != NULL) sleep(3);
  ovReturn(s, OVSUCCESS);
}

/* Sessions: count raises n, peek only reads it, drop invalidates, put stores ?len= bytes (moving
 * the session), ttl sets the inactive interval. Each prints n, the session id and this pid. */
static void session_line(OVSVCINFO *s, SESSION *ss) {
  int len = 0;
  const char *n = (const char *)ovSessionGetValue(ss, "n", &len);
  ovprint(s, "n=%s new=%d id=%s pid=%d\n", n != NULL ? n : "none", ovSessionIsNew(ss), or_null(ovSessionGetId(ss)),
          (int)getpid());
}

void count(void *arg) {
  OVSVCINFO *s = static_cast<OVSVCINFO *>(arg);
  SESSION *ss = ovGetSession(s);
  if (ss == NULL) {
    ovprint(s, "no session tperrno=%d\n", tperrno);
    ovReturn(s, OVSUCCESS);
  }
  int len = 0;
  const char *v = (const char *)ovSessionGetValue(ss, "n", &len);
  char buf[16];
  snprintf(buf, sizeof buf, "%d", v != NULL ? atoi(v) + 1 : 1);
  ss = ovSessionSetValue(ss, "n", buf, 0);
  session_line(s, ss);
  ovReturn(s, OVSUCCESS);
}

void peek(void *arg) {
  OVSVCINFO *s = static_cast<OVSVCINFO *>(arg);
  ovprint(s, "requested=%d\n", ovIsRequestedSessionIdValid(s));
  SESSION *ss = ovGetSession(s);
  if (ss != NULL) session_line(s, ss);
  ovReturn(s, OVSUCCESS);
}

void drop(void *arg) {
  OVSVCINFO *s = static_cast<OVSVCINFO *>(arg);
  SESSION *ss = ovGetSession(s);
  const int r = ovSessionInvalidate(ss);
  int len = 0;
  const void *after = ovSessionGetValue(ss, "n", &len);
  ovprint(s, "invalidate=%d after=%s tperrno=%d\n", r, after != NULL ? "value" : "null", tperrno);
  ovReturn(s, OVSUCCESS);
}

void put(void *arg) {
  OVSVCINFO *s = static_cast<OVSVCINFO *>(arg);
  const char *l = ovGetValue(s, "len", 1);
  const int want = l != NULL ? atoi(l) : 3000;
  SESSION *ss = ovGetSession(s);
  char *big = (char *)malloc((size_t)want + 1);
  memset(big, 'x', (size_t)want);
  big[want] = 0;
  SESSION *moved = ovSessionSetValue(ss, "big", big, want);
  free(big);
  const long old_time = ovSessionGetCreationTime(ss);
  ovprint(s, "moved=%d old=%ld tperrno=%d\n", moved != ss, old_time, tperrno);
  int len = 0;
  ovSessionGetValue(moved, "big", &len);
  ovprint(s, "biglen=%d\n", len);
  ovReturn(s, OVSUCCESS);
}

void ttl(void *arg) {
  OVSVCINFO *s = static_cast<OVSVCINFO *>(arg);
  const char *t = ovGetValue(s, "s", 1);
  SESSION *ss = ovGetSession(s);
  ovSessionSetMaxInactiveInterval(ss, t != NULL ? atoi(t) : 1800);
  ss = ovSessionSetValue(ss, "n", "1", 0);
  session_line(s, ss);
  ovReturn(s, OVSUCCESS);
}

/* Runs sec seconds (default 4), touching the file ?mark=... first, with an administration call on
   the manager connection every 200 ms: manager messages such as DOWN are read during the service. */
void hold(void *arg) {
  OVSVCINFO *s = static_cast<OVSVCINFO *>(arg);
  const char *mark = ovGetValue(s, "mark", 1);
  const char *sec = ovGetValue(s, "sec", 1);
  if (mark != NULL) fclose(fopen(mark, "w"));
  for (int i = 0; i < (sec != NULL ? atoi(sec) : 4) * 5; i++) {
    if (korad(KORAD_CLEAR, (void *)"", KORAD_OPT_SVR) < 0) ovprint(s, "korad failed: tperrno=%d\n", tperrno);
    usleep(200000);
  }
  ovPutStr(s, "held\n");
  ovReturn(s, OVSUCCESS);
}

}  // extern "C"

static char n_svc1[] = "svc1", n_slow[] = "slow", n_noret[] = "noret", n_flush[] = "flush", n_file[] = "file",
            n_redir[] = "redir", n_fwd[] = "fwd", n_exit[] = "exit", n_up[] = "up", n_count[] = "count",
            n_peek[] = "peek", n_drop[] = "drop", n_put[] = "put", n_ttl[] = "ttl", n_hold[] = "hold",
            n_end[] = "end of _svc_tab";
_svc_t _svc_tab[] = {{n_svc1, svc1, 0},  {n_slow, slow, 0}, {n_noret, noret, 0},   {n_flush, flush, 0},
                     {n_file, file, 0},  {n_redir, redir, 0}, {n_fwd, fwd, 0},     {n_exit, exit_svc, 0},
                     {n_up, up, -100},   {n_count, count, -100}, {n_peek, peek, -100}, {n_drop, drop, -100},
                     {n_put, put, -100}, {n_ttl, ttl, -100},   {n_hold, hold, -100}, {n_end, NULL, 0}};
int _svc_tab_size = 15;
