// The handler's own client listening points (ReusePortFlag): the table built from the
// configuration image, the listening sockets, the accept callback and the recovery after a
// suspected network failure. The TCP-gateway and engine ports stay with the listener.
#include "core/kiv_core_access.h"
#include "kiv_core_listen.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kiv.h"
#include "ovboot_report.h"
#include "ovconfig_node.h"
#include "kiv_core_hooks.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovnet.h"
#include "ovproc.h"

listen_t *_listen_cli = nullptr;
int max_listen_cli_size = 0;
int max_pyl_listen = 0;
int _clear_inet_flag = 0;
int kiv_boot_report_fd = -1;
time_t issue_time = 0;

namespace {

int vhost_count() { return node() != nullptr && _shmc.vhost != nullptr ? node()->vhost_count : 0; }
const admin_info_t *admin_record() {
  return _shmc.sysinfo != nullptr && _shmc.sysinfo->admin_count > 0 ? _shmc.admin : nullptr;
}

int list_len(const ov_sockaddr_t *list) {
  int k = 0;
  while (k < OV_LISTEN_MAX && list[k].port > 0) ++k;
  return k;
}

void reset_point(listen_t &l) { l = listen_t{0, KIV_LSTAT_FREE, -1, {}, -1, 0, 0, 0, nullptr, false}; }

const char *point_addr(const listen_t &l) { return l.sa.addrstr[0] != '\0' ? l.sa.addrstr : "*"; }

// SO_REUSEPORT only when several handlers share the ports; a single handler owns them alone, so
// that a stray process binding the same port fails instead of taking half the clients.
int reuse_port() { return node()->reuseportflag && node()->kiv > 1 ? 1 : 0; }

bool add_list(listen_t *table, int size, const ov_sockaddr_t *list, int type, int vhosti, int ssl, bool merge) {
  for (int k = 0; k < list_len(list); ++k) {
    if (init_listen_cli_add_sa(table, size, &list[k], type, vhosti, ssl, merge) < 0) return false;
  }
  return true;
}

int build_table() {
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "[KIV-00504] Initializing the listening points. ");
  const node_info_t *n = node();
  const admin_info_t *adm = admin_record();
  int count = list_len(n->listen);
  for (int v = 0; v < vhost_count(); ++v) count += list_len(_shmc.vhost[v].listen);
  if (adm != nullptr) count += list_len(adm->listen);
  if (count == 0) return 1;
  const int bytes = static_cast<int>(sizeof(listen_t)) * count;
  ov_owned<listen_t> own =
      ov_own(static_cast<listen_t *>(OVMEM_ALLOC(static_cast<size_t>(bytes), "listen cli", OVMEM_GENERAL)));
  listen_t *table = own.get();
  if (table == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", bytes, OVLOG_POS);
    return -1;
  }
  for (int i = 0; i < count; ++i) reset_point(table[i]);
  bool ok = add_list(table, count, n->listen, KIV_LISTEN_CLIENT, -1, n->sslflag, false);
  for (int v = 0; ok && v < vhost_count(); ++v)
    ok = add_list(table, count, _shmc.vhost[v].listen, KIV_LISTEN_CLIENT, v, _shmc.vhost[v].sslflag, true);
  // The ADMIN port keeps its own TLS setting, as on the listener: a TLS port is never read as
  // plain text.
  if (ok && adm != nullptr) ok = add_list(table, count, adm->listen, KIV_LISTEN_ADMIN, -1, adm->sslflag, false);
  if (!ok) return -1;
  _listen_cli = own.release();
  max_listen_cli_size = 0;
  while (max_listen_cli_size < count && table[max_listen_cli_size].status != KIV_LSTAT_FREE) ++max_listen_cli_size;
  return 1;
}

