// The manager's shared-memory segments: created from a small compiled file with the computed
// sizes and initial values, protected with the configured permission, refused to a second
// manager, cleared on CLEAR and removed without a trace.
#include "ovnonce_table.h"
#include "test_mox_shm_fixture.h"

#include <semaphore.h>

#include "mox_shm.h"
#include "ovnonce.h"
#include "ovshm_attach.h"

namespace {

using moxtest::Image;
using moxtest::NodeDir;
using moxtest::NodeSpec;

class MoxShm : public ::testing::Test {
 protected:
  // Runs before `dir` is destroyed, so the manager's own detach comes first and NodeDir only
  // removes what is left. The log rows pointer is reset because it points into a segment that is
  // gone by then.
  void TearDown() override {
    shm_detach_main(1);
    ovlog_rows = nullptr;
  }
  // Writes the image to the path that NodeDir put in ORVANE_CONFIG, then starts the segments from
  // it. Returns what init_shm_main returns: 1 when the segments are up, -1 when it refuses.
  int create(const NodeSpec &spec) {
    Image img(spec, dir.key());
    dir.write(img);
    return init_shm_main();
  }
  NodeDir dir;
};

// One handler, no servers, the 64 default service slots, 1,000 users, one KIV_THREAD with 8
// worker, 2 sendfile and 1 acceptor threads, one VHOST and two LOGGING entries.
NodeSpec small_node() {
  NodeSpec s;
  s.logs = 2;
  return s;
}

TEST_F(MoxShm, CreatesFourSegmentsWithTheComputedSizes) {
  mox_now = 1797415200;
  ASSERT_EQ(create(small_node()), 1);
  // Sized from the spec: 64 service slots and 1,000 users. The sum is 32 + 2,760 + 3,072 + 368,000
  // + 864 = 374,728, and the assertion after it pins the arithmetic of the test itself.
  const int64_t s2 = 16 + 16 + 552 * 5 + (48 * 64 + 368 * 1000 + 72 * 12);
  ASSERT_EQ(s2, 374728);
  const int64_t s3 = 160 + 552 * 2 + static_cast<int64_t>(sizeof(ov_nonce_table_t));  // and the nonce table
  EXPECT_EQ(moxtest::segment_size(_shmid2), s2) << "segment 2 size";
  EXPECT_EQ(moxtest::segment_size(_shmid3), s3) << "segment 3 ends after the handler counters, the log rows and the nonce table";
  EXPECT_EQ(moxtest::segment_size(_shmid4), 2) << "no ring in memory: segment 4 is 2 bytes";
  // The sizes are published where the attaching processes read them.
  const node_sysinfo_t &me = _shmc.node_sysinfo[mox_node_index];
  // The field numbers run one behind the segments: shmsize is for segment 1, shmsize1 for segment
  // 2, up to shmsize3 for segment 4.
  EXPECT_EQ(me.shmsize1, s2);
  EXPECT_EQ(me.shmsize2, s3);
  EXPECT_EQ(me.shmsize3, 2);
  EXPECT_EQ(moxtest::segment_size(_shmid1), me.shmsize);
  EXPECT_EQ(_shmc.sysinfo->version, OV_SHM_MANAGER_VERSION);
  EXPECT_EQ(_shmc.sysinfo->kernel_version, OV_SHM_KERNEL_VERSION);
  // Each segment is the one at its key.
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(moxtest::segment_exists(dir.key() + k)) << "segment " << k + 1;
  EXPECT_EQ(ovlog_rows, _shmc.loglevel) << "the manager's logger reads the configured levels";
}

TEST_F(MoxShm, InitialValuesOfTheRows) {
  mox_now = 1797415200;
  NodeSpec spec = small_node();
  spec.kiv = 2;
  spec.svrs = 1;
  spec.maxsprs = 2;
  // The node's total has to be raised together with the server's own count. With two handlers and
  // one engine, the table gets the 2 rows checked below.
  spec.edit = [](shm_config_t &v) { v.svr[0].max_zengine_count = 1; v.node->zsv_count = 1; };
  ASSERT_EQ(create(spec), 1);
  EXPECT_EQ(_shms.node[mox_node_index].nstime, mox_now);
  EXPECT_EQ(_shms.node[mox_node_index].status, 1);
  for (int r = 0; r < 2 + 4; ++r) {
    // Here, as in the index fields below, -1 means none, because 0 is a valid row number.
    EXPECT_EQ(_shms.tproc[r].pid, -1) << "tproc row " << r;
    EXPECT_EQ(_shms.tproc[r].status, 0) << "tproc row " << r;
  }
  for (int r = 0; r < 2; ++r) {
    EXPECT_EQ(_shms.zsv[r].svri, -1) << "zsv row " << r;
    EXPECT_EQ(_shms.zsv[r].zengineno, -1) << "zsv row " << r;
  }
  // Each of the two handlers has its own maxsprs = 2 slots, 4 rows in all.
  for (int r = 0; r < 2 * 2; ++r) {
    EXPECT_EQ(_shms.spr[r].svci, -1) << "spr row " << r;
    EXPECT_EQ(_shms.spr[r].clid, -1) << "spr row " << r;
    EXPECT_EQ(_shms.spr[r].count, 0u);
  }
  for (int id = 0; id < 2; ++id) {
    EXPECT_EQ(_shms.logfile[id].version, -1) << "log " << id;
    EXPECT_STREQ(_shms.logfile[id].filename, "");
    int value = -1;
    ASSERT_EQ(sem_getvalue(&_shms.logfile[id].lock, &value), 0);
    EXPECT_EQ(value, 1) << "the access-log lock starts free";
  }
}

TEST_F(MoxShm, AccessLogsThroughTheManagerNeedNoLock) {
  NodeSpec spec = small_node();
  spec.accesslog_through_mox = 1;
  ASSERT_EQ(create(spec), 1);
  // The preset -1 differs from both 0 and 1, so the value compared below must come from the call.
  int value = -1;
  ASSERT_EQ(sem_getvalue(&_shms.logfile[0].lock, &value), 0);
  EXPECT_EQ(value, 0) << "no semaphore is set up when the manager writes every access log";
  EXPECT_EQ(_shms.logfile[0].version, -1);
}

struct ListenCase {
  const char *name;
  int svr_vhost;   // VHOST listed on the server, -1 none
  int grp_vhost;   // VHOST listed on its group, -1 none (no group at all: -2)
  int option;      // server options
  int expect[3];   // status of VHOST 0, VHOST 1, the node's own entry
};

// Option 4 makes a server block. Status 25 then goes to each VHOST listed on the server or its
// group, and to the node's own entry, the third, only when neither lists one. Traced for a server
// listing VHOST 1 without a group: entry 1 becomes 25, entries 0 and 2 stay 1.
TEST_F(MoxShm, ServersThatWaitBlockTheirClientListening) {
  const ListenCase cases[] = {
      {"no block option",             -1, -2, 0, {1, 1, 1}},
      {"blocked, no vhost anywhere",  -1, -2, 4, {1, 1, 25}},
      {"blocked on its own vhost",     1, -2, 4, {1, 25, 1}},
      {"blocked on its group's vhost", -1, 0, 4, {25, 1, 1}},
      {"both lists",                   1,  0, 4, {25, 25, 1}},
  };
  for (const ListenCase &c : cases) {
    SCOPED_TRACE(c.name);
    NodeSpec spec = small_node();
    spec.vhosts = 2;
    spec.svrs = 1;
    spec.svgs = 1;
    // Holding `c` by reference is fine here, because the function runs inside create(), within the
    // same round of the loop.
    spec.edit = [&c](shm_config_t &v) {
      v.svr[0].options = c.option;
      if (c.svr_vhost >= 0) {
        v.svr[0].vhost_count = 1;
        v.svr[0].vhostno[0] = c.svr_vhost;
      }
      // At -2 the server keeps the svgno of -1 that Image gave it, so it belongs to no group. From
      // -1 up it joins group 0, which gets a VHOST only from 0 up.
      if (c.grp_vhost >= -1) {
        v.svr[0].svgno = 0;
        if (c.grp_vhost >= 0) {
          v.svg[0].vhost_count = 1;
          v.svg[0].vhostno[0] = c.grp_vhost;
        }
      }
    };
    ASSERT_EQ(create(spec), 1);
    for (int e = 0; e < 3; ++e) EXPECT_EQ(_shms.clilisten[e].status, c.expect[e]) << "entry " << e;
    // The next round uses the same keys and would be refused while these segments exist.
    shm_detach_main(1);
  }
}

// A ring takes 256 bytes per record. KIV has one ring per handler, MOX a single one, and CRAVEL's
// count applies to each process of a CGI server. Server offsets start again from 0, as they count
// from the servers' own area and not from the start of the segment.
TEST_F(MoxShm, RingOffsetsOfTheLoggersAndServers) {
  NodeSpec spec = small_node();
  spec.kiv = 2;
  spec.svrs = 3;
  spec.edit = [](shm_config_t &v) {
    v.loglevel[OVLOGGER_KIV].inmemory = 1;
    v.loglevel[OVLOGGER_KIV].inmemory_count = 5;
    v.loglevel[OVLOGGER_MOX].inmemory = 1;
    v.loglevel[OVLOGGER_MOX].inmemory_count = 10;
    v.loglevel[OVLOGGER_CRAVEL].inmemory = 1;
    v.loglevel[OVLOGGER_CRAVEL].inmemory_count = 3;
    for (int s = 0; s < 3; ++s) {
      // The server without a ring sits in the middle on purpose: server 2 must start at 1,536,
      // right behind server 0, with no gap for server 1.
      v.svr[s].svrtype = s == 1 ? 8 : 2;  // CGI, PHP (no ring), CGI
      v.svr[s].maxproc = 2;
    }
  };
  ASSERT_EQ(create(spec), 1);
  const loglevel_info *lg = _shmc.loglevel;
  EXPECT_EQ(lg[OVLOGGER_KIV].inmemory_index, 0);
  EXPECT_EQ(lg[OVLOGGER_MOX].inmemory_index, 2 * 5 * 256) << "MOX follows the handlers' rings (PYL keeps none)";
  EXPECT_EQ(_shmc.svr[0].inmemory_index, 0);
  EXPECT_EQ(_shmc.svr[2].inmemory_index, 2 * 3 * 256) << "the second CGI server follows the first";
  // 2 + 256 * 32 = 8,194 bytes. The leading 2 is the size the segment has even without a ring.
  const int64_t s4 = 2 + 256 * (2 * 5 + 10 + 2 * 3 + 2 * 3);
  EXPECT_EQ(moxtest::segment_size(_shmid4), s4);
  // The loggers' area holds 5,120 bytes of rings and one byte more.
  EXPECT_EQ(_shmt.svr_log - _shmt.tproc_log, 256 * (2 * 5 + 10) + 1);
}

TEST_F(MoxShm, SegmentsCarryTheConfiguredPermissionAndUmask) {
  struct Case {
    int ipcperm;
    // The owner's bits 0700 are added to whatever is configured: 0640 becomes 0740, and 0 becomes
    // 0700.
    int mode;
  } cases[] = {{0640, 0740}, {0, 0700}, {0755, 0755}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ipcperm);
    NodeSpec spec = small_node();
    spec.ipcperm = c.ipcperm;
    ASSERT_EQ(create(spec), 1);
    const int ids[4] = {_shmid1, _shmid2, _shmid3, _shmid4};
    for (int id : ids) EXPECT_EQ(moxtest::segment_mode(id), c.mode);
    // umask() can only be read by setting it, so this call fetches the mask that create() left and
    // also puts 022 back for the next round. For mode 0740 the mask is 0037.
    const mode_t mask = umask(022);
    EXPECT_EQ((int)mask, c.mode ^ 0777) << "files made later follow the same permission";
    shm_detach_main(1);
  }
}

