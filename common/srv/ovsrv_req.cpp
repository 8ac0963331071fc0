// Request helpers of the script servers: the split of a translated path into script, virtual
// path and PATH_INFO, index files, redirects (to the client or back through the handler),
// appending strings to a request message, error replies and the end of a request's state.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "http_hdr.h"
#include "ovalloc_list.h"
#include "ovconfig.h"
#include "ovescape.h"
#include "ovhttp_hooks.h"
#include "ovhttp_map.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovreply.h"
#include "ovreply_head.h"
#include "ovsrv.h"

namespace {

void set_error(srv_kivc_t *c, int status, const std::string &text) { srv_set_error(c, status, text.c_str()); }

const char *index_names(int vhosti) {
  if (_shmc.node == nullptr) return "";
  if (vhosti >= 0 && vhosti < _shmc.node->vhost_count && _shmc.vhost != nullptr &&
      _shmc.vhost[vhosti].indexname[0] != '\0')
    return _shmc.vhost[vhosti].indexname;
  return _shmc.node->indexname;
}

}  // namespace

// The reply-header lines, error-header lines and notes gathered so far go along with an internal
// redirect, so the request served in the end still answers with them. 1, or -1.
int srv_carry_redirect_blocks(const srv_kivc_t *c, header_t **hpp) {
  const struct {
    const header_t *block;
    bool whole;  // the notes travel as a message (header and body), the lines as text
    int32_t http_hdr::*field;
  } blocks[] = {
      {c->hdrs_out, false, &http_hdr::hdrs_out},
      {c->err_hdrs_out, false, &http_hdr::err_hdrs_out},
      {c->notes, true, &http_hdr::notes},
  };
  for (const auto &b : blocks) {
    if (b.block == nullptr || b.block->svci.len <= 0) continue;
    const char *data = reinterpret_cast<const char *>(b.whole ? b.block : b.block + 1);
    const int len = b.block->svci.len + (b.whole ? OVMSG_HDR_SIZE : 0);
    const int off = put_kivp_str(hpp, data, len);
    if (off < 0) return -1;
    request_of(*hpp)->*b.field = off;
  }
  return 1;
}

const char *srv_rq_str(header_t *hp, int off) {
  return off > 0 && off < hp->svci.len ? reinterpret_cast<const char *>(request_of(hp)) + off : nullptr;
}

void srv_set_error(srv_kivc_t *c, int status, const char *text) {
  c->http_status = status;
  kivc_set_errmsg(c, OVMEM_STRDUP(text, "errmsg", OVMEM_SERVER));
}

void srv_log_pending_error(srv_kivc_t *c) {
  if (c->errmsg == nullptr) return;
  header_t *log =
      _make_http_errlog(c->vhosti, c->rhp != nullptr ? request_of(c->rhp)->remote_sa.addrstr : "", c->rhp, "E", c->errmsg);
  if (log != nullptr) ovsend_log_to_mox(log);  // the channel owns the record from here on
  kivc_set_errmsg(c, nullptr);
}

int get_dfltfile_for_dirindex(srv_kivc_t *c, int vhosti, char *path, struct stat *st) {
  const char *names = index_names(vhosti);
  const size_t pl = std::strlen(path);
  if (pl >= 512 || names[0] == '\0') return -1;
  // The list holds names each ended by a NUL, ended by an empty name.
  for (const char *n = names; *n != '\0'; n += std::strlen(n) + 1) {
    if (pl + std::strlen(n) > 510) continue;
    std::string cand(path);
    if (cand.back() != '/') cand += '/';
    cand += n;
    struct stat s{};
    if (stat(cand.c_str(), &s) != 0 || !S_ISREG(s.st_mode)) continue;
    std::memcpy(path, cand.c_str(), cand.size() + 1);
    *st = s;
    if (get_svrtype_from_ext(vhosti, n) == 2) return 1;
    redirect_http(c, n);
    return 0;
  }
  return -1;
}

const char *srv_split_suffix = nullptr;

