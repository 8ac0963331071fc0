#pragma once
// The request record that follows the 96-byte message header in a request packet. The same
// bytes go to server processes, wait in server queues, pass between handlers and sit in the
// response cache, so the record is a wire format: host byte order, no pointers. Every text lives
// in the string area behind the record and is named by its offset from the record's first byte;
// an offset above 0 means present, 0 absent.

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "ovmsg.h"
#include "ovsockaddr.h"

static_assert(sizeof(struct timeval) == 16, "rqtimeval is 64-bit seconds and 64-bit microseconds");

enum {
  HTTP_HDR_URI_SLOTS = 11,
  HTTP_HDR_SHDR_SLOTS = 15,
  HTTP_HDR_DHDR_MAX = 60,
  HTTP_HDR_SSL_SLOTS = 4,
};

// URI slots (uri[]): offsets, except slot 4, which holds the port number itself.
enum {
  KIVP_URI_PATH = 0,          // still escaped until the request-line parser unescapes it in place
  KIVP_URI_QUERY = 1,         // after '?', without the fragment
  KIVP_URI_FRAGMENT = 2,      // after '#'
  KIVP_URI_SCHEME = 3,        // as written in an absolute URI, else "https" or "http"
  KIVP_URI_PORT = 4,          // a number: from an absolute URI, else the connection's local port
  KIVP_URI_HOSTINFO = 5,      // user, password, host and port of an absolute URI as written
  KIVP_URI_HOST = 6,          // host without port (absolute URI, else the Host header)
  KIVP_URI_USER = 7,          // absolute URI or Basic credentials
  KIVP_URI_PASSWORD = 8,
  KIVP_URI_AUTH_SCHEME = 9,   // scheme word of the Authorization header ("Basic", another, "BOGUS")
  KIVP_URI_PATH_PARAMS = 10,  // text after the first ';' of the path
};

// Standard-header slots (shdr[]), in the order of the standard-header table.
enum {
  KIVP_SHDR_CONTENT_LENGTH = 0,
  KIVP_SHDR_CONNECTION = 1,
  KIVP_SHDR_CONTENT_TYPE = 2,
  KIVP_SHDR_REFERER = 3,
  KIVP_SHDR_USER_AGENT = 4,
  KIVP_SHDR_HOST = 5,
  KIVP_SHDR_ACCEPT = 6,
  KIVP_SHDR_ACCEPT_LANGUAGE = 7,
  KIVP_SHDR_ACCEPT_CHARSET = 8,
  KIVP_SHDR_COOKIE = 9,
  KIVP_SHDR_IF_MODIFIED_SINCE = 10,
  KIVP_SHDR_IF_UNMODIFIED_SINCE = 11,
  KIVP_SHDR_IF_MATCH = 12,
  KIVP_SHDR_IF_NONE_MATCH = 13,
  KIVP_SHDR_UPGRADE = 14,
};

// TLS slots (ssl_env_vars[]): offsets, except slot 2, which holds the key size in bits.
enum {
  KIVP_SSL_ENV_SESSION_ID = 0,
  KIVP_SSL_ENV_CIPHER = 1,
  KIVP_SSL_ENV_KEYSIZE = 2,
  KIVP_SSL_ENV_CLIENT_CERT = 3,
};

// Header flags (flags of http_hdr), set by the header parser.
enum {
  HTTP_HDR_IF_MATCH = 0x1,
  HTTP_HDR_IF_NONE_MATCH = 0x2,
  HTTP_HDR_IF_MODIFIED_SINCE = 0x4,
  HTTP_HDR_IF_UNMODIFIED_SINCE = 0x8,
  HTTP_HDR_IF_RANGE = 0x10,
  HTTP_HDR_CONN_KEEPALIVE = 0x100,
  HTTP_HDR_CONN_CLOSE = 0x200,
  HTTP_HDR_CONN_UPGRADE = 0x400,
  HTTP_HDR_CONN_HTTP2_SETTINGS = 0x800,
  HTTP_HDR_CONN_MASK = 0x0f00,
};

