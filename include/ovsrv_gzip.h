#pragma once
// Reply compression of the script servers: a reply produced by the process reaches the
// compressor as the pieces that would otherwise go to the handler (the first holds the whole
// reply header, the last is marked); the compressor rewrites the header, removes the reply's own
// chunk framing, deflates the body into gzip and writes the result to the handler itself.
#include <zlib.h>

#include <cstdint>

#include "ovsrv.h"

constexpr int GZ_HEADER_SIZE = 16384;
// Room the handler needs beside a header it relays: a longer header is passed on uncompressed.
constexpr int GZ_HEADER_RESERVE = 564;
constexpr int GZ_SIZE_FIELD = 6;      // "%04x\r\n"
constexpr int GZ_CHUNK_ROOM = 8160;   // deflate output per chunk
constexpr int GZ_MAGIC_SIZE = 10;     // the gzip member header
constexpr int GZ_TRAILER_SIZE = 8;    // CRC-32 and ISIZE
// Message header, size field, gzip header, one chunk of output, trailer, "\r\n" and the zero chunk.
constexpr int GZ_CHUNK_BUF = OVMSG_HDR_SIZE + GZ_SIZE_FIELD + GZ_MAGIC_SIZE + GZ_CHUNK_ROOM + GZ_TRAILER_SIZE + 2 + 6;
static_assert(GZ_CHUNK_BUF == 8288);

enum {
  GZ_STATE_HEADER = 1,
  GZ_STATE_COMPRESS = 2,
  GZ_STATE_PASS = 3,
  GZ_STATE_DONE = 4,
};
enum {
  GZ_TE_GZIP = 0x01,
  GZ_TE_CHUNKED = 0x02,
  GZ_CE_GZIP = 0x04,
  GZ_HAS_CLEN = 0x08,
  GZ_HEADER_SENT = 0x10,
  GZ_STREAM_OPEN = 0x20,
  GZ_TE_OTHER = 0x40,
  GZ_LOCAL = 0x80,
};

class ov_reply_head;

struct http_gzip_ctx {
  srv_kivc_t *kivcp;
  int state;
  int flags;
  char http_header[GZ_HEADER_SIZE];
  int http_header_len;
  // The collected head read into a record once it is whole (made on first use, kept with the
  // context): the compressed reply's head is written from it.
  ov_reply_head *head;
  unsigned long crc;
  z_stream c_stream;
  int64_t input_bytes;
  int64_t output_bytes;
  int64_t content_len;
  int leftover_bytes;
  int in_chunk_size;
  int in_chunk_state;
  char chunk_buf[GZ_CHUNK_BUF];
  int chunk_buf_size;
  int chunk_data_size;
  // What the header collection took of the current piece, for a pass-through that follows it.
  int piece_taken;
};

// A zeroed context for c (never freed), or null.
http_gzip_ctx *http_compress_alloc_context(srv_kivc_t *c);
void http_compress_reset_context(http_gzip_ctx *ctx);
// Releases a context and what it holds (null: nothing).
void srv_compress_free_context(http_gzip_ctx *ctx);
// One piece of a reply produced by this process: 0 taken, -1 compression failed (the caller ends
// the process and compression is switched off for the SERVER), -2 this reply failed (not written,
// malformed framing or abandoned before): the caller answers with an error and ends the request.
int http_compress_local(http_gzip_ctx *ctx, header_t *hp, int first, int last);
int http_compress(http_gzip_ctx *ctx, header_t *hp, int first, int last);
// 1 when the reply to request (its Content-Type, chunked or of length clen, -1 unknown) is to be
// compressed here: the SERVER lists its type, the client takes gzip, HTTP/1.1, not an internal
// request, and not shorter than the SERVER's minimum.
int srv_compress_necessary(srv_kivc_t *c, header_t *request, const char *content_type, bool chunked, int64_t clen);
// One piece of c's compressed reply through c's context (made on first use): 1, or -1 when this
// reply failed. A compressor that cannot be trusted ends the process, and the SERVER has
// compression switched off.
int srv_compress_piece(srv_kivc_t *c, header_t *hp, bool first, bool last);
// "%04x\r\n" over the six reserved bytes at buf.
void http_compress_write_chunk_data_size(char *buf, int size);
