// Attaching the node's shared memory: segment 1 (the configuration image), then segments 2 to 4
// at the sizes computed from segment 1 by the same layout the manager created them with.
#include "ovshm_attach.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "ovlog.h"
#include "ovmsg.h"
#include "ovnonce_table.h"
#include "ovversion_build.h"

void *_shm1 = nullptr, *_shm2 = nullptr, *_shm3 = nullptr, *_shm4 = nullptr;
int _shmid1 = -1, _shmid2 = -1, _shmid3 = -1, _shmid4 = -1;
unsigned int _svc_hash_mask = 0;

namespace {

void **const shm_addr[5] = {nullptr, &_shm1, &_shm2, &_shm3, &_shm4};
int *const shm_id[5] = {nullptr, &_shmid1, &_shmid2, &_shmid3, &_shmid4};

const char *orvanedir_text() {
  const char *dir = std::getenv("ORVANEDIR");
  return dir != nullptr ? dir : "not set";
}

// Real size of an attached segment; the image must fit it, whatever size the caller was told.
int64_t segment_size(int shmid) {
  struct shmid_ds ds;
  if (shmctl(shmid, IPC_STAT, &ds) < 0) return -1;
  return (int64_t)ds.shm_segsz;
}

void internal_error(const char *what, int64_t size, int64_t needed, int line) {
  ovlog(_orvane_my_logger, OVLOG_WARN,
        "[COM-00232] Internal error. %s size=%lld, needed=%lld ovshm_attach.cpp:%d", what, (long long)size,
        (long long)needed, line);
}

// Steps 1 to 4: segment 1 and the configuration view.
int attach_config(key_t shmkey, int shmsize) {
  char *seg = static_cast<char *>(_shm_attach_sub(shmkey, 0, shmsize, 1, 1));
  if (seg == nullptr) return -1;
  auto *sys = reinterpret_cast<system_info_t *>(seg);
  _shmc.sysinfo = sys;

  const int64_t size = segment_size(_shmid1);
  if (size >= 0 && size < (int64_t)sizeof(system_info_t)) {
    internal_error("The configuration segment is smaller than its header.", size, (int64_t)sizeof(system_info_t),
                   __LINE__);
    return -1;
  }
  if (sys->shmversion != OV_SHM_VERSION) {
    char image[32], mine[32];
    ovlog(_orvane_my_logger, OVLOG_FATAL,
          "[COM-00066] The configuration in shared memory has an incompatible version.\nORVANEDIR=%s, version in "
          "shared memory=%s, version of the running Orvane server process=%s.\nLikely cause: Orvane programs have "
          "different versions.\nCheck the following.\n1. All Orvane executables have the same version.\n2. "
          "ORVANEDIR is set to the correct version of Orvane.\n3. PATH includes the correct Orvane bin directory.\n"
          "4. Re-run gramc if Orvane has been upgraded recently.",
          orvanedir_text(), ov_shm_version_to_string((uint32_t)sys->shmversion, image),
          ov_shm_version_to_string((uint32_t)OV_SHM_VERSION, mine));
    return -1;
  }
  if (sys->kernel_version != ORVANE_FDSETSIZE_BUILD) {
    ovlog(_orvane_my_logger, OVLOG_FATAL,
          "[COM-00067] The configuration in shared memory has an incompatible fd_setsize.\nORVANEDIR=%s, fd_setsize "
          "in shared memory=%d, fd_setsize of the running Orvane server process=%d.\nLikely cause: Orvane programs "
          "have different versions.\nCheck the following.\n1. All Orvane executables have the same version.\n2. "
          "ORVANEDIR is set to the correct version of Orvane.\n3. PATH includes the correct Orvane bin directory.\n"
          "4. Re-run gramc if Orvane has been upgraded recently.",
          orvanedir_text(), sys->kernel_version, ORVANE_FDSETSIZE_BUILD);
    return -1;
  }

  // Segment 1 holds the header, the node table and this node's block only. A count that points
  // the views past the segment would fault in whichever process reads there first.
  const int64_t n = sys->node_count;
  const int64_t table_end = (int64_t)sizeof(system_info_t) + (n > 0 ? n : 0) * (int64_t)sizeof(node_sysinfo_t);
  const int64_t block_head = table_end + (int64_t)sizeof(domain_info_t) + (int64_t)sizeof(node_info_t);
  const int64_t limit = size >= 0 ? size : (int64_t)shmsize;
  if (n < 1 || block_head > limit) {
    internal_error("The configuration in shared memory does not fit its segment.", limit, block_head, __LINE__);
    return -1;
  }
  char *block = seg + table_end;
  const auto &node = *reinterpret_cast<const node_info_t *>(block + sizeof(domain_info_t));
  const int64_t needed = table_end + ov_config_block_size(*sys, node);
  if (needed > limit) {
    internal_error("The configuration in shared memory does not fit its segment.", limit, needed, __LINE__);
    return -1;
  }
  ov_config_set_view(_shmc, sys, block);
  _svc_hash_mask = (unsigned int)(sys->svc_alloc_count - 1);
  // From here on the logger reads the levels the operator configured.
  ovlog_rows = _shmc.loglevel;
  return 1;
}

template <typename T>
T *at(void *seg, int64_t offset) {
  return reinterpret_cast<T *>(static_cast<char *>(seg) + offset);
}

}  // namespace

