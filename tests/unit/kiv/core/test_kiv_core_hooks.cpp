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
#include "cqp/kiv_cqp_hooks.h"
#include "gzip/kiv_gzip_hooks.h"
#include "h2/kiv_h2_hooks.h"
#include "htmls/kiv_htmls_hooks.h"
#include "http1/kiv_http1_hooks.h"
#include "rest/kiv_rest_hooks.h"
#include "route/kiv_route_hooks.h"
#include "spr/kiv_spr_hooks.h"
#include "thread/kiv_thread_hooks.h"
#include "tls/kiv_tls_hooks.h"
#include "ws/kiv_ws_hooks.h"
#include "zsv/kiv_zsv_hooks.h"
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

// The tables are read just as the program sets them up, since the test assigns nothing beforehand.
// A row that compares with == pins the exact function, so a member wired to a different function
// fails. A row that compares with nullptr only shows that something is set there. When a member is
// moved to another table or given another function, its row here must change with it.
TEST(KivHooks, EachMemberReachesTheOwningAreasFunction) {
  // Each comparison is made once, while this array is being built, and the loop below only reads
  // the stored results. The array has no written size, so a new member needs one new row and
  // nothing else.
  const struct {
    // The label is used only in the failure message. It leaves out the table, so look at the
    // expression beside it to see where the member lives: h2_read, for example, is in
    // kiv_http1_hooks and not in kiv_core_hooks. Dotted labels such as readers.ws or tasks.dns
    // stand for one slot or one entry of a group.
    const char *member;
    // The members have different function types and could not share one column, so the row keeps
    // the finished comparison instead of the pointers. Some rows join two conditions:
    // area_commands must begin at spr_commands and also have its full length, so a view that
    // starts right but stops early is false, and a timer row needs both its wanted and its run.
    bool wired;
  } rows[] = {
      {"spr_tls_close", kiv_core_hooks.spr_tls_close == &spr_ssl_close},
      {"tls_accept_on_thread", kiv_core_hooks.tls_accept_on_thread != nullptr},
      {"tls_thread_setup", kiv_thread_hooks.tls_thread_setup == &ssl_thread_setup},
      {"headers_release", kiv_core_hooks.headers_release == &kiv_headers_release},
      {"cookie_header", kiv_http1_hooks.cookie_header == &kiv_cookie_header},
      {"route_prefix_fits", kiv_cqp_hooks.route_prefix_fits == &rproxy_prefix_fits},
      {"rproxy_claim", kiv_route_hooks.rproxy_claim == &rproxy_match_pathprefix},
      {"headers_on_response", kiv_core_hooks.headers_on_response != nullptr},
      {"spr_send", kiv_core_hooks.spr_send == &ready_for_send_to_svr},
      {"zsv_link_add", kiv_core_hooks.zsv_link_add == &zsv_add},
      {"zsv_engine_removed", kiv_core_hooks.zsv_engine_removed != nullptr},
      {"zsv_send_down", kiv_core_hooks.zsv_send_down == &zsv_send_down},
      {"session_take_cookie", kiv_route_hooks.session_take_cookie == &kiv_session_take_cookie},
      {"session_peer_msg", kiv_core_hooks.session_peer_msg != nullptr},
      {"plugin_peer_msg", kiv_core_hooks.plugin_peer_msg != nullptr},
      {"cache_update", kiv_core_hooks.cache_update != nullptr},
      {"cache_dump_list", kiv_core_hooks.cache_dump_list != nullptr},
      {"cache_refresh", kiv_core_hooks.cache_refresh != nullptr},
      {"plugin_terminate", kiv_core_hooks.plugin_terminate == &plugin_terminate},
      {"web_status_request", kiv_rest_hooks.web_status_request == &webstatus_request},
      {"request_head", kiv_h2_hooks.request_head == &kiv_request_head},
      {"rewrite_url", kiv_route_hooks.rewrite_url == &process_rewrite_url},
      {"rproxy_end_stream", kiv_h2_hooks.rproxy_end_stream == &rproxy_end_stream},
      {"rproxy_check_end_response", kiv_core_hooks.rproxy_check_end_response == &rproxy_check_end_response},
      // The areas' start-up and end entry points.
      {"dos_block_start", kiv_core_hooks.dos_block_start != nullptr},
      {"session_start", kiv_core_hooks.session_start != nullptr},
      {"tcpgw_start", kiv_core_hooks.tcpgw_start != nullptr},
      {"cache_start", kiv_core_hooks.cache_start != nullptr},
      {"htmls_start", kiv_core_hooks.htmls_start != nullptr},
      {"authent_start", kiv_core_hooks.authent_start != nullptr},
      {"tls_start", kiv_core_hooks.tls_start != nullptr},
      {"plugin_start", kiv_core_hooks.plugin_start != nullptr},
      {"apigw_groups_start", kiv_core_hooks.apigw_groups_start != nullptr},
      {"apigw_consumers_start", kiv_core_hooks.apigw_consumers_start != nullptr},
      {"hostroute_json_hooks", kiv_core_hooks.hostroute_json_hooks == &kiv_cjson_hooks},
      {"hostroute_start", kiv_core_hooks.hostroute_start != nullptr},
      {"rewrite_start", kiv_core_hooks.rewrite_start != nullptr},
      {"threads_start", kiv_core_hooks.threads_start != nullptr},
      {"rproxy_start", kiv_core_hooks.rproxy_start != nullptr},
      {"orphan_tasks_drain", kiv_core_hooks.orphan_tasks_drain == &wtask_drain_orphans},
      {"cache_clear", kiv_core_hooks.cache_clear != nullptr},
      {"tcpgw_release", kiv_core_hooks.tcpgw_release == &tcpgw_release},
      {"connect_release", kiv_core_hooks.connect_release == &connect_method_reset_cli_state},
      {"gzip_release", kiv_core_hooks.gzip_release == &kiv_compress_reset_cli_state},
      {"dcache_release", kiv_core_hooks.dcache_release == &dcache_release},
      {"htmls_release", kiv_core_hooks.htmls_release == &htmls_reply_release},
      // What HTTP/1 and HTTP/2 hand to the areas above them.
      {"tcpgw_reply", kiv_core_hooks.tcpgw_reply != nullptr},
      {"spr_queue_drained", kiv_core_hooks.spr_queue_drained != nullptr},
      {"static_transfer", kiv_core_hooks.static_transfer == &htmls_transfer_content},
      {"static_finished", kiv_core_hooks.static_finished == &htmls_response_finished},
      {"upload_drop", kiv_http1_hooks.upload_drop == &htmls_dav_drop_upload},
      {"h2_read", kiv_http1_hooks.h2_read == &read_climsg_http2_async},
      {"h2_preface", kiv_http1_hooks.h2_preface == &h2_take_preface},
      // Called by route/, htmls/ and the areas below relay/.
      {"session_engine", kiv_route_hooks.session_engine == &zsv_session_engine},
      {"dav_write_request", kiv_htmls_hooks.dav_write_request == &htmls_dav_cud_request_to_worker},
      {"dav_propfind_request", kiv_htmls_hooks.dav_propfind_request == &htmls_dav_propfind_request_to_worker},
      {"dav_propfind_next", kiv_htmls_hooks.dav_propfind_next == &htmls_dav_propfind_next},
      {"spr_reply_msg", kiv_spr_hooks.spr_reply_msg == &kiv_spr_route_msg},
      {"spr_release", kiv_ws_hooks.spr_release == &kiv_spr_release},
      {"spr_after_release", kiv_spr_hooks.spr_after_release != nullptr},
      {"spr_drop_unsolicited", kiv_ws_hooks.spr_drop_unsolicited == &kiv_spr_drop_unsolicited},
      {"relay_forwarded_reply", kiv_spr_hooks.relay_forwarded_reply == &kiv_relay_forwarded_reply},
      {"internal_response", kiv_core_hooks.internal_response == &http_internal_own_reply},
      {"compress_worker_result", kiv_gzip_hooks.compress_worker_result == &kiv_compress_process_response_from_worker},
      {"compress_release_source", kiv_gzip_hooks.compress_release_source == &kiv_compress_release_source},
      // Called by core/.
      {"area_commands", kiv_core_hooks.area_commands.data() == spr_commands &&
                            kiv_core_hooks.area_commands.size() == std::size(spr_commands)},
      {"setting_changed.cache", kiv_core_hooks.setting_changed[kiv_setting_area::reply_cache] == &cache_setting_changed},
      {"setting_changed.zsv", kiv_core_hooks.setting_changed[kiv_setting_area::engine_balance] == &zsv_setting_changed},
      {"setting_changed.plugin", kiv_core_hooks.setting_changed[kiv_setting_area::plugins] == &plugin_setting_changed},
      {"second_checks.tcpgw", kiv_core_hooks.second_checks[kiv_second_check::tcpgw_pairs] == &_chk_tcpgw},
      {"area_timers.queue", kiv_core_hooks.area_timers[kiv_timer_area::spr_queue_purge].wanted == &spr_queue_sweep_wanted &&
                                kiv_core_hooks.area_timers[kiv_timer_area::spr_queue_purge].run == &spr_queue_sweep},
      {"area_timers.failback", kiv_core_hooks.area_timers[kiv_timer_area::rproxy_failback].wanted != nullptr &&
                                   kiv_core_hooks.area_timers[kiv_timer_area::rproxy_failback].run == &rproxy_failback_timer},
      {"area_timers.tls_buffers", kiv_core_hooks.area_timers[kiv_timer_area::tls_buffers].wanted == &tls_buffers_sweep_wanted &&
                                      kiv_core_hooks.area_timers[kiv_timer_area::tls_buffers].run == &tls_buffers_sweep},
      {"readers.http1", kiv_core_hooks.readers[KIV_READ_HTTP1] == &kiv_http1_read_event},
      {"readers.http2", kiv_core_hooks.readers[KIV_READ_HTTP2] == &kiv_http2_read_event},
      {"readers.admin", kiv_core_hooks.readers[KIV_READ_ADMIN] == &rest_read_event},
      {"readers.ws", kiv_core_hooks.readers[KIV_READ_WS] == &ws_read_event},
      {"readers.rproxy_ws_client", kiv_core_hooks.readers[KIV_READ_RPROXY_WS_CLIENT] == &rproxy_ws_client_read_event},
      {"readers.connect_tunnel", kiv_core_hooks.readers[KIV_READ_CONNECT_TUNNEL] == &connect_tunnel_read_event},
      {"readers.rproxy_upstream", kiv_core_hooks.readers[KIV_READ_RPROXY_UPSTREAM] == &rproxy_upstream_read_event},
      {"readers.tcpgw", kiv_core_hooks.readers[KIV_READ_TCPGW] == &tcpgw_read_event},
      {"writers.tcpgw", kiv_core_hooks.writers[kiv_writer::tcpgw_pair] == &tcpgw_writable},
      {"writers.rproxy", kiv_core_hooks.writers[kiv_writer::rproxy_upstream] == &rproxy_upstream_writable},
      {"writers.connecting", kiv_core_hooks.writers[kiv_writer::connect_connecting] == &connect_connecting_writable},
      {"writers.worker", kiv_core_hooks.writers[kiv_writer::htmls_worker] == &htmls_worker_writable},
      {"writers.tunnel", kiv_core_hooks.writers[kiv_writer::connect_tunnel] == &connect_tunnel_writable},
      {"tls_write", kiv_core_hooks.tls_write == &ovSSL_write_to_cli},
      {"tls_close", kiv_core_hooks.tls_close == &cli_ssl_close},
      {"spr_close", kiv_core_hooks.spr_close == &spr_close},
      {"spr_read", kiv_core_hooks.spr_read == &spr_read_event_cb},
      {"alog_sync", kiv_core_hooks.alog_sync != nullptr},
      {"alog_finish", kiv_core_hooks.alog_finish == &kiv_alog_finish},
      {"alog_close_when_unused", kiv_core_hooks.alog_close_when_unused == &alog_close_when_unused},
      {"tls_client_start", kiv_core_hooks.tls_client_start == &ssl_client_start},
      {"tcpgw_client_start", kiv_core_hooks.tcpgw_client_start == &_cli_add_for_tcpgw_svr},
      {"rproxy_reset", kiv_core_hooks.rproxy_reset != nullptr},
      {"rproxy_sweep_decide", kiv_core_hooks.rproxy_sweep_decide == &rproxy_sweep_claim},
      {"rproxy_sweep_apply", kiv_core_hooks.rproxy_sweep_apply == &rproxy_sweep_apply},
      {"rproxy_timeout", kiv_core_hooks.rproxy_timeout == &rproxy_timeout},
      {"connect_timeout", kiv_core_hooks.connect_timeout == &connect_tunnel_timeout},
      {"tcpgw_timeout", kiv_core_hooks.tcpgw_timeout == &tcpgw_timeout},
      {"spr_unqueue", kiv_core_hooks.spr_unqueue == &spr_unqueue_client},
      {"transports.bytes", kiv_core_hooks.transports[kiv_transport_kind::bytes] == &kiv_transport_bytes},
      {"transports.frames", kiv_core_hooks.transports[kiv_transport_kind::frames] == &kiv_h2_transport},
      {"transports.stream", kiv_core_hooks.transports[kiv_transport_kind::stream] == &kiv_h2_stream_transport},
      // Called by route/.
      {"rproxy_body_piece", kiv_route_hooks.rproxy_body_piece == &rproxy_body_piece},
      {"rproxy_refuse_body", kiv_h2_hooks.rproxy_refuse_body == &rproxy_refuse_body},
      {"rewrite_reply", kiv_route_hooks.rewrite_reply != nullptr},
      // Called by the back-end areas (the channel's close is an adapter for its untyped pointer).
      {"engine_channel_close", kiv_zsv_hooks.engine_channel_close != nullptr},
      {"push_to_ids", kiv_cqp_hooks.push_to_ids != nullptr},
      {"push_preservice_answer", kiv_cqp_hooks.push_preservice_answer == &websocket_upgrade_for_cqp},
      {"push_server_gone", kiv_cqp_hooks.push_server_gone == &vqms_push_server_gone},
      {"ws_start_queued", kiv_spr_hooks.ws_start_queued == &websocket_start_queued},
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
      {"whtml_ctx_release", kiv_core_hooks.whtml_ctx_release == &htmls_dav_release_ctx},
      {"h2_after_alpn", kiv_tls_hooks.h2_after_alpn == &h2_after_alpn},
      {"spr_write_resume", kiv_tls_hooks.spr_write_resume == &reply_to_server},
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
  // EXPECT lets the loop go on after a false row, so one run names all the members that are wired
  // wrongly instead of stopping at the first.
  for (const auto &r : rows) EXPECT_TRUE(r.wired) << r.member;
}

// The order matters where one area's step uses what another frees: the server process is told
// before the request's upload is dropped, the session goes while the record is whole, and a
// client answered 502 for a refused reply head is logged while its output is still there to
// tell whether that 502 is out, before the server process hears that the client left.
TEST(KivHooks, EndStepsRunEachAreasStepInItsPlace) {
  // Turns a step list into a vector so that it can be compared as a whole. A list is an array of
  // function pointers closed by a null entry: {a, b, nullptr} becomes {a, b}. A null list pointer
  // becomes an empty vector, which then differs from the expected steps in the rows below. Nothing
  // but the null entry bounds the walk, so a list must keep it when steps are added.
  auto list = [](const kiv_cli_step *p) {
    // A step is itself a function pointer, so the vector holds plain addresses, and comparing two
    // vectors compares which functions they name.
    std::vector<kiv_cli_step> v;
    // The pointer is tested before what it points to, which is what makes a null list harmless
    // here. The closing null entry is not copied, so the expected lists below do not carry one.
    for (; p != nullptr && *p != nullptr; ++p) v.push_back(*p);
    return v;
  };
  // Vector equality covers length and order as well as content, so a step that is missing, added,
  // repeated or swapped with its neighbour fails the row. Adding a step to an area means choosing
  // its place and writing it here at the same place.
  const struct {
    const char *list;
    // The first list is read from the live table and the second is written out by hand. In
    // close_released, for instance, kiv_spr_client_closed must stand before htmls_dav_drop_upload,
    // and in close_open kiv_session_client_closed comes before kiv_h2_client_closing.
    std::vector<kiv_cli_step> got, want;
  } rows[] = {
      {"request_end", list(kiv_core_hooks.request_end),
       {kiv_compress_reset_cli_state, kiv_plugin_reset_cli_state, htmls_reply_release, tcpgw_reset_cli_state}},
      {"close_first", list(kiv_core_hooks.close_first),
       {http_internal_client_closed, kiv_push_client_closed, kiv_relay_refused_client_leaving}},
      {"close_open", list(kiv_core_hooks.close_open), {kiv_session_client_closed, kiv_h2_client_closing}},
      {"close_released", list(kiv_core_hooks.close_released),
       {kiv_spr_client_closed, websocket_close_notify, kiv_h2_client_closed, htmls_dav_drop_upload}},
  };
  // A failing row is named by its list, and the remaining lists are still compared.
  for (const auto &r : rows) EXPECT_EQ(r.got, r.want) << r.list;
}

// Start-up checks the wiring once, so that no caller looks for a null member: the handler's
// tables are whole, and a member left unset (a scalar, a slot, a timer's question, a higher
// area's table) is named in a coded line and refuses start-up.
TEST(KivHooks, StartUpFindsEveryMemberSetAndNamesEachOneLeftUnset) {
  // This has to run before any member is cleared: it shows that the four names expected later come
  // from this test alone. It would also show a table that an earlier test in the same process had
  // left changed.
  EXPECT_EQ(kiv_hooks_unset(), std::vector<std::string>{}) << "every table the handler starts with is whole";
  // Success is 1 and not 0, and refusal is -1, so a caller must not treat the result as a
  // zero-for-success code.
  EXPECT_EQ(kiv_hooks_check(), 1);
  // The whole table is copied by value, so one assignment puts it back later and the members
  // cleared below need not be listed a second time.
  const kiv_core_hooks_t core = kiv_core_hooks;
  // A second copy is needed because one of the four members lies in a different table, which the
  // copy of the core table does not cover.
  const kiv_route_hooks_t route = kiv_route_hooks;
  // The simplest case, a member that is a single function pointer.
  kiv_core_hooks.tls_write = nullptr;
  // Only the wanted half of the timer is cleared while its run stays set. A half-filled timer must
  // count as unset, and the reported name must say which half is absent.
  kiv_core_hooks.area_timers[kiv_timer_area::rproxy_failback].wanted = nullptr;
  // One slot of an array is cleared with its neighbours left alone, so the report has to name the
  // slot and not just the array.
  kiv_core_hooks.writers[kiv_writer::htmls_worker] = nullptr;
  // A member outside the core table shows that the check covers the other areas' tables too, and
  // that the reported name begins with the table it belongs to.
  kiv_route_hooks.rewrite_url = nullptr;
  // The result is kept in a local and compared only after the tables are whole again.
  const std::vector<std::string> unset = kiv_hooks_unset();
  // Capture starts directly before the check, so the text holds only what the check prints. No
  // expectation may stand between here and the end of the capture, because the test framework
  // prints its failures to standard output as well and they would be swallowed into the text.
  testing::internal::CaptureStdout();
  // The return value is stored instead of being tested in place, for the same reason: standard
  // output is still captured.
  const int r = kiv_hooks_check();
  // Fetching the text also ends the capture and gives standard output back, so this must come
  // before the first expectation.
  const std::string logged = testing::internal::GetCapturedStdout();
  // The tables are shared by the whole process, and the next test calls through kiv_core_hooks.
  // They are restored before anything is compared, so that a failure below cannot leave them
  // broken for other tests.
  kiv_core_hooks = core;
  kiv_route_hooks = route;
  // The comparison is exact and ordered: the core members come first, in this sequence, then the
  // route one, and no fifth name may appear. A slot is reported by the name of its enumerator and
  // not by its number, so renaming an enumerator changes the text expected here.
  EXPECT_EQ(unset, (std::vector<std::string>{"core.tls_write", "core.area_timers[kiv_timer_area::rproxy_failback].wanted",
                                             "core.writers[kiv_writer::htmls_worker]", "route.rewrite_url"}));
  // Four members are unset and the result is still -1: it is a verdict and not a count.
  EXPECT_EQ(r, -1) << "start-up ends";
  // The loop takes its names from the list just compared, so each name that kiv_hooks_unset
  // returns must also turn up in the log of kiv_hooks_check. The two functions are thereby held to
  // the same spelling.
  for (const std::string &m : unset) {
    // The search covers the whole captured text, so the test does not settle whether the names
    // share one line or have a line each.
    EXPECT_NE(logged.find("[KIV-00976]"), std::string::npos) << "the coded line";
    EXPECT_NE(logged.find(m), std::string::npos) << m << " is named";
  }
}

// The hand-off can answer that the loop should serve the client itself. The test forces the thread
// count to zero, calls the hand-off on a real socket, then checks both the answer and that the
// descriptor was left untouched, since the loop needs it open to go on with the client.
TEST(KivHooks, WithoutAReadyAcceptorThreadTheLoopServesTheTlsClient) {
  // A connected local pair gives a real descriptor without a listener or any network.
  int sv[2];
  // ASSERT ends the test here on failure, because the array would then hold no usable descriptors
  // for the calls and closes that follow.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // The count belongs to the whole process, so its value is kept to be put back after the call.
  const int saved = ready_acceptor_threads;
  // With zero ready threads the outcome does not depend on whether another test has started
  // acceptor threads.
  ready_acceptor_threads = 0;
  // Calling through the table and not by the function's own name tests the wiring together with
  // the behaviour. The table test above only shows that this member is not null.
  const kiv_tls_handoff r = kiv_core_hooks.tls_accept_on_thread(sv[0], nullptr);
  // Restored right after the call, before the expectations, so the changed count lasts for this
  // one call only.
  ready_acceptor_threads = saved;
  EXPECT_EQ(r, kiv_tls_handoff::to_loop);   // neither taken nor refused
  // F_GETFD only reads the descriptor's flags and changes nothing. It gives -1 for a closed
  // descriptor and zero or more for an open one, which makes it a plain test of whether the
  // hand-off closed the socket.
  EXPECT_NE(fcntl(sv[0], F_GETFD), -1);     // still open, for the loop
  // With the answer to_loop the caller keeps the socket, so the test still owns both ends and
  // closes them itself.
  close(sv[0]);
  close(sv[1]);
}

}  // namespace
