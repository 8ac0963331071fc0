// Expires rules: Cache-Control and Expires lines of static replies from the EXPIRES sections the
// server group, the virtual host or the node names, the first of them with a matching rule
// deciding.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "htmls/kiv_htmls.h"
#include "kiv.h"
#include "ovconfig.h"
#include "ovescape.h"
#include "ovlog.h"
#include "ovreply.h"

namespace {

enum { EXPIRES_LIST_MAX = 64, EXPIRES_MODIFICATION = 1, EXPIRES_ACCESS = 2 };

// Url names a directory: it matches that directory and what lies below it, never a longer name
// that merely starts with the same letters.
bool url_applies(const char *url, const char *uripath) {
  const size_t n = strnlen(url, 256);
  if (n == 0) return true;
  if (std::strncmp(uripath, url, n) != 0) return false;
  return url[n - 1] == '/' || uripath[n] == '/' || uripath[n] == '\0';
}

}  // namespace

time_t get_expires(const int32_t *list, const char *mimetype, const char *uripath, const char *realpath,
                   bool have_file, time_t mtime, time_t rqtime) {
  const int count = _shmc.sysinfo != nullptr && _shmc.expires != nullptr ? _shmc.sysinfo->expires_count : 0;
  for (int k = 0; k < EXPIRES_LIST_MAX && list[k] >= 0; ++k) {
    if (list[k] >= count) continue;
    const expires_info_t &e = _shmc.expires[list[k]];
    if (e.mimetype[0] != '\0' && strcasecmp(e.mimetype, mimetype) != 0) continue;
    if (!url_applies(e.url, uripath)) continue;
    if (e.expires_code == EXPIRES_ACCESS) return rqtime + e.expires_time;
    if (e.expires_code == EXPIRES_MODIFICATION) return have_file ? mtime + e.expires_time : -1;
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00323] Unexpected expires code. code=%d, path=%s ", e.expires_code,
          realpath);
    return -1;
  }
  return 0;
}

int add_expires(cli_t *c, const char *content_type, header_t **hpp, bool have_file, time_t mtime, time_t rqtime) {
  if (c->http_status >= 400 && c->http_status <= 599) return 1;
  if (_shmc.node == nullptr) return 1;
  const int32_t *lists[3] = {};
  int n = 0;
  if (_shmc.svg != nullptr && c->svgno >= 0 && c->svgno < _shmc.node->svg_count) lists[n++] = _shmc.svg[c->svgno].expires_ind;
  if (_shmc.vhost != nullptr && c->vhosti >= 0 && c->vhosti < _shmc.node->vhost_count)
    lists[n++] = _shmc.vhost[c->vhosti].expires_ind;
  lists[n++] = _shmc.node->expires_ind;
  for (int i = 0; i < n; ++i) {
    const time_t t = get_expires(lists[i], content_type, c->virtualpath, c->realpath, have_file, mtime, rqtime);
    if (t == 0) continue;
    if (t < 0) return 1;
    char date[64];
    gm_timestr_822(t, date);
    char line[160];
    const int len = std::snprintf(line, sizeof line, "Cache-Control: max-age=%d\r\nExpires: %s\r\n",
                                  static_cast<int>(t - rqtime), date);
    return write_to_obuf(line, len, hpp) < 0 ? -1 : 1;
  }
  return 1;
}
