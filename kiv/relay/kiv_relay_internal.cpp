// What server processes ask of the handler beyond relaying a reply: an SSI include runs as a
// sub-request on a socketless client whose reply goes back to the SSI process; an internal
// redirect replaces the client's request and dispatches it again; a reroute turns the client
// into an API-gateway client of the reverse proxy.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include "apigw/kiv_apigw.h"
#include "core/kiv_core_access.h"
#include "htmls/kiv_htmls_auth.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovproc.h"
#include "ovreply.h"
#include "ovstr.h"
#include "ovsvrtype.h"
#include "route/kiv_route.h"
#include "relay/kiv_relay.h"
#include "spr/kiv_spr.h"
#include "rproxy/kiv_rproxy.h"

namespace {

constexpr int kSubRequestMagic = 9999;
constexpr int kSsiCallType = 3;

bool gone(int status) { return status == ST_CLIENT_END || status == ST_CLIENT_ABEND; }

// A header-only 2351 for the include request hp: the include was refused.
void refuse_include(int s, const header_t &hp) {
  header_t *no = _ovheader_msg_make(ovmsg_reply_err(INTERNAL_REQUEST), 0);
  if (no != nullptr) {
    no->clid = hp.clid;
    no->seqno = hp.seqno;
    ready_for_send_to_svr(s, no, -1);
  }
}

// The type a sub-request's reply has towards the SSI process.
int include_reply_type(int msgtype) {
  switch (msgtype) {
    case HTTP_REPLY:
    case OVREPLY_CLOSE: return ovmsg_reply_ok(INTERNAL_REQUEST);
    case HTTP_REPLY_LAST: return HTTP_REPLY_LAST + 50;
    case HTTP_REPLY_PART: return HTTP_REPLY_PART + 50;
    default: return msgtype;
  }
}
static_assert(HTTP_REPLY_LAST + 50 == 5352 && HTTP_REPLY_PART + 50 == 5351);

bool ends_sub_request(int msgtype) {
  return msgtype == HTTP_REPLY || msgtype == OVREPLY_CLOSE || msgtype == HTTP_REPLY_LAST;
}

// The SSI process s no longer waits for its internal request; its client c is closed.
void end_sub_request(int s, cli_t *c) {
  c->nodespri = -1;
  c->status = ST_READY;
  kiv_rare_set(c, &cli_rare_s::internal_requester_spri, -1);
  spr[s].internal_req_cli = -1;
  spr[s].internal_req_cgi_only = false;
  connectionCloseWithCaller(c, 0);
}

// An exec cgi runs a program only through its CGI server: a target the door resolved to any
// other server (a static file, a script of another kind, an executable outside every CGI area,
// "/up/tool.sh/x.cgi") would otherwise run as something else or be copied into the page. True
// when the request was refused here (logged; the SSI process has its 2351).
bool exec_cgi_refused(int s, cli_t *c, const header_t &request) {
  if (c->svrtype == SVRTYPE_CGI) return false;
  const char *path = kivp_str_at(c->rhp, request_of(c->rhp)->uri[KIVP_URI_PATH]);
  ovlog(OVLOGGER_KIV, OVLOG_WARN,
        "[KIV-00978] An SSI exec cgi names a resource that no CGI program serves. Refusing the request. uri=%s, "
        "svrtype=%s ",
        path != nullptr ? path : "", _get_svrtype_name(c->svrtype));
  refuse_include(s, request);
  end_sub_request(s, c);
  return true;
}

// The door, then the dispatch, for the target of SSI process s's exec cgi (its request, or the
// local redirect its program answered): as kiv_redispatch, but only a CGI program may serve it.
int redispatch_exec_cgi(int s, cli_t *c, kiv_entry entry, const header_t &request) {
  if (kiv_resolve_target(c, entry) < 0) {
    // Refused as the client's own request would be; the error reply becomes the 2351.
    send_http_error(c);
    return -1;
  }
  return exec_cgi_refused(s, c, request) ? -1 : http_request_msg(c);
}

// The SSI process whose exec cgi client c serves; -1 when c serves none.
int exec_cgi_requester(const cli_t *c) {
  const int s = kiv_rare_of(c).internal_requester_spri;
  return (c->clitype & CLITYPE_INTERNAL) != 0 && s >= 0 && s < spr_size && spr[s].internal_req_cgi_only ? s : -1;
}

// The flags a server kept through a redirect, and "choose the service".
int kept_flags(int msgtype, int old) {
  if (msgtype == ovmsg_reply_ok(AUTHENT_CHECK) && (old & KIVP_RQ_AUTH_DONE) != 0)
    return KIVP_RQ_CHOOSE_SERVICE | KIVP_RQ_AUTH_DONE;
  if (msgtype == ovmsg_reply_ok(FILTER_CHECK) && (old & KIVP_RQ_KEEP_THROUGH_FILTER) != 0)
    return KIVP_RQ_CHOOSE_SERVICE | KIVP_RQ_KEEP_THROUGH_FILTER;
  if ((old & KIVP_RQ_KEEP_THROUGH_REDIRECT) != 0) return KIVP_RQ_CHOOSE_SERVICE | KIVP_RQ_KEEP_THROUGH_REDIRECT;
  return KIVP_RQ_CHOOSE_SERVICE;
}

// New request flags of a redirect. Credentials made from the client's certificate stay what they
// are through any redirect, and Digest credentials keep the nonce count a check took of them.
int redirect_flags(int msgtype, int old) {
  return (old & (KIVP_RQ_USER_FROM_CERT | KIVP_RQ_DIGEST_COUNTED)) | kept_flags(msgtype, old);
}

// A client converted to a reverse-proxy client goes to the proxy as a new request.
void to_reverse_proxy(cli_t *c) {
  rproxy_process_client_request(c, c->rhp, 1);
  // The proxy holds the request now, or its error reply took it.
  c->rhp = nullptr;
}

// The client becomes a reverse-proxy client of the API server group the reply names, made on
// its first mention; the list of servers follows the latest reply. 0, or -1 when memory ran out.
int join_server_group(header_t *hp, cli_t *c, const std::string &group, const std::string &servers) {
  auto list = ov_own(OVMEM_STRDUP(servers.c_str(), "api_servers for apigw", OVMEM_PROXY));
  if (!list) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(servers.size() + 1), OVLOG_POS);
    return -1;
  }
  // The group that either call returns has the list (or freed it, when it had the same one).
  apigw_svg_elem_s *g = apigw_svg_get(group.c_str(), list.get());
  if (g == nullptr) g = apigw_svg_add(group.c_str(), list.get());
  if (g == nullptr) return -1;
  list.release();
  if (kiv_rproxy_type(c) != RPROXY_NONE) rproxy_forget_client(c);
  cli_rproxy_s *r = kiv_rproxy_take(c);
  if (r == nullptr) return -1;
  r->type = RPROXY_CLIENT;
  r->rpg_shminfo = g->rpginfo;
  r->auth_type = hp->etc;
  r->deployed = hp->svci.cd;
  return 0;
}

