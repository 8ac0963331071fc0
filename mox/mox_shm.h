#pragma once
// The node's four shared-memory segments as the manager makes them: the configuration image read
// from the compiled file (1), statistics (2), server-process rows, handler counters and the
// access-log file table (3) and the in-memory log rings (4). Only the manager creates them; every
// other process attaches them with the keys and sizes published in segment 1. The attach
// addresses and ids are the runtime library's (_shm1.._shm4, _shmid1.._shmid4), and the views
// (_shmc, _shms, _shmt) are set by the library's attach code, so the manager reads its own
// segments exactly as its peers do.

#include <sys/types.h>

#include "ovconfig.h"
#include "ovshm.h"

// Index of this node in the node table of segment 1 (and its node_stat_t row); -1 before
// init_shm_main found it.
extern int mox_node_index;

// Reads the compiled file, creates the four segments (and the node's Digest secret), fills their
// initial values and sets their permission. 1, or -1 (logged); the caller unwinds through
// shm_detach_main(1), which removes whatever was created. Ends the program when the host's node
// is not in the file.
int init_shm_main();

// Creates segment `type` (1-4) with key and size exclusively and attaches it read-write; the
// segment is recorded by number. The address, or null (logged).
void *shm_attach_main(key_t shmkey, int shmsize, int type, const char *path);

// Sets the permission bits of segment `type`. 1, or -1 (logged).
int shm_change_perm(int type, int mode);

// Detaches the attached segments and, with remove set, removes every segment this process
// created (and the node's Digest secret). Always 1.
int shm_detach_main(int remove);

// CLEAR: zero the statistics counters of every server (or of the servers named like server
// position svri) for every running handler. The number of server rows cleared.
int clear_all_svr_stat();
int clear_svr_stat(int svri);
