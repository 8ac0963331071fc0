/* Exports GetFilterVersion but no HttpFilterProc. */
#include "httpfilt.h"

BOOL GetFilterVersion(HTTP_FILTER_VERSION *pVer) {
  pVer->dwFlags = SF_NOTIFY_PREPROC_HEADERS;
  return TRUE;
}
