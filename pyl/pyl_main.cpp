// The listener's entry: options, start-up phases, the one-thread loop that accepts clients and
// serves the handlers' and the manager's messages, the manager's commands, signals and the unwind.
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ovboot_report.h"
#include "ovcfg_lookup.h"
#include "ovconfig.h"
#include "ovhooks.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovnet.h"
#include "ovproc.h"
#include "ovshm.h"
#include "ovshm_attach.h"
#include "ovversion.h"
#include "pyl.h"

// Registers with the manager, attaches the shared memory whose keys come back in the answer, opens
// the listening points and then stays in a poll loop. init() records its progress in
// _orvane_init_phase, and pyl_shutdown() reads that value to decide how much there is to undo.
// Apart from the fatal ones, signals leave a flag or a breadcrumb, which signal_work() acts on
// once per loop round. The loop builds its descriptor list afresh each round from the listening
// tables, the handler entries and the manager link. Handling one event can close or move another
// descriptor, so entries are matched again before use.
int _orvane_init_phase = 0;
int _mox_fd = -1;
time_t _current_time = 0;
int _Bflag = 0;
int bootpid = -1;
char server_id[256] = "";
int cloud_das = 0;
int my_nodeno = 0;
int kiv_maxuser = 0;
int kiv_open_port_flag = 0;
int down_in_progress = 0;

