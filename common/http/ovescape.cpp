// URL and path text, HTTP dates and configuration words.
#include "ovescape.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "http_hdr.h"
#include "ovlog.h"
#include "ovmem.h"

namespace {

// Rewrites and reads the short texts a request passes through: escaped URLs, paths, header names,
// dates, wildcard patterns and configuration words. The escaping functions look characters up in a
// table of class bits, built at compile time from the two strings below. Many functions write into
// a caller's buffer without being told its size, so the room must be worked out beforehand. The
// configuration word readers, ht_time and get_time return shared buffers instead, whose text lasts
// until a later call overwrites it. _uripath_check does not decode, so it sees "%2e%2e" as a dot
// segment only after unescape_url has run.
constexpr const char kShellChars[] = "\n\"$&'()*;<>?[\\]^`{|}~";
// '%' is in the set, so text that is already escaped is escaped again: "%20" becomes "%2520".
constexpr const char kPathSegmentChars[] = "\"#%/;<>?[\\]^`{|}";

constexpr bool in_set(const char *set, int c) {
  for (const char *p = set; *p; ++p)
    if (static_cast<unsigned char>(*p) == c) return true;
  return false;
}

struct CharTable {
  unsigned char v[256];
};

// The loop starts at 1, so the zero byte has no class. '/' gets the path segment bit alone, which
// is why os_escape_path leaves separators standing and escape_path_segment does not.
constexpr CharTable make_char_table() {
  CharTable t{};
  for (int c = 1; c < 256; ++c) {
    unsigned char bits = 0;
    if (in_set(kShellChars, c)) bits |= T_ESCAPE_SHELL_CMD;
    if (c <= 0x20 || c >= 0x7f || in_set(kPathSegmentChars, c)) {
      bits |= T_ESCAPE_PATH_SEGMENT;
      if (c != '/') bits |= T_OS_ESCAPE_PATH;
    }
    t.v[c] = bits;
  }
  return t;
}

constexpr CharTable kCharTable = make_char_table();

inline bool test_char(unsigned char c, int cls) { return (test_char_table[c] & cls) != 0; }
// Plain char may be signed: a byte of 0x80 or above would then be a negative table index, and
// outside what the ctype functions accept.
inline unsigned char uc(char c) { return static_cast<unsigned char>(c); }
inline bool is_space(char c) { return std::isspace(uc(c)) != 0; }
inline bool is_xdigit(char c) { return std::isxdigit(uc(c)) != 0; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Anything else counts as 0, so a caller has to test with is_xdigit first, as
// unescape_url_with_slash does.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

int two_digits(const char *p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// getword_conf and substring_conf share one result buffer.
constexpr int kConfBufSize = 4096;
char conf_buf[kConfBufSize];

constexpr int kHtTimeSize = 8192;
// One step of ht_time's loop adds up to five characters ("+0000"). Starting none at 8186 or beyond
// keeps the text and its terminator within 8192 bytes.
constexpr int kHtTimeFormatMax = 8186;
char ht_time_buf[kHtTimeSize];

}  // namespace

const unsigned char test_char_table[256] = {
#define R16(b)                                                                                             \
  kCharTable.v[b + 0], kCharTable.v[b + 1], kCharTable.v[b + 2], kCharTable.v[b + 3], kCharTable.v[b + 4],   \
      kCharTable.v[b + 5], kCharTable.v[b + 6], kCharTable.v[b + 7], kCharTable.v[b + 8], kCharTable.v[b + 9], \
      kCharTable.v[b + 10], kCharTable.v[b + 11], kCharTable.v[b + 12], kCharTable.v[b + 13],                \
      kCharTable.v[b + 14], kCharTable.v[b + 15]
    R16(0),   R16(16),  R16(32),  R16(48),  R16(64),  R16(80),  R16(96),  R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240),
#undef R16
};
const char c2x_table[] = "0123456789abcdef";
// Indexed by tm_wday, and the months below by tm_mon. The length of three letters is relied on:
// gm_timestr_822 copies three bytes and the date reader compares three.
const char *const day_snames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const month_snames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

char x2c(const char *what) { return static_cast<char>(hexval(what[0]) * 16 + hexval(what[1])); }

// Writes three characters without a terminator and returns the place after them; 0x20 gives "%20".
char *c2x(unsigned int what, char *where) {
  *where++ = '%';
  *where++ = c2x_table[(what >> 4) & 0xf];
  *where++ = c2x_table[what & 0xf];
  return where;
}

// At worst each character gains a backslash, so dest needs twice the text's length plus one.
int escape_shell_cmd(const char *text, char *dest) {
  char *d = dest;
  for (const char *s = text; *s; ++s) {
    if (test_char(uc(*s), T_ESCAPE_SHELL_CMD)) *d++ = '\\';
    *d++ = *s;
  }
  *d = '\0';
  return 1;
}

// dest needs up to three times the segment's length plus one.
int escape_path_segment(const char *segment, char *dest) {
  char *d = dest;
  for (const char *s = segment; *s; ++s) {
    if (test_char(uc(*s), T_ESCAPE_PATH_SEGMENT))
      d = c2x(uc(*s), d);
    else
      *d++ = *s;
  }
  *d = '\0';
  return 1;
}

// dest needs up to three times the path's length plus one, and two more bytes when the prefix is
// asked for.
int os_escape_path(const char *path, char *dest, int mode) {
  char *d = dest;
  if (mode & OS_ESCAPE_PREFIX_DOT) {
    // "c:x" would read as a scheme or a drive in a relative link; "./c:x" cannot.
    const char *colon = std::strchr(path, ':');
    const char *slash = std::strchr(path, '/');
    // In "a/b:c" the slash comes first, so no prefix is needed. The colon itself is not in the
    // escaped set.
    if (colon != nullptr && (slash == nullptr || colon < slash)) {
      *d++ = '.';
      *d++ = '/';
    }
  }
  for (const char *s = path; *s; ++s) {
    unsigned char c = uc(*s);
    if (test_char(c, T_OS_ESCAPE_PATH) && !((mode & OS_ESCAPE_KEEP_8BIT) && c >= 0x80))
      d = c2x(c, d);
    else
      *d++ = *s;
  }
  *d = '\0';
  return 1;
}

// Decodes in place and once: "%2541" becomes "%41", not "A". Returns 200, 400 for a malformed
// escape, or 404 for an escape that gives a zero byte or a '/' that is not allowed; 400 wins over
// 404. The text is rewritten in these cases too.
int unescape_url_with_slash(char *text, int allow_slash) {
  bool bad_escape = false;
  bool bad_path = false;
  char *x = text;
  for (const char *y = text; *y; ++x, ++y) {
    if (*y != '%') {
      *x = *y;
    } else if (!is_xdigit(y[1]) || !is_xdigit(y[2])) {
      // A '%' at the very end lands here as well: the terminator is no hex digit, so y[2] is not
      // read beyond it.
      bad_escape = true;
      *x = '%';
    } else {
      *x = x2c(y + 1);
      y += 2;
      if (*x == '\0' || (*x == '/' && !allow_slash)) bad_path = true;
    }
  }
  *x = '\0';
  if (bad_escape) return 400;
  if (bad_path) return 404;
  return 200;
}

int unescape_url(char *text) { return unescape_url_with_slash(text, 0); }

// Resolves "." and ".." in place. Returns -1 when the path does not start with '/' or a ".." would
// leave the root, otherwise 1. Empty segments are kept, so "/a//b" stays as it is, and a ".."
// after one removes just the empty segment.
int _uripath_check(char *path) {
  if (path == nullptr || path[0] != '/') return -1;
  bool climbed = false;
  // The result never grows, so it is written over the text it is read from: path[0, w) always
  // holds "/" and whole segments, each followed by '/'.
  char *w = path + 1;
  const char *r = path + 1;
  while (*r) {
    const char *e = std::strchr(r, '/');
    size_t n = e != nullptr ? static_cast<size_t>(e - r) : std::strlen(r);
    if (n == 1 && r[0] == '.') {
      // "./" or a final "." goes; the '/' before it stays.
    } else if (n == 2 && r[0] == '.' && r[1] == '.') {
      if (w - path == 1) {
        // Noted while the scan goes on: "/../a" is rewritten to "/a" but still fails.
        climbed = true;
      } else {
        // w - 2 skips the '/' that closes the last segment. For "/a/b/../c", w is 5 at the "..", p
        // walks from 3 back to the '/' at 2, and w becomes 3, so "c" follows "/a/".
        char *p = w - 2;
        while (*p != '/') --p;
        w = p + 1;
      }
    } else {
      // Source and target can overlap once a segment has been dropped.
      std::memmove(w, r, n);
      w += n;
      if (e != nullptr) *w++ = '/';
    }
    if (e == nullptr) break;
    r = e + 1;
  }
  *w = '\0';
  return climbed ? -1 : 1;
}

// Tests for scheme characters followed by ':'. "//" is not required, so "host:80" counts too;
// "/a:b" does not, as the scan stops at its first character.
int is_url(const char *text) {
  if (text == nullptr || *text == '\0' || *text == ':') return 0;
  const char *p = text;
  while (std::isalnum(uc(*p)) || *p == '+' || *p == '-' || *p == '.') ++p;
  return (p != text && *p == ':') ? 1 : 0;
}

// With a null dest the buffer is allocated to fit and passes to the caller: "a<b&c" takes 5 + 3 +
// 4 + 1 = 13 bytes. Null means that the allocation failed. A dest passed in must have that room
// itself.
char *escape_html(const char *text, char *dest) {
  size_t extra = 0;
  size_t len = 0;
  for (const char *s = text; *s; ++s, ++len) {
    if (*s == '<' || *s == '>')
      extra += 3;
    else if (*s == '&')
      extra += 4;
  }
  if (dest == nullptr) {
    dest = static_cast<char *>(OVMEM_ALLOC(len + extra + 1, "escape url", OVMEM_GENERAL));
    if (dest == nullptr) return nullptr;
  }
  char *d = dest;
  for (const char *s = text; *s; ++s) {
    switch (*s) {
      case '<': std::memcpy(d, "&lt;", 4); d += 4; break;
      case '>': std::memcpy(d, "&gt;", 4); d += 4; break;
      case '&': std::memcpy(d, "&amp;", 5); d += 5; break;
      default: *d++ = *s; break;
    }
  }
  *d = '\0';
  return dest;
}

// Replaces quotes as well, which escape_html leaves alone, so the result also fits inside a quoted
// attribute value.
std::string escape_markup_text(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch; break;
    }
  }
  return out;
}

