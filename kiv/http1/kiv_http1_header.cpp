// Header lines: the name and value split, one rule per known header (a table of entry points),
// the head of a request read line by line with its limits, the Host check, and the forwarded
// client address, which only a configured proxy may set.

#include <strings.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/kiv_core_access.h"
#include "kiv.h"
#include "http1/kiv_http1_hooks.h"
#include "kiv_http1.h"
#include "kiv_http1_fields.h"
#include "ovbytes_memo.h"
#include "ovhash.h"
#include "ovcoding.h"
#include "ovcontrol_bytes.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "ovreply.h"
#include "tls/kiv_tls.h"

namespace {

int vlen(const char *v) { return static_cast<int>(std::strlen(v)); }
bool is_white(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\f' || ch == '\v'; }

// A field value without its white space: *v moves past the spaces and tabs before it; the length
// left once the white space after it is cut (a value of one character is kept as it is).
template <typename Char>
size_t value_span(Char **v) {
  while (**v == ' ' || **v == '\t') ++*v;
  size_t len = std::strlen(*v);
  while (len > 1 && is_white((*v)[len - 1])) --len;
  return len;
}

int node_options() { return _shmc.node != nullptr ? _shmc.node->node_options : 0; }

// LimitRequestBody; 0 when there is none (0 or a negative upper half).
int64_t limit_request_body() {
  if (_shmc.node == nullptr || _shmc.node->limit_reqbody_high < 0) return 0;
  return (static_cast<int64_t>(_shmc.node->limit_reqbody_high) << 32) |
         static_cast<uint32_t>(_shmc.node->limit_reqbody_low);
}

// RFC 9110 token characters: the letters and digits and !#$%&'*+-.^_`|~.
bool is_tchar(char ch) { return kiv_token_chars.in[static_cast<unsigned char>(ch)]; }

bool is_hex(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); }

// The letters, digits, unreserved marks and sub-delims of a host name: every request's Host
// value is checked a character at a time.
constexpr kiv_char_table kHostChars("-._~!$&'()*+,;=");

// One character of a host name (unreserved and sub-delims); within brackets ':' as well. A '%'
// must start a percent-encoded octet.
bool host_chars(const char *p, const char *end, bool bracketed) {
  for (; p < end; ++p) {
    const char ch = *p;
    if (kHostChars.in[static_cast<unsigned char>(ch)]) continue;
    if (ch == ':' && bracketed) continue;
    if (ch == '%' && end - p >= 3 && is_hex(p[1]) && is_hex(p[2])) {
      p += 2;
      continue;
    }
    return false;
  }
  return true;
}

// ---- Rules of single headers ----

// value is len bytes followed by a NUL (and holds none).
using rule_fn = int (*)(cli_t *, const char *name, const char *value, int len, int slot, int bit);

int too_many_fields(cli_t *c) {
  return kivc_http_error(c, 400, "[ERR-00053] The number of request header fields exceeds the server limit.");
}

int other(cli_t *c, const char *name, const char *value, int len, int, int) {
  // A repeated name joins its first entry, as every entry does once the head is complete, so that
  // repeats do not use up the packet's table of other fields; a new name beyond the table is the
  // same refusal as one beyond LimitRequestFields.
  const http_hdr *rq = request_of(c->rhp);
  const int count = rq->dhcount < HTTP_HDR_DHDR_MAX ? rq->dhcount : HTTP_HDR_DHDR_MAX;
  for (int i = 0; i < count; ++i) {
    const char *key = kivp_str_at(c->rhp, rq->dhdr[i].key);
    if (key == nullptr || strcasecmp(key, name) != 0) continue;
    if (__put_kivp_dhdr(&c->rhp, name, value, len, ISAPI_EDIT_ADD) >= 0) return 1;
    return kivc_http_error(c, 500, "[ERR-00058] Realloc failed.");
  }
  if (count >= HTTP_HDR_DHDR_MAX) return too_many_fields(c);
  return put_kivp_dhdr(c, name, value, len) < 0 ? -1 : 1;
}

int merge(cli_t *c, const char *, const char *value, int len, int slot, int) {
  return merge_kivp_shdr(c, slot, value, len) < 0 ? -1 : 1;
}

int conditional(cli_t *c, const char *name, const char *value, int len, int slot, int bit) {
  request_of(c->rhp)->flags |= bit;
  return slot >= 0 ? merge(c, name, value, len, slot, bit) : other(c, name, value, len, slot, bit);
}

int range(cli_t *c, const char *name, const char *value, int len, int slot, int bit) {
  c->range_flag = 1;
  return other(c, name, value, len, slot, bit);
}

int accept_encoding(cli_t *c, const char *name, const char *value, int len, int slot, int bit) {
  c->compress = ov_accept_encoding_gzip(value) == 1 ? COMPRESS_OFFERED : COMPRESS_NO;
  return other(c, name, value, len, slot, bit);
}

// Basic credentials: user (slot 7) and password (slot 8); never logged.
int basic_credentials(cli_t *c, const char *encoded) {
  while (*encoded == ' ' || *encoded == '\t') ++encoded;
  if (std::strlen(encoded) >= KIV_LINE_SIZE) return 1;
  char decoded[KIV_LINE_SIZE];
  _base64_decode(decoded, encoded);
  char *colon = std::strchr(decoded, ':');
  if (colon == nullptr) return 1;
  *colon = '\0';
  if (put_kivp_uri(c, KIVP_URI_USER, decoded, vlen(decoded)) < 0) return -1;
  if (put_kivp_uri(c, KIVP_URI_PASSWORD, colon + 1, vlen(colon + 1)) < 0) return -1;
  // The user name is cut to the connection's and the statistics row's widths.
  // The status rows show the name only: one whose room is short reads "" (logged).
  kivc_set_user(c, decoded, std::strlen(decoded));
  if (cli_stat_base != nullptr) {
    char *row = cli_stat_base[c->no].usrname;
    std::snprintf(row, sizeof cli_stat_base[c->no].usrname, "%.*s",
                  static_cast<int>(sizeof cli_stat_base[c->no].usrname - 1), decoded);
  }
  return 1;
}

int authorization(cli_t *c, const char *name, const char *value, int len, int slot, int bit) {
  // Two sets of credentials leave it to each reader which one counts.
  if (request_of(c->rhp)->uri[KIVP_URI_AUTH_SCHEME] > 0)
    return kivc_http_error(c, 400, "[ERR-00001] Input header error. {authorization}");
  const char *space = std::strchr(value, ' ');
  int r = 1;
  if (space != nullptr) {
    const int wlen = static_cast<int>(space - value);
    if (put_kivp_uri(c, KIVP_URI_AUTH_SCHEME, value, wlen) < 0) return -1;
    if (wlen == 5 && strncasecmp(value, "Basic", 5) == 0) r = basic_credentials(c, space + 1);
  } else if ((node_options() & NODE_OPT_BARE_AUTH_IS_BASIC) != 0) {
    if (put_kivp_uri(c, KIVP_URI_AUTH_SCHEME, "Basic", 5) < 0) return -1;
    r = basic_credentials(c, value);
  } else if (put_kivp_uri(c, KIVP_URI_AUTH_SCHEME, "BOGUS", 5) < 0) {
    return -1;
  }
  return r < 0 ? -1 : other(c, name, value, len, slot, bit);
}

// The routing cookies are taken out of the value; the rest goes into the Cookie slot.
int cookie(cli_t *c, const char *, const char *value, int len, int, int) {
  std::string edited(value, static_cast<size_t>(len));
  return kiv_http1_hooks.cookie_header(c, edited.data());
}

int connection(cli_t *c, const char *name, const char *value, int len, int slot, int bit) {
  struct token_row {
    const char *word;
    int bit;
  };
  static constexpr token_row kTokens[] = {
      {"Keep-Alive", HTTP_HDR_CONN_KEEPALIVE},
      {"Close", HTTP_HDR_CONN_CLOSE},
      {"Upgrade", HTTP_HDR_CONN_UPGRADE},
      {"HTTP2-Settings", HTTP_HDR_CONN_HTTP2_SETTINGS},
  };
  std::string copy(value, std::min(static_cast<size_t>(len), static_cast<size_t>(KIV_LINE_SIZE - 1)));
  size_t pos = 0;
  while (pos <= copy.size()) {
    size_t comma = copy.find(',', pos);
    if (comma == std::string::npos) comma = copy.size();
    size_t a = pos, b = comma;
    while (a < b && is_white(copy[a])) ++a;
    while (b > a && is_white(copy[b - 1])) --b;
    for (const token_row &t : kTokens)
      if (strncasecmp(copy.c_str() + a, t.word, std::strlen(t.word)) == 0 && b - a >= std::strlen(t.word)) {
        c->http_flags |= t.bit;
        request_of(c->rhp)->flags |= t.bit;
      }
    pos = comma + 1;
  }
  return merge(c, name, value, len, slot, bit);
}

// The value of a Content-Length text: -1 not decimal digits, -2 beyond 64 bits.
int64_t content_length_value(const char *text) {
  while (*text == '0') ++text;
  int64_t v = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    if (v > (INT64_MAX - (*p - '0')) / 10) return -2;
    v = v * 10 + (*p - '0');
  }
  return v;
}

