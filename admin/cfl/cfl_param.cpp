// Section kinds, the dispatch of defaults and values to the kind's keyword code, and the storing
// rules that every kind shares.
#include <cctype>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <map>
#include <utility>

#include "cfl.h"
#include "ovmem.h"

const char *const type_name[7] = {"ERROR_TYPE", "Number", "String", "Literal (string)",
                                  "IDENT",      "SPECIAL", "Y or N"};

// This table, section_size and unknown_code expand the same kind list and each take one column of
// it, so one index describes the same kind in all three. The num column is not used as an index,
// so the list has to stay in section-number order.
const char *const sec_name_tab[SEC_EOF] = {
#define CFL_X_PLAIN(num, prefix, header, plain, must, size, kw, code) plain,
    OV_SECTION_KINDS(CFL_X_PLAIN)
#undef CFL_X_PLAIN
};

const int section_size[SEC_EOF] = {
#define CFL_X_SIZE(num, prefix, header, plain, must, size, kw, code) size,
    OV_SECTION_KINDS(CFL_X_SIZE)
#undef CFL_X_SIZE
};

static const char *const unknown_code[SEC_EOF] = {
#define CFL_X_CODE(num, prefix, header, plain, must, size, kw, code) code,
    OV_SECTION_KINDS(CFL_X_CODE)
#undef CFL_X_CODE
};

// ---------------------------------------------------------------------------------------------
// Allocation: the compiler cannot go on without memory, so a failure ends the run here.

void *cfl_alloc(size_t size, const char *pos, const char *purpose) {
  void *p = ovmem_alloc(size, pos, 0, purpose, OVMEM_GENERAL);
  if (p == nullptr) {
    // cfl_strdup copies into the result without testing it, so it depends on the run ending here
    // rather than on a null return.
    CFL_F("[CFL-00008] Failed to allocate a buffer (malloc). %s size=%d", pos, (int)size);
    ovlog_quit();
  }
  return p;
}

char *cfl_strdup(const char *text, const char *pos, const char *purpose) {
  // The extra byte is the terminating NUL, which the copy below includes: "abc" takes 4 bytes.
  size_t n = std::strlen(text) + 1;
  char *p = static_cast<char *>(cfl_alloc(n, pos, purpose));
  std::memcpy(p, text, n);
  return p;
}

void cfl_free(void *block) {
  if (block != nullptr) ovmem_free(block, __FILE__, __LINE__);
}

// ---------------------------------------------------------------------------------------------
// Dispatch.

int init_param(void *rec, int sec) {
  if (sec < 0 || sec > SEC_ADMIN) {
    CFL_F("[CFL-00007] Internal error. Unknown section=%d %s", sec, CFL_POS);
    return -1;
  }
  init_input();
  // A kind without an init function is accepted, and its record stays as the caller prepared it.
  if (section[sec].init == nullptr) return 1;
  return section[sec].init(rec) < 0 ? -1 : 1;
}

void cfl_out_of_range(const char *keyword, const char *text, int64_t lo, int64_t hi) {
  CFL_F("[CFL-00627] %s (%s) is out of range. The value must be between %lld and %lld. line=%d", keyword, text,
        static_cast<long long>(lo), static_cast<long long>(hi), linenum);
}

// A number for a 32-bit field must fit it: the store keeps the low word only, so 4294967298
// would silently become 2.
static bool fits_field(const param_info_s &row, const token_t *tok) {
  // Only numeric tokens for numeric keywords are tested. KS_CODE64 rows are exempt because their
  // value may need more than 32 bits.
  if (row.type != VT_NUMBER || tok->type != VT_NUMBER || row.store == KS_CODE64) return true;
  // The range is that of a signed int: 2147483647 passes and 2147483648 is refused.
  if (tok->value >= INT_MIN && tok->value <= INT_MAX) return true;
  cfl_out_of_range(row.name, tok->str != nullptr ? tok->str : "", INT_MIN, INT_MAX);
  return false;
}

namespace {

// Keyed by record address and keyword number. The entries must be dropped before a record's memory
// is reused, or a new record at the same address would inherit the old line numbers.
std::map<std::pair<const void *, int>, int> keyword_lines;

}  // namespace

