/* An ISAPI extension for the CGI server's tests, built against the published header only. Its
 * query picks what it does:
 *   (none)  header through ServerSupportFunction without a Content-Length, then a body that
 *           reports what the control block showed and what ReadClient delivered;
 *   len     the same with "Content-Length: 5" declared and 10 bytes written (5 must go out);
 *   code2   ServerSupportFunction with request code 2: reports whether it failed with EINVAL;
 *   var     GetServerVariable("URL") with a buffer exactly the value's length, then a large one;
 *   nohdr   WriteClient without a header;
 *   pending returns HSE_STATUS_PENDING. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "httpext.h"

BOOL GetExtensionVersion(HSE_VERSION_INFO *pVer) {
  pVer->dwExtensionVersion = HSE_VERSION;
  snprintf(pVer->lpszExtensionDesc, sizeof pVer->lpszExtensionDesc, "test extension");
  return TRUE;
}

static void send_header(EXTENSION_CONTROL_BLOCK *ecb, const char *extra) {
  char hdr[256];
  snprintf(hdr, sizeof hdr, "Content-Type: text/plain\r\n%s\r\n", extra);
  DWORD n = (DWORD)strlen(hdr);
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, "200 OK", &n, (LPDWORD)hdr);
}

static void write_text(EXTENSION_CONTROL_BLOCK *ecb, const char *text) {
  DWORD n = (DWORD)strlen(text);
  ecb->WriteClient(ecb->ConnID, (LPVOID)text, &n, 0);
}

DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK *ecb) {
  const char *q = ecb->lpszQueryString;
  char out[1024];
  if (strcmp(q, "pending") == 0) return HSE_STATUS_PENDING;
  if (strcmp(q, "nohdr") == 0) {
    write_text(ecb, "no header\n");
    return HSE_STATUS_SUCCESS;
  }
  if (strcmp(q, "code2") == 0) {
    errno = 0;
    BOOL r = ecb->ServerSupportFunction(ecb->ConnID, 2, NULL, NULL, NULL);
    int e = errno;
    send_header(ecb, "");
    snprintf(out, sizeof out, "code2 r=%d einval=%d\n", r, e == EINVAL);
    write_text(ecb, out);
    return HSE_STATUS_SUCCESS;
  }
  if (strcmp(q, "var") == 0) {
    char buf[256];
    DWORD size = (DWORD)strlen("/ext/echo.so");
    BOOL r1 = ecb->GetServerVariable(ecb->ConnID, "URL", buf, &size);
    int e1 = errno;
    DWORD need = size;
    size = sizeof buf;
    BOOL r2 = ecb->GetServerVariable(ecb->ConnID, "url", buf, &size);
    send_header(ecb, "");
    snprintf(out, sizeof out, "short r=%d enomem=%d need=%d; long r=%d value=%s size=%d\n", r1, e1 == ENOMEM, need, r2,
             buf, size);
    write_text(ecb, out);
    return HSE_STATUS_SUCCESS;
  }
  if (strcmp(q, "len") == 0) {
    send_header(ecb, "Content-Length: 5\r\n");
    write_text(ecb, "0123456789");
    return HSE_STATUS_SUCCESS;
  }
  /* What the control block showed, then the rest of the body through ReadClient. */
  int nul = ecb->cbAvailable > 0 && ecb->lpbData[ecb->cbAvailable - 1] == '\0';
  unsigned long sum = 0;
  for (DWORD i = 0; i < ecb->cbAvailable; ++i) sum += ecb->lpbData[i];
  DWORD got = ecb->cbAvailable, reads = 0;
  char buf[4096];
  for (;;) {
    DWORD size = sizeof buf;
    if (!ecb->ReadClient(ecb->ConnID, buf, &size) || size == 0) break;
    ++reads;
    for (DWORD i = 0; i < size; ++i) sum += (unsigned char)buf[i];
    got += size;
    nul = buf[size - 1] == '\0';
  }
  send_header(ecb, "X-Ext: yes\r\n");
  snprintf(out, sizeof out, "method=%s total=%d available=%d nul=%d got=%d sum=%lu\n", ecb->lpszMethod,
           ecb->cbTotalBytes, ecb->cbAvailable, nul, got, sum);
  write_text(ecb, out);
  return HSE_STATUS_SUCCESS;
}

BOOL TerminateExtension(DWORD dwFlags) {
  (void)dwFlags;
  return TRUE;
}
