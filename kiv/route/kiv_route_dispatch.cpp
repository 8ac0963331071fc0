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

#include "cache/kiv_cache.h"
#include "core/kiv_core_access.h"
#include "dav/kiv_dav.h"
#include "hostroute/kiv_hostroute.h"
#include "htmls/kiv_htmls.h"
#include "htmls/kiv_htmls_auth.h"
#include "kiv.h"
#include "plugin/kiv_plugin.h"
#include "push/kiv_push.h"
#include "session/kiv_session.h"
#include "kiv_http1.h"
#include "ovconfig.h"
#include "skbuf.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovproc.h"
#include "ovreply.h"
#include "route/kiv_route.h"
#include "spr/kiv_spr.h"
#include "rproxy/kiv_rproxy.h"
#include "thread/kiv_thread.h"

void (*kiv_dispatch_step_trace)(const char *step) = nullptr;

namespace {

const char *text_at(header_t *hp, int off) {
  const char *s = kivp_str_at(hp, off);
  return s != nullptr ? s : "";
}

// What a dispatch step decides: the request goes on to the next step, jumps to the engine step,
// or the dispatch ends with value (the result of http_request_msg: non-zero when a receiver took
// the message over).
struct step_result {
  enum class next { go_on, to_engine, stop };
  next what;
  int value;
};
constexpr step_result kGoOn{step_result::next::go_on, 0};
constexpr step_result stop(int value) { return {step_result::next::stop, value}; }

// The longest session-cookie text (name included) taken for the engine id.
constexpr int kJsessionTextMax = 16381;

// Method bits the handler knows at all: the fourteen, CONNECT and PATCH. Others are 501.
constexpr int kKnownMethods = 0x18003fff;
// NODE option: error replies without the Allow line.
enum { NODE_OPT_EXCLUDE_ALLOW_ON_ERROR = 32 };
// Server types an error page or a browser may never reach.
enum { SVRTYPE_TPSVC_A = 0x200, SVRTYPE_TPSVC_B = 0x800 };
// SERVER states that take no request now.
enum { SVR_DOWN_WAIT = 6, SVR_REBOOT_WAIT = 24 };
// Service states.
enum { SVC_USABLE = 1, SVC_SUSPENDED = 3 };

int svr_count() { return _shmc.svr != nullptr && _shmc.node != nullptr ? _shmc.node->svr_count : 0; }
const svr_info_t *server_cfg(int svri) { return svri >= 0 && svri < svr_count() ? &_shmc.svr[svri] : nullptr; }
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

// The refusal of a step: the error reply for the status and text the step set.
int refuse(cli_t *c, int status, const char *text) {
  if (c->errmsg != nullptr) OVMEM_FREE(c->errmsg);
  c->errmsg = text != nullptr ? _make_errmsg("%s", text) : nullptr;
  c->http_status = status;
  send_http_error(c);
  return -1;
}
int refuse_set(cli_t *c) {
  send_http_error(c);
  return -1;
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

// The slot the packet's session id names, when it is one of the server's; else -1.
int session_slot(const cli_t *c, const svr_info_t &s) {
  const session_id_t &sid = request_of(c->rhp)->sid;
  return sid.node_kivno != -1 && sid.spri >= s.starti && sid.spri <= s.endi ? sid.spri : -1;
}

void trace_note(cli_t *c, header_t *rq, const char *what, const svr_info_t &s) {
  if (_shmc.node == nullptr || _shmc.node->trace_accesslog == 0) return;
  char note[128];
  snprintf(note, sizeof note, "%s %s %s", what, _get_svrtype_name(c->svrtype), s.name);
  _log_httpmsg_request(c->no, rq, note);
}

// The request waits in the server queue for slot `target` (-1 any); the packet goes with it.
// 1, or -1 after ERR-00086.
int queue_request(cli_t *c, int target) {
  header_t *rq = c->rhp;
  if (enqueue_svr_q_spri(c->svri, rq, c->no, c->svci, target) < 0) return refuse(c, 500, "[ERR-00086] Enqueue error.");
  c->rhp = nullptr;
  return 1;
}

// A full queue: the MaxQUrl redirect, or 503.
int queue_full(cli_t *c, const svr_info_t &s) {
  svr[c->svri].emaxcount++;
  if (_shms_svr != nullptr) _shms_svr[c->svri].emaxcount++;
  if (s.maxqurl[0] != '\0') {
    char text[512];
    snprintf(text, sizeof text, "MaxQ for svr (%s) reached: redirected to %s", s.name, s.maxqurl);
    if (header_t *hp = _make_http_errlog(c->vhosti, c->remote_sa.addrstr, c->rhp, "E", text)) {
      ovsend_log_to_mox(hp);  // frees the record itself when it cannot be sent
    }
    c->http_status = s.maxqurl_redirect_status > 0 ? s.maxqurl_redirect_status : 302;
    std::string line = "Location: ";
    line += s.maxqurl;
    line += "\r\n";
    make_and_send_msg(c, line.c_str(), -2);
    return -1;
  }
  kivc_http_error(c, 503, "[ERR-00088] The maxQ for the server (%s) was reached. {error sent}", s.name);
  return refuse_set(c);
}

// No process free (or one pinged): the request joins the server queue.
int wait_in_queue(cli_t *c, const svr_info_t &s, int picked) {
  if (s.maxqcount > 0 && svr[c->svri].qcount >= s.maxqcount) return queue_full(c, s);
  const int owner = session_slot(c, s);
  header_t *rq = c->rhp;
  const bool pinged = picked >= 0 && spr[picked].status == OVST_CHECK_PING;
  if (queue_request(c, owner >= 0 ? owner : picked) < 0) return -1;
  if (!pinged) {
    const http_hdr *h = request_of(rq);
    const int path_off = h->orig_uri[0] > 0 ? h->orig_uri[0] : h->uri[KIVP_URI_PATH];
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00357] Request is queued because all eligible server processes are in use. client ip=%s, request=%s %s, "
          "server=%s(%s) ",
          c->remote_sa.addrstr, get_method_name(c->method), text_at(rq, path_off), _get_svrtype_name(c->svrtype), s.name);
  }
  trace_note(c, rq, "QUEUED", s);
  asqcount_check(c->svri);
  return 1;
}

