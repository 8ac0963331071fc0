#pragma once
// URL-rewrite rule files: the argument-line splitter, the flag-field parser and its two setters,
// and the reader that turns one rule file into a rule set. The handler keeps the rule sets it
// reads; the configuration compiler reads every named file with the same code and throws the
// result away, so that a file the compiler accepted is one the handler can start with. Each
// program reports failures in its own message family through the reporter it passes in.

#include <cstddef>

struct pcre2_real_code_8;  // pcre2_code of the 8-bit library

// Kinds of RewriteCond patterns. Only CONDPAT_REGEX, CONDPAT_FILE_EXISTS, CONDPAT_FILE_DIR and
// CONDPAT_STR_EQ survive parsing; the others are refused.
enum pattern_type {
  CONDPAT_REGEX = 0,
  CONDPAT_FILE_EXISTS = 1,  // -f
  CONDPAT_FILE_SIZE = 2,    // -s
  CONDPAT_FILE_LINK = 3,    // -l
  CONDPAT_FILE_DIR = 4,     // -d
  CONDPAT_FILE_XBIT = 5,    // -x
  CONDPAT_LU_URL = 6,       // -U
  CONDPAT_LU_FILE = 7,      // -F
  CONDPAT_STR_GT = 8,       // >
  CONDPAT_STR_LT = 9,       // <
  CONDPAT_STR_EQ = 10,      // =
};

// RewriteCond flag bits.
enum {
  CONDFLAG_NONE = 0x1,
  CONDFLAG_NOCASE = 0x2,
  CONDFLAG_NOTMATCH = 0x4,
  CONDFLAG_ORNEXT = 0x8,
};

// RewriteRule flag bits.
enum {
  RULEFLAG_NONE = 0x1,
  RULEFLAG_FORCEREDIRECT = 0x2,
  RULEFLAG_LASTRULE = 0x4,
  RULEFLAG_NEWROUND = 0x8,
  RULEFLAG_CHAIN = 0x10,
  RULEFLAG_NOTMATCH = 0x40,
  RULEFLAG_PROXY = 0x80,
  RULEFLAG_PASSTHROUGH = 0x100,
  RULEFLAG_QSAPPEND = 0x200,
  RULEFLAG_NOCASE = 0x400,
  RULEFLAG_NOESCAPE = 0x800,
  RULEFLAG_NOSUB = 0x1000,
  RULEFLAG_STATUS = 0x2000,
  RULEFLAG_ESCAPEBACKREF = 0x4000,
};

struct data_item {
  data_item *next;
  char *data;  // points into the rule's argument copy
};

struct rewritecond_entry {
  char *input;                  // text to test (expanded at request time)
  char *pattern;                // pattern without a leading '!'
  pcre2_real_code_8 *regexp;    // CONDPAT_REGEX only
  int flags;                    // CONDFLAG_*
  int ptype;                    // pattern_type
  char *text;                   // the owned copy of the argument text; the fields point into it
};

struct rewriterule_entry {
  rewritecond_entry *rewriteconds;
  int num_rewriteconds;
  char *pattern;
  pcre2_real_code_8 *regexp;
  char *output;  // substitution
  int flags;     // RULEFLAG_*
  char *forced_mimetype;
  char *forced_handler;
  int forced_responsecode;
  data_item *env;
  data_item *cookie;
  int skip;
  char *text;  // the owned copy of the argument text
};

// One rule set: the rules of one file in file order.
struct url_rewrite_config {
  rewriterule_entry *rewriterules;
  int rewriterules_len;
};

// ---------------------------------------------------------------------------------------------
// Reporting. Every failure of the parsers goes to the caller's reporter with its reason; the
// reporter prints it in its own family and at its own level.
enum ovrw_event {
  OVRW_OPEN_FAILED,        // file; err
  OVRW_LINE_TOO_LONG,      // file, line; limit in `number`
  OVRW_ARG_MISSING,        // cmd, file, line
  OVRW_UNKNOWN_COMMAND,    // cmd, args, file, line
  OVRW_BAD_FLAG_DELIM,     // file
  OVRW_COND_UNKNOWN_FLAG,  // file; flag name in `text`
  OVRW_RULE_UNKNOWN_FLAG,  // file; flag name in `text`
  OVRW_COND_BAD_ARGS,      // file; argument line in `text`
  OVRW_COND_NOCASE,        // file; pattern in `text`
  OVRW_COND_UNSUPPORTED,   // file; pattern in `text`
  OVRW_COND_BAD_REGEX,     // file; pattern in `text`; erroffset, errtext
  OVRW_RULE_BAD_ARGS,      // file; argument line in `text`
  OVRW_RULE_BAD_REGEX,     // file; pattern in `text`; erroffset, errtext
  OVRW_NO_MEMORY,          // file; pos = source position; size in `number`
  OVRW_INVALID_COND,       // args, file, line (closes every RewriteCond failure)
  OVRW_INVALID_RULE,       // args, file, line (closes every RewriteRule failure)
};

struct ovrw_report {
  int event;  // ovrw_event
  const char *file;
  int line;
  const char *cmd;
  const char *args;
  const char *text;
  int number;
  int err;            // errno of OVRW_OPEN_FAILED
  int erroffset;      // regular-expression error position
  const char *errtext;
  const char *pos;    // "file.cpp:123" of OVRW_NO_MEMORY
};

typedef void (*ovrw_reporter)(const ovrw_report *r);

// State the parsers share while one file is read.
struct ovrw_ctx {
  ovrw_reporter report;  // never null
  const char *file;
  int line;
};

// Longest rule line (characters before the line feed).
constexpr int OVRW_MAX_LINE = 4095;

// ---------------------------------------------------------------------------------------------
// Splits the argument text in place into two required and one optional argument (third null when
// absent). 0, or 1 when fewer than two arguments are present or a quotation is not closed.
int parseargline(char *str, char **a1, char **a2, char **a3);

// A flag setter: 0, or -1 after reporting the refused key.
typedef int (*ovrw_setflag_fn)(ovrw_ctx *ctx, void *entry, const char *key, const char *val);

// "[a,b=c,...]": calls the setter per item, in order. 0, or -1 after OVRW_BAD_FLAG_DELIM or a
// refused item. The field is edited in place.
int cmd_parseflagfield(ovrw_ctx *ctx, void *entry, char *str, ovrw_setflag_fn setter);
int cmd_rewritecond_setflag(ovrw_ctx *ctx, void *entry, const char *key, const char *val);
int cmd_rewriterule_setflag(ovrw_ctx *ctx, void *entry, const char *key, const char *val);

// Reads the rule file at path into conf (which must be empty): 0, or -1 after the reports of the
// first failing line. On -1 conf holds the rules read before that line; free it either way.
int url_rewrite_read_config(url_rewrite_config *conf, const char *path, ovrw_reporter report);
// Releases every rule, condition and compiled pattern and empties the set.
void url_rewrite_config_free(url_rewrite_config *conf);