void store_length(cli_t *c, int64_t len) {
  request_of(c->rhp)->clen = len;
  c->rhp->clen = static_cast<int32_t>(len & 0xffffffff);
  c->rhp->txclii = static_cast<int32_t>(len >> 32);
}

int content_length(cli_t *c, const char *, const char *value, int text_len, int slot, int) {
  bool zeros = *value != '\0';
  for (const char *p = value; *p != '\0'; ++p) zeros = zeros && *p == '0';
  const int64_t len = zeros ? 0 : content_length_value(value);
  if (*value == '\0' || len == -1)
    return kivc_http_error(c, 400, "[ERR-00111] Invalid Content-Length. {content-length=%s}", value);
  if (len == -2)
    return kivc_http_error(c, 413, "[ERR-00112] The Content-Length exceeds the capacity limit. {content-length=%s}",
                           value);
  // A length beside chunked, or two different lengths, lets two readers of the same bytes see two
  // different bodies: refused as request smuggling.
  const char *earlier = kivp_str_at(c->rhp, request_of(c->rhp)->shdr[KIVP_SHDR_CONTENT_LENGTH]);
  if ((c->flags & CLI_CHUNKED) != 0 || (earlier != nullptr && content_length_value(earlier) != len))
    return kivc_http_error(c, 400, "[ERR-00111] Invalid Content-Length. {content-length=%s}", value);
  if (!zeros) {
    const int64_t limit = limit_request_body();
    if (limit > 0 && len > limit)
      return kivc_http_error(c, 413, "[ERR-00113] The Content-Length(%lld) exceeds the LimitReqeustBody(%lld).",
                             static_cast<long long>(len), static_cast<long long>(limit));
    store_length(c, len);
  }
  return put_kivp_shdr(c, slot, value, text_len) < 0 ? -1 : 1;
}

