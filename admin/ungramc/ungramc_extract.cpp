// The source text inside a compiled configuration file: L, A, A bytes of records, the marker,
// then L - A - 8 bytes of source, each combined with the compiler's scrambling byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "ovcfg_file.h"
#include "ungramc.h"

namespace {

// Closes a descriptor on every path.
struct fd_closer {
  void operator()(const int *fd) const { close(*fd); }
};
using fd_guard = std::unique_ptr<const int, fd_closer>;

bool read_full(int fd, void *buf, size_t n) {
  auto *p = static_cast<char *>(buf);
  while (n > 0) {
    const ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = EIO;  // a short file
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool write_full(int fd, const char *p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Copies n source bytes from in to out, unscrambled; 1, or -1 after a message.
int copy_source(const char *in, int in_fd, const char *out, int out_fd, int64_t n) {
  char buf[65536];
  while (n > 0) {
    const size_t k = n < static_cast<int64_t>(sizeof buf) ? static_cast<size_t>(n) : sizeof buf;
    if (!read_full(in_fd, buf, k)) {
      UNCFL_ERRNO("[UNCFL-00001] Read failed. file=%s %s", in, OVLOG_POS);
      return -1;
    }
    for (size_t i = 0; i < k; ++i) buf[i] = static_cast<char>(buf[i] ^ OV_CFG_SCRAMBLE);
    if (!write_full(out_fd, buf, k)) {
      UNCFL_ERRNO("[UNCFL-00004] Write failed. file=%s %s", out, OVLOG_POS);
      return -1;
    }
    n -= static_cast<int64_t>(k);
  }
  return 1;
}

}  // namespace

int ungramc_extract(const char *in, const char *out) {
  const int in_fd = open(in, O_RDONLY | O_CLOEXEC);
  if (in_fd < 0) {
    UNCFL_ERRNO("[UNCFL-00007] Cannot open file. file=%s ", in);
    return -1;
  }
  const fd_guard in_guard(&in_fd);
  int32_t head[2];
  if (!read_full(in_fd, head, sizeof head)) {
    UNCFL_ERRNO("[UNCFL-00001] Read failed. file=%s %s", in, OVLOG_POS);
    return -1;
  }
  const int64_t L = head[0], A = head[1];
  // L and A come from the file: a negative or oversized pair would make the copy length negative
  // or run past the file, so both are checked against the file's real size before any seek.
  struct stat st {};
  if (fstat(in_fd, &st) < 0 || A < 0 || L - A - 8 < 0 || 4 + L > st.st_size) {
    UNCFL_MSG("[UNCFL-00009] Not a complete compiled configuration file. file=%s L=%lld A=%lld size=%lld ", in,
              static_cast<long long>(L), static_cast<long long>(A), static_cast<long long>(st.st_size));
    return -1;
  }
  if (lseek(in_fd, static_cast<off_t>(8 + A), SEEK_SET) < 0) {
    UNCFL_ERRNO("[UNCFL-00002] Seek failed. file=%s %s", in, OVLOG_POS);
    return -1;
  }
  int32_t marker = 0;
  if (!read_full(in_fd, &marker, sizeof marker)) {
    UNCFL_ERRNO("[UNCFL-00001] Read failed. file=%s %s", in, OVLOG_POS);
    return -1;
  }
  if (marker != OV_CFG_FILE_MARKER) {
    UNCFL_MSG("[UNCFL-00003] Unexpected magic value in the file. read=0x%08x, expected=0x%08x ",
              static_cast<unsigned>(marker), static_cast<unsigned>(OV_CFG_FILE_MARKER));
    return -1;
  }

  const int out_fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out_fd < 0) {
    UNCFL_ERRNO("[UNCFL-00007] Cannot open file. file=%s ", out);
    return -1;
  }
  int rc = copy_source(in, in_fd, out, out_fd, L - A - 8);
  if (close(out_fd) < 0 && rc > 0) {
    UNCFL_ERRNO("[UNCFL-00004] Write failed. file=%s %s", out, OVLOG_POS);
    rc = -1;
  }
  if (rc < 0) unlink(out);
  return rc;
}
