// Handler connections: opening and registering them, the framed reading and writing of
// messages (96-byte header, body of svci.len bytes, host order), the outgoing queue, the
// blocking writes that follow the client's flow-control state, and closing.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ovconfig.h"
#include "ovhttp_hooks.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovproc.h"
#include "ovshm.h"
#include "ovsrv.h"
#include "ovsrv_gzip.h"
#include "ovstatus.h"

// Keeps one record per handler connection in kivc_tab, found at kivno * svrcpc + cpci, and runs
// each through connect, register, traffic and close. A connect starts in _kiv_connect_nb; one
// still pending is finished by _kiv_connect_check, and reg_reply_msg handles the handler's answer
// to the registration. Reads and writes are non-blocking and resume from rlength and wlength, so a
// message may take several calls. Outgoing messages pass through ready_for_send_to_kiv into whp,
// or into q while whp is busy, and reply_to_kiv drains both. srv_init_tables must succeed before
// anything else here touches a record.
kiv_t *kiv_tab = nullptr;
srv_kivc_t *kivc_tab = nullptr;
// Number of usable records; the spare one at index kivc_count is allocated but lies outside the
// index checks.
int kivc_count = 0;
// Used as the kivno when client_check looks up the client's state; a negative value finds no row
// and the check then passes.
int out_cur_kivi = 0;
srv_conf_t srv_conf{};
int (*srv_request_handler)(srv_kivc_t *, header_t *) = nullptr;
int (*srv_client_closed_handler)(srv_kivc_t *, header_t *) = nullptr;
int (*srv_session_msg_handler)(srv_kivc_t *, header_t *) = nullptr;
void (*srv_slot_end_handler)(int) = nullptr;

namespace {

int index_of(const srv_kivc_t *c) { return (int)(c - kivc_tab); }

// The current flags are read first so that only O_NONBLOCK changes; if they cannot be read, the
// descriptor stays as it was.
void set_blocking(int fd, bool on) {
  const int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, on ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK));
}

// Removes the record from the sets, resets it and closes its descriptor.
void drop(srv_kivc_t *c) {
  // Saved first because kivc_del resets the record, after which c->fd is -1.
  const int fd = c->fd;
  kivc_del(c);
  if (fd >= 0) close(fd);
}

// Forgets the partial message, so the next read starts again at a header.
int read_error(srv_kivc_t *c) {
  c->rlength = 0;
  free_hp(c->rhp);
  ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00146] Read from KIV failed. ");
  return -1;
}

// Header-only message on a handler connection (REGISTER, REGISTER_CPC, UNREGISTER).
header_t *kiv_header_msg(int msgtype) {
  header_t *hp = _ovheader_msg_make(msgtype, my_svri);
  if (hp == nullptr) return nullptr;
  hp->type = TPROC_SVR;
  hp->svci.cd = my_spri;
  return hp;
}

// A result of 1 means the link accepted the message, not that the handler agreed; that answer
// comes later through reg_reply_msg. Connection 0 sends REGISTER, the others REGISTER_CPC with
// their cpci in svci.flags.
int send_register(srv_kivc_t *c) {
  header_t *hp = kiv_header_msg(c->cpci == 0 ? REGISTER : REGISTER_CPC);
  if (hp == nullptr) return -1;
  hp->etc = my_pid;
  hp->svci.flags = c->cpci;
  return ready_for_send_to_kiv(c, hp) > 0 && c->fd >= 0 ? 1 : -1;
}

}  // namespace

// Takes the pointer by reference and nulls it, so a repeated call on the same field does nothing.
void free_hp(header_t *&hp) {
  if (hp != nullptr) OVMEM_FREE(hp);
  hp = nullptr;
}

void srv_release_request(srv_kivc_t *c) {
  ovhttp_clear_request(c);
  free_hp(c->orig_client_request);
}

