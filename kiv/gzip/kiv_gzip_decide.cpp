// The gzip context's life and the decisions whether a reply is compressed.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "core/kiv_core_reply_head.h"
#include "gzip/kiv_gzip.h"
#include "kiv.h"
#include "ovconfig.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovreply_head.h"
#include "ovsvrtype.h"

// --- Context ---

http_gzip_ctx *http_compress_alloc_context() {
  // Both work buffers lie inside the context, 16,384 and 16,480 bytes, so this one allocation
  // takes more than 32 KB for each reply being compressed.
  auto *ctx = static_cast<http_gzip_ctx *>(OVMEM_ALLOC(sizeof(http_gzip_ctx), "compression", OVMEM_HEADER));
  if (ctx == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(sizeof(http_gzip_ctx)),
          OVLOG_POS);
    return nullptr;
  }
  // The zeroes matter to http_compress_free_context: a null head and a null compressed_hp let a
  // context be freed before any piece was processed.
  std::memset(static_cast<void *>(ctx), 0, sizeof *ctx);
  ctx->state = GZIP_ST_HEADER;
  ctx->flags = GZF_FIRST;
  return ctx;
}

void http_compress_free_context(http_gzip_ctx *ctx) {
  if (ctx == nullptr) return;
  // zlib keeps memory of its own behind c_stream, so an open stream must be ended while the
  // context still exists; the flag tells whether there is one.
  if (ctx->flags & GZF_STREAM_OPEN) deflateEnd(&ctx->c_stream);
  free_compress_context_hp(ctx);
  delete ctx->head;
  OVMEM_FREE(ctx);
}

void kiv_gzip_keep_head(cli_s *c) {
  http_gzip_ctx *ctx = kiv_gzip_ctx(c);
  if (ctx == nullptr || (ctx->flags & GZF_HEAD_MADE) == 0) return;
  // Cleared before the hand-over, so one rewritten head is kept once and calls for later pieces
  // return above. Whoever sets the flag must have set head, which is dereferenced unchecked.
  ctx->flags &= ~GZF_HEAD_MADE;
  kiv_reply_head_keep(c, *ctx->head);
}

header_t *get_compress_context_hp(const http_gzip_ctx *ctx) { return ctx != nullptr ? ctx->compressed_hp : nullptr; }
// The packet held before is not freed here. A caller that takes the result over reads it first and
// then sets null; otherwise the context frees it a second time.
void set_compress_context_hp(http_gzip_ctx *ctx, header_t *hp) {
  if (ctx != nullptr) ctx->compressed_hp = hp;
}
void set_compress_context_flag(http_gzip_ctx *ctx, int bits) {
  if (ctx != nullptr) ctx->flags |= bits;
}
int get_compress_context_state(const http_gzip_ctx *ctx) { return ctx != nullptr ? ctx->compress_state : -1; }
// As a bit pattern -1 has each flag set, so a caller must tell the null context apart before
// testing single bits.
int get_compress_context_flag(const http_gzip_ctx *ctx) { return ctx != nullptr ? ctx->flags : -1; }
void free_compress_context_hp(http_gzip_ctx *ctx) {
  if (ctx == nullptr || ctx->compressed_hp == nullptr) return;
  OVMEM_FREE(ctx->compressed_hp);
  ctx->compressed_hp = nullptr;
}
void get_compress_inout(cli_s *c, const http_gzip_ctx *ctx) {
  if (c == nullptr || ctx == nullptr) return;
  // The counts are for the access log alone: a record that could not be made is logged there.
  kivc_set_compress_bytes(c, ctx->input_bytes, ctx->output_bytes);
}

kiv_gzip_s *kiv_gzip_of(cli_s *c) {
  if (c->gzip != nullptr) return c->gzip;
  void *p = kiv_cli_record_alloc(sizeof(kiv_gzip_s), "compression");
  if (p == nullptr) return nullptr;
  // The braces zero the record, so kiv_compress_reset_cli_state can release it at any stage of
  // filling.
  c->gzip = new (p) kiv_gzip_s{};
  return c->gzip;
}

