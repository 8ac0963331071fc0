// Expansion of rule texts: %{VAR} variables, $N and %N back-references, ${...} constructs and
// backslash escapes. Nothing is URL-escaped here: the result is a decoded path, and the places
// that put it on the wire (a Location line, a request line) escape what would break the line.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/kiv_core_access.h"
#include "ovhttp_access.h"
#include "ovhttp_map.h"
#include "ovhttp_packet.h"
#include "ovlog.h"
#include "rewrite/kiv_rewrite_int.h"
#include "tls/kiv_tls.h"

// Expands a rule text in one left-to-right pass: do_expand copies plain characters, hands each
// %{NAME} to lookup_variable and each $N or %N to append_backref. Inserted values are not scanned
// again, so a header value that contains %{...} or $1 stays literal. The helpers read the request
// through this one global, so its request, client, URI, query and back-references must be set
// before do_expand runs, and two evaluations must not overlap. The local time and the translated
// file name are worked out on first use, with flags here that tell whether they still hold.
rewrite_ctx rwctx;

namespace {

// An absent URI part becomes an empty string, so callers can compare it or read its first
// character without a null check.
const char *uri_slot(int slot) {
  const char *s = kivp_str_at(rwctx.req, request_of(rwctx.req)->uri[slot]);
  return s != nullptr ? s : "";
}

const char *header_value(const char *name) {
  const char *v = get_http_hdrin(rwctx.req, name);
  return v != nullptr ? v : "";
}

// Variables that stand for request headers.
struct header_var {
  const char *var;
  const char *header;
};
constexpr header_var kHeaderVars[] = {
    {"HTTP_HOST",             "Host"},
    {"HTTP_ACCEPT",           "Accept"},
    {"HTTP_COOKIE",           "Cookie"},
    {"HTTP_REFERER",          "Referer"},
    {"HTTP_FORWARDED",        "Forwarded"},
    {"HTTP_USER_AGENT",       "User-Agent"},
    {"HTTP_PROXY_CONNECTION", "Proxy-Connection"},
};

// Names known but not offered: each use is logged and expands to nothing.
struct unsupported_var {
  const char *name;
  const char *code;
};
// Matched by the whole name, after every supported variable has been tried.
constexpr unsupported_var kUnsupported[] = {
    {"IS_SUBREQ",       "KIV-00166"},
    {"PATH_INFO",       "KIV-00167"},
    {"API_VERSION",     "KIV-00168"},
    {"REMOTE_HOST",     "KIV-00169"},
    {"SCRIPT_USER",     "KIV-00170"},
    {"SCRIPT_GROUP",    "KIV-00171"},
    {"REMOTE_IDENT",    "KIV-00172"},
    {"SERVER_ADMIN",    "KIV-00173"},
    {"SCRIPT_FILENAME", "KIV-00174"},
};
// Matched by prefix and case-sensitively, since the rest of the name varies.
constexpr unsupported_var kUnsupportedPrefixes[] = {
    {"SSL:",  "KIV-00163"},
    {"LA-U:", "KIV-00164"},
    {"LA-F:", "KIV-00165"},
};

// The host in the request's URI wins, then the virtual host's name, then the node's. The index is
// checked against the node's count because the client may have no valid virtual host.
const char *server_name() {
  const char *host = uri_slot(KIVP_URI_HOST);
  if (*host != '\0') return host;
  const int vh = rwctx.clip->vhosti;
  if (vh >= 0 && _shmc.node != nullptr && vh < _shmc.node->vhost_count && _shmc.vhost != nullptr) return _shmc.vhost[vh].hostname;
  return _shmc.node != nullptr ? _shmc.node->hostname : "";
}

// The file the current URI maps to: an Alias, else the document root. Kept in the client's
// real-path buffer until the URI changes.
const char *request_filename() {
  cli_t *c = rwctx.clip;
  if (!rwctx.request_filename_needs_translation) return kivc_paths(c)->realpath;
  // Cleared before the attempt, so a failure is remembered too: later uses get the emptied buffer
  // without another translation or log line. Code that changes rwctx.uri has to set the flag
  // again.
  rwctx.request_filename_needs_translation = false;
  http_hdr *rq = reinterpret_cast<http_hdr *>(rwctx.req + 1);
  const char *uri = rwctx.uri.c_str();
  const int room = static_cast<int>(sizeof kivc_paths(c)->realpath);
  int ok = -1;
  // A result of zero or more is the count of URI characters the alias covers, and the buffer then
  // holds the alias's directory. With /img mapped to /data/pics, /img/a.png gives n = 4, and the
  // remaining /a.png is appended to make /data/pics/a.png.
  const int n = get_realpath_from_alias(rq, uri, kivc_paths(c)->realpath, room);
  if (n >= 0) {
    const size_t have = std::strlen(kivc_paths(c)->realpath), rest = std::strlen(uri + n);
    // Strictly less leaves room for the terminating null, which rest + 1 copies along. A path that
    // doesn't fit counts as a failed translation rather than being cut short.
    if (have + rest < static_cast<size_t>(room)) {
      std::memcpy(kivc_paths(c)->realpath + have, uri + n, rest + 1);
      ok = 0;
    }
  } else {
    ok = _ov_docroot_translate(rq, kivc_paths(c)->realpath, room, uri) < 0 ? -1 : 0;
  }
  if (ok < 0) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00175] URL rewrite. Failed to translated REQUEST_FILENAME. ");
    kivc_paths(c)->realpath[0] = '\0';
  }
  return kivc_paths(c)->realpath;
}

