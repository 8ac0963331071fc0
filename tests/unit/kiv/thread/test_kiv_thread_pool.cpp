// The helper threads on the real pool: worker choice (FA, RR, a wanted worker), sendfile threads
// without a queue, statistics rows, the completion channel's batches and partial reads, the
// yield of a handshake, a worker whose completions cannot be written, kinds without a body, and
// handshake steps left for the loop to collect.
#include <fcntl.h>
#include <sys/socket.h>

#include "tls/kiv_tls_hooks.h"
#include "core/kiv_core_hooks.h"
#include "core/kiv_core_read.h"
#include "core/kiv_core_timer.h"
#include "kiv/tls/kiv_tls_pair_fixture.h"
#include "ovmem.h"

#include "test_kiv_thread_fixture.h"

namespace {

// A stand-in for the HTTP/2 layer's step after ALPN: a client that negotiated HTTP/2 cannot be
// taken (and is closed), any other goes on as HTTP/1.1.
bool refuse_h2(cli_t *c) { return kiv_cli_transport_kind(c) == kiv_transport_kind::bytes; }

using kivtest::Gate;
using kivtest::KivThreadPool;

Gate *gate = nullptr;
std::vector<int> *hook_calls = nullptr;

// The index of the task a handshake stand-in holds at the gate.
constexpr int GATED = 10;

// Handshake stand-in: the gated task waits for the gate, every handshake is then "done".
int gated_handshake(wtask_s *task) {
  if (KivThreadPool::index_of(task) == GATED) gate->wait();
  return 2;
}

TEST_F(KivThreadPool, FaTakesTheFirstIdleWorkerElseTheLeastLoaded) {
  start(config(3, 0, 0, 1));
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(wtask_submit_request(quick_task(i)), 0);
    ASSERT_TRUE(pump([&] { return completions == i + 1; }));
    EXPECT_EQ(seen[i].wid, 1) << "with every worker idle FA takes worker 1, task " << i;
  }
  Gate g;
  gate = &g;
  wtask_ovssl_accept = gated_handshake;
  ASSERT_EQ(wtask_submit_request(handshake_task(GATED)), 0);
  ASSERT_EQ(wtask_submit_request(quick_task(5)), 0);
  ASSERT_TRUE(pump([&] { return seen[5].wid != -1; }));
  EXPECT_EQ(seen[5].wid, 2) << "worker 1 is busy, so FA takes worker 2";
  g.open = true;
  ASSERT_TRUE(pump([&] { return seen[GATED].wid != -1; }));
  EXPECT_EQ(seen[GATED].wid, 1);
}

TEST_F(KivThreadPool, RrWrapsFromTheLastWorkerToTheFirst) {
  start(config(3));
  for (int i = 0; i < 5; i++) ASSERT_EQ(wtask_submit_request(quick_task(i)), 0);
  ASSERT_TRUE(pump([&] { return completions == 5; }));
  const int want[] = {1, 2, 3, 1, 2};
  for (int i = 0; i < 5; i++) EXPECT_EQ(seen[i].wid, want[i]) << "task " << i;
}

TEST_F(KivThreadPool, AWantedWorkerRunsItsTasksInSubmissionOrder) {
  start(config(3));
  Gate g;
  gate = &g;
  wtask_ovssl_accept = gated_handshake;
  ASSERT_EQ(wtask_submit_request(handshake_task(GATED, 3)), 0);
  ASSERT_EQ(wtask_submit_request(quick_task(1, 3)), 0);
  ASSERT_EQ(wtask_submit_request(quick_task(2)), 0);
  ASSERT_TRUE(pump([&] { return seen[2].wid != -1; }));
  EXPECT_EQ(seen[1].wid, -1) << "the task for worker 3 waits behind the one running there";
  g.open = true;
  ASSERT_TRUE(pump([&] { return completions == 3; }));
  EXPECT_EQ(seen[GATED].wid, 3);
  EXPECT_EQ(seen[1].wid, 3);
  EXPECT_LT(seen[GATED].order, seen[1].order);
}

