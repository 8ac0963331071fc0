#pragma once
// Calls a lower area of the handler makes into a higher one. The areas depend downward (the
// order in kiv/CMakeLists.txt); where a lower area must still reach up, it calls through a hook
// table instead of naming the higher area. Each table sits in the lowest area that calls it,
// beside its callers: this one holds what core calls (and what core calls as well as areas above
// it); the tables of http1, h2, route and the others are in their own areas' kiv_<area>_hooks.h.
// kiv_hooks.cpp, above every area, fills them all with the real functions, and start-up checks
// once (kiv_hooks_check) that every member is set, so that a caller calls without looking.
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include "http_hdr.h"
#include "kiv_core_read.h"
#include "kiv_core_cmd.h"
#include "kiv_core_request_head.h"
#include "kiv_core_tables.h"
#include "kiv_core_timer.h"
#include "kiv_core_transport.h"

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

// A table of slots, one per enumerator of E before Count: each slot's filler and caller name its
// enumerator (a bare number does not compile), and a caller that runs them all walks it in order.
template <class E, class T, E Count>
struct kiv_slots {
  static constexpr std::size_t size() { return static_cast<std::size_t>(Count); }
  T slot[static_cast<std::size_t>(Count)] = {};
  constexpr T &operator[](E e) { return slot[static_cast<std::size_t>(e)]; }
  constexpr const T &operator[](E e) const { return slot[static_cast<std::size_t>(e)]; }
  constexpr T *begin() { return slot; }
  constexpr T *end() { return slot + size(); }
  constexpr const T *begin() const { return slot; }
  constexpr const T *end() const { return slot + size(); }
};

// The areas that follow run-time settings (setting_changed), in the order they hear a change.
enum class kiv_setting_area { reply_cache, engine_balance, plugins, count };
// The once-a-second checks after the client sweep (second_checks), in the order they run.
enum class kiv_second_check { spr_links, plugins, tcpgw_pairs, rproxy_dns, session_store, static_files, h2_connections, count };
// The areas' own one-second timers (area_timers), in the order they are armed.
enum class kiv_timer_area { spr_queue_purge, rproxy_failback, tls_buffers, count };
// The write events of connections an area relays (writers), in the order they are offered one.
enum class kiv_writer { tcpgw_pair, rproxy_upstream, connect_connecting, htmls_worker, connect_tunnel, count };
// What became of an accepted TLS client socket offered to an acceptor thread (tls_accept_on_thread):
// a thread runs its handshake; refused, and the caller closes the socket; no thread took it, and
// the loop serves it as a client of its own.
enum class kiv_tls_handoff { taken, refused, to_loop };
// TLS for a new client of a TLS listening point (tls_client_start): set up; the point's TLS
// section is unusable and the connection stays plain; failed, and the caller closes the
// connection.
enum class kiv_tls_start { set_up, plain, failed };

// Called by core/: the connection's write-out, close and release, the readers' and writers'
// dispatch, the sweep and the timers, the manager's and the peers' messages, start-up and the end.
// static_transfer, rproxy_check_end_response and spr_send have callers in areas above core as
// well (h2/; cqp/ and session/), which reach them here.
struct kiv_core_hooks_t {
  // Sends close_notify on a server-process link and frees its TLS session, if it has one.
  void (*spr_tls_close)(spr_t *s) = nullptr;
  // Hands an accepted TLS client socket to an acceptor thread for its handshake.
  kiv_tls_handoff (*tls_accept_on_thread)(int fd, void *listen_point) = nullptr;
  // Frees the request and response header lists a client slot holds.
  void (*headers_release)(cli_t *c) = nullptr;
  // The reply rules of the request's host on a reply the handler made itself; it may replace
  // *hpp.
  void (*headers_on_response)(cli_t *c, header_t **hpp) = nullptr;

  // Queues a message to server process s, for client slot clii (-1 none); 1, the message taken
  // (also called by cqp/ and session/).
  int (*spr_send)(int s, header_t *hp, int clii) = nullptr;
  // Enters an engine connection passed by the listener: >= 0, or < 0 when refused and the caller
  // closes fd.
  int (*zsv_link_add)(int fd, int msgtype) = nullptr;
  // ZSV_ENGINE_REMOVED from the manager: every link of the engine named is closed; takes hp.
  void (*zsv_engine_removed)(int i, header_t *hp) = nullptr;
  // DOWN to the engine on link s in the link's own framing, written at once.
  void (*zsv_send_down)(int s, int value, int flag) = nullptr;
  // Session, plug-in and cache messages of another handler; each takes hp.
  void (*session_peer_msg)(int kivi, header_t *hp) = nullptr;
  void (*plugin_peer_msg)(header_t *hp) = nullptr;
  // Applies a cache update; the caller frees hp.
  void (*cache_update)(const header_t *hp) = nullptr;
  // Administration: the cache's list dumped to the log, one entry refreshed; the plug-ins ended.
  void (*cache_dump_list)() = nullptr;
  void (*cache_refresh)(const header_t *hp) = nullptr;
  void (*plugin_terminate)() = nullptr;
  // The proxy's response step after a piece went out: < 0 fails the connection (also called by
  // h2/).
  int (*rproxy_check_end_response)(cli_t *c) = nullptr;