// "Content-Type" becomes "CONTENT_TYPE". The length does not change, and no prefix is added.
int change_to_cgienv_form(const char *name, char *dest) {
  char *d = dest;
  for (const char *s = name; *s; ++s) {
    if (*s >= 'a' && *s <= 'z')
      *d++ = static_cast<char>(*s - 'a' + 'A');
    else if (*s == '-')
      *d++ = '_';
    else
      *d++ = *s;
  }
  *d = '\0';
  return 1;
}

// Letter case stays, so this does not fully undo change_to_cgienv_form: "CONTENT_TYPE" becomes
// "CONTENT-TYPE".
int transform_to_hdr(const char *name, char *dest) {
  char *d = dest;
  for (const char *s = name; *s; ++s) *d++ = (*s == '_') ? '-' : *s;
  *d = '\0';
  return 1;
}

// Stops at ';' because a parameter value, such as a multipart boundary, can depend on case.
int content_type_tolower(char *value) {
  // ASCII only, as the C library's tolower in the "C" locale the server runs in, without a call
  // a byte: every static reply's type goes through here.
  for (char *p = value; *p && *p != ';'; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  return 1;
}

// In the mask '@' stands for an upper-case letter, '$' for a lower-case one, '#' for a digit, '&'
// for a hex digit, '~' for a digit or space and '*' for any rest; other characters stand for
// themselves. A text that ends early fails at its terminator, so nothing after it is read.
int checkmask(const char *text, const char *mask) {
  for (int i = 0; i < 256; ++i) {
    char d = text[i];
    switch (mask[i]) {
      case '\0': return d == '\0';
      case '*': return 1;
      case '@': if (!std::isupper(uc(d))) return 0; break;
      case '$': if (!std::islower(uc(d))) return 0; break;
      case '#': if (!is_digit(d)) return 0; break;
      case '&': if (!is_xdigit(d)) return 0; break;
      case '~': if (d != ' ' && !is_digit(d)) return 0; break;
      default: if (mask[i] != d) return 0; break;
    }
    if (d == '\0') return 0;
  }
  return 1;
}

// The fields are taken as UTC. 0 is returned for a null pointer, a bad month or a time before
// 1970, and also for the first second of 1970.
time_t tm2sec(const struct tm *t) {
  // Days from 1 March to the first of the month. January and February belong to the year that
  // began the March before, hence 306 and 337.
  static const int dayoffset[12] = {306, 337, 0, 31, 61, 92, 122, 153, 184, 214, 245, 275};
  if (t == nullptr || t->tm_mon < 0 || t->tm_mon > 11) return 0;
  long long year = t->tm_year;
  if (year < 70) return 0;
  // The year counted from March puts the leap day last.
  long long days = dayoffset[t->tm_mon] + t->tm_mday - 1;
  if (t->tm_mon < 2) --year;
  // Years count from 1900, and the last term restores the leap day of years divisible by 400: 2000
  // gives 25 - 1 + 1, 2100 gives 50 - 2 + 1.
  days += year * 365 + year / 4 - year / 100 + (year / 100 + 3) / 4;
  // For 1 January 1970 the sum is 306 + 69 * 365 + 17 = 25508, which leaves day 0.
  days -= 25508;  // days from 1 March 1900 to 1 January 1970
  long long secs = ((days * 24 + t->tm_hour) * 60 + t->tm_min) * 60 + t->tm_sec;
  return secs < 0 ? 0 : static_cast<time_t>(secs);
}

// 0 may mean an unreadable date or the start of 1970; parse_http_date_checked tells them apart.
time_t parse_http_date(const char *text) {
  time_t t = 0;
  return parse_http_date_checked(text, &t) == 1 ? t : 0;
}

// Returns 1 with the time in *out, or 0 with *out untouched.
int parse_http_date_checked(const char *text, time_t *out) {
  if (text == nullptr || *text == '\0') return 0;
  while (*text && is_space(*text)) ++text;
  // The weekday is not examined.
  const char *date = std::strchr(text, ' ');
  if (date == nullptr) return 0;
  ++date;

  struct tm ds{};
  const char *month;
  const char *timstr;
  // A match proves that there are digits at the fixed offsets used below. Whatever follows the
  // time, the zone included, is not examined.
  if (checkmask(date, "## @$$ #### ##:##:## *")) {  // RFC 1123: 06 Nov 1994 08:49:37 GMT
    ds.tm_year = two_digits(date + 7) * 100 + two_digits(date + 9) - 1900;
    ds.tm_mday = two_digits(date);
    month = date + 3;
    timstr = date + 12;
  } else if (checkmask(date, "##-@$$-## ##:##:## *")) {  // RFC 850: 06-Nov-94 08:49:37 GMT
    ds.tm_year = two_digits(date + 7);
    // "94" stays 94 and means 1994; "05" becomes 105 and means 2005.
    if (ds.tm_year < 70) ds.tm_year += 100;
    ds.tm_mday = two_digits(date);
    month = date + 3;
    timstr = date + 10;
  } else if (checkmask(date, "@$$ ~# ##:##:## ####*")) {  // asctime: Nov  6 08:49:37 1994
    ds.tm_year = two_digits(date + 16) * 100 + two_digits(date + 18) - 1900;
    ds.tm_mday = (date[4] == ' ' ? 0 : (date[4] - '0') * 10) + (date[5] - '0');
    month = date;
    timstr = date + 7;
  } else {
    return 0;
  }
  if (ds.tm_year < 0) return 0;
  ds.tm_hour = two_digits(timstr);
  ds.tm_min = two_digits(timstr + 3);
  ds.tm_sec = two_digits(timstr + 6);
  // Seconds up to 61 leave room for leap seconds.
  if (ds.tm_mday <= 0 || ds.tm_mday > 31 || ds.tm_hour > 23 || ds.tm_min > 59 || ds.tm_sec > 61) return 0;

  ds.tm_mon = -1;
  for (int m = 0; m < 12; ++m) {
    // month points into the longer date text, so just three letters are compared, with their case.
    if (std::strncmp(month, month_snames[m], 3) == 0) {
      ds.tm_mon = m;
      break;
    }
  }
  if (ds.tm_mon < 0) return 0;
  // April, June, September and November, counted from 0.
  if (ds.tm_mday == 31 && (ds.tm_mon == 3 || ds.tm_mon == 5 || ds.tm_mon == 8 || ds.tm_mon == 10)) return 0;
  if (ds.tm_mon == 1) {
    int year = ds.tm_year + 1900;
    bool leap = (year % 4 == 0) && (year % 100 != 0 || year % 400 == 0);
    if (ds.tm_mday > 29 || (ds.tm_mday == 29 && !leap)) return 0;
  }
  // Seconds are counted from 1970 only: an earlier date is not one this reader can give.
  if (ds.tm_year < 70) return 0;
  *out = tm2sec(&ds);
  return 1;
}

// dest needs 30 bytes. A time that gmtime_r cannot express gives an empty text, and the result is
// still 1.
int gm_timestr_822(time_t sec, char *dest) {
  // Every reply carries a Date, and most of them within the same second as the one before; a
  // static reply adds its file's Last-Modified, the same for every reply of that file. The texts
  // of the last two seconds asked for are kept per thread, so that a reply's two dates do not
  // push each other out and gmtime and the formatting run about once a second.
  struct kept {
    time_t sec;
    char text[30];
  };
  thread_local kept last[2] = {{0, ""}, {0, ""}};
  thread_local int newer = 0;
  for (int k = 0; k < 2; ++k) {
    const int i = k == 0 ? newer : 1 - newer;
    // An unused slot holds second 0, which is a valid time; its empty text keeps it from matching.
    if (last[i].text[0] != '\0' && last[i].sec == sec) {
      std::memcpy(dest, last[i].text, std::strlen(last[i].text) + 1);
      return 1;
    }
  }
  struct tm t;
  if (gmtime_r(&sec, &t) == nullptr) {
    dest[0] = '\0';
    return 1;
  }
  auto two = [](char *o, int v) {
    o[0] = static_cast<char>('0' + v / 10 % 10);
    o[1] = static_cast<char>('0' + v % 10);
    return o + 2;
  };
  auto word = [](char *o, const char *w) {
    std::memcpy(o, w, 3);
    return o + 3;
  };
  // 29 characters for four-digit years; an absurd time (a corrupt file time) must not overrun
  // the callers' date buffers, so the text is cut there.
  char text[64];
  char *o = word(text, day_snames[t.tm_wday]);
  *o++ = ',';
  *o++ = ' ';
  o = two(o, t.tm_mday);
  *o++ = ' ';
  o = word(o, month_snames[t.tm_mon]);
  *o++ = ' ';
  // The year starts at offset 12. Even with eleven characters the finished text ends at offset 36,
  // within the 64 bytes.
  o = std::to_chars(o, text + 40, t.tm_year + 1900L).ptr;
  *o++ = ' ';
  o = two(o, t.tm_hour);
  *o++ = ':';
  o = two(o, t.tm_min);
  *o++ = ':';
  o = two(o, t.tm_sec);
  std::memcpy(o, " GMT", 5);
  // With a four-digit year the length is 12 + 4 + 1 + 8 + 4 = 29, so the terminator is already
  // here.
  text[29] = '\0';
  const size_t n = std::strlen(text) + 1;
  std::memcpy(dest, text, n);
  // The slot used longer ago is the one overwritten.
  newer = 1 - newer;
  std::memcpy(last[newer].text, text, n);
  last[newer].sec = sec;
  return 1;
}

// Returns one static buffer that the next call overwrites. The text is empty when the time cannot
// be broken down or the result does not fit.
char *ht_time(time_t sec, const char *fmt, int gmt) {
  struct tm t;
  if ((gmt ? gmtime_r(&sec, &t) : localtime_r(&sec, &t)) == nullptr) {
    ht_time_buf[0] = '\0';
    return ht_time_buf;
  }
  const char *use = fmt;
  char tf[kHtTimeSize];
  if (gmt) {
    // strftime would print the local zone for %Z and %z; the time is UTC.
    char *o = tf;
    for (const char *f = fmt; *f && o - tf < kHtTimeFormatMax; ++f) {
      if (*f != '%') {
        *o++ = *f;
        continue;
      }
      // The '%' and its letter are taken as a pair, so "%%Z" is copied as it stands and strftime
      // prints "%Z".
      switch (*++f) {
        case 'Z': std::memcpy(o, "GMT", 3); o += 3; break;
        case 'z': std::memcpy(o, "+0000", 5); o += 5; break;
        // For a lone '%' at the end, stepping back lets the loop's ++f land on the terminator, not
        // past it.
        case '\0': *o++ = '%'; --f; break;
        default: *o++ = '%'; *o++ = *f; break;  // "%%" stays "%%"
      }
    }
    *o = '\0';
    use = tf;
  }
  // The format is the caller's time format; strftime reads no arguments, so an unchecked format
  // cannot reach past them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (std::strftime(ht_time_buf, sizeof ht_time_buf, use, &t) == 0) ht_time_buf[0] = '\0';
#pragma GCC diagnostic pop
  ht_time_buf[kHtTimeSize - 1] = '\0';
  return ht_time_buf;
}

// Local time in ctime's own static buffer, without its newline; a later ctime call changes the
// text.
char *get_time() {
  time_t now = time(nullptr);
  char *text = ctime(&now);
  if (text == nullptr) return nullptr;
  char *nl = std::strchr(text, '\n');
  if (nl != nullptr) *nl = '\0';
  return text;
}

namespace {

// Returns the local time and sets *tz to the minutes it is ahead of UTC, negative when behind. On
// failure both are zero.
struct tm gmtoff_at(time_t now, int *tz) {
  struct tm gmt;
  struct tm lt;
  if (gmtime_r(&now, &gmt) == nullptr || localtime_r(&now, &lt) == nullptr) {
    *tz = 0;
    return tm{};
  }
  // The year-days differ around midnight UTC; at the turn of the year they differ by 364 or 365.
  int days = lt.tm_yday - gmt.tm_yday;
  // At 23:30 UTC on 31 December and 08:30 local time on 1 January, days is -364 or -365 and counts
  // as one day ahead: 24 + 8 - 23 = 9 hours, so *tz is 540.
  int hours = (days < -1 ? 24 : days > 1 ? -24 : days * 24) + lt.tm_hour - gmt.tm_hour;
  *tz = hours * 60 + lt.tm_min - gmt.tm_min;
  return lt;
}

}  // namespace

struct tm get_gmtoff(int *tz) { return gmtoff_at(time(nullptr), tz); }

// Seconds and milliseconds come from one clock reading, so they belong together.
struct tm get_gmtoff_ex(int *msec, int *tz) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  *msec = static_cast<int>(ts.tv_nsec / 1000000);
  return gmtoff_at(ts.tv_sec, tz);
}

