#pragma once
// Access logs: the format language that turns a finished request into one log line, the choice
// of the logs a request goes to, and delivery of the collected lines to the manager or straight
// into the log file.
//
// Everything here is process-wide and unguarded: a process builds its records on one thread
// (in the handler, the event-loop thread).

#include <cstdint>

#include "kivc.h"
#include "ovmsg.h"
#include "ovsockaddr.h"

// ---------------------------------------------------------------------------------------------
// Format language.

// An item function appends what its directive prints and returns the number of bytes appended,
// or -1 when the message could not grow. It may move the message, hence the double pointer.
typedef int (*item_key_func)(header_t **log_hpp, header_t *rhp, const char *arg);

// One row of the directive table, indexed by the unsigned byte of the letter.
struct log_item_list {
  unsigned char ch;
  item_key_func func;  // null: the letter prints nothing
};
extern log_item_list log_directive_table[256];

// State of one directive while it is parsed.
struct log_format_item {
  char arg[256];        // braced argument; empty when none
  int condition;        // -1 no status list, 1 a listed status matched, 0 listed but none matched
  int condition_equal;  // 1 while the next number is tested for equality, 0 for inequality
};

// The programs that carry the language differ in three letters: script servers have no x and
// always print "http" for S; the application-server library also prints "-" for z.
enum ovalog_variant_t {
  OVALOG_HANDLER = 0,
  OVALOG_SCRIPT_SERVER = 1,
  OVALOG_NORTLIB = 2,
};
// Chosen by _init_htlog from the logger profile of the program.
extern ovalog_variant_t ovalog_variant;

// Request context: values the items read that are not in the request message. The caller sets
// them before building a record.
extern int gv_ind;                    // client index
extern int gv_http_status;            // status of the reply
extern int gv_http_scheme;            // non-zero on TLS connections
extern header_t *gv_ohp;              // reply message, or null
extern header_t *gv_notes;            // note table (header + keyed string buffer), or null
extern int gv_svgi;                   // server-group index
extern int gv_diri;                   // DIRECTORY index
extern int64_t gv_compress_inbytes;   // reply bytes before compression
extern int64_t gv_compress_outbytes;  // reply bytes after compression
extern int64_t request_byte;
extern int64_t response_byte;
extern int64_t content_length64;
extern int content_length64_valid;
extern const char *response_source;   // "hc", "sf", "dc", "sf/dc" or null

void log_set_request_byte(int64_t n);
void log_set_response_byte(int64_t n);
// A non-zero clear flag marks the length invalid.
void log_set_content_length64(int64_t len, int clear);
void log_set_response_source(const char *source);
void set_gv_ind_for_fieldvalue(int clii);

// Growth of a log message: the allocation is the new length plus this much (header included),
// asize the new length plus OVALOG_GROW_ASIZE.
enum { OVALOG_GROW_BLOCK = OVMSG_HDR_SIZE + OVMSG_GROW_SLACK, OVALOG_GROW_ASIZE = OVMSG_GROW_SLACK };

// Appends dlen bytes (0: the NUL-terminated length) and keeps a NUL after the text. The offset
// at which the data went (the previous svci.len), or -1; on -1 the old message stays valid.
int put_htlog_str(header_t **log_hpp, const char *data, int dlen);
// 0, or -1 when appending failed or the format ends inside a directive.
int convert_format_string(header_t *rhp, const char *format, header_t **log_hpp);
// convert_format_string, the TraceAccessLog suffix for access logs (errlog 0), then "\n".
// The new svci.len, or -1.
int make_logmsg(header_t *rhp, const char *format, header_t **log_hpp, int errlog);
// *sa points at the '%' on entry and after the directive on return.
int parse_htlog_directive(const char **sa, header_t **log_hpp, header_t *rhp);
void init_directive_table();

// ---------------------------------------------------------------------------------------------
// Records and delivery.

// Log levels present (htlog_type bits).
enum {
  HTLOG_NODE = 1,
  HTLOG_VHOST = 2,
  HTLOG_SVRGROUP = 4,
  HTLOG_RPROXY = 8,
};
extern int htlog_type;

// LOGGING option bits.
enum {
  LOGOPT_SYNC = 1,
  LOGOPT_NODISPLAY = 2,
  LOGOPT_ENV_SET = 4,
  LOGOPT_ENV_UNSET = 8,
  LOGOPT_NO_ERROR_CLIENT_ADDRESS = 16,
};

// One slot per LOGGING entry: a message placed there is delivered and the slot emptied.
struct htlog_buf_s {
  header_t *hp;
};
extern htlog_buf_s *htlog;

// The handler's access-log buffer slots (10 per LOGGING entry).
struct alog_msg_s {
  int no;            // slot number
  int status;        // 0 free, 1 collecting records, 2 handed to delivery
  int logid;         // LOGGING index
  int filefd;        // descriptor the listener passed for that log, -1 none
  int close_oldfd;   // replaced descriptor to close after the next write, -1 none
  header_t *log_hp;  // message holding the records
};
typedef struct alog_msg_s alog_msg_t;
enum { ALOG_SLOTS_PER_LOG = 10, ALOG_BUF_ASIZE = 131072 };

// The handler's slot table, set by the handler; while it is null the library's get_htlog_buf
// makes a table of its own on first use.
extern alog_msg_t *alog_msg;
extern int alog_msg_count;
// Calls into the program's hooks (ovhttp_hooks.h). get_htlog_buf: the slot collecting for
// logind (status 1), or the first free slot made to collect for it; -1 when no slot is free or
// no message can be had. wtask_request_accesslog: the periodic flush, every collecting slot
// handed on.
int get_htlog_buf(int logind);
void wtask_request_accesslog();
// An empty access-log message for a slot, ALOG_BUF_ASIZE bytes of room; null (logged) when
// memory is short.
header_t *new_alog_buffer();
// Frees the table the library's get_htlog_buf made, when it is the one in use.
void ovalog_free_own_slots();

// The client record of a client index, supplied by the program (the handler's client table).
// Null, or a hook that answers null, leaves the client's fields out of the records.
extern kivc_t *(*_ovalog_get_kivc)(int clii);

int _init_htlog();
// 1 written (or no log applies), 0 internal request (never logged), -1 no request message.
int _log_httpmsg(int clii, header_t *rhp, header_t *ohp);
int _log_httpmsg_request(int clii, header_t *rhp, const char *note);
int _log_httpmsg_connected(const ov_sockaddr_t *remote_sa, int local_port);
int _send_htlog_buffered_msg(int logind, header_t *hp);
int _send_htlog_msg(int logind);

// Releases the process's access-log state (descriptors, slots, buffers); for tests and orderly
// ends.
void _ovalog_reset();
