// The source of a reply body that is a range of a file (kiv_core_body.h).
#include "kiv_core_body.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstring>

namespace {

// The copy of mapped bytes under way on this thread, where a fault returns to; null outside one.
thread_local sigjmp_buf *volatile copy_return = nullptr;
void (*bus_fallback)(int) = nullptr;

// SA_NODEFER leaves SIGBUS open after the jump out of the handler, so that the next cut file is
// caught too; the jump restores no signal mask, which would cost a system call for every copy.
void on_bus(int sig, siginfo_t *, void *) {
  if (sigjmp_buf *back = copy_return) siglongjmp(*back, 1);
  if (bus_fallback != nullptr) bus_fallback(sig);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Buffers one read fills at most; a write of more pieces is read in turns.
constexpr int kReadPieces = 64;

// Fills the n buffers of iov (changed as they fill) from fd at off: the bytes read, fewer at the
// file's end, or -1 with errno when nothing was read.
ssize_t fill(int fd, int64_t off, iovec *iov, int n) {
  ssize_t done = 0;
  for (int at = 0; at < n;) {
    if (iov[at].iov_len == 0) {
      ++at;
      continue;
    }
    const ssize_t r = preadv(fd, iov + at, n - at, static_cast<off_t>(off + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return done > 0 ? done : -1;
    if (r == 0) break;
    done += r;
    for (auto got = static_cast<size_t>(r); got > 0;) {
      const size_t take = std::min(got, iov[at].iov_len);
      iov[at].iov_base = static_cast<char *>(iov[at].iov_base) + take;
      iov[at].iov_len -= take;
      got -= take;
      if (iov[at].iov_len == 0) ++at;
    }
  }
  return done;
}

}  // namespace

const char *kiv_body_mapped(const kiv_body &b, int64_t want, size_t *len) {
  *len = 0;
  if (b.map == nullptr) return nullptr;
  const int64_t n = std::min({want, b.left, b.end - b.off});
  if (n <= 0) return nullptr;
  *len = static_cast<size_t>(n);
  return b.map + b.off;
}

ssize_t kiv_body_read(const kiv_body &b, int64_t skip, const iovec *iov, int n) {
  ssize_t done = 0;
  for (int at = 0; at < n;) {
    iovec part[kReadPieces];
    const int k = std::min(n - at, kReadPieces);
    size_t want = 0;
    for (int i = 0; i < k; ++i) {
      part[i] = iov[at + i];
      want += part[i].iov_len;
    }
    const ssize_t r = fill(b.fd, b.off + skip + done, part, k);
    if (r < 0) return done > 0 ? done : -1;
    done += r;
    if (static_cast<size_t>(r) < want) break;
    at += k;
  }
  return done;
}

bool kiv_body_see_end(kiv_body &b) {
  struct stat st{};
  if (fstat(b.fd, &st) != 0) return false;
  if (st.st_size < b.end) b.end = st.st_size;
  return true;
}

bool kiv_body_in_place(const kiv_body &b, const kiv_body_piece *pieces, int n, iovec *iov) {
  int64_t body = 0;
  for (int i = 0; i < n; ++i)
    if (pieces[i].mem == nullptr) body += static_cast<int64_t>(pieces[i].len);
  size_t mapped = 0;
  const char *from = body > 0 ? kiv_body_mapped(b, body, &mapped) : nullptr;
  if (static_cast<int64_t>(mapped) < body) return false;
  for (int i = 0; i < n; ++i) {
    const kiv_body_piece &p = pieces[i];
    if (p.mem != nullptr) {
      iov[i] = iovec{const_cast<unsigned char *>(p.mem), p.len};
      continue;
    }
    iov[i] = iovec{const_cast<char *>(from), p.len};
    from += p.len;
  }
  return true;
}

ssize_t kiv_body_rest(const kiv_body &b, const kiv_body_piece *pieces, int n, size_t taken, unsigned char *out) {
  unsigned char *w = out;
  // The body's bytes the write took, and the room its untaken ones are read into.
  int64_t body_taken = 0;
  iovec reads[kReadPieces];
  int nreads = 0;
  size_t want = 0;
  auto read_listed = [&]() {
    if (nreads == 0) return true;
    const ssize_t r = kiv_body_read(b, body_taken, reads, nreads);
    if (r < 0 || static_cast<size_t>(r) < want) {
      if (r >= 0) errno = 0;
      return false;
    }
    body_taken += static_cast<int64_t>(want);
    nreads = 0;
    want = 0;
    return true;
  };
  for (int i = 0; i < n; ++i) {
    const kiv_body_piece &p = pieces[i];
    const size_t from = std::min(taken, p.len);
    taken -= from;
    if (p.mem == nullptr && nreads == 0) body_taken += static_cast<int64_t>(from);
    if (from == p.len) continue;
    const size_t rest = p.len - from;
    if (p.mem != nullptr) {
      std::memcpy(w, p.mem + from, rest);
    } else {
      if (nreads == kReadPieces && !read_listed()) return -1;
      reads[nreads++] = iovec{w, rest};
      want += rest;
    }
    w += rest;
  }
  if (!read_listed()) return -1;
  return w - out;
}

bool kiv_body_copy_mapped(unsigned char *to, const iovec *iov, int n) {
  sigjmp_buf back;
  if (sigsetjmp(back, 0) != 0) {
    copy_return = nullptr;
    return false;
  }
  copy_return = &back;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  for (int i = 0; i < n; ++i) {
    std::memcpy(to, iov[i].iov_base, iov[i].iov_len);
    to += iov[i].iov_len;
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  copy_return = nullptr;
  return true;
}

bool kiv_body_guard_install(void (*fallback)(int)) {
  bus_fallback = fallback;
  struct sigaction sa {};
  sa.sa_sigaction = on_bus;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  return sigaction(SIGBUS, &sa, nullptr) == 0;
}
