// Requests handed to a plug-in: the choice for a request, the hand-over with its request record,
// and the close notice when the client goes away before the plug-in answered.
#include <cerrno>
#include <cstring>
#include <string>
#include <strings.h>

#include "core/kiv_core_access.h"
#include "http_hdr.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "ovhttp_access.h"
#include "kiv_plugin.h"
#include "push/kiv_push.h"
#include "route/kiv_route.h"
#include "ovhttp_packet.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovreply.h"
#include "ws/kiv_ws.h"

namespace {

const char *uri_slot(const header_t *hp, int slot) {
  const int off = request_of(hp)->uri[slot];
  return off > 0 ? kivp_str_at(hp, off) : nullptr;
}

constexpr int kHttpUpgrade = 0x400;  // the request asked for an Upgrade

// The plug-in's WebSocketPreServiceName asks a service about a push client first: the request
// is re-targeted at "<service>?<query>&orvaneid=<identity>". 1 re-targeted, 0 no pre-service,
// -1 error (status and text set).
int preprocess_vqms_client(cli_t *c) {
  const plugin_info_t &rec = _shmc.plugin[kiv_rare_of(c).plugini];
  if (rec.websocket_pre_service_name[0] == '\0') return 0;
  const char *query = uri_slot(c->rhp, KIVP_URI_QUERY);
  const char *id = get_orvane_id_for_vqms();
  if (query == nullptr || query[0] == '\0' || id == nullptr) return -1;
  const std::string uri = std::string(rec.websocket_pre_service_name) + "?" + query + "&orvaneid=" + id;
  http_hdr *rq = reinterpret_cast<http_hdr *>(c->rhp + 1);
  const std::string line = std::string(get_method_name(rq->method)) + " " + uri + " HTTP/" +
                           std::to_string(c->protono >> 16) + "." + std::to_string(c->protono & 0xffff);
  const int off = put_kivp_str(c, line.c_str(), static_cast<int>(line.size()));
  if (off > 0) reinterpret_cast<http_hdr *>(c->rhp + 1)->rqline = off;
  rq = reinterpret_cast<http_hdr *>(c->rhp + 1);
  for (const int slot : {KIVP_URI_PATH, KIVP_URI_PATH_PARAMS, KIVP_URI_QUERY, KIVP_URI_FRAGMENT}) rq->uri[slot] = 0;
  if (off <= 0 || kiv_set_uri_slots(c, uri.c_str()) < 0) {
    if (c->errmsg == nullptr)
      kivc_http_error(c, 400, "[ERR-00106] The request URI format is invalid. {URI=%s}", uri.c_str());
    return -1;
  }
  return 1;
}

// A WEBSOCKET plug-in took a push client: its pre-service is asked, or it is registered at once.
int push_client_taken(cli_t *c) {
  const int pre = preprocess_vqms_client(c);
  if (pre < 0) return -1;
  if (pre == 0) {
    plugin_park_request(c);
    return add_client_for_vqms(c);
  }
  if (kiv_resolve_target(c, kiv_entry::plugin) < 0) return -1;
  // The routing answers the re-targeted request itself, error replies included.
  http_request_msg(c);
  return 1;
}

}  // namespace

void plugin_park_request(cli_t *c) {
  header_t *rhp = c->rhp;
  if (rhp == nullptr) return;
  kiv_park_request(c, rhp);
  c->rhp = nullptr;
}

int plugin_match_pathprefix(cli_t *c, header_t *rhp) {
  char user_id[KIV_CONTEXT_PATH_SIZE];
  const char *query = uri_slot(rhp, KIVP_URI_QUERY);
  int plugini = -1;
  const int r = plugin_match_path(uri_slot(rhp, KIVP_URI_PATH), query != nullptr && *query != '\0' ? query : nullptr,
                                  (c->http_flags & kHttpUpgrade) != 0, &plugini, user_id, sizeof user_id);
  if (!kiv_rare_set(c, &cli_rare_s::plugini, plugini)) {
    kivc_http_error(c, 500, "[ERR-00006] Malloc failed. {size=%d}", static_cast<int>(sizeof(cli_rare_s)));
    return -2;
  }
  if (r == 1 && _shmc.plugin[plugini].type == PLUGIN_TYPE_WEBSOCKET) {
    c->clitype |= CLITYPE_WS_PLUGIN;
    if (kiv_cli_keep_text(c, KIV_TEXT_CONTEXT_PATH, user_id, KIV_CONTEXT_PATH_SIZE) < 0) {
      kivc_http_error(c, 500, "[ERR-00006] Malloc failed. {size=%d}", static_cast<int>(std::strlen(user_id) + 1));
      return -2;
    }
  }
  return r;
}

