// Reading one message from a handler connection in blocking mode, for the calls that ask the
// handler something in the middle of a service and wait for its answer. The loop reads the same
// connections without blocking; such a call holds the connection for the time of its wait.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "nort.h"
#include "ovipc.h"
#include "ovmem.h"

namespace {

constexpr int FIRST_BLOCK = 2000;

// Bodies in these encodings are not taken by this reader.
bool refused_encoding(int type) { return type == 1 || type == 2 || type == 7; }

bool is_reply_to(const header_t *hp, const header_t *request) {
  const int d = hp->msgtype - request->msgtype;
  return d == 1000 || d == 2000 || d == 3000;
}

// A failed or short read: the handler has gone (28, the connection closed), or 3 / 7.
void read_failed(srv_kivc_t *c, int got, int err) {
  if (got >= 0 || err == EPIPE) {
    nort_tperrno = NORT_ECLOSE;
    kivc_close(c);
    return;
  }
  nort_tperrno = err == EAGAIN ? NORT_EBLOCK : NORT_EOS;
}

int read_exact(srv_kivc_t *c, void *buf, int n) {
  const int got = _ovreadn(c->fd, buf, n);
  if (got == n) return 1;
  read_failed(c, got, errno);
  return -1;
}

// Reads n body bytes and drops them, so the stream goes on with the next header.
int skip_body(srv_kivc_t *c, int n) {
  char buf[4096];
  while (n > 0) {
    const int k = std::min(n, (int)sizeof buf);
    if (read_exact(c, buf, k) < 0) return -1;
    n -= k;
  }
  return 1;
}

// One header into a fresh block sized for its body; null with tperrno set.
header_t *read_header(srv_kivc_t *c) {
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(FIRST_BLOCK, "nort csmsg", OVMEM_SERVER));
  if (hp == nullptr) {
    nort_report("NORT1801: malloc error: %d", FIRST_BLOCK);
    nort_tperrno = NORT_EOS;
    return nullptr;
  }
  if (read_exact(c, hp, OVMSG_HDR_SIZE) < 0) {
    OVMEM_FREE(hp);
    return nullptr;
  }
  if (hp->magic != OV_MAGIC) {
    nort_report("NORT1802: magic number error: magic = %d, msgtype = %d", hp->magic, hp->msgtype);
    nort_tperrno = NORT_ESYSTEM;
    OVMEM_FREE(hp);
    return nullptr;
  }
  // The block is sized by the body length alone: the sender's allocation size says nothing about
  // what follows and could ask for any amount of memory.
  const int len = hp->svci.len;
  if (len < 0 || len > OVPROCMSG_MAX_BODY) {
    nort_report("NORT1803: realloc error: %d", len);
    nort_tperrno = NORT_EOS;
    OVMEM_FREE(hp);
    // What follows the header cannot be told apart from the next message any more.
    kivc_close(c);
    return nullptr;
  }
  if (OVMSG_HDR_SIZE + len > FIRST_BLOCK) {
    auto *grown = static_cast<header_t *>(OVMEM_REALLOC(hp, (size_t)(OVMSG_HDR_SIZE + len), "nort csmsg", OVMEM_SERVER));
    if (grown == nullptr) {
      nort_report("NORT1803: realloc error: %d", OVMSG_HDR_SIZE + len);
      nort_tperrno = NORT_EOS;
      OVMEM_FREE(hp);
      skip_body(c, len);
      return nullptr;
    }
    hp = grown;
  }
  hp->asize = std::max(len, FIRST_BLOCK - OVMSG_HDR_SIZE);
  return hp;
}

header_t *read_message(srv_kivc_t *c, header_t *request) {
  for (;;) {
    header_t *hp = read_header(c);
    if (hp == nullptr) return nullptr;
    const int len = hp->svci.len;
    const bool wanted = request == nullptr || is_reply_to(hp, request);
    if (!wanted || (len > 0 && refused_encoding(hp->type))) {
      const int type = hp->type;
      OVMEM_FREE(hp);
      if (skip_body(c, len) < 0) return nullptr;
      if (!wanted) continue;
      nort_report("NORT1804: message body of type %d is not accepted", type);
      nort_tperrno = NORT_ESYSTEM;
      return nullptr;
    }
    if (len > 0 && read_exact(c, hp + 1, len) < 0) {
      OVMEM_FREE(hp);
      return nullptr;
    }
    if (request == nullptr || len > 0) {
      if (request != nullptr) OVMEM_FREE(request);
      return hp;
    }
    // A reply without a body comes back in the request's own block, which keeps its size.
    const int asize = request->asize;
    std::memcpy(request, hp, OVMSG_HDR_SIZE);
    request->asize = asize;
    OVMEM_FREE(hp);
    return request;
  }
}

}  // namespace

header_t *nort_read_from_kiv(srv_kivc_t *c, header_t *request) {
  nort_tperrno = 0;
  if (c == nullptr || c->fd < 0) {
    nort_tperrno = NORT_ECLOSE;
    return nullptr;
  }
  const int fd = c->fd;
  const int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  header_t *hp = read_message(c, request);
  if (c->fd == fd) fcntl(fd, F_SETFL, fl);
  return hp;
}
