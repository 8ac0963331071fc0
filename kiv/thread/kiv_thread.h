#pragma once
// Helper threads: the registry of the handler's threads, the task record and its pool, the
// submission of a task to a thread, the completion channel back to the event loop, and the task
// kit every request/completion pair goes through. What a task does is the business of the area
// that owns its kind: it places the body in the task table (kiv_thread_steps.h) and keeps its
// adapters and completions.
//
// The event-loop thread alone takes records from the pool, submits, and runs completions; a
// helper thread touches only the task it runs and what that task names.

#include <pthread.h>
#include <sys/queue.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "core/kiv_core_tables.h"
#include "ovmsg.h"
#include "ovshm.h"
#include "ovsockaddr.h"

struct cli_s;
struct spr_t;
class ov_reply_head;
struct ovev;

// --- Thread kinds and ids ---
typedef enum ov_thr_type_e {
  OV_THR_LOGGER = 0,
  OV_THR_WORKER = 1,
  OV_THR_SENDFILE = 2,
  OV_THR_ACCEPTOR = 3,
  OV_THR_BACKGROUND = 4,
  OV_THR_TTLDNSRESOLVE = 5,
} ov_thr_type_t;

// Task kind bits (wtask_s::type).
enum : int {
  WTASK_READFILE = 0x1,
  WTASK_SENDFILE = 0x2,
  WTASK_AUTHENT = 0x4,
  WTASK_DAV_PUT = 0x8,
  WTASK_DAV_MKCOL = 0x10,
  WTASK_DAV_COPY = 0x20,
  WTASK_DAV_PROPFIND = 0x40,
  WTASK_BYTERANGE = 0x100,
  WTASK_GZIP = 0x200,
  WTASK_DIRINDEX = 0x400,
  WTASK_SSL_ACCEPT = 0x1000,
  WTASK_SSL_CONNECT = 0x2000,
  WTASK_SSL_READ = 0x4000,
  WTASK_SSL_WRITE = 0x8000,
  WTASK_SSL_ACCEPTOR = 0x10000,
  WTASK_FILECREATE = 0x20000,
  WTASK_FILEDELETE = 0x40000,
  WTASK_LOGHANDLER = 0x10000000,
  WTASK_LOGLINE = 0x20000000,
  WTASK_DNS = 0x40000000,
};

// Kinds of object a task works on (wtask_s::object_type).
enum : int {
  WTASK_OBJ_SPR = 256,
  WTASK_OBJ_LISTEN = 512,
  WTASK_OBJ_PATH = 2048,
  WTASK_OBJ_CLI = 0x10000000,
};

// Limits the machinery is built around.
enum : int {
  WTASK_POOL_EXTRA = 1024,          // records beyond the handler's MaxUser share
  WTASK_POOL_DEFAULT = 16384,       // pool size when the share is below 1
  WTASK_FA_LOAD_BOUND = 16384,      // FA takes a worker only when its load is strictly below
  WTASK_COMPLETIONS_PER_TURN = 1024,
  WTASK_THREAD_STACK = 0x100000,
  WTASK_SENDFILE_UNIT = 67108864,   // piece size of a sendfile reply
  // Smallest HTTP/2 body the connection's writer reads from the file itself: a smaller one goes
  // out with its HEADERS in one write, which costs less than a write of its own.
  WTASK_H2_FILE_MIN = 65536,
  WTASK_TLS_KEY_FLAG = static_cast<int>(0x80000000u),
};

// --- Task record ---
struct whtml_s {
  int file_fd;          // -1 not open
  int read_unit;
  int fread_size;
  int use_sendfile;
  int64_t rem_fsize;
  int large_file;
  int64_t total_write;
  header_t *cache_hp;   // the copy for the response cache
  header_t *request;    // the request packet
  void *ctx;            // a kind's own context
};

struct wssl_s {
  void *ssl;
  int ssl_ind;
  char *buf;
  int buf_size;
  int rw_len;
  int retry_flag;
  int ssl_errno;
  int socket_errno;
};

struct wtask_s;
typedef void (*wtask_callback_t)(wtask_s *task);

