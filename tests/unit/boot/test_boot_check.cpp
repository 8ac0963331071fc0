// The running check on prepared path directories: which recorded processes it kills, which
// segments it removes, when it keeps the PID file, and which files it refuses to act on.
#include <gtest/gtest.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "boottool.h"
#include "ovprocinfo.h"

namespace {

// Each test writes a PID file into a temporary directory, lets the boot check act on it and then
// looks at what is left. The fixture creates five real shared memory segments under consecutive
// keys, and head() and rec() build the records that write_file() stores, with the header first.
// check() runs the code under test in a forked child and turns its exit status into the result,
// after which still_alive(), segments_left() and file_there() show the effects. Segments and
// sleeping children are kernel objects that a finished test would leave behind, so TearDown has to
// end and remove them.
constexpr int NOBODY = 65534;

// The header reuses the fields of a process record: index, pid and svri hold the first three
// segment ids, the setter stores the fourth, etc holds the owner's uid and etc2 the base key. The
// ids must stand in key order, so that ids[1] belongs to key + 1.
tproc_info_t head(const int ids[4], int owner, int key) {
  tproc_info_t r{};
  r.magic = OV_PIDFILE_MAGIC;
  r.status = 0;
  r.type = -1;
  r.index = ids[0];
  r.pid = ids[1];
  r.svri = ids[2];
  ovpid_set_header_shmid4(r, ids[3]);
  r.etc = owner;
  r.etc2 = key;
  return r;
}

// Status 1 records a start and status 0 an end. For a start, etc carries the start time, which
// tells the recorded process from a later one that got the same pid.
tproc_info_t rec(int status, int type, int pid, int start) {
  tproc_info_t r{};
  r.magic = OV_PIDFILE_MAGIC;
  r.status = status;
  r.type = type;
  r.pid = pid;
  r.etc = start;
  return r;
}

// Gives -1 when the process table has no entry for the pid, which is what spawn_sleep() polls for.
long start_of(pid_t pid) {
  ov_psinfo_t ps;
  return ovgetprocs(pid, &ps) == 0 ? ps.pr_start : -1;
}

// True while the process runs (a zombie counts as ended).
bool alive(pid_t pid) {
  FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return false;
  char state = 0;
  // The pattern skips the pid and the name in parentheses to reach the state letter. It relies on
  // a name without blanks, such as (sleep).
  const int n = std::fscanf(f, "%*d %*s %c", &state);
  std::fclose(f);
  return n == 1 && state != 'Z';
}

class BootCheck : public ::testing::Test {
 protected:
  std::string dir;
  int key = 0;
  // Ids of the segments at key + 0 to key + 3, in that order.
  int ids[4] = {};
  int secret = -1;
  std::vector<pid_t> children;

