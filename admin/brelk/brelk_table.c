/* The service-table source that brelk compiles: copied from the installation or started from the
   skeleton, with the services of the command line added in place. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "brelk.h"

const char brelk_skeleton[] =
    "#include \t<usrinc/ovapi.h>\n"
    "#include \t<usrinc/ovtx.h>\n"
    "#include \t<usrinc/svct.h>\n"
    "\n"
    "#if defined (__cplusplus)\n"
    "extern \"C\" {\n"
    "#endif\n"
    "\n"
    "/* C/C++ function declaration */\n"
    "\n"
    "#if defined (__cplusplus)\n"
    "}\n"
    "#endif\n"
    "\n"
    "_svc_t _svc_tab[] = {\n"
    "\t{\"end of _svc_tab\", NULL, 0}};\n"
    "int _svc_tab_size = 0;\n";

static const char DECL_MARK[] = "/* C/C++ function declaration */";
static const char TAB_MARK[] = "_svc_tab[]";
static const char SIZE_MARK[] = "_svc_tab_size";
static const char TMP_NAME[] = "brelk.tmp";

/* Start of the first line at or after from that holds mark; NULL when none does. */
static const char *line_with(const char *from, const char *mark) {
  const char *hit = strstr(from, mark);
  if (hit == NULL) return NULL;
  while (hit > from && hit[-1] != '\n') hit--;
  return hit;
}

static const char *line_end(const char *line) {
  const char *nl = strchr(line, '\n');
  return nl != NULL ? nl + 1 : line + strlen(line);
}

/* Start of the fourth blank-separated word of the line, or NULL. */
static const char *fourth_word(const char *line) {
  const char *p = line;
  for (int w = 0; w < 3; w++) {
    p += strspn(p, " \t");
    if (*p == '\0' || *p == '\n') return NULL;
    p += strcspn(p, " \t\n");
  }
  p += strspn(p, " \t");
  return *p == '\0' || *p == '\n' ? NULL : p;
}

int brelk_table_size(const char *text) {
  const char *line = line_with(text, SIZE_MARK);
  const char *w = line != NULL ? fourth_word(line) : NULL;
  return w != NULL ? atoi(w) : 0;
}

/* Inserts add at offset at of *text (length *len); 1 or -1. */
static int insert_at(char **text, size_t *len, size_t at, const char *add) {
  const size_t n = strlen(add);
  char *grown = realloc(*text, *len + n + 1);
  if (grown == NULL) return -1;
  memmove(grown + at + n, grown + at, *len - at + 1);
  memcpy(grown + at, add, n);
  *text = grown;
  *len += n;
  return 1;
}

/* Raises the number that is the fourth word of the size line by one. */
static int raise_size(char **text, size_t *len) {
  const char *line = line_with(*text, SIZE_MARK);
  const char *w = line != NULL ? fourth_word(line) : NULL;
  if (w == NULL) return -1;
  char *digits_end;
  const long size = strtol(w, &digits_end, 10);
  const size_t at = (size_t)(w - *text);
  const size_t old = (size_t)(digits_end - w);
  char num[24];
  snprintf(num, sizeof num, "%ld", size + 1);
  memmove(*text + at, *text + at + old, *len - at - old + 1);
  *len -= old;
  return insert_at(text, len, at, num);
}

/* 1 when "name" (quoted) stands between the table line and the size line. */
static int has_row(const char *text, const char *name) {
  const char *tab = line_with(text, TAB_MARK);
  const char *size = tab != NULL ? line_with(line_end(tab), SIZE_MARK) : NULL;
  if (size == NULL) return 0;
  char quoted[BRELK_SVC_NAME + 3];
  snprintf(quoted, sizeof quoted, "\"%s\"", name);
  const char *hit = strstr(line_end(tab), quoted);
  return hit != NULL && hit < size;
}

int brelk_table_add(char **text, const struct brelk_svc *svcs, int n) {
  size_t len = strlen(*text);
  int added = 0;
  for (int i = 0; i < n; i++) {
    const char *decl = line_with(*text, DECL_MARK);
    const char *tab = line_with(*text, TAB_MARK);
    if (decl == NULL || tab == NULL || line_with(line_end(tab), SIZE_MARK) == NULL) return -1;
    if (has_row(*text, svcs[i].name)) continue;
    char row[BRELK_SVC_NAME + BRELK_FUNC_NAME + 32];
    snprintf(row, sizeof row, "\t{\"%s\", %s, %d},\n", svcs[i].name, svcs[i].func, BRELK_SVC_INDEX);
    /* The row goes first: it lies behind the declaration, whose insertion would move it. */
    if (insert_at(text, &len, (size_t)(line_end(tab) - *text), row) < 0) return -1;
    char declaration[BRELK_FUNC_NAME + 32];
    snprintf(declaration, sizeof declaration, "extern void %s(void *);\n\n", svcs[i].func);
    decl = line_with(*text, DECL_MARK);
    if (insert_at(text, &len, (size_t)(line_end(decl) - *text), declaration) < 0) return -1;
    if (raise_size(text, &len) < 0) return -1;
    added++;
  }
  return added;
}

/* The whole file, NUL-terminated and malloc'ed; NULL when it cannot be read. */
static char *read_all(const char *path) {
  FILE *f = fopen(path, "rb");
  if (f == NULL) return NULL;
  char *buf = NULL;
  size_t len = 0, cap = 0;
  int ok = 1;
  for (;;) {
    if (len + 4096 + 1 > cap) {
      cap = cap > 0 ? cap * 2 : 8192;
      char *grown = realloc(buf, cap);
      if (grown == NULL) {
        ok = 0;
        break;
      }
      buf = grown;
    }
    const size_t got = fread(buf + len, 1, cap - len - 1, f);
    len += got;
    if (got == 0) {
      ok = !ferror(f);
      break;
    }
  }
  fclose(f);
  if (!ok) {
    free(buf);
    return NULL;
  }
  buf[len] = '\0';
  return buf;
}

/* Writes text to the temporary file and renames it over path, so the table is never seen half
   written. 1, or -1 after a message. */
static int write_through_tmp(const char *path, const char *text) {
  const int fd = open(TMP_NAME, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    printf("Cannot write %s\n", TMP_NAME);
    return -1;
  }
  const size_t len = strlen(text);
  size_t done = 0;
  while (done < len) {
    const ssize_t w = write(fd, text + done, len - done);
    if (w <= 0) break;
    done += (size_t)w;
  }
  const int ok = done == len && fsync(fd) == 0;
  if (close(fd) != 0 || !ok || rename(TMP_NAME, path) != 0) {
    printf("Cannot write %s\n", path);
    unlink(TMP_NAME);
    return -1;
  }
  return 1;
}

int brelk_table_prepare(const char *instdir, const char *server, const struct brelk_svc *svcs, int n,
                        char *table, size_t tablesize) {
  char installed[BRELK_FILE_NAME * 2 + 64];
  snprintf(installed, sizeof installed, "%s/svct/%s_svctab.c", instdir, server);
  if ((size_t)snprintf(table, tablesize, "%s_svctab.c", server) >= tablesize) {
    printf("Name too long (%s)\n", server);
    return -1;
  }
  char *text = read_all(installed);
  if (text == NULL || brelk_table_size(text) <= 0) {
    free(text);
    text = strdup(brelk_skeleton);
    if (text == NULL) {
      printf("Not enough memory\n");
      return -1;
    }
  }
  if (brelk_table_add(&text, svcs, n) < 0) {
    printf("Error in existing service table file\n");
    free(text);
    return -1;
  }
  const int rc = write_through_tmp(table, text);
  free(text);
  return rc;
}
