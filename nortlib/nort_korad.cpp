// The administration API inside an application server. The server is attached by its own
// registration (korad_init and korad_done do nothing), and the commands that act run on its
// manager connection, which the loop otherwise reads and writes without blocking: a call takes
// the connection over on a message boundary and hands back what arrived for the loop.
#include <fcntl.h>

#include <deque>

#include "korad_int.h"
#include "nort.h"
#include "ovmem.h"
#include "ovsrv.h"

// The registration attached the segments; korad itself refuses calls before they are mapped.
int orvane_boot = 1;

namespace {

// Manager messages that came while a call waited for its answer, for the loop's handler.
std::deque<header_t *> held;
int loop_flags = -1;

// Finishes a message the loop has begun to read, so the call starts on a message boundary.
int finish_partial_read(tproc_t *t) {
  while (t->rhp != nullptr && t->rlength > 0) {
    const int r = read_tprocmsg_async(t);
    if (r <= 0) {
      // The loop finds the connection's end itself; the piece read so far is of no use.
      OVMEM_FREE(t->rhp);
      t->rhp = nullptr;
      t->rlength = 0;
      return -1;
    }
    if (r == 1) continue;
    held.push_back(t->rhp);
    t->rhp = nullptr;
    t->rlength = 0;
  }
  return 1;
}

}  // namespace

int korad_channel_enter() {
  tproc_t *t = &srv_mox_tproc;
  if (t->fd < 0) return -1;
  loop_flags = fcntl(t->fd, F_GETFL);
  if (loop_flags >= 0) fcntl(t->fd, F_SETFL, loop_flags & ~O_NONBLOCK);
  // Reports the loop has queued or half written go out first, so the request is never written
  // into the middle of another message.
  if (srv_mox_flush(t) < 0 || finish_partial_read(t) < 0) {
    korad_channel_leave();
    return -1;
  }
  return 1;
}

void korad_channel_leave() {
  if (srv_mox_tproc.fd >= 0 && loop_flags >= 0) fcntl(srv_mox_tproc.fd, F_SETFL, loop_flags);
  loop_flags = -1;
  // Outside a service the loop's handler takes them now; during one, once the request is done.
  if (nort_rq.c == nullptr) nort_korad_release();
}

extern "C" int _orvane_save_mox_req(header_t *hp) {
  if (hp != nullptr) held.push_back(hp);
  return 0;
}

void nort_korad_release() {
  while (!held.empty()) {
    header_t *hp = held.front();
    held.pop_front();
    srv_mox_message(hp);
    OVMEM_FREE(hp);
  }
}
