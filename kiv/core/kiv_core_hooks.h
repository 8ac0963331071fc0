#pragma once
// Calls a lower area of the handler makes into a higher one. The areas depend downward (the
// order in kiv/CMakeLists.txt); where a lower area must still reach up, it calls through this
// table instead of naming the higher area. kiv_hooks.cpp, above every area, fills it with the
// real functions; a member left null (a test that replaced the table) takes the safe form noted
// beside it.

#include <sys/types.h>

#include <ctime>
#include <span>

#include "http_hdr.h"
#include "kiv_core_read.h"
#include "kiv_core_cmd.h"
#include "kiv_core_request_head.h"
#include "kiv_core_tables.h"
#include "kiv_core_timer.h"

struct rest_service_scratch;
class ov_reply_head;

// One area's step as a client's request or connection ends. A list of them ends with a null
// entry; kiv_cli_run_steps walks it in order.
using kiv_cli_step = void (*)(cli_t *c);
// A run-time setting of section `section`, field `field`, changed (SET from the manager).
using kiv_setting_fn = void (*)(int section, int field);
// A check that runs once a second.
using kiv_second_fn = void (*)(time_t now);
// A one-second timer of an area: armed at start when wanted() says so, run() each second.
struct kiv_area_timer {
  bool (*wanted)() = nullptr;
  kiv_second_fn run = nullptr;
};

struct kiv_hooks_t {
  // Sends close_notify on a server-process link and frees its TLS session (null: the link has
  // no TLS session, nothing to do).
  void (*spr_tls_close)(spr_t *s) = nullptr;
  // Hands an accepted TLS client socket to an acceptor thread for its handshake: >= 0 taken, -1
  // refused (the caller closes the socket), else no thread took it and the loop serves it (null:
  // the loop serves it).
  int (*tls_accept_on_thread)(int fd, void *listen_point) = nullptr;
  // Sets up the per-worker TLS tables for that many workers: 1, or -1 on failure (null: 1).
  int (*tls_thread_setup)(int workers) = nullptr;
  // Frees the request and response header lists a client slot holds (null: none were made).
  void (*headers_release)(cli_t *c) = nullptr;
  // The Cookie header's step: routing cookies out, the rest into the packet's Cookie slot; -1
  // fails the header line (null: -1, a request cannot be routed without it).
  int (*cookie_header)(cli_t *c, char *value) = nullptr;
  // Whether a path falls under a proxy route's path prefix: non-zero when it does (null: 0).
  int (*route_prefix_fits)(const char *prefix, const char *path) = nullptr;
  // A reverse-proxy route of virtual host vhosti claims the request's path, before the URI and
  // extension sections are looked at: 1 claimed, 0 not, -1 the claim failed and the request is
  // refused with the status set (null: no proxy routes, nothing is claimed).
  int (*rproxy_claim)(cli_t *c, header_t *hp, int vhosti) = nullptr;
  // The reply rules of the request's host on a reply the handler made itself; it may replace
  // *hpp (null: 0, no rules).
  int (*headers_on_response)(cli_t *c, header_t **hpp) = nullptr;
  // Keeps the head record of the reply c's HTTP/2 stream is about to send, for its HEADERS
  // frame (null: the frame is encoded from the packet's text).
  void (*h2_keep_head)(cli_t *c, const ov_reply_head &h) = nullptr;
  // The head record of c's HTTP/2 stream, for its next reply's head to be built in (null: none,
  // the head is built in the thread's record and copied when kept).
  ov_reply_head *(*h2_head_record)(cli_t *c) = nullptr;