namespace {

// Returns 0 for a match, 1 for a mismatch and -1 when the text ran out before the pattern. '*'
// stands for any run of characters, also an empty one, and '?' for exactly one.
template <bool CaseBlind>
int match_wild(const char *str, const char *exp) {
  auto same = [](char a, char b) {
    if constexpr (CaseBlind) return std::tolower(uc(a)) == std::tolower(uc(b));
    return a == b;
  };
  int x = 0;
  for (int y = 0; exp[y]; ++y, ++x) {
    if (!str[x] && exp[y] != '*') return -1;
    if (exp[y] == '*') {
      while (exp[++y] == '*') {
      }
      if (!exp[y]) return 0;
      while (str[x]) {
        // Tries the rest of the pattern at successive places. "abc" against "*c" gives 1 at 'a', 1
        // at 'b' and 0 at 'c'. "ab" against "*bc" gives -1 at 'b', which ends the search.
        int ret = match_wild<CaseBlind>(&str[x++], &exp[y]);
        // -1: the text is too short for the rest of the pattern at any later start as well.
        if (ret != 1) return ret;
      }
      return -1;
    }
    if (exp[y] != '?' && !same(str[x], exp[y])) return 1;
  }
  return str[x] != '\0' ? 1 : 0;
}

}  // namespace