// Opens the point's socket. A point already BINDING is a retry: its bind failure is counted
// without logging KIV-00511 again every 10 s.
void open_point(listen_t &l) {
  const bool retry = l.status == KIV_LSTAT_BINDING;
  ovlog(OVLOGGER_KIV, OVLOG_INFO,
        "[KIV-00506] Listening point needs a new socket. addr=%s.%d, type=0x%x, status=%d ", point_addr(l), l.sa.port,
        static_cast<unsigned>(l.type), l.status);
  const int fd = network_listen_sockaddr_async(&l.sa, retry ? 1 : 0);
  if (fd >= 0) {
    l.ev = ovev_alloc(fd);
    if (l.ev != nullptr) {
      ovlog(OVLOGGER_KIV, OVLOG_INFO, "[KIV-00507] Listening point status=LISTEN. ");
      l.status = KIV_LSTAT_LISTEN;
      l.fd = fd;
      l.nodelay = ovsock_nagle_off(fd);
      l.rcount = 0;
      ovev_set_read(l.ev, kiv_listen_cli_cb, &l);
      return;
    }
    ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00432] KIV failed to alloc event. fd=%d ", fd);
    close(fd);
  } else if (fd == -2) {
    if (!retry) ovlog(OVLOGGER_KIV, OVLOG_INFO, "[KIV-00508] Listening point status=BINDING. ");
    l.status = KIV_LSTAT_BINDING;
    l.rcount = retry ? l.rcount + 1 : 1;
    l.etime = _current_time + KIV_LISTEN_RETRY_SECONDS;
    return;
  }
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00509] Failed to create a new socket for the listening point. status=READY ");
  l.status = KIV_LSTAT_READY;
  l.rcount = 0;
}

void recount_scanned() {
  int last = -1;
  for (int i = 0; i < max_listen_cli_size; ++i)
    if (_listen_cli[i].status != KIV_LSTAT_FREE) last = i;
  max_pyl_listen = last + 1;
}

void close_point(listen_t &l) {
  if (l.ev != nullptr) ovev_free(l.ev, 0);
  l.ev = nullptr;
  if (l.fd >= 0) close(l.fd);
  l.fd = -1;
}

// Errors of one connection that went away before it was taken: nothing to do but wait for the
// next one.
bool transient_accept_error(int e) {
  switch (e) {
    case EINTR: case EAGAIN: case EPROTO: case ENETUNREACH: case ECONNABORTED:
    case ECONNRESET: case ENOBUFS: case ETIMEDOUT: case EHOSTUNREACH:
      return true;
    default: return false;
  }
}

// The local address of a socket accepted on a point bound to sa, when sa names it (one IPv4
// address); null when only the kernel knows which of the host's addresses the client reached.
const ov_sockaddr_t *local_of_address(const ov_sockaddr_t &sa, ov_sockaddr_t &out) {
  if (sa.family != AF_INET || ov_sockaddr_is_unspecified(&sa)) return nullptr;
  out = ov_sockaddr_t{};
  out.family = AF_INET;
  out.port = sa.port;
  out.sa.sin.sin_family = AF_INET;
  out.sa.sin.sin_port = htons(static_cast<uint16_t>(sa.port));
  out.sa.sin.sin_addr = sa.sa.sin.sin_addr;
  return &out;
}

const ov_sockaddr_t *local_of_point(const listen_t &l, ov_sockaddr_t &out) { return local_of_address(l.sa, out); }

// One accepted socket of a point (non-blocking, close-on-exec, its peer from accept): its TLS
// handshake on an acceptor thread, or a client slot and its start. false ends the event.
bool take_accepted(listen_t &l, int fd, const ov_sockaddr_t &peer) {
  int msgtype = kiv_listen_msgtype(&l);
  if (l.ssl_flag && l.type == KIV_LISTEN_CLIENT) {
    const kiv_tls_handoff r = kiv_core_hooks.tls_accept_on_thread(fd, &l);
    if (r == kiv_tls_handoff::taken) return true;
    if (r == kiv_tls_handoff::refused) {
      close(fd);
      return true;
    }
  }
  ov_sockaddr_t local;
  const kiv_sock_known_t known{&peer, local_of_point(l, local), true};
  const int n = cli_add_for_cli(6, fd, msgtype, ST_READY, &known);
  if (n < 0) {
    cli_add_refused(n);
    return false;
  }
  return start_for_new_cli(n, l.sa.port, msgtype, fd) >= 0;
}

