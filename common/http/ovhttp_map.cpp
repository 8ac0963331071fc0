// Request-to-file mapping: URI and EXT section choice, document roots, aliases, host-name templates,
// DIRECTORY lookup, and the compiled configuration patterns these and the access checks use.

#include "ovhttp_map.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http_hdr.h"
#include "ovcfg_lookup.h"
#include "ovconfig.h"
#include "ovescape.h"
#include "ovfnmatch.h"
#include "ovlog.h"
#include "ovmem.h"

pcre2_code **uri_regexps = nullptr;
pcre2_code **ext_regexps = nullptr;

namespace {
// Slots of the pattern tables as built, so that a rebuild releases exactly what the last one made.
int uri_regexps_rows = 0;
int ext_regexps_rows = 0;
}  // namespace

// ---------------------------------------------------------------------------------------------------
// Configuration patterns

namespace {

// One match-data block per thread, made on the first match of the thread and reused, so that matching
// allocates nothing per request and threads share no scratch memory. The match context carries the
// bounds and the stack of compiled patterns; both are made once per thread as well.
struct ThreadMatchData {
  pcre2_match_data *md = nullptr;
  pcre2_match_context *mc = nullptr;
  pcre2_jit_stack *stack = nullptr;
  bool tried = false;
  ~ThreadMatchData() {
    if (md != nullptr) pcre2_match_data_free(md);
    if (mc != nullptr) pcre2_match_context_free(mc);
    if (stack != nullptr) pcre2_jit_stack_free(stack);
  }
  pcre2_match_context *context() {
    if (tried) return mc;
    tried = true;
    mc = pcre2_match_context_create(nullptr);
    if (mc == nullptr) return nullptr;
    pcre2_set_match_limit(mc, OV_REGEX_MATCH_LIMIT);
    pcre2_set_heap_limit(mc, OV_REGEX_HEAP_LIMIT_KB);
    // Without a stack of its own a compiled pattern has 32 KB, too little for a long path.
    stack = pcre2_jit_stack_create(32 * 1024, OV_REGEX_JIT_STACK_MAX, nullptr);
    if (stack != nullptr) pcre2_jit_stack_assign(mc, nullptr, stack);
    return mc;
  }
};
thread_local ThreadMatchData tl_match_data;

}  // namespace

pcre2_code *_ovregex_compile(const char *pattern, int *erroffset, char *errtext, size_t errsize) {
  int errcode = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &errcode,
                                 &offset, nullptr);
  if (re != nullptr) {
    _ovregex_jit(re);
    return re;
  }
  if (erroffset != nullptr) *erroffset = static_cast<int>(offset);
  if (errtext != nullptr && errsize > 0) {
    errtext[0] = '\0';
    if (pcre2_get_error_message(errcode, reinterpret_cast<PCRE2_UCHAR *>(errtext), errsize) < 0 &&
        errtext[0] == '\0')
      snprintf(errtext, errsize, "error %d", errcode);
  }
  return nullptr;
}

void _ovregex_jit(pcre2_code *re) {
  if (re != nullptr) (void)pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);
}

int _ovregex_exec(const pcre2_code *re, const char *subject, size_t len, pcre2_match_data *md) {
  pcre2_match_context *mc = tl_match_data.context();
  // Matching without the bounds could hold the thread or take gigabytes: no context, no match.
  if (mc == nullptr) return PCRE2_ERROR_NOMEMORY;
  return pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject), len, 0, 0, md, mc);
}

bool _ovregex_undecided(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
         rc == PCRE2_ERROR_JIT_STACKLIMIT || rc == PCRE2_ERROR_NOMEMORY;
}

int _ovregex_match(const pcre2_code *re, const char *subject, size_t len) {
  if (re == nullptr || subject == nullptr) return 0;
  if (tl_match_data.md == nullptr) {
    tl_match_data.md = pcre2_match_data_create(1, nullptr);
    if (tl_match_data.md == nullptr) return 0;
  }
  const int rc = _ovregex_exec(re, subject, len, tl_match_data.md);
  if (_ovregex_undecided(rc))
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00174] A pattern match stopped at its bounds. rc=%d, size=%d ", rc,
          static_cast<int>(len));
  return rc >= 0 ? 1 : 0;
}

