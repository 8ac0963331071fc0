// Logger: builds coded lines with a time prefix and sends each one down its road: the process's
// in-memory ring in shared memory, its own trace file, the manager (message 365) or standard output.
// The same code serves every program; the profile chosen at start says which parts apply.
#include "ovlog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "ovatomic.h"
#include "ovipc.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovmsg.h"

// Turns printf-style calls into finished lines and routes them by level and profile. The public
// calls gather their arguments and meet in write_line or write_trace, which build the text in a
// stack buffer, copy it to the ring when that is on, and then choose trace file, console or
// ovlog_send_to_mox. Levels come from ovlog_rows once it is set, and from the boot level until
// then. ovlog_init and ovlog_set_profile belong before the first line, since name, pid, main
// thread and profile steer the later steps. One process-wide record holds the trace file, prefix
// cache and clock.
int ovlog_boot_loglevel = OVLOG_INFO;
// Index into ovlog_rows of the row that governs this process: its level, its ring switch and its
// rotation limits. A value outside the table makes program_row return null, and the boot level
// then applies.
int _orvane_my_logger = OVLOGGER_NONE;
ovlog_profile_t ovlog_profile = OVLOG_PROFILE_TOOL;
// Null until the table is attached. Readers copy the pointer to a local first, so that the null
// check and the later use see the same value.
loglevel_info *volatile ovlog_rows = nullptr;
int verboseLogMode = 0;
// Set to 1 by tool_line in the compiler profile once an error, a dump or a fatal line has been
// printed; trace lines leave it alone.
int errsw = 0;
// Head of the ring: the next slot to fill, the number of slots filled, the logger whose row gives
// the capacity, and the lock flag. The slots themselves start at _shmt_inmemory_data, and
// ring_copy does nothing unless both pointers are set.
inmemory_info_t *_shms_inmemory_info = nullptr;
char *_shmt_inmemory_data = nullptr;
int ovlog_mox_fd = -1;
// Used in the manager profile, where the message is released as soon as this function returns, so
// a writer must not keep the pointer.
int (*ovlog_manager_writer)(struct header *hp) = nullptr;

namespace {

struct level_s {
  int level;
  const char *name;
  char letter;
};
// Indexed directly by level in level_letter and ovlog_get_level_str, so the entries must stand in
// the order of the level constants.
const level_s levels[] = {
    {OVLOG_TRACE, "TRACE", 'T'},
    {OVLOG_DEBUG, "DEBUG", 'D'},
    {OVLOG_INFO,  "INFO",  'I'},
    {OVLOG_WARN,  "WARN",  'W'},
    {OVLOG_ERROR, "ERROR", 'E'},
    {OVLOG_FATAL, "FATAL", 'F'},
};

struct logger_s {
  int index;
  const char *path;
  const char *name;
  int parent;
};
// Position matters as well as content: ovlog_get_logger_str indexes this table, and
// ovlog_make_default_loggers gives row i the parent of entry i. An entry out of step with its
// constant would mix up the loggers.
const logger_s loggers[OVLOGGER_COUNT] = {
    {OVLOGGER_ROOT,    ".",               "ROOT",    -1},
    {OVLOGGER_KIV,     ".kiv",            "KIV",     OVLOGGER_ROOT},
    {OVLOGGER_PYL,     ".pyl",            "PYL",     OVLOGGER_ROOT},
    {OVLOGGER_SERVER,  ".server",         "SERVER",  OVLOGGER_ROOT},
    {OVLOGGER_HTMLS,   ".server.htmls",   "HTMLS",   OVLOGGER_SERVER},
    {OVLOGGER_CRAVEL,  ".server.cravel",  "CRAVEL",  OVLOGGER_SERVER},
    {OVLOGGER_TEFA,    ".server.tefa",    "TEFA",    OVLOGGER_SERVER},
    {OVLOGGER_VOLD,    ".server.vold",    "VOLD",    OVLOGGER_SERVER},
    {OVLOGGER_FILTERS, ".server.filters", "FILTERS", OVLOGGER_SERVER},
    {OVLOGGER_PYTHONS, ".server.pythons", "PYTHONS", OVLOGGER_SERVER},
    {OVLOGGER_MOX,     ".mox",            "MOX",     OVLOGGER_ROOT},
};

struct option_s {
  const char *name;
  int bit;
};
// Order matters: a word selects the first option it is a leading part of ("ds" is dsR).
const option_s options[] = {
    {"dsR", OVLOG_OPT_DSR},
    {"dsW", OVLOG_OPT_DSW},
    {"dcR", OVLOG_OPT_DCR},
    {"dcW", OVLOG_OPT_DCW},
};

// Process logger state, one per process.
struct ovlog_thread_data_s {
  int force_console;
  // Descriptor of the open trace file, or -1 for none. It has to start at -1, because ovlog_init
  // closes a value of 0 or more and would otherwise close descriptor 0.
  int tracelog_file;
  // Clock owned by the caller of ovlog_set_time_ptr, which must outlive its use here; null makes
  // ovlog_clock ask the system.
  time_t *current_time;
  // Second for which the cached prefix was built. The cache holds good when this equals the
  // current second and last_log_timelen is above 0.
  time_t last_log_time;
  time_t tracelog_create_time;
  int64_t tracelog_file_size;
  int last_log_timelen;  // 0: no cached prefix
  char last_log_timebuf[256];
};
ovlog_thread_data_s ovlog_thread_data = {0, -1, nullptr, 0, 0, 0, 0, {}};

char ovlog_procname[64];
int ovlog_pid;
pthread_t ovlog_main_thread;
bool ovlog_main_thread_set = false;
pthread_mutex_t ovlog_mutex = PTHREAD_MUTEX_INITIALIZER;
time_t ovlog_last_close_check;

// One byte larger than the longest line, so that write_line can still add a closing NUL after a
// full line of 65535 bytes.
constexpr int BUF_SIZE = 65536;  // line buffer
constexpr int LOG_LINE_MAX = 65535;  // longest line, newline included
constexpr int SLOT_SIZE = 256;   // one ring slot
constexpr int LOG_PATH_MAX = 1024;
constexpr int DEFAULT_ROTATE_SECONDS = 300;

bool tool_profile() { return ovlog_profile == OVLOG_PROFILE_TOOL || ovlog_profile == OVLOG_PROFILE_COMPILER; }

// Only the handler runs several threads through the logger; the other programs take no lock.
class Lock {
 public:
  // The mutex is not recursive. A function that holds a Lock must not call one that takes its own,
  // such as build_prefix, or the handler would block on itself.
  explicit Lock(bool want = true) {
    if (want && ovlog_profile == OVLOG_PROFILE_HANDLER) {
      pthread_mutex_lock(&ovlog_mutex);
      held_ = true;
    }
  }
  ~Lock() { release(); }
  void release() {
    // held_ makes release harmless when nothing was locked or when it has already run, so the
    // destructor can call it without a check.
    if (held_) pthread_mutex_unlock(&ovlog_mutex);
    held_ = false;
  }
  // A copy would carry held_ along and unlock the mutex a second time.
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

