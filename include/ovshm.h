#pragma once
// Shared-memory segments 2 to 4 of a node: the statistics rows (segment 2), the server-process
// rows, handler counters and access-log file table (segment 3) and the in-memory log rings
// (segment 4). The manager creates them; every other process attaches them. The rows are read
// and written by several programs at once, so every size and offset below is a format.
//
// Segment 2: node_stat_t x N, clilisten_stat_t x (V + 1), tproc_stat_t x (J + 4),
//   svr_stat_t x J*S, zsv_stat_t x J*Z, svc_stat_t x J*C, cli_stat_t x J*U, rpg_stat_t x J*G,
//   rproxy_stat_t x J*P, tcpgw_stat_t x J*T, kivthread_stat_t x J*H*(w + s + a + 1);
//   the per-handler arrays are handler-major.
// Segment 3: spr_stat_t x J*M (handler-major), kiv_stat_t x J, logfile_stat x L.
// Segment 4: the manager, listener and handler rings (tproc_log), then the server rings
//   (svr_log), 256 bytes a line.

#include <semaphore.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <type_traits>

#include "ovlog.h"
#include "ovsockaddr.h"

static_assert(sizeof(time_t) == 8, "times in the rows are 64-bit seconds");
static_assert(sizeof(struct timeval) == 16 && offsetof(struct timeval, tv_usec) == 8,
              "timevals in the rows are 64-bit seconds and 64-bit microseconds");
static_assert(sizeof(sem_t) == 32, "the access-log lock takes 32 bytes");

// One ring line of segment 4.
enum { OVSHM_RING_LINE = 256 };

// Breadcrumb ring of one process: one word per function entry, (line << 16 | file << 8 | repeat).
union debug_stack_u {
  char c[4];
  uint32_t line;
};
struct debug_info_t {
  uint32_t index;  // slots begun so far; the current slot is index % 128
  int32_t signo;   // the last fatal signal the process caught
  debug_stack_u stack[128];
};
static_assert(sizeof(debug_info_t) == 520);
static_assert(offsetof(debug_info_t, index) == 0);
static_assert(offsetof(debug_info_t, signo) == 4);
static_assert(offsetof(debug_info_t, stack) == 8);

// --- Segment 2 ---

struct node_stat_t {
  time_t nstime;   // time the node's manager started
  int32_t status;  // 1 up, 0 down or unknown
};
static_assert(sizeof(node_stat_t) == 16);
static_assert(offsetof(node_stat_t, nstime) == 0);
static_assert(offsetof(node_stat_t, status) == 8);

struct clilisten_stat_t {
  int32_t no;
  int32_t status;  // 1 listening, 25 blocked; written by the listener
};
static_assert(sizeof(clilisten_stat_t) == 8);
static_assert(offsetof(clilisten_stat_t, no) == 0);
static_assert(offsetof(clilisten_stat_t, status) == 4);

struct tproc_stat_t {
  time_t pstime;                  // start time of the process in this row
  int32_t status;                 // 1 running, 0 not
  int32_t pid;                    // -1 none
  debug_info_t debug;             // the process's breadcrumb ring
  inmemory_info_t inmemory_log;   // head of its in-memory log ring
};
static_assert(sizeof(tproc_stat_t) == 552);
static_assert(offsetof(tproc_stat_t, pstime) == 0);
static_assert(offsetof(tproc_stat_t, status) == 8);
static_assert(offsetof(tproc_stat_t, pid) == 12);
static_assert(offsetof(tproc_stat_t, debug) == 16);
static_assert(offsetof(tproc_stat_t, inmemory_log) == 536);

struct svr_stat_t {
  int32_t _padding_tmp;
  int32_t status;       // server state as seen by that handler
  uint32_t requests;    // requests handed to the server
  uint32_t pcount;      // requests in progress
  uint32_t qcount;      // requests waiting in the server queue
  uint32_t qpcount;     // queued requests of raised priority
  uint32_t emaxcount;   // requests refused because the queue was full
  uint32_t asqcount;    // on-demand starts requested
  uint32_t rscount;     // restarts (the manager adds to the first handler's row)
  uint32_t rbcount;     // requested reboots (the manager adds to the first handler's row)
};
static_assert(sizeof(svr_stat_t) == 40);
static_assert(offsetof(svr_stat_t, _padding_tmp) == 0);
static_assert(offsetof(svr_stat_t, status) == 4);
static_assert(offsetof(svr_stat_t, requests) == 8);
static_assert(offsetof(svr_stat_t, pcount) == 12);
static_assert(offsetof(svr_stat_t, qcount) == 16);
static_assert(offsetof(svr_stat_t, qpcount) == 20);
static_assert(offsetof(svr_stat_t, emaxcount) == 24);
static_assert(offsetof(svr_stat_t, asqcount) == 28);
static_assert(offsetof(svr_stat_t, rscount) == 32);
static_assert(offsetof(svr_stat_t, rbcount) == 36);

