// Web-status requests: the path grammar, the {"name","data"} envelope, the error document, the
// basic information and the whole page that gathers the other documents.
#include <cjson/cJSON.h>
#include <json-c/json.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "kiv_http1.h"
#include "kiv_webstatus.h"
#include "ovconfig.h"
#include "ovlog.h"
#include "ovshm.h"
#include "ovstat_collect.h"
#include "ovstatus.h"
#include "rest/kiv_rest.h"

namespace {

// The row with a null text ends the table, so new codes must go before it. A code without a row
// makes error_class return null.
struct error_msg_row {
  int code;
  const char *text;
};
constexpr error_msg_row error_msg_table[] = {
    {400, "Bad request"},
    {500, "Internal server error"},
    {0,   nullptr},
};

const char *error_class(int code) {
  for (const error_msg_row *r = error_msg_table; r->text != nullptr; r++)
    if (r->code == code) return r->text;
  return nullptr;
}

// Points into the configuration image or at a literal, so callers must not free it. Without an
// image the name is empty.
const char *node_name() { return _shmc.node != nullptr ? _shmc.node->name : ""; }

// The comparison is exact and case-sensitive, which stat_route needs to tell "T" from "t".
bool is(const char *segment, const char *word) { return std::strcmp(segment, word) == 0; }

void system_clock(struct timeval *now) { gettimeofday(now, nullptr); }

using doc_fn = json_object *(*)(cli_t *c);
// Indexed by the webstatus_doc value, so the order here must be that of the enumeration. The
// assertion below compares the number of entries and cannot notice two that are swapped.
constexpr doc_fn kDocuments[] = {
    getWebStatusInfo,            // WS_WHOLE_PAGE
    getBasicInfoJson,            // WS_BASIC_INFO
    getNodeConfigJson,           // WS_NODE_CONFIG
    getClientInfoJson,           // WS_CLIENT_INFO
    getServerInfoJson,           // WS_SERVER_INFO
    getKivThreadSummaryStatJson, // WS_THREAD_SUMMARY
    getKivThreadDetailStatJson,  // WS_THREAD_DETAIL
    getReverseProxyGroupStatJson,// WS_RPROXY_GROUP
    getReverseProxyStatJson,     // WS_RPROXY
    getServiceStatJson,          // WS_SERVICE
    getServerProcessStatJson,    // WS_SERVER_PROCESS
};
// WS_NOT_FOUND doubles as the number of documents, so it has to stay right behind the last of
// them. webstatus_request turns that value away before it uses the table.
static_assert(std::size(kDocuments) == WS_NOT_FOUND);

void answer_error(cli_t *c, int status) {
  c->http_status = status;
  send_http_error(c);
}

}  // namespace

// The documents here read the current time through this pointer, so replacing it changes the time
// for all of them at once.
void (*webstatus_clock)(struct timeval *now) = system_clock;

// --- Grammar ---

namespace {

struct stat_kind {
  const char *word;
  webstatus_doc doc;
};
constexpr stat_kind kStatKinds[] = {
    {"rproxyg", WS_RPROXY_GROUP},
    {"rproxy",  WS_RPROXY},
    {"svc",     WS_SERVICE},
    {"spr",     WS_SERVER_PROCESS},
};

// The field value counts for "thread" alone, where its case selects the summary or the detail; for
// the other words it is ignored.
webstatus_doc stat_route(const rest_service_scratch &f) {
  if (is(f.field_name, "thread")) {
    if (is(f.field_value, "T")) return WS_THREAD_SUMMARY;
    if (is(f.field_value, "t")) return WS_THREAD_DETAIL;
    return WS_NOT_FOUND;
  }
  for (const stat_kind &k : kStatKinds)
    if (is(f.field_name, k.word)) return k.doc;
  return WS_NOT_FOUND;
}

}  // namespace

// Only "stat" looks beyond the first segment: "stat", "thread", "T" leads to WS_THREAD_SUMMARY,
// while "svrinfo" gives WS_SERVER_INFO whatever follows it.
webstatus_doc webstatus_route(const rest_service_scratch &f) {
  if (f.service_value[0] == '\0') return WS_WHOLE_PAGE;
  if (is(f.service_value, "orvaneinfo")) return WS_BASIC_INFO;
  if (is(f.service_value, "nodeconfig")) return WS_NODE_CONFIG;
  if (is(f.service_value, "cliinfo")) return WS_CLIENT_INFO;
  if (is(f.service_value, "svrinfo")) return WS_SERVER_INFO;
  if (is(f.service_value, "stat")) return stat_route(f);
  return WS_NOT_FOUND;
}

