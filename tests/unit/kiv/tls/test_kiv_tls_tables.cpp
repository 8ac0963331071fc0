// The TLS layer's pure decisions: which protocol options a Protocols set gives and when cipher
// lists are refused, how a failed read or write maps to a result and errno, the strict parse of
// the server_name extension, the per-thread mapping table and the host-name match of virtual
// hosts.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ovconfig.h"
#include "tls/kiv_tls.h"

namespace {

struct CtxDeleter {
  void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxDeleter>;
Ctx server_ctx() { return Ctx(SSL_CTX_new(TLS_server_method())); }

constexpr uint64_t ALL_NO = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;

TEST(KivTlsProtocols, ProtocolBitsDisableWhatIsNotPermitted) {
  struct Case {
    int protocols;
    uint64_t off;  // protocol options that must be set; the others of ALL_NO must not be
  } const cases[] = {
      {SSL_PROTO_DEFAULT, 0},  // the compiler's default touches nothing
      {SSL_PROTO_TLSV1_2, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_3},
      {SSL_PROTO_TLSV1_3, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2},
      {SSL_PROTO_TLSV1_2 | SSL_PROTO_TLSV1_3, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1},
      // The default set plus SSLv3: not the default any more, and SSLv3 stays allowed.
      {SSL_PROTO_DEFAULT | SSL_PROTO_SSLV3, 0},
      // SSLv2's bit is never consulted: without the others everything is off.
      {0x1, ALL_NO},
  };
  for (const Case &k : cases) {
    Ctx ctx = server_ctx();
    const uint64_t before = SSL_CTX_get_options(ctx.get());
    SSL_CTX_clear_options(ctx.get(), ALL_NO);
    ASSERT_EQ(init_protocols_ciphers(ctx.get(), k.protocols, "", "", 0), 0);
    EXPECT_EQ(SSL_CTX_get_options(ctx.get()) & ALL_NO, k.off) << std::hex << k.protocols;
    EXPECT_EQ(SSL_CTX_get_options(ctx.get()) & SSL_OP_CIPHER_SERVER_PREFERENCE,
              before & SSL_OP_CIPHER_SERVER_PREFERENCE);
  }
}

TEST(KivTlsProtocols, ServerPreferenceOnlyForOne) {
  for (int pref : {0, 1, 2}) {
    Ctx ctx = server_ctx();
    SSL_CTX_clear_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    ASSERT_EQ(init_protocols_ciphers(ctx.get(), SSL_PROTO_DEFAULT, "", "", pref), 0);
    EXPECT_EQ((SSL_CTX_get_options(ctx.get()) & SSL_OP_CIPHER_SERVER_PREFERENCE) != 0, pref == 1) << pref;
  }
}

std::vector<std::string> cipher_names(SSL_CTX *ctx) {
  std::vector<std::string> names;
  STACK_OF(SSL_CIPHER) *sk = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(sk); i++) names.emplace_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(sk, i)));
  return names;
}

TEST(KivTlsProtocols, CipherListsAppliedOrRefused) {
  struct Case {
    int protocols;
    const char *list, *list13;
    int result;
    std::vector<std::string> ciphers;  // empty: the library's defaults are left
  } const cases[] = {
      // Both lists applied.
      {SSL_PROTO_DEFAULT, "ECDHE-RSA-AES128-GCM-SHA256", "TLS_AES_256_GCM_SHA384", 0,
       {"TLS_AES_256_GCM_SHA384", "ECDHE-RSA-AES128-GCM-SHA256"}},
      // An empty list applies neither, even with a TLS 1.3 list.
      {SSL_PROTO_DEFAULT, "", "TLS_AES_256_GCM_SHA384", 0, {}},
      // A list the library refuses fails the context...
      {SSL_PROTO_TLSV1_2, "NO-SUCH-CIPHER", "TLS_AES_256_GCM_SHA384", -1, {}},
      // ...unless TLS 1.3 is permitted and its own list is taken.
      {SSL_PROTO_DEFAULT, "NO-SUCH-CIPHER", "TLS_AES_256_GCM_SHA384", 0, {}},
  };
  for (const Case &k : cases) {
    Ctx ctx = server_ctx();
    const std::vector<std::string> defaults = cipher_names(ctx.get());
    EXPECT_EQ(init_protocols_ciphers(ctx.get(), k.protocols, k.list, k.list13, 0), k.result) << k.list;
    if (k.result == 0 && !k.ciphers.empty()) {
      EXPECT_EQ(cipher_names(ctx.get()), k.ciphers) << k.list;
    }
    if (k.result == 0 && k.list[0] == '\0') {
      EXPECT_EQ(cipher_names(ctx.get()), defaults);
    }
  }
}

