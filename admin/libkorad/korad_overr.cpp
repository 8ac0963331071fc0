// The library's message routines: one line on standard error per call, or, for the underscore
// forms, one line per run of identical messages within 60 seconds.
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "korad_int.h"
#include "korad_overr.h"
#include "ovlog.h"
#include "ovproc.h"

namespace {

constexpr size_t MSG_MAX = 4096;
constexpr time_t REPEAT_WINDOW = 60;
constexpr char REPEAT_NOTE[] = " (last message repeated %d times)";

// A formatted line: the text, the system error for the forms that show it, and the newline.
struct line_buf {
  char text[MSG_MAX + 256];
  size_t len = 0;
};

#pragma GCC diagnostic push
// The formats are the callers' own, checked at their call sites through the declarations.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void format_line(line_buf *b, bool with_errno, int saved_errno, const char *fmt, va_list ap) {
  char msg[MSG_MAX];
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  int n = with_errno ? std::snprintf(b->text, sizeof b->text, "%s:(%d) %s\n", msg, saved_errno,
                                     std::strerror(saved_errno))
                     : std::snprintf(b->text, sizeof b->text, "%s\n", msg);
  if (n < 0) n = 0;
  b->len = (size_t)n < sizeof b->text ? (size_t)n : sizeof b->text - 1;
}
#pragma GCC diagnostic pop

void write_err(const char *text, size_t len) {
  std::fflush(stdout);
  size_t done = 0;
  while (done < len) {
    const ssize_t w = write(STDERR_FILENO, text + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A closed standard error must not fail every later line of the host program.
      _orvane_detach_console(stderr);
      return;
    }
    done += (size_t)w;
  }
}

// --- Repeat suppression ---

struct repeat_state {
  char prev[sizeof(line_buf::text)];
  size_t prev_len = 0;  // 0: no pending line
  int repeats = 0;      // identical lines swallowed since prev was written
  time_t written = 0;   // when prev was written
};
repeat_state rs;

// The pending line with its repeat note in place of its newline.
void write_with_note(int count) {
  char out[sizeof rs.prev + 64];
  const size_t body = rs.prev_len > 0 && rs.prev[rs.prev_len - 1] == '\n' ? rs.prev_len - 1 : rs.prev_len;
  std::memcpy(out, rs.prev, body);
  const int n = std::snprintf(out + body, sizeof out - body, REPEAT_NOTE, count);
  size_t len = body + (n > 0 ? (size_t)n : 0);
  out[len++] = '\n';
  write_err(out, len);
}

void flush_pending() {
  if (rs.prev_len == 0 || rs.repeats == 0) return;
  if (rs.repeats == 1)
    write_err(rs.prev, rs.prev_len);
  else
    write_with_note(rs.repeats);
}

void write_suppressed(const line_buf &b) {
  const time_t now = korad_overr_clock();
  const bool same = rs.prev_len == b.len && std::memcmp(rs.prev, b.text, b.len) == 0;
  if (same && now - rs.written < REPEAT_WINDOW) {
    rs.repeats++;
    return;
  }
  if (same) {
    // The window has passed: the repeats are told, and the line starts a new run.
    if (rs.repeats > 0) write_with_note(rs.repeats);
  } else {
    flush_pending();
  }
  write_err(b.text, b.len);
  std::memcpy(rs.prev, b.text, b.len);
  rs.prev_len = b.len;
  rs.repeats = 0;
  rs.written = now;
}

enum class end_kind { none, quit, abort };

void finish(end_kind e) {
  if (e == end_kind::none) return;
  _orvane_abend_control();
  if (e == end_kind::abort) std::abort();
  std::exit(1);
}

}  // namespace

time_t (*korad_overr_clock)() = [] { return time(nullptr); };

void korad_overr_reset() { rs = repeat_state{}; }

#define OVERR_BODY(with_errno, suppressed)          \
  const int saved = errno;                          \
  line_buf b;                                       \
  va_list ap;                                       \
  va_start(ap, fmt);                                \
  format_line(&b, with_errno, saved, fmt, ap);      \
  va_end(ap);                                       \
  if (suppressed)                                   \
    write_suppressed(b);                            \
  else                                              \
    write_err(b.text, b.len)

extern "C" {

void overr_msg(const char *fmt, ...) { OVERR_BODY(false, false); }
void overr_ret(const char *fmt, ...) { OVERR_BODY(true, false); }
void overr_quit(const char *fmt, ...) {
  OVERR_BODY(false, false);
  finish(end_kind::quit);
  std::exit(1);
}
void overr_sys(const char *fmt, ...) {
  OVERR_BODY(true, false);
  finish(end_kind::quit);
  std::exit(1);
}
void overr_dump(const char *fmt, ...) {
  OVERR_BODY(true, false);
  finish(end_kind::abort);
  std::abort();
}
void _overr_msg(const char *fmt, ...) { OVERR_BODY(false, true); }
void _overr_ret(const char *fmt, ...) { OVERR_BODY(true, true); }
void _overr_quit(const char *fmt, ...) {
  OVERR_BODY(false, true);
  finish(end_kind::quit);
  std::exit(1);
}
void _overr_sys(const char *fmt, ...) {
  OVERR_BODY(true, true);
  finish(end_kind::quit);
  std::exit(1);
}

}  // extern "C"
