// Shared-memory attachment over real System V segments made by a fixture from a small image
// (keys derived from the test's pid, removed again even when a test fails), and the breadcrumb
// ring.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ovconfig.h"
#include "ovlog.h"
#include "ovmsg.h"
#include "ovshm.h"
#include "ovshm_attach.h"
#include "test_ovshm_attach_image.h"
#include "test_ovlog_util.h"

namespace {

using ovtest::TestImage;

// --- Breadcrumb ring ---

class Breadcrumbs : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so every test starts with index 0 and
  // zeroed slots.
  debug_info_t ring{};
  // ov_breadcrumb has no ring parameter and reaches the ring through this global pointer. TearDown
  // must clear it again, because the ring dies with the fixture and a later crumb would write into
  // freed memory.
  void SetUp() override { _shms_debug = &ring; }
  void TearDown() override { _shms_debug = nullptr; }
  // Packs a slot word the way the ring stores it: the line from bit 16 up, the file number in bits
  // 8 to 15, the repeat count in the low 8 bits. For example, word(61, 100, 2) is 100 * 65536 + 61
  // * 256 + 2 = 6569218.
  static uint32_t word(uint32_t file, uint32_t line, uint32_t count) { return line << 16 | file << 8 | count; }
};

TEST_F(Breadcrumbs, NothingIsWrittenWithoutARing) {
  _shms_debug = nullptr;
  ov_breadcrumb(60, 10);
  EXPECT_EQ(ring.index, 0u);
  for (const auto &slot : ring.stack) EXPECT_EQ(slot.line, 0u);
}

// A new step moves the index first and then writes, so the first crumb lands in stack[1] and not
// in stack[0]. A crumb repeats only if both file and line match the current slot.
TEST_F(Breadcrumbs, TheSameLineAgainCountsInItsSlot) {
  ov_breadcrumb(61, 100);
  ov_breadcrumb(61, 100);
  EXPECT_EQ(ring.index, 1u) << "one slot for two crumbs of one line";
  EXPECT_EQ(ring.stack[1].line, word(61, 100, 2));
  ov_breadcrumb(62, 100);
  EXPECT_EQ(ring.index, 2u) << "the same line of another file is a new step";
  EXPECT_EQ(ring.stack[2].line, word(62, 100, 1));
}

TEST_F(Breadcrumbs, TheRepeatCountWrapsToZeroInTheSameSlot) {
  // The first crumb sets the count to 1, the 255th brings it to 255 and the 256th to 0. A carry
  // out of the low byte would turn file 70 into 71 in the stored word, and the next crumb would no
  // longer be recognised as a repeat.
  for (int i = 0; i < 256; ++i) ov_breadcrumb(70, 42);
  EXPECT_EQ(ring.index, 1u);
  EXPECT_EQ(ring.stack[1].line, word(70, 42, 0)) << "256 repeats wrap the count from 255 to 0";
  ov_breadcrumb(70, 42);
  EXPECT_EQ(ring.index, 1u) << "a wrapped count still belongs to its slot";
  EXPECT_EQ(ring.stack[1].line, word(70, 42, 1));
}

TEST_F(Breadcrumbs, AfterOneHundredThirtyStepsTheOldestReadableIsTheThird) {
  for (uint32_t line = 1; line <= 130; ++line) ov_breadcrumb(80, line);
  EXPECT_EQ(ring.index, 130u);
  const uint32_t oldest = (ring.index + 1) % OV_BREADCRUMB_SLOTS;
  EXPECT_EQ(ring.stack[oldest].line, word(80, 3, 1));
  EXPECT_EQ(ring.stack[ring.index % OV_BREADCRUMB_SLOTS].line, word(80, 130, 1)) << "the newest is the current slot";
}