// The request goes to a process or waits for one.
int to_server_process(cli_t *c) {
  const svr_info_t *s = server_cfg(c->svri);
  if (s == nullptr || svr == nullptr) return refuse(c, 500, "[ERR-05251] Internal error while scheduling server processes.");
  const int picked = spr_schedule(c->no, c->svri);
  c->request_level_ping_count = c->request_level_ping_retry_count = 0;
  const bool rlping = c->svrtype == SVRTYPE_ZSV && s->request_level_ping > 0;
  if (picked >= 0 && !rlping) {
    header_t *rq = c->rhp;
    c->rhp = nullptr;
    trace_note(c, rq, "SENT-TO-SERVER", *s);
    if (make_spr_running(c->no, picked, c->svci, rq) >= 0) return 1;
    if (c->errmsg != nullptr) return 1;
    if (c->rhp == nullptr) c->rhp = rq;
    return refuse(c, 500, "[ERR-05251] Internal error while scheduling server processes.");
  }
  if (picked >= 0) {
    if (cli_stat_base != nullptr) cli_stat_base[c->no].spri = picked;
    if (request_level_ping_msg(picked, c->no, c->rhp->seqno) < 0) return -1;
    if ((c->flags & CLI_REQ_CONT) != 0 && c->ev != nullptr) ovev_clear_read(c->ev);
  }
  return wait_in_queue(c, *s, picked);
}

// ---- The steps ----

step_result step_errmsg(cli_t *c) {
  if (c->errmsg != nullptr) OVMEM_FREE(c->errmsg);
  c->errmsg = nullptr;
  return kGoOn;
}

