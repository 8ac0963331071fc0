// The manager call of the commands that act (3, 6, 7, 8): one header-only request on the
// attachment's manager connection, then the wait for its answer. The connection is the host's:
// a program's own attachment, or an application server's registration.
#include <pthread.h>
#include <signal.h>

#include "korad_int.h"
#include "ovipc.h"
#include "ovmem.h"
#include "ovmsg.h"

int korad_fail(int e) {
  *_ovget_tperrno_addr() = e;
  return -1;
}

namespace {

// A manager that went away must fail the call with an error number, not end the host program
// with SIGPIPE: the signal is held for this thread while sending, and one it raised is taken.
int send_without_sigpipe(int msgtype, int data1, int data2) {
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const int r = _ovsend_procmsg_nodata(_mox_fd, msgtype, data1, data2, 0);
  if (r < 0 && !was_pending) {
    const timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return r;
}

}  // namespace

header_t *korad_call_mox(int msgtype, int data1, int data2) {
  if (korad_channel_enter() < 0) {
    korad_fail(KORAD_ESYSTEM);
    return nullptr;
  }
  header_t *answer = nullptr;
  if (send_without_sigpipe(msgtype, data1, data2) < 0) {
    korad_fail(KORAD_ESYSTEM);
  } else {
    for (;;) {
      header_t *hp = _ovread_procmsg_sync(_mox_fd);
      if (hp == nullptr) {
        korad_fail(KORAD_ESYSTEM);
        break;
      }
      if (hp->msgtype == ovmsg_reply_ok(msgtype)) {
        answer = hp;
        break;
      }
      if (hp->msgtype == ovmsg_reply_err(msgtype)) {
        OVMEM_FREE(hp);
        korad_fail(KORAD_EREFUSED);
        break;
      }
      _orvane_save_mox_req(hp);
    }
  }
  korad_channel_leave();
  return answer;
}
