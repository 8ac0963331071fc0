// Links between the managers of a multi-node domain. Each manager keeps one TCP link to every
// other node's manager: it connects at start (non-blocking, 30 seconds at most), registers with
// NODE_REGISTER carrying the domain id, and accepts the links the other managers open. Messages
// travel with the header in network byte order; a link writes and reads without blocking and
// queues what it cannot send at once.
#include "mox_node.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mox.h"
#include "mox_link.h"
#include "mox_shm.h"
#include "mox_svc.h"
#include "ovconfig.h"
#include "ovlog.h"
#include "ovcfg_lookup.h"
#include "ovcfgrec.h"
#include "ovmem.h"
#include "ovnet.h"
#include "ovproc.h"
#include "ovshm.h"

// Holds two entries per node. Slots 0 to mox_node_count - 1 are indexed by node number; the upper
// half holds accepted connections until their NODE_REGISTER says which node they belong to. With 3
// nodes the table has 6 slots, and 3, 4 and 5 are spare.
node_t *mox_node_tab = nullptr;
int mox_node_tab_size = 0;
int mox_node_count = 0;
int mox_domain_id = 0;
int mox_node_live = 0;
// Ring neighbours by node number, skipping nodes that are not up; -1 while no other node is up.
// compute_ring refreshes them, so code that changes a link's status or descriptor calls it
// afterwards.
int next_nodeno = -1;
int prev_nodeno = -1;
int linked_nodes = 0;
int dynamic_svcreg_sw = 0;
// One flat array of rows, maxkiv_system entries wide, one row per node: handler k of node n is at
// n * maxkiv_system + k. With a width of 4, handler 3 of node 2 is entry 11.
nkiv_t *nkiv = nullptr;
int maxkiv_system = 1;
listen_t _nlisten{};
// Upper bound on a received body, checked before memory is allocated for it. It starts at 1048576
// bytes, and init_node can raise it but not lower it.
int node_body_max = 1 << 20;

namespace {

// The two limits together allow ten retries ten seconds apart, so a busy port is given about 100
// seconds before mox_listen_for_node reports failure.
constexpr int LISTEN_RETRY_SECONDS = 10;
constexpr int LISTEN_RETRY_LIMIT = 10;
constexpr int NODE_SVC_NAME = sizeof(node_svc_entry_t::name);

// What the last node_poll_add entered, so that node_poll_handle can map events back to slots.
std::vector<int> poll_slots;  // slot, or -1 for the listener

bool valid_slot(int i) { return i >= 0 && i < mox_node_tab_size; }
bool valid_nodeno(int n) { return n >= 0 && n < mox_node_count; }

// Used for the three header fields that write_to_node_async keeps in host order in the stored
// message. When _endian is 1 the value passes through unchanged.
int32_t to_node_order(int32_t v) { return _endian == 1 ? v : (int32_t)htonl((uint32_t)v); }

// Returns null unless shared memory is attached and n is below both the local node count and the
// one in shared memory, so callers have a single test to make before they use an entry.
const node_sysinfo_t *sysinfo_of(int n) {
  if (_shmc.node_sysinfo == nullptr || !valid_nodeno(n) || _shmc.sysinfo == nullptr ||
      n >= _shmc.sysinfo->node_count)
    return nullptr;
  return &_shmc.node_sysinfo[n];
}

// Slot numbers may be passed as well: a spare slot lies past the node range and yields an empty
// string, which lets the log calls use it without a check.
const char *node_name(int n) {
  const node_sysinfo_t *s = sysinfo_of(n);
  return s != nullptr ? s->name : "";
}

// Publishes a link's state in shared memory. This node's own entry is left alone, and the time
// stamp moves only when the status becomes 1, so it keeps the moment of the last start after the
// node goes down.
void set_stat(int n, int status) {
  if (_shms.node == nullptr || !valid_nodeno(n) || n == my_nodeno) return;
  _shms.node[n].status = status;
  if (status == 1) _shms.node[n].nstime = mox_now;
}

// Takes the pointer by reference so that the slot's own field becomes null; a second call on the
// same field then does nothing.
void free_msg(header_t *&hp) {
  if (hp != nullptr) OVMEM_FREE(hp);
  hp = nullptr;
}

// Returns how many messages were dropped, which node_close reports. Clearing q_refused lets the
// next refusal be logged again.
int drop_queue(node_t &s) {
  s.q_refused = 0;
  return ovmsg_queue_drop_all(&s.q, nullptr);
}

// Resets a slot's link state; its send queue stays (messages may wait for a link to come up).
void reset_link(node_t &s) {
  s.fd = -1;
  s.fd2 = -1;
  s.status = NODE_ST_NONE;
  s.etime = 0;
  s.trycount = 0;
  s.rlength = 0;
  s.wlength = 0;
  s.rtime = 0;
  s.close_pending = 0;
  free_msg(s.rhp);
  free_msg(s.whp);
}

// The address another node's link must come from, in network order; 0 when it cannot be known.
uint32_t configured_addr(int n) {
  const node_sysinfo_t *s = sysinfo_of(n);
  if (s == nullptr) return 0;
  if (s->ip != 0 && s->ip != 0xffffffffu) return s->ip;
  char host[sizeof s->nodename + 1];
  std::memcpy(host, s->nodename, sizeof s->nodename);
  host[sizeof s->nodename] = '\0';
  const uint32_t a = _orvane_getipbyname(host);
  return (a == 0 || a == 0xffffffffu) ? 0 : a;
}

// IPv4 address of the link's peer in network order (an IPv4-mapped IPv6 peer counts as IPv4);
// 0 when it cannot be read.
uint32_t peer_addr(int fd, char *text, size_t size) {
  text[0] = '\0';
  ov_sockaddr_t sa{};
  if (ov_sockaddr_getpeername(&sa, fd) < 0) return 0;
  if (sa.family == AF_INET) {
    inet_ntop(AF_INET, &sa.sa.sin.sin_addr, text, (socklen_t)size);
    return sa.sa.sin.sin_addr.s_addr;
  }
  // The IPv4 address sits in the last four of the sixteen bytes of a mapped address, hence offset
  // 12. They are already in network order, so a plain copy can be compared with configured_addr.
  if (sa.family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&sa.sa.sin6.sin6_addr)) {
    uint32_t a;
    std::memcpy(&a, &sa.sa.sin6.sin6_addr.s6_addr[12], 4);
    inet_ntop(AF_INET, &a, text, (socklen_t)size);
    return a;
  }
  // A true IPv6 peer gets its text for the log but still returns 0, which node_register_msg treats
  // as an unknown origin.
  if (sa.family == AF_INET6) inet_ntop(AF_INET6, &sa.sa.sin6.sin6_addr, text, (socklen_t)size);
  return 0;
}

// Every registered handler of this node that is connected.
template <typename F>
void each_local_kiv(F f, bool ready_only) {
  for (int k = 0; k < mox_kiv_count; ++k) {
    const int t = mox_kiv[k].tproci;
    if (t < 0 || t >= tproc_size || tproc[t].fd < 0 || tproc[t].type != TPROC_KIV) continue;
    if (tproc[t].status != MOX_TPROC_REGISTERED) continue;
    if (ready_only && !mox_kiv[k].nkiv_reg_safe) continue;
    f(k, t);
  }
}

// A slot that held an accepted connection which never registered: freed, descriptor closed.
void spare_close(int i) {
  node_t &s = mox_node_tab[i];
  const int fd = s.fd;
  drop_queue(s);
  reset_link(s);
  if (fd >= 0) close(fd);
}

