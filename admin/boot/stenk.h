#pragma once
// The boot tool's own declarations: its options, the argument texts of the programs it starts,
// the start procedure with its ready handshake, the server start and the node boot.

#include <csignal>
#include <string>
#include <vector>

#include "ovcfgrec.h"
#include "ovconfig_log.h"
#include "ovlog.h"

// Scope of a boot (opt_flag).
enum stenk_scope {
  STENK_NODE = 0,
  STENK_ONE_SERVER = 1,   // -s: kserver processes
  STENK_MIN_SERVER = 2,   // -S: MinProc processes
  STENK_GROUP = 3,        // -g
  STENK_ALL_SERVERS = 4,  // -A
  STENK_ENGINE = 6,       // -T: manager, listener and handlers only
};

constexpr int STENK_ARG_MAX = 255;  // longest CLOPT part

struct stenk_opts {
  int opt_flag = STENK_NODE;
  std::string opt_name;
  int opt_flag2 = 0;  // 3 when a group accompanies -s or -S
  std::string opt_name2;
  bool noflag = true;
  bool backup = false;       // -b
  bool block = false;        // -B
  bool dflag = false;        // -D
  bool verbose_log = false;  // -L
  bool verbose = false;      // -V, -a, -L
  bool wait = false;         // -w
  bool zflag = false;        // -z
  bool iflag = false;        // -i
  bool cflag = false;        // -c
  std::string source;        // -c file
  bool nflag = false;
  std::string node_name;     // -n
  bool kflag = false;
  int kserver = 1;           // -k
  bool oflag = false;
  std::string clopt;         // -o
  bool Nflag = false;
  std::string mox_name;      // -N
  bool fflag = false;
  std::string config_name;   // -f
};

// Outcome of the command line: go on, end with status 0 (help, version) or with status 1.
enum stenk_parse_result { STENK_PARSE_GO = 1, STENK_PARSE_DONE = 0, STENK_PARSE_FAIL = -1 };
int stenk_parse_options(int argc, char **argv, stenk_opts *o);
void stenk_usage();

// --- Argument texts (split at white space into the argument vector) ---

struct stenk_engine_args {
  const char *domain;  // DOMAIN name
  int pid;             // the boot tool's pid
  bool dflag, zflag_one_kiv, block, verbose_log, debug_kiv_memory;
  const char *moxopt, *kivopt;
  const char *mox_name;  // -N value, null when not given
};
std::string stenk_mox_text(const stenk_engine_args &a, int level);
std::string stenk_pyl_text(const stenk_engine_args &a, int level);
std::string stenk_kiv_text(const stenk_engine_args &a, int level);
// The CLOPT part of a server command line: the server's Clopt and the -o text (oflag) behind a
// "--", at most STENK_ARG_MAX characters.
std::string stenk_clopt_text(const char *clopt, bool oflag, const std::string &otext);
// Server command-line text before the CLOPT part.
std::string stenk_svr_text(int level, const char *domain, int pid, bool dflag, const char *svrname, bool with_group,
                           int svgno);

// The program and argument vector of one start: without a preceding command the program is
// default_path and argument 0 the bare program name; with one (precmd not empty) the program is
// the command's first word, which is also argument 0, and the rest of the command and the bare
// program name come before the text.
struct stenk_cmd {
  std::string path;
  std::vector<std::string> argv;
};
stenk_cmd stenk_compose(const std::string &default_path, const char *progname, const char *precmd,
                        const std::string &text);

// --- Start procedure and its handshake ---

extern volatile sig_atomic_t pending;     // started processes whose ready signal is outstanding
extern volatile sig_atomic_t exitpid;     // last child reaped while a start was pending, -1 none
extern volatile sig_atomic_t exitstatus;  // its exit code, ending signal, or 1 when stopped

constexpr int STENK_WAIT_READY = -1;
void stenk_install_signals();
// Starts one process (kind: 0 manager, 1 listener, 2 handler, 4 server, 7 shutdown tool); wait
// STENK_WAIT_READY waits for its ready signal without limit, 0 not at all, n > 0 at most n
// one-second steps. envfile (may be null) is read into the child's environment. report_fd, when
// not -1, is left open in the child and named in its environment for its start report
// (ovboot_report.h). The pid, or -1.
int stenk_exec_tproc(const stenk_cmd &cmd, int kind, int wait, const char *envfile = nullptr, int report_fd = -1);

// --- The boot ---

struct stenk_run {
  stenk_opts opts;
  int argc = 0;
  char **argv = nullptr;
  std::string config_path;  // resolved compiled file
  std::string bindir;       // NODE OrvaneDir + "bin/"
  loglevel_info *loggers = nullptr;
  preceding_command_info_t precmd[4] = {};
  bool registered = false;
  int num_exec_cpc = 0;
  bool bind_failed = false;  // the listener or a handler reported an address it could not bind
};

// Exit status of a boot after which the node runs but its listener (with ReusePortFlag, its
// handlers) could not bind one of its addresses (it keeps trying every 10 seconds): not 0, so
// that `stenk && ...` and a service manager see it, and not 1, so that a script can tell it from
// a boot that failed.
constexpr int STENK_EXIT_BIND = 2;
// Prints the boot tool's line for each address in report (the start report of the listener and
// the handlers; an address that several handlers failed on is told once, with their number); the
// number of failures.
int stenk_print_bind_report(const std::string &report);
extern stenk_run stenk;

// Per-kind preceding commands and the logger table from the parsed configuration: 1 or -1.
int stenk_init_precmd(preceding_command_info_t precmd[4]);
int stenk_init_loggers(loglevel_info **rows);
// Command text m of kind (0 manager, 1 listener, 2 handler, 3 server) or null when it has none.
const char *stenk_precmd_text(int kind, int m);
// Starts the server processes of the scope on node nodei: 1, or -1.
int stenk_server_boot(int nodei);
// Boots node nodei here (local) or through its daemon (remote): 1 or -1.
int stenk_local_boot(int nodei);
int stenk_remote_boot(int nodei);
int stenk_main(int argc, char **argv);

#define BOOT_MSG(...) ovlog(_orvane_my_logger, OVLOG_WARN, __VA_ARGS__)
