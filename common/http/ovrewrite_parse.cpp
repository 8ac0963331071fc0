// URL-rewrite rule files: splitting, flag fields and the reader of one file. Shared by the
// handler, which keeps the rule sets, and the configuration compiler, which only checks them.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ovhttp_map.h"
#include "ovmem.h"
#include "ovrewrite.h"

namespace {

constexpr int MEM_TYPE = 0;  // rule sets live as long as the process

// The cast matters because isspace is undefined for a negative char, as a byte above 127 can be. A
// carriage return counts as blank too, so lines ending in CR LF read like the others.
bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The file, line and command text of the line being read, for the closing reports.
struct line_state {
  // Both pointers lead into the caller's line buffer or to literals, so they hold only while that
  // line is being read.
  const char *cmd;
  const char *args;
};

void report_simple(ovrw_ctx *ctx, int event, const char *text) {
  ovrw_report r{};
  r.event = event;
  r.file = ctx->file;
  r.line = ctx->line;
  r.text = text;
  ctx->report(&r);
}

void report_nomem(ovrw_ctx *ctx, const char *pos, size_t size) {
  ovrw_report r{};
  r.event = OVRW_NO_MEMORY;
  r.file = ctx->file;
  r.line = ctx->line;
  r.pos = pos;
  r.number = static_cast<int>(size);
  ctx->report(&r);
}

// Two steps are needed: the outer macro expands __LINE__ to its number before the inner one turns
// it into text.
#define OVRW_STR_(x) #x
#define OVRW_STR(x) OVRW_STR_(x)
#define OVRW_HERE (__FILE__ ":" OVRW_STR(__LINE__))

// One argument: 0 found, 1 none left, -1 a quotation without its closing mark.
int next_arg(char **cursor, char **out) {
  // The text is cut in place: a NUL goes over the closing mark or the blank behind the argument,
  // and *out points into the same buffer.
  char *s = *cursor;
  while (*s != '\0' && is_blank(*s)) s++;
  if (*s == '\0') {
    *cursor = s;
    return 1;
  }
  // Either mark may open a quotation, and only the same mark closes it; a backslash has no meaning
  // inside. Text that touches the closing mark becomes the next argument, so "a b"c gives a b and
  // then c.
  if (*s == '"' || *s == '\'') {
    const char quote = *s++;
    char *start = s;
    while (*s != '\0' && *s != quote) s++;
    // Neither *cursor nor *out has been changed at this point.
    if (*s == '\0') return -1;
    *s++ = '\0';
    *out = start;
    *cursor = s;
    return 0;
  }
  char *start = s;
  while (*s != '\0' && !is_blank(*s)) {
    // An escaped blank belongs to the argument; the backslash stays for the expansion step.
    if (*s == '\\' && s[1] != '\0' && is_blank(s[1]))
      s += 2;
    else
      s++;
  }
  // At the end of the text the cursor stays on the NUL, so a further call answers 1.
  if (*s != '\0') *s++ = '\0';
  *out = start;
  *cursor = s;
  return 0;
}

pcre2_real_code_8 *compile_pattern(const char *pattern, bool caseless, int *erroffset, char *errtext,
                                   size_t errsize) {
  // The error outputs are written only on failure. On success the caller owns the returned code
  // and releases it with pcre2_code_free.
  int errcode = 0;
  PCRE2_SIZE off = 0;
  pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                 caseless ? PCRE2_CASELESS : 0, &errcode, &off, nullptr);
  if (re == nullptr) {
    *erroffset = static_cast<int>(off);
    pcre2_get_error_message(errcode, reinterpret_cast<PCRE2_UCHAR *>(errtext), errsize);
    return nullptr;
  }
  // Rules are matched again on every [N] round over paths of up to 16 KB: the interpreter would
  // spend milliseconds per match on a repeated group.
  _ovregex_jit(re);
  return re;
}

// Only the cells are freed. Their data points into the rule's text copy and goes away with that.
void free_items(data_item *item) {
  while (item != nullptr) {
    data_item *next = item->next;
    OVMEM_FREE(item);
    item = next;
  }
}

// Input and pattern are pointers into c->text, so that one block covers them. The entry is emptied
// at the end, which makes a second call harmless.
void free_cond(rewritecond_entry *c) {
  if (c->regexp != nullptr) pcre2_code_free(c->regexp);
  if (c->text != nullptr) OVMEM_FREE(c->text);
  *c = rewritecond_entry{};
}

