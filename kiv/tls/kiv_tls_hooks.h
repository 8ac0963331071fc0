#pragma once
// What tls/ and the worker tasks it owns call in the areas above them (the hook tables:
// kiv/core/kiv_core_hooks.h). kiv/kiv_hooks.cpp fills it at start-up, and start-up checks that
// every member is set.
#include "kiv_core_tables.h"

struct kiv_tls_hooks_t {
  // A client whose TLS handshake finished on a worker gets its HTTP/2 state when it negotiated
  // HTTP/2: false when it could not have it, and the client is closed.
  bool (*h2_after_alpn)(cli_t *c) = nullptr;
  // An engine link's writer goes on after a worker wrote its TLS bytes.
  void (*spr_write_resume)(int s) = nullptr;
};

extern kiv_tls_hooks_t kiv_tls_hooks;