void *_shm_attach_sub(key_t shmkey, int /*shmkey2*/, int shmsize, int type, int mode) {
  // Checked first so that a bad type never leaves an attachment nobody records.
  if (type < 1 || type > 4) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00064] Invalid type in _shm_attach_sub. type=%d ", type);
    return nullptr;
  }
  // The private key would make shmget create a fresh, empty segment; the segments are the
  // manager's and are never created here.
  int id = -1;
  if (shmkey == IPC_PRIVATE)
    errno = ENOENT;
  else
    id = shmget(shmkey, shmsize > 0 ? (size_t)shmsize : 0, 0);
  if (id < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN,
                "[COM-00062] Cannot get shared memory segment. shmget failed. type=%d, shmkey=%d, shmsize=%d ", type,
                (int)shmkey, shmsize);
    return nullptr;
  }
  void *addr = shmat(id, nullptr, mode == 0 ? SHM_RDONLY : 0);
  if (addr == reinterpret_cast<void *>(-1)) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN,
                "[COM-00063] Cannot attach shared memory segment. shmat failed. type=%d Check the IPCPerm "
                "configuration. ",
                type);
    return nullptr;
  }
  *shm_addr[type] = addr;
  *shm_id[type] = id;
  return addr;
}

int _shm_detach_sub() {
  _shmc.loglevel = nullptr;
  ovlog_rows = nullptr;
  // Nothing may go on pointing into memory that is about to be unmapped: a log line, a
  // breadcrumb or a ring entry written late in the shutdown would fault instead of being
  // skipped.
  _shms_debug = nullptr;
  _shms_inmemory_info = nullptr;
  _shmt_inmemory_data = nullptr;
  _shmc = shm_config_t{};
  _shms = shm_stat_t{};
  _shms_nonce = nullptr;
  _shmt = shm_inmemory_t{};
  static const char *const sites[5] = {nullptr, "subshm.c:251", "subshm.c:258", "subshm.c:265", "subshm.c:272"};
  for (int type = 1; type <= 4; ++type) {
    void *&addr = *shm_addr[type];
    if (addr == nullptr) continue;
    if (shmdt(addr) < 0)
      ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00065] Cannot detach shared memory segment. shmdt failed. %s",
                  sites[type]);
    addr = nullptr;
    *shm_id[type] = -1;
  }
  return 1;
}

int _init_shm_sub(key_t shmkey, int /*shmkey2*/, int shmsize) {
  if (attach_config(shmkey, shmsize) < 0) return -1;

  ov_shm_counts_t counts;
  ov_shm_layout_t layout;
  if (_ovshm_counts_from_config(&_shmc, &counts) < 0 || _ovshm_layout(&counts, &layout) < 0) return -1;

  void *seg2 = _shm_attach_sub(shmkey + 1, 0, layout.size2, 2, 1);
  if (seg2 == nullptr) return -1;
  _shms.node = at<node_stat_t>(seg2, layout.node);
  _shms.clilisten = at<clilisten_stat_t>(seg2, layout.clilisten);
  _shms.tproc = at<tproc_stat_t>(seg2, layout.tproc);
  _shms.svr = at<svr_stat_t>(seg2, layout.svr);
  _shms.zsv = at<zsv_stat_t>(seg2, layout.zsv);
  _shms.svc = at<svc_stat_t>(seg2, layout.svc);
  _shms.cli = at<cli_stat_t>(seg2, layout.cli);
  _shms.rpg = at<rpg_stat_t>(seg2, layout.rpg);
  _shms.rproxy = at<rproxy_stat_t>(seg2, layout.rproxy);
  _shms.tcpgw = at<tcpgw_stat_t>(seg2, layout.tcpgw);
  _shms.kivthread = at<kivthread_stat_t>(seg2, layout.kivthread);

  if (layout.size3 == 0) {
    // A node without handlers or logs has no segment 3, and then no rings either.
    _shms.spr = nullptr;
    return 1;
  }
  void *seg3 = _shm_attach_sub(shmkey + 2, 0, layout.size3, 3, 1);
  if (seg3 == nullptr) return -1;
  _shms.spr = at<spr_stat_t>(seg3, layout.spr);
  _shms.kiv = at<kiv_stat_t>(seg3, layout.kiv);
  _shms.logfile = at<logfile_stat>(seg3, layout.logfile);
  _shms_nonce = counts.kiv > 0 ? at<ov_nonce_table_t>(seg3, layout.nonce) : nullptr;

  void *seg4 = _shm_attach_sub(shmkey + 3, 0, layout.size4, 4, 1);
  if (seg4 == nullptr) return -1;
  _shmt.tproc_log = at<char>(seg4, layout.tproc_log);
  _shmt.svr_log = at<char>(seg4, layout.svr_log);

  // The socket and log files the handler and the listener create follow the node's IpcPerm for
  // group and others.
  if (_orvane_my_tproc == TPROC_KIV || _orvane_my_tproc == TPROC_PYL)
    umask((mode_t)(~(unsigned)_shmc.node->ipcperm & 077u));
  return 1;
}
