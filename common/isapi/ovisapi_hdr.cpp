// ISAPI header call-backs (GetHeader, SetHeader, AddHeader) and the editor of the request
// message beneath them. Appending may move the message, so every step works on the address of
// the connection's message pointer and stores the new address back.

#include <strings.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http_hdr.h"
#include "ovescape.h"
#include "ovhash.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovcfg_lookup.h"
#include "ovmem.h"
#include "ovshm_attach.h"

namespace {

constexpr uint32_t BC_FILE = 84;

// The message text starts right behind the header struct. The content offset in http_hdr and the
// svci.len limit are both counted from this address.
char *base_of(header_t *hp) { return reinterpret_cast<char *>(hp + 1); }

isapi_fid_t *fid_of(HTTP_FILTER_CONTEXT *pfc) {
  return pfc != nullptr ? static_cast<isapi_fid_t *>(pfc->ServerContext) : nullptr;
}

// The connection of a filter under PREPROC_HEADERS that holds a request, or null (errno EINVAL).
kivc_t *preproc_connection(HTTP_FILTER_CONTEXT *pfc) {
  isapi_fid_t *fid = fid_of(pfc);
  if (fid == nullptr || fid->nevent != SF_NOTIFY_PREPROC_HEADERS || fid->kivcp == nullptr ||
      fid->kivcp->rhp == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return fid->kivcp;
}

// Copies name into buf, cut at its last ':'; false when it does not fit.
bool cut_name(const char *name, char *buf, size_t size) {
  // The length is tested before the cut, so the colon counts against size as well. "Cookie:"
  // becomes "Cookie"; a name without a colon is copied whole.
  const size_t len = std::strlen(name);
  if (len + 1 > size) return false;
  std::memcpy(buf, name, len + 1);
  char *colon = std::strrchr(buf, ':');
  if (colon != nullptr) *colon = '\0';
  return true;
}

// The request line, or null.
char *request_line(header_t *hp) { return kivp_str_at(hp, request_of(hp)->rqline); }

// Appends the line to the message and points rqline at the new text. request_of is taken from *hpp
// after the append, because the message may have moved. The result 1 matches the other setters,
// whose callers test for a negative value.
int append_rqline(header_t **hpp, const char *line) {
  const int off = __put_kivp_str(hpp, line, static_cast<int>(std::strlen(line)));
  if (off < 0) return -1;
  request_of(*hpp)->rqline = off;
  return 1;
}

// Replaces the method word of the request line.
int rewrite_method_in_line(header_t **hpp, const char *name) {
  char *line = request_line(*hpp);
  // Without a stored request line there is nothing to rewrite; the method numbers set by
  // set_method are enough.
  if (line == nullptr) return 1;
  char *word = line;
  while (*word == ' ' || *word == '\t') ++word;
  char *blank = word;
  while (*blank != '\0' && *blank != ' ') ++blank;
  const size_t room = static_cast<size_t>(blank - word);
  const size_t len = std::strlen(name);
  // A method that is no longer than the old one is written in place and padded with blanks, so the
  // offsets of the message stay valid. "DELETE /a" set to "GET" becomes "GET", four blanks, "/a";
  // the url branch of getreqhdr skips such runs.
  if (len <= room) {
    std::memcpy(word, name, len);
    std::memset(word + len, ' ', room - len);
    return 1;
  }
  // blank points at the space behind the old method, so the URL and version are carried over. The
  // new line is built in its own string, since the old text lies in the message that the append
  // may move.
  std::string rebuilt = std::string(name) + blank;
  if (rebuilt.size() >= ISAPI_WORK_SIZE) return -1;
  return append_rqline(hpp, rebuilt.c_str());
}

// An unknown method is refused before anything changes. The number is kept twice, in the
// connection and in the request, and both must agree: set_url and getreqhdr read the connection's
// copy, filtovgetenv the request's.
int set_method(kivc_t *c, const char *value) {
  const int bit = get_method_no(value);
  if (bit == 0) return -1;
  c->method = bit;
  request_of(c->rhp)->method = bit;
  return rewrite_method_in_line(&c->rhp, value);
}

// Takes a URL in path form, checks it, stores its parts in the URI slots and then renews the
// request line. For "/a;v=1?x=2#f", delim is 6 and pathlen 2, giving the path "/a", the parameters
// "v=1" (6 - 2 - 1 = 3 bytes), the query "x=2" and the fragment "f". A ';' behind the '?' or '#'
// is not a parameter mark.
int set_url(kivc_t *c, const char *value) {
  if (value[0] != '/') return -1;
  const size_t delim = std::strcspn(value, "?#");
  const char *semi = static_cast<const char *>(std::memchr(value, ';', delim));
  const size_t pathlen = semi != nullptr ? static_cast<size_t>(semi - value) : delim;
  if (pathlen > ISAPI_URL_PATH_MAX) return -1;

  char path[ISAPI_URL_PATH_MAX + 1];
  std::memcpy(path, value, pathlen);
  path[pathlen] = '\0';
  // The check runs on a private copy, whose length is measured again when it is stored. The
  // request line below still gets the value as the filter wrote it.
  if (ov_canonical_path(path, 0) != 200) return -1;

  char line[ISAPI_WORK_SIZE];
  // The line is built before the first slot is written, so a URL too long for it is refused with
  // the request unchanged. A protocol number holds the major version in its upper 16 bits and the
  // minor one in the lower.
  const int protono = c->protono;
  const int n = std::snprintf(line, sizeof line, "%s %s HTTP/%1d.%1d", get_method_name(c->method), value,
                              protono >> 16, protono & 0xffff);
  if (n < 0 || n >= static_cast<int>(sizeof line)) return -1;

  if (semi != nullptr) {
    const int plen = static_cast<int>(delim - pathlen - 1);
    if (__put_kivp_uri(&c->rhp, KIVP_URI_PATH_PARAMS, semi + 1, plen) < 0) return -1;
  }
  if (__put_kivp_uri(&c->rhp, KIVP_URI_PATH, path, static_cast<int>(std::strlen(path))) < 0) return -1;
  if (value[delim] == '?') {
    const char *query = value + delim + 1;
    const char *hash = std::strchr(query, '#');
    const int qlen = hash != nullptr ? static_cast<int>(hash - query) : static_cast<int>(std::strlen(query));
    if (__put_kivp_uri(&c->rhp, KIVP_URI_QUERY, query, qlen) < 0) return -1;
    if (hash != nullptr &&
        __put_kivp_uri(&c->rhp, KIVP_URI_FRAGMENT, hash + 1, static_cast<int>(std::strlen(hash + 1))) < 0)
      return -1;
  } else if (value[delim] == '#') {
    // Here the '#' came first, so a '?' behind it belongs to the fragment.
    const char *frag = value + delim + 1;
    if (__put_kivp_uri(&c->rhp, KIVP_URI_FRAGMENT, frag, static_cast<int>(std::strlen(frag))) < 0) return -1;
  }

  // The old line is looked up after the slots are written, since each of those calls may move the
  // message.
  char *old = request_line(c->rhp);
  // With at least n characters in the old line, the new one fits over it together with its
  // terminator.
  if (old != nullptr && std::strlen(old) >= static_cast<size_t>(n)) {
    std::memcpy(old, line, static_cast<size_t>(n) + 1);
    return 1;
  }
  return append_rqline(&c->rhp, line);
}

int set_version(kivc_t *c, const char *value) {
  unsigned major = 0, minor = 0;
  // Both numbers must be read: "HTTP/1" gives one and is refused.
  if (std::sscanf(value, "HTTP/%u.%u", &major, &minor) != 2) return -1;
  int protono;
  if (major == 1 && minor == 0)
    protono = HTTP_PROTO_10;
  else if (major == 1 && minor == 1)
    protono = HTTP_PROTO_11;
  else if (major == 0 && minor == 9)
    protono = HTTP_PROTO_09;
  else
    return -1;  // a protocol number of -1 would poison every later version test
  // Connection and request each keep the protocol number; both are set so that code reading either
  // sees the same version.
  c->protono = protono;
  request_of(c->rhp)->protono = protono;

  char *line = request_line(c->rhp);
  if (line == nullptr) return 1;
  char *http = std::strstr(line, "HTTP/");
  const size_t vlen = std::strlen(value);
  if (http != nullptr && vlen <= std::strlen(http)) {
    std::memcpy(http, value, vlen + 1);
    return 1;
  }
  // The version did not fit in place. Either the text before "HTTP/" is kept and the new version
  // put behind it, or a line without a version gets one: "GET /a" becomes "GET /a HTTP/1.1".
  std::string rebuilt;
  if (http != nullptr)
    rebuilt = std::string(line, static_cast<size_t>(http - line)) + value;
  else
    rebuilt = std::string(line) + " " + value;
  if (rebuilt.size() >= ISAPI_WORK_SIZE) return -1;
  return append_rqline(&c->rhp, rebuilt.c_str());
}

}  // namespace

// Returns the length of the value without its terminator, even when buf was too small and nothing
// was copied; 0 means no value. The caller must compare the result with size. The special names
// are matched by their beginning, so "url:" works like "url".
int getreqhdr(kivc_t *c, const char *name, char *buf, int size) {
  OV_BREADCRUMB(BC_FILE);
  if (c == nullptr || c->rhp == nullptr || name == nullptr || buf == nullptr || size <= 0) return 0;
  header_t *hp = c->rhp;
  auto give = [buf, size](const char *value, int len) {
    if (len < size) {
      std::memcpy(buf, value, static_cast<size_t>(len));
      buf[len] = '\0';
    }
    return len;
  };

  if (std::strncmp(name, "method", 6) == 0) {
    const char *m = get_method_name(c->method);
    return give(m, static_cast<int>(std::strlen(m)));
  }
  if (std::strncmp(name, "url", 3) == 0) {
    const char *line = request_line(hp);
    if (line == nullptr) return 0;
    const char *p = line;
    while (*p == ' ' || *p == '\t') ++p;
    while (*p != '\0' && *p != ' ') ++p;
    while (*p == ' ') ++p;
    int n = 0;
    while (p[n] != '\0' && p[n] != ' ') {
      // A word that reaches this limit is treated as no value.
      if (++n >= ISAPI_WORK_SIZE - 3) return 0;
    }
    // The whole length, so that a short buffer is reported as ENOMEM with the size needed
    // instead of handing the filter a silently shortened URL.
    return give(p, n);
  }
  if (std::strncmp(name, "version", 7) == 0) {
    char v[32];
    std::snprintf(v, sizeof v, "HTTP/%1d.%1d", (c->protono >> 16) & 0xffff, c->protono & 0xffff);
    if (size > 8) std::snprintf(buf, static_cast<size_t>(size), "%s", v);
    // "HTTP/1.1" has 8 characters, so a copy needs a buffer of 9.
    return 8;
  }
  if (std::strncmp(name, "body", 4) == 0) {
    const http_hdr *rq = request_of(hp);
    const int plen = rq->plen;
    // The subtraction stands on the side of the message length, so a large content offset cannot
    // overflow the test.
    if (plen <= 0 || rq->content <= 0 || rq->content > hp->svci.len - plen) return 0;
    // The body is copied without a terminator. plen < size leaves at least one byte behind it,
    // which isapi_get_header has zeroed beforehand.
    if (plen < size) std::memcpy(buf, base_of(hp) + rq->content, static_cast<size_t>(plen));
    return plen;
  }
  char key[ISAPI_WORK_SIZE];
  if (!cut_name(name, key, sizeof key)) return 0;
  const char *value = get_http_hdrin(hp, key);
  if (value == nullptr) return 0;
  const char *base = base_of(hp);
  // A value is accepted only when it starts inside the message text and ends there with a
  // terminator; otherwise it counts as missing.
  if (value < base || value >= base + hp->svci.len) return 0;
  const size_t room = static_cast<size_t>(base + hp->svci.len - value);
  const void *end = std::memchr(value, '\0', room);
  if (end == nullptr) return 0;
  return give(value, static_cast<int>(static_cast<const char *>(end) - value));
}

int addreqhdr(kivc_t *c, const char *name, const char *value) {
  OV_BREADCRUMB(BC_FILE);
  char key[ISAPI_WORK_SIZE];
  // The order matters: cut_name fills key before put_http_hdrin uses it, and the null tests come
  // before both.
  if (c == nullptr || c->rhp == nullptr || name == nullptr || value == nullptr || !cut_name(name, key, sizeof key) ||
      put_http_hdrin(c, &c->rhp, key, value, ISAPI_EDIT_ADD) < 0) {
    errno = EINVAL;
    return 0;
  }
  return 1;
}

// Returns 1 when set, 0 with EINVAL when refused, and -1 without a request. "method", "url" and
// "version" first change the parsed request and its line; then each name, these three included,
// goes through put_http_hdrin.
int setreqhdr(kivc_t *c, const char *name, const char *value) {
  OV_BREADCRUMB(BC_FILE);
  if (c == nullptr || c->rhp == nullptr) return -1;
  if (name == nullptr || value == nullptr) {
    errno = EINVAL;
    return 0;
  }
  int r = 1;
  if (std::strcmp(name, "method") == 0)
    r = set_method(c, value);
  else if (std::strcmp(name, "url") == 0)
    r = set_url(c, value);
  else if (std::strcmp(name, "version") == 0)
    r = set_version(c, value);
  char key[ISAPI_WORK_SIZE];
  if (r < 0 || !cut_name(name, key, sizeof key) || put_http_hdrin(c, &c->rhp, key, value, ISAPI_EDIT_SET) < 0) {
    errno = EINVAL;
    return 0;
  }
  return 1;
}

// ---- Call-backs ----

BOOL filtGetHeader(HTTP_FILTER_CONTEXT *pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
  OV_BREADCRUMB(BC_FILE);
  return isapi_get_header(name != nullptr ? preproc_connection(pfc) : nullptr, name, buffer, size);
}

// On entry *size is the buffer's capacity; on return it is the value's length with its terminator,
// or 0 when there is none. An empty value is reported like a missing one, as EINVAL.
int isapi_get_header(kivc_t *c, const char *name, void *buffer, int32_t *size) {
  if (c == nullptr || name == nullptr) {
    if (size != nullptr) *size = 0;
    errno = EINVAL;
    return FALSE;
  }
  // A request below HTTP/1.0 has no header fields, so the call succeeds with nothing to give.
  if (c->protono < HTTP_PROTO_10) {
    if (size != nullptr) *size = 0;
    return TRUE;
  }
  if (size == nullptr || buffer == nullptr || *size <= 0) {
    if (size != nullptr) *size = 0;
    errno = EINVAL;
    return FALSE;
  }
  std::memset(buffer, 0, static_cast<size_t>(*size));
  const int n = getreqhdr(c, name, static_cast<char *>(buffer), *size);
  if (n <= 0) {
    *size = 0;
    errno = EINVAL;
    return FALSE;
  }
  // The comparison must come before *size is overwritten. "text/html" has 9 characters: a buffer
  // of 10 fits, while one of 9 gives ENOMEM with *size set to 10.
  const bool fits = *size >= n + 1;
  *size = n + 1;
  if (!fits) {
    errno = ENOMEM;
    return FALSE;
  }
  return TRUE;
}

BOOL filtSetHeader(HTTP_FILTER_CONTEXT *pfc, LPSTR name, LPSTR value) {
  OV_BREADCRUMB(BC_FILE);
  kivc_t *c = name != nullptr && value != nullptr ? preproc_connection(pfc) : nullptr;
  if (c == nullptr) {
    errno = EINVAL;
    return FALSE;
  }
  // Below HTTP/1.0 the change is accepted without effect.
  if (c->protono < HTTP_PROTO_10) return TRUE;
  // Any result but 1 is a failure; the request may be partly changed.
  if (setreqhdr(c, name, value) != 1) {
    errno = EINVAL;
    return FALSE;
  }
  return TRUE;
}

BOOL filtAddHeader(HTTP_FILTER_CONTEXT *pfc, LPSTR name, LPSTR value) {
  OV_BREADCRUMB(BC_FILE);
  kivc_t *c = name != nullptr && value != nullptr ? preproc_connection(pfc) : nullptr;
  if (c == nullptr) {
    errno = EINVAL;
    return FALSE;
  }
  if (c->protono < HTTP_PROTO_10) return TRUE;
  return addreqhdr(c, name, value) == 1 ? TRUE : FALSE;
}
