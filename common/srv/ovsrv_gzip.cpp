// Reply compression of the script servers: header collection, the gzip stream written to the
// handler in chunks of 8,160 bytes of output (or one message for a reply handed over whole), and
// the pass-through of replies that cannot or need not be compressed.
#include "ovsrv_gzip.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "http_hdr.h"
#include "ovcoding.h"
#include "ovconfig.h"
#include "ovhttp_access.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovreply_head.h"
#include "ovshm.h"

namespace {

// Both compressed paths copy these bytes in by hand ahead of the first deflated byte, because
// open_stream asks zlib for raw deflate, which writes no gzip header. The checksum and length
// trailer is added by hand for the same reason.
const unsigned char gzip_magic[GZ_MAGIC_SIZE] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0x03};

// The body of a message lies directly behind its header in one block, so the pointer is good for
// svci.len bytes and no more.
char *body_of(header_t *hp) { return reinterpret_cast<char *>(hp + 1); }

// zlib reported something its own contract rules out: this process cannot trust its compressor.
[[noreturn]] void compressor_broken(http_gzip_ctx *ctx, int line) {
  // The mark goes into the slot's row before ovlog_quit, because nothing after that call runs in
  // this process. A slot without a row just goes without the mark.
  spr_stat_t *row = srv_spr_row(ctx->kivcp->kivno);
  if (row != nullptr) row->disable_compression = 1;
  ovlog(_orvane_my_logger, OVLOG_FATAL,
        "[COM-00086] Unexpected error while compressing. Terminating the process. Compression will be turned off. "
        "ovsrv_gzip:%d",
        line);
  ovlog_quit();
}

// Writing byte by byte gives the low byte first on a host of either byte order, and p needs no
// alignment: 0x01020304 is stored as 04 03 02 01.
void put_le32(char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (char)((v >> (8 * i)) & 0xff);
}

// Clears the whole header first, so fields a caller does not set go out as zero. Callers must
// therefore fill in rcode, clen and the compression counts after this call. The length is that of
// the body alone, without the header.
void init_msg(header_t *h, int msgtype, int len) {
  std::memset(h, 0, sizeof *h);
  h->magic = OV_MAGIC;
  h->type = 9;
  h->msgtype = msgtype;
  h->svci.len = len;
}

// A write to the handler; -2 (state 4) when the client has gone or the write failed.
int write_out(http_gzip_ctx *ctx, const void *buf, int len, int skip_client_check) {
  // A result of zero counts as a failure too. Moving to the done state makes http_compress refuse
  // the later pieces of this reply with -2, until the context is reset.
  if (send_to_kiv_sync_raw(ctx->kivcp, buf, len, skip_client_check) > 0) return 0;
  ctx->state = GZ_STATE_DONE;
  return -2;
}

// The negative window size selects raw deflate, without zlib's own wrapper. The zeroed stream
// gives zlib its default allocators. The open flag is set only on success; the free and reset
// functions go by it to decide whether deflateEnd is due, so it must be cleared wherever the
// stream is ended.
int open_stream(http_gzip_ctx *ctx) {
  std::memset(&ctx->c_stream, 0, sizeof ctx->c_stream);
  if (deflateInit2(&ctx->c_stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00092] Failed to initialize gzip during compression. ovsrv_gzip:%d", __LINE__);
    return -1;
  }
  ctx->flags |= GZ_STREAM_OPEN;
  ctx->crc = crc32(0L, Z_NULL, 0);
  return 0;
}

// The chunk buffer holds the message header, then the chunk size line, then the data. Deflate
// writes straight to its final place, and send_chunk fills in the two parts before it once the
// size is known.
char *chunk_data(http_gzip_ctx *ctx) { return ctx->chunk_buf + OVMSG_HDR_SIZE + GZ_SIZE_FIELD; }

// Must run before the first deflate of a reply and after each chunk sent, as it points zlib's
// output back to the start of the data. GZ_CHUNK_ROOM does not count the trailer, the closing CRLF
// or the zero chunk, so the buffer needs space for those beyond it.
void empty_chunk(http_gzip_ctx *ctx) {
  ctx->chunk_data_size = 0;
  ctx->chunk_buf_size = GZ_SIZE_FIELD;
  ctx->c_stream.next_out = reinterpret_cast<Bytef *>(chunk_data(ctx));
  ctx->c_stream.avail_out = GZ_CHUNK_ROOM;
}