// Addresses the look-up of a passed client's local address walks at most; a node with more
// asks the socket, which costs one system call whatever the configuration.
constexpr int LOCAL_LOOKUP_ADDRESSES = 32;

}  // namespace

const ov_sockaddr_t *kiv_local_of_port(int port, ov_sockaddr_t &out) {
  const node_info_t *n = node();
  if (n == nullptr || port <= 0) return nullptr;
  const ov_sockaddr_t *found = nullptr;
  int walked = 0;
  // false ends the walk: the port has a second address, or the lists are too long.
  auto scan = [&](const ov_sockaddr_t *list) {
    for (int k = 0; k < OV_LISTEN_MAX && list[k].port > 0; ++k) {
      if (++walked > LOCAL_LOOKUP_ADDRESSES) return false;
      const ov_sockaddr_t &a = list[k];
      if (a.port != port) continue;
      // A port-only entry binds every address: only the socket can say which one was reached.
      if (a.family == 0) return false;
      if (found != nullptr && (found->family != a.family || !ov_sockaddr_equal(found, &a))) return false;
      found = &a;
    }
    return true;
  };
  bool one = scan(n->listen);
  for (int v = 0; one && v < vhost_count(); ++v) one = scan(_shmc.vhost[v].listen);
  if (const admin_info_t *adm = admin_record(); one && adm != nullptr) one = scan(adm->listen);
  if (!one || found == nullptr) return nullptr;
  return local_of_address(*found, out);
}

int init_listen_cli_add_sa(listen_t *table, int size, const ov_sockaddr_t *sa, int type, int vhosti, int ssl,
                           bool merge) {
  ov_sockaddr_t a = *sa;
  if (a.family == 0 && ov_sockaddr_info_get_numeric(&a, _orvane_prefer_ipv6 ? "::" : "0.0.0.0", 0, sa->port) < 0)
    return -1;
  int free_slot = -1;
  for (int i = 0; i < size; ++i) {
    listen_t &l = table[i];
    if (l.status == KIV_LSTAT_FREE) {
      if (free_slot < 0) free_slot = i;
      continue;
    }
    if (l.sa.port != a.port || !ov_sockaddr_equal(&l.sa, &a)) continue;
    if (!merge) return -1;
    if (ssl) l.ssl_flag = 1;
    return 0;
  }
  if (free_slot < 0) return -1;
  listen_t &l = table[free_slot];
  reset_point(l);
  l.type = type;
  l.status = KIV_LSTAT_READY;
  l.sa = a;
  l.vhosti = vhosti;
  l.ssl_flag = ssl ? 1 : 0;
  return 0;
}

int prepare_listen_cli() {
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "[KIV-00505] Preparing the listening points.  maximum listen cli size=%d ",
        max_listen_cli_size);
  if (_listen_cli == nullptr && build_table() < 0) return -1;
  for (int i = 0; i < max_listen_cli_size; ++i) {
    listen_t &l = _listen_cli[i];
    if (l.status != KIV_LSTAT_READY || l.fd >= 0) continue;
    if (l.sa.port == 0) {
      reset_point(l);
      continue;
    }
    open_point(l);
  }
  recount_scanned();
  // The boot's points have been tried once: the start report is complete (retries are not told).
  if (kiv_boot_report_fd >= 0) close(kiv_boot_report_fd);
  kiv_boot_report_fd = -1;
  return 1;
}

