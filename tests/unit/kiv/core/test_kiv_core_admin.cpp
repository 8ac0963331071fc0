// The manager's server commands as the handler answers them: SVRDOWN_PREPARE and SUSPEND look
// at the server's own process slots, and an index that names no server is refused. The commands
// the server-process area serves arrive through the area rows of the hook table, and a SET reaches
// each area that follows a setting, in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv_core_cmd.h"
#include "kiv_core_hooks.h"
#include "ovadmrec.h"
#include "ovsection.h"
#include "kiv_tables_fixture.h"
#include "ovipc.h"
#include "ovmem.h"
#include "ovsvrtype.h"
#include "test_alloc_refusal.h"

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
  void TearDown() override {
    kiv_core_hooks = saved;
    Links::TearDown();
  }
  const kiv_core_hooks_t saved = kiv_core_hooks;
  // Sends one command from the manager and lets the handler take it; the lines it logged.
  std::string tell(int msgtype, int rcode, int cd) {
    header_t h = ovtest::make_header(msgtype, 0);
    h.type = TPROC_MOX;
    h.rcode = rcode;
    h.svci.cd = cd;
    ovtest::write_all(mox.b, &h, sizeof(h));
    return read_link(0);
  }
  // Sends one command from the manager and returns the answer's message type (0 for none).
  int command(int msgtype, int rcode, int cd) {
    tell(msgtype, rcode, cd);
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

TEST_F(KivAdmin, ServerProcessCommandsArriveThroughTheAreaRows) {
  EXPECT_EQ(command(QPURGE, OVADM_KIND_SERVER, 0), 1131) << "an empty queue is purged of nothing";
  EXPECT_EQ(command(QPURGE, OVADM_KIND_SERVER, 2), 2131) << "an index that names no server is refused";
  EXPECT_EQ(command(QPURGE, 99, 0), 2131) << "an unknown option is refused";
  svr[0].status = ST_BLOCKED;
  tell(RESUME, 0, 0);
  EXPECT_EQ(svr[0].status, ST_READY) << "a server with a ready process is ready again";
  spr[0].status = spr[1].status = ST_NOT_READY;
  tell(RESUME, 0, 0);
  EXPECT_EQ(svr[0].status, ST_NOT_READY) << "a server without a live process stays not ready";
}

TEST_F(KivAdmin, AQueuePurgeIsLoggedOnce) {
  img.svcs.resize(1);
  img.svcs[0].svri = 0;
  img.publish();
  const auto count = [](const std::string &log, const char *code) {
    int n = 0;
    for (size_t at = log.find(code); at != std::string::npos; at = log.find(code, at + 1)) n++;
    return n;
  };
  const auto answer = [this] {
    header_t *reply = _ovread_procmsg_sync_timeout(mox.b, 1);
    const int type = reply != nullptr ? reply->msgtype : 0;
    if (reply != nullptr) OVMEM_FREE(reply);
    return type;
  };
  const std::string server = tell(QPURGE, OVADM_KIND_SERVER, 0);
  EXPECT_EQ(answer(), 1131);
  EXPECT_EQ(count(server, "[KIV-00257] qpurge request. Server queue is purged. server="), 1) << server;
  const std::string service = tell(QPURGE, OVADM_KIND_SERVICE, 0);
  EXPECT_EQ(answer(), 1131);
  EXPECT_EQ(count(service, "[KIV-00258] qpurge request. Service queue is purged. svc="), 1) << service;
}

TEST_F(KivAdmin, ACommandNoAreaServesIsDroppedUnanswered) {
  kiv_core_hooks.area_commands = {};
  EXPECT_EQ(command(QPURGE, OVADM_KIND_SERVER, 0), 0);
  kiv_core_hooks = saved;
  EXPECT_EQ(command(QPURGE, OVADM_KIND_SERVER, 0), 1131) << "the link still reads the next command";
}

TEST_F(KivAdmin, ASettingReachesEachAreaInOrderOnlyForTheSectionsTheyFollow) {
  static std::vector<std::string> heard;
  kiv_core_hooks.setting_changed[kiv_setting_area::reply_cache] = [](int sec, int fld) { heard.push_back("cache " + std::to_string(sec) + "/" + std::to_string(fld)); };
  kiv_core_hooks.setting_changed[kiv_setting_area::engine_balance] = [](int, int) {};  // an area that follows none of these
  kiv_core_hooks.setting_changed[kiv_setting_area::plugins] = [](int sec, int fld) { heard.push_back("plugin " + std::to_string(sec) + "/" + std::to_string(fld)); };
  const auto both = [](int sec, int fld) {
    const std::string at = std::to_string(sec) + "/" + std::to_string(fld);
    return std::vector<std::string>{"cache " + at, "plugin " + at};
  };
  const struct {
    int section, field;
    std::vector<std::string> heard;
  } cases[] = {
      {SEC_NODE, 29, both(SEC_NODE, 29)},
      {SEC_DOMAIN, 12, both(SEC_DOMAIN, 12)},
      {SEC_PLUGIN, 3, both(SEC_PLUGIN, 3)},
      {SEC_SERVER, 1, {}},  // no area follows a server's settings while it runs
  };
  for (const auto &k : cases) {
    heard.clear();
    tell(SET, k.section, k.field);
    EXPECT_EQ(heard, k.heard) << "section " << k.section;
  }
}

// The manager's words that carry the bits only the handler sets (cached, shared, internal), with
// a holder count and svci.cd of its choosing: a setting's value has the cached bit whenever its
// bit 16 is set. The command is carried out as a clean one is and its message freed; a cache
// refresh keeps the reverse-proxy type, which is that same bit. Blocks are counted in the
// allocator's live table.
class KivAdminPeerFlags : public KivAdmin {
 protected:
  ovtest::counted_blocks counted_;
  // One command from the manager with the given header words; the handler takes it.
  void send_words(int msgtype, int rcode, int flags, int etc, int cd) {
    header_t h = ovtest::make_header(msgtype, 0);
    h.type = TPROC_MOX;
    h.rcode = rcode;
    h.svci.flags = flags;
    h.etc = etc;
    h.svci.cd = cd;
    ovtest::write_all(mox.b, &h, sizeof(h));
    read_link(0);
  }
};

TEST_F(KivAdminPeerFlags, ACommandWithTheHandlersOwnBitsIsCarriedOutAndFreed) {
  static std::vector<std::string> heard;
  static int refresh_types = -1;
  kiv_core_hooks.setting_changed[kiv_setting_area::reply_cache] = [](int sec, int fld) {
    heard.push_back(std::to_string(sec) + "/" + std::to_string(fld));
  };
  kiv_core_hooks.setting_changed[kiv_setting_area::engine_balance] = [](int, int) {};
  kiv_core_hooks.setting_changed[kiv_setting_area::plugins] = [](int, int) {};
  kiv_core_hooks.cache_refresh = [](const header_t *hp) { refresh_types = hp->svci.flags; };
  const struct {
    const char *what;
    int flags, etc, cd;
  } cases[] = {
      {"clean", 0, 0, 29},
      {"a value with bit 16 (100000)", 100000, 0, 29},
      {"cached with other holders", HP_FLAG_CACHED, 4, 29},
      {"shared with other holders", HP_FLAG_SHARED, 3, 29},
      {"internal", HP_FLAG_INTERNAL, 2, 29},
      {"all three with a negative count", HP_FLAGS_LOCAL, -8, 29},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const int live = ovmem_table_top;
    heard.clear();
    send_words(SET, SEC_NODE, c.flags, c.etc, c.cd);
    EXPECT_EQ(heard, std::vector<std::string>{std::to_string(SEC_NODE) + "/29"}) << "the setting is followed";
    EXPECT_EQ(ovmem_table_top, live) << "the SET is freed";
    // Cache types in the flags word: 0x10 HTML, 0x10000 reverse proxy (the cached bit's value).
    refresh_types = -1;
    send_words(CACHEREFRESH, 0, 0x10 | 0x10000 | (c.flags & (HP_FLAG_SHARED | HP_FLAG_INTERNAL)), c.etc, c.cd);
    EXPECT_EQ(refresh_types, 0x10 | 0x10000) << "the types reach the cache, the other local bits do not";
    EXPECT_EQ(ovmem_table_top, live) << "the refresh is freed";
  }
  EXPECT_EQ(command(QPURGE, OVADM_KIND_SERVER, 0), 1131) << "the link still reads the next command";
}

}  // namespace
