#pragma once
// The application-server library: turns a user program (its service table and service functions)
// into a server process on the script servers' framework. One request at a time per process; the
// state of the request being served lives in nort_rq.
#include <csetjmp>
#include <ctime>
#include <cstdint>
#include <string>
#include <vector>

#include "ovapi.h"
#include "ovsrv.h"
#include "skbuf.h"
#include "svct.h"

// tperrno values.
enum {
  NORT_EBLOCK = 3,    // a read or write on the handler connection would block
  NORT_EINVAL = 4,    // bad argument, or not allowed in the reply's state
  NORT_ELIMIT = 5,    // caller's buffer too small
  NORT_ENOENT = 6,    // not found
  NORT_EOS = 7,       // system or memory failure while reading from the handler
  NORT_EPROTO = 9,    // the process is not a web service server
  NORT_ESYSTEM = 12,  // memory, file or send failure
  NORT_EITYPE = 17,   // the current message is not an HTTP request
  NORT_ECLOSE = 28,   // the handler connection has closed
  NORT_EGONE = 32,    // the client has gone
};
extern int nort_tperrno;

// Server types served as web services (WEBSTD, 0x400, QSP).
constexpr int NORT_WEB_SVRTYPES = 0x1500;
// Work buffer of ovprint; longer output is cut.
constexpr int NORT_PRINT_BUFFER = 1024000;
// Shared text buffer of ovGetNthHdr, ovGetEnv and ovGetRequestURL.
constexpr int NORT_TEXT_BUFFER = 16384;
constexpr int NORT_OBUF_SIZE = 4096;
// Service names travel in 16-byte fields.
constexpr int NORT_SVC_NAME = 16;
// Upload files are made from this name under PathDir.
constexpr const char *NORT_TMP_TEMPLATE = "nortXXXXXX";

// One form parameter; offsets into the string block (value of an in-memory file part: offset of
// its data from the start of the body).
struct property_t {
  int key;
  int value;        // -1 no value
  int filename;     // -1 not a file part
  long length;      // file part's data length, -1 otherwise
  int tmpfilename;  // -1 none
};

// Decoded form: parameters in input order and the strings they point at.
struct nort_form_t {
  std::vector<property_t> params;
  std::string strings;
  // Appends bytes and a NUL; the offset of the first byte.
  int put(const char *s, size_t n) {
    const int off = (int)strings.size();
    strings.append(s, n);
    strings.push_back('\0');
    return off;
  }
  const char *at(int off) const { return off >= 0 && (size_t)off < strings.size() ? strings.data() + off : nullptr; }
  // Removes every temporary upload file and forgets the parameters.
  void clear();
};

// What a streamed multipart body reads from: the bytes already carried in the message, then the
// client socket (fd -1: nothing more to read).
struct nort_stream_src {
  const char *have;
  int havelen;
  int fd;
  int timeout;       // seconds per read, 0 none
  int bufsize;       // read buffer (HttpInbufSize; 0 = the body length)
  int64_t total;     // body length
  std::string tmpdir;  // where upload files go (PathDir)
};

// --- Form decoding (pure, tested directly) ---
// URL-encoded text into parameters; 1.
int nort_decode_urlencoded(nort_form_t &f, const char *text, size_t len);
// The boundary of a multipart Content-Type value ("" when it names none).
std::string nort_multipart_boundary(const char *ctype);
// A multipart body held in memory: file parts keep their data in the body. 1 or -1.
int nort_decode_multipart(nort_form_t &f, const std::string &boundary, const char *body, size_t len);
// A multipart body read through src: file parts are streamed into temporary files. 1, or -1 with
// tperrno 32 when the client's bytes stop, every temporary file removed.
int nort_decode_multipart_stream(nort_form_t &f, const std::string &boundary, const nort_stream_src &src);
// The client's file name reduced to its last component ('/' and '\\' both separate).
std::string nort_client_filename(const std::string &name);

// --- The request being served ---
struct nort_req_t {
  srv_kivc_t *c = nullptr;  // its connection
  header_t *ohp = nullptr;  // status line and header lines, each ending CR LF, no closing line
  std::string body;         // body bytes not yet sent
  int ctype = 0, multipart = 0, header_written = 0, flush = 0, finished = 0;
  int64_t clen = 0;         // body bytes sent so far
  char content_type[256] = "";
  int outbuf_size = 0;      // HttpOutbufSize of this request
  nort_form_t form;
  char pathinfo[KIVC_PATH_SIZE] = "";
  std::vector<std::string> attrs;  // request attributes (whole messages), in order
  int forward_query = 0;
  bool writing = false;     // a reply write is under way (the time limit then breaks the link)
  bool broken = false;      // a write was cut by the time limit
  header_t *session = nullptr;  // the request's session block (header, session_s, records)
  bool session_cached = false;  // the cache holds that block
};
extern nort_req_t nort_rq;
extern OVSVCINFO nort_svcinfo;
extern char nort_text[NORT_TEXT_BUFFER];
extern int nort_web;  // 1 in a web service server

