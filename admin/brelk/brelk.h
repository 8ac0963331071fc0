#pragma once
/* brelk: builds a user application server. It takes the server's service-table source from the
   installation or writes a fresh one, adds the services named on the command line, compiles the
   table and links it with the user's objects and the application-server library. Plain C,
   linked only with the C library. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  BRELK_SVC_NAME = 15,    /* longest service name (16-byte fields in the node's tables) */
  BRELK_FUNC_NAME = 255,  /* longest function name */
  BRELK_FILE_NAME = 1023, /* longest file name, and longest line of an "@file" list */
  BRELK_SVC_INDEX = -100, /* index of a row added here: the library adds the service at start */
};

/* A growing vector of owned strings; v[n] is always NULL, so it serves as an argument vector. */
struct brelk_names {
  char **v;
  int n, cap;
};
/* Appends len bytes of s as a new string; 1 or -1 (no memory). */
int brelk_names_add(struct brelk_names *l, const char *s, size_t len);
void brelk_names_free(struct brelk_names *l);
/* Appends the blank-separated words of s; 1 or -1. */
int brelk_split_words(struct brelk_names *l, const char *s);

/* One list argument: entries separated by ',' (one leading blank of each skipped, empty entries
   dropped), or "@file" whose lines (lines starting with '#' and lines under 3 characters ignored)
   each hold such a list. Entries longer than maxlen are refused. 1; -1 after "Cannot find %s" or
   a message about a long line or entry. */
int brelk_list_read(const char *arg, size_t maxlen, struct brelk_names *out);

/* A service to add: its name and the function that serves it. */
struct brelk_svc {
  char name[BRELK_SVC_NAME + 1];
  char func[BRELK_FUNC_NAME + 1];
};
/* Parses a "-s" entry "name" or "name:function"; both must be C identifiers within their limits.
   1, or -1 after a message. */
int brelk_svc_parse(const char *entry, struct brelk_svc *svc);

/* --- Service-table source --- */

/* The skeleton that a server without an installed table starts from. */
extern const char brelk_skeleton[];
/* The number on the line holding "_svc_tab_size" (its fourth word); 0 when there is none. */
int brelk_table_size(const char *text);
/* Adds the services not already named between the "_svc_tab[]" and "_svc_tab_size" lines: a
   declaration after the function-declaration comment, a row (index -100) after the "_svc_tab[]"
   line, the size raised by one each. *text (malloc'ed, NUL-terminated) is replaced by the new
   text. The number added, or -1 when the comment line is missing (or no memory). */
int brelk_table_add(char **text, const struct brelk_svc *svcs, int n);
/* Prepares "<server>_svctab.c" in the working directory: a copy of the installation's table when
   it exists with a size above 0, else the skeleton; then adds the services, writing the new text
   through "brelk.tmp" renamed over the table. 1, or -1 after a message. */
int brelk_table_prepare(const char *instdir, const char *server, const struct brelk_svc *svcs, int n,
                        char *table, size_t tablesize);

/* --- Build --- */

/* Library flags of a server type ("" for the gateway types); NULL for an unknown type. *need_svc
   tells whether the type requires -s. */
const char *brelk_type_flags(const char *type, int *need_svc);
/* Extra library flags of a resource manager: the line "name:rest" of rmfile whose name is rm
   gives "-l" and rest with its first ':' turned into a blank; else the built-in list. Appended as
   words to flags; 1 when found, 0 when not. */
int brelk_rm_flags(const char *rmfile, const char *rm, struct brelk_names *flags);
/* The compiler flag option that matches the word size of the installed library. */
const char *brelk_word_size_flag(void);
/* Runs argv[0] with argv, no shell, and waits: its exit status, or -1 when it could not run. */
int brelk_run(char *const *argv);

int main_brelk(int argc, char **argv);
void brelk_usage(void);

#ifdef __cplusplus
}
#endif
