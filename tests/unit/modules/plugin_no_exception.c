/* A plug-in without the required HttpClientException: the host must refuse it. */
#include "plugin.h"

BOOL GetPluginVersion(HTTP_PLUGIN_VERSION *v) {
  v->dPluginVersion = 0x10000;
  return TRUE;
}
DWORD HttpRequestProcess(OV_HTTP_REQ_CONTEXT *req, DWORD event) {
  (void)req;
  (void)event;
  return 1;
}