step_result step_service(cli_t *c) {
  if ((c->rhp->svci.flags & KIVP_RQ_CHOOSE_SERVICE) == 0 && c->svci >= 0) return kGoOn;
  if (_get_http_svc(c, c->rhp) < 0) return stop(refuse_set(c));
  kiv_mark_uri_section(c);
  return kGoOn;
}

// A file-gateway request whose pre-processing service already named the file (found_uripath,
// kept by the reply relay) comes back for its post- or error-processing service: the checks ran
// on its first pass, so it goes straight to the engine step.
constexpr step_result kToEngine{step_result::next::to_engine, 0};
// A request a reverse-proxy route claimed goes to the proxy, except TRACE, which the handler
// answers itself.
step_result step_rproxy(cli_t *c) {
  if (c->reverse_proxy.type != RPROXY_CLIENT) return kGoOn;
  if (c->method == OV_METHOD_TRACE) {
    rproxy_forget_client(c);
    return kGoOn;
  }
  const int r = rproxy_process_client_request(c, c->rhp, 1);
  return stop(r == 0 ? 1 : r);
}

step_result step_posvc(cli_t *c) {
  return (c->rhp->svci.flags & KIVP_RQ_POSVC_SECTION) != 0 && c->found_uripath != nullptr && c->found_uripath[0] != '\0'
             ? kToEngine
             : kGoOn;
}

step_result step_method(cli_t *c) {
  const int allowed = kiv_configured_methods(c->vhosti) & kiv_dispatch_method_mask(c->svrtype);
  if ((allowed & c->method) != 0) return kGoOn;
  const int flags = c->rhp->svci.flags;
  if ((flags & KIVP_RQ_HIDDEN_PATH) != 0 && (c->method & (OV_METHOD_GET | OV_METHOD_PUT | OV_METHOD_DELETE)) != 0)
    return kGoOn;
  if ((flags & KIVP_RQ_POSVC_SECTION) != 0) return kGoOn;
  if (c->vhosti >= -1 && errdoc_url_is(c, kiv_request_path(c), true)) {
    turn_into_get(c);
    return kGoOn;
  }
  kivc_http_error(c, (c->method & kKnownMethods) != 0 ? 405 : 501, "[ERR-00040] The method is not allowed. {method = %s}",
                  get_method_name(c->method));
  if (_shmc.node != nullptr && (_shmc.node->node_options & NODE_OPT_EXCLUDE_ALLOW_ON_ERROR) != 0)
    return stop(refuse_set(c));
  std::string allow = "Allow: ";
  allow += _get_allow_method_names(allowed);
  allow += "\r\n";
  send_http_hdr_error(c, allow.c_str());
  return stop(-1);
}

step_result step_errdoc_get(cli_t *c) {
  if (c->vhosti >= -1 && (c->method & (OV_METHOD_GET | OV_METHOD_POST)) == 0 &&
      errdoc_url_is(c, kiv_request_path(c), false))
    turn_into_get(c);
  return kGoOn;
}

// A request naming a push server's key in its query becomes that server's push client.
step_result step_push_key(cli_t *c) {
  const int r = vqms_push_key_match(c);
  return r == 0 ? kGoOn : stop(r);
}

step_result step_trace(cli_t *c) { return c->method == OV_METHOD_TRACE ? stop(_send_http_trace(c)) : kGoOn; }

step_result step_options(cli_t *c) {
  return c->method == OV_METHOD_OPTIONS && c->svrtype != SVRTYPE_ZSV ? stop(_send_http_options(c)) : kGoOn;
}

step_result step_server_types(cli_t *c) {
  const int allowed = c->vhosti >= 0 && _shmc.vhost != nullptr ? _shmc.vhost[c->vhosti].options
                      : _shmc.node != nullptr                  ? _shmc.node->options
                                                               : 0;
  if (c->svrtype > 0 && (c->svrtype & allowed) == 0) {
    kivc_http_error(c, 403, "[ERR-00081] Options that are not allowed. {svrtype=%s}", _get_svrtype_name(c->svrtype));
    return stop(refuse_set(c));
  }
  if (c->svrtype == SVRTYPE_TPSVC_A || c->svrtype == SVRTYPE_TPSVC_B)
    return stop(refuse(c, 403, "[ERR-00082] A TPSVC is requested from a browser."));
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
  if (r.status < 300 || r.status > 399) return stop(make_and_send_msg(c, nullptr, -2));
  const std::string line = redirect_location(c, *u, r.url);
  return stop(make_and_send_msg(c, line.c_str(), -2));
}

