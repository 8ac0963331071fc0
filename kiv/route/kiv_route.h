#pragma once
// Where a complete request goes once the reader has it: the request dispatch (messages 301, 302,
// 303) and the continuation dispatch (body pieces 304, 305). Both take the client whose rhp holds
// the message; a non-zero result means the receiver took the message over (the read callback then
// clears rhp), 0 leaves it as the client's current request.

#include "kiv_core_tables.h"

struct kiv_dispatch_t {
  int (*request)(cli_t *c) = nullptr;    // http_request_msg
  int (*body_cont)(cli_t *c) = nullptr;  // http_request_cont_msg
};

// Replaces the table; null members take the handler's own forms (install({}) restores them).
void kiv_dispatch_install(const kiv_dispatch_t &table);

int http_request_msg(cli_t *c);
int http_request_cont_msg(cli_t *c);
