#pragma once
// The logger: coded lines with a level, addressed to one of eleven loggers that form a tree.
// Every call goes through the macros below so that the level test runs before any argument
// is evaluated or formatted.

#include <cstddef>
#include <cstdint>
#include <ctime>

// Levels.
enum {
  OVLOG_TRACE = 0,
  OVLOG_DEBUG = 1,
  OVLOG_INFO = 2,
  OVLOG_WARN = 3,
  OVLOG_ERROR = 4,
  OVLOG_FATAL = 5,
};

// Logger indexes (rows of the configuration image's logger table).
enum {
  OVLOGGER_NONE = -1,
  OVLOGGER_ROOT = 0,
  OVLOGGER_KIV = 1,
  OVLOGGER_PYL = 2,
  OVLOGGER_SERVER = 3,
  OVLOGGER_HTMLS = 4,
  OVLOGGER_CRAVEL = 5,
  OVLOGGER_TEFA = 6,
  OVLOGGER_VOLD = 7,
  OVLOGGER_FILTERS = 8,
  OVLOGGER_PYTHONS = 9,
  OVLOGGER_MOX = 10,
  OVLOGGER_COUNT = 11,
};

// Dump option bits of a logger row.
enum { OVLOG_OPT_DCR = 1, OVLOG_OPT_DCW = 2, OVLOG_OPT_DSR = 4, OVLOG_OPT_DSW = 8 };

// Settings of one logger: one row per logger in the configuration image, changed at run time
// by the administration tools, so every decision reads the row afresh.
struct loglevel_info {
  int32_t logger;
  int32_t level;
  int32_t flags;
  int32_t inmemory;
  int32_t inmemory_count;
  int32_t inmemory_index;
  int32_t children[16];
  int32_t parent;
  int32_t server;
  int32_t vhost;
  int32_t rotatebyseconds;
  int32_t rotatebyfilesize_high;
  int32_t rotatebyfilesize_low;
  int32_t include_ssl_dump;
};
static_assert(sizeof(loglevel_info) == 116);
static_assert(offsetof(loglevel_info, children) == 24);
static_assert(offsetof(loglevel_info, parent) == 88);
static_assert(offsetof(loglevel_info, rotatebyseconds) == 100);
static_assert(offsetof(loglevel_info, include_ssl_dump) == 112);

// Head of a process's in-memory ring; lives in the process's statistics row.
struct inmemory_info_t {
  int32_t start_index;
  int32_t log_count;
  int32_t logger;
  int32_t lock;
};
static_assert(sizeof(inmemory_info_t) == 16);

// How the program this logger is built into behaves (chosen once at start).
enum ovlog_profile_t {
  OVLOG_PROFILE_HANDLER = 0,   // mutex, worker-thread hand-off, verbose echo, ring
  OVLOG_PROFILE_SERVER = 1,    // CGI, PHP and SSI servers: single thread, relay queued
  OVLOG_PROFILE_LISTENER = 2,  // single thread, relay written at once on the blocking manager descriptor
  OVLOG_PROFILE_MANAGER = 3,   // single thread, relay goes to the manager's own system-log writer
  OVLOG_PROFILE_NORTLIB = 4,   // application-server library: boot level only, no ring
  OVLOG_PROFILE_TOOL = 5,      // command-line tools: bare text on standard output, no test
  OVLOG_PROFILE_COMPILER = 6,  // as TOOL, and FATAL/errno/dump lines set the compiler's error switch
};

// Process-wide logger settings that the level test reads inline.
extern int ovlog_boot_loglevel;            // level in force before the image is attached
extern int _orvane_my_logger;              // the program logger (-1: none)
extern ovlog_profile_t ovlog_profile;      // behaviour of this program
extern loglevel_info *volatile ovlog_rows; // the image's eleven rows, null before attachment
extern int verboseLogMode;                 // handler -L: echo lines on standard output
extern int errsw;                          // compiler's error switch (set by COMPILER-profile lines)

inline bool ovlog_level_enabled(int level) {
  // The tools print every coded line; the library's trace calls stay silent in them unless the
  // boot level asks for tracing.
  if (ovlog_profile == OVLOG_PROFILE_TOOL || ovlog_profile == OVLOG_PROFILE_COMPILER)
    return level != OVLOG_TRACE || ovlog_boot_loglevel == OVLOG_TRACE;
  loglevel_info *rows = ovlog_rows;
  if (rows != nullptr && _orvane_my_logger >= 0 && ovlog_profile != OVLOG_PROFILE_NORTLIB) {
    const loglevel_info &row = rows[_orvane_my_logger];
    return row.inmemory != 0 || row.level <= level;
  }
  return ovlog_boot_loglevel <= level;
}