// Returns null if the message cannot be made; otherwise the caller owns it until it is handed to
// ready_for_send_to_kiv.
header_t *srv_unregister_msg(int flags) {
  header_t *hp = kiv_header_msg(UNREGISTER);
  if (hp != nullptr) hp->svci.flags = flags;
  return hp;
}

// The three releases must come before the memset, which would wipe the pointers they need.
// Messages are not freed here: kivc_close empties the queue and frees whp and stream before it
// gets this far.
void init_kivc_elem(srv_kivc_t *c) {
  // The compression context outlives the connection: it is carried over the reset and freed only
  // in srv_free_tables.
  http_gzip_ctx *keep = c->compress;
  kivc_paths_release(c);
  kivc_user_release(c);
  kivc_req_release(c);
  std::memset(static_cast<void *>(c), 0, sizeof *c);
  // Zero is a valid descriptor and a valid index, so "none" has to be -1 after the memset.
  c->fd = c->clifd = c->method = c->vhosti = c->kivno = c->diri = c->urii = c->exti = -1;
  c->http_status = 200;
  c->realpath_size = KIVC_PATH_SIZE;
  c->compress = keep;
}

int srv_init_tables() {
  const int n = srv_conf.kiv * srv_conf.svrcpc;
  if (srv_conf.kiv <= 0 || srv_conf.svrcpc <= 0) return -1;
  ov_owned<kiv_t> kivs(static_cast<kiv_t *>(OVMEM_ALLOC(sizeof(kiv_t) * srv_conf.kiv, "kiv_t", OVMEM_INIT)));
  // One spare record, as the tables have always had.
  ov_owned<srv_kivc_t> conns(
      static_cast<srv_kivc_t *>(OVMEM_ALLOC(sizeof(srv_kivc_t) * (n + 1), "kivc_t", OVMEM_INIT)));
  // The records are not cleared yet: a refusal frees the blocks and reads nothing in them.
  if (kivs == nullptr || conns == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d ovsrv_link:%d",
          (int)(sizeof(srv_kivc_t) * (n + 1)), __LINE__);
    return -1;
  }
  // Ownership passes to the globals only once both blocks exist, so a failed start leaves neither
  // table half set.
  kiv_tab = kivs.release();
  kivc_tab = conns.release();
  // The second value is the index of the handler's first connection: with svrcpc 4, handler 2
  // starts at record 8.
  for (int k = 0; k < srv_conf.kiv; ++k) kiv_tab[k] = {-1, k * srv_conf.svrcpc, 0};
  // init_kivc_elem reads compress and releases what the record points to, so the memory must be
  // zeroed before its first call.
  std::memset(static_cast<void *>(kivc_tab), 0, sizeof(srv_kivc_t) * (n + 1));
  for (int i = 0; i <= n; ++i) init_kivc_elem(&kivc_tab[i]);
  kivc_count = n;
  return 1;
}

// Runs up to and including kivc_count to reach the spare record too. It closes no descriptors and
// frees no messages, which is the work of kivc_close.
void srv_free_tables() {
  if (kiv_tab != nullptr) OVMEM_FREE(kiv_tab);
  for (int i = 0; kivc_tab != nullptr && i <= kivc_count; ++i) srv_compress_free_context(kivc_tab[i].compress);
  if (kivc_tab != nullptr) OVMEM_FREE(kivc_tab);
  kiv_tab = nullptr;
  kivc_tab = nullptr;
  kivc_count = 0;
}

// Rows are grouped by handler: with spr_stride 10, kivno 2 and my_spri 3 the row is 23. Only a
// negative kivno is refused, so the caller must keep the upper bound.
spr_stat_t *srv_spr_row(int kivno) {
  if (_shms.spr == nullptr || kivno < 0) return nullptr;
  return &_shms.spr[(size_t)kivno * srv_conf.spr_stride + my_spri];
}

// --- Opening and registering ---

