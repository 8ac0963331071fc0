// Tracking allocator. Normal mode is the system allocator; debug mode puts a checked header in front
// of every block, keeps a table of live blocks and statistics, and aborts on a double release or a
// damaged header so that the core dump shows the fault where it happened.
#include "ovmem.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ovlog.h"

// Callers allocate, resize, label and release blocks through public functions that pass on their
// file, line and purpose. While debug_memory is 0 these go straight to the system allocator;
// otherwise debug_alloc, debug_realloc and debug_free work on a header that sits just in front of
// the caller's pointer. Each live header stores its slot in ovmem_table and the slot points back
// to it, which ovmem_dump_stat uses to list what is in use. One mutex guards table, headers and
// counters. Set debug_memory and run ovmem_init before the first allocation, then leave the mode
// alone: a block made in one mode cannot be released in the other.
int debug_memory = 0;

// Indexed by the type number of a block, so the order has to match the OVMEM_ type constants;
// ovmem_dump_stat prints entry t beside the total of type t.
const char *const ovmem_type_string[OVMEM_TYPE_COUNT] = {
    "init",  "general", "header", "syslog",    "accesslog", "errorlog", "proxy",
    "http cache", "client", "server", "dos block", "ssl",  "worker",
};

// Slots 0 to ovmem_table_top - 1 hold the live blocks without gaps, and ovmem_table_entries is the
// number of slots allocated. The order is not that of allocation, since a release moves the last
// entry.
ovmem_meta **ovmem_table = nullptr;
int ovmem_table_top = 0;
int ovmem_table_entries = 0;

int64_t ovmem_stat_alloc_bytes = 0;
int64_t ovmem_stat_alloc_count = 0;
int64_t ovmem_stat_realloc_bytes = 0;
int64_t ovmem_stat_realloc_free_bytes = 0;
int64_t ovmem_stat_realloc_count = 0;
int64_t ovmem_stat_free_bytes = 0;
int64_t ovmem_stat_free_count = 0;
int64_t ovmem_stat_max_inuse_bytes = 0;
int64_t ovmem_stat_cur_inuse_bytes = 0;

// Optional places for the in-use figures in megabytes; a null pointer switches that figure off.
ovmem_stat_mirror_t ovmem_stat_mirror = {nullptr, nullptr};

