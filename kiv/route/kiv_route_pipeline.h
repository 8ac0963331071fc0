#pragma once
// From a complete request head to the dispatch, the same steps for every protocol: the header
// checks, the choice of service, request-rate blocking, the URL character set, the header rules,
// rewriting, the arrival log and the TLS variables. A protocol reader builds the request packet
// in the client record, calls kiv_request_head once, and acts on its result; what only one
// protocol does at a fixed point of the sequence comes in through kiv_head_protocol.

#include "core/kiv_core_request_head.h"

kiv_head_result kiv_request_head(cli_t *c, const kiv_head_protocol &proto);
