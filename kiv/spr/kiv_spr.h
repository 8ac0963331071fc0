#pragma once
// Server-process connections of the handler: the kivd listening point and registration, the
// framed reader, the writer, the dispatch of what a registered process sends, and the close.
#include <sys/time.h>

#include <cstddef>

#include "core/kiv_core_access.h"
#include "core/kiv_core_cmd.h"
#include "kiv.h"
#include "ovstatus.h"
#include "route/kiv_route_steps.h"

// ---- Reader (kiv_spr_read.cpp) ----

// Results of the read steps.
enum {
  SPR_RD_ERROR = -1,    // close the connection (logged by the caller)
  SPR_RD_CLOSED = 0,    // peer gone, or close without a message
  SPR_RD_WAIT = 1,      // more bytes needed
  SPR_RD_READY = 2,     // a complete record is in mhp
  SPR_RD_DROPPED = 4,   // a frame was dropped, connection kept
};
enum {
  SPR_FIRST_BUF_SIZE = 2000,     // an unregistered link's buffer: its registration must fit
  SPR_DEFAULT_BUF_SIZE = 131168, // 128 KiB + a header, when the server's sizing is out of range
  SPR_MERGE_SLACK = 352,         // record bytes beyond what the buffer held on entry
  SPR_MERGE_ROOM = 256,          // body capacity beyond what the buffer held on entry
  SPR_CHUNK_SIZE_DIGITS = 8,     // the longest chunk-size line taken
};
// Magics of records assembled from other protocols.
enum { SPR_MAGIC_OZP2 = 5678, SPR_MAGIC_CQP8 = 2069, SPR_MAGIC_CQP9 = 2070 };
// Chunk conversion states (http2_chunk_status).
enum { SPR_CHUNK_DONE = -4, SPR_CHUNK_UNSEEN = -3, SPR_CHUNK_PLAIN = -2, SPR_CHUNK_CHUNKED = -1 };

int read_svrmsg_async(int s);
int read_svrmsg_rest(int s);
int get_msg_from_spr(int s);
int check_spr_msg_remained(int s);
// 0 for the reply and stream pieces that merge with what follows them, 1 for one-shot messages.
int spr_one_msg_yn(int msgtype);
// Size of a new receive buffer for slot s.
int spr_recv_buf_size(int s);
// Appends data (*len bytes) to mhp's body without chunked transfer coding. 2, or -1.
int convert_chunked_for_http_v2(int s, const char *data, int *len, int dlen);
// Frees the receive buffer and the record being assembled.
void spr_drop_read_state(spr_t &p);
// The read event of a link (kiv_spr_reg.cpp); the areas below this one reach it as
// kiv_spr_read_event.
void spr_read_event_cb(ovev *ev, void *arg);
// Closes a server-process connection and releases its slot (kiv_spr_close.cpp; the areas below
// this one call it as kiv_spr_close).
kiv_spr_close_result spr_close(int s);

// ---- Writer (kiv_spr_write.cpp) ----

int ready_for_send_to_svr(int s, header_t *hp, int clii);
int ready_for_send_to_cs(int index, header_t *hp, int clii);
int write_to_svr_async(int s);
void reply_to_server(int s);
void spr_write_event_cb(ovev *ev, void *arg);
// Drops what waits for the connection: its queue, and a pending record of which nothing was
// written yet (a partly written one stays, so the stream remains whole). 1.
int make_spr_wdata_invalid(int s);
// Releases the pending write and every queued one; how many were queued.
int spr_drop_writes(spr_t &p);
// The request the slot keeps while it is served (saved_rhp) goes. One the writer holds is left
// to it: the process still reads it whole.
void spr_drop_request(spr_t &p);
// The request the slot keeps leaves the slot for the caller, who owns what this returns (the
// access log's request, a gateway or reroute that serves it on). One the writer holds stays
// the writer's and the caller gets a copy, so neither frees or edits the other's. Null when
// the slot keeps none or no memory was had for the copy (KIV-00038 logged).
header_t *spr_take_request(spr_t &p);
// Whether the links of slot s carry native headers in network byte order (engine links).
bool spr_wire_is_network_order(const spr_t &p);

// ---- Registration (kiv_spr_reg.cpp) ----

// The 1101 answer to a REGISTER of server svri into slot s with the given flags; null on failure.
header_t *spr_make_register_reply(int svri, int s, int flags);
// The slot a further connection c of the process in base slot base of server svri goes to,
// or -1 when the server takes no further connections there.
int spr_cpc_target(int svri, int base, int c);

// ---- Dispatch (kiv_spr_dispatch.cpp) ----

void process_spr_msg(int s, header_t *hp);
int spr_rereg_msg(int s, header_t *hp);
int spr_unreg_msg(int s, header_t *hp);
// Answers the UNREGISTER slot s held back while its server had queued requests. 1 when one
// was held (the slot is then unregistered), else 0.
int kiv_spr_answer_held_unregister(int s);

