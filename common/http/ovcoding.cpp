// Accept-Encoding as a list of codings with qualities: a coding is accepted when it is named with
// a quality above zero, never because its name appears inside another token or with q=0.
#include "ovcoding.h"

#include <strings.h>

#include <cstddef>

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }
const char *skip_blank(const char *p) {
  while (blank(*p)) ++p;
  return p;
}
bool same_token(const char *p, size_t n, const char *word) {
  size_t k = 0;
  while (word[k] != '\0') ++k;
  return n == k && strncasecmp(p, word, n) == 0;
}

// A quality value: "0" to "1" with at most three decimals. -1 when malformed.
int quality(const char *p, size_t n) {
  if (n == 0 || (p[0] != '0' && p[0] != '1')) return -1;
  int q = (p[0] - '0') * 1000;
  if (n == 1) return q;
  if (p[1] != '.' || n > 5) return -1;
  int scale = 100;
  for (size_t i = 2; i < n; ++i, scale /= 10) {
    if (p[i] < '0' || p[i] > '9') return -1;
    q += (p[i] - '0') * scale;
  }
  return q > 1000 ? -1 : q;
}

}  // namespace

int ov_accept_encoding_gzip(const char *value) {
  if (value == nullptr) return 0;
  int gzip_q = -1, star_q = -1;  // -1 not named
  const char *p = value;
  while (*p != '\0') {
    p = skip_blank(p);
    const char *name = p;
    while (*p != '\0' && *p != ',' && *p != ';' && !blank(*p)) ++p;
    const size_t name_len = static_cast<size_t>(p - name);
    int q = 1000;
    // Parameters: only q counts; a malformed one makes the coding unacceptable.
    for (p = skip_blank(p); *p == ';'; p = skip_blank(p)) {
      p = skip_blank(p + 1);
      const char *param = p;
      while (*p != '\0' && *p != ',' && *p != ';' && *p != '=' && !blank(*p)) ++p;
      const size_t param_len = static_cast<size_t>(p - param);
      p = skip_blank(p);
      if (*p != '=') continue;
      p = skip_blank(p + 1);
      const char *v = p;
      while (*p != '\0' && *p != ',' && *p != ';' && !blank(*p)) ++p;
      if (same_token(param, param_len, "q")) {
        const int parsed = quality(v, static_cast<size_t>(p - v));
        q = parsed < 0 ? 0 : parsed;
      }
    }
    if (same_token(name, name_len, "gzip") || same_token(name, name_len, "x-gzip")) {
      if (q > gzip_q) gzip_q = q;
    } else if (same_token(name, name_len, "*")) {
      if (q > star_q) star_q = q;
    }
    // Anything else up to the next item is not part of a coding.
    while (*p != '\0' && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  if (gzip_q >= 0) return gzip_q > 0 ? 1 : 0;
  return star_q > 0 ? 1 : 0;
}
