// Where a client's TLS handshake step runs when handshakes belong to the workers: the hello's
// step (key exchange, signature, a stapling responder) goes to a worker once its bytes are there;
// the client's last flight of a TLS 1.3 handshake, when no certificate was asked for, is finished
// on the loop, which saves the second hand-off; a client certificate or TLS 1.2 keeps the worker.
// Real handshakes over a socket pair; a task taken from the pool shows the hand-off (no worker
// runs here, so a task handed over stays queued and its step never runs).
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "tls/kiv_tls_hooks.h"
#include "kiv.h"
#include "kiv_core_loop.h"
#include "ovmem.h"
#include "thread/kiv_thread.h"
#include "thread/kiv_thread_int.h"
#include "thread/kiv_thread_steps.h"
#include "tls/kiv_tls.h"
#include "kiv_tls_pair_fixture.h"

namespace {

// A stand-in for the HTTP/2 layer's step after ALPN: a client that negotiated HTTP/2 cannot be
// taken (and is closed), any other goes on as HTTP/1.1.
bool refuse_h2(cli_t *c) { return kiv_cli_transport_kind(c) == kiv_transport_kind::bytes; }

enum class stage { nothing_sent, hello_sent, last_flight_sent };

struct HandshakeStep : TlsPair {
  cli_t c{};
  int saved_byworker = 0;