// --- Life cycle ---
int nort_main(int argc, char **argv);
int nort_parse_args(int argc, char **argv);
int nort_map_svctab(_svc_t *tab, int n);
void nort_graceful_down();
[[noreturn]] void nort_exit_now(int status);
extern unsigned nort_request_count;

// --- Dispatch ---
int ovsvc_request_msg(srv_kivc_t *c, header_t *hp);
int nort_error_reply(srv_kivc_t *c);
// Writes a reply an ISAPI filter finished for the current request and frees it; 1.
int nort_send_filter_reply(srv_kivc_t *c, header_t *hp);
// The 401 challenge of AUTHENT section authi, written on the connection. 1.
int _send_authent_msg(srv_kivc_t *c, int authi);
int nort_find_svc(const char *name);
void nort_clear_request(srv_kivc_t *c);
// Splits the request path at the service name: virtual path, real path under root and path info;
// false when the name does not occur after the matched prefix.
bool nort_split_at_service(const char *path, const char *name, const char *root, int prefix, std::string *vpath,
                           std::string *rpath, std::string *pathinfo);
[[noreturn]] void nort_jump_back();
void nort_on_alarm(int);

// --- Replies ---
int nort_alloc_outbuf();
int nort_send_final();
// Waits while the handler holds the client's output back; 1 client there, -1 gone.
int nort_client_wait();
// Writes one message (header block, then data) on the current connection, blocking; 1 or -1 with
// tperrno. nort_write first waits out the handler's flow control and fails when the client is
// gone; the raw form writes regardless (error replies, which the handler needs to end the request).
int nort_write(header_t *hp, int hlen, const char *data, int dlen);
int nort_write_raw(header_t *hp, int hlen, const char *data, int dlen);
int nort_is_http();
// Reads one message from c in blocking mode. Without a request: the next message. With one: its
// answer (msgtype + 1000, 2000 or 3000); every other message meanwhile is read whole and dropped.
// An answer with a body replaces the request, which is freed; one without a body is copied into
// the request's block, which is returned. Null with tperrno 3, 7, 12 or 28 (the handler has gone:
// the connection is closed); the request then stays the caller's. A body of type 1, 2 or 7 is
// read and dropped, so the stream stays on a header.
header_t *nort_read_from_kiv(srv_kivc_t *c, header_t *request);

// --- Control ---
// The absolute target of an include or forward, or "" when it climbs above the root.
std::string nort_resolve_target(const std::string &vpath, const char *uri);
// The query text of a forward: the buffer's pairs, the target's query, the request's query.
std::string nort_forward_query(SKBUF *skb, const std::string &target_query, const char *request_query);
std::string nort_url_encode(const char *s);

// --- Cookies (nort_cookie.cpp; pure cores tested directly) ---
// A Set-Cookie value must fit this buffer; a longer one is refused.
constexpr size_t NORT_COOKIE_BUFFER = 4352;
struct nort_cookie_found {
  std::string name, value, path, domain;
  int version = 0;
};
// URL coding of cookie names and values: blank and '+', '.', '@', letters and digits kept, every
// other byte "%02x"; decoding takes only complete escapes.
std::string nort_cookie_encode(const char *s);
std::string nort_cookie_decode(const char *s);
// The Set-Cookie value of c at time now; -1 when it would not fit NORT_COOKIE_BUFFER.
int nort_cookie_build(const cookie_t &c, time_t now, std::string *out);
// The cookie name of a Cookie header: 1, or minus the tperrno (4 malformed, 6 not found).
int nort_cookie_parse(const char *header, const char *name, nort_cookie_found *out);

// --- Sessions (nort_session.cpp) ---
// The "Set-Cookie" value of the request's session when its id must reach the client; "" none.
std::string nort_session_cookie();
// Reconciles the request's session with the cache and sends it to the handler (ovReturn and
// ovForward, before the reply). 1, or -1 when the write was short.
int nort_send_session_msg();
// The request ends: its session block goes unless the cache holds it.
void nort_session_clear();
// A SESSION_MSG from a handler outside a request: a delete notice drops the cached copy.
int nort_session_notice(srv_kivc_t *c, header_t *hp);
// The cache of sessions this process sent (tests).
int nort_session_cache_count();
void nort_session_cache_clear();

// --- Administration API ---
// Hands the manager messages that arrived during an administration call to the loop's handler.
void nort_korad_release();

// --- Logs ---
int nort_report(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int nort_stderr(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The repeat-suppression state of the manager-log reports; the sender is a seam for tests.
struct nort_repeat_t {
  std::string prev;
  int repeats = 0;
  time_t sent = 0;
};
void nort_syslog_text(nort_repeat_t &st, const std::string &text, time_t now, void (*send)(const std::string &));
std::string nort_userlog_prefix(const char *svrname, int pid, time_t now);
extern bool nort_debug_mode;
