// The handler's wiring at start: the calls its lower areas make into higher ones, filled in with
// the functions of the areas that own them, and what the handler supplies to the libraries (the
// write step the peer channels call, the client lookup of the access logs and its abnormal end;
// its peer-link table and access-log buffer table are the libraries' own variables, pointed at
// the handler's tables when they are made). This file names every area it wires, so it sits above
// them all (with main.cpp) and is not in any area.
#include <string>
#include <vector>

#include "kiv.h"
#include "apigw/kiv_apigw.h"
#include "cache/kiv_cache.h"
#include "cache/kiv_cache_disk.h"
#include "channel/kiv_channel.h"
#include "connect/kiv_connect.h"
#include "core/kiv_core_hooks.h"
#include "cqp/kiv_cqp_hooks.h"
#include "dav/kiv_dav.h"
#include "dos/kiv_dos.h"
#include "gzip/kiv_gzip.h"
#include "gzip/kiv_gzip_hooks.h"
#include "h2/kiv_h2.h"
#include "h2/kiv_h2_hooks.h"
#include "hostroute/kiv_hostroute.h"
#include "htmls/kiv_htmls.h"
#include "htmls/kiv_htmls_auth.h"
#include "htmls/kiv_htmls_fcache.h"
#include "htmls/kiv_htmls_hooks.h"
#include "kiv_http1.h"
#include "http1/kiv_http1_hooks.h"
#include "plugin/kiv_plugin.h"
#include "push/kiv_push.h"
#include "relay/kiv_relay.h"
#include "rest/kiv_rest.h"
#include "rest/kiv_rest_hooks.h"
#include "rewrite/kiv_rewrite.h"
#include "route/kiv_route.h"
#include "route/kiv_route_hooks.h"
#include "route/kiv_route_pipeline.h"
#include "route/kiv_route_relay.h"
#include "route/kiv_route_steps.h"
#include "rproxy/kiv_rproxy.h"
#include "session/kiv_session.h"
#include "spr/kiv_spr.h"
#include "spr/kiv_spr_hooks.h"
#include "tcpgw/kiv_tcpgw.h"
#include "thread/kiv_thread.h"
#include "thread/kiv_thread_hooks.h"
#include "thread/kiv_thread_steps.h"
#include "tls/kiv_tls.h"
#include "tls/kiv_tls_hooks.h"
#include "webstatus/kiv_webstatus.h"
#include "ws/kiv_ws.h"
#include "ws/kiv_ws_hooks.h"
#include "zsv/kiv_zsv.h"
#include "zsv/kiv_zsv_hooks.h"
#include "ovalog.h"
#include "ovhooks.h"
#include "ovhttp_hooks.h"
#include "ovipc.h"
#include "ovlog.h"

// Joins the handler's areas by function pointers: constant-evaluated code fills one kiv_*_hooks
// table per lower area with functions of the areas above it, so the tables stand ready without any
// call. Small adapters come first and give those functions the exact types the tables hold,
// dropping results, fixing arguments or turning return codes into bool. kiv_hooks_unset reads the
// finished tables back and names the entries that are null or empty, and kiv_hooks_check turns
// that list into log lines and a start-up verdict. What the libraries call back is different: it
// is handed over at run time, when kiv_install_hooks is called.
int kiv_reply_to_tproc(int i);

