#pragma once
// The configuration compiler's internal framework: section table, keyword tables, lexer token,
// reader state, the storing rules shared by every section kind and the value parsers.
//
// How a section kind plugs in (the keyword code lives in cfl_kw_*.cpp):
//
//   * Each kind has a keyword table `<prefix>_param_info[]` (rows of `param_info_s`): row i has
//     `token` == i, keyword 0 is `Name` (VT_STRING, required), and the table ends with one extra
//     row of type VT_SPECIAL whose `token` is the keyword count (the kind's `*_EOF`).
//   * Each kind has two hooks, stored in its row of the section table:
//       int <prefix>_init_param(void *rec);
//           `rec` is a zero-filled record of the kind's size. Write the kind's defaults, every
//           `no` and every `_ind` (field or array element) set to -1. Return 1. The given-flags are
//           already cleared by the dispatcher.
//       int <prefix>_param_value_update(void *rec, token_t *tok);
//           Store one keyword value. `tok->kind` is the keyword number, `linenum` the current
//           line, `tok->str` the value text as read (also for Number and Y-or-N values),
//           `tok->value` the number (1/0 for Y/N). The dispatcher has already set
//           input[tok->kind] = 1. Return 1 when stored or ignored by rule, -1 after printing a
//           level-F message. Do NOT free tok->str: the dispatcher frees it on 1 and leaves it on
//           -1. The switch holds only keywords with logic of their own; its default hands the
//           others to the generic store, `return kw_store(rec, <prefix>_param_info, <EOF>, tok);`,
//           which stores by the row's store kind and field and treats KS_CODE rows as unknown.
//           Repeatable keywords call `cfl_repeatable(tok)` (clears their given-flag).
//   * The prefixes, in section-number order: domain node vhost svg svr svc dir uri alias dirind
//     user_logformat log access authent ext ssl proxy_ssl errdoc filter expires tcpgw
//     reverse_proxy_group reverse_proxy loglevel headers preceding_command kiv_thread disk_cache
//     plugin apigw loghandler ipgroup admin (the OV_SECTION_KINDS list below).
//   * Messages go through CFL_F (level F: prints the bare line and fails the run), CFL_W, CFL_I.
//
// Record sub-types that the value parsers fill (allowdeny_s, CertificateList, KeyList,
// RandomFile, svr_compression_config, userdir_info_t) come with the parsed records (ovcfgrec.h).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <string>
#include <vector>

#include "ovcfgrec.h"
#include "ovlog.h"
#include "ovsection.h"
#include "ovsockaddr.h"

// ---------------------------------------------------------------------------------------------
// Messages. The compiler prints every message as a bare line on standard output; a level-F line
// (and one with the errno text) marks the run failed through `errsw`, which the driver checks at
// fixed points. The switch is also set here so the run fails even where a line is not printed.
#define CFL_F(...)                                  \
  do {                                              \
    ovlog(OVLOGGER_NONE, OVLOG_FATAL, __VA_ARGS__); \
    errsw = 1;                                      \
  } while (0)
#define CFL_F_ERRNO(...)                                  \
  do {                                                    \
    ovlog_errno(OVLOGGER_NONE, OVLOG_FATAL, __VA_ARGS__); \
    errsw = 1;                                            \
  } while (0)
#define CFL_W(...) ovlog(OVLOGGER_NONE, OVLOG_WARN, __VA_ARGS__)
#define CFL_I(...) ovlog(OVLOGGER_NONE, OVLOG_INFO, __VA_ARGS__)

// "file.cpp:123" of the call site, for the internal-error and allocation messages.
#define CFL_POS OVLOG_POS

// Allocation that cannot fail: prints CFL-00008 and ends the process with 1 when memory is out.
void *cfl_alloc(size_t size, const char *pos, const char *purpose);
char *cfl_strdup(const char *text, const char *pos, const char *purpose);
void cfl_free(void *block);
#define CFL_ALLOC(size, purpose) cfl_alloc((size), CFL_POS, (purpose))
#define CFL_STRDUP(text, purpose) cfl_strdup((text), CFL_POS, (purpose))

// ---------------------------------------------------------------------------------------------
// Value kinds of a keyword and of a value read (`type_name` gives their message names).
enum {
  VT_ERROR = 0,
  VT_NUMBER = 1,
  VT_STRING = 2,   // bare word or quoted string
  VT_LITERAL = 3,  // quoted string only
  VT_IDENT = 4,
  VT_SPECIAL = 5,  // end row of a keyword table
  VT_YESNO = 6,    // Y, YES (1) or N, NO (0), upper case only
};
extern const char *const type_name[7];