struct zsv_stat_t {
  int32_t _padding_tmp;
  int32_t svri;                     // server position; -1 unused row
  int32_t zengineno;                // engine number; -1 unused row
  int32_t connections;
  char zengineid[128];
  char zenginenm[128];
  uint32_t requests;
  uint32_t requestCountWithSticky;  // requests routed by session stickiness
  uint32_t count;                   // completed requests
  struct timeval ttime;             // total service time
  int32_t recved_max_zsvcnt;        // largest connection count announced by the engine
  int32_t todo_close_zsvcnt;
  int32_t cur_closed_zsvcnt;
  int32_t cur_session_cnt;
  int32_t thread_threshold;
  char addrstr[96];                 // engine address text
};
static_assert(sizeof(zsv_stat_t) == 424);
static_assert(offsetof(zsv_stat_t, _padding_tmp) == 0);
static_assert(offsetof(zsv_stat_t, svri) == 4);
static_assert(offsetof(zsv_stat_t, zengineno) == 8);
static_assert(offsetof(zsv_stat_t, connections) == 12);
static_assert(offsetof(zsv_stat_t, zengineid) == 16);
static_assert(offsetof(zsv_stat_t, zenginenm) == 144);
static_assert(offsetof(zsv_stat_t, requests) == 272);
static_assert(offsetof(zsv_stat_t, requestCountWithSticky) == 276);
static_assert(offsetof(zsv_stat_t, count) == 280);
static_assert(offsetof(zsv_stat_t, ttime) == 288);
static_assert(offsetof(zsv_stat_t, recved_max_zsvcnt) == 304);
static_assert(offsetof(zsv_stat_t, todo_close_zsvcnt) == 308);
static_assert(offsetof(zsv_stat_t, cur_closed_zsvcnt) == 312);
static_assert(offsetof(zsv_stat_t, cur_session_cnt) == 316);
static_assert(offsetof(zsv_stat_t, thread_threshold) == 320);
static_assert(offsetof(zsv_stat_t, addrstr) == 324);

struct svc_stat_t {
  int32_t _padding_tmp;
  uint32_t count;         // completed requests of the service
  uint32_t cqcount;       // requests queued for the service now
  uint32_t qcount;        // requests that waited in a queue
  struct timeval ttime;   // total service time
  struct timeval qtime;   // total queue time
};
static_assert(sizeof(svc_stat_t) == 48);
static_assert(offsetof(svc_stat_t, _padding_tmp) == 0);
static_assert(offsetof(svc_stat_t, count) == 4);
static_assert(offsetof(svc_stat_t, cqcount) == 8);
static_assert(offsetof(svc_stat_t, qcount) == 12);
static_assert(offsetof(svc_stat_t, ttime) == 16);
static_assert(offsetof(svc_stat_t, qtime) == 32);