namespace {

// Only acceptor threads that are up take a handshake; without one the loop serves the socket.
kiv_tls_handoff tls_accept_on_thread(int fd, void *listen_point) {
  // The count is read anew for each handshake, so sockets stay with the loop until an acceptor is
  // ready and go back to it if the count falls to zero.
  if (ready_acceptor_threads <= 0) return kiv_tls_handoff::to_loop;
  return sslaccept_request_to_acceptor(fd, listen_point);
}

// The peer channels hand a message to an idle link and call this to start writing it; a link
// that would block gets write interest and finishes from the loop.
int kiv_reply_to_tproc_hook(int i) { return kiv_reply_to_tproc(i == -1 ? TPROC_SLOT_MOX : i); }

// An engine's group keeps its channel untyped: the engines' area sits below the channels'.
void engine_channel_close(void *ch) { channel_close(static_cast<channel_t *>(ch)); }

// The form of kiv_abend given to ovhooks_install; its result goes back to the library unchanged.
int kiv_abend_control() {
  // Marked before kiv_abend runs, so the ring shows that the end came through the library's hook
  // whatever happens during the end itself.
  OV_BREADCRUMB(KIV_BC_HOOKS);
  return kiv_abend();
}

// What each area does as a client's request or connection ends, in the order the steps run.
constexpr kiv_cli_step kRequestEnd[] = {kiv_compress_reset_cli_state, kiv_plugin_reset_cli_state,
                                        htmls_reply_release, tcpgw_reset_cli_state, nullptr};
// The core table receives just a pointer to the first step, so the array's length is lost on the
// way and the closing nullptr is the end mark. A new step must go in front of it; a list without
// it would be read past its end.
constexpr kiv_cli_step kCloseFirst[] = {http_internal_client_closed, kiv_push_client_closed,
                                         kiv_relay_refused_client_leaving, nullptr};
// The h2 area has a step here and another in kCloseReleased, so what it does for a closing client
// is split over two points of the close. Moving work from one to the other changes what is still
// in place when it runs.
constexpr kiv_cli_step kCloseOpen[] = {kiv_session_client_closed, kiv_h2_client_closing, nullptr};
// Two of these steps are also reached by other ways: kiv_spr_client_closed is the h2 table's
// spr_client_gone and htmls_dav_drop_upload is the http1 table's upload_drop. A change to either
// has to suit those callers too.
constexpr kiv_cli_step kCloseReleased[] = {kiv_spr_client_closed, websocket_close_notify, kiv_h2_client_closed,
                                           htmls_dav_drop_upload, nullptr};

// Fixes the reason to FLOW_QUEUE, so the hook's caller passes just the slot and the client.
void spr_queue_drained(int s, cli_t *c) { check_flow_control(s, c, FLOW_QUEUE); }
// The areas' entry points whose results their callers have no use for.
void spr_second_check(time_t now) { _chk_spr(now); }
// An adapter is needed even for a plain pass-through: C++ does not convert a pointer to a function
// that returns a value into a pointer to one that returns void, so such a function cannot be
// stored in the slot directly.
void plugin_second_check(time_t now) { _chk_plugin(now); }
// A slot of second_checks holds one function, so the two periodic jobs of this area share it.
// Neither takes the time, hence the unnamed parameter.
void rproxy_second_check(time_t) {
  rproxy_dns_timer();
  rproxy_trim_spare_contexts();
}
void session_second_check(time_t now) { kiv_session_expire(now); }
// The parameter is there for the slot's type alone; htmls_files_expire is not given the time.
void static_files_second_check(time_t) { htmls_files_expire(); }
// From here to rewrite_reply the adapters pass their arguments on unchanged, in the same order.
// Most serve the core table; push_to_ids belongs to the cqp table and rewrite_reply to the route
// table.
void rproxy_reset(cli_t *c) { rproxy_reset_cli_state(c); }
void headers_on_response(cli_t *c, header_t **hpp) { applyHeadersConfigOnResponse(c, hpp); }
void zsv_engine_removed(int i, header_t *hp) { zsvconnections_close_request_msg(i, hp); }
void session_peer_msg(int kivi, header_t *hp) { kiv_session_peer_msg(kivi, hp); }
void plugin_peer_msg(header_t *hp) { distribute_plugin_msg(hp); }
void cache_update(const header_t *hp) { _cache_update(hp); }
void cache_dump() { cache_dump_list(); }
void cache_refresh_entry(const header_t *hp) { cache_refresh(hp); }
void cache_clear() { clear_cache(); }
void alog_sync(int i, header_t *hp) { logsync_request_msg(i, hp); }
void spr_after_release(int s, bool host_routing_check) { kiv_spr_after_release(s, host_routing_check); }
void tcpgw_reply(cli_t *c) { _reply_to_tcpgw_cs(c); }
void push_to_ids(const char *key, const char *ids, const char *msg, int len) { vqms_push_to_ids(key, ids, msg, len); }
void rewrite_reply(cli_t *c) { url_rewrite_send_response(c); }
// The fail-back timer runs only where a reverse-proxy group has a primary to fall back to.
bool rproxy_failback_wanted() { return rpg_count() > 0; }
// The areas' start-up entry points as main_kiv reads them: those whose failure ends start-up
// true when they started, the others (which log what they could not start) without a result.
bool dos_block_start(const node_info_t *node) { return kiv_dos_block_start(node) >= 0; }
// A start function without a result cannot stop start-up through its hook: if init_sess_hdr
// reports anything, it ends here.
void session_start() { init_sess_hdr(); }
// Any value from 0 up counts as started, so a return of 0 or 1 gives true and -1 gives false. The
// dos block, authent, TLS and rproxy adapters use the same test.
bool tcpgw_start() { return _init_tcpgw() >= 0; }
void cache_start() { init_cache(); }
void htmls_start() { init_htmls(); }
bool authent_start() { return _init_authent() >= 0; }
// Gives both a verdict and a text. The text is stored through why on success as well as on
// failure, so the caller must pass a valid pointer in either case and should look at the text only
// when the result is false.
bool tls_start(const char **why) {
  // The result is kept in a local because ssl_init has to finish before ssl_init_failure is asked
  // for the reason; reading the reason first would give the state from before this attempt.
  const bool ok = ssl_init() >= 0;
  *why = ssl_init_failure();
  return ok;
}
void plugin_start() { plugin_init(); }
void apigw_groups_start() { apigw_svg_init(); }
void apigw_consumers_start() { apigw_cons_init(); }
void hostroute_start() { host_routing_config_init(); }
// Stricter than its neighbours: only 0 is success here. A return of 1 gives false, where
// tcpgw_start would give true for the same value, so the two tests must not be made alike.
bool rewrite_start() { return url_rewrite_init() == 0; }
void threads_start() { kiv_threads_start(); }
bool rproxy_start() { return rproxy_init() >= 0; }

// Each table is built by a constant expression (constinit), so every caller (and every unit test)
// sees it filled before any code runs. A slot table's rows are placed by their enumerators.
constexpr kiv_core_hooks_t core_hooks() {
  // Designated initialisers have to follow the order in which the struct declares its members, so
  // a new entry goes at its declared place and not at the end. Members left out, the slot arrays
  // among them, begin as null and are filled below.
  kiv_core_hooks_t h = {
      .spr_tls_close = spr_ssl_close,
      .tls_accept_on_thread = tls_accept_on_thread,
      .headers_release = kiv_headers_release,
      .headers_on_response = headers_on_response,
      .spr_send = ready_for_send_to_svr,
      .zsv_link_add = zsv_add,
      .zsv_engine_removed = zsv_engine_removed,
      .zsv_send_down = zsv_send_down,
      .session_peer_msg = session_peer_msg,
      .plugin_peer_msg = plugin_peer_msg,
      .cache_update = cache_update,
      .cache_dump_list = cache_dump,
      .cache_refresh = cache_refresh_entry,
      .plugin_terminate = plugin_terminate,
      .rproxy_check_end_response = rproxy_check_end_response,
      .dos_block_start = dos_block_start,
      .session_start = session_start,
      .tcpgw_start = tcpgw_start,
      .cache_start = cache_start,
      .htmls_start = htmls_start,
      .authent_start = authent_start,
      .tls_start = tls_start,
      .plugin_start = plugin_start,
      .apigw_groups_start = apigw_groups_start,
      .apigw_consumers_start = apigw_consumers_start,
      .hostroute_json_hooks = kiv_cjson_hooks,
      .hostroute_start = hostroute_start,
      .rewrite_start = rewrite_start,
      .threads_start = threads_start,
      .rproxy_start = rproxy_start,
      .orphan_tasks_drain = wtask_drain_orphans,
      .pass_begin = h2_gather_hold,
      .pass_end = h2_gather_release,
      .event_end = h2_gather_flush,
      .parked_task_collect = wtask_collect_cli,
      .cache_clear = cache_clear,
      .tcpgw_release = tcpgw_release,
      .connect_release = connect_method_reset_cli_state,
      .gzip_release = kiv_compress_reset_cli_state,
      .dcache_release = dcache_release,
      .htmls_release = htmls_reply_release,
      .request_end = kRequestEnd,
      .close_first = kCloseFirst,
      .close_open = kCloseOpen,
      .close_released = kCloseReleased,
      .tcpgw_reply = tcpgw_reply,
      .spr_queue_drained = spr_queue_drained,
      .static_transfer = htmls_transfer_content,
      .static_finished = htmls_response_finished,
      .internal_response = http_internal_own_reply,
      .tls_write = ovSSL_write_to_cli,
      .tls_close = cli_ssl_close,
      .spr_close = spr_close,
      .spr_read = spr_read_event_cb,
      .alog_sync = alog_sync,
      .alog_finish = kiv_alog_finish,
      .alog_close_when_unused = alog_close_when_unused,
      .area_commands = spr_commands,
      .tls_client_start = ssl_client_start,
      .tcpgw_client_start = _cli_add_for_tcpgw_svr,
      .rproxy_reset = rproxy_reset,
      .rproxy_sweep_decide = rproxy_sweep_claim,
      .rproxy_sweep_apply = rproxy_sweep_apply,
      .rproxy_timeout = rproxy_timeout,
      .connect_timeout = connect_tunnel_timeout,
      .tcpgw_timeout = tcpgw_timeout,
      .spr_unqueue = spr_unqueue_client,
      .whtml_ctx_release = htmls_dav_release_ctx,
  };
  // The index decides the place, so the order of these assignments does not matter. A slot without
  // an assignment stays null and is reported by kiv_hooks_unset. As the function is evaluated at
  // compile time, an index beyond its array stops the build instead of writing elsewhere.
  h.setting_changed[kiv_setting_area::reply_cache] = cache_setting_changed;
  h.setting_changed[kiv_setting_area::engine_balance] = zsv_setting_changed;
  h.setting_changed[kiv_setting_area::plugins] = plugin_setting_changed;
  h.second_checks[kiv_second_check::spr_links] = spr_second_check;
  h.second_checks[kiv_second_check::plugins] = plugin_second_check;
  // Stored without an adapter because its type already fits the slot, unlike the checks above it.
  h.second_checks[kiv_second_check::tcpgw_pairs] = _chk_tcpgw;
  h.second_checks[kiv_second_check::rproxy_dns] = rproxy_second_check;
  h.second_checks[kiv_second_check::session_store] = session_second_check;
  h.second_checks[kiv_second_check::static_files] = static_files_second_check;
  h.second_checks[kiv_second_check::h2_connections] = h2_second_check;
  // These slots hold addresses of transport objects, not functions. The objects need static
  // storage, both for a constant initialiser and because the table keeps pointing at them for the
  // life of the process.
  h.transports[kiv_transport_kind::bytes] = &kiv_transport_bytes;
  h.transports[kiv_transport_kind::frames] = &kiv_h2_transport;
  h.transports[kiv_transport_kind::stream] = &kiv_h2_stream_transport;
  // A timer slot is a pair: first the question whether the timer is wanted, then the work itself.
  // Both halves must be given, and kiv_hooks_unset tests them separately.
  h.area_timers[kiv_timer_area::spr_queue_purge] = {spr_queue_sweep_wanted, spr_queue_sweep};
  // With no reverse-proxy group rpg_count gives 0 and the first half answers false; with one group
  // or more it answers true.
  h.area_timers[kiv_timer_area::rproxy_failback] = {rproxy_failback_wanted, rproxy_failback_timer};
  h.area_timers[kiv_timer_area::tls_buffers] = {tls_buffers_sweep_wanted, tls_buffers_sweep};
  // Read handlers are chosen by the KIV_READ_* value. A new kind needs its enumerator, its line
  // here and its row in kiv_hooks_unset.
  h.readers[KIV_READ_HTTP1] = kiv_http1_read_event;
  h.readers[KIV_READ_HTTP2] = kiv_http2_read_event;
  h.readers[KIV_READ_ADMIN] = rest_read_event;
  h.readers[KIV_READ_WS] = ws_read_event;
  h.readers[KIV_READ_RPROXY_WS_CLIENT] = rproxy_ws_client_read_event;
  h.readers[KIV_READ_CONNECT_TUNNEL] = connect_tunnel_read_event;
  h.readers[KIV_READ_RPROXY_UPSTREAM] = rproxy_upstream_read_event;
  h.readers[KIV_READ_TCPGW] = tcpgw_read_event;
  // Write handlers for descriptors that are not plain client sockets. The connect area has two,
  // one for a connection still being made and one for the tunnel once it stands, so the slot in
  // use has to follow that state.
  h.writers[kiv_writer::tcpgw_pair] = tcpgw_writable;
  h.writers[kiv_writer::rproxy_upstream] = rproxy_upstream_writable;
  h.writers[kiv_writer::connect_connecting] = connect_connecting_writable;
  h.writers[kiv_writer::htmls_worker] = htmls_worker_writable;
  h.writers[kiv_writer::connect_tunnel] = connect_tunnel_writable;
  return h;
}

}  // namespace