// Request flags in the message header's svci.flags of a request packet.
enum {
  KIVP_RQ_EXPECT_CONTINUE = 0x1,             // the client sent "Expect: 100-continue"
  KIVP_RQ_POSVC_PREPROC = 0x10,              // the POSVC URI section names a pre-processing key,
  KIVP_RQ_POSVC_POSTPROC = 0x20,             // a post-processing key,
  KIVP_RQ_POSVC_ERRPROC = 0x40,              // an error-processing key,
  KIVP_RQ_POSVC_MAINPROC = 0x80,             // or sets main processing
  KIVP_RQ_KEEP_THROUGH_FILTER = 0x1000,      // kept through a filter answer 1311
  KIVP_RQ_FILTERED = 0x2000,                 // back from the filter service: not filtered again
  KIVP_RQ_CACHEABLE = 0x20000,               // the reply may come from or go to the response cache
  KIVP_RQ_AUTH_ON_WORKER = 0x40000,          // the credentials are to be checked on a worker thread
  KIVP_RQ_AUTH_DONE = 0x80000,               // the credentials were checked already
  KIVP_RQ_HIDDEN_PATH = 0x100000,            // the URI section asks for its hidden path
  KIVP_RQ_KEEP_THROUGH_REDIRECT = 0x200000,  // kept through an internal redirection
  KIVP_RQ_CHOOSE_SERVICE = 0x400000,         // the service is to be chosen (again) before dispatch
  KIVP_RQ_ROUTED_BY_NODE = 0x1000000,        // the request was routed by another node
  KIVP_RQ_POSVC_SECTION = 0x2000000,         // the URI section is a POSVC (file-gateway) section
  KIVP_RQ_USER_FROM_CERT = 0x4000000,        // the Authorization was made from a verified client
                                             // certificate (FakeBasicAuth): its user may be named
  KIVP_RQ_SSI_EXEC_CGI = 0x8000000,          // an SSI exec cgi's internal request: only a CGI
                                             // program may answer it (anything else is refused)
  KIVP_RQ_DIGEST_COUNTED = 0x10000000,       // a check of this client request passed its Digest
                                             // credentials and took their nonce count: a later
                                             // check (a local redirect, an include) takes all
                                             // but the count's growth
};

// Protocol numbers (protono): major * 0x10000 + minor.
enum {
  HTTP_PROTO_09 = 9,
  HTTP_PROTO_10 = 0x10000,
  HTTP_PROTO_11 = 0x10001,
  HTTP_PROTO_20 = 0x20000,
};

// Payload capacity of a new request packet, after the 96-byte header.
enum { HTTP_HDR_NEW_PACKET_ASIZE = 16384 };

// One other header: offsets of its name and its value.
struct kivp_dhdr_s {
  int32_t key;
  int32_t value;
};
static_assert(sizeof(kivp_dhdr_s) == 8);
static_assert(offsetof(kivp_dhdr_s, key) == 0);
static_assert(offsetof(kivp_dhdr_s, value) == 4);

// Session of the built-in session service.
struct session_id_t {
  int32_t node_kivno;  // owning handler: domain * 0x400000 + node * 256 + handler index; -1 none
  int32_t spri;        // server-process slot holding the current copy; -1 not known
  int32_t seqno;       // unique within the owning handler
};
static_assert(sizeof(session_id_t) == 12);
static_assert(offsetof(session_id_t, node_kivno) == 0);
static_assert(offsetof(session_id_t, spri) == 4);
static_assert(offsetof(session_id_t, seqno) == 8);

