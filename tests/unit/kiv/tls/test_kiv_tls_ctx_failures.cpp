// Why a server context could not be built at start-up: ssl_init's failure names the SSL section,
// the file concerned and the reason, which the handler's fatal start-up line carries to the
// operator's terminal. One row per way a section's files can be wrong.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ovconfig.h"
#include "tls/kiv_tls.h"

namespace {

// A self-signed P-256 certificate and its key, written as PEM files.
void write_pair(const std::string &cert_path, const std::string &key_path) {
  EVP_PKEY *key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509 *cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME *name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("ctx"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE *f = std::fopen(cert_path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(key_path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

struct failure_case {
  const char *what;
  const char *cert;     // file names in the test's directory
  const char *key;
  const char *ciphers;
  const char *expect[3];  // fragments of the failure text ("" ends the list; $D is the directory)
};

class KivTlsCtxFailure : public ::testing::Test {
 protected:
  std::string dir;
  system_info_t sys{};
  std::unique_ptr<node_info_t> node = std::make_unique<node_info_t>();
  ssl_info_t ssl{};

  void SetUp() override {
    char tmpl[] = "/tmp/kiv_tls_ctxXXXXXX";
    dir = mkdtemp(tmpl);
    write_pair(dir + "/a.pem", dir + "/a.key");
    write_pair(dir + "/b.pem", dir + "/b.key");
    sys.ssl_count = 1;
    node->sslflag = 1;
    node->ssl_ind = 0;
    std::snprintf(ssl.name, sizeof ssl.name, "snode");
    ssl.nVerifyClient = -1;
    ssl.bFakeBasicAuth = -1;
    ssl.protocols = SSL_PROTO_DEFAULT;
    _shmc = {};
    _shmc.sysinfo = &sys;
    _shmc.node = node.get();
    _shmc.ssl = &ssl;
  }
  void TearDown() override {
    _shmc = {};
    EXPECT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
  }
  std::string in_dir(const std::string &text) {
    std::string out = text;
    for (size_t at = out.find("$D"); at != std::string::npos; at = out.find("$D")) out.replace(at, 2, dir);
    return out;
  }
};

TEST_F(KivTlsCtxFailure, TheFailureNamesSectionFileAndReason) {
  const failure_case cases[] = {
      {"a key of another certificate", "a.pem", "b.key", "",
       {"SSL=snode, file=$D/b.key: ", "the private key does not match the certificate $D/a.pem", ""}},
      {"a certificate file that is missing", "none.pem", "a.key", "",
       {"SSL=snode, file=$D/none.pem: ", "the certificate file cannot be opened (No such file or directory)", ""}},
      {"a key file that is missing", "a.pem", "none.key", "",
       {"SSL=snode, file=$D/none.key: ", "the key file cannot be opened (No such file or directory)", ""}},
      {"a key file that holds a certificate", "a.pem", "a.pem", "",
       {"SSL=snode, file=$D/a.pem: ", "the file holds no readable private key", ""}},
      {"a cipher list with no cipher in it", "a.pem", "a.key", "NO-SUCH-CIPHER",
       {"SSL=snode, ", "RequiredCiphers \"NO-SUCH-CIPHER\" names no cipher", ""}},
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::snprintf(ssl.ssl_certlist[0].szFilePath, sizeof ssl.ssl_certlist[0].szFilePath, "%s/%s", dir.c_str(), c.cert);
    std::snprintf(ssl.ssl_keylist[0].szFilePath, sizeof ssl.ssl_keylist[0].szFilePath, "%s/%s", dir.c_str(), c.key);
    std::snprintf(ssl.szReqCiphers, sizeof ssl.szReqCiphers, "%s", c.ciphers);
    EXPECT_EQ(ssl_init(), -1);
    const std::string why = ssl_init_failure();
    for (const char *e : c.expect) {
      if (e[0] == '\0') break;
      EXPECT_NE(why.find(in_dir(e)), std::string::npos) << "missing \"" << in_dir(e) << "\" in: " << why;
    }
  }
  // A section that builds leaves no reason behind from an earlier failure.
  std::snprintf(ssl.ssl_keylist[0].szFilePath, sizeof ssl.ssl_keylist[0].szFilePath, "%s/a.key", dir.c_str());
  ssl.szReqCiphers[0] = '\0';
  EXPECT_EQ(ssl_init(), 1);
  EXPECT_STREQ(ssl_init_failure(), "");
}

}  // namespace
