// Per-connection allocation lists.

#include "ovalloc_list.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovshm_attach.h"

namespace {

constexpr uint32_t BC_FILE = 82;

list_t *find_cell(kivc_t *c, void *block, list_t **prev) {
  list_t *before = nullptr;
  for (list_t *cell = kivc_req_of(c).mhead; cell != nullptr; before = cell, cell = cell->next) {
    if (cell->objp == block) {
      if (prev != nullptr) *prev = before;
      return cell;
    }
  }
  return nullptr;
}

// A cell leaves its list: the cell and the block it lists are freed.
void free_cell(list_t *cell) {
  OVMEM_FREE(cell->objp);
  OVMEM_FREE(cell);
}

}  // namespace

int enqueue_m_q(kivc_t *c, void *block) {
  OV_BREADCRUMB(BC_FILE);
  kivc_req_s *r = kivc_req_take(c);
  if (r == nullptr) return -1;
  auto *cell = static_cast<list_t *>(OVMEM_ALLOC(sizeof(list_t), "ovalloc list", OVMEM_GENERAL));
  if (cell == nullptr) return -1;
  cell->objp = block;
  cell->next = nullptr;
  if (r->mtail == nullptr) {
    r->mhead = cell;
  } else {
    r->mtail->next = cell;
  }
  r->mtail = cell;
  return 1;
}

void *_ovmalloc(kivc_t *c, size_t size) {
  OV_BREADCRUMB(BC_FILE);
  ov_owned<void> block(OVMEM_ALLOC(size, "ovalloc", OVMEM_GENERAL));
  if (block == nullptr) return nullptr;
  // The caller only sees null, so an unlisted block would never be released.
  if (enqueue_m_q(c, block.get()) < 0) return nullptr;
  return block.release();
}

void *_ovrealloc(kivc_t *c, void *block, size_t size) {
  OV_BREADCRUMB(BC_FILE);
  void *moved = OVMEM_REALLOC(block, size, "ovalloc", OVMEM_GENERAL);
  if (moved == nullptr) return nullptr;
  if (moved != block) {
    list_t *cell = block != nullptr ? find_cell(c, block, nullptr) : nullptr;
    if (cell != nullptr) {
      cell->objp = moved;
    } else {
      // A fresh block (a listed one has its cell): unlisted it would outlive the request, so
      // it goes back rather than leak.
      ov_owned<void> fresh(moved);
      if (enqueue_m_q(c, moved) < 0) return nullptr;
      (void)fresh.release();
    }
  }
  return moved;
}

int _ovfree(kivc_t *c, void *block) {
  OV_BREADCRUMB(BC_FILE);
  list_t *prev = nullptr;
  list_t *cell = find_cell(c, block, &prev);
  if (cell == nullptr) return -1;
  kivc_req_s *r = c->req;  // a listed block means the record exists
  if (prev == nullptr)
    r->mhead = cell->next;
  else
    prev->next = cell->next;
  if (r->mtail == cell) r->mtail = prev;
  free_cell(cell);
  return 1;
}

int _ovall_free(kivc_t *c) {
  OV_BREADCRUMB(BC_FILE);
  int count = 0;
  if (c->req == nullptr) return 0;
  list_t *cell = c->req->mhead;
  while (cell != nullptr) {
    list_t *next = cell->next;
    free_cell(cell);
    ++count;
    cell = next;
  }
  c->req->mhead = nullptr;
  c->req->mtail = nullptr;
  return count;
}

const kivc_req_s kivc_no_req{};

kivc_req_s *kivc_req_take(kivc_t *c) {
  if (c->req != nullptr) return c->req;
  auto *r = static_cast<kivc_req_s *>(OVMEM_ALLOC(sizeof(kivc_req_s), "request record", OVMEM_CLIENT));
  if (r == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d %s",
          static_cast<int>(sizeof(kivc_req_s)), OVLOG_POS);
    return nullptr;
  }
  *r = kivc_req_s{};
  c->req = r;
  return r;
}

void kivc_req_release(kivc_t *c) {
  if (c->req == nullptr) return;
  _ovall_free(c);
  OVMEM_FREE(c->req);
  c->req = nullptr;
}

int kivc_set_compress_bytes(kivc_t *c, int64_t inbytes, int64_t outbytes) {
  // Not compressed is what a request without a record reads: none is made for it.
  if (inbytes == 0 && outbytes == 0 && c->req == nullptr) return 1;
  kivc_req_s *r = kivc_req_take(c);
  if (r == nullptr) return -1;
  r->compress_inbytes = inbytes;
  r->compress_outbytes = outbytes;
  return 1;
}

const kivc_paths_s kivc_no_paths{};

namespace {

// One released record kept per thread for the next request: a connection holds none between
// requests, and a record of 16 KB is beyond the allocator's quick sizes (a malloc and a free
// of some three hundred instructions for each request that maps a path). Freed with its thread.
thread_local ov_owned<kivc_paths_s> paths_spare;

}  // namespace

kivc_paths_s *kivc_paths_take(kivc_t *c) {
  if (c->paths != nullptr) return c->paths;
  // Only the first bytes are written: the pages a path never reaches are never touched.
  void *p = paths_spare.release();
  if (p == nullptr) p = OVMEM_ALLOC(sizeof(kivc_paths_s), "request paths", OVMEM_CLIENT);
  if (p == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_FATAL, "[COM-00006] Failed to allocate a buffer (malloc). size=%d %s",
          static_cast<int>(sizeof(kivc_paths_s)), OVLOG_POS);
    abort();
  }
  auto *paths = static_cast<kivc_paths_s *>(p);
  paths->virtualpath[0] = paths->realpath[0] = '\0';
  c->paths = paths;
  return paths;
}

void kivc_paths_release(kivc_t *c) {
  if (c->paths == nullptr) return;
  if (paths_spare == nullptr) paths_spare.reset(c->paths);
  else OVMEM_FREE(c->paths);
  c->paths = nullptr;
}

int kivc_set_user(kivc_t *c, const char *name, size_t len) {
  if (c->user == nullptr) {
    // One fixed room, reused by later requests: an authenticating client sends a name with
    // every request, and a name never needs more.
    c->user = static_cast<char *>(OVMEM_ALLOC(KIVC_USER_SIZE, "user name", OVMEM_CLIENT));
    if (c->user == nullptr) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d %s",
            static_cast<int>(KIVC_USER_SIZE), OVLOG_POS);
      return -1;
    }
  }
  const size_t n = strnlen(name, len < KIVC_USER_SIZE ? len : KIVC_USER_SIZE - 1);
  std::memcpy(c->user, name, n);
  c->user[n] = '\0';
  return 1;
}

void kivc_user_release(kivc_t *c) {
  if (c->user == nullptr) return;
  OVMEM_FREE(c->user);
  c->user = nullptr;
}
