#pragma once
// The script servers' framework (CGI, PHP and SSI servers): start-up and registration with the
// manager and every handler, the framed message exchange on the handler connections, the
// manager channel, control messages, signals and the unwinding of the start-up phases.
//
// Single-threaded: everything runs on the program's loop; signal handlers only record.

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "kivc.h"
#include "ovipc.h"
#include "ovmsg_queue.h"

// Start-up phases, passed in the order 0, 1, 3, 2, 4, 6 and unwound 6, 4, 2, 3, 1.
enum {
  SRV_PHASE_NONE = 0,
  SRV_PHASE_MOX = 1,      // registered with the manager
  SRV_PHASE_CHANNEL = 3,  // manager channel recorded
  SRV_PHASE_SHM = 2,      // shared memory attached
  SRV_PHASE_KIV = 4,      // handler connections opened
  SRV_PHASE_RUN = 6,      // the program's loop runs
};

// The first buffer of an incoming message: most control messages fit it without a second
// allocation.
constexpr int SRV_FIRST_BUFFER = 2000;
constexpr int SRV_FIRST_ASIZE = SRV_FIRST_BUFFER - OVMSG_HDR_SIZE;
// Manager registration and handler connect attempts before giving up.
constexpr int SRV_CONNECT_TRIES = 21;
// Blocked-write seconds after which every further second is reported.
constexpr int SRV_BLOCKED_WRITE_LIMIT = 500;
// Room of the -e/-o values; longer ones are refused rather than cut.
constexpr int SRV_EO_SIZE = 256;
constexpr int SRV_EO_PATH_SIZE = 356;

// One handler.
struct kiv_t {
  int fd;         // descriptor of its connection 0, -1 none
  int cpco_kivi;  // index of its first connection record
  int status;     // 0, then 1 once connection 0 is recorded
};

struct http_gzip_ctx;

// The CGI and PHP servers' record of one handler connection: the libraries' connection record
// followed by the link state. One request at a time travels on it.
struct srv_kivc_s : kivc_s {
  int clifd;                    // client socket passed with HTTP_REQUEST_FD, -1 none
  int status;                   // OVST_NOT_READY, _TRYING_TO_CONNECT, _REGISTERED, _READY, _UNREGISTERED
  int access_logging_required;  // never set: the handler logs the requests it relays
  int kivno;                    // handler number
  int cpci;                     // connection number
  time_t etime;                 // deadline of a pending connect, or time of the next attempt
  int trycount;                 // failed connect attempts; while connected, seconds of blocked writing
  int rlength;                  // bytes of the incoming message read so far
  int wlength;                  // bytes of whp written so far
  header_t *whp;                // outgoing message being written
  ovmsg_queue_t q;              // messages waiting behind whp
  header_t *orig_client_request;  // copy of the last request as it arrived
  header_t *stream;             // a streamed request (303) collecting its body pieces
  int urii, exti;               // URI and EXT entries of the request (-1 none)
  struct stat fsbuf;            // file status of the script (mode 0 = none)
  http_gzip_ctx *compress;      // the record's gzip context (ovsrv_gzip.h), made on its first compressed reply
  int compress_response;
  int scgi;
  ov_sockaddr_t scgi_sa;
  int unregister_after_reply;   // DOWN came while a request ran here: UNREGISTER follows its reply
};
typedef struct srv_kivc_s srv_kivc_t;

// What the framework reads of the configuration; filled from the image at start-up (tests fill it
// themselves).
struct srv_conf_t {
  int kiv;               // handlers of the node
  int svrcpc;            // connections per handler
  char pathdir[256];     // the node's PathDir
  int sndbuf, rcvbuf;    // SvrIpcSendBufferSize, SvrIpcRecvBufferSize
  int spr_stride;        // server-process rows per handler: maxsprs + totalcpc
  int use_old_flow;      // UseOldServerFlowControl
  int flow_to_client;    // FlowControlCRAVELToClient
  int flow_control;      // the SERVER's FlowControl
  int maxrequests;       // the SERVER's MaxRequests
};

// --- Process identity ---
extern char *my_svrname;
extern char server_id[256];
extern int _ft_svgno, _bootpid, my_pid, my_svri, my_spri, my_svgno, my_svgi;
extern char *my_hostname;
extern int _mox_fd;
extern int _orvane_init_phase;
extern time_t _current_time;
extern const char *htsvr_type;  // "CRAVEL", "TEFA" or "VOLD"
extern char eo_stdout[SRV_EO_SIZE], eo_stderr[SRV_EO_SIZE];
extern srv_conf_t srv_conf;

