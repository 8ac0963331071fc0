#pragma once
// The handler's way of writing a reply head it made itself: the producer fills the record
// (kiv_reply_head_start), then kiv_reply_head_put writes it into the reply packet. The packet
// carries the HTTP/1 text, which the access log, the reply cache and the reply rules read on
// either protocol; on an HTTP/2 connection the record itself is kept beside the stream too, and
// its HEADERS frame is encoded from the fields (the text is never read back) as long as the
// packet still holds this head's text unchanged.

#include "kiv_core_tables.h"
#include "ovreply_head.h"

// The record for the head being made on this thread, cleared. One head is made at a time on a
// thread: the record is reused by the next call.
ov_reply_head &kiv_reply_head_start();
// The record for the head of c's next reply, cleared: on an HTTP/2 stream its own, which the
// stream then keeps for its HEADERS frame without a copy; else this thread's. Event-loop thread
// only.
ov_reply_head &kiv_reply_head_start(cli_t *c);

// Writes head h of c's reply at the end of *hpp (its HTTP/1 text), and on an HTTP/2 connection
// keeps the record for the stream's HEADERS frame. Event-loop thread only (the stream's record
// is the loop's): a head made on a worker thread is written with h.append_http1, and its frame
// is encoded from the text read back unless the completion hands the record on to
// kiv_reply_head_keep (directory listings do). 1, or -1 when the packet could not grow (it
// is freed and *hpp cleared).
int kiv_reply_head_put(cli_t *c, const ov_reply_head &h, header_t **hpp);

// Keeps head h, already written into c's reply packet as text, for the HTTP/2 stream's HEADERS
// frame (nothing on HTTP/1). Event-loop thread only.
void kiv_reply_head_keep(cli_t *c, const ov_reply_head &h);
// The same for the HTTP library's replies (its keep_reply_head hook: ISAPI filter replies).
void kiv_reply_head_keep_kivc(kivc_t *c, const ov_reply_head &h);
