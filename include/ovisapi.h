#pragma once
// The ISAPI filter host: loading the configured filter shared objects, the per-event chains,
// notifying the filters of a request and acting on their answers, the call-backs they use while
// they run (request headers, replies, response headers, notes, server variables, memory) and the
// insertion of the response headers they left into replies from Java engines and the reverse
// proxy.
//
// Everything runs on the thread that serves requests; loading and unloading run before and after
// serving. The chains and filter_nevent are written only at start-up.

#include <cstddef>
#include <cstdint>

#include "httpfilt.h"
#include "kivc.h"
#include "ovhttp_packet.h"  // the request editors the header call-backs use
#include "ovmsg.h"
#include "ovsvrtype.h"

class ov_reply_head;

// The host's record of one loaded filter; one per listing in the configuration.
struct isapi_fid_s {
  HTTP_FILTER_CONTEXT *pfc;
  kivc_t *kivcp;            // connection of the request being notified
  char filename[4096];      // the shared object's path
  int section;              // 1 node, 2 VHOST, 4 SVRGROUP: where the configuration listed it
  int vhosti;               // VHOST index, -1 unless section is 2
  int svgi;                 // SVRGROUP index when section is 4
  int flags;                // dwFlags with the port and priority defaults
  int nevent;               // event being notified now
  int readclient_rlength;   // request-body bytes handed out so far
  int readclient_rembyte;   // request-body bytes still to hand out
  header_t *ohp;            // reply the filter is building, null when none
  int hdrlen;               // length of that reply's header block
  // The head's record while its body's length is still to be counted: its text, without the
  // length, leads ohp until the reply is finished, when the record with the length rewrites it.
  // Null when none (the head is whole, or there is none); owned here.
  ov_reply_head *head;
  int clen;                 // announced body length, -1 none announced
  int rembyte;              // body bytes still allowed
  void *isapi_handle;
  BOOL (*isapi_version)(HTTP_FILTER_VERSION *);
  DWORD (*isapi_entry)(HTTP_FILTER_CONTEXT *, DWORD, VOID *);
  BOOL (*isapi_term)(DWORD);
};
typedef struct isapi_fid_s isapi_fid_t;

// Where a configuration listed a filter (isapi_fid_t.section).
enum { ISAPI_SECTION_NODE = 1, ISAPI_SECTION_VHOST = 2, ISAPI_SECTION_SVRGROUP = 4 };

enum {
  ISAPI_EVENT_COUNT = 10,
  ISAPI_CONTEXT_SIZE = 72,
  ISAPI_UNSUPPORTED_EVENTS = 0xBF80,  // every event at once: a filter written for another host
  ISAPI_PORT_MASK = SF_NOTIFY_SECURE_PORT | SF_NOTIFY_NONSECURE_PORT,
  ISAPI_FILTER_ALL_SERVERS = SVR_OPT_ALL_SERVERS,
  ISAPI_FILTER_HANDLER_ONLY = 0x1,    // FILTER option: the handler runs it, the script servers do not
  ISAPI_AUTH_BUFF = 257,              // user and password buffers of AUTHENTICATION
  ISAPI_PLACEHOLDER_LEN = 30,         // "Content-Length: %10d\r\n\r\n"
};

struct ISAPI_FILTER_CHAIN_NODE_TYPE {
  isapi_fid_t *filter;
  ISAPI_FILTER_CHAIN_NODE_TYPE *nextNode;
};
static_assert(sizeof(ISAPI_FILTER_CHAIN_NODE_TYPE) == 16);

// One chain head per event, in event-bit order.
struct ISAPI_FILTER_CHAIN_PER_EVENT {
  ISAPI_FILTER_CHAIN_NODE_TYPE *send_response;
  ISAPI_FILTER_CHAIN_NODE_TYPE *end_of_request;
  ISAPI_FILTER_CHAIN_NODE_TYPE *end_of_net_session;
  ISAPI_FILTER_CHAIN_NODE_TYPE *log;
  ISAPI_FILTER_CHAIN_NODE_TYPE *send_raw_data;
  ISAPI_FILTER_CHAIN_NODE_TYPE *access_denied;
  ISAPI_FILTER_CHAIN_NODE_TYPE *url_map;
  ISAPI_FILTER_CHAIN_NODE_TYPE *authentication;
  ISAPI_FILTER_CHAIN_NODE_TYPE *preProcessHeaderFilterChainHead;
  ISAPI_FILTER_CHAIN_NODE_TYPE *read_raw_data;
};
union sf_notify_event_t {
  ISAPI_FILTER_CHAIN_PER_EVENT chain;
  ISAPI_FILTER_CHAIN_NODE_TYPE *filterChain[ISAPI_EVENT_COUNT];
};
static_assert(sizeof(sf_notify_event_t) == ISAPI_EVENT_COUNT * sizeof(void *));

extern const int sf_notify_event_list[ISAPI_EVENT_COUNT];
extern const char *const SF_NOTIFY_EVENT_NAME_LIST[ISAPI_EVENT_COUNT];

// Process-wide, written only at start-up.
extern sf_notify_event_t GLOBAL_ISAPI_FILTER;
extern int filter_nevent;       // OR of the flags of every loaded filter
extern int filter_all_servers;  // ISAPI_FILTER_ALL_SERVERS when some FILTER server asks for it
extern int filter_type;         // ISAPI_SECTION_* bits of the levels a script server loaded filters for

