#pragma once
// The reverse proxy: a request whose path belongs to a route goes to a back-end web server over
// an upstream connection the handler opens itself (a client slot of kind 2), and the response
// comes back to the client in reply pieces (5301, the last one 5302). Both sides of one exchange
// share a reverse_proxy_context; an upstream connection between exchanges sits in the route's
// pool (kind 4) without one.
//
// Everything here runs on the event-loop thread, except rproxy_get_ttl_dns (the DNS thread).

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/kiv_core_timer.h"
#include "kiv.h"
#include "ovconfig_tls.h"
#include "ovmsg.h"

enum class kiv_claim;  // route/kiv_route_hooks.h

struct wtask_s;

// Exchange states; their names are printed by rproxy_state_name.
enum {
  RPS_INVALID = 0,
  RPS_CONNECT = 1,
  RPS_CONNECTING = 2,
  RPS_REQUEST = 3,
  RPS_REQUEST_END = 4,
  RPS_RESPONSE = 5,
  RPS_RESPONSE_END = 6,
  RPS_PING = 7,
  RPS_PING_END = 8,
  RPS_PONG = 9,
  RPS_PONG_END = 10,
  RPS_END = 11,
  RPS_REQUEST_RESPONSE = 12,
  RPS_REQUEST_END_RESPONSE = 13,
  RPS_REQUEST_RESPONSE_END = 14,
  RPS_REQUEST_END_RESPONSE_END = 15,
  RPS_DRAIN_REQUEST = 16,
  RPS_DRAIN_REQUEST_END = 17,
  RPS_ERROR = 18,  // upgraded to a websocket relay
};

// Route options.
enum {
  RPO_CACHE = 0x1,
  RPO_NOCACHE = 0x2,
  RPO_DYNAMIC_ADDRESS = 0x4,
  RPO_WITHOUT_XFORWARDED = 0x8,
  RPO_ALWAYS_RESOLVE_DNS = 0x10,
  RPO_TTL_RESOLVE_DNS = 0x20,
};

// header_flags bits.
enum {
  RPH_TE_OTHER = 0x1,
  RPH_CONTENT_ENCODING = 0x2,
  RPH_TEXT_HTML = 0x4,
  RPH_CONTENT_TYPE = 0x8,
  RPH_CONTENT_LENGTH = 0x10,
  RPH_CLOSE = 0x20,
  RPH_CHUNKED = 0x40,
  RPH_REWRITE_BODY = 0x80,
  RPH_STATUS_LINE = 0x100,
  RPH_SENT = 0x200,
  RPH_UPGRADE_WS = 0x400,
  RPH_CONN_UPGRADE = 0x800,
  RPH_NO_BODY = 0x1000,   // the response ends at its header (1xx, 204, 304, or the answer to a HEAD)
  RPH_BY_CLOSE = 0x2000,  // the body ends with the server's close
  RPH_BARE_LF = 0x4000,   // a line of the head as read ends with a bare LF (no CR before it)
  // The head's bytes were changed after they were checked and parsed (a routing cookie put in):
  // its fields are checked again where they are rebuilt, its line ends looked at again.
  RPH_EDITED = 0x8000,
};

// Field types of header_field[].type.
enum {
  RPF_OTHER = 0,
  RPF_LOCATION = 1,
  RPF_CONTENT_LOCATION = 2,
  RPF_SET_COOKIE = 3,
  RPF_CONTENT_LENGTH = 4,
  RPF_TRANSFER_ENCODING = 5,
  RPF_CONNECTION = 6,  // Connection and the fields of this hop (Keep-Alive, TE, Trailer, those it names)
  RPF_UPGRADE = 7,     // Upgrade: passed on only with the 101 of an upgrade the client asked for
  RPF_DROP = 8,        // a repeated Content-Length equal to the first
};

enum {
  RPROXY_BUF_SIZE = 16384,
  RPROXY_MAX_FIELDS = 256,
  // Interim (1xx) responses one request may receive before its final one.
  RPROXY_MAX_INTERIM = 16,
  // Request flag of a response cache candidate.
  RPROXY_RQ_CACHE_CANDIDATE = 0x20000,
};

// Marks the response's fields put on cacheability (cacheable_marks).
enum { RPM_DATE = 0x1, RPM_ETAG = 0x2, RPM_LASTMOD = 0x4, RPM_EXPIRES = 0x10 };

struct rproxy_write_data {
  const char *data;
  int len;
  int rem;  // bytes of data still to write; they end at data + len
};

