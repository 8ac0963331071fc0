// The listener's handler connections: the table, the handlers' registration, the choice of the
// handler for a new client, the passing of client and access-log descriptors, and the closing
// of links that fail.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ovconfig.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovproc.h"
#include "ovshm.h"
#include "pyl.h"

// Tracks every connection from a handler process and hands it accepted client sockets and
// access-log files as passed descriptors. A connection enters through kiv_add in any free entry;
// its REGISTER message, read by kiv_read, moves it to the entry numbered by its handler index, and
// from then on it can be chosen for clients. ready_kivs counts the registered entries and must
// change together with their status, because its fall to zero blocks the listening points. Failed
// sends and hang-ups end in kiv_close, which resets the entry, so code holding a reference to it
// must not rely on its contents afterwards.
pyl_kiv_t *kiv_set = nullptr;
int kiv_size = 0;
int ready_kivs = 0;
int next_kivi = 0;

namespace {

struct alog_t {
  int logid;   // LOGGING record index, -1 free
  int filefd;  // -1 none
};
alog_t *alog = nullptr;
int alog_cnt = 0;

// Incremented before use, so the first connection gets 1 while a reset entry shows 0.
unsigned next_serial = 0;

// Overwrites without releasing: the caller must already have freed or moved link.rhp and saved the
// descriptor. The entry number is left alone, and link.fd is set to -1 because 0 would be a valid
// descriptor.
void init_kiv_elem(pyl_kiv_t &k) {
  k.fd = -1;
  k.pid = -1;
  k.status = 0;
  k.index = -1;
  k.err_cnt = 0;
  k.send_clifd = 0;
  k.accesslogfile_fd = -1;
  k.link = tproc_t{};
  k.link.fd = -1;
  k.link.type = TPROC_KIV;
  k.serial = 0;
}

// The handler's process row says it is running.
bool row_ready(int index) {
  const node_info_t *n = node();
  return _shms.tproc != nullptr && n != nullptr && index >= 0 && index < n->kiv && ovshm_kiv_row(_shms, index).status == 1;
}

// Registration alone is not enough to receive clients; the handler's shared process row must also
// show it running, so an entry can stop being ready without any message arriving here.
bool entry_ready(const pyl_kiv_t &k) { return k.fd >= 0 && k.status == 1 && row_ready(k.index); }

// A header-only message of the listener on a handler connection.
int reply_to_kiv(const pyl_kiv_t &k, int msgtype, int rcode) {
  header_t *hp = _ovheader_msg_make(msgtype, rcode);
  if (hp == nullptr) return -1;
  hp->type = TPROC_PYL;
  const int w = _ovwrite_procmsg_sync(k.fd, hp);
  OVMEM_FREE(hp);
  return w;
}

// Counts a failed send; the link goes after KIV_SEND_ERROR_LIMIT in a row.
void count_send_error(pyl_kiv_t &k, const char *code_text) {
  // A successful send sets the count back to 0, so only an unbroken run reaches the limit: with a
  // limit of 10, nine failures are just logged and the tenth closes the link. After that the entry
  // is reset, which is why the index is logged first.
  k.err_cnt++;
  // code_text is one of the fixed texts above with "%d ... %d"; the callers pick which.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  ovlog_errno(_orvane_my_logger, OVLOG_WARN, code_text, k.index, k.err_cnt);
#pragma GCC diagnostic pop
  if (k.err_cnt < KIV_SEND_ERROR_LIMIT) return;
  ovlog(_orvane_my_logger, OVLOG_WARN,
        "[PYL-00041] Failed to send fd to KIV for %d consecutive times. Close the KIV connection. KIV will re-connect to "
        "PYL. ",
        KIV_SEND_ERROR_LIMIT);
  kiv_close(&k);
}

// Whether the peer on fd is this node's handler `index`: same user as the listener, and the
// process the manager recorded for that handler. Anyone able to reach the socket file could
// otherwise take the node's clients.
bool peer_is_handler(int fd, int index) {
  const node_info_t *n = node();
  ucred cred{};
  socklen_t len = sizeof cred;
  const bool have = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred;
  // The order of the tests matters: the row is looked up only once the index is known to be in
  // range and the process table attached. Requiring a pid above 0 keeps a row whose pid is 0 from
  // matching.
  const bool ok = have && n != nullptr && index >= 0 && index < n->kiv && _shms.tproc != nullptr &&
                  cred.uid == geteuid() && cred.pid > 0 && cred.pid == ovshm_kiv_row(_shms, index).pid;
  if (!ok)
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[PYL-00071] Register request refused: the peer is not a KIV of this node. index=%d, fd=%d, pid=%d, uid=%d ",
          index, fd, have ? (int)cred.pid : -1, have ? (int)cred.uid : -1);
  return ok;
}