int kivc_add(int kivno, int cpci, int fd) {
  // With svrcpc 4, kivno 2 and cpci 1 this gives record 9. On a refusal the descriptor is not
  // taken over and the caller has to close it.
  const int i = kivno * srv_conf.svrcpc + cpci;
  if (i < 0 || i >= kivc_count) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00116] KIV index is out of bound. index=%d, num=%d ", i, kivc_count);
    return -1;
  }
  srv_kivc_t *c = &kivc_tab[i];
  if (c->fd >= 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00117] KIV index is already in use. Assume KIV has restarted. index=%d ",
          i);
    // Set beforehand so that kivc_close does not log this expected close as abnormal.
    c->status = OVST_UNREGISTERED;
    kivc_close(c);
  }
  init_kivc_elem(c);
  // Only connection 0 is entered in kiv_tab, and kivc_del clears the entry under the same
  // condition.
  if (cpci == 0) {
    kiv_tab[kivno].fd = fd;
    kiv_tab[kivno].status = 1;
  }
  c->fd = fd;
  c->status = OVST_READY;
  c->kivno = kivno;
  c->cpci = cpci;
  srv_watch(fd);
  // The asynchronous reads and writes rely on EAGAIN; on a blocking descriptor one slow handler
  // would hold up the whole process.
  set_blocking(fd, false);
  _ovset_fd(fd, 1);
  return 1;
}

// Returns 1 when the connection is up or already being made, 0 when the caller should come back
// later, and -1 when this attempt is given up.
int _kiv_connect_nb(int kivno, int cpci) {
  const int i = kivno * srv_conf.svrcpc + cpci;
  if (i < 0 || i >= kivc_count) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00119] KIV index is out of bound. index=%d, num=%d ", i, kivc_count);
    return -1;
  }
  srv_kivc_t *c = &kivc_tab[i];
  if (c->fd >= 0) {
    if (c->status == OVST_READY || c->status == OVST_REGISTERED || c->status == OVST_TRYING_TO_CONNECT) return 1;
    ovlog(_orvane_my_logger, OVLOG_DEBUG,
          "[COM-00120] KIV index is already in use. Close it first and then connect. KIV index=%d, fd=%d, status=%d ", i,
          c->fd, c->status);
    c->status = OVST_UNREGISTERED;
    kivc_close(c);
  }
  // No descriptor is open here: the record is between two tries. The remaining seconds are passed
  // on as microseconds, so 3 seconds become 3000000.
  if (c->status == OVST_TRYING_TO_CONNECT && c->etime > _current_time) {
    srv_timeout_at_most((int64_t)(c->etime - _current_time) * 1000000);
    return 0;
  }
  char path[300];
  std::snprintf(path, sizeof path, "%skivd%03d", srv_conf.pathdir, kivno);
  int fd = -1;
  const int r = _tproc_connect_nb(path, &fd, srv_conf.sndbuf, srv_conf.rcvbuf);
  if (r < 0) {
    // Kept because logging may change errno; it is put back before the second message.
    const int err = errno;
    ovlog_errno(_orvane_my_logger, OVLOG_DEBUG, "[COM-00133] Connect failed. ovsrv_link:%d", __LINE__);
    if (err == EMFILE) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00121] Too many open files while trying to connect to KIV. ");
      init_kivc_elem(c);
      return -1;
    }
    // trycount holds the failures so far. With a limit of 3, the first two failures store 1 and 2,
    // and the third finds 2 >= 2, resets the record and gives up.
    if (c->status == OVST_TRYING_TO_CONNECT && c->trycount >= SRV_CONNECT_TRIES - 1) {
      init_kivc_elem(c);
      return -1;
    }
    const int tries = c->status == OVST_TRYING_TO_CONNECT ? c->trycount : 0;
    // A random delay in microseconds whose ceiling grows with each failure: at most 499500 after
    // the first, 1498500 after the third.
    const int64_t d = (int64_t)(tries + 1) * 500 * (random() % 1000);
    c->status = OVST_TRYING_TO_CONNECT;
    c->fd = -1;
    c->kivno = kivno;
    c->cpci = cpci;
    c->trycount = tries + 1;
    // Only whole seconds count here: 1498500 adds 1, while 499500 adds 0, so the next call may try
    // again at once and just the timeout below spaces the tries.
    c->etime = _current_time + (time_t)(d / 1000000);
    srv_timeout_at_most(d);
    errno = err;
    ovlog_errno(_orvane_my_logger, OVLOG_WARN,
                "[COM-00122] Error while connecting to KIV. attempts=%d, usec=%d, path=%s, kivno=%d, cpci=%d ",
                c->trycount, (int)d, path, kivno, cpci);
    return 0;
  }
  // The connect is still under way. A socket turns writable when it finishes, so the descriptor
  // goes into the write set, and _kiv_connect_check has 10 seconds to see the result.
  if (r == 0) {
    c->status = OVST_TRYING_TO_CONNECT;
    c->fd = fd;
    c->kivno = kivno;
    c->cpci = cpci;
    _ovset_fd(fd, 1);
    wnewset.set(fd);
    if (fd > maxfd) maxfd = fd;
    srv_timeout_at_most(10000000);
    c->etime = _current_time + 10;
    return 0;
  }
  if (kivc_add(kivno, cpci, fd) < 0) {
    close(fd);
    return -1;
  }
  if (send_register(c) < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00123] Failed to register with KIV at phase 1. kivno=%d, cpci=%d ",
                kivno, cpci);
    if (c->fd >= 0) drop(c);
    return -1;
  }
  // REGISTERED means the request is on its way; reg_reply_msg turns it into READY when the handler
  // accepts.
  c->status = OVST_REGISTERED;
  return 1;
}

