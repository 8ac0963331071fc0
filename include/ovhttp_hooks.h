#pragma once
// Calls the HTTP library makes into the handler. The handler fills the members it replaces once
// at start, as the runtime's table (ovhooks.h):
//
//   ovhttp_hooks_install({.ready_for_send_to_cli = kiv_send_to_cli, .clear_cli = kiv_clear_cli, ...});
//
// A member left null keeps the library's own form, so ovhttp_hooks_install({}) restores them all.
// The library reaches the table through the functions of the same names (ready_for_send_to_cli,
// _clear_cli, get_htlog_buf, wtask_request_accesslog, keep_reply_head); a program never defines
// those names.
//
// The access-log slot table the library reads is library-owned: alog_msg and alog_msg_count
// (ovalog.h), which the handler points at its own table.

#include "kivc.h"
#include "ovmsg.h"

class ov_reply_head;

struct ovhttp_hooks_t {
  // Hands a finished reply to the client side, which owns it from then on (library: writes it to
  // the client socket at once, blocking, and releases it; the handler queues it).
  int (*ready_for_send_to_cli)(kivc_t *c, header_t *hp) = nullptr;
  // Per-request clean-up of a connection (library: ovhttp_clear_request).
  int (*clear_cli)(kivc_t *c) = nullptr;
  // Slot collecting for logind (status 1), or the first free slot made to collect for it; -1 when
  // no slot is free or no message can be had (library: its own table, made on first use when
  // the program set none).
  int (*get_htlog_buf)(int logind) = nullptr;
  // Periodic flush: every collecting slot is handed on (library: delivers it through
  // _send_htlog_buffered_msg and frees the slot; the handler gives it to its access-log thread).
  void (*wtask_request_accesslog)() = nullptr;
  // Keeps the record of the head of c's reply about to be handed over (its text leads the
  // packet), for an HTTP/2 stream's HEADERS frame (library: nothing; HTTP/1 needs only the text).
  void (*keep_reply_head)(kivc_t *c, const ov_reply_head &h) = nullptr;
};

// The library's call of the keep_reply_head member.
void keep_reply_head(kivc_t *c, const ov_reply_head &h);

// Replaces the whole table; null members take the library's forms.
void ovhttp_hooks_install(const ovhttp_hooks_t &hooks);

// Frees what the library hangs on a connection for one request (reply headers, notes, the request
// and its saved copy, the error text) and the connection's allocation list. 1.
int ovhttp_clear_request(kivc_t *c);
