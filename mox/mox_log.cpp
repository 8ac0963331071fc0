// The manager's log service. Other processes send their system-log lines, user-log text and (when
// the node routes them here) access and error-log records; the manager appends them to its files,
// rotates the files by date, hour slot or age, moves rotated files to their archive names,
// publishes each access log's current path and version in segment 3 for the writers that append
// themselves, and dumps the in-memory rings of segment 4 into trace files on request.
#include "mox_log.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mox.h"
#include "ovconfig.h"
#include "ovipc.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovproc.h"
#include "ovshm.h"
#include "ovstr.h"
#include "ovversion.h"

log_t *htlog_tab = nullptr;
int htlog_count = 0;
log_t sys_usrlog;
log_t *svg_usrlog = nullptr;
log_t *svr_usrlog = nullptr;

namespace {

int svg_usrlog_count = 0;
int svr_usrlog_count = 0;

// Buffer sizes a freshly opened file gets at least.
constexpr int USER_LOG_BUF = 8192;
constexpr int SYSTEM_LOG_BUF = 2048;
constexpr int ACCESS_LOG_BUF = 4096;
// ACCESSLOG_OPEN asks the listener for O_RDWR | O_CREAT | O_APPEND, in the numbers the peers share.
constexpr int ACCESSLOG_OPEN_FLAGS = 1090;
static_assert((O_RDWR | O_CREAT | O_APPEND) == ACCESSLOG_OPEN_FLAGS);

constexpr char CLF_PLACEHOLDER[] = "[00/000/0000:00:00:00 +0000]";
constexpr char ISO_PLACEHOLDER[] = "[0000-00-00T00:00:00]";

const char *const month_abbr[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Logger names as the trace files of the processes carry them.
const char *const logger_name[OVLOGGER_COUNT] = {"ROOT", "KIV",     "PYL",     "SERVER", "HTMLS", "CRAVEL",
                                                 "TEFA", "VOLD",    "FILTERS", "PYTHONS", "MOX"};

time_t clock_now() { return mox_now != 0 ? mox_now : time(nullptr); }

void log_reset(log_t &lp) {
  std::memset(&lp, 0, sizeof lp);
  lp.id = -1;
  lp.fd = -1;
}

void log_release(log_t &lp) {
  if (lp.fd >= 0) close(lp.fd);
  if (lp.buf != nullptr) OVMEM_FREE(lp.buf);
  log_reset(lp);
}

// A coded line that must not go through the system log (it reports the system log itself, or it
// is worth the operator's eyes at once).
#define ovlog_console(level, ...)                 \
  do {                                            \
    ovlog_force_console(1);                       \
    ovlog(_orvane_my_logger, (level), __VA_ARGS__); \
    ovlog_force_console(0);                       \
  } while (0)

// Files are created with the node's LogPerm; without one, for the owner only.
mode_t file_mode() {
  const node_info_t *node = _shmc.node;
  int mode = node != nullptr ? (node->logperm & 0777) : 0;
  return (mode_t)(mode != 0 ? mode : 0600);
}

// Directories: the file mode plus the search bit of every class that has any permission.
mode_t dir_mode() {
  mode_t m = file_mode();
  if (m & 0700) m |= 0100;
  if (m & 0070) m |= 0010;
  if (m & 0007) m |= 0001;
  return m;
}

// Creates the directory part of path; 0 when it exists afterwards.
int make_dirs_for(const char *path) {
  char dir[512];
  _cpystrn(dir, path, sizeof dir);
  char *slash = std::strrchr(dir, '/');
  if (slash == nullptr || slash == dir) return 0;
  *slash = '\0';
  mode_t old = umask(0);
  int r = _orvane_create_dir(dir, dir_mode());
  umask(old);
  return r;
}

// Opens a log file for appending with exactly the node's mode; missing directories are made once.
int open_logfile(const char *path) {
  mode_t old = umask(0);
  int fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, file_mode());
  umask(old);
  if (fd < 0 && errno == ENOENT) {
    make_dirs_for(path);
    old = umask(0);
    fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, file_mode());
    umask(old);
  }
  return fd;
}

struct tm local_tm(time_t now, bool *ok) {
  struct tm tm;
  if (localtime_r(&now, &tm) == nullptr) {
    std::memset(&tm, 0, sizeof tm);
    if (ok != nullptr) *ok = false;
  } else if (ok != nullptr) {
    *ok = true;
  }
  return tm;
}

int hour_slot(const struct tm &tm, int valid_hours) {
  return valid_hours > 0 ? tm.tm_hour - tm.tm_hour % valid_hours : tm.tm_hour;
}

// Grows the buffer to at least min bytes; false after MOX-00031.
bool ensure_buffer(log_t &lp, int min, const char *site) {
  if (lp.buf != nullptr && lp.asize >= min) return true;
  char *nb = static_cast<char *>(OVMEM_REALLOC(lp.buf, (size_t)min, "mox log buffer",
                                               lp.type == LOG_TYPE_ACCESS ? OVMEM_ACCESSLOG : OVMEM_SYSLOG));
  if (nb == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00031] realloc failed. size=%d %s", min, site);
    return false;
  }
  lp.buf = nb;
  lp.asize = min;
  lp.ptr = lp.buf + lp.size;
  return true;
}

