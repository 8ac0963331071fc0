// OZP version 1: a request record becomes the engine's text records (S, C, R, M, P, the E
// variables, the H headers, "0000", then the body), and the header-only DOWN.
#include <strings.h>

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

// The longest original URI that request_uri accepts; its buffer is one byte larger for the
// terminator.
constexpr int kOriginalUriMax = 16384;
// Tested in svci.flags of the request, like kFlagFromFilter below; kPassOriginalUriAfterFilters is
// a bit of a server's options instead.
constexpr int kFlagReissued = 0x400000;
constexpr int kFlagFromFilter = 0x2000;
constexpr int kPassOriginalUriAfterFilters = 0x200;

// An offset of zero or below means the value is absent, so callers get null for a missing value
// rather than an empty string.
const char *str(const header_t *hp, int off) { return off > 0 ? kivp_str_at(hp, off) : nullptr; }

// The records of one request. A value that the four-digit length cannot state marks the whole
// set as refused: a cut header would reach the engine as a different request.
class Records {
 public:
  // The length counts the value alone, not the letter: add('M', "GET") appends "0003MGET". An
  // oversized value leaves the bytes untouched and sets a mark that is never cleared, so the
  // caller must test too_long() before using bytes().
  void add(char letter, std::string_view value) {
    if (value.size() > static_cast<size_t>(ZSV_V1_MAX_VALUE)) {
      too_long_ = true;
      return;
    }
    char len[8];
    snprintf(len, sizeof len, "%04d", static_cast<int>(value.size()));
    out_.append(len, 4);
    out_.push_back(letter);
    out_.append(value);
  }
  // Name, tab and value form one value, so the length limit applies to their sum: SERVER_PORT with
  // 80 is 11 + 1 + 2, giving "0014E" and then the pair.
  void pair(char letter, std::string_view name, std::string_view value) {
    std::string v;
    v.reserve(name.size() + 1 + value.size());
    v.append(name).push_back('\t');
    v.append(value);
    add(letter, v);
  }
  void end() { out_.append("0000", 4); }
  bool too_long() const { return too_long_; }
  const std::string &bytes() const { return out_; }

 private:
  std::string out_;
  bool too_long_ = false;
};

void tls_records(const cli_t *c, const header_t *rq, Records &r) {
  if (c == nullptr || (c->clitype & CLITYPE_TLS) == 0) return;
  // An ssl_ind outside the shared table yields no options, and so no TLS records.
  const int opts = c->ssl_ind >= 0 && _shmc.ssl != nullptr && c->ssl_ind < _shmc.sysinfo->ssl_count
                       ? _shmc.ssl[c->ssl_ind].options
                       : 0;
  const http_hdr *h = request_of(rq);
  if (opts & SSL_OPT_STDENVVARS) {
    if (const char *v = str(rq, h->ssl_env_vars[KIVP_SSL_ENV_SESSION_ID])) r.pair('H', "OZP-SSL-SESSION-ID", v);
    if (const char *v = str(rq, h->ssl_env_vars[KIVP_SSL_ENV_CIPHER])) r.pair('H', "OZP-SSL-CIPHER", v);
    // This slot holds the key size itself, not an offset to a string, so it is converted rather
    // than looked up.
    if (h->ssl_env_vars[KIVP_SSL_ENV_KEYSIZE] > 0)
      r.pair('H', "OZP-SSL-CIPHER-USEKEYSIZE", std::to_string(h->ssl_env_vars[KIVP_SSL_ENV_KEYSIZE]));
  }
  if (opts & SSL_OPT_EXPORTCERTDATA)
    if (const char *v = str(rq, h->ssl_env_vars[KIVP_SSL_ENV_CLIENT_CERT])) r.pair('H', "OZP-SSL-CLIENT-CERT", v);
}

// Falls back to "/" without a client or a valid URI index, so the C record has a value in those
// cases too. Match kinds 3 and 4 give "/" as well, in place of their configured text.
std::string context_path(const cli_t *c) {
  if (c == nullptr || c->urii < 0 || _shmc.uri == nullptr || c->urii >= _shmc.sysinfo->uri_count) return "/";
  const uri_info_t &u = _shmc.uri[c->urii];
  if (u.match == 3 || u.match == 4) return "/";
  return u.uri;
}