// Takes an index into kivc_tab, not a handler number, and does not check its range. Returns 1 once
// registered, 0 while still waiting, -1 when the record has been reset.
int _kiv_connect_check(int i) {
  srv_kivc_t *c = &kivc_tab[i];
  if (c->fd < 0) {
    init_kivc_elem(c);
    return -1;
  }
  // Copied out because kivc_add resets the record before filling it again.
  const int fd = c->fd, kivno = c->kivno, cpci = c->cpci;
  if (wset.isset(fd)) {
    int err = 0;
    socklen_t len = sizeof err;
    // Being writable only says that the connect has ended; SO_ERROR tells whether it succeeded.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    if (err != 0) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00124] Connect to KIV failed. kivno=%d, cpci=%d, err=%d ", kivno, cpci,
            err);
      drop(c);
      return -1;
    }
    srv_unwatch(fd);
    // Without this, kivc_add would take the record as in use and close the very descriptor that
    // has just connected.
    c->fd = -1;
    if (kivc_add(kivno, cpci, fd) < 0) {
      close(fd);
      init_kivc_elem(c);
      return -1;
    }
    if (send_register(c) < 0) {
      ovlog_errno(_orvane_my_logger, OVLOG_WARN,
                  "[COM-00125] Failed to register with KIV at phase 1 (in connect check). kivno=%d, cpci=%d ", kivno,
                  cpci);
      if (c->fd >= 0) drop(c);
      return -1;
    }
    c->status = OVST_REGISTERED;
    return 1;
  }
  if (c->etime > _current_time) {
    srv_timeout_at_most((int64_t)(c->etime - _current_time) * 1000000);
    // The write set is built anew for each wait, so a pending descriptor has to be entered again.
    wnewset.set(fd);
    return 0;
  }
  drop(c);
  return -1;
}

// Takes ownership of hp and frees it on every path. Any type other than the two accepted replies
// counts as a refusal and drops the connection.
int reg_reply_msg(srv_kivc_t *c, header_t *hp) {
  const ov_owned<header_t> reply(hp);
  const int msgtype = hp->msgtype;
  if (msgtype == ovmsg_reply_ok(REGISTER) || msgtype == ovmsg_reply_ok(REGISTER_CPC)) {
    if (c->status == OVST_REGISTERED) c->status = OVST_READY;
    return 1;
  }
  ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00136] Failed to register with KIV (phase 2). kivno=%d, cpci=%d ", c->kivno,
        c->cpci);
  drop(c);
  return -1;
}

