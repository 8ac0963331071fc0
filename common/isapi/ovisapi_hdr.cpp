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
#include "ovisapi.h"
#include "ovlog.h"
#include "ovcfg_lookup.h"
#include "ovmem.h"
#include "ovshm_attach.h"

namespace {

constexpr uint32_t BC_FILE = 84;

http_hdr *request_of(header_t *hp) { return reinterpret_cast<http_hdr *>(hp + 1); }
char *base_of(header_t *hp) { return reinterpret_cast<char *>(hp + 1); }

// The string at off, or null when off does not name a NUL-terminated string inside the used part.
char *str_at(header_t *hp, int off) {
  if (hp == nullptr || off <= 0 || off >= hp->svci.len) return nullptr;
  char *s = base_of(hp) + off;
  if (std::memchr(s, '\0', static_cast<size_t>(hp->svci.len - off)) == nullptr) return nullptr;
  return s;
}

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
  const size_t len = std::strlen(name);
  if (len + 1 > size) return false;
  std::memcpy(buf, name, len + 1);
  char *colon = std::strrchr(buf, ':');
  if (colon != nullptr) *colon = '\0';
  return true;
}

struct method_row {
  const char *name;
  int bit;
};
constexpr method_row kMethods[] = {
    {"GET", 1},          {"POST", 2},    {"HEAD", 4},     {"OPTIONS", 8},     {"PUT", 16},
    {"DELETE", 32},      {"TRACE", 64},  {"PROPFIND", 128}, {"PROPPATCH", 256}, {"MKCOL", 512},
    {"COPY", 1024},      {"MOVE", 2048}, {"LOCK", 4096},  {"UNLOCK", 8192},   {"CONNECT", 0x8000000},
    {"PATCH", 0x10000000},
};

int method_bit(const char *name) {
  for (const method_row &m : kMethods)
    if (std::strcmp(m.name, name) == 0) return m.bit;
  return 0;
}

// Grows the message so that need bytes fit behind its header; 1, or -1 (logged, unchanged).
int ensure_room(header_t **hpp, int64_t need) {
  const int r = ovmsg_grow(hpp, need, "isapi", OVMEM_HEADER);
  if (r == 1) return 1;
  // Past what a message can hold the size is shown as -1, as no block was asked for.
  const int size = r == -1 ? -1 : static_cast<int>(need) + OVMSG_HDR_SIZE + OVMSG_GROW_SLACK;
  ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00129] Failed to allocate a buffer (realloc). size=%d %s", size,
              OVLOG_POS);
  return -1;
}

// Stores value in the string at *slot: in place when the old string is long enough, else
// appended and *slot repointed. The slot is named by its byte offset inside the record, since
// the record moves when the message grows. The offset, or -1.
int put_in_slot(header_t **hpp, size_t slot_pos, const char *value, int len) {
  auto slot = [&]() -> int32_t & { return *reinterpret_cast<int32_t *>(base_of(*hpp) + slot_pos); };
  char *old = str_at(*hpp, slot());
  if (old != nullptr && static_cast<int>(std::strlen(old)) >= len) {
    std::memmove(old, value, static_cast<size_t>(len));
    old[len] = '\0';
    return slot();
  }
  const int off = __put_kivp_str(hpp, value, len);
  if (off < 0) return -1;
  slot() = off;
  return off;
}

// The request line, or null.
char *request_line(header_t *hp) { return str_at(hp, request_of(hp)->rqline); }

int append_rqline(header_t **hpp, const char *line) {
  const int off = __put_kivp_str(hpp, line, static_cast<int>(std::strlen(line)));
  if (off < 0) return -1;
  request_of(*hpp)->rqline = off;
  return 1;
}

// Replaces the method word of the request line.
int rewrite_method_in_line(header_t **hpp, const char *name) {
  char *line = request_line(*hpp);
  if (line == nullptr) return 1;
  char *word = line;
  while (*word == ' ' || *word == '\t') ++word;
  char *blank = word;
  while (*blank != '\0' && *blank != ' ') ++blank;
  const size_t room = static_cast<size_t>(blank - word);
  const size_t len = std::strlen(name);
  if (len <= room) {
    std::memcpy(word, name, len);
    std::memset(word + len, ' ', room - len);
    return 1;
  }
  std::string rebuilt = std::string(name) + blank;
  if (rebuilt.size() >= ISAPI_WORK_SIZE) return -1;
  return append_rqline(hpp, rebuilt.c_str());
}

int set_method(kivc_t *c, const char *value) {
  const int bit = method_bit(value);
  if (bit == 0) return -1;
  c->method = bit;
  request_of(c->rhp)->method = bit;
  return rewrite_method_in_line(&c->rhp, value);
}

