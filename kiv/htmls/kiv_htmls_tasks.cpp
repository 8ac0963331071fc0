// The static server's bodies of worker tasks, placed in the task table at start: reading a piece
// of a static file (offered to the disk cache first), sendfile of a large reply on a sendfile
// thread, the directory listing and the translation of the password check's result.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cache/kiv_cache_disk.h"
#include "gzip/kiv_gzip.h"
#include "htmls/kiv_htmls.h"
#include "htmls/kiv_htmls_auth.h"
#include "htmls/kiv_htmls_index.h"
#include "kiv.h"
#include "ovauth.h"
#include "ovconfig.h"
#include "ovproc.h"
#include "ovreply.h"
#include "thread/kiv_thread.h"

ssize_t (*wtask_sendfile_call)(int out_fd, int in_fd, off_t *offset, size_t count) = ::sendfile;

namespace {

cli_t *client_of(const wtask_s *task) { return static_cast<cli_t *>(wtask_cli(task)); }

void set_lotime(cli_t *c) {
  const time_t now = time(nullptr);
  ov_relaxed_store(c->lotime, now);
  if (cli_stat_base != nullptr && c->no >= 0) ov_relaxed_store(cli_stat_base[c->no].lotime, now);
}

// The client's compression state while its reply is compressed, else 0: sendfile would bypass
// the engine.
int compress_state(const cli_t *c) { return kiv_gzip_ctx(c) != nullptr ? static_cast<int>(c->compress) : COMPRESS_UNDECIDED; }

}  // namespace

int wtask_sendfile_timeout(const cli_s *c) {
  int timeout = _shmc.node != nullptr ? _shmc.node->timeout : 0;
  if (c != nullptr && _shmc.node != nullptr && c->vhosti >= 0 && c->vhosti < _shmc.node->vhost_count &&
      _shmc.vhost[c->vhosti].timeout > 0)
    timeout = _shmc.vhost[c->vhosti].timeout;
  return (timeout + 1) / 2;
}

// --- Read step ---

int wtask_process_readfile(wtask_s *task) {
  cli_t *c = client_of(task);
  whtml_s &w = task->whtml;
  check_disk_cache(task);
  if (w.file_fd == -1) {
    w.file_fd = open(kivc_paths(c)->realpath, O_RDONLY | O_CLOEXEC);
    if (w.file_fd < 0) {
      w.file_fd = -1;
      wtask_fail(task, errno, "[ERR-05027] File open error.");
      return -1;
    }
    kiv_aworker(c).whtml.file_fd = w.file_fd;
  }
  const bool plain = kiv_cli_writes_in_place(c);
  // A carriage that frames bodies frames a large one straight from the file, over TLS too: the
  // file is only opened here.
  const bool by_loop = (plain && wtask_sendfile_threshold > 0 && w.rem_fsize >= wtask_sendfile_threshold) ||
                       (kiv_cli_transport(c).body_framed && w.rem_fsize >= WTASK_H2_FILE_MIN && (task->type & WTASK_GZIP) == 0);
  if (by_loop && (task->type & WTASK_BYTERANGE) == 0 && w.cache_hp == nullptr && compress_state(c) <= 1) {
    w.use_sendfile = 1;
    task->wtask_result = 0;
    return 0;
  }
  task->wtask_result = 1;
  char *at = reinterpret_cast<char *>(task->whp) + OVMSG_HDR_SIZE;
  int want = w.fread_size;
  while (want > 0) {
    const ssize_t n = read(w.file_fd, at + task->roffset, static_cast<size_t>(want));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      wtask_fail(task, errno, "[ERR-05006] File read failed.");
      return -1;
    }
    if (n == 0) {
      // The file is shorter than it was when the reply was planned.
      wtask_fail(task, 0, "[ERR-05007] An unexpected file size occurred.");
      return -1;
    }
    task->roffset += static_cast<int>(n);
    w.rem_fsize -= n;
    want -= static_cast<int>(n);
  }
  // A copy that cannot grow is dropped; the reply itself goes on.
  if (w.cache_hp != nullptr && compress_state(c) < COMPRESS_YES &&
      write_to_obuf(at + task->roffset - w.fread_size, w.fread_size, &w.cache_hp) < 0)
    w.cache_hp = nullptr;
  w.fread_size = 0;
  task->whp->svci.len = task->roffset;
  if ((task->type & WTASK_GZIP) != 0 && w.rem_fsize <= 0) set_compress_context_flag(kiv_gzip_ctx(c), GZF_LAST);
  return 1;
}

