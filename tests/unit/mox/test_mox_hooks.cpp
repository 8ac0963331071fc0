// The manager's runtime hooks: installed at start and the ones the library's channel calls reach.
// The manager's writer must not close a failed channel itself (it runs inside handlers that still
// use the slot), so a library form left in place would close descriptors under the loop.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "mox.h"
#include "ovhooks.h"
#include "ovipc.h"
#include "ovmem.h"

namespace {

constexpr time_t NOW = 1797415200;

class MoxHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    mox_now = NOW;
    tproc = static_cast<tproc_t *>(calloc(1, sizeof(tproc_t)));
    tpx = static_cast<mox_tpx_t *>(calloc(1, sizeof(mox_tpx_t)));
    tproc_size = 1;
    tproc[0].fd = -1;
    tproc[0].type = TPROC_KIV;
  }

  // Slot 0 on a fresh channel whose peer is gone, so that the first write fails.
  void failing_channel() {
    if (tproc[0].fd >= 0) close(tproc[0].fd);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    tproc[0].fd = sv[0];
    tpx[0] = mox_tpx_t{};
    tpx[0].pid = -1;
    tpx[0].svri = -1;
  }
  void TearDown() override {
    ovhooks_install({});
    if (tproc[0].fd >= 0) close(tproc[0].fd);
    free(tproc);
    free(tpx);
    tproc = nullptr;
    tpx = nullptr;
    tproc_size = 0;
    mox_now = 0;
    std::signal(SIGPIPE, SIG_DFL);
  }
};

TEST_F(MoxHooks, FailedWriteThroughTheLibraryReachesTheInstalledWriter) {
  struct Case {
    const char *hooks;
    bool manager;
    bool fd_left_open;
    int close_pending;
    time_t ltime;
  };
  const Case cases[] = {
      {.hooks = "manager's", .manager = true, .fd_left_open = true, .close_pending = 1, .ltime = NOW},
      {.hooks = "library's", .manager = false, .fd_left_open = false, .close_pending = 0, .ltime = 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.hooks);
    if (k.manager)
      mox_install_hooks();
    else
      ovhooks_install({});
    failing_channel();
    header_t *hp = _ovheader_msg_make_with_data(301, 0, 5, "hello");
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(ready_for_send_to_tproc(&tproc[0], hp), -1) << "a write to a closed peer fails";
    EXPECT_EQ(tproc[0].whp, nullptr) << "the failed message is released";
    EXPECT_EQ(tproc[0].fd >= 0, k.fd_left_open) << "only the loop closes a manager's channel";
    EXPECT_EQ(tpx[0].close_pending, k.close_pending) << "the manager's writer asks the loop to close";
    EXPECT_EQ(tpx[0].ltime, k.ltime) << "the manager's writer stamps the peer's last activity";
  }
}

}  // namespace
