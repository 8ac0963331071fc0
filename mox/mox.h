#pragma once
// The system manager's own declarations: its clock and start-up phase, the peer-process table
// with the manager's fields, the registries that tie registered processes to their roles, the
// shutdown state, and the operations the manager's files call on each other.

#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include "ovconfig.h"
#include "ovipc.h"
#include "ovmsg.h"

// --- Clock, phase, options ---

// Current time: set at start and after every wait of the loop; every time stamp of the manager
// (and of its logger) reads it.
extern time_t mox_now;
// 0 nothing, 2 segments created, 3 manager socket open, 5 tables ready, 6 running.
extern int _orvane_init_phase;

extern int mox_bootpid;          // -b: boot tool to signal when the start-up is complete
extern char mox_sysid[256];      // -I: system id, passed on to every restarted process
extern int mox_dflag;            // -D: passed on to restarted processes
extern int mox_zflag;            // -z: passed on to restarted handlers
extern int mox_verbose;          // -L
extern char mox_requester[256];  // -N
extern pid_t mox_pid;

// This node's record in the configuration image (null until segment 1 is made).
inline const node_info_t *node() { return _shmc.node; }

// --- Peer table ---

// Status values of a peer slot.
enum {
  MOX_TPROC_CONNECTED = 0,
  MOX_TPROC_REGISTERED = 1,
  MOX_TPROC_UNREGISTERED = 5,  // orderly leave announced, or stopped: its close restarts nothing
  MOX_TPROC_DOWN_WAIT = 6,     // told to go down and awaited
};

// Registration flag of a server process: start it again when it leaves with UNREGISTER.
constexpr int MOX_FLAG_RESTART_ON_LEAVE = 2;

// Seconds an accepted connection has to register before its slot may be given to another: the
// node's own processes register as soon as they connect.
constexpr int MOX_REGISTER_WAIT = 3;

// The node's path directory (manager socket, PID file) when the manager has to create it: the
// boot and shutdown tools trust what they find there only when others cannot write to it.
constexpr mode_t MOX_PATHDIR_MODE = 0750;

// The largest descriptor the table takes; the loop watches every one of them.
constexpr int MOX_FD_SETSIZE = 16384;

// A peer or node link that has accepted nothing for this many one-second counts is given up.
constexpr int MOX_BLOCKED_WRITE_LIMIT = 500;
// Messages taken from one peer or node link in one pass, so that one busy link cannot starve the rest.
constexpr int MOX_READS_PER_PASS = 16;

// The manager's fields of a peer slot beside the channel record tproc[i] of the runtime
// library (descriptor, kind in type, status, queue, read and write state, trycount, etime).
struct mox_tpx_t {
  int subtype;     // server type of a server process, else 0
  int index;       // handler index, server-process slot or administration slot; -1 none
  int pid;         // process id as the socket's credentials give it; -1 none
  int svri;        // server position of a server process; -1 none
  int flags;       // registration or UNREGISTER flags (MOX_FLAG_RESTART_ON_LEAVE)
  int nping_cnt;   // 1 while a keep-alive ping is unanswered
  time_t ltime;    // last read or write on the connection
  time_t accepted; // when the connection was accepted (it must register soon after)
  pid_t gcore_pid; // core-image writer running for this peer; 0 none
  time_t gcore_start;
  int gcore_done;    // the writer has ended; gcore_status holds its wait status
  int gcore_status;
  int close_pending; // a write failed: the loop closes the peer
};
extern mox_tpx_t *tpx;          // tproc_size entries, parallel to tproc
extern int mox_tproc_maxi;      // highest slot in use, -1 none

// --- Registries ---

struct pyl_t {
  int tproci;         // slot of the registered listener, -1 none
  int rscount;        // restarts in the current series
  time_t last_restart;
  int rsacount;       // restarts since start
};
struct kiv_t {
  int tproci;
  int rscount;
  time_t last_restart;
  int rsacount;
  int nkiv_reg_safe;  // set once the handler reported ready
};
struct spr_t {
  int tproci;         // connection holding this server-process slot, -1 free
};
struct adm_t {
  int tproci;         // -1 free
  int type;           // administration client kind given at registration
};
struct svr_t {
  int minproc, maxproc, wsproc;
  int status;         // 1 once a process registered
  int ascount;        // pending on-demand starts
  int rscount;
  time_t last_restart;
  int rsacount;
  int rbcount;        // requested restarts
  int akivcnt;        // handlers still to answer a stop preparation
  int notready;
  time_t astime;      // time of the last on-demand request
};

constexpr int MOX_ADM_SLOTS = 10;

extern pyl_t mox_pyl;
extern kiv_t *mox_kiv;     // node kiv entries
extern int mox_kiv_count;
extern spr_t *mox_spr;     // maxsprs entries (at least 1)
extern int mox_spr_count;
extern adm_t mox_adm[MOX_ADM_SLOTS];
extern svr_t *mox_svr;     // svr_count entries
extern int mox_svr_count;

// --- Registration and shutdown state ---

