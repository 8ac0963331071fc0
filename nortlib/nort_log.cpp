// What an application server writes: user-log lines for the server's user log, the library's
// reports to the manager's system log (a repeated report is sent once a minute with a count),
// and reports on standard error.
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "nort.h"
#include "ovipc.h"
#include "ovmem.h"
#include "ovproc.h"

namespace {

constexpr int LINE_SIZE = 4096;
// In seconds, counted from the first sending of a text; a repeat arriving at second 60 or later
// goes out with its count.
constexpr int REPEAT_WINDOW = 60;
// Used as a format by with_note, so it must keep exactly one %d. Filled in, it takes at most 44
// bytes with its NUL, which fits the 80-byte note buffer.
constexpr char REPEAT_NOTE[] = " (last message repeated %d times)\n";

// Shared by all nort_report calls in the process, so a report from one place ends the run of
// repeats of another.
nort_repeat_t repeat_state;

std::string vformat(const char *fmt, va_list ap) {
  char buf[LINE_SIZE];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"  // callers' formats, checked at their call sites
  // Text beyond 4,095 bytes is dropped here without notice; the result always ends in a NUL.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
#pragma GCC diagnostic pop
  return buf;
}

// Queues one text for the manager. The length is size() + 1 so that the NUL travels with the text.
// Gives 1 when queued, and -1 without a connection, without memory or when the queueing fails.
int send_to_mox(int msgtype, const char *name, const std::string &body) {
  tproc_t *t = &srv_mox_tproc;
  if (t->fd < 0) return -1;
  header_t *hp = make_hp_tproc_data(t, msgtype, 0, 0, 0, (int)body.size() + 1, body.c_str());
  if (hp == nullptr) {
    // Written straight to standard error: nort_report would come back into this function through
    // send_syslog.
    std::fprintf(stderr, "SLOG0006: malloc error: size = %d:(%d)\n", (int)body.size() + 1, errno);
    return -1;
  }
  if (name != nullptr) std::snprintf(hp->svci.name, sizeof hp->svci.name, "%s", name);
  return ready_for_send_to_tproc(t, hp) < 0 ? -1 : 1;
}

void send_syslog(const std::string &text) {
  if (srv_mox_tproc.fd < 0 || send_to_mox(SYSLOG_LINE, "_syslog", text) < 0) nort_stderr("%s", text.c_str());
}

// The newline is taken off first so that the note stands on the same line: "disk full\n" with 3
// repeats becomes "disk full (last message repeated 3 times)\n".
std::string with_note(std::string text, int repeats) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  char note[80];
  std::snprintf(note, sizeof note, REPEAT_NOTE, repeats);
  return text + note;
}

// The line is cut to the 4,096-byte line buffer, its NUL included.
int send_userlog(std::string line) {
  if (line.size() > LINE_SIZE - 1) line.resize(LINE_SIZE - 1);
  return send_to_mox(USERLOG, nullptr, line);
}

int vuserlog(const char *fmt, va_list ap) {
  // The prefix counts towards the line limit, so a very long message loses some of its end to it.
  return send_userlog(nort_userlog_prefix(my_svrname, my_pid, std::time(nullptr)) + vformat(fmt, ap));
}

}  // namespace