// --- Reading ---

int read_kivmsg_async(srv_kivc_t *c) {
  // The buffer of a message not begun yet: it goes to the record once its first bytes arrive, and
  // an idle connection keeps none.
  ov_owned<header_t> fresh;
  // Zero means no message is in progress, so the per-message fields return to their defaults; any
  // other value resumes the message in rhp.
  if (c->rlength == 0) {
    c->method = -1;
    c->connection = 0;
    c->http_status = 200;
    c->protono = 0x10001;
    fresh.reset(static_cast<header_t *>(OVMEM_ALLOC(SRV_FIRST_BUFFER, "kivmsg", OVMEM_SERVER)));
    if (fresh == nullptr) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d ovsrv_link:%d",
            SRV_FIRST_BUFFER, __LINE__);
      return -1;
    }
    // A finished message stays in rhp until the next one starts, so a caller that wants to keep it
    // must take it out of the record before reading again.
    free_hp(c->rhp);
  } else if (c->rhp == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_FATAL,
          "[COM-00153] Trying to read rest of message from KIV, but the message is null. kivci=%d, rlength=%d ",
          index_of(c), c->rlength);
    return -1;
  }
  if (c->rlength < OVMSG_HDR_SIZE) {
    header_t *into = fresh != nullptr ? fresh.get() : c->rhp;
    // The header may come in pieces: after 40 bytes the call returns 1, and the next one asks for
    // the remaining 56 at offset 40.
    const ssize_t n = read(c->fd, reinterpret_cast<char *>(into) + c->rlength, OVMSG_HDR_SIZE - c->rlength);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 1;
    // Done before n is examined, since read_error and the code after the header work on c->rhp.
    if (fresh != nullptr) c->rhp = fresh.release();
    if (n == 0) {
      c->rlength = 0;
      return 0;
    }
    if (n < 0) return read_error(c);
    c->rlength += (int)n;
    if (c->rlength < OVMSG_HDR_SIZE) return 1;
    header_t *hp = c->rhp;
    if (hp->magic != OV_MAGIC) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00145] Message has invalid magic value. msgtype=0x%x, magic=0x%x ",
            hp->msgtype, hp->magic);
      c->rlength = 0;
      return -1;
    }
    // A length no peer sends legitimately is refused before anything is allocated for it.
    if (hp->svci.len < 0 || hp->svci.len > OVPROCMSG_MAX_BODY) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00171] Message from KIV is too large. msgtype=%d, len=%d ", hp->msgtype,
            hp->svci.len);
      c->rlength = 0;
      return -1;
    }
    // Overwrites whatever value arrived in the header with the room this buffer really has.
    hp->asize = SRV_FIRST_ASIZE;
    if (hp->svci.len == 0) {
      c->rlength = 0;
      return 2;
    }
    if (OVMSG_HDR_SIZE + hp->svci.len > SRV_FIRST_BUFFER) {
      void *grown = OVMEM_REALLOC(hp, (size_t)OVMSG_HDR_SIZE + hp->svci.len, "kivmsg", OVMEM_SERVER);
      if (grown == nullptr) {
        ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00129] Failed to allocate a buffer (realloc). size=%d ovsrv_link:%d",
              OVMSG_HDR_SIZE + hp->svci.len, __LINE__);
        c->rlength = 0;
        return -1;
      }
      // Growing may move the block, so hp must not be used from here on.
      c->rhp = static_cast<header_t *>(grown);
      c->rhp->asize = c->rhp->svci.len;
    }
  }
  const int total = OVMSG_HDR_SIZE + c->rhp->svci.len;
  // The body is tried in the same call as the header; if it has not arrived yet, EAGAIN gives 1
  // and rlength stays at 96. A body of 1000 bytes makes total 1096.
  const ssize_t n = read(c->fd, reinterpret_cast<char *>(c->rhp) + c->rlength, total - c->rlength);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 1;
  if (n == 0) {
    c->rlength = 0;
    return 0;
  }
  if (n < 0) return read_error(c);
  c->rlength += (int)n;
  if (c->rlength < total) return 1;
  // Ready for the next header, while 2 tells the caller that a whole message waits in rhp.
  c->rlength = 0;
  return 2;
}

