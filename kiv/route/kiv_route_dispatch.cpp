// What happens to one complete request: the checks it must pass, the answers the handler gives
// itself (TRACE, OPTIONS, a configured redirect, a refusal), and the hand-off to the static
// server or to a server. The steps run in a fixed order, one function each; every refusal is
// sent from the step that refuses.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "core/kiv_core_access.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "ovconfig.h"
#include "skbuf.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovproc.h"
#include "ovreply.h"
#include "route/kiv_route.h"
#include "route/kiv_route_steps.h"

void (*kiv_dispatch_step_trace)(const char *step) = nullptr;

namespace {

const char *text_at(header_t *hp, int off) {
  const char *s = kivp_str_at(hp, off);
  return s != nullptr ? s : "";
}

// The longest session-cookie text (name included) taken for the engine id.
constexpr int kJsessionTextMax = 16381;

// Method bits the handler knows at all: the fourteen, CONNECT and PATCH. Others are 501.
constexpr int kKnownMethods = 0x18003fff;
// Server types an error page or a browser may never reach.
enum { SVRTYPE_TPSVC_A = 0x200, SVRTYPE_TPSVC_B = 0x800 };
// Service states.
enum { SVC_USABLE = 1, SVC_SUSPENDED = 3 };

const uri_info_t *uri_of(const cli_t *c) {
  return c->urii >= 0 && _shmc.uri != nullptr && _shmc.sysinfo != nullptr && c->urii < _shmc.sysinfo->uri_count
             ? &_shmc.uri[c->urii]
             : nullptr;
}
const svc_info_t *service_of(const cli_t *c) {
  return c->svci >= 0 && _shmc.svc != nullptr && _shmc.sysinfo != nullptr && c->svci < _shmc.sysinfo->svc_alloc_count
             ? &_shmc.svc[c->svci]
             : nullptr;
}

// The method becomes GET in the packet and the client.
void turn_into_get(cli_t *c) {
  c->method = OV_METHOD_GET;
  request_of(c->rhp)->method = OV_METHOD_GET;
}

// The URL of an ErrorDocument page of the request's list (at most 64 entries): with status 405
// the one for 405 (a later entry whose first status is 405 wins), else any entry's URL that
// equals path.
bool errdoc_url_is(const cli_t *c, const char *path, bool only_405) {
  const int32_t *list = get_errdoc_ind(c->diri, c->vhosti);
  if (list == nullptr || _shmc.errdoc == nullptr) return false;
  const char *url405 = nullptr;
  for (int i = 0; i < 64 && list[i] >= 0; i++) {
    const errdoc_info_t &e = _shmc.errdoc[list[i]];
    if (!only_405) {
      if (std::strcmp(e.url, path) == 0) return true;
      continue;
    }
    bool has405 = false;
    for (int k = 0; k < 64 && e.status[k] > 0; k++) has405 = has405 || e.status[k] == 405;
    if (has405 && (url405 == nullptr || e.status[0] == 405)) url405 = e.url;
  }
  return url405 != nullptr && url405[0] == '/' && std::strcmp(url405, path) == 0;
}

// ---- The steps ----

// An area's step, as installed in kiv_dispatch_steps; a step left null lets the request go on.
template <kiv_step_fn kiv_dispatch_steps_t::*member>
step_result area_step(cli_t *c) {
  const kiv_step_fn run = kiv_dispatch_steps.*member;
  return run != nullptr ? run(c) : kGoOn;
}


step_result step_errmsg(cli_t *c) {
  kivc_set_errmsg(c, nullptr);
  return kGoOn;
}

step_result step_service(cli_t *c) {
  // A service chosen already stands while the door's resolution holds for the request's path,
  // unless the request asks for a new choice; a proxy route has no service index, and stands
  // while nothing the choice read has changed since. Any other request goes through the door
  // (in the decoded form a path slot holds): nothing is served on a path it did not resolve.
  if ((c->rhp->svci.flags & KIVP_RQ_CHOOSE_SERVICE) == 0 && kiv_target_resolved(c) &&
      (c->svci >= 0 || kiv_proxy_choice_holds(c)))
    return kGoOn;
  if (kiv_resolve_target(c, kiv_entry::client) < 0) return step_stop(kiv_step_refuse_set(c));
  kiv_mark_uri_section(c);
  return kGoOn;
}

// A file-gateway request whose pre-processing service already named the file (found_uripath,
// kept by the reply relay) comes back for its post- or error-processing service: the checks ran
// on its first pass, so it goes straight to the engine step.
step_result step_posvc(cli_t *c) {
  return (c->rhp->svci.flags & KIVP_RQ_POSVC_SECTION) != 0 && kiv_cli_text(c, KIV_TEXT_FOUND_URIPATH) != nullptr && kiv_cli_text(c, KIV_TEXT_FOUND_URIPATH)[0] != '\0'
             ? kToEngine
             : kGoOn;
}

int allowed_methods(const cli_t *c) {
  return kiv_configured_methods(c->vhosti) & kiv_dispatch_method_mask(c->svrtype);
}

// The method is allowed for the target (allowed: its methods), or let through for it (a hidden
// path, a file-gateway section).
bool method_passes(const cli_t *c, int allowed) {
  if ((allowed & c->method) != 0) return true;
  const int flags = c->rhp->svci.flags;
  if ((flags & KIVP_RQ_HIDDEN_PATH) != 0 && (c->method & (OV_METHOD_GET | OV_METHOD_PUT | OV_METHOD_DELETE)) != 0)
    return true;
  return (flags & KIVP_RQ_POSVC_SECTION) != 0;
}
bool method_passes(const cli_t *c) { return method_passes(c, allowed_methods(c)); }

// A method the target does not take: the ErrorDocument page for 405 is fetched with GET, else
// the refusal, with the Allow line unless the node leaves it out.
step_result method_refused(cli_t *c, int allowed) {
  if (c->vhosti >= -1 && errdoc_url_is(c, kiv_request_path(c), true)) {
    turn_into_get(c);
    return kGoOn;
  }
  kivc_http_error(c, (c->method & kKnownMethods) != 0 ? 405 : 501, "[ERR-00040] The method is not allowed. {method = %s}",
                  get_method_name(c->method));
  if (_shmc.node != nullptr && (_shmc.node->node_options & NODE_OPT_EXCLUDE_ALLOW_ON_ERROR) != 0)
    return step_stop(kiv_step_refuse_set(c));
  std::string allow = "Allow: ";
  allow += _get_allow_method_names(allowed);
  allow += "\r\n";
  send_http_hdr_error(c, allow.c_str());
  return step_stop(-1);
}

step_result step_method(cli_t *c) {
  const int allowed = allowed_methods(c);
  return method_passes(c, allowed) ? kGoOn : method_refused(c, allowed);
}

step_result step_errdoc_get(cli_t *c) {
  if (c->vhosti >= -1 && (c->method & (OV_METHOD_GET | OV_METHOD_POST)) == 0 &&
      errdoc_url_is(c, kiv_request_path(c), false))
    turn_into_get(c);
  return kGoOn;
}

step_result step_trace(cli_t *c) { return c->method == OV_METHOD_TRACE ? step_stop(_send_http_trace(c)) : kGoOn; }

step_result step_options(cli_t *c) {
  return c->method == OV_METHOD_OPTIONS && c->svrtype != SVRTYPE_ZSV ? step_stop(_send_http_options(c)) : kGoOn;
}

step_result step_server_types(cli_t *c) {
  const int allowed = c->vhosti >= 0 && _shmc.vhost != nullptr ? _shmc.vhost[c->vhosti].options
                      : _shmc.node != nullptr                  ? _shmc.node->options
                                                               : 0;
  if (c->svrtype > 0 && (c->svrtype & allowed) == 0) {
    kivc_http_error(c, 403, "[ERR-00081] Options that are not allowed. {svrtype=%s}", _get_svrtype_name(c->svrtype));
    return step_stop(kiv_step_refuse_set(c));
  }
  if (c->svrtype == SVRTYPE_TPSVC_A || c->svrtype == SVRTYPE_TPSVC_B)
    return step_stop(kiv_step_refuse(c, 403, "[ERR-00082] A TPSVC is requested from a browser."));
  return kGoOn;
}

// The Location of a configured redirect: the URL (cut at a '$'), the rest of the path after a
// prefix match unless RedirectNoSub, then the query.
std::string redirect_location(cli_t *c, const uri_info_t &u, const char *url) {
  const char *path = kiv_request_path(c);
  std::string rest;
  if (u.match == 1 && u.redirect_nosub == 0 && static_cast<int>(std::strlen(path)) >= u.urilen) rest = path + u.urilen;
  std::string line = "Location: ";
  const char *dollar = std::strchr(url, '$');
  line.append(url, dollar != nullptr ? static_cast<size_t>(dollar - url) : std::strlen(url));
  line += rest;
  const char *query = text_at(c->rhp, request_of(c->rhp)->uri[KIVP_URI_QUERY]);
  if (query[0] != '\0') {
    if (line.find('?') == std::string::npos) line += '?';
    line += query;
  }
  line += "\r\n";
  return line;
}

step_result step_redirect(cli_t *c) {
  const uri_info_t *u = uri_of(c);
  if (u == nullptr || u->redirect_ind < 0) return kGoOn;
  if (_shmc.redirect == nullptr || _shmc.sysinfo == nullptr || u->redirect_ind >= _shmc.sysinfo->redirect_count)
    return kGoOn;
  const redirect_info_t &r = _shmc.redirect[u->redirect_ind];
  c->http_status = r.status;
  if (r.status < 300 || r.status > 399) return step_stop(make_and_send_msg(c, nullptr, -2));
  const std::string line = redirect_location(c, *u, r.url);
  return step_stop(make_and_send_msg(c, line.c_str(), -2));
}

// A request for the static server meets the plug-ins; any other, its server's state.
step_result step_plugins_or_state(cli_t *c) {
  return c->svri == KIV_SVRI_STATIC ? area_step<&kiv_dispatch_steps_t::plugins>(c)
                                    : area_step<&kiv_dispatch_steps_t::server_state>(c);
}

step_result step_service_state(cli_t *c) {
  const svc_info_t *svc = service_of(c);
  if (svc == nullptr) return kGoOn;
  const bool ok = c->svrtype == SVRTYPE_ZSV ? svc->status != SVC_SUSPENDED : svc->status == SVC_USABLE;
  if (ok) return kGoOn;
  if (svc->status == SVC_SUSPENDED)
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00363] The service (%s) has been suspended. {serviceType=%d,  serviceHash=%d}",
          svc->name, c->svrtype, c->svci);
  kivc_http_error(c, 503, "[ERR-00049] The service is not available. {SVC name=%s}", svc->name);
  return step_stop(kiv_step_refuse_set(c));
}

