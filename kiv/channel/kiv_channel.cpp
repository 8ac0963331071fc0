// Engine administration channels: registration out of a server-process slot, the write loop
// with headers in network byte order, the read loop, and the close.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kiv_channel.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovproc.h"
#include "ovstatus.h"
#include "ovsvrtype.h"
#include "zsv/kiv_zsv.h"

int _maxchanni = 0;

namespace {

void *arg_of(channel_t *ch) { return ch; }

bool network_order(const channel_t *ch) { return ch->svrtype == SVRTYPE_ZSV; }

void drop_rbuf(channel_t *ch) {
  if (ch->rhp != nullptr) OVMEM_FREE(ch->rhp);
  ch->rhp = nullptr;
  ch->rlength = 0;
}

// The message being written is done with (sent, failed, or the channel goes).
void drop_wbuf(channel_t *ch) {
  if (ch->whp != nullptr) free_cache_hp(ch->whp);
  ch->whp = nullptr;
  ch->wlength = 0;
}

// The first server of type ZSV with this name, or -1.
int zsv_server_named(const char *name) {
  for (int i = 0; i < _shmc.node->svr_count; i++)
    if (_shmc.svr[i].svrtype == SVRTYPE_ZSV && strncmp(_shmc.svr[i].name, name, sizeof _shmc.svr[i].name) == 0)
      return i;
  return -1;
}

// The 1101 answer, built in the REGISTER's own buffer.
void make_answer(header_t *hp, int i, int s, int flags) {
  memset(hp, 0, sizeof *hp);
  hp->magic = OV_MAGIC;
  hp->type = 9;
  hp->msgtype = ovmsg_reply_ok(REGISTER);
  hp->rcode = i;
  hp->clid = spr_clid(s);
  hp->svci.cd = s;
  hp->svci.flags = flags & SPR_REPLY_FLAG_MASK;
  hp->svci.len = 0;
}

// Writes bytes [ch->wlength, len) of the current message with its header in the engine's byte
// order. The header goes out converted at every attempt, so that the rest of a half-written
// header is in network order too, and is put back after it: the message may be shared.
ssize_t write_rest(channel_t *ch, int len) {
  header_t *hp = ch->whp;
  const bool swap = network_order(ch);
  if (swap) _ovhton_header(hp, hp);
  const ssize_t n = write(ch->fd, reinterpret_cast<char *>(hp) + ch->wlength, static_cast<size_t>(len - ch->wlength));
  const int e = errno;
  if (swap) _ovntoh_header(hp, hp);
  errno = e;
  return n;
}

void magic_number_error(const header_t *hp) {
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00207] Invalid magic number in the received message. ");
  ovlog_dump_data(hp, 0, OVMSG_HDR_SIZE, OVLOGGER_KIV, OVLOG_WARN, "header");
}

// Reads up to want bytes into the buffer at rlength. >0 bytes, 0 closed, -1 EAGAIN, -2 error.
int read_some(channel_t *ch, int want) {
  const ssize_t n = read(ch->fd, reinterpret_cast<char *>(ch->rhp) + ch->rlength, static_cast<size_t>(want));
  if (n > 0) return static_cast<int>(n);
  if (n == 0) return 0;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
}

// The body of the message whose header is in the buffer. Channel read results.
int read_body(channel_t *ch) {
  const int len = ch->rhp->svci.len;
  while (ch->rlength < OVMSG_HDR_SIZE + len) {
    const int n = read_some(ch, OVMSG_HDR_SIZE + len - ch->rlength);
    if (n == 0) {
      ch->rlength = 0;
      return 0;
    }
    if (n == -1) return 1;
    if (n == -2) return -1;
    ch->rlength += n;
  }
  ch->rlength = 0;
  return 2;
}

// The header just completed: byte order, magic, length, room for the body. Channel read results.
int take_header(channel_t *ch) {
  header_t *hp = ch->rhp;
  if (network_order(ch)) _ovntoh_header(hp, hp);
  if (hp->magic != OV_MAGIC) {
    magic_number_error(hp);
    return -1;
  }
  // A negative or oversized length is never used as a read length: the channel is closed.
  if (hp->svci.len < 0 || hp->svci.len > OVPROCMSG_MAX_BODY) return -1;
  hp->asize = CHANNEL_RBUF_SIZE - OVMSG_HDR_SIZE;
  if (hp->svci.len == 0) {
    ch->rlength = 0;
    return 2;
  }
  if (OVMSG_HDR_SIZE + hp->svci.len > CHANNEL_RBUF_SIZE) {
    const size_t size = static_cast<size_t>(OVMSG_HDR_SIZE) + static_cast<size_t>(hp->svci.len);
    void *n = OVMEM_REALLOC(ch->rhp, size, "channel msg", OVMEM_SERVER);
    if (n == nullptr) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00091] realloc failed. size=%d %s", static_cast<int>(size), OVLOG_POS);
      return -1;
    }
    ch->rhp = static_cast<header_t *>(n);
    ch->rhp->asize = ch->rhp->svci.len;
  }
  return read_body(ch);
}

}  // namespace