// Step 2 of opening: the open file stays in use while its date, age and hour slot hold.
bool still_current(const log_t &lp, const struct tm &tm, time_t now, int slot) {
  if (lp.fd < 0) return false;
  if (lp.date.year != tm.tm_year + 1900 || lp.date.mon != tm.tm_mon + 1 || lp.date.day != tm.tm_mday) return false;
  if (lp.rotate_by_seconds > 0 && now - lp.rotate_last_time >= lp.rotate_by_seconds) return false;
  if (lp.valid_hours > 0 && slot != lp.rotate_last_hour) return false;
  return true;
}

// Steps 2 and 3: close the old file and move it to its archive name.
void retire_file(log_t &lp, const struct tm &tm) {
  if (lp.fd >= 0) {
    log_write(&lp, 0);
    if (lp.fd >= 0) close(lp.fd);
    lp.fd = -1;
  }
  if (lp.real_logpath[0] == '\0' || lp.archive_logpath[0] == '\0') return;
  if (translate_logfilename(lp.archive_logpath, lp.real_archive_logpath, sizeof lp.real_archive_logpath, &tm,
                            lp.valid_hours) < 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00143] Failed to rename the log file. current_path=%s, new_path=%s ",
          lp.real_logpath, lp.archive_logpath);
    return;
  }
  rename_logfile(lp.real_logpath, lp.real_archive_logpath);
}

// Opens the file the name pattern gives for tm; -1 with errno set when that fails.
int open_new_file(log_t &lp, const struct tm &tm) {
  if (translate_logfilename(lp.logpath, lp.real_logpath, sizeof lp.real_logpath, &tm, lp.valid_hours) < 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return open_logfile(lp.real_logpath);
}

void record_open(log_t &lp, const struct tm &tm, time_t now, int slot) {
  lp.date.year = tm.tm_year + 1900;
  lp.date.mon = tm.tm_mon + 1;
  lp.date.day = tm.tm_mday;
  lp.rotate_last_time = now;
  lp.rotate_last_hour = slot;
  lp.open_failed = 0;
}

// The first lines of every new system log: the build and the time it was started.
int write_syslog_banner(log_t &lp, time_t now) {
  char when[64];
  char *ct = ctime_r(&now, when);
  if (ct == nullptr) {
    when[0] = '\0';
  } else {
    char *nl = std::strchr(when, '\n');
    if (nl != nullptr) *nl = '\0';
  }
  char text[1024];
  int n = std::snprintf(text, sizeof text, "\n\n%s New log started at %s\n\n", ov_version_text(), when);
  if (n < 0) return -1;
  if (n >= (int)sizeof text) n = (int)sizeof text - 1;
  ssize_t w;
  do {
    w = write(lp.fd, text, (size_t)n);
  } while (w < 0 && errno == EINTR);
  return w == n ? 1 : -1;
}

// Appends n bytes to the log's buffer (writing waiting bytes first when they would not fit); the
// offset in the buffer where the text begins, or -1 when the buffer could not grow.
int append_text(log_t &lp, const char *text, int n, int extra, const char *site) {
  if (n <= 0) return lp.size;
  if (lp.size > 0 && lp.size + n > lp.asize) log_write(&lp, 0);
  if (n > lp.asize - lp.size) {
    const int needed = lp.size + n + extra;
    char *nb = static_cast<char *>(OVMEM_REALLOC(lp.buf, (size_t)needed, "mox log buffer",
                                                 lp.type == LOG_TYPE_ACCESS ? OVMEM_ACCESSLOG : OVMEM_SYSLOG));
    if (nb == nullptr) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00031] realloc failed. size=%d %s", needed, site);
      return -1;
    }
    lp.buf = nb;
    lp.asize = needed;
  }
  const int at = lp.size;
  std::memcpy(lp.buf + at, text, (size_t)n);
  lp.size += n;
  lp.ptr = lp.buf + lp.size;
  return at;
}

// The body of a message and its length as the sender counted it (svci.len, within the buffer).
const char *body_of(const header_t *hp, int *len) {
  int n = hp->svci.len > 0 ? hp->svci.len : 0;
  if (hp->asize > 0 && n > hp->asize) n = hp->asize;
  *len = n;
  return reinterpret_cast<const char *>(hp + 1);
}

// Text up to the first NUL within the body.
int text_len(const char *body, int len) {
  const void *nul = std::memchr(body, '\0', (size_t)len);
  return nul != nullptr ? (int)(static_cast<const char *>(nul) - body) : len;
}

log_t *system_log() {
  const node_info_t *node = _shmc.node;
  if (node == nullptr || htlog_tab == nullptr) return nullptr;
  const int id = node->syslog_ind;
  if (id < 0 || id >= htlog_count) return nullptr;
  return &htlog_tab[id];
}

bool peer_ok(int i) { return tproc != nullptr && i >= 0 && i < tproc_size; }

// The user log of a sender: its server's, else its server group's, else the node's.
log_t *choose_usrlog(int i) {
  if (!peer_ok(i) || tproc[i].type != TPROC_SVR || tpx == nullptr) return &sys_usrlog;
  const int s = tpx[i].svri;
  if (s < 0 || s >= svr_usrlog_count || _shmc.svr == nullptr) return &sys_usrlog;
  if (_shmc.svr[s].usrlog_dir[0] != '\0') return &svr_usrlog[s];
  const int g = _shmc.svr[s].svgno;
  if (g >= 0 && g < svg_usrlog_count && _shmc.svg != nullptr && _shmc.svg[g].usrlog_dir[0] != '\0')
    return &svg_usrlog[g];
  return &sys_usrlog;
}

