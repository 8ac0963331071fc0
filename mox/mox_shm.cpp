// The node's shared memory as the manager creates it: the configuration image copied from the
// compiled file into segment 1, segments 2 to 4 sized by the layout every attaching process
// recomputes, their initial values, their permission, the clearing of statistics and the removal
// at the end.
#include "ovsvrtype.h"
#include "mox_shm.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "mox.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovnode_secret.h"
#include "ovnonce_table.h"
#include "ovshm_attach.h"

// Builds the four shared memory segments of one node and later clears or removes them.
// init_shm_main reads the compiled file, and load_config_segment finds this host's row in its node
// table, keeps the position in mox_node_index and copies the node's image into segment 1. The
// counts in that image give the sizes of the other three segments, which are created, re-attached
// through the runtime library and only then filled through the _shms views. shm_attach_main
// records each id in created_id, and shm_detach_main relies on that record to decide what it may
// remove. The clearing functions work on the live views and return 0 when these are not set.
int mox_node_index = -1;

namespace {

// Ids of the segments this process created (index = segment number); only these are removed.
int created_id[5] = {-1, -1, -1, -1, -1};
// Key of the node's Digest secret when this process made it; -1 none.
long secret_key = -1;

// Slot 0 is empty so that a segment number from 1 to 4 indexes the table directly; both functions
// that take a type check that range first.
void **const attach_addr[5] = {nullptr, &_shm1, &_shm2, &_shm3, &_shm4};
// Runs parallel to attach_addr: the same index must name the address and the id of the same
// segment.
int *const attach_id[5] = {nullptr, &_shmid1, &_shmid2, &_shmid3, &_shmid4};

// A REVERSE_PROXY with this option resolves its back end again when the DNS time to live ends,
// which needs the handlers' resolver thread.
constexpr int RPROXY_OPT_TTL_DNS_RESOLVE = 0x20;
// A SERVER with this option keeps client listening blocked until the server is ready.
enum { CLILISTEN_OPEN = 1, CLILISTEN_BLOCKED = 25 };

// Gives the messages something printable for %s when the variable is unset, as getenv then returns
// null.
const char *orvanedir_text() {
  const char *dir = std::getenv("ORVANEDIR");
  return dir != nullptr ? dir : "not set";
}

// Owns one descriptor and closes it when the scope ends, so each early return after the open needs
// no close of its own. Copying is deleted because two owners would close the same number twice,
// and the second close could hit a descriptor opened in between.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Memory from the tracking allocator, released on every way out.
class Block {
 public:
  // A request for zero bytes becomes one byte. The allocation can still fail, so a caller must
  // test get() for null before use.
  explicit Block(size_t size)
      : p_(OVMEM_ALLOC(size > 0 ? size : 1, "mox config read", OVMEM_INIT)) {}
  ~Block() {
    if (p_ != nullptr) OVMEM_FREE(p_);
  }
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;
  void *get() const { return p_; }

 private:
  void *p_;
};

// Loops because read may deliver fewer bytes than asked. End of file before n bytes counts as
// failure, so a truncated file is never taken for a complete one; n of 0 succeeds without reading.
// After a failure the buffer may be partly filled.
bool read_exact(int fd, void *buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = read(fd, static_cast<char *>(buf) + done, n - done);
    // A signal that interrupts the read before any data arrives is no error; the same request is
    // repeated.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += (size_t)r;
  }
  return true;
}

void read_error(const char *path, int line) {
  ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00070] Error while reading configuration file %s. mox_shm.cpp:%d", path,
        line);
}

// ORVANE_CONFIG, else "ovconfig"; a relative name lies in the configuration directory.
int config_path(char *path, size_t size) {
  const char *name = std::getenv("ORVANE_CONFIG");
  // An empty variable counts as unset; otherwise the path would end at the directory itself.
  if (name == nullptr || name[0] == '\0') name = "ovconfig";
  int n;
  if (name[0] == '/') {
    n = std::snprintf(path, size, "%s", name);
  } else {
    const char *dir = std::getenv("ORVANEDIR");
    if (dir == nullptr) {
      ovlog(_orvane_my_logger, OVLOG_WARN,
            "[MOX-00068] Failed to get the environment variable ORVANEDIR. Confirm it is set to the Orvane "
            "installation directory. ");
      return -1;
    }
    size_t dlen = std::strlen(dir);
    // With ORVANEDIR "/opt/orvane" the result is "/opt/orvane/config/ovconfig"; with
    // "/opt/orvane/" it is the same, since the slash is added only when the directory lacks one.
    n = std::snprintf(path, size, "%s%sconfig/%s", dir, (dlen > 0 && dir[dlen - 1] == '/') ? "" : "/", name);
  }
  // snprintf returns the length the full text needs, so a result equal to size already means that
  // the last character was cut. Opening a shortened path could reach a different file.
  if (n < 0 || (size_t)n >= size) {
    errno = ENAMETOOLONG;
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00069] Failed to open configuration file %s. ", name);
    return -1;
  }
  return 1;
}