struct cli_stat_t {
  int32_t ssl_yn;             // 1 when the client uses TLS
  int32_t http2_yn;           // 1 when the client speaks HTTP/2
  int32_t status;             // slot state (0 free)
  time_t litime;              // time of the last input
  time_t lotime;              // time of the last output
  struct timeval stime;       // start of the current request
  uint32_t pcount;            // requests in progress
  uint32_t requests;          // requests on this connection
  int32_t vhosti;
  int32_t svri;
  int32_t spri;
  int32_t rproxyi;
  int32_t enable_queueing;
  int32_t reschedule_count;
  int32_t next_rclii;         // next client slot of the same reverse-proxy connection chain; -1 end
  int32_t retry_dns_resolve;
  ov_sockaddr_t remote_sa;
  ov_sockaddr_t local_sa;
  char usrname[16];           // authenticated user name
};
static_assert(sizeof(cli_stat_t) == 368);
static_assert(offsetof(cli_stat_t, ssl_yn) == 0);
static_assert(offsetof(cli_stat_t, http2_yn) == 4);
static_assert(offsetof(cli_stat_t, status) == 8);
static_assert(offsetof(cli_stat_t, litime) == 16);
static_assert(offsetof(cli_stat_t, lotime) == 24);
static_assert(offsetof(cli_stat_t, stime) == 32);
static_assert(offsetof(cli_stat_t, pcount) == 48);
static_assert(offsetof(cli_stat_t, requests) == 52);
static_assert(offsetof(cli_stat_t, vhosti) == 56);
static_assert(offsetof(cli_stat_t, svri) == 60);
static_assert(offsetof(cli_stat_t, spri) == 64);
static_assert(offsetof(cli_stat_t, rproxyi) == 68);
static_assert(offsetof(cli_stat_t, enable_queueing) == 72);
static_assert(offsetof(cli_stat_t, reschedule_count) == 76);
static_assert(offsetof(cli_stat_t, next_rclii) == 80);
static_assert(offsetof(cli_stat_t, retry_dns_resolve) == 84);
static_assert(offsetof(cli_stat_t, remote_sa) == 88);
static_assert(offsetof(cli_stat_t, local_sa) == 220);
static_assert(offsetof(cli_stat_t, usrname) == 352);

struct rpg_stat_t {
  int32_t _padding_tmp;
  int32_t pcount;            // requests in progress
  int32_t qcount;            // requests queued
  int32_t prev_sched_index;  // member chosen last
  int32_t lb_status;         // load-balancing state
  time_t lb_backup_ctime;    // time the backup member was taken into use
};
static_assert(sizeof(rpg_stat_t) == 32);
static_assert(offsetof(rpg_stat_t, _padding_tmp) == 0);
static_assert(offsetof(rpg_stat_t, pcount) == 4);
static_assert(offsetof(rpg_stat_t, qcount) == 8);
static_assert(offsetof(rpg_stat_t, prev_sched_index) == 12);
static_assert(offsetof(rpg_stat_t, lb_status) == 16);
static_assert(offsetof(rpg_stat_t, lb_backup_ctime) == 24);

struct rproxy_stat_t {
  int32_t _padding_tmp;
  int32_t pcount;                 // requests in progress
  int32_t scount;                 // completed requests
  int32_t qcount;                 // requests queued
  int32_t ssl_yn;                 // 1 when TLS is used toward the back end
  int32_t rclii;                  // first client slot of the connection chain; -1 none
  int32_t server_connections;
  int32_t websocket_connections;
  struct timeval ttime;           // total service time
  time_t failback_ctime;          // time of the last fail-back check
  int32_t failover_status;
  ov_sockaddr_t server_sa;        // resolved back-end address
  int32_t dns_ttl;                // time to live of the resolved address
};
static_assert(sizeof(rproxy_stat_t) == 200);
static_assert(offsetof(rproxy_stat_t, _padding_tmp) == 0);
static_assert(offsetof(rproxy_stat_t, pcount) == 4);
static_assert(offsetof(rproxy_stat_t, scount) == 8);
static_assert(offsetof(rproxy_stat_t, qcount) == 12);
static_assert(offsetof(rproxy_stat_t, ssl_yn) == 16);
static_assert(offsetof(rproxy_stat_t, rclii) == 20);
static_assert(offsetof(rproxy_stat_t, server_connections) == 24);
static_assert(offsetof(rproxy_stat_t, websocket_connections) == 28);
static_assert(offsetof(rproxy_stat_t, ttime) == 32);
static_assert(offsetof(rproxy_stat_t, failback_ctime) == 48);
static_assert(offsetof(rproxy_stat_t, failover_status) == 56);
static_assert(offsetof(rproxy_stat_t, server_sa) == 60);
static_assert(offsetof(rproxy_stat_t, dns_ttl) == 192);

struct tcpgw_array_t {
  int32_t _padding_tmp;
  int32_t no;             // entry number as set by the handler
  int32_t pcount;         // connections being relayed
  int32_t connections;    // connections relayed
  struct timeval ttime;   // total relay time
};
static_assert(sizeof(tcpgw_array_t) == 32);
static_assert(offsetof(tcpgw_array_t, _padding_tmp) == 0);
static_assert(offsetof(tcpgw_array_t, no) == 4);
static_assert(offsetof(tcpgw_array_t, pcount) == 8);
static_assert(offsetof(tcpgw_array_t, connections) == 12);
static_assert(offsetof(tcpgw_array_t, ttime) == 16);