// Replaces every placeholder of the given form in text[0, len) by its formatted time. A formatted
// time of another length (a year past 9999) leaves the placeholders as they are.
void replace_placeholder(char *text, int len, const char *placeholder, const char *value) {
  const size_t plen = std::strlen(placeholder);
  if (std::strlen(value) != plen) return;
  char *p = text;
  char *end = text + len;
  while ((size_t)(end - p) >= plen) {
    char *hit = static_cast<char *>(memmem(p, (size_t)(end - p), placeholder, plen));
    if (hit == nullptr) break;
    std::memcpy(hit, value, plen);
    p = hit + plen;
  }
}

// The two time forms of the access-log records, formatted at most once per clock second.
const char *clf_time(time_t now) {
  static time_t at = -1;
  static char text[64];
  if (at != now) {
    int tz = 0;
    struct tm tm = get_gmtoff(now, &tz);
    const char sign = tz < 0 ? '-' : '+';
    const int off = tz < 0 ? -tz : tz;
    const int mon = tm.tm_mon >= 0 && tm.tm_mon < 12 ? tm.tm_mon : 0;
    std::snprintf(text, sizeof text, "[%02d/%s/%d:%02d:%02d:%02d %c%.2d%.2d]", tm.tm_mday, month_abbr[mon],
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60, off % 60);
    at = now;
  }
  return text;
}

const char *iso_time(time_t now) {
  static time_t at = -1;
  static char text[64];
  if (at != now) {
    struct tm tm = local_tm(now, nullptr);
    std::snprintf(text, sizeof text, "[%04d-%02d-%02dT%02d:%02d:%02d]", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    at = now;
  }
  return text;
}

// Step 6: the new path and a raised version for the writers that follow this log.
void publish_htlog(const log_t &lp) {
  const node_info_t *node = _shmc.node;
  const system_info_t *sys = _shmc.sysinfo;
  if (node == nullptr || sys == nullptr || node->accesslog_through_mox != 0 || _shms.logfile == nullptr) return;
  if (lp.id < 0 || lp.id >= sys->log_count) return;
  logfile_stat &row = _shms.logfile[lp.id];
  int r;
  do {
    r = sem_wait(&row.lock);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00145] Failed to acquire access log file semaphore. log index=%d ",
          lp.id);
    return;
  }
  _cpystrn(row.filename, lp.real_logpath, sizeof row.filename);
  row.version++;
  if (sem_post(&row.lock) < 0)
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00146] Failed to release access log file semaphore. log index=%d ",
          lp.id);
}

// Expands ORVANE_TRACE (or the default template) for a process: %N% name, %P% pid, %D% time.
int trace_path(char *out, size_t size, const char *name, int pid, time_t now) {
  const char *tmpl = std::getenv("ORVANE_TRACE");
  if (tmpl == nullptr) tmpl = "log/trace/%N%%P%_%D%.trace";
  size_t len = 0;
  auto put = [&](const char *s, size_t n) {
    if (len + n >= size) return false;
    std::memcpy(out + len, s, n);
    len += n;
    out[len] = '\0';
    return true;
  };
  out[0] = '\0';
  if (tmpl[0] != '/') {
    const char *dir = std::getenv("ORVANEDIR");
    if (dir == nullptr || dir[0] == '\0') return -1;
    const size_t dlen = std::strlen(dir);
    if (!put(dir, dlen)) return -1;
    if (dir[dlen - 1] != '/' && !put("/", 1)) return -1;
  }
  for (const char *p = tmpl; *p;) {
    char tmp[64];
    int n = -1;
    if (p[0] == '%' && p[1] != '\0' && p[2] == '%') {
      if (p[1] == 'N') {
        if (!put(name, std::strlen(name))) return -1;
        n = 0;
      } else if (p[1] == 'P') {
        n = std::snprintf(tmp, sizeof tmp, "%d", pid);
      } else if (p[1] == 'D') {
        bool ok;
        struct tm tm = local_tm(now, &ok);
        n = ok ? std::snprintf(tmp, sizeof tmp, "%04d%02d%02dT%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                               tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec)
               : 0;
      }
    }
    if (n >= 0) {
      if (n > 0 && !put(tmp, (size_t)n)) return -1;
      p += 3;
    } else {
      if (!put(p, 1)) return -1;
      p += 1;
    }
  }
  return 1;
}

// A user log's template: the configured directory (a "/" ensured when asked) and the file name.
// A template that does not fit is not cut into another name; the log stays unusable.
void set_usrlog_path(log_t &lp, const char *dir, size_t dir_size, bool slash, const char *name) {
  std::string path(dir, strnlen(dir, dir_size));
  if (slash && (path.empty() || path.back() != '/')) path += '/';
  path += name;
  if (path.size() >= sizeof lp.logpath) {
    lp.logpath[0] = '\0';
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00075] Failed to open log file. logtype=%d, path=%s mox_log.cpp:%d",
          lp.type, path.c_str(), __LINE__);
    return;
  }
  std::memcpy(lp.logpath, path.c_str(), path.size() + 1);
}

// Reentry guard: a coded line made while the system log is being written would come back here.
bool syslog_busy = false;

int write_syslog_line(int i, header_t *hp, log_t &lp);

}  // namespace

// --- File names ---

