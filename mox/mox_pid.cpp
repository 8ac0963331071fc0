// The node's PID file, a journal of its processes that the boot and shutdown tools read, and the
// domain lock file of nodes with server groups of type 4096.
#include <fcntl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "mox.h"
#include "ovconfig.h"
#include "ovlog.h"
#include "ovprocinfo.h"
#include "ovproc.h"

namespace {

int pid_fd = -1;
std::string pid_path;

constexpr const char *LOCK_DIR = "/tmp/.orvane";
constexpr int QSP_SVRTYPE = 4096;
constexpr int LOCK_RECORD = 256;

std::string pathdir() {
  std::string p = _shmc.node != nullptr ? _shmc.node->pathdir : "";
  if (!p.empty() && p.back() != '/') p += '/';
  return p;
}

bool write_record(const tproc_info_t &rec) {
  for (;;) {
    ssize_t n = write(pid_fd, &rec, sizeof rec);
    if (n == (ssize_t)sizeof rec) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Segment ids as the system knows them now, by key.
int segment_id(int key) {
  int id = shmget((key_t)key, 0, 0);
  return id < 0 ? 0 : id;
}

int open_pidfile() {
  pid_path = pathdir() + OV_PIDFILE_NAME;
  unlink(pid_path.c_str());
  int fd = open(pid_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_SYNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == ENOENT) {
    _orvane_create_dir(pathdir().c_str(), MOX_PATHDIR_MODE);
    fd = open(pid_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_SYNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (fd < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[MOX-00132] Cannot open Orvane PID file. path=%s ", pid_path.c_str());
    return -1;
  }
  pid_fd = fd;
  tproc_info_t head;
  std::memset(&head, 0, sizeof head);
  const int key = _shmc.node != nullptr ? _shmc.node->shmkey : 0;
  head.magic = OV_PIDFILE_MAGIC;
  head.status = 0;
  head.type = -1;
  head.index = segment_id(key);
  head.pid = segment_id(key + 1);
  head.svri = segment_id(key + 2);
  // Segment 4 is recorded as well, so that a crashed node can be cleared completely.
  ovpid_set_header_shmid4(head, segment_id(key + 3));
  head.etc = (int32_t)geteuid();
  head.etc2 = key;
  if (!write_record(head)) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[MOX-00133] Failed to write to Orvane PID file. ");
    return -1;
  }
  return 1;
}

}  // namespace

int backup_tproc_info(int status, int type, int index, int pid, int svri) {
  if (type == -1 || type == TPROC_ADM) return 1;
  if (pid_fd < 0 && open_pidfile() < 0) return -1;
  tproc_info_t rec;
  std::memset(&rec, 0, sizeof rec);
  rec.magic = OV_PIDFILE_MAGIC;
  rec.status = status;
  rec.type = type;
  rec.index = index;
  rec.pid = pid;
  rec.svri = svri;
  const char *name = "";
  switch (type) {
    case TPROC_MOX: name = "MOX"; break;
    case TPROC_PYL: name = "PYL"; break;
    case TPROC_KIV: name = "KIV"; break;
    case TPROC_BOOT: name = "BOOT"; break;
    case TPROC_DOWN: name = "DOWN"; break;
    case TPROC_SVR:
      if (_shmc.svr != nullptr && svri >= 0 && _shmc.node != nullptr && svri < _shmc.node->svr_count)
        name = _shmc.svr[svri].name;
      break;
    default: break;
  }
  // The record was zeroed, so a name of at most 31 bytes stays terminated for the readers.
  std::memcpy(rec.svrname, name, strnlen(name, sizeof rec.svrname - 1));
  if (status == 1 && pid >= 0) {
    ov_psinfo_t ps;
    if (ovgetprocs(pid, &ps) == 0) rec.etc = (int32_t)ps.pr_start;
  }
  if (!write_record(rec)) {
    if (errno == ENOSPC) ovlog_force_console(1);
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[MOX-00134] Failed to write to Orvane PID file. ");
    ovlog_force_console(0);
    return -1;
  }
  return 1;
}

int mox_pidfile_close() {
  if (pid_fd >= 0) close(pid_fd);
  pid_fd = -1;
  return 1;
}

int mox_pidfile_remove() {
  if (pid_path.empty()) pid_path = pathdir() + OV_PIDFILE_NAME;
  unlink(pid_path.c_str());
  return 1;
}

namespace {

bool lock_needed() {
  if (_shmc.svg == nullptr || _shmc.node == nullptr) return false;
  for (int g = 0; g < _shmc.node->svg_count; ++g)
    if (_shmc.svg[g].svrtype == QSP_SVRTYPE) return true;
  return false;
}

std::string lock_name(int shmkey) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "orvane%d.lock", shmkey);
  return buf;
}

// Opens the lock directory (creating it when asked and missing). It sits in the shared /tmp,
// where any local user may have made it first: only a real directory, never a link to one
// elsewhere, owned by root or by this user is used, so that a manager running as root never
// creates or removes its lock file where another user points it. -1 when refused (logged) or,
// without create, missing.
int open_lock_dir(const char *dir, bool create) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int dfd = open(dir, flags);
  if (dfd < 0 && errno == ENOENT) {
    if (!create) return -1;
    mkdir(dir, 01777);
    dfd = open(dir, flags);
  }
  if (dfd < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN,
                "[MOX-00194] Lock directory refused: not a directory of root or of this user. path=%s ", dir);
    return -1;
  }
  struct stat st{};
  if (fstat(dfd, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid())) {
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[MOX-00194] Lock directory refused: not a directory of root or of this user. path=%s, uid=%d ", dir,
          (int)st.st_uid);
    close(dfd);
    return -1;
  }
  return dfd;
}