// Sends the first message that waited for a link. The test for an empty queue comes first because
// dequeue_node_q logs an empty queue as an internal error.
void start_queued(int i) {
  node_t &s = mox_node_tab[i];
  if (s.fd < 0 || s.whp != nullptr || s.q.head == nullptr) return;
  s.whp = dequeue_node_q(i);
  s.wlength = 0;
  if (s.whp != nullptr) reply_to_node(i);
}

// Does nothing while dynamic registration is off or when this node has no runtime services to
// announce. The message belongs to ready_for_send_to_node once passed on.
void send_svc_table(int n) {
  if (!dynamic_svcreg_sw) return;
  header_t *hp = make_dynsvctab_for_rnode();
  if (hp != nullptr) ready_for_send_to_node(n, hp);
}

void accept_nodes() {
  // At most 64 connections are taken per pass, so that a burst of them cannot hold up the links
  // already open. The rest stay in the backlog, and poll reports the listener again.
  for (int k = 0; k < 64; ++k) {
    const int fd = _ovnetwork_accept(_nlisten.fd);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[MOX-00082] Accept failed (_ovnetwork_accept). fd=%d ",
                    _nlisten.fd);
      return;
    }
    // Descriptors at or above the limit are refused here, before they can enter the table;
    // node_connect_nb applies the same limit to outgoing links.
    if (fd >= MOX_FD_SETSIZE) {
      close(fd);
      continue;
    }
    node_add(fd, -1);
  }
}

// Reads and dispatches several complete messages from one slot, up to MOX_READS_PER_PASS, so that
// a busy node cannot starve the others. The descriptor is compared before each read because a
// handler may close the link or, for NODE_REGISTER, move it to another slot; this slot must then
// not be read further.
void read_link(int i) {
  node_t &s = mox_node_tab[i];
  const int fd = s.fd;
  for (int k = 0; k < MOX_READS_PER_PASS && s.fd == fd && fd >= 0; ++k) {
    const int r = read_nodemsg_async(i);
    if (r == 1) return;
    if (r == 2) {
      header_t *hp = s.rhp;
      // The message is detached from the slot before it is dispatched. Handlers may call
      // reset_link, which frees s.rhp; detached, the message stays valid until the handler returns
      // and is freed once, here.
      s.rhp = nullptr;
      s.rlength = 0;
      s.ltime = mox_now;
      node_dispatch(i, hp);
      OVMEM_FREE(hp);
      continue;
    }
    if (r < 0) {
      // An accepted connection has no node behind it, so it is closed by spare_close; node_close
      // would also log a node, publish its status and recompute the ring.
      if (s.status == NODE_ST_ACCEPTED) {
        ovlog(_orvane_my_logger, OVLOG_WARN,
              "[MOX-00091] Error while reading from an unregistered node. Closing connection. nodei=%d ", i);
        spare_close(i);
      } else {
        ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00092] Error while reading from a node. Closing connection. node=%s ",
              node_name(i));
        node_close(i);
      }
      return;
    }
    // End of file.
    if (s.status == NODE_ST_ACCEPTED)
      spare_close(i);
    else
      node_close(i);
    return;
  }
}

int bad_count(const header_t *hp, int count) {
  ovlog(_orvane_my_logger, OVLOG_WARN,
        "[MOX-00191] Internal error. Invalid entry count in a node message. msgtype=%d, count=%d, len=%d ", hp->msgtype,
        count, hp->svci.len);
  return -1;
}

int bad_number(const header_t *hp, int nodeno, int kivi) {
  ovlog(_orvane_my_logger, OVLOG_WARN,
        "[MOX-00192] Internal error. Invalid node or handler number in a node message. msgtype=%d, nodeno=%d, kivi=%d ",
        hp->msgtype, nodeno, kivi);
  return -1;
}

}  // namespace

// --- Tables ---

int init_node_table(int count, int my_no, int domain_id, int maxkiv) {
  free_node_table();
  mox_node_count = count > 0 ? count : 1;
  my_nodeno = my_no;
  mox_domain_id = domain_id;
  maxkiv_system = maxkiv > 0 ? maxkiv : 1;
  mox_node_tab_size = 2 * mox_node_count;
  const size_t tsize = sizeof(node_t) * (size_t)mox_node_tab_size;
  mox_node_tab = static_cast<node_t *>(OVMEM_ALLOC(tsize, "node table", OVMEM_INIT));
  const size_t ksize = sizeof(nkiv_t) * (size_t)mox_node_count * (size_t)maxkiv_system;
  nkiv = static_cast<nkiv_t *>(OVMEM_ALLOC(ksize, "nkiv table", OVMEM_INIT));
  if (mox_node_tab == nullptr || nkiv == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00009] malloc failed. size=%d mox_node.cpp:%d", (int)(tsize + ksize),
          __LINE__);
    free_node_table();
    return -1;
  }
  std::memset(mox_node_tab, 0, tsize);
  std::memset(nkiv, 0, ksize);
  // Zeroed memory is not enough: descriptor 0 is a valid one, so fd and fd2 must be set to -1
  // before a slot counts as free.
  for (int i = 0; i < mox_node_tab_size; ++i) init_node_elem(i);
  for (int n = 0; n < mox_node_count; ++n) set_stat(n, 0);
  next_nodeno = prev_nodeno = -1;
  linked_nodes = 0;
  dynamic_svcreg_sw = 0;
  return 1;
}

// Collects the table sizes from shared memory and falls back to a single node with one handler
// where it is absent. The rows of nkiv share one width, so maxkiv is the largest handler count
// found on any node.
int init_node() {
  const system_info_t *sys = _shmc.sysinfo;
  const node_info_t *n = _shmc.node;
  const domain_info_t *d = _shmc.domain;
  const int count = sys != nullptr ? sys->node_count : 1;
  int maxkiv = 1;
  for (int k = 0; k < count && _shmc.node_sysinfo != nullptr; ++k)
    if (_shmc.node_sysinfo[k].kiv > maxkiv) maxkiv = _shmc.node_sysinfo[k].kiv;
  const int my = n != nullptr ? n->no : (mox_node_index >= 0 ? mox_node_index : 0);
  mox_node_live = d != nullptr ? 2 * d->nliveinq : 0;
  // The largest legitimate bodies are a CFGADD of the whole service table and the service-name
  // lists; anything far above is a broken or hostile peer.
  constexpr int RECORD = static_cast<int>(sizeof(svc_config_s));
  // The 4096 bytes leave room for what surrounds the records. If a record took 512 bytes, 4000
  // service slots would give 2048000 + 4096 = 2052096, which is above 1048576 and becomes the new
  // limit; with 1000 slots the limit would stay as it is.
  if (sys != nullptr && sys->svc_alloc_count > 0 && RECORD * sys->svc_alloc_count + 4096 > node_body_max)
    node_body_max = RECORD * sys->svc_alloc_count + 4096;
  _nlisten = listen_t{};
  // Set explicitly because the cleared structure would hold 0, and mox_close_node_listen closes
  // any descriptor that is not negative.
  _nlisten.fd = -1;
  return init_node_table(count, my, d != nullptr ? d->domain_id : 0, maxkiv);
}

