// A CONNECT request once its head is read: the virtual host of the port it came in on, the Method
// check, the target resolved, the checks that guard the document root, the target policy, and the
// bytes that came behind the head kept in the packet for the upstream.
#include <cstring>

#include "connect/kiv_connect.h"
#include "core/kiv_core_access.h"
#include "core/kiv_core_timer.h"
#include "http_hdr.h"
#include "kiv_http1.h"
#include "ovhttp_access.h"
#include "ovhttp_map.h"
#include "ovhttp_packet.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovreply.h"

namespace {

const vhost_info_t *vhost_at(int vhosti) {
  const node_info_t *n = node();
  if (n == nullptr || _shmc.vhost == nullptr || vhosti < 0 || vhosti >= n->vhost_count) return nullptr;
  return &_shmc.vhost[vhosti];
}

// The first VHOST with a listen entry on the connection's local port whose address is a wildcard
// or the local address; -1 the node's.
int vhost_of_local_address(const ov_sockaddr_t &local) {
  const node_info_t *n = node();
  if (n == nullptr || _shmc.vhost == nullptr) return -1;
  for (int v = 0; v < n->vhost_count; v++) {
    const vhost_info_t &vh = _shmc.vhost[v];
    for (int k = 0; k < 100 && vh.listen[k].port >= 1; k++) {
      const ov_sockaddr_t &l = vh.listen[k];
      if (l.port == local.port && (l.family == 0 || ov_sockaddr_equal(&l, &local))) return v;
    }
  }
  return -1;
}

// The ACCESS rules of the DIR section that covers the document root guard the tunnel: a client
// kept out of the site must not use the node as a relay either. 0 go on, -2 refused.
int check_docroot_access(cli_t *c) {
  if (_shmc.sysinfo == nullptr || _shmc.sysinfo->access_count <= 0 || _shmc.dir == nullptr) return 0;
  const vhost_info_t *vh = vhost_at(c->vhosti);
  const char *docroot = vh != nullptr && vh->docroot[0] != '\0' ? vh->docroot : node()->docroot;
  const int diri = get_diri_from_realpath(c->vhosti, docroot);
  if (diri < 0) return 0;
  const dir_info_t &d = _shmc.dir[diri];
  const int r = check_access_deny(request_of(c->rhp), d.access_ind);
  if (r == OV_ACCESS_GRANTED) return 0;
  c->diri = diri;
  return kivc_http_error(c, r == OV_ACCESS_METHOD_REFUSED ? 405 : 403, "[ERR-00025] A DIR is denied of access. {dir=%s}",
                         d.directory);
}

}  // namespace

int kiv_parse_connect_uri(cli_t *c) {
  const char *uri = kiv_cli_text(c, KIV_TEXT_CONNECT_URI);
  if (uri == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00345] URI is null while trying to parse CONNECT request. ");
    return kivc_http_error(c, 500, "[ERR-00090] A CONNECT request has a null uri.");
  }
  connect_method_state *s = connect_method_take_state(c);
  if (s == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(sizeof *s), OVLOG_POS);
    return kivc_http_error(c, 500, "[ERR-00006] Malloc failed. {size=%d}", static_cast<int>(sizeof *s));
  }
  s->state = CONNECT_RESOLVED;
  char addr[96];
  char scope[16];
  int port = 0;
  // A bare port or a host without one is no tunnel target.
  if (ov_parse_addr_port(addr, scope, &port, uri) < 0 || addr[0] == '\0' || port < 1 || port > 65535)
    return kivc_http_error(c, 400, "[ERR-00100] A CONNECT request has an invalid uri. {uri=%s}", uri);
  // A name lookup blocks the loop; the target is resolved once, here.
  if (ov_sockaddr_info_get(&s->target, addr, 0, port) < 0)
    return kivc_http_error(c, 500, "[ERR-00101] Failed to resolve a host address for a CONNECT request. {uri=%s}",
                           uri);
  return 0;
}

namespace {

int setup(cli_t *c) {
  c->vhosti = vhost_of_local_address(*c->local_sa);
  request_of(c->rhp)->vhosti = c->vhosti;
  const vhost_info_t *vh = vhost_at(c->vhosti);
  const int methods = vh != nullptr ? vh->method : node()->method;
  if ((methods & OV_METHOD_CONNECT) == 0)
    return kivc_http_error(c, 405, "[ERR-00056] The CONNECT method is not allowed. {address=%s, port=%d}",
                           c->local_sa->addrstr, c->local_sa->port);
  if (kiv_parse_connect_uri(c) != 0) return -2;
  kiv_cli_drop_text(c, KIV_TEXT_CONNECT_URI);
  if (request_of(c->rhp)->shdr[KIVP_SHDR_HOST] <= 0) {
    char text[OV_SOCKADDR_STRLEN];
    ov_sockaddr_to_string(&kiv_rare_of(c).connect_state->target, text);
    if (put_kivp_shdr(c, KIVP_SHDR_HOST, text, static_cast<int>(std::strlen(text))) < 0)
      return kivc_http_error(c, 500, "[ERR-00057] Failed to add a host field to a CONNECT request.");
  }
  return 1;
}

int setup_finish(cli_t *c) {
  if (check_docroot_access(c) < 0) return -2;
  const ov_sockaddr_t &t = kiv_rare_of(c).connect_state->target;
  if (kiv_connect_port_allowed(t.port) == 0 || kiv_connect_target_is_own(t) != 0)
    return kivc_http_error(c, 403, "[ERR-00095] The CONNECT target is not allowed. {ip=%s, port=%d}", t.addrstr, t.port);
  // Bytes the client sent behind the head belong to the tunnel: the upstream gets them first.
  http_hdr *rq = request_of(c->rhp);
  rq->content = -1;
  rq->plen = 0;
  rq->clen = 0;
  if (c->rembyte > 0) {
    const int at = c->rhp->svci.len;
    const int n = c->rembyte;
    if (copy_rdata_to_rhp(c, n) < 0) return kivc_http_error(c, 500, "[ERR-00058] Realloc failed.");
    rq = request_of(c->rhp);
    rq->content = at;
    rq->plen = n;
  }
  clear_read_fields(c);
  c->req_body_stime = 0;
  c->flags &= ~CLI_BODY_PENDING;
  // The sweep that answers a target which never completes the connect must not wait for a later
  // deadline another connection set: the tunnel's TimeOut (the node's when no virtual host has
  // one) is due from now.
  kiv_fold_timeout(kiv_idle_timeout_of(*c));
  return 2;
}

}  // namespace

// A refused request keeps no tunnel record: the text of the refusal is written by then.
int kiv_connect_setup(cli_t *c) {
  const int r = setup(c);
  if (r < 0) connect_method_drop_target(c);
  return r;
}

int kiv_connect_setup_finish(cli_t *c) {
  // No record: no target was resolved for this request.
  const int r = kiv_rare_of(c).connect_state != nullptr ? setup_finish(c)
                                            : kivc_http_error(c, 500, "[ERR-00090] A CONNECT request has a null uri.");
  if (r < 0) connect_method_drop_target(c);
  return r;
}
