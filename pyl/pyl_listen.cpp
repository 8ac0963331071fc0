// The listener's listening points: the table built from the configuration image, opening with
// retries while a port is taken, closing and re-opening by client-listen index, the handlers'
// Unix socket, the recovery after network failures and the BlockListen watch.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ovboot_report.h"
#include "ovconfig.h"
#include "ovconfig_node.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovnet.h"
#include "ovproc.h"
#include "ovshm.h"
#include "ovstatus.h"
#include "ovsvrtype.h"
#include "pyl.h"

// Each listening point is a table entry that moves between FREE, READY (address known, no socket),
// BINDING (address taken, waiting for a retry) and LISTEN. prepare_listen_set builds the table on
// its first call and opens the READY entries, _check_listen retries a BINDING one, and
// block_listen_set closes sockets but keeps the addresses, so the same entries can be opened
// again. accept_batch takes connections from an open point and passes them to a handler, and
// errors such as a full file table lead to clear_inet_socks, which closes the points and reopens
// them later. Client-listen rows in shared memory record which indexes are blocked: indexes below
// the virtual-host count are virtual hosts, the count itself is the NODE. The BlockListen watch
// drives the same open and close calls from server readiness.
listen_t *_listen_set = nullptr;
// Entries filled by init_listen_set. It stays fixed while points open and close, unlike
// max_pyl_listen, which shrinks when points at the end are closed.
int max_listen_set_size = 0;
int max_pyl_listen = 0;
// Kept outside _listen_set, so closing the table's points, even during a network recovery, does
// not cut off the handlers' socket.
listen_t _listen_kiv{0, LSTAT_FREE, -1, {}, 0, -1, 0, 0, false};
// Set while the points are closed for a recovery that began at issue_time; clear_inet_socks clears
// it when they have been reopened.
int _clear_inet_flag = 0;
time_t issue_time = 0;
int blocklisten_used = 0;
int boot_report_fd = -1;
time_t blocklisten_check_time = 0;
int blocklisten_check_period = 1;
// One entry per client-listen index, rebuilt on each BlockListen check: 1 when no server holds the
// index back, LSTAT_BLOCK_LISTEN otherwise.
int *blocklisten_vhost_status = nullptr;

namespace {

// Gives 0 when the virtual-host table is absent, so loops bounded by this count can index
// _shmc.vhost without testing the pointer.
int vhost_count() { return node() != nullptr && _shmc.vhost != nullptr ? node()->vhost_count : 0; }

// Entries of an address list: up to the first port of 0 or less.
int list_len(const ov_sockaddr_t *list, int max) {
  // A port of 0 ends the list even if later entries are filled: ports 80, 443, 0, 8080 give a
  // length of 2.
  int k = 0;
  while (k < max && list[k].port > 0) ++k;
  return k;
}

void reset_point(listen_t &l) { l = {0, LSTAT_FREE, -1, {}, 0, -1, 0, 0, false}; }

const char *point_addr(const listen_t &l) { return l.sa.addrstr[0] != '\0' ? l.sa.addrstr : "*"; }

// Whether a point's state is written to the node and client-listen rows: only when client kinds
// are concerned, so a handler's engine ports coming or going leave the node's state alone.
bool touches_clients(int mask) { return (mask & LISTEN_MASK_CLIENT) != 0; }

// A negative index writes the node's own status and leaves the client-listen rows alone, so an
// index blocked by itself stays blocked when the whole node is closed and reopened. An index past
// the NODE's row writes nothing.
void set_clilisten_status(int index, int status) {
  const node_info_t *n = node();
  if (n == nullptr) return;
  if (index < 0) {
    const system_info_t *sys = _shmc.sysinfo;
    if (_shms.node != nullptr && sys != nullptr && my_nodeno >= 0 && my_nodeno < sys->node_count)
      _shms.node[my_nodeno].status = status;
  } else if (index <= vhost_count() && _shms.clilisten != nullptr) {
    _shms.clilisten[index].status = status;
  }
}

int clilisten_status(int index) {
  return _shms.clilisten != nullptr && index >= 0 && index <= vhost_count() ? _shms.clilisten[index].status : 0;
}

// Tells the manager that a Java-engine port is ready, in cloud mode.
void zsv_port_ready(const listen_t &l) {
  if (cloud_das && l.type == LISTEN_TYPE_ZSV) pyl_send_to_mox(ZSV_PORT_READY, l.kivno, -1, l.sa.port, 0);
}

// A listening socket for the point: the descriptor, -2 when the bind failed (port in use or
// address not available), another negative value otherwise.
int network_listen_sockaddr_async(listen_t &l) {
  // node() must be set by now; prepare_listen_set ensures it by building the table first.
  const node_info_t *n = node();
  ovlog(_orvane_my_logger, OVLOG_INFO,
        "[PYL-00047] Create a listen socket. addr=%s, port=%d, backlog=%d, sendbufsize=%d, recvbufsize=%d ",
        point_addr(l), l.sa.port, n->listenbacklog, n->sendbufsize, n->recvbufsize);
  const int fd = _ovnetwork_listen_sockaddr(&l.sa, n->listenbacklog, n->sendbufsize, n->recvbufsize, 0,
                                            n->bind_ipv6_only);
  if (fd == -2) {
    // Reporting the failure may change errno, so it is saved and put back for the log call that
    // prints it.
    const int err = errno;
    ovboot_report_bind(boot_report_fd, ov_binder::listener, point_addr(l), l.sa.port, err);
    errno = err;
    ovlog_errno(_orvane_my_logger, OVLOG_FATAL,
                "[PYL-00048] bind error. Listen port (%d) is in use or address (%s) is invalid. Try to bind to that port "
                "again in 10 seconds. ",
                l.sa.port, point_addr(l));
    return -2;
  }
  if (fd < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_FATAL, "[PYL-00049] Failed to listen at port %d. ", l.sa.port);
    return -1;
  }
  // accept_batch keeps accepting until EAGAIN; on a blocking socket it would hang once the queue
  // was empty.
  _ovset_fl(fd, O_NONBLOCK);
  _ovset_fd(fd, 1);
  // Stored only on success, so a failed attempt leaves the entry's fd at -1 and the point can be
  // tried again.
  l.fd = fd;
  l.nodelay = ovsock_nagle_off(fd);
  return fd;
}

