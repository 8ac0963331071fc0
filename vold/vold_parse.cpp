// The page language: the scanner that finds directives in a document, the key/value reader,
// the dispatcher, the conditionals and the directives that stay inside the document (echo,
// config, set). A directive that fails never fails the page: its error text takes its place.
#include <cctype>
#include <cstring>
#include <string>

#include "ovescape.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovreply.h"
#include "vold.h"

namespace {

// Copies a page's text into the reply and puts the output of directive handlers where the
// directives stood. parse_ssi scans the document at the slot's current depth, finds the keyword in
// dirtab and passes the span to parse_directive, which reads pairs through get_tagkey_tagval and
// calls the row's handler for each. Scan position, pending pairs and conditional state live in the
// ssi_hdr_t rather than on the stack, so a handler may return 0 for a running command and a later
// parse_ssi call resumes from there. Page output goes through ssi_out, which enforces the size
// limit.
int handle_echo(vold_slot_t *s, int tagkey, const char *tagval);
int handle_exec(vold_slot_t *s, int tagkey, const char *tagval);
int handle_config(vold_slot_t *s, int tagkey, const char *tagval);
int handle_if(vold_slot_t *s, int tagkey, const char *tagval);
int handle_else(vold_slot_t *s, int tagkey, const char *tagval);
int handle_elif(vold_slot_t *s, int tagkey, const char *tagval);
int handle_endif(vold_slot_t *s, int tagkey, const char *tagval);
int handle_set(vold_slot_t *s, int tagkey, const char *tagval);

using handler_fn = int (*)(vold_slot_t *, int, const char *);

// Row order matters: row_of indexes dirtab with directive - 1, so each row has to sit at its SSI
// number minus one.
struct dir_row {
  int no;
  const char *keyword;
  int len;
  // Both ends are inclusive. The row for set has 11 and 12, so it accepts var and value but not
  // expr at row 10; the keys of one directive must therefore be neighbours in tagtab.
  int first, last;  // rows of tagtab it accepts, -1 none
  handler_fn fn;
};
// clang-format off
const dir_row dirtab[12] = {
  {SSI_ECHO,     "echo",     4,  0,  0, handle_echo},
  {SSI_INCLUDE,  "include",  7,  1,  2, handle_include},
  {SSI_FSIZE,    "fsize",    5,  3,  4, handle_fsize},
  {SSI_FLASTMOD, "flastmod", 8,  3,  4, handle_flastmod},
  {SSI_EXEC,     "exec",     4,  5,  6, handle_exec},
  {SSI_CONFIG,   "config",   6,  7,  9, handle_config},
  {SSI_IF,       "if",       2, 10, 10, handle_if},
  {SSI_ELSE,     "else",     4, -1, -1, handle_else},
  {SSI_ELIF,     "elif",     4, 10, 10, handle_elif},
  {SSI_ENDIF,    "endif",    5, -1, -1, handle_endif},
  {SSI_SET,      "set",      3, 11, 12, handle_set},
  {SSI_PRINTENV, "printenv", 8, -1, -1, handle_printenv},
};

struct tag_row {
  int key;
  const char *name;
  // Has to equal the length of name, because the match compares this many characters and then
  // skips them.
  int len;
};
// dirtab refers to these rows by index, which is why file, virtual and var appear twice; inserting
// a row means renumbering first and last there.
const tag_row tagtab[13] = {
  {SSI_KEY_VAR,     "var",     3},
  {SSI_KEY_FILE,    "file",    4},
  {SSI_KEY_VIRTUAL, "virtual", 7},
  {SSI_KEY_FILE,    "file",    4},
  {SSI_KEY_VIRTUAL, "virtual", 7},
  {SSI_KEY_CMD,     "cmd",     3},
  {SSI_KEY_CGI,     "cgi",     3},
  {SSI_KEY_ERRMSG,  "errmsg",  6},
  {SSI_KEY_SIZEFMT, "sizefmt", 7},
  {SSI_KEY_TIMEFMT, "timefmt", 7},
  {SSI_KEY_EXPR,    "expr",    4},
  {SSI_KEY_VAR,     "var",     3},
  {SSI_KEY_VALUE,   "value",   5},
};
// clang-format on

const dir_row &row_of(const ssi_hdr_t *d) { return dirtab[d->directive - 1]; }

// The cast matters for bytes above 0x7f: a negative char passed to isspace is undefined behaviour.
bool blank(char ch) { return std::isspace((unsigned char)ch) != 0; }

// Status 2 marks the directive as finished, so its remaining pairs are not read after the error.
int tag_error(ssi_hdr_t *d, const char *code) {
  d->status = 2;
  ovlog(_orvane_my_logger, OVLOG_WARN, "[%s] Invalid tag format for directive (%s). SSI file=%s", code,
        row_of(d).keyword, d->filepath.c_str());
  return -1;
}

// Reads one key/value pair: 1 read and more follow, 2 the last one, 3 none (more), -1 error.
int get_tagkey_tagval(vold_slot_t *s, ssi_hdr_t *d, int *tagkey, std::string *tagval) {
  *tagkey = SSI_KEY_NONE;
  tagval->clear();
  const dir_row &row = row_of(d);
  const char *t = d->text.c_str();
  size_t p = d->startp;
  while (p < d->endp && blank(t[p])) ++p;
  // Directives without keys end here whatever text they carry, and so does one with nothing left
  // to read. The result 3 is not an error: the handler still runs once, with SSI_KEY_NONE and an
  // empty value.
  if (row.first < 0 || p >= d->endp) {
    d->status = 2;
    return 3;
  }
  const tag_row *hit = nullptr;
  // Only a prefix is compared: variable="x" matches var here and is then rejected below, because
  // an 'i' stands where '=' is expected.
  for (int i = row.first; i <= row.last && hit == nullptr; ++i)
    if (p + tagtab[i].len <= d->endp && std::strncmp(t + p, tagtab[i].name, tagtab[i].len) == 0) hit = &tagtab[i];
  if (hit == nullptr) {
    d->status = 2;
    ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00055] Unknown tag for directive (%s). SSI file=%s ", row.keyword,
          d->filepath.c_str());
    return -1;
  }
  p += hit->len;
  while (p < d->endp && blank(t[p])) ++p;
  if (p >= d->endp || t[p] != '=') return tag_error(d, "VOLD-00056");
  ++p;
  while (p < d->endp && blank(t[p])) ++p;
  if (p >= d->endp) return tag_error(d, "VOLD-00056");
  size_t vbeg, vend;
  // The value ends at the first quote not preceded by a backslash, and the backslash itself stays
  // in the value. For an empty value the character before the closing quote is the opening one, so
  // "" is accepted.
  if (t[p] == '"') {
    vbeg = p + 1;
    vend = vbeg;
    while (vend < d->endp && !(t[vend] == '"' && t[vend - 1] != '\\')) ++vend;
    if (vend >= d->endp) return tag_error(d, "VOLD-00056");
    p = vend + 1;
  } else if ((s->moption & SSI_MSSI_BITS) == SSI_MSSI_BITS) {
    // Unquoted values are accepted only with all SSI_MSSI_BITS set; they end at the next blank or
    // at the end of the directive.
    vbeg = vend = p;
    while (vend < d->endp && !blank(t[vend])) ++vend;
    p = vend;
  } else {
    return tag_error(d, "VOLD-00056");
  }
  // A value may hold at most SSI_TAGVAL_SIZE - 1 bytes; a longer one fails the directive instead
  // of being cut.
  if (vend - vbeg > (size_t)SSI_TAGVAL_SIZE - 1) {
    d->status = 2;
    ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00060] Tag value is too long for directive (%s). SSI file=%s ",
          row.keyword, d->filepath.c_str());
    return -1;
  }
  tagval->assign(t + vbeg, vend - vbeg);
  *tagkey = hit->key;
  while (p < d->endp && blank(t[p])) ++p;
  // Trailing blanks are already skipped, so startp is either at the next key (status 1) or at endp
  // (status 2). parse_directive and a resumed parse_ssi both rely on this.
  d->startp = p;
  d->status = p < d->endp ? 1 : 2;
  return d->status == 1 ? 1 : 2;
}