// The value of one variable; buf (URL_REWRITE_BUF_SIZE bytes) holds formatted values.
const char *lookup_variable(const char *name, char *buf) {
  const size_t len = std::strlen(name);
  // No name handled below is shorter than four characters.
  if (len < 4) return "";
  cli_t *c = rwctx.clip;
  const http_hdr *rq = request_of(rwctx.req);
  auto fmt = [buf](const char *f, auto... v) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"  // the formats are the literals of this function
    std::snprintf(buf, URL_REWRITE_BUF_SIZE, f, v...);
#pragma GCC diagnostic pop
    return static_cast<const char *>(buf);
  };
  auto is = [name](const char *v) { return std::strcmp(name, v) == 0; };

  // Names that begin with TIME are settled in this block; one that matches none of them ends as
  // empty here.
  if (std::strncmp(name, "TIME", 4) == 0) {
    const struct tm &t = read_timestamp();
    if (is("TIME"))
      return fmt("%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    if (is("TIME_YEAR")) return fmt("%04d", t.tm_year + 1900);
    if (is("TIME_MON")) return fmt("%02d", t.tm_mon + 1);
    if (is("TIME_DAY")) return fmt("%02d", t.tm_mday);
    if (is("TIME_HOUR")) return fmt("%02d", t.tm_hour);
    if (is("TIME_MIN")) return fmt("%02d", t.tm_min);
    if (is("TIME_SEC")) return fmt("%02d", t.tm_sec);
    if (is("TIME_WDAY")) return fmt("%d", t.tm_wday);
    return "";
  }
  if (is("HTTPS")) return (c->clitype & CLITYPE_TLS) != 0 ? "on" : "off";
  for (const header_var &h : kHeaderVars)
    if (is(h.var)) return fmt("%s", header_value(h.header));
  // These two prefixes ignore case, unlike the plain names, which must match exactly. What follows
  // HTTP: is used as the header name.
  if (strncasecmp(name, "HTTP:", 5) == 0) return fmt("%s", header_value(name + 5));
  // Rule authors see the handler's whole environment through this.
  if (strncasecmp(name, "ENV:", 4) == 0) {
    const char *v = std::getenv(name + 4);
    return v != nullptr ? fmt("%s", v) : "";
  }
  if (is("SERVER_NAME")) return fmt("%s", server_name());
  if (is("SERVER_ADDR")) return fmt("%s", c->local_sa->addrstr);
  if (is("REMOTE_ADDR")) return fmt("%s", kiv_cli_remote(c).addrstr);
  if (is("SERVER_PORT")) return fmt("%u", static_cast<unsigned>(c->local_sa->port));
  if (is("REMOTE_PORT")) return fmt("%u", static_cast<unsigned>(c->remote_sa.port));
  // The user name counts only under Basic authentication; with another scheme the variable is
  // empty.
  if (is("REMOTE_USER")) return strcasecmp(uri_slot(KIVP_URI_AUTH_SCHEME), "Basic") == 0 ? fmt("%s", uri_slot(KIVP_URI_USER)) : "";
  if (is("AUTH_TYPE")) return fmt("%s", uri_slot(KIVP_URI_AUTH_SCHEME));
  if (is("THE_REQUEST")) {
    const char *line = kivp_str_at(rwctx.req, rq->rqline);
    return fmt("%s", line != nullptr ? line : "");
  }
  if (is("REQUEST_METHOD")) return fmt("%s", get_method_name(rq->method));
  if (is("REQUEST_URI")) return fmt("%s", rwctx.uri.c_str());
  if (is("QUERY_STRING")) return fmt("%s", rwctx.query.c_str());
  // The major version sits in the upper 16 bits and the minor in the lower: 0x10001 gives
  // HTTP/1.1.
  if (is("SERVER_PROTOCOL")) return fmt("HTTP/%1d.%1d", rq->protono >> 16, rq->protono & 0xffff);
  if (is("SERVER_SOFTWARE")) return url_rewrite_server_software();
  if (is("DOCUMENT_ROOT")) {
    if (_ov_docroot_translate(const_cast<http_hdr *>(rq), buf, URL_REWRITE_BUF_SIZE, "") < 0) return "";
    const size_t n = std::strlen(buf);
    // The trailing slash goes so that a rule can write %{DOCUMENT_ROOT}%{REQUEST_URI} without
    // doubling it.
    if (n > 0 && buf[n - 1] == '/') buf[n - 1] = '\0';
    return buf;
  }
  if (is("REQUEST_FILENAME")) return request_filename();
  if (is("SSL_CLIENT_CERT_VERIFY"))
    return c->cli_sct != nullptr && c->cli_sct->ssl_client_cert != nullptr ? fmt("%s", c->cli_sct->ssl_client_cert) : "";
  for (const unsupported_var &u : kUnsupported)
    if (is(u.name)) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[%s] URL rewrite. Bad configuration. Expansion variable %s is not supported. ", u.code, u.name);
      return "";
    }
  for (const unsupported_var &u : kUnsupportedPrefixes)
    if (std::strncmp(name, u.name, std::strlen(u.name)) == 0) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[%s] URL rewrite. Bad configuration. Expansion variable %s is not supported. ", u.code, u.name);
      return "";
    }
  return "";
}

