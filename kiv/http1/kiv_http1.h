#pragma once
// HTTP/1 intake without I/O: lines out of the client ring buffer, the request line, the header
// lines and their rules, the body decoders and the body framing, the packet copies out of the
// ring, and the handler's own error and interim replies as packets. The socket reader calls these
// after each read; nothing here reads, writes or arms events.
//
// Result codes are the reader's: 2 ready, 1 wait for more bytes, 4 nothing to dispatch (a blank
// line skipped), 0 peer closed, -1 resource failure, -2 HTTP error with c->http_status and
// c->errmsg set.

#include <cstdint>

#include "kiv_core_conn.h"
#include "kiv_core_read.h"
#include "kiv_core_tables.h"
#include "kiv_http1_fields.h"
#include "ovhttp_map.h"
#include "ovmsg.h"


// Longest path after unescaping, and the longest first item of a forwarded-address header.
enum { KIV_PATH_MAX = 8195, KIV_XFF_ITEM_MAX = 96 };

// The in-packet ring of a chunked body streamed to a reverse proxy: payload offsets of the
// packet, whose asize payload bytes are used as a ring.
struct reuse_reqbuf_t {
  int roffset;       // where the next read lands
  int woffset;       // how far the sender has taken bytes away
  int coffset;       // how far the chunk decoder has validated
  int endturn;       // RBP_READ_WRAPPED, RBP_CHECK_WRAPPED
  int writable_msg;  // validated bytes ready to send
};
enum { RBP_READ_WRAPPED = 0x1, RBP_CHECK_WRAPPED = 0x10 };
// A chunked request body's decoder (cli_t::chunked): made by the first step that decodes one,
// freed when the connection idles or closes, so an idle connection holds none.
struct kiv_chunked_s {
  int64_t total_chunk_size;  // de-chunked bytes so far
  // Bytes left of the current chunk; in the trailer, its lines (high bits) and bytes.
  int chunk_size;
  bool streaming;            // rbp holds the positions of a body streamed in the packet
  reuse_reqbuf_t rbp;
};
// The connection's decoder, made zeroed when it has none; null when memory ran out (logged).
kiv_chunked_s *kiv_chunked_take(cli_t *c);
// The decoder for reading: the connection's, or a zeroed one when it has none.
const kiv_chunked_s &kiv_chunked_of(const cli_t *c);
// The in-packet ring of a streamed chunked body; null when the body is not streamed.
inline reuse_reqbuf_t *kiv_stream_rbp(const cli_t *c) {
  return c->chunked != nullptr && c->chunked->streaming ? &c->chunked->rbp : nullptr;
}

// ---- The ring and the packet (kiv_http1_ring.cpp) ----

// A fresh packet for the connection: init_kivp with the loop clock and the connection's
// addresses. 1.
int fillin_header_for_http(cli_t *c, header_t *hp);
// Lines out of the ring: 1 blank line (consumed), 2 one line in buf (consumed), 0 not complete
// (nothing consumed), -1 longer than buf (nothing consumed). With fold a line that the next one
// continues (it starts with a space or tab) is joined to it.
int cli_rdata_getline(cli_t *c, char *buf, int size, int fold);
// The same over the in-packet ring of a streamed body (kiv_stream_rbp), without folding; a delivered line advances
// coffset and counts in writable_msg.
int cli_rhp_getline(cli_t *c, char *buf, int size);
int is_blank_line(const char *text);
// The next space-separated word of *cursor (NUL-terminated in place), or null.
char *getword_white(char **cursor);
// Consumes n unconsumed bytes.
void kiv_ring_consume(cli_t *c, int n);
int clear_read_fields(cli_t *c);
void consume_white_spaces_remdata(cli_t *c);
// Ring bytes into the packet at svci.len (results: bytes copied or -1).
int copy_rdata_to_rhp(cli_t *c, int count);          // advances line_start, svci.len, rembyte
int copy_remdata_to_rhp(cli_t *c);                    // all of rembyte; svci.len, line_start left to the caller
int copy_partial_remdata_to_rhp(cli_t *c, int count);  // as copy_rdata_to_rhp, counting the piece in hp->clen

// ---- Request line, URI, PROXY line (kiv_http1_reqline.cpp) ----

