#pragma once
// The connection record the libraries work on. The handler's client record and the script
// servers' connection record both start with it (struct cli_s : kivc_s), so library code that
// serves a request (filters, error replies, access logs, per-request allocations) takes a
// kivc_t * and never needs to know which program it runs in.
//
// The record lives in the owning process only (it holds pointers); it never crosses processes.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "ovmem.h"

struct header;
struct obj_list_s;
struct reverse_proxy_info_t;
struct ssl_st;

// Connection flag bit of clitype: the client connection is TLS.
enum { KIVC_CLITYPE_TLS = 0x10000000 };

// Connection disposition values of connection and of the 0x0f00 bits of http_flags.
enum {
  KIVC_CONN_KEEPALIVE = 0x100,
  KIVC_CONN_CLOSE = 0x200,
  KIVC_CONN_MASK = 0x0f00,
};

enum { KIVC_PATH_SIZE = 8260 };
// Room of a connection's Basic user name: at most 31 characters are kept.
enum { KIVC_USER_SIZE = 32 };

// The two paths of the request being served, each with the room every writer and URL_MAP
// filter is promised. They are taken when a request first uses them and given back when it ends,
// so a connection waiting between requests holds no path storage (16 KB a slot otherwise, and the
// pages of every slot that ever served a request stay touched).
struct kivc_paths_s {
  char virtualpath[KIVC_PATH_SIZE];  // URL path a URL_MAP notification passes
  char realpath[KIVC_PATH_SIZE];     // file path the URL maps to
};

// What a request may hang on its connection besides its messages: the blocks allocated for it
// and its compression counts for the access log. Made by the first that needs one (most
// requests need none) and released with the request (kivc_req_release, from the per-request
// clean-up), so a connection between requests holds a null pointer alone.
struct kivc_req_s {
  // Blocks allocated for the request, released together when it ends.
  struct obj_list_s *mhead;
  struct obj_list_s *mtail;
  int64_t compress_inbytes;   // reply bytes before compression (0 when not compressed)
  int64_t compress_outbytes;  // reply bytes after compression
};

struct kivc_s {
  // The request being served: 96-byte header, http_hdr, string area. Editing may move it, so
  // editors store the new address back here; a filter that finishes the request clears it.
  struct header *rhp;
  // Receives the request message when a filter finishes the request while headers are still
  // being pre-processed, so the access log can still name the request.
  struct header *saved_rhp;
  int32_t method;       // method bit of the request
  int32_t protono;      // major * 0x10000 + minor
  int32_t http_flags;   // disposition asked for, bits 0x0f00 (0x100 keep alive, 0x200 close)
  int32_t connection;   // disposition decided: 0x100, 0x200 or 0
  // The Basic user name of the last request that named one, at most KIVC_USER_SIZE - 1
  // characters (the status rows show it between requests): made by the first kivc_set_user and
  // kept until the record is reset (kivc_user_release), so a connection that never
  // authenticated holds a null pointer alone. Read it with kivc_user.
  char *user;
  int32_t logged;       // 1 once the request's access-log record is taken care of
  int32_t http_status;  // status of the reply (also the status the access log records)
  char *errmsg;         // error text the caller's error reply sends; owned by the connection
  // Response headers that filters leave for the system's reply (output buffers with a 96-byte
  // header): hdrs_out goes into successful replies only, err_hdrs_out into every reply.
  struct header *hdrs_out;
  struct header *err_hdrs_out;
  struct header *notes;  // keyed string buffer behind its 96-byte header, or null
  int32_t fd;            // client socket, -1 when closed
  int32_t vhosti;        // VHOST index, negative = none
  int32_t diri;          // DIRECTORY index, negative = none
  int32_t realpath_size;                // room of the realpath buffer (KIVC_PATH_SIZE)
  // The request's virtualpath and realpath: reached through kivc_paths(), which takes them on
  // first use; null while no request has used them.
  struct kivc_paths_s *paths;
  // The request's allocations and compression counts (kivc_req_s); null while it has none.
  // Readers use kivc_req_of, which allocates nothing.
  struct kivc_req_s *req;
  // Server-group number; the access log uses the low 16 bits (negative = none). The script
  // servers keep their own group here.
  int32_t svgno;
  uint32_t clitype;            // connection flags; KIVC_CLITYPE_TLS for TLS clients
  // The REVERSE_PROXY record the request went through (its no is the reverse-proxy index);
  // null when the request was not proxied.
  const struct reverse_proxy_info_t *rpinfo;
  struct ssl_st *ssl;          // TLS session of a TLS client, else null
};
typedef struct kivc_s kivc_t;

