// Tracking allocator. Normal mode only for now; the debug mode follows.
#include "ovmem.h"

#include <cstdlib>
#include <cstring>

int debug_memory = 0;

int ovmem_init() { return 0; }

// The site and tag arguments are ignored and the block carries no header, so it is a plain malloc
// block.
void *ovmem_alloc(size_t size, const char *, int, const char *, int) { return std::malloc(size); }

// A null block acts as malloc. On failure null comes back and the old block stays valid, still
// owned by the caller.
void *ovmem_realloc(void *block, size_t size, const char *, int, const char *, int) {
  return std::realloc(block, size);
}

char *ovmem_strdup(const char *text, const char *, int, const char *, int) { return strdup(text); }

void ovmem_free(void *block, const char *, int) { std::free(block); }

void ovmem_comment(void *, const char *, int, const char *) {}

void ovmem_dump_stat(FILE *out) { std::fputs("Memory debug is not enabled\n", out); }

// These wrappers pass their own file and line, so the position given is never that of the code
// asking for memory.
void *cJson_ovmem_alloc(size_t size) { return ovmem_alloc(size, __FILE__, __LINE__, "cJSON", OVMEM_GENERAL); }
void cJson_ovmem_free(void *block) { ovmem_free(block, __FILE__, __LINE__); }
void *cJson_ovmem_realloc(void *block, size_t size) {
  return ovmem_realloc(block, size, __FILE__, __LINE__, "cJSON", OVMEM_GENERAL);
}
