// The directories the manager writes in: the shared lock directory, which another local user may
// have made first (a link or a directory of theirs must not steer where the lock file goes), and
// the node's path directory, which the manager creates closed to others whatever the umask.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "test_mox_admin_fixture.h"

namespace {

// Runs the manager's directory and lock file functions in a fresh directory under /tmp and then
// inspects what they left on disk. The lock tests plant something at the lock path, or swap it
// after creation, and check both the return value and that nothing behind a link was touched. The
// path directory tests build on the admin fixture, which supplies the node record the path is
// written into, and run with an umask of 0 so that the modes found are the manager's own choice.
// Each fixture removes its temporary tree at the end.
class TempDir : public ::testing::Test {
 protected:
  std::string base;
  void SetUp() override {
    char tmpl[] = "/tmp/moxdirsXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base = tmpl;
  }
  void TearDown() override {
    const std::string cmd = "rm -rf '" + base + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  bool exists(const std::string &p) {
    struct stat st{};
    // lstat does not follow the last component, so a link counts as existing even when its target
    // is missing. Links earlier in the path are still followed.
    return lstat(p.c_str(), &st) == 0;
  }
};

constexpr int KEY = 4711;
// The file name contains the key in decimal, so this must change together with KEY.
const char *const LOCK = "orvane4711.lock";

using LockDir = TempDir;

TEST_F(LockDir, CreatedWhereMissingAndRemovedWithItsFile) {
  const std::string dir = base + "/lockdir";
  ASSERT_EQ(mox_lock_create(dir.c_str(), KEY), 1);
  const std::string file = dir + "/" + LOCK;
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(text.size(), 256u) << "one record of 256 bytes";
  // c_str() ends at the first zero byte, so the comparison covers the path and ignores the rest of
  // the 256-byte record.
  EXPECT_EQ(std::string(text.c_str()), file) << "the record is the file's own path";
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "the lock file is never writable by others";
  EXPECT_EQ(mox_lock_remove(dir.c_str(), KEY), 1);
  EXPECT_FALSE(exists(file));
  EXPECT_FALSE(exists(dir)) << "the emptied directory goes too";
}

TEST_F(LockDir, OnlyARealDirectoryOfRootOrThisUser) {
  const std::string target = base + "/elsewhere";
  ASSERT_EQ(mkdir(target.c_str(), 0777), 0);
  struct Case {
    const char *name;
    // Puts one kind of object at the lock path before the manager gets there; target is a real
    // directory that must stay untouched.
    void (*plant)(const std::string &path, const std::string &target);
    int expect;
    bool needs_root;  // only root can give a directory away
  } cases[] = {
      {"own directory",
       [](const std::string &p, const std::string &) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }, 1, false},
      {"link to a directory",
       [](const std::string &p, const std::string &t) { ASSERT_EQ(symlink(t.c_str(), p.c_str()), 0); }, -1, false},
      {"link to nothing",
       [](const std::string &p, const std::string &t) { ASSERT_EQ(symlink((t + "/new").c_str(), p.c_str()), 0); },
       -1, false},
      {"regular file",
       [](const std::string &p, const std::string &) { std::ofstream(p) << "x"; }, -1, false},
      {"directory of another user",
       [](const std::string &p, const std::string &) {
         ASSERT_EQ(mkdir(p.c_str(), 0777), 0);
         // Only the owner tells this directory from an acceptable one, so the refusal has to come
         // from an ownership check.
         ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
       },
       -1, true},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;
    // Every case gets its own path, since what earlier cases planted stays until TearDown.
    const std::string path = base + "/lock" + std::to_string(n++);
    c.plant(path, target);
    EXPECT_EQ(mox_lock_create(path.c_str(), KEY), c.expect);
    // If path is a link to a directory, this looks inside its target, so a file created through
    // the link would be found here too.
    EXPECT_EQ(exists(path + "/" + LOCK), c.expect == 1);
    EXPECT_FALSE(exists(target + "/" + LOCK)) << "nothing is created through a link";
    EXPECT_FALSE(exists(target + "/new")) << "a link to nothing does not make its target";
  }
}

TEST_F(LockDir, RemovalDoesNotFollowALinkPlantedAfterTheStart) {
  const std::string dir = base + "/lockdir", moved = base + "/moved";
  ASSERT_EQ(mox_lock_create(dir.c_str(), KEY), 1);
  // Swaps the real directory for a link of the same name that leads to it, so the path still
  // resolves to the lock file.
  ASSERT_EQ(rename(dir.c_str(), moved.c_str()), 0);
  ASSERT_EQ(symlink(moved.c_str(), dir.c_str()), 0);
  // The result is not checked; what counts is what remains on disk.
  mox_lock_remove(dir.c_str(), KEY);
  EXPECT_TRUE(exists(moved + "/" + LOCK)) << "the file behind the link stays";
  EXPECT_TRUE(exists(dir)) << "the link is not removed as if it were the directory";
}

class PathDir : public admtest::AdminFixture {
 protected:
  std::string base;
  mode_t old_mask = 0;
  void SetUp() override {
    AdminFixture::SetUp();
    char tmpl[] = "/tmp/moxpathXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base = tmpl;
    // With nothing masked out, a directory made with a wider mode would show it. The umask belongs
    // to the whole process, so TearDown restores it first.
    old_mask = umask(0);
  }
  void TearDown() override {
    umask(old_mask);
    // The listener and the PID file live in the directory, so both are closed before the tree is
    // removed.
    mox_close_listen();
    mox_pidfile_close();
    const std::string cmd = "rm -rf '" + base + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    AdminFixture::TearDown();
  }
};

TEST_F(PathDir, CreatedClosedToOthersUnderAnOpenUmask) {
  // Both levels are missing, so the manager has to create the parent too. The trailing slash
  // matters: file names are appended to dir directly.
  const std::string parent = base + "/new", dir = parent + "/path/";
  std::snprintf(_shmc.node->pathdir, sizeof _shmc.node->pathdir, "%s", dir.c_str());
  ASSERT_EQ(mox_listen_for_proc(), 1);
  for (const std::string &d : {parent, dir}) {
    struct stat st{};
    ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
    // The mask 07777 also covers the set-id and sticky bits, so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0750u) << d << ": the tools trust this directory only when others cannot write it";
  }
  struct stat st{};
  ASSERT_EQ(stat((dir + "orvane.pid").c_str(), &st), 0) << "the manager's own record is written there";
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The PID file makes the directory itself when it has gone since.
  mox_close_listen();
  // Closed so that the next record has to open the file anew, which is when the missing directory
  // must be noticed.
  mox_pidfile_close();
  const std::string cmd = "rm -rf '" + parent + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_EQ(backup_tproc_info(1, TPROC_MOX, 0, (int)getpid(), 0), 1);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

}  // namespace
