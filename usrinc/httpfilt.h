/*
 * The ISAPI filter interface of Orvane: the types, records, constants and entry points a filter
 * shared object is written against. A filter exports GetFilterVersion and HttpFilterProc (and
 * optionally TerminateFilter); the server loads it with immediate symbol binding, asks for its
 * version and event flags once, and then calls HttpFilterProc for each event it registered for.
 *
 * Usable from C (C11) and C++. The record layouts are fixed: a filter built against this header
 * must find every field where the server puts it.
 */
#ifndef ORVANE_HTTPFILT_H
#define ORVANE_HTTPFILT_H

#include <stddef.h>

#ifdef __cplusplus
#define HTTPFILT_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define HTTPFILT_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

typedef int BOOL;
typedef int DWORD; /* signed 32-bit */
typedef DWORD *LPDWORD;
typedef short WORD;
typedef long LONG; /* 64-bit on the platforms the server runs on */
typedef char CHAR;
typedef char *LPSTR;
typedef void *LPVOID;
typedef void *PVOID;
typedef void VOID;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define HTTP_FILTER_REVISION 0x40000
#define SF_MAX_FILTER_DESC_LEN (256 + 1)

/* Results of HttpFilterProc. */
enum SF_STATUS_TYPE {
  SF_STATUS_REQ_FINISHED = 0x8000000,
  SF_STATUS_REQ_FINISHED_KEEP_CONN = 0x8000001,
  SF_STATUS_REQ_NEXT_NOTIFICATION = 0x8000002,
  SF_STATUS_REQ_HANDLED_NOTIFICATION = 0x8000003,
  SF_STATUS_REQ_ERROR = 0x8000004,
  SF_STATUS_REQ_READ_NEXT = 0x8000005
};

/* Request codes of ServerSupportFunction; 3000 and up are Orvane's own. */
enum SF_REQ_TYPE {
  SF_REQ_SEND_RESPONSE_HEADER = 0,
  SF_REQ_ADD_HEADERS_ON_DENIAL = 1,
  SF_REQ_SET_NEXT_READ_SIZE = 2,
  SF_REQ_SET_PROXY_INFO = 3,
  SF_REQ_GET_CONNID = 4,
  SF_REQ_SET_CERTIFICATE_INFO = 5,
  SF_REQ_GET_PROPERTY = 6,
  SF_REQ_NORMALISE_URL = 7,
  SF_REQ_DISABLE_NOTIFICATIONS = 8,
  SF_REQ_GET_NOTES = 3000,
  SF_REQ_SET_NOTES = 3001,
  SF_REQ_ADD_NOTES = 3002,
  SF_REQ_READ_CLIENT = 3003,
  SF_REQ_SET_SERVER_VARIABLE = 3004
};

/* dwFlags of HTTP_FILTER_VERSION: port kinds, events and the priority field. */
#define SF_NOTIFY_SECURE_PORT 0x00000001
#define SF_NOTIFY_NONSECURE_PORT 0x00000002
#define SF_NOTIFY_SEND_RESPONSE 0x00000040
#define SF_NOTIFY_END_OF_REQUEST 0x00000080
#define SF_NOTIFY_END_OF_NET_SESSION 0x00000100
#define SF_NOTIFY_LOG 0x00000200
#define SF_NOTIFY_SEND_RAW_DATA 0x00000400
#define SF_NOTIFY_ACCESS_DENIED 0x00000800
#define SF_NOTIFY_URL_MAP 0x00001000
#define SF_NOTIFY_AUTHENTICATION 0x00002000
#define SF_NOTIFY_PREPROC_HEADERS 0x00004000
#define SF_NOTIFY_READ_RAW_DATA 0x00008000
#define SF_NOTIFY_ORDER_LOW 0x00020000
#define SF_NOTIFY_ORDER_MEDIUM 0x00040000
#define SF_NOTIFY_ORDER_HIGH 0x00080000
#define SF_NOTIFY_ORDER_DEFAULT SF_NOTIFY_ORDER_LOW
#define SF_NOTIFY_ORDER_MASK 0x000e0000

/* One per loaded filter, owned by the server. */
typedef struct _HTTP_FILTER_CONTEXT {
  DWORD cbSize;         /* 72 */
  DWORD Revision;       /* HTTP_FILTER_REVISION */
  PVOID ServerContext;  /* the server's own; never touched by the filter */
  DWORD ulReserved;
  BOOL fIsSecurePort;   /* the request came over TLS */
  PVOID pFilterContext; /* the filter's own; never touched by the server */
  BOOL (*GetServerVariable)(struct _HTTP_FILTER_CONTEXT *pfc, LPSTR lpszVariableName, LPVOID lpvBuffer,
                            LPDWORD lpdwSize);
  BOOL (*AddResponseHeaders)(struct _HTTP_FILTER_CONTEXT *pfc, LPSTR lpszHeaders, DWORD dwReserved);
  BOOL (*WriteClient)(struct _HTTP_FILTER_CONTEXT *pfc, LPVOID Buffer, LPDWORD lpdwBytes, DWORD dwReserved);
  VOID *(*AllocMem)(struct _HTTP_FILTER_CONTEXT *pfc, DWORD cbSize, DWORD dwReserved);
  /* SEND_RESPONSE_HEADER passes extra header text in place of the size pointer; the notes
     requests pass the value buffer in place of the data-type pointer. */
  BOOL (*ServerSupportFunction)(struct _HTTP_FILTER_CONTEXT *pfc, enum SF_REQ_TYPE sfReq, PVOID pData,
                                LPDWORD lpdwSize, LPDWORD lpdwDataType);
} HTTP_FILTER_CONTEXT, *PHTTP_FILTER_CONTEXT;

