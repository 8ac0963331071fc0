// OZP version 2: 12-byte frames whose bodies carry typed attributes. The decoders fill the
// native header of the record a frame is kept in; the builders put a frame behind a native
// header, so the writer sends it from offset 96.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "http_hdr.h"
#include "kiv_zsv.h"
#include "ovescape.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "ovipc.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovreply.h"
#include "tls/kiv_tls.h"

namespace {

// ---- Big-endian reading, bounded: a read past the end marks the cursor failed ----

class Cursor {
 public:
  // A negative length is treated as empty, so the end never lies before the start.
  Cursor(const uint8_t *p, int len) : p_(p), end_(p + (len > 0 ? len : 0)) {}
  bool ok() const { return ok_; }
  int used(const uint8_t *start) const { return static_cast<int>(p_ - start); }
  const uint8_t *at() const { return p_; }
  // take() moves the position first, so the bytes are read backwards from it: 01 02 gives 258. A
  // failed read also returns 0, so ok() must be checked to tell it from a real zero.
  uint64_t num(int n) {
    if (!take(n)) return 0;
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = v << 8 | p_[i - n];
    return v;
  }
  // A 16-bit length and that many bytes; their start, or null.
  const uint8_t *str(int *len) {
    *len = static_cast<int>(num(2));
    if (!ok_ || !take(*len)) return nullptr;
    // Points into the caller's buffer and has no terminator, so the length must be kept with it.
    return p_ - *len;
  }
  // Compares against the bytes left instead of adding n first, so no pointer past the end is
  // formed. A failure leaves the position alone and is permanent: later reads fail too.
  bool take(int n) {
    if (!ok_ || n < 0 || end_ - p_ < n) return ok_ = false;
    p_ += n;
    return true;
  }