// The node of this host: the entry whose nodename equals the host name up to its first ".".
int find_own_node(const node_sysinfo_t *nodes, int count, char *host, size_t host_size) {
  if (gethostname(host, host_size) != 0) host[0] = '\0';
  // A host name that was cut to fit the buffer need not be terminated, and strchr below needs an
  // end.
  host[host_size - 1] = '\0';
  char *dot = std::strchr(host, '.');
  if (dot != nullptr) *dot = '\0';
  for (int k = 0; k < count; ++k) {
    // The nodename field may be filled to its last byte without a terminator, so it is compared
    // through a copy that is one byte longer.
    char name[sizeof nodes[k].nodename + 1];
    std::memcpy(name, nodes[k].nodename, sizeof nodes[k].nodename);
    name[sizeof nodes[k].nodename] = '\0';
    // Letter case is ignored and the first match wins. Only the host name was cut at its dot: the
    // entry is compared whole, so "web1.example.com" in the table does not match host "web1".
    if (strcasecmp(name, host) == 0) return k;
  }
  return -1;
}

// Zeroes the segment, then sets the rows whose starting value is not zero. It writes through _shms
// and reads the configuration through _shmc, so both views must already be in place.
void init_segment2(const ov_shm_layout_t &l, const ov_shm_counts_t &c) {
  std::memset(_shm2, 0, (size_t)l.size2);
  const node_info_t &node = *_shmc.node;
  if (mox_node_index >= 0 && mox_node_index < c.node_count) {
    _shms.node[mox_node_index].nstime = mox_now;
    _shms.node[mox_node_index].status = 1;
  }
  const int V = c.vhost_count;
  // There is one row more than there are virtual hosts: rows 0 to V-1 belong to the virtual hosts
  // and row V to the node's own ports.
  for (int v = 0; v <= V; ++v) _shms.clilisten[v].status = CLILISTEN_OPEN;
  auto block = [&](int pos) {
    // The upper bound also protects row V. With V = 3, a list of {0, 3} blocks row 0 and ignores
    // 3, which would otherwise block the node's own ports.
    if (pos >= 0 && pos < V) _shms.clilisten[pos].status = CLILISTEN_BLOCKED;
  };
  for (int s = 0; s < node.svr_count && _shmc.svr != nullptr; ++s) {
    const svr_info_t &svr = _shmc.svr[s];
    // A server without this option leaves the rows alone; a single server with it is enough to
    // block a row, as nothing in this loop opens one again.
    if ((svr.options & SVR_OPT_BLOCKLISTEN) == 0) continue;
    bool listed = false;
    const int own = svr.vhost_count < 64 ? svr.vhost_count : 64;
    // listed is set in the loop's step, so it turns true once one entry has been walked, even if
    // block ignored that entry as out of range.
    for (int j = 0; j < own; ++j, listed = true) block(svr.vhostno[j]);
    if (svr.svgno >= 0 && svr.svgno < node.svg_count && _shmc.svg != nullptr) {
      const svg_info_t &svg = _shmc.svg[svr.svgno];
      const int grp = svg.vhost_count < 64 ? svg.vhost_count : 64;
      for (int j = 0; j < grp; ++j, listed = true) block(svg.vhostno[j]);
    }
    // Neither the server nor its group is tied to a virtual host: the node's own ports wait.
    if (!listed) _shms.clilisten[V].status = CLILISTEN_BLOCKED;
  }
  for (int r = 0; r < c.kiv + 4; ++r) {
    _shms.tproc[r].pstime = 0;
    _shms.tproc[r].status = 0;
    // Process id 0 has a meaning of its own to the system, so the zero left by memset cannot stand
    // for "no process".
    _shms.tproc[r].pid = -1;
  }
  const int64_t zrows = (int64_t)c.kiv * c.zsv_count;
  for (int64_t r = 0; r < zrows; ++r) {
    // 0 is a valid server index; left at zero, an unused row would be counted as belonging to the
    // first server when statistics are cleared by name.
    _shms.zsv[r].svri = -1;
    _shms.zsv[r].zengineno = -1;
  }
}

