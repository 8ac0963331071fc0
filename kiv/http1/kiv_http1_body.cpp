// Request bodies without I/O: the two chunked decoders (de-chunking out of the client ring into
// the packet, and validating in place in the packet ring of a streamed body), the decision how a
// Content-Length body travels, and the version-2 piece framing of bodies sent to engines.

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/kiv_core_access.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovreply.h"
#include "ovsvrtype.h"

namespace {

// The decoders' refusals; both decoders use the same texts.
enum chunk_err { BAD_SIZE, SIZE_TOO_LARGE, SIZE_LINE_TOO_LONG, NOT_CRLF, TRAILER, CLOSE_LINE_TOO_LONG };
struct chunk_err_row {
  int status;
  const char *text;
};
constexpr chunk_err_row kChunkErrors[] = {
    /* BAD_SIZE */            {400, "[ERR-00066] Invalid chunk-size format : %s"},
    /* SIZE_TOO_LARGE */      {400, "[ERR-00065] The chunk size is too large. {Chunk size=%s}"},
    /* SIZE_LINE_TOO_LONG */  {400, "[ERR-00067] The length of a chunk-size field exceeds the server limit.\n\t%s\n"},
    /* NOT_CRLF */            {400, "[ERR-00070] A chunk data must end with CRLF.%s"},
    /* TRAILER */             {400, "[ERR-00071] Non CRLF - %s\n"},
    /* CLOSE_LINE_TOO_LONG */ {400, "[ERR-00072] The length of a chunk-size field exceeds the server limit.\n\t%s\n"},
};

int refuse(cli_t *c, chunk_err e, const char *text = "") {
  c->chunk_status = CHUNK_AT_SIZE;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"  // the table's texts, each with one %s
  return kivc_http_error(c, kChunkErrors[e].status, kChunkErrors[e].text, text);
#pragma GCC diagnostic pop
}

// A chunk's size is judged on its full value: a size whose low 32 bits look small must not pass.
constexpr int64_t kChunkMax = 0x7ffffffe;
// Chunk extensions carry nothing this server uses; they are checked and dropped. Their bound is
// far below the line buffer so that a client cannot make every chunk cost a 16 KiB line.
constexpr int kChunkExtMax = 1024;
// Trailer fields are read and dropped, never merged into the request's header; their number and
// their bytes are bounded like a small header.
constexpr int kTrailerFieldsMax = 32;
constexpr int kTrailerBytesMax = 8192;

bool is_tchar(char ch) {
  if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) return true;
  return ch != '\0' && std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr;
}
bool is_ows(char ch) { return ch == ' ' || ch == '\t'; }
// Visible bytes, blanks and the obsolete text range; never a control byte (a bare CR included).
bool is_field_byte(char ch) {
  const auto u = static_cast<unsigned char>(ch);
  return u == '\t' || (u >= 0x20 && u != 0x7f);
}

const char *skip_ows(const char *p) {
  while (is_ows(*p)) ++p;
  return p;
}

const char *skip_token(const char *p) {
  while (is_tchar(*p)) ++p;
  return p;
}

// A quoted string from its opening quote: the byte after the closing quote, or null.
const char *skip_quoted(const char *p) {
  for (++p; *p != '\0'; ++p) {
    if (*p == '"') return p + 1;
    if (*p == '\\') {
      if (!is_field_byte(p[1])) return nullptr;
      ++p;
    } else if (!is_field_byte(*p)) {
      return nullptr;
    }
  }
  return nullptr;
}

// ( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )*, to the end of the line.
bool valid_extensions(const char *p) {
  for (p = skip_ows(p); *p != '\0'; p = skip_ows(p)) {
    if (*p != ';') return false;
    const char *name = skip_ows(p + 1);
    p = skip_token(name);
    if (p == name) return false;
    const char *eq = skip_ows(p);
    if (*eq != '=') continue;
    const char *value = skip_ows(eq + 1);
    p = *value == '"' ? skip_quoted(value) : skip_token(value);
    if (p == nullptr || p == value) return false;
  }
  return true;
}

