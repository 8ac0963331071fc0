// Ways out of core's message handling that give a message away or drop it: each message is freed
// exactly once, whoever ends up with it (a link that refuses a message has already released it).
#include <csignal>
#include <cstring>
#include <string>

#include "kiv_core_hooks.h"
#include "kiv_tables_fixture.h"
#include "ovmsg.h"

namespace {

using namespace kivtest;

void no_check(time_t) {}

struct TimeoutCase {
  const char *what;
  bool manager_gone;  // its end of the link closed: the write fails and the link closes
};

// A client whose request head came in and whose answer never did, past TimeOut: the sweep logs
// the time-out to the error log (a line on the manager link) and closes the connection.
class TimedOutClient : public Links, public ::testing::WithParamInterface<TimeoutCase> {
 protected:
  void SetUp() override {
    Links::SetUp();
    img.node->timeout = 30;
    img.node->errlog_ind = 0;
    img.sys->log_count = 1;
    _shmc.log = &errlog;
    for (kiv_second_fn &check : kiv_core_hooks.second_checks) check = no_check;  // the sweep alone
    ASSERT_EQ(init_cli(4), 1);
    const int i = cli_add_for_cli(1, tcp.give(), CLIENT_HTTP, ST_READY, nullptr);
    ASSERT_GE(i, 0);
    c = &cli[i];
    c->flags |= CLI_HEADER_DONE;
    c->litime = c->lotime = c->connect_time = _current_time - 60;
    _cli_expire_time = 0;
    saved_pipe = signal(SIGPIPE, SIG_IGN);  // a write to the gone manager fails with EPIPE instead
  }
  void TearDown() override {
    signal(SIGPIPE, saved_pipe);
    kiv_core_hooks = saved_hooks;
    _shmc.log = nullptr;
    Links::TearDown();
  }
  const kiv_core_hooks_t saved_hooks = kiv_core_hooks;
  log_info_t errlog{};
  TcpPair tcp;
  cli_t *c = nullptr;
  void (*saved_pipe)(int) = SIG_DFL;
};

TEST_P(TimedOutClient, TheErrorLogLineIsFreedOnceWhateverTheManagerLinkDoes) {
  const TimeoutCase &k = GetParam();
  if (k.manager_gone) mox.close_b();
  kiv_client_sweep(_current_time);
  EXPECT_LT(c->fd, 0) << "the timed-out connection is closed";
  if (k.manager_gone) {
    EXPECT_LT(tproc[TPROC_SLOT_MOX].fd, 0) << "a failed write closes the manager link";
    return;
  }
  header_t h{};
  ASSERT_EQ(read(mox.b, &h, sizeof h), static_cast<ssize_t>(sizeof h)) << "the line reaches the manager";
  EXPECT_EQ(h.msgtype, HTTPLOG_ISO);
}

INSTANTIATE_TEST_SUITE_P(ManagerLink, TimedOutClient,
                         ::testing::Values(TimeoutCase{"the manager reads the line", false},
                                           TimeoutCase{"the manager went away: the link releases the line", true}),
                         [](const ::testing::TestParamInfo<TimeoutCase> &p) {
                           return std::string(p.param.manager_gone ? "ManagerGone" : "ManagerReads");
                         });

}  // namespace
