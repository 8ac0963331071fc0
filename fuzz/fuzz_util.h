#pragma once
// Shared pieces of the fuzz targets: the invariant check that stops a run, one-time quiet set-up,
// and the input splitter that turns one fuzz input into several fields.

#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <cstring>

#include "http_hdr.h"
#include "ovlog.h"
#include "ovmsg.h"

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

// A peer's bytes through a non-blocking pipe, a few at a time, for the readers that take a
// descriptor: each feed() writes the next step bytes and closes the write end after the last.
struct pipe_feed {
  int rfd = -1, wfd = -1;
  const std::string &in;
  size_t step, written = 0;
  pipe_feed(const std::string &bytes, size_t n) : in(bytes), step(n) {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) rfd = fds[0], wfd = fds[1];
  }
  ~pipe_feed() {
    if (rfd >= 0) close(rfd);
    if (wfd >= 0) close(wfd);
  }
  void feed() {
    if (wfd < 0) return;
    const ssize_t n = write(wfd, in.data() + written, std::min(step, in.size() - written));
    if (n > 0) written += static_cast<size_t>(n);
    if (written == in.size()) close(wfd), wfd = -1;
  }
};

// The text before the first NUL: what a C-string parser sees of the bytes.
inline std::string c_text(std::string_view s) { return std::string(s.substr(0, s.find('\0'))); }

// A request message as the handler builds it (header, http_hdr, string area) in test memory.
struct request {
  std::vector<char> buf;
  header_t *hp;
  http_hdr *hh;
  request() : buf(sizeof(header_t) + sizeof(http_hdr) + 65536, 0) {
    hp = reinterpret_cast<header_t *>(buf.data());
    hp->magic = OV_MAGIC;
    hp->msgtype = HTTP_REQUEST;
    hp->asize = (int)(buf.size() - sizeof(header_t));
    hh = reinterpret_cast<http_hdr *>(hp + 1);
    hh->used = sizeof(http_hdr);
    hp->svci.len = hh->used;
    hh->vhosti = -1;
    hh->urii = -1;
    hh->method = 1;
    hh->protono = HTTP_PROTO_11;
  }
  // Appends a text and returns its offset (0, no text, when the area is full).
  int put(const std::string &s) {
    const int off = hh->used;
    if ((size_t)off + s.size() + 1 > buf.size() - sizeof(header_t)) return 0;
    std::memcpy(reinterpret_cast<char *>(hh) + off, s.c_str(), s.size() + 1);
    hh->used += (int)s.size() + 1;
    hp->svci.len = hh->used;
    return off;
  }
};

// A request packet's offsets (request line, URI, standard and other headers, the original line,
// the body) each name a NUL-terminated string, or bytes, inside its used part, and the used part
// fits its capacity.
inline void check_offset(const header_t *hp, int off, const char *what, int i) {
  if (off <= 0) return;
  const int len = hp->svci.len;
  FUZZ_CHECK(off >= (int)sizeof(http_hdr) && off < len, "%s[%d] = %d outside [%zu, %d)", what, i, off,
             sizeof(http_hdr), len);
  const char *s = reinterpret_cast<const char *>(hp + 1) + off;
  FUZZ_CHECK(std::memchr(s, '\0', (size_t)(len - off)) != nullptr, "%s[%d] not terminated inside the used part",
             what, i);
}

inline void check_packet(const header_t *hp) {
  const http_hdr *r = reinterpret_cast<const http_hdr *>(hp + 1);
  FUZZ_CHECK(hp->magic == OV_MAGIC, "packet lost its magic");
  FUZZ_CHECK(hp->svci.len >= (int)sizeof(http_hdr) && hp->svci.len <= hp->asize, "used %d of capacity %d",
             hp->svci.len, hp->asize);
  check_offset(hp, r->rqline, "rqline", 0);
  check_offset(hp, r->orig_rqline, "orig_rqline", 0);
  for (int i = 0; i < HTTP_HDR_URI_SLOTS; ++i)
    if (i != KIVP_URI_PORT) check_offset(hp, r->uri[i], "uri", i);
  for (int i = 0; i < HTTP_HDR_SHDR_SLOTS; ++i) check_offset(hp, r->shdr[i], "shdr", i);
  FUZZ_CHECK(r->dhcount >= 0 && r->dhcount <= HTTP_HDR_DHDR_MAX, "dhcount %d", r->dhcount);
  for (int i = 0; i < r->dhcount; ++i) {
    check_offset(hp, r->dhdr[i].key, "dhdr.key", i);
    check_offset(hp, r->dhdr[i].value, "dhdr.value", i);
  }
  if (r->content > 0)
    FUZZ_CHECK(r->plen >= 0 && (int64_t)r->content + r->plen <= hp->svci.len, "body [%d, +%d) past used %d",
               r->content, r->plen, hp->svci.len);
}

}  // namespace ovfuzz
