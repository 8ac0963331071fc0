// HTTP/2 requests: HEADERS and CONTINUATION through the HPACK decoder with the malformed-request
// checks, DATA with the receive windows, and the hand-over of a complete stream to the client
// record as the same request packet an HTTP/1 request becomes.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "core/kiv_core_access.h"
#include "kiv.h"
#include "kiv_h2.h"
#include "kiv_http1.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovreply.h"
#include "ovsvrtype.h"
#include "h2/kiv_h2_hooks.h"

namespace {

using std::string_view;

uint32_t get32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The room a stream's list of regular fields starts with (a few short fields, as most clients
// send); a longer list grows from there. The list goes once the request is handed over.
constexpr size_t kFieldsRoom = 256;
// The rooms of handed-over streams' lists wait here for the next streams' lists (as many as one
// connection may have streams open, each of at most kFieldsSpareMax bytes): a client keeping
// many streams open decodes them all before the first is handed over.
constexpr size_t kFieldsSpareMax = 4096;
std::string spare_lists[H2_STREAM_LIMIT];
int spare_list_count = 0;

// A room moves from string to string (a move, not a swap: the string it leaves is empty and
// its own short buffer needs no copy).
void take_list(std::string *list) {
  if (list->capacity() < kFieldsRoom && spare_list_count > 0) *list = std::move(spare_lists[--spare_list_count]);
}

// The (emptied) list's room is kept for another stream, or let go.
void give_list(std::string *list) {
  if (list->capacity() >= kFieldsRoom && list->capacity() <= kFieldsSpareMax && spare_list_count < H2_STREAM_LIMIT)
    spare_lists[spare_list_count++] = std::move(*list);
  list->clear();
  list->shrink_to_fit();
}

// An engine whose registration announced bodies in version-2 pieces.
constexpr int kSvrBodyPieces = 0x1000000;

bool engine_takes_pieces(const cli_t *c) {
  const bool ok = c->svrtype == SVRTYPE_ZSV && svr != nullptr && c->svri >= 0 && node() != nullptr &&
                  c->svri < node()->svr_count;
  return ok && (svr[c->svri].flags & kSvrBodyPieces) != 0;
}

// A completed request pays back some of the connection's overhead (see H2_OVERHEAD_START).
void credit(http_v2_connection *h2c) { h2_overhead_credit(h2c, H2_OVERHEAD_REQUEST_CREDIT); }

int64_t body_limit() {
  const node_info_t *n = node();
  if (n != nullptr && n->limit_reqbody_high >= 0) {
    const int64_t l = (static_cast<int64_t>(n->limit_reqbody_high) << 32) | static_cast<uint32_t>(n->limit_reqbody_low);
    if (l > 0) return l;
  }
  return H2_BODY_MAX;
}

int reset_stream(http_v2_connection *h2c, uint32_t sid, uint32_t code) {
  h2c->current.sid = sid;
  return http_v2_send_frame_rst_stream(h2c, code) < 0 ? -1 : 4;
}

// We reset stream s, whose body may be going on in pieces (a malformed body, one past a limit):
// whatever serves it learns that its client left, as from the client's own reset. A stream
// slot's record ends at once (its close tells its engine or ends its upstream exchange); on the
// connection record a reverse proxy's upstream exchange ends with the reset itself, and an
// engine, which waits for the rest of the body, is told after the read pass
// (h2_end_engine_stream). 4, or -1.
int reset_piped(http_v2_connection *h2c, stream_s *s, uint32_t code) {
  cli_t *rec = s->piped != 0 ? h2_record_of(h2c, s->sid) : nullptr;
  const uint32_t sid = s->sid;
  const int r = reset_stream(h2c, sid, code);
  if (r < 0 || rec == nullptr) return r;
  if (h2_is_slot(rec)) connectionCloseWithCaller(rec, 1);
  else if (rec->svrtype == SVRTYPE_ZSV && h2c->served.headers_send == 0) h2c->engine_gone_sid = sid;
  return r;
}

// Fields that only mean something on one HTTP/1 hop: a request carrying one is malformed.
bool connection_specific(string_view name, string_view value) {
  if (name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
      name == "upgrade")
    return true;
  return name == "te" && value != "trailers";
}

// The bytes a field may not hold, one table look-up per byte: in a value NUL, CR and LF (and
// the other control bytes but tab, and DEL, are noted: the header line rules refuse them when the
// request is handed over); in a name (past a pseudo-field's colon) anything but a token character
// in lower case. Every field of every request passes here.
enum : uint8_t { kValueControl = 1, kValueBad = 2 };
struct field_bytes {
  uint8_t value[256] = {};
  bool bad_name[256] = {};
  constexpr field_bytes() {
    for (int ch = 0; ch < 0x20; ++ch) value[ch] = ch == '\t' ? 0 : kValueControl;
    value[0x7f] = kValueControl;
    value[0] = value[static_cast<unsigned char>('\r')] = value[static_cast<unsigned char>('\n')] = kValueBad | kValueControl;
    for (int ch = 0; ch < 256; ++ch) bad_name[ch] = !kiv_token_chars.in[ch] || (ch >= 'A' && ch <= 'Z');
  }
};
constexpr field_bytes kFieldBytes;

// kValueBad when v holds a byte no value may hold, else kValueControl when it holds another
// control byte, else 0.
uint8_t value_bytes(string_view v) {
  uint8_t seen = 0;
  for (const char ch : v) {
    seen |= kFieldBytes.value[static_cast<unsigned char>(ch)];
    if ((seen & kValueBad) != 0) return kValueBad;
  }
  return seen;
}

// A field's name (lower case, no space, control byte or colon past a pseudo-field's first) and
// value (no NUL, CR or LF), as every header block must carry them. *control is set when the
// value holds another control byte.
bool field_well_formed(string_view n, string_view v, bool *control) {
  const uint8_t seen = value_bytes(v);
  if (n.empty() || seen == kValueBad) return false;
  if (seen != 0) *control = true;
  for (size_t i = n[0] == ':' ? 1 : 0; i < n.size(); ++i)
    if (kFieldBytes.bad_name[static_cast<unsigned char>(n[i])]) return false;
  return true;
}

// Host names compare without regard to case.
bool same_authority(string_view a, string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int64_t digits_value(string_view v) {
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return -1;
    n = n * 10 + (ch - '0');
  }
  return n;
}

int pseudo_field(stream_s *s, string_view name, string_view value) {
  const bool connect = s->method[0] == 'C' && std::strcmp(s->method, "CONNECT") == 0;
  auto copy15 = [](char *to, string_view v) {
    if (v.empty() || v.size() > 15) return false;
    std::memcpy(to, v.data(), v.size());
    to[v.size()] = '\0';
    return true;
  };
  if (name == ":method") {
    if (s->method[0] != '\0' || !copy15(s->method, value)) return 4;
  } else if (name == ":scheme") {
    if (s->scheme[0] != '\0' || connect) return 4;
    if (value == "http" || value == "https") std::strcpy(s->scheme, "HTTP/2.0");
    else if (!copy15(s->scheme, value)) return 4;
  } else if (name == ":path") {
    if (!s->path.empty() || connect) return 4;
    // Only a path (or "*"): an absolute URI here would name a host other than :authority, and
    // a proxying server would trust it.
    if (value.empty() || (value[0] != '/' && value != "*")) return 4;
    // A space or control byte would split or forge the request line built from it.
    for (unsigned char ch : value)
      if (ch <= ' ' || ch == 0x7f) return 4;
    s->path.assign(value);
  } else if (name == ":authority") {
    if (!s->authority.empty()) return 4;
    s->authority.assign(value);
  } else {
    return 4;
  }
  if (!connect && (s->state & H2_SS_REQLINE) == 0 && s->method[0] != '\0' && s->scheme[0] != '\0' && !s->path.empty())
    s->state |= H2_SS_REQLINE;
  return 1;
}

// h2_request_field; formed: the field is known to be well formed (the same bytes passed the
// checks before, in the same place of the same block).
int request_field(stream_s *s, const char *name, size_t nlen, const char *value, size_t vlen, bool formed);
// The end of a header block: refused streams are reset now that the decoder is in step.
int headers_ended(http_v2_connection *h2c, stream_s *s);
// The WINDOW_UPDATE frames of h2_refill_windows.
int refill_windows(http_v2_connection *h2c);
// The end of a trailer section's block.
int trailers_ended(http_v2_connection *h2c, stream_s *s);
int body_too_large(http_v2_connection *h2c, stream_s *s);

// One decoded field of the stream's header block. Every field is decoded, also for a refused
// stream, so the decoder's table stays the client's; only the field is dropped.
// A head over the limits (a field too large, too many fields, a list too long): the stream takes
// no more fields, and is answered 431 or reset when its block ends (headers_ended).
void head_too_large(stream_s *s) {
  s->state |= H2_SS_HEAD_TOO_LARGE;
  s->refused = H2_ENHANCE_YOUR_CALM;
}

void take_field(http_v2_connection *h2c, stream_s *s, const char *name, size_t nlen, const char *value, size_t vlen,
                int size_limit, int count_limit, bool formed = false) {
  if (s->refused != 0) return;
  s->http_req_fields++;
  // The size a header list is measured in: an entry of the decoder's table may be sent again and
  // again for one byte each, so the compressed size alone bounds nothing.
  s->list_bytes += static_cast<int64_t>(nlen + vlen) + 32;
  if (s->list_bytes > h2c->settings_server.max_header_list_size) head_too_large(s);
  else if (size_limit > 0 && nlen + vlen + 1 > static_cast<size_t>(size_limit)) head_too_large(s);
  else if (count_limit != 0 && s->http_req_fields > count_limit) head_too_large(s);
  else if (((s->state & H2_SS_TRAILERS) != 0 ? h2_trailer_field(s, name, nlen, value, vlen)
                                             : request_field(s, name, nlen, value, vlen, formed)) == 4)
    s->refused = H2_PROTOCOL_ERROR;
}

// The decoded fields of a block as the request memo keeps them: per field its name's and value's
// lengths, then both, each followed by a NUL.
void memo_field(std::string *out, const nghttp2_nv &nv) {
  const uint32_t lens[2] = {static_cast<uint32_t>(nv.namelen), static_cast<uint32_t>(nv.valuelen)};
  out->append(reinterpret_cast<const char *>(lens), sizeof lens);
  out->append(reinterpret_cast<const char *>(nv.name), nv.namelen).push_back('\0');
  out->append(reinterpret_cast<const char *>(nv.value), nv.valuelen).push_back('\0');
}

// Bytes of a header block through the decoder (final: the block's last). fields, when not null,
// gets the decoded fields in the memo's form.
int inflate_bytes(http_v2_connection *h2c, stream_s *s, const unsigned char *in, size_t inlen, bool final,
                  std::string *fields) {
  const int size_limit = node() != nullptr ? node()->limit_reqfieldsize : 0;
  const int count_limit = node() != nullptr ? node()->limit_reqfields : 0;
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    const ssize_t rv = nghttp2_hd_inflate_hd2(h2c->inflater, &nv, &flags, in, inlen, final ? 1 : 0);
    if (rv < 0)
      return h2_conn_error(h2c, 500, H2_COMPRESSION_ERROR, 0, "[ERR-05218] Failed to inflate header block(%d).",
                           static_cast<int>(rv));
    in += rv;
    inlen -= static_cast<size_t>(rv);
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) && h2c->skim.placeholder) {
      // The field standing for one dropped as too large for the decoder.
      h2c->skim.placeholder = false;
      if (s->refused == 0) head_too_large(s);
    } else if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      if (fields != nullptr) memo_field(fields, nv);
      take_field(h2c, s, reinterpret_cast<const char *>(nv.name), nv.namelen, reinterpret_cast<const char *>(nv.value),
                 nv.valuelen, size_limit, count_limit);
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(h2c->inflater);
      break;
    }
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && inlen == 0) break;
  }
  return 2;
}