// A chunked request body on its way upstream (rproxy_rechunk): where the client's framing
// stands between the pieces it comes in.
struct rproxy_rechunk_state {
  int state;     // 0 before the first chunk; RCK_* of kiv_rproxy_body.cpp
  int digits;    // significant hex digits of the size being read
  int64_t size;  // the size being read, then the bytes of the chunk still to come
};

// One parsed response field: offsets into the context's header.
struct rproxy_header_field {
  int key, value;
  int key_len, value_len;
  int type;
};

struct reverse_proxy_context {
  int state;
  const reverse_proxy_info_t *rpinfo;
  int flags;  // 0x1: orig_request is owned elsewhere; RPX_* below
  cli_t *server_connection, *client_connection;
  header_t *orig_request;   // the request head as received
  header_t *orig_response;  // the response head as sent to the client
  header_t *write_msg;      // request bytes not yet written upstream
  bool write_msg_pooled;    // write_msg is a head block (rproxy_head_block_give)
  rproxy_write_data server_write_data;
  bool req_chunked;                 // the request body goes upstream in chunks, re-framed
  rproxy_rechunk_state req_chunks;  // of the request body's pieces so far
  int header_state, header_alloc_size, header_len, header_flags;
  int64_t header_content_length;
  int header_status_line, header_status_line_len;  // offset into header, length without the line end
  int header_http_status, header_http_major, header_http_minor;
  int response_1xx, header_field_num, header_field_num_set_cookie;
  int interim_count;  // 1xx responses relayed so far
  int uncacheable;  // count of reasons found against caching
  int cacheable_marks;
  int64_t content_bytes_forwarded;
  int64_t body_len;
  char *contig_body;           // an HTML body collected for rewriting
  int contig_body_alloc_size;  // its capacity: RewriteHtmlMaxSize
  int64_t rewrite_body_len;    // length of the rewritten body, for the client's header
  int body_chunk_state;
  int64_t body_chunk_size, orig_body_chunk_size;
  int body_chunk_digits;  // hex digits of the size in hand; more than 16 is refused
  int chunk_aux_len;      // bytes of the chunk extension, or of the trailer section, so far
  bool trailers_to_client;  // the client takes trailer fields (an HTTP/1.1 "TE: trailers")
  int second_response_offset, second_response_len;
  int read_buf_len;
  header_t *mhp;  // reply piece being assembled for the client
  header_t *chp;  // copy of the response collected for the cache: the client's header, the body
  int chp_hdrlen; // bytes of chp's header
  int read_result;
  bool read_filled;  // the last read filled read_buf: the back end most likely has more
  char read_buf[RPROXY_BUF_SIZE];
  char header[RPROXY_BUF_SIZE];
  rproxy_header_field header_field[RPROXY_MAX_FIELDS];
};

// Bits of reverse_proxy_context::flags.
enum {
  RPX_FROM_POOL = 0x2,  // the upstream came out of the pool
  RPX_RETRIED = 0x4,    // the request already went again after its pooled connection failed
};

// A request waiting in a server's queue.
struct rmsg {
  cli_t *client;
  header_t *req;
  struct timeval stime;
  int rproxyi;  // member the request waits for, -1 any
  rmsg *next;
};

// ---- Records and start-up (kiv_rproxy_init.cpp) ----

extern rpg_stat_t *_shms_rpg;
extern rproxy_stat_t *_shms_rproxy;
extern int failover_count;
extern int rproxy_internal_error;