  // The areas' start-up entry points, in the order main_kiv calls them. Those whose failure is
  // fatal are true when they started, and false ends start-up: the request-rate blocks, the TCP
  // gateway, the authentication table, TLS, URL rewriting and the proxy. The others start what
  // they can (and log what they cannot), and the handler runs without the rest.
  bool (*dos_block_start)(const node_info_t *node) = nullptr;
  void (*session_start)() = nullptr;
  bool (*tcpgw_start)() = nullptr;
  void (*cache_start)() = nullptr;
  void (*htmls_start)() = nullptr;
  bool (*authent_start)() = nullptr;
  // The TLS contexts; false with *why saying which section, file and reason.
  bool (*tls_start)(const char **why) = nullptr;
  void (*plugin_start)() = nullptr;
  void (*apigw_groups_start)() = nullptr;
  void (*apigw_consumers_start)() = nullptr;
  void (*hostroute_json_hooks)() = nullptr;
  void (*hostroute_start)() = nullptr;
  bool (*rewrite_start)() = nullptr;
  void (*threads_start)() = nullptr;
  bool (*rproxy_start)() = nullptr;
  // Each pass of the main loop: tasks whose client left while a worker ran them are freed.
  void (*orphan_tasks_drain)() = nullptr;
  // Around each pass of the main loop: the HTTP/2 writers hold the frames they gather for their
  // sockets from pass_begin on and write them at pass_end, so that the replies one pass makes
  // for a connection leave together.
  void (*pass_begin)() = nullptr;
  void (*pass_end)() = nullptr;
  // After each event of a pass (a connection's read, a batch of worker completions): what the
  // event gathered is written, the hold staying on. A connection's replies thus leave as soon as
  // the event that made them ends, not after every other connection ready in the same pass has
  // been read and answered (with many connections a reply waited for all of them).
  void (*event_end)() = nullptr;
  // A client's task that a worker finished and left for the client's next event (parked) has its
  // completion run now: true when one ran.
  bool (*parked_task_collect)(cli_t *c) = nullptr;
  // The end: the response cache emptied.
  void (*cache_clear)() = nullptr;
  // Frees an area's record of a connection (cli_t's per-area pointers) as its slot is released;
  // called only for a record the area made.
  void (*tcpgw_release)(cli_t *c) = nullptr;
  void (*connect_release)(cli_t *c) = nullptr;
  void (*gzip_release)(cli_t *c) = nullptr;
  void (*dcache_release)(cli_t *c) = nullptr;
  // The static reply's record goes when its request ends as well as with the slot.
  void (*htmls_release)(cli_t *c) = nullptr;

  // The connection's write-out and close (kiv_core_conn.cpp), which http1/ and h2/ run.
  // What the areas above the protocols do as a client's request or connection ends, each list
  // walked in order (a list of no steps is the null entry alone):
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
  // The writer of a TCP-gateway connection's queued data, which reply_to_client hands it (a
  // client's replies go to its carriage's writer, transports).
  void (*tcpgw_reply)(cli_t *c) = nullptr;
  // A client's queue emptied: server process s, held back by it, may read again.
  void (*spr_queue_drained)(int s, cli_t *c) = nullptr;
  // A static reply's next piece, after one went out: < 0 fails the connection (also called by
  // h2/); and the end of a static reply, before its access-log record.
  int (*static_transfer)(cli_t *c) = nullptr;
  void (*static_finished)(cli_t *c) = nullptr;
  // A reply piece for a socketless client of an SSI include, back to the requesting process;
  // takes hp.
  void (*internal_response)(cli_t *c, header_t *hp) = nullptr;

