// Finding and making disk-cache copies on worker threads. Every failure falls back to reading
// the source file: the cache never makes a request fail.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "cache/kiv_cache_disk.h"
#include "kiv.h"
#include "ovconfig.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovproc.h"
#include "thread/kiv_thread.h"

namespace {

// Copies and their directories are shared by the node's handlers through the file system, never
// with other users: not world-writable whatever the umask.
constexpr mode_t kCopyMode = 0664;
constexpr mode_t kDirMode = 0775;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Each half goes through uint32_t so that a low word with its top bit set is not sign-extended
// over the high one; high 1 and low 0 give 4294967296.
int64_t max_file_size(const disk_cache_info_t &dc) {
  return (static_cast<int64_t>(static_cast<uint32_t>(dc.max_file_size_high)) << 32) |
         static_cast<uint32_t>(dc.max_file_size_low);
}

// Creates the temporary file, making its directories on ENOENT at most dir_levels times (no limit
// at 0 or below). The descriptor, or -1.
int create_temp(const std::string &temp, int dir_levels) {
  // With dir_levels 3 there are at most four opens and three rounds of directory making. An
  // existing temporary file fails with EEXIST and returns at once, so O_EXCL makes the file a lock
  // between workers.
  for (int attempt = 0;; ++attempt) {
    const int fd = open(temp.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, kCopyMode);
    if (fd >= 0 || errno != ENOENT) return fd;
    if (dir_levels > 0 && attempt >= dir_levels) return -1;
    const std::string dir = temp.substr(0, temp.rfind('/'));
    if (dir.empty() || _orvane_create_dir(dir.c_str(), kDirMode) < 0) return -1;
  }
}

// Copies exactly size bytes: 150000 go as 65536, 65536 and 18928. A source that ends early or a
// short write fails the copy, so a truncated file is not published.
bool copy_bytes(int from, int to, int64_t size) {
  static thread_local char block[DCACHE_COPY_BLOCK];
  while (size > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(size, DCACHE_COPY_BLOCK));
    ssize_t n = read(from, block, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (write(to, block, static_cast<size_t>(n)) != n) return false;
    size -= n;
  }
  return true;
}

}  // namespace

void (*dcache_sleep_ms)(int ms) = sleep_ms;

// With cache root "/c" and document root "/www", "/www/a/b.html" becomes "/c/a/b.html": 11
// characters, so size must be at least 12 for the NUL.
int dcache_map_path(const char *cacheroot, const char *docroot, const char *realpath, char *out, int size) {
  const size_t dlen = std::strlen(docroot);
  if (size < 1 || dlen == 0 || std::strncmp(realpath, docroot, dlen) != 0) return -1;
  const char *rest = realpath + dlen;
  const size_t clen = std::strlen(cacheroot);
  if (clen + std::strlen(rest) >= static_cast<size_t>(size)) return -1;
  std::memcpy(out, cacheroot, clen);
  std::memcpy(out + clen, rest, std::strlen(rest) + 1);
  return 0;
}

int do_disk_caching_file(const char *src, const char *copy, int64_t size, int dir_levels, const char **err) {
  const std::string temp = std::string(copy) + DCACHE_TEMP_SUFFIX;
  const int out = create_temp(temp, dir_levels);
  // The temporary file is left alone here, since it may belong to a worker still writing it.
  if (out < 0) return -1;
  const int in = open(src, O_RDONLY | O_CLOEXEC);
  bool ok = in >= 0;
  if (!ok) *err = "[ERR-05028] File open error for a COPY.";
  ok = ok && copy_bytes(in, out, size);
  if (in >= 0) close(in);
  // close comes first in the expression so that it runs even after a failed copy, and its own
  // error also stops the rename.
  ok = close(out) == 0 && ok;
  ok = ok && rename(temp.c_str(), copy) == 0;
  if (!ok) {
    // A leftover temporary file would make every later O_EXCL open fail and block this copy.
    unlink(temp.c_str());
    return -2;
  }
  return 0;
}