// How a keyword's value is stored when no code of its own is needed (the generic store,
// kw_store in cfl_kw_shared.cpp). KS_CODE rows are handled by the kind's update switch.
enum kw_store_kind {
  KS_CODE = 0,     // the kind's own code
  KS_TEXT,         // cfl_store_text
  KS_LOWER,        // cfl_store_lower
  KS_PATH,         // cfl_store_path ("/" appended)
  KS_LIST,         // kw_list: name list, refused with `code`
  KS_FLAG,         // cfl_store_flag
  KS_NUMBER,       // cfl_store_number, no check
  KS_NONNEG,       // >= 0, `code`, `hint` the bracketed note (or none)
  KS_POSITIVE,     // >= 1, `code`
  KS_PORT,         // 1-65535, `code`; stored before the test
  KS_OWN_NONNEG,   // >= 0, refused with `hint` as the whole message (value %d, line %d)
  KS_OWN_POSITIVE, // >= 1, the same
  KS_OBSOLETE,     // accepted with the obsolete warning, nothing stored
  KS_CODE64,       // the kind's own code, for a number stored whole in 64 bits
};

// The record field a generic store writes: byte offset, size, and whether it is a text field.
struct kw_field {
  uint32_t off;
  uint32_t size;
  bool text;
};

// Keyword-table row.
struct param_info_s {
  int token;            // keyword number == row index
  const char *name;     // as written; matched ignoring case
  int type;             // VT_NUMBER, VT_STRING, VT_LITERAL, VT_YESNO; VT_SPECIAL for the end row
  int mode;             // 1 = required in every subsection of the kind
  int tsize;            // text kinds: field width (value at most tsize - 1 characters); else -1
  int store = KS_CODE;  // kw_store_kind
  kw_field field{};     // where the generic store writes (KW_AT)
  const char *code = nullptr;  // message code of a refusal
  const char *hint = nullptr;  // KS_NONNEG note, KS_OWN_* message, else the keyword as printed
                               // when it differs from `name`
  // For the operator's reference (docs/configuration.md): the default as written when the
  // record's initial value cannot show it, and one line of meaning.
  const char *def = nullptr;
  const char *meaning = nullptr;
};

// Token kinds below 0 (else `kind` is a keyword number).
enum {
  TOK_EOF = -1,         // end of input
  TOK_SECTION = -2,     // a section header follows
  TOK_ERROR = -3,       // error on this line (message printed)
  TOK_BADVALUE = -4,    // value kind does not fit the keyword (message printed), not stored
  TOK_SUBSECTION = -5,  // a new subsection follows
};

// Lexer token handed to param_value_update.
struct token_t {
  int kind;       // keyword number, or a TOK_* code
  char *str;      // value text (CFL_ALLOC'ed), owned by the token until stored
  int type;       // VT_* kind of the value read
  int64_t value;  // number; 1 or 0 for Y or N
};

// Record chain node: records stay in input order and are never removed.
struct list_s {
  void *secp;
  list_s *next;
};

using cfl_init_fn = int (*)(void *rec);
using cfl_update_fn = int (*)(void *rec, token_t *tok);

// Section-table row.
struct section_s {
  int token;                  // section number
  const char *name;           // header text with its "*"
  int must;                   // 1 for DOMAIN, NODE, KIV_THREAD
  int defined;                // 1 once a header was read and the kind holds a record
  int count;                  // records read
  int size;                   // record size in bytes
  const param_info_s *param;  // keyword table
  int eof;                    // keyword count (the table has eof rows plus the end row)
  list_s *head;
  list_s *tail;
  cfl_init_fn init;      // <prefix>_init_param
  cfl_update_fn update;  // <prefix>_param_value_update
};

// Keyword tables and hooks of every kind (defined by the keyword code).
#define CFL_X_DECL(num, prefix, header, plain, must, size, kw, code) \
  extern const param_info_s prefix##_param_info[];                   \
  int prefix##_init_param(void *rec);                                \
  int prefix##_param_value_update(void *rec, token_t *tok);
OV_SECTION_KINDS(CFL_X_DECL)
#undef CFL_X_DECL