// A cookie whose name begins with key (case-blind), white space skipped, ';'-separated.
bool has_cookie(const char *cookies, const char *key) {
  const size_t n = std::strlen(key);
  for (const char *p = cookies; p != nullptr && *p != '\0';) {
    while (*p == ' ' || *p == '\t') ++p;
    if (strncasecmp(p, key, n) == 0) return true;
    p = std::strchr(p, ';');
    if (p != nullptr) ++p;
  }
  return false;
}

step_result step_web_token(cli_t *c) {
  if (isPOService(c) == 0 || (c->method & (OV_METHOD_POST | OV_METHOD_PUT)) == 0) return kGoOn;
  const svr_info_t *s = server_cfg(c->svri);
  if (s == nullptr || s->webtoken_cookie_key[0] == '\0') return kGoOn;
  const char *cookies = kivp_str_at(c->rhp, request_of(c->rhp)->shdr[KIVP_SHDR_COOKIE]);
  if (cookies != nullptr && request_of(c->rhp)->shdr[KIVP_SHDR_COOKIE] > 0 &&
      has_cookie(cookies, s->webtoken_cookie_key))
    return kGoOn;
  return step_stop(kiv_step_refuse(c, 401, "[ERR-00001] Input header error. {authorization}"));
}

// A session too long to be spread over the engines during a scale-out is refused like an
// over-long header field.
int refuse_long_session(cli_t *c) {
  return kiv_step_refuse(c, 400, "[ERR-00052] The size of a request header field exceeds the server limit.");
}

