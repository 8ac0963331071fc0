// OPTIONS and TRACE, which the handler answers itself once the service is chosen, and the
// methods each server type may be asked for.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/kiv_core_access.h"
#include "core/kiv_core_reply_head.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "ovconfig.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovreply.h"
#include "route/kiv_route.h"
#include "route/kiv_route_relay.h"

namespace {

// Size of a fresh OPTIONS or TRACE reply block, and of the copy kept for the access log.
constexpr int kReplySize = 2144;

// Methods a server type may be asked for. The OPTIONS answer lists the reverse proxy with the
// common set; dispatch lets it pass everything an engine takes.
struct method_row {
  int svrtype;
  int dispatch_mask;
  int options_mask;
};
constexpr method_row kMethodMasks[] = {
    {SVRTYPE_HTML,   0xeff,      0xeff},
    {SVRTYPE_ZSV,    0x10003fff, 0x10003fff},
    {SVRTYPE_RPROXY, 0x10003fff, 0x4f},
    {SVRTYPE_PYTHON, 0x1000003b, 0x1000003b},
};
constexpr int kOtherMask = 0x4f;
// The methods only WebDAV has: one of them allowed makes the resource a WebDAV one.
constexpr int kDavOnlyMethods = OV_METHOD_PROPFIND | OV_METHOD_PROPPATCH | OV_METHOD_MKCOL | OV_METHOD_COPY | OV_METHOD_MOVE;

const method_row *method_row_of(int svrtype) {
  for (const method_row &r : kMethodMasks)
    if (r.svrtype == svrtype) return &r;
  return nullptr;
}

// Header lines whose values are credentials: TRACE does not echo them, so a script on the
// page (or a proxy log) cannot read them back from the body.
bool is_secret_header(const char *name) {
  return strcasecmp(name, "Authorization") == 0 || strcasecmp(name, "Proxy-Authorization") == 0 ||
         strcasecmp(name, "Cookie") == 0;
}

header_t *new_reply(cli_t *c) {
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(kReplySize, "response", OVMEM_HEADER));
  if (hp == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", kReplySize, OVLOG_POS);
    c->http_status = 500;
    send_http_error(c);
    return nullptr;
  }
  set_http_hp(hp, kReplySize);
  return hp;
}

// A writer failed: the buffer is gone.
int lost_reply(cli_t *c) {
  c->http_status = 500;
  send_http_error(c);
  return -1;
}

int connection_bits(cli_t *c) { return request_of(c->rhp)->flags & OVCONN_MASK; }

void append_line(std::string &out, const char *name, const char *value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

// The body of a TRACE answer: the request line as received, the standard headers in slot order
// (repeats already joined), the other headers in arrival order, an empty line.
std::string trace_body(header_t *rhp) {
  const http_hdr *rq = request_of(rhp);
  std::string body;
  const char *line = kivp_str_at(rhp, rq->orig_rqline);
  if (line == nullptr) line = kivp_str_at(rhp, rq->rqline);
  body += line != nullptr ? line : "";
  body += "\r\n";
  for (const kivp_shdr_tab_s &row : _kivp_shdr_tab) {
    const char *v = kivp_str_at(rhp, rq->shdr[row.slot]);
    if (v == nullptr || rq->shdr[row.slot] <= 0 || is_secret_header(row.name)) continue;
    append_line(body, row.name, v);
  }
  for (int i = 0; i < rq->dhcount && i < HTTP_HDR_DHDR_MAX; i++) {
    const char *name = kivp_str_at(rhp, rq->dhdr[i].key);
    const char *v = kivp_str_at(rhp, rq->dhdr[i].value);
    if (name == nullptr || v == nullptr || rq->dhdr[i].key <= 0 || is_secret_header(name)) continue;
    append_line(body, name, v);
  }
  body += "\r\n";
  return body;
}

}  // namespace

