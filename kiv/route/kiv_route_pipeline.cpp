// The steps from a complete request head to the dispatch, shared by the HTTP/1 reader and the
// HTTP/2 streams so that a request meets the same checks in the same order whichever protocol
// carried it.
#include "kiv_route_pipeline.h"

#include "connect/kiv_connect.h"
#include "h2/kiv_h2.h"
#include "core/kiv_core_access.h"
#include "dos/kiv_dos.h"
#include "http1/kiv_http1.h"
#include "kiv.h"
#include "kiv_route.h"
#include "kiv_route_relay.h"
#include "ovalog.h"
#include "ovhttp_packet.h"
#include "ovmem.h"
#include "ovreply.h"
#include "route/kiv_route_hooks.h"
#include "core/kiv_core_timer.h"
#include "tls/kiv_tls.h"

namespace {

// The address the request-rate blocking judges: a forwarded address only when it came from a
// trusted proxy or a PROXY line (xff_client_sa is set only then).
ov_sockaddr_t dos_address(const cli_t *c) {
  const ov_sockaddr_t *xff = kiv_cli_xff(c);
  return xff != nullptr ? *xff : kiv_cli_remote(c);
}

// Request-rate blocking, once per request: false refuses it with 403 and the blocker's text.
bool dos_pass(cli_t *c) {
  if (node() == nullptr || node()->dos_block == 0) return true;
  char *text = nullptr;
  const ov_sockaddr_t judged = dos_address(c);
  const int r = kiv_dos_request_check(node(), &judged, c->vhosti, kiv_request_path(c), _current_time, &text);
  if (r != -2) return true;
  kivc_set_errmsg(c, text);
  c->http_status = 403;
  return false;
}

// A CONNECT request meets the checks every request gets (rate blocking, header rules, access
// rules) before its tunnel may be opened; no service is chosen for it.
kiv_head_result connect_head(cli_t *c) {
  if (kiv_connect_setup(c) < 0 || !dos_pass(c)) return kiv_head_result::refused;
  applyHeadersConfigOnRequest(c);
  if (c->rhp != nullptr && overlap_kivp_dhdr(c) < 0) return kiv_head_result::refused;
  return kiv_connect_setup_finish(c) < 0 ? kiv_head_result::refused : kiv_head_result::tunnel;
}

// The converted request line: a full packet is an HTTP error of its own.
bool charset_pass(cli_t *c) {
  const int cs = request_line_charset(c);
  if (cs == -1) kivc_http_error(c, 500, "[ERR-00058] Realloc failed.");
  return cs == 0;
}

// The steps themselves, with the protocol's own ones at their fixed points: HTTP/1's named
// (http1_steps), a protocol below route's from its table (table_steps).
template <class Proto>
kiv_head_result request_head_steps(cli_t *c, const Proto &proto) {
  if (kiv_proxy_line_client(c) < 0 || http_header_check(c) < 0) return kiv_head_result::refused;
  if (c->ssl_ind >= 0 && (c->clitype & CLITYPE_TLS) != 0 && kiv_fake_basic_auth(c) < 0) return kiv_head_result::refused;
  if (overlap_kivp_dhdr(c) < 0) return kiv_head_result::refused;
  if (proto.upgrade(c) < 0) return kiv_head_result::failed;
  c->flags |= CLI_HEADER_DONE;
  if (node() != nullptr && node()->rpaf_header[0] != '\0') _check_rpaf_header(c);
  c->req_stime = 0;
  proto.head_done(c);
  if (c->method == OV_METHOD_CONNECT) return connect_head(c);
  if (kiv_resolve_target(c, kiv_entry::client) < 0) return kiv_head_result::refused;
  kiv_mark_uri_section(c);
  if (!proto.take_now(c)) return kiv_head_result::later;
  if (!dos_pass(c)) return kiv_head_result::refused;
  // The sweep must look at this request within its TimeOut (the virtual host's, else the node's),
  // whatever later deadline another connection set before it.
  if (node() != nullptr) kiv_fold_timeout(kiv_idle_timeout_of(*c));
  if (!charset_pass(c)) return kiv_head_result::refused;
  // A converted request line is a new path: it goes through the door again before any rule.
  if (!kiv_target_resolved(c)) {
    if (kiv_resolve_target(c, kiv_entry::client) < 0) return kiv_head_result::refused;
    kiv_mark_uri_section(c);
  }
  applyHeadersConfigOnRequest(c);
  if (c->rhp != nullptr && overlap_kivp_dhdr(c) < 0) return kiv_head_result::refused;
  if (!kiv_route_hooks.rewrite_url(c)) return kiv_head_result::refused;
  if (node() != nullptr && node()->trace_accesslog != 0) _log_httpmsg_request(c->no, c->rhp, "ARRIVED");
  if (ssl_put_request_vars(c) < 0) return kiv_head_result::refused;
  // A method the final target (after rewriting) refuses is answered from the head; its body is
  // not waited for (a multiplexed carriage's stream reset ends it instead).
  if ((c->flags & CLI_BODY_PENDING) != 0 && !kiv_cli_transport(c).multiplexed && kiv_method_refused(c))
    c->flags |= CLI_BODY_UNREAD;
  return kiv_head_result::dispatch;
}

// HTTP/1's points: an HTTP/1.1 request may ask to go on in HTTP/2 ("h2c", it becomes stream 1),
// and the head's end starts the body clock. Every request is taken now.
struct http1_steps {
  static int upgrade(cli_t *c) { return h2c_upgrade(c); }
  static void head_done(cli_t *c) { kiv_http1_head_done(c); }
  static bool take_now(const cli_t *) { return true; }
};

// The points of a protocol below route: no upgrade and nothing at the head's end, the hold-back
// from its table (null takes every request now).
struct table_steps {
  const kiv_head_protocol &p;
  static int upgrade(cli_t *) { return 0; }
  static void head_done(cli_t *) {}
  bool take_now(const cli_t *c) const { return p.take_now == nullptr || p.take_now(c); }
};

}  // namespace

kiv_head_result kiv_request_head(cli_t *c, const kiv_head_protocol &proto) {
  return request_head_steps(c, table_steps{proto});
}

kiv_head_result kiv_http1_request_head(cli_t *c) { return request_head_steps(c, http1_steps{}); }