int rproxy_init();
void rproxy_fini();
// The state's name; values outside the table print the last name.
const char *rproxy_state_name(int state);
reverse_proxy_context *rproxy_make_new_ctx(const reverse_proxy_info_t *rp);
void rproxy_reset_context(reverse_proxy_context *x);
// The blocks a context holds, each released in one place (the reset runs them all); each leaves
// its member empty. The request bytes not yet written upstream go with their write state, a
// head block back to its pool (rproxy_head_block_give).
void rproxy_drop_write_msg(reverse_proxy_context *x);
// The response head as sent to the client becomes copy (null: none); the one held before goes.
void rproxy_set_response_copy(reverse_proxy_context *x, header_t *copy);
// The reply piece being assembled for the client.
void rproxy_drop_piece(reverse_proxy_context *x);
// The HTML body collected for rewriting.
void rproxy_drop_html_body(reverse_proxy_context *x);
// Contexts of finished exchanges held for the next ones, and the once-a-second trim that frees
// those no exchange needed since the last one (a few are always kept).
int rproxy_spare_contexts();
void rproxy_trim_spare_contexts();
// A reply piece of 96 + size bytes: magic 9999, type 13, msgtype 5301.
header_t *create_new_hp(int size);
// The piece with room for at least `room` more bytes after its svci.len ones: created when hp is
// null, grown (and moved) when short; null when memory ran out, hp then still valid.
header_t *rproxy_piece_room(header_t *hp, int room);
// Appends bytes to a reply piece (created when hp is null); null on failure or when nothing is
// to be sent (len 0 to an HTTP/1.x client).
header_t *make_response_msg(reverse_proxy_context *x, header_t *hp, const char *bytes, int len, bool h2_client);
// The configured servers and groups (0 before the configuration is there). Inline: a proxied
// request asks a dozen times.
inline int rproxy_count() {
  return _shmc.sysinfo != nullptr && _shmc.reverse_proxy != nullptr ? _shmc.sysinfo->reverse_proxy_count : 0;
}
inline int rpg_count() {
  return _shmc.sysinfo != nullptr && _shmc.reverse_proxy_group != nullptr ? _shmc.sysinfo->reverse_proxy_group_count : 0;
}
// The statistics row of a configured server in this handler's slice; null for dynamic routes.
inline rproxy_stat_t *rproxy_stat_of(const reverse_proxy_info_t *rp) {
  if (rp == nullptr || rp->no < 0 || rp->no >= rproxy_count() || _shms_rproxy == nullptr) return nullptr;
  return &_shms_rproxy[rp->no];
}
// The address a route currently connects to.
ov_sockaddr_t *rproxy_current_sa(const reverse_proxy_info_t *rp);

// ---- Matching (kiv_rproxy_match.cpp) ----

// True when prefix covers the start of path as a whole segment: /app fits /app, /app/ and /app/x,
// not /application; /app/ fits /app/x, not /app.
bool rproxy_prefix_fits(const char *prefix, const char *path);
// Claims the request for the first route that fits its path: taken; not_mine when none fits;
// failed when one fits but the claim failed (500 set).
kiv_claim rproxy_match_pathprefix(cli_t *c, header_t *hp, int vhosti);
// 1 when the path of the raw request line must not go upstream as it is: dot segments, or an
// escaped '.', '/' or NUL that a back end would read differently from our normalised path.
int rproxy_raw_path_unsafe(const char *rqline);

// ---- Forwarding (kiv_rproxy_request.cpp) ----

// What the upstream request needs to know about the client.
struct rproxy_client_facts {
  bool tls;
  bool h2;
  const char *server_name;  // host name of the virtual host, or the node's
  int ssl_std_env;          // the client TLS section asks for OZP-SSL-* (bit 1), the certificate (bit 2)
};
// What the request line a back end receives is built of: the request's parsed path (decoded,
// its dot segments and doubled slashes gone, as every rule judges it; a path URL rewriting set is
// read as decoded too), its ';' parameters and query as the client wrote them (null when
// absent), and its version.
struct rproxy_target {
  const char *method;
  const char *path;
  const char *params;
  const char *query;
  int protono;
};
// "METHOD target HTTP/1.x" CR LF in origin form: the route's ServerPathPrefix in place of its
// PathPrefix, the rest of the path escaped where a byte would read otherwise, then parameters
// and query. HTTP/1.0 stays 1.0, anything later becomes 1.1. The length written, or -1 when the
// path does not start with the prefix or the result does not fit.
int rproxy_origin_rqline(const rproxy_target &t, const char *prefix, const char *server_prefix, char *out, int room);
// Swaps the route's PathPrefix for its ServerPathPrefix in a request line (a '%XX' escape
// counts as one character) and appends CR LF, turning an HTTP/2 protocol into HTTP/1.1. The
// length written, or -1 when the line has no path or the result does not fit. Only for a line
// this node wrote itself (the API gateway's, naming the API's URI); a client's line never goes on.
int rproxy_rewrite_rqline(const char *line, const char *prefix, const char *server_prefix, bool h2, char *out, int room);
// The request's body comes in the client's chunked framing.
bool rproxy_request_chunked(const header_t *req);
// The upstream request message of a client request message; null on failure (logged). A
// chunked body goes re-framed (rproxy_rechunk); chunks keeps its place for the pieces that
// follow a streamed head (null: the body must be whole).
// The message is a head block (*pooled set) when the head fits one: give it back with
// rproxy_head_block_give once its bytes are out.
header_t *rproxy_build_request(const header_t *req, const reverse_proxy_info_t *rp, const ov_sockaddr_t *upstream_sa,
                               const rproxy_client_facts &f, rproxy_rechunk_state *chunks = nullptr,
                               bool *pooled = nullptr);
// A head block whose bytes went out: kept for the next request's head (one is kept), else freed.
// Blocks of RPROXY_HEAD_BLOCK bytes after the message header: most requests' heads fit, and a
// kept connection's next head is built into the block its last one left, with no allocation.
enum { RPROXY_HEAD_BLOCK = 16384 - static_cast<int>(sizeof(header_t)) };
void rproxy_head_block_give(header_t *hp);