int set_url(kivc_t *c, const char *value) {
  if (value[0] != '/') return -1;
  const size_t delim = std::strcspn(value, "?#");
  const char *semi = static_cast<const char *>(std::memchr(value, ';', delim));
  const size_t pathlen = semi != nullptr ? static_cast<size_t>(semi - value) : delim;
  if (pathlen > ISAPI_URL_PATH_MAX) return -1;

  char path[ISAPI_URL_PATH_MAX + 1];
  std::memcpy(path, value, pathlen);
  path[pathlen] = '\0';
  if (unescape_url(path) != 200) return -1;
  _remove_2slash(path);
  if (_uripath_check(path) < 0) return -1;

  char line[ISAPI_WORK_SIZE];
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
    const char *frag = value + delim + 1;
    if (__put_kivp_uri(&c->rhp, KIVP_URI_FRAGMENT, frag, static_cast<int>(std::strlen(frag))) < 0) return -1;
  }

  char *old = request_line(c->rhp);
  if (old != nullptr && std::strlen(old) >= static_cast<size_t>(n)) {
    std::memcpy(old, line, static_cast<size_t>(n) + 1);
    return 1;
  }
  return append_rqline(&c->rhp, line);
}

int set_version(kivc_t *c, const char *value) {
  unsigned major = 0, minor = 0;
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
  std::string rebuilt;
  if (http != nullptr)
    rebuilt = std::string(line, static_cast<size_t>(http - line)) + value;
  else
    rebuilt = std::string(line) + " " + value;
  if (rebuilt.size() >= ISAPI_WORK_SIZE) return -1;
  return append_rqline(&c->rhp, rebuilt.c_str());
}

// Authorization: the scheme into URI slot 9; Basic credentials split into user and password.
int put_authorization(kivc_t *c, header_t **hpp, const char *value) {
  const size_t vlen = std::strlen(value);
  if (vlen >= ISAPI_WORK_SIZE) return -1;
  char word[ISAPI_WORK_SIZE];
  const char *rest = getword_white_stop(value, word, ' ');
  if (rest == nullptr) return -1;
  if (__put_kivp_uri(hpp, KIVP_URI_AUTH_SCHEME, word, static_cast<int>(std::strlen(word))) < 0) return -1;
  if (strcasecmp(word, "Basic") == 0) {
    while (*rest == ' ' || *rest == '\t') ++rest;
    char decoded[ISAPI_WORK_SIZE];
    _base64_decode(decoded, rest);
    char *colon = std::strchr(decoded, ':');
    const char *password = "";
    if (colon != nullptr) {
      *colon = '\0';
      password = colon + 1;
    }
    char *user = decoded;
    while (*user == ' ' || *user == '\t') ++user;
    size_t ulen = std::strlen(user);
    while (ulen > 0 && (user[ulen - 1] == ' ' || user[ulen - 1] == '\t')) user[--ulen] = '\0';
    if (__put_kivp_uri(hpp, KIVP_URI_USER, user, static_cast<int>(ulen)) < 0) return -1;
    if (__put_kivp_uri(hpp, KIVP_URI_PASSWORD, password, static_cast<int>(std::strlen(password))) < 0) return -1;
    const size_t keep = ulen < sizeof c->user ? ulen : sizeof c->user - 1;
    std::memcpy(c->user, user, keep);
    c->user[keep] = '\0';
  }
  return __put_kivp_dhdr(hpp, "Authorization", value, static_cast<int>(vlen), ISAPI_EDIT_SET);
}

// A conditional header: its bit follows whether the value is empty.
int put_condition(header_t **hpp, int slot, int bit, const char *value, int len, int mode) {
  http_hdr *rq = request_of(*hpp);
  if (len > 0)
    rq->flags |= bit;
  else
    rq->flags &= ~bit;
  return __put_kivp_shdr(hpp, slot, value, len, mode);
}

}  // namespace

// ---- String-area steps ----

int __put_kivp_str(header_t **hpp, const char *bytes, int len) {
  OV_BREADCRUMB(BC_FILE);
  if (hpp == nullptr || *hpp == nullptr || bytes == nullptr || len < 0) return -1;
  header_t *hp = *hpp;
  const int off = hp->svci.len;
  // The bytes may live inside the message itself; keep their place across a move.
  const char *start = base_of(hp);
  const bool inside = bytes >= start && bytes < start + hp->asize;
  const std::ptrdiff_t inside_at = inside ? bytes - start : 0;
  if (ensure_room(hpp, static_cast<int64_t>(off) + len + 1) < 0) return -1;
  hp = *hpp;
  if (inside) bytes = base_of(hp) + inside_at;
  char *dst = base_of(hp) + off;
  std::memmove(dst, bytes, static_cast<size_t>(len));
  dst[len] = '\0';
  hp->svci.len += len + 1;
  request_of(hp)->used += len + 1;
  return off;
}

