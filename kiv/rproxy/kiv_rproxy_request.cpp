// The request a back end receives: a request line in origin form built from the parsed path with
// the route's prefix swapped, the client's header fields less those that describe its connection
// or a framing we do not send (and less any whose name holds '_'), the X-Forwarded fields of this
// hop, and the body bytes the message carried, a chunked body framed again.
#include <strings.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <cstring>
#include <string_view>

#include "apigw/kiv_apigw.h"
#include "core/kiv_core_access.h"
#include "http_hdr.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "ovlog.h"
#include "ovmem.h"
#include "rproxy/kiv_rproxy.h"

namespace {


bool is_hex(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); }

// Appends to a bounded buffer; false once it would overflow.
struct out_buf {
  char *p;
  int room;
  int n = 0;
  bool ok = true;
  void put(const char *s, int len) {
    if (!ok || len < 0 || n + len > room) {
      ok = false;
      return;
    }
    std::memcpy(p + n, s, static_cast<size_t>(len));
    n += len;
  }
  void put(std::string_view s) { put(s.data(), static_cast<int>(s.size())); }
  void field(std::string_view name, std::string_view value) {
    put(name);
    put(": ");
    put(value);
    put("\r\n");
  }
};

bool name_starts_word(std::string_view name, const char *word) {
  // A request name that is a leading part of word (or word itself) is dropped: the back end
  // must not see a Keep-Alive or an Expect of this hop under a shortened spelling either.
  return !name.empty() && name.size() <= std::strlen(word) && strncasecmp(name.data(), word, name.size()) == 0;
}

bool eq_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// True when the client's Connection value names the field: a hop-by-hop field of the client's
// connection, never to be passed on.
bool named_in_connection(std::string_view conn, std::string_view name) {
  size_t i = 0;
  while (i < conn.size()) {
    while (i < conn.size() && (conn[i] == ' ' || conn[i] == '\t' || conn[i] == ',')) i++;
    size_t e = i;
    while (e < conn.size() && conn[e] != ',') e++;
    size_t t = e;
    while (t > i && (conn[t - 1] == ' ' || conn[t - 1] == '\t')) t--;
    if (t > i && eq_nocase(conn.substr(i, t - i), name)) return true;
    i = e;
  }
  return false;
}

// Fields the client may not set for the back end: those this hop adds itself (the back end
// trusts them as ours) and those that belong to the client's connection or another framing.
bool dropped_other_field(std::string_view name, std::string_view conn, bool upgrade) {
  static constexpr const char *kOwn[] = {"X-Forwarded-Proto", "X-Forwarded-Host", "X-Forwarded-Port", "X-Forwarded-Server",
                                         "TE", "Trailer", "Proxy-Connection", "Transfer-Encoding", "Content-Length"};
  if (name_starts_word(name, "Keep-Alive") || name_starts_word(name, "Expect")) return true;
  // Many back ends fold '_' into '-' when they map fields to variables: "X_User" would arrive as
  // the "X-User" a front end in between let through or set itself. Such names are dropped
  // quietly; a client sends them by habit, not only by intent.
  if (name.find('_') != std::string_view::npos) return true;
  if (name.size() >= 8 && strncasecmp(name.data(), "OZP-SSL-", 8) == 0) return true;
  for (const char *w : kOwn)
    if (eq_nocase(name, w)) return true;
  if (upgrade && eq_nocase(name, "Upgrade")) return false;
  return named_in_connection(conn, name);
}

// Bytes a path segment may carry as they are; every other byte goes escaped. ';' is escaped
// too: the parsed path ends before the first ';' of the client's target, so a ';' in it came
// escaped and must not become parameters on the way upstream.
constexpr rproxy_byte_set kPathBytes{"-._~!$&'()*+,=:@/"};

void put_escaped(out_buf &o, unsigned char ch) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const char e[3] = {'%', kHex[ch >> 4], kHex[ch & 0xf]};
  o.put(e, 3);
}

// A path, parameter or query text as target bytes: a control byte, a blank, a '#' or a byte
// above ASCII never goes raw. Parameters and query go as the client escaped them; the path,
// decoded, is escaped again (a '%' too: "%41" in it was "%2541" to the client, never "A").
void put_target_text(out_buf &o, const char *s, bool path) {
  for (const char *p = s; *p != '\0'; p++) {
    const auto ch = static_cast<unsigned char>(*p);
    const bool raw = path ? kPathBytes.yes[ch] : ch > 0x20 && ch < 0x7f && ch != '#';
    if (raw) o.put(p, 1);
    else put_escaped(o, ch);
  }
}