// An array of conditions (a rule's, or those pending for the next rule) and each of them.
void free_conds(rewritecond_entry *items, int count) {
  for (int i = 0; i < count; i++) free_cond(&items[i]);
  if (items != nullptr) OVMEM_FREE(items);
}

// Pattern, output, handler, MIME type and the env and cookie values all lie inside r->text, so
// none of them is freed by itself.
void free_rule(rewriterule_entry *r) {
  free_conds(r->rewriteconds, r->num_rewriteconds);
  if (r->regexp != nullptr) pcre2_code_free(r->regexp);
  free_items(r->env);
  free_items(r->cookie);
  if (r->text != nullptr) OVMEM_FREE(r->text);
  *r = rewriterule_entry{};
}

// An entry being parsed: released on every way out but the one that hands it over.
template <class Entry, void (*Release)(Entry *)>
class entry_in_making {
 public:
  Entry e{};
  entry_in_making() = default;
  // A copy would hold the same pointers, and both destructors would release them.
  entry_in_making(const entry_in_making &) = delete;
  entry_in_making &operator=(const entry_in_making &) = delete;
  ~entry_in_making() {
    if (!handed_) Release(&e);
  }
  // The returned entry is a plain copy of the pointers, which the receiver now owns. Nothing that
  // can fail should follow this call, since the destructor no longer cleans up.
  Entry hand_over() {
    handed_ = true;
    return e;
  }

 private:
  bool handed_ = false;
};

// Appends a value cell at the end of a list; 0, or -1 after the allocation report.
int append_item(ovrw_ctx *ctx, data_item **list, char *value) {
  auto *cell = static_cast<data_item *>(OVMEM_ALLOC(sizeof(data_item), "rewrite flag value", MEM_TYPE));
  if (cell == nullptr) {
    report_nomem(ctx, OVRW_HERE, sizeof(data_item));
    return -1;
  }
  cell->next = nullptr;
  // Only the pointer is stored, so the text must outlive the list. The new cell goes to the tail,
  // which keeps the values in the order the flags were written.
  cell->data = value;
  while (*list != nullptr) list = &(*list)->next;
  *list = cell;
  return 0;
}

// Empty text is not a number. Callers also limit the length to 9 digits, because 999999999 still
// fits an int for atoi.
bool all_digits(const char *s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; s++)
    if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  return true;
}

// A key names a rule flag by its short form or its long word, ignoring case.
bool key_is(const char *key, const char *shortform, const char *word) {
  return strcasecmp(key, shortform) == 0 || strcasecmp(key, word) == 0;
}

// Pending conditions of the rule being collected.
struct cond_list {
  // The first count entries are complete and owned by the list; slots from there up to capacity
  // hold nothing that may be freed.
  rewritecond_entry *items = nullptr;
  int count = 0;
  int capacity = 0;
};

void free_cond_list(cond_list *l) {
  free_conds(l->items, l->count);
  *l = cond_list{};
}

// Makes room for one more entry, with capacities going 0, 4, 8, 16. Entries are moved as raw bytes
// and new slots are not initialised here, so an entry must be assigned whole before the count is
// raised. On failure *items and *capacity keep their old values.
template <typename T>
int grow(ovrw_ctx *ctx, T **items, int count, int *capacity) {
  if (count < *capacity) return 0;
  const int cap = *capacity == 0 ? 4 : *capacity * 2;
  const size_t size = sizeof(T) * static_cast<size_t>(cap);
  void *p = OVMEM_REALLOC(*items, size, "rewrite entries", MEM_TYPE);
  if (p == nullptr) {
    report_nomem(ctx, OVRW_HERE, size);
    return -1;
  }
  *items = static_cast<T *>(p);
  *capacity = cap;
  return 0;
}