// ---- Frames of engine (OZP v2) and CQP links (kiv_spr_read.cpp) ----
// The first frame of such a link is its registration; later frames become records of the
// native form.
int spr_ozp2_first_frame(int s);
int spr_cqp_first_frame(int s, int version);
int spr_ozp2_frames(int s);
int spr_cqp_frames(int s);

// ---- Server queues (kiv_spr_queue.cpp) ----

// One queued request of a server. The removing caller owns the entry and its request.
struct smsg_t {
  header_t *hp;       // the request
  int svci;           // its service
  struct timeval stime;  // when it was queued
  int prio;           // the service's priority; higher is served first
  int cindex;         // client index, or the unified index of a requesting slot
  int spri;           // the slot that must take it; -1 any
  int zengineno;      // the engine it must go to; -1 any
  smsg_t *next;
};
static_assert(sizeof(smsg_t) == 56);
static_assert(offsetof(smsg_t, stime) == 16);
static_assert(offsetof(smsg_t, prio) == 32);
static_assert(offsetof(smsg_t, zengineno) == 44);
static_assert(offsetof(smsg_t, next) == 48);

// Appends a request of client c (service svci, slot s or -1) to server svri's queue; the client
// becomes QUEUED. 1, or -1 when no memory.
int enqueue_svr_q_spri(int svri, header_t *hp, int c, int svci, int s);
// The request slot s may take next (priority order with one arrival-order choice in eleven);
// null when none. With request-level pings the chosen entry stays queued, bound to s.
smsg_t *dequeue_svr_q(int svri, int s);
smsg_t *dequeue_svr_q_after_rlping(int svri, int s);
// The first request of client c (gone away), the first entry, the first of service svci.
smsg_t *dequeue_svr_iq(int svri, int c);
smsg_t *dequeue_svr_sq(int svri);
smsg_t *dequeue_svc_q(int svci);
int change_spri_svr_q(int svri, int c, int seqno, int s);
int reset_zengineno_svr_q(int svri, int engine);
void free_smsg(smsg_t *e);
// Starts the fairness rounds again (tests).
void kiv_svr_queue_reset_fairness();
// Entry e of server svri's queue leaves it as purged: counted, and its client answered 503
// naming name (ERR-00134). The entry is freed.
void spr_purge_entry(int svri, const char *name, smsg_t *e);
// A queued client's request comes back from its server's queue into c->rhp (for the error reply
// of its time-out and its log line); nothing when none is queued.
void spr_unqueue_client(cli_t *c);
// The queue sweep, once a second while KivQTimeOut is set (spr_queue_sweep_wanted): the head
// entries that waited KivQTimeOut seconds are purged (KIV-00222), the next look is folded into
// the loop's time-out.
bool spr_queue_sweep_wanted();
void spr_queue_sweep(time_t now);
// Whole seconds a queue entry enqueued at (sec, usec) has waited at (now_sec, now_usec).
long kiv_queue_age(long now_sec, long now_usec, long sec, long usec);

// ---- The manager's commands about servers and queues (kiv_spr_cmd.cpp) ----

int resume_request_msg(int i, header_t *hp);
int qpurge_request_msg(int i, header_t *hp);
int sprboot_fail_msg(int i, header_t *hp);
int sprdown_cancel_msg(int i, header_t *hp);
// Their rows for the manager link's command table (kiv_core_hooks.area_commands).
extern const kiv_command_row spr_commands[4];

// ---- Choice of a process (kiv_spr_sched.cpp) ----

// A READY slot of server svri for client (or unified index) i, or -1: the request waits.
int spr_schedule(int i, int svri);
int spr_reschedule_for_rlping(int i, int svri);
int ready_for_host_routing_schedule(cli_t *c, header_t *rq);
// Host routing applies: hosts are listed or an engine asked for dynamic routing.
bool host_routing_active();
// A request that left a server queue: 0 may go on; -1 when its host and its client's engine are
// no longer a rule: the client was answered 503 (ERR-05304) and the entry released.
int host_routing_check_dequeued_request(smsg_t *e);
// After a request was queued: asks the manager for one more process every ASQCount requests.
int asqcount_check(int svri);

// ---- Sending (kiv_spr_send.cpp) ----

// Binds requester c (client, unified slot index, or -1) and slot s, keeps the request and starts
// the write. 1 written or under way, 0 queued behind a partly written message, -1 failure (the
// caller answers the client; the slot is unchanged).
int make_spr_running(int c, int s, int svci, header_t *rq);
// Routes a reply piece by its clid: another handler's client through the peer link, this
// handler's client through the relay.
int process_return_msg_with_forward(int s, header_t *hp);

// ---- File-gateway requests (kiv_spr_gateway.cpp) ----

// A copy of request rq that carries one file-gateway step to its engine service: rq up to its body,
// then the JSON document {"header": {"service"}, "dto": {"body" (with_body), "path" (non-null),
// "origin_uri", "origin_method"}} as a POST body. Null on failure; the caller frees the copy.
header_t *spr_gateway_request(const header_t *rq, const char *service, const char *path, bool with_body);

