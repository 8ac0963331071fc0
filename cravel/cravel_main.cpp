// The CGI server: program start, the script slot table and the main loop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cravel.h"
#include "cravel_fcgi.h"
#include "ovcfg_lookup.h"
#include "ovconfig.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovproc.h"
#include "ovreply.h"
#include "ovshm.h"
#include "ovstatus.h"

cgi_t *cgi_tab = nullptr;
int cgi_count = 0;
int start_spri_elem = 0;

namespace {

time_t prev_pass = 0;
bool eio_detached = false;

// The terminal is gone: the standard streams point at /dev/null from now on.
}  // namespace

void init_cgi_elem(cgi_t *s) {
  std::memset(s, 0, sizeof *s);
  s->fd = -1;
  s->pid = -1;
  s->http_status = 200;
  s->clen = -1;
  s->clen_offset = -1;
}

int init_cgi(int n) {
  cgi_tab = static_cast<cgi_t *>(OVMEM_ALLOC(sizeof(cgi_t) * (n > 0 ? n : 1), "cgi_t", OVMEM_INIT));
  if (cgi_tab == nullptr) return -1;
  for (int i = 0; i < n; ++i) init_cgi_elem(&cgi_tab[i]);
  cgi_count = n;
  return 1;
}

int cgi_add(int slot, int fd) {
  cgi_t *s = &cgi_tab[slot];
  if (s->status != 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00019] Internal error. No free slot in the CGI table. ");
    return -1;
  }
  s->fd = fd;
  s->status = 1;
  srv_watch(fd);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  _ovset_fd(fd, 1);
  return slot;
}

void cgi_end_slot(int slot) {
  if (slot < 0 || slot >= cgi_count) return;
  cgi_t *s = &cgi_tab[slot];
  cgi_kill_group(s);
  // An application still attached was interrupted mid-request: it cannot serve the next one.
  if (s->fcgi_proc != nullptr) fcgi_kill(s->fcgi_proc);
  if (s->fd >= 0) {
    srv_unwatch(s->fd);
    close(s->fd);
  }
  const pid_t pid = s->pid;
  init_cgi_elem(s);
  s->pid = pid;  // forgotten once reaped
}

void cgi_kill_group(cgi_t *s) {
  // Only a group the loop cannot have lost is signalled: a reaped pid may belong to someone else.
  bool ours = s->pid > 0;
  if (!ours && s->pgid > 0 && s->fd >= 0) {
    pollfd pf{s->fd, POLLIN, 0};
    ours = poll(&pf, 1, 0) >= 0 && (pf.revents & POLLHUP) == 0;
  }
  if (ours && s->pgid > 0) kill(-s->pgid, SIGKILL);
  else if (s->pid > 0) kill(s->pid, SIGKILL);
  s->pgid = 0;
}

void cravel_shutdown() {
  for (int i = 0; i < cgi_count; ++i) cgi_kill_group(&cgi_tab[i]);
  fcgi_kill_all();
}

void cgi_child_reaped(int pid, int) {
  for (int i = 0; i < cgi_count; ++i)
    if (cgi_tab[i].pid == pid) cgi_tab[i].pid = -1;
  // An application that ended by itself is forgotten, so that its pid is never signalled again.
  for (int i = 0; i < num_app_procs; ++i)
    if (app_procs[i].pid == pid) {
      app_procs[i].pid = -1;
      unlink(app_procs[i].unix_addr);
    }
}

void cravel_install() {
  srv_install_hooks();
  srv_request_handler = cgi_request_msg;
  srv_client_closed_handler = client_closed_msg;
  srv_error_reply_handler = send_cgi_error;
  srv_slot_end_handler = cgi_end_slot;
  srv_child_reaped = cgi_child_reaped;
  srv_shutdown_handler = cravel_shutdown;
}

void cravel_loop_once() {
  int n;
  while ((n = srv_wait()) < 0) {
    srv_wait_failed(&eio_detached, "[CRAVEL-00016] select failed, possibly due to signal. ",
                    "[CRAVEL-00003] Internal error. select failed. ", "[CRAVEL-00004] Unrecoverable error. select failed. ",
                    OVLOG_WARN);
    srv_signal_work();
    // The sets are rebuilt from the read set and the write requests of this pass.
    wnewset = wallset;
  }
  srv_signal_work();
  for (int i = 0; i < cgi_count; ++i)
    if (cgi_tab[i].fd >= 0 && rset.isset(cgi_tab[i].fd)) cgi_output_ready(i);
  const bool moved = _current_time > prev_pass;
  srv_service_links(moved);
  if (moved) ovlog_trace_close_check();
  if (_current_time > prev_pass) prev_pass = _current_time;
}

int cravel_start(int argc, char **argv, const char *procname, int logger) {
  if (srv_program_start(argc, argv, procname, logger) < 0) return -1;
  const int n = srv_conf.kiv * srv_conf.svrcpc;
  if (init_cgi(n) < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00017] malloc failed. size=%d  Unrecoverable. cravel_main:%d",
                (int)(sizeof(cgi_t) * n), __LINE__);
    ovlog_quit();
  }
  cgi_program_env_init();
  if (fcgi_init(n) < 0) {
    ovlog(_orvane_my_logger, OVLOG_FATAL, "[CRAVEL-00042] Failed to initialize FCGI structures. ");
    ovlog_quit();
  }
  srv_filt_init(nullptr);
  if (_bootpid > 0) _orvane_signal_boot(_bootpid);
  return 1;
}

void cravel_run() {
  start_spri_elem = srv_conf.spr_stride;
  _orvane_init_phase = SRV_PHASE_RUN;
  prev_pass = _current_time;
  for (;;) cravel_loop_once();
}

int main_cravel(int argc, char **argv) {
  cravel_install();
  if (cravel_start(argc, argv, "CRAVEL", OVLOGGER_CRAVEL) < 0) return 1;
  cravel_run();
}
