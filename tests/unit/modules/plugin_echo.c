/* A plug-in that answers through the server's call-backs, for the end-to-end tests of the plug-in
 * host. Under its prefix: /p/echo answers with what it read of the request (method, query, a
 * header, the header list, the URL) and one header of its own; /p/decline leaves the request to
 * the server; /p/hold keeps the request without answering, so that the client's leaving is
 * reported through HttpClientException; /p/fail returns an error. /p/stats tells how many close
 * notices and timer calls came. Built against the published header only. */
#include <stdio.h>
#include <string.h>

#include "plugin.h"

static OV_PLUGIN_PREPROC *cb;
static int exceptions, timer_calls;

BOOL GetPluginVersion(HTTP_PLUGIN_VERSION *v) {
  v->dPluginVersion = 0x10000;
  strcpy(v->sPluginDesc, "echo test plug-in");
  return TRUE;
}

DWORD PluginPreProcess(OV_PLUGIN_PREPROC *table) {
  cb = table;
  return 1;
}

static void var(OV_HTTP_REQ_CONTEXT *req, const char *name, char *out, int size) {
  DWORD n = size;
  if (!cb->ovhttp_ctx.GetServerVariable(req, (LPSTR)name, out, &n)) snprintf(out, (size_t)size, "(none)");
}

static DWORD answer(OV_HTTP_REQ_CONTEXT *req, const char *body) {
  return cb->ovhttp_ctx.SendResponse(req, (LPVOID)body, (DWORD)strlen(body), "text/plain") ? 1 : (DWORD)-1;
}

DWORD HttpRequestProcess(OV_HTTP_REQ_CONTEXT *req, DWORD event) {
  char url[256], method[32], query[256], test[128], body[2048];
  if (event != PG_NOTIFY_RECEIVE_REQUEST || cb == NULL) return 0;
  var(req, "URL", url, sizeof url);
  if (strcmp(url, "/p/decline") == 0) return 0;
  if (strcmp(url, "/p/fail") == 0) return (DWORD)-1;
  if (strcmp(url, "/p/hold") == 0) {
    cb->ovcom_ctx.ovscheduleTime(1);
    return 1;
  }
  if (strcmp(url, "/p/stats") == 0) {
    snprintf(body, sizeof body, "exceptions=%d timer=%s\n", exceptions, timer_calls > 0 ? "yes" : "no");
    return answer(req, body);
  }
  if (strcmp(url, "/p/echo") != 0) {
    req->dHttpStatus = 404;
    return answer(req, "no such page\n");
  }
  var(req, "REQUEST_METHOD", method, sizeof method);
  var(req, "QUERY_STRING", query, sizeof query);
  DWORD n = sizeof test;
  if (!cb->ovhttp_ctx.GetHeader(req, "X-Test", test, &n)) snprintf(test, sizeof test, "(none)");
  DWORD listlen = 0;
  LPSTR list = cb->ovhttp_ctx.GetAllHeaders(req, &listlen);
  /* A too-small buffer must report the size needed. */
  char tiny[4];
  DWORD tn = sizeof tiny;
  const BOOL tiny_ok = cb->ovhttp_ctx.GetServerVariable(req, "SERVER_PROTOCOL", tiny, &tn);
  snprintf(body, sizeof body, "method=%s\nquery=%s\nx-test=%s\nheaders=%s\nlistlen=%d\nsmall=%d/%d\nsecure=%d\n", method,
           query, test, list != NULL ? list : "(null)", listlen, tiny_ok, tn, req->bIsSecurePort);
  if (!cb->ovhttp_ctx.AddResponseHeaders(req, "X-Plugin: echo\r\nSet-Cookie: k=v\r\n")) return (DWORD)-1;
  req->dHttpStatus = 201;
  return answer(req, body);
}

DWORD HttpClientException(OV_HTTP_REQ_CONTEXT *req) {
  (void)req;
  return ++exceptions;
}

DWORD TimerSchedulerProcess(VOID) { return ++timer_calls; }