namespace {

constexpr int TABLE_STEP = 1000000;
// The header starts 8 bytes into the system block so that the caller's block, right behind the
// 88-byte header, keeps the system allocator's 16-byte alignment.
constexpr size_t LEAD = 8;
// Distance from the system block to the caller's block: 8 + 88 = 96 bytes. A system block at
// 0x1000 has its header at 0x1008 and hands out 0x1060. A header that changes size must keep this
// a multiple of 16.
constexpr size_t PREFIX = LEAD + sizeof(ovmem_meta);
static_assert(PREFIX % 16 == 0);

pthread_mutex_t mlock = PTHREAD_MUTEX_INITIALIZER;

// Holds mlock for the enclosing scope, so early returns release it too. The mutex is not
// recursive: code that holds it must not call back into a function that takes it.
class MemLock {
 public:
  MemLock() { pthread_mutex_lock(&mlock); }
  ~MemLock() { pthread_mutex_unlock(&mlock); }
  MemLock(const MemLock &) = delete;
  MemLock &operator=(const MemLock &) = delete;
};

// Pure pointer arithmetic, valid only for a block that came from the debug path; validate is what
// finds out whether a header is really there.
ovmem_meta *meta_of(void *block) { return reinterpret_cast<ovmem_meta *>(static_cast<char *>(block) - sizeof(ovmem_meta)); }
void *block_of(ovmem_meta *m) { return reinterpret_cast<char *>(m) + sizeof(ovmem_meta); }
void *base_of(ovmem_meta *m) { return reinterpret_cast<char *>(m) - LEAD; }
ovmem_meta *meta_of_base(void *base) { return reinterpret_cast<ovmem_meta *>(static_cast<char *>(base) + LEAD); }

const char *or_null(const char *s) { return s != nullptr ? s : "null"; }

[[noreturn]] void die() {
  // abort does not flush stdio buffers, so without this the message explaining the stop could be
  // lost.
  std::fflush(stdout);
  std::abort();
}

// The header of a released block is read on purpose (to name a double release), so the checks that
// may see one are kept out of the address sanitizer's view.
__attribute__((no_sanitize("address"))) uint32_t checksum(const ovmem_meta *m) {
  // Only the words from magic up to sum are covered, added modulo 2^32. Fields outside that range
  // can change without a new seal.
  const unsigned char *p = reinterpret_cast<const unsigned char *>(m) + offsetof(ovmem_meta, magic);
  const unsigned char *end = reinterpret_cast<const unsigned char *>(m) + offsetof(ovmem_meta, sum);
  uint32_t sum = 0;
  for (; p < end; p += 4) {
    uint32_t w;
    __builtin_memcpy(&w, p, 4);
    sum += w;
  }
  return sum;  // the sum word itself counts as 0
}

// Has to follow every change to a covered field, while the lock is still held; otherwise the next
// validate takes the change for damage and aborts.
void seal(ovmem_meta *m) {
  m->sum = 0;
  m->sum = checksum(m);
}

// The magic number is tested first, so that a pointer with no header in front of it is reported as
// such and not as a bad sum.
__attribute__((no_sanitize("address"))) void validate(const ovmem_meta *m) {
  if (m->magic != OVMEM_MAGIC) {
    std::printf("ovmem_validate: invalid magic number. m=%p, magic=0x%x, expected=0x%x\n", (const void *)m, m->magic,
                OVMEM_MAGIC);
    die();
  }
  uint32_t sum = checksum(m);
  if (sum != m->sum) {
    std::printf("ovmem_validate: invalid checkum sum. m=%p, original sum=0x%x, recomputed=0x%x\n", (const void *)m,
                m->sum, sum);
    die();
  }
}

// Whole megabytes, rounded down: 5000000 bytes in use are shown as 4. The caller holds mlock.
void refresh_mirrors() {
  if (ovmem_stat_mirror.cur_inuse_mb != nullptr)
    *ovmem_stat_mirror.cur_inuse_mb = (uint32_t)(ovmem_stat_cur_inuse_bytes / (1024 * 1024));
  if (ovmem_stat_mirror.max_inuse_mb != nullptr)
    *ovmem_stat_mirror.max_inuse_mb = (uint32_t)(ovmem_stat_max_inuse_bytes / (1024 * 1024));
}

// Adds a new size and raises the peak if needed. debug_realloc takes off the old size first, so
// growing a block from 100 to 150 bytes moves the peak by 50 at most, not by 150.
void count_inuse(int64_t size) {
  ovmem_stat_cur_inuse_bytes += size;
  if (ovmem_stat_cur_inuse_bytes > ovmem_stat_max_inuse_bytes) ovmem_stat_max_inuse_bytes = ovmem_stat_cur_inuse_bytes;
  refresh_mirrors();
}

bool too_big(size_t size) {
  // The header keeps the size in 32 bits, so anything above 4294967295 would be cut and spoil the
  // statistics. Such a request fails like an exhausted heap, with errno set to ENOMEM.
  if (size <= UINT32_MAX) return false;
  errno = ENOMEM;
  return true;
}

void *debug_alloc(size_t size, const char *file, int line, const char *purpose, int type) {
  if (too_big(size)) return nullptr;
  void *base = std::malloc(PREFIX + size);
  if (base == nullptr) return nullptr;
  // The system block is obtained before locking, which keeps other threads from waiting on malloc;
  // from here on table and counters are shared state.
  MemLock lk;
  if (ovmem_table_top >= ovmem_table_entries) {
    int old = ovmem_table_entries;
    int grown = old + TABLE_STEP;
    std::printf("ovmem_alloc: realloc table. %d => %d entries\n", old, grown);
    // The result goes into a separate pointer because a failed realloc leaves the old table valid
    // and in use. In that case the new block is given back and the caller sees an ordinary
    // allocation failure.
    auto *t = static_cast<ovmem_meta **>(std::realloc(ovmem_table, sizeof(ovmem_meta *) * (size_t)grown));
    if (t == nullptr) {
      std::printf("ovmem_alloc: out of table entries. top=%d, max=%d\n", ovmem_table_top, ovmem_table_entries);
      std::free(base);
      return nullptr;
    }
    // realloc does not clear the added part, and debug_free and ovmem_dump_stat read a null slot
    // as empty.
    std::memset(t + old, 0, sizeof(ovmem_meta *) * (size_t)TABLE_STEP);
    ovmem_table = t;
    ovmem_table_entries = grown;
  }
  int idx = ovmem_table_top++;
  ovmem_meta *m = meta_of_base(base);
  std::memset(m, 0, sizeof *m);
  m->magic = OVMEM_MAGIC;
  m->alloc_size = (uint32_t)size;
  m->alloc_line = (uint32_t)line;
  m->comment_line = (uint32_t)line;
  m->free_line = 0;
  m->table_idx = idx;
  m->alloc_time = (uint32_t)ovlog_clock();
  m->flags = OVMEM_F_INUSE;
  // The file and purpose pointers are stored, not copied, so they must outlive the block; string
  // literals do.
  m->alloc_file = file;
  m->comment = purpose;
  m->comment_file = file;
  m->free_file = nullptr;
  m->type = (uint32_t)type;
  seal(m);
  ovmem_table[idx] = m;
  ovmem_stat_alloc_bytes += (int64_t)size;
  ovmem_stat_alloc_count++;
  count_inuse((int64_t)size);
  return block_of(m);
}

__attribute__((no_sanitize("address"))) void debug_free(void *block, const char *file, int line) {
  ovmem_meta *m = meta_of(block);
  MemLock lk;
  validate(m);
  int idx = m->table_idx;
  if (idx < 0 || idx >= ovmem_table_entries) {
    std::printf("ovmem_free: internal corruption. index=%d, max=%d\n", idx, ovmem_table_entries);
    die();
  }
  // A released header keeps its old index, but the slot may by now be empty or belong to another
  // block. The FREED flag in the header therefore has to be tested as well as the slot.
  ovmem_meta *entry = ovmem_table[idx];
  if (entry == nullptr || (m->flags & OVMEM_F_FREED) != 0) {
    std::printf("ovmem_free: double free. location=%s:%d, ptr=%p, index=%u, table=%p, flags=0x%x, previous free=%s:%d "
                "alloc location=%s:%d, size=%d\n",
                or_null(file), line, block, (unsigned)idx, (void *)entry, m->flags, or_null(m->free_file),
                (int)m->free_line, or_null(m->alloc_file), (int)m->alloc_line, (int)m->alloc_size);
    die();
  }
  // An empty table cannot hold this block; going on would read in front of the table.
  if (ovmem_table_top < 1 || ovmem_table_top > ovmem_table_entries) {
    std::printf("ovmem_free: internal corruption. top=%d, max=%d\n", ovmem_table_top, ovmem_table_entries);
    die();
  }
  // Clearing the slot first covers the release of the last entry: moved is then null and only the
  // top goes down. Otherwise, with top 5 and index 1, the entry in slot 4 moves to slot 1, its
  // table_idx becomes 1 and top becomes 4.
  ovmem_table[idx] = nullptr;
  int last = ovmem_table_top - 1;
  ovmem_meta *moved = ovmem_table[last];
  if (moved != nullptr) {
    validate(moved);
    if (moved->table_idx != last) {
      std::printf("ovmem_free: internal corruption. index2=%d, top=%d\n", moved->table_idx, ovmem_table_top);
      die();
    }
    // Release stays O(1): the last live entry fills the hole.
    ovmem_table[last] = nullptr;
    ovmem_table[idx] = moved;
    moved->table_idx = idx;
    // table_idx has just changed in a header that belongs to another live block, so that one needs
    // a new sum too.
    seal(moved);
  }
  ovmem_table_top--;
  // The marks are written before the memory goes back, so that a second release can still name the
  // place of the first as long as the memory has not been reused.
  m->flags |= OVMEM_F_FREED;
  m->free_file = file;
  m->free_line = (uint32_t)line;
  seal(m);
  ovmem_stat_free_bytes += m->alloc_size;
  ovmem_stat_free_count++;
  ovmem_stat_cur_inuse_bytes -= m->alloc_size;
  std::free(base_of(m));
}

void *debug_realloc(void *block, size_t size, const char *file, int line, const char *purpose, int type) {
  if (block == nullptr) return debug_alloc(size, file, line, purpose, type);
  if (too_big(size)) return nullptr;
  ovmem_meta *m = meta_of(block);
  MemLock lk;
  validate(m);
  int idx = m->table_idx;
  ovmem_meta *entry = idx >= 0 && idx < ovmem_table_entries ? ovmem_table[idx] : nullptr;
  if (entry != m) {
    std::printf("ovmem_realloc: corrupted table. index=%d, entry=%p, m=%p\n", idx, (void *)entry, (void *)m);
    die();
  }
  // Done under the lock because the table still points to the old address until the slot is
  // rewritten; another thread's release could otherwise move and reseal this entry through a stale
  // pointer. On failure the old block, its header and its slot stay as they were.
  void *base = std::realloc(base_of(m), PREFIX + size);
  if (base == nullptr) return nullptr;
  m = meta_of_base(base);
  // The header was carried along by realloc, even for size 0, as the 96 prefix bytes are always
  // kept. alloc_size therefore still holds the old size here.
  ovmem_stat_realloc_free_bytes += m->alloc_size;
  ovmem_stat_cur_inuse_bytes -= m->alloc_size;
  m->alloc_size = (uint32_t)size;
  m->alloc_time = (uint32_t)ovlog_clock();
  // A null purpose keeps the earlier label and its place; the type is replaced either way.
  if (purpose != nullptr) {
    m->comment = purpose;
    m->comment_file = file;
    m->comment_line = (uint32_t)line;
  }
  m->flags |= OVMEM_F_REALLOC;
  m->type = (uint32_t)type;
  seal(m);
  ovmem_table[idx] = m;
  ovmem_stat_realloc_bytes += (int64_t)size;
  ovmem_stat_realloc_count++;
  count_inuse((int64_t)size);
  return block_of(m);
}

}  // namespace

