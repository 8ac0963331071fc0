#pragma once
// The way back from the server processes: their replies relayed to the clients (checked against
// the request in progress, the reply rules, flow control, compression of engine replies), the end
// of a process's turn, and the requests servers make of the handler (SSI includes, internal
// redirects, reroutes to the API gateway). It calls every back end, so it sits above them; they
// and the protocols reach it through the hook table. Everything here runs on the event-loop
// thread.

#include "kiv_core_tables.h"
#include "ovmsg.h"

// ---- Reply relay (kiv_relay_reply.cpp) ----

// Entry for 1301, 2301, 5301 and 5302 from server-process slot s; hp is taken on every path. 1,
// or for a piece of an include what the requesting process's link answered.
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
// reply headers (312). true taken (by the handler, whatever its own result), false not one of
// them.
bool kiv_spr_route_msg(int s, header_t *hp);

// Pieces of the relay lent to the compressed relay: the unsolicited-reply check (true: taken
// care of), the ISAPI response-header hook, the reply rules (false: the piece is held for the rest
// of its header block) and whether the process's reply goes to another handler.
bool kiv_spr_reply_unsolicited(int s, header_t *hp);
void kiv_spr_reshdr_hook(int s, cli_t *c, header_t **hpp);
bool kiv_spr_apply_reply_rules(int s, cli_t *c, header_t **hpp);
bool kiv_spr_forwarding(int s);

// The status line a server process's reply must start with to be relayed: "HTTP/1." and a
// digit, one blank, a status of three digits in 100..599, then a blank and a reason phrase (no
// control byte but a tab) or the line's end at once, CR LF. Anything else is no reply a client can
// be given: an HTTP/2 client cannot even be sent a 600 or a 1000. The line's length with its
// CR LF and *status; 0 while the text ends before the line does; -1 when malformed.
int kiv_reply_status_line(const char *text, int len, int *status);

// ---- Compressed relay of engine replies (kiv_relay_compress.cpp) ----

// 0 when the reply message of process s was taken over (handed to a compression worker, held,
// dropped or used for bookkeeping), -1 when it goes the ordinary way (http_reply_cont_msg).
int kiv_compress_process_response_from_zsv(int s, header_t *hp);
// The worker's result for the client (null when the piece produced no output yet): finished
// pieces are queued, the producing process may read again, and a piece that waited goes next.
void kiv_compress_process_response_from_worker(cli_t *c, header_t *result);
// A compression that ends without its last piece (worker failure, client gone): the process
// whose reading was stopped for it reads again, and the client forgets it.
void kiv_compress_release_source(cli_t *c);

// A client leaving while the server's reply it was refused goes on: once the handler's 502 that
// took the reply's place is out whole, the client was answered, and its request is logged with
// that status now (the server's last message, which ends the request otherwise, finds the
// client gone), not as a premature disconnection.
void kiv_relay_refused_client_leaving(cli_t *c);

// ---- Internal requests, redirects, reroutes (kiv_relay_internal.cpp) ----

int http_internal_request(int s, header_t *hp);
void http_internal_response(cli_t *c, header_t *hp);
// A reply the handler made itself for an internal client (its error replies, static files, the
// proxy's relay): an SSI exec cgi's is a refusal, any other goes on as http_internal_response.
void http_internal_own_reply(cli_t *c, header_t *hp);
// An internal request's client closes: its SSI process no longer waits for the include.
void http_internal_client_closed(cli_t *c);
int http_redirect_msg(int s, header_t *hp);
// A reroute (1392) from slot s; hp is taken on every path. What kiv_spr_after_release answers
// for the process's next turn: 1, or -1 when a SUSPEND answer could not be built.
int http_rerouting_msg(int s, header_t *hp);
int make_apigw_rpinfo(header_t *hp, cli_t *c);
// The request line a reroute builds: method, the new URI, the old query joined with '&' or '?',
// the protocol. Its length, or -1 when it does not fit.
int kiv_reroute_rqline(char *out, int size, const char *method, const char *uri, const char *query, int protono);

// A reply piece forwarded by clid to a client of this handler: the response-header hook and
// rules, then the client's output. A client gone since (its slot free or reused) drops it. 1,
// or -1 dropped.
int kiv_relay_forwarded_reply(int s, header_t *hp);