int network_listen_sockaddr_async(const ov_sockaddr_t *sa, int ignore_bind_error) {
  const node_info_t *n = node();
  const char *addr = sa->addrstr[0] != '\0' ? sa->addrstr : "*";
  ovlog(OVLOGGER_KIV, OVLOG_INFO,
        "[KIV-00510] Create a listen socket. addr=%s, port=%d, backlog=%d, sendbufsize=%d, recvbufsize=%d, "
        "reuseport=%d ",
        addr, sa->port, n->listenbacklog, n->sendbufsize, n->recvbufsize, reuse_port());
  const int fd = _ovnetwork_listen_sockaddr(sa, n->listenbacklog, n->sendbufsize, n->recvbufsize, reuse_port(),
                                            n->bind_ipv6_only);
  if (fd == -2) {
    const int err = errno;
    ovboot_report_bind(kiv_boot_report_fd, ov_binder::handler, addr, sa->port, err);
    errno = err;
    if (!ignore_bind_error)
      ovlog_errno(OVLOGGER_KIV, OVLOG_FATAL,
                  "[KIV-00511] bind error. Listen port (%d) is in use or address (%s) is invalid. Try to bind to that "
                  "port again in 10 seconds. ",
                  sa->port, addr);
    return -2;
  }
  if (fd < 0) {
    ovlog_errno(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00512] Failed to listen at port %d. ", sa->port);
    return -1;
  }
  _ovset_fl(fd, O_NONBLOCK);
  _ovset_fd(fd, 1);
  return fd;
}

int kiv_listen_msgtype(const listen_t *lp) {
  if (lp->type == KIV_LISTEN_ADMIN) return lp->ssl_flag ? CLIENT_ADMIN_TLS : CLIENT_ADMIN;
  return lp->ssl_flag ? CLIENT_HTTPS : CLIENT_HTTP;
}

void kiv_listen_cli_cb(ovev *, void *arg) {
  listen_t &l = *static_cast<listen_t *>(arg);
  for (int k = 0; k < kiv_open_port_flag && l.fd >= 0; ++k) {
    errno = 0;
    ov_sockaddr_t peer;
    const int fd = _ovnetwork_accept_nb(l.fd, &peer, l.nodelay);
    if (fd < 0) {
      const int e = errno;
      if (transient_accept_error(e)) return;
      // Out of descriptors, for the process (EMFILE) or the system (ENFILE): a level-triggered
      // socket with a connection pending would otherwise wake the loop at once, for ever.
      if (e == ENFILE || e == EMFILE) {
        ovlog_errno(OVLOGGER_KIV, OVLOG_WARN,
                    "[KIV-00514] Accept failed. System open file table is full. Try to increase its size or there are "
                    "too many connections (or files). ");
        clear_inet_socks();
      } else if (e == ENETDOWN) {
        ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00513] Unrecoverable error during accept. ENETDOWN %s", OVLOG_POS);
        clear_inet_socks();
      } else {
        ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00515] Accept failed. ");
      }
      return;
    }
    if (!take_accepted(l, fd, peer)) return;
  }
}

int clear_inet_socks() {
  if (_clear_inet_flag && _current_time - issue_time < KIV_NET_RECOVERY_SECONDS) return 0;
  if (_clear_inet_flag) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00516] Trying to recreate all listening points. ");
    if (prepare_listen_cli() > 0) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00517] Listening points have successfully reset. Network recovered. ");
      _clear_inet_flag = 0;
      return 1;
    }
  }
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00518] Possible network layer malfunction. Closing all listening points. ");
  for (int i = 0; i < max_pyl_listen; ++i) {
    listen_t &l = _listen_cli[i];
    if (l.fd < 0) continue;
    close_point(l);
    l.status = KIV_LSTAT_READY;
  }
  _clear_inet_flag = 1;
  issue_time = _current_time;
  return 0;
}

void kiv_listen_sweep() {
  if (kiv_open_port_flag == 0 || _listen_cli == nullptr) return;
  if (_clear_inet_flag) {
    clear_inet_socks();
    return;
  }
  // A point whose port was taken is tried again every 10 s, as KIV-00511 announces, until the
  // port is free again.
  for (int i = 0; i < max_pyl_listen; ++i) {
    listen_t &l = _listen_cli[i];
    if (l.status == KIV_LSTAT_BINDING && _current_time >= l.etime) open_point(l);
  }
}

void kiv_listen_close_all() {
  for (int i = 0; i < max_listen_cli_size && _listen_cli != nullptr; ++i) close_point(_listen_cli[i]);
  if (_listen_cli != nullptr) OVMEM_FREE(_listen_cli);
  _listen_cli = nullptr;
  max_listen_cli_size = max_pyl_listen = 0;
  _clear_inet_flag = 0;
}