// One RewriteCond line into `out`; 0, or -1 after the reason's report.
int parse_cond(ovrw_ctx *ctx, const char *args, rewritecond_entry *out) {
  entry_in_making<rewritecond_entry, free_cond> making;
  rewritecond_entry &c = making.e;
  // Parsing writes NULs into the text, so it works on a copy. The entry keeps pointers into that
  // copy, and args stays whole for the reports.
  c.text = OVMEM_STRDUP(args, "RewriteCond line", MEM_TYPE);
  if (c.text == nullptr) {
    report_nomem(ctx, OVRW_HERE, std::strlen(args) + 1);
    return -1;
  }
  char *flagfield = nullptr;
  if (parseargline(c.text, &c.input, &c.pattern, &flagfield) != 0) {
    report_simple(ctx, OVRW_COND_BAD_ARGS, args);
    return -1;
  }
  c.flags = CONDFLAG_NONE;
  // Flags come before the pattern because NC decides how the expression is compiled.
  if (flagfield != nullptr && cmd_parseflagfield(ctx, &c, flagfield, cmd_rewritecond_setflag) < 0) {
    return -1;
  }
  // The mark is removed before the kind of test is chosen, so !-f is a negated file test and !=abc
  // a negated comparison with abc.
  if (c.pattern[0] == '!') {
    c.flags |= CONDFLAG_NOTMATCH;
    c.pattern++;
  }
  const char *p = c.pattern;
  c.ptype = CONDPAT_REGEX;
  bool refused = false;
  // A single character such as = or > is left as a regular expression.
  if (std::strlen(p) >= 2) {
    if (std::strcmp(p, "-d") == 0) {
      c.ptype = CONDPAT_FILE_DIR;
    } else if (std::strcmp(p, "-f") == 0) {
      c.ptype = CONDPAT_FILE_EXISTS;
    } else if (std::strcmp(p, "-s") == 0) {
      // Refusal is only noted here and reported further down, so that -s with [NC] gets the nocase
      // report first.
      c.ptype = CONDPAT_FILE_SIZE, refused = true;
    } else if (std::strcmp(p, "-l") == 0) {
      c.ptype = CONDPAT_FILE_LINK, refused = true;
    } else if (std::strcmp(p, "-x") == 0) {
      c.ptype = CONDPAT_FILE_XBIT, refused = true;
    } else if (std::strcmp(p, "-U") == 0) {
      c.ptype = CONDPAT_LU_URL, refused = true;
    } else if (std::strcmp(p, "-F") == 0) {
      c.ptype = CONDPAT_LU_FILE, refused = true;
    } else if (p[0] == '>') {
      c.ptype = CONDPAT_STR_GT, refused = true;
    } else if (p[0] == '<') {
      c.ptype = CONDPAT_STR_LT, refused = true;
    } else if (p[0] == '=') {
      // For =abc the comparison text is abc. The quotes of ="" survive argument splitting because
      // the argument does not begin with one.
      c.ptype = CONDPAT_STR_EQ;
      c.pattern++;
      // `""` is how a rule writes the empty string.
      if (std::strcmp(c.pattern, "\"\"") == 0) c.pattern[0] = '\0';
    }
  }
  const bool nocase = (c.flags & CONDFLAG_NOCASE) != 0;
  if (nocase && c.ptype != CONDPAT_REGEX && c.ptype != CONDPAT_STR_EQ) {
    report_simple(ctx, OVRW_COND_NOCASE, c.pattern);
    return -1;
  }
  if (refused) {
    report_simple(ctx, OVRW_COND_UNSUPPORTED, c.pattern);
    return -1;
  }
  if (c.ptype == CONDPAT_REGEX) {
    // The report points at this local buffer and into c.text, both gone after the return, so the
    // reporter must use or copy them during its call.
    char errtext[256];
    int erroffset = 0;
    c.regexp = compile_pattern(c.pattern, nocase, &erroffset, errtext, sizeof errtext);
    if (c.regexp == nullptr) {
      ovrw_report r{};
      r.event = OVRW_COND_BAD_REGEX;
      r.file = ctx->file;
      r.line = ctx->line;
      r.text = c.pattern;
      r.erroffset = erroffset;
      r.errtext = errtext;
      ctx->report(&r);
      return -1;
    }
  }
  *out = making.hand_over();
  return 0;
}

