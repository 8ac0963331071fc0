// Directives that name another file or URI: include, fsize, flastmod and exec cgi, the
// resolution of their values, and the internal request that runs an include (when another server
// serves its URI) or an exec cgi's program through the handler.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "http_hdr.h"
#include "ovconfig.h"
#include "ovescape.h"
#include "ovhttp_access.h"
#include "ovhttp_map.h"
#include "ovipc.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovreply.h"
#include "ovsvrtype.h"
#include "vold.h"

int (*ssi_file_check)(int vhosti, const char *path) = is_ssi_file;

namespace {

constexpr char kInternalError[] = "[Orvane: error message while processing internal request]\n";
static_assert(sizeof kInternalError - 1 == 58);

std::string dir_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

int vhost_of(const vold_slot_t *s) { return s->c != nullptr ? s->c->vhosti : -1; }

std::string page_uri(vold_slot_t *s) {
  if (s->c == nullptr || s->c->rhp == nullptr) return {};
  const char *u = srv_rq_str(s->c->rhp, request_of(s->c->rhp)->uri[KIVP_URI_PATH]);
  return u != nullptr ? u : "";
}

// The file a URI path names: Alias, user directory, else the document root.
int map_uri(vold_slot_t *s, const std::string &uri, std::string *real) {
  http_hdr *rq = request_of(s->c->rhp);
  std::string buf(SSI_VALUE_SIZE, '\0');
  const int n = get_realpath_from_alias(rq, uri.c_str(), buf.data(), (int)buf.size());
  if (n >= 0) {
    *real = std::string(buf.c_str()) + uri.substr((size_t)n);
    return 1;
  }
  std::string url;
  const int u = ov_userdir_map(ov_userdir_setting(s->c->vhosti), uri.c_str(), buf.data(), (int)buf.size(), &url);
  if (u > 0) {
    *real = std::string(buf.c_str()) + uri.substr((size_t)u);
    return 1;
  }
  if (_ov_docroot_translate(rq, buf.data(), (int)buf.size(), uri.c_str()) < 0) return -1;
  *real = buf.c_str();
  return 1;
}

// The server type that would serve a URI, by the service order of the virtual host (or node):
// 2 looks at the extension first, anything else at the URI entries first. 0: no server.
int svrtype_of_uri(int vhosti, int method, const std::string &uri) {
  if (_shmc.node == nullptr) return 0;
  char ext[64];
  get_ext_from_uri_path(uri.c_str(), ext, sizeof ext);
  int order = _shmc.node->service_order;
  if (vhosti >= 0 && vhosti < _shmc.node->vhost_count && _shmc.vhost != nullptr) order = _shmc.vhost[vhosti].service_order;
  auto by_ext = [&]() {
    const int e = ext[0] != '\0' ? search_ext_section(vhosti, ext) : -1;
    return e >= 0 ? _shmc.ext[e].svrtype : -1;
  };
  auto by_uri = [&]() {
    int urii = -1, exti = -1;
    if (search_uri_section(vhosti, method, uri.c_str(), ext, &urii, &exti) < 0) return -1;
    return urii >= 0 ? _shmc.uri[urii].svrtype : _shmc.ext[exti].svrtype;
  };
  int t = order == 2 ? by_ext() : by_uri();
  if (t < 0) t = order == 2 ? by_uri() : by_ext();
  return t < 0 ? 0 : t;
}

// Reads a whole file into out, bounded like the page itself. 1, or -1 (logged).
int read_file(const std::string &path, int64_t size, std::string *out) {
  if (size > SSI_MAX_PAGE) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00057] Unexpected error while reading file. file=%s, size=%lld, rem=%lld ",
          path.c_str(), (long long)size, (long long)size);
    return -1;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[VOLD-00027] Failed to open include file. path=%s ", path.c_str());
    return -1;
  }
  out->assign((size_t)size, '\0');
  int64_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, out->data() + got, (size_t)(size - got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ovlog_errno(_orvane_my_logger, OVLOG_WARN,
                  n < 0 ? "[VOLD-00057] Unexpected error while reading file. file=%s, size=%lld, rem=%lld "
                        : "[VOLD-00058] Unexpected end of file while reading file. file=%s, size=%lld, rem=%lld ",
                  path.c_str(), (long long)size, (long long)(size - got));
      close(fd);
      return -1;
    }
    got += n;
  }
  close(fd);
  return 1;
}

