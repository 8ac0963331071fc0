/* Keyed text files, rewritten through a synced temporary file beside the original. */
#include "ovkeyfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The whole existing file, or an empty one when it does not exist. */
static int read_all(const char *path, char **data, size_t *len, struct stat *st, int *exists) {
  *data = NULL;
  *len = 0;
  *exists = 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  if (fstat(fd, st) < 0) {
    close(fd);
    return -1;
  }
  *exists = 1;
  /* One byte more than the reported size lets a file that has not grown reach its end without a
     realloc, and keeps the size of an empty file's buffer above 0. */
  size_t cap = (size_t)st->st_size + 1, n = 0;
  char *buf = malloc(cap);
  for (;;) {
    if (buf == NULL) break;
    if (n == cap) {
      char *more = realloc(buf, cap * 2);
      if (more == NULL) break;
      buf = more;
      cap *= 2;
    }
    ssize_t r = read(fd, buf + n, cap - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      /* close and free may change errno, so the cause of the failed read is kept across them. */
      int err = errno;
      close(fd);
      if (r < 0) {
        free(buf);
        errno = err;
        return -1;
      }
      *data = buf;
      *len = n;
      return 0;
    }
    n += (size_t)r;
  }
  free(buf);
  close(fd);
  errno = ENOMEM;
  return -1;
}

static int write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

/* Next line of data[*pos..len): its text (start, len) and whether a line end follows. */
static void next_line(const struct ov_keyfile *kf, const char *data, size_t len, size_t *pos, const char **line,
                      size_t *line_len) {
  size_t i = *pos;
  *line = data + i;
  if (!kf->split_pieces) {
    const char *nl = memchr(data + i, '\n', len - i);
    size_t end = nl != NULL ? (size_t)(nl - data) : len;
    *line_len = end - i;
    *pos = nl != NULL ? end + 1 : len;
    return;
  }
  /* In this mode a piece ends at a newline, at byte 0x04 or after OV_KEYFILE_PIECE bytes. An end
     byte right at the limit is still consumed, so it does not yield an extra empty piece. */
  size_t end = i;
  while (end < len && end - i < OV_KEYFILE_PIECE && data[end] != '\n' && data[end] != 0x04) ++end;
  *line_len = end - i;
  *pos = end < len && (data[end] == '\n' || data[end] == 0x04) ? end + 1 : end;
  /* A CR goes only when a newline follows it; one before 0x04 or at the size limit is data. */
  if (*line_len > 0 && (*line)[*line_len - 1] == '\r' && end < len && data[end] == '\n') --*line_len;
}

/* Returns 1 when an entry was replaced, 0 when it was appended, -1 on a write error. Only the
   first match is replaced; later lines with the same key are copied as they are. */
static int write_lines(const struct ov_keyfile *kf, int fd, const char *data, size_t len) {
  int found = 0;
  size_t pos = 0;
  while (pos < len) {
    const char *line;
    size_t n;
    next_line(kf, data, len, &pos, &line, &n);
    if (!found && kf->same_key(line, n, kf->arg)) {
      found = 1;
      line = kf->entry;
      n = strlen(kf->entry);
    }
    if (write_all(fd, line, n) < 0 || write_all(fd, "\n", 1) < 0) return -1;
  }
  if (!found && (write_all(fd, kf->entry, strlen(kf->entry)) < 0 || write_all(fd, "\n", 1) < 0)) return -1;
  return found;
}

int ov_keyfile_update(const struct ov_keyfile *kf, char *temp, size_t temp_size) {
  char *data;
  size_t len;
  struct stat st;
  int exists;
  if (read_all(kf->path, &data, &len, &st, &exists) < 0) return OV_KEYFILE_ERR_READ;

  char tmp[4096];
  /* The temporary file lies in the target's own directory because rename cannot cross file
     systems. */
  int n = snprintf(tmp, sizeof tmp, "%s.tmp.XXXXXX", kf->path);
  if (temp != NULL && temp_size > 0) snprintf(temp, temp_size, "%s", tmp);
  if (n < 0 || (size_t)n >= sizeof tmp) {
    free(data);
    errno = ENAMETOOLONG;
    return OV_KEYFILE_ERR_TEMP;
  }
  int fd = mkostemp(tmp, O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    free(data);
    errno = err;
    return OV_KEYFILE_ERR_TEMP;
  }

  mode_t mode = kf->create_mode;
  if (!kf->force_mode) {
    if (exists) {
      mode = st.st_mode & 07777;
    } else {
      /* umask reports the mask only by setting it, so it is put back at once. A create_mode of
         0666 under mask 022 becomes 0644. */
      mode_t mask = umask(0);
      umask(mask);
      mode &= ~mask;
    }
  }
  /* The mode is set before the first byte is written, so the contents are not exposed under a
     different one. */
  int found = fchmod(fd, mode) < 0 ? -1 : write_lines(kf, fd, data, len);
  free(data);
  /* The data must reach the disk before rename, or a crash could leave the real name on an
     incomplete file. */
  if (found >= 0 && fsync(fd) < 0) found = -1;
  int err = errno;
  if (close(fd) < 0 && found >= 0) {
    found = -1;
    err = errno;
  }
  /* On any failure the original file stays in place and only the temporary one is removed; err
     keeps the first cause, which unlink could overwrite. */
  if (found < 0 || rename(tmp, kf->path) < 0) {
    if (found >= 0) err = errno;
    unlink(tmp);
    errno = err;
    return OV_KEYFILE_ERR_WRITE;
  }
  return found ? OV_KEYFILE_UPDATED : OV_KEYFILE_ADDED;
}