// The engine a server's own session cookie (SessionIdCookieKey) names, else the engine its
// path-parameter key (SessionIdUrlKey) names, keeps the request on that engine.
step_result step_engine(cli_t *c) {
  const svr_info_t *s = server_cfg(c->svri);
  if (c->svrtype != SVRTYPE_ZSV || s == nullptr) return kGoOn;
  const http_hdr *rq = request_of(c->rhp);
  const char *cookies = rq->shdr[KIVP_SHDR_COOKIE] > 0 ? kivp_str_at(c->rhp, rq->shdr[KIVP_SHDR_COOKIE]) : nullptr;
  if (s->sessionid_cookie_key[0] != '\0' && cookies != nullptr) {
    c->zengineno = -1;
    int len = 0;
    const int at = kiv_find_cookie(cookies, s->sessionid_cookie_key, &len);
    if (at >= 0 && len > kJsessionTextMax) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00290] Cookie (key=%s) value is too long. length=%d, max=%d ",
            s->sessionid_cookie_key, len, kJsessionTextMax + 1);
    } else if (at >= 0 && parse_cookie_for_jsession(c, cookies + at, len) < 0) {
      return step_stop(refuse_long_session(c));
    }
  }
  const char *params = rq->uri[KIVP_URI_PATH_PARAMS] > 0 ? kivp_str_at(c->rhp, rq->uri[KIVP_URI_PATH_PARAMS]) : nullptr;
  const size_t keylen = strlen(s->sessionid_url_key);
  if (c->zengineno < 0 && keylen > 0 && params != nullptr && strncasecmp(params, s->sessionid_url_key, keylen) == 0 &&
      parse_cookie_for_jsession(c, params, static_cast<int>(strlen(params))) < 0)
    return step_stop(refuse_long_session(c));
  return kGoOn;
}

