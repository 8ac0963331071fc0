#pragma once
// The static file server: what the request dispatch, the reply relay and the authentication
// completion hand a request to when its server type is HTML, and what the handler calls at
// start-up and at the end of each static reply.

#include "kiv_core_tables.h"

// Serves one request and takes the packet over. 1: answered or handed on (an error reply sent
// by a step that returns 1 included); -1: an error reply was sent or the connection closed, or
// (with no reply) the method is not one the static server answers.
int htmls_request_to_worker(cli_t *c, header_t *rhp);

// Start-up: the static server's settings. -1 ends start-up.
int init_htmls();

// The end of a static reply: releases the client's transfer state.
void htmls_response_finished(cli_t *c);