struct http_hdr {
  int32_t used;                           // 0 (not set when the packet is built)
  int32_t dhcount;                        // entries in dhdr, at most 60
  int32_t rqtime;                         // loop-clock second at which the packet was initialised
  int32_t _padding1;
  struct timeval rqtimeval;               // wall-clock time of initialisation
  ov_sockaddr_t remote_sa;                // client address
  ov_sockaddr_t local_sa;                 // local address of the connection
  ov_sockaddr_t direct_remote_sa;         // address of the directly connected peer
  ov_sockaddr_t proxy_protocol_sa;        // client address announced by a PROXY-protocol line
  int32_t vhosti;                         // virtual host index; -1 for the node or not chosen yet
  int32_t flags;                          // HTTP_HDR_* bits
  int32_t rqline;                         // offset of the request line (replaced when rewritten)
  int32_t method;                         // one method bit; -1 until the request line is parsed
  int32_t protono;                        // HTTP_PROTO_*
  int32_t urii;                           // matching URI section, -1 none
  int32_t uri[HTTP_HDR_URI_SLOTS];        // KIVP_URI_* slots
  int32_t shdr[HTTP_HDR_SHDR_SLOTS];      // value offsets of the standard headers, KIVP_SHDR_* slots
  kivp_dhdr_s dhdr[HTTP_HDR_DHDR_MAX];    // other headers in arrival order
  session_id_t sid;                       // node_kivno -1 = no session
  int32_t _padding2;
  int64_t clen;                           // request body length
  int32_t content;                        // offset of the body bytes in the packet; -1 none carried
  int32_t plen;                           // body bytes carried in this packet
  int32_t redirect_status;                // status of the internal redirection that made this packet; 0 none
  int32_t redirect_url;                   // path before the redirection
  int32_t redirect_query_string;          // query before the redirection
  int32_t hdrs_out;                       // reply-header text carried along an internal redirection
  int32_t err_hdrs_out;                   // error-reply header text carried along it
  int32_t notes;                          // a whole notes message (header + body) carried along it
  int32_t orig_uri[3];                    // path, ';' parameters and query before URL rewriting; 0 not rewritten
  int32_t orig_rqline;                    // request line as received (logs and TRACE)
  int32_t ssl_env_vars[HTTP_HDR_SSL_SLOTS];  // KIVP_SSL_ENV_* slots
};
static_assert(std::is_standard_layout_v<http_hdr> && std::is_trivially_copyable_v<http_hdr>);
static_assert(sizeof(http_hdr) == 1256);
static_assert(offsetof(http_hdr, used) == 0);
static_assert(offsetof(http_hdr, dhcount) == 4);
static_assert(offsetof(http_hdr, rqtime) == 8);
static_assert(offsetof(http_hdr, rqtimeval) == 16);
static_assert(offsetof(http_hdr, remote_sa) == 32);
static_assert(offsetof(http_hdr, local_sa) == 164);
static_assert(offsetof(http_hdr, direct_remote_sa) == 296);
static_assert(offsetof(http_hdr, proxy_protocol_sa) == 428);
static_assert(offsetof(http_hdr, vhosti) == 560);
static_assert(offsetof(http_hdr, flags) == 564);
static_assert(offsetof(http_hdr, rqline) == 568);
static_assert(offsetof(http_hdr, method) == 572);
static_assert(offsetof(http_hdr, protono) == 576);
static_assert(offsetof(http_hdr, urii) == 580);
static_assert(offsetof(http_hdr, uri) == 584);
static_assert(offsetof(http_hdr, shdr) == 628);
static_assert(offsetof(http_hdr, dhdr) == 688);
static_assert(offsetof(http_hdr, sid) == 1168);
static_assert(offsetof(http_hdr, clen) == 1184);
static_assert(offsetof(http_hdr, content) == 1192);
static_assert(offsetof(http_hdr, plen) == 1196);
static_assert(offsetof(http_hdr, redirect_status) == 1200);
static_assert(offsetof(http_hdr, redirect_url) == 1204);
static_assert(offsetof(http_hdr, redirect_query_string) == 1208);
static_assert(offsetof(http_hdr, hdrs_out) == 1212);
static_assert(offsetof(http_hdr, err_hdrs_out) == 1216);
static_assert(offsetof(http_hdr, notes) == 1220);
static_assert(offsetof(http_hdr, orig_uri) == 1224);
static_assert(offsetof(http_hdr, orig_rqline) == 1236);
static_assert(offsetof(http_hdr, ssl_env_vars) == 1240);

// The request record of a request packet: it starts right after the 96-byte message header.
// hp must not be null: the request path calls this at every field, and a reader of an optional
// request (an access-log line written without one) checks the packet first.
inline http_hdr *request_of(header_t *hp) { return reinterpret_cast<http_hdr *>(hp + 1); }
inline const http_hdr *request_of(const header_t *hp) { return reinterpret_cast<const http_hdr *>(hp + 1); }