// constinit rules out initialisation at run time, so no static constructor elsewhere can find the
// table half built. It does not make the table const: entries can still be replaced while the
// program runs.
constinit kiv_core_hooks_t kiv_core_hooks = core_hooks();
constinit kiv_thread_hooks_t kiv_thread_hooks = {.tls_thread_setup = ssl_thread_setup};
constinit kiv_tls_hooks_t kiv_tls_hooks = {
    .h2_after_alpn = h2_after_alpn,
    .spr_write_resume = reply_to_server,
};
// h2_read and h2_preface let the HTTP/1 reader pass a connection to the HTTP/2 area without
// including its headers.
constinit kiv_http1_hooks_t kiv_http1_hooks = {
    .cookie_header = kiv_cookie_header,
    .upload_drop = htmls_dav_drop_upload,
    .h2_read = read_climsg_http2_async,
    .h2_preface = h2_take_preface,
};
// The calls in the other direction: the h2 area gets its request head and stream request handling
// from the areas above it, so a request that came in a stream can use the same functions as one
// that came as text.
constinit kiv_h2_hooks_t kiv_h2_hooks = {
    .request_head = kiv_request_head,
    .rproxy_end_stream = rproxy_end_stream,
    .spr_client_gone = kiv_spr_client_closed,
    .rproxy_refuse_body = rproxy_refuse_body,
    .h2_stream_request = kiv_take_stream_request,
};
constinit kiv_gzip_hooks_t kiv_gzip_hooks = {
    .compress_worker_result = kiv_compress_process_response_from_worker,
    .compress_release_source = kiv_compress_release_source,
};
// rewrite_reply is the adapter above, which drops the result of url_rewrite_send_response; the
// other entries are the areas' own functions.
constinit kiv_route_hooks_t kiv_route_hooks = {
    .rproxy_claim = rproxy_match_pathprefix,
    .session_take_cookie = kiv_session_take_cookie,
    .rewrite_url = process_rewrite_url,
    .session_engine = zsv_session_engine,
    .rproxy_body_piece = rproxy_body_piece,
    .rewrite_reply = rewrite_reply,
};
// htmls_dav_cud_request_to_worker is also the upload_piece step of kiv_dispatch_steps, so it is
// entered both from the htmls area and from the dispatch.
constinit kiv_htmls_hooks_t kiv_htmls_hooks = {
    .dav_write_request = htmls_dav_cud_request_to_worker,
    .dav_propfind_request = htmls_dav_propfind_request_to_worker,
    .dav_propfind_next = htmls_dav_propfind_next,
};
// The adapter casts the pointer back to channel_t, so whatever an engine's group stores as its
// channel must really be one; the compiler cannot check this across the void pointer.
constinit kiv_zsv_hooks_t kiv_zsv_hooks = {.engine_channel_close = engine_channel_close};
// push_to_ids is the adapter above, while the other three are stored directly.
constinit kiv_cqp_hooks_t kiv_cqp_hooks = {
    .route_prefix_fits = rproxy_prefix_fits,
    .push_to_ids = push_to_ids,
    .push_preservice_answer = websocket_upgrade_for_cqp,
    .push_server_gone = vqms_push_server_gone,
};
constinit kiv_spr_hooks_t kiv_spr_hooks = {
    .spr_reply_msg = kiv_spr_route_msg,
    .spr_after_release = spr_after_release,
    .relay_forwarded_reply = kiv_relay_forwarded_reply,
    .ws_start_queued = websocket_start_queued,
};
constinit kiv_ws_hooks_t kiv_ws_hooks = {
    .spr_release = kiv_spr_release,
    .spr_drop_unsolicited = kiv_spr_drop_unsolicited,
};
constinit kiv_rest_hooks_t kiv_rest_hooks = {.web_status_request = webstatus_request};