// The request and the start of the reply stay with the client for the access log; the reply
// is queued.
int kiv_keep_and_send(cli_t *c, header_t *hp) {
  c->http_status = 200;
  kivc_keep_request(c, c->rhp);
  c->rhp = nullptr;
  kiv_keep_reply(c, create_new_saved_ohp(kReplySize, "response", OVMEM_HEADER));
  if (c->saved_ohp != nullptr) {
    const int n = OVMSG_HDR_SIZE + hp->svci.len;
    std::memcpy(c->saved_ohp, hp, static_cast<size_t>(n < kReplySize ? n : kReplySize));
  }
  applyHeadersConfigOnResponse(c, &hp);
  ready_for_send_to_cli(c, hp);
  return 1;
}

int kiv_dispatch_method_mask(int svrtype) {
  const method_row *r = method_row_of(svrtype);
  return r != nullptr ? r->dispatch_mask : kOtherMask;
}

int kiv_options_method_mask(int svrtype) {
  const method_row *r = method_row_of(svrtype);
  return r != nullptr ? r->options_mask : kOtherMask;
}

int kiv_configured_methods(int vhosti) {
  if (vhosti >= 0 && _shmc.vhost != nullptr && _shmc.node != nullptr && vhosti < _shmc.node->vhost_count)
    return _shmc.vhost[vhosti].method;
  return _shmc.node != nullptr ? _shmc.node->method : 0;
}

int _send_http_options(cli_t *c) {
  ov_owned<header_t> hp = ov_own(new_reply(c));
  if (hp == nullptr) return -1;
  const int allowed = kiv_configured_methods(c->vhosti) & kiv_options_method_mask(c->svrtype);
  // HTTP/0.9 has no status line: its fields have always gone out alone.
  const bool http09 = c->protono <= 0xFFFF;
  ov_reply_head &h = kiv_reply_head_start(c);
  // WebDAV clients look for DAV before they use any of its methods; class 1 only, as nothing
  // here locks.
  if ((!http09 && !ov_reply_head_basic(&h, c->vhosti, 200, nullptr, c->protono, connection_bits(c))) ||
      !h.add("Content-Length", "0") || ((allowed & kDavOnlyMethods) != 0 && !h.add("DAV", "1")) ||
      !h.add("Allow", _get_allow_method_names(allowed)))
    return lost_reply(c);
  if ((http09 ? h.append_http1(ov_lend(hp)) : kiv_reply_head_put(c, h, ov_lend(hp))) < 0) return lost_reply(c);
  hp->clid = c->clid;
  hp->seqno = c->seqno;
  return kiv_keep_and_send(c, hp.release());
}

int _send_http_trace(cli_t *c) {
  if (c->rhp->clen > 0) {
    kivc_http_error(c, 413, "[ERR-00044] Methods(=%s) with a body are not allowed for URIPATH(=%s).",
                    get_method_name(c->method), kiv_request_path(c));
    send_http_error(c);
    return -1;
  }
  ov_owned<header_t> hp = ov_own(new_reply(c));
  if (hp == nullptr) return -1;
  const std::string body = trace_body(c->rhp);
  const bool http09 = c->protono <= 0xFFFF;
  ov_reply_head &h = kiv_reply_head_start(c);
  if ((!http09 && !ov_reply_head_basic(&h, -1, 200, nullptr, c->protono, connection_bits(c))) ||
      !h.add("Content-Type", "message/http") || !h.add("Content-Length", std::to_string(body.size())))
    return lost_reply(c);
  h.body = ov_reply_head::body_kind::length;
  h.source = ov_reply_head::body_source::packet;
  h.length = static_cast<int64_t>(body.size());
  if ((http09 ? h.append_http1(ov_lend(hp)) : kiv_reply_head_put(c, h, ov_lend(hp))) < 0) return lost_reply(c);
  if (write_to_obuf(body.data(), static_cast<int>(body.size()), ov_lend(hp)) < 0) return lost_reply(c);
  hp->clen = static_cast<int>(body.size());
  return kiv_keep_and_send(c, hp.release());
}
