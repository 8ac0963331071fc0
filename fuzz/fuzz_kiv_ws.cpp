// The WebSocket frame reader of a relayed connection: the frame walk on its own, then the reader
// that collects whole messages out of a descriptor (a pipe, fed in writes of a size the input
// chooses). The walk must agree with a plain reading of the frame syntax, never report an end
// beyond the bytes it was given, and report the same end for any longer buffer. The reader must
// hand out each message exactly as its frames came, one after another, and keep the bytes behind
// a message for the next one, so that what it hands out plus what it holds is the input.
//
// Input: a byte for the size of each write into the pipe, then the client's bytes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "kiv/http1/kiv_http1_fixture.h"
#include "ws/kiv_ws.h"

namespace {

// A message whose frames announce more than this is only walked: the reader would allocate the
// announced size before the bytes arrive, which is the design, but not what a fuzz run can afford.
constexpr int64_t kReaderLimit = 1 << 20;

struct walked {
  ws_scan_status status;
  int64_t end;   // MESSAGE: end of the FIN frame; WAIT: end of the frame being read, 0 unknown
};

// The frame syntax read plainly: two header bytes, the 16- or 64-bit length, the mask key.
walked reference_walk(const unsigned char *p, int64_t held) {
  int64_t at = 0;
  for (;;) {
    if (held - at < 2) return {WS_SCAN_WAIT, 0};
    const int len7 = p[at + 1] & 0x7f;
    const int64_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const int64_t hdr = 2 + ext + ((p[at + 1] & 0x80) ? 4 : 0);
    if (held - at < hdr) return {WS_SCAN_WAIT, 0};
    uint64_t len = static_cast<uint64_t>(len7);
    if (ext > 0) {
      len = 0;
      for (int64_t k = 0; k < ext; k++) len = (len << 8) | p[at + 2 + k];
    }
    if (len > static_cast<uint64_t>(INT_MAX)) return {WS_SCAN_TOO_LONG, 0};
    const int64_t end = at + hdr + static_cast<int64_t>(len);
    if (end > INT_MAX) return {WS_SCAN_TOO_LONG, 0};
    if (end > held) return {WS_SCAN_WAIT, end};
    if (p[at] & 0x80) return {WS_SCAN_MESSAGE, end};
    at = end;
  }
}

void check_walk(const std::string &in) {
  const auto *p = reinterpret_cast<const unsigned char *>(in.data());
  const int held = static_cast<int>(in.size());
  const ws_scan_t w = ws_scan_message(p, held);
  const walked r = reference_walk(p, held);
  FUZZ_CHECK(w.status == WS_SCAN_WAIT || w.status == WS_SCAN_MESSAGE || w.status == WS_SCAN_TOO_LONG, "status %d",
             w.status);
  if (w.status == WS_SCAN_MESSAGE) {
    FUZZ_CHECK(r.status == WS_SCAN_MESSAGE && r.end == w.end, "message ends at %d, the frames at %lld (%d)", w.end,
               static_cast<long long>(r.end), r.status);
    FUZZ_CHECK(w.end >= 2 && w.end <= held, "message end %d outside %d bytes", w.end, held);
    // The same message in a buffer that ends with it, and one byte short of it.
    const ws_scan_t exact = ws_scan_message(p, w.end);
    FUZZ_CHECK(exact.status == WS_SCAN_MESSAGE && exact.end == w.end, "the message alone ends at %d (%d)", exact.end,
               exact.status);
    const ws_scan_t shorter = ws_scan_message(p, w.end - 1);
    FUZZ_CHECK(shorter.status == WS_SCAN_WAIT, "one byte short of its end, the message is %d", shorter.status);
  } else if (w.status == WS_SCAN_WAIT) {
    FUZZ_CHECK(r.status == WS_SCAN_WAIT, "waits where the frames say %d", r.status);
    FUZZ_CHECK(w.need == 0 || (w.need > held && w.need == r.end), "waits for %d of %d held (frame end %lld)", w.need,
               held, static_cast<long long>(r.end));
  } else {
    // The reader refuses a little below INT_MAX, so that a packet header and slack still fit.
    FUZZ_CHECK(r.status == WS_SCAN_TOO_LONG || (r.status == WS_SCAN_WAIT && r.end > INT_MAX - 1024),
               "too long where the frames say %d (end %lld)", r.status, static_cast<long long>(r.end));
  }
}

// Whether every frame up to the end of the input announces a size the reader may allocate.
bool reader_affordable(const std::string &in) {
  const auto *p = reinterpret_cast<const unsigned char *>(in.data());
  int64_t at = 0;
  const int64_t held = static_cast<int64_t>(in.size());
  while (at < held) {
    const walked r = reference_walk(p + at, held - at);
    if (r.status == WS_SCAN_TOO_LONG) return true;  // refused before anything is allocated
    if (r.status == WS_SCAN_WAIT) return r.end <= kReaderLimit;
    at += r.end;
  }
  return true;
}

void drive_reader(const std::string &in, size_t step) {
  ovfuzz::pipe_feed pipe(in, step);
  if (pipe.rfd < 0) return;
  http1_test::Slot s(16384);
  cli_t *c = s.c();
  // The upgraded connection no longer reads HTTP: its ring is dropped by the reader.
  c->rdata = c->line_start = nullptr;
  OVMEM_FREE(c->rhp);
  c->rhp = nullptr;
  c->fd = pipe.rfd;

  std::string out;  // the messages handed out, one after another
  int r = 1;
  for (int guard = 0; guard < 100000; ++guard) {
    pipe.feed();
    errno = 0;
    r = read_climsg_websocket_async(c);
    FUZZ_CHECK(r == -1 || r == 0 || r == 1 || r == 2, "reader result %d", r);
    if (r == 2) {
      header_t *hp = c->rhp;
      c->rhp = nullptr;
      FUZZ_CHECK(hp->msgtype == WEBSOCKET_DATA && hp->svci.len > 0 && hp->svci.len <= hp->asize,
                 "message of %d bytes in a packet of %d (type %d)", hp->svci.len, hp->asize, hp->msgtype);
      const std::string msg(reinterpret_cast<const char *>(hp + 1), static_cast<size_t>(hp->svci.len));
      OVMEM_FREE(hp);
      const ws_scan_t w = ws_scan_message(reinterpret_cast<const unsigned char *>(msg.data()), (int)msg.size());
      FUZZ_CHECK(w.status == WS_SCAN_MESSAGE && w.end == (int)msg.size(), "a handed-out message is not one message");
      out += msg;
      FUZZ_CHECK(in.compare(0, out.size(), out) == 0, "the messages differ from the client's bytes");
      continue;
    }
    if (r != 1) break;
  }
  // What the reader still holds is the rest of the input, unchanged.
  std::string held;
  if (c->rhp != nullptr) held.assign(reinterpret_cast<const char *>(c->rhp + 1), static_cast<size_t>(c->rlength));
  if (kiv_rare_of(c).ws_rhp != nullptr)
    held.append(reinterpret_cast<const char *>(kiv_rare_of(c).ws_rhp + 1),
                static_cast<size_t>(kiv_rare_of(c).ws_rhp->svci.len));
  if (r == 0) {
    FUZZ_CHECK(out.size() + held.size() == in.size() && in.compare(out.size(), std::string::npos, held) == 0,
               "handed out %zu and held %zu of %zu bytes at the end", out.size(), held.size(), in.size());
    FUZZ_CHECK(ws_scan_message(reinterpret_cast<const unsigned char *>(held.data()), (int)held.size()).status !=
                   WS_SCAN_MESSAGE,
               "a complete message left unread at the end");
  }
  if (c->rhp != nullptr) OVMEM_FREE(c->rhp);
  c->rhp = nullptr;
  if (header_t *ahead = kiv_rare_of(c).ws_rhp; ahead != nullptr) OVMEM_FREE(ahead);
  kiv_rare_set(c, &cli_rare_s::ws_rhp, nullptr);
  if (c->errmsg != nullptr) OVMEM_FREE(c->errmsg);
  c->errmsg = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  // The reader walks the held frames from the first one on every read, so a long input of tiny
  // fragments costs its square; 16 KiB (the packet a message starts in) keeps runs fast.
  if (size < 1 || size > 16385) return 0;
  const size_t step = data[0] == 0 ? 1 : static_cast<size_t>(data[0]) * 7;
  const std::string in(reinterpret_cast<const char *>(data + 1), size - 1);
  check_walk(in);
  if (reader_affordable(in)) drive_reader(in, step);
  return 0;
}