  // Queues a message to server process s, for client slot clii (-1 none); 1, the message taken
  // (null: the message is freed, as for a closed connection).
  int (*spr_send)(int s, header_t *hp, int clii) = nullptr;
  // Enters an engine connection passed by the listener: >= 0, or < 0 when refused and the caller
  // closes fd (null: -1).
  int (*zsv_link_add)(int fd, int msgtype) = nullptr;
  // ZSV_ENGINE_REMOVED from the manager: every link of the engine named is closed; takes hp
  // (null: hp is freed, no engine links to close).
  int (*zsv_engine_removed)(int i, header_t *hp) = nullptr;
  // DOWN to the engine on link s in the link's own framing, written at once (null: the engine is
  // not told; it sees its link close).
  void (*zsv_send_down)(int s, int value, int flag) = nullptr;
  // A session cookie's id becomes the request's session: from the store for an own session, a
  // placeholder for another handler's (null: no session store, the id is not taken).
  void (*session_take_cookie)(cli_t *c, session_id_t sid) = nullptr;
  // Session, plug-in and cache messages of another handler; each takes hp (null: hp is freed).
  int (*session_peer_msg)(int kivi, header_t *hp) = nullptr;
  int (*plugin_peer_msg)(header_t *hp) = nullptr;
  // Applies a cache update; the caller frees hp (null: nothing cached to update).
  int (*cache_update)(const header_t *hp) = nullptr;
  // Administration: the cache's list dumped to the log, one entry refreshed (null: no cache, 1);
  // the plug-ins ended (null: none to end).
  int (*cache_dump_list)() = nullptr;
  int (*cache_refresh)(const header_t *hp) = nullptr;
  int (*plugin_terminate)() = nullptr;
  // Answers a GET on the web-status path of an ADMIN point (null: 404, no documents).
  void (*web_status_request)(cli_t *c, const rest_service_scratch &f) = nullptr;
  // An HTTP/2 stream's complete request head, from the checks to the dispatch (null: failed,
  // the connection ends; no request is served without the pipeline). HTTP/1's heads route runs
  // through the same steps itself.
  kiv_head_result (*request_head)(cli_t *c, const kiv_head_protocol &proto) = nullptr;
  // The URL rewriting rules of the request's host: < 0 refuses the request with the status set
  // (null: 0, no rules).
  int (*rewrite_url)(cli_t *c) = nullptr;
  // A proxied HTTP/2 stream's last frame has left (or the client reset it): the exchange ends
  // once; and the proxy's response step after a piece went out. < 0 fails the connection (null:
  // 0, no exchange).
  int (*rproxy_end_stream)(cli_t *c) = nullptr;
  int (*rproxy_check_end_response)(cli_t *c) = nullptr;

  // The areas' start-up entry points, in the order main_kiv calls them. Null: the area has
  // nothing to start (0). A result < 0 ends start-up for those whose failure is fatal: the
  // request-rate blocks, the TCP gateway, the authentication table, TLS, URL rewriting and the
  // proxy; the others start what they can and the handler runs without the rest.
  int (*dos_block_start)(const node_info_t *node) = nullptr;
  int (*session_start)() = nullptr;
  int (*tcpgw_start)() = nullptr;
  int (*cache_start)() = nullptr;
  int (*htmls_start)() = nullptr;
  int (*authent_start)() = nullptr;
  int (*tls_start)() = nullptr;
  int (*plugin_start)() = nullptr;
  int (*apigw_groups_start)() = nullptr;
  int (*apigw_consumers_start)() = nullptr;
  void (*hostroute_json_hooks)() = nullptr;
  int (*hostroute_start)() = nullptr;
  int (*rewrite_start)() = nullptr;
  int (*threads_start)() = nullptr;
  int (*rproxy_start)() = nullptr;
  // Each pass of the main loop: tasks whose client left while a worker ran them are freed (null:
  // no workers, none).
  void (*orphan_tasks_drain)() = nullptr;
  // Around each pass of the main loop: the HTTP/2 writers hold the frames they gather for their
  // sockets from pass_begin on and write them at pass_end, so that the replies one pass makes
  // for a connection leave together (null: nothing is held).
  void (*pass_begin)() = nullptr;
  void (*pass_end)() = nullptr;
  // A client's task that a worker finished and left for the client's next event (parked) has its
  // completion run now: true when one ran (null: no workers, none).
  bool (*parked_task_collect)(cli_t *c) = nullptr;
  // The end: the response cache emptied (null: nothing cached).
  int (*cache_clear)() = nullptr;
  // Frees an area's record of a connection (cli_t's per-area pointers) as its slot is released
  // (null: that area never makes one).
  void (*tcpgw_release)(cli_t *c) = nullptr;
  void (*connect_release)(cli_t *c) = nullptr;
  void (*gzip_release)(cli_t *c) = nullptr;
  void (*dcache_release)(cli_t *c) = nullptr;
  // The static reply's record goes when its request ends as well as with the slot.
  void (*htmls_release)(cli_t *c) = nullptr;