// Accepts or refuses the peer, moves the connection to the entry of its handler index, resets the
// in-flight counters, opens listening points, then answers and sends the open access logs. The
// caller owns hp and frees it, also after a refusal.
void kiv_register(pyl_kiv_t *kp, header_t *hp) {
  const int index = hp->svci.cd;
  // This is the sender's own claim, so it must not be used to index kiv_set before peer_is_handler
  // has accepted it.
  ovlog(_orvane_my_logger, OVLOG_INFO, "[PYL-00018] Received a register request from KIV. index=%d, fd=%d ", index,
        kp->fd);
  if (hp->type != TPROC_KIV || !peer_is_handler(kp->fd, index)) {
    const int fd = kp->fd;
    kiv_del(kp);
    close(fd);
    if (hp->type != TPROC_KIV)
      ovlog(_orvane_my_logger, OVLOG_WARN,
            "[PYL-00022] Internal error. The register message contains unknown type. type=%d ", hp->type);
    return;
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  getsockopt(kp->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);

  pyl_kiv_t &slot = kiv_set[index];
  // Example: a connection added in entry 0 registers as handler 2. Entry 0 is copied and reset, an
  // older connection in entry 2 moves to the first free entry, and the copy then goes into entry
  // 2. From here kp must point at the new place.
  if (kp != &slot) {
    const pyl_kiv_t conn = *kp;
    init_kiv_elem(*kp);
    kp->no = conn.no;
    if (slot.fd >= 0) {
      // An older connection of the same handler keeps a spare entry until it closes.
      if (slot.status == 1) {
        ovlog(_orvane_my_logger, OVLOG_WARN,
              "[PYL-00020] Internal error while registering KIV. KIV slot is already occupied by another active KIV. "
              "index=%d ",
              index);
        // The older connection continues as an unregistered one with status 0, so its later close
        // will not lower the count; it has to be taken off here.
        ready_kivs--;
      }
      // Moved out before the entry is reset: a reset entry would be the first free one, and
      // the old connection would be overwritten below, its close never seen and its descriptor
      // never closed. The new connection's entry, freed above, is always there to take it.
      const pyl_kiv_t old = slot;
      // kiv_add starts a fresh read state and serial, so both are put back: a half-read message
      // can continue, and the connection keeps the identity it had when it was polled.
      if (pyl_kiv_t *moved = kiv_add(old.fd, old.pid)) {
        moved->link = old.link;
        moved->serial = old.serial;
      }
      init_kiv_elem(slot);
      slot.no = index;
    }
    const int no = slot.no;
    slot = conn;
    slot.no = no;
    kp = &slot;
  }
  // A handler that registers again on the same connection is already counted.
  if (kp->status != 1) ready_kivs++;
  kp->pid = (int)cred.pid;
  kp->status = 1;
  kp->index = index;
  kp->send_clifd = 0;
  // Equal counters mean no sockets in flight, so descriptors sent over an earlier connection no
  // longer weigh on this handler's load. The node record cannot be null here, as peer_is_handler
  // requires it.
  node_info_t *n = node();
  n->recv_clifd[index] = 0;
  n->send_clifd[index] = 0;

  if (row_ready(index) && !_Bflag) {
    ovlog(_orvane_my_logger, OVLOG_INFO, "[PYL-00019] Adjusting the listening points for the newly registered KIV. index=%d ",
          index);
    prepare_listen_set(LISTEN_MASK_CLIENT, -1, -1);
  }
  // The handler's own points are prepared even under -B or while its row does not yet show it
  // running, unlike the client points above.
  prepare_listen_set(LISTEN_MASK_ZSV, index, -1);
  // The first registration has tried every point the boot opens: the start report is complete.
  if (boot_report_fd >= 0) close(boot_report_fd);
  boot_report_fd = -1;
  ovlog(_orvane_my_logger, OVLOG_INFO,
        "[PYL-00021] Successfully registered KIV. Start listening for this KIV. index=%d, fd=%d ", index, kp->fd);
  reply_to_kiv(*kp, ovmsg_reply_ok(REGISTER), 0);
  // Each failed send counts towards the error limit and may close the link, which resets the
  // entry; the descriptor is therefore tested again before each log.
  for (int a = 0; a < alog_cnt; ++a)
    if (alog[a].filefd > 0 && kp->fd >= 0) pass_filefd_to_kiv(alog[a].filefd, alog[a].logid, index);
}

// random() yields no negative values, so the remainder taken in choose_kiv is a valid candidate
// position.
long pyl_random() { return random(); }

}  // namespace