// One RewriteRule line; the pending conditions move into it on success.
int parse_rule(ovrw_ctx *ctx, const char *args, cond_list *pending, rewriterule_entry *out) {
  entry_in_making<rewriterule_entry, free_rule> making;
  rewriterule_entry &r = making.e;
  r.text = OVMEM_STRDUP(args, "RewriteRule line", MEM_TYPE);
  if (r.text == nullptr) {
    report_nomem(ctx, OVRW_HERE, std::strlen(args) + 1);
    return -1;
  }
  char *flagfield = nullptr;
  if (parseargline(r.text, &r.pattern, &r.output, &flagfield) != 0) {
    report_simple(ctx, OVRW_RULE_BAD_ARGS, args);
    return -1;
  }
  r.flags = RULEFLAG_NONE;
  // Defaults have to be in place before the flags are read: a bare R relies on finding 302 here.
  r.forced_responsecode = 302;
  // As with conditions, NC must be known before the expression is compiled.
  if (flagfield != nullptr && cmd_parseflagfield(ctx, &r, flagfield, cmd_rewriterule_setflag) < 0) {
    return -1;
  }
  if (r.pattern[0] == '!') {
    r.flags |= RULEFLAG_NOTMATCH;
    r.pattern++;
  }
  char errtext[256];
  int erroffset = 0;
  r.regexp = compile_pattern(r.pattern, (r.flags & RULEFLAG_NOCASE) != 0, &erroffset, errtext, sizeof errtext);
  if (r.regexp == nullptr) {
    ovrw_report rep{};
    rep.event = OVRW_RULE_BAD_REGEX;
    rep.file = ctx->file;
    rep.line = ctx->line;
    rep.text = r.pattern;
    rep.erroffset = erroffset;
    rep.errtext = errtext;
    ctx->report(&rep);
    return -1;
  }
  if (std::strcmp(r.output, "-") == 0) r.flags |= RULEFLAG_NOSUB;
  // The conditions are taken over only after the last step that can fail. Earlier, a failure would
  // have released them here and again in the caller's pending list. Emptying that list afterwards
  // leaves the rule as the one owner, and the next rule starts without conditions.
  r.rewriteconds = pending->items;
  r.num_rewriteconds = pending->count;
  *pending = cond_list{};
  *out = making.hand_over();
  return 0;
}

void report_line(ovrw_ctx *ctx, int event, const line_state &ls) {
  ovrw_report r{};
  r.event = event;
  r.file = ctx->file;
  r.line = ctx->line;
  r.cmd = ls.cmd;
  r.args = ls.args;
  // The limit is filled in for every event sent from here, though it explains only the over-long
  // line.
  r.number = OVRW_MAX_LINE;
  ctx->report(&r);
}

// One line without its line feed: 0 accepted (or ignored), -1 after the reports.
int read_line(ovrw_ctx *ctx, url_rewrite_config *conf, int *rule_capacity, cond_list *pending, char *line) {
  char *s = line;
  while (*s != '\0' && is_blank(*s)) s++;
  // A # starts a comment only as the first non-blank character; later in a line it is ordinary
  // text.
  if (*s == '\0' || *s == '#') return 0;
  char *cmd = s;
  while (*s != '\0' && !is_blank(*s)) s++;
  line_state ls{cmd, ""};
  // This catches a command word that ends the line, even an unknown one. With a blank behind the
  // word, the arguments are an empty text, and RewriteRule or RewriteCond then fails in its own
  // parser with the bad-arguments report.
  if (*s == '\0') {
    report_line(ctx, OVRW_ARG_MISSING, ls);
    return -1;
  }
  *s++ = '\0';
  while (*s != '\0' && is_blank(*s)) s++;
  ls.args = s;
  if (strcasecmp(cmd, "RewriteCond") == 0) {
    // Room is made first because the parser writes straight into the slot behind the last entry.
    // The count rises only on success, so the cleanup loops never reach a slot that was not
    // filled.
    if (grow(ctx, &pending->items, pending->count, &pending->capacity) < 0 ||
        parse_cond(ctx, s, &pending->items[pending->count]) < 0) {
      report_line(ctx, OVRW_INVALID_COND, ls);
      return -1;
    }
    pending->count++;
    return 0;
  }
  if (strcasecmp(cmd, "RewriteRule") == 0) {
    if (grow(ctx, &conf->rewriterules, conf->rewriterules_len, rule_capacity) < 0 ||
        parse_rule(ctx, s, pending, &conf->rewriterules[conf->rewriterules_len]) < 0) {
      report_line(ctx, OVRW_INVALID_RULE, ls);
      return -1;
    }
    conf->rewriterules_len++;
    return 0;
  }
  report_line(ctx, OVRW_UNKNOWN_COMMAND, ls);
  return -1;
}

}  // namespace

// Splits str in place into two required arguments and an optional third; 0 on success, 1 on
// failure. For ^/a(.*) /b$1 [L,R=301] the third is [L,R=301]. Without a third argument *a3 is
// null, and text after the third is ignored. On failure *a1 and *a2 may already be set and should
// not be used.
int parseargline(char *str, char **a1, char **a2, char **a3) {
  char *cursor = str;
  *a3 = nullptr;
  if (next_arg(&cursor, a1) != 0) return 1;
  if (next_arg(&cursor, a2) != 0) return 1;
  char *third = nullptr;
  const int rc = next_arg(&cursor, &third);
  if (rc < 0) return 1;
  if (rc == 0) *a3 = third;
  return 0;
}

