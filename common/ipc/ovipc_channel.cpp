// Peer channels: the event-driven programs' long-lived links to other processes. Reading and
// writing resume where the last call stopped and never block; messages waiting for the link go
// into a queue the channel owns. Log lines for the manager pass here too, with water marks that
// stop a slow manager from eating the process's memory.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ovconfig.h"
#include "ovipc.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"

// Owned here; the program points them at its own table and its manager channel.
tproc_t *mox_tprocp = nullptr;
tproc_t *tproc = nullptr;
int tproc_size = 0;

namespace {

constexpr int LOG_BLOCKED_SIZE = 608;

// Set while log lines are dropped; cleared when the manager's queue has drained.
bool drop_logs = false;

void copy_name(char (&dst)[16], const char *src) {
  std::memset(dst, 0, sizeof dst);
  if (src != nullptr) std::strncpy(dst, src, sizeof dst - 1);
}

// One read that never waits, also on a descriptor left blocking for its writes (the listener's
// links: whole blocking writes keep relayed log frames intact, while a peer that sent half a
// message must not hold the reader). Pipes take the plain read.
ssize_t read_now(int fd, void *buf, size_t n) {
  ssize_t r = recv(fd, buf, n, MSG_DONTWAIT);
  if (r < 0 && errno == ENOTSOCK) r = read(fd, buf, n);
  return r;
}

// Where a read of the body leaves the channel, `had` bytes of the message being in before it:
// 2 complete, 1 more to come (nothing lost on EAGAIN/EINTR), 0 peer closed, -1 failed.
int body_read_result(tproc_t *c, ssize_t n, int want, int had) {
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) {
      c->rlength = had;
      return 1;
    }
    c->rlength = 0;
    return -1;
  }
  if (n == 0) {
    c->rlength = 0;
    return 0;
  }
  if (n == want) {
    c->rlength = 0;
    return 2;
  }
  c->rlength = had + (int)n;
  return 1;
}

// Refusals of an over-full queue come in floods (one per request of a peer that does not read):
// one line a second carries how many there were.
struct refusal_lines_t {
  time_t second = 0;
  int unlogged = 0;
};
refusal_lines_t refusals;

void log_refusal(const tproc_t *c) {
  const time_t now = time(nullptr);
  if (now == refusals.second) {
    refusals.unlogged++;
    return;
  }
  const int count = refusals.unlogged + 1;
  // Noted before the line is written: the line itself may travel through a channel.
  refusals.second = now;
  refusals.unlogged = 0;
  ovlog(_orvane_my_logger, OVLOG_WARN,
        "[COM-00610] Queue to a peer is over its limit. Message refused and the peer closed. type=%d, fd=%d, "
        "queued=%d, bytes=%lld, refused in the last second=%d ",
        c->type, c->fd, c->q.count, static_cast<long long>(c->q.bytes), count);
}

// A peer whose queue is at its limit: the read side is shut, so the program's loop reads end of
// file and closes the peer the way it closes any other (releasing the queue); until then every
// further message is refused, and the queue stays at its bound. The manager channel stays open:
// losing it ends the process, dropping the message is the lesser harm.
void over_limit(tproc_t *c) {
  log_refusal(c);
  if (c != mox_tprocp) shutdown(c->fd, SHUT_RD);
}

// What the hook gets as the channel's index.
int channel_index(const tproc_t *c) {
  if (tproc != nullptr && c >= tproc && c < tproc + tproc_size) return (int)(c - tproc);
  return -1;
}

// Step 3 of a read: the header is in; check it, size the buffer and read the body once.
int read_body_first(tproc_t *c, const char *grow_site) {
  header_t *hp = c->rhp;
  if (hp->magic != OV_MAGIC) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00142] tproc message has invalid magic value. msgtype=0x%x, magic=0x%x ",
          (unsigned)hp->msgtype, (unsigned)hp->magic);
    c->rlength = 0;
    return -1;
  }
  const int len = hp->svci.len;
  if (len < 0 || len > OVPROCMSG_MAX_BODY) {
    // A length no sender can have meant: refused before anything is allocated, since the body
    // read would otherwise run past the block or take the process's memory.
    errno = EMSGSIZE;
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00140] Read from tproc failed. ");
    c->rlength = 0;
    return -1;
  }
  hp->asize = OVPROCMSG_MIN_ASIZE;
  if (len == 0) {
    c->rlength = 0;
    return 2;
  }
  if (OVMSG_HDR_SIZE + len > OVPROCMSG_MIN_BLOCK) {
    auto *bigger = static_cast<header_t *>(OVMEM_REALLOC(hp, (size_t)(OVMSG_HDR_SIZE + len), "tprocmsg", OVMEM_HEADER));
    if (bigger == nullptr) {
      ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00129] Failed to allocate a buffer (realloc). size=%d %s",
                  OVMSG_HDR_SIZE + len, grow_site);
      c->rlength = 0;
      return -1;
    }
    c->rhp = hp = bigger;
    hp->asize = len;
  }
  return body_read_result(c, read_now(c->fd, hp + 1, (size_t)len), len, OVMSG_HDR_SIZE);
}

}  // namespace