// The reader adds this field itself when it streams a body in its chunked framing (a client's
// own never reaches the packet): the framing of the bytes that follow.
bool chunked_field_at(const header_t *req, int k) {
  const http_hdr *rq = request_of(req);
  const char *name = kivp_str_at(req, rq->dhdr[k].key);
  const char *value = kivp_str_at(req, rq->dhdr[k].value);
  return name != nullptr && value != nullptr && eq_nocase(name, "Transfer-Encoding") && eq_nocase(value, "chunked");
}

}  // namespace

bool rproxy_request_chunked(const header_t *req) {
  const http_hdr *rq = request_of(req);
  for (int k = 0; k < rq->dhcount && k < HTTP_HDR_DHDR_MAX; k++)
    if (chunked_field_at(req, k)) return true;
  return false;
}

int rproxy_origin_rqline(const rproxy_target &t, const char *prefix, const char *server_prefix, char *out, int room) {
  if (t.method == nullptr || t.path == nullptr || t.path[0] != '/' || !rproxy_prefix_fits(prefix, t.path)) return -1;
  out_buf o{out, room};
  o.put(t.method);
  o.put(" ");
  o.put(server_prefix);
  put_target_text(o, t.path + std::strlen(prefix), true);
  if (t.params != nullptr) {
    o.put(";");
    put_target_text(o, t.params, false);
  }
  if (t.query != nullptr) {
    o.put("?");
    put_target_text(o, t.query, false);
  }
  o.put(t.protono <= HTTP_PROTO_10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  return o.ok ? o.n : -1;
}

int rproxy_rewrite_rqline(const char *line, const char *prefix, const char *server_prefix, bool h2, char *out, int room) {
  size_t len = std::strlen(line);
  while (len > 0 && (line[len - 1] == '\r' || line[len - 1] == '\n')) len--;
  out_buf o{out, room};
  const char *slash = static_cast<const char *>(std::memchr(line, '/', len));
  if (slash == nullptr) return -1;
  o.put(line, static_cast<int>(slash - line));
  size_t i = static_cast<size_t>(slash - line);
  while (i + 1 < len && line[i + 1] == '/') o.put(&line[i++], 1);
  // Drop as many characters as the prefix has, an escape counting as one.
  size_t want = std::strlen(prefix);
  while (want > 0) {
    if (i >= len || line[i] == ' ') return -1;
    if (line[i] == '%' && i + 2 < len && is_hex(line[i + 1]) && is_hex(line[i + 2])) i += 3;
    else i++;
    want--;
  }
  o.put(server_prefix);
  std::string_view rest(line + i, len - i);
  if (h2 && rest.size() >= 3 && rest.substr(rest.size() - 3) == "2.0") {
    o.put(rest.substr(0, rest.size() - 3));
    o.put("1.1");
  } else if (h2 && rest.size() >= 6 && rest.substr(rest.size() - 6) == "HTTP/2") {
    o.put(rest.substr(0, rest.size() - 1));
    o.put("1.1");
  } else {
    o.put(rest);
  }
  o.put("\r\n");
  return o.ok ? o.n : -1;
}

namespace {

// The head block a head left once its bytes went out, for the next head.
header_t *spare_head_block = nullptr;

// A message of size bytes after its header: a head block when it fits one (*pooled then true).
header_t *take_message(int size, bool *pooled) {
  *pooled = size <= RPROXY_HEAD_BLOCK;
  if (*pooled && spare_head_block != nullptr) {
    header_t *hp = spare_head_block;
    spare_head_block = nullptr;
    return hp;
  }
  const int room = *pooled ? RPROXY_HEAD_BLOCK : size;
  return static_cast<header_t *>(OVMEM_ALLOC(sizeof(header_t) + static_cast<size_t>(room), "proxy", OVMEM_CLIENT));
}

}  // namespace

void rproxy_head_block_give(header_t *hp) {
  if (hp == nullptr) return;
  if (spare_head_block == nullptr) spare_head_block = hp;
  else OVMEM_FREE(hp);
}

header_t *rproxy_build_request(const header_t *req, const reverse_proxy_info_t *rp, const ov_sockaddr_t *upstream_sa,
                               const rproxy_client_facts &f, rproxy_rechunk_state *chunks, bool *pooled_out) {
  const http_hdr *rq = request_of(req);
  auto str = [&](int off) -> const char * { return kivp_str_at(req, off); };
  auto chunked_field = [&](int k) { return chunked_field_at(req, k); };
  const bool chunked = rproxy_request_chunked(req);
  const int end = rq->clen >= 1 && rq->content > 0 ? rq->content + rq->plen : req->svci.len;
  const int size = end + 2936 + (chunked && rq->plen > 0 ? rproxy_rechunk_room(rq->plen) - rq->plen : 0);
  if (size < 1) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00141] Reverse proxy. Invalid malloc length. length=%d ", size);
    return nullptr;
  }
  bool pooled = false;
  header_t *hp = take_message(size, &pooled);
  if (pooled_out != nullptr) *pooled_out = false;
  if (hp == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", size, OVLOG_POS);
    return nullptr;
  }
  std::memcpy(hp, req, sizeof(header_t));
  hp->asize = size;
  const bool hidden = rp->use_hidden_path != 0 &&
                      (rq->method & (OV_METHOD_GET | OV_METHOD_PUT | OV_METHOD_DELETE)) != 0;
  if (hidden) hp->clen = 0;
  out_buf o{reinterpret_cast<char *>(hp + 1), size};
  auto fail = [&](const char *why) -> header_t * {
    if (why != nullptr) ovlog(OVLOGGER_KIV, OVLOG_WARN, "%s %s", why, OVLOG_POS);
    if (pooled) rproxy_head_block_give(hp);
    else OVMEM_FREE(hp);
    return nullptr;
  };

  int n = -1;
  if (apigw_route_is(rp)) {
    // The gateway wrote the request line itself, naming the API's own URI.
    const char *line = str(rq->rqline);
    if (line == nullptr) return fail("[KIV-00121] Internal error in reverse proxy.");
    n = rproxy_rewrite_rqline(line, rp->path_prefix, rp->server_path_prefix, f.h2, o.p, o.room);
  } else {
    // The route was chosen on the parsed path: the back end gets that path, never the client's
    // spelling of it (an absolute URI, escapes, doubled slashes), which it could read otherwise.
    auto slot = [&](int k) { return rq->uri[k] > 0 ? str(rq->uri[k]) : nullptr; };
    const rproxy_target t{get_method_name(rq->method), slot(KIVP_URI_PATH), slot(KIVP_URI_PATH_PARAMS),
                          slot(KIVP_URI_QUERY), rq->protono};
    n = rproxy_origin_rqline(t, rp->path_prefix, rp->server_path_prefix, o.p, o.room);
  }
  if (n < 0) return fail("[KIV-00121] Internal error in reverse proxy.");
  o.n = n;

  const bool upgrade = (rq->flags & HTTP_HDR_CONN_UPGRADE) != 0;
  const char *conn_c = str(rq->shdr[KIVP_SHDR_CONNECTION]);
  const std::string_view conn = rq->shdr[KIVP_SHDR_CONNECTION] > 0 && conn_c != nullptr ? conn_c : "";
  const char *host = rq->shdr[KIVP_SHDR_HOST] > 0 ? str(rq->shdr[KIVP_SHDR_HOST]) : nullptr;
  for (const kivp_shdr_tab_s &row : _kivp_shdr_tab) {
    const int off = rq->shdr[row.slot];
    const char *v = off > 0 ? str(off) : nullptr;
    switch (row.slot) {
      case KIVP_SHDR_CONNECTION:
        if (upgrade) o.put("Connection: Upgrade\r\n");
        continue;
      case KIVP_SHDR_HOST: {
        char addr[OV_SOCKADDR_STRLEN];
        const char *h = nullptr;
        if (rp->set_host_header[0] != '\0' && strncasecmp(rp->set_host_header, "$BypassHostHeader", 17) != 0)
          h = rp->set_host_header;
        else if (rp->set_host_header[0] != '\0' && host != nullptr)
          h = host;
        else
          h = ov_sockaddr_to_string(upstream_sa, addr);
        o.field(row.name, h);
        continue;
      }
      case KIVP_SHDR_CONTENT_LENGTH:
        if (hidden) continue;
        // A body that came whole without a length of its own (an HTTP/2 stream may name none)
        // goes with the length it has: unframed, the back end would read it as the next request.
        if (v == nullptr && !chunked && rq->plen >= 1) {
          o.field(row.name, std::to_string(rq->plen));
          continue;
        }
        break;
      case KIVP_SHDR_UPGRADE:
        if (!upgrade) continue;
        break;
      case KIVP_SHDR_COOKIE:
        // The routing marker is ours: the back end gets its session cookie as it set it.
        if (v != nullptr && rp->rpgno >= 0 && rp->rpgno < rpg_count()) {
          std::string cookie = v;
          if (rproxy_strip_routing_marker(_shmc.reverse_proxy_group[rp->rpgno], _shmc.reverse_proxy, rproxy_count(), cookie)) {
            o.field(row.name, cookie);
            continue;
          }
        }
        break;
      default: break;
    }
    // A field the client's Connection names is of its hop only (the length is ours to set).
    if (row.slot != KIVP_SHDR_CONTENT_LENGTH && row.slot != KIVP_SHDR_UPGRADE && !conn.empty() &&
        named_in_connection(conn, row.name))
      continue;
    if (v != nullptr) o.field(row.name, v);
  }
  for (int k = 0; k < rq->dhcount && k < HTTP_HDR_DHDR_MAX; k++) {
    const char *name = str(rq->dhdr[k].key);
    const char *value = str(rq->dhdr[k].value);
    if (name == nullptr || value == nullptr) continue;
    if (chunked_field(k)) {
      o.field("Transfer-Encoding", "chunked");
      continue;
    }
    if (dropped_other_field(name, conn, upgrade)) continue;
    o.field(name, value);
  }
  if ((rp->options & RPO_WITHOUT_XFORWARDED) == 0) {
    o.field("X-Forwarded-For", rq->remote_sa.addrstr);
    if (host != nullptr) o.field("X-Forwarded-Host", host);
    o.field("X-Forwarded-Server", f.server_name != nullptr ? f.server_name : "");
    o.field("X-Forwarded-Proto", f.tls ? "https" : "http");
    char port[16];
    const std::to_chars_result r = std::to_chars(port, port + sizeof port, rq->local_sa.port);
    o.field("X-Forwarded-Port", std::string_view(port, static_cast<size_t>(r.ptr - port)));
  }
  if (f.tls && (f.ssl_std_env & 0x1) != 0) {
    const char *sid = str(rq->ssl_env_vars[KIVP_SSL_ENV_SESSION_ID]);
    const char *cipher = str(rq->ssl_env_vars[KIVP_SSL_ENV_CIPHER]);
    if (rq->ssl_env_vars[KIVP_SSL_ENV_SESSION_ID] > 0 && sid != nullptr) o.field("OZP-SSL-SESSION-ID", sid);
    if (rq->ssl_env_vars[KIVP_SSL_ENV_CIPHER] > 0 && cipher != nullptr) o.field("OZP-SSL-CIPHER", cipher);
    // The key size is carried as a number, not as a string of the packet.
    if (rq->ssl_env_vars[KIVP_SSL_ENV_KEYSIZE] > 0)
      o.field("OZP-SSL-CIPHER-USEKEYSIZE", std::to_string(rq->ssl_env_vars[KIVP_SSL_ENV_KEYSIZE]));
  }
  if (f.tls && (f.ssl_std_env & 0x2) != 0 && rq->ssl_env_vars[KIVP_SSL_ENV_CLIENT_CERT] > 0) {
    const char *cert = str(rq->ssl_env_vars[KIVP_SSL_ENV_CLIENT_CERT]);
    if (cert != nullptr) {
      std::string one;
      for (const char *p = cert; *p != '\0'; p++) {
        if (*p == '\r' && p[1] == '\n') continue;
        one += *p == '\n' ? '\t' : *p;
      }
      o.field("OZP-SSL-CLIENT-CERT", one);
    }
  }
  o.put("\r\n");
  rproxy_rechunk_state whole{};
  rproxy_rechunk_state &st = chunks != nullptr ? *chunks : whole;
  if (rq->plen >= 1 && !hidden) {
    if (rq->content < 0 || rq->content + rq->plen > req->svci.len) return fail("[KIV-00121] Internal error in reverse proxy.");
    const char *body = reinterpret_cast<const char *>(rq) + rq->content;
    if (!chunked) {
      o.put(body, rq->plen);
    } else if (o.ok && o.n + rproxy_rechunk_room(rq->plen) <= o.room) {
      const int framed = rproxy_rechunk(st, body, rq->plen, o.p + o.n);
      if (framed < 0) return fail("[KIV-00975] Reverse proxy. The chunked request body cannot be framed again.");
      o.n += framed;
    } else {
      o.ok = false;
    }
  }
  // A body that came whole must have come to its end: a back end waiting for the rest would
  // hang, or read the next request as it.
  if (chunked && !hidden && req->msgtype == HTTP_REQUEST && !rproxy_rechunk_ended(st))
    return fail("[KIV-00975] Reverse proxy. The chunked request body cannot be framed again.");
  if (!o.ok) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00142] Reverse proxy. The header buffer overflows while rewriting the request header. size=%d ", size);
    return fail(nullptr);
  }
  hp->svci.len = o.n;
  if (pooled_out != nullptr) *pooled_out = pooled;
  return hp;
}
