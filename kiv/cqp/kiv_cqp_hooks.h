#pragma once
// What the CQP links call in the areas above them (the hook tables: kiv/core/kiv_core_hooks.h).
// kiv/kiv_hooks.cpp fills it at start-up, and start-up checks that every member is set.
#include "http_hdr.h"

struct kiv_cqp_hooks_t {
  // Whether a path falls under a proxy route's path prefix.
  bool (*route_prefix_fits)(const char *prefix, const char *path) = nullptr;
  // A push server's message to its users "key=id": ids "ALL" (any case) or a ','-separated list.
  void (*push_to_ids)(const char *key, const char *ids, const char *msg, int len) = nullptr;
  // A push server's answer 1508 on slot s; takes hp.
  void (*push_preservice_answer)(int s, header_t *hp) = nullptr;
  // The push server on slot s is gone: its questions and users go.
  void (*push_server_gone)(int s) = nullptr;
};

extern kiv_cqp_hooks_t kiv_cqp_hooks;