// One entry per back-end address of the TCPGW (its server_sa positions, at most 100).
enum { OVSHM_TCPGW_ENTRIES = 100 };
struct tcpgw_stat_t {
  tcpgw_array_t arr[OVSHM_TCPGW_ENTRIES];
};
static_assert(sizeof(tcpgw_stat_t) == 3200);
static_assert(offsetof(tcpgw_stat_t, arr) == 0);

struct kivthread_stat_t {
  int32_t no;                    // thread number
  int32_t status;                // thread state (0 unused row)
  uint32_t tcount;               // tasks taken
  uint32_t pcount;               // tasks in progress
  int32_t task_type;             // kind of the current task
  time_t ctime;                  // start of the current task
  int32_t run_acceptor_threads;  // acceptor threads running
  char kivthread_id[32];         // thread name
};
static_assert(sizeof(kivthread_stat_t) == 72);
static_assert(offsetof(kivthread_stat_t, no) == 0);
static_assert(offsetof(kivthread_stat_t, status) == 4);
static_assert(offsetof(kivthread_stat_t, tcount) == 8);
static_assert(offsetof(kivthread_stat_t, pcount) == 12);
static_assert(offsetof(kivthread_stat_t, task_type) == 16);
static_assert(offsetof(kivthread_stat_t, ctime) == 24);
static_assert(offsetof(kivthread_stat_t, run_acceptor_threads) == 32);
static_assert(offsetof(kivthread_stat_t, kivthread_id) == 36);

// --- Segment 3 ---

struct spr_stat_t {
  int32_t _padding_tmp;
  int32_t version;                // protocol version of the connection
  uint32_t requests;              // requests sent on this slot
  uint32_t count;                 // completed requests
  int32_t svci;                   // service slot of the current request; -1 none
  int32_t clid;                   // client id of the current request; -1 none
  int32_t clid_ex;                // second client word
  int32_t status;                 // slot state
  int32_t client_status;          // state of the client being served
  int32_t flow_control;
  struct timeval ttime;           // total service time
  struct timeval stime;           // start of the current request
  time_t pstime;                  // process start time
  int32_t pid;
  uint32_t first_sched_count;     // times the slot was chosen first
  char zengineid[128];            // engine identifier (Java engines)
  char zenginenm[128];            // engine name
  debug_info_t debug;             // breadcrumb ring of the server process
  inmemory_info_t inmemory_log;   // head of its in-memory log ring
  char request_url[16392];        // URL of the current request
  int32_t disable_compression;    // set by the server to ask that compression be turned off
  int32_t ssl_yn;                 // 1 when the current client uses TLS
};
static_assert(sizeof(spr_stat_t) == 17280);
static_assert(offsetof(spr_stat_t, _padding_tmp) == 0);
static_assert(offsetof(spr_stat_t, version) == 4);
static_assert(offsetof(spr_stat_t, requests) == 8);
static_assert(offsetof(spr_stat_t, count) == 12);
static_assert(offsetof(spr_stat_t, svci) == 16);
static_assert(offsetof(spr_stat_t, clid) == 20);
static_assert(offsetof(spr_stat_t, clid_ex) == 24);
static_assert(offsetof(spr_stat_t, status) == 28);
static_assert(offsetof(spr_stat_t, client_status) == 32);
static_assert(offsetof(spr_stat_t, flow_control) == 36);
static_assert(offsetof(spr_stat_t, ttime) == 40);
static_assert(offsetof(spr_stat_t, stime) == 56);
static_assert(offsetof(spr_stat_t, pstime) == 72);
static_assert(offsetof(spr_stat_t, pid) == 80);
static_assert(offsetof(spr_stat_t, first_sched_count) == 84);
static_assert(offsetof(spr_stat_t, zengineid) == 88);
static_assert(offsetof(spr_stat_t, zenginenm) == 216);
static_assert(offsetof(spr_stat_t, debug) == 344);
static_assert(offsetof(spr_stat_t, inmemory_log) == 864);
static_assert(offsetof(spr_stat_t, request_url) == 880);
static_assert(offsetof(spr_stat_t, disable_compression) == 17272);
static_assert(offsetof(spr_stat_t, ssl_yn) == 17276);

