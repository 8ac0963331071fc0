// DIRECTORY, URI and EXT entries of a request and their SSL, ACCESS and EXPIRES rules.
#include "ovhttp_sections.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "http_hdr.h"
#include "ovconfig.h"
#include "ovescape.h"
#include "ovhttp_access.h"
#include "ovhttp_map.h"

namespace {

// Matches a request to its DIRECTORY, URI and EXT entries in the shared tables, then applies the
// rules those entries carry. ov_find_sections yields three indices, with -1 meaning no URI or EXT
// entry; the SSL and ACCESS checks take them and return 0 or an HTTP status with a message. Expiry
// works apart from these indices: ov_expires_lines walks the svg, vhost and node lists through
// ov_get_expires and builds the response header lines. The tables are reached through _shmc, and
// an index outside its table counts as no entry.
enum { EXPIRES_LIST_MAX = 64, EXPIRES_MODIFICATION = 1, EXPIRES_ACCESS = 2 };

// Reads a table's entry count through a member pointer, so one null check on sysinfo serves every
// caller; without sysinfo each table looks empty.
int sys_count(int32_t system_info_t::*field) { return _shmc.sysinfo != nullptr ? _shmc.sysinfo->*field : 0; }

const vhost_info_t *vhost_of(int vhosti) {
  if (_shmc.node == nullptr || _shmc.vhost == nullptr || vhosti < 0 || vhosti >= _shmc.node->vhost_count) return nullptr;
  return &_shmc.vhost[vhosti];
}

const dir_info_t *dir_entry(int i) {
  return _shmc.dir != nullptr && i >= 0 && i < sys_count(&system_info_t::dir_count) ? &_shmc.dir[i] : nullptr;
}
const uri_info_t *uri_entry(int i) {
  return _shmc.uri != nullptr && i >= 0 && i < sys_count(&system_info_t::uri_count) ? &_shmc.uri[i] : nullptr;
}
const ext_info_t *ext_entry(int i) {
  return _shmc.ext != nullptr && i >= 0 && i < sys_count(&system_info_t::ext_count) ? &_shmc.ext[i] : nullptr;
}

// One entry's rules and texts, DIRECTORY, URI, EXT in that order.
struct entry_rules {
  int options;
  int access_ind;
  const char *name;
  const char *ssl_deny, *ssl_require, *access_denied;
};

// Packs the entries that exist to the front of out and returns how many, 0 to 3. With only a URI
// and an EXT entry, out[0] is the URI and the result is 2. Callers stop at the first refusal, so
// this order decides which message is reported.
int entries_of(int diri, int urii, int exti, entry_rules out[3]) {
  int n = 0;
  if (const dir_info_t *d = dir_entry(diri))
    out[n++] = {d->options, d->access_ind, d->directory, "[ERR-00019] The DIR is denied from a SSL. {dir=%s}",
                "[ERR-00020] The DIR requires a SSL. {dir=%s}", "[ERR-00025] A DIR is denied of access. {dir=%s}"};
  if (const uri_info_t *u = uri_entry(urii))
    out[n++] = {u->options, u->access_ind, u->uri, "[ERR-00021] The URI is denied from a SSL. {uri=%s}",
                "[ERR-00022] The URI requires a SSL. {uri=%s}", "[ERR-00026] A URI is denied of access. {uri=%s}"};
  if (const ext_info_t *x = ext_entry(exti))
    out[n++] = {x->options, x->access_ind, x->name, "[ERR-00023] The EXT is denied from a SSL. {ext=%s}",
                "[ERR-00024] The EXT requires a SSL. {ext=%s}", "[ERR-00027] An EXT is denied of access. {ext=%s}"};
  return n;
}

// Each format takes exactly one %s, the entry's name; a result longer than the buffer is cut, not
// overrun.
std::string format_refusal(const char *fmt, const char *name) {
  char text[KIVC_PATH_SIZE + 128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"  // one of the fixed texts of entries_of
  std::snprintf(text, sizeof text, fmt, name);
#pragma GCC diagnostic pop
  return text;
}

// Url names a directory: it matches that directory and what lies below it, never a longer name
// that merely starts with the same letters.
bool url_applies(const char *url, const char *uripath) {
  const size_t n = strnlen(url, 256);
  if (n == 0) return true;
  if (std::strncmp(uripath, url, n) != 0) return false;
  return url[n - 1] == '/' || uripath[n] == '/' || uripath[n] == '\0';
}

}  // namespace

void ov_find_sections(int vhosti, int method, const char *realpath, const char *uripath, int *diri, int *urii,
                      int *exti) {
  char ext[32];
  get_ext_from_uri_path(uripath, ext, sizeof ext);
  const vhost_info_t *vh = vhost_of(vhosti);
  // The virtual host's order wins over the node's, and 1 is used when neither is present.
  const int order = vh != nullptr ? vh->service_order : _shmc.node != nullptr ? _shmc.node->service_order : 1;
  *diri = get_diri_from_realpath(vhosti, realpath);
  *urii = *exti = -1;
  // Order 2 tries the extension first and searches URI entries only if that finds nothing; other
  // values do the reverse. The URI search also receives exti, so it can set both indices.
  if (order == 2) {
    *exti = search_ext_section(vhosti, ext);
    if (*exti < 0) search_uri_section(vhosti, method, uripath, ext, urii, exti);
  } else if (search_uri_section(vhosti, method, uripath, ext, urii, exti) < 0) {
    *exti = search_ext_section(vhosti, ext);
  }
}

int ov_ssl_refusal(int vhosti, int diri, int urii, int exti, std::string *text) {
  const vhost_info_t *vh = vhost_of(vhosti);
  // Security is judged from the sslflag of the virtual host, or of the node when there is none,
  // not from the request itself.
  const bool secure = vh != nullptr ? vh->sslflag != 0 : _shmc.node != nullptr && _shmc.node->sslflag != 0;
  entry_rules rules[3];
  const int n = entries_of(diri, urii, exti, rules);
  for (int i = 0; i < n; ++i) {
    // An entry with both options set is refused either way: by the deny text on a secure host and
    // by the require text on a plain one.
    const char *fmt = secure && (rules[i].options & OV_OPT_SSL_DENY) != 0      ? rules[i].ssl_deny
                      : !secure && (rules[i].options & OV_OPT_SSL_REQUIRE) != 0 ? rules[i].ssl_require
                                                                               : nullptr;
    if (fmt == nullptr) continue;
    *text = format_refusal(fmt, rules[i].name);
    return 403;
  }
  return 0;
}

int ov_access_refusal(const http_hdr *rq, int diri, int urii, int exti, std::string *text) {
  // With an empty access table no rule can apply, so the entries aren't even collected.
  if (sys_count(&system_info_t::access_count) <= 0) return 0;
  entry_rules rules[3];
  const int n = entries_of(diri, urii, exti, rules);
  for (int i = 0; i < n; ++i) {
    // A negative index means the entry has no access rule; the remaining entries are still
    // checked, since each one must grant access.
    if (rules[i].access_ind < 0) continue;
    const int verdict = check_access_deny(rq, rules[i].access_ind);
    if (verdict == OV_ACCESS_GRANTED) continue;
    *text = format_refusal(rules[i].access_denied, rules[i].name);
    return verdict == OV_ACCESS_METHOD_REFUSED ? 405 : 403;
  }
  return 0;
}

// Returns the expiry time of the first matching rule, 0 when no rule matches, or -1 when a match
// forbids sending one. *bad is set only for an unknown expires_code, so the caller must clear it
// beforehand.
time_t ov_get_expires(const int32_t *list, const char *mimetype, const char *uripath, bool have_file, time_t mtime,
                      time_t rqtime, const expires_info_t **bad) {
  const int count = _shmc.expires != nullptr ? sys_count(&system_info_t::expires_count) : 0;
  for (int k = 0; k < EXPIRES_LIST_MAX && list[k] >= 0; ++k) {
    // An index past the table is skipped, whereas a negative one ends the list.
    if (list[k] >= count) continue;
    const expires_info_t &e = _shmc.expires[list[k]];
    if (e.mimetype[0] != '\0' && strcasecmp(e.mimetype, mimetype) != 0) continue;
    if (!url_applies(e.url, uripath)) continue;
    if (e.expires_code == EXPIRES_ACCESS) return rqtime + e.expires_time;
    // Without a file there is no modification time to count from, so the match ends in -1 instead
    // of trying later rules.
    if (e.expires_code == EXPIRES_MODIFICATION) return have_file ? mtime + e.expires_time : -1;
    *bad = &e;
    return -1;
  }
  return 0;
}

std::string ov_expires_lines(const kivc_t *c, int svgi, const char *content_type, bool have_file, time_t mtime,
                             time_t rqtime, void (*bad_code)(int code, const char *realpath)) {
  if (_shmc.node == nullptr || (c->http_status >= 400 && c->http_status <= 599)) return "";
  const int32_t *lists[3] = {};
  int n = 0;
  if (_shmc.svg != nullptr && svgi >= 0 && svgi < _shmc.node->svg_count) lists[n++] = _shmc.svg[svgi].expires_ind;
  if (const vhost_info_t *vh = vhost_of(c->vhosti)) lists[n++] = vh->expires_ind;
  // The lists run from most specific to most general, with the node's as the last resort.
  lists[n++] = _shmc.node->expires_ind;
  for (int i = 0; i < n; ++i) {
    const expires_info_t *bad = nullptr;
    const time_t t = ov_get_expires(lists[i], content_type != nullptr ? content_type : "", kivc_paths(c)->virtualpath, have_file,
                                    mtime, rqtime, &bad);
    // Zero hands over to the next list, while a negative result ends the search with no header
    // lines. If the svg list has no match and the vhost list has an access rule of 3600 seconds,
    // the answer is max-age=3600 and the node list is never read.
    if (t == 0) continue;
    if (t < 0) {
      if (bad != nullptr && bad_code != nullptr) bad_code(bad->expires_code, kivc_paths(c)->realpath);
      return "";
    }
    char date[64];
    gm_timestr_822(t, date);
    char line[160];
    std::snprintf(line, sizeof line, "Cache-Control: max-age=%d\r\nExpires: %s\r\n", static_cast<int>(t - rqtime), date);
    return line;
  }
  return "";
}
