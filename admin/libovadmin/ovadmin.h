#pragma once
// The native-method library of the Java application server: running the boot and shutdown tools,
// the down request, and the reader registration whose segments the getters read.

#include <sys/types.h>

// Process-wide state; the Java side calls one method at a time.
extern int _orvane_reg_flag;    // 1 while registered as a shared-memory reader
extern int _orvane_fd;          // that registration's manager connection, -1 when none
extern char orvanebin_path[256];  // installation's "bin/" directory, filled on first use

// Runs path with argv and envp and waits: the wait status (0 = exit status 0), or -1. SIGCHLD is
// blocked from before the fork until the child is reaped, so that a host that reaps children
// itself (a JVM does) cannot take this child's status.
int _exec_wait_tproc(const char *path, char *const argv[], char *const envp[]);

// Registers as "ADM" with kind kind, attaching the segments when attach is set; the connection
// in *fd, close-on-exec. 1, or negative.
int _mox_register(int *fd, int kind, int attach);
// Sends UNREGISTER, reads one reply, detaches the segments when detach is set, closes fd: the
// send result.
int _mox_close(int fd, int kind, int detach);
// The DOWN request of the whole node on fd and its stream of replies: 1 when the end came, -1.
int _down_request(int fd);

// Ends the reader registration when there is one (jnihalst, jnidown).
void ovadmin_drop_reader();
// The tools' directory: 1 and orvanebin_path, or -1 when no installation directory is set.
int ovadmin_bin_path();