struct wtask_s {
  int wid;              // asked for at submission (<= 0 any worker); then the running thread
  int type;
  ov_sockaddr_t new_sa;
  void *object;
  int object_type;
  int object_fd;
  whtml_s whtml;
  wssl_s wssl;
  header_t *whp;
  // The record of the reply head a worker built into whp, handed to the completion, which keeps
  // it for the client's carriage (HTTP/2 encodes the HEADERS frame from it); freed with the
  // descriptor when nobody took it.
  ov_reply_head *head;
  int woffset, roffset;
  int wtask_errno;      // -1: wtask_result_errstr explains the failure
  int wtask_result;
  const char *wtask_result_errstr;
  // A failure's text composed while the task ran (a library's reason, a name the peer gave):
  // wtask_result_errstr then points here, and the text lives as long as the task.
  char wtask_errbuf[256];
  wtask_callback_t callback;
  TAILQ_ENTRY(wtask_s) tlist_entry;
  // Whether a result of 0 may wait for the loop to collect it instead of travelling the
  // completion socket, and where that stands (WTASK_PARK_*); touched only through the park calls.
  int park;
};
TAILQ_HEAD(wtask_s_list_head, wtask_s);

// --- Thread records and registry ---
typedef int64_t aop_val_t;

// Bits of a monitor: work queued, stop.
enum { WTHR_MON_WORK = 0x1, WTHR_MON_STOP = 0x2 };
struct ov_monitor_t {
  int bits = 0;
  std::mutex lock;
  std::condition_variable cond;
};

struct ov_wthr_s {
  int wid = 0;
  ov_thr_type_t type = OV_THR_WORKER;
  char name[32] = {};
  ov_monitor_t mon;
  wtask_s_list_head tlist_head = {nullptr, &tlist_head.tqh_first};
  std::atomic<aop_val_t> tlist_lock{0};
  std::atomic<aop_val_t> reqs{0};
  int status = 0;                     // sendfile threads: 1 idle, 2 busy
  wtask_s *task = nullptr;            // the task handed to a sendfile thread
  ov_wthr_s *next = nullptr;          // link in an idle list
  // Set (under tlist_lock) by a thread that ends; it is then never chosen again.
  std::atomic<int> gone{0};
  bool started = false;               // a thread runs on this record (pthread_create succeeded)
  pthread_t tid{};
};
typedef ov_wthr_s ov_wthr_t;

struct ov_vars_s {
  int sum_thrs;
  int log_thrs;
  int worker_thrs;
  int sendfile_thrs;
  int acceptor_thrs;
  int ttldnsresolve_thrs;
  int next_wschedule;
  int sendfile_wid;
  int ttldnsresolve_wid;
  ov_wthr_t *wthrs;
  std::atomic<aop_val_t> wthr_ready_cnt;
  ov_wthr_t *sendfile_thrs_head;
  ov_wthr_t *ttldnsresolve_thrs_head;
};
typedef ov_vars_s ov_vars_t;

extern ov_vars_t *ov_vars;
extern int completion_worker_socket;
extern int async_completion_socket;
extern int ready_sendfile_threads;
extern int ready_acceptor_threads;
extern int use_accesslog_thread;
extern int sslhandshake_byworker;
extern int cli_sendbufsize;
// SendfileThreshold (0: never sendfile), taken by start-up.
extern int wtask_sendfile_threshold;
extern kivthread_stat_t *_shms_kivthread;
// The access-log thread's read end of its socket pair (Part of the access-log thread's set-up).
extern int accesslog_thread_socket;
// The access-log write end wtask_init returned; wtask_request_accesslog writes there.
extern int kiv_accesslog_write_end;

// What start-up takes from the configuration; wtask_init fills it from the image, tests build
// it directly.
struct wtask_config_t {
  int worker_threads;        // W
  int sendfile_threads;      // S (0 when the threshold is 0)
  int acceptor_threads;      // A
  int accesslog_thread;
  int sslhandshake_byworker;
  int sendfile_threshold;
  int schedule;              // 1 FA, anything else RR
  int ttldnsresolve;         // 1: this handler runs the DNS thread
  int background;            // 1: this handler runs the disk-cache background thread
  int pool_size;             // task records
  int kivi;                  // handler index: its first statistics row is kivi x rows_per_kiv
  int rows_per_kiv;          // statistics rows per handler (H x (W+S+A+1))
  kivthread_stat_t *rows;    // the statistics rows of the node
};
// The configuration of this handler as the image gives it.
void wtask_config_from_image(wtask_config_t *cfg);

