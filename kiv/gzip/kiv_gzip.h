// Gzip compression of a reply as it passes through the handler, piece by piece: the header is
// collected and rewritten, chunked input is taken apart, the body becomes raw deflate data inside
// a gzip header and trailer, and the output is framed in chunks again for HTTP/1.1 clients. Also
// the decisions whether a reply is compressed, and the per-client compression state.
#pragma once

#include <zlib.h>

#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/kiv_core_tables.h"
#include "ovmsg.h"

struct cli_s;
struct wtask_s;
class ov_reply_head;
struct svr_compression_config;

// Context states.
enum {
  GZIP_ST_HEADER = 1,  // collecting the reply's header
  GZIP_ST_BODY = 2,    // compressing the body
  GZIP_ST_PASS = 3,    // passing the reply through unchanged
  GZIP_ST_DONE = 4,    // the reply was finished in one piece
};

// Context flags.
enum {
  GZF_TE_GZIP = 0x1,       // Transfer-Encoding begins "gzip"
  GZF_TE_CHUNKED = 0x2,    // Transfer-Encoding begins "chunked"
  GZF_CE_GZIP = 0x4,       // Content-Encoding begins "gzip"
  GZF_CLEN = 0x8,          // a Content-Length line exists
  GZF_HEADER_OUT = 0x10,   // the rewritten header was produced (streaming form)
  GZF_STREAM_OPEN = 0x20,  // the deflate stream is open
  GZF_TE_OTHER = 0x40,     // another transfer coding
  GZF_FIRST = 0x80,        // no piece processed yet
  GZF_LAST = 0x100,        // the piece now handed over is the last one (set by the caller)
  GZF_HEAD_MADE = 0x200,   // head holds the rewritten head the last result starts with
};

// Whether a relayed reply (from an engine or a proxied back end) goes through the compressor, by
// the client's compression state: an offered coding is decided by decide_now() on the reply's
// first message and later messages follow that decision; a refused or undecided offer becomes
// COMPRESS_NO.
template <typename Decide>
bool compress_relayed_reply(uint8_t &state, Decide decide_now) {
  switch (state) {
    case COMPRESS_OFFERED:
      if (decide_now()) return true;
      state = COMPRESS_NO;
      return false;
    case COMPRESS_YES:
    case COMPRESS_ON_WORKER:
    case COMPRESS_RESULT_BACK: return true;
    case COMPRESS_UNDECIDED: state = COMPRESS_NO; return false;
    default: return false;
  }
}

enum {
  GZIP_HEADER_BUF = 16384,
  // A header that would leave less than this below 16,383 bytes is not rewritten: the added lines
  // and the packet's own bookkeeping must still fit.
  GZIP_HEADER_LIMIT = 16383,
  GZIP_HEADER_SLACK = 564,
  GZIP_PIECE_BUF = 16480,          // 96-byte header + piece body
  GZIP_SIZE_LINE = 6,              // "xxxx\r\n"
  GZIP_ROOM_FRAMED = 16352,        // gzip bytes per chunk-framed piece
  GZIP_ROOM_PLAIN = 16366,         // gzip bytes per unframed piece (HTTP/2)
  GZIP_MAGIC_LEN = 10,
  GZIP_TRAILER_LEN = 8,
  GZIP_STREAM_EXTRA = 33024,       // room behind the header text in the first streamed packet
};

struct http_gzip_ctx {
  cli_s *clip;
  int state;
  int compress_state;  // 0 nothing yet, 1 read the header, 2 produced body output
  int flags;
  char http_header[GZIP_HEADER_BUF];
  int http_header_len;
  // The collected head read into a record once it is whole (null before): the compressed reply's
  // head is written from it.
  ov_reply_head *head;
  uLong crc;
  z_stream c_stream;
  int64_t input_bytes, output_bytes;
  int64_t content_len;
  int leftover_bytes;
  int in_chunk_size, in_chunk_state;
  char chunk_buf[GZIP_PIECE_BUF];
  int chunk_buf_size;
  int chunk_data_size;
  header_t *compressed_hp;
};

// A request's compression record (cli_s::gzip): the context of the reply being compressed, and
// for the compressed relay of a server process's or a back end's reply the source (process or
// route), the exchange's request and reply kept for the access log until the last piece is out,
// pieces that arrived while one was on a worker (joined), and whether the last piece closes the
// connection. Made when a reply is to be compressed, freed when the request ends.
struct kiv_gzip_s {
  http_gzip_ctx *ctx;
  spr_t *spr;
  const reverse_proxy_info_t *rpinfo;
  header_t *saved_req, *saved_res;
  header_t *waiting;
  int close_connection;
};
// The head the engine rewrote, at the start of the result just handed back, kept for c's carriage
// (HTTP/2 encodes the reply's HEADERS frame from it); nothing when the result holds no new head.
// Event-loop thread only.
void kiv_gzip_keep_head(cli_s *c);
// The client's record, made on first use; null when memory ran out (logged).
kiv_gzip_s *kiv_gzip_of(cli_s *c);
// The context of the reply being compressed; null when none.
inline http_gzip_ctx *kiv_gzip_ctx(const cli_s *c) { return c->gzip != nullptr ? c->gzip->ctx : nullptr; }
// The exchange's request kept by the compressed relay; null when none.
inline header_t *kiv_gzip_saved_req(const cli_s *c) { return c->gzip != nullptr ? c->gzip->saved_req : nullptr; }

