#pragma once
// A script-server framework in the test process: handler tables for a chosen Kiv x SvrCPC, the
// process's slot rows in plain memory, a manager channel on a socket pair, and recorded sleeps
// and exits instead of real ones.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "ovshm.h"
#include "ovsrv.h"
#include "ovstatus.h"
#include "srv/fake_handler.h"

inline int g_exit_status = -1;
inline std::vector<unsigned> g_sleeps;
// Called on each recorded sleep (a test flips the client's state here).
inline std::function<void()> g_on_sleep;

inline unsigned fake_sleep(unsigned s) {
  g_sleeps.push_back(s);
  if (g_on_sleep) g_on_sleep();
  return 0;
}
inline void fake_exit(int status) { g_exit_status = status; }

class SrvTest : public ::testing::Test {
 protected:
  std::string dir;
  std::vector<spr_stat_t> rows;
  int mox_peer = -1;  // the manager's end of the channel

  void SetUp() override {
    char tmpl[] = "/tmp/ovsrv.XXXXXX";
    dir = std::string(mkdtemp(tmpl)) + "/";
    srv_conf = {};
    std::snprintf(srv_conf.pathdir, sizeof srv_conf.pathdir, "%s", dir.c_str());
    srv_conf.spr_stride = 4;
    my_svri = 3;
    my_spri = 1;
    my_pid = (int)getpid();
    _orvane_my_tproc = TPROC_SVR;
    g_exit_status = -1;
    g_sleeps.clear();
    g_on_sleep = nullptr;
    srv_exit_fn = fake_exit;
    srv_sleep_fn = fake_sleep;
    spr_down_request_sw = 0;
    allset.clear();
    wnewset.clear();
    wallset.clear();
    maxfd = -1;
    _timeout = 0;
    srandom(7);
    _current_time = std::time(nullptr);
  }

  void init(int kiv, int cpc) {
    srv_conf.kiv = kiv;
    srv_conf.svrcpc = cpc;
    rows.assign((size_t)kiv * srv_conf.spr_stride, spr_stat_t{});
    for (auto &r : rows) r.client_status = OVST_RUNNING;
    _shms.spr = rows.data();
    ASSERT_EQ(srv_init_tables(), 1);
  }

  // A manager channel on a socket pair; the test plays the manager on mox_peer.
  // watch: the loop reads the channel (answers the test writes ahead for a blocking read must not
  // be taken by the loop first).
  void with_mox(bool watch = true) {
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
    srv_mox_tproc = tproc_t{};
    srv_mox_tproc.fd = sp[0];
    srv_mox_tproc.type = TPROC_MOX;
    _mox_fd = sp[0];
    mox_peer = sp[1];
    if (watch) srv_watch(sp[0]);
  }

  void TearDown() override {
    for (int i = 0; i < kivc_count; ++i)
      if (kivc_tab[i].fd >= 0) {
        kivc_tab[i].status = OVST_UNREGISTERED;
        kivc_close(&kivc_tab[i]);
      }
    srv_free_tables();
    if (srv_mox_tproc.fd >= 0) tproc_close(&srv_mox_tproc);
    if (mox_peer >= 0) close(mox_peer);
    _shms.spr = nullptr;
    srv_request_handler = nullptr;
    srv_client_closed_handler = nullptr;
    srv_error_reply_handler = nullptr;
    srv_slot_end_handler = nullptr;
    std::system(("rm -rf " + dir).c_str());
  }

  // One loop pass, waiting at most 100 ms.
  void pass() {
    if (_timeout <= 0 || _timeout > 100000) _timeout = 100000;
    srv_wait();
    srv_service_links(false);
  }
  // Passes until done() or about two seconds.
  bool pass_until(const std::function<bool()> &done) {
    for (int n = 0; n < 40; ++n) {
      if (done()) return true;
      pass();
    }
    return done();
  }
  // Connects every record of every handler and answers the registrations.
  void connect_all(std::vector<FakeHandler *> handlers) {
    for (int k = 0; k < srv_conf.kiv; ++k)
      for (int c = 0; c < srv_conf.svrcpc; ++c) ASSERT_GE(_kiv_connect_nb(k, c), 0);
    for (auto *h : handlers) {
      h->accept_all(1000);
      for (size_t i = 0; i < h->count(); ++i) {
        h->messages(i, 1);
        h->answer(i);
      }
    }
    ASSERT_TRUE(pass_until([] {
      for (int i = 0; i < kivc_count; ++i)
        if (kivc_tab[i].status != OVST_READY) return false;
      return true;
    })) << "every connection READY after the registration answers";
  }
};
