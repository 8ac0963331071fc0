// The CGI server's request dispatch: entry indexes and gateway flags, the restart counter, the
// mapping of the URI to a program, the checks, and the choice of the gateway that runs it.
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cravel.h"
#include "cravel_fcgi.h"
#include "http_hdr.h"
#include "ovconfig.h"
#include "ovhttp_map.h"
#include "ovhttp_packet.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"

namespace {

unsigned request_count = 0;
bool restart_pending = false;

// Gateway flags of the request's entries: the EXT entry's when it has one, else the URI entry's.
void gateway_flags(srv_kivc_t *c, int *scgi, int *fcgi) {
  *scgi = *fcgi = 0;
  if (c->exti >= 0 && _shmc.ext != nullptr) {
    *scgi = _shmc.ext[c->exti].scgi;
    *fcgi = _shmc.ext[c->exti].fcgi;
    if (*scgi) c->scgi_sa = _shmc.ext[c->exti].scgi_sa;
  } else if (c->urii >= 0 && _shmc.uri != nullptr) {
    *scgi = _shmc.uri[c->urii].scgi;
    *fcgi = _shmc.uri[c->urii].fcgi;
    if (*scgi) c->scgi_sa = _shmc.uri[c->urii].scgi_sa;
  }
  c->scgi = *scgi;
}

bool isapi_path(const char *realpath) {
  const char *dot = std::strrchr(realpath, '.');
  return dot != nullptr && (strcasecmp(dot + 1, "dll") == 0 || strcasecmp(dot + 1, "so") == 0);
}

int fail_reply(srv_kivc_t *c) {
  send_cgi_error(c);
  return -1;
}

// An authentication step that did not let the request through: section a's 401 challenge goes
// out. 0.
int authent_refused(srv_kivc_t *c, int a) {
  send_authent_msg(c, a);
  _clear_kivc(c);
  cravel_restart_if_due();
  return 0;
}

// A filter chain that did not let the request go on: 0 it was answered (the record is cleared),
// -1 it failed (the error reply goes out). The dispatch's result for each.
int filter_stopped(srv_kivc_t *c, int f) {
  if (f < 0) return fail_reply(c);
  _clear_kivc(c);
  cravel_restart_if_due();
  return 0;
}

// The physical path a URL_MAP filter starts from when no program was found: the mapped base with
// the rest of the URI after the part the base stands for.
void default_realpath(srv_kivc_t *c, const std::string &base, const char *uri, int urioff) {
  size_t from = urioff > 0 ? (size_t)urioff - 1 : 0;
  if (from > std::strlen(uri)) from = std::strlen(uri);
  std::string path = base;
  const char *rest = uri + from;
  if (!path.empty() && path.back() == '/' && *rest == '/') ++rest;
  path += rest;
  std::snprintf(kivc_paths(c)->realpath, sizeof kivc_paths(c)->realpath, "%s", path.c_str());
}

}  // namespace

fcgi_proc *(*fcgi_spawn_fn)(srv_kivc_t *c, int *nph) = [](srv_kivc_t *c, int *nph) {
  return fcgi_spawn((int)(c - kivc_tab), kivc_paths(c)->realpath, kivc_paths(c)->virtualpath, nph);
};
int (*fcgi_connect_fn)(srv_kivc_t *c, fcgi_proc *p) = [](srv_kivc_t *, fcgi_proc *p) { return fcgi_connect(p); };

int run_fcgi(srv_kivc_t *c, header_t *hp, const char *query, int *client_closed, const char *pathinfo) {
  const int slot = (int)(c - kivc_tab);
  // An application that leaves mid-request must not end this process with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  int nph = 0;
  fcgi_proc *p = fcgi_spawn_fn(c, &nph);
  if (p == nullptr) {
    c->http_status = 500;
    return -1;
  }
  const int s = fcgi_connect_fn(c, p);
  if (s < 0) {
    fcgi_kill(p);
    c->http_status = 503;
    return -1;
  }
  if (fcgi_begin_request(p, s, c, c->vhosti, hp, kivc_paths(c)->realpath, kivc_paths(c)->virtualpath, query, client_closed, pathinfo) != 0) {
    close(s);
    fcgi_kill(p);
    c->http_status = 500;
    return -1;
  }
  fcgi_reset_readbuf(p);
  if (cgi_add(slot, s) < 0) {
    close(s);
    fcgi_kill(p);
    c->http_status = 500;
    return -1;
  }
  cgi_t *st = &cgi_tab[slot];
  st->pid = -1;
  st->protono = c->protono;
  st->nph = nph;
  st->fcgi_proc = p;
  return 0;
}

