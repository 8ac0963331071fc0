#pragma once
// fenrod: the remote administration daemon. One select loop serves TCP peers (other nodes' tools
// and consoles, web front ends) and relays to the long-lived children it starts (the console and
// the two web back ends) over local sockets in the node's path directory.

#include <sys/select.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ovlog.h"
#include "ovmsg.h"

#define RAC_MSG(...) ovlog(_orvane_my_logger, OVLOG_WARN, __VA_ARGS__)

constexpr int RAC_MAX_PEERS = 22;
// A peer that is neither trusted nor logged in after this many seconds gives its slot back, so
// that idle connections of anyone cannot fill the table.
constexpr int RAC_LOGIN_GRACE = 5;
// Body bound of a message from a peer not yet logged in: a login carries a user and a password.
constexpr int RAC_LOGIN_BODY_MAX = 4096;
// Failed logins from one address before each further try from it has to wait, and the longest
// wait; the wait doubles with each failure past the free ones.
constexpr int RAC_LOGIN_FREE_TRIES = 3;
constexpr int RAC_LOGIN_MAX_WAIT = 60;
// Addresses whose failures are remembered; the one longest quiet makes room for a new one.
constexpr int RAC_LOGIN_SOURCES = 64;
constexpr int RAC_DEFAULT_PORT = 3333;
// `fenrod down` connects within this many seconds and holds its connection at most as long again
// for the daemon to take the request.
constexpr int RAC_DOWN_HOLD = 5;
constexpr int RAC_LISTEN_BACKLOG = 511;
constexpr int RAC_LISTEN_TRIES = 10;
// A wait on a child or a peer without a configured receive time-out still ends.
constexpr int RAC_DEFAULT_WAIT = 60;
// A short-lived tool is watched in periods this long; between them the peer is looked at.
constexpr int RAC_TOOL_PERIOD = 5;
// 225 keeps this much of the compiler's output.
constexpr size_t RAC_CFL_OUTPUT_MAX = 4095;
// The escaped output of 225 is cut here.
constexpr size_t RAC_JSON_TEXT_MAX = 16384;

// Peer status.
enum { RNODE_FREE = 0, RNODE_READY = 1, RNODE_WAIT_WEBMANAGER = 256, RNODE_WAIT_WEBADMIN = 512 };

struct rnode_t {
  int nodeno = -1;            // sender's node number from its registrations; -1 unknown
  int fd = -1;                // -1: free slot
  int type = -1;
  int status = RNODE_FREE;
  int pipefd = -1;
  bool trusted = false;       // a node address, a local peer of this user, or anonymous mode
  bool web_manager = false;   // passed the web manager's login
  bool web_admin = false;     // passed the web admin's login
  int64_t since = 0;          // monotonic millisecond of the accept
  int64_t msg_since = 0;      // monotonic millisecond of the first byte of the message being read
  std::string in;             // that message's bytes so far (header in wire order, then body)
};

enum rac_child_kind { RAC_ADMIN = 0, RAC_WEBMANAGER = 1, RAC_WEBADMIN = 2, RAC_CHILD_KINDS = 3 };

struct rac_child_t {
  const char *sock;      // socket file name in path/
  bool started;
  pid_t pid;             // -1 none
  int fd;                // connection to the daemon, -1 none
  int listenfd;
};

struct rac_state_t {
  std::string dir;       // installation directory
  std::string host;      // host name cut at the first '.'
  int port = RAC_DEFAULT_PORT;
  int nodeno = -1;
  bool anonymous = false, debug = false, passive = false;
  int wait_seconds = RAC_DEFAULT_WAIT;   // bound of every wait on a child or a link
  int rcvtimeo = 0;                      // IPCPortRCVTimeO, 0 none
  int listenfd = -1;
  rnode_t peers[RAC_MAX_PEERS];
  rac_child_t child[RAC_CHILD_KINDS];
  fd_set set;
  int maxfd = -1;
};
extern rac_state_t rac;

// Last child reaped by the SIGCHLD handler.
extern volatile pid_t rac_last_pid;
extern volatile int rac_last_status;

// --- Pure helpers (rac_text.cpp) ---

