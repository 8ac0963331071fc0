// Keyword steps that several section kinds share: schedules,
// server types, compression entries, rewrite entries, pass-phrase sources and the fields that
// are narrower than their keyword admits.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "cfl_kw.h"
#include "ovproc.h"

// Checks the value of one keyword token and writes it into a field of a configuration record.
// Helpers return 1 when the value is stored and a negative result when it is refused, and the
// messages written here carry the current linenum. kw_store is the table-driven way in: it uses
// the token's kind as a row index, finds the field by its offset in the record and passes both to
// the helper chosen by the row's store kind. kw_apply_defaults walks the same rows to preset
// numbers and flags. The counted-entry helpers append to arrays and counters that the caller owns.
void kw_copy(char *field, size_t width, const char *text) {
  size_t n = std::strlen(text);
  // Cuts a long text without a message: with a width of 8, a text of 10 characters keeps its first
  // 7. Callers that must refuse such a text test its length first. The width must be at least 1,
  // because width - 1 is unsigned.
  if (n > width - 1) n = width - 1;
  std::memcpy(field, text, n);
  // At least one byte is left to clear, since n is at most width - 1, so the field always ends in
  // a zero. Clearing the whole tail also removes what a longer earlier value left behind.
  std::memset(field + n, 0, width - n);
}

// ---------------------------------------------------------------------------------------------
// Fields narrower than the keyword's width.

int kw_store_text_max(char *field, size_t width, const token_t *tok, const char *keyword) {
  const char *text = kw_text(tok);
  // Tested before kw_copy, which would shorten the text silently. One byte is kept for the
  // terminator, so a width of 16 admits 15 characters, and 15 is also the limit that the message
  // shows.
  if (std::strlen(text) > width - 1) {
    cfl_too_long(keyword, text, (int)width - 1, linenum);
    return -1;
  }
  kw_copy(field, width, text);
  return 1;
}

int kw_store_name_max(char *field, size_t width, int *line, const token_t *tok, const char *keyword) {
  const char *text = kw_text(tok);
  // A name that is too long never reaches cfl_store_name, so a refusal here changes neither the
  // field nor the line.
  if (std::strlen(text) > width - 1) {
    cfl_too_long(keyword, text, (int)width - 1, linenum);
    return -1;
  }
  return cfl_store_name(field, width, line, tok);
}

