// The gzip engine: one call per reply piece, run on a worker thread. Only one piece of a reply is
// on a worker at a time, so the context needs no lock.
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "gzip/kiv_gzip.h"
#include "kiv.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovreply_head.h"
#include "thread/kiv_thread.h"

namespace {

// The fixed gzip member header: magic bytes, deflate method, no flags, zero time stamp, Unix as
// the system. With no optional fields flagged, the raw deflate data starts right after these ten
// bytes.
constexpr unsigned char kGzipMagic[GZIP_MAGIC_LEN] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};

constexpr const char *kErrPassthrough =
    "[ERR-05013] An unexpected error occurred during compression. Compression will be turned off. (in compress passthrough)";
constexpr const char *kErrRealloc = "[ERR-05014] Realloc failed for compression.";
constexpr const char *kErrMalloc = "[ERR-05015] Malloc failed for compression.";
constexpr const char *kErrDeflateChunk =
    "[ERR-05016] An unexpected error occurred during compression. Compression will be turned off. (in compress deflate body chunk)";
constexpr const char *kErrLibrary = "[ERR-05017] An unexpected compression library error.";
constexpr const char *kErrBody =
    "[ERR-05018] An unexpected error occurred during compression. Compression will be turned off. (in compress body)";
constexpr const char *kErrInit = "[ERR-05019] Failed to initialize gzip during compression.";
constexpr const char *kErrChunkSize = "[ERR-05020] Encountered an invalid chunk size format during compression.";
constexpr const char *kErrDeflate = "[ERR-05021] Deflate failed during compression.";
constexpr const char *kErrShort = "[ERR-05022] Encountered insufficient data in the response body during compression.";
constexpr const char *kErrFinish = "[ERR-05023] An unexpected error occurred during compression.";
constexpr const char *kErrChunk = "[ERR-05024] Encountered an invalid chunk during compression.";
constexpr const char *kErrParse =
    "[ERR-05025] An unexpected error occurred during compression. Compression will be turned off. (in compress parse header)";
// Used in two ways: collect_header sets it while the reply still goes out by pass-through, whereas
// compress_whole and start_stream return -1 with it.
constexpr const char *kErrTooLarge = "[ERR-05026] A header is too large. Do not compress this response.";
constexpr const char *kErrState =
    "[ERR-05012] An unexpected error occurred during compression. Compression will be turned off. (in compress)";

char *body_of(header_t *hp) { return reinterpret_cast<char *>(hp + 1); }

// The returned packet is raw memory: body counts only the bytes after the header, and each caller
// fills in asize and the rest of the header itself. Null on failure, which is logged here.
header_t *alloc_packet(int body) {
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + static_cast<size_t>(body), "compression", OVMEM_HEADER));
  if (hp == nullptr)
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", body + OVMSG_HDR_SIZE, OVLOG_POS);
  return hp;
}

// Room for need body bytes in *hpp, keeping what it holds.
bool ensure_room(header_t **hpp, int need) {
  // Growing may give the packet a new address, so callers must read *hpp again afterwards. asize
  // counts body bytes, without the header.
  if ((*hpp)->asize >= need) return true;
  return ovmsg_grow_slack(hpp, need, 0, "compression", OVMEM_HEADER) == 1;
}