// Prepares the per-process rows, the nonce table and the access log rows. A missing segment 3 is
// accepted as success, and a lock that cannot be made leads to a fallback instead of a failed
// start.
int init_segment3(const ov_shm_layout_t &l, const ov_shm_counts_t &c) {
  if (_shm3 == nullptr) return 1;
  std::memset(_shm3, 0, (size_t)l.size3);
  // Widened before multiplying so that the product of two int counts is formed in 64 bits.
  const int64_t sprs = (int64_t)c.kiv * l.spr_per_kiv;
  for (int64_t r = 0; r < sprs; ++r) {
    _shms.spr[r].svci = -1;
    _shms.spr[r].clid = -1;
  }
  // Without its lock each process keeps the counts of its own Digest nonces, as a node did
  // before the table.
  if (_shms_nonce != nullptr && ov_nonce_table_init(_shms_nonce) < 0)
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-05013] Failed to initialize the Digest nonce table lock. ");
  node_info_t &node = *_shmc.node;
  for (int id = 0; id < c.log_count; ++id) {
    logfile_stat &row = _shms.logfile[id];
    row.version = -1;
    row.filename[0] = '\0';
    // Tested for each row, after its version and name are set. Once a failed semaphore below
    // switches the option on, the remaining rows still get their starting values but no semaphore.
    if (node.accesslog_through_mox != 0) continue;
    // The first 1 shares the semaphore between processes, which is why it must lie in shared
    // memory; the second makes it start free, for one holder at a time.
    if (sem_init(&row.lock, 1, 1) != 0) {
      // Without the lock the writers could read a half-changed path; the manager then writes
      // every access log itself.
      char text[160];
      std::snprintf(text, sizeof text,
                    "[MOX-00142] Failed to initialize access log file semaphore. Forcing access logs through MOX. "
                    "log index=%d ",
                    id);
      ovlog(_orvane_my_logger, OVLOG_FATAL, "%s", text);
      std::printf("%s\n", text);
      std::fflush(stdout);
      // node is a reference into segment 1, so the change is visible to the processes that attach
      // the segment and not just to the manager.
      node.accesslog_through_mox = 1;
    }
  }
  return 1;
}

// Zeroes the in-memory log area and writes into the configuration image where each ring starts.
// The three fixed loggers take their positions from the layout; the servers' rings are laid one
// after another from offset 0.
void init_segment4(const ov_shm_layout_t &l) {
  if (_shm4 != nullptr) std::memset(_shm4, 0, (size_t)l.size4);
  loglevel_info *lg = _shmc.loglevel;
  if (lg == nullptr) return;
  // A logger without ring lines has no room in the segment, so its index keeps the value it had in
  // the image.
  if (ovshm_ring_lines(&lg[OVLOGGER_KIV]) > 0) lg[OVLOGGER_KIV].inmemory_index = (int32_t)l.ring_index_kiv;
  if (ovshm_ring_lines(&lg[OVLOGGER_PYL]) > 0) lg[OVLOGGER_PYL].inmemory_index = (int32_t)l.ring_index_pyl;
  if (ovshm_ring_lines(&lg[OVLOGGER_MOX]) > 0) lg[OVLOGGER_MOX].inmemory_index = (int32_t)l.ring_index_mox;
  int64_t offset = 0;
  for (int s = 0; s < _shmc.node->svr_count && _shmc.svr != nullptr; ++s) {
    svr_info_t &svr = _shmc.svr[s];
    const int logger = ovlog_get_logger_from_type(TPROC_SVR, svr.svrtype);
    // Servers without a usable logger type or without processes are passed over before offset
    // moves, so they leave no gap between the rings of the others.
    if (logger <= 0 || logger >= OVLOGGER_COUNT || svr.maxproc <= 0) continue;
    const int lines = ovshm_ring_lines(&lg[logger]);
    if (lines <= 0) continue;
    svr.inmemory_index = (int32_t)offset;
    // Each process of the server gets its own ring. With maxproc 2 and 100 lines, the next server
    // starts 200 * OVSHM_RING_LINE bytes further on.
    offset += (int64_t)svr.maxproc * lines * OVSHM_RING_LINE;
  }
}