// Sends the current chunk; the last one closes the stream and carries the trailer and the zero
// chunk.
int send_chunk(http_gzip_ctx *ctx, bool ended) {
  char *data = chunk_data(ctx);
  int msgtype = HTTP_REPLY_PART;
  int n = ctx->chunk_data_size;
  if (ended) {
    // The flag goes down before deflateEnd, whatever that returns, so that a later reset or free
    // does not end the same stream twice.
    ctx->flags &= ~GZ_STREAM_OPEN;
    if (deflateEnd(&ctx->c_stream) != Z_OK) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00091] Unexpected compression library error. ovsrv_gzip:%d", __LINE__);
      return -1;
    }
    put_le32(data + n, (uint32_t)ctx->crc);
    // The gzip trailer holds the uncompressed length modulo 2^32: for 5,368,709,120 input bytes it
    // stores 1,073,741,824.
    put_le32(data + n + 4, (uint32_t)(ctx->input_bytes & 0xffffffff));
    n += GZ_TRAILER_SIZE;
    ctx->output_bytes += GZ_TRAILER_SIZE;
    msgtype = HTTP_REPLY_LAST;
  }
  // The size line can be written only now, when the data and, on the last chunk, the trailer are
  // counted. The trailer belongs to the gzip data, so it lies inside the chunk, ahead of its CRLF.
  http_compress_write_chunk_data_size(ctx->chunk_buf + OVMSG_HDR_SIZE, n);
  int len = GZ_SIZE_FIELD + n;
  std::memcpy(ctx->chunk_buf + OVMSG_HDR_SIZE + len, "\r\n", 2);
  len += 2;
  if (ended) {
    std::memcpy(ctx->chunk_buf + OVMSG_HDR_SIZE + len, "00\r\n\r\n", 6);
    len += 6;
  }
  // This total includes the chunk framing but not the reply's head, unlike output_bytes, which
  // counts gzip bytes alone. It is kept in 64 bits and split over two header fields below, the low
  // half in clen and the high half in txclii.
  ctx->content_len += len;
  auto *h = reinterpret_cast<header_t *>(ctx->chunk_buf);
  init_msg(h, msgtype, len);
  h->rcode = ctx->kivcp->http_status;
  ovmsg_put_compress_counts(h, ctx->input_bytes, ctx->output_bytes);
  h->clen = (int32_t)(ctx->content_len & 0xffffffff);
  h->txclii = (int32_t)(ctx->content_len >> 32);
  if (write_out(ctx, ctx->chunk_buf, OVMSG_HDR_SIZE + len, 0) < 0) return -2;
  // Reached only after a good write; the output pointers are reset here so that deflate_body can
  // simply go round its loop again.
  empty_chunk(ctx);
  return 0;
}

// Feeds one run of plain body bytes to deflate and sends a chunk each time the output room is used
// up. Output that does not fill a chunk stays in the buffer for the next call. With last set it
// runs until the stream ends, and send_chunk then closes it. Returns 0, -1 for a library error or
// -2 when the write failed.
int deflate_body(http_gzip_ctx *ctx, const char *in, int len, bool last) {
  // The length test matters: the closing call for a chunked body passes a null pointer, and crc32
  // answers a null buffer with its start value, which would wipe the checksum gathered so far.
  if (len > 0) ctx->crc = crc32(ctx->crc, reinterpret_cast<const Bytef *>(in), (uInt)len);
  z_stream &z = ctx->c_stream;
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in));
  z.avail_in = (uInt)len;
  for (;;) {
    const uInt room = z.avail_out;
    const int r = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
    // Only a stream error is treated as a failure here. When a full chunk was just sent and no
    // input is left, deflate may answer Z_BUF_ERROR, which merely means there was nothing to do;
    // the checks below then end the loop.
    if (r == Z_STREAM_ERROR) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00091] Unexpected compression library error. ovsrv_gzip:%d", __LINE__);
      return -1;
    }
    const int made = (int)(room - z.avail_out);
    ctx->output_bytes += made;
    ctx->chunk_data_size += made;
    ctx->chunk_buf_size += made;
    const bool ended = r == Z_STREAM_END;
    if (ended && z.avail_in > 0) compressor_broken(ctx, __LINE__);
    // A full buffer does not show whether zlib still holds output, so the loop calls deflate again
    // with fresh room. Only a call that leaves room proves that everything was taken.
    if (z.avail_out == 0 || ended) {
      const int s = send_chunk(ctx, ended);
      if (s < 0 || ended) return s;
      continue;
    }
    if (last) compressor_broken(ctx, __LINE__);  // a finish that left room but did not end
    if (z.avail_in > 0) compressor_broken(ctx, __LINE__);
    return 0;
  }
}