// The point's socket is open: LISTEN, its retries done, and an engine port announced.
void now_listening(listen_t &l, const char *code_text) {
  ovlog(_orvane_my_logger, OVLOG_INFO, "%s", code_text);
  l.status = LSTAT_LISTEN;
  l.rcount = 0;
  zsv_port_ready(l);
}

// The failure that led here counts as the first, so rcount starts at 1. With a retry limit of 3,
// _check_listen would raise it to 2 and 3 on its first two failures and give up on its third.
void start_binding(listen_t &l) {
  l.status = LSTAT_BINDING;
  l.rcount = 1;
  l.etime = _current_time + LISTEN_RETRY_SECONDS;
}

// Entries the main loop scans: up to the last one not free.
void recount_scanned() {
  int last = -1;
  for (int i = 0; i < max_listen_set_size; ++i)
    if (_listen_set[i].status != LSTAT_FREE) last = i;
  max_pyl_listen = last + 1;
}

// An address may be shared by the node and several virtual hosts. When the whole node is opened,
// one blocked index among them is enough to keep the shared point closed.
bool blocked_by_any_index(const listen_t &l) {
  for (int idx = 0; idx <= vhost_count(); ++idx)
    if (clilisten_status(idx) == LSTAT_BLOCK_LISTEN && is_clilisten_target(&l, idx)) return true;
  return false;
}

// kivi narrows the choice for engine points alone, since they belong to a single handler; points
// of other types are chosen by mask whatever kivi is. A negative kivi takes the engine points of
// all handlers.
bool selected(const listen_t &l, int mask, int kivi) {
  if ((l.type & mask) == 0) return false;
  return !(l.type == LISTEN_TYPE_ZSV && kivi >= 0 && l.kivno != kivi);
}

// The engine points of a list. One given as a port alone (ZsvPort) listens on the NODE's first
// Listen address rather than on every interface: an engine link registers routes and receives
// their requests, so a node kept on loopback must not take engines from the network.
void engine_points(const node_info_t *n, const ov_sockaddr_t *list, ov_sockaddr_t *out) {
  for (int k = 0; k < OV_ZSV_LISTEN_MAX; ++k) {
    out[k] = list[k];
    // Entries with an address of their own are kept, and so are port-only ones when the NODE's
    // first Listen has no address either; listen_set_add then turns those into the wildcard
    // address. Ports are not changed, so the list keeps the length init_listen_set counted.
    if (list[k].family != 0 || list[k].port <= 0 || n->listen[0].family == 0) continue;
    out[k] = n->listen[0];
    // The copied address still carries the client port in its socket form, so it is rebuilt with
    // the engine port; otherwise the engine point would clash with the client one.
    ov_sockaddr_vars_set(&out[k], out[k].family, list[k].port);
  }
}

// Adds each address of a list; false when one is refused.
bool add_list(listen_t *set, int size, const ov_sockaddr_t *list, int max, int type, int ssl, int kivno, bool merge,
              int port_offset) {
  for (int k = 0; k < list_len(list, max); ++k) {
    ov_sockaddr_t sa = list[k];
    // Engine lists are added once per handler with the handler number as offset, giving each its
    // own port: base port 9000 becomes 9002 for handler 2. Other lists use 0.
    sa.port += port_offset;
    // The socket address is what gets bound: it carries the port too.
    if (sa.family != 0) ov_sockaddr_vars_set(&sa, sa.family, sa.port);
    if (listen_set_add(set, size, type, &sa, ssl, kivno, merge) < 0) {
      ovlog(_orvane_my_logger, OVLOG_WARN,
            "[PYL-00013] Error while preparing the listening points. Address refused. addr=%s, port=%d, type=0x%x ",
            sa.addrstr[0] != '\0' ? sa.addrstr : "*", sa.port, (unsigned)type);
      // Addresses added before the refusal stay in the set; init_listen_set frees the whole set in
      // that case.
      return false;
    }
  }
  return true;
}

