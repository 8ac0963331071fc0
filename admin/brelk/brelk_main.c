/* brelk's run: the command line, the table, then the compile and link, each a program started
   with an argument vector, never through a shell. */
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "brelk.h"
#include "ovversion_build.h"

/* Drives a server build from the options to the linked program. The options are gathered into
   string vectors and checked, and only then is the service table written and handed to the
   compiler and the linker. Library flags collect in one vector, first those of the server type,
   then those of the resource manager, and this order reaches the link line. The build functions
   return -1 on failure, while the run as a whole ends in 0 or 1. */
void brelk_usage(void) {
  printf("Usage :");
  printf("\tbrelk\t{-s { @filename | service[,service,...]]}}\n"
         "\t       \t{-f { @filename | firstfile[,firstfile,...]}}\n"
         "\t       \t{-o server}\n"
         "\t       \t[-l { @filename | lastfile[,lastfile,...]}}\n"
         "\t       \t[-t server_type] [-S sdl_object] \n"
         "\t       \t[-r rmname] [-v|-V] [(-32)/-64] \n"
         "\t       \t[-C] [-k] (accepted, no effect) \n");
}

static const struct {
  const char *type;
  const char *flags;
  int need_svc;
} server_types[] = {
    {"WEBSTD",         "-lnort ",     1},
    {"SVSTD",          "-lnort ",     1},
    {"WEBUCS",         "-lnortucs ",  0},
    {"SVUCS",          "-lnortucs ",  0},
    {"REALSVR",        "-lnortrs ",   0},
    {"REALSVR_MT",     "-lnortrsm ",  0},
    {"CUSTOM_GATEWAY", "",            0},
    {"CLIS",           "",            0},
};

/* The match is exact and case-sensitive. *need_svc is written only when the type is known, and the
   returned text is static, not to be freed. */
const char *brelk_type_flags(const char *type, int *need_svc) {
  for (size_t i = 0; i < sizeof server_types / sizeof server_types[0]; i++) {
    if (strcmp(server_types[i].type, type) != 0) continue;
    *need_svc = server_types[i].need_svc;
    return server_types[i].flags;
  }
  return NULL;
}

/* Resource managers known without an RM file: their client libraries. */
static const struct {
  const char *name;
  const char *flags;
} builtin_rms[] = {
    {"ORACLE",   "-lclntsh"},
    {"DB2",      "-ldb2"},
    {"INFORMIX", "-lifsql"},
    {"SYBASE",   "-lsybdb"},
    {"MYSQL",    "-lmysqlclient"},
};

/* A match in the file wins over the built-in list, which is tried when the file cannot be opened
   or has no line for rm. */
int brelk_rm_flags(const char *rmfile, const char *rm, struct brelk_names *flags) {
  FILE *f = fopen(rmfile, "r");
  if (f != NULL) {
    char *line = NULL;
    size_t cap = 0;
    int found = 0;
    while (!found && getline(&line, &cap, f) >= 0) {
      /* The line end has to go first: the word splitter cuts only at blanks and tabs, so it would
         stay in the last flag. */
      line[strcspn(line, "\r\n")] = '\0';
      char *colon = strchr(line, ':');
      if (line[0] == '#' || colon == NULL) continue;
      *colon = '\0';
      if (strcmp(line, rm) != 0) continue;
      char *rest = colon + 1;
      char *second = strchr(rest, ':');
      /* For "X:abc:-ldef" the rest "abc:-ldef" becomes "abc -ldef", which yields the words "-labc"
         and "-ldef". Later colons stay as they are. */
      if (second != NULL) *second = ' ';
      /* "-l" joins the first word of the rest, as a flag text would read. */
      const size_t len = strlen(rest) + 3;
      char *text = malloc(len);
      if (text != NULL) {
        snprintf(text, len, "-l%s", rest);
        brelk_split_words(flags, text);
        free(text);
      }
      found = 1;
    }
    free(line);
    fclose(f);
    if (found) return 1;
  }
  for (size_t i = 0; i < sizeof builtin_rms / sizeof builtin_rms[0]; i++) {
    if (strcmp(builtin_rms[i].name, rm) != 0) continue;
    brelk_split_words(flags, builtin_rms[i].flags);
    return 1;
  }
  return 0;
}

/* The 64-bit macros are tested first because 64-bit PowerPC and SPARC compilers may define the
   general macros as well. A caller must expect NULL and then add no flag. */
const char *brelk_word_size_flag(void) {
  /* brelk is built with the library it links against, so its own word size is the library's. */
#if defined(__x86_64__) || defined(__powerpc64__) || defined(__s390x__) || defined(__sparc_v9__)
  return "-m64";
#elif defined(__i386__) || defined(__powerpc__) || defined(__sparc__)
  return "-m32";
#else
  return NULL; /* the compiler's default is the only word size there */
#endif
}

