// Peer links: slot 0 the manager, slot 1 the listener, slot 2 + i handler i. Framed non-blocking
// reads and writes, the dispatch of what arrives, and the links to the listener and the other
// handlers.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/kiv_core_access.h"
#include "kiv.h"
#include "kiv_core_cmd.h"
#include "kiv_core_hooks.h"
#include "kiv_core_listen.h"
#include "ovconfig.h"
#include "ovalog.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovproc.h"

namespace {

// Descriptors taken from the listener in one read event.
constexpr int RECV_FDS_PER_EVENT = 100;
// Failed listener connects in a row before the quick retries stop.
constexpr int PYL_QUICK_TRIES = 20;
// After the quick retries, or a connect that stalls, the listener is tried at this pace so that
// a handler never stays without clients while the listener answers.
constexpr int PYL_SLOW_RETRY_SECONDS = 10;
// A handler that accepts the connection but never answers must not hold up start-up for good.
constexpr int KIV_REGISTER_REPLY_TIMEOUT = 10;

ovev_timeout *pyl_timer = nullptr;
bool pyl_slow = false;  // past the quick retries

void *slot_arg(int i) { return reinterpret_cast<void *>(static_cast<intptr_t>(i)); }
int slot_of(void *arg) { return static_cast<int>(reinterpret_cast<intptr_t>(arg)); }
ovev *ev_of(const tproc_t *t) { return static_cast<ovev *>(t->ev); }

void path_of(char *out, size_t room, const char *name) { snprintf(out, room, "%s%s", node()->pathdir, name); }

void arm_pyl_timer(int seconds);

void pyl_connect_timeout_cb(ovev_timeout *, void *) {
  tproc_t *t = &tproc[TPROC_SLOT_PYL];
  if (t->fd < 0) {
    _pyl_connect_nb();
    return;
  }
  if (t->status == ST_TRYING_TO_CONNECT) {
    // The connect did not complete within a wheel second: give it up and try again later.
    tproc_close(TPROC_SLOT_PYL);
    arm_pyl_timer(PYL_SLOW_RETRY_SECONDS);
  }
}

void arm_pyl_timer(int seconds) {
  if (pyl_timer == nullptr) pyl_timer = ovev_timeout_alloc();
  if (pyl_timer != nullptr) ovev_schedule_timeout(pyl_timer, pyl_connect_timeout_cb, nullptr, seconds);
}

void cancel_pyl_timer() {
  if (pyl_timer != nullptr) ovev_cancel_timeout(pyl_timer);
}

int send_register_to_pyl(tproc_t *t) {
  return send_to_tproc_nodata(t, REGISTER, _mypid, my_kivi, 0);
}

void pyl_connect_cb(ovev *ev, void *) {
  tproc_t *t = &tproc[TPROC_SLOT_PYL];
  cancel_pyl_timer();
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(t->fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) {
    if (err != 0) errno = err;
    tproc_close(TPROC_SLOT_PYL);
    ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00075] Connection attempt to PYL failed. ");
    arm_pyl_timer(1);
    return;
  }
  ovev_clear_write(ev);
  ovev_set_read(ev, tproc_read_event_cb, slot_arg(TPROC_SLOT_PYL));
  if (send_register_to_pyl(t) < 0) {
    tproc_close(TPROC_SLOT_PYL);
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00076] Failed to send REGISTER to PYL. ");
    return;
  }
  if (t->fd >= 0) t->status = ST_REGISTERED;
  pyl_slow = false;
}

// Seconds the listener link is left unread after a descriptor could not be taken for want of
// room: the descriptors wait in the socket (and the listener's choice turns to the other
// handlers) instead of being destroyed one per event while the process is at its limit.
constexpr int RECV_FD_PAUSE_SECONDS = 1;
ovev_timeout *recv_pause_timer = nullptr;
kiv_log_limit recv_full_log{60, 0, 0};

void resume_receipt(ovev_timeout *, void *) {
  tproc_t *t = &tproc[TPROC_SLOT_PYL];
  if (t->type == TPROC_PYL && t->status == ST_READY && t->ev != nullptr)
    ovev_set_read(ev_of(t), tproc_read_event_cb, slot_arg(TPROC_SLOT_PYL));
}

