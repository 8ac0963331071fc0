/* An ISAPI filter for the script servers' end-to-end tests, built against usrinc/httpfilt.h only.
 * PREPROC_HEADERS adds the request header "X-Filter: pre" and notes whether the request carries
 * "X-Deny"; AUTHENTICATION then refuses such a request with its own 403 reply; URL_MAP sends a
 * URL naming "mapme" to the file of the same place named "target". */
#include <string.h>

#include "httpfilt.h"

static int deny_current;

BOOL GetFilterVersion(HTTP_FILTER_VERSION *v) {
  v->dwFilterVersion = HTTP_FILTER_REVISION;
  strncpy(v->lpszFilterDesc, "script-server test filter", SF_MAX_FILTER_DESC_LEN);
  v->dwFlags = SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_AUTHENTICATION | SF_NOTIFY_URL_MAP;
  return TRUE;
}

static DWORD preproc(HTTP_FILTER_CONTEXT *pfc, HTTP_FILTER_PREPROC_HEADERS *p) {
  char buf[64];
  DWORD size = sizeof buf;
  deny_current = p->GetHeader(pfc, (LPSTR) "X-Deny:", buf, &size) == TRUE;
  p->AddHeader(pfc, (LPSTR) "X-Filter:", (LPSTR) "pre");
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

static DWORD authent(HTTP_FILTER_CONTEXT *pfc) {
  if (!deny_current) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  static const char text[] = "refused by filter\n";
  DWORD n = (DWORD)strlen(text);
  pfc->ServerSupportFunction(pfc, SF_REQ_SEND_RESPONSE_HEADER, (PVOID) "403 Forbidden",
                             (LPDWORD) "Content-Type: text/plain\r\n\r\n", NULL);
  pfc->WriteClient(pfc, (LPVOID)text, &n, 0);
  return SF_STATUS_REQ_FINISHED;
}

static DWORD url_map(HTTP_FILTER_URL_MAP *m) {
  if (strstr(m->pszURL, "mapme") == NULL) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  char *at = strstr(m->pszPhysicalPath, "mapme");
  if (at == NULL || strlen(m->pszPhysicalPath) + 2 >= (size_t)m->cbPathBuff) return SF_STATUS_REQ_ERROR;
  memmove(at + 6, at + 5, strlen(at + 5) + 1);
  memcpy(at, "target", 6);
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

DWORD HttpFilterProc(HTTP_FILTER_CONTEXT *pfc, DWORD event, VOID *record) {
  switch (event) {
    case SF_NOTIFY_PREPROC_HEADERS: return preproc(pfc, (HTTP_FILTER_PREPROC_HEADERS *)record);
    case SF_NOTIFY_AUTHENTICATION: return authent(pfc);
    case SF_NOTIFY_URL_MAP: return url_map((HTTP_FILTER_URL_MAP *)record);
    default: return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
}

BOOL TerminateFilter(DWORD flags) {
  (void)flags;
  return TRUE;
}
