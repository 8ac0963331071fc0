#pragma once
// Calls a lower area of the handler makes into a higher one. The areas depend downward (the
// order in kiv/CMakeLists.txt); where a lower area must still reach up, it calls through this
// table instead of naming the higher area. kiv_hooks.cpp, above every area, fills it with the
// real functions; a member left null (a test that replaced the table) takes the safe form noted
// beside it.

#include <ctime>

#include "http_hdr.h"
#include "kiv_core_request_head.h"
#include "kiv_core_tables.h"

struct rest_service_scratch;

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
  // extension sections are looked at (null: no proxy routes, nothing is claimed).
  void (*rproxy_claim)(cli_t *c, header_t *hp, int vhosti) = nullptr;
  // The reply rules of the request's host on a reply the handler made itself; it may replace
  // *hpp (null: 0, no rules).
  int (*headers_on_response)(cli_t *c, header_t **hpp) = nullptr;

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
  // The once-a-second checks of the plug-ins and the session store (null: nothing to check).
  int (*plugin_check)(time_t now) = nullptr;
  int (*session_expire)(time_t now) = nullptr;
  // The once-a-second close of the static server's idle open files (null: none are kept).
  void (*static_files_expire)() = nullptr;
  // Administration: the cache's list dumped to the log, one entry refreshed (null: no cache, 1);
  // the plug-ins ended (null: none to end).
  int (*cache_dump_list)() = nullptr;
  int (*cache_refresh)(const header_t *hp) = nullptr;
  int (*plugin_terminate)() = nullptr;
  // Answers a GET on the web-status path of an ADMIN point (null: 404, no documents).
  void (*web_status_request)(cli_t *c, const rest_service_scratch &f) = nullptr;
  // A protocol reader's complete request head, from the checks to the dispatch (null: failed,
  // the connection ends; no request is served without the pipeline).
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
  // The end: the response cache emptied (null: nothing cached).
  int (*cache_clear)() = nullptr;
  // Frees an area's record of a connection (cli_t's per-area pointers) as its slot is released
  // (null: that area never makes one).
  void (*tcpgw_release)(cli_t *c) = nullptr;
  void (*connect_release)(cli_t *c) = nullptr;
  void (*gzip_release)(cli_t *c) = nullptr;
  void (*dcache_release)(cli_t *c) = nullptr;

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

extern kiv_hooks_t kiv_hooks;
