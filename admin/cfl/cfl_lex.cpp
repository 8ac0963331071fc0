// Reader of the section language: logical lines with comments and continuations, section
// headers, subsection names, keyword assignments with their value kinds, variable expansion,
// and the loop that turns every subsection into one record of its kind.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cfl.h"

// Counts physical lines. After a continuation it stands at the last line joined, so a message
// about a line that starts at 10 and continues through 12 says 12.
int linenum = 0;
// This and the next two variables belong together: cfl_parse sets them when it enters a section,
// and get_token searches the first tok_eof rows of cur_param_info.
int cur_section = SEC_EOF;
const param_info_s *cur_param_info = nullptr;
int tok_eof = 0;
// Indexed by keyword number; nonzero means the keyword was given in the current subsection.
// cfl_parse uses it to catch a repeated keyword and input_check to find a missing one.
int input[CFL_MAX_KEYWORDS];
char cfl_hostname[256];
// The text that $NODENAME expands to. It has to be filled in before cfl_parse runs, since until
// then the reference expands to nothing.
char cfl_short_hostname[256];

// Borrowed from the caller: the reader does not close it.
static FILE *src_fp = nullptr;
// Holds one logical line, with continuations joined and the comment cut off. The position "where"
// points into it, so reading another line makes earlier pointers into the text useless.
static char curline[CFL_LINE_SIZE];
static char *where = curline;
// 1 means a comma was read and another keyword must follow, 0 that none is owed, and -1 that the
// input ended.
static int cont = 0;  // result of the last comma test
// Bytes read from the source so far, and whether the source went past CFL_SOURCE_MAX.
static int64_t src_bytes = 0;
static bool src_too_big = false;

void cfl_reader_open(FILE *fp) {
  src_fp = fp;
  src_bytes = 0;
  src_too_big = false;
  // An empty line makes the first find_not_white_space read from the source.
  curline[0] = '\0';
  where = curline;
  linenum = 0;
  cont = 0;
  cur_section = SEC_EOF;
  cur_param_info = nullptr;
  tok_eof = 0;
}

// Layout is part of the syntax: section headers and subsection names start in column 1, keywords
// are indented. The test is meaningful right after find_not_white_space, which moves past the
// indent. Text joined by a backslash is not in column 1, wherever it stood in the source.
static bool at_column1() { return where == curline; }
// The carriage return is included so that files with CRLF line ends read the same.
static bool is_line_end(char c) { return c == '\0' || c == '\n' || c == '\r'; }
// The cast is needed because isalnum is undefined for negative values, which bytes above 127 can
// be where char is signed.
static bool is_name_char(char c) { return std::isalnum((unsigned char)c) || c == '_'; }