// An SSI document inside the current one: pushed, scanned, popped unless a command runs in it.
int include_document(vold_slot_t *s, const std::string &path, const struct stat &st) {
  const int depth = s->ssi_depth + 1;
  if (depth >= s->max_depth || depth >= (int)s->ssi_file.size()) {
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[VOLD-00063] Reached the maximum include depth (%d) while processing the request. Check SSI files to confirm "
          "there are no include loops. Maximum depth can also be set in the configuration file (*NODE.SSIMaxDepth). "
          "Current include file=%s, request_line=%s ",
          s->max_depth, path.c_str(), ssi_request_line(s));
    return -1;
  }
  if (path.size() > (size_t)SSI_INCLUDE_PATH_MAX) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00064] Include file path is too long. Aborting the request. path=%s, request_line=%s ",
          path.c_str(), ssi_request_line(s));
    return -1;
  }
  if (s->ssi_file[(size_t)depth] != nullptr) {
    ovlog(_orvane_my_logger, OVLOG_FATAL, "[VOLD-00065] Internal program error. SSI file=%s, request_line=%s", path.c_str(),
          ssi_request_line(s));
    return -1;
  }
  std::string text;
  if (read_file(path, st.st_size, &text) < 0) return -1;
  auto d = init_shp(path, std::move(text));
  d->fstat = st;
  s->ssi_file[(size_t)depth] = std::move(d);
  s->ssi_depth = depth;
  const int r = parse_ssi(s);
  if (r != 0) {
    // Its variables go with it: the including document never sees them.
    s->ssi_file[(size_t)depth].reset();
    s->ssi_depth = depth - 1;
  }
  return r;
}

// The file that a value names, with its status; -1 (logged with the code given) when missing.
int stat_value(vold_slot_t *s, int tagkey, const char *tagval, const char *code, const char *what, std::string *path,
               std::string *uri, struct stat *st) {
  if (get_uri_realpath_from_tagval(s, tagkey, tagval, uri, path) < 0) return -1;
  if (stat(path->c_str(), st) != 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[%s] Cannot find the %s file. file=%s, request_line=%s ", code, what,
          path->c_str(), ssi_request_line(s));
    return -1;
  }
  return 1;
}

// A resource a directive names is the client's to have only as the client's own request for it
// would be: the same DIRECTORY, URI and EXT rules, with the client's credentials. Otherwise an
// include would show a guarded page to anyone who can read the page that names it.
int judged(vold_slot_t *s, const std::string &uri, const std::string &real) {
  std::string why;
  const int status = srv_path_refusal(s->c, real.c_str(), uri.c_str(), &why);
  if (status == 0) return 1;
  ovlog(_orvane_my_logger, OVLOG_WARN,
        "[VOLD-00090] A directive names a resource the client may not have. status=%d, uripath=%s, reason=%s, "
        "request_line=%s ",
        status, uri.c_str(), why.c_str(), ssi_request_line(s));
  return -1;
}

// A resolved URI is in the decoded form a path slot holds: it goes out escaped, as a virtual
// value would, and the handler's door decodes it once.
std::string escaped(const std::string &uri) {
  std::string target(3 * uri.size() + 3, '\0');
  os_escape_path(uri.c_str(), target.data(), 0);
  target.resize(std::strlen(target.c_str()));
  return target;
}

}  // namespace

int is_ssi_file(int vhosti, const char *path) {
  char ext[64];
  get_ext_from_uri_path(path, ext, sizeof ext);
  if (ext[0] == '\0' || _shmc.ext == nullptr) return 0;
  const int e = find_matching_ext(vhosti, ext);
  return e >= 0 && _shmc.ext[e].svrtype == SVRTYPE_SSI ? 1 : 0;
}

