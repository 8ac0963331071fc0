// The static server's open-file cache on a real directory, with the clock given by the test:
// bounds and eviction, the once-a-second look at the path, files written in place, replaced,
// deleted or re-permitted, paths that are no regular files, and the close of idle entries. Then
// the choice of the way a body moves.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "htmls/kiv_htmls.h"
#include "htmls/kiv_htmls_fcache.h"

namespace {

struct Dir {
  std::string path;
  Dir() {
    char tmpl[] = "/tmp/orvane-fcache-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Dir() { EXPECT_EQ(std::system(("rm -rf '" + path + "'").c_str()), 0); }
  std::string put(const std::string &name, const std::string &bytes) const {
    const std::string p = path + "/" + name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p;
  }
};

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// How many of the process's descriptors are open on path.
int opened_on(const std::string &path) {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[4096];
    const ssize_t len = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
    if (len > 0 && std::string(link, static_cast<size_t>(len)) == path) ++n;
  }
  return n;
}

std::string read_all(int fd, size_t n) {
  std::string s(n, '\0');
  const ssize_t got = pread(fd, s.data(), n, 0);
  s.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return s;
}

struct Look {
  fcache_result result;
  struct stat st;
  int fd;
};
Look look(htmls_file_cache &cache, const std::string &path, int64_t now, bool fresh = false, uint64_t turn = 0) {
  Look l{};
  l.result = cache.lookup(path.c_str(), now, &l.st, &l.fd, fresh, turn);
  return l;
}

// A look that must find (or open) the file.
Look cached(htmls_file_cache &cache, const std::string &path, int64_t now) {
  const Look l = look(cache, path, now);
  EXPECT_EQ(l.result, fcache_result::cached) << path << " at " << now;
  return l;
}

TEST(HtmlsFileCache, KeepsAtMostItsBoundAndClosesTheLeastRecentlyUsed) {
  Dir d;
  const std::string a = d.put("a", "A"), b = d.put("b", "B"), c = d.put("c", "C");
  htmls_file_cache cache(2);
  const Look la = look(cache, a, 0), lb = look(cache, b, 1);
  ASSERT_EQ(la.result, fcache_result::cached);
  ASSERT_EQ(lb.result, fcache_result::cached);
  EXPECT_EQ(look(cache, a, 2).fd, la.fd) << "a hit keeps the descriptor";
  const Look lc = cached(cache, c, 3);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(is_open(lb.fd)) << "b, least recently used, was closed when c came";
  EXPECT_TRUE(is_open(la.fd));
  EXPECT_EQ(look(cache, a, 4).fd, la.fd) << "a stayed";
  EXPECT_EQ(read_all(lc.fd, 8), "C");
  cache.clear();
  EXPECT_FALSE(is_open(la.fd));
  EXPECT_FALSE(is_open(lc.fd));
  EXPECT_EQ(cache.size(), 0u);
}

TEST(HtmlsFileCache, AFileRenamedOverIsServedNewAtOnce) {
  Dir d;
  const std::string p = d.put("f", "old");
  htmls_file_cache cache;
  cached(cache, p, 0);
  // Replaced by a rename, as deployments do: the old file has no name left.
  const std::string tmp = d.put("f.new", "newer!");
  ASSERT_EQ(rename(tmp.c_str(), p.c_str()), 0);
  const Look l = cached(cache, p, 1);
  EXPECT_EQ(read_all(l.fd, 16), "newer!");
  EXPECT_EQ(l.st.st_size, 6);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(HtmlsFileCache, AFileMovedAwayAndReplacedIsServedNewOnceASecondHasPassed) {
  Dir d;
  const std::string p = d.put("f", "old");
  htmls_file_cache cache;
  cached(cache, p, 10000);
  // The old file lives on under another name: only a look at the path tells it is not at p.
  ASSERT_EQ(rename(p.c_str(), (p + ".was").c_str()), 0);
  d.put("f", "newer!");
  struct {
    int64_t at;
    bool fresh;
    const char *body;
  } const cases[] = {
      {10000, false, "old"},   // same instant: no look at the path
      {10999, false, "old"},   // still within the second
      {11000, false, "newer!"},  // a second on: the path is looked at, the new file opened
      {11001, false, "newer!"},
  };
  for (const auto &c : cases) {
    const Look l = look(cache, p, c.at, c.fresh);
    ASSERT_EQ(l.result, fcache_result::cached) << c.at;
    EXPECT_EQ(read_all(l.fd, 16), c.body) << "at " << c.at;
    EXPECT_EQ(l.st.st_size, static_cast<off_t>(std::string(c.body).size())) << "status and descriptor agree at " << c.at;
  }
  EXPECT_EQ(opened_on(p + ".was"), 0) << "the replaced file's descriptor was closed";
  EXPECT_EQ(cache.size(), 1u);
}

TEST(HtmlsFileCache, FreshLooksAtThePathAtOnce) {
  Dir d;
  const std::string p = d.put("f", "old");
  htmls_file_cache cache;
  cached(cache, p, 0);
  ASSERT_EQ(rename(p.c_str(), (p + ".was").c_str()), 0);
  d.put("f", "new");
  EXPECT_EQ(read_all(look(cache, p, 1).fd, 8), "old");
  EXPECT_EQ(read_all(look(cache, p, 2, true).fd, 8), "new");
}

TEST(HtmlsFileCache, AFileWrittenInPlaceShowsItsNewStatusAtOnce) {
  Dir d;
  const std::string p = d.put("f", "12345");
  htmls_file_cache cache;
  const Look first = cached(cache, p, 0);
  d.put("f", "1234567890");
  const Look later = cached(cache, p, 1);
  EXPECT_EQ(later.fd, first.fd) << "the same file keeps its descriptor";
  EXPECT_EQ(later.st.st_size, 10) << "the length announced is the file's now";
  EXPECT_EQ(read_all(later.fd, 16), "1234567890");
}

TEST(HtmlsFileCache, ADeletedFileIsMissingAtOnce) {
  Dir d;
  const std::string p = d.put("f", "x");
  htmls_file_cache cache;
  const Look first = cached(cache, p, 0);
  ASSERT_EQ(unlink(p.c_str()), 0);
  errno = 0;
  const Look l = look(cache, p, 1);
  EXPECT_EQ(l.result, fcache_result::missing);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(l.fd, -1);
  EXPECT_FALSE(is_open(first.fd)) << "the deleted file's space is not held";
  EXPECT_EQ(cache.size(), 0u);
}

TEST(HtmlsFileCache, APermissionChangeGoesThroughThePathAgain) {
  Dir d;
  const std::string p = d.put("f", "x");
  htmls_file_cache cache;
  cached(cache, p, 0);
  ASSERT_EQ(chmod(p.c_str(), 0), 0);
  const Look l = look(cache, p, 1);
  // Root opens it still; anyone else is refused at the open and gets no descriptor.
  if (geteuid() == 0) {
    EXPECT_EQ(l.result, fcache_result::cached);
  } else {
    EXPECT_EQ(l.result, fcache_result::uncached);
    EXPECT_EQ(l.fd, -1);
  }
  EXPECT_EQ(l.st.st_mode & 0777, 0u) << "the status is the file's new one";
}

TEST(HtmlsFileCache, OnlyRegularFilesAreOpened) {
  Dir d;
  const std::string fifo = d.path + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  htmls_file_cache cache;
  struct {
    std::string path;
    fcache_result result;
    mode_t type;
  } const cases[] = {
      {d.path, fcache_result::uncached, S_IFDIR},
      {fifo, fcache_result::uncached, S_IFIFO},  // never opened: opening it would block
      {d.path + "/none", fcache_result::missing, 0},
  };
  for (const auto &c : cases) {
    const Look l = look(cache, c.path, 0);
    EXPECT_EQ(l.result, c.result) << c.path;
    EXPECT_EQ(l.fd, -1) << c.path;
    if (c.type != 0) {
      EXPECT_EQ(l.st.st_mode & S_IFMT, c.type) << c.path;
    }
  }
  EXPECT_EQ(cache.size(), 0u);
}

TEST(HtmlsFileCache, IdleEntriesAreClosed) {
  Dir d;
  const std::string a = d.put("a", "A"), b = d.put("b", "B");
  htmls_file_cache cache;
  const Look la = look(cache, a, 0), lb = look(cache, b, 5000);
  cache.expire(htmls_file_cache::kIdleMs - 1);
  EXPECT_EQ(cache.size(), 2u);
  cache.expire(htmls_file_cache::kIdleMs);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(is_open(la.fd));
  EXPECT_TRUE(is_open(lb.fd));
  cache.expire(5000 + htmls_file_cache::kIdleMs);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(is_open(lb.fd));
}

TEST(HtmlsFileCache, MappingsAreOfTheCachedFileOnly) {
  Dir d;
  const std::string p = d.put("f", "0123456789"), q = d.put("g", "other");
  htmls_file_cache cache;
  const Look l = cached(cache, p, 0);
  const char *m = cache.mapping(l.fd, 10);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(std::string(m, 10), "0123456789");
  EXPECT_EQ(cache.mapping_of(p.c_str(), l.st.st_dev, l.st.st_ino, 10), m) << "the same file, found by its path";
  const Look other = look(cache, q, 1);
  EXPECT_EQ(cache.mapping(l.fd, 10), nullptr) << "only the entry looked up last is mapped by descriptor";
  EXPECT_EQ(cache.mapping_of(p.c_str(), other.st.st_dev, other.st.st_ino, 10), nullptr) << "another file's id";
  EXPECT_EQ(cache.mapping_of((d.path + "/none").c_str(), l.st.st_dev, l.st.st_ino, 10), nullptr) << "a path not cached";
  EXPECT_EQ(cache.mapping(other.fd, 0), nullptr) << "nothing to map";
  d.put("f", "0123456789abcdef");
  const Look grown = look(cache, p, 2);
  const char *g = cache.mapping(grown.fd, grown.st.st_size);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(std::string(g, 16), "0123456789abcdef") << "a file grown in place is mapped at its new size";
}

TEST(HtmlsFileCache, AStatusTakenInThisTurnOfTheLoopIsUsedAgainWithinIt) {
  Dir d;
  const std::string p = d.put("f", "0123456789");
  htmls_file_cache cache;
  const Look first = look(cache, p, 0, false, 7);
  ASSERT_EQ(first.result, fcache_result::cached);
  EXPECT_EQ(first.st.st_size, 10);
  d.put("f", "0123456789abcdef");  // written in place within turn 7
  struct Row {
    uint64_t turn;
    bool fresh;
    off_t size;  // the size the cache tells
  } const rows[] = {
      {7, false, 10},  // the same turn: the status it took stands
      {8, false, 16},  // the next turn asks the open file
      {0, false, 16},  // no turn named: asked every time
      {8, true, 16},   // a caller that promised a check every time
  };
  for (const Row &r : rows) {
    const Look l = look(cache, p, 1, r.fresh, r.turn);
    EXPECT_EQ(l.result, fcache_result::cached) << "turn " << r.turn;
    EXPECT_EQ(l.fd, first.fd) << "turn " << r.turn;
    EXPECT_EQ(l.st.st_size, r.size) << "turn " << r.turn << (r.fresh ? " fresh" : "");
  }
  d.put("f", "01234");
  EXPECT_EQ(look(cache, p, 2, true, 8).st.st_size, 5) << "fresh in a turn that already looked";
  EXPECT_EQ(look(cache, p, 2, false, 9).st.st_size, 5);
  // Deleted within a turn: that turn may still serve it; the next finds it missing.
  ASSERT_EQ(unlink(p.c_str()), 0);
  EXPECT_EQ(look(cache, p, 3, false, 9).result, fcache_result::cached);
  EXPECT_EQ(look(cache, p, 3, false, 10).result, fcache_result::missing);
}

// The probe the test gives in_memory: counts its calls and answers as told.
int probes = 0;
bool probe_answer = true;
bool counted_probe(int) {
  ++probes;
  return probe_answer;
}

TEST(HtmlsFileCache, AFileFoundInMemoryIsAskedAboutAgainOnlyAfterASecond) {
  Dir d;
  const std::string p = d.put("f", "0123456789"), q = d.put("g", "other");
  htmls_file_cache cache;
  probes = 0;
  probe_answer = true;
  const Look l = cached(cache, p, 0);
  struct Row {
    int64_t now;
    bool answer;      // what the kernel would say now
    bool in_memory;   // what the cache tells
    int probes;       // kernel questions so far
  } const rows[] = {
      {0, true, true, 1},                                     // the first reply asks
      {1, true, true, 1},                                     // later ones within the second do not
      {htmls_file_cache::kResidentMs - 1, false, true, 1},    // even if the pages have gone meanwhile
      {htmls_file_cache::kResidentMs, false, false, 2},       // a second on: asked again, and out
      {htmls_file_cache::kResidentMs + 1, false, false, 3},   // out of memory: asked every time
      {htmls_file_cache::kResidentMs + 2, true, true, 4},     // back in
      {htmls_file_cache::kResidentMs + 3, false, true, 4},
      {5, true, true, 5},                                      // a clock that went back asks
  };
  for (const Row &r : rows) {
    probe_answer = r.answer;
    EXPECT_EQ(cache.in_memory(l.fd, r.now, counted_probe), r.in_memory) << "at " << r.now;
    EXPECT_EQ(probes, r.probes) << "at " << r.now;
  }
  // Only the entry looked up last keeps an answer: another descriptor is asked every time.
  const Look other = cached(cache, q, 10);
  probe_answer = true;
  EXPECT_TRUE(cache.in_memory(l.fd, 11, counted_probe));
  EXPECT_TRUE(cache.in_memory(l.fd, 12, counted_probe));
  EXPECT_EQ(probes, 7);
  EXPECT_TRUE(cache.in_memory(other.fd, 13, counted_probe));
  EXPECT_TRUE(cache.in_memory(other.fd, 14, counted_probe));
  EXPECT_EQ(probes, 8) << "the entry looked up last keeps its own answer";
  // A file replaced under its path is a new entry: its pages are asked about afresh.
  ASSERT_EQ(std::rename(d.put("g2", "new").c_str(), q.c_str()), 0);
  const Look replaced = cached(cache, q, 10 + htmls_file_cache::kRevalidateMs);
  EXPECT_TRUE(cache.in_memory(replaced.fd, 10 + htmls_file_cache::kRevalidateMs, counted_probe));
  EXPECT_EQ(probes, 9);
}

TEST(HtmlsFileCache, TheKernelProbeSeesAFileJustWritten) {
  Dir d;
  const std::string p = d.put("f", "0123456789");
  const int fd = open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(htmls_first_bytes_in_memory(fd)) << "a file just written is in the page cache";
  close(fd);
}

TEST(HtmlsBodyPath, TheLoopMovesOnlyPlainOrFramedWholeUncompressedBodies) {
  struct {
    htmls_body_facts f;
    bool on_loop;
  } const cases[] = {
      {{true, false, false, false, false, false, false}, true},
      {{false, false, false, false, false, false, false}, false},  // no protocol that may take it
      {{true, true, false, false, false, false, false}, false},    // ranges
      {{true, false, true, false, false, false, false}, false},    // gzip
      {{true, false, false, true, false, false, false}, false},    // disk cache
      {{true, false, false, false, true, false, false}, false},    // replies queued before it
      {{false, false, false, false, false, true, false}, true},    // HTTP/2 frames the body itself
      {{false, true, false, false, false, true, false}, false},    // HTTP/2, ranges
      {{false, false, true, false, false, true, false}, false},    // HTTP/2, gzip
      {{false, false, false, true, false, true, false}, false},    // HTTP/2, disk cache
      {{false, false, false, false, true, true, false}, false},    // HTTP/2, replies queued before it
      {{false, false, false, false, false, false, true}, true},    // HTTP/1 over TLS, through the TLS writer
      {{false, true, false, false, false, false, true}, false},    // HTTP/1 over TLS, ranges
      {{false, false, true, false, false, false, true}, false},    // HTTP/1 over TLS, gzip
      {{false, false, false, true, false, false, true}, false},    // HTTP/1 over TLS, disk cache
      {{false, false, false, false, true, false, true}, false},    // HTTP/1 over TLS, replies queued before it
  };
  for (const auto &c : cases) {
    EXPECT_EQ(htmls_body_on_loop(c.f), c.on_loop) << c.f.plain_http1 << c.f.ranged << c.f.compressed << c.f.disk_cache
                                                  << c.f.queued << c.f.h2_framed << c.f.tls_http1;
  }
}

TEST(HtmlsBodyPath, SendfileOnlyWhereTheThresholdAsksForIt) {
  struct {
    int64_t size;
    int threshold;
    bool tls;
    int mode;
  } const cases[] = {
      {1 << 20, 0, false, HTMLS_BODY_LOOP_READ},  // 0 disables sendfile whatever the size
      {1 << 20, -5, false, HTMLS_BODY_LOOP_READ},
      {65535, 65536, false, HTMLS_BODY_LOOP_READ},
      {65536, 65536, false, HTMLS_BODY_LOOP_SENDFILE},
      {1 << 20, 65536, false, HTMLS_BODY_LOOP_SENDFILE},
      {1, 1, false, HTMLS_BODY_LOOP_SENDFILE},
      {1 << 20, 65536, true, HTMLS_BODY_LOOP_READ},  // the kernel does not encrypt: TLS always reads
      {1, 1, true, HTMLS_BODY_LOOP_READ},
      {1 << 20, 0, true, HTMLS_BODY_LOOP_READ},
  };
  for (const auto &c : cases)
    EXPECT_EQ(htmls_loop_body_mode(c.size, c.threshold, c.tls), c.mode)
        << c.size << " with threshold " << c.threshold << (c.tls ? " over TLS" : " plain");
}

}  // namespace
