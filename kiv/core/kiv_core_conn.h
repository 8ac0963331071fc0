#pragma once
// A client connection's life below its protocols: the reply queue and its write-out, the end of
// a request (access log, per-request reset) and keep-alive, the close that ties up every loose
// end of a connection, and the replies the handler makes itself (the error reply, the interim
// 100 Continue). Every area may call these; what the areas above do at those moments they hang
// in the hook table (kiv_core_hooks.h).

#include "kiv_core_tables.h"
#include "ovmsg.h"

// Line buffers of the parser: one request line, PROXY line, header line or chunk-size line.
enum { KIV_LINE_SIZE = 16384 };

// ---- The client ring (kiv_core_cli.cpp) ----

// RequestRingBufSize of the node. Inline: each line taken from the ring asks several times.
inline int kiv_ring_size() { return _shmc.node != nullptr ? _shmc.node->request_ring_buf_size : 0; }
// The byte ahead bytes after line_start (ahead < rembyte).
char kiv_ring_byte(const cli_t *c, int ahead);
// A connection idle between requests gives its ring back when nothing is buffered in it (no
// pipelined or early byte), and with it the intake state of the request that ended
// (kiv_cli_intake_clear); the next read takes a ring.
void kiv_ring_release_idle(cli_t *c);

// ---- Handler-made replies (kiv_core_reply.cpp) ----

// The interim "HTTP/1.1 100 Continue" packet (message 1381, 122 bytes), or null. Clears the
// Expect bit of the request.
header_t *kiv_make_100_continue(cli_t *c);
// The error reply for c->http_status as the reply builder makes it, stamped with the client id
// and sequence number; null on failure. Keeps the request's logged line when it has none.
header_t *kiv_make_error_reply(cli_t *c, const char *extra, int vhosti);
// Stores the request line of the unread raw request text as the packet's logged line, without
// the header lines behind it and without the credentials of an absolute URI. 1, 0 nothing kept.
int kiv_keep_raw_rqline(cli_t *c);
// Copies line without the "user:password@" of an absolute URI (the logged form). Its length.
int kiv_rqline_without_userinfo(const char *line, char *out, int size);
// The request's path (URI slot 0), or "" when there is no request packet.
const char *kiv_request_path(cli_t *c);
// Builds the error reply for c->http_status, keeps the request and a copy of the reply for the
// access log and queues the reply. 1, or -1 (nothing sent; with part of a reply already out the
// connection is closed).
int make_and_send_msg(cli_t *c, const char *extra, int vhosti);
// Writes c->errmsg to the error log, then make_and_send_msg with the client's virtual host. 1.
int send_http_error(cli_t *c);
// The same with one more header line (CR LF included), such as the Allow line of a 405.
int send_http_hdr_error(cli_t *c, const char *extra);
// The error reply (http_status, errmsg) of a request that waited too long; 1 queued, -1 when the
// request no longer belongs to the client (it is closed instead).
int send_http_error_client_timeout(cli_t *c);
// Queues the interim 100 Continue. 0, or -1 (no packet, no memory, or the client went away).
int send_http_100_continue(cli_t *c);

// ---- Write-out, keep-alive and close (kiv_core_conn.cpp) ----

// The client's output queue (head, tail, qcount of the record).
int enqueue_cli_q(cli_t *c, header_t *hp);
header_t *dequeue_cli_q(cli_t *c);
int dequeue_all_cli_q(cli_t *c);
// The handler's forms of the library's ready_for_send_to_cli and _clear_cli.
int kiv_send_to_cli(kivc_t *c, header_t *hp);
int kiv_clear_cli(kivc_t *c);
// Writes the client's reply whp and the replies queued behind it, until they are out, the socket
// takes no more (write interest armed) or the connection was closed; a TCP-gateway or HTTP/2
// connection's own writer writes instead.
void reply_to_client(int clii);
// How a send of queued bytes to a client ended.
enum class kiv_send_end { all_out, socket_full, client_closed, failed };
// Sends buf[*done, len) to the client c (through its TLS session when it has one), moving *done
// on. socket_full: the socket takes no more, or max_writes sends (when above 0) were made;
// client_closed: the peer is gone (logged, status 500); failed: another error (logged, the error
// reply made). send_flags are added to every plain send.
kiv_send_end kiv_send_bytes(cli_t *c, const char *buf, int len, int *done, int send_flags = 0, int max_writes = 0);
// Writes whp from wlength on: 2 written (the request ended), 1 would block or the per-call limit
// was reached, 0 peer gone, -1 write error (ERR-00074). send_flags are added to every plain send
// (MSG_MORE when the connection is closed right after the last byte). owner, when not null, is
// the record whose reply whp carries (an HTTP/2 stream slot): its byte count and its request's
// end take the reply.
int write_to_cli_async(cli_t *c, int send_flags = 0, cli_t *owner = nullptr);
// One write of whp: 2 written whole, 1 would block (write interest armed), 0 or -1 the
// connection was closed (whp released). owner as for write_to_cli_async.
int kiv_write_reply_step(cli_t *c, int send_flags = 0, cli_t *owner = nullptr);
// The end of a request once reply was written: access-log record, per-request reset.
int accesslog_and_init_status(cli_t *c, const header_t *reply);
// The header type of a reply the response cache answered; its access-log source is "hc".
constexpr int CACHE_ANSWER_TYPE = 10;
// The per-request fields back to their values before a request line, the forwarded client
// address included.
void kiv_reset_request_fields(cli_t *c);
// After a final reply: a paused or buffered next request is taken up.
void check_pipelined_req(cli_t *c);
// Drains what the socket holds before a close. 1, -1 without descriptor.
int read_climsg_for_discarding(cli_t *c);
// Closes a client connection and gives its slot back (deferred while a helper thread holds it);
// cause 0 peer closed, 1 error, 2 manager, 7 closed by rule (diagnostic only). 1, or -1 for an
// invalid or already closed slot.
int connectionCloseWithCaller(cli_t *c, int cause);
// Closes a client's descriptor after shutting down its sending side, reading and dropping what
// the client still sends until it closes or a few seconds pass (kiv_core_linger.cpp).
void kiv_close_lingering(int fd);
