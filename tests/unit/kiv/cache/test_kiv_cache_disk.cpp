// The disk cache on a real temporary tree: where a copy goes, how it is made (directories,
// temporary name, modes), when it is used, refused, waited for or found stale, and what the
// background walk removes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/kiv_cache_disk.h"
#include "ovconfig_log.h"

namespace fs = std::filesystem;

namespace {

// Runs the disk cache on a temporary tree with a docs side for sources and a cache side for
// copies. do_disk_caching_file writes a copy under a ".dc" name and renames it, dcache_open_copy
// decides for a request whether to use, make, wait for or drop a copy, and scandir_for_disk_cache
// clears out old ones. The fixture points dcache_sleep_ms at record_wait, so waiting times are
// collected in this vector and no test sleeps; SetUp empties it before each test.
std::vector<int> waits;
void record_wait(int ms) { waits.push_back(ms); }

class KivDiskCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the XXXXXX, so the template has to be a writable array.
    char tmpl[] = "/tmp/ovdcXXXXXX";
    root = mkdtemp(tmpl);
    // Both roots end in a slash because names below them are appended directly.
    docs = root + "/docs/";
    cache = root + "/cache/";
    fs::create_directories(docs);
    fs::create_directories(cache);
    waits.clear();
    dcache_sleep_ms = record_wait;
  }
  void TearDown() override { fs::remove_all(root); }

  std::string put(const std::string &path, const std::string &bytes) {
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Reads from the descriptor's current position, so a full match also shows that the copy was
  // handed over at its start. The call to ::read is needed because the fixture's own read() hides
  // the system call.
  static std::string read_fd(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }
  static void set_mtime(const std::string &path, time_t t) {
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    utimensat(AT_FDCWD, path.c_str(), ts, 0);
  }
  // The upper bound is a 64-bit size kept in two 32-bit halves: 300 becomes high 0 and low 300. A
  // low half of 2^31 or more is held as a negative number.
  disk_cache_info_t info(int min, int64_t max, int retries = 3) {
    disk_cache_info_t dc{};
    std::snprintf(dc.cacheroot, sizeof dc.cacheroot, "%s", cache.c_str());
    dc.min_file_size = min;
    dc.max_file_size_high = static_cast<int32_t>(max >> 32);
    dc.max_file_size_low = static_cast<int32_t>(max & 0xffffffff);
    dc.retry_wait_cnt = retries;
    return dc;
  }

  std::string root, docs, cache;
};

TEST(KivDiskCachePath, CopyPathMirrorsTheRealPathUnderTheRoot) {
  const struct {
    const char *realpath;
    int size;
    const char *expect;  // null: not mapped
  } rows[] = {
      {"/srv/docs/a/b.html", 100, "/c/a/b.html"},
      {"/srv/docs/b.html", 12, "/c/b.html"},   // 9 bytes + NUL fit
      {"/srv/docs/b.html", 9, nullptr},        // one short
      {"/srv/other/b.html", 100, nullptr},     // outside the document root
      {"/srv/docs/x", 0, nullptr},
  };
  for (const auto &row : rows) {
    char out[128] = "unchanged";
    // The function is told row.size and not the real 128 bytes, so the short cases are tried
    // without running over the buffer. "/c/b.html" needs 10 bytes with its NUL: 12 is enough, 9 is
    // not.
    const int r = dcache_map_path("/c/", "/srv/docs/", row.realpath, out, row.size);
    if (row.expect == nullptr) {
      EXPECT_EQ(r, -1) << row.realpath << " " << row.size;
    } else {
      EXPECT_EQ(r, 0) << row.realpath;
      EXPECT_STREQ(out, row.expect);
    }
  }
}