// Reads the directive's pairs and runs its handler per pair: 1 done, 0 a command runs, -2 the
// client closed, -1 the reply could not grow.
int parse_directive(vold_slot_t *s, ssi_hdr_t *d) {
  const dir_row &row = row_of(d);
  for (;;) {
    int tagkey;
    std::string tagval;
    const int r = get_tagkey_tagval(s, d, &tagkey, &tagval);
    if (r < 0) break;
    // The pair is consumed before the handler runs, so when the handler returns 0 the next call
    // continues with the following pair instead of repeating this one.
    const int h = row.fn(s, tagkey, tagval.c_str());
    if (h == 0 || h == -2) return h;
    if (h < 0) break;
    if (d->status == 2) return 1;
  }
  // Drops the unread pairs and writes the configured error text once. If that write succeeds the
  // result is 1 and the page goes on.
  d->status = 2;
  return ssi_directive_error(s, d);
}

ssi_hdr_t *top(vold_slot_t *s) { return ssi_top(s); }

int handle_echo(vold_slot_t *s, int tagkey, const char *tagval) {
  if (tagkey != SSI_KEY_VAR) return 1;
  std::string value;
  get_ssienv(s, tagval, &value);
  // A value echoed into a page is text, never markup: request headers and the query are the
  // client's, and unescaped they would put the client's script into the page (in an element or
  // in a quoted attribute alike).
  return ssi_out(s, escape_markup_text(value)) < 0 ? -1 : 1;
}

