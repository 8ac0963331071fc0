#pragma once
// How a client connection's protocol carries its requests and replies over the socket: what the
// areas above the protocols ask instead of which protocol it is. The protocol that takes a
// connection sets its kind (kiv_cli_set_transport) as it sets its reader; each kind's record of
// properties and steps is the protocol's own, installed at start (kiv_core_hooks.transports) and
// checked there like every hook. A connection no protocol took reads as a byte stream.
#include <cstdint>

#include "kiv_core_read.h"
#include "kiv_core_tables.h"

class ov_reply_head;

// The kinds of carriage (cli_t::transport).
enum class kiv_transport_kind : uint8_t {
  // The socket's bytes are the replies: HTTP/1 over TCP or TLS, and every connection until a
  // protocol says otherwise.
  bytes = 0,
  // The connection's own record serves it, and its protocol frames what it sends: streams share
  // the socket (HTTP/2 by ALPN, prior knowledge or an upgrade).
  frames = 1,
  // A record serving one stream of such a connection beside the others: it names the connection's
  // socket and TLS session but never reads, writes or closes them; its replies go to the
  // connection's writer, and its end ends only its stream.
  stream = 2,
  count,
};

// What a graceful stop does with a connection (kiv_transport_t::stop): the byte stream's way (close
// it between requests, else after its reply), close it now, look again on the next pass (its
// streams are not done), or nothing more (it went meanwhile).
enum class kiv_transport_stop { as_bytes, close_now, look_again, gone };

struct kiv_transport_t {
  // The reader of the connection's own protocol (kiv_cli_reset_reader).
  kiv_cli_kind reader;
  // The record names a socket and TLS session another record owns: it never closes them, and it
  // is no connection of its own for the stop or the table's checks.
  bool borrows_socket;
  // The protocol frames reply bodies itself (DATA frames, the stream's end): no chunked coding,
  // no connection header, no Content-Length to make up; the writer frames them from the file or
  // the buffer, and a body stored with chunk framing cannot be sent.
  bool body_framed;
  // Several requests' streams share the connection at once: its reply queue holds other streams'
  // frames too, so that it tells nothing of one reply; one exchange's failure ends its stream
  // alone; a request answered without its body has no reason to linger at the close (the stream's
  // reset ends the body), and a stop ends the connection once its streams are done rather than
  // after one reply.
  bool multiplexed;
  // The carriage encodes a reply head from its record (keep_head), not from the head's text: a
  // head built away from the loop (on a worker) is built into a record handed over with it.
  bool head_from_record;
  // The connection's queued replies written out (reply_to_client): its write step.
  void (*write_replies)(cli_t *c);
  // The record the next reply head of c is built in, or null for the thread's own; and a built
  // head kept for the carriage to encode (a head with a status only).
  ov_reply_head *(*head_record)(cli_t *c);
  void (*keep_head)(cli_t *c, const ov_reply_head &h);
  // The record kept for c's coming reply head, the one its packet's text was written from, or
  // null when none is kept: whoever edits that head after its producer edits the record, and
  // writes the text anew from it.
  ov_reply_head *(*pending_head)(cli_t *c);
  // Bytes of a reply to the request are out or queued (the sweep then ends the connection rather
  // than answer a time-out over them).
  bool (*reply_under_way)(const cli_t &c);
  // Whether anything besides whp waits to be written (the connection's output is under way),
  // whether a complete request head was read, and whether the record idles while its streams
  // are served by records of their own (each judged by its own time-outs).
  bool (*output_waits)(const cli_t &c);
  bool (*head_read)(const cli_t &c);
  bool (*waits_for_streams)(const cli_t &c);
  // RequestBodyTimeOut passed: true when the carriage ended that request itself (one stream
  // refused, the connection going on); false, and the sweep answers 408 as for a byte stream.
  bool (*body_timed_out)(cli_t *c);
  // A graceful stop looks at the connection.
  kiv_transport_stop (*stop)(cli_t *c);
  // The request's reading goes on after a hold: the socket's read armed again (with a read of
  // what the carriage already holds), or a stream's pieces passed on again. False when the
  // record has no reading to arm.
  bool (*read_on)(cli_t *c);
  // The request's body waits for its taker: the socket's read stopped, or a stream's pieces held.
  // False when the carriage reads on (its other streams go on and their flow control bounds what
  // it holds: only a stream whose body passes on in pieces waits), and nothing was held.
  bool (*hold_body)(cli_t *c);
  // The reply of the stream c serves broke after it began (its back end failed mid-body): that
  // stream alone ends, the connection serving the next. 1, or -1 when the connection must fail
  // (a carriage that does not multiplex always).
  int (*abort_stream)(cli_t *c);
};

// The carriage of c: its kind's record (a kind past the table reads as a byte stream).
const kiv_transport_t &kiv_cli_transport(const cli_t *c);
// The protocol taking c sets its kind.
inline void kiv_cli_set_transport(cli_t *c, kiv_transport_kind kind) { c->transport = static_cast<uint8_t>(kind); }
inline kiv_transport_kind kiv_cli_transport_kind(const cli_t *c) { return static_cast<kiv_transport_kind>(c->transport); }
// Plain HTTP/1 over TCP: the writer may hand the socket a file (sendfile) or its own buffers as
// they are.
inline bool kiv_cli_writes_in_place(const cli_t *c) {
  return (c->clitype & CLITYPE_TLS) == 0 && !kiv_cli_transport(c).body_framed;
}

// The byte stream's carriage, core's own steps: the reply write-out of reply_to_client and the
// sweep's rules for a byte stream. A protocol whose record has no state of its carriage yet (or
// no more) takes these.
extern const kiv_transport_t kiv_transport_bytes;
void kiv_bytes_write_replies(cli_t *c);
bool kiv_bytes_reply_under_way(const cli_t &c);
bool kiv_bytes_read_on(cli_t *c);
bool kiv_bytes_hold_body(cli_t *c);
