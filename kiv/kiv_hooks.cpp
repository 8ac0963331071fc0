// The handler's wiring at start: the calls its lower areas make into higher ones, filled in with
// the functions of the areas that own them, and what the handler supplies to the libraries (the
// write step the peer channels call, the client lookup of the access logs and its abnormal end;
// its peer-link table and access-log buffer table are the libraries' own variables, pointed at
// the handler's tables when they are made). This file names every area it wires, so it sits above
// them all (with main.cpp) and is not in any area.
#include "kiv.h"
#include "cache/kiv_cache.h"
#include "core/kiv_core_hooks.h"
#include "htmls/kiv_htmls_fcache.h"
#include "kiv_http1.h"
#include "plugin/kiv_plugin.h"
#include "rewrite/kiv_rewrite.h"
#include "route/kiv_route.h"
#include "route/kiv_route_pipeline.h"
#include "route/kiv_route_relay.h"
#include "rproxy/kiv_rproxy.h"
#include "session/kiv_session.h"
#include "spr/kiv_spr.h"
#include "thread/kiv_thread.h"
#include "tls/kiv_tls.h"
#include "webstatus/kiv_webstatus.h"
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

int kiv_abend_control() {
  OV_BREADCRUMB(KIV_BC_HOOKS);
  return kiv_abend();
}

}  // namespace

// Constant-initialised, so every caller (and every unit test) sees it filled before any code runs.
kiv_hooks_t kiv_hooks = {
    .spr_tls_close = spr_ssl_close,
    .tls_accept_on_thread = tls_accept_on_thread,
    .tls_thread_setup = ssl_thread_setup,
    .headers_release = kiv_headers_release,
    .cookie_header = kiv_cookie_header,
    .route_prefix_fits = rproxy_prefix_fits,
    .spr_send = ready_for_send_to_svr,
    .zsv_link_add = zsv_add,
    .session_peer_msg = kiv_session_peer_msg,
    .plugin_peer_msg = distribute_plugin_msg,
    .cache_update = _cache_update,
    .plugin_check = _chk_plugin,
    .session_expire = kiv_session_expire,
    .static_files_expire = htmls_files_expire,
    .cache_dump_list = cache_dump_list,
    .cache_refresh = cache_refresh,
    .plugin_terminate = plugin_terminate,
    .web_status_request = webstatus_request,
    .request_head = kiv_request_head,
    .rewrite_url = process_rewrite_url,
    .rproxy_end_stream = rproxy_end_stream,
    .rproxy_check_end_response = rproxy_check_end_response,
};

void kiv_install_hooks() {
  ovhooks_install({.abend_control = kiv_abend_control,
                   .log_request_to_selector = kiv_log_request_to_selector,
                   .reply_to_tproc = kiv_reply_to_tproc_hook});
  // One table: a member left out would fall back to the library's form.
  ovhttp_hooks_install({.ready_for_send_to_cli = kiv_send_to_cli,
                        .clear_cli = kiv_clear_cli,
                        .wtask_request_accesslog = kiv_wtask_accesslog});
  _ovalog_get_kivc = kiv_get_kivc;
}