// The fallback is returned for a keyword that was not recorded for this record, for instance one
// left at its default, and for keyword 0, which is never recorded.
int cfl_keyword_line(const void *rec, int kw, int fallback) {
  const auto it = keyword_lines.find({rec, kw});
  return it != keyword_lines.end() ? it->second : fallback;
}

void cfl_forget_keyword_lines() { keyword_lines.clear(); }

int param_value_update(void *rec, token_t *tok) {
  if (tok->kind >= 0 && tok->kind < CFL_MAX_KEYWORDS) {
    // The mark is set before the update function runs, because cfl_repeatable clears it again from
    // inside that function. Setting it afterwards would undo the clearing.
    input[tok->kind] = 1;
    // When a keyword occurs again in the same record, the later line replaces the earlier one.
    if (tok->kind > 0) keyword_lines[{rec, tok->kind}] = linenum;
  }
  if (cur_section < 0 || cur_section > SEC_ADMIN) return 1;
  const section_s &sec = section[cur_section];
  // The keyword number is checked against the kind's own limit before it indexes the parameter
  // table. The range test comes before the update function, so a number that does not fit never
  // reaches the record.
  if (tok->kind >= 0 && tok->kind < sec.eof && sec.param != nullptr && !fits_field(sec.param[tok->kind], tok))
    return -1;
  cfl_update_fn update = section[cur_section].update;
  // A kind without an update function accepts no parameters, so each one is reported as unknown.
  int r = update != nullptr ? update(rec, tok) : cfl_unknown_param(tok);
  if (r < 0) return -1;
  // The token's text is released once the value is stored, so a record must hold its own copy, as
  // the storing functions below make. After a failure the text stays with the token.
  cfl_free(tok->str);
  tok->str = nullptr;
  return 1;
}

int cfl_unknown_param(const token_t *tok) {
  // Outside a valid section the message borrows the code and name of kind 0, which keeps both
  // table lookups in range.
  int sec = (cur_section >= 0 && cur_section < SEC_EOF) ? cur_section : 0;
  CFL_F("[%s] Unknown %s parameter. parameter=%s, line=%d", unknown_code[sec], sec_name_tab[sec],
        tok->str != nullptr ? tok->str : "(null)", linenum);
  return -1;
}

void cfl_repeatable(const token_t *tok) {
  // Takes back the mark param_value_update has just set, so input reads as if the keyword had not
  // appeared yet. The line recorded for the keyword is kept.
  if (tok->kind >= 0 && tok->kind < CFL_MAX_KEYWORDS) input[tok->kind] = 0;
}

int cfl_obsolete(const token_t *, const char *keyword) {
  // Accepted: old sources still compile, the operator is only told to clean up.
  CFL_W("[CFL-00091] %s is obsolete. Remove the parameter. line=%d", keyword, linenum);
  return 1;
}