int transfer_encoding(cli_t *c, const char *, const char *value, int, int, int) {
  // A second field, or one in an HTTP/1.0 request (which has no chunked framing), is read one way
  // by one reader and another way by the next.
  const kiv_te_verdict v =
      (c->flags & CLI_CHUNKED) != 0 || c->protono < HTTP_PROTO_11 ? KIV_TE_MALFORMED : kiv_transfer_coding(value);
  if (v == KIV_TE_MALFORMED)
    return kivc_http_error(c, 400, "[ERR-00171] Invalid Transfer-Encoding. {Transfer-Encoding=%s}", value);
  if (v == KIV_TE_UNKNOWN)
    return kivc_http_error(c, 501, "[ERR-00084] The transfer coding is not implemented. {Transfer-Encoding=%s}",
                           value);
  if (kivp_str_at(c->rhp, request_of(c->rhp)->shdr[KIVP_SHDR_CONTENT_LENGTH]) != nullptr)
    return kivc_http_error(c, 400, "[ERR-00111] Invalid Content-Length. {content-length=%s}",
                           kivp_str_at(c->rhp, request_of(c->rhp)->shdr[KIVP_SHDR_CONTENT_LENGTH]));
  c->flags |= CLI_CHUNKED;
  store_length(c, 0);
  return 1;
}

int expect(cli_t *c, const char *name, const char *value, int len, int slot, int bit) {
  if (strcasecmp(value, "100-continue") != 0)
    return kivc_http_error(c, 417, "[ERR-00114] Expectation failed. Unknown expect. \"%s\".", value);
  if ((node_options() & NODE_OPT_IGNORE_EXPECT_100) == 0) c->rhp->svci.flags |= KIVP_RQ_EXPECT_CONTINUE;
  return other(c, name, value, len, slot, bit);
}

long checked_host_part(const char *value, size_t len);

int host(cli_t *c, const char *, const char *value, int len, int slot, int) {
  // Two Host fields name two sites, and which one routes depends on the reader; a value that is
  // no host and port (a '/', a space) would be reflected into redirects and passed to back ends.
  const long hlen =
      request_of(c->rhp)->shdr[KIVP_SHDR_HOST] > 0 ? -1 : checked_host_part(value, static_cast<size_t>(len));
  if (hlen < 0) return kivc_http_error(c, 400, "[ERR-00115] Invalid host. {%s}", value);
  if (put_kivp_shdr(c, slot, value, len) < 0) return -1;
  // An absolute URI named the host already.
  if (request_of(c->rhp)->uri[KIVP_URI_HOSTINFO] > 0) return 1;
  request_of(c->rhp)->uri[KIVP_URI_PORT] = c->local_sa->port;
  return put_kivp_uri(c, KIVP_URI_HOST, value, static_cast<int>(hlen)) < 0 ? -1 : 1;
}