int kw_store_list_min1(char *field, size_t width, const token_t *tok) {
  // Built aside so that a refused value leaves the old list (or the default) in place.
  char tmp[8960 + 2];
  // Must come before the memset, which clears width bytes of a buffer of 8962. No message is
  // written here or below, so reporting the refusal is left to the caller.
  if (width > sizeof tmp) return -1;
  std::memset(tmp, 0, width);
  // A result of 0 is refused as well as a negative one: the list needs at least one element.
  if (make_literal_to_strarr(tmp, kw_text(tok), width) < 1) return -1;
  // Copies the full width, zeros included, so no elements of a longer earlier list survive behind
  // the new one.
  std::memcpy(field, tmp, width);
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Words and names.

int kw_schedule_word(const char *text) {
  // The comparison is exact, so "rr" gives -1 like any unknown word.
  if (std::strcmp(text, "RR") == 0) return 0;
  if (std::strcmp(text, "FA") == 0) return 1;
  return -1;
}

int kw_schedule(int *field, const token_t *tok) {
  int v = kw_schedule_word(kw_text(tok));
  if (v < 0) {
    CFL_F("[CFL-00189] Schedule (%s) must be RR (round-robin) or FA (first-available). line=%d", kw_text(tok),
          linenum);
    return -1;
  }
  *field = v;
  return 1;
}

// The lookup result goes straight into the field, so a refused name leaves a negative number
// there, unlike kw_schedule, which writes only a known value.
int kw_svrtype(int *field, const token_t *tok) {
  *field = _get_svrtype_by_name(kw_text(tok));
  if (*field < 0) {
    CFL_F("[CFL-00169] Unknown SvrType (%s). line=%d", kw_text(tok), linenum);
    return -1;
  }
  return 1;
}

// The line is recorded only once the list has been stored; after a refusal headers_line keeps its
// earlier value.
int kw_headers(char *field, size_t width, int *headers_line, const token_t *tok) {
  if (cfl_store_list(field, width, tok) < 0) {
    CFL_F("[CFL-00461] Invalid Headers string (%s). Headers must be comma-separated. line=%d", kw_text(tok),
          linenum);
    return -1;
  }
  *headers_line = linenum;
  return 1;
}

int kw_vhostname(char *field, size_t width, const token_t *tok) {
  int r = cfl_store_append_list(field, width, tok);
  // Has to be tested before the general r < 0 below, which -2 would also satisfy; the overlong
  // list would then be reported as invalid names.
  if (r == -2) {
    CFL_F("[CFL-00443] VhostName is too long. All Vhost names combined must be shorter than %d characters. "
          "line=%d ",
          (int)width, linenum);
    return -1;
  }
  if (r < 0) {
    CFL_F("[CFL-00442] VhostName (%s) at line %d contains invalid names. Vhost names must be comma-separated. "
          "For example, VhostName=\"vhost1,vhost2,vhost3\" ",
          kw_text(tok), linenum);
    return -1;
  }
  return 1;
}

int kw_list(char *field, size_t width, const token_t *tok, const char *code, const char *keyword) {
  if (cfl_store_list(field, width, tok) < 0) {
    CFL_F("[%s] Invalid %s (%s). line=%d", code, keyword, kw_text(tok), linenum);
    return -1;
  }
  return 1;
}

int kw_server_address(ov_sockaddr_t *addr, const token_t *tok) {
  // Parsed into a local first, so a refused text leaves the caller's address as it was.
  ov_sockaddr_t tmp{};
  if (config_addr_port(&tmp, kw_text(tok)) < 0) {
    CFL_F("[CFL-00225] Invalid ServerAddress (%s). line=%d.\nExample: ServerAddress=\"192.168.0.10:8080\"",
          kw_text(tok), linenum);
    return -1;
  }
  *addr = tmp;
  return 1;
}

// The type tells how the stored text is to be read: 0 for a literal text, 1 for "exec:", 2 for
// "file:". The prefix is matched in any letter case and is not stored, so the type is the only
// trace of it.
int kw_passphrase(char *field, size_t width, int *type, const token_t *tok) {
  const char *text = kw_text(tok);
  int kind = 0;
  if (strncasecmp(text, "exec:", 5) == 0)
    kind = 1;
  else if (strncasecmp(text, "file:", 5) == 0)
    kind = 2;
  if (kind == 0) {
    kw_copy(field, width, text);
    *type = 0;
    return 1;
  }
  // Both prefixes are five characters long, so text + 5 is the part behind either one:
  // "exec:/bin/ask" hands over "/bin/ask".
  const char *expanded = process_env_script(text + 5);
  // The null test must stay first, as strlen may not be given a null pointer. Field and type are
  // written only after both tests.
  if (expanded == nullptr || std::strlen(expanded) > width - 1) {
    CFL_F("[CFL-00250] Invalid PassPhraseDialog (%s). line=%d", text, linenum);
    return -1;
  }
  kw_copy(field, width, expanded);
  *type = kind;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Counted entries.

int kw_compression(svr_compression_config *entries, int *count, const token_t *tok, const char *too_many,
                   const char *invalid) {
  // Called before any test, so even a refused entry leaves the keyword free to appear again;
  // kw_rewrite_redirect does this only after success.
  cfl_repeatable(tok);
  // The messages are fixed texts of the keyword rows, passed through one helper.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (*count < 0 || *count >= 32) {
    // With the format warning switched off, the compiler does not check these texts: too_many must
    // take two ints, the maximum and the line, and invalid a string and an int.
    CFL_F(too_many, 32, linenum);
    return -1;
  }
  svr_compression_config tmp{};
  if (svr_parse_compression(&tmp, kw_text(tok)) < 0) {
    CFL_F(invalid, kw_text(tok), linenum);
    return -1;
  }
#pragma GCC diagnostic pop
  // Reached only by a parsed value, so a refused one takes no slot. With *count at 31 the last
  // slot is filled and the count becomes 32, which the next call refuses.
  entries[*count] = tmp;
  ++*count;
  return 1;
}

int kw_rewrite_redirect(char (*entries)[256], int *count, const token_t *tok) {
  // Only a valid value frees the keyword for a further line of the same subsection.
  if (*count < 0 || *count >= 16) {
    CFL_F("[CFL-00224] Too many RewriteRedirect parameters for one reverse proxy. The maximum number allowed is "
          "%d. Line=%d",
          16, linenum);
    return -1;
  }
  char tmp[256] = {};
  if (reverse_proxy_check_rewrite_redirect(tmp, kw_text(tok)) < 0) {
    CFL_F("[CFL-00223] Invalid RewriteRedirect (%s). line=%d.\nExample: RewriteRedirect=\"http://backend:8080/app "
          "http://www.example.com/app\"",
          kw_text(tok), linenum);
    return -1;
  }
  // Copies all 256 bytes of the zeroed local, so nothing of an earlier text remains in the slot.
  // The highest slot is 15.
  std::memcpy(entries[*count], tmp, sizeof tmp);
  ++*count;
  cfl_repeatable(tok);
  return 1;
}

int kw_rewrite_html_url(char (*entries)[256], int *count, const token_t *tok) {
  cfl_repeatable(tok);
  if (*count < 0 || *count >= 32) {
    CFL_F("[CFL-00219] Too many RewriteHtmlUrl parameters for one reverse proxy. The maximum number allowed is "
          "%d. Line=%d",
          32, linenum);
    return -1;
  }
  // The entry is used up even by a refused value.
  int r = reverse_proxy_check_rewrite_redirect(entries[*count], kw_text(tok));
  // Advanced before the result is tested, so refused values count towards the limit: after 32
  // refused lines the next one is reported as too many.
  ++*count;
  if (r < 0) {
    CFL_F("[CFL-00218] Invalid RewriteHtmlUrl (%s). line=%d", kw_text(tok), linenum);
    return -1;
  }
  return 1;
}

// Follows the order of kw_rewrite_html_url: parsed directly into the slot and counted before the
// result is tested, here with 64 slots.
int kw_html_url(char (*entries)[256], int *count, const token_t *tok) {
  cfl_repeatable(tok);
  if (*count < 0 || *count >= 64) {
    CFL_F("[CFL-00217] Too many HtmlUrl parameters for one reverse proxy. The maximum number allowed is %d. "
          "line=%d",
          64, linenum);
    return -1;
  }
  int r = reverse_proxy_check_html_url(entries[*count], kw_text(tok));
  ++*count;
  if (r < 0) {
    CFL_F("[CFL-00216] Invalid HtmlUrl (%s). line=%d", kw_text(tok), linenum);
    return -1;
  }
  return 1;
}

int kw_rewrite_cookie_path(char *field, const token_t *tok) {
  char tmp[256] = {};
  if (reverse_proxy_check_rewrite_cookie_path(tmp, kw_text(tok)) < 0) {
    CFL_F("[CFL-00221] Invalid RewriteCookiePath (%s). line=%d.\nExample: RewriteCookiePath=\"/test /test_proxy\"",
          kw_text(tok), linenum);
    return -1;
  }
  // Copies 256 bytes whatever the length of the text, so the field must be at least that large; no
  // width is passed in to check it.
  std::memcpy(field, tmp, sizeof tmp);
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Numbers written in special forms.

int kw_dotted_address(uint32_t *addr, const token_t *tok, const char *code, const char *keyword) {
  in_addr_t a = inet_addr(kw_text(tok));
  if (a == INADDR_NONE) {
    CFL_F("[%s] Invalid %s (%s). line=%d", code, keyword, kw_text(tok), linenum);
    return -1;
  }
  *addr = a;
  return 1;
}

int kw_permission(int *field, const token_t *tok, const char *code, const char *keyword) {
  // The bounds are octal, 384 to 511 in decimal, and only the range is tested: a value written as
  // decimal 400 passes and means 0620.
  if (!kw_in_range_unsigned(tok, 0600, 0777)) {
    // A token with text is reported as it was written, which keeps an octal spelling readable;
    // without text only the number can be shown.
    if (tok->str != nullptr)
      CFL_F("[%s] %s (%s) must be between 0600 and 0777 (inclusive). line=%d", code, keyword, tok->str, linenum);
    else
      CFL_F("[%s] %s (%lld) must be between 0600 and 0777 (inclusive). line=%d", code, keyword,
            (long long)tok->value, linenum);
    return -1;
  }
  *field = kw_int(tok);
  return 1;
}

int kw_map_priority(int *field, const token_t *tok, const char *code, const char *kind) {
  if (!kw_in_range_unsigned(tok, 0, 100)) {
    CFL_F("[%s] %s Priority (%d) must be greater than %d and not exceed the maximum %d (%d = Low). line=%d ", code,
          kind, kw_int(tok), 0, 100, 0, linenum);
    return -1;
  }
  *field = kw_int(tok);
  return 1;
}

// ---------------------------------------------------------------------------------------------
// The generic store of keyword rows.

// A number keyword whose refusal message has its own wording: refused when `bad` holds.
int kw_own_message(bool bad, const char *fmt, const token_t *tok) {
  // The 1 tells the caller to go on and store the number; nothing is stored in this function.
  if (!bad) return 1;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The format must take two ints, the value and then the line.
  CFL_F(fmt, kw_int(tok), linenum);
#pragma GCC diagnostic pop
  return -1;
}

int kw_nonneg(int *field, const token_t *tok, const char *code, const char *keyword, const char *note) {
  // The check runs before the store, so a refused number leaves the field alone, in contrast to
  // kw_port.
  if (cfl_check_nonneg(tok, code, keyword, note) < 0) return -1;
  return cfl_store_number(field, tok);
}

int kw_positive(int *field, const token_t *tok, const char *code, const char *keyword) {
  if (cfl_check_positive(tok, code, keyword) < 0) return -1;
  return cfl_store_number(field, tok);
}

static int kw_port(int *field, const token_t *tok, const char *code, const char *keyword) {
  // Stored before the test: a refused value stays in the field; the run fails anyway.
  cfl_store_number(field, tok);
  if (!kw_in_range_unsigned(tok, 1, 65535)) {
    CFL_F("[%s] Invalid %s (%d). line=%d", code, keyword, kw_int(tok), linenum);
    return -1;
  }
  return 1;
}

// Must run before keywords are read into rec, because it overwrites the fields without looking at
// them. A row that does not qualify, or whose default does not parse, is skipped without a message
// and its field keeps its content.
void kw_apply_defaults(void *rec, const param_info_s *rows, int eof) {
  for (int i = 0; i < eof; i++) {
    const param_info_s &r = rows[i];
    // A text field of four bytes has the same size as a number, so the text mark is tested
    // separately.
    if (r.def == nullptr || r.field.size != sizeof(int32_t) || r.field.text) continue;
    int32_t v;
    if (r.type == VT_YESNO || r.store == KS_FLAG) {
      if (std::strcmp(r.def, "Y") != 0 && std::strcmp(r.def, "N") != 0) continue;
      v = r.def[0] == 'Y' ? 1 : 0;
    } else if (r.type == VT_NUMBER) {
      char *end = nullptr;
      // strtol sets errno on overflow but never clears it, so an old error would make a good
      // default look bad.
      errno = 0;
      const long n = std::strtol(r.def, &end, 0);  // 0700 is octal, as the permission rows write it
      // Refuses a text without digits, one with a remainder such as "10s", and one out of range.
      // The int32_t limits are needed because long may have 64 bits.
      if (end == r.def || *end != '\0' || errno != 0 || n < INT32_MIN || n > INT32_MAX) continue;
      v = static_cast<int32_t>(n);
    } else {
      continue;
    }
    // Copying bytes at the offset avoids reading the record through a pointer of another type.
    std::memcpy(static_cast<char *>(rec) + r.field.off, &v, sizeof v);
  }
}

int kw_store(void *rec, const param_info_s *rows, int eof, const token_t *tok) {
  // Guards the index on the next line. The closing row's own kind equals eof and is therefore
  // unknown too. Rows must stand in the order of their kinds, or a value lands in another
  // keyword's field.
  if (tok->kind < 0 || tok->kind >= eof) return cfl_unknown_param(tok);
  const param_info_s &row = rows[tok->kind];
  char *text = static_cast<char *>(rec) + row.field.off;
  // The same address seen as an int; only the number and flag stores use it, and their rows must
  // describe an int field.
  int *number = reinterpret_cast<int *>(text);
  size_t width = row.field.size;
  // The hint has three uses: here it replaces the keyword's name in messages, for KS_NONNEG it is
  // a note beside the name, and for the two KS_OWN kinds it is the whole message format.
  const char *keyword = row.hint != nullptr ? row.hint : row.name;
  switch (row.store) {
    case KS_TEXT: return cfl_store_text(text, width, tok);
    case KS_LOWER: return cfl_store_lower(text, width, tok);
    case KS_PATH: return cfl_store_path(text, width, tok, keyword);
    case KS_LIST: return kw_list(text, width, tok, row.code, keyword);
    case KS_FLAG: return cfl_store_flag(number, tok);
    case KS_NUMBER: return cfl_store_number(number, tok);
    case KS_NONNEG: return kw_nonneg(number, tok, row.code, row.name, row.hint);
    case KS_POSITIVE: return kw_positive(number, tok, row.code, keyword);
    case KS_PORT: return kw_port(number, tok, row.code, keyword);
    case KS_OWN_NONNEG:
      // The hint is used as a format here, so such a row needs one that takes the value and the
      // line as ints.
      if (kw_own_message(kw_int(tok) < 0, row.hint, tok) < 0) return -1;
      return cfl_store_number(number, tok);
    case KS_OWN_POSITIVE:
      if (kw_own_message(kw_int(tok) < 1, row.hint, tok) < 0) return -1;
      return cfl_store_number(number, tok);
    case KS_OBSOLETE: return cfl_obsolete(tok, row.name);
    // Reached by a row whose store kind is not listed above, when the section's own switch has no
    // case for the keyword either.
    default: return cfl_unknown_param(tok);
  }
}