// --- Tables ---
extern kiv_t *kiv_tab;
extern srv_kivc_t *kivc_tab;
extern int kivc_count;    // kiv * svrcpc
extern int out_cur_kivi;  // handler whose client the blocking writes check
extern int spr_down_request_sw;
extern volatile int sig_flag;
extern tproc_t srv_mox_tproc;

// --- Descriptor sets: poll-based, so a descriptor of any number can be watched ---
class srv_fdset {
 public:
  void set(int fd);
  void clr(int fd) { if (fd >= 0 && (size_t)fd < bits_.size()) bits_[fd] = 0; }
  bool isset(int fd) const { return fd >= 0 && (size_t)fd < bits_.size() && bits_[fd] != 0; }
  void clear() { bits_.assign(bits_.size(), 0); }
 private:
  std::vector<char> bits_;
};
extern srv_fdset allset, wnewset, wallset, rset, wset;
extern int maxfd;
extern int64_t _timeout;  // microseconds; 0 or less: none pending
// Lowers the pending time-out to usec (or sets it when none is pending).
void srv_timeout_at_most(int64_t usec);
// Adds fd to the read set and the largest-descriptor count.
void srv_watch(int fd);
// Removes fd from all five sets.
void srv_unwatch(int fd);
// One wait: copies the read set to rset, the pending-write set to wallset and wset and clears it,
// waits (the pending time-out or without limit) and leaves the ready descriptors in rset/wset.
// The number ready, or -1 with errno.
int srv_wait();
// The sets after a failed wait: removes what is no longer open; 0, or -1 when the sets are empty.
int _is_valid_select_param();

// --- Test seams (the real forms by default) ---
extern unsigned (*srv_sleep_fn)(unsigned seconds);
extern void (*srv_exit_fn)(int status);

// --- Start-up ---
int _parse_args(int argc, char **argv);
int parse_clopt_macros(const char *value, char *out, int room);
int flag_eo_control(const char *svrname);
// Registration with the manager: 21 attempts, (pid mod 5) + 1 then 5 seconds apart.
int srv_register_mox(mox_reg_t *reg);
int init_htsvr_common(const char *procname);
// What every script server does first (its hooks installed): the server log profile with its
// logger, identity and clock, the command line, then init_htsvr_common. 1, or -1 once the
// failure is dealt with (the program then ends with 1).
int srv_program_start(int argc, char **argv, const char *procname, int logger);
// Standard input, output and error on /dev/null (once the terminal is gone: EIO).
void srv_detach_stdio();
// One failed wait of a script server's loop: the first EIO detaches standard input and output,
// EINTR is logged as `interrupted`, anything else as `failed` and, when the sets themselves are
// bad, as `fatal` at fatal_level before the process quits. The texts are coded messages.
void srv_wait_failed(bool *eio_detached, const char *interrupted, const char *failed, const char *fatal,
                     int fatal_level);
// Allocates the handler tables for srv_conf (kiv x svrcpc records, all reset); 1 or -1.
int srv_init_tables();
void srv_free_tables();
void init_kivc_elem(srv_kivc_t *c);
int _kiv_connect_nb(int kivno, int cpci);
int _kiv_connect_check(int i);
int kivc_add(int kivno, int cpci, int fd);
int reg_reply_msg(srv_kivc_t *c, header_t *hp);