int read_tprocmsg_async(tproc_t *c) {
  if (c == nullptr || c->fd < 0) return -1;
  if (c->rlength <= 0) {
    c->rlength = 0;
    c->rhp = nullptr;
    ov_owned<header_t> fresh(static_cast<header_t *>(OVMEM_ALLOC(OVPROCMSG_MIN_BLOCK, "tprocmsg", OVMEM_HEADER)));
    if (fresh == nullptr) {
      ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d procio.c:62",
                  OVPROCMSG_MIN_BLOCK);
      return -1;
    }
    ssize_t n = read_now(c->fd, fresh.get(), OVMSG_HDR_SIZE);
    // Nothing arrived: keep no buffer for an idle channel.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 1;
    c->rhp = fresh.release();
    if (n < 0) return -1;
    if (n == 0) return 0;
    if (n < OVMSG_HDR_SIZE) {
      c->rlength = (int)n;
      return 1;
    }
    return read_body_first(c, "procio.c:113");
  }

  char *base = reinterpret_cast<char *>(c->rhp);
  if (c->rlength < OVMSG_HDR_SIZE) {
    ssize_t n = read_now(c->fd, base + c->rlength, (size_t)(OVMSG_HDR_SIZE - c->rlength));
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return 1;
      c->rlength = 0;
      return -1;
    }
    if (n == 0) {
      c->rlength = 0;
      return 0;
    }
    c->rlength += (int)n;
    if (c->rlength < OVMSG_HDR_SIZE) return 1;
    return read_body_first(c, "procio.c:228");
  }

  const int want = OVMSG_HDR_SIZE + c->rhp->svci.len - c->rlength;
  return body_read_result(c, read_now(c->fd, base + c->rlength, (size_t)(want > 0 ? want : 0)), want, c->rlength);
}

int write_to_tproc_async(tproc_t *c) {
  if (c == nullptr || c->whp == nullptr) return -1;
  const int total = OVMSG_HDR_SIZE + c->whp->svci.len;
  if (c->wlength >= total) return 2;
  const char *from = reinterpret_cast<const char *>(c->whp) + c->wlength;
  ssize_t n = write(c->fd, from, (size_t)(total - c->wlength));
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return 1;
    return -1;
  }
  if (n == total - c->wlength) return 2;
  c->wlength += (int)n;
  return 1;
}

int enqueue_tproc_q(tproc_t *c, header_t *hp, int urgent) {
  if (!ovmsg_queue_fits(&c->q, hp, OVIPC_PEER_QUEUE_LIMIT)) return -2;
  const int r = urgent ? ovmsg_queue_push_urgent(&c->q, hp) : ovmsg_queue_push(&c->q, hp);
  if (r < 0)
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d procio.c:588",
                static_cast<int>(sizeof(cmsg_t)));
  return r;
}

header_t *dequeue_tproc_q(tproc_t *c) { return ovmsg_queue_pop(&c->q); }

int dequeue_all_tproc_q(tproc_t *c) { return ovmsg_queue_drop_all(&c->q, free_cache_hp); }

void tproc_io_error(tproc_t *c, int io) {
  const int saved = errno;
  if (io == 1) {
    if (c->rhp != nullptr) OVMEM_FREE(c->rhp);
    c->rhp = nullptr;
    c->rlength = 0;
    errno = saved;
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00140] Read from tproc failed. ");
  } else {
    if (c->whp != nullptr) free_cache_hp(c->whp);
    c->whp = nullptr;
    c->wlength = 0;
    errno = saved;
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00141] Write to tproc failed. ");
  }
}

int ready_for_send_to_tproc_u(tproc_t *c, header_t *hp, int urgent) {
  ov_msg own(hp);
  if (hp == nullptr) return -1;
  if (c == nullptr) {
    const int len = hp->svci.len > 0 ? hp->svci.len : 0;
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00139] Trying to send message to tproc, but tproc is null. message=%.*s ",
          len, reinterpret_cast<const char *>(hp + 1));
    return -1;
  }
  if (c->fd < 0) {
    // The manager channel closes while the process winds down; that is not worth a fatal line.
    if (c != mox_tprocp)
      ovlog(_orvane_my_logger, OVLOG_FATAL,
            "[COM-00138] Trying to send message to tproc, but the process has already closed connection. ");
    return -1;
  }
  if (c->whp != nullptr) {
    // A message the queue refuses (full, or no cell for it) stays here and is dropped.
    const int r = enqueue_tproc_q(c, hp, urgent);
    if (r == -2) over_limit(c);
    if (r < 0) return -1;
    (void)own.release();
    return r;
  }
  c->whp = own.release();
  c->wlength = 0;
  return reply_to_tproc(channel_index(c));
}

int ready_for_send_to_tproc(tproc_t *c, header_t *hp) { return ready_for_send_to_tproc_u(c, hp, 0); }