// The reply's own chunk framing taken off before deflating; -2 when it is malformed (the reply
// fails, the process and the other replies go on).
int dechunk(http_gzip_ctx *ctx, const char *in, int len) {
  int i = 0;
  // The position within the framing is kept in the context, not in locals, so a size line, a chunk
  // or a CRLF may be split between two pieces at any byte.
  while (i < len) {
    const char ch = in[i];
    switch (ctx->in_chunk_state) {
      case 1:
      case 2: {
        const int d = ch >= '0' && ch <= '9' ? ch - '0'
                      : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                      : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                               : -1;
        // The limit is tested before the multiplication, so the largest size that can result is
        // 2^30 - 1 and the int cannot overflow; one more digit is refused as a bad size. For "1a"
        // the size goes 1, then 1 * 16 + 10 = 26. State 1 wants a first digit, state 2 also takes
        // the CR, so an empty size line is refused, and so is a chunk extension.
        if (d >= 0 && ctx->in_chunk_size < (1 << 26)) {
          ctx->in_chunk_size = ctx->in_chunk_size * 16 + d;
          ctx->in_chunk_state = 2;
        } else if (ch == '\r' && ctx->in_chunk_state == 2) {
          ctx->in_chunk_state = 3;
        } else {
          ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00097] Encountered an invalid chunk size format during compression. ovsrv_gzip:%d",
                __LINE__);
          ctx->state = GZ_STATE_DONE;
          return -2;
        }
        ++i;
        break;
      }
      case 3:
        if (ch != '\n') {
          ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00097] Encountered an invalid chunk size format during compression. ovsrv_gzip:%d",
                __LINE__);
          ctx->state = GZ_STATE_DONE;
          return -2;
        }
        // A size of zero marks the end of the body; any other leads to the data state.
        ctx->in_chunk_state = ctx->in_chunk_size == 0 ? 8 : 5;
        ++i;
        break;
      case 5: {
        // Takes what this piece has of the chunk: with 100 bytes still due and 40 left in the
        // piece, 40 are deflated and 60 stay due for the next call.
        const int n = std::min(ctx->in_chunk_size, len - i);
        // Only chunk data is counted, not the framing, because this count becomes the length in
        // the gzip trailer.
        ctx->input_bytes += n;
        const int r = deflate_body(ctx, in + i, n, false);
        if (r < 0) return r;
        i += n;
        ctx->in_chunk_size -= n;
        if (ctx->in_chunk_size == 0) ctx->in_chunk_state = 6;
        break;
      }
      case 6:
      case 7:
        if (ch != (ctx->in_chunk_state == 6 ? '\r' : '\n')) {
          ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00098] Encountered an invalid chunk during compression. ovsrv_gzip:%d",
                __LINE__);
          ctx->state = GZ_STATE_DONE;
          return -2;
        }
        ctx->in_chunk_state = ctx->in_chunk_state == 6 ? 7 : 1;
        if (ctx->in_chunk_state == 1) ctx->in_chunk_size = 0;
        ++i;
        break;
      default:  // 8: after the zero chunk only trailer lines follow
        i = len;
        break;
    }
  }
  return 0;
}

// The head of the compressed reply into out (for the one-piece reply, without its chunked
// Transfer-Encoding). false when a bound of the record is passed.
bool rewritten_head(const http_gzip_ctx *ctx, ov_reply_head *out, bool drop_chunked) {
  return ov_reply_head_gzipped(*ctx->head, out, drop_chunked);
}