// --- Handler links ---
// Frees a message slot of a link record (an ovmem block or null) and empties it: the one release
// of the records' message members, on the handler links and the manager channel alike.
void free_hp(header_t *&hp);
// Releases the request the record serves and all it hangs on the record for it: the request, its
// reply headers, notes, error text, per-request allocations and the copy of the request as it
// arrived. Shared by the end of a request and the close of its connection.
void srv_release_request(srv_kivc_t *c);
int read_kivmsg_async(srv_kivc_t *c);
// Writes what it can of whp: 1 would block, 2 written, -1 failed (logged); whp stays the caller's.
int write_to_kiv_async(srv_kivc_t *c);
int ready_for_send_to_kiv(srv_kivc_t *c, header_t *hp);
int log_and_send_to_kiv(srv_kivc_t *c, header_t *hp);
int reply_to_kiv(int i);
int not_wkiv_ready(int i, int count);
int send_to_kiv_sync(srv_kivc_t *c, header_t *hp);
int send_to_kiv_sync_raw(srv_kivc_t *c, const void *buf, int len, int skip_client_check);
header_t *dequeue_kivc_q(srv_kivc_t *c);
int kivc_close(srv_kivc_t *c);
int kivc_del(srv_kivc_t *c);
// The process's slot row for handler kivno (null before the shared memory is attached).
struct spr_stat_t *srv_spr_row(int kivno);
// What the program does with a request message (HTTP_REQUEST, HTTP_REQUEST_FD, INTERNAL_REQUEST)
// and with CLIENT_CLOSED; set by the program before its loop.
extern int (*srv_request_handler)(srv_kivc_t *c, header_t *hp);
extern int (*srv_client_closed_handler)(srv_kivc_t *c, header_t *hp);
// SESSION_MSG from a handler between requests (application servers); null: dropped as unexpected.
extern int (*srv_session_msg_handler)(srv_kivc_t *c, header_t *hp);
// Answers the current request of c with its http_status and errmsg (a request that failed before
// the program saw it, such as a client socket that could not be received).
extern int (*srv_error_reply_handler)(srv_kivc_t *c);
// Ends whatever the program runs for connection record i (called before the record re-connects).
extern void (*srv_slot_end_handler)(int i);
// Reads and dispatches one step of connection record i.
int request_from_kiv(int i);

// --- ISAPI filters (the host is ovisapi.h's) ---
// Start-up: the replies filters finish go back to the handler on the request's link through send
// (which takes the message and sets its status; null: log_and_send_to_kiv); the filters of this
// process's server group, every VHOST and the node are loaded. 1.
int srv_filt_init(int (*send)(srv_kivc_t *c, header_t *hp));
// PREPROC_HEADERS, then AUTHENTICATION, for the request on c: 1 go on with c->rhp (a filter may
// have replaced it); 0 a filter answered or ended the request (the handler has its reply, the
// caller clears the record); -1 failed, status and text set for the caller's error reply.
int srv_filt_request(srv_kivc_t *c);
// URL_MAP with c->virtualpath as the URL and c->realpath as the physical path, results as
// srv_filt_request. With check_path the physical path left must be an executable regular file
// (404, 403 or 406 otherwise) and c->fsbuf becomes its status.
int srv_filt_url_map(srv_kivc_t *c, bool check_path);
// The reply-header lines, error-header lines and notes of c appended to the request message *hpp
// (which may move) with their offsets set, so that they travel with an internal redirect. 1 or -1.
int srv_carry_redirect_blocks(const srv_kivc_t *c, header_t **hpp);

// --- Authentication (the checks are ovauth.h's) ---
// Start-up: the entries that name an AUTHENT section (DIRECTORY, URI, EXT, this process's server
// group, reverse proxies) and their user files opened; failures are only logged. 0.
int _init_authent();
// The request's DIRECTORY, else URI, else EXT entry's section: -1 nothing to check or
// authenticated, else the section whose challenge is due (credentials in a scheme the section
// does not take count as none).
int _dir_uri_authent_check(srv_kivc_t *c, header_t *rhp);
// The 401 reply of section authi (its challenge lines, no error document), or null; sets
// c->http_status. send_authent_msg sends it through log_and_send_to_kiv. 1.
header_t *make_authent_msg(srv_kivc_t *c, int authi);
int send_authent_msg(srv_kivc_t *c, int authi);
// The dispatch steps: the server group's section when the handler left the check to us
// (0x40000), and the entry sections after the access check. -1 go on; otherwise the section
// whose challenge is due. Credentials that pass mark the request checked (0x80000), as the
// handler's own check does.
int srv_svg_authent(srv_kivc_t *c, header_t *rhp);
int srv_entry_authent(srv_kivc_t *c, header_t *rhp);
// A resource the server reaches for on the client's behalf (an SSI include, fsize or flastmod)
// judged as the client's own request for it would be: the TLS options and ACCESS sections of the
// DIRECTORY, URI and EXT entries of realpath and uripath (canonical), then their AUTHENT section
// against the credentials of c's request. 0 allowed; else 401, 403 or 405 with the reason in *text.
int srv_path_refusal(srv_kivc_t *c, const char *realpath, const char *uripath, std::string *text);
// AUTH_TYPE and REMOTE_USER of a request: the scheme, and for Basic the user, only when this node
// checked the credentials (the handler or this server); both null for an Authorization header
// no section looked at, so that a client cannot name itself to a program.
struct srv_auth_identity {
  const char *type = nullptr;
  const char *user = nullptr;
};
srv_auth_identity srv_verified_auth(const header_t *rhp);