void put_le32(char *at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Splits the 64-bit count over two 32-bit fields, low half in clen and high half in txclii. A
// count of 0x100000005 gives clen 5 and txclii 1.
void set_content_len(header_t *hp, int64_t len) {
  hp->clen = static_cast<int32_t>(len & 0xffffffff);
  hp->txclii = static_cast<int32_t>(len >> 32);
}

// Reads the collected head into the context's record with the one reader of head text, and marks
// what its fields decide for the engine. false when the reader refuses it (or no memory): such
// a head is not rewritten, the reply passes as it is.
bool read_head(http_gzip_ctx *ctx) {
  // The record is made once per context and reused. It may be null until here, so rewritten_head
  // must only run after this function succeeded.
  if (ctx->head == nullptr) ctx->head = new (std::nothrow) ov_reply_head;
  if (ctx->head == nullptr) return false;
  // The reader must consume exactly the collected bytes; a shorter count is a refusal too.
  if (ov_reply_head_parse(ctx->http_header, static_cast<size_t>(ctx->http_header_len), ov_head_form::status_line, ctx->head,
                          nullptr) != ctx->http_header_len)
    return false;
  const ov_reply_coding coding = ov_reply_head_coding(*ctx->head);
  if (coding.content_gzip) ctx->flags |= GZF_CE_GZIP;
  if (coding.transfer_gzip) ctx->flags |= GZF_TE_GZIP;
  if (coding.transfer_chunked) ctx->flags |= GZF_TE_CHUNKED;
  if (coding.transfer_other) ctx->flags |= GZF_TE_OTHER;
  if (coding.has_length) ctx->flags |= GZF_CLEN;
  return true;
}

// The head of the compressed reply into out (its chunked Transfer-Encoding dropped when
// drop_te). false when a bound of the record is passed.
bool rewritten_head(const http_gzip_ctx *ctx, ov_reply_head *out, bool drop_te) {
  return ov_reply_head_gzipped(*ctx->head, out, drop_te);
}

// HTTP/1.1 output needs chunk size lines written here, while HTTP/2 carries lengths in its own
// frames. Start offset, room and tail of a piece all follow from this answer.
bool framed(bool h2) { return !h2; }
int piece_room(bool framing) { return framing ? GZIP_ROOM_FRAMED : GZIP_ROOM_PLAIN; }
int piece_start(bool framing) { return framing ? GZIP_SIZE_LINE : 0; }
// The front of chunk_buf is set aside for a packet header; chunk_buf_size counts from after it.
char *piece_body(http_gzip_ctx *ctx) { return ctx->chunk_buf + OVMSG_HDR_SIZE; }

// A framed piece starts with its size line left blank, because the size is known only when
// emit_piece sends it. chunk_buf_size includes that line, chunk_data_size does not.
void restart_piece(http_gzip_ctx *ctx, bool framing) {
  ctx->chunk_buf_size = piece_start(framing);
  ctx->chunk_data_size = 0;
}

// --- Pass-through ---

int pass_through(http_gzip_ctx *ctx, header_t **piece, int taken, bool last, const char **err) {
  header_t *hp = *piece;
  // A zero length means no collected header waits, either because it was sent already or because
  // nothing was gathered. The piece then passes with its bytes untouched.
  const bool first = ctx->http_header_len == 0;
  if (!first) {
    // The collected header goes in front of the piece bytes it does not already hold.
    const int rest = hp->svci.len - taken;
    if (rest < 0) {
      *err = kErrPassthrough;
      return -1;
    }
    const int hlen = ctx->http_header_len;
    if (!ensure_room(piece, hlen + rest)) {
      *err = kErrRealloc;
      return -1;
    }
    // ensure_room may have moved the packet, so the old pointer must not be used past this point.
    hp = *piece;
    // The rest has to move before the header is copied in, or the header could overwrite it. With
    // 300 collected bytes, 100 of them from this 1000-byte piece, the 900 bytes at offset 100 move
    // to 300 and the piece becomes 1200 long.
    std::memmove(body_of(hp) + hlen, body_of(hp) + taken, static_cast<size_t>(rest));
    std::memcpy(body_of(hp), ctx->http_header, static_cast<size_t>(hlen));
    hp->svci.len = hlen + rest;
    // Clearing the length keeps the header from being put in front of later pieces again.
    ctx->http_header_len = 0;
    ctx->leftover_bytes = 0;
  }
  hp->msgtype = last ? HTTP_REPLY_LAST : HTTP_REPLY_PART;
  // Each piece carries the running total of reply bytes so far, head included, not its own length.
  ctx->content_len += hp->svci.len;
  set_content_len(hp, ctx->content_len);
  if (last) ctx->input_bytes = ctx->output_bytes = 0;
  // The result is the input packet itself. kiv_gzip_task_done compares the two pointers so that it
  // does not let go of the same packet twice, so *piece and compressed_hp must stay equal here.
  ctx->compressed_hp = hp;
  return 0;
}

// --- Header collection ---

// 1 the header is complete (state moved on), 0 wait for more, -1 error. *taken: piece bytes
// that went into http_header.
int collect_header(http_gzip_ctx *ctx, const header_t *hp, bool last, int *taken, const char **err) {
  if (ctx->leftover_bytes > 0) {
    *err = kErrParse;
    return -1;
  }
  const char *in = reinterpret_cast<const char *>(hp + 1);
  const int len = hp->svci.len;
  // The empty line may straddle two pieces: look back three bytes into what was collected.
  const int back = std::min(ctx->http_header_len, 3);
  int hdr_part = len;
  // Where the empty line starts, relative to this piece (it may lie in the collected bytes).
  int found = INT32_MIN;
  // A negative index reads the end of the collected header. If that ends in CR LF CR and this
  // piece starts with LF, the match is at -3 and hdr_part becomes 1: only one new byte belongs to
  // the header.
  for (int i = -back; i + 3 < len; ++i) {
    auto at = [&](int k) { return k < 0 ? ctx->http_header[ctx->http_header_len + k] : in[k]; };
    if (at(i) == '\r' && at(i + 1) == '\n' && at(i + 2) == '\r' && at(i + 3) == '\n') {
      found = i;
      break;
    }
  }
  const bool complete = found != INT32_MIN;
  if (complete) hdr_part = found + 4;
  // Checked before the copy, so http_header never grows past its limit. With *taken at 0 the whole
  // piece still follows whatever earlier pieces left in the header buffer.
  if (ctx->http_header_len + hdr_part + GZIP_HEADER_SLACK > GZIP_HEADER_LIMIT) {
    *err = kErrTooLarge;
    ctx->state = GZIP_ST_PASS;
    *taken = 0;
    return 1;
  }
  std::memcpy(ctx->http_header + ctx->http_header_len, in, static_cast<size_t>(hdr_part));
  ctx->http_header_len += hdr_part;
  *taken = hdr_part;
  if (!complete) {
    // The reply ended without an empty line. All its bytes are in http_header by now, so
    // pass-through sends them from there.
    if (last) ctx->state = GZIP_ST_PASS;
    return last ? 1 : 0;
  }
  ctx->compress_state = 1;
  // Body bytes sit at the tail of the piece, so this count alone locates them for compress_whole
  // and compress_stream.
  ctx->leftover_bytes = len - hdr_part;
  if (!read_head(ctx)) {
    ctx->state = GZIP_ST_PASS;
    return 1;
  }
  // A reply that is already gzip or carries another transfer coding is left alone, and so is one
  // that ends with its header, having no body to compress.
  if ((ctx->flags & (GZF_TE_GZIP | GZF_CE_GZIP | GZF_TE_OTHER)) != 0 || (last && ctx->leftover_bytes == 0)) {
    ctx->state = GZIP_ST_PASS;
    return 1;
  }
  ctx->state = GZIP_ST_BODY;
  ctx->compress_state = 2;
  return 1;
}

// --- Whole reply in one piece ---

int deflate_some(z_stream *s, const char *in, int len, uLong *crc, int flush) {
  *crc = crc32(*crc, reinterpret_cast<const Bytef *>(in), static_cast<uInt>(len));
  s->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in));
  s->avail_in = static_cast<uInt>(len);
  return deflate(s, flush);
}

