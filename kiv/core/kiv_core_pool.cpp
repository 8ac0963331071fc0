#include "kiv_core_pool.h"

#include "ovmem.h"

void kiv_spare_pool::give(void *block) noexcept {
  if (count_ < max_)
    kept_[count_++] = block;
  else
    OVMEM_FREE(block);
}

void kiv_spare_pool::drain() noexcept {
  while (count_ > 0) OVMEM_FREE(kept_[--count_]);
}
