/*
 * The ISAPI extension interface of Orvane: the records, constants and entry points an extension
 * shared object is written against. An extension exports GetExtensionVersion and
 * HttpExtensionProc (and optionally TerminateExtension). The CGI server loads it for one request,
 * asks for its version, calls HttpExtensionProc with the control block, calls TerminateExtension
 * and unloads it again.
 *
 * Usable from C (C11) and C++. DWORD is a signed 32-bit int and BOOL an int, as in httpfilt.h;
 * the control block is the published 192-byte layout on 64-bit platforms.
 */
#ifndef ORVANE_HTTPEXT_H
#define ORVANE_HTTPEXT_H

#include <stddef.h>

#include "httpfilt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HSE_VERSION_MAJOR 2
#define HSE_VERSION_MINOR 0
#define HSE_VERSION ((HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR)
#define HSE_LOG_BUFFER_LEN 80
#define HSE_MAX_EXT_DLL_NAME_LEN 256

/* Results of HttpExtensionProc. */
#define HSE_STATUS_SUCCESS 1
#define HSE_STATUS_SUCCESS_AND_KEEP_CONN 2
#define HSE_STATUS_PENDING 3
#define HSE_STATUS_ERROR 4

/* The one ServerSupportFunction request the server serves. */
#define HSE_REQ_SEND_RESPONSE_HEADER 3

/* TerminateExtension flag: the extension is about to be unloaded. */
#define HSE_TERM_MUST_UNLOAD 2

typedef LPVOID HCONN;
typedef unsigned char *LPBYTE;

typedef struct _HSE_VERSION_INFO {
  DWORD dwExtensionVersion;
  CHAR lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
} HSE_VERSION_INFO, *LPHSE_VERSION_INFO;

typedef struct _EXTENSION_CONTROL_BLOCK {
  DWORD cbSize;           /* 192 */
  DWORD dwVersion;        /* HSE_VERSION */
  HCONN ConnID;           /* the server's record of the request: pass it back to the callbacks */
  DWORD dwHttpStatusCode; /* the reply status the extension reports */
  CHAR lpszLogData[HSE_LOG_BUFFER_LEN];
  LPSTR lpszMethod;
  LPSTR lpszQueryString;
  LPSTR lpszPathInfo;
  LPSTR lpszPathTranslated;
  DWORD cbTotalBytes; /* body length + 1 for the NUL the server delivers after it; 0 without a body */
  DWORD cbAvailable;  /* bytes at lpbData */
  LPBYTE lpbData;
  LPSTR lpszContentType;
  BOOL (*GetServerVariable)(HCONN hConn, LPSTR lpszVariableName, LPVOID lpvBuffer, LPDWORD lpdwSize);
  BOOL (*WriteClient)(HCONN ConnID, LPVOID Buffer, LPDWORD lpdwBytes, DWORD dwReserved);
  BOOL (*ReadClient)(HCONN ConnID, LPVOID lpvBuffer, LPDWORD lpdwSize);
  BOOL (*ServerSupportFunction)(HCONN hConn, DWORD dwHSERRequest, LPVOID lpvBuffer, LPDWORD lpdwSize,
                                LPDWORD lpdwDataType);
} EXTENSION_CONTROL_BLOCK, *LPEXTENSION_CONTROL_BLOCK;

HTTPFILT_STATIC_ASSERT(sizeof(HSE_VERSION_INFO) == 260, "HSE_VERSION_INFO layout");
HTTPFILT_STATIC_ASSERT(sizeof(EXTENSION_CONTROL_BLOCK) == 192, "EXTENSION_CONTROL_BLOCK is 192 bytes");
HTTPFILT_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, cbSize) == 0, "cbSize");
HTTPFILT_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, dwVersion) == 4, "dwVersion");
HTTPFILT_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, ConnID) == 8, "ConnID");
HTTPFILT_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, dwHttpStatusCode) == 16, "dwHttpStatusCode");
HTTPFILT_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, lpszLogData) == 20, "lpszLogData");
HTTPFILT_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, lpszMethod) == 104, "lpszMethod");
HTTPFILT_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, lpszQueryString) == 112, "lpszQueryString");
HTTPFILT_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, lpszPathInfo) == 120, "lpszPathInfo");
HTTPFILT_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, lpszPathTranslated) == 128, "lpszPathTranslated");
HTTPFILT_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, cbTotalBytes) == 136, "cbTotalBytes");
HTTPFILT_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, cbAvailable) == 140, "cbAvailable");
HTTPFILT_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, lpbData) == 144, "lpbData");
HTTPFILT_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, lpszContentType) == 152, "lpszContentType");
HTTPFILT_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, GetServerVariable) == 160, "GetServerVariable");
HTTPFILT_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, WriteClient) == 168, "WriteClient");
HTTPFILT_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, ReadClient) == 176, "ReadClient");
HTTPFILT_STATIC_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, ServerSupportFunction) == 184, "ServerSupportFunction");

/* Entry points an extension exports. */
BOOL GetExtensionVersion(HSE_VERSION_INFO *pVer);
DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK *pECB);
BOOL TerminateExtension(DWORD dwFlags);

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_HTTPEXT_H */
