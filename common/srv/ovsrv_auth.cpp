// Authentication in the script servers: the entries that name an AUTHENT section are found and
// their user files opened at start-up; at each request the server group's section (when the
// handler left the check to us) and then the DIRECTORY, URI or EXT entry's section decide, and a
// request without good credentials gets the section's 401 challenge. The checks themselves are
// the library's (ovauth.h), shared with the handler.
#include <strings.h>

#include <cstring>
#include <string>

#include "http_hdr.h"
#include "ovauth.h"
#include "ovconfig.h"
#include "ovhttp_sections.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovreply.h"
#include "ovsrv.h"

namespace {

int svg_section() {
  if (_shmc.svg == nullptr || _shmc.sysinfo == nullptr || my_svgi < 0 || my_svgi >= _shmc.sysinfo->svg_count)
    return -1;
  return _shmc.svg[my_svgi].authent_ind;
}

// The credentials passed section authi's check here: from now on the request's user may be named
// to the program (a header alone names nobody), and the request names the section it passed, as
// the handler's own check leaves it, so that a local redirect to a page of that section is not
// checked again (a Digest nonce count taken here would call it a replay). -1, the "go on" of the
// dispatch steps.
int verified(header_t *rhp, int authi) {
  rhp->svci.flags |= KIVP_RQ_AUTH_DONE;
  rhp->rcode = authi;
  return -1;
}

}  // namespace

srv_auth_identity srv_verified_auth(const header_t *rhp) {
  if (rhp == nullptr || (rhp->svci.flags & (KIVP_RQ_AUTH_DONE | KIVP_RQ_USER_FROM_CERT)) == 0) return {};
  const http_hdr *rq = request_of(rhp);
  const auto slot = [&](int off) {
    return off > 0 && off < rhp->svci.len ? reinterpret_cast<const char *>(rq) + off : nullptr;
  };
  srv_auth_identity id;
  id.type = slot(rq->uri[KIVP_URI_AUTH_SCHEME]);
  if (id.type != nullptr && strcasecmp(id.type, "Basic") == 0) id.user = slot(rq->uri[KIVP_URI_USER]);
  return id;
}

int _init_authent() {
  _fini_authent();
  const system_info_t *sys = _shmc.sysinfo;
  if (sys == nullptr) return 0;
  if (authent_table_make() < 0) return 0;
  for (int i = 0; _shmc.dir != nullptr && i < sys->dir_count; ++i) authent_guard(_shmc.dir[i].authent_ind, AUTHENT_BY_DIR);
  for (int i = 0; _shmc.uri != nullptr && i < sys->uri_count; ++i) authent_guard(_shmc.uri[i].authent_ind, AUTHENT_BY_URI);
  for (int i = 0; _shmc.ext != nullptr && i < sys->ext_count; ++i) authent_guard(_shmc.ext[i].authent_ind, AUTHENT_BY_EXT);
  authent_guard(svg_section(), AUTHENT_BY_SVRGROUP);
  for (int i = 0; _shmc.reverse_proxy != nullptr && i < sys->reverse_proxy_count; ++i)
    authent_guard(_shmc.reverse_proxy[i].authent_ind, AUTHENT_BY_RPROXY);
  for (int i = 0; _shmc.reverse_proxy_group != nullptr && i < sys->reverse_proxy_group_count; ++i)
    authent_guard(_shmc.reverse_proxy_group[i].authent_ind, AUTHENT_BY_RPROXY);
  return 0;
}

