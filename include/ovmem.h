#pragma once
// The tracking allocator. Normally these are the system allocator's calls; with debug_memory set
// before ovmem_init (handler option -m) every block carries a checked header and a live-table
// entry, and a double free or a corrupted header aborts the process where it happens.

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Type numbers (purpose classes) of an allocation.
enum {
  OVMEM_INIT = 0,
  OVMEM_GENERAL = 1,
  OVMEM_HEADER = 2,
  OVMEM_SYSLOG = 3,
  OVMEM_ACCESSLOG = 4,
  OVMEM_ERRORLOG = 5,
  OVMEM_PROXY = 6,
  OVMEM_HTTPCACHE = 7,
  OVMEM_CLIENT = 8,
  OVMEM_SERVER = 9,
  OVMEM_DOSBLOCK = 10,
  OVMEM_SSL = 11,
  OVMEM_WORKER = 12,
  OVMEM_TYPE_COUNT = 13,
};

extern int debug_memory;

// Header in front of every block in debug mode. The pad keeps the checked fields clear of the words
// the system allocator writes into a released block, so that a second release can still be recognised.
struct ovmem_meta {
  uint32_t pad[4];
  uint32_t magic;         // OVMEM_MAGIC
  uint32_t alloc_size;    // size asked for (last allocation or reallocation)
  uint32_t alloc_line;
  uint32_t comment_line;  // line of the call that set the purpose text
  uint32_t free_line;     // 0 while in use
  int32_t table_idx;      // this block's entry in ovmem_table
  uint32_t alloc_time;    // process clock at allocation or last reallocation
  uint32_t flags;         // OVMEM_F_*
  const char *alloc_file;
  const char *comment;
  const char *comment_file;
  const char *free_file;  // null while in use
  uint32_t type;          // OVMEM_INIT .. OVMEM_WORKER
  uint32_t sum;           // wrapping sum of the words magic .. sum, taken with sum 0
};
static_assert(sizeof(ovmem_meta) == 88);
static_assert(offsetof(ovmem_meta, magic) == 16);
static_assert(offsetof(ovmem_meta, table_idx) == 36);
static_assert(offsetof(ovmem_meta, flags) == 44);
static_assert(offsetof(ovmem_meta, alloc_file) == 48);
static_assert(offsetof(ovmem_meta, free_file) == 72);
static_assert(offsetof(ovmem_meta, type) == 80);
static_assert(offsetof(ovmem_meta, sum) == 84);

#define OVMEM_MAGIC 0x1234abcdU
enum { OVMEM_F_INUSE = 1, OVMEM_F_REALLOC = 2, OVMEM_F_FREED = 4 };

// Names of the type numbers, "init" .. "worker".
extern const char *const ovmem_type_string[OVMEM_TYPE_COUNT];

// Live-block table (debug mode): entries 0 .. top - 1 are the live blocks, in no particular order.
extern ovmem_meta **ovmem_table;
extern int ovmem_table_top;
extern int ovmem_table_entries;

// Statistics (debug mode).
extern int64_t ovmem_stat_alloc_bytes;
extern int64_t ovmem_stat_alloc_count;
extern int64_t ovmem_stat_realloc_bytes;
extern int64_t ovmem_stat_realloc_free_bytes;
extern int64_t ovmem_stat_realloc_count;
extern int64_t ovmem_stat_free_bytes;
extern int64_t ovmem_stat_free_count;
extern int64_t ovmem_stat_max_inuse_bytes;
extern int64_t ovmem_stat_cur_inuse_bytes;

// Where the handler's statistics row mirrors the in-use figures (whole MiB, refreshed on every
// allocation and reallocation); both null until the handler points them at its row.
struct ovmem_stat_mirror_t {
  uint32_t *cur_inuse_mb;
  uint32_t *max_inuse_mb;
};
extern ovmem_stat_mirror_t ovmem_stat_mirror;

int ovmem_init();
void *ovmem_alloc(size_t size, const char *file, int line, const char *purpose, int type);
void *ovmem_realloc(void *block, size_t size, const char *file, int line, const char *purpose, int type);
char *ovmem_strdup(const char *text, const char *file, int line, const char *purpose, int type);
void ovmem_free(void *block, const char *file, int line);
void ovmem_comment(void *block, const char *file, int line, const char *purpose);
void ovmem_dump_stat(FILE *out);

// Debug mode records sizes in 32 bits, so it refuses blocks of 4 GiB or more (null, errno ENOMEM).

#ifndef NDEBUG
// Checked builds only: the next n calls of ovmem_alloc (the allocation of a new block, in either
// mode) fail as when memory runs out (null, errno ENOMEM), so that every caller's way out can be
// driven; n of 0 or less refuses none. The release build has neither the count nor the check.
void ovmem_refuse_allocs(int n);
// Refusals not yet taken.
int ovmem_refusals_left();
#endif

// Call-site forms: the source position is the caller's.
#define OVMEM_ALLOC(size, purpose, type) ovmem_alloc((size), __FILE__, __LINE__, (purpose), (type))
#define OVMEM_REALLOC(block, size, purpose, type) ovmem_realloc((block), (size), __FILE__, __LINE__, (purpose), (type))
#define OVMEM_STRDUP(text, purpose, type) ovmem_strdup((text), __FILE__, __LINE__, (purpose), (type))
#define OVMEM_FREE(block) ovmem_free((block), __FILE__, __LINE__)

// Allocation hooks for cJSON.
void *cJson_ovmem_alloc(size_t size);
void cJson_ovmem_free(void *block);
void *cJson_ovmem_realloc(void *block, size_t size);
