#pragma once
// The CONNECT tunnel: a client that asks for CONNECT host:port gets a raw TCP relay through the
// handler. Both ends are ordinary client slots driven by the event loop, linked to each other;
// each end holds a tunnel state and one 16 KiB buffer of bytes waiting to be written to it, so
// each direction holds at most that much in the handler.

#include <cstdint>

#include "kiv.h"
#include "ovhttp_access.h"

enum { CONNECT_BUF_SIZE = 16384 };

// Tunnel states of one end.
enum connect_state_t {
  CONNECT_NEW = 0,              // both: just made
  CONNECT_UP_CONNECTING = 1,    // upstream: non-blocking connect in progress
  CONNECT_CLI_WAITING = 2,      // client: waiting for the upstream connection
  CONNECT_UP_CONNECTED = 3,     // upstream: connected, forwarding not started
  CONNECT_CLI_REPLYING = 4,     // client: writing the 200 reply
  CONNECT_UP_EARLY = 5,         // upstream: writing the bytes that came with the CONNECT request
  CONNECT_FORWARDING = 6,       // both
  CONNECT_DRAINING = 7,         // both: the other end is gone; the rest of buf goes out, then close
  CONNECT_RESOLVED = 8,         // client: the target resolved while the request is checked; no tunnel yet
};

// An end's record (cli_t::connect_state): made when a CONNECT target is resolved (the upstream
// end's with its tunnel), freed when the tunnel ends or the request is refused.
struct connect_method_state {
  int state;
  ov_sockaddr_t target;  // client end: the resolved target
  cli_t *other_cli;      // the other end; null once it is gone
  header_t *orig_req;    // client end: the CONNECT request, for the access log and the early bytes
  int64_t total_bytes_read;
  int bytes_to_write;    // length of the data in buf (or of the early bytes)
  int bytes_rem;         // bytes of it still to be written to this end
  char buf[CONNECT_BUF_SIZE];
};

// ---- Set-up after the request head (kiv_connect_setup.cpp) ----

// The request reader's first CONNECT step: the virtual host of the local address, the Method
// check, the target resolved and Host filled. 1 go on; -2 refused (status and text set).
int kiv_connect_setup(cli_t *c);
// The last step once the checks every request gets have run: the ACCESS rules guarding the
// document root, the target policy, the early bytes into the packet. 2 the request is complete;
// -2 refused.
int kiv_connect_setup_finish(cli_t *c);
// Resolves c->connect_uri into the target of the end's record (made here). 0, or -2 with the
// status and text set.
int kiv_parse_connect_uri(cli_t *c);

// ---- Target policy (kiv_connect_target.cpp) ----

// 1 when a tunnel may go to this port: only ports of the fixed allow list (443).
int kiv_connect_port_allowed(int port);
// 1 when target names a listening point of the list (entries end at the first port below 1, at
// most count): same port and the same address, or a wildcard entry and a local target.
int kiv_connect_listens_on(const ov_sockaddr_t &target, bool target_local, const ov_sockaddr_t *listen, int count);
// 1 when target's address belongs to this host (loopback, unspecified, or an interface's).
int kiv_connect_address_is_local(const ov_sockaddr_t &target);
// 1 when the node itself listens on target (client ports of the node and its virtual hosts, the
// manager, remote-administration and IPC ports).
int kiv_connect_target_is_own(const ov_sockaddr_t &target);

// ---- The tunnel (kiv_connect_tunnel.cpp) ----

// 1 when the record takes the tunnel road: method CONNECT with a tunnel state.
inline bool kiv_connect_in_tunnel(const cli_t *c) {
  const connect_method_state *s = kiv_rare_of(c).connect_state;
  return c->method == OV_METHOD_CONNECT && s != nullptr && s->state != CONNECT_RESOLVED;
}
// A zeroed record; null when memory ran out.
connect_method_state *connect_method_alloc_state();
// The connection's record, made (zeroed) when it has none; null when memory ran out.
connect_method_state *connect_method_take_state(cli_t *c);
// Frees a record that holds only a resolved target (a request refused before its tunnel).
void connect_method_drop_target(cli_t *c);
// A CONNECT request message of client c: 0 tunnel under way, -1 refused (an error reply was
// sent or the client closed).
int connect_method_client_request(cli_t *c, header_t *hp);
void connect_method_connected(cli_t *up);
void connect_method_readable(cli_t *x);
void connect_method_writable(cli_t *z);
// The idle sweep found the end idle past its time-out.
void connect_method_timeout(cli_t *x);
// The reader of either tunnel end (kiv_core_hooks.readers[KIV_READ_CONNECT_TUNNEL]); once the
// tunnel ended the connection reads as its own protocol.
void connect_tunnel_read_event(ovev *ev, void *arg);
// The write event of a tunnel end whose upstream connect is under way, and of any tunnel end:
// true when c is one (kiv_core_hooks.writers[kiv_writer::connect_connecting], before a worker's
// reply, and [kiv_writer::connect_tunnel], after it).
bool connect_connecting_writable(cli_t *c);
bool connect_tunnel_writable(cli_t *c);
// The sweep's time-out of a tunnel end: true when c is one (kiv_core_hooks.connect_timeout).
bool connect_tunnel_timeout(cli_t *c);
// Frees the target text and the end's record; a linked other end is told that this one is gone.
// Also the release of the record when the slot goes.
void connect_method_reset_cli_state(cli_t *c);
