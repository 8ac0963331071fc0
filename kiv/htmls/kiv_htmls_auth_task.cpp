// The credentials of a request, checked on a worker: the hand-over, and the completion that
// resumes the request (to the static server or the dispatch) or answers 401 or 400. The
// dispatch's worker_auth step hands a marked request over.
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/kiv_core_access.h"
#include "htmls/kiv_htmls.h"
#include "htmls/kiv_htmls_auth.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "ovalog.h"
#include "ovhttp_access.h"
#include "ovreply.h"
#include "ovsvrtype.h"
#include "route/kiv_route.h"
#include "route/kiv_route_steps.h"
#include "thread/kiv_thread.h"

namespace {

// A refused login is worth a line of the error log, as a missing file is: the user it named,
// cut to 64 bytes with every control byte written as \xhh, since the name is the client's own
// and would otherwise forge log lines. A request without credentials only met its challenge.
void log_refused_login(const cli_t *c, header_t *rhp) {
  const http_hdr *hh = request_of(rhp);
  if (hh->uri[KIVP_URI_AUTH_SCHEME] <= 0) return;
  std::string user;
  if (hh->uri[KIVP_URI_USER] > 0) {
    const char *u = reinterpret_cast<const char *>(hh) + hh->uri[KIVP_URI_USER];
    for (size_t i = 0; u[i] != '\0' && i < 64; i++) {
      const auto b = static_cast<unsigned char>(u[i]);
      if (b < 0x20 || b == 0x7f) {
        char esc[5];
        std::snprintf(esc, sizeof esc, "\\x%02x", b);
        user += esc;
      } else {
        user += u[i];
      }
    }
  }
  // An empty name is logged as "-"; appended rather than assigned, which GCC 12 at -O2 misreads as
  // an overlapping copy (-Wrestrict) in a Release build.
  if (user.empty()) user.push_back('-');
  const std::string text = "[ERR-00190] Authentication failed. {user=" + user + "}";
  if (header_t *log = _make_http_errlog(c->vhosti, hh->remote_sa.addrstr, rhp, "E", text.c_str())) ovsend_log_to_mox(log);
}

// The credentials of a request as one number (never 0): a digest of its Authorization value, or 0
// when it has none.
uint32_t credentials_key(const header_t *rhp) {
  const char *v = get_http_dhdrin(rhp, "Authorization");
  if (v == nullptr) return 0;
  uint32_t h = 2166136261u;  // FNV-1a
  for (const char *p = v; *p != '\0'; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
  return h | 1u;
}

// The record of credentials with key that passed section authi (cli_rare_s::auth_pass).
uint64_t pass_of(int authi, uint32_t key) {
  return key == 0 ? 0 : (static_cast<uint64_t>(static_cast<uint32_t>(authi)) << 32) | key;
}
// Whether the client's request passed section authi with these very credentials before: a second
// request the handler made of it (a script's local redirect) to a page of that section.
bool passed_before(const cli_t *c, const header_t *rhp, int authi) {
  const uint64_t pass = kiv_rare_of(c).auth_pass;
  return pass != 0 && pass == pass_of(authi, credentials_key(rhp));
}

// Whether section authi guards the target client c's request was resolved to: its URI entry's,
// its EXT entry's or its server group's section.
bool guards_target(const cli_t *c, int authi) {
  const system_info_t &sys = *_shmc.sysinfo;
  if (_shmc.uri != nullptr && c->urii >= 0 && c->urii < sys.uri_count && _shmc.uri[c->urii].authent_ind == authi)
    return true;
  if (_shmc.ext != nullptr && c->exti >= 0 && c->exti < sys.ext_count && _shmc.ext[c->exti].authent_ind == authi)
    return true;
  const int g = c->svgno >= 0 ? (c->svgno & 0xffff) : -1;  // the low half numbers the group
  return _shmc.svg != nullptr && g >= 0 && g < sys.svg_count && _shmc.svg[g].authent_ind == authi;
}

const char repeat_mark = 0;

}  // namespace

const void *htmls_authent_repeat_mark() { return &repeat_mark; }

void htmls_auth_passed_by_server(cli_t *c, const header_t *hp) {
  if (c == nullptr || hp == nullptr || (hp->svci.flags & KIVP_RQ_AUTH_DONE) == 0 || _shmc.sysinfo == nullptr) return;
  const int authi = hp->rcode;
  if (authi < 0 || authi >= _shmc.sysinfo->authent_count) return;
  // The server's word is taken only for a section that guards the target it ran, as this handler
  // resolved it (its URI entry, its EXT entry, its server group): the rcode a request carries to
  // a server means other things on the way there, and is the section only when the server's own
  // check wrote it.
  if (!guards_target(c, authi)) return;
  kiv_rare_set(c, &cli_rare_s::auth_pass, pass_of(authi, credentials_key(hp)));
}

int http_auth_request_to_worker(cli_s *c, header_t *rhp) {
  wtask_s *task = wtask_take();
  if (task == nullptr) return -1;
  wtask_bind_cli(task, c, WTASK_AUTHENT, http_auth_complete);
  task->whtml.request = rhp;
  // The same credentials for the same section of the same client request decide as they did: the
  // Digest nonce count they took would refuse them as a replay.
  task->whtml.ctx = passed_before(c, rhp, rhp->rcode) ? const_cast<void *>(htmls_authent_repeat_mark()) : nullptr;
  kiv_aworker(c).whtml.request = rhp;
  wtask_submit_request(task);
  return 1;
}

void http_auth_complete(wtask_s *task) {
  cli_t *c = static_cast<cli_t *>(task->object);
  wtask_cli_done(c);
  header_t *rhp = kiv_aworker_of(c).whtml.request;
  const bool pending = wtask_close_pending(c);
  const int task_result = task->wtask_result;
  if (task_result == 1 && !pending) {
    wtask_release_cli(c, task);
    kiv_aworker(c).whtml.request = nullptr;
    kiv_aworker_set_status(c, 0);
    // Without the record the second request is checked again, as before: nothing to refuse here.
    kiv_rare_set(c, &cli_rare_s::auth_pass, pass_of(rhp->rcode, credentials_key(rhp)));
    rhp->svci.flags = (rhp->svci.flags & ~KIVP_RQ_AUTH_ON_WORKER) | KIVP_RQ_AUTH_DONE;
    rhp->msgtype = (c->flags & (0x4 | 0x10)) != 0 ? 303 : 301;
    c->rhp = rhp;
    if (c->svrtype == SVRTYPE_HTML) {
      htmls_request_to_worker(c, rhp);
    } else {
      c->flags &= ~CLI_HTMLS_AUTH_CHECKED;
      if (http_request_msg(c) != 0) c->rhp = nullptr;
    }
    return;
  }
  wtask_log_error(task);
  c->flags &= ~CLI_HTMLS_AUTH_CHECKED;
  wtask_release_cli(c, task);
  kiv_aworker_set_status(c, 0);
  if (pending || rhp == nullptr) {
    c->http_status = 400;
    wtask_close_cli(c);
    return;
  }
  // The request becomes the client's again, so that the reply and the access log see it.
  kiv_aworker(c).whtml.request = nullptr;
  kiv_resume_request(c, rhp);
  if (task_result == 0) {
    log_refused_login(c, rhp);
    send_authent_msg(c, rhp->rcode);
    return;
  }
  kivc_http_error(c, 400, "[ERR-00001] Input header error. {authorization}");
  send_http_error(c);
}

// The request comes back through http_request_msg once a worker has checked the credentials.
step_result htmls_worker_auth_step(cli_t *c) {
  if ((c->rhp->svci.flags & KIVP_RQ_AUTH_ON_WORKER) == 0) return kGoOn;
  return step_stop(http_auth_request_to_worker(c, c->rhp));
}