// The representation standing for a dropped one: a literal with incremental indexing whose entry
// is larger than the decoder's table (which empties the table, as the dropped entry would have),
// or a literal without indexing of an empty value (no effect on the table).
void placeholder_bytes(const http_v2_connection *h2c, bool incremental, std::string *out) {
  out->clear();
  if (!incremental) {
    out->append("\x00\x01x\x00", 4);
    return;
  }
  size_t n = nghttp2_hd_inflate_get_max_dynamic_table_size(h2c->inflater);
  out->append("\x40\x01x", 3);
  const size_t value = n;
  if (n < 127) {
    out->push_back(static_cast<char>(n));
  } else {
    out->push_back(static_cast<char>(127));
    for (n -= 127; n >= 128; n >>= 7) out->push_back(static_cast<char>((n & 0x7f) | 0x80));
    out->push_back(static_cast<char>(n));
  }
  out->append(value, 'x');
}

// A fragment of a block that spans frames, walked a representation at a time (see h2_hpack_skim):
// whole representations go to the decoder, oversized ones are dropped and stood for.
int skim_fragment(http_v2_connection *h2c, stream_s *s, const unsigned char *in, size_t inlen, bool final) {
  h2_hpack_skim &k = h2c->skim;
  thread_local std::string joined, stand_in;
  const unsigned char *d = in;
  size_t n = inlen;
  if (!k.carry.empty()) {
    joined.assign(k.carry);
    joined.append(reinterpret_cast<const char *>(in), inlen);
    k.carry.clear();
    d = reinterpret_cast<const unsigned char *>(joined.data());
    n = joined.size();
  }
  const auto broken = [h2c] {
    h2c->skim = h2_hpack_skim{};
    return h2_conn_error(h2c, 500, H2_COMPRESSION_ERROR, 0, "[ERR-05218] Failed to inflate header block(%d).", -1);
  };
  size_t pos = 0, run = 0;
  // The whole representations from run to pos go to the decoder together.
  const auto flush = [&] {
    const int r = pos > run ? inflate_bytes(h2c, s, d + run, pos - run, false, nullptr) : 2;
    run = pos;
    return r;
  };
  for (;;) {
    if (k.dropping) {
      const size_t take = std::min(k.skip, n - pos);
      pos += take;
      run = pos;
      k.skip -= take;
      if (k.skip > 0) break;
      if (k.strings_after > 0) {
        // The value after a dropped name goes with it, whatever its length.
        size_t len = 0, used = 0;
        const int h = h2_hpack_string_head(d + pos, n - pos, &len, &used);
        if (h < 0) return broken();
        if (h == 0) break;
        pos += used;
        run = pos;
        k.skip = len;
        k.strings_after--;
        continue;
      }
      k.dropping = false;
      placeholder_bytes(h2c, k.incremental, &stand_in);
      k.placeholder = true;
      const int r = inflate_bytes(h2c, s, reinterpret_cast<const unsigned char *>(stand_in.data()), stand_in.size(), false, nullptr);
      if (r != 2) return r;
      continue;
    }
    if (pos == n) break;
    h2_hpack_rep rep;
    const h2_hpack_scan sc = h2_hpack_next(d + pos, n - pos, H2_HPACK_STRING_MAX, &rep);
    if (sc == h2_hpack_scan::whole) {
      pos += rep.len;
      continue;
    }
    if (sc == h2_hpack_scan::partial) break;
    if (sc == h2_hpack_scan::malformed) return broken();
    const int r = flush();
    if (r != 2) return r;
    pos += rep.string_at;
    run = pos;
    k.dropping = true;
    k.skip = rep.string_len;
    k.strings_after = rep.name ? 1 : 0;
    k.incremental = rep.incremental;
  }
  const int r = flush();
  if (r != 2) return r;
  if (pos < n) k.carry.assign(reinterpret_cast<const char *>(d + pos), n - pos);
  if (!final) return 2;
  // A block that ends inside a representation is broken.
  const bool open_rep = !k.carry.empty() || k.dropping;
  k = h2_hpack_skim{};
  if (open_rep) return broken();
  static const unsigned char kNone[1] = {0};
  return inflate_bytes(h2c, s, kNone, 0, true, nullptr);
}

// A fragment of the stream's header block through the decoder (final: the block's last). fields,
// when not null, gets the decoded fields in the memo's form; without it the block is one the
// request memo does not follow, and the memo no longer stands for the decoder's table.
int decode_header_block_fragment(http_v2_connection *h2c, stream_s *s, const unsigned char *in, size_t inlen,
                                 bool final, std::string *fields = nullptr) {
  if (fields == nullptr) h2c->request_memo.state = h2_block_memo::none;
  if (h2c->inflater == nullptr) {
    const int rv = nghttp2_hd_inflate_new(&h2c->inflater);
    if (rv != 0)
      return h2_conn_error(h2c, 500, H2_INTERNAL_ERROR, -1, "[ERR-05244] Failed to process nghttp2_hd_inflate_new(). (result=%d)", rv);
  }
  if (h2c->skim.active) return skim_fragment(h2c, s, in, inlen, final);
  return inflate_bytes(h2c, s, in, inlen, final, fields);
}