// Releases memory only and closes no descriptor; mox_node_end does that and has to run first while
// links are open. It also works after a partly failed init_node_table, when one of the two tables
// may be null.
void free_node_table() {
  if (mox_node_tab != nullptr) {
    for (int i = 0; i < mox_node_tab_size; ++i) {
      node_t &s = mox_node_tab[i];
      drop_queue(s);
      free_msg(s.rhp);
      free_msg(s.whp);
    }
    OVMEM_FREE(mox_node_tab);
  }
  if (nkiv != nullptr) OVMEM_FREE(nkiv);
  mox_node_tab = nullptr;
  nkiv = nullptr;
  mox_node_tab_size = 0;
}

void init_node_elem(int i) {
  if (!valid_slot(i)) return;
  node_t &s = mox_node_tab[i];
  s.fd = s.fd2 = -1;
  s.status = NODE_ST_NONE;
  s.ltime = mox_now;
  s.etime = 0;
  s.trycount = s.rlength = s.wlength = 0;
  s.rtime = 0;
  s.close_pending = 0;
}

// Puts a connected descriptor into a slot. reset_link clears the previous state first, so rtime
// must be set after this call, not before. Messages in the slot's queue survive and can go out on
// the new link. Non-blocking mode is required by the read and write loops, which stop at EAGAIN.
int make_node_ready(int i, int fd, int status) {
  if (!valid_slot(i)) return -1;
  node_t &s = mox_node_tab[i];
  reset_link(s);
  s.fd = fd;
  s.status = status;
  s.ltime = mox_now;
  _ovset_fl(fd, O_NONBLOCK);
  _ovset_fd(fd, 1);
  ovsock_disable_nagle(fd);
  return 1;
}

// With a node number in pos the descriptor becomes that node's link at once; with a negative pos
// it goes to a spare slot and waits for registration. The descriptor is owned here from the start:
// it is closed on every failure, so the caller must not close it again. Returns the slot, or -1.
int node_add(int fd, int pos) {
  if (pos >= 0) {
    if (!valid_nodeno(pos)) {
      close(fd);
      return -1;
    }
    node_t &s = mox_node_tab[pos];
    // The node already has a link, which is moved to a spare slot instead of being cut. The target
    // must have no descriptor and no queue, because the copy below overwrites the whole entry.
    if (s.fd >= 0) {
      int spare = -1;
      for (int i = mox_node_count; i < mox_node_tab_size; ++i)
        if (mox_node_tab[i].fd < 0 && mox_node_tab[i].fd2 < 0 && mox_node_tab[i].q.head == nullptr) {
          spare = i;
          break;
        }
      if (spare < 0) {
        close(fd);
        ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00115] Cannot add node to the table. No free slot. ");
        return -1;
      }
      node_t &o = mox_node_tab[spare];
      o = s;
      // The queue stays with the node's own slot, so its messages go out on the new link. Without
      // an empty queue here both slots would refer to the same messages.
      o.q = ovmsg_queue_t{};
      // The moved slot now owns the partly read and partly written messages. These pointers must
      // be cleared, or reset_link inside make_node_ready would free memory the spare slot still
      // uses.
      s.rhp = s.whp = nullptr;
    }
    make_node_ready(pos, fd, NODE_ST_UP);
    set_stat(pos, 1);
    start_queued(pos);
    return pos;
  }
  // The first round looks for a free slot and, if there is none, closes stale connections; the
  // second round looks again and can take a slot freed that way.
  for (int attempt = 0; attempt < 2; ++attempt) {
    for (int i = mox_node_count; i < mox_node_tab_size; ++i) {
      node_t &s = mox_node_tab[i];
      if (s.fd >= 0 || s.fd2 >= 0 || s.status != NODE_ST_NONE) continue;
      make_node_ready(i, fd, NODE_ST_ACCEPTED);
      return i;
    }
    // Make room as the peer table does: connections that were accepted long ago and never
    // registered would otherwise keep every other node out.
    for (int i = mox_node_count; i < mox_node_tab_size; ++i) {
      node_t &s = mox_node_tab[i];
      if (s.status == NODE_ST_ACCEPTED && s.fd >= 0 && mox_now - s.ltime > NODE_CONNECT_SECONDS) spare_close(i);
    }
  }
  ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00114] Cannot add node to the table. nodeno=%d ", -1);
  close(fd);
  return -1;
}

// Clears the slot without closing the descriptor. node_register_msg relies on this when it carries
// the descriptor from a spare slot to the node's own.
int node_del(int i) {
  if (!valid_slot(i)) return -1;
  node_t &s = mox_node_tab[i];
  if (s.fd < 0)
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00116] Deleting node, but node appears to have already closed. fd=%d, nodeno=%d ",
          s.fd, i);
  reset_link(s);
  s.ltime = mox_now;
  return 1;
}

// Walks upwards from this node and wraps at the end. Node 2 of 4 tries 3, 0 and then 1. A node
// whose registration is still under way is passed over.
int compute_next_nodeno() {
  for (int k = 1; k < mox_node_count; ++k) {
    const int n = (my_nodeno + k) % mox_node_count;
    const int st = mox_node_tab[n].status;
    if (st == NODE_ST_UP || st == NODE_ST_LINKED6) return n;
  }
  return -1;
}

int compute_prev_nodeno() {
  for (int k = 1; k < mox_node_count; ++k) {
    // The second addition is needed because % keeps the sign in C++: for node 0 of 4 and k = 1, -1
    // % 4 is -1, and adding 4 gives node 3.
    const int n = ((my_nodeno - k) % mox_node_count + mox_node_count) % mox_node_count;
    const int st = mox_node_tab[n].status;
    if (st == NODE_ST_UP || st == NODE_ST_LINKED6) return n;
  }
  return -1;
}

void compute_ring() {
  if (mox_node_tab == nullptr) return;
  next_nodeno = compute_next_nodeno();
  prev_nodeno = compute_prev_nodeno();
  // Counts open descriptors rather than nodes that are up, so linked_nodes also includes links
  // still waiting for the answer to their registration.
  int linked = 0;
  for (int n = 0; n < mox_node_count; ++n)
    if (n != my_nodeno && mox_node_tab[n].fd >= 0) linked++;
  linked_nodes = linked;
}

// Skips nodes that already have a link or an attempt under way, so calling it again touches idle
// slots only. The result counts connections made at once; those in progress are finished later by
// node_connect_check.
int connect_to_allnode() {
  int connected = 0;
  for (int n = 0; n < mox_node_count; ++n) {
    if (n == my_nodeno) continue;
    node_t &s = mox_node_tab[n];
    if (s.status != NODE_ST_NONE || s.fd >= 0 || s.fd2 >= 0) continue;
    if (node_connect_nb(n) == 1) connected++;
  }
  compute_ring();
  return connected;
}