// The size line, read by getline (ring or packet ring). 2 size taken, 1 incomplete, -2.
template <typename Getline>
int chunk_size_line(cli_t *c, Getline getline) {
  char line[KIV_LINE_SIZE];
  const int r = getline(line, static_cast<int>(sizeof line));
  if (r == 0) return 1;
  if (r == -1) return refuse(c, SIZE_LINE_TOO_LONG, line);
  int64_t size = 0;
  const int checked = r == 1 ? -1 : kiv_chunk_size_line(line, &size);
  if (checked == -1) return refuse(c, BAD_SIZE, line);
  if (checked == -2) return refuse(c, SIZE_TOO_LARGE, line);
  if (checked == -3) return refuse(c, SIZE_LINE_TOO_LONG, line);
  c->chunked->chunk_size = static_cast<int>(size);
  c->chunk_status = size == 0 ? CHUNK_AT_TRAILER : CHUNK_IN_DATA;
  return 2;
}

// The lines after the last chunk: trailer fields, checked and dropped, up to the blank line.
// 2 blank (the body is complete), 1 incomplete, -2. In this state chunk_size, unused by the
// data, keeps the tally across reads: the trailer bytes taken in its low 16 bits, the trailer
// lines above them.
template <typename Getline>
int close_line(cli_t *c, Getline getline) {
  static_assert(kTrailerBytesMax + KIV_LINE_SIZE < 0x10000 && (kTrailerFieldsMax + 1) < 0x7fff);
  for (;;) {
    char line[KIV_LINE_SIZE];
    const int r = getline(line, static_cast<int>(sizeof line));
    if (r == 0) return 1;
    if (r == -1) return refuse(c, CLOSE_LINE_TOO_LONG, line);
    if (r == 1) break;
    if (!kiv_trailer_field_valid(line)) return refuse(c, TRAILER, line);
    const int bytes = (c->chunked->chunk_size & 0xffff) + static_cast<int>(std::strlen(line)) + 2;
    const int lines = (c->chunked->chunk_size >> 16) + 1;
    if (lines > kTrailerFieldsMax || bytes > kTrailerBytesMax) return refuse(c, CLOSE_LINE_TOO_LONG, line);
    c->chunked->chunk_size = lines << 16 | bytes;
  }
  c->chunked->chunk_size = 0;
  c->flags &= ~(CLI_CHUNKED | CLI_HEADER_DONE);
  c->lcont_rembyte = 0;
  return 2;
}

// The over-size refusal of de-chunked bodies: 413, the body is too large, not a server failure.
int too_large(cli_t *c, int64_t max) {
  c->chunk_status = CHUNK_AT_SIZE;
  const kiv_chunked_s &k = kiv_chunked_of(c);
  return kivc_http_error(c, 413, "[ERR-00068] The size of the chunked request is too large.  {total=%d, current=%d, max=%d}",
                         static_cast<int>(k.total_chunk_size), k.chunk_size, static_cast<int>(max));
}

// A chunked body past LimitRequestBody, whichever decoder counts it: 413 (the body is too large,
// not a server failure).
int over_limit(cli_t *c) {
  c->chunk_status = CHUNK_AT_SIZE;
  const kiv_chunked_s &k = kiv_chunked_of(c);
  return kivc_http_error(c, 413,
                         "[ERR-00080] The size of a chunked request is too large. {total=%lld, current=%d, max=%lld}",
                         static_cast<long long>(k.total_chunk_size), k.chunk_size,
                         static_cast<long long>(kiv_limit_request_body()));
}

// ---- The packet ring of a streamed body ----

int rbp_avail(const cli_t *c) {
  const reuse_reqbuf_t *rbp = kiv_stream_rbp(c);
  const bool wrapped = (rbp->endturn & RBP_READ_WRAPPED) != 0 && (rbp->endturn & RBP_CHECK_WRAPPED) == 0;
  return wrapped ? c->rhp->asize + rbp->roffset - rbp->coffset : rbp->roffset - rbp->coffset;
}

