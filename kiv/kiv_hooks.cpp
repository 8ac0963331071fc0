// The handler's wiring at start: the calls its lower areas make into higher ones, filled in with
// the functions of the areas that own them, and what the handler supplies to the libraries (the
// write step the peer channels call, the client lookup of the access logs and its abnormal end;
// its peer-link table and access-log buffer table are the libraries' own variables, pointed at
// the handler's tables when they are made). This file names every area it wires, so it sits above
// them all (with main.cpp) and is not in any area.
#include "kiv.h"
#include "apigw/kiv_apigw.h"
#include "cache/kiv_cache.h"
#include "cache/kiv_cache_disk.h"
#include "channel/kiv_channel.h"
#include "connect/kiv_connect.h"
#include "core/kiv_core_hooks.h"
#include "core/kiv_core_reply_head.h"
#include "dav/kiv_dav.h"
#include "dos/kiv_dos.h"
#include "gzip/kiv_gzip.h"
#include "h2/kiv_h2.h"
#include "hostroute/kiv_hostroute.h"
#include "htmls/kiv_htmls.h"
#include "htmls/kiv_htmls_auth.h"
#include "htmls/kiv_htmls_fcache.h"
#include "kiv_http1.h"
#include "plugin/kiv_plugin.h"
#include "push/kiv_push.h"
#include "relay/kiv_relay.h"
#include "rest/kiv_rest.h"
#include "rewrite/kiv_rewrite.h"
#include "route/kiv_route.h"
#include "route/kiv_route_pipeline.h"
#include "route/kiv_route_relay.h"
#include "route/kiv_route_steps.h"
#include "rproxy/kiv_rproxy.h"
#include "session/kiv_session.h"
#include "spr/kiv_spr.h"
#include "tcpgw/kiv_tcpgw.h"
#include "thread/kiv_thread.h"
#include "thread/kiv_thread_steps.h"
#include "tls/kiv_tls.h"
#include "webstatus/kiv_webstatus.h"
#include "ws/kiv_ws.h"
#include "zsv/kiv_zsv.h"
#include "ovalog.h"
#include "ovhooks.h"
#include "ovhttp_hooks.h"
#include "ovipc.h"
#include "ovlog.h"

int kiv_reply_to_tproc(int i);

namespace {

// Only acceptor threads that are up take a handshake; -2 leaves the socket to the loop.
int tls_accept_on_thread(int fd, void *listen_point) {
  if (ready_acceptor_threads <= 0) return -2;
  return sslaccept_request_to_acceptor(fd, listen_point);
}

// The peer channels hand a message to an idle link and call this to start writing it; a link
// that would block gets write interest and finishes from the loop.
int kiv_reply_to_tproc_hook(int i) { return kiv_reply_to_tproc(i == -1 ? TPROC_SLOT_MOX : i); }

// An engine's group keeps its channel untyped: the engines' area sits below the channels'.
void engine_channel_close(void *ch) { channel_close(static_cast<channel_t *>(ch)); }

int kiv_abend_control() {
  OV_BREADCRUMB(KIV_BC_HOOKS);
  return kiv_abend();
}

// What each area does as a client's request or connection ends, in the order the steps run.
constexpr kiv_cli_step kRequestEnd[] = {kiv_compress_reset_cli_state, kiv_plugin_reset_cli_state,
                                        htmls_reply_release, tcpgw_reset_cli_state, nullptr};
constexpr kiv_cli_step kCloseFirst[] = {http_internal_client_closed, kiv_push_client_closed,
                                         kiv_relay_refused_client_leaving, nullptr};
constexpr kiv_cli_step kCloseOpen[] = {kiv_session_client_closed, kiv_h2_client_closing, nullptr};
constexpr kiv_cli_step kCloseReleased[] = {kiv_spr_client_closed, websocket_close_notify, kiv_h2_client_closed,
                                           htmls_dav_drop_upload, nullptr};

void spr_queue_drained(int s, cli_t *c) { check_flow_control(s, c, FLOW_QUEUE); }
// The areas' entry points whose results their callers have no use for.
void spr_second_check(time_t now) { _chk_spr(now); }
void plugin_second_check(time_t now) { _chk_plugin(now); }
void rproxy_second_check(time_t) {
  rproxy_dns_timer();
  rproxy_trim_spare_contexts();
}
void session_second_check(time_t now) { kiv_session_expire(now); }
void static_files_second_check(time_t) { htmls_files_expire(); }
void rproxy_reset(cli_t *c) { rproxy_reset_cli_state(c); }
void rewrite_reply(cli_t *c) { url_rewrite_send_response(c); }
// The fail-back timer runs only where a reverse-proxy group has a primary to fall back to.
bool rproxy_failback_wanted() { return rpg_count() > 0; }

}  // namespace