int hexval(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Deflates a chunked body held whole in [p, end).
int deflate_chunked_whole(http_gzip_ctx *ctx, const char *p, const char *end, const char **err) {
  // Each round takes one chunk: size line, data, CR LF. For "5\r\nhello\r\n0\r\n" the first round
  // deflates "hello" and the second returns at size 0.
  while (p < end) {
    int64_t size = 0;
    const char *d = p;
    while (d < end && hexval(*d) >= 0) {
      size = size * 16 + hexval(*d++);
      // Tested after each digit, so a long run of digits cannot overflow size, and the later cast
      // to int keeps the value.
      if (size > INT32_MAX) {
        *err = kErrChunkSize;
        return -1;
      }
    }
    // At least one digit is required and CR LF must follow at once, so a chunk extension is
    // refused. Digits with too little after them count as missing data, the rest as a bad format.
    if (d == p || d + 1 >= end || d[0] != '\r' || d[1] != '\n') {
      *err = d + 1 >= end && d > p ? kErrShort : kErrChunkSize;
      return -1;
    }
    p = d + 2;
    // The zero chunk ends the body; trailer lines after it are not read.
    if (size == 0) return 0;
    // The two extra bytes are the chunk's closing CR LF, which makes the reads of p[0] and p[1]
    // below stay inside the body.
    if (end - p < size + 2) {
      *err = kErrShort;
      return -1;
    }
    const int rc = deflate_some(&ctx->c_stream, p, static_cast<int>(size), &ctx->crc, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      *err = kErrDeflate;
      return -1;
    }
    p += size;
    if (p[0] != '\r' || p[1] != '\n') {
      *err = kErrChunk;
      return -1;
    }
    p += 2;
  }
  return 0;
}

int compress_whole(http_gzip_ctx *ctx, header_t **piece, const char **err) {
  header_t *in = *piece;
  const int body = ctx->leftover_bytes;
  if (body <= 0) {
    *err = kErrBody;
    return -1;
  }
  const char *src = body_of(in) + (in->svci.len - body);
  // Room for ten header bytes, the deflate data and the eight-byte trailer, allowing for data that
  // does not shrink. A body of 1000 gets 1218 bytes; one of 300 would get 378 and is raised to
  // 512.
  const int area = std::max(static_cast<int>(body * 1.2) + 18, 512);
  // Kept per thread and filled anew for each reply. ctx->head changes only after the new head has
  // been written out.
  thread_local ov_reply_head head;
  if (!rewritten_head(ctx, &head, true)) {
    *err = kErrTooLarge;
    return -1;
  }
  // The head's text (with room for its length line, "Content-Length: " and ten digits) then the
  // gzip bytes.
  const int text_room = static_cast<int>(head.http1_size()) + 28;
  // The owner frees the packet on every early return below, until release() hands it to the
  // context.
  ov_owned<header_t> packet = ov_own(alloc_packet(text_room + area));
  header_t *out = packet.get();
  if (out == nullptr) {
    *err = kErrMalloc;
    return -1;
  }
  // Ends the stream only while the flag says it is open, so this works before the stream is set
  // up, during deflating, and after the deflateEnd further down.
  auto fail = [&](const char *text) {
    if (ctx->flags & GZF_STREAM_OPEN) deflateEnd(&ctx->c_stream);
    ctx->flags &= ~GZF_STREAM_OPEN;
    *err = text;
    return -1;
  };
  if (http_compress_init_gzip(ctx) < 0) return fail(kErrInit);
  // The compressed length has to be in the head but is known only at the end. The gzip bytes
  // therefore go behind the reserved head space first and are closed up later.
  char *gz = body_of(out) + text_room;
  std::memcpy(gz, kGzipMagic, GZIP_MAGIC_LEN);
  z_stream &s = ctx->c_stream;
  s.next_out = reinterpret_cast<Bytef *>(gz + GZIP_MAGIC_LEN);
  s.avail_out = static_cast<uInt>(area - GZIP_MAGIC_LEN);
  if (ctx->flags & GZF_TE_CHUNKED) {
    // The callee has already chosen its error text; fail only ends the stream and keeps that text.
    if (deflate_chunked_whole(ctx, src, src + body, err) < 0) return fail(*err);
  } else if (const int rc = deflate_some(&s, src, body, &ctx->crc, Z_NO_FLUSH); rc != Z_OK && rc != Z_BUF_ERROR) {
    return fail(kErrDeflate);
  }
  s.next_in = nullptr;
  s.avail_in = 0;
  // The finish must complete in this single call, and eight bytes must be left over for the
  // trailer written after it.
  if (deflate(&s, Z_FINISH) != Z_STREAM_END || s.avail_in != 0 || s.avail_out < GZIP_TRAILER_LEN)
    return fail(kErrFinish);
  ctx->input_bytes = static_cast<int64_t>(s.total_in);
  const int deflated = static_cast<int>(s.total_out);
  deflateEnd(&s);
  ctx->flags &= ~GZF_STREAM_OPEN;
  char *trailer = gz + GZIP_MAGIC_LEN + deflated;
  put_le32(trailer, static_cast<uint32_t>(ctx->crc));
  put_le32(trailer + 4, static_cast<uint32_t>(ctx->input_bytes & 0xffffffff));
  const int gzlen = GZIP_MAGIC_LEN + deflated + GZIP_TRAILER_LEN;

  // This brings over the input's packet fields, including its sizes and type, so the assignments
  // to out below must come after it.
  std::memcpy(out, in, OVMSG_HDR_SIZE);
  if (!head.add("Content-Length", std::to_string(gzlen))) return fail(kErrTooLarge);
  head.body = ov_reply_head::body_kind::length;
  head.source = ov_reply_head::body_source::packet;
  head.length = gzlen;
  const int n = static_cast<int>(head.write_http1(body_of(out), static_cast<size_t>(text_room)));
  if (n == 0) return fail(kErrTooLarge);
  // The length line seldom needs all the space reserved: for 5000 it takes 22 of the 28 bytes. The
  // gzip bytes slide down to meet the head, and the ranges may overlap, hence memmove.
  std::memmove(body_of(out) + n, gz, static_cast<size_t>(gzlen));
  *ctx->head = head;
  ctx->flags |= GZF_HEAD_MADE;
  out->asize = text_room + area;
  out->msgtype = HTTP_REPLY_LAST;
  out->clen = gzlen;
  out->txclii = 0;
  out->svci.len = n + gzlen;
  ctx->output_bytes = gzlen;
  ctx->content_len = out->svci.len;
  ctx->compressed_hp = packet.release();
  // Nothing may follow a reply compressed whole; another piece in this state gets -2.
  ctx->state = GZIP_ST_DONE;
  return 0;
}

// --- Streaming ---

// The first body piece: the rewritten header becomes the start of the result packet.
int start_stream(http_gzip_ctx *ctx, const header_t *in, bool h2, const char **err) {
  ctx->flags |= GZF_HEADER_OUT;
  const bool chunked_in = (ctx->flags & GZF_TE_CHUNKED) != 0;
  // A chunked body stays chunked (its line stays where it was); another body is chunked anew for
  // HTTP/1.1, and HTTP/2 frames it itself.
  thread_local ov_reply_head head;
  if (!rewritten_head(ctx, &head, false) || (!chunked_in && !h2 && !head.add("Transfer-Encoding", "chunked"))) {
    *err = kErrTooLarge;
    return -1;
  }
  head.body = h2 ? ov_reply_head::body_kind::until_close : ov_reply_head::body_kind::chunked;
  head.source = ov_reply_head::body_source::packet;
  const int text = static_cast<int>(head.http1_size());
  ov_owned<header_t> packet = ov_own(alloc_packet(text + GZIP_STREAM_EXTRA));
  header_t *out = packet.get();
  if (out == nullptr) {
    *err = kErrMalloc;
    return -1;
  }
  // The copied header describes the input packet, so magic, type, asize, length and message type
  // are all set again afterwards.
  std::memcpy(out, in, OVMSG_HDR_SIZE);
  out->magic = OV_MAGIC;
  out->type = TPROC_GST;
  out->asize = text + GZIP_STREAM_EXTRA;
  const int n = static_cast<int>(head.write_http1(body_of(out), static_cast<size_t>(text)));
  *ctx->head = head;
  ctx->flags |= GZF_HEAD_MADE;
  out->svci.len = n;
  out->msgtype = HTTP_REPLY_PART;
  ctx->content_len += n;
  set_content_len(out, ctx->content_len);
  // On failure the packet is freed by its owner, so compressed_hp must not name it.
  if (http_compress_init_gzip(ctx) < 0) {
    ctx->compressed_hp = nullptr;
    *err = kErrInit;
    return -1;
  }
  ctx->compressed_hp = packet.release();
  const bool framing = framed(h2);
  restart_piece(ctx, framing);
  // The gzip header is the first data of the first piece, after the blank size line if there is
  // one, so it is counted in that chunk's size.
  std::memcpy(piece_body(ctx) + ctx->chunk_buf_size, kGzipMagic, GZIP_MAGIC_LEN);
  ctx->chunk_buf_size += GZIP_MAGIC_LEN;
  ctx->chunk_data_size += GZIP_MAGIC_LEN;
  if (chunked_in) {
    ctx->in_chunk_state = 1;
    ctx->in_chunk_size = 0;
  }
  return 0;
}

// Takes chunked input apart across pieces, deflating the data of each chunk.
int dechunk_stream(http_gzip_ctx *ctx, const char *p, const char *end, bool framing, const char **err) {
  // The state lives in the context, so a piece may end anywhere, even inside a size line. States:
  // 1 first size digit, 2 more digits or CR, 3 LF, 5 data, 6 CR, 7 LF, 8 finished.
  // "5\r\nhello\r\n" runs 1, 2, 3, 5, 6, 7 and back to 1.
  while (p < end) {
    const char ch = *p;
    switch (ctx->in_chunk_state) {
      case 1:
      case 2: {
        const int v = hexval(ch);
        if (v >= 0) {
          // Checked before the multiplication: the largest size let through is 0x7ffffff, and one
          // more digit makes at most 0x7fffffff, which still fits.
          if (ctx->in_chunk_size > (INT32_MAX >> 4)) {
            *err = kErrChunkSize;
            return -1;
          }
          ctx->in_chunk_size = ctx->in_chunk_size * 16 + v;
          ctx->in_chunk_state = 2;
        } else if (ch == '\r' && ctx->in_chunk_state == 2) {
          ctx->in_chunk_state = 3;
        } else {
          *err = kErrChunkSize;
          return -1;
        }
        ++p;
        break;
      }
      case 3:
        if (ch != '\n') {
          *err = kErrChunkSize;
          return -1;
        }
        ctx->in_chunk_state = ctx->in_chunk_size == 0 ? 8 : 5;
        ++p;
        break;
      case 5: {
        // Takes what this piece holds of the chunk; a chunk of 1000 with 400 bytes here leaves 600
        // for the next piece.
        const int take = static_cast<int>(std::min<int64_t>(end - p, ctx->in_chunk_size));
        ctx->input_bytes += take;
        if (http_compress_deflate_body(ctx, p, take, false, framing, err) < 0) return -1;
        p += take;
        ctx->in_chunk_size -= take;
        // The size has counted down to 0 by now, so the next size line starts from 0 without a
        // reset.
        if (ctx->in_chunk_size == 0) ctx->in_chunk_state = 6;
        break;
      }
      case 6:
      case 7:
        if (ch != (ctx->in_chunk_state == 6 ? '\r' : '\n')) {
          *err = kErrChunk;
          return -1;
        }
        ctx->in_chunk_state = ctx->in_chunk_state == 6 ? 7 : 1;
        ++p;
        break;
      default:  // 8: the last chunk was seen; trailers and anything after are ignored
        return 0;
    }
  }
  return 0;
}

int compress_stream(http_gzip_ctx *ctx, header_t *in, bool h2, bool last, const char **err) {
  const bool framing = framed(h2);
  int body = in->svci.len;
  // Leftover is set only for the piece in which the header ended; later pieces are body from their
  // first byte.
  if (ctx->leftover_bytes > 0) {
    body = ctx->leftover_bytes;
    ctx->leftover_bytes = 0;
  }
  const char *src = body_of(in) + (in->svci.len - body);
  if ((ctx->flags & GZF_HEADER_OUT) == 0 && start_stream(ctx, in, h2, err) < 0) return -1;
  // Output already gathered for this piece is dropped along with the failure, so no half-made
  // packet remains in the context.
  auto failed = [&]() {
    free_compress_context_hp(ctx);
    return -1;
  };
  if (ctx->flags & GZF_TE_CHUNKED) {
    if (dechunk_stream(ctx, src, src + body, framing, err) < 0) return failed();
    // The chunk reader never finishes the gzip stream itself. With body at 0 the last piece goes
    // on to the finishing call below.
    body = 0;
  } else if (body > 0) {
    ctx->input_bytes += body;
    if (http_compress_deflate_body(ctx, src, body, last, framing, err) < 0) return failed();
    // The finish, if due, was done by the call above through its last argument; a second one must
    // not follow.
    return 0;
  }
  if (!last) return 0;
  if (http_compress_deflate_body(ctx, nullptr, 0, true, framing, err) < 0) return failed();
  return 0;
}

// The piece buffer goes out: onto compressed_hp.
int emit_piece(http_gzip_ctx *ctx, bool end, bool framing, const char **err) {
  char *body = piece_body(ctx);
  // The trailer is the CRC and then the length of the uncompressed data modulo 2^32, both
  // little-endian. It belongs to the chunk's data, so it goes in before the size line is computed.
  if (end) {
    put_le32(body + ctx->chunk_buf_size, static_cast<uint32_t>(ctx->crc));
    put_le32(body + ctx->chunk_buf_size + 4, static_cast<uint32_t>(ctx->c_stream.total_in & 0xffffffff));
    ctx->chunk_buf_size += GZIP_TRAILER_LEN;
    ctx->chunk_data_size += GZIP_TRAILER_LEN;
    ctx->input_bytes = static_cast<int64_t>(ctx->c_stream.total_in);
    deflateEnd(&ctx->c_stream);
    ctx->flags &= ~GZF_STREAM_OPEN;
  }
  if (framing) {
    http_compress_write_chunk_data_size(body, ctx->chunk_buf_size - GZIP_SIZE_LINE);
    // The first CR LF closes this chunk; "00" is a valid zero-size last chunk, and the empty line
    // ends the body. Trailer and tail add up to 16 bytes, which chunk_buf must hold beyond the
    // room given to deflate.
    const char *tail = end ? "\r\n00\r\n\r\n" : "\r\n";
    const int tlen = static_cast<int>(std::strlen(tail));
    std::memcpy(body + ctx->chunk_buf_size, tail, static_cast<size_t>(tlen));
    ctx->chunk_buf_size += tlen;
  }
  const int len = ctx->chunk_buf_size;
  const int msgtype = end ? HTTP_REPLY_LAST : HTTP_REPLY_PART;
  ctx->content_len += len;
  header_t *hp = ctx->compressed_hp;
  // Null when this is the first output of the call. Otherwise the packet holds the rewritten head
  // or earlier pieces of the same call, and this piece is appended.
  if (hp == nullptr) {
    hp = alloc_packet(len + GZIP_STREAM_EXTRA);
    if (hp == nullptr) {
      *err = kErrMalloc;
      return -1;
    }
    ovmsg_init(hp, TPROC_GST, msgtype);
    hp->svci.len = 0;
    hp->asize = len + GZIP_STREAM_EXTRA;
  } else if (!ensure_room(&hp, hp->svci.len + len)) {
    *err = kErrRealloc;
    return -1;
  }
  std::memcpy(body_of(hp) + hp->svci.len, body, static_cast<size_t>(len));
  hp->svci.len += len;
  hp->msgtype = msgtype;
  hp->magic = OV_MAGIC;
  hp->type = TPROC_GST;
  set_content_len(hp, ctx->content_len);
  // Growing may have moved the packet, so the context takes the current address.
  ctx->compressed_hp = hp;
  restart_piece(ctx, framing);
  return 0;
}

}  // namespace

