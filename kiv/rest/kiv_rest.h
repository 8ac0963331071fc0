#pragma once
// The REST interface of ADMIN connections: the routing-configs resource (the host-routing table)
// and the web-status path.

#include <cstddef>

#include "kiv.h"

// The path segments of one request, each at most 255 characters ("" when absent).
struct rest_service_scratch {
  char service_name[256];
  char service_value[256];
  char field_name[256];
  char field_value[256];
};
static_assert(sizeof(rest_service_scratch) == 1024);

// Answers one complete request of an ADMIN connection; requests with a method other than GET,
// POST, PUT and DELETE are not answered and their connection is closed.
void rest_request_msg(cli_t *c);
// The reader of ADMIN connections (kiv_core_hooks.readers[KIV_READ_ADMIN]): a complete request
// goes to rest_request_msg.
void rest_read_event(ovev *ev, void *arg);
// Fills the fields from the request path. 0, or -1 after the 404 or 400 reply.
int rest_parse_request_url(cli_t *c, header_t *rq, rest_service_scratch *f);
// The fields of a request path, split at '/' with empty segments skipped (segments after the
// fourth are ignored). 0 when the path names a resource; otherwise the status that refuses it:
// 400 for a segment longer than a field or a routing-configs path whose third segment is not
// "destinations", 404 when the first segment is neither "routing-configs" nor web_status_path.
int rest_split_path(const char *path, const char *web_status_path, rest_service_scratch *f);
// One routing-configs request applied to this handler's host-routing table; body (body_len bytes,
// no NUL needed) is the request body or null. The status to answer: 200 (a GET's document printed
// into *doc, release with cJSON_free), 400, 405 or 500; 0 for a method that is not answered.
int rest_routing_request(int method, const rest_service_scratch &f, const char *body, size_t body_len, char **doc);
// Queues the 200 reply with the body (taken over, released here; null for none) and, after a
// change, hands the table to the file writer. 0, or -1 when the reply buffer cannot be had.
int send_rest_200_response(cli_t *c, char *body);

// The web-status documents of the ADMIN point (kiv_rest_status.cpp).
void rest_web_status_request(cli_t *c, const rest_service_scratch &f);
