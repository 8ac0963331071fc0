#pragma once
// The web-status documents of the ADMIN point: read-only JSON views of the node's configuration
// image and statistics rows, answered by the handler that took the request. Every document is
// built on the event loop from the shared rows as they are at that moment, without locks, so
// it is a snapshot that may mix values from before and after a writer's update.

#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>

#include "kiv.h"

struct json_object;
struct rest_service_scratch;
struct stat_view;

// What a web-status path asks for (the segments after the WebStatusPath segment).
enum webstatus_doc {
  WS_WHOLE_PAGE,
  WS_BASIC_INFO,
  WS_NODE_CONFIG,
  WS_CLIENT_INFO,
  WS_SERVER_INFO,
  WS_THREAD_SUMMARY,
  WS_THREAD_DETAIL,
  WS_RPROXY_GROUP,
  WS_RPROXY,
  WS_SERVICE,
  WS_SERVER_PROCESS,
  WS_NOT_FOUND,     // no such document (an unknown segment or kind, "stat/thread" without T or t): 404
};
webstatus_doc webstatus_route(const rest_service_scratch &f);

// Answers one GET on the web-status path: a 200 JSON reply, or the 405 or 500 error reply.
void webstatus_request(cli_t *c, const rest_service_scratch &f);

// --- Shared helpers (also used by the tests) ---

// Short status name; codes outside the name table give "UNKNOWN".
const char *webstatus_status_name(int status);
// Local time as "%d-%d-%d %d:%d:%d" without zero padding; buf holds 64 bytes.
const char *webstatus_local_time(time_t t, char *buf);
// Whole minutes from start to now.
int32_t webstatus_active_minutes(time_t start, time_t now);
// Seconds from start to now, borrowing a second when now's microseconds are behind.
long webstatus_elapsed(const struct timeval &start, const struct timeval &now);
// Counters wrap into the 32-bit integers of the documents.
json_object *webstatus_int(uint32_t v);
// An array of the given values, in order.
json_object *webstatus_row(std::initializer_list<json_object *> items);

// The trace line each document writes, naming it and the connection.
void webstatus_trace(cli_t *c, const char *what);
// The "options" text of the node document: the option groups ("ALL" for all of them), then the
// node-only words.
std::string webstatus_options_text(int options, int node_options);

// The clock of the documents' times (seconds and microseconds); a test sets a fixed one.
extern void (*webstatus_clock)(struct timeval *now);

// The node's name and the loaded counts; false when the image or the rows are not there.
bool webstatus_view(stat_view *v);
// Whether handler h is serving (status READY or BLOCK_LISTEN).
bool webstatus_serving(int h);
// {"kiv": [...]} with one object per handler: "name", then "pid" and "status" when asked, then
// key holding the handler's rows from fill (left empty unless the handler is serving).
enum { WS_WITH_PID = 0x1, WS_WITH_STATUS = 0x2 };
using webstatus_fill_fn = void (*)(const stat_view &v, int h, json_object *rows, const struct timeval &now);
json_object *webstatus_per_handler(const stat_view &v, const char *key, unsigned with, webstatus_fill_fn fill);

// --- Documents; null when the top object cannot be made ---

json_object *getErrorMessageJson(cli_t *c, int code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
json_object *getBasicInfoJson(cli_t *c);
json_object *getWebStatusInfo(cli_t *c);
json_object *getNodeConfigJson(cli_t *c);
json_object *getClientInfoJson(cli_t *c);
json_object *getClientInfoJsonForWebstatus(cli_t *c);
json_object *getServerInfoJson(cli_t *c);
json_object *getServerInfoJsonForWebstatus(cli_t *c);
json_object *getKivThreadSummaryStatJson(cli_t *c);
json_object *getKivThreadDetailStatJson(cli_t *c);
json_object *getThreadInfoJson(cli_t *c);
json_object *getServiceStatJson(cli_t *c);
json_object *getServiceStatJsonForWebstatus(cli_t *c);
json_object *getReverseProxyStatJson(cli_t *c);
json_object *getReverseProxyGroupStatJson(cli_t *c);
json_object *getProxyInfoJsonForWebstatus(cli_t *c);
json_object *getServerProcessStatJson(cli_t *c);
