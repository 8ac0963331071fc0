#pragma once
// What one call of a client reader leaves for the read callback (kiv_read_request in
// kiv_route_intake.cpp), whatever the protocol. The values are the callback's numbers (those of
// the Conventions), so a step answering in numbers converts with kiv_read_of.

enum class kiv_read : int {
  ready = 2,     // a message is ready in rhp
  wait = 1,      // nothing more until the socket is readable again
  closed = 0,    // the peer closed: the connection ends quietly
  failed = -1,   // an error: the connection ends
  refused = -2,  // an HTTP error (http_status, errmsg set): the error reply goes out
  quiet = 4,     // an HTTP/2 pass handed nothing on
};
constexpr kiv_read kiv_read_of(int r) { return static_cast<kiv_read>(r); }

// What the readers of every kind share (kiv_core_cliconn.cpp); each kind's reader is its area's,
// placed in kiv_core_hooks.readers.
struct ovev;
struct cli_s;
// True when the event reports an error on the socket.
bool kiv_ev_error(const ovev *ev);
// What every reader checks first: false when the connection must not be read now (read
// interest dropped after the event was fetched, or a worker holds the buffers).
bool kiv_cli_may_read(ovev *ev, cli_s *c);
// A client's bytes arrive: the time of its last input.
void kiv_cli_note_input(cli_s *c);
// The exchange a connection was part of ended where the connection's reader is not known (a
// proxy exchange, a tunnel refused): it reads as its own protocol again, now.
void kiv_cli_read_as_own(ovev *ev, cli_s *c);