void pause_receipt(tproc_t *t) {
  if (recv_full_log.count()) {
    ovlog_errno(OVLOGGER_KIV, OVLOG_WARN,
                "[KIV-00027] Unexpected error while receiving new connection from PYL. error=%d ", -4);
    recv_full_log.logged();
  }
  if (recv_pause_timer == nullptr) recv_pause_timer = ovev_timeout_alloc();
  if (recv_pause_timer == nullptr) return;  // without a timer the link stays read: no worse than before
  ovev_clear_read(ev_of(t));
  ovev_schedule_timeout(recv_pause_timer, resume_receipt, nullptr, RECV_FD_PAUSE_SECONDS);
}

// Kinds whose points are the node's, the virtual hosts' and the ADMIN addresses, the lists the
// local address is looked up in; the listener's other points (TCP gateway) have lists of their
// own.
bool client_of_listener_point(int msgtype) {
  switch (msgtype) {
    case CLIENT_HTTP: case CLIENT_HTTPS: case CLIENT_HTTPS_SNI: case CLIENT_ADMIN: case CLIENT_ADMIN_TLS:
      return true;
    default: return false;
  }
}

// A client connection the listener passed: a client slot, then its start. false ends the pass.
bool take_client(int fd, int msgtype, int port) {
  ov_sockaddr_t local;
  const kiv_sock_known_t known{.peer = nullptr,
                               .local = client_of_listener_point(msgtype) ? kiv_local_of_port(port, local) : nullptr,
                               .passed = true};
  const int n = cli_add_for_cli(1, fd, msgtype, ST_READY, &known);
  if (node()->trace_accesslog) {
    const ov_sockaddr_t peer = n >= 0 ? kiv_cli_remote(&cli[n]) : ov_sockaddr_t{};
    _log_httpmsg_connected(n >= 0 ? &peer : nullptr, port);
  }
  if (n < 0) {
    cli_add_refused(n);
    return false;
  }
  return start_for_new_cli(n, port, msgtype, fd) >= 0;
}

// Descriptors the listener passes, at most RECV_FDS_PER_EVENT an event so that a burst of
// clients cannot hold the loop; the rest raise the next (level-triggered) event.
void receive_from_pyl(tproc_t *t) {
  for (int n = 0; n < RECV_FDS_PER_EVENT; n++) {
    int msgtype = 0, port = 0;
    const int fd = recv_fd(t->fd, &msgtype, &port, MSG_CMSG_CLOEXEC);
    if (fd == -1) {
      ovlog_errno(OVLOGGER_KIV, OVLOG_WARN,
                  "[KIV-00025] PYL connection is closed. Will attempt to re-connect to PYL shortly. ");
      tproc_close(TPROC_SLOT_PYL);
      if (_pyl_connect_nb() < 0) {
        ovlog(OVLOGGER_KIV, OVLOG_FATAL,
              "[KIV-00026] Failed to re-connect to PYL. This is an unexpected critical error. Attempting to restart "
              "KIV by aborting...");
        abort();
      }
      return;
    }
    if (fd == -10) return;
    if (fd == -4) {
      pause_receipt(t);
      return;
    }
    if (fd < 0) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00027] Unexpected error while receiving new connection from PYL. error=%d ",
            fd);
      return;
    }
    switch (msgtype) {
      case ACCESSLOG_FD: accesslogfilefd_add(fd, port); break;
      case CLIENT_ZSV:
      case CLIENT_ZSV_TLS: {
        ov_sockaddr_t peer{};
        if (!kiv_passed_socket_usable(fd, msgtype, &peer)) {
          close(fd);
          break;
        }
        const int r = kiv_core_hooks.zsv_link_add(fd, msgtype);
        if (r < 0) {
          ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00028] Failed to add ZSV connection to the table. n=%d ", r);
          close(fd);
        }
        break;
      }
      default:
        if (!take_client(fd, msgtype, port)) return;
    }
  }
}

void dispatch_from_pyl(int i, header_t *hp) {
  tproc_t *t = &tproc[i];
  const ov_msg own(hp);
  const int msgtype = hp->msgtype;
  if (msgtype == ovmsg_reply_ok(REGISTER)) {
    t->status = ST_READY;
  } else if (msgtype == ovmsg_reply_err(REGISTER)) {
    tproc_close(i);
  } else {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00016] Unexpected message from PYL. msgtype=%d ", msgtype);
  }
}

void unexpected_multinode() {
  ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00371] Unexpected multi-node messages. Internal error. %s", OVLOG_POS);
}

