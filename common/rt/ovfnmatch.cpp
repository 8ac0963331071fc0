// Wildcard matcher for configuration paths and administration name patterns.
//
// The rules differ from the C library's fnmatch on purpose: "[]" is an empty set that never
// matches and "[!]" matches any character, because configurations written for this server rely
// on it; ranges compare signed bytes.
#include "ovfnmatch.h"

#include <cstring>

namespace {

// Lower case of the C locale: only ASCII letters change.
inline signed char lower(char c) {
  return static_cast<signed char>((c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c);
}

inline bool same_char(char a, char b, int flags) {
  if (a == b) return true;
  return (flags & OV_FNM_CASE_BLIND) && lower(a) == lower(b);
}

// A period at the start of the text, or after a "/" when matching path names, is only matched by
// a period in the pattern under OV_FNM_PERIOD.
inline bool leading_period(const char *s, const char *start, int flags) {
  if (*s != '.' || !(flags & OV_FNM_PERIOD)) return false;
  return s == start || ((flags & OV_FNM_PATHNAME) && s[-1] == '/');
}

// Matches test against the set that starts behind "[". Returns the pattern position behind the
// closing "]", or null when the pattern ends inside the set; *ok tells whether test is taken.
const char *match_set(const char *p, char test, int flags, bool *ok) {
  bool negate = (*p == '!' || *p == '^');
  if (negate) ++p;
  if (*p == ']') {  // empty set
    *ok = negate;
    return p + 1;
  }
  bool found = false;
  signed char t = static_cast<signed char>(test);
  for (;;) {
    char c = *p++;
    if (c == ']') break;
    if (c == '\\' && !(flags & OV_FNM_NOESCAPE)) c = *p++;
    if (c == '\0') return nullptr;
    if (*p == '-' && p[1] != '\0' && p[1] != ']') {
      ++p;
      char c2 = *p++;
      if (c2 == '\\' && !(flags & OV_FNM_NOESCAPE)) c2 = *p++;
      if (c2 == '\0') return nullptr;
      signed char lo = static_cast<signed char>(c);
      signed char hi = static_cast<signed char>(c2);
      if (lo <= t && t <= hi) found = true;
      if ((flags & OV_FNM_CASE_BLIND) && lower(c) <= lower(test) && lower(test) <= lower(c2)) found = true;
    } else if (same_char(c, test, flags)) {
      found = true;
    }
  }
  *ok = (found != negate);
  return p;
}

int match(const char *p, const char *s, int flags) {
  const char *start = s;
  for (;;) {
    char c = *p++;
    switch (c) {
      case '\0':
        return *s == '\0' ? OV_FNM_MATCH : OV_FNM_NOMATCH;

      case '?':
        if (*s == '\0') return OV_FNM_NOMATCH;
        if (*s == '/' && (flags & OV_FNM_PATHNAME)) return OV_FNM_NOMATCH;
        if (leading_period(s, start, flags)) return OV_FNM_NOMATCH;
        ++s;
        break;

      case '*': {
        while (*p == '*') ++p;
        if (leading_period(s, start, flags)) return OV_FNM_NOMATCH;
        if (*p == '\0') {
          if ((flags & OV_FNM_PATHNAME) && std::strchr(s, '/') != nullptr) return OV_FNM_NOMATCH;
          return OV_FNM_MATCH;
        }
        if (*p == '/' && (flags & OV_FNM_PATHNAME)) {
          s = std::strchr(s, '/');
          if (s == nullptr) return OV_FNM_NOMATCH;
          break;
        }
        // The rest of the pattern is never empty here, so the empty rest of the text is never
        // worth a try.
        for (; *s != '\0'; ++s) {
          if (match(p, s, flags & ~OV_FNM_PERIOD) == OV_FNM_MATCH) return OV_FNM_MATCH;
          if (*s == '/' && (flags & OV_FNM_PATHNAME)) break;
        }
        return OV_FNM_NOMATCH;
      }

      case '[': {
        if (*s == '\0') return OV_FNM_NOMATCH;
        if (*s == '/' && (flags & OV_FNM_PATHNAME)) return OV_FNM_NOMATCH;
        if (leading_period(s, start, flags)) return OV_FNM_NOMATCH;
        bool ok = false;
        p = match_set(p, *s, flags, &ok);
        if (p == nullptr || !ok) return OV_FNM_NOMATCH;
        ++s;
        break;
      }

      case '\\':
        if (!(flags & OV_FNM_NOESCAPE)) {
          if (*p != '\0') c = *p++;  // at the end of the pattern the backslash stands for itself
        }
        [[fallthrough]];
      default:
        if (*s == '\0' || !same_char(c, *s, flags)) return OV_FNM_NOMATCH;
        ++s;
        break;
    }
  }
}

}  // namespace

int ov_fnmatch(const char *pattern, const char *text, int flags) {
  if (pattern == nullptr || text == nullptr) return OV_FNM_NOMATCH;
  return match(pattern, text, flags);
}

int ov_is_fnmatch(const char *text) {
  if (text == nullptr) return 0;
  bool bracket = false;
  for (const char *s = text; *s != '\0'; ++s) {
    switch (*s) {
      case '*':
      case '?':
        return 1;
      case '[':
        bracket = true;
        break;
      case ']':
        if (bracket) return 1;
        break;
      case '\\':
        if (s[1] == '\0') return 0;
        ++s;
        break;
      default:
        break;
    }
  }
  return 0;
}

int _match_wc(const char *text, const char *pattern) {
  return ov_fnmatch(pattern, text, OV_FNM_PATHNAME) == OV_FNM_MATCH ? 1 : 0;
}

int _match_pattern(const char *text, const char *pattern) { return _match_wc(text, pattern); }