// ---- Response header (kiv_rproxy_header.cpp) ----

// A set of bytes as a table: letters, digits and the others given. Hot checks look every byte up.
struct rproxy_byte_set {
  bool yes[256];
  constexpr explicit rproxy_byte_set(const char *others) : yes{} {
    for (int c = '0'; c <= '9'; c++) yes[c] = true;
    for (int c = 'A'; c <= 'Z'; c++) yes[c] = yes[c + ('a' - 'A')] = true;
    for (const char *p = others; *p != '\0'; p++) yes[static_cast<unsigned char>(*p)] = true;
  }
};
// A byte of an HTTP token (a field name), and a control byte no field line may hold (a tab aside):
// the head check and the trailer check of the chunked decoder judge bytes alike.
inline constexpr rproxy_byte_set kRproxyTokenBytes{"!#$%&'*+-.^_`|~"};
inline bool rproxy_token_byte(unsigned char ch) { return kRproxyTokenBytes.yes[ch]; }
inline bool rproxy_control_byte(unsigned char ch) { return (ch < 0x20 && ch != '\t') || ch == 0x7f; }
// Why a response head cannot be relayed, or null when its bytes are well formed: a status line
// of "HTTP/", a version, a blank and a status (the parse takes 100..599), then field lines "name: value" whose
// name is a token and whose line holds no control byte other than a tab. A bare CR, a line
// folded onto the previous one and a blank before the colon are refused: a client that splits
// lines differently would see fields the back end smuggled in. Line ends are CR LF or LF.
// With lines, the lines it found as it checked them, so that the parse of a head found well
// formed does not look for its line ends and colons again.
struct rproxy_head_lines {
  // The status line and as many field lines as a head may have, and one more to meet the bound.
  static constexpr int kRoom = RPROXY_MAX_FIELDS + 2;
  struct line_at {
    int at, len, colon;  // start, length without the line end, the colon's offset (0: status line)
  };
  int n = 0;             // lines recorded (the empty line not among them), -1 when more than kRoom
  bool bare_lf = false;  // a line, the empty one included, ends with an LF without a CR before it
  line_at line[kRoom];
};
const char *rproxy_head_fault(const char *head, int len, rproxy_head_lines *lines = nullptr);
// Appends read_buf to header until the empty line: 1 complete (read_buf keeps what follows),
// 0 more needed, -1 too long (KIV-00131 logged).
int rproxy_check_response_header_state(reverse_proxy_context *x);
// Status line check: the line's numbers, 0, or -1 (KIV-00122 logged).
int rproxy_check_status_line(const char *line, int len, int *major, int *minor, int *status);
// Parses header; pong stops after the status line. 0, or -1 (logged): a malformed head, or a
// framing that cannot be trusted. req_line names the request in messages. On success the body's
// framing is exactly one of RPH_CHUNKED, RPH_CONTENT_LENGTH, RPH_BY_CLOSE and RPH_NO_BODY, with
// RPH_CLOSE when the upstream cannot be reused after this response.
int rproxy_parse_response_header(reverse_proxy_context *x, bool pong, const char *req_line);
// Builds the client's header into x->mhp (flag 0x200): the hop-by-hop fields of the back end
// and the framing fields the client must not see are left out. 0, or -1.
int rproxy_finalize_response_header(reverse_proxy_context *x, bool h2_client);

// Rewrites a collected HTML body and hands header and body to the client's reply piece. 0, or
// -1 (logged); the caller closes both connections.
int rproxy_rewrite_entire_response(reverse_proxy_context *x);

// What the response's Location and Set-Cookie rewriting needs to know of the client.
struct rproxy_client_view {
  bool tls;                 // a TLS connection with a session
  const char *host;         // the request's Host value, or null
  const char *server_name;  // the virtual host's name, or the node's
  int port;                 // the port the client connected to
};
// A Location or Content-Location value by the route's RewriteRedirect entries: true with the
// new value in out when an entry's from-part starts it, else false.
bool rproxy_rewrite_location(const reverse_proxy_info_t *rp, const rproxy_client_view &v, std::string_view value,
                             std::string &out);
// A Set-Cookie value by RewriteCookiePath and RewriteCookieDomain into out. False when a domain
// matched but no replacement could be found (that domain is then copied as it was).
bool rproxy_rewrite_set_cookie(const reverse_proxy_info_t *rp, const rproxy_client_view &v, std::string_view value,
                               std::string &out);