void _ovregex_free_table(pcre2_code **table, int count) {
  if (table == nullptr) return;
  for (int i = 0; i < count; ++i)
    if (table[i] != nullptr) pcre2_code_free(table[i]);
  OVMEM_FREE(table);
}

// ---------------------------------------------------------------------------------------------------
// Image access

namespace {

int sys_count(int32_t system_info_t::*member) {
  return _shmc.sysinfo != nullptr ? _shmc.sysinfo->*member : 0;
}
int uri_count() { return _shmc.uri != nullptr ? sys_count(&system_info_t::uri_count) : 0; }
int ext_count() { return _shmc.ext != nullptr ? sys_count(&system_info_t::ext_count) : 0; }
int alias_count() { return _shmc.alias != nullptr ? sys_count(&system_info_t::alias_count) : 0; }
int dir_count() { return _shmc.dir != nullptr ? sys_count(&system_info_t::dir_count) : 0; }

// An entry without virtual hosts applies to every request; one with a list only to requests of those hosts.
bool vhost_applies(int32_t count, const int32_t *list, int vhosti) {
  if (count <= 0) return true;
  return vhostno_contains_vhosti(list, count > 64 ? 64 : count, vhosti) == 1;
}

// Length of a fixed-width text field of the image.
template <size_t N>
size_t field_len(const char (&field)[N]) {
  return strnlen(field, N);
}

// The byte count the record claims, kept within the text actually stored.
template <size_t N>
size_t bounded_len(int32_t claimed, const char (&field)[N]) {
  size_t real = field_len(field);
  if (claimed < 0) return 0;
  return static_cast<size_t>(claimed) < real ? static_cast<size_t>(claimed) : real;
}

// The host name to put into a template: the request's own when it is present and harmless in a path,
// otherwise the node's. A client controls its Host header; it must never steer a path out of the root.
const char *template_host(const http_hdr *rq) {
  if (rq != nullptr && rq->uri[KIVP_URI_HOST] > 0) {
    const char *host = reinterpret_cast<const char *>(rq) + rq->uri[KIVP_URI_HOST];
    if (host[0] != '\0' && _ov_host_is_path_safe(host) == 1) return host;
  }
  return _shmc.node != nullptr ? _shmc.node->hostname : "";
}

// dst = a, then b, joined with exactly one '/'. -1 when it does not fit dst_size with its NUL.
int join_one_slash(char *dst, int dst_size, const char *a, const char *b) {
  size_t alen = strlen(a);
  while (*b == '/') ++b;
  bool need_slash = alen == 0 || a[alen - 1] != '/';
  size_t blen = strlen(b);
  size_t total = alen + (need_slash ? 1 : 0) + blen;
  if (total + 1 > static_cast<size_t>(dst_size)) return -1;
  memmove(dst, a, alen);
  if (need_slash) dst[alen++] = '/';
  memcpy(dst + alen, b, blen);
  dst[alen + blen] = '\0';
  return 0;
}

// A pattern entry matches a directory named without its slash as it matches the directory.
bool fnmatch_dir(const char *pattern, const char *path) {
  if (ov_fnmatch(pattern, path, OV_FNM_PATHNAME) == OV_FNM_MATCH) return true;
  const size_t len = strlen(path);
  if (len == 0 || path[len - 1] == '/') return false;
  const std::string dir = std::string(path, len) + '/';
  return ov_fnmatch(pattern, dir.c_str(), OV_FNM_PATHNAME) == OV_FNM_MATCH;
}

}  // namespace

int vhostno_contains_vhosti(const int32_t *list, int count, int vhosti) {
  if (list == nullptr || vhosti < 0) return -1;
  for (int i = 0; i < count; ++i)
    if (list[i] == vhosti) return 1;
  return -1;
}

// ---------------------------------------------------------------------------------------------------
// Start-up compilation of URI and EXT patterns

