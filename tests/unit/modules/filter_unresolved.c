/* Calls a function no library defines: loading with immediate binding must refuse it, where
   lazy binding would only fail at the first call, in the middle of a request. */
#include "httpfilt.h"

extern int ov_test_symbol_nobody_defines(void);

BOOL GetFilterVersion(HTTP_FILTER_VERSION *pVer) {
  pVer->dwFlags = SF_NOTIFY_PREPROC_HEADERS;
  return TRUE;
}

DWORD HttpFilterProc(HTTP_FILTER_CONTEXT *pfc, DWORD notificationType, VOID *pvNotification) {
  (void)pfc;
  (void)notificationType;
  (void)pvNotification;
  return ov_test_symbol_nobody_defines() ? SF_STATUS_REQ_NEXT_NOTIFICATION : SF_STATUS_REQ_ERROR;
}
