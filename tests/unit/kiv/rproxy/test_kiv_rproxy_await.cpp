// Which upstream connections make the loop poll before it sleeps: only those that await an
// answer from a back end on the loopback address, and only until the wait ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include "rproxy/kiv_rproxy_int.h"

namespace {

struct AwaitCase {
  const char *what;
  int family;
  const char *addr;
  bool polls;
};

void set_remote(cli_t &c, int family, const char *addr) {
  std::memset(&c.remote_sa, 0, sizeof c.remote_sa);
  c.remote_sa.family = family;
  c.remote_sa.port = 8080;
  if (family == AF_INET) {
    c.remote_sa.sa.sin.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, addr, &c.remote_sa.sa.sin.sin_addr), 1);
  } else if (family == AF_INET6) {
    c.remote_sa.sa.sin6.sin6_family = AF_INET6;
    ASSERT_EQ(inet_pton(AF_INET6, addr, &c.remote_sa.sa.sin6.sin6_addr), 1);
  }
}

TEST(KivRproxyAwait, OnlyALoopbackBackEndMakesTheLoopPollAndOnlyWhileItsAnswerIsAwaited) {
  ASSERT_EQ(ovev_init(), 0);
  const AwaitCase cases[] = {
      {"IPv4 loopback", AF_INET, "127.0.0.1", true},
      {"IPv6 loopback", AF_INET6, "::1", true},
      {"IPv4 loopback mapped into IPv6", AF_INET6, "::ffff:127.0.0.1", true},
      {"another machine", AF_INET, "192.0.2.7", false},
      {"another machine over IPv6", AF_INET6, "2001:db8::7", false},
      {"no address", 0, "", false},
  };
  for (const AwaitCase &k : cases) {
    SCOPED_TRACE(k.what);
    auto up = std::make_unique<cli_t>();
    set_remote(*up, k.family, k.addr);
    up->ev = ovev_alloc(100);
    ASSERT_NE(up->ev, nullptr);
    rproxy_await_answer(up.get(), true);
    EXPECT_EQ(up->ev->awaits_answer, k.polls ? 1 : 0);
    EXPECT_EQ(ovev_answer_spin_due(), k.polls);
    rproxy_await_answer(up.get(), false);
    EXPECT_EQ(up->ev->awaits_answer, 0);
    EXPECT_FALSE(ovev_answer_spin_due()) << "the answer came: no more polling";
    ovev_free(up->ev, OVEV_FREE_FD_CLOSED);
    // A connection without its event record (closed meanwhile) is left alone.
    up->ev = nullptr;
    rproxy_await_answer(up.get(), true);
    EXPECT_FALSE(ovev_answer_spin_due());
  }
  ovev_fini();
}

}  // namespace
