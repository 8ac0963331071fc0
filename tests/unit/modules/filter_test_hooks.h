/* Controls of the scripted test filter, reached by the tests through dlsym("ov_test_hooks"). */
#ifndef OV_FILTER_TEST_HOOKS_H
#define OV_FILTER_TEST_HOOKS_H

#include "httpfilt.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { OV_TEST_HOOK_SLOTS = 16 };

struct ov_test_filter_hooks {
  /* GetFilterVersion answers with the next row on each call (the last row repeats). */
  BOOL version_result[OV_TEST_HOOK_SLOTS];
  DWORD flags[OV_TEST_HOOK_SLOTS];
  int rows;
  int version_calls;
  DWORD server_version_seen; /* dwServerFilterVersion as the filter received it */
  /* HttpFilterProc: the test's function, or SF_STATUS_REQ_NEXT_NOTIFICATION when null. */
  DWORD (*proc)(HTTP_FILTER_CONTEXT *pfc, DWORD event, VOID *record);
  int terminate_calls;
};

#ifdef __cplusplus
}
#endif

#endif