// ---- Body framing (kiv_rproxy_body.cpp) ----

// Chunked decoding over read_buf (framing removed when strip): 0, or -1 (logged). *piece_len
// is the number of bytes at the start of read_buf that go to the client, *used the bytes of
// read_buf decoded (what follows them lies past the body); *ended is set once the last chunk
// ended. Chunk extensions are read over and left out; trailer fields are checked and kept only
// for a client that takes them (trailers_to_client, and not strip).
int rproxy_decode_chunked(reverse_proxy_context *x, bool strip, int *piece_len, int *used, bool *ended);

// Chunked request bodies: the client's chunks as its reader accepted them (sizes with leading
// zeros or blanks, extensions, bare LF line ends, trailer fields) go upstream in one framing that
// every back end reads alike: "<lower-case hex size>" CR LF, the data, CR LF, and "0" CR LF CR LF
// at the end. Extensions and trailer fields are left out: a trailer could carry a framing field
// (a Content-Length) that a back end would take for one of the head. Reads len bytes of in, st
// keeping the place between calls, and writes the result to out, which has room for at least
// rproxy_rechunk_room(len) bytes. The bytes written, or -1 when in is no chunked body or goes on
// past its end.
int rproxy_rechunk(rproxy_rechunk_state &st, const char *in, int len, char *out);
// Room rproxy_rechunk may need for len bytes: a minimal chunk "1" LF "x" LF grows by half; a size
// line begun in an earlier piece (at most 15 significant digits and CR LF) and the end of the
// body ("0" CR LF CR LF) come on top.
constexpr int rproxy_rechunk_room(int len) { return len + len / 2 + 32; }
// The body has ended with its last chunk and trailer section.
bool rproxy_rechunk_ended(const rproxy_rechunk_state &st);

// ---- Exchange (kiv_rproxy_driver.cpp, kiv_rproxy_conn.cpp) ----

// Entry codes: 1 new request, 2 the upstream is usable, 3 a further message or a request taken
// from a queue, 4 the connect failed. -1 failed (an error reply went out or the connections
// closed), 0 under way or waiting, 1 answered without the back end.
int rproxy_process_client_request(cli_t *c, header_t *hp, int entry);
// The dispatch step of a request a proxy route claimed (kiv_rproxy_step.cpp).
struct step_result;
step_result rproxy_dispatch_step(cli_t *c);
// An idempotent request whose pooled upstream the back end had closed before answering anything
// goes once more, on a new connection: true when it is on its way (the old upstream closed).
bool rproxy_retry_request(reverse_proxy_context *x);
// Writes msg (or what is pending) upstream: 2 all written, 1 the rest waits, -1 failed.
int rproxy_forward_to_server(reverse_proxy_context *x, header_t *msg, bool pooled = false);
// 2 bytes in read_buf, 1 nothing now, 0 the server closed, -1 error.
int rproxy_read_from_server(cli_t *up, reverse_proxy_context *x);
// Acknowledges at once what was read from the back end's socket fd, rather than after the
// kernel's delayed-acknowledgement timer. 0, or -1 with errno when the socket refuses.
int rproxy_ack_now(int fd);
// The client leaves the proxy: its fields cleared, a context without upstream freed.
void rproxy_forget_client(cli_t *c);
// A queued client's request comes back out of its queue into c->rhp.
void rproxy_dequeue_client(cli_t *c);
int rproxy_connection_schedule(cli_t *c, const reverse_proxy_info_t *rp);
int rproxy_reuse_server_connections(const reverse_proxy_info_t *rp);
// Queue of a configured server: the new length, or -1.
int enqueue_rproxy_q(cli_t *c, header_t *req, int rproxyi);
rmsg *dequeue_rproxy_q(int rproxyi);
rmsg *dequeue_rproxy_cq(int rproxyi, int clii);
// Queue of a group: rproxyi is the member the request waits for, -1 any.
int enqueue_rpg_q(cli_t *c, header_t *req, int rpgi, int rproxyi);
// The first entry for any member or for rproxyi.
rmsg *dequeue_rpg_q(int rpgi, int rproxyi);
rmsg *dequeue_rpg_cq(int rpgi, int clii);
// The queued client's entry out of its group's queue, or its server's.
rmsg *dequeue_client_q(const cli_t *c);
void rproxy_queue_fini();
// The one-second sweep's verdict for an upstream connection (connect time-out, idle close,
// ping) or for either side of a websocket relay (close wait, session time-out), and its action.
kiv_sweep_verdict rproxy_sweep_decide(const cli_t &c, time_t now);
void rproxy_sweep_apply(cli_t &c, kiv_sweep_action a);
// The sweep's question to the proxy (kiv_core_hooks.rproxy_sweep_decide): true with *v when the
// proxy keeps c's limits, an upstream connection or the client side of a websocket relay.
bool rproxy_sweep_claim(const cli_t &c, time_t now, kiv_sweep_verdict *v);
// The reader of an upstream connection (kiv_core_hooks.readers[KIV_READ_RPROXY_UPSTREAM]); one no
// longer upstream reads as its own protocol.
void rproxy_upstream_read_event(ovev *ev, void *arg);
// The write event of an upstream connection, its connect under way or done: true when c is one
// (kiv_core_hooks.writers[kiv_writer::rproxy_upstream]).
bool rproxy_upstream_writable(cli_t *c);
int rproxy_process_server_response(cli_t *up);
int rproxy_check_end_response(cli_t *c);
// The last frame of the client's HTTP/2 stream is out (or was dropped, the client having reset
// the stream): the stream's proxied exchange ends now, once (access-log record, context freed).
// 1 ended, 0 nothing to end (or a 1xx response, whose final response follows), -1 failure.
int rproxy_end_stream(cli_t *c);

