// Signals, the unwinding of the start-up phases and the abnormal end of a script server. The
// handlers only record; SIGTERM's unwind and the reaping of children run in the loop.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "ovhooks.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovproc.h"
#include "ovshm.h"
#include "ovshm_attach.h"
#include "ovsrv.h"
#include "ovstatus.h"

// Turns signals into flags and breadcrumbs, and takes a script server down from whatever start-up
// phase it had reached. The SIGCHLD and SIGTERM handlers set pending flags that srv_signal_work
// consumes, while a fatal signal is dealt with on the spot. Both endings, _htsvr_normal_end and
// htsvr_abend, go through htsvr_shutdown, which walks _orvane_init_phase downwards. sig_flag is
// shared by the SIGTERM and fatal handlers, so a second such signal ends the process at once.
volatile int sig_flag = 0;
void (*srv_child_reaped)(int, int) = nullptr;
void (*srv_shutdown_handler)() = nullptr;

namespace {

volatile sig_atomic_t term_pending = 0;
volatile sig_atomic_t chld_pending = 0;

void breadcrumb_signal(int sig) {
  if (_shms_debug != nullptr) _shms_debug->signo = sig;
}

// Once the pointers are null a signal leaves no breadcrumb, so the handlers record theirs first.
// htsvr_shutdown calls this before it detaches the shared memory the pointers lead into.
void stop_rings() {
  _shms_debug = nullptr;
  _shms_inmemory_info = nullptr;
}

void sig_record(int sig) { breadcrumb_signal(sig); }

void sig_chld(int sig) {
  breadcrumb_signal(sig);
  chld_pending = 1;
}

void sig_term(int sig) {
  breadcrumb_signal(sig);
  stop_rings();
  if (sig_flag) _exit(1);
  sig_flag = 1;
  term_pending = 1;
}

void sig_fatal(int sig) {
  breadcrumb_signal(sig);
  stop_rings();
  if (sig_flag) _exit(1);
  sig_flag = 1;
  _ovsig_coredump(sig);
  // With the default action back in place, the process dies of the signal itself and its parent
  // sees that in the wait status.
  signal(sig, SIG_DFL);
  raise(sig);
}

void install(int sig, ov_sighandler_t h, const char *name) {
  if (_orvane_register_signal(sig, h) == SIG_ERR)
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00078] Failed to register signal handler. svrtype=%s %s",
                htsvr_type, name);
}

// Writes what the manager channel still holds, blocking, until a write comes out short.
void flush_mox_channel(tproc_t *t) {
  const int fl = fcntl(t->fd, F_GETFL);
  if (fl >= 0) fcntl(t->fd, F_SETFL, fl & ~O_NONBLOCK);
  srv_mox_flush(t);
  tproc_close(t);
}

int srv_abend_control() { return htsvr_abend(); }

}  // namespace

void signal_control() {
  _ovset_coredumpdir();
  static const struct {
    int sig;
    const char *name;
  } recorded[] = {
      {SIGCONT, "SIGCONT"}, {SIGFPE, "SIGFPE"},     {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGIO, "SIGIO"},
      {SIGIO, "SIGPOLL"},   {SIGPIPE, "SIGPIPE"},   {SIGPROF, "SIGPROF"}, {SIGPWR, "SIGPWR"},   {SIGQUIT, "SIGQUIT"},
      {SIGTRAP, "SIGTRAP"}, {SIGTSTP, "SIGTSTP"},   {SIGTTIN, "SIGTTIN"}, {SIGTTOU, "SIGTTOU"}, {SIGURG, "SIGURG"},
      {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},   {SIGWINCH, "SIGWINCH"}, {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
      {SIGALRM, "SIGALRM"},
  };
  for (const auto &s : recorded) install(s.sig, sig_record, s.name);
  install(SIGCHLD, sig_chld, "SIGCHLD");
  install(SIGTERM, sig_term, "SIGTERM");
  install(SIGSEGV, sig_fatal, "SIGSEGV");
  install(SIGBUS, sig_fatal, "SIGBUS");
  install(SIGABRT, sig_fatal, "SIGABRT");
  install(SIGILL, sig_fatal, "SIGILL");
}

void srv_signal_work() {
  if (chld_pending) {
    // Cleared before reaping, so a SIGCHLD that arrives during the loop sets it again for the next
    // call. One signal can stand for several ended children, hence the loop.
    chld_pending = 0;
    int status = 0;
    pid_t pid;
    // Each reaped pid is reported, so the program forgets it and never signals a reused pid.
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
      if (srv_child_reaped != nullptr) srv_child_reaped((int)pid, status);
  }
  if (term_pending) {
    term_pending = 0;
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00081] Caught signal SIGTERM. svrtype=%s ", htsvr_type);
    htsvr_abend();
  }
}

