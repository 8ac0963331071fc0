// The handler's one door: every target a request takes, whoever names it (a client's request
// line or :path, a URL-rewrite result, a script's local redirect, an SSI include, the static
// server's redirect to an index file, a plug-in's re-targeted request, a WebDAV Destination), is
// resolved here to the resource it reaches before anything is judged on it or served from it:
// its canonical path, its virtual host, its URI and EXT entries, the server that serves it and,
// for a script, the file that runs and its path info. The rules (DIRECTORY, URI, EXT, ACCESS,
// AUTHENT, TLS) then apply to that resource, with the client's own request and credentials,
// whatever road the target came by.
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <string>

#include "kiv.h"
#include "kiv_http1.h"
#include "ovalog.h"
#include "ovhttp_map.h"
#include "ovhttp_packet.h"
#include "ovreply.h"
#include "ovsvrtype.h"
#include "route/kiv_route.h"

namespace {

// The form each entry's path comes in. The reader has decoded a client's path already (the
// request line's own step); a script's Location and a re-targeted plug-in request come escaped;
// a rewrite result and an include's path are built from decoded paths. A Destination is decoded
// by its parser before it comes here.
ov_path_form form_of(kiv_entry entry) {
  switch (entry) {
    case kiv_entry::redirect:
    case kiv_entry::plugin: return OV_PATH_ESCAPED;
    case kiv_entry::client:
    case kiv_entry::rewrite:
    case kiv_entry::include:
    case kiv_entry::index:
    case kiv_entry::destination: return OV_PATH_DECODED;
  }
  return OV_PATH_DECODED;
}

char *path_slot(header_t *rhp) { return kivp_str_at(rhp, request_of(rhp)->uri[KIVP_URI_PATH]); }

// The place in the file system the path's first bytes stand for, as the script servers map a
// request (an Alias, a user directory, else the document root), with the number of path bytes
// it stands for. False when the path maps to nothing.
bool mapped_base(header_t *rhp, const char *path, std::string *base, size_t *consumed) {
  http_hdr *rq = request_of(rhp);
  std::string buf(KIVC_PATH_SIZE, '\0');
  const int alias = get_realpath_from_alias(rq, path, buf.data(), static_cast<int>(buf.size()));
  if (alias >= 0) {
    *base = buf.c_str();
    *consumed = static_cast<size_t>(alias);
    return true;
  }
  std::string url;
  const int user = ov_userdir_map(ov_userdir_setting(rq->vhosti), path, buf.data(), static_cast<int>(buf.size()), &url);
  if (user < 0) return false;
  if (user > 0) {
    *base = buf.c_str();
    *consumed = static_cast<size_t>(user);
    return true;
  }
  if (_ov_docroot_translate(rq, buf.data(), static_cast<int>(buf.size()), "") < 0) return false;
  *base = buf.c_str();
  *consumed = 0;
  return true;
}

bool script_ext(int vhosti, const char *ext) {
  if (ext[0] == '\0') return false;
  const int e = search_ext_section(vhosti, ext);
  return e >= 0 && _shmc.ext != nullptr && _shmc.ext[e].svrtype != SVRTYPE_HTML;
}

// Whether a segment before the path's last one carries an extension a script rule takes: only
// then may a file inside the path run with the rest as its path info. Read from the text alone,
// so that a static request pays no look at the file system for it.
bool script_inside(int vhosti, const char *path) {
  const char *last = std::strrchr(path, '/');
  for (const char *seg = path; seg != nullptr && seg < last;) {
    const char *end = std::strchr(seg + 1, '/');
    const size_t n = static_cast<size_t>(end - seg);
    const char *dot = static_cast<const char *>(memrchr(seg, '.', n));
    if (dot != nullptr && static_cast<size_t>(end - dot - 1) < 32) {
      char ext[33];
      const size_t k = static_cast<size_t>(end - dot - 1);
      for (size_t i = 0; i < k; i++) ext[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(dot[1 + i])));
      ext[k] = '\0';
      if (script_ext(vhosti, ext)) return true;
    }
    seg = end;
  }
  return false;
}

}  // namespace

