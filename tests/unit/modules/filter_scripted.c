/* A filter whose answers the tests script through ov_test_hooks. */
#include <string.h>

#include "filter_test_hooks.h"

/* The values are positional, so they follow the member order: one row that accepts with
   PREPROC_HEADERS, zero calls counted and no proc. */
struct ov_test_filter_hooks ov_test_hooks = {{1}, {SF_NOTIFY_PREPROC_HEADERS}, 1, 0, 0, 0, 0};

BOOL GetFilterVersion(HTTP_FILTER_VERSION *pVer) {
  /* With rows = 2, calls 0, 1 and 2 use rows 0, 1 and 1; rows = 0 gives -1, which the next line
     lifts to row 0. */
  int row = ov_test_hooks.version_calls < ov_test_hooks.rows ? ov_test_hooks.version_calls : ov_test_hooks.rows - 1;
  if (row < 0) row = 0;
  ov_test_hooks.version_calls++;
  ov_test_hooks.server_version_seen = pVer->dwServerFilterVersion;
  pVer->dwFilterVersion = HTTP_FILTER_REVISION;
  strncpy(pVer->lpszFilterDesc, "scripted test filter", SF_MAX_FILTER_DESC_LEN);
  pVer->dwFlags = ov_test_hooks.flags[row];
  return ov_test_hooks.version_result[row];
}

DWORD HttpFilterProc(HTTP_FILTER_CONTEXT *pfc, DWORD notificationType, VOID *pvNotification) {
  if (ov_test_hooks.proc != NULL) return ov_test_hooks.proc(pfc, notificationType, pvNotification);
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

BOOL TerminateFilter(DWORD dwFlags) {
  (void)dwFlags;
  ov_test_hooks.terminate_calls++;
  return TRUE;
}
