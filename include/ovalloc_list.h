#pragma once
// Per-connection allocation lists: blocks needed only while one request of one connection is
// served (a filter's AllocMem memory, values handed to plug-ins and scripts) hang on the
// connection and are released together when the request ends, so the code serving the request
// never tracks them one by one.

#include <cstddef>

#include "kivc.h"

// One cell of a connection's list: the listed block and the next cell.
struct obj_list_s {
  void *objp;
  struct obj_list_s *next;
};
typedef struct obj_list_s list_t;
static_assert(sizeof(list_t) == 16);

// A new block listed on the connection, or null (nothing stays allocated then).
void *_ovmalloc(kivc_t *c, size_t size);
// The block resized (null block: a fresh listed block); null when it fails, the old block then
// stays valid and listed.
void *_ovrealloc(kivc_t *c, void *block, size_t size);
// 1 released; -1 when the block is not on the connection's list (nothing is released).
int _ovfree(kivc_t *c, void *block);
// Releases every listed block; their number.
int _ovall_free(kivc_t *c);
// Appends a cell for the block; 1, or -1 when no cell could be allocated.
int enqueue_m_q(kivc_t *c, void *block);