TEST_F(KivThreadPool, RowsStayInsideTheHandlersShareAndCountTasks) {
  start(config(2, 1, 1), 1);
  const int R = 5;
  for (int i = 0; i < 4; i++) ASSERT_EQ(wtask_submit_request(quick_task(i)), 0);
  ASSERT_TRUE(pump([&] { return completions == 4; }));
  const kivthread_stat_t m = marker();
  for (int r = 0; r < 3 * R; r++) {
    if (r >= R && r < 2 * R) continue;
    EXPECT_EQ(memcmp(&rows[r], &m, sizeof(m)), 0) << "row " << r << " belongs to another handler";
  }
  struct {
    int id, no;
    const char *name;
  } const want[] = {{0, -1, ""}, {1, 1, "WORKER001"}, {2, 2, "WORKER002"}, {3, 3, "SENDFILE001"}, {4, -1, ""}};
  for (const auto &w : want) {
    const kivthread_stat_t &row = rows[R + w.id];
    EXPECT_EQ(row.no, w.no) << "row " << w.id;
    EXPECT_STREQ(row.kivthread_id, w.name) << "row " << w.id;
  }
  EXPECT_EQ(rows[R + 1].tcount, 2u);
  EXPECT_EQ(rows[R + 2].tcount, 2u);
  ASSERT_TRUE(pump([&] { return ov_relaxed_load(rows[R + 1].pcount) == 2 && ov_relaxed_load(rows[R + 2].pcount) == 2; }));
}

TEST_F(KivThreadPool, TheDnsThreadKeepsNoRowWithoutAcceptors) {
  wtask_config_t c = config(1);
  c.ttldnsresolve = 1;
  start(c, 1);
  ASSERT_NE(ov_vars->ttldnsresolve_thrs_head, nullptr);
  EXPECT_EQ(ov_vars->ttldnsresolve_wid, 2);
  const kivthread_stat_t m = marker();
  EXPECT_EQ(memcmp(&rows[4], &m, sizeof(m)), 0) << "id 2 would be the next handler's first row";
}

TEST_F(KivThreadPool, ThresholdZeroMeansNoSendfileThreads) {
  wtask_config_t c = config(1, 2);
  c.sendfile_threshold = 0;
  start(c);
  EXPECT_EQ(ov_vars->sendfile_thrs, 0);
  EXPECT_EQ(ready_sendfile_threads, 0);
  wtask_s *t = quick_task(0);
  t->type = WTASK_SENDFILE;
  const int before = wtask_pool_free_count();
  EXPECT_EQ(wtask_submit_request(t), -1);
  EXPECT_EQ(wtask_pool_free_count(), before + 1) << "the refused record is back in the pool";
}

TEST_F(KivThreadPool, CompletionsRunAtMost1024PerTurn) {
  start(config(1));
  std::vector<wtask_s> tasks(1500);
  std::vector<wtask_s *> addrs;
  for (wtask_s &t : tasks) {
    t.callback = [](wtask_s *) { completions++; };
    addrs.push_back(&t);
  }
  // One write: a socket counts buffer space per write, and 1,500 small ones would not fit.
  const ssize_t bytes = static_cast<ssize_t>(addrs.size() * sizeof(wtask_s *));
  ASSERT_EQ(write(completion_worker_socket, addrs.data(), static_cast<size_t>(bytes)), bytes);
  wtask_process_responses(read_end);
  EXPECT_EQ(completions, 1024);
  wtask_process_responses(read_end);
  EXPECT_EQ(completions, 1500);
}

TEST_F(KivThreadPool, AnAddressSplitOverTwoReadsCompletesOnce) {
  start(config(1));
  wtask_s task{};
  task.callback = [](wtask_s *) { completions++; };
  wtask_s *p = &task;
  const char *bytes = reinterpret_cast<const char *>(&p);
  ASSERT_EQ(write(completion_worker_socket, bytes, 3), 3);
  wtask_process_responses(read_end);
  EXPECT_EQ(completions, 0);
  ASSERT_EQ(write(completion_worker_socket, bytes + 3, sizeof(p) - 3), static_cast<ssize_t>(sizeof(p) - 3));
  wtask_process_responses(read_end);
  EXPECT_EQ(completions, 1);
}

// A handshake that needs more data yields once to the tasks queued behind it on its worker.
int again_handshake(wtask_s *task) {
  hook_calls->push_back(KivThreadPool::index_of(task));
  if (KivThreadPool::index_of(task) == GATED) gate->wait();
  return KivThreadPool::index_of(task) == 1 ? 1 : 2;
}