// Returns 1 when listening, 0 when the port is in use and another try is due later, and -1 when it
// gives up. node_poll_handle calls it on each pass in the retry state, so rtime holds back
// attempts that come too early.
int mox_listen_for_node() {
  const node_info_t *n = _shmc.node;
  if (n == nullptr) return -1;
  if (_nlisten.status == NLISTEN_RETRY && mox_now < _nlisten.rtime) return 0;
  ov_sockaddr_t sa{};
  if (ov_sockaddr_info_get_numeric(&sa, "0.0.0.0", AF_INET, n->nodeport) < 0 || n->nodeport <= 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00118] Failed to set up listen socket. name=%s, port=%d, err=%d ",
          "NodePort", n->nodeport, 0);
    _nlisten.status = NLISTEN_NONE;
    return -1;
  }
  const int fd = _ovnetwork_listen_sockaddr(&sa, n->listenbacklog > 0 ? n->listenbacklog : 128, n->sendbufsize,
                                            n->recvbufsize, 0, n->bind_ipv6_only);
  if (fd < 0) {
    // Saved at once, since logging may change errno before it is tested and printed.
    const int err = errno;
    if (err == EADDRINUSE && _nlisten.retry < LISTEN_RETRY_LIMIT) {
      ovlog(_orvane_my_logger, OVLOG_WARN,
            "[MOX-00117] Failed to set up listen socket. Port is in use. Retry in %d seconds. name=%s, port=%d, err=%d ",
            LISTEN_RETRY_SECONDS, "NodePort", n->nodeport, err);
      _nlisten.retry++;
      _nlisten.status = NLISTEN_RETRY;
      _nlisten.rtime = mox_now + LISTEN_RETRY_SECONDS;
      return 0;
    }
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00118] Failed to set up listen socket. name=%s, port=%d, err=%d ",
          "NodePort", n->nodeport, err);
    // Leaving the retry state is what ends the attempts, because node_poll_handle looks only at
    // NLISTEN_RETRY.
    _nlisten.status = NLISTEN_NONE;
    return -1;
  }
  _ovset_fl(fd, O_NONBLOCK);
  _ovset_fd(fd, 1);
  _nlisten.fd = fd;
  _nlisten.sa = sa;
  _nlisten.status = NLISTEN_LISTENING;
  return 1;
}

void mox_close_node_listen() {
  if (_nlisten.fd >= 0) close(_nlisten.fd);
  _nlisten.fd = -1;
  _nlisten.status = NLISTEN_NONE;
}

void mox_node_end() {
  for (int i = 0; i < mox_node_tab_size && mox_node_tab != nullptr; ++i) {
    node_t &s = mox_node_tab[i];
    const int fd = s.fd, fd2 = s.fd2;
    drop_queue(s);
    reset_link(s);
    if (fd >= 0) close(fd);
    if (fd2 >= 0) close(fd2);
  }
  mox_close_node_listen();
}

// --- Links ---

int node_connect_nb(int nodeno) {
  const node_sysinfo_t *si = sysinfo_of(nodeno);
  const node_info_t *me = _shmc.node;
  if (si == nullptr || nodeno == my_nodeno) return -1;
  node_t &s = mox_node_tab[nodeno];
  uint32_t ip = si->ip;
  char host[sizeof si->nodename + 1];
  std::memcpy(host, si->nodename, sizeof si->nodename);
  host[sizeof si->nodename] = '\0';
  if (ip == 0 || ip == 0xffffffffu) {
    const uint32_t a = _orvane_getipbyname(host);
    if (a != 0 && a != 0xffffffffu) {
      // The address found is stored in shared memory, so later connects and the origin check in
      // configured_addr use it without another lookup.
      _shmc.node_sysinfo[nodeno].ip = a;
      ip = a;
    }
  }
  int fd = -1;
  const int r = _ovnetwork_connect_nb(host, ip, si->nodeport, &fd, me != nullptr ? me->sendbufsize : 0,
                                      me != nullptr ? me->recvbufsize : 0);
  if (r < 0 || fd < 0) {
    ovlog_trace("node_connect_nb: connect to node %d (%s:%d) failed", nodeno, host, si->nodeport);
    s.status = NODE_ST_NONE;
    return -1;
  }
  if (fd >= MOX_FD_SETSIZE) {
    close(fd);
    s.status = NODE_ST_NONE;
    return -1;
  }
  if (r == 1) {
    // The slot must have its descriptor before the registration is sent, because
    // ready_for_send_to_node discards messages for a slot without one. rtime opens the period in
    // which node_register_msg may prefer this link over an incoming one.
    make_node_ready(nodeno, fd, NODE_ST_REG_SENT);
    s.rtime = mox_now;
    set_stat(nodeno, 1);
    send_to_node_nodata(nodeno, NODE_REGISTER, 0, 0, mox_domain_id);
    return 1;
  }
  _ovset_fd(fd, 1);
  // A connection in progress is kept in fd2, with fd still -1. Code that sends or reads tests fd
  // and so leaves it alone until node_connect_check moves it over.
  s.fd2 = fd;
  s.status = NODE_ST_CONNECTING;
  s.etime = mox_now + NODE_CONNECT_SECONDS;
  set_stat(nodeno, 0);
  return 0;
}

// Finishes a connection in progress. It is called with the poll events, or with 0 to check the
// time limit alone. Returns 1 when connected, 0 while still waiting, and -1 when it failed or the
// slot has no attempt under way.
int node_connect_check(int nodeno, short revents) {
  if (!valid_nodeno(nodeno)) return -1;
  node_t &s = mox_node_tab[nodeno];
  if (s.status != NODE_ST_CONNECTING || s.fd2 < 0) return -1;
  bool failed = false;
  if (revents != 0) {
    int err = 0;
    socklen_t len = sizeof err;
    // Poll reports a socket as ready for a failed connect too; the pending error tells the two
    // apart. If it cannot be read, the error of getsockopt counts as the failure.
    if (getsockopt(s.fd2, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    if (err == 0 && (revents & POLLOUT) && !(revents & (POLLERR | POLLNVAL))) {
      const int fd = s.fd2;
      s.fd2 = -1;
      make_node_ready(nodeno, fd, NODE_ST_REG_SENT);
      s.rtime = mox_now;
      set_stat(nodeno, 1);
      send_to_node_nodata(nodeno, NODE_REGISTER, 0, 0, mox_domain_id);
      compute_ring();
      return 1;
    }
    failed = true;
    ovlog_trace("node_connect_check: connect to node %d failed err=%d", nodeno, err);
  } else if (mox_now >= s.etime) {
    failed = true;
    ovlog_trace("node_connect_check: connect to node %d timed out", nodeno);
  }
  if (!failed) return 0;
  const int fd = s.fd2;
  s.fd2 = -1;
  close(fd);
  // The queue is kept, so messages waiting for this node can still go out when a later attempt, or
  // a link opened by the other side, succeeds.
  reset_link(s);
  set_stat(nodeno, 0);
  return -1;
}

// Builds a message that consists of a header alone. The sender's number goes into type, which the
// registration handlers read as the node number; data2 travels in svci.cd, and flags carries the
// domain id for NODE_REGISTER.
int send_to_node_nodata(int i, int msgtype, int data1, int data2, int flags) {
  header_t *hp = _ovheader_msg_make(msgtype, data1);
  if (hp == nullptr) return -1;
  hp->svci.cd = data2;
  hp->svci.flags = flags;
  hp->type = my_nodeno;
  return ready_for_send_to_node(i, hp);
}

// Takes ownership of hp in each case: it is written, queued or freed, and the caller must not use
// it afterwards. A result of 1 means accepted, not sent; a write that fails later shows up through
// close_pending.
int ready_for_send_to_node(int i, header_t *hp) {
  if (hp == nullptr) return -1;
  if (!valid_slot(i) || mox_node_tab[i].fd < 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00036] Trying to send message to a node, but the node has closed. nodei=%d ", i);
    OVMEM_FREE(hp);
    return -1;
  }
  node_t &s = mox_node_tab[i];
  // One message is written at a time. A new one must wait behind it even if the socket could take
  // more, or its bytes would land in the middle of the unfinished message.
  if (s.whp != nullptr) {
    if (enqueue_node_q(i, hp) < 0) {
      OVMEM_FREE(hp);
      return -1;
    }
    return 1;
  }
  s.whp = hp;
  s.wlength = 0;
  reply_to_node(i);
  return 1;
}

// Unlike ready_for_send_to_node, it leaves hp with the caller when it returns -1.
int enqueue_node_q(int i, header_t *hp) {
  if (!valid_slot(i) || hp == nullptr) return -1;
  node_t &s = mox_node_tab[i];
  if (!ovmsg_queue_fits(&s.q, hp, NODE_QUEUE_LIMIT)) {
    // Only the first refusal in a row is logged. The counter returns to 0 as soon as a message
    // fits, so a queue that fills again is reported again.
    if (s.q_refused++ == 0)
      ovlog(_orvane_my_logger, OVLOG_WARN,
            "[MOX-00200] Queue to a node is full. Messages for it are refused until it drains. node=%s, nodei=%d, "
            "queued=%d, bytes=%lld ",
            node_name(i), i, s.q.count, static_cast<long long>(s.q.bytes));
    return -1;
  }
  s.q_refused = 0;
  if (ovmsg_queue_push(&s.q, hp) < 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00009] malloc failed. size=%d nodeio.c:609", static_cast<int>(sizeof(cmsg_t)));
    return -1;
  }
  return 1;
}