// Writes the documented default of every row of `rows` (`eof` keywords) whose generic field is a
// number: a default written as a plain number, or Y/N for a flag. Defaults in words or brackets
// say what decides and are left to the kind's init hook, which runs after this.
void kw_apply_defaults(void *rec, const param_info_s *rows, int eof);

// The section table (33 rows and an end row). It is the only place that references the keyword
// tables, so that lexer tests can link a table of their own.
extern section_s section[SEC_EOF + 1];
extern const char *const sec_name_tab[SEC_EOF];  // plain names used in messages
extern const int section_size[SEC_EOF];          // record sizes (part of the compiled-file format)

// Text into a fixed field, cut to fit and always terminated; the bytes after the NUL are left as
// they were.
template <size_t N>
void cfl_set_text(char (&field)[N], const char *text) {
  const size_t n = strnlen(text, N - 1);
  std::memcpy(field, text, n);
  field[n] = '\0';
}

// Calls fn(s, e) for each comma-separated item of text, [s, e) trimmed of the blanks around it
// (empty items included); false as soon as fn gives false.
template <typename Fn>
bool cfl_each_item(const char *text, Fn fn) {
  for (const char *p = text;;) {
    const char *comma = std::strchr(p, ',');
    const char *end = comma != nullptr ? comma : p + std::strlen(p);
    const char *s = p;
    while (s < end && (*s == ' ' || *s == '\t')) s++;
    const char *e = end;
    while (e > s && (e[-1] == ' ' || e[-1] == '\t')) e--;
    if (!fn(s, e)) return false;
    if (comma == nullptr) return true;
    p = comma + 1;
  }
}

// The first record of a kind with exactly this name, in input order; null when none (or no name).
template <typename Rec>
Rec *cfl_find_by_name(int sec, const char *name) {
  if (name == nullptr) return nullptr;
  for (list_s *l = section[sec].head; l != nullptr; l = l->next) {
    Rec *r = static_cast<Rec *>(l->secp);
    if (std::strcmp(r->name, name) == 0) return r;
  }
  return nullptr;
}

// The number of that record; -1 when none.
template <typename Rec>
int cfl_no_by_name(int sec, const char *name) {
  const Rec *r = cfl_find_by_name<Rec>(sec, name);
  return r != nullptr ? r->no : -1;
}

// ---------------------------------------------------------------------------------------------
// Run-wide state.
constexpr int CFL_MAX_KEYWORDS = 201;
constexpr int CFL_LINE_SIZE = 4096;
constexpr int CFL_EXPAND_SIZE = 16384;
constexpr int CFL_VARNAME_MAX = 255;
// Largest source read: far above any real configuration, it only ends a read of an input that
// never ends (a device or a pipe fed without end).
constexpr int64_t CFL_SOURCE_MAX = 64LL * 1024 * 1024;

extern int linenum;                      // physical lines read so far
extern int cur_section;                  // section number being read (> 32: none)
extern const param_info_s *cur_param_info;
extern int tok_eof;                      // keyword count of cur_section
extern int input[CFL_MAX_KEYWORDS];      // given-flags of the record being read
extern char cfl_hostname[256];           // gethostname of the compiling machine
extern char cfl_short_hostname[256];     // cut at the first "."

// ---------------------------------------------------------------------------------------------
// Reader (cfl_lex.cpp).
void cfl_reader_open(FILE *fp);  // starts reading a source (resets line state)
int find_not_white_space();
int get_section();
int get_sectname(token_t *tok);
int get_token(token_t *tok);
int get_token_value(token_t *tok);
int find_comma();
void ignore_curline();
char *process_env_script(const char *text);  // expansion buffer, or null after a message
int checkValueWithValidBrace(const char *text);
int init_section();
void init_input();
int input_check(int sec);
int cfl_parse(FILE *fp);   // the parse loop: 1 parsed (errors may be flagged), -1 stop (CFL-00001)
void cfl_free_sections();  // releases every record chain (tests and repeated runs)

// ---------------------------------------------------------------------------------------------
// Dispatch and storing rules (cfl_param.cpp).
int init_param(void *rec, int sec);
int param_value_update(void *rec, token_t *tok);
// The line each keyword of a record was given on, for the later passes' messages about one
// keyword (a record's `line` is its first line); fallback when the keyword was not given.
int cfl_keyword_line(const void *rec, int kw, int fallback);
void cfl_forget_keyword_lines();  // with the records they belong to