TEST_F(KivThreadPool, AHandshakeThatWouldBlockYieldsOnce) {
  start(config(1));
  Gate g;
  gate = &g;
  std::vector<int> calls;
  hook_calls = &calls;
  wtask_ovssl_accept = again_handshake;
  ASSERT_EQ(wtask_submit_request(handshake_task(GATED)), 0);
  ASSERT_TRUE(pump([&] { return g.waiting.load() == 1; }));
  ASSERT_EQ(wtask_submit_request(handshake_task(1)), 0);
  ASSERT_EQ(wtask_submit_request(handshake_task(2)), 0);
  g.open = true;
  ASSERT_TRUE(pump([&] { return completions == 3; }));
  EXPECT_EQ(calls, (std::vector<int>{GATED, 1, 2, 1}));
  EXPECT_EQ(seen[1].result, 0) << "still not done after its second turn";
  EXPECT_LT(seen[2].order, seen[1].order);

  // Alone on its worker it completes at once with 0.
  calls.clear();
  ASSERT_EQ(wtask_submit_request(handshake_task(1)), 0);
  ASSERT_TRUE(pump([&] { return completions == 4; }));
  EXPECT_EQ(calls, (std::vector<int>{1}));
}

// The completion write of worker 1 always fails.
ssize_t fail_on_worker1(int fd, const void *buf, size_t len) {
  if (wtask_self_wid() == 1) {
    errno = EPIPE;
    return -1;
  }
  return ::write(fd, buf, len);
}

TEST_F(KivThreadPool, AWorkerThatCannotHandBackEndsWithoutLosingTasks) {
  ASSERT_EQ(ovev_init(), 0);
  _shms.cli = nullptr;
  ASSERT_EQ(init_cli(4), 1);
  ovtest::TcpPair p0, p1;
  const int c0 = cli_add_for_cli(1, p0.give(), CLIENT_HTTP, ST_READY, nullptr);
  const int c1 = cli_add_for_cli(1, p1.give(), CLIENT_HTTP, ST_READY, nullptr);
  ASSERT_GE(c0, 0);
  ASSERT_GE(c1, 0);

  start(config(2));
  Gate g;
  gate = &g;
  wtask_ovssl_accept = [](wtask_s *task) {
    if (task->object == &cli[0]) gate->wait();
    return 2;
  };
  wtask_completion_write = fail_on_worker1;
  testing::internal::CaptureStdout();
  ASSERT_EQ(sslaccept_request_to_worker(c0, &cli[c0], WTASK_OBJ_CLI), 1);
  ASSERT_TRUE(pump([&] { return g.waiting.load() == 1; }));
  // A second task for worker 1 waits in its queue when the worker ends.
  cli[c1].processing_on_worker++;
  wtask_s *t = wtask_get_descriptor();
  t->type = WTASK_SSL_ACCEPT;
  t->wid = 1;
  t->object = &cli[c1];
  t->object_type = WTASK_OBJ_CLI;
  t->callback = sslaccept_complete;
  ASSERT_EQ(wtask_submit_request(t), 0);
  // Closing meanwhile only marks the close; the completion performs it.
  wtask_close_cli(&cli[c0]);
  EXPECT_GE(cli[c0].fd, 0);
  EXPECT_EQ(cli[c0].next_ev_pending & NEXT_EV_CLOSE, NEXT_EV_CLOSE);
  g.open = true;
  ASSERT_TRUE(pump([&] { return cli[c0].fd < 0 && cli[c1].fd < 0; })) << "both clients are closed";
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("FATAL ERROR: failed to write to completion_worker_socket. errno=32"), std::string::npos) << out;
  char b;
  EXPECT_EQ(read(p0.b, &b, 1), 0) << "the peer sees the close";
  EXPECT_EQ(read(p1.b, &b, 1), 0);

  for (int i = 0; i < 4; i++) ASSERT_EQ(wtask_submit_request(quick_task(i)), 0);
  ASSERT_TRUE(pump([&] { return completions == 4; }));
  for (int i = 0; i < 4; i++) EXPECT_EQ(seen[i].wid, 2) << "RR never chooses the worker that ended";
  wtask_schedule = 1;
  EXPECT_EQ(wtask_choose_worker(), 2) << "nor does FA";
  wtask_fini();
  free_cli_table();
  ovev_fini();
}

