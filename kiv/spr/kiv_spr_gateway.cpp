// File-gateway requests: a step of a UsePOSvc URI (pre-, post-, error- or main processing) goes
// to its engine service as a POST whose body is a JSON document naming the service and the
// original request.
#include <cjson/cJSON.h>

#include <cstring>
#include <string>

#include "http_hdr.h"
#include "hostroute/kiv_hostroute.h"
#include "kiv.h"
#include "ovhttp_access.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovmsg.h"
#include "spr/kiv_spr.h"

namespace {

const char *packet_str(const header_t *rq, int off) {
  return off > 0 ? reinterpret_cast<const char *>(rq + 1) + off : nullptr;
}

// The formatted JSON text of the step; empty on failure.
std::string gateway_document(const header_t *rq, const char *service, const char *path, bool with_body) {
  const auto *h = reinterpret_cast<const http_hdr *>(rq + 1);
  kiv_cjson_hooks();
  cJSON *root = cJSON_CreateObject();
  cJSON *head = cJSON_AddObjectToObject(root, "header");
  cJSON *dto = cJSON_AddObjectToObject(root, "dto");
  std::string out;
  if (head != nullptr && dto != nullptr) {
    cJSON_AddStringToObject(head, "service", service != nullptr ? service : "");
    if (with_body && h->content > 0 && h->plen > 0) {
      const std::string body(reinterpret_cast<const char *>(h) + h->content, static_cast<size_t>(h->plen));
      cJSON_AddStringToObject(dto, "body", body.c_str());
    }
    if (path != nullptr) cJSON_AddStringToObject(dto, "path", path);
    const char *uri = packet_str(rq, h->uri[KIVP_URI_PATH]);
    cJSON_AddStringToObject(dto, "origin_uri", uri != nullptr ? uri : "");
    cJSON_AddStringToObject(dto, "origin_method", get_method_name(h->method));
    if (char *text = cJSON_Print(root)) {
      out = text;
      cJSON_free(text);
    }
  }
  cJSON_Delete(root);
  return out;
}

}  // namespace

header_t *spr_gateway_request(const header_t *rq, const char *service, const char *path, bool with_body) {
  const auto *h = reinterpret_cast<const http_hdr *>(rq + 1);
  const std::string doc = gateway_document(rq, service, path, with_body);
  if (doc.empty()) return nullptr;
  // The packet up to its body: the strings the converters read stay where they are.
  const int keep = h->content >= 1 && h->content <= rq->svci.len ? h->content : rq->svci.len;
  const int len = static_cast<int>(doc.size());
  const size_t size = OVMSG_HDR_SIZE + static_cast<size_t>(keep) + doc.size();
  auto *out = static_cast<header_t *>(OVMEM_ALLOC(size, "(posvc)client request", OVMEM_CLIENT));
  if (out == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(size), OVLOG_POS);
    return nullptr;
  }
  memcpy(out, rq, OVMSG_HDR_SIZE + static_cast<size_t>(keep));
  auto *oh = reinterpret_cast<http_hdr *>(out + 1);
  memcpy(reinterpret_cast<char *>(oh) + keep, doc.data(), doc.size());
  out->svci.len = keep + len;
  out->asize = out->svci.len;
  oh->content = keep;
  oh->method = OV_METHOD_POST;
  oh->clen = len;
  oh->plen = len;
  out->clen = len;
  // The high half of the body length: the document is all the engine gets.
  out->txclii = 0;
  return out;
}