  // A TLS client's write of size bytes from buf, as a plain send returns (only tls/ gives a
  // client a TLS session), and the close of its session: close_notify sent, the session and its
  // handshake facts freed, if it has one.
  ssize_t (*tls_write)(cli_t *c, const char *buf, int size) = nullptr;
  void (*tls_close)(cli_t *c) = nullptr;
  // The server-process links, which core's table holds and spr/ serves (kiv_spr_close and
  // kiv_spr_read_event call these for core, thread/, tls/, route/ and zsv/): a link's close, as
  // kiv_spr_close returns, and its read event.
  kiv_spr_close_result (*spr_close)(int s) = nullptr;
  ovev_read_callback_t spr_read = nullptr;
  // The access-log thread (thread/kiv_thread_alog.cpp). LOGSYNC 145: the waiting buffers of every
  // log ask it for a file sync; takes hp. The process ends: what waits is handed over and the
  // thread given a bounded time to write what it holds. A replaced log descriptor is closed once
  // no buffer handed to the thread carries it.
  void (*alog_sync)(int i, header_t *hp) = nullptr;
  void (*alog_finish)() = nullptr;
  void (*alog_close_when_unused)(int fd) = nullptr;
  // The manager's commands an area above core serves, looked at after core's own (a command
  // found nowhere is logged, KIV-00015, and freed). An empty span is a table without rows.
  std::span<const kiv_command_row> area_commands;
  // A run-time setting changed (SET, sections NODE, DOMAIN and PLUGIN): each area follows its own
  // fields, in the order of kiv_setting_area.
  kiv_slots<kiv_setting_area, kiv_setting_fn, kiv_setting_area::count> setting_changed = {};
  // The once-a-second checks after the client sweep, in the order of kiv_second_check: the
  // server processes, the plug-ins, the TCP gateway, the proxy's DNS lookups, the session store,
  // the static server's idle open files.
  kiv_slots<kiv_second_check, kiv_second_fn, kiv_second_check::count> second_checks = {};
  // The areas' own one-second timers, armed at start after the client sweep's when wanted() says
  // so, in the order of kiv_timer_area: the server queues' purge, the proxy's fail-back to its
  // primary servers, the return of idle TLS connections' record buffers.
  kiv_slots<kiv_timer_area, kiv_area_timer, kiv_timer_area::count> area_timers = {};
  // The reader of each connection kind, by kiv_cli_kind.
  kiv_slots<kiv_cli_kind, ovev_read_callback_t, KIV_READ_KINDS> readers = {};
  // The write event of a connection an area relays, offered in the order of kiv_writer: either
  // side of a gateway pair, an upstream connection of the proxy, a CONNECT tunnel end whose
  // connect is under way, a reply a worker serves, a CONNECT tunnel end. Each is true when it
  // took the event; when none does the client's reply queue is written.
  kiv_slots<kiv_writer, bool (*)(cli_t *c), kiv_writer::count> writers = {};
  // Sets up TLS for a new client of a TLS listening point that passed it with msgtype.
  kiv_tls_start (*tls_client_start)(cli_t *c, int msgtype) = nullptr;
  // A plain gateway client's upstream connect: >= 0, or -1 when it failed and the client was
  // closed.
  int (*tcpgw_client_start)(cli_t *c) = nullptr;
  // The proxy's state of a connection whose buffers are released; it logs the request it held.
  void (*rproxy_reset)(cli_t *c) = nullptr;
  // The client sweep, for connections an area owns. The proxy's limits: true and *v when the
  // proxy keeps c's limits, an upstream connection or a websocket relay's client side; what
  // expired of them; a connection of a proxied exchange past TimeOut.
  bool (*rproxy_sweep_decide)(const cli_t &c, time_t now, kiv_sweep_verdict *v) = nullptr;
  void (*rproxy_sweep_apply)(cli_t &c, kiv_sweep_action a) = nullptr;
  void (*rproxy_timeout)(cli_t *c) = nullptr;
  // A CONNECT tunnel end's time-out: true when c is one and the tunnel took it.
  bool (*connect_timeout)(cli_t *c) = nullptr;
  // A gateway connection past its limit.
  void (*tcpgw_timeout)(cli_t *c) = nullptr;
  // A client's queued request back from its server's queue into c->rhp, if it has one there.
  void (*spr_unqueue)(cli_t *c) = nullptr;
  // The carriage of each kind (kiv_cli_transport): the byte stream's is core's own, the others the
  // protocols' that set them.
  kiv_slots<kiv_transport_kind, const kiv_transport_t *, kiv_transport_kind::count> transports = {};
  // Frees the context a worker task kind keeps in a client's aworker.whtml.ctx between its tasks
  // (the bodies of the task kinds are the task table's, kiv/thread/kiv_thread_steps.h).
  void (*whtml_ctx_release)(void *ctx) = nullptr;
};

// Runs each step of a list in order.
inline void kiv_cli_run_steps(const kiv_cli_step *steps, cli_t *c) {
  for (; *steps != nullptr; ++steps) (*steps)(c);
}

extern kiv_core_hooks_t kiv_core_hooks;

// The members of every hook table left unset, as "area.member" ("area.member[slot]" for a slot),
// and the check start-up makes of them: each one logged (KIV-00976) and -1, so that start-up
// ends; 1 when all are set. Defined with the tables' contents in kiv/kiv_hooks.cpp, above every
// area.
std::vector<std::string> kiv_hooks_unset();
int kiv_hooks_check();