char rbp_byte(const cli_t *c, int ahead) {
  const char *base = reinterpret_cast<const char *>(c->rhp + 1);
  return base[(kiv_stream_rbp(c)->coffset + ahead) % c->rhp->asize];
}

void rbp_take(cli_t *c, int n, int validated) {
  reuse_reqbuf_t *rbp = kiv_stream_rbp(c);
  if (rbp->coffset + n >= c->rhp->asize) rbp->endturn |= RBP_CHECK_WRAPPED;
  rbp->coffset = (rbp->coffset + n) % c->rhp->asize;
  rbp->writable_msg += validated;
}

// Bytes behind the terminating line belong to the next request: back into the client ring.
void rbp_hand_back_rest(cli_t *c) {
  const int rest = rbp_avail(c);
  if (rest <= 0) return;
  c->rhp->svci.len -= rest;
  if (rest > kiv_ring_size() || c->rdata == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[KIV-00456] The remaining request message (size=%d) is too big to store in memory (rdata). Discard the "
          "message. Consider increasing RequestRingBufferSize.",
          rest);
    // The dropped bytes were the start of a request: whatever follows on the connection cannot be
    // read as a request any more, so the connection ends after this reply.
    c->http_flags |= HTTP_HDR_CONN_CLOSE;
    return;
  }
  for (int i = 0; i < rest; ++i) c->rdata[i] = rbp_byte(c, i);
  rbp_take(c, rest, 0);
  c->rembyte = c->rlength = rest;
  c->line_start = c->rdata;
  c->flags |= CLI_PIPELINED_REQ;
}

// The decoder the ring's steps work on, made when the body has none yet: false (the request
// refused with 500) when memory ran out.
bool have_decoder(cli_t *c) {
  if (kiv_chunked_take(c) != nullptr) return true;
  kivc_http_error(c, 500, "[ERR-00006] Malloc failed. {size=%d}", static_cast<int>(sizeof(kiv_chunked_s)));
  return false;
}

}  // namespace

kiv_chunked_s *kiv_chunked_take(cli_t *c) {
  if (c->chunked == nullptr) c->chunked = static_cast<kiv_chunked_s *>(kiv_cli_record_alloc(sizeof(kiv_chunked_s), "chunked body"));
  return c->chunked;
}

const kiv_chunked_s &kiv_chunked_of(const cli_t *c) {
  static const kiv_chunked_s none{};
  return c->chunked != nullptr ? *c->chunked : none;
}

int is_HEX_str(const char *text, int len) {
  for (int i = 0; i < len; ++i) {
    const char ch = text[i];
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'))) return 0;
  }
  return 1;
}

int kiv_chunk_size_line(const char *line, int64_t *size) {
  const char *digits = line;
  while (*digits == '0' && is_HEX_str(digits + 1, 1) != 0) ++digits;  // leading zeros count for nothing
  const char *end = line;
  while (*end != '\0' && is_HEX_str(end, 1) != 0) ++end;
  if (end == line) return -1;
  if (end - digits > 8) return -2;
  int64_t v = 0;
  for (const char *p = digits; p < end; ++p) v = v * 16 + (*p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10);
  if (v > kChunkMax) return -2;
  if (*end != '\0') {
    if (std::strlen(end) > static_cast<size_t>(kChunkExtMax)) return -3;
    if (!valid_extensions(end)) return -1;
  }
  *size = v;
  return 0;
}

bool kiv_trailer_field_valid(const char *line) {
  const char *colon = skip_token(line);
  if (colon == line || *colon != ':') return false;
  for (const char *p = colon + 1; *p != '\0'; ++p)
    if (!is_field_byte(*p)) return false;
  return true;
}

int64_t kiv_limit_request_body() {
  const node_info_t *n = _shmc.node;
  if (n == nullptr || n->limit_reqbody_high < 0) return 0;
  return (static_cast<int64_t>(n->limit_reqbody_high) << 32) | static_cast<uint32_t>(n->limit_reqbody_low);
}

bool kiv_body_over_limit(int64_t bytes) {
  const int64_t limit = kiv_limit_request_body();
  return limit > 0 && bytes > limit;
}