// A stream as init_stream makes it, before any field: the start the request outcome was made from.
bool fresh_stream(const stream_s *s) {
  return s->state == 0 && s->refused == 0 && s->http_req_fields == 0 && s->control_seen == 0 && s->clength == -1 &&
         s->list_bytes == 0 && s->method[0] == '\0' && s->scheme[0] == '\0' && s->path.empty() &&
         s->authority.empty() && s->fields.empty() && s->cookie.empty();
}

// The stream s has taken every field of the block the request memo now holds, from its start:
// what it holds then is the outcome of that block for any stream after it, under the same limits.
// A stream that was refused leaves no outcome (its later ones take the fields one by one).
void keep_outcome(http_v2_connection *h2c, const stream_s *s) {
  h2_block_outcome &o = h2c->request_outcome;
  o.usable = s->refused == 0 && (s->state & H2_SS_TRAILERS) == 0;
  if (!o.usable) return;
  o.size_limit = node() != nullptr ? node()->limit_reqfieldsize : 0;
  o.count_limit = node() != nullptr ? node()->limit_reqfields : 0;
  o.list_limit = h2c->settings_server.max_header_list_size;
  o.state = s->state;
  o.http_req_fields = s->http_req_fields;
  o.control_seen = s->control_seen;
  o.clength = s->clength;
  o.list_bytes = s->list_bytes;
  std::memcpy(o.method, s->method, sizeof o.method);
  std::memcpy(o.scheme, s->scheme, sizeof o.scheme);
  o.path = s->path;
  o.authority = s->authority;
  o.fields = s->fields;
  o.cookie = s->cookie;
}

void take_outcome(const h2_block_outcome &o, stream_s *s) {
  s->state = o.state;
  s->http_req_fields = o.http_req_fields;
  s->control_seen = o.control_seen;
  s->clength = o.clength;
  s->list_bytes = o.list_bytes;
  std::memcpy(s->method, o.method, sizeof s->method);
  std::memcpy(s->scheme, o.scheme, sizeof s->scheme);
  s->path.assign(o.path);
  s->authority.assign(o.authority);
  s->cookie.assign(o.cookie);
  if (!o.fields.empty()) {
    // The room the first field takes (a spare list's): lists of that room are kept for the next
    // streams once handed over.
    take_list(&s->fields);
    s->fields.reserve(std::max(kFieldsRoom, o.fields.size()));
    s->fields.assign(o.fields);
  }
}

// A whole header block in one HEADERS frame of a new stream: the fields the request memo holds
// when the block is the one it holds (see h2_block_memo), else through the decoder, the memo
// following it (a block seen once is decoded again once, with the table compared around it).
int decode_whole_block(http_v2_connection *h2c, stream_s *s, const unsigned char *in, size_t inlen) {
  h2_block_memo &m = h2c->request_memo;
  const std::string_view block(reinterpret_cast<const char *>(in), inlen);
  const bool same = m.state != h2_block_memo::none && m.key == block;
  if (same && m.state == h2_block_memo::repeatable) {
    const int size_limit = node() != nullptr ? node()->limit_reqfieldsize : 0;
    const int count_limit = node() != nullptr ? node()->limit_reqfields : 0;
    const h2_block_outcome &o = h2c->request_outcome;
    if (o.usable && o.size_limit == size_limit && o.count_limit == count_limit &&
        o.list_limit == h2c->settings_server.max_header_list_size && fresh_stream(s)) {
      take_outcome(o, s);
      return 2;
    }
    // A block whose stream took every field took each one well formed (and noted the control
    // bytes of its values then).
    const bool formed = (m.status & 1) != 0;
    if (formed && (m.status & 2) != 0) s->control_seen = 1;
    const char *p = m.value.data();
    const char *const end = p + m.value.size();
    while (end - p >= 8) {
      uint32_t lens[2];
      std::memcpy(lens, p, sizeof lens);
      const char *name = p + sizeof lens;
      const char *value = name + lens[0] + 1;
      p = value + lens[1] + 1;
      take_field(h2c, s, name, lens[0], value, lens[1], size_limit, count_limit, formed);
    }
    return 2;
  }
  if (inlen > H2_MEMO_MAX) return decode_header_block_fragment(h2c, s, in, inlen, true);
  const bool prove = same && m.state == h2_block_memo::once && h2c->inflater != nullptr;
  thread_local std::string before, after, fields;
  fields.clear();
  if (prove) h2_inflate_table(h2c->inflater, &before);
  const int r = decode_header_block_fragment(h2c, s, in, inlen, true, &fields);
  if (r != 2) {
    m.state = h2_block_memo::none;
    return r;
  }
  if (!same) {
    m.key.assign(block);
    m.state = h2_block_memo::once;
  } else if (prove) {
    h2_inflate_table(h2c->inflater, &after);
    if (before == after) {
      m.value.swap(fields);
      m.status = (s->refused == 0 ? 1 : 0) | (s->control_seen != 0 ? 2 : 0);
      m.state = h2_block_memo::repeatable;
      keep_outcome(h2c, s);
    } else {
      m.state = h2_block_memo::changing;
    }
  }
  return 2;
}

// The payload of a padded frame, or -2 for a pad that does not fit.
int strip_padding(http_v2_connection *h2c, const unsigned char **p, uint32_t *len) {
  if ((h2c->current.flag & H2_FLAG_PADDED) == 0) return 1;
  const int pad = *len > 0 ? (*p)[0] : -1;
  if (*len == 0 || check_padding(static_cast<int>(*len) - 1, pad) < 0)
    return h2_conn_error(h2c, 400, H2_PROTOCOL_ERROR, -2, "[ERR-05214] Padding length of frame(type=%d) is not correct.",
                         h2c->current.type);
  *p += 1;
  *len -= 1 + static_cast<uint32_t>(pad);
  return 1;
}

// A stream's whole request goes on once its head has passed the checks.
const kiv_head_protocol kH2Head = {};
// Early, at the end of the header block of a stream whose body follows: only a reverse proxy and
// an engine that takes bodies in pieces get the request at once; any other server gets it whole,
// and it is judged (and counted) then.
const kiv_head_protocol kH2EarlyHead = {
    .take_now = [](const cli_t *c) { return c->svrtype == SVRTYPE_RPROXY || engine_takes_pieces(c); },
};

// What became of a stream handed to the client record.
enum class handed {
  ready,    // the request is in the client record, to be dispatched
  held,     // early and not for a target that takes it before its body: the caller takes the record back
  refused,  // an HTTP error, answered on the stream (status and text set)
  failed,   // no memory: the connection ends
};

// The read path's result for a stream handed over.
int read_result(handed h) {
  switch (h) {
    case handed::ready:
      return 2;
    case handed::held:
      return 1;
    case handed::refused:
      return -2;
    case handed::failed:
      break;
  }
  return -1;
}

// A stream's request packet has the room its head takes once laid out (the request record, the
// request line, the URI parts and the fields, each kept once or twice), not the 16 KiB an HTTP/1
// read sets aside for bytes it has not seen yet: the packet stays with its stream until the reply
// ends (the access log reads it then), and 4,000 streams stalled on closed windows held 64 MiB in
// standard packets. Nearly every head fits this room; a larger one takes the standard packet,
// and any packet grows when a later step appends past its room.
constexpr int kStreamPacketRoom = 4096 - OVMSG_HDR_SIZE;

bool fits_stream_packet(const stream_s *s) {
  const size_t line = std::strlen(s->method) + s->path.size() + std::strlen(s->scheme) + 2;
  const size_t need = sizeof(http_hdr) + 3 * line + 2 * (s->fields.size() + s->cookie.size() + s->authority.size()) + 512;
  return need <= static_cast<size_t>(kStreamPacketRoom);
}

// The request packet of a stream's head: room for the head once laid out, the record reset to
// the connection's own address, the stream named as the one being served.
handed take_packet(cli_t *c, const stream_s *s) {
  // A head too large for a stream's packet takes one from the loop's spares, as an HTTP/1
  // request does.
  const bool fitted = fits_stream_packet(s);
  const int size = OVMSG_HDR_SIZE + (fitted ? kStreamPacketRoom : HTTP_HDR_NEW_PACKET_ASIZE);
  header_t *hp = fitted ? static_cast<header_t *>(OVMEM_ALLOC(static_cast<size_t>(size), "client request", OVMEM_HEADER))
                        : kivp_packet_alloc();
  if (hp == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", size, OVLOG_POS);
    kivc_http_error(c, 500, "[ERR-00006] Malloc failed. {size=%d}", size);
    return handed::failed;
  }
  kivp_packet_free(c->rhp);
  c->rhp = hp;
  // The reset first: the packet takes the connection's own address, not the previous stream's
  // forwarded client.
  kiv_reset_request_fields(c);
  fillin_header_for_http(c, hp);
  if (fitted) hp->asize = kStreamPacketRoom;
  c->flags &= CLI_HOLD_WRITE;
  c->req_body_stime = 0;  // runs only while a piped body comes
  c->protono = HTTP_PROTO_20;
  h2_out_s &o = h2_out(c);
  o.served.sid = s->sid;
  o.served.stream_pending = 1;
  o.served.headers_send = 0;
  c->status = ST_RUNNING;
  if (_shms.kiv != nullptr) _shms.kiv[my_kivi].requests++;
  if (cli_stat_base != nullptr) cli_stat_base[c->no].requests++;

  return handed::ready;
}

