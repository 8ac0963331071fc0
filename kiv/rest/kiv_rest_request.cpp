// REST requests of ADMIN connections: the address check, the path split and the routing-configs
// resource, whose changes go to this handler's host-routing table and to the routing file.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/kiv_core_access.h"
#include "core/kiv_core_reply_head.h"
#include "hostroute/kiv_hostroute.h"
#include "kiv_http1.h"
#include "ovconfig.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovreply.h"
#include "rest/kiv_rest.h"
#include "route/kiv_route.h"

namespace {

constexpr const char kRoutingConfigs[] = "routing-configs";
constexpr const char kDestinations[] = "destinations";
// Header room of a 200 reply; the body comes on top.
constexpr int kReplySize = 2144;

// The ADMIN record whose listening point took the connection (the first one when none says so).
const admin_info_t *admin_of(const cli_t *c) {
  const int count = _shmc.sysinfo != nullptr && _shmc.admin != nullptr ? _shmc.sysinfo->admin_count : 0;
  for (int a = 0; a < count; a++)
    for (int k = 0; k < 100 && _shmc.admin[a].listen[k].port > 0; k++)
      if (_shmc.admin[a].listen[k].port == c->local_sa->port) return &_shmc.admin[a];
  return count > 0 ? &_shmc.admin[0] : nullptr;
}

// A request nobody answers: its connection goes at once, so the client does not wait for a
// reply that never comes.
void drop_unanswered(cli_t *c) {
  kivc_set_request(c, nullptr);
  connectionCloseWithCaller(c, 1);
}

int answer_status(cli_t *c, int status) {
  c->http_status = status;
  send_http_error(c);
  return -1;
}

// The body bytes the packet carries (not NUL-terminated); null when it carries none.
const char *body_bytes(const header_t *rq, size_t *len) {
  const http_hdr *h = request_of(rq);
  if (h->content < static_cast<int>(sizeof(http_hdr)) || h->plen <= 0 ||
      static_cast<int64_t>(h->content) + h->plen > rq->svci.len)
    return nullptr;
  *len = static_cast<size_t>(h->plen);
  return reinterpret_cast<const char *>(rq + 1) + h->content;
}

// Whether the bytes are UTF-8 (no overlong form, no surrogate, nothing past U+10FFFF). JSON is
// UTF-8 text: a host or destination in another encoding, stored, would make every document that
// lists it unreadable to a strict parser.
bool utf8_text(const char *s, size_t len) {
  const auto *p = reinterpret_cast<const unsigned char *>(s);
  for (size_t i = 0; i < len;) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      i++;
      continue;
    }
    const int more = b >= 0xc2 && b <= 0xdf ? 1 : b >= 0xe0 && b <= 0xef ? 2 : b >= 0xf0 && b <= 0xf4 ? 3 : -1;
    if (more < 0 || len - i <= static_cast<size_t>(more)) return false;
    uint32_t cp = b & (0x3fu >> more);
    for (int k = 1; k <= more; k++) {
      const unsigned char c = p[i + static_cast<size_t>(k)];
      if ((c & 0xc0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3fu);
    }
    static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[more] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += static_cast<size_t>(more) + 1;
  }
  return true;
}

const cJSON *member(const cJSON *obj, const char *name) {
  return cJSON_IsObject(obj) ? cJSON_GetObjectItemCaseSensitive(obj, name) : nullptr;
}

// {"destinations": [...]} of the host, with "host" first when asked, printed.
char *host_document(const char *host, bool with_host) {
  cJSON *doc = host_routing_host_json(host, with_host);
  char *text = doc != nullptr ? cJSON_Print(doc) : nullptr;
  cJSON_Delete(doc);
  return text;
}

int printed(char *text, char **doc) {
  if (text != nullptr && !utf8_text(text, std::strlen(text))) {
    // Only the routing file read at start could have brought such bytes; the document is
    // refused rather than sent as JSON that is not.
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-05097] A routing document holds bytes that are not UTF-8; it is not sent.");
    cJSON_free(text);
    text = nullptr;
  }
  *doc = text;
  return text != nullptr ? 200 : 500;
}

// ---- One function per request shape, each giving the status to answer ----

// The request as one shape sees it: the path's fields, the body's JSON (null for the shapes that
// take none) and its raw bytes, and where a GET puts its printed document.
struct rest_call {
  const rest_service_scratch &f;
  const cJSON *json;
  const char *bytes;
  size_t len;
  char **doc;
};
using rest_fn = int (*)(const rest_call &r);

int get_all(const rest_call &r) { return printed(get_json_routing_config(), r.doc); }
// A host that is not listed reads as a host without destinations; its name is UTF-8 (the path
// split saw to that), so the document stays JSON.
int get_host(const rest_call &r) { return printed(host_document(r.f.service_value, true), r.doc); }
int get_destinations(const rest_call &r) { return printed(host_document(r.f.service_value, false), r.doc); }