// ---- Compression of proxied responses (kiv_rproxy_compress.cpp) ----

// 0 when the piece went to the compression path, -1 when it is queued to the client unchanged.
int kiv_compress_process_response_from_rproxy(reverse_proxy_context *x, header_t *hp);
// 0 compress the response of route rpno for a client speaking protono, -1 not.
int rproxy_compress_necessary(const header_t *reply, const header_t *request, int protono, int rpno);
// The worker's result (null: no output yet) is queued; reading from the back end resumes and a
// piece that waited goes next.
int kiv_compress_process_rproxy_response_from_worker(cli_t *c, header_t *result);
// No handler of the node compresses the route's responses any more.
void rproxy_compress_turn_off(const reverse_proxy_info_t *rp);
// A piece of the client's response is on a worker or waits for one.
bool rproxy_compress_busy(const cli_t *c);
int rproxy_check_completion(reverse_proxy_context *x);
int rproxy_reset_cli_state(cli_t *c);
int rproxy_send_error_and_abort(reverse_proxy_context *x, char *errmsg, int status);
// A client's body refused while it streams upstream: the back end has the head and part of the
// body, so the exchange ends on both sides with the refusal's status and text. True when c was
// streaming a body (kiv_h2_hooks.rproxy_refuse_body).
bool rproxy_refuse_body(cli_t *c);
// A later body piece of the client's proxied request goes upstream; takes hp.
void rproxy_body_piece(cli_t *c, header_t *hp);
int onReverseProxyWritable(cli_t *c);
// The read event of an upstream connection, by its kind and status.
void rproxy_server_readable(cli_t *up, bool error_event);
int rproxy_server_connected(cli_t *up);
int rproxy_server_connecting(cli_t *up);
// A worker finished a TLS handshake step of the upstream (1 done, 0 must write, 2 waits for
// data, below 0 failed); c is the client it serves, or null.
void rproxy_server_handshake_complete(cli_t *up, cli_t *c, int result);
int rproxy_pong_from_rserver(cli_t *up);
void rproxy_ping_to_rserver(cli_t *up);
int rproxy_close_idle_connection(cli_t *up);
void rproxy_timeout(cli_t *c);
int rproxy_process_queued_request(int rproxyi, cli_t *freed);
int rproxy_connect_to_server(const reverse_proxy_info_t *rp);
int rproxy_retry_dnsresolve(const reverse_proxy_info_t *rp, int log);
// The one-second sweep of handler 0: TTL lookups that are due go to the DNS thread.
void rproxy_dns_timer();
// DNS thread: the TTL of a host name from the lookup program, or -1.
int rproxy_get_ttl_dns(const char *host);
// Parses one line of the lookup program's output: the TTL in its second tab field, or -1.
int rproxy_ttl_from_line(const char *line);
void send_ttl_dns_resolve_result_to_mox(int rproxyi, int ttl, const ov_sockaddr_t *new_sa);

// ---- Worker tasks (kiv_rproxy_tasks.cpp) ----
// One TLS client handshake step of upstream (kind type, 0x2000) on a worker; clii is the client
// it serves (its connection is held meanwhile). 1, or -1 (KIV-00318).
int sslconnect_request_to_worker(int clii, cli_t *upstream, int type);
void sslconnect_complete(wtask_s *task);
// Gzip of one piece of a proxied response on a worker. 1, or -1 (KIV-00318).
int rproxy_compress_request_to_worker(cli_t *c, header_t *hp);
void rproxy_compress_complete(wtask_s *task);
// The back end's address resolved again on the DNS thread: 1, or -1 (no DNS thread, KIV-00318).
int ttl_resolve_dns_request_to_worker(const reverse_proxy_info_t *rp);
void ttl_resolve_dns_complete(wtask_s *task);
// The DNS body as the task table runs it: the TTL found, or -1.
void rproxy_dns_body(wtask_s *task);

