// The checks a request for a server passes before it is dispatched: whether the default filter
// service must see it first, whether the ACCESS rules of its DIRECTORY, URI or EXT entry refuse
// it, and whether it must be authenticated and against which AUTHENT entry. The checks answer
// the client or mark the request; the credentials themselves are checked on a worker thread.
#include <string>

#include "core/kiv_core_access.h"
#include "htmls/kiv_htmls_auth.h"
#include "http_hdr.h"
#include "httpfilt.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "kiv_spr.h"
#include "ovauth.h"
#include "ovhttp_map.h"
#include "ovhttp_packet.h"
#include "ovhttp_sections.h"
#include "ovisapi.h"
#include "ovreply.h"
#include "ovsvrtype.h"
#include "route/kiv_route.h"

namespace {

int sys_count(int system_info_t::*field) { return _shmc.sysinfo != nullptr ? _shmc.sysinfo->*field : 0; }

// The real path of the request's URI: an alias target and the rest of the path, else the
// document-root translation. false when it does not fit.
bool real_path_of(header_t *rq, char *out, int size) {
  http_hdr *h = request_of(rq);
  const char *path = kivp_str_at(rq, h->uri[KIVP_URI_PATH]);
  if (path == nullptr) path = "";
  const int used = get_realpath_from_alias(h, path, out, size);
  if (used < 0) return _ov_docroot_translate(h, out, size, path) >= 0;
  const std::string whole = std::string(out) + (path + used);
  if (static_cast<int>(whole.size()) >= size) return false;
  whole.copy(out, whole.size());
  out[whole.size()] = '\0';
  return true;
}

// The AUTHENT entry that guards the request: its DIRECTORY's, URI's, EXT's, then its server
// group's; -1 none.
int guarding_authent(const cli_t *c) {
  const system_info_t &sys = *_shmc.sysinfo;
  int a = -1;
  if ((authent_type & AUTHENT_BY_DIR) != 0 && c->diri >= 0 && c->diri < sys.dir_count && _shmc.dir != nullptr)
    a = _shmc.dir[c->diri].authent_ind;
  if (a < 0 && (authent_type & AUTHENT_BY_URI) != 0 && c->urii >= 0 && c->urii < sys.uri_count && _shmc.uri != nullptr)
    a = _shmc.uri[c->urii].authent_ind;
  if (a < 0 && (authent_type & AUTHENT_BY_EXT) != 0 && c->exti >= 0 && c->exti < sys.ext_count && _shmc.ext != nullptr)
    a = _shmc.ext[c->exti].authent_ind;
  if (a < 0 && (authent_type & AUTHENT_BY_SVRGROUP) != 0 && c->svgno >= 0 && _shmc.svg != nullptr) {
    const int g = c->svgno & 0xffff;  // the low half numbers the group
    if (g < sys.svg_count) a = _shmc.svg[g].authent_ind;
  }
  return a >= 0 && a < sys.authent_count ? a : -1;
}

}  // namespace

int zsv_filter_check(cli_t *c, header_t *rq) {
  if (c->svri < 0) return -1;
  if (c->svrtype == SVRTYPE_HTML && (filter_all_servers & ISAPI_FILTER_ALL_SERVERS) == 0) return -1;
  if ((rq->svci.flags & KIVP_RQ_KEEP_THROUGH_FILTER) != 0) {
    // Back from the filter: never filtered twice.
    rq->svci.flags = (rq->svci.flags & ~KIVP_RQ_KEEP_THROUGH_FILTER) | KIVP_RQ_FILTERED;
    return -1;
  }
  if ((filter_nevent & (SF_NOTIFY_AUTHENTICATION | SF_NOTIFY_PREPROC_HEADERS)) == 0) return -1;
  if (dflt_flt_svci < 0 || _shmc.svc == nullptr || dflt_flt_svci >= sys_count(&system_info_t::svc_alloc_count)) return -1;
  const svc_info_t &f = _shmc.svc[dflt_flt_svci];
  rq->msgtype = FILTER_CHECK;
  rq->rcode = c->svgno;
  c->svci = dflt_flt_svci;
  c->svri = f.svri;
  c->svgno = f.svgno;
  c->svrtype = f.svri >= 0 && _shmc.node != nullptr && f.svri < _shmc.node->svr_count ? _shmc.svr[f.svri].svrtype : 0;
  return 1;
}

int _access_check(cli_t *c, header_t *rq) {
  c->diri = -1;
  if (sys_count(&system_info_t::dir_count) > 0) {
    // A path too long for the buffer is matched without a DIRECTORY entry; its URI and EXT
    // entries still apply.
    char real[512];
    if (real_path_of(rq, real, sizeof real)) c->diri = get_diri_from_realpath(c->vhosti, real);
  }
  if (SSLCheckCipher(c, rq) < 0) return -1;
  if (sys_count(&system_info_t::access_count) < 1) return 1;
  std::string refusal;
  const int status = ov_access_refusal(request_of(rq), c->diri, c->urii, c->exti, &refusal);
  if (status == 0) return 0;
  kivc_http_error(c, status, "%s", refusal.c_str());
  return -1;
}

int zsv_authent_check(cli_t *c, header_t *rq) {
  // Checked already (the worker's answer re-issued it). The mark stays: the engine converters
  // send the user on only for requests whose credentials the handler checked.
  if ((rq->svci.flags & KIVP_RQ_AUTH_DONE) != 0) return -1;
  if (_access_check(c, rq) < 0) {
    send_http_error(c);
    return 0;
  }
  if (authent_type == 0 || _shmc.sysinfo == nullptr) return -1;
  const int a = guarding_authent(c);
  if (a < 0 || _access_check_for_authent(rq, a) == -1) return -1;
  if (request_of(rq)->uri[KIVP_URI_AUTH_SCHEME] <= 0) {
    send_authent_msg(c, a);
    return 0;
  }
  rq->msgtype = AUTHENT_CHECK;
  rq->svci.flags |= KIVP_RQ_AUTH_ON_WORKER;
  rq->rcode = a;
  return 1;
}
