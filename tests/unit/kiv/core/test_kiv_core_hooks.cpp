// The hook table through which lower areas of the handler call higher ones: each member reaches
// the owning area's function, as each task kind's body in the task table does, and the TLS
// acceptor hand-off leaves a socket to the loop while no acceptor thread is up.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apigw/kiv_apigw.h"
#include "cache/kiv_cache.h"
#include "cache/kiv_cache_disk.h"
#include "connect/kiv_connect.h"
#include "cqp/kiv_cqp.h"
#include "core/kiv_core_hooks.h"
#include "dav/kiv_dav.h"
#include "kiv_http1.h"
#include "dos/kiv_dos.h"
#include "gzip/kiv_gzip.h"
#include "h2/kiv_h2.h"
#include "hostroute/kiv_hostroute.h"
#include "htmls/kiv_htmls.h"
#include "htmls/kiv_htmls_auth.h"
#include "htmls/kiv_htmls_fcache.h"
#include "kiv_http1.h"
#include "ovipc.h"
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

namespace {

TEST(KivHooks, EachMemberReachesTheOwningAreasFunction) {
  const struct {
    const char *member;
    bool wired;
  } rows[] = {
      {"spr_tls_close", kiv_hooks.spr_tls_close == &spr_ssl_close},
      {"tls_accept_on_thread", kiv_hooks.tls_accept_on_thread != nullptr},
      {"tls_thread_setup", kiv_hooks.tls_thread_setup == &ssl_thread_setup},
      {"headers_release", kiv_hooks.headers_release == &kiv_headers_release},
      {"cookie_header", kiv_hooks.cookie_header == &kiv_cookie_header},
      {"route_prefix_fits", kiv_hooks.route_prefix_fits == &rproxy_prefix_fits},
      {"rproxy_claim", kiv_hooks.rproxy_claim == &rproxy_match_pathprefix},
      {"headers_on_response", kiv_hooks.headers_on_response == &applyHeadersConfigOnResponse},
      {"spr_send", kiv_hooks.spr_send == &ready_for_send_to_svr},
      {"zsv_link_add", kiv_hooks.zsv_link_add == &zsv_add},
      {"zsv_engine_removed", kiv_hooks.zsv_engine_removed == &zsvconnections_close_request_msg},
      {"zsv_send_down", kiv_hooks.zsv_send_down == &zsv_send_down},
      {"session_take_cookie", kiv_hooks.session_take_cookie == &kiv_session_take_cookie},
      {"session_peer_msg", kiv_hooks.session_peer_msg == &kiv_session_peer_msg},
      {"plugin_peer_msg", kiv_hooks.plugin_peer_msg == &distribute_plugin_msg},
      {"cache_update", kiv_hooks.cache_update == &_cache_update},
      {"cache_dump_list", kiv_hooks.cache_dump_list == &cache_dump_list},
      {"cache_refresh", kiv_hooks.cache_refresh == &cache_refresh},
      {"plugin_terminate", kiv_hooks.plugin_terminate == &plugin_terminate},
      {"web_status_request", kiv_hooks.web_status_request == &webstatus_request},
      {"request_head", kiv_hooks.request_head == &kiv_request_head},
      {"rewrite_url", kiv_hooks.rewrite_url == &process_rewrite_url},
      {"rproxy_end_stream", kiv_hooks.rproxy_end_stream == &rproxy_end_stream},
      {"rproxy_check_end_response", kiv_hooks.rproxy_check_end_response == &rproxy_check_end_response},
      // The areas' start-up and end entry points.
      {"dos_block_start", kiv_hooks.dos_block_start == &kiv_dos_block_start},
      {"session_start", kiv_hooks.session_start == &init_sess_hdr},
      {"tcpgw_start", kiv_hooks.tcpgw_start == &_init_tcpgw},
      {"cache_start", kiv_hooks.cache_start == &init_cache},
      {"htmls_start", kiv_hooks.htmls_start == &init_htmls},
      {"authent_start", kiv_hooks.authent_start == &_init_authent},
      {"tls_start", kiv_hooks.tls_start == &ssl_init},
      {"plugin_start", kiv_hooks.plugin_start == &plugin_init},
      {"apigw_groups_start", kiv_hooks.apigw_groups_start == &apigw_svg_init},
      {"apigw_consumers_start", kiv_hooks.apigw_consumers_start == &apigw_cons_init},
      {"hostroute_json_hooks", kiv_hooks.hostroute_json_hooks == &kiv_cjson_hooks},
      {"hostroute_start", kiv_hooks.hostroute_start == &host_routing_config_init},
      {"rewrite_start", kiv_hooks.rewrite_start == &url_rewrite_init},
      {"threads_start", kiv_hooks.threads_start == &kiv_threads_start},
      {"rproxy_start", kiv_hooks.rproxy_start == &rproxy_init},
      {"orphan_tasks_drain", kiv_hooks.orphan_tasks_drain == &wtask_drain_orphans},
      {"cache_clear", kiv_hooks.cache_clear == &clear_cache},
      {"tcpgw_release", kiv_hooks.tcpgw_release == &tcpgw_release},
      {"connect_release", kiv_hooks.connect_release == &connect_method_reset_cli_state},
      {"gzip_release", kiv_hooks.gzip_release == &kiv_compress_reset_cli_state},
      {"dcache_release", kiv_hooks.dcache_release == &dcache_release},
      {"htmls_release", kiv_hooks.htmls_release == &htmls_reply_release},
      // What HTTP/1 and HTTP/2 hand to the areas above them.
      {"tcpgw_reply", kiv_hooks.tcpgw_reply == &_reply_to_tcpgw_cs},
      {"h2_reply", kiv_hooks.h2_reply == &kiv_h2_reply_to_client},
      {"spr_queue_drained", kiv_hooks.spr_queue_drained != nullptr},
      {"static_transfer", kiv_hooks.static_transfer == &htmls_transfer_content},
      {"static_finished", kiv_hooks.static_finished == &htmls_response_finished},
      {"upload_drop", kiv_hooks.upload_drop == &htmls_dav_drop_upload},
      {"h2_read", kiv_hooks.h2_read == &read_climsg_http2_async},
      {"h2_preface", kiv_hooks.h2_preface == &h2_take_preface},
      // Called by route/, htmls/ and the areas below relay/.
      {"session_engine", kiv_hooks.session_engine == &zsv_session_engine},
      {"dav_write_request", kiv_hooks.dav_write_request == &htmls_dav_cud_request_to_worker},
      {"dav_propfind_request", kiv_hooks.dav_propfind_request == &htmls_dav_propfind_request_to_worker},
      {"dav_propfind_next", kiv_hooks.dav_propfind_next == &htmls_dav_propfind_next},
      {"spr_reply_msg", kiv_hooks.spr_reply_msg == &kiv_spr_route_msg},
      {"spr_release", kiv_hooks.spr_release == &kiv_spr_release},
      {"spr_after_release", kiv_hooks.spr_after_release == &kiv_spr_after_release},
      {"spr_drop_unsolicited", kiv_hooks.spr_drop_unsolicited == &kiv_spr_drop_unsolicited},
      {"relay_forwarded_reply", kiv_hooks.relay_forwarded_reply == &kiv_relay_forwarded_reply},
      {"internal_response", kiv_hooks.internal_response == &http_internal_response},
      {"compress_worker_result", kiv_hooks.compress_worker_result == &kiv_compress_process_response_from_worker},
      {"compress_release_source", kiv_hooks.compress_release_source == &kiv_compress_release_source},
      // Called by core/.
      {"area_commands", kiv_hooks.area_commands.data() == spr_commands &&
                            kiv_hooks.area_commands.size() == std::size(spr_commands)},
      {"setting_changed.cache", kiv_hooks.setting_changed[0] == &cache_setting_changed},
      {"setting_changed.zsv", kiv_hooks.setting_changed[1] == &zsv_setting_changed},
      {"setting_changed.plugin", kiv_hooks.setting_changed[2] == &plugin_setting_changed},
      {"second_checks.tcpgw", kiv_hooks.second_checks[2] == &_chk_tcpgw},
      {"area_timers.queue", kiv_hooks.area_timers[0].wanted == &spr_queue_sweep_wanted &&
                                kiv_hooks.area_timers[0].run == &spr_queue_sweep},
      {"area_timers.failback", kiv_hooks.area_timers[1].wanted != nullptr &&
                                   kiv_hooks.area_timers[1].run == &rproxy_failback_timer},
      {"area_timers.tls_buffers", kiv_hooks.area_timers[2].wanted == &tls_buffers_sweep_wanted &&
                                      kiv_hooks.area_timers[2].run == &tls_buffers_sweep},
      {"readers.http1", kiv_hooks.readers[KIV_READ_HTTP1] == &kiv_http1_read_event},
      {"readers.http2", kiv_hooks.readers[KIV_READ_HTTP2] == &kiv_http2_read_event},
      {"readers.admin", kiv_hooks.readers[KIV_READ_ADMIN] == &rest_read_event},
      {"readers.ws", kiv_hooks.readers[KIV_READ_WS] == &ws_read_event},
      {"readers.rproxy_ws_client", kiv_hooks.readers[KIV_READ_RPROXY_WS_CLIENT] == &rproxy_ws_client_read_event},
      {"readers.connect_tunnel", kiv_hooks.readers[KIV_READ_CONNECT_TUNNEL] == &connect_tunnel_read_event},
      {"readers.rproxy_upstream", kiv_hooks.readers[KIV_READ_RPROXY_UPSTREAM] == &rproxy_upstream_read_event},
      {"readers.tcpgw", kiv_hooks.readers[KIV_READ_TCPGW] == &tcpgw_read_event},
      {"writers.tcpgw", kiv_hooks.writers[0] == &tcpgw_writable},
      {"writers.rproxy", kiv_hooks.writers[1] == &rproxy_upstream_writable},
      {"writers.connecting", kiv_hooks.writers[2] == &connect_connecting_writable},
      {"writers.worker", kiv_hooks.writers[3] == &htmls_worker_writable},
      {"writers.tunnel", kiv_hooks.writers[4] == &connect_tunnel_writable},
      {"tls_write", kiv_hooks.tls_write == &ovSSL_write_to_cli},
      {"tls_close", kiv_hooks.tls_close == &cli_ssl_close},
      {"spr_close", kiv_hooks.spr_close == &spr_close},
      {"spr_read", kiv_hooks.spr_read == &spr_read_event_cb},
      {"alog_sync", kiv_hooks.alog_sync == &logsync_request_msg},
      {"alog_finish", kiv_hooks.alog_finish == &kiv_alog_finish},
      {"alog_close_when_unused", kiv_hooks.alog_close_when_unused == &alog_close_when_unused},
      {"tls_client_start", kiv_hooks.tls_client_start == &ssl_client_start},
      {"tcpgw_client_start", kiv_hooks.tcpgw_client_start == &_cli_add_for_tcpgw_svr},
      {"rproxy_reset", kiv_hooks.rproxy_reset != nullptr},
      {"rproxy_sweep_decide", kiv_hooks.rproxy_sweep_decide == &rproxy_sweep_claim},
      {"rproxy_sweep_apply", kiv_hooks.rproxy_sweep_apply == &rproxy_sweep_apply},
      {"rproxy_timeout", kiv_hooks.rproxy_timeout == &rproxy_timeout},
      {"connect_timeout", kiv_hooks.connect_timeout == &connect_tunnel_timeout},
      {"tcpgw_timeout", kiv_hooks.tcpgw_timeout == &tcpgw_timeout},
      {"spr_unqueue", kiv_hooks.spr_unqueue == &spr_unqueue_client},
      {"h2_head_read", kiv_hooks.h2_head_read == &h2_head_read},
      {"h2_reply_under_way", kiv_hooks.h2_reply_under_way == &h2_reply_under_way},
      // Called by route/.
      {"rproxy_body_piece", kiv_hooks.rproxy_body_piece == &rproxy_body_piece},
      {"rproxy_refuse_body", kiv_hooks.rproxy_refuse_body == &rproxy_refuse_body},
      {"rewrite_reply", kiv_hooks.rewrite_reply != nullptr},
      // Called by the back-end areas (the channel's close is an adapter for its untyped pointer).
      {"engine_channel_close", kiv_hooks.engine_channel_close != nullptr},
      {"push_to_ids", kiv_hooks.push_to_ids == &vqms_push_to_ids},
      {"push_preservice_answer", kiv_hooks.push_preservice_answer == &websocket_upgrade_for_cqp},
      {"push_server_gone", kiv_hooks.push_server_gone == &vqms_push_server_gone},
      {"ws_start_queued", kiv_hooks.ws_start_queued == &websocket_start_queued},
      // The dispatch steps of the areas above route.
      {"steps.rproxy", kiv_dispatch_steps.rproxy == &rproxy_dispatch_step},
      {"steps.push_key", kiv_dispatch_steps.push_key == &push_key_step},
      {"steps.cache", kiv_dispatch_steps.cache == &cache_step},
      {"steps.session", kiv_dispatch_steps.session == &session_step},
      {"steps.svg_auth", kiv_dispatch_steps.svg_auth == &htmls_svg_auth_step},
      {"steps.availability", kiv_dispatch_steps.availability == &spr_availability_step},
      {"steps.filters", kiv_dispatch_steps.filters == &spr_filters_step},
      {"steps.worker_auth", kiv_dispatch_steps.worker_auth == &htmls_worker_auth_step},
      {"steps.plugins", kiv_dispatch_steps.plugins == &plugin_step},
      {"steps.server_state", kiv_dispatch_steps.server_state == &spr_server_state_step},
      {"steps.static_file", kiv_dispatch_steps.static_file == &htmls_static_step},
      {"steps.host_routing", kiv_dispatch_steps.host_routing == &spr_host_routing_step},
      {"steps.schedule", kiv_dispatch_steps.schedule == &spr_schedule_step},
      {"steps.upload_piece", kiv_dispatch_steps.upload_piece == &htmls_dav_cud_request_to_worker},
      {"steps.process_piece", kiv_dispatch_steps.process_piece == &spr_body_piece},
      // Called by thread/ and the worker tasks of tls/.
      {"whtml_ctx_release", kiv_hooks.whtml_ctx_release == &htmls_dav_release_ctx},
      {"h2_after_alpn", kiv_hooks.h2_after_alpn == &h2_after_alpn},
      {"spr_write_resume", kiv_hooks.spr_write_resume == &reply_to_server},
      // The bodies of the task kinds, from the areas that own them.
      {"tasks.sendfile", wtask_steps.sendfile == &htmls_sendfile_body},
      {"tasks.ssl_accept", wtask_steps.ssl_accept == &kiv_tls_accept_body},
      {"tasks.ssl_connect", wtask_steps.ssl_connect == &kiv_tls_connect_body},
      {"tasks.ssl_read", wtask_steps.ssl_read == &kiv_tls_worker_read},
      {"tasks.filecreate", wtask_steps.filecreate == &filecreate_body},
      {"tasks.filedelete", wtask_steps.filedelete == &filedelete_body},
      {"tasks.dns", wtask_steps.dns == &rproxy_dns_body},
      {"tasks.readfile", wtask_steps.readfile == &htmls_readfile_body},
      {"tasks.dav_put", wtask_steps.dav_put == &htmls_dav_put_body},
      {"tasks.dav_mkcol", wtask_steps.dav_mkcol == &htmls_dav_mkcol_body},
      {"tasks.dav_copy", wtask_steps.dav_copy == &htmls_dav_copy_body},
      {"tasks.dav_propfind", wtask_steps.dav_propfind == &htmls_dav_propfind_body},
      {"tasks.dirindex", wtask_steps.dirindex == &htmls_dirindex_body},
      {"tasks.byterange", wtask_steps.byterange == &htmls_range_step},
      {"tasks.authent", wtask_steps.authent == &htmls_authent_body},
      {"tasks.gzip", wtask_steps.gzip == &cache_gzip_body},
      {"tasks.ssl_write", wtask_steps.ssl_write == &kiv_tls_worker_write},
      {"tasks.acceptor", wtask_steps.acceptor == &kiv_tls_acceptor_body},
      {"tasks.disk_cache_walk", wtask_steps.disk_cache_walk == &scandir_for_disk_cache},
  };
  for (const auto &r : rows) EXPECT_TRUE(r.wired) << r.member;
}

// The order matters where one area's step uses what another frees: the server process is told
// before the request's upload is dropped, the session goes while the record is whole, and a
// client answered 502 for a refused reply head is logged while its output is still there to
// tell whether that 502 is out, before the server process hears that the client left.
TEST(KivHooks, EndStepsRunEachAreasStepInItsPlace) {
  auto list = [](const kiv_cli_step *p) {
    std::vector<kiv_cli_step> v;
    for (; p != nullptr && *p != nullptr; ++p) v.push_back(*p);
    return v;
  };
  const struct {
    const char *list;
    std::vector<kiv_cli_step> got, want;
  } rows[] = {
      {"request_end", list(kiv_hooks.request_end),
       {kiv_compress_reset_cli_state, kiv_plugin_reset_cli_state, htmls_reply_release, tcpgw_reset_cli_state}},
      {"close_first", list(kiv_hooks.close_first),
       {http_internal_client_closed, kiv_push_client_closed, kiv_relay_refused_client_leaving}},
      {"close_open", list(kiv_hooks.close_open), {kiv_session_client_closed, kiv_h2_client_closing}},
      {"close_released", list(kiv_hooks.close_released),
       {kiv_spr_client_closed, websocket_close_notify, kiv_h2_client_closed, htmls_dav_drop_upload}},
  };
  for (const auto &r : rows) EXPECT_EQ(r.got, r.want) << r.list;
}

// A test that replaced the table leaves members null: each caller then takes the form noted
// beside the member, and a message it was handed is freed, never lost (ASan reports a leak).
TEST(KivHooks, NullMembersTakeTheirSafeForms) {
  const kiv_hooks_t saved = kiv_hooks;
  kiv_hooks = {};
  // No engine table: a JSESSIONID routes to no engine, and the request goes on.
  cli_t c{};
  c.zengineno = 5;
  const char cookie[] = "JSESSIONID=ABCDEF.engine7";
  EXPECT_EQ(parse_cookie_for_jsession(&c, cookie, static_cast<int>(sizeof cookie - 1)), 1);
  EXPECT_EQ(c.zengineno, -1);
  // No relay: an include client's reply piece is freed.
  cli_t include{};
  include.clitype = CLITYPE_INTERNAL;
  header_t *piece = _ovheader_msg_make(HTTP_REPLY_PART, 0);
  ASSERT_NE(piece, nullptr);
  EXPECT_EQ(kiv_send_to_cli(&include, piece), 1);
  // No push users: a CQP push server's pre-service answer is taken and freed.
  header_t *answer = _ovheader_msg_make(WEBSOCKET_UPGRADE, 0);
  ASSERT_NE(answer, nullptr);
  EXPECT_TRUE(kiv_cqp_msg(0, answer));
  kiv_hooks = saved;
}

TEST(KivHooks, WithoutAReadyAcceptorThreadTheLoopServesTheTlsClient) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const int saved = ready_acceptor_threads;
  ready_acceptor_threads = 0;
  const int r = kiv_hooks.tls_accept_on_thread(sv[0], nullptr);
  ready_acceptor_threads = saved;
  EXPECT_LT(r, -1);                         // neither taken nor refused
  EXPECT_NE(fcntl(sv[0], F_GETFD), -1);     // still open, for the loop
  close(sv[0]);
  close(sv[1]);
}

}  // namespace
