// fenrod's TCP peers: slots, reading messages without holding the loop, giving back slots of
// peers that never log in, and slowing down an address that keeps failing its logins. The loop is
// single-threaded, so a peer that sends half a message or never logs in must cost it nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ovipc.h"
#include "ovmem.h"
#include "rac.h"

namespace {

// One address that failed logins lately.
struct login_source {
  bool used = false;
  unsigned char addr[16] = {};  // IPv4 as its mapped IPv6 form
  int failures = 0;
  int64_t last = 0;             // millisecond of the last failure
  int64_t until = 0;            // no login is checked before this millisecond
};
login_source sources[RAC_LOGIN_SOURCES];

// Failures older than this (milliseconds) are forgotten.
constexpr int64_t LOGIN_MEMORY = 600 * 1000;

bool peer_address(int fd, unsigned char out[16], char *text, size_t text_len) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return false;
  if (ss.ss_family == AF_INET) {
    const auto *s4 = reinterpret_cast<const sockaddr_in *>(&ss);
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &s4->sin_addr, 4);
    if (text != nullptr) inet_ntop(AF_INET, &s4->sin_addr, text, (socklen_t)text_len);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto *s6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
    std::memcpy(out, &s6->sin6_addr, 16);
    if (text != nullptr) inet_ntop(AF_INET6, &s6->sin6_addr, text, (socklen_t)text_len);
    return true;
  }
  return false;
}

login_source *find_source(const unsigned char addr[16], int64_t now, bool make) {
  login_source *oldest = nullptr;
  for (login_source &s : sources) {
    if (s.used && now - s.last > LOGIN_MEMORY) s = login_source{};
    if (s.used && std::memcmp(s.addr, addr, 16) == 0) return &s;
    if (oldest == nullptr || !s.used || (oldest->used && s.last < oldest->last)) oldest = &s;
  }
  if (!make) return nullptr;
  *oldest = login_source{};
  oldest->used = true;
  std::memcpy(oldest->addr, addr, 16);
  return oldest;
}

}  // namespace

int64_t rac_now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool rac_peer_authenticated(const rnode_t &p) { return rac.anonymous || p.trusted || p.web_manager || p.web_admin; }

int rac_peer_open(int fd, bool trusted, int64_t now_ms) {
  int slot = -1;
  for (int i = 0; i < RAC_MAX_PEERS && slot < 0; ++i)
    if (rac.peers[i].fd < 0) slot = i;
  if (slot < 0) {
    // Full: the peer waiting longest for its login makes room; one logged in never does.
    for (int i = 0; i < RAC_MAX_PEERS; ++i) {
      const rnode_t &p = rac.peers[i];
      if (!rac_peer_authenticated(p) && (slot < 0 || p.since < rac.peers[slot].since)) slot = i;
    }
    if (slot < 0) return -1;
    RAC_MSG("[RAC-00052] Closed a peer that has not logged in to make room for a new one. peer=%d ", slot);
    rnode_close(slot);
  }
  rnode_t &p = rac.peers[slot];
  p = rnode_t{};
  p.fd = fd;
  p.status = RNODE_READY;
  p.trusted = trusted;
  p.since = now_ms;
  rac_watch(fd);
  return slot;
}

