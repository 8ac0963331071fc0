// The process's view of the configuration image in shared-memory segment 1. It stays empty (every
// pointer null) until the process attaches the segment; readers check the pointer they need.
#include "ovconfig.h"

shm_config_t _shmc{};
