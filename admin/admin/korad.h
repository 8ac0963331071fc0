#pragma once
// The console shared by `korad` (administration) and `dalv` (monitor): one shell, one command
// table, one output path. Everything but the two program entries is in the library `koradcore`,
// which the unit tests link.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/select.h>
#include <string>

#include "ovmsg.h"

// --- Command table ---

using admcmd_fn = int (*)(int argc, char **argv, const char *usage);

struct admcmd_s {
  int cmdtype;          // the row's index
  const char *name;     // table name
  admcmd_fn func;
  int cmdflag;          // ADM_F_* bits
  const char *summary;  // shown by help
  const char *usage;    // shown on a usage error
};

enum {
  ADM_F_SUBADMIN = 1,  // allowed to a sub administrator
  ADM_F_REPEAT = 2,    // allowed under repeat
  ADM_F_LOCAL = 4,     // not relayed to the other nodes
  ADM_F_MONITOR = 8,   // available in the monitor build
};

enum {
  ADM_VOID = 0,
  ADM_BOOT = 6,
  ADM_DOWN = 7,
  ADM_NODEUNSET = 16,
  ADM_HREPEAT = 19,
  ADM_REPEAT = 27,
  ADM_QUIT = 35,
  ADM_CMD_COUNT = 36,
};

extern const admcmd_s admcmd[ADM_CMD_COUNT];

// The row of a typed command name, or -1. The monitor build does not know nodeset, nodeunset
// and logsync.
int parse_command(const char *word);

// --- Shell state ---

constexpr int ADM_HISTORY_SLOTS = 50;
constexpr int ADM_LINE_MAX = 4095;  // longest command line, on the terminal and from the daemon
constexpr int ADM_ARG_MAX = 255;    // longest -C and -n argument

struct history_t {
  int no;  // sequence number of the line; -1 for an empty slot
  char cmd[ADM_LINE_MAX + 1];
};

struct adm_state_s {
  bool monitor = false;    // dalv
  int seqno = 0;
  int my_nodeno = -1;
  std::string my_node;     // this node's name
  int nnodeno = -1;        // node named by -n, -1 without
  int admtype = 1;         // 1 main, 2 sub administrator
  bool Cflag = false, fflag = false, lflag = false, rflag = false, nflag = false;
  std::string config_name; // the -f name, passed on by boot and down
  bool booted = false;     // manager connection held and segments attached
  int moxfd = -1;
  int racfd = -1;          // the daemon's local socket under -r
  history_t history[ADM_HISTORY_SLOTS];
  int hist_next = 0;
  int hist_count = 0;
};
extern adm_state_s adm;

// The console works on this node: no -n, or -n names this node.
bool adm_on_this_node();

// --- Output path ---

