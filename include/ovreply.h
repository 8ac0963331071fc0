#pragma once
// Reply buffers and the replies every HTTP-answering process generates itself: the buffer that
// holds a 96-byte message header followed by the bytes for the client, the basic response headers,
// the Content-Type with its default charset, ETags, the Allow list, the size column of directory
// listings, error-log records for the manager, the status table and complete error replies.
//
// Writers take the address of the buffer pointer: appending may move the block, and a failed
// growth frees it and clears the pointer, so a caller stops writing after -1.

#include <sys/stat.h>

#include <cstdint>
#include <ctime>

#include "ovmsg.h"

struct kivc_s;

// Message numbers of a finished reply: keep the client connection open, or close it.
enum { OVREPLY_KEEP = 1301, OVREPLY_CLOSE = 2301 };

// Connection bits of the request record's flags (masked with 0x0f00).
enum { OVCONN_KEEPALIVE = 0x100, OVCONN_CLOSE = 0x200, OVCONN_MASK = 0x0f00 };

// Protocol numbers: major * 0x10000 + minor.
enum { OVPROTO_HTTP10 = 0x10000, OVPROTO_HTTP11 = 0x10001 };

// Method bit of HEAD.
enum { OVMETHOD_HEAD = 4 };

// Size of a fresh error reply block (header included) and the growth slack of a reply buffer.
enum { OVREPLY_ERRMSG_SIZE = OVMSG_HDR_SIZE + OVMSG_GROW_SLACK, OVREPLY_GROW_SLACK = OVMSG_GROW_SLACK };

// ---- Reply buffers ----

// Zeroes the 96-byte header, then magic 9999, type 6, msgtype 1301, asize = size - 96.
// 1, or -1 for a null buffer.
int set_http_hp(header_t *hp, int size);
// A zero-filled block of size bytes; null after "[KIV-00038] malloc failed." on failure.
header_t *create_new_saved_ohp(int size, const char *purpose, int kind);
// Appends count bytes; count, or count itself when it is 0 or less (nothing written); -1 when
// the buffer could not grow (it is freed and *hpp cleared).
int write_to_obuf(const void *data, int count, header_t **hpp);
// Appends a C string; its length, 0 for null or "", -1 as write_to_obuf.
int write_str_to_obuf(const char *text, header_t **hpp);
// Appends the size column of a directory listing ("-", "0k", "1k", "12k", "1.5M", "100M");
// 1, or -1 when the buffer could not grow. An unknown size has all bits set.
int write_size_to_obuf(int64_t size, header_t **hpp);

// One header line, "name: value" and CRLF, whole whatever its length. 1, or -1 when the buffer
// could not grow.
int write_field_to_obuf(const char *name, const char *value, header_t **hpp);

// Status line, Date, Server, Connection and Keep-Alive lines for a reply to a request of protocol
// protono (nothing for HTTP/0.9). reason may be null: the status table's text is used.
// conn_flags: OVCONN_KEEPALIVE / OVCONN_CLOSE. 1, or -1 when the buffer could not grow.
int write_basic_headers_to_obuf(int vhosti, int status, const char *reason, int protono, int conn_flags,
                                header_t **hpp);
// The same status line and fields into a reply head record (for any protocol: HTTP/2 drops the
// connection fields as it encodes). false when the record refused one (the status or reason).
class ov_reply_head;
bool ov_reply_head_basic(ov_reply_head *h, int vhosti, int status, const char *reason, int protono, int conn_flags);
// "Connection: Keep-Alive" and the Keep-Alive field of the positive ones of timeout and max (none
// when neither is), into a record. false when it refused one.
bool ov_reply_head_keep_alive(ov_reply_head *h, int timeout, int max);

// The Content-Type value (a given type, or the type found for the path) completed by the default
// charset of the DIRECTORY, server group, virtual host or node, in a 256-byte buffer of the
// calling thread that its next call overwrites.
const char *_ov_make_content_type(const char *path, const char *type, int vhosti, int svgi, int diri);

// The ETag of a file into dest (at least 64 bytes): weak ("W/") when the file changed within a
// second of the request. 1.
int make_etag(time_t rqtime, const struct stat *st, char *dest);

// The names of the method bits, joined by ", ", in a static buffer. Event-loop thread only.
const char *_get_allow_method_names(int methods);

// A new error-log record message (msgtype 142, svci.cd = the log index) for the manager, or null
// when no error log is configured or it could not be built. The caller sends and frees it.
header_t *_make_http_errlog(int vhosti, const char *client, header_t *rhp, const char *kind, const char *msg);

// The clock the generated Date lines and error-log times read (the process clock of the logger).
time_t ov_reply_now();

// ---- Status table and error replies ----

enum { OVSTATUS_ROWS = 57, OVSTATUS_ROW_500 = 45, OVSTATUS_ROW_NOROW = 56 };
extern const char *const _status_lines[OVSTATUS_ROWS];
extern const int status_shortcut[6];

// Row of _status_lines for a status code.
int _get_index_of_status(int status);

// The reason phrase sent for a status and the number shown with it: the table's row for codes with
// a row of their own; for a code of 100 to 599 without a row, its standard phrase where one exists,
// else "Time Out Error"; for a code outside 100 to 599 the 500 row (*shown becomes 500).
const char *_ov_status_reason(int status, int *shown);

// A complete error reply for *status (may become 302 for an ErrorDocument redirect), owned by the
// caller, or null. vhosti -1: no virtual host; below -1: no ErrorDocument processing. diri -1: no
// DIRECTORY. conn_flags: the request's connection bits (0 lets KeepAliveErrorStatusCode decide
// alone; OVCONN_CLOSE always closes). err_hdrs: a reply buffer whose body holds header lines for
// error replies, or null. extra: one more header line (a challenge, for example), or null.
header_t *_make_http_error_msg(int vhosti, int diri, int *status, const char *url, int protono, int conn_flags,
                               header_t *err_hdrs, const char *extra, int method);
// The head of the error reply the calling thread's last _make_http_error_msg made, as a record
// (empty for an HTTP/0.9 reply or one that failed): the packet holds its HTTP/1 text.
ov_reply_head &_last_http_error_head();

// The one ERRORDOCUMENT index list that applies (ended by -1): the DIRECTORY's, else the virtual
// host's, else the node's; a level that has a list hides the later ones. Null when none has one.
const int32_t *get_errdoc_ind(int diri, int vhosti);

// Appends the HTML page for a status; the page length, or -1 when the buffer could not grow.
int write_errmsg_to_obuf(int status, header_t **hpp);

// Writes the WWW-Authenticate line of AUTHENT section authi into the zero-filled buffer. 1, or -1
// for a bad index or buffer.
int _make_unauthorized_error_msg(int authi, char *buf, int size);
// The buffer the callers give it: room for the longest realm and Digest parameters.
constexpr int OV_CHALLENGE_SIZE = 16384;

// A new NUL-terminated error text (cut at 16,383 characters), or null.
char *_make_errmsg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Gives the connection's request a new error text (taken over; null clears it) and frees the one
// it had unless it is text: the one place that lets go of c->errmsg while the connection lives.
void kivc_set_errmsg(struct kivc_s *c, char *text);

// Refuses the connection's request: status into c->http_status and the formatted coded text into
// c->errmsg (an earlier text is freed), for the error reply its caller sends. Returns -2, the
// readers' "HTTP error" result.
int kivc_http_error(struct kivc_s *c, int status, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