// Enters at the phase reached and falls through to the lower ones: a start-up that stopped at
// SRV_PHASE_SHM skips the filters and the handler connections. Each case lowers the phase before
// its work, so a repeated call does not run that step again.
int htsvr_shutdown() {
  if (srv_shutdown_handler != nullptr) srv_shutdown_handler();
  stop_rings();
  switch (_orvane_init_phase) {
    case SRV_PHASE_RUN:
      _orvane_init_phase = SRV_PHASE_KIV;
      // Filters get their TerminateFilter call while the process is still whole.
      isapi_filt_terminate();
      [[fallthrough]];
    case SRV_PHASE_KIV:
      _orvane_init_phase = SRV_PHASE_SHM;
      for (int i = 0; i < kivc_count; ++i)
        if (kivc_tab[i].fd >= 0) {
          kivc_tab[i].status = OVST_UNREGISTERED;  // an orderly close, not a lost handler
          kivc_close(&kivc_tab[i]);
        }
      [[fallthrough]];
    case SRV_PHASE_SHM:
      _orvane_init_phase = SRV_PHASE_CHANNEL;
      _shm_detach_sub();
      [[fallthrough]];
    case SRV_PHASE_CHANNEL:
      _orvane_init_phase = SRV_PHASE_MOX;
      if (srv_mox_tproc.fd >= 0) {
        // The flush also closes the channel and leaves fd at -1, so the next case finds nothing to
        // close.
        flush_mox_channel(&srv_mox_tproc);
        _orvane_init_phase = SRV_PHASE_NONE;
      }
      [[fallthrough]];
    case SRV_PHASE_MOX:
      _orvane_init_phase = SRV_PHASE_NONE;
      if (srv_mox_tproc.fd >= 0) tproc_close(&srv_mox_tproc);
      break;
    default: break;
  }
  tproc = nullptr;
  tproc_size = 0;
  mox_tprocp = nullptr;
  _mox_fd = -1;
  return 1;
}

int _htsvr_normal_end() { return htsvr_shutdown(); }

// Returns 1 instead of exiting when _ovcoredump is set, so callers need a path after it.
int htsvr_abend() {
  htsvr_shutdown();
  if (!_ovcoredump) srv_exit_fn(1);
  return 1;
}

void srv_install_hooks() {
  ovhooks_install({.abend_control = srv_abend_control, .reply_to_tproc = srv_reply_to_tproc});
}

int srv_mox_flush(tproc_t *t) {
  while (t->whp != nullptr) {
    // wlength bytes have gone out already: with a 100-byte body and wlength 40, the header size
    // plus 60 is left. A negative body length counts as 0.
    const int len = OVMSG_HDR_SIZE + (t->whp->svci.len > 0 ? t->whp->svci.len : 0) - t->wlength;
    // Written in full or not, the message leaves the channel.
    const ov_owned<header_t> sent(t->whp);
    t->whp = nullptr;
    const int n = _ovwriten(t->fd, reinterpret_cast<char *>(sent.get()) + t->wlength, len);
    t->wlength = 0;
    if (n != len) return -1;
    t->whp = t->q.count > 0 ? dequeue_tproc_q(t) : nullptr;
  }
  return 1;
}
