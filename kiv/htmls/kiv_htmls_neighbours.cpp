// STUB(auth), STUB(dispatch): stand-ins for routines other areas own and the static server calls
// by name: the 401 challenge and the ACCESS exemption of an AUTHENT section (authentication),
// and the TLS requirements of the DIRECTORY, URI and EXT entries (request routing). They are
// weak, so the owners' definitions replace them when those areas are linked in; this file goes
// once they are.
#include <cstring>

#include "htmls/kiv_htmls.h"
#include "http_hdr.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "ovconfig.h"
#include "ovhttp_access.h"
#include "ovreply.h"

__attribute__((weak)) int send_authent_msg(cli_t *c, int authi) {
  c->http_status = 401;
  char challenge[16384] = {};
  _make_unauthorized_error_msg(authi, challenge, sizeof challenge);
  make_and_send_msg(c, challenge, -2);
  return 1;
}

__attribute__((weak)) int _access_check_for_authent(header_t *rhp, int authi) {
  if (_shmc.authent == nullptr || _shmc.sysinfo == nullptr || _shmc.sysinfo->access_count <= 0) return 1;
  const int accessi = _shmc.authent[authi].access_ind;
  if (accessi < 0) return 1;
  const http_hdr *rq = reinterpret_cast<const http_hdr *>(rhp + 1);
  return check_access_deny(rq, accessi) == OV_ACCESS_GRANTED ? -1 : 1;
}

__attribute__((weak)) int SSLCheckCipher(cli_t *c, header_t *) {
  enum { REQUIRE_SSL = 0x10, DENY_SSL = 0x20 };
  const node_info_t &node = *_shmc.node;
  const bool tls = c->vhosti >= 0 && c->vhosti < node.vhost_count && _shmc.vhost != nullptr
                       ? _shmc.vhost[c->vhosti].sslflag != 0
                       : node.sslflag != 0;
  struct entry {
    int options;
    const char *name;
    const char *denied, *required;
  } entries[3];
  int n = 0;
  if (c->diri >= 0 && _shmc.dir != nullptr)
    entries[n++] = {_shmc.dir[c->diri].options, _shmc.dir[c->diri].directory,
                    "[ERR-00019] The DIR is denied from a SSL. {dir=%s}", "[ERR-00020] The DIR requires a SSL. {dir=%s}"};
  if (c->urii >= 0 && _shmc.uri != nullptr)
    entries[n++] = {_shmc.uri[c->urii].options, _shmc.uri[c->urii].uri,
                    "[ERR-00021] The URI is denied from a SSL. {uri=%s}", "[ERR-00022] The URI requires a SSL. {uri=%s}"};
  if (c->exti >= 0 && _shmc.ext != nullptr)
    entries[n++] = {_shmc.ext[c->exti].options, _shmc.ext[c->exti].name,
                    "[ERR-00023] The EXT is denied from a SSL. {ext=%s}", "[ERR-00024] The EXT requires a SSL. {ext=%s}"};
  for (int i = 0; i < n; ++i) {
    const char *text = tls && (entries[i].options & DENY_SSL) != 0       ? entries[i].denied
                       : !tls && (entries[i].options & REQUIRE_SSL) != 0 ? entries[i].required
                                                                         : nullptr;
    if (text == nullptr) continue;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"  // one of the six fixed texts above
    kivc_http_error(c, 403, text, entries[i].name);
#pragma GCC diagnostic pop
    return -1;
  }
  return 0;
}