TEST_F(Breadcrumbs, TheMacroRecordsItsOwnLine) {
  // The macro and __LINE__ must share one source line, otherwise the expected number would differ
  // from the recorded one.
  OV_BREADCRUMB(90); const uint32_t line = __LINE__;
  EXPECT_EQ(ring.stack[1].line, word(90, line, 1));
}

// --- Segments ---

// Four segments with consecutive keys, made like the manager makes them. Removed (IPC_RMID) when
// the fixture goes, whatever the test did; a size of 0 leaves that segment out.
class Segments {
 public:
  Segments() = default;
  // The destructor removes the segments by id, so a copy would remove the segments of the object
  // it was copied from.
  Segments(const Segments &) = delete;
  Segments &operator=(const Segments &) = delete;
  ~Segments() { remove(); }

  // Tries up to 64 key blocks and returns true with the first one in which every wanted segment
  // could be made. Earlier segments of this object are removed first. Pass at most four sizes,
  // since ids_ has four entries.
  bool create(const std::vector<size_t> &sizes) {
    remove();
    for (int attempt = 0; attempt < 64; ++attempt) {
      // The low two bits stay free, so that key_ + 0 to key_ + 3 are the keys of the four
      // segments. For pid 1 and attempt 1 the key is 0x4f000000 | 0x40 | 0x4 = 0x4f000044.
      key_ = (key_t)(0x4f000000 | ((getpid() & 0x3ffff) << 6) | (attempt << 2));
      bool ok = true;
      for (size_t i = 0; i < sizes.size() && ok; ++i) {
        // A skipped segment keeps id -1, and the later ones keep their keys because the key
        // depends on i alone.
        if (sizes[i] == 0) continue;
        // IPC_EXCL makes shmget fail if the key is already in use, so the fixture never adopts,
        // and later removes, a segment that belongs to another process.
        ids_[i] = shmget(key_ + (key_t)i, sizes[i], IPC_CREAT | IPC_EXCL | 0600);
        ok = ids_[i] >= 0;
      }
      if (ok) return true;
      // Some segments of this block may exist already. They have to go before key_ moves on and
      // ids_ is overwritten, or nothing would remove them.
      remove();
    }
    return false;
  }
  void remove() {
    for (int &id : ids_) {
      // The kernel frees a removed segment once its last attachment is gone. Setting the id to -1
      // afterwards lets remove() run again, as create() and the destructor do, without touching an
      // id twice.
      if (id >= 0) shmctl(id, IPC_RMID, nullptr);
      id = -1;
    }
  }
  key_t key() const { return key_; }
  int id(int i) const { return ids_[i]; }
  // Copies bytes into segment i through an attachment of the fixture's own.
  void fill(int i, const void *data, size_t n) {
    // shmat reports failure as (void *)-1 and not as null. The ASSERT below only leaves this
    // helper, not the calling test. The caller must keep n within the segment size.
    void *p = shmat(ids_[i], nullptr, 0);
    ASSERT_NE(p, reinterpret_cast<void *>(-1));
    std::memcpy(p, data, n);
    shmdt(p);
  }
  int attachments(int i) const {
    // shm_nattch counts the attachments of all processes, not just this one. The result is -1 if
    // the segment cannot be queried, which keeps a missing segment apart from one with 0
    // attachments.
    struct shmid_ds ds;
    return shmctl(ids_[i], IPC_STAT, &ds) == 0 ? (int)ds.shm_nattch : -1;
  }

 private:
  key_t key_ = 0;
  int ids_[4] = {-1, -1, -1, -1};
};

// Without IPC_CREAT, shmget only looks the key up, and size 0 fits a segment of any size, so the
// call creates nothing.
bool key_exists(key_t key) { return shmget(key, 0, 0) >= 0; }

