#pragma once
// What HTTP/2 calls in the areas above it (the hook tables: kiv/core/kiv_core_hooks.h).
// rproxy_refuse_body is called by route/ as well. kiv/kiv_hooks.cpp fills it at start-up, and
// start-up checks that every member is set.
#include "kiv_core_read.h"
#include "kiv_core_request_head.h"
#include "kiv_core_tables.h"

struct kiv_h2_hooks_t {
  // An HTTP/2 stream's complete request head, from the checks to the dispatch (HTTP/1's heads
  // route runs through the same steps itself).
  kiv_head_result (*request_head)(cli_t *c, const kiv_head_protocol &proto) = nullptr;
  // A proxied HTTP/2 stream's last frame has left (or the client reset it): the exchange ends
  // once. < 0 fails the connection.
  int (*rproxy_end_stream)(cli_t *c) = nullptr;
  // The client of the request a server process serves for c is gone while c itself lives on (an
  // HTTP/2 stream reset while its body still came): the process is told as a closing client's
  // would be.
  void (*spr_client_gone)(cli_t *c) = nullptr;
  // A body refused while it streams upstream: the exchange ends on both sides, true, when c's
  // body was streaming; false, the error reply goes out (also called by route/).
  bool (*rproxy_refuse_body)(cli_t *c) = nullptr;
  // The request an HTTP/2 stream slot holds, with the reader's result for it (ready: dispatch,
  // refused: its error reply, failed: the slot ends), goes on as a request read whole.
  void (*h2_stream_request)(cli_t *c, kiv_read result) = nullptr;
};

extern kiv_h2_hooks_t kiv_h2_hooks;