 private:
  const uint8_t *p_;
  const uint8_t *end_;
  bool ok_ = true;
};

// Gives -1 for strings, which carry their own length, and for unknown types.
int type_size(int type) {
  switch (type) {
    case OZP2_AT_U8:
    case OZP2_AT_FLAG: return 1;
    case OZP2_AT_U16: return 2;
    case OZP2_AT_U32: return 4;
    case OZP2_AT_U64: return 8;
    default: return -1;
  }
}

// Skips the value of an attribute nobody asked for.
void skip(Cursor &c, int id, int type) {
  int len = 0;
  // Id 0 is followed by two strings, whatever the type byte says.
  if (id == 0) {
    c.str(&len);
    c.str(&len);
    return;
  }
  if (type == OZP2_AT_STRING) {
    c.str(&len);
    return;
  }
  const int n = type_size(type);
  if (n < 0) {
    c.take(-1);  // an unknown value type cannot be stepped over
    return;
  }
  c.take(n);
}

// The list an attribute stands in decides what its id means: id 1 is svci.cd in a registration but
// clid in a reply. ReplyWs and Ws are decoded alike.
enum class Ctx { Register, Reply, ReplyWs, Ws };

// One attribute into the native header; known ids are read with the size their table gives.
void decode_one(Cursor &c, header_t *hp, Ctx ctx, int id, int type) {
  // For known ids the type byte is ignored. A failed read stores zero, so the header may be partly
  // changed when decode_list reports an error and must not be used then.
  int len = 0;
  if (ctx == Ctx::Register) {
    switch (id) {
      case 1: hp->svci.cd = static_cast<int>(c.num(2)); return;
      // These strings are only stepped over; get_v2attrp_from_regmsg can fetch them later from the
      // stored frame.
      case 2: case 3: case 4: case 6: case 7: c.str(&len); return;
      case 5: hp->rcode = static_cast<int>(c.num(4)); return;
      case 8: hp->seqno = static_cast<int>(c.num(4)); return;
      case 9: {
        const int v = static_cast<int>(c.num(4));
        hp->xid.seqno = v;
        if (v != 0) hp->svci.flags |= 0x2000000;
        return;
      }
      case 10: hp->xid.nkivno = static_cast<int>(c.num(4)); return;
      case 11: hp->xid.bqualno = static_cast<int>(c.num(2)); return;
      case 12:
        // Sets a global that nothing here resets, so one registration with a nonzero value turns
        // it on for later traffic too.
        if (c.num(4) != 0 && c.ok()) _dynamic_routing_support = 1;
        return;
      default: skip(c, id, type); return;
    }
  }
  if (ctx == Ctx::Reply) {
    switch (id) {
      case 1: hp->clid = static_cast<int>(c.num(4)); return;
      case 2: hp->seqno = static_cast<int>(c.num(4)); return;
      case 3: hp->rcode = static_cast<int>(c.num(2)); return;
      case 4: {
        const uint64_t v = c.num(8);
        // Splits the length into the halves that zsv_body_length joins: 0x100000005 gives clen 5
        // and txclii 1.
        hp->clen = static_cast<int32_t>(v & 0xffffffffu);
        hp->txclii = static_cast<int32_t>(v >> 32);
        return;
      }
      // Sets the bit of id 6 together with 0x2, so code testing 0x20000 sees both attributes.
      case 5: if (c.num(1) != 0) hp->svci.flags |= 0x20002; return;
      case 6: if (c.num(1) != 0) hp->svci.flags |= 0x20000; return;
      case 7: if (c.num(1) != 0) hp->svci.flags |= 0x4; return;
      case 8: hp->xid.bqualno = static_cast<int>(c.num(4)); return;
      // Read to move past it; the value is not kept.
      case 9: c.num(1); return;
      case 10: hp->xid.seqno = static_cast<int>(c.num(4)); return;
      default: skip(c, id, type); return;
    }
  }
  if (id == 1) {
    hp->clid = static_cast<int>(c.num(4));
    return;
  }
  skip(c, id, type);
}

// A list (16-bit count, then attributes) inside len bytes at p. The bytes it took, or -1 when it
// runs past them. *last = the id decoded last.
int decode_list(header_t *hp, Ctx ctx, const uint8_t *p, int len, int *last) {
  Cursor c(p, len);
  const int count = static_cast<int>(c.num(2));
  *last = -1;
  for (int k = 0; k < count && c.ok(); k++) {
    const int id = static_cast<int>(c.num(1));
    const int type = static_cast<int>(c.num(1));
    // Stops before decoding with an id or type that is only the zero of a failed read.
    if (!c.ok()) break;
    decode_one(c, hp, ctx, id, type);
    *last = id;
  }
  // The result may be less than len, since data can follow the list. One U32 attribute takes 2 + 1
  // + 1 + 4 = 8 bytes.
  return c.ok() ? c.used(p) : -1;
}

// Swaps unconditionally, so it relies on a little-endian host.
uint32_t be32(uint32_t v) { return __builtin_bswap32(v); }

// Clears msg and reserved, so callers must set those after this call, not before.
void frame_head(ozpv2_header *f, int bodytype) {
  f->magic[0] = OZP2_MAGIC0;
  f->magic[1] = OZP2_MAGIC1;
  f->version = OZP2_VERSION;
  f->bodytype = static_cast<uint8_t>(bodytype);
  f->msg = 0;
  f->reserved = 0;
}

// A control frame's code travels in the first byte of msg.
uint32_t control_msg(int code) { return be32(static_cast<uint32_t>(code) << 24); }

// ---- Building: big-endian appends to a byte string ----

class Out {
 public:
  // Writes the most significant byte first and drops whatever does not fit in n bytes: num(258, 2)
  // appends 01 02.
  void num(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; i--) b_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  // Up to 65535 bytes fit the 16-bit length. A longer string appends nothing and marks the whole
  // output, which transform_to_ozpv2_format checks once at the end.
  void str(std::string_view s) {
    if (s.size() > 0xffff) {
      too_long_ = true;
      return;
    }
    num(s.size(), 2);
    b_.append(s);
  }
  void attr_str(int id, std::string_view s) {
    num(id, 1);
    num(OZP2_AT_STRING, 1);
    str(s);
  }
  // The type must be one with a fixed size; for another type no value bytes would follow. Id 4 as
  // U32 with 80 appends 04, the type byte, then 00 00 00 50.
  void attr_num(int id, int type, uint64_t v) {
    num(id, 1);
    num(type, 1);
    num(v, type_size(type));
  }
  std::string &bytes() { return b_; }
  bool too_long() const { return too_long_; }
  // Hands on the mark of a nested Out, which would be lost when only its bytes are appended.
  void fail() { too_long_ = true; }

