#pragma once
// What a protocol reader and the request pipeline say to each other when a request head is
// complete. The protocols sit below the request areas, so they reach the pipeline through the
// hook table (kiv_core_hooks.h) and only these types are shared.

#include "kiv_core_tables.h"

enum class kiv_head_result {
  dispatch,  // every step passed: the caller frames the body and hands the request on
  tunnel,    // a CONNECT request is set up; its tunnel takes the packet as it is
  later,     // the protocol holds the request back until it is whole (take_now said no)
  refused,   // an HTTP error: status and text are set, the caller answers it
  failed,    // the connection cannot go on
};

struct kiv_head_protocol {
  // After the header checks, before the head counts as done (the HTTP/1.1 upgrade to HTTP/2). A
  // negative result fails the connection. May be null.
  int (*upgrade)(cli_t *c) = nullptr;
  // Once the client's real address is known (the status row, the body clock). May be null.
  void (*head_done)(cli_t *c) = nullptr;
  // Once the target is chosen and before anything is counted against the client: false holds
  // the request back (kiv_head_result::later). Null takes every request now.
  bool (*take_now)(const cli_t *c) = nullptr;
};