int handle_exec(vold_slot_t *s, int tagkey, const char *tagval) {
  if (tagkey == SSI_KEY_CMD) return handle_exec_cmd(s, tagkey, tagval);
  if (tagkey == SSI_KEY_CGI) return handle_exec_cgi(s, tagkey, tagval);
  return 1;
}

// Changes settings of the current document only. A pair takes effect at once, so an errmsg already
// applies if a later pair of the same directive fails.
int handle_config(vold_slot_t *s, int tagkey, const char *tagval) {
  ssi_hdr_t *d = top(s);
  const std::string v = std::string(tagval).substr(0, 256);
  if (tagkey == SSI_KEY_ERRMSG) d->cur_errmsg = v;
  if (tagkey == SSI_KEY_TIMEFMT) d->cur_timefmt = v;
  // The exact word bytes selects 1; any other value, misspelt ones included, selects 2.
  if (tagkey == SSI_KEY_SIZEFMT) d->cur_sizefmt = std::strcmp(tagval, "bytes") == 0 ? 1 : 2;
  return 1;
}

int cond_error(ssi_hdr_t *d, const char *code, const char *word) {
  ovlog(_orvane_my_logger, OVLOG_WARN, "[%s] Unexpected #%s in the SSI file. file=%s ", code, word, d->filepath.c_str());
  return -1;
}

int evaluate(vold_slot_t *s, const char *expr) { return parse_expr(ssi_slot_lookup(s), expr); }

// cond_status is -1 outside an if, 1 in the branch being shown, 0 while no branch has been taken,
// and 2 once an elif follows a taken branch. The value changes only after the expression has been
// evaluated without error.
int handle_if(vold_slot_t *s, int, const char *tagval) {
  ssi_hdr_t *d = top(s);
  if (d->cond_status != -1) return cond_error(d, "VOLD-00077", "if");
  const int v = evaluate(s, tagval);
  if (v < 0) return -1;
  d->cond_status = v;
  return 1;
}

// The expression is evaluated only while no branch has been taken. For a true if followed by elif,
// else and endif the state runs 1, 2, 0, -1, so only the first branch is shown.
int handle_elif(vold_slot_t *s, int, const char *tagval) {
  ssi_hdr_t *d = top(s);
  if (d->cond_status == -1) return cond_error(d, "VOLD-00079", "elif");
  if (d->cond_status != 0) {
    d->cond_status = 2;
    return 1;
  }
  const int v = evaluate(s, tagval);
  if (v < 0) return -1;
  d->cond_status = v;
  return 1;
}

int handle_else(vold_slot_t *s, int, const char *) {
  ssi_hdr_t *d = top(s);
  if (d->cond_status == -1) return cond_error(d, "VOLD-00078", "else");
  // Both 1 and 2 mean that an earlier branch was taken, so the else branch is shown only from 0.
  d->cond_status = d->cond_status == 0 ? 1 : 0;
  return 1;
}

int handle_endif(vold_slot_t *s, int, const char *) {
  ssi_hdr_t *d = top(s);
  if (d->cond_status == -1) return cond_error(d, "VOLD-00080", "endif");
  d->cond_status = -1;
  return 1;
}

// Works over two calls: var picks or creates the variable and notes its index in vari, then value
// fills it and sets vari back to -1. Hence var must come before value, and a second var before the
// value is an error.
int handle_set(vold_slot_t *s, int tagkey, const char *tagval) {
  ssi_hdr_t *d = top(s);
  if (tagkey == SSI_KEY_VAR) {
    if (d->vari != -1) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00081] Error while processing #set. tag value=%s, SSI file=%s ", tagval,
            d->filepath.c_str());
      return -1;
    }
    for (size_t i = 0; i < d->vars.size(); ++i)
      if (d->vars[i].name == tagval) d->vari = (int)i;
    if (d->vari == -1) {
      d->vars.push_back({tagval, ""});
      // An index is kept rather than a pointer, because push_back may move the vector's elements.
      d->vari = (int)d->vars.size() - 1;
    }
    return 1;
  }
  if (tagkey == SSI_KEY_VALUE) {
    if (d->vari == -1) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00082] Error while processing #set. tag value=%s, SSI file=%s ", tagval,
            d->filepath.c_str());
      return -1;
    }
    d->vars[(size_t)d->vari].value = tagval;  // stored as written: no references are expanded
    d->vari = -1;
  }
  return 1;
}

}  // namespace

// Returns null when the depth lies past the allocated levels or the level holds no document. The
// slot keeps ownership of the result.
ssi_hdr_t *ssi_top(vold_slot_t *s) {
  return s->ssi_depth < (int)s->ssi_file.size() ? s->ssi_file[(size_t)s->ssi_depth].get() : nullptr;
}