// ---- Member scheduling (kiv_rproxy_sched.cpp) ----

enum { RPICK_ROTATION = 0, RPICK_STICKY = 1, RPICK_BACKUP = 2 };
struct rproxy_pick {
  int no;   // member number, -1 none
  int how;  // RPICK_*: only a rotation choice moves the group's cursor
};
// The member for a request: stats is the handler's server slice (nstats rows, null = all in
// service), prev the member chosen last, sticky the client's sticky member (-1 none),
// client_lb_status 0 when the client is on the group's backup member.
rproxy_pick rproxy_sched_pick(const reverse_proxy_group_info_t &g, const rproxy_stat_t *stats, int nstats, int prev,
                              int sticky, int client_lb_status);
// The member route for the client, prev_member >= 0 on a retry after that member failed; null
// with http_status 500 when none.
const reverse_proxy_info_t *rproxy_info_schedule(cli_t *c, const reverse_proxy_group_info_t *g, int prev_member);
// Backup bookkeeping of a new request and of a failed connection attempt.
void rproxy_lb_new_request(cli_rproxy_s &cr, rpg_stat_t &gs, const reverse_proxy_group_info_t &g, time_t now);
void rproxy_lb_failed_attempt(cli_rproxy_s &cr, rpg_stat_t &gs, const reverse_proxy_group_info_t &g, time_t now);
void rproxy_lb_start(cli_t *c, const reverse_proxy_group_info_t *g);
void rproxy_lb_failed(cli_t *c, const reverse_proxy_group_info_t *g);
void rproxy_failover_server(const reverse_proxy_info_t *rp);
void rproxy_failback_server(const reverse_proxy_info_t *rp);
// An upstream connection that is a failback probe (its server probing, no client).
bool rproxy_is_failback_probe(const cli_t *up);
int rproxy_failback_check_server_connected(cli_t *up);
int rproxy_failback_check_server_connecting(cli_t *up);
// Every second: probes for servers out of scheduling whose FailbackCheckTime has passed.
void rproxy_failback_timer(time_t now);

// ---- Sticky routing cookie (kiv_rproxy_cookie.cpp) ----

// Start-up: routing method, group id and member ids (and cookie paths) of every group with a
// routing cookie, written into the configuration records.
void rproxy_routing_derive(reverse_proxy_group_info_t *groups, int ngroups, reverse_proxy_info_t *servers, int nservers);
// The member a Cookie header value names for the group, -1 none (logged when malformed).
int rproxy_sticky_member(const reverse_proxy_group_info_t &g, const reverse_proxy_info_t *servers, int nservers,
                         const char *cookie);
// Sets the client's zengineno from the request's cookie.
void parse_cookie_for_rproxy(cli_t *c, header_t *hp);
// Removes the first member marker from a Cookie value of a method-2 group; true when one was.
bool rproxy_strip_routing_marker(const reverse_proxy_group_info_t &g, const reverse_proxy_info_t *servers, int nservers,
                                 std::string &cookie);
// Adds the routing information to the response header in x->header (fields kept in step): 1
// added, 0 nothing to add, -1 no room (logged). sticky is the member the request stuck to.
int rproxy_add_set_cookie_header(reverse_proxy_context *x, const reverse_proxy_group_info_t &g, int sticky);

// ---- Response cache (kiv_rproxy_cache.cpp) ----

