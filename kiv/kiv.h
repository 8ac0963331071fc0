#pragma once
// The handler's process-wide state and the declarations its areas share. Everything here is
// owned by the event-loop thread.

#include <sys/types.h>

#include <ctime>

#include "core/kiv_core_conn.h"
#include "core/kiv_core_loop.h"
#include "core/kiv_core_tables.h"
#include "core/kiv_core_transport.h"
#include "ovipc.h"
#include "ovshm_attach.h"
#include "ovsockaddr.h"

// This program's file numbers in the breadcrumb ring.
enum : uint32_t {
  KIV_BC_MAIN = 1,
  KIV_BC_SIGNAL = 2,
  KIV_BC_HOOKS = 3,
};

// Start-up phases: what the unwind has to undo. The values are not in build order: 5 (tables
// built) comes before 4 (the kivd socket open and the other handlers linked).
enum {
  KIV_PHASE_NONE = 0,
  KIV_PHASE_REGISTERED = 1,
  KIV_PHASE_SHM = 2,
  KIV_PHASE_TPROC = 3,
  KIV_PHASE_LINKED = 4,
  KIV_PHASE_TABLES = 5,
  KIV_PHASE_RUNNING = 6,
};
extern int _orvane_init_phase;

extern pid_t _mypid;
extern int bootpid;
extern int _mox_fd;
extern int my_kivi;
extern int kiv_restart;
extern int _my_domain_id;
extern int my_nkivno;
extern int start_svci;  // this handler's first service statistics row (the rows are handler-major)
// This handler's statistics row of service svci, null when there is none.
struct svc_stat_t;
svc_stat_t *kiv_svc_row(int svci);
extern int req_seqno;
extern int dflt_html_svci;
extern int dflt_flt_svci;
extern int kiv_open_port_flag;
extern volatile int sig_flag;

// Time-out marks the one-second sweeps compare against; callers only ever bring them forward.
extern int _timeout;
extern time_t _cli_expire_time;
extern time_t _spr_expire_time;

// A coded line whose cause can come in bursts (a full table, a descriptor limit): logged at most
// once per `interval` seconds of the loop clock, with the number of events it stands for.
struct kiv_log_limit {
  int interval;
  time_t logged_at;
  int repeat;  // events since the last line, this one included
  // Counts one event; true when its line is due now. A clock set back since the last line
  // (the time is the wall clock's) makes it due too: waiting for the clock to catch up would
  // keep the line away for as long as the step.
  bool count() {
    repeat++;
    return logged_at == 0 || _current_time - logged_at >= interval || _current_time < logged_at;
  }
  void logged() {
    logged_at = _current_time;
    repeat = 0;
  }
};

// Handler system-wide number: domain x 4,194,304 + node x 256 + handler index.
constexpr int kiv_nkivno(int domain_id, int nodeno, int kivi) { return domain_id * 4194304 + nodeno * 256 + kivi; }

// --- Command line (kiv_core_args.cpp) ---
struct kiv_options {
  int bootpid = -1;
  char server_id[256] = "";
  char ofile[256] = "";
  char efile[256] = "";
  int boot_loglevel = -1;  // -1: not given
  int debug_memory = 0;
  int verbose = 0;
  int version = 0;         // -v or -V seen
  int debug = 0;
};
// Fills o from the command line; unknown options are logged and skipped. 0, or -1 when the
// process must end with status 1 (no -I). A -v/-V sets version and the caller prints and exits.
int parse_args(int argc, char **argv, kiv_options *o);
void kiv_print_version();
// Redirects standard output and error as -o and -e ask, naming the files for handler kivi.
void _flag_eo_control(const kiv_options *o, int kivi);
// The file name -o (suffix "_%03d") or -e (suffix "_%d") gives for handler kivi.
void kiv_eo_path(char *out, size_t room, const char *base, int kivi, bool zero_pad);

// --- Start-up and end (kiv_core_main.cpp, kiv_core_signal.cpp) ---
int main_kiv(int argc, char **argv);
int kiv_shutdown(bool keep_mox_link);
int kiv_normal_end();
int kiv_abend();
void signal_control();
// Runs on the loop after a signal handler asked for it: the deferred end of a SIGTERM.
void kiv_signal_pending_work();

// --- The kivd socket (kiv_core_kivd.cpp) ---
extern int kivd_listen_fd;
extern ov_sockaddr_t kivd_listen_sa;
int _kiv_listen_for_spr();
void kiv_kivd_path(char *out, size_t room, int kivi);
void kiv_kivd_close();

// --- Peer links (kiv_core_tproc.cpp) ---
// Starts writing what waits for peer link i: the write step the peer channels call.
int kiv_reply_to_tproc(int i);