  // Called by the connection's write-out and close (kiv_core_conn.cpp), by http1/ and by h2/,
  // which shares the static transfer.
  // What the areas above the protocols do as a client's request or connection ends, each list
  // walked in order (null: no area has anything to do then):
  //   request_end: the per-request reset (_clear_cli): compression, plug-in, static reply and
  //     gateway state.
  //   close_first: a close goes ahead, even of a record whose socket is already closed: an
  //     internal request's SSI process and the push users forget the client.
  //   close_open: the record is still whole, before its buffers, queued replies and TLS session
  //     go: its session, the HTTP/2 frames gathered for its socket.
  //   close_released: after them, before the request's own state is cleared: the server
  //     process told, a relayed WebSocket's end announced, the HTTP/2 state, an unfinished
  //     upload's temporary file.
  const kiv_cli_step *request_end = nullptr;
  const kiv_cli_step *close_first = nullptr;
  const kiv_cli_step *close_open = nullptr;
  const kiv_cli_step *close_released = nullptr;
  // The writers of connections that are not HTTP/1: a TCP-gateway connection's queued data and
  // an HTTP/2 client's replies, reply_to_client's result (null: 0, nothing written; only those
  // areas make such connections).
  int (*tcpgw_reply)(cli_t *c) = nullptr;
  int (*h2_reply)(cli_t *c) = nullptr;
  // A client's queue emptied: server process s, held back by it, may read again (null: no
  // process is held back).
  void (*spr_queue_drained)(int s, cli_t *c) = nullptr;
  // A static reply's next piece, after one went out: < 0 fails the connection (null: 0, no
  // static transfer runs); and the end of a static reply, before its access-log record (null:
  // nothing to end).
  int (*static_transfer)(cli_t *c) = nullptr;
  void (*static_finished)(cli_t *c) = nullptr;
  // A refused upload body: its temporary file goes, the target stays as it was (null: no
  // uploads are written).
  void (*upload_drop)(cli_t *c) = nullptr;
  // HTTP/2 on a connection the HTTP/1 reader holds: the reader's pass once ALPN chose "h2"
  // (null: -1, the connection ends); and the first bytes of a plain connection, true when they
  // are (the start of) the HTTP/2 preface, with the reader's result in *r (null: false, the bytes
  // are read as HTTP/1).
  int (*h2_read)(cli_t *c) = nullptr;
  bool (*h2_preface)(cli_t *c, kiv_read *r) = nullptr;
  // Called by route/, htmls/, and by the areas below relay/ (the protocols, the workers'
  // completions, the back ends).
  // The engine a JSESSIONID's routing suffix (engine, engine_len) names goes into c->zengineno;
  // while engines are added the session part (session, session_len) is hashed onto the server's
  // engines and c->zengineid_nkivno is cleared. 1, or -1 refusing a session part too long to hash
  // (null: no engine table, c->zengineno -1, 1).
  int (*session_engine)(cli_t *c, const char *engine, int engine_len, const char *session, int session_len) = nullptr;
  // WebDAV on the static tree: a write request (PUT, DELETE, MKCOL, COPY, MOVE, upload POST) and a
  // PROPFIND handed to a worker: 1, or -1 and the caller answers 500 (null: -1); the next
  // PROPFIND batch once the previous one is written: 1, or -1 the connection was closed (null:
  // no batch can follow, the connection is closed).
  int (*dav_write_request)(cli_t *c, header_t *rhp) = nullptr;
  int (*dav_propfind_request)(cli_t *c, header_t *rhp) = nullptr;
  int (*dav_propfind_next)(cli_t *c) = nullptr;
  // The reply relay, which sits above every back end. A registered server process's reply,
  // include, redirect, reroute or filtered header block: 1 taken, 0 not one of those (null: 0).
  int (*spr_reply_msg)(int s, header_t *hp) = nullptr;
  // Ends process s's turn: c a client whose request the process gives back, or null; then what
  // comes next for the process (the pending suspension, the next queued request, the idle rules),
  // which spr_after_release does alone. 1, or -1 when a SUSPEND answer could not be built (null:
  // 1, the process stays as it is).
  int (*spr_release)(int s, cli_t *c, bool resume_reading) = nullptr;
  int (*spr_after_release)(int s, bool host_routing_check) = nullptr;
  // A reply from process s with no request in progress: dropped and logged; takes hp (null: hp
  // is freed).
  void (*spr_drop_unsolicited)(int s, header_t *hp) = nullptr;
  // A reply piece another handler forwarded to a client of this one: 1, or -1 dropped; takes hp
  // (null: hp is freed, -1).
  int (*relay_forwarded_reply)(int s, header_t *hp) = nullptr;
  // A reply piece for a socketless client of an SSI include, back to the requesting process;
  // takes hp, 1 (null: hp is freed, 1).
  int (*internal_response)(cli_t *c, header_t *hp) = nullptr;
  // A compression worker's result for an engine reply (result null: no output yet), and the end
  // of such a compression without its last piece; the engine reads again (null: result is freed,
  // 1; nothing to resume).
  int (*compress_worker_result)(cli_t *c, header_t *result) = nullptr;
  void (*compress_release_source)(cli_t *c) = nullptr;

