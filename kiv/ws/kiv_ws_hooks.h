#pragma once
// What the WebSocket relay calls in the areas above it (the hook tables:
// kiv/core/kiv_core_hooks.h). kiv/kiv_hooks.cpp fills it at start-up, and start-up checks that
// every member is set.
#include "http_hdr.h"
#include "kiv_core_tables.h"

struct kiv_ws_hooks_t {
  // Ends process s's turn: c a client whose request the process gives back, or null; then what
  // comes next for the process (spr_after_release). 1, or -1 when a SUSPEND answer could not be
  // built.
  int (*spr_release)(int s, cli_t *c, bool resume_reading) = nullptr;
  // A reply from process s with no request in progress: dropped and logged; takes hp.
  void (*spr_drop_unsolicited)(int s, header_t *hp) = nullptr;
};

extern kiv_ws_hooks_t kiv_ws_hooks;