/* PREPROC_HEADERS (and SEND_RESPONSE) notification record. */
typedef struct _HTTP_FILTER_PREPROC_HEADERS {
  BOOL (*GetHeader)(struct _HTTP_FILTER_CONTEXT *pfc, LPSTR lpszName, LPVOID lpvBuffer, LPDWORD lpdwSize);
  BOOL (*SetHeader)(struct _HTTP_FILTER_CONTEXT *pfc, LPSTR lpszName, LPSTR lpszValue);
  BOOL (*AddHeader)(struct _HTTP_FILTER_CONTEXT *pfc, LPSTR lpszName, LPSTR lpszValue);
  DWORD HttpStatus;
  DWORD dwReserved;
} HTTP_FILTER_PREPROC_HEADERS, *PHTTP_FILTER_PREPROC_HEADERS;
typedef HTTP_FILTER_PREPROC_HEADERS HTTP_FILTER_SEND_RESPONSE;
typedef PHTTP_FILTER_PREPROC_HEADERS PHTTP_FILTER_SEND_RESPONSE;

/* AUTHENTICATION notification record. */
typedef struct _HTTP_FILTER_AUTHENT {
  CHAR *pszUser;
  DWORD cbUserBuff;
  CHAR *pszPassword;
  DWORD cbPasswordBuff;
} HTTP_FILTER_AUTHENT, *PHTTP_FILTER_AUTHENT;

/* URL_MAP notification record. */
typedef struct _HTTP_FILTER_URL_MAP {
  const CHAR *pszURL;
  CHAR *pszPhysicalPath;
  DWORD cbPathBuff;
} HTTP_FILTER_URL_MAP, *PHTTP_FILTER_URL_MAP;

/* Filled by the filter's GetFilterVersion. */
typedef struct _HTTP_FILTER_VERSION {
  DWORD dwServerFilterVersion;
  DWORD dwFilterVersion;
  CHAR lpszFilterDesc[SF_MAX_FILTER_DESC_LEN + 1];
  DWORD dwFlags;
} HTTP_FILTER_VERSION, *PHTTP_FILTER_VERSION;

HTTPFILT_STATIC_ASSERT(sizeof(DWORD) == 4, "DWORD is a 32-bit integer");
HTTPFILT_STATIC_ASSERT(sizeof(LONG) == 8, "LONG is a 64-bit integer");
HTTPFILT_STATIC_ASSERT(sizeof(WORD) == 2, "WORD is a 16-bit integer");
HTTPFILT_STATIC_ASSERT(sizeof(HTTP_FILTER_CONTEXT) == 72, "context record is 72 bytes");
HTTPFILT_STATIC_ASSERT(offsetof(HTTP_FILTER_CONTEXT, ServerContext) == 8, "ServerContext at 8");
HTTPFILT_STATIC_ASSERT(offsetof(HTTP_FILTER_CONTEXT, fIsSecurePort) == 20, "fIsSecurePort at 20");
HTTPFILT_STATIC_ASSERT(offsetof(HTTP_FILTER_CONTEXT, pFilterContext) == 24, "pFilterContext at 24");
HTTPFILT_STATIC_ASSERT(offsetof(HTTP_FILTER_CONTEXT, GetServerVariable) == 32, "call-backs from 32");
HTTPFILT_STATIC_ASSERT(offsetof(HTTP_FILTER_CONTEXT, ServerSupportFunction) == 64, "last call-back at 64");
HTTPFILT_STATIC_ASSERT(sizeof(HTTP_FILTER_VERSION) == 272, "version record is 272 bytes");
HTTPFILT_STATIC_ASSERT(offsetof(HTTP_FILTER_VERSION, lpszFilterDesc) == 8, "description at 8");
HTTPFILT_STATIC_ASSERT(offsetof(HTTP_FILTER_VERSION, dwFlags) == 268, "dwFlags at 268");
HTTPFILT_STATIC_ASSERT(sizeof(HTTP_FILTER_PREPROC_HEADERS) == 32, "PREPROC_HEADERS record is 32 bytes");
HTTPFILT_STATIC_ASSERT(sizeof(HTTP_FILTER_AUTHENT) == 32, "AUTHENT record is 32 bytes");
HTTPFILT_STATIC_ASSERT(sizeof(HTTP_FILTER_URL_MAP) == 24, "URL_MAP record is 24 bytes");

/* Entry points a filter exports. */
BOOL GetFilterVersion(HTTP_FILTER_VERSION *pVer);
DWORD HttpFilterProc(HTTP_FILTER_CONTEXT *pfc, DWORD notificationType, VOID *pvNotification);
BOOL TerminateFilter(DWORD dwFlags);

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_HTTPFILT_H */