void drain_and_close(int s, header_t *hp) {
  spr_t &p = spr[s];
  char buf[4096];
  for (int i = 0; i < 1024; i++)
    if (read(p.fd, buf, sizeof buf) <= 0) break;
  ovlog(OVLOGGER_KIV, OVLOG_WARN,
        "[KIV-00499] Unsolicited response from server. Drop the response message. Close the connection. svri=%d, spri=%d, cind=%d ",
        p.svri, s, p.cindex);
  free_cache_hp(hp);
  spr_close(s);
}

}  // namespace

int http_internal_request(int s, header_t *hp) {
  spr_t &p = spr[s];
  ov_msg own(hp);
  if (gone(p.status) || gone(p.client_status)) {
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG,
          "[KIV-00360] Received an internal request from VOLD, but the client has already closed. Ignoring the request. spri=%d, clii=%d ",
          s, p.cindex);
    return 1;
  }
  if (p.cindex < 0 || p.cindex >= max_clii) {
    ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00298] VOLD process has an invalid client index. clii=%d ", p.cindex);
    refuse_include(s, *hp);
    return 1;
  }
  if (p.internal_req_cli >= 0) {
    ovlog(OVLOGGER_KIV, OVLOG_FATAL,
          "[KIV-00297] Trying to send an internal HTTP request, but VOLD process has an outstanding request. internal_clii=%d ",
          p.internal_req_cli);
    refuse_include(s, *hp);
    return 1;
  }
  const int i = cli_add_for_cli(kSsiCallType, -1, INTERNAL_REQUEST, ST_READY, nullptr);
  if (i < 0) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00296] No free client structures. Cannot process internal VOLD HTTP request. ");
    refuse_include(s, *hp);
    return 1;
  }
  const cli_t &real = cli[p.cindex];
  cli_t *c = &cli[i];
  c->clid = kiv_make_clid(my_nodeno, my_kivi, i);
  const ov_sockaddr_t peer = kiv_cli_remote(&real);
  kiv_cli_set_remote(c, peer);
  kiv_cli_set_local(c, *real.local_sa);
  c->vhosti = real.vhosti;
  if (cli_stat_t *st = stat_of(c)) {
    st->remote_sa = peer;
    st->local_sa = *real.local_sa;
    _cpystrn(st->usrname, "internal-c", sizeof st->usrname);
  }
  // Without the record the reply would find no requester: the include is refused at once.
  if (!kiv_rare_set(c, &cli_rare_s::internal_requester_spri, s)) {
    connectionCloseWithCaller(c, 1);
    refuse_include(s, *hp);
    return 1;
  }
  p.internal_req_cli = i;
  // The mark is the SSI process's word to this handler alone: it goes no further.
  p.internal_req_cgi_only = (hp->svci.flags & KIVP_RQ_SSI_EXEC_CGI) != 0;
  hp->svci.flags = (hp->svci.flags & ~KIVP_RQ_SSI_EXEC_CGI) | KIVP_RQ_CHOOSE_SERVICE;
  const header_t request = *hp;
  c->rhp = own.release();
  // The include's target is judged like the client's own request for it, with its credentials.
  const int r = p.internal_req_cgi_only ? redispatch_exec_cgi(s, c, kiv_entry::include, request)
                                        : kiv_redispatch(c, kiv_entry::include);
  if (r < 0)
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00361] Failed to send the internal request. s=%d, spri=%d, clii=%d ", r, s, i);
  c->rhp = nullptr;
  return 1;
}

