// The body source of a file range, as the HTTP/1 writer and the HTTP/2 framer take it: mapped
// bytes bounded by the range and the file's end as last seen, reads that stop at a file cut
// short, the end looked at again, and what a write that stopped anywhere leaves for the chunk.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/kiv_core_body.h"

namespace {

// A file of the given bytes, unlinked at once (its descriptor keeps it).
class BodyFile {
 public:
  explicit BodyFile(const std::string &bytes) {
    char path[] = "/tmp/kiv_body_XXXXXX";
    fd_ = mkstemp(path);
    if (fd_ >= 0) {
      unlink(path);
      if (write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        close(fd_);
        fd_ = -1;
      }
    }
  }
  ~BodyFile() {
    if (fd_ >= 0) close(fd_);
  }
  BodyFile(const BodyFile &) = delete;
  BodyFile &operator=(const BodyFile &) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Bytes that tell their place: a misplaced or repeated byte shows.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + (i * 7 + i / 91) % 90);
  return s;
}

const unsigned char *m(const std::string &t) { return reinterpret_cast<const unsigned char *>(t.data()); }

TEST(KivCoreBody, MappedBytesStopAtTheRangeAndTheFilesEnd) {
  const std::string map = pattern(100);
  struct Row {
    const char *name;
    bool mapped;
    int64_t off, left, end, want;
    size_t len;  // expected; the bytes start at off
  } rows[] = {
      {"the whole rest", true, 10, 90, 100, 1000, 90},
      {"fewer asked", true, 10, 90, 100, 25, 25},
      {"the range ends first", true, 10, 30, 100, 1000, 30},
      {"the file was cut short inside the range", true, 10, 90, 60, 1000, 50},
      {"the file ends at the next byte", true, 60, 40, 60, 1000, 0},
      {"the file ends before the next byte", true, 70, 30, 60, 1000, 0},
      {"nothing left", true, 100, 0, 100, 1000, 0},
      {"nothing asked", true, 10, 90, 100, 0, 0},
      {"no mapping: the bytes are read", false, 10, 90, 100, 1000, 0},
  };
  for (const Row &r : rows) {
    const kiv_body b{.fd = -1, .map = r.mapped ? map.data() : nullptr, .off = r.off, .left = r.left, .end = r.end};
    size_t len = 12345;
    const char *p = kiv_body_mapped(b, r.want, &len);
    EXPECT_EQ(len, r.len) << r.name;
    if (r.len > 0) EXPECT_EQ(p, map.data() + r.off) << r.name;
    else EXPECT_EQ(p, nullptr) << r.name;
  }
}

TEST(KivCoreBody, ReadsFillEveryBufferOrStopAtTheFilesEnd) {
  const std::string file = pattern(1000);
  BodyFile f(file);
  ASSERT_GE(f.fd(), 0);
  struct Row {
    const char *name;
    int64_t off, skip;
    std::vector<size_t> bufs;
    ssize_t got;
  } rows[] = {
      {"one buffer", 0, 0, {100}, 100},
      {"several buffers, after a skip", 100, 37, {5, 0, 300, 1}, 306},
      {"up to the file's last byte", 900, 0, {60, 40}, 100},
      {"the file ends inside the buffers", 900, 50, {30, 40}, 50},
      {"the file ends before them", 900, 100, {10}, 0},
      {"past the end", 2000, 0, {10}, 0},
      {"more buffers than one read takes", 0, 3, std::vector<size_t>(150, 6), 900},
      {"more buffers than one read takes, the file ending in them", 0, 0, std::vector<size_t>(150, 9), 1000},
  };
  for (const Row &r : rows) {
    std::vector<std::string> room;
    std::vector<iovec> iov;
    for (size_t len : r.bufs) room.emplace_back(len, '#');
    for (std::string &s : room) iov.push_back(iovec{s.data(), s.size()});
    const kiv_body b{.fd = f.fd(), .map = nullptr, .off = r.off, .left = 1 << 20, .end = 1 << 20};
    const ssize_t got = kiv_body_read(b, r.skip, iov.data(), static_cast<int>(iov.size()));
    ASSERT_EQ(got, r.got) << r.name;
    std::string read;
    for (const std::string &s : room) read += s;
    const auto from = static_cast<size_t>(r.off + r.skip);
    const std::string want = from < file.size() ? file.substr(from, static_cast<size_t>(got)) : "";
    EXPECT_EQ(read.substr(0, static_cast<size_t>(got)), want) << r.name;
    EXPECT_EQ(read.find_first_not_of('#', static_cast<size_t>(got)), std::string::npos) << "written past the bytes read: " << r.name;
  }
  // The file's offset is never moved: a descriptor shared with the open-file cache stays put.
  EXPECT_EQ(lseek(f.fd(), 0, SEEK_CUR), static_cast<off_t>(file.size()));
}