const admin_info_t *admin_record() {
  const system_info_t *sys = _shmc.sysinfo;
  return sys != nullptr && sys->admin_count > 0 ? _shmc.admin : nullptr;
}

const tcpgw_info_t *tcpgw_record(int ind) {
  const system_info_t *sys = _shmc.sysinfo;
  if (_shmc.tcpgw == nullptr || sys == nullptr || ind < 0 || ind >= sys->tcpgw_count) return nullptr;
  return &_shmc.tcpgw[ind];
}

}  // namespace

// Returns 1 when the address was added or merged into an equal one, and -1 when it is a duplicate
// without merge, cannot be resolved, or finds no free entry.
int listen_set_add(listen_t *set, int size, int type, const ov_sockaddr_t *sa, int ssl, int kivno, bool merge) {
  ov_sockaddr_t a = *sa;
  if (a.family == 0) {
    // Only a port was configured: every address of the preferred family.
    if (ov_sockaddr_info_get_numeric(&a, _orvane_prefer_ipv6 ? "::" : "0.0.0.0", 0, sa->port) < 0) return -1;
  }
  int free_slot = -1;
  for (int i = 0; i < size; ++i) {
    listen_t &l = set[i];
    if (l.status == LSTAT_FREE) {
      // The first free entry is only remembered, because an equal address may still follow it.
      if (free_slot < 0) free_slot = i;
      continue;
    }
    if (l.sa.port != a.port || !ov_sockaddr_equal(&l.sa, &a)) continue;
    if (!merge) return -1;
    // ssl_flag counts the TLS owners of a shared address. A TLS node on port 443 sets it to 1 and
    // a TLS virtual host on the same address raises it to 2, which makes listen_msgtype choose the
    // SNI message type. A plain owner leaves it unchanged.
    if (ssl) l.ssl_flag++;
    return 1;
  }
  if (free_slot < 0) return -1;
  listen_t &l = set[free_slot];
  l.type = type;
  l.status = LSTAT_READY;
  l.fd = -1;
  l.sa = a;
  l.ssl_flag = ssl ? 1 : 0;
  l.kivno = kivno;
  l.rcount = 0;
  l.etime = 0;
  return 1;
}

// Works in two passes over the same lists: the first counts addresses to size the table, the
// second adds them. Both must apply the same conditions, since listen_set_add refuses an address
// once the table is full. Returns 1 with a table built, 0 when nothing is configured and -1 on
// failure; _listen_set is set only in the first case.
int init_listen_set() {
  ovlog(_orvane_my_logger, OVLOG_INFO, "[PYL-00054] Initializing the listening points. ");
  const node_info_t *n = node();
  if (n == nullptr) return -1;
  const bool own = kiv_open_port_flag == 0;  // the listener owns the node, virtual-host and ADMIN ports
  const admin_info_t *adm = admin_record();
  const int kivs = n->kiv > 0 ? n->kiv : 0;

  int count = 0;
  if (own) {
    count += list_len(n->listen, OV_LISTEN_MAX);
    for (int v = 0; v < vhost_count(); ++v) count += list_len(_shmc.vhost[v].listen, OV_LISTEN_MAX);
    if (adm != nullptr) count += list_len(adm->listen, OV_LISTEN_MAX);
  }
  // The gateway indexes end at the first -1. An index without a record is skipped here and again
  // when adding, so the count stays right.
  for (int t = 0; t < OV_TCPGW_IND_MAX && n->tcpgw_ind[t] != -1; ++t)
    if (const tcpgw_info_t *g = tcpgw_record(n->tcpgw_ind[t])) count += list_len(g->listen, OV_LISTEN_MAX);
  count += list_len(n->zsv_listen, OV_ZSV_LISTEN_MAX) * kivs;
  if (n->zsvsslflag == 1) count += list_len(n->zsv_ssl_listen, OV_ZSV_LISTEN_MAX) * kivs;
  if (count == 0) return 0;

  const int bytes = (int)sizeof(listen_t) * count;
  auto *set = static_cast<listen_t *>(OVMEM_ALLOC((size_t)bytes, "listen set", OVMEM_GENERAL));
  if (set == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[PYL-00032] malloc failed. size=%d pyl_listen.cpp:%d", bytes, __LINE__);
    return -1;
  }
  for (int i = 0; i < count; ++i) reset_point(set[i]);

  bool ok = true;
  if (own) {
    // The node's addresses go in first and refuse duplicates among themselves. Virtual hosts
    // follow with merge on, so they may share an address with the node or with each other; the
    // gateway, engine and ADMIN lists may not share one with anybody.
    ok = add_list(set, count, n->listen, OV_LISTEN_MAX, LISTEN_TYPE_CLIENT, n->sslflag, -1, false, 0);
    for (int v = 0; ok && v < vhost_count(); ++v)
      ok = add_list(set, count, _shmc.vhost[v].listen, OV_LISTEN_MAX, LISTEN_TYPE_CLIENT, _shmc.vhost[v].sslflag, -1, true, 0);
  }
  for (int t = 0; ok && t < OV_TCPGW_IND_MAX && n->tcpgw_ind[t] != -1; ++t)
    if (const tcpgw_info_t *g = tcpgw_record(n->tcpgw_ind[t]))
      ok = add_list(set, count, g->listen, OV_LISTEN_MAX, LISTEN_TYPE_TCPGW, g->sslflag, -1, false, 0);
  ov_sockaddr_t zsv[OV_ZSV_LISTEN_MAX], zsv_ssl[OV_ZSV_LISTEN_MAX];
  engine_points(n, n->zsv_listen, zsv);
  engine_points(n, n->zsv_ssl_listen, zsv_ssl);
  for (int h = 0; ok && h < kivs; ++h)
    ok = add_list(set, count, zsv, OV_ZSV_LISTEN_MAX, LISTEN_TYPE_ZSV, 0, h, false, h);
  for (int h = 0; ok && n->zsvsslflag == 1 && h < kivs; ++h)
    ok = add_list(set, count, zsv_ssl, OV_ZSV_LISTEN_MAX, LISTEN_TYPE_ZSV, 1, h, false, h);
  if (ok && own && adm != nullptr) ok = add_list(set, count, adm->listen, OV_LISTEN_MAX, LISTEN_TYPE_ADMIN, adm->sslflag, -1, false, 0);
  if (!ok) {
    OVMEM_FREE(set);
    return -1;
  }
  _listen_set = set;
  // Merged addresses leave unused entries at the end. Four counted addresses with one merged fill
  // three entries, so the size becomes 3 although room for 4 was allocated.
  max_listen_set_size = 0;
  while (max_listen_set_size < count && set[max_listen_set_size].status != LSTAT_FREE) ++max_listen_set_size;
  max_pyl_listen = max_listen_set_size;
  return 1;
}

