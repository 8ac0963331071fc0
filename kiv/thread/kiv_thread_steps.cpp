// The steps of the handler core that run on helper threads: reading a piece of a static file,
// sendfile, file writes and deletes, DNS re-resolution, and the translation of the results of
// the TLS, authentication, gzip and WebDAV bodies that other areas supply.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "cache/kiv_cache.h"
#include "cache/kiv_cache_disk.h"
#include "dav/kiv_dav.h"
#include "gzip/kiv_gzip.h"
#include "htmls/kiv_htmls.h"
#include "http_hdr.h"
#include "ovhttp_access.h"
#include "htmls/kiv_htmls_auth.h"
#include "htmls/kiv_htmls_index.h"
#include "kiv.h"
#include "kiv_thread.h"
#include "kiv_thread_int.h"
#include "kiv_thread_steps.h"
#include "tls/kiv_tls.h"
#include "ovconfig.h"
#include "ovlog.h"
#include "ovproc.h"
#include "ovreply.h"
#include "rproxy/kiv_rproxy.h"

ssize_t (*wtask_sendfile_call)(int out_fd, int in_fd, off_t *offset, size_t count) = ::sendfile;

namespace {

void fail(wtask_s *task, int err, const char *text) {
  task->wtask_result = -1;
  task->wtask_errno = err;
  task->wtask_result_errstr = text;
}

cli_t *client_of(const wtask_s *task) { return static_cast<cli_t *>(wtask_cli(task)); }

void set_lotime(cli_t *c) {
  const time_t now = time(nullptr);
  ov_relaxed_store(c->lotime, now);
  if (cli_stat_base != nullptr && c->no >= 0) ov_relaxed_store(cli_stat_base[c->no].lotime, now);
}

// Creates the missing directories above path (never world-writable, whatever the umask).
void make_parents(const char *path) {
  char dir[KIVC_PATH_SIZE];
  std::snprintf(dir, sizeof(dir), "%s", path);
  for (char *p = dir + 1; *p != '\0'; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    mkdir(dir, DAV_DIR_MODE);
    *p = '/';
  }
}

// The client's compression state while its reply is compressed, else 0: sendfile would bypass
// the engine.
int compress_state(const cli_t *c) { return kiv_gzip_ctx(c) != nullptr ? c->compress : COMPRESS_UNDECIDED; }

}  // namespace

