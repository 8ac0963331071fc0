// Start-up of the helper threads: the registry, the statistics rows, the threads themselves, the
// wait until they are set up, the idle sendfile list and the task pool.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <thread>

#include "kiv.h"
#include "thread/kiv_thread_hooks.h"
#include "kiv_thread.h"
#include "kiv_thread_int.h"
#include "ovconfig.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovproc.h"

ov_vars_t *ov_vars = nullptr;
int completion_worker_socket = -1;
int async_completion_socket = -1;
int accesslog_thread_socket = -1;
int ready_sendfile_threads = 0;
int ready_acceptor_threads = 0;
int use_accesslog_thread = 0;
int sslhandshake_byworker = 0;
int cli_sendbufsize = 8192;
kivthread_stat_t *_shms_kivthread = nullptr;
int _shms_kivthread_rows = 0;
int kiv_accesslog_write_end = -1;
int wtask_sendfile_threshold = 0;
int wtask_schedule = 0;
pthread_key_t ov_tls_key;

namespace {

bool tls_key_made = false;
bool ready = false;
pthread_attr_t thread_attr;
ovev *completion_ev = nullptr;

// What each registry thread is given; init_wthr frees it.
struct wthr_arg_t {
  int id;
  int kind;
  char name[32];
};

void close_fd(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

int default_sendbufsize() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  int size = 0;
  socklen_t len = sizeof(size);
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) != 0 || size <= 0) size = 8192;
  if (fd >= 0) close(fd);
  return size;
}

// Starts one registry thread; false (logged) when it cannot be created, and the record is then
// marked gone so that nothing is ever submitted to it.
bool start_thread(int id, ov_thr_type_t kind, const char *name, void *(*body)(void *)) {
  ov_wthr_t &t = ov_vars->wthrs[id];
  ov_owned<wthr_arg_t> arg =
      ov_own(static_cast<wthr_arg_t *>(OVMEM_ALLOC(sizeof(wthr_arg_t), "thread argument", OVMEM_WORKER)));
  if (arg == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(sizeof(wthr_arg_t)),
          OVLOG_POS);
    t.gone.store(1);
    return false;
  }
  arg->id = id;
  arg->kind = kind;
  std::snprintf(arg->name, sizeof(arg->name), "%s", name);
  t.wid = id;
  t.type = kind;
  if (pthread_create(&t.tid, &thread_attr, body, arg.get()) != 0) {
    ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00520] Failed to create a thread. ");
    t.gone.store(1);
    return false;
  }
  arg.release();  // the thread's set-up frees it
  t.started = true;
  return true;
}

int started_count(ov_thr_type_t kind) {
  int n = 0;
  for (int i = 0; i < ov_vars->sum_thrs; i++)
    if (ov_vars->wthrs[i].started && ov_vars->wthrs[i].type == kind) n++;
  return n;
}