// Releases the memory only. Sockets still open in the table are not closed here, so
// block_listen_set has to run first if they are to go.
void free_listen_set() {
  if (_listen_set != nullptr) OVMEM_FREE(_listen_set);
  _listen_set = nullptr;
  max_listen_set_size = max_pyl_listen = 0;
}

// Opens the READY points that match mask, kivi and index; an index of -1 means the whole node. A
// return of 1 means the table was walked, not that each point is open: one whose port is taken is
// left in BINDING for _check_listen.
int prepare_listen_set(int mask, int kivi, int index) {
  ovlog(_orvane_my_logger, OVLOG_INFO,
        "[PYL-00055] Preparing the listening points. mask=0x%x, arg1=%d, index=%d, maximum listen set size=%d ",
        (unsigned)mask, kivi, index, max_listen_set_size);
  if (_listen_set == nullptr) {
    const int r = init_listen_set();
    if (r < 0) return -1;
    // An empty table is acceptable only when the listener does not own the client ports; otherwise
    // there would be nothing to serve.
    if (r == 0) return kiv_open_port_flag ? 1 : -1;
  }
  for (int i = 0; i < max_listen_set_size; ++i) {
    listen_t &l = _listen_set[i];
    // Points already in LISTEN or BINDING are passed over, so calling this again neither reopens a
    // socket nor restarts a retry count.
    if (l.status != LSTAT_READY || !selected(l, mask, kivi)) continue;
    if (l.sa.port == 0) {
      reset_point(l);
      continue;
    }
    // Opening the whole node respects indexes blocked one by one, while naming an index opens its
    // points whatever its row says, which is how a block is lifted.
    if (index < 0 ? blocked_by_any_index(l) : !is_clilisten_target(&l, index)) continue;
    if (l.fd >= 0) continue;
    ovlog(_orvane_my_logger, OVLOG_INFO,
          "[PYL-00056] Listening point needs a new socket. addr=%s.%d, type=0x%x, kivno=%d, status=%d ", point_addr(l),
          l.sa.port, (unsigned)l.type, l.kivno, l.status);
    const int r = network_listen_sockaddr_async(l);
    if (r >= 0) {
      now_listening(l, "[PYL-00057] Listening point status=LISTEN. ");
    } else if (r == -2) {
      ovlog(_orvane_my_logger, OVLOG_INFO, "[PYL-00058] Listening point status=BINDING. ");
      start_binding(l);
    } else {
      ovlog(_orvane_my_logger, OVLOG_WARN,
            "[PYL-00059] Failed to create a new socket for the listening point. status=READY ");
      // Errors other than a failed bind get no timed retry; the point waits for the next
      // prepare_listen_set call.
      l.status = LSTAT_READY;
      l.rcount = 0;
    }
  }
  recount_scanned();
  if (touches_clients(mask)) set_clilisten_status(index, 1);
  return 1;
}

