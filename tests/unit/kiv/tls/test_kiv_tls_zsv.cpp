// TLS of engine links: how a worker's read or write result is collected (bytes, close, errors,
// "again"), that a link whose TLS object is held by a worker is never handed a second
// operation, the handshake step a worker runs for a link, the synchronous write of control
// frames and the close that sends close_notify.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kiv.h"
#include "ovmem.h"
#include "thread/kiv_thread.h"
#include "tls/kiv_tls.h"
#include "kiv_tls_pair_fixture.h"

namespace {

// A fresh engine-link record: no descriptor, no event record, no TLS object.
spr_t link_record() {
  spr_t s;
  std::memset(static_cast<void *>(&s), 0, sizeof s);
  s.fd = -1;
  s.ssl_ind = -1;
  return s;
}

void finished(inout_t &io, char *buf, int len, int ssl_errno, int socket_errno) {
  io.status = INOUT_SUBMITTED | INOUT_DONE;
  io.buf = buf;
  io.len = len;
  io.ssl_errno = ssl_errno;
  io.socket_errno = socket_errno;
}

TEST(KivTlsZsv, CollectedResultsGiveBytesCloseOrError) {
  struct Case {
    const char *what;
    bool write;
    int len, ssl_errno, socket_errno;
    ssize_t result;
    int want_errno;  // checked when the result is -1
  } const cases[] = {
      {"read bytes", false, 10, 0, 0, 10, 0},
      {"read close_notify", false, 0, SSL_ERROR_ZERO_RETURN, 0, 0, 0},
      {"read wants more", false, -1, SSL_ERROR_WANT_READ, 0, -1, EAGAIN},
      {"read reset", false, -1, SSL_ERROR_SYSCALL, ECONNRESET, -1, ECONNRESET},
      {"read error without errno", false, -1, SSL_ERROR_SSL, 0, -1, ECONNABORTED},
      {"write whole", true, 64, 0, 0, 64, 0},
      // Part went out before the socket filled: the part is reported.
      {"write part", true, 5, SSL_ERROR_WANT_WRITE, EAGAIN, 5, 0},
      {"write nothing yet", true, 0, SSL_ERROR_WANT_WRITE, 0, -1, EAGAIN},
      {"write after close", true, -1, SSL_ERROR_ZERO_RETURN, 0, -1, EPIPE},
  };
  char buf[64];
  for (const Case &k : cases) {
    spr_t s = link_record();
    inout_t &io = k.write ? s.aworker.out : s.aworker.in;
    finished(io, buf, k.len, k.ssl_errno, k.socket_errno);
    errno = 0;
    const ssize_t r = k.write ? ovSSL_write_to_zsv(&s, buf, sizeof buf) : ovSSL_read_from_zsv(&s, buf, sizeof buf);
    EXPECT_EQ(r, k.result) << k.what;
    if (k.result == -1) {
      EXPECT_EQ(errno, k.want_errno) << k.what;
    }
    EXPECT_EQ(io.status, 0) << "collected, " << k.what;
    EXPECT_EQ(io.buf, nullptr) << k.what;
  }
}

TEST(KivTlsZsv, AnOperationInFlightOrABusyObjectAnswersAgain) {
  char buf[16];
  spr_t s = link_record();
  // A read in flight: asked again, still in flight.
  s.aworker.in.status = INOUT_SUBMITTED;
  s.aworker.in.buf = buf;
  s.aworker.in.len = sizeof buf;
  errno = 0;
  EXPECT_EQ(ovSSL_read_from_zsv(&s, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(s.aworker.in.status, INOUT_SUBMITTED);

  // A worker holds the object (the read above): a write is not handed over beside it.
  s.processing_on_worker = 1;
  errno = 0;
  EXPECT_EQ(ovSSL_write_to_zsv(&s, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(s.aworker.out.status, 0) << "no write was submitted";
  errno = 0;
  EXPECT_EQ(zsv_ssl_write_now(&s, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN) << "the synchronous write waits too";

  // A write in flight: a read is not handed over, and asks to be driven again.
  spr_t w = link_record();
  w.aworker.out.status = INOUT_SUBMITTED;
  w.processing_on_worker = 1;
  errno = 0;
  EXPECT_EQ(ovSSL_read_from_zsv(&w, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(w.aworker.in.status, 0);
  EXPECT_EQ(w.ssl_read_pending, 1);

  // Nothing to read into, nothing to write.
  EXPECT_EQ(ovSSL_read_from_zsv(&w, buf, 0), 0);
  spr_t idle = link_record();
  EXPECT_EQ(ovSSL_write_to_zsv(&idle, buf, 0), 0);
}

TEST_F(TlsPair, AWorkerRunsTheHandshakeOfAnEngineLinkFromItsObjectAlone) {
  ssl_csi_t facts{};
  SSL_set_app_data(server, &facts);
  wtask_s task{};
  task.object = nullptr;  // the step must not need the link's slot
  task.object_type = WTASK_OBJ_SPR;
  task.wssl.ssl = server;
  task.wssl.ssl_ind = 0;
  EXPECT_EQ(handshake([&] { return kiv_tls_worker_accept(&task); }), 2);
  EXPECT_TRUE(SSL_is_init_finished(server));
  EXPECT_EQ(facts.nVerifyError, 0);
}

TEST_F(TlsPair, ControlFramesAreWrittenThroughTheLinksObjectAndTheCloseSendsCloseNotify) {
  ASSERT_EQ(handshake([&] { return SSL_accept(server) == 1 ? 2 : 1; }), 2);
  spr_t s = link_record();
  s.fd = sv[0];
  s.ssl = server;
  s.zsv_sct = static_cast<ssl_csi_t *>(OVMEM_ALLOC(sizeof(ssl_csi_t), "test facts", OVMEM_SSL));
  ASSERT_NE(s.zsv_sct, nullptr);
  std::memset(s.zsv_sct, 0, sizeof(ssl_csi_t));
  EXPECT_EQ(zsv_ssl_write_now(&s, "DOWN", 4), 4);
  EXPECT_EQ(client_read(), "DOWN");
  EXPECT_EQ(ovSSL_write(s.fd, server, "x", 0), 0) << "an empty write writes nothing";

  spr_ssl_close(&s);
  server = nullptr;  // freed by the close
  EXPECT_EQ(s.ssl, nullptr);
  EXPECT_EQ(s.zsv_sct, nullptr);
  char buf[8];
  int n = -1;
  for (int i = 0; i < 50 && (n = SSL_read(client, buf, sizeof buf)) <= 0 && SSL_get_error(client, n) == SSL_ERROR_WANT_READ; i++)
    usleep(1000);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(SSL_get_error(client, n), SSL_ERROR_ZERO_RETURN) << "the peer saw close_notify, not a bare end";

  errno = 0;
  EXPECT_EQ(zsv_ssl_write_now(&s, "x", 1), -1) << "a link without object writes nothing";
  EXPECT_EQ(errno, EPIPE);
}

}  // namespace
