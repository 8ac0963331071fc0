// Variables of a page: the request's built-in names, the document's own set variables, and
// printenv. A built-in name always wins over a set variable of the same name.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cravel.h"
#include "http_hdr.h"
#include "ovconfig.h"
#include "ovescape.h"
#include "ovhttp_access.h"
#include "ovversion.h"
#include "vold.h"

// Resolves variable names for the page language and writes the printenv listing. A lookup runs in
// a fixed order: built-in names computed from the request and the current document, then, for
// names starting with H, the request's non-standard header fields, then the variables set in the
// document on top of the stack. Substitution reaches this lookup through a callback that carries
// the slot as its context. Values are worked out anew at each lookup from the request record and
// the top document.
extern char **environ;

namespace {

// Copies the request string at an offset and turns a missing record or string into an empty one,
// so callers need no null checks of their own.
std::string rq_str(const header_t *hp, int off) {
  const char *v = hp != nullptr ? srv_rq_str(const_cast<header_t *>(hp), off) : nullptr;
  return v != nullptr ? std::string(v) : std::string();
}

std::string uri_slot(const header_t *hp, int slot) { return hp != nullptr ? rq_str(hp, request_of(hp)->uri[slot]) : ""; }
std::string shdr(const header_t *hp, int slot) { return hp != nullptr ? rq_str(hp, request_of(hp)->shdr[slot]) : ""; }

// "SERVER_SOFTWARE=Orvane/%1d.%1d": the product and the two leading numbers of the release.
std::string server_software() {
  // Both stay 0 when the release does not start with a number; a release such as 3.2.1 gives 3.2.
  int major = 0, minor = 0;
  std::sscanf(ov_version_release(), "%d.%d", &major, &minor);
  char t[64];
  std::snprintf(t, sizeof t, "%s/%1d.%1d", ov_version_product(), major, minor);
  return t;
}

std::string server_name(const vold_slot_t *s, const header_t *hp) {
  std::string host = uri_slot(hp, KIVP_URI_HOST);
  if (!host.empty()) return host;
  // Without a host in the request, the virtual host's name is used when its index lies within the
  // node's table, and the node's own name otherwise.
  const int vh = s->c != nullptr ? s->c->vhosti : -1;
  if (_shmc.node != nullptr && vh >= 0 && vh < _shmc.node->vhost_count && _shmc.vhost != nullptr)
    return _shmc.vhost[vh].hostname;
  return _shmc.node != nullptr ? _shmc.node->hostname : "";
}

// A request header that is not one of the standard ones, by name (case ignored).
bool other_header(const header_t *hp, const std::string &name, std::string *out) {
  if (hp == nullptr) return false;
  const http_hdr *rq = request_of(hp);
  // The count is capped by the array size, and the first field with a matching name wins when the
  // client sent it twice.
  for (int i = 0; i < rq->dhcount && i < HTTP_HDR_DHDR_MAX; ++i) {
    const std::string key = rq_str(hp, rq->dhdr[i].key);
    if (!key.empty() && strcasecmp(key.c_str(), name.c_str()) == 0) {
      *out = rq_str(hp, rq->dhdr[i].value);
      return true;
    }
  }
  return false;
}

// The value of a built-in name; false when the name is not built in.
bool builtin(vold_slot_t *s, const char *name, std::string *out) {
  const header_t *hp = s->c != nullptr ? s->c->rhp : nullptr;
  const ssi_hdr_t *d = ssi_top(s);
  const std::string fmt = d != nullptr ? d->cur_timefmt : "%A, %d-%b-%Y %H:%M:%S %Z";
  // Built-in names ignore case, unlike the set variables, which get_ssienv compares exactly.
  auto is = [&](const char *n) { return strcasecmp(name, n) == 0; };
  // DOCUMENT_NAME below keeps what follows the last slash of this path: /docs/a.shtml gives
  // a.shtml.
  const std::string path = uri_slot(hp, KIVP_URI_PATH);
  if (is("AUTH_TYPE")) *out = uri_slot(hp, KIVP_URI_AUTH_SCHEME);
  else if (is("CONTENT_LENGTH")) *out = shdr(hp, KIVP_SHDR_CONTENT_LENGTH);
  else if (is("CONTENT_TYPE")) *out = "application/x-www-form-urlencoded";
  else if (is("DATE_GMT") || is("DATE_LOCAL")) *out = ht_time(time(nullptr), fmt.c_str(), is("DATE_GMT") ? 1 : 0);
  else if (is("DOCUMENT_NAME")) *out = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  else if (is("DOCUMENT_URI") || is("SCRIPT_NAME")) *out = path;
  else if (is("GATEWAY_INTERFACE")) *out = "CGI/1.1";
  else if (is("HTTP_ACCEPT")) *out = shdr(hp, KIVP_SHDR_ACCEPT);
  else if (is("HTTP_USER_AGENT")) *out = shdr(hp, KIVP_SHDR_USER_AGENT);
  else if (is("HTTP_REFERER")) *out = shdr(hp, KIVP_SHDR_REFERER);
  else if (is("HTTP_ACCEPT_LANGUAGE")) *out = shdr(hp, KIVP_SHDR_ACCEPT_LANGUAGE);
  else if (is("HTTP_ACCEPT_CHARSET")) *out = shdr(hp, KIVP_SHDR_ACCEPT_CHARSET);
  else if (is("LAST_MODIFIED")) *out = d != nullptr ? ht_time(d->fstat.st_mtime, fmt.c_str(), 0) : "";
  else if (is("PATH_INFO") || is("PATH_TRANSLATED")) out->clear();
  else if (is("QUERY_STRING") || is("QUERY_STRING_UNESCAPED")) *out = uri_slot(hp, KIVP_URI_QUERY);
  else if (is("REMOTE_ADDR") || is("REMOTE_HOST")) *out = hp != nullptr ? request_of(hp)->remote_sa.addrstr : "";
  else if (is("REMOTE_USER"))
    *out = strcasecmp(uri_slot(hp, KIVP_URI_AUTH_SCHEME).c_str(), "Basic") == 0 ? uri_slot(hp, KIVP_URI_USER) : "";
  else if (is("REQUEST_METHOD")) *out = hp != nullptr ? get_method_name(request_of(hp)->method) : "";
  else if (is("REQUEST_URI")) {
    std::string buf(SSI_VALUE_SIZE, '\0');
    *out = hp != nullptr && original_uri(hp, buf.data(), (int)buf.size()) > 0 ? buf.c_str() : "";
  } else if (is("REQUEST_SCHEME")) {
    std::string v = uri_slot(hp, KIVP_URI_SCHEME);
    for (char &ch : v) ch = (char)std::toupper((unsigned char)ch);
    *out = v.empty() ? "HTTP" : v;
  } else if (is("SERVER_NAME")) *out = server_name(s, hp);
  else if (is("SERVER_PORT")) {
    // A port above 0 in the URI record wins; otherwise the port of the local socket is used.
    const int port = hp == nullptr ? 0 : request_of(hp)->uri[KIVP_URI_PORT] > 0 ? request_of(hp)->uri[KIVP_URI_PORT]
                                                                       : request_of(hp)->local_sa.port;
    *out = std::to_string(port);
  } else if (is("SERVER_PROTOCOL")) {
    // The major version sits in the high 16 bits and the minor in the low 16: 0x10001 prints as
    // HTTP/1.1, and without a request the result is HTTP/0.0.
    const int p = hp != nullptr ? request_of(hp)->protono : 0;
    char t[32];
    std::snprintf(t, sizeof t, "HTTP/%1d.%1d", p >> 16, p & 0xffff);
    *out = t;
  } else if (is("SERVER_SOFTWARE")) *out = server_software();
  else return false;
  // True even when the value came out empty, so an absent Referer still counts as found and hides
  // a set variable called HTTP_REFERER.
  return true;
}

int lookup_cb(void *ctx, const char *name, std::string *out) { return get_ssienv(static_cast<vold_slot_t *>(ctx), name, out); }

}  // namespace