// Closes the matching points and puts them back to READY with their address kept, so
// prepare_listen_set can open them again. A pending bind retry is dropped too. With notify set the
// manager is told; clilisten_request passes 0 because it sends its own reply.
int block_listen_set(int mask, int kivi, int index, int notify) {
  if (!down_in_progress)
    ovlog(_orvane_my_logger, OVLOG_INFO, "[PYL-00060] Blocking listening points. mask=0x%x, arg1=%d, index=%d ",
          (unsigned)mask, kivi, index);
  int last = -1;
  for (int i = 0; i < max_pyl_listen; ++i) {
    listen_t &l = _listen_set[i];
    if (l.status == LSTAT_FREE) {
      reset_point(l);
      continue;
    }
    if (!selected(l, mask, kivi) || (index >= 0 && !is_clilisten_target(&l, index))) {
      last = i;
      continue;
    }
    if (!down_in_progress)
      ovlog(_orvane_my_logger, OVLOG_INFO,
            "[PYL-00061] Closing a listening point. type=0x%x, fd=%d, kivno=%d, status=%d, addr=%s, port=%d ",
            (unsigned)l.type, l.fd, l.kivno, l.status, point_addr(l), l.sa.port);
    if (l.fd >= 0) close(l.fd);
    l.fd = -1;
    l.status = LSTAT_READY;
    l.rcount = 0;
  }
  // The scan shrinks to the last entry left alone. With clients at 0, 1 and 3 and a gateway at 2,
  // closing the clients gives 3, so entry 3 is no longer scanned. prepare_listen_set walks the
  // full table and recounts, so such entries are not lost.
  max_pyl_listen = last + 1;
  if (touches_clients(mask)) set_clilisten_status(index, LSTAT_BLOCK_LISTEN);
  if (notify) pyl_send_to_mox(CLILISTEN, 0, -1, index, 0);
  return 1;
}

// Matches by address, not by an owner stored in the point, because a merged point can belong to
// several indexes. A negative index matches nothing, so callers handle it beforehand; an index
// beyond the NODE's matches every point.
int is_clilisten_target(const listen_t *lp, int index) {
  const node_info_t *n = node();
  if (n == nullptr || index < 0) return 0;
  const int v = vhost_count();
  if (index > v) return 1;
  const ov_sockaddr_t *list = index == v ? n->listen : _shmc.vhost[index].listen;
  for (int k = 0; k < list_len(list, OV_LISTEN_MAX); ++k) {
    if (list[k].port != lp->sa.port) continue;
    // A port-only entry was stored in the table as the wildcard address, so it has to match that
    // and not a point with the same port on a specific address.
    if (list[k].family == 0 ? ov_sockaddr_is_unspecified(&lp->sa) != 0 : ov_sockaddr_equal(&list[k], &lp->sa) != 0)
      return 1;
  }
  return 0;
}

// Retries one point that the caller found in BINDING; the status itself is not tested here.
// Returns 1 when it now listens, 0 while it waits or will be tried again, and -1 when it is given
// up.
int _check_listen(listen_t *lp) {
  listen_t &l = *lp;
  if (l.sa.port == 0) {
    reset_point(l);
    return 0;
  }
  if (_current_time < l.etime) return 0;
  ovlog(_orvane_my_logger, OVLOG_INFO,
        "[PYL-00050] Listening point's status is BINDING. Try to create a socket again. addr=%s, port=%d, type=0x%x, "
        "kivno=%d, status=%d ",
        point_addr(l), l.sa.port, (unsigned)l.type, l.kivno, l.status);
  const int r = network_listen_sockaddr_async(l);
  if (r >= 0) {
    now_listening(l, "[PYL-00053] Listening point status changed to LISTEN. ");
    return 1;
  }
  if (r == -2 && l.rcount < LISTEN_RETRY_LIMIT) {
    ovlog(_orvane_my_logger, OVLOG_INFO,
          "[PYL-00051] Tried to create a listen socket, but listening point status is still BINDING. ");
    l.rcount++;
    l.etime = _current_time + LISTEN_RETRY_SECONDS;
    return 0;
  }
  // Reached when the retries are used up or the error was not a failed bind. READY takes the point
  // out of timed retries but lets a later prepare_listen_set open it.
  ovlog(_orvane_my_logger, OVLOG_WARN, "[PYL-00052] Failed to create a socket for the listening point. status=READY ");
  l.status = LSTAT_READY;
  l.rcount = 0;
  return -1;
}