// Builds "name.pid.HHMMSS: " in local time: server pay, process 4120, at 09:05:07 gives
// "pay.4120.090507: ". A null name leaves the part before the first dot empty, and the time stays
// 000000 if the conversion fails.
std::string nort_userlog_prefix(const char *svrname, int pid, time_t now) {
  std::tm tm{};
  char hms[16] = "000000";
  if (localtime_r(&now, &tm) != nullptr) std::snprintf(hms, sizeof hms, "%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(svrname != nullptr ? svrname : "") + "." + std::to_string(pid) + "." + hms + ": ";
}

// Passes a new text on at once and holds back equal ones that follow. With a text sent at 100,
// repeats at 110 and 130 are only counted; one at 160 makes the count 3 and goes out with the
// note. There is no timer here: held repeats wait until the next call.
void nort_syslog_text(nort_repeat_t &st, const std::string &text, time_t now, void (*send)(const std::string &)) {
  if (!text.empty() && text == st.prev) {
    ++st.repeats;
    if (now <= st.sent + REPEAT_WINDOW - 1) return;
    send(with_note(st.prev, st.repeats));
    // An empty prev means that nothing is being repeated, so the same text coming again is sent in
    // full and opens a new window.
    st.prev.clear();
    st.repeats = 0;
    return;
  }
  // A different text ends the run, and what was held goes out ahead of it to keep the order. A
  // single held repeat is sent as a plain line, several as one line with the count.
  if (st.repeats == 1) send(st.prev);
  if (st.repeats > 1) send(with_note(st.prev, st.repeats));
  st.prev = text;
  st.repeats = 0;
  st.sent = now;
  send(text);
}

int nort_stderr(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string text = vformat(fmt, ap);
  va_end(ap);
  // Flushing standard output first keeps the two streams in order when they go to the same file.
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  return 1;
}

int nort_report(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string text = vformat(fmt, ap) + "\n";
  va_end(ap);
  // The debug copy is written before repeats are held back, so standard error shows each of them.
  if (nort_debug_mode) {
    std::fflush(stdout);
    std::fputs(text.c_str(), stderr);
  }
  nort_syslog_text(repeat_state, text, std::time(nullptr), send_syslog);
  return 1;
}

extern "C" {

int UserLog(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = vuserlog(fmt, ap);
  va_end(ap);
  return r;
}

int userlog(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = vuserlog(fmt, ap);
  va_end(ap);
  return r;
}

// Takes the bytes as they are, not as a format, so a percent sign needs no escape and idata needs
// no closing NUL.
int userlog2(const char *idata, int ilen) {
  if (idata == nullptr || ilen < 0) return -1;
  std::string line = nort_userlog_prefix(my_svrname, my_pid, std::time(nullptr));
  line.append(idata, (size_t)ilen);
  return send_userlog(line);
}

// Reports to the manager's system log (_ret adds the error number and its text); the _quit and
// _sys forms then end the process abnormally.
#define NORT_REPORT_FORM(fn, with_errno, to_manager, then_end)         \
  void fn(const char *fmt, ...) {                                    \
    const int saved = errno;                                         \
    va_list ap;                                                      \
    va_start(ap, fmt);                                               \
    std::string text = vformat(fmt, ap);                             \
    va_end(ap);                                                      \
    if (with_errno) text += ":(" + std::to_string(saved) + ") " + std::strerror(saved); \
    if (to_manager)                                                  \
      nort_report("%s", text.c_str());                               \
    else                                                             \
      nort_stderr("%s", text.c_str());                               \
    if (then_end) htsvr_abend();                                     \
  }
// The flags say in turn: add the saved error number, go through nort_report instead of
// nort_stderr, end the process. The errno is saved before anything else in the function because
// formatting may change it.
NORT_REPORT_FORM(_overr_msg, false, true, false)
NORT_REPORT_FORM(_overr_ret, true, true, false)
NORT_REPORT_FORM(_overr_quit, false, true, true)
NORT_REPORT_FORM(_overr_sys, true, true, true)
NORT_REPORT_FORM(overr_msg, false, false, false)
NORT_REPORT_FORM(overr_ret, true, false, false)
NORT_REPORT_FORM(overr_quit, false, false, true)
NORT_REPORT_FORM(overr_sys, true, false, true)
#undef NORT_REPORT_FORM

void overr_dump(const char *fmt, ...) {
  // Saved first, since formatting the message may change errno.
  const int saved = errno;
  va_list ap;
  va_start(ap, fmt);
  const std::string text = vformat(fmt, ap);
  va_end(ap);
  nort_stderr("%s:(%d) %s", text.c_str(), saved, std::strerror(saved));
  htsvr_abend();
  // Reached only if htsvr_abend returns; the function itself never goes back to its caller.
  abort();
}

// Sends a message without a body and does not wait here for an answer; 1 means only that the
// sending did not fail.
int ulogsync(void) {
  tproc_t *t = &srv_mox_tproc;
  if (t->fd < 0) return -1;
  return send_to_tproc_data(t, USRLOG_SYNC, 0, 0, 0, 0, nullptr) < 0 ? -1 : 1;
}

}  // extern "C"