 private:
  std::string b_;
  bool too_long_ = false;
};

const char *text(const header_t *hp, int off) { return off > 0 ? kivp_str_at(hp, off) : nullptr; }

// True while flag 0x100 is set and 0x200 is not. Without a client the body counts as complete, so
// the frame gets OZP2_BT_LAST.
bool body_still_arriving(const cli_t *c) { return c != nullptr && (c->flags & 0x100) != 0 && (c->flags & 0x200) == 0; }

// The same bit value that decode_one sets for a registration; here it is tested on a request.
constexpr int kFlagJsonCall = 0x2000000;

// Returns the URI without its query, which travels as attribute 12. For a JSON call it leaves
// before zsv_use_original_uri, so that call's flag change does not happen.
std::string uri_of(cli_t *c, header_t *rq) {
  if (rq->svci.flags & kFlagJsonCall) return "/";
  if (zsv_use_original_uri(rq, c != nullptr ? c->svri : -1)) {
    std::string buf(16385, '\0');
    const int n = zsv_original_uri(rq, buf.data(), static_cast<int>(buf.size()));
    if (n > 0) {
      buf.resize(static_cast<size_t>(n));
      const size_t q = buf.find('?');
      // The original URI may include the query, so it is cut at the first question mark: "/a?b=1"
      // becomes "/a".
      if (q != std::string::npos) buf.resize(q);
      return buf;
    }
  }
  const http_hdr *h = request_of(rq);
  std::string u;
  if (const char *p = text(rq, h->uri[KIVP_URI_PATH])) u = p;
  if (const char *p = text(rq, h->uri[KIVP_URI_PATH_PARAMS])) u.append(";").append(p);
  return u;
}

void attributes(const cli_t *c, const header_t *rq, Out &o) {
  const http_hdr *h = request_of(rq);
  // The attributes are gathered aside because their count comes first on the wire and is known
  // only at the end. Each append must be paired with its n++, or the reader would lose its place.
  Out a;
  int n = 0;
  a.attr_num(1, OZP2_AT_U32, static_cast<uint32_t>(rq->clid)), n++;
  a.attr_num(2, OZP2_AT_U32, static_cast<uint32_t>(rq->seqno)), n++;
  a.attr_str(3, h->direct_remote_sa.addrstr), n++;
  a.attr_num(4, OZP2_AT_U32, static_cast<uint32_t>(h->remote_sa.port)), n++;
  a.attr_str(6, zsv_request_host(rq)), n++;
  a.attr_num(7, OZP2_AT_U32, static_cast<uint32_t>(h->local_sa.port)), n++;
  a.attr_str(8, zsv_request_scheme(rq)), n++;
  const char *scheme = text(rq, h->uri[KIVP_URI_AUTH_SCHEME]);
  if (scheme != nullptr) a.attr_str(9, scheme), n++;
  const char *user = text(rq, h->uri[KIVP_URI_USER]);
  // As in version 1, the user name is sent only for Basic and only once verified.
  if (scheme != nullptr && user != nullptr && strcasecmp(scheme, "Basic") == 0 && zsv_user_verified(rq))
    a.attr_str(10, user), n++;
  const int64_t clen = zsv_body_length(rq);
  // No length is stated when it is zero or the client has flag 0x10 set.
  if (clen > 0 && !(c != nullptr && (c->flags & 0x10) != 0)) a.attr_num(11, OZP2_AT_U64, static_cast<uint64_t>(clen)), n++;
  if (const char *q = text(rq, h->uri[KIVP_URI_QUERY])) a.attr_str(12, q), n++;
  if (rq->svci.flags & 0x20000) a.attr_num(13, OZP2_AT_FLAG, 1), n++;
  a.attr_num(14, OZP2_AT_U32, static_cast<uint32_t>(rq->rcode)), n++;
  o.num(static_cast<uint64_t>(n), 2);
  o.bytes().append(a.bytes());
  if (a.too_long()) o.fail();
}

// A nonzero number replaces the name, so the name may then be null. Number 9 with
// "application/json" appends 09, the length 00 10 and the 16 characters; number 0 puts the name,
// as a string, before the value.
void header(Out &o, int no, const char *name, std::string_view value) {
  o.num(static_cast<uint64_t>(no), 1);
  if (no == 0) o.str(name);
  o.str(value);
}

void headers(const cli_t *c, const header_t *rq, Out &o) {
  const http_hdr *h = request_of(rq);
  const bool json = (rq->svci.flags & kFlagJsonCall) != 0;
  Out hs;
  int n = 0;
  // A JSON call gets its own content type and length; the request's own two are skipped in the
  // loop below so that neither is sent twice.
  if (json) {
    header(hs, 9, nullptr, "application/json"), n++;
    header(hs, 10, nullptr, std::to_string(static_cast<long long>(zsv_body_length(rq)))), n++;
  }
  for (const kivp_shdr_tab_s &row : _kivp_shdr_tab) {
    if (json && (row.slot == KIVP_SHDR_CONTENT_LENGTH || row.slot == KIVP_SHDR_CONTENT_TYPE)) continue;
    const char *v = text(rq, h->shdr[row.slot]);
    if (v == nullptr) continue;
    const int no = get_ozpv2_reqshdr_no(row.slot);
    // A slot without a number gives -1, which becomes 0, so the header goes out with its name.
    header(hs, no > 0 ? no : 0, row.name, v), n++;
  }
  for (int i = 0; i < h->dhcount && i < HTTP_HDR_DHDR_MAX; i++) {
    const char *name = text(rq, h->dhdr[i].key);
    // Without this check a client header could take the place of the values added in the TLS part
    // below.
    if (name == nullptr || zsv_reserved_header(name)) continue;
    const char *v = text(rq, h->dhdr[i].value);
    header(hs, get_ozpv2_reqdhdr_no(name), name, v != nullptr ? v : ""), n++;
  }
  if (c != nullptr && (c->clitype & CLITYPE_TLS) != 0) {
    const int opts = c->ssl_ind >= 0 && _shmc.ssl != nullptr && c->ssl_ind < _shmc.sysinfo->ssl_count
                         ? _shmc.ssl[c->ssl_ind].options
                         : 0;
    const int *env = h->ssl_env_vars;
    // The same two options as in version 1 decide what is sent, but numbers 31 to 34 stand for the
    // names.
    if (opts & SSL_OPT_STDENVVARS) {
      if (const char *v = text(rq, env[KIVP_SSL_ENV_SESSION_ID])) header(hs, 34, nullptr, v), n++;
      if (const char *v = text(rq, env[KIVP_SSL_ENV_CIPHER])) header(hs, 31, nullptr, v), n++;
      if (env[KIVP_SSL_ENV_KEYSIZE] > 0) header(hs, 32, nullptr, std::to_string(env[KIVP_SSL_ENV_KEYSIZE])), n++;
    }
    if (opts & SSL_OPT_EXPORTCERTDATA)
      if (const char *v = text(rq, env[KIVP_SSL_ENV_CLIENT_CERT])) header(hs, 33, nullptr, v), n++;
  }
  // The count goes ahead of the headers, which is why they were built in a separate Out.
  o.num(static_cast<uint64_t>(n), 2);
  o.bytes().append(hs.bytes());
  if (hs.too_long()) o.fail();
}

// A frame behind a copy of the native header; null after the client was answered.
header_t *frame_record(cli_t *c, const header_t *hp, int bodytype, const std::string &body, bool request) {
  const int size = OVMSG_HDR_SIZE + OZP2_HDR_SIZE + static_cast<int>(body.size());
  auto *out = static_cast<header_t *>(OVMEM_ALLOC(static_cast<size_t>(size), "zsv(v2) request", OVMEM_SERVER));
  if (out == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", size, OVLOG_POS);
    if (c != nullptr) {
      // Only a request record has an http_hdr behind its native header. In a WebSocket record the
      // payload starts there, so reading these fields would take payload bytes for them.
      if (request) {
        c->protono = request_of(hp)->protono;
        c->method = request_of(hp)->method;
        c->vhosti = request_of(hp)->vhosti;
      }
      kivc_http_error(c, 500, "[ERR-00006] Malloc failed. {size=%d}", size);
    }
    return nullptr;
  }
  memcpy(out, hp, OVMSG_HDR_SIZE);
  ozpv2_header *f = ozp2_frame(out);
  frame_head(f, bodytype);
  // The frame states the body length alone, while svci.len below also counts the 12 bytes of the
  // frame header. Neither includes the native header.
  f->msg = be32(static_cast<uint32_t>(body.size()));
  memcpy(f + 1, body.data(), body.size());
  out->svci.len = OZP2_HDR_SIZE + static_cast<int>(body.size());
  out->asize = out->svci.len;
  return out;
}

// Pairs a wire number with the header name it replaces; names are matched without regard to case.
struct HeaderNo {
  int no;
  const char *name;
};
// The numbered header names an other header may carry; any other name travels written out.
constexpr HeaderNo kOtherHeaderNo[] = {
    {3, "Accept-Encoding"},        {5, "Authorization"},           {6, "Cache-Control"},
    {8, "Content-Encoding"},       {12, "Cookie2"},                {13, "From"},
    {19, "Origin"},                {20, "Pragma"},                 {21, "Proxy-Authorization"},
    {22, "Range"},                 {24, "Sec-WebSocket-Accept"},   {25, "Sec-WebSocket-Key"},
    {26, "Sec-WebSocket-Protocol"}, {27, "Sec-WebSocket-Version"}, {28, "Transfer-Encoding"},
    {29, "Upgrade"},               {31, "OZP-SSL-CIPHER"},         {32, "OZP-SSL-CIPHER-USEKEYSIZE"},
    {33, "OZP-SSL-CLIENT-CERT"},   {34, "OZP-SSL-SESSION-ID"},
};
// Standard slots 0..14 in table order.
constexpr int kStdHeaderNo[HTTP_HDR_SHDR_SLOTS] = {10, 7, 9, 23, 30, 14, 1, 4, 2, 11, 16, 18, 15, 17, 29};

}  // namespace