int get_ssienv(vold_slot_t *s, const char *name, std::string *out) {
  out->clear();
  int found = 0;
  if (builtin(s, name, out)) {
    found = 1;
  } else if (std::toupper((unsigned char)name[0]) == 'H' && s->c != nullptr) {
    // Turns a variable name into a header name: HTTP_X_TOKEN is looked up as X-TOKEN, and a name
    // without the prefix, such as HOST_ID, as HOST-ID.
    std::string h = strncasecmp(name, "HTTP_", 5) == 0 ? name + 5 : name;
    for (char &ch : h)
      if (ch == '_') ch = '-';
    if (other_header(s->c->rhp, h, out)) found = 1;
  }
  if (!found) {
    // Only the top document's own list is searched, with an exact name match; the lists of the
    // documents below it are not consulted.
    const ssi_hdr_t *d = ssi_top(s);
    if (d != nullptr)
      for (const ssi_var &v : d->vars)
        if (v.name == name) {
          *out = v.value;
          found = 1;
          break;
        }
  }
  // A value is produced into a bounded buffer: a huge header is cut rather than copied whole.
  if (out->size() > (size_t)SSI_VALUE_SIZE - 1) out->resize(SSI_VALUE_SIZE - 1);
  return found;
}

ssi_lookup ssi_slot_lookup(vold_slot_t *s) { return ssi_lookup{lookup_cb, s}; }

const char *ssi_request_line(vold_slot_t *s) {
  // Gives an empty string rather than null, so the result can go straight to a %s in a log
  // message.
  if (s->c == nullptr || s->c->rhp == nullptr) return "";
  const char *v = srv_rq_str(s->c->rhp, request_of(s->c->rhp)->rqline);
  return v != nullptr ? v : "";
}

int handle_printenv(vold_slot_t *s, int, const char *) {
  const ssi_hdr_t *d = ssi_top(s);
  if (s->c != nullptr && s->c->rhp != nullptr) {
    const std::string query = uri_slot(s->c->rhp, KIVP_URI_QUERY);
    char **env = create_cgi_env(s->c->vhosti, s->c->rhp, s->c->realpath, s->c->virtualpath, "",
                                query.empty() ? nullptr : query.c_str());
    if (env == nullptr) return -1;
    // A failed write is remembered in r instead of returning from the loop, so that env is freed
    // first.
    int r = 1;
    for (char **e = env; *e != nullptr && r > 0; ++e) {
      // The page shows the request's variables only: the server's start-up environment (its
      // PATH, its home, whatever secrets it was started with) is none of the page's business.
      bool own = false;
      // Whole NAME=value strings are compared, so a name the server also has is still printed when
      // its value differs.
      for (char **p = environ; p != nullptr && *p != nullptr && !own; ++p) own = std::strcmp(*p, *e) == 0;
      if (own) continue;
      if (ssi_out(s, *e, std::strlen(*e)) < 0 || ssi_out(s, "\n", 1) < 0) r = -1;
    }
    std::free(env);
    if (r < 0) return -1;
  }
  if (d != nullptr)
    for (const ssi_var &v : d->vars)
      if (ssi_out(s, v.name + "=" + v.value + "\n") < 0) return -1;
  return 1;
}
