// The manager's entry, options, start-up phases and their unwinding, the single-threaded loop
// with its one-second tick and dispatch table, the writers to peers and the signals.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mox.h"
#include "mox_admin.h"
#include "mox_cloud.h"
#include "mox_link.h"
#include "mox_log.h"
#include "mox_node.h"
#include "mox_shm.h"
#include "mox_svc.h"
#include "ovconfig.h"
#include "ovhooks.h"
#include "ovlog.h"
#include "ovcfg_lookup.h"
#include "ovmem.h"
#include "ovnet.h"
#include "ovproc.h"
#include "ovshm.h"
#include "ovversion.h"

time_t mox_now = 0;
int _orvane_init_phase = 0;
int mox_bootpid = -1;
char mox_sysid[256] = "";
int mox_dflag = 0;
int mox_zflag = 0;
int mox_verbose = 0;
char mox_requester[256] = "";
pid_t mox_pid = 0;

namespace {

// On-demand starts that no process follows are withdrawn after this many seconds.
constexpr int AUTO_START_TIMEOUT = 10;

volatile sig_atomic_t term_signal = 0;     // SIGTERM seen; the loop ends the manager
volatile sig_atomic_t in_fatal = 0;        // a terminating signal is being handled
volatile sig_atomic_t ignored_signal = 0;  // last ignored signal, logged by the loop
volatile sig_atomic_t alarm_seen = 0;

bool have_b = false;
bool have_i = false;

int64_t last_flush_ms = 0;
time_t last_second = 0;

void set_now() { mox_now = time(nullptr); }

// A clock for the log flushes: their interval is in milliseconds, and a wall-clock step must
// neither hold the buffered lines back nor flush them in a burst.
int64_t monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int flush_interval_ms() { return node() != nullptr ? node()->mox_flush_log_interval : 0; }

// The poll's wait: a second, or less when buffered log lines fall due for their flush sooner.
int poll_wait_ms() {
  const int every = flush_interval_ms();
  if (every <= 0 || !log_bytes_waiting()) return 1000;
  const int64_t left = last_flush_ms + every - monotonic_ms();
  return left <= 0 ? 0 : (left < 1000 ? (int)left : 1000);
}

// --- Signals ---

void sig_term(int) {
  if (in_fatal) _exit(1);
  in_fatal = 1;
  term_signal = 1;
}

void sig_fatal(int sig) {
  if (in_fatal) _exit(1);
  in_fatal = 1;
  ovlog_rows = nullptr;  // stop the in-memory logging
  _shms_inmemory_info = nullptr;
  _ovsig_coredump(sig);
  // Without a core directory the default action still ends the process without unwinding.
  signal(sig, SIG_DFL);
  raise(sig);
}

void sig_ign(int sig) { ignored_signal = sig; }
void sig_alrm(int) { alarm_seen = 1; }
void sig_chld(int) {}

void install(int sig, ov_sighandler_t h, const char *name) {
  if (_orvane_register_signal(sig, h) == SIG_ERR)
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00001] Failed to register signal handler. %s", name);
}

void signal_control() {
  _ovset_coredumpdir();
  install(SIGTERM, sig_term, "SIGTERM");
  install(SIGCHLD, sig_chld, "SIGCHLD");
  install(SIGALRM, sig_alrm, "SIGALRM");
  install(SIGSEGV, sig_fatal, "SIGSEGV");
  install(SIGBUS, sig_fatal, "SIGBUS");
  install(SIGILL, sig_fatal, "SIGILL");
  install(SIGABRT, sig_fatal, "SIGABRT");
  static const struct {
    int sig;
    const char *name;
  } ignored[] = {
      {SIGCONT, "SIGCONT"}, {SIGFPE, "SIGFPE"},   {SIGHUP, "SIGHUP"},     {SIGINT, "SIGINT"},
      {SIGIO, "SIGIO"},     {SIGPIPE, "SIGPIPE"}, {SIGPROF, "SIGPROF"},   {SIGPWR, "SIGPWR"},
      {SIGQUIT, "SIGQUIT"}, {SIGTRAP, "SIGTRAP"}, {SIGTSTP, "SIGTSTP"},   {SIGTTIN, "SIGTTIN"},
      {SIGTTOU, "SIGTTOU"}, {SIGURG, "SIGURG"},   {SIGUSR1, "SIGUSR1"},   {SIGUSR2, "SIGUSR2"},
      {SIGWINCH, "SIGWINCH"}, {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
  };
  for (const auto &s : ignored) install(s.sig, sig_ign, s.name);
}

// Signals are only noted by their handlers; what they ask for happens here, outside them.
void signal_work() {
  if (ignored_signal != 0) {
    const int sig = ignored_signal;
    ignored_signal = 0;
    ovlog(_orvane_my_logger, OVLOG_INFO, "[MOX-00002] Caught signal %d. Ignored. ", sig);
  }
  if (alarm_seen) {
    alarm_seen = 0;
    ovlog(_orvane_my_logger, OVLOG_INFO, "[MOX-00004] Caught signal. SIGALRM");
  }
  if (term_signal) {
    _shms_inmemory_info = nullptr;
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00004] Caught signal. SIGTERM");
    mox_normal_end(1);
  }
}