// As with strcmp, 0 means a match; other results give no ordering.
int strcmp_match(const char *text, const char *pattern) { return match_wild<false>(text, pattern); }
int strcasecmp_match(const char *text, const char *pattern) { return match_wild<true>(text, pattern); }

// end itself is not examined, and a zero byte does not stop the search.
char *strchr2(const char *start, const char *end, int c) {
  for (const char *p = start; p < end; ++p)
    if (*p == static_cast<char>(c)) return const_cast<char *>(p);
  return nullptr;
}

namespace {

// Copies the text before the first stop into dest (all of it when there is none); the stop
// found, or null.
const char *copy_to_stop(const char *text, char *dest, char stop) {
  // strchr would find the terminator when asked for '\0', and the callers would then step past the
  // end of the text.
  const char *pos = stop != '\0' ? std::strchr(text, stop) : nullptr;
  if (pos == nullptr) {
    std::strcpy(dest, text);
    return nullptr;
  }
  size_t n = static_cast<size_t>(pos - text);
  std::memmove(dest, text, n);
  dest[n] = '\0';
  return pos;
}

}  // namespace

// Skips a whole run of stops: "a,,b" with ',' gives "a" and returns the place of "b". Null means
// that the rest of the text was the last word.
char *getword_stop(const char *text, char *dest, char stop) {
  const char *pos = copy_to_stop(text, dest, stop);
  if (pos == nullptr) return nullptr;
  while (*pos == stop) ++pos;
  return const_cast<char *>(pos);
}