// Prefers the original URI and rebuilds one from the parsed parts when that is not allowed or
// yields nothing. Path "/a", parameters "v=1" and query "x=2" become "/a;v=1?x=2". The request is
// not const because zsv_use_original_uri may clear one of its flags.
std::string request_uri(cli_t *c, header_t *rq) {
  const int svri = c != nullptr ? c->svri : -1;
  if (zsv_use_original_uri(rq, svri)) {
    char buf[kOriginalUriMax + 1];
    if (zsv_original_uri(rq, buf, sizeof buf) > 0) return buf;
  }
  const http_hdr *h = request_of(rq);
  std::string u;
  if (const char *p = str(rq, h->uri[KIVP_URI_PATH])) u = p;
  if (const char *p = str(rq, h->uri[KIVP_URI_PATH_PARAMS])) u.append(";").append(p);
  if (const char *q = str(rq, h->uri[KIVP_URI_QUERY])) u.append("?").append(q);
  return u;
}

void variable_records(const header_t *rq, Records &r) {
  const http_hdr *h = request_of(rq);
  r.pair('E', "REMOTE_ADDR", h->direct_remote_sa.addrstr);
  r.pair('E', "REMOTE_PORT", std::to_string(h->remote_sa.port));
  r.pair('E', "SERVER_NAME", zsv_request_host(rq));
  r.pair('E', "SERVER_PORT", std::to_string(h->local_sa.port));
  r.pair('E', "REQUEST_SCHEME", zsv_request_scheme(rq));
  const char *scheme = str(rq, h->uri[KIVP_URI_AUTH_SCHEME]);
  if (scheme == nullptr) return;
  r.pair('E', "AUTH_TYPE", scheme);
  const char *user = str(rq, h->uri[KIVP_URI_USER]);
  // A name found in the request is not enough: without the verified flags the engine gets
  // AUTH_TYPE but no REMOTE_USER.
  if (strcasecmp(scheme, "Basic") == 0 && user != nullptr && zsv_user_verified(rq)) r.pair('E', "REMOTE_USER", user);
}

void header_records(const header_t *rq, bool hidden, Records &r) {
  const http_hdr *h = request_of(rq);
  for (const kivp_shdr_tab_s &row : _kivp_shdr_tab) {
    const char *v = str(rq, h->shdr[row.slot]);
    if (v == nullptr) continue;
    // A hidden request is sent without its body, so a stated length would make the engine wait for
    // bytes that do not come.
    if (hidden && strcasecmp(row.name, "content-length") == 0) continue;
    r.pair('H', row.name, v);
  }
  for (int i = 0; i < h->dhcount && i < HTTP_HDR_DHDR_MAX; i++) {
    const char *name = str(rq, h->dhdr[i].key);
    // Drops client headers that bear the names tls_records writes, so a client cannot supply those
    // values itself.
    if (name == nullptr || zsv_reserved_header(name)) continue;
    const char *v = str(rq, h->dhdr[i].value);
    r.pair('H', name, v != nullptr ? v : "");
  }
}

}  // namespace

// The high half is in txclii and the low half in clen. Each goes through uint32_t first, or a low
// half with its top bit set would sign-extend over the high half: txclii 0 and clen -1 give
// 4294967295.
int64_t zsv_body_length(const header_t *hp) {
  return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(hp->txclii)) << 32 |
                              static_cast<uint32_t>(hp->clen));
}

std::string zsv_request_scheme(const header_t *rq) {
  const char *s = str(rq, request_of(rq)->uri[KIVP_URI_SCHEME]);
  if (s == nullptr) return "HTTP";
  // The extra byte leaves room for the terminator; the resize afterwards cuts the string to the
  // text really written.
  std::string out(strlen(s) + 1, '\0');
  change_to_cgienv_form(s, out.data());
  out.resize(strlen(out.c_str()));
  return out;
}