// Reaped only after the pass has closed the connections of processes that died: until then the
// ended child keeps its pid, so the kill that closing sends cannot reach a process that took
// the pid over.
void reap_children() {
  int st = 0;
  pid_t pid;
  while ((pid = waitpid(-1, &st, WNOHANG)) > 0) mox_child_ended(pid, st);
}

// --- Options ---

void redirect(const char *file, int target) {
  std::string dir = file;
  const size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) _orvane_create_dir(dir.substr(0, slash).c_str(), 0777);
  int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00103] Cannot open file %s. ", file);
    return;
  }
  if (dup2(fd, target) < 0) ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00104] dup2 failed. fd1=%d, fd2=%d ", fd, target);
  close(fd);
  setvbuf(target == 1 ? stdout : stderr, nullptr, _IOLBF, 0);
}

int parse_args(int argc, char **argv) {
  const char *out = nullptr;
  const char *err = nullptr;
  opterr = 0;
  int ch;
  while ((ch = getopt(argc, argv, "b:de:o:zDI:LVvl:N:")) != -1) {
    switch (ch) {
      case 'b': {
        char *end = nullptr;
        long v = std::strtol(optarg, &end, 10);
        if (end != optarg && *end == '\0' && v >= 0 && v <= INT_MAX) {
          mox_bootpid = (int)v;
          have_b = true;
        }
        break;
      }
      case 'd': break;
      case 'e': err = optarg; break;
      case 'o': out = optarg; break;
      case 'z': mox_zflag = 1; break;
      case 'D': mox_dflag = 1; break;
      case 'I':
        std::strncpy(mox_sysid, optarg, sizeof mox_sysid - 1);
        have_i = true;
        break;
      case 'L':
        mox_verbose = 1;
        std::printf("mox boot verbose logMode (only DebugDump )\n");
        break;
      case 'V':
      case 'v':
        std::printf("%s\n", ov_version_text());
        std::exit(0);
      case 'l': ovlog_set_boot_loglevel((int)std::strtol(optarg, nullptr, 0)); break;
      case 'N':
        std::strncpy(mox_requester, optarg, sizeof mox_requester - 1);
        break;
      default:
        ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00101] Unknown option -%c ", optopt != 0 ? optopt : ch);
        break;
    }
  }
  if (!have_i || !have_b) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00102] Standalone MOX is not allowed. ");
    return -1;
  }
  if (out != nullptr) redirect(out, 1);
  if (err != nullptr) redirect(err, 2);
  return 1;
}

// --- Start-up ---