header_t *dequeue_node_q(int i) {
  if (!valid_slot(i)) return nullptr;
  header_t *hp = ovmsg_queue_pop(&mox_node_tab[i].q);
  if (hp == nullptr)
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[MOX-00037] Internal error. Trying to dequeue the node queue, but the queue is already empty. ");
  return hp;
}

// Writes as much of the current message as the socket takes. Returns 2 when it is complete, 1 when
// the socket is full and the rest must wait, and -1 on error, in which case node_io_error has
// already freed the message.
int write_to_node_async(int i) {
  if (!valid_slot(i)) return -1;
  node_t &s = mox_node_tab[i];
  header_t *hp = s.whp;
  if (hp == nullptr || s.fd < 0) return -1;
  // A message may need several calls, and converting its header twice would swap the bytes back.
  // The mark in flags prevents that; it is removed from the copy that goes out.
  if (!(hp->svci.flags & NODE_HDR_CONVERTED)) {
    // Once per message: the stored header goes to node order, except the three fields the
    // writer keeps reading (body length, the mark itself in flags, etc).
    const int32_t len = hp->svci.len, flags = hp->svci.flags, etc = hp->etc;
    _ovhton_header(hp, hp);
    hp->svci.len = len;
    hp->svci.flags = flags | NODE_HDR_CONVERTED;
    hp->etc = etc;
  }
  const int len = hp->svci.len > 0 ? hp->svci.len : 0;
  // The header that is sent is rebuilt as a local copy on each call. It comes out the same each
  // time, so a write that stopped inside the header can resume at the right byte.
  header_t wire;
  std::memcpy(&wire, hp, OVMSG_HDR_SIZE);
  wire.svci.len = to_node_order(len);
  wire.svci.flags = to_node_order(hp->svci.flags & ~NODE_HDR_CONVERTED);
  wire.etc = to_node_order(hp->etc);
  const int total = OVMSG_HDR_SIZE + len;
  // wlength counts header and body together. With a body of 100 bytes and wlength 40 past the
  // header, the next write starts at body byte 40 and asks for 60. While the header is unfinished,
  // its rest and the whole body go out in one call.
  while (s.wlength < total) {
    iovec iov[2];
    int cnt = 0;
    if (s.wlength < OVMSG_HDR_SIZE) {
      iov[cnt++] = {reinterpret_cast<char *>(&wire) + s.wlength, (size_t)(OVMSG_HDR_SIZE - s.wlength)};
      if (len > 0) iov[cnt++] = {reinterpret_cast<char *>(hp + 1), (size_t)len};
    } else {
      iov[cnt++] = {reinterpret_cast<char *>(hp + 1) + (s.wlength - OVMSG_HDR_SIZE), (size_t)(total - s.wlength)};
    }
    const ssize_t n = writev(s.fd, iov, cnt);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 1;
      node_io_error(i, 2);
      return -1;
    }
    s.wlength += (int)n;
  }
  return 2;
}

// Collects one message over as many calls as it takes, with rlength as the position. Returns 2
// when the message is complete, 1 when no more data is there yet, 0 at end of file and -1 on
// error. Header and body are read separately because the body length is known only after the
// header.
int read_nodemsg_async(int i) {
  if (!valid_slot(i)) return -1;
  node_t &s = mox_node_tab[i];
  if (s.fd < 0) return -1;
  if (s.rhp == nullptr) {
    s.rhp = static_cast<header_t *>(OVMEM_ALLOC(NODE_MSG_FIRST_BLOCK, "nmsg", OVMEM_HEADER));
    if (s.rhp == nullptr) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00009] malloc failed. size=%d nodeio.c:39", NODE_MSG_FIRST_BLOCK);
      return -1;
    }
    s.rlength = 0;
  }
  for (;;) {
    char *base = reinterpret_cast<char *>(s.rhp);
    int want;
    if (s.rlength < OVMSG_HDR_SIZE) {
      want = OVMSG_HDR_SIZE - s.rlength;
    } else {
      // Never asks for more than this message, so the next one stays in the socket and starts
      // cleanly in a new block. The length is in host order here, since the header was converted
      // when its last byte arrived.
      want = OVMSG_HDR_SIZE + s.rhp->svci.len - s.rlength;
      if (want <= 0) return 2;
    }
    const ssize_t n = read(s.fd, base + s.rlength, (size_t)want);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 1;
      node_io_error(i, 1);
      return -1;
    }
    // True for just the read that completes the header, so conversion and checks run once per
    // message even if the header came in pieces.
    const bool header_done = s.rlength < OVMSG_HDR_SIZE && s.rlength + n == OVMSG_HDR_SIZE;
    s.rlength += (int)n;
    if (!header_done) continue;
    _ovntoh_header(s.rhp, s.rhp);
    header_t *hp = s.rhp;
    if (hp->magic != OV_MAGIC) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00038] Invalid magic number in the message. msgtype=%d, magic=0x%x ",
            hp->msgtype, (unsigned)hp->magic);
      free_msg(s.rhp);
      s.rlength = 0;
      return -1;
    }
    ovlog_trace("node msg %d %d %d %s", hp->msgtype, hp->type, hp->svci.len, node_name(i));
    const int len = hp->svci.len;
    if (len < 0 || len > node_body_max) {
      // The stream cannot be followed past a length no manager sends.
      ovlog(_orvane_my_logger, OVLOG_WARN,
            "[MOX-00190] Invalid body length in a message from a node. Closing connection. msgtype=%d, len=%d ",
            hp->msgtype, len);
      free_msg(s.rhp);
      s.rlength = 0;
      return -1;
    }
    // Small bodies fit into the first block. For larger ones the block grows to the exact size,
    // and it may move, so s.rhp must be replaced before the next read. asize records how much body
    // the block can hold.
    if (len > NODE_MSG_FIRST_BLOCK - OVMSG_HDR_SIZE) {
      auto *bigger = static_cast<header_t *>(OVMEM_REALLOC(s.rhp, (size_t)(OVMSG_HDR_SIZE + len), "nmsg", OVMEM_HEADER));
      if (bigger == nullptr) {
        ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00031] realloc failed. size=%d nodeio.c:115", OVMSG_HDR_SIZE + len);
        free_msg(s.rhp);
        s.rlength = 0;
        return -1;
      }
      s.rhp = bigger;
      s.rhp->asize = len;
    } else {
      s.rhp->asize = NODE_MSG_FIRST_BLOCK - OVMSG_HDR_SIZE;
    }
    // Without a body there is nothing left to read; another read would find data of the next
    // message, or ask for 0 bytes and look like end of file.
    if (len == 0) return 2;
  }
}

