// The manager channel of a script server: its one-record peer table, reader, writer, blocked
// writes and closing, and the control messages the manager sends (a handler started, log flush,
// DOWN) with the two orderly leaves and the UNREGISTER answers of the handlers.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "ovalog.h"
#include "ovconfig.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovsrv.h"
#include "ovstatus.h"

tproc_t srv_mox_tproc{-1, -1, 0, 0, nullptr, nullptr, {}, nullptr, 0, 0, 0, 0};
int spr_down_request_sw = 0;
void (*srv_stop_hook)() = nullptr;

header_t *srv_unregister_msg(int flags);

namespace {

// The channel's messages: the one being read, the one being written and those queued behind it.
// Released before every reset of the record, which would otherwise lose them; the number dropped
// from the queue.
int release_msgs(tproc_t *t) {
  const int dropped = dequeue_all_tproc_q(t);
  free_hp(t->rhp);
  free_hp(t->whp);
  t->rlength = 0;
  t->wlength = 0;
  return dropped;
}

void reset_tproc(tproc_t *t) {
  *t = tproc_t{};
  t->fd = -1;
  t->type = -1;
}

// Sends UNREGISTER to the manager in blocking mode and reads its answer; then the normal end and
// exit 0. A closed manager channel still ends the process with 0.
void leave(int flags) {
  // A restart ends the program's work here; a graceful stop did so when it began.
  if ((flags & 2) && srv_stop_hook != nullptr) srv_stop_hook();
  tproc_t *t = &srv_mox_tproc;
  if (t->fd >= 0) {
    const int fl = fcntl(t->fd, F_GETFL);
    if (fl >= 0) fcntl(t->fd, F_SETFL, fl & ~O_NONBLOCK);
    if (_ovsend_procmsg_nodata(t->fd, UNREGISTER, 0, 0, flags) > 0) {
      // The answer is only waited for; what it says changes nothing.
      const ov_owned<header_t> answer(_ovread_procmsg_sync_timeout(t->fd, 5));
    }
  }
  _htsvr_normal_end();
  srv_exit_fn(0);
}

}  // namespace

// --- Channel ---

int tproc_close(tproc_t *t) {
  if (t->fd < 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[COM-00114] Trying to close tproc, but its connection is already closed. fd=%d, tproci=%d ", t->fd, 0);
    release_msgs(t);
    reset_tproc(t);
    return -1;
  }
  const int dropped = release_msgs(t);
  if (dropped > 0)
    ovlog(_orvane_my_logger, OVLOG_DEBUG,
          "[COM-00132] Queued messages are dropped while closing tproc connection. count=%d ovsrv_mox:%d", dropped,
          __LINE__);
  srv_unwatch(t->fd);
  close(t->fd);
  reset_tproc(t);
  _mox_fd = -1;
  return 1;
}

int request_from_tproc(int) {
  tproc_t *t = &srv_mox_tproc;
  const int r = read_tprocmsg_async(t);
  if (r == 1) return 1;
  if (r < 0 || r == 0) {
    // The close releases the partial message.
    if (r < 0) ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00005] Error while reading from tproc. Closing tproc. ");
    tproc_close(t);
    return r;
  }
  const ov_owned<header_t> hp(t->rhp);
  t->rhp = nullptr;
  t->rlength = 0;
  srv_mox_message(hp.get());
  return 1;
}

int srv_reply_to_tproc(int) {
  tproc_t *t = &srv_mox_tproc;
  while (t->whp != nullptr) {
    if (t->fd < 0) {
      free_hp(t->whp);
      return -1;
    }
    const int r = write_to_tproc_async(t);
    if (r == 1) {
      wnewset.set(t->fd);
      return 1;
    }
    // Written or failed, the message leaves the channel.
    const ov_owned<header_t> done(t->whp);
    t->whp = nullptr;
    t->wlength = 0;
    if (r < 0) {
      tproc_close(t);
      ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00007] Error while writing to tproc. Closing tproc. ");
      return -1;
    }
    t->trycount = 0;
    t->whp = t->q.count > 0 ? dequeue_tproc_q(t) : nullptr;
  }
  return 1;
}

int not_tproc_ready(int, int count) {
  tproc_t *t = &srv_mox_tproc;
  if (t->fd < 0) {
    ovlog(_orvane_my_logger, OVLOG_FATAL,
          "[CRAVEL-00013] tproc has closed before the message is written. Drop message. ");
    free_hp(t->whp);
    return -1;
  }
  if (count && ++t->trycount > SRV_BLOCKED_WRITE_LIMIT) {
    ovlog(_orvane_my_logger, OVLOG_FATAL,
          "[CRAVEL-00014] Too many blocked writes to tproc. Close the connection and drop the pending data. tproc name=%s ",
          _ovtproc_name[TPROC_MOX]);
    t->trycount = 0;
    tproc_close(t);
    return -1;
  }
  wnewset.set(t->fd);
  return 1;
}

