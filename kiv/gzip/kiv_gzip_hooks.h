#pragma once
// What reply compression calls in the areas above it (the hook tables:
// kiv/core/kiv_core_hooks.h). kiv/kiv_hooks.cpp fills it at start-up, and start-up checks that
// every member is set.
#include "http_hdr.h"
#include "kiv_core_tables.h"

struct kiv_gzip_hooks_t {
  // A compression worker's result for an engine reply (result null: no output yet), and the end
  // of such a compression without its last piece; the engine reads again.
  void (*compress_worker_result)(cli_t *c, header_t *result) = nullptr;
  void (*compress_release_source)(cli_t *c) = nullptr;
};

extern kiv_gzip_hooks_t kiv_gzip_hooks;