int split_uri_into_virtualpath_pathinfo(srv_kivc_t *c, int vhosti, const char *base, const char *uri, char *realpath,
                                        char *virtualpath, char *pathinfo, int urioff) {
  std::string real(base);
  // Components still to walk: the rest of the URI past what the base stands for.
  size_t pos = urioff > 0 ? (size_t)urioff - 1 : 0;
  const size_t ul = std::strlen(uri);
  if (pos > ul) pos = ul;
  const size_t first = pos;
  struct stat st{};
  for (;;) {
    if (stat(real.c_str(), &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
      // A page named without its suffix (/info for info.php) is the script; what follows the
      // component is its PATH_INFO.
      struct stat alt{};
      if (srv_split_suffix != nullptr && pos > first && stat((real + srv_split_suffix).c_str(), &alt) == 0 &&
          S_ISREG(alt.st_mode)) {
        real += srv_split_suffix;
        st = alt;
        break;
      }
      set_error(c, 404, "[ERR-00016] The file does not exist. {realpath=" + real + "}");
      return -1;
    }
    if (S_ISREG(st.st_mode)) break;
    const size_t from = pos < ul && uri[pos] == '/' ? pos + 1 : pos;
    const size_t end = from + std::strcspn(uri + from, "/");
    if (end == from) {
      // A directory with nothing, a '/' or an empty component after it: its index file.
      char dir[KIVC_PATH_SIZE];
      std::snprintf(dir, sizeof dir, "%s", real.c_str());
      const int r = get_dfltfile_for_dirindex(c, vhosti, dir, &st);
      if (r == 0) return 0;
      if (r < 0) {
        // As a static directory without an index: the directory exists and is not listed, which
        // is a refusal (403), not a failed content negotiation (406).
        set_error(c, 403, "[ERR-00017] There is no index file. {realpath=" + real + "}");
        return -1;
      }
      real = dir;
      pos = ul;
      break;
    }
    if (real.empty() || real.back() != '/') real += '/';
    real.append(uri + from, end - from);
    pos = end;
  }
  if (real.size() >= KIVC_PATH_SIZE || pos >= KIVC_PATH_SIZE) {
    set_error(c, 404, "[ERR-00016] The file does not exist. {realpath=" + real + "}");
    return -1;
  }
  std::memcpy(virtualpath, uri, pos);
  virtualpath[pos] = '\0';
  std::snprintf(pathinfo, KIVC_PATH_SIZE, "%s", uri + pos);
  std::memcpy(realpath, real.c_str(), real.size() + 1);
  if (!can_exec(&st)) {
    set_error(c, 403, "[ERR-00018] The file is not executable. {realpath=" + real + "}");
    return -1;
  }
  c->fsbuf = st;
  return 1;
}

int put_kivp_str(header_t **hpp, const char *data, int len) {
  header_t *hp = *hpp;
  const int off = hp->svci.len;
  if (hp->asize < off + len + 1) {
    void *g = OVMEM_REALLOC(hp, (size_t)OVMSG_HDR_SIZE + off + len + 1 + 2048, "kivp str", OVMEM_SERVER);
    if (g == nullptr) {
      ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00129] Failed to allocate a buffer (realloc). size=%d ovsrv_req:%d",
                  off + len + 1 + 2144, __LINE__);
      return -1;
    }
    hp = *hpp = static_cast<header_t *>(g);
    hp->asize = off + len + 1 + 2048;
  }
  char *body = reinterpret_cast<char *>(hp + 1);
  std::memcpy(body + off, data, len);
  body[off + len] = '\0';
  hp->svci.len += len + 1;
  request_of(hp)->used += len + 1;
  return off;
}