// The request line from the pseudo-fields, with the refusals HTTP/1 gives the same line: an
// unknown method, a head or body over its limit (marked while the stream was read), a path the
// door's rules refuse, a URI longer than the bounds.
handed request_line(cli_t *c, const stream_s *s) {
  const string_view method(s->method), scheme(s->scheme);
  const size_t line_size = method.size() + s->path.size() + scheme.size() + 2;
  const int rql = put_kivp_words(c, {method, s->path, scheme});
  if (rql < 0) return handed::failed;
  request_of(c->rhp)->rqline = request_of(c->rhp)->orig_rqline = rql;
  const int mbit = get_method_no(s->method);
  c->method = mbit;
  request_of(c->rhp)->method = mbit;
  request_of(c->rhp)->protono = HTTP_PROTO_20;
  if (mbit == 0) {
    kivc_http_error(c, 501, "[ERR-00105] The method is not implemented. {Method:%s}", s->method);
    return handed::refused;
  }
  if ((s->state & H2_SS_HEAD_TOO_LARGE) != 0) {
    kivc_http_error(c, 431, "[ERR-00052] The size of a request header field exceeds the server limit.");
    return handed::refused;
  }
  if ((s->state & H2_SS_TOO_LARGE) != 0) {
    // The texts HTTP/1 gives the same refusals: a length announced beyond the limit, or a body
    // without one that passed it.
    const long long limit = static_cast<long long>(kiv_limit_request_body());
    if (s->clength > limit)
      kivc_http_error(c, 413, "[ERR-00113] The Content-Length(%lld) exceeds the LimitReqeustBody(%lld).",
                      static_cast<long long>(s->clength), limit);
    else
      kivc_http_error(c, 413, "[ERR-00080] The size of a chunked request is too large. {total=%lld, current=%d, max=%lld}",
                      static_cast<long long>(s->read_byte), 0, limit);
    return handed::refused;
  }
  if (kiv_set_uri_slots(c, s->path.c_str()) < 0 || kiv_check_uri_path(c) < 0) return handed::refused;
  // The path slot is cut from :path, and its canonical form only ever shortens it: only a :path
  // longer than the bound can leave a path slot past it, and only then is the slot measured.
  const auto path_too_long = [c] {
    const char *path = kivp_str_at(c->rhp, request_of(c->rhp)->uri[KIVP_URI_PATH]);
    return path == nullptr || std::strlen(path) > KIV_PATH_MAX;
  };
  const int limit = node() != nullptr ? node()->limit_reqline : 0;
  if ((s->path.size() > KIV_PATH_MAX && path_too_long()) || (limit > 0 && line_size > static_cast<size_t>(limit))) {
    kivc_http_error(c, 414, "[ERR-000102] A request URI size is too large.");
    return handed::refused;
  }

  return handed::ready;
}

// The regular fields take the HTTP/1 header rules and checks, each as the name and value the
  // decoder gave (both NUL-terminated in the stream's list). The list stays as it is: a stream
  // held back early is handed over again once its body is complete.
  // :authority names the target; a "host" field beside it is dropped, so that the virtual host
  // chosen, the host a back end sees and the URI agree.
handed request_fields(cli_t *c, stream_s *s) {
  const bool authority = !s->authority.empty();
  // Names the decoder passed are tokens; values without control bytes need no look for them.
  const auto field = s->control_seen != 0 ? kiv_request_field : kiv_request_field_checked;
  if (authority && field(c, "host", 4, s->authority.c_str(), s->authority.size()) < 0) return handed::refused;
  for (size_t at = 0; at < s->fields.size();) {
    const char *n = s->fields.data() + at;
    const size_t nl = std::strlen(n);
    const char *v = n + nl + 1;
    const size_t vl = std::strlen(v);
    at += nl + vl + 2;
    if (authority && string_view(n, nl) == "host") continue;
    if (field(c, n, nl, v, vl) < 0) return c->http_status >= 500 && c->errmsg == nullptr ? handed::failed : handed::refused;
  }
  if (!s->cookie.empty() && field(c, "cookie", 6, s->cookie.c_str(), s->cookie.size()) < 0) return handed::refused;
  c->http_req_fields = s->http_req_fields;
  return handed::ready;
}

// A body the stream brought whole goes into the packet, as an HTTP/1 body read with its head.
handed request_body(cli_t *c, const stream_s *s) {
  http_hdr *rq = request_of(c->rhp);
  if (!s->body.empty()) {
    const int at = c->rhp->svci.len;
    const int64_t need = static_cast<int64_t>(at) + static_cast<int64_t>(s->body.size());
    if (need > c->rhp->asize && ovmsg_grow_slack(&c->rhp, need, 0, "client request", OVMEM_HEADER) < 0) {
      kivc_http_error(c, 500, "[ERR-05242] Realloc failed for HTTP/2 processing.");
      return handed::refused;
    }
    std::memcpy(reinterpret_cast<char *>(c->rhp + 1) + at, s->body.data(), s->body.size());
    c->rhp->svci.len += static_cast<int>(s->body.size());
    rq = request_of(c->rhp);
    rq->content = at;
    rq->plen = static_cast<int>(s->body.size());
    rq->clen = static_cast<int64_t>(s->body.size());
    c->rhp->clen = static_cast<int32_t>(rq->clen & 0xffffffff);
    c->rhp->txclii = static_cast<int32_t>(rq->clen >> 32);
    c->flags |= CLI_BODY_DONE;
  } else {
    rq->content = -1;
    rq->plen = 0;
    rq->clen = 0;
  }
  return handed::ready;
}

// Early, the body is still to come: it goes on as the stream's DATA arrives.
handed pipe_body_early(cli_t *c, stream_s *s) {
  // A body without a length goes on as an HTTP/1 chunked body does: the request is marked
  // chunked, a reverse proxy gets its pieces in the chunked framing (framed again on their way
  // upstream like any chunked body), an engine gets them as they are, in version-2 pieces,
  // with no body length announced.
  const bool chunked = s->clength < 0;
  if (chunked) {
    static constexpr char kChunked[] = "chunked";
    if (put_kivp_dhdr(c, "Transfer-Encoding", kChunked, static_cast<int>(sizeof kChunked - 1)) < 0) {
      kivc_http_error(c, 500, "[ERR-05242] Realloc failed for HTTP/2 processing.");
      return handed::refused;
    }
    s->chunked = c->svrtype == SVRTYPE_RPROXY ? 1 : 0;
  }
  const int64_t clen = chunked ? 0 : s->clength;
  http_hdr *rq = request_of(c->rhp);
  rq->content = c->rhp->svci.len;
  rq->plen = 0;
  rq->clen = clen;
  c->rhp->clen = static_cast<int32_t>(clen & 0xffffffff);
  c->rhp->txclii = static_cast<int32_t>(clen >> 32);
  c->rhp->msgtype = HTTP_REQUEST_STREAM;
  s->piped = 1;
  // The body clock runs while the pieces come, as for an HTTP/1 body.
  c->req_body_stime = _current_time;
  if (node() != nullptr) kiv_fold_timeout(node()->request_body_timeout);
  // The engine's request frame says that the body is still to come (and, chunked, that its
  // length is unknown).
  if (c->svrtype == SVRTYPE_ZSV) c->flags = (c->flags | CLI_BODY_PENDING | (chunked ? CLI_CHUNKED : 0)) & ~CLI_BODY_DONE;
  return handed::ready;
}