// A reply another handler forwarded for one of this handler's clients.
void forwarded_reply(header_t *hp) {
  ov_msg own(hp);
  const int slot = kiv_clid_slot(hp->clid);
  if (slot >= max_clii) {
    unexpected_multinode();
    return;
  }
  cli_t *c = &cli[slot];
  if (hp->seqno != c->seqno || c->fd < 0) {
    ovlog_trace("forwarded reply for a gone client dropped. clii=%d, seqno=%d/%d", slot, hp->seqno, c->seqno);
    return;
  }
  const bool last = hp->msgtype != HTTP_REPLY_PART;
  if (last && kiv_clid_node(hp->clid) == my_nodeno && kiv_clid_kivi(hp->clid) == my_kivi &&
      c->status == ST_RUNNING) {
    c->status = ST_READY;
    if (cli_stat_base != nullptr) cli_stat_base[slot].status = ST_READY;
  }
  ready_for_send_to_cli(c, own.release());
}

// The answer of another handler to a DISCON one of this handler's server processes asked for:
// it goes to that process while its connection is still open; anything else is a routing fault.
void discon_answer_for_process(header_t *hp) {
  ov_msg own(hp);
  const int s = kiv_clid_slot(hp->clid) - max_cindex;
  if (kiv_clid_node(hp->clid) != my_nodeno || kiv_clid_kivi(hp->clid) != my_kivi || s < 0 || s >= spr_size) {
    unexpected_multinode();
    return;
  }
  if (spr[s].fd < 0) {
    ovlog_trace("DISCON answer for a closed server process dropped. spri=%d", s);
    return;
  }
  kiv_core_hooks.spr_send(s, own.release(), -1);
}

bool valid_kiv_index(int k) { return k >= 0 && k < node()->kiv && k != my_kivi && k + TPROC_SLOT_KIV0 < tproc_size; }

void dispatch_from_kiv(int i, header_t *hp) {
  ov_msg own(hp);
  switch (hp->msgtype) {
    case REGISTER: {
      const int k = hp->svci.cd;
      if (!valid_kiv_index(k)) {
        kiv_refuse_kiv_index(k);
        tproc_close(i);
        return;
      }
      // The same connection is entered again under the index the peer names.
      tproc_t *t = &tproc[i];
      const int fd = t->fd;
      ovev *ev = ev_of(t);
      t->fd = -1;
      t->ev = nullptr;
      init_tproc_elem(t);
      if (tproc_add(fd, TPROC_KIV, k + TPROC_SLOT_KIV0, ev) < 0) {
        ovev_free(ev, OVEV_FREE_FD_CLOSED);
        close(fd);
      }
      return;
    }
    case HTTP_REPLY:
    case ovmsg_reply_err(HTTP_REQUEST):
    case HTTP_REPLY_PART:
    case HTTP_REPLY_LAST:
      forwarded_reply(own.release());
      return;
    case ovmsg_reply_ok(DISCON):
    case ovmsg_reply_err(DISCON):
      discon_answer_for_process(own.release());
      return;
    case DISCON:
      discon_request_msg(KIV_DISCON_FROM_KIV, i, own.release());
      return;
    case SESSION_MSG:
    case SESSION_GET:
    case SID_REQUEST:
    case ovmsg_reply_ok(SESSION_GET):
    case ovmsg_reply_err(SESSION_GET):
    case ovmsg_reply_ok(SID_REQUEST):
    case ovmsg_reply_err(SID_REQUEST):
      kiv_core_hooks.session_peer_msg(i - TPROC_SLOT_KIV0, own.release());
      return;
    case PLUGIN_MSG:
      kiv_core_hooks.plugin_peer_msg(own.release());
      return;
    case CACHE_UPDATE:
      kiv_core_hooks.cache_update(hp);
      return;
    default:
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00017] Unexpected message from KIV. msgtype=%d ", hp->msgtype);
  }
}

}  // namespace

int tproc_index(const tproc_t *t) {
  if (tproc == nullptr || t < tproc || t >= tproc + tproc_size) return -1;
  return static_cast<int>(t - tproc);
}

int init_tproc_elem(tproc_t *t) {
  memset(t, 0, sizeof(*t));
  t->fd = -1;
  t->type = -1;
  return 1;
}

int init_tproc() {
  tproc_size = node()->kiv + TPROC_EXTRA_SLOTS;
  const size_t size = sizeof(tproc_t) * tproc_size;
  tproc = static_cast<tproc_t *>(OVMEM_ALLOC(size, "tproc", OVMEM_GENERAL));
  if (tproc == nullptr) {
    tproc_size = 0;
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(size), OVLOG_POS);
    return -1;
  }
  for (int i = 0; i < tproc_size; i++) init_tproc_elem(&tproc[i]);
  if (tproc_add(_mox_fd, TPROC_MOX, TPROC_SLOT_MOX, nullptr) < 0) {
    close(_mox_fd);
    _mox_fd = -1;
    return -1;
  }
  mox_tprocp = &tproc[TPROC_SLOT_MOX];
  return 1;
}

