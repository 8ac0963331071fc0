// The SSI server: program start and the main loop, which serves the handler connections, the
// output of running commands and the manager link.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "ovcfg_lookup.h"
#include "ovlog.h"
#include "ovproc.h"
#include "ovstatus.h"
#include "vold.h"

namespace {

time_t prev_pass = 0;
bool eio_detached = false;

// The terminal is gone: the standard streams point at /dev/null from now on.
int request_msg(srv_kivc_t *c, header_t *hp) {
  if (hp->msgtype != HTTP_REQUEST) {
    // Requests with a client socket and internal requests are other servers' business.
    ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00010] Unexpected message from KIV. msgtype=%d ", hp->msgtype);
    clear_kivc(c);
    return 1;
  }
  return ssi_request(c, hp);
}

// The connection of slot i is gone: its command child is ended and the page dropped.
void slot_end(int i) {
  if (i < 0 || i >= vold_count) return;
  vold_slot_t *s = &vold_tab[i];
  if (s->cmdpid > 0) kill(s->cmdpid, SIGKILL);
  if (s->cmdfd >= 0) cmd_close(s);
  vold_slot_reset(s);
}

void child_reaped(int pid, int) {
  for (int i = 0; i < vold_count; ++i)
    if (vold_tab[i].cmdpid == pid) vold_tab[i].cmdpid = -1;
}

}  // namespace

void vold_install() {
  srv_install_hooks();
  srv_request_handler = request_msg;
  srv_client_closed_handler = client_closed_msg;
  srv_error_reply_handler = send_ssi_error;
  srv_slot_end_handler = slot_end;
  srv_child_reaped = child_reaped;
}

void vold_loop_once() {
  while (srv_wait() < 0) {
    srv_wait_failed(&eio_detached, "[VOLD-00005] select failed, possibly due to signal. ",
                    "[VOLD-00003] Internal error. select failed. ", "[VOLD-00004] Unrecoverable error. select failed. ",
                    OVLOG_FATAL);
    srv_signal_work();
    wnewset = wallset;
  }
  srv_signal_work();
  const bool moved = _current_time > prev_pass;
  // Handler connections first, then command output, then the manager link.
  for (int i = 0; i < kivc_count; ++i) {
    srv_kivc_t *c = &kivc_tab[i];
    if (c->status != OVST_TRYING_TO_CONNECT && c->fd >= 0 && rset.isset(c->fd)) {
      request_from_kiv(i);
      rset.clr(c->fd);
    }
  }
  for (int i = 0; i < vold_count; ++i)
    if (vold_tab[i].cmdfd >= 0 && rset.isset(vold_tab[i].cmdfd)) request_from_cmd(i);
  srv_service_links(moved);
  if (moved) ovlog_trace_close_check();
  if (_current_time > prev_pass) prev_pass = _current_time;
}

int main_vold(int argc, char **argv) {
  vold_install();
  if (srv_program_start(argc, argv, "VOLD", OVLOGGER_VOLD) < 0) return 1;
  init_vold_slots(srv_conf.kiv * srv_conf.svrcpc);
  srv_filt_init(nullptr);
  if (_bootpid > 0) _orvane_signal_boot(_bootpid);
  _orvane_init_phase = SRV_PHASE_RUN;
  prev_pass = _current_time;
  for (;;) vold_loop_once();
}