int init_kiv(int count) {
  const int bytes = (int)sizeof(pyl_kiv_t) * count;
  kiv_set = static_cast<pyl_kiv_t *>(OVMEM_ALLOC((size_t)bytes, "kiv set", OVMEM_GENERAL));
  if (kiv_set == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[PYL-00032] malloc failed. size=%d pyl_kiv.cpp:%d", bytes, __LINE__);
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    init_kiv_elem(kiv_set[i]);
    kiv_set[i].no = i;
  }
  kiv_size = count;
  ready_kivs = 0;
  next_kivi = 0;
  return 1;
}

// Bypasses kiv_close, so no listening points are blocked on the way. Clearing the pointers and
// counts leaves a second call nothing to do.
void pyl_free_kiv() {
  for (int i = 0; i < kiv_size; ++i) {
    if (kiv_set[i].link.rhp != nullptr) OVMEM_FREE(kiv_set[i].link.rhp);
    if (kiv_set[i].fd >= 0) close(kiv_set[i].fd);
  }
  if (kiv_set != nullptr) OVMEM_FREE(kiv_set);
  kiv_set = nullptr;
  kiv_size = 0;
  for (int a = 0; a < alog_cnt; ++a)
    if (alog[a].filefd >= 0) close(alog[a].filefd);
  if (alog != nullptr) OVMEM_FREE(alog);
  alog = nullptr;
  alog_cnt = 0;
}

namespace {

// Closes the connections whose handler has already hung up, though the loop has not read the
// close yet. A handler that comes back (restarted, or reconnecting after a notice) can be
// quicker than that; its older link must not hold the entry its new connection needs. The
// number closed.
int close_departed() {
  int n = 0;
  for (int i = 0; i < kiv_size; ++i) {
    pyl_kiv_t &k = kiv_set[i];
    if (k.fd < 0) continue;
    // A zero timeout makes this a pure check that cannot hold up the listener. POLLRDHUP has to be
    // asked for, while POLLHUP and POLLERR are reported regardless.
    pollfd p{k.fd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLHUP | POLLRDHUP | POLLERR))) continue;
    kiv_close(&k);
    n++;
  }
  return n;
}

// Searches once, and only if the table is full closes departed connections and searches again.
// When none could be closed, a second search would find the same full table, so it gives up with
// null.
pyl_kiv_t *free_entry() {
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < kiv_size; ++i)
      if (kiv_set[i].fd < 0) return &kiv_set[i];
    if (close_departed() == 0) break;
  }
  return nullptr;
}

}  // namespace

