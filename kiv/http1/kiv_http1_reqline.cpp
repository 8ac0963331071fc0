// The request line: method, URI and protocol into the packet, the URI split into its slots and
// its path unescaped and checked; and the PROXY protocol version 1 line that may precede it.

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/kiv_core_access.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "kiv_http1_fields.h"
#include "ovcfg_lookup.h"
#include "ovescape.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovreply.h"

namespace {

bool is_delim(char ch) { return ch == ':' || ch == '/' || ch == '?' || ch == '#' || ch == '\0'; }

int uri_too_large(cli_t *c) { return kivc_http_error(c, 414, "[ERR-000102] A request URI size is too large."); }
int uri_format(cli_t *c) { return kivc_http_error(c, 400, "[ERR-000103] A request URI format is invalid."); }

// The port of an absolute URI: 1 to 6 decimal digits, value 1 to 65535. -1 otherwise.
int uri_port(const char *text, size_t len) {
  if (len == 0 || len > 6) return -1;
  int v = 0;
  for (size_t i = 0; i < len; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v >= 1 && v <= 65535 ? v : -1;
}

// Host information of an absolute URI (between "://" and the path): user, password, host, port.
int split_hostinfo(cli_t *c, const char *info, size_t len) {
  if (put_kivp_uri(c, KIVP_URI_HOSTINFO, info, static_cast<int>(len)) < 0) return -1;
  const char *host = info;
  const char *end = info + len;
  const char *at = nullptr;
  for (const char *p = info; p < end; ++p)
    if (*p == '@') at = p;
  if (at != nullptr) {
    const char *colon = static_cast<const char *>(std::memchr(info, ':', static_cast<size_t>(at - info)));
    const char *uend = colon != nullptr ? colon : at;
    if (put_kivp_uri(c, KIVP_URI_USER, info, static_cast<int>(uend - info)) < 0) return -1;
    if (colon != nullptr && put_kivp_uri(c, KIVP_URI_PASSWORD, colon + 1, static_cast<int>(at - colon - 1)) < 0)
      return -1;
    host = at + 1;
  }
  const char *hend = end;
  if (*host == '[') {
    const char *close = static_cast<const char *>(std::memchr(host, ']', static_cast<size_t>(end - host)));
    if (close == nullptr) return -1;
    hend = close + 1;
    if (hend != end && *hend != ':') return -1;
  } else {
    const char *colon = static_cast<const char *>(std::memchr(host, ':', static_cast<size_t>(end - host)));
    if (colon != nullptr) hend = colon;
  }
  // The host is what the Host header would have said: the same characters are allowed.
  if (kiv_host_name_valid(host, static_cast<size_t>(hend - host)) == 0) return -1;
  if (put_kivp_uri(c, KIVP_URI_HOST, host, static_cast<int>(hend - host)) < 0) return -1;
  if (hend == end) {
    request_of(c->rhp)->uri[KIVP_URI_PORT] = c->local_sa->port;
    return 1;
  }
  const char *ptext = hend + 1;  // after the ':'
  if (ptext == end) return 1;    // an empty port leaves the slot unset
  const int port = uri_port(ptext, static_cast<size_t>(end - ptext));
  if (port < 0) return -1;
  request_of(c->rhp)->uri[KIVP_URI_PORT] = port;
  return 1;
}

}  // namespace

int kiv_http_version(const char *word) {
  // "HTTP/" DIGIT "." DIGIT and nothing more; the name is case-sensitive, so "http/1.1" is no
  // version at all (400) rather than a version not supported.
  if (std::strncmp(word, "HTTP/", 5) != 0 || std::strlen(word) != 8) return -1;
  const char major = word[5];
  const char minor = word[7];
  if (major < '0' || major > '9' || word[6] != '.' || minor < '0' || minor > '9') return -1;
  // A later minor version of HTTP/1 is served as the highest this server speaks: minor versions
  // only add what an HTTP/1.1 reader may ignore.
  if (major == '1') return minor == '0' ? HTTP_PROTO_10 : HTTP_PROTO_11;
  if (major == '0' && minor == '9') return HTTP_PROTO_09;
  return -2;
}

int kiv_parse_uri(cli_t *c, const char *uri) {
  if (c == nullptr || c->rhp == nullptr || uri == nullptr) return -1;
  const char *rest = uri;
  if (uri[0] == '/') {
    const char *scheme = (c->clitype & CLITYPE_TLS) != 0 ? "https" : "http";
    if (put_kivp_uri(c, KIVP_URI_SCHEME, scheme, static_cast<int>(std::strlen(scheme))) < 0) return -1;
  } else if (!is_delim(uri[0])) {
    size_t n = 0;
    while (!is_delim(uri[n])) ++n;
    if (std::strncmp(uri + n, "://", 3) == 0) {
      if (put_kivp_uri(c, KIVP_URI_SCHEME, uri, static_cast<int>(n)) < 0) return -1;
      const char *info = uri + n + 3;
      const size_t ilen = std::strcspn(info, "/?#");
      if (split_hostinfo(c, info, ilen) < 0) return -1;
      rest = info + ilen;
    }
  }
  const size_t plen = std::strcspn(rest, "?#");
  if (_shmc.node != nullptr && _shmc.node->upper_dir_restrict != 0 && std::strstr(rest, "../") != nullptr) {
    kivc_http_error(c, 403, "Request URI(%s) contains upper directory move symbol", uri);
    return -1;
  }
  const char *semi = static_cast<const char *>(std::memchr(rest, ';', plen));
  if (plen == 0) {
    if (put_kivp_uri(c, KIVP_URI_PATH, "/", 1) < 0) return -1;
  } else if (semi != nullptr) {
    const int before = static_cast<int>(semi - rest);
    if (put_kivp_uri(c, KIVP_URI_PATH, before > 0 ? rest : "/", before > 0 ? before : 1) < 0) return -1;
    if (put_kivp_uri(c, KIVP_URI_PATH_PARAMS, semi + 1, static_cast<int>(plen) - before - 1) < 0) return -1;
  } else if (put_kivp_uri(c, KIVP_URI_PATH, rest, static_cast<int>(plen)) < 0) {
    return -1;
  }
  const char *tail = rest + plen;
  if (*tail == '?') {
    const char *query = tail + 1;
    const size_t qlen = std::strcspn(query, "#");
    if (put_kivp_uri(c, KIVP_URI_QUERY, query, static_cast<int>(qlen)) < 0) return -1;
    tail = query + qlen;
  }
  if (*tail == '#' && put_kivp_uri(c, KIVP_URI_FRAGMENT, tail + 1, static_cast<int>(std::strlen(tail + 1))) < 0)
    return -1;
  return 1;
}

int kiv_set_uri_slots(cli_t *c, const char *uri) {
  if (kiv_parse_uri(c, uri) >= 0 && request_of(c->rhp)->uri[KIVP_URI_PATH] > 0) return 1;
  if (c->errmsg == nullptr) kivc_http_error(c, 400, "[ERR-00106] The request URI format is invalid. {URI=%s}", uri);
  return -2;
}

int kiv_check_uri_path(cli_t *c, ov_path_form form) {
  char *path = kivp_str_at(c->rhp, request_of(c->rhp)->uri[KIVP_URI_PATH]);
  if (path == nullptr) return kivc_http_error(c, 400, "[ERR-00109] A URI in a request was invalid.");
  const int lport = c->local_sa->port;
  const bool slashes = _shmc.sysinfo != nullptr && lport > 0 && lport < 65536 &&
                       (_shmc.sysinfo->port_info[lport] & OV_PORT_ENCODED_SLASHES) != 0;
  if (std::strcmp(path, "*") == 0) return 1;
  const int st = ov_target_canonical(path, form, slashes ? 1 : 0);
  if (st == 404) return kivc_http_error(c, 404, "[ERR-00108] A request URI is not found.");
  if (st == 400) return uri_format(c);
  if (st != 200) return kivc_http_error(c, 400, "[ERR-00109] A URI in a request was invalid.");
  return 1;
}

int get_request_line(cli_t *c) {
  char line[KIV_LINE_SIZE];
  const int r = cli_rdata_getline(c, line, sizeof line, KIV_LINE_STRICT);
  if (r == -1) return uri_too_large(c);
  if (r == 0) return 1;
  if (r == 1) return 4;
  // A bare CR or another control byte would reach back ends and the Location of a redirect.
  if (r == -3 || kiv_has_control_byte(line, false) != 0) return uri_format(c);
  const int total = static_cast<int>(std::strlen(line));

  const int rql = put_kivp_str(c, line, total);
  if (rql < 0) return -1;
  request_of(c->rhp)->rqline = rql;
  // The logged line never carries the credentials of an absolute URI. Nearly every line has none
  // and is logged as it came: one copy serves both (every writer of either puts a new text).
  char logged[KIV_LINE_SIZE];
  const int llen = kiv_rqline_without_userinfo(line, logged, sizeof logged);
  const int orig = llen == total ? rql : put_kivp_str(c, logged, llen);
  if (orig < 0) return -1;
  request_of(c->rhp)->orig_rqline = orig;

  char *cursor = line;
  const char *method = getword_white(&cursor);
  const char *uri = method != nullptr ? getword_white(&cursor) : nullptr;
  const char *proto = uri != nullptr ? getword_white(&cursor) : nullptr;
  // A word after the version is no request line this reader and the next one agree on.
  if (method == nullptr || uri == nullptr || getword_white(&cursor) != nullptr) return uri_format(c);
  const int protono = proto != nullptr ? kiv_http_version(proto) : HTTP_PROTO_09;
  if (protono == -1) return uri_format(c);
  if (protono < 0)
    return kivc_http_error(c, 505, "[ERR-00014] The HTTP version is not supported. {HTTP version=%s}", proto);

  const int mbit = get_method_no(method);
  c->method = mbit;
  c->protono = protono;
  request_of(c->rhp)->method = mbit;
  request_of(c->rhp)->protono = protono;
  if (mbit == 0) return kivc_http_error(c, 501, "[ERR-00105] The method is not implemented. {Method:%s}", method);

  if (mbit == OV_METHOD_CONNECT) {
    const size_t n = std::strlen(uri) + 1;
    // The text is kept whole (the request line bounds it); a failure is logged where it happens.
    if (kiv_cli_keep_text(c, KIV_TEXT_CONNECT_URI, uri, n) < 0) {
      kivc_http_error(c, 500, "[ERR-00006] Malloc failed. {size=%d}", static_cast<int>(n));
      return -1;
    }
    return 2;
  }

  if (kiv_set_uri_slots(c, uri) < 0) return -2;
  if (protono == HTTP_PROTO_09 && mbit != OV_METHOD_GET)
    return kivc_http_error(c, 405, "[ERR-00107] The method is not allowd for HTTP/0.9. {Method=%s}", method);
  if (kiv_check_uri_path(c) < 0) return -2;
  const char *path = kivp_str_at(c->rhp, request_of(c->rhp)->uri[KIVP_URI_PATH]);
  const int limit = _shmc.node != nullptr ? _shmc.node->limit_reqline : 0;
  if (std::strlen(path) > KIV_PATH_MAX || total > limit) return uri_too_large(c);
  return 2;
}

int get_proxy_protocol_line(cli_t *c) {
  char line[KIV_LINE_SIZE];
  const int r = cli_rdata_getline(c, line, sizeof line, 0);
  if (r == -1) return uri_too_large(c);
  if (r == 0) return 1;
  if (r == 1) return 4;
  char *cursor = line;
  char *w[6];
  for (char *&word : w) word = getword_white(&cursor);
  auto dotted = [](const char *s) {
    in_addr a{};
    return s != nullptr && inet_pton(AF_INET, s, &a) == 1;
  };
  auto port = [](const char *s) {
    if (s == nullptr || *s == '\0' || std::strlen(s) > 5) return -1;
    for (const char *p = s; *p != '\0'; ++p)
      if (*p < '0' || *p > '9') return -1;
    const int v = std::atoi(s);
    return v >= 1 && v <= 65535 ? v : -1;
  };
  const int sport = port(w[4]);
  // A refused line is answered 400 like any other malformed request; the line is the first
  // thing on the connection, so nothing after it can be trusted either.
  // The source is kept whole, binary address included, so that the checks by subnet judge the
  // client the line names and not an empty address.
  ov_sockaddr_t source{};
  if (w[0] == nullptr || std::strcmp(w[0], "PROXY") != 0 || w[1] == nullptr || std::strcmp(w[1], "TCP4") != 0 ||
      !dotted(w[2]) || !dotted(w[3]) || sport < 0 || port(w[5]) < 0 ||
      ov_sockaddr_info_get_numeric(&source, w[2], AF_INET, sport) != 0)
    return kivc_http_error(c, 400, "[ERR-00094] The PROXY protocol line is invalid.");
  cli_fwd_s *f = kiv_cli_fwd_take(c);
  if (f == nullptr) {
    // A failure of this node, not of the peer: as for every allocation failure of the reader the
    // connection closes without a reply (-1); the status and text are for its log.
    kivc_http_error(c, 500, "[ERR-00006] Malloc failed. {size=%d}", static_cast<int>(sizeof(cli_fwd_s)));
    return -1;
  }
  f->proxy_protocol_sa = source;
  c->proxy_protocol_received = 1;
  return 2;
}

int kiv_proxy_line_client(cli_t *c) {
  // The record was made with the line; a client whose own text stands in for a line has none.
  if (c->proxy_protocol_received != 1 || kiv_rare_of(c).fwd == nullptr || kiv_cli_xff(c) != nullptr) return 1;
  cli_fwd_s *f = kiv_rare_of(c).fwd;
  const char *addr = f->proxy_protocol_sa.addrstr;
  if (put_kivp_dhdr(c, "X-Fowarded-for", addr, static_cast<int>(std::strlen(addr))) < 0) return -1;
  // The line comes once and names the client of every request on the connection: only the copy
  // is marked set (port 1), the source keeps its port for the requests after this one.
  f->xff_client_sa = f->proxy_protocol_sa;
  f->xff_client_sa.port = 1;
  return 1;
}