namespace {

int _Dflag = 0;
int debug = 0;
bool restarted = false;

// Read state of the manager link. Its descriptor stays blocking for writes, so that every log
// frame and reply goes out whole; reads take only what is there.
tproc_t mox_link{};

volatile sig_atomic_t term_flag = 0;       // SIGTERM seen; the loop unwinds
volatile sig_atomic_t in_signal = 0;       // a fatal signal is being handled
volatile sig_atomic_t ignored_signal = 0;  // last ignored signal, logged by the loop

// Holds the second of the last trace check, which limits that check to one per clock second
// however often the loop turns.
time_t last_trace_check = 0;
// A select-style wait failed and no successful wait has come since.
bool wait_failed = false;

// The pointer is null until claim_process_row() has run and again once an unwind begins, so a
// signal outside that span leaves no number behind.
void breadcrumb_signal(int sig) {
  if (_shms_debug != nullptr) _shms_debug->signo = sig;
}

// --- Signals: the handlers only record; the loop acts, so that no log line is ever written from
// inside another one on the manager link. ---

void sig_term(int sig) {
  breadcrumb_signal(sig);
  // A second SIGTERM that arrives after the flag is set ends the process at once, which gives a
  // way out when the loop does not get round to signal_work().
  if (term_flag) _exit(1);
  term_flag = 1;
}

void sig_ign(int sig) {
  breadcrumb_signal(sig);
  ignored_signal = sig;
}

// Needs no action in the loop, but a handler must be there because the default action of SIGALRM
// ends the process.
void sig_alrm(int sig) { breadcrumb_signal(sig); }

void sig_fatal(int sig) {
  breadcrumb_signal(sig);
  // The breadcrumb must come first, since it goes through the pointer cleared here.
  _shms_debug = nullptr;
  _shms_inmemory_info = nullptr;
  // A further fatal signal during the dump work would otherwise start the same work again.
  if (in_signal) _exit(1);
  in_signal = 1;
  _ovsig_coredump(sig);
  // With the default action restored, the raised signal ends the process under its own number, so
  // the parent sees the true cause and not a plain exit code.
  signal(sig, SIG_DFL);
  raise(sig);
}

void install(int sig, ov_sighandler_t h, const char *name) {
  if (_orvane_register_signal(sig, h) == SIG_ERR)
    ovlog(_orvane_my_logger, OVLOG_WARN, "[PYL-00002] Failed to register signal handler. %s pyl_main.cpp:%d", name,
          __LINE__);
}

void signal_control() {
  _ovset_coredumpdir();
  static const struct {
    int sig;
    const char *name;
  } ignored[] = {
      {SIGCHLD, "SIGCHLD"}, {SIGCONT, "SIGCONT"}, {SIGFPE, "SIGFPE"},   {SIGHUP, "SIGHUP"},     {SIGINT, "SIGINT"},
      {SIGIO, "SIGIO"},     {SIGPIPE, "SIGPIPE"}, {SIGPROF, "SIGPROF"}, {SIGPWR, "SIGPWR"},     {SIGQUIT, "SIGQUIT"},
      {SIGTRAP, "SIGTRAP"}, {SIGTSTP, "SIGTSTP"}, {SIGTTIN, "SIGTTIN"}, {SIGTTOU, "SIGTTOU"},   {SIGURG, "SIGURG"},
      {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGWINCH, "SIGWINCH"}, {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
  };
  // Catching SIGPIPE matters most here: a write to a peer that has gone then fails with EPIPE
  // instead of ending the listener.
  for (const auto &s : ignored) install(s.sig, sig_ign, s.name);
  install(SIGALRM, sig_alrm, "SIGALRM");
  install(SIGTERM, sig_term, "SIGTERM");
  install(SIGSEGV, sig_fatal, "SIGSEGV");
  install(SIGBUS, sig_fatal, "SIGBUS");
  install(SIGABRT, sig_fatal, "SIGABRT");
  install(SIGILL, sig_fatal, "SIGILL");
}

void signal_work() {
  if (ignored_signal != 0) {
    const int sig = ignored_signal;
    // Cleared before the log call, so that a signal caught while logging is kept for the next
    // round. There is room for one number: if SIGHUP and then SIGUSR1 arrive between two rounds,
    // only SIGUSR1 is logged.
    ignored_signal = 0;
    ovlog(_orvane_my_logger, OVLOG_WARN, "[PYL-00003] Caught signal %d. Ignored. ", sig);
  }
  if (term_flag) {
    _shms_debug = nullptr;
    _shms_inmemory_info = nullptr;
    ovlog(_orvane_my_logger, OVLOG_WARN, "[PYL-00005] Caught signal. SIGTERM ");
    pyl_shutdown();
    if (!_ovcoredump) std::exit(1);
  }
}

// --- Options ---

int parse_args(int argc, char **argv) {
  bool have_i = false;
  // Silences getopt's own message on stderr, because the default case below logs the bad option
  // itself.
  opterr = 0;
  int ch;
  while ((ch = getopt(argc, argv, "b:dDI:BVvl:")) != -1) {
    switch (ch) {
      case 'b': bootpid = (int)std::strtol(optarg, nullptr, 10); break;
      case 'd': debug = 1; break;
      case 'D': _Dflag = 1; break;
      case 'I':
        // An argument longer than 255 characters is cut to fit and still NUL-ended.
        std::snprintf(server_id, sizeof server_id, "%s", optarg);
        have_i = true;
        break;
      case 'B': _Bflag = 1; break;
      case 'V':
      case 'v':
        std::printf("%s (descriptor set size 16384, event mechanism poll)\n", ov_version_text());
        std::exit(0);
      // Base 0 lets the prefix choose the number system: "16", "0x10" and "020" all give 16. The
      // -b option above reads decimal only.
      case 'l': ovlog_set_boot_loglevel((int)std::strtol(optarg, nullptr, 0)); break;
      default:
        // An unknown option, or one whose argument is absent, is logged and skipped; it does not
        // stop the start. getopt returns '?' in both cases, so the real letter comes from optopt.
        ovlog(_orvane_my_logger, OVLOG_WARN, "[PYL-00030] Unknown option -%c ", optopt != 0 ? optopt : ch);
        break;
    }
  }
  if (!have_i) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[PYL-00031] Standalone PYL is not allowed (-I option). ");
    return -1;
  }
  return 1;
}

// --- Start-up ---

[[noreturn]] void abend() {
  _orvane_abend_control();
  // Backs the [[noreturn]] promise should the call above come back.
  std::exit(1);
}

// Runs after the shared memory is attached. The debug record is wiped before _shms_debug points at
// it, so a signal number written from then on is not erased. The in-memory log is switched on only
// if this logger has ring lines configured and the log area exists.
void claim_process_row() {
  tproc_stat_t &row = _shms.tproc[OVSHM_ROW_PYL];
  row.pstime = _current_time;
  row.status = 1;
  row.pid = (int)getpid();
  std::memset(&row.debug, 0, sizeof row.debug);
  _shms_debug = &row.debug;
  const loglevel_info *lg = _shmc.loglevel != nullptr ? &_shmc.loglevel[OVLOGGER_PYL] : nullptr;
  if (lg != nullptr && ovshm_ring_lines(lg) > 0 && _shmt.tproc_log != nullptr) {
    row.inmemory_log = {0, 0, OVLOGGER_PYL, 0};
    _shms_inmemory_info = &row.inmemory_log;
    _shmt_inmemory_data = _shmt.tproc_log + lg->inmemory_index;
  }
}

void init() {
  boot_report_fd = ovboot_report_take_fd();
  if (boot_report_fd >= 0) _ovset_fd(boot_report_fd, 1);
  _orvane_prefer_ipv6_init();
  signal_control();

  mox_reg_t reg{};
  reg.procname = "PYL";
  // Registration has to precede the attach, because the shared memory keys and size arrive in reg.
  if (_register_to_mox(&reg) < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[PYL-00009] Failed to register with MOX. ");
    abend();
  }
  _mox_fd = reg.moxfd;
  ovlog_mox_fd = _mox_fd;
  mox_link.fd = _mox_fd;
  mox_link.type = TPROC_MOX;
  _ovset_fd(_mox_fd, 1);
  restarted = reg.flags != 0;
  // Phase numbers are labels, not a scale: start-up goes 0, 3, 2, 4, 6. Phase 3 means the manager
  // link is up but the shared memory is not yet attached, so compare phases for equality, not by
  // size.
  _orvane_init_phase = 3;

  if (_init_shm_sub(reg.shmkey, reg.shmkey2, reg.shmsize) < 0 || node() == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[PYL-00010] Failed to attach to the shared memory. ");
    abend();
  }
  _orvane_init_phase = 2;
  node_info_t *n = _shmc.node;
  my_nodeno = n->no;
  const domain_info_t *d = _shmc.domain;
  cloud_das = d != nullptr && (d->cloud_das_sa.port > 0 || d->cloud_master_sa.port > 0) ? 1 : 0;

  if (init_kiv(n->kiv + 1) < 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[PYL-00011] Internal error while initializing KIV data. ");
    abend();
  }
  _orvane_init_phase = 4;
  // An even share per handler, rounded down: 1000 users over 3 handlers gives 333. With no
  // handlers it is 0, which also avoids a division by zero.
  kiv_maxuser = n->kiv > 0 ? n->maxuser / n->kiv : 0;
  const system_info_t *sys = _shmc.sysinfo;
  if (_shmc.kiv_thread != nullptr && sys != nullptr && sys->kiv_thread_count > 0 &&
      _shmc.kiv_thread[0].accesslog_thread != 0)
    init_accesslog();

  _listen_kiv = {0, LSTAT_FREE, -1, {}, 0, -1, 0, 0, false};
  if (_pyl_listen_for_kiv() < 0) abend();

  ovlog(_orvane_my_logger, OVLOG_INFO, "[PYL-00012] Preparing the listening points during the initialization. ");
  kiv_open_port_flag = n->reuseportflag;
  if (prepare_listen_set(LISTEN_MASK_NONE, -1, -1) < 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[PYL-00013] Error while preparing the listening points. ");
    abend();
  }
  _clear_inet_flag = 0;

  claim_process_row();
  srandom((unsigned)getpid());
  // Sent only after the listening points are prepared and the process row is filled; bootpid stays
  // -1 without -b, and then no one is signalled.
  if (bootpid > 0) _orvane_signal_boot(bootpid);

  // After a restart the handlers' counters in shared memory are left as they stand and a notice
  // goes to the manager. A first start zeroes them instead, for at most 100 handlers.
  if (restarted) {
    pyl_send_to_mox(PYL_REGISTER_NOTIFY, 0, -1, 0, 0);
  } else {
    for (int h = 0; h < n->kiv && h < 100; ++h) n->clicount[h] = n->recv_clifd[h] = n->send_clifd[h] = 0;
  }
  if (blocklisten_init() < 0) abend();
  // From here on pyl_shutdown() also closes the listening points and frees the block-listen table.
  _orvane_init_phase = 6;
}

// --- Manager link ---

void mox_close() {
  ovlog(_orvane_my_logger, OVLOG_INFO, "[PYL-00046] MOX has closed connection. fd=%d ", _mox_fd);
  if (mox_link.rhp != nullptr) OVMEM_FREE(mox_link.rhp);
  mox_link.rhp = nullptr;
  mox_link.rlength = 0;
  if (_mox_fd >= 0) close(_mox_fd);
  _mox_fd = -1;
  // The logger keeps its own copy of the descriptor. Left set, later log frames could go into
  // whatever connection next receives the same number.
  ovlog_mox_fd = -1;
  mox_link.fd = -1;
}

[[noreturn]] void down_request() {
  if (pyl_send_to_mox(UNREGISTER, 0, -1, 0, 0) >= 0) {
    // The answer's content does not matter; waiting for it, with a limit, lets the manager handle
    // the unregistration before the link closes.
    header_t *answer = _ovread_procmsg_sync_timeout(_mox_fd, 5);
    if (answer != nullptr) OVMEM_FREE(answer);
  }
  // Must precede pyl_shutdown(), which detaches the shared memory holding this row.
  if (_shms.tproc != nullptr) _shms.tproc[OVSHM_ROW_PYL].status = 0;
  down_in_progress = 1;
  pyl_shutdown();
  std::exit(0);
}

void dispatch_mox(header_t *hp) {
  switch (hp->msgtype) {
    // Frees the message here because down_request() does not return to the common free at the end.
    // The other requests must leave hp alone, as it is freed after the switch.
    case DOWN: OVMEM_FREE(hp); down_request();
    case CLILISTEN: clilisten_request(_mox_fd, hp); break;
    case BLOCKLISTEN: blocklisten_request(hp); break;
    case ACCESSLOG_OPEN: accesslog_open_request(hp); break;
    default:
      ovlog(_orvane_my_logger, OVLOG_WARN, "[PYL-00023] Internal error. Unexpected message type from MOX. msgtype=%d ",
            hp->msgtype);
      break;
  }
  OVMEM_FREE(hp);
}

void read_mox() {
  const int r = read_tprocmsg_async(&mox_link);
  // The message is still incomplete; what has been read stays in mox_link for the next round.
  if (r == 1) return;
  if (r <= 0) {
    mox_close();
    return;
  }
  header_t *hp = mox_link.rhp;
  // Ownership passes to dispatch_mox(). Were the link still holding the pointer, an unwind started
  // by a DOWN message would free it a second time.
  mox_link.rhp = nullptr;
  mox_link.rlength = 0;
  dispatch_mox(hp);
}

// --- Loop ---

enum class Src { point, pyld, kiv, mox };
// Runs parallel to the poll array: entry p here describes entry p there, so both must be filled
// together.
struct watched {
  Src src;
  int ref;          // point index or handler entry
  unsigned serial;  // handler connection the descriptor belonged to when the wait began
};

void accept_kiv() {
  const int fd = _tproc_accept(_listen_kiv.fd);
  if (fd < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[PYL-00006] Socket accept failed (KIV listen socket). listen fd=%d ",
                _listen_kiv.fd);
    // The listening socket stays open and watched, so the next round tries again.
    return;
  }
  ovlog(_orvane_my_logger, OVLOG_INFO, "[PYL-00007] Accepted a connection from KIV. new fd=%d ", fd);
  kiv_add(fd, -1);
}

