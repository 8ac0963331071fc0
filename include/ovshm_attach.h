#pragma once
// Attaching the node's four shared-memory segments and the breadcrumb ring.
//
// The manager creates the segments; every other process attaches them after registering, with
// the key and the size of segment 1 that the registration reply carried, and then reads its
// configuration through _shmc and writes its statistics through _shms and _shmt.

#include <sys/types.h>

#include <cstdint>

#include "ovatomic.h"
#include "ovconfig.h"
#include "ovshm.h"

// Attach address and segment id of segments 1 to 4 (index 0 unused); null and -1 when not
// attached.
extern void *_shm1, *_shm2, *_shm3, *_shm4;
extern int _shmid1, _shmid2, _shmid3, _shmid4;

// svc_alloc_count - 1 of the attached image: the service table's hash mask.
extern unsigned int _svc_hash_mask;

// Attaches an existing segment (never creates one) and records it as segment type 1 to 4.
// mode 0 attaches read-only, any other value read-write. The address, or null (logged).
void *_shm_attach_sub(key_t shmkey, int shmkey2, int shmsize, int type, int mode);
// Forgets the logger rows (the logger falls back to the boot level) and detaches every attached
// segment; 1.
int _shm_detach_sub();
// Attaches segment 1 (shmkey, shmsize), checks that its image was made for this build, points
// every view at its part and attaches segments 2 to 4 (shmkey + 1 to + 3) with the sizes
// computed from segment 1. 1, or -1 (logged); segments attached before a failure stay attached.
// shmkey2 is carried for the callers and not used.
int _init_shm_sub(key_t shmkey, int shmkey2, int shmsize);

// --- Breadcrumb ring ---
//
// A word (line << 16 | file << 8 | repeat count) written on entry to nearly every function of
// the handler, the listener and the server processes, so that the last steps of a process can be
// read after it died. The runtime library's files use the numbers 60 to 94.
enum { OV_BREADCRUMB_SLOTS = 128 };

// No lock and no call: cheap enough for the top of every function. Concurrent writers (the
// handler's threads) may overwrite each other's slot; the ring is a diagnostic, not a log.
inline void ov_breadcrumb(uint32_t file, uint32_t line) {
  debug_info_t *d = _shms_debug;
  if (d == nullptr) return;
  const uint32_t code = (line << 16) | ((file & 0xffu) << 8);
  // Relaxed atomic words: a racing thread may lose a crumb, but never tears one.
  const auto index = ov_relaxed_load(d->index);
  debug_stack_u &slot = d->stack[index % OV_BREADCRUMB_SLOTS];
  const uint32_t w = ov_relaxed_load(slot.line);
  if (w - code <= 255u) {
    // Same line of the same file again: count it in place; the count wraps from 255 to 0.
    ov_relaxed_store(slot.line, code | ((w + 1) & 255u));
  } else {
    ov_relaxed_store(d->stack[(index + 1) % OV_BREADCRUMB_SLOTS].line, code | 1u);
    ov_relaxed_store(d->index, index + 1);
  }
}
#define OV_BREADCRUMB(file) ov_breadcrumb((file), (uint32_t)__LINE__)
