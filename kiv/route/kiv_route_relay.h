#pragma once
// The way back from the servers: header rules on requests and on raw reply text, the relay of
// server-process replies to clients, flow control of server processes against slow clients, and
// the requests servers make of the handler (SSI includes, internal redirects, reroutes).
// Everything here runs on the event-loop thread.

#include <algorithm>

#include "kiv_core_tables.h"
#include "ovmem.h"
#include "ovmsg.h"

struct cJSON;

// Side tables of per-slot pointers (client or server-process slots) that this area keeps beside
// the tables: grows `table` to hold index i (at least `floor` entries, new ones null). False when
// no memory; the table is then left as it was.
template <class T>
bool kiv_slot_table_reserve(T **&table, int &size, int i, int floor, const char *purpose, int kind) {
  if (i < size) return true;
  const int n = std::max(i + 1, floor);
  auto **grown = static_cast<T **>(OVMEM_ALLOC(sizeof(T *) * static_cast<size_t>(n), purpose, kind));
  if (grown == nullptr) return false;
  std::fill(grown, grown + n, nullptr);
  if (table != nullptr) {
    std::copy(table, table + size, grown);
    OVMEM_FREE(table);
  }
  table = grown;
  size = n;
  return true;
}

// ---- Header rules (kiv_route_headers.cpp) ----

// Actions of a HEADERS rule (7 names none).
enum {
  HDR_ADD_REQUEST = 1,
  HDR_ADD_IF_ABSENT_REQUEST = 2,
  HDR_APPEND_REQUEST = 3,
  HDR_SET_REQUEST = 4,
  HDR_UNSET_REQUEST = 5,
  HDR_ECHO_REQUEST = 6,
  HDR_ADD_RESPONSE = 8,
  HDR_ADD_IF_ABSENT_RESPONSE = 9,
  HDR_APPEND_RESPONSE = 10,
  HDR_SET_RESPONSE = 11,
  HDR_UNSET_RESPONSE = 12,
  HDR_ECHO_RESPONSE = 13,
};

// The status line of the reply being edited, found once per application.
struct hdr_reply_state {
  int status_line_len = 0;  // with its line end; 0 not parsed yet
  int status = 0;
};

// Request rules on c->rhp (may move it). 0.
int applyHeadersConfigOnRequest(cli_t *c);
// Reply rules on the raw reply *hpp (may replace it by a larger copy). 0, or -1 when a 5301 piece
// does not hold its whole header block yet while SetResponse/UnsetResponse rules exist: the
// caller keeps the piece and offers the complete header later.
int applyHeadersConfigOnResponse(cli_t *c, header_t **hpp);
// Takes over a JSON object of name/string pairs to set on the client's next reply.
void set_headers_response_want_set(cli_t *c, cJSON *set);
// Releases the client's rule state (pending set) when its slot is given back.
void kiv_headers_release(cli_t *c);
// The rule lists that apply to the client, in order. 1 to 3.
int getMatchedHeadersConfigs(const cli_t *c, const int32_t *lists[3]);
const char *getRequestHeaderValueInternal(const header_t *rhp, const char *name);
int addRequestHeaderInternal(cli_t *c, const char *name, const char *value);
int unsetRequestHeaderInternal(cli_t *c, const char *name);

// Raw reply text (96-byte header, then the HTTP reply of svci.len bytes).
int check_header_complete(const char *text, int len);
int headers_response_parse(const header_t *hp, hdr_reply_state *st);
int headers_realloc_response(int needed, int used, header_t **hpp);
int headers_add_response(header_t **hpp, const hdr_reply_state &st, const char *name, const char *value);
int headers_unset_response(header_t **hpp, const hdr_reply_state &st, const char *name);
int headers_set_response(header_t **hpp, const hdr_reply_state &st, const char *name, const char *value);
int headers_append_response(header_t **hpp, const hdr_reply_state &st, const char *name, const char *value);
// Logs a reply with its Set-Cookie values masked.
void kiv_dump_reply(const header_t *hp, int level, const char *what);

// ---- Reply relay (kiv_route_relay.cpp) ----

