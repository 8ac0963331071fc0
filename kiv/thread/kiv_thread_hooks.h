#pragma once
// What the worker threads call in the areas above them (the hook tables: kiv/core/kiv_core_hooks.h).
// kiv/kiv_hooks.cpp fills it at start-up, and start-up checks that every member is set.
#include "kiv_core_tables.h"

struct kiv_thread_hooks_t {
  // Sets up the per-worker TLS tables for that many workers: false when they could not be made.
  bool (*tls_thread_setup)(int workers) = nullptr;
};

extern kiv_thread_hooks_t kiv_thread_hooks;