int get_request_line(cli_t *c);
int kiv_parse_uri(cli_t *c, const char *uri);
// The URI slots from uri; 1, or -2 with the parser's text or ERR-00106 (400) set.
int kiv_set_uri_slots(cli_t *c, const char *uri);
// The path slot in its canonical form, in place: unescaped once when it comes escaped
// (AllowEncodedSlashes of the local port), double slashes collapsed, dot segments resolved. 1,
// or -2 with the status and text a client's request line gets for it.
int kiv_check_uri_path(cli_t *c, ov_path_form form = OV_PATH_ESCAPED);
int get_proxy_protocol_line(cli_t *c);
// The first step of every request's head, HTTP/1 and HTTP/2 alike: on a connection that began
// with a PROXY line, its source becomes the forwarded client (and the packet's "X-Fowarded-for")
// unless one is set already. 1, or -1 when the header does not fit the packet (status set).
int kiv_proxy_line_client(cli_t *c);
// The URI of the request line converted from CheckURLFrom to CheckURLTo (the virtual host's
// settings when it names a From charset, else the node's), the URI slots rebuilt from it. 0 go on
// (converted, or nothing to convert), -1 the packet is full, -2 the converted URI is refused.
int request_line_charset(cli_t *c);

// ---- Header lines and the head (kiv_http1_header.cpp) ----

// 1 split, -1 no colon, -2 white space between the name and the colon (refused: a name that
// differs per reader is how requests are smuggled past a proxy).
int splitKeyValueFromLine(char *line, char **name, char **value);
int parse_mime_header(cli_t *c, char *line);
// One field whose name and value came apart already (an HTTP/2 field, decoded): the checks and
// rules of a header line "name: value" without making that line. Name and value are nlen and
// vlen bytes, each followed by a NUL and holding none. The value is not changed (its white space
// is trimmed on a copy). 1, or -1 refused (the error set as parse_mime_header sets it).
int kiv_request_field(cli_t *c, const char *name, size_t nlen, const char *value, size_t vlen);
// The same for a field its decoder has checked already: a name of token characters and a value
// without control bytes (a tab aside) or DEL, so that only the rest of the checks run.
int kiv_request_field_checked(cli_t *c, const char *name, size_t nlen, const char *value, size_t vlen);
// Adds the Authorization header of a verified client certificate when its TLS section asks for
// it (FakeBasicAuth) and the request has none. 1, or -1 when the header could not be added.
int kiv_fake_basic_auth(cli_t *c);
// The head of one request: the PROXY line where the port asks for one, the request line (blank
// lines before it skipped), then header lines with the LimitRequestFieldSize and
// LimitRequestFields limits until the blank line. 2 the head is complete, 1 wait, -1, -2.
int kiv_http1_parse_head(cli_t *c);
// Host required from HTTP/1.1 on; empty host and port slots filled; HTTP/1.0 without
// Keep-Alive marked to close. 1 or -2.
int http_header_check(cli_t *c);
// 1 when the directly connected peer is one of the trusted proxies that follow the header name
// in the node's RPAFHeader list (addresses or subnets), else 0.
int kiv_peer_is_trusted_proxy(const cli_t *c);
// The configured forwarding header, from a trusted proxy only, sets remote_sa (and the packet's).
void _check_rpaf_header(cli_t *c);

// ---- Bodies (kiv_http1_body.cpp) ----

int is_HEX_str(const char *text, int len);
// A chunk-size line without its line end: hexadecimal digits, then chunk extensions, which are
// checked and ignored. 0 with *size set; -1 malformed, -2 size too large, -3 extensions too long.
int kiv_chunk_size_line(const char *line, int64_t *size);
// A trailer line after the last chunk: a field name, a colon and a value without control bytes.
bool kiv_trailer_field_valid(const char *line);
// LimitRequestBody in bytes, 0 when there is none (0 or a negative upper half).
int64_t kiv_limit_request_body();
// True when a body of `bytes` (received so far, or announced) exceeds LimitRequestBody; every
// body path of both protocols asks this one question.
bool kiv_body_over_limit(int64_t bytes);
// The de-chunking decoder over the client ring: chunk data is appended to the packet; at the
// end the packet is message 301 with Content-Length. 2 body complete, 1 wait, -2.
int parse_climsg_chunked_body(cli_t *c);
int parse_chunk_size(cli_t *c);
int parse_chunk_close_line(cli_t *c);
// The validating decoder over the in-packet ring (bodies streamed to a reverse proxy): 2 what is
// validated may be sent, -2.
int parse_climsg_chunked_body_in_rhp(cli_t *c);

