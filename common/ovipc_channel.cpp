// Peer channels. Minimal form until the channel operations are built.
#include <cstdlib>

#include "ovipc.h"
#include "ovmem.h"

tproc_t *mox_tprocp = nullptr;

int ovsend_log_to_mox(header_t *hp) {
  // STUB(messaging): no channel operations yet; the line is dropped.
  ovmem_free(hp, __FILE__, __LINE__);
  return -1;
}