int dcache_open_copy(const disk_cache_info_t &dc, const char *src, const char *copy, int64_t size, time_t real_mtime,
                     int *state, const char **err) {
  // retries counts waits for another worker, copies counts failed attempts of our own; each is
  // limited by retry_wait_cnt. The size limits are checked only when a copy would have to be made.
  int retries = 0, copies = 0, wait = DCACHE_FIRST_WAIT_MS;
  time_t copy_time = 0;
  for (;;) {
    struct stat st;
    if (stat(copy, &st) == 0) {
      copy_time = st.st_mtime;
      break;
    }
    if (errno == EACCES) {
      *state = DCACHE_NOT_USED;
      return -1;
    }
    if (retries == 0) {
      if (size < dc.min_file_size || size > max_file_size(dc)) {
        *state = DCACHE_NOT_USED;
        return -1;
      }
      const int made = do_disk_caching_file(src, copy, size, dc.dir_levels, err);
      if (made == 0) {
        copy_time = time(nullptr);
        break;
      }
      if (made == -2) {
        // retries stays 0 here, so the next round may copy again unless a copy has appeared
        // meanwhile.
        if (copies >= dc.retry_wait_cnt) return -1;
        dcache_sleep_ms(DCACHE_FIRST_WAIT_MS);
        ++copies;
        continue;
      }
    }
    // Another worker is writing the copy: wait for it, never copy again.
    if (retries >= dc.retry_wait_cnt) return -1;
    dcache_sleep_ms(wait);
    ++retries;
    // With retry_wait_cnt 3 the waits are 500, 1000 and 2000 ms, 3.5 seconds in all, before the
    // source is used.
    wait *= 2;
  }
  // Equal times count as fresh. A stale copy is removed and this request reads the source, leaving
  // a later one to make the new copy.
  if (copy_time < real_mtime) {
    unlink(copy);
    return -1;
  }
  const int fd = open(copy, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) *state = DCACHE_FROM_COPY;
  return fd;
}

bool dcache_configured(const cli_s *c) {
  if (_shmc.node == nullptr) return false;
  const bool vhost = c->vhosti >= 0 && c->vhosti < _shmc.node->vhost_count;
  // A virtual host without a disk cache does not fall back to the node's.
  return (vhost ? _shmc.vhost[c->vhosti].diskcache_ind : _shmc.node->diskcache_ind) >= 0;
}

dcache_s *dcache_start(cli_s *c, time_t real_mtime) {
  if (c->dcache == nullptr) c->dcache = static_cast<dcache_s *>(kiv_cli_record_alloc(sizeof(dcache_s), "disk cache"));
  if (c->dcache == nullptr) return nullptr;
  dcache_s *d = c->dcache;
  d->path[0] = '\0';
  d->real_mtime = real_mtime;
  d->fd = -1;
  d->state = DCACHE_UNCHECKED;
  return d;
}

// The descriptor in the record is not closed here; the task's file_fd holds the same one.
void dcache_release(cli_s *c) {
  if (c->dcache == nullptr) return;
  OVMEM_FREE(c->dcache);
  c->dcache = nullptr;
}

int check_disk_cache(wtask_s *task) {
  cli_t *c = static_cast<cli_t *>(wtask_cli(task));
  // No record: the file is not under a disk cache, or is read from its source.
  if (c == nullptr || _shmc.node == nullptr || c->dcache == nullptr) return 0;
  dcache_s &d = *c->dcache;
  // Once the state is settled, later calls for the same request return 0 and leave the descriptor
  // in place.
  if (d.state != DCACHE_UNCHECKED) return 0;
  const bool vhost = c->vhosti >= 0 && c->vhosti < _shmc.node->vhost_count;
  const int ind = vhost ? _shmc.vhost[c->vhosti].diskcache_ind : _shmc.node->diskcache_ind;
  const char *docroot = vhost ? _shmc.vhost[c->vhosti].docroot : _shmc.node->docroot;
  if (ind < 0 || _shmc.sysinfo == nullptr || ind >= _shmc.sysinfo->disk_cache_count ||
      dcache_map_path(_shmc.disk_cache[ind].cacheroot, docroot, kivc_paths(c)->realpath, d.path, sizeof d.path) < 0) {
    d.state = DCACHE_NOT_USED;
    return 0;
  }
  const char *err = nullptr;
  const int fd = dcache_open_copy(_shmc.disk_cache[ind], kivc_paths(c)->realpath, d.path, task->whtml.rem_fsize, d.real_mtime,
                                  &d.state, &err);
  if (err != nullptr) {
    task->wtask_errno = -1;
    task->wtask_result_errstr = err;
  }
  if (fd < 0) {
    ovlog(OVLOGGER_KIV, OVLOG_TRACE, "@WORKER%03d disk caching failed. use realpath.. %s", task->wid, kivc_paths(c)->realpath);
    return 0;
  }
  // The source's descriptor is closed before being replaced, so both the task and the client's
  // worker state must take the new one; either would otherwise keep a closed number.
  if (task->whtml.file_fd > 0) close(task->whtml.file_fd);
  d.fd = fd;
  task->whtml.file_fd = fd;
  kiv_aworker(c).whtml.file_fd = fd;
  return 1;
}

// An FNV-1a hash of the path picks the worker, so a path keeps its worker while the count is
// unchanged. With 4 workers a remainder of 3 gives worker 4; 0 means there are none.
int dcache_worker_for(const char *realpath, int workers) {
  if (workers <= 0) return 0;
  uint32_t h = 2166136261u;
  for (const char *p = realpath; *p != '\0'; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
  return static_cast<int>(h % static_cast<uint32_t>(workers)) + 1;
}