// Takes over fd: it is stored in the entry, or closed when no entry is free, so the caller must
// not close it after a null result. The new entry stays unregistered until REGISTER arrives.
pyl_kiv_t *kiv_add(int fd, int pid) {
  ovlog(_orvane_my_logger, OVLOG_INFO, "[PYL-00033] Adding a new KIV to the KIV set. fd=%d ", fd);
  if (pyl_kiv_t *e = free_entry()) {
    pyl_kiv_t &k = *e;
    init_kiv_elem(k);
    k.fd = fd;
    k.pid = pid;
    k.link.fd = fd;
    k.serial = ++next_serial;
    _ovset_fd(fd, 1);
    ovlog(_orvane_my_logger, OVLOG_INFO, "[PYL-00034] Found an unused slot for the new KIV. no=%d, fd=%d, status=%d, pid=%d ",
          k.no, fd, (int)k.status, pid);
    const node_info_t *n = node();
    if (n != nullptr && n->pylkiv_sndbufsize > 0) {
      int size = n->pylkiv_sndbufsize;
      if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) < 0)
        ovlog(_orvane_my_logger, OVLOG_WARN, "[KIV-00305] Failed to set the send socket buffer size of KIV socket to %d. ",
              size);
    }
    // Descriptor sends stay blocking but bounded: a handler that stops reading costs a failed
    // send, not the listener.
    timeval tv{KIV_SEND_TIMEOUT_MS / 1000, (KIV_SEND_TIMEOUT_MS % 1000) * 1000};
    // The limit is split into seconds and microseconds: 1000 ms gives 1 s and 0 us, and 1500 ms
    // would give 1 s and 500000 us.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return &k;
  }
  close(fd);
  ovlog(_orvane_my_logger, OVLOG_WARN, "[PYL-00035] Internal error. There are no unused slots in the KIV set. ");
  return nullptr;
}

// Frees a partly read message and resets the entry, but neither closes the descriptor nor adjusts
// ready_kivs. The caller needs its own copy of fd beforehand.
void kiv_del(pyl_kiv_t *kp) {
  ovlog(_orvane_my_logger, OVLOG_INFO, "[PYL-00036] Deleting an KIV from the KIV set. no=%d, fd=%d, status=%d, pid=%d ",
        kp->no, kp->fd, (int)kp->status, kp->pid);
  if (kp->link.rhp != nullptr) OVMEM_FREE(kp->link.rhp);
  const int no = kp->no;
  init_kiv_elem(*kp);
  kp->no = no;
}

void kiv_close(pyl_kiv_t *kp) {
  ovlog(_orvane_my_logger, OVLOG_INFO, "[PYL-00044] Closing KIV. status=%d, no=%d, fd=%d ", (int)kp->status, kp->no,
        kp->fd);
  // Only a registered connection was counted and has points of its own, so an unregistered one
  // closes without touching either. The blocking comes before kiv_del, which would reset the index
  // it needs.
  if (kp->status == 1) {
    ready_kivs--;
    if (ready_kivs <= 0) {
      ovlog(_orvane_my_logger, OVLOG_INFO, "[PYL-00045] There are no active KIV processes. Trying to block listening points. ");
      block_listen_set(LISTEN_MASK_ALL, -1, -1, 1);
    }
    block_listen_set(LISTEN_MASK_ZSV, kp->index, -1, 0);
  }
  const int fd = kp->fd;
  kiv_del(kp);
  if (fd >= 0) close(fd);
}

// Returns 0 while a message is still incomplete, keeping the partial state in link for the next
// call, and 1 after handling a whole one.
int kiv_read(pyl_kiv_t *kp) {
  const int r = read_tprocmsg_async(&kp->link);
  if (r == 1) return 0;
  if (r <= 0) {
    if (kp->link.rhp != nullptr) OVMEM_FREE(kp->link.rhp);
    kp->link.rhp = nullptr;
    kp->link.rlength = 0;
    kiv_close(kp);
    return -1;
  }
  // The message is detached from the link before dispatch because kiv_register may delete or move
  // the entry. Left attached, it would be freed by kiv_del while still in use, and then again
  // below.
  header_t *hp = kp->link.rhp;
  kp->link.rhp = nullptr;
  kp->link.rlength = 0;
  switch (hp->msgtype) {
    case REGISTER: kiv_register(kp, hp); break;
    case CLILISTEN: clilisten_request(-1, hp); break;
    default:
      ovlog(_orvane_my_logger, OVLOG_WARN, "[PYL-00017] Internal error. Unexpected message type from KIV. msgtype=%d ",
            hp->msgtype);
      reply_to_kiv(*kp, ovmsg_reply_err(REGISTER), OVRC_UNHANDLED_MSG);
      break;
  }
  OVMEM_FREE(hp);
  return 1;
}