// The first item of a forwarded-address value as a numeric address, marked set (port 1). False,
// and out unchanged, for an item longer than 96 characters or not an address.
bool first_address(const char *value, ov_sockaddr_t *out) {
  const size_t first = std::strcspn(value, ",");
  if (first > KIV_XFF_ITEM_MAX) return false;
  char addr[KIV_XFF_ITEM_MAX + 1];
  std::memcpy(addr, value, first);
  addr[first] = '\0';
  ov_sockaddr_t sa{};
  if (ov_sockaddr_info_get_numeric(&sa, addr, 0, 0) != 0) return false;
  *out = sa;
  out->port = 1;
  return true;
}

int forwarded_for(cli_t *c, const char *name, const char *value, int len, int slot, int bit) {
  // Only a configured proxy may name the client; a PROXY line has named it already.
  if (c->proxy_protocol_received == 0 && kiv_peer_is_trusted_proxy(c)) {
    ov_sockaddr_t sa{};
    cli_fwd_s *f = first_address(value, &sa) ? kiv_cli_fwd_take(c) : nullptr;
    if (f != nullptr) f->xff_client_sa = sa;
  }
  return other(c, name, value, len, slot, bit);
}

struct header_rule {
  const char *name;
  rule_fn rule;
  int slot;  // standard-header slot, -1 none
  int bit;   // packet header flag
};

// Known headers; any other name is kept as an other header.
constexpr header_rule kRules[] = {
    {"Accept",              merge,             KIVP_SHDR_ACCEPT,              0},
    {"Accept-Charset",      merge,             KIVP_SHDR_ACCEPT_CHARSET,      0},
    {"Accept-Language",     merge,             KIVP_SHDR_ACCEPT_LANGUAGE,     0},
    {"Accept-Encoding",     accept_encoding,   -1,                            0},
    {"Authorization",       authorization,     -1,                            0},
    {"Cookie",              cookie,            KIVP_SHDR_COOKIE,              0},
    {"Connection",          connection,        KIVP_SHDR_CONNECTION,          0},
    {"Content-Length",      content_length,    KIVP_SHDR_CONTENT_LENGTH,      0},
    {"Content-Type",        merge,             KIVP_SHDR_CONTENT_TYPE,        0},
    {"Expect",              expect,            -1,                            0},
    {"Host",                host,              KIVP_SHDR_HOST,                0},
    {"If-Match",            conditional,       KIVP_SHDR_IF_MATCH,            HTTP_HDR_IF_MATCH},
    {"If-None-Match",       conditional,       KIVP_SHDR_IF_NONE_MATCH,       HTTP_HDR_IF_NONE_MATCH},
    {"If-Modified-Since",   conditional,       KIVP_SHDR_IF_MODIFIED_SINCE,   HTTP_HDR_IF_MODIFIED_SINCE},
    {"If-Unmodified-Since", conditional,       KIVP_SHDR_IF_UNMODIFIED_SINCE, HTTP_HDR_IF_UNMODIFIED_SINCE},
    {"If-Range",            conditional,       -1,                            HTTP_HDR_IF_RANGE},
    {"Range",               range,             -1,                            0},
    {"Request-Range",       range,             -1,                            0},
    {"Referer",             merge,             KIVP_SHDR_REFERER,             0},
    {"Transfer-Encoding",   transfer_encoding, -1,                            0},
    {"Upgrade",             merge,             KIVP_SHDR_UPGRADE,             0},
    {"User-Agent",          merge,             KIVP_SHDR_USER_AGENT,          0},
    {"X-Forwarded-For",     forwarded_for,     -1,                            0},
};

constexpr auto kRuleLengths = [] {
  std::array<size_t, std::size(kRules)> lengths{};
  for (size_t i = 0; i < lengths.size(); ++i) lengths[i] = std::char_traits<char>::length(kRules[i].name);
  return lengths;
}();

// The rules' names in lower case. A name is compared a byte at a time with its bytes' 0x20 bit
// set: the names hold letters and '-' alone, and of the bytes that differ from '-' in that bit
// only CR, which is no token character, reaches the comparison.
constexpr size_t kRuleNameMax = 24;
constexpr auto kRuleLower = [] {
  std::array<std::array<char, kRuleNameMax>, std::size(kRules)> lower{};
  for (size_t i = 0; i < lower.size(); ++i)
    for (size_t k = 0; kRules[i].name[k] != '\0'; ++k) lower[i][k] = static_cast<char>(kRules[i].name[k] | 0x20);
  return lower;
}();
static_assert([] {
  for (const header_rule &r : kRules) {
    size_t k = 0;
    for (; r.name[k] != '\0'; ++k) {
      const char ch = r.name[k];
      if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '-')) return false;
    }
    if (k >= kRuleNameMax) return false;
  }
  return true;
}(), "rule names are letters and '-', shorter than kRuleNameMax");