// Passes one stop, unlike getword_stop: "a,,b" gives "a" and returns ",b", so the next word is
// empty.
char *getword_white_stop(const char *text, char *dest, char stop) {
  while (*text && is_space(*text)) ++text;
  const char *pos = copy_to_stop(text, dest, stop);
  return pos != nullptr ? const_cast<char *>(pos + 1) : nullptr;
}

// Copies len characters into the shared buffer and drops the backslash before another backslash or
// the given quote. Other backslashes stay, so "\n" remains two characters. Null when len is above
// 4093.
char *substring_conf(const char *start, int len, char quote) {
  if (len + 2 > kConfBufSize - 1) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00130] String is too long. len=%d, buf=%d ", len + 2, kConfBufSize);
    return nullptr;
  }
  char *r = conf_buf;
  for (int i = 0; i < len; ++i) {
    // i + 1 < len keeps a final backslash from being paired with a character outside the range.
    if (start[i] == '\\' && i + 1 < len && (start[i + 1] == '\\' || (quote != '\0' && start[i + 1] == quote)))
      *r++ = start[++i];
    else
      *r++ = start[i];
  }
  *r = '\0';
  return conf_buf;
}

// Takes one word, quoted or not, and moves *line past it and the blanks behind it. The end of the
// line gives an empty text. A word that is too long gives null, yet *line still moves on.
char *getword_conf(const char **line) {
  const char *str = *line;
  while (*str && is_space(*str)) ++str;
  if (*str == '\0') {
    *line = str;
    conf_buf[0] = '\0';
    return conf_buf;
  }
  const char *strend;
  char *res;
  if (*str == '"' || *str == '\'') {
    char quote = *str;
    strend = str + 1;
    while (*strend && *strend != quote) {
      if (*strend == '\\' && strend[1] == quote)
        strend += 2;
      else
        ++strend;
    }
    res = substring_conf(str + 1, static_cast<int>(strend - str - 1), quote);
    // Without a closing quote the word runs to the end of the line, and there is no quote to pass.
    if (*strend == quote) ++strend;
  } else {
    strend = str;
    while (*strend && !is_space(*strend)) ++strend;
    res = substring_conf(str, static_cast<int>(strend - str), '\0');
  }
  while (*strend && is_space(*strend)) ++strend;
  *line = strend;
  return res;
}

