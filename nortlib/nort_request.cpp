// The request API: request line and headers, form parameters and uploads, and CGI-style
// variables of the request being served.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "http_hdr.h"
#include "nort.h"
#include "ovconfig.h"
#include "ovescape.h"
#include "ovhttp_access.h"
#include "ovhttp_map.h"
#include "ovshm.h"

// Holds text that the calls below have to put together, such as a "Name: value" line, a URL or
// many ovGetEnv values. The next call that builds one overwrites it, so a service must copy a
// result it wants to keep. Calls that find their text ready return a pointer into the request or
// the form data instead and leave this buffer alone. The public calls first pass ok(), directly or
// through another call, and report failure as null or -1, mostly with the reason in nort_tperrno.
char nort_text[NORT_TEXT_BUFFER];

namespace {

// The order must match the slots of shdr, because ovGetNthHdr uses one index for both. Known
// headers are listed in this spelling, not in the one the client used.
constexpr const char *SHDR_NAMES[HTTP_HDR_SHDR_SLOTS] = {
    "Content-Length", "Connection", "Content-Type",    "Referer",           "User-Agent",
    "Host",           "Accept",     "Accept-Language", "Accept-Charset",    "Cookie",
    "If-Modified-Since", "If-UnModified-Since", "If-Match", "If-NONE-Match", "Upgrade"};

// Null when there is no request; ok() checks this before the others use it.
header_t *rhp() { return nort_rq.c != nullptr ? nort_rq.c->rhp : nullptr; }
http_hdr *rq() { return request_of(rhp()); }
const char *str(int off) { return srv_rq_str(rhp(), off); }

// The caller passes the failure value, so one helper serves calls that return int, long or a
// pointer.
template <typename T>
T refuse(int e, T v) {
  nort_tperrno = e;
  return v;
}

// Copies text into the shared buffer.
char *shared(const std::string &s) {
  // Longer text is cut to fit. The argument is a string of its own, so it may be built from
  // earlier contents of the buffer.
  std::snprintf(nort_text, sizeof nort_text, "%s", s.c_str());
  return nort_text;
}

// The first parameter with this name, or null.
const property_t *first_param(const char *key) {
  // The parameters hold offsets, which form.at turns into text. Names are compared with case, and
  // of several equal names the first one sent counts.
  for (const property_t &p : nort_rq.form.params)
    if (std::strcmp(nort_rq.form.at(p.key), key) == 0) return &p;
  return nullptr;
}

// An upload kept in a temporary file has no address in memory and gives null; ovSaveFile reads it.
// One kept in memory gives a pointer into the request data, with its size in p.length. A plain
// field without a value gives an empty string, not null.
char *value_of(const property_t &p) {
  if (p.filename >= 0) {
    if (p.tmpfilename >= 0) return nullptr;
    return nort_svcinfo.data != nullptr ? nort_svcinfo.data + p.value : nullptr;
  }
  if (p.value < 0) return const_cast<char *>("");
  return const_cast<char *>(nort_rq.form.at(p.value));
}

// Outside a web service this sets NORT_EPROTO; a missing request block fails without setting a
// code.
bool ok() {
  if (!nort_web) {
    nort_tperrno = NORT_EPROTO;
    return false;
  }
  return rhp() != nullptr;
}

std::string request_uri() {
  char buf[NORT_TEXT_BUFFER];
  return original_uri(rhp(), buf, sizeof buf) >= 0 ? std::string(buf) : std::string();
}

std::string docroot() {
  char buf[NORT_TEXT_BUFFER] = "";
  if (_ov_docroot_translate(rq(), buf, sizeof buf, "") < 0) return "";
  std::string r = buf;
  // The trailing slash goes so that a path can be added directly: "/srv/www/" with "/a/b" gives
  // "/srv/www/a/b".
  if (!r.empty() && r.back() == '/') r.pop_back();
  return r;
}

// Turns empty text into null, for variables that count as unset when empty.
const char *opt(const std::string &s) { return s.empty() ? nullptr : shared(s); }

}  // namespace

