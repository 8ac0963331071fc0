#pragma once
// What the engines' links call in the areas above them (the hook tables:
// kiv/core/kiv_core_hooks.h). kiv/kiv_hooks.cpp fills it at start-up, and start-up checks that
// every member is set.

struct kiv_zsv_hooks_t {
  // An engine's group goes, and its administration channel with it (kept untyped: the channels'
  // area sits above this one).
  void (*engine_channel_close)(void *channel) = nullptr;
};

extern kiv_zsv_hooks_t kiv_zsv_hooks;