bool is_rule_name(size_t i, const char *name, size_t len) {
  if (kRuleLengths[i] != len) return false;
  const char *lower = kRuleLower[i].data();
  size_t k = 0;
  for (; k + 8 <= len; k += 8) {
    uint64_t got = 0, want = 0;
    std::memcpy(&got, name + k, 8);
    std::memcpy(&want, lower + k, 8);
    if ((got | 0x2020202020202020ULL) != want) return false;
  }
  for (; k < len; ++k)
    if (static_cast<char>(name[k] | 0x20) != lower[k]) return false;
  return true;
}

// The rows of each first letter (the table keeps them together): [from, to) by letter 'a' .. 'z'.
struct rule_span {
  uint8_t from = 0, to = 0;
};
constexpr auto kRulesByLetter = [] {
  std::array<rule_span, 26> spans{};
  for (size_t i = 0; i < std::size(kRules); ++i) {
    rule_span &s = spans[static_cast<size_t>((kRules[i].name[0] | 0x20) - 'a')];
    if (s.from == s.to) s.from = static_cast<uint8_t>(i);
    s.to = static_cast<uint8_t>(i + 1);
  }
  return spans;
}();
static_assert([] {
  for (size_t i = 1; i < std::size(kRules); ++i)
    for (size_t j = i + 1; j < std::size(kRules); ++j)
      if ((kRules[j].name[0] | 0x20) == (kRules[i - 1].name[0] | 0x20) &&
          (kRules[i].name[0] | 0x20) != (kRules[j].name[0] | 0x20))
        return false;
  return true;
}(), "the rules of one first letter stand together");

// The trusted proxy items of the RPAFHeader list (after the header name), one at a time.
template <typename Fn>
bool any_trusted_item(Fn fn) {
  if (_shmc.node == nullptr) return false;
  const char *list = _shmc.node->rpaf_header;
  const size_t width = sizeof _shmc.node->rpaf_header;
  size_t pos = strnlen(list, width) + 1;
  while (pos < width && list[pos] != '\0') {
    const size_t len = strnlen(list + pos, width - pos);
    if (fn(std::string(list + pos, len))) return true;
    pos += len + 1;
  }
  return false;
}

}  // namespace

int kiv_host_name_valid(const char *host, size_t len) {
  if (len > 0 && host[0] == '[') {
    if (len < 3 || host[len - 1] != ']') return 0;
    return host_chars(host + 1, host + len - 1, true) ? 1 : 0;
  }
  return host_chars(host, host + len, false) ? 1 : 0;
}

namespace {

// The length of a Host value's host part (a name, or an address in brackets), or -1 when the
// value is no host with an optional port.
long host_part_length(const char *value, size_t len) {
  const char *colon = static_cast<const char *>(std::memchr(value, ':', len));
  size_t hlen = colon != nullptr ? static_cast<size_t>(colon - value) : len;
  if (len > 0 && value[0] == '[') {
    const char *close = static_cast<const char *>(std::memchr(value, ']', len));
    if (close == nullptr) return -1;
    hlen = static_cast<size_t>(close + 1 - value);
  }
  if (kiv_host_name_valid(value, hlen) == 0) return -1;
  if (hlen == len) return static_cast<long>(hlen);
  if (value[hlen] != ':') return -1;
  // The port: up to five digits, at most 65535 (empty is allowed).
  const char *port = value + hlen + 1;
  const size_t plen = len - hlen - 1;
  if (plen > 5) return -1;
  long v = 0;
  for (size_t i = 0; i < plen; ++i) {
    if (port[i] < '0' || port[i] > '9') return -1;
    v = v * 10 + (port[i] - '0');
  }
  return v <= 65535 ? static_cast<long>(hlen) : -1;
}

// The last Host value that passed, with its host part's length: a client names the same host in
// every request, and one handler's requests come mostly from a few clients. Only the exact bytes
// of a value that passed give its answer again; any other value is checked.
thread_local ov_bytes_memo<128, long> last_host;

long checked_host_part(const char *value, size_t len) {
  if (const long *part = last_host.find(value, len)) return *part;
  const long part = host_part_length(value, len);
  if (part >= 0) last_host.keep(value, len, part);
  return part;
}

}  // namespace

int kiv_host_value_valid(const char *value) { return checked_host_part(value, std::strlen(value)) >= 0 ? 1 : 0; }

int kiv_has_control_byte(const char *text, bool tab_allowed) {
  const size_t from = ov_control_free_prefix(text, std::strlen(text));
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text) + from; *p != '\0'; ++p)
    if ((*p < 0x20 && !(tab_allowed && *p == '\t')) || *p == 0x7f) return 1;
  return 0;
}