// Releases the message of the failed direction, 1 for reading and any other value for writing. The
// link itself stays open; read_link closes it after a read error, and the loop does so through
// close_pending after a write error.
void node_io_error(int i, int io) {
  if (!valid_slot(i)) return;
  node_t &s = mox_node_tab[i];
  if (io == 1) {
    free_msg(s.rhp);
    s.rlength = 0;
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[MOX-00039] Error while reading from node. ");
  } else {
    free_msg(s.whp);
    s.wlength = 0;
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[MOX-00040] Error while writing to node. ");
  }
}

// Closes a node's link or its connection attempt, along with the messages queued for it. Returns
// -1 if neither is open. The slot is reset before the descriptors are closed and the ring is
// computed last, so that it no longer counts this node.
int node_close(int i) {
  if (!valid_slot(i)) return -1;
  node_t &s = mox_node_tab[i];
  if (s.fd < 0 && s.fd2 < 0) {
    ovlog(_orvane_my_logger, OVLOG_FATAL, "[MOX-00042] Closing node, but node is already closed. fd=%d, nodeno=%d ", s.fd,
          i);
    return -1;
  }
  ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00041] Closing node. nodeno=%d, nodename=%s ", i, node_name(i));
  const int dropped = drop_queue(s);
  if (dropped > 0)
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00043] Queued messages are dropped while closing node. messages=%d ",
          dropped);
  const int fd = s.fd, fd2 = s.fd2;
  reset_link(s);
  s.ltime = mox_now;
  if (fd >= 0) close(fd);
  if (fd2 >= 0) close(fd2);
  set_stat(i, 0);
  compute_ring();
  return 1;
}

// Builds the list of runtime services that belong to this node. Returns null if there are none or
// memory is short; otherwise the caller owns the message.
header_t *make_dynsvctab_for_rnode() {
  const svc_info_t *svc = _shmc.svc;
  const int slots = _shmc.sysinfo != nullptr ? _shmc.sysinfo->svc_alloc_count : 0;
  if (svc == nullptr || slots <= 0) return nullptr;
  // The upper 16 bits of svgno are compared with this node's number: 0x00020005 belongs to node 2.
  // Services learned from other nodes are thereby not passed on.
  auto wanted = [&](const svc_info_t &e) {
    return e.name[0] != '\0' && e.svri >= 0 && (e.flags & SVC_FLAG_RUNTIME) != 0 &&
           ((uint32_t)e.svgno >> 16) == (uint32_t)my_nodeno;
  };
  int count = 0;
  for (int k = 0; k < slots; ++k)
    if (wanted(svc[k])) count++;
  if (count == 0) return nullptr;
  const int len = static_cast<int>(sizeof(node_svc_entry_t)) * count;
  header_t *hp = ovmsg_alloc(my_nodeno, NODE_SVC_TABLE, len, "svc table", OVMEM_HEADER);
  if (hp == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00009] malloc failed. size=%d procmsg.c:2286", OVMSG_HDR_SIZE + len);
    return nullptr;
  }
  hp->etc = count;
  hp->svci.len = hp->asize = len;
  char *p = reinterpret_cast<char *>(hp + 1);
  for (int k = 0; k < slots; ++k) {
    if (!wanted(svc[k])) continue;
    node_svc_entry_t e{};
    // One byte less than the field is copied into a cleared entry, so the name always ends with a
    // zero.
    std::memcpy(e.name, svc[k].name, sizeof e.name - 1);
    // The body is not covered by the header conversion, so its numbers are put in network order
    // here and turned back in node_svcreg2_msg.
    e.svri = static_cast<int32_t>(htonl(static_cast<uint32_t>(-1)));
    e.svgno = static_cast<int32_t>(htonl(static_cast<uint32_t>(svc[k].svgno)));
    std::memcpy(p, &e, sizeof e);
    p += sizeof e;
  }
  return hp;
}

namespace {

int release_node_msg(header_t *hp) {
  OVMEM_FREE(hp);
  return 1;
}

// Supplies the node side of the shared link code in mox_link.h. The entries are matched by
// position, so their order must follow the declaration of mox_link_kind.
const mox_link_kind NODE_LINK = {
    write_to_node_async,
    release_node_msg,
    [](int i) {
      // write_to_node_async has released the message already.
      ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00096] Error while writing to a node. Closing connection. node=%s ",
            node_name(i));
      // Closed by the loop: the writer runs inside handlers that still use the slot.
      mox_node_tab[i].close_pending = 1;
    },
    [](int) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00099] Trying to send message to a node, but connection is already closed.");
    },
    [](int, int count) {
      ovlog(_orvane_my_logger, OVLOG_WARN,
            "[MOX-00100] Too many blocked writes to node. Discard message and close connection. count=%d, threshold=%d ",
            count, MOX_BLOCKED_WRITE_LIMIT);
    },
    [](int i) { node_close(i); },
};

}  // namespace

// Continues the slot's current message through the shared link code. If the link has gone, the
// message is freed, as nothing would pick it up again.
int reply_to_node(int i) {
  if (!valid_slot(i)) return -1;
  node_t &s = mox_node_tab[i];
  if (s.fd < 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00095] Trying to send message to a node, but connection is already closed. ");
    free_msg(s.whp);
    return -1;
  }
  return mox_link_write_out(s, i, NODE_LINK);
}

// Called for a link that has a message waiting but could not write in this pass; the shared code
// decides when that has gone on too long.
int not_wnode_ready(int i, int count) {
  if (!valid_slot(i)) return -1;
  return mox_link_blocked(mox_node_tab[i], i, count, NODE_LINK);
}

// Reaches nodes whose registration is complete; links in any other state are skipped. Returns how
// many messages were accepted for sending.
int send_to_all_node_nodata(int msgtype, int data1, int data2, int flags) {
  int sent = 0;
  for (int n = 0; n < mox_node_count && mox_node_tab != nullptr; ++n) {
    if (n == my_nodeno || mox_node_tab[n].status != NODE_ST_UP || mox_node_tab[n].fd < 0) continue;
    if (send_to_node_nodata(n, msgtype, data1, data2, flags) >= 0) sent++;
  }
  return sent;
}

// --- Node message handlers ---

