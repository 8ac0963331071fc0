// Access-log tables (passed descriptors, remote log handlers, record buffers), the per-port flags
// the request reader needs, and the allocator dump the manager can ask for.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kiv.h"
#include "kiv_core_hooks.h"
#include "ovconfig.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovproc.h"

// Builds and frees a handler's access-log state: a row per log with its current and previous
// descriptor, a row per remote log handler, and a set of message slots. Sizes come from the
// shared-memory configuration, and the log table has to be built before the slots, whose number is
// derived from alog_cnt. Passed descriptors are then filed by log id until one call closes and
// frees everything. Apart from that, listener settings are folded into per-port flag bytes in
// shared memory, and allocator statistics can be written to a dump file.
alog_t *alog = nullptr;
int alog_cnt = 0;
aloghandler_t *aloghandler = nullptr;
int aloghandler_cnt = 0;
// Smallest positive handler timeout, capped at 60: timeouts of 30 and 90 give 30, and no handler
// leaves 60.
int aloghandler_min_timeout = 60;

namespace {

// Dump files and their directories are for the node's owner only: they list the process's
// live allocations.
constexpr mode_t DUMP_FILE_MODE = 0640;
constexpr mode_t DUMP_DIR_MODE = 0750;
constexpr int BUFFERS_AT_START_PER_LOG = 2;

void *alloc_or_log(size_t size, const char *purpose, const char *pos) {
  void *p = OVMEM_ALLOC(size, purpose, OVMEM_ACCESSLOG);
  if (p == nullptr) ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(size), pos);
  return p;
}

// A port that is not positive ends the list early. Bits are only ORed in, so a port listed by both
// the node and a virtual host carries the flags of both.
void set_port_bits(const ov_sockaddr_t *listen, int encoded_slashes, int proxy_protocol) {
  uint8_t *ports = _shmc.sysinfo->port_info;
  for (int i = 0; i < 100 && listen[i].port > 0; i++) {
    const int port = listen[i].port;
    if (port > 65535) continue;
    if (encoded_slashes == 1) ports[port] |= 0x1;
    if (proxy_protocol == 1) ports[port] |= 0x2;
  }
}

}  // namespace

int init_accesslog() {
  alog_cnt = _shmc.node->accesslog_count;
  if (alog_cnt > 0) {
    alog = static_cast<alog_t *>(alloc_or_log(sizeof(alog_t) * alog_cnt, "alog", OVLOG_POS));
    if (alog == nullptr) return -1;
    // A logid of -1 marks a free row for accesslogfilefd_add, and a descriptor of -1 is one
    // free_accesslog_tables has nothing to close for.
    for (int i = 0; i < alog_cnt; i++) alog[i] = alog_t{-1, -1, -1};
  }
  aloghandler_cnt = _shmc.sysinfo->loghandler_count;
  aloghandler_min_timeout = 60;
  if (aloghandler_cnt > 0) {
    aloghandler =
        static_cast<aloghandler_t *>(alloc_or_log(sizeof(aloghandler_t) * aloghandler_cnt, "aloghandler", OVLOG_POS));
    if (aloghandler == nullptr) {
      // Losing the remote handlers does not stop start-up; the zero count keeps loops off the null
      // table.
      aloghandler_cnt = 0;
      return 1;
    }
    for (int i = 0; i < aloghandler_cnt; i++) {
      const loghandler_info_t *lh = &_shmc.loghandler[i];
      aloghandler[i] = aloghandler_t{lh, -1, 0, -1};
      if (lh->timeout > 0 && lh->timeout < aloghandler_min_timeout) aloghandler_min_timeout = lh->timeout;
    }
  }
  return 1;
}

int init_alog_msgbuf() {
  alog_msg_count = 0;
  alog_msg = nullptr;
  if (alog_cnt <= 0) return 1;
  const int n = ALOG_SLOTS_PER_LOG * alog_cnt;
  alog_msg = static_cast<alog_msg_t *>(alloc_or_log(sizeof(alog_msg_t) * n, "alog_msg", OVLOG_POS));
  if (alog_msg == nullptr) return -1;
  alog_msg_count = n;
  // Every row is filled before the first buffer is made, so a failure halfway leaves rows that
  // free_accesslog_tables can walk.
  for (int i = 0; i < n; i++) alog_msg[i] = alog_msg_t{i, 0, -1, -1, -1, nullptr};
  // With 3 logs, slots 0 to 5 get a buffer now and the rest keep a null log_hp.
  for (int i = 0; i < BUFFERS_AT_START_PER_LOG * alog_cnt; i++)
    if ((alog_msg[i].log_hp = new_alog_buffer()) == nullptr) return -1;
  return 1;
}

