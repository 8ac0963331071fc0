// Blocking message exchange: exact-length read and write loops, header-building senders and the
// readers that return one whole message in one allocation. Used for request-and-answer talks
// (registration, tools, server processes towards the manager, the manager towards the listener).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "ovipc.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"

int _ovprocio_errno = 0;

namespace {


// Seconds to a poll time-out in milliseconds; 0 or less waits without limit.
int poll_ms(long long sec) {
  if (sec <= 0) return -1;
  return (int)std::min<long long>(sec * 1000, INT_MAX);
}

// One wait for readability, the way a select on a single descriptor behaves: the result is the
// number of ready descriptors (0 on time-out), -1 with errno on failure.
int wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms);
}

// Reads until nbytes are in or the peer closes; the count read, or the failed read's result.
// EINTR is always retried, EAGAIN only when retry_eagain.
int read_until(int fd, void *buf, int nbytes, bool retry_eagain) {
  char *p = static_cast<char *>(buf);
  int got = 0;
  while (got < nbytes) {
    ssize_t n = read(fd, p + got, (size_t)(nbytes - got));
    if (n < 0) {
      if (errno == EINTR || (retry_eagain && errno == EAGAIN)) continue;
      return (int)n;
    }
    if (n == 0) break;
    got += (int)n;
  }
  return got;
}

void copy_name(char (&dst)[16], const char *src) {
  std::memset(dst, 0, sizeof dst);
  if (src != nullptr) std::strncpy(dst, src, sizeof dst - 1);
}

}  // namespace

int _ovreadn(int fd, void *buf, int nbytes) {
  if (fd < 0) return -1;
  if (nbytes <= 0) return 0;
  // A blocking descriptor or one known to be readable is expected, so no wait on EAGAIN.
  const int got = read_until(fd, buf, nbytes, true);
  if (got >= 0) ovlog_trace("read %d bytes", got);
  return got;
}

int _ovpipe_readn(int fd, void *buf, int nbytes) {
  if (fd < 0) return -1;
  if (nbytes <= 0) return 0;
  return read_until(fd, buf, nbytes, false);
}

int _ovreadn_with_timeout(int fd, void *buf, int nbytes, unsigned timeout) {
  if (fd < 0) return -1;
  if (nbytes <= 0) return 0;
  char *p = static_cast<char *>(buf);
  int got = 0;
  const int ms = poll_ms((long long)timeout);
  while (got < nbytes) {
    int r = wait_readable(fd, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) return -1;
    ssize_t n = read(fd, p + got, (size_t)(nbytes - got));
    if (n < 0) {
      if (errno == EAGAIN) continue;
      return (int)n;
    }
    if (n == 0) return 0;
    got += (int)n;
  }
  return nbytes;
}

int _orvane_read_check(int fd, int sec) {
  errno = 0;
  if (sec < 0) {
    // A negative period is invalid for a timed wait, as it was for select.
    errno = EINVAL;
    return -1;
  }
  return wait_readable(fd, sec == 0 ? 0 : poll_ms(sec));
}

int _orvane_read_timeout(int fd, void *buf, int nbytes, int sec, int block) {
  if (fd < 0) return -1;
  if (sec < 0) {
    errno = EINVAL;
    return -1;
  }
  const int ms = sec == 0 ? 0 : poll_ms(sec);
  int r;
  do {
    r = wait_readable(fd, ms);
  } while (r < 0 && errno == EINTR);
  if (r == 0) {
    errno = EINTR;  // callers tell a time-out by EINTR
    return -1;
  }
  if (r < 0) return -1;
  if (block) return _ovreadn(fd, buf, nbytes);
  return (int)read(fd, buf, nbytes > 0 ? (size_t)nbytes : 0);
}

int _ovwriten(int fd, const void *buf, int nbytes) {
  if (fd < 0) return -1;
  if (nbytes <= 0) return 0;
  const char *p = static_cast<const char *>(buf);
  int left = nbytes;
  while (left > 0) {
    ssize_t n = write(fd, p, (size_t)left);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return (int)n;
    }
    left -= (int)n;
    p += n;
  }
  return nbytes;
}

int _ovpipe_writen(int fd, const void *buf, int nbytes) { return _ovwriten(fd, buf, nbytes); }

int _ovwrite_procmsg_sync(int fd, header_t *hp) {
  if (fd < 0 || hp == nullptr || hp->svci.len < 0) return -1;
  const int total = OVMSG_HDR_SIZE + hp->svci.len;
  int n = _ovwriten(fd, hp, total);
  if (n != total) {
    ovlog_trace_errno("write(%d, %p, %d) error: %d", fd, (void *)hp, total, n);
    return -1;
  }
  return 1;
}

namespace {

// A header-only message from this program, written and freed.
int send_header_only(int fd, int msgtype, int data1, int data2, int data3, int flags, int txclii,
                     const char *name) {
  ov_owned<header_t> own(_ovheader_msg_make(msgtype, data1));
  if (own == nullptr) return -3;
  header_t *hp = own.get();
  hp->type = _orvane_my_tproc;
  hp->svci.cd = data2;
  hp->etc = data3;
  hp->svci.flags = flags;
  hp->txclii = txclii;
  hp->asize = 0;
  hp->svci.len = 0;
  if (name != nullptr) copy_name(hp->svci.name, name);
  return _ovwrite_procmsg_sync(fd, hp);
}

}  // namespace

int _ovsend_procmsg_nodata(int fd, int msgtype, int data1, int data2, int flags) {
  return send_header_only(fd, msgtype, data1, data2, 0, flags, 0, nullptr);
}