int get_uri_realpath_from_tagval(vold_slot_t *s, int tagkey, const char *tagval, std::string *uripath,
                                 std::string *realpath) {
  if (tagkey == SSI_KEY_FILE) {
    if (tagval[0] == '/') {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00084] Tag value (file string) cannot be an absolute path. tag value=%s ",
            tagval);
      return -1;
    }
    const ssi_hdr_t *d = ssi_top(s);
    const std::string dir = dir_of(d->filepath);
    // "../" may climb within the page's tree but never out of it: the value comes from a page
    // that may be edited by people who must not reach the rest of the file system.
    const std::string &tree = s->tree.empty() ? dir : s->tree;
    if (dir.compare(0, tree.size(), tree) != 0) return -1;
    std::string rel = "/" + dir.substr(tree.size()) + tagval;
    if (_uripath_check(rel.data()) < 0) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00087] Include file leaves the document tree. tag value=%s, SSI file=%s ",
            tagval, d->filepath.c_str());
      return -1;
    }
    rel.resize(std::strlen(rel.c_str()));
    *uripath = tagval;
    *realpath = (tree.back() == '/' ? tree.substr(0, tree.size() - 1) : tree) + rel;
    if (s->c == nullptr || s->c->rhp == nullptr) return 1;
    // The URI the file has beside the page's own, for the URI and EXT rules and for the server
    // that would serve it.
    std::string near = dir_of(page_uri(s)) + tagval;
    if (near.empty() || near[0] != '/' || _uripath_check(near.data()) < 0) near = "/";
    near.resize(std::strlen(near.c_str()));
    *uripath = near;
    return judged(s, near, *realpath);
  }
  if (s->c == nullptr || s->c->rhp == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_FATAL,
          "[VOLD-00085] Internal program error. Attempting to process virtual or CGI, but the original request message does "
          "not exist. ");
    return -1;
  }
  std::string uri = tagval;
  if (uri.empty() || uri[0] != '/') {
    const std::string base = page_uri(s);
    if (base.find('/') == std::string::npos) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00086] Virtual/CGI must be an absolute path. tag value=%s ", tagval);
      return -1;
    }
    uri = dir_of(base) + uri;
  }
  uri.resize(uri.find_first_of("?;") == std::string::npos ? uri.size() : uri.find_first_of("?;"));
  // The URI takes the canonical form of a request path before it is mapped and judged, so
  // "/a/../../etc" cannot climb out of the root and "//private/" or "/%70rivate/" is "/private/".
  if (ov_canonical_path(uri.data(), 0) != 200) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00086] Virtual/CGI must be an absolute path. tag value=%s ", tagval);
    return -1;
  }
  uri.resize(std::strlen(uri.c_str()));
  *uripath = uri;
  if (map_uri(s, uri, realpath) < 0) return -1;
  return judged(s, uri, *realpath);
}

int handle_include(vold_slot_t *s, int tagkey, const char *tagval) {
  if (tagkey != SSI_KEY_FILE && tagkey != SSI_KEY_VIRTUAL) return 1;
  std::string uri, path;
  if (get_uri_realpath_from_tagval(s, tagkey, tagval, &uri, &path) < 0) return -1;
  const int method = s->c != nullptr ? s->c->method : 0;
  const int type = svrtype_of_uri(vhost_of(s), method, uri);
  if (ssi_runs_through_handler(type)) {
    const std::string target = tagkey == SSI_KEY_FILE ? escaped(uri) : std::string(tagval);
    std::string body;
    const int r = make_internal_request(s, target.c_str(), &body);
    if (r == 1) return -2;
    if (r < 0) return ssi_out(s, kInternalError, sizeof kInternalError - 1) < 0 ? -1 : 1;
    return ssi_out(s, body) < 0 ? -1 : 1;
  }
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00061] Cannot find the include file. path=%s, request_line=%s ",
          path.c_str(), ssi_request_line(s));
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00062] The include file is not a regular file. path=%s, request_line=%s ",
          path.c_str(), ssi_request_line(s));
    return -1;
  }
  if (ssi_file_check(vhost_of(s), path.c_str()) == 1) return include_document(s, path, st);
  std::string text;
  if (read_file(path, st.st_size, &text) < 0) return -1;
  return ssi_out(s, text) < 0 ? -1 : 1;
}

