// Process start times from /proc, in the clock of the PID file records: seconds since boot.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ovlog.h"
#include "ovprocinfo.h"

namespace {

// The kernel writes start times in ticks of this many per second.
constexpr long TICKS_PER_SECOND = 100;
constexpr int STAT_FIELDS = 35;

}  // namespace

int ovgetprocs(pid_t pid, ov_psinfo_t *ps) {
  if (ps == nullptr || pid < 0) {
    errno = EINVAL;
    return -1;
  }
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  FILE *f = std::fopen(path, "r");
  if (f == nullptr) return -1;
  char line[4096];
  const size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  line[n] = '\0';
  // Field 2 is the command in parentheses and may itself hold blanks and parentheses: the
  // fields after it start behind the last ')'.
  const char *open = std::strchr(line, '(');
  const char *close = std::strrchr(line, ')');
  if (open == nullptr || close == nullptr || close < open) return -1;
  long values[STAT_FIELDS + 1] = {};
  int fields = 2;
  const char *p = close + 1;
  while (fields < STAT_FIELDS && *p != '\0') {
    while (*p == ' ') ++p;
    if (*p == '\0' || *p == '\n') break;
    const char *s = p;
    while (*p != '\0' && *p != ' ' && *p != '\n') ++p;
    ++fields;
    if (fields != 3) {  // field 3 is the state letter
      char *end = nullptr;
      values[fields] = std::strtol(s, &end, 10);
      if (end != p) return -1;
    }
  }
  if (fields < STAT_FIELDS) return -1;
  ps->pr_pid = pid;
  ps->pr_start = values[22] / TICKS_PER_SECOND;
  return 0;
}

long ovuptime(double *uptime, double *idle) {
  FILE *f = std::fopen("/proc/uptime", "r");
  if (f == nullptr) return 0;
  double up = 0, id = 0;
  const int got = std::fscanf(f, "%lf %lf", &up, &id);
  std::fclose(f);
  if (got < 2) {
    ovlog_trace("bad data in %s\n", "/proc/uptime");
    return 0;
  }
  if (uptime != nullptr) *uptime = up;
  if (idle != nullptr) *idle = id;
  return (long)up;
}