// --- Writing ---

int write_to_kiv_async(srv_kivc_t *c) {
  // whp must not be null. Returns 2 when all is written, 1 when some is left and -1 on failure;
  // the message itself is freed by reply_to_kiv.
  header_t *hp = c->whp;
  const int total = OVMSG_HDR_SIZE + (hp->svci.len > 0 ? hp->svci.len : 0);
  const ssize_t n = write(c->fd, reinterpret_cast<char *>(hp) + c->wlength, total - c->wlength);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 1;
    c->wlength = 0;
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00147] Write to KIV failed. ");
    return -1;
  }
  c->wlength += (int)n;
  if (c->wlength < total) return 1;
  c->wlength = 0;
  return 2;
}

header_t *dequeue_kivc_q(srv_kivc_t *c) {
  header_t *hp = ovmsg_queue_pop(&c->q);
  if (hp == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00143] Internal error. Trying to dequeue, but KIV queue head is null. ");
    return nullptr;
  }
  return hp;
}

int reply_to_kiv(int i) {
  srv_kivc_t *c = &kivc_tab[i];
  // Each finished message makes room for the next in the queue, until the queue is empty or the
  // socket takes no more.
  while (c->whp != nullptr) {
    const int r = write_to_kiv_async(c);
    if (r == 1) {
      // Asks to be called again once the socket is writable; whp and wlength keep the position.
      wnewset.set(c->fd);
      return 1;
    }
    // Written or failed, the message leaves the link.
    const ov_owned<header_t> done(c->whp);
    c->whp = nullptr;
    c->wlength = 0;
    if (r < 0) {
      // The reader notices the broken connection on its next read and re-opens it.
      ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00011] Error while writing to KIV. Closing KIV connection. ");
      return -1;
    }
    // A completed write ends the run of blocked ones that not_wkiv_ready counts in the same field.
    c->trycount = 0;
    if (c->q.count > 0) c->whp = dequeue_kivc_q(c);
  }
  return 1;
}

// Takes ownership of hp whatever the result, so the caller must not touch it afterwards. Returning
// 1 does not promise delivery: the outcome of the immediate write is not passed on.
int ready_for_send_to_kiv(srv_kivc_t *c, header_t *hp) {
  ov_owned<header_t> own(hp);
  if (c->fd < 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00144] Trying to send to KIV, but KIV has closed connection. ");
    return -1;
  }
  if (c->whp == nullptr) {
    c->whp = own.release();
    c->wlength = 0;
    reply_to_kiv(index_of(c));
    return 1;
  }
  // A message the queue refuses is still ours, and dropped.
  if (ovmsg_queue_push(&c->q, hp) < 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d ovsrv_link:%d",
          (int)sizeof(cmsg_t), __LINE__);
    return 1;
  }
  (void)own.release();
  return 1;
}

int log_and_send_to_kiv(srv_kivc_t *c, header_t *hp) {
  // Must be set before the hand-over, as the message may already be written and freed when the
  // next call returns.
  hp->rcode = c->http_status;
  ready_for_send_to_kiv(c, hp);
  return 1;
}

int not_wkiv_ready(int i, int count) {
  srv_kivc_t *c = &kivc_tab[i];
  if (c->fd < 0) return -1;
  wnewset.set(c->fd);
  // With count 0 the descriptor is only put back in the write set. Passing the limit is logged,
  // but the connection stays open.
  if (count && ++c->trycount > SRV_BLOCKED_WRITE_LIMIT)
    ovlog(_orvane_my_logger, OVLOG_FATAL, "[CRAVEL-00015] Too many blocked writes to KIV. count=%d, threshold=%d ",
          c->trycount, SRV_BLOCKED_WRITE_LIMIT);
  return 1;
}

