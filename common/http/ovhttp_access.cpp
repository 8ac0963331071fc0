// Access checks and conditions: request-header lookups, ACCESS decisions, User-Agent groups,
// conditional requests, list-element tests, method names and the start-up pattern compilers.

#include "ovhttp_access.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <ctime>

#include "http_hdr.h"
#include "ovconfig.h"
#include "ovescape.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovsockaddr.h"

// Answers questions about one parsed request: whether an ACCESS section admits it, whether its
// User-Agent fits a server group, and whether its conditional headers end it with 304 or 412. The
// checks get header text from the lookups, which turn offsets in the http_hdr record into pointers
// without copying. Configured patterns are matched through tables built by the compile functions
// from the configuration in _shmc, so those must run before the checks and again when the
// configuration changes. Each table is indexed like its configuration array and paired with a row
// count that bounds lookups and tells a rebuild how much to release.
const kivp_shdr_tab_s _kivp_shdr_tab[KIVP_SHDR_TAB_ROWS] = {
    {KIVP_SHDR_CONTENT_LENGTH,      "Content-Length",      "CONTENT_LENGTH"},
    {KIVP_SHDR_CONNECTION,          "Connection",          "CONNECTION"},
    {KIVP_SHDR_CONTENT_TYPE,        "Content-Type",        "CONTENT_TYPE"},
    {KIVP_SHDR_REFERER,             "Referer",             "REFERER"},
    {KIVP_SHDR_USER_AGENT,          "User-Agent",          "USER_AGENT"},
    {KIVP_SHDR_HOST,                "Host",                "HOST"},
    {KIVP_SHDR_ACCEPT,              "Accept",              "ACCEPT"},
    {KIVP_SHDR_ACCEPT_LANGUAGE,     "Accept-Language",     "ACCEPT_LANGUAGE"},
    {KIVP_SHDR_ACCEPT_CHARSET,      "Accept-Charset",      "ACCEPT_CHARSET"},
    {KIVP_SHDR_COOKIE,              "Cookie",              "COOKIE"},
    {KIVP_SHDR_IF_MODIFIED_SINCE,   "If-Modified-Since",   "IF_MODIFIED_SINCE"},
    {KIVP_SHDR_IF_UNMODIFIED_SINCE, "If-UnModified-Since", "IF_UNMODIFIED_SINCE"},
    {KIVP_SHDR_IF_MATCH,            "If-Match",            "IF_MATCH"},
    {KIVP_SHDR_IF_NONE_MATCH,       "If-NONE-Match",       "IF_NONE_MATCH"},
    {KIVP_SHDR_UPGRADE,             "Upgrade",             "UPGRADE"},
};

// One flat array with OV_ACCESS_IF_SLOTS entries per ACCESS section: AllowIf patterns start at
// entry 0 of the block, DenyIf patterns at OV_ACCESS_DENYIF_BASE. An unused or empty condition
// leaves its entry null.
pcre2_code **access_allowdenyif = nullptr;
// One entry per server group, null where the group has no pattern. A leading '!' is not recorded
// here, so the reader must take it from the configured text.
pcre2_code **useragent_regexps = nullptr;
pcre2_code **headers_regexps = nullptr;
// Runs parallel to headers_regexps, with the same HEADERS section number as index, but is built
// from field_regexp instead of regexp.
pcre2_code **headers_value_regexps = nullptr;

