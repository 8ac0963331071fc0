#pragma once
// The real helper threads over a small hand-made image: start them with a chosen configuration,
// drive the completion channel as the loop would, and observe tasks through their completions.

#include <poll.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dav/kiv_dav.h"
#include "htmls/kiv_htmls.h"
#include "kiv.h"
#include "ovconfig.h"
#include "ovhooks.h"
#include "rproxy/kiv_rproxy.h"
#include "thread/kiv_thread.h"
#include "thread/kiv_thread_int.h"
#include "test_ovipc_util.h"
#include "thread/kiv_thread_steps.h"
#include "tls/kiv_tls.h"

namespace kivtest {

// What a completion saw; the fixture's callback fills one per task (index in whtml.ctx).
struct Seen {
  int wid = -1;
  int result = -99;
  int err = 0;
  std::string text;
  int order = -1;
};

// A gate a handshake stand-in waits on, so that a test can keep a worker busy.
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<int> waiting{0};
  void wait() {
    waiting++;
    while (!open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

class KivThreadPool : public ::testing::Test {
 protected:
  std::unique_ptr<system_info_t> sys = std::make_unique<system_info_t>();
  std::unique_ptr<node_info_t> node = std::make_unique<node_info_t>();
  std::vector<kivthread_stat_t> rows;
  int read_end = -1;
  int log_end = -1;
  static inline std::vector<Seen> seen;
  static inline int completions = 0;
  // What a test may replace, put back after it.
  wtask_steps_t saved_steps = wtask_steps;
  int (*saved_accept)(wtask_s *) = wtask_ovssl_accept;
  int (*saved_acceptor)(wtask_s *) = wtask_ssl_acceptor;

  void SetUp() override {
    memset(sys.get(), 0, sizeof(system_info_t));
    memset(node.get(), 0, sizeof(node_info_t));
    node->kiv = 1;
    node->timeout = 3;
    _shmc = shm_config_t{};
    _shmc.sysinfo = sys.get();
    _shmc.node = node.get();
    _shms = shm_stat_t{};
    seen.assign(64, Seen{});
    completions = 0;
  }

  void TearDown() override {
    wtask_fini();
    if (log_end >= 0) close(log_end);
    wtask_completion_write = ::write;
    wtask_steps = saved_steps;
    wtask_ovssl_accept = saved_accept;
    wtask_ssl_acceptor = saved_acceptor;
    wtask_sendfile_call = ::sendfile;
    _shmc = shm_config_t{};
    _shms = shm_stat_t{};
  }

  static wtask_config_t config(int w, int s = 0, int a = 0, int schedule = 0) {
    wtask_config_t c{};
    c.worker_threads = w;
    c.sendfile_threads = s;
    c.acceptor_threads = a;
    c.sendfile_threshold = s > 0 ? 1 : 0;
    c.schedule = schedule;
    c.pool_size = 64;
    return c;
  }

  // Starts the threads with rows for handlers 0..2 filled with a marker, so that a write outside
  // the handler's own rows shows.
  void start(wtask_config_t c, int kivi = 0) {
    c.kivi = kivi;
    c.rows_per_kiv = c.worker_threads + c.sendfile_threads + c.acceptor_threads + 1;
    rows.assign(3 * c.rows_per_kiv, marker());
    c.rows = rows.data();
    ASSERT_EQ(wtask_init_with(c, &read_end, &log_end), 0);
    ASSERT_GE(read_end, 0);
  }

  static kivthread_stat_t marker() {
    kivthread_stat_t m;
    memset(&m, 0x5a, sizeof(m));
    return m;
  }

  // One loop turn: completions that are ready, and what was handed back without the socket.
  void turn(int wait_ms = 20) {
    pollfd p{read_end, POLLIN, 0};
    if (poll(&p, 1, wait_ms) > 0) wtask_process_responses(read_end);
    wtask_drain_orphans();
  }

  // Turns until done() holds, for at most ten seconds.
  bool pump(const std::function<bool()> &done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      turn();
    }
    return true;
  }

  static void record(wtask_s *task) {
    Seen &s = seen[static_cast<size_t>(reinterpret_cast<intptr_t>(task->whtml.ctx))];
    s.wid = task->wid;
    s.result = task->wtask_result;
    s.err = task->wtask_errno;
    s.text = task->wtask_result_errstr != nullptr ? task->wtask_result_errstr : "";
    s.order = completions++;
    wtask_free_descriptor(task);
  }

  // A pool task of a kind that runs at once on a worker (a delete of a path that is not there).
  static wtask_s *quick_task(int index, int wid = 0) {
    wtask_s *t = wtask_get_descriptor();
    t->type = WTASK_FILEDELETE;
    t->wid = wid;
    t->object = const_cast<char *>("/nonexistent/orvane-thread-test");
    t->object_type = WTASK_OBJ_PATH;
    t->whtml.ctx = reinterpret_cast<void *>(static_cast<intptr_t>(index));
    t->callback = record;
    return t;
  }

  // A handshake task; the stand-in for the TLS step decides what it does.
  static wtask_s *handshake_task(int index, int wid = 0) {
    wtask_s *t = quick_task(index, wid);
    t->type = WTASK_SSL_ACCEPT;
    t->object = nullptr;
    t->object_type = WTASK_OBJ_SPR;
    return t;
  }


  // Client records on loopback pairs (the table owns their ends a), then one worker: for the
  // completions that act on clients.
  void clients_and_a_worker(std::initializer_list<ovtest::TcpPair *> pairs, std::initializer_list<int *> ids) {
    ASSERT_EQ(ovev_init(), 0);
    _shms.cli = nullptr;
    ASSERT_EQ(init_cli(4), 1);
    auto id = ids.begin();
    for (ovtest::TcpPair *p : pairs) {
      **id = cli_add_for_cli(1, p->give(), CLIENT_HTTP, ST_READY, nullptr);
      ASSERT_GE(**id, 0);
      ++id;
    }
    start(config(1));
  }

  // The worker has left the task for the loop to collect (read without claiming it).
  static bool parked(wtask_s *task) {
    return task != nullptr && std::atomic_ref<int>(task->park).load() == WTASK_PARK_PARKED;
  }

 public:
  static int index_of(const wtask_s *task) { return static_cast<int>(reinterpret_cast<intptr_t>(task->whtml.ctx)); }
};

}  // namespace kivtest