// Entry for 1301, 2301, 5301 and 5302 from server-process slot s. 1.
int http_reply_cont_msg(int s, header_t *hp);
// The final message of a reply; sendtype 0 relays it, 2 ends the turn without touching hp. 1,
// or -1 when a SUSPEND answer could not be built.
int http_reply_msg(int s, header_t *hp, int sendtype);
// Ends the process's turn on slot s: the connection is released (reading resumed when asked),
// then a pending suspension is answered, or the next queued request starts, or the idle rules
// run. c: a client whose request the process gives back, or null. 1, or -1 (SUSPEND answer).
int kiv_spr_release(int s, cli_t *c, bool resume_reading);
int kiv_spr_after_release(int s, bool host_routing_check);
// The connection part of the release: back to READY (unless blocked or unregistered) and the
// request fields reset.
void kiv_spr_release_connection(int s, bool resume_reading);

// The filter server's rewritten reply header lines (312) become the requester client's
// `hdrs_out`, replacing the block it had; they go into the client's reply when it is relayed. 1.
int filter_reshdr(int s, header_t *hp);
// A reply from process s with no request in progress: KIV-00365, the message is freed, reading
// resumes, and with HandleUnsolicitedReplyFromServer 1 the connection is closed.
void kiv_spr_drop_unsolicited(int s, header_t *hp);

// The messages of a registered server process that this area takes: replies (1301, 2301, 5301,
// 5302, 2311 as 2301), includes (351), redirects (306, 1307, 1311), reroutes (1392) and filtered
// reply headers (312). 1 taken, 0 not one of them.
int kiv_spr_route_msg(int s, header_t *hp);

// Pieces of the relay lent to the compressed relay: the unsolicited-reply check (true: taken
// care of), the ISAPI response-header hook, the reply rules (false: the piece is held for the rest
// of its header block) and whether the process's reply goes to another handler.
bool kiv_spr_reply_unsolicited(int s, header_t *hp);
void kiv_spr_reshdr_hook(int s, cli_t *c, header_t **hpp);
bool kiv_spr_apply_reply_rules(int s, cli_t *c, header_t **hpp);
bool kiv_spr_forwarding(int s);

// ---- Compressed relay of engine replies (kiv_route_compress.cpp) ----

// 0 when the reply message of process s was taken over (handed to a compression worker, held,
// dropped or used for bookkeeping), -1 when it goes the ordinary way (http_reply_cont_msg).
int kiv_compress_process_response_from_zsv(int s, header_t *hp);
// The worker's result for the client (null when the piece produced no output yet): finished
// pieces are queued, the producing process may read again, and a piece that waited goes next.
int kiv_compress_process_response_from_worker(cli_t *c, header_t *result);
// A compression that ends without its last piece (worker failure, client gone): the process
// whose reading was stopped for it reads again, and the client forgets it.
void kiv_compress_release_source(cli_t *c);

// ---- Flow control (kiv_route_flow.cpp) ----

enum { FLOW_QUEUE = 0, FLOW_COMPRESS_START = 1, FLOW_COMPRESS_END = 2 };
void check_flow_control(int s, cli_t *c, int mode);
// A proxied exchange: reading from the back end up stops while a piece of the reply to request
// is compressed (FLOW_COMPRESS_START) and resumes after (FLOW_COMPRESS_END).
void rproxy_check_flow_control(const reverse_proxy_info_t *rp, cli_t *c, cli_t *up, header_t *request, int mode);

// ---- Internal requests, redirects, reroutes (kiv_route_internal.cpp) ----

int http_internal_request(int s, header_t *hp);
int http_internal_response(cli_t *c, header_t *hp);
// An internal request's client closes: its SSI process no longer waits for the include.
void http_internal_client_closed(cli_t *c);
int http_redirect_msg(int s, header_t *hp);
int http_rerouting_msg(int s, header_t *hp);
int make_apigw_rpinfo(header_t *hp, cli_t *c);
// The request line a reroute builds: method, the new URI, the old query joined with '&' or '?',
// the protocol. Its length, or -1 when it does not fit.
int kiv_reroute_rqline(char *out, int size, const char *method, const char *uri, const char *query, int protono);

// A reply piece forwarded by clid to a client of this handler: the response-header hook and
// rules, then the client's output. A client gone since (its slot free or reused) drops it. 1,
// or -1 dropped.
int kiv_relay_forwarded_reply(int s, header_t *hp);