int cfl_unknown_param(const token_t *tok);  // kind's unknown-parameter message; -1
void cfl_repeatable(const token_t *tok);    // a repeatable keyword clears its given-flag
int cfl_obsolete(const token_t *tok, const char *keyword);  // CFL-00091; 1
int cfl_nodename_unnecessary(int sec);      // level-I note once per kind; 1
// CFL-00627: the number `text` of `keyword` lies outside [lo, hi], the range its field holds.
void cfl_out_of_range(const char *keyword, const char *text, int64_t lo, int64_t hi);

// Storing rules: 1 stored, -1 refused. Messages of the keyword's own are printed by the caller,
// except where noted.
int cfl_store_name(char *field, size_t width, int *line, const token_t *tok);
int cfl_store_text(char *field, size_t width, const token_t *tok);
// The refusal of a value (as stored, or as a path joined to its root) wider than its field:
// CFL-00620 with the keyword, the value, the field's character limit and the line.
void cfl_too_long(const char *keyword, const char *text, int max, int line);
// Path: "/" appended when missing, empty becomes "/". A value that no longer fits once the "/"
// is added prints CFL-00603 naming `keyword` and is refused.
int cfl_store_path(char *field, size_t width, const token_t *tok, const char *keyword);
int cfl_store_lower(char *field, size_t width, const token_t *tok);
int cfl_store_number(int *field, const token_t *tok);                 // low 32 bits
int cfl_store_number64(int *high, int *low, const token_t *tok);      // high and low words
int cfl_store_flag(int *field, const token_t *tok);                   // Y/N -> 1/0
// List: items as a name list; result the item count (0 possible), -1 for an item with an inner
// blank or a list that does not fit `width` bytes.
int cfl_store_list(char *field, size_t width, const token_t *tok);
// Append list: repeatable; result the items added, -1 inner blank, -2 full (width reached).
int cfl_store_append_list(char *field, size_t width, const token_t *tok);
// Counted: index of the next element to fill, or -1 when `capacity` elements are in use (caller
// prints its "Too many" message). The keyword is repeatable; the caller counts the element.
int cfl_counted_next(const token_t *tok, int count, int capacity);

// Number checks: 1 accepted, -1 after "[code] keyword (value) <tail>. line=%d".
enum {
  CFL_CHK_64 = 0x1,        // the full 64-bit value is tested and printed with %lld
  CFL_CHK_UNSIGNED = 0x2,  // a negative value counts as a very large one
};
enum { CFL_MAX_EXCEED = 0, CFL_MAX_GREATER = 1 };  // wording of the maximum tail
int cfl_check_positive(const token_t *tok, const char *code, const char *keyword, int flags = 0);
// `note` is the text inside the brackets ("0 = disable", ...), or null for no brackets.
int cfl_check_nonneg(const token_t *tok, const char *code, const char *keyword, const char *note,
                     int flags = 0);
int cfl_check_max(const token_t *tok, const char *code, const char *keyword, int64_t limit,
                  int form = CFL_MAX_EXCEED, int flags = 0);
int cfl_check_min(const token_t *tok, const char *code, const char *keyword, int64_t limit,
                  int flags = 0);

// ---------------------------------------------------------------------------------------------
// Value parsers and validators (cfl_value.cpp). They print their own messages where listed;
// the caller prints the keyword's message.
enum service_order_type { SvcOr_UNSET = 0, SvcOr_URI_EXT = 1, SvcOr_EXT_URI = 2 };
enum server_token_type {
  SvrTk_OFF = 0,
  SvrTk_PROD = 1,
  SvrTk_MIN = 2,
  SvrTk_OS = 3,
  SvrTk_FULL = 4,
  SvrTk_CUSTOM = 5
};

// List builders.
int copy_without_space(char *out, const char *first, const char *last);
// `width` bounds the output (items, their NULs and the closing empty string); -1 when the list
// does not fit.
int make_literal_to_strarr(char *out, const char *in, size_t width);
int make_literal_to_strarr_append(char *dst, const char *src, size_t width);
// Appends to an int list of 64 (63 usable + end mark); -2 after CFL-00604 when it would overflow.
int make_literal_to_intarr(int *out, const char *in);
int make_numeric_to_intarr(int *out, int n);