// A method is a single bit, and its number is the bit position plus one: 1 gives 1 and 1 << 26
// gives 27. Bit 28 is the exception and gives 28. Other values give 0.
int get_ozpv2_method_no(int method) {
  if (method == 0x10000000) return 28;
  for (int k = 0; k <= 26; k++)
    if (method == (1 << k)) return k + 1;
  return 0;
}

// HTTP/2 shares number 3 with 1.1. A 0 tells transform_to_ozpv2_format to write the version out as
// text.
int get_ozpv2_httpversion_no(int protono) {
  switch (protono) {
    case HTTP_PROTO_09: return 1;
    case HTTP_PROTO_10: return 2;
    case HTTP_PROTO_11:
    case HTTP_PROTO_20: return 3;
    default: return 0;
  }
}

// Slot 0 gives 10 and slot 14 gives 29. A slot outside the table gives -1, where the lookup by
// name gives 0 for no match.
int get_ozpv2_reqshdr_no(int slot) { return slot >= 0 && slot < HTTP_HDR_SHDR_SLOTS ? kStdHeaderNo[slot] : -1; }

int get_ozpv2_reqdhdr_no(const char *name) {
  if (name == nullptr) return 0;
  for (const HeaderNo &h : kOtherHeaderNo)
    if (strcasecmp(h.name, name) == 0) return h.no;
  return 0;
}