// Steps 1 to 5: the image of this node from the compiled file into segment 1.
int load_config_segment(const char *path, int fd) {
  // The file opens with the length of a first part that is not needed here; seeking past it puts
  // the descriptor at the system header. A negative length would move backwards and is refused.
  int32_t part1 = 0;
  if (!read_exact(fd, &part1, sizeof part1) || part1 < 0 || lseek(fd, part1, SEEK_CUR) < 0) {
    read_error(path, __LINE__);
    return -1;
  }
  Block sys_block(sizeof(system_info_t));
  auto *sys = static_cast<system_info_t *>(sys_block.get());
  if (sys == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00009] malloc failed. size=%d mox_shm.cpp:%d",
          (int)sizeof(system_info_t), __LINE__);
    return -1;
  }
  // The header goes to private memory first, because the key and size of segment 1 are known only
  // after the node table behind it has been read.
  if (!read_exact(fd, sys, sizeof *sys)) {
    read_error(path, __LINE__);
    return -1;
  }
  // Tested before the other header fields, since in a file of another kind the version and the
  // node count would be arbitrary bytes.
  if (sys->magic != OV_CONFIG_MAGIC) {
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[MOX-00071] Unexpected magic number in the configuration. read=0x%x, expected=0x%x ", (unsigned)sys->magic,
          (unsigned)OV_CONFIG_MAGIC);
    return -1;
  }
  if (sys->shmversion != OV_SHM_VERSION) {
    char image[32], mine[32];
    ovlog(_orvane_my_logger, OVLOG_FATAL,
          "[MOX-00072] Incompatible version found in the compiled configuration file.\nCompiled configuration "
          "file=%s, ORVANEDIR=%s, configuration version=%s, MOX version=%s.\nLikely cause: the Orvane version that "
          "compiled the configuration file is not the currently executing Orvane version.\nCheck the following.\n1. "
          "ORVANEDIR is set to the correct version of Orvane.\n2. PATH includes the correct Orvane bin directory.\n3. "
          "Re-run gramc if Orvane has been upgraded recently.",
          path, orvanedir_text(), ov_shm_version_to_string((uint32_t)sys->shmversion, image),
          ov_shm_version_to_string((uint32_t)OV_SHM_VERSION, mine));
    return -1;
  }
  // The node table is sized by a count from the file; a count no compiler writes is a broken file.
  const int N = sys->node_count;
  if (N < 1 || N > 4096) {
    read_error(path, __LINE__);
    return -1;
  }
  const size_t table_size = (size_t)N * sizeof(node_sysinfo_t);
  Block table_block(table_size);
  auto *nodes = static_cast<node_sysinfo_t *>(table_block.get());
  if (nodes == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00009] malloc failed. size=%d mox_shm.cpp:%d", (int)table_size,
          __LINE__);
    return -1;
  }
  if (!read_exact(fd, nodes, table_size)) {
    read_error(path, __LINE__);
    return -1;
  }
  char host[256];
  const int k = find_own_node(nodes, N, host, sizeof host);
  if (k < 0) {
    ovlog(_orvane_my_logger, OVLOG_FATAL,
          "[MOX-00074] Cannot find the node in the configuration that contains the hostname=%s. ", host);
    ovlog_quit();
  }
  mox_node_index = k;
  const node_sysinfo_t me = nodes[k];

  // Segment 1 must hold the header, the node table and this node's whole block; a size that
  // cannot would let the copy run past the segment.
  const int64_t table_end = (int64_t)sizeof(system_info_t) + (int64_t)table_size;
  // 64-bit arithmetic, compared with the size the file claims for segment 1. This is only the
  // fixed head; the full block is checked below, once its counts are known.
  const int64_t head_end = table_end + (int64_t)sizeof(domain_info_t) + (int64_t)sizeof(node_info_t);
  if (me.shmsize < head_end || me.offset < 0) {
    read_error(path, __LINE__);
    return -1;
  }
  // From here the segment exists and is recorded in created_id. The later error returns leave it
  // in place, and shm_detach_main with remove set takes it away.
  char *seg1 = static_cast<char *>(shm_attach_main((key_t)me.shmkey, me.shmsize, 1, path));
  if (seg1 == nullptr) return -1;
  auto *sys1 = reinterpret_cast<system_info_t *>(seg1);
  std::memcpy(sys1, sys, sizeof *sys);
  // The copy in shared memory carries the versions of the running manager in these two fields, in
  // place of what the file held.
  sys1->version = OV_SHM_MANAGER_VERSION;
  sys1->kernel_version = OV_SHM_KERNEL_VERSION;
  std::memcpy(seg1 + sizeof(system_info_t), nodes, table_size);

  // The segment receives the block of this node alone, directly behind the table, wherever the
  // block lies in the file.
  char *block = seg1 + table_end;
  const size_t head_size = sizeof(domain_info_t) + sizeof(node_info_t);
  // The offset counts from the end of the node table, where the descriptor stands now, so no other
  // read may come between. The domain and node records are read first because the node's counts
  // determine how long the rest is.
  if (lseek(fd, me.offset, SEEK_CUR) < 0 || !read_exact(fd, block, head_size)) {
    read_error(path, __LINE__);
    return -1;
  }
  const auto &node = *reinterpret_cast<const node_info_t *>(block + sizeof(domain_info_t));
  const int64_t block_size = ov_config_block_size(*sys1, node);
  // Guards both ends of the read below: a block too long would run past the segment, and one
  // shorter than its head would make the remaining length negative, which becomes a huge size_t.
  if (table_end + block_size > (int64_t)me.shmsize || block_size < (int64_t)head_size) {
    read_error(path, __LINE__);
    return -1;
  }
  if (!read_exact(fd, block + head_size, (size_t)(block_size - (int64_t)head_size))) {
    read_error(path, __LINE__);
    return -1;
  }
  // Done last, so _shmc is never pointed at an image that was only partly read.
  ov_config_set_view(_shmc, sys1, block);
  return 1;
}

}  // namespace