// --- Request helpers (the request message: 96-byte header, http_hdr, strings) ---
// Walks base then the URI from urioff (0: base is the document root) to the script: 1 split,
// 0 answered (redirect to an index file), -1 error (status and text set in c).
int split_uri_into_virtualpath_pathinfo(srv_kivc_t *c, int vhosti, const char *base, const char *uri, char *realpath,
                                        char *virtualpath, char *pathinfo, int urioff);
// A suffix the split also tries on a component that does not exist (the PHP server: ".php");
// null by default.
extern const char *srv_split_suffix;
// 1 path now names an index to run, 0 the client was redirected to it, -1 none.
int get_dfltfile_for_dirindex(srv_kivc_t *c, int vhosti, char *path, struct stat *st);
// A 302 for an absolute target, else REDIRECT (306) back through the handler; 1, -1.
int redirect_http(srv_kivc_t *c, const char *target);
// The DIRECTORY, URI and EXT entries of the request (c's real and virtual paths); 0.
int _dir_uri_check(srv_kivc_t *c, header_t *hp);
// The entries' SSL options, then their ACCESS sections: -1 refused (status and text set in c),
// 1 when the configuration has no ACCESS section, else 0.
int _access_check(srv_kivc_t *c, header_t *hp);
// Appends the Cache-Control and Expires lines of the EXPIRES entries that fit the reply; 1, or
// -1 when the message could not grow (it is freed and *hpp cleared).
int add_expires(srv_kivc_t *c, const char *content_type, header_t **hpp);
// Appends data and a NUL to the message body; its offset, or -1.
int put_kivp_str(header_t **hpp, const char *data, int len);
// Error reply of c's http_status (the pending text goes to the error log first); 1.
int send_htsvr_error(srv_kivc_t *c, const char *extra);
int _clear_kivc(srv_kivc_t *c);
// Sets the status and the pending error text of the request.
void srv_set_error(srv_kivc_t *c, int status, const char *text);
// The pending error text goes to the manager's error log and is freed.
void srv_log_pending_error(srv_kivc_t *c);
// A string of the request message at an offset from its http_hdr, or null outside the body.
const char *srv_rq_str(header_t *hp, int off);

// --- Manager channel ---
int request_from_tproc(int i);
int srv_reply_to_tproc(int i);
int not_tproc_ready(int i, int count);
int tproc_close(tproc_t *t);
// Writes the manager channel's half-written and queued messages out on its (blocking) descriptor;
// 1, or -1 when a write fails (the message is dropped).
int srv_mox_flush(tproc_t *t);

// --- Control, signals and shutdown ---
int srv_mox_message(header_t *hp);
int kiv_register_notify(header_t *hp);
int logsync_request_msg(header_t *hp);
int spr_down_request(header_t *hp);
// The UNREGISTER that a DOWN held back while a request ran on c, once that request's reply is
// queued (called when the request record is cleared).
void srv_unregister_if_deferred(srv_kivc_t *c);
int _spr_reboot_request(srv_kivc_t *c, int count);
int unreg_reply_msg(srv_kivc_t *c, header_t *hp);
// Leaves (UNREGISTER to the manager with flags, normal end, exit 0) once no handler connection is
// left; 1 while some remain.
int srv_leave_if_done(int flags);
// Called when a graceful stop begins and before a restart leaves (an application server's stop
// hook); null for the script servers.
extern void (*srv_stop_hook)();
// Sent in REGISTER's etc: the services an application server may add at start-up; 0 otherwise.
extern int srv_reg_input2;
// UNREGISTER for a handler connection (header only), or null when memory runs out.
header_t *srv_unregister_msg(int flags);
void signal_control();
// Work the signal handlers left for the loop (SIGTERM, SIGCHLD); call once per pass.
void srv_signal_work();
// Children reaped by the loop are reported here (pid, status) so the program can forget them.
extern void (*srv_child_reaped)(int pid, int status);
// Ends what the program keeps running beside its requests (FastCGI applications); called first
// by every end of the process (DOWN, a restart, an abnormal end).
extern void (*srv_shutdown_handler)();
int htsvr_shutdown();
int _htsvr_normal_end();
int htsvr_abend();
// The program's hooks for the runtime library (abnormal end and manager-channel writer).
void srv_install_hooks();
// One pass over the handler connections and the manager channel after srv_wait.
void srv_service_links(bool clock_moved);