// Every member of every table, by "area.member" (a slot by its enumerator) and whether it is set.
// A table's size is asserted beside its rows, so that a member added to it without a row here
// fails the build instead of escaping the check.
std::vector<std::string> kiv_hooks_unset() {
  // One line of the check. The name is a string literal made by the macros below and lives as long
  // as the program, so a bare pointer is enough; set is worked out when the row is added.
  struct row_t {
    const char *name;
    bool set;
  };
  std::vector<row_t> rows;
// The # operator spells the arguments as text and ## joins the area into the table's name: (core,
// spr_send) gives the name "core.spr_send" and tests kiv_core_hooks.spr_send. A member that is
// renamed or removed therefore stops the build at its row.
#define KIV_HOOK_ROW(area, member) rows.push_back({#area "." #member, kiv_##area##_hooks.member != nullptr})
// The enumerator is spelled as written: (core, readers, KIV_READ_WS) gives
// "core.readers[KIV_READ_WS]", so the log names the slot and not a number.
#define KIV_HOOK_SLOT(area, member, slot) \
  rows.push_back({#area "." #member "[" #slot "]", kiv_##area##_hooks.member[slot] != nullptr})
// Expands to two statements, one row for each half of the pair, so it must stand as a statement of
// its own and not as the unbraced body of an if or a loop.
#define KIV_HOOK_TIMER(slot)                                                                                 \
  rows.push_back({"core.area_timers[" #slot "].wanted", kiv_core_hooks.area_timers[slot].wanted != nullptr}); \
  rows.push_back({"core.area_timers[" #slot "].run", kiv_core_hooks.area_timers[slot].run != nullptr})
  // The rows read the live tables, so an entry cleared or replaced after start-up is judged by its
  // present value. Their order sets only the order of the names in the result.
  KIV_HOOK_ROW(core, spr_tls_close);
  KIV_HOOK_ROW(core, tls_accept_on_thread);
  KIV_HOOK_ROW(core, headers_release);
  KIV_HOOK_ROW(core, headers_on_response);
  KIV_HOOK_ROW(core, spr_send);
  KIV_HOOK_ROW(core, zsv_link_add);
  KIV_HOOK_ROW(core, zsv_engine_removed);
  KIV_HOOK_ROW(core, zsv_send_down);
  KIV_HOOK_ROW(core, session_peer_msg);
  KIV_HOOK_ROW(core, plugin_peer_msg);
  KIV_HOOK_ROW(core, cache_update);
  KIV_HOOK_ROW(core, cache_dump_list);
  KIV_HOOK_ROW(core, cache_refresh);
  KIV_HOOK_ROW(core, plugin_terminate);
  KIV_HOOK_ROW(core, rproxy_check_end_response);
  KIV_HOOK_ROW(core, dos_block_start);
  KIV_HOOK_ROW(core, session_start);
  KIV_HOOK_ROW(core, tcpgw_start);
  KIV_HOOK_ROW(core, cache_start);
  KIV_HOOK_ROW(core, htmls_start);
  KIV_HOOK_ROW(core, authent_start);
  KIV_HOOK_ROW(core, tls_start);
  KIV_HOOK_ROW(core, plugin_start);
  KIV_HOOK_ROW(core, apigw_groups_start);
  KIV_HOOK_ROW(core, apigw_consumers_start);
  KIV_HOOK_ROW(core, hostroute_json_hooks);
  KIV_HOOK_ROW(core, hostroute_start);
  KIV_HOOK_ROW(core, rewrite_start);
  KIV_HOOK_ROW(core, threads_start);
  KIV_HOOK_ROW(core, rproxy_start);
  KIV_HOOK_ROW(core, orphan_tasks_drain);
  KIV_HOOK_ROW(core, pass_begin);
  KIV_HOOK_ROW(core, pass_end);
  KIV_HOOK_ROW(core, event_end);
  KIV_HOOK_ROW(core, parked_task_collect);
  KIV_HOOK_ROW(core, cache_clear);
  KIV_HOOK_ROW(core, tcpgw_release);
  KIV_HOOK_ROW(core, connect_release);
  KIV_HOOK_ROW(core, gzip_release);
  KIV_HOOK_ROW(core, dcache_release);
  KIV_HOOK_ROW(core, htmls_release);
  KIV_HOOK_ROW(core, request_end);
  KIV_HOOK_ROW(core, close_first);
  KIV_HOOK_ROW(core, close_open);
  KIV_HOOK_ROW(core, close_released);
  KIV_HOOK_ROW(core, tcpgw_reply);
  KIV_HOOK_ROW(core, spr_queue_drained);
  KIV_HOOK_ROW(core, static_transfer);
  KIV_HOOK_ROW(core, static_finished);
  KIV_HOOK_ROW(core, internal_response);
  KIV_HOOK_ROW(core, tls_write);
  KIV_HOOK_ROW(core, tls_close);
  KIV_HOOK_ROW(core, spr_close);
  KIV_HOOK_ROW(core, spr_read);
  KIV_HOOK_ROW(core, alog_sync);
  KIV_HOOK_ROW(core, alog_finish);
  KIV_HOOK_ROW(core, alog_close_when_unused);
  // area_commands is a range and not a pointer, so it cannot go through KIV_HOOK_ROW; having no
  // commands counts as unset.
  rows.push_back({"core.area_commands", !kiv_core_hooks.area_commands.empty()});
  KIV_HOOK_SLOT(core, setting_changed, kiv_setting_area::reply_cache);
  KIV_HOOK_SLOT(core, setting_changed, kiv_setting_area::engine_balance);
  KIV_HOOK_SLOT(core, setting_changed, kiv_setting_area::plugins);
  KIV_HOOK_SLOT(core, second_checks, kiv_second_check::spr_links);
  KIV_HOOK_SLOT(core, second_checks, kiv_second_check::plugins);
  KIV_HOOK_SLOT(core, second_checks, kiv_second_check::tcpgw_pairs);
  KIV_HOOK_SLOT(core, second_checks, kiv_second_check::rproxy_dns);
  KIV_HOOK_SLOT(core, second_checks, kiv_second_check::session_store);
  KIV_HOOK_SLOT(core, second_checks, kiv_second_check::static_files);
  KIV_HOOK_SLOT(core, second_checks, kiv_second_check::h2_connections);
  KIV_HOOK_SLOT(core, transports, kiv_transport_kind::bytes);
  KIV_HOOK_SLOT(core, transports, kiv_transport_kind::frames);
  KIV_HOOK_SLOT(core, transports, kiv_transport_kind::stream);
  KIV_HOOK_TIMER(kiv_timer_area::spr_queue_purge);
  KIV_HOOK_TIMER(kiv_timer_area::rproxy_failback);
  KIV_HOOK_TIMER(kiv_timer_area::tls_buffers);
  KIV_HOOK_SLOT(core, readers, KIV_READ_HTTP1);
  KIV_HOOK_SLOT(core, readers, KIV_READ_HTTP2);
  KIV_HOOK_SLOT(core, readers, KIV_READ_ADMIN);
  KIV_HOOK_SLOT(core, readers, KIV_READ_WS);
  KIV_HOOK_SLOT(core, readers, KIV_READ_RPROXY_WS_CLIENT);
  KIV_HOOK_SLOT(core, readers, KIV_READ_CONNECT_TUNNEL);
  KIV_HOOK_SLOT(core, readers, KIV_READ_RPROXY_UPSTREAM);
  KIV_HOOK_SLOT(core, readers, KIV_READ_TCPGW);
  KIV_HOOK_SLOT(core, writers, kiv_writer::tcpgw_pair);
  KIV_HOOK_SLOT(core, writers, kiv_writer::rproxy_upstream);
  KIV_HOOK_SLOT(core, writers, kiv_writer::connect_connecting);
  KIV_HOOK_SLOT(core, writers, kiv_writer::htmls_worker);
  KIV_HOOK_SLOT(core, writers, kiv_writer::connect_tunnel);
  KIV_HOOK_ROW(core, tls_client_start);
  KIV_HOOK_ROW(core, tcpgw_client_start);
  KIV_HOOK_ROW(core, rproxy_reset);
  KIV_HOOK_ROW(core, rproxy_sweep_decide);
  KIV_HOOK_ROW(core, rproxy_sweep_apply);
  KIV_HOOK_ROW(core, rproxy_timeout);
  KIV_HOOK_ROW(core, connect_timeout);
  KIV_HOOK_ROW(core, tcpgw_timeout);
  KIV_HOOK_ROW(core, spr_unqueue);
  KIV_HOOK_ROW(core, whtml_ctx_release);
  // The total in pointers: 67 single members, then 3 settings, 7 second checks, 3 transports, 3
  // timers of 2, 8 readers and 5 writers make 99, which leaves 2 for area_commands. A new single
  // hook makes it 102, and a new timer slot 103; change the number only together with the row.
  static_assert(sizeof(kiv_core_hooks_t) == 101 * sizeof(void *), "a member added to kiv_core_hooks_t needs its row here");
  KIV_HOOK_ROW(cqp, route_prefix_fits);
  KIV_HOOK_ROW(cqp, push_to_ids);
  KIV_HOOK_ROW(cqp, push_preservice_answer);
  KIV_HOOK_ROW(cqp, push_server_gone);
  // The same rule for the smaller tables: they hold plain pointers, so the factor equals the
  // number of rows just above the assert.
  static_assert(sizeof(kiv_cqp_hooks_t) == 4 * sizeof(void *), "a member added to kiv_cqp_hooks_t needs its row here");
  KIV_HOOK_ROW(gzip, compress_worker_result);
  KIV_HOOK_ROW(gzip, compress_release_source);
  static_assert(sizeof(kiv_gzip_hooks_t) == 2 * sizeof(void *), "a member added to kiv_gzip_hooks_t needs its row here");
  KIV_HOOK_ROW(h2, request_head);
  KIV_HOOK_ROW(h2, rproxy_end_stream);
  KIV_HOOK_ROW(h2, spr_client_gone);
  KIV_HOOK_ROW(h2, rproxy_refuse_body);
  KIV_HOOK_ROW(h2, h2_stream_request);
  static_assert(sizeof(kiv_h2_hooks_t) == 5 * sizeof(void *), "a member added to kiv_h2_hooks_t needs its row here");
  KIV_HOOK_ROW(htmls, dav_write_request);
  KIV_HOOK_ROW(htmls, dav_propfind_request);
  KIV_HOOK_ROW(htmls, dav_propfind_next);
  static_assert(sizeof(kiv_htmls_hooks_t) == 3 * sizeof(void *), "a member added to kiv_htmls_hooks_t needs its row here");
  KIV_HOOK_ROW(http1, cookie_header);
  KIV_HOOK_ROW(http1, upload_drop);
  KIV_HOOK_ROW(http1, h2_read);
  KIV_HOOK_ROW(http1, h2_preface);
  static_assert(sizeof(kiv_http1_hooks_t) == 4 * sizeof(void *), "a member added to kiv_http1_hooks_t needs its row here");
  KIV_HOOK_ROW(rest, web_status_request);
  static_assert(sizeof(kiv_rest_hooks_t) == 1 * sizeof(void *), "a member added to kiv_rest_hooks_t needs its row here");
  KIV_HOOK_ROW(route, rproxy_claim);
  KIV_HOOK_ROW(route, session_take_cookie);
  KIV_HOOK_ROW(route, rewrite_url);
  KIV_HOOK_ROW(route, session_engine);
  KIV_HOOK_ROW(route, rproxy_body_piece);
  KIV_HOOK_ROW(route, rewrite_reply);
  static_assert(sizeof(kiv_route_hooks_t) == 6 * sizeof(void *), "a member added to kiv_route_hooks_t needs its row here");
  KIV_HOOK_ROW(spr, spr_reply_msg);
  KIV_HOOK_ROW(spr, spr_after_release);
  KIV_HOOK_ROW(spr, relay_forwarded_reply);
  KIV_HOOK_ROW(spr, ws_start_queued);
  static_assert(sizeof(kiv_spr_hooks_t) == 4 * sizeof(void *), "a member added to kiv_spr_hooks_t needs its row here");
  KIV_HOOK_ROW(thread, tls_thread_setup);
  static_assert(sizeof(kiv_thread_hooks_t) == 1 * sizeof(void *), "a member added to kiv_thread_hooks_t needs its row here");
  KIV_HOOK_ROW(tls, h2_after_alpn);
  KIV_HOOK_ROW(tls, spr_write_resume);
  static_assert(sizeof(kiv_tls_hooks_t) == 2 * sizeof(void *), "a member added to kiv_tls_hooks_t needs its row here");
  KIV_HOOK_ROW(ws, spr_release);
  KIV_HOOK_ROW(ws, spr_drop_unsolicited);
  static_assert(sizeof(kiv_ws_hooks_t) == 2 * sizeof(void *), "a member added to kiv_ws_hooks_t needs its row here");
  KIV_HOOK_ROW(zsv, engine_channel_close);
  static_assert(sizeof(kiv_zsv_hooks_t) == 1 * sizeof(void *), "a member added to kiv_zsv_hooks_t needs its row here");
#undef KIV_HOOK_ROW
#undef KIV_HOOK_SLOT
#undef KIV_HOOK_TIMER
  std::vector<std::string> unset;
  // All rows are gone through instead of stopping at the first gap, so one run shows everything
  // that is missing. The result is empty when the tables are complete.
  for (const row_t &r : rows)
    if (!r.set) unset.emplace_back(r.name);
  return unset;
}

// Returns 1 when nothing is unset and -1 otherwise. It does not end the process: the caller has to
// act on the -1 before any hook is called, since a call through a null entry would crash.
int kiv_hooks_check() {
  const std::vector<std::string> unset = kiv_hooks_unset();
  // One fatal line for each missing entry, with the name as the macros spelled it.
  for (const std::string &m : unset)
    ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00976] Internal error. The hook %s is not set; the handler cannot start. ",
          m.c_str());
  return unset.empty() ? 1 : -1;
}

// The body of each task kind, from the area that owns the kind.
wtask_steps_t wtask_steps = {
    .sendfile = htmls_sendfile_body,
    .ssl_accept = kiv_tls_accept_body,
    .ssl_connect = kiv_tls_connect_body,
    .ssl_read = kiv_tls_worker_read,
    .filecreate = filecreate_body,
    .filedelete = filedelete_body,
    .dns = rproxy_dns_body,
    .readfile = htmls_readfile_body,
    .dav_put = htmls_dav_put_body,
    .dav_mkcol = htmls_dav_mkcol_body,
    .dav_copy = htmls_dav_copy_body,
    .dav_propfind = htmls_dav_propfind_body,
    .dirindex = htmls_dirindex_body,
    .byterange = htmls_range_step,
    .authent = htmls_authent_body,
    .gzip = cache_gzip_body,
    .ssl_write = kiv_tls_worker_write,
    .acceptor = kiv_tls_acceptor_body,
    .disk_cache_walk = scandir_for_disk_cache,
};

// The dispatch steps of the areas above route, in the places route's order gives them.
kiv_dispatch_steps_t kiv_dispatch_steps = {
    .rproxy = rproxy_dispatch_step,
    .push_key = push_key_step,
    .cache = cache_step,
    .session = session_step,
    .svg_auth = htmls_svg_auth_step,
    .availability = spr_availability_step,
    .filters = spr_filters_step,
    .worker_auth = htmls_worker_auth_step,
    .plugins = plugin_step,
    .server_state = spr_server_state_step,
    .static_file = htmls_static_step,
    .host_routing = spr_host_routing_step,
    .schedule = spr_schedule_step,
    .upload_piece = htmls_dav_cud_request_to_worker,
    .process_piece = spr_body_piece,
};

// Unlike the constinit tables this takes effect only when called, so it has to run before the
// libraries need the handler's versions of these functions.
void kiv_install_hooks() {
  // The peer channels get kiv_reply_to_tproc_hook and not kiv_reply_to_tproc itself: they may pass
  // -1, which the hook turns into TPROC_SLOT_MOX, while other indexes go through as they are.
  ovhooks_install({.abend_control = kiv_abend_control,
                   .log_request_to_selector = kiv_log_request_to_selector,
                   .reply_to_tproc = kiv_reply_to_tproc_hook});
  // One table: a member left out would fall back to the library's form.
  ovhttp_hooks_install({.ready_for_send_to_cli = kiv_send_to_cli,
                        .clear_cli = kiv_clear_cli,
                        .wtask_request_accesslog = kiv_wtask_accesslog});
  // The client lookup of the access logs is a plain variable of the library, so it is assigned
  // directly and has no place in either table.
  _ovalog_get_kivc = kiv_get_kivc;
}
