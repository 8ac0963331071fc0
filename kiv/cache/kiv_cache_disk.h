// Disk cache of static files: copies of files from slow document trees kept under a cache root,
// made by the worker that first reads a file and checked against the source on every use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include "kivc.h"

struct cli_s;
struct disk_cache_info_t;
struct wtask_s;

// Where the request's file stands with the disk cache (dcache_s::state).
enum { DCACHE_UNCHECKED = 0, DCACHE_FROM_COPY = 1, DCACHE_NOT_USED = -1 };

// The disk-cache state of a static request (cli_s::dcache): made on the loop when a file under a
// disk cache is to be served, read and written by the worker that reads the file, freed when the
// request's worker state is reset or the slot is released.
struct dcache_s {
  char path[KIVC_PATH_SIZE];  // path of the copy
  time_t real_mtime;          // modification time of the source file
  int fd;                     // the open copy, -1 none
  int state;                  // DCACHE_*
};
// True when the request's virtual host (or the node) keeps a disk cache.
bool dcache_configured(const cli_s *c);
// The request's record, made on first use with the source's modification time; null when
// memory ran out (logged): the file is then read from its source.
dcache_s *dcache_start(cli_s *c, time_t real_mtime);
// Frees the request's record.
void dcache_release(cli_s *c);

// Suffix of a copy being written; only a rename gives it the copy's name.
constexpr const char DCACHE_TEMP_SUFFIX[] = ".dc";
constexpr int DCACHE_COPY_BLOCK = 65536;
constexpr int DCACHE_FIRST_WAIT_MS = 500;

// The copy's path: cache root + real path without the document root. -1 when the real path is
// outside the document root or the result does not fit size bytes.
int dcache_map_path(const char *cacheroot, const char *docroot, const char *realpath, char *out, int size);
// Makes the copy of src under the name copy (through copy + ".dc"). 0 made; -1 the temporary file
// cannot be made (another worker copies, or no directories); -2 the source cannot be read or the
// copy not written or renamed (*err names an unopenable source).
int do_disk_caching_file(const char *src, const char *copy, int64_t size, int dir_levels, const char **err);
// Finds or makes a fresh copy of src. The descriptor of the copy opened for reading, or -1 when
// the source is to be read; *state becomes DCACHE_FROM_COPY or DCACHE_NOT_USED where that applies.
int dcache_open_copy(const disk_cache_info_t &dc, const char *src, const char *copy, int64_t size, time_t real_mtime,
                     int *state, const char **err);
// The worker step: 1 the task now reads the copy; 0 the source file is read.
int check_disk_cache(wtask_s *task);
// Removes copies whose source changed or disappeared, walking cachedir against docdir.
void scandir_for_disk_cache(const char *cachedir, const char *docdir);
// The worker a file's reads are bound to, so that one worker copies one file (1..workers).
int dcache_worker_for(const char *realpath, int workers);

// Waits between tries while another worker writes the copy; tests replace it.
extern void (*dcache_sleep_ms)(int ms);
