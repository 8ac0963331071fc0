// The background walk of one disk-cache tree: a copy whose source file changed or disappeared is
// removed. Paths are built whole (never cut) and the working directory is left alone, since the
// handler's other threads resolve relative paths against it.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "cache/kiv_cache_disk.h"
#include "ovlog.h"

namespace {

// dir + name (+ "/") into out; false when it does not fit.
bool join(char *out, const char *dir, const char *name, const char *tail) {
  const int n = std::snprintf(out, PATH_MAX, "%s%s%s%s", dir, dir[0] != '\0' && dir[std::strlen(dir) - 1] != '/' ? "/" : "",
                              name, tail);
  return n > 0 && n < PATH_MAX;
}

}  // namespace

void scandir_for_disk_cache(const char *cachedir, const char *docdir) {
  if (cachedir == nullptr || docdir == nullptr) return;
  DIR *dir = opendir(cachedir);
  if (dir == nullptr) return;
  char copy[PATH_MAX], source[PATH_MAX];
  while (const dirent *e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (!join(copy, cachedir, e->d_name, "")) continue;
    struct stat cst;
    if (lstat(copy, &cst) != 0) continue;
    if (S_ISDIR(cst.st_mode)) {
      if (join(source, docdir, e->d_name, "/")) scandir_for_disk_cache(copy, source);
      continue;
    }
    if (!join(source, docdir, e->d_name, "")) continue;
    struct stat sst;
    if (stat(source, &sst) != 0 || sst.st_mtime > cst.st_mtime) {
      ovlog(OVLOGGER_KIV, OVLOG_TRACE, "@BG scandir_for_disk_cache: %s is modified. unlink(%s).", source, copy);
      unlink(copy);
    }
  }
  closedir(dir);
}
