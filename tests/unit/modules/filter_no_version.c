/* Exports HttpFilterProc but no GetFilterVersion. */
#include "httpfilt.h"

DWORD HttpFilterProc(HTTP_FILTER_CONTEXT *pfc, DWORD notificationType, VOID *pvNotification) {
  (void)pfc;
  (void)notificationType;
  (void)pvNotification;
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}