// Creates one segment, attaches it and publishes address and id in the globals for its type. It
// returns null on failure with nothing recorded. It never joins an existing segment: IPC_EXCL
// turns a key already in use into an error, so another instance's memory is not overwritten.
void *shm_attach_main(key_t shmkey, int shmsize, int type, const char *path) {
  if (type < 1 || type > 4) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00058] Internal error. Invalid shared memory type. type=%d ", type);
    return nullptr;
  }
  // Created for the owner only; the configured permission is applied once all four exist.
  const size_t size = shmsize > 0 ? (size_t)shmsize : 1;
  int id = shmget(shmkey, size, IPC_CREAT | IPC_EXCL | 0600);
  if (id < 0) {
    // Saved at once, because the logging call may change errno before it is tested for EINVAL.
    const int err = errno;
    ovlog(_orvane_my_logger, OVLOG_FATAL,
          "[MOX-00056] Failed to create shared memory (shmget). shmkey=%d, shmsize=%d, type=%d\nCompiled "
          "configuration file=%s, ORVANEDIR=%s\nConfirm that SHMKEY, ORVANEDIR and PATH are set "
          "appropriately.\n1. ORVANEDIR is set to the correct version of Orvane.\n2. PATH includes the correct "
          "Orvane bin directory.\n3. Re-run gramc if Orvane has been upgraded recently.\n4. SHMKEY shared "
          "memory segment is not used by another Orvane instance.",
          (int)shmkey, shmsize, type, path != nullptr ? path : "", orvanedir_text());
    if (err == EINVAL)
      ovlog(_orvane_my_logger, OVLOG_FATAL,
            "[MOX-00147] The system limit of the shared memory size may be too small. Check the limit and confirm it "
            "is larger than %d.\nOn Linux, check /proc/sys/kernel/shmmax and /proc/sys/kernel/shmall.\nFor more "
            "information, consult OS manuals (man shmget) or contact the OS vendor. ",
            shmsize);
    return nullptr;
  }
  void *addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void *>(-1)) {
    ovlog(_orvane_my_logger, OVLOG_FATAL,
          "[MOX-00057] Failed to attach to shared memory (shmat). shmkey=%d, shmsize=%d, type=%d ", (int)shmkey,
          shmsize, type);
    // The id is not in created_id yet, so shm_detach_main could not find this segment; it has to
    // be removed here.
    shmctl(id, IPC_RMID, nullptr);
    return nullptr;
  }
  created_id[type] = id;
  *attach_addr[type] = addr;
  *attach_id[type] = id;
  return addr;
}

// Changes the permission bits of a segment this process created. The current record is fetched
// first because IPC_SET also writes the owner and group, which must go back unchanged.
int shm_change_perm(int type, int mode) {
  if (type < 1 || type > 4) {
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[MOX-00059] Internal error. Invalid shared memory type while trying to change the shared memory "
          "permission. type=%d ",
          type);
    return -1;
  }
  struct shmid_ds ds;
  if (shmctl(created_id[type], IPC_STAT, &ds) < 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[MOX-00060] shmctl (IPC_STAT) failed while trying to change the shared memory permission. type=%d ",
          type);
    return -1;
  }
  // Only the lowest nine bits are replaced: a segment at 0600 with mode 0740 becomes 0740, and
  // higher flag bits stay as they were.
  ds.shm_perm.mode = (ds.shm_perm.mode & ~0777u) | ((unsigned)mode & 0777u);
  if (shmctl(created_id[type], IPC_SET, &ds) < 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[MOX-00061] shmctl (IPC_SET) failed while trying to change the shared memory permission. type=%d ",
          type);
    return -1;
  }
  return 1;
}