int translate_logfilename(const char *tmpl, char *result, int size, const struct tm *tm, int valid_hours) {
  if (size <= 0) return -1;
  int len = 0;
  result[0] = '\0';
  for (const char *p = tmpl; *p;) {
    char tmp[16];
    int n = -1;
    if (p[0] == '%' && p[1] != '\0' && p[2] == '%') {
      switch (p[1]) {
        case 'Y': n = std::snprintf(tmp, sizeof tmp, "%04d", tm->tm_year + 1900); break;
        case 'M': n = std::snprintf(tmp, sizeof tmp, "%02d", tm->tm_mon + 1); break;
        case 'D': n = std::snprintf(tmp, sizeof tmp, "%02d", tm->tm_mday); break;
        case 'h': n = std::snprintf(tmp, sizeof tmp, "%02d", hour_slot(*tm, valid_hours)); break;
        case 'm': n = std::snprintf(tmp, sizeof tmp, "%02d", tm->tm_min); break;
        case 's': n = std::snprintf(tmp, sizeof tmp, "%02d", tm->tm_sec); break;
        default: break;
      }
    }
    const char *src = n >= 0 ? tmp : p;
    const int count = n >= 0 ? n : 1;
    if (len + count >= size) return -1;
    std::memcpy(result + len, src, (size_t)count);
    len += count;
    result[len] = '\0';
    p += n >= 0 ? 3 : 1;
  }
  return len;
}

int rename_logfile(const char *from, const char *to) {
  if (rename(from, to) == 0) return 1;
  if (errno == ENOENT) {
    if (make_dirs_for(to) != 0) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00144] Failed to create directories for the log file. path=%s ",
            to);
      return -1;
    }
    if (rename(from, to) == 0) return 1;
  }
  ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00143] Failed to rename the log file. current_path=%s, new_path=%s ",
        from, to);
  return -1;
}

struct tm get_gmtoff(time_t now, int *tz) {
  struct tm gmt;
  struct tm lt;
  if (gmtime_r(&now, &gmt) == nullptr || localtime_r(&now, &lt) == nullptr) {
    *tz = 0;
    return tm{};
  }
  // The year-days differ around midnight UTC; at the turn of the year they differ by 364 or 365.
  const int days = lt.tm_yday - gmt.tm_yday;
  const int hours = (days < -1 ? 24 : days > 1 ? -24 : days * 24) + lt.tm_hour - gmt.tm_hour;
  *tz = hours * 60 + lt.tm_min - gmt.tm_min;
  return lt;
}

// --- Opening, writing, flushing ---

int log_open(log_t *lp) {
  const time_t now = clock_now();
  const struct tm tm = local_tm(now, nullptr);
  const int slot = hour_slot(tm, lp->valid_hours);
  if (still_current(*lp, tm, now, slot)) return lp->fd;
  retire_file(*lp, tm);

  const int fd = open_new_file(*lp, tm);
  if (fd < 0) {
    if (lp->type != LOG_TYPE_SYSTEM)
      ovlog_console(OVLOG_WARN, "[MOX-00075] Failed to open log file. logtype=%d, path=%s log.c:900", lp->type,
                    lp->real_logpath);
    if (!lp->open_failed)
      ovlog_console(OVLOG_WARN, "[MOX-00075] Failed to open log file. logtype=%d, path=%s log.c:910", lp->type,
                    lp->real_logpath);
    lp->open_failed = 1;
    return -1;
  }
  lp->fd = fd;
  if (lp->type == LOG_TYPE_SYSTEM && write_syslog_banner(*lp, now) < 0) {
    close(fd);
    lp->fd = -1;
    ovlog_console(OVLOG_WARN, "[MOX-00076] Failed to write to new log file. logtype=%d, path=%s log.c:929", lp->type,
                  lp->real_logpath);
    return -1;
  }
  const int min = lp->type == LOG_TYPE_SYSTEM ? SYSTEM_LOG_BUF : USER_LOG_BUF;
  if (!ensure_buffer(*lp, min, "log.c:952")) {
    close(fd);
    lp->fd = -1;
    return -1;
  }
  record_open(*lp, tm, now, slot);
  return fd;
}

int htlog_open(log_t *lp, int rotate) {
  const time_t now = clock_now();
  const struct tm tm = local_tm(now, nullptr);
  const int slot = hour_slot(tm, lp->valid_hours);
  if (still_current(*lp, tm, now, slot)) return lp->fd;
  retire_file(*lp, tm);

  const int fd = open_new_file(*lp, tm);
  if (fd < 0) {
    if (!lp->open_failed) {
      // With an API gateway the operator reads the logs, not the console.
      const bool console = _shmc.sysinfo == nullptr || _shmc.sysinfo->apigw_count <= 0;
      if (console) ovlog_force_console(1);
      ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00075] Failed to open log file. logtype=%d, path=%s log.c:1059",
            lp->type, lp->real_logpath);
      if (console) ovlog_force_console(0);
    }
    lp->open_failed = 1;
    return -1;
  }
  lp->fd = fd;
  if (!ensure_buffer(*lp, ACCESS_LOG_BUF, "log.c:1077")) {
    close(fd);
    lp->fd = -1;
    return -1;
  }
  record_open(*lp, tm, now, slot);
  if (lp->type == LOG_TYPE_ACCESS && _shmc.node != nullptr) {
    if (_shmc.node->accesslog_through_mox == 0) publish_htlog(*lp);
    // The listener was given every access log at start-up and hands it to the handlers' access-log
    // threads, which write it themselves whatever AccessLogThroughMOX says: they must follow the
    // rotation too, or their records would keep going to the file that was moved away.
    if (rotate) accesslogfile_open_msg_to_pyl(lp->id, lp->real_logpath, 1);
  }
  return fd;
}