step_result step_cache(cli_t *c) { return cache_dispatch_step(c) == 0 ? kGoOn : stop(1); }

step_result step_session(cli_t *c) {
  c->zengineid_nkivno = -1;
  if ((c->svrtype & 0x1500) != 0) {
    const int r = session_process(c, c->rhp);
    if (r < 0) return stop(refuse(c, 500, "[ERR-00083] Session processing error."));
    // 0: the owning handler is asked which process holds the session; its answer resumes the
    // dispatch, and the request stays the client's until then.
    return r == 0 ? stop(0) : kGoOn;
  }
  // Other servers keep no sessions: the id would only steer the choice of a process.
  if (c->selem != nullptr) request_of(c->rhp)->sid.node_kivno = -1;
  return kGoOn;
}

step_result step_svg_auth(cli_t *c) {
  const svr_info_t *s = server_cfg(c->svri);
  if (s == nullptr) return kGoOn;
  const int authi = _svg_authent_needed(c->rhp, s->svgno, c->svrtype);
  return authi >= 0 ? stop(send_authent_msg(c, authi)) : kGoOn;
}

step_result step_availability(cli_t *c) {
  if (c->svri == KIV_SVRI_STATIC || isPOService(c) != 0) return kGoOn;
  const svr_info_t *s = server_cfg(c->svri);
  if (s == nullptr || svr == nullptr) {
    kivc_http_error(c, 503, "[ERR-00085] A svrtype is not available. {Svrtype=%s}", _get_svrtype_name(c->svrtype));
    return stop(refuse_set(c));
  }
  const int st = svr[c->svri].status;
  if (st != ST_NOT_READY && st != ST_REGISTERED) return kGoOn;
  if (s->minproc > 0 || c->svrtype == SVRTYPE_ZSV) {
    kivc_http_error(c, 503, "[ERR-00049] The service is not available. {SVC name=%s}", s->name);
    return stop(refuse_set(c));
  }
  // No process runs: the request waits in the queue while one is started.
  if (queue_request(c, -1) < 0) return stop(-1);
  auto_server_start(c->svri);
  return stop(1);
}

bool filters_apply(int svrtype) { return svrtype == SVRTYPE_ZSV || filter_all_servers != 0; }

// The ISAPI filters of the request head: 1 go on, 0 a filter answered, -1 error reply sent.
int run_isapi_events(cli_t *c) {
  static constexpr int kEvents[] = {SF_NOTIFY_PREPROC_HEADERS, SF_NOTIFY_AUTHENTICATION};
  for (int event : kEvents) {
    if ((filter_nevent & event) == 0) continue;
    const int r = isapi_filt_handler(c, c->rhp, event);
    if (r < 0) return refuse_set(c);
    if (r == 0) return 0;
  }
  return 1;
}

// The filter steps shared by dispatch and the reverse proxy: kGoOn, or the result to return.
step_result run_filters(cli_t *c) {
  if (c->rhp->msgtype == HTTP_REQUEST_FD) return stop(refuse(c, 500, nullptr));
  if ((c->rhp->svci.flags & KIVP_RQ_AUTH_DONE) == 0) {
    if (request_of(c->rhp)->redirect_status != 0) {
      take_over_redirect_texts(c);
    } else {
      c->connection = c->http_flags & OVCONN_MASK;
      if (dflt_flt_svci == -1) {
        const int r = run_isapi_events(c);
        if (r <= 0) return stop(r < 0 ? -1 : 1);
      } else {
        // The request may now be the filter service's (the client's routing follows it).
        zsv_filter_check(c, c->rhp);
      }
    }
  }
  if (zsv_authent_check(c, c->rhp) == 0) return stop(1);
  return kGoOn;
}