extern int ready_kivs;        // registered handlers
extern int ready_sprs;        // registered server processes
extern int ready_zsvport;     // Java-engine listening points reported ready
extern int booti, downi;      // slots of the boot and shutdown tools, -1 none
extern int vflag;             // the boot tool's registration flags
extern int orvane_down_start; // 0 none or partial, 1 servers, 2 listener, 3 handlers, 4 done
extern int saved_downi;       // slot that asked for the running DOWN
extern int down_wait_count;   // processes awaited
extern int down_flag;         // scope of the running DOWN
extern int mox_exit_sw;       // set when the manager is to end

// --- Operations ---

// mox_main.cpp
int main_mox(int argc, char **argv);
[[noreturn]] void mox_normal_end(int type);
int not_tproc_ready(int i, int count);
// The manager's runtime hooks: its channel writer, which leaves closing a failed channel to the
// loop (the writer runs inside handlers that still use the slot), and its abnormal end, which
// ends the node in order. mox_install_hooks puts both in the runtime's table at start.
int mox_reply_to_tproc(int i);
int mox_abend_control();
void mox_install_hooks();

// mox_proc.cpp
int init_tproc();
int init_pyl();
int init_kiv();
int init_spr();
int init_adm(int count);
int init_svr();
int tproc_add(int fd, int type, int index, int pid, int svri);
// False while every peer slot is taken and a connection that has not registered yet may still be
// given up (MOX_REGISTER_WAIT): new connections then wait in the socket's backlog instead of
// being refused. Frees what it can first: peers that said goodbye, unregistered connections whose
// peer has closed, and unregistered connections older than MOX_REGISTER_WAIT.
bool tproc_accept_ready();
int tproc_close(int i);
int tproc_del(int i);
int tproc_kill(int i);
int kiv_add(int i);
int kiv_del(int kivi);
int pyl_add(int i);
int pyl_del();
int spr_add(int i, const char *svrname, int *svri, int svgno);
int spr_del(int spri);
int adm_add(int i, const header_t *hp);
int adm_del(int admi);
// Takes slot i's process out of the table of its kind (listener, handler, server process,
// administration client, boot or shutdown tool) when it still holds the entry there.
int tproc_release_entry(int i);
// A process the shutdown waited for has left: counts it off, and the last one starts phase 2.
void down_wait_leave(tproc_t &c);
int get_tproci_by_spri(int spri);
int notify_spr(int kivi, int msgtype);
int notify_kiv(int msgtype);
int restart_tproc(int kind, int index, const char *progname, int rsno, int flags);
int exec_tproc_envfile(const char *path, char **argv, const char *envfile);
int _chk_kiv(time_t now, int interval);
int _gcore_check();
// A child of the manager ended (reaped by the loop): notes a finished core-image writer.
void mox_child_ended(pid_t pid, int status);
// Children the manager started: forgotten once registered or ended; those left are killed when
// the manager ends.
void started_forget(pid_t pid);
void started_kill_unregistered();
int _down_wait_check(time_t now);
int _debug_dump(int i, const void *debug_ring);
int mox_exit_check();
int mox_listen_for_proc();
void mox_close_listen();
// Removes the socket files of the listener (PathDir + "pyld") and of the handlers (PathDir +
// "kivd" + index), for processes killed before they could remove their own.
void remove_node_socket_files();
const char *mox_tproc_name(int i);
// The running manager's socket descriptor (-1 none).
extern int mox_listen_fd;

// mox_reg.cpp
int register_msg(int i, header_t *hp);
int unregister_msg(int i, header_t *hp);
int auto_sprboot_request_msg(header_t *hp);
int auto_sprdown_request_msg(header_t *hp);
int down_request_msg(int i, header_t *hp);
// Shutdown of the whole node (scope 0): servers first, then the listener, then the handlers.
int down_whole_node(int immediate);
// The verbose boot tool's connection ended: its end stops the node. Returns 1 when a shutdown began.
int verbose_boot_gone(int i);
int kiv_register_notify_msg(header_t *hp);
int kiv_ready_msg(int i, header_t *hp);
int pyl_register_notify_msg(int i, header_t *hp);
int sprreboot_request_msg(int i, header_t *hp);
int svrdown_prepare_reply(header_t *hp);
int accesslogfile_open_reply_msg(int i, header_t *hp);
int send_downmsg_to_tproc(int i, int immediate);
int start_down_phase2(int force);
int svrdown_prepare(int svri);
int send_urgent_msg_to_console();
int init_down_state();
// The DOWN requester's channel, or null.
tproc_t *mox_down_requester();

// mox_pid.cpp
int backup_tproc_info(int status, int type, int index, int pid, int svri);
int mox_pidfile_close();
int mox_pidfile_remove();
int _init_orvane_lock();
int _terminate_orvane_lock();
// The domain lock file of the node with this ShmKey in dir (the shared lock directory at run
// time). Create: refuses a dir that is a link or not a directory of root or of this user, creates
// a missing one; 1, or -1 (logged). Remove: the file, then dir when empty; 1.
int mox_lock_create(const char *dir, int shmkey);
int mox_lock_remove(const char *dir, int shmkey);
