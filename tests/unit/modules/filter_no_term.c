/* A complete filter without the optional TerminateFilter. */
#include "httpfilt.h"

BOOL GetFilterVersion(HTTP_FILTER_VERSION *pVer) {
  /* The mask pairs one event with a port kind; the handler passes that event on, so the request
     goes ahead. */
  pVer->dwFlags = SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_NONSECURE_PORT;
  return TRUE;
}

DWORD HttpFilterProc(HTTP_FILTER_CONTEXT *pfc, DWORD notificationType, VOID *pvNotification) {
  (void)pfc;
  (void)notificationType;
  (void)pvNotification;
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}