TEST_F(KivThreadPool, AnEmptyPoolFailsTheRequest) {
  start(config(1));
  std::vector<wtask_s *> taken;
  while (wtask_s *t = wtask_get_descriptor()) taken.push_back(t);
  EXPECT_EQ(taken.size(), 64u);
  char *bytes = static_cast<char *>(OVMEM_ALLOC(1, "test", OVMEM_WORKER));
  testing::internal::CaptureStdout();
  EXPECT_EQ(filecreate_request_to_worker(bytes, 1, "/tmp/never"), -1);
  EXPECT_EQ(sslaccept_request_to_acceptor(-1, nullptr), kiv_tls_handoff::refused);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[KIV-00318] Failed to allocate async task descriptor. "), std::string::npos) << out;
  OVMEM_FREE(bytes);
  for (wtask_s *t : taken) wtask_free_descriptor(t);
  EXPECT_EQ(wtask_pool_free_count(), 64);
}

// The acceptor's handshake stand-in waits for the client's first bytes under the receive
// time-out and reports "again" when none came.
int silent_client_handshake(wtask_s *task) {
  char b;
  return recv(task->object_fd, &b, 1, 0) > 0 ? 2 : 1;
}

TEST_F(KivThreadPool, AnAcceptorGivesUpOnASilentClientAfterTwoTimeOuts) {
  start(config(1, 0, 2));
  wtask_ssl_acceptor = silent_client_handshake;
  ovtest::TcpPair tcp;
  const auto t0 = std::chrono::steady_clock::now();
  testing::internal::CaptureStdout();
  ASSERT_EQ(sslaccept_request_to_acceptor(tcp.give(), nullptr), kiv_tls_handoff::taken);
  EXPECT_EQ(ready_acceptor_threads, 1);
  EXPECT_EQ(rows[0].run_acceptor_threads, 1);
  ASSERT_TRUE(pump([&] { return ready_acceptor_threads == 2; }));
  const std::string out = testing::internal::GetCapturedStdout();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  wtask_ssl_acceptor = nullptr;
  EXPECT_GE(secs, 5.5) << "two receive time-outs of 3 seconds";
  EXPECT_NE(out.find("error_string=[KIV-05083] SSL. Error in ssl handshake. "), std::string::npos) << out;
  char b;
  EXPECT_EQ(read(tcp.b, &b, 1), 0) << "the socket is closed";
  EXPECT_EQ(rows[0].run_acceptor_threads, 0);
  EXPECT_EQ(rows[0].tcount, 1u);
  EXPECT_EQ(ov_relaxed_load(rows[0].pcount), 1u);
  EXPECT_EQ(wtask_pool_free_count(), 64);
}

// A kind whose area placed no body in the task table fails its task (errno -1 and the coded
// text) on whichever thread runs it, and the thread goes on serving.
TEST_F(KivThreadPool, AKindWithoutABodyFailsItsTaskAndTheThreadGoesOn) {
  start(config(1, 1));
  struct Case {
    const char *what;
    int type;
    wtask_body_t wtask_steps_t::*missing;
  } const cases[] = {
      {"a kind that runs alone",           WTASK_FILEDELETE,            &wtask_steps_t::filedelete},
      {"a server handshake (no yield)",    WTASK_SSL_ACCEPT,            &wtask_steps_t::ssl_accept},
      {"a content kind",                   WTASK_DIRINDEX,              &wtask_steps_t::dirindex},
      {"the step after a content body",    WTASK_AUTHENT | WTASK_GZIP,  &wtask_steps_t::gzip},
      {"a TLS write alone",                WTASK_SSL_WRITE,             &wtask_steps_t::ssl_write},
      {"sendfile on a sendfile thread",    WTASK_SENDFILE,              &wtask_steps_t::sendfile},
  };
  // The content body before the missing gzip body succeeds.
  wtask_steps.authent = [](wtask_s *task) { task->wtask_result = 1; };
  int i = 0;
  for (const Case &k : cases) {
    const wtask_body_t kept = wtask_steps.*k.missing;
    wtask_steps.*k.missing = nullptr;
    wtask_s *t = quick_task(i);
    t->type = k.type;
    if (k.type == WTASK_SENDFILE)
      t->callback = [](wtask_s *task) {
        wtask_sendfile_thread_idle(task->wid);
        record(task);
      };
    ASSERT_EQ(wtask_submit_request(t), 0) << k.what;
    ASSERT_TRUE(pump([&] { return completions == i + 1; })) << k.what << ": the task comes back";
    wtask_steps.*k.missing = kept;
    EXPECT_EQ(seen[i].result, -1) << k.what;
    EXPECT_EQ(seen[i].err, -1) << k.what;
    EXPECT_EQ(seen[i].text, WTASK_NO_BODY_TEXT) << k.what;
    i++;
  }
  ASSERT_EQ(wtask_submit_request(quick_task(i)), 0);
  ASSERT_TRUE(pump([&] { return completions == i + 1; })) << "the worker still serves";
  EXPECT_EQ(seen[i].text, "[ERR-05031] The file does not exist.");
  EXPECT_EQ(ready_sendfile_threads, 1) << "the sendfile thread is idle again";
}