int log_write(log_t *lp, int sync) {
  if (lp->fd < 0) return -1;
  // The buffer holds whole records: they go out whole or not at all.
  int done = lp->size > 0 && ov_append_whole(lp->fd, lp->buf, (size_t)lp->size) < 0 ? 0 : lp->size;
  if (done == lp->size && sync) {
    if (fsync(lp->fd) < 0 && errno != EINVAL && errno != EROFS) done = -1;
  }
  if (done != lp->size) {
    const int err = errno;
    if (err == ENOSPC) {
      // Said once until the log writes again: a full disk fails every write, many a second.
      if (!lp->write_failed) {
        ovlog_force_console(1);
        ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00077] Failed to write to log file. logtype=%d ", lp->type);
        ovlog_force_console(0);
        // After the boot the console is usually nowhere to be read, so a full disk under another
        // log is also said in the system log (often on another disk).
        if (lp->type != LOG_TYPE_SYSTEM)
          ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00077] Failed to write to log file. logtype=%d ", lp->type);
      }
      lp->write_failed = 1;
    } else if (lp->type == LOG_TYPE_SYSTEM) {
      if (!lp->write_failed) {
        ovlog_force_console(1);
        ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00078] Failed to write to syslog file. ");
        ovlog_force_console(0);
      }
      lp->write_failed = 1;
    } else {
      if (!lp->write_failed)
        ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00079] Failed to write to log file. logtype=%d ", lp->type);
      lp->write_failed = 1;
    }
    // The next message opens the file again.
    if (err != EBADF) close(lp->fd);
    lp->fd = -1;
    lp->size = 0;
    lp->ptr = lp->buf;
    return -1;
  }
  lp->size = 0;
  lp->ptr = lp->buf;
  lp->write_failed = 0;
  return 1;
}

int flush_log(int sync) {
  auto flush = [sync](log_t &lp) {
    if (lp.fd >= 0 && (lp.size > 0 || sync)) log_write(&lp, sync);
  };
  for (int g = 0; g < svg_usrlog_count; ++g) flush(svg_usrlog[g]);
  for (int s = 0; s < svr_usrlog_count; ++s) flush(svr_usrlog[s]);
  flush(sys_usrlog);
  for (int k = 0; k < htlog_count; ++k) flush(htlog_tab[k]);
  return 1;
}

bool log_bytes_waiting() {
  auto waiting = [](const log_t &lp) { return lp.fd >= 0 && lp.size > 0; };
  for (int g = 0; g < svg_usrlog_count; ++g)
    if (waiting(svg_usrlog[g])) return true;
  for (int s = 0; s < svr_usrlog_count; ++s)
    if (waiting(svr_usrlog[s])) return true;
  if (waiting(sys_usrlog)) return true;
  for (int k = 0; k < htlog_count; ++k)
    if (waiting(htlog_tab[k])) return true;
  return false;
}

// --- Start and end ---

int init_htlog() {
  const system_info_t *sys = _shmc.sysinfo;
  const node_info_t *node = _shmc.node;
  if (sys == nullptr || node == nullptr) return -1;
  htlog_count = 0;
  htlog_tab = nullptr;
  const int n = sys->log_count;
  if (n <= 0 || _shmc.log == nullptr) return 1;
  const size_t size = sizeof(log_t) * (size_t)n;
  htlog_tab = static_cast<log_t *>(OVMEM_ALLOC(size, "htlog_tab", OVMEM_INIT));
  if (htlog_tab == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00009] malloc failed. size=%d log.c:175", (int)size);
    return -1;
  }
  htlog_count = n;
  for (int k = 0; k < n; ++k) {
    log_t &lp = htlog_tab[k];
    const log_info_t &li = _shmc.log[k];
    log_reset(lp);
    lp.id = k;
    lp.type = LOG_TYPE_UNUSED;
    lp.option = li.option;
    lp.rotate_by_seconds = li.rotate_by_seconds;
    lp.valid_hours = li.valid_hours;
    _cpystrn(lp.logpath, li.filename, sizeof lp.logpath);
    _cpystrn(lp.archive_logpath, li.archive_filename, sizeof lp.archive_logpath);
  }
  auto open_list = [n](const int32_t *ind) {
    for (int j = 0; j < 5; ++j) {
      const int id = ind[j];
      if (id < 0 || id >= n || htlog_tab[id].type == LOG_TYPE_ACCESS) continue;
      htlog_tab[id].type = LOG_TYPE_ACCESS;
      htlog_open(&htlog_tab[id], 0);
    }
  };
  open_list(node->log_ind);
  for (int v = 0; v < node->vhost_count && _shmc.vhost != nullptr; ++v) open_list(_shmc.vhost[v].log_ind);
  for (int g = 0; g < node->svg_count && _shmc.svg != nullptr; ++g) open_list(_shmc.svg[g].log_ind);
  for (int r = 0; r < sys->reverse_proxy_count && _shmc.reverse_proxy != nullptr; ++r)
    open_list(_shmc.reverse_proxy[r].log_ind);
  if (node->syslog_ind >= 0 && node->syslog_ind < n) htlog_tab[node->syslog_ind].type = LOG_TYPE_SYSTEM;
  return 1;
}