// With maxuser 100 the bound starts at 200: loads 30, 12 and 12 leave entries 1 and 2 as
// candidates, while a load of exactly 200 never qualifies. The ncand test in the equality branch
// is what keeps such a load out.
int choose_kiv(const kiv_load_t *kivs, int count, int maxuser, int *next, long (*rnd)()) {
  int min = 2 * maxuser;
  int cand[KIV_CHOICE_CANDIDATES];
  int ncand = 0;
  for (int i = 0; i < count; ++i) {
    if (!kivs[i].ready) continue;
    if (kivs[i].load < min) {
      min = kivs[i].load;
      ncand = 0;
      cand[ncand++] = i;
    } else if (kivs[i].load == min && ncand > 0 && ncand < KIV_CHOICE_CANDIDATES) {
      cand[ncand++] = i;
    }
  }
  if (ncand > 0) return cand[rnd() % ncand];
  // Everyone is at or above the bound: take turns, first among those still below maxuser.
  for (int pass = 0; pass < 2; ++pass) {
    for (int k = 0; k < count; ++k) {
      // *next is stored as i + 1 and may equal count; the remainder wraps it, so 3 of 3 starts
      // again at entry 0. The first pass looks at clicount alone: with maxuser 100, a handler
      // holding 90 clients with 115 in flight is over the load bound but still preferred here.
      const int i = ((*next < 0 ? 0 : *next) + k) % count;
      if (!kivs[i].ready || (pass == 0 && kivs[i].clicount >= maxuser)) continue;
      *next = i + 1;
      return i;
    }
  }
  return -1;
}

// Owns fd and closes it on every path, and returns 1 even when the client was refused. A kivi of 0
// or more names a fixed handler with no fallback to another; a negative one lets choose_kiv
// decide.
int pass_socket_to_kiv(int fd, int msgtype, int port, int kivi) {
  if (ready_kivs <= 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[PYL-00043] There are no active KIV processes to handle the new connection. Blocking listening points. fd=%d, "
          "msgtype=%d, port=%d, kivno=%d ",
          fd, msgtype, port, kivi);
    block_listen_set(LISTEN_MASK_ALL, -1, -1, 1);
    close(fd);
    return 1;
  }
  auto refuse = [&]() {
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[PYL-00042] Failed to allocate KIV for the new connection. fd=%d, msgtype=%d, port=%d, kivno=%d ", fd, msgtype,
          port, kivi);
    close(fd);
    return 1;
  };
  int chosen = kivi;
  if (kivi >= 0) {
    if (kivi >= kiv_size || !entry_ready(kiv_set[kivi])) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[PYL-00037] Failed to find a suitable KIV for the new connection. kivno=%d ",
            kivi);
      return refuse();
    }
  } else {
    const node_info_t *n = node();
    // Positions here are entry numbers, so the result indexes kiv_set directly. Entries that are
    // not ready get only their flag filled in, which suffices because choose_kiv reads nothing
    // else of them.
    kiv_load_t loads[101];
    const int count = kiv_size < 101 ? kiv_size : 101;
    for (int i = 0; i < count; ++i) {
      const pyl_kiv_t &k = kiv_set[i];
      loads[i].ready = entry_ready(k);
      if (!loads[i].ready) continue;
      const int h = k.index;
      loads[i].clicount = n->clicount[h];
      // Sockets sent but not yet taken count as load, so a burst is spread before the handlers
      // catch up: 40 clients held, 55 sent and 52 received give 43.
      loads[i].load = (int)((long)n->clicount[h] + (long)n->send_clifd[h] - (long)n->recv_clifd[h]);
    }
    chosen = choose_kiv(loads, count, kiv_maxuser, &next_kivi, pyl_random);
    if (chosen < 0) {
      ovlog(_orvane_my_logger, OVLOG_WARN,
            "[PYL-00038] Failed to find a suitable KIV for the new connection. Trying to block listening points. kivno=%d ",
            kivi);
      block_listen_set(LISTEN_MASK_ALL, -1, -1, 1);
      return refuse();
    }
  }
  pyl_kiv_t &k = kiv_set[chosen];
  if (send_fd(k.fd, fd, k.pid, msgtype, port) < 0) {
    count_send_error(k, "[PYL-00039] Failed to send client connection to KIV. KIV index=%d, consecutive errors=%d ");
  } else {
    k.err_cnt = 0;
    // Only clients placed by choice enter the in-flight count; those for a fixed handler do not.
    if (kivi < 0) {
      k.send_clifd++;
      node()->send_clifd[k.index]++;
    }
  }
  // The handler has its own duplicate after a successful send, so this copy must go. After a
  // failed send this drops the client, as no other handler is tried.
  close(fd);
  return 1;
}

