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

int ovmem_init();
void *ovmem_alloc(size_t size, const char *file, int line, const char *purpose, int type);
void *ovmem_realloc(void *block, size_t size, const char *file, int line, const char *purpose, int type);
char *ovmem_strdup(const char *text, const char *file, int line, const char *purpose, int type);
void ovmem_free(void *block, const char *file, int line);
void ovmem_comment(void *block, const char *file, int line, const char *purpose);
void ovmem_dump_stat(FILE *out);

// Call-site forms: the source position is the caller's.
#define OVMEM_ALLOC(size, purpose, type) ovmem_alloc((size), __FILE__, __LINE__, (purpose), (type))
#define OVMEM_REALLOC(block, size, purpose, type) ovmem_realloc((block), (size), __FILE__, __LINE__, (purpose), (type))
#define OVMEM_STRDUP(text, purpose, type) ovmem_strdup((text), __FILE__, __LINE__, (purpose), (type))
#define OVMEM_FREE(block) ovmem_free((block), __FILE__, __LINE__)

// Allocation hooks for cJSON.
void *cJson_ovmem_alloc(size_t size);
void cJson_ovmem_free(void *block);
void *cJson_ovmem_realloc(void *block, size_t size);