bool kiv_compress_open(cli_s *c) {
  kiv_gzip_s *g = kiv_gzip_of(c);
  if (g == nullptr) return false;
  // A context left from an earlier reply goes first. g->ctx is overwritten right after, with null
  // on failure, so it never keeps the freed pointer; the client's state changes only once the new
  // context stands.
  http_compress_free_context(g->ctx);
  g->ctx = http_compress_alloc_context();
  if (g->ctx == nullptr) return false;
  g->ctx->clip = c;
  c->compress = COMPRESS_YES;
  return true;
}

header_t *kiv_compress_join_waiting(header_t *first, header_t *next) {
  if (first == nullptr) return next;
  // Both pieces go, joined or not.
  const ov_msg first_piece(first), next_piece(next);
  const int a = first->svci.len, b = next->svci.len;
  auto *joined = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + static_cast<size_t>(a + b), "compression", OVMEM_HEADER));
  if (joined == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", OVMSG_HDR_SIZE + a + b, OVLOG_POS);
  } else {
    // The whole header of next is copied, its length included, so the length must be set after
    // this. With 100 waiting bytes and 50 new ones, the new bytes start at offset 100 and the
    // length becomes 150.
    std::memcpy(joined, next, OVMSG_HDR_SIZE);
    std::memcpy(joined + 1, first + 1, static_cast<size_t>(a));
    std::memcpy(reinterpret_cast<char *>(joined + 1) + a, next + 1, static_cast<size_t>(b));
    joined->svci.len = joined->asize = a + b;
    // These bits came along with next's header, but the joined packet is a fresh allocation of its
    // own.
    joined->svci.flags &= ~(HP_FLAG_CACHED | HP_FLAG_SHARED);
  }
  return joined;
}

void kiv_compress_reset_cli_state(cli_s *c) {
  c->compress = COMPRESS_UNDECIDED;
  kiv_gzip_s *g = c->gzip;
  if (g == nullptr) return;
  // Unhooked before anything is freed, so the client never points at a half-released record; a
  // second call finds null and only sets the state.
  c->gzip = nullptr;
  http_compress_free_context(g->ctx);
  for (header_t *hp : {g->saved_req, g->saved_res, g->waiting})
    if (hp != nullptr) free_cache_hp(hp);
  OVMEM_FREE(g);
}

// --- Decisions ---

bool compress_type_matches(const svr_compression_config *list, int count, const char *content_type) {
  if (content_type == nullptr || content_type[0] == '\0') return false;
  for (int i = 0; i < count && i < 32; ++i) {
    const char *mime = list[i].mimetype;
    // A case-sensitive search anywhere in the type: an entry "text/" takes "text/css". Empty
    // entries are skipped because strstr finds an empty string in every text.
    if (mime[0] != '\0' && std::strstr(content_type, mime) != nullptr) return true;
  }
  return false;
}

namespace {

kiv_thread_info_t *thread_record() {
  if (_shmc.sysinfo == nullptr || _shmc.sysinfo->kiv_thread_count <= 0 || _shmc.kiv_thread == nullptr) return nullptr;
  return &_shmc.kiv_thread[0];
}

}  // namespace

bool htmls_compress_wanted(const cli_s *c, int64_t file_size, const char *content_type) {
  const kiv_thread_info_t *kt = thread_record();
  if (c->compress != COMPRESS_OFFERED || kt == nullptr || kt->compression_entries <= 0) return false;
  // HTTP/1.0 has no chunked framing to carry a streamed gzip body.
  if (c->protono <= 0x10000 || c->http_status != 200 || c->range_flag != 0) return false;
  // With a minimum of 1000, a file of 999 bytes stays plain and one of 1000 goes on to the type
  // test. A size below 1 skips the minimum altogether.
  if (file_size >= 1 && file_size < kt->htmls_compression_minsize) return false;
  return compress_type_matches(kt->htmls_compression, kt->compression_entries, content_type);
}

int htmls_compress_decide(cli_s *c, int64_t file_size, const char *content_type) {
  // The result 1 does not say whether the file is compressed; c->compress does, being COMPRESS_NO
  // here and COMPRESS_YES after kiv_compress_open.
  if (!htmls_compress_wanted(c, file_size, content_type)) {
    c->compress = COMPRESS_NO;
    return 1;
  }
  if (!kiv_compress_open(c)) {
    c->compress = COMPRESS_NO;
    return -1;
  }
  return 1;
}