namespace {

// The second word of the request line at offset line of request record rec, into dest.
int uri_word_of(const http_hdr *rec, int32_t line, char *dest, int size) {
  // An offset of zero or less means that no line is stored; the result is then an empty text of
  // length 0.
  if (line <= 0) {
    dest[0] = '\0';
    return 0;
  }
  const char *p = reinterpret_cast<const char *>(rec) + line;
  while (*p && is_space(*p)) ++p;
  while (*p && !is_space(*p)) ++p;
  while (*p && is_space(*p)) ++p;
  const char *word = p;
  while (*p && !is_space(*p)) ++p;
  long n = p - word;
  // The terminator must fit too. On -1 dest is left untouched.
  if (n + 1 > size) return -1;
  std::memcpy(dest, word, static_cast<size_t>(n));
  dest[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace

// Reads the current working line, whereas client_uri prefers the one first received. Both return
// the length, or -1 for bad arguments or too small a buffer.
int original_uri(const header_t *hp, char *dest, int size) {
  if (hp == nullptr || dest == nullptr || size <= 0) return -1;
  // The request record lies directly behind the header_t in memory.
  const http_hdr *rec = reinterpret_cast<const http_hdr *>(hp + 1);
  return uri_word_of(rec, rec->rqline, dest, size);
}

int client_uri(const header_t *hp, char *dest, int size) {
  if (hp == nullptr || dest == nullptr || size <= 0) return -1;
  const http_hdr *rec = reinterpret_cast<const http_hdr *>(hp + 1);
  // A rewrite rule, a script's local redirect, an include or a charset conversion replaces the
  // working line; the line as the client sent it stays where it was first put.
  return uri_word_of(rec, rec->orig_rqline > 0 ? rec->orig_rqline : rec->rqline, dest, size);
}

// Adds a '/' unless dir ends in one, so an empty dir gives "/name". memmove allows dir to be dest
// itself. dest needs both lengths plus two.
int make_full_path(const char *dir, const char *name, char *dest) {
  size_t n = std::strlen(dir);
  std::memmove(dest, dir, n);
  if (n == 0 || dir[n - 1] != '/') dest[n++] = '/';
  std::strcpy(dest + n, name);
  return 1;
}

// Looks at the process's real user and group ids and at the mode bits alone. One matching class is
// enough, so an owner without the owner bit can still pass through the group or other bit.
int _can_write(const struct stat *st) {
  if (getuid() == st->st_uid && (st->st_mode & S_IWUSR)) return 1;
  if (getgid() == st->st_gid && (st->st_mode & S_IWGRP)) return 1;
  return (st->st_mode & S_IWOTH) ? 1 : 0;
}

int can_exec(const struct stat *st) {
  if (getuid() == st->st_uid && (st->st_mode & S_IXUSR)) return 1;
  if (getgid() == st->st_gid && (st->st_mode & S_IXGRP)) return 1;
  return (st->st_mode & S_IXOTH) ? 1 : 0;
}

// stat follows symbolic links, so a link to a directory counts. A path that cannot be examined
// gives 0, like one that is no directory.
int is_directory(const char *path) {
  struct stat st;
  return (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) ? 1 : 0;
}