int cfl_nodename_unnecessary(int sec) {
  // Shown once per kind and run: old sources carry the keyword in every subsection.
  static bool shown[SEC_EOF];
  const char *code = nullptr;
  switch (sec) {
    case SEC_VHOST: code = "CFL-00445"; break;
    case SEC_SVRGROUP: code = "CFL-00446"; break;
    case SEC_DIRECTORY: code = "CFL-00449"; break;
    case SEC_URI: code = "CFL-00450"; break;
    case SEC_ALIAS: code = "CFL-00451"; break;
    case SEC_EXT: code = "CFL-00452"; break;
    case SEC_REVERSE_PROXY: code = "CFL-00453"; break;
    // Other kinds leave here, so shown is indexed only by the kinds listed above.
    default: return 1;
  }
  if (!shown[sec]) {
    shown[sec] = true;
    CFL_I("[%s] %s NodeName is no longer necessary. Can be removed. line=%d ", code, sec_name_tab[sec],
          linenum);
  }
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Storing rules.

static const char *tok_text(const token_t *tok) { return tok->str != nullptr ? tok->str : ""; }

// Cuts without a message and always terminates when width is not 0: "abcdef" in a field of 4
// becomes "abc". Bytes after the NUL keep their old content.
static void copy_bounded(char *field, size_t width, const char *text) {
  if (width == 0) return;
  size_t n = std::strlen(text);
  if (n > width - 1) n = width - 1;
  std::memcpy(field, text, n);
  field[n] = '\0';
}

// A name that is too long is cut and still counts as success, so a caller that wants it refused
// must test the length first. The line pointer may be null when no line is kept.
int cfl_store_name(char *field, size_t width, int *line, const token_t *tok) {
  copy_bounded(field, width, tok_text(tok));
  if (line != nullptr) *line = linenum;
  return 1;
}

int cfl_store_text(char *field, size_t width, const token_t *tok) {
  copy_bounded(field, width, tok_text(tok));
  return 1;
}

void cfl_too_long(const char *keyword, const char *text, int max, int line) {
  CFL_F("[CFL-00620] %s (%s) is too long. The maximum number of characters is %d. line=%d", keyword, text, max, line);
}

int cfl_store_path(char *field, size_t width, const token_t *tok, const char *keyword) {
  const char *text = tok_text(tok);
  size_t n = std::strlen(text);
  // An empty value also gets the slash and becomes "/". With a width of 8, "/a/b/c" fits as 7
  // characters including the added slash, while "/a/b/cd" would need 8 and is refused.
  bool add_slash = n == 0 || text[n - 1] != '/';
  // The field must still hold the value, the added "/" and the NUL.
  if (width < 2 || n + (add_slash ? 1 : 0) > width - 1) {
    CFL_F("[CFL-00603] %s (%s) is too long to add the trailing \"/\". The maximum number of allowed "
          "characters is %d. line=%d",
          keyword, text, width >= 2 ? (int)width - 2 : 0, linenum);
    // Nothing has been copied yet, so the field keeps its previous value.
    return -1;
  }
  std::memcpy(field, text, n);
  if (add_slash) field[n++] = '/';
  field[n] = '\0';
  return 1;
}

int cfl_store_lower(char *field, size_t width, const token_t *tok) {
  copy_bounded(field, width, tok_text(tok));
  // The width must be at least 1, since this loop relies on the NUL that copy_bounded writes. The
  // unsigned cast keeps bytes above 127 within the range tolower accepts.
  for (char *p = field; *p; ++p) *p = (char)std::tolower((unsigned char)*p);
  return 1;
}

int cfl_store_number(int *field, const token_t *tok) {
  *field = (int)(uint32_t)(uint64_t)tok->value;
  return 1;
}

int cfl_store_number64(int *high, int *low, const token_t *tok) {
  // Splitting the unsigned form keeps the bit pattern of negative values: 4294967298 gives high 1
  // and low 2, and -1 gives -1 in both words.
  uint64_t v = (uint64_t)tok->value;
  *high = (int)(uint32_t)(v >> 32);
  *low = (int)(uint32_t)(v & 0xffffffffu);
  return 1;
}

int cfl_store_flag(int *field, const token_t *tok) {
  *field = tok->value != 0 ? 1 : 0;
  return 1;
}

int cfl_store_list(char *field, size_t width, const token_t *tok) {
  return make_literal_to_strarr(field, tok_text(tok), width);
}

int cfl_store_append_list(char *field, size_t width, const token_t *tok) {
  // The mark is cleared even if the append then fails.
  cfl_repeatable(tok);
  return make_literal_to_strarr_append(field, tok_text(tok), width);
}

// Returns the index of the next free slot: with capacity 4, a count of 3 gives 3 and a count of 4
// gives -1. Storing the entry, raising the count and reporting a full table are left to the
// caller.
int cfl_counted_next(const token_t *tok, int count, int capacity) {
  cfl_repeatable(tok);
  return (count >= 0 && count < capacity) ? count : -1;
}

// ---------------------------------------------------------------------------------------------
// Number checks. Ordinary keywords test and print the int they store (the low 32 bits); the
// 64-bit keywords test and print the whole value.

static int64_t check_value(const token_t *tok, int flags) {
  if (flags & CFL_CHK_64) return tok->value;
  int32_t v = (int32_t)(uint32_t)(uint64_t)tok->value;
  // Reads the low word as unsigned, so 4294967295 is tested as that number and not as -1. An upper
  // limit of 100 then refuses it, where the signed reading would let it pass.
  if (flags & CFL_CHK_UNSIGNED) return (int64_t)(uint32_t)v;
  return v;
}

// The tail formats are the literals of the checks below, picked by the value's width (the
// non-negative check builds its pair around a note, a fixed text of the keyword table that never
// carries a conversion); each takes the value, the limit when has_limit, and the line.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
static void print_check(const token_t *tok, const char *code, const char *keyword, int flags,
                        const char *tail_fmt64, const char *tail_fmt32, int64_t limit, bool has_limit) {
  char head[160];
  char tail[256];
  if (flags & CFL_CHK_64) {
    // has_limit must agree with the tail format, because it decides whether two or three arguments
    // are passed for its conversions.
    if (has_limit)
      std::snprintf(tail, sizeof tail, tail_fmt64, (long long)tok->value, (long long)limit, linenum);
    else
      std::snprintf(tail, sizeof tail, tail_fmt64, (long long)tok->value, linenum);
  } else {
    int v = (int)(uint32_t)(uint64_t)tok->value;
    if (has_limit)
      std::snprintf(tail, sizeof tail, tail_fmt32, v, (int)limit, linenum);
    else
      std::snprintf(tail, sizeof tail, tail_fmt32, v, linenum);
  }
  std::snprintf(head, sizeof head, "[%s] %s", code, keyword);
  // The finished pieces are passed as arguments, so a percent sign in them is not read as a
  // conversion.
  CFL_F("%s%s", head, tail);
}
#pragma GCC diagnostic pop

int cfl_check_positive(const token_t *tok, const char *code, const char *keyword, int flags) {
  if (check_value(tok, flags) >= 1) return 1;
  print_check(tok, code, keyword, flags, " (%lld) must be a positive integer. line=%d",
              " (%d) must be a positive integer. line=%d", 0, false);
  return -1;
}

int cfl_check_nonneg(const token_t *tok, const char *code, const char *keyword, const char *note, int flags) {
  if (check_value(tok, flags) >= 0) return 1;
  // The format is built in two passes: the doubled percent signs come out single here, and
  // print_check then fills in the value and line. The note must be short enough for the line
  // conversion after it to fit in the buffer.
  char f64[160], f32[160];
  if (note != nullptr) {
    std::snprintf(f64, sizeof f64, " (%%lld) must be a non-negative integer (%s). line=%%d", note);
    std::snprintf(f32, sizeof f32, " (%%d) must be a non-negative integer (%s). line=%%d", note);
  } else {
    std::snprintf(f64, sizeof f64, " (%%lld) must be a non-negative integer. line=%%d");
    std::snprintf(f32, sizeof f32, " (%%d) must be a non-negative integer. line=%%d");
  }
  print_check(tok, code, keyword, flags, f64, f32, 0, false);
  return -1;
}

int cfl_check_max(const token_t *tok, const char *code, const char *keyword, int64_t limit, int form, int flags) {
  // The limit itself is allowed: with 100, 100 passes and 101 fails. The form argument changes
  // only the wording of the message.
  if (check_value(tok, flags) <= limit) return 1;
  if (form == CFL_MAX_GREATER)
    print_check(tok, code, keyword, flags, " (%lld) cannot be greater than %lld. line=%d",
                " (%d) cannot be greater than %d. line=%d", limit, true);
  else
    print_check(tok, code, keyword, flags, " (%lld) must not exceed the maximum allowed value %lld. line=%d",
                " (%d) must not exceed the maximum allowed value %d. line=%d", limit, true);
  return -1;
}

int cfl_check_min(const token_t *tok, const char *code, const char *keyword, int64_t limit, int flags) {
  // The limit is inclusive here too, so with a minimum of 10, 10 passes and 9 is refused.
  if (check_value(tok, flags) >= limit) return 1;
  print_check(tok, code, keyword, flags, " (%lld) must be greater than or equal to %lld. line=%d",
              " (%d) must be greater than or equal to %d. line=%d", limit, true);
  return -1;
}
