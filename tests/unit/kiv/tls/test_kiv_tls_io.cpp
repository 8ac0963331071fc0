// TLS reads and writes of a client connection on the event loop, through real records on a
// socket pair: records the library read ahead are announced by an injected read (the socket
// never will), a write larger than the socket takes goes out in parts, each "wait" resumed by
// the caller from where the counts left it, and the peer's close and a missing TLS object read as read and write would.
// A write of several records has them gathered into few socket writes; the gathering buffer is
// the connection's only while bytes wait, and a retry may pass the same bytes from elsewhere.
// A busy connection keeps the library's record buffers between its exchanges, and gives them back
// once it idles through a sweep interval.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv.h"
#include "kiv_core_loop.h"
#include "core/kiv_core_read.h"
#include "h2/kiv_h2.h"
#include "tls/kiv_tls.h"
#include "kiv_tls_pair_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of the bytes it handed out (its header is not always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// The handler's client record for the server side of the pair, with an event record so that an
// injected read can be seen. The server's object comes from a context with the handler's buffer
// rule; the library writes in parts, as on the handler's client connections, and reads ahead, so
// that it holds whole records the socket will not announce.
struct ClientIo : TlsPair {
  // Static like the handler's table of records, which outlives its connections: the buffer sweep
  // may still name the record of a connection that has closed.
  static cli_t &record() {
    static cli_t r{};
    return r;
  }
  cli_t &c = record();
  ovev *ev = nullptr;