step_result step_filters(cli_t *c) { return filters_apply(c->svrtype) ? run_filters(c) : kGoOn; }

// The request comes back through http_request_msg once a worker has checked the credentials.
step_result step_worker_auth(cli_t *c) {
  if ((c->rhp->svci.flags & KIVP_RQ_AUTH_ON_WORKER) == 0) return kGoOn;
  return stop(http_auth_request_to_worker(c, c->rhp));
}

step_result step_plugins_or_state(cli_t *c) {
  if (c->svri == KIV_SVRI_STATIC) {
    const int m = plugin_match_pathprefix(c, c->rhp);
    if (m == -1) {
      kivc_http_error(c, 400, "%s", "[ERR-06001] Plugin WebSocket Error. (No WebSocketUpgrade/UserKey)");
      return stop(refuse_set(c));
    }
    // A request under no URI or EXT section goes to the plug-in even outside its prefixes.
    if (plugin_nevent > 0 && (m == 1 || (m == 0 && c->urii < 0 && c->exti < 0))) {
      const int r = plugin_handler(c, c->rhp, PG_NOTIFY_RECEIVE_REQUEST);
      if (r < 0) return stop(refuse_set(c));
      if (r > 0) return stop(1);
    }
    return kGoOn;
  }
  const svr_info_t *s = server_cfg(c->svri);
  if (s == nullptr || svr == nullptr) return kGoOn;
  const int st = svr[c->svri].status;
  if (st == ST_BLOCKED && (s->options & SVR_OPT_503_ON_SUSPEND) != 0) {
    kivc_http_error(c, 503, "[ERR-00087] The server is not available.(on suspension) {Server=%s}", s->name);
    return stop(refuse_set(c));
  }
  if (st == ST_BLOCKED || st == SVR_DOWN_WAIT || st == SVR_REBOOT_WAIT) return stop(queue_request(c, session_slot(c, *s)));
  return kGoOn;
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
  return stop(refuse_set(c));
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
  return stop(refuse(c, 401, "[ERR-00001] Input header error. {authorization}"));
}

step_result step_static(cli_t *c) {
  if (c->svrtype != SVRTYPE_HTML) return kGoOn;
  const bool conditional = (request_of(c->rhp)->flags & 0xff) != 0;
  const int r = htmls_request_to_worker(c, c->rhp);
  if (conditional && _shms.kiv != nullptr) _shms.kiv[my_kivi].conditional_get_requests_served_by_kiv++;
  // A method the static server does not answer comes back without a reply and with the packet
  // still the client's: refuse it here, or the request would hang and its packet leak.
  if (r < 0 && c->rhp != nullptr) {
    kivc_http_error(c, 405, "[ERR-00040] The method is not allowed. {method = %s}", get_method_name(c->method));
    return stop(refuse_set(c));
  }
  return stop(r);
}

// A session too long to be spread over the engines during a scale-out is refused like an
// over-long header field.
int refuse_long_session(cli_t *c) {
  return refuse(c, 400, "[ERR-00052] The size of a request header field exceeds the server limit.");
}