// The position of the '}' that closes the '{' at open (braces nest), or npos.
size_t matching_brace(const std::string_view s, size_t open) {
  int depth = 0;
  for (size_t i = open; i < s.size(); i++) {
    if (s[i] == '{') depth++;
    else if (s[i] == '}' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// True when a ':' stands at the first brace level between open and close.
bool has_top_level_colon(const std::string_view s, size_t open, size_t close) {
  int depth = 0;
  for (size_t i = open + 1; i < close; i++) {
    if (s[i] == '{') depth++;
    else if (s[i] == '}') depth--;
    else if (s[i] == ':' && depth == 0) return true;
  }
  return false;
}

// Appends group n of the match, or nothing if there is no such group. For source /a/bc with pair 1
// at 3 and 5, group 1 yields bc. A rule with the escaping flag gets only the warning, for $N and
// %N alike.
void append_backref(std::string *out, const backrefinfo &b, int n, const rewriterule_entry *rule) {
  if (rule != nullptr && (rule->flags & RULEFLAG_ESCAPEBACKREF) != 0) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00177] URL rewrite. Bad configuration. Escaping backreference is not supported. ");
    return;
  }
  // nsub counts the offset pairs including pair 0, so the highest usable n is nsub - 1.
  if (!b.has_source || n >= b.nsub) return;
  const int from = b.regmatch[2 * n], to = b.regmatch[2 * n + 1];
  // A negative start marks a group that took no part in the match; the other tests drop empty
  // groups and offsets beyond the stored text.
  if (from < 0 || to <= from || static_cast<size_t>(to) > b.source.size()) return;
  out->append(b.source, static_cast<size_t>(from), static_cast<size_t>(to - from));
}

}  // namespace

const struct tm &read_timestamp() {
  // Caching keeps the TIME variables of one evaluation consistent: hour and minute can't come from
  // two different moments.
  if (!rwctx.time_read) {
    const time_t now = time(nullptr);
    localtime_r(&now, &rwctx.tm);
    rwctx.time_read = true;
  }
  return rwctx.tm;
}

std::string do_expand(const char *text, const rewriterule_entry *rule) {
  const std::string_view s(text);
  std::string out;
  out.reserve(s.size());
  char *buf = nullptr;  // formatted values, allocated on the first variable
  for (size_t i = 0; i < s.size();) {
    const char ch = s[i];
    // Tested first, so an escaped character never starts a construct: \%{X} comes out as %{X}. A
    // lone backslash at the end of the text is copied as it is.
    if (ch == '\\' && i + 1 < s.size()) {
      out += s[i + 1];
      i += 2;
      continue;
    }
    if ((ch == '%' || ch == '$') && i + 1 < s.size() && s[i + 1] == '{') {
      const size_t close = matching_brace(s, i + 1);
      // Without a closing brace the two opening characters are literal, and the scan goes on right
      // after them.
      if (close == std::string_view::npos) {
        out.append(s.substr(i, 2));
        i += 2;
        continue;
      }
      if (ch == '$') {
        // A colon marks a map lookup, which is dropped whole, including any variables inside it.
        if (has_top_level_colon(s, i + 1, close)) {
          ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00176] URL rewrite. Bad configuration. Mapfile is not supported. ");
          i = close + 1;
        } else {
          // Only the opening is copied, so the inside is still expanded: ${%{TIME_DAY}} on the 7th
          // becomes ${07}.
          out.append("${");
          i += 2;
        }
        continue;
      }
      // The name is taken verbatim; constructs nested in it are not expanded.
      const std::string name(s.substr(i + 2, close - i - 2));
      if (buf == nullptr) buf = static_cast<char *>(std::malloc(URL_REWRITE_BUF_SIZE));
      // If the buffer can't be allocated, the variable expands to nothing and the rest of the text
      // is still processed.
      if (buf != nullptr) {
        buf[0] = '\0';
        out += lookup_variable(name.c_str(), buf);
      }
      i = close + 1;
      continue;
    }
    // Just one digit is read, so $12 is group 1 followed by a literal 2. The dollar form refers to
    // the rule's own pattern, the percent form to the last matching condition.
    if ((ch == '$' || ch == '%') && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
      append_backref(&out, ch == '$' ? rwctx.briRR : rwctx.briRC, s[i + 1] - '0', rule);
      i += 2;
      continue;
    }
    out += ch;
    i++;
  }
  std::free(buf);
  return out;
}