kiv_te_verdict kiv_transfer_coding(const char *value) {
  // A comma-separated list; empty items are ignored. Each item is a coding name, optionally
  // followed by parameters (";" name "=" value), which no coding the handler reads takes.
  int codings = 0;
  bool chunked_last = false;
  bool other = false;
  const char *p = value;
  auto ows = [&p] {
    while (*p == ' ' || *p == '\t') ++p;
  };
  for (;;) {
    ows();
    if (*p == ',') {
      ++p;
      continue;
    }
    if (*p == '\0') break;
    const char *name = p;
    while (is_tchar(*p)) ++p;
    const size_t nlen = static_cast<size_t>(p - name);
    if (nlen == 0) return KIV_TE_MALFORMED;
    ows();
    const bool params = *p == ';';
    while (*p == ';') {
      ++p;
      ows();
      const char *pn = p;
      while (is_tchar(*p)) ++p;
      if (p == pn || *p != '=') return KIV_TE_MALFORMED;
      ++p;
      if (*p == '"') {
        for (++p; *p != '"'; ++p) {
          if (*p == '\\' && p[1] != '\0') ++p;
          else if (*p == '\0') return KIV_TE_MALFORMED;
        }
        ++p;
      } else {
        const char *pv = p;
        while (is_tchar(*p)) ++p;
        if (p == pv) return KIV_TE_MALFORMED;
      }
      ows();
    }
    if (*p != ',' && *p != '\0') return KIV_TE_MALFORMED;
    // chunked may come once, last, and takes no parameters: anything else leaves where the body
    // ends to each reader's guess.
    if (chunked_last) return KIV_TE_MALFORMED;
    const bool chunked = nlen == 7 && strncasecmp(name, "chunked", 7) == 0;
    if (chunked && params) return KIV_TE_MALFORMED;
    chunked_last = chunked;
    other = other || !chunked;
    ++codings;
  }
  if (codings == 0 || !chunked_last) return KIV_TE_MALFORMED;
  return other ? KIV_TE_UNKNOWN : KIV_TE_CHUNKED;
}

int splitKeyValueFromLine(char *line, char **name, char **value) {
  char *colon = std::strchr(line, ':');
  if (colon == nullptr) return -1;
  *colon = '\0';
  char *n = line;
  while (*n == ' ' || *n == '\t') ++n;
  char *end = n;
  while (*end != '\0' && !is_white(*end)) ++end;
  if (*end != '\0') {  // white space between the name and its colon
    *end = '\0';
    *name = n;
    return -2;
  }
  char *v = colon + 1;
  const size_t len = value_span(&v);
  v[len] = '\0';
  *name = n;
  *value = v;
  return 1;
}

namespace {

// The rule of a field whose name is a token of len bytes (any other name is kept as an other
// header): 1, or -1 refused.
int token_field_rule(cli_t *c, const char *name, size_t len, const char *value, size_t vlen) {
  // Every field of every request goes through this table: only the rows of its first letter and
  // its length are compared.
  const int first = name[0] | 0x20;
  const rule_span span = first >= 'a' && first <= 'z' ? kRulesByLetter[static_cast<size_t>(first - 'a')] : rule_span{};
  for (size_t i = span.from; i < span.to; ++i) {
    const header_rule &row = kRules[i];
    if (is_rule_name(i, name, len)) return row.rule(c, name, value, static_cast<int>(vlen), row.slot, row.bit) < 0 ? -1 : 1;
  }
  return other(c, name, value, static_cast<int>(vlen), -1, 0) < 0 ? -1 : 1;
}

// The rule of a field by its name (any other name is kept as an other header): 1, or -1 refused.
int field_rule(cli_t *c, const char *name, const char *value, size_t vlen) {
  // A field without a name (": v") is no field of any reader: passed on, each back end would
  // read it its own way.
  if (name[0] == '\0') return kivc_http_error(c, 400, "[ERR-00176] A request header field name is empty.");
  // Nor is a name with a byte outside the token set: each back end would cut, keep or refuse
  // it its own way. (The name is not quoted: it may hold bytes no log line should carry.)
  const char *end = name;
  for (; *end != '\0'; ++end)
    if (!kiv_token_chars.in[static_cast<unsigned char>(*end)])
      return kivc_http_error(c, 400, "[ERR-00177] A request header field name holds a character that is not a token character.");
  return token_field_rule(c, name, static_cast<size_t>(end - name), value, vlen);
}

// A decoded field's value without its white space (as value_span cuts it), its length known.
size_t known_value_span(const char **v, size_t len) {
  while (len > 0 && (**v == ' ' || **v == '\t')) {
    ++*v;
    --len;
  }
  while (len > 1 && is_white((*v)[len - 1])) --len;
  return len;
}

int control_byte_refused(cli_t *c) {
  return kivc_http_error(c, 400, "[ERR-00173] A request header field holds a control character.");
}

}  // namespace

