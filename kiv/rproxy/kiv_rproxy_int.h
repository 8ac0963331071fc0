#pragma once
// Small helpers the reverse proxy's files share: read interest and the pool's check period.

#include "core/kiv_core_access.h"
#include "kiv_http1.h"
#include "rproxy/kiv_rproxy.h"

// Read interest on, as the client's carriage arms it (with a read of the bytes it already holds).
// A websocket side waiting out its close wait reads no more: its end was seen, and reading it
// again would end the relay before the bytes in flight reached the other side. A request body
// the relay held back (rproxy_stop_read) has its clock running again.
inline void rproxy_arm_read(cli_t *c) {
  if (c == nullptr || (c->flags & CLI_RPROXY_WS_CLOSE_WAIT) != 0) return;
  if (kiv_cli_transport(c).read_on(c)) kiv_body_clock_resume(c);
}
// Write interest on, unless a worker owns the connection's output: its completion goes on.
inline void rproxy_arm_write(cli_t *c) {
  if (c == nullptr || c->ev == nullptr || c->processing_on_worker > 0) return;
  ovev_set_write(c->ev, cli_write_event_cb, c);
}
// Read interest off. The relay stops reading a client whose request waits for its upstream (to
// be connected, queued, checked by a worker) or whose body the back end does not take as fast as
// it comes: that body's clock stops meanwhile, the client being in no fault.
// A carriage that reads on for the connection's other streams holds nothing, and the clock runs.
inline void rproxy_stop_read(cli_t *c) {
  if (c != nullptr && kiv_cli_transport(c).hold_body(c)) kiv_body_clock_pause(c);
}
// The client has not yet taken what the back end sent: bytes wait in its reply or its queue (an
// HTTP/2 stream's piece waits there for its window). Its upstream is then not read; the client's
// drain reads it again, so that a client that reads nothing holds its back end to what one read
// brought.
inline bool rproxy_client_holds_bytes(const cli_t *c) {
  return c != nullptr && c->fd >= 0 && (c->whp != nullptr || kiv_cli_wq_of(c).head != nullptr);
}
// The same for a read armed after the client's own bytes went upstream, whatever the client still
// sends meanwhile: not for a multiplexed client, whose reply and queue may hold other streams'
// frames, whose drain would not read this upstream again.
inline bool rproxy_client_backlogged(const cli_t *c) {
  return c != nullptr && !kiv_cli_transport(c).multiplexed && rproxy_client_holds_bytes(c);
}
// The upstream waits for its back end's answer (on) or no longer does: the loop polls a little
// before sleeping while it waits, when the back end is on this machine (the loopback address),
// so that its answer finds the handler awake. Any other back end is left to wake it.
void rproxy_await_answer(cli_t *up, bool on);
// The client's carriage frames the reply's body itself: no chunked coding towards it, no
// connection fields, no upgrade.
inline bool rproxy_client_framed(const cli_t *c) { return c != nullptr && kiv_cli_transport(c).body_framed; }
// The shorter of a pool's idle limit and ping interval (the longer when one is off, 0 when both
// are): how soon the idle check must look at a pooled connection again.
inline int rproxy_pool_check_seconds(const reverse_proxy_info_t *rp) {
  const int a = rp->persistent_server_timeout, b = rp->persistent_server_check_time;
  if (a <= 0) return b;
  if (b <= 0) return a;
  return a < b ? a : b;
}
// Closes the upstream, then the client, of an exchange; each forgets the context first.
void rproxy_close_both(reverse_proxy_context *x);
// A response that started toward the client cannot be completed: the upstream is closed (never
// pooled with half a response in it); an HTTP/2 client loses that stream only (RST_STREAM
// INTERNAL_ERROR) and its connection goes on, any other client connection is closed.
void rproxy_abort_response(reverse_proxy_context *x);
// The request line of the exchange's request, "null" without one.
const char *rproxy_request_line(const reverse_proxy_context *x);