// Index -1 stands for the whole node. A non-zero rcode changes no point and is simply answered.
// reply_fd only tells whether to answer: when negative the result is returned directly, otherwise
// the return value is that of the send.
int clilisten_request(int reply_fd, const header_t *hp) {
  const int index = hp->svci.cd;
  ovlog(_orvane_my_logger, OVLOG_INFO, "[PYL-00027] Processing clilisten (blocklisten) request. index=%d ", index);
  int ok = index >= -1 ? 1 : -1;  // an index below -1 names nothing
  if (ok > 0 && hp->rcode == 0) {
    if (hp->svci.flags == 1) {
      ovlog(_orvane_my_logger, OVLOG_INFO, "[PYL-00028] Trying to enable listening points. index=%d ", index);
      ok = prepare_listen_set(LISTEN_MASK_CLIENT, -1, index);
      // Enabling the ports ends the hold set by -B, so a later network recovery reopens the client
      // points as well.
      _Bflag = 0;
    } else {
      block_listen_set(LISTEN_MASK_CLIENT, -1, index, 0);
    }
  }
  if (reply_fd < 0) return ok;
  const int msgtype = ok > 0 ? ovmsg_reply_ok(CLILISTEN) : ovmsg_reply_err(CLILISTEN);
  return pyl_send_to_mox(msgtype, hp->rcode, hp->clid, index, hp->svci.flags);
}

// The wait doubles with each failure: 2, 4, 8 seconds for failures 1, 2 and 3. A result of -1
// means the limit has been passed and the caller must stop trying.
int pyld_retry_delay(int failures) {
  if (failures < 1 || failures > LISTEN_RETRY_LIMIT) return -1;
  return 1 << failures;
}

// Returns 1 when listening, 0 when it should be called again later and a negative value when it
// has given up. While BINDING, calls before etime return at once, so it can be called repeatedly
// without blocking.
int _pyl_listen_for_kiv() {
  listen_t &l = _listen_kiv;
  if (l.status == LSTAT_BINDING && _current_time < l.etime) return 0;
  const node_info_t *n = node();
  const std::string path = std::string(n->pathdir) + "pyld";
  const int fd = _tproc_listen(path.c_str(), n->listenbacklog, n->ipc_sendbufsize, n->ipc_recvbufsize, &l.sa);
  if (fd == -2) {
    // rcount holds earlier failures, so this one is rcount + 1: the first failure asks for a delay
    // of 2 seconds and is then recorded.
    const int delay = pyld_retry_delay(l.rcount + 1);
    if (delay > 0) {
      ovlog_errno(_orvane_my_logger, OVLOG_WARN,
                  "[PYL-00062] Listen path is already in use. Try to listen again in %d seconds. name=%s, path=%s ", delay,
                  "dsocket", path.c_str());
      l.rcount++;
      l.status = LSTAT_BINDING;
      l.etime = _current_time + delay;
      return 0;
    }
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[PYL-00063] Listen failed. name=%s, path=%s ", "dsocket", path.c_str());
    l.status = LSTAT_FREE;
    return -2;
  }
  if (fd < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[PYL-00063] Listen failed. name=%s, path=%s ", "dsocket", path.c_str());
    l.status = LSTAT_FREE;
    return fd;
  }
  _ovset_fd(fd, 1);
  l.fd = fd;
  l.status = LSTAT_LISTEN;
  l.rcount = 0;
  return 1;
}

void pyl_close_listen_for_kiv() {
  if (_listen_kiv.fd >= 0) close(_listen_kiv.fd);
  _listen_kiv.fd = -1;
  _listen_kiv.status = LSTAT_FREE;
  const node_info_t *n = node();
  // Closing a Unix socket does not remove its path, and a leftover file makes a later bind to the
  // same path fail as in use.
  if (n != nullptr) unlink((std::string(n->pathdir) + "pyld").c_str());
}

// Works over several calls. The first closes all table points and notes the time, calls within
// NET_RECOVERY_SECONDS return 0 without doing anything, and the first one after that reopens the
// points and returns 1. If reopening fails, everything is closed again and the wait starts over.
int clear_inet_socks() {
  if (_clear_inet_flag && _current_time - issue_time < NET_RECOVERY_SECONDS) return 0;
  if (_clear_inet_flag) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[PYL-00024] Trying to recreate all listening points. ");
    // A listener held by -B keeps its client points closed through the recovery too.
    if (prepare_listen_set(_Bflag ? LISTEN_MASK_ZSV | LISTEN_TYPE_TCPGW : LISTEN_MASK_ALL, -1, -1) > 0) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[PYL-00026] Listening points have successfully reset. Network recovered. ");
      _clear_inet_flag = 0;
      return 1;
    }
  }
  ovlog(_orvane_my_logger, OVLOG_WARN, "[PYL-00025] Possible network layer malfunction. Closing all listening points. ");
  block_listen_set(LISTEN_MASK_ALL, -1, -1, 1);
  _clear_inet_flag = 1;
  issue_time = _current_time;
  return 0;
}

