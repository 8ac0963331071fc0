/*
 * The HTTP plug-in interface of Orvane: the records, callback tables and entry points a plug-in
 * shared library is written against. A plug-in exports GetPluginVersion, HttpRequestProcess and
 * HttpClientException (and optionally TimerSchedulerProcess, MessageDistribute, TerminatePlugin
 * and PluginPreProcess); the server loads it with immediate symbol binding, and the plug-in
 * reaches the server only through the function tables of OV_PLUGIN_PREPROC.
 *
 * Usable from C (C11) and C++. The record layouts are fixed: a plug-in built against this header
 * must find every field where the server puts it. Everything runs on the server's event-loop
 * thread: no callback may block.
 */
#ifndef ORVANE_PLUGIN_H
#define ORVANE_PLUGIN_H

#include <stddef.h>

#ifdef __cplusplus
#define PLUGIN_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define PLUGIN_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#ifndef ORVANE_HTTPFILT_H
typedef int BOOL;
typedef int DWORD; /* signed 32-bit */
typedef DWORD *LPDWORD;
typedef long LONG; /* 64-bit on the platforms the server runs on */
typedef char CHAR;
typedef char *LPSTR;
typedef void *LPVOID;
typedef void VOID;
#endif

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* Version 2.0: major in the high 16 bits, minor in the low 16 bits. */
#define HTTP_PLUGIN_REVISION 0x20000
#define PLUGIN_MAX_DESC_LEN 258
#define PLUGIN_MAX_PATH_LEN 256

/* Events of HttpRequestProcess. */
#define PG_NOTIFY_RECEIVE_REQUEST 1
#define PG_NOTIFY_CLOSE_CLIENT 2

/* dStatus of a request record. */
#define PG_REQ_WITH_PLUGIN 2
#define PG_REQ_CLOSED 3

/* dHttpStatus that hands the request on to the API gateway. */
#define PG_HTTP_STATUS_TO_GATEWAY 300

typedef struct _HTTP_PLUGIN_VERSION {
  DWORD dServerPluginVersion;           /* filled by the server */
  DWORD dPluginVersion;                 /* filled by the plug-in */
  CHAR sPluginDesc[PLUGIN_MAX_DESC_LEN]; /* filled by the plug-in */
} HTTP_PLUGIN_VERSION, *PHTTP_PLUGIN_VERSION;

/* One per request handed to the plug-in; valid until SendResponse or HttpClientException. */
typedef struct _OV_HTTP_REQ_CONTEXT {
  DWORD dSize;            /* 64 */
  DWORD dStatus;          /* PG_REQ_WITH_PLUGIN, then PG_REQ_CLOSED after the close notice */
  DWORD dClientno;        /* the client slot */
  DWORD dReq_sequence;    /* the client's request sequence number */
  DWORD dReq_streamid;    /* 1 */
  DWORD dReq_bodysize;    /* request body length from the request header */
  DWORD dReq_hdrcount;    /* number of request header fields */
  LPVOID lpvReqHeaders;   /* GetAllHeaders' buffer, null until asked */
  DWORD dRevision;        /* HTTP_PLUGIN_REVISION */
  LPVOID lpvClientContext; /* the server's client record; null after the close notice */
  BOOL bIsSecurePort;     /* 1 for an https request */
  DWORD dHttpStatus;      /* 200 at hand-over; set before SendResponse */
} OV_HTTP_REQ_CONTEXT, *POV_HTTP_REQ_CONTEXT;

typedef VOID (*OV_EVENT_CALLBACK)(LPVOID event, LPVOID arg);

typedef struct _OV_EVENT_CONTEXT {
  LPVOID (*ovevAlloc)(DWORD fd);
  BOOL (*ovevFree)(LPVOID event);
  BOOL (*ovevSetRead)(LPVOID event, OV_EVENT_CALLBACK callback, LPVOID arg);
  BOOL (*ovevSetWrite)(LPVOID event, OV_EVENT_CALLBACK callback, LPVOID arg);
  BOOL (*ovevClearRead)(LPVOID event);
  BOOL (*ovevClearWrite)(LPVOID event);
} OV_EVENT_CONTEXT;

typedef struct _OV_COMFUNC_CONTEXT {
  LPVOID (*ovmemAlloc)(DWORD size);
  LPVOID (*ovmemFree)(LPVOID block); /* always null */
  DWORD (*ovscheduleTime)(DWORD seconds);
  DWORD (*messageDistribute)(LPVOID data, DWORD size);
} OV_COMFUNC_CONTEXT;

typedef struct _OV_HTTPFUNC_CONTEXT {
  BOOL (*GetServerVariable)(OV_HTTP_REQ_CONTEXT *req, LPSTR name, LPVOID buffer, LPDWORD size);
  BOOL (*GetHeader)(OV_HTTP_REQ_CONTEXT *req, LPSTR name, LPVOID buffer, LPDWORD size);
  LPSTR (*GetAllHeaders)(OV_HTTP_REQ_CONTEXT *req, LPDWORD size);
  BOOL (*AddResponseHeaders)(OV_HTTP_REQ_CONTEXT *req, LPSTR headers);
  BOOL (*SendResponse)(OV_HTTP_REQ_CONTEXT *req, LPVOID body, DWORD size, LPSTR content_type);
  BOOL (*SendWebsocketMsg)(LPSTR users, DWORD users_size, LPVOID data, DWORD data_size);
} OV_HTTPFUNC_CONTEXT;

