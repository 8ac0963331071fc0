#pragma once
// Process-level services shared by every program: environment file, daemon start, user switch,
// core dumps, signals, argument vectors, directories, descriptor flags and the type tables.

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

struct svrtype_s {
  int svrtype;           // bit value
  const char *name;
  const char *progname;  // program file name
  int needprog;          // 1: servers of this type run progname; 0: a program named like the server
  int bootsys;           // 1: program in the installation's bin/; 0: in the application directory
};
struct plugin_type_s {
  int type;
  const char *name;
};
struct loghandler_protocol_s {
  int protocol;
  const char *name;
};

// Each table ends with a row that is not part of it: svrtype 0, type -1, protocol 0.
extern const svrtype_s _svrtype_tab[];
extern const plugin_type_s _plugin_type_tab[];
extern const loghandler_protocol_s _loghandler_protocol_tab[];

extern int _daemon;               // 1 after _daemon_init
extern int _ovcoredump;           // 1 once a core dump has been asked for
extern char ovcoredump_dir[256];  // core-dump directory, empty when none is set

int _get_ind_by_svrtype(int svrtype);             // row index, -1
const char *_get_svrtype_name(int svrtype);       // "UNKNOWN" when absent
int _get_svrtype_by_name(const char *name);       // case-blind; -1
const char *_get_plugin_type_name(int type);      // "UNKNOWN" when absent
int _get_plugin_type_by_name(const char *name);   // case-blind; -1
const char *_get_loghandler_protocol_name(int protocol);  // "UNKNOWN" when absent
int _get_loghandler_protocol_by_name(const char *name);   // case-blind; -1

// Reads the node's environment file into the process environment; label (may be null) selects
// the labelled parts that apply. 1 when at least one variable was set, -1 otherwise.
int _set_orvaneenv(const char *file, const char *label);
// The reader under it: each NAME=VALUE text of the file that applies under label, in file order,
// goes to take, whose negative result stops the reading and is returned. log: the file that
// cannot be opened and the bad lines are reported (COM-00019 to COM-00024). The count taken, or
// -1 when the file cannot be opened.
int _each_orvaneenv(const char *file, const char *label, bool log,
                    const std::function<int(const std::string &)> &take);
// Appends len bytes of whole log records to fd (a file opened for appending) through write_fn:
// short writes are continued; when the file takes no more (a full disk), the part this call wrote
// is taken back (the file is cut to where the call began, unless another writer appended
// meanwhile), so that the file never ends inside a record the next one would be glued to.
// len, or -1 with errno.
ssize_t ov_append_whole(int fd, const void *buf, size_t len,
                        ssize_t (*write_fn)(int, const void *, size_t) = ::write);
// 0 in the child that goes on as the daemon; -1 when fork fails; the parent exits with status 0.
int _daemon_init();
// Reopens stdin, stdout or stderr on /dev/null; other streams are left alone; 0.
int _orvane_detach_console(FILE *stream);
// Sleeps until at least sec seconds have passed; 0.
int _orvane_real_wait(int sec);
// Switches group and then user by name (empty names skipped): 1; -2 group unknown or not set;
// -1 user unknown or not set.
int _set_id(const char *user, const char *group);
// Sets ovcoredump_dir from ORVANEDIR and raises the soft core-file limit to the hard one.
void _ovset_coredumpdir();
// From a fatal-signal handler: asks once for a core dump in ovcoredump_dir; the result of the
// signal's send, or _ovcoredump when nothing is done.
int _ovsig_coredump(int sig);
typedef void (*ov_sighandler_t)(int);
// Unblocks signo and installs handler with an empty mask and without restart of interrupted
// calls; the previous handler, or SIG_ERR.
ov_sighandler_t _orvane_register_signal(int signo, ov_sighandler_t handler);
// Argument vector of the blank-separated words of text, one allocation freed with free_argv;
// never null (the process ends when memory is exhausted).
char **_build_argv_argc(const char *text, int *argc);
// Vector of the words of name, a blank and args (may be null), or null.
char **_build_argv(const char *name, const char *args);
void free_argv(char **argv);
// One new text (freed with OVMEM_FREE) of the argc words, each followed by one blank, or null.
char *_make_string_from_argv(int argc, char **argv);
int _ovget_argc_from_argv(char **argv);
// 0 when the directory exists afterwards (missing parents created), -1 otherwise.
int _orvane_create_dir(const char *path, mode_t mode);
// Directory part up to the last "/" (else "\") in a process-wide buffer, or null.
char *_orvane_path_prefix(const char *path);
int _ovset_fd(int fd, int val);     // val must be 1: close-on-exec; 1 or -1
int _ovset_fl(int fd, int flags);   // adds file-status flags; 1 or -1
int _ovclr_fl(int fd, int flags);   // removes file-status flags; 1 or -1
int _ovvalid_fd(int fd);            // 0 when fd is not open, else 1