// Detaches all four segments and, if remove is set, deletes those created here. Errors are logged
// and the loop goes on, so one failure does not leave the others attached. The ids are forgotten
// in either case: after a call with remove 0, a later call can no longer delete the segments.
int shm_detach_main(int remove) {
  // Nothing may read the image once it is gone: the logger's rows and ring first.
  _shmc.loglevel = nullptr;
  ovlog_rows = nullptr;
  _shms_inmemory_info = nullptr;
  _shmt_inmemory_data = nullptr;
  static const char *const dt_msg[5] = {
      nullptr,
      "[MOX-00062] Failed to detach the shared memory 1 (shmdt). ",
      "[MOX-00064] Failed to detach the shared memory 2 (shmdt). ",
      "[MOX-00066] Failed to detach the shared memory 3 (shmdt). ",
      "[MOX-00156] Failed to detach the shared memory 4 (shmdt). ",
  };
  static const char *const rm_msg[5] = {
      nullptr,
      "[MOX-00063] Failed to detach the shared memory 1 (shmctl). ",
      "[MOX-00065] Failed to detach the shared memory 2 (shmctl). ",
      "[MOX-00067] Failed to detach the shared memory 3 (shmctl). ",
      "[MOX-00157] Failed to detach the shared memory 4 (shmctl). ",
  };
  for (int type = 1; type <= 4; ++type) {
    // A reference to the global itself, so that setting it to null below clears _shm1 to _shm4 and
    // a second call skips the detach.
    void *&addr = *attach_addr[type];
    if (addr != nullptr && shmdt(addr) < 0) ovlog(_orvane_my_logger, OVLOG_WARN, "%s", dt_msg[type]);
    addr = nullptr;
    *attach_id[type] = -1;
    // Deletion only marks the segment: the system frees it when the last attached process lets go,
    // so processes still running keep their mapping.
    if (remove && created_id[type] >= 0 && shmctl(created_id[type], IPC_RMID, nullptr) < 0)
      ovlog(_orvane_my_logger, OVLOG_WARN, "%s", rm_msg[type]);
    created_id[type] = -1;
  }
  if (remove && secret_key >= 0) ov_node_secret_remove((key_t)secret_key);
  if (remove) secret_key = -1;
  // The views hold pointers into memory that is no longer mapped. Emptied, they make the null
  // tests elsewhere, such as the one in clear_stat, work.
  _shmc = shm_config_t{};
  _shms = shm_stat_t{};
  _shmt = shm_inmemory_t{};
  return 1;
}