void webstatus_request(cli_t *c, const rest_service_scratch &f) {
  const webstatus_doc which = webstatus_route(f);
  // A path that names no document is answered as any missing page is: not as a refused method,
  // a server fault or a 200 that carries an error.
  if (which == WS_NOT_FOUND) return answer_error(c, 404);
  json_object *data = kDocuments[which](c);
  // A missing document and a failed envelope both leave env null and end in a 500. The release
  // below covers both cases, since json_object_put accepts null.
  json_object *env = data != nullptr ? json_object_new_object() : nullptr;
  if (env == nullptr) {
    json_object_put(data);
    return answer_error(c, 500);
  }
  json_object_object_add(env, "name", json_object_new_string(node_name()));
  // From here env owns data, so releasing env releases the document too.
  json_object_object_add(env, "data", data);
  // The text belongs to env and goes away with it, so it must be copied before env is released
  // below.
  const char *text = json_object_to_json_string(env);
  const size_t len = text != nullptr ? std::strlen(text) : 0;
  // The reply routine takes over a body from cJSON's allocator.
  char *body = text != nullptr ? static_cast<char *>(cJSON_malloc(len + 1)) : nullptr;
  if (body != nullptr) std::memcpy(body, text, len + 1);
  json_object_put(env);
  if (body == nullptr) return answer_error(c, 500);
  send_rest_200_response(c, body);
}

// --- Shared helpers ---

const char *webstatus_status_name(int status) {
  // The range check comes before the table access, so a damaged or unknown status gives "UNKNOWN"
  // instead of a read outside the table.
  return status >= 0 && status < OVST_SHORTSTR_COUNT ? _status_shortstr_tab[status] : "UNKNOWN";
}