int send_cgi_error(srv_kivc_t *c) {
  if (c->http_status < 400) c->http_status = 500;
  send_htsvr_error(c, nullptr);
  if (c->clifd >= 0) {
    close(c->clifd);
    c->clifd = -1;
  }
  _clear_kivc(c);
  cravel_restart_if_due();
  return 1;
}

int cgi_prepare_request(srv_kivc_t *c, header_t *hp, cgi_request_plan *plan) {
  plan->hp = hp;
  const int cd = hp->svci.cd;
  c->exti = (cd & 0xffff) == 0xffff ? -1 : (cd & 0xffff);
  c->urii = ((cd >> 16) & 0xffff) == 0xffff ? -1 : ((cd >> 16) & 0xffff);
  c->scgi = 0;
  gateway_flags(c, &plan->scgi, &plan->fcgi);

  http_hdr *rq = request_of(hp);
  c->http_status = 200;
  c->protono = rq->protono;
  c->connection = rq->flags & KIVC_CONN_MASK;
  c->method = rq->method;
  c->vhosti = rq->vhosti;
  c->logged = 0;
  kivc_paths_clear(c);
  c->realpath_size = KIVC_PATH_SIZE;
  kivc_set_compress_bytes(c, 0, 0);

  ++request_count;
  // The request that reaches the limit is still served: the restart starts once its reply is
  // queued, so that the UNREGISTER follows the reply on the link instead of overtaking it (the
  // handler's answer to it closes the connection).
  if (srv_conf.maxrequests > 0 && request_count >= (unsigned)srv_conf.maxrequests) restart_pending = true;

  // A request back from an internal redirect keeps the header lines gathered before it and is
  // not shown to the filters again.
  if (rq->redirect_status != 0) {
    ov_take_redirect_blocks(c);
  } else if (const int f = srv_filt_request(c); f != 1) {
    return filter_stopped(c, f);
  } else {
    // The filters may have edited the request into a new message.
    hp = plan->hp = c->rhp;
    rq = request_of(hp);
  }
  if (const int a = srv_svg_authent(c, hp); a != -1) return authent_refused(c, a);

  const char *uri = srv_rq_str(hp, rq->uri[KIVP_URI_PATH]);
  plan->query = srv_rq_str(hp, rq->uri[KIVP_URI_QUERY]);
  plan->pathinfo[0] = '\0';
  if (uri == nullptr) {
    srv_set_error(c, 400, "[ERR-00001] Input header error. {uri}");
    return fail_reply(c);
  }
  std::string base(16384, '\0');
  int urioff = get_realpath_from_alias(rq, uri, base.data(), (int)base.size());
  plan->via_userdir = false;
  if (urioff >= 0) {
    // The alias consumed urioff bytes; the walk continues after them.
    urioff += 1;
  } else {
    std::string url;
    urioff = ov_userdir_map(ov_userdir_setting(c->vhosti), uri, base.data(), (int)base.size(), &url);
    if (urioff < 0) {
      redirect_http(c, url.c_str());
      _clear_kivc(c);
      cravel_restart_if_due();
      return 0;
    }
    plan->via_userdir = urioff > 0;
    if (urioff == 0 && _ov_docroot_translate(rq, base.data(), (int)base.size(), "") < 0) {
      srv_set_error(c, 404, "[ERR-00016] The file does not exist. {realpath=}");
      return fail_reply(c);
    }
  }
  base.resize(std::strlen(base.c_str()));
  int split = 1;
  if (plan->scgi) {
    std::snprintf(kivc_paths(c)->virtualpath, sizeof kivc_paths(c)->virtualpath, "%s", uri);
  } else {
    split = split_uri_into_virtualpath_pathinfo(c, c->vhosti, base.c_str(), uri, kivc_paths(c)->realpath, kivc_paths(c)->virtualpath,
                                                plan->pathinfo, urioff);
    if (split == 0) {
      _clear_kivc(c);
      cravel_restart_if_due();
      return 0;
    }
  }
  if ((filter_nevent & SF_NOTIFY_URL_MAP) && rq->redirect_status == 0) {
    if (split < 0) {
      // A URL_MAP filter may yet map a URL that names no program here.
      if (c->errmsg != nullptr) OVMEM_FREE(c->errmsg);
      c->errmsg = nullptr;
      c->http_status = 200;
      std::snprintf(kivc_paths(c)->virtualpath, sizeof kivc_paths(c)->virtualpath, "%s", uri);
      plan->pathinfo[0] = '\0';
      if (kivc_paths(c)->realpath[0] == '\0') default_realpath(c, base, uri, urioff);
    }
    // An SCGI request names no file here, so there is no physical path to hold it to.
    split = srv_filt_url_map(c, !plan->scgi);
    if (split == 0) return filter_stopped(c, 0);
  }
  if (split < 0) return fail_reply(c);
  const int slot = (int)(c - kivc_tab);
  std::snprintf(cgi_tab[slot].virtualpath, sizeof cgi_tab[slot].virtualpath, "%s", kivc_paths(c)->virtualpath);
  if (!plan->scgi) _dir_uri_check(c, hp);
  if (_access_check(c, hp) < 0) return fail_reply(c);
  if (const int a = srv_entry_authent(c, hp); a != -1) return authent_refused(c, a);
  return 1;
}

