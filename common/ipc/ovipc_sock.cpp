// Local IPC sockets: the Unix-domain stream sockets the processes of a node talk over (moxd,
// pyld, kivdNNN, racd...), and the passing of one open descriptor with its 8-byte tag record,
// by which the listener hands client sockets and access-log files to the handlers and a handler
// hands a client socket to a server process.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "ovconfig.h"
#include "ovipc.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovproc.h"

namespace {

// One SOL_SOCKET/SCM_RIGHTS control message carrying one descriptor.
constexpr size_t FD_CONTROL_LEN = CMSG_LEN(sizeof(int));
static_assert(FD_CONTROL_LEN == 20);

// Kept for the life of the process; only the event-loop thread passes descriptors.
cmsghdr *send_control = nullptr;
cmsghdr *recv_control = nullptr;

bool tag_accepted(int tag) {
  switch (tag) {
    case CLIENT_FD:
    case CLIENT_HTTP:
    case CLIENT_HTTPS:
    case ACCESSLOG_FD:
    case CLIENT_HTTPS_SNI:
    case CLIENT_TYPE4:
    case CLIENT_TYPE4_TLS:
    case CLIENT_ZSV:
    case CLIENT_TCPGW:
    case CLIENT_TCPGW_TLS:
    case CLIENT_ZSV_TLS:
    case CLIENT_ADMIN:
    case CLIENT_ADMIN_TLS:
      return true;
    default:
      return false;
  }
}

// Fills addr; false when the path does not fit sun_path with its NUL.
bool make_unix_addr(const char *path, sockaddr_un &addr, socklen_t &len) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path == nullptr) return false;
  const size_t n = std::strlen(path);
  if (n == 0 || n >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path, n);
  len = (socklen_t)(offsetof(sockaddr_un, sun_path) + n);
  return true;
}

// A local stream socket with the address of path in addr/len: -1 when no socket could be made,
// bad_path (the socket closed, errno ENAMETOOLONG) when the path does not fit the address. The
// callers log errno: without it the line would name whatever call failed last before.
int open_unix_socket(const char *path, sockaddr_un &addr, socklen_t &len, int bad_path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (!make_unix_addr(path, addr, len)) {
    close(fd);
    errno = ENAMETOOLONG;
    return bad_path;
  }
  return fd;
}

const char *last_component(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

struct bufsize_sites {
  const char *snd_fail, *rcv_fail;
  const char *snd_info, *rcv_info;  // null: no INFO lines
};

// One socket buffer size; a refused size leaves the system's default. With an INFO text, the size
// the system really granted is logged too, as the kernel may halve or cap it. fail_fmt and info
// are always literals of this file (set_buffer_sizes and the callers' rows), taking (size, site)
// and (name, size), so the unchecked formats below cannot be steered from outside.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void set_buffer_size(int fd, int opt, int size, const char *fail_fmt, const char *site, const char *info,
                     const char *name) {
  if (setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size) < 0)
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, fail_fmt, size, site);
  if (info != nullptr && ovlog_level_enabled(OVLOG_INFO)) {
    int v = 0;
    socklen_t l = sizeof v;
    getsockopt(fd, SOL_SOCKET, opt, &v, &l);
    ovlog(_orvane_my_logger, OVLOG_INFO, info, name, v);
  }
}
#pragma GCC diagnostic pop

// Socket buffer sizes. Only a handler's socket reports the granted sizes.
void set_buffer_sizes(int fd, const char *path, int sndbufsize, int rcvbufsize, const bufsize_sites &at) {
  const char *name = last_component(path);
  const bool report = at.snd_info != nullptr && std::strstr(name, "kivd") != nullptr;
  if (sndbufsize > 0)
    set_buffer_size(fd, SO_SNDBUF, sndbufsize,
                    "[COM-00038] setsockopt(SO_SNDBUF,%d) failed, use the default value. %s", at.snd_fail,
                    report ? at.snd_info : nullptr, name);
  if (rcvbufsize > 0)
    set_buffer_size(fd, SO_RCVBUF, rcvbufsize, "[COM-00217] setsockopt(SO_RCVBUF,%d) failed, use default value. %s",
                    at.rcv_fail, report ? at.rcv_info : nullptr, name);
}