int plugin_handler(cli_t *c, header_t *rhp, int event) {
  const kiv_plugin_t *p = plugin_of(kiv_rare_of(c).plugini);
  if (event == PG_NOTIFY_CLOSE_CLIENT) {
    OV_HTTP_REQ_CONTEXT *req = kiv_rare_of(c).plugin_info;
    if (req == nullptr) return 0;
    if (p != nullptr && p->client_exception != nullptr) p->client_exception(req);
    return 1;
  }
  if (p == nullptr) return 0;
  // The request record, then the client's record for its pointer, before anything of the
  // request is set. The request began as a 200: a refusal without its own status would go out
  // as an "OK" page.
  ov_owned<OV_HTTP_REQ_CONTEXT> own = ov_own(
      static_cast<OV_HTTP_REQ_CONTEXT *>(OVMEM_ALLOC(sizeof(OV_HTTP_REQ_CONTEXT), "plugin request", OVMEM_GENERAL)));
  OV_HTTP_REQ_CONTEXT *req = own.get();
  size_t missing = 0;
  if (req == nullptr) {
    missing = sizeof(OV_HTTP_REQ_CONTEXT);
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d %s",
          static_cast<int>(missing), OVLOG_POS);
  } else if (kiv_rare_take(c) == nullptr) {
    missing = sizeof(cli_rare_s);
  }
  if (missing != 0) {
    kivc_http_error(c, 500, "[ERR-00006] Malloc failed. {size=%d}", static_cast<int>(missing));
    return -1;
  }
  c->status = ST_RUNNING;
  if (cli_stat_base != nullptr) {
    ov_relaxed_store(cli_stat_base[c->no].status, ST_RUNNING);
    std::snprintf(cli_stat_base[c->no].usrname, sizeof cli_stat_base[c->no].usrname, "%s", "plugin-c");
  }
  std::memset(req, 0, sizeof *req);
  const http_hdr *rq = request_of(rhp);
  const char *scheme = uri_slot(rhp, KIVP_URI_SCHEME);
  req->dSize = sizeof *req;
  req->dStatus = PG_REQ_WITH_PLUGIN;
  req->dClientno = c->no;
  req->dReq_sequence = c->seqno;
  req->dReq_streamid = 1;
  req->dReq_bodysize = static_cast<DWORD>(rq->clen);
  req->dReq_hdrcount = c->http_req_fields;
  req->dRevision = HTTP_PLUGIN_REVISION;
  req->lpvClientContext = c;
  req->bIsSecurePort = scheme != nullptr && strcasecmp(scheme, "https") == 0 ? 1 : 0;
  req->dHttpStatus = 200;
  kiv_rare_set(c, &cli_rare_s::plugin_info, own.release());  // the record was made with req
  const int r = p->request(req, PG_NOTIFY_RECEIVE_REQUEST);
  // Answered from inside the call: SendResponse released the record and parked the packet, and
  // the reply may already be written and the request ended (even the slot reused by the next
  // request). Nothing of the request may be touched any more.
  if (kiv_rare_of(c).plugin_info != req) return 1;
  if (r <= 0) {
    // Refused or declined: the request is not with the plug-in, so no close notice will follow.
    const int err = errno;
    plugin_release_request(c);
    if (r < 0) kivc_http_error(c, 500, "[ERR-06000] Plugin Error. {last sys error=%d}", err);
    return r;
  }
  if ((c->clitype & CLITYPE_WS_PLUGIN) != 0) return push_client_taken(c);
  // The plug-in answers later; the packet waits for the access log.
  plugin_park_request(c);
  return r;
}

void kiv_plugin_reset_cli_state(cli_t *c) {
  OV_HTTP_REQ_CONTEXT *req = kiv_rare_of(c).plugin_info;
  if (req == nullptr) return;
  if (req->dStatus == PG_REQ_WITH_PLUGIN && plugin_nevent > 0) {
    plugin_handler(c, nullptr, PG_NOTIFY_CLOSE_CLIENT);
    req->lpvClientContext = nullptr;
    req->dStatus = PG_REQ_CLOSED;
  }
  plugin_release_request(c);
}

void plugin_release_request(cli_t *c) {
  OV_HTTP_REQ_CONTEXT *req = kiv_rare_of(c).plugin_info;
  if (req == nullptr) return;
  if (req->lpvReqHeaders != nullptr) OVMEM_FREE(req->lpvReqHeaders);
  OVMEM_FREE(req);
  kiv_rare_set(c, &cli_rare_s::plugin_info, nullptr);
}