// Writers. Call through the macros; the functions assume the level test passed.
void _ovlog(int logger, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void _ovlog_errno(int logger, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void _ovlog_dump_data(const void *data, int start, int len, int logger, int level, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));
void _ovlog_trace(const char *pos, int poslen, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void _ovlog_trace_errno(const char *pos, int poslen, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void _ovlog_trace_dump_data(const char *pos, int poslen, const void *data, int start, int len);
void ovlog_trace_raw(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// "file.cpp:123" of the call site, used by the trace writers.
#define OVLOG_STR2_(x) #x
#define OVLOG_STR_(x) OVLOG_STR2_(x)
#define OVLOG_POS (ovlog_basename(__FILE__ ":" OVLOG_STR_(__LINE__)))
constexpr const char *ovlog_basename(const char *path) {
  const char *base = path;
  for (const char *p = path; *p; ++p)
    if (*p == '/') base = p + 1;
  return base;
}
constexpr int ovlog_strlen(const char *s) {
  int n = 0;
  while (s[n]) ++n;
  return n;
}

#define ovlog(logger, level, ...)                                     \
  do {                                                                \
    if (ovlog_level_enabled(level)) _ovlog((logger), (level), __VA_ARGS__); \
  } while (0)
#define ovlog_errno(logger, level, ...)                                     \
  do {                                                                      \
    if (ovlog_level_enabled(level)) _ovlog_errno((logger), (level), __VA_ARGS__); \
  } while (0)
#define ovlog_dump_data(data, start, len, logger, level, ...)                                  \
  do {                                                                                         \
    if (ovlog_level_enabled(level)) _ovlog_dump_data((data), (start), (len), (logger), (level), __VA_ARGS__); \
  } while (0)
#define ovlog_trace(...)                                                                   \
  do {                                                                                     \
    if (ovlog_level_enabled(OVLOG_TRACE)) {                                                \
      const char *ovlog_pos_ = OVLOG_POS;                                                  \
      _ovlog_trace(ovlog_pos_, ovlog_strlen(ovlog_pos_), __VA_ARGS__);                     \
    }                                                                                      \
  } while (0)
#define ovlog_trace_errno(...)                                                             \
  do {                                                                                     \
    if (ovlog_level_enabled(OVLOG_TRACE)) {                                                \
      const char *ovlog_pos_ = OVLOG_POS;                                                  \
      _ovlog_trace_errno(ovlog_pos_, ovlog_strlen(ovlog_pos_), __VA_ARGS__);               \
    }                                                                                      \
  } while (0)
#define ovlog_trace_dump_data(data, start, len)                                            \
  do {                                                                                     \
    if (ovlog_level_enabled(OVLOG_TRACE)) {                                                \
      const char *ovlog_pos_ = OVLOG_POS;                                                  \
      _ovlog_trace_dump_data(ovlog_pos_, ovlog_strlen(ovlog_pos_), (data), (start), (len)); \
    }                                                                                      \
  } while (0)

// Set-up and control.
void ovlog_init(const char *procname, int pid);
void ovlog_set_profile(ovlog_profile_t profile, int program_logger);
void ovlog_set_boot_loglevel(int level);
void ovlog_set_time_ptr(time_t *clock);
void ovlog_force_console(int flag);
void ovlog_trace_close_check();
void ovlog_mtx_lock();
void ovlog_mtx_unlock();
[[noreturn]] void ovlog_quit();
int dumptrace_request_to_mox();
void orvane_debug(const char *location, const char *caller, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// In-memory ring of this process (null when the program logger keeps none).
extern inmemory_info_t *_shms_inmemory_info;
extern char *_shmt_inmemory_data;

// Relay of a finished line (NUL included in len) to the manager.
void ovlog_send_to_mox(char *line, int len, int noconsole);

// Tables.
const char *ovlog_get_level_str(int level);
int ovlog_get_level(const char *text);
const char *ovlog_get_logger_str(int index);
int ovlog_get_logger(const char *text);
const char *ovlog_get_options_str(int bit);
int ovlog_get_options(const char *text);
int ovlog_get_logger_from_type(int tproc_type, int svrtype);
int ovlog_set_loglevel(loglevel_info *rows, int logger, int level, int propagate);
// Eleven default rows with the tree filled in; the caller owns them (ovmem_free; plain free in the
// tool profiles, which take them from the system allocator).
loglevel_info *ovlog_make_default_loggers();
char *ov_shm_version_to_string(uint32_t version, char *buf);
int obuf_dump_data(char *out, int room, const void *data, int start, int len);

// The process clock the logger (and the allocator's block ages) read: the value behind the pointer
// given to ovlog_set_time_ptr, or the system time when no clock has been set.
time_t ovlog_clock();

// Blocking descriptor to the manager of the LISTENER and NORTLIB profiles (relay lines are written on
// it at once; dumptrace_request_to_mox uses it too); -1 until the program has registered.
extern int ovlog_mox_fd;

// The manager's own system-log writer: the MANAGER profile hands every relay message (365) to it once
// the image is attached. The logger releases the message after the call returns. Null until set.
struct header;
extern int (*ovlog_manager_writer)(struct header *hp);

// Calls into the program's hooks (ovhooks.h): its abnormal end, run by ovlog_quit, and the hand-over
// of a line made on a handler worker thread to the event-loop thread.
int _orvane_abend_control();
void log_request_to_selector(char *buf, int len, int noconsole);
