// The pure steps behind dispatch and forwarding: splitting a request path at the service name,
// resolving a forward target, the forwarded query, the repeat suppression of reports, the
// user-log prefix and held-back signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "nort.h"
#include "nort_test_program.h"

namespace {

TEST(NortDispatch, SplitAtServiceName) {
  struct row {
    const char *path, *name, *root;
    int prefix;
    bool found;
    const char *vpath, *rpath, *pinfo;
  } rows[] = {
      {"/app/svc1/x/y", "svc1", "/docs/", 0, true, "/app/svc1", "/docs/app/svc1", "/x/y"},
      {"/app/svc1", "svc1", "/docs/", 0, true, "/app/svc1", "/docs/app/svc1", ""},
      // The first occurrence counts, even inside an earlier segment.
      {"/svc1x/svc1/a", "svc1", "/docs/", 0, true, "/svc1", "/docs/svc1", "/svc1/a"},
      // After an alias prefix the root stands for it.
      {"/al/s/p", "s", "/srv/", 3, true, "/al/s", "/srv//s", "/p"},
      {"/app/other", "svc1", "/docs/", 0, false, "", "", ""},
  };
  for (const row &r : rows) {
    std::string v, rp, pi;
    ASSERT_EQ(nort_split_at_service(r.path, r.name, r.root, r.prefix, &v, &rp, &pi), r.found) << r.path;
    if (!r.found) continue;
    EXPECT_EQ(v, r.vpath) << r.path;
    EXPECT_EQ(rp, r.rpath) << r.path;
    EXPECT_EQ(pi, r.pinfo) << r.path;
  }
}

TEST(NortControl, ResolveTarget) {
  const struct {
    const char *vpath, *uri, *want;
  } rows[] = {
      {"/a/b/svc", "../x", "/a/x"},
      {"/a/b/svc", "x?q=1", "/a/b/x?q=1"},
      {"/a/b/svc", "./x/../y", "/a/b/y"},
      {"/a/b/svc", "/abs/t", "/abs/t"},
      {"svc", "t", "/t"},
      {"/svc", "../../x", ""},  // above the root: refused
  };
  for (const auto &r : rows) EXPECT_EQ(nort_resolve_target(r.vpath, r.uri), r.want) << r.vpath << " + " << r.uri;
}

TEST(NortControl, ForwardQuery) {
  SKBUF *skb = skbcreate(0);
  ASSERT_NE(skb, nullptr);
  ASSERT_GT(skbput(skb, "k1", "a b"), 0);
  EXPECT_EQ(nort_forward_query(skb, "q=1", "z=9"), "k1=a+b&q=1&z=9");
  EXPECT_EQ(nort_forward_query(skb, "", nullptr), "k1=a+b");
  ASSERT_GT(skbput(skb, "k&2", "x=y%"), 0);
  EXPECT_EQ(nort_forward_query(skb, "", ""), "k1=a+b&k%262=x%3Dy%25");
  skbfree(skb);
}

std::vector<std::string> sent;
void capture(const std::string &s) { sent.push_back(s); }

TEST(NortLog, RepeatsReachTheManagerOnceAMinute) {
  nort_repeat_t st;
  sent.clear();
  const time_t t0 = 1000000;
  for (int i = 0; i < 100; ++i) nort_syslog_text(st, "SVR0001: same\n", t0 + i / 2, capture);
  ASSERT_EQ(sent.size(), 1u);
  nort_syslog_text(st, "SVR0002: other\n", t0 + 50, capture);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], "SVR0001: same (last message repeated 99 times)\n");
  EXPECT_EQ(sent[2], "SVR0002: other\n");

  // One repeat is sent again as it was; a repeat a minute later goes out with its count.
  sent.clear();
  nort_syslog_text(st, "SVR0002: other\n", t0 + 51, capture);
  nort_syslog_text(st, "SVR0003: x\n", t0 + 52, capture);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], "SVR0002: other\n");
  sent.clear();
  nort_syslog_text(st, "SVR0003: x\n", t0 + 52 + 60, capture);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "SVR0003: x (last message repeated 1 times)\n");
}

TEST(NortLog, UserLogPrefix) {
  setenv("TZ", "UTC", 1);
  tzset();
  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 7;
  const time_t t = timegm(&tm);
  EXPECT_EQ(nort_userlog_prefix("app1", 4242, t), "app1.4242.090507: ");
}

int usr1_calls = 0;
void on_usr1(int) { ++usr1_calls; }

TEST(NortSignal, DeferredSignalsArriveAtTheRelease) {
  _orvane_signal(SIGUSR1, on_usr1);
  EXPECT_EQ(_orvane_defer_sigs(1, 1), 0);
  raise(SIGUSR1);
  raise(SIGUSR1);
  EXPECT_EQ(usr1_calls, 0) << "held back while deferred";
  EXPECT_EQ(_orvane_defer_sigs(0, 0), 1);
  EXPECT_EQ(_orvane_defer_sigs(1, 0), 1);
  EXPECT_EQ(usr1_calls, 2);
  raise(SIGUSR1);
  EXPECT_EQ(usr1_calls, 3) << "delivered at once when not deferred";
  EXPECT_EQ(_orvane_defer_sigs(7, 0), -1);
  _orvane_signal(SIGUSR1, SIG_DFL);
}

}  // namespace
