// The process's views of the node's shared memory. They stay empty (every pointer null) until the
// process attaches the segments; readers check the pointer they need.
#include "ovconfig.h"
#include "ovshm.h"

shm_config_t _shmc{};
shm_stat_t _shms{};
shm_inmemory_t _shmt{};
// Set by the handler, the listener and the server processes once they know their slot.
debug_info_t *_shms_debug = nullptr;
ov_nonce_table_t *_shms_nonce = nullptr;
