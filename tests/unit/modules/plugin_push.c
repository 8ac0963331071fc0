/* A WEBSOCKET plug-in for the end-to-end tests of push users: it takes every push client the
 * server gives it, and each second sends the pushes it finds as files push-* in its ConfigPath
 * directory (content "users;message", the message framed as one WebSocket text frame), renaming
 * each file to sent-* once handed to SendWebsocketMsg. /stats answers how many close notices came.
 * Built against the published header only. */
#include <dirent.h>
#include <stdio.h>
#include <string.h>

#include "plugin.h"

static OV_PLUGIN_PREPROC *cb;
static int exceptions;

BOOL GetPluginVersion(HTTP_PLUGIN_VERSION *v) {
  v->dPluginVersion = 0x10000;
  strcpy(v->sPluginDesc, "push test plug-in");
  return TRUE;
}

DWORD PluginPreProcess(OV_PLUGIN_PREPROC *table) {
  cb = table;
  return 1;
}

DWORD HttpRequestProcess(OV_HTTP_REQ_CONTEXT *req, DWORD event) {
  (void)req;
  return event == PG_NOTIFY_RECEIVE_REQUEST && cb != NULL ? 1 : 0;
}

DWORD HttpClientException(OV_HTTP_REQ_CONTEXT *req) {
  (void)req;
  return ++exceptions;
}

static void send_file(const char *dir, const char *name) {
  char path[512], sent[512], text[256];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  FILE *f = fopen(path, "r");
  if (f == NULL) return;
  const size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = '\0';
  char *semi = strchr(text, ';');
  if (semi == NULL || strlen(semi + 1) > 125) return;
  *semi = '\0';
  const size_t ulen = strlen(text), mlen = strlen(semi + 1);
  char *users = cb->ovcom_ctx.ovmemAlloc((DWORD)ulen + 1);
  unsigned char *data = cb->ovcom_ctx.ovmemAlloc((DWORD)mlen + 2);
  if (users == NULL || data == NULL) return;
  memcpy(users, text, ulen + 1);
  data[0] = 0x81;
  data[1] = (unsigned char)mlen;
  memcpy(data + 2, semi + 1, mlen);
  cb->ovhttp_ctx.SendWebsocketMsg(users, (DWORD)ulen, data, (DWORD)mlen + 2);
  snprintf(sent, sizeof sent, "%s/sent-%s", dir, name + 5);
  rename(path, sent);
}

DWORD TimerSchedulerProcess(VOID) {
  if (cb == NULL) return 0;
  DIR *d = opendir(cb->sConfigPath);
  if (d == NULL) return 0;
  struct dirent *e;
  while ((e = readdir(d)) != NULL)
    if (strncmp(e->d_name, "push-", 5) == 0) send_file(cb->sConfigPath, e->d_name);
  closedir(d);
  return 1;
}