// Returns the lower of the request's version and the cap, so an older request is never raised. The
// cap is 1.1 unless the client's assigned spr entry sets its own.
int zsv_request_protono(const cli_t *c, const header_t *rq) {
  int cap = HTTP_PROTO_11;
  if (c != nullptr && c->nodespri >= 0) {
    // The low 16 bits of nodespri count from max_cindex; subtracting it gives the index into spr,
    // which is range-checked before use.
    const int s = (c->nodespri & 0xffff) - max_cindex;
    if (s >= 0 && s < spr_size && spr[s].http_protono > 0) cap = spr[s].http_protono;
  }
  const int v = request_of(rq)->protono;
  return v > cap ? cap : v;
}

// The host in the URI wins if the host info is present too, then the virtual host's name, then the
// node's.
const char *zsv_request_host(const header_t *rq) {
  const http_hdr *h = request_of(rq);
  if (const char *host = str(rq, h->uri[KIVP_URI_HOST]); host != nullptr && h->uri[KIVP_URI_HOSTINFO] > 0) return host;
  if (h->vhosti >= 0 && _shmc.vhost != nullptr && h->vhosti < _shmc.node->vhost_count)
    return _shmc.vhost[h->vhosti].hostname;
  return _shmc.node != nullptr ? _shmc.node->hostname : "";
}

// Has a side effect: when it returns true it clears kFlagFromFilter. A reissued request with flags
// 0x402000 and the server option set gives true once and is left with 0x400000, so a second call
// on it gives false. Call it once per conversion.
bool zsv_use_original_uri(header_t *rq, int svri) {
  const int f = rq->svci.flags;
  if (f & kFlagReissued) {
    const bool pass = svri >= 0 && svri < _shmc.node->svr_count &&
                      (_shmc.svr[svri].options & kPassOriginalUriAfterFilters) != 0;
    if (!((f & kFlagFromFilter) && pass)) return false;
  }
  rq->svci.flags &= ~kFlagFromFilter;
  return true;
}

int zsv_original_uri(const header_t *rq, char *out, int size) {
  const int n = original_uri(rq, out, size);
  if (n <= 0) return n;
  if (request_of(rq)->uri[KIVP_URI_HOSTINFO] <= 0) return n;
  const char *sep = strstr(out, "://");
  if (sep == nullptr) return n;
  const char *path = strchr(sep + 3, '/');
  if (path == nullptr) {
    strcpy(out, "/");
    return 1;
  }
  const int len = static_cast<int>(strlen(path));
  // Source and target overlap in the same buffer, hence memmove; the extra byte carries the
  // terminator.
  memmove(out, path, static_cast<size_t>(len) + 1);
  return len;
}

// When true, transform_to_zsv_format sends neither the body nor its length. It applies to GET, PUT
// and DELETE on URI entries that ask for it.
bool zsv_hidden_path(const cli_t *c, const header_t *rq) {
  if (c == nullptr || c->urii < 0 || _shmc.uri == nullptr || c->urii >= _shmc.sysinfo->uri_count) return false;
  if (_shmc.uri[c->urii].use_hidden_path == 0) return false;
  const int m = request_of(rq)->method;
  return m == OV_METHOD_GET || m == OV_METHOD_PUT || m == OV_METHOD_DELETE;
}

bool zsv_user_verified(const header_t *rq) {
  return (rq->svci.flags & (KIVP_RQ_AUTH_DONE | KIVP_RQ_USER_FROM_CERT)) != 0;
}

// The list must match the names that tls_records writes: a name added there needs adding here too.
// The version 2 headers are filtered through it as well.
bool zsv_reserved_header(const char *name) {
  static constexpr const char *kReserved[] = {"OZP-SSL-CLIENT-CERT", "OZP-SSL-SESSION-ID", "OZP-SSL-CIPHER",
                                              "OZP-SSL-CIPHER-USEKEYSIZE"};
  for (const char *r : kReserved)
    if (strcasecmp(name, r) == 0) return true;
  return false;
}