cli_s *wtask_cli(const wtask_s *task) {
  return task->object_type == WTASK_OBJ_CLI ? static_cast<cli_s *>(task->object) : nullptr;
}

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
    w.file_fd = open(c->realpath, O_RDONLY | O_CLOEXEC);
    if (w.file_fd < 0) {
      w.file_fd = -1;
      fail(task, errno, "[ERR-05027] File open error.");
      return -1;
    }
    c->aworker.whtml.file_fd = w.file_fd;
  }
  const bool plain = (c->clitype & CLITYPE_TLS) == 0 && !kiv_cli_http2(c);
  // An HTTP/2 connection's writer frames a large body straight from the file, over TLS too: the
  // file is only opened here.
  const bool by_loop = (plain && wtask_sendfile_threshold > 0 && w.rem_fsize >= wtask_sendfile_threshold) ||
                       (kiv_cli_http2(c) && w.rem_fsize >= WTASK_H2_FILE_MIN && (task->type & WTASK_GZIP) == 0);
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
      fail(task, errno, "[ERR-05006] File read failed.");
      return -1;
    }
    if (n == 0) {
      // The file is shorter than it was when the reply was planned.
      fail(task, 0, "[ERR-05007] An unexpected file size occurred.");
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

void wtask_step_readfile(wtask_s *task) { wtask_process_readfile(task); }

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
      fail(task, errno, "[ERR-05005] A disconnection occurred during a sendfile.");
      break;
    } else if (errno == EINTR && ++eintr <= WTASK_SENDFILE_EINTR_RETRIES) {
      continue;
    } else if (errno == EAGAIN && !blocking) {
      task->wtask_result = 0;
      task->wtask_errno = EAGAIN;
      break;
    } else if (errno == EAGAIN) {
      fail(task, 0, "[ERR-05002] A client timeout expired while processing a sendfile.");
      break;
    } else {
      fail(task, errno, "[ERR-05003] An error occurred during a sendfile");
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

void wtask_step_sendfile(wtask_s *task) { wtask_process_sendfile(task); }

// --- File writes and deletes ---

int process_filecreate(wtask_s *task) {
  const char *path = static_cast<const char *>(task->object);
  const char *bytes = static_cast<const char *>(task->whtml.ctx);
  // The file is replaced, never written through: a link planted at its name would send the
  // handler's bytes wherever it points.
  struct stat st;
  if (lstat(path, &st) == 0 && (!S_ISREG(st.st_mode) || access(path, W_OK) != 0)) {
    fail(task, EACCES, "[ERR-05033] File mode error.");
    return -1;
  }
  // A reader (a handler starting now) sees the old file or the new one, never half of one.
  char tmp[KIVC_PATH_SIZE];
  // mkostemp leaves its template undefined after a failure: each try writes it again.
  auto open_tmp = [&]() {
    if (std::snprintf(tmp, sizeof tmp, "%s.XXXXXX", path) >= static_cast<int>(sizeof tmp)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    return mkostemp(tmp, O_CLOEXEC);
  };
  int fd = open_tmp();
  if (fd < 0 && errno == ENOENT) {
    make_parents(path);
    fd = open_tmp();
  }
  if (fd < 0) {
    fail(task, errno, "[ERR-05027] File open error.");
    return -1;
  }
  int done = 0;
  while (done < task->woffset) {
    const ssize_t n = write(fd, bytes + done, static_cast<size_t>(task->woffset - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fail(task, errno, "[ERR-05029] File write error.");
      close(fd);
      unlink(tmp);
      return -1;
    }
    done += static_cast<int>(n);
  }
  if (fchmod(fd, 0640) != 0 || fsync(fd) != 0) {
    fail(task, errno, "[ERR-05305] An error was returned from the fsync function for dynamic routing config file.");
    close(fd);
    unlink(tmp);
    return -1;
  }
  close(fd);
  if (rename(tmp, path) != 0) {
    fail(task, errno, "[ERR-05029] File write error.");
    unlink(tmp);
    return -1;
  }
  return 0;
}

int process_filedelete(wtask_s *task) {
  const char *path = static_cast<const char *>(task->object);
  struct stat st;
  if (stat(path, &st) != 0) {
    fail(task, errno, "[ERR-05031] The file does not exist.");
    return -1;
  }
  if (S_ISDIR(st.st_mode)) {
    if (rmdir(path) != 0) {
      fail(task, errno, "[ERR-05034] File delete error.");
      return -1;
    }
  } else if (S_ISREG(st.st_mode) && unlink(path) != 0) {
    fail(task, errno, "[ERR-05032] File unlink error.");
    return -1;
  }
  return 0;
}

void wtask_step_filecreate(wtask_s *task) {
  task->wtask_result = 1;
  if (process_filecreate(task) != 0) task->wtask_result = -1;
}

void wtask_step_filedelete(wtask_s *task) {
  task->wtask_result = 1;
  if (process_filedelete(task) != 0) task->wtask_result = -1;
}

// --- DNS re-resolution ---

void wtask_step_dns(wtask_s *task) {
  const auto *rp = static_cast<const reverse_proxy_info_t *>(task->object);
  const int P = _shmc.sysinfo != nullptr ? _shmc.sysinfo->reverse_proxy_count : 0;
  const int i = static_cast<int>(rp - _shmc.reverse_proxy);
  if (rp == nullptr || _shms.rproxy == nullptr || i < 0 || i >= P) {
    fail(task, -1, "[ERR-00120] Worker error. {no reverse proxy}");
    return;
  }
  rproxy_stat_t &st = _shms.rproxy[static_cast<int64_t>(my_kivi) * P + i];
  // The one-second DNS timer must not submit the entry again while it resolves.
  ov_relaxed_store(st.dns_ttl, INT_MAX);
  char host[sizeof(st.server_sa.addrstr)];
  std::snprintf(host, sizeof(host), "%s", st.server_sa.addrstr);
  const int n = ov_sockaddr_info_get(&task->new_sa, host, st.server_sa.family, st.server_sa.port);
  ovlog(OVLOGGER_KIV, OVLOG_INFO,
        "[KIV-00496] Reverse proxy. ServerAddress(Domain: %s) may be changed. Retry DNS resolution. rproxyi=%d, n=%d",
        host, i, n);
  task->wtask_result = n < 0 ? -1 : rproxy_get_ttl_dns(host);
}

// --- Steps whose bodies other areas supply ---

int (*wtask_ovssl_accept)(wtask_s *task) = kiv_tls_worker_accept;

void wtask_step_ssl_accept(wtask_s *task) {
  task->wtask_errno = 0;
  // ovSSL_accept with the mapping-table slot set around it. Its 2 (done) gives 1, 1 (again) 0,
  // 0 (peer closed) -2 and anything else -1; on 0 and -1 the object's TLS pointer is cleared.
  const int r = wtask_ovssl_accept != nullptr ? wtask_ovssl_accept(task) : -1;
  task->wtask_result = r == 2 ? 1 : r == 1 ? 0 : r == 0 ? -2 : -1;
  if (task->wtask_result < 0 && task->wtask_result_errstr == nullptr) {
    task->wtask_errno = -1;
    task->wtask_result_errstr = "[ERR-00120] Worker error. {not available}";
  }
}

int (*wtask_ovssl_connect)(wtask_s *task) = kiv_tls_worker_connect;

void wtask_step_ssl_connect(wtask_s *task) {
  task->wtask_errno = 0;
  // ovSSL_connect: 2 (done) gives 1, 1 (must write) 0, 5 (waits for the back end) 2, 0 (peer
  // closed) -2 and anything else -1; on 0 and -1 the connection's TLS pointer is cleared.
  const int r = wtask_ovssl_connect != nullptr ? wtask_ovssl_connect(task) : -1;
  task->wtask_result = r == 2 ? 1 : r == 1 ? 0 : r == 5 ? 2 : r == 0 ? -2 : -1;
}

void wtask_step_ssl_read(wtask_s *task) { kiv_tls_worker_read(task); }

void wtask_step_ssl_write(wtask_s *task) { kiv_tls_worker_write(task); }

void wtask_step_dav_put(wtask_s *task) {
  // A later upload piece is a bare continuation message: its open file says what it is.
  const bool upload = task->whtml.file_fd >= 0 || [task] {
    const int method = reinterpret_cast<const http_hdr *>(task->whtml.request + 1)->method;
    return method == OV_METHOD_PUT || method == OV_METHOD_POST;
  }();
  if ((upload ? parse_process_put_method(task) : parse_process_delete_method(task)) != 0) task->wtask_result = -1;
}
void wtask_step_dav_mkcol(wtask_s *task) { task->wtask_result = parse_process_mkcol_method(task) == 0 ? 1 : -1; }
void wtask_step_dav_copy(wtask_s *task) { task->wtask_result = parse_process_copymove_method(task) == 0 ? 1 : -1; }
void wtask_step_dav_propfind(wtask_s *task) {
  if (parse_process_propfind_method(task) != 0) task->wtask_result = -1;
}
void wtask_step_dirindex(wtask_s *task) { task->wtask_result = make_directory_index(task) == 0 ? 1 : -1; }
void wtask_step_byterange(wtask_s *task) { htmls_range_step(task); }
// The engine's 0 (piece done) is the task's success; its -1 (a compression error) becomes -2 so
// that the completion can switch compression off, its -2 (already finished) a plain -1.
void wtask_step_gzip(wtask_s *task) {
  const int r = http_compress_response(task);
  task->wtask_result = r == 0 ? 1 : r == -1 ? -2 : -1;
  // A copy for the response cache holds the reply as the client gets it: compressed.
  if (task->wtask_result == 1 && task->whtml.cache_hp != nullptr)
    cache_follow_compressed(&task->whtml.cache_hp, task->whp, kiv_gzip_ctx(client_of(task)));
}

void wtask_step_authent(wtask_s *task) {
  header_t *rhp = task->whtml.request;
  const int r = rhp != nullptr ? _authent_check(rhp, rhp->rcode) : AUTHENT_REFUSED;
  // Credentials in a scheme the section does not take are no credentials for it: the client gets
  // the section's challenge, which names the scheme to use.
  task->wtask_result = r == AUTHENT_OK ? 1 : 0;
}