// Waits, a millisecond at a time, until every started queue thread has set itself up. A thread
// that never reports is not waited for forever: after ten seconds start-up gives up.
bool wait_until_ready(int expected) {
  for (int ms = 0; ms < 10000; ms++) {
    if (ov_vars->wthr_ready_cnt.load() >= expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ov_vars->wthr_ready_cnt.load() >= expected;
}

void free_registry() {
  delete[] ov_vars->wthrs;
  delete ov_vars;
  ov_vars = nullptr;
}

}  // namespace

// --- Statistics rows ---

kivthread_stat_t *wtask_row(int wid) {
  if (_shms_kivthread == nullptr || wid < 0 || wid >= _shms_kivthread_rows) return nullptr;
  return &_shms_kivthread[wid];
}

void wtask_row_state(int wid, int status, int task_type) {
  kivthread_stat_t *row = wtask_row(wid);
  if (row == nullptr) return;
  ov_relaxed_store(row->status, status);
  ov_relaxed_store(row->task_type, task_type);
  ov_relaxed_store(row->ctime, time(nullptr));
}

void wtask_row_add(int wid, uint32_t kivthread_stat_t::*counter) {
  kivthread_stat_t *row = wtask_row(wid);
  if (row != nullptr) ov_relaxed_add(row->*counter, 1u);
}

uint32_t wtask_row_load(int wid) {
  const kivthread_stat_t *row = wtask_row(wid);
  if (row == nullptr) return 0;
  return ov_relaxed_load(row->tcount) - ov_relaxed_load(row->pcount);
}

// --- Configuration ---

void wtask_config_from_image(wtask_config_t *cfg) {
  memset(cfg, 0, sizeof(*cfg));
  const kiv_thread_info_t *kt =
      _shmc.sysinfo != nullptr && _shmc.sysinfo->kiv_thread_count > 0 ? &_shmc.kiv_thread[0] : nullptr;
  if (kt != nullptr) {
    cfg->worker_threads = kt->worker_threads;
    cfg->sendfile_threads = kt->sendfile_threshold > 0 ? kt->sendfile_threads : 0;
    cfg->acceptor_threads = kt->acceptor_threads;
    cfg->accesslog_thread = kt->accesslog_thread;
    cfg->sslhandshake_byworker = kt->sslhandshake_byworker;
    cfg->sendfile_threshold = kt->sendfile_threshold;
    cfg->schedule = kt->schedule;
    // The manager marks the first record when any REVERSE_PROXY asks for TTL re-resolution.
    cfg->ttldnsresolve = my_kivi == 0 && kt->ttldnsresolve_threads > 0 ? 1 : 0;
  }
  // Every node keeps its own disk-cache tree, so handler 0 of each node refreshes it; a test of
  // the system-wide number 0 would refresh only the first node of the first domain.
  bool disk_cache = _shmc.node != nullptr && _shmc.node->diskcache_ind >= 0 && _shmc.sysinfo->disk_cache_count > 0;
  for (int v = 0; !disk_cache && _shmc.node != nullptr && v < _shmc.node->vhost_count; v++)
    disk_cache = _shmc.vhost[v].diskcache_ind >= 0;
  cfg->background = disk_cache && my_kivi == 0 ? 1 : 0;
  cfg->pool_size = kiv_maxuser >= 1 ? kiv_maxuser + WTASK_POOL_EXTRA : WTASK_POOL_DEFAULT;
  cfg->kivi = my_kivi;
  ov_shm_counts_t counts;
  ov_shm_layout_t layout;
  if (_ovshm_counts_from_config(&_shmc, &counts) > 0 && _ovshm_layout(&counts, &layout) > 0) {
    cfg->rows_per_kiv = layout.kivthread_per_kiv;
    cfg->rows = _shms.kivthread;
  }
}

// --- Start-up ---

int wtask_init(int *completion_read_end, int *accesslog_write_end) {
  wtask_config_t cfg;
  wtask_config_from_image(&cfg);
  return wtask_init_with(cfg, completion_read_end, accesslog_write_end);
}

int wtask_init_with(const wtask_config_t &cfg, int *completion_read_end, int *accesslog_write_end) {
  *completion_read_end = -1;
  *accesslog_write_end = -1;
  use_accesslog_thread = cfg.accesslog_thread;
  sslhandshake_byworker = cfg.sslhandshake_byworker;
  wtask_sendfile_threshold = cfg.sendfile_threshold;
  wtask_schedule = cfg.schedule;
  if (!tls_key_made) tls_key_made = pthread_key_create(&ov_tls_key, nullptr) == 0;

  int pair[2], logpair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
    ovlog_errno(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00307] Failed to create socket pair while initializing async read threads. ");
    return -1;
  }
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, logpair) != 0) {
    ovlog_errno(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00307] Failed to create socket pair while initializing async read threads. ");
    close(pair[0]);
    close(pair[1]);
    return -1;
  }
  completion_worker_socket = pair[0];
  async_completion_socket = pair[1];
  accesslog_thread_socket = logpair[1];
  // With log handlers the thread also wakes to end idle connections, so it never blocks in read.
  if (cfg.accesslog_thread && aloghandler_cnt > 0) _ovset_fl(accesslog_thread_socket, O_NONBLOCK);

  const int W = cfg.worker_threads > 0 ? cfg.worker_threads : 0;
  const int S = cfg.sendfile_threshold > 0 && cfg.sendfile_threads > 0 ? cfg.sendfile_threads : 0;
  const int A = cfg.acceptor_threads > 0 ? cfg.acceptor_threads : 0;
  const int D = cfg.ttldnsresolve ? 1 : 0;
  ov_vars = new (std::nothrow) ov_vars_t{};
  if (ov_vars == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(sizeof(ov_vars_t)),
          OVLOG_POS);
    wtask_fini();
    return -1;
  }
  ov_vars->log_thrs = 1;
  ov_vars->worker_thrs = W;
  ov_vars->sendfile_thrs = S;
  ov_vars->acceptor_thrs = A;
  ov_vars->ttldnsresolve_thrs = D;
  ov_vars->sum_thrs = 1 + W + S + A + D;
  ready_sendfile_threads = S;
  ready_acceptor_threads = A;
  ov_vars->wthrs = new (std::nothrow) ov_wthr_t[ov_vars->sum_thrs];
  if (ov_vars->wthrs == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s",
          static_cast<int>(sizeof(ov_wthr_t)) * ov_vars->sum_thrs, OVLOG_POS);
    wtask_fini();
    return -1;
  }
  // Ids without a thread (the access-log id when it does not run, acceptor ids) are never chosen.
  for (int i = 0; i < ov_vars->sum_thrs; i++) ov_vars->wthrs[i].wid = i;
  if (!kiv_thread_hooks.tls_thread_setup(W)) {
    wtask_fini();
    return -1;
  }

  // This handler's rows only: the DNS thread keeps a row only when its id falls inside them.
  const int R = W + S + A + 1;
  _shms_kivthread = cfg.rows != nullptr ? cfg.rows + static_cast<int64_t>(cfg.kivi) * cfg.rows_per_kiv : nullptr;
  _shms_kivthread_rows = cfg.rows != nullptr ? std::min(R, cfg.rows_per_kiv) : 0;
  for (int i = 0; i < _shms_kivthread_rows; i++) {
    kivthread_stat_t &row = _shms_kivthread[i];
    row.no = -1;
    row.status = 0;
    row.task_type = -1;
    row.tcount = row.pcount = 0;
    row.run_acceptor_threads = 0;
    row.ctime = time(nullptr);
    row.kivthread_id[0] = '\0';
  }

  pthread_attr_init(&thread_attr);
  pthread_attr_setstacksize(&thread_attr, WTASK_THREAD_STACK);
  pthread_attr_setscope(&thread_attr, PTHREAD_SCOPE_SYSTEM);

  if (use_accesslog_thread) {
    kivthread_stat_t *row = wtask_row(0);
    if (row != nullptr) {
      row->no = 0;
      row->status = 1;
      row->task_type = -1;
      std::snprintf(row->kivthread_id, sizeof(row->kivthread_id), "ACCESSLOG");
    }
    ov_vars->wthrs[0].type = OV_THR_LOGGER;
    if (!start_thread(0, OV_THR_LOGGER, "ACCESSLOG", wtask_logger)) use_accesslog_thread = 0;
  }
  wtask_logger_started(use_accesslog_thread != 0);
  ov_vars->wthrs[0].gone.store(1);  // id 0 takes no queued tasks

  char name[32];
  ov_vars->next_wschedule = 1;
  for (int i = 1; i <= W; i++) {
    std::snprintf(name, sizeof(name), "WORKER%03d", i);
    start_thread(i, OV_THR_WORKER, name, wtask_worker);
  }
  ov_vars->sendfile_wid = W + 1;
  for (int i = 1; i <= S; i++) {
    std::snprintf(name, sizeof(name), "SENDFILE%03d", i);
    start_thread(W + i, OV_THR_SENDFILE, name, wtask_blocking_worker);
  }
  if (D) {
    ov_vars->ttldnsresolve_wid = W + S + 1;
    std::snprintf(name, sizeof(name), "TTLDNSRESOLVE%03d", 1);
    start_thread(ov_vars->ttldnsresolve_wid, OV_THR_TTLDNSRESOLVE, name, wtask_worker);
  }
  // Records without a thread (acceptor places, threads that could not be created) are never
  // chosen.
  for (int i = 1; i < ov_vars->sum_thrs; i++)
    if (!ov_vars->wthrs[i].started) ov_vars->wthrs[i].gone.store(1);

  const int expected = started_count(OV_THR_WORKER) + started_count(OV_THR_SENDFILE) +
                       started_count(OV_THR_TTLDNSRESOLVE);
  if (started_count(OV_THR_WORKER) == 0 || !wait_until_ready(expected)) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00520] Failed to create a thread. workers=%d, ready=%d ",
          started_count(OV_THR_WORKER), static_cast<int>(ov_vars->wthr_ready_cnt.load()));
    wtask_fini();
    return -1;
  }

  // Only now: each thread has set up its own record.
  ov_vars->sendfile_thrs_head = nullptr;
  ready_sendfile_threads = 0;
  for (int i = W + S; i >= W + 1; i--) {
    ov_wthr_t &t = ov_vars->wthrs[i];
    if (!t.started) continue;
    t.next = ov_vars->sendfile_thrs_head;
    ov_vars->sendfile_thrs_head = &t;
    ready_sendfile_threads++;
  }
  ov_vars->ttldnsresolve_thrs_head =
      D && ov_vars->wthrs[ov_vars->ttldnsresolve_wid].started ? &ov_vars->wthrs[ov_vars->ttldnsresolve_wid] : nullptr;

  if (wtask_pool_init(cfg.pool_size) < 0) {
    ovlog_errno(OVLOGGER_KIV, OVLOG_FATAL,
                "[KIV-00309] Failed to allocate task descriptors while initializing worker threads. ");
    wtask_fini();
    return -1;
  }

  if (cfg.background) {
    pthread_t bg;
    if (pthread_create(&bg, &thread_attr, wtask_background, nullptr) == 0)
      pthread_detach(bg);
    else
      ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00520] Failed to create a thread. ");
  }

  if (_shmc.svc != nullptr && _shmc.sysinfo != nullptr)
    for (int i = 0; i < _shmc.sysinfo->svc_alloc_count; i++)
      if (_shmc.svc[i].svri == OV_SVC_SVRI_WORKERTHREAD) _shmc.svc[i].status = 1;

  cli_sendbufsize = default_sendbufsize();
  *completion_read_end = async_completion_socket;
  *accesslog_write_end = logpair[0];
  ready = true;
  return 0;
}