  // ---- Called by core/ ----
  // A TLS client's write of size bytes from buf, as a plain send returns (null: -1 with EPIPE;
  // only tls/ gives a client a TLS session), and the close of its session: close_notify sent,
  // the session and its handshake facts freed (null: the client has none).
  ssize_t (*tls_write)(cli_t *c, const char *buf, int size) = nullptr;
  void (*tls_close)(cli_t *c) = nullptr;
  // The server-process links, which core's table holds and spr/ serves (kiv_spr_close and
  // kiv_spr_read_event call these for core, thread/, tls/, route/ and zsv/). A link's close, as
  // kiv_spr_close returns (null: the descriptor is closed and the slot released, as for a link
  // that never registered), and its read event (null: the link is closed when it is read, since
  // nothing would take its bytes).
  int (*spr_close)(int s) = nullptr;
  ovev_read_callback_t spr_read = nullptr;
  // The access-log thread (thread/kiv_thread_alog.cpp). LOGSYNC 145: the waiting buffers of every
  // log ask it for a file sync; takes hp (null: hp is freed, no thread holds a log). The process
  // ends: what waits is handed over and the thread given a bounded time to write what it holds
  // (null: nothing to finish). A replaced log descriptor is closed once no buffer handed to the
  // thread carries it (null: closed at once).
  int (*alog_sync)(int i, header_t *hp) = nullptr;
  void (*alog_finish)() = nullptr;
  void (*alog_close_when_unused)(int fd) = nullptr;
  // The manager's commands an area above core serves, looked at after core's own (a command
  // found nowhere is logged, KIV-00015, and freed).
  std::span<const kiv_command_row> area_commands;
  // A run-time setting changed (SET, sections NODE, DOMAIN and PLUGIN): each area follows its own
  // fields, in this order: the response cache, the engines' balance, the plug-ins (null: that
  // area holds no such setting).
  kiv_setting_fn setting_changed[3] = {};
  // The once-a-second checks after the client sweep, in this order: the server processes, the
  // plug-ins, the TCP gateway, the proxy's DNS lookups, the session store, the static server's
  // idle open files (null: that area has nothing to check).
  kiv_second_fn second_checks[6] = {};
  // The areas' own one-second timers, armed at start after the client sweep's, in this order:
  // the server queues' purge, the proxy's fail-back to its primary servers, the return of idle
  // TLS connections' record buffers (a row without wanted is never armed).
  kiv_area_timer area_timers[3] = {};
  // The reader of each connection kind, in the order of kiv_cli_kind (null: the connection is
  // closed when it is read, since nothing would ever take its bytes).
  ovev_read_callback_t readers[KIV_READ_KINDS] = {};
  // The write event of a connection an area relays, tried in this order: either side of a
  // gateway pair, an upstream connection of the proxy, a CONNECT tunnel end whose connect is
  // under way, a reply a worker serves, a CONNECT tunnel end. Each is true when it took the
  // event; when none does (or all are null) the client's reply queue is written.
  bool (*writers[5])(cli_t *c) = {};
  // Sets up TLS for a new client of a TLS listening point that passed it with msgtype: 1 set up,
  // 0 the point's TLS section is unusable and the connection stays plain, -1 failed (the caller
  // closes the connection). Null: -1, a TLS client is never served in plain text.
  int (*tls_client_start)(cli_t *c, int msgtype) = nullptr;
  // A plain gateway client's upstream connect: >= 0, or -1 when it failed and the client was
  // closed (null: core closes the client, -1).
  int (*tcpgw_client_start)(cli_t *c) = nullptr;
  // The proxy's state of a connection whose buffers are released; it logs the request it held
  // (null: no proxy state).
  void (*rproxy_reset)(cli_t *c) = nullptr;
  // The client sweep, for connections an area owns. The proxy's limits: true and *v when the
  // proxy keeps c's limits, an upstream connection or a websocket relay's client side (null:
  // false); what expired of them (null: the connection is closed); a connection of a proxied
  // exchange past TimeOut (null: the same).
  bool (*rproxy_sweep_decide)(const cli_t &c, time_t now, kiv_sweep_verdict *v) = nullptr;
  void (*rproxy_sweep_apply)(cli_t &c, kiv_sweep_action a) = nullptr;
  int (*rproxy_timeout)(cli_t *c) = nullptr;
  // A CONNECT tunnel end's time-out: true when c is one and the tunnel took it (null: false).
  bool (*connect_timeout)(cli_t *c) = nullptr;
  // A gateway connection past its limit (null: the connection is closed).
  void (*tcpgw_timeout)(cli_t *c) = nullptr;
  // A client's queued request back from its server's queue into c->rhp (null: nothing queued).
  void (*spr_unqueue)(cli_t *c) = nullptr;
  // The client of the request a server process serves for c is gone while c itself lives on (an
  // HTTP/2 stream reset while its body still came): the process is told as a closing client's
  // would be (null: nothing).
  void (*spr_client_gone)(cli_t *c) = nullptr;
  // Whether an HTTP/2 connection has had a complete request head (null: false), and whether a
  // reply of its is under way on it (null: true, so that no error reply is forged into a queue
  // the sweep cannot read).
  bool (*h2_head_read)(const cli_t &c) = nullptr;
  bool (*h2_reply_under_way)(const cli_t &c) = nullptr;
  // Whether an HTTP/2 connection record idles while stream slots of its serve requests: the
  // slots keep their own time-outs, and the connection waits for them (null: false).
  bool (*h2_slots_busy)(const cli_t &c) = nullptr;
  // RequestBodyTimeOut passed for the stream whose body an HTTP/2 connection record passes on
  // in pieces: that stream alone is refused, the connection goes on (null: the record's own
  // time-out reply).
  void (*h2_body_timeout)(cli_t *c) = nullptr;
  // Whether frames gathered for an HTTP/2 connection's socket still wait to be written: its
  // output is under way, as a reply being written is (null: false).
  bool (*h2_output_waits)(const cli_t &c) = nullptr;