// One piece of output: standard output, or the reply being collected under -r; also the session
// log while one is open.
void f_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The session log only.
void l_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A coded message line of the console (the tools' logger prints bare text and a newline); it
// goes through the output path so that the remote daemon receives it too.
#define ADM_MSG(fmt, ...) f_printf(fmt "\n" __VA_OPT__(, ) __VA_ARGS__)
// Output collected for the next reply under -r.
const std::string &adm_reply_text();
// The collected output, leaving the collection empty.
std::string adm_reply_take();
// Sends the collected output as one reply on fd: length (host order, counting the NUL), text
// and NUL; "-" when nothing was collected. Empties the collection. 1 or -1.
int send_to_rac(int fd);
// Closes the session log when one is open (end of the console).
void adm_log_close();
// The prompt line.
void adm_prompt();

// --- Shell ---

// Runs one command line through the dispatcher.
void adm_dispatch(const char *line);
// Splits text at white space into at most max words (the text is changed).
int adm_split(char *text, char **words, int max);
// Ends the console as quit does; never returns.
[[noreturn]] void adm_quit();
// The program: options, start-up, then the batch, the daemon loop or the terminal loop.
int korad_main(int argc, char **argv, bool monitor);

// --- Relay to the other nodes ---

// Opens a link to every other node's daemon (only the -n node under -n); argv gives the options a
// remote console takes over. 1, or -1 when the link table cannot be had.
int adm_relay_open(int argc, char **argv);
// True while at least one link is open.
bool adm_relay_linked();
// The node set by nodeset when it is another node, else -1.
int adm_relay_set_node();
// Relays a line to every linked node and prints their answers.
void adm_relay_to_all(const char *line);
// Relays a line to node i alone and prints its answer: 1, or -1.
int adm_relay_to_one(int i, const char *line);
// The open links for the console's select loop, and one message read and dropped from each link
// that is readable outside a relay (a link whose daemon closed it is removed).
void adm_relay_fds(fd_set *set, int *maxfd);
void adm_relay_readable(const fd_set *set);

// --- Manager link ---

// Connects to the daemon's local socket <orvane_dir>/path/<name>: the descriptor, or -1; *path
// names the socket for the caller's message.
int adm_connect_local(const char *orvane_dir, const char *name, std::string *path);
// Reads and drops what the manager sent outside a request: true when its connection ended.
bool adm_manager_closed();
// Reads and drops n bytes of a request that is not served, so that the next one starts in step.
// False when the socket ended.
bool adm_skip_bytes(int fd, int64_t n);

// Registers as an administration client and attaches the segments: 1 booted; 0 not-booted mode
// (the manager cannot be reached); -1 failure (message printed).
int adm_register();
// Leaves booted mode: detaches the segments and closes the manager connection.
void adm_unbooted();
// Sends one header-only request and waits for its reply (N+1000 or N+2000): the reply, which
// the caller frees, or null after ADM-00022 / ADM-00023.
header_t *request_to_mox(int msgtype, int data1, int data2, int flags);
header_t *request_to_mox_3(int msgtype, int data1, int data2, int data3, int64_t value);
header_t *request_to_mox_name(int msgtype, int data1, int data2, int data3, const char *name);
header_t *request_to_mox_with_data(int msgtype, int data1, int data2, int flags, const char *text);
// Reads replies on fd until one answers msgtype (N+1000 or N+2000); replies of other numbers
// (late answers of an earlier request) are dropped. Null on a read failure.
header_t *adm_read_reply(int fd, int msgtype);
// Frees a message when the owner leaves its scope.
struct adm_msg {
  header_t *hp;
  explicit adm_msg(header_t *p) : hp(p) {}
  adm_msg(const adm_msg &) = delete;
  adm_msg &operator=(const adm_msg &) = delete;
  ~adm_msg();
  header_t *operator->() const { return hp; }
  explicit operator bool() const { return hp != nullptr; }
};

// --- Section options and set ---

// The section-option code of argv[1] ("No option field", "Illegal option: %s" and -1).
int parse_cmdargs(int argc, char **argv);
// The code of a section-option word, or -1 (no message).
int adm_option_code(const char *word);

struct set_field_s {
  int section;        // SEC_* of the configuration
  const char *sname;  // short name
  const char *lname;  // long name
  int fldi;           // field number sent
  int check;          // SET_* kind of range check
  const char *label;  // setting name in the message
  const char *meaning;  // text of "(0 = ...)", or the full message of the other checks
  int max;            // upper limit of the range checks
};
enum {
  SET_NONNEG,    // low 32 bits not negative
  SET_POSITIVE,  // above 0
  SET_NONNEG64,  // the whole 64-bit value not negative
  SET_MAX,       // 0 .. max, negative as SET_NONNEG
  SET_LOAD,      // 0 .. max, own messages
  SET_RANGE,     // 0 .. max, one message
  SET_LBFACTOR,  // 1 .. max
  SET_PRIO,      // 0 .. max
  SET_POW2,      // not negative, sent rounded up to a power of two
};
// The field row of a section for a name (short or long, any case), or null.
const set_field_s *set_field_find(int section, const char *name);
// Every row of the table: the settings `set` changes on a running node.
const set_field_s *set_field_rows(int *count);
// The range check of a row without its message: SET_OK (and *send the value to send), SET_LOW
// (negative, or below the least value), SET_HIGH (above the row's max).
enum { SET_OK = 0, SET_LOW = 1, SET_HIGH = 2 };
int set_field_verdict(const set_field_s &f, int64_t value, int64_t *send);
// The range check of a row: 1 accepted (and *send the value to send), or -1 with the message
// printed.
int set_field_check(const set_field_s &f, int64_t value, int64_t *send);
// Decimal with an optional leading '-' (empty is 0): 1 and *out, or -1.
int change_to_numeric(const char *text, int64_t *out);
// The section set changes for a section-option code (DOMAIN ... TCPGW), or -1.
int adm_set_section(int code);
// The option words of a section-option code, joined by between ("-v, -svr").
std::string adm_option_words(int code, const char *between);
// A field of set whose value is a name sent as text (URI SvrName and LBSvgName).
struct set_text_field_s {
  int section;
  const char *keyword;  // also the name typed (any case)
  int fldi;             // field number sent
  const char *what;     // what the value must name
};
const set_text_field_s *set_text_field_find(int section, const char *name);
// What help set adds to the usage: each section's option words and its fields, short name and
// keyword, from the tables set itself uses.
const char *set_fields_help();
// The usage of stat, made from the table of its reports.
const char *stat_usage();
// The usage a command row's handler prints (stat's is made from its table), and what help
// prints for the row (set adds its fields).
const char *adm_usage(int row);
std::string adm_help_text(int row);
// The record of a section set changes by its name (DOMAIN and NODE: 0), or -1.
int adm_record_index(int sec, const char *name);
// The plain name of a configuration section.
const char *adm_section_name(int section);

// --- Commands (one function per row) ---

int cmd_void(int argc, char **argv, const char *usage);
int cmd_stat(int argc, char **argv, const char *usage);
int cmd_svrinfo(int argc, char **argv, const char *usage);
int cmd_config(int argc, char **argv, const char *usage);
int cmd_suspend(int argc, char **argv, const char *usage);
int cmd_resume(int argc, char **argv, const char *usage);
int cmd_set(int argc, char **argv, const char *usage);
int cmd_boot(int argc, char **argv, const char *usage);
int cmd_down(int argc, char **argv, const char *usage);
int cmd_rebootsvr(int argc, char **argv, const char *usage);
int cmd_cliinfo(int argc, char **argv, const char *usage);
int cmd_qpurge(int argc, char **argv, const char *usage);
int cmd_logstart(int argc, char **argv, const char *usage);
int cmd_logend(int argc, char **argv, const char *usage);
int cmd_nodeset(int argc, char **argv, const char *usage);
int cmd_nodeunset(int argc, char **argv, const char *usage);
int cmd_orvaneinfo(int argc, char **argv, const char *usage);
int cmd_history(int argc, char **argv, const char *usage);
int cmd_discon(int argc, char **argv, const char *usage);
int cmd_cfgadd(int argc, char **argv, const char *usage);
int cmd_clilisten(int argc, char **argv, const char *usage);
int cmd_cacherefresh(int argc, char **argv, const char *usage);
int cmd_logsync(int argc, char **argv, const char *usage);
int cmd_help(int argc, char **argv, const char *usage);
int cmd_shminfo(int argc, char **argv, const char *usage);
int cmd_repeat(int argc, char **argv, const char *usage);
int cmd_restat(int argc, char **argv, const char *usage);
int cmd_ll(int argc, char **argv, const char *usage);
int cmd_cachelist(int argc, char **argv, const char *usage);
int cmd_kivmem(int argc, char **argv, const char *usage);
int cmd_patchinfo(int argc, char **argv, const char *usage);
int cmd_logsearch(int argc, char **argv, const char *usage);
int cmd_dumplog(int argc, char **argv, const char *usage);
int cmd_quit(int argc, char **argv, const char *usage);

// Counts of one handler's clients by status: 1 (RDY), 11 (QED), 2 (RUN), the rest, total.
struct adm_cli_counts {
  unsigned rdy = 0, qed = 0, run = 0, etc = 0, total = 0;
  adm_cli_counts &operator+=(const adm_cli_counts &n) {
    rdy += n.rdy;
    qed += n.qed;
    run += n.run;
    etc += n.etc;
    total += n.total;
    return *this;
  }
};

// The client rows of the statistics segment, as cliinfo reads them. vhost: -2 every client, -1
// clients of no virtual host, else that VHOST's position.
struct cli_stat_t;
int adm_cli_per_kiv();
int adm_kiv_status(int k);
bool adm_kiv_up(int k);  // READY or BLOCK_LISTEN: its client rows are shown
bool adm_cli_selected(const cli_stat_t &c, int vhost);
adm_cli_counts adm_cli_count_kiv(int k, int vhost);
// The words of cliinfo: 1, or -1 an unknown virtual host, -2 a handler number that is not
// numeric, -3 one out of range (*bad names the word).
struct adm_cli_args {
  int mode = 0;  // 0 detail, 1 summary (-s), 2 status counts (-S)
  int only = -1;  // -h: one handler
  int vhost = -2;  // -vh name
  bool breakdown = false;  // -vh alone: per virtual host
};
int adm_cliinfo_args(int argc, char **argv, adm_cli_args *a, const char **bad);

// The steps of rebootsvr, shared with the web back end.
// The new program for a word: 1 and *path; -1 no such file; -2 not a program this command may
// install (not a regular file, or one others could have changed).
int adm_rbs_program(const char *word, std::string *path);
// Where server svri's program lives.
std::string adm_rbs_target(int svri);
// Copies beside to and renames over it, so that a server started meanwhile never runs a
// half-written program. No shell is involved.
bool adm_rbs_copy(const std::string &from, const std::string &to);
// Stops the server's processes: 1, or -1 (reported).
int adm_rbs_down(int svri);
// Starts MinProc processes of the server, without waiting; they register themselves.
void adm_rbs_boot(int svri);
void adm_rbs_resume_quietly(int svri);

// The line restat prints for one CLEAR answer (no newline): kind 1 server, 2 service, 4 all,
// else a process; name may be null.
std::string adm_clear_text(int kind, const char *name, int index, int count);
// The line cacherefresh prints once the caches of flags are refreshed (no newline).
std::string adm_cacherefresh_line(int flags, const char *pattern);

// Opens a link to node i's remote administration daemon and registers with regtype and body
// (the NUL is sent): the descriptor, or -1 with *stage 1 (connect), 2 (send), 3 (read) or 4
// (refused).
int adm_rac_link(int i, int regtype, const std::string &body, int wait_seconds, int *stage);