int init_usrlog_syslog() {
  const node_info_t *node = _shmc.node;
  if (node == nullptr) return -1;
  log_reset(sys_usrlog);
  sys_usrlog.type = LOG_TYPE_USER;
  set_usrlog_path(sys_usrlog, node->usrlog_dir, sizeof node->usrlog_dir, true, "usrlog_%Y%%M%%D%");

  auto make_table = [](int count, int *out_count) -> log_t * {
    *out_count = 0;
    if (count <= 0) return nullptr;
    const size_t size = sizeof(log_t) * (size_t)count;
    auto *tab = static_cast<log_t *>(OVMEM_ALLOC(size, "usrlog", OVMEM_INIT));
    if (tab == nullptr) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00009] malloc failed. size=%d mox_log.cpp:%d", (int)size, __LINE__);
      return nullptr;
    }
    for (int k = 0; k < count; ++k) {
      log_reset(tab[k]);
      tab[k].type = LOG_TYPE_USER;
    }
    *out_count = count;
    return tab;
  };
  svg_usrlog = make_table(_shmc.svg != nullptr ? node->svg_count : 0, &svg_usrlog_count);
  if (svg_usrlog == nullptr && node->svg_count > 0 && _shmc.svg != nullptr) return -1;
  svr_usrlog = make_table(_shmc.svr != nullptr ? node->svr_count : 0, &svr_usrlog_count);
  if (svr_usrlog == nullptr && node->svr_count > 0 && _shmc.svr != nullptr) return -1;
  for (int g = 0; g < svg_usrlog_count; ++g) {
    const svg_info_t &svg = _shmc.svg[g];
    if (svg.usrlog_dir[0] != '\0')
      set_usrlog_path(svg_usrlog[g], svg.usrlog_dir, sizeof svg.usrlog_dir, true, "usrlog.");
  }
  for (int s = 0; s < svr_usrlog_count; ++s) {
    const svr_info_t &svr = _shmc.svr[s];
    if (svr.usrlog_dir[0] != '\0')
      set_usrlog_path(svr_usrlog[s], svr.usrlog_dir, sizeof svr.usrlog_dir, false, "usrlog.");
  }
  // From here on the manager's own lines go to its system log.
  ovlog_manager_writer = syslog2_msg;
  return 1;
}

int htlog_end_control() {
  for (int k = 0; k < htlog_count; ++k) {
    log_t &lp = htlog_tab[k];
    if (lp.fd >= 0 && lp.size > 0) log_write(&lp, 0);
    log_release(lp);
  }
  if (htlog_tab != nullptr) OVMEM_FREE(htlog_tab);
  htlog_tab = nullptr;
  htlog_count = 0;
  return 1;
}

int usrlog_syslog_end_control() {
  ovlog_manager_writer = nullptr;
  auto end = [](log_t &lp) {
    if (lp.fd >= 0 && lp.size > 0) log_write(&lp, 0);
    log_release(lp);
  };
  for (int g = 0; g < svg_usrlog_count; ++g) end(svg_usrlog[g]);
  for (int s = 0; s < svr_usrlog_count; ++s) end(svr_usrlog[s]);
  end(sys_usrlog);
  if (svg_usrlog != nullptr) OVMEM_FREE(svg_usrlog);
  if (svr_usrlog != nullptr) OVMEM_FREE(svr_usrlog);
  svg_usrlog = svr_usrlog = nullptr;
  svg_usrlog_count = svr_usrlog_count = 0;
  return 1;
}

// --- Access logs and the listener ---

int accesslogfile_open_msg_to_pyl(int logid, const char *path, int rotate) {
  const int i = mox_pyl.tproci;
  if (!peer_ok(i) || tproc[i].fd < 0) return -1;
  const int len = (int)std::strlen(path) + 1;
  header_t *hp = _ovheader_msg_make_with_data(ACCESSLOG_OPEN, 0, len, path);
  if (hp == nullptr) return -1;
  hp->type = _orvane_my_tproc;
  hp->svci.flags = ACCESSLOG_OPEN_FLAGS;
  hp->clid = logid;
  hp->svci.cd = rotate;
  return ready_for_send_to_tproc(&tproc[i], hp);
}

int rotate_htlog() {
  for (int k = 0; k < htlog_count; ++k)
    if (htlog_tab[k].type == LOG_TYPE_ACCESS) htlog_open(&htlog_tab[k], 1);
  return 1;
}

int notify_htlog() {
  for (int k = 0; k < htlog_count; ++k) {
    log_t &lp = htlog_tab[k];
    if (lp.type != LOG_TYPE_ACCESS) continue;
    accesslogfile_open_msg_to_pyl(lp.id, lp.real_logpath, 0);
    htlog_open(&lp, 1);
  }
  return 1;
}

// --- Message handlers ---

int userlog_msg(int i, header_t *hp) {
  ovlog_trace("userlog_msg: len=%d, flags=0x%x", hp->svci.len, (unsigned)hp->svci.flags);
  log_t *lp = choose_usrlog(i);
  if (lp->logpath[0] == '\0' || log_open(lp) < 0) return -1;
  int len;
  const char *text = body_of(hp, &len);
  // The sender's terminating NUL stays out of the file.
  if (len > 0 && append_text(*lp, text, len - 1, 2048, "log.c:672") < 0) return -1;
  if (hp->svci.flags & 1) log_write(lp, 0);
  return 1;
}

