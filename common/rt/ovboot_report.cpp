// The start report of the listener and the handlers to the boot tool: the addresses they could not bind.
#include "ovboot_report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int ovboot_report_take_fd() {
  const char *v = std::getenv(OV_BOOT_REPORT_ENV);
  if (v == nullptr) return -1;
  char *end = nullptr;
  errno = 0;
  const long fd = std::strtol(v, &end, 10);
  const bool ok = errno == 0 && end != v && *end == '\0' && fd > 2 && fd < 65536;
  unsetenv(OV_BOOT_REPORT_ENV);
  return ok ? (int)fd : -1;
}

void ovboot_report_bind(int fd, ov_binder who, const char *addr, int port, int err) {
  if (fd < 0) return;
  char line[OV_BOOT_REPORT_ADDR_MAX + 64];
  const char *name = who == ov_binder::handler ? "handler" : "listener";
  const int n = std::snprintf(line, sizeof line, "BIND %s %.*s %d %d\n", name, (int)OV_BOOT_REPORT_ADDR_MAX - 1,
                              addr != nullptr && addr[0] != '\0' ? addr : "*", port, err);
  if (n > 0 && (size_t)n < sizeof line && write(fd, line, (size_t)n) < 0) {
  }
}

namespace {

// One report line: "BIND", "listener" or "handler", an address of printable characters without
// blanks, a port of 1 to 65535 and an errno above 0.
bool parse_line(const std::string &line, ov_bind_failure *f) {
  char who[10];  // room for one character more than "listener": a longer word is read far enough to be refused
  char addr[OV_BOOT_REPORT_ADDR_MAX + 1];
  int port = 0, err = 0, used = 0;
  if (line.size() > OV_BOOT_REPORT_ADDR_MAX + 48) return false;
  if (std::sscanf(line.c_str(), "BIND %9s %64s %d %d%n", who, addr, &port, &err, &used) != 4) return false;
  if ((size_t)used != line.size() || port < 1 || port > 65535 || err < 1 || err > 4095) return false;
  if (std::strcmp(who, "listener") == 0) {
    f->who = ov_binder::listener;
  } else if (std::strcmp(who, "handler") == 0) {
    f->who = ov_binder::handler;
  } else {
    return false;
  }
  for (const char *p = addr; *p != '\0'; ++p)
    if (*p < '!' || *p > '~') return false;
  f->addr = addr;
  f->port = port;
  f->err = err;
  return true;
}

}  // namespace

int ovboot_parse_report(const std::string &text, ov_bind_failure *out, int max) {
  int count = 0, lines = 0;
  size_t start = 0;
  while (start < text.size() && lines < OV_BOOT_REPORT_MAX_LINES && count < max) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a cut last line is not a report
    ++lines;
    if (parse_line(text.substr(start, end - start), &out[count])) ++count;
    start = end + 1;
  }
  return count;
}