int node_register_msg(int i, header_t *hp) {
  if (!valid_slot(i) || mox_node_tab[i].fd < 0) return -1;
  const int fd = mox_node_tab[i].fd;
  node_del(i);  // the descriptor leaves the spare slot open
  const int nodeno = hp->type;
  const int domainid = hp->svci.flags;
  char addr[INET6_ADDRSTRLEN];
  const uint32_t from = peer_addr(fd, addr, sizeof addr);
  // The domain id alone is no proof of origin: the link must also come from the address
  // configured for that node number.
  const bool bad = !valid_nodeno(nodeno) || nodeno == my_nodeno || domainid != mox_domain_id || from == 0 ||
                   from != configured_addr(nodeno);
  if (bad) {
    if (addr[0] != '\0')
      ovlog(_orvane_my_logger, OVLOG_WARN,
            "[MOX-00045] Internal error. The received message is from an invalid location. domainid=%d, nodeno=%d, "
            "node_count=%d, my_nodeno=%d, my_domainid=%d,  peer_addr=%s ",
            domainid, nodeno, mox_node_count, my_nodeno, mox_domain_id, addr);
    else
      ovlog(_orvane_my_logger, OVLOG_WARN,
            "[MOX-00044] Internal error. The received message is from an invalid location. domainid=%d, nodeno=%d, "
            "node_count=%d, my_nodeno=%d, my_domainid=%d ",
            domainid, nodeno, mox_node_count, my_nodeno, mox_domain_id);
    close(fd);
    return -1;
  }
  ovlog_trace("node %d (%s) is started", nodeno, node_name(nodeno));
  node_t &s = mox_node_tab[nodeno];
  if (s.fd >= 0 || s.fd2 >= 0) {
    // Settles the case of two nodes connecting to each other at the same time: the link opened by
    // the higher number stays. Between nodes 1 and 3, node 3 closes the incoming link and node 1
    // gives up its own, so both end with the same one. After the time limit the incoming link wins
    // regardless of the numbers.
    if (s.status == NODE_ST_REG_SENT && mox_now - s.rtime <= NODE_TIEBREAK_SECONDS && my_nodeno >= nodeno) {
      ovlog_trace("node_register_msg: keep own link to node %d, close the incoming one", nodeno);
      close(fd);
      return 0;
    }
    // The incoming link replaces this node's own; messages queued for the node go on it.
    const int old = s.fd >= 0 ? s.fd : s.fd2;
    if (s.fd >= 0 && s.fd2 >= 0) close(s.fd2);
    reset_link(s);
    close(old);
  }
  make_node_ready(nodeno, fd, NODE_ST_UP);
  set_stat(nodeno, 1);
  compute_ring();
  // Messages that waited for the link go first; what follows queues behind them if the socket
  // fills.
  start_queued(nodeno);
  // Tells the new node about handlers that are ready now; those that become ready later are
  // announced by node_kiv_ready.
  each_local_kiv([&](int k, int) { send_to_node_nodata(nodeno, NODE_KIV_START, my_nodeno, k, 0); }, true);
  send_to_node_nodata(nodeno, ovmsg_reply_ok(NODE_REGISTER), 0, 0, 0);
  send_svc_table(nodeno);
  return 1;
}

int node_register_reply_msg(int i, header_t *hp) {
  const int n = hp->type;
  // The number in the message must match the slot it came in on, so one node cannot complete the
  // registration of another.
  if (!valid_nodeno(n) || n != i) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00094] Unexpected message from node. msgtype=%d ", hp->msgtype);
    return -1;
  }
  node_t &s = mox_node_tab[n];
  s.status = NODE_ST_UP;
  s.ltime = mox_now;
  ovlog_trace("nodereg reply %d %d %d", i, n, s.status);
  set_stat(n, 1);
  send_svc_table(n);
  compute_ring();
  return 1;
}

int node_register_ereply_msg(int i) {
  ovlog(_orvane_my_logger, OVLOG_WARN,
        "[MOX-00046] Received an error reply to the REGISTER request. Node registration failed. nodeno=%d ", i);
  return 1;
}

int node_unregister_msg(int i, header_t *) {
  if (!valid_nodeno(i)) return -1;
  // The descriptor stays open; the node merely leaves the ring and no longer receives messages
  // sent to all. The link goes when the other side closes it.
  mox_node_tab[i].status = NODE_ST_DOWN;
  if (_shms.node != nullptr && i != my_nodeno) _shms.node[i].status = NODE_ST_DOWN;
  compute_ring();
  return 1;
}

int node_ping_request_msg(int i) {
  if (!valid_slot(i)) return -1;
  mox_node_tab[i].ltime = mox_now;
  return send_to_node_nodata(i, ovmsg_reply_ok(NPING), 0, 0, 0);
}

int node_ping_reply_msg(int i) {
  if (!valid_nodeno(i)) return -1;
  mox_node_tab[i].status = NODE_ST_UP;
  mox_node_tab[i].ltime = mox_now;
  return 1;
}

int node_live_notify_msg(int i) {
  if (!valid_slot(i)) return -1;
  mox_node_tab[i].ltime = mox_now;
  // A live message is expected from the node before this one. If it comes from another, the ring
  // has probably changed, so that neighbour is looked up again.
  if (i != prev_nodeno) prev_nodeno = compute_prev_nodeno();
  return 1;
}

// Acts on a report about another node, so the number comes from the message and must be checked; a
// notice about this node itself is refused. The local handlers are told whether or not a link was
// open.
int node_dead_notify_msg(header_t *hp) {
  const int n = hp->rcode;
  if (!valid_nodeno(n) || n == my_nodeno) return bad_number(hp, n, -1);
  if (mox_node_tab[n].fd >= 0 || mox_node_tab[n].fd2 >= 0)
    node_close(n);
  else
    drop_queue(mox_node_tab[n]);  // nothing queued for a dead node can ever go out
  each_local_kiv([&](int, int t) { send_to_tproc_nodata(&tproc[t], NODE_DEAD, n, 0, 0); }, false);
  return 1;
}

int nkiv_start_notify_msg(int, header_t *hp) {
  const int n = hp->rcode, k = hp->svci.cd;
  // The handler number is checked against the row width too, since a larger k would land in the
  // next node's row.
  if (!valid_nodeno(n) || k < 0 || k >= maxkiv_system) return bad_number(hp, n, k);
  // Notes that handler notices came before the answer to the registration. node_kiv_ready already
  // sends to a node in this state, while the ring still waits for NODE_ST_UP.
  if (mox_node_tab[n].status == NODE_ST_REG_SENT) mox_node_tab[n].status = NODE_ST_REG_KIV;
  nkiv[n * maxkiv_system + k].status = 1;
  ovlog_trace("nkiv start_notify %d %d", n, k);
  each_local_kiv([&](int, int t) { send_to_tproc_nodata(&tproc[t], NODE_KIV_START, n, k, 0); }, false);
  return 1;
}

int nkiv_down_notify_msg(header_t *hp) {
  const int n = hp->rcode, k = hp->svci.cd;
  if (!valid_nodeno(n) || k < 0 || k >= maxkiv_system) return bad_number(hp, n, k);
  nkiv[n * maxkiv_system + k].status = 0;
  each_local_kiv([&](int, int t) { send_to_tproc_nodata(&tproc[t], NODE_KIV_DOWN, n, k, 0); }, false);
  return 1;
}

// Registers names that share one svgno, taken from etc, with the count in svci.cd. Names already
// known are skipped, so receiving the same list twice changes nothing.
int node_svcreg_msg(header_t *hp) {
  const int nsvc = hp->svci.cd;
  ovlog_trace("node_svcreg_msg: svgno=0x%x, svri=%d, nsvc=%d", (unsigned)hp->etc, -1, nsvc);
  // The product is computed in 64 bits, because a large count could overflow an int and pass the
  // comparison.
  if (nsvc < 0 || hp->svci.len < 0 || (int64_t)nsvc * NODE_SVC_NAME > hp->svci.len) return bad_count(hp, nsvc);
  const char *p = reinterpret_cast<const char *>(hp + 1);
  for (int k = 0; k < nsvc; ++k, p += NODE_SVC_NAME) {
    char name[NODE_SVC_NAME];
    std::memcpy(name, p, NODE_SVC_NAME);
    name[NODE_SVC_NAME - 1] = '\0';
    if (name[0] == '\0' || _find_svci_by_svc(name) >= 0) continue;
    insert_svc_to_svc_table(name, -1, hp->etc);
  }
  return 1;
}