  void SetUp() override {
    c = cli_t{};
    TlsPair::SetUp();
    SSL_free(server);
    tls_server_buffers(sctx);
    server = SSL_new(sctx);
    ASSERT_NE(server, nullptr);
    SSL_set_fd(server, sv[0]);
    SSL_set_read_ahead(server, 1);
    SSL_set_mode(server, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    ASSERT_EQ(handshake([&] { return SSL_accept(server) == 1 ? 2 : 1; }), 2);
    ASSERT_EQ(ovev_init(), 0);
    ev = ovev_alloc(sv[0]);
    ASSERT_NE(ev, nullptr);
    c.fd = sv[0];
    c.ssl = server;
    c.ev = ev;
  }
  void TearDown() override {
    ovev_fini();
    TlsPair::TearDown();
  }
  bool read_injected() const { return (ev->injected_events & 1) != 0; }
  // The client's read of exactly size bytes, waiting a little for them; what it got.
  std::string client_read_all(size_t size) {
    std::string got;
    char buf[16384];
    for (int i = 0; i < 2000 && got.size() < size; i++) {
      const int r = SSL_read(client, buf, sizeof buf);
      if (r > 0) got.append(buf, static_cast<size_t>(r));
      else usleep(100);
    }
    return got;
  }
  // The server's read of at most size bytes, waiting a little for the client's bytes to arrive.
  ssize_t read_some(char *buf, int size) {
    ssize_t n = -1;
    for (int i = 0; i < 50; i++) {
      errno = 0;
      n = ovSSL_read_from_cli(&c, buf, size);
      if (n >= 0 || errno != EAGAIN) return n;
      usleep(1000);
    }
    return n;
  }
};

TEST_F(ClientIo, RecordsReadAheadAreAnnouncedByAnInjectedRead) {
  // Two records in one arrival: one socket read takes both, so the second is the library's alone.
  ASSERT_EQ(SSL_write(client, "first", 5), 5);
  ASSERT_EQ(SSL_write(client, "second", 6), 6);
  usleep(2000);
  char buf[64];
  ASSERT_EQ(read_some(buf, 5), 5) << "the read is answered on the loop, at once";
  EXPECT_EQ(std::string(buf, 5), "first");
  EXPECT_TRUE(read_injected()) << "the record read ahead would wait for socket data that never comes";
  EXPECT_EQ(c.ssl_read_pending, 1);
  char none;
  EXPECT_EQ(recv(sv[0], &none, 1, MSG_PEEK | MSG_DONTWAIT), -1) << "the socket holds nothing more: the fixture shows the case";

  errno = 0;
  ASSERT_EQ(ovSSL_read_from_cli(&c, buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "second");
  errno = 0;
  EXPECT_EQ(ovSSL_read_from_cli(&c, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN) << "nothing left: wait for the socket";
  EXPECT_EQ(c.ssl_read_pending, 0) << "each later re-arming would inject a read that finds nothing";
}

TEST_F(ClientIo, HeldRecordsStayMarkedUntilTheLibraryIsReadAgain) {
  ASSERT_EQ(SSL_write(client, "first", 5), 5);
  ASSERT_EQ(SSL_write(client, "second", 6), 6);
  usleep(2000);
  char buf[64];
  ASSERT_EQ(read_some(buf, 5), 5);
  ASSERT_EQ(c.ssl_read_pending, 1);
  // The injected read reaches a reader whose step does not read the library (an HTTP/2 stream
  // queued behind a reply is served): the mark must survive it, or whoever arms reading next
  // injects nothing and "second" waits for a socket event that never comes.
  ASSERT_TRUE(kiv_cli_may_read(ev, &c));
  EXPECT_EQ(c.ssl_read_pending, 1) << "the reader's entry dropped the mark of a record only the library holds";
  // A read that empties the library clears the mark, or each re-arming would inject a vain read.
  ASSERT_EQ(ovSSL_read_from_cli(&c, buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "second");
  EXPECT_EQ(c.ssl_read_pending, 0) << "the library holds nothing more";
  // A plain connection's mark asks for one call only.
  cli_t plain{};
  plain.fd = -1;
  plain.ssl_read_pending = 1;
  ASSERT_TRUE(kiv_cli_may_read(nullptr, &plain));
  EXPECT_EQ(plain.ssl_read_pending, 0);
}

// The loop reads a client's bytes ahead into a reader under the TLS object while a handshake step
// is on a worker. Once the handshake is over and the library took them, the reader must leave the
// chain (every request's read would pass through it), but never while bytes still wait in it:
// they are the client's first requests.
TEST_F(ClientIo, TheHandshakesReaderLeavesOnlyOnceTheLibraryTookItsBytes) {
  ASSERT_EQ(SSL_write(client, "first", 5), 5);
  ASSERT_EQ(SSL_write(client, "second", 6), 6);
  usleep(2000);
  ASSERT_EQ(tls_prefetch_client_bytes(server, sv[0]), 1);
  ASSERT_GT(tls_prefetch_waiting(server), 0u) << "the fixture shows no bytes read ahead";
  BIO *reader = SSL_get_rbio(server);
  ASSERT_NE(BIO_method_type(reader), BIO_TYPE_SOCKET);
  tls_prefetch_release(server);
  EXPECT_EQ(SSL_get_rbio(server), reader) << "the reader left while the client's bytes waited in it";

  char buf[64];
  ASSERT_EQ(read_some(buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "first");
  EXPECT_EQ(BIO_method_type(SSL_get_rbio(server)), BIO_TYPE_SOCKET) << "requests still read through the reader";
  EXPECT_EQ(tls_prefetch_waiting(server), 0u);
  // What the library took with the reader's bytes, and what comes later from the socket, both
  // still arrive.
  ASSERT_EQ(read_some(buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "second");
  ASSERT_EQ(SSL_write(client, "third", 5), 5);
  ASSERT_EQ(read_some(buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "third");
  ASSERT_EQ(ovSSL_write_to_cli(&c, "ok", 2), 2);
  EXPECT_EQ(client_read(), "ok");
}

TEST_F(ClientIo, AnErrorLeftInTheQueueDoesNotTurnAWaitIntoAFailure) {
  // Some earlier call on this thread (a certificate load, another connection) left its error.
  ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
  char buf[16];
  errno = 0;
  EXPECT_EQ(ovSSL_read_from_cli(&c, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN) << "an empty socket read as a broken connection";
  ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
  EXPECT_EQ(ovSSL_write_to_cli(&c, "ok", 2), 2);
  EXPECT_EQ(ERR_peek_error(), 0UL) << "a write that went out left the old error for the next caller";
  EXPECT_EQ(client_read(), "ok");
}

TEST_F(ClientIo, AWriteTheSocketCannotTakeGoesOutInPartsThatResume) {
  int small = 65536;
  ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::vector<char> body(1 << 20);
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>('a' + i * 7 % 26);
  std::string got;
  size_t sent = 0;
  int parts = 0, waits = 0;
  char buf[16384];
  while (sent < body.size() && waits < 20000) {
    errno = 0;
    const ssize_t n = ovSSL_write_to_cli(&c, body.data() + sent, static_cast<int>(body.size() - sent));
    if (n > 0) {
      sent += static_cast<size_t>(n);
      parts++;
    } else {
      ASSERT_EQ(n, -1);
      ASSERT_EQ(errno, EAGAIN) << "a full socket means wait, nothing else";
      waits++;
    }
    // The client drains a little, as a slow reader would.
    const int r = SSL_read(client, buf, sizeof buf);
    if (r > 0) got.append(buf, static_cast<size_t>(r));
  }
  ASSERT_EQ(sent, body.size());
  EXPECT_GT(parts, 1) << "the megabyte went out in one call";
  EXPECT_GT(waits, 0) << "the socket took the megabyte at once: the fixture does not show the case";
  for (int i = 0; i < 2000 && got.size() < body.size(); i++) {
    const int r = SSL_read(client, buf, sizeof buf);
    if (r > 0) got.append(buf, static_cast<size_t>(r));
    else usleep(200);
  }
  EXPECT_TRUE(got.size() == body.size() && std::memcmp(got.data(), body.data(), body.size()) == 0)
      << "the client got " << got.size() << " bytes, not the body";
}

TEST_F(ClientIo, ThePeersCloseAndAMissingObjectReadAsReadAndWriteWould) {
  char buf[16];
  EXPECT_EQ(ovSSL_read_from_cli(&c, buf, 0), 0) << "no room reads nothing";
  EXPECT_EQ(ovSSL_write_to_cli(&c, "x", 0), 0) << "nothing to write writes nothing";
  ASSERT_EQ(SSL_shutdown(client), 0);
  EXPECT_EQ(read_some(buf, sizeof buf), 0) << "close_notify reads as the end";

  cli_t none{};
  none.fd = -1;
  errno = 0;
  EXPECT_EQ(ovSSL_read_from_cli(&none, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EPIPE);
  errno = 0;
  EXPECT_EQ(ovSSL_write_to_cli(&none, "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

// Writes body through the connection while the client drains at most drain bytes per turn;
// retries pass the unsent rest, copied to a fresh place when moving. What the client got.
struct WriteRun {
  std::string got;
  int waits = 0;
  bool sent_all = false;
  bool holds_between_writes = false;  // a finished write left bytes waiting or the buffer held
};

WriteRun write_all(ClientIo &t, const std::vector<char> &body, bool moving, int drain) {
  WriteRun run;
  size_t sent = 0;
  std::vector<char> buf(static_cast<size_t>(drain));
  for (int turns = 0; sent < body.size() && turns < 200000; turns++) {
    std::vector<char> copy;
    const char *from = body.data() + sent;
    if (moving) {
      copy.assign(body.begin() + static_cast<long>(sent), body.end());
      from = copy.data();
    }
    errno = 0;
    const ssize_t n = ovSSL_write_to_cli(&t.c, from, static_cast<int>(body.size() - sent));
    if (n > 0) {
      sent += static_cast<size_t>(n);
      if (sent == body.size() && (tls_gather_waiting(t.server) != 0 || tls_gather_has_buffer(t.server)))
        run.holds_between_writes = true;
    } else if (n == -1 && errno == EAGAIN) {
      run.waits++;
    } else {
      return run;
    }
    const int r = SSL_read(t.client, buf.data(), drain);
    if (r > 0) run.got.append(buf.data(), static_cast<size_t>(r));
  }
  run.sent_all = sent == body.size();
  for (int i = 0; i < 20000 && run.got.size() < body.size(); i++) {
    const int r = SSL_read(t.client, buf.data(), drain);
    if (r > 0) run.got.append(buf.data(), static_cast<size_t>(r));
    else usleep(100);
  }
  return run;
}

std::vector<char> pattern(size_t size) {
  std::vector<char> body(size);
  for (size_t i = 0; i < size; i++) body[i] = static_cast<char>(i * 131 + i / 7);
  return body;
}

TEST_F(ClientIo, WritesOfEverySizeArriveWholeThroughFullSocketsAndMovedRetries) {
  struct Case {
    size_t size;
    int sndbuf;  // 0: as large as the system allows
    bool moving;
    int drain;
  };
  const Case cases[] = {
      {612, 0, false, 16384},       {65536, 0, false, 16384},      {1048581, 0, false, 16384},
      {612, 4096, true, 1000},      {65536, 4096, true, 1000},     {1048581, 8192, false, 4096},
      {1048581, 8192, true, 16384}, {16385, 4096, true, 512},      {TLS_GATHER_MAX + 16384 + 1, 0, true, 16384},
  };
  for (const Case &k : cases) {
    const int sndbuf = k.sndbuf > 0 ? k.sndbuf : 1 << 20;
    ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
    const std::vector<char> body = pattern(k.size);
    const WriteRun run = write_all(*this, body, k.moving, k.drain);
    const std::string what = std::to_string(k.size) + " B, send buffer " + (k.sndbuf > 0 ? std::to_string(k.sndbuf) : std::string("large")) +
                             (k.moving ? ", retries moved" : "");
    ASSERT_TRUE(run.sent_all) << what << ": the write stopped with errno " << errno;
    EXPECT_TRUE(run.got.size() == body.size() && std::memcmp(run.got.data(), body.data(), body.size()) == 0)
        << what << ": the client got " << run.got.size() << " bytes, not the body";
    EXPECT_FALSE(run.holds_between_writes) << what << ": a finished write left bytes waiting or kept the buffer";
    if (k.sndbuf > 0 && k.size > 65536) {
      EXPECT_GT(run.waits, 0) << what << ": the socket never filled: the case is not shown";
    }
    EXPECT_LE(tls_gather_spares(), 2) << "the thread's spare buffers are bounded";
  }
}

TEST_F(ClientIo, RecordsOfOneWriteGoOutInOneSocketWrite) {
  int big = 1 << 20;
  ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big), 0);
  // The largest chunk of an HTTP/2 file body: its payload and a DATA frame head per 16 KB.
  const size_t chunk = H2_FILE_CHUNK + (H2_FILE_CHUNK / 16384 + 1) * H2_FRAME_HDR;
  const std::vector<char> body = pattern(chunk);
  errno = 0;
  ASSERT_EQ(ovSSL_write_to_cli(&c, body.data(), static_cast<int>(body.size())), static_cast<ssize_t>(body.size()))
      << "the socket holds the 17 records: errno " << errno;
  const long writes = tls_gather_writes(server);
  EXPECT_EQ(writes, 1) << "the 17 records of a file chunk took " << writes << " socket writes";
  EXPECT_EQ(tls_gather_waiting(server), 0u);
  EXPECT_FALSE(tls_gather_has_buffer(server)) << "an idle connection keeps no buffer";

  // A write of one record takes one socket write, straight from the library.
  ASSERT_EQ(ovSSL_write_to_cli(&c, body.data(), 100), 100);
  EXPECT_EQ(tls_gather_writes(server), writes + 1);

  std::string got;
  char buf[16384];
  for (int i = 0; i < 2000 && got.size() < body.size() + 100; i++) {
    const int r = SSL_read(client, buf, sizeof buf);
    if (r > 0) got.append(buf, static_cast<size_t>(r));
    else usleep(100);
  }
  ASSERT_EQ(got.size(), body.size() + 100);
  EXPECT_EQ(std::memcmp(got.data(), body.data(), body.size()), 0);
  EXPECT_EQ(std::memcmp(got.data() + body.size(), body.data(), 100), 0);
}

TEST_F(ClientIo, APeerGoneFailsTheWriteAndTheBufferIsReturnedWithTheObject) {
  int small = 4096;
  ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const std::vector<char> body = pattern(1 << 20);
  const ssize_t n = ovSSL_write_to_cli(&c, body.data(), static_cast<int>(body.size()));
  ASSERT_GT(n, 0);
  ASSERT_TRUE(tls_gather_has_buffer(server)) << "records wait: the case is shown";
  close(sv[1]);
  sv[1] = -1;
  errno = 0;
  ssize_t r = 0;
  for (int i = 0; i < 4 && r >= 0; i++) r = ovSSL_write_to_cli(&c, body.data() + n, static_cast<int>(body.size() - n));
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << "errno " << errno << " for a peer gone";
  const int spares = tls_gather_spares();
  SSL_free(server);
  server = nullptr;
  EXPECT_EQ(tls_gather_spares(), std::min(spares + 1, 2)) << "the freed connection's buffer goes back to the pool";
}

// A kept connection waits idle between its requests, most of its life. Buffers it holds then
// are memory that thousands of idle connections multiply; buffers made anew for each request of
// a busy connection are two allocations of 16 KB a request.

// The bytes the process's allocator has handed out (the sanitizer's own under a sanitizer build).
size_t bytes_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// Whether that count sees a block of a record buffer's size.
bool allocator_counts_bytes() {
  const size_t before = bytes_in_use();
  void *volatile block = std::malloc(20000);
  const size_t after = bytes_in_use();
  std::free(block);
  return block != nullptr && after >= before + 20000;
}

// Bytes in use before and after the library is told to drop the buffers it holds: none held.
size_t held_record_buffers(SSL *ssl) {
  const size_t before = bytes_in_use();
  if (SSL_free_buffers(ssl) != 1) return SIZE_MAX;  // a record still pending: not idle
  return before - bytes_in_use();
}

// One request and its reply on the kept connection, checked on both sides.
void exchange(ClientIo &t, size_t size) {
  const std::string what = std::to_string(size) + " B reply";
  const std::string request = "GET /" + std::to_string(size) + " HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(SSL_write(t.client, request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
  char buf[256];
  ASSERT_EQ(t.read_some(buf, sizeof buf), static_cast<ssize_t>(request.size())) << what;
  EXPECT_EQ(std::string(buf, request.size()), request) << what;
  const std::vector<char> body = pattern(size);
  errno = 0;
  ASSERT_EQ(ovSSL_write_to_cli(&t.c, body.data(), static_cast<int>(body.size())), static_cast<ssize_t>(body.size()))
      << what << ": errno " << errno;
  const std::string got = t.client_read_all(body.size());
  ASSERT_EQ(got.size(), body.size()) << what;
  EXPECT_EQ(std::memcmp(got.data(), body.data(), body.size()), 0) << what;
}

// Both record buffers are about 16 KB; what a connection holds beyond 16 KB is at least one.
constexpr size_t RECORD_BUFFER = 16384;

// A busy connection keeps its buffers from one request to the next (the next request allocates
// none), and a connection idle through a whole sweep interval gives them back.
TEST_F(ClientIo, ABusyConnectionKeepsItsRecordBuffersAndAnIdleOneGivesThemBack) {
  if (!allocator_counts_bytes()) GTEST_SKIP() << "the allocator does not count the bytes in use: nothing to compare";
  int big = 1 << 20;
  ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big), 0);
  tls_buffers_sweep(0);  // entries of the fixture's earlier connections
  // The first exchanges make the buffers, and the gathering buffers of a reply of several records
  // (which stay in their pool).
  exchange(*this, 4096);
  exchange(*this, 40000);
  if (HasFatalFailure()) return;
  EXPECT_EQ(tls_buffers_kept(), 1u);
  EXPECT_EQ(SSL_get_mode(server) & SSL_MODE_RELEASE_BUFFERS, 0u) << "the busy connection keeps its buffers";
  // A reply of several records (gathered), then one of one record, each after a request.
  for (const size_t size : {size_t{40000}, size_t{4096}}) {
    const std::string what = std::to_string(size) + " B reply";
    const size_t before = bytes_in_use();
    exchange(*this, size);
    if (HasFatalFailure()) return;
    EXPECT_LT(bytes_in_use(), before + RECORD_BUFFER) << what << ": the exchange made buffers the connection had";
    tls_buffers_sweep(0);
    EXPECT_EQ(tls_buffers_kept(), 1u) << what << ": bytes moved since the sweep before: still busy";
    EXPECT_EQ(SSL_get_mode(server) & SSL_MODE_RELEASE_BUFFERS, 0u) << what;
  }
  // Idle through a whole interval: the buffers go back and the context's rule holds again.
  const size_t busy = bytes_in_use();
  tls_buffers_sweep(0);
  EXPECT_EQ(tls_buffers_kept(), 0u);
  EXPECT_NE(SSL_get_mode(server) & SSL_MODE_RELEASE_BUFFERS, 0u);
  EXPECT_GE(busy, bytes_in_use() + RECORD_BUFFER) << "the busy connection held no buffers, or the idle one kept them";
  const size_t held = held_record_buffers(server);
  ASSERT_NE(held, SIZE_MAX) << "the library still holds a record after the exchange";
  EXPECT_LT(held, 1024u) << "the idle connection held " << held << " bytes of record buffers";
  // The next request keeps them again.
  exchange(*this, 4096);
  EXPECT_EQ(tls_buffers_kept(), 1u);
  EXPECT_EQ(SSL_get_mode(server) & SSL_MODE_RELEASE_BUFFERS, 0u);
}

// The sweep leaves an object alone while a worker holds it, and forgets a connection that closed
// without touching its freed object.
TEST_F(ClientIo, TheBufferSweepSkipsAnObjectOnAWorkerAndForgetsAClosedConnection) {
  tls_buffers_sweep(0);
  exchange(*this, 4096);
  if (HasFatalFailure()) return;
  ASSERT_EQ(tls_buffers_kept(), 1u);
  c.processing_on_worker = 1;
  for (int i = 0; i < 3; i++) tls_buffers_sweep(0);
  EXPECT_EQ(tls_buffers_kept(), 1u) << "the sweep gave back the buffers of an object a worker holds";
  EXPECT_EQ(SSL_get_mode(server) & SSL_MODE_RELEASE_BUFFERS, 0u);
  c.processing_on_worker = 0;
  // The connection closes: its object is freed and the record no longer names it.
  SSL_free(server);
  server = nullptr;
  c.ssl = nullptr;
  tls_buffers_sweep(0);
  EXPECT_EQ(tls_buffers_kept(), 0u);
}

}  // namespace
