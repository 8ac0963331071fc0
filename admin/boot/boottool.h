#pragma once
// What the boot tool and the shutdown tool share: the running check of a node whose manager does
// not answer, the choice of the local node, the node message to another node's remote
// administration daemon, and the small output and environment helpers of both.

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "ovcfgrec.h"

// --- Running check ---

// For node nodei of the parsed configuration: 1 when the node still runs under another user;
// otherwise 0 after killing what is left of its last run, removing its segments and its PID file.
int _orvane_boot_check(int nodei);
// The same for a path directory and a key, so that the check can be run on a prepared directory.
int ov_boot_check_dir(const char *pathdir, int shmkey);
// True when the PID file in pathdir names a manager that still runs (its pid alive and started
// when the file says).
bool boottool_manager_alive(const char *pathdir);

// --- Nodes ---

// Host name cut at the first "." into host (size bytes): 1, or -1 when it cannot be had.
int boottool_short_hostname(char *host, size_t size);
// Index of the first NODE whose host name field equals host (any case), or -1.
int boottool_node_by_host(const char *host);
// Index of the NODE whose name equals name (any case), or -1.
int boottool_node_by_name(const char *name);

// Reads the compiled file: the -f name when given, else ORVANE_CONFIG, else "ovconfig", resolved
// by the usual rules into *path. 1, or -1 (reported) also when the file has no DOMAIN or NODE.
int boottool_read_config(const std::string *fname, std::string *path);
// Runs the shutdown or boot of the chosen nodes: with one NODE local_fn(local); with several,
// the node chosen by -n (chosen >= 0) or else every node in configuration order, local_fn for the
// local node and remote_fn for the others. 1 when every call succeeded, else -1.
int boottool_run_nodes(int local, int chosen, int (*local_fn)(int), int (*remote_fn)(int));

// --- Remote administration ---

constexpr int BOOTTOOL_RAC_PORT = 3333;   // RacPort -1: the daemon's usual port
constexpr int BOOTTOOL_CONNECT_SECONDS = 5;

// The tool's own command line, argument 0 included, each word followed by one blank, and
// "-n <node_name> " when node_name is not null.
std::string boottool_remote_args(int argc, char **argv, const char *node_name);

enum boottool_remote_result {
  BOOTTOOL_REMOTE_OK = 1,
  BOOTTOOL_REMOTE_CONNECT = -1,
  BOOTTOOL_REMOTE_SEND = -2,
  BOOTTOOL_REMOTE_HEADER = -3,
  BOOTTOOL_REMOTE_BODY = -4,
};
// One node message (msgtype, rcode 0, text and its NUL as body) to n's daemon on its RacPort after
// up to attempts connection attempts a second apart; the reply's number and body text go to
// *reply_type and *reply_text. A boottool_remote_result.
int boottool_remote_exchange(const node_config_s &n, int msgtype, const std::string &text, int attempts,
                             int *reply_type, std::string *reply_text);

// --- Command lines ---

constexpr int BOOTTOOL_ARG_MAX = 255;  // longest option value the tools' buffers hold
// True when value fits; otherwise prints fmt (a coded message taking the limit as %d), false.
bool boottool_arg_fits(const char *value, const char *fmt);

// --- Output and environment ---

// The local time by "%c", empty when it cannot be converted.
std::string boottool_time_text();
// Puts "name=value" into the environment for the rest of the process (the text is kept): 1 or -1.
int boottool_setenv(const char *name, const std::string &value);
// Reads one line of at most 4,096 bytes from fd into line (without its end): false when nothing
// could be read.
bool boottool_read_line(int fd, std::string *line);