// A client whose handshake kind has no body is closed by the completion, as after a failed
// handshake, and the reason is logged; one that negotiated HTTP/2 while the HTTP/2 layer cannot
// take it is closed too, instead of being served without its HTTP/2 state.
TEST_F(KivThreadPool, AClientWhoseHandshakeCannotGoOnIsClosed) {
  ovtest::TcpPair p0, p1, p2;
  int c0 = -1, c1 = -1, c2 = -1;
  ASSERT_NO_FATAL_FAILURE(clients_and_a_worker({&p0, &p1, &p2}, {&c0, &c1, &c2}));
  const auto saved_h2 = kiv_tls_hooks.h2_after_alpn;
  kiv_tls_hooks.h2_after_alpn = refuse_h2;
  testing::internal::CaptureStdout();
  wtask_steps.ssl_accept = nullptr;
  ASSERT_EQ(sslaccept_request_to_worker(c0, &cli[c0], WTASK_OBJ_CLI), 1);
  ASSERT_TRUE(pump([&] { return cli[c0].fd < 0; })) << "no handshake body: closed";
  wtask_steps.ssl_accept = [](wtask_s *task) { task->wtask_result = 1; };
  kiv_cli_set_transport(&cli[c1], kiv_transport_kind::frames);
  ASSERT_EQ(sslaccept_request_to_worker(c1, &cli[c1], WTASK_OBJ_CLI), 1);
  ASSERT_TRUE(pump([&] { return cli[c1].fd < 0; })) << "HTTP/2 negotiated, the HTTP/2 layer refuses it: closed";
  // Any other client goes on: here its handshake wants more bytes, so it waits for them open;
  // its step is left for the client's next event, which the loop's collection stands for here.
  wtask_steps.ssl_accept = [](wtask_s *task) { task->wtask_result = 0; };
  ASSERT_EQ(sslaccept_request_to_worker(c2, &cli[c2], WTASK_OBJ_CLI), 1);
  ASSERT_TRUE(pump([&] { return parked(cli[c2].aworker->task); }));
  EXPECT_TRUE(wtask_collect_cli(&cli[c2]));
  EXPECT_EQ(cli[c2].processing_on_worker, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  kiv_tls_hooks.h2_after_alpn = saved_h2;
  EXPECT_GE(cli[c2].fd, 0);
  EXPECT_NE(out.find("[KIV-00500] Worker(SSL/TLS Handshake): [ERR-00120] Worker error. {not available}"),
            std::string::npos)
      << out;
  char b;
  EXPECT_EQ(read(p0.b, &b, 1), 0) << "the peer sees the close";
  EXPECT_EQ(read(p1.b, &b, 1), 0);
  wtask_fini();
  free_cli_table();
  ovev_fini();
}

// Without the acceptor body the thread closes the socket its task owns and the completion logs
// why; the acceptor is counted back.
TEST_F(KivThreadPool, AnAcceptorWithoutItsBodyClosesTheSocket) {
  start(config(1, 0, 2));
  wtask_steps.acceptor = nullptr;
  ovtest::TcpPair tcp;
  testing::internal::CaptureStdout();
  ASSERT_EQ(sslaccept_request_to_acceptor(tcp.give(), nullptr), kiv_tls_handoff::taken);
  ASSERT_TRUE(pump([&] { return ready_acceptor_threads == 2; }));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("error_string=[ERR-00120] Worker error. {not available}"), std::string::npos) << out;
  char b;
  EXPECT_EQ(read(tcp.b, &b, 1), 0) << "the socket is closed";
  EXPECT_EQ(rows[0].run_acceptor_threads, 0);
  EXPECT_EQ(wtask_pool_free_count(), 64);
}

}  // namespace

namespace {

// Handshake stand-in that wants the client's next flight (the body's result 0); the gated task
// first waits for the gate.
int wants_more(wtask_s *task) {
  if (KivThreadPool::index_of(task) == GATED) gate->wait();
  return 1;
}

}  // namespace