// How a Content-Length body travels, decided once the head is complete.
struct kiv_body_in {
  int64_t clen;            // Content-Length L
  int buffered;            // body bytes already in the ring R
  int used;                // svci.len U
  int asize;               // packet capacity A
  int svrtype;             // chosen server type (ov_svrtype), 0 none
  int method;
  int tls;                 // the connection is TLS
  int posvc;               // the URI section is a POSVC section
  int posvc_upload;        // POST to a POSVC section without main processing
  int local_group;         // the chosen server group belongs to this node
  int server_chosen;
  int process_incomplete;  // NODE option ProcessIncompleteRequest
  int zsv_large_body;      // the engine announced large bodies
  int read_buf_size;       // KIV_THREAD ReadBufSize
  int http_inbuf_size;     // the chosen server's HttpInbufSize
};
enum {
  KIV_BODY_NONE = 0,      // no body
  KIV_BODY_WHOLE = 1,     // all bytes buffered: copy them, message 301
  KIV_BODY_DIRECT = 2,    // read into the packet as it is (or grown to U + L), then 301
  KIV_BODY_PIECES = 303,  // the request now, the body in pieces 304/305
  KIV_BODY_FORWARD = 302, // the server process reads the body from the client itself
};
// The decision's inputs for c's request, its head complete: the connection, its chosen server and
// the node record.
kiv_body_in kiv_body_in_of(const cli_t *c);
// The mode, or -2 with 413 (ERR-00062 / ERR-00063) set in c.
int kiv_body_mode(cli_t *c, const kiv_body_in &in);
// The largest body the static server holds whole (any but an upload's): ReadBufSize as the
// worker uses it (0 means 1 MiB, at least 64 KiB).
int64_t kiv_static_body_max(int read_buf_size);
// Payload bytes of the next continuation piece: min(rest, P) with P from the configured size
// (0 means 1 MiB, never above 1 MiB).
int kiv_body_piece_size(int64_t rest, int configured);

// The 12-byte OZP version-2 piece header: 0x16 0x2e 0x02, type 0x05 (0x85 on the last piece),
// payload length in network order, four zero bytes.
enum { OZP2_PIECE_HDR = 12, OZP2_MAGIC = 5678, OZP2_PIECE_MAX = 1048576 };
void ozp2_piece_header(unsigned char *out, uint32_t len, bool last);
// A version-2 piece the ring decoder fills: magic 5678, type 6, capacity 16,384, svci.len 12.
header_t *ozp2_piece_alloc();
// Closes a filled version-2 piece: its length field, message 304, or 305 with 0x85 when last.
void ozp2_piece_finish(header_t *hp, bool last);

// ---- The socket reader (kiv_http1_read.cpp) ----

// Result of a read below 1: 0 closed (also ECONNABORTED, ECONNRESET, ETIMEDOUT, ECONNREFUSED),
// 1 EINTR or EAGAIN, -1 any other error (ERR-00073 with 500).
int read_error_or_close(cli_t *c, long ret);
// One read into the ring: the first of a request (a whole ring; one byte while a request is in
// progress, which pauses reading with CLI_NEXT_REQ), and later ones behind the unconsumed bytes.
int read_climsg_first(cli_t *c);
int read_climsg_rest(cli_t *c);
// One read of a Content-Length body into the space reserved in the packet.
int read_climsg_data(cli_t *c);
// The next piece (304, the last 305) of a body that follows its request (303) in pieces.
int read_climsg_data_cont(cli_t *c);
// A buffered next request may be parsed now (2) or must wait for the current reply (1).
int cli_pipeline_request(cli_t *c);
// The keep-alive decision for the request being read (KeepAlive, KeepAliveMax).
void set_connection_alive(cli_t *c);
// One pass of an HTTP/1 client's reader: the TLS handshake's next step, or one read and the
// parsers as far as the buffered bytes go. head_complete: the request head has just become
// complete, and the caller runs the request-head steps on it, then kiv_http1_frame_body; else
// read is the pass's final result (wait, a body piece or a request read whole, an error).
struct kiv_http1_pass {
  kiv_read read;
  bool head_complete;
};
kiv_http1_pass kiv_http1_read(cli_t *c);
// What HTTP/1 does once the head counts as done (the request-head steps' head_done point): the
// status row shows the client, and the body clock starts when a body follows.
void kiv_http1_head_done(cli_t *c);
// After the request-head steps passed: the keep-alive decision and the body's framing (none,
// Content-Length or chunked, 100 Continue where the client waits for it, the request ahead of
// its body in pieces), or the request goes on without a body the target will not read.
kiv_read kiv_http1_frame_body(cli_t *c);
// The reader of ADMIN connections: the same reads, limits and body framing, none of the routing
// steps after the head (their requests go to the REST interface).
kiv_read read_restmsg_async(cli_t *c);
