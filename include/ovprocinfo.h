#pragma once
// The node's PID file record and the process start times it carries. The manager writes the
// file; the boot and shutdown tools read it to learn whether a node runs and what belongs to it.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

constexpr int32_t OV_PIDFILE_MAGIC = 5439;
constexpr const char *OV_PIDFILE_NAME = "orvane.pid";

// One 64-byte record, host byte order. The first record of a file (status 0, type -1) describes
// the run: the ids of segments 1 to 3 in index, pid and svri, the id of segment 4 in the first
// four bytes of svrname, the manager's effective uid in etc and the node's key in etc2. Every
// later record tells one process start (status 1, start time in etc) or end (status 0).
struct tproc_info_t {
  int32_t magic;
  int32_t status;
  int32_t type;
  int32_t index;
  int32_t pid;
  int32_t svri;
  char svrname[32];
  int32_t etc;
  int32_t etc2;
};
static_assert(std::is_standard_layout_v<tproc_info_t>);
static_assert(sizeof(tproc_info_t) == 64);
static_assert(offsetof(tproc_info_t, index) == 12);
static_assert(offsetof(tproc_info_t, svrname) == 24);
static_assert(offsetof(tproc_info_t, etc) == 56);
static_assert(offsetof(tproc_info_t, etc2) == 60);

// Segment 4's id in a first record (0 in files that do not carry it).
inline int32_t ovpid_header_shmid4(const tproc_info_t &rec) {
  int32_t id = 0;
  std::memcpy(&id, rec.svrname, sizeof id);
  return id;
}
inline void ovpid_set_header_shmid4(tproc_info_t &rec, int32_t id) { std::memcpy(rec.svrname, &id, sizeof id); }

struct ov_psinfo_s {
  pid_t pr_pid;
  long pr_start;  // start time in seconds since system boot
};
typedef struct ov_psinfo_s ov_psinfo_t;

// 0 with the record filled, or -1 (EINVAL for a null record or a negative pid; also when the
// stat file cannot be read or does not give all 35 fields).
int ovgetprocs(pid_t pid, ov_psinfo_t *ps);
// Whole seconds of uptime (and the two values of /proc/uptime in the outputs, which may be
// null); 0 when the file cannot be read or holds fewer than two numbers.
long ovuptime(double *uptime, double *idle);