// --- Control messages ---

int srv_mox_message(header_t *hp) {
  switch (hp->msgtype) {
    case KIV_REGISTER_NOTIFY: return kiv_register_notify(hp);
    case LOGSYNC: return logsync_request_msg(hp);
    case DOWN: return spr_down_request(hp);
    default:
      ovlog(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00006] Unexpected message from tproc. msgtype=%d ", hp->msgtype);
      return 1;
  }
}

int kiv_register_notify(header_t *hp) {
  const int kivno = hp->svci.cd;
  if (kivno < 0 || kivno >= srv_conf.kiv) return -1;
  for (int c = 0; c < srv_conf.svrcpc; ++c)
    if (_kiv_connect_nb(kivno, c) < 0) return -1;
  return 1;
}

int logsync_request_msg(header_t *) {
  // The script servers add no access-log records of their own; whatever a buffer holds is
  // delivered all the same.
  const int logs = _shmc.sysinfo != nullptr ? _shmc.sysinfo->log_count : 0;
  for (int i = 0; i < logs; ++i) _send_htlog_msg(i);  // skips empty and absent buffers
  return 1;
}

int spr_down_request(header_t *) {
  if (srv_stop_hook != nullptr) srv_stop_hook();
  logsync_request_msg(nullptr);
  spr_down_request_sw = 1;
  int asked = 0;
  for (int i = 0; i < kivc_count; ++i) {
    srv_kivc_t *c = &kivc_tab[i];
    if (c->fd < 0) continue;
    // A request still running here is answered first: the handler's answer to UNREGISTER closes
    // the connection, so an UNREGISTER queued now would cut the reply that follows it.
    if (c->orig_client_request != nullptr) {
      c->status = OVST_UNREGISTERED;
      c->unregister_after_reply = 1;
      ++asked;
      continue;
    }
    header_t *hp = srv_unregister_msg(0);
    if (hp == nullptr) break;
    c->status = OVST_UNREGISTERED;
    ++asked;
    ready_for_send_to_kiv(c, hp);
  }
  if (asked > 0) return 1;
  leave(0);
  return 0;
}

void srv_unregister_if_deferred(srv_kivc_t *c) {
  if (!c->unregister_after_reply || c->fd < 0) return;
  c->unregister_after_reply = 0;
  header_t *hp = srv_unregister_msg(0);
  if (hp != nullptr) {
    ready_for_send_to_kiv(c, hp);
    return;
  }
  // Without the message the connection can only be given up; the leave goes on without it.
  kivc_close(c);
  srv_leave_if_done(0);
}

int _spr_reboot_request(srv_kivc_t *, int) {
  logsync_request_msg(nullptr);
  int counted = 0;
  for (int i = 0; i < kivc_count; ++i) {
    srv_kivc_t *c = &kivc_tab[i];
    if (c->fd < 0) continue;
    if (c->status == OVST_UNREGISTERED) {
      ++counted;
    } else if (c->status == OVST_READY || c->status == OVST_REGISTERED) {
      header_t *hp = srv_unregister_msg(2);
      if (hp == nullptr) break;
      c->status = OVST_UNREGISTERED;
      ++counted;
      ready_for_send_to_kiv(c, hp);
    } else {
      // Still connecting: nothing was registered there to take back.
      c->status = OVST_UNREGISTERED;
      kivc_close(c);
    }
  }
  if (counted > 0) return 1;
  leave(2);
  return 0;
}

int unreg_reply_msg(srv_kivc_t *c, header_t *hp) {
  const ov_owned<header_t> reply(hp);
  const int flags = hp->svci.flags;
  if (c->rhp == hp) c->rhp = nullptr;  // the connection's close below must not free it too
  if (c->status != OVST_UNREGISTERED)
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00135] UNREGISTER's reply status is not UNREGISTERED. kivci=%d, flag=0x%x, status=%d ",
          (int)(c - kivc_tab), flags, c->status);
  kivc_close(c);
  if (!spr_down_request_sw && !(flags & 2)) return 1;
  return srv_leave_if_done(flags);
}

int srv_leave_if_done(int flags) {
  for (int i = 0; i < kivc_count; ++i)
    if (kivc_tab[i].fd >= 0) return 1;
  leave(flags);
  return 0;
}
