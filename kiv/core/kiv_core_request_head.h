#pragma once
// What the request pipeline (route/) answers a protocol once a request head is complete. The
// HTTP/1 reader is driven by route, which calls the pipeline itself; HTTP/2 streams, whose area
// sits below route, reach it through the hook table (kiv_core_hooks.h), so only these types are
// shared.

#include "kiv_core_tables.h"

enum class kiv_head_result {
  dispatch,  // every step passed: the caller frames the body and hands the request on
  tunnel,    // a CONNECT request is set up; its tunnel takes the packet as it is
  later,     // the protocol holds the request back until it is whole (take_now said no)
  refused,   // an HTTP error: status and text are set, the caller answers it
  failed,    // the connection cannot go on
};

// What a protocol below route does at a fixed point of the steps (HTTP/1's own points are
// route's to call).
struct kiv_head_protocol {
  // Once the target is chosen and before anything is counted against the client: false holds
  // the request back (kiv_head_result::later). Null takes every request now.
  bool (*take_now)(const cli_t *c) = nullptr;
};