TEST(KivTlsProtocols, VerifyLevels) {
  const struct {
    int level, mode;
  } cases[] = {{0, SSL_VERIFY_NONE},
               {1, SSL_VERIFY_PEER},
               {2, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT},
               {3, SSL_VERIFY_PEER},
               {-1, SSL_VERIFY_NONE},
               {4, SSL_VERIFY_NONE}};
  for (const auto &k : cases) EXPECT_EQ(VerifyFlags(k.level), k.mode) << k.level;
}

TEST(KivTlsIo, ReadWriteErrorsMapToResultAndErrno) {
  const struct {
    int kind, ssl_errno, socket_errno, result, err;
  } cases[] = {
      {SSL_RW_READ, SSL_ERROR_WANT_READ, 0, 1, EAGAIN},
      {SSL_RW_WRITE, SSL_ERROR_WANT_WRITE, ECONNRESET, 1, EAGAIN},
      {SSL_RW_READ, SSL_ERROR_ZERO_RETURN, 0, 0, ECONNABORTED},  // the peer's close_notify
      {SSL_RW_WRITE, SSL_ERROR_ZERO_RETURN, 0, -1, EPIPE},       // writing after it
      {SSL_RW_READ, SSL_ERROR_SYSCALL, 0, -1, ECONNABORTED},     // no errno from the system
      {SSL_RW_READ, SSL_ERROR_SYSCALL, ECONNRESET, -1, ECONNRESET},
      {SSL_RW_WRITE, SSL_ERROR_SSL, EPIPE, -1, EPIPE},
      {SSL_RW_READ, SSL_ERROR_WANT_X509_LOOKUP, 0, 0, ECONNABORTED},
  };
  for (const auto &k : cases) {
    errno = 0;
    EXPECT_EQ(ssl_rw_error(k.kind, k.ssl_errno, k.socket_errno), k.result) << k.kind << "/" << k.ssl_errno;
    EXPECT_EQ(errno, k.err) << k.kind << "/" << k.ssl_errno;
  }
}

// The extension body for one host name (list length, type 0, name length, name).
std::vector<unsigned char> sni_of(const std::string &name) {
  const size_t n = name.size();
  // Sized once and filled in place: growing a five-byte vector by insert trips a false
  // out-of-bounds report of this compiler's -O2 inliner.
  std::vector<unsigned char> v(5 + n);
  v[0] = static_cast<unsigned char>((n + 3) >> 8);
  v[1] = static_cast<unsigned char>((n + 3) & 0xff);
  v[2] = 0;
  v[3] = static_cast<unsigned char>(n >> 8);
  v[4] = static_cast<unsigned char>(n & 0xff);
  std::copy(name.begin(), name.end(), v.begin() + 5);
  return v;
}