// Expects msg in host order. For a control frame it clears msg, which holds a code there and not a
// body length, so a caller that still needs the value must pass a copy.
int get_ozpv2_msgtype(ozpv2_header *f) {
  const int flags = f->bodytype;
  switch (flags & OZP2_BT_MASK) {
    case OZP2_BT_CONTROL: {
      // The first byte on the wire is the top byte in host order: 05 00 00 00 reads as 0x05000000
      // and gives code 5.
      const int code = static_cast<int>(f->msg >> 24);
      f->msg = 0;
      // A code other than suspend and resume is taken as an unregister.
      return code == OZP2_CTL_SUSPEND ? SUSPEND : code == OZP2_CTL_RESUME ? RESUME : UNREGISTER;
    }
    case OZP2_BT_REGISTER: return REGISTER;
    case OZP2_BT_PING: return NPING;
    case OZP2_BT_PONG: return ovmsg_reply_ok(NPING);
    case OZP2_BT_REQUEST: return HTTP_REQUEST;
    case OZP2_BT_REPLY_HEAD:
    case OZP2_BT_REPLY_DATA:
      // The error bit is tested first, so it wins over the last bit.
      if (flags & OZP2_BT_ERROR) return ovmsg_reply_err(HTTP_REQUEST);
      return (flags & OZP2_BT_LAST) ? HTTP_REPLY_LAST : HTTP_REPLY_PART;
    case OZP2_BT_WS_DATA:
    case OZP2_BT_WS_ATTRS: return WEBSOCKET_DATA;
    case OZP2_BT_WS_ANSWER: return WEBSOCKET_REPLY;
    case OZP2_BT_WS_PUSH: return WEBSOCKET_PUSH;
    case OZP2_BT_WS_CLOSE: return WEBSOCKET_CLOSE;
    default: return -1;
  }
}