// fgets for the source: one physical line (or size - 1 bytes of it) into buf, counted against
// the source limit so that an endless input (a device, a pipe that never closes) ends the run.
// Null at the end of the input or past the limit (message printed).
static char *read_chunk(char *buf, int size) {
  // Once the limit has been passed, later calls end here, so the message is printed once and
  // callers see an ordinary end of input.
  if (src_fp == nullptr || src_too_big) return nullptr;
  int n = 0;
  while (n < size - 1) {
    int c = getc_unlocked(src_fp);
    if (c == EOF) break;
    buf[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buf[n] = '\0';
  if (n == 0) return nullptr;
  src_bytes += n;
  if (src_bytes > CFL_SOURCE_MAX) {
    CFL_F("[CFL-00628] The configuration source is larger than %lld bytes. Stopped reading at line %d.",
          static_cast<long long>(CFL_SOURCE_MAX), linenum);
    // Remembered because the null result alone looks like a normal end of file; cfl_parse turns
    // the flag into a failure.
    src_too_big = true;
    return nullptr;
  }
  return buf;
}

// Reads the next logical line into curline; -1 at the end of the file.
static int read_logical_line() {
  for (;;) {
    if (read_chunk(curline, sizeof curline) == nullptr) return -1;
    linenum++;
    for (;;) {
      // A backslash continues the line if nothing but line end characters follow it; with a blank
      // after it, it is ordinary text.
      size_t len = std::strlen(curline);
      size_t end = len;
      while (end > 0 && (curline[end - 1] == '\n' || curline[end - 1] == '\r')) end--;
      if (end == 0 || curline[end - 1] != '\\') break;
      size_t pos = end - 1;
      // No room left for a continuation: the logical line ends at the backslash.
      if (pos >= CFL_LINE_SIZE - 2) {
        curline[pos] = '\n';
        curline[pos + 1] = '\0';
        break;
      }
      // The next line is read over the backslash itself, so "ab\" followed by "cd" becomes "abcd".
      // Blanks at the start of the second line are kept.
      if (read_chunk(curline + pos, (int)(sizeof curline - pos)) == nullptr) {
        // The source ended after a backslash: the backslash becomes the line end, and the text
        // before it is still used.
        curline[pos] = '\n';
        curline[pos + 1] = '\0';
        break;
      }
      linenum++;
    }
    // Tested after the joining, so a comment line that ends with a backslash takes the following
    // line with it.
    if (curline[0] == '#') continue;
    // A "#" anywhere after the first position starts a comment, even inside quotation marks.
    char *hash = std::strchr(curline + 1, '#');
    if (hash != nullptr) {
      // The comment is replaced by a line end, so "Port=80, # main" still ends with a comma for
      // the code that looks for one. The null at hash[1] fits, since at worst it lands on the
      // line's own null.
      hash[0] = '\n';
      hash[1] = '\0';
    }
    where = curline;
    return 1;
  }
}

// Goes on over as many lines as needed, so the caller may find itself on a new logical line
// afterwards and must ask at_column1 when that matters. Returns 1 with "where" on a character that
// is not blank, or -1 at the end of the input.
int find_not_white_space() {
  for (;;) {
    while (*where != '\0' && std::isspace((unsigned char)*where)) where++;
    if (*where != '\0') return 1;
    if (read_logical_line() < 0) {
      // Clears the old text, so that a further call after the end finds nothing left over and
      // returns -1 again.
      curline[0] = '\0';
      where = curline;
      return -1;
    }
  }
}

// Moves to the terminating null, which makes the next find_not_white_space read a new line.
void ignore_curline() { where = curline + std::strlen(curline); }

// After an error that cost the rest of its line: whether that line ended with a comma, so that
// the next line is judged as the continuation it was written to be (no false "ends with a comma"
// or "does not end with a comma" after the one real error).
static int line_ends_with_comma() {
  // Looks at the whole line and not at "where", so it does not matter how far the failed value was
  // read. The comment is already gone by now.
  size_t end = std::strlen(curline);
  while (end > 0 && std::isspace((unsigned char)curline[end - 1])) end--;
  return end > 0 && curline[end - 1] == ',' ? 1 : 0;
}

// The rest of the current line without its line end, for messages.
static std::string rest_of_line() {
  const char *e = where;
  while (!is_line_end(*e)) e++;
  return std::string(const_cast<const char *>(where), e);
}

// Returns the index of the section, -1 at the end of the input, or -3 after an error, at which
// cfl_parse stops.
int get_section() {
  if (find_not_white_space() < 0) return -1;
  if (!at_column1()) {
    CFL_F("[CFL-00080] Configuration parse error. (Sub)section name must start at the beginning of line (no "
          "leading spaces). line=%d",
          linenum);
    return -3;
  }
  int found = -1;
  size_t n = 0;
  for (int s = 0; s < SEC_EOF; s++) {
    n = std::strlen(section[s].name);
    // Case is ignored, and the character after the name must not continue a word, so a section
    // name does not match as the beginning of a longer one. The names in the table must include
    // the leading "*", since get_sectname leaves it unread.
    if (strncasecmp(where, section[s].name, n) == 0 && !is_name_char(where[n])) {
      found = s;
      break;
    }
  }
  if (found < 0) {
    CFL_F("[CFL-00081] Configuration parse error. Unrecognized section name. line=%d", linenum);
    return -3;
  }
  where += n;
  int r = find_not_white_space();
  if (r < 0 || !at_column1()) {
    CFL_F("[CFL-00082] Configuration parse error. Only comments are allowed after the section name. line=%d",
          linenum);
    // Drops the unexpected text but still returns the section, so its subsections are checked in
    // the same run.
    if (r >= 0) ignore_curline();
  }
  return found;
}

// Returns 1 with the name in the token, -1 at the end of the input, -2 at a section header or -3
// after an error. After -3, cfl_parse goes back to get_section, which stops the run unless a
// section header comes next.
int get_sectname(token_t *tok) {
  if (find_not_white_space() < 0) return -1;
  bool col1 = at_column1();
  // The header is not consumed; get_section reads it on its next call.
  if (col1 && *where == '*') return -2;
  if (!col1)
    CFL_F("[CFL-00080] Configuration parse error. (Sub)section name must start at the beginning of line (no "
          "leading spaces). line=%d",
          linenum);
  const char *start = where;
  // In SERVICE a name ends at "-" or ".". With "web-1" the name is "web", and the "-1" left behind
  // is then reported by get_token_value as an unknown parameter.
  bool service = cur_section == SEC_SERVICE;
  while (is_name_char(*where) || (!service && (*where == '-' || *where == '.'))) where++;
  if (!col1) return -3;
  size_t len = (size_t)(where - start);
  if (len == 0) {
    CFL_F("[CFL-00079] Configuration parse error. Invalid subsection name. line=%d", linenum);
    return -3;
  }
  const param_info_s *name_kw = &section[cur_section].param[0];
  // tsize includes the terminating null, so a size of 32 allows 31 characters.
  if ((int)len > name_kw->tsize - 1) {
    CFL_F("[CFL-00078] Configuration parse error. Parameter %s (%d characters) is too long. The maximum number "
          "of allowed characters is %d. Line=%d",
          name_kw->name, (int)len, name_kw->tsize - 1, linenum);
    return -3;
  }
  cfl_free(tok->str);
  tok->str = static_cast<char *>(CFL_ALLOC(len + 1, "subsection name"));
  std::memcpy(tok->str, start, len);
  tok->str[len] = '\0';
  // Kind 0 is the name row of the table, which lets cfl_parse hand the name to param_value_update
  // like a keyword.
  tok->kind = 0;
  tok->type = VT_STRING;
  tok->value = 0;
  return 1;
}

int get_token(token_t *tok) {
  // The first matching row wins, and the match must cover the whole word regardless of case.
  // Without a match neither the token's kind nor "where" changes, so the caller can still quote
  // the text.
  for (int i = 0; i < tok_eof; i++) {
    size_t n = std::strlen(cur_param_info[i].name);
    if (strncasecmp(where, cur_param_info[i].name, n) == 0 && !is_name_char(where[n])) {
      tok->kind = i;
      where += n;
      return i;
    }
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------
// Values.

static void set_str(token_t *tok, const char *text, size_t len) {
  // The old text is freed before the copy, so "text" must not point into tok->str.
  cfl_free(tok->str);
  tok->str = static_cast<char *>(CFL_ALLOC(len + 1, "token value"));
  std::memcpy(tok->str, text, len);
  tok->str[len] = '\0';
}

static int non_digit(const char *text) {
  CFL_F("[CFL-00075] Configuration parse error. Non-digit character in number. string=%s, line=%d", text,
        linenum);
  return -3;
}

// The number `text` in `base` into tok->value; -3 after CFL-00627 when it does not fit 64 bits,
// which no field holds (the conversion would otherwise give the nearest 64-bit value silently).
static int to_value(token_t *tok, const char *text, int base) {
  // strtoll and strtoull set errno on failure but do not clear it on success, so an older ERANGE
  // would otherwise count as an overflow. The kind and text of the token must already be set,
  // because the message uses them.
  errno = 0;
  bool fits;
  if (text[0] == '-') {
    tok->value = std::strtoll(text, nullptr, base);
    fits = errno != ERANGE;
  } else {
    // Read as unsigned to catch values above the signed range: 9223372036854775808 converts
    // without ERANGE and is refused by the comparison with INT64_MAX.
    unsigned long long v = std::strtoull(text, nullptr, base);
    fits = errno != ERANGE && v <= static_cast<unsigned long long>(INT64_MAX);
    tok->value = static_cast<int64_t>(v);
  }
  if (fits) return 1;
  cfl_out_of_range(cur_param_info[tok->kind].name, tok->str, INT64_MIN, INT64_MAX);
  return -3;
}

// Classifies an expanded bare word: numbers by their leading characters, else a String.
static int classify_word(token_t *tok) {
  // Runs after expansion, so $PORT with the value 8080 becomes a number and can be given to a
  // numeric keyword.
  const char *s = tok->str;
  tok->type = VT_NUMBER;
  if (s[0] == '-') {
    for (const char *p = s + 1; *p; p++)
      if (!std::isdigit((unsigned char)*p)) return non_digit(s);
    if (s[1] == '\0') {
      tok->value = 0;
      return 1;
    }
    return to_value(tok, s, 10);
  }
  if (s[0] == '0' && s[1] == 'x') {
    for (const char *p = s + 2; *p; p++)
      if (!std::isxdigit((unsigned char)*p)) return non_digit(s);
    if (s[2] == '\0') {
      tok->value = 0;
      return 1;
    }
    return to_value(tok, s + 2, 16);
  }
  // A leading 0 means octal: "010" gives 8, and "08" is refused. A single "0" also comes this way
  // and gives 0.
  if (s[0] == '0') {
    for (const char *p = s + 1; *p; p++)
      if (*p < '0' || *p > '7') return non_digit(s);
    return to_value(tok, s, 8);
  }
  if (s[0] >= '1' && s[0] <= '9') {
    for (const char *p = s; *p; p++)
      if (!std::isdigit((unsigned char)*p)) return non_digit(s);
    return to_value(tok, s, 10);
  }
  tok->type = VT_STRING;
  tok->value = 0;
  return 1;
}

// Reads the value at `where`; 1, or -3 after a message.
static int read_value(token_t *tok) {
  // The first character, before expansion, decides how the value is read. Text that starts with a
  // digit must be a number, so a name such as 1st has to be quoted.
  char c = *where;
  tok->value = 0;
  if (c == '"') {
    std::string buf;
    const char *p = where + 1;
    while (*p != '"') {
      if (is_line_end(*p)) {
        where = const_cast<char *>(p);
        CFL_F("[CFL-00077] Configuration parse error. No closing quotation mark (\") for string constant. "
              "line=%d",
              linenum);
        return -3;
      }
      // A backslash takes the next character as it is, which allows a quotation mark inside the
      // value; the backslash itself is dropped.
      if (*p == '\\' && !is_line_end(p[1])) p++;
      buf.push_back(*p++);
    }
    where = const_cast<char *>(p + 1);
    char *expanded = process_env_script(buf.c_str());
    if (expanded == nullptr) return -3;
    set_str(tok, expanded, std::strlen(expanded));
    // Quoted text is not examined for digits: "80" stays a literal, and a numeric keyword refuses
    // it.
    tok->type = VT_LITERAL;
    return 1;
  }
  if ((c >= '1' && c <= '9') || c == '-') {
    const char *start = where;
    while (!is_line_end(*where) && !std::isspace((unsigned char)*where) && *where != ',' &&
           !std::iscntrl((unsigned char)*where))
      where++;
    set_str(tok, start, (size_t)(where - start));
    const char *digits = tok->str[0] == '-' ? tok->str + 1 : tok->str;
    if (*digits == '\0') return non_digit(tok->str);
    for (const char *p = digits; *p; p++)
      if (!std::isdigit((unsigned char)*p)) return non_digit(tok->str);
    tok->type = VT_NUMBER;
    return to_value(tok, tok->str, 10);
  }
  if (c == '0' && where[1] == 'x') {
    const char *start = where;
    while (*where != '\0' && !std::isspace((unsigned char)*where) && *where != ',') where++;
    set_str(tok, start, (size_t)(where - start));
    const char *hex = tok->str + 2;
    if (*hex == '\0') return non_digit(tok->str);
    for (const char *p = hex; *p; p++)
      if (!std::isxdigit((unsigned char)*p)) return non_digit(tok->str);
    tok->type = VT_NUMBER;
    return to_value(tok, hex, 16);
  }
  if (c == '0') {
    const char *start = where;
    while (!is_line_end(*where) && !std::isspace((unsigned char)*where) && *where != ',') where++;
    set_str(tok, start, (size_t)(where - start));
    // Conversion stops at the first character that is not an octal digit, silently.
    tok->type = VT_NUMBER;
    return to_value(tok, tok->str, 8);
  }
  // Bare word.
  const char *start = where;
  // A word that starts with a letter or "/" takes name characters and "/" and nothing else. In
  // /var/www-data the value is /var/www, and find_comma then reports the rest. Words with another
  // start, such as $HOME/www, run to the next blank or comma.
  if (is_name_char(c) || c == '/') {
    while (is_name_char(*where) || *where == '/') where++;
  } else {
    while (*where != '\0' && !std::isspace((unsigned char)*where) && *where != ',') where++;
  }
  std::string word(start, (size_t)(where - start));
  char *expanded = process_env_script(word.c_str());
  if (expanded == nullptr) ovlog_quit();  // the message is printed; a bare word cannot be skipped
  set_str(tok, expanded, std::strlen(expanded));
  return classify_word(tok);
}

// Returns 1 when a value was read, even one of the wrong type, in which case kind is -4. Otherwise
// it returns -1 at the end, -2 at a section header, -5 at a new subsection name and -3 for a
// refused line.
int get_token_value(token_t *tok) {
  tok->type = VT_ERROR;
  tok->value = 0;
  if (find_not_white_space() < 0) {
    if (cont == 1)
      CFL_F("[CFL-00084] Configuration parse error. Last line ends with a comma, but there are no subsequent "
            "parameters until the end of file. line=%d",
            linenum);
    return tok->kind = -1;
  }
  if (at_column1()) {
    if (cont == 1) {
      CFL_F("[CFL-00085] Configuration parse error. Last line ends with a comma, but there are no subsequent "
            "parameters until the start of a new (sub)section. line=%d",
            linenum);
      return tok->kind = -1;
    }
    // Reached when no further keyword was promised, for example by a subsection that has a name
    // and no keywords.
    return tok->kind = (*where == '*') ? -2 : -5;
  }
  if (get_token(tok) < 0) {
    std::string rest = rest_of_line();
    CFL_F("[CFL-00086] Configuration parse error. Unknown parameter. parameter=%s, line=%d", rest.c_str(),
          linenum);
    return tok->kind = -3;
  }
  const param_info_s *kw = &cur_param_info[tok->kind];
  // Kept apart because the error returns below overwrite tok->kind with their code.
  int kwno = tok->kind;
  // The search may move to a later line, so "=" and the value need not be on the keyword's own
  // line.
  if (find_not_white_space() < 0) {
    CFL_F("[CFL-00087] Configuration parse error. Missing parameter value. line=%d", linenum);
    return tok->kind = -1;
  }
  if (*where != '=') {
    CFL_F("[CFL-00087] Configuration parse error. Missing parameter value. line=%d", linenum);
    return tok->kind = -3;
  }
  where++;
  if (find_not_white_space() < 0) {
    CFL_F("[CFL-00087] Configuration parse error. Missing parameter value. line=%d", linenum);
    return tok->kind = -1;
  }
  if (read_value(tok) < 0) {
    // The keyword was given, with a value already refused: it is not reported missing as well.
    if (kwno >= 0 && kwno < CFL_MAX_KEYWORDS) input[kwno] = 1;
    return tok->kind = -3;
  }
  tok->kind = kwno;

  // Only unquoted capitals count. A lower-case yes stays a String and a quoted "Y" a literal, and
  // both fail the type test below.
  if (kw->type == VT_YESNO && tok->type == VT_STRING) {
    if (std::strcmp(tok->str, "Y") == 0 || std::strcmp(tok->str, "YES") == 0) {
      tok->type = VT_YESNO;
      tok->value = 1;
    } else if (std::strcmp(tok->str, "N") == 0 || std::strcmp(tok->str, "NO") == 0) {
      tok->type = VT_YESNO;
      tok->value = 0;
    }
  }
  if (kw->type == VT_STRING || kw->type == VT_LITERAL) {
    // Measured after expansion, so a short $NAME can be refused because of the length of its
    // value.
    int len = (int)std::strlen(tok->str);
    if (len > kw->tsize - 1) {
      CFL_F("[CFL-00088] Configuration parse error. String value (%d characters) is too long. The maximum "
            "number of allowed characters is %d. Line=%d",
            len, kw->tsize - 1, linenum);
      return tok->kind = -3;
    }
  }
  // A String keyword also takes quoted text, but a keyword that requires a literal does not take a
  // bare word.
  bool fits = tok->type == kw->type || (kw->type == VT_STRING && tok->type == VT_LITERAL);
  if (!fits) {
    int vt = (tok->type >= 0 && tok->type <= 6) ? tok->type : 0;
    int kt = (kw->type >= 0 && kw->type <= 6) ? kw->type : 0;
    CFL_F("[CFL-00089] Configuration parse error. Unexpected value type %s. Parameter (%s) requires %s. line=%d",
          type_name[vt], kw->name, type_name[kt], linenum);
    // The value itself was read completely, so 1 is returned: cfl_parse skips the store because
    // kind is negative, and then looks for the comma as usual.
    tok->kind = -4;
  }
  return 1;
}

// Returns 1 when another keyword is to be read, 0 when the subsection is over and -1 at the end of
// the input. The same number is left in cont for get_token_value.
int find_comma() {
  while (*where == ' ' || *where == '\t') where++;
  if (*where == ',') {
    where++;
    return cont = 1;
  }
  bool junk = false;
  while (!is_line_end(*where) && *where != ',') {
    if (!std::isspace((unsigned char)*where)) junk = true;
    where++;
  }
  if (junk) {
    CFL_F("[CFL-00073] Configuration parse error. Unexpected character after the value. line=%d", linenum);
    if (*where == ',') {
      where++;
      return cont = 1;
    }
    ignore_curline();
    return cont = 0;
  }
  if (*where == ',') {
    where++;
    return cont = 1;
  }
  if (find_not_white_space() < 0) return cont = -1;
  if (at_column1()) return cont = 0;
  // An indented line without a comma before it is still read as a continuation, so its keywords
  // are checked too. The line number is already that of the new line.
  CFL_F("[CFL-00074] Configuration parse error. Previous line does not end with a comma. line=%d", linenum);
  return cont = 1;
}

// ---------------------------------------------------------------------------------------------
// Variable expansion.

int checkValueWithValidBrace(const char *text) {
  // Works as a stack of open brackets: in "(a[b)]" the ")" meets "[" and the result is 0.
  // Backslashes are not considered, so a pattern like "[(]" also counts as unbalanced.
  std::string open;
  for (const char *p = text; *p; p++) {
    char c = *p;
    if (c == '(' || c == '[' || c == '{') {
      open.push_back(c);
    } else if (c == ')' || c == ']' || c == '}') {
      char want = c == ')' ? '(' : c == ']' ? '[' : '{';
      if (open.empty() || open.back() != want) return 0;
      open.pop_back();
    }
  }
  return open.empty() ? 1 : 0;
}

char *process_env_script(const char *text) {
  // The result lives in this static buffer until the next call, so callers copy it at once with
  // set_str. Null means a message has been printed.
  static char buf[CFL_EXPAND_SIZE];
  size_t out = 0;
  bool too_long = false;
  auto put = [&](const char *s, size_t n) {
    // One byte is kept for the null. A piece that does not fit is left out whole, and the flag
    // ends the loop below.
    if (out + n > sizeof buf - 1) {
      too_long = true;
      return;
    }
    std::memcpy(buf + out, s, n);
    out += n;
  };

  while (*text == ' ' || *text == '\t') text++;
  buf[0] = '\0';
  if (*text == '\0') return buf;
  if (!checkValueWithValidBrace(text)) {
    // Brackets are balanced in every value, not only around a variable's name: a log format's
    // "%{" without its "}" is told as what it is, not as a variable reference.
    if (std::strstr(text, "$(") != nullptr || std::strstr(text, "${") != nullptr)
      CFL_F("[CFL-00072] No closing parenthesis or curly brace in environment variable reference (%s). line=%d", text,
            linenum);
    else
      CFL_F("[CFL-00072] Unbalanced parenthesis, bracket or curly brace in value (%s). line=%d", text, linenum);
    return nullptr;
  }
  const char *p = text;
  while (*p && !too_long) {
    if (*p == '\\' && p[1] == '$') p++;
    if (*p != '$') {
      put(p, 1);
      p++;
      continue;
    }
    p++;
    std::string name;
    bool bracketed = *p == '(' || *p == '{';
    if (bracketed) {
      p++;
      if (*p == '\0') {
        CFL_F("[CFL-00072] No closing parenthesis or curly brace in environment variable reference (%s). line=%d",
              text, linenum);
        return nullptr;
      }
      // The name runs to the first ")" or "}", whichever comes; the kind of the opening bracket is
      // not compared.
      name.push_back(*p++);
      while (*p && *p != ')' && *p != '}') name.push_back(*p++);
      if (*p == '\0') {
        CFL_F("[CFL-00072] No closing parenthesis or curly brace in environment variable reference (%s). line=%d",
              text, linenum);
        return nullptr;
      }
      p++;
    } else {
      while (is_name_char(*p)) name.push_back(*p++);
    }
    if (name.size() > CFL_VARNAME_MAX) {
      CFL_F("[CFL-00601] Environment variable name is too long (%d characters). The maximum number of allowed "
            "characters is %d. line=%d",
            (int)name.size(), CFL_VARNAME_MAX, linenum);
      return nullptr;
    }
    if (name.empty()) {
      // A "$" with no name after it is kept, as at the end of a regular expression.
      put("$", 1);
    } else if (strcasecmp(name.c_str(), "NODENAME") == 0) {
      put(cfl_short_hostname, std::strlen(cfl_short_hostname));
    } else {
      const char *value = std::getenv(name.c_str());
      if (value == nullptr) {
        // Kept as written, which in a path is a directory named "$NAME": said at once. "$1" and
        // the like are a rewrite's groups, not variables.
        if (!std::isdigit(static_cast<unsigned char>(name[0])))
          CFL_W("[CFL-00630] Environment variable %s is not set; the value keeps $%s as written. line=%d", name.c_str(),
                name.c_str(), linenum);
        // The brackets are not put back: with DIR unset, ${DIR}/a becomes $DIR/a.
        put("$", 1);
        put(name.data(), name.size());
      } else {
        // Copied as it is; a "$" inside the variable's value is not expanded again.
        put(value, std::strlen(value));
      }
    }
  }
  if (too_long) {
    CFL_F("[CFL-00602] Value is too long after environment variable expansion. The maximum number of allowed "
          "characters is %d. line=%d",
          CFL_EXPAND_SIZE - 1, linenum);
    return nullptr;
  }
  buf[out] = '\0';
  return buf;
}

// ---------------------------------------------------------------------------------------------
// Tables and the parse loop.

void init_input() { std::memset(input, 0, sizeof input); }

// Verifies that row i carries token i and that the closing row stands at eof, since the index
// found by get_token is used as the token. eof may not exceed CFL_MAX_KEYWORDS, the size of
// input[].
int init_section() {
  for (int s = 0; s < SEC_EOF; s++) {
    section_s &sec = section[s];
    const param_info_s *p = sec.param;
    int bad = -1;
    if (p == nullptr || sec.eof < 1 || sec.eof > CFL_MAX_KEYWORDS) {
      bad = 0;
    } else {
      for (int i = 0; i < sec.eof && bad < 0; i++)
        if (p[i].token != i || p[i].name == nullptr || p[i].type == VT_SPECIAL) bad = i;
      if (bad < 0 && (p[sec.eof].type != VT_SPECIAL || p[sec.eof].token != sec.eof)) bad = sec.eof;
    }
    if (bad >= 0) {
      const char *name = (p != nullptr && p[bad].name != nullptr) ? p[bad].name : sec.name;
      CFL_F("[CFL-00007] Internal error. param_info_table: ind=%d, name=%s. %s", bad, name, CFL_POS);
      return -1;
    }
    sec.defined = 0;
    sec.count = 0;
    // The lists are dropped without being freed, so records of an earlier parse must go through
    // cfl_free_sections first.
    sec.head = sec.tail = nullptr;
  }
  return 1;
}

// Reports each missing keyword, not just the first. It has to run before init_input clears the
// marks for another subsection.
int input_check(int sec) {
  int missing = 0;
  const section_s &s = section[sec];
  for (int i = 0; i < s.eof; i++) {
    if (s.param[i].mode == 1 && !input[i]) {
      CFL_F("[CFL-00069] Required parameter %s is missing in section %s.", s.param[i].name, sec_name_tab[sec]);
      missing++;
    }
  }
  return missing == 0 ? 1 : -1;
}

void cfl_free_sections() {
  cfl_forget_keyword_lines();
  for (int s = 0; s < SEC_EOF; s++) {
    for (list_s *l = section[s].head; l != nullptr;) {
      // Read before the node that holds it is freed.
      list_s *next = l->next;
      cfl_free(l->secp);
      cfl_free(l);
      l = next;
    }
    section[s].head = section[s].tail = nullptr;
    section[s].count = 0;
    section[s].defined = 0;
  }
}

// The list takes over the record, which cfl_free_sections later frees. Adding at the tail keeps
// the order of the source.
static void append_record(int s, void *rec) {
  list_s *node = static_cast<list_s *>(CFL_ALLOC(sizeof(list_s), "section list"));
  node->secp = rec;
  node->next = nullptr;
  if (section[s].tail == nullptr)
    section[s].head = node;
  else
    section[s].tail->next = node;
  section[s].tail = node;
  section[s].count++;
}

// A result of 1 means the source was read without a structural stop, not that no messages were
// printed: refused values do not change it.
int cfl_parse(FILE *fp) {
  cfl_reader_open(fp);
  token_t tok{};
  for (;;) {
    int s = get_section();
    if (s == -1) break;
    if (s < 0) {
      CFL_F("[CFL-00001] Stopping due to previous errors. line=%d", linenum);
      cur_section = SEC_EOF;
      return -1;
    }
    cur_section = s;
    cur_param_info = section[s].param;
    tok_eof = section[s].eof;
    section[s].defined = 1;

    int end = 0;
    for (;;) {
      // Made before it is known whether another subsection follows, because the defaults must be
      // in place when the name is stored; it is freed again if none does.
      void *rec = CFL_ALLOC((size_t)section[s].size, "section record");
      std::memset(rec, 0, (size_t)section[s].size);
      init_param(rec, s);
      int r = get_sectname(&tok);
      if (r < 0) {
        cfl_free(rec);
        end = r;
        break;
      }
      param_value_update(rec, &tok);
      cfl_free(tok.str);
      tok.str = nullptr;
      cont = 0;

      for (;;) {
        r = get_token_value(&tok);
        if (r == -3) {
          cfl_free(tok.str);
          tok.str = nullptr;
          // The rest of the line is given up, including further keywords on it, and reading
          // resumes with the next line.
          cont = line_ends_with_comma();
          ignore_curline();
          continue;
        }
        if (r < 0) {
          end = r;
          break;
        }
        if (tok.kind >= 0) {
          if (input[tok.kind]) {
            CFL_W("[CFL-00009] Parameter is defined multiple times. parameter name=%s, value=%s, line=%d",
                  cur_param_info[tok.kind].name, tok.str != nullptr ? tok.str : "(null)", linenum);
            std::fflush(stdout);
            ovlog_quit();
          }
          param_value_update(rec, &tok);
        }
        cfl_free(tok.str);
        tok.str = nullptr;
        int c = find_comma();
        if (c == 1) continue;
        end = c;
        break;
      }
      // The record is kept even if some of its values were refused.
      append_record(s, rec);
      input_check(s);
      // 0 and -5 lead on to the next subsection; -2 leaves the header for get_section.
      if (end == -1 || end == -2) break;
    }
    // A header without subsections does not define its section. The count covers the whole source,
    // so an empty second header does not undo an earlier one.
    if (section[s].count == 0) section[s].defined = 0;
    if (end == -1) break;
  }
  cfl_free(tok.str);
  cur_section = SEC_EOF;
  return src_too_big ? -1 : 1;
}