int usrlog_sync_msg(int i) {
  ovlog_trace("userlog_sync_msg: ");
  log_t *lp = choose_usrlog(i);
  if (lp->size > 0) log_write(lp, 1);
  return 1;
}

int syslog_msg(int i, header_t *hp) {
  log_t *lp = system_log();
  if (lp == nullptr) return 0;
  syslog_busy = true;
  const int r = write_syslog_line(i, hp, *lp);
  syslog_busy = false;
  return r;
}

namespace {

int write_syslog_line(int i, header_t *hp, log_t &lp) {
  if (log_open(&lp) < 0) return -1;
  char prefix[160];
  bool ok;
  const struct tm tm = local_tm(clock_now(), &ok);
  int n = ok ? std::snprintf(prefix, sizeof prefix, "[%04d-%02d-%02dT%02d:%02d:%02d] ", tm.tm_year + 1900,
                             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec)
             : std::snprintf(prefix, sizeof prefix, "[no local time] ");
  const int kind = peer_ok(i) ? tproc[i].type : hp->type;
  char name[40];
  if (kind == TPROC_SVR) {
    const int s = peer_ok(i) && tpx != nullptr ? tpx[i].svri : -1;
    if (s >= 0 && _shmc.node != nullptr && s < _shmc.node->svr_count && _shmc.svr != nullptr)
      _cpystrn(name, _shmc.svr[s].name, sizeof _shmc.svr[s].name + 1);
    else
      _cpystrn(name, "-", sizeof name);
  } else {
    _cpystrn(name, kind >= 0 && kind < TPROC_COUNT ? _ovtproc_name[kind] : _ovtproc_name[TPROC_UNKNOWN],
             sizeof name);
  }
  const int pid = kind == TPROC_MOX ? (int)getpid() : (peer_ok(i) && tpx != nullptr ? tpx[i].pid : -1);
  n += std::snprintf(prefix + n, sizeof prefix - (size_t)n, "%s-%d ", name, pid);

  int len;
  const char *body = body_of(hp, &len);
  const int tlen = text_len(body, len);
  if (append_text(lp, prefix, n, 2049, "log.c:611") < 0) return -1;
  if (append_text(lp, body, tlen, 2049, "log.c:611") < 0) return -1;
  log_write(&lp, 0);
  return 1;
}

}  // namespace

int syslog2_msg(header_t *hp) {
  int len;
  const char *text = body_of(hp, &len);
  const int n = len > 0 ? len - 1 : 0;
  log_t *lp = syslog_busy ? nullptr : system_log();
  if (lp == nullptr) {
    // The manager's own lines are not lost when there is no system log (or while it is being
    // written): they go where the logger puts them before the log service runs.
    if (hp->type == TPROC_MOX && n > 0) {
      std::fwrite(text, 1, (size_t)n, stdout);
      std::fflush(stdout);
    }
    return 0;
  }
  syslog_busy = true;
  int r = -1;
  if (log_open(lp) >= 0 && append_text(*lp, text, n, 2048, "log.c:375") >= 0) r = log_write(lp, 0);
  syslog_busy = false;
  return r;
}

int httplog_msg(header_t *hp, int msgtype) {
  const int id = hp->svci.cd;
  ovlog_trace("httplog_msg: msgtype=%d, logind=%d, len=%d, flags=0x%x", msgtype, id, hp->svci.len,
              (unsigned)hp->svci.flags);
  if (id < 0 || id >= htlog_count) return 0;
  log_t &lp = htlog_tab[id];
  if (msgtype == HTTPLOG_ISO) {
    if (htlog_open(&lp, 0) < 0) return -1;
  } else if (lp.fd < 0) {
    return 0;
  }
  int len;
  const char *body = body_of(hp, &len);
  const int n = text_len(body, len);
  const int at = append_text(lp, body, n, 2049, "log.c:474");
  if (at < 0) return -1;
  const time_t now = clock_now();
  if (msgtype == HTTPLOG_ISO)
    replace_placeholder(lp.buf + at, n, ISO_PLACEHOLDER, iso_time(now));
  else
    replace_placeholder(lp.buf + at, n, CLF_PLACEHOLDER, clf_time(now));
  if (hp->svci.flags & 1)
    log_write(&lp, 1);
  else if (lp.option & OV_LOG_OPTION_SYNC)
    log_write(&lp, 0);
  return 1;
}

// --- In-memory rings ---