// Takes the text by value and moves it, so a caller that passes its buffer with std::move avoids
// copying the whole page.
std::unique_ptr<ssi_hdr_t> init_shp(const std::string &path, std::string text) {
  auto d = std::make_unique<ssi_hdr_t>();
  d->filepath = path;
  d->text = std::move(text);
  return d;
}

void ssi_set_status(vold_slot_t *s, int status, const char *text) {
  if (s->c != nullptr) srv_set_error(s->c, status, text);
}

// Appends to the reply and returns 1, or sets a 500 status and returns -1. Empty output succeeds
// even without a reply message.
int ssi_out(vold_slot_t *s, const char *data, size_t len) {
  if (len == 0) return 1;
  const int64_t used = s->ohp != nullptr ? s->ohp->svci.len : 0;
  // The limit counts everything in the message, header lines included. It is tested in 64 bits
  // before the write, so the later cast of len to int cannot overflow for a page within the limit.
  if (used + (int64_t)len > SSI_MAX_PAGE || s->ohp == nullptr || write_to_obuf(data, (int)len, &s->ohp) < 0) {
    if (used + (int64_t)len > SSI_MAX_PAGE)
      ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00016] malloc failed. size=%lld (the page exceeds %lld bytes)",
            (long long)(used + (int64_t)len), (long long)SSI_MAX_PAGE);
    ssi_set_status(s, 500, "[ERR-00096] Internal server error.");
    return -1;
  }
  return 1;
}

// Turns a failed directive back into a normal page: the stored error message is freed and the
// status returns to 200, so an earlier failure does not mark the finished reply as an error.
int ssi_directive_error(vold_slot_t *s, const ssi_hdr_t *d) {
  if (s->c != nullptr) {
    if (s->c->errmsg != nullptr) OVMEM_FREE(s->c->errmsg);
    s->c->errmsg = nullptr;
    s->c->http_status = 200;
  }
  return ssi_out(s, d->cur_errmsg) < 0 ? -1 : 1;
}

// Returns 1 when the document is done, 0 while a command runs, -2 when the client closed and -1 on
// failure.
int parse_ssi(vold_slot_t *s) {
  ssi_hdr_t *d = ssi_top(s);
  if (d == nullptr) return -1;
  // On re-entry after a command, the pairs left in the interrupted directive are finished before
  // the scan continues.
  while (d->status == 1) {
    const int r = parse_directive(s, d);
    if (r != 1) return r;
  }
  static const char open_mark[] = "<!--#";
  for (;;) {
    const std::string &t = d->text;
    const size_t from = (size_t)d->parsed;
    const size_t start = t.find(open_mark, from);
    // Recomputed on every round, since the directive just run may have changed the state.
    const bool emit = d->cond_status == -1 || d->cond_status == 1;
    if (start == std::string::npos) {
      d->parsed = (int)t.size();
      // A document that ends inside an if shows the error text instead of its unguarded rest.
      if (d->cond_status != -1) return ssi_out(s, d->cur_errmsg) < 0 ? -1 : 1;
      return ssi_out(s, t.data() + from, t.size() - from) < 0 ? -1 : 1;
    }
    if (emit && ssi_out(s, t.data() + from, start - from) < 0) return -1;
    // The first --> ends the directive, even inside a quoted value. If there is none, the error
    // text replaces the rest of the document.
    const size_t end = t.find("-->", start + 5);
    if (end == std::string::npos) {
      d->parsed = (int)t.size();
      return ssi_out(s, d->cur_errmsg) < 0 ? -1 : 1;
    }
    const dir_row *row = nullptr;
    // The keyword has to be followed by a blank: "<!--#endif -->" is a directive, while
    // "<!--#endif-->" matches no row and is treated as a comment.
    for (const dir_row &r : dirtab) {
      const size_t k = start + 5;
      if (t.compare(k, (size_t)r.len, r.keyword) == 0 && k + r.len < t.size() && blank(t[k + r.len])) {
        row = &r;
        break;
      }
    }
    // Moved past the directive before it runs, so a resumed call does not run it a second time.
    d->parsed = (int)(end + 3);
    if (row == nullptr) {
      // Not one of ours: an ordinary comment as far as the page is concerned.
      if (emit && ssi_out(s, t.data() + start, end + 3 - start) < 0) return -1;
      continue;
    }
    // In a branch that is not shown only the directives that can switch or end the branch run; an
    // include or exec there has no effect.
    if (!emit && row->no != SSI_ELSE && row->no != SSI_ELIF && row->no != SSI_ENDIF) continue;
    d->directive = row->no;
    d->startp = start + 5 + (size_t)row->len;
    d->endp = end;
    const int r = parse_directive(s, d);
    if (r != 1) return r;
  }
}