// Builds the client record's request packet from a complete stream. Early, at the end of the
// header block of a stream whose body follows, only a request for a reverse proxy or an engine
// taking pieces is handed over (message 303, the body following as pieces).
handed hand_over(cli_t *c, stream_s *s, bool early = false) {
  handed r = take_packet(c, s);
  if (r == handed::ready) r = request_line(c, s);
  if (r == handed::ready) r = request_fields(c, s);
  if (r == handed::ready) r = request_body(c, s);
  if (r != handed::ready) return r;
  switch (kiv_h2_hooks.request_head(c, early ? kH2EarlyHead : kH2Head)) {
    case kiv_head_result::dispatch:
      break;
    case kiv_head_result::later:
      return handed::held;
    case kiv_head_result::failed:
      return handed::failed;
    case kiv_head_result::tunnel:  // a CONNECT stream is reset before its head completes
    case kiv_head_result::refused:
      return handed::refused;
  }
  s->fields.clear();
  give_list(&s->fields);
  s->body.clear();
  s->body.shrink_to_fit();
  return early ? pipe_body_early(c, s) : handed::ready;
}

// The connection record is busy: a stream with a body for a reverse proxy or an engine taking
// pieces goes at once from a stream slot of its own, its dispatch after the read pass, its pieces
// handed to the slot as its back end takes them (h2_feed_slots), with or without a length, as
// they go from the connection record. Any other stream, one refused early, and one no slot can
// be made for, has its body collected whole first. 2 handed over, 1 not now, -1 failure.
int hand_over_early_to_slot(http_v2_connection *h2c, stream_s *s) {
  // Complete streams wait for records already: this one takes no record before them.
  if (!h2c->completed.empty()) return 1;
  cli_t *slot = h2_open_slot(h2c);
  if (slot == nullptr) return 1;
  slot->svrtype = 0;
  // A request handed over lets go of the stream's fields; one held back is handed over again,
  // whole, once its body is complete.
  std::string fields = s->fields;
  const handed r = hand_over(slot, s, true);
  if (r == handed::ready && (slot->svrtype == SVRTYPE_RPROXY || engine_takes_pieces(slot))) {
    h2_out(slot).early = 2;
    // An engine takes pieces once its process has the request (h2_slot_body_wanted); a reverse
    // proxy once its upstream has the head.
    h2_out(slot).body_wanted = 0;
    return 2;
  }
  if (_shms.kiv != nullptr) _shms.kiv[my_kivi].requests--;
  s->piped = 0;
  s->chunked = 0;
  s->fields = std::move(fields);
  h2_release_slot(slot);
  if (r == handed::failed) return h2_conn_error(h2c, 500, H2_INTERNAL_ERROR, -1, "[ERR-05245] Failed to process HTTP/2 header.");
  return 1;
}

// A stream with a body for a reverse proxy (or an engine taking pieces) goes as soon as its
// header block ends, when the client record is free: its DATA then follows as pieces. A body of
// announced length goes with its Content-Length, one without as a chunked body; one announced
// empty is handed over whole once the stream ends. 2 handed over (or answered), 1 not now, -1
// failure.
int hand_over_early(http_v2_connection *h2c, stream_s *s) {
  cli_t *c = h2c->clip;
  if (s->clength == 0) return 1;
  if (h2c->sid != 0 || h2_client_busy(c) || !h2c->completed.empty()) return hand_over_early_to_slot(h2c, s);
  const uint32_t old_sid = h2c->served.sid;
  c->svrtype = 0;
  const handed r = hand_over(c, s, true);
  // Not for a reverse proxy or an engine taking pieces (or refused before its target was known):
  // the client record is free again, and the request is judged as a whole once its body is
  // complete.
  if (r == handed::held || (r == handed::refused && c->svrtype != SVRTYPE_RPROXY && !engine_takes_pieces(c))) {
    kivc_set_errmsg(c, nullptr);
    c->http_status = 200;
    kivp_packet_free(c->rhp);
    c->rhp = nullptr;
    h2c->served.stream_pending = 0;
    c->status = ST_READY;
    h2c->served.sid = old_sid;
    if (_shms.kiv != nullptr) _shms.kiv[my_kivi].requests--;
    if (cli_stat_base != nullptr) cli_stat_base[c->no].requests--;
    return 1;
  }
  h2c->sid = s->sid;
  h2c->no_process_flag = 0;
  if (r == handed::failed) return h2_conn_error(h2c, 500, H2_INTERNAL_ERROR, -1, "[ERR-05245] Failed to process HTTP/2 header.");
  if (r == handed::refused) h2c->handed_result = -2;
  return 2;
}

// A stream whose request is complete: served now when the record is idle, else queued.
int stream_complete(http_v2_connection *h2c, stream_s *s) {
  credit(h2c);
  cli_t *c = h2c->clip;
  if (h2c->sid != 0 || h2_client_busy(c) || !h2c->completed.empty()) {
    h2c->completed.push_back(s->sid);
    return 2;
  }
  h2c->sid = s->sid;
  h2c->no_process_flag = 0;
  const handed r = hand_over(c, s);
  if (r == handed::failed) return h2_conn_error(h2c, 500, H2_INTERNAL_ERROR, -1, "[ERR-05245] Failed to process HTTP/2 header.");
  // An HTTP error of this request is answered on its stream; the connection goes on.
  if (r == handed::refused) h2c->handed_result = -2;
  return 2;
}

int headers_ended(http_v2_connection *h2c, stream_s *s) {
  // A head over the limits is answered 431 while the request can still be answered: its request
  // line came before the limit was passed, and the client ended the stream with its head (no body
  // still to come). Otherwise only the stream is reset.
  const bool answer = (s->state & (H2_SS_HEAD_TOO_LARGE | H2_SS_REQLINE)) == (H2_SS_HEAD_TOO_LARGE | H2_SS_REQLINE) &&
                      (s->node->state & H2_NODE_END_STREAM) != 0 && (s->state & H2_SS_TRAILERS) == 0;
  if (answer) {
    s->refused = 0;
    s->end_headers = 1;
    return stream_complete(h2c, s);
  }
  if (s->refused != 0) return reset_stream(h2c, s->sid, static_cast<uint32_t>(s->refused));
  if ((s->state & H2_SS_REQLINE) == 0) return reset_stream(h2c, s->sid, H2_PROTOCOL_ERROR);
  s->end_headers = 1;
  if (s->node->state & H2_NODE_END_STREAM) {
    // Ended with its headers, the request has no body: a content-length announcing one would
    // make the next hop wait for bytes that never come.
    if (s->clength > 0) return reset_stream(h2c, s->sid, H2_PROTOCOL_ERROR);
    return stream_complete(h2c, s);
  }
  // A length past LimitRequestBody is answered before any of its body is read.
  if (s->clength > 0 && kiv_body_over_limit(s->clength)) return body_too_large(h2c, s);
  return hand_over_early(h2c, s) < 0 ? -1 : 2;
}

// The client ended the stream (its last DATA frame, or its trailers): a body longer or shorter
// than its content-length is a malformed request, and nothing of it goes on.
int body_ended(http_v2_connection *h2c, stream_s *s) {
  if (s->clength >= 0 && s->read_byte != s->clength) return reset_piped(h2c, s, H2_PROTOCOL_ERROR);
  s->node->state |= H2_NODE_END_STREAM;
  h2c->send_last_sid = s->sid;
  if (s->piped != 0) {
    s->piped = 2;  // the last piece is still to be handed over
    return 2;
  }
  return stream_complete(h2c, s);
}

// A header block on a stream whose head has ended: its trailer section. It is decoded (the
// decoder must stay in step with the client's) and its fields are dropped: the request goes on
// as a body of known length. Only a block that ends the stream may follow the body; any other,
// or one on a stream already ended or reset, ends that stream only.
int trailers_begin(http_v2_connection *h2c, stream_s *s, const unsigned char *p, uint32_t len) {
  const current_s f = h2c->current;
  s->state |= H2_SS_TRAILERS;
  if (s->refused == 0 && (s->node->state & H2_NODE_END_STREAM) != 0) s->refused = H2_STREAM_CLOSED;
  else if (s->refused == 0 && (f.flag & H2_FLAG_END_STREAM) == 0) s->refused = H2_PROTOCOL_ERROR;
  s->list_bytes = 0;
  h2c->hb_bytes = len;
  const bool end_headers = (f.flag & H2_FLAG_END_HEADERS) != 0;
  h2c->skim = h2_hpack_skim{};
  h2c->skim.active = !end_headers;
  const int r = decode_header_block_fragment(h2c, s, p, len, end_headers);
  if (r != 2) return r;
  if (!end_headers) {
    h2c->hb_sid = f.sid;
    return 2;
  }
  return trailers_ended(h2c, s);
}