int parse_chunk_size(cli_t *c) {
  if (!have_decoder(c)) return -2;
  return chunk_size_line(c, [c](char *buf, int size) { return cli_rdata_getline(c, buf, size, 0); });
}

int parse_chunk_close_line(cli_t *c) {
  if (!have_decoder(c)) return -2;
  const int r = close_line(c, [c](char *buf, int size) { return cli_rdata_getline(c, buf, size, 0); });
  if (r != 2) return r;
  header_t *hp = c->rhp;
  // A piece of a body streamed in pieces stays a piece; only a whole de-chunked request becomes
  // a Content-Length one.
  if (hp->magic == OV_MAGIC && hp->msgtype != HTTP_BODY_CONT) {
    const int64_t total = c->chunked->total_chunk_size;
    hp->msgtype = HTTP_REQUEST;
    http_hdr *rq = request_of(hp);
    rq->content = hp->svci.len - static_cast<int>(total);
    rq->plen = static_cast<int>(total);
    rq->clen = total;
    hp->clen = static_cast<int32_t>(total & 0xffffffff);
    hp->txclii = static_cast<int32_t>(total >> 32);
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(total));
    if (put_kivp_shdr(c, KIVP_SHDR_CONTENT_LENGTH, text, n) < 0)
      return kivc_http_error(c, 500, "[ERR-00058] Realloc failed.");
  }
  c->flags |= CLI_BODY_DONE;
  return 2;
}

int parse_climsg_chunked_body(cli_t *c) {
  if (!have_decoder(c)) return -2;
  const int64_t dechunk_max = _shmc.node != nullptr ? _shmc.node->max_dechunk_size : 0;
  for (;;) {
    if (c->chunk_status == CHUNK_AT_SIZE) {
      const int r = parse_chunk_size(c);
      if (r != 2) return r;
      continue;
    }
    if (c->chunk_status == CHUNK_AT_TRAILER) return parse_chunk_close_line(c);

    if (kiv_body_over_limit(c->chunked->total_chunk_size + c->chunked->chunk_size)) return over_limit(c);
    if (dechunk_max >= 1 && c->chunked->total_chunk_size + c->chunked->chunk_size > dechunk_max) return too_large(c, dechunk_max);
    // Without a configured bound the packet's 32-bit size fields are the bound; a body that goes
    // in pieces holds at most a ring's worth in each.
    if (c->rhp->msgtype != HTTP_BODY_CONT &&
        c->rhp->svci.len + c->chunked->total_chunk_size + c->chunked->chunk_size > INT_MAX - OVMSG_HDR_SIZE - OVMSG_GROW_SLACK)
      return too_large(c, INT_MAX - OVMSG_HDR_SIZE - OVMSG_GROW_SLACK);
    while (c->chunked->chunk_size > 0) {
      int take = c->chunked->chunk_size;
      if (c->rembyte == kiv_ring_size()) {
        if (take > c->rembyte) take = c->rembyte;  // a full ring: make room a ring's worth at a time
      } else if (c->rembyte < c->chunked->chunk_size + 1) {
        return 1;  // the data and the first byte of its line end decide; a CR waits below
      }
      if (copy_partial_remdata_to_rhp(c, take) < 0) {
        c->chunk_status = CHUNK_AT_SIZE;
        return kivc_http_error(c, 500, "[ERR-00069] Processing a chunked request data error.");
      }
      c->chunked->total_chunk_size += take;
      c->chunked->chunk_size -= take;
      if (c->chunked->chunk_size > 0) return 1;
    }
    // The chunk's line end: CR LF or a bare LF; a lone CR waits for its LF.
    if (c->rembyte == 0) return 1;
    const char first = kiv_ring_byte(c, 0);
    int eol = first == '\n' ? 1 : 0;
    if (first == '\r') {
      if (c->rembyte == 1) return 1;
      eol = kiv_ring_byte(c, 1) == '\n' ? 2 : 0;
    }
    if (eol == 0) return refuse(c, NOT_CRLF);
    kiv_ring_consume(c, eol);
    c->chunk_status = CHUNK_AT_SIZE;
  }
}