// Takes over fd: it ends up in a row or is closed here, so the caller must not close it.
int accesslogfilefd_add(int fd, int logid) {
  if (fd < 0 || logid < 0 || alog == nullptr) {
    if (fd >= 0) close(fd);
    return 0;
  }
  for (int i = 0; i < alog_cnt; i++) {
    alog_t &a = alog[i];
    if (a.logid != logid) continue;
    if (a.filefd > 0) {
      // The access-log thread may still be writing a buffer to it.
      if (a.close_oldfd > 0) {
        kiv_core_hooks.alog_close_when_unused(a.close_oldfd);
      }
      // One older descriptor is held back per log. If a log on 12 gets 15 and then 18, the first
      // call keeps 12 here, and the second hands 12 to the hook and keeps 15.
      a.close_oldfd = a.filefd;
    }
    a.filefd = fd;
    return 1;
  }
  // Reached only when no row has this log id, so a log never takes two rows.
  for (int i = 0; i < alog_cnt; i++) {
    if (alog[i].logid != -1) continue;
    alog[i].logid = logid;
    alog[i].filefd = fd;
    return 1;
  }
  // No row can take it: a descriptor kept nowhere would stay open for the life of the process.
  close(fd);
  return 1;
}

void free_accesslog_tables() {
  for (int i = 0; i < alog_cnt && alog != nullptr; i++) {
    if (alog[i].filefd >= 0) close(alog[i].filefd);
    if (alog[i].close_oldfd >= 0) close(alog[i].close_oldfd);
  }
  OVMEM_FREE(alog);
  alog = nullptr;
  alog_cnt = 0;
  OVMEM_FREE(aloghandler);
  aloghandler = nullptr;
  aloghandler_cnt = 0;
  for (int i = 0; i < alog_msg_count; i++) OVMEM_FREE(alog_msg[i].log_hp);
  OVMEM_FREE(alog_msg);
  alog_msg = nullptr;
  alog_msg_count = 0;
}

int port_info_init() {
  const node_info_t *n = _shmc.node;
  set_port_bits(n->listen, n->allow_encoded_slashes, n->proxy_protocol_read);
  for (int v = 0; v < n->vhost_count; v++) {
    const vhost_info_t &vh = _shmc.vhost[v];
    set_port_bits(vh.listen, vh.allow_encoded_slashes, vh.proxy_protocol_read);
  }
  return 0;
}

// The caller closes the returned stream. Kind kivmem on handler 2 gives log/kivmem/kivmem-kiv-2-
// plus date and time under ORVANEDIR; a second dump within the same second overwrites the first.
FILE *kiv_open_dump_file(const char *kind) {
  const char *dir = getenv("ORVANEDIR");
  if (dir == nullptr) return nullptr;
  std::string base = dir;
  if (base.empty() || base.back() != '/') base += '/';
  base += "log/";
  base += kind;
  char name[128];
  struct tm tmv;
  const time_t now = _current_time;
  if (localtime_r(&now, &tmv) != nullptr)
    snprintf(name, sizeof(name), "%s-kiv-%d-%04d%02d%02d-%02d%02d%02d.txt", kind, my_kivi, tmv.tm_year + 1900,
             tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  else
    snprintf(name, sizeof(name), "%s-kiv-%d.txt", kind, my_kivi);
  const std::string path = base + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, DUMP_FILE_MODE);
  if (fd < 0 && errno == ENOENT && _orvane_create_dir(base.c_str(), DUMP_DIR_MODE) == 0)
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, DUMP_FILE_MODE);
  if (fd < 0) {
    const int err = errno;
    printf("Failed to open dump file %s. err=%d(%s)\n", path.c_str(), err, strerror(err));
    return nullptr;
  }
  FILE *out = fdopen(fd, "w");
  // fdopen owns the descriptor only when it succeeds.
  if (out == nullptr) close(fd);
  return out;
}

int kivmem_dump() {
  FILE *out = kiv_open_dump_file("kivmem");
  if (out == nullptr) return -1;
  ovmem_dump_stat(out);
  fclose(out);
  return 0;
}