// Scheduling on a process, the request-level ping and the server queue (MaxQCount, MaxQUrl);
// with no such step, nobody could take the request.
step_result step_schedule(cli_t *c) {
  if (kiv_dispatch_steps.schedule == nullptr)
    return step_stop(kiv_step_refuse(c, 500, "[ERR-05251] Internal error while scheduling server processes."));
  return kiv_dispatch_steps.schedule(c);
}

struct step_row {
  const char *name;
  step_result (*run)(cli_t *c);
};
constexpr step_row kSteps[] = {
    {"errmsg",        step_errmsg},
    {"service",       step_service},
    {"rproxy",        area_step<&kiv_dispatch_steps_t::rproxy>},
    {"posvc",         step_posvc},
    {"method",        step_method},
    {"errdoc_get",    step_errdoc_get},
    {"push_key",      area_step<&kiv_dispatch_steps_t::push_key>},
    {"trace",         step_trace},
    {"options",       step_options},
    {"server_types",  step_server_types},
    {"redirect",      step_redirect},
    {"cache",         area_step<&kiv_dispatch_steps_t::cache>},
    {"session",       area_step<&kiv_dispatch_steps_t::session>},
    {"svg_auth",      area_step<&kiv_dispatch_steps_t::svg_auth>},
    {"availability",  area_step<&kiv_dispatch_steps_t::availability>},
    {"filters",       area_step<&kiv_dispatch_steps_t::filters>},
    {"worker_auth",   area_step<&kiv_dispatch_steps_t::worker_auth>},
    {"plugins_state", step_plugins_or_state},
    {"service_state", step_service_state},
    {"web_token",     step_web_token},
    {"static",        area_step<&kiv_dispatch_steps_t::static_file>},
    {"engine",        step_engine},
    {"host_routing",  area_step<&kiv_dispatch_steps_t::host_routing>},
    {"schedule",      step_schedule},
};

constexpr size_t step_index(const char *name) {
  for (size_t k = 0; k < std::size(kSteps); k++)
    if (std::string_view(kSteps[k].name) == name) return k;
  return std::size(kSteps);
}
constexpr size_t kEngineStep = step_index("engine");
static_assert(kEngineStep < std::size(kSteps));