// Counters since start or the last clear, written by the handler.
struct kiv_stat_t {
  int64_t requests;
  int64_t cache_accesses;
  int64_t requests_served_by_cache;
  int64_t conditional_get_requests_served_by_kiv;
  int64_t not_modified_responses_by_kiv;
  int64_t requests_served_by_kiv_thread;
  int64_t requests_served_by_sendfile;
  int64_t requests_served_by_reverse_proxy;
  int64_t requests_served_by_disk_cache;
  int64_t ssl_connections;
  int64_t regular_connections;
  int64_t pipelined_requests;
  int64_t requests_arrived_early;
  int64_t converted_request_line_charset;
  int64_t headers_add_response;
  int64_t headers_add_response_realloc;
  int64_t headers_add_request;
  int64_t headers_add_request_realloc;
  uint32_t mem_cache_cur_inuse_mb;
  uint32_t cached_response_count;  // responses held in the response cache
  uint32_t mem_cur_inuse_mb;
  uint32_t mem_max_inuse_mb;
};
static_assert(sizeof(kiv_stat_t) == 160);
static_assert(offsetof(kiv_stat_t, requests) == 0);
static_assert(offsetof(kiv_stat_t, cache_accesses) == 8);
static_assert(offsetof(kiv_stat_t, requests_served_by_cache) == 16);
static_assert(offsetof(kiv_stat_t, conditional_get_requests_served_by_kiv) == 24);
static_assert(offsetof(kiv_stat_t, not_modified_responses_by_kiv) == 32);
static_assert(offsetof(kiv_stat_t, requests_served_by_kiv_thread) == 40);
static_assert(offsetof(kiv_stat_t, requests_served_by_sendfile) == 48);
static_assert(offsetof(kiv_stat_t, requests_served_by_reverse_proxy) == 56);
static_assert(offsetof(kiv_stat_t, requests_served_by_disk_cache) == 64);
static_assert(offsetof(kiv_stat_t, ssl_connections) == 72);
static_assert(offsetof(kiv_stat_t, regular_connections) == 80);
static_assert(offsetof(kiv_stat_t, pipelined_requests) == 88);
static_assert(offsetof(kiv_stat_t, requests_arrived_early) == 96);
static_assert(offsetof(kiv_stat_t, converted_request_line_charset) == 104);
static_assert(offsetof(kiv_stat_t, headers_add_response) == 112);
static_assert(offsetof(kiv_stat_t, headers_add_response_realloc) == 120);
static_assert(offsetof(kiv_stat_t, headers_add_request) == 128);
static_assert(offsetof(kiv_stat_t, headers_add_request_realloc) == 136);
static_assert(offsetof(kiv_stat_t, mem_cache_cur_inuse_mb) == 144);
static_assert(offsetof(kiv_stat_t, cached_response_count) == 148);
static_assert(offsetof(kiv_stat_t, mem_cur_inuse_mb) == 152);
static_assert(offsetof(kiv_stat_t, mem_max_inuse_mb) == 156);

// One row per LOGGING entry: the file every writer of that access log appends to.
struct logfile_stat {
  int32_t version;      // -1 at start; raised by 1 each time the manager reopens the file
  char filename[512];   // path of the current file
  sem_t lock;           // process-shared, initial value 1; held while filename and version change
                        // or are copied, never during appends
};
static_assert(sizeof(logfile_stat) == 552);
static_assert(offsetof(logfile_stat, version) == 0);
static_assert(offsetof(logfile_stat, filename) == 4);
static_assert(offsetof(logfile_stat, lock) == 520);

template <typename... T>
constexpr bool ovshm_rows_ok() {
  return ((std::is_standard_layout_v<T> && std::is_trivially_copyable_v<T>) && ...);
}
static_assert(ovshm_rows_ok<debug_info_t, node_stat_t, clilisten_stat_t, tproc_stat_t, svr_stat_t, zsv_stat_t,
                            svc_stat_t, cli_stat_t, rpg_stat_t, rproxy_stat_t, tcpgw_array_t, tcpgw_stat_t,
                            kivthread_stat_t, spr_stat_t, kiv_stat_t, logfile_stat>());

struct ov_nonce_table_t;

// A process's pointers into segments 2 and 3, in segment order within each.
struct shm_stat_t {
  node_stat_t *node;
  clilisten_stat_t *clilisten;
  tproc_stat_t *tproc;
  svr_stat_t *svr;
  zsv_stat_t *zsv;
  spr_stat_t *spr;
  svc_stat_t *svc;
  cli_stat_t *cli;
  rpg_stat_t *rpg;
  rproxy_stat_t *rproxy;
  tcpgw_stat_t *tcpgw;
  kivthread_stat_t *kivthread;
  kiv_stat_t *kiv;
  logfile_stat *logfile;
};
static_assert(sizeof(shm_stat_t) == 14 * sizeof(void *));