TEST(KivTlsSni, ParserAcceptsExactlyOneWellFormedName) {
  char out[8196];
  auto ok = sni_of("a.test");
  ASSERT_EQ(ssl_parse_sni(ok.data(), ok.size(), out, sizeof out), 1);
  EXPECT_STREQ(out, "a.test");

  auto two = sni_of("a.test");
  const unsigned char second[] = {0, 0, 6, 'b', '.', 't', 'e', 's', 't'};
  two.insert(two.end(), second, second + sizeof second);
  const unsigned list = static_cast<unsigned>(two.size() - 2);
  two[0] = static_cast<unsigned char>(list >> 8);
  two[1] = static_cast<unsigned char>(list & 0xff);

  auto bad_type = sni_of("a.test");
  bad_type[2] = 1;
  auto short_name = sni_of("a.test");
  short_name[4] = 5;  // name length one short of the list
  auto long_list = sni_of("a.test");
  long_list[1]++;  // list length beyond the extension
  auto nul = sni_of(std::string("a\0b", 3));
  const std::string huge(8196, 'x');  // one byte more than the buffer holds with its NUL
  auto too_long = sni_of(huge);
  const std::vector<unsigned char> tiny = {0, 1, 0};
  const std::vector<unsigned char> empty_name = {0, 3, 0, 0, 0};

  const struct {
    const char *what;
    const std::vector<unsigned char> *ext;
  } bad[] = {{"two names", &two},         {"type not host name", &bad_type}, {"name length", &short_name},
             {"list length", &long_list}, {"NUL in the name", &nul},         {"name too long", &too_long},
             {"too short", &tiny},        {"empty list entry", &empty_name}};
  for (const auto &b : bad) EXPECT_EQ(ssl_parse_sni(b.ext->data(), b.ext->size(), out, sizeof out), 0) << b.what;

  // The longest name that fits.
  auto longest = sni_of(std::string(8195, 'y'));
  ASSERT_EQ(ssl_parse_sni(longest.data(), longest.size(), out, sizeof out), 1);
  EXPECT_EQ(std::strlen(out), 8195u);
}

TEST(KivTlsMapping, EachThreadSlotNamesItsClient) {
  ASSERT_TRUE(ssl_thread_setup(3));
  SSL *a = reinterpret_cast<SSL *>(0x1000), *b = reinterpret_cast<SSL *>(0x2000), *e = reinterpret_cast<SSL *>(0x3000);
  set_ssl_mapping_table(0, e, 9);  // the event loop's step
  set_ssl_mapping_table(1, a, 5);
  set_ssl_mapping_table(3, b, 7);
  set_ssl_mapping_table(4, a, 99);   // no such worker: ignored
  set_ssl_mapping_table(-1, b, 98);  // ignored
  EXPECT_EQ(get_ssl_mapping_table(a), 5);
  EXPECT_EQ(get_ssl_mapping_table(b), 7);
  EXPECT_EQ(get_ssl_mapping_table(e), 9);
  EXPECT_EQ(get_ssl_mapping_table(nullptr), -1);
  clear_ssl_mapping_table(a);
  EXPECT_EQ(get_ssl_mapping_table(a), -1);
  EXPECT_EQ(get_ssl_mapping_table(b), 7);
  // A new table forgets the old entries.
  ASSERT_TRUE(ssl_thread_setup(1));
  EXPECT_EQ(get_ssl_mapping_table(b), -1);
  ASSERT_TRUE(ssl_thread_setup(0));
}

TEST(KivTlsSni, HostNameAndAliasesMatchIgnoringCase) {
  auto hosts = std::make_unique<vhost_info_t[]>(1);
  std::memset(static_cast<void *>(hosts.get()), 0, sizeof(vhost_info_t));
  std::strcpy(hosts[0].hostname, "b.test");
  // Patterns one after another, each with its NUL, then an empty one.
  const char aliases[] = "*.b.test\0www?.example\0";
  std::memcpy(hosts[0].hostalias, aliases, sizeof aliases);
  vhost_info_t *saved = _shmc.vhost;
  _shmc.vhost = hosts.get();
  const struct {
    const char *name;
    int match;
  } cases[] = {{"b.test", 1},     {"B.Test", 1},     {"x.b.test", 1},       {"X.Y.B.TEST", 1}, {"www1.example", 1},
               {"www12.example", 0}, {"b.test.evil", 0}, {"ab.test", 0}, {"", 0}};
  for (const auto &k : cases) EXPECT_EQ(matches_aliases(0, k.name), k.match) << k.name;
  _shmc.vhost = saved;
}

}  // namespace