// --- Start-up (kiv_thread_init.cpp) ---
// Starts the threads and builds the pool. 0, or -1 after logging; on -1 nothing is left that a
// submission could reach (wtask_ready() is false).
int wtask_init(int *completion_read_end, int *accesslog_write_end);
int wtask_init_with(const wtask_config_t &cfg, int *completion_read_end, int *accesslog_write_end);
// Stops and joins every registry thread and frees what wtask_init built. The handler never calls
// it (its threads end with the process); tests and a failed start-up do.
void wtask_fini();
// True once wtask_init succeeded: the pool exists and at least one worker runs.
bool wtask_ready();
// The event-loop read callback of the completion read end.
void async_completion_cb(ovev *ev, void *arg);
// Start-up's whole share: wtask_init, then the completion read end made non-blocking and
// registered on the loop. 0, or -1 (logged); the handler runs on without helper threads then.
int kiv_threads_start();

// --- Pool and submission (kiv_thread_queue.cpp) ---
wtask_s *wtask_get_descriptor();
void wtask_free_descriptor(wtask_s *task);
int wtask_pool_free_count();
int wtask_submit_request(wtask_s *task);
// The worker FA or RR would take for a task with no wanted thread; 0 when no worker runs.
int wtask_choose_worker();
// Sleep until work or stop: 0 work, 1 stop.
int wthr_wait(ov_wthr_t *t);
// Takes the first queued task of a thread, or null.
wtask_s *wthr_take(ov_wthr_t *t);
// Appends under the thread's lock; false when the thread has gone (nothing appended).
bool wthr_append(ov_wthr_t *t, wtask_s *task);
// Wakes a thread for queued work.
void wthr_signal(ov_wthr_t *t, int bits);
// Puts a sendfile thread back on the idle list; the sendfile completion calls it.
void wtask_sendfile_thread_idle(int wid);

// --- Threads (kiv_thread_worker.cpp) ---
void *wtask_worker(void *arg);
void *wtask_blocking_worker(void *arg);
// The thread's id, or 0 on a thread that is none of the registry's.
int wtask_self_wid();
// Runs the body of the task's kind from the task table on the calling thread (the worker loop's
// choice, kiv_thread_steps.h).
void wtask_run_step(ov_wthr_t *self, wtask_s *task);
// Writes a finished task to the completion socket; a write that keeps failing hands the task to
// the loop's drain list instead and returns -1 (the caller then ends its thread).
int wtask_post_completion(wtask_s *task);
// Writes used for the completion socket; tests replace it to make the write fail.
extern ssize_t (*wtask_completion_write)(int fd, const void *buf, size_t len);

// --- Completion channel (kiv_thread_completion.cpp) ---
int wtask_process_responses(int fd);
// Parking. A task whose result 0 means "its object waits for its peer" (a server handshake that
// has written its flight and waits for the client's answer) need not wake the loop: the loop
// comes to the object anyway when the peer answers, closes or times out, and collects the task
// then. The adapter allows it before submission (loop); the worker parks such a result instead of
// writing it to the socket; the loop's collect runs the completion of a parked task at once and
// otherwise makes sure the worker writes it as any other. Either side's one atomic exchange
// decides, so a task is handed back exactly once, and the worker never touches it once parked.
enum { WTASK_PARK_NONE = 0, WTASK_PARK_ALLOWED = 1, WTASK_PARK_PARKED = 2, WTASK_PARK_CLAIMED = 3 };
void wtask_allow_park(wtask_s *task);
// Worker: true when the task was parked (the caller hands nothing back and forgets it).
bool wtask_park(wtask_s *task);
// Loop: true when the task was parked and its completion has run now; false when it is still
// running (its completion then comes through the socket) or was never allowed to park.
bool wtask_collect_parked(wtask_s *task);
// Runs the completions of tasks handed back without the socket. The loop calls it each turn.
void wtask_drain_orphans();
// Queues a task for wtask_drain_orphans (any thread).
void wtask_orphan(wtask_s *task);
void selector_logger_cb(wtask_s *task);
// The log hook of helper threads (ovhooks_t::log_request_to_selector).
void kiv_log_request_to_selector(char *buf, int len, int noconsole);