// ---- Loading and dispatch ----
int isapi_filt_init();
int initISAPIFilterInKivModule();
// The script servers' loader: the filters of their own server group, of every VHOST and of the
// node, leaving out those marked ISAPI_FILTER_HANDLER_ONLY and any object isapi_trusted_object
// refuses. 1.
int isapi_filt_init_svg(int svgi);
// Whether a shared object may run inside a server: owned by root or the server's user and not
// writable by group or others, since loading it runs its code as this server. False with *why
// set to a static text.
bool isapi_trusted_object(const char *path, const char **why);
isapi_fid_t *filter_load(const char *path);
int addISAPIFilterByType(isapi_fid_t *fid, int event_index, int handler_index);
// 1 go on (c->rhp may have been replaced); 0 the request is finished; -1 failed: c->http_status
// is 500 and c->errmsg is set, the caller sends the error reply.
int isapi_filt_handler(kivc_t *c, header_t *rhp, int event);
int isapi_filt_terminate();

// ---- Header call-backs (the request editors are in ovhttp_packet.h) ----
BOOL filtGetHeader(HTTP_FILTER_CONTEXT *pfc, LPSTR name, LPVOID buffer, LPDWORD size);
BOOL filtSetHeader(HTTP_FILTER_CONTEXT *pfc, LPSTR name, LPSTR value);
BOOL filtAddHeader(HTTP_FILTER_CONTEXT *pfc, LPSTR name, LPSTR value);

enum { ISAPI_WORK_SIZE = 16384, ISAPI_URL_PATH_MAX = 8195 };

int getreqhdr(kivc_t *c, const char *name, char *buf, int size);
// The request header name (or "method", "url", "version", "body") of the connection into buffer
// (*size bytes): TRUE with *size = length + 1; FALSE with EINVAL (absent, bad arguments) or
// ENOMEM (*size = the size needed). Below HTTP/1.0: TRUE with *size 0. Shared by the filter and
// plug-in call-backs.
int isapi_get_header(kivc_t *c, const char *name, void *buffer, int32_t *size);
int setreqhdr(kivc_t *c, const char *name, const char *value);
int addreqhdr(kivc_t *c, const char *name, const char *value);

// ---- Reply, notes, server variables, memory ----
BOOL filtWriteClient(HTTP_FILTER_CONTEXT *pfc, LPVOID buffer, LPDWORD count, DWORD reserved);
BOOL filtAddResponseHeaders(HTTP_FILTER_CONTEXT *pfc, LPSTR headers, DWORD reserved);
BOOL filtServerSupportFunction(HTTP_FILTER_CONTEXT *pfc, enum SF_REQ_TYPE req, PVOID buffer, LPDWORD size,
                               LPDWORD datatype);
BOOL filtGetServerVariable(HTTP_FILTER_CONTEXT *pfc, LPSTR name, LPVOID buffer, LPDWORD size);
VOID *filtAllocMem(HTTP_FILTER_CONTEXT *pfc, DWORD size, DWORD reserved);
const char *filtovgetenv(kivc_t *c, const char *name);
// The server variable name of the connection's request into buffer (*size bytes): TRUE with
// *size = length + 1; FALSE with errno ENOMEM (*size = the size needed) or EINVAL (no such
// value, bad arguments, no request). Shared by the filter and plug-in call-backs.
int isapi_server_variable(kivc_t *c, const char *name, void *buffer, int32_t *size);
// Response headers left on the connection for the system's reply: Content-Type (with charset),
// Content-Length and Transfer-Encoding into hdrs_out, the rest into err_hdrs_out; an empty line
// ends the text. TRUE; FALSE with errno 0 at a line without ':' (earlier lines stay), ENOMEM or
// EINVAL. Below HTTP/1.0 the headers are dropped. Shared by the filter and plug-in call-backs.
int isapi_add_response_headers(kivc_t *c, const char *headers);
// Puts the response headers filters left on the connection into a reply of a Java engine or of
// the reverse proxy. 1 (changed or left as it was); -1 when there is no reply.
int isapi_put_reshdr(kivc_t *c, header_t **hpp);

// The script servers' check of the physical path the URL_MAP filters left in c->realpath: 1 when
// it is an executable regular file; else -1 with c->http_status 404 (missing), 403 (not
// executable) or 406 (not a regular file) and c->errmsg set.
int isapi_urlmap_path_check(kivc_t *c);

// Finishes the reply the filter built and hands it to the client writer (used when a filter
// answers FINISHED). Exposed for the script servers' variant.
int isapi_finish_reply(isapi_fid_t *fid, kivc_t *c, header_t *rhp, int event);
// Releases the reply the filter was building (its packet and its head's record), if any.
void isapi_drop_reply(isapi_fid_t *fid);
// Puts the length of the body behind the head into the head of the reply the filter built, when
// the head waits for it (fid->head): the head's text is written anew from its record. 1 done or
// nothing to do, -1 no memory (the reply is left as it was).
int isapi_put_length(isapi_fid_t *fid);

// The longest time READ_CLIENT waits for the client when no TimeOut is configured, in seconds:
// the call runs on the event-loop thread, so it must never wait without limit.
enum { ISAPI_READ_CLIENT_DEFAULT_TIMEOUT = 30 };

// ---- Services of the handler (library defaults until the handler provides them) ----
// Checks an HTTP response status line; its length with CR LF, or -1.
int kiv_check_status_line(const char *buf, int len, int *major, int *minor, int *status);
// Calls into the handler's hooks (ovhttp_hooks.h): hands a finished reply to the client side,
// which owns it from then on, and the per-request clean-up of a connection.
int ready_for_send_to_cli(kivc_t *c, header_t *hp);
int _clear_cli(kivc_t *c);