void http_internal_response(cli_t *c, header_t *hp) {
  const int s = kiv_rare_of(c).internal_requester_spri;
  ov_msg own(hp);
  if (s < 0 || s >= spr_size) {
    const int msgtype = hp->msgtype;
    own.reset();
    // A request the handler made for itself (the websocket error service) has no reader: each
    // piece counts as delivered, so the proxy's exchange goes on and, at its end, closes the
    // client. A reply that ends the request otherwise closes it here.
    if (kiv_rproxy_type(c) == RPROXY_CLIENT && kiv_rproxy_of(c).ctx != nullptr) {
      rproxy_check_end_response(c);
      return;
    }
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG,
          "[KIV-00295] Trying to send an internal response, but the requester server no longer exists. clii=%d, msgtype=%d ",
          c->no, msgtype);
    if (ends_sub_request(msgtype)) connectionCloseWithCaller(c, 0);
    return;
  }
  c->lotime = _current_time;
  if (cli_stat_t *st = stat_of(c)) st->lotime = _current_time;
  const int msgtype = hp->msgtype;
  if (ends_sub_request(msgtype)) end_sub_request(s, c);
  hp->magic = kSubRequestMagic;
  hp->msgtype = include_reply_type(msgtype);
  ready_for_send_to_svr(s, own.release(), -1);
}

void http_internal_own_reply(cli_t *c, header_t *hp) {
  const int s = exec_cgi_requester(c);
  if (s < 0) {
    http_internal_response(c, hp);
    return;
  }
  // No program ran for an exec cgi that the handler answers itself (a refusal, a configured
  // redirect, a method the area does not take): the directive fails in the page, and the
  // answer's text never reaches it. Its pieces are dropped; its end is the SSI process's 2351.
  ov_msg own(hp);
  const int msgtype = hp->msgtype;
  ovlog(OVLOGGER_KIV, OVLOG_DEBUG,
        "[KIV-00979] The handler answered an SSI exec cgi itself. Refusing the request. clii=%d, status=%d ", c->no,
        c->http_status);
  if (!ends_sub_request(msgtype)) return;
  refuse_include(s, *hp);
  end_sub_request(s, c);
}

void http_internal_client_closed(cli_t *c) {
  const int s = kiv_rare_of(c).internal_requester_spri;
  if ((c->clitype & CLITYPE_INTERNAL) == 0 || s < 0 || s >= spr_size) return;
  spr[s].internal_req_cli = -1;
  spr[s].internal_req_cgi_only = false;
  kiv_rare_set(c, &cli_rare_s::internal_requester_spri, -1);
}

int http_redirect_msg(int s, header_t *hp) {
  ov_msg own(hp);
  const spr_t &p = spr[s];
  const int cindex = p.cindex;
  const bool requester_gone = gone(p.client_status);
  const int msgtype = hp->msgtype;
  http_reply_msg(s, hp, 2);  // ends the reply; the new request stays here
  if (requester_gone || cindex < 0 || cindex >= max_clii) return 1;
  cli_t *c = &cli[cindex];
  kivc_set_request(c, own.release());
  c->http_status = 200;
  c->method = request_of(hp)->method;
  // The target is judged anew below; what the server's check passed is remembered first.
  htmls_auth_passed_by_server(c, hp);
  hp->svci.flags = redirect_flags(msgtype, hp->svci.flags);
  hp->msgtype = (c->flags & (CLI_REQ_CONT | CLI_CHUNKED)) != 0 ? HTTP_REQUEST_STREAM : HTTP_REQUEST;
  // The Location is a new target of the client's request: "//private/x" or "/%70rivate/x" is
  // "/private/x" and meets its rules, with the client's credentials.
  // An exec cgi's program that hands its request on is followed only to another CGI program.
  const int exec_by = exec_cgi_requester(c);
  const header_t request = *hp;
  const int r = exec_by >= 0 ? redispatch_exec_cgi(exec_by, c, kiv_entry::redirect, request)
                             : kiv_redispatch(c, kiv_entry::redirect);
  if (r != 0) c->rhp = nullptr;
  return 1;
}