// ---- Statistics (kiv_spr_stat.cpp) ----

// This handler's statistics row of slot s is kiv_spr_row (kiv_core_access.h).

int update_svc_qstart(int svci, int s);
int update_svc_qend(const smsg_t *e);
int update_spr_start_stat(int s, int svci, int c, int sticky_engine);
int update_spr_end_stat(int s, int requester);
// to - from, borrowing a second when the microseconds go negative.
timeval kiv_elapsed(const timeval &from, const timeval &to);
// Adds d to *total, carrying microseconds over a second.
void kiv_time_add(timeval *total, const timeval &d);

// A request taken off the queue goes to slot s; when it cannot, its client is answered 500
// (ERR-05251). The entry is freed. 1, or -1.
int kiv_start_queued(int s, smsg_t *e);
// A client closes: its queued request leaves the queue (ERR-00078 in the error log), or the
// process working for it gets the end type (7 normal, 8 premature: the client was still being
// served) and, for SSI and (when configured) CGI/PHP, CLIENT_CLOSED.
void kiv_spr_client_closed(cli_t *c);
// A request taken off the queue without a process: its live HTTP client gets the error reply
// (the request becomes its current one again); otherwise the request is freed. The entry is freed.
void kiv_answer_dequeued(smsg_t *e, int status, const char *text);

// ---- Periodic check of the links (kiv_spr_check.cpp) ----

// What the check does with one engine link, and in how many seconds it is due otherwise.
enum spr_check_action {
  SPR_CHECK_NEXT,        // nothing due; `left` > 0 counts towards the next check
  SPR_CHECK_CPING_LOST,  // the request-level ping went unanswered
  SPR_CHECK_TIMEOUT,     // a running request was silent for the server's TimeOut
  SPR_CHECK_PING,        // a keepalive ping is due
  SPR_CHECK_NPING_LOST,  // two keepalive pings went unanswered
};
struct spr_check_verdict {
  spr_check_action action;
  int left;
};
// Seconds in force for one engine link (0 or less: off).
struct spr_check_limits {
  int keepalive;       // KeepAliveTimeout, or a CQP link's own ping time
  int timeout;         // TimeOut of a running request
  int rlping_timeout;  // RequestLevelPingTimeout
};
// The keepalive rule shared by links and channels.
spr_check_verdict spr_check_keepalive(time_t last_time, int nping_cnt, int interval, time_t now);
spr_check_verdict spr_check_engine_link(const spr_t &p, time_t now, const spr_check_limits &lim);
// A request silent for `silence` seconds on a process of a ready server, against its idle limit:
// below it the rest counts in *next; within 5 seconds past it the process is woken; then closed.
enum spr_idle_action { SPR_IDLE_NEXT, SPR_IDLE_REARM, SPR_IDLE_CLOSE };
spr_idle_action spr_check_idle(time_t silence, int limit, int *next);
// A header-only ping 203 in the link's own form (OZP v2 frame or native header); null when no memory.
header_t *spr_make_ping(int s);
// The periodic check, called every second with the loop's time; it works only when it is due. 1.
int _chk_spr(time_t now);

// ---- A request's way to a process, as dispatch steps (kiv_spr_request.cpp) ----

step_result spr_availability_step(cli_t *c);
step_result spr_filters_step(cli_t *c);
step_result spr_server_state_step(cli_t *c);
step_result spr_host_routing_step(cli_t *c);
step_result spr_schedule_step(cli_t *c);
// A later body piece of a request a process of this node serves: true taken, false it belongs
// to nobody (the caller drops it).
bool spr_body_piece(cli_t *c, header_t *piece, bool last);
// Filter and authentication checks of a request for a reverse-proxy back end: 0 go on (also
// when no filter applies), 1 a filter or the authentication check answered or took the request
// over, -1 an error reply was sent.
int checkAndRunFilter(cli_t *c, header_t *rhp);
// Sends a request-level ping to an engine connection before the request: 1 sent, -1 error reply
// sent.
int request_level_ping_msg(int spri, int clii, int seqno);

// ---- Filter, access and authentication checks of a request (kiv_spr_access.cpp) ----

// 1 the request now goes to the default filter service (FILTER_CHECK, the client's server and
// service are the filter's); -1 unchanged.
int zsv_filter_check(cli_t *c, header_t *rq);
// Finds the request's DIRECTORY entry (c->diri) and applies the TLS and ACCESS rules of its
// entries: 1 no ACCESS sections at all, 0 allowed, -1 refused (status and text in the client).
int _access_check(cli_t *c, header_t *rq);
// 0 the client was answered (refusal or 401 challenge); 1 the request is marked for the
// authentication of entry rcode (AUTHENT_CHECK, KIVP_RQ_AUTH_ON_WORKER); -1 none needed.
int zsv_authent_check(cli_t *c, header_t *rq);