// A new host with its destinations; an element that is not a text stops the walk with 400 and
// what was added before it stays.
// A host the body names for the table: a name or address the table keeps (never empty).
bool body_host(const cJSON *host) { return cJSON_IsString(host) && host_routing_host_ok(host->valuestring); }

int post_host(const rest_call &r) {
  const cJSON *host = member(r.json, "host");
  const cJSON *dests = member(r.json, kDestinations);
  if (!body_host(host) || !cJSON_IsArray(dests) || is_exist_in_host_list(host->valuestring)) return 400;
  if (host_list_add(host->valuestring) < 0) return 500;
  return host_routing_add_array(host->valuestring, dests) ? 200 : 400;
}

// The fourth segment only completes the shape; the body names the destination.
int post_destination(const rest_call &r) {
  const cJSON *d = member(r.json, "destination");
  if (!host_routing_host_ok(r.f.service_value) || !cJSON_IsString(d) || !host_routing_destination_ok(d->valuestring))
    return 400;
  return host_routing_add(r.f.service_value, d->valuestring) == 1 ? 200 : 400;
}

int put_all(const rest_call &r) {
  rest_delete_all_routing_configs();
  return r.bytes != nullptr && apply_to_host_routing_len(r.bytes, r.len, nullptr, 0) == 0 ? 200 : 400;
}

void remove_host(const char *host) {
  host_routing_del_hostvalue(host);
  host_list_del(host);
}

// The host of the path goes with its rules; the body's host is listed with the body's rules.
int put_host(const rest_call &r) {
  const cJSON *host = member(r.json, "host");
  const cJSON *dests = member(r.json, kDestinations);
  if (!body_host(host) || !cJSON_IsArray(dests)) return 400;
  remove_host(r.f.service_value);
  if (host_list_add(host->valuestring) < 0) return 500;
  return host_routing_add_array(host->valuestring, dests) ? 200 : 400;
}

// The host keeps its place in the list; only its rules are replaced.
int put_destinations(const rest_call &r) {
  const cJSON *dests = member(r.json, kDestinations);
  if (!host_routing_host_ok(r.f.service_value) || !cJSON_IsArray(dests)) return 400;
  host_routing_del_hostvalue(r.f.service_value);
  if (host_list_add(r.f.service_value) < 0) return 500;
  return host_routing_add_array(r.f.service_value, dests) ? 200 : 400;
}

int delete_all(const rest_call &) {
  rest_delete_all_routing_configs();
  return 200;
}
int delete_host(const rest_call &r) {
  remove_host(r.f.service_value);
  return 200;
}
int delete_destination(const rest_call &r) {
  host_routing_del(r.f.service_value, r.f.field_value);
  return 200;
}

int not_allowed(const rest_call &) { return 405; }

// The routing-configs shapes: a row per method, a column per number of path segments (1 to 4).
struct rest_row {
  int method;
  bool needs_body;
  rest_fn by_segments[4];
};
constexpr rest_row kRoutingConfigsTable[] = {
    {OV_METHOD_GET,    false, {get_all,    get_host,    get_destinations, not_allowed}},
    {OV_METHOD_POST,   true,  {post_host,  not_allowed, not_allowed,      post_destination}},
    {OV_METHOD_PUT,    true,  {put_all,    put_host,    put_destinations, not_allowed}},
    {OV_METHOD_DELETE, false, {delete_all, delete_host, not_allowed,      delete_destination}},
};

const rest_row *row_of(int method) {
  for (const rest_row &r : kRoutingConfigsTable)
    if (r.method == method) return &r;
  return nullptr;
}

int segment_count(const rest_service_scratch &f) {
  if (f.field_value[0] != '\0') return 4;
  if (f.field_name[0] != '\0') return 3;
  return f.service_value[0] != '\0' ? 2 : 1;
}

}  // namespace

int rest_split_path(const char *path, const char *web_status_path, rest_service_scratch *f) {
  std::memset(f, 0, sizeof *f);
  if (path == nullptr) path = "";
  char *fields[4] = {f->service_name, f->service_value, f->field_name, f->field_value};
  int n = 0;
  for (const char *p = path; *p != '\0';) {
    if (*p == '/') {
      p++;
      continue;
    }
    const size_t len = std::strcspn(p, "/");
    // A segment the fields cannot hold would name a different host or destination once cut.
    if (len > 255) return 400;
    // A segment names a host or a destination, which the documents show as JSON text.
    if (!utf8_text(p, len)) return 400;
    if (n < 4) std::memcpy(fields[n], p, len);
    n++;
    p += len;
  }
  const bool status_path = web_status_path != nullptr && web_status_path[0] != '\0' &&
                           std::strcmp(f->service_name, web_status_path) == 0;
  if (!status_path && std::strcmp(f->service_name, kRoutingConfigs) != 0) return 404;
  if (!status_path && n >= 3 && std::strcmp(f->field_name, kDestinations) != 0) return 400;
  return 0;
}