int kiv_target_file_len(header_t *rhp, const char *path) {
  std::string real;
  size_t pos = 0;
  if (rhp == nullptr || path == nullptr || !mapped_base(rhp, path, &real, &pos)) return -1;
  const size_t len = std::strlen(path);
  if (pos > len) return -1;
  // Segment by segment, as the script servers walk it: the first regular file is the one that
  // runs, whatever the rest of the path (its path info) names.
  for (;;) {
    struct stat st{};
    if (stat(real.c_str(), &st) != 0) return -1;
    if (S_ISREG(st.st_mode)) return static_cast<int>(pos);
    if (!S_ISDIR(st.st_mode)) return -1;
    size_t from = pos;
    while (from < len && path[from] == '/') ++from;
    if (from >= len) return -1;
    const char *slash = std::strchr(path + from, '/');
    const size_t end = slash != nullptr ? static_cast<size_t>(slash - path) : len;
    if (real.empty() || real.back() != '/') real += '/';
    real.append(path + from, end - from);
    pos = end;
    if (real.size() >= KIVC_PATH_SIZE) return -1;
  }
}

int kiv_resolve_target(cli_t *c, kiv_entry entry, std::string *dest, int *dest_svrtype) {
  if (entry == kiv_entry::destination) {
    // A Destination names the place a file is written: there is no path info in it, and the
    // rules of the name itself apply. The request being served keeps its own choice.
    if (dest == nullptr || c->rhp == nullptr) return -1;
    if (ov_target_canonical(dest->data(), OV_PATH_DECODED, 1) != 200) {
      kivc_http_error(c, 400, "[ERR-05056] A client sent an invalid \"Destination\" header.");
      return -1;
    }
    dest->resize(std::strlen(dest->c_str()));
    const int svrtype = kiv_route_svrtype_of(c->rhp, c->vhosti, dest->c_str());
    if (dest_svrtype != nullptr) *dest_svrtype = svrtype;
    return 1;
  }
  header_t *rhp = c->rhp;
  c->target = kiv_target_s{0, 0};
  if (rhp == nullptr || path_slot(rhp) == nullptr) {
    kivc_http_error(c, 400, "[ERR-00109] A URI in a request was invalid.");
    return -1;
  }
  // The canonical path, refused as a client's request line spelling it would be.
  if (kiv_check_uri_path(c, form_of(entry)) < 0) return -1;
  if (_get_http_svc(c, rhp) < 0) return -1;
  // An EXT entry is chosen by the path's last extension, but a script server runs the first file
  // the path names: "/up/tool.sh/x.cgi" would run tool.sh as a CGI program. The server is chosen
  // again from the file that runs, its path info left out of the choice, and the request goes
  // where that file's own name sends it (the static server, for a file no script rule covers,
  // which does not serve a path below a file). So does a program an EXT entry takes with path
  // info after it ("/e/zap.cgi/x"). A URI entry's area is its server's by the prefix alone.
  const bool by_ext = c->exti >= 0 && c->svrtype != SVRTYPE_HTML && c->svrtype != SVRTYPE_RPROXY;
  const bool unclaimed = c->urii < 0 && c->svrtype != SVRTYPE_RPROXY && kiv_rproxy_type(c) != RPROXY_CLIENT;
  if (by_ext || (unclaimed && script_inside(c->vhosti, path_slot(rhp)))) {
    const char *path = path_slot(rhp);
    const int file_len = kiv_target_file_len(rhp, path);
    if (file_len > 0 && static_cast<size_t>(file_len) < std::strlen(path)) {
      const std::string file(path, static_cast<size_t>(file_len));
      const int exti = c->exti;
      if (kiv_route_choose(c, rhp, file.c_str()) < 0) return -1;
      if (c->exti != exti)
        ovlog(OVLOGGER_KIV, OVLOG_DEBUG,
              "[KIV-00977] The server of a request is chosen by the file that runs, not by its path info. uri=%s, "
              "file=%s ",
              path, file.c_str());
    }
  }
  c->target = kiv_target_s{c->seqno, request_of(rhp)->uri[KIVP_URI_PATH]};
  return 1;
}

bool kiv_target_resolved(const cli_t *c) {
  return c->rhp != nullptr && c->target.path > 0 && c->target.seqno == c->seqno &&
         c->target.path == request_of(c->rhp)->uri[KIVP_URI_PATH];
}

int kiv_redispatch(cli_t *c, kiv_entry entry) {
  if (kiv_resolve_target(c, entry) >= 0) return http_request_msg(c);
  // Refused as the client's own request for the target would be; the reply took the request.
  send_http_error(c);
  return -1;
}