// Case-blind comparisons of a header name (exact length) and of the start of a value.
inline bool gzip_name_is(std::string_view name, std::string_view want) {
  return name.size() == want.size() && strncasecmp(name.data(), want.data(), want.size()) == 0;
}
inline bool gzip_begins(std::string_view value, std::string_view prefix) {
  return value.size() >= prefix.size() && strncasecmp(value.data(), prefix.data(), prefix.size()) == 0;
}
// Calls f(name, value, line, cr) for every CR LF-ended line of [p, end) that has a colon; the
// value starts after the blanks and tabs behind the colon. f returns false to stop. The scan
// ends at the empty line when stop_at_empty.
template <class F>
void gzip_each_header_line(const char *p, const char *end, bool stop_at_empty, F f) {
  while (p < end) {
    const char *cr = static_cast<const char *>(memmem(p, static_cast<size_t>(end - p), "\r\n", 2));
    if (cr == nullptr || (stop_at_empty && cr == p)) return;
    if (const char *colon = static_cast<const char *>(std::memchr(p, ':', static_cast<size_t>(cr - p)))) {
      const char *v = colon + 1;
      while (v < cr && (*v == ' ' || *v == '\t')) ++v;
      if (!f(std::string_view(p, static_cast<size_t>(colon - p)), std::string_view(v, static_cast<size_t>(cr - v)), p, cr))
        return;
    }
    p = cr + 2;
  }
}

// --- Context ---
http_gzip_ctx *http_compress_alloc_context();
void http_compress_free_context(http_gzip_ctx *ctx);
header_t *get_compress_context_hp(const http_gzip_ctx *ctx);
void set_compress_context_hp(http_gzip_ctx *ctx, header_t *hp);
void set_compress_context_flag(http_gzip_ctx *ctx, int bits);
int get_compress_context_state(const http_gzip_ctx *ctx);
int get_compress_context_flag(const http_gzip_ctx *ctx);
void free_compress_context_hp(http_gzip_ctx *ctx);
void get_compress_inout(cli_s *c, const http_gzip_ctx *ctx);

// A fresh context for the client's reply: state 2 (compressed). False when no memory (the
// client's state is then left to the caller).
bool kiv_compress_open(cli_s *c);
// Reply bytes that came while a piece was on a worker, joined behind those that already wait;
// the later message header (whether the reply ends, and how) is kept. first may be null. Both
// are released; null when no memory.
header_t *kiv_compress_join_waiting(header_t *first, header_t *next);

// --- Engine ---
// One piece of the reply. *piece is the input (it may be grown or become the result on a
// pass-through); h2 turns chunk framing off. 0 done for this piece (result in compressed_hp,
// possibly none yet), -1 error (*err set), -2 the reply was already finished in one piece.
int gzip_compress_piece(http_gzip_ctx *ctx, header_t **piece, bool h2, const char **err);
// The worker step: the task's client gives the context, its write packet is the piece.
int http_compress_response(wtask_s *task);
int http_compress_init_gzip(http_gzip_ctx *ctx);

// --- Compression tasks (kiv_gzip_tasks.cpp) ---
// A compression task of the reply piece hp for client c with completion done: 1 submitted, -1
// not (KIV-00318).
int kiv_gzip_task_submit(cli_s *c, header_t *hp, void (*done)(wtask_s *task));
// The common half of the compression completions: the result packet (null when the piece made
// no output yet), or on failure the error logged against request rhp, the client's context
// dropped and false. turned_off: the engine itself failed, so the source's compression goes off.
bool kiv_gzip_task_done(wtask_s *task, header_t *rhp, header_t **result, bool *turned_off);
// Gzip of one reply piece of an application server, and its completion.
int zsv_compress_request_to_worker(cli_s *c, header_t *hp);
void zsv_compress_complete(wtask_s *task);
int http_compress_deflate_body(http_gzip_ctx *ctx, const char *in, int len, bool last, bool framing,
                               const char **err);
// Exactly four lower-case hex digits of size, then CR LF (6 bytes, no NUL).
void http_compress_write_chunk_data_size(char *place, int size);

// --- Decisions ---
// The first entry whose media type occurs in content_type decides; min_size applies to a length
// of digits only. true: compress.
bool compress_type_matches(const svr_compression_config *list, int count, const char *content_type);
// Static file decision: status, protocol, size and range rules over the handler's list, for a
// file of the given (lower-cased) type.
bool htmls_compress_wanted(const cli_s *c, int64_t file_size, const char *content_type);
// Sets the client's state 2 with a context, or 1. -1 when the context could not be made.
int htmls_compress_decide(cli_s *c, int64_t file_size, const char *content_type);
// Turns compression of static files off for the node after a compression failure.
void htmls_compress_turn_off();
// Back to undecided: the record (the context, the kept request and reply, waiting pieces and
// the source) is freed. Also the release of the record when the slot goes.
void kiv_compress_reset_cli_state(cli_s *c);
int kiv_find_ct_cl_from_response(const header_t *hp, char *ct, int ct_size, char *cl, int cl_size);
// Whether a relayed reply (server process or back end) is compressed for a client speaking
// protono, by a Compression list and its minimum size. A Content-Length below min_size keeps the
// reply plain when it is all digits, or with length_prefix when it merely starts with digits.
bool compress_reply_wanted(const header_t *reply, int protono, const svr_compression_config *list, int count,
                           int min_size, bool length_prefix);
// 0 compress the reply of server svri (an engine server with Compression entries), -1 not.
int kiv_compress_necessary(const header_t *reply, const header_t *request, int protono, int svri);