int handle_exec_cgi(vold_slot_t *s, int tagkey, const char *tagval) {
  std::string uri, path;
  if (get_uri_realpath_from_tagval(s, tagkey, tagval, &uri, &path) < 0) return -1;
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00073] Cannot find the CGI file. Aborting the request. path=%s, request_line=%s ",
          path.c_str(), ssi_request_line(s));
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00074] Trying to execute the CGI file, but it is not a regular file. path=%s ",
          path.c_str());
    return -1;
  }
  if (!can_exec(&st)) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00075] Trying to execute the CGI file, but it is not executable. path=%s ",
          path.c_str());
    return -1;
  }
  // The program runs where the client's own request for its URI would run it: the handler
  // resolves the URI through its door, with the client's credentials, and runs it through its
  // CGI server only when a CGI program is what the URI reaches. Run here, any executable file
  // under the document root would run, outside every CGI area and past the rules that guard it.
  // The URI carries no query of its own: the program sees the page's.
  std::string body;
  const int r = make_internal_request(s, escaped(uri).c_str(), &body, KIVP_RQ_SSI_EXEC_CGI);
  if (r == 1) return -2;
  if (r < 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00076] Error while executing the CGI file. path=%s ", path.c_str());
    return -1;
  }
  return ssi_out(s, body) < 0 ? -1 : 1;
}

std::string ssi_size_with_commas(int64_t size) {
  std::string digits = std::to_string(size < 0 ? 0 : size), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

int handle_fsize(vold_slot_t *s, int tagkey, const char *tagval) {
  if (tagkey != SSI_KEY_FILE && tagkey != SSI_KEY_VIRTUAL) return 1;
  std::string path, uri;
  struct stat st{};
  if (stat_value(s, tagkey, tagval, "VOLD-00066", "fsize", &path, &uri, &st) < 0)
    return -1;
  if (ssi_top(s)->cur_sizefmt == 1) return ssi_out(s, ssi_size_with_commas(st.st_size)) < 0 ? -1 : 1;
  if (s->ohp == nullptr || write_size_to_obuf(st.st_size, &s->ohp) < 0) {
    ssi_set_status(s, 500, "[ERR-00096] Internal server error.");
    return -1;
  }
  return 1;
}

int handle_flastmod(vold_slot_t *s, int tagkey, const char *tagval) {
  if (tagkey != SSI_KEY_FILE && tagkey != SSI_KEY_VIRTUAL) return 1;
  std::string path, uri;
  struct stat st{};
  if (stat_value(s, tagkey, tagval, "VOLD-00067", "flastmod", &path, &uri, &st) < 0)
    return -1;
  return ssi_out(s, ht_time(st.st_mtime, ssi_top(s)->cur_timefmt.c_str(), 0)) < 0 ? -1 : 1;
}

// --- Internal requests ---

namespace {

bool hex_digit(char ch, int *v) {
  if (ch >= '0' && ch <= '9') *v = ch - '0';
  else if (ch >= 'a' && ch <= 'f') *v = ch - 'a' + 10;
  else if (ch >= 'A' && ch <= 'F') *v = ch - 'A' + 10;
  else return false;
  return true;
}

int dechunk(const std::string &resp, size_t p, std::string *body) {
  for (;;) {
    size_t size = 0;
    int v;
    const size_t start = p;
    while (p < resp.size() && hex_digit(resp[p], &v)) {
      if (size > ((size_t)SSI_MAX_PAGE)) break;
      size = size * 16 + (size_t)v;
      ++p;
    }
    if (p == start || (p < resp.size() && resp[p] != '\r' && size <= (size_t)SSI_MAX_PAGE)) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00052] Invalid chunk size in HTTP response. ");
      return -1;
    }
    if (resp.compare(p, 2, "\r\n") != 0 || size > (size_t)SSI_MAX_PAGE) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00053] Invalid chunk size in HTTP response. No CRLF. ");
      return -1;
    }
    p += 2;
    if (size == 0) return 0;
    if (p + size + 2 > resp.size() || resp.compare(p + size, 2, "\r\n") != 0) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00054] Invalid chunk in HTTP response. ");
      return -1;
    }
    body->append(resp, p, size);
    p += size + 2;
  }
}

}  // namespace