// Empties the table and the counters, so blocks tracked earlier would lose their slots. Returns -1
// if the table cannot be had, 0 otherwise, and does nothing in normal mode.
int ovmem_init() {
  if (debug_memory == 0) return 0;
  MemLock lk;
  ovmem_stat_alloc_bytes = 0;
  ovmem_stat_alloc_count = 0;
  ovmem_stat_realloc_bytes = 0;
  ovmem_stat_realloc_free_bytes = 0;
  ovmem_stat_realloc_count = 0;
  ovmem_stat_free_bytes = 0;
  ovmem_stat_free_count = 0;
  ovmem_stat_max_inuse_bytes = 0;
  ovmem_stat_cur_inuse_bytes = 0;
  std::free(ovmem_table);
  ovmem_table_top = 0;
  ovmem_table_entries = 0;
  ovmem_table = static_cast<ovmem_meta **>(std::calloc(TABLE_STEP, sizeof(ovmem_meta *)));
  if (ovmem_table == nullptr) {
    std::printf("ovmem_init: failed to allocate buffer tables\n");
    return -1;
  }
  ovmem_table_entries = TABLE_STEP;
  return 0;
}

#ifndef NDEBUG
namespace {
// Other threads allocate while a test sets the count: each refusal is taken once.
std::atomic<int> refusals{0};
bool take_refusal() {
  int n = refusals.load(std::memory_order_relaxed);
  // A failed exchange reloads n, so the loop ends either with one refusal taken or with the count
  // at 0; it cannot go negative.
  while (n > 0)
    if (refusals.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
  return false;
}
}  // namespace

void ovmem_refuse_allocs(int n) { refusals.store(n > 0 ? n : 0, std::memory_order_relaxed); }
int ovmem_refusals_left() { return refusals.load(std::memory_order_relaxed); }
#endif

void *ovmem_alloc(size_t size, const char *file, int line, const char *purpose, int type) {
#ifndef NDEBUG
  // Comes before the mode test, so refusals work in both modes. ovmem_realloc and ovmem_strdup do
  // not use them up.
  if (take_refusal()) {
    errno = ENOMEM;
    return nullptr;
  }
#endif
  if (debug_memory == 0) return std::malloc(size);
  return debug_alloc(size, file, line, purpose, type);
}

void *ovmem_realloc(void *block, size_t size, const char *file, int line, const char *purpose, int type) {
  if (debug_memory == 0) return std::realloc(block, size);
  return debug_realloc(block, size, file, line, purpose, type);
}

// Null comes back both for a null text and for a failed allocation. The copy includes the
// terminating NUL, so "abc" is counted as 4 bytes.
char *ovmem_strdup(const char *text, const char *file, int line, const char *purpose, int type) {
  if (text == nullptr) return nullptr;
  if (debug_memory == 0) return strdup(text);
  size_t n = std::strlen(text) + 1;
  auto *copy = static_cast<char *>(debug_alloc(n, file, line, purpose, type));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

// errno is kept: an owner releases its block on the way out of a failed call, after the call has
// set errno for its caller.
void ovmem_free(void *block, const char *file, int line) {
  if (block == nullptr) return;
  const int saved = errno;
  if (debug_memory == 0)
    std::free(block);
  else
    debug_free(block, file, line);
  errno = saved;
}

// Relabels a live block so that the dump shows its present use. In normal mode there is no header
// to write to, hence the early return.
void ovmem_comment(void *block, const char *file, int line, const char *purpose) {
  if (debug_memory == 0 || block == nullptr) return;
  ovmem_meta *m = meta_of(block);
  MemLock lk;
  validate(m);
  m->comment = purpose;
  m->comment_file = file;
  m->comment_line = (uint32_t)line;
  seal(m);
}

void ovmem_dump_stat(FILE *out) {
  if (debug_memory == 0) {
    std::fputs("Memory debug is not enabled\n", out);
    return;
  }
  // Held for the whole listing, so the totals and the rows agree; other threads' tracked
  // allocations wait until the output is written.
  MemLock lk;
  std::fprintf(out, "ovmem statistics\n");
  std::fprintf(out, "Max. in-use bytes  = %lld\n", (long long)ovmem_stat_max_inuse_bytes);
  std::fprintf(out, "Cur. in-use bytes  = %lld\n", (long long)ovmem_stat_cur_inuse_bytes);
  std::fprintf(out, "Alloc bytes        = %lld\n", (long long)ovmem_stat_alloc_bytes);
  std::fprintf(out, "Realloc bytes      = %lld\n", (long long)ovmem_stat_realloc_bytes);
  std::fprintf(out, "Realloc-free bytes = %lld\n", (long long)ovmem_stat_realloc_free_bytes);
  std::fprintf(out, "Free bytes         = %lld\n", (long long)ovmem_stat_free_bytes);
  std::fprintf(out, "Alloc count        = %lld\n", (long long)ovmem_stat_alloc_count);
  std::fprintf(out, "Realloc count      = %lld\n", (long long)ovmem_stat_realloc_count);
  std::fprintf(out, "Free count         = %lld\n", (long long)ovmem_stat_free_count);
  std::fprintf(out, "\nIn-use buffers = %d\n", ovmem_table_top);
  std::fprintf(out, "No.       Type      Bytes  Flags Age     Comment         Alloc. location  Comment location  Pointer\n");
  for (int i = 0; i < 99; ++i) std::fputc('-', out);
  std::fputc('\n', out);
  int64_t type_bytes[OVMEM_TYPE_COUNT] = {};
  int type_count[OVMEM_TYPE_COUNT] = {};
  // Age counts from the last resize, not from the first allocation, because debug_realloc renews
  // alloc_time.
  uint32_t now = (uint32_t)ovlog_clock();
  for (int i = 0; i < ovmem_table_top; ++i) {
    ovmem_meta *m = ovmem_table[i];
    if (m == nullptr) continue;
    validate(m);
    if ((m->flags & OVMEM_F_FREED) != 0) {
      std::printf("ovmem_dump_stat: free entry in the buffer table. m=%p, flags=0x%x\n", (void *)m, m->flags);
      die();
    }
    // The place of the comment is printed only if its file differs from the allocating file. The
    // names are compared as text, since equal file names may be separate literals.
    bool own_comment_place = m->comment_file != nullptr &&
                             (m->alloc_file == nullptr || std::strcmp(m->comment_file, m->alloc_file) != 0);
    std::fprintf(out, "%-8d %2u  %12d  %u     %-7u %-15s' %s:%d  %s:%d  %p\n", i, m->type, (int)m->alloc_size,
                 m->flags, now - m->alloc_time, m->comment != nullptr ? m->comment : "",
                 m->alloc_file != nullptr ? m->alloc_file : "", (int)m->alloc_line,
                 own_comment_place ? m->comment_file : "", own_comment_place ? (int)m->comment_line : 0, block_of(m));
    // A type outside the known range still gets its row above but is left out of the totals, which
    // would otherwise be indexed past their end.
    if (m->type < OVMEM_TYPE_COUNT) {
      type_bytes[m->type] += m->alloc_size;
      type_count[m->type]++;
    }
  }
  std::fprintf(out, "\nMemory use by types\nType Name            Bytes (count)\n----------------------------------\n");
  for (int t = 0; t < OVMEM_TYPE_COUNT; ++t)
    std::fprintf(out, "%4d %-15s %lld (%d)\n", t, ovmem_type_string[t], (long long)type_bytes[t], type_count[t]);
}

void *cJson_ovmem_alloc(size_t size) { return ovmem_alloc(size, __FILE__, __LINE__, "cJSON", OVMEM_GENERAL); }
void cJson_ovmem_free(void *block) { ovmem_free(block, __FILE__, __LINE__); }
void *cJson_ovmem_realloc(void *block, size_t size) {
  return ovmem_realloc(block, size, __FILE__, __LINE__, "cJSON", OVMEM_GENERAL);
}
