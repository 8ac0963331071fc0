#pragma once
// What the server-process links call in the areas above them (the hook tables:
// kiv/core/kiv_core_hooks.h). kiv/kiv_hooks.cpp fills it at start-up, and start-up checks that
// every member is set.
#include "http_hdr.h"
#include "kiv_core_tables.h"

struct kiv_spr_hooks_t {
  // The reply relay, which sits above every back end. A registered server process's reply,
  // include, redirect, reroute or filtered header block: true taken, false not one of those.
  bool (*spr_reply_msg)(int s, header_t *hp) = nullptr;
  // What comes next for process s once its turn ended (the pending suspension, the next queued
  // request, the idle rules).
  void (*spr_after_release)(int s, bool host_routing_check) = nullptr;
  // A reply piece another handler forwarded to a client of this one: 1, or -1 dropped; takes hp.
  int (*relay_forwarded_reply)(int s, header_t *hp) = nullptr;
  // A WebSocket message that waited in a server queue goes to process s now: 1, or -1 with the
  // message freed.
  int (*ws_start_queued)(int s, cli_t *c, header_t *hp) = nullptr;
};

extern kiv_spr_hooks_t kiv_spr_hooks;