// Words of text split at white space.
std::vector<std::string> rac_words(const char *text, size_t len);
// A file name a peer may name: a plain name inside config/ (no '/', not "." or "..", not empty).
bool rac_plain_name(const std::string &name);
// RCFL and 225 argument words: -i (required when need_input) and -o must name plain files. On
// success *input gets the -i name. False refuses the request.
bool rac_cfl_args_ok(const std::vector<std::string> &words, bool need_input, std::string *input);
// 211 words: only the console's own options, -f naming a plain file, ending in -r.
bool rac_console_args_ok(const std::vector<std::string> &words);
// Appends text as the inside of a JSON string (quote, backslash, slash, controls escaped), stopping
// before out would pass max bytes.
void rac_json_escape(std::string *out, const char *text, size_t len, size_t max = RAC_JSON_TEXT_MAX);
// JSON status texts.
void rac_json_envelope_start(std::string *out, const char *command);
void rac_json_error(std::string *out, const std::string &host, int code, const char *message);
void rac_json_success(std::string *out, const std::string &host, const char *message);
void rac_json_envelope_end(std::string *out);

// --- Web logins (rac_auth.cpp) ---

// 1 when user and password match an entry of the Basic password file path ("user:form" lines in
// the forms tralp writes); 0 otherwise, also when the file is not the daemon's user's or group or
// others may read it.
int rac_web_login(const char *path, const char *user, const char *password);
// True when the peer of fd may be served without a login: anonymous mode, another NODE's address,
// or a local socket owned by the daemon's user or root.
bool rac_peer_trusted(int fd);

// --- Children (rac_child.cpp) ---

// Starts path with argv without a shell; out/err (or -1) become its standard output/error, cwd
// (or null) its directory. The pid, or -1 when fork or exec failed (RAC-00021 logged).
pid_t rac_spawn(const std::string &path, const std::vector<std::string> &argv, int out, int err, const char *cwd);
void rac_child_close(int kind);
bool rac_child_alive(int kind);
// Starts the long-lived child of kind with argv: 1, or -1.
int rac_child_start(int kind, const std::vector<std::string> &argv);
// One request in the local byte protocol and its answer: 1 and *answer; otherwise the failing
// step: -3 length not written, -4 body not written, -5 length not read, -6 length 0 or closed,
// -7 no memory, -8 body short.
int rac_child_exchange(int kind, const char *body, int len, std::string *answer);
// Drops one unsolicited framed message of a child, closing the slot when it has gone.
void rac_child_unsolicited(int kind);
// Accepts on the child's socket.
void rac_child_accept(int kind);
// Runs a short-lived tool with its output on a pipe and answers the peer with it (208, 209, 210).
void rac_run_tool(int peer, int msgtype, const std::string &tool, const std::vector<std::string> &argv);
// Runs a tool to its end with output (and error when both) captured, bounded by the wait limit;
// 1 and the status, -1 not started.
int rac_run_capture(const std::string &tool, const std::vector<std::string> &argv, bool both, std::string *output,
                    int *status);

// --- Peers and loop (rac_main.cpp, rac_peer.cpp, rac_msg.cpp) ---

// Monotonic milliseconds: a wait or grace of whole seconds is counted from the moment it starts,
// not from the start of its second (which could leave almost nothing of a 1-second wait).
int64_t rac_now_ms();
// Puts an accepted TCP connection into the first free slot: its index, or -1 (the table is full
// of peers that are trusted or logged in; the caller closes fd). When every slot is taken, the
// peer longest without a login gives its slot up for the newcomer.
int rac_peer_open(int fd, bool trusted, int64_t now_ms);
// True when the peer may be served without a (further) login.
bool rac_peer_authenticated(const rnode_t &p);
// Reads what the peer's socket holds without waiting: 1 and *out (a whole message in host order,
// body NUL-terminated, the caller frees it), 0 the message is not complete yet, -1 the peer closed
// or sent a message that cannot be taken (the caller closes it).
int rac_peer_read(int peer, header_t **out);
// Closes peers that stayed without a login past RAC_LOGIN_GRACE and peers whose message has been
// incomplete for longer than the wait limit.
void rac_peer_sweep(int64_t now_ms);
// Milliseconds the address of fd must still wait before its next login is checked; 0 may try.
int64_t rac_login_wait(int fd, int64_t now_ms);
// Notes the outcome of a checked login from the address of fd; the seconds it must now wait (0
// none), counted from now_ms.
int rac_login_result(int fd, bool ok, int64_t now_ms);
// Forgets every remembered login failure.
void rac_login_reset();

void rac_watch(int fd);
void rac_unwatch(int fd);
void rnode_close(int peer);
// Serves one request of a peer (read already done); hp owned by the caller.
void rac_handle(int peer, header_t *hp);
// Replies.
int rac_reply_bare(int peer, int msgtype);
int rac_reply_text(int peer, int msgtype, const char *text, bool failure);
int rac_reply_raw(int peer, int msgtype, const char *data, int len);
// Answers every peer waiting for the back end of kind with "ready".
void rac_answer_waiters(int kind);
std::string rac_path(const char *sub, const std::string &name);

int fenrod_main(int argc, char **argv);
