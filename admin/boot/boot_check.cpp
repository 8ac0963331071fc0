// The running check: for a node whose manager socket does not answer, decide from the PID file
// whether the node still runs under another user, and otherwise clear what its last run left:
// live processes, segments and the file itself.
#include <fcntl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boottool.h"
#include "ovcfg_file.h"
#include "ovnode_secret.h"
#include "ovprocinfo.h"

namespace {

constexpr int SEGMENTS = 4;

// The file's records, or none. The file steers SIGKILL and segment removal, so only a file this
// user (or root) wrote and nobody else could have planted or changed is read: a regular file,
// not a link, owned by the effective user or root, writable by neither group nor others, in a
// directory others cannot write.
// False when the file is there but not to be trusted; true otherwise, with the records of a
// whole file (none for a missing, unreadable or short one).
bool read_records(const std::string &dir, const std::string &path, std::vector<tproc_info_t> *out) {
  std::vector<tproc_info_t> &recs = *out;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno != ELOOP;
  struct stat st, dst;
  const uid_t me = geteuid();
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != me && st.st_uid != 0) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || stat(dir.c_str(), &dst) != 0 || (dst.st_mode & S_IWOTH) != 0) {
    close(fd);
    return false;
  }
  std::vector<char> buf((size_t)st.st_size);
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += (size_t)n;
  }
  close(fd);
  if (got < buf.size()) return true;
  recs.resize(got / sizeof(tproc_info_t));
  if (!recs.empty()) std::memcpy(recs.data(), buf.data(), recs.size() * sizeof(tproc_info_t));
  return true;
}

bool counts(const tproc_info_t &r) {
  return r.magic == OV_PIDFILE_MAGIC && (r.status == 0 || r.status == 1) && r.type >= 0 && r.pid >= 0;
}

// Kills a live process of the recorded run; false when it runs under another user.
bool clear_process(const tproc_info_t &r) {
  // Pid 0 would signal this tool's own process group and pid 1 is init: neither was a process
  // of the node.
  if (r.pid <= 1) return true;
  if (kill(r.pid, 0) != 0) return errno != EPERM;
  ov_psinfo_t ps;
  // A live process started at another time holds a reused pid and is left alone.
  if (r.etc == 0 || ovgetprocs(r.pid, &ps) != 0 || ps.pr_start == (long)r.etc) kill(r.pid, SIGKILL);
  return true;
}

}  // namespace

int ov_boot_check_dir(const char *pathdir, int shmkey) {
  // Chosen before the string is made: assigning "." to the empty string trips a false overlap
  // report of this compiler's -O2 inliner.
  std::string pdir = pathdir != nullptr && pathdir[0] != '\0' ? pathdir : ".";
  if (pdir.back() != '/') pdir += '/';
  const std::string path = pdir + OV_PIDFILE_NAME;
  std::vector<tproc_info_t> recs;
  // A file this check refuses to trust is left as it is; one it could not read is removed.
  if (!read_records(pdir, path, &recs)) return 0;
  if (recs.empty()) {
    unlink(path.c_str());
    return 0;
  }

  int marked[SEGMENTS] = {-1, -1, -1, -1};
  int owner = -1;
  key_t key = 0;
  const tproc_info_t &head = recs[0];
  if (head.magic == OV_PIDFILE_MAGIC && head.status == 0 && head.type == -1) {
    key = (key_t)(head.etc2 != 0 ? head.etc2 : shmkey);
    const int32_t ids[SEGMENTS] = {head.index, head.pid, head.svri, ovpid_header_shmid4(head)};
    for (int k = 0; k < SEGMENTS; ++k)
      if (ids[k] > 0 && shmget(key + k, 0, 0) == ids[k]) marked[k] = ids[k];
    owner = head.etc;
  }
  const int me = (int)geteuid();

  int others = 0;
  for (size_t i = recs.size(); i-- > 1;) {
    tproc_info_t &r = recs[i];
    if (!counts(r)) continue;
    if (r.status == 0) {
      // A process that ended in order is not acted upon, even when its pid is in use again.
      for (size_t j = i; j-- > 1;) {
        if (counts(recs[j]) && recs[j].status == 1 && recs[j].pid == r.pid) {
          recs[j].magic = -1;
          break;
        }
      }
      continue;
    }
    if (!clear_process(r)) ++others;
  }

  if (others > 0 && owner != -1 && me != owner) return 1;
  bool cleared = false;
  for (int k = 0; k < SEGMENTS; ++k)
    if (marked[k] > 0 && shmctl(marked[k], IPC_RMID, nullptr) == 0) cleared = true;
  // The node's secret has no id in the file; it goes with the run whose segments are cleared.
  if (cleared) ov_node_secret_remove(key + OV_NODE_SECRET_KEY_OFFSET);
  unlink(path.c_str());
  return 0;
}

int _orvane_boot_check(int nodei) {
  if (nodei < 0 || nodei >= section_count[SEC_NODE]) return 0;
  return ov_boot_check_dir(node[nodei].pathdir, node[nodei].shmkey);
}

bool boottool_manager_alive(const char *pathdir) {
  std::string path = pathdir != nullptr && pathdir[0] != '\0' ? pathdir : ".";
  if (path.back() != '/') path += '/';
  path += OV_PIDFILE_NAME;
  // Only read, never acted upon with a signal: the owner checks of the running check are not
  // needed to tell a message.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  tproc_info_t r{};
  tproc_info_t manager{};
  bool found = false;
  while (read(fd, &r, sizeof r) == (ssize_t)sizeof r) {
    if (counts(r) && r.type == 0) {
      manager = r;
      found = true;
    }
  }
  close(fd);
  if (!found || manager.status != 1 || manager.pid <= 1) return false;
  if (kill(manager.pid, 0) != 0 && errno != EPERM) return false;
  // A manager killed but not yet reaped by its parent is dead all the same.
  char stat_path[64], state = 0;
  std::snprintf(stat_path, sizeof stat_path, "/proc/%d/stat", (int)manager.pid);
  if (FILE *f = std::fopen(stat_path, "r")) {
    if (std::fscanf(f, "%*d (%*[^)]) %c", &state) != 1) state = 0;
    std::fclose(f);
  }
  if (state == 'Z') return false;
  // A pid in use again by another program is no manager.
  ov_psinfo_t ps;
  return manager.etc == 0 || (ovgetprocs(manager.pid, &ps) == 0 && ps.pr_start == (long)manager.etc);
}