int listen_msgtype(const listen_t *lp) {
  switch (lp->type) {
    case LISTEN_TYPE_ADMIN: return lp->ssl_flag ? CLIENT_ADMIN_TLS : CLIENT_ADMIN;
    case LISTEN_TYPE_TCPGW: return lp->ssl_flag ? CLIENT_TCPGW_TLS : CLIENT_TCPGW;
    case LISTEN_TYPE_ZSV: return lp->ssl_flag ? CLIENT_ZSV_TLS : CLIENT_ZSV;
    // Client points are the only ones whose flag can reach 2, since merging is allowed just for
    // virtual-host addresses. Two or more TLS owners on one address mean the certificate depends
    // on the requested host name.
    default:
      if (lp->ssl_flag >= 2) return CLIENT_HTTPS_SNI;
      return lp->ssl_flag == 1 ? CLIENT_HTTPS : CLIENT_HTTP;
  }
}

// --- BlockListen watch ---

namespace {

bool any_blocklisten_server() {
  const node_info_t *n = node();
  if (n == nullptr || _shmc.svr == nullptr) return false;
  for (int s = 0; s < n->svr_count; ++s)
    if (_shmc.svr[s].options & SVR_OPT_BLOCKLISTEN) return true;
  return false;
}

void note_blocklisten_on() {
  ovlog(_orvane_my_logger, OVLOG_WARN,
        "[PYL-00067] At least one SERVER is using BlockListen. PYL will periodically check BlockListen enabled SERVERs. ");
}

const char *index_name(int idx) { return idx < vhost_count() ? _shmc.vhost[idx].name : "NODE"; }

// Marks one index as not ready and closes its client points when they are open.
void block_for_server(int idx, const char *svrname) {
  if (idx < 0 || idx > vhost_count()) return;
  // The mark is set before the row is looked at: an index that is already closed still needs it,
  // or the last loop of blocklisten_check would reopen it.
  blocklisten_vhost_status[idx] = LSTAT_BLOCK_LISTEN;
  // Only an index whose row says open is closed, so a server that stays down does not cause a new
  // close and message on each check.
  if (clilisten_status(idx) != 1) return;
  ovlog(_orvane_my_logger, OVLOG_WARN,
        "[PYL-00065] BlockListen enabled SERVER (%s) is NOT READY. Blocking %s client listen ports. ", svrname,
        index_name(idx));
  block_listen_set(LISTEN_MASK_CLIENT, -1, idx, 1);
}

}  // namespace

// The array is allocated even when no server uses BlockListen, because blocklisten_request can
// turn the watch on later.
int blocklisten_init() {
  blocklisten_used = any_blocklisten_server() ? 1 : 0;
  if (blocklisten_used) note_blocklisten_on();
  // One entry more than there are virtual hosts: with 3 hosts there are 4 entries, and index 3 is
  // the NODE.
  const int bytes = (int)sizeof(int) * (vhost_count() + 1);
  blocklisten_vhost_status = static_cast<int *>(OVMEM_ALLOC((size_t)bytes, "blocklisten", OVMEM_GENERAL));
  if (blocklisten_vhost_status == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_FATAL, "[PYL-00064] Failed to allocate status array for BlockListen. ");
    return -1;
  }
  blocklisten_check_time = 0;
  blocklisten_check_period = 1;
  if (const char *env = std::getenv("ORVANE_BLOCKLISTEN_PERIOD")) {
    std::printf("ORVANE_BLOCKLISTEN_PERIOD is set to %s\n", env);
    blocklisten_check_period = std::atoi(env);
    // Text that is not a number makes atoi return 0, which is raised to 1 here like any other
    // value below 1.
    if (blocklisten_check_period < 1) blocklisten_check_period = 1;
  }
  return 1;
}

int blocklisten_request(const header_t *hp) {
  // A non-zero rcode turns the watch on without looking at the server table; zero lets the table
  // decide.
  if (hp->rcode != 0) {
    blocklisten_used = 1;
    note_blocklisten_on();
  } else if (any_blocklisten_server()) {
    blocklisten_used = 1;
    note_blocklisten_on();
  } else {
    blocklisten_used = 0;
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[PYL-00068] No SERVERs are using BlockListen. PYL will not check BlockListen disabled SERVERs. ");
  }
  return pyl_send_to_mox(ovmsg_reply_ok(BLOCKLISTEN), hp->rcode, hp->clid, hp->svci.cd, 0);
}

