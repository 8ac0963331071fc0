// The WebDAV bodies of worker tasks as the task table runs them, and the file tasks the handler
// gives the last worker: a whole file written in place of the old one (the REST routing
// configuration), a file deleted (a POSVC upload's temporary file), with their request adapters
// and completions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dav/kiv_dav.h"
#include "http_hdr.h"
#include "kiv.h"
#include "ovhttp_access.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "thread/kiv_thread.h"

namespace {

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

// A file task's path copy, freed by its completion.
char *copy_path(const char *path) {
  const size_t n = strlen(path) + 1;
  char *copy = static_cast<char *>(OVMEM_ALLOC(n, "worker file path", OVMEM_WORKER));
  if (copy == nullptr)
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(n), OVLOG_POS);
  else
    memcpy(copy, path, n);
  return copy;
}

// One worker writes and deletes every file, so that two tasks on one file never overlap.
int last_worker() { return ov_vars != nullptr ? ov_vars->worker_thrs : 0; }

}  // namespace

// --- WebDAV bodies ---

void htmls_dav_put_body(wtask_s *task) {
  // A later upload piece is a bare continuation message: its open file says what it is.
  const bool upload = task->whtml.file_fd >= 0 || [task] {
    const int method = reinterpret_cast<const http_hdr *>(task->whtml.request + 1)->method;
    return method == OV_METHOD_PUT || method == OV_METHOD_POST;
  }();
  if ((upload ? parse_process_put_method(task) : parse_process_delete_method(task)) != 0) task->wtask_result = -1;
}
void htmls_dav_mkcol_body(wtask_s *task) { task->wtask_result = parse_process_mkcol_method(task) == 0 ? 1 : -1; }
void htmls_dav_copy_body(wtask_s *task) { task->wtask_result = parse_process_copymove_method(task) == 0 ? 1 : -1; }
void htmls_dav_propfind_body(wtask_s *task) {
  if (parse_process_propfind_method(task) != 0) task->wtask_result = -1;
}

// --- File writes and deletes ---

int process_filecreate(wtask_s *task) {
  const char *path = static_cast<const char *>(task->object);
  const char *bytes = static_cast<const char *>(task->whtml.ctx);
  // The file is replaced, never written through: a link planted at its name would send the
  // handler's bytes wherever it points.
  struct stat st;
  if (lstat(path, &st) == 0 && (!S_ISREG(st.st_mode) || access(path, W_OK) != 0)) {
    wtask_fail(task, EACCES, "[ERR-05033] File mode error.");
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
    wtask_fail(task, errno, "[ERR-05027] File open error.");
    return -1;
  }
  int done = 0;
  while (done < task->woffset) {
    const ssize_t n = write(fd, bytes + done, static_cast<size_t>(task->woffset - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      wtask_fail(task, errno, "[ERR-05029] File write error.");
      close(fd);
      unlink(tmp);
      return -1;
    }
    done += static_cast<int>(n);
  }
  if (fchmod(fd, 0640) != 0 || fsync(fd) != 0) {
    wtask_fail(task, errno,
               "[ERR-05305] An error was returned from the fsync function for dynamic routing config file.");
    close(fd);
    unlink(tmp);
    return -1;
  }
  close(fd);
  if (rename(tmp, path) != 0) {
    wtask_fail(task, errno, "[ERR-05029] File write error.");
    unlink(tmp);
    return -1;
  }
  return 0;
}

int process_filedelete(wtask_s *task) {
  const char *path = static_cast<const char *>(task->object);
  struct stat st;
  if (stat(path, &st) != 0) {
    wtask_fail(task, errno, "[ERR-05031] The file does not exist.");
    return -1;
  }
  if (S_ISDIR(st.st_mode)) {
    if (rmdir(path) != 0) {
      wtask_fail(task, errno, "[ERR-05034] File delete error.");
      return -1;
    }
  } else if (S_ISREG(st.st_mode) && unlink(path) != 0) {
    wtask_fail(task, errno, "[ERR-05032] File unlink error.");
    return -1;
  }
  return 0;
}

void filecreate_body(wtask_s *task) {
  task->wtask_result = 1;
  if (process_filecreate(task) != 0) task->wtask_result = -1;
}

void filedelete_body(wtask_s *task) {
  task->wtask_result = 1;
  if (process_filedelete(task) != 0) task->wtask_result = -1;
}

int filecreate_request_to_worker(char *bytes, int count, const char *path) {
  if (bytes == nullptr || count <= 0 || path == nullptr || path[0] == '\0') return -1;
  wtask_s *task = wtask_take();
  if (task == nullptr) return -1;
  task->type = WTASK_FILECREATE;
  task->wid = last_worker();
  task->object = const_cast<char *>(path);
  task->object_type = WTASK_OBJ_PATH;
  task->whtml.ctx = bytes;
  task->woffset = count;
  task->callback = filecreate_complete;
  wtask_submit_request(task);
  return 1;
}

void filecreate_complete(wtask_s *task) {
  // The written bytes are the completion's to let go; the path stays with its caller.
  const ov_owned<void> bytes = ov_own(task->whtml.ctx);
  task->whtml.ctx = nullptr;
  const char *path = static_cast<const char *>(task->object);
  if (task->wtask_result == 1)
    ovlog(OVLOGGER_KIV, OVLOG_INFO, "[KIV-00632] Worker(Create File): %s is created(or refreshed).", path);
  else
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00631] Worker(Create File): %s errno=%d ",
          task->wtask_result_errstr != nullptr ? task->wtask_result_errstr : "none", task->wtask_errno);
  wtask_free_descriptor(task);
}

void filedelete_request_to_worker(const char *path) {
  wtask_s *task = wtask_get_descriptor();
  if (task == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00637] Failed to delete temp file for po upload service (POSVC).");
    return;
  }
  char *copy = copy_path(path);
  if (copy == nullptr) {
    wtask_free_descriptor(task);
    return;
  }
  task->type = WTASK_FILEDELETE;
  task->wid = last_worker();
  task->object = copy;
  task->object_type = WTASK_OBJ_PATH;
  task->callback = filedelete_complete;
  wtask_submit_request(task);
}

void filedelete_complete(wtask_s *task) {
  const ov_owned<char> owned_path = ov_own(static_cast<char *>(task->object));
  const char *path = owned_path.get();
  if (task->wtask_result == 1)
    ovlog(OVLOGGER_KIV, OVLOG_INFO, "[KIV-00639] Worker(Delete File for POSVC): %s is deleted.", path);
  else
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00638] Worker(Delete File for POSVC): %s errno=%d ",
          task->wtask_result_errstr != nullptr ? task->wtask_result_errstr : "none", task->wtask_errno);
  wtask_free_descriptor(task);
}