[[noreturn]] void loop() {
  std::vector<pollfd> fds;
  std::vector<watched> what;
  std::vector<int> point_slot;  // poll entry of each listening point, -1 none
  for (;;) {
    fds.clear();
    what.clear();
    point_slot.assign((size_t)max_pyl_listen, -1);
    auto watch = [&](int fd, Src src, int ref, unsigned serial) {
      fds.push_back({fd, POLLIN, 0});
      what.push_back({src, ref, serial});
    };
    for (int i = 0; i < max_pyl_listen; ++i) {
      if (_listen_set[i].fd < 0) continue;
      point_slot[(size_t)i] = (int)fds.size();
      watch(_listen_set[i].fd, Src::point, i, 0);
    }
    if (_listen_kiv.fd >= 0 && _listen_kiv.status == LSTAT_LISTEN) watch(_listen_kiv.fd, Src::pyld, 0, 0);
    for (int i = 0; i < kiv_size; ++i)
      if (kiv_set[i].fd >= 0) watch(kiv_set[i].fd, Src::kiv, i, kiv_set[i].serial);
    if (_mox_fd >= 0) watch(_mox_fd, Src::mox, 0, 0);

    // The one-second limit keeps the clock, pending binds and the block-listen check moving when
    // no traffic arrives.
    const int ready = poll(fds.data(), fds.size(), 1000);
    _current_time = time(nullptr);
    signal_work();
    if (ready < 0) {
      if (errno == EINTR) continue;
      ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[PYL-00001] Internal error. select failed. ");
      // One failed wait is only logged. A second one, with no ready descriptor in between, closes
      // the listening sockets, as one of them may be the cause; a mere timeout does not reset the
      // flag.
      if (wait_failed) {
        clear_inet_socks();
        wait_failed = false;
      } else {
        wait_failed = true;
      }
      continue;
    }
    if (ready > 0) wait_failed = false;
    if (_clear_inet_flag) clear_inet_socks();

    // Listening points, in table order.
    bool skip_points = false;
    for (int i = 0; i < max_pyl_listen; ++i) {
      listen_t &l = _listen_set[i];
      if (l.status == LSTAT_FREE) continue;
      if (l.status == LSTAT_BINDING) {
        // A point still binding is tried again each round, even after skip_points has stopped
        // further accepts.
        _check_listen(&l);
        continue;
      }
      // The size test covers a table that has grown since the wait began; such points have no poll
      // entry yet.
      if (skip_points || i >= (int)point_slot.size() || point_slot[(size_t)i] < 0) continue;
      const pollfd &pf = fds[(size_t)point_slot[(size_t)i]];
      // A point closed and opened again during this pass has a new descriptor the wait never saw.
      if (pf.fd == l.fd && (pf.revents & (POLLIN | POLLERR | POLLHUP))) skip_points = !accept_batch(l);
    }

    for (size_t p = 0; p < fds.size(); ++p) {
      if (fds[p].revents == 0) continue;
      const watched &w = what[p];
      if (w.src == Src::pyld && _listen_kiv.fd == fds[p].fd) {
        accept_kiv();
      } else if (w.src == Src::kiv) {
        // The entry that holds this connection now (a registration may have moved it).
        for (int i = 0; i < kiv_size; ++i) {
          // The descriptor number alone is not enough, since a closed one may be reused by a new
          // connection within this pass; the serial tells them apart.
          if (kiv_set[i].fd != fds[p].fd || kiv_set[i].serial != w.serial) continue;
          kiv_read(&kiv_set[i]);
          break;
        }
      } else if (w.src == Src::mox && _mox_fd == fds[p].fd) {
        read_mox();
      }
    }
    if (_listen_kiv.status == LSTAT_BINDING && !_clear_inet_flag) _pyl_listen_for_kiv();
    blocklisten_check();
    const loglevel_info *lg = _shmc.loglevel != nullptr ? &_shmc.loglevel[OVLOGGER_PYL] : nullptr;
    if (lg != nullptr && lg->level != OVLOG_TRACE && _current_time != last_trace_check) {
      ovlog_trace_close_check();
      last_trace_check = _current_time;
    }
  }
}

}  // namespace

