/* The lists brelk takes on its command line: names, words and service entries. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "brelk.h"
#include "ovident.h"

/* Turns command-line text into owned strings. Comma lists, given directly or read line by line
   from a file, and blank-separated words all end in the same append, which copies its input, so
   callers may reuse or free their buffers. A failure partway leaves the earlier entries in the
   vector, and the caller still has to free it. Service entries are split and checked in a later
   step of their own. */
int brelk_names_add(struct brelk_names *l, const char *s, size_t len) {
  /* Room is needed for the new string and the closing NULL: with n = 7 and cap = 8, 9 > 8 doubles
     the space to 16. */
  if (l->n + 2 > l->cap) {
    const int cap = l->cap > 0 ? l->cap * 2 : 8;
    char **v = realloc(l->v, (size_t)cap * sizeof *v);
    if (v == NULL) return -1;
    l->v = v;
    l->cap = cap;
  }
  char *copy = malloc(len + 1);
  if (copy == NULL) return -1;
  memcpy(copy, s, len);
  copy[len] = '\0';
  l->v[l->n++] = copy;
  l->v[l->n] = NULL;
  return 1;
}

void brelk_names_free(struct brelk_names *l) {
  for (int i = 0; i < l->n; i++) free(l->v[i]);
  free(l->v);
  l->v = NULL;
  l->n = l->cap = 0;
}

int brelk_split_words(struct brelk_names *l, const char *s) {
  while (*s != '\0') {
    s += strspn(s, " \t");
    const size_t len = strcspn(s, " \t");
    if (len > 0 && brelk_names_add(l, s, len) < 0) return -1;
    s += len;
  }
  return 1;
}

/* The entries of one comma-separated list. */
static int split_list(const char *s, size_t len, size_t maxlen, struct brelk_names *out) {
  const char *end = s + len;
  while (s < end) {
    const char *comma = memchr(s, ',', (size_t)(end - s));
    const char *stop = comma != NULL ? comma : end;
    const char *from = s < stop && *s == ' ' ? s + 1 : s;
    const size_t n = (size_t)(stop - from);
    if (n > maxlen) {
      printf("Name too long (%.*s) : at most %zu characters\n", (int)n, from, maxlen);
      return -1;
    }
    if (n > 0 && brelk_names_add(out, from, n) < 0) return -1;
    s = stop + 1;
  }
  return 1;
}

int brelk_list_read(const char *arg, size_t maxlen, struct brelk_names *out) {
  if (arg[0] != '@') return split_list(arg, strlen(arg), maxlen, out);
  FILE *f = fopen(arg + 1, "r");
  if (f == NULL) {
    printf("Cannot find %s\n", arg + 1);
    return -1;
  }
  char *line = NULL;
  size_t cap = 0;
  ssize_t got;
  int rc = 1;
  while (rc > 0 && (got = getline(&line, &cap, f)) >= 0) {
    size_t len = (size_t)got;
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) len--;
    /* Tested before the '#' check, so an overlong comment line is refused too. */
    if (len > BRELK_FILE_NAME) {
      printf("Line too long in %s : at most %d characters\n", arg + 1, BRELK_FILE_NAME);
      rc = -1;
    } else if (line[0] != '#' && len >= 3) {
      rc = split_list(line, len, maxlen, out);
    }
  }
  free(line);
  fclose(f);
  return rc;
}

int brelk_svc_parse(const char *entry, struct brelk_svc *svc) {
  const char *colon = strchr(entry, ':');
  const size_t nlen = colon != NULL ? (size_t)(colon - entry) : strlen(entry);
  const char *func = colon != NULL ? colon + 1 : entry;
  /* Must come before the copies, which rely on both parts fitting their fixed arrays. "pay:do_pay"
     has nlen 3 and function "do_pay"; without a colon the entry serves as both. */
  if (nlen > BRELK_SVC_NAME || strlen(func) > BRELK_FUNC_NAME) {
    printf("Service name too long (%s) : at most %d characters, function at most %d\n", entry, BRELK_SVC_NAME,
           BRELK_FUNC_NAME);
    return -1;
  }
  memcpy(svc->name, entry, nlen);
  svc->name[nlen] = '\0';
  strcpy(svc->func, func);
  /* Both land in C source: the name inside a string literal, the function as code. */
  if (!ov_c_identifier(svc->name) || !ov_c_identifier(svc->func)) {
    printf("Illegal service name (%s) : service and function names must be C identifiers\n", entry);
    return -1;
  }
  return 1;
}
