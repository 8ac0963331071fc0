// The node's Digest secret: random bytes in their own System V segment, made by whoever creates the
// node's segments and attached read-only by the node's other processes.

#include "ovnode_secret.h"

#include <openssl/rand.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>

#include "ovlog.h"

namespace {

const ov_node_secret_t *attached_secret = nullptr;

}  // namespace

bool ov_node_secret_ok(const ov_node_secret_t *s) {
  return s != nullptr && s->magic == OV_NODE_SECRET_MAGIC && s->len == OV_NODE_SECRET_KEYLEN;
}

int ov_node_secret_create(key_t key) {
  // IPC_EXCL makes an existing segment an error instead of silently reusing its contents, and mode
  // 0600 grants access to the owner alone.
  int id = shmget(key, sizeof(ov_node_secret_t), IPC_CREAT | IPC_EXCL | 0600);
  if (id < 0 && errno == EEXIST) {
    // Left behind by an earlier run of this node: replace it, but only when it is ours.
    int old = shmget(key, 0, 0);
    struct shmid_ds ds {};
    // Removal needs the effective user to be the segment's owner. If the lookup, the owner test or
    // the removal fails, errno goes back to EEXIST so that the warning reports the collision.
    if (old >= 0 && shmctl(old, IPC_STAT, &ds) == 0 && ds.shm_perm.uid == geteuid() && shmctl(old, IPC_RMID, nullptr) == 0)
      id = shmget(key, sizeof(ov_node_secret_t), IPC_CREAT | IPC_EXCL | 0600);
    else
      errno = EEXIST;
  }
  if (id < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00600] Cannot create the node secret segment. key=0x%x",
                static_cast<unsigned>(key));
    return -1;
  }
  void *addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void *>(-1)) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00601] Cannot attach the node secret segment. key=0x%x",
                static_cast<unsigned>(key));
    shmctl(id, IPC_RMID, nullptr);
    return -1;
  }
  auto *s = static_cast<ov_node_secret_t *>(addr);
  int rc = 1;
  if (RAND_bytes(s->key, OV_NODE_SECRET_KEYLEN) != 1) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00602] No random bytes for the node secret.");
    rc = -1;
  } else {
    s->len = OV_NODE_SECRET_KEYLEN;
    s->magic = OV_NODE_SECRET_MAGIC;  // last: readers trust the key only after this
  }
  // A System V segment outlives its last detach, so the creator can let go here; after a failure
  // the segment is removed as well.
  shmdt(addr);
  if (rc < 0) shmctl(id, IPC_RMID, nullptr);
  return rc;
}

int ov_node_secret_attach(key_t key) {
  int id = shmget(key, 0, 0);
  void *addr = id >= 0 ? shmat(id, nullptr, SHM_RDONLY) : reinterpret_cast<void *>(-1);
  if (addr == reinterpret_cast<void *>(-1)) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00601] Cannot attach the node secret segment. key=0x%x",
                static_cast<unsigned>(key));
    return -1;
  }
  struct shmid_ds ds {};
  auto *s = static_cast<const ov_node_secret_t *>(addr);
  // The lookup asked for no minimum size, so the real size is tested before ov_node_secret_ok
  // reads any field; a shorter segment could be read past its end.
  if (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_segsz < sizeof(ov_node_secret_t) || !ov_node_secret_ok(s)) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00601] Cannot attach the node secret segment. key=0x%x",
          static_cast<unsigned>(key));
    shmdt(addr);
    return -1;
  }
  // The previous attachment is released only once the new one has passed its checks, so a failed
  // attach leaves the old secret in use.
  ov_node_secret_detach();
  attached_secret = s;
  return 1;
}

int ov_node_secret_detach() {
  if (attached_secret != nullptr) shmdt(attached_secret);
  attached_secret = nullptr;
  return 1;
}

int ov_node_secret_remove(key_t key) {
  int id = shmget(key, 0, 0);
  // A key with no segment counts as already removed.
  if (id < 0) return 1;
  if (shmctl(id, IPC_RMID, nullptr) != 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00603] Cannot remove the node secret segment. key=0x%x",
                static_cast<unsigned>(key));
    return -1;
  }
  return 1;
}

// Prefers the attached secret and otherwise makes one private to this process. The static is
// filled once, so a failed RAND_bytes gives null on later calls too. A pointer to the attached
// secret is invalid after ov_node_secret_detach.
const ov_node_secret_t *ov_node_secret() {
  if (attached_secret != nullptr) return attached_secret;
  static const ov_node_secret_t own = [] {
    ov_node_secret_t s{};
    if (RAND_bytes(s.key, OV_NODE_SECRET_KEYLEN) == 1) {
      s.len = OV_NODE_SECRET_KEYLEN;
      s.magic = OV_NODE_SECRET_MAGIC;
    } else {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00602] No random bytes for the node secret.");
    }
    return s;
  }();
  return ov_node_secret_ok(&own) ? &own : nullptr;
}