// Returns a new block for the caller to own. Null means no request, or a refusal or failed
// allocation, for which the client, if given, has already been answered with 400 or 500.
header_t *transform_to_zsv_format(cli_t *c, header_t *rq) {
  if (rq == nullptr) return nullptr;
  const http_hdr *h = request_of(rq);
  const int v = zsv_request_protono(c, rq);
  const bool hidden = zsv_hidden_path(c, rq);
  Records r;
  tls_records(c, rq, r);
  r.add('S', zsv_request_host(rq));
  r.add('C', context_path(c));
  // May clear a flag in rq, so it has to run before the native header is copied into the result.
  r.add('R', request_uri(c, rq));
  const char *method = get_method_name(h->method);
  r.add('M', method != nullptr ? method : "INVALID");
  char proto[16];
  // The major number is in the upper 16 bits and the minor in the lower: 0x10001 prints as
  // "HTTP/1.1".
  snprintf(proto, sizeof proto, "HTTP/%01d.%01d", (v >> 16) & 0xff, v & 0xff);
  r.add('P', proto);
  variable_records(rq, r);
  header_records(rq, hidden, r);
  r.end();
  if (r.too_long()) {
    // A value the engine's length field cannot carry is refused like an over-long header field.
    if (c != nullptr) {
      kivc_http_error(c, 400, "[ERR-00052] The size of a request header field exceeds the server limit.");
    }
    return nullptr;
  }
  const int rec_len = static_cast<int>(r.bytes().size());
  const int64_t clen = zsv_body_length(rq);
  // The total length only decides whether a body goes along; the bytes copied are the h->plen held
  // in this record.
  const bool with_body = clen > 0 && !hidden && h->content > 0 && h->plen > 0;
  const int body = with_body ? h->plen : 0;
  const int size = OVMSG_HDR_SIZE + rec_len + body;
  auto *out = static_cast<header_t *>(OVMEM_ALLOC(static_cast<size_t>(size), "zsv(v1) request", OVMEM_SERVER));
  if (out == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", size, OVLOG_POS);
    if (c != nullptr) {
      const http_hdr *rh = request_of(rq);
      c->protono = rh->protono;
      c->method = rh->method;
      c->vhosti = rh->vhosti;
      kivc_http_error(c, 500, "[ERR-00006] Malloc failed. {size=%d}", size);
    }
    return nullptr;
  }
  memcpy(out, rq, OVMSG_HDR_SIZE);
  char *b = reinterpret_cast<char *>(out + 1);
  memcpy(b, r.bytes().data(), static_cast<size_t>(rec_len));
  if (hidden) out->clen = out->txclii = 0;
  if (clen > 0 && !hidden) {
    // For a stream, txclii is needed for the length of the text records, so the high half of the
    // body length moves to asize. zsv_body_length therefore no longer applies to the result.
    if (rq->msgtype == HTTP_REQUEST_STREAM) {
      out->asize = rq->txclii;
      out->txclii = rec_len;
    }
    if (body > 0) memcpy(b + rec_len, reinterpret_cast<const char *>(h) + h->content, static_cast<size_t>(body));
  }
  out->svci.len = rec_len + body;
  // Skipped for a stream because asize may already hold the high half of the body length.
  if (rq->msgtype != HTTP_REQUEST_STREAM) out->asize = out->svci.len;
  return out;
}

// Returns 1 when the whole header was written and -1 otherwise; a short write counts as a failure.
int send_nmsg_nodata(int fd, int msgtype, int v1, int v2, int flag, int s) {
  header_t h{};
  h.magic = OV_MAGIC;
  h.type = my_nodeno;
  h.msgtype = msgtype;
  h.rcode = v1;
  h.svci.cd = v2;
  h.svci.flags = flag;
  if (flag == 1) snprintf(h.svci.name, sizeof h.svci.name, "%s", "Auto Scale");
  // Converts the header in place, so fields must be set before this call, and the log below uses
  // the msgtype argument rather than h.msgtype.
  _ovhton_header(&h, &h);
  if (zsv_write_control(fd, s, &h, OVMSG_HDR_SIZE) != OVMSG_HDR_SIZE) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[COM-00008] Write message failed. code=%d, type=%d %s", errno, msgtype, OVLOG_POS);
    return -1;
  }
  return 1;
}