int get_ozpv2_attrs(header_t *hp, const ozpv2_header *f, int len, int *bytes) {
  // Frames are cut from a byte stream at any offset: the header is read through a copy.
  ozpv2_header copy;
  // The copy also keeps the caller's msg intact, since get_ozpv2_msgtype clears it for control
  // frames.
  memcpy(&copy, f, sizeof copy);
  const int t = copy.bodytype & OZP2_BT_MASK;
  hp->msgtype = get_ozpv2_msgtype(&copy);
  const auto *body = reinterpret_cast<const uint8_t *>(f) + OZP2_HDR_SIZE;
  // On entry *bytes counts what has been received from the start of the frame. On return it is how
  // many body bytes the attributes took, so data starts that far into the body. It is 0 with
  // OZP2_ATTRS_MORE, and the caller has to come back with more input.
  const int buffered = *bytes - OZP2_HDR_SIZE;
  int last = -1;
  *bytes = 0;
  switch (t) {
    case OZP2_BT_CONTROL:
    case OZP2_BT_PONG:
    case OZP2_BT_REPLY_DATA: return OZP2_ATTRS_DONE;
    case OZP2_BT_REGISTER:
      if (len == 0) return OZP2_ATTRS_DONE;
      if (buffered < len) return OZP2_ATTRS_MORE;
      if (decode_list(hp, Ctx::Register, body, len, &last) < 0) return OZP2_ATTRS_BAD;
      // Set only after the whole list was decoded, and added to any flag that attribute 9 set.
      hp->svci.flags |= 0x1a60000;
      *bytes = len;  // a registration carries no data
      return OZP2_ATTRS_DONE;
    case OZP2_BT_WS_DATA:
    case OZP2_BT_WS_ANSWER:
    case OZP2_BT_WS_PUSH:
    case OZP2_BT_WS_CLOSE: {
      // These frames have no length for the attribute list alone, so decoding waits until the
      // whole body is there.
      if (buffered < len) return OZP2_ATTRS_MORE;
      const int used = decode_list(hp, Ctx::Ws, body, len, &last);
      if (used < 0) return OZP2_ATTRS_BAD;
      *bytes = used;
      return OZP2_ATTRS_DONE;
    }
    default: break;
  }
  if (len == 0) return OZP2_ATTRS_DONE;
  if (len < 2) return OZP2_ATTRS_BAD;
  if (buffered < 2) return OZP2_ATTRS_MORE;
  // The remaining types start with a 16-bit byte length, then the list. With n = 10 in a body of
  // 50, decoding needs only the first 12 bytes, *bytes becomes 12 and the other 38 are data.
  const int n = body[0] << 8 | body[1];
  // The block must lie inside the frame's body; one that claims more closes the link.
  if (n + 2 > len) return OZP2_ATTRS_BAD;
  if (buffered < n + 2) return OZP2_ATTRS_MORE;
  *bytes = n + 2;
  if (n == 0) return OZP2_ATTRS_DONE;
  // Only reply heads and WebSocket attribute frames may carry a nonempty block; for other types
  // that reach this point it is an error.
  if (t != OZP2_BT_REPLY_HEAD && t != OZP2_BT_WS_ATTRS) return OZP2_ATTRS_BAD;
  if (decode_list(hp, t == OZP2_BT_REPLY_HEAD ? Ctx::Reply : Ctx::ReplyWs, body + 2, n, &last) < 0)
    return OZP2_ATTRS_BAD;
  return OZP2_ATTRS_DONE;
}