// Reads the collected head into the context's record with the one reader of head text and marks
// what its fields decide for the compressor. false when the reader refuses it (or no memory).
bool read_head(http_gzip_ctx *ctx) {
  // The record is allocated once and kept over resets for the next reply;
  // srv_compress_free_context deletes it.
  if (ctx->head == nullptr) ctx->head = new (std::nothrow) ov_reply_head;
  if (ctx->head == nullptr) return false;
  // The reader must use up exactly the collected bytes. A shorter or failed parse is a refusal,
  // and the caller then passes the reply through unchanged.
  if (ov_reply_head_parse(ctx->http_header, (size_t)ctx->http_header_len, ov_head_form::status_line, ctx->head, nullptr) !=
      ctx->http_header_len)
    return false;
  const ov_reply_coding coding = ov_reply_head_coding(*ctx->head);
  if (coding.content_gzip) ctx->flags |= GZ_CE_GZIP;
  if (coding.transfer_gzip) ctx->flags |= GZ_TE_GZIP;
  if (coding.transfer_chunked) ctx->flags |= GZ_TE_CHUNKED;
  if (coding.transfer_other) ctx->flags |= GZ_TE_OTHER;
  if (coding.has_length) ctx->flags |= GZ_HAS_CLEN;
  return true;
}

// Sends a piece uncompressed. If earlier pieces were swallowed while the header was being
// collected, their text goes out first as a message of its own, followed by the part of this piece
// not yet in it. The message hp is changed in place.
int passthrough(http_gzip_ctx *ctx, header_t *hp, int first, int last) {
  const int type = last ? HTTP_REPLY_LAST : HTTP_REPLY_PART;
  if (last && (ctx->flags & GZ_LOCAL) != 0)
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[COM-00084] Unexpected passthrough compression for locally-generated response. Recommend changing the compression "
          "settings. ovsrv_gzip:%d",
          __LINE__);
  // On a first piece the collected text is merely a copy of what hp still holds, so hp goes out
  // whole and the copy is dropped. An empty collection means that nothing is owed from before.
  if (first || ctx->http_header_len == 0) {
    hp->msgtype = type;
    hp->xid.seqno = hp->xid.bqualno = hp->clen = hp->txclii = 0;
    ctx->http_header_len = 0;
    return write_out(ctx, hp, OVMSG_HDR_SIZE + (hp->svci.len > 0 ? hp->svci.len : 0), 0);
  }
  header_t h;
  init_msg(&h, HTTP_REPLY_PART, ctx->http_header_len);
  std::string msg(reinterpret_cast<const char *>(&h), sizeof h);
  msg.append(ctx->http_header, (size_t)ctx->http_header_len);
  ctx->http_header_len = 0;
  if (write_out(ctx, msg.data(), (int)msg.size(), 0) < 0) return -2;
  // The part of this piece the collected header does not already hold.
  const int len = hp->svci.len > 0 ? hp->svci.len : 0;
  const int rest = len - ctx->piece_taken;
  if (rest < 0) compressor_broken(ctx, __LINE__);
  // The ranges can overlap, hence memmove. With 500 bytes in the piece and 204 of them already
  // sent with the header, the last 296 move to the front.
  if (ctx->piece_taken > 0) std::memmove(body_of(hp), body_of(hp) + ctx->piece_taken, (size_t)rest);
  hp->svci.len = rest;
  hp->msgtype = type;
  ctx->leftover_bytes = 0;
  // Sent even when no bytes remain, since the message type still has to tell the handler whether
  // the reply is over.
  return write_out(ctx, hp, OVMSG_HDR_SIZE + rest, 0);
}