int kiv_request_field(cli_t *c, const char *name, size_t, const char *value, size_t vlen) {
  // The checks of a header line, in its order: control bytes first (a trailing "\v" is refused,
  // not trimmed), then the value's white space.
  if (kiv_has_control_byte(name, true) != 0 || kiv_has_control_byte(value, true) != 0) return control_byte_refused(c);
  const char *v = value;
  const size_t len = known_value_span(&v, vlen);
  if (v[len] == '\0') return field_rule(c, name, v, len);
  // White space after the value: the rules take it without, from a copy (the caller's bytes stay
  // as they are).
  const std::string trimmed(v, len);
  return field_rule(c, name, trimmed.c_str(), len);
}

int kiv_request_field_checked(cli_t *c, const char *name, size_t nlen, const char *value, size_t vlen) {
  // The name is a token already: only an empty one is refused here.
  if (nlen == 0) return field_rule(c, name, value, vlen);
  const char *v = value;
  const size_t len = known_value_span(&v, vlen);
  if (v[len] == '\0') return token_field_rule(c, name, nlen, v, len);
  const std::string trimmed(v, len);
  return token_field_rule(c, name, nlen, trimmed.c_str(), len);
}

int parse_mime_header(cli_t *c, char *line) {
  // A bare CR, a vertical tab or another control byte is cut away or read differently by each
  // reader ("chunked\v"), and would be passed on to back ends as it is.
  if (kiv_has_control_byte(line, true) != 0) return control_byte_refused(c);
  char *name = nullptr;
  char *value = nullptr;
  // Without a colon the line is left as it came, and the message can show it.
  const int r = splitKeyValueFromLine(line, &name, &value);
  if (r == -1) {
    if (_shmc.node != nullptr && _shmc.node->ignore_missing_colon_err != 0) return 0;
    return kivc_http_error(c, 400, "[ERR-00110] A request header field is missing a colon separator. {%s}", line);
  }
  if (r == -2)
    return kivc_http_error(c, 400, "[ERR-00054] A request header field name is followed by white space. {%s}", name);
  return field_rule(c, name, value, std::strlen(value));
}

int kiv_fake_basic_auth(cli_t *c) {
  char line[KIV_LINE_SIZE];
  if (ssl_fake_basic_auth_line(c, line, sizeof line) == 0) return 1;
  // The header goes through the header parser, so the subject becomes the request's user as
  // credentials sent by the client would.
  if (parse_mime_header(c, line) < 0) return -1;
  // The certificate was verified in the handshake, so this user, unlike one a client merely
  // names in its own header, may be handed to programs (REMOTE_USER).
  c->rhp->svci.flags |= KIVP_RQ_USER_FROM_CERT;
  return 1;
}

namespace {

// Blank lines before the request line (and the PROXY line) are skipped, but they keep the header
// clock running: a client that sends one now and then is still closed by RequestHeaderTimeOut.
int head_lines(cli_t *c) {
  if (c->method < 0) {
    const int lport = c->local_sa->port;
    const bool proxy_port = _shmc.sysinfo != nullptr && lport > 0 && lport < 65536 &&
                            (_shmc.sysinfo->port_info[lport] & OV_PORT_PROXY_PROTOCOL) != 0;
    while (proxy_port && c->proxy_protocol_received == 0) {
      const int r = get_proxy_protocol_line(c);
      if (r == 4) continue;
      if (r != 2) return r;
    }
    for (;;) {
      const int r = get_request_line(c);
      if (r == 4) continue;
      if (r != 2) return r;
      break;
    }
    // An HTTP/0.9 request is its request line alone; CONNECT goes on to read its header lines.
    if (c->protono == HTTP_PROTO_09) return 2;
  }
  const int field_limit = _shmc.node != nullptr ? _shmc.node->limit_reqfieldsize : 0;
  const int count_limit = _shmc.node != nullptr ? _shmc.node->limit_reqfields : 0;
  char line[KIV_LINE_SIZE];
  for (;;) {
    // The first header line cannot continue the request line: taken as a header of its own, a
    // " Transfer-Encoding: chunked" would frame the body for this reader and not for another.
    if (c->http_req_fields == 0 && c->rembyte > 0 && (kiv_ring_byte(c, 0) == ' ' || kiv_ring_byte(c, 0) == '\t'))
      return kivc_http_error(c, 400, "[ERR-00172] A request header line begins with white space.");
    const int r = cli_rdata_getline(c, line, sizeof line, KIV_LINE_FOLD | KIV_LINE_STRICT);
    if (r == 0) return 1;
    if (r == 1) return 2;
    if (r == -3) return control_byte_refused(c);
    if (r == -1 || static_cast<int>(std::strlen(line)) > field_limit)
      return kivc_http_error(c, 400, "[ERR-00052] The size of a request header field exceeds the server limit.");
    if (count_limit != 0 && c->http_req_fields >= count_limit) return too_many_fields(c);
    c->http_req_fields++;
    if (parse_mime_header(c, line) < 0) return -2;
  }
}

}  // namespace