int trailers_ended(http_v2_connection *h2c, stream_s *s) {
  s->state &= ~H2_SS_TRAILERS;
  // A stream reset already (its reply still passing) takes nothing more, not even a reset.
  if ((s->node->state & H2_NODE_RESET) != 0) return 4;
  if (s->refused != 0) return reset_piped(h2c, s, static_cast<uint32_t>(s->refused));
  if ((s->state & H2_SS_TOO_LARGE) != 0) {
    s->node->state |= H2_NODE_END_STREAM;
    return 2;
  }
  return body_ended(h2c, s);
}

// A piped stream's body past LimitRequestBody: what it kept goes, and rec, the record serving
// it, answers 413.
void refuse_piped_body(stream_s *s, cli_t *rec) {
  s->state |= H2_SS_TOO_LARGE;
  s->body.clear();
  s->body.shrink_to_fit();
  rec->req_body_stime = 0;
  kivc_http_error(rec, 413, "[ERR-00080] The size of a chunked request is too large. {total=%lld, current=%d, max=%lld}",
                  static_cast<long long>(s->read_byte), 0, static_cast<long long>(kiv_limit_request_body()));
}

// A body past LimitRequestBody: the stream is answered 413 as soon as the client record takes
// it up, and what more of the body comes is dropped, its window never opened again. A body
// already going on to a reverse proxy in pieces is refused as HTTP/1 refuses one: after the read
// pass, the exchange ends on both sides with the 413 (the back end never gets a complete
// request). One going to an engine, or whose reply began, cannot be answered so: that stream is
// cancelled.
int body_too_large(http_v2_connection *h2c, stream_s *s) {
  cli_t *slot = s->piped != 0 ? h2_record_of(h2c, s->sid) : nullptr;
  if (slot != nullptr && h2_is_slot(slot)) {
    // A stream slot's: refused the same way when its dispatch comes after this pass.
    if (slot->svrtype != SVRTYPE_RPROXY || h2_out(slot).served.headers_send != 0) return reset_piped(h2c, s, H2_CANCEL);
    refuse_piped_body(s, slot);
    h2_out(slot).early = -2;
    return 4;
  }
  if (s->piped != 0) {
    cli_t *c = h2c->clip;
    if (c->svrtype != SVRTYPE_RPROXY || h2c->served.sid != s->sid || h2c->served.headers_send != 0 || h2c->sid != 0)
      return reset_piped(h2c, s, H2_CANCEL);
    refuse_piped_body(s, c);
    h2c->sid = s->sid;
    h2c->no_process_flag = 0;
    h2c->handed_result = -2;
    return 4;
  }
  s->state |= H2_SS_TOO_LARGE;
  s->body.clear();
  s->body.shrink_to_fit();
  s->fields.shrink_to_fit();
  return stream_complete(h2c, s);
}

// What the connection's streams hold of request bodies: the bytes, the oldest stream still
// gathering a whole body, and whether a complete stream waiting to be served holds one.
struct body_holds {
  int64_t total = 0;
  uint32_t oldest_gathering = 0;
  bool queued_body = false;
};

body_holds held_bodies(http_v2_connection *h2c) {
  body_holds h;
  for (stream_node_s *head : h2c->stream_table)
    for (stream_node_s *n = head; n != nullptr; n = n->next) {
      const stream_s *st = n->stream;
      if (st == nullptr) continue;
      h.total += static_cast<int64_t>(st->body.size());
      if (st->piped != 0) continue;
      if ((n->state & H2_NODE_END_STREAM) != 0) {
        h.queued_body = h.queued_body || !st->body.empty();
      } else if (st->end_headers && (h.oldest_gathering == 0 || n->sid < h.oldest_gathering)) {
        h.oldest_gathering = n->sid;
      }
    }
  return h;
}

// Whether a stream's window may open by grant bytes. A piped stream's bytes must have gone on
// to its back end first. Other bodies are held whole until they end, so together they stay
// within H2_BODY_MAX; only the oldest stream gathering one may go beyond (up to the body limit,
// checked on each DATA frame), and only while no complete body waits to be served, so that one
// stream always progresses and a connection never holds more than about two bodies.
bool may_refill(const stream_s *s, const body_holds &h, int64_t grant) {
  if (s->piped != 0) return s->body.empty();
  if (h.total + grant <= H2_BODY_MAX) return true;
  return s->sid == h.oldest_gathering && !h.queued_body;
}

}  // namespace

int h2_refill_windows(http_v2_connection *h2c) {
  // Most passes carry no body: the stream table is walked only while a window waits.
  if (!h2c->refill_due) return 1;
  // Queued only, written after the read pass or from the loop: a write failing here would close
  // the connection under this walk and under its callers (a piece being handed on, a stream
  // being taken up).
  const int in_read = h2c->in_read;
  h2c->in_read = 1;
  const int r = refill_windows(h2c);
  h2c->in_read = in_read;
  if (in_read == 0) h2_write_soon(h2c->clip);
  return r;
}

namespace {

int refill_windows(http_v2_connection *h2c) {
  const int64_t own = h2c->settings_server.window_size;
  body_holds h;
  bool counted = false;
  bool waiting = false;
  for (stream_node_s *head : h2c->stream_table)
    for (stream_node_s *n = head; n != nullptr; n = n->next) {
      stream_s *s = n->stream;
      if (s == nullptr || (n->state & (H2_NODE_END_STREAM | H2_NODE_RESET)) != 0 || s->recv_window >= own / 4) continue;
      if ((s->state & H2_SS_TOO_LARGE) != 0) continue;  // its body is refused: no more of it
      if (!counted) {
        h = held_bodies(h2c);
        counted = true;
      }
      const int64_t grant = own - s->recv_window;
      if (!may_refill(s, h, grant)) {
        waiting = true;
        continue;
      }
      if (http_v2_send_frame_window_update(h2c, s->sid, static_cast<uint32_t>(grant)) < 0) return -1;
      s->recv_window = own;
      h.total += grant;  // room now promised to the client
    }
  h2c->refill_due = waiting ? 1 : 0;
  return 1;
}

}  // namespace

namespace {

// An HPACK integer of a prefix of bits bits (RFC 7541 section 5.1): 1 with its value and bytes, 0
// when more bytes are needed, -1 beyond 32 bits.
int hpack_int(const unsigned char *p, size_t n, int bits, size_t *value, size_t *used) {
  if (n == 0) return 0;
  const size_t max = (size_t{1} << bits) - 1;
  size_t v = p[0] & max;
  if (v < max) {
    *value = v;
    *used = 1;
    return 1;
  }
  for (size_t i = 1, shift = 0; i < n; ++i, shift += 7) {
    if (shift > 28) return -1;
    v += static_cast<size_t>(p[i] & 0x7f) << shift;
    if ((p[i] & 0x80) == 0) {
      if (v > 0xffffffffu) return -1;
      *value = v;
      *used = i + 1;
      return 1;
    }
  }
  return n > 6 ? -1 : 0;
}

}  // namespace

int h2_hpack_string_head(const unsigned char *p, size_t n, size_t *len, size_t *used) {
  return hpack_int(p, n, 7, len, used);
}

h2_hpack_scan h2_hpack_next(const unsigned char *p, size_t n, size_t max_string, h2_hpack_rep *rep) {
  *rep = h2_hpack_rep{};
  if (n == 0) return h2_hpack_scan::partial;
  const unsigned char b = p[0];
  size_t index = 0, used = 0;
  int bits = 4;
  if (b & 0x80) bits = 7;                   // indexed field
  else if ((b & 0xc0) == 0x40) bits = 6;    // literal with incremental indexing
  else if ((b & 0xe0) == 0x20) bits = 5;    // dynamic table size update
  const int r = hpack_int(p, n, bits, &index, &used);
  if (r < 0) return h2_hpack_scan::malformed;
  if (r == 0) return h2_hpack_scan::partial;
  if (bits == 7 || bits == 5) {
    rep->len = used;
    return h2_hpack_scan::whole;
  }
  rep->incremental = bits == 6;
  size_t at = used;
  // A new name (index 0), then the value.
  for (int k = index == 0 ? 0 : 1; k < 2; ++k) {
    size_t len = 0, head = 0;
    const int h = h2_hpack_string_head(p + at, n - at, &len, &head);
    if (h < 0) return h2_hpack_scan::malformed;
    if (h == 0) return h2_hpack_scan::partial;
    if (len > max_string) {
      rep->string_at = at + head;
      rep->string_len = len;
      rep->name = k == 0;
      return h2_hpack_scan::oversized;
    }
    at += head + len;
    if (at > n) return h2_hpack_scan::partial;
  }
  rep->len = at;
  return h2_hpack_scan::whole;
}