int parse_climsg_chunked_body_in_rhp(cli_t *c) {
  if (kiv_stream_rbp(c) == nullptr || c->rhp == nullptr) return -1;
  auto getline = [c](char *buf, int size) { return cli_rhp_getline(c, buf, size); };
  for (;;) {
    if (c->chunk_status == CHUNK_AT_SIZE) {
      const int r = chunk_size_line(c, getline);
      if (r == 1) return 2;  // what is validated can be sent
      if (r != 2) return r;
      continue;
    }
    if (c->chunk_status == CHUNK_AT_TRAILER) {
      const int r = close_line(c, getline);
      if (r == 1) return 2;
      if (r != 2) return r;
      c->rhp->msgtype = c->rhp->msgtype == HTTP_REQUEST_STREAM ? HTTP_REQUEST : HTTP_BODY_CONT_LAST;
      rbp_hand_back_rest(c);
      return 2;
    }
    if (c->chunk_status == CHUNK_AFTER_CR) {
      if (rbp_avail(c) == 0) return 2;
      if (rbp_byte(c, 0) != '\n') return refuse(c, NOT_CRLF);
      rbp_take(c, 1, 1);
      c->chunk_status = CHUNK_AT_SIZE;
      continue;
    }
    if (kiv_body_over_limit(c->chunked->total_chunk_size + c->chunked->chunk_size)) return over_limit(c);
    const int avail = rbp_avail(c);
    const int size = c->chunked->chunk_size;
    if (avail >= size + 2) {
      const char a = rbp_byte(c, size);
      const char b = rbp_byte(c, size + 1);
      const int eol = a == '\n' ? 1 : (a == '\r' && b == '\n' ? 2 : 0);
      if (eol == 0) return refuse(c, NOT_CRLF);
      rbp_take(c, size + eol, size + eol);
      c->chunked->total_chunk_size += size;
      c->chunked->chunk_size = 0;
      c->chunk_status = CHUNK_AT_SIZE;
      continue;
    }
    if (avail == size + 1) {
      const char a = rbp_byte(c, size);
      if (a != '\n' && a != '\r') return refuse(c, NOT_CRLF);
      rbp_take(c, size + 1, size + 1);
      c->chunked->total_chunk_size += size;
      c->chunked->chunk_size = 0;
      if (a == '\r') {
        c->chunk_status = CHUNK_AFTER_CR;
        return 2;  // the LF is still to come
      }
      c->chunk_status = CHUNK_AT_SIZE;
      continue;
    }
    rbp_take(c, avail, avail);
    c->chunked->total_chunk_size += avail;
    c->chunked->chunk_size -= avail;
    return 2;
  }
}

// ---- Content-Length framing ----