int rac_peer_read(int peer, header_t **out) {
  rnode_t &p = rac.peers[peer];
  *out = nullptr;
  header_t h;
  // The header first, then (once its length has been checked) the body: at most two reads, and
  // none that waits.
  for (;;) {
    size_t want = OVMSG_HDR_SIZE;
    if (p.in.size() >= (size_t)OVMSG_HDR_SIZE) {
      std::memcpy(&h, p.in.data(), sizeof h);
      _ovntoh_header(&h, &h);
      want += (size_t)h.svci.len;
      if (p.in.size() == want) break;
    }
    char buf[16384];
    const ssize_t n = recv(p.fd, buf, std::min(want - p.in.size(), sizeof buf), MSG_DONTWAIT);
    if (n == 0) return -1;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    if (p.in.empty()) p.msg_since = rac_now_ms();
    p.in.append(buf, (size_t)n);
    if (p.in.size() < want) return 0;
    if (want == (size_t)OVMSG_HDR_SIZE) {
      // The header is whole: its length is checked before any of the body is taken.
      std::memcpy(&h, p.in.data(), sizeof h);
      _ovntoh_header(&h, &h);
      const int max = rac_peer_authenticated(p) ? OVPROCMSG_MAX_BODY : RAC_LOGIN_BODY_MAX;
      if (h.magic != OV_MAGIC || h.svci.len < 0 || h.svci.len > max) {
        RAC_MSG("[RAC-00050] Refused a message from a peer. peer=%d, magic=%d, length=%d, limit=%d ", peer, h.magic,
                h.svci.len, max);
        return -1;
      }
    }
  }
  const int len = h.svci.len;
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC((size_t)OVMSG_HDR_SIZE + (size_t)len + 1, "nmsg", OVMEM_HEADER));
  if (hp == nullptr) {
    RAC_MSG("[RAC-00002] Failed to allocate a buffer (malloc). size=%d ", OVMSG_HDR_SIZE + len + 1);
    return -1;
  }
  std::memcpy(hp, &h, sizeof h);
  char *b = reinterpret_cast<char *>(hp + 1);
  std::memcpy(b, p.in.data() + OVMSG_HDR_SIZE, (size_t)len);
  b[len] = '\0';
  p.in.clear();
  p.in.shrink_to_fit();
  *out = hp;
  return 1;
}

void rac_peer_sweep(int64_t now_ms) {
  for (int i = 0; i < RAC_MAX_PEERS; ++i) {
    const rnode_t &p = rac.peers[i];
    if (p.fd < 0) continue;
    if (!rac_peer_authenticated(p) && now_ms - p.since >= RAC_LOGIN_GRACE * 1000) {
      RAC_MSG("[RAC-00053] Closed a peer that did not log in within %d seconds. peer=%d ", RAC_LOGIN_GRACE, i);
      rnode_close(i);
    } else if (!p.in.empty() && now_ms - p.msg_since >= rac.wait_seconds * 1000LL) {
      RAC_MSG("[RAC-00054] Closed a peer whose message stayed incomplete for %d seconds. peer=%d, have=%d ",
              rac.wait_seconds, i, (int)p.in.size());
      rnode_close(i);
    }
  }
}

int64_t rac_login_wait(int fd, int64_t now_ms) {
  unsigned char addr[16];
  if (!peer_address(fd, addr, nullptr, 0)) return 0;
  login_source *s = find_source(addr, now_ms, false);
  // The wait was logged when it began; a flood of refused tries adds no line each.
  return s == nullptr || s->until <= now_ms ? 0 : s->until - now_ms;
}

int rac_login_result(int fd, bool ok, int64_t now_ms) {
  unsigned char addr[16];
  char text[INET6_ADDRSTRLEN] = "-";
  if (!peer_address(fd, addr, text, sizeof text)) return 0;
  if (ok) {
    if (login_source *s = find_source(addr, now_ms, false)) *s = login_source{};
    return 0;
  }
  login_source *s = find_source(addr, now_ms, true);
  s->failures++;
  s->last = now_ms;
  if (s->failures <= RAC_LOGIN_FREE_TRIES) return 0;
  const int shift = std::min(s->failures - RAC_LOGIN_FREE_TRIES - 1, 6);
  const int wait = std::min(1 << shift, RAC_LOGIN_MAX_WAIT);
  s->until = now_ms + wait * 1000LL;
  RAC_MSG("[RAC-00051] Repeated failed logins. Logins from %s are refused unchecked for %d seconds. failures=%d ", text,
          wait, s->failures);
  return wait;
}

void rac_login_reset() {
  for (login_source &s : sources) s = login_source{};
}
