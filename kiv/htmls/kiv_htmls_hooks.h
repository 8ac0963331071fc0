#pragma once
// What the static server calls in the areas above it (the hook tables:
// kiv/core/kiv_core_hooks.h). kiv/kiv_hooks.cpp fills it at start-up, and start-up checks that
// every member is set.
#include "http_hdr.h"
#include "kiv_core_tables.h"

struct kiv_htmls_hooks_t {
  // WebDAV on the static tree: a write request (PUT, DELETE, MKCOL, COPY, MOVE, upload POST) and a
  // PROPFIND handed to a worker: 1, or -1 and the caller answers 500; the next PROPFIND batch
  // once the previous one is written: 1, or -1 the connection was closed.
  int (*dav_write_request)(cli_t *c, header_t *rhp) = nullptr;
  int (*dav_propfind_request)(cli_t *c, header_t *rhp) = nullptr;
  int (*dav_propfind_next)(cli_t *c) = nullptr;
};

extern kiv_htmls_hooks_t kiv_htmls_hooks;
