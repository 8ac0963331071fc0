#pragma once
/* Keyed text files (password files, the pass-phrase file): one entry per line, the first entry
   with the new entry's key replaced in place or the entry appended, every other line kept. The
   new file is written beside the old one, synced and renamed over it, so a failure never leaves
   a truncated file. Plain C, for the tools that link only the C library. */

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest line piece: a longer line is read in pieces of this many characters. */
enum { OV_KEYFILE_PIECE = 8191 };

struct ov_keyfile {
  const char *path;
  const char *entry; /* the new entry, without its line feed */
  /* 1 when the line (len bytes, no line end) is an entry with the new entry's key; comments and
     empty lines must answer 0. */
  int (*same_key)(const char *line, size_t len, const void *arg);
  const void *arg;
  /* Password-file reading: a CR before the LF is dropped, a 0x04 byte also ends a line, and each
     piece of a long line becomes a line of its own. Otherwise lines are kept byte for byte. */
  int split_pieces;
  mode_t create_mode; /* mode of a file made from scratch, before the umask */
  int force_mode;     /* 1: the file gets exactly create_mode, even when it existed */
};

enum {
  OV_KEYFILE_ADDED = 0,
  OV_KEYFILE_UPDATED = 1,
  OV_KEYFILE_ERR_READ = -1, /* the existing file cannot be read */
  OV_KEYFILE_ERR_TEMP = -2, /* the temporary file cannot be created */
  OV_KEYFILE_ERR_WRITE = -3 /* writing, syncing or renaming failed; the old file is unchanged */
};

/* Rewrites the file with the entry. Returns OV_KEYFILE_ADDED or OV_KEYFILE_UPDATED, or a negative
   OV_KEYFILE_ERR_* with errno set; temp (temp_size bytes, may be null) receives the temporary
   file's name. A missing file counts as empty. */
int ov_keyfile_update(const struct ov_keyfile *kf, char *temp, size_t temp_size);

#ifdef __cplusplus
}
#endif