TEST_F(KivDiskCache, CopyMakesDirectoriesAndIsNeverWorldWritable) {
  const std::string body(200000, 'x');
  const std::string src = put(docs + "d1/d2/f.html", body);
  const std::string copy = cache + "d1/d2/f.html";
  // With an empty umask every requested mode bit takes effect, so a missing world-write bit comes
  // from the modes the code asks for and not from the process.
  const mode_t old = umask(0);
  const char *err = nullptr;
  const int r = do_disk_caching_file(src.c_str(), copy.c_str(), static_cast<int64_t>(body.size()), 0, &err);
  // The mask is restored before the first ASSERT, which would leave the test on failure and pass
  // umask 0 on to later tests.
  umask(old);
  ASSERT_EQ(r, 0);
  EXPECT_EQ(read(copy), body);
  EXPECT_FALSE(fs::exists(copy + ".dc")) << "the temporary name is gone after the rename";
  struct stat st;
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IWOTH, 0u);
  ASSERT_EQ(stat((cache + "d1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IWOTH, 0u);
}

// The result is 0 for a finished copy, -1 when the temporary file already exists, and -2 when
// reading or writing failed. After -2 neither the copy nor its ".dc" file remains, so a later
// attempt is not blocked.
TEST_F(KivDiskCache, CopyFailures) {
  const char *err = nullptr;
  // Another worker's temporary file: this one does not copy.
  const std::string src = put(docs + "f", "abc");
  put(cache + "f.dc", "");
  EXPECT_EQ(do_disk_caching_file(src.c_str(), (cache + "f").c_str(), 3, 0, &err), -1);
  EXPECT_FALSE(fs::exists(cache + "f"));
  // DirLevels of 0 or below: no limit on making the directories.
  EXPECT_EQ(do_disk_caching_file(src.c_str(), (cache + "a/b/f").c_str(), 3, -1, &err), 0);
  // A source that cannot be opened: error text, and no temporary file left behind.
  err = nullptr;
  EXPECT_EQ(do_disk_caching_file((docs + "missing").c_str(), (cache + "g").c_str(), 3, 0, &err), -2);
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err, "[ERR-05028] File open error for a COPY.");
  EXPECT_FALSE(fs::exists(cache + "g.dc"));
  // The file is shorter than the size planned: no copy under the real name.
  EXPECT_EQ(do_disk_caching_file(src.c_str(), (cache + "h").c_str(), 10, 0, &err), -2);
  EXPECT_FALSE(fs::exists(cache + "h"));
  EXPECT_FALSE(fs::exists(cache + "h.dc"));
}

// Sizes 100 and 300 are copied, 99 and 301 are not. Outside the bounds the state becomes
// DCACHE_NOT_USED, no file is made and the caller reads the source.
TEST_F(KivDiskCache, SizeBoundsAreInclusive) {
  const struct {
    int size;
    bool copied;
  } rows[] = {{99, false}, {100, true}, {300, true}, {301, false}};
  const disk_cache_info_t dc = info(100, 300);
  for (const auto &row : rows) {
    const std::string name = "s" + std::to_string(row.size);
    const std::string src = put(docs + name, std::string(static_cast<size_t>(row.size), 'a'));
    const std::string copy = cache + name;
    int state = DCACHE_UNCHECKED;
    const char *err = nullptr;
    // The source time of 0 is older than any copy made here, so only the size decides.
    const int fd = dcache_open_copy(dc, src.c_str(), copy.c_str(), row.size, 0, &state, &err);
    EXPECT_EQ(fd >= 0, row.copied) << row.size;
    EXPECT_EQ(state, row.copied ? DCACHE_FROM_COPY : DCACHE_NOT_USED) << row.size;
    EXPECT_EQ(fs::exists(copy), row.copied) << row.size;
    if (fd >= 0) {
      EXPECT_EQ(read_fd(fd), std::string(static_cast<size_t>(row.size), 'a'));
      // The descriptor belongs to the caller once it is returned.
      close(fd);
    }
  }
}

TEST_F(KivDiskCache, StaleCopyIsRemovedAndTheSourceRead) {
  const disk_cache_info_t dc = info(1, 1000);
  const std::string src = put(docs + "f", "new");
  const std::string copy = put(cache + "f", "old");
  // The copy dates from 1000 while the calls give the source's time as 2000, so the copy counts as
  // stale.
  set_mtime(copy, 1000);
  int state = DCACHE_UNCHECKED;
  const char *err = nullptr;
  EXPECT_EQ(dcache_open_copy(dc, src.c_str(), copy.c_str(), 3, 2000, &state, &err), -1);
  // The state stays unchecked although no copy was opened, which lets the next request with the
  // same state try the cache again.
  EXPECT_EQ(state, DCACHE_UNCHECKED);
  EXPECT_FALSE(fs::exists(copy));
  // The next request makes a fresh copy.
  const int fd = dcache_open_copy(dc, src.c_str(), copy.c_str(), 3, 2000, &state, &err);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_fd(fd), "new");
  close(fd);
}

// Three retries wait 500, 1000 and 2000 ms, 3.5 seconds in all, because the planted ".dc" file
// never goes away. The request then gives up with -1 and reads the source, and the unchecked state
// leaves the cache open to a later try.
TEST_F(KivDiskCache, WaitsDoubleWhileAnotherWorkerCopies) {
  const disk_cache_info_t dc = info(1, 1000, 3);
  const std::string src = put(docs + "f", "abc");
  put(cache + "f.dc", "");
  int state = DCACHE_UNCHECKED;
  const char *err = nullptr;
  EXPECT_EQ(dcache_open_copy(dc, src.c_str(), (cache + "f").c_str(), 3, 0, &state, &err), -1);
  EXPECT_EQ(waits, (std::vector<int>{500, 1000, 2000}));
  EXPECT_EQ(state, DCACHE_UNCHECKED);
}

// A copy stays while its source is not newer: 1000 against 2000 for keep.html. The changed file,
// 3000 against 2000, loses its copy, and so does gone.html, which has no source at all. The last
// two lie in sub, so the walk has to go down into directories.
TEST_F(KivDiskCache, WalkRemovesCopiesWhoseSourceChangedOrWent) {
  put(docs + "keep.html", "k");
  put(docs + "sub/changed.html", "c");
  const std::string keep = put(cache + "keep.html", "k");
  const std::string changed = put(cache + "sub/changed.html", "c");
  const std::string gone = put(cache + "sub/gone.html", "g");
  set_mtime(docs + "keep.html", 1000);
  set_mtime(keep, 2000);
  set_mtime(docs + "sub/changed.html", 3000);
  set_mtime(changed, 2000);
  scandir_for_disk_cache(cache.c_str(), docs.c_str());
  EXPECT_TRUE(fs::exists(keep));
  EXPECT_FALSE(fs::exists(changed));
  EXPECT_FALSE(fs::exists(gone));
  // A root that cannot be opened ends the walk quietly.
  scandir_for_disk_cache((root + "/nowhere/").c_str(), docs.c_str());
}

// Workers are numbered from 1, so 4 workers give 1 to 4 and never 0. The number depends on the
// path alone for a given count, which keeps requests for one file with one worker.
TEST(KivDiskCacheWorker, OnePathAlwaysGoesToOneWorkerInRange) {
  for (const char *p : {"/a", "/srv/docs/index.html", "/x/y/z"}) {
    const int w = dcache_worker_for(p, 4);
    EXPECT_GE(w, 1);
    EXPECT_LE(w, 4);
    EXPECT_EQ(dcache_worker_for(p, 4), w);
  }
}

}  // namespace
