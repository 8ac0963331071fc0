#pragma once
// The manager's commands as the handler takes them on its manager link.

#include "kiv.h"
#include "ovmsg.h"

// Dispatches one message from the manager link (slot i); the handler called owns hp. Core's
// own commands come first, then the rows of the areas above it (kiv_core_hooks.area_commands).
void kiv_mox_command(int i, header_t *hp);
// A manager command and its entry point, which owns hp.
struct kiv_command_row {
  int msgtype;
  int (*fn)(int i, header_t *hp);
};
int kiv_down_request_msg(int i, header_t *hp);
int nping_request_msg(int i, header_t *hp);
int pyl_register_notify_msg(int i, header_t *hp);
int dump_kivinfo_request_msg(int i, header_t *hp);
int suspend_request_msg(int i, header_t *hp);
int info_request_msg(int i, header_t *hp);
int set_request_msg(int i, header_t *hp);
int sprdown_prepare_msg(int i, header_t *hp);
int clilisten_request_msg(int i, header_t *hp);
int set_ttl_dns_resolve(int i, header_t *hp);

// Who asked for a DISCON: the manager, another handler (for one of its server processes), or
// a server process on its own connection.
enum { KIV_DISCON_FROM_MOX = 0, KIV_DISCON_FROM_KIV = 2, KIV_DISCON_FROM_SPR = 4 };
// Closes the clients the message names and answers it on link i (1133, or 2133 with the reason
// in rcode).
int discon_request_msg(int kind, int i, header_t *hp);

// Causes of a client close the commands and the one-second sweep give.
enum { KIV_CLOSE_ADMIN = 2, KIV_CLOSE_TIMEOUT = 3, KIV_CLOSE_INITIAL_TIMEOUT = 4 };

// Queues hp to link i with priority, as this handler's message.
int kiv_reply_to_link(int i, header_t *hp);
// Answers hp on link i with msgtype reply.
int kiv_answer_link(int i, header_t *hp, int reply);

// --- What the commands of every area share about servers (kiv_core_admin.cpp) ---
// True when svri names a server of this node.
bool kiv_valid_server(int svri);
// A server's status, in the handler's table and in its shared-memory row.
void kiv_set_server_status(int svri, int status);
// True while process slot p serves a request (or its client's end is being told).
bool kiv_spr_busy(const spr_t &p);
// "[KIV-00671] Index out of range in a command from MOX." for a command's index.
void kiv_log_bad_index(const char *what, int index);
// The server's configured process slots, clamped to this handler's table.
template <typename F>
void kiv_for_each_server_slot(int svri, F fn) {
  const svr_info_t &s = _shmc.svr[svri];
  for (int k = s.starti; k >= 0 && k <= s.endi && k < spr_size; k++) fn(spr[k]);
}
// Sends the SUSPEND answer parked for server svri once none of its processes is busy any more
// while it stays BLOCKED; the reply relay calls it when a process of a BLOCKED server ends its
// request. 1 sent, 0 nothing due.
int kiv_suspend_answer_parked(int svri);
// The last seconds of a graceful shutdown: DOWN once per Java-engine link each turn. Before
// them, at each turn, the graceful stop's look at the connections (kiv_stop_sweep).
void kiv_graceful_window();

// --- The graceful stop of the handler's connections (kiv_core_stop.cpp) ---
// True from the manager's graceful DOWN on.
bool kiv_stopping();
// No stop: the state of a process that has not had the DOWN (each unit test starts from it).
void kiv_stop_reset();
// The DOWN arrived: idle connections close now, HTTP/1 requests under way are marked to close
// after their reply, HTTP/2 connections hear GOAWAY (and close now when no stream is open).
void kiv_stop_begin();
// At each turn of the loop while stopping: the HTTP/2 connections that wait for their streams,
// and once a second the same look at every connection (those that went quiet since, a pooled
// upstream connection given back).
void kiv_stop_sweep();
// While stopping, whether a final reply on c ends its connection: every HTTP/1 request/reply
// connection, not a WebSocket, tunnel or gateway.
bool kiv_stop_closes_after(const cli_t *c);
// Logs the refusal of a REGISTER naming a handler index outside the node.
void kiv_refuse_kiv_index(int k);
// Writes the manager link's current message and queue, blocking, up to the first short write.
void kiv_flush_mox_link();
// Writes the manager link's pending output blocking, then sends UNREGISTER and reads (and drops)
// the answer. Used by every normal end.
void kiv_unregister();
// The end of a normal stop: UNREGISTER to the manager, the process row cleared, the unwind,
// exit status 0.
[[noreturn]] void kiv_exit_unregistered();