// The engine a server's own session cookie (SessionIdCookieKey) names, else the engine its
// path-parameter key (SessionIdUrlKey) names, keeps the request on that engine.
step_result step_engine(cli_t *c) {
  const svr_info_t *s = server_cfg(c->svri);
  if (c->svrtype != SVRTYPE_ZSV || s == nullptr) return kGoOn;
  const http_hdr *rq = request_of(c->rhp);
  const char *cookies = rq->shdr[KIVP_SHDR_COOKIE] > 0 ? kivp_str_at(c->rhp, rq->shdr[KIVP_SHDR_COOKIE]) : nullptr;
  if (s->sessionid_cookie_key[0] != '\0' && cookies != nullptr) {
    c->zengineno = c->zengineid_nkivno = -1;
    int len = 0;
    const int at = kiv_find_cookie(cookies, s->sessionid_cookie_key, &len);
    if (at >= 0 && len > kJsessionTextMax) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00290] Cookie (key=%s) value is too long. length=%d, max=%d ",
            s->sessionid_cookie_key, len, kJsessionTextMax + 1);
    } else if (at >= 0 && parse_cookie_for_jsession(c, cookies + at, len) < 0) {
      return stop(refuse_long_session(c));
    }
  }
  const char *params = rq->uri[KIVP_URI_PATH_PARAMS] > 0 ? kivp_str_at(c->rhp, rq->uri[KIVP_URI_PATH_PARAMS]) : nullptr;
  const size_t keylen = strlen(s->sessionid_url_key);
  if (c->zengineno < 0 && keylen > 0 && params != nullptr && strncasecmp(params, s->sessionid_url_key, keylen) == 0 &&
      parse_cookie_for_jsession(c, params, static_cast<int>(strlen(params))) < 0)
    return stop(refuse_long_session(c));
  return kGoOn;
}

// Under host routing an engine request is bound to an engine that serves its host, or refused.
step_result step_host_routing(cli_t *c) {
  if (c->svrtype != SVRTYPE_ZSV || !host_routing_active()) return kGoOn;
  return ready_for_host_routing_schedule(c, c->rhp) < 0 ? stop(-1) : kGoOn;
}

// Scheduling on a process, the request-level ping and the server queue (MaxQCount, MaxQUrl).
step_result step_schedule(cli_t *c) { return stop(to_server_process(c)); }

struct step_row {
  const char *name;
  step_result (*run)(cli_t *c);
};
constexpr step_row kSteps[] = {
    {"errmsg",        step_errmsg},
    {"service",       step_service},
    {"rproxy",        step_rproxy},
    {"posvc",         step_posvc},
    {"method",        step_method},
    {"errdoc_get",    step_errdoc_get},
    {"push_key",      step_push_key},
    {"trace",         step_trace},
    {"options",       step_options},
    {"server_types",  step_server_types},
    {"redirect",      step_redirect},
    {"cache",         step_cache},
    {"session",       step_session},
    {"svg_auth",      step_svg_auth},
    {"availability",  step_availability},
    {"filters",       step_filters},
    {"worker_auth",   step_worker_auth},
    {"plugins_state", step_plugins_or_state},
    {"service_state", step_service_state},
    {"web_token",     step_web_token},
    {"static",        step_static},
    {"engine",        step_engine},
    {"host_routing",  step_host_routing},
    {"schedule",      step_schedule},
};

constexpr size_t step_index(const char *name) {
  for (size_t k = 0; k < std::size(kSteps); k++)
    if (std::string_view(kSteps[k].name) == name) return k;
  return std::size(kSteps);
}
constexpr size_t kEngineStep = step_index("engine");
static_assert(kEngineStep < std::size(kSteps));

int dispatch_request(cli_t *c) {
  if (c->rhp == nullptr) return 1;
  c->status = ST_RUNNING;
  for (size_t k = 0; k < std::size(kSteps); k++) {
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

// A piece nobody takes: its request can never be answered whole, so the connection closes at the
// last one.
void drop_piece(cli_t *c, header_t *piece, bool last) {
  OVMEM_FREE(piece);
  c->nodespri = -1;
  if (last) connectionCloseWithCaller(c, 1);
}

// An engine speaking the version-2 framing takes each piece behind its own 12-byte piece header;
// a piece is never above 1 MiB, so one header covers it. Null when the copy cannot be made.
header_t *as_ozp2_piece(header_t *piece, bool last) {
  const int len = piece->svci.len;
  const size_t size = static_cast<size_t>(OVMSG_HDR_SIZE + OZP2_PIECE_HDR + len);
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(size, "client request", OVMEM_HEADER));
  if (hp == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(size), OVLOG_POS);
    return nullptr;
  }
  std::memcpy(hp, piece, OVMSG_HDR_SIZE);
  auto *at = reinterpret_cast<unsigned char *>(hp + 1);
  ozp2_piece_header(at, static_cast<uint32_t>(len), last);
  std::memcpy(at + OZP2_PIECE_HDR, piece + 1, static_cast<size_t>(len));
  hp->magic = OZP2_MAGIC;
  hp->svci.len = hp->asize = OZP2_PIECE_HDR + len;
  return hp;
}