// Unlike a client socket, fd stays open here because the log table keeps it for handlers that
// register later. A negative kivi sends to each ready handler whose last sent log descriptor
// differs; a direct call needs only an open link, so registration can use it before the row shows
// the handler running.
int pass_filefd_to_kiv(int fd, int logid, int kivi) {
  if (kivi < 0) {
    for (int i = 0; i < kiv_size; ++i) {
      const pyl_kiv_t &k = kiv_set[i];
      if (entry_ready(k) && (k.accesslogfile_fd != fd || fd < 1)) pass_filefd_to_kiv(fd, logid, k.index);
    }
    return 1;
  }
  if (kivi >= kiv_size) return 1;
  pyl_kiv_t &k = kiv_set[kivi];
  if (k.fd < 0) return 1;
  if (send_fd(k.fd, fd, k.pid, ACCESSLOG_FD, logid) < 0) {
    count_send_error(k, "[PYL-00069] Failed to send accesslog file descriptor to KIV. KIV index=%d, consecutive errors=%d ");
    return 1;
  }
  k.err_cnt = 0;
  k.accesslogfile_fd = fd;
  return 1;
}

// Having no access logs configured is a success with no table; the loops over alog_cnt then do
// nothing.
int init_accesslog() {
  const node_info_t *n = node();
  alog_cnt = n != nullptr && n->accesslog_count > 0 ? n->accesslog_count : 0;
  if (alog_cnt == 0) return 1;
  const int bytes = (int)sizeof(alog_t) * alog_cnt;
  alog = static_cast<alog_t *>(OVMEM_ALLOC((size_t)bytes, "accesslog fds", OVMEM_GENERAL));
  if (alog == nullptr) {
    alog_cnt = 0;
    ovlog(_orvane_my_logger, OVLOG_WARN, "[PYL-00032] malloc failed. size=%d pyl_kiv.cpp:%d", bytes, __LINE__);
    return -1;
  }
  for (int a = 0; a < alog_cnt; ++a) alog[a] = {-1, -1};
  return 1;
}

// Returns 0 without answering when the access-log thread is off or the request has no log number
// or path. The path follows the header directly in the message.
int accesslog_open_request(const header_t *hp) {
  const system_info_t *sys = _shmc.sysinfo;
  const bool thread_on = _shmc.kiv_thread != nullptr && sys != nullptr && sys->kiv_thread_count > 0 &&
                         _shmc.kiv_thread[0].accesslog_thread != 0;
  const int logid = hp->clid;
  if (!thread_on || logid < 0 || hp->svci.len <= 0) return 0;
  const char *path = reinterpret_cast<const char *>(hp + 1);
  const int fd = open(path, hp->svci.flags | O_CLOEXEC, (mode_t)node()->logperm);
  if (fd < 0) {
    ovlog_trace_errno("access log %s could not be opened", path);
    return -1;
  }
  _ovset_fd(fd, 1);
  alog_t *slot = nullptr;
  // An entry already holding this log is looked for before a free one, so that reopening replaces
  // the file instead of using a second entry.
  for (int a = 0; a < alog_cnt && slot == nullptr; ++a)
    if (alog[a].logid == logid) slot = &alog[a];
  for (int a = 0; a < alog_cnt && slot == nullptr; ++a)
    if (alog[a].logid == -1) slot = &alog[a];
  if (slot == nullptr) {
    close(fd);
    return -1;
  }
  // The new file was opened while the old one was still open, so their descriptor numbers differ
  // and the comparison in pass_filefd_to_kiv sees a change.
  if (slot->filefd > 0) close(slot->filefd);
  slot->logid = logid;
  slot->filefd = fd;
  // Without this flag the file is only stored, and handlers get it when they register.
  if (hp->svci.cd != 0) pass_filefd_to_kiv(fd, logid, -1);
  return pyl_send_to_mox(ovmsg_reply_ok(ACCESSLOG_OPEN), 0, hp->clid, 0, 0);
}