  void SetUp() override {
    char tmpl[] = "/tmp/bootcheck-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // mkdtemp creates the directory with mode 0700. With 0755 a check running as another user can
    // still reach the file, while only the owner can write here.
    chmod(dir.c_str(), 0755);
    std::mt19937 rng(std::random_device{}());
    for (int tries = 0; tries < 50 && key == 0; ++tries) {
      // The remainder is at most 0xffffef, so key + 4 is at most 0x5bfffff3: it stays positive in
      // an int and cannot be 0, which is IPC_PRIVATE.
      const int k = 0x5b000000 + (int)(rng() % 0xfffff0) * 1;
      bool free = true;
      // Size 0 without IPC_CREAT only looks a key up, so a failure counts as a free key. All five
      // must be free, because the tests address the segments by their distance from the base key.
      for (int i = 0; i < 5; ++i) free = free && shmget(k + i, 0, 0) < 0;
      if (free) key = k;
    }
    ASSERT_NE(key, 0);
    for (int i = 0; i < 4; ++i) {
      // IPC_EXCL makes the test fail instead of sharing a segment that somebody created after the
      // search above.
      ids[i] = shmget(key + i, 4096, IPC_CREAT | IPC_EXCL | 0600);
      ASSERT_GE(ids[i], 0);
    }
    secret = shmget(key + 4, 64, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(secret, 0);
  }
  void TearDown() override {
    for (pid_t p : children) {
      // No child is reaped before this point, so one that the check has already killed still holds
      // its pid as a zombie and the signal cannot hit an unrelated process.
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    for (int i = 0; i < 5; ++i) {
      // The lookup goes by key, so segments that the check has already removed are simply passed
      // over.
      const int id = shmget(key + i, 0, 0);
      if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
    (void)std::system(("rm -rf '" + dir + "'").c_str());
  }

  pid_t spawn_sleep() {
    const pid_t p = fork();
    if (p == 0) {
      execlp("sleep", "sleep", "60", (char *)nullptr);
      _exit(127);
    }
    children.push_back(p);
    // The start time is read from the process table; wait until the exec shows there.
    for (int i = 0; i < 100 && start_of(p) < 0; ++i) usleep(10000);
    return p;
  }
  std::string pidfile() const { return dir + "/" + OV_PIDFILE_NAME; }
  void write_file(const std::vector<tproc_info_t> &recs, mode_t mode = 0600) {
    FILE *f = std::fopen(pidfile().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(recs.data(), sizeof(tproc_info_t), recs.size(), f);
    std::fclose(f);
    // fopen creates the file under the umask, so modes such as 0620 or 0606 have to be set
    // afterwards.
    chmod(pidfile().c_str(), mode);
  }
  // Runs the check in a child of its own process group (a stray kill of pid 0 then ends only
  // that child) and optionally under another user: the result, or -9 when the child was killed.
  int check(int as_uid = -1) {
    const pid_t p = fork();
    if (p == 0) {
      setpgid(0, 0);
      // setuid happens in the child, so the test process keeps its own rights. Status 99 is a
      // result no test expects, which makes a failed switch of user visible.
      if (as_uid >= 0 && setuid((uid_t)as_uid) != 0) _exit(99);
      _exit(ov_boot_check_dir(dir.c_str(), 0));
    }
    int st = 0;
    waitpid(p, &st, 0);
    // Only the low eight bits of the result pass through the exit status, so -1 would arrive as
    // 255. Death by a signal gives a negative number, such as -9 for SIGKILL.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  }
  bool file_there() const { return access(pidfile().c_str(), F_OK) == 0; }
  int segments_left() const {
    int n = 0;
    for (int i = 0; i < 5; ++i) n += shmget(key + i, 0, 0) >= 0;
    return n;
  }
  // Waits a little for a killed child to end, then tells whether it still runs.
  bool still_alive(pid_t p) {
    // A process that survives costs the full second, 100 waits of 10 ms, while a killed one ends
    // the loop early.
    for (int i = 0; i < 100 && alive(p); ++i) usleep(10000);
    return alive(p);
  }
};

TEST_F(BootCheck, NoFileLeavesEverythingAlone) {
  EXPECT_EQ(check(), 0);
  EXPECT_EQ(segments_left(), 5);
}

TEST_F(BootCheck, LiveLeftoverIsKilledSegmentsRemovedFileDeleted) {
  const pid_t kiv = spawn_sleep();
  // Pid 999999 is not a process of this test; the check has to get past that record and still
  // reach the live one behind it. The header holds four ids, so the fifth segment has to be found
  // by something other than a recorded id.
  write_file({head(ids, (int)geteuid(), key), rec(1, 0, 999999, 0), rec(1, 2, kiv, (int)start_of(kiv))});
  EXPECT_EQ(check(), 0);
  EXPECT_FALSE(still_alive(kiv)) << "a handler of the crashed run must be killed";
  EXPECT_EQ(segments_left(), 0) << "the four segments and the node's secret go with the run";
  EXPECT_FALSE(file_there());
}

TEST_F(BootCheck, WhichRecordedProcessesAreSpared) {
  // Each row: a live process recorded in a way that must not get it killed.
  const struct {
    const char *why;
    int start_delta;  // added to the real start time
    bool ended;       // an end record follows the start
  } rows[] = {
      {"a process that ended in order (its pid may be reused)", 0, true},
      {"a live process started at another time holds a reused pid", 1000, false},
  };
  for (const auto &r : rows) {
    const pid_t p = spawn_sleep();
    // In the second row a process that really started at 5000 would be recorded with 6000, so pid
    // and start time no longer name the same process.
    std::vector<tproc_info_t> recs = {head(ids, (int)geteuid(), key), rec(1, 4, p, (int)start_of(p) + r.start_delta)};
    if (r.ended) recs.push_back(rec(0, 4, p, 0));
    write_file(recs);
    EXPECT_EQ(check(), 0) << r.why;
    EXPECT_TRUE(still_alive(p)) << r.why;
    EXPECT_FALSE(file_there()) << r.why;
  }
}

TEST_F(BootCheck, PidsZeroAndOneAreNeverSignalled) {
  // On POSIX a signal to pid 0 reaches the caller's whole process group. The child would then die
  // too, and check() would return a negative number instead of 0.
  write_file({head(ids, (int)geteuid(), key), rec(1, 4, 0, 0), rec(1, 4, 1, 0)});
  EXPECT_EQ(check(), 0) << "the check killed its own process group";
  EXPECT_FALSE(file_there());
}

TEST_F(BootCheck, ASegmentUnderTheKeyWithAnotherIdStays) {
  // Segments 1 and 3 are recorded correctly, segment 2 with an id one too high and segment 4 with
  // 0. The key alone would find all four, so the recorded id has to decide.
  int recorded[4] = {ids[0], ids[1] + 1, ids[2], 0};
  write_file({head(recorded, (int)geteuid(), key)});
  EXPECT_EQ(check(), 0);
  EXPECT_LT(shmget(key, 0, 0), 0);
  EXPECT_GE(shmget(key + 1, 0, 0), 0) << "segment 2 now has another id";
  EXPECT_LT(shmget(key + 2, 0, 0), 0);
  EXPECT_GE(shmget(key + 3, 0, 0), 0) << "no id recorded for segment 4";
}

TEST_F(BootCheck, UntrustedFilesSteerNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  const struct {
    const char *why;
    mode_t dir_mode, file_mode;
    int file_uid;
    bool symlink;
  } rows[] = {
      {"a file of another user", 0755, 0600, NOBODY, false},
      {"a file writable by the group", 0755, 0620, 0, false},
      {"a file writable by others", 0755, 0606, 0, false},
      {"a directory others can write", 01777, 0600, 0, false},
      {"a symbolic link", 0755, 0600, 0, true},
  };
  for (const auto &r : rows) {
    const pid_t p = spawn_sleep();
    chmod(dir.c_str(), 0755);
    // The previous row leaves its file in place, as expected there. Removing it gives this row a
    // new file owned by root, and symlink() would fail on an existing name.
    unlink(pidfile().c_str());
    const std::vector<tproc_info_t> recs = {head(ids, 0, key), rec(1, 2, p, 0)};
    if (r.symlink) {
      const std::string real = dir + "/elsewhere";
      FILE *f = std::fopen(real.c_str(), "wb");
      std::fwrite(recs.data(), sizeof(tproc_info_t), recs.size(), f);
      std::fclose(f);
      // The target has the right owner and mode, so the link itself is the only reason left to
      // refuse.
      chmod(real.c_str(), 0600);
      ASSERT_EQ(symlink(real.c_str(), pidfile().c_str()), 0);
    } else {
      write_file(recs, r.file_mode);
      ASSERT_EQ(chown(pidfile().c_str(), (uid_t)r.file_uid, (gid_t)-1), 0);
      chmod(pidfile().c_str(), r.file_mode);
    }
    chmod(dir.c_str(), r.dir_mode);
    EXPECT_EQ(check(), 0) << r.why;
    EXPECT_TRUE(still_alive(p)) << r.why;
    EXPECT_EQ(segments_left(), 5) << r.why;
    struct stat st;
    // lstat looks at the link and not at its target, so the row with the symbolic link checks the
    // right object.
    EXPECT_EQ(lstat(pidfile().c_str(), &st), 0) << r.why << ": the file is left as it is";
  }
}

TEST_F(BootCheck, ANodeOfAnotherUserStillRunning) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the check as another user";
  // The node runs as root; the check runs as nobody, who may not signal its processes.
  const pid_t p = spawn_sleep();
  // Mode 0644 lets the other user read the records, so the check knows of the running process but
  // has no right to signal it. Result 1 reports that, and file and segments stay.
  write_file({head(ids, 0, key), rec(1, 2, p, (int)start_of(p))}, 0644);
  EXPECT_EQ(check(NOBODY), 1);
  EXPECT_TRUE(still_alive(p));
  EXPECT_TRUE(file_there());
  EXPECT_EQ(segments_left(), 5);
}

TEST_F(BootCheck, EmptyFileIsRemovedAndActsOnNothing) {
  const pid_t p = spawn_sleep();
  write_file({head(ids, (int)geteuid(), key), rec(1, 2, p, 0)});
  // The records are written first and then cut to zero bytes, so neither the base key nor the pid
  // of the live process can be learned from the file.
  ASSERT_EQ(truncate(pidfile().c_str(), 0), 0);
  EXPECT_EQ(check(), 0);
  EXPECT_TRUE(still_alive(p));
  EXPECT_FALSE(file_there());
  EXPECT_EQ(segments_left(), 5);
}

}  // namespace