// Constant-initialised, so every caller (and every unit test) sees it filled before any code runs.
kiv_hooks_t kiv_hooks = {
    .spr_tls_close = spr_ssl_close,
    .tls_accept_on_thread = tls_accept_on_thread,
    .tls_thread_setup = ssl_thread_setup,
    .headers_release = kiv_headers_release,
    .cookie_header = kiv_cookie_header,
    .route_prefix_fits = rproxy_prefix_fits,
    .rproxy_claim = rproxy_match_pathprefix,
    .headers_on_response = applyHeadersConfigOnResponse,
    .h2_keep_head = h2_keep_head,
    .h2_head_record = h2_head_record,
    .spr_send = ready_for_send_to_svr,
    .zsv_link_add = zsv_add,
    .zsv_engine_removed = zsvconnections_close_request_msg,
    .zsv_send_down = zsv_send_down,
    .session_take_cookie = kiv_session_take_cookie,
    .session_peer_msg = kiv_session_peer_msg,
    .plugin_peer_msg = distribute_plugin_msg,
    .cache_update = _cache_update,
    .cache_dump_list = cache_dump_list,
    .cache_refresh = cache_refresh,
    .plugin_terminate = plugin_terminate,
    .web_status_request = webstatus_request,
    .request_head = kiv_request_head,
    .rewrite_url = process_rewrite_url,
    .rproxy_end_stream = rproxy_end_stream,
    .rproxy_check_end_response = rproxy_check_end_response,
    .dos_block_start = kiv_dos_block_start,
    .session_start = init_sess_hdr,
    .tcpgw_start = _init_tcpgw,
    .cache_start = init_cache,
    .htmls_start = init_htmls,
    .authent_start = _init_authent,
    .tls_start = ssl_init,
    .plugin_start = plugin_init,
    .apigw_groups_start = apigw_svg_init,
    .apigw_consumers_start = apigw_cons_init,
    .hostroute_json_hooks = kiv_cjson_hooks,
    .hostroute_start = host_routing_config_init,
    .rewrite_start = url_rewrite_init,
    .threads_start = kiv_threads_start,
    .rproxy_start = rproxy_init,
    .orphan_tasks_drain = wtask_drain_orphans,
    .pass_begin = h2_gather_hold,
    .pass_end = h2_gather_release,
    .parked_task_collect = wtask_collect_cli,
    .cache_clear = clear_cache,
    .tcpgw_release = tcpgw_release,
    .connect_release = connect_method_reset_cli_state,
    .gzip_release = kiv_compress_reset_cli_state,
    .dcache_release = dcache_release,
    .htmls_release = htmls_reply_release,
    // Called by the connection's write-out and close, http1/ and h2/.
    .request_end = kRequestEnd,
    .close_first = kCloseFirst,
    .close_open = kCloseOpen,
    .close_released = kCloseReleased,
    .tcpgw_reply = _reply_to_tcpgw_cs,
    .h2_reply = kiv_h2_reply_to_client,
    .spr_queue_drained = spr_queue_drained,
    .static_transfer = htmls_transfer_content,
    .static_finished = htmls_response_finished,
    .upload_drop = htmls_dav_drop_upload,
    .h2_read = read_climsg_http2_async,
    .h2_preface = h2_take_preface,
    .session_engine = zsv_session_engine,
    .dav_write_request = htmls_dav_cud_request_to_worker,
    .dav_propfind_request = htmls_dav_propfind_request_to_worker,
    .dav_propfind_next = htmls_dav_propfind_next,
    .spr_reply_msg = kiv_spr_route_msg,
    .spr_release = kiv_spr_release,
    .spr_after_release = kiv_spr_after_release,
    .spr_drop_unsolicited = kiv_spr_drop_unsolicited,
    .relay_forwarded_reply = kiv_relay_forwarded_reply,
    .internal_response = http_internal_response,
    .compress_worker_result = kiv_compress_process_response_from_worker,
    .compress_release_source = kiv_compress_release_source,
    // Called by core/.
    .tls_write = ovSSL_write_to_cli,
    .tls_close = cli_ssl_close,
    .spr_close = spr_close,
    .spr_read = spr_read_event_cb,
    .alog_sync = logsync_request_msg,
    .alog_finish = kiv_alog_finish,
    .alog_close_when_unused = alog_close_when_unused,
    .area_commands = spr_commands,
    .setting_changed = {cache_setting_changed, zsv_setting_changed, plugin_setting_changed},
    .second_checks = {spr_second_check, plugin_second_check, _chk_tcpgw, rproxy_second_check,
                      session_second_check, static_files_second_check},
    .area_timers = {{spr_queue_sweep_wanted, spr_queue_sweep},
                    {rproxy_failback_wanted, rproxy_failback_timer},
                    {tls_buffers_sweep_wanted, tls_buffers_sweep}},
    .readers = {kiv_http1_read_event,         // KIV_READ_HTTP1
                kiv_http2_read_event,         // KIV_READ_HTTP2
                rest_read_event,              // KIV_READ_ADMIN
                ws_read_event,                // KIV_READ_WS
                rproxy_ws_client_read_event,  // KIV_READ_RPROXY_WS_CLIENT
                connect_tunnel_read_event,    // KIV_READ_CONNECT_TUNNEL
                rproxy_upstream_read_event,   // KIV_READ_RPROXY_UPSTREAM
                tcpgw_read_event},            // KIV_READ_TCPGW
    .writers = {tcpgw_writable, rproxy_upstream_writable, connect_connecting_writable, htmls_worker_writable,
                connect_tunnel_writable},
    .tls_client_start = ssl_client_start,
    .tcpgw_client_start = _cli_add_for_tcpgw_svr,
    .rproxy_reset = rproxy_reset,
    .rproxy_sweep_decide = rproxy_sweep_claim,
    .rproxy_sweep_apply = rproxy_sweep_apply,
    .rproxy_timeout = rproxy_timeout,
    .connect_timeout = connect_tunnel_timeout,
    .tcpgw_timeout = tcpgw_timeout,
    .spr_unqueue = spr_unqueue_client,
    .spr_client_gone = kiv_spr_client_closed,
    .h2_head_read = h2_head_read,
    .h2_reply_under_way = h2_reply_under_way,
    .h2_slots_busy = h2_slots_busy,
    .h2_body_timeout = h2_body_timed_out,
    .h2_output_waits = h2_output_waits,
    // Called by route/.
    .rproxy_body_piece = rproxy_body_piece,
    .rproxy_refuse_body = rproxy_refuse_body,
    .rewrite_reply = rewrite_reply,
    .h2_stream_request = kiv_take_stream_request,

    // Called by thread/ and the worker tasks of tls/.
    .whtml_ctx_release = htmls_dav_release_ctx,
    .h2_after_alpn = h2_after_alpn,
    .spr_write_resume = reply_to_server,
    // Called by the back-end areas
    .engine_channel_close = engine_channel_close,
    .push_to_ids = vqms_push_to_ids,
    .push_preservice_answer = websocket_upgrade_for_cqp,
    .push_server_gone = vqms_push_server_gone,
    .ws_start_queued = websocket_start_queued,
};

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

void kiv_install_hooks() {
  ovhooks_install({.abend_control = kiv_abend_control,
                   .log_request_to_selector = kiv_log_request_to_selector,
                   .reply_to_tproc = kiv_reply_to_tproc_hook});
  // One table: a member left out would fall back to the library's form.
  ovhttp_hooks_install({.ready_for_send_to_cli = kiv_send_to_cli,
                        .clear_cli = kiv_clear_cli,
                        .wtask_request_accesslog = kiv_wtask_accesslog,
                        .keep_reply_head = kiv_reply_head_keep_kivc});
  _ovalog_get_kivc = kiv_get_kivc;
}
