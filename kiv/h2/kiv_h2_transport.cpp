// What HTTP/2 tells the areas of the connections it carries (kiv_core_transport.h): its replies
// are framed and its streams share the socket; the sweep's, the stop's and the request body's
// steps are those of the connection's HTTP/2 state. A record whose state does not exist yet (ALPN
// chose "h2" and the state is still to be made) or no more takes the byte stream's steps.
#include "kiv_h2.h"

#include "kiv_core_loop.h"

namespace {

void write_replies(cli_t *c) {
  // Control frames first, then the replies framed within the windows.
  if (c->h2c != nullptr) {
    kiv_h2_reply_to_client(c);
    return;
  }
  kiv_bytes_write_replies(c);
}

bool reply_under_way(const cli_t &c) {
  return c.h2c != nullptr ? h2_reply_under_way(c) : kiv_bytes_reply_under_way(c);
}
bool output_waits(const cli_t &c) { return c.h2c != nullptr && h2_output_waits(c); }
bool head_read(const cli_t &c) { return c.h2c != nullptr && h2_head_read(c); }
bool waits_for_streams(const cli_t &c) { return c.h2c != nullptr && h2_slots_busy(c); }

bool body_timed_out(cli_t *c) {
  if (c->h2c == nullptr) return false;
  h2_body_timed_out(c);
  return true;
}

// GOAWAY once; the connection ends when the streams it named are done and nothing waits to be
// written.
kiv_transport_stop stop(cli_t *c) {
  if (c->h2c == nullptr) return kiv_transport_stop::as_bytes;
  if (!h2_stop(c) || c->fd < 0 || c->whp != nullptr || c->processing_on_worker > 0)
    return c->fd >= 0 && c->h2c != nullptr ? kiv_transport_stop::look_again : kiv_transport_stop::gone;
  return kiv_transport_stop::close_now;
}

bool read_on(cli_t *c) {
  if (!kiv_bytes_read_on(c)) return false;
  // Bytes of the stream may have been read before reading paused (with its head, or with
  // another stream's frames): they go on without waiting for the client to send more.
  if (c->h2c != nullptr) ovev_inject_read_event(c->ev);
  return true;
}

// The connection reads on for its other streams while one waits (their flow control bounds what
// it holds); only a stream whose body goes on in pieces holds its reading back.
bool hold_body(cli_t *c) {
  if (c->h2c != nullptr && !h2_piping_body(c)) return false;
  return kiv_bytes_hold_body(c);
}

// A slot has no reading of its own: its stream's pieces wait in the stream, or go on from the
// connection's next pass, the slot's stream window bounding what waits.
bool slot_read_on(cli_t *c) {
  if (c->h2c == nullptr) return kiv_bytes_read_on(c);
  h2_slot_body_wanted(c, true);
  return true;
}
bool slot_hold_body(cli_t *c) {
  if (c->h2c == nullptr) return kiv_bytes_hold_body(c);
  h2_slot_body_wanted(c, false);
  return true;
}

int abort_stream(cli_t *c) { return c->h2c != nullptr ? h2_abort_served_stream(c, H2_INTERNAL_ERROR) : -1; }

constexpr kiv_transport_t kConnection = {
    .reader = KIV_READ_HTTP2,
    .borrows_socket = false,
    .body_framed = true,
    .multiplexed = true,
    .head_from_record = true,
    .write_replies = write_replies,
    .head_record = h2_head_record,
    .keep_head = h2_keep_head,
    .pending_head = h2_pending_head,
    .reply_under_way = reply_under_way,
    .output_waits = output_waits,
    .head_read = head_read,
    .waits_for_streams = waits_for_streams,
    .body_timed_out = body_timed_out,
    .stop = stop,
    .read_on = read_on,
    .hold_body = hold_body,
    .abort_stream = abort_stream,
};

// A slot is its connection's carriage but for the socket it borrows and the reading it has not.
constexpr kiv_transport_t slot_of(kiv_transport_t t) {
  t.borrows_socket = true;
  t.read_on = slot_read_on;
  t.hold_body = slot_hold_body;
  return t;
}

}  // namespace

const kiv_transport_t kiv_h2_transport = kConnection;
const kiv_transport_t kiv_h2_stream_transport = slot_of(kConnection);