// --- Background thread (kiv_thread_background.cpp) ---
void *wtask_background(void *arg);

// --- Acceptor threads (kiv_thread_acceptor.cpp) ---
// Starts a detached acceptor thread for a task that owns its accepted socket: 1, or -2 (KIV-00520,
// the record back in the pool). The thread runs the table's acceptor body and hands the task back.
int wtask_submit_acceptor(wtask_s *task);
void *wtask_blocking_sslaccept(void *arg);
// The first half of an acceptor task's completion: the thread is counted off.
void wtask_acceptor_done();

// --- Access-log thread (kiv_thread_alog.cpp) ---
struct aloghandler_t;
// Bytes a collecting slot may gather while the thread holds every slot the loop could spare:
// past them the loop writes the buffer itself, so that a stuck thread neither loses records nor
// makes the loop's buffer grow without bound.
enum { ALOG_KEEP_MAX = 1024 * 1024 };
// Body of the "ACCESSLOG" thread (id 0): appends the handed-over buffers to the log files and
// copies them to the log's remote log handlers.
void *wtask_logger(void *arg);
// 0 connected (for http with the request head sent), -1 failed (so_error, ltime set).
int create_log_rserver_connection(aloghandler_t *h);
// Drops a failed connection; ltime becomes the failure time ReconnectTime counts from.
void loghandler_socket_error(aloghandler_t *h);
// Loop completion of a thread report: result = handler index, errno 0 idle close, else failure.
void logger_eresult_cb(wtask_s *task);
// File writes and syncs of the thread; tests replace them to inject a failure or count syncs.
extern ssize_t (*alog_file_write)(int fd, const void *buf, size_t len);
extern int (*alog_file_fsync)(int fd);

// --- The task kit (kiv_thread_adapters.cpp) ---
// What the request adapters and completions of every area go through: a task record (null after
// KIV-00318); the record filled for a client or a server-process link with its kind and
// completion, and counted on the connection; the first half of a completion (counted off,
// reading re-armed, for a client unless its reader suspended it); the record freed and forgotten
// on the connection; whether a close arrived meanwhile; the worker's error logged (KIV-00317).
wtask_s *wtask_take();
void wtask_bind_cli(wtask_s *task, cli_s *c, int kind, wtask_callback_t done);
void wtask_cli_done(cli_s *c);
void wtask_release_cli(cli_s *c, wtask_s *task);
bool wtask_close_pending(const cli_s *c);
// The client's parked task collected (wtask_collect_parked): true when a completion ran.
bool wtask_collect_cli(cli_s *c);
void wtask_bind_spr(wtask_s *task, spr_t *s, int kind, wtask_callback_t done);
void wtask_spr_done(spr_t *s);
void wtask_release_spr(spr_t *s, wtask_s *task);
bool wtask_close_pending(const spr_t *s);
void wtask_log_error(const wtask_s *task);
// A body's failure: result -1 with the errno and the coded text its completion reports.
void wtask_fail(wtask_s *task, int err, const char *text);
// The task's client: the object of a client task, else null.
cli_s *wtask_cli(const wtask_s *task);

// Access-log hand-off (kiv_thread_alog.cpp). After every loop turn: every slot with records
// waiting goes to the access-log thread, or to the common delivery when the thread is not used or
// its log has no descriptor yet.
void kiv_wtask_accesslog();
// LOGSYNC 145: the waiting buffers of every log ask the thread for a file sync.
int logsync_request_msg(int i, header_t *hp);
// The process ends: what is waiting is handed over, and the thread is given a bounded time to
// write what it holds.
void kiv_alog_finish();
// Closes a replaced log descriptor once no slot handed to the thread carries it.
void alog_close_when_unused(int fd);
void spr_aworker_reset_state(spr_t *s);
int write_to_server_error(spr_t *s);
// Closes a client, or marks the close pending while tasks of it are in flight; the completion of
// the last one closes it.
void wtask_close_cli(cli_s *c);