int kiv_reroute_rqline(char *out, int size, const char *method, const char *uri, const char *query, int protono) {
  const bool joined = query != nullptr && query[0] != '\0';
  const char *sep = !joined ? "" : std::strchr(uri, '?') != nullptr ? "&" : "?";
  const int n = snprintf(out, static_cast<size_t>(size), "%s %s%s%s HTTP/%1d.%1d", method, uri, sep, joined ? query : "",
                         protono >> 16, protono & 0xffff);
  return n < 0 || n >= size ? -1 : n;
}

int make_apigw_rpinfo(header_t *hp, cli_t *c) {
  // API name '@' group ',' servers '@' new URI '@' authorisation text.
  const std::string_view body(reinterpret_cast<const char *>(hp + 1), static_cast<size_t>(hp->svci.len));
  const size_t a = body.find('@');
  const size_t b = a == std::string_view::npos ? a : body.find(',', a + 1);
  const size_t d = b == std::string_view::npos ? b : body.find('@', b + 1);
  const size_t e = d == std::string_view::npos ? d : body.find('@', d + 1);
  bool ok = e != std::string_view::npos && c->rhp != nullptr;
  if (ok) {
    const std::string api(body.substr(0, a));
    const std::string group(body.substr(a + 1, b - a - 1));
    const std::string uri(body.substr(d + 1, e - d - 1));
    const std::string auth(body.substr(e + 1));
    // The group's name is its key and its route's name: a longer one would be cut into another
    // group's name.
    if (group.size() > APIGW_NAME_MAX) {
      kivc_http_error(c, 500, "[ERR-05101] Routing info(address) Error. {%.96s}", group.c_str());
      send_http_error(c);
      return -1;
    }
    ok = kiv_cli_keep_text(c, KIV_TEXT_CONTEXT_PATH, api.c_str(), KIV_CONTEXT_PATH_SIZE) > 0 &&
         put_kivp_uri(c, KIVP_URI_USER, auth.c_str(), static_cast<int>(auth.size())) >= 0;
    if (ok) {
      http_hdr *h = request_of(c->rhp);
      const char *query = kivp_str_at(c->rhp, h->uri[KIVP_URI_QUERY]);
      const std::string q = query != nullptr ? query : "";
      char line[KIV_LINE_SIZE];
      const int n = kiv_reroute_rqline(line, sizeof line, get_method_name(h->method), uri.c_str(),
                                       hp->msgtype == REROUTE ? q.c_str() : nullptr, h->protono);
      const int off = n < 0 ? -1 : put_kivp_str(c, line, n);
      if (off >= 0) request_of(c->rhp)->rqline = off;
      ok = off >= 0 && join_server_group(hp, c, group, std::string(body.substr(b + 1, d - b - 1))) == 0;
    }
  }
  if (!ok) {
    kivc_http_error(c, 500, "[ERR-05104] Malloc failed for APIGW.");
    send_http_error(c);
    return -1;
  }
  free_cache_hp(hp);
  return 1;
}

int http_rerouting_msg(int s, header_t *hp) {
  spr_t &p = spr[s];
  if (p.svrtype != SVRTYPE_PYTHON || hp->seqno != p.seqno) {
    drain_and_close(s, hp);
    return 1;
  }
  ov_msg own(hp);
  hp->clid = p.fclid;
  hp->seqno = p.seqno;
  update_spr_end_stat(s, p.cindex);
  const bool requester_gone = gone(p.client_status);
  cli_t *c = p.cindex >= 0 && p.cindex < max_clii ? &cli[p.cindex] : nullptr;
  // The new route serves the request on; the process may still be reading its own.
  ov_owned<header_t> request(!requester_gone && c != nullptr ? spr_take_request(p) : nullptr);
  spr_drop_request(p);
  if (requester_gone)
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00113] Client has closed connection. Discard response message. clii=%d, spri=%d ",
          p.cindex, s);
  else if (c != nullptr)
    c->nodespri = -1;
  kiv_spr_release_connection(s, false);
  if (!requester_gone && c != nullptr && request) {
    kivc_set_request(c, request.release());
    // The reroute text is freed once it has been read; a refusal leaves it here.
    if (make_apigw_rpinfo(hp, c) > 0) {
      own.release();
      to_reverse_proxy(c);
    }
  }
  // What the client did not take goes before the process's next turn.
  own.reset();
  request.reset();
  return kiv_spr_after_release(s, false);
}
