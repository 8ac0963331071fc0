// User directories ("/~user/..." mapped by UserDir) and the internal redirection that answers a
// request with a 302 or dispatches it again under a new local URI.
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/kiv_core_access.h"
#include "core/kiv_core_reply_head.h"
#include "htmls/kiv_htmls.h"
#include "http_hdr.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "ovconfig.h"
#include "ovescape.h"
#include "ovhttp_map.h"
#include "ovhttp_packet.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovreply.h"
#include "ovreply_head.h"
#include "route/kiv_route.h"

// Maps a per-user URI to a local path and carries out redirects for it. A negative mapping result
// with redirect set hands the URL filled in by the mapper to redirect_http; the caller still gets
// the mapping result, not the redirect's. A location containing a colon is answered with a
// bodiless 302, while any other rewrites the URI slots of the current request packet and
// dispatches it again.
int translate_userdir(cli_t *c, int vhosti, const char *uri, char *out, int out_size, int redirect) {
  std::string url;
  const int r = ov_userdir_map(ov_userdir_setting(vhosti), uri, out, out_size, &url);
  if (r < 0 && redirect) redirect_http(c, url.c_str());
  return r;
}

// --- Internal redirection ---

namespace {

// Sends the 500 itself before returning -1, so a caller just passes the result up and must not
// answer again.
int malloc_failed(cli_t *c, int size) {
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", size, OVLOG_POS);
  kivc_http_error(c, 500, "[ERR-00006] Malloc failed. {size=%d}", size);
  send_http_error(c);
  return -1;
}

int redirect_external(cli_t *c, const char *location) {
  c->http_status = 302;
  header_t *hp = nullptr;
  ov_reply_head &h = kiv_reply_head_start(c);
  // Without a length a keep-alive client would wait for a body until the connection closes.
  // HTTP/0.9 has no status line: its fields have always gone out alone.
  const bool http09 = c->protono <= 0xFFFF;
  // The chain stops at the first field that does not fit, and every such failure ends in the same
  // 500.
  if ((!http09 && !ov_reply_head_basic(&h, c->vhosti, 302, nullptr, c->protono, c->connection)) ||
      (c->err_hdrs_out != nullptr &&
       !h.add_block(reinterpret_cast<const char *>(c->err_hdrs_out + 1), static_cast<size_t>(c->err_hdrs_out->svci.len))) ||
      !h.add("Content-Length", "0") || !h.add("Location", location))
    return malloc_failed(c, 0);
  h.body = ov_reply_head::body_kind::none;
  if ((http09 ? h.append_http1(&hp) : kiv_reply_head_put(c, h, &hp)) < 0) return malloc_failed(c, 0);
  hp->msgtype = OVREPLY_KEEP;
  htmls_keep_for_log(c, c->rhp, hp);
  ready_for_send_to_cli(c, hp);
  return 1;
}

}  // namespace

int redirect_http(cli_t *c, const char *location) {
  // Cutting at the first white space also keeps CR and LF out of the Location header.
  const std::string loc(location, std::strcspn(location, " \t\r\n\f\v"));
  // The colon may stand anywhere: "/a?t=1:2" gets a 302 too.
  if (loc.find(':') != std::string::npos) return redirect_external(c, loc.c_str());
  if (c->rhp == nullptr) return malloc_failed(c, 0);
  http_hdr *rq = request_of(c->rhp);
  const char *old = kivp_str_at(c->rhp, rq->uri[KIVP_URI_PATH]);
  const std::string old_path = old != nullptr ? old : "";
  // Offsets are saved before the puts below give the slots new values; they become the redirect_*
  // fields.
  const int old_path_off = rq->uri[KIVP_URI_PATH];
  const int old_query_off = rq->uri[KIVP_URI_QUERY];
  std::string target = loc;
  if (target.empty() || target[0] != '/') {
    const size_t cut = old_path.rfind('/');
    // From "/a/b.html", "c.html?x=1" becomes "/a/c.html?x=1".
    target = cut == std::string::npos ? "/" + loc : old_path.substr(0, cut + 1) + loc;
  }
  std::string query, params;
  // Tells "/p?", which replaces the query with an empty one, from "/p", which leaves the query
  // slot alone.
  bool new_query = false;
  if (const size_t q = target.find('?'); q != std::string::npos) {
    query = target.substr(q + 1);
    target.resize(q);
    new_query = true;
  }
  // Runs after the query is cut off, so "/p;v=1?a;b" yields path "/p", parameters "v=1" and query
  // "a;b".
  if (const size_t p = target.find(';'); p != std::string::npos) {
    params = target.substr(p + 1);
    target.resize(p);
  }
  if (put_kivp_uri(c, KIVP_URI_PATH, target.data(), static_cast<int>(target.size())) < 0 ||
      (!params.empty() && put_kivp_uri(c, KIVP_URI_PATH_PARAMS, params.data(), static_cast<int>(params.size())) < 0) ||
      (new_query && put_kivp_uri(c, KIVP_URI_QUERY, query.data(), static_cast<int>(query.size())) < 0))
    return malloc_failed(c, static_cast<int>(target.size() + query.size()));
  header_t *hp = c->rhp;
  // Packet pointers are fetched afresh after the puts instead of reusing the earlier rq.
  rq = request_of(hp);
  hp->msgtype = (c->flags & (CLI_REQ_CONT | CLI_CHUNKED)) != 0 ? HTTP_REQUEST_STREAM : HTTP_REQUEST;
  hp->magic = OV_MAGIC;
  hp->svci.flags |= KIVP_RQ_CHOOSE_SERVICE;
  rq->redirect_status = 200;
  rq->redirect_url = old_path_off;
  if (new_query) rq->redirect_query_string = old_query_off;
  return kiv_redispatch(c, kiv_entry::index) != 0 ? 1 : 0;
}