// Returns -1 without a link or without memory, otherwise the result of the write. The message is
// freed here whether or not the write worked.
int pyl_send_to_mox(int msgtype, int rcode, int clid, int cd, int flags) {
  if (_mox_fd < 0) return -1;
  header_t *hp = _ovheader_msg_make(msgtype, rcode);
  if (hp == nullptr) return -1;
  hp->type = TPROC_PYL;
  hp->clid = clid;
  hp->svci.cd = cd;
  hp->svci.flags = flags;
  const int w = _ovwrite_procmsg_sync(_mox_fd, hp);
  OVMEM_FREE(hp);
  return w;
}

void pyl_shutdown() {
  // Cleared before the detach below, or a later signal would write its breadcrumb into unmapped
  // memory.
  _shms_debug = nullptr;
  _shms_inmemory_info = nullptr;
  const int phase = _orvane_init_phase;
  // Phase 0 returns here, and the function ends by setting phase 0, so a second call does nothing.
  if (phase != 6 && phase != 4 && phase != 2 && phase != 3) return;
  if (phase == 6) {
    const int was = down_in_progress;
    down_in_progress = 1;  // nothing to tell anyone while going
    if (_listen_set != nullptr) block_listen_set(LISTEN_MASK_ALL, -1, -1, 0);
    down_in_progress = was;
    free_listen_set();
    if (blocklisten_vhost_status != nullptr) OVMEM_FREE(blocklisten_vhost_status);
    blocklisten_vhost_status = nullptr;
  }
  if (phase == 6 || phase == 4) {
    pyl_close_listen_for_kiv();
    pyl_free_kiv();
  }
  _shm_detach_sub();
  if (mox_link.rhp != nullptr) OVMEM_FREE(mox_link.rhp);
  mox_link.rhp = nullptr;
  // The manager link goes last, so log lines from the earlier steps can still use it.
  if (_mox_fd >= 0) close(_mox_fd);
  _mox_fd = -1;
  ovlog_mox_fd = -1;
  _orvane_init_phase = 0;
}

int pyl_abend_control() {
  pyl_shutdown();
  std::exit(1);
}

void pyl_install_hooks() { ovhooks_install({.abend_control = pyl_abend_control}); }

int main_pyl(int argc, char **argv) {
  // Comes first so that the hook is in place before any later step can fail.
  pyl_install_hooks();
  _orvane_my_tproc = TPROC_PYL;
  ovlog_set_profile(OVLOG_PROFILE_LISTENER, OVLOGGER_PYL);
  ovlog_init("PYL", (int)getpid());
  // Set before the options are parsed, so that -l can override it.
  ovlog_set_boot_loglevel(OVLOG_INFO);
  // The logger reads the time through this pointer, so its stamps are only as fresh as the last
  // update, which the loop makes after each wait.
  ovlog_set_time_ptr(&_current_time);
  _orvane_init_phase = 0;
  _current_time = time(nullptr);
  if (parse_args(argc, argv) < 0) return 1;
  init();
  loop();
}
