#pragma once
// Process-level services shared by every program: environment file, daemon start, user switch,
// core dumps, signals, argument vectors, directories, descriptor flags and the type tables.

#include <sys/types.h>

#include <cstdio>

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

extern const svrtype_s _svrtype_tab[];
extern const plugin_type_s _plugin_type_tab[];
extern const loghandler_protocol_s _loghandler_protocol_tab[];

extern int _daemon;
extern int _ovcoredump;
extern char ovcoredump_dir[256];

int _get_ind_by_svrtype(int svrtype);
const char *_get_svrtype_name(int svrtype);
int _get_svrtype_by_name(const char *name);
const char *_get_plugin_type_name(int type);
int _get_plugin_type_by_name(const char *name);
const char *_get_loghandler_protocol_name(int protocol);
int _get_loghandler_protocol_by_name(const char *name);

int _set_orvaneenv(const char *file, const char *label);
int _daemon_init();
int _orvane_detach_console(FILE *stream);
int _orvane_real_wait(int sec);
int _set_id(const char *user, const char *group);
void _ovset_coredumpdir();
int _ovsig_coredump(int sig);
typedef void (*ov_sighandler_t)(int);
ov_sighandler_t _orvane_register_signal(int signo, ov_sighandler_t handler);
char **_build_argv_argc(const char *text, int *argc);
char **_build_argv(const char *name, const char *args);
void free_argv(char **argv);
char *_make_string_from_argv(int argc, char **argv);
int _ovget_argc_from_argv(char **argv);
int _orvane_create_dir(const char *path, mode_t mode);
char *_orvane_path_prefix(const char *path);
int _ovset_fd(int fd, int val);
int _ovset_fl(int fd, int flags);
int _ovclr_fl(int fd, int flags);
int _ovvalid_fd(int fd);
