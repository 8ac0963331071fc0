// The loop's descriptor sets and its wait. poll rather than a fixed select set, so descriptors of
// 1,024 and above (a busy process's pipes and passed client sockets) are watched like any other.
#include <poll.h>

#include <cerrno>
#include <vector>

#include "ovlog.h"
#include "ovproc.h"
#include "ovsrv.h"

srv_fdset allset, wnewset, wallset, rset, wset;
int maxfd = -1;
int64_t _timeout = 0;

void srv_fdset::set(int fd) {
  if (fd < 0) return;
  if ((size_t)fd >= bits_.size()) bits_.resize((size_t)fd + 64, 0);
  bits_[fd] = 1;
}

void srv_timeout_at_most(int64_t usec) {
  if (usec < 0) usec = 0;
  if (_timeout <= 0 || usec < _timeout) _timeout = usec > 0 ? usec : 1;
}

void srv_watch(int fd) {
  allset.set(fd);
  if (fd > maxfd) maxfd = fd;
}

void srv_unwatch(int fd) {
  allset.clr(fd);
  wnewset.clr(fd);
  wallset.clr(fd);
  rset.clr(fd);
  wset.clr(fd);
}

int srv_wait() {
  rset = allset;
  wallset = wnewset;
  wset = wnewset;
  wnewset.clear();
  std::vector<pollfd> pfd;
  for (int fd = 0; fd <= maxfd; ++fd) {
    short ev = 0;
    if (rset.isset(fd)) ev |= POLLIN;
    if (wset.isset(fd)) ev |= POLLOUT;
    if (ev != 0) pfd.push_back({fd, ev, 0});
  }
  int ms = -1;
  if (_timeout > 0) {
    // Round up: a retry due in 300 µs must not spin the loop with zero-length waits.
    ms = (int)((_timeout + 999) / 1000);
    _timeout = 0;
  }
  const int n = poll(pfd.data(), pfd.size(), ms);
  _current_time = time(nullptr);
  if (n < 0) return -1;
  rset.clear();
  wset.clear();
  bool invalid = false;
  for (const pollfd &p : pfd) {
    if (p.revents & POLLNVAL) invalid = true;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) rset.set(p.fd);
    if (p.revents & (POLLOUT | POLLERR | POLLHUP)) wset.set(p.fd);
  }
  if (invalid) {
    // A descriptor closed behind the loop's back: report it as a failed wait so the sets get
    // repaired, as a select would have done.
    errno = EBADF;
    return -1;
  }
  return n;
}

int _is_valid_select_param() {
  if (maxfd < 0) return -1;
  int counted = 0;
  for (int fd = 0; fd <= maxfd; ++fd) {
    if (!allset.isset(fd) && !wallset.isset(fd) && !rset.isset(fd) && !wset.isset(fd)) continue;
    ++counted;
    if (_ovvalid_fd(fd)) continue;
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00126] select parameter contains an invalid file descriptor. i=%d ",
                fd);
    bool owned = false;
    for (int i = 0; i < kivc_count; ++i)
      if (kivc_tab[i].fd == fd) {
        kivc_close(&kivc_tab[i]);
        owned = true;
      }
    if (!owned && srv_mox_tproc.fd == fd) {
      tproc_close(&srv_mox_tproc);
      owned = true;
    }
    if (!owned) srv_unwatch(fd);
  }
  return counted > 0 ? 0 : -1;
}