int check_padding(int body_len, int pad_len) {
  if (pad_len < 0 || body_len < 0 || pad_len > body_len) return -2;
  return pad_len;
}

bool h2_client_busy(const cli_t *c) {
  return (c->h2c != nullptr && c->h2c->served.stream_pending != 0) || c->whp != nullptr || kiv_cli_wq_of(c).head != nullptr ||
         kiv_aworker_of(c).status != 0;
}

int h2_trailer_field(stream_s *, const char *name, size_t nlen, const char *value, size_t vlen) {
  const string_view n(name, nlen), v(value, vlen);
  bool control = false;
  if (!field_well_formed(n, v, &control) || n[0] == ':' || connection_specific(n, v)) return 4;
  return 1;
}

int h2_request_field(stream_s *s, const char *name, size_t nlen, const char *value, size_t vlen) {
  return request_field(s, name, nlen, value, vlen, false);
}

namespace {

int request_field(stream_s *s, const char *name, size_t nlen, const char *value, size_t vlen, bool formed) {
  const string_view n(name, nlen), v(value, vlen);
  if (!formed) {
    bool control = false;
    if (!field_well_formed(n, v, &control)) return 4;
    if (control) s->control_seen = 1;
  }
  if (n[0] == ':') {
    if (s->state & H2_SS_REGULAR_SEEN) return 4;
    return pseudo_field(s, n, v);
  }
  if ((s->state & H2_SS_REQLINE) == 0) return 4;
  s->state |= H2_SS_REGULAR_SEEN;
  if (connection_specific(n, v)) return 4;
  // A host beside :authority that names another one: which of the two chose the virtual host,
  // and which one a back end sees, would differ.
  if (n == "host" && !s->authority.empty() && !same_authority(v, s->authority)) return 4;
  if (n == "content-length") {
    const int64_t len = digits_value(v);
    if (len >= 0 && s->clength >= 0 && len != s->clength) return 4;
    if (len >= 0) s->clength = len;
  }
  if (n == "cookie") {
    if (!s->cookie.empty()) s->cookie.append("; ");
    s->cookie.append(v);
    return 1;
  }
  // Room for a usual head at the first field: grown a field at a time, the list would be
  // reallocated several times per request.
  if (s->fields.empty()) {
    take_list(&s->fields);
    s->fields.reserve(std::max<size_t>(kFieldsRoom, n.size() + v.size() + 2));
  }
  s->fields.append(n).push_back('\0');
  s->fields.append(v).push_back('\0');
  return 1;
}

}  // namespace

int http_v2_read_frame_headers(http_v2_connection *h2c, const unsigned char *payload) {
  const current_s f = h2c->current;
  const unsigned char *p = payload;
  uint32_t len = f.len;
  if (strip_padding(h2c, &p, &len) < 0) return -2;
  if (f.sid == 0 || (f.sid & 1) == 0)
    return h2_conn_error(h2c, 400, H2_PROTOCOL_ERROR, 0,
                         "[ERR-05219] HEADERS frame's sid from client can not be 0 or even number(%d).",
                         static_cast<int>(f.sid));
  if (h2c->hb_sid != 0)
    return h2_conn_error(h2c, 400, H2_PROTOCOL_ERROR, 0, "[ERR-05221] Previous header block(%d) is not ended.",
                         static_cast<int>(h2c->hb_sid));
  if (f.flag & H2_FLAG_PRIORITY) {
    if (len < 5)
      return h2_conn_error(h2c, 400, H2_FRAME_SIZE_ERROR, 0, "[ERR-05214] Padding length of frame(type=%d) is not correct.",
                           f.type);
    if ((get32(p) & 0x7fffffff) == f.sid)
      return h2_conn_error(h2c, 500, H2_PROTOCOL_ERROR, -1,
                           "[ERR-05250] Abnormal stream dependency. A stream cannot depend on itself.");
    p += 5;
    len -= 5;
  }
  // A stream already open: its trailer section.
  if (stream_s *open = get_stream_by_id(f.sid, h2c); open != nullptr && open->end_headers) return trailers_begin(h2c, open, p, len);
  const bool refused = h2c->open_streams >= static_cast<int>(h2c->settings_server.max_concurrent_streams);
  stream_s *s = init_stream(h2c, f.sid);
  if (s == nullptr) return h2_conn_error(h2c, 500, H2_INTERNAL_ERROR, -1, "[ERR-05241] Malloc failed for HTTP/2 processing.");
  if (add_current_stream(h2c, s) < 0) return 0;
  if (refused) s->refused = H2_REFUSED_STREAM;
  h2c->hb_bytes = len;
  const bool end_headers = (f.flag & H2_FLAG_END_HEADERS) != 0;
  h2c->skim = h2_hpack_skim{};
  h2c->skim.active = !end_headers;
  const int r = end_headers && s->refused == 0 ? decode_whole_block(h2c, s, p, len)
                                               : decode_header_block_fragment(h2c, s, p, len, end_headers);
  if (r != 2) return r;
  if (f.flag & H2_FLAG_END_STREAM) {
    s->node->state |= H2_NODE_END_STREAM;
    h2c->send_last_sid = f.sid;
  }
  if (!end_headers) {
    h2c->hb_sid = f.sid;
    return 2;
  }
  return headers_ended(h2c, s);
}

int http_v2_read_frame_continuation(http_v2_connection *h2c, const unsigned char *payload) {
  const current_s f = h2c->current;
  if (f.sid == 0)
    return h2_conn_error(h2c, 400, H2_PROTOCOL_ERROR, 0, "[ERR-05234] Stream id of CONTINUATION frame can not be 0.");
  if (h2c->hb_sid == 0 || h2c->hb_sid != f.sid)
    return h2_conn_error(h2c, 400, H2_PROTOCOL_ERROR, 0,
                         "[ERR-05235] Previous header block is not ended or invalid CONTINUATION frame(%d).",
                         static_cast<int>(h2c->hb_sid));
  stream_s *s = get_stream_by_id(f.sid, h2c);
  if (s == nullptr)
    return h2_conn_error(h2c, 400, H2_PROTOCOL_ERROR, 0, "[ERR-05236] Cannot find the HTTP/2 stream for sid(%d).",
                         static_cast<int>(f.sid));
  const bool trailers = (s->state & H2_SS_TRAILERS) != 0;
  if (s->end_headers && !trailers)
    return h2_conn_error(h2c, 400, H2_PROTOCOL_ERROR, 0, "[ERR-05237] Invalid HTTP/2 frame for CONTINUATION frame.");
  const bool end_headers = (f.flag & H2_FLAG_END_HEADERS) != 0;
  // Empty fragments that do not end the block only cost us work.
  if (f.len == 0 && !end_headers) h2_overhead(h2c, H2_OVERHEAD_FRAME);
  // A block larger than the header list we advertised is never worth decoding on: without this
  // bound one stream's CONTINUATION frames could keep a core busy for ever.
  h2c->hb_bytes += f.len;
  if (h2c->hb_bytes > h2c->settings_server.max_header_list_size) {
    h2c->hb_sid = 0;
    return h2_conn_error(h2c, 400, H2_ENHANCE_YOUR_CALM, 0, "[ERR-05265] Header block exceeds the header list size(%u).",
                         h2c->settings_server.max_header_list_size);
  }
  const int r = decode_header_block_fragment(h2c, s, payload, f.len, end_headers);
  if (r != 2) {
    h2c->hb_sid = 0;
    return r;
  }
  if (!end_headers) return 2;
  h2c->hb_sid = 0;
  return trailers ? trailers_ended(h2c, s) : headers_ended(h2c, s);
}

