// Registration with the node's manager: connect to its socket moxd, send REGISTER and keep the
// connection as the process's channel for commands, replies and log lines. The reply carries
// what the process needs to attach shared memory.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ovipc.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"

int _ovmox_reply_timeout = OVMOX_REPLY_TIMEOUT;

namespace {

constexpr int CONNECT_ATTEMPTS = 20;
constexpr int BACKOFF_STEP_US = 500;
// sun_path holds 108 bytes with the NUL.
constexpr size_t MOX_PATH_MAX = 107;

// Waits step x (random modulo 1,000) microseconds: whole seconds with sleep, the rest with usleep.
void backoff(long step) {
  const long long us = (long long)step * (rand() % 1000);
  if (us >= 1000000) sleep((unsigned)(us / 1000000));
  usleep((useconds_t)(us % 1000000));
}

using Clock = std::chrono::steady_clock;

// Reads exactly n bytes unless the peer closes or the deadline passes: the bytes read (fewer at
// end of file), or -1 with errno (ETIMEDOUT when the time is up).
int read_by(int fd, void *buf, int n, Clock::time_point deadline) {
  char *p = static_cast<char *>(buf);
  int got = 0;
  while (got < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    pollfd pfd{fd, POLLIN, 0};
    const int r = poll(&pfd, 1, (int)std::min<long long>(left, INT_MAX));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) continue;  // the deadline check above ends the wait
    const ssize_t k = read(fd, p + got, (size_t)(n - got));
    if (k < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    if (k == 0) break;
    got += (int)k;
  }
  return got;
}

// The manager's reply, read whole within the time limit (header and any body), or null with
// errno telling why. The reply is header-only; a body is read only to keep the stream whole.
header_t *read_reply(int fd, int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 1);
  header_t h;
  const int n = read_by(fd, &h, (int)sizeof h, deadline);
  if (n != (int)sizeof h) {
    if (n >= 0) errno = n == 0 ? 0 : EPROTO;
    return nullptr;
  }
  if (h.magic != OV_MAGIC || h.svci.len < 0 || h.svci.len > OVPROCMSG_MAX_BODY) {
    errno = EPROTO;
    return nullptr;
  }
  const int len = h.svci.len;
  ov_owned<header_t> hp(static_cast<header_t *>(OVMEM_ALLOC(sizeof(header_t) + (size_t)len + 1, "procmsg", OVMEM_HEADER)));
  if (hp == nullptr) return nullptr;
  *hp = h;
  // The release keeps errno (ovmem_free), so the caller still reads why the read stopped.
  if (read_by(fd, hp.get() + 1, len, deadline) != len) return nullptr;
  reinterpret_cast<char *>(hp.get() + 1)[len] = '\0';
  return hp.release();
}

int register_with(mox_reg_t *reg, int attempts, int flags) {
  if (reg == nullptr) return -1;
  char path[OVMOX_PATH_SIZE];
  if (_get_mox_path(path) < 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00069] Failed to get the MOX path. _get_mox_path failed. ");
    return -1;
  }
  // Processes started together draw different waits.
  srand((unsigned)getpid());

  int fd = -1;
  long step = BACKOFF_STEP_US;
  for (int attempt = 1;; ++attempt) {
    fd = _tproc_connect(path, 0, 0);
    if (fd >= 0) break;
    if (attempts == 1) return -2;  // the single-try programs report nothing themselves
    if (attempt == attempts) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00070] Failed to connect to MOX. path=%s, fd=%d ", path, fd);
      return -2;
    }
    backoff(step);
    step += BACKOFF_STEP_US;
  }

  ov_owned<header_t> own(_ovheader_msg_make(REGISTER, 0));
  header_t *hp = own.get();
  if (hp == nullptr) {
    close(fd);
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00071] Failed to make a register message to send to MOX. ");
    return -1;
  }
  hp->type = _orvane_my_tproc;
  hp->rcode = reg->input1;
  hp->etc = reg->input2;
  hp->svci.cd = (int)getpid();
  hp->svci.flags = flags;
  if (reg->svrname != nullptr) std::strncpy(hp->svci.name, reg->svrname, sizeof hp->svci.name - 1);
  if (_ovwrite_procmsg_sync(fd, hp) < 0) {
    close(fd);
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00072] Failed to send register message to MOX. ");
    return -1;
  }

  ovlog_trace("_register_to_mox: waiting for MOX reply");
  ov_owned<header_t> reply(read_reply(fd, _ovmox_reply_timeout));
  const header_t *rp = reply.get();
  if (rp == nullptr) {
    close(fd);
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00073] Failed to get register response from MOX. ");
    return -1;
  }
  int result;
  if (rp->msgtype == ovmsg_reply_ok(REGISTER)) {
    reg->moxfd = fd;
    reg->shmkey = (key_t)rp->etc;
    reg->shmkey2 = rp->clen;
    reg->shmsize = rp->txclii;
    reg->id1 = rp->rcode;
    reg->id2 = rp->svci.cd;
    reg->id3 = rp->clid;
    reg->seqno = rp->xid.seqno;
    reg->flags = rp->svci.flags;
    result = 1;
  } else if (rp->msgtype == ovmsg_reply_err(REGISTER)) {
    close(fd);
    reg->errcode = rp->rcode;
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[COM-00075] Failed to register with MOX. MOX responded with failure status. status=0x%x ",
          (unsigned)rp->rcode);
    result = -3;
  } else {
    close(fd);
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00074] Failed to register with MOX. Unexpected response type %d. ",
          rp->msgtype);
    result = -1;
  }
  return result;
}

}  // namespace

int _get_mox_path(char *path) {
  if (path == nullptr) return -1;
  std::string p;
  const char *dir = std::getenv("ORVANE_PATHDIR");
  if (dir != nullptr) {
    p = dir;
    if (p.empty() || p.back() != '/') p += '/';
    p += "moxd";
  } else if ((dir = std::getenv("ORVANEDIR")) != nullptr) {
    p = dir;
    if (p.empty() || p.back() != '/') p += '/';
    p += "path/moxd";
  } else {
    return -1;
  }
  // A path that a Unix socket address cannot hold would connect somewhere else.
  if (p.size() > MOX_PATH_MAX) return -1;
  std::memcpy(path, p.c_str(), p.size() + 1);
  return 1;
}

int _register_to_mox(mox_reg_t *reg) { return register_with(reg, CONNECT_ATTEMPTS, 0); }

int _register_to_mox_once(mox_reg_t *reg) { return register_with(reg, 1, 0); }

int _register_to_mox_once_flags(mox_reg_t *reg, int flags) { return register_with(reg, 1, flags); }