// A step that waits for its client is not handed back through the socket: the loop collects it
// when it comes to the client, and runs its completion once. A result the loop must act on
// travels the socket as before, parking allowed or not.
TEST_F(KivThreadPool, AHandshakeWaitingForItsClientIsParkedUntilTheLoopCollectsIt) {
  start(config(1));
  wtask_ovssl_accept = wants_more;
  wtask_s *t = handshake_task(1);
  wtask_allow_park(t);
  ASSERT_EQ(wtask_submit_request(t), 0);
  ASSERT_TRUE(pump([&] { return parked(t) || completions > 0; }));
  EXPECT_EQ(completions, 0) << "the parked step came through the socket";
  EXPECT_TRUE(wtask_collect_parked(t));
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(seen[1].result, 0);
  for (int i = 0; i < 5; i++) turn();
  EXPECT_EQ(completions, 1) << "a collected task was handed back a second time";

  wtask_ovssl_accept = gated_handshake;  // done: the loop must read the request
  wtask_s *done = handshake_task(2);
  wtask_allow_park(done);
  ASSERT_EQ(wtask_submit_request(done), 0);
  ASSERT_TRUE(pump([&] { return completions == 2; }));
  EXPECT_EQ(seen[2].result, 1);
}

// The loop comes to the client while the worker still runs the step (its bytes arrived early):
// the loop's claim makes the worker hand the task back through the socket, exactly once.
TEST_F(KivThreadPool, AStepTheLoopClaimsWhileItRunsComesBackThroughTheSocket) {
  start(config(1));
  Gate g;
  gate = &g;
  wtask_ovssl_accept = wants_more;
  wtask_s *t = handshake_task(GATED);
  wtask_allow_park(t);
  ASSERT_EQ(wtask_submit_request(t), 0);
  ASSERT_TRUE(pump([&] { return g.waiting.load() == 1; }));
  EXPECT_FALSE(wtask_collect_parked(t)) << "collected while its worker runs it";
  g.open = true;
  ASSERT_TRUE(pump([&] { return completions == 1; }));
  EXPECT_EQ(seen[GATED].result, 0);
  for (int i = 0; i < 5; i++) turn();
  EXPECT_EQ(completions, 1);
}

// The loop collecting at any moment while workers finish: every task's completion runs once,
// whichever side wins (under ThreadSanitizer, the hand-over of the task's fields too).
TEST_F(KivThreadPool, EveryParkableTaskCompletesOnceWhoeverWins) {
  start(config(2));
  wtask_ovssl_accept = [](wtask_s *) { return 1; };
  constexpr int N = 40;
  for (int round = 0; round < 5; round++) {
    completions = 0;
    std::vector<wtask_s *> tasks;
    for (int i = 0; i < N; i++) {
      wtask_s *t = handshake_task(i);
      wtask_allow_park(t);
      tasks.push_back(t);
      ASSERT_EQ(wtask_submit_request(t), 0);
    }
    // A task is collected only until its completion ran: then its record is back in the pool.
    ASSERT_TRUE(pump([&] {
      for (int i = 0; i < N; i++)
        if (seen[i].order < 0) wtask_collect_parked(tasks[i]);
      return completions == N;
    }));
    for (int i = 0; i < 5; i++) turn();
    EXPECT_EQ(completions, N) << "a task came back twice";
    for (int i = 0; i < N; i++) EXPECT_EQ(seen[i].result, 0) << i;
    seen.assign(64, kivtest::Seen{});
  }
}