// Writes exactly four digits, padded with zeros: 6699 becomes "1a2b" and 10 becomes "000a", each
// followed by CR LF. The size must not exceed 65535, since higher bits are dropped.
void http_compress_write_chunk_data_size(char *place, int size) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) place[i] = kHex[(size >> (12 - 4 * i)) & 0xf];
  place[4] = '\r';
  place[5] = '\n';
}

int http_compress_init_gzip(http_gzip_ctx *ctx) {
  std::memset(&ctx->c_stream, 0, sizeof ctx->c_stream);
  // Negative window bits select raw deflate with a 32 KiB window, without zlib's own header and
  // checksum; the gzip header and trailer are written by this engine.
  if (deflateInit2(&ctx->c_stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return -1;
  ctx->flags |= GZF_STREAM_OPEN;
  ctx->crc = crc32(0, nullptr, 0);
  return 0;
}

// Output gathers in the piece buffer across calls and leaves through emit_piece only when the
// buffer is full or the stream ends. A call may therefore produce no packet, or append several
// pieces to one.
int http_compress_deflate_body(http_gzip_ctx *ctx, const char *in, int len, bool last, bool framing, const char **err) {
  z_stream &s = ctx->c_stream;
  if (len > 0) ctx->crc = crc32(ctx->crc, reinterpret_cast<const Bytef *>(in), static_cast<uInt>(len));
  s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in));
  s.avail_in = static_cast<uInt>(len);
  // An offset from the start of the piece, size line included. Trailer and tail are written past
  // it.
  const int room_end = piece_start(framing) + piece_room(framing);
  for (;;) {
    const int room = room_end - ctx->chunk_buf_size;
    s.next_out = reinterpret_cast<Bytef *>(piece_body(ctx) + ctx->chunk_buf_size);
    s.avail_out = static_cast<uInt>(room);
    // After a full buffer was sent, the loop calls again with the same input position, because
    // zlib may still hold output. With nothing left to give it returns Z_BUF_ERROR, which is why
    // that code is accepted below.
    const int rc = deflate(&s, last ? Z_FINISH : Z_NO_FLUSH);
    const int produced = room - static_cast<int>(s.avail_out);
    ctx->chunk_buf_size += produced;
    ctx->chunk_data_size += produced;
    ctx->output_bytes += produced;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      *err = kErrLibrary;
      return -1;
    }
    const bool end = rc == Z_STREAM_END;
    // Free space left means zlib has taken all the input, and the bytes wait for the next call. A
    // full buffer is always sent first, so the next call starts with room.
    if (!last && s.avail_out > 0) {
      if (s.avail_in == 0) return 0;
      *err = kErrDeflateChunk;
      return -1;
    }
    // While finishing, deflate may stop short of the end only because the buffer is full; space
    // left over without the end, or input left after it, is an error.
    if (last && ((end && s.avail_in > 0) || (!end && s.avail_out > 0))) {
      *err = kErrDeflateChunk;
      return -1;
    }
    if (emit_piece(ctx, end, framing, err) < 0) return -1;
    if (end) return 0;
  }
}