TEST(KivCoreBody, AReadThatFailsSaysWhy) {
  char buf[8];
  const iovec into{buf, sizeof buf};
  const kiv_body closed{.fd = -1, .map = nullptr, .off = 0, .left = 8, .end = 8};
  errno = 0;
  EXPECT_EQ(kiv_body_read(closed, 0, &into, 1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(KivCoreBody, TheEndSeenAgainOnlyEverComesCloser) {
  BodyFile f(pattern(1000));
  ASSERT_GE(f.fd(), 0);
  const std::string map = pattern(1000);
  kiv_body b{.fd = f.fd(), .map = map.data(), .off = 200, .left = 800, .end = 1000};
  ASSERT_TRUE(kiv_body_see_end(b));
  EXPECT_EQ(b.end, 1000);
  ASSERT_EQ(ftruncate(f.fd(), 300), 0);
  ASSERT_TRUE(kiv_body_see_end(b));
  EXPECT_EQ(b.end, 300);
  size_t len = 0;
  EXPECT_EQ(kiv_body_mapped(b, b.left, &len), map.data() + 200);
  EXPECT_EQ(len, 100U) << "the mapped bytes stop at the new end";
  // Grown again, the bytes past the old end are not the reply's file as it began.
  ASSERT_EQ(ftruncate(f.fd(), 5000), 0);
  ASSERT_TRUE(kiv_body_see_end(b));
  EXPECT_EQ(b.end, 300);
  kiv_body gone{.fd = -1, .map = map.data(), .off = 0, .left = 10, .end = 10};
  EXPECT_FALSE(kiv_body_see_end(gone));
  EXPECT_EQ(gone.end, 10);
}

TEST(KivCoreBody, TakenBytesMoveTheRangeOn) {
  kiv_body b{.fd = 3, .map = nullptr, .off = 100, .left = 50, .end = 150};
  kiv_body_taken(b, 20);
  EXPECT_EQ(b.off, 120);
  EXPECT_EQ(b.left, 30);
  kiv_body_taken(b, 30);
  EXPECT_EQ(b.off, 150);
  EXPECT_EQ(b.left, 0);
  EXPECT_EQ(b.end, 150);
}

TEST(KivCoreBody, PiecesInPlaceTakeTheBodyFromItsMapping) {
  const std::string map = pattern(64), h1 = "HDR1", h2 = "HDR2";
  const kiv_body_piece pieces[] = {{m(h1), h1.size()}, {nullptr, 10}, {m(h2), h2.size()}, {nullptr, 6}};
  iovec iov[4];
  const kiv_body mapped{.fd = -1, .map = map.data(), .off = 20, .left = 16, .end = 64};
  ASSERT_TRUE(kiv_body_in_place(mapped, pieces, 4, iov));
  EXPECT_EQ(iov[0].iov_base, static_cast<const void *>(h1.data()));
  EXPECT_EQ(iov[1].iov_base, static_cast<const void *>(map.data() + 20));
  EXPECT_EQ(iov[1].iov_len, 10U);
  EXPECT_EQ(iov[2].iov_base, static_cast<const void *>(h2.data()));
  EXPECT_EQ(iov[3].iov_base, static_cast<const void *>(map.data() + 30));
  EXPECT_EQ(iov[3].iov_len, 6U);
  // The body's pieces must be read: without a mapping, or with a file cut short inside them.
  const kiv_body unmapped{.fd = -1, .map = nullptr, .off = 20, .left = 16, .end = 64};
  EXPECT_FALSE(kiv_body_in_place(unmapped, pieces, 4, iov));
  const kiv_body cut{.fd = -1, .map = map.data(), .off = 20, .left = 16, .end = 35};
  EXPECT_FALSE(kiv_body_in_place(cut, pieces, 4, iov));
  // Pieces all in memory need no body.
  const kiv_body none{};
  const kiv_body_piece heads[] = {{m(h1), h1.size()}, {m(h2), h2.size()}};
  ASSERT_TRUE(kiv_body_in_place(none, heads, 2, iov));
  EXPECT_EQ(iov[1].iov_base, static_cast<const void *>(h2.data()));
}

// A chunk of a lead, two frame headers and their payloads from the file: wherever the socket
// stopped (inside the lead, a header, a payload, or between them), the bytes left and then read
// from the file at the body's offset are exactly the rest of the chunk.
TEST(KivCoreBody, RestAfterEverySplit) {
  const std::string lead = "HEADERS-frame", h1 = "HDR1-9byt", h2 = "HDR2-9byt";
  const std::string file = "xxxxx0123456789abcdefghijyyyy";  // the chunk's file bytes from 5: 12 then 8
  BodyFile f(file);
  ASSERT_GE(f.fd(), 0);
  const kiv_body b{.fd = f.fd(), .map = nullptr, .off = 5, .left = 20, .end = static_cast<int64_t>(file.size())};
  const kiv_body_piece pieces[] = {{m(lead), lead.size()}, {m(h1), h1.size()}, {nullptr, 12}, {m(h2), h2.size()}, {nullptr, 8}};
  const std::string whole = lead + h1 + file.substr(5, 12) + h2 + file.substr(17, 8);
  for (size_t taken = 0; taken <= whole.size(); ++taken) {
    unsigned char out[128];
    std::memset(out, '#', sizeof out);
    const ssize_t placed = kiv_body_rest(b, pieces, 5, taken, out);
    ASSERT_EQ(placed, static_cast<ssize_t>(whole.size() - taken)) << "split at " << taken;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), static_cast<size_t>(placed)), whole.substr(taken)) << "split at " << taken;
    EXPECT_EQ(out[placed], '#') << "written past the rest, split at " << taken;
  }
}