// While the engine's link still holds unwritten messages, reading from the client stops; the
// link's writer resumes it once it caught up.
void brake_client(cli_t *c, int s) {
  const spr_t &p = spr[s];
  if (p.wq.count == 0 || p.svrtype != SVRTYPE_ZSV || _shmc.node == nullptr ||
      _shmc.node->flow_control_client_to_zolt == 0 || c->fd < 0)
    return;
  if (c->ev != nullptr) ovev_clear_read(c->ev);
  c->flags |= CLI_FLOW_BLOCKED;
  ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00481] FlowControl to ZSV server. Trying to block reading from client. clii=%d, spri=%d(%s) ",
        c->no, s, p.svri >= 0 && server_cfg(p.svri) != nullptr ? server_cfg(p.svri)->name : "unknown");
  if (_shmc.node->request_body_timeout > 0) c->req_body_stime = 0;
}

// A body piece of the client's request: an upload to the static server goes to the writer, which
// appends it (reading from the client waits until the piece is on disk); a piece of a request a
// process of this node is serving goes to that process. Anything else is dropped.
int dispatch_body_cont(cli_t *c) {
  header_t *piece = c->rhp;
  c->rhp = nullptr;
  if (piece == nullptr) return 1;
  const bool last = piece->msgtype == HTTP_BODY_CONT_LAST;
  if (c->svrtype == SVRTYPE_HTML && c->aworker.whtml.request != nullptr) {
    if (c->ev != nullptr) ovev_clear_read(c->ev);
    if (htmls_dav_cud_request_to_worker(c, piece) < 0) {
      OVMEM_FREE(piece);
      connectionCloseWithCaller(c, 1);
    }
    return 1;
  }
  if (c->nodespri < 0) {
    drop_piece(c, piece, last);
    return 1;
  }
  const int s = (c->nodespri & 0xffff) - max_cindex;
  if ((c->nodespri >> 16) != my_nodeno || s < 0 || s >= spr_size) {
    ovlog(OVLOGGER_KIV, OVLOG_FATAL,
          "[KIV-00111] Internal error. Invalid message routing. msgtype=%d, len=%d, rlength=%d, rembyte=%d: "
          "(ind:clid:seqno:status): cli(%d:0x%x:%d:%d)",
          piece->msgtype, piece->svci.len, c->rlength, c->rembyte, c->no, c->clid, c->seqno, c->status);
    drop_piece(c, piece, last);
    return 1;
  }
  const spr_t &p = spr[s];
  // The process moved on (its reply ended the request, or it was closed): the rest of this body
  // belongs to nobody, and a reused slot must never see it.
  if (p.status != OVST_RUNNING || p.fclid != c->clid || p.seqno != c->seqno) {
    drop_piece(c, piece, last);
    return 1;
  }
  if (p.version == SPR_V_OZP2) {
    header_t *framed = as_ozp2_piece(piece, last);
    OVMEM_FREE(piece);
    if (framed == nullptr) {
      c->nodespri = -1;
      connectionCloseWithCaller(c, 1);
      return 1;
    }
    piece = framed;
  }
  piece->clid = c->clid;
  piece->seqno = c->seqno;
  ready_for_send_to_svr(s, piece, c->no);
  brake_client(c, s);
  return 1;
}

kiv_dispatch_t table{dispatch_request, dispatch_body_cont};

}  // namespace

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

int checkAndRunFilter(cli_t *c, header_t *) {
  if (c->svrtype != SVRTYPE_RPROXY && c->svrtype != SVRTYPE_ZSV && filter_all_servers == 0) return 0;
  const step_result r = run_filters(c);
  return r.what == step_result::next::stop ? r.value : 0;
}