int kiv_http1_parse_head(cli_t *c) {
  const int r = head_lines(c);
  // Where a refused head ends, and so where the next request would begin, is unknown: the
  // connection closes after the error reply, whatever KeepAliveErrorStatusCode lists.
  if (r == -2) {
    c->connection = KIVC_CONN_CLOSE;
    c->http_flags = (c->http_flags & ~HTTP_HDR_CONN_KEEPALIVE) | HTTP_HDR_CONN_CLOSE;
  }
  return r;
}

int http_header_check(cli_t *c) {
  http_hdr *rq = request_of(c->rhp);
  if (c->protono >= HTTP_PROTO_11 && rq->shdr[KIVP_SHDR_HOST] <= 0 && c->method != OV_METHOD_CONNECT)
    return kivc_http_error(
        c, 400, "[ERR-00055] A client sent A HTTP/%1d.%1d request without a hostname. (see RFC2068 section 9, and 14.23)",
        c->protono >> 16, c->protono & 0xffff);
  if (kivp_str_at(c->rhp, rq->uri[KIVP_URI_HOST]) == nullptr) {
    const char *name = _shmc.node != nullptr ? _shmc.node->hostname : "";
    if (put_kivp_uri(c, KIVP_URI_HOST, name, vlen(name)) < 0)
      return kivc_http_error(c, 400, "[ERR-00058] Realloc failed.");
    rq = request_of(c->rhp);
  }
  if (rq->uri[KIVP_URI_PORT] < 1) rq->uri[KIVP_URI_PORT] = c->local_sa->port;
  if (c->protono <= HTTP_PROTO_10 && (c->http_flags & HTTP_HDR_CONN_KEEPALIVE) == 0)
    c->http_flags |= HTTP_HDR_CONN_CLOSE;
  return 1;
}

int kiv_peer_is_trusted_proxy(const cli_t *c) {
  const ov_sockaddr_t peer = kiv_cli_direct_remote(c);
  return any_trusted_item([&peer](const std::string &item) {
    const size_t slash = item.find('/');
    const std::string addr = item.substr(0, slash);
    const std::string mask = slash == std::string::npos ? "" : item.substr(slash + 1);
    ov_ipsubnet_t net{};
    // A single address is a subnet of its own full width.
    const char *bits = !mask.empty() ? mask.c_str() : (addr.find(':') != std::string::npos ? "128" : "32");
    return ov_ipsubnet_create(&net, addr.c_str(), bits) == 0 && ov_ipsubnet_test(&net, &peer) == 1;
  }) ? 1 : 0;
}

void _check_rpaf_header(cli_t *c) {
  if (_shmc.node == nullptr || c->rhp == nullptr) return;
  const char *name = _shmc.node->rpaf_header;
  if (name[0] == '\0') return;
  if (strcasecmp(name, "X-Forwarded-For") == 0) {
    // Set only from a trusted proxy or a PROXY line (forwarded_for keeps to that rule). A PROXY
    // line names the client's port as well, which a header never does.
    if (const ov_sockaddr_t *xff = kiv_cli_xff(c)) {
      kiv_cli_set_remote(c, c->proxy_protocol_received == 1 ? kiv_rare_of(c).fwd->proxy_protocol_sa : *xff);
      kiv_rare_of(c).fwd->rpaf_header_sa = *xff;
    }
  } else if (c->proxy_protocol_received == 0 && kiv_peer_is_trusted_proxy(c)) {
    const http_hdr *rq = request_of(c->rhp);
    for (int i = 0; i < rq->dhcount && i < HTTP_HDR_DHDR_MAX; ++i) {
      const char *key = kivp_str_at(c->rhp, rq->dhdr[i].key);
      if (key == nullptr || std::strcmp(key, name) != 0) continue;
      const char *value = kivp_str_at(c->rhp, rq->dhdr[i].value);
      ov_sockaddr_t sa{};
      cli_fwd_s *f = value != nullptr && first_address(value, &sa) ? kiv_cli_fwd_take(c) : nullptr;
      if (f != nullptr) {
        f->rpaf_header_sa = sa;
        sa.port = 0;
        kiv_cli_set_remote(c, sa);
      }
      break;
    }
  }
  const ov_sockaddr_t peer = kiv_cli_remote(c);
  if (cli_stat_base != nullptr) cli_stat_base[c->no].remote_sa = peer;
  request_of(c->rhp)->remote_sa = peer;
}