int __put_kivp_uri(header_t **hpp, int slot, const char *value, int len) {
  OV_BREADCRUMB(BC_FILE);
  if (hpp == nullptr || *hpp == nullptr || slot < 0 || slot >= HTTP_HDR_URI_SLOTS || slot == KIVP_URI_PORT) return -1;
  const size_t pos = offsetof(http_hdr, uri) + sizeof(int32_t) * static_cast<size_t>(slot);
  const int off = put_in_slot(hpp, pos, value, len);
  if (off < 0) request_of(*hpp)->uri[slot] = -1;
  return off;
}

int __merge_kivp_str(header_t **hpp, int old_offset, const char *value, int len) {
  OV_BREADCRUMB(BC_FILE);
  const char *old = str_at(*hpp, old_offset);
  if (old == nullptr) return __put_kivp_str(hpp, value, len);
  std::string joined(old);
  joined += ", ";
  joined.append(value, static_cast<size_t>(len));
  return __put_kivp_str(hpp, joined.data(), static_cast<int>(joined.size()));
}

int __put_kivp_shdr(header_t **hpp, int slot, const char *value, int len, int mode) {
  OV_BREADCRUMB(BC_FILE);
  if (hpp == nullptr || *hpp == nullptr || slot < 0 || slot >= HTTP_HDR_SHDR_SLOTS) return -1;
  const int old = request_of(*hpp)->shdr[slot];
  if (mode == ISAPI_EDIT_ADD && str_at(*hpp, old) != nullptr) {
    const int off = __merge_kivp_str(hpp, old, value, len);
    if (off < 0) return -1;
    request_of(*hpp)->shdr[slot] = off;
    return off;
  }
  return put_in_slot(hpp, offsetof(http_hdr, shdr) + sizeof(int32_t) * static_cast<size_t>(slot), value, len);
}

int __put_kivp_dhdr(header_t **hpp, const char *name, const char *value, int len, int mode) {
  OV_BREADCRUMB(BC_FILE);
  if (hpp == nullptr || *hpp == nullptr || name == nullptr) return -1;
  http_hdr *rq = request_of(*hpp);
  const int count = rq->dhcount < HTTP_HDR_DHDR_MAX ? rq->dhcount : HTTP_HDR_DHDR_MAX;
  for (int i = 0; i < count; ++i) {
    const char *key = str_at(*hpp, rq->dhdr[i].key);
    if (key == nullptr || strcasecmp(key, name) != 0) continue;
    if (str_at(*hpp, rq->dhdr[i].value) == nullptr) break;  // without a value: a new entry
    const size_t pos = offsetof(http_hdr, dhdr) + sizeof(kivp_dhdr_s) * static_cast<size_t>(i) +
                       offsetof(kivp_dhdr_s, value);
    if (mode == ISAPI_EDIT_ADD) {
      const int off = __merge_kivp_str(hpp, rq->dhdr[i].value, value, len);
      if (off < 0) return -1;
      request_of(*hpp)->dhdr[i].value = off;
      return off;
    }
    return put_in_slot(hpp, pos, value, len);
  }
  if (rq->dhcount >= HTTP_HDR_DHDR_MAX) return -1;
  const int koff = __put_kivp_str(hpp, name, static_cast<int>(std::strlen(name)));
  if (koff < 0) return -1;
  const int voff = __put_kivp_str(hpp, value, len);
  if (voff < 0) return -1;
  rq = request_of(*hpp);
  rq->dhdr[rq->dhcount].key = koff;
  rq->dhdr[rq->dhcount].value = voff;
  rq->dhcount++;
  return voff;
}

// ---- The editor ----