// More payloads than one read takes: the rest is read in turns, each at its own place.
TEST(KivCoreBody, RestOfManyPieces) {
  const std::string file = pattern(2000), sep = "|H|";
  BodyFile f(file);
  ASSERT_GE(f.fd(), 0);
  const kiv_body b{.fd = f.fd(), .map = nullptr, .off = 11, .left = 1500, .end = 2000};
  std::vector<kiv_body_piece> pieces;
  std::string whole;
  size_t at = 11;
  for (int i = 0; i < 150; ++i) {
    pieces.push_back({m(sep), sep.size()});
    pieces.push_back({nullptr, 10});
    whole += sep + file.substr(at, 10);
    at += 10;
  }
  for (size_t taken : {size_t{0}, size_t{1}, size_t{4}, size_t{700}, size_t{1298}, whole.size() - 1, whole.size()}) {
    std::vector<unsigned char> out(whole.size() + 1, '#');
    const ssize_t placed = kiv_body_rest(b, pieces.data(), static_cast<int>(pieces.size()), taken, out.data());
    ASSERT_EQ(placed, static_cast<ssize_t>(whole.size() - taken)) << "split at " << taken;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()), static_cast<size_t>(placed)), whole.substr(taken)) << "split at " << taken;
    EXPECT_EQ(out[static_cast<size_t>(placed)], '#') << "split at " << taken;
  }
}