int init() {
  set_now();
  _orvane_prefer_ipv6_init();
  signal_control();

  if (init_shm_main() < 0) return -1;
  init_svc_runtime();
  node_info_t *n = _shmc.node;
  if (n == nullptr) return -1;
  if (ovlog_rows == nullptr) ovlog_rows = _shmc.loglevel;
  n->shmkey2 = (int32_t)mox_now;
  _orvane_init_phase = 2;

  if (cloud_das_init() < 0) return -1;

  if (init_usrlog_syslog() < 0) return -1;
  init_htlog();

  if (init_tproc() < 0 || init_pyl() < 0 || init_kiv() < 0 || init_spr() < 0) return -1;
  if (init_accum_reqs() < 0) return -1;
  if (init_node() < 0) return -1;

  mox_pid = getpid();
  if (mox_listen_for_proc() < 0) return -1;
  _orvane_init_phase = 3;
  if (_shms.node != nullptr && mox_node_index >= 0) {
    _shms.node[mox_node_index].status = 1;
    _shms.node[mox_node_index].nstime = mox_now;
  }
  if (mox_node_count > 1) {
    mox_listen_for_node();
    connect_to_allnode();
  }

  _orvane_init_phase = 5;
  ready_zsvport = 0;
  ready_sprs = 0;
  ready_kivs = 0;
  if (_shms.tproc != nullptr) {
    tproc_stat_t &row = _shms.tproc[0];
    row.pstime = mox_now;
    row.status = 1;
    row.pid = mox_pid;
    const loglevel_info *mox_row = _shmc.loglevel != nullptr ? &_shmc.loglevel[OVLOGGER_MOX] : nullptr;
    if (mox_row != nullptr && mox_row->inmemory != 0 && _shmt.tproc_log != nullptr) {
      row.inmemory_log = {0, 0, 10, 0};
      _shms_inmemory_info = &row.inmemory_log;
      _shmt_inmemory_data = _shmt.tproc_log + mox_row->inmemory_index + 1;
    }
  }

  if (init_adm(MOX_ADM_SLOTS) < 0 || init_svr() < 0) return -1;
  init_down_state();
  srandom((unsigned)(mox_now + mox_pid));

  if (_init_orvane_lock() < 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00086] Failed to initialize locks. ");
    return -1;
  }
  if (mox_bootpid > 0) _orvane_signal_boot(mox_bootpid);
  if (mox_requester[0] != '\0') ovlog(_orvane_my_logger, OVLOG_INFO, "[MOX-00150] BOOT request from %s.", mox_requester);
  ovlog(_orvane_my_logger, OVLOG_INFO, "[MOX-00087] Orvane on node (%s) started. %s ", n->name, ov_version_text());
  if (cloud_das) connect_to_cloud_das();
  return 1;
}

// --- Dispatch ---

void dispatch(int i, header_t *hp) {
  const int msgtype = hp->msgtype;
  switch (msgtype) {
    case REGISTER: register_msg(i, hp); return;
    case UNREGISTER: unregister_msg(i, hp); return;
    case AUTO_SPRBOOT: auto_sprboot_request_msg(hp); return;
    case AUTO_SPRDOWN: auto_sprdown_request_msg(hp); return;
    case DOWN: down_request_msg(i, hp); return;
    case KIV_REGISTER_NOTIFY: kiv_register_notify_msg(hp); return;
    case USERLOG: userlog_msg(i, hp); return;
    case SYSLOG_LINE: syslog_msg(i, hp); return;
    case USRLOG_SYNC: usrlog_sync_msg(i); return;
    case HTTPLOG:
    case HTTPLOG_ISO: httplog_msg(hp, msgtype); return;
    case KIV_READY: kiv_ready_msg(i, hp); return;
    case PYL_REGISTER_NOTIFY: pyl_register_notify_msg(i, hp); return;
    case SPRREBOOT: sprreboot_request_msg(i, hp); return;
    case ZSV_PORT_READY: ready_zsvport++; return;
    case SYSLOG_TEXT: syslog2_msg(hp); return;
    case DUMP_LOG: dump_log_request(i, hp); return;
    case ovmsg_reply_ok(SVRDOWN_PREPARE):
    case ovmsg_reply_err(SVRDOWN_PREPARE): svrdown_prepare_reply(hp); return;
    case ovmsg_reply_ok(NPING): tpx[i].nping_cnt = 0; return;
    case ovmsg_reply_ok(ACCESSLOG_OPEN):
    case ovmsg_reply_err(ACCESSLOG_OPEN): accesslogfile_open_reply_msg(i, hp); return;
    default: break;
  }
  if (admin_dispatch(i, hp)) return;
  ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00089] Unexpected message from tproc. msgtype=%d ", msgtype);
}

// Closes a peer after a failed read; a peer that said goodbye is not reported.
void drop_peer(int i) {
  if (tproc[i].status != MOX_TPROC_UNREGISTERED)
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[MOX-00088] Error while reading from tproc. Closing tproc connection. tproc=%s ", mox_tproc_name(i));
  tproc_close(i);
}

void read_peer(int i) {
  tproc_t &c = tproc[i];
  tpx[i].ltime = mox_now;
  for (int n = 0; n < MOX_READS_PER_PASS && c.fd >= 0; ++n) {
    const int r = read_tprocmsg_async(&c);
    if (r == 1) return;
    if (r < 0) {
      if (c.rhp != nullptr) OVMEM_FREE(c.rhp);
      c.rhp = nullptr;
      c.rlength = 0;
      drop_peer(i);
      return;
    }
    if (r == 0) {
      if (c.rhp != nullptr) OVMEM_FREE(c.rhp);
      c.rhp = nullptr;
      c.rlength = 0;
      tproc_close(i);
      return;
    }
    header_t *hp = c.rhp;
    c.rhp = nullptr;
    c.rlength = 0;
    dispatch(i, hp);
    OVMEM_FREE(hp);
  }
}

