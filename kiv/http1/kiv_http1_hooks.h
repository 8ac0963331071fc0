#pragma once
// What the HTTP/1 reader calls in the areas above it (the hook tables: kiv/core/kiv_core_hooks.h).
// kiv/kiv_hooks.cpp fills it at start-up, and start-up checks that every member is set.
#include "http_hdr.h"
#include "kiv_core_read.h"
#include "kiv_core_request_head.h"
#include "kiv_core_tables.h"

struct kiv_http1_hooks_t {
  // The Cookie header's step: routing cookies out, the rest into the packet's Cookie slot; -1
  // fails the header line.
  int (*cookie_header)(cli_t *c, char *value) = nullptr;
  // A refused upload body: its temporary file goes, the target stays as it was.
  void (*upload_drop)(cli_t *c) = nullptr;
  // HTTP/2 on a connection the HTTP/1 reader holds: the reader's pass once ALPN chose "h2"; and
  // the first bytes of a plain connection, true when they are (the start of) the HTTP/2 preface,
  // with the reader's result in *r.
  kiv_read (*h2_read)(cli_t *c) = nullptr;
  bool (*h2_preface)(cli_t *c, kiv_read *r) = nullptr;
};

extern kiv_http1_hooks_t kiv_http1_hooks;