const char *get_v2attrp_from_regmsg(const header_t *hp, int id, int *len) {
  *len = -1;
  const ozpv2_header *f = ozp2_frame(hp);
  // Needs msg in host order, unlike the frames built below, whose msg is already in wire order.
  const int body = static_cast<int>(f->msg);
  // The record must hold the frame header and the full body, or the search could run past its end.
  if (body <= 0 || hp->svci.len < OZP2_HDR_SIZE + body) return nullptr;
  const auto *p = reinterpret_cast<const uint8_t *>(f + 1);
  Cursor c(p, body);
  const int count = static_cast<int>(c.num(2));
  for (int k = 0; k < count && c.ok(); k++) {
    const int aid = static_cast<int>(c.num(1));
    const int type = static_cast<int>(c.num(1));
    if (!c.ok()) break;
    // Id 0 is never matched, as its value has a different layout. The first match wins; if it is
    // not a string, the search ends with null.
    if (aid == id && aid != 0) {
      if (type != OZP2_AT_STRING) break;
      int n = 0;
      const uint8_t *v = c.str(&n);
      if (v == nullptr) break;
      *len = n;
      // The text lies inside the record, so it lasts only as long as hp does and ends after *len
      // bytes, not at a terminator.
      return reinterpret_cast<const char *>(v);
    }
    skip(c, aid, type);
  }
  return nullptr;
}

// Writes the answer over the registration in hp, which must have room behind the frame header for
// 12 bytes on success or 35 on error. The frame's magic, version and body type stay as received.
header_t *make_ozpv2_regres_msg(header_t *hp, int error) {
  ozpv2_header *f = ozp2_frame(hp);
  Out o;
  if (error == 0) {
    o.num(2, 2);
    o.attr_num(1, OZP2_AT_U16, static_cast<uint16_t>(hp->svci.cd));
    // The code and rcode are read from the native header, so they must hold the answer's values
    // before this call.
    o.attr_num(5, OZP2_AT_U32, static_cast<uint32_t>(hp->rcode));
    hp->msgtype = ovmsg_reply_ok(REGISTER);
  } else {
    o.num(1, 2);
    o.attr_str(6, "Invalid registration message.");
    hp->msgtype = ovmsg_reply_err(REGISTER);
  }
  const std::string &b = o.bytes();
  memcpy(f + 1, b.data(), b.size());
  f->msg = be32(static_cast<uint32_t>(b.size()));
  hp->svci.len = OZP2_HDR_SIZE + static_cast<int>(b.size());
  return hp;
}

// Turns the received record into its own answer. The msgtype must still be that of the request,
// since it selects the code; null means that nothing is to be sent.
header_t *make_ozpv2_ctrlres_msg(header_t *hp, int error) {
  if (hp->asize == 0) return nullptr;
  const int code = hp->msgtype == SUSPEND      ? (error == 0 ? OZP2_CTL_SUSPEND_OK : OZP2_CTL_SUSPEND_NO)
                   : hp->msgtype == UNREGISTER ? (error == 0 ? OZP2_CTL_UNREG_OK : OZP2_CTL_UNREG_NO)
                                               : OZP2_CTL_ANSWER;
  ozpv2_header *f = ozp2_frame(hp);
  frame_head(f, OZP2_BT_CONTROL);
  f->msg = control_msg(code);
  hp->svci.len = OZP2_HDR_SIZE;
  return hp;
}

// Returns a new block for the caller to own, or null. CLIENT_CLOSED gives a control frame; any
// other msgtype gives a ping.
header_t *make_ozpv2_hdr_msg(int msgtype) {
  constexpr int size = OVMSG_HDR_SIZE + OZP2_HDR_SIZE;
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(size, "zsv(v2) control", OVMEM_SERVER));
  if (hp == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d %s", size, OVLOG_POS);
    return nullptr;
  }
  memset(hp, 0, size);
  hp->magic = OV_MAGIC;
  hp->type = TPROC_GST;
  hp->msgtype = msgtype;
  hp->svci.len = OZP2_HDR_SIZE;
  hp->asize = OZP2_HDR_SIZE;
  ozpv2_header *f = ozp2_frame(hp);
  if (msgtype == CLIENT_CLOSED) {
    frame_head(f, OZP2_BT_CONTROL);
    f->msg = control_msg(OZP2_CTL_CLIENT_CLOSED);
  } else {
    frame_head(f, OZP2_BT_PING);
  }
  return hp;
}