// Permissions of the mapping that starts at addr, as /proc/self/maps shows them.
std::string mapping_perms(const void *addr) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const uintptr_t want = reinterpret_cast<uintptr_t>(addr);
  while (std::getline(maps, line)) {
    // A line starts with "start-end perms", with both addresses in hex. strtoull stops at the dash
    // and so yields the start. Only a mapping that begins exactly at addr counts, which holds for
    // an address returned by shmat.
    uintptr_t start = std::strtoull(line.c_str(), nullptr, 16);
    if (start != want) continue;
    const size_t sp = line.find(' ');
    return sp == std::string::npos ? "" : line.substr(sp + 1, 4);
  }
  return "";
}

char *as_bytes(const void *p) { return static_cast<char *>(const_cast<void *>(p)); }

// The attach code keeps its results in process-wide variables: segment addresses, views, hash mask
// and umask. The fixture therefore saves or resets them around each test. A usual test calls
// small_node(), then make_segments(), then attach(); changes to the image records must come before
// make_segments().
class ShmAttach : public ::testing::Test {
 protected:
  TestImage image;
  shm_config_t built{};
  ov_shm_layout_t layout{};
  Segments segs;
  mode_t saved_umask = 0;
  int saved_tproc = 0;

  void SetUp() override {
    // umask can only be read by setting it, so a dummy value goes in and the old one is put back
    // at once.
    saved_umask = umask(022);
    umask(saved_umask);
    saved_tproc = _orvane_my_tproc;
    // For this process kind, attaching leaves the umask alone, so the other tests are not affected
    // by the node's ipcperm.
    _orvane_my_tproc = TPROC_SVR;
  }
  void TearDown() override {
    // TearDown runs before the members are destroyed, so the process detaches first and segs then
    // removes segments that nobody holds here. The resets below give the next test empty views
    // even when this one stopped halfway.
    _shm_detach_sub();
    _shmc = shm_config_t{};
    _shms = shm_stat_t{};
    _shmt = shm_inmemory_t{};
    _svc_hash_mask = 0;
    umask(saved_umask);
    _orvane_my_tproc = saved_tproc;
  }

  // A node of two handlers in a domain of two nodes, with sections of most kinds; the directory
  // and alias sections are left empty.
  void small_node() {
    // The counts are small but mostly different from each other, so a section placed with the
    // wrong count shows up as a shifted offset. The 8 service slots are what make the hash mask 7.
    system_info_t &s = image.sys();
    s.node_count = 2;
    s.svc_alloc_count = 8;
    s.uri_count = 3;
    s.log_count = 2;
    s.ext_count = 1;
    s.tcpgw_count = 1;
    s.reverse_proxy_group_count = 1;
    s.reverse_proxy_count = 2;
    s.kiv_thread_count = 1;
    s.admin_count = 1;
    node_info_t &n = image.node();
    n.kiv = 2;
    n.vhost_count = 2;
    n.svg_count = 1;
    n.svr_count = 2;
    n.zsv_count = 1;
    n.maxuser = 10;
    n.maxsprs = 3;
    n.totalcpc = 1;
    n.ipcperm = 0540;  // owner bits do not count: the process keeps its own
  }

  // Builds the image and makes the segments the manager would make for it.
  void make_segments(int64_t shrink2 = 0) {
    // build() lays out a fresh buffer, and built points into it. The rows below must be written
    // between build() and fill(), because fill() copies the buffer as it stands at that moment.
    built = image.build();
    if (built.kiv_thread != nullptr) {
      built.kiv_thread[0].worker_threads = 2;
      built.kiv_thread[0].sendfile_threads = 1;
      built.kiv_thread[0].acceptor_threads = 1;
    }
    if (built.loglevel != nullptr) {
      built.loglevel[OVLOGGER_KIV].inmemory = 1;
      built.loglevel[OVLOGGER_KIV].inmemory_count = 4;
    }
    ov_shm_counts_t counts;
    // The counts are read from the finished image, so the thread and in-memory numbers set above
    // already shape segments 2 and 4.
    ASSERT_EQ(_ovshm_counts_from_config(&built, &counts), 1);
    ASSERT_EQ(_ovshm_layout(&counts, &layout), 1);
    // shrink2 takes bytes off segment 2 only. The layout keeps the full size, so the attach code
    // asks for more than the segment has.
    ASSERT_TRUE(segs.create({image.size(), (size_t)(layout.size2 - shrink2), (size_t)layout.size3,
                             (size_t)layout.size4}))
        << "test segments could not be made";
    segs.fill(0, image.data(), image.size());
  }
  int attach() { return _init_shm_sub(segs.key(), 12345, (int)image.size()); }
};