void free_tproc_table() {
  OVMEM_FREE(tproc);
  tproc = nullptr;
  tproc_size = 0;
  mox_tprocp = nullptr;
  if (pyl_timer != nullptr) ovev_timeout_free(pyl_timer);
  pyl_timer = nullptr;
  if (recv_pause_timer != nullptr) ovev_timeout_free(recv_pause_timer);
  recv_pause_timer = nullptr;
}

int tproc_add(int fd, int type, int index, ovev *ev) {
  if (fd >= OVEV_FD_SETSIZE) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00060] Too many open files. Cannot add tproc to the table. fd=%d, setsize=%d ",
          fd, OVEV_FD_SETSIZE);
    return -1;
  }
  if (index < 0 || index >= tproc_size) return -1;
  tproc_t *t = &tproc[index];
  init_tproc_elem(t);
  if (ev == nullptr) ev = ovev_alloc(fd);
  if (ev == nullptr) return -1;
  t->fd = fd;
  t->type = type;
  t->status = ST_READY;
  t->ev = ev;
  _ovset_fl(fd, O_NONBLOCK);
  _ovset_fd(fd, 1);
  ovev_set_read(ev, tproc_read_event_cb, slot_arg(index));
  return 1;
}

int tproc_close(int i) {
  tproc_t *t = &tproc[i];
  // The slot is cleared below: a message it still holds (read, being written or queued) goes
  // now, whether or not the link was open, or the clearing would lose it.
  if (t->rhp != nullptr) OVMEM_FREE(t->rhp);
  t->rhp = nullptr;
  kiv_msg_hold(t->whp, nullptr);
  const int pending = dequeue_all_tproc_q(t);
  if (pending > 0)
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00061] Closing tproc. %d pending messages are discarded. ", pending);
  if (t->fd >= 0) {
    if (t->ev != nullptr) ovev_free(ev_of(t), OVEV_FREE_FD_CLOSED);
    close(t->fd);
    if (i == TPROC_SLOT_MOX) {
      _mox_fd = -1;
      mox_tprocp = nullptr;
    }
  }
  init_tproc_elem(t);
  return 1;
}

int kiv_reply_to_tproc(int i) {
  if (i < 0 || i >= tproc_size) return -1;
  tproc_t *t = &tproc[i];
  while (t->whp != nullptr) {
    ovlog_trace("%x: msg to tproc: msgtype=%d, svcname=%.16s, len=%d", (unsigned)i, t->whp->msgtype, t->whp->svci.name,
                t->whp->svci.len);
    const int r = write_to_tproc_async(t);
    if (r < 0) {
      const int saved = errno;
      tproc_close(i);
      errno = saved;
      ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00019] Error while writing to tproc. Closing connection. ");
      return -1;
    }
    t->trycount = 0;
    if (r == 1) {
      ovev_set_write(ev_of(t), tproc_write_event_cb, slot_arg(i));
      return 1;
    }
    // The message written out goes; the next waiting one takes its place.
    kiv_msg_hold(t->whp, dequeue_tproc_q(t));
    t->wlength = 0;
  }
  return 1;
}

void tproc_write_event_cb(ovev *ev, void *arg) {
  ovev_clear_write(ev);
  kiv_reply_to_tproc(slot_of(arg));
}

void kiv_msg_from_peer(header_t *hp) {
  if (hp == nullptr) return;
  if (hp->msgtype == CACHEREFRESH) {
    hp->svci.flags &= ~(HP_FLAGS_LOCAL & ~HP_FLAG_CACHED);
    hp->etc = 0;
    hp->svci.cd = 0;
    return;
  }
  hp->svci.flags &= ~HP_FLAGS_LOCAL;
}

void tproc_read_event_cb(ovev *ev, void *arg) {
  const int i = slot_of(arg);
  tproc_t *t = &tproc[i];
  if (t->fd < 0 || get_err_event(ev)) {
    ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00014] Error while reading from tproc. Closing connection. ");
    ovev_clear_all(ev);
    tproc_close(i);
    return;
  }
  if (t->type == TPROC_PYL && t->status == ST_READY) {
    receive_from_pyl(t);
    return;
  }
  const int r = read_tprocmsg_async(t);
  if (r == 1) return;
  if (r <= 0) {
    if (r < 0) ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00014] Error while reading from tproc. Closing connection. ");
    tproc_close(i);  // frees the partial message
    if (i == TPROC_SLOT_PYL) arm_pyl_timer(1);
    return;
  }
  ov_msg hp(t->rhp);
  t->rhp = nullptr;
  t->rlength = 0;
  kiv_msg_from_peer(hp.get());
  switch (t->type) {
    case TPROC_PYL: dispatch_from_pyl(i, hp.release()); break;
    case TPROC_KIV: dispatch_from_kiv(i, hp.release()); break;
    case TPROC_MOX: kiv_mox_command(i, hp.release()); break;
    default:
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00018] Message received from an unexpected tproc. tproc type=%d ", t->type);
  }
}