int put_http_hdrin(kivc_t *c, header_t **hpp, const char *name, const char *value, int mode) {
  OV_BREADCRUMB(BC_FILE);
  if (c == nullptr || hpp == nullptr || *hpp == nullptr || name == nullptr || value == nullptr) return -1;
  const int len = static_cast<int>(std::strlen(value));
  auto is = [name](const char *n) { return strcasecmp(name, n) == 0; };

  if (is("Content-Length")) {
    const long long n = std::strtoll(value, nullptr, 10);
    request_of(*hpp)->clen = n;
    (*hpp)->clen = n > INT_MAX ? INT_MAX : (n < INT_MIN ? INT_MIN : static_cast<int>(n));
    return __put_kivp_shdr(hpp, KIVP_SHDR_CONTENT_LENGTH, value, len, ISAPI_EDIT_SET);
  }
  if (is("Connection")) {
    http_hdr *rq = request_of(*hpp);
    c->http_flags &= ~KIVC_CONN_MASK;
    rq->flags &= ~HTTP_HDR_CONN_MASK;
    int disposition = 0;
    if (strncasecmp(value, "Keep-Alive", 10) == 0)
      disposition = KIVC_CONN_KEEPALIVE;
    else if (strncasecmp(value, "Close", 5) == 0)
      disposition = KIVC_CONN_CLOSE;
    c->http_flags |= disposition;
    rq->flags |= disposition;
    c->connection = disposition;
    return __put_kivp_shdr(hpp, KIVP_SHDR_CONNECTION, value, len, mode);
  }
  struct plain_row {
    const char *name;
    int slot;
  };
  static constexpr plain_row kPlain[] = {
      {"Content-Type", KIVP_SHDR_CONTENT_TYPE},       {"Referer", KIVP_SHDR_REFERER},
      {"User-Agent", KIVP_SHDR_USER_AGENT},           {"Accept", KIVP_SHDR_ACCEPT},
      {"Accept-Language", KIVP_SHDR_ACCEPT_LANGUAGE}, {"Accept-Charset", KIVP_SHDR_ACCEPT_CHARSET},
      {"Cookie", KIVP_SHDR_COOKIE},
  };
  for (const plain_row &row : kPlain)
    if (is(row.name)) return __put_kivp_shdr(hpp, row.slot, value, len, mode);
  if (is("Host")) {
    const char *colon = std::strchr(value, ':');
    const int hlen = colon != nullptr ? static_cast<int>(colon - value) : len;
    if (__put_kivp_uri(hpp, KIVP_URI_HOST, value, hlen) < 0) return -1;
    return __put_kivp_shdr(hpp, KIVP_SHDR_HOST, value, len, ISAPI_EDIT_SET);
  }
  struct cond_row {
    const char *name;
    int slot;
    int bit;
  };
  static constexpr cond_row kCond[] = {
      {"If-Modified-Since", KIVP_SHDR_IF_MODIFIED_SINCE, HTTP_HDR_IF_MODIFIED_SINCE},
      {"If-Unmodified-Since", KIVP_SHDR_IF_UNMODIFIED_SINCE, HTTP_HDR_IF_UNMODIFIED_SINCE},
      {"If-Match", KIVP_SHDR_IF_MATCH, HTTP_HDR_IF_MATCH},
      {"If-None-Match", KIVP_SHDR_IF_NONE_MATCH, HTTP_HDR_IF_NONE_MATCH},
  };
  for (const cond_row &row : kCond)
    if (is(row.name)) return put_condition(hpp, row.slot, row.bit, value, len, mode);
  if (is("If-Range")) {
    http_hdr *rq = request_of(*hpp);
    if (len > 0)
      rq->flags |= HTTP_HDR_IF_RANGE;
    else
      rq->flags &= ~HTTP_HDR_IF_RANGE;
    return __put_kivp_dhdr(hpp, name, value, len, mode);
  }
  if (is("Authorization")) return put_authorization(c, hpp, value);
  return __put_kivp_dhdr(hpp, name, value, len, mode);
}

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
    return 8;
  }
  if (std::strncmp(name, "body", 4) == 0) {
    const http_hdr *rq = request_of(hp);
    const int plen = rq->plen;
    if (plen <= 0 || rq->content <= 0 || rq->content > hp->svci.len - plen) return 0;
    if (plen < size) std::memcpy(buf, base_of(hp) + rq->content, static_cast<size_t>(plen));
    return plen;
  }
  char key[ISAPI_WORK_SIZE];
  if (!cut_name(name, key, sizeof key)) return 0;
  const char *value = get_http_hdrin(hp, key);
  if (value == nullptr) return 0;
  const char *base = base_of(hp);
  if (value < base || value >= base + hp->svci.len) return 0;
  const size_t room = static_cast<size_t>(base + hp->svci.len - value);
  const void *end = std::memchr(value, '\0', room);
  if (end == nullptr) return 0;
  return give(value, static_cast<int>(static_cast<const char *>(end) - value));
}

int addreqhdr(kivc_t *c, const char *name, const char *value) {
  OV_BREADCRUMB(BC_FILE);
  char key[ISAPI_WORK_SIZE];
  if (c == nullptr || c->rhp == nullptr || name == nullptr || value == nullptr || !cut_name(name, key, sizeof key) ||
      put_http_hdrin(c, &c->rhp, key, value, ISAPI_EDIT_ADD) < 0) {
    errno = EINVAL;
    return 0;
  }
  return 1;
}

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
  kivc_t *c = name != nullptr ? preproc_connection(pfc) : nullptr;
  if (c == nullptr) {
    if (size != nullptr) *size = 0;
    errno = EINVAL;
    return FALSE;
  }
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