// Takes the same arguments as send_nmsg_nodata, but the two unnamed ones are ignored: the frame
// has room only for the flag.
int send_v2nmsg_nodata(int fd, int msgtype, int, int, int flag, int s) {
  ozpv2_header f;
  frame_head(&f, OZP2_BT_CONTROL);
  f.msg = control_msg(OZP2_CTL_DOWN);
  // The engine reads this one field least significant byte first.
  const auto u = static_cast<uint32_t>(flag);
  auto *r = reinterpret_cast<uint8_t *>(&f.reserved);
  // Written byte by byte so the order does not depend on the host: 0x01020304 goes out as 04 03 02
  // 01. It has to follow frame_head, which clears the field.
  r[0] = u & 0xff;
  r[1] = (u >> 8) & 0xff;
  r[2] = (u >> 16) & 0xff;
  r[3] = (u >> 24) & 0xff;
  if (zsv_write_control(fd, s, &f, OZP2_HDR_SIZE) != OZP2_HDR_SIZE) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[COM-00008] Write message failed. code=%d, type=%d %s", errno, msgtype, OVLOG_POS);
    return -1;
  }
  return 1;
}

// Builds the head first, since its length precedes it in the body: 4 bytes of length, the head,
// then the content. The caller owns the result; on null after a refusal or failed allocation, a
// given client has already been answered.
header_t *transform_to_ozpv2_format(cli_t *c, header_t *rq) {
  if (rq == nullptr) return nullptr;
  const http_hdr *h = request_of(rq);
  const int v = zsv_request_protono(c, rq);
  Out head;
  head.num(static_cast<uint64_t>(get_ozpv2_method_no(h->method)), 1);
  const int vno = get_ozpv2_httpversion_no(v);
  head.num(static_cast<uint64_t>(vno), 1);
  // Version number 0 announces that the version follows as text, so this string must come directly
  // after it.
  if (vno == 0) {
    char proto[16];
    snprintf(proto, sizeof proto, "HTTP/%01d.%01d", (v >> 16) & 0xff, v & 0xff);
    head.str(std::string_view(proto, 8));
  }
  head.str(uri_of(c, rq));
  attributes(c, rq, head);
  headers(c, rq, head);
  if (head.too_long()) {
    // A length the frame's 16-bit fields cannot state: refused rather than cut.
    if (c != nullptr) {
      kivc_http_error(c, 400, "[ERR-00052] The size of a request header field exceeds the server limit.");
    }
    return nullptr;
  }
  Out body;
  body.num(head.bytes().size(), 4);
  body.bytes().append(head.bytes());
  // Adds the content held in this record; if more is still to come, OZP2_BT_LAST is left out
  // below.
  if (h->content > 0 && h->plen > 0)
    body.bytes().append(reinterpret_cast<const char *>(h) + h->content, static_cast<size_t>(h->plen));
  const int bt = OZP2_BT_REQUEST | (body_still_arriving(c) ? 0 : OZP2_BT_LAST);
  return frame_record(c, rq, bt, body.bytes(), true);
}

header_t *transform_to_ozpv2_format_websocket(cli_t *c, header_t *rq) {
  if (rq == nullptr) return nullptr;
  Out body;
  // A list of one attribute, the client id, takes 8 bytes, and the payload follows it directly. It
  // has no length of its own in front, matching how get_ozpv2_attrs reads such frames.
  body.num(1, 2);
  body.attr_num(1, OZP2_AT_U32, static_cast<uint32_t>(rq->clid));
  if (rq->svci.len > 0) body.bytes().append(reinterpret_cast<const char *>(rq + 1), static_cast<size_t>(rq->svci.len));
  const int t = rq->msgtype == WEBSOCKET_CLOSE ? OZP2_BT_WS_CLOSE : OZP2_BT_WS_DATA;
  // Passes false because this record has payload, not an http_hdr, behind its native header.
  return frame_record(c, rq, t | (body_still_arriving(c) ? 0 : OZP2_BT_LAST), body.bytes(), false);
}