int _ovsend_procmsg_nodata_3(int fd, int msgtype, int data1, int data2, int data3, int64_t flags) {
  const uint64_t word = (uint64_t)flags;
  return send_header_only(fd, msgtype, data1, data2, data3, (int)(uint32_t)word, (int)(uint32_t)(word >> 32),
                          nullptr);
}

int _ovsend_procmsg_nodata_name(int fd, int msgtype, int data1, int data2, int data3, const char *name) {
  return send_header_only(fd, msgtype, data1, data2, data3, 0, 0, name);
}

int _ovsend_procmsg_nodata_svcname(int fd, int msgtype, const char *svcname, int data1, int data2, int flags) {
  return send_header_only(fd, msgtype, data1, data2, 0, flags, 0, svcname);
}

header_t *_ovprocmsg_make_data(int msgtype, int data1, int data2, int flags, int datalen, const void *data,
                               const char *label, const char *site) {
  if (datalen < 0) datalen = 0;
  const int size = OVMSG_HDR_SIZE + datalen;
  header_t *hp = ovmsg_alloc(_orvane_my_tproc, msgtype, datalen, label, OVMEM_HEADER);
  if (hp == nullptr) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d %s", size,
                site);
    return nullptr;
  }
  hp->rcode = data1;
  hp->svci.cd = data2;
  hp->svci.flags = flags;
  hp->svci.len = hp->asize = datalen;
  if (datalen > 0) {
    // Without data the body is sent cleared rather than with whatever the heap held.
    if (data != nullptr)
      std::memcpy(hp + 1, data, (size_t)datalen);
    else
      std::memset(hp + 1, 0, (size_t)datalen);
  }
  return hp;
}

int _ovsend_procmsg_data(int fd, int msgtype, int data1, int data2, int flags, int datalen, const void *data) {
  ov_owned<header_t> hp(_ovprocmsg_make_data(msgtype, data1, data2, flags, datalen, data, "procmsg", "procbio.c:389"));
  if (hp == nullptr) return -1;
  return _ovwrite_procmsg_sync(fd, hp.get());
}

namespace {

// Source positions of the coded lines; the time-out variant has its own.
struct read_sites {
  const char *alloc, *grow, *magic, *short_hdr, *short_body;
};
constexpr read_sites plain_sites{"procbio.c:63", "procbio.c:112", "procbio.c:87", "procbio.c:77", "procbio.c:133"};
constexpr read_sites timeout_sites{"procbio.c:163", "procbio.c:211", "procbio.c:186", "procbio.c:177",
                                   "procbio.c:230"};

// timeout < 0: no limit at all (plain reader); otherwise only the first header byte is awaited
// with a limit.
header_t *read_procmsg(int fd, int timeout, const read_sites &at) {
  if (fd < 0) return nullptr;
  _ovprocio_errno = 0;
  ov_owned<header_t> own(static_cast<header_t *>(OVMEM_ALLOC(OVPROCMSG_MIN_BLOCK, "procmsg", OVMEM_HEADER)));
  header_t *hp = own.get();
  if (hp == nullptr) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d %s",
                OVPROCMSG_MIN_BLOCK, at.alloc);
    _ovprocio_errno = -3;
    return nullptr;
  }
  int n = timeout < 0 ? _ovreadn(fd, hp, OVMSG_HDR_SIZE) : _orvane_read_timeout(fd, hp, OVMSG_HDR_SIZE, timeout, 1);
  if (n == 0) return nullptr;
  if (n != OVMSG_HDR_SIZE) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00056] readn failed. status=%d, size=%d %s", n, OVMSG_HDR_SIZE,
                at.short_hdr);
    _ovprocio_errno = -1;
    return nullptr;
  }
  if (hp->magic != OV_MAGIC) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00055] Unexpected magic value in message. msgtype=%d, magic=0x%x %s",
          hp->msgtype, (unsigned)hp->magic, at.magic);
    _ovprocio_errno = -1;
    return nullptr;
  }
  hp->asize = OVPROCMSG_MIN_ASIZE;
  const int len = hp->svci.len;
  if (len == 0) {
    // Callers read a body as text whatever its length; an empty one must not show the block's
    // old bytes.
    reinterpret_cast<char *>(hp + 1)[0] = '\0';
    return own.release();
  }
  if (len < 0 || len > OVPROCMSG_MAX_BODY) {
    // Nothing is read of a body no sender can have meant; the stream cannot be followed.
    errno = EMSGSIZE;
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00056] readn failed. status=%d, size=%d %s", 0, len,
                at.short_body);
    _ovprocio_errno = -1;
    return nullptr;
  }
  if ((long long)len + OVMSG_HDR_SIZE + 1 > OVPROCMSG_MIN_BLOCK) {
    const long long size = (long long)len + OVMSG_HDR_SIZE + 1;
    auto *bigger = static_cast<header_t *>(OVMEM_REALLOC(hp, (size_t)size, "procmsg", OVMEM_HEADER));
    if (bigger == nullptr) {
      ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d %s",
                  (int)std::min<long long>(size, INT_MAX), at.grow);
      _ovprocio_errno = -3;
      return nullptr;
    }
    (void)own.release();  // the old block is gone; a refused growth leaves it owned
    own.reset(hp = bigger);
    hp->asize = len + 1;
  }
  n = _ovreadn(fd, hp + 1, len);
  if (n != len) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00056] readn failed. status=%d, size=%d %s", n, len,
                at.short_body);
    _ovprocio_errno = -1;
    return nullptr;
  }
  reinterpret_cast<char *>(hp + 1)[len] = '\0';
  return own.release();
}

}  // namespace

header_t *_ovread_procmsg_sync(int fd) { return read_procmsg(fd, -1, plain_sites); }

header_t *_ovread_procmsg_sync_timeout(int fd, int timeout) {
  return read_procmsg(fd, timeout < 0 ? 0 : timeout, timeout_sites);
}