namespace {

header_t *make_nodata(int msgtype, int data1, int data2, int flags, const char *site, bool with_errno) {
  header_t *hp = ovmsg_alloc(_orvane_my_tproc, msgtype, 0, "tprocmsg", OVMEM_HEADER);
  if (hp == nullptr) {
    if (with_errno)
      ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d %s", OVMSG_HDR_SIZE, site);
    else
      ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d %s", OVMSG_HDR_SIZE, site);
    return nullptr;
  }
  hp->rcode = data1;
  hp->svci.cd = data2;
  hp->svci.flags = flags;
  return hp;
}

header_t *make_data(int msgtype, int data1, int data2, int flags, int datalen, const void *data, const char *site) {
  return _ovprocmsg_make_data(msgtype, data1, data2, flags, datalen, data, "tprocmsg", site);
}

}  // namespace

header_t *make_hp_tproc_nodata(tproc_t *, int msgtype, int data1, int data2, int flags) {
  return make_nodata(msgtype, data1, data2, flags, "procio.c:498", false);
}

int send_to_tproc_nodata(tproc_t *c, int msgtype, int data1, int data2, int flags) {
  header_t *hp = make_nodata(msgtype, data1, data2, flags, "procio.c:410", false);
  if (hp == nullptr) return -1;
  return ready_for_send_to_tproc(c, hp);
}

int send_to_tproc_nodata_svcname(tproc_t *c, int msgtype, const char *svcname, int data1, int data2, int flags) {
  header_t *hp = make_nodata(msgtype, data1, data2, flags, "procio.c:434", false);
  if (hp == nullptr) return -1;
  if (svcname != nullptr) copy_name(hp->svci.name, svcname);
  ready_for_send_to_tproc(c, hp);
  return 1;
}

header_t *make_hp_tproc_data(tproc_t *, int msgtype, int data1, int data2, int flags, int datalen, const void *data) {
  return make_data(msgtype, data1, data2, flags, datalen, data, "procio.c:525");
}

int send_to_tproc_data(tproc_t *c, int msgtype, int data1, int data2, int flags, int datalen, const void *data) {
  header_t *hp = make_data(msgtype, data1, data2, flags, datalen, data, "procio.c:467");
  if (hp == nullptr) return -1;
  ready_for_send_to_tproc(c, hp);
  return 1;
}

int reply_error_to_tproc(tproc_t *c, int msgtype, int err_no) {
  header_t *hp = _ovheader_msg_make(ovmsg_reply_err(msgtype), err_no);
  if (hp == nullptr) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d procio.c:555",
                OVMSG_HDR_SIZE);
    return -1;
  }
  hp->type = _orvane_my_tproc;
  ready_for_send_to_tproc(c, hp);
  return 1;
}

header_t *make_log_blocked_msg(int qcount) {
  header_t *hp = ovmsg_alloc(_orvane_my_tproc, SYSLOG_LINE, LOG_BLOCKED_SIZE - OVMSG_HDR_SIZE, "syslog", OVMEM_SYSLOG);
  if (hp == nullptr) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d",
                LOG_BLOCKED_SIZE);
    return nullptr;
  }
  copy_name(hp->svci.name, "_syslog");

  char *text = reinterpret_cast<char *>(hp + 1);
  const int room = LOG_BLOCKED_SIZE - OVMSG_HDR_SIZE;  // 511 characters and the NUL
  int n = std::snprintf(text, (size_t)room,
                        "Too many logs are queued to MOX. MOX appears to be slow writing logs to files. "
                        "Dropping logs temporarily. queued logs=%d",
                        qcount);
  if (n < 0) n = 0;
  if (n > room - 1) n = room - 1;
  time_t now = time(nullptr);
  struct tm tm;
  if (localtime_r(&now, &tm) != nullptr && n < room - 1) {
    int m = std::snprintf(text + n, (size_t)(room - n), " now=[%04d-%02d-%02dT%02d:%02d:%02d]\n", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (m > 0) n = n + m > room - 1 ? room - 1 : n + m;
  }
  hp->svci.len = hp->asize = n + 1;  // the NUL goes along
  return hp;
}

int ovsend_log_to_mox(header_t *line) {
  ov_owned<header_t> hp(line);  // a log record is a plain block, never shared
  if (hp == nullptr) return -1;
  tproc_t *c = mox_tprocp;
  if (c == nullptr || c->fd < 0) return -1;
  const node_info_t *node = _shmc.node;
  const int lowat = node != nullptr ? node->drop_logs_mox_lowat : 0;
  const int hiwat = node != nullptr ? node->drop_logs_mox_hiwat : 0;
  if (drop_logs) {
    if (c->q.count > lowat) return -1;
    drop_logs = false;
  }
  if (c->whp == nullptr) {
    c->whp = hp.release();
    c->wlength = 0;
    return reply_to_tproc(channel_index(c));
  }
  if (hiwat > 0 && c->q.count > hiwat) {
    drop_logs = true;
    hp.reset();  // the dropped line goes first, making room for the notice
    hp.reset(make_log_blocked_msg(c->q.count));
    if (hp == nullptr) return -1;
  }
  // A line refused by a full queue is dropped without a line of its own, which would only take
  // the same road.
  const int r = enqueue_tproc_q(c, hp.get(), 0);
  if (r < 0) return -1;
  (void)hp.release();  // the queue holds it now
  return r;
}
