/* An API-gateway plug-in for the plug-in host tests: counts what the host calls and keeps the
 * last message another handler distributed. Built against the published header only. */
#include <string.h>

#include "plugin.h"

static int timer_calls, exception_calls, terminate_calls, message_size;
static char message[64];

BOOL GetPluginVersion(HTTP_PLUGIN_VERSION *v) {
  if (v->dServerPluginVersion != HTTP_PLUGIN_REVISION) return FALSE;
  v->dPluginVersion = 0x10002;
  strcpy(v->sPluginDesc, "test gateway");
  return TRUE;
}
DWORD HttpRequestProcess(OV_HTTP_REQ_CONTEXT *req, DWORD event) {
  (void)req;
  return event == PG_NOTIFY_RECEIVE_REQUEST ? 1 : 0;
}
DWORD HttpClientException(OV_HTTP_REQ_CONTEXT *req) {
  (void)req;
  return ++exception_calls;
}
DWORD TimerSchedulerProcess(VOID) { return ++timer_calls; }
DWORD MessageDistribute(LPVOID data, DWORD size) {
  message_size = size;
  memcpy(message, data, (size_t)size < sizeof message ? (size_t)size : sizeof message);
  return 1;
}
BOOL TerminatePlugin(DWORD flags) {
  (void)flags;
  ++terminate_calls;
  return TRUE;
}

/* Test hooks: what the host has called so far. */
int plugin_test_count(const char *what) {
  if (strcmp(what, "timer") == 0) return timer_calls;
  if (strcmp(what, "exception") == 0) return exception_calls;
  if (strcmp(what, "terminate") == 0) return terminate_calls;
  if (strcmp(what, "message_size") == 0) return message_size;
  return -1;
}
const char *plugin_test_message(void) { return message; }