int _pyl_connect_nb() {
  tproc_t *t = &tproc[TPROC_SLOT_PYL];
  char path[512];
  path_of(path, sizeof(path), "pyld");
  int fd = -1;
  const int r = _tproc_connect_nb(path, &fd, node()->ipc_sendbufsize, node()->ipc_recvbufsize);
  if (r < 0) {
    if (t->status == ST_TRYING_TO_CONNECT && t->trycount >= PYL_QUICK_TRIES) {
      // The quick retries are over: the attempt that ends them is silent, and from then on the
      // listener is tried slowly rather than never, each failure logged with its count.
      if (pyl_slow) {
        t->trycount++;
        ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00072] Failed to connect to PYL. fail count=%d, path=%s ",
                    t->trycount, path);
      }
      pyl_slow = true;
      arm_pyl_timer(PYL_SLOW_RETRY_SECONDS);
      return 0;
    }
    const int count = t->status == ST_TRYING_TO_CONNECT ? t->trycount : 0;
    init_tproc_elem(t);
    t->type = TPROC_PYL;
    t->status = ST_TRYING_TO_CONNECT;
    t->trycount = count + 1;
    arm_pyl_timer(1);
    ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00072] Failed to connect to PYL. fail count=%d, path=%s ", t->trycount,
                path);
    return 0;
  }
  if (tproc_add(fd, TPROC_PYL, TPROC_SLOT_PYL, nullptr) < 0) {
    close(fd);
    init_tproc_elem(t);
    return -1;
  }
  if (r == 0) {
    t->status = ST_TRYING_TO_CONNECT;
    ovev_clear_read(ev_of(t));
    ovev_set_write(ev_of(t), pyl_connect_cb, nullptr);
    arm_pyl_timer(1);
    return 0;
  }
  if (send_register_to_pyl(t) < 0) {
    tproc_close(TPROC_SLOT_PYL);
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00073] Failed to send REGISTER to PYL. ");
    return -1;
  }
  t->status = ST_REGISTERED;
  pyl_slow = false;
  ovlog(OVLOGGER_KIV, OVLOG_INFO,
        "[KIV-00074] Successfully connected and registered to PYL. KIV is ready to receive client connections. ");
  const int rcvbuf = node()->pylkiv_rcvbufsize;
  if (rcvbuf > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)) < 0)
    ovlog_errno(OVLOGGER_KIV, OVLOG_WARN,
                "[KIV-00304] Failed to set the receive socket buffer size of PYL socket to %d. ", rcvbuf);
  cancel_pyl_timer();
  return 1;
}

int _register_to_kiv() {
  for (int k = 0; k < node()->kiv; k++) {
    if (k == my_kivi || _shms.tproc == nullptr || ovshm_kiv_row(_shms, k).status != 1) continue;
    char path[512];
    kiv_kivd_path(path, sizeof(path), k);
    const int fd = _tproc_connect(path, node()->ipc_sendbufsize, node()->ipc_recvbufsize);
    if (fd < 0) {
      ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00068] Failed to connect to other KIV. path=%s ", path);
      continue;
    }
    if (_ovsend_procmsg_nodata(fd, REGISTER, 0, my_kivi, 0) < 0) {
      ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00069] Failed to send REGISTER to other KIV. path=%s ", path);
      close(fd);
      continue;
    }
    const ov_owned<header_t> reply = ov_own(_ovread_procmsg_sync_timeout(fd, KIV_REGISTER_REPLY_TIMEOUT));
    const bool ok = reply != nullptr && reply->msgtype == ovmsg_reply_ok(REGISTER);
    if (!ok) {
      ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00070] Failed to register with other KIV. path=%s ", path);
      close(fd);
      continue;
    }
    if (tproc_add(fd, TPROC_KIV, k + TPROC_SLOT_KIV0, nullptr) < 0) {
      ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00071] Failed to add new KIV connection to the table. path=%s ",
                  path);
      close(fd);
    }
  }
  return 1;
}
