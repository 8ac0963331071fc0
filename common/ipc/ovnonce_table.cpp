// The node's table of Digest nonce counts: made by the manager with segment 3.

#include "ovnonce_table.h"

#include <cstring>

int ov_nonce_table_init(ov_nonce_table_t *t) {
  if (t == nullptr) return -1;
  std::memset(static_cast<void *>(t), 0, sizeof *t);
  pthread_mutexattr_t a;
  if (pthread_mutexattr_init(&a) != 0) return -1;
  const bool made = pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED) == 0 &&
                    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST) == 0 && pthread_mutex_init(&t->lock, &a) == 0;
  pthread_mutexattr_destroy(&a);
  if (!made) return -1;
  t->ready = 1;
  return 1;
}