  // ---- Called by route/ (the hand-off of a request its reader read whole) ----
  // A later body piece of a proxied request goes upstream; takes hp (null: hp is freed).
  void (*rproxy_body_piece)(cli_t *c, header_t *hp) = nullptr;
  // A body refused while it streams upstream: the exchange ends on both sides, true, when c's
  // body was streaming (null: false, the error reply goes out).
  bool (*rproxy_refuse_body)(cli_t *c) = nullptr;
  // The reply the URL rewriting rules decided (null: the error reply of the status set).
  void (*rewrite_reply)(cli_t *c) = nullptr;
  // The request an HTTP/2 stream slot holds, with the reader's result for it (2 dispatch, -2
  // its error reply, -1 the slot ends), goes on as a request read whole (null: no stream is
  // served in a slot).
  void (*h2_stream_request)(cli_t *c, int result) = nullptr;

  // Called by thread/ and by the worker tasks moved out of it into tls/ (the bodies of the task
  // kinds are the task table's, kiv/thread/kiv_thread_steps.h):
  // Frees the context a task kind keeps in a client's aworker.whtml.ctx between its tasks (null:
  // no kind keeps one).
  void (*whtml_ctx_release)(void *ctx) = nullptr;
  // A client whose TLS handshake finished on a worker gets its HTTP/2 state when it negotiated
  // HTTP/2: 1, or < 0 and the client is closed (null: such a client is closed, it could not be
  // served; any other goes on).
  int (*h2_after_alpn)(cli_t *c) = nullptr;
  // An engine link's writer goes on after a worker wrote its TLS bytes (null: the link is closed,
  // its output could not go on).
  int (*spr_write_resume)(int s) = nullptr;

  // Called by the back-end areas
  // An engine's group goes, and its administration channel with it (null: no channels are made).
  void (*engine_channel_close)(void *channel) = nullptr;
  // A push server's message to its users "key=id": ids "ALL" (any case) or a ','-separated list;
  // the clients reached (null: 0, no push users).
  int (*push_to_ids)(const char *key, const char *ids, const char *msg, int len) = nullptr;
  // A push server's answer 1508 on slot s; takes hp (null: hp is freed, nothing was asked).
  void (*push_preservice_answer)(int s, header_t *hp) = nullptr;
  // The push server on slot s is gone: its questions and users go (null: it has none).
  void (*push_server_gone)(int s) = nullptr;
  // A WebSocket message that waited in a server queue goes to process s now: 1, or -1 with the
  // message freed (null: -1, freed; no WebSocket is relayed).
  int (*ws_start_queued)(int s, cli_t *c, header_t *hp) = nullptr;
};

// Runs each step of a list in order; a null list has none.
inline void kiv_cli_run_steps(const kiv_cli_step *steps, cli_t *c) {
  if (steps == nullptr) return;
  for (; *steps != nullptr; ++steps) (*steps)(c);
}

extern kiv_hooks_t kiv_hooks;