// The request may use the response cache: GET of HTTP/1.0 or later without Range, query string
// or credentials.
bool rproxy_cache_request_ok(const header_t *req, bool range);
// The cache key of a request (its Host value followed by the whole target the back end gets:
// path, ';' parameters and query; cut to size - 1 bytes) into key, and the request's virtual
// host into *vhosti. 1, or -1 without a buffer.
int rproxy_get_url_for_cache(const header_t *req, char *key, int size, int *vhosti);
// A response may be stored: status 200, nothing against it, a Date and one of ETag,
// Last-Modified and Expires.
bool rproxy_response_cacheable(int status, int uncacheable, int marks);
// A new request on a route with caching on: marks it a cache candidate when it may use the cache
// and looks it up. 1 answered from the cache (or refused by an access rule of the cached entry,
// the error reply sent); 0 the request goes upstream.
int rproxy_cache_lookup(cli_t *c, header_t *req, const reverse_proxy_info_t *rp);
// The response header of a candidate is known: the mark stays only for a cacheable response,
// whose copy is prepared now unless its body is collected for rewriting.
void rproxy_cache_start(reverse_proxy_context *x, bool h2_client);
// A copy holding the client's header (orig_response) with room for room body bytes. 1, or -1
// (a copy already in hand is dropped then).
int rproxy_prepare_cache_add(reverse_proxy_context *x, int64_t room);
// Body bytes relayed to the client go to the copy too; one that would outgrow CacheMaxFileSize
// is dropped with the candidate mark.
void rproxy_cache_append(reverse_proxy_context *x, const char *bytes, int len);
// The response is complete: the copy is offered to the cache and freed.
void rproxy_cache_finish(reverse_proxy_context *x);
// A rewritten HTML body of a candidate is cached whole, with the header built for it.
void rproxy_cache_rewritten(reverse_proxy_context *x, const char *body, size_t len);
// The copy collected for the cache goes; the exchange stays a candidate.
void rproxy_cache_drop_copy(reverse_proxy_context *x);

// ---- Premature closes (kiv_rproxy_close.cpp) ----

enum rproxy_close_record { RPC_NONE, RPC_ERR150, RPC_ERR152, RPC_ERR153, RPC_KIV147 };
// The record an upstream close leaves in the exchange's state, after a 1xx response or not.
rproxy_close_record rproxy_server_close_record(int state, bool response_1xx);
// The upstream side closed (cause 0) or failed: the record of the state, then both sides
// closed. An ordinary close of a websocket relay's upstream may first wait out the close wait.
int rproxy_server_closed(cli_t *up, int cause);
// The client side of an exchange is going away (its slot's clean-up, before its buffers are
// freed): the record of the exchange's state; a queued client leaves its queue.
void rproxy_client_gone(cli_t *c, reverse_proxy_context *x);
// The access-log record of the exchange's request and response.
void rproxy_make_accesslog(reverse_proxy_context *x, cli_t *c);

// ---- Websocket relay (kiv_rproxy_ws.cpp) ----

// The back end accepted the upgrade: the exchange becomes a websocket relay (state 18).
void rproxy_ws_upgraded(reverse_proxy_context *x);
// A client whose exchange relays a websocket: its bytes go upstream as they come.
bool rproxy_ws_client(const cli_t *c);
void rproxy_ws_client_readable(cli_t *c, bool error_event);
// The reader of a proxied websocket's client (kiv_core_hooks.readers[KIV_READ_RPROXY_WS_CLIENT]);
// once the relay ended it reads as its own protocol.
void rproxy_ws_client_read_event(ovev *ev, void *arg);
// Client bytes of a websocket relay written upstream: 0, or -1 (both sides closed).
int rproxy_ws_forward(cli_t *c, reverse_proxy_context *x, header_t *hp);
// A relay's side whose peer closed: with a WebSocketCloseTimewait above 0 its reading stops and
// it is marked as waiting (1, the idle check closes both sides later); else 0, close now.
int checkReverseProxyWebsocketWithCloseWait(cli_t *conn);
// Closes the upstream side of conn's exchange (when there is one), then conn. 0.
int closeWebsocketConnectionBoth(cli_t *conn);
// The client side of a relay closed (cause 0) or failed (-1): an ordinary close not yet waiting
// may wait out the close wait; otherwise both sides close. 0.
int rproxy_ws_client_closed(cli_t *c, int cause);

// ---- Websocket error service (kiv_rproxy_ws_error.cpp) ----

// The WebSocketErrorService settings that apply to an ended websocket.
struct rproxy_ws_error_settings {
  const char *server;   // WebSocketErrorServiceServer: a REVERSE_PROXY name; null when none applies
  const char *service;  // WebSocketErrorServiceName
};
// A websocket relayed by the reverse proxy uses its route's settings (route non-null; a route
// made at run time has none); any other websocket those of its virtual host, or, when the
// virtual host names no service, those of its plug-in.
rproxy_ws_error_settings rproxy_ws_error_settings_of(const reverse_proxy_info_t *route, const vhost_info_t *vh,
                                                     const plugin_info_t *plugin);
// The notification request text: "POST <prefix>?<query> HTTP/1.1", Host, JSON Content-Type and
// length, then the body naming the service. Its length, or -1 when it does not fit in size.
int rproxy_ws_error_request(char *out, int size, const char *prefix, const char *query, const char *host,
                            const char *service);
// An upgraded websocket whose client side ended: when its upgrade request had a query string
// and a service is configured, an internal POST goes to the named route's back end. 0 started,
// -1 not.
int websocket_error_service(cli_t *c);
