#pragma once
// A server and a client TLS object on a non-blocking socket pair, with a throw-away self-signed
// certificate: the handshake and records of the tests are real ones.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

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
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("tls-pair"), -1, -1, 0);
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

