#pragma once
// What the administration REST service calls in the areas above it (the hook tables:
// kiv/core/kiv_core_hooks.h). kiv/kiv_hooks.cpp fills it at start-up, and start-up checks that
// every member is set.
#include "kiv_core_tables.h"

struct rest_service_scratch;

struct kiv_rest_hooks_t {
  // Answers a GET on the web-status path of an ADMIN point.
  void (*web_status_request)(cli_t *c, const rest_service_scratch &f) = nullptr;
};

extern kiv_rest_hooks_t kiv_rest_hooks;