int redirect_http(srv_kivc_t *c, const char *target_in) {
  std::string target(target_in);
  target.resize(std::strcspn(target.c_str(), " \t\r\n"));
  header_t *src = c->rhp;
  const char *upath = src != nullptr ? srv_rq_str(src, request_of(src)->uri[KIVP_URI_PATH]) : nullptr;
  if (upath == nullptr) upath = "/";
  const int body = src != nullptr ? src->svci.len : 0;
  const int size = OVMSG_HDR_SIZE + body + (int)target.size() + (int)std::strlen(upath) + 10;
  // The writers below leave a message they cannot grow to this owner (put_kivp_str) or free it
  // (the reply-head writer); ov_lend follows either.
  ov_owned<header_t> hp(static_cast<header_t *>(OVMEM_ALLOC(size, "redirect", OVMEM_SERVER)));
  if (hp == nullptr || src == nullptr) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d ovsrv_req:%d", size,
                __LINE__);
    char t[64];
    std::snprintf(t, sizeof t, "[ERR-00006] Malloc failed. {size=%d}", size);
    srv_set_error(c, 500, t);
    if (srv_error_reply_handler != nullptr) srv_error_reply_handler(c);
    return -1;
  }
  if (target.find(':') != std::string::npos) {
    set_http_hp(hp.get(), size);
    c->http_status = 302;
    const int conn = c->connection;
    // The head as a record, written by its HTTP/1 writer; the handler reads the text once when the
    // client is on HTTP/2. HTTP/0.9 has no status line: its fields have always gone out alone.
    thread_local ov_reply_head h;
    h.clear();
    bool made = c->protono <= 0xFFFF || ov_reply_head_basic(&h, c->vhosti, 302, nullptr, c->protono, conn);
    if (made && c->err_hdrs_out != nullptr && c->err_hdrs_out->svci.len > 0)
      made = h.add_block(reinterpret_cast<const char *>(c->err_hdrs_out + 1), static_cast<size_t>(c->err_hdrs_out->svci.len));
    // Without a length a keep-alive client would wait for a body until the connection closes.
    if (made) made = h.add("Content-Length", "0") && h.add("Location", target);
    if (!made) {
      srv_set_error(c, 500, "[ERR-00006] The redirect's head could not be made.");
      if (srv_error_reply_handler != nullptr) srv_error_reply_handler(c);
      return -1;
    }
    h.body = ov_reply_head::body_kind::none;
    if (h.append_http1(ov_lend(hp)) < 0) return -1;
    const bool close = (conn & KIVC_CONN_CLOSE) != 0 || (c->protono <= 0x10000 && (conn & KIVC_CONN_KEEPALIVE) == 0);
    hp->msgtype = close ? OVREPLY_CLOSE : OVREPLY_KEEP;
    return log_and_send_to_kiv(c, hp.release());
  }
  std::memcpy(hp.get(), src, (size_t)OVMSG_HDR_SIZE + body);
  hp->asize = size - OVMSG_HDR_SIZE;
  std::string path;
  if (target[0] == '/') {
    path = target;
  } else {
    const char *slash = std::strrchr(upath, '/');
    path = slash != nullptr ? std::string(upath, slash + 1) + target : "/" + target;
  }
  std::string query, param;
  if (const size_t q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  if (const size_t s = path.find(';'); s != std::string::npos) {
    param = path.substr(s + 1);
    path.resize(s);
  }
  http_hdr *rq = request_of(hp.get());
  rq->redirect_status = 200;
  rq->redirect_url = rq->uri[KIVP_URI_PATH];
  int off = put_kivp_str(ov_lend(hp), path.c_str(), (int)path.size());
  if (off < 0) return -1;
  rq = request_of(hp.get());
  rq->uri[KIVP_URI_PATH] = off;
  if (!param.empty() && (off = put_kivp_str(ov_lend(hp), param.c_str(), (int)param.size())) >= 0)
    request_of(hp.get())->uri[KIVP_URI_PATH_PARAMS] = off;
  if (!query.empty()) {
    request_of(hp.get())->redirect_query_string = request_of(hp.get())->uri[KIVP_URI_QUERY];
    if ((off = put_kivp_str(ov_lend(hp), query.c_str(), (int)query.size())) >= 0)
      request_of(hp.get())->uri[KIVP_URI_QUERY] = off;
  }
  rq = request_of(hp.get());
  rq->hdrs_out = rq->err_hdrs_out = rq->notes = 0;
  if (srv_carry_redirect_blocks(c, ov_lend(hp)) < 0) return -1;
  hp->msgtype = REDIRECT;
  hp->magic = OV_MAGIC;
  return ready_for_send_to_kiv(c, hp.release());
}

int send_htsvr_error(srv_kivc_t *c, const char *extra) {
  srv_log_pending_error(c);
  const char *url = c->rhp != nullptr ? srv_rq_str(c->rhp, request_of(c->rhp)->uri[KIVP_URI_PATH]) : nullptr;
  int status = c->http_status;
  header_t *hp = _make_http_error_msg(c->vhosti, c->diri, &status, url != nullptr ? url : "", c->protono, c->connection,
                                      c->err_hdrs_out, extra, c->method);
  if (hp == nullptr) return 1;
  c->http_status = status;
  log_and_send_to_kiv(c, hp);
  return 1;
}

int _clear_kivc(srv_kivc_t *c) {
  srv_release_request(c);
  c->logged = 0;
  c->fsbuf.st_mode = 0;
  c->diri = c->urii = c->exti = -1;
  c->scgi = 0;
  std::memset(&c->scgi_sa, 0, sizeof c->scgi_sa);
  // The reply is queued: a DOWN that waited for it may take the connection back now.
  srv_unregister_if_deferred(c);
  return 1;
}