int init_channel_elem(channel_t *ch) {
  memset(ch, 0, sizeof *ch);
  ch->fd = -1;
  ch->svri = -1;
  ch->zengineno = -1;
  return 1;
}

channel_t *kiv_channel_of(int svri, int zengineno) {
  if (svri < 0 || svr == nullptr) return nullptr;
  for (grp_spr_t *g = svr[svri].grp_spr_head; g != nullptr; g = g->next)
    if (g->zengineno == zengineno) return static_cast<channel_t *>(g->adm_ch);
  return nullptr;
}

int _register_from_admin_channel(int s, header_t *hp) {
  ov_msg own(hp);
  const int fd = spr[s].fd;
  spr_del(s);
  const int i = zsv_server_named(hp->svci.name);
  if (i < 0) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00294] No servers for the new ZSV connection. zsvname=%.31s ", hp->svci.name);
    close(fd);
    return -1;
  }
  svr[i].nodeno = my_nodeno;
  const int start = _shmc.svr[i].starti;
  int e = -1;
  if (get_zengineid(SPR_V_NATIVE, hp, &e, fd) == nullptr) {
    close(fd);
    return -1;
  }
  auto chan = ov_own(static_cast<channel_t *>(OVMEM_ALLOC(sizeof(channel_t), "channel", OVMEM_SERVER)));
  if (!chan) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(sizeof(channel_t)), OVLOG_POS);
    close(fd);
    return -1;
  }
  channel_t *ch = chan.get();
  init_channel_elem(ch);
  ch->fd = fd;
  ch->svri = i;
  ch->status = OVST_REGISTERED;
  ch->svrtype = svr[i].svrtype;
  ch->zengineno = e;
  ch->svc_flags = hp->svci.flags;
  ch->last_time = ch->litime = _current_time;
  // One channel per engine and server: a newer one replaces the old. Closed before the group is
  // looked up, since a group that only the old channel kept goes with it.
  if (channel_t *old = kiv_channel_of(i, e); old != nullptr) channel_close(old);
  grp_spr_t *g = zsv_group(i, e);
  if (g == nullptr) {
    close(fd);
    return -1;
  }
  ch->ev = ovev_alloc(fd);
  if (ch->ev == nullptr) {
    close(fd);
    return -1;
  }
  ovev_set_read(ch->ev, channel_read_event_cb, arg_of(ch));
  _ovset_fl(fd, O_NONBLOCK);
  _ovset_fd(fd, 1);
  _maxchanni++;
  if (_shmc.svr[i].keep_alive_timeout > 0) kiv_fold_timeout(_shmc.svr[i].keep_alive_timeout);
  g->adm_ch = chan.release();
  make_answer(hp, i, start, ch->svc_flags);
  ch->whp = own.release();
  ch->wlength = 0;
  return reply_to_channel(ch);
}

int ready_for_send_to_channel(channel_t *ch, header_t *hp) {
  ov_msg own(hp);
  if (ch->fd < 0) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00250] Writing to a closed channel. Discard data. ");
    return 1;
  }
  if (ch->whp != nullptr) {
    // A queue that cannot take the message leaves it here.
    if (ovmsg_queue_push(&ch->q, hp) < 0)
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", 32, OVLOG_POS);
    else
      own.release();
    ch->qcount = ch->q.count;
    return 1;
  }
  ch->whp = own.release();
  ch->wlength = 0;
  reply_to_channel(ch);
  return 1;
}

int reply_to_channel(channel_t *ch) {
  for (;;) {
    ch->lotime = _current_time;
    if (ch->whp == nullptr) return 1;
    if (ch->fd < 0) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00245] Sending a reply to channel, but channel is closed. Discard data. ");
      drop_wbuf(ch);
      channel_close(ch);
      return -1;
    }
    const int r = write_to_channel_async(ch);
    if (r < 0) {
      drop_wbuf(ch);
      if (ch->svrtype == SVRTYPE_ZSV) {
        // The read side sees the engine's close and ends the channel.
        ch->status = OVST_UNREGISTERED;
        ovev_clear_write(ch->ev);
        return 0;
      }
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00246] Error while writing to a channel. Close connection. svri=%d, zengineno=%d ",
            ch->svri, ch->zengineno);
      channel_close(ch);
      return -1;
    }
    ch->trycount = 0;
    if (r == 1) {
      ovev_set_write(ch->ev, channel_write_event_cb, arg_of(ch));
      return 0;
    }
    drop_wbuf(ch);
    if (ch->status == OVST_REGISTERED) ch->status = OVST_READY;
    ch->whp = ovmsg_queue_pop(&ch->q);
    ch->qcount = ch->q.count;
    if (ch->whp == nullptr) return 1;
  }
}

