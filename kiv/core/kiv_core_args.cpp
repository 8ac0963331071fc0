// The handler's command line and the redirection of its standard output and error.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kiv.h"
#include "ovlog.h"
#include "ovproc.h"
#include "ovstr.h"
#include "ovversion.h"

namespace {

// Redirected output and its directories are readable by the node's owner and group only; the
// names come from the command line and the files must not be open to other users.
constexpr mode_t EO_FILE_MODE = 0640;
constexpr mode_t EO_DIR_MODE = 0750;

// Appends, so output from an earlier run is kept. A missing directory is created and the open
// tried once more; other errors go straight back to the caller.
int open_eo(const char *path) {
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, EO_FILE_MODE);
  if (fd < 0 && errno == ENOENT) {
    const char *dir = _orvane_path_prefix(path);
    if (dir != nullptr && _orvane_create_dir(dir, EO_DIR_MODE) == 0)
      fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, EO_FILE_MODE);
  }
  return fd;
}

// 1 redirected, -1 not.
int redirect(const char *base, int kivi, bool zero_pad, int target, FILE *stream) {
  char path[300];
  int fd;
  // A device is opened under its own name, without a handler number and without being created.
  if (strncmp(base, "/dev/", 5) == 0) {
    snprintf(path, sizeof(path), "%s", base);
    fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  } else {
    kiv_eo_path(path, sizeof(path), base, kivi, zero_pad);
    fd = open_eo(path);
  }
  if (fd < 0) {
    ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00058] Failed to open file. path=%s ", path);
    return -1;
  }
  // Text still buffered belongs to the old destination; flushed after dup2, it would land in the
  // new file.
  fflush(stream);
  if (dup2(fd, target) < 0) {
    ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00059] dup2 failed. fd1=%d, fd2=%d ", fd, target);
    close(fd);
    return -1;
  }
  // A stream on a file is normally fully buffered, which would hold lines back and lose them in a
  // crash.
  setvbuf(stream, nullptr, _IOLBF, 0);
  close(fd);
  return 1;
}

}  // namespace

// Base out and handler 7 give out_007 padded and out_7 unpadded; a result longer than room is cut.
void kiv_eo_path(char *out, size_t room, const char *base, int kivi, bool zero_pad) {
  snprintf(out, room, zero_pad ? "%s_%03d" : "%s_%d", base, kivi);
}

void kiv_print_version() { printf("%s\n", ov_version_text()); }

int parse_args(int argc, char **argv, kiv_options *o) {
  // getopt's own messages are silenced because the default case logs instead, and optind is reset
  // so that scanning starts at the first argument.
  opterr = 0;
  optind = 1;
  bool have_id = false;
  int c;
  while ((c = getopt(argc, argv, "b:de:o:zDI:LVvy:l:m")) != -1) {
    switch (c) {
      case 'b': o->bootpid = atoi(optarg); break;
      case 'I':
        _cpystrn(o->server_id, optarg, sizeof(o->server_id));
        have_id = true;
        break;
      case 'o': _cpystrn(o->ofile, optarg, sizeof(o->ofile)); break;
      case 'e': _cpystrn(o->efile, optarg, sizeof(o->efile)); break;
      // Base 0 accepts prefixes: 16 and 0x10 both give 16.
      case 'l': o->boot_loglevel = static_cast<int>(strtol(optarg, nullptr, 0)); break;
      case 'm': o->debug_memory = 1; break;
      case 'L':
        o->verbose = 1;
        printf("kiv boot with verbose log mode. \n");
        break;
      case 'V':
      // Returns before the check for -I, so the version can be asked for without a server id.
      case 'v': o->version = 1; return 0;
      case 'd':
      case 'D': o->debug = 1; break;
      // Accepted without effect; y still consumes its value, which would otherwise be left as a
      // stray argument.
      case 'z':
      case 'y': break;
      default:
        // For a rejected option c is only '?', while optopt holds the letter. Parsing goes on.
        ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00056] Unknown option -%c ", optopt != 0 ? optopt : c);
        break;
    }
  }
  if (!have_id) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00057] Cannot start KIV in standalone mode. ");
    return -1;
  }
  return 0;
}

// On handler 3 output goes to a name ending in _003 and errors to one ending in _3. If redirecting
// output fails, standard error is left alone too.
void _flag_eo_control(const kiv_options *o, int kivi) {
  if (o->ofile[0] != '\0' && redirect(o->ofile, kivi, true, STDOUT_FILENO, stdout) < 0) return;
  if (o->efile[0] != '\0') redirect(o->efile, kivi, false, STDERR_FILENO, stderr);
}