// Id of a user or group name; false when unknown.
bool lookup_uid(const char *name, uid_t &uid) {
  if (name == nullptr || name[0] == '\0') return false;
  std::vector<char> buf(16384);
  passwd pw, *found = nullptr;
  if (getpwnam_r(name, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  uid = pw.pw_uid;
  return true;
}

bool lookup_gid(const char *name, gid_t &gid) {
  if (name == nullptr || name[0] == '\0') return false;
  std::vector<char> buf(16384);
  group gr, *found = nullptr;
  if (getgrnam_r(name, &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  gid = gr.gr_gid;
  return true;
}

// The node's owner, group and IpcPerm on a socket file of the manager, listener or a handler,
// so that the node's other processes (possibly under another user of the group) can connect.
void apply_node_permissions(const char *path) {
  if (_orvane_my_tproc != TPROC_MOX && _orvane_my_tproc != TPROC_PYL && _orvane_my_tproc != TPROC_KIV) return;
  const node_info_t *node = _shmc.node;
  if (node == nullptr) return;
  char user[sizeof node->user + 1] = {};
  char grp[sizeof node->group + 1] = {};
  std::memcpy(user, node->user, sizeof node->user);
  std::memcpy(grp, node->group, sizeof node->group);
  uid_t uid = (uid_t)-1;
  gid_t gid = (gid_t)-1;
  const bool have_user = lookup_uid(user, uid);
  if (lookup_gid(grp, gid)) {
    (void)chown(path, have_user ? uid : (uid_t)-1, gid);
  } else if (have_user) {
    (void)chown(path, uid, (gid_t)-1);
  }
  (void)chmod(path, (mode_t)(node->ipcperm | 0700));
}

}  // namespace

int _tproc_listen(const char *name, int backlog, int sndbufsize, int rcvbufsize, ov_sockaddr_t *sa) {
  sockaddr_un addr;
  socklen_t len = 0;
  // A path the address cannot hold is refused where the bind would use it.
  int fd = open_unix_socket(name, addr, len, -2);
  if (fd < 0) return fd;
  unlink(name);  // a file left by an earlier run would make the bind fail
  set_buffer_sizes(fd, name, sndbufsize, rcvbufsize,
                   {"tnetwork.c:567", "tnetwork.c:586",
                    "[COM-00220] Setting send buffer size of ipc listen socket (%s) to %d. ",
                    "[COM-00221] Setting receive buffer size of ipc listen socket (%s) to %d. "});
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) < 0) {
    close(fd);
    return -2;
  }
  if (listen(fd, backlog) < 0) {
    close(fd);
    return -3;
  }
  apply_node_permissions(name);
  if (sa != nullptr) sa->family = AF_UNIX;
  return fd;
}

int _tproc_connect(const char *path, int sndbufsize, int rcvbufsize) {
  sockaddr_un addr;
  socklen_t len = 0;
  int fd = open_unix_socket(path, addr, len, -4);
  if (fd < 0) return fd;
  set_buffer_sizes(fd, path, sndbufsize, rcvbufsize, {"tnetwork.c:691", "tnetwork.c:701", nullptr, nullptr});
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), len) < 0) {
    close(fd);
    return -4;
  }
  return fd;
}

int _tproc_connect_nb(const char *path, int *newfd, int sndbufsize, int rcvbufsize) {
  if (newfd == nullptr) return -1;
  sockaddr_un addr;
  socklen_t len = 0;
  int fd = open_unix_socket(path, addr, len, -1);
  if (fd < 0) return fd;
  set_buffer_sizes(fd, path, sndbufsize, rcvbufsize,
                   {"tnetwork.c:754", "tnetwork.c:773",
                    "[COM-00222] Setting send buffer size of ipc connect socket (%s) to %d. ",
                    "[COM-00223] Setting receive buffer size of ipc connect socket (%s) to %d. "});
  if (_ovset_fl(fd, O_NONBLOCK) < 0 || _ovset_fd(fd, 1) < 0) {
    close(fd);
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0) {
    _ovclr_fl(fd, O_NONBLOCK);
    *newfd = fd;
    return 1;
  }
  if (errno == EINPROGRESS || errno == EAGAIN) {
    *newfd = fd;
    return 0;
  }
  close(fd);
  return -1;
}

int _tproc_accept(int listenfd) {
  int fd = accept(listenfd, nullptr, nullptr);
  return fd < 0 ? -1 : fd;
}

int send_fd(int clifd, int fd, int /*tpid*/, int imsgtype, int portno) {
  if (send_control == nullptr) {
    send_control = static_cast<cmsghdr *>(OVMEM_ALLOC(FD_CONTROL_LEN, "sendfd", OVMEM_GENERAL));
    if (send_control == nullptr) return -1;
  }
  sendfd_s rec{imsgtype, portno};
  iovec iov{&rec, sizeof rec};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::memset(send_control, 0, FD_CONTROL_LEN);
  send_control->cmsg_level = SOL_SOCKET;
  send_control->cmsg_type = SCM_RIGHTS;
  send_control->cmsg_len = FD_CONTROL_LEN;
  std::memcpy(CMSG_DATA(send_control), &fd, sizeof fd);
  msg.msg_control = send_control;
  msg.msg_controllen = FD_CONTROL_LEN;
  ssize_t n = sendmsg(clifd, &msg, MSG_NOSIGNAL);
  return n == (ssize_t)sizeof rec ? 1 : -2;
}

int recv_fd(int servfd, int *omsgtype, int *portno, int flags) {
  if (recv_control == nullptr) {
    recv_control = static_cast<cmsghdr *>(OVMEM_ALLOC(FD_CONTROL_LEN, "recvfd", OVMEM_GENERAL));
    if (recv_control == nullptr) return -2;
  }
  sendfd_s rec{0, 0};
  iovec iov{&rec, sizeof rec};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::memset(recv_control, 0, FD_CONTROL_LEN);
  msg.msg_control = recv_control;
  msg.msg_controllen = FD_CONTROL_LEN;
  ssize_t n = recvmsg(servfd, &msg, flags);
  if (n < 0) return (errno == EINTR || errno == EAGAIN) ? -10 : -2;
  if (n == 0) return -1;

  int fd = -1;
  cmsghdr *cm = CMSG_FIRSTHDR(&msg);
  if (cm != nullptr && cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS &&
      cm->cmsg_len == FD_CONTROL_LEN)
    std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
  const bool whole = n == (ssize_t)sizeof rec && (msg.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) == 0;
  if (whole && tag_accepted(rec.msgtype) && fd >= 0) {
    if (omsgtype != nullptr) *omsgtype = rec.msgtype;
    if (portno != nullptr) *portno = rec.portno;
    return fd;
  }
  // A descriptor that came with a bad record would otherwise stay open in this process for good.
  if (fd >= 0) close(fd);
  // A truncated control part with no descriptor at all: the kernel could not install it here
  // (the process is at its descriptor limit) and has closed it.
  if (cm == nullptr && (msg.msg_flags & MSG_CTRUNC) != 0) {
    errno = EMFILE;
    return -4;
  }
  ovlog_trace("recvfd error: nread=%d, msgtype=%d", (int)n, rec.msgtype);
  return -3;
}
