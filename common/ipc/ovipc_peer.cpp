// Credentials of the other end of a local connection, as the kernel reports them.
#include <sys/socket.h>
#include <unistd.h>

#include "ovipc.h"

int ov_peer_cred(int fd, ov_peer_cred_t *out) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 || len != sizeof cred) return -1;
  out->pid = cred.pid > 0 ? static_cast<int>(cred.pid) : -1;
  out->uid = static_cast<int>(cred.uid);
  return 1;
}

int ov_peer_pid(int fd) {
  ov_peer_cred_t c{};
  return ov_peer_cred(fd, &c) == 1 ? c.pid : -1;
}

int ov_peer_same_user(int fd) {
  ov_peer_cred_t c{};
  if (ov_peer_cred(fd, &c) != 1) return 0;
  return c.uid == 0 || c.uid == static_cast<int>(geteuid()) ? 1 : 0;
}