// The request's paths, taken (both empty) when the request has none yet; never null. Running
// out of memory here ends the process, as it did when the paths were part of the record.
kivc_paths_s *kivc_paths_take(kivc_t *c);
inline kivc_paths_s *kivc_paths(kivc_t *c) { return c->paths != nullptr ? c->paths : kivc_paths_take(c); }
// A reader's view: an empty pair while the request has taken none (nothing is taken).
extern const kivc_paths_s kivc_no_paths;
inline const kivc_paths_s *kivc_paths(const kivc_t *c) { return c->paths != nullptr ? c->paths : &kivc_no_paths; }
// Empties both paths as a request starts; nothing is taken.
inline void kivc_paths_clear(kivc_t *c) {
  if (c->paths != nullptr) c->paths->virtualpath[0] = c->paths->realpath[0] = '\0';
}
// Gives the request's paths back (the request ended); they read empty afterwards.
void kivc_paths_release(kivc_t *c);

// The request's record for reading: its own, or an empty one (no blocks, not compressed).
extern const kivc_req_s kivc_no_req;
inline const kivc_req_s &kivc_req_of(const kivc_t *c) { return c->req != nullptr ? *c->req : kivc_no_req; }
// The request's record, made (empty) when it has none; null when memory ran out (logged).
kivc_req_s *kivc_req_take(kivc_t *c);
// The request ended: its listed blocks and the record are freed; it reads empty afterwards.
void kivc_req_release(kivc_t *c);
// The reply's compression counts for the access log (0, 0: not compressed). -1 when the record
// could not be made (logged; the log then shows no compression).
int kivc_set_compress_bytes(kivc_t *c, int64_t inbytes, int64_t outbytes);

// The connection's request becomes rhp (null: none); the one it held is freed unless it is rhp.
// These setters run several times a request, mostly with nothing to free: inline, they cost the
// two compares of a call that frees nothing.
inline void kivc_set_request(kivc_t *c, struct header *rhp) {
  if (c->rhp != nullptr && c->rhp != rhp) OVMEM_FREE(c->rhp);
  c->rhp = rhp;
}
// Request rhp stays with the connection as saved_rhp for the access log; the one kept before is
// freed unless it is rhp.
inline void kivc_keep_request(kivc_t *c, struct header *rhp) {
  if (c->saved_rhp != nullptr && c->saved_rhp != rhp) OVMEM_FREE(c->saved_rhp);
  c->saved_rhp = rhp;
}
// The connection's error text becomes text (an ovmem block taken over; null clears it); the one
// it held is freed unless it is text: the one place that lets go of errmsg while the connection
// lives, so a setter never loses an earlier text and the request's end clears it the same way.
inline void kivc_set_errmsg(kivc_t *c, char *text) {
  if (c->errmsg != nullptr && c->errmsg != text) OVMEM_FREE(c->errmsg);
  c->errmsg = text;
}

// The connection's user name, "" when none was named.
inline const char *kivc_user(const kivc_t *c) { return c->user != nullptr ? c->user : ""; }
// Keeps the first len bytes of name (cut at KIVC_USER_SIZE - 1 and at a NUL) as the user name.
// -1 when its room could not be taken (logged; the name then reads "").
int kivc_set_user(kivc_t *c, const char *name, size_t len);
// Gives the user name's room back (the record is reset or released); it reads "" afterwards.
void kivc_user_release(kivc_t *c);

static_assert(std::is_standard_layout_v<kivc_t>);