void accept_peers() {
  for (int n = 0; n < 64; ++n) {
    if (!tproc_accept_ready()) return;
    int fd = _tproc_accept(mox_listen_fd);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[MOX-00081] Accept failed (_tproc_accept). fd=%d ", mox_listen_fd);
      return;
    }
    tproc_add(fd, -1, -1, -1, -1);
  }
}

void auto_start_timeout() {
  if (_shmc.svr == nullptr) return;
  for (int s = 0; s < mox_svr_count; ++s) {
    svr_t &r = mox_svr[s];
    svr_info_t &info = _shmc.svr[s];
    if (info.minproc != 0 || r.ascount <= 0 || mox_now - r.astime <= AUTO_START_TIMEOUT) continue;
    r.ascount--;
    r.akivcnt = 0;
    if (info.curproc > 0) info.curproc--;
    for (int k = 0; k < mox_kiv_count; ++k) {
      const int i = mox_kiv[k].tproci;
      if (i >= 0 && tproc[i].fd >= 0) send_to_tproc_nodata(&tproc[i], AUTO_SPRBOOT_CANCEL, s, 0, 0);
    }
  }
}

[[noreturn]] void loop() {
  set_now();
  last_flush_ms = monotonic_ms();
  last_second = mox_now;
  const int chk_interval = _shmc.domain != nullptr ? _shmc.domain->nkivchkint : 0;
  if (mox_exit_sw) mox_exit_check();

  std::vector<pollfd> fds;
  std::vector<int> slot_of;
  for (;;) {
    fds.clear();
    slot_of.clear();
    // A full table leaves new connections in the backlog until a slot is freed.
    fds.push_back({mox_listen_fd, (short)(tproc_accept_ready() ? POLLIN : 0), 0});
    slot_of.push_back(-1);
    for (int i = 0; i <= mox_tproc_maxi; ++i) {
      if (tproc[i].fd < 0) continue;
      short ev = POLLIN;
      if (tproc[i].whp != nullptr) ev |= POLLOUT;
      fds.push_back({tproc[i].fd, ev, 0});
      slot_of.push_back(i);
    }
    const size_t node_first = fds.size();
    node_poll_add(fds);
    const size_t cloud_first = fds.size();
    cloud_poll_add(fds);
    const time_t before = mox_now;
    int ready = poll(fds.data(), fds.size(), poll_wait_ms());
    set_now();
    const bool new_second = mox_now != before;
    if (ready < 0 && errno != EINTR) ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[MOX-00080] select failed. ");
    signal_work();

    if (ready > 0) {
      if (fds[0].revents & POLLIN) accept_peers();
      for (size_t p = 1; p < node_first; ++p) {
        const int i = slot_of[p];
        // The slot may have been closed (or taken by a new connection) while earlier peers were
        // handled; events of its old descriptor are not its own.
        if (tproc[i].fd != fds[p].fd) continue;
        if (fds[p].revents & (POLLIN | POLLHUP | POLLERR)) read_peer(i);
        if (tproc[i].fd != fds[p].fd || tproc[i].whp == nullptr) continue;
        if (fds[p].revents & POLLOUT)
          reply_to_tproc(i);
        else
          not_tproc_ready(i, new_second ? 1 : 0);
      }
    } else if (new_second) {
      for (int i = 0; i <= mox_tproc_maxi; ++i)
        if (tproc[i].fd >= 0 && tproc[i].whp != nullptr) not_tproc_ready(i, 1);
    }
    for (int i = 0; i <= mox_tproc_maxi; ++i)
      if (tproc[i].fd >= 0 && tpx[i].close_pending) {
        tpx[i].close_pending = 0;
        tproc_close(i);
      }
    node_poll_handle(fds.data() + node_first, cloud_first - node_first, new_second);
    cloud_poll_handle(fds.data() + cloud_first, fds.size() - cloud_first);

    reap_children();
    _gcore_check();
    if (chk_interval >= 1) _chk_kiv(mox_now, chk_interval);
    auto_start_timeout();
    const int flush_every = flush_interval_ms();
    const int64_t now_ms = monotonic_ms();
    if (flush_every > 0 && now_ms - last_flush_ms >= flush_every) {
      flush_log(0);
      last_flush_ms = now_ms;
    }
    if (down_wait_count > 0) _down_wait_check(mox_now);
    if (mox_now != last_second) rotate_htlog();
    const loglevel_info *row = _shmc.loglevel != nullptr ? &_shmc.loglevel[OVLOGGER_MOX] : nullptr;
    if (row != nullptr && row->level != OVLOG_TRACE && row->inmemory == 0) ovlog_trace_close_check();
    last_second = mox_now;
    if (mox_exit_sw) mox_exit_check();
  }
}

}  // namespace