extern "C" {

char *ovGetReqLine(OVSVCINFO *) {
  if (!ok()) return nullptr;
  return const_cast<char *>(str(rq()->rqline));
}

// Adds the headers without a slot of their own (dhcount) to the known slots in use; an offset of 0
// or less marks an unused slot. With 3 extra headers and 5 filled slots the result is 8.
int ovGetHdrCount(OVSVCINFO *) {
  if (!ok()) return -1;
  if (!nort_is_http()) return refuse(NORT_EITYPE, -1);
  int n = rq()->dhcount;
  for (int s : rq()->shdr)
    if (s > 0) ++n;
  return n;
}

// Numbers headers from 1, the filled known slots first and then the extra ones, so the order need
// not be the client's.
char *ovGetNthHdr(OVSVCINFO *s, int nth) {
  if (!ok()) return nullptr;
  if (!nort_is_http()) return refuse(NORT_EITYPE, (char *)nullptr);
  if (nth < 1 || nth > ovGetHdrCount(s)) return refuse(NORT_EINVAL, (char *)nullptr);
  int k = 0;
  for (int i = 0; i < HTTP_HDR_SHDR_SLOTS; ++i)
    if (rq()->shdr[i] > 0 && ++k == nth) return shared(std::string(SHDR_NAMES[i]) + ": " + (str(rq()->shdr[i]) ?: ""));
  // After the loop k is the number of filled slots. With 5 of them, nth 7 is the second extra
  // header, dhdr[1].
  const kivp_dhdr_s &d = rq()->dhdr[nth - k - 1];
  const char *name = str(d.key), *value = str(d.value);
  if (name == nullptr || value == nullptr) return nullptr;
  return shared(std::string(name) + ": " + value);
}

char *ovGetHdr(OVSVCINFO *, const char *key) {
  if (!ok()) return nullptr;
  if (key == nullptr) return refuse(NORT_EINVAL, (char *)nullptr);
  const char *v = get_http_hdrin(rhp(), key);
  return v != nullptr ? const_cast<char *>(v) : refuse(NORT_ENOENT, (char *)nullptr);
}

// Takes digits alone: an empty value, a sign or a blank is refused. A -1 therefore means failure
// and cannot be a header's value.
int ovGetIntHdr(OVSVCINFO *s, const char *name) {
  if (name == nullptr) return refuse(NORT_EINVAL, -1);
  const char *v = ovGetHdr(s, name);
  if (v == nullptr) return -1;
  if (*v == '\0') return refuse(NORT_EINVAL, -1);
  for (const char *p = v; *p != '\0'; ++p)
    if (!std::isdigit((unsigned char)*p)) return refuse(NORT_EINVAL, -1);
  return std::atoi(v);
}

// Serves the two conditional date headers; other names give NORT_ENOENT even if the client sent
// them.
long ovGetDateHdr(OVSVCINFO *s, const char *name) {
  if (!ok()) return -1;
  if (name == nullptr) return refuse(NORT_EINVAL, -1L);
  int bit = 0;
  if (strcasecmp(name, "If-Modified-Since") == 0) bit = HTTP_HDR_IF_MODIFIED_SINCE;
  if (strcasecmp(name, "If-Unmodified-Since") == 0) bit = HTTP_HDR_IF_UNMODIFIED_SINCE;
  // The flag must be set as well, so the text is looked up only for a header noted in the request
  // flags.
  if (bit == 0 || !(rq()->flags & bit)) return refuse(NORT_ENOENT, -1L);
  const char *v = ovGetHdr(s, name);
  if (v == nullptr) return refuse(NORT_ENOENT, -1L);
  const time_t t = parse_http_date(v);
  // A date that cannot be read, or one not after the start of 1970, counts as invalid.
  return t <= 0 ? refuse(NORT_EINVAL, -1L) : (long)t;
}

// Joins the scheme (http if none is given), the Host header as the client sent it, and the
// original URI, with a slash put between them where it is missing.
char *ovGetRequestURL(OVSVCINFO *) {
  if (!ok()) return nullptr;
  const char *scheme = str(rq()->uri[KIVP_URI_SCHEME]);
  const char *host = str(rq()->shdr[KIVP_SHDR_HOST]);
  std::string url = std::string(scheme != nullptr ? scheme : "http") + "://" + (host != nullptr ? host : "");
  char buf[NORT_TEXT_BUFFER];
  if (original_uri(rhp(), buf, sizeof buf) > 0) {
    // A URI with a colon is taken to carry its own scheme and is returned alone.
    if (std::strchr(buf, ':') != nullptr) return shared(buf);
    url += buf[0] == '/' ? "" : "/";
    url += buf;
  } else {
    url += "/";
  }
  return shared(url);
}

// Counts repeated names and uploads one by one, which gives the upper limit for ovGetNthKey and
// ovGetNthData.
int ovGetDataCount(OVSVCINFO *) {
  if (!ok()) return -1;
  return (int)nort_rq.form.params.size();
}

char *ovGetNthKey(OVSVCINFO *, int nth) {
  if (!ok()) return nullptr;
  if (nth < 1 || nth > (int)nort_rq.form.params.size()) return refuse(NORT_EINVAL, (char *)nullptr);
  return const_cast<char *>(nort_rq.form.at(nort_rq.form.params[(size_t)nth - 1].key));
}

char *ovGetNthData(OVSVCINFO *, int nth) {
  if (!ok()) return nullptr;
  if (nth < 1 || nth > (int)nort_rq.form.params.size()) return refuse(NORT_EINVAL, (char *)nullptr);
  return value_of(nort_rq.form.params[(size_t)nth - 1]);
}

int ovKeyOccur(OVSVCINFO *, const char *key) {
  if (!ok()) return -1;
  if (key == nullptr) return refuse(NORT_EINVAL, -1);
  int n = 0;
  for (const property_t &p : nort_rq.form.params)
    if (std::strcmp(nort_rq.form.at(p.key), key) == 0) ++n;
  return n;
}

// Finds the nth parameter of one name. For a=1&b=2&a=3, key a and nth 2 give "3". An nth of 3
// passes the range check, which uses the number of all parameters, and returns null without an
// error code.
char *ovGetValue(OVSVCINFO *, const char *key, int nth) {
  if (!ok()) return nullptr;
  if (key == nullptr || nth < 1 || nth > (int)nort_rq.form.params.size()) return refuse(NORT_EINVAL, (char *)nullptr);
  int k = 0;
  for (const property_t &p : nort_rq.form.params)
    if (std::strcmp(nort_rq.form.at(p.key), key) == 0 && ++k == nth) return value_of(p);
  return nullptr;
}

char *ovGetData(OVSVCINFO *s, const char *key) {
  if (!ok()) return nullptr;
  if (key == nullptr) return refuse(NORT_EINVAL, (char *)nullptr);
  const property_t *p = first_param(key);
  (void)s;
  return p != nullptr ? value_of(*p) : nullptr;
}

long ovGetFileLen(OVSVCINFO *, const char *key) {
  if (!ok()) return -1;
  if (key == nullptr) return refuse(NORT_EINVAL, -1L);
  // Skips plain fields and gives the length of the first upload with this name.
  for (const property_t &p : nort_rq.form.params)
    if (p.filename >= 0 && std::strcmp(nort_rq.form.at(p.key), key) == 0) return p.length;
  return -1;
}

char *ovGetFileName(OVSVCINFO *, const char *key) {
  if (!ok()) return nullptr;
  if (key == nullptr) return refuse(NORT_EINVAL, (char *)nullptr);
  const property_t *p = first_param(key);
  return p != nullptr && p->filename >= 0 ? const_cast<char *>(nort_rq.form.at(p->filename)) : nullptr;
}

int ovSaveFile(OVSVCINFO *, const char *name, const char *path) {
  if (!ok()) return -1;
  if (name == nullptr || path == nullptr) return refuse(NORT_EINVAL, -1);
  const property_t *p = first_param(name);
  if (p == nullptr || p->filename < 0) return refuse(NORT_ENOENT, -1);
  // O_EXCL makes the call fail if the path exists, so a file already there is not overwritten.
  const int out = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) return refuse(NORT_ESYSTEM, -1);
  bool good = true;
  if (p->tmpfilename < 0) {
    // An upload in memory goes out in one write, which must take all of it.
    good = write(out, nort_svcinfo.data + p->value, (size_t)p->length) == (ssize_t)p->length;
  } else {
    const int in = open(nort_rq.form.at(p->tmpfilename), O_RDONLY | O_CLOEXEC);
    const int inbuf = _shmc.svr[my_svri].http_inbuf_size;
    // Copies in pieces of the server's input buffer size, or in one piece if none is set. At least
    // one byte is needed, or the loop could not move on.
    std::string buf((size_t)(inbuf > 0 ? inbuf : (p->length > 0 ? p->length : 1)), '\0');
    good = in >= 0;
    for (long left = p->length; good && left > 0;) {
      const ssize_t r = read(in, buf.data(), (size_t)std::min<long>(left, (long)buf.size()));
      // An end of file before p.length bytes, a read error or a short write all stop the loop as
      // failures.
      good = r > 0 && write(out, buf.data(), (size_t)r) == r;
      left -= r;
    }
    if (in >= 0) close(in);
  }
  close(out);
  return good ? 1 : refuse(NORT_ESYSTEM, -1);
}