TEST_F(MoxShm, SecondManagerWithTheSameKeysIsRefused) {
  ASSERT_EQ(create(small_node()), 1);
  auto *sys = _shmc.sysinfo;
  const int id1 = _shmid1;
  EXPECT_EQ(init_shm_main(), -1) << "MOX-00056: segment 1 exists";
  EXPECT_EQ(_shmc.sysinfo, sys) << "the running manager's views are untouched";
  EXPECT_EQ(_shmid1, id1);
  // Reading through the old pointer shows that the first manager's segment is still attached, not
  // just that the pointer kept its value.
  EXPECT_EQ(sys->magic, OV_CONFIG_MAGIC);
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(moxtest::segment_exists(dir.key() + k));
}

TEST_F(MoxShm, BadFilesCreateNothing) {
  struct Case {
    const char *name;
    std::function<void(Image &)> spoil;
  } cases[] = {
      {"wrong magic", [](Image &i) { i.sys().magic = 1234; }},
      {"other image version", [](Image &i) { i.sys().shmversion = 0x60ab0000; }},
      {"segment 1 too small for the block", [](Image &i) { i.entry().shmsize = 70000; }},
      {"negative block offset", [](Image &i) { i.entry().offset = -5; }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each round spoils a fresh image, so only one thing is wrong at a time.
    Image img(small_node(), dir.key());
    c.spoil(img);
    dir.write(img);
    EXPECT_EQ(init_shm_main(), -1);
    shm_detach_main(1);
    // Key + 4 is the Digest secret, which must be absent as well as the four segments.
    for (int k = 0; k <= 4; ++k) EXPECT_FALSE(moxtest::segment_exists(dir.key() + k)) << "key +" << k;
  }
}

TEST_F(MoxShm, ConfigurationFileName) {
  // Without this variable the name is built from ORVANEDIR. NodeDir has written no file yet, so
  // the first start finds nothing.
  unsetenv("ORVANE_CONFIG");
  EXPECT_EQ(init_shm_main(), -1) << "no ovconfig under ORVANEDIR/config";
  Image img(small_node(), dir.key());
  ASSERT_EQ(mkdir((dir.dir() + "/config").c_str(), 0700), 0);
  // Image::write is called directly, as NodeDir::write would use the ORVANE_CONFIG path, which is
  // not looked at here.
  img.write(dir.dir() + "/config/ovconfig");
  EXPECT_EQ(init_shm_main(), 1) << "the default name under ORVANEDIR/config";
  // Needed before the last start: with the segments still there, a -1 could come from them instead
  // of from the missing ORVANEDIR.
  shm_detach_main(1);
  unsetenv("ORVANEDIR");
  EXPECT_EQ(init_shm_main(), -1) << "MOX-00068 without ORVANEDIR";
  for (int k = 0; k <= 4; ++k) EXPECT_FALSE(moxtest::segment_exists(dir.key() + k));
}

TEST_F(MoxShm, RemovalLeavesNoSegment) {
  ASSERT_EQ(create(small_node()), 1);
  // Checked before the removal, since otherwise its absence afterwards could also mean it was
  // never made.
  EXPECT_TRUE(moxtest::segment_exists(dir.key() + OV_NODE_SECRET_KEY_OFFSET)) << "the Digest secret is made too";
  EXPECT_EQ(shm_detach_main(1), 1);
  for (int k = 0; k <= 4; ++k) EXPECT_FALSE(moxtest::segment_exists(dir.key() + k)) << "key +" << k;
  EXPECT_EQ(_shm1, nullptr);
  EXPECT_EQ(_shmc.node, nullptr);
  EXPECT_EQ(ovlog_rows, nullptr) << "the logger must not read a detached image";
}

TEST_F(MoxShm, DetachWithoutRemoveKeepsTheSegments) {
  ASSERT_EQ(create(small_node()), 1);
  EXPECT_EQ(shm_detach_main(0), 1);
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(moxtest::segment_exists(dir.key() + k)) << "key +" << k;
  // The views are dropped although the segments stay.
  EXPECT_EQ(_shm2, nullptr);
  // The fixture's directory removes them.
}

// Two handlers with two servers each, every counter preset to 7 so that a cleared field and a kept
// one are easy to tell apart. Rows are grouped by handler: server s of handler k is row k * 2 + s,
// and service slot n is row k * 64 + n.
class MoxClear : public MoxShm {
 protected:
  void SetUp() override {
    NodeSpec spec = small_node();
    spec.kiv = 2;
    spec.svrs = 2;
    spec.maxsprs = 2;
    spec.edit = [](shm_config_t &v) {
      // Process slot 0 belongs to server 0 and slot 1 to server 1.
      v.svr[0].starti = v.svr[0].endi = 0;
      v.svr[1].starti = v.svr[1].endi = 1;
      // The lower slot is bound to the higher server, so a clear that ignored svri and went by
      // slot order would hit the wrong row.
      v.svc[3].svri = 1;
      v.svc[5].svri = 0;
    };
    ASSERT_EQ(create(spec), 1);
    _shms.tproc[2].status = 1;  // handler 0 runs, handler 1 does not
    for (int k = 0; k < 2; ++k) {
      for (int s = 0; s < 2; ++s) {
        svr_stat_t &r = _shms.svr[k * 2 + s];
        r.status = 3;
        r.requests = r.pcount = r.qcount = r.qpcount = r.emaxcount = r.asqcount = r.rscount = r.rbcount = 7;
        spr_stat_t &p = _shms.spr[k * 2 + s];
        p.requests = p.count = p.first_sched_count = 7;
        p.ttime.tv_sec = 7;
      }
      for (int slot : {3, 5}) _shms.svc[k * 64 + slot].count = _shms.svc[k * 64 + slot].qcount = 7;
    }
  }
};

TEST_F(MoxClear, ClearAllTouchesRunningHandlersOnly) {
  EXPECT_EQ(clear_all_svr_stat(), 2) << "two servers of the one running handler";
  for (int s = 0; s < 2; ++s) {
    const svr_stat_t &r = _shms.svr[s];
    // The counters are unsigned and hold 0 or 7, so the sum is 0 only if every one was cleared.
    // qcount is left out because it must survive.
    EXPECT_EQ(r.requests + r.pcount + r.qpcount + r.emaxcount + r.asqcount + r.rscount + r.rbcount, 0u);
    EXPECT_EQ(r.status, 3) << "status is kept";
    EXPECT_EQ(r.qcount, 7u) << "waiting requests are kept";
    EXPECT_EQ(_shms.spr[s].requests + _shms.spr[s].count + _shms.spr[s].first_sched_count, 0u);
    EXPECT_EQ(_shms.spr[s].ttime.tv_sec, 0);
  }
  // A service's qcount is cleared, unlike the qcount of a server.
  EXPECT_EQ(_shms.svc[3].count + _shms.svc[5].qcount, 0u);
  // Row 2 is server 0 of handler 1.
  EXPECT_EQ(_shms.svr[2].requests, 7u) << "a handler that is not running keeps its rows";
  EXPECT_EQ(_shms.spr[2].count, 7u);
}

TEST_F(MoxClear, ClearOneServerByName) {
  // The argument is the server's position, and the result counts the rows cleared: 1, as only
  // handler 0 runs.
  EXPECT_EQ(clear_svr_stat(1), 1);
  EXPECT_EQ(_shms.svr[1].requests, 0u);
  EXPECT_EQ(_shms.spr[1].count, 0u) << "the server's process slot";
  EXPECT_EQ(_shms.svc[3].count, 0u) << "the service bound to it";
  EXPECT_EQ(_shms.svr[0].requests, 7u) << "the other server is left alone";
  EXPECT_EQ(_shms.spr[0].count, 7u);
  EXPECT_EQ(_shms.svc[5].count, 7u);
  // With two servers the valid positions are 0 and 1. Anything outside clears nothing and returns
  // 0.
  EXPECT_EQ(clear_svr_stat(2), 0) << "server position out of range";
  EXPECT_EQ(clear_svr_stat(-1), 0);
}

}  // namespace
