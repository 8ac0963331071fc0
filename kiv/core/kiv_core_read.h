#pragma once
// What one call of a client reader leaves for the read callback (read_request in
// kiv_core_cliconn.cpp), whatever the protocol. The values are the callback's numbers (those of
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