// The whole reply in one piece: one message with a Content-Length. 1 sent (state 4), 0 the
// framing was malformed and nothing was sent (the caller passes the reply through), <0 failure.
int compress_one_piece(http_gzip_ctx *ctx, const char *body, int n) {
  // Deflate gets this one buffer and no second chance, so it is sized with a fifth to spare plus
  // the gzip header and trailer: 1,000 bytes of body give 1,218, and 100 bytes give the minimum of
  // 512.
  const size_t room = std::max<size_t>((size_t)(n * 1.2) + 18, 512);
  std::unique_ptr<char, decltype(&std::free)> buf(static_cast<char *>(std::malloc(room)), std::free);
  if (buf == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00085] Failed to malloc buffer during compression. size=%d ovsrv_gzip:%d",
          (int)room, __LINE__);
    return -1;
  }
  if (open_stream(ctx) < 0) return -1;
  std::memcpy(buf.get(), gzip_magic, GZ_MAGIC_SIZE);
  z_stream &z = ctx->c_stream;
  z.next_out = reinterpret_cast<Bytef *>(buf.get() + GZ_MAGIC_SIZE);
  z.avail_out = (uInt)(room - GZ_MAGIC_SIZE);
  int64_t total = 0;
  auto feed = [&](const char *p, int len) {
    ctx->crc = crc32(ctx->crc, reinterpret_cast<const Bytef *>(p), (uInt)len);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(p));
    z.avail_in = (uInt)len;
    total += len;
    return deflate(&z, Z_NO_FLUSH) == Z_OK;
  };
  // Ends the stream and lowers its flag, so the context can be reset or freed afterwards. No byte
  // has been sent and the body is untouched at this point, which is what lets the caller still
  // pass the reply through when 0 is returned.
  auto fail = [&](const char *text) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "%s", text);
    ctx->flags &= ~GZ_STREAM_OPEN;
    deflateEnd(&z);
  };
  if ((ctx->flags & GZ_TE_CHUNKED) == 0) {
    if (n > 0 && !feed(body, n)) {
      fail("[COM-00094] Deflate failed during compression. ");
      return -1;
    }
  } else {
    int i = 0;
    while (i < n) {
      int size = 0, digits = 0;
      // The same bound as in dechunk keeps size below 2^30. Digits beyond it are left unread and
      // fail the CRLF test that follows.
      while (i < n && std::isxdigit((unsigned char)body[i]) && size < (1 << 26)) {
        size = size * 16 + (std::isdigit((unsigned char)body[i]) ? body[i] - '0' : (std::tolower(body[i]) - 'a' + 10));
        ++i;
        ++digits;
      }
      if (digits == 0 || i + 1 >= n || body[i] != '\r' || body[i + 1] != '\n') {
        char t[96];
        std::snprintf(t, sizeof t, "[COM-00093] Encountered an invalid chunk size during compression. size=%d ", size);
        fail(t);
        return 0;
      }
      i += 2;
      // Trailer lines after the zero chunk are dropped. A body that stops right after a complete
      // chunk, without a zero chunk, also leaves the loop normally and is accepted.
      if (size == 0) break;
      if (i + size + 2 > n || body[i + size] != '\r' || body[i + size + 1] != '\n') {
        fail("[COM-00095] Encountered insufficient data in the response body during compression. ");
        return 0;
      }
      if (!feed(body + i, size)) {
        fail("[COM-00094] Deflate failed during compression. ");
        return -1;
      }
      i += size + 2;
    }
  }
  z.next_in = nullptr;
  z.avail_in = 0;
  const int r = deflate(&z, Z_FINISH);
  ctx->flags &= ~GZ_STREAM_OPEN;
  // The stream must have ended with all input used, and the trailer must still fit behind it,
  // because the two put_le32 calls below do not check the room.
  const bool ended = r == Z_STREAM_END && z.avail_in == 0 && z.avail_out >= GZ_TRAILER_SIZE;
  // deflateEnd stands first in the condition so that it runs, and frees zlib's memory, whether or
  // not the stream ended well.
  if (deflateEnd(&z) != Z_OK || !ended) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00096] Unexpected error during compression.");
    return -1;
  }
  // Deflated bytes plus the header: with room 1,218 and 900 bytes left over, 308 were made, so
  // zlen is 318 and the whole gzip body 326.
  const int zlen = (int)(room - GZ_MAGIC_SIZE - z.avail_out) + GZ_MAGIC_SIZE;
  put_le32(buf.get() + zlen, (uint32_t)ctx->crc);
  put_le32(buf.get() + zlen + 4, (uint32_t)(total & 0xffffffff));
  const int gzlen = zlen + GZ_TRAILER_SIZE;
  ctx->input_bytes = total;
  ctx->output_bytes = gzlen;
  thread_local ov_reply_head head;
  if (!rewritten_head(ctx, &head, true) || !head.add("Content-Length", std::to_string(gzlen))) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00100] Header is too big. Do not compress this response. hdrlen=%d, len=%d ",
          ctx->http_header_len, gzlen);
    // The stream is closed but nothing has been written, so the reply can still go out
    // uncompressed.
    return 0;
  }
  head.body = ov_reply_head::body_kind::length;
  head.length = gzlen;
  const std::string hdr(head.http1_text());
  header_t h;
  // One message is sent in two writes. Its length covers head and body together, so the second
  // write must follow the first with nothing in between; it also skips the client check, as these
  // bytes are already announced.
  init_msg(&h, HTTP_REPLY_LAST, (int)hdr.size() + gzlen);
  h.rcode = ctx->kivcp->http_status;
  ovmsg_put_compress_counts(&h, total, gzlen);
  h.clen = gzlen;
  std::string msg(reinterpret_cast<const char *>(&h), sizeof h);
  msg += hdr;
  if (write_out(ctx, msg.data(), (int)msg.size(), 0) < 0) return -2;
  if (write_out(ctx, buf.get(), gzlen, 1) < 0) return -2;
  ctx->state = GZ_STATE_DONE;
  return 1;
}