int brelk_run(char *const *argv) {
  /* Keeps the lines printed so far ahead of the program's own output when stdout is a file or a
     pipe. */
  fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execvp(argv[0], argv);
    fprintf(stderr, "Cannot run %s: %s\n", argv[0], strerror(errno));
    /* The parent sees a failed exec as exit status 127; -1 stands for a failed fork or wait, or a
       program ended by a signal. _exit leaves the stdio buffers copied from the parent unflushed. */
    _exit(127);
  }
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* What the command line asked for. */
struct brelk_opts {
  /* The vectors own their strings, whereas the pointers below refer to argv or to literals and are
     not freed. */
  struct brelk_names svcs, first, last, libflags;
  const char *server, *type, *sobj, *rm;
};

static void opts_free(struct brelk_opts *o) {
  brelk_names_free(&o->svcs);
  brelk_names_free(&o->first);
  brelk_names_free(&o->last);
  brelk_names_free(&o->libflags);
}

/* 1 to go on, 0 after the version line, -1 after a message. */
static int parse_opts(int argc, char **argv, struct brelk_opts *o) {
  /* Silences getopt's own message, as the default case prints one together with the usage. */
  opterr = 0;
  optind = 1;
  int c;
  /* '+': options stop at the first word that is not one, so a list split by the shell is caught
     below rather than moved to the end. */
  while ((c = getopt(argc, argv, "+s:o:f:l:r:t:3:6:S:CkvV")) != -1) {
    int rc = 1;
    switch (c) {
      /* The limit of 15 + 1 + 255 = 271 characters covers name, colon and function together; the
         separate limits are checked when the entry is parsed. */
      case 's': rc = brelk_list_read(optarg, BRELK_SVC_NAME + 1 + BRELK_FUNC_NAME, &o->svcs); break;
      case 'f': rc = brelk_list_read(optarg, BRELK_FILE_NAME, &o->first); break;
      case 'l': rc = brelk_list_read(optarg, BRELK_FILE_NAME, &o->last); break;
      case 'o': o->server = optarg; break;
      case 't': o->type = optarg; break;
      case 'S': o->sobj = optarg; break;
      case 'r': o->rm = optarg; break;
      /* "-32" arrives as option 3 with argument "2", and "-64" as option 6 with "4", which is why
         both letters take an argument. Neither changes the word size. */
      case '3': case '6': case 'C': case 'k': break;
      case 'v': case 'V': printf("%s\n", ORVANE_VERSION_TEXT_BUILD); return 0;
      default:
        printf("Unknown option -%c %s\n", optopt, optind < argc ? argv[optind] : "");
        brelk_usage();
        return -1;
    }
    if (rc < 0) return -1;
    /* After "-s a, b" the list is "a," and the next word is "b". Such a leftover means that the
       shell split the list, so the run stops instead of dropping "b". */
    if ((c == 's' || c == 'f' || c == 'l') && optind < argc && argv[optind][0] != '-') {
      printf("Include invalid string -%c %s\n", c, argv[optind]);
      brelk_usage();
      return -1;
    }
  }
  return 1;
}

/* The compiler and its flags: CC and CFLAGS split at blanks, then the installation's include and
   library directories (each one argument, whatever it holds) and the word size. */
static int compiler_words(struct brelk_names *w, const char *dir) {
  const char *cc = getenv("CC");
  const char *cflags = getenv("CFLAGS");
  /* CC may carry options: "gcc -g" becomes two words, the first of which is the program to run. */
  if (brelk_split_words(w, cc != NULL && cc[0] != '\0' ? cc : "cc") < 0) return -1;
  if (cflags != NULL && brelk_split_words(w, cflags) < 0) return -1;
  char opt[BRELK_FILE_NAME * 2 + 16];
  const struct {
    const char *opt, *sub;
  } dirs[] = {{"-I", ""}, {"-I", "/usrinc"}, {"-L", "/lib"}};
  if (brelk_names_add(w, "-O", 2) < 0) return -1;
  for (size_t i = 0; i < sizeof dirs / sizeof dirs[0]; i++) {
    snprintf(opt, sizeof opt, "%s%s%s", dirs[i].opt, dir, dirs[i].sub);
    if (brelk_names_add(w, opt, strlen(opt)) < 0) return -1;
  }
  const char *ws = brelk_word_size_flag();
  return ws != NULL ? brelk_names_add(w, ws, strlen(ws)) : 1;
}

static int add_all(struct brelk_names *to, const struct brelk_names *from) {
  for (int i = 0; i < from->n; i++)
    if (brelk_names_add(to, from->v[i], strlen(from->v[i])) < 0) return -1;
  return 1;
}