TEST_F(ShmAttach, EveryViewSitsAtItsComputedOffset) {
  small_node();
  make_segments();
  ASSERT_EQ(attach(), 1);

  char *seg1 = as_bytes(_shm1);
  ASSERT_NE(seg1, nullptr);
  EXPECT_EQ(_shmid1, segs.id(0));
  EXPECT_EQ(as_bytes(_shmc.sysinfo), seg1);
  EXPECT_EQ(as_bytes(_shmc.node_sysinfo), seg1 + 65728) << "the node table follows the 65,728-byte header";
  EXPECT_EQ(as_bytes(_shmc.domain), seg1 + 65728 + 2 * 200) << "the block follows the node table";
  EXPECT_EQ(as_bytes(_shmc.node), as_bytes(_shmc.domain) + 624);

  // The sections of the block, in block order, from the end of the 52,540-byte node record.
  struct Section {
    const char *name;
    const void *view;
    int64_t count;
    int64_t size;
  };
  // Plain numbers pin the record sizes that the image format fixes, where a sizeof would silently
  // follow a changed struct. The 11 loglevel rows and 4 preceding_command rows come from the
  // TestImage constructor, not from small_node().
  const Section sections[] = {
      {"vhost", _shmc.vhost, 2, 19424},
      {"svg", _shmc.svg, 1, 4156},
      {"svr", _shmc.svr, 2, 14728},
      {"svc", _shmc.svc, 8, 40},
      {"dir", _shmc.dir, 0, sizeof(dir_info_t)},
      {"uri", _shmc.uri, 3, sizeof(uri_info_t)},
      {"alias", _shmc.alias, 0, sizeof(alias_info_t)},
      {"dirind", _shmc.dirind, 0, sizeof(dirind_info_t)},
      {"userlogformat", _shmc.userlogformat, 0, sizeof(user_logformat_info_t)},
      {"log", _shmc.log, 2, sizeof(log_info_t)},
      {"access", _shmc.access, 0, sizeof(access_info_t)},
      {"authent", _shmc.authent, 0, sizeof(authent_info_t)},
      {"ext", _shmc.ext, 1, sizeof(ext_info_t)},
      {"ssl", _shmc.ssl, 0, sizeof(ssl_info_t)},
      {"proxy_ssl", _shmc.proxy_ssl, 0, sizeof(proxy_ssl_info_t)},
      {"errdoc", _shmc.errdoc, 0, sizeof(errdoc_info_t)},
      {"filter", _shmc.filter, 0, sizeof(filter_info_t)},
      {"expires", _shmc.expires, 0, sizeof(expires_info_t)},
      {"tcpgw", _shmc.tcpgw, 1, sizeof(tcpgw_info_t)},
      {"redirect", _shmc.redirect, 0, sizeof(redirect_info_t)},
      {"reverse_proxy_group", _shmc.reverse_proxy_group, 1, sizeof(reverse_proxy_group_info_t)},
      {"reverse_proxy", _shmc.reverse_proxy, 2, sizeof(reverse_proxy_info_t)},
      {"loglevel", _shmc.loglevel, 11, 116},
      {"headers", _shmc.headers, 0, sizeof(headers_info)},
      {"preceding_command", _shmc.preceding_command, 4, 25612},
      {"kiv_thread", _shmc.kiv_thread, 1, sizeof(kiv_thread_info_t)},
      {"disk_cache", _shmc.disk_cache, 0, sizeof(disk_cache_info_t)},
      {"plugin", _shmc.plugin, 0, sizeof(plugin_info_t)},
      {"apigw", _shmc.apigw, 0, sizeof(apigw_info_t)},
      {"loghandler", _shmc.loghandler, 0, sizeof(loghandler_info_t)},
      {"ipgroup", _shmc.ipgroup, 0, sizeof(ipgroup_info_t)},
      {"admin", _shmc.admin, 1, sizeof(admin_info_t)},
  };
  // With two nodes the block starts at 65728 + 400 = 66128, the node record at 66752 and the first
  // section at 66752 + 52540 = 119292. Two vhosts of 19424 bytes then put svg at 158140.
  char *pos = as_bytes(_shmc.node) + 52540;
  for (const Section &s : sections) {
    if (s.count == 0) {
      EXPECT_EQ(s.view, nullptr) << s.name << ": an empty section has no pointer";
      continue;
    }
    EXPECT_EQ(as_bytes(s.view), pos) << s.name << " is not where the sections before it end";
    pos += s.count * s.size;
  }
  EXPECT_EQ(pos, seg1 + image.size()) << "the last section ends the image";
  EXPECT_EQ(_svc_hash_mask, 7u);
  EXPECT_EQ(ovlog_rows, _shmc.loglevel) << "the logger reads the image's rows once attached";

  // Segment 2: the statistics arrays in segment order, as the manager laid them out.
  char *seg2 = as_bytes(_shm2);
  ASSERT_NE(seg2, nullptr);
  EXPECT_EQ(_shmid2, segs.id(1));
  EXPECT_EQ(as_bytes(_shms.node), seg2);
  EXPECT_EQ(as_bytes(_shms.clilisten), seg2 + 2 * 16);
  EXPECT_EQ(as_bytes(_shms.tproc), seg2 + 2 * 16 + 3 * 8);
  // The node rows take 32 bytes and the listener entries 24, so tproc starts at 56. Its six rows
  // of 552 bytes take 3312, which puts svr at 3368.
  EXPECT_EQ(as_bytes(_shms.svr), seg2 + 2 * 16 + 3 * 8 + (2 + 4) * 552);
  EXPECT_EQ(as_bytes(_shms.zsv), seg2 + layout.zsv);
  EXPECT_EQ(as_bytes(_shms.svc), seg2 + layout.svc);
  EXPECT_EQ(as_bytes(_shms.cli), seg2 + layout.cli);
  EXPECT_EQ(as_bytes(_shms.rpg), seg2 + layout.rpg);
  EXPECT_EQ(as_bytes(_shms.rproxy), seg2 + layout.rproxy);
  EXPECT_EQ(as_bytes(_shms.tcpgw), seg2 + layout.tcpgw);
  EXPECT_EQ(as_bytes(_shms.kivthread), seg2 + layout.kivthread);
  // Each of the two handlers has 2 + 1 + 1 threads from make_segments() plus one more row, so 10
  // rows reach the end of the segment.
  EXPECT_EQ(as_bytes(_shms.kivthread + 2 * 1 * (2 + 1 + 1 + 1)), seg2 + layout.size2) << "the thread rows end segment 2";

  // Segment 3: process rows, handler counters, access-log table.
  char *seg3 = as_bytes(_shm3);
  ASSERT_NE(seg3, nullptr);
  EXPECT_EQ(as_bytes(_shms.spr), seg3);
  // Two handlers with 3 + 1 rows each give 8 * 17280 = 138240 bytes. The two handler counters of
  // 160 bytes follow, so the log table starts at 138560.
  EXPECT_EQ(as_bytes(_shms.kiv), seg3 + 2 * (3 + 1) * 17280);
  EXPECT_EQ(as_bytes(_shms.logfile), seg3 + 2 * (3 + 1) * 17280 + 2 * 160);

  // Segment 4: the rings.
  char *seg4 = as_bytes(_shm4);
  ASSERT_NE(seg4, nullptr);
  EXPECT_EQ(_shmt.tproc_log, seg4);
  EXPECT_EQ(_shmt.svr_log, seg4 + 1 + 2 * 4 * 256) << "server rings follow the two handlers' KIV rings";

  // The views reach the very memory the other processes of the node see.
  _shms.logfile[1].version = 41;
  void *other = shmat(segs.id(2), nullptr, SHM_RDONLY);
  ASSERT_NE(other, reinterpret_cast<void *>(-1));
  EXPECT_EQ(reinterpret_cast<logfile_stat *>(as_bytes(other) + layout.logfile)[1].version, 41);
  shmdt(other);
}