// Names are matched without regard to case. Results point into the request or into nort_text,
// depending on the variable, and an unknown name gives null without an error code.
char *ovGetEnv(OVSVCINFO *s, const char *key) {
  if (!ok()) return nullptr;
  if (key == nullptr) return refuse(NORT_EINVAL, (char *)nullptr);
  srv_kivc_t *c = nort_rq.c;
  http_hdr *r = rq();
  auto is = [key](const char *n) { return strcasecmp(key, n) == 0; };
  if (is("AUTH_TYPE")) return const_cast<char *>(opt(str(r->uri[KIVP_URI_AUTH_SCHEME]) ?: ""));
  if (is("CONTENT_LENGTH")) return const_cast<char *>(str(r->shdr[KIVP_SHDR_CONTENT_LENGTH]));
  if (is("CONTENT_TYPE")) return const_cast<char *>(str(r->shdr[KIVP_SHDR_CONTENT_TYPE]));
  if (is("DOCUMENT_ROOT")) return shared(docroot());
  if (is("PATH_INFO")) return nort_rq.pathinfo[0] != '\0' ? shared(nort_rq.pathinfo) : nullptr;
  if (is("PATH_TRANSLATED")) return nort_rq.pathinfo[0] != '\0' ? shared(docroot() + nort_rq.pathinfo) : nullptr;
  // The path with its parameters but without the query: "/a" and "v=1" give "/a;v=1".
  if (is("PARSED_URI")) {
    std::string u = str(r->uri[KIVP_URI_PATH]) ?: "";
    if (const char *p = str(r->uri[KIVP_URI_PATH_PARAMS])) u += std::string(";") + p;
    return shared(u);
  }
  if (is("QUERY_STRING")) return shared(str(r->uri[KIVP_URI_QUERY]) ?: "");
  if (is("REQUEST_METHOD")) return shared(get_method_name(r->method) ?: "");
  if (is("REQUEST_URI")) return shared(request_uri());
  if (is("REQUEST_SCHEME")) {
    const char *sc = str(r->uri[KIVP_URI_SCHEME]);
    // Without a scheme in the request the answer is the fixed text HTTP.
    if (sc == nullptr) return shared("HTTP");
    char up[64];
    std::snprintf(up, sizeof up, "%s", sc);
    change_to_cgienv_form(sc, up);
    return shared(up);
  }
  // No name lookup is made, so REMOTE_HOST is the address too.
  if (is("REMOTE_ADDR") || is("REMOTE_HOST")) return shared(r->remote_sa.addrstr);
  if (is("REMOTE_IDENT")) return nullptr;
  if (is("REMOTE_USER")) {
    const char *scheme = str(r->uri[KIVP_URI_AUTH_SCHEME]);
    // The user is known from the request for Basic authentication; other schemes give null.
    return scheme != nullptr && strcasecmp(scheme, "Basic") == 0 ? const_cast<char *>(str(r->uri[KIVP_URI_USER])) : nullptr;
  }
  if (is("SERVER_SOFTWARE")) {
    const int v = _shmc.sysinfo != nullptr ? _shmc.sysinfo->version : 0;
    char buf[32];
    // The two top bytes hold the version: 0x02010000 prints as 2.1.
    std::snprintf(buf, sizeof buf, "Orvane/%1d.%1d", (v >> 24) & 0xff, (v >> 16) & 0xff);
    return shared(buf);
  }
  if (is("SERVER_NAME")) {
    // The host in the URI comes first, then the virtual host if its index is in range, then the
    // node's own name.
    if (const char *h = str(r->uri[KIVP_URI_HOST])) return shared(h);
    if (c->vhosti >= 0 && c->vhosti < _shmc.node->vhost_count) return shared(_shmc.vhost[c->vhosti].hostname);
    return shared(_shmc.node->hostname);
  }
  if (is("SERVER_PROTOCOL")) {
    char buf[32];
    // The major number sits in the upper 16 bits and the minor in the lower: 0x10001 prints as
    // HTTP/1.1.
    std::snprintf(buf, sizeof buf, "HTTP/%1d.%1d", r->protono >> 16, r->protono & 0xffff);
    return shared(buf);
  }
  if (is("SERVER_PORT")) return shared(std::to_string(r->uri[KIVP_URI_PORT] > 0 ? r->uri[KIVP_URI_PORT] : r->local_sa.port));
  if (is("SCRIPT_NAME")) return shared(c->virtualpath);
  if (is("SCRIPT_FILENAME")) return shared(c->realpath);
  if (is("TRANSLATED_URI")) return shared(std::string(c->realpath) + nort_rq.pathinfo);
  if (strncasecmp(key, "HTTP_", 5) == 0) {
    char name[256];
    // Up to 255 characters fit in name together with the final null.
    if (std::strlen(key + 5) >= sizeof name) return nullptr;
    transform_to_hdr(key + 5, name);
    const char *v = get_http_hdrin(rhp(), name);
    return v != nullptr ? const_cast<char *>(v) : nullptr;
  }
  (void)s;
  return nullptr;
}

}  // extern "C"