int compile_uri_ext_regexp() {
  // A second start-up (re-attachment, tests) replaces the tables of the first.
  _ovregex_free_table(uri_regexps, uri_regexps_rows);
  uri_regexps = nullptr;
  uri_regexps_rows = 0;
  _ovregex_free_table(ext_regexps, ext_regexps_rows);
  ext_regexps = nullptr;
  ext_regexps_rows = 0;

  int nuri = uri_count();
  int next = ext_count();
  if (nuri > 0) {
    size_t size = static_cast<size_t>(nuri) * sizeof(pcre2_code *);
    uri_regexps = static_cast<pcre2_code **>(OVMEM_ALLOC(size, "uriext", OVMEM_INIT));
    if (uri_regexps == nullptr) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d %s",
            static_cast<int>(size), OVLOG_POS);
      return -1;
    }
    memset(uri_regexps, 0, size);
    uri_regexps_rows = nuri;
  }
  if (next > 0) {
    size_t size = static_cast<size_t>(next) * sizeof(pcre2_code *);
    ext_regexps = static_cast<pcre2_code **>(OVMEM_ALLOC(size, "uriext", OVMEM_INIT));
    if (ext_regexps == nullptr) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d %s",
            static_cast<int>(size), OVLOG_POS);
      return -1;
    }
    memset(ext_regexps, 0, size);
    ext_regexps_rows = next;
  }

  char errtext[256];
  int erroffset = 0;
  for (int i = 0; i < nuri; ++i) {
    const uri_info_t &u = _shmc.uri[i];
    if (u.match != OV_MATCH_REGEXP) continue;
    uri_regexps[i] = _ovregex_compile(u.uri, &erroffset, errtext, sizeof errtext);
    if (uri_regexps[i] == nullptr) {
      ovlog(_orvane_my_logger, OVLOG_FATAL,
            "[COM-00199] Bad regular URI expression (%s) at character %d in URI (%s). \"%s\" ", u.uri, erroffset,
            u.name, errtext);
      return -1;
    }
  }
  for (int i = 0; i < next; ++i) {
    const ext_info_t &e = _shmc.ext[i];
    if (e.match != OV_MATCH_REGEXP) continue;
    ext_regexps[i] = _ovregex_compile(e.regexp, &erroffset, errtext, sizeof errtext);
    if (ext_regexps[i] == nullptr) {
      ovlog(_orvane_my_logger, OVLOG_FATAL,
            "[COM-00200] Bad regular EXT expression (%s) at character %d in EXT (%s). \"%s\" ", e.regexp,
            erroffset, e.name, errtext);
      return -1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// URI and EXT sections

namespace {

// The Ext list of a URI entry: NUL-terminated extensions one after another, ended by an empty one.
bool ext_listed(const char (&list)[256], const char *ext) {
  if (list[0] == '\0') return true;
  if (ext == nullptr || ext[0] == '\0') return false;
  size_t extlen = strlen(ext);
  size_t i = 0;
  while (i < sizeof list && list[i] != '\0') {
    size_t len = strnlen(list + i, sizeof list - i);
    if (len == extlen && memcmp(list + i, ext, len) == 0) return true;
    i += len + 1;
  }
  return false;
}

// Prefix match that must end at a path-segment boundary, so /app serves /app and /app/x but not /apple,
// and /app/ serves /app as well: the directory without its slash is the same resource.
bool prefix_at_boundary(const char (&uri)[256], int32_t urilen, const char *path) {
  return ov_path_within(uri, bounded_len(urilen, uri), path);
}

}  // namespace

int match_one_uri(int urii, const char *path, const char *ext) {
  if (path == nullptr || urii < 0 || urii >= uri_count()) return -1;
  const uri_info_t &u = _shmc.uri[urii];
  bool hit = false;
  switch (u.match) {
    case OV_MATCH_PREFIX:
      hit = prefix_at_boundary(u.uri, u.urilen, path);
      break;
    case OV_MATCH_EXACT:
      hit = strlen(path) == field_len(u.uri) && strncmp(path, u.uri, sizeof u.uri) == 0;
      break;
    case OV_MATCH_REGEXP:
      hit = urii < uri_regexps_rows && _ovregex_match(uri_regexps[urii], path, strlen(path)) == 1;
      break;
    case OV_MATCH_FNMATCH:
      hit = fnmatch_dir(u.uri, path);
      break;
    default:
      break;
  }
  if (!hit) return -1;
  return ext_listed(u.ext, ext) ? 0 : -1;
}

int match_one_ext(int exti, const char *ext) {
  if (ext == nullptr || exti < 0 || exti >= ext_count()) return -1;
  const ext_info_t &e = _shmc.ext[exti];
  if (e.options & OV_EXT_UNSET) return -1;
  switch (e.match) {
    case OV_MATCH_EXACT:
      return strlen(ext) == field_len(e.extension) && strncmp(ext, e.extension, sizeof e.extension) == 0 ? 0 : -1;
    case OV_MATCH_PREFIX:
      return strncmp(ext, e.extension, field_len(e.extension)) == 0 ? 0 : -1;
    case OV_MATCH_REGEXP:
      return exti < ext_regexps_rows && _ovregex_match(ext_regexps[exti], ext, strlen(ext)) == 1 ? 0 : -1;
    default:
      return -1;
  }
}

int find_matching_ext(int vhosti, const char *ext) {
  int n = ext_count();
  for (int i = 0; i < n; ++i) {
    const ext_info_t &e = _shmc.ext[i];
    if (!vhost_applies(e.vhost_count, e.vhostno, vhosti)) continue;
    if (match_one_ext(i, ext) == 0) return i;
  }
  return -1;
}

int search_ext_section(int vhosti, const char *ext) {
  int n = ext_count();
  for (int i = 0; i < n; ++i) {
    const ext_info_t &e = _shmc.ext[i];
    if (!vhost_applies(e.vhost_count, e.vhostno, vhosti)) continue;
    if (match_one_ext(i, ext) == 0 && e.svci >= 0) return i;
  }
  return -1;
}

int search_uri_section(int vhosti, int method, const char *path, const char *ext, int *urii, int *exti) {
  int dummy_u = -1, dummy_e = -1;
  if (urii == nullptr) urii = &dummy_u;
  if (exti == nullptr) exti = &dummy_e;
  *urii = -1;
  *exti = -1;
  bool has_ext = ext != nullptr && ext[0] != '\0';
  int n = uri_count();
  for (int i = 0; i < n; ++i) {
    const uri_info_t &u = _shmc.uri[i];
    if (!vhost_applies(u.vhost_count, u.vhostno, vhosti)) continue;
    if (match_one_uri(i, path, ext) != 0) continue;
    if (method != 0 && u.match_method != 0 && (u.match_method & method) == 0) continue;
    if (u.goto_ext) {
      int e = has_ext ? search_ext_section(vhosti, ext) : -1;
      if (e >= 0) {
        *exti = e;
        return 0;
      }
      if (!u.stop_if_noext) continue;
    }
    *urii = i;
    return 0;
  }
  return -1;
}

char *get_ext_from_uri_path(const char *path, char *dst, int dst_size) {
  if (dst == nullptr || dst_size < 1) return dst;
  dst[0] = '\0';
  if (path == nullptr || path[0] == '\0') return dst;
  // The resource is the last segment that has a name: "/e/a.cgi/" meets a.cgi's EXT entry, and
  // its rules, whatever the server it then goes to makes of the trailing '/'.
  size_t end = strlen(path);
  while (end > 0 && path[end - 1] == '/') --end;
  // The segment's last dot, read from its end: the first '.' met before its '/'.
  const char *dot = nullptr;
  for (size_t i = end; i > 0 && path[i - 1] != '/'; --i)
    if (path[i - 1] == '.') {
      dot = path + i - 1;
      break;
    }
  if (dot == nullptr) return dst;
  const size_t n = static_cast<size_t>(path + end - (dot + 1));
  if (n == 0 || n >= static_cast<size_t>(dst_size)) return dst;
  for (size_t i = 0; i < n; ++i) dst[i] = static_cast<char>(tolower(static_cast<unsigned char>(dot[1 + i])));
  dst[n] = '\0';
  return dst;
}

int get_svrtype_from_ext(int vhosti, const char *path) {
  if (path == nullptr) return SVRTYPE_HTML;
  char ext[32];
  get_ext_from_uri_path(path, ext, sizeof ext);
  if (ext[0] == '\0') return SVRTYPE_HTML;
  int i = find_matching_ext(vhosti, ext);
  return i >= 0 ? _shmc.ext[i].svrtype : SVRTYPE_HTML;
}

// ---------------------------------------------------------------------------------------------------
// Paths

namespace {

// A path the three steps below leave as it is: no '%' to decode, and no '/' followed by another
// or by a '.' (every segment starts after a '/', so there is no "." or ".." segment either).
// Nearly every request's path is one; it is read once instead of three times.
bool canonical_already(const char *path) {
  for (const char *p = path; *p != '\0'; ++p) {
    if (*p == '%') return false;
    if (*p == '/' && (p[1] == '/' || p[1] == '.')) return false;
  }
  return true;
}

}  // namespace

int ov_canonical_path(char *path, int allow_slash) { return ov_target_canonical(path, OV_PATH_ESCAPED, allow_slash); }

int ov_target_canonical(char *path, ov_path_form form, int allow_slash) {
  if (path == nullptr || path[0] != '/') return -1;
  if (form == OV_PATH_DECODED) {
    // A '%' is a plain byte of a decoded path: only the slashes and dots need a look.
    bool settled = true;
    for (const char *p = path; *p != '\0' && settled; ++p) settled = !(*p == '/' && (p[1] == '/' || p[1] == '.'));
    if (settled) return 200;
  } else {
    if (canonical_already(path)) return 200;
    // Decoded once only: "%252e" stays the three bytes "%2e", so no later step may decode again.
    const int st = unescape_url_with_slash(path, allow_slash);
    if (st != 200) return st;
  }
  _remove_2slash(path);
  return _uripath_check(path) < 0 ? -1 : 200;
}

bool ov_path_within(const char *dir, size_t len, const char *path) {
  if (dir == nullptr || path == nullptr) return false;
  if (strncmp(path, dir, len) != 0) {
    // "/a/b" names the directory "/a/b/" itself.
    return len > 1 && dir[len - 1] == '/' && strlen(path) == len - 1 && strncmp(path, dir, len - 1) == 0;
  }
  if (len > 0 && dir[len - 1] == '/') return true;
  return path[len] == '/' || path[len] == '\0';
}

int _ov_host_is_path_safe(const char *host) {
  if (host == nullptr) return 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(host); *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\' || *p < 0x20 || *p == 0x7f) return 0;
    if (p[0] == '.' && p[1] == '.') return 0;
  }
  return 1;
}

int vhost_alias_interpolate(http_hdr *rq, char *dst, int dst_size, const char *hostname, const char *tmpl,
                            const char *uri) {
  if (dst == nullptr || dst_size < 1 || tmpl == nullptr) return -1;
  if (hostname == nullptr) hostname = "";
  // The host text becomes part of a file path: a name that could climb or switch directories is refused.
  if (_ov_host_is_path_safe(hostname) != 1) return -1;

  // At most 18 dots split the name, so a name has at most 19 parts; later dots stay in the last part.
  enum { MAX_PARTS = 19 };
  const char *part[MAX_PARTS];
  size_t plen[MAX_PARTS];
  int nparts = 0;
  const char *host_end = hostname + strlen(hostname);
  part[0] = hostname;
  for (const char *q = hostname; *q != '\0'; ++q) {
    if (*q == '.' && nparts < MAX_PARTS - 1) {
      plen[nparts] = static_cast<size_t>(q - part[nparts]);
      part[++nparts] = q + 1;
    }
  }
  plen[nparts] = static_cast<size_t>(host_end - part[nparts]);
  ++nparts;

  char *out = dst;
  char *const last = dst + dst_size - 1;  // reserved for the terminating NUL
  bool last_was_slash = false;
  auto put = [&](char c) {
    if (out >= last) return false;
    *out++ = c;
    return true;
  };

  const char *t = tmpl;
  while (*t != '\0') {
    char c = *t++;
    if (c != '%') {
      if (!put(c)) return -1;
      last_was_slash = c == '/';
      continue;
    }
    last_was_slash = false;
    if (*t == '%') {
      ++t;
      if (!put('%')) return -1;
      continue;
    }
    if (*t == 'p') {
      ++t;
      if (last - out + 1 < 7) return -1;
      int port = rq != nullptr ? rq->uri[KIVP_URI_PORT] : 0;
      int n = snprintf(out, static_cast<size_t>(last - out + 1), "%d", port);
      if (n < 0 || out + n > last) return -1;
      out += n;
      continue;
    }

    // %N.M with the optional signs and '+' of the full form %-N+.-M+
    bool neg = false, plus = false, mneg = false, mplus = false, has_m = false;
    int m = 0;
    if (*t == '-') {
      neg = true;
      ++t;
    }
    if (!isdigit(static_cast<unsigned char>(*t))) return -1;  // the compiler refuses such templates
    int n = *t++ - '0';
    if (*t == '+') {
      plus = true;
      ++t;
    }
    if (*t == '.') {
      ++t;
      if (*t == '-') {
        mneg = true;
        ++t;
      }
      if (!isdigit(static_cast<unsigned char>(*t))) return -1;
      has_m = true;
      m = *t++ - '0';
      if (*t == '+') {
        mplus = true;
        ++t;
      }
    }

    const char *s = hostname;
    size_t len = static_cast<size_t>(host_end - hostname);
    if (n > nparts) {
      if (!put('_')) return -1;
      continue;
    }
    if (n > 0) {
      int i = neg ? nparts - n : n - 1;
      if (!neg) {
        s = part[i];
        len = plus ? static_cast<size_t>(host_end - part[i]) : plen[i];
      } else {
        s = plus ? hostname : part[i];
        len = plus ? static_cast<size_t>(part[i] + plen[i] - hostname) : plen[i];
      }
    }
    if (has_m && m > 0) {
      size_t um = static_cast<size_t>(m);
      if (um > len) {
        if (!put('_')) return -1;
        continue;
      }
      if (!mneg) {
        s += um - 1;
        len = mplus ? len - (um - 1) : 1;
      } else if (mplus) {
        len = len - um + 1;
      } else {
        s += len - um;
        len = 1;
      }
    }
    for (size_t k = 0; k < len; ++k)
      if (!put(static_cast<char>(tolower(static_cast<unsigned char>(s[k]))))) return -1;
  }
  *out = '\0';

  if (uri != nullptr) {
    // "/docs/%0/" and "/index.html" make one slash, not two.
    if (last_was_slash && uri[0] == '/') ++uri;
    size_t ulen = strlen(uri);
    if (ulen > static_cast<size_t>(last - out)) return -1;
    memcpy(out, uri, ulen + 1);
  }
  return 0;
}

int _ov_docroot_translate(http_hdr *rq, char *dst, int dst_size, const char *uri) {
  if (dst == nullptr || rq == nullptr || dst_size < 1 || _shmc.node == nullptr) return -1;
  const node_info_t &node = *_shmc.node;

  const char *posvc = nullptr;
  if (rq->urii >= 0 && rq->urii < uri_count() && _shmc.uri[rq->urii].use_posvc) {
    posvc = getenv("PLEXO_SPACE_STORAGE");
    if (posvc != nullptr && posvc[0] == '\0') posvc = nullptr;
  }

  const char *tmpl = node.docroot;
  bool is_template = (node.node_options & OV_DOCROOT_TEMPLATE) != 0;
  if (rq->vhosti >= 0 && rq->vhosti < node.vhost_count && _shmc.vhost != nullptr) {
    const vhost_info_t &vh = _shmc.vhost[rq->vhosti];
    tmpl = vh.docroot;
    is_template = (vh.vhost_options & OV_DOCROOT_TEMPLATE) != 0;
  }
  if (posvc != nullptr) tmpl = posvc;

  if (is_template) {
    dst[0] = '\0';
    return vhost_alias_interpolate(rq, dst, dst_size, template_host(rq), tmpl, uri);
  }

  const char *rest = uri == nullptr ? "" : (uri[0] == '/' ? uri + 1 : uri);
  size_t tlen = strlen(tmpl);
  bool need_slash = tlen == 0 || tmpl[tlen - 1] != '/';
  size_t rlen = strlen(rest);
  if (tlen + (need_slash ? 1 : 0) + rlen + 1 > static_cast<size_t>(dst_size)) return -1;
  memmove(dst, tmpl, tlen);
  if (need_slash) dst[tlen++] = '/';
  memcpy(dst + tlen, rest, rlen + 1);
  return 0;
}

int _ov_alias_realpath_translate(http_hdr *rq, char *dst, int dst_size, const char *tmpl) {
  if (dst == nullptr || dst_size < 1 || tmpl == nullptr || _shmc.node == nullptr) return -1;
  char joined[sizeof _shmc.node->svrroot + 256 + 2];
  if (tmpl[0] != '/') {
    const char *root = _shmc.node->svrroot;
    size_t need = strlen(root) + 1 + strlen(tmpl) + 1;
    if (need > static_cast<size_t>(dst_size) || need > sizeof joined) return -1;
    if (join_one_slash(joined, sizeof joined, root, tmpl) < 0) return -1;
    tmpl = joined;
  }
  dst[0] = '\0';
  return vhost_alias_interpolate(rq, dst, dst_size, template_host(rq), tmpl, nullptr);
}

int get_realpath_from_alias(http_hdr *rq, const char *uri, char *dst, int dst_size) {
  if (uri == nullptr || dst == nullptr || dst_size < 1) return -1;
  int vhosti = rq != nullptr ? rq->vhosti : -1;
  int n = alias_count();
  for (int i = 0; i < n; ++i) {
    const alias_info_t &a = _shmc.alias[i];
    if (!vhost_applies(a.vhost_count, a.vhostno, vhosti)) continue;
    // A plain prefix, no segment boundary: ALIAS /icons applies to /iconsfoo as well.
    size_t len = bounded_len(a.urilen, a.uri);
    if (strncmp(uri, a.uri, len) != 0) continue;

    if (a.options & OV_ALIAS_REALPATH_TEMPLATE) {
      if (_ov_alias_realpath_translate(rq, dst, dst_size, a.realpath) < 0) return -1;
    } else if (a.realpath[0] == '/') {
      size_t rlen = field_len(a.realpath);
      if (rlen + 1 > static_cast<size_t>(dst_size)) return -1;
      memcpy(dst, a.realpath, rlen);
      dst[rlen] = '\0';
    } else {
      const char *root = _shmc.node != nullptr ? _shmc.node->svrroot : "";
      if (join_one_slash(dst, dst_size, root, a.realpath) < 0) return -1;
    }

    if (uri[len] == '/') {
      size_t dlen = strlen(dst);
      if (dlen + 2 > static_cast<size_t>(dst_size)) return -1;
      dst[dlen] = '/';
      dst[dlen + 1] = '\0';
      return static_cast<int>(len) + 1;
    }
    return static_cast<int>(len);
  }
  return -1;
}

int get_diri_from_realpath(int vhosti, const char *realpath) {
  if (realpath == nullptr) return -1;
  int n = dir_count();
  for (int i = 0; i < n; ++i) {
    const dir_info_t &d = _shmc.dir[i];
    if (!vhost_applies(d.vhost_count, d.vhostno, vhosti)) continue;
    if (d.options & OV_DIR_WILDCARD) {
      if (fnmatch_dir(d.directory, realpath)) return i;
      continue;
    }
    if (ov_path_within(d.directory, field_len(d.directory), realpath)) return i;
  }
  return -1;
}

int find_realpath(const char *text, int textlen, const char *key, char *dst) {
  if (text == nullptr || textlen <= 0 || key == nullptr || key[0] == '\0') return -2;
  // The response need not end in a NUL: every search stays within textlen bytes.
  const char *end = text + strnlen(text, static_cast<size_t>(textlen));
  size_t klen = strlen(key);
  const char *k = static_cast<const char *>(memmem(text, static_cast<size_t>(end - text), key, klen));
  if (k == nullptr) return -2;
  const char *p = k + klen;
  if (p >= end || *p != '"') return -1;
  const char *colon = static_cast<const char *>(memchr(p, ':', static_cast<size_t>(end - p)));
  if (colon == nullptr) return -1;
  const char *open = static_cast<const char *>(memchr(colon, '"', static_cast<size_t>(end - colon)));
  if (open == nullptr) return -1;
  ++open;
  const char *close = static_cast<const char *>(memchr(open, '"', static_cast<size_t>(end - open)));
  if (close == nullptr) return -1;
  size_t vlen = static_cast<size_t>(close - open);
  if (vlen < 1 || vlen > 255) return -1;
  memcpy(dst, open, vlen);
  dst[vlen] = '\0';
  return 0;
}