// --- Writers ---

namespace {

const mox_link_kind PEER_LINK = {
    [](int i) { return write_to_tproc_async(&tproc[i]); },
    free_cache_hp,
    [](int i) {
      tproc_t &c = tproc[i];
      if (c.status != MOX_TPROC_UNREGISTERED)
        ovlog_errno(_orvane_my_logger, OVLOG_WARN,
                    "[MOX-00090] Error while writing to tproc. Closing tproc connection. tproc=%s ", mox_tproc_name(i));
      free_cache_hp(c.whp);
      c.whp = nullptr;
      c.wlength = 0;
      dequeue_all_tproc_q(&c);
      // Closed by the loop, not here: the writer runs inside other handlers that still use the slot.
      tpx[i].close_pending = 1;
    },
    [](int) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00097] Trying to send message to a tproc, but connection is already closed.");
    },
    [](int i, int count) {
      ovlog(_orvane_my_logger, OVLOG_WARN,
            "[MOX-00098] Too many blocked writes to tproc. Discard message and close connection. tproc=%s, count=%d, threshold=%d ",
            mox_tproc_name(i), count, MOX_BLOCKED_WRITE_LIMIT);
    },
    [](int i) { tproc_close(i); },
};

}  // namespace

int mox_reply_to_tproc(int i) {
  if (i < 0 || i >= tproc_size) return -1;
  tproc_t &c = tproc[i];
  if (c.whp == nullptr || c.fd < 0) return -1;
  tpx[i].ltime = mox_now;
  return mox_link_write_out(c, i, PEER_LINK);
}

int not_tproc_ready(int i, int count) {
  if (i < 0 || i >= tproc_size) return -1;
  return mox_link_blocked(tproc[i], i, count, PEER_LINK);
}

// --- End ---

void mox_normal_end(int type) {
  _shms_inmemory_info = nullptr;
  const node_info_t *n = node();
  if (type == 0) ovlog(_orvane_my_logger, OVLOG_INFO, "[MOX-00005] Orvane on node (%s) shut down. ", n != nullptr ? n->name : "");
  const int phase = _orvane_init_phase;
  if (phase >= 6) {
    _orvane_init_phase = 4;
    for (int i = 0; i <= mox_tproc_maxi; ++i)
      if (tproc[i].fd >= 0) {
        // Closing at the end restarts nothing and tells nobody.
        tproc[i].status = MOX_TPROC_UNREGISTERED;
        tpx[i].pid = -1;
        tproc_del(i);
      }
    mox_pidfile_close();
    _terminate_orvane_lock();
  }
  if (phase >= 3) {
    _orvane_init_phase = 2;
    mox_node_end();
    cloud_das_end();
    htlog_end_control();
    usrlog_syslog_end_control();
    mox_close_listen();
    // A listener or a handler killed on the node's way down (an immediate DOWN, a missed
    // deadline: a failed boot ends so, perhaps while a handler is being restarted) had no unwind
    // to remove its socket file; nothing binds them again.
    if (orvane_down_start != 0) remove_node_socket_files();
  }
  if (phase >= 2 || phase == 0) {
    _orvane_init_phase = 0;
    // A running node that ends abnormally keeps its segments for inspection and clean-up.
    shm_detach_main(!(type == 1 && phase >= 6));
  }
  std::fflush(stdout);
  std::exit(type);
}

int mox_abend_control() { mox_normal_end(1); }

void mox_install_hooks() {
  // The manager copies the words of peers' messages into its own (a setting's value, a
  // disconnection's flags, a resolved address's whole header): none may be taken for the holder
  // count of a shared message.
  ovhooks_install({.abend_control = mox_abend_control,
                   .free_cache_hp = ovhooks_free_unshared,
                   .reply_to_tproc = mox_reply_to_tproc});
}

int main_mox(int argc, char **argv) {
  mox_install_hooks();
  _orvane_my_tproc = TPROC_MOX;
  ovlog_set_profile(OVLOG_PROFILE_MANAGER, OVLOGGER_MOX);
  ovlog_init("MOX", (int)getpid());
  ovlog_set_boot_loglevel(OVLOG_INFO);
  ovlog_set_time_ptr(&mox_now);
  _orvane_init_phase = 0;
  set_now();
  if (parse_args(argc, argv) < 0) return 1;
  if (init() < 0) mox_normal_end(1);
  _orvane_init_phase = 6;
  loop();
}

