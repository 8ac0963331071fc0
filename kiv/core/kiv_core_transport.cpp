// The carriage of a client connection: the byte stream's own steps, and the look-up of a
// connection's kind in the table the protocols installed.
#include "kiv_core_transport.h"

#include "kiv_core_hooks.h"
#include "kiv_core_loop.h"

namespace {

ov_reply_head *no_head_record(cli_t *) { return nullptr; }
void head_not_kept(cli_t *, const ov_reply_head &) {}
bool nothing_of_its_own(const cli_t &) { return false; }
bool body_time_out_as_bytes(cli_t *) { return false; }
kiv_transport_stop stop_as_bytes(cli_t *) { return kiv_transport_stop::as_bytes; }
int no_stream_to_abort(cli_t *) { return -1; }

}  // namespace

const kiv_transport_t kiv_transport_bytes = {
    .reader = KIV_READ_HTTP1,
    .borrows_socket = false,
    .body_framed = false,
    .multiplexed = false,
    .head_from_record = false,
    .write_replies = kiv_bytes_write_replies,
    .head_record = no_head_record,
    .keep_head = head_not_kept,
    .pending_head = no_head_record,
    .reply_under_way = kiv_bytes_reply_under_way,
    .output_waits = nothing_of_its_own,
    .head_read = nothing_of_its_own,
    .waits_for_streams = nothing_of_its_own,
    .body_timed_out = body_time_out_as_bytes,
    .stop = stop_as_bytes,
    .read_on = kiv_bytes_read_on,
    .hold_body = kiv_bytes_hold_body,
    .abort_stream = no_stream_to_abort,
};

const kiv_transport_t &kiv_cli_transport(const cli_t *c) {
  const auto kind = static_cast<kiv_transport_kind>(c->transport);
  if (kind >= kiv_transport_kind::count) return kiv_transport_bytes;
  const kiv_transport_t *t = kiv_core_hooks.transports[kind];
  return t != nullptr ? *t : kiv_transport_bytes;
}

bool kiv_bytes_read_on(cli_t *c) {
  if (c->ev == nullptr) return false;
  ovev_set_read(c->ev, kiv_cli_reader(c), c);
  // Bytes TLS already decrypted wait in its buffer, where no socket event tells of them.
  if (c->ssl_read_pending == 1) ovev_inject_read_event(c->ev);
  return true;
}

bool kiv_bytes_hold_body(cli_t *c) {
  if (c->ev == nullptr) return false;
  ovev_clear_read(c->ev);
  return true;
}
