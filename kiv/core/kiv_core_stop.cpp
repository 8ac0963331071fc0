// The handler's graceful stop as its connections see it. From the manager's DOWN on, a connection
// quiet between requests ends at once; an HTTP/1 request is answered with "Connection: close" and
// its connection ends after that reply; an HTTP/2 connection hears GOAWAY naming the last stream
// it will serve and ends when those streams are done; WebSockets, tunnels, gateway pairs and
// replies being written keep the whole graceful period. The close of the last connection ends
// the process (cli_del), so the stop lasts as long as the longest exchange under way, not the
// whole period.
#include <sys/ioctl.h>

#include <algorithm>
#include <vector>

#include "http_hdr.h"
#include "kiv.h"
#include "kiv_core_cmd.h"
#include "kiv_core_hooks.h"
#include "kivc.h"
#include "ovhttp_access.h"

namespace {

// Client flag bit: the socket went to a server process, which owns it now.
constexpr int CLI_PASSED_TO_SPR = 0x2;
constexpr uint32_t CLITYPE_UPGRADED = CLITYPE_WS_RELAYED | CLITYPE_WS_PLUGIN | CLITYPE_WS_PUSH | CLITYPE_WS_NO_INPUT;

bool stopping = false;
time_t last_sweep = 0;
// HTTP/2 connections told GOAWAY whose streams still run, looked at again at every turn of the
// loop (a safe point: a close inside the protocol's own writer would pull the record from under
// its callers), so that each closes as soon as its last stream is answered.
std::vector<int> streams_waiting;

// Exchanges that are not request and reply, and the proxy's upstream connections in use: they
// keep the period and end on their own (a tunnel end is busy from its CONNECT on; a CONNECT that
// was refused leaves an idle connection that is no tunnel).
bool keeps_period(const cli_t &c) {
  if ((c.clitype & CLITYPE_UPGRADED) != 0 || tcpgw_conn(&c)) return true;
  if ((c.flags & (CLI_PASSED_TO_SPR | CLI_RPROXY_WEBSOCKET)) != 0) return true;
  if (c.method == OV_METHOD_CONNECT && c.status != ST_READY) return true;
  const int rp = kiv_rproxy_type(&c);
  return rp == RPROXY_SERVER || rp == RPROXY_WS_SERVER;
}

// Bytes of a next request wait in the socket (or in the TLS library): that request was sent
// before the close could tell the client, and is answered rather than cut.
bool input_waits(const cli_t &c) {
  if (c.ssl_read_pending != 0) return true;
  int n = 0;
  return ioctl(c.fd, FIONREAD, &n) == 0 && n > 0;
}

// Quiet for a whole second at least (the clock counts seconds): a client that sends its requests
// one after the other is between two of them for a moment only, and its next request may be on
// its way already. Such a connection is told "Connection: close" on the reply to that request
// instead; one that stays quiet is closed by the next look.
bool quiet(const cli_t &c) {
  const time_t last = std::max({static_cast<time_t>(c.litime), static_cast<time_t>(c.lotime),
                                static_cast<time_t>(c.connect_time)});
  return _current_time - last >= 2;
}

// Between two requests and quiet: no request begun, none at a server or worker, no reply being
// written.
bool between_requests(const cli_t &c) {
  constexpr int under_way = CLI_NEXT_REQ | CLI_PIPELINED_REQ | CLI_REQ_CONT | CLI_CHUNKED | CLI_HOLD_WRITE;
  return c.status == ST_READY && c.processing_on_worker == 0 && c.whp == nullptr && c.rhp == nullptr &&
         kiv_cli_wq_of(&c).head == nullptr && c.rlength == 0 && c.req_stime == 0 && (c.flags & under_way) == 0 &&
         kiv_aworker_of(&c).status == 0 && quiet(c) && !input_waits(c);
}

// The request under way is answered with "Connection: close" where its reply head is still to
// be made, and its connection ends after the reply in any case (kiv_stop_closes_after).
void close_after_reply(cli_t &c) {
  c.http_flags = (c.http_flags & ~HTTP_HDR_CONN_KEEPALIVE) | HTTP_HDR_CONN_CLOSE;
  c.connection = (c.connection & ~KIVC_CONN_KEEPALIVE) | KIVC_CONN_CLOSE;
  if (c.rhp != nullptr) {
    http_hdr *rq = request_of(c.rhp);
    rq->flags = (rq->flags & ~HTTP_HDR_CONN_KEEPALIVE) | HTTP_HDR_CONN_CLOSE;
  }
}

// What the connection's carriage makes of the stop: as_bytes when it leaves the connection to
// the byte stream's way, gone for a record that is none of the stop's (no socket, or another's).
// A connection to look at again is listed for the next pass.
kiv_transport_stop carriage_stop(cli_t &c) {
  // Streams' records and internal requests end with their connection or their request.
  if (c.fd < 0 || (c.clitype & CLITYPE_INTERNAL) != 0 || kiv_cli_transport(&c).borrows_socket)
    return kiv_transport_stop::gone;
  const kiv_transport_stop v = kiv_cli_transport(&c).stop(&c);
  if (v == kiv_transport_stop::close_now) connectionCloseWithCaller(&c, KIV_CLOSE_ADMIN);
  if (v == kiv_transport_stop::look_again) streams_waiting.push_back(c.no);
  return v;
}

// One connection record at the stop, or at a later look: true when it was closed.
bool stop_one(cli_t &c) {
  if (const kiv_transport_stop v = carriage_stop(c); v != kiv_transport_stop::as_bytes)
    return v == kiv_transport_stop::close_now;
  if (keeps_period(c)) return false;
  if (between_requests(c)) {
    connectionCloseWithCaller(&c, KIV_CLOSE_ADMIN);
    return true;
  }
  // An upstream connection kept in the proxy's pool has no client to tell.
  if (kiv_rproxy_type(&c) == RPROXY_NONE || kiv_rproxy_type(&c) == RPROXY_CLIENT) close_after_reply(c);
  return false;
}

void stop_all() {
  for (int k = 0; k < max_clii; k++) stop_one(cli[k]);
}

}  // namespace

bool kiv_stopping() { return stopping; }

void kiv_stop_reset() {
  stopping = false;
  streams_waiting.clear();
}

void kiv_stop_begin() {
  stopping = true;
  last_sweep = _current_time;
  streams_waiting.clear();
  stop_all();
}

void kiv_stop_sweep() {
  if (!stopping) return;
  // Once a second every connection: those that went quiet, the pooled upstream connections given
  // back since. Otherwise the HTTP/2 connections that wait for their streams. Taken out first:
  // a look puts a connection that still waits back.
  std::vector<int> due;
  due.swap(streams_waiting);
  if (_current_time != last_sweep) {
    last_sweep = _current_time;
    stop_all();
    return;
  }
  // Only the carriage looks again: a record that became a byte stream's meanwhile waits for the
  // once-a-second pass.
  for (const int k : due)
    if (k >= 0 && k < max_clii) carriage_stop(cli[k]);
}

bool kiv_stop_closes_after(const cli_t *c) {
  return stopping && !kiv_cli_transport(c).multiplexed && !keeps_period(*c);
}