// The loop's ways to a client: its read event, its close and the time-out sweep each collect a
// parked handshake step, so that none waits for an event that never comes.
TEST_F(KivThreadPool, AParkedHandshakeIsCollectedByTheReadTheCloseAndTheSweep) {
  ovtest::TcpPair p0, p1, p2;
  int c0 = -1, c1 = -1, c2 = -1;
  ASSERT_NO_FATAL_FAILURE(clients_and_a_worker({&p0, &p1, &p2}, {&c0, &c1, &c2}));
  wtask_steps.ssl_accept = [](wtask_s *task) { task->wtask_result = 0; };
  for (int k : {c0, c1, c2}) ASSERT_EQ(sslaccept_request_to_worker(k, &cli[k], WTASK_OBJ_CLI), 1);
  ASSERT_TRUE(pump([&] { return parked(cli[c0].aworker->task) && parked(cli[c1].aworker->task) &&
                                 parked(cli[c2].aworker->task); }));
  for (int k : {c0, c1, c2}) ASSERT_EQ(cli[k].processing_on_worker, 1) << "a parked step came through the socket";

  EXPECT_TRUE(kiv_cli_may_read(nullptr, &cli[c0])) << "the client's bytes must be read at once";
  EXPECT_EQ(cli[c0].processing_on_worker, 0);
  EXPECT_GE(cli[c0].fd, 0);

  connectionCloseWithCaller(&cli[c1], 1);
  EXPECT_LT(cli[c1].fd, 0) << "the close waited for a completion that never comes";
  char b;
  EXPECT_EQ(read(p1.b, &b, 1), 0) << "the peer sees the close";

  kiv_client_sweep(_current_time);
  EXPECT_EQ(cli[c2].processing_on_worker, 0) << "a silent client would never be timed out";
  wtask_fini();
  free_cli_table();
  ovev_fini();
}

// A real handshake with its hello's step on a real worker: the loop reads the hello, the worker
// answers it and parks, the loop collects the step when it comes to the client and finishes the
// handshake and serves a request. Under ThreadSanitizer this shows that the loop and the worker
// never use the TLS object at the same time, whether the loop collects the parked step or its
// claim makes the worker hand it back through the socket.
TEST_F(KivThreadPool, ARealHandshakeMovesBetweenTheLoopAndAWorkerWithoutOverlap) {
  ASSERT_EQ(ovev_init(), 0);
  _shms.cli = nullptr;
  ASSERT_EQ(init_cli(2), 1);
  // The pair's sockets, certificate and objects, borrowed from the TLS tests' fixture.
  struct Pair : TlsPair {
    void TestBody() override {}
  } tp;
  tp.SetUp();
  // A client record wants a TCP socket: the objects move to a loopback pair, non-blocking as the
  // handler's sockets are.
  ovtest::TcpPair tcp;
  for (int fd : {tcp.a, tcp.b}) ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  SSL_set_fd(tp.client, tcp.b);
  SSL_set_fd(tp.server, tcp.a);
  const int k = cli_add_for_cli(1, tcp.give(), CLIENT_HTTPS, ST_READY, nullptr);
  ASSERT_GE(k, 0);
  cli_t *c = &cli[k];
  c->ssl = tp.server;
  tp.server = nullptr;  // and the TLS object
  c->ssl_ind = 0;
  SSL_set_read_ahead(c->ssl, 1);
  SSL_set_app_data(c->ssl, c);
  start(config(1));
  ASSERT_TRUE(ssl_thread_setup(1));
  const int saved_byworker = sslhandshake_byworker;
  sslhandshake_byworker = 1;
  const auto saved_h2 = kiv_tls_hooks.h2_after_alpn;
  kiv_tls_hooks.h2_after_alpn = refuse_h2;

  ASSERT_EQ(SSL_connect(tp.client), -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(ssl_handshake_step(c), kiv_tls_step::again);
  ASSERT_EQ(c->processing_on_worker, 1) << "the hello's step stayed on the loop";
  // The client waits for the server's flight; the loop comes to the client at once and again
  // until the step is back (collected, or handed back after the claim).
  int connected = -1;
  ASSERT_TRUE(pump([&] {
    if (connected != 1) connected = SSL_connect(tp.client);
    return kiv_cli_may_read(nullptr, c) && connected == 1;
  }));
  EXPECT_EQ(c->processing_on_worker, 0);
  ASSERT_EQ(ssl_handshake_step(c), kiv_tls_step::done) << "the last flight on the loop";
  ASSERT_EQ(SSL_write(tp.client, "GET", 3), 3);
  char buf[8];
  ssize_t n = -1;
  for (int i = 0; i < 100 && n < 0; i++) {
    n = ovSSL_read_from_cli(c, buf, sizeof buf);
    if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(n, 3);
  EXPECT_EQ(std::string(buf, 3), "GET");
  ASSERT_EQ(ovSSL_write_to_cli(c, "200", 3), 3);
  EXPECT_EQ(tp.client_read(), "200");

  kiv_tls_hooks.h2_after_alpn = saved_h2;
  sslhandshake_byworker = saved_byworker;
  connectionCloseWithCaller(c, 1);
  wtask_fini();
  free_cli_table();
  ovev_fini();
  tp.TearDown();
}
