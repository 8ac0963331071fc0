#pragma once
// Upgraded connections: WebSocket frames read from clients and relayed to server processes,
// the server processes' pushes, acknowledgements and closes, and the 101 reply the handler
// builds itself. Everything here runs on the event-loop thread.
#include <cstdint>

#include "kiv_core_tables.h"
#include "ovmsg.h"

// Frame header bits (RFC 6455).
enum {
  WS_FIN = 0x80,
  WS_MASKED = 0x80,
  WS_LEN_16 = 126,
  WS_LEN_64 = 127,
};

// Where the frames held in a buffer stand.
enum ws_scan_status {
  WS_SCAN_WAIT = 0,     // more bytes are needed; need is the end of the current frame when known
  WS_SCAN_MESSAGE = 1,  // a message is complete; end is the end of its FIN frame
  WS_SCAN_TOO_LONG = 2, // a frame announces more than a packet can hold
};
struct ws_scan_t {
  ws_scan_status status;
  int end;   // WS_SCAN_MESSAGE: bytes that belong to the message
  int need;  // WS_SCAN_WAIT: the end of the frame being read, or 0 while its header is short
};
// Walks the frames at p[0..held) from the first one, fragments included, up to the first frame
// with FIN. Frames are only looked at, never unmasked.
ws_scan_t ws_scan_message(const unsigned char *p, int held);

// Reader of a WebSocket relayed through a server process: 2 a complete message-501 packet is in
// c->rhp, 1 wait, 0 closed, -1 error (the error reply status and text set on the client).
int read_climsg_websocket_async(cli_t *c);
// Reader of push and plug-in WebSockets after their 101: any client data ends the connection.
// 1 wait, 0 close.
int read_climsg_websocket_noinput(cli_t *c);
// The read callback's work for an upgraded connection (clitype 0x100 or 0x10000): read, relay,
// close on end or failure.
void ws_client_readable(cli_t *c);
// The reader of an upgraded connection (kiv_core_hooks.readers[KIV_READ_WS]).
void ws_read_event(ovev *ev, void *arg);

// Hands a client message (501, or 507 when closing) to a process of the client's server, or
// queues it when none is free. 1 handed on or queued, -1 failure or a full queue (the caller
// closes the connection). The message is taken in every case.
int websocket_request_msg(cli_t *c, header_t *hp);
// A message that waited in the server queue goes to process s now. 1, or -1 (message freed).
int websocket_start_queued(int s, cli_t *c, header_t *hp);
// 505, 507 and 1501 from server-process slot s. 1 or 2 handled, -1 the target client is closed.
int websocket_reply_msg(int s, header_t *hp);
// On a close of a relayed WebSocket that is still open: the server process is told with 507.
void websocket_close_notify(cli_t *c);

// The 101 reply the handler builds: type 0 WebSocket (with the accept value), 1 h2c. 1 queued,
// -1 failure with http_status and errmsg set for the caller's error reply.
int send_http_101_switching(cli_t *c, int type);