// Whether the client of the current output is still there, waiting while it is BLOCKED when the
// node asks for the old flow control. 1 go on, 0 the client is gone.
static int client_check() {
  const spr_stat_t *row = srv_spr_row(out_cur_kivi);
  if (row == nullptr) return 1;
  for (;;) {
    // Read afresh on each turn, because the state lies in shared memory and can change during the
    // sleep.
    const int st = row->client_status;
    if (st == OVST_RUNNING) return 1;
    if (st == OVST_BLOCKED) {
      if (!srv_conf.use_old_flow) return 1;
      srv_sleep_fn(1);
      continue;
    }
    if (srv_conf.use_old_flow)
      ovlog(_orvane_my_logger, OVLOG_DEBUG, "[COM-00160] Trying to send to KIV, but the client has closed. ovsrv_link:%d",
            __LINE__);
    return 0;
  }
}

// Returns 2 when everything is sent, 0 when the client is gone and -1 on failure. It writes
// straight to the socket, past whp and the queue, so no message may be half written when it is
// called.
int send_to_kiv_sync_raw(srv_kivc_t *c, const void *buf, int len, int skip_client_check) {
  if (!skip_client_check && client_check() == 0) return 0;
  if (c->fd < 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00152] Trying to send data to KIV, but KIV has closed connection. ovsrv_link:%d",
          __LINE__);
    return -1;
  }
  // Lets _ovwriten wait for room in the socket; the mode is switched back at once for the
  // asynchronous functions.
  set_blocking(c->fd, true);
  const int n = _ovwriten(c->fd, buf, len);
  set_blocking(c->fd, false);
  if (n == len) return 2;
  ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00150] Failed to send data to KIV. n=%d, len=%d ovsrv_link:%d", n, len,
              __LINE__);
  return -1;
}

// Header and body lie in one block and go out in one call. Unlike ready_for_send_to_kiv, this
// leaves hp with the caller.
int send_to_kiv_sync(srv_kivc_t *c, header_t *hp) {
  return send_to_kiv_sync_raw(c, hp, OVMSG_HDR_SIZE + (hp->svci.len > 0 ? hp->svci.len : 0), 0);
}

// --- Closing ---

int kivc_del(srv_kivc_t *c) {
  if (c->fd >= 0) srv_unwatch(c->fd);
  // A reset record has cpci 0 and kivno -1, hence the range check. Comparing descriptors keeps a
  // connect that never reached kivc_add from clearing another connection's entry.
  if (c->cpci == 0 && c->kivno >= 0 && c->kivno < srv_conf.kiv && kiv_tab[c->kivno].fd == c->fd) {
    kiv_tab[c->kivno].fd = -1;
    kiv_tab[c->kivno].status = 0;
  }
  init_kivc_elem(c);
  return 1;
}

// Callers that close on purpose set OVST_UNREGISTERED first to avoid the warning. With no
// descriptor open it returns -1 and frees nothing.
int kivc_close(srv_kivc_t *c) {
  if (c->status != OVST_UNREGISTERED && !spr_down_request_sw)
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00149] Abnormally trying to close KIV connection. kivci=%d, status=%d ",
          index_of(c), c->status);
  if (c->fd < 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00148] Trying to close KIV, but KIV has already closed connection. fd=%d ",
          c->fd);
    return -1;
  }
  // Queue, messages and request are released before drop, which wipes the record and with it the
  // pointers to them.
  const int dropped = ovmsg_queue_drop_all(&c->q, nullptr);
  if (dropped > 0)
    ovlog(_orvane_my_logger, OVLOG_DEBUG, "[COM-00161] Closing KIV connection. Discarding queued messages. count=%d ",
          dropped);
  if (c->clifd >= 0) close(c->clifd);
  free_hp(c->whp);
  free_hp(c->stream);
  srv_release_request(c);
  drop(c);
  return 1;
}