TEST_F(ShmAttach, WrongImageVersionStopsAfterSegmentOne) {
  small_node();
  // build() copies the header into the image, so the version has to be changed before
  // make_segments().
  image.sys().shmversion = 0x60ab0000;
  make_segments();
  setenv("ORVANEDIR", "/opt/orvane-test/", 1);
  int r{};
  std::string out = ovtest::capture_stdout([&] { r = attach(); });
  unsetenv("ORVANEDIR");
  EXPECT_EQ(r, -1);
  char image_version[32], mine[32];
  ov_shm_version_to_string(0x60ab0000, image_version);
  ov_shm_version_to_string(OV_SHM_VERSION, mine);
  const std::string expected = std::string(
                                   "[COM-00066] The configuration in shared memory has an incompatible version.\n"
                                   "ORVANEDIR=/opt/orvane-test/, version in shared memory=") +
                               image_version + ", version of the running Orvane server process=" + mine +
                               ".\nLikely cause: Orvane programs have different versions.\n";
  EXPECT_NE(out.find(expected), std::string::npos) << out;
  EXPECT_NE(out.find("4. Re-run gramc if Orvane has been upgraded recently."), std::string::npos) << out;
  EXPECT_NE(_shm1, nullptr) << "segment 1 stays attached";
  EXPECT_EQ(_shm2, nullptr) << "nothing after segment 1 is attached";
  EXPECT_EQ(_shmc.node, nullptr) << "no view into an image of another layout";
}

