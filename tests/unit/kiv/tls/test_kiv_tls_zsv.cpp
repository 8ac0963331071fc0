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

// A server and a client TLS object on a socket pair, with a throw-away self-signed certificate.
struct TlsPair : ::testing::Test {
  SSL_CTX *sctx = nullptr, *cctx = nullptr;
  SSL *server = nullptr, *client = nullptr;
  int sv[2] = {-1, -1};

  void SetUp() override {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    ASSERT_NE(key, nullptr);
    X509 *cert = X509_new();
    ASSERT_NE(cert, nullptr);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("engine-link"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
    sctx = SSL_CTX_new(TLS_server_method());
    cctx = SSL_CTX_new(TLS_client_method());
    ASSERT_EQ(SSL_CTX_use_certificate(sctx, cert), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(sctx, key), 1);
    X509_free(cert);
    EVP_PKEY_free(key);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    server = SSL_new(sctx);
    client = SSL_new(cctx);
    SSL_set_fd(server, sv[0]);
    SSL_set_fd(client, sv[1]);
  }
  void TearDown() override {
    if (server != nullptr) SSL_free(server);
    if (client != nullptr) SSL_free(client);
    SSL_CTX_free(sctx);
    SSL_CTX_free(cctx);
    for (int fd : sv)
      if (fd >= 0) close(fd);
  }
  // Steps both sides until the client is done; server_step runs the server's side and returns
  // the step's result (2 done, 1 again).
  template <typename Step>
  int handshake(Step server_step) {
    int r = 1;
    for (int i = 0; i < 50; i++) {
      if (r != 2) r = server_step();
      const int c = SSL_connect(client);
      if (r == 2 && c == 1) return 2;
      if (r < 1) return r;
    }
    return -9;
  }
  std::string client_read() {
    char buf[256];
    for (int i = 0; i < 50; i++) {
      const int n = SSL_read(client, buf, sizeof buf);
      if (n > 0) return std::string(buf, static_cast<size_t>(n));
      if (SSL_get_error(client, n) != SSL_ERROR_WANT_READ) return "<error " + std::to_string(SSL_get_error(client, n)) + ">";
      usleep(1000);
    }
    return "<nothing>";
  }
};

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