// Option words: the result bit set (>= 0), or -1 after the check's message.
int httpoption_check(const char *text);
int node_options_check(int *options, int *node_options, const char *text);
int svr_option_check(const char *text);
int dir_option_check(const char *text);
int uri_option_check(const char *text);
int dirind_option_check(const char *text);
int ext_option_check(const char *text);
int log_option_check(const char *text, char *env, size_t env_width);
int reverse_proxy_option_check(const char *text);
int reverse_proxy_group_option_check(const char *text);
int preceding_command_option_check(const char *text);
int ssl_option_check(const char *text);
int ssl_protocol_check(const char *text);
int method_check(const char *text, int start);  // NODE/VHOST Method start 15, URI MatchMethod 0
int access_method_check(const char *text);

// Single-word enumerations: the value, or -1 (the caller prints its message).
int service_order_check(const char *text);
int nodetype_check(const char *text);
int authent_type_check(const char *text);
int access_order_check(const char *text);
int lb_type_check(const char *text);
int ext_match_check(const char *text);
int uri_match_check(const char *text);
int server_tokens_check(char *text);  // Custom=...: the text after "=" is moved to the start
void _charset_check(char *field, const char *value);  // field char[32]; never fails

// Addresses and ports.
int config_addr_port(ov_sockaddr_t *addr, const char *text);
int config_addr_port_array(ov_sockaddr_t *array, int capacity, const char *text);
int listen_portno_check(int *ports, const char *text);  // ports[100]
int update_ipsubnet(allowdeny_s *entries, int capacity, const char *text);

// TLS files.
int config_ssl_cert_array(CertificateList *list, int capacity, const char *text);
int config_ssl_key_array(KeyList *list, int capacity, const char *text);
int update_randomfile(RandomFile *rf, const char *text);

// Status-code lists (table: 500 bytes, one per code from 100, or null to check only).
int parse_headers_status_code(const char *text, char *table, int line);
int parse_keepalive_error_status_code(const char *text, char *table);

// Pairs and word groups (entries of 256 bytes).
int fcgi_initenv_check(char *entry, const char *text);
int access_allowdenyif_check(const char *text, char *field, char *expression);
int reverse_proxy_check_rewrite_redirect(char *entry, const char *text);
int reverse_proxy_check_rewrite_cookie_path(char *entry, const char *text);
int reverse_proxy_check_rewrite_cookie_domain(char *entry, const char *text);
int reverse_proxy_check_html_url(char *entry, const char *text);

// Paths, users and times.
int virtual_alias_check(const char *path);
int userdir_check(userdir_info_t *ud, const char *text);
int expirestime_check(const char *text, int *code, int *seconds);
// root, a "/" when root lacks one, and path.
std::string cfl_joined_path(const char *root, const char *path);
// A relative path made absolute in place; -1, path unchanged, when the result would not fit
// `width` bytes (a cut path names another file).
int server_root_relative(const char *root, char *path, size_t width);
int user_check(char *field, const char *name);            // field[32]
int group_check(char *field, const char *name);           // field[32]
int admin_check(char *field, size_t width, const char *value);
// Blank-separated words, each optionally quoted with " or ' (a backslash escapes the mark).
std::vector<std::string> cfl_quoted_words(const char *text);
int log_format_check(const char *text);
int svr_parse_compression(svr_compression_config *entry, const char *text);

// Name resolvers of the binding pass (cfl_value_ind.cpp): `names` is a name list; each name's
// entry number goes into the next element of `array`. update_vhost_ind returns the number of
// names, -1 for an unknown name, -2 for more names than `size`; the others 1 or -1.
int update_vhost_ind(const char *names, int *array, int size, int line);
int update_headers_ind(const char *names, int *array, int line);     // array[16]
int update_lb_servers_ind(const char *names, int *array, int line);  // array[32]
int update_loghandler_ind(const char *names, int *array, int line);  // array[5]
int update_logging_ind(const char *names, int *array, int line);     // array[5]
int update_errdoc_ind(const char *names, int *array, int line);      // array[64]
int update_filter_ind(const char *names, int *array, int line);      // array[64]
int update_expires_ind(const char *names, int *array, int line);     // array[64]
int update_tcpgw_ind(const char *names, int *array, int line);       // array[1024]
// ACCESS Allow/Deny into entries[256], IPGROUP names expanded: the entries used, or -1.
int access_allowdeny_check(const char *text, allowdeny_s *entries);

// ---------------------------------------------------------------------------------------------
// Preceding commands (cfl_precmd.cpp).
int ovpreceding_get_options(const char *text);
const char *ovpreceding_get_options_str(int flag);
struct preceding_command_info_t;
preceding_command_info_t *ovpreceding_make_default_command();  // 4 rows; the caller frees
