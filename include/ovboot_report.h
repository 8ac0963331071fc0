#pragma once
// The start report from the listener to the boot tool. The listener retries a taken port every
// 10 seconds and signals its start-up as complete either way, so the ready signal alone cannot
// tell the boot tool that the node is up without some of its addresses. The boot tool hands the
// listener, and each handler it starts, the write end of one pipe (its descriptor number in
// OV_BOOT_REPORT_ENV); once it has tried its addresses each writes one line per address it could
// not bind, "BIND who addr port errno" ("listener" or "handler" for who), and closes its end. The
// listener binds the client ports, or with ReusePortFlag each handler binds them itself; the
// listener's other points (gateways, engine ports) stay its own either way, so only the line can
// say which process failed.

#include <cstddef>
#include <string>

inline constexpr char OV_BOOT_REPORT_ENV[] = "ORVANE_BOOT_REPORT_FD";
// At most this many lines are read: a node has a bounded number of listening points, and a
// report without bound must not hold the boot tool.
inline constexpr int OV_BOOT_REPORT_MAX_LINES = 64;
inline constexpr size_t OV_BOOT_REPORT_ADDR_MAX = 64;

// The process that could not bind.
enum class ov_binder { listener, handler };

struct ov_bind_failure {
  ov_binder who = ov_binder::listener;
  std::string addr;  // the address as the listener prints it ("*" for every address)
  int port = 0;
  int err = 0;  // errno of the failed bind
};

// The binder's side (listener or handler): takes the descriptor named by the variable and removes the variable, so
// that nothing the process starts later sees it; -1 when there is none or it is not a number.
int ovboot_report_take_fd();
// Writes one bind failure on fd (-1: nothing); a failed write is ignored, the report is advice.
void ovboot_report_bind(int fd, ov_binder who, const char *addr, int port, int err);

// The boot tool's side: the failures in text (as read from the pipe). A line that is not a
// well-formed report is skipped; at most OV_BOOT_REPORT_MAX_LINES lines count.
int ovboot_parse_report(const std::string &text, ov_bind_failure *out, int max);