void htmls_compress_turn_off() {
  // htmls_compress_wanted refuses when the count is 0, so later files go out plain; contexts
  // already open are not touched.
  if (kiv_thread_info_t *kt = thread_record(); kt != nullptr) kt->compression_entries = 0;
}

int kiv_find_ct_cl_from_response(const header_t *hp, char *ct, int ct_size, char *cl, int cl_size) {
  if (ct_size > 0) ct[0] = '\0';
  if (cl_size > 0) cl[0] = '\0';
  if (hp == nullptr || hp->svci.len <= 0) return -1;
  const char *p = reinterpret_cast<const char *>(hp + 1);
  bool coded = false;
  gzip_each_header_line(p, p + hp->svci.len, false,
                        [&](std::string_view name, std::string_view value, const char *, const char *) {
                          // A transfer coding that does not begin "chunked" rules the reply out
                          // just as gzip content does. The scan stops at once, and the result is
                          // -1 even if a type or length was already copied.
                          if ((gzip_name_is(name, "Content-Encoding") && gzip_begins(value, "gzip")) ||
                              (gzip_name_is(name, "Transfer-Encoding") &&
                               (gzip_begins(value, "gzip") || !gzip_begins(value, "chunked")))) {
                            coded = true;
                            return false;
                          }
                          char *buf = gzip_name_is(name, "Content-Type") ? ct : gzip_name_is(name, "Content-Length") ? cl : nullptr;
                          const int size = buf == ct ? ct_size : cl_size;
                          if (buf != nullptr && size > 0) {
                            // Parameters are cut off: "text/html; charset=utf-8" gives
                            // "text/html". Without a separator find_first_of returns the largest
                            // size_t, and min then takes the whole value.
                            const size_t n = std::min(value.find_first_of(" \t;"), value.size());
                            const bool fits = n < static_cast<size_t>(size);
                            if (fits) std::memcpy(buf, value.data(), n);
                            // A value that does not fit with its NUL is left empty, not shortened:
                            // a clipped length would read as a different, smaller number. When a
                            // header is repeated, its last line wins.
                            buf[fits ? n : 0] = '\0';
                          }
                          return true;
                        });
  if (coded) return -1;
  return 0;
}

bool compress_reply_wanted(const header_t *reply, int protono, const svr_compression_config *list, int count,
                           int min_size, bool length_prefix) {
  // HTTP/1.0 has no chunked framing to carry a streamed gzip body.
  if (reply == nullptr || protono <= 0x10000 || count <= 0) return false;
  char ct[256], cl[256];
  if (kiv_find_ct_cl_from_response(reply, ct, sizeof ct, cl, sizeof cl) < 0 || ct[0] == '\0') return false;
  if (!compress_type_matches(list, count, ct)) return false;
  // Without a length, or with a minimum that no positive length can fall below, the matching type
  // alone decides.
  if (min_size <= 1 || cl[0] == '\0') return true;
  const size_t digits = std::strspn(cl, "0123456789");
  // For "12x", a false length_prefix ignores the length and compresses, while a true one goes on
  // and compares 12 with the minimum.
  if (digits == 0 || (!length_prefix && cl[digits] != '\0')) return true;
  const long long len = std::strtoll(cl, nullptr, 10);
  // With a minimum of 1000, "999" keeps the reply plain, while "1000" and "0" let it be
  // compressed. A number too large for strtoll becomes the largest long long and so passes.
  return !(len > 0 && len < min_size);
}

int kiv_compress_necessary(const header_t *reply, const header_t *request, int protono, int svri) {
  // The index is checked against the node's server count before it reaches the server table. The
  // request is only required to exist; nothing in it affects the decision.
  if (request == nullptr || _shmc.node == nullptr || svri < 0 || svri >= _shmc.node->svr_count) return -1;
  const svr_info_t &v = _shmc.svr[svri];
  if (v.svrtype != SVRTYPE_ZSV) return -1;
  return compress_reply_wanted(reply, protono, v.compression, v.compression_entries, v.compression_minsize, false) ? 0
                                                                                                                  : -1;
}