 private:
  bool held_ = false;
};

// Row of the program logger, or null before attachment and for programs without one.
const loglevel_info *program_row() {
  loglevel_info *rows = ovlog_rows;
  int p = _orvane_my_logger;
  // The nortlib profile is left out even when rows are attached, so such a program runs at the
  // boot level and with the ring off.
  if (rows == nullptr || p < 0 || p >= OVLOGGER_COUNT || ovlog_profile == OVLOG_PROFILE_NORTLIB) return nullptr;
  return &rows[p];
}

int program_level() {
  const loglevel_info *row = program_row();
  return row != nullptr ? row->level : ovlog_boot_loglevel;
}

bool ring_on() {
  const loglevel_info *row = program_row();
  return row != nullptr && row->inmemory != 0;
}

// Level of the logger a call names: its row, or the boot level before attachment or for logger -1.
int named_level(int logger) {
  loglevel_info *rows = ovlog_rows;
  if (rows == nullptr || logger < 0 || logger >= OVLOGGER_COUNT || ovlog_profile == OVLOG_PROFILE_NORTLIB)
    return ovlog_boot_loglevel;
  return rows[logger].level;
}

char level_letter(int level) {
  if (level < OVLOG_TRACE || level > OVLOG_FATAL) return '?';
  return levels[level].letter;
}

bool on_main_thread() {
  // Until ovlog_init has recorded a thread, each caller counts as the main one.
  return !ovlog_main_thread_set || pthread_equal(pthread_self(), ovlog_main_thread) != 0;
}

// This is the GNU form of strerror_r, which may return a static string and leave buf untouched, so
// callers must use the returned pointer and not buf.
const char *errno_text(int err, char *buf, size_t size) { return strerror_r(err, buf, size); }

// Writes the line prefix into out (at least 256 bytes) and returns its length. The prefix is
// formatted at most once per clock second and copied from the cache otherwise.
int build_prefix(char *out) {
  time_t now = ovlog_clock();
  Lock lk;
  ovlog_thread_data_s &td = ovlog_thread_data;
  // A new second or an emptied cache forces a rebuild. ovlog_init and ovlog_set_time_ptr set the
  // length to 0 so that a changed name, pid or clock shows in the next line.
  if (td.last_log_timelen <= 0 || td.last_log_time != now) {
    struct tm tm;
    int n;
    if (localtime_r(&now, &tm) != nullptr)
      n = std::snprintf(td.last_log_timebuf, sizeof td.last_log_timebuf, "[%04d-%02d-%02dT%02d:%02d:%02d] [%s(%d)] ",
                        tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                        ovlog_procname, ovlog_pid);
    else
      n = std::snprintf(td.last_log_timebuf, sizeof td.last_log_timebuf, "[no time] [%s(%d)] ", ovlog_procname,
                        ovlog_pid);
    if (n < 0) n = 0;
    // snprintf returns the length the text would have had, so a long one is brought back to the
    // 255 bytes really stored before memcpy relies on it.
    if (n > (int)sizeof td.last_log_timebuf - 1) n = sizeof td.last_log_timebuf - 1;
    td.last_log_timelen = n;
    td.last_log_time = now;
  }
  std::memcpy(out, td.last_log_timebuf, td.last_log_timelen);
  return td.last_log_timelen;
}

// Formats at most room characters at dst (dst must hold room + 1 bytes); returns the count and
// whether the text was cut.
int format_text(char *dst, int room, const char *fmt, va_list ap, bool *cut) {
  *cut = false;
  if (room < 0) room = 0;
  // The extra byte is for the terminating NUL. With room 80 and a text of 100 characters, 80 are
  // kept, 80 is returned and cut is set.
  int n = std::vsnprintf(dst, (size_t)room + 1, fmt, ap);
  if (n < 0) {
    dst[0] = '\0';
    return 0;
  }
  if (n > room) {
    *cut = true;
    return room;
  }
  return n;
}

// Appends " errno=%d(%s)" at buf + len within limit bytes of line (the newline still to come);
// returns the new length.
int append_errno(char *buf, int len, int limit, int err) {
  int room = limit - len;
  if (room <= 0) return len;
  char ebuf[128];
  int n = std::snprintf(buf + len, (size_t)room + 1, " errno=%d(%s)", err, errno_text(err, ebuf, sizeof ebuf));
  if (n < 0) return len;
  // As in format_text, the result of snprintf can exceed what was stored, so at most room is added
  // and the length stays within limit.
  return len + (n > room ? room : n);
}

// Copies a buffer of lines into the ring, one slot per line.
void ring_copy(const char *buf, int len) {
  inmemory_info_t *head = _shms_inmemory_info;
  char *data = _shmt_inmemory_data;
  loglevel_info *rows = ovlog_rows;
  // The ring is optional: without head, data and rows the line goes on to its other destinations.
  if (head == nullptr || data == nullptr || rows == nullptr) return;
  int pos = 0;
  while (pos < len) {
    const char *piece = buf + pos;
    const char *nl = static_cast<const char *>(std::memchr(piece, '\n', len - pos));
    // The newline belongs to the piece. Without one, the rest of the buffer forms the last piece,
    // and plen is at least 1 either way, so the loop advances.
    int plen = nl != nullptr ? (int)(nl - piece) + 1 : len - pos;
    pos += plen;
    // The manager sets lock while it dumps the ring; it reads the head without our mutex.
    if (*static_cast<volatile int32_t *>(&head->lock) != 0) continue;
    int lg = head->logger;
    if (lg < 0 || lg >= OVLOGGER_COUNT) return;
    int count = rows[lg].inmemory_count;
    if (count <= 0) return;
    int idx = head->start_index;
    // Administration may shrink the count while the process runs; never write past it.
    if (idx < 0 || idx >= count) idx = 0;
    // Keeps at most 255 bytes, leaving the last byte of the slot for the NUL. A 300-byte line is
    // cut to 255 bytes, of which the last becomes the newline, so a cut line still ends like a
    // full one.
    int n = plen < SLOT_SIZE - 1 ? plen : SLOT_SIZE - 1;
    char *slot = data + (size_t)idx * SLOT_SIZE;
    std::memcpy(slot, piece, n);
    slot[n - 1] = '\n';
    slot[n] = '\0';
    idx++;
    // Wraps to the oldest slot, which the next line overwrites. With count 3 the slots are filled
    // in the order 0, 1, 2, 0.
    if (idx >= count) idx = 0;
    head->start_index = idx;
    // Stops growing at count: from then on the ring is full, and start_index also marks its oldest
    // line.
    if (head->log_count < count) head->log_count++;
  }
}

// Creates every missing directory of the directory part of path.
void make_parent_dirs(const char *path, mode_t mode) {
  char dir[LOG_PATH_MAX];
  std::snprintf(dir, sizeof dir, "%s", path);
  char *slash = std::strrchr(dir, '/');
  // Without a slash, or with the root as the parent, there is nothing to create.
  if (slash == nullptr || slash == dir) return;
  *slash = '\0';
  // Cuts the path at one slash after another. For /a/b/c.trace the directory part is /a/b, the
  // loop creates /a, and the mkdir after it creates /a/b. Starting at dir + 1 keeps a leading
  // slash from producing an empty name.
  for (char *p = dir + 1; *p; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    if (mkdir(dir, mode) != 0 && errno != EEXIST) {
      *p = '/';
      return;
    }
    *p = '/';
  }
  // The result can be ignored, because the caller's second open reports a directory that is still
  // absent.
  mkdir(dir, mode);
}

// Appends text to out[len..]; false when it does not fit into LOG_PATH_MAX - 1 bytes.
bool path_append(char *out, int *len, const char *text, int n) {
  // Refuses the whole piece and leaves out and its length as they were, so out stays a terminated
  // string of at most 1023 bytes.
  if (*len + n > LOG_PATH_MAX - 1) return false;
  std::memcpy(out + *len, text, n);
  *len += n;
  out[*len] = '\0';
  return true;
}

// Expands the trace-file template into out: 1, 0 when there is no directory to put a relative path
// in (tracing stays off), -1 when the path does not fit (out holds what fit).
int trace_path(char *out) {
  const char *tmpl = std::getenv("ORVANE_TRACE");
  // With name kiv and pid 42 this default gives log/trace/kiv42_20240102T030405.trace, placed
  // under ORVANEDIR because it does not start with a slash.
  if (tmpl == nullptr) tmpl = "log/trace/%N%%P%_%D%.trace";
  int len = 0;
  out[0] = '\0';
  if (tmpl[0] != '/') {
    const char *dir = std::getenv("ORVANEDIR");
    if (dir == nullptr || dir[0] == '\0') return 0;
    int dlen = (int)std::strlen(dir);
    if (!path_append(out, &len, dir, dlen)) return -1;
    if (dir[dlen - 1] != '/' && !path_append(out, &len, "/", 1)) return -1;
  }
  for (const char *p = tmpl; *p;) {
    char tmp[64];
    int n = -1;  // -1: not one of the three sequences
    // The test of p[1] comes first so that p[2] is not read past the end of the template.
    if (p[0] == '%' && p[1] != '\0' && p[2] == '%') {
      if (p[1] == 'N') {
        if (!path_append(out, &len, ovlog_procname, (int)std::strlen(ovlog_procname))) return -1;
        // The name has already been appended, so 0 tells the code below to skip the three
        // characters and add nothing more.
        n = 0;
      } else if (p[1] == 'P') {
        n = std::snprintf(tmp, sizeof tmp, "%d", ovlog_pid);
      } else if (p[1] == 'D') {
        time_t now = ovlog_clock();
        struct tm tm;
        n = 0;
        if (localtime_r(&now, &tm) != nullptr)
          n = std::snprintf(tmp, sizeof tmp, "%04d%02d%02dT%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      }
    }
    // An unknown sequence is copied one character at a time, not three, so %X%N% keeps %X and
    // still expands the %N% that follows.
    if (n >= 0) {
      if (n > 0 && !path_append(out, &len, tmp, n)) return -1;
      p += 3;
    } else {
      if (!path_append(out, &len, p, 1)) return -1;
      p += 1;
    }
  }
  return 1;
}

void close_tracelog_file() {
  ovlog_thread_data_s &td = ovlog_thread_data;
  if (td.tracelog_file >= 0) close(td.tracelog_file);
  td.tracelog_file = -1;
  td.tracelog_file_size = 0;
}

// Opens a new trace file; the caller holds the logger mutex. Trace files carry the internals of
// requests, so they are readable by the owner and group only.
void open_tracelog_file() {
  ovlog_thread_data_s &td = ovlog_thread_data;
  char path[LOG_PATH_MAX];
  int expanded = trace_path(path);
  if (expanded == 0) return;
  int fd = -1;
  if (expanded < 0) {
    // No open was tried, so errno is set by hand for the message below.
    errno = ENAMETOOLONG;
  } else {
    fd = open(path, O_RDWR | O_APPEND | O_CREAT, 0640);
    // The directories are created only when the first open reports a missing path, which saves the
    // mkdir calls in the usual case.
    if (fd < 0 && errno == ENOENT) {
      make_parent_dirs(path, 0750);
      fd = open(path, O_RDWR | O_APPEND | O_CREAT, 0640);
    }
  }
  if (fd < 0) {
    int err = errno;
    char ebuf[128];
    // Printed directly and not logged: the mutex is already held, and a log call would come back
    // to this file. The descriptor stays -1, so the next trace line tries again.
    std::printf("Failed to open trace log path %s. err=%d(%s)\n", path, err, errno_text(err, ebuf, sizeof ebuf));
    return;
  }
  struct stat st;
  td.tracelog_file = fd;
  td.tracelog_create_time = ovlog_clock();
  // The path may name an existing file, which O_APPEND extends, so the size starts from what is
  // there and not from 0.
  td.tracelog_file_size = fstat(fd, &st) == 0 ? (int64_t)st.st_size : 0;
}

// True when the open trace file must make way for a new one (an aged file is already closed).
bool rotate_due() {
  ovlog_thread_data_s &td = ovlog_thread_data;
  const loglevel_info *row = program_row();
  int limit = row != nullptr ? row->rotatebyseconds : DEFAULT_ROTATE_SECONDS;
  // A limit of 0 or less turns rotation by age off. With 300, a file opened at second 1000 is due
  // from second 1300 on.
  if (limit > 0 && ovlog_clock() - td.tracelog_create_time >= limit) {
    close_tracelog_file();
    return true;
  }
  if (row != nullptr) {
    // Two 32-bit halves form the limit: high 1 and low 0 mean 4294967296 bytes. The cast to
    // unsigned keeps a low half with its top bit set from counting as negative. A total of 0 turns
    // rotation by size off.
    int64_t size_limit = (int64_t)row->rotatebyfilesize_high * 4294967296LL + (uint32_t)row->rotatebyfilesize_low;
    if (size_limit != 0 && size_limit < td.tracelog_file_size) return true;
  }
  return false;
}

// The trace-file road; the caller holds the logger mutex.
void trace_write(const char *buf, int len) {
  ovlog_thread_data_s &td = ovlog_thread_data;
  if (td.tracelog_file < 0 || rotate_due()) {
    close_tracelog_file();
    open_tracelog_file();
  }
  // Opening failed or no path could be formed, so this line is dropped.
  if (td.tracelog_file < 0) return;
  ssize_t w = write(td.tracelog_file, buf, len);
  if (w != len) std::fputs("OVLOG: failed to write log. \n", stderr);
  td.tracelog_file_size += len;
}

void stdout_line(const char *buf, int len, bool flush) {
  std::fwrite(buf, 1, len, stdout);
  if (flush) std::fflush(stdout);
}

enum class Kind { plain, err, dump };

// Command-line tools: the bare text on standard output.
void tool_line(Kind kind, int level, const char *pos, int poslen, const char *fmt, va_list ap, const void *data,
               int start, int dlen, int err) {
  char buf[BUF_SIZE];
  int len = 0;
  if (pos != nullptr) {
    std::fwrite(pos, 1, poslen, stdout);
    // A dump without a message puts its position on a line of its own; other output continues
    // after a space.
    std::fputc(kind == Kind::dump && fmt == nullptr ? '\n' : ' ', stdout);
  }
  if (fmt != nullptr) {
    bool cut;
    len = format_text(buf, LOG_LINE_MAX - 1, fmt, ap, &cut);
    // A cut text has used up its room, so the errno part is left out.
    if (kind == Kind::err && !cut) len = append_errno(buf, len, LOG_LINE_MAX - 1, err);
    buf[len++] = '\n';
  }
  if (kind == Kind::dump) {
    len += obuf_dump_data(buf + len, LOG_LINE_MAX - 1 - len, data, start, dlen);
    buf[len++] = '\n';
  }
  std::fwrite(buf, 1, len, stdout);
  // pos is null for the ovlog family and set for traces, so a trace with errno or a dump trace
  // does not mark the compile as failed.
  if (ovlog_profile == OVLOG_PROFILE_COMPILER && pos == nullptr && (kind != Kind::plain || level == OVLOG_FATAL))
    errsw = 1;
}

// ovlog, ovlog_errno and ovlog_dump_data.
void write_line(Kind kind, int logger, int level, const char *fmt, va_list ap, const void *data, int start,
                int dlen) {
  // Saved before anything else, since building the prefix or printing may change errno before
  // append_errno uses it.
  int err = errno;
  if (tool_profile()) {
    tool_line(kind, level, nullptr, 0, fmt, ap, data, start, dlen, err);
    return;
  }
  char buf[BUF_SIZE];
  int p = build_prefix(buf);
  buf[p] = '[';
  buf[p + 1] = level_letter(level);
  buf[p + 2] = ']';
  buf[p + 3] = ' ';
  int hdr = p + 4;
  bool cut;
  int tlen;
  {
    Lock lk(named_level(logger) == OVLOG_TRACE);
    tlen = format_text(buf + hdr, LOG_LINE_MAX - 1 - hdr, fmt, ap, &cut);
  }
  // Offset 12 skips the bracket, the date and the T: in [2024-01-02T03:04:05] the eight characters
  // from there are 03:04:05.
  if (kind != Kind::dump && verboseLogMode != 0 && ovlog_profile == OVLOG_PROFILE_HANDLER)
    std::printf("\33[33m[%.8s][%c]:\33[0m%s\n", p > 12 ? buf + 12 : "", level_letter(level), buf + hdr);
  int len = hdr + tlen;
  if (kind == Kind::err && !cut) len = append_errno(buf, len, LOG_LINE_MAX - 1, err);
  buf[len++] = '\n';
  // The message and its newline may already fill the buffer; the check keeps the dump and its own
  // newline from running past the longest line.
  if (kind == Kind::dump && len < LOG_LINE_MAX) {
    len += obuf_dump_data(buf + len, LOG_LINE_MAX - 1 - len, data, start, dlen);
    buf[len++] = '\n';
  }

  // This comes before the level test, so the ring also receives lines that the program's level
  // would hold back.
  if (ring_on()) {
    Lock lk;
    ring_copy(buf, len);
  }
  if (level < program_level()) return;
  if (ovlog_thread_data.force_console != 0) {
    stdout_line(buf, len, false);
    return;
  }
  // A call that names a logger at trace level goes to the trace file in place of the manager. A
  // plain fatal line is shown on standard output too, and flushed at once.
  if (named_level(logger) == OVLOG_TRACE) {
    if (kind == Kind::plain && level == OVLOG_FATAL) stdout_line(buf, len, true);
    Lock lk;
    trace_write(buf, len);
    return;
  }
  // The handler's notices of interrupted TLS handshakes would flood the system log.
  if (kind == Kind::plain && std::strncmp(fmt, "[KIV-00278]", 11) == 0) return;
  if (kind == Kind::err && std::strncmp(fmt, "[KIV-00277]", 11) == 0) return;
  int noconsole = 0;
  if (level == OVLOG_FATAL) {
    stdout_line(buf, len, true);
    // The line is already on the console, so the later steps are told not to print it again if
    // they fall back to standard output.
    noconsole = 1;
  }
  // The NUL is counted in len and so travels with the message, which lets a receiver treat the
  // payload as a string.
  buf[len++] = '\0';
  // In the handler, threads other than the one that called ovlog_init pass the line to the
  // log_request_to_selector hook instead of sending it themselves.
  if (ovlog_profile == OVLOG_PROFILE_HANDLER && !on_main_thread())
    log_request_to_selector(buf, len, noconsole);
  else
    ovlog_send_to_mox(buf, len, noconsole);
}

// ovlog_trace, ovlog_trace_errno, ovlog_trace_dump_data and ovlog_trace_raw (pos null).
void write_trace(Kind kind, const char *pos, int poslen, const char *fmt, va_list ap, const void *data, int start,
                 int dlen) {
  int err = errno;
  if (poslen < 0) poslen = 0;
  // Bounds the copy of pos below, so the prefix and position leave most of the buffer for the
  // text.
  if (poslen > 1024) poslen = 1024;
  if (tool_profile()) {
    tool_line(kind, OVLOG_TRACE, pos, poslen, fmt, ap, data, start, dlen, err);
    return;
  }
  char buf[BUF_SIZE];
  int len = 0;
  if (pos != nullptr) {
    // This has to happen before the Lock further down, because build_prefix takes the same mutex
    // itself.
    len = build_prefix(buf);
    std::memcpy(buf + len, "[T] ", 4);
    len += 4;
    std::memcpy(buf + len, pos, poslen);
    len += poslen;
    buf[len++] = kind == Kind::dump ? '\n' : ' ';
  }
  // Marks where the text proper starts, so the verbose print can show the position and text
  // without the stored prefix.
  int before = len;
  Lock lk;
  if (kind == Kind::dump) {
    len += obuf_dump_data(buf + len, LOG_LINE_MAX - 1 - len, data, start, dlen);
    if (verboseLogMode != 0 && ovlog_profile == OVLOG_PROFILE_HANDLER)
      std::printf("\33[33m[%.8s] %.*s:\33[0m%.*s\n", before > 12 ? buf + 12 : "", poslen, pos, len - before,
                  buf + before);
    buf[len++] = '\n';
  } else {
    bool cut;
    len += format_text(buf + len, LOG_LINE_MAX - 1 - len, fmt, ap, &cut);
    // Raw traces have no position and get neither prefix, errno nor newline: the caller supplies
    // the line ending.
    if (pos != nullptr) {
      if (kind == Kind::plain && verboseLogMode != 0 && ovlog_profile == OVLOG_PROFILE_HANDLER)
        std::printf("\33[33m[%.8s][T] %.*s:\33[0m%s\n", before > 12 ? buf + 12 : "", poslen, pos, buf + before);
      if (kind == Kind::err && !cut) len = append_errno(buf, len, LOG_LINE_MAX - 1, err);
      buf[len++] = '\n';
    }
  }
  if (ring_on()) {
    ring_copy(buf, len);
    // With the ring on and the program's level above trace, the ring alone keeps the trace and the
    // file is not touched.
    if (program_level() != OVLOG_TRACE) return;
  }
  trace_write(buf, len);
}

}  // namespace

time_t ovlog_clock() {
  time_t *clock = ovlog_thread_data.current_time;
  // The loop thread advances the clock while helper threads log.
  return clock != nullptr ? ov_relaxed_load(*clock) : time(nullptr);
}

void _ovlog(int logger, int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  write_line(Kind::plain, logger, level, fmt, ap, nullptr, 0, 0);
  va_end(ap);
}

void _ovlog_errno(int logger, int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  write_line(Kind::err, logger, level, fmt, ap, nullptr, 0, 0);
  va_end(ap);
}

void _ovlog_dump_data(const void *data, int start, int len, int logger, int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  write_line(Kind::dump, logger, level, fmt, ap, data, start, len);
  va_end(ap);
}

void _ovlog_trace(const char *pos, int poslen, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  write_trace(Kind::plain, pos, poslen, fmt, ap, nullptr, 0, 0);
  va_end(ap);
}

void _ovlog_trace_errno(const char *pos, int poslen, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  write_trace(Kind::err, pos, poslen, fmt, ap, nullptr, 0, 0);
  va_end(ap);
}

void _ovlog_trace_dump_data(const char *pos, int poslen, const void *data, int start, int len) {
  // Stays unread: a dump without a format takes the branches of write_trace and tool_line that do
  // not format text.
  va_list ap{};
  write_trace(Kind::dump, pos, poslen, nullptr, ap, data, start, len);
}

void ovlog_trace_raw(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // Printed here directly because tool_line would add a newline, which raw text must not get.
  if (tool_profile()) {
    std::vprintf(fmt, ap);
  } else {
    write_trace(Kind::plain, nullptr, 0, fmt, ap, nullptr, 0, 0);
  }
  va_end(ap);
}

void ovlog_init(const char *procname, int pid) {
  ovlog_thread_data_s &td = ovlog_thread_data;
  // Closes a trace file left from an earlier start, so that lines under the new name and pid go to
  // a new file. No lock is taken here, so other threads must not be logging yet.
  if (td.tracelog_file >= 0) close(td.tracelog_file);
  td.force_console = 0;
  td.tracelog_file = -1;
  td.current_time = nullptr;
  td.last_log_time = 0;
  td.tracelog_create_time = 0;
  td.tracelog_file_size = 0;
  td.last_log_timelen = 0;
  td.last_log_timebuf[0] = '\0';
  std::snprintf(ovlog_procname, sizeof ovlog_procname, "%s", procname != nullptr ? procname : "");
  ovlog_pid = pid;
  ovlog_main_thread = pthread_self();
  ovlog_main_thread_set = true;
  ovlog_last_close_check = 0;
}

// tool_profile, Lock and the choice of destination all read the profile, so set it before other
// threads log: changing it alters which calls take the mutex.
void ovlog_set_profile(ovlog_profile_t profile, int program_logger) {
  ovlog_profile = profile;
  _orvane_my_logger = program_logger;
}

void ovlog_set_boot_loglevel(int level) { ovlog_boot_loglevel = level; }

void ovlog_set_time_ptr(time_t *clock) {
  Lock lk;
  ovlog_thread_data.current_time = clock;
  // The new clock may stand at the same second as the old one, so the cached prefix is dropped as
  // well.
  ovlog_thread_data.last_log_time = 0;
  ovlog_thread_data.last_log_timelen = 0;
}

void ovlog_force_console(int flag) { ovlog_thread_data.force_console = flag; }

void ovlog_trace_close_check() {
  Lock lk;
  const loglevel_info *row = program_row();
  // The file stays open while the program traces or its ring is on. Without a row the boot level
  // decides.
  bool keep = row != nullptr ? (row->level == OVLOG_TRACE || row->inmemory != 0) : ovlog_boot_loglevel == OVLOG_TRACE;
  if (!keep && ovlog_thread_data.tracelog_file >= 0) close_tracelog_file();
  ovlog_last_close_check = ovlog_clock();
}

// Unlike Lock, this takes the mutex in every profile. In the handler, the holder must not log
// before ovlog_mtx_unlock, or it waits for itself.
void ovlog_mtx_lock() { pthread_mutex_lock(&ovlog_mutex); }
void ovlog_mtx_unlock() { pthread_mutex_unlock(&ovlog_mutex); }

// Runs the abend hook first, ignores its result, and then exits with status 1 whatever the hook
// returned.
void ovlog_quit() {
  _orvane_abend_control();
  std::exit(1);
}

namespace {

// Writes all of len bytes on a blocking descriptor; the count written, or -1 with errno.
ssize_t write_whole(int fd, const void *buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t w = write(fd, static_cast<const char *>(buf) + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    // An error after some progress returns the partial count: 100 of 300 bytes written and then a
    // failure gives 100. Callers therefore compare with the full size and do not just test for -1.
    if (w <= 0) return done > 0 ? (ssize_t)done : w;
    done += (size_t)w;
  }
  return (ssize_t)done;
}

header_t *make_relay_msg(const char *line, int len) {
  const int size = OVMSG_HDR_SIZE + len;
  header_t *hp = ovmsg_alloc(_orvane_my_tproc, SYSLOG_TEXT, len, "ovlog", OVMEM_SYSLOG);
  if (hp == nullptr) {
    std::fprintf(stderr, "malloc failed %d %s:%d\n", size, ovlog_basename(__FILE__), __LINE__);
    return nullptr;
  }
  // The payload sits directly behind the header. len must already include the NUL if the receiver
  // is to get one, as it does for lines from write_line.
  std::memcpy(hp + 1, line, len);
  hp->asize = len;
  hp->svci.len = len;
  return hp;
}

}  // namespace

// A case that cannot reach the manager breaks out to the printf at the end, which needs line to be
// NUL-terminated and is skipped when noconsole is set. A case that returns has either passed the
// line on or reported a failure on standard error.
void ovlog_send_to_mox(char *line, int len, int noconsole) {
  switch (ovlog_profile) {
    case OVLOG_PROFILE_MANAGER: {
      if (ovlog_rows == nullptr || ovlog_manager_writer == nullptr) break;
      // The owner releases the message on leaving the case, after the writer has returned.
      const ov_owned<header_t> hp(make_relay_msg(line, len));
      if (hp == nullptr) return;
      ovlog_manager_writer(hp.get());
      return;
    }
    case OVLOG_PROFILE_LISTENER:
    case OVLOG_PROFILE_NORTLIB: {
      if (ovlog_mox_fd <= 0) break;
      const ov_owned<header_t> hp(make_relay_msg(line, len));
      if (hp == nullptr) return;
      const int size = OVMSG_HDR_SIZE + len;
      ssize_t ret = write_whole(ovlog_mox_fd, hp.get(), size);
      if (ret < 0 && errno == EPIPE)
        ovlog_mox_fd = -1;  // the manager is gone: later lines go to standard output
      else if (ret != size)
        std::fprintf(stderr, "Write failed. size=%d, ret=%d %s:%d\n", size, (int)ret, ovlog_basename(__FILE__),
                     __LINE__);
      return;
    }
    case OVLOG_PROFILE_HANDLER:
    case OVLOG_PROFILE_SERVER: {
      if (mox_tprocp == nullptr || mox_tprocp->fd < 0) break;
      // A plain pointer, unlike in the cases above: the message is handed to ovsend_log_to_mox and
      // is not released here.
      header_t *hp = make_relay_msg(line, len);
      if (hp == nullptr) return;
      ovsend_log_to_mox(hp);
      return;
    }
    default:
      break;
  }
  if (noconsole == 0) std::printf("%s", line);
}

int dumptrace_request_to_mox() {
  inmemory_info_t *head = _shms_inmemory_info;
  loglevel_info *rows = ovlog_rows;
  if (head == nullptr || rows == nullptr) return -1;
  int lg = head->logger;
  // A dump is requested only if the ring's own logger has its ring switched on; otherwise the
  // answer is -1 and nothing is sent.
  if (lg < 0 || lg >= OVLOGGER_COUNT || rows[lg].inmemory == 0) return -1;
  if (ovlog_mox_fd < 0) return -1;
  header_t h;
  ovmsg_init(&h, _orvane_my_tproc, DUMP_LOG);
  h.svci.flags = 1;
  // Header only, with no payload. A partial write counts as failure, so 1 means the whole request
  // went out.
  return write_whole(ovlog_mox_fd, &h, sizeof h) == (ssize_t)sizeof h ? 1 : -1;
}

void orvane_debug(const char *location, const char *caller, const char *fmt, ...) {
  // Independent of levels, profile and lock: the text goes straight to standard output in red, cut
  // at 65535 characters.
  char buf[BUF_SIZE];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::printf("\33[31m%s- %s :\33[0m%s\n", location, caller, buf);
}

// Tables.

const char *ovlog_get_level_str(int level) {
  if (level < OVLOG_TRACE || level > OVLOG_FATAL) return nullptr;
  return levels[level].name;
}

int ovlog_get_level(const char *text) {
  if (text == nullptr) return -1;
  for (const level_s &l : levels)
    if (strcasecmp(text, l.name) == 0) return l.level;
  return -1;
}

const char *ovlog_get_logger_str(int index) {
  if (index < 0 || index >= OVLOGGER_COUNT) return nullptr;
  return loggers[index].path;
}

// Matches the dotted path without regard to case, so .SERVER is found but SERVER without the dot
// gives -1.
int ovlog_get_logger(const char *text) {
  if (text == nullptr) return -1;
  for (const logger_s &l : loggers)
    if (strcasecmp(text, l.path) == 0) return l.index;
  return -1;
}

const char *ovlog_get_options_str(int bit) {
  for (const option_s &o : options)
    if (o.bit == bit) return o.name;
  return nullptr;
}

// Parses a comma-separated list and returns the bits joined. "ds, dcW" gives dsR and dcW; blanks
// around words and empty entries are skipped. One unknown word makes the whole result -1, while
// null or empty text gives 0.
int ovlog_get_options(const char *text) {
  if (text == nullptr) return 0;
  int bits = 0;
  const char *p = text;
  while (*p) {
    const char *end = std::strchr(p, ',');
    if (end == nullptr) end = p + std::strlen(p);
    const char *b = p;
    const char *e = end;
    while (b < e && (*b == ' ' || *b == '\t')) ++b;
    while (e > b && (e[-1] == ' ' || e[-1] == '\t')) --e;
    size_t n = (size_t)(e - b);
    if (n > 0) {
      int bit = 0;
      for (const option_s &o : options) {
        // The length test rejects words longer than the option, such as dsRx, while a short word
        // like dc matches dcR, the first entry it begins.
        if (n <= std::strlen(o.name) && std::strncmp(b, o.name, n) == 0) {
          bit = o.bit;
          break;
        }
      }
      if (bit == 0) return -1;
      bits |= bit;
    }
    // Steps over the comma, or stays on the NUL so that the loop ends.
    p = *end ? end + 1 : end;
  }
  return bits;
}

int ovlog_get_logger_from_type(int tproc_type, int svrtype) {
  switch (tproc_type) {
    case TPROC_MOX: return OVLOGGER_MOX;
    case TPROC_PYL: return OVLOGGER_PYL;
    case TPROC_KIV: return OVLOGGER_KIV;
    case TPROC_SVR:
      switch (svrtype) {
        case 2: return OVLOGGER_CRAVEL;
        case 4: return OVLOGGER_VOLD;
        case 8: return OVLOGGER_TEFA;
        case 32: return OVLOGGER_FILTERS;
        case 64: return OVLOGGER_PYTHONS;
        default: return -1;
      }
    default:
      return -1;
  }
}

namespace {
void set_level_tree(loglevel_info *rows, int logger, int level, int generations) {
  rows[logger].level = level;
  if (generations <= 0) return;
  for (int c : rows[logger].children) {
    // The list ends at the first unused entry, which is 0 from the memset. Index 0 can serve as
    // the end mark because that entry of the table has no parent and so is nobody's child.
    if (c < 1) break;
    if (c < OVLOGGER_COUNT) set_level_tree(rows, c, level, generations - 1);
  }
}
}  // namespace

int ovlog_set_loglevel(loglevel_info *rows, int logger, int level, int propagate) {
  if (rows == nullptr || logger < 0 || logger >= OVLOGGER_COUNT || level < OVLOG_TRACE || level > OVLOG_FATAL)
    return -1;
  // Two generations reach the bottom of the table: from ROOT to SERVER, and from SERVER to loggers
  // such as HTMLS. Without propagation just the named row changes.
  set_level_tree(rows, logger, level, propagate != 0 ? 2 : 0);
  return 0;
}

loglevel_info *ovlog_make_default_loggers() {
  size_t size = sizeof(loglevel_info) * OVLOGGER_COUNT;
  // The two branches use different allocators, so whoever releases the table must match the one
  // chosen by the profile at the time of this call.
  loglevel_info *rows = tool_profile()
                            ? static_cast<loglevel_info *>(std::malloc(size))
                            : static_cast<loglevel_info *>(ovmem_alloc(size, __FILE__, __LINE__, "loglevel", OVMEM_INIT));
  if (rows == nullptr) return nullptr;
  // Zero also marks the unused child entries, which set_level_tree relies on. Clearing the whole
  // table up front lets a child be entered in its parent's list in any row order.
  std::memset(rows, 0, size);
  int nchildren[OVLOGGER_COUNT] = {};
  for (int i = 0; i < OVLOGGER_COUNT; ++i) {
    loglevel_info &r = rows[i];
    r.logger = i;
    r.level = OVLOG_INFO;
    r.inmemory_count = 10000;
    r.parent = loggers[i].parent;
    r.server = -1;
    r.vhost = -1;
    r.rotatebyseconds = DEFAULT_ROTATE_SECONDS;
    // nchildren holds the next free place in each parent's list. SERVER collects rows 4 to 9 this
    // way, in table order.
    if (r.parent >= 0) rows[r.parent].children[nchildren[r.parent]++] = i;
  }
  return rows;
}

char *ov_shm_version_to_string(uint32_t version, char *buf) {
  // Unpacks 14, 6 and 9 bits: 33795 is 1 << 15 plus 2 << 9 plus 3 and gives 1.2.3. The longest
  // result, 16383.63.511, needs 13 bytes in buf with its NUL.
  std::sprintf(buf, "%d.%d.%d", (int)((version >> 15) & 0x3fff), (int)((version >> 9) & 0x3f), (int)(version & 0x1ff));
  return buf;
}

// Writes a heading and then rows of 16 bytes as offset, hex and text. It returns the bytes used,
// at most room, and adds no NUL, so callers must go by the count.
int obuf_dump_data(char *out, int room, const void *data, int start, int len) {
  if (room <= 0) return 0;
  const auto *bytes = static_cast<const unsigned char *>(data);
  int used = 0;
  auto put = [&](const char *text, int n) {
    // Cuts a piece to the space left, so the last row may end in the middle and used cannot pass
    // room.
    int k = n < room - used ? n : room - used;
    std::memcpy(out + used, text, k);
    used += k;
  };
  // Large enough for a full row: 6 for the offset, 48 for the hex, 16 for the text and a newline
  // make 71 bytes.
  char row[96];
  int n = std::snprintf(row, sizeof row, "dump(%p,%d,%d)\n", data, start, len);
  put(row, n);
  static const char hex[] = "0123456789ABCDEF";
  for (int k = 0; k < len && used < room; k += 16) {
    // Four hex digits show the low 16 bits, so offset 65536 appears as 0000 again.
    unsigned off = (unsigned)(start + k) & 0xffff;
    char *r = row;
    *r++ = hex[(off >> 12) & 15];
    *r++ = hex[(off >> 8) & 15];
    *r++ = hex[(off >> 4) & 15];
    *r++ = hex[off & 15];
    *r++ = ':';
    *r++ = ' ';
    for (int j = 0; j < 16; ++j) {
      // Places past the end become blanks, which keeps the text column of a short last row in line
      // and avoids reading beyond the data.
      if (k + j < len) {
        unsigned char c = bytes[start + k + j];
        *r++ = hex[c >> 4];
        *r++ = hex[c & 15];
      } else {
        *r++ = ' ';
        *r++ = ' ';
      }
      *r++ = ' ';
    }
    for (int j = 0; j < 16; ++j) {
      if (k + j < len) {
        unsigned char c = bytes[start + k + j];
        *r++ = (c >= 0x20 && c < 0x7f) ? (char)c : '.';
      } else {
        *r++ = ' ';
      }
    }
    *r++ = '\n';
    put(row, (int)(r - row));
  }
  return used;
}
