// User directories ("/~user/..." mapped by UserDir) and the internal redirection that answers a
// request with a 302 or dispatches it again under a new local URI.
#include <pwd.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "htmls/kiv_htmls.h"
#include "http_hdr.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "ovconfig.h"
#include "ovescape.h"
#include "ovhttp_packet.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovreply.h"
#include "route/kiv_route.h"

namespace {

enum { USERDIR_NAME_MAX = 255, USERDIR_PATH_MAX = 255 };

const char *passwd_home(const char *user) {
  // getpwnam_r: the event loop is not the only thread of the process.
  static thread_local char buf[4096];
  static thread_local passwd pw;
  passwd *found = nullptr;
  if (getpwnam_r(user, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return nullptr;
  return found->pw_dir;
}

// A name in a list of consecutive NUL-terminated names ended by an empty one.
bool listed(const char *list, size_t room, const std::string &name) {
  for (size_t at = 0; at < room && list[at] != '\0';) {
    const size_t n = strnlen(list + at, room - at);
    if (name.compare(0, std::string::npos, list + at, n) == 0) return true;
    at += n + 1;
  }
  return false;
}

const userdir_info_t *setting_of(int vhosti) {
  if (_shmc.node == nullptr) return nullptr;
  if (vhosti >= 0 && vhosti < _shmc.node->vhost_count && _shmc.vhost != nullptr) return &_shmc.vhost[vhosti].userdir;
  return &_shmc.node->userdir;
}

// A URL target of a user directory: redirected when allowed. Always -1.
int url_target(cli_t *c, const std::string &url, int redirect) {
  if (redirect) redirect_http(c, url.c_str());
  return -1;
}

}  // namespace

const char *(*htmls_user_home)(const char *user) = passwd_home;

int translate_userdir(cli_t *c, int vhosti, const char *uri, char *out, int out_size, int redirect) {
  const userdir_info_t *ud = setting_of(vhosti);
  if (ud == nullptr || ud->userdir[0] == '\0' || std::strncmp(uri, "/~", 2) != 0) return 0;
  const char *name_at = uri + 2;
  const char *slash = std::strchr(name_at, '/');
  const std::string user(name_at, slash != nullptr ? static_cast<size_t>(slash - name_at) : std::strlen(name_at));
  if (user.empty() || user == "." || user == ".." || user.size() > USERDIR_NAME_MAX) return 0;
  if (listed(ud->disabled_users, sizeof ud->disabled_users, user)) return 0;
  if (ud->globally_disabled && !listed(ud->enabled_users, sizeof ud->enabled_users, user)) return 0;
  // The remainder starts at the last of the slashes after the name.
  const char *rest = "";
  int consumed = static_cast<int>(std::strlen(uri));
  if (slash != nullptr) {
    const char *last = slash;
    while (last[1] == '/') ++last;
    rest = last;
    consumed = static_cast<int>(last - uri) + 1;
  }

  char words[sizeof ud->userdir + 1];
  std::snprintf(words, sizeof words, "%.*s", static_cast<int>(sizeof ud->userdir), ud->userdir);
  const char *cursor = words;
  std::string chosen;
  bool have = false;
  for (;;) {
    const char *w = getword_conf(&cursor);
    if (w == nullptr || w[0] == '\0') break;
    const std::string word(w);
    const bool last_word = *cursor == '\0';
    std::string path;
    const size_t star = word.find('*');
    const std::string suffix = star != std::string::npos ? word.substr(star + 1) : word;
    if (suffix.empty() || suffix[0] == '/') {
      if (star == std::string::npos) {
        path = word + "/" + user;
      } else {
        const std::string prefix = word.substr(0, star);
        if (prefix.find(':') != std::string::npos) return url_target(c, prefix + user + suffix + rest, redirect);
        path = prefix + user + suffix;
      }
    } else if (word.find(':') != std::string::npos) {
      return url_target(c, word + "/" + user + rest, redirect);
    } else if (const char *home = htmls_user_home(user.c_str()); home != nullptr) {
      path = std::string(home) + "/" + word;
    }
    if (path.size() > USERDIR_PATH_MAX) path.clear();
    if (path.empty()) continue;
    struct stat st;
    if (last_word || stat(path.c_str(), &st) == 0) {
      chosen = path;
      have = true;
      break;
    }
  }
  if (!have) return 0;
  if (slash != nullptr) chosen += "/";
  if (chosen.size() + 1 > static_cast<size_t>(out_size)) return 0;
  std::memcpy(out, chosen.c_str(), chosen.size() + 1);
  return consumed;
}

// --- Internal redirection ---

namespace {

http_hdr *rq_of(header_t *hp) { return reinterpret_cast<http_hdr *>(hp + 1); }

int malloc_failed(cli_t *c, int size) {
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", size, OVLOG_POS);
  kivc_http_error(c, 500, "[ERR-00006] Malloc failed. {size=%d}", size);
  send_http_error(c);
  return -1;
}

int redirect_external(cli_t *c, const char *location) {
  c->http_status = 302;
  header_t *hp = nullptr;
  if (write_basic_headers_to_obuf(c->vhosti, 302, nullptr, c->protono, c->connection, &hp) < 0 ||
      (c->err_hdrs_out != nullptr &&
       write_to_obuf(c->err_hdrs_out + 1, c->err_hdrs_out->svci.len, &hp) < 0))
    return malloc_failed(c, 0);
  // Without a length a keep-alive client would wait for a body until the connection closes.
  if (write_str_to_obuf("Content-Length: 0\r\nLocation: ", &hp) < 0 || write_str_to_obuf(location, &hp) < 0 ||
      write_str_to_obuf("\r\n\r\n", &hp) < 0)
    return malloc_failed(c, 0);
  hp->msgtype = OVREPLY_KEEP;
  htmls_keep_for_log(c, c->rhp, hp);
  ready_for_send_to_cli(c, hp);
  return 1;
}

}  // namespace

int redirect_http(cli_t *c, const char *location) {
  const std::string loc(location, std::strcspn(location, " \t\r\n\f\v"));
  if (loc.find(':') != std::string::npos) return redirect_external(c, loc.c_str());
  if (c->rhp == nullptr) return malloc_failed(c, 0);
  http_hdr *rq = rq_of(c->rhp);
  const char *old = kivp_str_at(c->rhp, rq->uri[KIVP_URI_PATH]);
  const std::string old_path = old != nullptr ? old : "";
  const int old_path_off = rq->uri[KIVP_URI_PATH];
  const int old_query_off = rq->uri[KIVP_URI_QUERY];
  std::string target = loc;
  if (target.empty() || target[0] != '/') {
    const size_t cut = old_path.rfind('/');
    target = cut == std::string::npos ? "/" + loc : old_path.substr(0, cut + 1) + loc;
  }
  std::string query, params;
  bool new_query = false;
  if (const size_t q = target.find('?'); q != std::string::npos) {
    query = target.substr(q + 1);
    target.resize(q);
    new_query = true;
  }
  if (const size_t p = target.find(';'); p != std::string::npos) {
    params = target.substr(p + 1);
    target.resize(p);
  }
  if (put_kivp_uri(c, KIVP_URI_PATH, target.data(), static_cast<int>(target.size())) < 0 ||
      (!params.empty() && put_kivp_uri(c, KIVP_URI_PATH_PARAMS, params.data(), static_cast<int>(params.size())) < 0) ||
      (new_query && put_kivp_uri(c, KIVP_URI_QUERY, query.data(), static_cast<int>(query.size())) < 0))
    return malloc_failed(c, static_cast<int>(target.size() + query.size()));
  header_t *hp = c->rhp;
  rq = rq_of(hp);
  hp->msgtype = (c->flags & (CLI_REQ_CONT | CLI_CHUNKED)) != 0 ? HTTP_REQUEST_STREAM : HTTP_REQUEST;
  hp->magic = OV_MAGIC;
  hp->svci.flags |= KIVP_RQ_CHOOSE_SERVICE;
  rq->redirect_status = 200;
  rq->redirect_url = old_path_off;
  if (new_query) rq->redirect_query_string = old_query_off;
  return http_request_msg(c) != 0 ? 1 : 0;
}