int cgi_request_failed(srv_kivc_t *c, int client_closed) {
  if (c->http_status < 400) c->http_status = 500;
  if (client_closed && c->orig_client_request != nullptr) {
    OVMEM_FREE(c->rhp);
    c->rhp = c->orig_client_request;
    c->orig_client_request = nullptr;
  }
  return fail_reply(c);
}

int cgi_request_msg(srv_kivc_t *c, header_t *hp) {
  cgi_request_plan plan;
  const int prepared = cgi_prepare_request(c, hp, &plan);
  if (prepared <= 0) return prepared == 0 ? 1 : -1;
  hp = plan.hp;
  int client_closed = 0;
  if (plan.scgi) {
    if (run_scgi(c, hp, plan.query, &client_closed) >= 0) return 1;
  } else if (isapi_path(kivc_paths(c)->realpath)) {
    // An object under a user's directory is that user's code: it never runs inside the server.
    if (plan.via_userdir) {
      srv_set_error(c, 500, "[ERR-00028] Could not load a DLL. {realpath=, errmsg=user directory}");
      return fail_reply(c);
    }
    if (isapi_handler(c, c->vhosti, hp, kivc_paths(c)->realpath, kivc_paths(c)->virtualpath, plan.pathinfo, plan.query) < 0) return fail_reply(c);
    return 1;
  } else if (plan.fcgi) {
    const int r = run_fcgi(c, hp, plan.query, &client_closed);
    if (r >= 0) return r;
  } else if (exec_cgi(c, c->vhosti, hp, kivc_paths(c)->realpath, kivc_paths(c)->virtualpath, plan.pathinfo, plan.query, &client_closed) >= 0) {
    return 1;
  }
  return cgi_request_failed(c, client_closed);
}

int client_closed_msg(srv_kivc_t *c, header_t *hp) {
  const int slot = (int)(c - kivc_tab);
  if (slot < 0 || slot >= cgi_count || cgi_tab[slot].fd < 0) {
    if (c->rhp == hp) c->rhp = nullptr;
    OVMEM_FREE(hp);
    return 1;
  }
  ovlog(_orvane_my_logger, OVLOG_DEBUG, "[CRAVEL-00020] CLIENT_CLOSED message arrived while CGI program is still running. ");
  // Only an application this process started is killed; php-fpm's workers are not ours.
  if (cgi_tab[slot].fcgi_proc != nullptr && cgi_tab[slot].fcgi_proc->pid > 0)
    ovlog(_orvane_my_logger, OVLOG_DEBUG, "[CRAVEL-00065] Kiling FCGI application process because of premature client close. realpath=%s ",
          fcgi_get_realpath(cgi_tab[slot].fcgi_proc));
  c->http_status = 500;
  if (c->orig_client_request != nullptr) {
    if (c->rhp == hp) c->rhp = nullptr;
    OVMEM_FREE(hp);
    c->rhp = c->orig_client_request;
    c->orig_client_request = nullptr;
  }
  send_cgi_error(c);
  cgi_close(slot);
  return 1;
}

void cravel_restart_if_due() {
  if (!restart_pending) return;
  restart_pending = false;
  _spr_reboot_request(nullptr, (int)request_count);
}