// Brings up the whole shared memory in a fixed order: image, sizes, creation, re-attach, starting
// values, secret, permission. It returns 1 or -1 and does not undo earlier steps on failure; what
// was created stays recorded for shm_detach_main.
int init_shm_main() {
  char path[1024];
  if (config_path(path, sizeof path) < 0) return -1;
  // Close-on-exec keeps the descriptor out of programs started while the file is open.
  int raw = open(path, O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00069] Failed to open configuration file %s. ", path);
    return -1;
  }
  Fd fd(raw);
  if (load_config_segment(path, fd.get()) < 0) return -1;

  // One proxy with the option is enough, so the search stops at the first. The value is written
  // into segment 1 before the counts are taken from it, and therefore survives the re-attach.
  if (_shmc.kiv_thread != nullptr) {
    for (int r = 0; r < _shmc.sysinfo->reverse_proxy_count && _shmc.reverse_proxy != nullptr; ++r) {
      if (_shmc.reverse_proxy[r].options & RPROXY_OPT_TTL_DNS_RESOLVE) {
        _shmc.kiv_thread[0].ttldnsresolve_threads = 1;
        break;
      }
    }
  }

  ov_shm_counts_t counts;
  ov_shm_layout_t layout;
  if (_ovshm_counts_from_config(&_shmc, &counts) < 0 || _ovshm_layout(&counts, &layout) < 0) return -1;
  node_sysinfo_t &me = _shmc.node_sysinfo[mox_node_index];
  // The numbers are shifted by one: shmsize holds segment 1, shmsize1 segment 2, and so on. me
  // lies in segment 1, so the sizes are stored there for others to see.
  me.shmsize1 = layout.size2;
  me.shmsize2 = layout.size3;
  me.shmsize3 = layout.size4;
  // Key and size are copied out because me points into the mapping that _shm_detach_sub gives up
  // below.
  const key_t key = (key_t)me.shmkey;
  const int size1 = me.shmsize;
  // Segment n uses the base key plus n - 1: with base 1000, segments 2 to 4 get 1001, 1002 and
  // 1003. These keys must be free as well.
  if (shm_attach_main(key + 1, layout.size2, 2, path) == nullptr) return -1;
  if (shm_attach_main(key + 2, layout.size3, 3, path) == nullptr) return -1;
  if (shm_attach_main(key + 3, layout.size4, 4, path) == nullptr) return -1;

  // The manager reads its segments through the same views as every process that attaches them:
  // detach and attach again through the runtime library, which also points the logger at the
  // configured levels.
  _shm_detach_sub();
  if (_init_shm_sub(key, 0, size1) < 0) return -1;

  // The three calls need the views set by the re-attach above, and they finish before the
  // permission is widened, so other users cannot attach half-prepared segments.
  init_segment2(layout, counts);
  init_segment3(layout, counts);
  init_segment4(layout);

  // Digest nonces of any handler must verify in every other: the node's secret lives beside the
  // segments and goes with them.
  if (ov_node_secret_create(key + OV_NODE_SECRET_KEY_OFFSET) > 0) secret_key = key + OV_NODE_SECRET_KEY_OFFSET;

  // The views point into the new attachment now; nothing taken before the re-attach is used.
  const int mode = (_shmc.node->ipcperm | 0700) & 0777;
  // The owner keeps full access whatever is configured: ipcperm 0640 gives mode 0740.
  for (int type = 1; type <= 4; ++type) shm_change_perm(type, mode);
  // The mask is the complement of the same mode, so files created later are no more open than the
  // segments: 0740 gives 0037.
  umask((mode_t)(mode ^ 0777));
  return 1;
}

// --- Clearing statistics ---