// Rows of the process table: the manager, the listener, then one per handler (and spare rows).
enum { OVSHM_ROW_MOX = 0, OVSHM_ROW_PYL = 1, OVSHM_ROW_KIV = 2 };
// The process-table row of handler k.
inline tproc_stat_t &ovshm_kiv_row(const shm_stat_t &s, int k) { return s.tproc[OVSHM_ROW_KIV + k]; }

// A process's pointers into segment 4.
struct shm_inmemory_t {
  char *tproc_log;  // rings of the manager, the listener and the handlers
  char *svr_log;    // rings of the server processes
};
static_assert(sizeof(shm_inmemory_t) == 2 * sizeof(void *));

// The views of this process, set when the segments are attached.
extern shm_stat_t _shms;
extern shm_inmemory_t _shmt;
// This process's own breadcrumb ring; null while none is written.
extern debug_info_t *_shms_debug;
// The node's Digest nonce counts at the end of segment 3; null without handlers or segments.
extern ov_nonce_table_t *_shms_nonce;

// --- Sizes and layout of segments 2 to 4 ---
//
// The manager that creates the segments and every process that attaches them compute the same
// layout from the counts of segment 1, so the formulas live in this one place.

struct shm_config_t;

// The counts of segment 1 that the layout depends on.
struct ov_shm_counts_t {
  int32_t node_count;                 // N: NODE sections
  int32_t kiv;                        // J: handlers of this node
  int32_t vhost_count;                // V
  int32_t svr_count;                  // S
  int32_t zsv_count;                  // Z: Java-engine rows per handler
  int32_t svc_alloc_count;            // C: service-table slots
  int32_t maxuser;                    // client rows per handler = maxuser / J
  int32_t reverse_proxy_group_count;  // G
  int32_t reverse_proxy_count;        // P
  int32_t tcpgw_count;                // T
  int32_t kiv_thread_count;           // H
  int32_t worker_threads;             // w, s, a: of KIV_THREAD row 0 (0 without one)
  int32_t sendfile_threads;
  int32_t acceptor_threads;
  int32_t log_count;                  // L: LOGGING sections
  int32_t maxsprs;                    // M = maxsprs + totalcpc server-process rows per handler
  int32_t totalcpc;
  // Ring lines per process of the loggers KIV, PYL and MOX: inmemory_count when the logger
  // keeps an in-memory ring, else 0.
  int32_t ring_kiv;
  int32_t ring_pyl;
  int32_t ring_mox;
  // Ring lines of all server processes: the sum over servers of maxproc times the ring lines
  // of the logger of the server's type (0 for a type without a logger).
  int64_t ring_svr;
};

// Where everything of segments 2 to 4 lies: byte offsets from each segment's start.
struct ov_shm_layout_t {
  int32_t size2, size3, size4;  // segment sizes
  // Segment 2, in segment order.
  int64_t node, clilisten, tproc, svr, zsv, svc, cli, rpg, rproxy, tcpgw, kivthread;
  int32_t cli_per_kiv;          // client rows per handler (maxuser / J)
  int32_t kivthread_per_kiv;    // thread rows per handler: H * (w + s + a + 1)
  // Segment 3.
  int64_t spr, kiv, logfile, nonce;
  int32_t spr_per_kiv;          // server-process rows per handler (maxsprs + totalcpc)
  // Segment 4: the two ring areas, and the blocks of the system loggers within tproc_log.
  int64_t tproc_log, svr_log;
  int64_t ring_index_kiv, ring_index_pyl, ring_index_mox;
};

// Computes the layout; 1, or -1 (logged) when a count is negative or a segment would not fit
// the 32-bit size the node table and the registration reply carry.
int _ovshm_layout(const ov_shm_counts_t *counts, ov_shm_layout_t *layout);

// Collects the counts from an attached (or read) segment 1; 1, or -1 (logged) when the view
// lacks the node record or the image header.
int _ovshm_counts_from_config(const shm_config_t *shmc, ov_shm_counts_t *counts);

// Ring lines of one logger row: inmemory_count when it keeps an in-memory ring, else 0.
inline int32_t ovshm_ring_lines(const loglevel_info *row) {
  return (row != nullptr && row->inmemory != 0 && row->inmemory_count > 0) ? row->inmemory_count : 0;
}