int http_v2_read_frame_data(http_v2_connection *h2c, const unsigned char *payload) {
  const current_s f = h2c->current;
  stream_node_s *n = get_node_by_id(f.sid, h2c);
  if (f.sid == 0 || (n == nullptr && f.sid > h2c->last_sid))
    return h2_conn_error(h2c, 400, H2_PROTOCOL_ERROR, 0, "[ERR-05213] Stream(%d) status is idle.", static_cast<int>(f.sid));
  // Every DATA frame counts against the connection window, also one for a closed stream: the
  // client has spent that window either way.
  if (f.len > h2c->recv_window)
    return h2_conn_error(h2c, 400, H2_FLOW_CONTROL_ERROR, 0,
                         "[ERR-05248] Flow control error. The payload size(%d) is greater than available connection window size(%d).",
                         static_cast<int>(f.len), static_cast<int>(h2c->recv_window));
  const int64_t own = h2c->settings_server.window_size;
  h2c->recv_window -= f.len;
  if (h2c->recv_window < own / 4) {
    if (http_v2_send_frame_window_update(h2c, 0, static_cast<uint32_t>(own - h2c->recv_window)) < 0) return -1;
    h2c->recv_window = own;
  }
  if (n == nullptr || n->stream == nullptr || n->state > 0xF) return reset_stream(h2c, f.sid, H2_STREAM_CLOSED);
  stream_s *s = n->stream;
  if (!s->end_headers)
    return h2_conn_error(h2c, 400, H2_PROTOCOL_ERROR, 0, "[ERR-05212] Header block fragment does not eneded(%d).", f.type);
  if (f.len > s->recv_window) return reset_piped(h2c, s, H2_FLOW_CONTROL_ERROR);
  // The stream's window opens again once its bytes are consumed (h2_refill_windows, at the end
  // of the read pass): the client's flow control is what bounds the bodies we hold.
  s->recv_window -= f.len;
  if (s->recv_window < own / 4) h2c->refill_due = 1;
  const bool end = (f.flag & H2_FLAG_END_STREAM) != 0;
  const unsigned char *p = payload;
  uint32_t len = f.len;
  if (strip_padding(h2c, &p, &len) < 0) return -2;
  if (len == 0 && !end) h2_overhead(h2c, H2_OVERHEAD_FRAME);
  // A request body is work the connection gets done, whichever stream it is for.
  h2_overhead_work(h2c, len);
  // A body answered 413 already: the rest of it is dropped.
  if ((s->state & H2_SS_TOO_LARGE) != 0) {
    s->read_byte += len;
    if (end) n->state |= H2_NODE_END_STREAM;
    return 4;
  }
  // More bytes than the content-length announced: malformed, and none of them is kept, so that
  // no byte past the announced length ever reaches a back end (there it would be read as the
  // start of another request).
  if (s->clength >= 0 && s->read_byte + len > s->clength) return reset_piped(h2c, s, H2_PROTOCOL_ERROR);
  // LimitRequestBody counts every byte the stream carried, also those already handed on in
  // pieces; past it only this stream ends.
  if (kiv_body_over_limit(s->read_byte + len)) {
    ovlog(OVLOGGER_KIV, OVLOG_INFO, "[ERR-00080] The size of a chunked request is too large. {total=%lld, current=%d, max=%lld}",
          static_cast<long long>(s->read_byte), static_cast<int>(len), static_cast<long long>(kiv_limit_request_body()));
    s->read_byte += len;
    if (end) n->state |= H2_NODE_END_STREAM;
    return body_too_large(h2c, s);
  }
  if (static_cast<int64_t>(s->body.size()) + len > body_limit()) return reset_piped(h2c, s, H2_REFUSED_STREAM);
  s->body.append(reinterpret_cast<const char *>(p), len);
  s->read_byte += len;
  if (!end) return 2;
  return body_ended(h2c, s);
}

int h2_take_piece(cli_t *c) {
  http_v2_connection *h2c = c->h2c;
  if (h2c == nullptr || h2_out(c).served.stream_pending == 0 || c->rhp != nullptr) return 0;
  stream_node_s *n = get_node_by_id(h2_out(c).served.sid, h2c);
  stream_s *s = n != nullptr ? n->stream : nullptr;
  if (s == nullptr || s->piped == 0 || s->piped == 3 || (s->body.empty() && s->piped != 2)) return 0;
  // A reset stream's bytes go nowhere: its exchange with the back end ends with it.
  if ((n->state & H2_NODE_RESET) != 0) return 0;
  // The bytes that reach the content-length wait for the end of the stream: until then more DATA
  // may still make the request malformed, and a back end holding the whole body would already
  // take it as a request (and answer it).
  if (s->piped == 1 && s->clength >= 0 && s->read_byte >= s->clength) return 0;
  const bool last = s->piped == 2;
  const int room = static_cast<int>(s->body.size()) + (s->chunked != 0 ? H2_CHUNK_FRAMING : 0);
  const int size = OVMSG_HDR_SIZE + room;
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(static_cast<size_t>(size), "client request", OVMEM_HEADER));
  if (hp == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", size, OVLOG_POS);
    return 0;
  }
  ovmsg_init(hp, KIVP_HDR_TYPE, last ? HTTP_BODY_CONT_LAST : HTTP_BODY_CONT);
  char *to = reinterpret_cast<char *>(hp + 1);
  if (s->chunked != 0) {
    hp->svci.len = static_cast<int>(h2_frame_chunk(s->body.data(), s->body.size(), last, to));
  } else {
    hp->svci.len = static_cast<int>(s->body.size());
    if (!s->body.empty()) std::memcpy(to, s->body.data(), s->body.size());
  }
  hp->asize = hp->svci.len;
  s->body.clear();
  if (last) {
    s->piped = 3;
    c->flags |= CLI_BODY_DONE;
    c->req_body_stime = 0;
  }
  c->rhp = hp;
  // The back end has taken these bytes: the client may send more.
  if (!last) h2_refill_windows(h2c);
  return 1;
}

void h2_body_timed_out(cli_t *c) {
  c->req_body_stime = 0;
  http_v2_connection *h2c = c->h2c;
  if (h2c == nullptr || h2_out(c).served.stream_pending == 0) return;
  stream_node_s *n = get_node_by_id(h2_out(c).served.sid, h2c);
  stream_s *s = n != nullptr ? n->stream : nullptr;
  if (s == nullptr || s->piped != 1 || (n->state & (H2_NODE_RESET | H2_NODE_END_STREAM)) != 0 ||
      (s->state & H2_SS_TOO_LARGE) != 0)
    return;
  static constexpr char kText[] = "[ERR-00129] A client request body timeout has expired.";
  // What more of the body comes is dropped.
  s->state |= H2_SS_TOO_LARGE;
  s->body.clear();
  if (c->svrtype == SVRTYPE_RPROXY && h2_out(c).served.headers_send == 0) {
    kivc_http_error(c, 408, "%s", kText);
    if (kiv_h2_hooks.rproxy_refuse_body(c)) return;
    kivc_set_errmsg(c, nullptr);
  }
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "%s clii=%d sid=%u", kText, c->no, s->sid);
  const uint32_t sid = s->sid;
  const int in_read = h2c->in_read;
  h2c->in_read = 1;
  h2c->current.sid = sid;
  const int r = http_v2_send_frame_rst_stream(h2c, H2_CANCEL);
  h2c->in_read = in_read;
  if (r < 0) {
    connectionCloseWithCaller(c, 1);
    return;
  }
  if (c->svrtype == SVRTYPE_ZSV && h2_is_slot(c)) {
    // A stream slot ends with its stream: its close tells the engine that the client left.
    cli_t *conn = h2c->clip;
    connectionCloseWithCaller(c, 1);
    h2_write_soon(conn);
    return;
  }
  if (c->svrtype == SVRTYPE_ZSV) {
    h2c->engine_gone_sid = sid;
    h2_end_engine_stream(c);
    if (c->fd < 0 || c->h2c != h2c) return;
  }
  h2_write_soon(c);
}

size_t h2_frame_chunk(const char *in, size_t len, bool last, char *out) {
  size_t n = 0;
  if (len > 0) {
    static constexpr char kHex[] = "0123456789abcdef";
    char digits[16];
    int k = 0;
    for (size_t v = len; v != 0; v >>= 4) digits[k++] = kHex[v & 0xf];
    while (k > 0) out[n++] = digits[--k];
    out[n++] = '\r';
    out[n++] = '\n';
    std::memcpy(out + n, in, len);
    n += len;
    out[n++] = '\r';
    out[n++] = '\n';
  }
  if (last) {
    std::memcpy(out + n, "0\r\n\r\n", 5);
    n += 5;
  }
  return n;
}

int h2_hand_over_slot(cli_t *slot, stream_s *s) { return read_result(hand_over(slot, s)); }

int check_completed_stream(cli_t *c) {
  http_v2_connection *h2c = c->h2c;
  if (h2c == nullptr || h2_client_busy(c)) return 1;
  while (!h2c->completed.empty()) {
    const uint32_t sid = h2c->completed.front();
    h2c->completed.pop_front();
    stream_node_s *n = get_node_by_id(sid, h2c);
    if (n == nullptr || n->stream == nullptr || (n->state & H2_NODE_RESET) != 0) continue;
    h2c->sid = sid;
    const handed r = hand_over(c, n->stream);
    if (r == handed::failed) return -1;
    // The body handed over no longer counts against the connection's bound.
    if (h2_refill_windows(h2c) < 0) return -1;
    return read_result(r);
  }
  return 1;
}
