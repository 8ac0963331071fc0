// The handler's side of authentication: which entries are guarded, the server-group rule that
// sends a request's credentials to a worker check, and the 401 challenge. The user files and the
// credential checks themselves are the library's (ovauth.h).
#include "htmls/kiv_htmls_auth.h"

#include <vector>

#include "core/kiv_core_access.h"
#include "http_hdr.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "ovconfig.h"
#include "ovreply.h"

int _init_authent() {
  _fini_authent();
  const system_info_t *sys = _shmc.sysinfo;
  if (sys == nullptr) return 0;
  if (authent_table_make() < 0) return -1;
  for (int i = 0; _shmc.dir != nullptr && i < sys->dir_count; ++i) authent_guard(_shmc.dir[i].authent_ind, AUTHENT_BY_DIR);
  for (int i = 0; _shmc.uri != nullptr && i < sys->uri_count; ++i) authent_guard(_shmc.uri[i].authent_ind, AUTHENT_BY_URI);
  for (int i = 0; _shmc.ext != nullptr && i < sys->ext_count; ++i) authent_guard(_shmc.ext[i].authent_ind, AUTHENT_BY_EXT);
  for (int i = 0; _shmc.svg != nullptr && i < sys->svg_count; ++i)
    authent_guard(_shmc.svg[i].authent_ind, AUTHENT_BY_SVRGROUP);
  for (int i = 0; _shmc.reverse_proxy != nullptr && i < sys->reverse_proxy_count; ++i)
    authent_guard(_shmc.reverse_proxy[i].authent_ind, AUTHENT_BY_RPROXY);
  for (int i = 0; _shmc.reverse_proxy_group != nullptr && i < sys->reverse_proxy_group_count; ++i)
    authent_guard(_shmc.reverse_proxy_group[i].authent_ind, AUTHENT_BY_RPROXY);
  return 0;
}

int _svg_authent_needed(header_t *rhp, int svgno, int svrtype) {
  // Application servers authenticate on their own road.
  constexpr int kAppServer = 16;
  if ((authent_type & AUTHENT_BY_SVRGROUP) == 0 || svrtype == kAppServer || rhp == nullptr) return -1;
  if ((rhp->svci.flags & KIVP_RQ_AUTH_DONE) != 0) return -1;
  if (svgno < 0 || _shmc.svg == nullptr || svgno >= _shmc.sysinfo->svg_count) return -1;
  const int authi = _shmc.svg[svgno].authent_ind;
  if (authi < 0 || authi >= _shmc.sysinfo->authent_count || _shmc.authent == nullptr) return -1;
  rhp->rcode = authi;
  if (_access_check_for_authent(rhp, authi) == -1) return -1;
  rhp->svci.flags |= KIVP_RQ_AUTH_ON_WORKER;
  return request_of(rhp)->uri[KIVP_URI_AUTH_SCHEME] <= 0 ? authi : -1;
}

int send_authent_msg(cli_t *c, int authi) {
  std::vector<char> challenge(OV_CHALLENGE_SIZE, '\0');
  c->http_status = 401;
  // A 401 without a challenge would leave the client no way in: say so with a 500 instead.
  if (_make_unauthorized_error_msg(authi, challenge.data(), OV_CHALLENGE_SIZE) < 0) {
    c->http_status = 500;
    make_and_send_msg(c, nullptr, -2);
    return 1;
  }
  make_and_send_msg(c, challenge.data(), -2);
  return 1;
}