// The buffer must hold at least 64 bytes. Numbers are not padded, so a time can read "2024-3-5
// 9:7:2". The result is buf itself, and a second call with the same buffer overwrites it.
const char *webstatus_local_time(time_t t, char *buf) {
  struct tm tm {};
  localtime_r(&t, &tm);
  std::snprintf(buf, 64, "%d-%d-%d %d:%d:%d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// Counts full minutes: 119 seconds give 1.
int32_t webstatus_active_minutes(time_t start, time_t now) { return static_cast<int32_t>((now - start) / 60); }

long webstatus_elapsed(const struct timeval &start, const struct timeval &now) {
  long secs = static_cast<long>(now.tv_sec - start.tv_sec);
  if (now.tv_usec < start.tv_usec) secs--;
  return secs;
}

// json-c gets a signed 32-bit number, so a counter above 2147483647 shows as negative: 4294967295
// becomes -1.
json_object *webstatus_int(uint32_t v) { return json_object_new_int(static_cast<int32_t>(v)); }

// Takes over the items whether or not it succeeds, so callers can pass freshly made values without
// keeping them. A null item stays in its place as JSON null, which keeps the later columns where
// readers expect them.
json_object *webstatus_row(std::initializer_list<json_object *> items) {
  json_object *a = json_object_new_array();
  if (a == nullptr) {
    for (json_object *o : items) json_object_put(o);
    return nullptr;
  }
  for (json_object *o : items) json_object_array_add(a, o);
  return a;
}

void webstatus_trace(cli_t *c, const char *what) {
  ovlog(OVLOGGER_KIV, OVLOG_TRACE, "%x: %s: clip=%p", c->clid, what, static_cast<void *>(c));
}

// Must succeed before v is used. On false the document functions return null, which
// webstatus_request answers with a 500 and the whole page stores as a null part.
bool webstatus_view(stat_view *v) { return _shmc.node != nullptr && stat_view_load(v) > 0; }

bool webstatus_serving(int h) { return stat_kiv_runs(stat_kiv_status(h)); }

// Lists all handlers from 0 to v.kiv - 1. One that does not run still gets its entry, with an
// empty row array, because fill is called for running handlers only.
json_object *webstatus_per_handler(const stat_view &v, const char *key, unsigned with, webstatus_fill_fn fill) {
  json_object *doc = json_object_new_object();
  if (doc == nullptr) return nullptr;
  struct timeval now;
  webstatus_clock(&now);
  json_object *list = json_object_new_array();
  for (int h = 0; list != nullptr && h < v.kiv; h++) {
    json_object *one = json_object_new_object();
    if (one == nullptr) {
      // The null entry keeps the later handlers at the position that matches their number.
      json_object_array_add(list, nullptr);
      continue;
    }
    const int status = stat_kiv_status(h);
    json_object_object_add(one, "name", json_object_new_int(h));
    if (with & WS_WITH_PID) json_object_object_add(one, "pid", json_object_new_int(stat_kiv_pid(h)));
    if (with & WS_WITH_STATUS) json_object_object_add(one, "status", json_object_new_string(webstatus_status_name(status)));
    json_object *rows = json_object_new_array();
    // The current time is taken once per document, so every row's ages share it.
    if (rows != nullptr && stat_kiv_runs(status)) fill(v, h, rows, now);
    json_object_object_add(one, key, rows);
    json_object_array_add(list, one);
  }
  json_object_object_add(doc, "kiv", list);
  return doc;
}

// --- Documents ---

json_object *getErrorMessageJson(cli_t *c, int code, const char *fmt, ...) {
  webstatus_trace(c, "getErrorMessageJson");
  // The class text, ": " and the detail share one buffer of 8,192 bytes.
  char message[8192];
  const char *cls = error_class(code);
  // For 400 the prefix "Bad request: " has 13 characters, so the detail starts at message + 13 and
  // overwrites the terminator. Without a class text it starts at 0. A detail that is too long is
  // cut off at the buffer's end.
  const int used = cls != nullptr ? std::snprintf(message, sizeof message, "%s: ", cls) : 0;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(message + used, sizeof message - static_cast<size_t>(used), fmt, ap);
  va_end(ap);
  json_object *doc = json_object_new_object();
  if (doc == nullptr) return nullptr;
  json_object *err = json_object_new_object();
  if (err != nullptr) {
    json_object_object_add(err, "code", json_object_new_int(code));
    json_object_object_add(err, "message", json_object_new_string(message));
  }
  json_object_object_add(doc, "name", json_object_new_string(node_name()));
  json_object_object_add(doc, "error", err);
  return doc;
}

json_object *getBasicInfoJson(cli_t *c) {
  webstatus_trace(c, "getBasicInfoJson");
  json_object *doc = json_object_new_object();
  if (doc == nullptr) return nullptr;
  json_object *info = json_object_new_object();
  if (info == nullptr) {
    json_object_put(doc);
    return nullptr;
  }
  struct timeval now;
  webstatus_clock(&now);
  // Without the shared node record the start is set to the current time, which makes activeTime 0.
  const time_t start = _shms.node != nullptr ? _shms.node[0].nstime : now.tv_sec;
  char buf[64];
  // buf can be used again on the next line because json_object_new_string copies the text.
  json_object_object_add(info, "connectTime", json_object_new_string(webstatus_local_time(c->connect_time, buf)));
  json_object_object_add(info, "startTime", json_object_new_string(webstatus_local_time(start, buf)));
  json_object_object_add(info, "activeTime", json_object_new_int(webstatus_active_minutes(start, now.tv_sec)));
  json_object_object_add(doc, "orvaneInfo", info);
  return doc;
}

json_object *getWebStatusInfo(cli_t *c) {
  webstatus_trace(c, "getWebstatusinfo");
  json_object *doc = json_object_new_object();
  if (doc == nullptr) return nullptr;
  // A part that fails becomes null under its key and the others are still delivered. The parts
  // read the shared counters one after another, so their figures need not come from the same
  // instant.
  json_object_object_add(doc, "basicInfo", getBasicInfoJson(c));
  json_object_object_add(doc, "clientInfo", getClientInfoJsonForWebstatus(c));
  json_object_object_add(doc, "serverInfo", getServerInfoJsonForWebstatus(c));
  json_object_object_add(doc, "serviceInfo", getServiceStatJsonForWebstatus(c));
  json_object_object_add(doc, "proxyInfo", getProxyInfoJsonForWebstatus(c));
  json_object_object_add(doc, "threadInfo", getThreadInfoJson(c));
  return doc;
}