namespace {

// Number of slots of each table as built, so that lookups and a rebuild never step outside it.
int access_table_sections = 0;
int useragent_table_rows = 0;
int headers_table_rows = 0;
int headers_value_table_rows = 0;

// Offsets count from the start of the record, so they hold wherever the record is mapped. Offset 0
// would be the record itself and therefore stands for "header absent". The returned pointer lives
// only as long as the record.
const char *record_text(const http_hdr *rq, int32_t offset) {
  return offset > 0 ? reinterpret_cast<const char *>(rq) + offset : nullptr;
}

// A configuration that is not attached counts as zero sections, so callers need no null checks of
// their own before indexing _shmc.access.
int access_count() {
  return _shmc.sysinfo != nullptr && _shmc.access != nullptr ? _shmc.sysinfo->access_count : 0;
}
int svg_count() { return _shmc.node != nullptr && _shmc.svg != nullptr ? _shmc.node->svg_count : 0; }
int headers_count() {
  return _shmc.sysinfo != nullptr && _shmc.headers != nullptr ? _shmc.sysinfo->headers_count : 0;
}

// Callers pass a positive slot count. The zero fill matters: a null slot means "no pattern", and a
// table abandoned halfway through compilation must hold nothing but valid pointers and nulls when
// it is released.
pcre2_code **alloc_table(int slots, const char *purpose) {
  size_t size = static_cast<size_t>(slots) * sizeof(pcre2_code *);
  auto table = static_cast<pcre2_code **>(OVMEM_ALLOC(size, purpose, OVMEM_INIT));
  if (table == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d %s",
          static_cast<int>(size), OVLOG_POS);
    return nullptr;
  }
  memset(table, 0, size);
  return table;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Header lookups

const char *get_http_hdr_sfield(const http_hdr *rq, const char *name) {
  if (rq == nullptr || name == nullptr) return nullptr;
  // Asked several times per request (Host above all): the first letter rules out most rows.
  const int first = name[0] | 0x20;
  // Setting bit 0x20 folds ASCII case, so 'H' (0x48) and 'h' (0x68) compare equal; strcasecmp then
  // settles the match. The value is found through row.slot, so the order of the rows is free.
  for (const kivp_shdr_tab_s &row : _kivp_shdr_tab)
    if ((row.name[0] | 0x20) == first && strcasecmp(row.name, name) == 0) return record_text(rq, rq->shdr[row.slot]);
  return nullptr;
}

const char *get_http_hdr_dfield(const http_hdr *rq, const char *name) {
  if (rq == nullptr || name == nullptr) return nullptr;
  // The clamp keeps the loop inside the dhdr array even if the stored count is larger than its
  // capacity.
  int n = rq->dhcount < HTTP_HDR_DHDR_MAX ? rq->dhcount : HTTP_HDR_DHDR_MAX;
  for (int i = 0; i < n; ++i) {
    const char *key = record_text(rq, rq->dhdr[i].key);
    // The first entry with the name wins, so later duplicates are not seen.
    if (key != nullptr && strcasecmp(key, name) == 0) return record_text(rq, rq->dhdr[i].value);
  }
  return nullptr;
}

// The fixed slots are tried first; the dynamic list is searched when the name has no fixed slot or
// its slot is empty.
const char *get_http_hdr_field(const http_hdr *rq, const char *name) {
  const char *value = get_http_hdr_sfield(rq, name);
  return value != nullptr ? value : get_http_hdr_dfield(rq, name);
}

// A null message is passed on as a null request, which the lookup answers with null.
const char *get_http_shdrin(const header_t *hp, const char *name) {
  return get_http_hdr_sfield(hp != nullptr ? request_of(hp) : nullptr, name);
}
const char *get_http_dhdrin(const header_t *hp, const char *name) {
  return get_http_hdr_dfield(hp != nullptr ? request_of(hp) : nullptr, name);
}
const char *get_http_hdrin(const header_t *hp, const char *name) {
  return get_http_hdr_field(hp != nullptr ? request_of(hp) : nullptr, name);
}

namespace {

struct method_row {
  int bit;
  const char *name;
};
constexpr method_row kMethods[] = {
    {OV_METHOD_GET,       "GET"},
    {OV_METHOD_POST,      "POST"},
    {OV_METHOD_HEAD,      "HEAD"},
    {OV_METHOD_OPTIONS,   "OPTIONS"},
    {OV_METHOD_PUT,       "PUT"},
    {OV_METHOD_DELETE,    "DELETE"},
    {OV_METHOD_TRACE,     "TRACE"},
    {OV_METHOD_PROPFIND,  "PROPFIND"},
    {OV_METHOD_PROPPATCH, "PROPPATCH"},
    {OV_METHOD_MKCOL,     "MKCOL"},
    {OV_METHOD_COPY,      "COPY"},
    {OV_METHOD_MOVE,      "MOVE"},
    {OV_METHOD_LOCK,      "LOCK"},
    {OV_METHOD_UNLOCK,    "UNLOCK"},
    {OV_METHOD_CONNECT,   "CONNECT"},
    {OV_METHOD_PATCH,     "PATCH"},
};

}  // namespace

// Expects exactly one method bit. A mask of several bits equals no row and yields "INVALID". The
// result is a constant string that must not be freed.
const char *get_method_name(int method) {
  for (const method_row &m : kMethods)
    if (m.bit == method) return m.name;
  return "INVALID";
}

// The comparison is case-sensitive, as HTTP method names are, so "get" is unknown. Unknown and
// null names give 0, which shares no bit with a method mask.
int get_method_no(const char *name) {
  if (name == nullptr) return 0;
  // Every request's method is looked up here: the names are a few bytes, compared in place
  // (most rows differ from the first byte) rather than through a call each.
  for (const method_row &m : kMethods) {
    size_t i = 0;
    while (m.name[i] != '\0' && m.name[i] == name[i]) ++i;
    // The bytes are equal here only if both names ended together. "GE" stops against "GET" at
    // index 2 with 'T' against the terminator, and "GETX" stops at index 3 with the terminator
    // against 'X'; neither matches.
    if (m.name[i] == name[i]) return m.bit;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// ACCESS sections

int find_allowdeny(const http_hdr *rq, const allowdeny_s *list) {
  if (rq == nullptr || list == nullptr) return 0;
  for (int i = 0; i < 256; ++i) {
    switch (list[i].type) {
      case T_ALL:
        return 1;
      case T_IP:
        if (ov_ipsubnet_test(&list[i].ipsub, &rq->remote_sa)) return 1;
        break;
      case T_NUL:
      case T_HOST:  // host names are never resolved for a request, so such an entry ends the list
        return 0;
      default:      // T_ENV, T_FAIL
        break;
    }
  }
  return 0;
}

namespace {

// Returns 0 on a match and -1 otherwise, the reverse of the 1 and 0 of find_allowdeny, so callers
// must not mix the two tests. One matching condition is enough, and a condition whose header is
// absent from the request is passed over.
int find_if_entries(const http_hdr *rq, int accessi, const allowdenyif *entries, int count, int base) {
  if (rq == nullptr || access_allowdenyif == nullptr || accessi < 0 || accessi >= access_table_sections) return -1;
  // compile_access_regexp applies the same limit of 32 when it fills the slots; change both
  // together.
  if (count > 32) count = 32;
  for (int j = 0; j < count; ++j) {
    const char *value = get_http_hdr_field(rq, entries[j].field);
    if (value == nullptr) continue;
    // For section 2, DenyIf condition 3, the index is 2 * OV_ACCESS_IF_SLOTS +
    // OV_ACCESS_DENYIF_BASE + 3, the slot that compile_access_regexp filled for it.
    if (_ovregex_match(access_allowdenyif[accessi * OV_ACCESS_IF_SLOTS + base + j], value, strlen(value)) == 1)
      return 0;
  }
  return -1;
}

}  // namespace

int find_allowif(const http_hdr *rq, int accessi, const access_info_t *ap) {
  if (ap == nullptr) return -1;
  return find_if_entries(rq, accessi, ap->allowif, ap->allowif_count, 0);
}

int find_denyif(const http_hdr *rq, int accessi, const access_info_t *ap) {
  if (ap == nullptr) return -1;
  return find_if_entries(rq, accessi, ap->denyif, ap->denyif_count, OV_ACCESS_DENYIF_BASE);
}

int check_access_deny(const http_hdr *rq, int accessi) {
  // An index outside the configured sections means that no ACCESS section applies, so nothing
  // restricts the request.
  if (rq == nullptr || accessi < 0 || accessi >= access_count()) return OV_ACCESS_GRANTED;
  const access_info_t *ap = &_shmc.access[accessi];
  bool method_covered = (rq->method & ap->method) != 0;
  bool has_allowif = ap->allowif_count > 0;

  switch (ap->order) {
    // Here the default is to grant: a request is refused only if Deny or DenyIf hits and neither
    // Allow nor AllowIf does. An address in both lists is therefore granted.
    case OV_ORDER_DENY_ALLOW: {
      if (!method_covered) return OV_ACCESS_GRANTED;
      bool denied = find_allowdeny(rq, ap->deny) == 1 || find_denyif(rq, accessi, ap) == 0;
      if (find_allowdeny(rq, ap->allow) == 1) return OV_ACCESS_GRANTED;
      if (!denied) return OV_ACCESS_GRANTED;
      if (has_allowif && find_allowif(rq, accessi, ap) == 0) return OV_ACCESS_GRANTED;
      return OV_ACCESS_DENIED;
    }
    // Here the default is to refuse, and Deny has the last word: an address in both lists is
    // denied. An AllowIf match can stand in for an Allow entry.
    case OV_ORDER_ALLOW_DENY: {
      if (!method_covered) return OV_ACCESS_METHOD_REFUSED;
      bool allowed = find_allowdeny(rq, ap->allow) == 1 || (has_allowif && find_allowif(rq, accessi, ap) == 0);
      // DenyIf is matched only for a request that is otherwise allowed, because without that the
      // answer is already a refusal and the pattern work would be wasted.
      bool denied = find_allowdeny(rq, ap->deny) == 1 || (allowed && find_denyif(rq, accessi, ap) == 0);
      return allowed && !denied ? OV_ACCESS_GRANTED : OV_ACCESS_DENIED;
    }
    default: {  // OV_ORDER_MUTUAL_FAILURE; the compiler stores no other value
      if (!method_covered) return OV_ACCESS_METHOD_REFUSED;
      if (find_allowdeny(rq, ap->allow) != 1) return OV_ACCESS_DENIED;
      if (find_allowdeny(rq, ap->deny) == 1) return OV_ACCESS_DENIED;
      // Unlike in the other orders, AllowIf is an extra requirement on top of the Allow list. The
      // has_allowif test is essential: without conditions find_allowif returns -1, which would
      // refuse everyone.
      if (has_allowif && find_allowif(rq, accessi, ap) != 0) return OV_ACCESS_DENIED;
      if (find_denyif(rq, accessi, ap) == 0) return OV_ACCESS_DENIED;
      return OV_ACCESS_GRANTED;
    }
  }
}

// The pattern text serves only to detect "no pattern" (which accepts every client) and the leading
// '!'; the matching uses the expression compiled for row svgi. The two must come from the same
// server group.
int check_useragent_regexp(const char *pattern, const char *useragent, int svgi) {
  if (pattern == nullptr || pattern[0] == '\0') return 1;
  bool negated = pattern[0] == '!';
  const pcre2_code *re = nullptr;
  if (useragent_regexps != nullptr && svgi >= 0 && svgi < useragent_table_rows) re = useragent_regexps[svgi];
  if (useragent == nullptr) useragent = "";
  bool matched = _ovregex_match(re, useragent, strlen(useragent)) == 1;
  // The result flips under negation: with "!bot" and the agent "Mozilla", matched is false and
  // negated is true, so they differ and the group accepts the client.
  return matched != negated ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------------
// Start-up compilation

int compile_access_regexp() {
  // The old table has to be released with the count it was built with, before the count is reset.
  // No lock is taken, so no other thread may be matching against the table meanwhile.
  _ovregex_free_table(access_allowdenyif, access_table_sections * OV_ACCESS_IF_SLOTS);
  access_allowdenyif = nullptr;
  access_table_sections = 0;
  int n = access_count();
  if (n <= 0) return 0;
  access_allowdenyif = alloc_table(n * OV_ACCESS_IF_SLOTS, "allowdeny");
  if (access_allowdenyif == nullptr) return -1;
  // Set before any pattern is compiled, so that after a bad expression returns -1 the next call
  // still releases the slots already filled.
  access_table_sections = n;

  char errtext[256];
  int erroffset = 0;
  for (int i = 0; i < n; ++i) {
    const access_info_t &a = _shmc.access[i];
    pcre2_code **slots = access_allowdenyif + i * OV_ACCESS_IF_SLOTS;
    int allow_n = a.allowif_count < 32 ? a.allowif_count : 32;
    int deny_n = a.denyif_count < 32 ? a.denyif_count : 32;
    for (int j = 0; j < allow_n; ++j) {
      const char *expr = a.allowif[j].expression;
      // An empty expression is not an error; its slot stays null.
      if (expr[0] == '\0') continue;
      slots[j] = _ovregex_compile(expr, &erroffset, errtext, sizeof errtext);
      if (slots[j] == nullptr) {
        ovlog(_orvane_my_logger, OVLOG_FATAL,
              "[COM-00201] Bad regular expression in AllowIf (%s) at character %d in ACCESS (%s). \"%s\" ", expr,
              erroffset, a.name, errtext);
        return -1;
      }
    }
    for (int j = 0; j < deny_n; ++j) {
      const char *expr = a.denyif[j].expression;
      if (expr[0] == '\0') continue;
      slots[OV_ACCESS_DENYIF_BASE + j] = _ovregex_compile(expr, &erroffset, errtext, sizeof errtext);
      if (slots[OV_ACCESS_DENYIF_BASE + j] == nullptr) {
        ovlog(_orvane_my_logger, OVLOG_FATAL,
              "[COM-00202] Bad regular expression in DenyIf (%s) at character %d in ACCESS (%s). \"%s\" ", expr,
              erroffset, a.name, errtext);
        return -1;
      }
    }
  }
  return 0;
}

namespace {

// Compiles one pattern of a server group or HEADERS section into *slot; a leading '!' is the negation
// and not part of the expression. An empty source leaves the slot null.
int compile_negatable(const char *source, const char *owner, pcre2_code **slot) {
  // The '!' is dropped without being reported to the caller, so whoever matches against the slot
  // must look at the source text again, as check_useragent_regexp does. The error offset that is
  // logged counts from after the '!'.
  if (source == nullptr || source[0] == '\0') return 0;
  const char *expr = source[0] == '!' ? source + 1 : source;
  char errtext[256];
  int erroffset = 0;
  *slot = _ovregex_compile(expr, &erroffset, errtext, sizeof errtext);
  if (*slot != nullptr) return 0;
  ovlog(_orvane_my_logger, OVLOG_FATAL,
        "[COM-00230] Bad regular expression (%s) at character %d in HEADERS (%s). \"%s\" ", expr, erroffset, owner,
        errtext);
  return -1;
}

}  // namespace

// Returns 0 also when there are no server groups, leaving the table null. The first bad pattern
// stops the build with -1, and the groups after it stay uncompiled.
int compile_useragent_regexp() {
  _ovregex_free_table(useragent_regexps, useragent_table_rows);
  useragent_regexps = nullptr;
  useragent_table_rows = 0;
  int n = svg_count();
  if (n <= 0) return 0;
  useragent_regexps = alloc_table(n, "useragent");
  if (useragent_regexps == nullptr) return -1;
  useragent_table_rows = n;
  for (int i = 0; i < n; ++i) {
    const svg_info_t &g = _shmc.svg[i];
    if (compile_negatable(g.useragent_regexp, g.name, &useragent_regexps[i]) < 0) return -1;
  }
  return 0;
}

// Follows the same sequence as compile_useragent_regexp: release, reset, allocate, record the
// count, then compile.
int compile_headers_regexp() {
  _ovregex_free_table(headers_regexps, headers_table_rows);
  headers_regexps = nullptr;
  headers_table_rows = 0;
  int n = headers_count();
  if (n <= 0) return 0;
  headers_regexps = alloc_table(n, "headers");
  if (headers_regexps == nullptr) return -1;
  headers_table_rows = n;
  for (int i = 0; i < n; ++i) {
    const headers_info &h = _shmc.headers[i];
    if (compile_negatable(h.regexp, h.name, &headers_regexps[i]) < 0) return -1;
  }
  return 0;
}

int compile_headers_value_regexp() {
  _ovregex_free_table(headers_value_regexps, headers_value_table_rows);
  headers_value_regexps = nullptr;
  headers_value_table_rows = 0;
  int n = headers_count();
  if (n <= 0) return 0;
  headers_value_regexps = alloc_table(n, "headers");
  if (headers_value_regexps == nullptr) return -1;
  headers_value_table_rows = n;
  for (int i = 0; i < n; ++i) {
    const headers_info &h = _shmc.headers[i];
    // FieldRegExp is "header-name <white space> pattern"; only the pattern is compiled.
    size_t len = strnlen(h.field_regexp, sizeof h.field_regexp);
    // A length equal to the array size means no terminator was found inside it, and the scan below
    // would run past the end. Such a section, like an empty one, keeps a null slot.
    if (len == 0 || len == sizeof h.field_regexp) continue;
    // For "X-Device  !mobile" the first loop stops at the blank after "X-Device" and the second at
    // '!', so compile_negatable compiles "mobile". With a name alone, p ends on the terminator and
    // nothing is compiled.
    const char *p = h.field_regexp;
    while (*p != '\0' && !isspace(static_cast<unsigned char>(*p))) ++p;
    while (*p != '\0' && isspace(static_cast<unsigned char>(*p))) ++p;
    if (compile_negatable(p, h.name, &headers_value_regexps[i]) < 0) return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// Conditional requests

int _find_list_item(const char *value, const char *token) {
  if (value == nullptr || token == nullptr) return 0;
  const char *p = value;
  for (;;) {
    while (*p == ',' || *p == ' ' || *p == '\t') ++p;
    if (*p == '\0') return 0;

    const char *t = token;
    bool good = true;
    // Consumes one token character per normalized value character. After a mismatch the element is
    // still scanned to its end, because only the quote and comment tracking can tell where the
    // separating comma is. The check for the token's terminator keeps t from moving past it when
    // the element is longer.
    auto expect = [&](char c) {
      if (!good) return;
      if (*t != '\0' && *t == c)
        ++t;
      else
        good = false;
    };
    // Blank handling outside quoted strings and comments: a run of blanks between two words stands for
    // one blank (pending), and blanks next to '/', ';' and '=' or at the element's end are dropped.
    enum { NO_BLANK, BLANK_PENDING, BLANKS_DROPPED } blank = NO_BLANK;
    bool in_quote = false;
    bool escaped = false;
    int comment_depth = 0;
    auto flush_blank = [&] {
      if (blank == BLANK_PENDING) expect(' ');
      blank = NO_BLANK;
    };

    // A comma inside a quoted string or comment belongs to the element: in "a,b", c with the
    // quotes around a,b there are two elements, not three.
    for (; *p != '\0' && (in_quote || comment_depth > 0 || *p != ','); ++p) {
      char c = *p;
      bool literal = in_quote || comment_depth > 0;
      // The character after a backslash is taken as it is, so an escaped quote does not close the
      // string and an escaped parenthesis does not change the depth.
      if (escaped) {
        escaped = false;
        expect(c);
        continue;
      }
      switch (c) {
        case '\\':
          flush_blank();
          expect(c);
          escaped = true;
          break;
        case '"':
          flush_blank();
          if (comment_depth == 0) in_quote = !in_quote;
          expect(c);
          break;
        case '(':
          flush_blank();
          // Comments may nest, hence a depth and not a flag; parentheses inside a quoted string
          // are ordinary text.
          if (!in_quote) ++comment_depth;
          expect(c);
          break;
        case ')':
          flush_blank();
          if (!in_quote && comment_depth > 0) --comment_depth;
          expect(c);
          break;
        case ' ':
        case '\t':
          if (literal)
            expect(c);
          else if (blank == NO_BLANK)
            blank = BLANK_PENDING;
          break;
        case '/':
        case ';':
        case '=':
          // Overwrites a pending blank and swallows those that follow. In "text / html" the first
          // blank is pending, '/' discards it, the second is ignored because blank is no longer
          // NO_BLANK, and 'h' resets the state, giving "text/html".
          if (!literal) blank = BLANKS_DROPPED;
          expect(c);
          break;
        default:
          flush_blank();
          expect(literal ? c : static_cast<char>(tolower(static_cast<unsigned char>(c))));
          break;
      }
    }
    // The token must also be used up: the element "gz" agrees with the token "gzip" as far as it
    // goes, but leaves "ip" over and fails.
    if (good && *t == '\0') return 1;
  }
}

// Returns 0 to go on with the request, 304 for an unchanged resource or 412 for a failed
// precondition. If-Match outranks If-Unmodified-Since and If-None-Match outranks
// If-Modified-Since; the first pair is tested before the second, so a 412 from it wins over a 304.
int meet_condition(const header_t *hp, const struct stat *st, const char *etag) {
  if (hp == nullptr) return 0;
  const http_hdr *rq = request_of(hp);
  time_t now = time(nullptr);
  time_t mtime = st != nullptr ? st->st_mtime : 0;
  // Without a file time the resource counts as modified just now.
  if (mtime == 0) mtime = now;
  // HEAD must answer exactly as GET would, without the body; a HEAD with a matching validator gets the
  // same 304 so that caches revalidate the same way with either method.
  bool get_like = rq->method == OV_METHOD_GET || rq->method == OV_METHOD_HEAD;
  if (etag != nullptr && etag[0] == '\0') etag = nullptr;
  bool strong_etag = etag != nullptr && etag[0] != 'W';

  if (rq->flags & HTTP_HDR_IF_MATCH) {
    const char *v = record_text(rq, rq->shdr[KIVP_SHDR_IF_MATCH]);
    if (v == nullptr || v[0] != '*') {
      // If-Match needs a strong validator, so a weak or absent etag fails against anything but
      // "*".
      if (!strong_etag || _find_list_item(v, etag) != 1) return 412;
    }
  } else if (rq->flags & HTTP_HDR_IF_UNMODIFIED_SINCE) {
    // 1 January 1970 is a date like any other; only a date that does not parse is ignored.
    time_t since = 0;
    // Equal times pass: with since 1000, an mtime of 1000 goes on and 1001 gives 412.
    if (parse_http_date_checked(record_text(rq, rq->shdr[KIVP_SHDR_IF_UNMODIFIED_SINCE]), &since) == 1 &&
        mtime > since)
      return 412;
  }

  if (rq->flags & HTTP_HDR_IF_NONE_MATCH) {
    const char *v = record_text(rq, rq->shdr[KIVP_SHDR_IF_NONE_MATCH]);
    bool star = v != nullptr && v[0] == '*';
    if (get_like) {
      if (star) return 304;
      // A range request needs byte-for-byte identity, so only a strong etag that equals a whole
      // list element counts. Without Range a substring search is enough, which also finds "5f-1a"
      // within W/"5f-1a".
      if (get_http_hdr_dfield(rq, "Range") != nullptr) {
        if (strong_etag && _find_list_item(v, etag) == 1) return 304;
      } else if (etag != nullptr && v != nullptr && strstr(v, etag) != nullptr) {
        return 304;
      }
    } else if (star || (etag != nullptr && _find_list_item(v, etag) == 1)) {
      return 412;
    }
    // Returning here keeps If-Modified-Since from being consulted whenever If-None-Match was sent,
    // even if no tag matched.
    return 0;
  }

  if (get_like && (rq->flags & HTTP_HDR_IF_MODIFIED_SINCE)) {
    time_t since = 0;
    // A date later than the server's clock is ignored. With mtime 1000 and now 5000, since 1000
    // gives 304, while since 6000 falls through to 0.
    if (parse_http_date_checked(record_text(rq, rq->shdr[KIVP_SHDR_IF_MODIFIED_SINCE]), &since) == 1 &&
        mtime <= since && since <= now)
      return 304;
  }
  return 0;
}