// Returns 0 on success, -1 on failure, -2 for a piece after the reply was done. A 0 with
// compressed_hp still null means that there is no output yet.
int gzip_compress_piece(http_gzip_ctx *ctx, header_t **piece, bool h2, const char **err) {
  const bool first = (ctx->flags & GZF_FIRST) != 0;
  ctx->flags &= ~GZF_FIRST;
  const bool last = (ctx->flags & GZF_LAST) != 0;
  ctx->compress_state = 0;
  int taken = 0;
  bool whole = false;
  if (ctx->state == GZIP_ST_HEADER) {
    const int r = collect_header(ctx, *piece, last, &taken, err);
    if (r <= 0) return r;
    // A too-large header leaves its text but is no failure.
    if (ctx->state == GZIP_ST_PASS) return pass_through(ctx, piece, taken, last, err);
    *err = nullptr;
    // The header ended exactly with this piece and more is to come. Nothing goes out yet: the head
    // is sent with the first body piece.
    if (ctx->leftover_bytes == 0) return 0;
    // Only a reply that starts and ends in this piece can be given a Content-Length; any other
    // goes through the streaming path.
    whole = first && last;
  }
  switch (ctx->state) {
    case GZIP_ST_BODY:
      if (whole) return compress_whole(ctx, piece, err);
      return compress_stream(ctx, *piece, h2, last, err);
    case GZIP_ST_PASS:
      return pass_through(ctx, piece, 0, last, err);
    case GZIP_ST_DONE:
      // kiv_gzip_task_done reports a task result of -2 as turned_off, apart from ordinary
      // failures.
      return -2;
    default:
      *err = kErrState;
      return -1;
  }
}

int http_compress_response(wtask_s *task) {
  cli_t *c = static_cast<cli_t *>(wtask_cli(task));
  http_gzip_ctx *ctx = c != nullptr ? kiv_gzip_ctx(c) : nullptr;
  if (ctx == nullptr || task->whp == nullptr) {
    task->wtask_errno = -1;
    task->wtask_result_errstr = kErrState;
    return -1;
  }
  const char *err = nullptr;
  const int r = gzip_compress_piece(ctx, &task->whp, kiv_cli_transport(c).body_framed, &err);
  // Tested on the text, not on r: a header over the limit records its error here although the
  // reply passes through and r is 0.
  if (err != nullptr) {
    task->wtask_errno = -1;
    task->wtask_result_errstr = err;
  }
  if (r == 0 && ctx->compressed_hp != nullptr) task->roffset = ctx->compressed_hp->svci.len;
  return r;
}
