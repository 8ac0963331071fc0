#pragma once
// The web administration back end: the console's commands with every answer a JSON node object.
// Web manager mode (-x) takes batches of commands for the nodes of the domain and answers one
// array; web admin mode (-r) runs single commands of this node for another node's back end. The
// console's library gives the manager requests, the reports and the node choice.

#include <cstddef>
#include <string>
#include <vector>

struct json_object;

// --- State ---

struct pel_state_s {
  bool xflag = false;     // web manager mode
  bool rflag = false;     // commands come from the daemon's local socket
  bool quitting = false;  // quit ran: the back end ends once the current request is answered
  int racfd = -1;         // the daemon's local socket
};
extern pel_state_s pel;

// --- Node objects ---

// The node objects the running command wrote, in order; taken by the dispatcher.
std::vector<json_object *> &pel_objects();
// Adds a data object (the caller built it with pel_node_object).
void pel_add(json_object *obj);
// A new object holding `name`, this node's NODE name.
json_object *pel_node_object();
// A success object: `name`, `successful` true, `message` (at most 8191 bytes).
void success_msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// An error object: `name` and `error` {code, message}; 400 and 500 put their class text and
// ": " before the message.
void error_msg(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The error object without adding it.
json_object *pel_error_object(int code, const char *text);
// A coded log line (standard error: standard output carries the answers).
void pel_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Compact JSON text of a tree, nothing escaped that JSON does not require.
std::string pel_json_text(json_object *obj);

// --- Output path ---

// One piece of answer text: the session log while one is open, then the reply being collected
// (under -r) or standard output.
void pel_write(const std::string &text);
// Text for the terminal alone (the usage), whatever the mode.
void pel_print(const std::string &text);
// Sends the collected reply on the daemon socket (length counting the NUL, text, NUL); "[]" when
// nothing was collected. 1 or -1.
int pel_send_reply(int fd);
// The session log of logstart/logend.
int pel_log_open(const char *name);
int pel_log_close(std::string *name);
bool pel_log_is_open();
// Where the answer text goes: a descriptor kept for it before standard output was turned over to
// the log lines.
void pel_set_answer_fd(int fd);

// --- Batches and dispatch ---

// Runs a batch (pieces split at ';' before any runs) and writes its JSON array.
void process_commands(const std::string &batch);
// Runs one command of this node (web admin mode) and writes its node objects, comma-separated.
void process_one(const std::string &command);
// The node objects of one command for node nodeno (-1: none named), appended to objs. The row
// when it ran here, else -1.
int process_admin_cmd(const std::string &command, int nodeno, std::vector<json_object *> *objs);
// Registers with the manager when not registered: 1 booted, 0 not booted.
int pel_register();
// Unregisters, closes the links and ends with status 0.
[[noreturn]] void pel_end();

// --- Relay to the other nodes ---

void pel_relay_open();
bool pel_relay_linked();
// The node set by nodeset when it is another node, else -1.
int pel_set_node();
// Another node's answer to a command, appended to objs as parsed node objects.
void send_cmd_to_onenode(int nodeno, const std::string &command, std::vector<json_object *> *objs);
// Takes another back end's answer (node objects, comma-separated, or "[]") into objs as JSON
// values: false, and nothing taken, when the text is not that.
bool pel_take_answer(const std::string &text, std::vector<json_object *> *objs);
// Drops messages and closed links seen outside a request.
void pel_relay_fds(void *fdset, int *maxfd);
void pel_relay_readable(const void *fdset);
void pel_relay_close();

// --- Command table ---

using pelcmd_fn = int (*)(int argc, char **argv, const char *usage);
struct pelcmd_s {
  int cmdtype;
  const char *name;
  pelcmd_fn func;
  int cmdflag;  // 1 sub administrator, 2 repeat, 4 not relayed
  const char *summary;
  const char *usage;
};
constexpr int PEL_CMD_COUNT = 28;
enum { PEL_VOID = 0, PEL_BOOT = 6, PEL_DOWN = 7, PEL_NODESET = 14, PEL_NODEUNSET = 15, PEL_SHMINFO = 22, PEL_TREE = 24,
       PEL_QUIT = 27 };
extern const pelcmd_s admcmd_tab[PEL_CMD_COUNT];
// The row of a typed command name, or -1.
int pel_parse_command(const char *word);
// Splits a command into words at white space (the text is changed).
int build_argv(char *text, char **words, int max);

// The reply of a request whose send returned sent: 1 and *reply (the caller frees it); -1 the
// send failed; -2 no reply.
struct header;
typedef struct header header_t;
int pel_exchange(int sent, int msgtype, header_t **reply);

// Commands.
int pel_config(int, char **, const char *);
int pel_stat(int, char **, const char *);
int pel_svrinfo(int, char **, const char *);
int pel_suspend(int, char **, const char *);
int pel_resume(int, char **, const char *);
int pel_set(int, char **, const char *);
int pel_boot(int, char **, const char *);
int pel_down(int, char **, const char *);
int pel_rebootsvr(int, char **, const char *);
int pel_cliinfo(int, char **, const char *);
int pel_qpurge(int, char **, const char *);
int pel_logstart(int, char **, const char *);
int pel_logend(int, char **, const char *);
int pel_nodeset(int, char **, const char *);
int pel_nodeunset(int, char **, const char *);
int pel_orvaneinfo(int, char **, const char *);
int pel_discon(int, char **, const char *);
int pel_clilisten(int, char **, const char *);
int pel_cacherefresh(int, char **, const char *);
int pel_logsync(int, char **, const char *);
int pel_help(int, char **, const char *);
int pel_deprecated(int, char **, const char *);
int pel_restat(int, char **, const char *);
int pel_tree(int, char **, const char *);
int pel_ll(int, char **, const char *);
int pel_cachelist(int, char **, const char *);
int pel_quit(int, char **, const char *);

// The program.
int peltra_main(int argc, char **argv);