int kiv_body_mode(cli_t *c, const kiv_body_in &in) {
  const int64_t L = in.clen;
  if (L < 0)
    return kivc_http_error(c, 413, "[ERR-00062] A Content-Length(%d) exceeds the capacity limit.", static_cast<int>(L));
  if (L == 0) return KIV_BODY_NONE;
  if (in.buffered >= L) return KIV_BODY_WHOLE;
  const bool put_html = in.svrtype == SVRTYPE_HTML && in.method == OV_METHOD_PUT;
  if (static_cast<int64_t>(in.asize) - in.used >= L && in.process_incomplete == 0) return KIV_BODY_DIRECT;
  // The static server keeps a body whole only when it is no upload (those go to the file in
  // pieces): a WebDAV request document, or a body it ignores. A larger one is refused before
  // any memory is reserved on the head's word.
  if (in.svrtype == SVRTYPE_HTML && !put_html && in.posvc_upload == 0 && L > kiv_static_body_max(in.read_buf_size))
    return kivc_http_error(c, 413, "[ERR-00063] A Content-Length(%lld) exceeds the capacity limit.",
                           static_cast<long long>(L));
  const int64_t T = in.used + L;
  if (T > INT_MAX && !((in.svrtype == SVRTYPE_ZSV && (in.zsv_large_body != 0 || in.posvc != 0)) ||
                       in.svrtype == SVRTYPE_RPROXY || put_html))
    return kivc_http_error(c, 413, "[ERR-00063] A Content-Length(%lld) exceeds the capacity limit.",
                           static_cast<long long>(L));
  int64_t S = in.svrtype == SVRTYPE_RPROXY ? HTTP_HDR_NEW_PACKET_ASIZE : in.http_inbuf_size;
  if (in.posvc_upload != 0 || put_html) S = in.read_buf_size;
  if (in.svrtype != SVRTYPE_RPROXY && ((in.tls != 0 && in.svrtype != SVRTYPE_HTML && in.svrtype != SVRTYPE_ZSV) ||
                                       in.svrtype == SVRTYPE_SSI))
    S = 0;
  const bool upload = in.posvc_upload != 0 || in.method == OV_METHOD_PUT;
  const bool upload_target = in.svrtype == SVRTYPE_HTML || (in.svrtype == SVRTYPE_ZSV && in.posvc != 0);
  if (upload && upload_target && S < L) return KIV_BODY_PIECES;
  // A reverse proxy streams the body of any method: a large PUT would otherwise be held whole.
  const bool streams_any_method = in.svrtype == SVRTYPE_RPROXY;
  if (in.local_group != 0 && in.server_chosen != 0 && in.svrtype != SVRTYPE_HTML && in.svrtype != SVRTYPE_SSI &&
      (in.method == OV_METHOD_POST || streams_any_method) && (in.process_incomplete != 0 || (S != 0 && S < L)))
    return in.svrtype == SVRTYPE_RPROXY || in.svrtype == SVRTYPE_ZSV ? KIV_BODY_PIECES : KIV_BODY_FORWARD;
  if (T + OVMSG_HDR_SIZE > INT_MAX)
    return kivc_http_error(c, 413, "[ERR-00062] A Content-Length(%d) exceeds the capacity limit.", static_cast<int>(L));
  return KIV_BODY_DIRECT;
}

int64_t kiv_static_body_max(int read_buf_size) {
  if (read_buf_size <= 0) return OZP2_PIECE_MAX;
  return read_buf_size < 65536 ? 65536 : read_buf_size;
}

int kiv_body_piece_size(int64_t rest, int configured) {
  const int P = configured <= 0 || configured > OZP2_PIECE_MAX ? OZP2_PIECE_MAX : configured;
  return rest < P ? static_cast<int>(rest) : P;
}

// ---- Version-2 pieces ----

void ozp2_piece_header(unsigned char *out, uint32_t len, bool last) {
  out[0] = 0x16;
  out[1] = 0x2e;
  out[2] = 0x02;
  out[3] = last ? 0x85 : 0x05;
  const uint32_t net = htonl(len);
  std::memcpy(out + 4, &net, 4);
  std::memset(out + 8, 0, 4);
}

header_t *ozp2_piece_alloc() {
  const int size = OVMSG_HDR_SIZE + HTTP_HDR_NEW_PACKET_ASIZE;
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(static_cast<size_t>(size), "client request", OVMEM_HEADER));
  if (hp == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s:%d", size, ovlog_basename(__FILE__),
          __LINE__);
    return nullptr;
  }
  ovmsg_init(hp, KIVP_HDR_TYPE, HTTP_BODY_CONT);
  hp->magic = OZP2_MAGIC;
  hp->asize = HTTP_HDR_NEW_PACKET_ASIZE;
  ozp2_piece_header(reinterpret_cast<unsigned char *>(hp + 1), 0, false);
  hp->svci.len = OZP2_PIECE_HDR;
  return hp;
}

void ozp2_piece_finish(header_t *hp, bool last) {
  auto *piece = reinterpret_cast<unsigned char *>(hp + 1);
  ozp2_piece_header(piece, static_cast<uint32_t>(hp->svci.len - OZP2_PIECE_HDR), last);
  hp->msgtype = last ? HTTP_BODY_CONT_LAST : HTTP_BODY_CONT;
}
