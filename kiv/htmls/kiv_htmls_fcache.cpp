// The open-file cache of the static file server (see kiv_htmls_fcache.h).
#include "htmls/kiv_htmls_fcache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

// Serves regular files from descriptors held open, kept in a list ordered by use with a map from
// path to list position. lookup answers from a held descriptor or opens the path, and an entry it
// returns as cached sits at the list's front. mapping and in_memory accept only the front entry's
// descriptor, so they must follow that lookup before another one. drop gives up one entry with its
// mapping, descriptor and map key. expire relies on the order: use time is refreshed together with
// the move to the front, so it can stop at the first entry still in use.
bool htmls_same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool htmls_same_access(const struct stat &a, const struct stat &b) {
  return a.st_mode == b.st_mode && a.st_uid == b.st_uid && a.st_gid == b.st_gid;
}

int htmls_file_cache::open_same(const char *path, struct stat *st) {
  // Only a path that stat found a regular file is opened: opening a device or a FIFO may block
  // or act on the device. O_NONBLOCK still guards a path swapped for a FIFO in between.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat now;
  if (fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || !htmls_same_file(now, *st)) {
    close(fd);
    return -1;
  }
  *st = now;
  return fd;
}

void htmls_file_cache::drop(list_t::iterator it) {
  if (it->map != nullptr) munmap(it->map, it->map_len);
  close(it->fd);
  // The key is read from the list node, so the map entry goes before the node itself.
  map_.erase(it->path);
  lru_.erase(it);
}

fcache_result htmls_file_cache::lookup(const char *path, int64_t now_ms, struct stat *st, int *fd, bool fresh,
                                       uint64_t turn) {
  *fd = -1;
  if (const auto found = map_.find(std::string_view(path)); found != map_.end()) {
    const list_t::iterator it = found->second;
    struct stat now;
    // Turn 0 never counts as known, and fresh forces a new fstat even within the same turn.
    const bool known = turn != 0 && it->stat_turn == turn && !fresh;
    if (known) now = it->st;
    if ((known || fstat(it->fd, &now) == 0) && now.st_nlink > 0 && htmls_same_access(now, it->st)) {
      it->st = now;
      it->stat_turn = turn;
      it->used_ms = now_ms;
      lru_.splice(lru_.begin(), lru_, it);
      // With a check at 5000, a call at 5999 is answered from the descriptor and one at 6000 looks
      // at the path. A time earlier than the last check counts as due too.
      const bool due = fresh || now_ms - it->checked_ms >= kRevalidateMs || now_ms < it->checked_ms;
      if (!due) {
        *st = now;
        *fd = it->fd;
        return fcache_result::cached;
      }
      // Due for a look at the path: the same file keeps its descriptor.
      if (stat(path, st) != 0) {
        // drop calls munmap and close, which may overwrite the errno the caller reads for a
        // missing result.
        const int err = errno;
        drop(it);
        errno = err;
        return fcache_result::missing;
      }
      if (htmls_same_file(*st, now) && htmls_same_access(*st, now)) {
        it->checked_ms = now_ms;
        *st = now;
        *fd = it->fd;
        return fcache_result::cached;
      }
    }
    // Deleted, replaced, or no longer readable as it was: through the path again.
    drop(it);
  }
  if (stat(path, st) != 0) return fcache_result::missing;
  if (!S_ISREG(st->st_mode)) return fcache_result::uncached;
  const int opened = open_same(path, st);
  if (opened < 0) return fcache_result::uncached;
  // Evicting before the insert keeps the count within max_. The constructor makes max_ at least 1,
  // so a full cache has a last entry to drop.
  if (map_.size() >= max_) drop(std::prev(lru_.end()));
  lru_.push_front(entry{path, opened, *st, now_ms, now_ms});
  lru_.front().stat_turn = turn;
  map_.emplace(lru_.front().path, lru_.begin());
  *fd = opened;
  return fcache_result::cached;
}

const char *htmls_file_cache::mapping(int fd, int64_t size) {
  if (lru_.empty() || lru_.front().fd != fd) return nullptr;
  return map_entry(lru_.front(), size);
}

const char *htmls_file_cache::mapping_of(const char *path, dev_t dev, ino_t ino, int64_t size) {
  const auto found = map_.find(std::string_view(path));
  if (found == map_.end() || found->second->st.st_dev != dev || found->second->st.st_ino != ino) return nullptr;
  return map_entry(*found->second, size);
}

bool htmls_file_cache::in_memory(int fd, int64_t now_ms, bool (*probe)(int fd)) {
  if (lru_.empty() || lru_.front().fd != fd) return probe(fd);
  entry &e = lru_.front();
  // A probe that succeeded at 7000 is relied on up to 7999; at 8000 the kernel is asked again.
  if (e.resident_ms >= 0 && now_ms >= e.resident_ms && now_ms - e.resident_ms < kResidentMs) return true;
  if (!probe(fd)) {
    e.resident_ms = -1;
    return false;
  }
  e.resident_ms = now_ms;
  return true;
}

bool htmls_first_bytes_in_memory(int fd) {
  char first;
  iovec iov = {&first, 1};
  // Reading at offset 0 leaves the descriptor's own position alone. An empty file returns 0 and so
  // counts as not in memory.
  return preadv2(fd, &iov, 1, 0, RWF_NOWAIT) == 1;
}

const char *htmls_file_cache::map_entry(entry &e, int64_t size) {
  if (size <= 0 || size > kMapMax) return nullptr;
  // A mapping longer than size is reused as it is, so a smaller request costs no new mapping.
  if (e.map != nullptr && e.map_len >= static_cast<size_t>(size)) return static_cast<const char *>(e.map);
  // Grown since it was mapped: mapped again at its new size.
  if (e.map != nullptr) munmap(e.map, e.map_len);
  e.map = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, e.fd, 0);
  if (e.map == MAP_FAILED) {
    // MAP_FAILED is not null; left in place, it would be taken for a mapping by the next call and
    // by drop.
    e.map = nullptr;
    e.map_len = 0;
    return nullptr;
  }
  e.map_len = static_cast<size_t>(size);
  return static_cast<const char *>(e.map);
}

void htmls_file_cache::expire(int64_t now_ms) {
  while (!lru_.empty() && now_ms - lru_.back().used_ms >= kIdleMs) drop(std::prev(lru_.end()));
}

void htmls_file_cache::clear() {
  for (entry &e : lru_) {
    if (e.map != nullptr) munmap(e.map, e.map_len);
    close(e.fd);
  }
  lru_.clear();
  map_.clear();
}

htmls_file_cache &htmls_files() {
  static htmls_file_cache cache;
  return cache;
}

int64_t htmls_files_now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void htmls_files_expire() { htmls_files().expire(htmls_files_now_ms()); }