int write_to_channel_async(channel_t *ch) {
  const int len = OVMSG_HDR_SIZE + (ch->whp->svci.len > 0 ? ch->whp->svci.len : 0);
  const ssize_t n = write_rest(ch, len);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 1;
    ch->wlength = 0;
    return -1;
  }
  ch->wlength += static_cast<int>(n);
  if (ch->wlength < len) return 1;
  ch->wlength = 0;
  return 2;
}

int read_channel_async(channel_t *ch) {
  if (ch->rlength > 0 && ch->rhp == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00249] Trying to read from channel, but the read buffer is gone. rlength=%d ",
          ch->rlength);
    ch->rlength = 0;
    return -1;
  }
  if (ch->rlength >= OVMSG_HDR_SIZE) return read_body(ch);
  if (ch->rhp == nullptr) {
    ch->rhp = static_cast<header_t *>(OVMEM_ALLOC(CHANNEL_RBUF_SIZE, "channel msg", OVMEM_SERVER));
    if (ch->rhp == nullptr) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", CHANNEL_RBUF_SIZE, OVLOG_POS);
      return -1;
    }
  }
  const int n = read_some(ch, OVMSG_HDR_SIZE - ch->rlength);
  if (n == 0) return 0;
  if (n == -1) {
    if (ch->rlength == 0) drop_rbuf(ch);
    return 1;
  }
  if (n == -2) return -1;
  ch->rlength += n;
  if (ch->rlength < OVMSG_HDR_SIZE) return 1;
  return take_header(ch);
}

void channel_read_event_cb(ovev *, void *arg) {
  auto *ch = static_cast<channel_t *>(arg);
  ch->litime = _current_time;
  const int r = read_channel_async(ch);
  if (r == 1) return;
  if (r <= 0) {
    if (r < 0) ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00243] Error while reading from channel. channel=%p ", arg);
    drop_rbuf(ch);
    channel_close(ch);
    return;
  }
  kiv_msg_from_peer(ch->rhp);
  ov_msg own(ch->rhp);
  header_t *hp = ch->rhp;
  ch->rhp = nullptr;
  ch->rlength = 0;
  if (ch->svri < 0) {
    channel_close(ch);
    return;
  }
  if (hp->msgtype == UNREGISTER) {
    // The engine leaves in order; the channel stays open until the engine closes it.
    ch->status = OVST_UNREGISTERED;
    hp->msgtype = ovmsg_reply_ok(UNREGISTER);
    ready_for_send_to_channel(ch, own.release());
    return;
  }
  if (hp->msgtype == ovmsg_reply_ok(NPING)) {
    ch->nping_cnt = 0;
  } else {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00244] Unexpected message from channel. msgtype=%d ", hp->msgtype);
  }
}

void channel_write_event_cb(ovev *ev, void *arg) {
  ovev_clear_write(ev);
  reply_to_channel(static_cast<channel_t *>(arg));
}

int channel_close(channel_t *ch) {
  if (ch->fd < 0) {
    ovlog(OVLOGGER_KIV, OVLOG_FATAL,
          "[KIV-00251] Closing a channel, but the channel is already closed. fd=%d, zengineno=%d, svri=%d ", ch->fd,
          ch->zengineno, ch->svri);
    return -1;
  }
  drop_rbuf(ch);
  drop_wbuf(ch);
  if (ch->svri >= 0 && svr != nullptr) {
    for (grp_spr_t *g = svr[ch->svri].grp_spr_head; g != nullptr; g = g->next)
      if (g->zengineno == ch->zengineno && g->adm_ch == ch) g->adm_ch = nullptr;
    // A group that only the channel made goes with it.
    zsv_release_empty_group(ch->svri, ch->zengineno);
  }
  const int dropped = ovmsg_queue_drop_all(&ch->q, free_cache_hp);
  if (dropped > 0)
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00252] Closing a channel. Pending messages are discarded. count=%d ", dropped);
  if (ch->ev != nullptr) ovev_free(ch->ev, OVEV_FREE_FD_CLOSED);
  const int fd = ch->fd;
  ch->fd = -1;
  OVMEM_FREE(ch);
  close(fd);
  if (_maxchanni > 0) _maxchanni--;
  return 1;
}

int kiv_channel_client_closed(int s) {
  if (s < 0 || s >= spr_size || spr[s].svrtype != SVRTYPE_ZSV) return 1;
  channel_t *ch = kiv_channel_of(spr[s].svri, spr[s].zengineno);
  if (ch == nullptr) return 1;
  header_t *hp = _ovheader_msg_make(CLIENT_CLOSED, 0);
  if (hp == nullptr) return -1;
  hp->type = 9;
  hp->etc = spr[s].pid;
  // The request's own client id and sequence: the client record may be reset already.
  hp->clid = spr[s].fclid;
  hp->seqno = spr[s].seqno;
  return ready_for_send_to_channel(ch, hp);
}
