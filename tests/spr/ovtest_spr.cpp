/*
 * Builds native messages and carries them over a Unix stream socket for tests that play a server
 * process. The registration builders start from the plain header and overwrite the fields that
 * differ. A send joins header and body and loops until all bytes are out; a receive takes a
 * fixed-size header and then as many body bytes as it names. The stream has no other framing, so
 * each header read must be followed by its body read before the next message. Waits are bounded by
 * a steady-clock deadline, which changes of the system time do not move.
 */
#include "ovtest_spr.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace ovtest {

// Clears the whole struct first, so fields a caller does not set go out as zero. The length is
// stored in both asize and svci.len, and a caller that changes one later must keep the other in
// step.
header_t spr_header(int msgtype, int rcode, int len) {
  header_t h;
  memset(&h, 0, sizeof h);
  h.magic = OV_MAGIC;
  h.type = TPROC_SVR;
  h.msgtype = msgtype;
  h.rcode = rcode;
  h.asize = len;
  h.svci.len = len;
  return h;
}

header_t spr_register(int svri, int slot, int pid, int flags, int type) {
  header_t h = spr_header(REGISTER, svri, 0);
  h.type = type;
  h.svci.cd = slot;
  h.etc = pid;
  h.svci.flags = flags;
  return h;
}

// The connection number travels in svci.flags, so unlike spr_register there is no room for flags.
header_t spr_register_cpc(int svri, int base, int c, int pid) {
  header_t h = spr_header(REGISTER_CPC, svri, 0);
  h.svci.cd = base;
  h.etc = pid;
  h.svci.flags = c;
  return h;
}

SprLink::~SprLink() {
  if (fd >= 0) close(fd);
}

// On failure fd may stay open; the destructor closes it.
bool SprLink::connect_to(const char *path) {
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  strncpy(sa.sun_path, path, sizeof sa.sun_path - 1);
  return connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
}

bool SprLink::send_raw(const std::string &bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed link into a false return instead of a SIGPIPE that
    // would end the test program.
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// The body is not compared with h.svci.len, so a test can send a message whose length field
// disagrees with its bytes.
bool SprLink::send(const header_t &h, const std::string &body) {
  std::string bytes(reinterpret_cast<const char *>(&h), sizeof h);
  return send_raw(bytes + body);
}

namespace {
// Reads exactly n bytes before the deadline. 1, 0 closed, -1 timeout or error.
int read_exact(int fd, char *p, size_t n, std::chrono::steady_clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd pf{fd, POLLIN, 0};
    // A poll that times out or is interrupted goes back to the top, where the deadline alone
    // decides whether to give up.
    if (poll(&pf, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t r = read(fd, p + got, n - got);
    if (r == 0) return 0;
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // A reset counts as closed, like an orderly end.
      return errno == ECONNRESET ? 0 : -1;
    }
    got += static_cast<size_t>(r);
  }
  return 1;
}
}  // namespace

int SprLink::recv_header(header_t *h, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const int r = read_exact(fd, reinterpret_cast<char *>(h), sizeof *h, deadline);
  if (r != 1) return r;
  // Accepts lengths from 0 to 64 MiB (67,108,864). On a refusal the header has already been
  // consumed.
  return h->svci.len < 0 || h->svci.len > (64 << 20) ? -1 : 1;
}

int SprLink::recv_body(const header_t &h, std::string *body, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Relies on the range check in recv_header: a negative length would turn into a huge size here.
  std::string b(static_cast<size_t>(h.svci.len), '\0');
  if (!b.empty())
    if (const int r = read_exact(fd, b.data(), b.size(), deadline); r != 1) return r;
  if (body != nullptr) *body = std::move(b);
  return 1;
}

int SprLink::recv(header_t *h, std::string *body, int timeout_ms) {
  const int r = recv_header(h, timeout_ms);
  // Each half gets the full timeout, so a call with 5000 can take up to about 10 seconds.
  return r != 1 ? r : recv_body(*h, body, timeout_ms);
}

bool SprLink::closed_within(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t r = read(fd, buf, sizeof buf);
    if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
  }
}

}  // namespace ovtest
