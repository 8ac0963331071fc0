#pragma once
// The open-file cache of the static file server: the descriptors of files served lately, so that
// a file asked for again costs no path walk and no open. Each use takes the status from the open
// file itself (fstat, no path walk; once per turn of the event loop, whose requests all arrived
// before it began): a file written in place is seen at once, and one deleted or
// made unreadable, or renamed over (it has no name left), is opened (or refused) again through its
// path. Whether the path still names that file (the old one may live on under another name) is
// looked at at most once a second, so such a file is served at most a second after its replacement. It caches open and stat only:
// every request still passes its section rules before it gets here.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

enum class fcache_result {
  cached,    // *st the file's status, *fd its descriptor (the cache's: valid until the next call)
  uncached,  // *st a fresh status of a path that is no regular file or does not open: no descriptor
  missing,   // stat failed, errno says why
};

class htmls_file_cache {
 public:
  // Files kept at most; the least recently used goes first.
  static constexpr size_t kDefaultEntries = 256;
  // A path's status is trusted this long before it is looked at again.
  static constexpr int64_t kRevalidateMs = 1000;
  // An entry not asked for this long is closed, so a deleted file's space is not held.
  static constexpr int64_t kIdleMs = 30000;

  explicit htmls_file_cache(size_t max_entries = kDefaultEntries) : max_(max_entries > 0 ? max_entries : 1) {}
  ~htmls_file_cache() { clear(); }
  htmls_file_cache(const htmls_file_cache &) = delete;
  htmls_file_cache &operator=(const htmls_file_cache &) = delete;

  // The file at path, with now_ms a monotonic time in milliseconds; fresh looks at the path now
  // whenever it was last looked at (for a caller that promised a modification check every time).
  // turn, when not 0, names the event loop's turn: a status taken from the open file in the same
  // turn is used again without asking the kernel, since a change made after it can reach the
  // handler as a request only in a later turn (a request of this turn was sent before it).
  fcache_result lookup(const char *path, int64_t now_ms, struct stat *st, int *fd, bool fresh = false,
                       uint64_t turn = 0);
  // The file of the entry looked up last (its descriptor fd) mapped read-only, at least size
  // bytes of it; null when it cannot be. Valid until the next call. Only the kernel may touch it
  // (as the source of a write): a file cut short meanwhile then fails that write (EFAULT), where
  // a read by the process itself would be killed (SIGBUS).
  const char *mapping(int fd, int64_t size);
  // The same for the file dev and ino while the cache holds it for path: a reply that waited for
  // its client goes on from the mapping if its file is still the cached one.
  const char *mapping_of(const char *path, dev_t dev, ino_t ino, int64_t size);
  // Files larger than this are not mapped.
  static constexpr int64_t kMapMax = int64_t{1} << 30;
  // Whether the first bytes of the entry looked up last (its descriptor fd) are in memory, so
  // that the event loop may write them without waiting for the disk. probe asks the kernel; a
  // file it found in memory is taken to stay there for kResidentMs (a probe per request would
  // be a system call per reply of a small file), one it did not is asked about again each time.
  bool in_memory(int fd, int64_t now_ms, bool (*probe)(int fd));
  static constexpr int64_t kResidentMs = 1000;
  // Closes the entries idle since now_ms - kIdleMs.
  void expire(int64_t now_ms);
  void clear();
  size_t size() const { return map_.size(); }

 private:
  struct entry {
    std::string path;
    int fd;
    struct stat st;
    int64_t checked_ms;  // the last stat of the path that found the same file
    int64_t used_ms;
    void *map = nullptr;  // the file mapped, map_len bytes, when mapping() was asked for
    size_t map_len = 0;
    int64_t resident_ms = -1;  // when a probe last found its first bytes in memory, -1 never
    uint64_t stat_turn = 0;    // the loop's turn in which st was taken from the open file, 0 none
  };
  using list_t = std::list<entry>;
  // Looked up by the caller's text without building a string for it.
  struct path_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Opens path, a regular file whose status is *st: the descriptor (*st then its status now), or
  // -1 when it does not open or is no longer the file that was stat'ed.
  static int open_same(const char *path, struct stat *st);
  static const char *map_entry(entry &e, int64_t size);
  void drop(list_t::iterator it);

  size_t max_;
  list_t lru_;  // most recently used first
  std::unordered_map<std::string, list_t::iterator, path_hash, std::equal_to<>> map_;
};

// The kernel's answer for in_memory: a one-byte read that may not wait for the disk tells, where
// sendfile and a write from a mapping cannot.
bool htmls_first_bytes_in_memory(int fd);

// Whether two statuses name the same file (device and inode).
bool htmls_same_file(const struct stat &a, const struct stat &b);
// Whether the file's type, permissions and owners are as they were: a change may make it one the
// handler may no longer read, so the path is opened again.
bool htmls_same_access(const struct stat &a, const struct stat &b);

// The handler's cache (event-loop thread only) and its clock.
htmls_file_cache &htmls_files();
int64_t htmls_files_now_ms();
// The once-a-second sweep of idle entries.
void htmls_files_expire();
