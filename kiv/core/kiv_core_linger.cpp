// Closing a connection whose request body was refused before it was read: a plain close would
// leave the client's bytes unread, the kernel would answer them with a reset, and a client
// still sending its body could lose the error reply sent just before. The handler's side is
// shut down instead, and whatever the client still sends is read and dropped until it closes
// or a few seconds pass.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/queue.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "kiv_core_loop.h"
#include "kiv_core_conn.h"
#include "ovmem.h"
#include "ovown.h"

namespace {

constexpr int kLingerSeconds = 5;

struct lingering_t {
  ovev *ev;
  ovev_timeout *to;
  int fd;
  TAILQ_ENTRY(lingering_t) link;
};

// Every connection still lingering; the process may end before they do.
TAILQ_HEAD(lingering_list_head, lingering_t) lingering = TAILQ_HEAD_INITIALIZER(lingering);

void linger_end(lingering_t *l) {
  ovev_free(l->ev, OVEV_FREE_FD_CLOSED);  // the close takes it out of epoll
  ovev_timeout_free(l->to);
  close(l->fd);
  TAILQ_REMOVE(&lingering, l, link);
  OVMEM_FREE(l);
}

void linger_read_cb(ovev *, void *arg) {
  auto *l = static_cast<lingering_t *>(arg);
  static char sink[16384];  // the loop's thread only; the bytes are never looked at
  for (int i = 0; i < 8; i++) {
    const ssize_t n = read(l->fd, sink, sizeof sink);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    linger_end(l);  // the client closed, or the connection is gone
    return;
  }
}

void linger_timeout_cb(ovev_timeout *, void *arg) { linger_end(static_cast<lingering_t *>(arg)); }

}  // namespace

void kiv_close_lingering(int fd) {
  if (fd < 0) return;
  // The client record's event was freed on the understanding that the close would take the
  // descriptor out of epoll; it stays open, so it leaves epoll here and comes back as our own.
  epoll_event none{};
  if (epoll_fd >= 0) epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, &none);
  ov_owned<lingering_t> l =
      ov_own(static_cast<lingering_t *>(OVMEM_ALLOC(sizeof(lingering_t), "lingering close", OVMEM_INIT)));
  ovev *ev = l != nullptr ? ovev_alloc(fd) : nullptr;
  ovev_timeout *to = ev != nullptr ? ovev_timeout_alloc() : nullptr;
  if (to == nullptr || shutdown(fd, SHUT_WR) < 0) {
    if (to != nullptr) ovev_timeout_free(to);
    if (ev != nullptr) ovev_free(ev, OVEV_FREE_FD_CLOSED);
    close(fd);
    return;
  }
  const int fl = fcntl(fd, F_GETFL);
  if (fl >= 0 && (fl & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  l->ev = ev;
  l->to = to;
  l->fd = fd;
  // The list holds it from here; linger_end frees it.
  lingering_t *kept = l.release();
  TAILQ_INSERT_TAIL(&lingering, kept, link);
  ovev_set_read(ev, linger_read_cb, kept);
  ovev_schedule_timeout(to, linger_timeout_cb, kept, kLingerSeconds);
}
