#pragma once
// From a complete request head to the dispatch, the same steps for every protocol: the header
// checks, the choice of service, request-rate blocking, the URL character set, the header rules,
// rewriting, the arrival log and the TLS variables. Once the request packet is built in the
// client record, the steps run once and their caller acts on the result: route itself for an
// HTTP/1 head (kiv_route_intake.cpp), the HTTP/2 streams through the hook table. What only one
// protocol does at a fixed point of the sequence is HTTP/1's own, named here (the h2c upgrade,
// the head's end), or a lower protocol's kiv_head_protocol.

#include "core/kiv_core_request_head.h"

// A head HTTP/2 carried (kiv_h2_hooks.request_head).
kiv_head_result kiv_request_head(cli_t *c, const kiv_head_protocol &proto);
// A head the HTTP/1 reader completed: the same steps, with HTTP/1's points.
kiv_head_result kiv_http1_request_head(cli_t *c);