void blocklisten_check() {
  const node_info_t *n = node();
  if (!blocklisten_used || blocklisten_vhost_status == nullptr || n == nullptr || _current_time < blocklisten_check_time)
    return;
  const int v = vhost_count();
  // Each index starts as ready, and one server that is not ready in a single handler is enough to
  // mark it blocked.
  for (int idx = 0; idx <= v; ++idx) blocklisten_vhost_status[idx] = 1;
  if (_shmc.svr != nullptr && _shms.svr != nullptr) {
    for (int s = 0; s < n->svr_count; ++s) {
      const svr_info_t &svr = _shmc.svr[s];
      if (!(svr.options & SVR_OPT_BLOCKLISTEN)) continue;
      for (int h = 0; h < n->kiv; ++h) {
        // Status rows are grouped by handler: with 5 servers, server 3 of handler 2 is at 2 * 5 +
        // 3 = 13.
        if (_shms.svr[h * n->svr_count + s].status == OVST_READY) continue;
        const svg_info_t *g =
            (_shmc.svg != nullptr && svr.svgno >= 0 && svr.svgno < n->svg_count) ? &_shmc.svg[svr.svgno] : nullptr;
        // Negative counts are taken as 0 and larger ones are cut at 64 before the lists are
        // walked.
        const int own = svr.vhost_count < 0 ? 0 : std::min(svr.vhost_count, 64);
        const int grp = g == nullptr || g->vhost_count < 0 ? 0 : std::min(g->vhost_count, 64);
        for (int k = 0; k < own; ++k) block_for_server(svr.vhostno[k], svr.name);
        for (int k = 0; k < grp; ++k) block_for_server(g->vhostno[k], svr.name);
        // A server blocks the virtual hosts listed for it and for its group; only when neither
        // names one does it block the NODE's own ports.
        if (own == 0 && grp == 0) block_for_server(v, svr.name);
      }
    }
  }
  // Unblocking waits until all servers have been examined, so a ready server cannot open an index
  // that another one still holds closed.
  for (int idx = 0; idx <= v; ++idx) {
    if (clilisten_status(idx) != LSTAT_BLOCK_LISTEN || blocklisten_vhost_status[idx] != 1) continue;
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[PYL-00066] All BlockListen enabled SERVERs for %s are READY. Unblocking client listen ports. ", index_name(idx));
    prepare_listen_set(LISTEN_MASK_CLIENT, -1, idx);
  }
  blocklisten_check_time = _current_time + blocklisten_check_period;
}

namespace {
// Non-blocking from the start: the handler serves the socket from its event loop, and the flag
// travels with the descriptor, so the handler sets no flag per client.
int accept_for_handler(const listen_t &l) { return _ovnetwork_accept_nb(l.fd, nullptr, l.nodelay); }
}  // namespace

// accept_batch accepts through this pointer. A replacement has to return a negative value with
// errno set on failure, since errno decides whether the pass goes on.
int (*pyl_accept)(const listen_t &l) = accept_for_handler;

bool accept_batch(listen_t &l) {
  // The limit keeps one busy point from holding up the others. Connections left in the queue are
  // taken in a later pass.
  for (int n = 0; n < ACCEPTS_PER_PASS && l.fd >= 0; ++n) {
    const int fd = pyl_accept(l);
    if (fd < 0) {
      switch (errno) {
        case EAGAIN:
          // The queue is empty: asking again until the pass's count is spent would cost a system
          // call each for every client accepted.
          return true;
        case EINTR: case EPROTO: case ENETUNREACH: case ECONNABORTED:
        case ECONNRESET: case ENOBUFS: case ETIMEDOUT: case EHOSTUNREACH:
          // These errors are treated as passing, so the loop goes on to the next connection; the
          // failed try still counts towards the limit, which keeps repeated errors from looping
          // forever.
          continue;
        case ENFILE:
        case EMFILE:
          // Out of descriptors: the pending connection stays queued and the socket stays readable, so
          // the points are closed for the recovery period rather than retried and logged every pass.
          ovlog_errno(_orvane_my_logger, OVLOG_WARN,
                      "[PYL-00015] Accept failed. System open file table is full. Try to increase its size or there "
                      "are too many connections (or files). ");
          clear_inet_socks();
          return false;
        case ENETDOWN:
          ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[PYL-00014] Unrecoverable error during accept. ENETDOWN pyl_main.cpp:%d",
                      __LINE__);
          clear_inet_socks();
          // The recovery may just have closed this point's own socket, so the pass must end here.
          return false;
        default:
          ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[PYL-00016] Accept failed. ");
          return false;
      }
    }
    // The address lookups cost extra system calls per connection, so they are made only when the
    // debug line will be written.
    if (ovlog_level_enabled(OVLOG_DEBUG)) {
      ov_sockaddr_t peer{}, local{};
      ov_sockaddr_getpeername(&peer, fd);
      ov_sockaddr_getsockname(&local, fd);
      char pbuf[OV_SOCKADDR_STRLEN], lbuf[OV_SOCKADDR_STRLEN];
      ovlog(_orvane_my_logger, OVLOG_DEBUG,
            "[PYL-00070] New client connected. fd=%d, remote_addr=%s:%d, local_addr=%s:%d ", fd,
            ov_sockaddr_resolve_addrstr(&peer) ? peer.addrstr : ov_sockaddr_to_string(&peer, pbuf), peer.port,
            ov_sockaddr_resolve_addrstr(&local) ? local.addrstr : ov_sockaddr_to_string(&local, lbuf), local.port);
    }
    // An engine connection must reach the handler whose port it came in on, so its number is
    // passed along; for other types -1 names no particular handler.
    pass_socket_to_kiv(fd, listen_msgtype(&l), l.sa.port, l.type == LISTEN_TYPE_ZSV ? l.kivno : -1);
  }
  return true;
}
