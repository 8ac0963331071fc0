#pragma once
// Shared pieces of the fuzz targets: the invariant check that stops a run, one-time quiet set-up,
// and the input splitter that turns one fuzz input into several fields.

#include <unistd.h>
#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ovlog.h"

// A broken invariant is a finding like a crash: libFuzzer keeps the input and stops.
#define FUZZ_CHECK(cond, ...)                                                       \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "fuzz invariant broken at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, "  " __VA_ARGS__);                                       \
      std::fprintf(stderr, "\n");                                                   \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace ovfuzz {

// Once per process: tool log profile, standard output (where the parsers print their messages)
// sent to /dev/null unless OV_FUZZ_VERBOSE is set, so that millions of refusals do not flood the
// terminal or slow the run.
inline void quiet_once() {
  static bool done = false;
  if (done) return;
  done = true;
  ovlog_set_profile(OVLOG_PROFILE_TOOL, -1);
  if (std::getenv("OV_FUZZ_VERBOSE") == nullptr) {
    std::fflush(stdout);
    int fd = open("/dev/null", O_WRONLY);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      close(fd);
    }
  }
}

// The fields of an input cut at every occurrence of sep (the last field runs to the end), so that
// one input can carry a format and the values it prints, or a path and a host name.
inline std::vector<std::string> split(const uint8_t *data, size_t size, char sep) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < size; i++) {
    if ((char)data[i] == sep)
      out.emplace_back();
    else
      out.back().push_back((char)data[i]);
  }
  return out;
}

// The text before the first NUL: what a C-string parser sees of the bytes.
inline std::string c_text(std::string_view s) { return std::string(s.substr(0, s.find('\0'))); }

}  // namespace ovfuzz
