// Logger. Minimal form: prints lines on standard output; the full roads (ring, trace file,
// relay, program profiles) replace it.
#include "ovlog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int ovlog_boot_loglevel = OVLOG_INFO;
int _orvane_my_logger = OVLOGGER_NONE;
ovlog_profile_t ovlog_profile = OVLOG_PROFILE_TOOL;
// The pointer itself is volatile, not the rows behind it: each use reads it from memory again.
loglevel_info *volatile ovlog_rows = nullptr;
int verboseLogMode = 0;
int errsw = 0;
inmemory_info_t *_shms_inmemory_info = nullptr;
char *_shmt_inmemory_data = nullptr;

static void vprint_line(const char *fmt, va_list ap, bool with_errno) {
  // Taken first because the formatting below may change errno before it is printed.
  int saved = errno;
  char buf[65536];
  int n = std::vsnprintf(buf, sizeof buf - 1, fmt, ap);
  if (n < 0) n = 0;
  // vsnprintf returns the length the text wanted, not what it stored. A line of 70000 characters
  // is cut to the 65534 that fit before the terminator.
  if (n > (int)sizeof buf - 2) n = sizeof buf - 2;
  // Here n may grow past what was stored; that does no harm, since the precision in the printf
  // below is an upper limit and the terminator ends the output earlier.
  if (with_errno) n += std::snprintf(buf + n, sizeof buf - 1 - n, " errno=%d(%s)", saved, std::strerror(saved));
  std::printf("%.*s\n", n, buf);
}

void _ovlog(int, int, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprint_line(fmt, ap, false);
  va_end(ap);
}

void _ovlog_errno(int, int, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprint_line(fmt, ap, true);
  va_end(ap);
}

// Prints the message alone; the data block and its sizes are ignored.
void _ovlog_dump_data(const void *, int, int, int, int, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprint_line(fmt, ap, false);
  va_end(ap);
}

void _ovlog_trace(const char *, int, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprint_line(fmt, ap, false);
  va_end(ap);
}

void _ovlog_trace_errno(const char *, int, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprint_line(fmt, ap, true);
  va_end(ap);
}

void _ovlog_trace_dump_data(const char *, int, const void *, int, int) {}

// Unlike the line functions, it adds no newline and goes through no buffer of its own, so the
// caller's format carries its own line ends.
void ovlog_trace_raw(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
}

void ovlog_init(const char *, int) {}
void ovlog_set_profile(ovlog_profile_t profile, int program_logger) {
  ovlog_profile = profile;
  _orvane_my_logger = program_logger;
}
void ovlog_set_boot_loglevel(int level) { ovlog_boot_loglevel = level; }
void ovlog_set_time_ptr(time_t *) {}
void ovlog_force_console(int) {}
void ovlog_trace_close_check() {}
void ovlog_mtx_lock() {}
void ovlog_mtx_unlock() {}
void ovlog_quit() {
  _orvane_abend_control();
  std::exit(1);
}
int dumptrace_request_to_mox() { return -1; }
// The text is printed as it stands, without a newline; a nonzero noconsole drops it.
void ovlog_send_to_mox(char *line, int, int noconsole) {
  if (!noconsole) std::printf("%s", line);
}

// Weak defaults: a program that links its own strong definition replaces them, and the calls in
// this file then reach that one.
__attribute__((weak)) int _orvane_abend_control() { return 1; }
__attribute__((weak)) void log_request_to_selector(char *buf, int len, int noconsole) {
  ovlog_send_to_mox(buf, len, noconsole);
}
