/* A plug-in whose GetPluginVersion fails: the host must refuse it. */
#include "plugin.h"

BOOL GetPluginVersion(HTTP_PLUGIN_VERSION *v) {
  (void)v;
  return FALSE;
}
DWORD HttpRequestProcess(OV_HTTP_REQ_CONTEXT *req, DWORD event) {
  (void)req;
  (void)event;
  return 1;
}
DWORD HttpClientException(OV_HTTP_REQ_CONTEXT *req) {
  (void)req;
  return 0;
}