namespace {

// Zeroes the counters of server s in handler k. Rows are stored handler by handler: with 5
// servers, handler 1 and server 2 use row 7. Fields that tie a process slot to its service or
// client are left alone, so clearing does not disturb running work.
void clear_server_rows(int k, int s, const ov_shm_layout_t &l, const ov_shm_counts_t &c) {
  svr_stat_t &row = _shms.svr[(int64_t)k * c.svr_count + s];
  row.requests = row.pcount = row.qpcount = row.emaxcount = row.asqcount = row.rscount = row.rbcount = 0;
  if (_shms.spr == nullptr) return;
  const svr_info_t &svr = _shmc.svr[s];
  auto clear_slots = [&](int first, int last) {
    // A negative start means that the server has no such range of slots.
    if (first < 0) return;
    // The end is inclusive. The second bound keeps the walk inside handler k's part of the table;
    // beyond it lie the next handler's slots.
    for (int slot = first; slot <= last && slot < l.spr_per_kiv; ++slot) {
      spr_stat_t &spr = _shms.spr[(int64_t)k * l.spr_per_kiv + slot];
      spr.requests = spr.count = 0;
      spr.ttime = timeval{};
      spr.first_sched_count = 0;
    }
  };
  // A server can own two separate ranges of process slots, and both count towards its statistics.
  clear_slots(svr.starti, svr.endi);
  clear_slots(svr.cpc_starti, svr.cpc_endi);
}

// Goes through the service slots of handler k and finds the server of each by svri, as the service
// rows carry no server name. A null name selects the services of all servers.
void clear_services(int k, const ov_shm_counts_t &c, const char *name) {
  if (_shmc.svc == nullptr) return;
  for (int slot = 0; slot < c.svc_alloc_count; ++slot) {
    const int s = _shmc.svc[slot].svri;
    if (s < 0 || s >= c.svr_count) continue;
    // The length limit matters because a name may fill its field without a terminator.
    if (name != nullptr && std::strncmp(_shmc.svr[s].name, name, sizeof _shmc.svr[s].name) != 0) continue;
    svc_stat_t &row = _shms.svc[(int64_t)k * c.svc_alloc_count + slot];
    row.count = row.qcount = 0;
    row.ttime = timeval{};
    row.qtime = timeval{};
  }
}

// The position can come from a group's member list, so it is checked here before it is used as an
// index.
void clear_rproxy_row(int k, int p, const ov_shm_counts_t &c) {
  if (p < 0 || p >= c.reverse_proxy_count) return;
  rproxy_stat_t &row = _shms.rproxy[(int64_t)k * c.reverse_proxy_count + p];
  row.pcount = 0;
  row.ttime = timeval{};
}

// name null: every server and everything else of the handler; otherwise only the servers of
// that name and their services and engine rows.
int clear_stat(const char *name) {
  if (_shmc.node == nullptr || _shms.tproc == nullptr) return 0;
  ov_shm_counts_t c;
  ov_shm_layout_t l;
  // The strides of the tables are recomputed from the configuration, by the same functions that
  // sized the segments.
  if (_ovshm_counts_from_config(&_shmc, &c) < 0 || _ovshm_layout(&c, &l) < 0) return 0;
  int cleared = 0;
  for (int k = 0; k < c.kiv; ++k) {
    // Handlers whose status is not 1 are skipped, and their rows keep the old figures.
    if (ovshm_kiv_row(_shms, k).status != 1) continue;
    for (int s = 0; s < c.svr_count; ++s) {
      if (name != nullptr && std::strncmp(_shmc.svr[s].name, name, sizeof _shmc.svr[s].name) != 0) continue;
      clear_server_rows(k, s, l, c);
      // Counts server rows, not servers: 3 matching servers under 2 active handlers return 6.
      ++cleared;
    }
    for (int z = 0; z < c.zsv_count; ++z) {
      zsv_stat_t &row = _shms.zsv[(int64_t)k * c.zsv_count + z];
      if (name != nullptr) {
        // An engine row belongs to whichever server its svri names. Rows still at -1 are skipped
        // in a clear by name but zeroed in a full clear.
        const int s = row.svri;
        if (s < 0 || s >= c.svr_count || std::strncmp(_shmc.svr[s].name, name, sizeof _shmc.svr[s].name) != 0)
          continue;
      }
      row.requests = row.count = 0;
      row.ttime = timeval{};
    }
    clear_services(k, c, name);
    // What follows belongs to no single server, so a clear by name ends here for this handler.
    if (name != nullptr) continue;

    for (int g = 0; g < c.reverse_proxy_group_count && _shmc.reverse_proxy_group != nullptr; ++g) {
      const reverse_proxy_group_info_t &grp = _shmc.reverse_proxy_group[g];
      const int members = grp.rproxy_entries < 64 ? grp.rproxy_entries : 64;
      for (int m = 0; m < members; ++m) clear_rproxy_row(k, grp.rproxy_no[m], c);
    }
    for (int p = 0; p < c.reverse_proxy_count; ++p) {
      rproxy_stat_t &row = _shms.rproxy[(int64_t)k * c.reverse_proxy_count + p];
      row.pcount = 0;
      row.ttime = timeval{};
      // The chain is written by the handler; bound the walk so a broken link cannot loop.
      int cli = row.rclii;
      // Three limits hold: the connection count, a link below 0 as the end of the chain, and the
      // size of this handler's client table.
      for (int n = 0; n < row.server_connections && cli >= 0 && cli < l.cli_per_kiv; ++n) {
        cli_stat_t &cs = _shms.cli[(int64_t)k * l.cli_per_kiv + cli];
        cs.pcount = 0;
        cli = cs.next_rclii;
      }
    }
    for (int t = 0; t < c.tcpgw_count; ++t) {
      tcpgw_stat_t &row = _shms.tcpgw[(int64_t)k * c.tcpgw_count + t];
      for (tcpgw_array_t &e : row.arr) e.pcount = e.connections = 0;
    }
    for (int t = 0; t < l.kivthread_per_kiv; ++t) {
      kivthread_stat_t &row = _shms.kivthread[(int64_t)k * l.kivthread_per_kiv + t];
      // Rows of threads with status 0 are left untouched.
      if (row.status == 0) continue;
      row.tcount = row.pcount = 0;
    }
  }
  return cleared;
}

}  // namespace

int clear_all_svr_stat() { return clear_stat(nullptr); }

// Turns the index into a name, so servers that share the name are cleared together. The result is
// 0 for an index out of range or when no configuration is attached.
int clear_svr_stat(int svri) {
  if (_shmc.node == nullptr || svri < 0 || svri >= _shmc.node->svr_count || _shmc.svr == nullptr) return 0;
  char name[sizeof _shmc.svr[0].name];
  // Copied at the full field width, with no terminator added; the comparisons in clear_stat stop
  // at that same width.
  std::memcpy(name, _shmc.svr[svri].name, sizeof name);
  return clear_stat(name);
}
