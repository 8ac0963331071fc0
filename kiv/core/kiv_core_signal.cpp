// Signal dispositions. The handlers only record what happened; the loop acts on it, so that the
// unwind never runs inside a signal handler.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kiv.h"
#include "kiv_core_body.h"
#include "ovlog.h"
#include "ovproc.h"

volatile int sig_flag = 0;

namespace {

volatile sig_atomic_t term_pending = 0;
volatile sig_atomic_t ignored_signal = 0;

void detach_rings() {
  _shms_debug = nullptr;
  _shms_inmemory_info = nullptr;
}

void sig_term(int sig) {
  OV_BREADCRUMB(KIV_BC_SIGNAL);
  if (_shms_debug != nullptr) _shms_debug->signo = sig;
  if (sig_flag) _exit(1);
  sig_flag = 1;
  term_pending = 1;
  ovev_wakeup = 1;
}

void sig_fatal(int sig) {
  OV_BREADCRUMB(KIV_BC_SIGNAL);
  if (_shms_debug != nullptr) _shms_debug->signo = sig;
  detach_rings();
  if (sig_flag) _exit(1);
  sig_flag = 1;
  _ovsig_coredump(sig);
  // Without a core directory the default action still ends the process.
  signal(sig, SIG_DFL);
  raise(sig);
}

void sig_chld(int) {
  OV_BREADCRUMB(KIV_BC_SIGNAL);
  const int saved = errno;
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}

void sig_quiet(int) { OV_BREADCRUMB(KIV_BC_SIGNAL); }

void sig_ign(int sig) {
  OV_BREADCRUMB(KIV_BC_SIGNAL);
  ignored_signal = sig;
}

struct disposition {
  int signo;
  ov_sighandler_t handler;
  const char *name;
};

const disposition dispositions[] = {
    {SIGTERM,   sig_term,  "SIGTERM"},
    {SIGSEGV,   sig_fatal, "SIGSEGV"},
    {SIGBUS,    sig_fatal, "SIGBUS"},
    {SIGABRT,   sig_fatal, "SIGABRT"},
    {SIGILL,    sig_fatal, "SIGILL"},
    {SIGCHLD,   sig_chld,  "SIGCHLD"},
    {SIGPIPE,   sig_quiet, "SIGPIPE"},
    {SIGALRM,   sig_ign,   "SIGALRM"},
    {SIGCONT,   sig_ign,   "SIGCONT"},
    {SIGHUP,    sig_ign,   "SIGHUP"},
    {SIGINT,    sig_ign,   "SIGINT"},
    {SIGIO,     sig_ign,   "SIGIO"},
    {SIGPOLL,   sig_ign,   "SIGPOLL"},
    {SIGPROF,   sig_ign,   "SIGPROF"},
    {SIGPWR,    sig_ign,   "SIGPWR"},
    {SIGQUIT,   sig_ign,   "SIGQUIT"},
    {SIGTRAP,   sig_ign,   "SIGTRAP"},
    {SIGTSTP,   sig_ign,   "SIGTSTP"},
    {SIGTTIN,   sig_ign,   "SIGTTIN"},
    {SIGTTOU,   sig_ign,   "SIGTTOU"},
    {SIGURG,    sig_ign,   "SIGURG"},
    {SIGUSR1,   sig_ign,   "SIGUSR1"},
    {SIGUSR2,   sig_ign,   "SIGUSR2"},
    {SIGWINCH,  sig_ign,   "SIGWINCH"},
    {SIGXCPU,   sig_ign,   "SIGXCPU"},
    {SIGXFSZ,   sig_ign,   "SIGXFSZ"},
};

}  // namespace

void signal_control() {
  _ovset_coredumpdir();
  for (const disposition &d : dispositions)
    if (_orvane_register_signal(d.signo, d.handler) == SIG_ERR)
      ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00115] Failed to register signal handler. %s", d.name);
  // A file cut short under a body's mapping faults a copy the handler makes of it: that copy
  // fails and its connection ends, rather than the whole handler.
  if (!kiv_body_guard_install(sig_fatal))
    ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00115] Failed to register signal handler. %s", "SIGBUS");
}

void kiv_signal_pending_work() {
  if (ignored_signal != 0) {
    const int sig = ignored_signal;
    ignored_signal = 0;
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00116] Caught signal %d. Ignored. ", sig);
  }
  if (term_pending) {
    term_pending = 0;
    detach_rings();
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00118] Caught signal SIGTERM. ");
    kiv_abend();
  }
  ovev_wakeup = 0;
}