// The steps from step k on, each named to the trace before it runs.
int run_traced(cli_t *c, size_t k) {
  for (; k < std::size(kSteps); k++) {
    if (kiv_dispatch_step_trace != nullptr) kiv_dispatch_step_trace(kSteps[k].name);
    const step_result r = kSteps[k].run(c);
    if (r.what == step_result::next::to_engine) {
      k = kEngineStep - 1;
      continue;
    }
    if (r.what == step_result::next::stop) return r.value;
  }
  return 1;
}

// The same steps in the same order without a trace: every request takes this road, and with
// each step's function known here the compiler calls it directly or folds it in, where the loop
// made an indirect call per step.
template <size_t K>
int run_steps(cli_t *c) {
  if constexpr (K == std::size(kSteps)) {
    return 1;
  } else {
    constexpr auto run = kSteps[K].run;
    const step_result r = run(c);
    if (r.what == step_result::next::to_engine) return run_steps<kEngineStep>(c);
    if (r.what == step_result::next::stop) return r.value;
    return run_steps<K + 1>(c);
  }
}

int dispatch_request(cli_t *c) {
  if (c->rhp == nullptr) return 1;
  c->status = ST_RUNNING;
  return kiv_dispatch_step_trace != nullptr ? run_traced(c, 0) : run_steps<0>(c);
}

// A piece nobody takes: its request can never be answered whole, so the connection closes at the
// last one.
void drop_piece(cli_t *c, bool last) {
  c->nodespri = -1;
  if (last) connectionCloseWithCaller(c, 1);
}

// A body piece of the client's request: an upload to the static server goes to the writer, which
// appends it (reading from the client waits until the piece is on disk); a piece of a request a
// process of this node is serving goes to that process. Anything else is dropped. Both steps take
// the piece when they accept it and leave it here when they refuse it.
int dispatch_body_cont(cli_t *c) {
  ov_owned<header_t> piece = ov_own(c->rhp);
  c->rhp = nullptr;
  if (piece == nullptr) return 1;
  const bool last = piece->msgtype == HTTP_BODY_CONT_LAST;
  if (c->svrtype == SVRTYPE_HTML && kiv_aworker_of(c).whtml.request != nullptr) {
    if (c->ev != nullptr) ovev_clear_read(c->ev);
    if (kiv_dispatch_steps.upload_piece == nullptr || kiv_dispatch_steps.upload_piece(c, piece.get()) < 0)
      connectionCloseWithCaller(c, 1);
    else
      (void)piece.release();  // the writer has it
    return 1;
  }
  if (kiv_dispatch_steps.process_piece == nullptr || !kiv_dispatch_steps.process_piece(c, piece.get(), last))
    drop_piece(c, last);
  else
    (void)piece.release();  // on its way to the process
  return 1;
}

kiv_dispatch_t table{dispatch_request, dispatch_body_cont};

}  // namespace

bool kiv_method_refused(cli_t *c) {
  return !method_passes(c) && !(c->vhosti >= -1 && errdoc_url_is(c, kiv_request_path(c), true));
}

int kiv_step_refuse(cli_t *c, int status, const char *text) {
  kivc_set_errmsg(c, text != nullptr ? _make_errmsg("%s", text) : nullptr);
  c->http_status = status;
  send_http_error(c);
  return -1;
}

int kiv_step_refuse_set(cli_t *c) {
  send_http_error(c);
  return -1;
}

// Header texts an internal redirection carried along are the client's again.
void take_over_redirect_texts(cli_t *c) { ov_take_redirect_blocks(c); }

void kiv_dispatch_install(const kiv_dispatch_t &t) {
  table.request = t.request != nullptr ? t.request : dispatch_request;
  table.body_cont = t.body_cont != nullptr ? t.body_cont : dispatch_body_cont;
}

int http_request_msg(cli_t *c) { return table.request(c); }
int http_request_cont_msg(cli_t *c) { return table.body_cont(c); }

int _is_uri_type_directory(const header_t *rhp) {
  const http_hdr *rq = reinterpret_cast<const http_hdr *>(rhp + 1);
  const char *path = kivp_str_at(rhp, rq->uri[KIVP_URI_PATH]);
  if (path == nullptr || path[0] == '\0') return 0;
  return path[std::strlen(path) - 1] == '/' ? 1 : 0;
}
