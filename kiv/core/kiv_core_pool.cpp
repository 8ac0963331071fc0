/*
 * Gives a spare pool's idle blocks back to ovmem.
 */
#include "kiv_core_pool.h"

#include "ovmem.h"

void kiv_spare_pool::free_block(void *block) noexcept { OVMEM_FREE(block); }

void kiv_spare_pool::drain() noexcept {
  while (count_ > 0) OVMEM_FREE(kept_[--count_]);
}