/* The callback table given to PluginPreProcess. */
typedef struct _OV_PLUGIN_PREPROC {
  DWORD dKivno;  /* the handler's index in the node */
  DWORD dKivpid; /* its process id */
  CHAR sConfigPath[PLUGIN_MAX_PATH_LEN];
  OV_EVENT_CONTEXT ovev_ctx;
  OV_COMFUNC_CONTEXT ovcom_ctx;
  OV_HTTPFUNC_CONTEXT ovhttp_ctx;
} OV_PLUGIN_PREPROC, *POV_PLUGIN_PREPROC;

PLUGIN_STATIC_ASSERT(sizeof(DWORD) == 4 && sizeof(BOOL) == 4 && sizeof(LPVOID) == 8, "plug-in scalar sizes");
PLUGIN_STATIC_ASSERT(sizeof(HTTP_PLUGIN_VERSION) == 268, "HTTP_PLUGIN_VERSION size");
PLUGIN_STATIC_ASSERT(offsetof(HTTP_PLUGIN_VERSION, dPluginVersion) == 4, "dPluginVersion");
PLUGIN_STATIC_ASSERT(offsetof(HTTP_PLUGIN_VERSION, sPluginDesc) == 8, "sPluginDesc");
PLUGIN_STATIC_ASSERT(sizeof(OV_PLUGIN_PREPROC) == 392, "OV_PLUGIN_PREPROC size");
PLUGIN_STATIC_ASSERT(offsetof(OV_PLUGIN_PREPROC, dKivpid) == 4, "dKivpid");
PLUGIN_STATIC_ASSERT(offsetof(OV_PLUGIN_PREPROC, sConfigPath) == 8, "sConfigPath");
PLUGIN_STATIC_ASSERT(offsetof(OV_PLUGIN_PREPROC, ovev_ctx) == 264, "ovev_ctx");
PLUGIN_STATIC_ASSERT(offsetof(OV_PLUGIN_PREPROC, ovcom_ctx) == 312, "ovcom_ctx");
PLUGIN_STATIC_ASSERT(offsetof(OV_PLUGIN_PREPROC, ovhttp_ctx) == 344, "ovhttp_ctx");
PLUGIN_STATIC_ASSERT(sizeof(OV_EVENT_CONTEXT) == 48 && sizeof(OV_COMFUNC_CONTEXT) == 32 && sizeof(OV_HTTPFUNC_CONTEXT) == 48,
                     "function tables");
PLUGIN_STATIC_ASSERT(offsetof(OV_COMFUNC_CONTEXT, messageDistribute) == 24, "messageDistribute");
PLUGIN_STATIC_ASSERT(offsetof(OV_HTTPFUNC_CONTEXT, SendWebsocketMsg) == 40, "SendWebsocketMsg");
PLUGIN_STATIC_ASSERT(sizeof(OV_HTTP_REQ_CONTEXT) == 64, "OV_HTTP_REQ_CONTEXT size");
PLUGIN_STATIC_ASSERT(offsetof(OV_HTTP_REQ_CONTEXT, dReq_hdrcount) == 24, "dReq_hdrcount");
PLUGIN_STATIC_ASSERT(offsetof(OV_HTTP_REQ_CONTEXT, lpvReqHeaders) == 32, "lpvReqHeaders");
PLUGIN_STATIC_ASSERT(offsetof(OV_HTTP_REQ_CONTEXT, dRevision) == 40, "dRevision");
PLUGIN_STATIC_ASSERT(offsetof(OV_HTTP_REQ_CONTEXT, lpvClientContext) == 48, "lpvClientContext");
PLUGIN_STATIC_ASSERT(offsetof(OV_HTTP_REQ_CONTEXT, bIsSecurePort) == 56, "bIsSecurePort");
PLUGIN_STATIC_ASSERT(offsetof(OV_HTTP_REQ_CONTEXT, dHttpStatus) == 60, "dHttpStatus");

/* Entry points a plug-in exports (the first three are required). */
typedef BOOL (*PFN_GETPLUGINVERSION)(HTTP_PLUGIN_VERSION *version);
typedef DWORD (*PFN_HTTPREQUESTPROCESS)(OV_HTTP_REQ_CONTEXT *req, DWORD event);
typedef DWORD (*PFN_HTTPCLIENTEXCEPTION)(OV_HTTP_REQ_CONTEXT *req);
typedef DWORD (*PFN_TIMERSCHEDULERPROCESS)(VOID);
typedef DWORD (*PFN_MESSAGEDISTRIBUTE)(LPVOID data, DWORD size);
typedef BOOL (*PFN_TERMINATEPLUGIN)(DWORD flags);
typedef DWORD (*PFN_PLUGINPREPROCESS)(OV_PLUGIN_PREPROC *table);

BOOL GetPluginVersion(HTTP_PLUGIN_VERSION *version);
DWORD HttpRequestProcess(OV_HTTP_REQ_CONTEXT *req, DWORD event);
DWORD HttpClientException(OV_HTTP_REQ_CONTEXT *req);
DWORD TimerSchedulerProcess(VOID);
DWORD MessageDistribute(LPVOID data, DWORD size);
BOOL TerminatePlugin(DWORD flags);
DWORD PluginPreProcess(OV_PLUGIN_PREPROC *table);

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_PLUGIN_H */