// As node_svcreg_msg, but each entry carries its own svgno and the count is in etc, as
// make_dynsvctab_for_rnode writes it.
int node_svcreg2_msg(int i, header_t *hp) {
  const int nsvc = hp->etc;
  ovlog_trace("node_svcreg2_msg: nodeno=%d, nsvc=%d", i, nsvc);
  if (nsvc < 0 || hp->svci.len < 0 || static_cast<int64_t>(nsvc) * static_cast<int64_t>(sizeof(node_svc_entry_t)) > hp->svci.len)
    return bad_count(hp, nsvc);
  const char *p = reinterpret_cast<const char *>(hp + 1);
  for (int k = 0; k < nsvc; ++k, p += sizeof(node_svc_entry_t)) {
    node_svc_entry_t e;
    std::memcpy(&e, p, sizeof e);
    char name[NODE_SVC_NAME];
    std::memcpy(name, e.name, NODE_SVC_NAME);
    name[NODE_SVC_NAME - 1] = '\0';
    int32_t svri = static_cast<int32_t>(ntohl(static_cast<uint32_t>(e.svri)));
    const int32_t svgno = static_cast<int32_t>(ntohl(static_cast<uint32_t>(e.svgno)));
    // Another node's server index means nothing in this node's server table.
    if (svri != -1) svri = -1;
    if (name[0] == '\0' || _find_svci_by_svc(name) >= 0) continue;
    insert_svc_to_svc_table(name, svri, svgno);
  }
  return 1;
}

// Until a connection has registered, NODE_REGISTER is the one message accepted from it. The
// message still belongs to read_link, which frees it afterwards, so handlers must copy what they
// want to keep.
void node_dispatch(int i, header_t *hp) {
  const int msgtype = hp->msgtype;
  if (mox_node_tab[i].status == NODE_ST_ACCEPTED) {
    if (msgtype == NODE_REGISTER) {
      node_register_msg(i, hp);
    } else {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00093] An unregistered node sent a message. Discard the message. nodei=%d, msgtype=%d ",
            i, msgtype);
    }
    return;
  }
  switch (msgtype) {
    case NODE_KIV_START: nkiv_start_notify_msg(i, hp); return;
    case NODE_KIV_DOWN: nkiv_down_notify_msg(hp); return;
    case NODE_SVC_ENTRY: node_svcreg_msg(hp); return;
    case NODE_SVC_TABLE: node_svcreg2_msg(i, hp); return;
    case NODE_UNREGISTER: node_unregister_msg(i, hp); return;
    case NPING: node_ping_request_msg(i); return;
    case NODE_LIVE: node_live_notify_msg(i); return;
    case NODE_DEAD_NOTICE: node_dead_notify_msg(hp); return;
    case NODE_CFGADD: node_cfgadd_msg(i, hp); return;
    case ovmsg_reply_ok(NODE_REGISTER): node_register_reply_msg(i, hp); return;
    case ovmsg_reply_err(NODE_REGISTER): node_register_ereply_msg(i); return;
    case ovmsg_reply_ok(NPING): node_ping_reply_msg(i); return;
    default:
      ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00094] Unexpected message from node. msgtype=%d ", msgtype);
  }
}

// --- Hooks of the loop ---

void node_poll_add(std::vector<pollfd> &fds) {
  poll_slots.clear();
  if (mox_node_count <= 1 || mox_node_tab == nullptr) return;
  if (_nlisten.status == NLISTEN_LISTENING && _nlisten.fd >= 0) {
    fds.push_back({_nlisten.fd, POLLIN, 0});
    poll_slots.push_back(-1);
  }
  for (int i = 0; i < mox_node_tab_size; ++i) {
    const node_t &s = mox_node_tab[i];
    if (s.status == NODE_ST_CONNECTING && s.fd2 >= 0) {
      fds.push_back({s.fd2, POLLOUT, 0});
      poll_slots.push_back(i);
    } else if (s.fd >= 0) {
      // POLLOUT is requested only while a message is waiting; an idle socket is nearly always
      // writable, and poll would return at once each time.
      fds.push_back({s.fd, (short)(POLLIN | (s.whp != nullptr ? POLLOUT : 0)), 0});
      poll_slots.push_back(i);
    }
  }
}

// Works in two passes. The first handles events, the second checks the slots for connects, pending
// closes and blocked writes. Connects come second so that a time limit is noticed without an
// event, and so that a registration handled in the first pass can replace the attempt.
void node_poll_handle(const pollfd *fds, size_t n, bool new_second) {
  if (mox_node_count <= 1 || mox_node_tab == nullptr) return;
  if (_nlisten.status == NLISTEN_RETRY) mox_listen_for_node();
  std::vector<short> connect_events((size_t)mox_node_tab_size, 0);
  std::vector<char> written((size_t)mox_node_tab_size, 0);
  for (size_t p = 0; p < n && p < poll_slots.size(); ++p) {
    const int i = poll_slots[p];
    if (i < 0) {
      if ((fds[p].revents & POLLIN) && fds[p].fd == _nlisten.fd) accept_nodes();
      continue;
    }
    node_t &s = mox_node_tab[i];
    if (s.status == NODE_ST_CONNECTING) {
      if (fds[p].fd == s.fd2) connect_events[(size_t)i] = fds[p].revents;
      continue;
    }
    // An event handled earlier in this pass may have closed or replaced the link, and the events
    // then belong to the old descriptor. The same test follows read_link for the same reason.
    if (s.fd != fds[p].fd) continue;
    // Hang-ups and errors are also handled by reading, so that data still waiting is taken and the
    // closing follows the usual path.
    if (fds[p].revents & (POLLIN | POLLHUP | POLLERR)) read_link(i);
    if (s.fd != fds[p].fd || s.whp == nullptr) continue;
    if (fds[p].revents & POLLOUT) {
      reply_to_node(i);
      written[(size_t)i] = 1;
    }
  }
  for (int i = 0; i < mox_node_tab_size; ++i) {
    node_t &s = mox_node_tab[i];
    if (s.status == NODE_ST_CONNECTING) {
      node_connect_check(i, connect_events[(size_t)i]);
      continue;
    }
    // Carries out the closing that a failed write asked for. By now no handler is using the slot.
    if (s.close_pending && (s.fd >= 0 || s.fd2 >= 0)) {
      s.close_pending = 0;
      if (s.status == NODE_ST_ACCEPTED)
        spare_close(i);
      else
        node_close(i);
      continue;
    }
    // Slots already written to in this pass are left out. The count passed is 1 only when a new
    // second has begun, so the wait is measured in seconds and not in passes of the loop.
    if (s.fd >= 0 && s.whp != nullptr && !written[(size_t)i]) not_wnode_ready(i, new_second ? 1 : 0);
  }
}

// Announces a local handler that has become ready and returns the number of nodes told. Nodes that
// are not yet registered are skipped.
int node_kiv_ready(int kivi) {
  if (mox_node_count <= 1 || mox_node_tab == nullptr) return 0;
  int sent = 0;
  for (int n = 0; n < mox_node_count; ++n) {
    if (n == my_nodeno || mox_node_tab[n].fd < 0) continue;
    const int st = mox_node_tab[n].status;
    if (st != NODE_ST_UP && st != NODE_ST_REG_KIV) continue;
    if (send_to_node_nodata(n, NODE_KIV_START, my_nodeno, kivi, 0) >= 0) sent++;
  }
  return sent;
}

// Tells the registered nodes that this one is going down; they mark it in node_unregister_msg. It
// must run before mox_node_end, which drops the queues and closes the links.
int node_down_notify() {
  if (mox_node_count <= 1 || mox_node_tab == nullptr) return 0;
  return send_to_all_node_nodata(NODE_UNREGISTER, my_nodeno, 0, 0);
}