// Compresses one body piece of a reply that arrives in parts. The first call sends the rewritten
// head as a message of its own and opens the stream; later calls only feed it. The length is not
// known in advance, so the output is chunked whatever framing the input had.
int stream_piece(http_gzip_ctx *ctx, const char *in, int len, bool last) {
  if ((ctx->flags & GZ_HEADER_SENT) == 0) {
    ctx->flags |= GZ_HEADER_SENT;
    // A chunked body stays chunked (its line stays where it was); another is chunked anew.
    thread_local ov_reply_head head;
    if (!rewritten_head(ctx, &head, false) || ((ctx->flags & GZ_TE_CHUNKED) == 0 && !head.add("Transfer-Encoding", "chunked"))) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00100] Header is too big. Do not compress this response. hdrlen=%d, len=%d ",
            ctx->http_header_len, len);
      return -1;
    }
    head.body = ov_reply_head::body_kind::chunked;
    const std::string hdr(head.http1_text());
    header_t h;
    init_msg(&h, HTTP_REPLY_PART, (int)hdr.size());
    std::string msg(reinterpret_cast<const char *>(&h), sizeof h);
    msg += hdr;
    if (write_out(ctx, msg.data(), (int)msg.size(), 0) < 0) return -2;
    if (open_stream(ctx) < 0) return -1;
    empty_chunk(ctx);
    std::memcpy(chunk_data(ctx), gzip_magic, GZ_MAGIC_SIZE);
    // The gzip header is counted by hand here, since deflate_body adds only what deflate itself
    // produces.
    ctx->chunk_data_size = GZ_MAGIC_SIZE;
    ctx->chunk_buf_size += GZ_MAGIC_SIZE;
    ctx->output_bytes = GZ_MAGIC_SIZE;
    ctx->c_stream.next_out += GZ_MAGIC_SIZE;
    if ((ctx->flags & GZ_TE_CHUNKED) != 0) {
      ctx->in_chunk_state = 1;
      ctx->in_chunk_size = 0;
    }
  }
  // An empty piece in the middle adds nothing, but an empty last one must go on, because the
  // stream still has to be finished and the trailer sent.
  if (len == 0 && !last) return 0;
  if ((ctx->flags & GZ_TE_CHUNKED) == 0) {
    ctx->input_bytes += len;
    return deflate_body(ctx, in, len, last);
  }
  const int r = dechunk(ctx, in, len);
  if (r < 0 || !last) return r;
  // dechunk feeds data without finishing, as the last data may sit anywhere in the piece. The end
  // of the stream therefore takes this separate call without input.
  return deflate_body(ctx, nullptr, 0, true);
}

}  // namespace

// Four hex digits fix the width of the line, so the data can be placed behind it before its size
// is known: 8,160 becomes 1fe0. Sizes must stay below 65,536. The text is built in a local buffer
// because snprintf's closing zero would otherwise overwrite the first data byte.
void http_compress_write_chunk_data_size(char *buf, int size) {
  char t[16];
  std::snprintf(t, sizeof t, "%04x\r\n", (unsigned)size & 0xffffu);
  std::memcpy(buf, t, GZ_SIZE_FIELD);
}

// Zeroed memory is a valid start: no flags, no head record, no counts. The caller owns the result
// and gives it back through srv_compress_free_context. Returns null when memory is short.
http_gzip_ctx *http_compress_alloc_context(srv_kivc_t *c) {
  auto *ctx = static_cast<http_gzip_ctx *>(std::calloc(1, sizeof(http_gzip_ctx)));
  if (ctx == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00083] Failed to malloc compression context. size=%d ",
          (int)sizeof(http_gzip_ctx));
    return nullptr;
  }
  ctx->kivcp = c;
  ctx->state = GZ_STATE_HEADER;
  return ctx;
}