namespace {

// The AUTHENT section of the DIRECTORY, else URI, else EXT entry; -1 none.
int entry_section(int diri, int urii, int exti) {
  if (authent_type == 0 || _shmc.sysinfo == nullptr) return -1;
  const system_info_t *sys = _shmc.sysinfo;
  int authi = -1;
  if ((authent_type & AUTHENT_BY_DIR) != 0 && _shmc.dir != nullptr && diri >= 0 && diri < sys->dir_count)
    authi = _shmc.dir[diri].authent_ind;
  if (authi < 0 && (authent_type & AUTHENT_BY_URI) != 0 && _shmc.uri != nullptr && urii >= 0 && urii < sys->uri_count)
    authi = _shmc.uri[urii].authent_ind;
  if (authi < 0 && (authent_type & AUTHENT_BY_EXT) != 0 && _shmc.ext != nullptr && exti >= 0 && exti < sys->ext_count)
    authi = _shmc.ext[exti].authent_ind;
  return authi >= 0 && authi < sys->authent_count ? authi : -1;
}

}  // namespace

int srv_path_refusal(srv_kivc_t *c, const char *realpath, const char *uripath, std::string *text) {
  header_t *rhp = c != nullptr ? c->rhp : nullptr;
  if (rhp == nullptr || realpath == nullptr || uripath == nullptr) {
    *text = "no request to judge it for";
    return 403;
  }
  int diri = -1, urii = -1, exti = -1;
  ov_find_sections(c->vhosti, request_of(rhp)->method, realpath, uripath, &diri, &urii, &exti);
  int status = ov_ssl_refusal(c->vhosti, diri, urii, exti, text);
  if (status == 0 && _shmc.sysinfo != nullptr && _shmc.sysinfo->access_count > 0)
    status = ov_access_refusal(request_of(rhp), diri, urii, exti, text);
  if (status != 0) return status;
  const int authi = entry_section(diri, urii, exti);
  if (authi < 0) return 0;
  // The page's own section, already passed for this request, is not checked again: a Digest
  // response counted once would read as played back the second time.
  if ((rhp->svci.flags & KIVP_RQ_AUTH_DONE) != 0 && authi == entry_section(c->diri, c->urii, c->exti)) return 0;
  if (_authent_check(rhp, authi) == AUTHENT_OK) return 0;
  *text = "the credentials do not pass AUTHENT section " + std::string(_shmc.authent[authi].name, strnlen(_shmc.authent[authi].name, sizeof _shmc.authent[authi].name));
  return 401;
}

int _dir_uri_authent_check(srv_kivc_t *c, header_t *rhp) {
  if (rhp == nullptr) return -1;
  const int authi = entry_section(c->diri, c->urii, c->exti);
  if (authi < 0) return -1;
  // Credentials in a scheme the section does not take are no credentials for it: the challenge
  // names the scheme to use.
  return _authent_check(rhp, authi) == AUTHENT_OK ? verified(rhp, authi) : authi;
}

header_t *make_authent_msg(srv_kivc_t *c, int authi) {
  std::string challenge(OV_CHALLENGE_SIZE, '\0');
  int status = 401;
  // A 401 without a challenge would leave the client no way in: say so with a 500 instead.
  const bool made = _make_unauthorized_error_msg(authi, challenge.data(), OV_CHALLENGE_SIZE) >= 0;
  if (!made) status = 500;
  const char *url = c->rhp != nullptr ? srv_rq_str(c->rhp, request_of(c->rhp)->uri[KIVP_URI_PATH]) : nullptr;
  header_t *hp = _make_http_error_msg(-1, -1, &status, url != nullptr ? url : "", c->protono, c->connection,
                                      c->err_hdrs_out, made ? challenge.c_str() : nullptr, c->method);
  c->http_status = status;
  return hp;
}

int send_authent_msg(srv_kivc_t *c, int authi) {
  header_t *hp = make_authent_msg(c, authi);
  if (hp != nullptr) log_and_send_to_kiv(c, hp);
  return 1;
}

int srv_svg_authent(srv_kivc_t *, header_t *rhp) {
  if (rhp == nullptr || (rhp->svci.flags & KIVP_RQ_AUTH_ON_WORKER) == 0) return -1;
  const int authi = svg_section();
  if (authi < 0) return -1;
  return _authent_check(rhp, authi) == AUTHENT_OK ? verified(rhp, authi) : authi;
}

int srv_entry_authent(srv_kivc_t *c, header_t *rhp) { return _dir_uri_authent_check(c, rhp); }