bool lock_created = false;

int node_shmkey() { return _shmc.node != nullptr ? _shmc.node->shmkey : 0; }

}  // namespace

int mox_lock_create(const char *dir, int shmkey) {
  const std::string name = lock_name(shmkey);
  const std::string path = std::string(dir) + "/" + name;
  const int dfd = open_lock_dir(dir, true);
  if (dfd < 0) return -1;
  // Not world-writable, and the name itself is never followed either.
  int fd = openat(dfd, name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  close(dfd);
  if (fd < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[MOX-00135] Cannot open lock file. path=%s ", path.c_str());
    return -1;
  }
  fchmod(fd, 0644);
  char rec[LOCK_RECORD];
  std::memset(rec, 0, sizeof rec);
  std::strncpy(rec, path.c_str(), sizeof rec - 1);
  ssize_t n;
  do {
    n = write(fd, rec, sizeof rec);
  } while (n < 0 && errno == EINTR);
  if (n != (ssize_t)sizeof rec) {
    if (errno == ENOSPC) ovlog_force_console(1);
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[MOX-00136] Failed to write to the lock file. path=%s ", path.c_str());
    ovlog_force_console(0);
    close(fd);
    return -1;
  }
  close(fd);
  return 1;
}

int mox_lock_remove(const char *dir, int shmkey) {
  const int dfd = open_lock_dir(dir, false);
  if (dfd >= 0) {
    unlinkat(dfd, lock_name(shmkey).c_str(), 0);
    close(dfd);
  }
  // Removes only an empty real directory: rmdir never follows a link.
  rmdir(dir);
  return 1;
}

int _init_orvane_lock() {
  if (!lock_needed()) return 1;
  if (mox_lock_create(LOCK_DIR, node_shmkey()) < 0) return -1;
  lock_created = true;
  return 1;
}

int _terminate_orvane_lock() {
  if (!lock_created) return 1;
  mox_lock_remove(LOCK_DIR, node_shmkey());
  lock_created = false;
  return 1;
}