// Accepts null, and a context in the middle of a reply, whose stream is ended first. The head came
// from new and the context from calloc, so each is released in its own way.
void srv_compress_free_context(http_gzip_ctx *ctx) {
  if (ctx == nullptr) return;
  if ((ctx->flags & GZ_STREAM_OPEN) != 0) deflateEnd(&ctx->c_stream);
  delete ctx->head;
  std::free(ctx);
}

// Makes the context ready for another reply on the same connection, ending a stream left open by
// an unfinished one. The connection and the head record are kept. The checksum and chunk counters
// are not touched here, as open_stream and empty_chunk set them when the next stream starts.
void http_compress_reset_context(http_gzip_ctx *ctx) {
  if ((ctx->flags & GZ_STREAM_OPEN) != 0) deflateEnd(&ctx->c_stream);
  ctx->state = GZ_STATE_HEADER;
  ctx->flags = 0;
  ctx->http_header_len = 0;
  ctx->in_chunk_size = ctx->in_chunk_state = 0;
  ctx->input_bytes = ctx->output_bytes = ctx->content_len = 0;
  ctx->leftover_bytes = 0;
  ctx->piece_taken = 0;
}

int http_compress_local(http_gzip_ctx *ctx, header_t *hp, int first, int last) {
  if (first) {
    http_compress_reset_context(ctx);
    // Set after the reset, which clears all flags.
    ctx->flags |= GZ_LOCAL;
  }
  return http_compress(ctx, hp, first, last);
}

// Takes one piece of a reply through the context's state: collect the header, then compress or
// pass through, then done. Returns 0 when the piece was sent or kept for later, -1 for a
// compressor failure and -2 when this reply cannot go on. The message may be altered, so callers
// should not rely on its contents afterwards.
int http_compress(http_gzip_ctx *ctx, header_t *hp, int first, int last) {
  const int len = hp->svci.len > 0 ? hp->svci.len : 0;
  char *piece = body_of(hp);
  ctx->piece_taken = 0;
  switch (ctx->state) {
    case GZ_STATE_HEADER: {
      if (ctx->leftover_bytes != 0) compressor_broken(ctx, __LINE__);
      const char *blank = static_cast<const char *>(memmem(piece, (size_t)len, "\r\n\r\n", 4));
      // The four bytes of the blank line belong to the header: found at offset 200, take is 204,
      // and a piece of 500 bytes leaves 296 bytes of body.
      const int take = blank != nullptr ? (int)(blank - piece) + 4 : len;
      // The test comes before the copy, which keeps the header buffer within bounds. piece_taken
      // is still 0 here, so passthrough sends the earlier text and then this piece whole.
      if (take + ctx->http_header_len + GZ_HEADER_RESERVE >= GZ_HEADER_SIZE) {
        ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00100] Header is too big. Do not compress this response. hdrlen=%d, len=%d ",
              ctx->http_header_len, take);
        ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00090] Failed to parse header while trying to compress. Do not compress this response. ");
        ctx->state = GZ_STATE_PASS;
        return passthrough(ctx, hp, first, last);
      }
      std::memcpy(ctx->http_header + ctx->http_header_len, piece, (size_t)take);
      ctx->http_header_len += take;
      ctx->piece_taken = take;
      if (blank == nullptr) {
        // Nothing is sent yet; the piece now lives only in the context, and the next one is added
        // to it.
        if (!last) return 0;
        ovlog(_orvane_my_logger, OVLOG_WARN,
              "[COM-00089] Reached the end of response, but the end of the header has not been found. Do not compress this "
              "response. ");
        ctx->state = GZ_STATE_PASS;
        return passthrough(ctx, hp, first, last);
      }
      ctx->leftover_bytes = len - take;
      if (!read_head(ctx)) {
        ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00090] Failed to parse header while trying to compress. Do not compress this response. ");
        ctx->state = GZ_STATE_PASS;
        return passthrough(ctx, hp, first, last);
      }
      if ((ctx->flags & (GZ_TE_GZIP | GZ_CE_GZIP)) != 0) {
        ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00087] Response is already compressed by gzip. Do not compress this response. ");
        ctx->state = GZ_STATE_PASS;
        return passthrough(ctx, hp, first, last);
      }
      if ((ctx->flags & GZ_TE_OTHER) != 0) {
        ovlog(_orvane_my_logger, OVLOG_WARN,
              "[COM-00088] Response contains Transfer-Encodings that are not compatible with compression. Do not compress "
              "this response. ");
        ctx->state = GZ_STATE_PASS;
        return passthrough(ctx, hp, first, last);
      }
      // A reply without a body has nothing to compress and keeps the head it came with.
      if (last && ctx->leftover_bytes == 0) {
        ctx->state = GZ_STATE_PASS;
        return passthrough(ctx, hp, first, last);
      }
      ctx->state = GZ_STATE_COMPRESS;
      // The header is complete but no body has come yet. The head is held back, and the next piece
      // sends it through stream_piece.
      if (ctx->leftover_bytes == 0) return 0;
      const int n = ctx->leftover_bytes;
      ctx->leftover_bytes = 0;
      // Only when the whole reply is in this one message is its compressed length known before the
      // head goes out, which allows a Content-Length in place of chunks.
      if (first && last) {
        const int r = compress_one_piece(ctx, piece + take, n);
        // The helper's 1 for a sent reply becomes this function's 0; its own 0 means that nothing
        // was sent and falls through to the uncompressed way out.
        if (r != 0) return r < 0 ? r : 0;
        // Framing that could not be taken apart: the reply goes out as the script wrote it.
        ctx->state = GZ_STATE_PASS;
        return passthrough(ctx, hp, first, last);
      }
      return stream_piece(ctx, piece + take, n, last);
    }
    case GZ_STATE_COMPRESS:
      return stream_piece(ctx, piece, len, last);
    case GZ_STATE_PASS:
      return passthrough(ctx, hp, first, last);
    case GZ_STATE_DONE:
      // Reached after a one-piece reply was sent, or after a failed write or broken framing.
      // Further pieces are refused until a reset.
      return -2;
    default:
      compressor_broken(ctx, __LINE__);
  }
}

