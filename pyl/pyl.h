#pragma once
// The listener's private declarations: its globals, the table of listening points, the table of
// handler connections and the steps the main loop runs.

#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include "ovconfig.h"
#include "ovipc.h"
#include "ovsockaddr.h"

// --- Process state (main loop) ---

extern int _orvane_init_phase;     // 0 start, 3 registered, 2 memory attached, 4 handler table, 6 running
extern int _mox_fd;                // the manager link; -1 once closed
extern time_t _current_time;       // taken after every wait
extern int _Bflag;                 // -B: client points stay closed until CLILISTEN re-opens them
extern int bootpid;
extern char server_id[256];
extern int cloud_das;
extern int my_nodeno;
extern int kiv_maxuser;
extern int kiv_open_port_flag;     // ReusePortFlag: the handlers listen for clients themselves
extern int down_in_progress;
// This node's record in the attached image (null until segment 1 is attached); the handler
// counters in it are the listener's to write.
inline node_info_t *node() { return _shmc.node; }

// The unwind by the phase reached; closes the manager link last.
void pyl_shutdown();
int main_pyl(int argc, char **argv);
// Installs the listener's program hooks (done first in main_pyl).
void pyl_install_hooks();

// Sends a header-only message of the listener to the manager (blocking, whole); -1 without a link.
int pyl_send_to_mox(int msgtype, int rcode, int clid, int cd, int flags);

// --- Listening points ---

enum {
  LISTEN_TYPE_CLIENT = 1,
  LISTEN_TYPE_ADMIN = 2,
  LISTEN_TYPE_TCPGW = 32,
  LISTEN_TYPE_ZSV = 0x10000,
};
// Type masks of the operations.
constexpr int LISTEN_MASK_CLIENT = 0xffff;
constexpr int LISTEN_MASK_ZSV = 0x10000;
constexpr int LISTEN_MASK_ALL = -1;
constexpr int LISTEN_MASK_NONE = (int)0xFFFE0000u;

enum {
  LSTAT_FREE = 0,
  LSTAT_READY = 1,
  LSTAT_LISTEN = 21,
  LSTAT_BINDING = 23,
  LSTAT_BLOCK_LISTEN = 25,
};

// A bound port is retried this often and this many times before the point falls back to READY.
constexpr int LISTEN_RETRY_SECONDS = 10;
constexpr int LISTEN_RETRY_LIMIT = 10;
// Accept attempts per point and pass, so that one busy port cannot starve the others.
constexpr int ACCEPTS_PER_PASS = 100;
// Quiet period after a network failure before the points are made again.
constexpr int NET_RECOVERY_SECONDS = 15;

struct listen_t {
  int type;
  int status;
  int fd;
  ov_sockaddr_t sa;
  int ssl_flag;  // 0 plain; else the number of TLS definitions sharing the address (2 or more: SNI)
  int kivno;     // handler of a Java-engine point, else -1
  int rcount;    // failed bind attempts
  time_t etime;  // next bind attempt while BINDING
  bool nodelay = false;  // Nagle is off on the listening socket, so every accepted socket starts with it off
};

extern listen_t *_listen_set;
extern int max_listen_set_size;
extern int max_pyl_listen;
extern listen_t _listen_kiv;  // the handlers' Unix socket
extern int _clear_inet_flag;
extern time_t issue_time;
extern int blocklisten_used;
// The boot tool's start report (see ovboot_report.h) until the first handler registers, else -1.
extern int boot_report_fd;
extern time_t blocklisten_check_time;
extern int blocklisten_check_period;
extern int *blocklisten_vhost_status;

// Adds one address to the table's used entries: merged (a TLS definition counts into ssl_flag)
// or refused when the same address and port is there already. 1, or -1 when refused or full.
int listen_set_add(listen_t *set, int size, int type, const ov_sockaddr_t *sa, int ssl, int kivno, bool merge);
// Builds the table from the configuration image; 1, 0 when there is nothing to listen on, -1
// when an address is refused or memory runs out (no table then).
int init_listen_set();
void free_listen_set();
int prepare_listen_set(int mask, int kivi, int index);
int block_listen_set(int mask, int kivi, int index, int notify);
int is_clilisten_target(const listen_t *lp, int index);
int _check_listen(listen_t *lp);
int clilisten_request(int reply_fd, const header_t *hp);
int _pyl_listen_for_kiv();
void pyl_close_listen_for_kiv();
int clear_inet_socks();
int blocklisten_init();
int blocklisten_request(const header_t *hp);
void blocklisten_check();
// Seconds until the next attempt on the handlers' socket after `failures` failed binds; -1 when
// no further attempt is made.
int pyld_retry_delay(int failures);
// Descriptor message number of a point: 147/148/150, 169/170, 164/165, 163/168.
int listen_msgtype(const listen_t *lp);
// Up to ACCEPTS_PER_PASS clients from one point, each passed to a handler; the pass ends when
// the queue is empty. false when the remaining points are skipped (out of descriptors, network
// down, an unknown failure). pyl_accept is the accept step (tests count its calls): a
// non-blocking, close-on-exec client socket with Nagle off, or -1 with errno.
bool accept_batch(listen_t &l);
extern int (*pyl_accept)(const listen_t &l);

// --- Handler connections ---

struct pyl_kiv_t {
  int no;
  int fd;
  int pid;
  long status;            // 1 READY once registered
  int index;
  int err_cnt;            // consecutive failed descriptor sends
  unsigned int send_clifd;
  int accesslogfile_fd;
  tproc_t link;           // resumable read state of the connection
  unsigned serial;        // tells a reused descriptor from the one a poll reported
};

extern pyl_kiv_t *kiv_set;
extern int kiv_size;
extern int ready_kivs;
extern int next_kivi;

int init_kiv(int count);
pyl_kiv_t *kiv_add(int fd, int pid);
void kiv_del(pyl_kiv_t *kp);
void kiv_close(pyl_kiv_t *kp);
// Reads what the connection has; one whole message is handled. -1 when the link was closed.
int kiv_read(pyl_kiv_t *kp);
int pass_socket_to_kiv(int fd, int msgtype, int port, int kivi);
int pass_filefd_to_kiv(int fd, int logid, int kivi);
int init_accesslog();
int accesslog_open_request(const header_t *hp);
void pyl_free_kiv();

// A handler as the choice sees it.
struct kiv_load_t {
  bool ready;    // descriptor, registered and running
  int load;      // clients held + sockets passed but not yet taken
  int clicount;  // clients held
};
// Most candidates sharing the minimum load that the random pick chooses among.
constexpr int KIV_CHOICE_CANDIDATES = 100;
// The handler for the next client: the least loaded below 2 x maxuser, at random among equals;
// else round robin from *next, preferring those below maxuser. -1 when none is ready. `rnd`
// gives the random numbers.
int choose_kiv(const kiv_load_t *kivs, int count, int maxuser, int *next, long (*rnd)());

// A descriptor send that waits longer than this counts as failed.
constexpr int KIV_SEND_TIMEOUT_MS = 1000;
// Consecutive failed sends after which a handler's link is closed.
constexpr int KIV_SEND_ERROR_LIMIT = 10;