TEST_F(ShmAttach, WrongDescriptorSetSizeIsRefused) {
  small_node();
  // The message reports this field as the fd_setsize of the image, here 1024 against the 16384 the
  // process expects.
  image.sys().kernel_version = 1024;
  make_segments();
  unsetenv("ORVANEDIR");
  int r{};
  std::string out = ovtest::capture_stdout([&] { r = attach(); });
  EXPECT_EQ(r, -1);
  EXPECT_NE(out.find("[COM-00067] The configuration in shared memory has an incompatible fd_setsize.\n"
                     "ORVANEDIR=not set, fd_setsize in shared memory=1024, fd_setsize of the running Orvane server "
                     "process=16384.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(_shm2, nullptr);
}

TEST_F(ShmAttach, NodeWithoutHandlersOrLogsHasNoSegmentThree) {
  image.node().kiv = 0;
  built = image.build();
  ov_shm_counts_t counts;
  ASSERT_EQ(_ovshm_counts_from_config(&built, &counts), 1);
  ASSERT_EQ(_ovshm_layout(&counts, &layout), 1);
  ASSERT_EQ(layout.size3, 0);
  // Only two sizes are given, so segments 3 and 4 do not exist at all. Attaching can succeed only
  // if it does not look for them.
  ASSERT_TRUE(segs.create({image.size(), (size_t)layout.size2}));
  segs.fill(0, image.data(), image.size());
  ASSERT_EQ(attach(), 1);
  EXPECT_NE(_shm2, nullptr);
  EXPECT_EQ(_shms.spr, nullptr);
  EXPECT_EQ(_shm3, nullptr);
  EXPECT_EQ(_shm4, nullptr) << "segment 4 is skipped as well";
}

TEST_F(ShmAttach, SegmentSmallerThanTheLayoutFailsAndKeepsWhatWasAttached) {
  small_node();
  // One byte is enough: shmget refuses a request larger than the size the segment was created
  // with. Segment 1 passed its checks, so its views stay set, unlike after a version mismatch.
  make_segments(/*shrink2=*/1);
  int r{};
  std::string out = ovtest::capture_stdout([&] { r = attach(); });
  EXPECT_EQ(r, -1);
  EXPECT_NE(out.find("[COM-00062] Cannot get shared memory segment. shmget failed. type=2, shmkey=" +
                     std::to_string((int)(segs.key() + 1)) + ", shmsize=" + std::to_string(layout.size2) + " "),
            std::string::npos)
      << out;
  EXPECT_NE(_shm1, nullptr);
  EXPECT_NE(_shmc.node, nullptr);
  EXPECT_EQ(_shm2, nullptr);
}

TEST_F(ShmAttach, ImageThatDoesNotFitItsSegmentIsRefused) {
  small_node();
  make_segments();
  // A node table that would run past the segment: the views must not point outside it.
  auto *sys = static_cast<system_info_t *>(shmat(segs.id(0), nullptr, 0));
  ASSERT_NE(sys, reinterpret_cast<void *>(-1));
  // The change goes into the live segment and not the image, so the size given to attach() stays
  // the old one. 100000 table entries of 200 bytes would need 20,000,000 bytes.
  sys->node_count = 100000;
  shmdt(sys);
  int r{};
  std::string out = ovtest::capture_stdout([&] { r = attach(); });
  EXPECT_EQ(r, -1);
  EXPECT_NE(out.find("[COM-00232] Internal error. The configuration in shared memory does not fit its segment."),
            std::string::npos)
      << out;
  EXPECT_EQ(_shmc.node, nullptr);
}

TEST_F(ShmAttach, HandlerAndListenerTakeTheNodesIpcPermAsUmask) {
  struct Case {
    int tproc;
    mode_t expected;
  };
  // The umask is the complement of ipcperm without the owner bits: 0777 & ~0540 = 0237, which
  // leaves 037. A server process keeps the 0066 set before attaching.
  for (const Case c : {Case{TPROC_KIV, 037}, Case{TPROC_PYL, 037}, Case{TPROC_SVR, 0066}}) {
    umask(0066);
    _orvane_my_tproc = c.tproc;
    small_node();
    make_segments();
    ASSERT_EQ(attach(), 1);
    // This call reads the umask left by attach() and at the same time sets the starting value
    // again.
    const mode_t now = umask(0066);
    EXPECT_EQ(now, c.expected) << "process kind " << c.tproc;
    _shm_detach_sub();
    segs.remove();
  }
}

TEST_F(ShmAttach, DetachForgetsTheLoggerRowsAndEverySegment) {
  small_node();
  make_segments();
  ASSERT_EQ(attach(), 1);
  EXPECT_EQ(segs.attachments(0), 1);
  // These three pointers lead into segments 2 and 4, the way a running process holds its own ring
  // and log buffer. They are separate from the views, so detaching has to clear them too.
  debug_info_t *own_ring = &_shms.tproc[3].debug;
  _shms_debug = own_ring;
  _shms_inmemory_info = &_shms.tproc[3].inmemory_log;
  _shmt_inmemory_data = _shmt.tproc_log + 1;
  EXPECT_EQ(_shm_detach_sub(), 1);
  EXPECT_EQ(_shmc.loglevel, nullptr);
  EXPECT_EQ(ovlog_rows, nullptr) << "the logger falls back to the boot level";
  // No view may be left pointing into unmapped memory.
  EXPECT_EQ(_shmc.node, nullptr);
  EXPECT_EQ(_shmc.svr, nullptr);
  EXPECT_EQ(_shms.tproc, nullptr);
  EXPECT_EQ(_shms.logfile, nullptr);
  EXPECT_EQ(_shmt.svr_log, nullptr);
  EXPECT_EQ(_shms_debug, nullptr);
  EXPECT_EQ(_shms_inmemory_info, nullptr);
  EXPECT_EQ(_shmt_inmemory_data, nullptr);
  ov_breadcrumb(60, 1);  // must be a no-op now, not a write into the detached segment
  EXPECT_EQ(_shm1, nullptr);
  EXPECT_EQ(_shm2, nullptr);
  EXPECT_EQ(_shm3, nullptr);
  EXPECT_EQ(_shm4, nullptr);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(segs.attachments(i), 0) << "segment " << i + 1;
}

TEST_F(ShmAttach, AttachSubRefusesBadTypesSizesAndThePrivateKey) {
  ASSERT_TRUE(segs.create({4096}));
  struct Case {
    key_t key;
    int size;
    int type;
    const char *line;
  };
  const std::string key = std::to_string((int)segs.key());
  // The only segment has 4096 bytes, so a request for 8192 fails, and key + 1 was not created.
  // IPC_PRIVATE needs a refusal of its own, because shmget would make a new segment for it instead
  // of finding one.
  const Case cases[] = {
      {segs.key(), 4096, 5, "[COM-00064] Invalid type in _shm_attach_sub. type=5 "},
      {segs.key(), 4096, 0, "[COM-00064] Invalid type in _shm_attach_sub. type=0 "},
      {segs.key(), 8192, 1, "[COM-00062] Cannot get shared memory segment. shmget failed. type=1, shmkey="},
      {segs.key() + 1, 4096, 2, "[COM-00062] Cannot get shared memory segment. shmget failed. type=2, shmkey="},
      {IPC_PRIVATE, 4096, 1, "[COM-00062] Cannot get shared memory segment. shmget failed. type=1, shmkey=0, "},
  };
  for (const Case &c : cases) {
    void *addr{};
    std::string out = ovtest::capture_stdout([&] { addr = _shm_attach_sub(c.key, 0, c.size, c.type, 1); });
    EXPECT_EQ(addr, nullptr) << c.line;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
  }
  EXPECT_EQ(_shm1, nullptr);
  EXPECT_EQ(_shm2, nullptr);
  EXPECT_EQ(segs.attachments(0), 0) << "a refused type leaves no attachment behind";
}

TEST_F(ShmAttach, ModeZeroAttachesReadOnly) {
  ASSERT_TRUE(segs.create({4096}));
  char *ro = static_cast<char *>(_shm_attach_sub(segs.key(), 0, 4096, 1, 0));
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(ro, _shm1);
  EXPECT_EQ(_shmid1, segs.id(0));
  EXPECT_EQ(ro[0], 0);
  EXPECT_EQ(mapping_perms(ro), "r--s") << "a read-only attachment can be written through";
  ASSERT_EQ(_shm_detach_sub(), 1);
  // The read-only attachment was dropped first, so this one is a new mapping whose permissions
  // come from mode 7 alone.
  char *rw = static_cast<char *>(_shm_attach_sub(segs.key(), 0, 4096, 1, 7));
  ASSERT_NE(rw, nullptr);
  EXPECT_EQ(mapping_perms(rw), "rw-s") << "any other mode attaches read-write";
}

TEST(ShmFixture, TheSegmentsAreGoneAfterTheFixture) {
  key_t key = 0;
  {
    // The inner block ends the life of segs, so its destructor has run before the keys are looked
    // up again. The key is copied out because the object is gone by then.
    Segments segs;
    ASSERT_TRUE(segs.create({4096, 4096, 4096, 4096}));
    key = segs.key();
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(key_exists(key + i));
  }
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(key_exists(key + i)) << "segment key " << key + i << " left behind";
}

}  // namespace