bool wtask_ready() { return ready; }

void wtask_fini() {
  ready = false;
  if (ov_vars != nullptr) {
    for (int i = 0; i < ov_vars->sum_thrs; i++) {
      ov_wthr_t &t = ov_vars->wthrs[i];
      if (!t.started) continue;
      // The access-log thread sleeps in its socket, not on the monitor.
      if (t.type == OV_THR_LOGGER) shutdown(accesslog_thread_socket, SHUT_RDWR);
      wthr_signal(&t, WTHR_MON_STOP);
      pthread_join(t.tid, nullptr);
    }
    free_registry();
  }
  wtask_logger_started(false);
  if (async_completion_socket >= 0) wtask_drop_unread(async_completion_socket);
  wtask_pool_fini();
  wtask_drop_orphans();
  if (completion_ev != nullptr) ovev_free(completion_ev, OVEV_FREE_FD_CLOSED);
  completion_ev = nullptr;
  close_fd(completion_worker_socket);
  close_fd(async_completion_socket);
  close_fd(accesslog_thread_socket);
  _shms_kivthread = nullptr;
  _shms_kivthread_rows = 0;
  ready_sendfile_threads = ready_acceptor_threads = 0;
}

// init_wthr: the thread's own set-up, on the thread.
int wtask_thread_setup(void *argp) {
  const ov_owned<wthr_arg_t> arg = ov_own(static_cast<wthr_arg_t *>(argp));
  const int id = arg->id;
  pthread_setspecific(ov_tls_key, reinterpret_cast<void *>(static_cast<intptr_t>(id | WTASK_TLS_KEY_FLAG)));
  // wid and type were filled before the thread was created; the loop reads them meanwhile.
  ov_wthr_t &t = ov_vars->wthrs[id];
  t.status = 1;
  std::snprintf(t.name, sizeof(t.name), "%s", arg->name);
  if (kivthread_stat_t *row = wtask_row(id); row != nullptr) {
    ov_relaxed_store(row->no, id);
    std::snprintf(row->kivthread_id, sizeof(row->kivthread_id), "%s", arg->name);
  }
  wtask_row_state(id, 1, -1);
  return id;
}

// --- Start-up's share in the handler ---

int kiv_threads_start() {
  int read_end = -1, log_end = -1;
  if (wtask_init(&read_end, &log_end) < 0) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00520] Failed to create a thread. Running without helper threads. ");
    return -1;
  }
  kiv_accesslog_write_end = log_end;
  _ovset_fl(read_end, O_NONBLOCK);
  completion_ev = ovev_alloc(read_end);
  if (completion_ev == nullptr || ovev_set_read(completion_ev, async_completion_cb, nullptr) < 0) {
    wtask_fini();
    return -1;
  }
  return 0;
}

void async_completion_cb(ovev *ev, void *) { wtask_process_responses(ev->fd); }
