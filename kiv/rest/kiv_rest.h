#pragma once
// The REST interface of ADMIN connections: the routing-configs resource (the host-routing table)
// and the web-status path.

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
// Fills the fields from the request path. 0, or -1 after the 404 or 400 reply.
int rest_parse_request_url(cli_t *c, header_t *rq, rest_service_scratch *f);
// Queues the 200 reply with the body (taken over, released here; null for none) and, after a
// change, hands the table to the file writer. 0, or -1 when the reply buffer cannot be had.
int send_rest_200_response(cli_t *c, char *body);

// The web-status documents of the ADMIN point (kiv_rest_status.cpp).
void rest_web_status_request(cli_t *c, const rest_service_scratch &f);