int ssi_decode_response(const std::string &resp, std::string *body) {
  body->clear();
  const size_t hend = resp.find("\r\n\r\n");
  if (hend == std::string::npos) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00051] Malformed HTTP response. There's no end of header. ");
    return -1;
  }
  bool chunked = false;
  size_t line = resp.find("\r\n");  // the status line is skipped
  while (line != std::string::npos && line < hend) {
    const size_t b = line + 2;
    const size_t e = resp.find("\r\n", b);
    const std::string h = resp.substr(b, e - b);
    const size_t colon = h.find(':');
    if (colon == std::string::npos) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00050] Malformed HTTP response header. Header field contains no colon. line=%s ",
            h.c_str());
      return -1;
    }
    if (colon == 17 && strncasecmp(h.c_str(), "Transfer-Encoding", 17) == 0 && h.find("chunked", colon) != std::string::npos)
      chunked = true;
    line = e;
  }
  if (!chunked) {
    body->assign(resp, hend + 4, std::string::npos);
    return 0;
  }
  return dechunk(resp, hend + 4, body);
}

int make_internal_request(vold_slot_t *s, const char *uri_in, std::string *body, int flags) {
  srv_kivc_t *c = s->c;
  std::string uri = uri_in;
  while (!uri.empty() && std::isspace((unsigned char)uri.back())) uri.pop_back();
  auto failed = [&]() {
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[VOLD-00025] Error while processing/reading reply to an internal HTTP request. uripath=%s ", uri.c_str());
    return -1;
  };
  if (c == nullptr || c->rhp == nullptr) return failed();
  if (uri.empty() || uri[0] != '/') {
    const std::string base = page_uri(s);
    const std::string dir = dir_of(base);
    uri = (dir.empty() ? std::string("/") : dir) + uri;
  }
  std::string path = uri, query, params;
  bool has_query = false, has_params = false;
  if (const size_t q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
    has_query = true;
  }
  if (const size_t p = path.find(';'); p != std::string::npos) {
    params = path.substr(p + 1);
    path.resize(p);
    has_params = true;
  }
  // The handler takes this path as already in canonical form: it is the one the directive was
  // judged on, and the request line carries it escaped again.
  if (ov_canonical_path(path.data(), 0) != 200) return failed();
  path.resize(std::strlen(path.c_str()));
  std::string shown(3 * path.size() + 3, '\0');
  os_escape_path(path.c_str(), shown.data(), 0);
  shown.resize(std::strlen(shown.c_str()));

  const int len = c->rhp->svci.len;
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC((size_t)OVMSG_HDR_SIZE + len, "internal request", OVMEM_SERVER));
  if (hp == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00016] malloc failed. size=%d", OVMSG_HDR_SIZE + len);
    return failed();
  }
  std::memcpy(hp, c->rhp, (size_t)OVMSG_HDR_SIZE + len);
  hp->asize = len;
  hp->magic = OV_MAGIC;
  hp->msgtype = INTERNAL_REQUEST;
  hp->svci.flags |= flags;
  const http_hdr *orq = request_of(c->rhp);
  // A HEAD page is built whole and its body dropped at the end, so that its Content-Length is
  // the GET page's: whatever serves an include or an exec cgi must give the body it gives a GET,
  // which a HEAD to its server would leave out.
  int method = orq->method;
  if (method == OV_METHOD_HEAD) {
    method = OV_METHOD_GET;
    request_of(hp)->method = method;
  }
  const char *qtext = has_query ? query.c_str() : srv_rq_str(c->rhp, orq->uri[KIVP_URI_QUERY]);
  char line[SSI_VALUE_SIZE];
  const int pv = orq->protono;
  if (qtext != nullptr && qtext[0] != '\0')
    std::snprintf(line, sizeof line, "%s %s?%s HTTP/%1d.%1d", get_method_name(method), shown.c_str(), qtext, pv >> 16,
                  pv & 0xffff);
  else
    std::snprintf(line, sizeof line, "%s %s HTTP/%1d.%1d", get_method_name(method), shown.c_str(), pv >> 16, pv & 0xffff);
  int off;
  bool ok = (off = put_kivp_str(&hp, path.c_str(), (int)path.size())) > 0;
  if (ok) request_of(hp)->uri[KIVP_URI_PATH] = off;
  if (ok && has_params && (ok = (off = put_kivp_str(&hp, params.c_str(), (int)params.size())) > 0))
    request_of(hp)->uri[KIVP_URI_PATH_PARAMS] = off;
  if (ok && has_query && (ok = (off = put_kivp_str(&hp, query.c_str(), (int)query.size())) > 0))
    request_of(hp)->uri[KIVP_URI_QUERY] = off;
  if (ok && (ok = (off = put_kivp_str(&hp, line, (int)std::strlen(line))) > 0)) request_of(hp)->rqline = off;
  if (!ok) {
    OVMEM_FREE(hp);
    return failed();
  }
  hp->asize = hp->svci.len;
  const int wlen = OVMSG_HDR_SIZE + hp->svci.len;
  const int w = send_to_kiv_sync_raw(c, hp, wlen, 1);
  OVMEM_FREE(hp);
  if (w != 2) {
    // The link is out of step with the handler now: nothing sensible can follow on it.
    ovlog(_orvane_my_logger, OVLOG_FATAL, "[VOLD-00023] Write failed (_ovwritten). n=%d, len=%d ", w, wlen);
    htsvr_abend();
    return failed();
  }
  const int limit = _shmc.node != nullptr && _shmc.node->timeout > 0 ? _shmc.node->timeout : 0;
  std::string resp;
  for (;;) {
    header_t h{};
    const int n = _ovreadn_with_timeout(c->fd, &h, OVMSG_HDR_SIZE, 0);
    if (n < 0) {
      ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[VOLD-00043] Error while reading header. ");
      return failed();
    }
    if (n != OVMSG_HDR_SIZE) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00044] Error while reading header. read=%d ", n);
      return failed();
    }
    if (h.magic != OV_MAGIC) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00024] Received message has an invalid magic number. magic=0x%x, msgtype=%d ",
            (unsigned)h.magic, h.msgtype);
      return failed();
    }
    const int plen = h.svci.len > 0 ? h.svci.len : 0;
    if (h.msgtype == CLIENT_CLOSED) {
      ovlog(_orvane_my_logger, OVLOG_DEBUG,
            "[VOLD-00026] Client has closed while processing an internal HTTP request. uripath=%s ", uri.c_str());
      std::string skip((size_t)plen, '\0');
      if (plen > 0) _ovreadn_with_timeout(c->fd, skip.data(), plen, limit);
      return 1;
    }
    const bool piece = h.msgtype == HTTP_REPLY_PART + 50, last = h.msgtype == HTTP_REPLY_LAST + 50,
               whole = h.msgtype == ovmsg_reply_ok(INTERNAL_REQUEST);
    if (h.msgtype == ovmsg_reply_err(INTERNAL_REQUEST)) {
      if (plen > 0) {
        ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00049] EREPLY response for an internal request has a non-empty body. len=%d ",
              plen);
        std::string skip((size_t)plen, '\0');
        _ovreadn_with_timeout(c->fd, skip.data(), plen, limit);
      }
      return failed();
    }
    if (!piece && !last && !whole) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00045] Received unexpected message while processing internal request. msgtype=%d ",
            h.msgtype);
      return failed();
    }
    if ((int64_t)resp.size() + plen > SSI_MAX_PAGE) return failed();
    const size_t at = resp.size();
    resp.resize(at + (size_t)plen);
    const int got = plen > 0 ? _ovreadn_with_timeout(c->fd, resp.data() + at, plen, (unsigned)limit) : 0;
    if (got != plen) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00046] Error while reading body of internal response. len=%d, read=%d", plen, got);
      return failed();
    }
    if (piece) continue;
    if (ssi_decode_response(resp, body) < 0) return failed();
    return 0;
  }
}
