// The readers of the 96-byte-header messages that peers send: the peer channels' resumable
// non-blocking reader (fed in pieces through a pipe, so that every resume point is reached), the
// blocking reader of request-and-answer talks and the node-message reader (headers in node byte
// order). Each complete message must carry the right magic, a body length inside the limit and
// inside the bytes sent, exactly those body bytes, a capacity that holds them and a NUL after
// them; the readers must stop where the stream stops.
//
// Input: byte 0 chooses the piece size of the pipe feed; the rest is the byte stream.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fuzz_util.h"
#include "ovipc.h"
#include "ovmem.h"

namespace {

// A descriptor that reads back exactly the given bytes, then end of file.
int memfd_of(const uint8_t *data, size_t size) {
  int fd = memfd_create("fuzz", 0);
  FUZZ_CHECK(fd >= 0, "memfd_create failed");
  size_t done = 0;
  while (done < size) {
    ssize_t w = write(fd, data + done, size - done);
    FUZZ_CHECK(w > 0, "memfd write failed");
    done += (size_t)w;
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// A whole message as a reader returned it, against the stream at offset off (host order).
void check_message(const header_t *hp, const uint8_t *stream, size_t size, size_t off, bool node_order) {
  FUZZ_CHECK(hp->magic == OV_MAGIC, "message with magic 0x%x", (unsigned)hp->magic);
  const int len = hp->svci.len;
  FUZZ_CHECK(len >= 0 && len <= OVPROCMSG_MAX_BODY, "body length %d outside the limit", len);
  FUZZ_CHECK(off + OVMSG_HDR_SIZE + (size_t)len <= size, "body length %d runs past the %zu bytes sent", len, size);
  if (!node_order) FUZZ_CHECK(std::memcmp(hp->subtype, stream + off + 52, 16) == 0, "header bytes changed");
  FUZZ_CHECK(std::memcmp(hp + 1, stream + off + OVMSG_HDR_SIZE, (size_t)len) == 0, "body bytes differ from the stream");
}

void peer_channel(const uint8_t *stream, size_t size, size_t piece) {
  int p[2];
  FUZZ_CHECK(pipe2(p, O_NONBLOCK) == 0, "pipe failed");
  tproc_t c{};
  c.fd = p[0];
  size_t fed = 0, off = 0;
  for (int guard = 0; guard < 100000; guard++) {
    int r = read_tprocmsg_async(&c);
    if (r == 2) {
      check_message(c.rhp, stream, size, off, false);
      FUZZ_CHECK(c.rlength == 0, "rlength %d after a whole message", c.rlength);
      FUZZ_CHECK(c.rhp->asize >= c.rhp->svci.len, "capacity %d below body %d", c.rhp->asize, c.rhp->svci.len);
      off += OVMSG_HDR_SIZE + (size_t)c.rhp->svci.len;
      OVMEM_FREE(c.rhp);
      c.rhp = nullptr;
      continue;
    }
    if (r == 1) {
      FUZZ_CHECK(c.rlength >= 0 && off + (size_t)c.rlength <= fed, "rlength %d past the bytes fed", c.rlength);
      if (fed == size) {
        close(p[1]);
        p[1] = -1;
        fed++;  // end of file from now on
        continue;
      }
      FUZZ_CHECK(fed < size, "reader waits after end of file");
      size_t n = std::min(piece, size - fed);
      FUZZ_CHECK(write(p[1], stream + fed, n) == (ssize_t)n, "pipe write failed");
      fed += n;
      continue;
    }
    // 0 end of stream or -1 refused: the caller drops the channel's buffer, as the loop does.
    FUZZ_CHECK(r == 0 || r == -1, "result %d", r);
    if (r == 0) FUZZ_CHECK(c.rlength == 0 || fed > size, "peer closed while rlength %d", c.rlength);
    if (c.rhp != nullptr) OVMEM_FREE(c.rhp);
    break;
  }
  close(p[0]);
  if (p[1] >= 0) close(p[1]);
}

void blocking(const uint8_t *stream, size_t size) {
  int fd = memfd_of(stream, size);
  size_t off = 0;
  for (;;) {
    header_t *hp = _ovread_procmsg_sync(fd);
    if (hp == nullptr) break;
    check_message(hp, stream, size, off, false);
    FUZZ_CHECK(hp->asize >= hp->svci.len, "capacity %d below body %d", hp->asize, hp->svci.len);
    FUZZ_CHECK(reinterpret_cast<char *>(hp + 1)[hp->svci.len] == '\0', "body not NUL-terminated");
    off += OVMSG_HDR_SIZE + (size_t)hp->svci.len;
    OVMEM_FREE(hp);
  }
  close(fd);
}

void node_messages(const uint8_t *stream, size_t size) {
  int fd = memfd_of(stream, size);
  size_t off = 0;
  for (;;) {
    header_t *hp = read_nmsg_header_and_data(fd);
    if (hp == nullptr) break;
    check_message(hp, stream, size, off, true);
    if (hp->svci.len > 0)
      FUZZ_CHECK(reinterpret_cast<char *>(hp + 1)[hp->svci.len] == '\0', "body not NUL-terminated");
    off += OVMSG_HDR_SIZE + (size_t)hp->svci.len;
    OVMEM_FREE(hp);
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  if (size < 1) return 0;
  const size_t piece = (size_t)data[0] % 97 + 1;
  peer_channel(data + 1, size - 1, piece);
  blocking(data + 1, size - 1);
  node_messages(data + 1, size - 1);
  return 0;
}
