// The script-server side of a handler link: the framed reader (96-byte header, body of svci.len
// bytes) over a pipe fed in writes of a size the input chooses. Whatever the bytes, each message
// handed out is exactly the next one the handler sent, its capacity holds its body, a bad magic
// or a length above the cap ends the link before anything is allocated for it, and the end of
// the stream is reported only once every complete message was handed out.
//
// Input: a byte for the size of each write, then the handler's bytes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "ovmem.h"
#include "ovsrv.h"

namespace {

// Messages announcing more than this are not driven: the reader allocates the announced size
// (up to the 64 MiB cap) before the body arrives, by design.
constexpr int kDriveLimit = 1 << 20;

struct expected {
  std::vector<size_t> starts;  // complete, valid messages
  bool bad = false;            // a header the reader must refuse follows them
};

expected frames(const std::string &in) {
  expected e;
  size_t at = 0;
  while (in.size() - at >= OVMSG_HDR_SIZE) {
    header_t h;
    std::memcpy(&h, in.data() + at, sizeof h);
    if (h.magic != OV_MAGIC || h.svci.len < 0 || h.svci.len > OVPROCMSG_MAX_BODY) {
      e.bad = true;
      break;
    }
    if (in.size() - at - OVMSG_HDR_SIZE < static_cast<size_t>(h.svci.len)) break;
    e.starts.push_back(at);
    at += OVMSG_HDR_SIZE + static_cast<size_t>(h.svci.len);
  }
  return e;
}

bool affordable(const std::string &in) {
  size_t at = 0;
  while (in.size() - at >= OVMSG_HDR_SIZE) {
    header_t h;
    std::memcpy(&h, in.data() + at, sizeof h);
    if (h.magic != OV_MAGIC || h.svci.len < 0 || h.svci.len > OVPROCMSG_MAX_BODY) return true;
    if (h.svci.len > kDriveLimit) return false;
    at += OVMSG_HDR_SIZE + static_cast<size_t>(h.svci.len);
    if (at > in.size()) return true;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  if (size < 1 || size > 60000) return 0;  // a pipe holds the whole input
  const size_t step = data[0] == 0 ? 1 : static_cast<size_t>(data[0]) * 5;
  const std::string in(reinterpret_cast<const char *>(data + 1), size - 1);
  if (!affordable(in)) return 0;
  const expected want = frames(in);

  ovfuzz::pipe_feed pipe(in, step);
  if (pipe.rfd < 0) return 0;
  srv_kivc_t c{};
  c.fd = pipe.rfd;
  size_t next = 0;
  int r = 1;
  for (int guard = 0; guard < 1000000; ++guard) {
    pipe.feed();
    errno = 0;
    r = read_kivmsg_async(&c);
    FUZZ_CHECK(r >= -1 && r <= 2, "reader result %d", r);
    FUZZ_CHECK(c.rlength >= 0, "rlength %d", c.rlength);
    if (r == 2) {
      FUZZ_CHECK(next < want.starts.size(), "message %zu handed out; the stream holds %zu", next, want.starts.size());
      header_t sent;
      std::memcpy(&sent, in.data() + want.starts[next], sizeof sent);
      const header_t *hp = c.rhp;
      FUZZ_CHECK(hp->asize >= hp->svci.len, "body of %d in a capacity of %d", hp->svci.len, hp->asize);
      // The reader sets the capacity word; everything else is as sent.
      header_t got = *hp;
      got.asize = sent.asize;
      FUZZ_CHECK(std::memcmp(&got, &sent, sizeof sent) == 0, "message %zu: the header changed", next);
      FUZZ_CHECK(std::memcmp(hp + 1, in.data() + want.starts[next] + OVMSG_HDR_SIZE,
                             static_cast<size_t>(hp->svci.len)) == 0,
                 "message %zu: the body changed", next);
      ++next;
      continue;
    }
    if (r != 1) break;
  }
  if (r == -1) {
    FUZZ_CHECK(want.bad && next == want.starts.size(), "link ended after %zu of %zu good messages", next,
               want.starts.size());
  } else {
    FUZZ_CHECK(r == 0, "the reader stopped with %d", r);
    FUZZ_CHECK(!want.bad, "a bad header was not refused");
    FUZZ_CHECK(next == want.starts.size(), "end reported after %zu of %zu messages", next, want.starts.size());
  }
  if (c.rhp != nullptr) OVMEM_FREE(c.rhp);
  return 0;
}
