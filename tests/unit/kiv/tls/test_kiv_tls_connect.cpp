// The back-end certificate policy of a finished client handshake: which verification results
// each Verify level and CheckPeerValidPeriod let through.
#include <openssl/x509_vfy.h>

#include <gtest/gtest.h>

#include "ovconfig.h"
#include "tls/kiv_tls.h"

namespace {

proxy_ssl_info_t section(int verify, int check_period) {
  proxy_ssl_info_t pi{};
  pi.nVerify = verify;
  pi.nCheckPeerValidPeriod = check_period;
  return pi;
}

constexpr const char *kRefused = "[ERR-05075] PROXY_SSL. Server authentication failed.";
constexpr const char *kNoCert = "[ERR-05076] PROXY_SSL. No acceptable peer certificates.";

TEST(KivTlsConnect, FinalCheckByLevelAndResult) {
  struct Case {
    int verify, check_period;
    long result;
    bool subject_ok;
    const char *want;  // null: passes
  } const cases[] = {
      {1, 0, X509_V_OK, true, nullptr},
      // Level 0 takes anything, even a certificate without a readable subject.
      {0, 1, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, false, nullptr},
      // An unknown issuer is refused at 1 and 2, taken at 3 (optional without CA).
      {1, 0, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, true, kRefused},
      {2, 0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, true, kRefused},
      {3, 0, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, true, nullptr},
      {3, 0, X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, true, nullptr},
      {3, 0, X509_V_ERR_CERT_UNTRUSTED, true, nullptr},
      // Expired (10) and a CRL not yet valid (11) pass unless CheckPeerValidPeriod is set.
      {1, 0, X509_V_ERR_CERT_HAS_EXPIRED, true, nullptr},
      {1, 1, X509_V_ERR_CERT_HAS_EXPIRED, true, kRefused},
      {2, 0, X509_V_ERR_CRL_NOT_YET_VALID, true, nullptr},
      {3, 1, X509_V_ERR_CRL_NOT_YET_VALID, true, kRefused},
      // A certificate not yet valid (9) is no period error: refused at every verifying level.
      {1, 0, X509_V_ERR_CERT_NOT_YET_VALID, true, kRefused},
      {3, 0, X509_V_ERR_CERT_NOT_YET_VALID, true, kRefused},
      // Other failures are refused even at level 3.
      {3, 0, X509_V_ERR_CERT_SIGNATURE_FAILURE, true, kRefused},
      // Level 2 wants a certificate whose subject could be read.
      {2, 0, X509_V_OK, false, kNoCert},
      {1, 0, X509_V_OK, false, nullptr},
  };
  for (const Case &k : cases) {
    const char *got = proxy_ssl_final_check(section(k.verify, k.check_period), k.result, k.subject_ok);
    if (k.want == nullptr)
      EXPECT_EQ(got, nullptr) << "verify " << k.verify << " result " << k.result;
    else
      EXPECT_STREQ(got != nullptr ? got : "(passes)", k.want) << "verify " << k.verify << " result " << k.result;
  }
}

TEST(KivTlsConnect, NothingToDoWithoutObjectOrSection) {
  // No TLS object, or a connection without a PROXY_SSL index: the step reports done.
  EXPECT_EQ(ovSSL_connect(0, nullptr, nullptr), 2);
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  SSL *ssl = SSL_new(ctx);
  ASSERT_NE(ssl, nullptr);
  EXPECT_EQ(ovSSL_connect(-1, ssl, nullptr), 2);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

}  // namespace