int _log_dump(int kind, int logger, int index, int svri) {
  const loglevel_info *rows = _shmc.loglevel;
  if (rows == nullptr || logger < 0 || logger >= OVLOGGER_COUNT || rows[logger].inmemory == 0) return -1;
  const int count = rows[logger].inmemory_count;
  if (count <= 0 || _shms.tproc == nullptr || _shmt.tproc_log == nullptr || _shmc.node == nullptr) return -1;

  ov_shm_counts_t c;
  ov_shm_layout_t l;
  if (_ovshm_counts_from_config(&_shmc, &c) < 0 || _ovshm_layout(&c, &l) < 0) return -1;
  inmemory_info_t *head = nullptr;
  int64_t offset = 0;  // of the ring's first line from the start of segment 4
  int pid = -1;
  switch (kind) {
    case TPROC_MOX:
    case TPROC_PYL:
      head = &_shms.tproc[kind].inmemory_log;
      pid = _shms.tproc[kind].pid;
      offset = l.tproc_log + rows[logger].inmemory_index + 1;
      break;
    case TPROC_KIV:
      if (index < 0 || index >= c.kiv) return -1;
      head = &ovshm_kiv_row(_shms, index).inmemory_log;
      pid = ovshm_kiv_row(_shms, index).pid;
      offset = l.tproc_log + rows[logger].inmemory_index + (int64_t)index * count * OVSHM_RING_LINE + 1;
      break;
    case TPROC_SVR: {
      if (_shms.spr == nullptr || _shmc.svr == nullptr || svri < 0 || svri >= c.svr_count) return -1;
      const svr_info_t &svr = _shmc.svr[svri];
      // A server's ring block holds maxproc rings; a slot beyond them has none.
      const int k = index - svr.starti;
      if (index < 0 || index >= l.spr_per_kiv || k < 0 || k >= svr.maxproc) return -1;
      head = &_shms.spr[index].inmemory_log;
      pid = _shms.spr[index].pid;
      offset = l.svr_log + svr.inmemory_index + (int64_t)k * count * OVSHM_RING_LINE + 1;
      break;
    }
    default:
      return -1;
  }
  // The offsets come from segment 1, which the administration tools may change; never read past
  // segment 4.
  if (offset < 1 || offset + (int64_t)count * OVSHM_RING_LINE > l.size4) return -1;
  const char *data = _shmt.tproc_log + offset;

  volatile int32_t *lock = &head->lock;
  *lock = 1;
  char path[1024];
  int fd = -1;
  if (trace_path(path, sizeof path, logger_name[logger], pid, clock_now()) > 0) {
    fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0 && errno == ENOENT) {
      char dir[1024];
      _cpystrn(dir, path, sizeof dir);
      char *slash = std::strrchr(dir, '/');
      if (slash != nullptr && slash != dir) {
        *slash = '\0';
        _orvane_create_dir(dir, 0750);
      }
      fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    }
  }
  if (fd < 0) {
    *lock = 0;
    return -1;
  }
  int lines = head->log_count;
  if (lines < 0) lines = 0;
  if (lines > count) lines = count;
  int start = lines < count ? 0 : head->start_index;
  if (start < 0 || start >= count) start = 0;
  for (int j = 0; j < lines; ++j) {
    const char *line = data + (size_t)((start + j) % count) * OVSHM_RING_LINE;
    const size_t n = strnlen(line, OVSHM_RING_LINE);
    if (write(fd, line, n) != (ssize_t)n) {
      std::fputs("OVLOG: failed to write log. \n", stderr);
      close(fd);
      *lock = 0;
      return -1;
    }
  }
  close(fd);
  head->log_count = 0;
  head->start_index = 0;
  *lock = 0;
  return 1;
}

int dump_log_request(int i, header_t *hp) {
  const loglevel_info *rows = _shmc.loglevel;
  if (hp->svci.flags == 1) {
    // Only the sender's own ring, and no answer.
    if (!peer_ok(i) || rows == nullptr || tpx == nullptr) return -1;
    const int kind = tproc[i].type;
    int svrtype = 0;
    const int s = tpx[i].svri;
    if (kind == TPROC_SVR) {
      if (s < 0 || _shmc.node == nullptr || s >= _shmc.node->svr_count || _shmc.svr == nullptr) return -1;
      svrtype = _shmc.svr[s].svrtype;
    }
    const int logger = ovlog_get_logger_from_type(kind, svrtype);
    if (logger < 0 || rows[logger].inmemory == 0) return 0;
    const int index = kind == TPROC_KIV || kind == TPROC_SVR ? tpx[i].index : 0;
    return _log_dump(kind, logger, index, s);
  }

  int result = 1;
  if (rows != nullptr && _shmc.node != nullptr) {
    for (int logger = 0; logger < OVLOGGER_COUNT && result > 0; ++logger) {
      if (rows[logger].inmemory == 0) continue;
      if (logger == OVLOGGER_MOX) {
        result = _log_dump(TPROC_MOX, logger, 0, -1);
      } else if (logger == OVLOGGER_PYL) {
        result = _log_dump(TPROC_PYL, logger, 0, -1);
      } else if (logger == OVLOGGER_KIV) {
        for (int k = 0; k < _shmc.node->kiv && result > 0; ++k) result = _log_dump(TPROC_KIV, logger, k, -1);
      }
    }
    for (int s = 0; s < _shmc.node->svr_count && _shmc.svr != nullptr && result > 0; ++s) {
      const svr_info_t &svr = _shmc.svr[s];
      const int logger = ovlog_get_logger_from_type(TPROC_SVR, svr.svrtype);
      if (logger < 0 || rows[logger].inmemory == 0) continue;
      for (int slot = svr.starti; slot >= 0 && slot <= svr.endi && result > 0; ++slot) {
        if (mox_spr == nullptr || slot >= mox_spr_count || mox_spr[slot].tproci < 0) continue;
        result = _log_dump(TPROC_SVR, logger, slot, s);
      }
    }
  }
  if (!peer_ok(i) || tproc[i].fd < 0) return result;
  send_to_tproc_nodata(&tproc[i], result > 0 ? ovmsg_reply_ok(DUMP_LOG) : ovmsg_reply_err(DUMP_LOG), 0, 0, 0);
  return result;
}