// Calls setter once for each non-empty item between the brackets: "[R=301, NC]" gives R with 301,
// then NC with an empty text. The entry behind the void pointer must be of the type that setter
// casts to. A failure can leave earlier flags set, so callers drop the entry.
int cmd_parseflagfield(ovrw_ctx *ctx, void *entry, char *str, ovrw_setflag_fn setter) {
  const size_t len = std::strlen(str);
  // A list with blanks must be quoted in the rule file. Unquoted, [L, NC] is split at the blank
  // and arrives here as [L, without its closing bracket.
  if (len < 2 || str[0] != '[' || str[len - 1] != ']') {
    report_simple(ctx, OVRW_BAD_FLAG_DELIM, nullptr);
    return -1;
  }
  str[len - 1] = '\0';
  char *item = str + 1;
  while (item != nullptr) {
    // The comma is looked up before trimming, because the NULs written below would hide the rest
    // of the list.
    char *comma = std::strchr(item, ',');
    if (comma != nullptr) *comma = '\0';
    while (*item != '\0' && is_blank(*item)) item++;
    char *end = item + std::strlen(item);
    while (end > item && is_blank(end[-1])) *--end = '\0';
    if (*item != '\0') {
      // Only the first = separates, so E=A=b gives key E and value A=b. Blanks next to the = are
      // not trimmed and stay part of the key or value.
      char *val = std::strchr(item, '=');
      if (val != nullptr)
        *val++ = '\0';
      else
        val = end;  // the empty text at the item's end
      if (setter(ctx, entry, item, val) < 0) return -1;
    }
    item = comma != nullptr ? comma + 1 : nullptr;
  }
  return 0;
}

// Conditions have no flags with values, so a value is ignored: NC=x acts like NC.
int cmd_rewritecond_setflag(ovrw_ctx *ctx, void *entry, const char *key, const char * /*val*/) {
  auto *c = static_cast<rewritecond_entry *>(entry);
  if (strcasecmp(key, "nocase") == 0 || strcasecmp(key, "NC") == 0) {
    c->flags |= CONDFLAG_NOCASE;
    return 0;
  }
  if (strcasecmp(key, "ornext") == 0 || strcasecmp(key, "OR") == 0) {
    c->flags |= CONDFLAG_ORNEXT;
    return 0;
  }
  report_simple(ctx, OVRW_COND_UNKNOWN_FLAG, key);
  return -1;
}