/* Compiles the table and links the server; the link's exit status. */
static int build(const char *dir, const struct brelk_opts *o, const char *table) {
  /* Zeroed so that the exit path can free all three, however far the build got. */
  struct brelk_names cc = {0}, compile = {0}, link = {0};
  int rc = -1;
  char object[BRELK_FILE_NAME + 32];
  snprintf(object, sizeof object, "%s", table);
  /* The table name ends in ".c", so changing its last character gives the object's name:
     "srv_svctab.c" becomes "srv_svctab.o". */
  object[strlen(object) - 1] = 'o';
  if (compiler_words(&cc, dir) < 0 || add_all(&compile, &cc) < 0 || brelk_names_add(&compile, "-c", 2) < 0 ||
      brelk_names_add(&compile, table, strlen(table)) < 0)
    goto out;
  /* A failed compile still goes on to the link, whose outcome is the result. */
  (void)brelk_run(compile.v);
  /* Order matters to the linker, which takes from a static library only what earlier inputs still
     need. The libraries therefore follow the user's first files and the table, and the -l files
     come last. */
  if (add_all(&link, &cc) < 0 || brelk_names_add(&link, "-o", 2) < 0 ||
      brelk_names_add(&link, o->server, strlen(o->server)) < 0 || add_all(&link, &o->first) < 0 ||
      brelk_names_add(&link, object, strlen(object)) < 0 ||
      (o->sobj != NULL && brelk_names_add(&link, o->sobj, strlen(o->sobj)) < 0) || add_all(&link, &o->libflags) < 0 ||
      add_all(&link, &o->last) < 0)
    goto out;
  rc = brelk_run(link.v);
  unlink(object);
out:
  brelk_names_free(&cc);
  brelk_names_free(&compile);
  brelk_names_free(&link);
  return rc;
}

/* Checks what must be given; 1, or -1 after a message. */
static int check_required(const char *dir, struct brelk_opts *o) {
  int need_svc = 1;
  const char *flags = brelk_type_flags(o->type, &need_svc);
  if (flags == NULL) {
    printf("Illegal server type (%s) : ", o->type);
    printf("[WEBSTD, WEBUCS, SVSTD, SVUCS, ");
    printf("REALSVR, REALSVR_MT, CUSTOM_GATEWAY, CLIS]\n");
    return -1;
  }
  if (brelk_split_words(&o->libflags, flags) < 0) return -1;
  /* A server name and at least one file from -f or -l are required. This check has to precede the
     table step, which builds file names from the server name. */
  int ok = o->server != NULL && (o->first.n > 0 || o->last.n > 0);
  /* Without -s, a type that needs services can still be built if the installation already holds a
     table for this server. */
  if (ok && need_svc && o->svcs.n == 0) {
    char installed[BRELK_FILE_NAME * 2 + 64];
    snprintf(installed, sizeof installed, "%s/svct/%s_svctab.c", dir, o->server);
    if (access(installed, F_OK) != 0) {
      printf("svctab(%s) not found\n", installed);
      ok = 0;
    }
  }
  if (!ok) {
    brelk_usage();
    return -1;
  }
  return 1;
}

int main_brelk(int argc, char **argv) {
  const char *dir = getenv("ORVANEDIR");
  if (dir == NULL) {
    printf("%s environment variable is not exist\n", "ORVANEDIR");
    return 1;
  }
  /* The path buffers further on are sized for a directory of at most this length. */
  if (strlen(dir) > BRELK_FILE_NAME) {
    printf("Name too long (%s)\n", dir);
    return 1;
  }
  /* The members not named start as zero, so the vectors are empty and can be freed on every path. */
  struct brelk_opts o = {.type = "WEBSTD"};
  struct brelk_svc *svcs = NULL;
  int status = 1;
  const int parsed = parse_opts(argc, argv, &o);
  if (parsed <= 0) {
    opts_free(&o);
    return parsed == 0 ? 0 : 1;
  }
  printf("Total %d services added.\n", o.svcs.n);
  if (check_required(dir, &o) < 0) goto out;
  /* The extra element avoids a request for zero elements, for which calloc may return NULL and
     look like a lack of memory. */
  svcs = calloc((size_t)o.svcs.n + 1, sizeof *svcs);
  if (svcs == NULL) {
    printf("Not enough memory\n");
    goto out;
  }
  /* Every entry is parsed before the table is prepared, so an illegal name ends the run with no
     table written. */
  for (int i = 0; i < o.svcs.n; i++)
    if (brelk_svc_parse(o.svcs.v[i], &svcs[i]) < 0) goto out;
  if (o.rm != NULL) {
    char rmfile[BRELK_FILE_NAME + 32];
    snprintf(rmfile, sizeof rmfile, "%s/config/RM", dir);
    brelk_rm_flags(rmfile, o.rm, &o.libflags);
  }
  char table[BRELK_FILE_NAME + 32];
  if (brelk_table_prepare(dir, o.server, svcs, o.svcs.n, table, sizeof table) < 0) goto out;
  utimes(table, NULL);
  const int linked = build(dir, &o, table);
  printf(linked == 0 ? "Make server (%s) success.\n" : "Make server (%s) fail.\n", o.server);
  status = linked == 0 ? 0 : 1;
out:
  free(svcs);
  opts_free(&o);
  return status;
}
