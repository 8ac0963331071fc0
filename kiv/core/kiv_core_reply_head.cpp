// The reply head's writer (kiv_core_reply_head.h).
#include "kiv_core_reply_head.h"

#include "kiv_core_hooks.h"

ov_reply_head &kiv_reply_head_start() {
  // Each thread reuses one record, so a second call clears whatever an earlier reference still
  // points to.
  thread_local ov_reply_head h;
  h.clear();
  return h;
}

ov_reply_head &kiv_reply_head_start(cli_t *c) {
  // A null record means the transport keeps none for this connection.
  if (ov_reply_head *own = kiv_cli_transport(c).head_record(c); own != nullptr) {
    own->clear();
    return *own;
  }
  return kiv_reply_head_start();
}

int kiv_reply_head_put(cli_t *c, const ov_reply_head &h, header_t **hpp) {
  // On failure nothing is kept, so no record outlives its text.
  if (h.append_http1(hpp) < 0) return -1;
  kiv_reply_head_keep(c, h);
  return 1;
}

void kiv_reply_head_keep(cli_t *c, const ov_reply_head &h) {
  if (h.status() != 0) kiv_cli_transport(c).keep_head(c, h);
}

void kiv_reply_head_keep_kivc(kivc_t *c, const ov_reply_head &h) { kiv_reply_head_keep(static_cast<cli_t *>(c), h); }