int cmd_rewriterule_setflag(ovrw_ctx *ctx, void *entry, const char *key, const char *val) {
  auto *r = static_cast<rewriterule_entry *>(entry);
  // The value points into the rule's own argument copy, which lives as long as the rule.
  char *value = const_cast<char *>(val);
  if (key_is(key, "B", "backrefescaping")) {
    r->flags |= RULEFLAG_ESCAPEBACKREF;
  } else if (key_is(key, "C", "chain")) {
    r->flags |= RULEFLAG_CHAIN;
  } else if (key_is(key, "CO", "cookie")) {
    return append_item(ctx, &r->cookie, value);
  } else if (key_is(key, "E", "env")) {
    return append_item(ctx, &r->env, value);
  } else if (key_is(key, "F", "forbidden")) {
    // Flags apply from left to right and share one response code, so [R=301,F] ends with 403.
    r->flags |= RULEFLAG_NOSUB | RULEFLAG_STATUS;
    r->forced_responsecode = 403;
  } else if (key_is(key, "G", "gone")) {
    r->flags |= RULEFLAG_NOSUB | RULEFLAG_STATUS;
    r->forced_responsecode = 410;
  } else if (key_is(key, "H", "handler")) {
    r->forced_handler = value;
  } else if (key_is(key, "L", "last")) {
    r->flags |= RULEFLAG_LASTRULE;
  } else if (key_is(key, "N", "next")) {
    r->flags |= RULEFLAG_NEWROUND;
  } else if (key_is(key, "NC", "nocase")) {
    r->flags |= RULEFLAG_NOCASE;
  } else if (key_is(key, "NE", "noescape")) {
    r->flags |= RULEFLAG_NOESCAPE;
  } else if (key_is(key, "NS", "nosubreq")) {
    // accepted for compatibility; a handler makes no sub-requests
  } else if (key_is(key, "P", "proxy")) {
    r->flags |= RULEFLAG_PROXY;
  } else if (key_is(key, "PT", "passthrough")) {
    r->flags |= RULEFLAG_PASSTHROUGH;
  } else if (key_is(key, "QSA", "qsappend")) {
    r->flags |= RULEFLAG_QSAPPEND;
  } else if (key_is(key, "R", "redirect")) {
    r->flags |= RULEFLAG_FORCEREDIRECT;
    if (*val == '\0') {
      // keeps 302
    } else if (strcasecmp(val, "permanent") == 0) {
      r->forced_responsecode = 301;
    } else if (strcasecmp(val, "temp") == 0) {
      r->forced_responsecode = 302;
    } else if (strcasecmp(val, "seeother") == 0) {
      r->forced_responsecode = 303;
    } else if (all_digits(val) && std::strlen(val) <= 9) {
      // A code outside 300 to 399 is not a redirect: R=404 also sets the two flags that F and G
      // use, while R=307 only changes the code.
      r->forced_responsecode = std::atoi(val);
      if (r->forced_responsecode < 300 || r->forced_responsecode > 399) r->flags |= RULEFLAG_NOSUB | RULEFLAG_STATUS;
    } else {
      r->forced_responsecode = 0;  // the redirect step falls back to 302
    }
  } else if (key_is(key, "S", "skip")) {
    // A missing, non-numeric or longer value means that no rule is skipped.
    r->skip = all_digits(val) && std::strlen(val) <= 9 ? std::atoi(val) : 0;
  } else if (key_is(key, "T", "type")) {
    r->forced_mimetype = value;
  } else {
    report_simple(ctx, OVRW_RULE_UNKNOWN_FLAG, key);
    return -1;
  }
  return 0;
}

// Appends the file's rules to conf and stops at the first bad line. Rules accepted before a
// failure stay in conf, so url_rewrite_config_free is needed after -1 as well. On entry conf must
// be empty or hold an array from the OVMEM functions, since it may be reallocated.
int url_rewrite_read_config(url_rewrite_config *conf, const char *path, ovrw_reporter report) {
  ovrw_ctx ctx{report, path, 0};
  FILE *fp = std::fopen(path, "r");
  if (fp == nullptr) {
    ovrw_report r{};
    r.event = OVRW_OPEN_FAILED;
    r.file = path;
    r.err = errno;
    report(&r);
    return -1;
  }
  // The true size of an existing array is not stored in conf, so its length is taken as the
  // capacity. With 3 rules present, the first new one grows the array to 6.
  int rule_capacity = conf->rewriterules_len;
  cond_list pending;
  // The extra byte holds the terminating NUL of a line of full length.
  char line[OVRW_MAX_LINE + 1];
  int rc = 0;
  bool at_end = false;
  while (!at_end && rc == 0) {
    int len = 0;
    // An int is needed to tell EOF from a byte of value 255.
    int ch;
    while ((ch = std::getc(fp)) != EOF && ch != '\n') {
      // Tested before storing, so a line of exactly OVRW_MAX_LINE characters still passes: its
      // line feed ends the loop first.
      if (len == OVRW_MAX_LINE) {
        // The regular count below is not reached on this path, so the line is counted here for the
        // report.
        ctx.line++;
        report_line(&ctx, OVRW_LINE_TOO_LONG, line_state{"", ""});
        rc = -1;
        break;
      }
      line[len++] = static_cast<char>(ch);
    }
    if (rc != 0) break;
    // A last line without a line feed is still processed, and the outer loop ends after it.
    if (ch == EOF) {
      at_end = true;
      if (len == 0) break;  // nothing after the last line feed
    }
    line[len] = '\0';
    ctx.line++;
    if (read_line(&ctx, conf, &rule_capacity, &pending, line) < 0) rc = -1;
  }
  // Conditions after the last rule belong to no rule.
  free_cond_list(&pending);
  std::fclose(fp);
  return rc;
}

// Leaves conf empty and ready for another read. The structure itself is not freed and remains the
// caller's.
void url_rewrite_config_free(url_rewrite_config *conf) {
  for (int i = 0; i < conf->rewriterules_len; i++) free_rule(&conf->rewriterules[i]);
  if (conf->rewriterules != nullptr) OVMEM_FREE(conf->rewriterules);
  *conf = url_rewrite_config{};
}