void htmls_readfile_body(wtask_s *task) { wtask_process_readfile(task); }

// --- Sendfile step ---

int wtask_process_sendfile(wtask_s *task) {
  cli_t *c = client_of(task);
  whtml_s &w = task->whtml;
  task->wtask_result = 0;
  task->wtask_errno = 0;
  task->wtask_result_errstr = nullptr;
  const int sock = task->object_fd;
  bool blocking = false;
  if (w.rem_fsize > cli_sendbufsize) {
    // A slow client blocks only this thread, and only until the send time-out.
    struct timeval tv = {wtask_sendfile_timeout(c), 0};
    if (setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0) {
      _ovclr_fl(sock, O_NONBLOCK);
      blocking = true;
    }
  }
  if (w.fread_size <= 0) w.fread_size = static_cast<int>(std::min<int64_t>(w.read_unit, w.rem_fsize));
  int eintr = 0;
  for (;;) {
    if (c != nullptr) set_lotime(c);
    // From the offset of the bytes sent so far, as the loop sends: the two take turns on one reply.
    off_t at = static_cast<off_t>(w.total_write);
    const ssize_t n = wtask_sendfile_call(sock, w.file_fd, &at, static_cast<size_t>(w.fread_size));
    if (n > 0) {
      eintr = 0;
      w.total_write += n;
      w.rem_fsize -= n;
      w.fread_size -= static_cast<int>(n);
    } else if (n == 0) {
      wtask_fail(task, errno, "[ERR-05005] A disconnection occurred during a sendfile.");
      break;
    } else if (errno == EINTR && ++eintr <= WTASK_SENDFILE_EINTR_RETRIES) {
      continue;
    } else if (errno == EAGAIN && !blocking) {
      task->wtask_result = 0;
      task->wtask_errno = EAGAIN;
      break;
    } else if (errno == EAGAIN) {
      wtask_fail(task, 0, "[ERR-05002] A client timeout expired while processing a sendfile.");
      break;
    } else {
      wtask_fail(task, errno, "[ERR-05003] An error occurred during a sendfile");
      break;
    }
    if (w.fread_size > 0) continue;
    if (w.rem_fsize < 1) {
      task->wtask_result = 1;
      break;
    }
    w.fread_size = static_cast<int>(std::min<int64_t>(w.read_unit, w.rem_fsize));
  }
  if (blocking) _ovset_fl(sock, O_NONBLOCK);
  return task->wtask_result;
}

void htmls_sendfile_body(wtask_s *task) { wtask_process_sendfile(task); }

// --- Directory listings and credentials ---

void htmls_dirindex_body(wtask_s *task) { task->wtask_result = make_directory_index(task) == 0 ? 1 : -1; }

void htmls_authent_body(wtask_s *task) {
  header_t *rhp = task->whtml.request;
  if (rhp != nullptr && task->whtml.ctx == htmls_authent_repeat_mark()) {
    task->wtask_result = 1;
    return;
  }
  const int r = rhp != nullptr ? _authent_check(rhp, rhp->rcode) : AUTHENT_REFUSED;
  // Credentials in a scheme the section does not take are no credentials for it: the client gets
  // the section's challenge, which names the scheme to use.
  task->wtask_result = r == AUTHENT_OK ? 1 : 0;
}