// A file cut short under the reply cannot give the bytes its frames announced: the rest fails,
// errno 0, whether the file ends inside the untaken payloads or before them; a read that
// fails says why.
TEST(KivCoreBody, RestOfAFileCutShortFails) {
  const std::string h = "HDR";
  const kiv_body_piece pieces[] = {{m(h), h.size()}, {nullptr, 50}, {m(h), h.size()}, {nullptr, 50}};
  for (int64_t size : {int64_t{0}, int64_t{20}, int64_t{99}}) {
    BodyFile f(pattern(static_cast<size_t>(size)));
    ASSERT_GE(f.fd(), 0);
    const kiv_body b{.fd = f.fd(), .map = nullptr, .off = 0, .left = 100, .end = 100};
    unsigned char out[256];
    errno = EINVAL;
    EXPECT_EQ(kiv_body_rest(b, pieces, 4, 0, out), -1) << "file of " << size;
    EXPECT_EQ(errno, 0) << "file of " << size;
  }
  const kiv_body closed{.fd = -1, .map = nullptr, .off = 0, .left = 100, .end = 100};
  unsigned char out[256];
  errno = 0;
  EXPECT_EQ(kiv_body_rest(closed, pieces, 4, 10, out), -1);
  EXPECT_EQ(errno, EBADF);
  // What the write took wholly needs no read.
  EXPECT_EQ(kiv_body_rest(closed, pieces, 4, 106, out), 0);
}

// Died of the fault: killed by SIGBUS, or (under AddressSanitizer, whose handler reports it)
// ended with a failure status.
bool died_of_the_fault(int status) {
  return (WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

// A file cut short under its mapping: the process's own read of the lost pages faults (SIGBUS).
// Read through kiv_body_copy_mapped, the copy fails and the process goes on, fault after fault,
// while a copy of bytes the file still has succeeds; outside such a copy the fault still ends
// the process.
TEST(KivCoreBody, ACopyOfAMappingCutShortFailsAndTheProcessGoesOn) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const std::string bytes = pattern(3 * page);
  BodyFile f(bytes);
  ASSERT_GE(f.fd(), 0);
  void *mapped = mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, f.fd(), 0);
  ASSERT_NE(mapped, MAP_FAILED);
  const char *map = static_cast<const char *>(mapped);
  ASSERT_EQ(ftruncate(f.fd(), static_cast<off_t>(page)), 0);
  const auto read_lost_page = [&] {
    volatile char sink = map[2 * page];
    (void)sink;
    std::exit(0);
  };
  EXPECT_EXIT(read_lost_page(), died_of_the_fault, "")
      << "a plain read of a page the file lost";
  ASSERT_TRUE(kiv_body_guard_install(nullptr));
  std::string out(page + 3, '\0');
  auto *to = reinterpret_cast<unsigned char *>(out.data());
  const auto piece = [](const void *at, size_t len) { return iovec{const_cast<void *>(at), len}; };
  const char head[] = "hd:";
  for (int round = 0; round < 3; ++round) {
    const iovec lost[] = {piece(head, 3), piece(map + 2 * page, 100)};
    EXPECT_FALSE(kiv_body_copy_mapped(to, lost, 2)) << "a page the file lost, round " << round;
    const iovec across[] = {piece(map + page - 10, 20)};
    EXPECT_FALSE(kiv_body_copy_mapped(to, across, 1)) << "across the new end, round " << round;
    const iovec kept[] = {piece(head, 3), piece(map, page)};
    ASSERT_TRUE(kiv_body_copy_mapped(to, kept, 2)) << "the page the file kept, round " << round;
    EXPECT_EQ(out, "hd:" + bytes.substr(0, page));
  }
  EXPECT_EXIT(read_lost_page(), died_of_the_fault, "")
      << "outside a guarded copy the fault ends the process";
  signal(SIGBUS, SIG_DFL);
  munmap(mapped, bytes.size());
}

}  // namespace