int rest_routing_request(int method, const rest_service_scratch &f, const char *body, size_t body_len,
                         char **doc) {
  *doc = nullptr;
  const rest_row *row = row_of(method);
  if (row == nullptr) return 0;
  if (body_len == 0) body = nullptr;
  const rest_fn fn = row->by_segments[segment_count(f) - 1];
  if (row->needs_body && fn != not_allowed && body != nullptr &&
      (!utf8_text(body, body_len) || host_routing_json_names_nul(body, body_len)))
    return 400;
  cJSON *json = nullptr;
  if (row->needs_body && fn != not_allowed && fn != put_all) {
    kiv_cjson_hooks();
    json = body != nullptr ? cJSON_ParseWithLength(body, body_len) : nullptr;
    if (json == nullptr) return 400;
  }
  const int status = fn(rest_call{f, json, body, body_len, doc});
  cJSON_Delete(json);
  return status;
}

int rest_parse_request_url(cli_t *c, header_t *rq, rest_service_scratch *f) {
  const admin_info_t *adm = admin_of(c);
  const int status = rest_split_path(kivp_str_at(rq, request_of(rq)->uri[KIVP_URI_PATH]),
                                     adm != nullptr ? adm->WebStatusPath : nullptr, f);
  return status == 0 ? 0 : answer_status(c, status);
}

int send_rest_200_response(cli_t *c, char *body) {
  const int len = body != nullptr ? static_cast<int>(std::strlen(body)) : 0;
  const int size = kReplySize + len;
  ov_owned<header_t> hp = ov_own(static_cast<header_t *>(OVMEM_ALLOC(static_cast<size_t>(size), "response", OVMEM_HEADER)));
  if (hp == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", size, OVLOG_POS);
    if (body != nullptr) cJSON_free(body);
    drop_unanswered(c);
    return -1;
  }
  set_http_hp(hp.get(), size);
  c->http_status = 200;
  // HTTP/0.9 has no status line: its fields have always gone out alone.
  const bool http09 = c->protono <= 0xFFFF;
  ov_reply_head &h = kiv_reply_head_start(c);
  bool ok = (http09 || ov_reply_head_basic(&h, -1, 200, nullptr, c->protono, OVCONN_CLOSE)) &&
            h.add("Content-Length", std::to_string(len)) && (body == nullptr || h.add("Content-Type", "application/json"));
  h.body = len > 0 ? ov_reply_head::body_kind::length : ov_reply_head::body_kind::none;
  h.source = ov_reply_head::body_source::packet;
  h.length = len;
  ok = ok && (http09 ? h.append_http1(ov_lend(hp)) : kiv_reply_head_put(c, h, ov_lend(hp))) > 0;
  ok = ok && write_to_obuf(body, len, ov_lend(hp)) >= 0;
  if (body != nullptr) cJSON_free(body);
  if (!ok) {
    drop_unanswered(c);
    return -1;
  }
  hp->clen = len;
  hp->msgtype = OVREPLY_CLOSE;
  hp->clid = c->clid;
  hp->seqno = c->seqno;
  const int method = c->rhp != nullptr ? request_of(c->rhp)->method : 0;
  if (method == OV_METHOD_POST || method == OV_METHOD_PUT || method == OV_METHOD_DELETE) host_routing_save();
  kiv_keep_and_send(c, hp.release());
  return 0;
}

void rest_request_msg(cli_t *c) {
  kiv_cjson_hooks();
  c->status = ST_RUNNING;
  c->seqno++;
  const admin_info_t *adm = admin_of(c);
  if (adm == nullptr || find_allowdeny(request_of(c->rhp), adm->AllowIp) != 1) {
    kivc_http_error(c, 403, "[ERR-05307] An ADMIN is denied of access. {admin=%s}", adm != nullptr ? adm->name : "");
    send_http_error(c);
    return;
  }
  const rest_row *row = row_of(request_of(c->rhp)->method);
  if (row == nullptr) {
    drop_unanswered(c);
    return;
  }
  rest_service_scratch f;
  if (rest_parse_request_url(c, c->rhp, &f) < 0) return;
  if (std::strcmp(f.service_name, kRoutingConfigs) != 0) {
    rest_web_status_request(c, f);
    return;
  }
  size_t len = 0;
  const char *body = body_bytes(c->rhp, &len);
  char *doc = nullptr;
  const int status = rest_routing_request(request_of(c->rhp)->method, f, body, len, &doc);
  if (status == 200)
    send_rest_200_response(c, doc);
  else
    answer_status(c, status);
}

namespace {

// The REST interface owns an administration request from here.
void take_rest(cli_t *c, header_t *) {
  rest_request_msg(c);
  c->rhp = nullptr;
}

}  // namespace

void rest_read_event(ovev *ev, void *arg) { kiv_read_request(ev, static_cast<cli_t *>(arg), read_restmsg_async, take_rest); }