// Answers 1 when a reply should be compressed. The server entry must list types, the client must
// speak more than HTTP/1.0, since streamed output is chunked, and it must accept gzip. Internal
// requests are left out.
int srv_compress_necessary(srv_kivc_t *c, header_t *request, const char *content_type, bool chunked, int64_t clen) {
  const svr_info_t *sv = _shmc.svr != nullptr && my_svri >= 0 ? &_shmc.svr[my_svri] : nullptr;
  if (request == nullptr || request->msgtype == INTERNAL_REQUEST || sv == nullptr) return 0;
  if (sv->compression_entries <= 0 || c->protono <= HTTP_PROTO_10) return 0;
  // The minimum size applies only to a known length: with a minimum of 1,024, a reply of 500 bytes
  // is left alone, while a chunked one or one with clen 0 goes on to the next checks.
  if (!chunked && clen > 0 && clen < sv->compression_minsize) return 0;
  const char *ae = get_http_dhdrin(request, "Accept-Encoding");
  if (ov_accept_encoding_gzip(ae) != 1) return 0;
  // At most 32 entries are read, whatever the count says. An entry matches anywhere in the content
  // type, with case mattering, so "text/" also covers "text/html; charset=utf-8". Empty entries
  // are skipped, as strstr would find them in every type.
  const int n = sv->compression_entries < 32 ? sv->compression_entries : 32;
  for (int i = 0; i < n; ++i)
    if (sv->compression[i].mimetype[0] != '\0' && std::strstr(content_type, sv->compression[i].mimetype) != nullptr)
      return 1;
  return 0;
}

int srv_compress_piece(srv_kivc_t *c, header_t *hp, bool first, bool last) {
  // The context is made on first use and stays with the connection for later replies. If that
  // fails, r is -1 and the case is handled like a broken compressor.
  if (c->compress == nullptr) c->compress = http_compress_alloc_context(c);
  const int r = c->compress != nullptr ? http_compress_local(c->compress, hp, first, last) : -1;
  // The two failures part here. -1 means the compressor itself failed: the slot's row is marked
  // and the process ends. -2 concerns this reply alone and is returned to the caller as -1.
  if (r == -1) {
    spr_stat_t *row = srv_spr_row(c->kivno);
    if (row != nullptr) row->disable_compression = 1;
    ovlog(_orvane_my_logger, OVLOG_FATAL,
          "[CRAVEL-00012] Unexpected error while compressing a locally-generated response. Terminating the process. "
          "Compression will be turned off. ovsrv_gzip:%d",
          __LINE__);
    ovlog_quit();
  }
  return r < 0 ? -1 : 1;
}
