// The manager's server commands as the handler answers them: SVRDOWN_PREPARE and SUSPEND look
// at the server's own process slots, and an index that names no server is refused.
#include <gtest/gtest.h>

#include "kiv_core_cmd.h"
#include "kiv_tables_fixture.h"
#include "ovipc.h"
#include "ovmem.h"
#include "ovsvrtype.h"

namespace {

using namespace kivtest;

class KivAdmin : public Links {
 protected:
  void SetUp() override {
    Links::SetUp();
    img.node->maxsprs = 4;
    for (int k = 0; k < 2; k++) {
      svr_info_t &v = img.add_server(SVRTYPE_CGI);
      v.starti = 2 * k;  // server k owns slots 2k and 2k + 1
      v.endi = 2 * k + 1;
    }
    img.publish();
    ASSERT_EQ(init_spr(), 1);
    ASSERT_EQ(init_svr(), 1);
    for (int s = 0; s < 4; s++) spr[s].status = ST_READY;
  }
  // Sends one command from the manager and returns the answer's message type (0 for none).
  int command(int msgtype, int rcode, int cd) {
    header_t h = ovtest::make_header(msgtype, 0);
    h.type = TPROC_MOX;
    h.rcode = rcode;
    h.svci.cd = cd;
    ovtest::write_all(mox.b, &h, sizeof(h));
    read_link(0);
    header_t *reply = _ovread_procmsg_sync_timeout(mox.b, 1);
    if (reply == nullptr) return 0;
    const int type = reply->msgtype;
    OVMEM_FREE(reply);
    return type;
  }
};

TEST_F(KivAdmin, SvrdownPrepareStopsOnlyAnIdleServer) {
  spr[3].status = ST_RUNNING;  // server 1 has a busy process
  EXPECT_EQ(command(SVRDOWN_PREPARE, 1, 0), 2139);
  EXPECT_NE(svr[1].status, ST_DOWN_WAIT);
  EXPECT_EQ(command(SVRDOWN_PREPARE, 0, 0), 1139);
  EXPECT_EQ(svr[0].status, ST_DOWN_WAIT);
  spr[3].status = ST_CLIENT_END;  // a process still ending its client counts as busy
  EXPECT_EQ(command(SVRDOWN_PREPARE, 1, 0), 2139);
  EXPECT_EQ(command(SVRDOWN_PREPARE, 2, 0), 2139) << "an index that names no server is refused";
}

TEST_F(KivAdmin, SuspendAnswersAtOnceOnlyWithoutABusyProcess) {
  EXPECT_EQ(command(SUSPEND, 0, 0), 1124);
  EXPECT_EQ(svr[0].status, ST_BLOCKED);
  spr[3].status = ST_RUNNING;
  EXPECT_EQ(command(SUSPEND, 0, 1), 0) << "parked until the busy process idles";
  EXPECT_EQ(svr[1].status, ST_BLOCKED);
  EXPECT_EQ(kiv_suspend_answer_parked(1), 0) << "still busy";
  spr[3].status = ST_READY;
  kiv_suspend_answer_parked(1);
  header_t *reply = _ovread_procmsg_sync_timeout(mox.b, 1);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->msgtype, 1124);
  OVMEM_FREE(reply);
}

TEST_F(KivAdmin, AParkedSuspendIsReleasedWithTheServerTable) {
  spr[1].status = ST_RUNNING;
  EXPECT_EQ(command(SUSPEND, 0, 0), 0);
  ASSERT_NE(svr[0].hp, nullptr);
  // The fixture's tear-down frees the tables; the leak check fails the test if the parked
  // request is not released with them.
}

}  // namespace