  void SetUp() override {
    TlsPair::SetUp();
    ASSERT_EQ(wtask_pool_init(8), 0);
    saved_byworker = sslhandshake_byworker;
    c = cli_t{};
    c.fd = sv[0];
    c.ssl = server;
    c.ssl_ind = 0;
    c.no = 0;
    SSL_set_app_data(server, &c);
  }
  void TearDown() override {
    sslhandshake_byworker = saved_byworker;
    if (c.cli_sct != nullptr) {
      ovSSL_free_sct(c.cli_sct);
      OVMEM_FREE(c.cli_sct);
    }
    wtask_drop_orphans();
    wtask_pool_fini();
    // The hand-off record of a task dropped in flight.
    kiv_cli_release_areas(&c);
    // A step that failed ended the object itself.
    if (c.ssl == nullptr) server = nullptr;
    TlsPair::TearDown();
  }
  // The client's side up to the stage, the server's hello step run directly where needed.
  void drive(stage s) {
    if (s == stage::nothing_sent) return;
    ASSERT_EQ(SSL_connect(client), -1);
    ASSERT_EQ(SSL_get_error(client, -1), SSL_ERROR_WANT_READ);
    if (s == stage::hello_sent) return;
    ASSERT_EQ(SSL_accept(server), -1);
    ASSERT_EQ(SSL_get_error(server, -1), SSL_ERROR_WANT_READ);
    // TLS 1.3: the client's Finished is out and its handshake is done; TLS 1.2: it waits for ours.
    SSL_connect(client);
  }
};

struct step_case {
  const char *name;
  int byworker;
  bool tls12_only;
  bool ask_certificate;
  stage at;
  kiv_tls_step result;  // ssl_handshake_step's result
  bool handed;          // a task went to the workers
  bool finished;        // the handshake is complete afterwards
};

const step_case cases[] = {
    {"TLS 1.3 last flight on the loop",          1, false, false, stage::last_flight_sent, kiv_tls_step::done,  false, true},
    {"the hello goes to a worker",               1, false, false, stage::hello_sent,       kiv_tls_step::again, true,  false},
    {"no hello yet: wait for it, no hand-off",   1, false, false, stage::nothing_sent,     kiv_tls_step::again, false, false},
    {"a certificate asked for stays on workers", 1, false, true,  stage::last_flight_sent, kiv_tls_step::again, true,  false},
    {"TLS 1.2 last flight stays on workers",     1, true,  false, stage::last_flight_sent, kiv_tls_step::again, true,  false},
    {"handshakes on the loop: the hello",        0, false, false, stage::hello_sent,       kiv_tls_step::again, false, false},
    {"handshakes on the loop: the last flight",  0, false, false, stage::last_flight_sent, kiv_tls_step::done,  false, true},
};

TEST_F(HandshakeStep, EachStepRunsWhereItIsCheapest) {
  for (const step_case &k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    sslhandshake_byworker = k.byworker;
    if (k.tls12_only) {
      ASSERT_EQ(SSL_set_max_proto_version(server, TLS1_2_VERSION), 1);
    }
    if (k.ask_certificate) SSL_set_verify(server, SSL_VERIFY_PEER, [](int, X509_STORE_CTX *) { return 1; });
    drive(k.at);
    usleep(1000);
    const int free_before = wtask_pool_free_count();
    EXPECT_EQ(ssl_handshake_step(&c), k.result);
    EXPECT_EQ(free_before - wtask_pool_free_count(), k.handed ? 1 : 0) << "the hand-off to a worker";
    EXPECT_EQ(c.processing_on_worker, k.handed ? 1 : 0);
    ASSERT_NE(c.ssl, nullptr) << "the step ended the handshake";
    EXPECT_EQ(SSL_is_init_finished(c.ssl) == 1, k.finished);
  }
}

TEST_F(HandshakeStep, AFinishedHandshakeOnTheLoopCarriesRequests) {
  sslhandshake_byworker = 1;
  drive(stage::last_flight_sent);
  usleep(1000);
  ASSERT_EQ(ssl_handshake_step(&c), kiv_tls_step::done);
  ASSERT_EQ(SSL_write(client, "GET", 3), 3);
  char buf[8];
  int n = -1;
  for (int i = 0; i < 50 && n < 0; i++) {
    n = SSL_read(server, buf, sizeof buf);
    if (n < 0) usleep(1000);
  }
  ASSERT_EQ(n, 3);
  EXPECT_EQ(std::string(buf, 3), "GET");
  ASSERT_EQ(SSL_write(server, "200", 3), 3);
  EXPECT_EQ(client_read(), "200") << "the client reads the session tickets and then the reply";
}

TEST_F(HandshakeStep, ARequestReadAheadWithTheLastFlightIsReadFirstAndReadAheadStays) {
  for (const int byworker : {0, 1}) {
    SCOPED_TRACE(byworker ? "handshakes on workers" : "handshakes on the loop");
    TearDown();
    SetUp();
    sslhandshake_byworker = byworker;
    // As a client connection's object is made: the handshake reads all that has arrived.
    SSL_set_read_ahead(server, 1);
    drive(stage::last_flight_sent);
    // The request follows the client's Finished at once, before the server reads either.
    ASSERT_EQ(SSL_write(client, "GET / HTTP/1.1\r\n\r\n", 18), 18);
    usleep(1000);
    ASSERT_EQ(ssl_handshake_step(&c), kiv_tls_step::done);
    // Each request record would cost two socket reads, its header and its body.
    EXPECT_EQ(SSL_get_read_ahead(c.ssl), 1) << "read-ahead ended with the handshake";
    char none;
    EXPECT_EQ(recv(sv[0], &none, 1, MSG_PEEK | MSG_DONTWAIT), -1) << "the last read left the request in the socket";
    char buf[64];
    errno = 0;
    ASSERT_EQ(ovSSL_read_from_cli(&c, buf, sizeof buf), 18) << "the request the handshake took was lost";
    EXPECT_EQ(std::string(buf, 18), "GET / HTTP/1.1\r\n\r\n");
  }
}

// The client answers each piece of the server's flight at once, inside the server's write, and
// sends its request right after its Finished: the server's first step then finds the client's
// last flight and the request already there, as a fast client on another core makes it happen.
long answer_at_once(BIO *b, int oper, const char *, size_t, int, long, int ret, size_t *) {
  if (oper != (BIO_CB_WRITE | BIO_CB_RETURN)) return ret;
  SSL *client = reinterpret_cast<SSL *>(BIO_get_callback_arg(b));
  if (!SSL_is_init_finished(client) && SSL_connect(client) == 1)
    SSL_write(client, "GET / HTTP/1.1\r\n\r\n", 18);
  return ret;
}

TEST_F(HandshakeStep, AHandshakeDoneInTheFirstStepAnnouncesTheRequestItReadAhead) {
  ASSERT_EQ(ovev_init(), 0);
  ovev *ev = ovev_alloc(sv[0]);
  ASSERT_NE(ev, nullptr);
  c.ev = ev;
  sslhandshake_byworker = 0;
  ASSERT_EQ(SSL_connect(client), -1);
  BIO *wbio = SSL_get_wbio(server);
  BIO_set_callback_ex(wbio, answer_at_once);
  BIO_set_callback_arg(wbio, reinterpret_cast<char *>(client));
  usleep(1000);
  const kiv_tls_step r = ssl_client_first_step(&c);
  BIO_set_callback_ex(wbio, nullptr);
  ASSERT_EQ(r, kiv_tls_step::done) << "the fixture did not bring the client's last flight into the first step";
  char none;
  ASSERT_EQ(recv(sv[0], &none, 1, MSG_PEEK | MSG_DONTWAIT), -1) << "the request is still in the socket: no case";
  EXPECT_TRUE((ev->injected_events & 1) != 0) << "the request the library holds waits for a socket event for ever";
  EXPECT_EQ(c.ssl_read_pending, 1);
  char buf[64];
  EXPECT_EQ(ovSSL_read_from_cli(&c, buf, sizeof buf), 18);
  c.ev = nullptr;
  ovev_fini();
}

TEST_F(HandshakeStep, AForgedLastFlightOnTheLoopEndsTheHandshake) {
  sslhandshake_byworker = 1;
  drive(stage::hello_sent);
  ASSERT_EQ(SSL_accept(server), -1);
  // Instead of its Finished the client sends a record of garbage: the loop's step refuses it.
  const unsigned char junk[] = {0x17, 0x03, 0x03, 0x00, 0x20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  ASSERT_EQ(write(sv[1], junk, sizeof junk), static_cast<ssize_t>(sizeof junk));
  EXPECT_EQ(ssl_handshake_step(&c), kiv_tls_step::failed);
  EXPECT_EQ(c.ssl, nullptr) << "the failed step ends the TLS object";
}

// A failed handshake leaves its coded reason in the worker's task, with the library's reason and
// the server name the client asked for, taken on the thread that ran the step: a broken
// connection (KIV-00277 and the system's error), a record that is no hello, an old version, no
// shared cipher, plain HTTP to the TLS port (KIV-00260 and the library's reason).
using HandshakeFailure = TlsPair;

TEST_F(HandshakeFailure, EachFailureLeavesItsCodeAndReason) {
  enum class peer { broken_socket, junk, old_version, no_shared_cipher, plain_http };
  const struct {
    const char *name;
    peer how;
    const char *code;    // the text begins with it
    const char *reason;  // and holds "reason=" + this
    const char *server_name;
  } rows[] = {
      {"the socket fails", peer::broken_socket,
       "[KIV-00277] SSL. Handshake is interrupted by system. User may have hit Stop in browser. Bad file descriptor, ",
       "(none given)", "(none)"},
      {"the hello is not one", peer::junk, "[KIV-00260] SSL. Error: Handshake refused. ", "", "(none)"},
      {"a TLS 1.1 client", peer::old_version, "[KIV-00260] SSL. Error: Handshake refused. ", "unsupported protocol",
       "old.example"},
      {"no cipher in common", peer::no_shared_cipher, "[KIV-00260] SSL. Error: Handshake refused. ", "no shared cipher",
       "www.example"},
      {"plain HTTP to the TLS port", peer::plain_http, "[KIV-00260] SSL. Error: Handshake refused. ", "http request",
       "(none)"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    ssl_install_callbacks(sctx);
    int bad = -1;
    switch (r.how) {
      case peer::broken_socket:
        // Reading a descriptor open only for writing fails with EBADF, as a broken connection's
        // read fails: the library reports a system error.
        bad = open("/dev/null", O_WRONLY);
        ASSERT_GE(bad, 0);
        SSL_set_fd(server, bad);
        break;
      case peer::junk: {
        const unsigned char junk[] = {0x16, 0x03, 0x01, 0x00, 0x08, 9, 9, 9, 9, 9, 9, 9, 9};
        ASSERT_EQ(write(sv[1], junk, sizeof junk), static_cast<ssize_t>(sizeof junk));
        break;
      }
      case peer::old_version:
        SSL_set_security_level(client, 0);
        SSL_set_cipher_list(client, "DEFAULT@SECLEVEL=0");
        SSL_set_min_proto_version(client, TLS1_1_VERSION);
        SSL_set_max_proto_version(client, TLS1_1_VERSION);
        SSL_set_tlsext_host_name(client, "old.example");
        SSL_set_max_proto_version(server, TLS1_3_VERSION);
        SSL_set_min_proto_version(server, TLS1_2_VERSION);
        ASSERT_EQ(SSL_connect(client), -1);
        break;
      case peer::no_shared_cipher:
        SSL_set_max_proto_version(client, TLS1_2_VERSION);
        SSL_set_cipher_list(client, "ECDHE-RSA-AES128-GCM-SHA256");  // the server's key is an EC one
        SSL_set_tlsext_host_name(client, "www.example");
        ASSERT_EQ(SSL_connect(client), -1);
        break;
      case peer::plain_http: {
        const char get[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(write(sv[1], get, sizeof get - 1), static_cast<ssize_t>(sizeof get - 1));
        break;
      }
    }
    wtask_s task{};
    EXPECT_EQ(ovSSL_accept(nullptr, 0, server, nullptr, &task), -1);
    server = nullptr;  // a failed handshake ends its object
    EXPECT_EQ(task.wtask_errno, -1);
    ASSERT_NE(task.wtask_result_errstr, nullptr);
    const std::string text = task.wtask_result_errstr;
    EXPECT_EQ(text.rfind(r.code, 0), 0u) << text;
    EXPECT_NE(text.find(std::string("reason=") + r.reason), std::string::npos) << text;
    if (r.how != peer::broken_socket) {
      EXPECT_EQ(text.find("reason=(none given)"), std::string::npos) << text;
    }
    EXPECT_NE(text.find(std::string("server name=") + r.server_name), std::string::npos) << text;
    if (bad >= 0) close(bad);
  }
}


// How the client's hello reaches the server: all at once, or in two pieces with the second one
// late; or the client closes without a hello.
enum class hello { whole, in_two, none_then_closed };

// The loop reads the client's bytes before it hands the hello's step to a worker, so the socket
// stays quiet while the worker answers; the worker's step takes them, writes the server's
// flight and waits for the client, the loop finishes the handshake and the requests are read
// through the same reader. A client that closes instead is ended by the worker's step.
TEST_F(HandshakeStep, TheLoopReadsTheHelloAndTheWorkerAnswersFromIt) {
  for (const hello h : {hello::whole, hello::in_two, hello::none_then_closed}) {
    SCOPED_TRACE(h == hello::whole ? "whole" : h == hello::in_two ? "in two pieces" : "closed");
    TearDown();
    SetUp();
    sslhandshake_byworker = 1;
    SSL_set_read_ahead(server, 1);
    // With an HTTP/2 layer that takes no client the completion serves HTTP/1.1 (no ALPN was offered).
    const auto saved_h2 = kiv_tls_hooks.h2_after_alpn;
    kiv_tls_hooks.h2_after_alpn = refuse_h2;
    struct restore_h2 {
      decltype(saved_h2) h2;
      ~restore_h2() { kiv_tls_hooks.h2_after_alpn = h2; }
    } restore{saved_h2};
    std::string rest;
    if (h == hello::none_then_closed) {
      shutdown(sv[1], SHUT_WR);
    } else {
      drive(stage::hello_sent);
      if (h == hello::in_two) {
        // The hello taken out of the socket and sent again in two writes, the second after the
        // server's first step.
        char raw[4096];
        usleep(1000);
        const ssize_t n = recv(sv[0], raw, sizeof raw, 0);
        ASSERT_GT(n, 10);
        ASSERT_EQ(write(sv[1], raw, 10), 10);
        rest.assign(raw + 10, static_cast<size_t>(n - 10));
      }
    }
    usleep(1000);
    // Each step handed to a worker: the loop leaves nothing in the socket, and the worker's step
    // (run here) takes what the loop read.
    wtask_s *task = nullptr;
    auto hand_over_and_run = [&](int expect_result) {
      ASSERT_EQ(ssl_handshake_step(&c), kiv_tls_step::again);
      ASSERT_EQ(c.processing_on_worker, 1) << "not handed to a worker";
      // (A closed client's end stays for the library to find.)
      char none;
      if (h != hello::none_then_closed) {
        EXPECT_EQ(recv(sv[0], &none, 1, MSG_PEEK | MSG_DONTWAIT), -1) << "the socket still announces the hello";
      }
      task = c.aworker->task;
      // No worker runs here: the submission left the task on the drain list as unreachable. It
      // is taken off and its step run as a worker would run it.
      wtask_drop_orphans();
      task->wtask_result_errstr = nullptr;
      kiv_tls_accept_body(task);
      if (expect_result >= 0)
        EXPECT_EQ(task->wtask_result, expect_result);
      else
        EXPECT_LT(task->wtask_result, 0) << "a closed client's step went on";
      if (c.ssl != nullptr) {
        EXPECT_EQ(tls_prefetch_waiting(c.ssl), 0u) << "the worker's step left bytes the loop read";
      }
      sslaccept_complete(task);
      EXPECT_EQ(c.processing_on_worker, 0);
    };
    if (h == hello::none_then_closed) {
      hand_over_and_run(-1);
      EXPECT_EQ(c.ssl, nullptr) << "the closed client's handshake must end";
      continue;
    }
    hand_over_and_run(0);
    if (h == hello::in_two) {
      EXPECT_EQ(SSL_connect(client), -1) << "a server flight before the whole hello";
      ASSERT_EQ(write(sv[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
      usleep(1000);
      hand_over_and_run(0);
    }
    ASSERT_EQ(SSL_connect(client), 1) << "the client did not get the server's flight";
    usleep(1000);
    ASSERT_EQ(ssl_handshake_step(&c), kiv_tls_step::done) << "the last flight on the loop";
    ASSERT_EQ(SSL_write(client, "GET", 3), 3);
    usleep(1000);
    char buf[8];
    ASSERT_EQ(ovSSL_read_from_cli(&c, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "GET");
    ASSERT_EQ(SSL_write(server, "200", 3), 3);
    EXPECT_EQ(client_read(), "200");
  }
}


// The worker that answers the hello while the client is fast (its Finished and its request are
// in the socket by the time the server's flight is out): what the worker does next depends on
// who takes the client's last flight. A TLS 1.3 handshake without a client certificate leaves it
// to the loop: the worker's step ends with the flight, reads nothing more and does not give its
// thread to the tasks behind it only to stop at the same place again; the loop's step then
// finishes and the request follows. With a certificate asked for, or TLS 1.2, the worker goes on.
struct worker_case {
  const char *name;
  bool tls12_only;
  bool ask_certificate;
  bool client_fast;   // the client answers inside the server's write
  int worker_result;  // the step's result on the worker: 0 waits, 1 finished
};

const worker_case worker_cases[] = {
    {"TLS 1.3, the client not there yet: no yield", false, false, false, 0},
    {"TLS 1.3: the last flight is the loop's", false, false, true, 0},
    {"a certificate asked for: the worker finishes", false, true, true, 1},
    {"TLS 1.2: the worker finishes", true, false, true, 1},
};

TEST_F(HandshakeStep, AWorkersStepEndsWithTheServersFlightWhenTheLoopTakesTheLastFlight) {
  const wtask_body_t saved_body = wtask_steps.ssl_accept;
  wtask_steps.ssl_accept = kiv_tls_accept_body;
  const auto saved_h2 = kiv_tls_hooks.h2_after_alpn;
  kiv_tls_hooks.h2_after_alpn = refuse_h2;
  struct restore_t {
    wtask_body_t body;
    decltype(saved_h2) h2;
    ~restore_t() {
      wtask_steps.ssl_accept = body;
      kiv_tls_hooks.h2_after_alpn = h2;
    }
  } restore{saved_body, saved_h2};
  for (const worker_case &k : worker_cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    sslhandshake_byworker = 1;
    SSL_set_read_ahead(server, 1);
    if (k.tls12_only) {
      ASSERT_EQ(SSL_set_max_proto_version(server, TLS1_2_VERSION), 1);
    }
    if (k.ask_certificate) SSL_set_verify(server, SSL_VERIFY_PEER, [](int, X509_STORE_CTX *) { return 1; });
    drive(stage::hello_sent);
    usleep(1000);
    ASSERT_EQ(ssl_handshake_step(&c), kiv_tls_step::again);
    ASSERT_EQ(c.processing_on_worker, 1) << "the hello was not handed to a worker";
    wtask_s *task = c.aworker->task;
    wtask_drop_orphans();
    task->wtask_result_errstr = nullptr;
    // The worker's step, run as its thread runs it with another task queued behind.
    BIO *wbio = SSL_get_wbio(server);
    if (k.client_fast) {
      BIO_set_callback_ex(wbio, answer_at_once);
      BIO_set_callback_arg(wbio, reinterpret_cast<char *>(client));
    }
    ov_wthr_t self;
    self.reqs.store(1);
    task->wtask_result = 1;
    wtask_run_step(&self, task);
    BIO_set_callback_ex(wbio, nullptr);
    if (!k.client_fast) {
      ASSERT_EQ(SSL_connect(client), 1) << "the client did not get the server's flight";
      ASSERT_EQ(SSL_write(client, "GET / HTTP/1.1\r\n\r\n", 18), 18);
      usleep(1000);
    }
    ASSERT_TRUE(SSL_is_init_finished(client)) << "the fixture's client did not finish: no case";
    if (k.worker_result == 0) {
      EXPECT_EQ(task->wtask_result, 0) << "the worker took the client's last flight";
      char none;
      EXPECT_EQ(recv(sv[0], &none, 1, MSG_PEEK | MSG_DONTWAIT), 1) << "the worker read the socket after its flight";
    } else {
      EXPECT_EQ(task->wtask_result, 1) << "the worker left a step that needs it";
    }
    EXPECT_NE(task->wtask_result, WTASK_REQUEUED) << "the step gave its thread away only to stop there again";
    if (task->wtask_result == WTASK_REQUEUED) task->wtask_result = 0;
    ASSERT_NE(c.ssl, nullptr) << "the handshake failed";
    ASSERT_EQ(SSL_is_init_finished(c.ssl) == 1, k.worker_result == 1);
    char buf[64];
    int n;
    if (k.worker_result == 1) {
      // Finished on the worker (whose completion would serve the request): the request the step
      // read ahead is the library's to give.
      n = SSL_read(c.ssl, buf, sizeof buf);
    } else {
      sslaccept_complete(task);
      ASSERT_EQ(c.processing_on_worker, 0);
      ASSERT_EQ(ssl_handshake_step(&c), kiv_tls_step::done) << "the loop did not finish the handshake";
      n = ovSSL_read_from_cli(&c, buf, sizeof buf);
    }
    ASSERT_GT(n, 0) << "the request was lost";
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "GET / HTTP/1.1\r\n\r\n");
  }
}


// The session tickets of a handshake the loop finishes go out with the connection's first reply
// instead of in a write of their own, for HTTP/1.1; the client gets every one of them before the
// reply. A client that chose HTTP/2 gets them with the handshake, as HTTP/2 writes its own way.
int tickets_seen = 0;
int count_ticket(SSL *, SSL_SESSION *) {
  tickets_seen++;
  return 0;
}

int choose_h2(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *, unsigned int, void *) {
  static const unsigned char h2[] = {'h', '2'};
  *out = h2;
  *outlen = sizeof h2;
  return SSL_TLSEXT_ERR_OK;
}

TEST_F(HandshakeStep, TheSessionTicketsOfTheLoopsLastStepLeaveWithTheFirstReply) {
  struct ticket_case {
    const char *name;
    int byworker;
    bool h2;
  };
  const ticket_case ticket_cases[] = {
      {"handshakes on workers, HTTP/1.1", 1, false},
      {"handshakes on the loop, HTTP/1.1", 0, false},
      {"HTTP/2: the tickets go with the handshake", 1, true},
  };
  for (const ticket_case &k : ticket_cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    sslhandshake_byworker = k.byworker;
    SSL_CTX_set_session_cache_mode(cctx, SSL_SESS_CACHE_CLIENT);
    SSL_CTX_sess_set_new_cb(cctx, count_ticket);
    tickets_seen = 0;
    if (k.h2) {
      static const unsigned char offer[] = {2, 'h', '2'};
      ASSERT_EQ(SSL_set_alpn_protos(client, offer, sizeof offer), 0);
      SSL_CTX_set_alpn_select_cb(sctx, choose_h2, nullptr);
    }
    const auto expected = static_cast<int>(SSL_get_num_tickets(server));
    ASSERT_GT(expected, 0);
    drive(stage::last_flight_sent);
    usleep(1000);
    ASSERT_EQ(ssl_handshake_step(&c), kiv_tls_step::done);
    char none;
    const bool sent = recv(sv[1], &none, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    if (k.h2) {
      EXPECT_TRUE(sent) << "an HTTP/2 client's tickets were held back";
      continue;
    }
    EXPECT_FALSE(sent) << "the tickets went out in a write of their own";
    ASSERT_EQ(ovSSL_write_to_cli(&c, "200", 3), 3);
    EXPECT_EQ(tls_gather_writes(c.ssl), 1) << "the tickets and the reply took more than one write";
    EXPECT_EQ(client_read(), "200");
    EXPECT_EQ(tickets_seen, expected) << "the client did not get its tickets";
    // Later replies carry no more.
    ASSERT_EQ(ovSSL_write_to_cli(&c, "201", 3), 3);
    EXPECT_EQ(client_read(), "201");
    EXPECT_EQ(tickets_seen, expected);
  }
}

}  // namespace
